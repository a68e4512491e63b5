// The in-process middleware: one graph per process, shared by every context
// (as the nodes of one ROS domain see each other). Nothing here touches the
// network.
//
// Locks, outermost first: graph_mutex_ (topic table, nodes), a topic's mutex
// (its endpoints and every delivery on it, so the messages of one publisher
// arrive in order and late joiners get the history exactly once),
// services_mutex_ (servers and clients), then an inbox's mutex, a notifier's
// mutex and an executor's wake-up mutex. User callbacks never run under any
// of them; event callbacks run after the locks are released.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detail/middleware.hpp"
#include "rcutils/logging_macros.h"
#include <chrono>

namespace rclcpp
{
namespace detail
{

namespace
{

// make_gid stores this pointer, not a copy of the text, in the gids it builds; a string literal
// lives as long as the process, so they stay valid.
const char * const kImplementationIdentifier = "rmw_zek_inprocess";

// Nodes, publishers, subscriptions and clients draw their ids from this one counter, so an id is
// not reused between kinds. Starting at 1 keeps 0 for records that have no id yet.
std::atomic<uint64_t> g_next_endpoint_id{1};

// Copies the id in host byte order into the first eight bytes and leaves the rest zero. Byte order
// does not matter because gids are made and read in the same process.
rmw_gid_t make_gid(uint64_t id)
{
  rmw_gid_t gid{};
  gid.implementation_identifier = kImplementationIdentifier;
  std::memcpy(gid.data, &id, sizeof(id));
  return gid;
}

// Wall clock time, which may jump when the system clock is set. Use it for message timestamps
// only; wait_for_service measures its timeout with the steady clock.
int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
}

/// Why a publisher and a subscription of compatible types cannot match, or "".
std::string incompatibility(const rmw_qos_profile_t & pub, const rmw_qos_profile_t & sub)
{
  // Only this direction fails: a reliable publisher satisfies a best effort subscription. Both
  // profiles must have gone through resolve_qos, since a system default value would slip past
  // these comparisons.
  if (pub.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT &&
    sub.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE)
  {
    return "best effort publisher, reliable subscription";
  }
  if (pub.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE &&
    sub.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL)
  {
    return "volatile publisher, transient local subscription";
  }
  // The empty string means a match. Depth, history, deadline and liveliness are not compared.
  return "";
}

class InProcessMiddleware;
struct Topic;
struct PublisherRecord;
struct SubscriptionRecord;

// Meeting point of the endpoints that share a topic name. Records hold it by shared_ptr while it
// holds them by raw pointer, so each record must take itself out in its destructor.
struct Topic
{
  std::mutex mutex;
  std::string name;
  // Not owned. The pointers are valid while the mutex is held, because a record's destructor needs
  // the same mutex to remove itself.
  std::vector<PublisherRecord *> publishers;
  std::vector<SubscriptionRecord *> subscriptions;
  // Set by types_match at the first mismatch and not reset, so a topic logs one warning however
  // many endpoints disagree.
  bool type_conflict_reported = false;
};

// The middleware's side of a subscription. The caller owns it through the returned port, and
// destroying it ends delivery.
struct SubscriptionRecord : public SubscriptionPort
{
  std::shared_ptr<Topic> topic;
  TopicEndpointDescription description;
  // Weak, so a record does not keep its receiver alive; publish skips an inbox that has expired.
  std::weak_ptr<MessageInbox> inbox;
  SubscriptionEventCallbacks callbacks;
  uint64_t id = 0;
  // Mirrors PublisherRecord::matched: it equals the number of publishers whose list holds this
  // record, so both must change together.
  size_t matched = 0;  // under topic->mutex

  ~SubscriptionRecord() override;

