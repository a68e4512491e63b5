// The planning node: construction, parameters, start-up of the MoveIt
// objects and components, the executor, teardown, and the log blocks every
// service call and action body writes.

#include "zek/move_group_master.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "arm_motion_end.hpp"
#include "controller_send.hpp"
#include "move_group_master_internal.hpp"
#include "parameter_checks.hpp"
#include "moveit/planning_scene_interface/planning_scene_interface.h"
#include "moveit/planning_scene_monitor/planning_scene_monitor.h"
#include "moveit/robot_model_loader/robot_model_loader.h"
#include "moveit/robot_trajectory/robot_trajectory.h"
#include "tf2_ros/buffer.h"
#include "tf2_ros/static_transform_broadcaster.h"
#include "tf2_ros/transform_listener.h"
#include "rclcpp/executors/multi_threaded_executor.hpp"
#include "zek/move_group_smoother.hpp"
#include "zek/move_group_toilet_analyzer.hpp"
#include "zek/move_group_visualizer.hpp"

#include "zek/move_group_collision_manager.hpp"
#include "zek/move_group_monitor.hpp"

namespace zek_master
{

// ============================================================================
// Service-call log blocks, request ids and the call timestamp
// ============================================================================

std::atomic<uint64_t> request_counter{0};
thread_local std::string service_timestamp;

uint64_t nextRequestId()
{
  return request_counter.fetch_add(1) + 1;
}

namespace
{
const std::string kDivider(60, '=');
const std::string kRule(60, '-');

std::string withColon(const std::string & name)
{
  return name + ":";
}
}  // namespace

void logServiceDivider(const rclcpp::Logger & logger)
{
  RCLCPP_INFO(logger, "%s", kDivider.c_str());
}

void logServiceSection(const rclcpp::Logger & logger, const char * title)
{
  RCLCPP_INFO(logger, "%s", kRule.c_str());
  RCLCPP_INFO(logger, "%s", title ? title : "");
}

void logServiceFields(const rclcpp::Logger & logger, const LogFields & fields)
{
  for (const auto & field : fields) {
    RCLCPP_INFO(
      logger, "  %-14s %s", withColon(field.first).c_str(),
      field.second.empty() ? "-" : field.second.c_str());
  }
}

std::string formatServiceTimestamp(int64_t wall_ns)
{
  const std::time_t seconds = static_cast<std::time_t>(wall_ns / 1000000000LL);
  std::tm local{};
  // localtime_r: the process-wide buffer of std::localtime races between the
  // executor's threads and the action threads.
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d_%H:%M:%S", &local);
  char text[48];
  std::snprintf(text, sizeof(text), "%s_%03d", date, static_cast<int>((wall_ns / 1000000LL) % 1000));
  return text;
}

void logServiceBegin(
  const rclcpp::Logger & logger, uint64_t request_id, const char * service_name, const std::string & summary,
  const LogFields & fields)
{
  logServiceDivider(logger);
  std::string name = service_name ? service_name : "";
  const std::string prefix = "/zek/";
  if (name.compare(0, prefix.size(), prefix) == 0) {
    name = name.substr(prefix.size());
  }
  RCLCPP_INFO(logger, "Service Call: %s", name.empty() ? "-" : name.c_str());
  const int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  service_timestamp = formatServiceTimestamp(wall_ns);
  RCLCPP_INFO(logger, "Timestamp: %s", service_timestamp.c_str());
  RCLCPP_INFO(logger, "Request ID: %llu", static_cast<unsigned long long>(request_id));
  logServiceSection(logger, "Request");
  if (!summary.empty()) {
    RCLCPP_INFO(logger, "  %s", summary.c_str());
  }
  logServiceFields(logger, fields);
}

void logServiceEnd(
  const rclcpp::Logger & logger, bool success, int64_t duration_ms, const std::string & summary,
  const LogFields & fields)
{
  logServiceSection(logger, "Result");
  const long duration = static_cast<long>(duration_ms);
  if (success) {
    RCLCPP_INFO(logger, "  %-14s OK", "status:");
    RCLCPP_INFO(logger, "  %-14s %ldms", "duration:", duration);
    if (!summary.empty()) {
      RCLCPP_INFO(logger, "  %-14s %s", "summary:", summary.c_str());
    }
  } else {
    RCLCPP_ERROR(logger, "  %-14s FAIL", "status:");
    RCLCPP_ERROR(logger, "  %-14s %ldms", "duration:", duration);
    if (!summary.empty()) {
      RCLCPP_ERROR(logger, "  %-14s %s", "summary:", summary.c_str());
    }
  }
  if (!service_timestamp.empty()) {
    RCLCPP_INFO(logger, "  %-14s %s", "stamp:", service_timestamp.c_str());
  }
  logServiceFields(logger, fields);
  logServiceDivider(logger);
}

}  // namespace zek_master

// ============================================================================
// Parameter declarations
// ============================================================================

