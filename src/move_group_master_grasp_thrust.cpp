// GripperGraspThrust: a short force-controlled thrust along link6's +z, the
// grasp signal at the end of the thrust, a settle and a retreat, sent to the
// arm controller as one trajectory.
//
// The gripper closes on whatever is in front of it, next to people, so the
// grasp signal is given only for this goal's own motion:
//   - its clock starts when the controller ACCEPTS this goal (not when the
//     request leaves), so discovery and acceptance latency never make it early;
//   - it is never given for a goal that was rejected, failed, canceled or never
//     sent, nor after the send returned (GraspSignalOnce is blocked then);
//   - where the controller (or the joint states) reports the arm's positions,
//     it also waits for the arm to be at the thrust end, or stopped on the
//     thrust's path short of it: force control halts the arm where the tool
//     meets the object, and that is where the gripper should close. An arm
//     off that path, still moving, or not yet a tenth of the way along it by
//     the end of the settle gets no signal;
//   - a goal that ran without the grasp signal never reports success: the
//     caller would believe it holds the object;
//   - a goal whose thrust end cannot be named (no suffix point) never grasps.
// Exceptions of MoveIt, the monitor or the timing never leave the goal body:
// the goal aborts with the text, the helper thread is joined and the execution
// lock released on the way out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "moveit/robot_state/conversions.h"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

#include "arm_motion_end.hpp"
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
using trajectory_msgs::msg::JointTrajectoryPoint;

constexpr double kMinDtFloorSec = 0.02;
constexpr double kSettleMinSec = 4.0;
/// Where the arm may be for the grasp, as shares of the thrust's largest joint
/// travel: within this distance of the thrust's path (the planned suffix
/// points, joint-space distance) it is on the path; within it of the thrust end
/// (every joint) it is there.
constexpr double kOnPathShareOfThrust = 0.1;
/// An arm that stopped on the path short of the end has met the object, once
/// it has made this share of the thrust: below it, a stalled controller looks
/// the same as an object touching at the start, and the gripper could close on
/// nothing.
constexpr double kContactMinProgress = 0.1;
/// Stopped: no joint moved more than this share of the thrust between reports
/// of the arm received at least the span apart, the latest of them no older
/// than the freshness bound (a controller that reports seldom, or no longer,
/// says nothing of whether the arm moves now).
constexpr double kStillShareOfThrust = 0.02;
constexpr auto kStillSpan = std::chrono::milliseconds(100);
constexpr auto kReportFreshFor = std::chrono::milliseconds(500);
constexpr double kPathFloorRad = 1e-4;
constexpr double kStillFloorRad = 2e-5;
constexpr auto kGraspPoll = std::chrono::milliseconds(10);