  size_t matched_publishers() const override
  {
    std::lock_guard<std::mutex> lock(topic->mutex);
    return matched;
  }
};

// The middleware's side of a publisher. Matching is decided when an endpoint is created, so
// publish only walks a ready list and does not compare types or QoS again.
struct PublisherRecord : public PublisherPort
{
  std::shared_ptr<Topic> topic;
  TopicEndpointDescription description;
  PublisherEventCallbacks callbacks;
  rmw_gid_t gid_;
  std::vector<SubscriptionRecord *> matched;  // under topic->mutex
  // Keeps shared pointers to the published messages, not copies, so a kept message is the same
  // object the receivers got.
  std::deque<std::shared_ptr<const void>> history;  // transient local only
  // 0 means no limit. That is unambiguous because resolve_qos raises a keep last depth of 0 to 1,
  // which leaves 0 for keep all.
  size_t history_depth = 0;
  bool transient_local = false;
  uint64_t sequence = 0;

  ~PublisherRecord() override;

  // Pushes one shared, read-only message into each matched inbox and then, if transient local,
  // into the history. The topic mutex is held throughout, so a subscription created meanwhile sees
  // the message either in the history or as a live delivery, not both.
  void publish(std::shared_ptr<const void> message) override
  {
    // Inboxes locked here are released only after the topic lock, so no
    // endpoint is destroyed while the lock is held.
    std::vector<std::shared_ptr<MessageInbox>> receivers;
    // Declared after receivers on purpose: locals are destroyed in reverse order, so the mutex is
    // released before the inbox references are.
    std::lock_guard<std::mutex> lock(topic->mutex);
    receivers.reserve(matched.size());
    rmw_message_info_t info{};
    info.source_timestamp = now_ns();
    // Delivered into each inbox now: received then, however long it waits there.
    info.received_timestamp = info.source_timestamp;
    // Incremented under the topic mutex, so numbers follow delivery order. The first message gets
    // 1.
    info.publication_sequence_number = ++sequence;
    info.reception_sequence_number = RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED;
    info.publisher_gid = gid_;
    info.from_intra_process = true;
    for (SubscriptionRecord * sub : matched) {
      // The strong reference keeps the inbox alive during the push even if its owner drops it at
      // that moment.
      auto inbox = sub->inbox.lock();
      if (!inbox) {
        continue;
      }
      // Compares node ids, so only publishers of the same node are filtered; other nodes in this
      // process still get through.
      if (inbox->ignore_local_publications && inbox->owner_node_id == description.owner.node_id) {
        continue;
      }
      inbox->push(ReceivedMessage{message, info});
      receivers.push_back(std::move(inbox));
    }
    if (transient_local) {
      // Drops the oldest message before adding the new one. With depth 2 and a history of m1 and
      // m2, publishing m3 removes m1 and leaves m2 and m3.
      if (history_depth != 0 && history.size() >= history_depth) {
        history.pop_front();
      }
      // The message may be moved only here, after the loop has copied the pointer for each inbox;
      // moving it earlier would deliver null.
      history.push_back(std::move(message));
    }
  }

  bool has_receivers() const override
  {
    std::lock_guard<std::mutex> lock(topic->mutex);
    // A transient local publisher answers true even without a match, because its messages must
    // still reach the history for late joiners. A caller that skips publishing on false therefore
    // loses nothing.
    return transient_local || !matched.empty();
  }

  size_t matched_subscriptions() const override
  {
    std::lock_guard<std::mutex> lock(topic->mutex);
    return matched.size();
  }

  const rmw_gid_t & gid() const override {return gid_;}
};

struct ServiceRecord;
struct ClientRecord;

// Owns the topic table and the node list, and points to the servers and clients without owning
// them. Endpoints are returned to the caller as shared pointers, and dropping the last one
// unregisters it through the record's destructor.
class InProcessMiddleware : public Middleware
{
public:
  // Adds the node to the graph and ties its removal to the registration token, so there is no
  // separate unregister call.
  uint64_t register_node(
    const std::string & name, const std::string & namespace_,
    std::shared_ptr<void> & registration) override
  {
    const uint64_t id = g_next_endpoint_id++;
    {
      std::lock_guard<std::mutex> lock(graph_mutex_);
      nodes_[id] = {name, namespace_};
    }
    // The pointer is null, yet the deleter still runs once when the last copy goes away. Do not
    // test the token for null to see whether a node is registered.
    registration = std::shared_ptr<void>(
      nullptr, [this, id](void *) {
        // Takes graph_mutex_, so the last copy of the token must not be dropped by code that
        // already holds it.
        std::lock_guard<std::mutex> lock(graph_mutex_);
        nodes_.erase(id);
      });
    return id;
  }

