#pragma once

// Shared by the time parameterizations: which variables a trajectory moves,
// their scaled limits, and the log lines all three write.

#include <string>
#include <unordered_map>
#include <vector>

#include "moveit/robot_trajectory/robot_trajectory.h"

namespace trajectory_processing
{
namespace detail
{
/// Used when a variable has no velocity bound (rad/s).
constexpr double DEFAULT_VELOCITY_LIMIT = 1.0;
/// Used when a variable has no acceleration bound (rad/s^2).
constexpr double DEFAULT_ACCELERATION_LIMIT = 1.0;

struct JointLimits
{
  std::vector<int> indices;        // variable indices in the model
  std::vector<std::string> names;  // joint (= variable) names
  std::vector<double> max_velocity;
  std::vector<double> max_acceleration;
};

/// A scaling factor in (0, 1], or 1.0 with a warning naming `what`.
double verifyScalingFactor(const char* logger, double factor, const char* what);

/// The group's one-DOF active joints with their limits (overrides by joint
/// name first, then the model's bounds, then the defaults), times the
/// factors. False (error logged) for a trajectory without a group, a
/// multi-DOF joint in the group, a non-positive or non-finite limit, or a
/// non-finite waypoint position.
bool collectLimits(const char* logger, const robot_trajectory::RobotTrajectory& trajectory,
                   double velocity_scaling, double acceleration_scaling,
                   const std::unordered_map<std::string, double>& velocity_overrides,
                   const std::unordered_map<std::string, double>& acceleration_overrides, JointLimits& limits);

void logWarn(const char* logger, const std::string& text);
void logError(const char* logger, const std::string& text);
void logDebug(const char* logger, const std::string& text);
}  // namespace detail
}  // namespace trajectory_processing