namespace
{

// Ranges of the double parameters. A value that is not finite is refused at
// start-up naming the parameter, and so is a finite value to which the node
// gives no meaning: one that would make every call of its service or action
// fail, wait or work for longer than any call may, or drive the arm beyond
// what the setting names. Wherever a consumer says what a value does (a
// check that is off at 0 or less, a value clamped into its range or raised
// to a floor, a time-out at or below 0 working as 0) the value is accepted
// and the consumer does exactly that.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

/// Longest time-out, delay or duration a parameter may hold: one hour.
constexpr double kMaxParameterSeconds = 3600.0;
// The finest camera octree cell: octomap keys reach 2^15 cells either side.
constexpr double kMinCameraOctreeResolutionM = 1e-4;
/// Longest time one IK call may be given: a second (the defaults are 10 to 30 ms).
constexpr double kMaxParameterIkTimeoutSec = 1.0;
/// Longest planning time of one request: a minute (the defaults are 0.3 and 1.3 s).
constexpr double kMaxParameterPlanningTimeSec = 60.0;
// Upper bounds of the settings that judge the arm around a motion (README,
// "Where the arm is around a motion"): each lies well beyond what an arm at
// rest, or at the end of a motion, shows through a real driver and
// controller, and short of an arm that plainly still moves or stopped
// somewhere else. A larger value would switch the judgement off.
/// The fastest fitted joint speed taken for rest: 10 mrad/s (over half a
/// degree a second, an arm plainly moving), five times the default; it
/// tolerates some 5 mrad of encoder noise at 100 Hz over the default window.
constexpr double kMaxRestSpeedRadPerSec = 0.01;
/// The furthest a resting joint's state may lie from its line: 20 mrad,
/// twenty standard deviations of 1 mrad noise.
constexpr double kMaxRestDeviationRad = 0.02;
/// How far a joint may end from a trajectory's last point: 50 mrad (about
/// 3 degrees), five times the default and above the goal tolerances
/// controllers settle within.
constexpr double kMaxEndToleranceRad = 0.05;
/// How far off the path a compliant arm stopped by contact may stand: 0.2 rad,
/// four times the default (arms yield 25-30 mrad to an object).
constexpr double kMaxContactPathToleranceRad = 0.2;

bool endsWith(const std::string & text, const std::string & end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string & text, const char * part)
{
  return text.find(part) != std::string::npos;
}

bool endsWithAny(const std::string & text, std::initializer_list<const char *> ends)
{
  for (const char * end : ends) {
    if (endsWith(text, end)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace zek_master
{

ParameterRange parameterRangeOf(const std::string & name)
{
  // The candidate angles. The tilt window's sides are clamped by the
  // generation (a side at or below 0 is no side, the top stops short of the
  // horizon); the other angles lie within half a turn, and a negative one
  // fails every preparation of its mode.
  if (name.rfind("prepare_link6_poses.", 0) == 0 && endsWithAny(name, {"_deg", "_rad"})) {
    if (contains(name, "adaptive_pitch_window_")) {
      return {-kNoLimit, kNoLimit};
    }
    return endsWith(name, "_deg") ? ParameterRange{-kNoLimit, 180.0} : ParameterRange{0.0, kPi};
  }
  // The camera octree: a rate at or below 0 sets no limit, an interval at or
  // below 0 warns every time; a cell needs a size.
  if (name == "camera_octree.update_hz") {
    return {-kNoLimit, kNoLimit};
  }
  if (name == "camera_octree.warn_interval_sec") {
    return {-kNoLimit, kMaxParameterSeconds};
  }
  if (name == "camera_octree.octree_resolution_m") {
    return {kMinCameraOctreeResolutionM, kNoLimit};
  }
  // The rest window: a few joint states at least, and no longer than the
  // joint-state history the monitor keeps.
  if (name == "arm_rest.window_sec") {
    return {0.1, static_cast<double>(MoveGroupMonitor::kJointHistory.count())};
  }
  // The limits the arm is judged by around a motion: none may be so wide
  // that a moving arm, or one stopped elsewhere, passes.
  if (name == "arm_rest.max_speed_rad_per_sec") {
    return {0.0, kMaxRestSpeedRadPerSec};
  }
  if (name == "arm_rest.max_deviation_rad" || name == "arm_rest.assumed_encoder_step_rad") {
    return {0.0, kMaxRestDeviationRad};
  }
  if (name == "motion_end.tolerance_rad") {
    return {0.0, kMaxEndToleranceRad};
  }
  if (name == "force_control.contact_path_tolerance_rad") {
    return {0.0, kMaxContactPathToleranceRad};
  }
  // A rate per second is no time: it goes to the amounts below (not
  // negative), not to the times.
  if (endsWith(name, "_per_sec")) {
    return {0.0, kNoLimit};
  }
  // Times: the ones whose consumer takes a value at or below 0 as 0, or
  // raises it to a floor, accept any value up to the hour.
  if (endsWith(name, "force_suffix.ik.timeout_sec")) {
    return {-kNoLimit, kMaxParameterIkTimeoutSec};  // raised to 1e-4
  }
  if (endsWithAny(name, {"ik_timeout_sec", "ik_goal_timeout_sec"})) {
    return {0.0, kMaxParameterIkTimeoutSec};
  }
  if (endsWith(name, "planning_time")) {
    return {0.0, kMaxParameterPlanningTimeSec};
  }
  if (endsWithAny(
      name, {"wait_server_timeout_sec", "result_timeout_sec", "max_start_state_age_sec", "min_dt_sec",
        "max_dt_sec", "start_delay_sec", "probe_unload.duration_sec", "grasp_settle_time_sec",
        "retreat_time_sec"}))
  {
    return {-kNoLimit, kMaxParameterSeconds};
  }
  if (endsWith(name, "_sec")) {
    return {0.0, kMaxParameterSeconds};
  }
  // A cosine.
  if (endsWith(name, "min_tool_z_dot_descent")) {
    return {-1.0, 1.0};
  }
  // Shares that are used as they are: a required path fraction above 1 can
  // never be met, a torque ratio above 1 would pass joints beyond their
  // effort limits.
  if (endsWithAny(name, {"require_cartesian_fraction", "max_torque_ratio"})) {
    return {0.0, 1.0};
  }
  // Coordinates and the timing options are signed or clamped by their
  // consumers; so are the switches that are off at or below a threshold, the
  // steps and speeds raised to a floor, and the profile force that is limited
  // into the profile's limits.
  if (contains(name, ".workspace.") || contains(name, "anchor_low.") || contains(name, "anchor_high.") ||
    contains(name, ".rokae_cubic_spline.") || endsWith(name, "start_state_tolerance_rad") ||
    endsWithAny(
      name, {"position_velocity_scaling", "force_velocity_scaling", "force_approach_pick.acceleration_scaling",
        "force_ramp.first_fraction", "force_ramp.final_fraction", "allowed_contact_start_fraction",
        "allowed_contact_radius", "descent.min_distance", "descent.speed", "cartesian_max_step",
        "jump_threshold", "thrust_speed_m_per_s", "linear_speed_mps", "probe_unload.distance_m",
        "min_effective_force_n", "post_path_verify.max_joint_step_rad", "final_path_verify.max_joint_step_rad",
        "path_check_max_joint_step_rad"}) ||
    (name.rfind("force_control.profiles.", 0) == 0 && endsWith(name, ".force_n")))
  {
    return {-kNoLimit, kNoLimit};
  }
  // Everything else is a length, speed, force, stiffness, tolerance, weight,
  // gain or planner scaling (MoveIt takes a scaling above 1 as 1): not
  // negative.
  return {0.0, kNoLimit};
}

std::string shortestRealText(double value)
{
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, end.ptr);
}

double checkedRealParameter(const std::string & name, double value, const ParameterRange & range)
{
  const std::string lead = "parameter '" + name + "' ";
  const std::string shown = shortestRealText(value);
  if (!std::isfinite(value)) {
    throw std::invalid_argument(lead + "must be a finite number: " + shown);
  }
  if (value >= range.min && value <= range.max) {
    return value;
  }
  if (range.max == kNoLimit) {
    throw std::invalid_argument(
            lead + (range.min == 0.0 ? std::string("must not be negative") :
            "must not be below " + shortestRealText(range.min)) + ": " + shown);
  }
  if (range.min == -kNoLimit) {
    throw std::invalid_argument(lead + "must not be above " + shortestRealText(range.max) + ": " + shown);
  }
  throw std::invalid_argument(
          lead + "is out of its range [" + shortestRealText(range.min) + ", " + shortestRealText(range.max) +
          "]: " + shown);
}

double checkedRealParameter(const std::string & name, double value)
{
  return checkedRealParameter(name, value, parameterRangeOf(name));
}

}  // namespace zek_master

namespace
{

using zek_master::checkedRealParameter;
using zek_master::ParameterRange;

// Settings a request falls back to when it leaves a field unset are held to
// the limit the request's own value is held to: a larger one would refuse
// every such call, naming a field its caller never set.
int64_t mostOfInteger(const std::string & name)
{
  if (endsWith(name, "goal_precheck_ik_attempts")) {
    return zek_master::kMaxCandidateCheckIkAttempts;
  }
  if (endsWith(name, ".max_attempts_per_target")) {
    return zek_master::kMaxPlanAttemptsPerTarget;
  }
  return std::numeric_limits<int32_t>::max();
}

// Settings whose product a request is limited by: the grid of candidate
// directions. Checked once both are read, naming both. (The planning time and
// attempts of a joint target are not: the candidate mode plans with them
// unbounded, and a joint-mode request over its work limit is refused naming
// those settings.)
void checkSettingProducts(const MoveGroupMaster::CandidatePlanningDefaults & cd)
{
  const int64_t yaw = cd.yaw_branch_count;
  const int64_t pitch = cd.pitch_sample_count;
  if (yaw > 0 && pitch > 0 && yaw * pitch > zek_master::kMaxGeneratedDirections) {
    throw std::invalid_argument(
            "parameters 'prepare_link6_poses.yaw_branch_count' * 'prepare_link6_poses.pitch_sample_count' must "
            "not exceed " + std::to_string(zek_master::kMaxGeneratedDirections) + ": " + std::to_string(yaw) +
            " * " + std::to_string(pitch));
  }
}

// After a motion the arm must be seen at rest over a whole window of joint
// states that follows the controller's result, within the wait after the
// motion: a shorter wait fails every motion, blaming an arm that stands.
// (The wait before a motion may be shorter: it only refuses a start right
// after the arm moved.)
void checkRestWindowFitsTheWaitAfterMotion(double window_sec, double wait_after_sec)
{
  if (wait_after_sec < window_sec) {
    throw std::invalid_argument(
            "parameter 'arm_rest.wait_after_motion_sec' must not be shorter than 'arm_rest.window_sec': " +
            zek_master::shortestRealText(wait_after_sec) + " < " + zek_master::shortestRealText(window_sec) +
            " (the arm is seen at rest over that window after the controller's result; raise the wait or "
            "shorten the window)");
  }
}

// Every parameter: a typed default, the default descriptor, overrides honoured.
class Declarer
{
public:
  explicit Declarer(rclcpp::Node & node)
  : node_(node) {}

  std::string str(const std::string & name, const std::string & def)
  {
    return node_.declare_parameter<std::string>(name, def);
  }
  /// A double, refused by name when it is not finite or lies outside the
  /// range its name allows (parameterRangeOf).
  double real(const std::string & name, double def)
  {
    return checkedRealParameter(name, node_.declare_parameter<double>(name, def));
  }
  bool flag(const std::string & name, bool def)
  {
    return node_.declare_parameter<bool>(name, def);
  }
  int32_t integer(const std::string & name, int32_t def)
  {
    const int64_t value = node_.declare_parameter<int64_t>(name, def);
    // Read as a 32-bit integer: a value that does not fit would silently
    // become another number, so it is refused by name instead.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument(
              "parameter '" + name + "' is out of the 32-bit integer range: " + std::to_string(value));
    }
    const int64_t most = mostOfInteger(name);
    if (value > most) {
      throw std::invalid_argument(
              "parameter '" + name + "' must not be above " + std::to_string(most) + ": " + std::to_string(value));
    }
    return static_cast<int32_t>(value);
  }
  std::vector<std::string> strings(const std::string & name, const std::vector<std::string> & def)
  {
    return node_.declare_parameter<std::vector<std::string>>(name, def);
  }
  /// A double array; every item finite, and not negative when the array
  /// holds limits or physical amounts (`signed_items` false).
  std::vector<double> reals(const std::string & name, const std::vector<double> & def, bool signed_items = false)
  {
    const auto values = node_.declare_parameter<std::vector<double>>(name, def);
    const ParameterRange range{signed_items ? -kNoLimit : 0.0, kNoLimit};
    for (size_t i = 0; i < values.size(); ++i) {
      (void)checkedRealParameter(name + "[" + std::to_string(i) + "]", values[i], range);
    }
    return values;
  }

  /// The angle pair: a positive degree value wins and the radian name is then
  /// never declared; otherwise the radian name is declared right away. A
  /// degree value not above 0 only hands over to the radian name, but it
  /// must still be a number.
  void angle(const std::string & stem, double & field_rad)
  {
    const std::string deg_name = stem + "_deg";
    const double deg = checkedRealParameter(deg_name, node_.declare_parameter<double>(deg_name, -1.0));
    if (deg > 0.0) {
      field_rad = deg * 3.141592653589793 / 180.0;
    } else {
      const std::string rad_name = stem + "_rad";
      field_rad = checkedRealParameter(rad_name, node_.declare_parameter<double>(rad_name, field_rad));
    }
  }

  /// Whether the configuration gave this name a value. The launch-time
  /// overrides the node received count too: the node's options alone hold
  /// only in-process overrides, so values from the command line or a params
  /// file would otherwise never be seen.
  bool setExplicitly(const std::string & name) const
  {
    for (const auto & p : node_.get_node_options().parameter_overrides()) {
      if (p.get_name() == name) {
        return true;
      }
    }
    const auto & received = node_.get_node_parameters_interface()->get_parameter_overrides();
    if (received.count(name) > 0) {
      return true;
    }
    return node_.has_parameter(name);
  }

private:
  rclcpp::Node & node_;
};

/// Threads of the node's executor: the default count (one per core), but
/// never fewer than one for each group the executor serves, so that every
/// group finds a thread while all the others hold one. A mutually exclusive
/// group occupies at most one thread, and unfinished work of a busy group
/// waits in the middleware without holding a thread (rclcpp skips a group
/// that cannot be taken from). The groups: the node's default group
/// (parameter services), the service group, the joint-state group, the
/// action group (goals and cancels), and the collision manager's three: its
/// calls that wait for move_group (box, tool, clear, static objects), its
/// clouds and its camera. The service group and the collision manager's
/// calls may each hold a thread for long; the clouds, the camera, the joint
/// states and cancels must still find one each. (The controller clients
/// have an executor of their own.) The node has no reentrant group: a
/// callback of one that waits (for a lock, a peer, TF) would take another
/// thread with every new message until none is left for a cancel. Joint
/// states (100 Hz) therefore have a mutually exclusive group of their own,
/// which holds one thread at most and that only briefly: their callback
/// never waits for a lock held across a peer call, nor for TF.
constexpr size_t kMinExecutorThreads = 7;
}  // namespace

namespace zek_master
{
size_t executorThreadCount(size_t hardware_threads)
{
  return std::max<size_t>(hardware_threads, kMinExecutorThreads);
}
}  // namespace zek_master

namespace
{

void checkProfileNames(const std::string & parameter, const std::vector<std::string> & names)
{
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (!names[i].empty() && names[i] == names[j]) {
        // The second set of declarations would fail anyway; say which entry.
        throw rclcpp::exceptions::ParameterAlreadyDeclaredException(
                "parameter '" + parameter + "' names the profile '" + names[i] + "' twice");
      }
    }
  }
}

}  // namespace

