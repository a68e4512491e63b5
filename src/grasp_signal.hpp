#ifndef ZEK__GRASP_SIGNAL_HPP_
#define ZEK__GRASP_SIGNAL_HPP_

// Pieces the force-grasping goals share around the gripper-close command.
//
// The gripper is real to the people beside the arm: it must close once, only
// for a motion that is actually running, and never because a helper thread
// outlived its goal. So:
//   - GraspSignalOnce lets exactly one of several racing paths (a timer, a
//     controller feedback, ...) publish and log the command, and lets the goal
//     body shut the door for good once the motion failed or ended;
//   - GoalAcceptanceClock remembers when the controller accepted the goal, so
//     that grasp times count from the start of the motion, not from when the
//     request was sent (server discovery and acceptance latency excluded);
//   - JoiningThread stops and joins its helper thread on every way out of a
//     scope, exceptions included (a joinable std::thread would terminate).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zek/visibility_control.hpp"

namespace zek_master
{

class ZEK_PUBLIC GraspSignalOnce
{
public:
  /// Runs `publish` (which publishes and logs the command) for the first
  /// caller only, unless the signal was blocked before. True for that caller.
  /// `publish` runs on the caller's thread and receives `reason`; when it
  /// throws, the exception reaches the caller and no later fire() runs.
  bool fire(const std::string & reason, const std::function<void(const std::string &)> & publish);
  /// No later fire() publishes. True when this call closed it (nothing was
  /// published); false when the signal had already fired.
  bool block();
  /// A caller has fired (the publish ran, whether or not it threw).
  bool fired() const;
  /// The publish ran and returned: the command went out.
  bool published() const {return state_.load() == kFired;}
  /// Who fired, empty when nobody did. Meaningful once fired() is true.
  std::string reason() const;

private:
  static constexpr int kOpen = 0;
  static constexpr int kFiring = 1;
  static constexpr int kFired = 2;
  static constexpr int kBlocked = 3;
  static constexpr int kFailed = 4;  // fired, but the publish threw
  std::atomic<int> state_{kOpen};
  std::string reason_;  // written by the one winner before kFired is published
};

class ZEK_PUBLIC GoalAcceptanceClock
{
public:
  using Clock = std::chrono::steady_clock;
  /// Notes the acceptance time; later calls keep the first.
  void markAccepted();
  bool accepted() const {return accepted_at_ns_.load() != kNever;}
  std::optional<Clock::time_point> acceptedAt() const;
  /// The acceptance time plus `delay_sec` (truncated to whole nanoseconds,
  /// zero or less or NaN adds nothing); empty before acceptance.
  std::optional<Clock::time_point> deadlineAfter(double delay_sec) const;

private:
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> accepted_at_ns_{kNever};
};

/// Whether the arm has stopped, judged from reports of its positions by when
/// they arrived, not by how often someone looks: the arm is still once no
/// joint has moved more than `tolerance` between reports that arrived at
/// least `span` apart, and the latest report is no older than `fresh_for`.
/// A controller that reports seldom (10 Hz or slower) gives a moving arm a
/// new position with every report; one that stopped reporting says nothing.
class ZEK_PUBLIC ArmStillness
{
public:
  using Clock = std::chrono::steady_clock;
  ArmStillness(double tolerance, Clock::duration span, Clock::duration fresh_for);
  /// A report of the arm; one already noted (same `sequence`) changes nothing.
  void note(const std::vector<double> & positions, Clock::time_point received, uint64_t sequence);
  bool still(Clock::time_point now) const;
  /// Forget the reports (the arm left the place where stillness matters).
  void reset();

private:
  double tolerance_;
  Clock::duration span_;
  Clock::duration fresh_for_;
  bool any_{false};
  uint64_t sequence_{0};
  std::vector<double> since_positions_;
  Clock::time_point since_{};
  Clock::time_point latest_{};
};

class ZEK_PUBLIC JoiningThread
{
public:
  JoiningThread() = default;
  /// Starts `body`; `stop` (may be empty) is called before the join so that a
  /// polling body ends promptly.
  JoiningThread(std::function<void()> body, std::function<void()> stop);
  ~JoiningThread();
  JoiningThread(const JoiningThread &) = delete;
  JoiningThread & operator=(const JoiningThread &) = delete;

  /// Calls the stop function once and joins; does nothing when not running.
  void stopAndJoin();
  bool running() const {return thread_.joinable();}

private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace zek_master

#endif  // ZEK__GRASP_SIGNAL_HPP_
