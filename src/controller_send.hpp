#ifndef ZEK__CONTROLLER_SEND_HPP_
#define ZEK__CONTROLLER_SEND_HPP_

// One goal to an arm controller's action server, sent and followed to its end
// from a thread that does not spin the node (the node's executor serves the
// client in `group`). Both controller clients of the planning node use it;
// they differ only in the goal they build and the report they write.
//
// What the arm does is what matters here, so a goal the node gives up on is
// never left running at the controller:
//   - a cancel seen before the goal leaves sends nothing;
//   - a goal whose acceptance came too late (or after a cancel) is canceled
//     the moment the controller accepts it;
//   - after a cancel or a result time-out the call waits, bounded, for the
//     controller to end the goal, asking again to cancel every kCancelRepeat
//     (at once after the first refusal). A goal whose end the controller has
//     not reported by then (or whose request it never answered) is handed to
//     the node's ArmStopWatch, which keeps the arm marked busy, goes on
//     asking, and lets the arm go only once the controller reports the end
//     (or, for a controller silent about the goal, once the arm has stood
//     still long enough).
// The calling thread blocks; the cancel predicate is looked at every 50 ms.
//
// Turns at the arm: ExecutionTurns hands the execution lock to waiting goals
// in the order they asked for it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <set>
#include <vector>

#include "action_msgs/msg/goal_status.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"

namespace zek_master
{

/// Seconds as whole nanoseconds, truncated. Zero or less, and NaN, become 0
/// (look once, do not block); absurdly large values are capped at a year.
inline std::chrono::nanoseconds secondsToNanoseconds(double seconds)
{
  if (!(seconds > 0.0)) {
    return std::chrono::nanoseconds(0);
  }
  constexpr double kCapSec = 365.0 * 24.0 * 3600.0;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(seconds, kCapSec) * 1e9));
}

/// Where a controller exchange ended.
enum class SendStage
{
  CANCELED_BEFORE_SEND,  ///< the predicate was true before the goal left
  SERVER_UNAVAILABLE,
  RESPONSE_TIMEOUT,      ///< no accept/reject in time; a late acceptance is canceled
  RESPONSE_CANCELED,     ///< canceled while waiting for acceptance; likewise
  REJECTED,
  CANCELED,              ///< canceled while the controller ran the goal
  RESULT_TIMEOUT,        ///< no result in time; the goal was canceled
  RESULT,                ///< the controller ended the goal
};

template<typename ActionT>
struct SendOutcome
{
  SendStage stage{SendStage::SERVER_UNAVAILABLE};
  /// Goal status of the ended goal (4, 5, 6); 0 unless stage is RESULT.
  int status{0};
  /// The controller's result; null when none came.
  std::shared_ptr<const typename ActionT::Result> result;
  /// False when the exchange ended with a goal that the controller may still
  /// run: a cancel or time-out whose end the controller did not report within
  /// the stop wait, or a request it has not answered yet. The arm may still be
  /// moving; with a stop watch the arm stays marked busy until it is not.
  bool stop_confirmed{true};
  /// The client of the exchange (for checks that nothing keeps it alive).
  std::weak_ptr<void> client;
};

/// Time limits of one exchange.
struct SendLimits
{
  std::chrono::nanoseconds server_wait{0};
  std::chrono::nanoseconds response_wait{0};
  std::chrono::nanoseconds result_wait{0};
  /// How long a canceled goal is given to end at the controller before the
  /// call returns (and, after that, how long a later motion waits for it).
  std::chrono::nanoseconds stop_wait{std::chrono::seconds(1)};
};

inline constexpr std::chrono::milliseconds kControllerWaitSlice{50};

/// What a controller last made known about a goal it was asked to stop.
enum class HeldGoalState
{
  ENDED,   ///< it reported the end (a result, a final status, or "already ended")
  ACTIVE,  ///< it reports the goal alive: it answered a cancel about it or sent feedback lately
  SILENT,  ///< no word about the goal lately, or the controller no longer knows it
};

