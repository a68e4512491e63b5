#ifndef TF2_ROS__VISIBILITY_CONTROL_HPP_
#define TF2_ROS__VISIBILITY_CONTROL_HPP_
#include "tf2_ros/visibility_control.h"
#endif  // TF2_ROS__VISIBILITY_CONTROL_HPP_