// ============================================================================
// Construction
// ============================================================================

MoveGroupMaster::MoveGroupMaster(const std::string & planning_group)
: MoveGroupMaster(planning_group, rclcpp::NodeOptions())
{
}

MoveGroupMaster::MoveGroupMaster(const std::string & planning_group, const rclcpp::NodeOptions & options)
: rclcpp::Node("p_p", "/zek", options),
  planning_group_(planning_group),
  execution_turns_(std::make_shared<zek_master::ExecutionTurns>()),
  arm_stop_watch_(std::make_shared<zek_master::ArmStopWatch>())
{
  _declareParameters();
  _createInterfaces();
}

void MoveGroupMaster::_declareParameters()
{
  Declarer d(*this);
  const auto log = get_logger();

  // Names, frames, topics.
  (void)d.str("robot_description", "");
  if (has_parameter("use_sim_time")) {
    use_sim_time_ = get_parameter("use_sim_time").as_bool();
  }
  if (use_sim_time_) {
    RCLCPP_INFO(log, "MoveGroup已配置使用仿真时间");
  } else {
    RCLCPP_INFO(log, "NOTICE : MoveGroup未配置使用仿真时间");
  }
  arm_reference_frame_ = d.str("planning.arm_reference_frame", "base_link");
  RCLCPP_INFO(log, "[Planning Frames] arm_reference_frame: %s", arm_reference_frame_.c_str());
  move_group_namespace_ = d.str("moveit.move_group_namespace", "/zek_core");
  RCLCPP_INFO(log, "[MoveIt] move_group namespace: %s", move_group_namespace_.c_str());
  end_pose_topic_ = d.str("published_topics.end_pose", "/zek/end_pose");
  end_pose_bias_topic_ = d.str("published_topics.end_pose_bias", "/zek/end_pose_bias");

  auto & vt = visualization_topics_;
  vt.planned_path = d.str("visualization_topics.planned_path", "/zek/dp_planned_path");
  vt.pose_visual = d.str("visualization_topics.pose_visual", "/zek/dp_pose_visual");
  vt.polygon = d.str("visualization_topics.polygon", "/zek/dp_polygon");
  vt.curve_3d = d.str("visualization_topics.curve_3d", "/zek/dp_curve_3d");
  vt.arc_line_single = d.str("visualization_topics.arc_line_single", "/zek/dp_arc_line_single");
  vt.arc_line_detailed = d.str("visualization_topics.arc_line_detailed", "/zek/dp_arc_line_detailed");
  vt.radial_ray = d.str("visualization_topics.radial_ray", "/zek/dp_radial_ray");
  vt.radial_ray_detailed = d.str("visualization_topics.radial_ray_detailed", "/zek/dp_radial_ray_detailed");

  auto & cd = candidate_defaults_;
  cd.prepare_link6_poses_service = d.str("services.prepare_link6_poses", "/zek/prepare_link6_poses");
  cd.parallel_plan_to_candidates_service =
    d.str("services.parallel_plan_to_candidates", "/zek/parallel_plan_to_candidates");
  cd.validate_link6_pose_candidates_service =
    d.str("services.validate_link6_pose_candidates", "/zek/validate_link6_pose_candidates");
  smooth_joint_trajectory_service_ = d.str("services.smooth_joint_trajectory", "/zek/smooth_joint_trajectory");

  // Action names with their aliases: the alias defaults to the first name.
  const std::string execute_action_name =
    d.str("execute_joint_trajectory.action_name", "/zek/execute_joint_trajectory_action");
  execute_defaults_.action_name = d.str("actions.execute_joint_trajectory", execute_action_name);
  const std::string movj_action_name = d.str("movj_with_obstacle.action_name", "/zek/movj_with_obstacle_action");
  movj_defaults_.action_name = d.str("actions.movj_with_obstacle", movj_action_name);

  // The arm around every motion: when joint states show it at rest, how
  // near its last point a motion must end, how long a controller may still
  // play a goal past its trajectory's time.
  {
    auto & a = arm_truth_defaults_;
    a.rest_window_sec = d.real("arm_rest.window_sec", a.rest_window_sec);
    a.rest_max_speed_rad_per_sec = d.real("arm_rest.max_speed_rad_per_sec", a.rest_max_speed_rad_per_sec);
    a.rest_max_deviation_rad = d.real("arm_rest.max_deviation_rad", a.rest_max_deviation_rad);
    a.rest_assumed_encoder_step_rad =
      d.real("arm_rest.assumed_encoder_step_rad", a.rest_assumed_encoder_step_rad);
    a.rest_wait_before_motion_sec = d.real("arm_rest.wait_before_motion_sec", a.rest_wait_before_motion_sec);
    a.rest_wait_after_motion_sec = d.real("arm_rest.wait_after_motion_sec", a.rest_wait_after_motion_sec);
    a.silent_goal_release_sec = d.real("arm_rest.silent_goal_release_sec", a.silent_goal_release_sec);
    a.end_tolerance_rad = d.real("motion_end.tolerance_rad", a.end_tolerance_rad);
    a.goal_time_margin_sec = d.real("motion_end.goal_time_margin_sec", a.goal_time_margin_sec);
    checkRestWindowFitsTheWaitAfterMotion(a.rest_window_sec, a.rest_wait_after_motion_sec);
  }

  // Trajectory execution.
  {
    const std::string p = "execute_joint_trajectory.";
    auto & e = execute_defaults_;
    e.follow_joints_action = d.str(p + "follow_joints_action", e.follow_joints_action);
    e.execution_mode = d.str(p + "execution_mode", e.execution_mode);
    e.follow_joint_trajectory_action = d.str(p + "follow_joint_trajectory_action", e.follow_joint_trajectory_action);
    e.max_linear_velocity = d.real(p + "max_linear_velocity", e.max_linear_velocity);
    (void)d.reals(p + "amax", std::vector<double>{});
    if (has_parameter(p + "amax")) {
      e.amax = get_parameter(p + "amax").as_double_array();
    }
    e.wait_server_timeout_sec = d.real(p + "wait_server_timeout_sec", e.wait_server_timeout_sec);
    e.result_timeout_sec = d.real(p + "result_timeout_sec", e.result_timeout_sec);
    e.start_state_tolerance_rad = d.real(p + "start_state_tolerance_rad", e.start_state_tolerance_rad);
    e.rokae_timing_algorithm = d.str(p + "rokae_timing_algorithm", e.rokae_timing_algorithm);
    const std::string c = p + "rokae_cubic_spline.";
    e.rokae_cubic_spline_velocity_scaling = d.real(c + "velocity_scaling", e.rokae_cubic_spline_velocity_scaling);
    e.rokae_cubic_spline_acceleration_scaling =
      d.real(c + "acceleration_scaling", e.rokae_cubic_spline_acceleration_scaling);
    e.rokae_cubic_spline_max_link6_linear_velocity_mps =
      d.real(c + "max_link6_linear_velocity_mps", e.rokae_cubic_spline_max_link6_linear_velocity_mps);
    e.rokae_cubic_spline_max_link6_angular_velocity_radps =
      d.real(c + "max_link6_angular_velocity_radps", e.rokae_cubic_spline_max_link6_angular_velocity_radps);
    e.rokae_cubic_spline_tolerance = d.real(c + "tolerance", e.rokae_cubic_spline_tolerance);
    e.rokae_cubic_spline_max_iterations = d.integer(c + "max_iterations", e.rokae_cubic_spline_max_iterations);
    e.rokae_cubic_spline_learning_rate = d.real(c + "learning_rate", e.rokae_cubic_spline_learning_rate);
    e.rokae_cubic_spline_optimize_time = d.flag(c + "optimize_time", e.rokae_cubic_spline_optimize_time);
    e.rokae_cubic_spline_target_constraint_ratio =
      d.real(c + "target_constraint_ratio", e.rokae_cubic_spline_target_constraint_ratio);
    e.rokae_cubic_spline_compression_iterations =
      d.integer(c + "compression_iterations", e.rokae_cubic_spline_compression_iterations);
    e.rokae_cubic_spline_min_global_scale = d.real(c + "min_global_scale", e.rokae_cubic_spline_min_global_scale);
    e.rokae_cubic_spline_joint_initial_limit_ratio =
      d.real(c + "joint_initial_limit_ratio", e.rokae_cubic_spline_joint_initial_limit_ratio);
    e.rokae_cubic_spline_link_initial_limit_ratio =
      d.real(c + "link_initial_limit_ratio", e.rokae_cubic_spline_link_initial_limit_ratio);
    e.rokae_cubic_spline_min_dt_sec = d.real(c + "min_dt_sec", e.rokae_cubic_spline_min_dt_sec);
    e.rokae_cubic_spline_max_dt_sec = d.real(c + "max_dt_sec", e.rokae_cubic_spline_max_dt_sec);
    e.rokae_cubic_spline_samples_per_segment =
      d.integer(c + "samples_per_segment", e.rokae_cubic_spline_samples_per_segment);
    e.rokae_cubic_spline_boundary_zero_velocity =
      d.flag(c + "boundary_zero_velocity", e.rokae_cubic_spline_boundary_zero_velocity);
    e.rokae_cubic_spline_fk_link = d.str(c + "fk_link", e.rokae_cubic_spline_fk_link);
  }

  // Joint moves around obstacles, with their profiles.
  {
    const std::string p = "movj_with_obstacle.";
    auto & m = movj_defaults_;
    m.follow_joint_trajectory_action = d.str(p + "follow_joint_trajectory_action", m.follow_joint_trajectory_action);
    m.default_profile = d.str(p + "default_profile", m.default_profile);
    m.wait_server_timeout_sec = d.real(p + "wait_server_timeout_sec", m.wait_server_timeout_sec);
    m.result_timeout_sec = d.real(p + "result_timeout_sec", m.result_timeout_sec);
    m.max_start_state_age_sec = d.real(p + "max_start_state_age_sec", m.max_start_state_age_sec);
    m.start_drift_tolerance_rad = d.real(p + "start_drift_tolerance_rad", m.start_drift_tolerance_rad);
    m.target_reached_tolerance_rad = d.real(p + "target_reached_tolerance_rad", m.target_reached_tolerance_rad);
    m.pre_execution_path_verify = d.flag(p + "pre_execution_path_verify", m.pre_execution_path_verify);
    m.scene_agreement_max_age_sec = d.real(p + "scene_agreement_max_age_sec", m.scene_agreement_max_age_sec);
    m.start_state_tolerance_rad = d.real(p + "start_state_tolerance_rad", m.start_state_tolerance_rad);
    const auto names = d.strings(p + "profile_names", {"normal"});
    checkProfileNames(p + "profile_names", names);
    m.profiles.clear();
    for (const auto & name : names) {
      if (name.empty()) {
        continue;
      }
      MoveJWithObstacleDefaults::Profile profile;
      const std::string q = p + "profiles." + name + ".";
      profile.planner_id = d.str(q + "planner_id", profile.planner_id);
      profile.planning_time = d.real(q + "planning_time", profile.planning_time);
      profile.num_planning_attempts = d.integer(q + "num_planning_attempts", profile.num_planning_attempts);
      profile.velocity_scaling = d.real(q + "velocity_scaling", profile.velocity_scaling);
      profile.acceleration_scaling = d.real(q + "acceleration_scaling", profile.acceleration_scaling);
      profile.post_path_verify_enabled = d.flag(q + "post_path_verify_enabled", profile.post_path_verify_enabled);
      profile.path_check_max_joint_step_rad =
        d.real(q + "path_check_max_joint_step_rad", profile.path_check_max_joint_step_rad);
      m.profiles[name] = profile;
    }
    if (m.profiles.empty()) {
      m.profiles["normal"] = MoveJWithObstacleDefaults::Profile();
    }
  }

  // Grasp thrust.
  {
    const std::string p = "gripper_grasp_thrust.";
    auto & g = grasp_thrust_defaults_;
    g.action_name = d.str(p + "action_name", g.action_name);
    g.follow_joint_trajectory_action = d.str(p + "follow_joint_trajectory_action", g.follow_joint_trajectory_action);
    g.thrust_distance_m = d.real(p + "thrust_distance_m", g.thrust_distance_m);
    g.thrust_axis_sign = d.integer(p + "thrust_axis_sign", g.thrust_axis_sign);
    g.cartesian_max_step = d.real(p + "cartesian_max_step", g.cartesian_max_step);
    g.jump_threshold = d.real(p + "jump_threshold", g.jump_threshold);
    g.require_cartesian_fraction = d.real(p + "require_cartesian_fraction", g.require_cartesian_fraction);
    g.thrust_speed_m_per_s = d.real(p + "thrust_speed_m_per_s", g.thrust_speed_m_per_s);
    g.manual_linear_suffix_linear_speed_mps =
      d.real(p + "manual_linear.suffix_linear_speed_mps", g.manual_linear_suffix_linear_speed_mps);
    g.manual_linear_retreat_linear_speed_mps =
      d.real(p + "manual_linear.retreat_linear_speed_mps", g.manual_linear_retreat_linear_speed_mps);
    g.manual_linear_min_dt_sec = d.real(p + "manual_linear.min_dt_sec", g.manual_linear_min_dt_sec);
    g.manual_linear_validate_joint_limits =
      d.flag(p + "manual_linear.validate_joint_limits", g.manual_linear_validate_joint_limits);
    g.waypoint_count = d.integer(p + "waypoint_count", g.waypoint_count);
    g.grasp_enable_topic = d.str(p + "grasp_enable_topic", g.grasp_enable_topic);
    g.grasp_close_value = d.flag(p + "grasp_close_value", g.grasp_close_value);
    g.grasp_settle_time_sec = d.real(p + "grasp_settle_time_sec", g.grasp_settle_time_sec);
    g.wait_server_timeout_sec = d.real(p + "wait_server_timeout_sec", g.wait_server_timeout_sec);
    g.result_timeout_sec = d.real(p + "result_timeout_sec", g.result_timeout_sec);
    g.max_start_state_age_sec = d.real(p + "max_start_state_age_sec", g.max_start_state_age_sec);
    g.start_state_tolerance_rad = d.real(p + "start_state_tolerance_rad", g.start_state_tolerance_rad);
    g.force_profile = d.str(p + "force_profile", g.force_profile);
    g.settle_count = d.integer(p + "settle_count", g.settle_count);
    g.trajectory_timing_mode = d.str(p + "trajectory_timing_mode", g.trajectory_timing_mode);
    const std::string c = p + "rokae_cubic_spline.";
    g.rokae_cubic_spline_suffix_velocity_scaling =
      d.real(c + "suffix_velocity_scaling", g.rokae_cubic_spline_suffix_velocity_scaling);
    g.rokae_cubic_spline_retreat_velocity_scaling =
      d.real(c + "retreat_velocity_scaling", g.rokae_cubic_spline_retreat_velocity_scaling);
    g.rokae_cubic_spline_acceleration_scaling =
      d.real(c + "acceleration_scaling", g.rokae_cubic_spline_acceleration_scaling);
    g.rokae_cubic_spline_suffix_max_link6_velocity_mps =
      d.real(c + "suffix_max_link6_velocity_mps", g.rokae_cubic_spline_suffix_max_link6_velocity_mps);
    g.rokae_cubic_spline_retreat_max_link6_velocity_mps =
      d.real(c + "retreat_max_link6_velocity_mps", g.rokae_cubic_spline_retreat_max_link6_velocity_mps);
    g.rokae_cubic_spline_max_link6_angular_velocity_radps =
      d.real(c + "max_link6_angular_velocity_radps", g.rokae_cubic_spline_max_link6_angular_velocity_radps);
    g.rokae_cubic_spline_tolerance = d.real(c + "tolerance", g.rokae_cubic_spline_tolerance);
    g.rokae_cubic_spline_max_iterations = d.integer(c + "max_iterations", g.rokae_cubic_spline_max_iterations);
    g.rokae_cubic_spline_learning_rate = d.real(c + "learning_rate", g.rokae_cubic_spline_learning_rate);
    g.rokae_cubic_spline_samples_per_segment =
      d.integer(c + "samples_per_segment", g.rokae_cubic_spline_samples_per_segment);
    g.rokae_cubic_spline_boundary_zero_velocity =
      d.flag(c + "boundary_zero_velocity", g.rokae_cubic_spline_boundary_zero_velocity);
    const std::string r = p + "retreat.";
    g.retreat_unload_enabled = d.flag(r + "unload.enabled", g.retreat_unload_enabled);
    g.retreat_unload_points = d.integer(r + "unload.points", g.retreat_unload_points);
    g.retreat_unload_force_n = d.real(r + "unload.force_n", g.retreat_unload_force_n);
    g.retreat_unload_reverse_force_axis = d.flag(r + "unload.reverse_force_axis", g.retreat_unload_reverse_force_axis);
    g.retreat_start_delay_sec = d.real(r + "start_delay_sec", g.retreat_start_delay_sec);
    g.retreat_min_dt_sec = d.real(r + "min_dt_sec", g.retreat_min_dt_sec);
    g.retreat_max_points = d.integer(r + "max_points", g.retreat_max_points);
    g.retreat_skip_initial_same_pose_point =
      d.flag(r + "skip_initial_same_pose_point", g.retreat_skip_initial_same_pose_point);
    g.retreat_mode = d.str(r + "mode", g.retreat_mode);
    g.retreat_probe_unload_include_p1 = d.flag(r + "probe_unload.include_p1", g.retreat_probe_unload_include_p1);
    g.retreat_probe_unload_distance_m = d.real(r + "probe_unload.distance_m", g.retreat_probe_unload_distance_m);
    g.retreat_probe_unload_duration_sec =
      d.real(r + "probe_unload.duration_sec", g.retreat_probe_unload_duration_sec);
    g.retreat_probe_unload_force_n = d.real(r + "probe_unload.force_n", g.retreat_probe_unload_force_n);
    g.retreat_probe_unload_force_axis = d.str(r + "probe_unload.force_axis", g.retreat_probe_unload_force_axis);
  }

  // Force approach pick, first run: action, grasp, retreat, timing, time-outs.
  auto & f = force_approach_defaults_;
  {
    const std::string p = "force_approach_pick.";
    f.action_name = d.str(p + "action_name", f.action_name);
    f.follow_joint_trajectory_action = d.str(p + "follow_joint_trajectory_action", f.follow_joint_trajectory_action);
    f.grasp_enable_topic = d.str(p + "grasp_enable_topic", f.grasp_enable_topic);
    f.grasp_close_value = d.flag(p + "grasp_close_value", f.grasp_close_value);
    f.force_profile = d.str(p + "force_profile", f.force_profile);
    f.grasp_trigger_tolerance_rad = d.real(p + "grasp_trigger_tolerance_rad", f.grasp_trigger_tolerance_rad);
    f.grasp_arrival_timeout_sec = d.real(p + "grasp_arrival_timeout_sec", f.grasp_arrival_timeout_sec);
    f.settle_count = d.integer(p + "settle_count", f.settle_count);
    f.grasp_settle_time_sec = d.real(p + "grasp_settle_time_sec", f.grasp_settle_time_sec);
    f.enable_retreat = d.flag(p + "enable_retreat", f.enable_retreat);
    f.retreat_distance_m = d.real(p + "retreat_distance_m", f.retreat_distance_m);
    f.retreat_time_sec = d.real(p + "retreat_time_sec", f.retreat_time_sec);
    f.trajectory_timing_mode = d.str(p + "trajectory_timing_mode", f.trajectory_timing_mode);
    f.position_velocity_scaling = d.real(p + "position_velocity_scaling", f.position_velocity_scaling);
    f.force_velocity_scaling = d.real(p + "force_velocity_scaling", f.force_velocity_scaling);
    f.acceleration_scaling = d.real(p + "acceleration_scaling", f.acceleration_scaling);
    const std::string c = p + "rokae_cubic_spline.";
    f.rokae_cubic_spline_position_max_link6_velocity_mps =
      d.real(c + "position_max_link6_velocity_mps", f.rokae_cubic_spline_position_max_link6_velocity_mps);
    f.rokae_cubic_spline_force_max_link6_velocity_mps =
      d.real(c + "force_max_link6_velocity_mps", f.rokae_cubic_spline_force_max_link6_velocity_mps);
    f.rokae_cubic_spline_retreat_max_link6_velocity_mps =
      d.real(c + "retreat_max_link6_velocity_mps", f.rokae_cubic_spline_retreat_max_link6_velocity_mps);
    f.rokae_cubic_spline_max_link6_angular_velocity_radps =
      d.real(c + "max_link6_angular_velocity_radps", f.rokae_cubic_spline_max_link6_angular_velocity_radps);
    f.rokae_cubic_spline_tolerance = d.real(c + "tolerance", f.rokae_cubic_spline_tolerance);
    f.rokae_cubic_spline_max_iterations = d.integer(c + "max_iterations", f.rokae_cubic_spline_max_iterations);
    f.rokae_cubic_spline_learning_rate = d.real(c + "learning_rate", f.rokae_cubic_spline_learning_rate);
    f.rokae_cubic_spline_samples_per_segment =
      d.integer(c + "samples_per_segment", f.rokae_cubic_spline_samples_per_segment);
    f.rokae_cubic_spline_boundary_zero_velocity =
      d.flag(c + "boundary_zero_velocity", f.rokae_cubic_spline_boundary_zero_velocity);
    f.wait_server_timeout_sec = d.real(p + "wait_server_timeout_sec", f.wait_server_timeout_sec);
    f.result_timeout_sec = d.real(p + "result_timeout_sec", f.result_timeout_sec);
    f.max_start_state_age_sec = d.real(p + "max_start_state_age_sec", f.max_start_state_age_sec);
    f.start_state_tolerance_rad = d.real(p + "start_state_tolerance_rad", f.start_state_tolerance_rad);
  }

  // Trajectory dumps.
  trajectory_dump_enabled_ = d.flag("trajectory_debug.enable_dump", false);
  trajectory_dump_directory_ = d.str("trajectory_debug.output_directory", "trajectory_dumps");

  // Force control, the scalar settings.
  auto & fc = force_control_defaults_;
  fc.default_profile = d.str("force_control.default_profile", fc.default_profile);
  fc.force_type = d.integer("force_control.force_type", fc.force_type);
  fc.control_mode = d.integer("force_control.control_mode", fc.control_mode);
  fc.min_effective_force_n = d.real("force_control.min_effective_force_n", fc.min_effective_force_n);
  fc.contact_path_tolerance_rad =
    d.real("force_control.contact_path_tolerance_rad", fc.contact_path_tolerance_rad);

  // Force approach pick, second run: the force suffix and the whole-solution search.
  {
    const std::string s = "force_approach_pick.force_suffix.";
    f.force_suffix_geometry_tool_length = d.real(s + "geometry.tool_length", f.force_suffix_geometry_tool_length);
    f.force_suffix_geometry_contact_overtravel =
      d.real(s + "geometry.contact_overtravel", f.force_suffix_geometry_contact_overtravel);
    f.force_suffix_descent_min_distance = d.real(s + "descent.min_distance", f.force_suffix_descent_min_distance);
    f.force_suffix_descent_max_distance = d.real(s + "descent.max_distance", f.force_suffix_descent_max_distance);
    f.force_suffix_descent_waypoint_count =
      d.integer(s + "descent.waypoint_count", f.force_suffix_descent_waypoint_count);
    f.force_suffix_descent_speed = d.real(s + "descent.speed", f.force_suffix_descent_speed);
    f.force_suffix_force_ramp_first_fraction =
      d.real(s + "force_ramp.first_fraction", f.force_suffix_force_ramp_first_fraction);
    f.force_suffix_force_ramp_final_fraction =
      d.real(s + "force_ramp.final_fraction", f.force_suffix_force_ramp_final_fraction);
    f.force_suffix_force_vector_direction =
      d.reals(s + "force_vector_direction", f.force_suffix_force_vector_direction, true);
    f.force_suffix_ik_timeout_sec = d.real(s + "ik.timeout_sec", f.force_suffix_ik_timeout_sec);
    f.force_suffix_ik_attempts = d.integer(s + "ik.attempts", f.force_suffix_ik_attempts);
    f.force_suffix_output_append_zero_velocity =
      d.flag(s + "output.append_zero_velocity", f.force_suffix_output_append_zero_velocity);

    const std::string w = "force_approach_pick.whole_solution.";
    f.whole_solution_max_candidate_count = d.integer(w + "max_candidate_count", f.whole_solution_max_candidate_count);
    f.whole_solution_require_cartesian_fraction =
      d.real(w + "require_cartesian_fraction", f.whole_solution_require_cartesian_fraction);
    f.whole_solution_cartesian_max_step = d.real(w + "cartesian_max_step", f.whole_solution_cartesian_max_step);
    f.whole_solution_jump_threshold = d.real(w + "jump_threshold", f.whole_solution_jump_threshold);
    f.whole_solution_cartesian_avoid_collisions =
      d.flag(w + "cartesian_avoid_collisions", f.whole_solution_cartesian_avoid_collisions);
    f.whole_solution_min_tool_z_dot_descent =
      d.real(w + "min_tool_z_dot_descent", f.whole_solution_min_tool_z_dot_descent);
    f.whole_solution_max_joint_step_rad = d.real(w + "max_joint_step_rad", f.whole_solution_max_joint_step_rad);
    f.whole_solution_max_condition_number =
      d.real(w + "max_condition_number", f.whole_solution_max_condition_number);
    f.whole_solution_max_torque_ratio = d.real(w + "max_torque_ratio", f.whole_solution_max_torque_ratio);
    f.whole_solution_min_joint_limit_margin_rad =
      d.real(w + "min_joint_limit_margin_rad", f.whole_solution_min_joint_limit_margin_rad);
    f.whole_solution_allowed_contact_start_fraction =
      d.real(w + "allowed_contact_start_fraction", f.whole_solution_allowed_contact_start_fraction);
    f.whole_solution_allowed_contact_radius =
      d.real(w + "allowed_contact_radius", f.whole_solution_allowed_contact_radius);
    f.whole_solution_reject_early_allowed_contact =
      d.flag(w + "reject_early_allowed_contact", f.whole_solution_reject_early_allowed_contact);
    f.whole_solution_contact_check_max_contacts =
      d.integer(w + "contact_check_max_contacts", f.whole_solution_contact_check_max_contacts);
    f.whole_solution_allowed_contact_links =
      d.strings(w + "allowed_contact_links", f.whole_solution_allowed_contact_links);
    f.whole_solution_allowed_contact_objects =
      d.strings(w + "allowed_contact_objects", f.whole_solution_allowed_contact_objects);
    f.whole_solution_joint_effort_limits = d.reals(w + "joint_effort_limits", f.whole_solution_joint_effort_limits);
    const std::string sw = w + "scoring_weights.";
    f.whole_solution_scoring_weights_approach = d.real(sw + "approach", f.whole_solution_scoring_weights_approach);
    f.whole_solution_scoring_weights_cartesian_smoothness =
      d.real(sw + "cartesian_smoothness", f.whole_solution_scoring_weights_cartesian_smoothness);
    f.whole_solution_scoring_weights_joint_motion =
      d.real(sw + "joint_motion", f.whole_solution_scoring_weights_joint_motion);
    f.whole_solution_scoring_weights_early_contact =
      d.real(sw + "early_contact", f.whole_solution_scoring_weights_early_contact);
    f.whole_solution_scoring_weights_singularity =
      d.real(sw + "singularity", f.whole_solution_scoring_weights_singularity);
    f.whole_solution_scoring_weights_torque = d.real(sw + "torque", f.whole_solution_scoring_weights_torque);
    f.whole_solution_scoring_weights_joint_limit =
      d.real(sw + "joint_limit", f.whole_solution_scoring_weights_joint_limit);
    f.whole_solution_scoring_weights_tool_axis_alignment =
      d.real(sw + "tool_axis_alignment", f.whole_solution_scoring_weights_tool_axis_alignment);
  }

  // Force control profiles.
  {
    const auto names = d.strings("force_control.profile_names", {"gentle"});
    checkProfileNames("force_control.profile_names", names);
    fc.profiles.clear();
    for (const auto & name : names) {
      if (name.empty()) {
        continue;
      }
      ForceControlDefaults::Profile profile;
      const std::string q = "force_control.profiles." + name + ".";
      profile.force_n = d.real(q + "force_n", profile.force_n);
      profile.min_force_n = d.real(q + "min_force_n", profile.min_force_n);
      profile.max_force_n = d.real(q + "max_force_n", profile.max_force_n);
      profile.normal_stiffness = d.real(q + "normal_stiffness", profile.normal_stiffness);
      profile.tangent_stiffness = d.real(q + "tangent_stiffness", profile.tangent_stiffness);
      profile.mass = d.reals(q + "mass", profile.mass);
      profile.damping = d.reals(q + "damping", profile.damping);
      profile.ramp_climb_enabled = d.flag(q + "ramp_climb.enabled", profile.ramp_climb_enabled);
      profile.ramp_climb_threshold = d.real(q + "ramp_climb.threshold", profile.ramp_climb_threshold);
      profile.climb_factor = d.real(q + "ramp_climb.climb_factor", profile.climb_factor);
      fc.profiles[name] = profile;
    }
    if (fc.profiles.empty()) {
      fc.profiles["gentle"] = ForceControlDefaults::Profile();
    }
  }

  // The planner settings read under "parallel_planner." and again, as
  // overrides, under "parallel_plan_to_candidates.planner_override.". The two
  // families list the same twenty settings in different orders: the overrides
  // lead with the strategy.
  enum class PlannerSettingsOrder { kTwins, kOverrides };
  const auto readPlannerSettings = [&d](
    const std::string & p, ParallelPlanner::PlannerConfig & pc, PlannerSettingsOrder order) {
      const auto strategy = [&] {pc.planning_strategy = d.str(p + "planning_strategy", pc.planning_strategy);};
      if (order == PlannerSettingsOrder::kOverrides) {
        strategy();
      }
      pc.max_concurrent_threads = d.integer(p + "max_concurrent_threads", pc.max_concurrent_threads);
      pc.planning_time = d.real(p + "planning_time", pc.planning_time);
      pc.num_planning_attempts = d.integer(p + "num_planning_attempts", pc.num_planning_attempts);
      pc.planner_id = d.str(p + "planner_id", pc.planner_id);
      pc.velocity_scaling = d.real(p + "velocity_scaling", pc.velocity_scaling);
      pc.acceleration_scaling = d.real(p + "acceleration_scaling", pc.acceleration_scaling);
      pc.enable_goal_precheck = d.flag(p + "enable_goal_precheck", pc.enable_goal_precheck);
      pc.goal_precheck_ik_attempts = d.integer(p + "goal_precheck_ik_attempts", pc.goal_precheck_ik_attempts);
      pc.goal_precheck_ik_timeout_sec = d.real(p + "goal_precheck_ik_timeout_sec", pc.goal_precheck_ik_timeout_sec);
      pc.goal_precheck_max_contacts = d.integer(p + "goal_precheck_max_contacts", pc.goal_precheck_max_contacts);
      if (order == PlannerSettingsOrder::kTwins) {
        strategy();
      }
      pc.ik_goal_solutions_per_pose = d.integer(p + "ik_goal_solutions_per_pose", pc.ik_goal_solutions_per_pose);
      pc.ik_goal_max_attempts_per_pose = d.integer(p + "ik_goal_max_attempts_per_pose", pc.ik_goal_max_attempts_per_pose);
      pc.ik_goal_timeout_sec = d.real(p + "ik_goal_timeout_sec", pc.ik_goal_timeout_sec);
      pc.joint_goal_tolerance = d.real(p + "joint_goal_tolerance", pc.joint_goal_tolerance);
      pc.verify_final_pose = d.flag(p + "verify_final_pose", pc.verify_final_pose);
      pc.max_attempts_per_target = d.integer(p + "max_attempts_per_target", pc.max_attempts_per_target);
      pc.max_parallel_attempts_per_target = d.integer(p + "max_parallel_attempts_per_target", pc.max_parallel_attempts_per_target);
      pc.post_path_verify_enabled = d.flag(p + "post_path_verify.enabled", pc.post_path_verify_enabled);
      pc.post_path_verify_max_joint_step_rad =
        d.real(p + "post_path_verify.max_joint_step_rad", pc.post_path_verify_max_joint_step_rad);
    };

  // Parallel planner.
  auto & pc = cd.planner;
  {
    const std::string p = "parallel_planner.";
    readPlannerSettings(p, pc, PlannerSettingsOrder::kTwins);
    const int32_t winners = d.integer(p + "fast_mode.max_winners", 1);
    pc.fast_mode_max_winners = static_cast<uint64_t>(winners <= 0 ? 1 : winners);
    pc.fast_mode_waiting_for_finals = d.flag(p + "fast_mode.waiting_for_finals", pc.fast_mode_waiting_for_finals);
    auto & w = pc.default_loss_weights;
    w.position = d.real(p + "default_loss_weights.position", w.position);
    w.joint = d.real(p + "default_loss_weights.joint", w.joint);
    w.orientation = d.real(p + "default_loss_weights.orientation", w.orientation);
    w.smoothness = d.real(p + "default_loss_weights.smoothness", w.smoothness);
  }

  // Log levels of the planner's worker nodes; then the planner takes the namespace.
  pc.moveit_log_level = d.str("logging.moveit_log_level", "fatal");
  pc.ompl_log_level = d.str("logging.ompl_log_level", "fatal");
  pc.collision_log_level = d.str("logging.collision_log_level", "fatal");
  pc.move_group_namespace = move_group_namespace_;

  // Link6 candidate preparation.
  {
    const std::string p = "prepare_link6_poses.";
    cd.yaw_branch_count = d.integer(p + "yaw_branch_count", cd.yaw_branch_count);
    cd.generation_mode = d.str(p + "generation_mode", cd.generation_mode);
    cd.pitch_sample_count = d.integer(p + "pitch_sample_count", cd.pitch_sample_count);
    d.angle(p + "max_pitch_angle", cd.max_pitch_angle_rad);
    d.angle(p + "base_side_cap_angle", cd.base_side_cap_angle_rad);
    d.angle(p + "adaptive_pitch_yaw_span", cd.adaptive_pitch_yaw_span_rad);
    cd.adaptive_pitch_near_distance_m = d.real(p + "adaptive_pitch_near_distance_m", cd.adaptive_pitch_near_distance_m);
    cd.adaptive_pitch_far_distance_m = d.real(p + "adaptive_pitch_far_distance_m", cd.adaptive_pitch_far_distance_m);
    d.angle(p + "adaptive_pitch_near_center", cd.adaptive_pitch_near_center_rad);
    d.angle(p + "adaptive_pitch_far_center", cd.adaptive_pitch_far_center_rad);
    d.angle(p + "adaptive_pitch_window_low", cd.adaptive_pitch_window_low_rad);
    d.angle(p + "adaptive_pitch_window_high", cd.adaptive_pitch_window_high_rad);
    // The anchors under their own names, then under the "workspace_" names,
    // which win when both are given.
    for (const std::string name : {"", "workspace_"}) {
      const char * axes[3] = {"x", "y", "z"};
      for (int i = 0; i < 3; ++i) {
        cd.anchor_low[i] = d.real(p + name + "anchor_low." + axes[i], cd.anchor_low[i]);
      }
      for (int i = 0; i < 3; ++i) {
        cd.anchor_high[i] = d.real(p + name + "anchor_high." + axes[i], cd.anchor_high[i]);
      }
      cd.anchor_switch_distance_m = d.real(p + name + "anchor_switch_distance_m", cd.anchor_switch_distance_m);
    }
    cd.arc_radius = d.real(p + "arc_radius", cd.arc_radius);
    cd.include_reverse_yaw = d.flag(p + "include_reverse_yaw", cd.include_reverse_yaw);
    cd.publish_debug_markers = d.flag(p + "publish_debug_markers", cd.publish_debug_markers);
  }

  // Parallel planning to candidates.
  {
    const std::string p = "parallel_plan_to_candidates.";
    cd.output_include_candidate_poses =
      d.flag(p + "output.include_candidate_poses", cd.output_include_candidate_poses);
    cd.output_include_loss_breakdown = d.flag(p + "output.include_loss_breakdown", cd.output_include_loss_breakdown);
    cd.output_include_debug = d.flag(p + "output.include_debug", cd.output_include_debug);

    // Each override writes the field its parallel_planner twin wrote.
    const std::string o = p + "planner_override.";
    readPlannerSettings(o, pc, PlannerSettingsOrder::kOverrides);

    cd.final_path_verify_enabled = d.flag(p + "final_path_verify.enabled", true);
    cd.final_path_verify_max_joint_step_rad =
      d.real(p + "final_path_verify.max_joint_step_rad", pc.post_path_verify_max_joint_step_rad);
    cd.path_check_max_joint_step_rad = cd.final_path_verify_max_joint_step_rad;

    const std::string l = p + "loss_weights.";
    cd.loss_weights_explicit = d.setExplicitly(l + "position") || d.setExplicitly(l + "joint") ||
      d.setExplicitly(l + "orientation") || d.setExplicitly(l + "smoothness");
    cd.loss_weights.position = d.real(l + "position", pc.default_loss_weights.position);
    cd.loss_weights.joint = d.real(l + "joint", pc.default_loss_weights.joint);
    cd.loss_weights.orientation = d.real(l + "orientation", pc.default_loss_weights.orientation);
    cd.loss_weights.smoothness = d.real(l + "smoothness", pc.default_loss_weights.smoothness);

    auto & gc = cd.constraints;
    const std::string c = p + "constraints.";
    gc.end_effector_link = d.str(c + "end_effector_link", gc.end_effector_link);
    gc.position_constraint_radius = d.real(c + "position_constraint_radius", gc.position_constraint_radius);
    gc.orientation_tolerance_x = d.real(c + "orientation_tolerance_x", gc.orientation_tolerance_x);
    gc.orientation_tolerance_y = d.real(c + "orientation_tolerance_y", gc.orientation_tolerance_y);
    gc.orientation_tolerance_z = d.real(c + "orientation_tolerance_z", gc.orientation_tolerance_z);
    const std::string ws = p + "workspace.";
    gc.workspace_min_x = d.real(ws + "min_x", gc.workspace_min_x);
    gc.workspace_min_y = d.real(ws + "min_y", gc.workspace_min_y);
    gc.workspace_min_z = d.real(ws + "min_z", gc.workspace_min_z);
    gc.workspace_max_x = d.real(ws + "max_x", gc.workspace_max_x);
    gc.workspace_max_y = d.real(ws + "max_y", gc.workspace_max_y);
    gc.workspace_max_z = d.real(ws + "max_z", gc.workspace_max_z);
  }
  checkSettingProducts(cd);
}

