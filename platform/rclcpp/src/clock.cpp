/*
 * Reads steady or system time as nanosecond Time values and lets a thread sleep on that clock
 * until a deadline or a context shutdown. The state sits in a shared Impl, so a shutdown callback
 * can still reach the sleep mutex and condition variable after the Clock itself is gone. Jump
 * handlers are recorded in the same Impl under a mutex of their own.
 */
#include "rclcpp/clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>


namespace rclcpp
{

class Clock::Impl
{
public:
  explicit Impl(rcl_clock_type_t clock_type)
  : clock_type_(clock_type)
  {}

  rcl_clock_type_t clock_type_;
  std::mutex clock_mutex_;
  // Pairs with sleep_cv_. The shutdown callback notifies while holding it, so the wake-up cannot
  // fall between a sleeper's validity check and its wait.
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  std::mutex jump_mutex_;
  // Weak references: the handle returned by create_jump_callback is what keeps a handler alive.
  std::vector<std::weak_ptr<JumpHandler>> jump_handlers_;
};

JumpHandler::JumpHandler(
  pre_callback_t pre_callback, post_callback_t post_callback,
  const rcl_jump_threshold_t & threshold)
: pre_callback(std::move(pre_callback)),
  post_callback(std::move(post_callback)),
  notice_threshold(threshold)
{}

Clock::Clock(rcl_clock_type_t clock_type)
: impl_(std::make_shared<Impl>(clock_type))
{
  if (clock_type != RCL_ROS_TIME && clock_type != RCL_SYSTEM_TIME &&
    clock_type != RCL_STEADY_TIME)
  {
    throw std::invalid_argument("clock type must be RCL_ROS_TIME, RCL_SYSTEM_TIME or RCL_STEADY_TIME");
  }
}

Clock::~Clock() = default;

Time Clock::now() const
{
  int64_t ns = 0;
  if (impl_->clock_type_ == RCL_STEADY_TIME) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  } else {
    // ROS time is system time: simulated time is not supported.
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The steady clock's epoch is arbitrary, so the type travels with the value and sleep_until can
  // refuse a deadline from another clock.
  return Time(ns, impl_->clock_type_);
}

// Returns true once the deadline is reached, at once if it has already passed, and false if the
// context shuts down first. Validity is tested before the time, so shutdown wins when both hold.
bool Clock::sleep_until(Time until, Context::SharedPtr context)
{
  if (!context || !context->is_valid()) {
    throw std::runtime_error("context cannot be slept with because it's invalid");
  }
  if (until.get_clock_type() != impl_->clock_type_) {
    throw std::runtime_error("until's clock type does not match this clock's type");
  }
  // Captured by value because shutdown runs copies of the callbacks, and such a copy may still
  // fire after the removal below.
  auto impl = impl_;
  auto handle = context->add_on_shutdown_callback(
    [impl]() {
      std::lock_guard<std::mutex> lock(impl->sleep_mutex_);
      impl->sleep_cv_.notify_all();
    });
  bool slept = true;
  {
    std::unique_lock<std::mutex> lock(impl_->sleep_mutex_);
    while (true) {
      if (!context->is_valid()) {
        slept = false;
        break;
      }
      const int64_t left = until.nanoseconds() - now().nanoseconds();
      if (left <= 0) {
        break;
      }
      // Bounded waits: a system clock that is set while we sleep is noticed.
      auto wait = std::min<int64_t>(left, 100 * 1000 * 1000);
      // With 250 ms left the waits are about 100, 100 and 50 ms; each wake-up reads the context
      // and the clock again.
      impl_->sleep_cv_.wait_for(lock, std::chrono::nanoseconds(wait));
    }
  }
  context->remove_on_shutdown_callback(handle);
  return slept;
}

bool Clock::sleep_for(Duration rel_time, Context::SharedPtr context)
{
  return sleep_until(now() + rel_time, context);
}

bool Clock::ros_time_is_active()
{
  return false;
}

rcl_clock_type_t Clock::get_clock_type() const noexcept
{
  return impl_->clock_type_;
}

std::mutex & Clock::get_clock_mutex() noexcept
{
  return impl_->clock_mutex_;
}

JumpHandler::SharedPtr Clock::create_jump_callback(
  JumpHandler::pre_callback_t pre_callback,
  JumpHandler::post_callback_t post_callback,
  const rcl_jump_threshold_t & threshold)
{
  auto handler = std::make_shared<JumpHandler>(
    std::move(pre_callback), std::move(post_callback), threshold);
  // Without simulated time the clock never jumps; the handler is kept for
  // the day it does.
  std::lock_guard<std::mutex> lock(impl_->jump_mutex_);
  // Dropping expired entries on each registration keeps the list from growing with handlers nobody
  // holds any more.
  impl_->jump_handlers_.erase(
    std::remove_if(
      impl_->jump_handlers_.begin(), impl_->jump_handlers_.end(),
      [](const std::weak_ptr<JumpHandler> & h) {return h.expired();}),
    impl_->jump_handlers_.end());
  impl_->jump_handlers_.push_back(handler);
  return handler;
}

}  // namespace rclcpp
