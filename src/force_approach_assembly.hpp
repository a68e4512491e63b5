#ifndef ZEK__FORCE_APPROACH_ASSEMBLY_HPP_
#define ZEK__FORCE_APPROACH_ASSEMBLY_HPP_

// The force approach's controller trajectory, assembled from the planned
// approach-plus-suffix: settle points that hold the contact, a retreat back
// along the suffix, per-segment timing in the configured mode laid out on one
// time axis, and the final minimum-interval floor. Steps of one goal body on
// the body's own objects: nothing here sends, publishes or locks. MoveIt's
// exceptions (an unknown joint name) reach the caller.
//
// Layout of the point list (N points):
//   approach [0, A) | force suffix [A, S] (S is the contact) | settle [S+1, E) | retreat [E, N)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "rclcpp/logger.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "zek/move_group_master.hpp"
#include "zek/visibility_control.hpp"

namespace moveit::core
{
class RobotModel;
class JointModelGroup;
class RobotState;
}  // namespace moveit::core

namespace zek_master
{
using ForceApproachSettings = MoveGroupMaster::ForceApproachPickDefaults;

/// The point list and its segment indices, kept together so that no step can
/// change one without the other.
struct ZEK_PUBLIC ForceApproachAssembly
{
  trajectory_msgs::msg::JointTrajectory trajectory;
  std::size_t approach_end = 0;  ///< A: first suffix index
  std::size_t suffix_last = 0;   ///< S: the contact point
  std::size_t settle_end = 0;    ///< E: first retreat index
  /// The point list may no longer be the one the planner's force YAML was made for.
  bool rebuild_yaml = true;

  std::size_t settle_points = 0;
  std::size_t retreat_points = 0;
  double retreat_requested_m = 0.0;
  double retreat_actual_m = 0.0;

