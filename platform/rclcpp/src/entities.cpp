// Publisher, subscription, service, client and timer bases: the parts of the
// entities that do not depend on the message type.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "detail/middleware.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp
{

namespace
{

// Uses the node's address as its id, so the id is unique only among nodes alive at the same time.
// A null node leaves the id at 0 and the names empty.
detail::EndpointOwner owner_of(node_interfaces::NodeBaseInterface * node_base)
{
  detail::EndpointOwner owner;
  if (node_base) {
    owner.node_id = reinterpret_cast<uintptr_t>(node_base);
    owner.node_name = node_base->get_name();
    owner.node_namespace = node_base->get_namespace();
  }
  return owner;
}

// Called from the constructors' initializer lists, so a null node is rejected before anything is
// registered with the middleware.
rclcpp::Context::SharedPtr context_of(node_interfaces::NodeBaseInterface * node_base)
{
  if (!node_base) {
    throw std::invalid_argument("node_base cannot be null");
  }
  return node_base->get_context();
}

rclcpp::QoS to_qos(const rmw_qos_profile_t & profile)
{
  // The profile goes in twice: once for the history setting and once as the base that carries the
  // remaining policies.
  rclcpp::QoS qos(rclcpp::QoSInitialization::from_rmw(profile), profile);
  return qos;
}

// What the middleware is told about a publisher or subscription.
detail::TopicEndpointDescription topic_description(
  const std::string & topic_name, const std::string & type_name,
  const rosidl_message_type_support_t * type_support, const rclcpp::QoS & qos,
  const detail::EndpointOwner & owner)
{
  detail::TopicEndpointDescription description;
  description.topic_name = topic_name;
  description.type_name = type_name;
  description.type_support = type_support;
  description.qos = qos.get_rmw_qos_profile();
  description.owner = owner;
  return description;
}

// What the middleware is told about a service or client.
detail::ServiceEndpointDescription service_description(
  node_interfaces::NodeBaseInterface * node_base, const std::string & service_name,
  const std::string & type_name, const rmw_qos_profile_t & qos)
{
  detail::ServiceEndpointDescription description;
  description.service_name = service_name;
  description.type_name = type_name;
  description.qos = qos;
  description.owner = owner_of(node_base);
  return description;
}

}  // namespace

// ---------------------------------------------------------------- PublisherBase

PublisherBase::PublisherBase(
  node_interfaces::NodeBaseInterface * node_base,
  const std::string & topic,
  const std::string & type_name,
  const rosidl_message_type_support_t * type_support,
  const rclcpp::QoS & qos,
  const PublisherEventCallbacks & event_callbacks)
: context_(context_of(node_base)),
  topic_name_(topic),
  type_name_(type_name)
{
  // The middleware gets the requested profile; the resolved one is kept in actual_qos_ for the
  // getters.
  port_ = detail::get_middleware().create_publisher(
    topic_description(topic, type_name, type_support, qos, owner_of(node_base)),
    event_callbacks);
  gid_ = port_->gid();
  actual_qos_ = detail::resolve_qos(qos.get_rmw_qos_profile());
}

PublisherBase::~PublisherBase() = default;

const char * PublisherBase::get_topic_name() const
{
  return topic_name_.c_str();
}

size_t PublisherBase::get_queue_size() const
{
  // Keep-all has no bound and is reported as 0, whatever depth the profile carries.
  return actual_qos_.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? 0 : actual_qos_.depth;
}

const rmw_gid_t & PublisherBase::get_gid() const
{
  return gid_;
}

size_t PublisherBase::get_subscription_count() const
{
  return port_->matched_subscriptions();
}

size_t PublisherBase::get_intra_process_subscription_count() const
{
  // The same number as get_subscription_count(), since the middleware delivers within this
  // process.
  return port_->matched_subscriptions();
}

rclcpp::QoS PublisherBase::get_actual_qos() const
{
  return to_qos(actual_qos_);
}

bool PublisherBase::assert_liveliness() const
{
  return true;
}

bool PublisherBase::can_loan_messages() const
{
  return false;
}

bool PublisherBase::operator==(const rmw_gid_t & gid) const
{
  return std::memcmp(gid.data, gid_.data, RMW_GID_STORAGE_SIZE) == 0;
}

// A null pointer compares unequal instead of being dereferenced.
bool PublisherBase::operator==(const rmw_gid_t * gid) const
{
  return gid != nullptr && *this == *gid;
}

bool PublisherBase::is_durability_transient_local() const
{
  return actual_qos_.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
}

const std::string & PublisherBase::get_type_name() const
{
  return type_name_;
}

void PublisherBase::publish_erased(std::shared_ptr<const void> message)
{
  // As rclcpp: publishing on a shut down context is not an error, it just
  // reaches nobody.
  if (!context_->is_valid()) {
    return;
  }
  port_->publish(std::move(message));
}

bool PublisherBase::has_receivers() const
{
  // Mirrors publish_erased(): after shutdown a message reaches nobody, so matched subscriptions no
  // longer count.
  return context_->is_valid() && port_->has_receivers();
}

// ---------------------------------------------------------------- SubscriptionBase

SubscriptionBase::SubscriptionBase(
  node_interfaces::NodeBaseInterface * node_base,
  const std::string & topic_name,
  const std::string & type_name,
  const rosidl_message_type_support_t * type_support,
  const rclcpp::QoS & qos,
  bool ignore_local_publications,
  const SubscriptionEventCallbacks & event_callbacks)
: context_(context_of(node_base)),
  topic_name_(topic_name),
  type_name_(type_name),
  actual_qos_(to_qos(detail::resolve_qos(qos.get_rmw_qos_profile())))
{
  // Built from the resolved profile, because the inbox takes its bound from history and depth:
  // keep-last with depth 10 drops the oldest message when the eleventh arrives unread.
  inbox_ = std::make_shared<detail::MessageInbox>(actual_qos_.get_rmw_qos_profile(), notifier_);
  auto owner = owner_of(node_base);
  // Both fields must be set before create_subscription(), which pushes transient-local history
  // into the inbox at once.
  inbox_->owner_node_id = owner.node_id;
  inbox_->ignore_local_publications = ignore_local_publications;
  port_ = detail::get_middleware().create_subscription(
    topic_description(topic_name, type_name, type_support, qos, owner), inbox_,
    event_callbacks);
}

SubscriptionBase::~SubscriptionBase()
{
  // Unregister first: no publisher touches the inbox after this.
  port_.reset();
}

const char * SubscriptionBase::get_topic_name() const
{
  return topic_name_.c_str();
}

rclcpp::QoS SubscriptionBase::get_actual_qos() const
{
  return actual_qos_;
}

size_t SubscriptionBase::get_publisher_count() const
{
  return port_->matched_publishers();
}

bool SubscriptionBase::is_serialized() const
{
  return false;
}

bool SubscriptionBase::exchange_in_use_by_wait_set_state(bool in_use_state)
{
  return in_use_by_wait_set_.exchange(in_use_state);
}

const std::string & SubscriptionBase::get_type_name() const
{
  return type_name_;
}

size_t SubscriptionBase::get_queued_message_count() const
{
  return inbox_->size();
}

// Reads an atomic size without locking the inbox, so true is only a hint: another thread may empty
// it before take(), which then returns false. The wait hint is left alone because an arriving
// message notifies by itself.
bool SubscriptionBase::has_work(std::chrono::nanoseconds &)
{
  return inbox_->size() > 0;
}

bool SubscriptionBase::take(detail::TakenWork & work)
{
  detail::ReceivedMessage received;
  if (!inbox_->pop(received)) {
    return false;
  }
  // TakenWork carries a pointer to non-const data, so const is cast away for the journey and
  // restored in execute(). The message must not be modified in between, as others may share it.
  work.data = std::const_pointer_cast<void>(received.message);
  work.message_info = received.info;
  return true;
}

// Pops from the same inbox as take(), so a message fetched here is not seen by an executor as
// well. On an empty inbox both outputs stay untouched.
bool SubscriptionBase::take_shared_erased(
  std::shared_ptr<const void> & message, rclcpp::MessageInfo & message_info)
{
  detail::ReceivedMessage received;
  if (!inbox_->pop(received)) {
    return false;
  }
  message = std::move(received.message);
  message_info = rclcpp::MessageInfo(received.info);
  return true;
}

void SubscriptionBase::execute(detail::TakenWork & work)
{
  handle_message_erased(
    std::static_pointer_cast<const void>(work.data), rclcpp::MessageInfo(work.message_info));
}

// ---------------------------------------------------------------- ServiceBase

ServiceBase::ServiceBase(
  node_interfaces::NodeBaseInterface * node_base,
  const std::string & service_name,
  const std::string & type_name,
  const rmw_qos_profile_t & qos)
: context_(context_of(node_base)),
  service_name_(service_name),
  qos_(detail::resolve_qos(qos))
{
  // The inbox exists before the port is created, since requests may arrive as soon as the service
  // is registered. The middleware gets only a weak reference, so this object remains the owner.
  inbox_ = std::make_shared<detail::RequestInbox>(qos_, notifier_);
  port_ = detail::get_middleware().create_service(
    service_description(node_base, service_name, type_name, qos), inbox_);
}

ServiceBase::~ServiceBase()
{
  // Gives up the registration before the members are destroyed, in the same order as for
  // subscriptions.
  port_.reset();
}

const char * ServiceBase::get_service_name()
{
  return service_name_.c_str();
}

bool ServiceBase::exchange_in_use_by_wait_set_state(bool in_use_state)
{
  return in_use_by_wait_set_.exchange(in_use_state);
}

rclcpp::QoS ServiceBase::get_response_publisher_actual_qos() const
{
  return to_qos(qos_);
}

rclcpp::QoS ServiceBase::get_request_subscription_actual_qos() const
{
  return to_qos(qos_);
}

bool ServiceBase::has_work(std::chrono::nanoseconds &)
{
  return inbox_->size() > 0;
}

// Moves one request and its id into the work item. The id has to stay with the request, because
// send_response_erased() uses it to address the client.
bool ServiceBase::take(detail::TakenWork & work)
{
  detail::ReceivedRequest received;
  if (!inbox_->pop(received)) {
    return false;
  }
  work.data = std::move(received.request);
  work.request_id = received.request_id;
  return true;
}

void ServiceBase::execute(detail::TakenWork & work)
{
  // A shared copy of the id, so a handler that answers later can keep the header after the work
  // item is gone.
  auto header = std::make_shared<rmw_request_id_t>(work.request_id);
  handle_request_erased(header, work.data);
}

void ServiceBase::send_response_erased(
  const rmw_request_id_t & request_header, std::shared_ptr<void> response)
{
  port_->send_response(request_header, std::move(response));
}

// ---------------------------------------------------------------- ClientBase

ClientBase::ClientBase(
  node_interfaces::NodeBaseInterface * node_base,
  const std::string & service_name,
  const std::string & type_name,
  const rmw_qos_profile_t & qos)
: context_(context_of(node_base)),
  service_name_(service_name),
  qos_(detail::resolve_qos(qos))
{
  // Every response answers a request this client still waits for: none is
  // dropped for history depth (a dropped one would leave a future hanging).
  rmw_qos_profile_t response_qos = qos_;
  // Keep-all gives the inbox a depth of 0, which it treats as unbounded. Only this local copy
  // changes, so the QoS getters still report the resolved history in qos_.
  response_qos.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  inbox_ = std::make_shared<detail::ResponseInbox>(response_qos, notifier_);
  port_ = detail::get_middleware().create_client(
    service_description(node_base, service_name, type_name, qos), inbox_);
}

ClientBase::~ClientBase()
{
  // Unregisters the client while its inbox still exists.
  port_.reset();
}

const char * ClientBase::get_service_name() const
{
  return service_name_.c_str();
}

bool ClientBase::service_is_ready() const
{
  return port_->service_is_ready();
}

bool ClientBase::exchange_in_use_by_wait_set_state(bool in_use_state)
{
  return in_use_by_wait_set_.exchange(in_use_state);
}

rclcpp::QoS ClientBase::get_request_publisher_actual_qos() const
{
  return to_qos(qos_);
}

rclcpp::QoS ClientBase::get_response_subscription_actual_qos() const
{
  return to_qos(qos_);
}

// A negative timeout waits without limit. The context is passed along so that its shutdown ends
// the wait with false.
bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout)
{
  return port_->wait_for_service(timeout, context_);
}

