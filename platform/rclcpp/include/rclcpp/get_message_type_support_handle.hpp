#ifndef RCLCPP__GET_MESSAGE_TYPE_SUPPORT_HANDLE_HPP_
#define RCLCPP__GET_MESSAGE_TYPE_SUPPORT_HANDLE_HPP_

#include <string>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_cpp/traits.hpp"
#include "rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp"

namespace rclcpp
{

/// The type support of a generated message type. Debian's rosidl gives
/// introspection type support only, so that is the one handed out.
template<typename MessageT>
const rosidl_message_type_support_t &
get_message_type_support_handle()
{
  auto handle = rosidl_typesupport_introspection_cpp::get_message_type_support_handle<MessageT>();
  return *handle;
}

namespace detail
{

/// The ROS type name ("std_msgs/msg/Bool") of a generated message or service type.
template<typename T>
std::string ros_type_name()
{
  return rosidl_generator_traits::name<T>();
}

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__GET_MESSAGE_TYPE_SUPPORT_HANDLE_HPP_
