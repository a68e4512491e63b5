#include "zek_sim/follow_joint_trajectory_server.hpp"

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "trajectory_sampling.hpp"

namespace zek_sim
{
namespace
{
using Result = control_msgs::action::FollowJointTrajectory::Result;
}

FollowJointTrajectoryServer::FollowJointTrajectoryServer(std::shared_ptr<ArmState> arm,
                                                         const std::string& action_name,
                                                         const rclcpp::NodeOptions& options)
  : rclcpp::Node("sim_follow_joint_trajectory", "/robot", options), arm_(std::move(arm))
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

FollowJointTrajectoryServer::~FollowJointTrajectoryServer()
{
  std::vector<Active> active;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
    active.swap(active_);
  }
  cv_.notify_all();
  for (auto& a : active)
    finish(a, "aborted", Result::INVALID_GOAL, "controller shut down");
}

void FollowJointTrajectoryServer::setScript(const ActionScript& script)
{
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

ActionScript FollowJointTrajectoryServer::script() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

void FollowJointTrajectoryServer::releaseHeldGoals()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++release_epoch_;
  }
  cv_.notify_all();
}

std::vector<FollowJointTrajectoryServer::Record> FollowJointTrajectoryServer::received() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool FollowJointTrajectoryServer::waitForGoals(size_t n, std::chrono::nanoseconds timeout, bool ended) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return records_.size() >= n && (!ended || !records_[n - 1].outcome.empty());
  });
}

rclcpp_action::GoalResponse FollowJointTrajectoryServer::onGoal(const rclcpp_action::GoalUUID& uuid,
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

rclcpp_action::CancelResponse FollowJointTrajectoryServer::onCancel(const std::shared_ptr<GoalHandle>&)
{
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.ignore_cancel ? rclcpp_action::CancelResponse::REJECT : rclcpp_action::CancelResponse::ACCEPT;
}

void FollowJointTrajectoryServer::onAccepted(const std::shared_ptr<GoalHandle>& handle)
{
  const auto goal = handle->get_goal();
  const auto& traj = goal->trajectory;
  Active active{ handle, 0, {}, {}, std::chrono::steady_clock::now(), 0, false };

  // Validation happens after acceptance so that the caller gets a code and a
  // reason, which a rejection cannot carry.
  int32_t code = Result::SUCCESSFUL;
  std::string why;
  std::set<std::string> seen;
  if (traj.joint_names.empty())
    code = Result::INVALID_JOINTS, why = "trajectory names no joints";
  for (const auto& name : traj.joint_names)
  {
    const int i = arm_->indexOf(name);
    if (code == Result::SUCCESSFUL && i < 0)
      code = Result::INVALID_JOINTS, why = "unknown joint '" + name + "'";
    else if (code == Result::SUCCESSFUL && !seen.insert(name).second)
      code = Result::INVALID_JOINTS, why = "joint '" + name + "' named twice";
    active.index.push_back(i);
  }
  if (code == Result::SUCCESSFUL)
  {
    why = detail::checkPoints(traj.points, traj.joint_names.size());
    if (!why.empty())
      code = Result::INVALID_GOAL;
  }
  ForceControlProgram program;
  std::string yaml_error;
  const FrameIdKind kind = parseForceControlFrameId(traj.header.frame_id, traj.points.size(), program, yaml_error);
  if (code == Result::SUCCESSFUL && kind == FrameIdKind::INVALID)
    code = Result::INVALID_GOAL, why = "invalid force-control program in header.frame_id: " + yaml_error;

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
    auto& record = records_[active.record];
    record.accepted = true;
    record.frame_id_kind = kind;
    record.force_program = program;
  }
  if (kind == FrameIdKind::FORCE)
    RCLCPP_INFO(get_logger(), "force-controlled trajectory: %zu points, force_type %d, control_mode %d",
                program.points.size(), program.force_type, program.control_mode);

  if (code != Result::SUCCESSFUL)
  {
    RCLCPP_WARN(get_logger(), "aborting goal: %s", why.c_str());
    finish(active, "aborted", code, why);
    return;
  }
  if (script.outcome == ActionScript::Outcome::ABORT)
  {
    finish(active, "aborted", script.result_code, script.result_text);
    return;
  }
  active.never_finish = script.outcome == ActionScript::Outcome::NEVER_FINISH;
  const auto positions = arm_->positions();
  for (int i : active.index)
    active.start_positions.push_back(positions[i]);
  if (!active.never_finish)
    active.token = arm_->claimMotion();
  std::lock_guard<std::mutex> lock(mutex_);
  active_.push_back(std::move(active));
}

void FollowJointTrajectoryServer::finish(Active& active, const std::string& outcome, int32_t code,
                                         const std::string& text)
{
  if (active.token)
    arm_->releaseMotion(active.token);
  auto result = std::make_shared<Result>();
  result->error_code = code;
  result->error_string = text;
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
    record.error_code = code;
    record.error_string = text;
  }
  cv_.notify_all();
}

void FollowJointTrajectoryServer::step()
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
    const auto& traj = a.handle->get_goal()->trajectory;
    if (a.handle->is_canceling())
    {
      // The arm halts where it is.
      finish(a, "canceled", Result::SUCCESSFUL, "goal canceled");
      continue;
    }
    if (a.never_finish)
    {
      keep.push_back(std::move(a));
      continue;
    }
    if (!arm_->ownsMotion(a.token))
    {
      finish(a, "preempted", Result::INVALID_GOAL, "preempted by a newer goal");
      continue;
    }
    bool done = false;
    size_t segment = 0;
    const double t = std::chrono::duration<double>(now_steady - a.start).count();
    const auto desired = detail::sample(traj.points, a.start_positions, t, done, segment);
    auto positions = arm_->positions();
    for (size_t j = 0; j < a.index.size(); ++j)
      positions[a.index[j]] = desired[j];
    if (!arm_->driveIfOwner(a.token, positions))
    {
      finish(a, "preempted", Result::INVALID_GOAL, "preempted by a newer goal");
      continue;
    }
    if (script.publish_feedback)
    {
      auto feedback = std::make_shared<Action::Feedback>();
      feedback->header.stamp = now();
      feedback->joint_names = traj.joint_names;
      feedback->desired.positions = desired;
      feedback->actual.positions = desired;
      feedback->error.positions.assign(desired.size(), 0.0);
      a.handle->publish_feedback(feedback);
    }
    if (done)
    {
      std::string text;
      int32_t code = Result::SUCCESSFUL;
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
