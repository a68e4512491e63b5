// Planning in parallel to candidate poses or joint targets: the ranked
// planning calls and the ParallelPlanToCandidates service.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "moveit/planning_scene/planning_scene.h"

#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_parallel_planner.hpp"
#include "zek/move_group_visualizer.hpp"

#include "grasp_segment_timing.hpp"
#include "move_group_master_internal.hpp"
#include "move_group_master_service_call.hpp"

using namespace zek_master;


// ---------------------------------------------------------------------------
// Ranked parallel planning calls

namespace
{

// Works on a copy of the call's planner settings, so the mode of one request never reaches
// another. The fast flag is always overwritten: only the exact text "fast" turns it on, and every
// other text, an empty one included, turns it off whatever the settings said.
ParallelPlanner::PlannerConfig perCallPlannerConfig(
  const MoveGroupMaster::CandidatePlanningDefaults & options, const std::string & planning_mode)
{
  ParallelPlanner::PlannerConfig config = options.planner;
  config.fast_mode = planning_mode == "fast";
  return config;
}

// The pointer leads into `options`, so the options must outlive the planning call that takes it. A
// null pointer tells the planner that no weights were set explicitly.
const ParallelPlanner::LossWeights * lossWeightsFor(const MoveGroupMaster::CandidatePlanningDefaults & options)
{
  return options.loss_weights_explicit ? &options.loss_weights : nullptr;
}

// How many successes are kept as winners. Without fast mode, or when fast mode waits for every
// final, there is no cap. Otherwise the configured maximum applies, with 0 read as 1 so that a
// success always leaves a winner.
std::size_t winnerLimit(const ParallelPlanner::PlannerConfig & config)
{
  if (!config.fast_mode || config.fast_mode_waiting_for_finals) {
    return std::numeric_limits<std::size_t>::max();
  }
  return config.fast_mode_max_winners == 0 ? 1 : static_cast<std::size_t>(config.fast_mode_max_winners);
}

// Appends from the front of the ranked successes, so the best results are kept when the limit cuts
// the list. The limit counts what the list already holds: with 1 entry present and a limit of 3,
// two more are added. A null list means the caller wants no winners.
void collectWinners(
  const std::vector<ParallelPlanner::PlanningResult> & successes, std::size_t limit,
  std::vector<ParallelPlanner::PlanningResult> * winners)
{
  if (winners == nullptr) {
    return;
  }
  for (const auto & result : successes) {
    if (winners->size() >= limit) {
      break;
    }
    winners->push_back(result);
  }
}

}  // namespace

