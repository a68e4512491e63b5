#pragma once
// One dense check of a path, shared by whoever must agree on what a valid
// path is: the planner before it answers, the time parameterization after it
// reshapes a path, and the planning pipeline's final solution check. Waypoint
// checks alone miss an obstacle corner that a straight joint-space motion
// clips between two waypoints.

#include <cstddef>
#include <vector>

#include "moveit/kinematic_constraints/kinematic_constraint.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/robot_trajectory/robot_trajectory.h"
#include "moveit_core/visibility_control.hpp"

namespace planning_scene
{
/// Largest step of any joint (rad or m) between two sampled states of a
/// straight motion: at 0.8 m of reach, 4 mm of tool travel.
constexpr double DENSE_PATH_CHECK_STEP = 0.005;

/// Where a dense path check found the path invalid.
struct DensePathFault
{
  std::size_t waypoint = 0;  ///< the invalid waypoint, or the end of the invalid motion
  double fraction = 1.0;     ///< where on the motion into `waypoint` (1: the waypoint itself)
};

/// Checks every waypoint of the trajectory and the straight joint-space motion
/// between consecutive ones, sampled at equal fractions so that no joint of the
/// trajectory's group moves more than `max_step` between samples. A state is
/// valid when it is within the group's bounds, satisfies `path_constraints` and
/// is collision free in `scene`. Waypoints listed in `skip` (states added in
/// front by start-state fixes) and the motions into and out of them are not
/// checked. On failure, `fault` and `bad_state` (when given) tell where.
MOVEIT_CORE_PUBLIC bool isPathDenselyValid(const PlanningScene& scene, const robot_trajectory::RobotTrajectory& trajectory,
                                           const kinematic_constraints::KinematicConstraintSet& path_constraints,
                                           const std::vector<std::size_t>& skip = {},
                                           DensePathFault* fault = nullptr,
                                           moveit::core::RobotState* bad_state = nullptr,
                                           double max_step = DENSE_PATH_CHECK_STEP);
}  // namespace planning_scene
