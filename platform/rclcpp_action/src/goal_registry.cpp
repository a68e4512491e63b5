/*
 * Keeps the state, result and pending result requests of a server's goals in one map under one
 * mutex. A goal enters through add, moves between live states through update and try_cancel, and
 * ends through finish or abandon, which share end_goal. Result requests made before the end are
 * parked on the goal and handed to the caller that ends it; later ones get the stored result until
 * expire removes the goal. The state queries of the goal handle ask the registry afresh on each
 * call.
 */
#include "rclcpp_action/server_goal_handle.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "action_msgs/srv/cancel_goal.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp_action
{
namespace detail
{

namespace
{

const char * state_name(rcl_action_goal_state_t state)
{
  switch (state) {
    case GOAL_STATE_ACCEPTED: return "ACCEPTED";
    case GOAL_STATE_EXECUTING: return "EXECUTING";
    case GOAL_STATE_CANCELING: return "CANCELING";
    case GOAL_STATE_SUCCEEDED: return "SUCCEEDED";
    case GOAL_STATE_CANCELED: return "CANCELED";
    case GOAL_STATE_ABORTED: return "ABORTED";
    default: return "UNKNOWN";
  }
}

const char * event_name(rcl_action_goal_event_t event)
{
  switch (event) {
    case GOAL_EVENT_EXECUTE: return "EXECUTE";
    case GOAL_EVENT_CANCEL_GOAL: return "CANCEL_GOAL";
    case GOAL_EVENT_SUCCEED: return "SUCCEED";
    case GOAL_EVENT_ABORT: return "ABORT";
    case GOAL_EVENT_CANCELED: return "CANCELED";
    default: return "UNKNOWN";
  }
}

constexpr rclcpp::exceptions::rcl_ret_t kRetError = 1;

[[noreturn]] void throw_error(const std::string & message)
{
  throw rclcpp::exceptions::RCLError(rclcpp::exceptions::RCLErrorBase(kRetError, message), "");
}

bool is_terminal(rcl_action_goal_state_t state)
{
  return state == GOAL_STATE_SUCCEEDED || state == GOAL_STATE_CANCELED ||
         state == GOAL_STATE_ABORTED;
}

bool is_zero(const GoalUUID & uuid)
{
  return std::all_of(uuid.begin(), uuid.end(), [](uint8_t b) {return b == 0;});
}

bool is_zero(const builtin_interfaces::msg::Time & stamp)
{
  return stamp.sec == 0 && stamp.nanosec == 0;
}

// Nanoseconds count only when the seconds are equal: 10 s 900 ns is before 11 s 0 ns. Equal stamps
// give true.
bool at_or_before(const builtin_interfaces::msg::Time & a, const builtin_interfaces::msg::Time & b)
{
  return a.sec < b.sec || (a.sec == b.sec && a.nanosec <= b.nanosec);
}

}  // namespace

GoalRegistry::GoalRegistry(std::chrono::nanoseconds result_timeout)
: result_timeout_(result_timeout)
{}

bool GoalRegistry::add(const GoalInfo & info, bool execute)
{
  std::lock_guard<std::mutex> lock(mutex_);
  Goal goal;
  goal.info = info;
  goal.order = next_order_++;
  goal.state = execute ? GOAL_STATE_EXECUTING : GOAL_STATE_ACCEPTED;
  // emplace leaves an existing entry untouched and gives false, so a duplicate id cannot reset a
  // running goal. The order number is used up even then, which is harmless as only relative order
  // counts.
  return goals_.emplace(info.goal_id.uuid, std::move(goal)).second;
}

rcl_action_goal_state_t GoalRegistry::state(const GoalUUID & uuid) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = goals_.find(uuid);
  // A goal that was never added and one that has expired look the same here, and both make the
  // handle queries false.
  return it == goals_.end() ? GOAL_STATE_UNKNOWN : it->second.state;
}

// Takes no lock: the caller must hold mutex_ for as long as it uses the returned reference, since
// expire may erase the entry. An unknown id or an event that is illegal in the current state
// throws before anything changes.
GoalRegistry::Goal & GoalRegistry::find_or_throw(const GoalUUID & uuid, rcl_action_goal_event_t event)
{
  auto it = goals_.find(uuid);
  if (it == goals_.end()) {
    throw_error(
      "goal " + to_string(uuid) + " is not known to the server (event " + event_name(event) + ")");
  }
  Goal & goal = it->second;
  if (rcl_action_transition_goal_state(goal.state, event) == GOAL_STATE_UNKNOWN) {
    throw_error(
      std::string("goal_handle attempted invalid transition from state ") +
      state_name(goal.state) + " with event " + event_name(event));
  }
  return goal;
}

void GoalRegistry::update(const GoalUUID & uuid, rcl_action_goal_event_t event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  Goal & goal = find_or_throw(uuid, event);
  // Ending events are refused because update has no result to store and no way to hand back the
  // parked requests; finish does both.
  if (is_terminal(rcl_action_transition_goal_state(goal.state, event))) {
    throw_error(std::string("event ") + event_name(event) + " ends a goal and needs a result");
  }
  goal.state = rcl_action_transition_goal_state(goal.state, event);
}

// Check and change share one lock, so of two competing callers only one gets true. An unknown,
// ended or already canceling goal gives false and leaves info unwritten.
bool GoalRegistry::try_cancel(const GoalUUID & uuid, GoalInfo * info)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = goals_.find(uuid);
  if (it == goals_.end() ||
    rcl_action_transition_goal_state(it->second.state, GOAL_EVENT_CANCEL_GOAL) != GOAL_STATE_CANCELING)
  {
    return false;
  }
  it->second.state = GOAL_STATE_CANCELING;
  *info = it->second.info;
  return true;
}

