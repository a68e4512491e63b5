// Judging the arm around a motion from the joint states the node receives.

#include "arm_motion_end.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

#include "arm_stop_watch.hpp"

namespace zek_master
{
namespace
{
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t elapsedMs(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// The arc length (rad) along the path through `path`'s points at each of
/// them (over the joints two neighbours share).
std::vector<double> arcLengthsAlong(const std::vector<std::vector<double>> & path)
{
  std::vector<double> at(path.size(), 0.0);
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    double l2 = 0.0;
    for (size_t j = 0; j < path[k].size() && j < path[k + 1].size(); ++j) {
      l2 += (path[k + 1][j] - path[k][j]) * (path[k + 1][j] - path[k][j]);
    }
    at[k + 1] = at[k] + std::sqrt(l2);
  }
  return at;
}

std::string millisecondsText(std::chrono::nanoseconds span)
{
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
}

/// A stop short of a force-controlled last point: told, where the arm stands
/// past the first point of the final force-controlled run (by `tolerance`,
/// within which it stands at a point, or by a tenth of a shorter run) and
/// within the contact end's distance of the path through the points; a
/// failure anywhere else, naming the joint and the gap. `stopped_after`:
/// how far into the trajectory (s) the arm came to stand, at the latest.
/// `undated`: the joint states kept do not reach back to when the arm came
/// to stand, so nothing shows that the trajectory had reached the run by
/// then; such a stop is judged as one before the run.
void judgeContactStop(
  const ContactEnd & contact_end, const std::vector<std::string> & names, const std::vector<double> & stood,
  double stopped_after, bool undated, const std::string & where, double tolerance, MotionEnd & end)
{
  const ContactPlace place = placeOnContactPath(contact_end, stood, stopped_after);
  const double entry = std::min(tolerance, 0.1 * place.run_length);
  const std::string first = std::to_string(contact_end.first);
  const std::string run = "the force-controlled run (points " + first + " to " +
    std::to_string(contact_end.path.size() - 1) + ")";
  end.report["contact"] = json{{"run_first_point", contact_end.first}, {"path_offset_rad", place.offset},
    {"into_run_rad", place.into_run}, {"run_length_rad", place.run_length},
    {"path_tolerance_rad", contact_end.path_tolerance_rad}};
  if (std::isfinite(stopped_after)) {
    end.report["contact"]["stopped_after_sec"] = stopped_after;
  }
  end.report["contact"]["stop_undated"] = undated;
  const std::string failed = "the controller reported the goal done, but the arm stopped with " + where;
  if (undated || !(place.into_run > entry)) {
    const std::vector<double> start =
      contact_end.first < contact_end.path.size() ? contact_end.path[contact_end.first] : std::vector<double>();
    double gap = -1.0;
    std::string joint = "a joint";
    for (size_t i = 0; i < stood.size() && i < start.size() && i < names.size(); ++i) {
      if (!(std::abs(stood[i] - start[i]) <= gap)) {
        gap = std::abs(stood[i] - start[i]);
        joint = names[i];
      }
    }
    std::string when;
    if (undated) {
      when = " (it had stood there since before the oldest joint state the node keeps, " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(MoveGroupMonitor::kJointRecord).count()) +
        " s back, so nothing shows it came to rest after the trajectory reached the run)";
    } else if (std::isfinite(stopped_after) && contact_end.first < contact_end.times.size() &&
      stopped_after < contact_end.times[contact_end.first])
    {
      when = " (it came to rest " + formatFixed(stopped_after, 2) + " s into the trajectory, before the run's " +
        formatFixed(contact_end.times[contact_end.first], 2) + " s)";
    }
    end.message = failed + ", before it was past the first point of " + run + ", where contact could stop it: " +
      joint + " " + formatFixed(gap, 4) + " rad from point " + first + when + "; a stop counts as contact once "
      "past that point by motion_end.tolerance_rad (" + formatFixed(tolerance, 4) + " rad) or a tenth of a shorter run";
    return;
  }
  if (!(place.offset <= contact_end.path_tolerance_rad)) {
    end.message = failed + ", " + formatFixed(place.offset, 4) + " rad off the trajectory's path on " + run +
      " (more than force_control.contact_path_tolerance_rad " + formatFixed(contact_end.path_tolerance_rad, 4) +
      " rad)";
    return;
  }
  end.ok = true;
  end.contradicted = false;
  end.message = "the arm came to rest on " + run + " with " + where + " (the last point is force-controlled: "
    "contact may stop the arm short of it)";
  end.report["note"] = end.message;
}

bool rests(const MoveGroupMonitor::ArmRest & rest, const ArmRestCriterion & criterion)
{
  return rest.rests(criterion.max_speed_rad_per_sec, criterion.max_deviation_rad);
}

/// The criterion of a check that waits `wait`: a slow or noisy driver's
/// window may lengthen up to it.
ArmRestCriterion checkedWithin(ArmRestCriterion criterion, std::chrono::nanoseconds wait)
{
  criterion.longest_window = std::max(criterion.window, wait);
  return criterion;
}

std::string secondsText(double seconds)
{
  return formatFixed(tenthsUp(seconds), 1) + " s";
}

/// Which joint moves and how, for a refusal: "xm_joint1 moves at 0.0050
/// rad/s (0.0061 rad/s with its noise margin) over the last 1000 ms" or
/// "xm_joint1 strays 0.0120 rad from a steady line or from where it stands
/// within the last 1000 ms",
/// with the setting that sets the limit, and where the readings cannot
/// show the arm at rest within the check's wait, the settings that let them.
std::string motionText(
  const MoveGroupMonitor::ArmRest & rest, const ArmRestCriterion & criterion, const std::vector<std::string> & names)
{
  const double grid_span = std::chrono::duration<double>(rest.grid_span).count();
  if (rest.grid_too_long && rest.grid_joint < names.size()) {
    // A coarse encoder: no window the check may use is long enough for a
    // creep at the speed limit to cross one of its steps.
    const std::string step = rest.grid_assumed ?
      "may change only in steps of " + formatFixed(rest.grid_step, 4) + " rad (its readings showed neither noise "
      "nor a step; arm_rest.assumed_encoder_step_rad)" :
      "change in steps of " + formatFixed(rest.grid_step, 4) + " rad";
    std::string text = "the joint states cannot show the arm at rest within the check's wait: " +
      names[rest.grid_joint] + "'s readings " + step + ", and a creep at the speed limit (" +
      formatFixed(criterion.max_speed_rad_per_sec, 4) + " rad/s, arm_rest.max_speed_rad_per_sec) crosses one only "
      "over " + secondsText(grid_span);
    if (criterion.max_speed_rad_per_sec > 0.0) {
      text += "; set arm_rest.wait_before_motion_sec and arm_rest.wait_after_motion_sec to " +
        secondsText(waitsForRestWindow(grid_span)) + " or more";
    }
    return text;
  }
  const auto shown = std::max(criterion.window, rest.grid_span);
  if (!rest.fresh || !rest.covered || !rest.fitted) {
    return "the joint states received do not yet show the arm over the last " + millisecondsText(shown);
  }
  const bool fast =
    rest.speed_bound > criterion.max_speed_rad_per_sec || rest.deviation <= criterion.max_deviation_rad;
  const size_t index = fast ? rest.speed_bound_joint : rest.deviation_joint;
  const std::string joint = index < names.size() ? names[index] : "a joint";
  const std::string window = millisecondsText(rest.window);
  if (fast && rest.window_needed > rest.window) {
    // No speed passes under that noise within the wait: a longer window,
    // and waits that leave room for it, can.
    const double needed = std::chrono::duration<double>(rest.window_needed).count();
    const double window_sec = std::min(tenthsUp(needed), static_cast<double>(MoveGroupMonitor::kJointHistory.count()));
    return "the joint states' noise leaves no room under the speed limit: " + joint + "'s speed is known to " +
           formatFixed(rest.speed_margin, 4) + " rad/s over the last " + window + " (at rest: " +
           formatFixed(criterion.max_speed_rad_per_sec, 4) + " rad/s at most, arm_rest.max_speed_rad_per_sec); "
           "set arm_rest.window_sec to " + formatFixed(window_sec, 1) + " s and arm_rest.wait_before_motion_sec and "
           "arm_rest.wait_after_motion_sec to " + secondsText(waitsForRestWindow(needed)) + " or more";
  }
  if (fast) {
    return joint + " moves at " + formatFixed(rest.speed, 4) + " rad/s (" + formatFixed(rest.speed_bound, 4) +
           " rad/s with the noise margin of its fit) over the last " + window + " (at rest: " +
           formatFixed(criterion.max_speed_rad_per_sec, 4) + " rad/s at most, arm_rest.max_speed_rad_per_sec)";
  }
  return joint + " strays " + formatFixed(rest.deviation, 4) + " rad from a steady line or from where it stands "
         "within the last " + window +
         " (at rest: " + formatFixed(criterion.max_deviation_rad, 4) + " rad at most, arm_rest.max_deviation_rad)";
}

}  // namespace

