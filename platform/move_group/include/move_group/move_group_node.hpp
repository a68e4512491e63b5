// The move_group node: it holds the authoritative planning scene (following
// the arm's joint states) and serves, under its namespace (parameter
// "move_group_namespace", default "/zek_core"):
//   move_action               moveit_msgs/MoveGroup (plans with the planning pipeline; plan_only honoured)
//   execute_trajectory        moveit_msgs/ExecuteTrajectory (forwarded to the arm controller)
//   compute_cartesian_path    moveit_msgs/GetCartesianPath
//   get_planning_scene        moveit_msgs/GetPlanningScene
//   apply_planning_scene      moveit_msgs/ApplyPlanningScene
//   clear_octomap             std_srvs/Empty
// Parameters (read from the node options' overrides):
//   robot_description, robot_description_semantic, robot_description_planning.*,
//   robot_description_kinematics.*   the robot model, as RobotModelLoader reads it
//   move_group_namespace             "/zek_core"
//   joint_states_topic               "/joint_states"
//   controller_action                "/robot/follow_joint_trajectory"
//   planning_pipeline                "ompl" (parameter namespace of the pipeline)
//   <pipeline>.planning_plugin       "ompl_interface/OMPLPlanner"
//   <pipeline>.request_adapters      bounds fix + time parameterization
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <moveit/planning_scene_monitor/planning_scene_monitor.h>
#include <moveit_msgs/srv/apply_planning_scene.hpp>
#include <octomap_msgs/msg/octomap_with_pose.hpp>
#include <rclcpp/executor.hpp>
#include <rclcpp/node.hpp>

#include "move_group/visibility_control.hpp"

namespace move_group
{
class MOVE_GROUP_PUBLIC MoveGroupNode
{
public:
  /// @throws std::runtime_error when the robot model cannot be loaded
  explicit MoveGroupNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~MoveGroupNode();

  MoveGroupNode(const MoveGroupNode&) = delete;
  MoveGroupNode& operator=(const MoveGroupNode&) = delete;

  const rclcpp::Node::SharedPtr& node() const { return node_; }
  const planning_scene_monitor::PlanningSceneMonitorPtr& planningSceneMonitor() const { return psm_; }
  /// False when no planner could be loaded: move_action then answers FAILURE.
  bool canPlan() const;

  /// Test script for apply_planning_scene: of the updates that arrive from
  /// now on, the next `fail_count` (all of them when negative) are refused
  /// (success false, scene unchanged), and each is answered (and applied)
  /// only after `delay`. A new script ends the delay of the held ones, each
  /// keeping the fate it was given on arrival; so does destroying the node.
  /// (0, 0) restores normal service.
  void scriptSceneUpdates(int fail_count, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  /// Test script for a move_group that goes silent: the next `count`
  /// apply_planning_scene requests (all of them when negative) are handled
  /// as the other scripts say, but never answered. 0 restores normal service.
  void scriptUnansweredSceneUpdates(int count);
  /// Test script for a move_group that crashes: every apply_planning_scene
  /// request held now (by the delay above or the hold below), and every one
  /// that arrives from now on, is dropped, neither applied nor answered, as a
  /// process that dies takes them with it. It lasts as long as the node
  /// (respawning brings a new one).
  void loseSceneUpdates();
  /// Test script for a reentrant move_group that applies one update late:
  /// the next apply_planning_scene request is held until a later one has
  /// been applied; it is applied then, before that later one is answered,
  /// and answered itself after it. A new script of scriptSceneUpdates ends
  /// the hold (applied at once), and so does destroying the node.
  void holdNextSceneUpdateUntilOvertaken();
  /// Test script for detaches: the next `count` apply_planning_scene
  /// requests that detach an attached body (all of them when negative) are
  /// refused (success false, scene unchanged), as a move_group may refuse
  /// them. 0 restores normal service.
  void scriptDetachRefusals(int count);
  /// The same for requests that remove a world object.
  void scriptRemovalRefusals(int count);
  /// Number of apply_planning_scene requests received so far.
  std::size_t sceneUpdatesReceived() const;
  /// Number of them applied or refused so far (answered or not).
  std::size_t sceneUpdatesHandled() const;
  /// Number of apply_planning_scene requests received so far that carry an octomap.
  std::size_t octomapUpdatesReceived() const;
  /// The octomap of the newest apply_planning_scene request received that
  /// carries one, whether applied, held or lost (empty before the first).
  octomap_msgs::msg::OctomapWithPose lastOctomapReceived() const;
  /// Test script for get_planning_scene requests that ask for the attached
  /// objects, as a busy move_group answers them: the next `count` of them (all
  /// when negative) are answered only after `delay`, so a client that waits
  /// less times out. A new script (e.g. (0, 0), normal service) answers the
  /// held ones at once; so does destroying the node.
  void scriptAttachedObjectQueries(int count, std::chrono::milliseconds delay);
  /// The same for every get_planning_scene request, whatever it asks for (a
  /// move_group too busy to answer at all). Replaces the script above.
  void scriptSceneQueries(int count, std::chrono::milliseconds delay);
  /// Number of get_planning_scene requests for the attached objects received so far.
  std::size_t attachedObjectQueriesReceived() const;
  /// Number of clear_octomap requests received so far.
  std::size_t clearOctomapRequests() const;

  void addTo(rclcpp::Executor& executor) const { executor.add_node(node_); }
  void removeFrom(rclcpp::Executor& executor) const { executor.remove_node(node_); }

private:
  void scriptQueries(int count, std::chrono::milliseconds delay, bool every_query);
  /// False when the update is lost (see loseSceneUpdates): no answer goes.
  bool answerSceneUpdate(const moveit_msgs::srv::ApplyPlanningScene::Request& req,
                         moveit_msgs::srv::ApplyPlanningScene::Response& res);

  struct Impl;
  rclcpp::Node::SharedPtr node_;
  planning_scene_monitor::PlanningSceneMonitorPtr psm_;
  std::unique_ptr<Impl> impl_;
};

/// The robot-description parameters a launch file would give a node, read
/// from the documents of a robot: URDF, SRDF, joint limits YAML ("joint_limits:
/// <joint>: {...}") and kinematics YAML ("<group>: {kinematics_solver: ...}");
/// an empty path skips that document.
/// @throws std::runtime_error for a file that cannot be read or parsed
MOVE_GROUP_PUBLIC std::vector<rclcpp::Parameter> robotDescriptionParameters(const std::string& urdf_path,
                                                                            const std::string& srdf_path,
                                                                            const std::string& joint_limits_path = "",
                                                                            const std::string& kinematics_path = "");
}  // namespace move_group
