#ifndef MOVEIT_ROS_PLANNING__VISIBILITY_CONTROL_HPP_
#define MOVEIT_ROS_PLANNING__VISIBILITY_CONTROL_HPP_

// The library is built with hidden visibility; what other libraries use is
// marked public.
#define MOVEIT_ROS_PLANNING_EXPORT __attribute__((visibility("default")))
#define MOVEIT_ROS_PLANNING_IMPORT
#define MOVEIT_ROS_PLANNING_PUBLIC __attribute__((visibility("default")))
#define MOVEIT_ROS_PLANNING_LOCAL __attribute__((visibility("hidden")))

#endif  // MOVEIT_ROS_PLANNING__VISIBILITY_CONTROL_HPP_
