#ifndef ZEK__ARM_MOTION_END_HPP_
#define ZEK__ARM_MOTION_END_HPP_

// Where the arm is around a motion, judged from the joint states the node
// receives rather than from a controller's word: a motion starts only from
// an arm at rest, and a goal the controller reported done succeeds only once
// the arm rests at its last point.
//
// Threads: every function here runs on the calling goal body's thread and
// takes no lock of the master; the monitor's history has its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "zek/visibility_control.hpp"
#include "arm_rest_criterion.hpp"

class MoveGroupMonitor;

namespace zek_master
{

/// How the arm is judged around a motion (the node's arm_rest.* and
/// motion_end.* settings).
struct ArmTruthSettings
{
  ArmRestCriterion rest;
  /// How long a motion waits for the arm to come to rest before it is refused.
  std::chrono::nanoseconds wait_before_motion{std::chrono::seconds(3)};
  /// How long after a controller reported success the node waits for joint
  /// states, received after the result, that show the arm at rest.
  std::chrono::nanoseconds wait_after_motion{std::chrono::seconds(3)};
  /// How far any joint may stand from a trajectory's last point once the
  /// controller reported it done: the default start_state_tolerance_rad, so
  /// that a motion planned from that point starts where the arm is. A
  /// controller that settles within a wider goal tolerance of its own needs
  /// this raised to it.
  double end_tolerance_rad{0.01};
};

/// Where a goal the controller reported succeeded left the arm.
struct MotionEnd
{
  bool ok{false};
  /// Why not, or (contact end) where the arm stood.
  std::string message;
  nlohmann::json report = nlohmann::json::object();
  /// Not ok, and judged from the joint states after the report: they do not
  /// show the arm at rest at the end, so the controller that reported the
  /// goal done may still play it (holdContradictedGoal).
  bool contradicted{false};
};

/// What the node knows of a goal it sent, for telling whether the arm
/// followed it at all.
struct SentGoal
{
  /// When it was sent (steady clock); the clock's epoch when unknown.
  std::chrono::steady_clock::time_point sent_at{};
  /// The largest distance of any joint at any of its points from the same
  /// joint at its last point (rad): how far the trajectory leaves its end.
  double leaves_end_rad{0.0};
  /// Its first point's positions (the trajectory's joint order); empty when unknown.
  std::vector<double> first;
};

/// SentGoal of a trajectory's points (positions of equal length), sent at `sent_at`.
SentGoal sentGoalOf(
  const std::vector<trajectory_msgs::msg::JointTrajectoryPoint> & points,
  std::chrono::steady_clock::time_point sent_at);

/// The "force_flag" of each point of a force program in a header frame id;
/// empty unless the program gives exactly one per point.
std::vector<bool> forceControlledPoints(const std::string & frame_id, size_t points);

/// Where contact may stop the arm short of a trajectory's last point: the
/// final run of force-controlled points, when the last point ends one.
struct ContactEnd
{
  /// The trajectory's points, positions in its joint order; empty when its
  /// last point is position-controlled (or it carries no force program).
  std::vector<std::vector<double>> path;
  /// The first point of the final force-controlled run.
  size_t first{0};
  /// Each point's time from the trajectory's start (s); empty when unknown.
  std::vector<double> times;
  /// How far (joint-space distance, rad) from the path through the points
  /// an arm stopped by contact may stand: a compliant arm yields off it.
  double path_tolerance_rad{0.05};
  /// When the goal was sent (steady clock; the clock's epoch when unknown):
  /// the controller cannot have played more of the trajectory by a moment
  /// than the time since then, so a stop's time tells which pass of a path
  /// that passes a place twice the arm stood on.
  std::chrono::steady_clock::time_point sent_at{};

