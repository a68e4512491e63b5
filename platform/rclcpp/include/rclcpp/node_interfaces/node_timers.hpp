#ifndef RCLCPP__NODE_INTERFACES__NODE_TIMERS_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_TIMERS_HPP_

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

class RCLCPP_PUBLIC NodeTimers : public NodeTimersInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeTimers)

  RCLCPP_PUBLIC
  explicit NodeTimers(NodeBaseInterface * node_base);

  RCLCPP_PUBLIC
  ~NodeTimers() override;

  RCLCPP_PUBLIC
  void add_timer(
    rclcpp::TimerBase::SharedPtr timer,
    rclcpp::CallbackGroup::SharedPtr callback_group) override;

private:
  NodeBaseInterface * node_base_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_TIMERS_HPP_
