#pragma once

#include <moveit_msgs/msg/robot_state.hpp>
#include <moveit_msgs/msg/robot_trajectory.hpp>

namespace moveit
{
namespace planning_interface
{
/// Client of a move_group node for one planning group. Only the plan record
/// exists so far; the planning and execution calls come with the rest of the
/// class.
class MoveGroupInterface
{
public:
  /// A motion plan as move_group returns it: where it starts, the trajectory
  /// and how long planning took (seconds).
  struct Plan
  {
    moveit_msgs::msg::RobotState start_state_;
    moveit_msgs::msg::RobotTrajectory trajectory_;
    double planning_time_;
  };
};
}  // namespace planning_interface
}  // namespace moveit
