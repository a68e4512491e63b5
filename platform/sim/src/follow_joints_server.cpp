#include "zek_sim/follow_joints_server.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zek_sim
{
FollowJointsServer::FollowJointsServer(std::shared_ptr<ArmState> arm, const std::string& action_name,
                                       const rclcpp::NodeOptions& options)
  : ScriptedActionServer(std::move(arm), "sim_follow_joints", "/", action_name, options)
{
}

FollowJointsServer::~FollowJointsServer() = default;

FollowJointsServer::GoalCheck FollowJointsServer::check(const Action::Goal& goal, Record&)
{
  const size_t n = arm()->jointNames().size();
  GoalCheck check;
  check.why = detail::checkPoints(goal.points, n);
  if (check.why.empty() && !goal.amax.empty() && goal.amax.size() != n)
    check.why = "amax has " + std::to_string(goal.amax.size()) + " entries for " + std::to_string(n) + " joints";
  for (float a : goal.amax)
    if (check.why.empty() && !(std::isfinite(a) && a > 0.0f))
      check.why = "amax entries must be finite and positive";
  if (check.why.empty() && !(std::isfinite(goal.max_linear_velocity) && goal.max_linear_velocity >= 0.0f))
    check.why = "max_linear_velocity must be finite and not negative";
  check.code = check.why.empty() ? Action::Result::RESULT_EXECUTED : Action::Result::RESULT_INVALID_GOAL;
  // Points come in the planning group's order: goal joint j is arm joint j.
  check.joints.resize(n);
  std::iota(check.joints.begin(), check.joints.end(), 0);
  return check;
}

void FollowJointsServer::fillFeedback(Action::Feedback& feedback, const Action::Goal& goal,
                                      const std::vector<double>& desired, size_t segment, double seconds)
{
  feedback.status = Action::Feedback::STATUS_EXECUTING;
  feedback.current_point = static_cast<int32_t>(segment);
  const double total = detail::seconds(goal.points.back().time_from_start);
  feedback.progress = static_cast<float>(total > 0.0 ? std::min(1.0, seconds / total) : 1.0);
  feedback.actual_positions = desired;
}
}  // namespace zek_sim
