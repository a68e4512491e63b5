#ifndef RCLCPP__DETAIL__EXECUTABLE_HPP_
#define RCLCPP__DETAIL__EXECUTABLE_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rclcpp/visibility_control.hpp"
#include "rmw/types.h"

namespace rclcpp
{

class CallbackGroup;

namespace detail
{

/// The wake-up of one executor: entities bump it when they get work, the
/// executor waits on it. Thread-safe.
class RCLCPP_PUBLIC WakeSignal
{
public:
  RCLCPP_PUBLIC void notify();
  RCLCPP_PUBLIC uint64_t generation() const;
  /// Waits until the generation differs from `seen` or `deadline` passes.
  RCLCPP_PUBLIC void wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline);

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

/// One unit of work claimed by an executor: a message, a request or a response.
struct TakenWork
{
  std::shared_ptr<void> data;
  rmw_request_id_t request_id{};
  rmw_message_info_t message_info{};
};

/// Announces the work of one entity to the executor serving the entity's
/// callback group. Shared with the entity's inbox, so it outlives the entity
/// while a delivery is under way.
class RCLCPP_PUBLIC WorkNotifier
{
public:
  RCLCPP_PUBLIC void set_callback_group(const std::shared_ptr<CallbackGroup> & group);
  RCLCPP_PUBLIC void notify() const;

private:
  mutable std::mutex mutex_;
  std::weak_ptr<CallbackGroup> group_;
};

/// What an executor runs: a subscription, timer, service or client.
///
/// The executor probes has_work() under its scheduling lock, claims one unit
/// of work with take(), then runs execute() without that lock; release() runs
/// afterwards even when execute() threw. Work arrives from any thread and is
/// announced with notify().
class RCLCPP_PUBLIC Executable
{
public:
  enum class Kind { Timer, Subscription, Service, Client, Waitable };

  RCLCPP_PUBLIC virtual ~Executable();

  virtual Kind executable_kind() const = 0;

  /// True if take() would find work now. A timer that is not due lowers
  /// `wait_hint` to the time left until it is.
  virtual bool has_work(std::chrono::nanoseconds & wait_hint) = 0;

  /// Claims one unit of work; false if another thread took it first.
  virtual bool take(TakenWork & work) = 0;

  /// Runs the user callback on claimed work.
  virtual void execute(TakenWork & work) = 0;

  virtual void release() {}

  /// Attaches the entity to the group that announces its work.
  RCLCPP_PUBLIC void set_callback_group(const std::shared_ptr<CallbackGroup> & group);

  /// Tells the executor serving the entity's group that work is waiting.
  RCLCPP_PUBLIC void notify() const;

  RCLCPP_PUBLIC const std::shared_ptr<WorkNotifier> & get_work_notifier() const;

  /// Position in the executor's least-recently-served order.
  std::atomic<uint64_t> last_served{0};

protected:
  std::shared_ptr<WorkNotifier> notifier_ = std::make_shared<WorkNotifier>();
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__EXECUTABLE_HPP_