// Converts the set, moves a copy of the candidates into the model frame, plans to all of them and
// picks the first ranked success. `prepared` keeps its poses as converted; only the planner sees
// the model-frame copy. On failure `selected` is the first of all results, or a default one when
// there are none, so that the caller can report its code and text.
bool MoveGroupMaster::_planParallelToCandidateSet(
  const nimbulon_zek_protocol::msg::Link6PoseCandidateSet & candidate_set, const CandidatePlanningDefaults & options,
  ParallelPlanner::PlanningResult & selected, LinkPosePrepareResult & prepared, unsigned long & selected_index,
  std::string & message, std::string & trace_json, const std::string & planning_mode,
  ParallelPlanner::BatchStats * stats, std::vector<ParallelPlanner::PlanningResult> * all_results,
  std::vector<ParallelPlanner::PlanningResult> * winners)
{
  if (!_candidateSetToLinkPosePrepareResult(candidate_set, prepared, message)) {
    return false;
  }
  const std::vector<geometry_msgs::msg::Pose> poses = _linkPoseCandidatesToPoses(prepared.candidates);

  if (options.publish_debug_markers && visualizer_) {
    // The marker call gets the number of poses that make up one ray: the pitch samples, doubled
    // when reverse twins are generated. With 5 samples and reverse yaw that is 10. The product is
    // taken in 64 bits, and a value that is not positive or does not fit an int falls back to 1.
    const std::int64_t product =
      static_cast<std::int64_t>(options.include_reverse_yaw ? 2 : 1) * options.pitch_sample_count;
    const int ray_step = product <= 0 || product > std::numeric_limits<int>::max() ? 1 : static_cast<int>(product);
    visualizer_->pubDisplayRadialRayClusterToArcLineDetailed(
      poses, prepared.candidate_flags, prepared.target_point.point, ray_step, std::string(arm_reference_frame_));
  }

  // The planner solves and plans in the model frame.
  std::vector<LinkPoseCandidate> in_model = prepared.candidates;
  // Changes the poses but keeps the order of the list, which the index lookup after planning
  // relies on. Without a monitor the poses go to the planner unchanged.
  if (monitor_ && !candidatesInModelFrame(monitor_->getRobotState(), arm_reference_frame_, in_model, message)) {
    return false;
  }

  const ParallelPlanner::PlannerConfig config = perCallPlannerConfig(options, planning_mode);
  ParallelPlanner::RankedResults ranked = parallel_planner_->planToCandidatePosesRanked(
    _linkPoseCandidatesToPoses(in_model), lossWeightsFor(options), config, options.constraints, &trace_json);

  // Statistics and results are handed out before any failure return, so a failed call can still
  // report its attempts and dump them.
  if (stats != nullptr) {
    *stats = ranked.stats;
  }
  if (all_results != nullptr) {
    *all_results = ranked.all_results;
  }
  if (ranked.all_results.empty()) {
    // Replaces whatever the caller passed in, so that no earlier result is mistaken for this
    // call's.
    selected = ParallelPlanner::PlanningResult();
    message = "parallel planning produced no results";
    return false;
  }
  collectWinners(ranked.successful_results, winnerLimit(config), winners);
  if (!ranked.successful_results.empty()) {
    selected = ranked.successful_results.front();
    // The winning pose is in the model frame, so it is searched for in the model-frame copy. The
    // index found there holds for `prepared.candidates` too, since both lists have the same order.
    selected_index = _findSelectedCandidateIndex(in_model, selected.target_pose);
    message = "parallel plan succeeded";
    return true;
  }
  // Nothing succeeded, so the first of all results stands for the batch: its error text becomes
  // the message, with a general text when it has none.
  selected = ranked.all_results.front();
  message = selected.error_message.empty() ? "parallel plan failed" : selected.error_message;
  return false;
}

// The joint-space counterpart of the candidate call, with the same ranking, winner limit and
// failure results. Targets must already be in planning-group order, as parseJointTargets delivers
// them. No frame conversion is needed, and the index comes straight from the result instead of a
// search by pose. `is_canceled` is passed on to the planner; the service below leaves it out.
bool MoveGroupMaster::_planParallelToJointTargets(
  const std::vector<std::vector<double>> & joint_targets, const CandidatePlanningDefaults & options,
  ParallelPlanner::PlanningResult & selected, unsigned long & selected_index, std::string & message,
  std::string & trace_json, const std::string & planning_mode, ParallelPlanner::BatchStats * stats,
  std::vector<ParallelPlanner::PlanningResult> * all_results, std::vector<ParallelPlanner::PlanningResult> * winners,
  const std::function<bool()> & is_canceled)
{
  if (joint_targets.empty()) {
    selected = ParallelPlanner::PlanningResult();
    message = "joint target list is empty";
    return false;
  }
  const ParallelPlanner::PlannerConfig config = perCallPlannerConfig(options, planning_mode);
  ParallelPlanner::RankedResults ranked = parallel_planner_->planToJointTargetsRanked(
    joint_targets, lossWeightsFor(options), config, options.constraints, &trace_json, is_canceled);

  if (stats != nullptr) {
    *stats = ranked.stats;
  }
  if (all_results != nullptr) {
    *all_results = ranked.all_results;
  }
  if (ranked.all_results.empty()) {
    selected = ParallelPlanner::PlanningResult();
    message = "parallel joint planning produced no results";
    return false;
  }
  collectWinners(ranked.successful_results, winnerLimit(config), winners);
  if (!ranked.successful_results.empty()) {
    selected = ranked.successful_results.front();
    selected_index = static_cast<unsigned long>(selected.candidate_index);
    message = "parallel joint plan succeeded";
    return true;
  }
  selected = ranked.all_results.front();
  // Unlike the candidate call, a failure sets the index as well, to the target the reported result
  // belongs to.
  selected_index = static_cast<unsigned long>(selected.candidate_index);
  message = selected.error_message.empty() ? "parallel joint plan failed" : selected.error_message;
  return false;
}

