#ifndef RCLCPP_ACTION__CLIENT_GOAL_HANDLE_HPP_
#define RCLCPP_ACTION__CLIENT_GOAL_HANDLE_HPP_

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "action_msgs/msg/goal_status.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_action/exceptions.hpp"
#include "rclcpp_action/types.hpp"

namespace rclcpp_action
{

/// How a goal ended, as its result reports it.
enum class ResultCode : int8_t
{
  UNKNOWN = action_msgs::msg::GoalStatus::STATUS_UNKNOWN,
  SUCCEEDED = action_msgs::msg::GoalStatus::STATUS_SUCCEEDED,
  CANCELED = action_msgs::msg::GoalStatus::STATUS_CANCELED,
  ABORTED = action_msgs::msg::GoalStatus::STATUS_ABORTED
};

namespace detail
{
template<typename ActionT>
class ClientCore;
}  // namespace detail

/// A goal on the client side, created by the client once the server accepted
/// the goal. Safe to use from any thread.
template<typename ActionT>
class ClientGoalHandle
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientGoalHandle)

  using Feedback = typename ActionT::Feedback;
  using Result = typename ActionT::Result;

  /// The outcome of a goal. `result` is null when the outcome is unknown
  /// (code UNKNOWN: the server no longer knew the goal, or the client was
  /// destroyed before the result arrived).
  struct WrappedResult
  {
    GoalUUID goal_id;
    ResultCode code;
    typename ActionT::Result::SharedPtr result;
  };

  using FeedbackCallback = std::function<void(
        typename ClientGoalHandle<ActionT>::SharedPtr, const std::shared_ptr<const Feedback>)>;
  using ResultCallback = std::function<void(const WrappedResult & result)>;

  const GoalUUID & get_goal_id() const
  {
    return info_.goal_id.uuid;
  }

  /// When the server accepted the goal.
  rclcpp::Time get_goal_stamp() const
  {
    return rclcpp::Time(info_.stamp);
  }

  /// The result future; throws exceptions::UnawareGoalHandleError unless the
  /// result was requested (a result callback, or Client::async_get_result).
  std::shared_future<WrappedResult> async_result()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!result_aware_) {
      throw exceptions::UnawareGoalHandleError();
    }
    return result_future_;
  }

  /// The latest known GoalStatus STATUS_* value.
  int8_t get_status()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

  bool is_feedback_aware()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(feedback_callback_);
  }

  bool is_result_aware()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_aware_;
  }

  /// A result future outliving its handle completes with UNKNOWN rather
  /// than a broken promise.
  ~ClientGoalHandle()
  {
    abandon();
  }

private:
  friend class detail::ClientCore<ActionT>;

  ClientGoalHandle(
    const GoalInfo & info, FeedbackCallback feedback_callback, ResultCallback result_callback)
  : info_(info),
    result_future_(result_promise_.get_future().share()),
    feedback_callback_(std::move(feedback_callback)),
    result_callback_(std::move(result_callback))
  {}

  void set_status(int8_t status)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A status message may trail the result; the result is final.
    if (!result_set_) {
      status_ = status;
    }
  }

  /// Marks the result requested; false when it already was.
  bool make_result_aware()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = result_aware_;
    result_aware_ = true;
    return !was;
  }

  /// A callback set after the result arrived runs at once.
  void set_result_callback(ResultCallback callback)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!result_set_) {
      result_callback_ = std::move(callback);
      return;
    }
    const WrappedResult result = result_future_.get();
    lock.unlock();
    callback(result);
  }

  void set_result(const WrappedResult & result)
  {
    ResultCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result_set_) {
        return;
      }
      result_set_ = true;
      status_ = static_cast<int8_t>(result.code);
      result_promise_.set_value(result);
      callback = result_callback_;
    }
    if (callback) {
      callback(result);
    }
  }

  /// The client is going away: the result future completes with UNKNOWN and
  /// no result, so no waiter sees a broken promise or waits forever. The
  /// result callback is not called (nothing is delivered after the client).
  void abandon()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result_set_) {
      return;
    }
    result_set_ = true;
    result_promise_.set_value(WrappedResult{info_.goal_id.uuid, ResultCode::UNKNOWN, nullptr});
  }

  FeedbackCallback feedback_callback()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return feedback_callback_;
  }

  const GoalInfo info_;
  std::mutex mutex_;
  int8_t status_ = action_msgs::msg::GoalStatus::STATUS_ACCEPTED;
  bool result_aware_ = false;
  bool result_set_ = false;
  std::promise<WrappedResult> result_promise_;
  std::shared_future<WrappedResult> result_future_;
  FeedbackCallback feedback_callback_;
  ResultCallback result_callback_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CLIENT_GOAL_HANDLE_HPP_