/// How often a goal asked to stop is asked again while it has not ended (a
/// refused cancel is also asked again as soon as the refusal arrives).
inline constexpr std::chrono::milliseconds kCancelRepeat{20};
/// A controller that has said nothing about a goal for this long (no cancel
/// answer, no feedback) is silent about it.
inline constexpr std::chrono::seconds kControllerSilence{1};
/// A goal the controller is silent about is let go once the arm has stood
/// still for the rest time (at least kArmRestMinWindow): no joint's position
/// spread over that whole window more than kArmRestToleranceRad. A creep of
/// 2 mrad/s moves a joint 2 mrad within the shortest window.
inline constexpr std::chrono::seconds kArmRestRelease{5};
inline constexpr std::chrono::seconds kArmRestMinWindow{1};
inline constexpr double kArmRestToleranceRad{0.001};
/// Joint states older than this do not count as a look at the arm.
inline constexpr std::chrono::milliseconds kArmRestFreshness{500};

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
/// looked at on every poll, spread by no more than kArmRestToleranceRad). The
/// release is reported (the node logs it as an error naming the goal).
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
  void setRestRelease(
    ArmPositions arm_positions, std::chrono::nanoseconds rest_time,
    std::function<void(const std::string &)> on_release)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arm_positions_ = std::move(arm_positions);
    rest_time_ = rest_time;
    on_release_ = std::move(on_release);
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
  /// is refused.
  void hold(std::string what, std::function<HeldGoalState()> poll, std::chrono::nanoseconds grace)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    held_.push_back(Held{next_id_++, std::move(what), std::move(poll), now + grace, HeldGoalState::SILENT, now});
    if (!watcher_.joinable()) {
      watcher_ = std::thread([this]() {watch();});
    }
    cv_.notify_all();
  }

  /// Empty when no held goal may still drive the arm. Otherwise waits until
  /// the held goals end, but not past the grace they were held with, and
  /// then says why the arm is not free.
  std::string waitUntilFree()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!held_.empty() && !stopping_) {
      auto latest = held_.front().grace_end;
      for (const auto & h : held_) {
        latest = std::max(latest, h.grace_end);
      }
      if (std::chrono::steady_clock::now() >= latest) {
        break;
      }
      cv_.wait_until(lock, latest);
    }
    if (held_.empty()) {
      return "";
    }
    const Held & first = held_.front();
    std::string text = "the arm controller has not reported the end of an earlier goal (" + first.what +
      ") that was asked to stop";
    if (first.state == HeldGoalState::ACTIVE) {
      return text + "; it still reports the goal active (it refuses the cancel or has not finished stopping), so "
             "the arm may still be moving and no new motion is sent until the goal ends";
    }
    return text + "; the arm may still be moving, so no new motion is sent until it does, or until the controller "
           "has been silent and the arm has stood still for " + millisecondsText(restWindow(rest_time_));
  }

  size_t held() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