void GoalRegistry::end_goal(
  Goal & goal, rcl_action_goal_state_t state, std::shared_ptr<const void> result,
  std::vector<RequestId> * waiting)
{
  goal.state = state;
  goal.result = std::move(result);
  // The caller must hold mutex_ and pass an empty vector, because the swap puts its old content
  // into the goal.
  waiting->swap(goal.waiting);
  // A negative timeout keeps the result for good, as expire never reaches time_point::max(). With
  // zero, the goal is due at once.
  goal.expires = result_timeout_.count() < 0 ?
    std::chrono::steady_clock::time_point::max() :
    std::chrono::steady_clock::now() + result_timeout_;
}

// Returns the parked requests so that the caller can answer them after the lock is released. An
// event that is illegal or does not end the goal throws before the goal is touched.
std::vector<GoalRegistry::RequestId> GoalRegistry::finish(
  const GoalUUID & uuid, rcl_action_goal_event_t event, std::shared_ptr<const void> result)
{
  std::lock_guard<std::mutex> lock(mutex_);
  Goal & goal = find_or_throw(uuid, event);
  const rcl_action_goal_state_t next = rcl_action_transition_goal_state(goal.state, event);
  if (!is_terminal(next)) {
    throw_error(std::string("event ") + event_name(event) + " does not end a goal");
  }
  std::vector<RequestId> waiting;
  end_goal(goal, next, std::move(result), &waiting);
  return waiting;
}

bool GoalRegistry::abandon(
  const GoalUUID & uuid, std::shared_ptr<const void> result, std::vector<RequestId> * waiting)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = goals_.find(uuid);
  if (it == goals_.end() || is_terminal(it->second.state)) {
    return false;
  }
  // Bypasses the state machine, which would refuse an ABORT event for a goal that is still
  // ACCEPTED.
  end_goal(it->second, GOAL_STATE_ABORTED, std::move(result), waiting);
  return true;
}

// The state check and the parking share the lock with finish, so a request either lands in the
// list finish returns or sees the ended goal. The result pointer is written only for READY.
GoalRegistry::ResultState GoalRegistry::request_result(
  const GoalUUID & uuid, const RequestId & request, std::shared_ptr<const void> * result)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = goals_.find(uuid);
  if (it == goals_.end()) {
    return ResultState::UNKNOWN_GOAL;
  }
  if (is_terminal(it->second.state)) {
    *result = it->second.result;
    return ResultState::READY;
  }
  it->second.waiting.push_back(request);
  return ResultState::PENDING;
}

