#ifndef RCLCPP__NODE_INTERFACES__NODE_CLOCK_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_CLOCK_HPP_

#include "rclcpp/node_interfaces/node_clock_interface.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

class RCLCPP_PUBLIC NodeClock : public NodeClockInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeClock)

  RCLCPP_PUBLIC
  explicit NodeClock(rcl_clock_type_t clock_type = RCL_ROS_TIME);

  RCLCPP_PUBLIC
  ~NodeClock() override;

  RCLCPP_PUBLIC rclcpp::Clock::SharedPtr get_clock() override;
  RCLCPP_PUBLIC rclcpp::Clock::ConstSharedPtr get_clock() const override;

private:
  rclcpp::Clock::SharedPtr clock_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_CLOCK_HPP_
