#ifndef TF2_ROS__BUFFER_INTERFACE_HPP_
#define TF2_ROS__BUFFER_INTERFACE_HPP_
#include "tf2_ros/buffer_interface.h"
#endif  // TF2_ROS__BUFFER_INTERFACE_HPP_