  bool any() const {return !path.empty();}
};

/// The contact end of a trajectory whose header frame id carries a force
/// program; none when its last point is position-controlled.
ZEK_PUBLIC ContactEnd contactEndOf(
  const trajectory_msgs::msg::JointTrajectory & trajectory, double path_tolerance_rad);

/// The nearest point to joint positions on the piecewise-linear path through
/// a list of joint positions.
struct JointPathNearest
{
  /// Distance (rad) from it; infinite for an empty path.
  double offset{std::numeric_limits<double>::infinity()};
  /// Arc length (rad) along the path to it.
  double along{0.0};
  /// Arc length (rad) along the path at each of its points.
  std::vector<double> at;
};

/// Where `q` lies against the path through `path`'s points, up to
/// `max_along` (rad of arc length) along it. Where the path passes its
/// nearest place more than once, `later_pass` picks the last pass, otherwise
/// the first.
ZEK_PUBLIC JointPathNearest nearestOnJointPath(
  const std::vector<std::vector<double>> & path, const std::vector<double> & q, bool later_pass,
  double max_along = std::numeric_limits<double>::infinity());

/// How far along the path through `path`'s points (rad of arc length) a
/// trajectory with those points at `times` (s from its start) has got by
/// `seconds` into it; infinite when the times are missing or do not rise.
ZEK_PUBLIC double alongJointPathAt(
  const std::vector<std::vector<double>> & path, const std::vector<double> & times, double seconds);

/// Where an arm standing at `q` lies against a contact end's path.
struct ContactPlace
{
  /// Distance (rad) from the nearest point of the piecewise-linear path
  /// through the trajectory's points.
  double offset{0.0};
  /// How far along the path (rad) that nearest point lies past the run's
  /// first point; negative before it.
  double into_run{0.0};
  /// The length (rad) of the path from the run's first point to the last.
  double run_length{0.0};
};

/// Where an arm that came to stand at `q` `stopped_after` seconds into the
/// trajectory (infinite: whenever) lies against the contact end's path: on
/// the part of the path the trajectory had reached by then, and where that
/// part passes its nearest place twice, on the later pass (a retreat back
/// along the thrust: the arm got that far).
ZEK_PUBLIC ContactPlace placeOnContactPath(
  const ContactEnd & contact_end, const std::vector<double> & q,
  double stopped_after = std::numeric_limits<double>::infinity());

/// Slack on the time a stop was seen at, for placing it on the path: the
/// last state away from where the arm came to stand is seen a little before
/// the arm stood there.
inline constexpr double kContactStopTimeSlackSec = 0.25;

/// After the controller reported success at `result_at`: waits for joint
/// states received after it that show the arm at rest (the states judged all
/// arrived after it, over a whole rest window), and says whether
/// every joint stands within `settings`' end tolerance of `last` (named by
/// `joint_names`, group order when empty). With a `contact_end` (the last
/// point under force control) an arm short of the last point is told, not
/// judged, where it stopped past the start of the force-controlled run and
/// near its path (the caller's contact rules hold); anywhere else it is a
/// failure. An arm at the last point that has stood there since before the
/// goal was `sent` (a trajectory that leaves that place and comes back, none
/// of it played) is a failure too.
MotionEnd judgeMotionEnd(
  const std::shared_ptr<MoveGroupMonitor> & monitor, const std::atomic<bool> & stopping,
  const std::vector<std::string> & joint_names, const std::vector<double> & last,
  std::chrono::steady_clock::time_point result_at, const ContactEnd & contact_end,
  const ArmTruthSettings & settings, const SentGoal & sent = SentGoal());

/// Before a motion: waits for the arm, seen in joint states received since
/// `since`, to come to rest. `give_way` is looked at while waiting; a
/// non-empty answer ends the wait with that text as `message`. False, with
/// `message` saying why (naming the moving joint), when the arm did not come
/// to rest within `settings`' wait.
bool waitForArmRestBeforeMotion(
  MoveGroupMonitor & monitor, std::chrono::steady_clock::time_point since,
  const std::function<std::string()> & give_way, std::string & message, const ArmTruthSettings & settings);

}  // namespace zek_master

#endif  // ZEK__ARM_MOTION_END_HPP_