private:
  struct Held
  {
    uint64_t id;
    std::string what;
    std::function<HeldGoalState()> poll;
    std::chrono::steady_clock::time_point grace_end;
    /// What the controller last made known about the goal.
    HeldGoalState state;
    /// Since when the controller has been silent about it (unset: it was not).
    std::optional<std::chrono::steady_clock::time_point> silent_since;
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

  static std::string millisecondsText(std::chrono::nanoseconds span)
  {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
  }

  /// Adds a look at the arm to `samples` (a missing look starts them again)
  /// and says whether they show the arm still over the whole window.
  static bool armRested(
    std::deque<Sample> & samples, std::optional<std::vector<double>> positions,
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds window)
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
    const size_t joints = samples.front().positions.size();
    for (size_t j = 0; j < joints; ++j) {
      double low = samples.front().positions[j];
      double high = low;
      for (const auto & sample : samples) {
        const double q = sample.positions[j];
        if (!std::isfinite(q)) {
          return false;
        }
        low = std::min(low, q);
        high = std::max(high, q);
      }
      if (!(high - low <= kArmRestToleranceRad)) {
        return false;
      }
    }
    return true;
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
      const bool rested = arm_positions && armRested(samples, std::move(positions), now, window);
      lock.lock();
      std::vector<Held> gone;
      std::vector<std::string> released;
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
        const bool let_go = !done && rested && it->silent_since && now - *it->silent_since >= window;
        if (done || let_go) {
          if (let_go) {
            released.push_back(it->what);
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
        for (const auto & what : released) {
          if (on_release) {
            try {
              on_release(
                "the arm controller never reported the end of " + what + ", which was asked to stop, and has "
                "been silent about it for " + millisecondsText(window) + ", while no joint of the arm moved by "
                "more than " + std::to_string(kArmRestToleranceRad) + " rad; the goal is taken as ended and new "
                "motions are sent again");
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
  bool stopping_{false};
  ArmPositions arm_positions_;
  std::chrono::nanoseconds rest_time_{kArmRestRelease};
  std::function<void(const std::string &)> on_release_;
  std::thread watcher_;
};

namespace detail
{
/// Shared between a sending call and the goal-response callback, which may
/// run after the call gave up on the response. The callback holds it weakly
/// and the state holds the client weakly: nothing here keeps a client alive.
template<typename ActionT>
struct PendingResponse
{
  using Client = rclcpp_action::Client<ActionT>;
  std::mutex mutex;
  bool answered{false};
  bool abandoned{false};
  typename Client::GoalHandle::SharedPtr handle;
  std::weak_ptr<Client> client;
};

/// When the controller last showed a goal alive (steady-clock nanoseconds):
/// its acceptance, a feedback about it, an answer to a cancel of it.
struct ControllerWord
{
  std::atomic<int64_t> at_ns{0};

  void note()
  {
    at_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count(), std::memory_order_relaxed);
  }

  bool recent(std::chrono::steady_clock::time_point now) const
  {
    const int64_t at = at_ns.load(std::memory_order_relaxed);
    return at != 0 && now - std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)) < kControllerSilence;
  }
};

/// A goal the controller may still run, followed until it has ended. Its
/// cancel is asked again every kCancelRepeat while the goal has not ended,
/// and at once when the first refusal comes; each answer tells what the
/// controller knows of the goal.
template<typename ActionT>
struct UnfinishedGoal : std::enable_shared_from_this<UnfinishedGoal<ActionT>>
{
  using Client = rclcpp_action::Client<ActionT>;
  using GoalHandle = typename Client::GoalHandle;
  using CancelResponse = typename Client::CancelResponse;
  typename Client::SharedPtr client;
  std::shared_ptr<PendingResponse<ActionT>> pending;  ///< set while the request may be unanswered
  typename GoalHandle::SharedPtr handle;
  std::shared_future<typename GoalHandle::WrappedResult> result;
  std::shared_ptr<ControllerWord> word = std::make_shared<ControllerWord>();

  /// Asks the controller to cancel the goal (the handle must be set).
  void cancel()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_cancel_ = std::chrono::steady_clock::now();
    }
    try {
      client->async_cancel_goal(
        handle, [weak = this->weak_from_this()](typename CancelResponse::SharedPtr answer) {
          if (auto self = weak.lock()) {
            self->onCancelAnswer(answer);
          }
        });
    } catch (const std::exception &) {
      // Asked again at the next repeat.
    }
  }

  /// What the controller last made known about the goal; asks again to
  /// cancel when the repeat is due.
  HeldGoalState poll()
  {
    if (!handle) {
      {
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (!pending->answered) {
          return HeldGoalState::SILENT;  // the request is not answered: nothing is known of the goal
        }
        if (!pending->handle) {
          return HeldGoalState::ENDED;  // rejected: it never ran
        }
        handle = pending->handle;
      }
      word->note();  // accepted (and canceled by the response callback, whose answer is not seen here)
      cancel();
    }
    if (!result.valid()) {
      try {
        result = client->async_get_result(handle);
      } catch (const std::exception &) {
      }
    }
    if (result.valid() && result.wait_for(std::chrono::nanoseconds(0)) == std::future_status::ready) {
      if (result.get().code != rclcpp_action::ResultCode::UNKNOWN) {
        return HeldGoalState::ENDED;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      lost_ = true;  // the controller answered that it does not know the goal
    }
    const int8_t status = handle->get_status();
    if (status == action_msgs::msg::GoalStatus::STATUS_SUCCEEDED ||
      status == action_msgs::msg::GoalStatus::STATUS_CANCELED ||
      status == action_msgs::msg::GoalStatus::STATUS_ABORTED)
    {
      return HeldGoalState::ENDED;
    }
    bool due = false;
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (terminated_) {
        return HeldGoalState::ENDED;
      }
      due = std::chrono::steady_clock::now() - last_cancel_ >= kCancelRepeat;
      lost = lost_;
    }
    if (due) {
      cancel();
    }
    return !lost && word->recent(std::chrono::steady_clock::now()) ? HeldGoalState::ACTIVE : HeldGoalState::SILENT;
  }

private:
  void onCancelAnswer(const typename CancelResponse::SharedPtr & answer)
  {
    if (!answer) {
      return;  // the client is going away
    }
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      switch (answer->return_code) {
        case CancelResponse::ERROR_NONE:
          lost_ = false;
          word->note();
          break;
        case CancelResponse::ERROR_REJECTED:
          // Refused (or already stopping): the controller still has the goal.
          lost_ = false;
          word->note();
          again = refusals_++ == 0;
          break;
        case CancelResponse::ERROR_UNKNOWN_GOAL_ID:
          lost_ = true;
          break;
        case CancelResponse::ERROR_GOAL_TERMINATED:
          terminated_ = true;
          break;
        default:
          break;
      }
    }
    if (again) {
      cancel();  // the first refusal: at once
    }
  }

  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_cancel_{};
  int refusals_{0};
  bool lost_{false};
  bool terminated_{false};
};
}  // namespace detail

