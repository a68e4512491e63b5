// How a simulated controller answers goals, for tests that need its faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zek_sim
{
struct ActionScript
{
  enum class Outcome
  {
    FOLLOW,        ///< accept, follow the trajectory in time, succeed with `result_code`
    REJECT,        ///< reject the goal request
    ABORT,         ///< accept, then abort at once with `result_code` / `result_text`
    NEVER_ANSWER,  ///< hold the goal request unanswered until released
    NEVER_FINISH,  ///< accept and never end the goal unless canceled
  };
  Outcome outcome = Outcome::FOLLOW;
  /// Time the goal request waits before it is answered (slow acceptance).
  std::chrono::milliseconds accept_delay{ 0 };
  /// Result code on success (a non-zero code on SUCCEEDED is a legal controller fault) or abort.
  int32_t result_code = 0;
  std::string result_text;
  /// Refuse cancel requests: the goal runs on.
  bool ignore_cancel = false;
  /// Refuse this many cancel requests (counted from when the script is set)
  /// before honouring one, as a controller busy with something else might.
  int refuse_first_cancels = 0;
  /// A canceled goal goes on following its trajectory this long before it
  /// halts and ends (a controller that is slow to stop).
  std::chrono::milliseconds cancel_delay{ 0 };
  /// A canceled goal halts at once but its end is reported only once the
  /// test calls releaseHeldGoals() (a controller that does not confirm a
  /// stop, for as long as the test needs).
  bool hold_cancel = false;
  /// A goal that has reached the end of its trajectory stays there, still
  /// running, until the test calls releaseHeldGoals(); then it succeeds (a
  /// motion that lasts for as long as the test needs).
  bool hold_end = false;
  bool publish_feedback = true;
  /// Force control meeting an object: once the trajectory reaches
  /// `stop_short_fraction` of the way from point `stop_short_after_point` to
  /// the next, the arm stays there (and reports it) for the rest of the goal,
  /// which still ends as scripted when the trajectory's time is up. Negative:
  /// the arm follows the whole trajectory.
  /// A goal carrying a force program (FollowJointTrajectory) holds the arm
  /// there only while the program keeps force control: from the last
  /// force-controlled point on, the arm rejoins the trajectory by the first
  /// position-controlled point after it, and follows it from there.
  int stop_short_after_point = -1;
  double stop_short_fraction = 0.0;
  /// Contact placed by the goal's force program (FollowJointTrajectory)
  /// instead of by point: when in [0, 1), the object is met this share of
  /// the way, by points, through the goal's last run of force-controlled
  /// points (`stop_short_fraction` of the way from the point reached to the
  /// next), as stop_short_after_point would place it there. A goal without
  /// such a run meets nothing.
  double stop_short_in_last_force_run = -1.0;
  /// Where contact holds the arm, it stands this far (rad, in the goal's
  /// joint order) off the trajectory: a compliant arm yielding to the object.
  std::vector<double> contact_yield;
  /// A controller that reports success too early: the goal ends SUCCEEDED
  /// once this share of its trajectory's time has passed (0: at its end).
  double succeed_at_fraction = 0.0;
  /// With succeed_at_fraction: after the early success the arm goes on
  /// following the trajectory to its end, with no feedback (hardware running
  /// on behind a controller that no longer reports it); otherwise the arm
  /// stays where it was when the success was reported.
  bool run_on_after_success = false;
  /// A controller whose result runs ahead of its arm: the goal ends
  /// SUCCEEDED this long before its trajectory's time is up, and the arm
  /// goes on to the end unreported (it settles after the result). 0: off.
  std::chrono::milliseconds succeed_early_by{ 0 };
  /// A controller that reports success before its hardware plays the goal:
  /// the goal ends SUCCEEDED the moment it is accepted, and the arm plays
  /// its trajectory this long afterwards, unreported. 0: off.
  std::chrono::milliseconds play_after_success{ 0 };
  /// The arm halts once this share of the trajectory's time has passed (a
  /// hardware stop the controller does not see: it goes on with the goal
  /// and ends it as scripted). 0: off.
  double halt_at_fraction = 0.0;
  /// A controller that plays its goals slower (below 1) or faster than their
  /// time, still sending feedback all along: a slow but healthy controller.
  double playback_rate = 1.0;
  /// A controller that settles within a goal tolerance of its own: the
  /// goal's first joint ends this far past its last point, reached evenly
  /// over the trajectory's time.
  double end_offset_rad = 0.0;
};
}  // namespace zek_sim
