// ParallelPlanToCandidates reports and dump documents, the trajectory dump
// files and the dense check of a joint path against a planning scene.
//
// The reports are pure builders. The dump members never change what a call
// answers: every failure is one WARN line and is swallowed.

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <moveit/collision_detection/collision_common.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <nlohmann/json.hpp>

#include "zek/dense_joint_path.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

#include "move_group_master_internal.hpp"

namespace zek_master
{
namespace
{

// Turns the outcome of a parallel planning batch into JSON reports, writes dump files for it and
// checks joint paths state by state. Attempts are first sorted into gates by attemptGate, and the
// attempt list, summary and dump metadata are then assembled from small JSON helpers that read the
// results, the prepared candidates and the node's defaults. For files,
// _createTrajectoryDumpDirectory comes first: its returned path goes to the two dump writers,
// which take an empty string as an order to do nothing. _verifyJointTrajectory stands apart from
// the reports and hands the walk along the path to zek::walkJointPathDensely.
constexpr const char * kDumpLogPrefix = "[TrajectoryDump]";

// The angles are stored unconverted. Callers file the result under rpy_rad, so they must pass
// radians.
nlohmann::json rpyToJson(double roll, double pitch, double yaw)
{
  return {{"roll", roll}, {"pitch", pitch}, {"yaw", yaw}};
}

nlohmann::json poseJson(const geometry_msgs::msg::Pose & pose)
{
  return MoveGroupUtillizer::JsonConverter::poseToJson(pose);
}

// The planning strategy of a batch: the selected result's own when it names
// one, otherwise the node's configured strategy.
std::string batchPlanningStrategy(const ParallelPlanner::PlanningResult & selected, const MoveGroupMaster & node)
{
  return selected.planning_strategy.empty() ? node.candidateDefaults().planner.planning_strategy
                                             : selected.planning_strategy;
}

// Values are copied without scaling, and the caller files them under timings_us, so a field added
// here must also be in microseconds. Durations go in a nested object, apart from the start and end
// marks. selectedResultTimingJson writes the same fields under other key names, so a new timing
// usually belongs in both.
nlohmann::json attemptTimingsToJson(const ParallelPlanner::PlanningResult & r)
{
  nlohmann::json durations = {
    {"endpoint_verify", r.endpoint_verify_duration_us},
    {"ompl", r.ompl_duration_us},
    {"precheck", r.precheck_duration_us},
    {"request", r.request_duration_us},
    {"response", r.response_duration_us},
    {"scene_copy", r.scene_copy_duration_us},
    {"scene_ready", r.scene_ready_duration_us},
    {"set_state", r.set_state_duration_us},
    {"total", r.total_duration_us},
    {"validation", r.validation_duration_us},
    {"worker_path_verify", r.worker_path_verify_duration_us},
  };
  return {
    {"candidate_end", r.candidate_end_us},
    {"candidate_start", r.candidate_start_us},
    {"durations", std::move(durations)},
    {"endpoint_verify_end", r.endpoint_verify_end_us},
    {"ompl_end", r.ompl_end_us},
    {"precheck_end", r.precheck_end_us},
    {"scene_ready", r.scene_ready_us},
    {"thread_id", r.thread_id},
    {"worker_path_verify_end", r.worker_path_verify_end_us},
    {"worker_path_verify_sampled_states", r.worker_path_verify_sampled_states},
  };
}

// A timestamp given by the caller is returned untouched, and only an empty one is replaced by the
// local wall-clock time with milliseconds. The result is not yet fit for a path:
// _createTrajectoryDumpDirectory sanitizes it afterwards.
std::string timestampForDirectoryName(const std::string & timestamp)
{
  if (!timestamp.empty()) {
    return timestamp;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ns / 1000000000LL);
  struct tm local{};
  // localtime_r fills the caller's own struct, so threads building names at the same time do not
  // share the static buffer that localtime uses.
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y%m%d_%H%M%S", &local);
  char text[48];
  // The milliseconds are padded to three digits so that names sort in time order within a second.
  // For ns = 5042000000, seconds is 5, and 5042 % 1000 = 42 gives the suffix _042.
  std::snprintf(text, sizeof(text), "%s_%03d", date, static_cast<int>((ns / 1000000LL) % 1000));
  return text;
}

}  // namespace

// Decides in three steps: success wins outright, then a known reject_reason, then error_code. The
// text beats the code, so reject_reason "planning_failed" with error_code -31 gives gate3_ompl,
// not gate1_ik. The gate names match keys written by batchStatsToJson, so renaming one here splits
// the two reports.
std::string attemptGate(const ParallelPlanner::PlanningResult & r)
{
  if (r.success) {
    return "success";
  }
  const std::string & reason = r.reject_reason;
  // Compares whole strings, so a reason with extra text, such as "planning_failed: x", matches no
  // list and falls through to the error code.
  auto is = [&reason](std::initializer_list<const char *> texts) {
      for (const char * text : texts) {
        if (reason == text) {
          return true;
        }
      }
      return false;
    };
  if (is({"invalid_start_state", "planning_scene_null", "planning_scene_not_ready", "pipeline_not_initialized"})) {
    return "gate0_scene";
  }
  if (is({"precheck_no_ik_solution", "no_ik_solution"})) {
    return "gate1_ik";
  }
  if (is({"precheck_goal_state_collision", "goal_state_invalid", "target_collision"})) {
    return "gate2_collision";
  }
  if (is({"final_pose_verify_failed", "final_pose_out_of_tolerance", "endpoint_verify_failed",
      "endpoint_verify_error", "post_path_verify_collision"}))
  {
    return "gate4_verify";
  }
  // No reason appears in two lists, so the order of these tests does not matter. Keep it that way
  // when adding one, since the first match would win.
  if (is({"planning_failed", "timed_out", "invalid_motion_plan", "empty_trajectory", "environment_changed"})) {
    return "gate3_ompl";
  }
  // Reached only when the reason is empty or in none of the lists. An empty reason with error_code
  // -27 gives gate2_collision, and a code without a case gives "unknown".
  switch (r.error_code) {
    case -31:
      return "gate1_ik";
    case -27:
      return "gate2_collision";
    case -14:
    case -6:
    case -1:
      return "gate4_verify";
    case -22:
    case -17:
      return "gate0_scene";
    case -2:
      return "gate3_ompl";
    default:
      return "unknown";
  }
}

nlohmann::json batchStatsToJson(const ParallelPlanner::BatchStats & s)
{
  return {
    {"batch_duration_ms", static_cast<double>(s.batch_duration_us) / 1000.0},
    {"endpoint_verify_ms", {{"avg", s.endpoint_verify_ms_avg}, {"max", s.endpoint_verify_ms_max}}},
    {"failed_count", s.failed_count},
    {"gate0_scene", s.gate0_scene},
    {"gate1_ik", s.gate1_ik},
    {"gate2_collision", s.gate2_collision},
    {"gate3_ompl", s.gate3_ompl},
    {"gate4_verify", s.gate4_verify},
    {"ompl_ms", {{"avg", s.ompl_ms_avg}, {"max", s.ompl_ms_max}}},
    {"precheck_ms", {{"avg", s.precheck_ms_avg}, {"max", s.precheck_ms_max}}},
    {"success_count", s.success_count},
    {"task_ms", {{"avg", s.task_ms_avg}, {"max", s.task_ms_max}, {"min", s.task_ms_min}}},
    {"total_attempts", s.total_attempts},
    {"utilization_pct", s.utilization_pct},
    {"worker_path_verify_ms",
      {{"avg", s.worker_path_verify_ms_avg},
        {"max", s.worker_path_verify_ms_max},
        {"sampled_states_avg", s.sampled_states_avg},
        {"sampled_states_max", s.sampled_states_max}}},
  };
}

// Lists the prepared candidates first, then one entry per result, tied to its candidate through
// candidate_index. Several attempts may point at the same candidate, so attempt_count and
// candidate_count can differ.
nlohmann::json candidateAttemptsToJson(
  const MoveGroupMaster::LinkPosePrepareResult & prepared, const ParallelPlanner::PlanningResult & selected,
  const MoveGroupMaster & node, bool fast_mode, const std::vector<ParallelPlanner::PlanningResult> & results)
{
  const auto & candidates = prepared.candidates;
  nlohmann::json candidate_array = nlohmann::json::array();
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    const auto & c = candidates[j];
    candidate_array.push_back({
        {"candidate_index", static_cast<std::uint64_t>(j)},
        {"candidate_label", static_cast<std::uint64_t>(j + 1)},
        {"pose", poseJson(c.pose)},
        {"rpy_rad", rpyToJson(c.roll, c.pitch, c.yaw)},
        {"source", c.source},
      });
  }