std::string printfDouble(double value)
{
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

double pointSeconds(const JointTrajectoryPoint & point)
{
  return static_cast<double>(point.time_from_start.sec) + static_cast<double>(point.time_from_start.nanosec) * 1e-9;
}

void setSeconds(JointTrajectoryPoint & point, double seconds)
{
  point.time_from_start = zek_master::secondsToDurationMsg(seconds);
}

void zeroDynamics(JointTrajectoryPoint & point)
{
  point.velocities.assign(point.positions.size(), 0.0);
  point.accelerations.assign(point.positions.size(), 0.0);
}

json vectorJson(const Eigen::Vector3d & v)
{
  return json{{"x", v.x()}, {"y", v.y()}, {"z", v.z()}};
}

int64_t elapsedMs(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// The Cartesian path of `waypoints` from `start` under the MoveGroupInterface
/// lock; the fraction MoveIt returned.
double cartesianPath(
  moveit::planning_interface::MoveGroupInterface & move_group, std::mutex & move_group_mutex,
  const std::string & reference_frame, const moveit_msgs::msg::RobotState & start,
  const std::vector<geometry_msgs::msg::Pose> & waypoints, double eef_step, double jump_threshold,
  moveit_msgs::msg::RobotTrajectory & path)
{
  moveit_msgs::msg::MoveItErrorCodes code;
  std::lock_guard<std::mutex> lock(move_group_mutex);
  move_group.setPoseReferenceFrame(reference_frame);
  move_group.setStartState(start);
  return move_group.computeCartesianPath(waypoints, eef_step, jump_threshold, path, false, &code);
}

/// What the grasp-signal thread, the controller's feedback and the body share
/// for one goal.
struct ThrustGraspState
{
  zek_master::GraspSignalOnce signal;
  zek_master::GoalAcceptanceClock accepted;
  std::atomic<bool> done{false};
  std::atomic<bool> feedback_seen{false};
  std::atomic<bool> withheld{false};
  // Set before the send, read-only afterwards.
  /// The planned suffix points, the last one the thrust end.
  std::vector<std::vector<double>> thrust_path;
  double thrust_length{0.0};
  /// The arm's positions from the joint states, in the sent joint order; used
  /// when the controller reports none. May be empty.
  std::function<bool(std::vector<double> &)> joint_state_positions;

  /// The controller's latest report of the arm (executor threads write it),
  /// when it arrived and how many came before it.
  std::mutex feedback_mutex;
  std::vector<double> feedback_positions;
  Clock::time_point feedback_at{};
  uint64_t feedback_count{0};

  // The grasp-signal thread's own, read by the body after the join.
  std::string grasp_reason;
  std::string withheld_reason;
  double progress{0.0};
};

double largestDistance(const std::vector<double> & a, const std::vector<double> & b)
{
  if (a.size() != b.size()) {
    return std::numeric_limits<double>::infinity();
  }
  double worst = 0.0;
  for (size_t j = 0; j < a.size(); ++j) {
    worst = std::max(worst, std::abs(a[j] - b[j]));
  }
  return std::isfinite(worst) ? worst : std::numeric_limits<double>::infinity();
}

/// The monitor's latest joint values in `names` order; empty when a name is
/// not a joint of the group.
std::function<bool(std::vector<double> &)> jointStatePositionsIn(
  const std::shared_ptr<MoveGroupMonitor> & monitor, const std::vector<std::string> & names)
{
  if (!monitor) {
    return {};
  }
  const std::vector<std::string> group_names = monitor->getJointNames();
  std::vector<size_t> index;
  for (const auto & name : names) {
    const auto it = std::find(group_names.begin(), group_names.end(), name);
    if (it == group_names.end()) {
      return {};
    }
    index.push_back(static_cast<size_t>(it - group_names.begin()));
  }
  return [monitor, index](std::vector<double> & out) {
           const std::vector<double> values = monitor->getCurrentJointValues();
           out.clear();
           for (const size_t i : index) {
             if (i >= values.size()) {
               return false;
             }
             out.push_back(values[i]);
           }
           return true;
         };
}

/// Where a joint position lies relative to a path of joint positions: the
/// share of the path's length before its nearest point, and its distance from
/// that point.
struct PathPlace
{
  double progress{0.0};
  double offset{std::numeric_limits<double>::infinity()};
};

PathPlace placeOnPath(const std::vector<std::vector<double>> & path, const std::vector<double> & q)
{
  PathPlace best;
  if (path.empty()) {
    return best;
  }
  const auto nearest = zek_master::nearestOnJointPath(path, q, false);
  const double total = nearest.at.back();
  best.offset = nearest.offset;
  best.progress = total > 0.0 ? nearest.along / total : 1.0;
  return best;
}

/// One report of the arm: its positions, when it arrived and its number.
struct ArmReport
{
  std::vector<double> positions;
  Clock::time_point at{};
  uint64_t sequence{0};
};

/// The arm's latest reported positions: the controller's feedback when it
/// gives any, else the joint states (read now, so each read is a new report).
/// False when nothing reports the arm.
bool reportedArm(ThrustGraspState & state, ArmReport & report)
{
  if (state.feedback_seen.load()) {
    std::lock_guard<std::mutex> lock(state.feedback_mutex);
    report.positions = state.feedback_positions;
    report.at = state.feedback_at;
    report.sequence = state.feedback_count;
    return true;
  }
  if (!state.joint_state_positions || !state.joint_state_positions(report.positions)) {
    return false;
  }
  report.at = Clock::now();
  ++report.sequence;
  return true;
}

/// The controller's feedback of the arm; cheap enough for an executor thread.
void noteArmFeedback(ThrustGraspState & state, const std::vector<double> & actual)
{
  if (state.thrust_path.empty() || actual.size() != state.thrust_path.back().size()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state.feedback_mutex);
    state.feedback_positions.assign(actual.begin(), actual.end());
    state.feedback_at = Clock::now();
    ++state.feedback_count;
  }
  state.feedback_seen.store(true);
}

/// The grasp-signal thread of one goal: waits for the controller's acceptance,
/// then for the thrust end's time counted from it, and (while anything reports
/// the arm) for the arm to be at the thrust end or stopped by contact on the
/// way there; then gives the signal once. Stops without a signal when the send
/// ended or the goal is canceling, and withholds it when the arm is neither by
/// `hold_end`.
void waitAndPublishGraspSignal(
  const std::shared_ptr<ThrustGraspState> & state, const std::function<bool()> & canceling, uint64_t request_id,
  double grasp_time, double hold_end, bool grasp_value, const std::string & topic,
  const rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr & publisher, const rclcpp::Logger & logger)
{
  const auto stop = [&]() {return state->done.load() || canceling();};
  while (!state->accepted.accepted()) {
    if (stop()) {
      return;
    }
    std::this_thread::sleep_for(kGraspPoll);
  }
  const auto deadline = *state->accepted.deadlineAfter(grasp_time);
  const auto give_up = *state->accepted.deadlineAfter(std::max(hold_end, grasp_time));
  const double on_path = std::max(kOnPathShareOfThrust * state->thrust_length, kPathFloorRad);
  const double still = std::max(kStillShareOfThrust * state->thrust_length, kStillFloorRad);
  ArmReport report;
  const auto & positions = report.positions;
  zek_master::ArmStillness stillness(still, kStillSpan, kReportFreshFor);
  PathPlace place;
  while (true) {
    if (stop()) {
      return;
    }
    const auto now = Clock::now();
    if (now < deadline) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kGraspPoll, deadline - now));
      continue;
    }
    if (!reportedArm(*state, report)) {
      state->grasp_reason = "thrust end time (no report of the arm)";
      break;
    }
    place = placeOnPath(state->thrust_path, positions);
    state->progress = place.progress;
    if (largestDistance(positions, state->thrust_path.back()) <= on_path) {
      state->grasp_reason = "thrust end";
      break;
    }
    // Short of the end: contact, once the arm is on the path, has made some
    // of the thrust and has stopped there.
    if (place.offset <= on_path && place.progress >= kContactMinProgress) {
      stillness.note(positions, report.at, report.sequence);
      if (stillness.still(now)) {
        state->grasp_reason = "contact";
        break;
      }
    } else {
      stillness.reset();
    }
    if (now >= give_up) {
      char why[256];
      std::snprintf(
        why, sizeof(why), "the arm was neither at the thrust end nor stopped on its path by the end of the settle "
        "(progress %.2f of the thrust, %.5f rad off its path)", place.progress, place.offset);
      state->withheld_reason = why;
      state->withheld.store(true);
      RCLCPP_WARN(
        logger, "[GripperGraspThrust][id=%llu] grasp signal withheld: %s",
        static_cast<unsigned long long>(request_id), why);
      return;
    }
    std::this_thread::sleep_for(kGraspPoll);
  }
  state->signal.fire(
    state->grasp_reason, [&](const std::string &) {
      std_msgs::msg::Bool message;
      message.data = grasp_value;
      publisher->publish(message);
      RCLCPP_INFO(
        logger, "[GripperGraspThrust][id=%llu] grasp signal published at suffix end %.3fs (data=%s -> %s) to %s",
        static_cast<unsigned long long>(request_id), grasp_time, grasp_value ? "true" : "false",
        grasp_value ? "open" : "close", topic.c_str());
      if (state->grasp_reason == "contact") {
        RCLCPP_INFO(
          logger, "[GripperGraspThrust][id=%llu] the arm stopped at contact %.2f of the way along the thrust",
          static_cast<unsigned long long>(request_id), state->progress);
      }
    });
}
}  // namespace

// ----------------------------------------------------------------------------
// Planning
// ----------------------------------------------------------------------------