std::vector<bool> forceControlledPoints(const std::string & frame_id, size_t points)
{
  static const std::string key = "force_flag";
  std::vector<bool> flags;
  for (size_t at = frame_id.find(key); at != std::string::npos; at = frame_id.find(key, at + key.size())) {
    const size_t value = frame_id.find_first_not_of(" \t\"':", at + key.size());
    flags.push_back(
      value != std::string::npos &&
      (frame_id.compare(value, 4, "true") == 0 || frame_id.compare(value, 4, "True") == 0));
  }
  if (flags.size() != points) {
    flags.clear();
  }
  return flags;
}

SentGoal sentGoalOf(
  const std::vector<trajectory_msgs::msg::JointTrajectoryPoint> & points, Clock::time_point sent_at)
{
  SentGoal sent;
  sent.sent_at = sent_at;
  if (points.empty()) {
    return sent;
  }
  const auto & last = points.back().positions;
  sent.first = points.front().positions;
  for (const auto & point : points) {
    for (size_t j = 0; j < point.positions.size() && j < last.size(); ++j) {
      sent.leaves_end_rad = std::max(sent.leaves_end_rad, std::abs(point.positions[j] - last[j]));
    }
  }
  return sent;
}

ContactEnd contactEndOf(const trajectory_msgs::msg::JointTrajectory & trajectory, double path_tolerance_rad)
{
  ContactEnd end;
  const auto flags = forceControlledPoints(trajectory.header.frame_id, trajectory.points.size());
  if (flags.empty() || !flags.back()) {
    return end;
  }
  size_t first = flags.size() - 1;
  while (first > 0 && flags[first - 1]) {
    --first;
  }
  end.first = first;
  end.path_tolerance_rad = path_tolerance_rad;
  for (const auto & point : trajectory.points) {
    end.path.push_back(point.positions);
    end.times.push_back(point.time_from_start.sec + point.time_from_start.nanosec * 1e-9);
  }
  return end;
}

