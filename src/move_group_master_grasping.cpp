// Force-controlled grasping: ForceApproachPick (GripperGraspThrust lives in
// move_group_master_grasp_thrust.cpp).

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"

// ----------------------------------------------------------------------------
// ForceApproachPick
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleForceApproachPickGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const ForceApproachPick::Goal> goal)
{
  RCLCPP_INFO(
    get_logger(), "[ForceApproachPick Action] goal accepted candidates=%zu force_profile=\"%s\"",
    goal ? goal->candidate_set.candidates.size() : 0u, goal ? goal->force_profile.c_str() : "");
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleForceApproachPickCancel(
  std::shared_ptr<GoalHandle<ForceApproachPick>> /*goal_handle*/)
{
  RCLCPP_INFO(get_logger(), "[ForceApproachPick Action] cancel requested");
  return rclcpp_action::CancelResponse::ACCEPT;
}

void MoveGroupMaster::_handleForceApproachPickAccepted(std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle)
{
  _startGoalBody([this, goal_handle]() {_executeForceApproachPickAction(goal_handle);});
}

// Not built yet.
void MoveGroupMaster::_executeForceApproachPickAction(std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle)
{
  auto result = std::make_shared<ForceApproachPick::Result>();
  result->success = false;
  result->error_code = 99999;
  result->selected_index = -1;
  result->message = zek_master::kNotImplementedYet;
  result->controller_error_code = -1;
  goal_handle->abort(result);
}
