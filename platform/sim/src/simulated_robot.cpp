#include "zek_sim/simulated_robot.hpp"

namespace zek_sim
{
SimulatedRobot::SimulatedRobot(moveit::core::RobotModelConstPtr model, const Options& options)
  : arm_(std::make_shared<ArmState>(std::move(model), options.group))
{
  joint_states_ = std::make_shared<JointStatePublisher>(arm_, options.joint_states, options.node_options);
  fjt_ = std::make_shared<FollowJointTrajectoryServer>(arm_, options.follow_joint_trajectory_action,
                                                       options.node_options);
  fj_ = std::make_shared<FollowJointsServer>(arm_, options.follow_joints_action, options.node_options);
  grasp_ = std::make_shared<GraspEnableListener>(options.grasp_enable_topic, options.node_options, arm_);
}

SimulatedRobot::SimulatedRobot(moveit::core::RobotModelConstPtr model) : SimulatedRobot(std::move(model), Options())
{
}

std::vector<rclcpp::Node::SharedPtr> SimulatedRobot::nodes() const
{
  return { joint_states_, fjt_, fj_, grasp_ };
}

void SimulatedRobot::addTo(rclcpp::Executor& executor) const
{
  for (const auto& node : nodes())
    executor.add_node(node);
}

void SimulatedRobot::removeFrom(rclcpp::Executor& executor) const
{
  for (const auto& node : nodes())
    executor.remove_node(node);
}

void SimulatedRobot::releaseHeldGoals() const
{
  fjt_->releaseHeldGoals();
  fj_->releaseHeldGoals();
}
}  // namespace zek_sim