void MoveGroupMaster::_createInterfaces()
{
  using std::placeholders::_1;
  using std::placeholders::_2;

  service_callback_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  // Joint states: one at a time, in arrival order (see executorThreadCount).
  monitor_callback_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  // The controller clients have an executor of their own (see
  // _spinControllerClients): a goal body that stops the arm as ROS shuts down
  // still hears the controller's answer.
  client_callback_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  // A moving arm can always be stopped: the action servers' goal, cancel and
  // result handling has a group of its own, so a cancel is taken while a
  // service call (which may last as long as its request makes it) holds the
  // service group. Their callbacks only log, decide and start a thread.
  action_callback_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);

  const auto & cd = candidate_defaults_;
  prepare_link6_poses_srv_ = create_service<PrepareLink6Poses>(
    cd.prepare_link6_poses_service, std::bind(&MoveGroupMaster::_callback_prepare_link_poses, this, _1, _2),
    rmw_qos_profile_services_default, service_callback_group_);
  parallel_plan_to_candidates_srv_ = create_service<ParallelPlanToCandidates>(
    cd.parallel_plan_to_candidates_service,
    std::bind(&MoveGroupMaster::_callback_parallel_plan_to_candidates, this, _1, _2),
    rmw_qos_profile_services_default, service_callback_group_);
  validate_link6_pose_candidates_srv_ = create_service<ValidateLink6PoseCandidates>(
    cd.validate_link6_pose_candidates_service,
    std::bind(&MoveGroupMaster::_callback_validate_link6_pose_candidates, this, _1, _2),
    rmw_qos_profile_services_default, service_callback_group_);
  smooth_joint_trajectory_srv_ = create_service<SmoothJointTrajectory>(
    smooth_joint_trajectory_service_, std::bind(&MoveGroupMaster::_callback_smooth_joint_trajectory, this, _1, _2),
    rmw_qos_profile_services_default, service_callback_group_);

  execute_joint_trajectory_action_server_ = rclcpp_action::create_server<ExecuteJointTrajectory>(
    this, execute_defaults_.action_name,
    std::bind(&MoveGroupMaster::_handleExecuteJointTrajectoryGoal, this, _1, _2),
    std::bind(&MoveGroupMaster::_handleExecuteJointTrajectoryCancel, this, _1),
    std::bind(&MoveGroupMaster::_handleExecuteJointTrajectoryAccepted, this, _1),
    rcl_action_server_get_default_options(), action_callback_group_);
  movj_with_obstacle_action_server_ = rclcpp_action::create_server<MoveJWithObstacle>(
    this, movj_defaults_.action_name,
    std::bind(&MoveGroupMaster::_handleMoveJWithObstacleGoal, this, _1, _2),
    std::bind(&MoveGroupMaster::_handleMoveJWithObstacleCancel, this, _1),
    std::bind(&MoveGroupMaster::_handleMoveJWithObstacleAccepted, this, _1),
    rcl_action_server_get_default_options(), action_callback_group_);

  grasp_signal_publisher_ = create_publisher<std_msgs::msg::Bool>(
    grasp_thrust_defaults_.grasp_enable_topic, rclcpp::QoS(rclcpp::KeepLast(1)));

  gripper_grasp_thrust_action_server_ = rclcpp_action::create_server<GripperGraspThrust>(
    this, grasp_thrust_defaults_.action_name,
    std::bind(&MoveGroupMaster::_handleGripperGraspThrustGoal, this, _1, _2),
    std::bind(&MoveGroupMaster::_handleGripperGraspThrustCancel, this, _1),
    std::bind(&MoveGroupMaster::_handleGripperGraspThrustAccepted, this, _1),
    rcl_action_server_get_default_options(), action_callback_group_);
  force_approach_pick_action_server_ = rclcpp_action::create_server<ForceApproachPick>(
    this, force_approach_defaults_.action_name,
    std::bind(&MoveGroupMaster::_handleForceApproachPickGoal, this, _1, _2),
    std::bind(&MoveGroupMaster::_handleForceApproachPickCancel, this, _1),
    std::bind(&MoveGroupMaster::_handleForceApproachPickAccepted, this, _1),
    rcl_action_server_get_default_options(), action_callback_group_);

  display_plan_ = std::make_shared<Plan>();
  executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(
    rclcpp::ExecutorOptions(), zek_master::executorThreadCount(std::thread::hardware_concurrency()), false,
    std::chrono::nanoseconds(-1));
  controller_executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
  controller_executor_->add_callback_group(client_callback_group_, get_node_base_interface());

  RCLCPP_INFO(get_logger(), "MoveIt - ROS2 Node 初始化完成");
}

