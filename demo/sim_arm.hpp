// A simulated six-joint arm: it follows joint trajectories sent to its
// FollowJointTrajectory action, publishes its joint states, and broadcasts the
// pose of every link on TF, computed from the arm's kinematic model.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <control_msgs/action/follow_joint_trajectory.hpp>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <tf2_ros/transform_broadcaster.h>

namespace zek_demo
{
class SimulatedArm : public rclcpp::Node
{
public:
  using FollowJointTrajectory = control_msgs::action::FollowJointTrajectory;
  using GoalHandle = rclcpp_action::ServerGoalHandle<FollowJointTrajectory>;

  SimulatedArm(moveit::core::RobotModelConstPtr model, const std::string& group,
               const std::string& action_name = "/robot/follow_joint_trajectory");

  /// Current joint positions of the group, in the group's order.
  std::vector<double> positions() const;

private:
  struct ActiveGoal
  {
    std::shared_ptr<GoalHandle> handle;
    std::vector<int> index;  // goal joint i -> group variable index
    rclcpp::Time start;
  };

  rclcpp_action::GoalResponse onGoal(const rclcpp_action::GoalUUID&,
                                     std::shared_ptr<const FollowJointTrajectory::Goal> goal);
  rclcpp_action::CancelResponse onCancel(std::shared_ptr<GoalHandle>);
  void onAccepted(std::shared_ptr<GoalHandle> handle);
  void step();
  void publishState();

  moveit::core::RobotModelConstPtr model_;
  const moveit::core::JointModelGroup* group_;
  std::vector<std::string> joint_names_;

  mutable std::mutex mutex_;
  std::vector<double> positions_;
  std::optional<ActiveGoal> active_;

  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr joint_state_pub_;
  std::unique_ptr<tf2_ros::TransformBroadcaster> tf_broadcaster_;
  rclcpp_action::Server<FollowJointTrajectory>::SharedPtr server_;
  rclcpp::TimerBase::SharedPtr timer_;
};
}  // namespace zek_demo
