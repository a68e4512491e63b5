/*
 * Creates timers and adds them to a node's timers interface. One form runs on a clock the caller
 * passes in, with a node-like convenience overload that forwards to it; the other makes wall
 * timers from any std::chrono duration. Periods are checked before a timer is built, so a rejected
 * one registers nothing.
 */
#ifndef RCLCPP__CREATE_TIMER_HPP_
#define RCLCPP__CREATE_TIMER_HPP_

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "rclcpp/duration.hpp"
#include "rclcpp/node_interfaces/get_node_interfaces.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp
{
namespace detail
{

/// The period in nanoseconds. @throws std::invalid_argument if negative or too long
template<typename DurationRepT, typename DurationT>
std::chrono::nanoseconds
safe_cast_to_period_in_ns(std::chrono::duration<DurationRepT, DurationT> period)
{
  // Zero is accepted; only values below it are refused.
  if (period < std::chrono::duration<DurationRepT, DurationT>::zero()) {
    throw std::invalid_argument{"timer period cannot be negative"};
  }
  // The limit lies one unit of the caller's duration below the nanosecond maximum, leaving room
  // for rounding. For whole hours, 2562046 h passes while 2562047 h is refused, although it would
  // still just fit.
  constexpr auto maximum_safe_cast_ns =
    std::chrono::nanoseconds::max() - std::chrono::duration<DurationRepT, DurationT>(1);
  // The comparison is done in floating point because converting a huge integer period, say in
  // hours, to integer nanoseconds for the comparison could itself overflow.
  constexpr auto ns_max_as_double =
    std::chrono::duration_cast<std::chrono::duration<double, std::chrono::nanoseconds::period>>(
    maximum_safe_cast_ns);
  if (period > ns_max_as_double) {
    throw std::invalid_argument{"timer period must be less than std::chrono::nanoseconds::max()"};
  }
  // Fractions of a nanosecond are cut off towards zero: 1.5 us becomes 1500 ns, and 0.5 ns becomes
  // 0.
  const auto period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
  if (period_ns < std::chrono::nanoseconds::zero()) {
    throw std::runtime_error{"Casting timer period to nanoseconds resulted in integer overflow."};
  }
  return period_ns;
}

}  // namespace detail

/// A timer on `clock`, added to the node's timers in `group`.
template<typename CallbackT>
typename rclcpp::TimerBase::SharedPtr
create_timer(
  std::shared_ptr<node_interfaces::NodeBaseInterface> node_base,
  std::shared_ptr<node_interfaces::NodeTimersInterface> node_timers,
  rclcpp::Clock::SharedPtr clock,
  rclcpp::Duration period,
  CallbackT && callback,
  rclcpp::CallbackGroup::SharedPtr group = nullptr)
{
  // Duration already counts in nanoseconds, so only the sign needs a check here, not the range.
  if (period.nanoseconds() < 0) {
    throw std::invalid_argument{"timer period cannot be negative"};
  }
  // The timer keeps its own decayed copy of the callback, so a temporary or a local lambda may be
  // passed. The context comes from the node, which must not be null.
  auto timer = rclcpp::GenericTimer<std::decay_t<CallbackT>>::make_shared(
    std::move(clock), period.to_chrono<std::chrono::nanoseconds>(),
    std::decay_t<CallbackT>(std::forward<CallbackT>(callback)), node_base->get_context());
  node_timers->add_timer(timer, group);
  return timer;
}

template<typename NodeT, typename CallbackT>
typename rclcpp::TimerBase::SharedPtr
create_timer(
  NodeT node,
  rclcpp::Clock::SharedPtr clock,
  rclcpp::Duration period,
  CallbackT && callback,
  rclcpp::CallbackGroup::SharedPtr group = nullptr)
{
  // NodeT is taken by value and used with the arrow operator, so it is meant to be a raw or shared
  // pointer to a node, not the node itself.
  return create_timer(
    node->get_node_base_interface(), node->get_node_timers_interface(), std::move(clock),
    period, std::forward<CallbackT>(callback), group);
}

/// A timer on the steady clock.
template<typename DurationRepT, typename DurationT, typename CallbackT>
typename rclcpp::WallTimer<CallbackT>::SharedPtr
create_wall_timer(
  std::chrono::duration<DurationRepT, DurationT> period,
  CallbackT callback,
  rclcpp::CallbackGroup::SharedPtr group,
  node_interfaces::NodeBaseInterface * node_base,
  node_interfaces::NodeTimersInterface * node_timers)
{
  // Both pointers are checked before anything is built, since they are dereferenced further down.
  if (node_base == nullptr) {
    throw std::invalid_argument{"input node_base cannot be null"};
  }
  if (node_timers == nullptr) {
    throw std::invalid_argument{"input node_timers cannot be null"};
  }
  const auto period_ns = detail::safe_cast_to_period_in_ns(period);
  // The callback was taken by value, so it can be moved into the timer without touching the
  // caller's object.
  auto timer = rclcpp::WallTimer<CallbackT>::make_shared(
    period_ns, std::move(callback), node_base->get_context());
  node_timers->add_timer(timer, group);
  return timer;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_TIMER_HPP_
