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
//     the moment the controller accepts it, even after this call returned;
//   - after a cancel or a result time-out the call waits, bounded, for the
//     controller to end the goal, so that the caller's execution lock is not
//     released while the arm is still being driven.
// The calling thread blocks; the cancel predicate is looked at every 50 ms.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
  /// After CANCELED or RESULT_TIMEOUT: the controller ended the goal within
  /// the stop wait. False means the arm may still be moving.
  bool stop_confirmed{true};
};

/// Time limits of one exchange.
struct SendLimits
{
  std::chrono::nanoseconds server_wait{0};
  std::chrono::nanoseconds response_wait{0};
  std::chrono::nanoseconds result_wait{0};
  /// How long a canceled goal is given to end at the controller.
  std::chrono::nanoseconds stop_wait{std::chrono::seconds(1)};
};

inline constexpr std::chrono::milliseconds kControllerWaitSlice{50};

namespace detail
{
/// Shared between a sending call and the goal-response callback, which may
/// run after the call gave up on the response.
template<typename ActionT>
struct PendingResponse
{
  using Client = rclcpp_action::Client<ActionT>;
  std::mutex mutex;
  bool answered{false};
  bool abandoned{false};
  typename Client::GoalHandle::SharedPtr handle;
  /// Keeps the client alive while an abandoned goal still awaits its answer.
  typename Client::SharedPtr keep_alive;
};
}  // namespace detail

/// Sends `goal` and follows it. `on_feedback` may be empty (no feedback
/// subscription is served for this goal then). `on_accepted`, when given, is
/// called once on the calling thread the moment the controller has accepted
/// the goal in time (never for a rejected, late or canceled one): callers that
/// time something against the motion start their clock there. It must not
/// throw. Exceptions of the action client pass to the caller.
template<typename ActionT, typename NodeT>
SendOutcome<ActionT> sendControllerGoal(
  NodeT node, rclcpp::CallbackGroup::SharedPtr group, const std::string & action_name,
  const typename ActionT::Goal & goal, const SendLimits & limits, const std::function<bool()> & is_canceled,
  typename rclcpp_action::Client<ActionT>::FeedbackCallback on_feedback = nullptr,
  const std::function<void()> & on_accepted = nullptr)
{
  using Client = rclcpp_action::Client<ActionT>;
  using Clock = std::chrono::steady_clock;
  SendOutcome<ActionT> outcome;
  const auto canceled = [&is_canceled]() {return is_canceled && is_canceled();};

  auto client = rclcpp_action::create_client<ActionT>(node, action_name, group);
  if (!client->wait_for_action_server(limits.server_wait)) {
    outcome.stage = SendStage::SERVER_UNAVAILABLE;
    return outcome;
  }
  // A goal canceled while it queued for the arm must not reach it.
  if (canceled()) {
    outcome.stage = SendStage::CANCELED_BEFORE_SEND;
    return outcome;
  }

  auto pending = std::make_shared<detail::PendingResponse<ActionT>>();
  typename Client::SendGoalOptions options;
  options.feedback_callback = std::move(on_feedback);
  options.goal_response_callback = [pending](typename Client::GoalHandle::SharedPtr handle) {
      typename Client::SharedPtr client;
      {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->answered = true;
        pending->handle = handle;
        if (!pending->abandoned) {
          return;
        }
        client = std::move(pending->keep_alive);
      }
      // Accepted after the node gave up on it: stop it before it moves the arm.
      if (handle && client) {
        try {
          client->async_cancel_goal(handle);
        } catch (const std::exception &) {
          // The client cannot name the goal any more; nothing else can be done here.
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
      pending->keep_alive = client;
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
      // canceled while the caller still holds the arm; after that the
      // response callback cancels it.
      if (goal_future.wait_for(limits.stop_wait) == std::future_status::ready) {
        if (auto late = goal_future.get()) {
          auto late_result = client->async_get_result(late);
          client->async_cancel_goal(late);
          outcome.stop_confirmed = late_result.wait_for(limits.stop_wait) == std::future_status::ready;
        }
        return outcome;
      }
      if (auto late = abandon()) {
        client->async_cancel_goal(late);
      }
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
      client->async_cancel_goal(handle);
      outcome.stop_confirmed =
        result_future.wait_for(limits.stop_wait) == std::future_status::ready;
      return outcome;
    }
  }
  const auto wrapped = result_future.get();
  outcome.stage = SendStage::RESULT;
  outcome.status = static_cast<int>(wrapped.code);
  outcome.result = wrapped.result;
  return outcome;
}

/// Takes `mutex` unless the predicate turns true first (checked every few
/// milliseconds). The returned lock owns the mutex only when it was taken.
inline std::unique_lock<std::mutex> lockUnlessCanceled(
  std::mutex & mutex, const std::function<bool()> & is_canceled)
{
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  while (!lock.try_lock()) {
    if (is_canceled && is_canceled()) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

}  // namespace zek_master

#endif  // ZEK__CONTROLLER_SEND_HPP_