bool MoveGroupMaster::_planGripperGraspThrust(
  double thrust_distance_m, const ForceControlDefaults::Profile & profile, GripperGraspThrustPlanResult & result,
  const std::function<bool()> & is_canceled)
{
  result = GripperGraspThrustPlanResult();
  const auto & cfg = grasp_thrust_defaults_;
  const auto fail = [&result](const std::string & message) {
      result.success = false;
      result.message = message;
      result.debug = json::object();
      result.suffix_point_count = 0;
      result.retreat_point_count = 0;
      return false;
    };
  const double x = thrust_distance_m;
  if (!(x > 0.0) || !std::isfinite(x)) {
    return fail("invalid thrust_distance_m: " + printfDouble(x));
  }
  const moveit::core::JointModelGroup * group = monitor_ ? monitor_->getJointModelGroupPtr() : nullptr;
  if (!group) {
    return fail("joint model group is null");
  }
  if (is_canceled && is_canceled()) {
    // The predicate also gives way when the node stops: nobody canceled then.
    return fail(stopping_goal_bodies_.load() ? zek_master::kStoppedBeforeExecution :
      "canceled before cartesian planning");
  }

  // Effective settings.
  const double eef_step = std::max(cfg.cartesian_max_step, 1e-4);
  const double jump_threshold = std::max(cfg.jump_threshold, 0.0);
  const double required_fraction = cfg.require_cartesian_fraction;
  const double v = cfg.thrust_speed_m_per_s > 1e-4 ? cfg.thrust_speed_m_per_s : 1e-4;
  const double vs = cfg.manual_linear_suffix_linear_speed_mps > 0.0 ?
    std::max(cfg.manual_linear_suffix_linear_speed_mps, 1e-4) : v;
  const double vr = std::max(cfg.manual_linear_retreat_linear_speed_mps > 0.0 ?
    cfg.manual_linear_retreat_linear_speed_mps : v, 1e-4);
  const int n = std::max<int32_t>(cfg.waypoint_count, 2);
  std::string retreat_mode = zek_master::toLower(cfg.retreat_mode);
  if (retreat_mode != "reverse_suffix" && retreat_mode != "probe_unload") {
    retreat_mode = "reverse_suffix";
  }
  const bool probe = retreat_mode == "probe_unload";
  const double start_delay = std::max(cfg.retreat_start_delay_sec, 0.02);
  const double retreat_min_dt = std::max(cfg.retreat_min_dt_sec, 0.0);

  // Start state and directions.
  const std::string ee_link = !candidate_defaults_.constraints.end_effector_link.empty() ?
    candidate_defaults_.constraints.end_effector_link : monitor_->getEndEffectorLink();
  moveit::core::RobotState start_state = monitor_->getRobotState();
  start_state.update(false);
  const Eigen::Isometry3d t_ee = start_state.getGlobalLinkTransform(ee_link);
  const Eigen::Isometry3d t6 = start_state.getGlobalLinkTransform("link6");
  const Eigen::Vector3d d = t6.linear().col(2).normalized();
  const Eigen::Vector3d back = -d;
  // Link poses are in the model frame; the Cartesian paths and the direction
  // report are in the arm reference frame.
  Eigen::Isometry3d to_model;
  std::string frame_error;
  if (!zek_master::referenceFrameInModel(start_state, arm_reference_frame_, to_model, frame_error)) {
    return fail(frame_error);
  }
  const Eigen::Isometry3d to_reference = to_model.inverse();
  const json directions = zek_master::motionDirectionsToJson(
    arm_reference_frame_, to_reference.linear() * d, to_reference.linear() * back, "link6_z_at_start",
    "reverse_suffix_direction");

  // The thrust.
  std::vector<geometry_msgs::msg::Pose> waypoints;
  waypoints.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Eigen::Isometry3d pose = t_ee;
    pose.translation() += (static_cast<double>(i) / static_cast<double>(n - 1)) * x * d;
    waypoints.push_back(MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(to_reference * pose));
  }
  moveit_msgs::msg::RobotState start_msg;
  moveit::core::robotStateToRobotStateMsg(start_state, start_msg, true);
  moveit_msgs::msg::RobotTrajectory path;
  const double fraction = cartesianPath(
    *move_group_, move_group_mutex_, arm_reference_frame_, start_msg, waypoints, eef_step, jump_threshold, path);
  if (!std::isfinite(fraction) || fraction < 0.0) {
    return fail("cartesian path computation failed");
  }
  if (required_fraction > fraction + 1e-9) {
    return fail(
      "cartesian fraction " + printfDouble(fraction) + " below required " + printfDouble(required_fraction));
  }
  if (path.joint_trajectory.points.empty()) {
    return fail("cartesian trajectory is empty after computation");
  }
  result.suffix_trajectory = path.joint_trajectory;
  auto & suffix = result.suffix_trajectory;
  const size_t N = suffix.points.size();
  const double t_s_raw = x / vs;
  for (size_t i = 0; i < N; ++i) {
    setSeconds(suffix.points[i], N > 1 ? static_cast<double>(i) / static_cast<double>(N - 1) * t_s_raw : t_s_raw);
    zeroDynamics(suffix.points[i]);
  }

  // The retreat.
  const size_t max_points = static_cast<size_t>(std::max<int32_t>(cfg.retreat_max_points, 0));
  const bool skip = cfg.retreat_skip_initial_same_pose_point && N > 1;
  const size_t available = skip ? N - 1 : N;
  const size_t first = skip ? N - 2 : N - 1;
  const size_t used = cfg.retreat_max_points > 0 && max_points < available ? max_points : available;
  result.retreat_trajectory = suffix;
  auto & retreat = result.retreat_trajectory;
  retreat.points.clear();
  json generation = {{"mode", retreat_mode}, {"method", "reverse_suffix"}};
  const double probe_distance = std::max(cfg.retreat_probe_unload_distance_m, 0.0);
  const double probe_duration = std::max(cfg.retreat_probe_unload_duration_sec, 0.02);
  if (!probe) {
    for (size_t k = 0; k < used; ++k) {
      retreat.points.push_back(suffix.points[first - k]);
    }
  } else {
    JointTrajectoryPoint p0 = suffix.points.back();
    setSeconds(p0, 0.0);
    zeroDynamics(p0);
    retreat.points.push_back(p0);
    const bool include_p1 = cfg.retreat_probe_unload_include_p1;
    generation = {{"mode", retreat_mode}, {"method", include_p1 ? "probe_unload_p0_p1" : "probe_unload_p0_only"},
      {"include_p1", include_p1}, {"distance_m", probe_distance}, {"duration_sec", probe_duration}};
    if (include_p1 && probe_distance > 1e-9) {
      moveit::core::RobotState p0_state(start_state);
      p0_state.setJointGroupPositions(group, p0.positions);
      p0_state.update(false);
      Eigen::Isometry3d target = p0_state.getGlobalLinkTransform(ee_link);
      target.translation() += probe_distance * back;
      moveit_msgs::msg::RobotState p0_msg;
      moveit::core::robotStateToRobotStateMsg(p0_state, p0_msg, true);
      moveit_msgs::msg::RobotTrajectory p1_path;
      const double p1_fraction = cartesianPath(
        *move_group_, move_group_mutex_, arm_reference_frame_, p0_msg,
        {MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(to_reference * target)}, eef_step,
        jump_threshold,
        p1_path);
      generation["cartesian_fraction"] = p1_fraction;
      generation["cartesian_points"] = p1_path.joint_trajectory.points.size();
      if (!std::isfinite(p1_fraction) || p1_fraction + 1e-9 < 1.0 || p1_path.joint_trajectory.points.empty()) {
        return fail("probe_unload retreat P1 cartesian path failed");
      }
      JointTrajectoryPoint p1 = p1_path.joint_trajectory.points.back();
      setSeconds(p1, probe_duration);
      zeroDynamics(p1);
      if (p1.positions.size() != p0.positions.size()) {
        return fail("probe_unload retreat P1 joint size mismatch");
      }
      retreat.points.push_back(p1);
    }
  }
  const size_t M = retreat.points.size();
  if (!probe) {
    const double t_r_raw = x / vr;
    for (size_t k = 0; k < M; ++k) {
      setSeconds(retreat.points[k], M > 1 ? static_cast<double>(k) / static_cast<double>(M - 1) * t_r_raw : 0.0);
    }
  }
  for (auto & point : retreat.points) {
    zeroDynamics(point);
  }

  // Timing of both segments.
  zek_master::GraspThrustTimingInputs inputs;
  inputs.thrust_distance = x;
  inputs.suffix_speed = vs;
  inputs.retreat_speed = vr;
  inputs.retreat_mode = retreat_mode;
  inputs.retreat_start_delay_sec = start_delay;
  inputs.retreat_min_dt_sec = retreat_min_dt;
  inputs.retreat_max_points = static_cast<int32_t>(max_points);
  inputs.retreat_skip_initial_same_pose_point = skip;
  inputs.retreat_available_points = available;
  inputs.retreat_generation = generation;
  zek_master::GraspThrustTimingSettings timing_settings;
  timing_settings.mode = cfg.trajectory_timing_mode;
  timing_settings.manual_min_dt_sec = cfg.manual_linear_min_dt_sec;
  timing_settings.manual_validate_joint_limits = cfg.manual_linear_validate_joint_limits;
  timing_settings.cubic_suffix_velocity_scaling = cfg.rokae_cubic_spline_suffix_velocity_scaling;
  timing_settings.cubic_retreat_velocity_scaling = cfg.rokae_cubic_spline_retreat_velocity_scaling;
  timing_settings.cubic_acceleration_scaling = cfg.rokae_cubic_spline_acceleration_scaling;
  timing_settings.cubic_suffix_max_link6_velocity_mps = cfg.rokae_cubic_spline_suffix_max_link6_velocity_mps;
  timing_settings.cubic_retreat_max_link6_velocity_mps = cfg.rokae_cubic_spline_retreat_max_link6_velocity_mps;
  timing_settings.cubic_max_link6_angular_velocity_radps = cfg.rokae_cubic_spline_max_link6_angular_velocity_radps;
  timing_settings.cubic_tolerance = cfg.rokae_cubic_spline_tolerance;
  timing_settings.cubic_max_iterations = cfg.rokae_cubic_spline_max_iterations;
  timing_settings.cubic_learning_rate = cfg.rokae_cubic_spline_learning_rate;
  timing_settings.cubic_samples_per_segment = cfg.rokae_cubic_spline_samples_per_segment;
  timing_settings.cubic_boundary_zero_velocity = cfg.rokae_cubic_spline_boundary_zero_velocity;
  json timing = zek_master::timeGraspThrustSegments(
    inputs, timing_settings, suffix, retreat, move_group_->getRobotModel(), group, get_logger());
  const std::string final_mode = timing.value("effective_mode", zek_master::normalizeGraspThrustTimingMode(
      cfg.trajectory_timing_mode));
  for (auto * segment : {&suffix, &retreat}) {
    if (segment->points.empty()) {
      continue;
    }
    const double t0 = pointSeconds(segment->points.front());
    if (t0 != 0.0) {
      for (auto & point : segment->points) {
        setSeconds(point, pointSeconds(point) - t0);
      }
    }
  }

  timing["suffix_time_sec"] = suffix.points.empty() ? 0.0 : pointSeconds(suffix.points.back());
  timing["retreat_time_sec"] = retreat.points.empty() ? 0.0 : pointSeconds(retreat.points.back());

  // Settle and merge.
  const double settle = std::max(cfg.grasp_settle_time_sec, kSettleMinSec);
  const size_t S = static_cast<size_t>(std::max<int32_t>(cfg.settle_count, 2));
  double t_s = pointSeconds(suffix.points.back());
  auto & combined = result.combined_trajectory;
  combined.joint_names = path.joint_trajectory.joint_names;
  combined.points.reserve(N + S + M);
  for (size_t i = 0; i < N; ++i) {
    combined.points.push_back(suffix.points[i]);
  }
  zeroDynamics(combined.points.back());
  for (size_t s = 1; s <= S; ++s) {
    JointTrajectoryPoint hold = suffix.points.back();
    setSeconds(hold, t_s + (static_cast<double>(s) / static_cast<double>(S)) * settle);
    zeroDynamics(hold);
    combined.points.push_back(hold);
  }
  for (size_t k = 0; k < M; ++k) {
    JointTrajectoryPoint point = retreat.points[k];
    setSeconds(point, pointSeconds(point) + settle + t_s + start_delay);
    if (k == 0) {
      zeroDynamics(point);
    }
    combined.points.push_back(point);
  }
  size_t adjusted = 0;
  double previous = 0.0;
  for (size_t i = 0; i < combined.points.size(); ++i) {
    double t = pointSeconds(combined.points[i]);
    if (i == 0) {
      if (!std::isfinite(t) || t < 0.0) {
        t = 0.0;
        setSeconds(combined.points[i], t);
        ++adjusted;
      }
    } else if (!std::isfinite(t) || t < previous + kMinDtFloorSec) {
      t = previous + kMinDtFloorSec;
      setSeconds(combined.points[i], t);
      ++adjusted;
    }
    previous = t;
  }

  // What the controller plays between the points stays within the joint
  // limits (scaled as the spline was): the thrust starts from rest and the
  // retreat ends at rest, coincident waypoints are held at rest, and the
  // intervals next to them get the time the joints need. Manual intervals
  // that the settings keep from stretching are refused instead.
  const auto model = move_group_->getRobotModel();
  const bool spline = final_mode == "rokae_cubic_spline";
  const auto segmentLimits = [&](double velocity_scaling) {
      return spline ? zek_master::trajectoryJointLimits(
        combined, model, std::clamp(velocity_scaling, 0.001, 1.0),
        std::clamp(cfg.rokae_cubic_spline_acceleration_scaling, 0.001, 1.0)) :
             zek_master::trajectoryJointLimits(combined, model, 1.0, 1.0);
    };
  const auto suffix_limits = segmentLimits(cfg.rokae_cubic_spline_suffix_velocity_scaling);
  const auto retreat_limits = probe ? zek_master::trajectoryJointLimits(combined, model, 1.0, 1.0) :
    segmentLimits(cfg.rokae_cubic_spline_retreat_velocity_scaling);
  const bool stretch_any = spline || cfg.manual_linear_validate_joint_limits;
  json played = json::object();
  played["suffix"] = zek_master::fitSegmentToJointLimits(
    combined, 0, N, suffix_limits, kMinDtFloorSec, stretch_any);
  // The retreat leaves the settle from rest: the pause before it is at least
  // what the joints need to reach its first point.
  const size_t R = N + S;
  double join = start_delay;
  if (M > 0) {
    const bool retreat_spline = spline && !probe;
    const double needed = zek_master::restToRestJoinSeconds(
      combined, R - 1, R, std::clamp(retreat_spline ? cfg.rokae_cubic_spline_retreat_velocity_scaling : 1.0,
      0.001, 1.0), std::clamp(retreat_spline ? cfg.rokae_cubic_spline_acceleration_scaling : 1.0, 0.001, 1.0),
      model);
    const double have = pointSeconds(combined.points[R]) - pointSeconds(combined.points[R - 1]);
    join = std::max(have, needed);
    if (needed > have) {
      for (size_t k = R; k < combined.points.size(); ++k) {
        setSeconds(combined.points[k], pointSeconds(combined.points[k]) + (needed - have));
      }
    }
    played["retreat"] = zek_master::fitSegmentToJointLimits(
      combined, R, R + M, retreat_limits, kMinDtFloorSec, stretch_any);
  }
  played["retreat_join_sec"] = join;
  // The check of the whole: the suffix, the settle with the join, the retreat.
  const auto peaks = {std::make_pair(zek_master::playedPeak(combined, 0, N, suffix_limits), "suffix"),
    std::make_pair(zek_master::playedPeak(combined, N - 1, std::min(R + 1, combined.points.size()), retreat_limits),
      "settle"),
    std::make_pair(zek_master::playedPeak(combined, R, R + M, retreat_limits), "retreat")};
  for (const auto & [peak, name] : peaks) {
    played[std::string(name) + "_peak"] = {{"velocity_ratio", peak.velocity_ratio},
      {"acceleration_ratio", peak.acceleration_ratio}};
    if (!(peak.ratio() <= 1.0)) {
      const std::string where = zek_master::describePlayedPeak(combined, peak);
      if (!stretch_any) {
        return fail(
          std::string("the ") + name + " leaves the joint limits as the controller plays it (" + where +
          ") and gripper_grasp_thrust.manual_linear.validate_joint_limits is false");
      }
      return fail(std::string("the ") + name + " leaves the joint limits as the controller plays it (" + where + ")");
    }
  }
  timing["played_limits"] = played;
  // The segments report the times they are sent with.
  for (size_t i = 0; i < N; ++i) {
    suffix.points[i] = combined.points[i];
  }
  for (size_t k = 0; k < M; ++k) {
    retreat.points[k] = combined.points[R + k];
    setSeconds(retreat.points[k], pointSeconds(combined.points[R + k]) - pointSeconds(combined.points[R]));
  }
  t_s = pointSeconds(suffix.points.back());
  timing["suffix_time_sec"] = t_s;
  timing["retreat_time_sec"] = retreat.points.empty() ? 0.0 : pointSeconds(retreat.points.back());

  // Forces.
  const double lower = std::max(force_control_defaults_.min_effective_force_n, 0.0);
  const double upper = profile.max_force_n > lower ? profile.max_force_n : lower;
  const auto limit = [&](double f) {return std::min(std::max(f, lower), upper);};
  const double f_s = limit(profile.force_n);
  const double f_u = limit(cfg.retreat_unload_force_n);
  const double f_p = limit(cfg.retreat_probe_unload_force_n);
  size_t unload_points = 0;
  if (probe) {
    unload_points = M;
  } else if (cfg.retreat_unload_enabled) {
    unload_points = std::min(static_cast<size_t>(std::max<int32_t>(cfg.retreat_unload_points, 0)), M);
  }
  const Eigen::Vector3d suffix_force = -d;
  const Eigen::Vector3d unload_direction = cfg.retreat_unload_reverse_force_axis ? d : -d;
  std::string probe_axis = zek_master::toLower(cfg.retreat_probe_unload_force_axis);
  Eigen::Vector3d probe_direction = -d;
  if (probe_axis == "plus_link6_z" || probe_axis == "reverse_suffix_force") {
    probe_direction = d;
  } else if (probe_axis != "minus_link6_z" && probe_axis != "suffix_force") {
    probe_axis = "minus_link6_z";
  }
  const Eigen::Vector3d retreat_direction = probe ? probe_direction : unload_direction;
  const double f_r = probe ? f_p : f_u;
  ForceControlDefaults::Profile band_profile = profile;
  band_profile.force_n = f_s;
  band_profile.min_force_n = lower;
  band_profile.max_force_n = upper;
  ForceControlDefaults::Profile retreat_profile = band_profile;
  retreat_profile.force_n = f_r;
  std::vector<RokaeForceBand> bands;
  bands.push_back({"suffix", 0, N, suffix_force, f_s, band_profile});
  bands.push_back({"settle", N, N + S, suffix_force, f_s, band_profile});
  if (unload_points > 0) {
    bands.push_back(
      {"retreat_unload", N + S, std::min(N + S + unload_points, N + S + M), retreat_direction, f_r,
        retreat_profile});
  }
  combined.header.frame_id = _buildRokaeForceFrameIdYamlBands(N + S + M, bands);

  // Report.
  result.suffix_point_count = N;
  result.retreat_point_count = M;
  json band_report = json::array();
  for (const auto & band : bands) {
    band_report.push_back(
      {{"name", band.name}, {"begin", band.start}, {"end", band.end}, {"force_n", band.force_n},
        {"axis", vectorJson(band.direction)}});
  }
  json & debug = result.debug;
  debug = json::object();
  debug["thrust_distance_m"] = x;
  debug["thrust_speed_m_per_s"] = v;
  debug["manual_suffix_linear_speed_mps"] = vs;
  debug["manual_retreat_linear_speed_mps"] = vr;
  debug["total_time_sec"] = combined.points.empty() ? 0.0 : pointSeconds(combined.points.back());
  debug["trajectory_timing_mode"] = final_mode;
  debug["timing"] = timing;
  debug["suffix_time_sec"] = t_s;
  debug["suffix_end_time_sec"] = pointSeconds(combined.points[N - 1]);
  debug["settle_time_sec"] = settle;
  debug["retreat_time_sec"] = M > 0 ? pointSeconds(retreat.points.back()) : 0.0;
  debug["retreat_min_dt_sec"] = retreat_min_dt;
  debug["retreat_max_points"] = max_points;
  debug["retreat_mode"] = retreat_mode;
  debug["retreat_generation"] = generation;
  debug["retreat_skip_initial_same_pose_point"] = skip;
  debug["retreat_available_points"] = available;
  debug["min_dt_floor_sec"] = kMinDtFloorSec;
  debug["min_dt_adjusted_intervals"] = adjusted;
  debug["segments"] = json::array(
    {zek_master::segmentToJson("suffix", 0, N), zek_master::segmentToJson("settle", N, N + S),
      zek_master::segmentToJson("retreat", N + S, N + S + M)});
  debug["force_bands"] = band_report;
  debug["retreat_unload_enabled"] = cfg.retreat_unload_enabled;
  debug["retreat_unload_points"] = unload_points;
  debug["retreat_unload_force_n"] = f_r;
  debug["retreat_start_delay_sec"] = start_delay;
  debug["reverse_force_axis_on_retreat_unload"] = cfg.retreat_unload_reverse_force_axis;
  debug["retreat_probe_include_p1"] = cfg.retreat_probe_unload_include_p1;
  debug["retreat_probe_distance_m"] = cfg.retreat_probe_unload_distance_m;
  debug["retreat_probe_duration_sec"] = cfg.retreat_probe_unload_duration_sec;
  debug["retreat_probe_force_n"] = f_p;
  debug["retreat_probe_force_axis"] = probe_axis;
  debug["retreat_generation_method"] = probe ? "probe_unload" : "reverse_suffix";
  // The directions are reported in the arm reference frame, as the motion
  // directions are, each naming it.
  debug["thrust_direction"] = zek_master::directionToJson(to_reference.linear() * d, arm_reference_frame_, "");
  debug["motion_directions"] = directions;
  debug["suffix_direction"] = directions.at("suffix");
  debug["retreat_direction"] = directions.at("retreat");
  debug["force_axis"] = zek_master::directionToJson(to_reference.linear() * suffix_force, arm_reference_frame_, "");
  debug["force_profile"] = profile.force_n;
  debug["force_n"] = f_s;
  debug["cartesian_fraction"] = fraction;
  debug["eef_step"] = eef_step;
  debug["jump_threshold"] = jump_threshold;
  debug["waypoint_count"] = n;
  debug["suffix_points"] = N;
  debug["fwd_points"] = N;
  debug["settle_points"] = S;
  debug["ret_points"] = M;
  debug["combined_points"] = N + S + M;
  debug["avoid_collisions"] = false;
  result.message = "gripper grasp thrust planned";
  result.success = true;
  return true;
}

