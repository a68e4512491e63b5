#ifndef ZEK__MOVE_GROUP_MASTER_INTERNAL_HPP_
#define ZEK__MOVE_GROUP_MASTER_INTERNAL_HPP_

// Helpers shared by the planning node's sources (src/move_group_master*.cpp)
// and nobody else. Each concern keeps its helpers in its own section below;
// the library's symbols are hidden, so what is marked ZEK_PUBLIC here is only
// for the tests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "builtin_interfaces/msg/duration.hpp"
#include "geometry_msgs/msg/point.hpp"
#include "nimbulon_zek_protocol/msg/link6_pose_candidate_set.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "zek/move_group_master.hpp"
#include "zek/visibility_control.hpp"

namespace zek_master
{

// ============================================================================
// Service-call log blocks, request ids and the call timestamp
// (move_group_master.cpp)
// ============================================================================

/// One printed field of a log block: a short name (no colon) and its value.
using LogFields = std::vector<std::pair<std::string, std::string>>;

/// Numbers every logged call of the process; the first id is 1.
ZEK_PUBLIC extern std::atomic<uint64_t> request_counter;

/// The timestamp text of the last begin block written on this thread
/// ("%Y-%m-%d_%H:%M:%S_mmm", local time); empty on a thread that wrote none.
ZEK_PUBLIC extern thread_local std::string service_timestamp;

/// Takes the next request id (one atomic step).
ZEK_PUBLIC uint64_t nextRequestId();

ZEK_PUBLIC void logServiceDivider(const rclcpp::Logger & logger);
ZEK_PUBLIC void logServiceSection(const rclcpp::Logger & logger, const char * title);
ZEK_PUBLIC void logServiceFields(const rclcpp::Logger & logger, const LogFields & fields);
/// The begin block of a call; sets this thread's service_timestamp.
ZEK_PUBLIC void logServiceBegin(
  const rclcpp::Logger & logger, uint64_t request_id, const char * service_name, const std::string & summary,
  const LogFields & fields);
/// The end block of a call; the status lines go to ERROR on failure.
ZEK_PUBLIC void logServiceEnd(
  const rclcpp::Logger & logger, bool success, int64_t duration_ms, const std::string & summary,
  const LogFields & fields);

/// The timestamp text of a wall-clock instant given in nanoseconds since the
/// epoch, in local time.
ZEK_PUBLIC std::string formatServiceTimestamp(int64_t wall_ns);

/// Threads of the node's executor on a machine of `hardware_threads` (as
/// std::thread::hardware_concurrency gives, 0 when unknown): that many, but
/// never fewer than the callback groups the executor serves, one each.
ZEK_PUBLIC size_t executorThreadCount(size_t hardware_threads);

// ============================================================================
// Planned motions as a controller plays them
// (move_group_master_execution.cpp)
// ============================================================================

struct JointLimitVectors;

/// Brings a time-parameterized plan into `limits` as a controller plays it
/// (a quintic between two samples through their velocities and
/// accelerations): at rest at both ends, each joint within a milliradian of
/// its interval's two end positions, and what is still too fast played
/// slower as a whole (the same points and path). Returns the report;
/// "success" false with "message" when it cannot be played within the limits
/// at any speed.
nlohmann::json fitPlanToPlayedLimits(trajectory_msgs::msg::JointTrajectory & trajectory,
                                     const JointLimitVectors & limits);

// ============================================================================
// Action bodies: ending a goal and reading a controller report
// (execution and grasping bodies)
// ============================================================================

/// Ends a goal ("succeed", "canceled", anything else aborts), tolerating a
/// handle that is no longer executing (the node may be tearing down): an
/// exception must not leave a body thread.
template<typename HandleT, typename ResultT>
void endGoal(const HandleT & handle, const char * how, const ResultT & result, const rclcpp::Logger & logger)
{
  try {
    if (std::string(how) == "succeed") {
      handle->succeed(result);
    } else if (std::string(how) == "canceled") {
      handle->canceled(result);
    } else {
      handle->abort(result);
    }
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "could not end goal (%s): %s", how, e.what());
  }
}