  // Fills in the record first, then matches it against the topic's existing subscriptions under
  // both locks. Later subscriptions find this publisher from their own side in
  // create_subscription.
  std::shared_ptr<PublisherPort> create_publisher(
    const TopicEndpointDescription & description,
    const PublisherEventCallbacks & event_callbacks) override
  {
    auto record = std::make_shared<PublisherRecord>();
    record->description = description;
    // The resolved profile must be in place before durability, depth and compatibility are read
    // from it below.
    record->description.qos = resolve_qos(description.qos);
    record->callbacks = event_callbacks;
    record->gid_ = make_gid(g_next_endpoint_id++);
    record->transient_local =
      record->description.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    record->history_depth =
      record->description.qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? 0 :
      record->description.qos.depth;
    std::vector<std::function<void()>> events;
    {
      std::lock_guard<std::mutex> graph_lock(graph_mutex_);
      record->topic = topic_locked(description.topic_name);
      std::lock_guard<std::mutex> lock(record->topic->mutex);
      for (SubscriptionRecord * sub : record->topic->subscriptions) {
        if (!types_match(*record->topic, record->description, sub->description)) {
          continue;
        }
        std::string why = incompatibility(record->description.qos, sub->description.qos);
        if (why.empty()) {
          record->matched.push_back(sub);
          // Adjusts the other record's counter, which the topic mutex allows; ~PublisherRecord
          // takes it back.
          ++sub->matched;
        } else {
          queue_incompatible_events(record->callbacks, sub->callbacks, why, events);
        }
      }
      // Last step under the locks, so other threads can reach the record only once its matches are
      // complete. The raw pointer stays until ~PublisherRecord removes it.
      record->topic->publishers.push_back(record.get());
    }
    // Both mutexes are free here, so a callback may create endpoints or query the graph without
    // deadlocking.
    for (auto & event : events) {
      event();
    }
    return record;
  }

  // Mirror image of create_publisher, with one more duty: a transient local subscription is handed
  // the kept messages of each publisher it matches.
  std::shared_ptr<SubscriptionPort> create_subscription(
    const TopicEndpointDescription & description,
    std::weak_ptr<MessageInbox> inbox,
    const SubscriptionEventCallbacks & event_callbacks) override
  {
    auto record = std::make_shared<SubscriptionRecord>();
    record->description = description;
    record->description.qos = resolve_qos(description.qos);
    record->inbox = inbox;
    record->callbacks = event_callbacks;
    record->id = g_next_endpoint_id++;
    const bool wants_history =
      record->description.qos.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    std::vector<std::function<void()>> events;
    // Taken outside the locked block so that this reference outlives both locks. If the inbox has
    // already expired, the subscription is still registered but gets no history.
    std::shared_ptr<MessageInbox> locked_inbox = inbox.lock();
    {
      std::lock_guard<std::mutex> graph_lock(graph_mutex_);
      record->topic = topic_locked(description.topic_name);
      // Held across matching and replay. Without that, a message published in between could be
      // lost, delivered twice or overtake the older ones.
      std::lock_guard<std::mutex> lock(record->topic->mutex);
      for (PublisherRecord * pub : record->topic->publishers) {
        if (!types_match(*record->topic, pub->description, record->description)) {
          continue;
        }
        std::string why = incompatibility(pub->description.qos, record->description.qos);
        if (!why.empty()) {
          queue_incompatible_events(pub->callbacks, record->callbacks, why, events);
          continue;
        }
        // From now on publish delivers to this record, but only after this function has released
        // the topic mutex and the history is in the inbox.
        pub->matched.push_back(record.get());
        ++record->matched;
        // Late joiner: the publisher's kept messages, oldest first.
        if (wants_history && pub->transient_local && locked_inbox) {
          // The replay follows the same rule as publish for messages of the own node. The pair was
          // already counted as matched above, so only the old messages are left out.
          if (locked_inbox->ignore_local_publications &&
            locked_inbox->owner_node_id == pub->description.owner.node_id)
          {
            continue;
          }
          rmw_message_info_t info{};
          info.source_timestamp = now_ns();
          info.received_timestamp = info.source_timestamp;
          info.publisher_gid = pub->gid_;
          info.from_intra_process = true;
          info.reception_sequence_number = RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED;
          // With several publishers the histories arrive one publisher after another, in the order
          // of the topic's list, not merged by time.
          for (const auto & message : pub->history) {
            locked_inbox->push(ReceivedMessage{message, info});
          }
        }
      }
      record->topic->subscriptions.push_back(record.get());
    }
    for (auto & event : events) {
      event();
    }
    return record;
  }