// ---------------------------------------------------------------------------
// ParallelPlanToCandidates service

bool zek_master::parseJointTargets(
  const std::vector<std::string> & planning_joints, const std::vector<std::string> & joint_names,
  const std::vector<double> & flat, std::uint32_t joint_target_count, std::vector<std::vector<double>> & targets,
  std::string & message)
{
  targets.clear();
  // Without names in the request, the flat values are taken to be in planning-group order already.
  const std::vector<std::string> & columns = joint_names.empty() ? planning_joints : joint_names;
  // This check and the next one make sure that `n` below is at least 1. They must stay ahead of
  // the size arithmetic, which divides by it.
  if (planning_joints.empty()) {
    message = "planning-group joint names are empty";
    return false;
  }
  if (columns.size() != planning_joints.size()) {
    message = "joint_names must cover exactly " + std::to_string(planning_joints.size()) + " planning joints";
    return false;
  }
  // Counts by division, never by a product that could wrap.
  const std::size_t n = columns.size();
  const std::size_t length = flat.size();
  std::size_t count = 0;
  bool size_ok = false;
  // The remainder test is needed besides the quotient: with 6 joints and a count of 2, 13 values
  // also give 13 / 6 = 2, and only 13 % 6 = 1 refuses them.
  if (joint_target_count != 0) {
    count = joint_target_count;
    size_ok = length % n == 0 && length / n == count;
  } else if (length >= n) {
    // No count was given, so it follows from the length: 18 values for 6 joints are 3 targets. A
    // list shorter than one target leaves `size_ok` false, so an accepted request holds at least
    // one target.
    count = length / n;
    size_ok = length % n == 0;
  }
  if (!size_ok) {
    message = "joint_targets_flat size must equal joint_target_count * joint_names.size";
    return false;
  }
  // Maps each joint name to its column in the flat list; emplace keeps the first column of a
  // repeated name. As there are exactly as many columns as planning joints, a repeated name leaves
  // some planning joint without a column, and the lookup below refuses the request.
  std::map<std::string, std::size_t> column_of;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    column_of.emplace(columns[c], c);
  }
  std::vector<std::size_t> column_index;
  column_index.reserve(n);
  for (const auto & joint : planning_joints) {
    const auto found = column_of.find(joint);
    if (found == column_of.end()) {
      message = "missing planning joint: " + joint;
      return false;
    }
    column_index.push_back(found->second);
  }
  targets.reserve(count);
  // Reorders each row into planning order. With planning joints [a, b], request names [b, a] and
  // flat values 1, 2, 3, 4, `column_index` is {1, 0} and the targets become {2, 1} and {4, 3}.
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<double> target;
    target.reserve(n);
    for (std::size_t j = 0; j < planning_joints.size(); ++j) {
      const double value = flat[t * n + column_index[j]];
      if (!std::isfinite(value)) {
        message = "joint target contains non-finite value for " + planning_joints[j];
        // One NaN or infinity refuses the whole request, and the rows already built are dropped so
        // that a failure leaves no targets behind.
        targets.clear();
        return false;
      }
      target.push_back(value);
    }
    targets.push_back(std::move(target));
  }
  return true;
}

