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
//     (or, for a controller silent about the goal, once the time within
//     which it could still play the goal has passed and the arm has stood
//     still long enough).
// The result wait is bounded by the trajectory as well as by the result
// time-out: a goal the controller has not ended once its trajectory's time
// plus its goal-time margin (SendLimits) has passed since it was sent, while the controller is
// silent about it (no feedback for kControllerSilence), is canceled and ended
// as SILENT (and, unless the controller then reports its end, handed to the
// stop watch). A controller that goes on sending feedback about the goal is
// still playing it and is waited for up to the result time-out.
// The calling thread blocks; the cancel predicate is looked at every 50 ms.
//
// The stop watch that keeps the arm busy while such a goal may still run is
// in arm_stop_watch.hpp.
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
#include "arm_stop_watch.hpp"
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
  /// No result once the trajectory's time plus the goal-time margin had passed
  /// since the goal was sent, and the controller silent about the goal (no
  /// feedback: it went quiet, or restarted and no longer knows it); the goal
  /// was canceled.
  SILENT,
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
  /// When the call saw the result (stage RESULT): joint states that tell
  /// where the goal left the arm arrive after it.
  std::chrono::steady_clock::time_point result_at{};
  /// When the goal was sent: the controller cannot have played more of its
  /// trajectory by any moment than the time since then.
  std::chrono::steady_clock::time_point sent_at{};
  /// Until when the controller may play the goal on its own clock (its send
  /// plus the trajectory's time plus the goal-time margin); the clock's
  /// epoch when the goal carries no time.
  std::chrono::steady_clock::time_point played_until{};
  /// The goal, for messages ("goal <id> on <action>"); set once accepted.
  std::string what;
};

/// How long past its trajectory's own time a controller may still be playing
/// a goal, by default: its acceptance round trip, its goal-time tolerance at
/// the last point, and the last feedback on the way back.
inline constexpr std::chrono::seconds kGoalTimeMargin{2};

/// Time limits of one exchange.
struct SendLimits
{
  std::chrono::nanoseconds server_wait{0};
  std::chrono::nanoseconds response_wait{0};
  std::chrono::nanoseconds result_wait{0};
  /// How long a canceled goal is given to end at the controller before the
  /// call returns (and, after that, how long a later motion waits for it).
  std::chrono::nanoseconds stop_wait{std::chrono::seconds(1)};
  /// The trajectory's own time: its last point's time_from_start. The
  /// controller plays the goal on its own clock, so from the moment the goal
  /// was sent it may drive the arm until motion_time plus goal_time_margin
  /// has passed, and no longer. Zero when the goal carries no time.
  std::chrono::nanoseconds motion_time{0};
  std::chrono::nanoseconds goal_time_margin{kGoalTimeMargin};
};

inline constexpr std::chrono::milliseconds kControllerWaitSlice{50};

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
  // When the goal left: from then on the controller may play it on its own clock.
  Clock::time_point sent{};
  // Hands a goal that may still run to the stop watch (or lets it go). A
  // goal with a known time is not let go on the controller's silence before
  // that time, counted from its send, and the margin have passed.
  const auto keep_following = [&]() {
      outcome.stop_confirmed = false;
      if (stop_watch) {
        const std::string what = unfinished->handle ?
          "goal " + rclcpp_action::to_string(unfinished->handle->get_goal_id()) + " on " + action_name :
          "an unanswered goal request on " + action_name;
        const Clock::time_point played_until = limits.motion_time > std::chrono::nanoseconds(0) ?
          sent + limits.motion_time + limits.goal_time_margin : Clock::time_point();
        stop_watch->hold(what, [unfinished]() {return unfinished->poll();}, limits.stop_wait, played_until);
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
  sent = Clock::now();
  outcome.sent_at = sent;
  // The controller plays the goal on its own clock from about now.
  const auto played_by = sent + limits.motion_time + limits.goal_time_margin;
  if (limits.motion_time > std::chrono::nanoseconds(0)) {
    outcome.played_until = played_by;
  }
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
  outcome.what = "goal " + rclcpp_action::to_string(handle->get_goal_id()) + " on " + action_name;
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
    const auto now = Clock::now();
    const bool silent = now >= played_by && !unfinished->word->recent(now);
    if (cancel_now || silent || now - result_start >= limits.result_wait) {
      outcome.stage = cancel_now ? SendStage::CANCELED : silent ? SendStage::SILENT : SendStage::RESULT_TIMEOUT;
      unfinished->handle = handle;
      unfinished->result = result_future;
      unfinished->cancel();
      // A controller silent past the goal's time is not waited for here: the
      // goal ends now, and the stop watch holds the arm until the controller
      // reports the end.
      if (outcome.stage == SendStage::SILENT || !await_end()) {
        keep_following();
      }
      return outcome;
    }
  }
  outcome.result_at = Clock::now();
  const auto wrapped = result_future.get();
  outcome.stage = SendStage::RESULT;
  outcome.status = static_cast<int>(wrapped.code);
  outcome.result = wrapped.result;
  return outcome;
}

/// A goal the controller reported succeeded while the joint states do not
/// show the arm at rest at its end: the report is not where the arm is, and
/// the controller may still play the goal (a result sent before its
/// hardware moved). The arm stays busy as for a goal the controller fell
/// silent about: until the time within which it could still play the goal
/// has passed and the arm has stood still for the stop watch's rest time.
/// A later motion waits for it up to the stop wait.
template<typename ActionT>
void holdContradictedGoal(ArmStopWatch * stop_watch, const SendOutcome<ActionT> & outcome, const SendLimits & limits)
{
  if (stop_watch) {
    stop_watch->hold(
      outcome.what.empty() ? std::string("a goal") : outcome.what, []() {return HeldGoalState::SILENT;},
      limits.stop_wait, outcome.played_until, HeldGoalKind::CONTRADICTED);
  }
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