JointPathNearest nearestOnJointPath(
  const std::vector<std::vector<double>> & path, const std::vector<double> & q, bool later_pass, double max_along)
{
  JointPathNearest nearest;
  if (path.empty()) {
    return nearest;
  }
  const auto distance = [&q](const std::vector<double> & p) {
      if (p.size() != q.size()) {
        return std::numeric_limits<double>::infinity();
      }
      double d2 = 0.0;
      for (size_t j = 0; j < q.size(); ++j) {
        d2 += (q[j] - p[j]) * (q[j] - p[j]);
      }
      return std::sqrt(d2);
    };
  nearest.at = arcLengthsAlong(path);
  std::vector<double> lengths(path.size() - 1, 0.0);
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    lengths[k] = nearest.at[k + 1] - nearest.at[k];
  }
  nearest.offset = distance(path.front());
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const auto & a = path[k];
    const auto & b = path[k + 1];
    if (a.size() != q.size() || b.size() != q.size()) {
      continue;
    }
    if (nearest.at[k] > max_along) {
      break;  // beyond the part of the path asked about
    }
    // The share of this segment within the part asked about.
    const double reach = lengths[k] > 0.0 ? std::min(1.0, (max_along - nearest.at[k]) / lengths[k]) : 1.0;
    double t = 0.0;
    if (lengths[k] > 0.0) {
      double dot = 0.0;
      for (size_t j = 0; j < q.size(); ++j) {
        dot += (q[j] - a[j]) * (b[j] - a[j]);
      }
      t = std::clamp(dot / (lengths[k] * lengths[k]), 0.0, reach);
    }
    double d2 = 0.0;
    for (size_t j = 0; j < q.size(); ++j) {
      const double off = q[j] - (a[j] + t * (b[j] - a[j]));
      d2 += off * off;
    }
    const double d = std::sqrt(d2);
    if (later_pass ? d <= nearest.offset + 1e-12 : d < nearest.offset) {
      nearest.offset = std::min(nearest.offset, d);
      nearest.along = nearest.at[k] + t * lengths[k];
    }
  }
  return nearest;
}