// ============================================================================
// Initialisation
// ============================================================================

void MoveGroupMaster::_initialize()
{
  const auto log = get_logger();
  RCLCPP_INFO(log, "进入Move Group初始化");
  auto self = shared_from_this();

  move_group_ = std::make_shared<moveit::planning_interface::MoveGroupInterface>(
    self,
    moveit::planning_interface::MoveGroupInterface::Options(planning_group_, "robot_description", move_group_namespace_));
  move_group_->startStateMonitor(2.0);

  RCLCPP_INFO(log, "加载场景");
  planning_scene_monitor_ = std::make_shared<planning_scene_monitor::PlanningSceneMonitor>(self, "robot_description", "");
  planning_scene_interface_ = std::make_shared<moveit::planning_interface::PlanningSceneInterface>(
    move_group_namespace_, true);

  RCLCPP_INFO(log, "加载机器人模型");
  robot_model_loader_ = std::make_shared<robot_model_loader::RobotModelLoader>(
    self, robot_model_loader::RobotModelLoader::Options("robot_description"));

  rclcpp::sleep_for(std::chrono::seconds(2));

  move_group_->setPlannerId("RRTConnectkConfigDefault");
  move_group_->setPlanningTime(5.0);
  move_group_->setMaxVelocityScalingFactor(0.5);
  move_group_->setNumPlanningAttempts(20);
  move_group_->setGoalJointTolerance(0.01);
  move_group_->setGoalPositionTolerance(0.01);
  move_group_->setGoalOrientationTolerance(0.01);
  move_group_->setGoalTolerance(0.005);
  move_group_->setGoalJointTolerance(0.01);

  robot_model_ = move_group_->getRobotModel();
  robot_trajectory_ = std::make_shared<robot_trajectory::RobotTrajectory>(robot_model_, planning_group_);

  static_tf_broadcaster_ = std::make_shared<tf2_ros::StaticTransformBroadcaster>(self);
  tf_buffer_ = std::make_unique<tf2_ros::Buffer>(get_clock());
  tf_listener_ = std::make_shared<tf2_ros::TransformListener>(*tf_buffer_);
  RCLCPP_INFO(log, "MoveIt - TF 接口初始化完成");

  _initializeOtherComponents();
}

