// Every simulated robot peer around one arm, ready to be added to an executor.
// The depth camera and the obstacle point-cloud source join here later.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rclcpp/executor.hpp>

#include "zek_sim/arm_state.hpp"
#include "zek_sim/follow_joint_trajectory_server.hpp"
#include "zek_sim/follow_joints_server.hpp"
#include "zek_sim/grasp_enable_listener.hpp"
#include "zek_sim/joint_state_publisher.hpp"

namespace zek_sim
{
class ZEK_SIM_PUBLIC SimulatedRobot
{
public:
  struct Options
  {
    std::string group = "xm_group";
    std::string follow_joint_trajectory_action = "/robot/follow_joint_trajectory";
    std::string follow_joints_action = "/follow_joints_action";
    std::string grasp_enable_topic = "/robot/grasp_enable_topic";
    JointStatePublisher::Options joint_states;
    /// Options of every peer node (their context, for one).
    rclcpp::NodeOptions node_options;
  };

  SimulatedRobot(moveit::core::RobotModelConstPtr model, const Options& options);
  explicit SimulatedRobot(moveit::core::RobotModelConstPtr model);

  const std::shared_ptr<ArmState>& arm() const { return arm_; }
  const std::shared_ptr<FollowJointTrajectoryServer>& followJointTrajectory() const { return fjt_; }
  const std::shared_ptr<FollowJointsServer>& followJoints() const { return fj_; }
  const std::shared_ptr<GraspEnableListener>& graspEnable() const { return grasp_; }
  const std::shared_ptr<JointStatePublisher>& jointStates() const { return joint_states_; }

  std::vector<rclcpp::Node::SharedPtr> nodes() const;
  void addTo(rclcpp::Executor& executor) const;
  void removeFrom(rclcpp::Executor& executor) const;
  /// Lets goal requests held by a NEVER_ANSWER script go, and goals held by
  /// hold_cancel or hold_end end; call before stopping the executor.
  void releaseHeldGoals() const;

private:
  std::shared_ptr<ArmState> arm_;
  std::shared_ptr<JointStatePublisher> joint_states_;
  std::shared_ptr<FollowJointTrajectoryServer> fjt_;
  std::shared_ptr<FollowJointsServer> fj_;
  std::shared_ptr<GraspEnableListener> grasp_;
};
}  // namespace zek_sim