  std::shared_ptr<ServicePort> create_service(
    const ServiceEndpointDescription & description, std::weak_ptr<RequestInbox> inbox) override;

  std::shared_ptr<ClientPort> create_client(
    const ServiceEndpointDescription & description, std::weak_ptr<ResponseInbox> inbox) override;

  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const override
  {
    std::map<std::string, std::vector<std::string>> result;
    std::lock_guard<std::mutex> graph_lock(graph_mutex_);
    for (const auto & entry : topics_) {
      // A set, so a type used by many endpoints appears once and the result is sorted. A topic
      // with conflicting types lists them all.
      std::set<std::string> types;
      std::lock_guard<std::mutex> lock(entry.second->mutex);
      for (auto * pub : entry.second->publishers) {
        types.insert(pub->description.type_name);
      }
      for (auto * sub : entry.second->subscriptions) {
        types.insert(sub->description.type_name);
      }
      // Entries of topics_ outlive their endpoints, so a topic that nobody uses any more has to be
      // filtered out here.
      if (!types.empty()) {
        result[entry.first] = std::vector<std::string>(types.begin(), types.end());
      }
    }
    return result;
  }

  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const override;

  std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces() const override
  {
    std::vector<std::pair<std::string, std::string>> result;
    std::lock_guard<std::mutex> lock(graph_mutex_);
    // Goes by ascending id. Nodes that share a name and namespace are listed once each, not
    // merged.
    for (const auto & entry : nodes_) {
      result.push_back(entry.second);
    }
    return result;
  }

  size_t count_publishers(const std::string & topic_name) const override
  {
    std::lock_guard<std::mutex> graph_lock(graph_mutex_);
    // Uses find rather than the index operator, so asking about an unknown topic does not create
    // it. The count covers publishers of any type under that name.
    auto it = topics_.find(topic_name);
    if (it == topics_.end()) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(it->second->mutex);
    return it->second->publishers.size();
  }

  size_t count_subscribers(const std::string & topic_name) const override
  {
    std::lock_guard<std::mutex> graph_lock(graph_mutex_);
    auto it = topics_.find(topic_name);
    if (it == topics_.end()) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(it->second->mutex);
    return it->second->subscriptions.size();
  }

  void notify_graph_change() override
  {
    // A waiter in wait_for_service holds this mutex from its check until it sleeps, so taking it
    // here keeps the wake-up from falling in between.
    std::lock_guard<std::mutex> lock(services_mutex_);
    services_cv_.notify_all();
  }

  // --- services, used by the records ---
  std::mutex services_mutex_;
  std::condition_variable services_cv_;
  // Several servers may offer the same name. Multimap iterators survive other insertions and
  // removals, which ServiceRecord::position relies on.
  std::multimap<std::string, ServiceRecord *> services_;
  // Keyed by the id that send_request writes into the request, so send_response can find the way
  // back.
  std::unordered_map<uint64_t, ClientRecord *> clients_;

private:
  // Returns the topic, creating it on first use. The caller must hold graph_mutex_.
  std::shared_ptr<Topic> topic_locked(const std::string & name)
  {
    auto & topic = topics_[name];
    if (!topic) {
      topic = std::make_shared<Topic>();
      topic->name = name;
    }
    return topic;
  }

