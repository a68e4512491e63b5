#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

/// A periodic trigger on a clock. The executor serving the timer's group
/// runs the callback when the period has elapsed; missed periods are skipped,
/// not made up, and a timer never runs concurrently with itself.
class RCLCPP_PUBLIC TimerBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(TimerBase)

  /// @throws std::invalid_argument for a negative period
  RCLCPP_PUBLIC
  explicit TimerBase(
    Clock::SharedPtr clock,
    std::chrono::nanoseconds period,
    rclcpp::Context::SharedPtr context);

  RCLCPP_PUBLIC
  ~TimerBase() override;

  RCLCPP_PUBLIC
  void cancel();

  RCLCPP_PUBLIC
  bool is_canceled();

  /// Restarts the period from now (and un-cancels).
  RCLCPP_PUBLIC
  void reset();

  /// Runs the callback now (the executor's call; also advances the timer).
  RCLCPP_PUBLIC
  virtual void execute_callback() = 0;

  RCLCPP_PUBLIC
  Clock::SharedPtr get_clock() const;

  /// Time until the next call; negative if overdue, max if canceled.
  RCLCPP_PUBLIC
  std::chrono::nanoseconds time_until_trigger();

  RCLCPP_PUBLIC
  virtual bool is_steady() = 0;

  RCLCPP_PUBLIC
  bool is_ready();

  RCLCPP_PUBLIC
  bool exchange_in_use_by_wait_set_state(bool in_use_state);

  RCLCPP_PUBLIC
  std::chrono::nanoseconds get_period() const;

  Kind executable_kind() const override {return Kind::Timer;}
  RCLCPP_PUBLIC bool has_work(std::chrono::nanoseconds & wait_hint) override;
  RCLCPP_PUBLIC bool take(detail::TakenWork & work) override;
  RCLCPP_PUBLIC void execute(detail::TakenWork & work) override;
  RCLCPP_PUBLIC void release() override;

protected:
  /// Advances the next call time past now; false if canceled.
  RCLCPP_PUBLIC
  bool call();

  Clock::SharedPtr clock_;
  rclcpp::Context::SharedPtr context_;

private:
  int64_t now_ns() const;

  const int64_t period_ns_;
  std::mutex mutex_;
  int64_t next_call_ns_;
  std::atomic<bool> canceled_{false};
  std::atomic<bool> in_flight_{false};
  std::atomic<bool> in_use_by_wait_set_{false};
};

using VoidCallbackType = std::function<void ()>;
using TimerCallbackType = std::function<void (TimerBase &)>;

/// A timer with a callback taking nothing or a TimerBase&.
template<typename FunctorT>
class GenericTimer : public TimerBase
{
  static_assert(
    std::is_invocable_v<FunctorT &> || std::is_invocable_v<FunctorT &, TimerBase &>,
    "timer callback must take no argument or a rclcpp::TimerBase&");

public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer)

  explicit GenericTimer(
    Clock::SharedPtr clock, std::chrono::nanoseconds period, FunctorT && callback,
    rclcpp::Context::SharedPtr context)
  : TimerBase(clock, period, context), callback_(std::forward<FunctorT>(callback))
  {}

  ~GenericTimer() override
  {
    TimerBase::cancel();
  }

  void
  execute_callback() override
  {
    if (!call()) {
      return;
    }
    execute_callback_delegate();
  }

  bool
  is_steady() override
  {
    return clock_->get_clock_type() == RCL_STEADY_TIME;
  }

protected:
  void
  execute_callback_delegate()
  {
    if constexpr (std::is_invocable_v<FunctorT &>) {
      callback_();
    } else {
      callback_(*this);
    }
  }

  RCLCPP_DISABLE_COPY(GenericTimer)

  FunctorT callback_;
};

/// A timer on the steady clock.
template<typename FunctorT>
class WallTimer : public GenericTimer<FunctorT>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(WallTimer)

  WallTimer(
    std::chrono::nanoseconds period,
    FunctorT && callback,
    rclcpp::Context::SharedPtr context)
  : GenericTimer<FunctorT>(
      std::make_shared<Clock>(RCL_STEADY_TIME), period, std::move(callback), context)
  {}

protected:
  RCLCPP_DISABLE_COPY(WallTimer)
};

}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
