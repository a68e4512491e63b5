#ifndef ZEK__TRAJECTORY_TIMING_DETAIL_HPP_
#define ZEK__TRAJECTORY_TIMING_DETAIL_HPP_

// Numerical core of the cubic and quintic retimings. Exported so that the
// splines and the limit checks can be tested on their own; the retimings are
// the only production callers.

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "zek/follow_joints_quintic_timing.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"
#include "zek/visibility_control.hpp"

namespace qor_robot
{
namespace timing_detail
{
/// Angle (rad) of the relative rotation between two orientations; symmetric.
ZEK_PUBLIC double rotationAngle(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b);

/// Writes a point time: seconds floored, nanoseconds truncated; a non-finite
/// or negative time becomes 0, one beyond the int32 seconds field saturates.
ZEK_PUBLIC void writeTimeFromStart(double t, builtin_interfaces::msg::Duration& out);

/// For each variable of the group, the index of the trajectory joint that
/// feeds it. Empty with `missing` set to the first group variable that the
/// joint names lack.
ZEK_PUBLIC std::vector<std::size_t> groupOrderFromJointNames(const moveit::core::JointModelGroup& group,
                                                             const std::vector<std::string>& joint_names,
                                                             std::string& missing);

// ---------------------------------------------------------------- cubic

struct SegmentEvaluation
{
  std::vector<std::vector<double>> knot_velocities;  // [joint][knot]
  std::vector<double> segment_ratios;
  double max_ratio = 0.0;
  double max_joint_velocity_ratio = 0.0;
  double max_joint_acceleration_ratio = 0.0;
  double max_link6_linear_velocity_ratio = 0.0;
  double max_link6_angular_velocity_ratio = 0.0;
  /// False when a knot velocity or a ratio came out NaN or infinite (the
  /// maxima above skip such values, so they alone cannot show it).
  bool finite = true;
};

struct CubicContext
{
  std::size_t joint_count = 0;
  std::vector<std::vector<double>> positions;  // [joint][point of the range]
  double max_link6_linear_velocity_mps = 0.0;
  double max_link6_angular_velocity_radps = 0.0;
  bool boundary_zero_velocity = true;
  std::string fk_link = "link6";
  std::size_t samples_per_segment = 3;  // N: N + 1 samples per segment
  std::vector<double> velocity_limits;
  std::vector<double> acceleration_limits;
  std::shared_ptr<const moveit::core::RobotModel> robot_model;
  RobotStateSetter state_setter;
  const moveit::core::JointModelGroup* group = nullptr;
  /// Trajectory joint feeding each group variable (used without a setter);
  /// empty: the joint vector is written to the group unchanged.
  std::vector<std::size_t> group_order;
};

/// Knot velocities of a C2 cubic spline through p with durations h.
ZEK_PUBLIC std::vector<double> cubicKnotVelocities(const std::vector<double>& p, const std::vector<double>& h,
                                                   bool boundary_zero_velocity);

ZEK_PUBLIC SegmentEvaluation evaluateCubicSegments(const CubicContext& context, const std::vector<double>& durations);

/// Largest constraint ratio of segment s alone with the given duration and
/// the knot velocities of an earlier evaluation (they are not solved again).
ZEK_PUBLIC double cubicSingleSegmentRatio(const CubicContext& context, std::size_t s, double duration,
                                          const std::vector<std::vector<double>>& knot_velocities);

// ---------------------------------------------------------------- quintic

struct QuinticJointSpline
{
  std::vector<double> times;
  std::vector<double> positions;
  std::vector<double> velocities;
  std::vector<double> accelerations;

  /// Fills velocities (C2 cubic slopes) and accelerations (jerk-continuous at
  /// the inner knots) from times and positions; all four vectors must have
  /// the same size.
  ZEK_PUBLIC void solve(double start_velocity, double end_velocity, double start_acceleration,
                        double end_acceleration);
};

/// c0 + c1 t + ... + c5 t^5 of one joint over one segment.
struct QuinticCoefficients
{
  double c[6] = {0, 0, 0, 0, 0, 0};
};

ZEK_PUBLIC QuinticCoefficients makeQuintic(double p0, double p1, double v0, double v1, double a0, double a1,
                                           double duration);
ZEK_PUBLIC double quinticPosition(const QuinticCoefficients& q, double t);
ZEK_PUBLIC double quinticVelocity(const QuinticCoefficients& q, double t);
ZEK_PUBLIC double quinticAcceleration(const QuinticCoefficients& q, double t);

struct QuinticEvaluation
{
  double max_error = 0.0;
  double max_constraint_ratio = 0.0;
  double max_joint_velocity_ratio = 0.0;
  double max_joint_acceleration_ratio = 0.0;
  double max_link6_linear_velocity_ratio = 0.0;
  double max_link6_angular_velocity_ratio = 0.0;
  std::vector<double> segment_errors;
  std::vector<QuinticJointSpline> splines;
  /// As in SegmentEvaluation: false when an evaluated value was not finite.
  bool finite = true;
};

struct QuinticContext
{
  const trajectory_msgs::msg::JointTrajectory* trajectory = nullptr;
  std::shared_ptr<const moveit::core::RobotModel> robot_model;
  const moveit::core::JointModelGroup* group = nullptr;
  FollowJointsQuinticTiming::Options options;
  RobotStateSetter state_setter;
  std::vector<std::vector<double>> positions;  // [joint][point]
  std::vector<double> velocity_limits;
  std::vector<double> acceleration_limits;
  /// As in CubicContext.
  std::vector<std::size_t> group_order;
};

/// Evaluates the segments [first_segment, end_segment) (clipped to the
/// trajectory); the splines are always solved over the whole trajectory.
ZEK_PUBLIC QuinticEvaluation evaluateQuinticSegments(
    const QuinticContext& context, const std::vector<double>& durations, std::size_t first_segment = 0,
    std::size_t end_segment = std::numeric_limits<std::size_t>::max());

}  // namespace timing_detail
}  // namespace qor_robot

#endif  // ZEK__TRAJECTORY_TIMING_DETAIL_HPP_
