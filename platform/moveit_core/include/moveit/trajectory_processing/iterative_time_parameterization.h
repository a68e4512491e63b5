#pragma once

#include "moveit/trajectory_processing/time_parameterization.h"

namespace trajectory_processing
{
/// Iterative parabolic time parameterization: keeps the waypoints and finds
/// the time between them.
///
/// Motion model between two waypoints: two halves of constant acceleration
/// (a parabolic blend of the waypoint velocities), passing through both
/// waypoints at their times. Waypoint velocities come from the neighbouring
/// segment slopes and are zero where a joint stops or turns back. Segments
/// start at their velocity-limited duration and are stretched, iteration by
/// iteration, wherever the motion model exceeds a velocity or acceleration
/// limit; whatever is left after max_iterations is removed by stretching all
/// segments alike, which scales every velocity by 1/k and every acceleration
/// by 1/k^2, so the result never exceeds a limit.
///
/// The stored acceleration of an inner waypoint is the mean of the
/// accelerations just before and just after it.
class MOVEIT_CORE_PUBLIC IterativeParabolicTimeParameterization : public TimeParameterization
{
public:
  /// max_time_change_per_it: the most one iteration adds to one segment's duration (s).
  IterativeParabolicTimeParameterization(unsigned int max_iterations = 100, double max_time_change_per_it = .01);

  bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory, const double max_velocity_scaling_factor = 1.0,
                         const double max_acceleration_scaling_factor = 1.0) const override;
  bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
                         const std::unordered_map<std::string, double>& velocity_limits,
                         const std::unordered_map<std::string, double>& acceleration_limits) const override;

private:
  unsigned int max_iterations_;
  double max_time_change_per_it_;
};
}  // namespace trajectory_processing
