/*
 * Turns the joint group of a trajectory into parallel arrays of variable index, name, velocity
 * limit and acceleration limit, and refuses input that cannot be timed. Problems go to the
 * caller's named logger. collectLimits multiplies by the factors as given and does not call
 * verifyScalingFactor, so a caller that wants them held to (0, 1] has to run that first.
 */
#include "time_parameterization_limits.h"

#include <cmath>
#include <algorithm>
#include <sstream>

#include <rcutils/logging_macros.h>

namespace trajectory_processing
{
namespace detail
{
void logWarn(const char* logger, const std::string& text)
{
  // Passing the text as an argument to "%s" keeps a percent sign in a joint name from being read
  // as a format specifier.
  RCUTILS_LOG_WARN_NAMED(logger, "%s", text.c_str());
}

void logError(const char* logger, const std::string& text)
{
  RCUTILS_LOG_ERROR_NAMED(logger, "%s", text.c_str());
}

void logDebug(const char* logger, const std::string& text)
{
  RCUTILS_LOG_DEBUG_NAMED(logger, "%s", text.c_str());
}

double verifyScalingFactor(const char* logger, double factor, const char* what)
{
  // NaN fails both comparisons, so it ends in the warning and 1.0, as 0, -0.5 and 1.5 do.
  if (factor > 0.0 && factor <= 1.0)
    return factor;
  std::ostringstream s;
  s << "Invalid max_" << what << "_scaling_factor " << factor << " specified, defaulting to 1.0 instead.";
  logWarn(logger, s.str());
  return 1.0;
}

namespace
{
// The smaller magnitude of two bounds: a limit that holds in both directions.
double symmetric(double lower, double upper)
{
  // Bounds of -1 and 3 give 1; a zero on either side gives 0, which collectLimits refuses unless
  // an override replaces it.
  return std::min(std::fabs(lower), std::fabs(upper));
}
}  // namespace

bool collectLimits(const char* logger, const robot_trajectory::RobotTrajectory& trajectory,
                   double velocity_scaling, double acceleration_scaling,
                   const std::unordered_map<std::string, double>& velocity_overrides,
                   const std::unordered_map<std::string, double>& acceleration_overrides, JointLimits& limits)
{
  // Clears what an earlier call left. A failure further down can leave the arrays partly filled,
  // so use them only after a true return.
  limits = JointLimits();
  const moveit::core::JointModelGroup* group = trajectory.getGroup();
  if (!group)
  {
    logError(logger, "It looks like the planner did not set the group the plan was computed for");
    return false;
  }
  for (const moveit::core::JointModel* joint : group->getActiveJointModels())
  {
    if (joint->getVariableCount() != 1)
    {
      logError(logger, "Joint '" + joint->getName() + "' of group '" + group->getName() +
                           "' has several variables; only one-DOF joints can be timed");
      return false;
    }
    const moveit::core::VariableBounds& b = joint->getVariableBounds()[0];
    double v = b.velocity_bounded_ ? symmetric(b.min_velocity_, b.max_velocity_) : DEFAULT_VELOCITY_LIMIT;
    double a = b.acceleration_bounded_ ? symmetric(b.min_acceleration_, b.max_acceleration_) :
                                         DEFAULT_ACCELERATION_LIMIT;
    // An override replaces the bound without being capped by it, and is still scaled: bound 2,
    // override 3 and factor 0.5 give 1.5.
    auto vo = velocity_overrides.find(joint->getName());
    if (vo != velocity_overrides.end())
      v = vo->second;
    auto ao = acceleration_overrides.find(joint->getName());
    if (ao != acceleration_overrides.end())
      a = ao->second;
    v *= velocity_scaling;
    a *= acceleration_scaling;
    // Tested after scaling, so a zero or NaN factor is caught as well; the negated comparison is
    // true for NaN.
    if (!(v > 0.0) || !std::isfinite(v) || !(a > 0.0) || !std::isfinite(a))
    {
      std::ostringstream s;
      s << "Joint '" << joint->getName() << "' has an unusable limit (velocity " << v << ", acceleration " << a
        << "); limits must be positive and finite";
      logError(logger, s.str());
      return false;
    }
    // The four arrays grow together: entry i of each describes the same joint.
    limits.indices.push_back(joint->getFirstVariableIndex());
    limits.names.push_back(joint->getName());
    limits.max_velocity.push_back(v);
    limits.max_acceleration.push_back(a);
  }
  // Looks only at the collected variables; a trajectory without waypoints passes.
  for (std::size_t i = 0; i < trajectory.getWayPointCount(); ++i)
    for (int index : limits.indices)
      if (!std::isfinite(trajectory.getWayPoint(i).getVariablePosition(index)))
      {
        logError(logger, "Waypoint " + std::to_string(i) + " has a non-finite position for '" +
                             trajectory.getRobotModel()->getVariableNames()[index] + "'");
        return false;
      }
  return true;
}
}  // namespace detail
}  // namespace trajectory_processing
