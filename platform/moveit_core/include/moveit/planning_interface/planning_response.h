#pragma once

#include <string>
#include <vector>

#include <moveit_msgs/msg/motion_plan_detailed_response.hpp>
#include <moveit_msgs/msg/motion_plan_response.hpp>
#include <moveit_msgs/msg/move_it_error_codes.hpp>
#include <moveit_msgs/msg/robot_state.hpp>

#include "moveit/robot_trajectory/robot_trajectory.h"
#include "moveit_core/visibility_control.hpp"

namespace planning_interface
{
/// The answer of a planner. error_code_.val is one of MoveItErrorCodes; on
/// SUCCESS trajectory_ holds the path (first waypoint = start state).
struct MOVEIT_CORE_PUBLIC MotionPlanResponse
{
  /// Fills a message: start state, group, trajectory, planning time, error code.
  void getMessage(moveit_msgs::msg::MotionPlanResponse& msg) const;

  explicit operator bool() const { return error_code_.val == moveit_msgs::msg::MoveItErrorCodes::SUCCESS; }

  robot_trajectory::RobotTrajectoryPtr trajectory_;
  double planning_time_ = 0.0;
  moveit_msgs::msg::MoveItErrorCodes error_code_;
  moveit_msgs::msg::RobotState start_state_;
  std::string planner_id_;
};

/// The stages of a plan (e.g. "plan", "simplify", "interpolate") with their times.
struct MOVEIT_CORE_PUBLIC MotionPlanDetailedResponse
{
  void getMessage(moveit_msgs::msg::MotionPlanDetailedResponse& msg) const;

  std::vector<robot_trajectory::RobotTrajectoryPtr> trajectory_;
  std::vector<std::string> description_;
  std::vector<double> processing_time_;
  moveit_msgs::msg::MoveItErrorCodes error_code_;
  moveit_msgs::msg::RobotState start_state_;
  std::string planner_id_;
};
}  // namespace planning_interface