// Returns the sequence number that ties the later response to this request. The port's contract
// gives every server its own copy, so the type-aware clone function is passed in: two servers need
// the original and one clone.
int64_t ClientBase::send_request_erased(std::shared_ptr<void> request)
{
  return port_->send_request(
    std::move(request), [this](const void * r) {return clone_request_erased(r);});
}

bool ClientBase::has_work(std::chrono::nanoseconds &)
{
  return inbox_->size() > 0;
}

// Moves one response out together with its request id, which execute() passes on so that the
// response can be matched to its request.
bool ClientBase::take(detail::TakenWork & work)
{
  detail::ReceivedResponse received;
  if (!inbox_->pop(received)) {
    return false;
  }
  work.data = std::move(received.response);
  work.request_id = received.request_id;
  return true;
}

void ClientBase::execute(detail::TakenWork & work)
{
  handle_response_erased(work.request_id, work.data);
}

// ---------------------------------------------------------------- TimerBase

TimerBase::TimerBase(
  Clock::SharedPtr clock, std::chrono::nanoseconds period, rclcpp::Context::SharedPtr context)
: clock_(std::move(clock)),
  context_(std::move(context)),
  period_ns_(period.count())
{
  if (!clock_) {
    throw std::invalid_argument("clock cannot be null");
  }
  if (period_ns_ < 0) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  // The first call is due one full period after construction; a period of 0 makes the timer due
  // immediately.
  next_call_ns_ = now_ns() + period_ns_;
}