zek_master::ArmTruthSettings MoveGroupMaster::_armTruthSettings() const
{
  const auto & a = arm_truth_defaults_;
  zek_master::ArmTruthSettings settings;
  settings.rest.window = zek_master::secondsToNanoseconds(a.rest_window_sec);
  settings.rest.max_speed_rad_per_sec = a.rest_max_speed_rad_per_sec;
  settings.rest.max_deviation_rad = a.rest_max_deviation_rad;
  settings.rest.assumed_step_rad = a.rest_assumed_encoder_step_rad;
  settings.wait_before_motion = zek_master::secondsToNanoseconds(a.rest_wait_before_motion_sec);
  settings.wait_after_motion = zek_master::secondsToNanoseconds(a.rest_wait_after_motion_sec);
  settings.end_tolerance_rad = a.end_tolerance_rad;
  return settings;
}

void MoveGroupMaster::_initializeOtherComponents()
{
  const auto log = get_logger();
  RCLCPP_INFO(log, "进入Move Group其他组件初始化");
  auto self = shared_from_this();

  timer_ = std::make_shared<MoveGroupUtillizer::Timer>();
  converter_ = std::make_shared<MoveGroupUtillizer::Converter>();

  monitor_ = std::make_shared<MoveGroupMonitor>(
    self, planning_group_, move_group_, &move_group_mutex_, planning_scene_monitor_, planning_scene_interface_,
    &planning_scene_mutex_, robot_model_loader_, &robot_model_mutex_, timer_, monitor_callback_group_,
    end_pose_topic_, end_pose_bias_topic_);
  // A goal whose end the controller never reports and about which it has
  // gone silent (it lost it) stops keeping the arm busy once the arm has
  // stood still, as fresh joint states show it, for a while. A state counts
  // only while its stamp advances: a driver repeating its last message shows
  // an arm at rest that may still be moving.
  arm_stop_watch_->setRestRelease(
    [weak = std::weak_ptr<MoveGroupMonitor>(monitor_)]() -> std::optional<std::vector<double>> {
      const auto monitor = weak.lock();
      if (!monitor ||
        std::chrono::steady_clock::now() - monitor->getLastJointStateAdvancedTime() >= zek_master::kArmRestFreshness)
      {
        return std::nullopt;
      }
      return monitor->getCurrentJointValues();
    },
    zek_master::secondsToNanoseconds(arm_truth_defaults_.silent_goal_release_sec),
    [log](const std::string & text) {RCLCPP_ERROR(log, "[Arm Stop Watch] %s", text.c_str());},
    _armTruthSettings().rest,
    [weak = std::weak_ptr<MoveGroupMonitor>(monitor_), criterion = _armTruthSettings().rest]() {
      const auto monitor = weak.lock();
      return monitor ? monitor->driverNoise(criterion) : zek_master::DriverNoise();
    });

  smoother_ = std::make_unique<MoveGroupSmoother>();
  visualizer_ = std::make_unique<MoveGroupVisualizer>(
    display_plan_, &display_plan_mutex_, converter_, visualization_topics_);

  collision_manager_ = std::make_unique<MoveGroupCollisionManager>(
    self, move_group_, &move_group_mutex_, planning_scene_monitor_, planning_scene_interface_, &planning_scene_mutex_,
    static_tf_broadcaster_, monitor_, timer_, arm_reference_frame_, move_group_namespace_);

  ParallelPlanner::PlannerConfig planner_config = candidate_defaults_.planner;
  planner_config.move_group_namespace = move_group_namespace_;
  // The planner's goal poses are in the model's planning frame (candidates
  // are moved there from the arm reference frame before they reach it).
  parallel_planner_ = std::make_unique<ParallelPlanner>(
    self, planning_group_, monitor_, timer_, planner_config, true, monitor_->getPlanningFrame());

  toilet_analyzer_ = std::make_unique<ToiletAnalyzer>(get_logger(), false, false);
  RCLCPP_INFO(log, "Move Group其他组件初始化完成");
}