double alongJointPathAt(
  const std::vector<std::vector<double>> & path, const std::vector<double> & times, double seconds)
{
  constexpr double kAnywhere = std::numeric_limits<double>::infinity();
  if (path.empty() || times.size() != path.size() || !std::isfinite(seconds)) {
    return kAnywhere;
  }
  for (size_t k = 0; k + 1 < times.size(); ++k) {
    if (!(times[k + 1] > times[k]) || path[k].size() != path[k + 1].size()) {
      return kAnywhere;
    }
  }
  const std::vector<double> at = arcLengthsAlong(path);
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    if (seconds < times[k + 1]) {
      const double share = std::max(0.0, (seconds - times[k]) / (times[k + 1] - times[k]));
      return at[k] + share * (at[k + 1] - at[k]);
    }
  }
  return at.back();
}

ContactPlace placeOnContactPath(const ContactEnd & contact_end, const std::vector<double> & q, double stopped_after)
{
  ContactPlace place;
  if (contact_end.path.empty() || contact_end.first >= contact_end.path.size()) {
    place.offset = std::numeric_limits<double>::infinity();
    place.into_run = -std::numeric_limits<double>::infinity();
    return place;
  }
  // Only the part of the path the trajectory had reached when the arm
  // stopped; where that part passes the same place twice (a retreat back
  // along the thrust), the later pass holds: the arm got that far.
  const JointPathNearest nearest = nearestOnJointPath(
    contact_end.path, q, true, alongJointPathAt(contact_end.path, contact_end.times, stopped_after));
  place.offset = nearest.offset;
  place.into_run = nearest.along - nearest.at[contact_end.first];
  place.run_length = nearest.at.back() - nearest.at[contact_end.first];
  return place;
}

