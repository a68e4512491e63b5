#pragma once

#include <moveit_msgs/msg/motion_plan_request.hpp>

namespace planning_interface
{
/// What a planner is asked: start state, goal constraints (any one of them
/// satisfied counts), path constraints, group, planner id, time and attempts.
using MotionPlanRequest = moveit_msgs::msg::MotionPlanRequest;
}  // namespace planning_interface