  // The caller must hold the topic's mutex, because a mismatch writes the reported flag.
  static bool types_match(
    Topic & topic, const TopicEndpointDescription & pub, const TopicEndpointDescription & sub)
  {
    if (pub.type_name == sub.type_name) {
      return true;
    }
    if (!topic.type_conflict_reported) {
      topic.type_conflict_reported = true;
      RCUTILS_LOG_WARN_NAMED(
        "rclcpp",
        "topic '%s' is used with two types ('%s' and '%s'): endpoints of different types do not "
        "communicate", topic.name.c_str(), pub.type_name.c_str(), sub.type_name.c_str());
    }
    return false;
  }

  // Called with the locks held, so it only queues the calls for the creator to run afterwards. One
  // pair is handled per call: a publisher that conflicts with three subscriptions has its callback
  // queued three times.
  static void queue_incompatible_events(
    const PublisherEventCallbacks & pub, const SubscriptionEventCallbacks & sub,
    const std::string & why, std::vector<std::function<void()>> & events)
  {
    (void)why;
    if (pub.incompatible_qos_callback) {
      // The callback is copied into the event, so the event does not depend on the other
      // endpoint's record, which may be destroyed once the locks are released.
      auto cb = pub.incompatible_qos_callback;
      events.emplace_back(
        [cb]() {
          QOSOfferedIncompatibleQoSInfo info;
          info.total_count = 1;
          info.total_count_change = 1;
          cb(info);
        });
    }
    if (sub.incompatible_qos_callback) {
      auto cb = sub.incompatible_qos_callback;
      events.emplace_back(
        [cb]() {
          QOSRequestedIncompatibleQoSInfo info;
          info.total_count = 1;
          info.total_count_change = 1;
          cb(info);
        });
    }
  }

  // Mutable because the const graph queries lock it too.
  mutable std::mutex graph_mutex_;
  // Entries are not erased, so a name keeps the same Topic, mutex included, for the life of the
  // process.
  std::map<std::string, std::shared_ptr<Topic>> topics_;
  std::map<uint64_t, std::pair<std::string, std::string>> nodes_;
};

InProcessMiddleware & instance()
{
  // Never destroyed: endpoints may unregister from static destructors.
  static InProcessMiddleware * middleware = new InProcessMiddleware();
  return *middleware;
}

// Waits for a running publish on the topic, then undoes what matching did. The pointers in matched
// are still good because a subscription removes itself from these lists before it goes.
PublisherRecord::~PublisherRecord()
{
  std::lock_guard<std::mutex> lock(topic->mutex);
  for (SubscriptionRecord * sub : matched) {
    --sub->matched;
  }
  auto & pubs = topic->publishers;
  pubs.erase(std::remove(pubs.begin(), pubs.end(), this), pubs.end());
}

// Searches every publisher of the topic, since a record does not store who matched it; for an
// unmatched publisher the erase does nothing. Afterwards no list holds this pointer, so publish
// cannot reach it.
SubscriptionRecord::~SubscriptionRecord()
{
  std::lock_guard<std::mutex> lock(topic->mutex);
  for (PublisherRecord * pub : topic->publishers) {
    auto & m = pub->matched;
    m.erase(std::remove(m.begin(), m.end(), this), m.end());
  }
  auto & subs = topic->subscriptions;
  subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
}

// One server of a service. It is reachable through services_ from create_service until its
// destructor.
struct ServiceRecord : public ServicePort
{
  ServiceEndpointDescription description;
  std::weak_ptr<RequestInbox> inbox;
  // Lets the destructor erase exactly this entry, though others may share the key. create_service
  // sets it before the record is handed out.
  std::multimap<std::string, ServiceRecord *>::iterator position;

  ~ServiceRecord() override
  {
    auto & mw = instance();
    std::lock_guard<std::mutex> lock(mw.services_mutex_);
    mw.services_.erase(position);
    mw.services_cv_.notify_all();
  }

  void send_response(const rmw_request_id_t & request_id, std::shared_ptr<void> response) override;
};

// One client of a service. It keeps no link to a server: servers are looked up by name and type
// for each request, so they may come and go.
struct ClientRecord : public ClientPort
{
  ServiceEndpointDescription description;
  std::weak_ptr<ResponseInbox> inbox;
  uint64_t id = 0;
  // Atomic, so threads sharing a client get distinct sequence numbers without holding a lock.
  std::atomic<int64_t> next_sequence{1};