/// Sends `goal` and follows it. `on_feedback` may be empty. `on_accepted`, when given, is
/// called once on the calling thread the moment the controller has accepted
/// the goal in time (never for a rejected, late or canceled one): callers that
/// time something against the motion start their clock there. It must not
/// throw. `stop_watch`, when given, receives a goal the controller may still
/// run when the call returns (stop_confirmed false); without one such a goal
/// is let go. Exceptions of the action client pass to the caller.
///
/// A goal asked to stop is asked again every kCancelRepeat until it ends,
/// and at once when the first refusal comes: from the predicate turning true
/// the first cancel leaves within one kControllerWaitSlice, and each refused
/// or unanswered one is followed by the next within kCancelRepeat (plus the
/// refusal's round trip for the first).
template<typename ActionT, typename NodeT>
SendOutcome<ActionT> sendControllerGoal(
  NodeT node, rclcpp::CallbackGroup::SharedPtr group, const std::string & action_name,
  const typename ActionT::Goal & goal, const SendLimits & limits, const std::function<bool()> & is_canceled,
  typename rclcpp_action::Client<ActionT>::FeedbackCallback on_feedback = nullptr,
  const std::function<void()> & on_accepted = nullptr, ArmStopWatch * stop_watch = nullptr)
{
  using Client = rclcpp_action::Client<ActionT>;
  using Clock = std::chrono::steady_clock;
  SendOutcome<ActionT> outcome;
  const auto canceled = [&is_canceled]() {return is_canceled && is_canceled();};

  auto client = rclcpp_action::create_client<ActionT>(node, action_name, group);
  outcome.client = client;
  if (!client->wait_for_action_server(limits.server_wait)) {
    outcome.stage = SendStage::SERVER_UNAVAILABLE;
    return outcome;
  }
  // A goal canceled while it queued for the arm must not reach it.
  if (canceled()) {
    outcome.stage = SendStage::CANCELED_BEFORE_SEND;
    return outcome;
  }

  auto unfinished = std::make_shared<detail::UnfinishedGoal<ActionT>>();
  unfinished->client = client;
  // Hands a goal that may still run to the stop watch (or lets it go).
  const auto keep_following = [&]() {
      outcome.stop_confirmed = false;
      if (stop_watch) {
        const std::string what = unfinished->handle ?
          "goal " + rclcpp_action::to_string(unfinished->handle->get_goal_id()) + " on " + action_name :
          "an unanswered goal request on " + action_name;
        stop_watch->hold(what, [unfinished]() {return unfinished->poll();}, limits.stop_wait);
      }
    };
  // Waits, bounded, for the controller to end a goal it was asked to stop,
  // asking again meanwhile; true once it has.
  const auto await_end = [&]() {
      const auto until = Clock::now() + limits.stop_wait;
      while (unfinished->poll() != HeldGoalState::ENDED) {
        const auto left = until - Clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
          return false;
        }
        const auto slice = std::min<std::chrono::nanoseconds>(left, kCancelRepeat);
        if (unfinished->result.valid()) {
          unfinished->result.wait_for(slice);
        } else {
          std::this_thread::sleep_for(slice);
        }
      }
      return true;
    };

  auto pending = std::make_shared<detail::PendingResponse<ActionT>>();
  pending->client = client;
  typename Client::SendGoalOptions options;
  // Every feedback about the goal shows it alive (the stop watch asks).
  options.feedback_callback = [word = unfinished->word, on_feedback = std::move(on_feedback)](
    typename Client::GoalHandle::SharedPtr handle, const std::shared_ptr<const typename ActionT::Feedback> feedback) {
      word->note();
      if (on_feedback) {
        on_feedback(std::move(handle), feedback);
      }
    };
  options.goal_response_callback = [weak = std::weak_ptr<detail::PendingResponse<ActionT>>(pending)](
    typename Client::GoalHandle::SharedPtr handle) {
      auto pending = weak.lock();
      if (!pending) {
        return;
      }
      typename Client::SharedPtr client;
      {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->answered = true;
        pending->handle = handle;
        if (!pending->abandoned) {
          return;
        }
        client = pending->client.lock();
      }
      // Accepted after the node gave up on it: stop it at once.
      if (handle && client) {
        try {
          client->async_cancel_goal(handle);
        } catch (const std::exception &) {
          // The stop watch asks again.
        }
      }
    };
  auto goal_future = client->async_send_goal(goal, options);

  // Acceptance wait, in slices so that a cancel is not held up by a slow controller.
  const auto abandon = [&]() -> typename Client::GoalHandle::SharedPtr {
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (pending->answered) {
        return pending->handle;  // answered meanwhile: the caller cancels it itself
      }
      pending->abandoned = true;
      return nullptr;
    };
  const auto response_start = Clock::now();
  typename Client::GoalHandle::SharedPtr handle;
  while (true) {
    const auto left = limits.response_wait - (Clock::now() - response_start);
    const auto slice = std::min<std::chrono::nanoseconds>(
      std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)), kControllerWaitSlice);
    if (goal_future.wait_for(slice) == std::future_status::ready) {
      handle = goal_future.get();
      break;
    }
    const bool cancel_now = canceled();
    if (cancel_now || Clock::now() - response_start >= limits.response_wait) {
      outcome.stage = cancel_now ? SendStage::RESPONSE_CANCELED : SendStage::RESPONSE_TIMEOUT;
      // Give a late answer the stop wait to arrive, so that an acceptance is
      // canceled while the caller still holds the arm.
      if (goal_future.wait_for(limits.stop_wait) == std::future_status::ready) {
        if (auto late = goal_future.get()) {
          unfinished->handle = late;
          unfinished->word->note();
          unfinished->result = client->async_get_result(late);
          unfinished->cancel();
          if (!await_end()) {
            keep_following();
          }
        }
        return outcome;
      }
      if (auto late = abandon()) {
        unfinished->handle = late;
        unfinished->word->note();
        unfinished->cancel();
      } else {
        unfinished->pending = pending;  // the response callback cancels an acceptance
      }
      keep_following();
      return outcome;
    }
  }
  if (!handle) {
    outcome.stage = SendStage::REJECTED;
    return outcome;
  }
  unfinished->word->note();
  if (on_accepted) {
    on_accepted();
  }

  auto result_future = client->async_get_result(handle);
  const auto result_start = Clock::now();
  while (true) {
    if (result_future.wait_for(std::chrono::nanoseconds(0)) == std::future_status::ready ||
      result_future.wait_for(kControllerWaitSlice) == std::future_status::ready)
    {
      break;
    }
    const bool cancel_now = canceled();
    if (cancel_now || Clock::now() - result_start >= limits.result_wait) {
      outcome.stage = cancel_now ? SendStage::CANCELED : SendStage::RESULT_TIMEOUT;
      unfinished->handle = handle;
      unfinished->result = result_future;
      unfinished->cancel();
      if (!await_end()) {
        keep_following();
      }
      return outcome;
    }
  }
  const auto wrapped = result_future.get();
  outcome.stage = SendStage::RESULT;
  outcome.status = static_cast<int>(wrapped.code);
  outcome.result = wrapped.result;
  return outcome;
}