  // Resolved once as the fallback for attempts that name no strategy of their own. The full order
  // for an attempt is its own strategy, then the selected result's, then the node's configured
  // one.
  const std::string strategy = batchPlanningStrategy(selected, node);
  nlohmann::json attempts = nlohmann::json::array();
  for (const auto & r : results) {
    nlohmann::json a = {
      {"attempt_index", static_cast<std::uint64_t>(r.attempt_index)},
      {"candidate_index", static_cast<std::uint64_t>(r.candidate_index)},
      {"candidate_label", static_cast<std::uint64_t>(r.candidate_index + 1)},
      {"error_code", r.error_code},
      {"error_message", r.error_message},
      {"gate", attemptGate(r)},
      {"loss",
        {{"joint", r.joint_loss},
          {"orientation", r.orientation_loss},
          {"position", r.position_loss},
          {"smoothness", r.smoothness_loss},
          {"total", r.total_loss}}},
      {"planning_strategy", r.planning_strategy.empty() ? strategy : r.planning_strategy},
      {"pose", poseJson(r.target_pose)},
      {"reject_reason", r.reject_reason},
      {"success", r.success},
      {"timings_us", attemptTimingsToJson(r)},
    };
    // Keeps an index beyond the candidate list from reading out of bounds. With 3 candidates, an
    // attempt with index 3 still appears with its own pose, but without source, rpy_rad and
    // candidate_pose, so readers must treat those keys as optional.
    if (r.candidate_index < candidates.size()) {
      const auto & c = candidates[r.candidate_index];
      a["source"] = c.source;
      a["rpy_rad"] = rpyToJson(c.roll, c.pitch, c.yaw);
      // Stored next to the attempt's own pose, so the prepared candidate pose can be compared with
      // the target the planner recorded.
      a["candidate_pose"] = poseJson(c.pose);
    }
    attempts.push_back(std::move(a));
  }

