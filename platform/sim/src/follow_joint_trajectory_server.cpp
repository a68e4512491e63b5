#include "zek_sim/follow_joint_trajectory_server.hpp"

#include <set>

namespace zek_sim
{
FollowJointTrajectoryServer::FollowJointTrajectoryServer(std::shared_ptr<ArmState> arm,
                                                         const std::string& action_name,
                                                         const rclcpp::NodeOptions& options)
  : ScriptedActionServer(std::move(arm), "sim_follow_joint_trajectory", "/robot", action_name, options)
{
}

FollowJointTrajectoryServer::~FollowJointTrajectoryServer() = default;

FollowJointTrajectoryServer::GoalCheck FollowJointTrajectoryServer::check(const Action::Goal& goal, Record& record)
{
  using Result = Action::Result;
  const auto& traj = goal.trajectory;
  GoalCheck check;
  check.code = Result::SUCCESSFUL;
  std::set<std::string> seen;
  if (traj.joint_names.empty())
    check.code = Result::INVALID_JOINTS, check.why = "trajectory names no joints";
  for (const auto& name : traj.joint_names)
  {
    const int i = arm()->indexOf(name);
    if (check.code == Result::SUCCESSFUL && i < 0)
      check.code = Result::INVALID_JOINTS, check.why = "unknown joint '" + name + "'";
    else if (check.code == Result::SUCCESSFUL && !seen.insert(name).second)
      check.code = Result::INVALID_JOINTS, check.why = "joint '" + name + "' named twice";
    check.joints.push_back(i);
  }
  if (check.code == Result::SUCCESSFUL)
  {
    check.why = detail::checkPoints(traj.points, traj.joint_names.size());
    if (!check.why.empty())
      check.code = Result::INVALID_GOAL;
  }
  std::string yaml_error;
  record.frame_id_kind =
      parseForceControlFrameId(traj.header.frame_id, traj.points.size(), record.force_program, yaml_error);
  if (check.code == Result::SUCCESSFUL && record.frame_id_kind == FrameIdKind::INVALID)
    check.code = Result::INVALID_GOAL, check.why = "invalid force-control program in header.frame_id: " + yaml_error;
  if (record.frame_id_kind == FrameIdKind::FORCE)
    RCLCPP_INFO(get_logger(), "force-controlled trajectory: %zu points, force_type %d, control_mode %d",
                record.force_program.points.size(), record.force_program.force_type,
                record.force_program.control_mode);
  return check;
}

void FollowJointTrajectoryServer::fillFeedback(Action::Feedback& feedback, const Action::Goal& goal,
                                               const std::vector<double>& desired, size_t, double)
{
  feedback.header.stamp = now();
  feedback.joint_names = goal.trajectory.joint_names;
  feedback.desired.positions = desired;
  // The simulated arm tracks perfectly.
  feedback.actual.positions = desired;
  feedback.error.positions.assign(desired.size(), 0.0);
}
}  // namespace zek_sim