/// Turns at a lock, served in the order they were asked for: a goal that
/// waits for the arm is not overtaken by one that came later.
class ExecutionTurns
{
public:
  /// Takes `mutex` in the caller's turn, unless the predicate turns true
  /// first (checked every few milliseconds, also while the turn has come but
  /// the mutex is still held). The returned lock owns the mutex only when it
  /// was taken; a caller that gives up leaves the queue without holding up
  /// those behind it. An exception of the predicate passes to the caller,
  /// who leaves the queue as one who gave up.
  std::unique_lock<std::mutex> lock(std::mutex & mutex, const std::function<bool()> & is_canceled)
  {
    const auto canceled = [&is_canceled]() {return is_canceled && is_canceled();};
    std::unique_lock<std::mutex> owned(mutex, std::defer_lock);
    uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> turns(mutex_);
      ticket = next_ticket_++;
      ++waiting_;
    }
    // However the caller leaves (with the mutex, having given up, or by an
    // exception), its ticket leaves the line with it.
    const Leave leave{*this, ticket};
    {
      std::unique_lock<std::mutex> turns(mutex_);
      while (serving_ != ticket) {
        turns.unlock();
        const bool give_up = canceled();
        turns.lock();
        if (serving_ == ticket) {
          break;
        }
        if (give_up) {
          return owned;
        }
        cv_.wait_for(turns, kPoll);
      }
    }
    // This caller's turn: the one before it may still hold the mutex.
    while (!owned.try_lock()) {
      if (canceled()) {
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return owned;
  }

  /// Callers inside lock(): in line, or in their turn waiting for the mutex.
  size_t waiting() const
  {
    std::lock_guard<std::mutex> turns(mutex_);
    return waiting_;
  }

private:
  struct Leave
  {
    ExecutionTurns & turns;
    uint64_t ticket;
    ~Leave() {turns.leave(ticket);}
  };

  void leave(uint64_t ticket)
  {
    {
      std::lock_guard<std::mutex> turns(mutex_);
      --waiting_;
      if (serving_ == ticket) {
        ++serving_;
        while (left_.erase(serving_) > 0) {
          ++serving_;
        }
      } else {
        left_.insert(ticket);
      }
    }
    cv_.notify_all();
  }

  static constexpr std::chrono::milliseconds kPoll{2};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ticket_{0};
  uint64_t serving_{0};
  size_t waiting_{0};
  std::set<uint64_t> left_;  ///< tickets whose holders gave up before their turn
};

/// Takes `mutex` in arrival order (`turns`) unless the predicate turns true
/// first. The returned lock owns the mutex only when it was taken.
inline std::unique_lock<std::mutex> lockUnlessCanceled(
  std::mutex & mutex, ExecutionTurns & turns, const std::function<bool()> & is_canceled)
{
  return turns.lock(mutex, is_canceled);
}

}  // namespace zek_master

#endif  // ZEK__CONTROLLER_SEND_HPP_
