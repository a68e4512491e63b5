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
//     controller to end the goal. A goal whose end the controller has not
//     reported by then (or whose request it never answered) is handed to the
//     node's ArmStopWatch, which keeps the arm marked busy, asks again to
//     cancel, and lets the arm go only once the controller reports the end.
// The calling thread blocks; the cancel predicate is looked at every 50 ms.
//
// Turns at the arm: ExecutionTurns hands the execution lock to waiting goals
// in the order they asked for it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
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

/// Goals the controller may still be running after the node gave up on them.
/// While it holds one, the arm is busy: nothing else may be sent to it. A
/// watcher thread polls each held goal every 50 ms (the poll asks the
/// controller again to cancel now and then, and reports whether the
/// controller has ended the goal) and lets it go once it has ended.
///
/// A controller that lost the goal (a restart) never reports its end. With a
/// rest probe set, a held goal is also let go once the arm has been seen at
/// rest, on every poll, for the rest time since the goal was held; the
/// release is reported (the node logs it as an error naming the goal).
class ArmStopWatch
{
public:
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

  /// `at_rest` (must not throw, may be slow) tells whether the arm stands
  /// still now; `on_release` is told why a held goal was let go without its
  /// end. Both run on the watcher thread.
  void setRestRelease(
    std::function<bool()> at_rest, std::chrono::nanoseconds rest_time,
    std::function<void(const std::string &)> on_release)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at_rest_ = std::move(at_rest);
    rest_time_ = rest_time;
    on_release_ = std::move(on_release);
  }

  /// Changes only the rest time of the rest release.
  void setRestTime(std::chrono::nanoseconds rest_time)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest_time_ = rest_time;
  }

  /// Marks the arm busy until `ended` returns true. `ended` runs on the
  /// watcher thread and must not throw; `what` names the goal in messages.
  /// `grace` is how long a later motion waits for this goal to end before it
  /// is refused.
  void hold(std::string what, std::function<bool()> ended, std::chrono::nanoseconds grace)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    held_.push_back(Held{next_id_++, std::move(what), std::move(ended), std::chrono::steady_clock::now() + grace});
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
    return "the arm controller has not reported the end of an earlier goal (" + held_.front().what +
           ") that was asked to stop; the arm may still be moving, so no new motion is sent until it does";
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
    std::function<bool()> ended;
    std::chrono::steady_clock::time_point grace_end;
    /// Since when the arm has been seen at rest on every poll (unset: it was not).
    std::optional<std::chrono::steady_clock::time_point> rest_since{};
  };

  void watch()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (held_.empty()) {
        cv_.wait(lock, [this]() {return stopping_ || !held_.empty();});
        continue;
      }
      // Poll without the lock (a poll talks to the controller client). The
      // goals stay held meanwhile: the arm is busy until a poll has seen the
      // end, never between two looks.
      std::vector<std::pair<uint64_t, std::function<bool()>>> polling;
      for (const auto & h : held_) {
        polling.emplace_back(h.id, h.ended);
      }
      const auto at_rest = at_rest_;
      const auto on_release = on_release_;
      const auto rest_time = rest_time_;
      lock.unlock();
      std::vector<uint64_t> ended;
      for (auto & [id, poll] : polling) {
        bool done = false;
        try {
          done = poll();
        } catch (...) {
          done = false;
        }
        if (done) {
          ended.push_back(id);
        }
      }
      polling.clear();
      bool resting = false;
      if (at_rest) {
        try {
          resting = at_rest();
        } catch (...) {
          resting = false;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      lock.lock();
      std::vector<Held> gone;
      std::vector<std::string> released;
      for (auto it = held_.begin(); it != held_.end(); ) {
        if (!resting) {
          it->rest_since.reset();
        } else if (!it->rest_since) {
          it->rest_since = now;
        }
        const bool done = std::find(ended.begin(), ended.end(), it->id) != ended.end();
        const bool rested = !done && it->rest_since && now - *it->rest_since >= rest_time;
        if (done || rested) {
          if (rested) {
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
                "the arm controller never reported the end of " + what + ", which was asked to stop; the arm "
                "has stood still for " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                  rest_time).count()) + " ms since, so the goal is taken as ended and new motions are sent again");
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
      cv_.wait_for(lock, kControllerWaitSlice);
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
  std::function<bool()> at_rest_;
  std::chrono::nanoseconds rest_time_{0};
  std::function<void(const std::string &)> on_release_;
  std::thread watcher_;
};

/// A held goal is let go once the arm has stood still this long (rest
/// release), judged from joint states no older than kArmRestFreshness.
inline constexpr std::chrono::seconds kArmRestRelease{5};
inline constexpr std::chrono::milliseconds kArmRestFreshness{500};

/// How often a held goal is asked again to cancel.
inline constexpr std::chrono::seconds kCancelRepeat{1};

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

/// A goal the controller may still run, followed until it has ended.
template<typename ActionT>
struct UnfinishedGoal
{
  using Client = rclcpp_action::Client<ActionT>;
  using GoalHandle = typename Client::GoalHandle;
  typename Client::SharedPtr client;
  std::shared_ptr<PendingResponse<ActionT>> pending;  ///< set while the request may be unanswered
  typename GoalHandle::SharedPtr handle;
  std::shared_future<typename GoalHandle::WrappedResult> result;
  std::chrono::steady_clock::time_point last_cancel{};

  void cancel()
  {
    last_cancel = std::chrono::steady_clock::now();
    try {
      client->async_cancel_goal(handle);
    } catch (const std::exception &) {
      // Asked again at the next repeat.
    }
  }

  /// True once the controller has ended the goal (or rejected the request).
  bool ended()
  {
    if (!handle) {
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (!pending->answered) {
        return false;
      }
      if (!pending->handle) {
        return true;  // rejected: it never ran
      }
      handle = pending->handle;
      last_cancel = std::chrono::steady_clock::now();  // the response callback canceled it
    }
    if (!result.valid()) {
      try {
        result = client->async_get_result(handle);
      } catch (const std::exception &) {
        return false;
      }
    }
    if (result.wait_for(std::chrono::nanoseconds(0)) == std::future_status::ready) {
      return true;
    }
    if (std::chrono::steady_clock::now() - last_cancel >= kCancelRepeat) {
      cancel();
    }
    return false;
  }
};
}  // namespace detail

/// Sends `goal` and follows it. `on_feedback` may be empty (no feedback
/// subscription is served for this goal then). `on_accepted`, when given, is
/// called once on the calling thread the moment the controller has accepted
/// the goal in time (never for a rejected, late or canceled one): callers that
/// time something against the motion start their clock there. It must not
/// throw. `stop_watch`, when given, receives a goal the controller may still
/// run when the call returns (stop_confirmed false); without one such a goal
/// is let go. Exceptions of the action client pass to the caller.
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
        stop_watch->hold(what, [unfinished]() {return unfinished->ended();}, limits.stop_wait);
      }
    };

  auto pending = std::make_shared<detail::PendingResponse<ActionT>>();
  pending->client = client;
  typename Client::SendGoalOptions options;
  options.feedback_callback = std::move(on_feedback);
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
          unfinished->result = client->async_get_result(late);
          unfinished->cancel();
          if (unfinished->result.wait_for(limits.stop_wait) != std::future_status::ready) {
            keep_following();
          }
        }
        return outcome;
      }
      if (auto late = abandon()) {
        unfinished->handle = late;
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
      if (result_future.wait_for(limits.stop_wait) != std::future_status::ready) {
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