  ~ClientRecord() override
  {
    auto & mw = instance();
    std::lock_guard<std::mutex> lock(mw.services_mutex_);
    mw.clients_.erase(id);
  }

  bool matches(const ServiceRecord & server) const
  {
    return server.description.type_name == description.type_name;
  }

  // Puts the request into the inbox of every live server with this name and type, and returns the
  // number that its responses will carry. Without such a server the request goes nowhere, but a
  // number is still returned.
  int64_t send_request(
    std::shared_ptr<void> request,
    const std::function<std::shared_ptr<void>(const void *)> & clone) override
  {
    rmw_request_id_t request_id{};
    // The return address: send_response reads the id back from these same bytes, so both sides
    // must keep this layout.
    std::memcpy(request_id.writer_guid, &id, sizeof(id));
    request_id.sequence_number = next_sequence++;
    std::vector<std::shared_ptr<RequestInbox>> receivers;
    auto & mw = instance();
    std::lock_guard<std::mutex> lock(mw.services_mutex_);
    auto range = mw.services_.equal_range(description.service_name);
    bool first = true;
    for (auto it = range.first; it != range.second; ++it) {
      if (!matches(*it->second)) {
        continue;
      }
      auto server_inbox = it->second->inbox.lock();
      if (!server_inbox) {
        continue;
      }
      // Each server gets a request of its own to read (and even modify).
      std::shared_ptr<void> copy = first ? request : clone(request.get());
      first = false;
      server_inbox->push(ReceivedRequest{request_id, std::move(copy)});
      receivers.push_back(std::move(server_inbox));
    }
    return request_id.sequence_number;
  }

  bool service_is_ready() const override
  {
    auto & mw = instance();
    std::lock_guard<std::mutex> lock(mw.services_mutex_);
    return ready_locked(mw);
  }

  // The caller must hold services_mutex_. Kept apart from service_is_ready because
  // wait_for_service already has that mutex and locking it twice would deadlock.
  bool ready_locked(InProcessMiddleware & mw) const
  {
    auto range = mw.services_.equal_range(description.service_name);
    for (auto it = range.first; it != range.second; ++it) {
      if (matches(*it->second)) {
        return true;
      }
    }
    return false;
  }