// ============================================================================
// Executor lifecycle and teardown
// ============================================================================

void MoveGroupMaster::run()
{
  if (executor_thread_) {
    RCLCPP_WARN(get_logger(), "Executor is already running!");
    return;
  }
  if (!executor_) {
    // stop() released the executor; a node is run once.
    RCLCPP_WARN(get_logger(), "Executor was stopped; the node is not run again");
    return;
  }
  executor_->add_node(shared_from_this(), true);
  // A Ctrl-C shuts ROS down from rclcpp's signal thread; the goals are
  // stopped first, while the cancels can still reach the controllers and
  // before main can give SIGINT back its default action. teardown() removes
  // the hook (waiting for it if it runs).
  shutdown_context_ = get_node_base_interface()->get_context();
  pre_shutdown_handle_ = shutdown_context_->add_pre_shutdown_callback([this]() {_stopGoalsBeforeShutdown();});
  executor_thread_ = std::make_unique<std::thread>(&MoveGroupMaster::spinExecutor, this);
  controller_thread_ = std::make_unique<std::thread>(&MoveGroupMaster::_spinControllerClients, this);
  RCLCPP_INFO(get_logger(), "Starting executor thread");
}

void MoveGroupMaster::spinExecutor()
{
  try {
    executor_->spin();
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "Executor thread stopped by exception: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "Executor thread stopped by unknown exception");
  }
}

