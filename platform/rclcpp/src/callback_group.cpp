/*
 * Tracks the entities whose callbacks belong to one group and lets an executor collect them.
 * Entities are held by weak reference, so membership does not keep them alive, and expired entries
 * are pruned as lists are added to or collected. The typed add methods record the entity in a list
 * of its kind and then go through attach(), which also puts it in the common list, sets its
 * back-reference and wakes the executor. One mutex guards the lists, while the wake signal is
 * swapped atomically outside it.
 */
#include "rclcpp/callback_group.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace rclcpp
{

CallbackGroup::CallbackGroup(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
: type_(group_type),
  associated_with_executor_(false),
  can_be_taken_from_(true),
  automatically_add_to_executor_with_node_(automatically_add_to_executor_with_node)
{}

CallbackGroup::~CallbackGroup() = default;

std::atomic_bool & CallbackGroup::can_be_taken_from()
{
  return can_be_taken_from_;
}

const CallbackGroupType & CallbackGroup::type() const
{
  return type_;
}

// Visits live entities by kind; an empty function skips its kind. Entities added only through
// add_executable() are not reported.
void CallbackGroup::collect_all_ptrs(
  std::function<void(const rclcpp::SubscriptionBase::SharedPtr &)> sub_func,
  std::function<void(const rclcpp::ServiceBase::SharedPtr &)> service_func,
  std::function<void(const rclcpp::ClientBase::SharedPtr &)> client_func,
  std::function<void(const rclcpp::TimerBase::SharedPtr &)> timer_func) const
{
  // These strong references keep the entities alive between releasing the lock and calling the
  // functions, which may therefore add to this group without deadlocking.
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs;
  std::vector<rclcpp::ServiceBase::SharedPtr> services;
  std::vector<rclcpp::ClientBase::SharedPtr> clients;
  std::vector<rclcpp::TimerBase::SharedPtr> timers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto & w : subscription_ptrs_) {
      if (auto p = w.lock()) {subs.push_back(p);}
    }
    for (auto & w : service_ptrs_) {
      if (auto p = w.lock()) {services.push_back(p);}
    }
    for (auto & w : client_ptrs_) {
      if (auto p = w.lock()) {clients.push_back(p);}
    }
    for (auto & w : timer_ptrs_) {
      if (auto p = w.lock()) {timers.push_back(p);}
    }
  }
  // The callbacks run without the lock (and the entities may die after them).
  for (auto & p : subs) {if (sub_func) {sub_func(p);}}
  for (auto & p : services) {if (service_func) {service_func(p);}}
  for (auto & p : clients) {if (client_func) {client_func(p);}}
  for (auto & p : timers) {if (timer_func) {timer_func(p);}}
}

std::atomic_bool & CallbackGroup::get_associated_with_executor_atomic()
{
  return associated_with_executor_;
}

bool CallbackGroup::automatically_add_to_executor_with_node() const
{
  return automatically_add_to_executor_with_node_;
}

// Counts live entities of all kinds, since attach() lists them together. With five entries of
// which two have expired, the result is 3.
size_t CallbackGroup::size() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (auto & w : executables_) {
    if (!w.expired()) {
      ++n;
    }
  }
  return n;
}

namespace
{
// The caller must hold mutex_. Live entries keep their order.
template<typename T>
void prune(std::vector<std::weak_ptr<T>> & v)
{
  v.erase(
    std::remove_if(v.begin(), v.end(), [](const std::weak_ptr<T> & w) {return w.expired();}),
    v.end());
}
}  // namespace

void CallbackGroup::add_publisher(const rclcpp::PublisherBase::SharedPtr)
{
  // Publishers run no callbacks; the group only matters for their events.
}

void CallbackGroup::add_subscription(const rclcpp::SubscriptionBase::SharedPtr subscription_ptr)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prune(subscription_ptrs_);
    subscription_ptrs_.push_back(subscription_ptr);
  }
  // Called after the lock's scope has ended, because attach() locks the same non-recursive mutex.
  attach(subscription_ptr);
}

void CallbackGroup::add_timer(const rclcpp::TimerBase::SharedPtr timer_ptr)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prune(timer_ptrs_);
    timer_ptrs_.push_back(timer_ptr);
  }
  attach(timer_ptr);
}

void CallbackGroup::add_service(const rclcpp::ServiceBase::SharedPtr service_ptr)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prune(service_ptrs_);
    service_ptrs_.push_back(service_ptr);
  }
  attach(service_ptr);
}

void CallbackGroup::add_client(const rclcpp::ClientBase::SharedPtr client_ptr)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prune(client_ptrs_);
    client_ptrs_.push_back(client_ptr);
  }
  attach(client_ptr);
}

void CallbackGroup::add_executable(const std::shared_ptr<detail::Executable> & executable)
{
  attach(executable);
}

void CallbackGroup::attach(const std::shared_ptr<detail::Executable> & executable)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prune(executables_);
    executables_.push_back(executable);
  }
  // A group may only be reached through the entity once the entity is in
  // it: work that arrived earlier is announced now.
  executable->set_callback_group(weak_from_this().lock());
  // Comes last, so an executor that wakes up finds the entity already listed and linked to its
  // group.
  trigger_notify_guard_condition();
}

// Appends strong references to `out` without clearing it.
void CallbackGroup::collect_executables(std::vector<std::shared_ptr<detail::Executable>> & out)
{
  std::lock_guard<std::mutex> lock(mutex_);
  bool dead = false;
  for (auto & w : executables_) {
    if (auto p = w.lock()) {
      out.push_back(std::move(p));
    } else {
      dead = true;
    }
  }
  // Pruning waits until the loop is over, as erasing inside it would invalidate its iterators.
  if (dead) {
    prune(executables_);
  }
}

void CallbackGroup::set_executor_wake_signal(std::shared_ptr<detail::WakeSignal> signal)
{
  // The pointer is read without mutex_ elsewhere, so accesses have to use the atomic functions.
  // Storing null turns later triggers into no-ops.
  std::atomic_store(&wake_signal_, std::move(signal));
}

void CallbackGroup::trigger_notify_guard_condition()
{
  // The local copy keeps the signal alive through notify() even if another thread replaces it
  // meanwhile.
  auto signal = std::atomic_load(&wake_signal_);
  if (signal) {
    signal->notify();
  }
}

}  // namespace rclcpp