TimerBase::~TimerBase() = default;

int64_t TimerBase::now_ns() const
{
  return clock_->now().nanoseconds();
}

void TimerBase::cancel()
{
  // Only sets the flag. The due time stays as it was and no waiter is woken; one that wakes at the
  // old time finds no work.
  canceled_.store(true);
}

bool TimerBase::is_canceled()
{
  return canceled_.load();
}

// Starts a full period from now and also revives a canceled timer.
void TimerBase::reset()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_call_ns_ = now_ns() + period_ns_;
    canceled_.store(false);
  }
  // Wakes a waiter whose wait was computed from the old due time. It runs after mutex_ is
  // released, so the woken thread does not block on it.
  notify();
}

Clock::SharedPtr TimerBase::get_clock() const
{
  return clock_;
}

// Negative when the timer is overdue. A canceled timer reports the largest duration, which also
// keeps is_ready() false.
std::chrono::nanoseconds TimerBase::time_until_trigger()
{
  if (canceled_.load()) {
    return std::chrono::nanoseconds::max();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::nanoseconds(next_call_ns_ - now_ns());
}

bool TimerBase::is_ready()
{
  return time_until_trigger() <= std::chrono::nanoseconds::zero();
}

bool TimerBase::exchange_in_use_by_wait_set_state(bool in_use_state)
{
  return in_use_by_wait_set_.exchange(in_use_state);
}

std::chrono::nanoseconds TimerBase::get_period() const
{
  return std::chrono::nanoseconds(period_ns_);
}

// Lowers the wait hint but does not raise it: a hint of 500 ms with 200 ms left becomes 200 ms,
// while one of 50 ms stays. Canceled and in-flight timers leave it unchanged.
bool TimerBase::has_work(std::chrono::nanoseconds & wait_hint)
{
  // A taken timer stays overdue until call() moves its due time, so without the in-flight test it
  // would be reported as ready again and again while its callback is pending.
  if (canceled_.load() || in_flight_.load()) {
    return false;
  }
  auto left = time_until_trigger();
  if (left <= std::chrono::nanoseconds::zero()) {
    return true;
  }
  wait_hint = std::min(wait_hint, left);
  return false;
}

bool TimerBase::take(detail::TakenWork &)
{
  if (canceled_.load() || !is_ready()) {
    return false;
  }
  bool expected = false;
  // When several threads see the same due timer, the exchange lets exactly one of them take it.
  // Each successful take must be followed by release(), or has_work() keeps answering false.
  return in_flight_.compare_exchange_strong(expected, true);
}

void TimerBase::execute(detail::TakenWork &)
{
  execute_callback();
}

void TimerBase::release()
{
  in_flight_.store(false);
  // The next period is due at a new time: let the executor recompute its wait.
  notify();
}

// Moves the due time forward and returns true, or returns false without a change if the timer is
// canceled. It does not test whether the timer is due; an early call still adds one period.
bool TimerBase::call()
{
  if (canceled_.load()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = now_ns();
  // Counts from the previous due time, not from now, so a late callback does not shift the rhythm.
  // With period 100, due time 100 and now 350, next starts at 200; (150 / 100 + 1) * 100 adds 200
  // and gives 400, the first multiple after now.
  int64_t next = next_call_ns_ + period_ns_;
  if (period_ns_ > 0 && next < now) {
    // Missed periods are skipped, not made up.
    next += ((now - next) / period_ns_ + 1) * period_ns_;
  } else if (period_ns_ == 0) {
    // A zero period has no grid to keep and would divide by zero above, so the timer simply
    // becomes due again at once.
    next = now;
  }
  next_call_ns_ = next;
  return true;
}

}  // namespace rclcpp
