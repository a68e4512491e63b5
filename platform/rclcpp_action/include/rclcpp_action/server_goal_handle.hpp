#ifndef RCLCPP_ACTION__SERVER_GOAL_HANDLE_HPP_
#define RCLCPP_ACTION__SERVER_GOAL_HANDLE_HPP_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "action_msgs/msg/goal_status_array.hpp"
#include "rcl_action/goal_state_machine.h"
#include "rcl_action/types.h"
#include "rmw/types.h"
#include "rclcpp/macros.hpp"
#include "rclcpp_action/types.hpp"
#include "rclcpp_action/visibility_control.hpp"

namespace rclcpp_action
{

template<typename ActionT>
class Server;

namespace detail
{

template<typename ActionT>
class ServerCore;

/// Every goal a server knows, with its state, its result once it has ended
/// and the result requests that arrived before then. One lock guards it all,
/// so a goal's end, its stored result and the requests it owes an answer
/// change together: a request is either queued before the end or sees the
/// result after it, never neither.
///
/// Results are type-erased here (the server knows their type), which keeps
/// the bookkeeping out of every action's template instance.
class RCLCPP_ACTION_PUBLIC GoalRegistry
{
public:
  using RequestId = std::shared_ptr<rmw_request_id_t>;

  /// A negative timeout keeps results until the server goes.
  RCLCPP_ACTION_PUBLIC
  explicit GoalRegistry(std::chrono::nanoseconds result_timeout);

  /// Registers an accepted goal (ACCEPTED, or EXECUTING when `execute`).
  /// False when the id is already in use.
  RCLCPP_ACTION_PUBLIC
  bool add(const GoalInfo & info, bool execute);

  /// GOAL_STATE_UNKNOWN for a goal the registry does not hold.
  RCLCPP_ACTION_PUBLIC
  rcl_action_goal_state_t state(const GoalUUID & uuid) const;

  /// Applies a non-terminal event. Throws rclcpp::exceptions::RCLError when
  /// the goal is unknown or the event is illegal in its state.
  RCLCPP_ACTION_PUBLIC
  void update(const GoalUUID & uuid, rcl_action_goal_event_t event);

  /// Moves a goal to CANCELING if it still can be (it may have ended since it
  /// was chosen); fills `info` and returns true when it did.
  RCLCPP_ACTION_PUBLIC
  bool try_cancel(const GoalUUID & uuid, GoalInfo * info);

  /// Ends a goal with a terminal event and stores its result. Returns the
  /// result requests waiting for it. Throws like update().
  RCLCPP_ACTION_PUBLIC
  std::vector<RequestId> finish(
    const GoalUUID & uuid, rcl_action_goal_event_t event, std::shared_ptr<const void> result);

  /// Ends an active goal whose handle was dropped as ABORTED; false (and no
  /// change) when the goal was no longer active.
  RCLCPP_ACTION_PUBLIC
  bool abandon(
    const GoalUUID & uuid, std::shared_ptr<const void> result, std::vector<RequestId> * waiting);

  enum class ResultState { UNKNOWN_GOAL, PENDING, READY };

  /// A get_result request. READY fills `result`; PENDING keeps `request` to
  /// be answered when the goal ends.
  RCLCPP_ACTION_PUBLIC
  ResultState request_result(
    const GoalUUID & uuid, const RequestId & request, std::shared_ptr<const void> * result);

  /// The goals a cancel request names and that can still be canceled
  /// (ACCEPTED or EXECUTING), in acceptance order. An empty id selects by
  /// stamp only, a zero stamp by id only, both zero selects every goal.
  /// `return_code` gets CancelGoal's code for a single-goal request that
  /// names an unknown or ended goal, ERROR_NONE otherwise.
  RCLCPP_ACTION_PUBLIC
  std::vector<GoalUUID> cancel_candidates(const GoalInfo & request, int8_t * return_code) const;

  /// Every goal still held, with its state.
  RCLCPP_ACTION_PUBLIC
  action_msgs::msg::GoalStatusArray status() const;

  /// Forgets goals whose result has outlived the result timeout; true when
  /// any went.
  RCLCPP_ACTION_PUBLIC
  bool expire();

private:
  struct Goal
  {
    GoalInfo info;
    uint64_t order;
    rcl_action_goal_state_t state;
    std::shared_ptr<const void> result;
    std::vector<RequestId> waiting;
    std::chrono::steady_clock::time_point expires;
  };

  Goal & find_or_throw(const GoalUUID & uuid, rcl_action_goal_event_t event);
  void end_goal(Goal & goal, rcl_action_goal_state_t state, std::shared_ptr<const void> result,
    std::vector<RequestId> * waiting);

