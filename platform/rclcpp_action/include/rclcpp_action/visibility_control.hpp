#ifndef RCLCPP_ACTION__VISIBILITY_CONTROL_HPP_
#define RCLCPP_ACTION__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; what other libraries use is
// marked public.
#define RCLCPP_ACTION_EXPORT __attribute__((visibility("default")))
#define RCLCPP_ACTION_IMPORT
#define RCLCPP_ACTION_PUBLIC __attribute__((visibility("default")))
#define RCLCPP_ACTION_LOCAL __attribute__((visibility("hidden")))
#define RCLCPP_ACTION_PUBLIC_TYPE RCLCPP_ACTION_PUBLIC

#endif  // RCLCPP_ACTION__VISIBILITY_CONTROL_HPP_
