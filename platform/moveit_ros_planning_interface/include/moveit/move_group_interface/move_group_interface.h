#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/moveit_error_code.h>
#include <moveit_msgs/msg/constraints.hpp>
#include <moveit_msgs/msg/move_it_error_codes.hpp>
#include <moveit_msgs/msg/robot_state.hpp>
#include <moveit_msgs/msg/robot_trajectory.hpp>
#include <rclcpp/duration.hpp>
#include <rclcpp/node.hpp>

#include "moveit_ros_planning_interface/visibility_control.hpp"

namespace tf2_ros
{
class Buffer;
}

namespace moveit
{
namespace planning_interface
{
using MoveItErrorCode = moveit::core::MoveItErrorCode;

/// Client of a move_group node for one planning group. Requests go over ROS
/// to the move_group's namespace through a node and executor of this object
/// (so the caller's node need not spin); every wait is bounded except the
/// server wait at construction when the caller asks for none.
class MOVEIT_ROS_PLANNING_INTERFACE_PUBLIC MoveGroupInterface
{
public:
  /// Parameter name of the robot's URDF.
  static const std::string ROBOT_DESCRIPTION;  // "robot_description"

  struct Options
  {
    Options(const std::string& group_name, const std::string& desc = ROBOT_DESCRIPTION,
            const std::string& move_group_namespace = "")
      : group_name_(group_name), robot_description_(desc), move_group_namespace_(move_group_namespace)
    {
    }
    std::string group_name_;
    std::string robot_description_;
    /// When set, used instead of loading the model from the node's parameters.
    moveit::core::RobotModelConstPtr robot_model_;
    std::string move_group_namespace_;
  };

  /// A motion plan as move_group returns it: where it starts, the trajectory
  /// and how long planning took (seconds).
  struct Plan
  {
    moveit_msgs::msg::RobotState start_state_;
    moveit_msgs::msg::RobotTrajectory trajectory_;
    double planning_time_;
  };

  /// Loads (or shares) the robot model from the node's parameters and waits
  /// for move_group's servers for `wait_for_servers` (negative: no limit).
  /// @throws std::runtime_error for a model that cannot be loaded, an
  /// unknown group, or servers that did not appear in time
  MoveGroupInterface(const rclcpp::Node::SharedPtr& node, const Options& opt,
                     const std::shared_ptr<tf2_ros::Buffer>& tf_buffer = std::shared_ptr<tf2_ros::Buffer>(),
                     const rclcpp::Duration& wait_for_servers = rclcpp::Duration::from_seconds(-1));
  MoveGroupInterface(const rclcpp::Node::SharedPtr& node, const std::string& group,
                     const std::shared_ptr<tf2_ros::Buffer>& tf_buffer = std::shared_ptr<tf2_ros::Buffer>(),
                     const rclcpp::Duration& wait_for_servers = rclcpp::Duration::from_seconds(-1));
  ~MoveGroupInterface();

  MoveGroupInterface(const MoveGroupInterface&) = delete;
  MoveGroupInterface& operator=(const MoveGroupInterface&) = delete;

  // ---- model and state
  const std::string& getName() const;
  moveit::core::RobotModelConstPtr getRobotModel() const;
  const std::string& getPlanningFrame() const;
  const std::vector<std::string>& getJointNames() const;
  const std::vector<std::string>& getActiveJoints() const;
  const std::string& getEndEffectorLink() const;
  bool setEndEffectorLink(const std::string& link_name);
  const std::string& getNamespace() const;

  /// Starts listening to joint states (done by the state getters when needed).
  bool startStateMonitor(double wait = 1.0);
  /// The robot's state no older than this call, waiting up to `wait` seconds;
  /// null when none arrived in time.
  moveit::core::RobotStatePtr getCurrentState(double wait = 1.0) const;
  /// The group's joint values in getJointNames() order; empty when no state arrived.
  std::vector<double> getCurrentJointValues() const;
  geometry_msgs::msg::PoseStamped getCurrentPose(const std::string& end_effector_link = "") const;

  // ---- planning settings
  void setStartState(const moveit_msgs::msg::RobotState& start_state);
  void setStartState(const moveit::core::RobotState& start_state);
  void setStartStateToCurrentState();
  void setPoseReferenceFrame(const std::string& pose_reference_frame);
  const std::string& getPoseReferenceFrame() const;
  void setPathConstraints(const moveit_msgs::msg::Constraints& constraint);
  void clearPathConstraints();
  moveit_msgs::msg::Constraints getPathConstraints() const;
  void setPlanningTime(double seconds);
  double getPlanningTime() const;
  void setNumPlanningAttempts(unsigned int num_planning_attempts);
  void setMaxVelocityScalingFactor(double max_velocity_scaling_factor);
  void setMaxAccelerationScalingFactor(double max_acceleration_scaling_factor);
  void setPlannerId(const std::string& planner_id);
  const std::string& getPlannerId() const;
  void setPlanningPipelineId(const std::string& pipeline_id);
  const std::string& getPlanningPipelineId() const;
  void setWorkspace(double minx, double miny, double minz, double maxx, double maxy, double maxz);
  void setGoalTolerance(double tolerance);
  void setGoalJointTolerance(double tolerance);
  void setGoalPositionTolerance(double tolerance);
  void setGoalOrientationTolerance(double tolerance);
  double getGoalJointTolerance() const;
  double getGoalPositionTolerance() const;
  double getGoalOrientationTolerance() const;

  // ---- targets (the last one set is planned to)
  /// False (target unchanged) for a wrong count, unknown joint or a value outside the bounds.
  bool setJointValueTarget(const std::vector<double>& group_variable_values);
  bool setJointValueTarget(const std::map<std::string, double>& variable_values);
  bool setJointValueTarget(const std::string& joint_name, double value);
  bool setJointValueTarget(const moveit::core::RobotState& robot_state);
  bool setPoseTarget(const geometry_msgs::msg::Pose& target, const std::string& end_effector_link = "");
  bool setPoseTarget(const geometry_msgs::msg::PoseStamped& target, const std::string& end_effector_link = "");
  void clearPoseTargets();
  std::vector<double> getJointValueTarget() const;

  // ---- requests to move_group
  MoveItErrorCode plan(Plan& plan);
  MoveItErrorCode execute(const Plan& plan);
  MoveItErrorCode execute(const moveit_msgs::msg::RobotTrajectory& trajectory);
  MoveItErrorCode move();
  /// Fraction (0..1) of the straight end-effector path achieved, -1 on error.
  double computeCartesianPath(const std::vector<geometry_msgs::msg::Pose>& waypoints, double eef_step,
                              double jump_threshold, moveit_msgs::msg::RobotTrajectory& trajectory,
                              bool avoid_collisions = true, moveit_msgs::msg::MoveItErrorCodes* error_code = nullptr);
  double computeCartesianPath(const std::vector<geometry_msgs::msg::Pose>& waypoints, double eef_step,
                              double jump_threshold, moveit_msgs::msg::RobotTrajectory& trajectory,
                              const moveit_msgs::msg::Constraints& path_constraints, bool avoid_collisions = true,
                              moveit_msgs::msg::MoveItErrorCodes* error_code = nullptr);
  void stop();

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace planning_interface
}  // namespace moveit
