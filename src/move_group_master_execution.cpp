// Execution on the arm controller: ExecuteJointTrajectory (FollowJoints and
// FollowJointTrajectory backends), SmoothJointTrajectory and
// MoveJWithObstacle.
//
// Threads and locks. Every goal body runs on a thread of its own and blocks
// while the node's executor serves the controller clients in
// client_callback_group_. One motion at a time: every send to the arm, on
// either controller interface, holds execution_mutex_ until the controller
// has ended the goal (or has been asked to stop and confirmed it, or the
// bounded stop wait ran out). The wait for that mutex gives way to a cancel.
// move_group_mutex_ and execution_mutex_ are never held together here.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control_msgs/action/follow_joint_trajectory.hpp"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/robot_trajectory/robot_trajectory.h"
#include "zek/follow_joints_quintic_timing.hpp"
#include "zek/dense_joint_path.hpp"
#include "zek/move_group_collision_manager.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_smoother.hpp"
#include "zek/move_group_visualizer.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"

#include "arm_motion_end.hpp"
#include "controller_send.hpp"
#include "grasp_segment_timing.hpp"
#include "move_group_master_internal.hpp"
#include "trajectory_timing_common.hpp"

namespace
{
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using zek_master::endGoal;
using zek_master::judgeMotionEnd;
using zek_master::MotionEnd;
using zek_master::reportInt;
using zek_master::reportString;
using zek_master::SendLimits;
using zek_master::SendStage;

int64_t elapsedMs(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000;
}

double durationSeconds(const builtin_interfaces::msg::Duration & d)
{
  return static_cast<double>(d.sec) + static_cast<double>(d.nanosec) * 1e-9;
}

/// A canceled or timed-out goal is given as long to stop as the server is
/// given to appear, but never less than a second.
std::chrono::nanoseconds stopWait(std::chrono::nanoseconds server_wait)
{
  return std::max<std::chrono::nanoseconds>(server_wait, std::chrono::seconds(1));
}

/// The texts of an exchange that ended without a controller result. The
/// FollowJointTrajectory client names its controller "Rokae".
std::string sendFailureMessage(
  SendStage stage, bool rokae, const std::string & action_name, std::chrono::nanoseconds goal_time_margin)
{
  const std::string who = rokae ? "Rokae " : "";
  switch (stage) {
    case SendStage::SERVER_UNAVAILABLE:
      return "action server not available: " + action_name;
    case SendStage::CANCELED_BEFORE_SEND:
      return "cancel requested before the goal was sent to the controller";
    case SendStage::RESPONSE_TIMEOUT:
      return "timeout waiting for " + who + "action goal response";
    case SendStage::REJECTED:
      return who + "action goal rejected";
    case SendStage::RESPONSE_CANCELED:
    case SendStage::CANCELED:
      return "cancel requested; " + who + "backend cancel requested";
    case SendStage::RESULT_TIMEOUT:
      return "timeout waiting for " + who + "action result; cancel requested";
    case SendStage::SILENT:
      return "no " + who + "action result once the trajectory's time plus " +
             formatFixed(std::chrono::duration<double>(goal_time_margin).count(), 1) +
             "s had passed since the goal was sent, and the controller is silent about the goal (no feedback: it "
             "went quiet, or restarted and no longer knows it); cancel requested, and no new motion is sent until "
             "the controller reports the goal ended";
    case SendStage::RESULT:
      break;
  }
  return "";
}

bool isCancelStage(SendStage stage)
{
  return stage == SendStage::CANCELED || stage == SendStage::RESPONSE_CANCELED ||
         stage == SendStage::CANCELED_BEFORE_SEND;
}

const char * kLockWaitCanceled = "cancel requested while waiting for another motion to finish";

std::string stopNote(bool stop_confirmed, std::chrono::nanoseconds stop_wait)
{
  if (stop_confirmed) {
    return "";
  }
  return "; controller did not confirm the stop within " +
         formatFixed(std::chrono::duration<double>(stop_wait).count(), 1) + "s, the arm may still be moving"
         "; no new motion is sent until the controller reports the goal ended, or, once the goal's trajectory "
         "time and its margin have passed, has been silent about it while the arm stood still";
}

/// How long a send waits for a joint state received after it began.
constexpr std::chrono::seconds kFreshJointStateWait{1};

/// Why joint states that still arrive tell nothing of the arm.
const char * const kFrozenDriver =
  "joint states still arrive but their stamp stopped advancing (the joint-state driver repeats its last message)";

/// Why a joint move is checked in the node's scene before its send although
/// the profile does not ask for it.
const char * const kScenesDisagree =
  "checked in the node's scene: no recent look saw move_group's scene holding the node's";

/// How often a joint move whose start the arm has left (another motion ran
/// while it waited) is planned again before it is refused.
constexpr int kMaxStartReplans = 3;

/// entry i of `out` is values[index_map[i]]; empty when the sizes differ.
void reorderByIndexMap(
  const std::vector<double> & values, const std::vector<size_t> & index_map, std::vector<double> & out)
{
  out.clear();
  if (values.size() != index_map.size()) {
    return;
  }
  out.reserve(index_map.size());
  for (const size_t i : index_map) {
    out.push_back(values[i]);
  }
}

/// First point whose positions are not all finite, or -1.
long firstNonFinitePoint(const trajectory_msgs::msg::JointTrajectory & trajectory)
{
  for (size_t i = 0; i < trajectory.points.size(); ++i) {
    for (const double q : trajectory.points[i].positions) {
      if (!std::isfinite(q)) {
        return static_cast<long>(i);
      }
    }
  }
  return -1;
}

/// Joint names that the planning group does not have, or that repeat: the
/// controller would drive a joint twice or one the node never planned for.
std::string jointNameProblem(
  const std::vector<std::string> & names, const std::vector<std::string> & group_names)
{
  std::set<std::string> seen;
  for (const auto & name : names) {
    if (std::find(group_names.begin(), group_names.end(), name) == group_names.end()) {
      return "trajectory joint name is not a planning group joint: " + name;
    }
    if (!seen.insert(name).second) {
      return "duplicate trajectory joint name: " + name;
    }
  }
  return "";
}

/// The model's position bounds of a joint variable; false when it has none
/// (a continuous joint) or the model does not know the name.
bool positionBounds(const moveit::core::RobotModel & model, const std::string & name, double & lower, double & upper)
{
  if (!model.hasJointModel(name)) {
    return false;
  }
  const auto & bounds = model.getVariableBounds(name);
  if (!bounds.position_bounded_) {
    return false;
  }
  lower = bounds.min_position_;
  upper = bounds.max_position_;
  return true;
}

/// The first point that puts a joint beyond its position bounds, named; ""
/// when every point is within them. `names` name the points' positions.
std::string pointBeyondBounds(
  const moveit::core::RobotModel & model, const std::vector<std::string> & names,
  const std::vector<trajectory_msgs::msg::JointTrajectoryPoint> & points)
{
  for (size_t j = 0; j < names.size(); ++j) {
    double lower = 0.0;
    double upper = 0.0;
    if (!positionBounds(model, names[j], lower, upper)) {
      continue;
    }
    for (size_t k = 0; k < points.size(); ++k) {
      const double q = j < points[k].positions.size() ? points[k].positions[j] : 0.0;
      if (q < lower || q > upper) {
        const bool above = q > upper;
        return "trajectory point " + std::to_string(k) + " puts " + names[j] + " at " + formatFixed(q, 4) +
          " rad, beyond its " + (above ? "upper" : "lower") + " bound " + formatFixed(above ? upper : lower, 4) +
          " rad; nothing was sent";
      }
    }
  }
  return "";
}

/// The first pair of consecutive points that a joint cannot move between in
/// their time at its velocity limit, named; "" when there is none.
std::string stepBeyondVelocityLimit(
  const moveit::core::RobotModel & model, const std::vector<std::string> & names,
  const std::vector<trajectory_msgs::msg::JointTrajectoryPoint> & points)
{
  for (size_t k = 1; k < points.size(); ++k) {
    const double dt = durationSeconds(points[k].time_from_start) - durationSeconds(points[k - 1].time_from_start);
    for (size_t j = 0; j < names.size(); ++j) {
      if (!model.hasJointModel(names[j])) {
        continue;
      }
      const auto & bounds = model.getVariableBounds(names[j]);
      if (!bounds.velocity_bounded_) {
        continue;
      }
      const double limit = std::max(std::fabs(bounds.min_velocity_), std::fabs(bounds.max_velocity_));
      const double step = std::fabs(points[k].positions[j] - points[k - 1].positions[j]);
      // A hair of slack for the nanosecond times.
      if (step > limit * dt * (1.0 + 1e-9) + 1e-12) {
        return "trajectory points " + std::to_string(k - 1) + " to " + std::to_string(k) + " move " + names[j] +
          " by " + formatFixed(step, 4) + " rad in " + formatFixed(dt, 4) + " s, faster than its velocity limit " +
          formatFixed(limit, 4) + " rad/s; nothing was sent";
      }
    }
  }
  return "";
}

/// Whether a header frame id carries the per-point force-control program.
bool carriesForceProgram(const std::string & frame_id)
{
  return frame_id.find("force_paras") != std::string::npos || frame_id.find("pose_info") != std::string::npos;
}

/// How far the played motion may pass a position bound (rad): the rounding
/// of a polynomial evaluated at a point that lies on the bound.
constexpr double kPlayedBoundSlack = 1e-9;

/// A stretch of played motion beyond a joint's position bound: joint j
/// between points k - 1 and k, its played range and its bounds.
struct BeyondBound
{
  size_t joint;
  size_t point;
  double lowest;
  double highest;
  double lower;
  double upper;
};

/// Calls `visit` with each interval in which the motion a controller plays
/// through the timed points leaves a joint's position bounds, until it
/// returns false.
template<typename Visit>
void forEachBeyondBound(
  const moveit::core::RobotModel & model, const trajectory_msgs::msg::JointTrajectory & trajectory, Visit visit)
{
  const auto & points = trajectory.points;
  for (size_t j = 0; j < trajectory.joint_names.size(); ++j) {
    double lower = 0.0;
    double upper = 0.0;
    if (!positionBounds(model, trajectory.joint_names[j], lower, upper)) {
      continue;
    }
    for (size_t k = 1; k < points.size(); ++k) {
      const double T =
        durationSeconds(points[k].time_from_start) - durationSeconds(points[k - 1].time_from_start);
      if (!(T > 0.0) || j >= points[k - 1].positions.size() || j >= points[k].positions.size()) {
        continue;
      }
      double c[6];
      qor_robot::timing_detail::playedCoefficients(points[k - 1], points[k], j, T, c);
      double lowest = 0.0;
      double highest = 0.0;
      qor_robot::timing_detail::playedPositionRange(c, T, lowest, highest);
      if ((lowest < lower - kPlayedBoundSlack || highest > upper + kPlayedBoundSlack) &&
        !visit(BeyondBound{j, k, lowest, highest, lower, upper}))
      {
        return;
      }
    }
  }
}

/// Where the motion a controller plays through the timed points leaves a
/// joint's position bounds, named; "" when it stays within them. `motion`
/// names it: "the retimed motion", "the played motion".
std::string playedBeyondBounds(
  const moveit::core::RobotModel & model, const trajectory_msgs::msg::JointTrajectory & trajectory,
  const std::string & motion)
{
  std::string text;
  forEachBeyondBound(
    model, trajectory, [&](const BeyondBound & beyond) {
      const bool above = beyond.highest > beyond.upper + kPlayedBoundSlack;
      text = motion + " takes " + trajectory.joint_names[beyond.joint] + " " +
      formatFixed(above ? beyond.highest - beyond.upper : beyond.lower - beyond.lowest, 4) + " rad beyond its " +
      (above ? "upper" : "lower") + " bound " + formatFixed(above ? beyond.upper : beyond.lower, 4) +
      " rad between points " + std::to_string(beyond.point - 1) + " and " + std::to_string(beyond.point) +
      "; nothing was sent";
      return false;
    });
  return text;
}

/// The model's position bounds of the trajectory's joints, -inf / +inf where
/// a joint has none.
void positionBoundVectors(
  const moveit::core::RobotModel & model, const trajectory_msgs::msg::JointTrajectory & trajectory,
  zek_master::JointLimitVectors & limits)
{
  limits.lower.assign(trajectory.joint_names.size(), -std::numeric_limits<double>::infinity());
  limits.upper.assign(trajectory.joint_names.size(), std::numeric_limits<double>::infinity());
  for (size_t j = 0; j < trajectory.joint_names.size(); ++j) {
    positionBounds(model, trajectory.joint_names[j], limits.lower[j], limits.upper[j]);
  }
}

/// How far the motion a controller plays may leave the span of an interval's
/// two end positions (rad). The node keeps its own motions within a
/// milliradian of their spans (the retimed backend's fit, and the played-limit
/// fit of joint moves and parallel plans); this checks them with as much again
/// to spare. A caller's trajectory is held to it only where its points do not
/// say that the joint turns between them (see velocitiesSayTurn).
constexpr double kPlayedPathSlack = 2e-3;

/// What a limit may be passed by: the rounding of the times and polynomials.
constexpr double kPlayedLimitSlack = 1e-9;

/// Whether a controller plays the interval between a and b through the given
/// velocities (cubic) or velocities and accelerations (quintic); an interval
/// whose points carry neither runs straight from point to point, at the step's
/// speed that stepBeyondVelocityLimit checks.
bool playedThroughDerivatives(
  const trajectory_msgs::msg::JointTrajectoryPoint & a, const trajectory_msgs::msg::JointTrajectoryPoint & b)
{
  return !a.velocities.empty() || !b.velocities.empty() || !a.accelerations.empty() || !b.accelerations.empty();
}

/// The first point that gives a joint a velocity or an acceleration above its
/// limit, named; "" when there is none. `limits` in the trajectory's joint
/// order, 0 for none.
std::string pointBeyondRawLimits(
  const trajectory_msgs::msg::JointTrajectory & trajectory, const zek_master::JointLimitVectors & limits)
{
  for (size_t k = 0; k < trajectory.points.size(); ++k) {
    const auto & point = trajectory.points[k];
    for (size_t j = 0; j < trajectory.joint_names.size(); ++j) {
      const struct
      {
        const std::vector<double> & values;
        double limit;
        const char * what;
        const char * unit;
      } checks[] = {
        {point.velocities, j < limits.velocity.size() ? limits.velocity[j] : 0.0, "a velocity", "rad/s"},
        {point.accelerations, j < limits.acceleration.size() ? limits.acceleration[j] : 0.0, "an acceleration",
          "rad/s^2"},
      };
      for (const auto & check : checks) {
        if (j < check.values.size() && check.limit > 0.0 &&
          std::fabs(check.values[j]) > check.limit * (1.0 + kPlayedLimitSlack))
        {
          return "trajectory point " + std::to_string(k) + " gives " + trajectory.joint_names[j] + " " + check.what +
                 " of " + formatFixed(check.values[j], 4) + " " + check.unit + ", above its limit " +
                 formatFixed(check.limit, 4) + " " + check.unit + "; nothing was sent";
        }
      }
    }
  }
  return "";
}

/// Whether the velocities of points a and b say that joint j turns between
/// them, `T` seconds apart: the velocity at one end points out of the span of
/// the two positions (leaving a away from b, or reaching b from beyond it;
/// any velocity, for a joint that ends where it began) and would carry the
/// joint more than `slack` over the interval. Such a joint leaves the span
/// on the path its trajectory describes: a smooth path sampled on either
/// side of a turn. Velocities that point along the step say no turn, and a
/// played motion that leaves the span between them only swings on the
/// velocities' size, off any path the points describe.
bool velocitiesSayTurn(
  const trajectory_msgs::msg::JointTrajectoryPoint & a, const trajectory_msgs::msg::JointTrajectoryPoint & b,
  size_t j, double T, double slack)
{
  const double step = b.positions[j] - a.positions[j];
  const auto outward = [&](const std::vector<double> & velocities) {
      const double v = j < velocities.size() ? velocities[j] : 0.0;
      const bool against = step > 0.0 ? v < 0.0 : step < 0.0 ? v > 0.0 : v != 0.0;
      return against && std::fabs(v) * T > slack;
    };
  return outward(a.velocities) || outward(b.velocities);
}

/// Which played motion leaves its interval's span only by more than the path
/// slack: every one (the node's own retimed plans), or one whose points do
/// not say the joint turns there (a caller's trajectory).
enum class SpanRule
{
  every_interval,
  unless_velocities_say_turn,
};

/// Where the motion a controller plays through the timed points (intervals
/// played through their velocities or accelerations) goes faster or
/// accelerates harder than a joint's limit, or leaves the span of the
/// interval's two end positions by more than `path_slack` where `span_rule`
/// holds it to that, named; "" when it does neither. `motion` names it as in
/// playedBeyondBounds.
std::string playedBeyondLimitsOrPath(
  const trajectory_msgs::msg::JointTrajectory & trajectory, const zek_master::JointLimitVectors & limits,
  double path_slack, const std::string & motion, SpanRule span_rule = SpanRule::every_interval)
{
  const auto & points = trajectory.points;
  for (size_t k = 1; k < points.size(); ++k) {
    const auto & a = points[k - 1];
    const auto & b = points[k];
    const double T = durationSeconds(b.time_from_start) - durationSeconds(a.time_from_start);
    if (!(T > 0.0) || !playedThroughDerivatives(a, b)) {
      continue;
    }
    const std::string between = " between points " + std::to_string(k - 1) + " and " + std::to_string(k);
    for (size_t j = 0; j < trajectory.joint_names.size() && j < a.positions.size() && j < b.positions.size(); ++j) {
      const std::string & name = trajectory.joint_names[j];
      double c[6];
      qor_robot::timing_detail::playedCoefficients(a, b, j, T, c);
      double velocity = 0.0;
      double acceleration = 0.0;
      qor_robot::timing_detail::playedPeaks(c, T, velocity, acceleration);
      const double velocity_limit = j < limits.velocity.size() ? limits.velocity[j] : 0.0;
      const double acceleration_limit = j < limits.acceleration.size() ? limits.acceleration[j] : 0.0;
      if (velocity_limit > 0.0 && !(velocity <= velocity_limit * (1.0 + kPlayedLimitSlack))) {
        return motion + " moves " + name + " at " + formatFixed(velocity, 4) + " rad/s" + between +
               ", above its velocity limit " + formatFixed(velocity_limit, 4) + " rad/s; nothing was sent";
      }
      if (acceleration_limit > 0.0 && !(acceleration <= acceleration_limit * (1.0 + kPlayedLimitSlack))) {
        return motion + " accelerates " + name + " at " + formatFixed(acceleration, 4) + " rad/s^2" + between +
               ", above its acceleration limit " + formatFixed(acceleration_limit, 4) + " rad/s^2; nothing was sent";
      }
      double lowest = 0.0;
      double highest = 0.0;
      qor_robot::timing_detail::playedPositionRange(c, T, lowest, highest);
      const double off = std::max(
        std::min(a.positions[j], b.positions[j]) - lowest, highest - std::max(a.positions[j], b.positions[j]));
      if (!(off <= path_slack) &&
        (span_rule == SpanRule::every_interval || !velocitiesSayTurn(a, b, j, T, path_slack)))
      {
        return motion + " takes " + name + " " + formatFixed(off, 4) + " rad off the span of its positions" +
               between + " (more than " + formatFixed(path_slack, 4) + " rad); nothing was sent";
      }
    }
  }
  return "";
}

/// The first joint still moving at the first or the last point, named; ""
/// when the trajectory starts and ends at rest.
std::string movingEnd(const trajectory_msgs::msg::JointTrajectory & trajectory)
{
  for (const size_t k : {size_t{0}, trajectory.points.size() - 1}) {
    const auto & velocities = trajectory.points[k].velocities;
    for (size_t j = 0; j < velocities.size() && j < trajectory.joint_names.size(); ++j) {
      if (velocities[j] != 0.0) {
        return trajectory.joint_names[j] + " moves at " + formatFixed(velocities[j], 4) + " rad/s at point " +
          std::to_string(k);
      }
    }
  }
  return "";
}

double jsonNumber(const json & object, const char * key)
{
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// ----------------------------------------------------------------------------
// ExecuteJointTrajectory
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleExecuteJointTrajectoryGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const ExecuteJointTrajectory::Goal> goal)
{
  if (!goal || goal->trajectory.joint_trajectory.points.empty()) {
    RCLCPP_WARN(get_logger(), "[Execute Joint Trajectory Action] Rejecting empty trajectory goal");
    return rclcpp_action::GoalResponse::REJECT;
  }
  return _acceptGoal(
    "[Execute Joint Trajectory Action] accepted candidate with " +
    std::to_string(goal->trajectory.joint_trajectory.points.size()) + " points");
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleExecuteJointTrajectoryCancel(
  std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> /*goal_handle*/)
{
  return _acceptCancel("[Execute Joint Trajectory Action] cancel requested");
}

void MoveGroupMaster::_handleExecuteJointTrajectoryAccepted(
  std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle)
{
  _startGoalBody(goal_handle, &MoveGroupMaster::_executeJointTrajectoryAction);
}

void MoveGroupMaster::_executeJointTrajectoryAction(std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle)
{
  const auto start = Clock::now();
  auto result = std::make_shared<ExecuteJointTrajectory::Result>();
  auto feedback = std::make_shared<ExecuteJointTrajectory::Feedback>();
  result->success = false;
  result->result_code = 0;
  result->controller_error_code = 0;
  const auto publish = [&](const char * stage, float progress, int input, int sent) {
      feedback->stage = stage;
      feedback->progress = progress;
      feedback->input_points = input;
      feedback->sent_points = sent;
      try {
        goal_handle->publish_feedback(std::make_shared<ExecuteJointTrajectory::Feedback>(*feedback));
      } catch (const std::exception & e) {
        RCLCPP_WARN(get_logger(), "[Execute Joint Trajectory Action] feedback not published: %s", e.what());
      }
    };
  const auto timing = [&](bool error, const std::string & mode_part, const char * what, int input, int sent) {
      const std::string line = "[Action Timing] /zek/execute_joint_trajectory_action " + mode_part + "result=" +
        what + " duration=" + std::to_string(elapsedMs(start)) + "ms input_points=" + std::to_string(input) +
        " sent_points=" + std::to_string(sent) + " message=\"" + result->message + "\"";
      if (error) {
        RCLCPP_ERROR(get_logger(), "%s", line.c_str());
      } else {
        RCLCPP_INFO(get_logger(), "%s", line.c_str());
      }
    };

  std::string mode;
  int input_points = 0;
  int sent_points = 0;
  try {
    publish("preparing_execution", 0.1f, 0, 0);
    if (goal_handle->is_canceling()) {
      result->message = "canceled before execution";
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      result->controller_error_code = -1;
      endGoal(goal_handle, "canceled", result, get_logger());
      timing(false, "", "CANCELED", 0, 0);
      return;
    }
    const auto is_canceled = _cancelPredicate(goal_handle);
    mode = zek_master::toLower(execute_defaults_.execution_mode);
    json report = json::object();
    std::string message;
    bool ok = false;
    const auto & trajectory = goal_handle->get_goal()->trajectory;
    if (mode.empty() || mode == "default" || mode == "follow_joints") {
      FollowJoints::Goal fj_goal;
      if (!_buildFollowJointsGoal(trajectory, fj_goal, input_points, sent_points, message)) {
        result->message = message;
        result->result_code = 6;
        result->result_code_name = "ABORTED";
        result->controller_error_code = -1;
        endGoal(goal_handle, "abort", result, get_logger());
        timing(true, "mode=follow_joints ", "ABORTED", input_points, sent_points);
        return;
      }
      publish("executing_follow_joints", 0.4f, input_points, sent_points);
      ok = _executeFollowJointsGoal(fj_goal, sent_points, report, message, is_canceled);
    } else if (mode == "rokae_follow_joint_trajectory" || mode == "follow_joint_trajectory" ||
      mode == "rokae_cubic_spline")
    {
      publish("retiming_rokae_cubic_spline", 0.2f, static_cast<int>(trajectory.joint_trajectory.points.size()), 0);
      ok = _executeJointTrajectoryViaRokaeFollowJointTrajectory(
        trajectory, input_points, sent_points, report, message, is_canceled);
    } else {
      result->message = "unknown execute_joint_trajectory.execution_mode: " + mode;
      result->result_code = 6;
      result->result_code_name = "ABORTED";
      result->controller_error_code = -1;
      endGoal(goal_handle, "abort", result, get_logger());
      timing(true, "", "ABORTED", 0, 0);
      return;
    }

    result->success = ok;
    result->message = message;
    result->result_code = reportInt(report, "result_code", 0);
    result->result_code_name = reportString(report, "result_code_name", "UNKNOWN");
    result->controller_error_code = reportInt(report, "action_result", reportInt(report, "error_code", -1));
    result->controller_error_string =
      reportString(report, "action_message", reportString(report, "error_string", ""));
    publish(ok ? "succeeded" : "aborted", 1.0f, input_points, sent_points);

    const std::string mode_part = "mode=" + mode + " ";
    if (goal_handle->is_canceling()) {
      result->success = false;
      result->message = "cancel requested after backend execution: " + message;
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      endGoal(goal_handle, "canceled", result, get_logger());
      timing(false, mode_part, "CANCELED", input_points, sent_points);
    } else if (ok) {
      endGoal(goal_handle, "succeed", result, get_logger());
      timing(false, mode_part, "SUCCEEDED", input_points, sent_points);
    } else {
      endGoal(goal_handle, "abort", result, get_logger());
      timing(true, mode_part, "ABORTED", input_points, sent_points);
    }
  } catch (const std::exception & e) {
    // Nothing may leave a body thread; the goal still ends.
    result->success = false;
    result->message = std::string("execution failed with an exception: ") + e.what();
    result->result_code = 6;
    result->result_code_name = "ABORTED";
    result->controller_error_code = -1;
    endGoal(goal_handle, "abort", result, get_logger());
    timing(true, "mode=" + mode + " ", "ABORTED", input_points, sent_points);
  }
}

// ----------------------------------------------------------------------------
// FollowJoints controller client
// ----------------------------------------------------------------------------

bool MoveGroupMaster::_buildFollowJointsGoal(
  const moveit_msgs::msg::RobotTrajectory & trajectory, FollowJoints::Goal & goal, int & input_points,
  int & sent_points, std::string & message)
{
  const auto & jt = trajectory.joint_trajectory;
  input_points = static_cast<int>(jt.points.size());
  sent_points = 0;
  if (jt.points.empty()) {
    message = "trajectory.joint_trajectory.points is empty";
    return false;
  }
  const std::vector<std::string> group_names = monitor_ ? monitor_->getJointNames() : std::vector<std::string>();
  if (group_names.empty()) {
    message = "expected planning group joint names are empty";
    return false;
  }
  std::vector<size_t> index_map;
  index_map.reserve(group_names.size());
  if (jt.joint_names.empty()) {
    for (size_t i = 0; i < group_names.size(); ++i) {
      index_map.push_back(i);
    }
  } else {
    for (const auto & name : group_names) {
      const auto it = std::find(jt.joint_names.begin(), jt.joint_names.end(), name);
      if (it == jt.joint_names.end()) {
        message = "trajectory is missing joint name: " + name;
        return false;
      }
      index_map.push_back(static_cast<size_t>(it - jt.joint_names.begin()));
    }
  }
  goal.points.clear();
  goal.points.reserve(jt.points.size());
  double previous_time = -1.0;
  for (size_t i = 0; i < jt.points.size(); ++i) {
    const auto & in = jt.points[i];
    if (in.positions.size() != index_map.size()) {
      message = "trajectory point " + std::to_string(i) + " has " + std::to_string(in.positions.size()) +
        " positions, expected " + std::to_string(index_map.size());
      return false;
    }
    // This controller executes the points at the times they carry: a
    // non-finite position or a time that runs backwards is never sent.
    for (const double q : in.positions) {
      if (!std::isfinite(q)) {
        message = "trajectory point " + std::to_string(i) + " has a non-finite position";
        return false;
      }
    }
    const double t = durationSeconds(in.time_from_start);
    if (in.time_from_start.nanosec >= 1000000000u || t < previous_time) {
      message = "trajectory point " + std::to_string(i) + " time_from_start goes backwards or is malformed";
      return false;
    }
    trajectory_msgs::msg::JointTrajectoryPoint out;
    reorderByIndexMap(in.positions, index_map, out.positions);
    reorderByIndexMap(in.velocities, index_map, out.velocities);
    reorderByIndexMap(in.accelerations, index_map, out.accelerations);
    reorderByIndexMap(in.effort, index_map, out.effort);
    // A move in no time asks the controller for an infinite speed.
    if (i > 0 && t == previous_time && out.positions != goal.points.back().positions) {
      message = "trajectory point " + std::to_string(i) + " has the time_from_start of point " +
        std::to_string(i - 1) + " but other positions";
      return false;
    }
    // What goes to the controller is finite (a vector of another length is
    // not sent at all).
    const auto finite = [](const std::vector<double> & values) {
        return std::all_of(values.begin(), values.end(), [](double v) {return std::isfinite(v);});
      };
    if (!finite(out.velocities)) {
      message = "trajectory point " + std::to_string(i) + " has a non-finite velocity";
      return false;
    }
    if (!finite(out.accelerations)) {
      message = "trajectory point " + std::to_string(i) + " has a non-finite acceleration";
      return false;
    }
    if (!finite(out.effort)) {
      message = "trajectory point " + std::to_string(i) + " has a non-finite effort";
      return false;
    }
    previous_time = t;
    out.time_from_start = in.time_from_start;
    goal.points.push_back(std::move(out));
  }
  // The controller runs these points as they are: each within the arm's
  // position bounds, and each step within the velocity limits in its time.
  // Kept from start-up: no wait on move_group_mutex_ stands before the motion.
  const moveit::core::RobotModelConstPtr model = robot_model_;
  if (!model) {
    message = "robot model unavailable to check the trajectory against the joint limits; nothing was sent";
    return false;
  }
  if (std::string problem = pointBeyondBounds(*model, group_names, goal.points); !problem.empty()) {
    message = std::move(problem);
    return false;
  }
  if (std::string problem = stepBeyondVelocityLimit(*model, group_names, goal.points); !problem.empty()) {
    message = std::move(problem);
    return false;
  }
  // Where the points carry velocities (or accelerations too) the controller
  // plays a cubic (a quintic) through them: each point's values within the
  // arm's limits, the motion between the points within the bounds, the
  // limits and (where the points do not say a joint turns) its intervals,
  // and the arm at rest where it starts and ends.
  {
    trajectory_msgs::msg::JointTrajectory played;
    played.joint_names = group_names;
    played.points = goal.points;
    const auto limits = zek_master::trajectoryJointLimits(played, model, 1.0, 1.0);
    if (std::string problem = pointBeyondRawLimits(played, limits); !problem.empty()) {
      message = std::move(problem);
      return false;
    }
    if (std::string problem = playedBeyondBounds(*model, played, "the played motion"); !problem.empty()) {
      message = std::move(problem);
      return false;
    }
    // The caller's points say where a joint turns between them: the motion
    // played there is the caller's path, judged by the bounds and limits.
    if (std::string problem = playedBeyondLimitsOrPath(
        played, limits, kPlayedPathSlack, "the played motion", SpanRule::unless_velocities_say_turn);
      !problem.empty())
    {
      message = std::move(problem);
      return false;
    }
    if (const std::string moving = movingEnd(played); !moving.empty()) {
      message = "trajectory does not start and end at rest: " + moving + "; nothing was sent";
      return false;
    }
  }
  // The FollowJoints goal has no header: a force program given with the
  // trajectory would be lost on the way.
  if (carriesForceProgram(jt.header.frame_id)) {
    message = "the force-control YAML in trajectory.joint_trajectory.header.frame_id cannot be carried by "
      "execute_joint_trajectory.execution_mode follow_joints (the FollowJoints goal has no header); "
      "nothing was sent";
    return false;
  }
  goal.max_linear_velocity = static_cast<float>(execute_defaults_.max_linear_velocity);
  goal.amax.clear();
  for (const double a : execute_defaults_.amax) {
    goal.amax.push_back(static_cast<float>(a));
  }
  if (!goal.amax.empty() && goal.amax.size() != index_map.size()) {
    message = "amax size " + std::to_string(goal.amax.size()) + " does not match joint count " +
      std::to_string(index_map.size());
    return false;
  }
  sent_points = static_cast<int>(goal.points.size());
  message = "follow joints goal generated";
  return true;
}

bool MoveGroupMaster::_armReadyForMotion(
  const std::vector<std::string> & joint_names, const std::vector<double> & first_positions,
  double start_state_tolerance_rad, std::string & message, bool * start_mismatch,
  const std::function<bool()> & is_canceled)
{
  if (start_mismatch) {
    *start_mismatch = false;
  }
  // An earlier goal the controller may still be running: the arm is not ours.
  // The wait for it gives way to this goal's cancel and to the node's stop.
  const auto stopping = [this]() {return stopping_goal_bodies_.load() || !rclcpp::ok();};
  bool gave_way = false;
  const std::string busy = arm_stop_watch_ ?
    arm_stop_watch_->waitUntilFree(
    [&]() {return stopping() || (is_canceled && is_canceled());}, &gave_way) : std::string();
  if (!busy.empty()) {
    message = !gave_way ? busy : stopping() ? std::string("node stopping; nothing was sent") :
      std::string("canceled while waiting for the arm controller to end an earlier goal; nothing was sent");
    return false;
  }
  if (!(start_state_tolerance_rad > 0.0)) {
    return true;
  }
  if (!monitor_) {
    message = "no joint state monitor to compare the trajectory start with; nothing was sent";
    return false;
  }
  // The arm as it is now, not as a state received while an earlier motion
  // was still under way: wait for a joint state the node received after this
  // point, whose stamp advanced past the one before it (a driver that
  // republishes its last message reports where the arm was). Judged on the
  // node's steady clock and by the driver's stamps only against each other:
  // a driver whose clock runs behind or ahead of the node's neither holds up
  // nor passes this check.
  const auto since = Clock::now();
  const auto deadline = since + kFreshJointStateWait;
  while (monitor_->getLastJointStateAdvancedTime() < since) {
    if (stopping_goal_bodies_.load() || !rclcpp::ok()) {
      // Nothing delivers joint states any more.
      message = "node stopping; nothing was sent";
      return false;
    }
    if (Clock::now() >= deadline) {
      const std::string wait = formatFixed(std::chrono::duration<double>(kFreshJointStateWait).count(), 1);
      const std::string incomplete = monitor_->incompleteJointStatesNote(since);
      if (monitor_->getLastJointStateReceivedTime() < since) {
        message = "no joint state arrived within " + wait +
          "s to confirm that the trajectory starts where the arm is" + incomplete + "; nothing was sent";
      } else {
        message = "no joint state with an advancing stamp arrived within " + wait + "s: " + kFrozenDriver +
          ", so it cannot confirm that the trajectory starts where the arm is" + incomplete + "; nothing was sent";
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Every trajectory sent from here starts at rest: the arm must be at rest
  // too, not merely passing the first point (a goal the controller reported
  // done while its arm runs on, a motion nobody here sent).
  if (!zek_master::waitForArmRestBeforeMotion(*monitor_, since, [&]() {
      if (stopping_goal_bodies_.load() || !rclcpp::ok()) {
        return std::string("node stopping; nothing was sent");
      }
      if (is_canceled && is_canceled()) {
        return std::string("cancel requested while waiting for the arm to come to rest; nothing was sent");
      }
      return std::string();
    }, message, _armTruthSettings()))
  {
    return false;
  }
  const auto group_names = monitor_->getJointNames();
  const auto current = monitor_->getCurrentJointValues();
  const auto & names = joint_names.empty() ? group_names : joint_names;
  if (group_names.empty() || current.size() != group_names.size()) {
    message = "the current joint state does not cover the planning group; nothing was sent";
    return false;
  }
  if (first_positions.size() != names.size()) {
    message = "trajectory first point has " + std::to_string(first_positions.size()) + " positions for " +
      std::to_string(names.size()) + " joints; nothing was sent";
    return false;
  }
  double worst = 0.0;
  std::string worst_joint;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = std::find(group_names.begin(), group_names.end(), names[i]);
    if (it == group_names.end()) {
      message = "trajectory joint " + names[i] + " has no joint state to compare its start with; nothing was sent";
      return false;
    }
    const double distance = std::abs(first_positions[i] - current[static_cast<size_t>(it - group_names.begin())]);
    if (!std::isfinite(distance)) {
      message = "trajectory first point has a non-finite position for " + names[i] + "; nothing was sent";
      return false;
    }
    if (distance > worst) {
      worst = distance;
      worst_joint = names[i];
    }
  }
  if (!(worst <= start_state_tolerance_rad)) {
    if (start_mismatch) {
      *start_mismatch = true;
    }
    message = "trajectory does not start where the arm is: " + worst_joint + " is " + formatFixed(worst, 4) +
      " rad away (start_state_tolerance_rad " + formatFixed(start_state_tolerance_rad, 4) +
      "); the arm moved since it was planned, nothing was sent";
    return false;
  }
  return true;
}

bool MoveGroupMaster::_executeFollowJointsGoal(
  const FollowJoints::Goal & goal, int points, nlohmann::json & report, std::string & message,
  const std::function<bool()> & is_canceled)
{
  report = json::object();
  const std::string & action = execute_defaults_.follow_joints_action;
  RCLCPP_INFO(
    get_logger(), "[Execute Joint Trajectory] action=%s points=%d max_linear_velocity=%.4f amax_count=%zu",
    action.c_str(), points, goal.max_linear_velocity, goal.amax.size());
  const auto fail = [&](const std::string & text, int code) {
      message = text;
      report = json{{"success", false}, {"result_code", code}, {"result_code_name", zek_master::goalStatusName(code)},
        {"action_result", -1}, {"action_message", message}};
      return false;
    };

  SendLimits limits;
  limits.server_wait = zek_master::secondsToNanoseconds(execute_defaults_.wait_server_timeout_sec);
  limits.response_wait = limits.server_wait;
  limits.result_wait = zek_master::secondsToNanoseconds(execute_defaults_.result_timeout_sec);
  limits.stop_wait = stopWait(limits.server_wait);
  if (!goal.points.empty()) {
    limits.motion_time = zek_master::secondsToNanoseconds(durationSeconds(goal.points.back().time_from_start));
  }
  limits.goal_time_margin = zek_master::secondsToNanoseconds(arm_truth_defaults_.goal_time_margin_sec);

  // One motion at a time on the arm, whichever controller interface carries
  // it, in the order the goals came; each from where the arm is.
  auto lock = zek_master::lockUnlessCanceled(execution_mutex_, *execution_turns_, is_canceled);
  if (!lock.owns_lock()) {
    return stopping_goal_bodies_.load() ? fail(zek_master::kStoppedBeforeExecution, 0) : fail(kLockWaitCanceled, 5);
  }
  {
    std::string refusal;
    if (!_armReadyForMotion(
        {}, goal.points.empty() ? std::vector<double>() : goal.points.front().positions,
        execute_defaults_.start_state_tolerance_rad, refusal, nullptr, is_canceled))
    {
      RCLCPP_ERROR(get_logger(), "[Execute Joint Trajectory] %s", refusal.c_str());
      // Refused because the client canceled: the goal ends as canceled.
      const bool canceled = !stopping_goal_bodies_.load() && is_canceled && is_canceled();
      return fail(refusal, canceled ? 5 : 0);
    }
  }
  zek_master::SendOutcome<FollowJoints> outcome;
  try {
    outcome = zek_master::sendControllerGoal<FollowJoints>(
      this, client_callback_group_, action, goal, limits, is_canceled, nullptr, nullptr, arm_stop_watch_.get());
  } catch (const std::exception & e) {
    return fail(std::string("follow joints client failed: ") + e.what(), 0);
  }
  if (outcome.stage != SendStage::RESULT) {
    const std::string text = sendFailureMessage(outcome.stage, false, action, limits.goal_time_margin) +
      stopNote(outcome.stop_confirmed || outcome.stage == SendStage::SILENT, limits.stop_wait);
    if (!outcome.stop_confirmed) {
      RCLCPP_ERROR(get_logger(), "[Execute Joint Trajectory] %s", text.c_str());
    }
    return fail(text, isCancelStage(outcome.stage) ? 5 : 0);
  }
  const int result_value = outcome.result ? outcome.result->result : -1;
  const std::string controller_message = outcome.result ? outcome.result->message : "";
  bool ok = outcome.status == 4 && result_value == 0;
  message = "action result: " + zek_master::goalStatusName(outcome.status) + ", result=" + std::to_string(result_value) +
    ", message=" + controller_message;
  report = json{{"success", ok}, {"result_code", outcome.status}, {"result_code_name", zek_master::goalStatusName(outcome.status)},
    {"action_result", result_value}, {"action_message", controller_message}};
  if (ok && !goal.points.empty()) {
    // The controller's word is not where the arm is.
    const MotionEnd end = judgeMotionEnd(
      monitor_, stopping_goal_bodies_, {}, goal.points.back().positions, outcome.result_at,
      zek_master::ContactEnd(), _armTruthSettings(), zek_master::sentGoalOf(goal.points, outcome.sent_at));
    report["arm_at_end"] = end.report;
    if (!end.ok) {
      ok = false;
      report["success"] = false;
      message += "; " + end.message;
      RCLCPP_ERROR(get_logger(), "[Execute Joint Trajectory] %s", message.c_str());
      if (end.contradicted) {
        zek_master::holdContradictedGoal(arm_stop_watch_.get(), outcome, limits);
      }
    }
  }
  return ok;
}

// ----------------------------------------------------------------------------
// FollowJointTrajectory controller client
// ----------------------------------------------------------------------------

bool MoveGroupMaster::_sendFollowJointTrajectory(
  const std::string & action_name, const trajectory_msgs::msg::JointTrajectory & trajectory,
  double wait_server_timeout_sec, double result_timeout_sec, nlohmann::json & report, std::string & message,
  const std::function<bool()> & is_canceled, const std::function<void(const std::vector<double> &)> & on_feedback,
  double start_state_tolerance_rad, const std::function<void()> & on_accepted)
{
  using FJT = control_msgs::action::FollowJointTrajectory;
  const auto t0 = Clock::now();
  report = json::object();
  const size_t points = trajectory.points.size();
  if (points == 0) {
    message = "trajectory points is empty";
    RCLCPP_ERROR(
      get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false duration=%ldms points=0 message=\"%s\"",
      static_cast<long>(elapsedMs(t0)), message.c_str());
    return false;
  }
  if (!(wait_server_timeout_sec > 0.0)) {
    wait_server_timeout_sec = execute_defaults_.wait_server_timeout_sec;
  }
  if (!(result_timeout_sec > 0.0)) {
    result_timeout_sec = execute_defaults_.result_timeout_sec;
  }
  RCLCPP_DEBUG(
    get_logger(), "[Follow Joint Trajectory] sending action=%s points=%zu timeout=%.3fs", action_name.c_str(),
    points, result_timeout_sec);

  const auto failure_report = [&](int code) {
      report = json{{"success", false}, {"result_code", code}, {"result_code_name", zek_master::goalStatusName(code)},
        {"error_code", -1}, {"error_string", message}};
    };
  // The caller holds the arm: nothing goes out while an earlier goal may
  // still run, nor from anywhere but where the arm is.
  if (!_armReadyForMotion(
      trajectory.joint_names, trajectory.points.front().positions, start_state_tolerance_rad, message, nullptr,
      is_canceled))
  {
    failure_report(!stopping_goal_bodies_.load() && is_canceled && is_canceled() ? 5 : 0);
    RCLCPP_ERROR(
      get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false duration=%ldms points=%zu "
      "message=\"%s\"", static_cast<long>(elapsedMs(t0)), points, message.c_str());
    return false;
  }
  SendLimits limits;
  limits.server_wait = zek_master::secondsToNanoseconds(wait_server_timeout_sec);
  limits.response_wait = zek_master::secondsToNanoseconds(result_timeout_sec);
  limits.result_wait = limits.response_wait;
  limits.stop_wait = stopWait(limits.server_wait);
  limits.motion_time = zek_master::secondsToNanoseconds(durationSeconds(trajectory.points.back().time_from_start));
  limits.goal_time_margin = zek_master::secondsToNanoseconds(arm_truth_defaults_.goal_time_margin_sec);

  FJT::Goal goal;
  goal.trajectory = trajectory;
  rclcpp_action::Client<FJT>::FeedbackCallback feedback_callback;
  if (on_feedback) {
    // The controller names its joints in its own order: the caller gets them
    // in the order of the trajectory it sent, and nothing from a feedback
    // that leaves one of them out.
    feedback_callback = [on_feedback, sent = trajectory.joint_names](
      rclcpp_action::ClientGoalHandle<FJT>::SharedPtr, const std::shared_ptr<const FJT::Feedback> feedback) {
        if (!feedback) {
          return;
        }
        const auto & names = feedback->joint_names;
        const auto & actual = feedback->actual.positions;
        if (names.empty() || names == sent) {
          on_feedback(actual);
          return;
        }
        std::vector<double> ordered;
        ordered.reserve(sent.size());
        for (const auto & joint : sent) {
          const auto it = std::find(names.begin(), names.end(), joint);
          const auto index = static_cast<size_t>(it - names.begin());
          if (it == names.end() || index >= actual.size()) {
            return;
          }
          ordered.push_back(actual[index]);
        }
        on_feedback(ordered);
      };
  }
  zek_master::SendOutcome<FJT> outcome;
  try {
    outcome = zek_master::sendControllerGoal<FJT>(
      this, client_callback_group_, action_name, goal, limits, is_canceled, feedback_callback, on_accepted,
      arm_stop_watch_.get());
  } catch (const std::exception & e) {
    message = std::string("Rokae action client failed: ") + e.what();
    failure_report(0);
    RCLCPP_ERROR(
      get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false duration=%ldms points=%zu "
      "message=\"%s\"", static_cast<long>(elapsedMs(t0)), points, message.c_str());
    return false;
  }
  if (outcome.stage != SendStage::RESULT) {
    message = sendFailureMessage(outcome.stage, true, action_name, limits.goal_time_margin) +
      stopNote(outcome.stop_confirmed || outcome.stage == SendStage::SILENT, limits.stop_wait);
    const bool cancel = isCancelStage(outcome.stage);
    failure_report(cancel ? 5 : 0);
    const long ms = static_cast<long>(elapsedMs(t0));
    if (cancel && outcome.stop_confirmed) {
      RCLCPP_INFO(
        get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false result=CANCELED duration=%ldms "
        "points=%zu message=\"%s\"", ms, points, message.c_str());
    } else if (cancel || outcome.stage == SendStage::RESULT_TIMEOUT || outcome.stage == SendStage::SILENT) {
      RCLCPP_ERROR(
        get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false result=%s duration=%ldms "
        "points=%zu message=\"%s\"", cancel ? "CANCELED" : outcome.stage == SendStage::SILENT ? "SILENT" : "TIMEOUT",
        ms, points, message.c_str());
    } else {
      RCLCPP_ERROR(
        get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false duration=%ldms points=%zu "
        "message=\"%s\"", ms, points, message.c_str());
    }
    return false;
  }
  const int error_code = outcome.result ? outcome.result->error_code : -1;
  const std::string error_string = outcome.result ? outcome.result->error_string : "";
  bool ok = outcome.result && error_code == 0 && outcome.status == 4;
  const std::string name = zek_master::goalStatusName(outcome.status);
  report = json{{"success", ok}, {"result_code", outcome.status}, {"result_code_name", name},
    {"error_code", error_code}, {"error_string", error_string}};
  message = "Rokae action result: " + name + ", error_code=" + std::to_string(error_code) + ", error_string=" +
    error_string;
  if (ok) {
    // The controller's word is not where the arm is.
    auto contact_end = zek_master::contactEndOf(trajectory, force_control_defaults_.contact_path_tolerance_rad);
    contact_end.sent_at = outcome.sent_at;
    const MotionEnd end = judgeMotionEnd(
      monitor_, stopping_goal_bodies_, trajectory.joint_names, trajectory.points.back().positions, outcome.result_at,
      contact_end, _armTruthSettings(), zek_master::sentGoalOf(trajectory.points, outcome.sent_at));
    report["arm_at_end"] = end.report;
    if (!end.message.empty()) {
      message += "; " + end.message;
    }
    if (!end.ok) {
      ok = false;
      report["success"] = false;
      if (end.contradicted) {
        zek_master::holdContradictedGoal(arm_stop_watch_.get(), outcome, limits);
      }
    }
  }
  const long ms = static_cast<long>(elapsedMs(t0));
  if (ok) {
    RCLCPP_INFO(
      get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=true result=%s duration=%ldms points=%zu "
      "error_code=%d", name.c_str(), ms, points, error_code);
  } else {
    RCLCPP_ERROR(
      get_logger(), "[Backend Timing] Rokae FollowJointTrajectory success=false result=%s duration=%ldms "
      "points=%zu error_code=%d error=\"%s\"", name.c_str(), ms, points, error_code, error_string.c_str());
  }
  return ok;
}

// ----------------------------------------------------------------------------
// Controller-side retiming and send
// ----------------------------------------------------------------------------

bool MoveGroupMaster::_executeJointTrajectoryViaRokaeFollowJointTrajectory(
  const moveit_msgs::msg::RobotTrajectory & trajectory, int & input_points, int & sent_points,
  nlohmann::json & report, std::string & message, const std::function<bool()> & is_canceled)
{
  const auto & cfg = execute_defaults_;
  report = json::object();
  trajectory_msgs::msg::JointTrajectory local = trajectory.joint_trajectory;
  input_points = static_cast<int>(local.points.size());
  sent_points = 0;
  const uint64_t request_id = zek_master::nextRequestId();
  const std::string dump_dir =
    _createTrajectoryDumpDirectory("execute_joint_trajectory", request_id, zek_master::service_timestamp);
  json metadata = {
    {"action", "execute_joint_trajectory"}, {"request_id", request_id},
    {"service_timestamp", zek_master::service_timestamp}, {"input_points", input_points},
    {"execution_mode", cfg.execution_mode}, {"follow_joint_trajectory_action", cfg.follow_joint_trajectory_action}};

  const auto abort_early = [&](const std::string & text) {
      message = text;
      report = json{{"success", false}, {"result_code", 6}, {"result_code_name", "ABORTED"}, {"error_code", -1},
        {"error_string", message}};
      return false;
    };
  if (local.points.empty()) {
    return abort_early("trajectory points is empty");
  }
  if (local.joint_names.empty()) {
    return abort_early("trajectory joint_names is empty");
  }
  for (size_t i = 0; i < local.points.size(); ++i) {
    if (local.points[i].positions.size() != local.joint_names.size()) {
      return abort_early("point " + std::to_string(i) + " position size does not match joint_names");
    }
  }
  // The retiming would turn these into a motion nobody planned.
  if (const long bad = firstNonFinitePoint(local); bad >= 0) {
    return abort_early("point " + std::to_string(bad) + " has a non-finite position");
  }
  if (const auto group_names = monitor_ ? monitor_->getJointNames() : std::vector<std::string>();
    !group_names.empty())
  {
    const std::string problem = jointNameProblem(local.joint_names, group_names);
    if (!problem.empty()) {
      return abort_early(problem);
    }
  }
  _dumpJointTrajectory(
    dump_dir, "execute_input_before_retime", local, json::array(),
    json{{"description", "execute_joint_trajectory input before local retiming"}, {"source", "action_goal"}});

  // Kept from start-up: no wait on move_group_mutex_ stands before the motion.
  const moveit::core::RobotModelConstPtr model = robot_model_;
  const moveit::core::JointModelGroup * group = model ? model->getJointModelGroup(planning_group_) : nullptr;
  if (!model || !group) {
    return abort_early("robot model or joint model group unavailable for rokae cubic spline retiming");
  }
  if (std::string problem = pointBeyondBounds(*model, local.joint_names, local.points); !problem.empty()) {
    return abort_early(problem);
  }

  // When the trajectory's joints are the group's variables in group order,
  // the retimings' own path (group positions on a fresh default state) puts
  // exactly what this setter would into the state, and it can spare and
  // share link poses, which an opaque setter rules out.
  const std::vector<std::string> names = local.joint_names;
  const bool group_order = names == group->getVariableNames();
  const qor_robot::RobotStateSetter setter = group_order ? qor_robot::RobotStateSetter{} :
    [names](const std::vector<double> & positions, moveit::core::RobotState & state) {
      if (positions.size() != names.size()) {
        return false;
      }
      try {
        const auto & state_model = state.getRobotModel();
        for (size_t i = 0; i < names.size(); ++i) {
          const int index = state_model->getVariableIndex(names[i]);
          if (index < 0) {
            return false;
          }
          state.setVariablePosition(index, positions[i]);
        }
        state.update();
        return true;
      } catch (const std::exception &) {
        return false;
      }
    };

  const std::string algorithm = zek_master::toLower(cfg.rokae_timing_algorithm);
  json retiming = json::object();
  bool retimed = false;
  std::string retime_text;
  const double link_linear =
    cfg.rokae_cubic_spline_max_link6_linear_velocity_mps > 0.0 ? cfg.rokae_cubic_spline_max_link6_linear_velocity_mps :
    0.0;
  double link_angular = cfg.rokae_cubic_spline_max_link6_angular_velocity_radps > 0.0 ?
    cfg.rokae_cubic_spline_max_link6_angular_velocity_radps : 0.0;
  const double tolerance = cfg.rokae_cubic_spline_tolerance > 1e-5 ? cfg.rokae_cubic_spline_tolerance : 1e-5;
  const int32_t iterations = cfg.rokae_cubic_spline_max_iterations >= 1 ? cfg.rokae_cubic_spline_max_iterations : 1;
  const double min_dt = cfg.rokae_cubic_spline_min_dt_sec > 1e-4 ? cfg.rokae_cubic_spline_min_dt_sec : 1e-4;
  const double max_dt = cfg.rokae_cubic_spline_max_dt_sec > min_dt ? cfg.rokae_cubic_spline_max_dt_sec : min_dt;
  const int32_t samples =
    cfg.rokae_cubic_spline_samples_per_segment >= 3 ? cfg.rokae_cubic_spline_samples_per_segment : 3;
  if (algorithm.empty() || algorithm == "follow_joints_quintic" || algorithm == "quintic") {
    if (link_linear > 1e-9 && link_angular <= 1e-9) {
      link_angular = 1.57;
    }
    qor_robot::FollowJointsQuinticTiming::Options options;
    options.velocity_scaling = cfg.rokae_cubic_spline_velocity_scaling;
    options.acceleration_scaling = cfg.rokae_cubic_spline_acceleration_scaling;
    options.acceleration_limits = cfg.amax;
    options.max_link6_linear_velocity_mps = link_linear;
    options.max_link6_angular_velocity_radps = link_angular;
    options.tolerance = tolerance;
    options.max_iterations = iterations;
    options.min_dt_sec = min_dt;
    options.max_dt_sec = max_dt;
    options.samples_per_segment = samples;
    options.fk_link = cfg.rokae_cubic_spline_fk_link;
    RCLCPP_INFO(
      get_logger(), "[Execute Joint Trajectory Action] retiming start algorithm=follow_joints_quintic points=%zu "
      "max_linear_velocity=%.4f link6_linear_limit=%.4f link6_angular_limit=%.4f", local.points.size(),
      cfg.max_linear_velocity, options.max_link6_linear_velocity_mps, options.max_link6_angular_velocity_radps);
    try {
      const auto timed = qor_robot::FollowJointsQuinticTiming::retime(local, model, group, options, setter);
      retimed = timed.success;
      retime_text = timed.message;
      retiming = timed.debug.is_object() ? timed.debug : json::object();
      RCLCPP_INFO(
        get_logger(), "[Execute Joint Trajectory Action] retiming done algorithm=follow_joints_quintic success=%s "
        "total_time=%.4fs elapsed=%.1fms max_ratio=%.4f", retimed ? "true" : "false",
        jsonNumber(retiming, "total_time_sec"), jsonNumber(retiming, "elapsed_ms"),
        jsonNumber(retiming, "max_constraint_ratio"));
    } catch (const std::exception & e) {
      retimed = false;
      retime_text = std::string("follow_joints quintic retiming exception: ") + e.what();
      retiming = json::object();
    }
  } else if (algorithm == "rokae_cubic_spline" || algorithm == "cubic") {
    qor_robot::RokaeCubicSplineTiming::SegmentOptions options;
    options.velocity_scaling = cfg.rokae_cubic_spline_velocity_scaling;
    options.acceleration_scaling = cfg.rokae_cubic_spline_acceleration_scaling;
    options.acceleration_limits = cfg.amax;
    options.max_link6_linear_velocity_mps = link_linear;
    options.max_link6_angular_velocity_radps = link_angular;
    options.tolerance = tolerance;
    options.max_iterations = iterations;
    options.learning_rate = cfg.rokae_cubic_spline_learning_rate > 1e-4 ? cfg.rokae_cubic_spline_learning_rate : 1e-4;
    options.optimize_time = cfg.rokae_cubic_spline_optimize_time;
    options.target_constraint_ratio = cfg.rokae_cubic_spline_target_constraint_ratio;
    options.compression_iterations = cfg.rokae_cubic_spline_compression_iterations;
    options.min_global_scale = cfg.rokae_cubic_spline_min_global_scale;
    options.joint_initial_limit_ratio = cfg.rokae_cubic_spline_joint_initial_limit_ratio;
    options.link_initial_limit_ratio = cfg.rokae_cubic_spline_link_initial_limit_ratio;
    options.min_dt_sec = min_dt;
    options.max_dt_sec = max_dt;
    options.samples_per_segment = samples;
    options.boundary_zero_velocity = cfg.rokae_cubic_spline_boundary_zero_velocity;
    options.fk_link = cfg.rokae_cubic_spline_fk_link;
    RCLCPP_INFO(
      get_logger(), "[Execute Joint Trajectory Action] retiming start algorithm=rokae_cubic_spline points=%zu "
      "velocity_scaling=%.4f acceleration_scaling=%.4f link6_linear_limit=%.4f link6_angular_limit=%.4f "
      "optimize_time=%s", local.points.size(), options.velocity_scaling, options.acceleration_scaling,
      options.max_link6_linear_velocity_mps, options.max_link6_angular_velocity_radps,
      options.optimize_time ? "true" : "false");
    try {
      const auto timed = qor_robot::RokaeCubicSplineTiming::retimeSegment(
        local, 0, local.points.size(), model, group, options, setter);
      retimed = timed.success;
      retime_text = timed.message;
      retiming = timed.debug.is_object() ? timed.debug : json::object();
      RCLCPP_INFO(
        get_logger(), "[Execute Joint Trajectory Action] retiming done algorithm=rokae_cubic_spline success=%s "
        "total_time=%.4fs elapsed=%.1fms max_ratio=%.4f max_vel_ratio=%.4f max_acc_ratio=%.4f local_cycles=%d",
        retimed ? "true" : "false", jsonNumber(retiming, "total_time_sec"), jsonNumber(retiming, "elapsed_ms"),
        jsonNumber(retiming, "max_constraint_ratio"), jsonNumber(retiming, "max_joint_velocity_ratio"),
        jsonNumber(retiming, "max_joint_acceleration_ratio"),
        static_cast<int>(jsonNumber(retiming, "local_compression_cycles")));
    } catch (const std::exception & e) {
      retimed = false;
      retime_text = std::string("rokae cubic spline retiming exception: ") + e.what();
      retiming = json::object();
    }
  } else {
    retime_text = "unknown execute_joint_trajectory.rokae_timing_algorithm: " + algorithm;
  }

  const auto abort_after_retiming = [&](const std::string & text, const json & extra) {
      message = text;
      metadata["retiming"] = retiming;
      metadata["success"] = false;
      metadata["message"] = message;
      _dumpTrajectoryMetadata(dump_dir, metadata);
      report = json{{"success", false}, {"result_code", 6}, {"result_code_name", "ABORTED"}, {"error_code", -1},
        {"error_string", message}, {"retiming", retiming}};
      report.update(extra);
      RCLCPP_ERROR(get_logger(), "[Execute Joint Trajectory Action] %s", message.c_str());
      return false;
    };
  if (!retimed) {
    return abort_after_retiming("trajectory retiming failed: " + retime_text, json::object());
  }
  if (local.points.size() != static_cast<size_t>(input_points)) {
    return abort_after_retiming(
      "trajectory retiming changed point count from " + std::to_string(input_points) + " to " +
      std::to_string(local.points.size()) +
      "; force-control YAML in header.frame_id is per-point and must remain aligned",
      json{{"original_point_count", input_points}, {"retimed_point_count", local.points.size()}});
  }
  // The controller is left holding a moving arm by a trajectory that does
  // not end at rest, and runs the motion between the points, not only the
  // points: both are refused rather than sent.
  if (const std::string moving = movingEnd(local); !moving.empty()) {
    const bool open_ends = (algorithm == "rokae_cubic_spline" || algorithm == "cubic") &&
      !cfg.rokae_cubic_spline_boundary_zero_velocity;
    return abort_after_retiming(
      "the retimed trajectory does not start and end at rest: " + moving +
      (open_ends ? " (execute_joint_trajectory.rokae_cubic_spline.boundary_zero_velocity is false)" : "") +
      "; nothing was sent", json::object());
  }
  // A spline through points where a joint turns swings past them, off the
  // intervals the caller gave: such a joint plays slower at those points
  // instead, and what that takes beyond the limits the spline was timed with
  // gets the time it needs. The points and their count stay as they are.
  {
    // The scalings as the retiming takes them.
    const double as = qor_robot::timing_detail::clampScaling(cfg.rokae_cubic_spline_acceleration_scaling);
    auto limits = zek_master::trajectoryJointLimits(
      local, model, qor_robot::timing_detail::clampScaling(cfg.rokae_cubic_spline_velocity_scaling), as);
    if (cfg.amax.size() == limits.acceleration.size()) {
      for (size_t j = 0; j < cfg.amax.size(); ++j) {
        if (cfg.amax[j] > 0.0 && std::isfinite(cfg.amax[j])) {
          limits.acceleration[j] = std::min(limits.acceleration[j], as * cfg.amax[j]);
        }
      }
    }
    // Where a point lies on a position bound the fit keeps the motion
    // within it, whatever slowing a neighbouring interval does to its shape.
    positionBoundVectors(*model, local, limits);
    retiming["played_fit"] =
      zek_master::fitSegmentToJointLimits(local, 0, local.points.size(), limits, 0.0, true);
  }
  // What the fit could not bring in is refused, not sent: the motion as
  // played, against the bounds, the arm's own limits and its intervals.
  if (const std::string beyond = playedBeyondBounds(*model, local, "the retimed motion"); !beyond.empty()) {
    return abort_after_retiming(beyond, json::object());
  }
  if (const std::string beyond = playedBeyondLimitsOrPath(
      local, zek_master::trajectoryJointLimits(local, model, 1.0, 1.0), kPlayedPathSlack, "the retimed motion");
    !beyond.empty())
  {
    return abort_after_retiming(beyond, json::object());
  }

  sent_points = static_cast<int>(local.points.size());
  metadata["retiming"] = retiming;
  metadata["sent_points"] = sent_points;
  _dumpJointTrajectory(
    dump_dir, "execute_sent_to_rokae", local, json::array(),
    json{{"description", "trajectory sent to Rokae FollowJointTrajectory after local retiming"},
      {"timing_algorithm", algorithm}, {"retiming", retiming}});
  _dumpTrajectoryMetadata(dump_dir, metadata);
  RCLCPP_INFO(
    get_logger(), "[Execute Joint Trajectory Action] %s retimed %d points; sending %s", algorithm.c_str(),
    sent_points, cfg.follow_joint_trajectory_action.c_str());

  // Ended before the send: canceled, or (no code then) the node is stopping.
  const auto canceled_here = [&](const std::string & text) {
      const bool stopping = stopping_goal_bodies_.load();
      message = stopping ? zek_master::kStoppedBeforeExecution : text;
      const int code = stopping ? 0 : 5;
      report = json{{"success", false}, {"result_code", code}, {"result_code_name", zek_master::goalStatusName(code)},
        {"error_code", -1}, {"error_string", message}, {"retiming", retiming}};
      return false;
    };
  if (is_canceled && is_canceled()) {
    return canceled_here("canceled after retiming before controller execution");
  }
  bool ok = false;
  {
    auto lock = zek_master::lockUnlessCanceled(execution_mutex_, *execution_turns_, is_canceled);
    if (!lock.owns_lock()) {
      return canceled_here(kLockWaitCanceled);
    }
    ok = _sendFollowJointTrajectory(
      cfg.follow_joint_trajectory_action, local, cfg.wait_server_timeout_sec, cfg.result_timeout_sec, report,
      message, is_canceled, nullptr, cfg.start_state_tolerance_rad);
  }
  report["retiming"] = retiming;
  metadata["backend"] = report;
  metadata["success"] = ok;
  metadata["message"] = message;
  _dumpTrajectoryMetadata(dump_dir, metadata);
  return ok;
}

// ----------------------------------------------------------------------------
// SmoothJointTrajectory
// ----------------------------------------------------------------------------

void MoveGroupMaster::_callback_smooth_joint_trajectory(
  const std::shared_ptr<SmoothJointTrajectory::Request> request,
  std::shared_ptr<SmoothJointTrajectory::Response> response)
{
  const auto start = Clock::now();
  const uint64_t request_id = zek_master::nextRequestId();
  const char * kService = "/zek/smooth_joint_trajectory";
  if (!request) {
    response->success = false;
    response->message = "null request";
    zek_master::logServiceBegin(get_logger(), request_id, kService, "null request", {});
    zek_master::logServiceEnd(get_logger(), false, elapsedMs(start), "null request", {{"error", response->message}});
    return;
  }
  const auto & trajectory = request->trajectory;
  const size_t count = trajectory.points.size();
  response->input_points = static_cast<int32_t>(count);
  response->output_points = 0;
  zek_master::LogFields fields = {
    {"input", std::to_string(count) + " points"}, {"joints", std::to_string(trajectory.joint_names.size())}};
  if (count > 0) {
    fields.emplace_back("end_time", formatFixed(durationSeconds(trajectory.points.back().time_from_start), 3) + "s");
  }
  zek_master::logServiceBegin(get_logger(), request_id, kService, "smooth a joint trajectory", fields);
  if (count == 0) {
    response->success = false;
    response->message = "trajectory.points is empty";
    zek_master::logServiceEnd(
      get_logger(), false, elapsedMs(start), "empty trajectory", {{"error", response->message}});
    return;
  }
  if (trajectory.joint_names.empty()) {
    response->success = false;
    response->message = "trajectory.joint_names is empty";
    zek_master::logServiceEnd(
      get_logger(), false, elapsedMs(start), "missing joint names",
      {{"input_points", std::to_string(count)}, {"error", response->message}});
    return;
  }
  try {
    _buildRobotTrajectory(trajectory);
    if (smoother_ && smoother_->smoothByVanilla(robot_trajectory_)) {
      moveit_msgs::msg::RobotTrajectory smoothed;
      robot_trajectory_->getRobotTrajectoryMsg(smoothed);
      response->trajectory = smoothed;
      response->success = true;
      response->output_points = static_cast<int32_t>(response->trajectory.joint_trajectory.points.size());
      response->message = "trajectory smoothing succeeded";
      if (visualizer_) {
        visualizer_->pubDisplayTrajectory(response->trajectory);
      }
      zek_master::logServiceEnd(
        get_logger(), true, elapsedMs(start), "trajectory smoothed",
        {{"points", std::to_string(count) + " -> " + std::to_string(response->output_points)}});
    } else {
      response->success = false;
      response->message = "trajectory smoothing failed";
      response->output_points = 0;
      zek_master::logServiceEnd(
        get_logger(), false, elapsedMs(start), "smoothing failed",
        {{"input_points", std::to_string(count)}, {"error", response->message}});
    }
  } catch (const std::exception & e) {
    response->success = false;
    response->message = std::string("trajectory smoothing exception: ") + e.what();
    response->output_points = 0;
    response->trajectory = moveit_msgs::msg::RobotTrajectory();
    zek_master::logServiceEnd(
      get_logger(), false, elapsedMs(start), "exception",
      {{"input_points", std::to_string(count)}, {"error", response->message}});
  }
}

namespace
{
/// Loads `joint_trajectory` (or the whole message) into `target`, with the
/// current state as reference. The reference takes the first point's values
/// by joint name: a trajectory naming a subset of the group, or naming it in
/// another order, must not write past its own values or onto the wrong joints.
void loadRobotTrajectory(
  robot_trajectory::RobotTrajectory & target, const moveit::core::RobotStatePtr & current,
  const trajectory_msgs::msg::JointTrajectory & jt, const moveit_msgs::msg::RobotTrajectory & msg,
  const char * count_message)
{
  if (!current) {
    throw std::invalid_argument("current robot state unavailable");
  }
  if (jt.joint_names.size() != jt.points.front().positions.size()) {
    throw std::invalid_argument(count_message);
  }
  const auto & model = current->getRobotModel();
  for (const auto & name : jt.joint_names) {
    if (!model->hasJointModel(name)) {
      throw std::invalid_argument("joint trajectory names a joint the robot does not have: " + name);
    }
  }
  for (size_t i = 0; i < jt.points.size(); ++i) {
    const auto & p = jt.points[i];
    const auto sized = [&](const std::vector<double> & v) {return v.empty() || v.size() == jt.joint_names.size();};
    if (p.positions.size() != jt.joint_names.size() || !sized(p.velocities) || !sized(p.accelerations)) {
      throw std::invalid_argument("joint trajectory point " + std::to_string(i) + " has values of the wrong size");
    }
  }
  moveit::core::RobotState reference(*current);
  for (size_t i = 0; i < jt.joint_names.size(); ++i) {
    reference.setVariablePosition(jt.joint_names[i], jt.points.front().positions[i]);
  }
  reference.update();
  target.setRobotTrajectoryMsg(reference, msg);
}
}  // namespace

namespace
{
/// Loads a trajectory into the node's display trajectory, starting from the
/// arm's current state; both of the node's locks are held together.
void loadDisplayTrajectory(
  std::mutex & move_group_mutex, std::shared_mutex & display_mutex,
  const std::shared_ptr<moveit::planning_interface::MoveGroupInterface> & move_group,
  const std::shared_ptr<robot_trajectory::RobotTrajectory> & display, const trajectory_msgs::msg::JointTrajectory & joints,
  const moveit_msgs::msg::RobotTrajectory & message, const std::string & what, const std::string & count_error)
{
  if (joints.points.empty()) {
    throw std::invalid_argument(what + " has no points");
  }
  if (joints.joint_names.empty()) {
    throw std::invalid_argument(what + " has no joint names");
  }
  std::unique_lock<std::mutex> move_group_lock(move_group_mutex, std::defer_lock);
  std::unique_lock<std::shared_mutex> display_lock(display_mutex, std::defer_lock);
  std::lock(move_group_lock, display_lock);
  if (!move_group || !display) {
    throw std::invalid_argument("move group interface unavailable");
  }
  const auto current = move_group->getCurrentState(1.0);
  loadRobotTrajectory(*display, current, joints, message, count_error.c_str());
}
}  // namespace

void MoveGroupMaster::_buildRobotTrajectory(const trajectory_msgs::msg::JointTrajectory & trajectory)
{
  loadDisplayTrajectory(
    move_group_mutex_, display_plan_mutex_, move_group_, robot_trajectory_, trajectory,
    MoveGroupUtillizer::Converter::convertToMoveitmsgsRobotTrajectory(trajectory), "joint trajectory",
    "first trajectory point position count does not match joint_names");
}

void MoveGroupMaster::_buildRobotTrajectory(const moveit_msgs::msg::RobotTrajectory & trajectory)
{
  loadDisplayTrajectory(
    move_group_mutex_, display_plan_mutex_, move_group_, robot_trajectory_, trajectory.joint_trajectory, trajectory,
    "moveit robot trajectory", "first moveit trajectory point position count does not match joint_names");
}

// ----------------------------------------------------------------------------
// Joint-move trajectory verification
// ----------------------------------------------------------------------------

namespace
{
/// A point's velocities or accelerations in group order; empty when absent,
/// of another length than the point's positions, or not mappable by name.
std::vector<double> reorderDerivatives(
  const trajectory_msgs::msg::JointTrajectory & trajectory, const std::vector<double> & values,
  size_t position_count, const std::vector<std::string> & group_names)
{
  std::vector<double> out;
  if (values.empty() || values.size() != position_count) {
    return out;
  }
  if (trajectory.joint_names.empty()) {
    out.assign(values.begin(), values.begin() + std::min(values.size(), group_names.size()));
    return out;
  }
  for (const auto & name : group_names) {
    const auto it = std::find(trajectory.joint_names.begin(), trajectory.joint_names.end(), name);
    if (it == trajectory.joint_names.end()) {
      return {};
    }
    out.push_back(values[static_cast<size_t>(it - trajectory.joint_names.begin())]);
  }
  return out;
}

double finiteOrZero(const std::vector<double> & values, size_t i)
{
  return i < values.size() && std::isfinite(values[i]) ? values[i] : 0.0;
}

double largestDifference(const std::vector<double> & a, const std::vector<double> & b)
{
  double largest = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    largest = std::max(largest, std::abs(a[i] - b[i]));
  }
  return largest;
}

/// largestDifference for the end-point checks: a difference that is not
/// finite is an infinite error (std::max would pass over a NaN).
double endPointError(const std::vector<double> & a, const std::vector<double> & b)
{
  double largest = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double d = std::abs(a[i] - b[i]);
    largest = std::isfinite(d) ? std::max(largest, d) : std::numeric_limits<double>::infinity();
    if (std::isinf(largest)) {
      break;
    }
  }
  return largest;
}

}  // namespace

bool MoveGroupMaster::_verifyMoveJTrajectory(
  const trajectory_msgs::msg::JointTrajectory & trajectory, std::shared_ptr<planning_scene::PlanningScene> scene,
  const moveit::core::JointModelGroup * group, const std::vector<std::string> & group_joint_names,
  const std::vector<double> & start_positions, const std::vector<double> & target_positions,
  const MoveJWithObstacleDefaults::Profile & profile, int & sampled_states, nlohmann::json & debug,
  std::string & message, const std::function<bool()> & is_canceled) const
{
  sampled_states = 0;
  if (trajectory.points.empty()) {
    message = "trajectory is empty";
    return false;
  }
  if (!scene || !group) {
    message = "planning scene or joint model group is unavailable";
    return false;
  }
  std::vector<double> first;
  std::vector<double> last;
  if (!zek_master::reorderPositionsToGroupOrder(
      trajectory, trajectory.points.front().positions, group_joint_names, first, message, "trajectory first point") ||
    !zek_master::reorderPositionsToGroupOrder(
      trajectory, trajectory.points.back().positions, group_joint_names, last, message, "trajectory final point"))
  {
    return false;
  }
  const double drift = endPointError(first, start_positions);
  const double final_error = endPointError(last, target_positions);
  debug["start_drift_rad"] = drift;
  debug["final_error_rad"] = final_error;
  const double tolerance = movj_defaults_.start_drift_tolerance_rad;
  if (!(drift <= tolerance)) {
    message = "planned trajectory first point drift exceeds tolerance: " + formatFixed(drift, 4) + " rad";
    return false;
  }
  if (!(final_error <= tolerance)) {
    message = "planned trajectory final point misses target: " + formatFixed(final_error, 4) + " rad";
    return false;
  }
  // Every sample sets all of the group's variables.
  if (first.size() != group->getVariableCount()) {
    message = "trajectory first point does not cover the planning group";
    return false;
  }

  zek::DenseStateCheck state_check(scene, group, planning_group_);
  // A NaN step takes the floor too (std::max keeps its first argument).
  const double step = std::max(1e-6, profile.path_check_max_joint_step_rad);
  const auto check = [&](const std::vector<double> & sample, size_t segment, std::string & text) {
      if (is_canceled && is_canceled()) {
        text = "canceled during trajectory verification";
        return false;
      }
      switch (state_check.test(sample, sampled_states)) {
        case zek::DenseStateCheck::Verdict::free:
          return true;
        case zek::DenseStateCheck::Verdict::out_of_bounds:
          text = "trajectory sample is outside model bounds at segment " + std::to_string(segment);
          return false;
        case zek::DenseStateCheck::Verdict::collision:
          break;
      }
      const std::string contacts = zek::contactPairsText(state_check.lastCollision(), "<->");
      text = "trajectory sample is in collision at segment " + std::to_string(segment);
      if (!contacts.empty()) {
        text += " contacts: [" + contacts + "]";
      }
      debug["failed_segment_index"] = static_cast<uint64_t>(segment);
      debug["failed_contacts"] = contacts;
      return false;
    };
  const auto positions = [&](size_t i, std::vector<double> & out, std::string & text) {
      return zek_master::reorderPositionsToGroupOrder(
        trajectory, trajectory.points[i].positions, group_joint_names, out, text,
        i == 0 ? std::string("trajectory first point") : "trajectory point " + std::to_string(i));
    };

  // The segment being walked: its duration and its end points' velocities
  // and accelerations in group order (empty when absent or unusable).
  double T = 0.0;
  std::vector<double> v0, v1, a0, a1;
  bool linear = true;
  bool cubic = false;
  const auto motion = [&](size_t i, const std::vector<double> & q0, const std::vector<double> & q1) {
      const auto & p0 = trajectory.points[i - 1];
      const auto & p1 = trajectory.points[i];
      v0 = reorderDerivatives(trajectory, p0.velocities, p0.positions.size(), group_joint_names);
      v1 = reorderDerivatives(trajectory, p1.velocities, p1.positions.size(), group_joint_names);
      a0 = reorderDerivatives(trajectory, p0.accelerations, p0.positions.size(), group_joint_names);
      a1 = reorderDerivatives(trajectory, p1.accelerations, p1.positions.size(), group_joint_names);
      T = std::max(0.0, durationSeconds(p1.time_from_start) - durationSeconds(p0.time_from_start));
      const size_t K = std::min(q0.size(), q1.size());
      linear = v0.size() < K || v1.size() < K || T <= 1e-9;
      cubic = !linear && (a0.size() < K || a1.size() < K);
      // The path between the points reaches at most as far as the faster end
      // moves over the segment.
      double largest = largestDifference(q0, q1);
      for (size_t j = 0; j < K; ++j) {
        largest = std::max(largest, std::max(std::abs(finiteOrZero(v0, j)), std::abs(finiteOrZero(v1, j))) * T);
      }
      return largest;
    };
  const auto interpolate = [&](double u, const std::vector<double> & q0, const std::vector<double> & q1,
      std::vector<double> & sample) {
      u = std::clamp(u, 0.0, 1.0);
      const double u2 = u * u;
      const double u3 = u2 * u;
      const double u4 = u3 * u;
      const double u5 = u4 * u;
      const size_t K = std::min(q0.size(), q1.size());
      sample.resize(K);
      for (size_t j = 0; j < K; ++j) {
        const double P0 = q0[j];
        const double P1 = q1[j];
        const double V0 = finiteOrZero(v0, j);
        const double V1 = finiteOrZero(v1, j);
        if (linear) {
          sample[j] = P0 + (P1 - P0) * u;
        } else if (cubic) {
          sample[j] = (2 * u3 - 3 * u2 + 1) * P0 + (u3 - 2 * u2 + u) * T * V0 + (3 * u2 - 2 * u3) * P1 +
            (u3 - u2) * T * V1;
        } else {
          const double A0 = finiteOrZero(a0, j);
          const double A1 = finiteOrZero(a1, j);
          sample[j] = (1 - 10 * u3 + 15 * u4 - 6 * u5) * P0 + (u - 6 * u3 + 8 * u4 - 3 * u5) * T * V0 +
            0.5 * (u2 - 3 * u3 + 3 * u4 - u5) * T * T * A0 + (10 * u3 - 15 * u4 + 6 * u5) * P1 +
            (-4 * u3 + 7 * u4 - 3 * u5) * T * V1 + 0.5 * (u3 - 2 * u4 + u5) * T * T * A1;
        }
      }
    };
  if (zek::walkJointPath(trajectory.points.size(), step, positions, motion, interpolate, check, message)) {
    return true;
  }
  if (message.rfind("too many samples", 0) == 0) {
    // The step that keeps this path within the sample limit: each segment
    // takes at most motion / step + 1 samples.
    double total_motion = 0.0;
    std::vector<double> previous;
    std::vector<double> current;
    std::string ignored;
    const size_t points = trajectory.points.size();
    bool usable = positions(0, previous, ignored) && zek::allFinite(previous);
    for (size_t i = 1; usable && i < points; ++i) {
      usable = positions(i, current, ignored) && zek::allFinite(current);
      if (usable) {
        total_motion += motion(i, previous, current);
        previous.swap(current);
      }
    }
    const double room = zek::kMaxDenseSamples - static_cast<double>(points);
    const double needed = usable && room > 0.0 ? total_motion / room : std::numeric_limits<double>::infinity();
    if (std::isfinite(needed)) {
      // Rounded up to the micro-radian the message shows.
      debug["path_check_min_step_rad"] = std::max(1e-6, std::ceil(needed * 1e6) / 1e6);
    }
  }
  return false;
}

namespace
{
/// A path refused for needing too many samples is refused for the profile's
/// sampling step: the message names that setting, and a value that checks
/// this path where one exists.
std::string namePathCheckStep(
  const std::string & message, const nlohmann::json & debug, const std::string & profile_name,
  const MoveGroupMaster::MoveJWithObstacleDefaults::Profile & profile)
{
  if (message.rfind("too many samples", 0) != 0 || !debug.contains("path_check_min_step_rad")) {
    return message;
  }
  const double needed = debug.at("path_check_min_step_rad").get<double>();
  const double default_step = MoveGroupMaster::MoveJWithObstacleDefaults::Profile().path_check_max_joint_step_rad;
  std::ostringstream text;
  text << message << ": movj_with_obstacle.profiles." << profile_name << ".path_check_max_joint_step_rad is "
       << profile.path_check_max_joint_step_rad << " (the path check samples every "
       << std::max(1e-6, profile.path_check_max_joint_step_rad) << " rad); a value of at least " << needed
       << " rad checks this path (default " << default_step << ")";
  return text.str();
}
}  // namespace

// ----------------------------------------------------------------------------
// Joint-move planning and profiles
// ----------------------------------------------------------------------------

namespace
{
std::string jointBoundsViolationDetail(
  const moveit::core::RobotState & state, const std::vector<std::string> & names, const std::vector<double> & values)
{
  const auto & model = state.getRobotModel();
  std::vector<std::string> violations;
  std::vector<std::string> bounded;
  const size_t n = std::min(names.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    if (!model->hasJointModel(names[i])) {
      continue;
    }
    const auto & bounds = model->getVariableBounds(names[i]);
    if (!bounds.position_bounded_) {
      continue;
    }
    const double v = values[i];
    std::string entry = names[i] + ": value=" + formatFixed(v, 6) + " rad, range=[" +
      formatFixed(bounds.min_position_, 6) + ", " + formatFixed(bounds.max_position_, 6) + "] rad";
    if (bounds.min_position_ - v > 0) {
      violations.push_back(entry + ", below_min_by=" + formatFixed(bounds.min_position_ - v, 6) + " rad");
    } else if (v - bounds.max_position_ > 0) {
      violations.push_back(entry + ", above_max_by=" + formatFixed(v - bounds.max_position_, 6) + " rad");
    } else {
      bounded.push_back(
        entry + ", margin_to_bounds=" +
        formatFixed(std::min(bounds.max_position_ - v, v - bounds.min_position_), 6) + " rad");
    }
  }
  const auto join = [](const std::vector<std::string> & items) {
      std::string text;
      for (size_t i = 0; i < items.size(); ++i) {
        text += (i ? "; " : "") + items[i];
      }
      return text;
    };
  std::string prefix;
  if (names.size() != values.size()) {
    prefix = "joint/value size mismatch: names=" + std::to_string(names.size()) + ", values=" +
      std::to_string(values.size()) + "; ";
  }
  if (!violations.empty()) {
    return prefix + "violations: " + join(violations);
  }
  std::string body = "no scalar joint variable violation found by direct bounds scan";
  if (!bounded.empty()) {
    body += "; bounded joint values: " + join(bounded);
  }
  return prefix + body;
}

/// A scaling as the planner's time parameterisation takes it: a value outside
/// (0, 1] is 1.
double effectiveScaling(double scaling)
{
  return scaling > 0.0 && scaling <= 1.0 ? scaling : 1.0;
}

/// The limits the planner timed a joint move with, per joint of the
/// trajectory: the model's bound (the smaller magnitude where the two sides
/// differ, a limit that holds both ways) times the profile's scaling; 0 where
/// the model has none.
zek_master::JointLimitVectors moveJLimits(
  const trajectory_msgs::msg::JointTrajectory & trajectory, const moveit::core::RobotModel & model,
  const MoveGroupMaster::MoveJWithObstacleDefaults::Profile & profile)
{
  zek_master::JointLimitVectors limits;
  const double vs = effectiveScaling(profile.velocity_scaling);
  const double as = effectiveScaling(profile.acceleration_scaling);
  for (const auto & name : trajectory.joint_names) {
    double velocity = 0.0;
    double acceleration = 0.0;
    if (model.hasJointModel(name)) {
      const auto & bounds = model.getVariableBounds(name);
      if (bounds.velocity_bounded_) {
        velocity = std::min(std::abs(bounds.min_velocity_), std::abs(bounds.max_velocity_)) * vs;
      }
      if (bounds.acceleration_bounded_) {
        acceleration = std::min(std::abs(bounds.min_acceleration_), std::abs(bounds.max_acceleration_)) * as;
      }
    }
    limits.velocity.push_back(velocity);
    limits.acceleration.push_back(acceleration);
  }
  return limits;
}

/// Whether the controller plays some interval of the move off the straight
/// joint-space segment between its two points: by more than a micro-radian
/// at a sample, where the joints' velocities and accelerations at the points
/// do not all lie along the step.
bool playsOffStraightSegments(const trajectory_msgs::msg::JointTrajectory & trajectory)
{
  const auto along = [](const std::vector<double> & values, const std::vector<double> & step, double scale) {
      // values == c * step for some c: each value's share of its step agrees.
      double c = std::numeric_limits<double>::quiet_NaN();
      for (size_t j = 0; j < step.size(); ++j) {
        const double value = j < values.size() ? values[j] : 0.0;
        if (!std::isfinite(value)) {
          return false;
        }
        if (std::abs(step[j]) < 1e-12) {
          if (std::abs(value) * scale > 1e-6) {
            return false;
          }
          continue;
        }
        const double share = value / step[j];
        if (std::isnan(c)) {
          c = share;
        } else if (std::abs(share - c) * std::abs(step[j]) * scale > 1e-6) {
          return false;
        }
      }
      return true;
    };
  for (size_t k = 0; k + 1 < trajectory.points.size(); ++k) {
    const auto & a = trajectory.points[k];
    const auto & b = trajectory.points[k + 1];
    const double T = durationSeconds(b.time_from_start) - durationSeconds(a.time_from_start);
    if (a.positions.size() != b.positions.size() || !(T > 0.0)) {
      return true;
    }
    std::vector<double> step(a.positions.size());
    for (size_t j = 0; j < step.size(); ++j) {
      step[j] = b.positions[j] - a.positions[j];
    }
    if (!along(a.velocities, step, T) || !along(b.velocities, step, T) ||
      !along(a.accelerations, step, T * T) || !along(b.accelerations, step, T * T))
    {
      return true;
    }
  }
  return false;
}

/// The largest share of a limit a sent joint move may use as it is played;
/// the rest covers what falls between the samples of the played motion.
constexpr double kMoveJPlayedTarget = 0.99;

/// Brings a planned joint move into the limits it was timed with, as the
/// controller plays it. The planner samples its time-optimal timing and writes
/// each sample's velocities and accelerations; the controller plays a quintic
/// between two samples through them, which swings past the limits where the
/// timing switches between speeding up, cruising and slowing down inside an
/// interval. The move leaves and reaches its ends at rest (no acceleration at
/// the first and last points either), each joint stays within its interval's
/// two end positions (keepIntervalToPath); what is then still too fast is played
/// slower as a whole: times scaled by k about the start, velocities divided by
/// k and accelerations by k^2. That is the planner's timing at scalings
/// lowered by k and k^2: the same points, the same path, every interval's
/// played motion the same shape. Returns the report; "success" false with
/// "message" when the move cannot be played within the limits at any speed.
json fitMoveJToLimits(trajectory_msgs::msg::JointTrajectory & trajectory, const zek_master::JointLimitVectors & limits)
{
  json report = json::object();
  const auto peakJson = [&](const zek_master::PlayedPeak & peak) {
      return json{{"velocity_ratio", peak.velocity_ratio}, {"acceleration_ratio", peak.acceleration_ratio},
        {"worst", zek_master::describePlayedPeak(trajectory, peak)}};
    };
  auto & points = trajectory.points;
  const size_t n = points.size();
  report["before"] = peakJson(zek_master::playedPeak(trajectory, 0, n, limits));
  const size_t joints = trajectory.joint_names.size();
  for (const size_t k : {size_t{0}, n - 1}) {
    points[k].velocities.assign(joints, 0.0);
    points[k].accelerations.assign(joints, 0.0);
  }
  // Where a joint turns inside an interval, the quintic through the samples
  // swings past the interval's ends, off the straight segments the path check
  // sampled. Such a joint plays slower at those points instead; the uniform
  // slowing below keeps each interval's played shape, so it stays on them.
  size_t path_corrections = 0;
  for (int pass = 0; pass < 40; ++pass) {
    size_t corrected = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
      corrected += zek_master::keepIntervalToPath(
        points[k], points[k + 1],
        durationSeconds(points[k + 1].time_from_start) - durationSeconds(points[k].time_from_start));
    }
    path_corrections += corrected;
    if (corrected == 0) {
      break;
    }
  }
  report["path_corrections"] = path_corrections;
  const auto at_rest = zek_master::playedPeak(trajectory, 0, n, limits);
  double factor = 1.0;
  if (!std::isfinite(at_rest.ratio())) {
    report["success"] = false;
    report["message"] = "planned joint move cannot be played within the joint limits: " +
      zek_master::describePlayedPeak(trajectory, at_rest);
    return report;
  }
  if (at_rest.ratio() > kMoveJPlayedTarget) {
    factor = std::max(
      {1.0, at_rest.velocity_ratio / kMoveJPlayedTarget, std::sqrt(at_rest.acceleration_ratio / kMoveJPlayedTarget)});
    const double t0 = durationSeconds(points.front().time_from_start);
    for (auto & point : points) {
      point.time_from_start =
        zek_master::secondsToDurationMsg(t0 + (durationSeconds(point.time_from_start) - t0) * factor);
      for (double & v : point.velocities) {
        v /= factor;
      }
      for (double & a : point.accelerations) {
        a /= factor * factor;
      }
    }
  }
  report["success"] = true;
  report["time_scale"] = factor;
  report["after"] = peakJson(zek_master::playedPeak(trajectory, 0, n, limits));
  report["duration_sec"] = durationSeconds(points.back().time_from_start);
  return report;
}
}  // namespace

nlohmann::json zek_master::fitPlanToPlayedLimits(
  trajectory_msgs::msg::JointTrajectory & trajectory, const zek_master::JointLimitVectors & limits)
{
  if (trajectory.points.size() < 2) {
    return json{{"success", true}, {"time_scale", 1.0}};
  }
  return fitMoveJToLimits(trajectory, limits);
}

MoveGroupMaster::MoveJWithObstacleDefaults::Profile MoveGroupMaster::_moveJProfileFromGoal(
  const std::string & goal_profile, std::string & profile_name, std::string & error) const
{
  profile_name = goal_profile.empty() ? movj_defaults_.default_profile : goal_profile;
  const auto it = movj_defaults_.profiles.find(profile_name);
  if (it != movj_defaults_.profiles.end()) {
    error.clear();
    return it->second;
  }
  error = "unknown movj_with_obstacle profile: " + profile_name;
  return MoveJWithObstacleDefaults::Profile();
}

bool MoveGroupMaster::_planMoveJWithObstacle(
  const MoveJWithObstacle::Goal & goal, const MoveJWithObstacleDefaults::Profile & profile,
  const std::string & profile_name, MoveJPlanResult & result, const std::function<bool()> & is_canceled)
{
  const auto canceled = [&]() {return is_canceled && is_canceled();};
  const auto fail = [&](const std::string & text) {
      result.message = text;
      return false;
    };
  result.planned = false;
  result.planned_trajectory = moveit_msgs::msg::RobotTrajectory();
  result.joint_trajectory = trajectory_msgs::msg::JointTrajectory();
  result.sampled_states = 0;
  result.message.clear();
  result.debug = json::object();
  result.debug["profile"] = profile_name;

  const std::vector<std::string> names = monitor_ ? monitor_->getJointNames() : std::vector<std::string>();
  if (names.empty()) {
    return fail("planning-group joint names are empty");
  }
  result.joint_names = names;
  const size_t N = names.size();
  if (goal.joint_names.empty() || goal.target_positions_rad.empty()) {
    return fail("joint_names and target_positions_rad are required");
  }
  if (goal.joint_names.size() != goal.target_positions_rad.size()) {
    return fail("joint_names and target_positions_rad length mismatch");
  }
  if (goal.joint_names.size() != N) {
    return fail("request must cover exactly " + std::to_string(N) + " planning joints");
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < goal.joint_names.size(); ++i) {
    const auto & name = goal.joint_names[i];
    if (name.empty()) {
      return fail("joint name at index " + std::to_string(i) + " is empty");
    }
    if (!std::isfinite(goal.target_positions_rad[i])) {
      return fail("target position for " + name + " is not finite");
    }
    if (!seen.insert(name).second) {
      return fail("duplicate joint name: " + name);
    }
  }
  std::vector<double> target;
  target.reserve(N);
  for (const auto & name : names) {
    const auto it = std::find(goal.joint_names.begin(), goal.joint_names.end(), name);
    if (it == goal.joint_names.end()) {
      return fail("missing planning joint: " + name);
    }
    target.push_back(goal.target_positions_rad[static_cast<size_t>(it - goal.joint_names.begin())]);
  }
  result.target_positions = target;
  if (canceled()) {
    return fail("canceled during request validation");
  }

  // The age of what the node knows of the arm: since it received the last
  // joint state whose stamp advanced, on its steady clock. A driver's clock
  // offset says nothing; a driver that republishes its last message does not
  // make it younger.
  const auto advanced = monitor_->getLastJointStateAdvancedTime();
  if (advanced == Clock::time_point()) {
    return fail("no valid /joint_states received" + monitor_->incompleteJointStatesNote(Clock::time_point()));
  }
  const auto now = Clock::now();
  const double age = std::chrono::duration<double>(now - advanced).count();
  result.debug["state_age_sec"] = age;
  if (movj_defaults_.max_start_state_age_sec > 0.0 && age > movj_defaults_.max_start_state_age_sec) {
    const double received_age =
      std::chrono::duration<double>(now - monitor_->getLastJointStateReceivedTime()).count();
    return fail(
      "latest /joint_states is stale: age=" + formatFixed(age, 3) + "s" +
      (received_age <= movj_defaults_.max_start_state_age_sec ? std::string(": ") + kFrozenDriver : std::string()) +
      monitor_->incompleteJointStatesNote(advanced));
  }
  const std::vector<double> current = monitor_->getCurrentJointValues();
  if (current.size() != N) {
    return fail(
      "current joint state has " + std::to_string(current.size()) + " joints, expected " + std::to_string(N));
  }
  for (const double q : current) {
    if (!std::isfinite(q)) {
      return fail("current joint state contains non-finite value");
    }
  }
  result.start_positions = current;

  const double delta = largestDifference(target, current);
  result.debug["max_target_delta_rad"] = delta;
  if (movj_defaults_.target_reached_tolerance_rad >= delta) {
    result.planned = true;
    result.already_at_target = true;
    result.debug["already_at_target"] = true;
    result.message = "already at target within tolerance (" + formatFixed(delta, 4) +
      " rad); skipping planning and execution";
    return true;
  }

  const auto scene = monitor_->getPlanningSceneCopy();
  if (!scene) {
    return fail("planning scene copy is unavailable");
  }
  const moveit::core::JointModelGroup * group = monitor_->getJointModelGroupPtr();
  if (!group) {
    return fail("joint model group is unavailable");
  }
  moveit::core::RobotState start_state(scene->getCurrentState());
  start_state.setJointGroupPositions(group, current);
  start_state.update();
  if (!start_state.satisfiesBounds(group, 0.0)) {
    const std::string detail = jointBoundsViolationDetail(start_state, names, current);
    result.debug["current_bounds_violation_detail"] = detail;
    result.debug["current_positions"] = current;
    return fail("current joint state is outside model bounds: " + detail);
  }
  moveit::core::RobotState target_state(start_state);
  target_state.setJointGroupPositions(group, target);
  target_state.update();
  if (!target_state.satisfiesBounds(group, 0.0)) {
    const std::string detail = jointBoundsViolationDetail(target_state, names, target);
    result.debug["target_bounds_violation_detail"] = detail;
    result.debug["target_positions"] = target;
    return fail("target joint state is outside model bounds: " + detail);
  }
  const auto request = zek::denseCheckCollisionRequest(planning_group_);
  collision_detection::CollisionResult collision;
  start_state.updateCollisionBodyTransforms();
  scene->checkCollision(request, collision, start_state);
  if (collision.collision) {
    return fail("current start state is in collision");
  }
  collision.clear();
  target_state.updateCollisionBodyTransforms();
  scene->checkCollision(request, collision, target_state);
  if (collision.collision) {
    return fail("target joint state is in collision");
  }
  if (canceled()) {
    return fail("canceled before MoveIt planning");
  }

  CandidatePlanningDefaults options = _candidatePlanningOptions();
  options.planner.planner_id = profile.planner_id;
  options.planner.planning_time = profile.planning_time;
  options.planner.num_planning_attempts = profile.num_planning_attempts;
  options.planner.velocity_scaling = profile.velocity_scaling;
  options.planner.acceleration_scaling = profile.acceleration_scaling;
  options.planner.max_parallel_attempts_per_target = 1;
  options.planner.post_path_verify_enabled = profile.post_path_verify_enabled;
  options.planner.post_path_verify_max_joint_step_rad = profile.path_check_max_joint_step_rad;
  options.planner.fast_mode = true;

  ParallelPlanner::PlanningResult best;
  unsigned long selected = 0;
  std::string plan_message;
  std::string trace;
  const bool ok = _planParallelToJointTargets(
    {target}, options, best, selected, plan_message, trace, "fast", nullptr, nullptr, nullptr, is_canceled);
  result.debug["planning_backend"] = "parallel_joint";
  result.debug["planning_mode"] = "fast";
  result.debug["parallel_selected_index"] = static_cast<uint64_t>(selected);
  result.debug["parallel_all_attempts"] = best.batch_attempt_count;
  result.debug["parallel_success_attempts"] = best.batch_success_count;
  result.debug["parallel_error_code"] = best.error_code;
  result.debug["parallel_reject_reason"] = best.reject_reason;
  result.debug["parallel_trace_json_bytes"] = trace.size();
  if (canceled()) {
    return fail("canceled after parallel joint planning");
  }
  if (!ok) {
    return fail(plan_message.empty() ? "parallel joint planning failed" : plan_message);
  }
  result.planned_trajectory = best.plan.trajectory_;
  result.joint_trajectory = result.planned_trajectory.joint_trajectory;
  if (result.joint_trajectory.points.empty()) {
    return fail("parallel joint planning returned an empty joint trajectory");
  }
  // What is sent, reported and checked from here on is the move as the
  // controller can play it.
  json timing = fitMoveJToLimits(
    result.joint_trajectory, moveJLimits(result.joint_trajectory, *scene->getRobotModel(), profile));
  const bool playable = timing.value("success", false);
  const std::string timing_message = timing.value("message", "");
  result.debug["movej_played_timing"] = std::move(timing);
  if (!playable) {
    result.planned_trajectory = moveit_msgs::msg::RobotTrajectory();
    result.joint_trajectory = trajectory_msgs::msg::JointTrajectory();
    return fail(timing_message);
  }
  result.planned_trajectory.joint_trajectory = result.joint_trajectory;
  result.sampled_states = 0;
  const bool worker_checked = profile.post_path_verify_enabled && profile.path_check_max_joint_step_rad > 1e-9;
  if (worker_checked && !playsOffStraightSegments(result.joint_trajectory)) {
    result.debug["movej_outer_path_verify"] = {
      {"enabled", false}, {"skipped", true},
      {"reason", "parallel worker post_path_verify already validated the trajectory"}};
  } else {
    // The worker sampled the straight segments between the planned samples;
    // where the controller plays curves through them instead, the move is
    // checked as it will be played.
    if (worker_checked) {
      result.debug["movej_outer_path_verify"] = {
        {"enabled", true}, {"skipped", false},
        {"reason", "the sent move plays off the straight segments the worker checked"}};
    }
    int sampled = 0;
    std::string verify_message;
    const bool verified = _verifyMoveJTrajectory(
      result.joint_trajectory, scene, group, result.joint_names, result.start_positions, result.target_positions,
      profile, sampled, result.debug, verify_message, is_canceled);
    result.sampled_states = sampled;
    if (!verified) {
      result.planned_trajectory = moveit_msgs::msg::RobotTrajectory();
      result.joint_trajectory = trajectory_msgs::msg::JointTrajectory();
      return fail(namePathCheckStep(verify_message, result.debug, profile_name, profile));
    }
  }
  result.planned = true;
  result.message = "parallel joint fast plan verified";
  result.debug["trajectory_points"] = result.joint_trajectory.points.size();
  result.debug["sampled_states"] = result.sampled_states;
  return true;
}

// ----------------------------------------------------------------------------
// MoveJWithObstacle
// ----------------------------------------------------------------------------

rclcpp_action::GoalResponse MoveGroupMaster::_handleMoveJWithObstacleGoal(
  const rclcpp_action::GoalUUID & /*uuid*/, std::shared_ptr<const MoveJWithObstacle::Goal> goal)
{
  if (!goal || goal->joint_names.empty() || goal->target_positions_rad.empty()) {
    RCLCPP_WARN(get_logger(), "[MoveJ With Obstacle Action] Rejecting empty goal");
    return rclcpp_action::GoalResponse::REJECT;
  }
  return _acceptGoal(
    "[MoveJ With Obstacle Action] accepted target with " + std::to_string(goal->joint_names.size()) +
    " joints profile=" + (goal->profile.empty() ? movj_defaults_.default_profile : goal->profile));
}

rclcpp_action::CancelResponse MoveGroupMaster::_handleMoveJWithObstacleCancel(
  std::shared_ptr<GoalHandle<MoveJWithObstacle>> /*goal_handle*/)
{
  return _acceptCancel("[MoveJ With Obstacle Action] cancel requested");
}

void MoveGroupMaster::_handleMoveJWithObstacleAccepted(std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle)
{
  _startGoalBody(goal_handle, &MoveGroupMaster::_executeMoveJWithObstacleAction);
}

void MoveGroupMaster::_executeMoveJWithObstacleAction(std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle)
{
  const auto start = Clock::now();
  const uint64_t request_id = zek_master::nextRequestId();
  auto result = std::make_shared<MoveJWithObstacle::Result>();
  MoveJWithObstacle::Feedback feedback;
  const auto & cfg = movj_defaults_;
  const auto goal = goal_handle->get_goal();
  const auto publish = [&](const std::string & stage, float progress, const std::string & text) {
      feedback.stage = stage;
      feedback.progress = progress;
      feedback.planned = result->planned;
      feedback.executing = stage.find("executing") != std::string::npos ||
        stage.find("controller") != std::string::npos;
      feedback.sampled_states = 0;
      feedback.sent_points = result->sent_points;
      feedback.message = text;
      try {
        goal_handle->publish_feedback(std::make_shared<MoveJWithObstacle::Feedback>(feedback));
      } catch (const std::exception & e) {
        RCLCPP_WARN(get_logger(), "[MoveJ With Obstacle Action] feedback not published: %s", e.what());
      }
    };
  const auto close = [&](bool ok, const std::string & summary, const zek_master::LogFields & fields) {
      zek_master::logServiceEnd(get_logger(), ok, elapsedMs(start), summary, fields);
    };

  std::string joints = "[";
  const size_t shown = std::min(goal->joint_names.size(), goal->target_positions_rad.size());
  for (size_t i = 0; i < shown; ++i) {
    joints += (i ? ", " : "") + goal->joint_names[i] + "=" + formatFixed(goal->target_positions_rad[i], 4);
  }
  if (goal->joint_names.size() != goal->target_positions_rad.size()) {
    joints += " (names=" + std::to_string(goal->joint_names.size()) + ", positions=" +
      std::to_string(goal->target_positions_rad.size()) + ")";
  }
  joints += "]";
  zek_master::logServiceBegin(
    get_logger(), request_id, cfg.action_name.c_str(), "plan and execute a joint-space target with collision checking",
    {{"target", std::to_string(goal->joint_names.size()) + " joints"}, {"joints", joints},
      {"profile", goal->profile.empty() ? cfg.default_profile : goal->profile},
      {"controller", cfg.follow_joint_trajectory_action}});

  result->success = false;
  result->planned = false;
  result->executed = false;
  result->error_code = 99999;
  result->result_code = 0;
  result->result_code_name = "UNKNOWN";
  result->controller_error_code = -1;
  json debug = json::object();

  try {
    publish("validating_request", 0.05f, "");
    if (goal_handle->is_canceling()) {
      result->message = "canceled before planning";
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      endGoal(goal_handle, "canceled", result, get_logger());
      close(false, result->message, {});
      return;
    }
    std::string profile_name;
    std::string profile_error;
    const auto profile = _moveJProfileFromGoal(goal->profile, profile_name, profile_error);
    if (!profile_error.empty()) {
      result->message = profile_error;
      result->error_code = -2;
      endGoal(goal_handle, "abort", result, get_logger());
      close(false, result->message, {});
      return;
    }

    publish("planning", 0.2f, "");
    const auto is_canceled = _cancelPredicate(goal_handle);
    MoveJPlanResult plan;
    const auto plan_start = Clock::now();
    const bool planned = _planMoveJWithObstacle(*goal, profile, profile_name, plan, is_canceled);
    const long plan_ms = static_cast<long>(elapsedMs(plan_start));
    result->planned = plan.planned;
    result->planned_trajectory = plan.planned_trajectory;
    result->executed_trajectory = plan.joint_trajectory;
    debug = plan.debug.is_object() ? plan.debug : json::object();
    result->debug_json = debug.dump();
    RCLCPP_INFO(
      get_logger(), "[MoveJ Plan Timing][id=%llu] success=%s duration=%ldms points=%zu sampled_states=%d message=\"%s\"",
      static_cast<unsigned long long>(request_id), planned ? "true" : "false", plan_ms,
      plan.joint_trajectory.points.size(), plan.sampled_states, plan.message.c_str());
    const std::string trajectory_field = std::to_string(plan.joint_trajectory.points.size()) + " points";
    // Ends a goal that never moved the arm: canceled when the client asked
    // for it, otherwise aborted with `reason` (and `error_code` when given).
    const auto endUnmoved = [&](
      const std::string & reason, const std::string & trajectory_field, std::optional<int32_t> error_code) {
        result->success = false;
        result->executed = false;
        if (goal_handle->is_canceling()) {
          result->message = "canceled before execution";
          result->result_code = 5;
          result->result_code_name = "CANCELED";
          endGoal(goal_handle, "canceled", result, get_logger());
        } else {
          result->message = reason;
          if (error_code) {
            result->error_code = *error_code;
          }
          endGoal(goal_handle, "abort", result, get_logger());
        }
        close(false, result->message, {{"trajectory", trajectory_field}});
      };
    if (!planned || goal_handle->is_canceling()) {
      endUnmoved(plan.message, trajectory_field, -1);
      return;
    }
    // A plan that is already at its target ends the goal with nothing sent.
    const auto succeedAtTarget = [&]() {
      result->success = true;
      result->executed = true;
      result->sent_points = 0;
      result->result_code = 4;
      result->result_code_name = "SUCCEEDED";
      result->error_code = 1;
      result->controller_error_code = 0;
      result->message = plan.message;
      publish("succeeded", 1.0f, result->message);
      endGoal(goal_handle, "succeed", result, get_logger());
      close(true, result->message, {{"trajectory", "0 points (already at target)"}});
    };
    if (plan.already_at_target) {
      succeedAtTarget();
      return;
    }

    result->error_code = 1;
    result->message = "planned; executing controller trajectory";
    publish("executing_controller_goal", 0.75f, result->message);
    json report = json::object();
    std::string call_message;
    bool executed = false;
    for (int replans = 0;; ++replans) {
      // A cancel while another motion runs ends this goal without it ever
      // moving; the code stays 1, execution had begun.
      auto lock = zek_master::lockUnlessCanceled(execution_mutex_, *execution_turns_, is_canceled);
      if (!lock.owns_lock()) {
        // Not canceled: the wait gave way because the node is stopping.
        endUnmoved(
          zek_master::kStoppedBeforeExecution,
          std::to_string(plan.joint_trajectory.points.size()) + " points", std::nullopt);
        return;
      }
      // The goal names a target, not a path: a plan that waited for the arm
      // while another motion moved it is planned again from where the arm is
      // now. Any other reason not to move refuses the goal at once.
      std::string start_message;
      bool start_mismatch = false;
      const bool ready = !plan.joint_trajectory.points.empty() &&
        _armReadyForMotion(
        plan.joint_trajectory.joint_names, plan.joint_trajectory.points.front().positions,
        cfg.start_state_tolerance_rad, start_message, &start_mismatch, is_canceled);
      if (!ready && is_canceled()) {
        // The wait for the arm gave way to the cancel or the node's stop:
        // canceled when the client asked for it, otherwise aborted.
        endUnmoved(
          stopping_goal_bodies_.load() ? zek_master::kStoppedBeforeExecution : start_message,
          std::to_string(plan.joint_trajectory.points.size()) + " points", std::nullopt);
        return;
      }
      if (!ready && (!start_mismatch || replans >= kMaxStartReplans)) {
        RCLCPP_ERROR(
          get_logger(), "[MoveJ With Obstacle Action][id=%llu] %s", static_cast<unsigned long long>(request_id),
          start_message.c_str());
        result->success = false;
        result->executed = false;
        result->message = start_message;
        result->result_code = 0;
        result->result_code_name = "UNKNOWN";
        result->controller_error_code = -1;
        result->controller_error_string = start_message;
        debug["controller"] = json{{"success", false}, {"result_code", 0}, {"result_code_name", "UNKNOWN"},
          {"error_code", -1}, {"error_string", start_message}};
        result->debug_json = debug.dump();
        publish("aborted", 1.0f, result->message);
        endGoal(goal_handle, "abort", result, get_logger());
        close(false, result->message, {{"trajectory", std::to_string(plan.joint_trajectory.points.size()) + " points"}});
        return;
      }
      if (!ready) {
        // Planning is no business of the arm: it goes to whoever waits for
        // it meanwhile, and this goal queues for it again with the new plan.
        lock.unlock();
        RCLCPP_INFO(
          get_logger(), "[MoveJ With Obstacle Action][id=%llu] %s; planning again from the current joint state",
          static_cast<unsigned long long>(request_id), start_message.c_str());
        MoveJPlanResult replan;
        const auto replan_start = Clock::now();
        const bool replanned = _planMoveJWithObstacle(*goal, profile, profile_name, replan, is_canceled);
        json replan_debug = replan.debug.is_object() ? replan.debug : json::object();
        replan_debug["reason"] = start_message;
        replan_debug["success"] = replanned;
        replan_debug["duration_ms"] = elapsedMs(replan_start);
        replan_debug["message"] = replan.message;
        replan_debug["attempt"] = replans + 1;
        debug["replanned_from_current_state"] = replan_debug;
        if (replanned) {
          plan = std::move(replan);
          result->planned_trajectory = plan.planned_trajectory;
          result->executed_trajectory = plan.joint_trajectory;
        }
        result->debug_json = debug.dump();
        if (is_canceled()) {
          endUnmoved(
            zek_master::kStoppedBeforeExecution,
            std::to_string(plan.joint_trajectory.points.size()) + " points", std::nullopt);
          return;
        }
        if (!replanned) {
          result->success = false;
          result->planned = false;
          result->executed = false;
          result->planned_trajectory = moveit_msgs::msg::RobotTrajectory();
          result->executed_trajectory = trajectory_msgs::msg::JointTrajectory();
          result->message = "planning again from the current joint state failed: " + replan.message;
          result->error_code = -1;
          publish("aborted", 1.0f, result->message);
          endGoal(goal_handle, "abort", result, get_logger());
          close(false, result->message, {{"trajectory", "0 points"}});
          return;
        }
        if (plan.already_at_target) {
          succeedAtTarget();
          return;
        }
        continue;
      }
      // Unless a recent look saw move_group's scene holding the node's (not
      // while one that restarted empty lacks it, nor while move_group leaves
      // the looks unanswered), the move is checked in the node's scene
      // whatever the switch says.
      const bool scenes_agree =
        !collision_manager_ || collision_manager_->scenesAgree(cfg.scene_agreement_max_age_sec);
      if (!cfg.pre_execution_path_verify && scenes_agree) {
        debug["pre_execution_verify"] = {
          {"enabled", false}, {"skipped", true},
          {"message", "disabled by movj_with_obstacle.pre_execution_path_verify"}};
      } else {
        const auto scene = monitor_->getPlanningSceneCopy();
        const auto current = monitor_->getCurrentJointValues();
        const auto * group = monitor_->getJointModelGroupPtr();
        int sampled = 0;
        json verify_debug = json::object();
        std::string verify_message;
        bool passed = false;
        if (scene && group && current.size() == plan.joint_names.size()) {
          passed = _verifyMoveJTrajectory(
            plan.joint_trajectory, scene, group, plan.joint_names, current, plan.target_positions, profile, sampled,
            verify_debug, verify_message, is_canceled);
          verify_message = namePathCheckStep(verify_message, verify_debug, profile_name, profile);
        }
        debug["pre_execution_verify"] = {
          {"enabled", true}, {"success", passed}, {"sampled_states", sampled}, {"message", verify_message},
          {"debug", verify_debug}};
        if (!scenes_agree) {
          debug["pre_execution_verify"]["reason"] = kScenesDisagree;
        }
        if (!passed) {
          result->success = false;
          result->executed = false;
          result->message = (!scene || !group) ?
            "pre-execution path verify failed: latest planning scene or joint model unavailable" :
            "pre-execution path verify failed: " + verify_message;
          if (!scenes_agree) {
            result->message += std::string(" (") + kScenesDisagree + ")";
          }
          result->error_code = -2;
          result->result_code = 6;
          result->result_code_name = "ABORTED";
          result->debug_json = debug.dump();
          publish("aborted", 1.0f, result->message);
          endGoal(goal_handle, "abort", result, get_logger());
          close(false, result->message, {{"sampled_states", std::to_string(sampled)}});
          return;
        }
      }
      // The start was checked above against a fresh joint state, and the
      // arm has been held since: the send does not wait for another one.
      result->sent_points = static_cast<int32_t>(plan.joint_trajectory.points.size());
      executed = _sendFollowJointTrajectory(
        cfg.follow_joint_trajectory_action, plan.joint_trajectory, cfg.wait_server_timeout_sec,
        cfg.result_timeout_sec, report, call_message, is_canceled, nullptr, 0.0);
      break;
    }
    result->executed = executed;
    result->success = result->planned && executed;
    result->message = call_message;
    result->result_code = reportInt(report, "result_code", 0);
    result->result_code_name = reportString(report, "result_code_name", "UNKNOWN");
    result->controller_error_code = reportInt(report, "error_code", -1);
    result->controller_error_string = reportString(report, "error_string", "");
    debug["controller"] = report;
    result->debug_json = debug.dump();
    publish(result->success ? "succeeded" : "aborted", 1.0f, result->message);
    if (goal_handle->is_canceling()) {
      result->success = false;
      result->executed = false;
      result->message = "cancel requested during controller execution: " + call_message;
      result->result_code = 5;
      result->result_code_name = "CANCELED";
      endGoal(goal_handle, "canceled", result, get_logger());
    } else {
      endGoal(goal_handle, result->success ? "succeed" : "abort", result, get_logger());
    }
    close(
      result->success, result->success ? "planned and executed" : result->message,
      {{"trajectory", std::to_string(result->executed_trajectory.points.size()) + " points"},
        {"controller", result->result_code_name}});
  } catch (const std::exception & e) {
    result->success = false;
    result->executed = false;
    result->message = std::string("joint move failed with an exception: ") + e.what();
    endGoal(goal_handle, "abort", result, get_logger());
    close(false, result->message, {});
  }
}