  return {
    {"attempt_count", static_cast<std::uint64_t>(results.size())},
    {"attempts", std::move(attempts)},
    {"candidate_count", static_cast<std::uint64_t>(candidates.size())},
    {"candidates", std::move(candidate_array)},
    {"format_version", 1},
    {"planning_mode", fast_mode ? "fast" : "default"},
    {"planning_strategy", strategy},
    {"target_type", "pose"},
  };
}

// Combines caller decisions (success, failure_stage, elapsed_ms) with batch counters from stats.
// It does not cross-check them, so the caller must pass values from the same call. The attempt
// counts come from stats, whereas winner_count is the size of winners.
nlohmann::json parallelPlanSummaryToJson(
  const std::vector<ParallelPlanner::PlanningResult> & winners,
  const MoveGroupMaster::LinkPosePrepareResult & prepared,
  const std::vector<std::vector<double>> & joint_targets, bool target_is_joints, bool fast_mode,
  const MoveGroupMaster::CandidatePlanningDefaults & options, const ParallelPlanner::BatchStats & stats,
  const ParallelPlanner::PlanningResult & selected, const MoveGroupMaster & node, bool success,
  std::int64_t elapsed_ms, const std::string & failure_stage, const nlohmann::json & extra)
{
  // Read once because both this limit and the waiting flag are written twice, inside fast_mode and
  // at the top level. The shared locals keep the two copies equal.
  const auto max_winners = static_cast<std::uint64_t>(options.planner.fast_mode_max_winners);
  const bool waiting = options.planner.fast_mode_waiting_for_finals;
  nlohmann::json summary = {
    {"all_attempts", static_cast<std::uint64_t>(stats.total_attempts)},
    {"candidate_count", static_cast<std::uint64_t>(prepared.candidates.size())},
    {"candidate_pose_mode", prepared.mode},
    {"failure_stage", failure_stage},
    {"fast_mode", {{"enabled", fast_mode}, {"max_winners", max_winners}, {"waiting_for_finals", waiting}}},
    {"joint_target_count", static_cast<std::uint64_t>(joint_targets.size())},
    {"max_winners", max_winners},
    {"planning_mode", fast_mode ? "fast" : "default"},
    {"planning_strategy", batchPlanningStrategy(selected, node)},
    {"success", success},
    {"success_attempts", static_cast<std::uint64_t>(stats.success_count)},
    {"target_count",
      static_cast<std::uint64_t>(target_is_joints ? joint_targets.size() : prepared.candidates.size())},
    {"target_type", target_is_joints ? "joints" : "pose"},
    {"thread_stats", batchStatsToJson(stats)},
    {"timing",
      {{"planner_batch_ms", static_cast<double>(stats.batch_duration_us) / 1000.0},
        {"service_call_elapsed_ms", elapsed_ms},
        {"service_elapsed_ms", elapsed_ms}}},
    {"waiting_for_finals", waiting},
    {"winner_count", static_cast<std::int64_t>(winners.size())},
  };
  // One non-negative error is enough to add the block, and both values are then copied, so the
  // other may still be negative. When both are negative, the key is absent.
  if (selected.final_position_error_m >= 0.0 || selected.final_orientation_error_rad >= 0.0) {
    summary["final_pose_verify"] = {
      {"enabled", node.candidateDefaults().planner.verify_final_pose},
      {"orientation_error_rad", selected.final_orientation_error_rad},
      {"position_error_m", selected.final_position_error_m},
    };
  }
  // A null extra adds no key. An empty JSON object is not null and is therefore written.
  if (!extra.is_null()) {
    summary["extra"] = extra;
  }
  return summary;
}

