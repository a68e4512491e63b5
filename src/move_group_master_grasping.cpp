// Force-controlled grasping: GripperGraspThrust (ForceApproachPick lives in
// move_group_master_force_approach.cpp).

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"

// ----------------------------------------------------------------------------
// GripperGraspThrust
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleGripperGraspThrustGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const GripperGraspThrust::Goal> goal)
{
  // The goal pointer is tested before it is read, so a null goal logs 0.0000 instead of being
  // dereferenced. The distance is only logged here and has no say in whether the goal is accepted.
  RCLCPP_INFO(
    get_logger(), "[GripperGraspThrust Action] goal accepted distance_override=%.4f m",
    goal ? goal->thrust_distance_m : 0.0);
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleGripperGraspThrustCancel(
  std::shared_ptr<GoalHandle<GripperGraspThrust>> /*goal_handle*/)
{
  RCLCPP_INFO(get_logger(), "[GripperGraspThrust Action] cancel requested");
  return rclcpp_action::CancelResponse::ACCEPT;
}

void MoveGroupMaster::_handleGripperGraspThrustAccepted(std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle)
{
  // The lambda copies the shared goal handle, so the handle stays alive for as long as the
  // callable does, even after this callback has returned.
  _startGoalBody([this, goal_handle]() {_executeGripperGraspThrustAction(goal_handle);});
}

// Not built yet.
void MoveGroupMaster::_executeGripperGraspThrustAction(std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle)
{
  auto result = std::make_shared<GripperGraspThrust::Result>();
  result->success = false;
  result->error_code = 99999;
  result->message = zek_master::kNotImplementedYet;
  result->controller_error_code = -1;
  // Aborting ends the goal and hands over the result, so every field has to be filled in before
  // this call.
  goal_handle->abort(result);
}