void MoveGroupMaster::_spinControllerClients()
{
  // Goal bodies hear the arm controller through this group: the answer to a
  // goal, its feedback and its end. When ROS shuts down (Ctrl-C), every
  // executor stops spinning, while the bodies are still stopping the arm: a
  // body that cannot hear the controller confirm the stop would wait out its
  // stop wait and report the arm as maybe still moving. So the group is
  // served here, one slice at a time, until stop() lets it go after the
  // bodies have left.
  const auto context = get_node_base_interface()->get_context();
  while (!controller_clients_released_.load()) {
    try {
      controller_executor_->spin_once(kControllerSpinSlice);
    } catch (const std::exception & e) {
      RCLCPP_ERROR(get_logger(), "controller client callback failed: %s", e.what());
    } catch (...) {
      RCLCPP_ERROR(get_logger(), "controller client callback failed with an unknown exception");
    }
    if (!rclcpp::ok(context)) {
      // A shut down executor does not wait for work: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void MoveGroupMaster::stop()
{
  if (executor_) {
    executor_->cancel();
  }
  if (executor_thread_ && executor_thread_->joinable()) {
    executor_thread_->join();
  }
  executor_thread_.reset();
  executor_.reset();
  controller_clients_released_ = true;
  if (controller_thread_ && controller_thread_->joinable()) {
    controller_thread_->join();
  }
  controller_thread_.reset();
  controller_executor_.reset();
}

rclcpp_action::GoalResponse MoveGroupMaster::_acceptGoal(const std::string & accepted_line)
{
  if (stopping_goal_bodies_.load()) {
    RCLCPP_WARN(get_logger(), "[Action] goal refused: the node is stopping");
    return rclcpp_action::GoalResponse::REJECT;
  }
  RCLCPP_INFO(get_logger(), "%s", accepted_line.c_str());
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

rclcpp_action::CancelResponse MoveGroupMaster::_acceptCancel(const char * line)
{
  RCLCPP_INFO(get_logger(), "%s", line);
  return rclcpp_action::CancelResponse::ACCEPT;
}

void MoveGroupMaster::_startGoalBody(
  std::function<void()> body, std::function<void(const std::string &)> end_if_active)
{
  bool start = false;
  {
    // Checked and counted under the lock teardown sets the flag under: a
    // body either counts before teardown waits, or never starts.
    std::lock_guard<std::mutex> lock(goal_bodies_mutex_);
    start = !stopping_goal_bodies_.load();
    if (start) {
      running_goal_bodies_.fetch_add(1);
    }
  }
  if (!start) {
    // The node releases its components once running bodies have left.
    end_if_active("the node is stopping; the goal was not started");
    return;
  }
  auto end_unstarted = end_if_active;
  try {
    std::thread(
      [this, body = std::move(body), end_if_active = std::move(end_if_active)]() mutable {
        {
          // The body and what it holds (the goal handle) go before the count
          // does: the node may be destroyed right after.
          std::function<void()> run_once = std::move(body);
          std::function<void(const std::string &)> end_once = std::move(end_if_active);
          std::string ended_by = "the goal body ended without ending its goal";
          try {
            run_once();
          } catch (const std::exception & e) {
            RCLCPP_ERROR(get_logger(), "[Action] goal body ended by exception: %s", e.what());
            ended_by = std::string("the goal body ended by exception: ") + e.what();
          } catch (...) {
            RCLCPP_ERROR(get_logger(), "[Action] goal body ended by unknown exception");
            ended_by = "the goal body ended by unknown exception";
          }
          try {
            // Every goal ends, whatever path its body took.
            end_once(ended_by);
          } catch (...) {
            RCLCPP_ERROR(get_logger(), "[Action] goal left active after its body");
          }
        }
        // The last thing the thread does with this node.
        std::lock_guard<std::mutex> lock(goal_bodies_mutex_);
        running_goal_bodies_.fetch_sub(1);
        goal_bodies_done_.notify_all();
      }).detach();
  } catch (const std::system_error & e) {
    {
      std::lock_guard<std::mutex> lock(goal_bodies_mutex_);
      running_goal_bodies_.fetch_sub(1);
      goal_bodies_done_.notify_all();
    }
    RCLCPP_ERROR(get_logger(), "[Action] goal body thread not started: %s", e.what());
    end_unstarted(std::string("the goal body thread could not start: ") + e.what());
  }
}

void MoveGroupMaster::_waitForGoalBodies()
{
  std::unique_lock<std::mutex> lock(goal_bodies_mutex_);
  while (running_goal_bodies_.load() > 0) {
    if (!goal_bodies_done_.wait_for(lock, std::chrono::seconds(5), [this] {return running_goal_bodies_.load() == 0;})) {
      RCLCPP_WARN(get_logger(), "waiting for %d goal bodies to end", running_goal_bodies_.load());
    }
  }
}

void MoveGroupMaster::_stopGoalBodies()
{
  // A goal that is accepted from now on is aborted without its body.
  {
    std::lock_guard<std::mutex> lock(goal_bodies_mutex_);
    stopping_goal_bodies_ = true;
  }
  // A planning batch (a service call's, or one a goal waits behind) ends
  // within a slice instead of running to its end.
  if (parallel_planner_) {
    parallel_planner_->stopPlanning();
  }
}

void MoveGroupMaster::_stopGoalsBeforeShutdown()
{
  try {
    if (running_goal_bodies_.load() > 0) {
      RCLCPP_INFO(
        get_logger(), "ROS is shutting down: stopping %d running goals (their controller goals are canceled) first",
        running_goal_bodies_.load());
    }
    _stopGoalBodies();
    std::unique_lock<std::mutex> lock(goal_bodies_mutex_);
    if (!goal_bodies_done_.wait_for(
        lock, kPreShutdownGoalWait, [this] {return running_goal_bodies_.load() == 0;}))
    {
      RCLCPP_WARN(
        get_logger(), "%d goal bodies still run as ROS shuts down; they are waited for at teardown",
        running_goal_bodies_.load());
    }
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "stopping the goals before shutdown failed: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "stopping the goals before shutdown failed with an unknown exception");
  }
}

void MoveGroupMaster::teardown()
{
  if (torn_down_) {
    return;
  }
  torn_down_ = true;
  if (shutdown_context_) {
    shutdown_context_->remove_pre_shutdown_callback(pre_shutdown_handle_);
    shutdown_context_.reset();
  }

  // Goal bodies run on threads of their own and use this node: refuse new
  // goals, ask running bodies to stop and wait until the last one has left
  // (their controller calls still need the executor meanwhile).
  _stopGoalBodies();
  _waitForGoalBodies();

  // The executor stops before the MoveGroupInterface goes, so no callback can
  // reach a released interface.
  stop();
  // No callback runs any more: a body that an accepted callback counted
  // before the executor stopped has been seen to its end too.
  _waitForGoalBodies();
  move_group_.reset();
  tf_listener_.reset();
  tf_buffer_.reset();
  RCLCPP_INFO(get_logger(), "Moveit2资源已清理");

  // The components hold this node; releasing them here lets it be destroyed.
  toilet_analyzer_.reset();
  parallel_planner_.reset();
  converter_.reset();
  smoother_.reset();
  visualizer_.reset();
  timer_.reset();
  monitor_.reset();
  collision_manager_.reset();
  static_tf_broadcaster_.reset();
  robot_model_loader_.reset();
  robot_trajectory_.reset();
  planning_scene_interface_.reset();
  planning_scene_monitor_.reset();
}

MoveGroupMaster::~MoveGroupMaster()
{
  teardown();
}
