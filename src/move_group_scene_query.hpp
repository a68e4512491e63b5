// Asking move_group's planning scene directly. PlanningSceneInterface's
// getters answer "nothing" when move_group does not answer at all; callers
// that must tell the two apart (what is attached, what a removal left) ask
// through this instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "moveit_msgs/msg/planning_scene.hpp"
#include "moveit_msgs/srv/apply_planning_scene.hpp"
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

/// What move_group answered to a scene update.
enum class SceneUpdate { kTaken, kRefused, kNoAnswer };

/// Sends `diff` to move_group's apply_planning_scene through `client` (of
/// `group`, spun on the caller's thread as above) and waits at most
/// `wait_sec` for the answer; `why` says why it was not taken. Unlike
/// PlanningSceneInterface's apply, the wait has a bound: a request left
/// unanswered may still be applied later.
SceneUpdate applyMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, const moveit_msgs::msg::PlanningScene & diff, double wait_sec,
  std::string & why);
}  // namespace zek