// An id selects that goal, a stamp selects goals at or before it, both together give the union,
// and neither selects each cancelable goal. No state changes here, so a chosen goal may have ended
// before the caller reaches try_cancel.
std::vector<GoalUUID> GoalRegistry::cancel_candidates(
  const GoalInfo & request, int8_t * return_code) const
{
  using CancelResponse = action_msgs::srv::CancelGoal::Response;
  *return_code = CancelResponse::ERROR_NONE;
  const GoalUUID & id = request.goal_id.uuid;
  const bool by_id = !is_zero(id);
  const bool by_stamp = !is_zero(request.stamp);

  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const Goal *> chosen;
  auto cancelable = [](const Goal & goal) {
      return rcl_action_transition_goal_state(goal.state, GOAL_EVENT_CANCEL_GOAL) ==
             GOAL_STATE_CANCELING;
    };
  // The error codes are set only when the id stands alone, since a stamp may still match other
  // goals. A goal that is already canceling gives no candidate and no error.
  if (by_id) {
    auto it = goals_.find(id);
    if (it == goals_.end()) {
      if (!by_stamp) {
        *return_code = CancelResponse::ERROR_UNKNOWN_GOAL_ID;
      }
    } else if (is_terminal(it->second.state)) {
      if (!by_stamp) {
        *return_code = CancelResponse::ERROR_GOAL_TERMINATED;
      }
    } else if (cancelable(it->second)) {
      chosen.push_back(&it->second);
    }
  }
  if (by_stamp || !by_id) {
    for (const auto & entry : goals_) {
      const Goal & goal = entry.second;
      // The named goal was dealt with above and would otherwise be listed twice if its stamp
      // matched too.
      if (by_id && entry.first == id) {
        continue;
      }
      if (cancelable(goal) && (!by_stamp || at_or_before(goal.info.stamp, request.stamp))) {
        chosen.push_back(&goal);
      }
    }
  }
  // The map is keyed by id, so acceptance order has to be restored from the counter.
  std::sort(chosen.begin(), chosen.end(), [](const Goal * a, const Goal * b) {
      return a->order < b->order;
    });
  std::vector<GoalUUID> ids;
  ids.reserve(chosen.size());
  for (const Goal * goal : chosen) {
    ids.push_back(goal->info.goal_id.uuid);
  }
  return ids;
}

action_msgs::msg::GoalStatusArray GoalRegistry::status() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const Goal *> ordered;
  ordered.reserve(goals_.size());
  for (const auto & entry : goals_) {
    ordered.push_back(&entry.second);
  }
  std::sort(ordered.begin(), ordered.end(), [](const Goal * a, const Goal * b) {
      return a->order < b->order;
    });
  action_msgs::msg::GoalStatusArray array;
  array.status_list.reserve(ordered.size());
  for (const Goal * goal : ordered) {
    action_msgs::msg::GoalStatus status;
    status.goal_info = goal->info;
    status.status = goal->state;
    array.status_list.push_back(status);
  }
  return array;
}

bool GoalRegistry::expire()
{
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  bool any = false;
  for (auto it = goals_.begin(); it != goals_.end(); ) {
    // The state is tested first because expires gets its value in end_goal and says nothing about
    // a live goal.
    if (is_terminal(it->second.state) && it->second.expires <= now) {
      it = goals_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

}  // namespace detail

ServerGoalHandleBase::ServerGoalHandleBase(
  std::shared_ptr<detail::GoalRegistry> registry, const GoalUUID & uuid)
: registry_(std::move(registry)), uuid_(uuid)
{}

ServerGoalHandleBase::~ServerGoalHandleBase() = default;

bool ServerGoalHandleBase::is_canceling() const
{
  return registry_->state(uuid_) == GOAL_STATE_CANCELING;
}

bool ServerGoalHandleBase::is_active() const
{
  const rcl_action_goal_state_t state = registry_->state(uuid_);
  return state == GOAL_STATE_ACCEPTED || state == GOAL_STATE_EXECUTING ||
         state == GOAL_STATE_CANCELING;
}

bool ServerGoalHandleBase::is_executing() const
{
  return registry_->state(uuid_) == GOAL_STATE_EXECUTING;
}

}  // namespace rclcpp_action
