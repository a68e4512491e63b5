// Asking move_group's planning scene directly. PlanningSceneInterface's
// getters answer "nothing" when move_group does not answer at all; callers
// that must tell the two apart (what is attached, what a removal left) ask
// through this instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "moveit_msgs/msg/planning_scene.hpp"
#include "moveit_msgs/srv/get_planning_scene.hpp"
#include "rclcpp/rclcpp.hpp"

namespace zek
{
/// Asks `client` for the scene `components` and waits at most `wait_sec` for
/// the answer. The client belongs to `group`, a callback group of `node`
/// that no executor spins: this call spins it on the caller's thread. False,
/// with the reason in `why`, when move_group does not answer in time.
bool queryMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, std::uint32_t components, double wait_sec,
  moveit_msgs::msg::PlanningScene & scene, std::string & why);
}  // namespace zek