// ---------------------------------------------------------------------------
// Dump documents of one ParallelPlanToCandidates call

namespace
{

// An empty configured end effector link is reported as link6, the same last resort as in
// dumpTargetLink.
nlohmann::json dumpRobotJson(const MoveGroupMaster & node)
{
  const std::string & ee = node.candidateDefaults().constraints.end_effector_link;
  return {
    {"base_frame", node.armReferenceFrame()},
    {"ee_link", ee.empty() ? std::string("link6") : ee},
    {"group", node.planningGroup()},
  };
}

// The link named in the request wins, then the node's configured end effector link, then link6.
// The result is therefore never empty.
std::string dumpTargetLink(const MoveGroupMaster & node, const nimbulon_zek_protocol::msg::Link6PoseCandidateSet & set)
{
  if (!set.target_link.empty()) {
    return set.target_link;
  }
  const std::string & ee = node.candidateDefaults().constraints.end_effector_link;
  return ee.empty() ? std::string("link6") : ee;
}

// The mesh is attached to target_link with an identity transform: zero translation and a unit
// quaternion in x, y, z, w order, so the 1.0 comes last.
nlohmann::json visualAssetsJson(const std::string & target_link)
{
  return {
    {"target_tool_mesh",
      {{"frame", target_link},
        {"mesh_to_target_link",
          {{"rotation_xyzw", {0.0, 0.0, 0.0, 1.0}}, {"translation", {0.0, 0.0, 0.0}}}},
        {"path", "src/nimbulon_zek_core/meshes/tool_default/tool_gripper_v2_with_clips_fixed.STL"},
        {"scale", 1.0}}},
  };
}

// Holds the numbers attemptTimingsToJson reports, but carries the unit in the key names, such as
// ompl_end_us, because its parent key selected_result does not state one.
nlohmann::json selectedResultTimingJson(const ParallelPlanner::PlanningResult & s)
{
  return {
    {"attempt_index", static_cast<std::uint64_t>(s.attempt_index)},
    {"candidate_end_us", s.candidate_end_us},
    {"candidate_start_us", s.candidate_start_us},
    {"durations_us",
      {{"endpoint_verify", s.endpoint_verify_duration_us},
        {"ompl", s.ompl_duration_us},
        {"precheck", s.precheck_duration_us},
        {"request", s.request_duration_us},
        {"response", s.response_duration_us},
        {"scene_copy", s.scene_copy_duration_us},
        {"scene_ready", s.scene_ready_duration_us},
        {"set_state", s.set_state_duration_us},
        {"total", s.total_duration_us},
        {"validation", s.validation_duration_us},
        {"worker_path_verify", s.worker_path_verify_duration_us}}},
    {"endpoint_verify_end_us", s.endpoint_verify_end_us},
    {"ompl_end_us", s.ompl_end_us},
    {"precheck_end_us", s.precheck_end_us},
    {"scene_ready_us", s.scene_ready_us},
    {"thread_id", s.thread_id},
    {"worker_path_verify_end_us", s.worker_path_verify_end_us},
    {"worker_path_verify_sampled_states", s.worker_path_verify_sampled_states},
  };
}

}  // namespace

