// ForceApproachPick: plan an approach plus a force descent to the best
// candidate, assemble and time the whole trajectory (settle, retreat), send
// it as one goal and close the gripper once at the contact.
//
// The gripper is real to the people beside the arm. It closes at most once
// per goal and only while THIS goal's trajectory runs: every grasp clock
// starts when the controller accepted the goal, which happens under the
// execution lock, so no other goal's motion can be running; the arrival test
// fires only once the controller's own timeline has reached the contact
// point; and the signal is shut for good before the lock is released.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include "std_msgs/msg/bool.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

#include "controller_send.hpp"
#include "force_approach_assembly.hpp"
#include "grasp_segment_timing.hpp"
#include "grasp_signal.hpp"
#include "move_group_master_internal.hpp"

namespace
{
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using trajectory_msgs::msg::JointTrajectory;

// Carries one force-pick goal from acceptance to its result. The handlers only accept, cancel or
// start; the body then plans, finds the contact and the tool axis, adds settle and retreat points,
// sets the times, settles the force YAML, sends the trajectory and reports. The gripper can be
// closed on two paths, by joint feedback at the contact or by a timer thread behind it, and both
// go through one shared PickGrasp. Its values have to be complete before the send, because other
// threads read them from then on.
constexpr const char * kPrefix = "[ForceApproachPick]";

int64_t elapsedMs(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

double pointSeconds(const JointTrajectory & trajectory, size_t index)
{
  // An index past the end gives 0 seconds instead of reading outside the vector, so a caller that
  // must tell the two apart has to check the index itself.
  if (index >= trajectory.points.size()) {
    return 0.0;
  }
  const auto & d = trajectory.points[index].time_from_start;
  // Joins the two integer parts of the stamp: 2 s and 500000000 ns give 2.5.
  return d.sec + d.nanosec * 1e-9;
}

int jsonInt(const json & report, const char * key, int fallback)
{
  // A missing key or a value of another type gives the fallback instead of an exception. The body
  // relies on this when nothing was sent and the report is still an empty object.
  const auto it = report.find(key);
  return it != report.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

std::string jsonString(const json & report, const char * key, const std::string & fallback)
{
  const auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : fallback;
}

/// The per-goal grasp state shared by the body, the controller feedback
/// (executor threads) and the fallback thread. Held by shared pointer: a
/// feedback callback still in flight when the send returns keeps it alive.
struct PickGrasp
{
  zek_master::GraspSignalOnce signal;
  // Marked by the send's acceptance callback. Until then deadlineAfter has no deadline to give,
  // which both grasp paths treat as not yet due, so time spent waiting for the controller does not
  // count.
  zek_master::GoalAcceptanceClock acceptance;
  // Set when the body stops the fallback thread and read in that thread's loop, hence atomic.
  std::atomic<bool> done{false};
  /// The contact point in the sent trajectory's joint order; empty when it
  /// could not be put in group order (only the fallback can grasp then).
  std::vector<double> target;
  // This default and the timeout below are replaced from the goal or the configuration before the
  // send. Nothing writes them afterwards, which is why the reading threads take no lock.
  double tolerance{0.01};
  double timeout{2.0};
  /// Planned time of the contact point from the start of the trajectory.
  double suffix_end_time{0.0};
  std::function<bool()> is_canceled;
  std::function<void(const std::string &)> publish;

  void trigger(const char * reason)
  {
    // A goal being canceled is being stopped: the tool is not where the
    // grasp belongs.
    if (is_canceled && is_canceled()) {
      return;
    }
    signal.fire(reason, publish);
  }

  /// The arrival test: one pass over the joints, no allocation, no lock.
  void onFeedback(const std::vector<double> & actual)
  {
    // Once the signal has fired, further feedback costs only this test. A message with fewer
    // joints than the target is ignored, since the loop below indexes it by the target's size.
    if (signal.fired() || target.empty() || actual.size() < target.size()) {
      return;
    }
    // Points just before the contact lie within the tolerance too: the
    // controller must have reached the contact on its own timeline first.
    const auto reached = acceptance.deadlineAfter(suffix_end_time);
    if (!reached || Clock::now() < *reached) {
      return;
    }
    // The worst single joint decides, not a sum or an average: with a tolerance of 0.01, errors of
    // 0.004 and 0.012 rad do not count as arrival. The comparison is index by index, so the
    // feedback must use the joint order of the target.
    double worst = 0.0;
    for (size_t i = 0; i < target.size(); ++i) {
      worst = std::max(worst, std::fabs(actual[i] - target[i]));
    }
    if (tolerance >= worst) {
      trigger("feedback-suffix-arrival");
    }
  }

  // Covers the case where feedback never comes within tolerance. With the contact planned at 6.5 s
  // and a timeout of 2 s, it triggers 8.5 s after acceptance. The loop ends early when the
  // feedback path has fired or the body sets done.
  void watchTimeout()
  {
    while (!done.load() && !signal.fired()) {
      const auto deadline = acceptance.deadlineAfter(suffix_end_time + timeout);
      if (deadline && Clock::now() >= *deadline) {
        trigger("timeout-fallback");
        return;
      }
      // The sleep bounds two delays: the fallback may trigger about 20 ms late, and the join in
      // the body may wait about as long for the thread to notice done.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};
}  // namespace

rclcpp_action::GoalResponse MoveGroupMaster::_handleForceApproachPickGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const ForceApproachPick::Goal> goal)
{
  // The goal is used for the log text alone, and a null one is logged as no candidates and an
  // empty profile. Its contents are not checked here; unusable candidates show up as a failed plan
  // in the body.
  return _acceptGoal(
    "[ForceApproachPick Action] goal accepted candidates=" +
    std::to_string(goal ? goal->candidate_set.candidates.size() : size_t{0}) + " force_profile=\"" +
    (goal ? goal->force_profile : std::string()) + "\"");
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleForceApproachPickCancel(
  std::shared_ptr<GoalHandle<ForceApproachPick>> /*goal_handle*/)
{
  return _acceptCancel("[ForceApproachPick Action] cancel requested");
}

void MoveGroupMaster::_handleForceApproachPickAccepted(std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle)
{
  _startGoalBody(goal_handle, &MoveGroupMaster::_executeForceApproachPickAction);
}

void MoveGroupMaster::_executeForceApproachPickAction(std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle)
{
  const auto start = Clock::now();
  const uint64_t request_id = zek_master::nextRequestId();
  const auto id = static_cast<unsigned long long>(request_id);
  const auto logger = get_logger();
  const auto & cfg = force_approach_defaults_;
  auto result = std::make_shared<ForceApproachPick::Result>();
  result->success = false;
  result->planned = false;
  result->executed = false;
  result->grasp_triggered = false;
  // These first values describe a goal that did nothing, so an early exit need only change the
  // fields it knows better.
  result->error_code = 99999;
  result->selected_index = -1;
  result->result_code = 0;
  result->result_code_name = "UNKNOWN";
  result->controller_error_code = -1;

  const auto goal = goal_handle->get_goal();
  // The goal's own profile wins over the configured one. The name is settled once here because the
  // dumps and the later profile lookup both use it.
  const std::string requested_profile = goal->force_profile.empty() ? cfg.force_profile : goal->force_profile;
  const auto is_canceled = _cancelPredicate(goal_handle);

  // An action goal can reach only one final state. The flag is raised before the call, so if
  // ending the goal throws, the handlers at the bottom do not try a second time.
  bool ended = false;
  const auto endGoal = [&](const char * how) {
      if (ended) {
        return;
      }
      ended = true;
      try {
        if (std::string(how) == "succeed") {
          goal_handle->succeed(result);
        } else if (std::string(how) == "canceled") {
          goal_handle->canceled(result);
        } else {
          goal_handle->abort(result);
        }
      } catch (const std::exception & e) {
        RCLCPP_ERROR(logger, "%s[id=%llu] could not end goal (%s): %s", kPrefix, id, how, e.what());
      }
    };
  const auto publishPickFeedback = [&](const std::string & stage, bool grasped, const std::string & text,
      float progress) {
      auto feedback = std::make_shared<ForceApproachPick::Feedback>();
      feedback->stage = stage;
      feedback->progress = progress;
      feedback->planned = result->planned;
      // Derived from the stage text, so renaming the "executing" stage would also change this
      // field for clients.
      feedback->executing = stage.find("executing") != std::string::npos;
      feedback->grasp_triggered = grasped;
      feedback->message = text;
      // A failed progress message is logged and dropped; without this it would reach the outer
      // handler and abort a goal whose arm may be moving.
      try {
        goal_handle->publish_feedback(feedback);
      } catch (const std::exception & e) {
        RCLCPP_WARN(logger, "%s[id=%llu] feedback not published: %s", kPrefix, id, e.what());
      }
    };
  const auto close = [&](bool ok, const zek_master::LogFields & fields) {
      zek_master::logServiceEnd(logger, ok, elapsedMs(start), result->message, fields);
    };
  const auto cancelEarly = [&](const std::string & text) {
      result->message = text;
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      endGoal("canceled");
      close(false, {});
    };
  // Leaves error_code alone, so a caller with a better code than the initial one must set it
  // before calling.
  const auto abortEarly = [&](const std::string & text) {
      result->message = text;
      endGoal("abort");
      close(false, {});
    };

  zek_master::logServiceBegin(
    logger, request_id, cfg.action_name.c_str(),
    "plan force approach, execute, and grasp at approach end (feedback-triggered)",
    {{"candidates", std::to_string(goal->candidate_set.candidates.size())}, {"force_profile", requested_profile},
      {"controller", cfg.follow_joint_trajectory_action}});

  try {
    // Only a cancel the client asked for ends the goal canceled; one the
    // node's stopping raised ends it aborted.
    if (goal_handle->is_canceling()) {
      cancelEarly("canceled before planning");
      return;
    }
    if (is_canceled()) {
      abortEarly(zek_master::kStoppedBeforePlanning);
      return;
    }
    publishPickFeedback("planning", false, "", 0.1f);

    // ---- whole-solution planning
    ParallelPlanner::PlanningResult approach;
    LinkPosePrepareResult prepared;
    uint64_t selected_index = 0;
    std::string resolved_profile;
    JointTrajectory combined;
    geometry_msgs::msg::PoseStamped final_pose;
    json debug = json::object();
    std::string plan_message;
    std::string trace;
    // Everything the later steps need comes back through the reference arguments. The cancel
    // predicate goes in as well, so the planner has the means to stop early.
    const bool planned = _planForceApproachToCandidateSet(
      goal->candidate_set, goal->force_profile, approach, prepared, selected_index, resolved_profile, combined,
      final_pose, debug, plan_message, trace, goal->planning_mode, is_canceled);
    // Keys are added to debug further down, and indexing a JSON array or number by key throws, so
    // anything but an object is replaced here.
    if (!debug.is_object()) {
      debug = json::object();
    }
    result->planned = planned;
    // Kept aside because the header is written again before the send, which uses this text when
    // the assembly asks for no rebuild.
    const std::string planned_yaml = combined.header.frame_id;
    result->debug_json = zek_master::dumpJsonText(debug);
    // Three endings meet here: the client canceled, the plan succeeded but the node is stopping,
    // or the planning itself failed. The client's cancel is tested first so that it is not
    // reported as a planning failure.
    if (!planned || is_canceled()) {
      if (goal_handle->is_canceling()) {
        cancelEarly("canceled before execution");
      } else if (planned) {
        abortEarly(zek_master::kStoppedBeforeExecution);
      } else {
        // Zero would read as if no error had been given, so a failed plan without a code reports
        // -1.
        result->error_code = approach.error_code != 0 ? approach.error_code : -1;
        abortEarly(plan_message);
      }
      return;
    }
    // An index outside the candidate list is not passed on; the result then keeps -1 and an empty
    // candidate.
    if (selected_index < prepared.candidates.size()) {
      result->selected_index = static_cast<int32_t>(selected_index);
      result->selected_candidate = _linkPoseCandidateToMsg(prepared.candidates[selected_index]);
    }

    const JointTrajectory & raw_approach = approach.plan.trajectory_.joint_trajectory;
    const size_t approach_points = raw_approach.points.size();
    // The code below reads point approach_points - 1 of the combined trajectory. With zero points
    // that index would wrap around, and with a shorter trajectory it would lie past the end.
    if (approach_points == 0 || combined.points.size() < approach_points) {
      abortEarly("invalid approach/force trajectory sizing");
      return;
    }

    // ---- dumps of the planner's output
    const std::string dump_dir =
      _createTrajectoryDumpDirectory("force_approach_pick", request_id, zek_master::service_timestamp);
    json metadata = json::object();
    // An empty directory name switches off every dump in this body. The metadata object grows from
    // stage to stage and is handed to the dump again each time, so a run that stops halfway has
    // already passed on what was known.
    if (!dump_dir.empty()) {
      metadata["format_version"] = 1;
      metadata["request_id"] = request_id;
      metadata["service_timestamp"] = zek_master::service_timestamp;
      metadata["action"] = "force_approach_pick";
      metadata["planning_mode"] = goal->planning_mode.empty() ? "default" : goal->planning_mode;
      metadata["force_profile"] = requested_profile;
      metadata["resolved_force_profile"] = resolved_profile;
      metadata["controller"] = cfg.follow_joint_trajectory_action;
      metadata["selected_index"] = selected_index;
      metadata["point_counts"] = {{"raw_approach", approach_points}, {"combined_initial", combined.points.size()}};
      metadata["retiming"] = {
        {"trajectory_timing_mode", cfg.trajectory_timing_mode},
        {"position_velocity_scaling", cfg.position_velocity_scaling},
        {"force_velocity_scaling", cfg.force_velocity_scaling},
        {"acceleration_scaling", cfg.acceleration_scaling}, {"min_dt_floor_sec", 0.02}};
      metadata["robot"] = {{"group", planning_group_}, {"base_frame", arm_reference_frame_}, {"ee_link", "link6"}};
      const auto & contact = goal->candidate_set.contact_point;
      metadata["contact_point"] = {{"frame_id", contact.header.frame_id}, {"x", contact.point.x},
        {"y", contact.point.y}, {"z", contact.point.z}};
      if (selected_index < prepared.candidates.size()) {
        metadata["selected_candidate"] =
          MoveGroupUtillizer::JsonConverter::poseToJson(prepared.candidates[selected_index].pose);
      }
      _dumpTrajectoryMetadata(dump_dir, metadata);
      _dumpJointTrajectory(
        dump_dir, "raw_approach", raw_approach, json::array({zek_master::segmentToJson("approach", 0, approach_points)}),
        json::object());
      // The segments share their border index: 40 approach points out of 55 give 0 to 40 for the
      // approach and 40 to 55 for the force suffix.
      _dumpJointTrajectory(
        dump_dir, "combined_initial", combined,
        json::array({zek_master::segmentToJson("approach", 0, approach_points),
          zek_master::segmentToJson("force_suffix", approach_points, combined.points.size())}),
        json::object());
    }

    // ---- grasp target and motion directions
    const std::vector<std::string> joint_names = monitor_->getJointNames();
    std::vector<double> approach_end;
    std::string reorder_error;
    // The robot state takes its values in the group's joint order, which may differ from the order
    // in the trajectory. Without the reorder, the tool axis below could belong to another pose.
    if (!zek_master::reorderPositionsToGroupOrder(
        combined, combined.points[approach_points - 1].positions, joint_names, approach_end, reorder_error,
        "force approach pick trigger point"))
    {
      abortEarly(reorder_error);
      return;
    }
    const moveit::core::JointModelGroup * group = monitor_->getJointModelGroupPtr();
    auto state = std::make_shared<moveit::core::RobotState>(monitor_->getRobotState());
    if (!group) {
      abortEarly("joint model group unavailable");
      return;
    }
    const auto grasp = std::make_shared<PickGrasp>();
    {
      const size_t last = combined.points.size() - 1;
      std::vector<double> ordered;
      std::string error;
      // Only the success of this reorder matters. The stored target keeps the trajectory's own
      // order, because that is what onFeedback compares against, and the reordered copy is
      // dropped.
      if (zek_master::reorderPositionsToGroupOrder(
          combined, combined.points[last].positions, joint_names, ordered, error,
          "force approach pick grasp trigger (suffix end)"))
      {
        grasp->target = combined.points[last].positions;
      } else {
        RCLCPP_WARN(
          logger, "%s[id=%llu] suffix end joint ordering failed (%s); grasp will rely on timeout-fallback only",
          kPrefix, id, error.c_str());
      }
    }
    // Puts the model at the last approach point, where the straight descent begins. The link
    // transforms follow only after update(), so the axis has to be read after it.
    state->setJointGroupPositions(group, approach_end);
    state->update();
    Eigen::Vector3d z = state->getGlobalLinkTransform("link6").linear().col(2);
    if (z.squaredNorm() > 0.0) {
      z.normalize();
    }
    // The descent is reported along link6's z axis, and the axis given to the force YAML is its
    // opposite: a tool z of (0, 0, -1) gives (0, 0, 1). Flipping this sign would reverse the
    // commanded force.
    const Eigen::Vector3d force_axis = -z;
    // The report gives the directions in the arm reference frame (planning
    // has already placed the candidates through it, so the model knows it).
    Eigen::Isometry3d to_model;
    std::string frame_error;
    (void)zek_master::referenceFrameInModel(*state, arm_reference_frame_, to_model, frame_error);
    // For a rotation the transpose is the inverse, so this takes the axis from the model frame
    // into the reference frame. With a reference frame turned 90 degrees about z, a model axis of
    // (1, 0, 0) is reported as (0, -1, 0).
    const Eigen::Vector3d z_reported = to_model.linear().transpose() * z;
    const json directions = zek_master::motionDirectionsToJson(
      arm_reference_frame_, z_reported, -z_reported, "link6_z_at_suffix_start", "reverse_suffix_direction");
    debug["motion_directions"] = directions;
    debug["suffix_direction"] = directions["suffix"];
    debug["retreat_direction"] = directions["retreat"];
    debug["force_axis"] =
      zek_master::directionToJson(-z_reported, arm_reference_frame_, "rokae_force_yaml_axis");

    // The profile the planner applied: the goal's, else the configured one.
    json profile_request = json::object();
    profile_request["force_profile"] = requested_profile;
    std::string profile_name;
    std::string profile_error;
    const auto profile = _forceProfileFromRequest(profile_request, profile_name, profile_error);

    // ---- settle, retreat, timing
    zek_master::ForceApproachAssembly assembly;
    // The assembly works on its own copy. From here on its index fields, not approach_points, tell
    // where the approach, contact and settle end, because later steps can add or resample points.
    assembly.trajectory = combined;
    assembly.reset(approach_points);
    zek_master::ForceApproachTimingContext timing;
    // The context holds plain pointers to the settings and the joint group, so it must not outlive
    // this function's use of them.
    timing.settings = &cfg;
    timing.model = move_group_ ? move_group_->getRobotModel() : state->getRobotModel();
    timing.group = group;
    timing.request_id = request_id;
    timing.logger = logger;
    // The position function gets its own robot state, so the poses it tries do not disturb the one
    // used above.
    timing.link6_position = zek_master::makeLink6PositionFn(
      std::make_shared<moveit::core::RobotState>(*state), group, joint_names, "force approach pick retreat fk");
    // Settle comes before retreat because both append at the end: the arm first holds at the
    // contact and then leaves it. Swapped, the force band would no longer end where the retreat
    // begins.
    zek_master::appendSettlePoints(assembly, cfg);
    zek_master::appendRetreatPoints(assembly, timing);
    // Captures by reference, so each dump shows the indices as they stand at the time of the call,
    // not as they were before the timing.
    const auto stageExtra = [&](const char * note) {
        json extra = {{"contact_index", assembly.suffix_last}, {"force_end_index", assembly.settle_end},
          {"motion_directions", directions}};
        if (note) {
          extra["note"] = note;
        }
        return extra;
      };
    const auto dumpStage = [&](const char * stage, json extra) {
        if (dump_dir.empty()) {
          return;
        }
        _dumpJointTrajectory(
          dump_dir, stage, assembly.trajectory,
          zek_master::forceApproachSegmentsJson(
            assembly.approach_end, assembly.suffix_last, assembly.settle_end, assembly.count()),
          extra);
      };
    {
      json extra = stageExtra(nullptr);
      extra["retreat_points_added"] = assembly.retreat_points;
      extra["retreat_distance_requested_m"] = assembly.retreat_requested_m;
      extra["retreat_distance_actual_m"] = assembly.retreat_actual_m;
      dumpStage("combined_before_totg", extra);
    }
    const auto timed = zek_master::timeForceApproachSegments(assembly, timing);
    const size_t A = assembly.approach_end;
    const double approach_end_time = A > 0 ? pointSeconds(assembly.trajectory, A - 1) : 0.0;
    if (!dump_dir.empty()) {
      metadata["totg"] = timed.report;
      metadata["retiming"]["trajectory_timing_mode"] = timed.mode;
      _dumpTrajectoryMetadata(dump_dir, metadata);
    }
    dumpStage("after_totg", stageExtra("after segmented TOTG, before final min-dt floor"));
    zek_master::enforceForceApproachMinDt(assembly.trajectory, request_id, logger);

    // All three are read after timing. With A 40, S 54, E 60 and N 75, points 0 to 39 are the
    // approach, 40 to 54 the force descent with the contact at 54, 55 to 59 the settle and 60 to
    // 74 the retreat.
    const size_t S = assembly.suffix_last;
    const size_t E = assembly.settle_end;
    const size_t N = assembly.count();
    if (!grasp->target.empty() && S < N) {
      // Resampling may have moved the contact's index; its positions stay.
      grasp->target = assembly.trajectory.points[S].positions;
    }
    // Read after the min-dt step, which can move the stamps. The grasp clocks compare against this
    // time, so it has to be the one the controller is sent.
    const double suffix_end_time = S < N ? pointSeconds(assembly.trajectory, S) : 0.0;
    // A rebuilt text has N items and a force band of [A, E), so the ramp runs through the descent
    // and the settle while the retreat carries no force. Without a rebuild the planner's text is
    // used as it came.
    assembly.trajectory.header.frame_id =
      assembly.rebuild_yaml ? _buildRokaeForceFrameIdYaml(A, E, N, force_axis, profile) : planned_yaml;
    if (!dump_dir.empty()) {
      metadata["events"] = {{"approach_end_index", A > 0 ? A - 1 : 0}, {"force_start_index", A},
        {"suffix_end_index", S}, {"settle_start_index", S + 1}, {"force_end_index", E},
        {"retreat_start_index", E}, {"final_point_count", N}};
      metadata["point_counts"]["final_before_send"] = N;
      metadata["motion_directions"] = directions;
      metadata["force_axis"] = debug["force_axis"];
      metadata["debug_json"] = debug;
      _dumpTrajectoryMetadata(dump_dir, metadata);
    }
    dumpStage("final_before_send", stageExtra("final controller trajectory after min-dt floor and YAML rebuild"));

    // ---- execution with the grasp at the contact
    result->error_code = 1;
    result->message = "planned; executing force approach with grasp at contact";
    publishPickFeedback("executing", false, result->message, 0.5f);

    // Zero, a negative number or NaN in the goal means not set and takes the configured value;
    // 0.02 would be used as given. The timeout below follows the same rule.
    grasp->tolerance = goal->grasp_trigger_tolerance_rad > 1e-9 ? goal->grasp_trigger_tolerance_rad :
      cfg.grasp_trigger_tolerance_rad;
    grasp->timeout = goal->grasp_arrival_timeout_sec > 1e-9 ? goal->grasp_arrival_timeout_sec :
      cfg.grasp_arrival_timeout_sec;
    grasp->suffix_end_time = suffix_end_time;
    grasp->is_canceled = is_canceled;
    const bool close_value = cfg.grasp_close_value;
    const std::string topic = cfg.grasp_enable_topic;
    auto publisher = grasp_signal_publisher_;
    // Everything is captured by value, because a late feedback callback can keep PickGrasp, and
    // with it this function, alive after the body's locals are gone.
    grasp->publish = [publisher, close_value, topic, logger, id](const std::string & reason) {
        std_msgs::msg::Bool message;
        message.data = close_value;
        if (publisher) {
          publisher->publish(message);
        }
        RCLCPP_INFO(
          logger, "%s[id=%llu] grasp signal published (data=%s -> close) via %s to %s", kPrefix, id,
          close_value ? "true" : "false", reason.c_str(), topic.c_str());
      };

    json report = json::object();
    std::string send_message;
    bool executed = false;
    {
      // The wait for another motion gives up when the goal is canceled, and the lock then comes
      // back unowned. That is why ownership is tested before anything is sent.
      auto lock = zek_master::lockUnlessCanceled(execution_mutex_, *execution_turns_, is_canceled);
      if (lock.owns_lock()) {
        // Started before the send but idle until the goal is accepted. It is declared after the
        // lock, so it is destroyed first if the send throws, while the lock is still held.
        zek_master::JoiningThread fallback(
          [grasp]() {grasp->watchTimeout();}, [grasp]() {grasp->done.store(true);});
        // Does not return until the motion has ended or failed. Both callbacks hold the shared
        // pointer by value, and the acceptance callback is what starts the two grasp clocks.
        executed = _sendFollowJointTrajectory(
          cfg.follow_joint_trajectory_action, assembly.trajectory, cfg.wait_server_timeout_sec,
          cfg.result_timeout_sec, report, send_message, is_canceled,
          [grasp](const std::vector<double> & actual) {grasp->onFeedback(actual);}, cfg.start_state_tolerance_rad,
          [grasp]() {grasp->acceptance.markAccepted();});
        fallback.stopAndJoin();
        // Nothing closes the gripper once this goal's motion is over, even a
        // feedback callback still in flight.
        grasp->signal.block();
      } else {
        grasp->signal.block();
        send_message = goal_handle->is_canceling() ? "cancel requested while waiting for another motion to finish" :
          zek_master::kStoppedBeforeExecution;
      }
    }

    // Read once, after the signal is blocked, so the result, the debug data, the log and the final
    // feedback all give the same answer.
    const bool grasped = grasp->signal.published();
    result->executed = executed;
    result->grasp_triggered = grasped;
    result->result_code = jsonInt(report, "result_code", 0);
    result->result_code_name = jsonString(report, "result_code_name", "UNKNOWN");
    result->controller_error_code = jsonInt(report, "error_code", -1);
    result->controller_error_string = jsonString(report, "error_string", "");
    // This is the trajectory as handed to the sender, with settle and retreat points, final times
    // and the force YAML in its header.
    result->trajectory = assembly.trajectory;

    debug["approach_end_index"] = A;
    debug["approach_end_time_sec"] = approach_end_time;
    debug["suffix_end_index"] = S;
    debug["suffix_end_time_sec"] = suffix_end_time;
    debug["grasp_trigger_tolerance_rad"] = grasp->tolerance;
    debug["grasp_arrival_timeout_sec"] = grasp->timeout;
    debug["grasped"] = grasped;
    if (grasped) {
      debug["grasp_reason"] = grasp->signal.reason();
    }
    debug["settle_points"] = assembly.settle_points;
    debug["force_end_index"] = E;
    debug["enable_retreat"] = cfg.enable_retreat;
    debug["retreat_points"] = assembly.retreat_points;
    debug["retreat_distance_requested_m"] = assembly.retreat_requested_m;
    debug["retreat_distance_actual_m"] = assembly.retreat_actual_m;
    // The timing report may lack this entry, and an empty object then stands in for it.
    debug["descent_speed_cap"] = timed.report.value("descent_speed_cap", json::object());
    if (!dump_dir.empty()) {
      debug["trajectory_dump_dir"] = dump_dir;
      metadata["execution_result"] = {{"success", executed}, {"grasped", grasped},
        {"result_code", result->result_code}, {"result_code_name", result->result_code_name},
        {"controller_error_code", result->controller_error_code},
        {"controller_error_string", result->controller_error_string}};
      metadata["debug_json"] = debug;
      _dumpTrajectoryMetadata(dump_dir, metadata);
    }
    result->debug_json = zek_master::dumpJsonText(debug);

    const char * how = "abort";
    std::string stage = "aborted";
    // Checked before the send's outcome, so a goal the client is canceling ends as canceled even
    // if the motion completed. A stop raised by the node is not a client cancel and falls through
    // to the other branches.
    if (goal_handle->is_canceling()) {
      result->success = false;
      result->message = "canceled during execution";
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      how = "canceled";
      stage = "canceled";
    } else if (executed) {
      result->success = true;
      result->error_code = 1;
      // A motion that completed without a grasp still counts as success, so a client has to read
      // grasp_triggered to know whether the gripper was told to close.
      result->message = grasped ? "force approach executed; grasped at contact point" :
        "force approach executed; WARNING grasp was not triggered";
      // A trajectory that ends under force control may end at the contact,
      // short of its last point: say where the arm stood.
      const auto at_end = report.find("arm_at_end");
      if (at_end != report.end() && at_end->is_object() && at_end->contains("note")) {
        result->message += "; " + at_end->value("note", std::string());
      }
      how = "succeed";
      stage = "succeeded";
    } else {
      result->success = false;
      // Also reached when the execution lock was not obtained; send_message then holds the reason
      // for the wait ending, and the controller fields keep their fallbacks.
      result->error_code = -4;
      result->message = "trajectory execution failed: " + send_message;
    }
    // The final stage goes out before the goal ends: a client that stops
    // listening at the result still sees it.
    publishPickFeedback(stage, grasped, result->message, 1.0f);
    endGoal(how);
    close(
      result->success,
      {{"selected", zek_master::formatCandidateIndex(result->selected_index)}, {"grasped", grasped ? "true" : "false"},
        {"points", std::to_string(N)}, {"controller", result->result_code_name}});
  } catch (const std::exception & e) {
    result->success = false;
    result->message = std::string("force approach failed with an exception: ") + e.what();
    RCLCPP_ERROR(logger, "%s[id=%llu] %s", kPrefix, id, result->message.c_str());
    // An exception can also come after the goal has ended, for instance from the closing log. It
    // is then only logged, since the client already has its result.
    if (!ended) {
      endGoal("abort");
      close(false, {});
    }
  } catch (...) {
    // Catches what does not derive from std::exception, so that such a throw still ends the goal
    // and does not leave the client waiting.
    result->success = false;
    result->message = "force approach failed with an unknown exception";
    RCLCPP_ERROR(logger, "%s[id=%llu] %s", kPrefix, id, result->message.c_str());
    if (!ended) {
      endGoal("abort");
      close(false, {});
    }
  }
}
