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
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::chrono::nanoseconds wait_before_motion{std::chrono::seconds(2)};
  /// How long after a controller reported success the node waits for joint
  /// states, received after the result, that show the arm at rest.
  std::chrono::nanoseconds wait_after_motion{std::chrono::seconds(2)};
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
};

/// Whether a force program in a header frame id (one "force_flag" per point)
/// leaves the trajectory's last point under force control, where contact
/// may stop the arm short of it.
bool lastPointForceControlled(const std::string & frame_id, size_t points);

/// After the controller reported success at `result_at`: waits for joint
/// states received after it that show the arm at rest, and says whether
/// every joint stands within `settings`' end tolerance of `last` (named by
/// `joint_names`, group order when empty). With `contact_end` (the last point
/// under force control) the distance is reported, not judged: the caller's
/// contact rules hold.
MotionEnd judgeMotionEnd(
  const std::shared_ptr<MoveGroupMonitor> & monitor, const std::atomic<bool> & stopping,
  const std::vector<std::string> & joint_names, const std::vector<double> & last,
  std::chrono::steady_clock::time_point result_at, bool contact_end, const ArmTruthSettings & settings);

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