// ----------------------------------------------------------------------------
// The action
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleGripperGraspThrustGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const GripperGraspThrust::Goal> goal)
{
  return _acceptGoal(
    "[GripperGraspThrust Action] goal accepted distance_override=" +
    formatFixed(goal ? goal->thrust_distance_m : 0.0, 4) + " m");
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleGripperGraspThrustCancel(
  std::shared_ptr<GoalHandle<GripperGraspThrust>> /*goal_handle*/)
{
  return _acceptCancel("[GripperGraspThrust Action] cancel requested");
}

void MoveGroupMaster::_handleGripperGraspThrustAccepted(std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle)
{
  _startGoalBody(goal_handle, &MoveGroupMaster::_executeGripperGraspThrustAction);
}

void MoveGroupMaster::_executeGripperGraspThrustAction(std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle)
{
  const auto start = Clock::now();
  const uint64_t request_id = zek_master::nextRequestId();
  const auto & cfg = grasp_thrust_defaults_;
  auto result = std::make_shared<GripperGraspThrust::Result>();
  auto feedback = std::make_shared<GripperGraspThrust::Feedback>();
  result->success = false;
  result->planned = false;
  result->executed = false;
  result->error_code = 99999;
  result->result_code = 0;
  result->result_code_name = "UNKNOWN";
  result->controller_error_code = -1;
  feedback->progress = 0.0f;
  feedback->planned = false;
  feedback->executing = false;

  const auto publishFeedback = [&](const std::string & stage, const std::string & message, float progress) {
      feedback->stage = stage;
      feedback->progress = progress;
      feedback->planned = result->planned;
      feedback->executing = stage.find("executing") != std::string::npos;
      feedback->message = message;
      try {
        goal_handle->publish_feedback(std::make_shared<GripperGraspThrust::Feedback>(*feedback));
      } catch (const std::exception & e) {
        RCLCPP_WARN(get_logger(), "[GripperGraspThrust] feedback not published: %s", e.what());
      }
    };
  const auto endGoal = [&](const char * how) {zek_master::endGoal(goal_handle, how, result, get_logger());};
  const auto is_canceled = _cancelPredicate(goal_handle);
  bool block_open = false;
  std::string dump_dir;
  json metadata = json::object();
  const auto writeMetadata = [&]() {
      if (!dump_dir.empty()) {
        _dumpTrajectoryMetadata(dump_dir, metadata);
      }
    };

  try {
    const auto goal = goal_handle->get_goal();
    const double goal_distance = goal ? goal->thrust_distance_m : 0.0;
    const double distance = goal_distance > 1e-6 ? goal_distance : cfg.thrust_distance_m;
    const std::string requested_profile = goal && !goal->force_profile.empty() ? goal->force_profile :
      cfg.force_profile;
    std::string profile_name;
    std::string profile_error;
    const auto profile = _forceProfileFromRequest(json{{"force_profile", requested_profile}}, profile_name,
        profile_error);
    zek_master::logServiceBegin(
      get_logger(), request_id, cfg.action_name.c_str(),
      "plan and execute gripper grasp thrust (merged: forward+settle+retreat)",
      {{"thrust_distance_m", printfDouble(distance)}, {"thrust_axis_sign", std::to_string(cfg.thrust_axis_sign)},
        {"force_profile", profile_name}, {"controller", cfg.follow_joint_trajectory_action}});
    block_open = true;
    const auto close = [&](bool ok, const std::string & summary, const zek_master::LogFields & fields) {
        block_open = false;
        zek_master::logServiceEnd(get_logger(), ok, elapsedMs(start), summary, fields);
      };

    dump_dir = _createTrajectoryDumpDirectory("gripper_grasp_thrust", request_id, zek_master::service_timestamp);
    if (!dump_dir.empty()) {
      metadata = {
        {"format_version", 1}, {"request_id", request_id}, {"service_timestamp", zek_master::service_timestamp},
        {"action", "gripper_grasp_thrust"}, {"force_profile", requested_profile},
        {"resolved_force_profile", profile_name}, {"controller", cfg.follow_joint_trajectory_action},
        {"retiming", {{"min_dt_floor_sec", kMinDtFloorSec}, {"grasp_settle_time_min_sec", kSettleMinSec}}},
        {"request", {{"distance_override_m", goal_distance}, {"resolved_thrust_distance_m", distance},
          {"thrust_axis_sign", cfg.thrust_axis_sign}}},
        {"robot", {{"group", planning_group_}, {"base_frame", arm_reference_frame_},
          {"ee_link", candidate_defaults_.constraints.end_effector_link.empty() ? std::string("link6") :
          candidate_defaults_.constraints.end_effector_link}}}};
      writeMetadata();
    }

    if (!profile_error.empty()) {
      result->message = "force profile error: " + profile_error;
      metadata["error"] = result->message;
      writeMetadata();
      endGoal("abort");
      close(false, result->message, {});
      return;
    }

    publishFeedback("planning", "", 0.1f);
    if (goal_handle->is_canceling()) {
      result->message = "canceled before planning";
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      endGoal("canceled");
      close(false, result->message, {});
      return;
    }

    GripperGraspThrustPlanResult plan;
    const auto plan_start = Clock::now();
    bool planned = false;
    try {
      planned = _planGripperGraspThrust(distance, profile, plan, is_canceled);
    } catch (const std::exception & e) {
      // What the planning built stays for the dumps; the goal aborts below.
      planned = false;
      plan.success = false;
      plan.message = std::string("grasp thrust planning failed with an exception: ") + e.what();
      plan.debug = json::object();
      plan.suffix_point_count = 0;
      plan.retreat_point_count = 0;
    }
    const long plan_ms = static_cast<long>(elapsedMs(plan_start));
    result->planned = plan.success && planned;
    result->suffix_trajectory = plan.suffix_trajectory;
    result->retreat_trajectory = plan.retreat_trajectory;
    result->combined_trajectory = plan.combined_trajectory;
    result->debug_json = zek_master::dumpJsonText(plan.debug);

    const size_t P = plan.combined_trajectory.points.size();
    const size_t N = plan.suffix_point_count;
    const size_t M = plan.retreat_point_count;
    const size_t T = N + M <= P ? P - M : N;
    const json segments = json::array(
      {zek_master::segmentToJson("suffix", 0, N), zek_master::segmentToJson("settle", N, T),
        zek_master::segmentToJson("retreat", T, P)});
    const bool debug_object = plan.debug.is_object();
    const auto debugAt = [&](const char * key) {
        return debug_object && plan.debug.contains(key) ? plan.debug.at(key) : json::object();
      };
    if (!dump_dir.empty()) {
      metadata["point_counts"] = {{"raw_suffix", plan.suffix_trajectory.points.size()},
        {"raw_retreat", plan.retreat_trajectory.points.size()}, {"final_before_send", P}};
      metadata["segments"] = segments;
      if (debug_object && plan.debug.contains("motion_directions")) {
        metadata["motion_directions"] = plan.debug.at("motion_directions");
      }
      metadata["debug_json"] = debug_object ? plan.debug : json::object();
      writeMetadata();
      const auto & sfx = plan.suffix_trajectory;
      const auto & rtr = plan.retreat_trajectory;
      _dumpJointTrajectory(
        dump_dir, "raw_suffix", sfx, json::array({zek_master::segmentToJson("suffix", 0, sfx.points.size())}),
        {{"motion_direction", debugAt("suffix_direction")},
          {"note", "cartesian thrust suffix before settle/retreat merge"}});
      _dumpJointTrajectory(
        dump_dir, "raw_retreat", rtr, json::array({zek_master::segmentToJson("retreat", 0, rtr.points.size())}),
        {{"motion_direction", debugAt("retreat_direction")}, {"note", "reverse suffix retreat before merge"}});
      _dumpJointTrajectory(
        dump_dir, "combined_before_send", plan.combined_trajectory, segments,
        {{"motion_directions", debugAt("motion_directions")},
          {"note", "suffix + settle + retreat after timestamp guard and force YAML rebuild"}});
      _dumpJointTrajectory(
        dump_dir, "final_before_send", plan.combined_trajectory, segments,
        {{"motion_directions", debugAt("motion_directions")},
          {"note", "final gripper grasp thrust trajectory sent to Rokae controller"}});
    }
    RCLCPP_INFO(
      get_logger(), "[GripperGraspThrust Plan][id=%llu] success=%s duration=%ldms combined_pts=%zu message=\"%s\"",
      static_cast<unsigned long long>(request_id), result->planned ? "true" : "false", plan_ms, P,
      plan.message.c_str());

    const auto endBeforeExecution = [&](bool canceling, const std::string & message, int canceled_code = 99999) {
        result->success = false;
        result->executed = false;
        result->message = message;
        result->error_code = canceling ? canceled_code : -1;
        if (canceling) {
          result->result_code = 5;
          result->result_code_name = "CANCELED";
        }
        metadata["error"] = result->message;
        metadata["debug_json"] = result->debug_json;
        writeMetadata();
        endGoal(canceling ? "canceled" : "abort");
        close(false, result->message, {});
      };
    // A plan whose thrust end cannot be named would grasp at an unknown place.
    if (result->planned && !(N > 0 && N <= P)) {
      result->planned = false;
      plan.message = "planned trajectory has no thrust end (suffix points " + std::to_string(N) + " of " +
        std::to_string(P) + ")";
    }
    if (!result->planned || goal_handle->is_canceling()) {
      const bool canceling = goal_handle->is_canceling();
      endBeforeExecution(canceling, canceling ? "canceled before execution" : plan.message);
      return;
    }

    result->error_code = 1;
    result->message = "planned; executing combined trajectory with grasp";
    publishFeedback("executing", result->message, 0.5f);

    const double grasp_time = pointSeconds(plan.combined_trajectory.points[N - 1]);
    // The arm holds at the thrust end (or at the contact) for the settle; a
    // grasp not confirmed there by then is not given at all.
    const double hold_end = pointSeconds(plan.combined_trajectory.points[T > N ? T - 1 : N - 1]);
    auto state = std::make_shared<ThrustGraspState>();
    for (size_t i = 0; i < N; ++i) {
      state->thrust_path.push_back(plan.combined_trajectory.points[i].positions);
    }
    state->thrust_length = largestDistance(state->thrust_path.front(), state->thrust_path.back());
    state->joint_state_positions = jointStatePositionsIn(monitor_, plan.combined_trajectory.joint_names);
    json report = json::object();
    std::string call_message;
    bool executed = false;
    {
      auto lock = zek_master::lockUnlessCanceled(execution_mutex_, *execution_turns_, is_canceled);
      if (!lock.owns_lock()) {
        if (goal_handle->is_canceling()) {
          // Canceled while another motion held the arm: execution had begun (1).
          endBeforeExecution(true, "canceled before execution", 1);
        } else {
          // The wait gave way because the node is stopping: no cancel was
          // asked for, so the goal aborts (it was planned: error code 1).
          result->success = false;
          result->executed = false;
          result->message = zek_master::kStoppedBeforeExecution;
          metadata["error"] = result->message;
          metadata["debug_json"] = result->debug_json;
          writeMetadata();
          endGoal("abort");
          close(false, result->message, {});
        }
        return;
      }
      const auto grasp_value = cfg.grasp_close_value;
      const std::string topic = cfg.grasp_enable_topic;
      auto publisher = grasp_signal_publisher_;
      const rclcpp::Logger logger = get_logger();
      const auto publishGraspSignalAtSuffixEnd = [state, is_canceled, request_id, grasp_time, hold_end, grasp_value,
          topic, publisher, logger]() {
          try {
            waitAndPublishGraspSignal(
              state, is_canceled, request_id, grasp_time, hold_end,
              grasp_value, topic, publisher, logger);
          } catch (const std::exception & e) {
            state->withheld_reason = std::string("the grasp signal was not published: ") + e.what();
            RCLCPP_ERROR(logger, "[GripperGraspThrust][id=%llu] grasp signal thread failed: %s",
              static_cast<unsigned long long>(request_id), e.what());
          }
        };
      zek_master::JoiningThread grasp_thread(
        publishGraspSignalAtSuffixEnd, [state]() {
          state->done.store(true);
          state->signal.block();
        });
      // Feedback arrives on executor threads; it only compares and stores.
      const auto on_feedback = [state](const std::vector<double> & actual) {noteArmFeedback(*state, actual);};
      executed = _sendFollowJointTrajectory(
        cfg.follow_joint_trajectory_action, plan.combined_trajectory, cfg.wait_server_timeout_sec,
        cfg.result_timeout_sec, report, call_message, is_canceled, on_feedback, cfg.start_state_tolerance_rad,
        [state]() {state->accepted.markAccepted();});
      grasp_thread.stopAndJoin();
    }
    const bool grasped = state->signal.published();
    result->executed = executed;
    result->success = result->planned && executed;
    result->message = call_message;
    // The caller acts on success as if the gripper holds the object: a motion
    // that ran without the grasp signal is no success, whatever the controller
    // says of its trajectory.
    if (result->success && !grasped) {
      result->success = false;
      result->message = "grasp signal not given: " + (state->withheld_reason.empty() ?
        std::string("the motion ended before the arm was confirmed at the thrust end") : state->withheld_reason) +
        "; controller: " + call_message;
    }
    result->result_code = zek_master::reportInt(report, "result_code", 0);
    result->result_code_name = zek_master::reportString(report, "result_code_name", "UNKNOWN");
    result->controller_error_code = zek_master::reportInt(report, "error_code", -1);
    result->controller_error_string = zek_master::reportString(report, "error_string", "");
    json grasp_report = {{"published", grasped}, {"grasp_time_sec", grasp_time},
      {"controller_accepted", state->accepted.accepted()}, {"feedback_seen", state->feedback_seen.load()},
      {"withheld_not_at_thrust_end", state->withheld.load()}, {"reason", state->grasp_reason},
      {"thrust_progress", state->progress}};
    if (!state->withheld_reason.empty()) {
      grasp_report["withheld_reason"] = state->withheld_reason;
    }
    if (debug_object) {
      plan.debug["execution"] = {{"combined", report}, {"grasp_signal", grasp_report}};
    }
    result->debug_json = zek_master::dumpJsonText(plan.debug);
    if (!dump_dir.empty()) {
      metadata["execution"] = report;
      metadata["success"] = result->success;
      metadata["executed"] = result->executed;
      metadata["message"] = result->message;
      metadata["grasp_signal"] = grasp_report;
      metadata["debug_json"] = plan.debug;
      writeMetadata();
    }
    publishFeedback(result->success ? "succeeded" : "aborted", result->message, 1.0f);
    if (goal_handle->is_canceling()) {
      result->success = false;
      result->executed = false;
      result->message = "cancel requested during execution: " + call_message;
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      endGoal("canceled");
    } else {
      endGoal(result->success ? "succeed" : "abort");
    }
    close(
      result->success, result->success ? "planned and executed" : result->message,
      {{"combined_points", std::to_string(P)}, {"force_profile", profile_name},
        {"controller", result->result_code_name}});
  } catch (const std::exception & e) {
    result->success = false;
    result->executed = false;
    result->message = std::string("gripper grasp thrust failed with an exception: ") + e.what();
    endGoal("abort");
    if (block_open) {
      zek_master::logServiceEnd(get_logger(), false, elapsedMs(start), result->message, {});
    }
  }
}
