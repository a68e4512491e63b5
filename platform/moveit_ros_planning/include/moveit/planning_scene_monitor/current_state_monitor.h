#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <moveit/macros/class_forward.h>
#include <moveit/robot_state/robot_state.h>
#include <rclcpp/node.hpp>
#include <rclcpp/subscription.hpp>
#include <sensor_msgs/msg/joint_state.hpp>

#include "moveit_ros_planning/visibility_control.hpp"

namespace tf2_ros
{
class Buffer;
}

namespace planning_scene_monitor
{
using JointStateUpdateCallback = std::function<void(const sensor_msgs::msg::JointState::ConstSharedPtr&)>;

MOVEIT_CLASS_FORWARD(CurrentStateMonitor);

/// Keeps the latest known position of every joint of a robot model from a
/// sensor_msgs/JointState topic, with the stamp each joint was last heard of.
/// The node given must be spun by someone for updates to arrive.
class MOVEIT_ROS_PLANNING_PUBLIC CurrentStateMonitor
{
public:
  CurrentStateMonitor(const rclcpp::Node::SharedPtr& node, const moveit::core::RobotModelConstPtr& robot_model,
                      const std::shared_ptr<tf2_ros::Buffer>& tf_buffer = nullptr);
  ~CurrentStateMonitor();

  void startStateMonitor(const std::string& joint_states_topic = "joint_states");
  void stopStateMonitor();
  bool isActive() const;
  std::string getMonitoredTopic() const;

  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }

  /// A copy of the current state (default values for joints never heard of).
  moveit::core::RobotStatePtr getCurrentState() const;
  void setToCurrentState(moveit::core::RobotState& upd) const;
  std::map<std::string, double> getCurrentStateValues() const;
  /// Oldest stamp among the active joints (zero until all were heard of).
  rclcpp::Time getCurrentStateTime() const;

  /// Every active joint of the model (or of `group`) has been heard of.
  bool haveCompleteState() const;
  bool haveCompleteState(std::vector<std::string>& missing_joints) const;
  bool haveCompleteState(const std::string& group) const;

  /// Waits up to `wait_time` seconds until every active joint has a stamp at
  /// or after `t`. False on timeout.
  bool waitForCurrentState(const rclcpp::Time& t, double wait_time = 1.0) const;
  /// The same for the joints of one group, with `t` = now.
  bool waitForCurrentState(const std::string& group, double wait_time = 1.0) const;
  bool waitForCompleteState(double wait_time) const;
  bool waitForCompleteState(const std::string& group, double wait_time) const;

  void addUpdateCallback(const JointStateUpdateCallback& fn);
  void clearUpdateCallbacks();

private:
  void jointStateCallback(const sensor_msgs::msg::JointState::ConstSharedPtr& msg);
  bool completeSince(const std::vector<const moveit::core::JointModel*>& joints, const rclcpp::Time& t) const;
  std::vector<const moveit::core::JointModel*> groupJoints(const std::string& group) const;

  rclcpp::Node::SharedPtr node_;
  moveit::core::RobotModelConstPtr robot_model_;
  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_update_;
  moveit::core::RobotState robot_state_;
  std::map<const moveit::core::JointModel*, rclcpp::Time> joint_time_;
  std::vector<JointStateUpdateCallback> update_callbacks_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr joint_state_subscriber_;
};
}  // namespace planning_scene_monitor