/// The messages of a goal aborted because the node is stopping (teardown)
/// while no cancel was asked for: such a goal never ends canceled.
inline constexpr const char * kStoppedBeforePlanning = "node stopping; goal ended before planning";
inline constexpr const char * kStoppedBeforeExecution = "node stopping; goal ended before execution";

/// An integer / a text of a controller report, or the fallback.
inline int reportInt(const nlohmann::json & report, const char * key, int fallback)
{
  const auto it = report.find(key);
  return it != report.end() && it->is_number_integer() ? it->get<int>() : fallback;
}
inline std::string reportString(const nlohmann::json & report, const char * key, const std::string & fallback)
{
  const auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// ============================================================================
// Shared text, JSON and file helpers (candidates)
// (move_group_master_helpers.cpp). None of them keeps state, takes a lock or
// logs: each is safe on any thread. Services, dumps, execution and grasping
// all use them.
// ============================================================================

/// The positions of one trajectory point in the planning group's joint order.
/// A trajectory without joint names is taken to be in group order already.
/// On failure `error` starts with `context` and `output` must not be used.
ZEK_PUBLIC bool reorderPositionsToGroupOrder(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                             const std::vector<double>& positions,
                                             const std::vector<std::string>& group_joint_names,
                                             std::vector<double>& output, std::string& error,
                                             const std::string& context);

/// "<frame or -> (x, y, z)" with 4 decimals: the point fields of the log blocks.
ZEK_PUBLIC std::string formatPointStamped(const std::string& frame_id, const geometry_msgs::msg::Point& point);
/// "-" for a negative index, else "#<index+1> (index=<index>)".
ZEK_PUBLIC std::string formatCandidateIndex(int index);
/// 1-based labels of 0-based indices: "[1,5,8]".
ZEK_PUBLIC std::string formatLabelList(const std::vector<std::size_t>& indices);
/// A number of the force-control YAML: fixed, 6 decimals.
ZEK_PUBLIC std::string formatYamlNumber(double value);
/// "[a, b, ...]" of formatYamlNumber items.
ZEK_PUBLIC std::string formatYamlList(const std::vector<double>& values);
/// Name of an action goal status code (4, 5, 6), else "UNKNOWN".
ZEK_PUBLIC std::string goalStatusName(std::int8_t status);
/// ASCII lower case; every other byte unchanged. Mode names compare through it.
ZEK_PUBLIC std::string toLower(std::string text);

/// 1-based labels of 0-based indices as unsigned JSON integers.
ZEK_PUBLIC nlohmann::json labelsToJson(const std::vector<std::size_t>& indices);
ZEK_PUBLIC nlohmann::json doublesToJson(const std::vector<double>& values);
/// {"x","y","z"} plus "frame_id" and "source" when they are not empty.
ZEK_PUBLIC nlohmann::json directionToJson(const Eigen::Vector3d& direction, const std::string& frame_id,
                                          const std::string& source);
/// {"frame_id", "suffix", "retreat"}: the "motion_directions" of the grasp reports.
ZEK_PUBLIC nlohmann::json motionDirectionsToJson(const std::string& frame_id, const Eigen::Vector3d& suffix,
                                                 const Eigen::Vector3d& retreat, const std::string& suffix_source,
                                                 const std::string& retreat_source);
/// {"name", "begin", "end"}: a half-open range of point indices.
ZEK_PUBLIC nlohmann::json segmentToJson(const std::string& name, std::size_t begin, std::size_t end);

/// Seconds as a Duration message, nanoseconds rounded half away from zero.
/// Non-finite or negative values give 0; values beyond the int32 seconds field
/// saturate at its maximum.
ZEK_PUBLIC builtin_interfaces::msg::Duration secondsToDurationMsg(double seconds);
/// A text safe as one directory or file name: [A-Za-z0-9:_-] kept, blank, "."
/// and "/" become "_", everything else dropped; "trajectory" when nothing is left.
ZEK_PUBLIC std::string sanitizePathComponent(const std::string& text);
/// Exactly two finite numbers (a mass or damping pair): the values, else the
/// fallback, else (0, 0); non-finite items become 0.
ZEK_PUBLIC std::vector<double> sanitizeTwoElementVector(std::vector<double> values,
                                                        const std::vector<double>& fallback);

/// The value as text for a response field: compact, and text that is not valid
/// UTF-8 is replaced (U+FFFD) rather than thrown, since request strings reach
/// these documents unchecked and a throw would end the callback.
ZEK_PUBLIC std::string dumpJsonText(const nlohmann::json& value);
/// Writes the value with two-space indentation and one final newline. The text
/// is built first and written to a temporary file beside the target, which is
/// then renamed over it: a failure never truncates or tears an earlier good
/// file. Throws std::runtime_error "failed to open <path>" or
/// "failed to write <path>".
ZEK_PUBLIC void writeJsonFile(const std::string& path, const nlohmann::json& value);

// ============================================================================
// Link6 candidates: generation families, preparation policy, candidate sets
// and goal-state checks (move_group_master_candidates.cpp). The members of
// MoveGroupMaster hand their node state (TF buffer, frames, scene) to these.
// ============================================================================

using LinkPoseCandidate = MoveGroupMaster::LinkPoseCandidate;
using LinkPosePrepareResult = MoveGroupMaster::LinkPosePrepareResult;
using CandidatePlanningDefaults = MoveGroupMaster::CandidatePlanningDefaults;

/// Most directions one preparation generates (yaw branches times pitch
/// samples, before reverse twins). Request counts reach the generators
/// unchecked; a larger grid has no use and would exhaust memory.
inline constexpr std::int64_t kMaxGeneratedDirections = 100000;

ZEK_PUBLIC void buildArcTopLineForYaw(
  std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags, const geometry_msgs::msg::Point& target,
  double max_pitch, int pitch_count, double yaw, double radius, bool include_reverse_yaw);
ZEK_PUBLIC void buildBaseSideCapCandidates(
  std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags, const geometry_msgs::msg::Point& target,
  double radius, double cap_angle, int azimuth_count, int ring_count, bool include_reverse_yaw);
ZEK_PUBLIC void buildBaseAzimuthAdaptivePitchCandidates(
  std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags, const geometry_msgs::msg::Point& target,
  const CandidatePlanningDefaults& settings);
ZEK_PUBLIC void buildAnchorAxisCandidates(
  std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags, const geometry_msgs::msg::Point& target,
  const CandidatePlanningDefaults& settings);

/// The four candidate families the preparation draws on, as callables: the
/// node hands in its own members, tests may record the calls.
struct CandidateFamilies
{
  std::function<void(std::vector<LinkPoseCandidate>&, std::vector<bool>&, const geometry_msgs::msg::Point&, double,
                     int, double, double, bool)>
    arc_top_line_for_yaw;
  std::function<void(std::vector<LinkPoseCandidate>&, std::vector<bool>&, const geometry_msgs::msg::Point&, double,
                     double, int, int, bool)>
    base_side_cap;
  std::function<void(std::vector<LinkPoseCandidate>&, std::vector<bool>&, const geometry_msgs::msg::Point&,
                     const CandidatePlanningDefaults&)>
    base_azimuth_adaptive_pitch;
  std::function<void(std::vector<LinkPoseCandidate>&, std::vector<bool>&, const geometry_msgs::msg::Point&,
                     const CandidatePlanningDefaults&)>
    anchor_axis;
};

/// A finite number member of a policy object; the error names the key.
ZEK_PUBLIC bool readFiniteNumberField(
  const nlohmann::json& object, const std::string& key, double& value, std::string& error);
/// Moves a target point into the planning frame, or says why it cannot.
using PointTransform = std::function<bool(
  const geometry_msgs::msg::PointStamped& input, geometry_msgs::msg::PointStamped& output, std::string& error)>;
/// Candidates around a target: radius check, the target into the planning
/// frame, mode, settings checks, families and recommended poses. The error
/// text is set on every return.
ZEK_PUBLIC bool prepareLinkTargetPoses(
  const PointTransform& to_planning_frame, const geometry_msgs::msg::PointStamped& target,
  const nlohmann::json& document, const CandidatePlanningDefaults& settings, LinkPosePrepareResult& result,
  std::string& error);
/// The same, generating through the given families.
ZEK_PUBLIC bool prepareLinkTargetPoses(
  const PointTransform& to_planning_frame, const CandidateFamilies& families,
  const geometry_msgs::msg::PointStamped& target, const nlohmann::json& document,
  const CandidatePlanningDefaults& settings, LinkPosePrepareResult& result, std::string& error);
ZEK_PUBLIC nlohmann::json candidatePolicyJsonFromPrepareRequest(
  const MoveGroupMaster::PrepareLink6Poses::Request& request);
/// The request's sampling overrides on the call's own copy of the settings.
ZEK_PUBLIC bool applyPrepareOverrides(
  const MoveGroupMaster::PrepareLink6Poses::Request& request, CandidatePlanningDefaults& options,
  std::string& error);

/// The point in `reference_frame` through the latest transform (2 s wait).
ZEK_PUBLIC bool transformPointToFrame(
  const tf2_ros::Buffer* buffer, const std::string& reference_frame, const rclcpp::Logger& logger,
  const geometry_msgs::msg::PointStamped& input, geometry_msgs::msg::PointStamped& output, std::string& error);
ZEK_PUBLIC bool candidateSetToPrepareResult(
  const tf2_ros::Buffer* buffer, const std::string& reference_frame, const rclcpp::Logger& logger,
  const MoveGroupMaster::Link6PoseCandidateSet& set, LinkPosePrepareResult& result, std::string& error);
ZEK_PUBLIC MoveGroupMaster::Link6PoseCandidate linkPoseCandidateToMsg(const LinkPoseCandidate& candidate);
ZEK_PUBLIC MoveGroupMaster::Link6PoseCandidateSet prepareResultToCandidateSet(
  const LinkPosePrepareResult& prepared, const std::string& end_effector_link);
/// Index of the first candidate at the pose (1e-6 m, 1 - |q.q'| <= 1e-6);
/// the list size when none is.
ZEK_PUBLIC std::size_t findSelectedCandidateIndex(
  const std::vector<LinkPoseCandidate>& candidates, const geometry_msgs::msg::Pose& pose);

/// The pose of `reference_frame` (the node's arm reference frame) in the
/// model frame of `state`: what takes a pose given in that frame into the
/// frame of link transforms, inverse kinematics and the planner (identity
/// when the model is rooted at that frame). False, with the reason, when the
/// model does not know the frame.
ZEK_PUBLIC bool referenceFrameInModel(
  const moveit::core::RobotState& state, const std::string& reference_frame, Eigen::Isometry3d& to_model,
  std::string& error);

/// Moves the candidates' poses from `reference_frame` (the node's arm
/// reference frame) into the model frame of `state`, where inverse kinematics
/// and the planner take them: the two differ on a robot whose model is rooted
/// below the arm's base. False, with the reason, when the model does not know
/// the frame.
ZEK_PUBLIC bool candidatesInModelFrame(
  const moveit::core::RobotState& state, const std::string& reference_frame,
  std::vector<LinkPoseCandidate>& candidates, std::string& error);

/// Effective settings of one goal-state check call.
struct CandidateCheckSettings
{
  bool check_ik{false};
  bool check_collision{false};
  int attempts{1};
  double timeout_sec{0.0001};
  int max_contacts{0};
  std::string target_link;
};

/// Most work one service call may ask for, seconds: the call holds the
/// node's whole service group, and its worst case is every item (candidate
/// or joint target) using every attempt up to its time-out.
inline constexpr double kMaxRequestWorkSec = 120.0;

/// False, with "<what> must not exceed 120.0 s" in `error`, when `items` x
/// `attempts` x `seconds` exceeds kMaxRequestWorkSec.
ZEK_PUBLIC bool requestWorkWithinLimit(
  double items, double attempts, double seconds, const std::string& what, std::string& error);

/// The work of one ValidateLink6PoseCandidates call is bounded: an
/// unreachable candidate costs every IK attempt up to its time-out. The
/// defaults (3 attempts of 10 ms) and the largest prepared sets (a few
/// hundred candidates) stay far below these.
/// Most IK attempts per candidate.
inline constexpr int kMaxCandidateCheckIkAttempts = 100;
/// Longest time-out of one IK attempt, seconds.
inline constexpr double kMaxCandidateCheckIkTimeoutSec = 1.0;

/// False, with the limit in `error`, when the effective settings of a call
/// over `candidate_count` candidates exceed one of the limits above.
ZEK_PUBLIC bool candidateCheckWithinLimits(
  const CandidateCheckSettings& settings, std::size_t candidate_count, std::string& error);

/// One candidate's goal-state outcome.
struct CandidateCheckOutcome
{
  bool ik_valid{true};
  bool collision_free{true};
  bool valid{true};
  std::string reject_reason;
  std::string contact_pair;
};

/// The request's checks over the planner defaults; the target link is left
/// empty when neither the set nor the defaults name one.
ZEK_PUBLIC CandidateCheckSettings resolveCandidateCheckSettings(
  const MoveGroupMaster::ValidateLink6PoseCandidates::Request& request, const CandidatePlanningDefaults& options);
/// IK with restarts, joint bounds and a collision check of the goal state on
/// the scene (a private copy: nothing else may use it meanwhile).
ZEK_PUBLIC CandidateCheckOutcome checkCandidateGoalState(
  const planning_scene::PlanningScene& scene, const moveit::core::JointModelGroup* group,
  const geometry_msgs::msg::Pose& pose, const CandidateCheckSettings& settings);
/// Checks every converted candidate and fills valid_count, valid_indices,
/// validated_candidate_set (the request's messages, untransformed), the debug
/// JSON, success and message. `stop`, when given, is looked at before each
/// candidate: once it holds, the rest are left unchecked and the response
/// says the check was stopped.
ZEK_PUBLIC void checkCandidateGoalStates(
  const planning_scene::PlanningScene& scene, const moveit::core::JointModelGroup* group,
  const MoveGroupMaster::Link6PoseCandidateSet& request_set, const LinkPosePrepareResult& converted,
  const CandidateCheckSettings& settings, MoveGroupMaster::ValidateLink6PoseCandidates::Response& response,
  const std::function<bool()>& stop = nullptr);

// ============================================================================
// Parallel planning, reports, dumps and verification
// (move_group_master_parallel_plan.cpp, move_group_master_reports.cpp)
// ============================================================================

/// The work of one ParallelPlanToCandidates call is bounded: the batch holds
/// the node's whole service group. Real callers plan to a prepared set of a
/// few hundred candidates or to a handful of joint targets with the default 8
/// attempts each; a joint-mode call's targets x attempts x planning time
/// stays within kMaxRequestWorkSec.
/// Most candidates of one candidate-mode call.
inline constexpr std::size_t kMaxPlanCandidates = 2048;
/// Most joint targets of one joint-mode call.
inline constexpr std::size_t kMaxPlanJointTargets = 256;
/// Most attempts per joint target (the request's or the configured value).
inline constexpr std::int32_t kMaxPlanAttemptsPerTarget = 32;
/// How long MoveIt plans when the request's planning time is not positive.
inline constexpr double kMoveItDefaultPlanningTimeSec = 5.0;

/// The seconds one planning attempt may take with `planning_time` asked for.
inline double effectivePlanningSeconds(double planning_time)
{
  return planning_time > 0.0 ? planning_time : kMoveItDefaultPlanningTimeSec;
}

/// The request's flat joint targets as targets in planning-group order. On
/// failure `message` says why (the service's texts) and `targets` is empty.
ZEK_PUBLIC bool parseJointTargets(const std::vector<std::string>& planning_joints,
                                  const std::vector<std::string>& joint_names, const std::vector<double>& flat,
                                  std::uint32_t joint_target_count, std::vector<std::vector<double>>& targets,
                                  std::string& message);

/// The failure class of one planning attempt: "success", "gate0_scene" ...
/// "gate4_verify" or "unknown"; the reject reason first, then the error code.
ZEK_PUBLIC std::string attemptGate(const ParallelPlanner::PlanningResult& result);
ZEK_PUBLIC nlohmann::json batchStatsToJson(const ParallelPlanner::BatchStats& stats);
/// "candidate_attempts.json": every prepared candidate and every attempt.
ZEK_PUBLIC nlohmann::json candidateAttemptsToJson(const MoveGroupMaster::LinkPosePrepareResult& prepared,
                                                  const ParallelPlanner::PlanningResult& selected,
                                                  const MoveGroupMaster& node, bool fast_mode,
                                                  const std::vector<ParallelPlanner::PlanningResult>& results);
/// The compact summary of one call: the response's debug JSON.
ZEK_PUBLIC nlohmann::json parallelPlanSummaryToJson(
    const std::vector<ParallelPlanner::PlanningResult>& winners, const MoveGroupMaster::LinkPosePrepareResult& prepared,
    const std::vector<std::vector<double>>& joint_targets, bool target_is_joints, bool fast_mode,
    const MoveGroupMaster::CandidatePlanningDefaults& options, const ParallelPlanner::BatchStats& stats,
    const ParallelPlanner::PlanningResult& selected, const MoveGroupMaster& node, bool success,
    std::int64_t elapsed_ms, const std::string& failure_stage, const nlohmann::json& extra);

/// What the dump documents of one call are made of.
struct ParallelPlanDumpContext
{
  const MoveGroupMaster& node;
  const MoveGroupMaster::LinkPosePrepareResult& prepared;
  const ParallelPlanner::PlanningResult& selected;
  unsigned long selected_index;
  const nimbulon_zek_protocol::msg::Link6PoseCandidateSet& request_candidate_set;
  std::size_t joint_target_count;
  bool target_is_joints;
  bool fast_mode;
  std::uint64_t request_id;
  std::string service_timestamp;
  const ParallelPlanner::BatchStats& stats;
  std::int64_t elapsed_ms;
};
/// "metadata.json" of a call whose planning succeeded, as first written.
ZEK_PUBLIC nlohmann::json parallelPlanDumpMetadataToJson(const ParallelPlanDumpContext& context);
/// "metadata.json" of a call whose planning failed (candidate mode).
ZEK_PUBLIC nlohmann::json parallelPlanFailureDumpMetadataToJson(const ParallelPlanDumpContext& context,
                                                                const std::string& message);

// ============================================================================
// Execution and force control
// ============================================================================

// ============================================================================
// Grasping
// ============================================================================

// ---- Force-approach planning (move_group_master_force_approach_plan.cpp)

/// Where a force descent starts and how far it goes: the approach's end
/// state, the end-effector link's pose there, the unit direction toward the
/// target and the effective descent settings.
struct ForceDescentStart
{
  const moveit::core::JointModelGroup* group{nullptr};
  std::vector<std::string> group_joint_names;
  /// The approach's last point in group order.
  std::vector<double> end_positions;
  std::string end_effector_link;
  /// The current state with the group at the approach's end.
  std::shared_ptr<moveit::core::RobotState> state;
  Eigen::Isometry3d end_transform{Eigen::Isometry3d::Identity()};
  Eigen::Vector3d direction{Eigen::Vector3d::Zero()};
  /// Minus the flange (link6) z axis at the approach end; set once the
  /// distance to the target has passed its check.
  Eigen::Vector3d force_direction{0.0, 0.0, 1.0};
  bool force_direction_set{false};
  double distance{0.0};
  double raw_descent{0.0};
  double descent{0.0};
  double speed{0.0};
  double total_time{0.0};
  /// The approach's last time_from_start: the descent continues from it.
  double start_time{0.0};
  int waypoint_count{2};

  /// Waypoint `index` of `waypoint_count`: the end pose moved along the
  /// direction by its share of the descent, orientation unchanged.
  ZEK_PUBLIC Eigen::Isometry3d waypoint(int index) const;
};

/// The common start of both force-descent builders: approach checks, the
/// end state, the distance to the target and the clamped descent distance.
/// `context` labels reordering errors. On failure `status` says why.
ZEK_PUBLIC bool prepareForceDescent(
  MoveGroupMonitor& monitor, const std::string& configured_end_effector_link,
  const MoveGroupMaster::ForceApproachPickDefaults& settings, const moveit_msgs::msg::RobotTrajectory& approach,
  const geometry_msgs::msg::Point& target, const std::string& context, ForceDescentStart& start,
  std::string& status);

/// Whether a collision pair met along a force suffix is a tolerated contact:
/// exactly one body is tool-side (its name contains a non-empty entry of
/// `tool_links`) and the other names an allowed object (substring of a
/// non-empty entry of `objects`).
ZEK_PUBLIC bool suffixContactPairAllowed(
  const std::string& first, const std::string& second, const std::vector<std::string>& tool_links,
  const std::vector<std::string>& objects);

}  // namespace zek_master

#endif  // ZEK__MOVE_GROUP_MASTER_INTERNAL_HPP_
