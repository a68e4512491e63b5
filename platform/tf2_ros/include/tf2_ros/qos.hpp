#ifndef TF2_ROS__QOS_HPP_
#define TF2_ROS__QOS_HPP_

#include <cstddef>

#include "rclcpp/qos.hpp"

namespace tf2_ros
{

// "/tf": a deep queue, bursts of many frames arrive at once.
class DynamicListenerQoS : public rclcpp::QoS
{
public:
  explicit DynamicListenerQoS(std::size_t depth = 100)
  : rclcpp::QoS(depth) {}
};

class DynamicBroadcasterQoS : public rclcpp::QoS
{
public:
  explicit DynamicBroadcasterQoS(std::size_t depth = 100)
  : rclcpp::QoS(depth) {}
};

// "/tf_static": one latched message holding every static transform, so a
// late joiner gets the whole set.
class StaticListenerQoS : public rclcpp::QoS
{
public:
  explicit StaticListenerQoS(std::size_t depth = 1)
  : rclcpp::QoS(depth)
  {
    transient_local();
  }
};

class StaticBroadcasterQoS : public rclcpp::QoS
{
public:
  explicit StaticBroadcasterQoS(std::size_t depth = 1)
  : rclcpp::QoS(depth)
  {
    transient_local();
  }
};

}  // namespace tf2_ros

#endif  // TF2_ROS__QOS_HPP_