/// After the controller reported success at `result_at`: waits (up to
/// the wait after a motion) for joint states received after it that show
/// the arm at rest, and says whether every joint stands within the end
/// tolerance of `last` (named by `joint_names`, group order
/// when empty). With a `contact_end` (the last point under force control)
/// a stop short of it is judged by judgeContactStop.
MotionEnd judgeMotionEnd(
  const std::shared_ptr<MoveGroupMonitor> & monitor, const std::atomic<bool> & stopping,
  const std::vector<std::string> & joint_names, const std::vector<double> & last, Clock::time_point result_at,
  const ContactEnd & contact_end, const ArmTruthSettings & settings, const SentGoal & sent)
{
  const double tolerance = settings.end_tolerance_rad;
  MotionEnd end;
  if (!monitor) {
    end.message = "no joint state monitor to confirm where the arm stopped";
    return end;
  }
  const auto start = Clock::now();
  const auto deadline = start + settings.wait_after_motion;
  const ArmRestCriterion criterion = checkedWithin(settings.rest, settings.wait_after_motion);
  MoveGroupMonitor::ArmRest rest;
  while (true) {
    // Only what the arm did after the report: states from before it show
    // an arm the controller may not have moved yet.
    rest = monitor->armRest(result_at, criterion, result_at);
    if (rests(rest, settings.rest) || Clock::now() >= deadline) {
      break;
    }
    if (stopping.load() || !rclcpp::ok()) {
      end.message = "node stopping before the arm was seen at rest after the controller's result";
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // From here on, every failure is the joint states contradicting the
  // controller's report.
  end.contradicted = true;
  const auto group_names = monitor->getJointNames();
  const std::string waited = formatFixed(std::chrono::duration<double>(settings.wait_after_motion).count(), 1) + "s";
  end.report = json{{"tolerance_rad", tolerance}, {"rest_window_ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(rest.window).count()},
    {"waited_ms", elapsedMs(start)}, {"contact_end", contact_end.any()}, {"rested", rests(rest, settings.rest)},
    {"speed_rad_per_sec", rest.speed}, {"speed_bound_rad_per_sec", rest.speed_bound},
    {"deviation_rad", rest.deviation}};
  if (!rest.fresh) {
    // The joint states show nothing, so they contradict nothing: a later
    // motion is refused by its own check for fresh states until they come
    // again.
    end.contradicted = false;
    end.message = "the controller reported the goal done, but no joint state with an advancing stamp arrived within " +
      waited + " after its result to show where the arm stopped (arm_rest.wait_after_motion_sec)" +
      monitor->incompleteJointStatesNote(result_at);
    return end;
  }
  if (!rests(rest, settings.rest)) {
    if (rest.window_needed > rest.window) {
      end.message = "the controller reported the goal done, but the joint states do not show the arm at rest " +
        waited + " after its result: " + motionText(rest, criterion, group_names);
      return end;
    }
    end.message = "the controller reported the goal done, but the arm is still moving " + waited + " after its "
      "result: " + motionText(rest, settings.rest, group_names) + "; raise arm_rest.wait_after_motion_sec if the "
      "arm settles longer after its result";
    return end;
  }
  const auto & names = joint_names.empty() ? group_names : joint_names;
  // Where the arm stands: the fitted lines at the newest state, not one
  // noisy state.
  const auto & standing = rest.standing;
  if (names.size() != last.size() || standing.size() != group_names.size()) {
    end.message = "the joint states do not cover the trajectory's joints, so where the arm stopped is unknown";
    return end;
  }
  double worst = -1.0;
  std::string worst_joint;
  json arm = json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = std::find(group_names.begin(), group_names.end(), names[i]);
    if (it == group_names.end()) {
      end.message = "trajectory joint " + names[i] + " has no joint state to show where the arm stopped";
      return end;
    }
    const double q = standing[static_cast<size_t>(it - group_names.begin())];
    arm.push_back(q);
    const double gap = std::abs(q - last[i]);
    if (!(gap <= worst)) {
      worst = gap;
      worst_joint = names[i];
    }
  }
  end.report["arm_positions"] = arm;
  end.report["last_point"] = last;
  end.report["joint"] = worst_joint;
  end.report["gap_rad"] = worst;
  const std::string where = worst_joint + " " + formatFixed(worst, 4) + " rad from the trajectory's last point";
  // A force-controlled end: contact may stop the arm short of it, but only
  // on the force-controlled run, and only on a part of it the trajectory
  // had reached when the arm came to stand.
  if (contact_end.any() && !(worst <= tolerance)) {
    double stopped_after = std::numeric_limits<double>::infinity();
    bool undated = false;
    if (contact_end.sent_at != Clock::time_point()) {
      const auto stop = monitor->armStoppedAt(standing, 2.0 * settings.rest.max_deviation_rad);
      if (stop.known) {
        stopped_after = std::chrono::duration<double>(stop.at - contact_end.sent_at).count() +
          kContactStopTimeSlackSec;
        // The oldest state kept is only a moment by which the arm stood
        // there: it may have stopped on any earlier pass of that place.
        undated = !stop.seen;
      }
    }
    judgeContactStop(
      contact_end, names, arm.get<std::vector<double>>(), stopped_after, undated, where, tolerance, end);
    return end;
  }
  if (!(worst <= tolerance)) {
    // An arm that stands where the trajectory starts never played it: the
    // controller's result came before its arm moved, and no tolerance
    // would make that a success.
    bool at_start = sent.first.size() == names.size();
    for (size_t i = 0; at_start && i < names.size(); ++i) {
      at_start = std::abs(arm[i].get<double>() - sent.first[i]) <= tolerance;
    }
    if (at_start) {
      end.report["at_first_point"] = true;
      end.message = "the controller reported the goal done, but the arm stands at the trajectory's first point, "
        "with " + where + ": it never left its start (the controller reported the result before its arm played "
        "the goal)";
      return end;
    }
    end.message = "the controller reported the goal done, but the arm stopped with " + where + " (tolerance " +
      formatFixed(tolerance, 4) + " rad); raise motion_end.tolerance_rad to the controller's own goal tolerance if "
      "it settles wider";
    return end;
  }
  // At the last point, but a trajectory that leaves it and comes back (a
  // thrust and its retreat) also ends there when none of it was played: the
  // arm must have left the place since the goal was sent.
  const double away = 2.0 * settings.rest.max_deviation_rad;
  if (sent.sent_at != Clock::time_point() && sent.leaves_end_rad > 2.0 * away) {
    const auto stop = monitor->armStoppedAt(standing, away);
    if (stop.known && stop.at <= sent.sent_at) {
      end.report["stood_since_before_send"] = true;
      end.message = "the controller reported the goal done, but the arm has stood at the trajectory's last point "
        "since before the goal was sent, while the trajectory leaves that place by " +
        formatFixed(sent.leaves_end_rad, 4) + " rad: none of it was played";
      return end;
    }
  }
  end.ok = true;
  end.contradicted = false;
  return end;
}

bool waitForArmRestBeforeMotion(
  MoveGroupMonitor & monitor, Clock::time_point since, const std::function<std::string()> & give_way,
  std::string & message, const ArmTruthSettings & settings)
{
  // Every trajectory sent from here starts at rest: the arm must be at rest
  // too, not merely passing the first point (a goal the controller reported
  // done while its arm runs on, a motion nobody here sent).
  const auto rest_deadline = Clock::now() + settings.wait_before_motion;
  const ArmRestCriterion criterion = checkedWithin(settings.rest, settings.wait_before_motion);
  while (true) {
    const auto rest = monitor.armRest(since, criterion);
    if (rests(rest, settings.rest)) {
      return true;
    }
    if (std::string why = give_way ? give_way() : std::string(); !why.empty()) {
      message = why;
      return false;
    }
    if (Clock::now() >= rest_deadline) {
      if (rest.window_needed > rest.window) {
        message = "the joint states do not show the arm at rest: " +
          motionText(rest, criterion, monitor.getJointNames()) + "; a motion starts only from an arm at rest, "
          "nothing was sent";
        return false;
      }
      message = "the arm is not at rest: " + motionText(rest, settings.rest, monitor.getJointNames()) + " (waited " +
        formatFixed(std::chrono::duration<double>(settings.wait_before_motion).count(), 1) +
        "s for it to stand still; raise arm_rest.wait_before_motion_sec if the arm takes longer to come to rest); a "
        "motion starts only from an arm at rest, nothing was sent";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace zek_master
