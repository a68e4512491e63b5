/*
 * Carries "there is work" notifications to waiting threads and lets an executor claim and run that
 * work. An Executable notifies through its WorkNotifier, which reaches the callback group if it
 * still exists, and a WakeSignal is what a waiting thread sleeps on. WorkNotifier and
 * GuardCondition drop their lock before they call out.
 */
#include "rclcpp/detail/executable.hpp"

#include <memory>
#include <mutex>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/guard_condition.hpp"
#include "rclcpp/waitable.hpp"

namespace rclcpp
{
namespace detail
{

void WakeSignal::notify()
{
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  cv_.notify_all();
}

uint64_t WakeSignal::generation() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

// Returns at once if the generation already differs from seen. A caller that reads generation()
// before it looks for work can't lose a notify() in between: it read 4, the counter is now 5, so
// it doesn't sleep.
void WakeSignal::wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline)
{
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [this, seen]() {return generation_ != seen;});
}

void WorkNotifier::set_callback_group(const std::shared_ptr<CallbackGroup> & group)
{
  std::lock_guard<std::mutex> lock(mutex_);
  group_ = group;
}

void WorkNotifier::notify() const
{
  // The weak pointer is promoted under the lock, and the shared pointer then keeps the group alive
  // for the call made after unlocking.
  std::shared_ptr<CallbackGroup> group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    group = group_.lock();
  }
  if (group) {
    group->trigger_notify_guard_condition();
  }
}

Executable::~Executable() = default;

void Executable::set_callback_group(const std::shared_ptr<CallbackGroup> & group)
{
  notifier_->set_callback_group(group);
}

void Executable::notify() const
{
  notifier_->notify();
}

const std::shared_ptr<WorkNotifier> & Executable::get_work_notifier() const
{
  return notifier_;
}

}  // namespace detail

Waitable::~Waitable() = default;

bool Waitable::has_work(std::chrono::nanoseconds &)
{
  return is_ready();
}

bool Waitable::take(detail::TakenWork & work)
{
  // is_ready() and take_data() form one claim: two pool threads of a
  // reentrant group must not both take the same readiness.
  std::lock_guard<std::mutex> lock(take_mutex_);
  if (!is_ready()) {
    return false;
  }
  work.data = take_data();
  return true;
}

void Waitable::execute(detail::TakenWork & work)
{
  execute(work.data);
}

bool Waitable::exchange_in_use_by_wait_set_state(bool in_use_state)
{
  return in_use_by_wait_set_.exchange(in_use_state);
}

GuardCondition::GuardCondition(rclcpp::Context::SharedPtr context)
: context_(std::move(context))
{}

GuardCondition::~GuardCondition() = default;

rclcpp::Context::SharedPtr GuardCondition::get_context() const
{
  return context_;
}

void GuardCondition::trigger()
{
  // Without a callback, triggers are only counted. Otherwise a copy is called unlocked, so the
  // callback may use this object without deadlock; that copy can still run after another thread
  // has replaced the callback.
  std::function<void(size_t)> callback;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_trigger_callback_) {
      ++unread_count_;
      return;
    }
    callback = on_trigger_callback_;
    count = 1;
  }
  callback(count);
}

bool GuardCondition::exchange_in_use_by_wait_set_state(bool in_use_state)
{
  return in_use_by_wait_set_.exchange(in_use_state);
}

// The backlog is delivered as one call: three uncollected triggers give callback(3) and the
// counter restarts at zero. An empty function leaves the counter alone.
void GuardCondition::set_on_trigger_callback(std::function<void(size_t)> callback)
{
  size_t unread = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_trigger_callback_ = callback;
    if (callback) {
      unread = unread_count_;
      unread_count_ = 0;
    }
  }
  if (callback && unread > 0) {
    callback(unread);
  }
}

}  // namespace rclcpp
