/*
 * Converts an rmw QoS profile to rclcpp::QoS, history and depth included.
 */
#include "rclcpp_action/server.hpp"

namespace rclcpp_action
{
namespace detail
{

rclcpp::QoS topic_qos(const rmw_qos_profile_t & profile)
{
  return rclcpp::QoS(rclcpp::QoSInitialization::from_rmw(profile), profile);
}

}  // namespace detail
}  // namespace rclcpp_action