// Builds a base document that is always complete, then adds the candidate-dependent keys if the
// selected result maps to a prepared candidate. It only reads ctx, and the returned JSON is ready
// for _dumpTrajectoryMetadata.
nlohmann::json parallelPlanDumpMetadataToJson(const ParallelPlanDumpContext & ctx)
{
  const MoveGroupMaster & node = ctx.node;
  const auto & s = ctx.selected;
  const auto & set = ctx.request_candidate_set;
  const std::string & ee_strategy = node.candidateDefaults().planner.planning_strategy;
  nlohmann::json metadata = {
    {"action", "parallel_plan_to_candidates"},
    {"candidate_count", static_cast<std::uint64_t>(ctx.prepared.candidates.size())},
    {"candidate_pose_mode", ctx.prepared.mode},
    {"contact_point",
      {{"frame_id", set.contact_point.header.frame_id},
        {"x", set.contact_point.point.x},
        {"y", set.contact_point.point.y},
        {"z", set.contact_point.point.z}}},
    {"final_pose_verify",
      {{"enabled", node.candidateDefaults().planner.verify_final_pose},
        {"orientation_error_rad", s.final_orientation_error_rad},
        {"position_error_m", s.final_position_error_m}}},
    {"format_version", 1},
    {"joint_target_count", static_cast<std::uint64_t>(ctx.joint_target_count)},
    {"planning_mode", ctx.fast_mode ? "fast" : "default"},
    {"planning_strategy", s.planning_strategy.empty() ? ee_strategy : s.planning_strategy},
    {"point_counts", {{"raw_plan", static_cast<std::uint64_t>(s.plan.trajectory_.joint_trajectory.points.size())}}},
    {"request_id", ctx.request_id},
    {"robot", dumpRobotJson(node)},
    {"selected_index", static_cast<std::uint64_t>(ctx.selected_index)},
    {"service_timestamp", ctx.service_timestamp},
    {"target_type", ctx.target_is_joints ? "joints" : "pose"},
    {"timing",
      {{"batch", batchStatsToJson(ctx.stats)},
        {"execution_timing",
          {{"delegated_to", "/zek/execute_joint_trajectory_action"},
            {"note", "parallel_plan_to_candidates returns geometric path only"}}},
        {"selected_result", selectedResultTimingJson(s)},
        {"service_elapsed_ms_at_dump", ctx.elapsed_ms}}},
  };
  // Without a matching candidate, for instance when the candidate list is empty, planning_source,
  // selected_candidate and visual_assets are left out. The test also protects the indexing on the
  // next line.
  if (s.candidate_index < ctx.prepared.candidates.size()) {
    const auto & c = ctx.prepared.candidates[s.candidate_index];
    const std::string target_link = dumpTargetLink(node, set);
    // Here selected_index is the candidate's index, while the top-level selected_index is copied
    // from the context. Do not merge the two: they come from different fields and need not be
    // equal.
    metadata["planning_source"] = {
      {"candidate_count", static_cast<std::uint64_t>(ctx.prepared.candidates.size())},
      {"frame_id", node.armReferenceFrame()},
      {"planner_result_candidate_index", static_cast<std::uint64_t>(s.candidate_index)},
      {"planner_result_target_pose", poseJson(s.target_pose)},
      {"rpy_rad", rpyToJson(c.roll, c.pitch, c.yaw)},
      {"selected_index", static_cast<std::uint64_t>(s.candidate_index)},
      {"selected_label", static_cast<std::uint64_t>(s.candidate_index + 1)},
      {"source", c.source},
      {"target_link", target_link},
      {"type", "parallel_candidate_pose"},
    };
    metadata["selected_candidate"] = poseJson(c.pose);
    metadata["visual_assets"] = visualAssetsJson(target_link);
  }
  return metadata;
}

