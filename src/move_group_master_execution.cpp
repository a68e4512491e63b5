// Execution on the arm controller: ExecuteJointTrajectory (FollowJoints and
// FollowJointTrajectory backends), SmoothJointTrajectory and
// MoveJWithObstacle.

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"

// ----------------------------------------------------------------------------
// ExecuteJointTrajectory
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleExecuteJointTrajectoryGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const ExecuteJointTrajectory::Goal> goal)
{
  if (!goal || goal->trajectory.joint_trajectory.points.empty()) {
    RCLCPP_WARN(get_logger(), "[Execute Joint Trajectory Action] Rejecting empty trajectory goal");
    return rclcpp_action::GoalResponse::REJECT;
  }
  RCLCPP_INFO(
    get_logger(), "[Execute Joint Trajectory Action] accepted candidate with %zu points",
    goal->trajectory.joint_trajectory.points.size());
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleExecuteJointTrajectoryCancel(
  std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> /*goal_handle*/)
{
  RCLCPP_INFO(get_logger(), "[Execute Joint Trajectory Action] cancel requested");
  return rclcpp_action::CancelResponse::ACCEPT;
}

void MoveGroupMaster::_handleExecuteJointTrajectoryAccepted(
  std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle)
{
  _startGoalBody([this, goal_handle]() {_executeJointTrajectoryAction(goal_handle);});
}

// Not built yet.
void MoveGroupMaster::_executeJointTrajectoryAction(std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle)
{
  auto result = std::make_shared<ExecuteJointTrajectory::Result>();
  result->success = false;
  result->message = zek_master::kNotImplementedYet;
  result->controller_error_code = -1;
  goal_handle->abort(result);
}

// ----------------------------------------------------------------------------
// SmoothJointTrajectory
// ----------------------------------------------------------------------------

// Not built yet.
void MoveGroupMaster::_callback_smooth_joint_trajectory(
  const std::shared_ptr<SmoothJointTrajectory::Request> /*request*/,
  std::shared_ptr<SmoothJointTrajectory::Response> response)
{
  response->success = false;
  response->message = zek_master::kNotImplementedYet;
}

// ----------------------------------------------------------------------------
// MoveJWithObstacle
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleMoveJWithObstacleGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const MoveJWithObstacle::Goal> goal)
{
  if (!goal || goal->joint_names.empty() || goal->target_positions_rad.empty()) {
    RCLCPP_WARN(get_logger(), "[MoveJ With Obstacle Action] Rejecting empty goal");
    return rclcpp_action::GoalResponse::REJECT;
  }
  RCLCPP_INFO(
    get_logger(), "[MoveJ With Obstacle Action] accepted target with %zu joints profile=%s",
    goal->joint_names.size(), goal->profile.c_str());
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleMoveJWithObstacleCancel(
  std::shared_ptr<GoalHandle<MoveJWithObstacle>> /*goal_handle*/)
{
  RCLCPP_INFO(get_logger(), "[MoveJ With Obstacle Action] cancel requested");
  return rclcpp_action::CancelResponse::ACCEPT;
}

void MoveGroupMaster::_handleMoveJWithObstacleAccepted(std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle)
{
  _startGoalBody([this, goal_handle]() {_executeMoveJWithObstacleAction(goal_handle);});
}

// Not built yet.
void MoveGroupMaster::_executeMoveJWithObstacleAction(std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle)
{
  auto result = std::make_shared<MoveJWithObstacle::Result>();
  result->success = false;
  result->error_code = 99999;
  result->message = zek_master::kNotImplementedYet;
  goal_handle->abort(result);
}
