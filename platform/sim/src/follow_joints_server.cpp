#include "zek_sim/follow_joints_server.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "trajectory_sampling.hpp"

namespace zek_sim
{
namespace
{
using Result = nimbulon_protocol::action::FollowJoints::Result;
using Feedback = nimbulon_protocol::action::FollowJoints::Feedback;
}

FollowJointsServer::FollowJointsServer(std::shared_ptr<ArmState> arm,
                                                         const std::string& action_name,
                                                         const rclcpp::NodeOptions& options)
  : rclcpp::Node("sim_follow_joints", "/", options), arm_(std::move(arm))
{
  // Reentrant: a goal request held by a slow or silent script must not stall
  // cancels, other goals or the motion timer.
  group_ = create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  server_ = rclcpp_action::create_server<Action>(
      this, action_name,
      [this](const rclcpp_action::GoalUUID& uuid, std::shared_ptr<const Action::Goal> goal) {
        return onGoal(uuid, std::move(goal));
      },
      [this](std::shared_ptr<GoalHandle> h) { return onCancel(h); },
      [this](std::shared_ptr<GoalHandle> h) { onAccepted(h); }, rcl_action_server_get_default_options(), group_);
  // 100 Hz keeps the followed path smooth and feedback well above what callers poll.
  timer_ = create_wall_timer(std::chrono::milliseconds(10), [this] { step(); }, group_);
}

FollowJointsServer::~FollowJointsServer()
{
  std::vector<Active> active;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
    active.swap(active_);
  }
  cv_.notify_all();
  for (auto& a : active)
    finish(a, "aborted", Result::RESULT_INVALID_GOAL, "controller shut down");
}

void FollowJointsServer::setScript(const ActionScript& script)
{
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

ActionScript FollowJointsServer::script() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

void FollowJointsServer::releaseHeldGoals()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++release_epoch_;
  }
  cv_.notify_all();
}

std::vector<FollowJointsServer::Record> FollowJointsServer::received() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool FollowJointsServer::waitForGoals(size_t n, std::chrono::nanoseconds timeout, bool ended) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return records_.size() >= n && (!ended || !records_[n - 1].outcome.empty());
  });
}

rclcpp_action::GoalResponse FollowJointsServer::onGoal(const rclcpp_action::GoalUUID& uuid,
                                                                std::shared_ptr<const Action::Goal> goal)
{
  std::unique_lock<std::mutex> lock(mutex_);
  const ActionScript script = script_;
  const uint64_t epoch = release_epoch_;
  Record record;
  record.goal = *goal;
  records_.push_back(std::move(record));
  const size_t index = records_.size() - 1;
  pending_[uuid] = index;
  cv_.notify_all();

  if (script.accept_delay.count() > 0)
    cv_.wait_for(lock, script.accept_delay, [&] { return shutting_down_; });
  if (script.outcome == ActionScript::Outcome::NEVER_ANSWER)
  {
    RCLCPP_INFO(get_logger(), "holding goal request %zu unanswered (scripted)", index);
    cv_.wait(lock, [&] { return shutting_down_ || release_epoch_ != epoch; });
  }
  if (shutting_down_ || script.outcome == ActionScript::Outcome::REJECT ||
      script.outcome == ActionScript::Outcome::NEVER_ANSWER)
  {
    records_[index].outcome = "rejected";
    pending_.erase(uuid);
    cv_.notify_all();
    return rclcpp_action::GoalResponse::REJECT;
  }
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

rclcpp_action::CancelResponse FollowJointsServer::onCancel(const std::shared_ptr<GoalHandle>&)
{
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.ignore_cancel ? rclcpp_action::CancelResponse::REJECT : rclcpp_action::CancelResponse::ACCEPT;
}

void FollowJointsServer::onAccepted(const std::shared_ptr<GoalHandle>& handle)
{
  const auto goal = handle->get_goal();
  const size_t n = arm_->jointNames().size();
  Active active{ handle, 0, {}, std::chrono::steady_clock::now(), 0, false };

  std::string why = detail::checkPoints(goal->points, n);
  if (why.empty() && !goal->amax.empty() && goal->amax.size() != n)
    why = "amax has " + std::to_string(goal->amax.size()) + " entries for " + std::to_string(n) + " joints";
  for (float a : goal->amax)
    if (why.empty() && !(std::isfinite(a) && a > 0.0f))
      why = "amax entries must be finite and positive";
  if (why.empty() && !(std::isfinite(goal->max_linear_velocity) && goal->max_linear_velocity >= 0.0f))
    why = "max_linear_velocity must be finite and not negative";

  ActionScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
    const auto it = pending_.find(handle->get_goal_id());
    if (it == pending_.end())
    {
      Record record;
      record.goal = *goal;
      records_.push_back(std::move(record));
      active.record = records_.size() - 1;
    }
    else
    {
      active.record = it->second;
      pending_.erase(it);
    }
    records_[active.record].accepted = true;
  }
  if (!why.empty())
  {
    RCLCPP_WARN(get_logger(), "aborting goal: %s", why.c_str());
    finish(active, "aborted", Result::RESULT_INVALID_GOAL, why);
    return;
  }
  if (script.outcome == ActionScript::Outcome::ABORT)
  {
    finish(active, "aborted", script.result_code, script.result_text);
    return;
  }
  active.never_finish = script.outcome == ActionScript::Outcome::NEVER_FINISH;
  active.start_positions = arm_->positions();
  if (!active.never_finish)
    active.token = arm_->claimMotion();
  std::lock_guard<std::mutex> lock(mutex_);
  active_.push_back(std::move(active));
}