// Leaves out selection, timing and point counts and carries the failure message instead. Unlike
// the success document, it writes visual_assets without needing a selected candidate, since the
// target link comes from the request or the defaults.
nlohmann::json parallelPlanFailureDumpMetadataToJson(const ParallelPlanDumpContext & ctx, const std::string & message)
{
  const MoveGroupMaster & node = ctx.node;
  return {
    {"action", "parallel_plan_to_candidates"},
    {"candidate_count", static_cast<std::uint64_t>(ctx.prepared.candidates.size())},
    {"candidate_pose_mode", ctx.prepared.mode},
    {"format_version", 1},
    {"message", message},
    {"planning_mode", ctx.fast_mode ? "fast" : "default"},
    {"request_id", ctx.request_id},
    {"robot", dumpRobotJson(node)},
    {"service_timestamp", ctx.service_timestamp},
    {"success", false},
    {"target_type", "pose"},
    {"visual_assets", visualAssetsJson(dumpTargetLink(node, ctx.request_candidate_set))},
  };
}

}  // namespace zek_master

// ---------------------------------------------------------------------------
// Trajectory dump files

using namespace zek_master;

// Returns an empty string both when dumping is disabled and when the directory cannot be made, so
// callers can pass the result on to the dump writers without testing it.
std::string MoveGroupMaster::_createTrajectoryDumpDirectory(
  const std::string & stage, std::uint64_t sequence, const std::string & timestamp) const
{
  if (!trajectory_dump_enabled_) {
    return "";
  }
  try {
    // Stage and timestamp are sanitized separately because each becomes part of a single path
    // component. Stage plan, sequence 7 and timestamp t1 give plan_7_t1 if sanitizing leaves them
    // as they are.
    const std::string name = sanitizePathComponent(stage) + "_" + std::to_string(sequence) + "_" +
      sanitizePathComponent(timestampForDirectoryName(timestamp));
    const std::filesystem::path path = std::filesystem::path(trajectory_dump_directory_) / name;
    // Missing parent directories are created as well. A directory that already exists is no error,
    // so a repeated name leads to the same directory.
    std::filesystem::create_directories(path);
    return path.string();
  } catch (const std::exception & e) {
    RCLCPP_WARN(get_logger(), "%s failed to create dump directory: %s", kDumpLogPrefix, e.what());
    return "";
  }
}