namespace
{

// Measured on the steady clock, so setting the wall clock does not disturb it. Part milliseconds
// are cut off: 1,999,999 ns gives 1.
std::int64_t elapsedMs(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
         1000000;
}

// The request's share of the batch: how many joint targets, how many
// attempts each may get, and the work of all of them: an unreachable target
// uses every attempt (at least one) up to the planning time (MoveIt's own
// when none is given).
bool jointPlanWithinLimits(
  std::size_t target_count, const ParallelPlanner::PlannerConfig & config, std::string & message)
{
  if (target_count > kMaxPlanJointTargets) {
    message = "joint target count must not exceed " + std::to_string(kMaxPlanJointTargets);
    return false;
  }
  if (config.max_attempts_per_target > kMaxPlanAttemptsPerTarget) {
    message = "max_attempts_per_target must not exceed " + std::to_string(kMaxPlanAttemptsPerTarget);
    return false;
  }
  // The factors are multiplied as doubles, so large requests cannot wrap. With no planning time
  // given, 3 targets of 8 attempts cost 3 * 8 * 5.0 = 120 s and just pass, while 4 targets cost
  // 160 s and are refused. An attempt count below 1 is charged as one attempt.
  return requestWorkWithinLimit(
    static_cast<double>(target_count), std::max(1, config.max_attempts_per_target),
    effectivePlanningSeconds(config.planning_time), "joint targets * max_attempts_per_target * planning_time",
    message);
}

// The range is half-open: a plan of 50 points is one segment from 0 to 50.
nlohmann::json wholeTrajectorySegments(std::size_t points)
{
  return nlohmann::json::array({segmentToJson("trajectory", 0, points)});
}

}  // namespace