void FollowJointsServer::finish(Active& active, const std::string& outcome, int32_t code,
                                         const std::string& text)
{
  if (active.token)
    arm_->releaseMotion(active.token);
  auto result = std::make_shared<Result>();
  result->result = code;
  result->message = text;
  try
  {
    if (outcome == "succeeded")
      active.handle->succeed(result);
    else if (outcome == "canceled")
      active.handle->canceled(result);
    else
      active.handle->abort(result);
  }
  catch (const std::exception& e)
  {
    RCLCPP_WARN(get_logger(), "could not end goal as %s: %s", outcome.c_str(), e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& record = records_[active.record];
    record.outcome = outcome;
    record.result = code;
    record.message = text;
  }
  cv_.notify_all();
}

void FollowJointsServer::step()
{
  std::lock_guard<std::mutex> step_lock(step_mutex_);
  std::vector<Active> running;
  ActionScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running.swap(active_);
    script = script_;
  }
  std::vector<Active> keep;
  const auto now_steady = std::chrono::steady_clock::now();
  for (auto& a : running)
  {
    const auto& goal = *a.handle->get_goal();
    if (a.handle->is_canceling())
    {
      // The arm halts where it is.
      finish(a, "canceled", Result::RESULT_CANCELED, "goal canceled");
      continue;
    }
    if (a.never_finish)
    {
      keep.push_back(std::move(a));
      continue;
    }
    if (!arm_->ownsMotion(a.token))
    {
      finish(a, "preempted", Result::RESULT_INVALID_GOAL, "preempted by a newer goal");
      continue;
    }
    bool done = false;
    size_t segment = 0;
    const double t = std::chrono::duration<double>(now_steady - a.start).count();
    const auto desired = detail::sample(goal.points, a.start_positions, t, done, segment);
    if (!arm_->driveIfOwner(a.token, desired))
    {
      finish(a, "preempted", Result::RESULT_INVALID_GOAL, "preempted by a newer goal");
      continue;
    }
    if (script.publish_feedback)
    {
      auto feedback = std::make_shared<Feedback>();
      feedback->status = Feedback::STATUS_EXECUTING;
      feedback->current_point = static_cast<int32_t>(segment);
      const double total = detail::seconds(goal.points.back().time_from_start);
      feedback->progress = static_cast<float>(total > 0.0 ? std::min(1.0, t / total) : 1.0);
      feedback->actual_positions = desired;
      a.handle->publish_feedback(feedback);
    }
    if (done)
    {
      std::string text;
      int32_t code = Result::RESULT_EXECUTED;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        code = script_.result_code;
        text = script_.result_text;
      }
      finish(a, "succeeded", code, text);
      continue;
    }
    keep.push_back(std::move(a));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Goals accepted while this step ran were appended to active_ meanwhile.
  for (auto& a : active_)
    keep.push_back(std::move(a));
  active_.swap(keep);
}
}  // namespace zek_sim