// The file name is fixed, so two calls with the same directory target the same metadata.json. Use
// one directory per planning call to keep their metadata apart.
void MoveGroupMaster::_dumpTrajectoryMetadata(const std::string & directory, const nlohmann::json & metadata) const
{
  if (directory.empty()) {
    return;
  }
  try {
    writeJsonFile((std::filesystem::path(directory) / "metadata.json").string(), metadata);
  } catch (const std::exception & e) {
    RCLCPP_WARN(
      get_logger(), "%s failed to write metadata in %s: %s", kDumpLogPrefix, directory.c_str(), e.what());
  }
}

// Writes one stage of a call as a JSON file named after the stage, so stages sharing a directory
// need distinct names. Points are written as given, with a link6 pose added where forward
// kinematics is possible.
void MoveGroupMaster::_dumpJointTrajectory(
  const std::string & directory, const std::string & stage, const trajectory_msgs::msg::JointTrajectory & trajectory,
  const nlohmann::json & segments, const nlohmann::json & extra) const
{
  if (directory.empty()) {
    return;
  }
  try {
    std::vector<std::string> group_joint_names;
    const moveit::core::JointModelGroup * group = nullptr;
    std::optional<moveit::core::RobotState> state;
    if (monitor_) {
      group_joint_names = monitor_->getJointNames();
      group = monitor_->getJointModelGroupPtr();
      // The poses are computed on this function's own RobotState. Joints outside the group keep
      // the monitor's values, so they too influence the link6 pose if they lie on its chain.
      state.emplace(monitor_->getRobotState());
    }
    // Without a monitor, a joint group or joint names, the dump is still written, just without
    // ee_pose in its points.
    const bool can_fk = state && group != nullptr && !group_joint_names.empty();

    nlohmann::json points = nlohmann::json::array();
    std::vector<double> ordered;
    std::string mapping_error;
    for (std::size_t i = 0; i < trajectory.points.size(); ++i) {
      const auto & p = trajectory.points[i];
      // Seconds and nanoseconds are joined into one double: sec 2 and nanosec 500000000 give 2.5.
      nlohmann::json point = {
        {"index", static_cast<std::uint64_t>(i)},
        {"time_from_start",
          static_cast<double>(p.time_from_start.sec) + static_cast<double>(p.time_from_start.nanosec) * 1e-9},
        {"positions", doublesToJson(p.positions)},
      };
      // Velocities, accelerations and effort are optional in the message, so an empty array yields
      // no key rather than an empty list. Positions are written in every case.
      if (!p.velocities.empty()) {
        point["velocities"] = doublesToJson(p.velocities);
      }
      if (!p.accelerations.empty()) {
        point["accelerations"] = doublesToJson(p.accelerations);
      }
      if (!p.effort.empty()) {
        point["effort"] = doublesToJson(p.effort);
      }
      // can_fk is tested first, so the reordering is not attempted without a usable group. If the
      // reordering fails, this point simply lacks ee_pose and the loop goes on.
      if (can_fk &&
        reorderPositionsToGroupOrder(
          trajectory, p.positions, group_joint_names, ordered, mapping_error, "trajectory dump fk"))
      {
        // The exception lands in the catch below, before anything is written. A robot model
        // without link6 therefore ends in a warning and no file, not in a file without poses.
        if (!state->getRobotModel()->hasLinkModel("link6")) {
          throw std::runtime_error("Invalid link");
        }
        // Takes ordered rather than p.positions, because setJointGroupPositions reads its values
        // in the group's variable order. update() then recomputes the link transforms before the
        // pose is read.
        state->setJointGroupPositions(group, ordered);
        state->update();
        const Eigen::Isometry3d & tf = state->getGlobalLinkTransform("link6");
        const Eigen::Quaterniond q(tf.rotation());
        // The third rotation column is the link's z axis expressed in the robot model frame. The
        // position and orientation below use that frame as well, whatever header_frame_id says.
        const Eigen::Vector3d z = tf.rotation().col(2);
        point["ee_pose"] = {
          {"link", "link6"},
          {"link_z_axis", {{"x", z.x()}, {"y", z.y()}, {"z", z.z()}}},
          {"orientation", {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}}},
          {"position", {{"x", tf.translation().x()}, {"y", tf.translation().y()}, {"z", tf.translation().z()}}},
        };
      }
      points.push_back(std::move(point));
    }

    nlohmann::json document = {
      {"format_version", 1},
      {"stage", stage},
      {"joint_names", trajectory.joint_names},
      {"point_count", static_cast<std::uint64_t>(trajectory.points.size())},
      {"segments", segments},
      {"points", std::move(points)},
      {"extra", extra},
    };
    if (!trajectory.header.frame_id.empty()) {
      document["header_frame_id"] = trajectory.header.frame_id;
    }
    const std::string path =
      (std::filesystem::path(directory) / (sanitizePathComponent(stage) + ".json")).string();
    writeJsonFile(path, document);
    RCLCPP_INFO(
      get_logger(), "%s wrote %s stage=%s points=%zu", kDumpLogPrefix, path.c_str(), stage.c_str(),
      trajectory.points.size());
  } catch (const std::exception & e) {
    RCLCPP_WARN(
      get_logger(), "%s failed to write stage=%s in %s: %s", kDumpLogPrefix, stage.c_str(), directory.c_str(),
      e.what());
  }
}

