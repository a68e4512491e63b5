#ifndef ZEK__ARM_STOP_WATCH_HPP_
#define ZEK__ARM_STOP_WATCH_HPP_

// The node's watch over goals an arm controller may still be running after
// the node gave up on them: while it holds one, the arm is busy.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arm_rest_criterion.hpp"

namespace zek_master
{

/// What a controller last made known about a goal it was asked to stop.
enum class HeldGoalState
{
  ENDED,   ///< it reported the end (a result, a final status, or "already ended")
  ACTIVE,  ///< it reports the goal alive: it answered a cancel about it or sent feedback lately
  SILENT,  ///< no word about the goal lately, or the controller no longer knows it
};

/// Why a goal keeps the arm busy.
enum class HeldGoalKind
{
  ASKED_TO_STOP,  ///< the node asked the controller to stop it, and no end was reported
  /// The controller reported it succeeded, but the joint states did not show
  /// the arm at rest at its end: the controller may still play it. Its poll
  /// answers SILENT: only the arm's rest lets it go.
  CONTRADICTED,
};

/// How often a goal asked to stop is asked again while it has not ended (a
/// refused cancel is also asked again as soon as the refusal arrives).
inline constexpr std::chrono::milliseconds kCancelRepeat{20};
/// A controller that has said nothing about a goal for this long (no cancel
/// answer, no feedback) is silent about it.
inline constexpr std::chrono::seconds kControllerSilence{1};
/// A goal the controller is silent about is let go once the arm has stood
/// still for the rest time (at least kArmRestMinWindow): the rest criterion
/// (arm_rest_criterion.hpp) holds over that whole window, its lines fitted
/// to the looks at the arm. The longer window only sharpens the fitted
/// speeds: the limits are the ones every other rest check uses.
inline constexpr std::chrono::seconds kArmRestRelease{5};
inline constexpr std::chrono::seconds kArmRestMinWindow{1};
/// Joint states older than this do not count as a look at the arm.
inline constexpr std::chrono::milliseconds kArmRestFreshness{500};
/// How often a wait for the arm to be free looks whether it should give way.
inline constexpr std::chrono::milliseconds kFreeWaitSlice{20};

/// Goals the controller may still be running after the node gave up on them.
/// While it holds one, the arm is busy: nothing else may be sent to it. A
/// watcher thread polls each held goal every kCancelRepeat (the poll asks
/// the controller again to cancel and says what the controller last made
/// known about the goal) and lets it go once the controller reports its end.
///
/// A goal the controller reports alive is never let go, however still the
/// arm stands: it may move on. A controller that lost the goal (a restart)
/// or went quiet never reports its end; with a rest probe set, a goal the
/// controller has been silent about for the rest time is also let go once
/// the arm has stood still over that whole time (the probe's joint positions,
/// looked at on every poll, meet the rest criterion over that time), but
/// never before the instant it was held with: the end of the time within
/// which the controller may still play the goal on its own clock. Before it,
/// an arm that stands shows nothing: the controller's hardware may only have
/// paused and go on with the goal. (A controller that pauses its hardware
/// past that instant and then resumes is beyond what the node can see.) The
/// release is reported (the node logs it as an error naming the goal).
/// A goal whose success the arm contradicted (HeldGoalKind::CONTRADICTED)
/// is held the same way: its controller's word about it counts no more, so
/// only that instant and the arm's rest let it go.
class ArmStopWatch
{
public:
  /// The arm's joint positions from a fresh joint state; empty when there is none.
  using ArmPositions = std::function<std::optional<std::vector<double>>()>;

  ArmStopWatch() = default;
  ArmStopWatch(const ArmStopWatch &) = delete;
  ArmStopWatch & operator=(const ArmStopWatch &) = delete;