  mutable std::mutex mutex_;
  std::map<GoalUUID, Goal> goals_;
  uint64_t next_order_ = 0;
  const std::chrono::nanoseconds result_timeout_;
};

/// What a goal handle needs from its server, so the handle can be declared
/// before the server.
template<typename ActionT>
class ServerGoalSink
{
public:
  virtual ~ServerGoalSink() = default;
  virtual void publish_feedback(const GoalUUID & uuid, const typename ActionT::Feedback & feedback) = 0;
  virtual void execute(const GoalUUID & uuid) = 0;
  virtual void finish(
    const GoalUUID & uuid, rcl_action_goal_event_t event, int8_t status,
    const std::shared_ptr<typename ActionT::Result> & result) = 0;
  virtual void abandon(const GoalUUID & uuid) noexcept = 0;
};

}  // namespace detail

/// The state queries of a goal handle. Every method is safe to call from any
/// thread while the server changes the state concurrently.
class RCLCPP_ACTION_PUBLIC ServerGoalHandleBase
{
public:
  /// True after a cancel request was accepted and before the goal ended.
  RCLCPP_ACTION_PUBLIC
  bool is_canceling() const;

  /// True until the goal has ended (succeeded, aborted or canceled).
  RCLCPP_ACTION_PUBLIC
  bool is_active() const;

  /// True while the goal executes (not yet canceling, not ended).
  RCLCPP_ACTION_PUBLIC
  bool is_executing() const;

  RCLCPP_ACTION_PUBLIC
  virtual ~ServerGoalHandleBase();

  ServerGoalHandleBase(const ServerGoalHandleBase &) = delete;
  ServerGoalHandleBase & operator=(const ServerGoalHandleBase &) = delete;

protected:
  RCLCPP_ACTION_PUBLIC
  ServerGoalHandleBase(std::shared_ptr<detail::GoalRegistry> registry, const GoalUUID & uuid);

  const std::shared_ptr<detail::GoalRegistry> registry_;
  const GoalUUID uuid_;
};

/// A goal on the server side. The handle keeps its server's machinery alive,
/// so a body thread may outlive the Server object and still report its
/// result. A handle dropped while its goal is still active aborts the goal.
template<typename ActionT>
class ServerGoalHandle : public ServerGoalHandleBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServerGoalHandle)

  /// Publishes feedback for this goal. Allowed in any state, also after the
  /// goal ended (late feedback is harmless: clients drop what they no longer
  /// track). A null message is ignored.
  void publish_feedback(std::shared_ptr<typename ActionT::Feedback> feedback_msg)
  {
    if (feedback_msg) {
      sink_->publish_feedback(uuid_, *feedback_msg);
    }
  }

  /// Ends the goal as ABORTED (legal while executing or canceling). A null
  /// result sends a default-constructed one.
  void abort(typename ActionT::Result::SharedPtr result_msg)
  {
    sink_->finish(uuid_, GOAL_EVENT_ABORT, GoalStatus::STATUS_ABORTED, result_msg);
  }

  /// Ends the goal as SUCCEEDED (legal while executing or canceling).
  void succeed(typename ActionT::Result::SharedPtr result_msg)
  {
    sink_->finish(uuid_, GOAL_EVENT_SUCCEED, GoalStatus::STATUS_SUCCEEDED, result_msg);
  }

  /// Ends the goal as CANCELED (legal only once a cancel was accepted).
  void canceled(typename ActionT::Result::SharedPtr result_msg)
  {
    sink_->finish(uuid_, GOAL_EVENT_CANCELED, GoalStatus::STATUS_CANCELED, result_msg);
  }

  /// Starts a goal accepted with ACCEPT_AND_DEFER.
  void execute()
  {
    sink_->execute(uuid_);
  }

  const std::shared_ptr<const typename ActionT::Goal> get_goal() const
  {
    return goal_;
  }

  const GoalUUID & get_goal_id() const
  {
    return uuid_;
  }

  ~ServerGoalHandle() override
  {
    if (is_active()) {
      sink_->abandon(uuid_);
    }
  }

private:
  friend class detail::ServerCore<ActionT>;

  ServerGoalHandle(
    std::shared_ptr<detail::GoalRegistry> registry,
    std::shared_ptr<detail::ServerGoalSink<ActionT>> sink,
    const GoalUUID & uuid,
    std::shared_ptr<const typename ActionT::Goal> goal)
  : ServerGoalHandleBase(std::move(registry), uuid), sink_(std::move(sink)), goal_(std::move(goal))
  {}

  const std::shared_ptr<detail::ServerGoalSink<ActionT>> sink_;
  const std::shared_ptr<const typename ActionT::Goal> goal_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__SERVER_GOAL_HANDLE_HPP_