  std::size_t count() const { return trajectory.points.size(); }
  /// A from the approach point count, S the last point, E past it.
  void reset(std::size_t approach_points);
};

/// The link6 position of joint positions given in the order of the
/// trajectory's joint names (put into group order first); false when that
/// cannot be done.
using Link6PositionFn = std::function<bool(const trajectory_msgs::msg::JointTrajectory&,
                                           const std::vector<double>& positions, Eigen::Vector3d& position)>;

/// Forward kinematics of link6 on a private robot state (one body thread
/// only), the positions put into the order of `group_joint_names` first.
ZEK_PUBLIC Link6PositionFn makeLink6PositionFn(std::shared_ptr<moveit::core::RobotState> state,
                                               const moveit::core::JointModelGroup* group,
                                               std::vector<std::string> group_joint_names, std::string context);

/// What the timing steps read besides the trajectory.
struct ForceApproachTimingContext
{
  const ForceApproachSettings* settings = nullptr;
  std::shared_ptr<const moveit::core::RobotModel> model;
  const moveit::core::JointModelGroup* group = nullptr;
  std::uint64_t request_id = 0;
  rclcpp::Logger logger = rclcpp::get_logger("force_approach");
  /// Measures link6 for the retreat walk and the descent-speed cap.
  Link6PositionFn link6_position;
};

/// The outcome of the segment timing step.
struct ForceApproachTimingResult
{
  bool success = false;
  std::string mode;  ///< normalised
  nlohmann::json report = nlohmann::json::object();
};

/// "preserve_points", "raw_floor", "totg_resample" or "rokae_cubic_spline",
/// compared in lower case; empty and "default" are "preserve_points". `known`
/// is false for any other text (which also runs as "preserve_points").
ZEK_PUBLIC std::string normalizeForceApproachTimingMode(const std::string& mode, bool* known = nullptr);
/// A scaling used as given in [0.001, 1); 0.001 below, 1.0 from 1.0 up (and for NaN).
ZEK_PUBLIC double clampForceApproachScaling(double value);

/// The time a joint move from rest to rest needs under the scaled bounds of
/// every joint, played as a cubic (peaks 1.5 d/T, 6 d/T^2) or as a quintic
/// with zero accelerations at both ends (1.875 d/T, 5.77 d/T^2), at least
/// 0.02 s. Joints without a bound move at the scaling itself.
ZEK_PUBLIC double restToRestJoinSeconds(const trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t from,
                                        std::size_t to, double velocity_scaling, double acceleration_scaling,
                                        const std::shared_ptr<const moveit::core::RobotModel>& model);

// ---------------------------------------------------------------- per-segment methods
// Each times [begin, end) of the trajectory from time 0 and appends its entry
// to report["segments"] (and logs it); a segment of fewer than two points is
// "skipped_short" and left as it is.

/// Appends the segment entry and logs the segment line.
ZEK_PUBLIC void reportSegmentTiming(nlohmann::json& report, const ForceApproachTimingContext& context,
                                    const std::string& mode, const std::string& name, std::size_t begin,
                                    std::size_t end, const std::string& status, const nlohmann::json& statistics,
                                    std::optional<std::size_t> produced = std::nullopt);

/// MoveIt's iterative parabolic time parameterization; positions unchanged.
ZEK_PUBLIC bool iptpSegmentTiming(trajectory_msgs::msg::JointTrajectory& trajectory, nlohmann::json& report,
                                  const ForceApproachTimingContext& context, const std::string& name,
                                  std::size_t begin, std::size_t end, double velocity_scaling,
                                  double acceleration_scaling);
/// The node's cubic-spline retiming under the joint limits and a link6 speed limit.
ZEK_PUBLIC bool cubicSplineSegmentTiming(trajectory_msgs::msg::JointTrajectory& trajectory, nlohmann::json& report,
                                         const ForceApproachTimingContext& context, const std::string& name,
                                         std::size_t begin, std::size_t end, double velocity_scaling,
                                         double acceleration_scaling, double link6_speed_limit);
/// MoveIt's time-optimal generation: the resampled points go to `out`; the
/// trajectory is not changed.
ZEK_PUBLIC bool totgSegmentTiming(const trajectory_msgs::msg::JointTrajectory& trajectory, nlohmann::json& report,
                                  const ForceApproachTimingContext& context, const std::string& name,
                                  std::size_t begin, std::size_t end,
                                  std::vector<trajectory_msgs::msg::JointTrajectoryPoint>& out,
                                  double velocity_scaling, double acceleration_scaling);

// ---------------------------------------------------------------- assembly steps

/// Copies of the contact point, spread over the settle time after it.
ZEK_PUBLIC void appendSettlePoints(ForceApproachAssembly& assembly, const ForceApproachSettings& settings);

/// Suffix points walked back from the contact until link6 is the requested
/// distance away (or the suffix start), at rest, over the retreat time.
ZEK_PUBLIC void appendRetreatPoints(ForceApproachAssembly& assembly, const ForceApproachTimingContext& context);

/// Times the approach, suffix and retreat in the configured mode, keeps the
/// suffix no faster than its descent speed, and lays the segments out one
/// after the other, each join long enough for the joint limits, every segment
/// boundary at rest; then brings each segment within its scaled joint limits
/// as the controller plays it between the points (fitSegmentToJointLimits). On failure the point list (and its indices) is restored
/// as it came, then timed with raw_floor (which cannot fail) and laid out the
/// same way: success stays false and report["fallback"] tells the timing.
ZEK_PUBLIC ForceApproachTimingResult timeForceApproachSegments(ForceApproachAssembly& assembly,
                                                               const ForceApproachTimingContext& context);

/// Slows [begin, end) uniformly (times, velocities, accelerations) so that
/// link6 moves no faster than `speed_limit`, measured along the interpolated
/// joint path. Returns the report of the cap.
ZEK_PUBLIC nlohmann::json capSegmentLinkSpeed(trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin,
                                              std::size_t end, double speed_limit, const Link6PositionFn& link6);

/// Every time finite, the first at least 0, each later one at least 0.02 s
/// after its predecessor. Returns the number of points corrected.
ZEK_PUBLIC std::size_t enforceForceApproachMinDt(trajectory_msgs::msg::JointTrajectory& trajectory,
                                                 std::uint64_t request_id, const rclcpp::Logger& logger);

}  // namespace zek_master

#endif  // ZEK__FORCE_APPROACH_ASSEMBLY_HPP_