  // A negative timeout waits without limit, and zero checks once. Returns false on timeout or when
  // the context is no longer valid; a null context is not checked.
  bool wait_for_service(
    std::chrono::nanoseconds timeout, const rclcpp::Context::SharedPtr & context) override
  {
    auto & mw = instance();
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mw.services_mutex_);
    while (true) {
      // Tested before the timeout, so a server that is already there is found even with a timeout
      // of zero.
      if (ready_locked(mw)) {
        return true;
      }
      if (context && !context->is_valid()) {
        return false;
      }
      auto now = std::chrono::steady_clock::now();
      // Bounded slices: a context shutdown is also noticed without a notification.
      auto wake = now + std::chrono::milliseconds(100);
      if (timeout >= std::chrono::nanoseconds::zero()) {
        auto deadline = start + timeout;
        if (now >= deadline) {
          return false;
        }
        // The last slice is cut to fit. A timeout of 250 ms sleeps for about 100, 100 and 50 ms if
        // nothing wakes it.
        wake = std::min(wake, deadline);
      }
      // Gives up the mutex while asleep, which lets create_service add a server. Early or spurious
      // wake-ups are harmless because the loop checks everything again.
      mw.services_cv_.wait_until(lock, wake);
    }
  }
};

// Finds the client through the id in the request and delivers to that client alone, so other
// clients of the service do not see the answer.
void ServiceRecord::send_response(const rmw_request_id_t & request_id, std::shared_ptr<void> response)
{
  uint64_t client_id = 0;
  std::memcpy(&client_id, request_id.writer_guid, sizeof(client_id));
  std::shared_ptr<ResponseInbox> receiver;
  auto & mw = instance();
  std::lock_guard<std::mutex> lock(mw.services_mutex_);
  auto it = mw.clients_.find(client_id);
  if (it == mw.clients_.end()) {
    return;  // The client is gone; nobody waits for the answer.
  }
  // The reference is held in a variable declared before the lock, so it is let go only after the
  // mutex is released.
  receiver = it->second->inbox.lock();
  if (receiver) {
    receiver->push(ReceivedResponse{request_id, std::move(response)});
  }
}

std::shared_ptr<ServicePort> InProcessMiddleware::create_service(
  const ServiceEndpointDescription & description, std::weak_ptr<RequestInbox> inbox)
{
  auto record = std::make_shared<ServiceRecord>();
  record->description = description;
  record->inbox = inbox;
  std::lock_guard<std::mutex> lock(services_mutex_);
  auto range = services_.equal_range(description.service_name);
  for (auto it = range.first; it != range.second; ++it) {
    // Only a warning: both servers stay registered, and ClientRecord::matches sends each request
    // to servers of the client's own type.
    if (it->second->description.type_name != description.type_name) {
      RCUTILS_LOG_WARN_NAMED(
        "rclcpp", "service '%s' is offered with two types ('%s' and '%s')",
        description.service_name.c_str(), it->second->description.type_name.c_str(),
        description.type_name.c_str());
      break;
    }
  }
  // Equal keys keep insertion order, so requests visit the servers of a name in the order they
  // were created.
  record->position = services_.emplace(description.service_name, record.get());
  // Wakes every waiter, whatever service it wants; those whose service is still absent go back to
  // sleep.
  services_cv_.notify_all();
  return record;
}

std::shared_ptr<ClientPort> InProcessMiddleware::create_client(
  const ServiceEndpointDescription & description, std::weak_ptr<ResponseInbox> inbox)
{
  auto record = std::make_shared<ClientRecord>();
  record->description = description;
  record->inbox = inbox;
  record->id = g_next_endpoint_id++;
  std::lock_guard<std::mutex> lock(services_mutex_);
  // Registered before the port is returned, so no request can be sent before its response could
  // find the client.
  clients_[record->id] = record.get();
  return record;
}

std::map<std::string, std::vector<std::string>>
InProcessMiddleware::get_service_names_and_types() const
{
  std::map<std::string, std::vector<std::string>> result;
  // services_mutex_ is not mutable, so a const method has to cast to lock it.
  auto & self = const_cast<InProcessMiddleware &>(*this);
  std::lock_guard<std::mutex> lock(self.services_mutex_);
  for (const auto & entry : services_) {
    auto & types = result[entry.first];
    const auto & type = entry.second->description.type_name;
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      types.push_back(type);
    }
  }
  return result;
}

}  // namespace

// Replaces system default and unknown policies with concrete ones and leaves explicit choices
// alone. Endpoint creation depends on it, since matching and history compare against concrete
// values only.
rmw_qos_profile_t resolve_qos(const rmw_qos_profile_t & qos)
{
  rmw_qos_profile_t resolved = qos;
  if (resolved.history == RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT ||
    resolved.history == RMW_QOS_POLICY_HISTORY_UNKNOWN)
  {
    resolved.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  }
  // Must follow the history step: a system default history with depth 0 first becomes keep last
  // and only then gets depth 1. Keep all leaves the depth untouched.
  if (resolved.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST && resolved.depth == 0) {
    resolved.depth = 1;
  }
  if (resolved.reliability == RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT ||
    resolved.reliability == RMW_QOS_POLICY_RELIABILITY_UNKNOWN)
  {
    resolved.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
  }
  if (resolved.durability == RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT ||
    resolved.durability == RMW_QOS_POLICY_DURABILITY_UNKNOWN)
  {
    resolved.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
  }
  if (resolved.liveliness == RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT ||
    resolved.liveliness == RMW_QOS_POLICY_LIVELINESS_UNKNOWN)
  {
    resolved.liveliness = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC;
  }
  return resolved;
}

Middleware & get_middleware()
{
  return instance();
}

}  // namespace detail
}  // namespace rclcpp
