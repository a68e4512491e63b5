// Every feedback stage of an action's goals, heard on the action's feedback
// topic itself. An action client drops feedback that arrives before it holds
// the goal handle (rclcpp_action does the same), so a stage published soon
// after acceptance may never reach the goal's feedback callback on a busy
// machine; a test that waits for a stage listens here, where it arrives
// whenever it comes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"

namespace heard_stages
{
template <typename ActionT>
class Log
{
public:
  /// Listens on `action_name`'s feedback topic through `node` (spun by the test's executor).
  Log(const rclcpp::Node::SharedPtr& node, const std::string& action_name)
    : state_(std::make_shared<State>())
  {
    // Deep enough that a goal's every stage is kept however late the test looks.
    subscription_ = node->template create_subscription<FeedbackMessage>(
        action_name + "/_action/feedback", rclcpp::QoS(1000).reliable(),
        [state = state_](const std::shared_ptr<const FeedbackMessage> m) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stages[m->goal_id.uuid].push_back(m->feedback.stage);
          }
          state->changed.notify_all();
        });
  }

  /// True once `goal` has been heard at `stage`; false when `bound` passed first.
  bool waitFor(const rclcpp_action::GoalUUID& goal, const std::string& stage, std::chrono::nanoseconds bound) const
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] {
      const auto it = state_->stages.find(goal);
      return it != state_->stages.end() && std::find(it->second.begin(), it->second.end(), stage) != it->second.end();
    });
  }

private:
  using FeedbackMessage = typename ActionT::Impl::FeedbackMessage;
  struct State
  {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<rclcpp_action::GoalUUID, std::vector<std::string>> stages;
  };
  std::shared_ptr<State> state_;
  typename rclcpp::Subscription<FeedbackMessage>::SharedPtr subscription_;
};
}  // namespace heard_stages
