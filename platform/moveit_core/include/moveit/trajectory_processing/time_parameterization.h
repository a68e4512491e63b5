#pragma once

#include <string>
#include <unordered_map>

#include "moveit/macros/class_forward.h"
#include "moveit/robot_trajectory/robot_trajectory.h"
#include "moveit_core/visibility_control.hpp"

namespace trajectory_processing
{
MOVEIT_CLASS_FORWARD(TimeParameterization);

/// Gives a trajectory's waypoints times, velocities and accelerations that
/// keep every joint of its group within its velocity and acceleration limits.
///
/// Limits come from the model's variable bounds: the smaller magnitude of
/// the lower and upper bound when the variable is bounded, else 1 rad/s
/// (velocity) and 1 rad/s^2 (acceleration). They are multiplied by the
/// scaling factors; a factor outside (0, 1] (or not a number) is replaced by
/// 1.0 with a warning. A trajectory without a group, with a non-finite
/// position, or whose group has a multi-DOF joint is refused (false, error
/// logged, trajectory unchanged).
///
/// On success the first and last waypoints have zero velocity, times strictly
/// increase, and every waypoint has velocities and accelerations.
class MOVEIT_CORE_PUBLIC TimeParameterization
{
public:
  TimeParameterization() = default;
  TimeParameterization(const TimeParameterization&) = default;
  TimeParameterization(TimeParameterization&&) = default;
  TimeParameterization& operator=(const TimeParameterization&) = default;
  TimeParameterization& operator=(TimeParameterization&&) = default;
  virtual ~TimeParameterization() = default;

  virtual bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
                                 const double max_velocity_scaling_factor = 1.0,
                                 const double max_acceleration_scaling_factor = 1.0) const = 0;
  /// Per-joint limits by joint name; joints not named keep the model's limits.
  virtual bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
                                 const std::unordered_map<std::string, double>& velocity_limits,
                                 const std::unordered_map<std::string, double>& acceleration_limits) const = 0;
};
}  // namespace trajectory_processing