  /// Stops the watcher and lets go of every held goal (and its client).
  ~ArmStopWatch()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) {
      watcher_.join();
    }
  }

  /// `arm_positions` (must not throw, may be slow) looks at the arm;
  /// `on_release` is told why a held goal was let go without its end. Both
  /// run on the watcher thread.
  /// `criterion` gives the speed and deviation limits; its window is not
  /// used (the rest time is the window).
  /// `driver_noise` (may be empty; must not throw) gives the driver's noise
  /// and encoder grid as learned from every joint state the node received
  /// over its look-back: the looks here sample the arm only every poll, and
  /// a repeating or coarse driver shows itself only in all its states.
  /// Without it, the noise is learned from the looks.
  void setRestRelease(
    ArmPositions arm_positions, std::chrono::nanoseconds rest_time,
    std::function<void(const std::string &)> on_release, const ArmRestCriterion & criterion = ArmRestCriterion(),
    std::function<DriverNoise()> driver_noise = nullptr)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arm_positions_ = std::move(arm_positions);
    rest_time_ = rest_time;
    on_release_ = std::move(on_release);
    criterion_ = criterion;
    driver_noise_ = std::move(driver_noise);
  }

  /// Changes only the rest time of the rest release.
  void setRestTime(std::chrono::nanoseconds rest_time)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest_time_ = rest_time;
  }

  /// Marks the arm busy until `poll` returns ENDED. `poll` runs on the
  /// watcher thread and must not throw; `what` names the goal in messages.
  /// `grace` is how long a later motion waits for this goal to end before it
  /// is refused. `silent_release_from` is the earliest instant at which the
  /// goal may be let go on the controller's silence and the arm's rest (the
  /// goal's send time plus its trajectory's time plus its goal-time margin); a
  /// default (epoch) value, for a goal whose time is not known, sets no such
  /// instant.
  void hold(
    std::string what, std::function<HeldGoalState()> poll, std::chrono::nanoseconds grace,
    std::chrono::steady_clock::time_point silent_release_from = {},
    HeldGoalKind kind = HeldGoalKind::ASKED_TO_STOP)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    held_.push_back(
      Held{next_id_++, std::move(what), std::move(poll), now + grace, silent_release_from, HeldGoalState::SILENT,
        now, kind});
    if (!watcher_.joinable()) {
      watcher_ = std::thread([this]() {watch();});
    }
    cv_.notify_all();
  }

  /// Empty when no held goal may still drive the arm. Otherwise waits until
  /// the held goals end, but not past the grace they were held with, and
  /// then says why the arm is not free. `give_way` (may be empty) is looked
  /// at every kFreeWaitSlice: once it is true the wait ends at once and, with
  /// the arm still not free, `gave_way` (when given) is set. An exception of
  /// `give_way` passes to the caller.
  std::string waitUntilFree(const std::function<bool()> & give_way = nullptr, bool * gave_way = nullptr)
  {
    if (gave_way) {
      *gave_way = false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    struct Leave
    {
      size_t & waiting;
      ~Leave() {--waiting;}  // under the lock: it is held whenever the wait ends
    } leave{waiting_};
    bool given_way = false;
    while (!held_.empty() && !stopping_) {
      auto latest = held_.front().grace_end;
      for (const auto & h : held_) {
        latest = std::max(latest, h.grace_end);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= latest) {
        break;
      }
      if (give_way) {
        lock.unlock();
        try {
          given_way = give_way();
        } catch (...) {
          lock.lock();
          throw;
        }
        lock.lock();
        if (given_way) {
          break;
        }
      }
      cv_.wait_until(lock, give_way ? std::min(latest, now + kFreeWaitSlice) : latest);
    }
    if (held_.empty()) {
      return "";
    }
    if (given_way && gave_way) {
      *gave_way = true;
    }
    const Held & first = held_.front();
    const bool timed = first.silent_release_from != std::chrono::steady_clock::time_point();
    if (first.kind == HeldGoalKind::CONTRADICTED) {
      return "the arm controller reported an earlier goal (" + first.what + ") succeeded, but the joint states "
             "did not show the arm at rest at its end, so the controller may still play it; no new motion is "
             "sent until" + std::string(timed ? " the time within which it could still play the goal has passed "
             "and" : "") + " the arm has stood still for " + millisecondsText(restWindow(rest_time_)) +
             " (arm_rest.silent_goal_release_sec)";
    }
    std::string text = "the arm controller has not reported the end of an earlier goal (" + first.what +
      ") that was asked to stop";
    if (first.state == HeldGoalState::ACTIVE) {
      return text + "; it still reports the goal active (it refuses the cancel or has not finished stopping), so "
             "the arm may still be moving and no new motion is sent until the goal ends";
    }
    return text + "; the arm may still be moving, so no new motion is sent until it does, or until the controller "
           "has been silent" + (timed ? ", the time within which it could still play the goal has passed" : "") +
           " and the arm has stood still for " + millisecondsText(restWindow(rest_time_));
  }

  size_t held() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

  /// Callers inside waitUntilFree().
  size_t waiting() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

private:
  struct Held
  {
    uint64_t id;
    std::string what;
    std::function<HeldGoalState()> poll;
    std::chrono::steady_clock::time_point grace_end;
    /// Not let go on silence and rest before this instant.
    std::chrono::steady_clock::time_point silent_release_from;
    /// What the controller last made known about the goal.
    HeldGoalState state;
    /// Since when the controller has been silent about it (unset: it was not).
    std::optional<std::chrono::steady_clock::time_point> silent_since;
    HeldGoalKind kind;
  };

  /// One look at the arm.
  struct Sample
  {
    std::chrono::steady_clock::time_point at;
    std::vector<double> positions;
  };

  static std::chrono::nanoseconds restWindow(std::chrono::nanoseconds rest_time)
  {
    return std::max<std::chrono::nanoseconds>(rest_time, kArmRestMinWindow);
  }

  static std::string formatRate(double value)
  {
    char text[32];
    std::snprintf(text, sizeof(text), "%.4f", value);
    return text;
  }

  static std::string millisecondsText(std::chrono::nanoseconds span)
  {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
  }

  /// Adds a look at the arm to `samples` (a missing look starts them again)
  /// and says whether they show the arm still over the whole window.
  static bool armRested(
    std::deque<Sample> & samples, std::optional<std::vector<double>> positions,
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds window, const ArmRestCriterion & criterion,
    const std::optional<DriverNoise> & learned = std::nullopt)
  {
    if (!positions || positions->empty() ||
      (!samples.empty() && samples.back().positions.size() != positions->size()))
    {
      samples.clear();
      return false;
    }
    samples.push_back(Sample{now, std::move(*positions)});
    // Keep the newest look that is at least a window old, and all after it.
    while (samples.size() >= 2 && samples[1].at <= now - window) {
      samples.pop_front();
    }
    if (samples.front().at > now - window) {
      return false;  // the looks do not cover the window yet
    }
    const auto origin = samples.front().at;
    const auto positions_of = [](auto it) -> const std::vector<double> & {return it->positions;};
    // The looks repeat a slow driver's readings: its noise says whether a
    // repeat is a new look at the arm. A joint on an encoder grid shows a
    // creep only over a span in which one at the speed limit crosses a step.
    DriverNoise driver;
    if (learned && learned->floor.size() == samples.front().positions.size()) {
      driver = *learned;
    } else {
      driver = driverNoise(samples.begin(), samples.end(), positions_of, criterion.max_deviation_rad);
      assumeSteps(driver, criterion.assumed_step_rad);
    }
    if (gridRestSpan(driver, criterion).seconds > std::chrono::duration<double>(window).count()) {
      return false;
    }
    return fitArmMotion(
      samples.begin(), samples.end(),
      [origin](auto it) {return std::chrono::duration<double>(it->at - origin).count();}, positions_of,
      &driver).still(criterion);
  }

  void watch()
  {
    std::deque<Sample> samples;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (held_.empty()) {
        samples.clear();
        cv_.wait(lock, [this]() {return stopping_ || !held_.empty();});
        continue;
      }
      // Poll without the lock (a poll talks to the controller client). The
      // goals stay held meanwhile: the arm is busy until a poll has seen the
      // end, never between two looks.
      std::vector<std::pair<uint64_t, std::function<HeldGoalState()>>> polling;
      for (const auto & h : held_) {
        polling.emplace_back(h.id, h.poll);
      }
      const auto arm_positions = arm_positions_;
      const auto on_release = on_release_;
      const auto window = restWindow(rest_time_);
      const auto criterion = criterion_;
      const auto driver_noise = driver_noise_;
      lock.unlock();
      std::vector<std::pair<uint64_t, HeldGoalState>> states;
      for (auto & [id, poll] : polling) {
        HeldGoalState state = HeldGoalState::ACTIVE;
        try {
          state = poll();
        } catch (...) {
          state = HeldGoalState::ACTIVE;
        }
        states.emplace_back(id, state);
      }
      polling.clear();
      std::optional<std::vector<double>> positions;
      if (arm_positions) {
        try {
          positions = arm_positions();
        } catch (...) {
          positions.reset();
        }
      }
      const auto now = std::chrono::steady_clock::now();
      std::optional<DriverNoise> learned;
      if (driver_noise) {
        try {
          learned = driver_noise();
        } catch (...) {
          learned.reset();
        }
      }
      const bool rested =
        arm_positions && armRested(samples, std::move(positions), now, window, criterion, learned);
      lock.lock();
      std::vector<Held> gone;
      struct Released
      {
        std::string what;
        bool timed;  // it had a time within which the controller could play it
        HeldGoalKind kind;
      };
      std::vector<Released> released;
      for (auto it = held_.begin(); it != held_.end(); ) {
        const auto found = std::find_if(
          states.begin(), states.end(), [&](const auto & entry) {return entry.first == it->id;});
        if (found != states.end()) {
          it->state = found->second;
        }
        if (it->state != HeldGoalState::SILENT) {
          it->silent_since.reset();
        } else if (!it->silent_since) {
          it->silent_since = now;
        }
        const bool done = it->state == HeldGoalState::ENDED;
        const bool let_go = !done && rested && it->silent_since && now - *it->silent_since >= window &&
          now >= it->silent_release_from;
        if (done || let_go) {
          if (let_go) {
            released.push_back(
              Released{it->what, it->silent_release_from != std::chrono::steady_clock::time_point(), it->kind});
          }
          gone.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
      if (!gone.empty()) {
        // An ended goal's client goes outside the lock, and so do the reports.
        lock.unlock();
        gone.clear();
        for (const auto & r : released) {
          if (on_release) {
            try {
              const std::string played =
                r.timed ? ", the time within which it could still play the goal has passed," : "";
              const std::string why = r.kind == HeldGoalKind::CONTRADICTED ?
                "the arm controller reported " + r.what + " succeeded while the joint states did not show the arm "
                "at rest at its end" + (played.empty() ? std::string(",") : played) + " and for " +
                millisecondsText(window) :
                "the arm controller never reported the end of " + r.what + ", which was asked to stop, and has "
                "been silent about it for " + millisecondsText(window) + played + " while";
              on_release(
                why + " no joint of the arm moved faster than " + formatRate(criterion.max_speed_rad_per_sec) +
                " rad/s nor strayed more than " + formatRate(criterion.max_deviation_rad) + " rad from its steady "
                "line; the goal is taken as ended and new motions are sent again");
            } catch (...) {
            }
          }
        }
        lock.lock();
      }
      cv_.notify_all();
      if (stopping_) {
        break;
      }
      cv_.wait_for(lock, kCancelRepeat);
    }
    std::vector<Held> gone;
    gone.swap(held_);
    lock.unlock();
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Held> held_;
  uint64_t next_id_{0};
  size_t waiting_{0};
  bool stopping_{false};
  ArmPositions arm_positions_;
  std::chrono::nanoseconds rest_time_{kArmRestRelease};
  ArmRestCriterion criterion_;
  std::function<DriverNoise()> driver_noise_;
  std::function<void(const std::string &)> on_release_;
  std::thread watcher_;
};

}  // namespace zek_master

#endif  // ZEK__ARM_STOP_WATCH_HPP_
