#ifndef ZEK__GRASP_SEGMENT_TIMING_HPP_
#define ZEK__GRASP_SEGMENT_TIMING_HPP_

// Segment timing of the two force-controlled grasps: the grasp thrust's suffix
// and retreat, timed between their construction (raw, evenly spread times) and
// the settle-and-merge of the thrust planning; and the per-segment steps of the
// force-approach trajectory that need no MoveIt time parameterization.
// Pure steps on the caller's trajectories: nothing is sent, locked or kept; the
// only log line is the warning of a failed cubic-spline thrust segment. MoveIt's
// and the spline's exceptions (an unknown joint name) reach the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/logger.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "zek/visibility_control.hpp"

namespace moveit::core
{
class RobotModel;
class JointModelGroup;
}  // namespace moveit::core

namespace zek_master
{
// ============================================================================
// Grasp thrust
// ============================================================================

/// The grasp thrust's timing settings ("gripper_grasp_thrust." parameters),
/// as read; the floors are applied where they are used.
struct GraspThrustTimingSettings
{
  std::string mode = "manual_linear";
  double manual_min_dt_sec = 0.02;
  bool manual_validate_joint_limits = true;
  double cubic_suffix_velocity_scaling = 1.0;
  double cubic_retreat_velocity_scaling = 1.0;
  double cubic_acceleration_scaling = 1.0;
  double cubic_suffix_max_link6_velocity_mps = 0.0;
  double cubic_retreat_max_link6_velocity_mps = 0.0;
  double cubic_max_link6_angular_velocity_radps = 0.0;
  double cubic_tolerance = 0.01;
  std::int32_t cubic_max_iterations = 500;
  double cubic_learning_rate = 0.3;
  std::int32_t cubic_samples_per_segment = 21;
  bool cubic_boundary_zero_velocity = true;
};

/// What the thrust planning decided before the timing; the report repeats the
/// retreat values.
struct GraspThrustTimingInputs
{
  double thrust_distance = 0.0;   // x, m
  double suffix_speed = 0.0;      // vs, effective, m/s
  double retreat_speed = 0.0;     // vr, effective, m/s
  std::string retreat_mode = "reverse_suffix";  // or "probe_unload"
  double retreat_start_delay_sec = 0.0;
  double retreat_min_dt_sec = 0.0;  // m, effective (>= 0)
  std::int32_t retreat_max_points = 0;
  bool retreat_skip_initial_same_pose_point = false;
  std::size_t retreat_available_points = 0;
  nlohmann::json retreat_generation = nlohmann::json::object();
};

/// "manual_linear" or "rokae_cubic_spline": lower case; anything else,
/// empty and "default" included, is "manual_linear".
ZEK_PUBLIC std::string normalizeGraspThrustTimingMode(const std::string& mode);

/// Even intervals of requested / (points - 1), at least the minimum interval,
/// each stretched so that no joint steps faster than its velocity bound or than
/// a rest-to-rest move at its acceleration bound allows; finite-difference
/// velocities and accelerations. Returns the segment entry of the report.
ZEK_PUBLIC nlohmann::json manualLinearSegmentTiming(double requested_duration,
                                                    trajectory_msgs::msg::JointTrajectory& segment,
                                                    const std::string& name,
                                                    const std::shared_ptr<const moveit::core::RobotModel>& model,
                                                    const GraspThrustTimingSettings& settings);

/// Gives a "reverse_suffix" retreat at least `min_dt` between its points and
/// returns the "retreat_min_dt" report; a "probe_unload" retreat keeps its
/// fixed timing.
ZEK_PUBLIC nlohmann::json enforceRetreatMinSpacing(trajectory_msgs::msg::JointTrajectory& retreat, double min_dt,
                                                   const std::string& retreat_mode);

// ============================================================================
// The motion a controller plays
// ============================================================================

/// Velocity and acceleration limits of a trajectory's joints (in the order of
/// its joint names), already scaled; 0 where a joint has none. The position
/// bounds are optional: empty, or a joint's entries -inf / +inf, for none.
struct JointLimitVectors
{
  std::vector<double> velocity;
  std::vector<double> acceleration;
  std::vector<double> lower;
  std::vector<double> upper;
};

/// The model's bounds of the trajectory's joints times the scalings. A joint
/// without a bound has no limit, or with `unbounded_at_scaling` the scaling
/// itself. Unknown joint names throw the model's exception.
ZEK_PUBLIC JointLimitVectors trajectoryJointLimits(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                                   const std::shared_ptr<const moveit::core::RobotModel>& model,
                                                   double velocity_scaling, double acceleration_scaling,
                                                   bool unbounded_at_scaling = false);

/// The largest ratios of joint speed and acceleration to their limits over
/// the motion a controller plays between the points [begin, end): per
/// interval a quintic through positions, velocities and accelerations where
/// both points give accelerations, else a cubic through positions and
/// velocities (a missing value counts as 0), sampled densely. An interval
/// that does not last a positive time counts as infinitely fast.
struct PlayedPeak
{
  double velocity_ratio = 0.0;
  double acceleration_ratio = 0.0;
  std::size_t interval = 0;  ///< point index where the worst interval starts
  std::size_t joint = 0;     ///< index into the joint names
  bool velocity_worst = false;
  double ratio() const { return velocity_ratio > acceleration_ratio ? velocity_ratio : acceleration_ratio; }
};
ZEK_PUBLIC PlayedPeak playedPeak(const trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin,
                                 std::size_t end, const JointLimitVectors& limits);

/// The worst of a peak, for messages: "xm_joint3 acceleration 2.02x the limit
/// between points 7 and 8".
ZEK_PUBLIC std::string describePlayedPeak(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                          const PlayedPeak& peak);

/// Keeps each joint's played motion over the interval a -> b, lasting h
/// seconds, within `slack` (rad) of the span of its two end positions: a
/// joint that leaves it gets velocities along the step at both points,
/// halved until it stays within, and no accelerations there. Positions and
/// the interval's length are kept; the joint only ever plays slower at those
/// points. Returns the number of joints corrected.
ZEK_PUBLIC std::size_t keepIntervalToPath(trajectory_msgs::msg::JointTrajectoryPoint& a,
                                          trajectory_msgs::msg::JointTrajectoryPoint& b, double h,
                                          double slack = 1e-3);

/// Brings the points [begin, end) into the limits as a controller plays them:
///  - a joint whose played motion leaves the span of its interval's two end
///    positions by more than a milliradian, or passes a position bound of
///    `limits` at all (beyond the rounding of 1e-11 rad), gets velocities
///    along the step, smaller until it stays within, and no accelerations at
///    both points; every interval is looked at again after each change;
///  - the first and last points, and both points of every interval in which
///    no joint moves (coincident Cartesian waypoints), are at rest: zero
///    velocities and accelerations;
///  - every interval lasts at least `min_dt`;
///  - an interval next to a point at rest (any interval with `stretch_any`)
///    whose played motion leaves the limits is lengthened by the factor that
///    brings it within them, the velocities and accelerations of its two
///    points divided by the factor and its square, so that it plays the same
///    path slower (an interval raised to `min_dt` likewise); an interval next
///    to a point slowed so is looked at again in turn, until none changes;
///  - with `stretch_any`, what still leaves them is slowed as a whole: times
///    scaled about the first point, velocities and accelerations divided by
///    the factor and its square, which is the same path played slower.
/// Points after `end` move by the time added. Returns the report: the peaks
/// before and after, the intervals lengthened and the uniform factor.
ZEK_PUBLIC nlohmann::json fitSegmentToJointLimits(trajectory_msgs::msg::JointTrajectory& trajectory,
                                                  std::size_t begin, std::size_t end,
                                                  const JointLimitVectors& limits, double min_dt, bool stretch_any);

/// Times both segments in place with the configured mode (the cubic spline
/// falls back to "manual_linear" for both when either segment fails), stretches
/// a probe retreat's P1 to the joint bounds as "manual_linear" does, spaces the
/// retreat, and returns the "timing" report of the thrust planning.
ZEK_PUBLIC nlohmann::json timeGraspThrustSegments(const GraspThrustTimingInputs& inputs,
                                                  const GraspThrustTimingSettings& settings,
                                                  trajectory_msgs::msg::JointTrajectory& suffix,
                                                  trajectory_msgs::msg::JointTrajectory& retreat,
                                                  const std::shared_ptr<const moveit::core::RobotModel>& model,
                                                  const moveit::core::JointModelGroup* group,
                                                  const rclcpp::Logger& logger);

// ============================================================================
// Force approach
// ============================================================================

/// {"min_dq", "max_dq", "zero_motion_pairs", "pairs"} of the consecutive point
/// pairs in [begin, end) whose position lists have one, non-zero length; a pair's
/// step is its largest absolute joint difference.
ZEK_PUBLIC nlohmann::json segmentJointStepStats(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                                std::size_t begin, std::size_t end);

/// The segment's entry of the timing report: its statistics with "name",
/// "begin", "end", "points", "output_points" (the segment's own count when
/// none is given) and "status".
ZEK_PUBLIC nlohmann::json segmentTimingEntry(const nlohmann::json& statistics, const std::string& name,
                                             std::size_t begin, std::size_t end, const std::string& status,
                                             std::optional<std::size_t> output_points = std::nullopt);

/// Times [begin, end) in place from time 0: every interval at least 0.02 s and
/// long enough for each joint's step at its scaled velocity bound and, rest to
/// rest, at its scaled acceleration bound (an unbounded joint's limit is the
/// scaling itself); forward-difference velocities, zero accelerations. Never
/// fails; returns the segment's entry ("raw_floor_ok" or "skipped_short").
ZEK_PUBLIC nlohmann::json rawFloorSegmentTiming(trajectory_msgs::msg::JointTrajectory& trajectory,
                                                const std::string& name, std::size_t begin, std::size_t end,
                                                double velocity_scaling, double acceleration_scaling,
                                                const std::shared_ptr<const moveit::core::RobotModel>& model);

/// Zero velocities and accelerations, as long as the positions, for the points
/// of [begin, end) that exist / for one point when it exists.
ZEK_PUBLIC void zeroSegmentDynamics(trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin,
                                    std::size_t end);
ZEK_PUBLIC void zeroPointDynamics(trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t index);

/// The four "segments" of the force-approach dumps: approach [0, A),
/// force_suffix [A, S + 1), settle [S + 1, E), retreat [E, N).
ZEK_PUBLIC nlohmann::json forceApproachSegmentsJson(std::size_t approach_end, std::size_t suffix_last,
                                                    std::size_t settle_end, std::size_t point_count);

}  // namespace zek_master

#endif  // ZEK__GRASP_SEGMENT_TIMING_HPP_