// Answers one request in fixed stages: choose joint or candidate mode, apply the overrides, plan,
// dump the raw plan, verify its path, fit the timing to the limits, then publish and fill the
// response. Each failing stage writes a complete answer and returns. The trajectory goes into the
// response only after verification has passed or was switched off.
void MoveGroupMaster::_callback_parallel_plan_to_candidates(
  const std::shared_ptr<nimbulon_zek_protocol::srv::ParallelPlanToCandidates::Request> request,
  std::shared_ptr<nimbulon_zek_protocol::srv::ParallelPlanToCandidates::Response> response)
{
  const auto start = std::chrono::steady_clock::now();
  // Taken before the request is looked at, so a call with a null request has its own number in the
  // log too.
  const std::uint64_t request_id = ++request_counter;
  const auto logger = get_logger();
  static constexpr const char * kServiceName = "/zek/parallel_plan_to_candidates";

  if (!response) {
    return;
  }
  // The answer starts as a failure with no selection, and only the end of the success path changes
  // that.
  response->success = false;
  response->error_code = 99999;
  response->selected_index = -1;
  if (answeredNullRequest(logger, request_id, kServiceName, start, request, *response)) {
    return;
  }

  const auto & set = request->candidate_set;
  logServiceBegin(
    logger, request_id, kServiceName, "plan to the best reachable candidate",
    {{"contact",
       formatPointStamped(set.contact_point.header.frame_id, set.contact_point.point)},
     {"candidates", std::to_string(set.candidates.size()) + ", mode=" + (set.mode.empty() ? "-" : set.mode)},
     {"target_link", set.target_link.empty() ? "-" : set.target_link}});

  // Either field alone selects joint mode. A count without values is therefore refused as a size
  // mismatch instead of being planned as a candidate request. Declared outside the try block
  // because the exception handler reports it too.
  const bool target_is_joints = request->joint_target_count != 0 || !request->joint_targets_flat.empty();
  try {
    // ---- working state of the call
    ParallelPlanner::PlanningResult selected;
    LinkPosePrepareResult prepared;
    unsigned long selected_index = 0;
    std::string message;
    std::string trace_json;
    // A local copy: the overrides below end with this call. A zero in the request means that the
    // configured value stays.
    CandidatePlanningDefaults options = _candidatePlanningOptions();
    if (request->max_attempts_per_target != 0) {
      options.planner.max_attempts_per_target = request->max_attempts_per_target;
    }
    if (request->max_parallel_attempts_per_target != 0) {
      options.planner.max_parallel_attempts_per_target = request->max_parallel_attempts_per_target;
    }
    // A request that sets the winner maximum also decides about waiting, so false switches a
    // configured wait off. Without a maximum, only true has an effect and false leaves the
    // configured value.
    if (request->max_winners != 0) {
      options.planner.fast_mode_max_winners = request->max_winners;
      options.planner.fast_mode_waiting_for_finals = request->waiting_for_finals;
    } else if (request->waiting_for_finals) {
      options.planner.fast_mode_waiting_for_finals = true;
    }
    // Must stay the same test as in perCallPlannerConfig, or the reports would name a mode other
    // than the one planned with.
    const bool fast_mode = request->planning_mode == "fast";
    ParallelPlanner::BatchStats stats{};
    std::vector<std::vector<double>> joint_targets;
    // Filled in candidate mode only. Joint mode passes a null pointer for it, and the attempt
    // dumps below are skipped when it is empty.
    std::vector<ParallelPlanner::PlanningResult> all_results;
    std::vector<ParallelPlanner::PlanningResult> winners;
    // Uses the timestamp that logServiceBegin set on this thread, so the begin block has to come
    // first. An empty path means no dumps, and each dump step below checks for it.
    const std::string dump_dir = _createTrajectoryDumpDirectory("parallel_plan", request_id, service_timestamp);
    const char * target_type = target_is_joints ? "joints" : "pose";

    // The context mostly holds references to this call's locals, while the selected index, the
    // joint target count and the elapsed time are copied. It is built anew for each document,
    // after planning has filled those locals.
    auto dumpContext = [&]() {
        return ParallelPlanDumpContext{*this, prepared, selected, selected_index, set, joint_targets.size(),
          target_is_joints, fast_mode, request_id, service_timestamp, stats, elapsedMs(start)};
      };
    auto writeCandidateAttempts = [&]() {
        try {
          writeJsonFile(
            (std::filesystem::path(dump_dir) / "candidate_attempts.json").string(),
            candidateAttemptsToJson(prepared, selected, *this, fast_mode, all_results));
        } catch (const std::exception & e) {
          // A dump that cannot be written is only logged; the planning answer does not depend on
          // it.
          RCLCPP_WARN(
            logger, "[TrajectoryDump] failed to write candidate attempts in %s: %s", dump_dir.c_str(), e.what());
        }
      };
    // Captures by reference, so it reports the winners, statistics and elapsed time as they stand
    // when it is called.
    auto summary = [&](bool success, const std::string & stage, const nlohmann::json & extra) {
        return dumpJsonText(
          parallelPlanSummaryToJson(
            winners, prepared, joint_targets, target_is_joints, fast_mode, options, stats, selected, *this, success,
            elapsedMs(start), stage, extra));
      };
    // The shared answer for refused requests and failed planning; `message` must be set before the
    // call. Requests refused before planning report zero attempts and no winners, since the
    // statistics start zeroed.
    auto answerFailure = [&]() {
        response->message = message;
        // A failed answer must not carry 1, which is the success value of MoveIt's error codes.
        response->error_code = selected.error_code == 1 ? 99999 : selected.error_code;
        response->winner_count = static_cast<std::int32_t>(winners.size());
        response->all_attempts = static_cast<std::int32_t>(stats.total_attempts);
        response->success_attempts = static_cast<std::int32_t>(stats.success_count);
        response->debug_json =
          summary(false, "planning_failed", {{"error_code", response->error_code}, {"message", message}});
        response->chrome_trace_json = trace_json;
        logServiceEnd(
          logger, false, elapsedMs(start), "planning failed",
          {{"attempts", std::to_string(selected.batch_success_count) + "/" + std::to_string(selected.batch_attempt_count)},
           {"target_type", target_type},
           {"error", message}});
      };

    // ---- planning
    bool planned = false;
    if (target_is_joints) {
      // The limits are checked only after parsing has succeeded, because they need the parsed
      // number of targets, which the request may leave to be derived.
      if (!parseJointTargets(
          monitor_->getJointNames(), request->joint_names, request->joint_targets_flat, request->joint_target_count,
          joint_targets, message) ||
        !jointPlanWithinLimits(joint_targets.size(), options.planner, message))
      {
        // The limit check can fail with the targets already filled. Clearing them keeps a refused
        // request's targets out of the summary.
        joint_targets.clear();
        answerFailure();
        return;
      }
      planned = _planParallelToJointTargets(
        joint_targets, options, selected, selected_index, message, trace_json, request->planning_mode, &stats,
        nullptr, &winners);
    } else {
      // Checked before the set is converted, so an oversized request costs no transforms or
      // planning. Exactly 2048 candidates still pass.
      if (set.candidates.size() > kMaxPlanCandidates) {
        message = "candidate count must not exceed " + std::to_string(kMaxPlanCandidates);
        answerFailure();
        return;
      }
      planned = _planParallelToCandidateSet(
        set, options, selected, prepared, selected_index, message, trace_json, request->planning_mode, &stats,
        &all_results, &winners);
    }
    if (!planned) {
      if (!dump_dir.empty() && !target_is_joints && !all_results.empty()) {
        _dumpTrajectoryMetadata(dump_dir, parallelPlanFailureDumpMetadataToJson(dumpContext(), message));
        writeCandidateAttempts();
      }
      answerFailure();
      return;
    }

    // ---- dumps of the raw plan
    const auto & raw_plan = selected.plan.trajectory_.joint_trajectory;
    // Stays null without a dump directory. With one, it grows over the stages and the whole
    // document is written again each time, so the file on disk reflects the last stage reached.
    nlohmann::json metadata;
    if (!dump_dir.empty()) {
      metadata = parallelPlanDumpMetadataToJson(dumpContext());
      _dumpTrajectoryMetadata(dump_dir, metadata);
      if (!target_is_joints && !all_results.empty()) {
        writeCandidateAttempts();
      }
      // Written before verification, so a plan that fails it can still be examined.
      _dumpJointTrajectory(
        dump_dir, "raw_plan", raw_plan, wholeTrajectorySegments(raw_plan.points.size()), nlohmann::json::object());
    }

    // ---- final path verification against a fresh scene
    const double verify_step = candidate_defaults_.final_path_verify_max_joint_step_rad;
    // The switch and the step come from the node's defaults, not from this call's options. A step
    // of 1e-9 rad or less counts as switched off: sampling 1 rad of motion that finely would take
    // a billion states.
    if (candidate_defaults_.final_path_verify_enabled && verify_step > 1e-9) {
      const auto t1 = std::chrono::steady_clock::now();
      // Copied after planning, so the check can see changes to the scene that arrived while the
      // planner was working.
      auto scene = monitor_->getPlanningSceneCopy();
      const auto * group = monitor_->getJointModelGroupPtr();
      const auto group_joint_names = monitor_->getJointNames();
      int sampled_states = 0;
      std::string reason;
      const bool ok =
        _verifyJointTrajectory(raw_plan, scene, group, group_joint_names, verify_step, sampled_states, reason);
      const long duration_ms = static_cast<long>(elapsedMs(t1));
      const nlohmann::json record = {
        {"duration_ms", static_cast<std::int64_t>(duration_ms)},
        {"enabled", true},
        {"message", reason},
        {"ok", ok},
        {"sampled_states", static_cast<std::int64_t>(sampled_states)},
        {"step_rad", verify_step},
      };
      if (ok) {
        RCLCPP_INFO(
          logger, "[Parallel Plan][id=%llu] final path verify OK (step=%.3frad samples=%d duration=%ldms)",
          static_cast<unsigned long long>(request_id), verify_step, sampled_states, duration_ms);
        if (!dump_dir.empty()) {
          metadata["final_path_verify"] = record;
          _dumpTrajectoryMetadata(dump_dir, metadata);
        }
      } else {
        RCLCPP_WARN(
          logger, "[Parallel Plan][id=%llu] final path verify FAILED (step=%.3frad samples=%d duration=%ldms): %s",
          static_cast<unsigned long long>(request_id), verify_step, sampled_states, duration_ms, reason.c_str());
        if (!dump_dir.empty()) {
          metadata["final_path_verify"] = record;
          // No fitted trajectory exists at this point, so the raw plan is recorded as the final
          // one, with a note that it failed.
          metadata["point_counts"]["final_before_send"] = static_cast<std::uint64_t>(raw_plan.points.size());
          _dumpTrajectoryMetadata(dump_dir, metadata);
          _dumpJointTrajectory(
            dump_dir, "final_before_send", raw_plan, wholeTrajectorySegments(raw_plan.points.size()),
            {{"note", "parallel plan final geometric trajectory; final path verify failed"}});
        }
        response->success = false;
        response->error_code = -2;
        response->message = "path collision detected before response: " + reason;
        // The winners are counted but none of their trajectories is returned, and the selected
        // index stays -1.
        response->winner_count = static_cast<std::int32_t>(winners.size());
        response->all_attempts = static_cast<std::int32_t>(stats.total_attempts);
        response->success_attempts = static_cast<std::int32_t>(stats.success_count);
        response->debug_json = summary(
          false, "final_path_verify_failed",
          {{"error_code", -2}, {"final_path_verify", record}, {"message", response->message}});
        response->chrome_trace_json = trace_json;
        logServiceEnd(
          logger, false, elapsedMs(start), "path verify failed",
          {{"verify_msg", reason}, {"sampled_states", std::to_string(sampled_states)}});
        return;
      }
    } else if (!dump_dir.empty()) {
      // Records that the check was off, so that a dump without a result is not read as a check
      // that passed.
      metadata["final_path_verify"] = {{"enabled", false}, {"step_rad", verify_step}};
      _dumpTrajectoryMetadata(dump_dir, metadata);
    }

    // The time-optimal timing is sampled; a controller that plays a quintic
    // between the samples swings past the limits where the timing switches
    // inside an interval. What is returned plays within the arm's own limits
    // (slower as a whole where it must), as the joint moves do.
    const auto playable = [this](moveit_msgs::msg::RobotTrajectory & trajectory) {
        // Holds its own shared pointer, so the model stays alive during the fit. Without a model
        // the trajectory keeps its planned timing.
        const moveit::core::RobotModelConstPtr model = robot_model_;
        if (!model) {
          return;
        }
        try {
          auto & jt = trajectory.joint_trajectory;
          zek_master::fitPlanToPlayedLimits(jt, zek_master::trajectoryJointLimits(jt, model, 1.0, 1.0));
        } catch (const std::exception &) {
          // A joint the model does not know: the trajectory goes as planned.
        }
      };
    // A copy, so the fit leaves `selected.plan`, and `raw_plan` which refers to it, as planned.
    moveit_msgs::msg::RobotTrajectory sent = selected.plan.trajectory_;
    playable(sent);

    // ---- display plan
    {
      // The exclusive lock keeps readers from seeing a plan whose trajectory is not yet replaced
      // by the fitted one. The block ends before publishing, so the lock is not held during that
      // call.
      std::unique_lock<std::shared_mutex> lock(display_plan_mutex_);
      *display_plan_ = selected.plan;
      display_plan_->trajectory_ = sent;
    }
    if (visualizer_) {
      visualizer_->pubDisplayTrajectory();
    }

    // ---- response
    response->success = true;
    response->message = message;
    response->error_code = selected.error_code;
    if (!target_is_joints) {
      // The pose search may have found no match and then gives an index outside the list. The call
      // still succeeds and returns the trajectory, but reports -1 and no selected candidate.
      if (selected_index < prepared.candidates.size()) {
        response->selected_index = static_cast<std::int32_t>(selected_index);
        response->selected_candidate = _linkPoseCandidateToMsg(prepared.candidates[selected_index]);
      } else {
        response->selected_index = -1;
      }
    } else {
      response->selected_index = static_cast<std::int32_t>(selected_index);
    }
    response->trajectory = sent;
    response->winner_candidate_indices.clear();
    response->winner_candidates.clear();
    response->winner_trajectories.clear();
    // Indices and trajectories get one entry per winner and stay aligned. Candidates are added
    // only in candidate mode and for an index within the list, so `winner_candidates` can be
    // shorter and must not be assumed to line up with the other two.
    for (const auto & winner : winners) {
      response->winner_candidate_indices.push_back(static_cast<std::int32_t>(winner.candidate_index));
      if (!target_is_joints && winner.candidate_index < prepared.candidates.size()) {
        response->winner_candidates.push_back(_linkPoseCandidateToMsg(prepared.candidates[winner.candidate_index]));
      }
      response->winner_trajectories.push_back(winner.plan.trajectory_);
      // Fits the copy inside the response, so every returned winner gets the same treatment as the
      // selected plan.
      playable(response->winner_trajectories.back());
    }
    response->winner_count = static_cast<std::int32_t>(response->winner_trajectories.size());
    // On success the attempt counts come from the selected result; the failure answers take them
    // from the batch statistics.
    response->all_attempts = selected.batch_attempt_count;
    response->success_attempts = selected.batch_success_count;
    response->total_loss = selected.total_loss;
    response->position_loss = selected.position_loss;
    response->joint_loss = selected.joint_loss;
    response->orientation_loss = selected.orientation_loss;
    response->smoothness_loss = selected.smoothness_loss;
    response->debug_json = summary(true, "", nlohmann::json::object());
    response->chrome_trace_json = trace_json;

    if (!dump_dir.empty()) {
      const auto & final_path = response->trajectory.joint_trajectory;
      // The metadata keeps the summary as it stood before these last files were written.
      metadata["debug_json"] = response->debug_json;
      metadata["point_counts"]["final_before_send"] = static_cast<std::uint64_t>(final_path.points.size());
      _dumpTrajectoryMetadata(dump_dir, metadata);
      _dumpJointTrajectory(
        dump_dir, "final_before_send", final_path, wholeTrajectorySegments(final_path.points.size()),
        {{"note", "parallel plan final geometric trajectory after final path verify"}});
    }
    // Built a second time so that the elapsed time in the response includes writing the dumps.
    response->debug_json = summary(true, "", nlohmann::json::object());

    logServiceEnd(
      logger, true, elapsedMs(start), "selected " + formatCandidateIndex(response->selected_index),
      {{"attempts",
         std::to_string(response->success_attempts) + "/" + std::to_string(response->all_attempts) + " successful"},
       {"trajectory", std::to_string(response->trajectory.joint_trajectory.points.size()) + " points"},
       {"loss",
         "total=" + formatFixed(response->total_loss, 4) + ", pos=" + formatFixed(response->position_loss, 4) +
         ", joint=" + formatFixed(response->joint_loss, 4) + ", smooth=" + formatFixed(response->smoothness_loss, 4)}});
  } catch (const std::exception & e) {
    // Nothing above is meant to throw; the caller still gets an answer and
    // the node keeps serving if something does.
    const auto message = std::string("parallel plan failed: ") + e.what();
    *response = nimbulon_zek_protocol::srv::ParallelPlanToCandidates::Response();
    // The response was replaced by a fresh one just above, so winners or trajectories filled in
    // before the exception do not go out with a failed answer.
    response->success = false;
    response->error_code = 99999;
    response->selected_index = -1;
    response->message = message;
    logServiceEnd(
      logger, false, elapsedMs(start), "planning failed",
      {{"target_type", target_is_joints ? "joints" : "pose"}, {"error", message}});
  }
}