// ---------------------------------------------------------------------------
// Dense check of a joint path

bool MoveGroupMaster::_verifyJointTrajectory(
  const trajectory_msgs::msg::JointTrajectory & trajectory, std::shared_ptr<planning_scene::PlanningScene> scene,
  const moveit::core::JointModelGroup * group, const std::vector<std::string> & group_joint_names,
  double max_joint_step_rad, int & sampled_states, std::string & reason) const
{
  // Reset before any return, so the caller sees 0 rather than an old count when the check ends
  // early.
  sampled_states = 0;
  // A step below 1e-9, including zero and negative values, switches the check off and counts as a
  // pass. This comes before the other tests, so even an empty trajectory or a null scene then
  // returns true with reason untouched.
  if (max_joint_step_rad < 1e-9) {
    return true;
  }
  if (trajectory.points.empty()) {
    reason = "trajectory is empty";
    return false;
  }
  // Tested before DenseStateCheck is built from these pointers. An unavailable scene or group
  // fails the check, so a path that could not be examined is not reported as valid.
  if (!scene || group == nullptr) {
    reason = "planning scene or joint model group unavailable";
    return false;
  }
  // A NaN step takes the floor too (std::max keeps its first argument).
  const double step = std::max(1e-6, max_joint_step_rad);
  zek::DenseStateCheck check_state(scene, group, planning_group_);
  // Supplies the walk with point i in group joint order. The label identifies the point in error
  // texts: index 0 is "start" and index 3 is "pt 3".
  const auto positions = [&](std::size_t i, std::vector<double> & out, std::string & error) {
      return reorderPositionsToGroupOrder(
        trajectory, trajectory.points[i].positions, group_joint_names, out, error,
        i == 0 ? std::string("start") : "pt " + std::to_string(i));
    };
  // Passes the caller's sampled_states on to check_state, so after the reset above the count is
  // left to that checker.
  const auto check = [&](const std::vector<double> & sample, std::size_t segment, std::string & error) {
      return check_state(sample, segment, sampled_states, error, true);
    };
  // The walk's result is the answer of the whole check, with reason passed through for its failure
  // text. Both callbacks report errors through a string and a false return.
  return zek::walkJointPathDensely(trajectory.points.size(), step, positions, check, reason);
}

