#ifndef RCLCPP__GUARD_CONDITION_HPP_
#define RCLCPP__GUARD_CONDITION_HPP_

#include <atomic>
#include <functional>
#include <mutex>

#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

/// A condition woken by trigger(). Whoever waits on it (an executor) installs
/// an on-trigger callback; triggers made before that are reported to it then.
class RCLCPP_PUBLIC GuardCondition
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(GuardCondition)

  RCLCPP_PUBLIC
  explicit GuardCondition(
    rclcpp::Context::SharedPtr context = rclcpp::contexts::get_global_default_context());

  RCLCPP_PUBLIC
  virtual ~GuardCondition();

  RCLCPP_PUBLIC
  rclcpp::Context::SharedPtr get_context() const;

  RCLCPP_PUBLIC
  void trigger();

  RCLCPP_PUBLIC
  bool exchange_in_use_by_wait_set_state(bool in_use_state);

  /// callback(number of triggers since the last report).
  RCLCPP_PUBLIC
  void set_on_trigger_callback(std::function<void(size_t)> callback);

private:
  rclcpp::Context::SharedPtr context_;
  std::mutex mutex_;
  std::function<void(size_t)> on_trigger_callback_;
  size_t unread_count_ = 0;
  std::atomic<bool> in_use_by_wait_set_{false};
};

}  // namespace rclcpp

#endif  // RCLCPP__GUARD_CONDITION_HPP_
