#pragma once

// Eigen transforms as geometry messages, for this library's own sources and
// tests (tf2_eigen, which offers the same, is not among its dependencies).
#include <Eigen/Geometry>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/transform.hpp>

namespace moveit
{
namespace core
{
namespace detail
{
inline geometry_msgs::msg::Pose poseToMsg(const Eigen::Isometry3d& t)
{
  geometry_msgs::msg::Pose p;
  p.position.x = t.translation().x();
  p.position.y = t.translation().y();
  p.position.z = t.translation().z();
  const Eigen::Quaterniond q(t.linear());
  p.orientation.x = q.x();
  p.orientation.y = q.y();
  p.orientation.z = q.z();
  p.orientation.w = q.w();
  return p;
}

inline geometry_msgs::msg::Transform transformToMsg(const Eigen::Isometry3d& t)
{
  const geometry_msgs::msg::Pose p = poseToMsg(t);
  geometry_msgs::msg::Transform out;
  out.translation.x = p.position.x;
  out.translation.y = p.position.y;
  out.translation.z = p.position.z;
  out.rotation = p.orientation;
  return out;
}
}  // namespace detail
}  // namespace core
}  // namespace moveit
