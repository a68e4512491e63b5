#pragma once

#include "moveit/trajectory_processing/time_parameterization.h"

namespace trajectory_processing
{
/// Iterative spline parameterization: a clamped cubic spline per joint through
/// the waypoints (zero velocity at both ends), with the segment durations
/// stretched until the spline keeps every velocity and acceleration limit.
///
/// With add_points, two waypoints are inserted (in the middle of the first
/// and of the last segment) whose positions are solved so that the spline
/// also starts and ends with zero acceleration; the trajectory then has two
/// more waypoints. Stored velocities and accelerations are the spline's, so
/// the cubic Hermite segment through two consecutive waypoints is the spline
/// itself. A final uniform stretch (velocities scale 1/k, accelerations
/// 1/k^2) makes sure no limit is exceeded.
class MOVEIT_CORE_PUBLIC IterativeSplineParameterization : public TimeParameterization
{
public:
  explicit IterativeSplineParameterization(bool add_points = true);

  bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory, const double max_velocity_scaling_factor = 1.0,
                         const double max_acceleration_scaling_factor = 1.0) const override;
  bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
                         const std::unordered_map<std::string, double>& velocity_limits,
                         const std::unordered_map<std::string, double>& acceleration_limits) const override;

private:
  bool add_points_;
};
}  // namespace trajectory_processing
