#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <moveit/macros/class_forward.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/planning_scene_monitor/current_state_monitor.h>
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <moveit_msgs/msg/attached_collision_object.hpp>
#include <moveit_msgs/msg/collision_object.hpp>
#include <moveit_msgs/msg/planning_scene.hpp>
#include <moveit_msgs/msg/planning_scene_world.hpp>
#include <moveit_msgs/srv/get_planning_scene.hpp>
#include <rclcpp/node.hpp>
#include <rclcpp/service.hpp>

#include "moveit_ros_planning/visibility_control.hpp"

namespace occupancy_map_monitor
{
class OccupancyMapMonitor;
}

namespace planning_scene_monitor
{
MOVEIT_CLASS_FORWARD(PlanningSceneMonitor);

/// Owns a planning scene and keeps it current from the robot's joint states,
/// scene diffs and world geometry topics. Readers and writers of the scene
/// take the monitor's reader-writer lock, most simply through
/// LockedPlanningSceneRO / LockedPlanningSceneRW. The topics and services are
/// served through the node given, which someone must spin.
class MOVEIT_ROS_PLANNING_PUBLIC PlanningSceneMonitor
{
public:
  enum SceneUpdateType
  {
    UPDATE_NONE = 0,
    UPDATE_STATE = 1,
    UPDATE_TRANSFORMS = 2,
    UPDATE_GEOMETRY = 4,
    UPDATE_SCENE = 8 + UPDATE_STATE + UPDATE_TRANSFORMS + UPDATE_GEOMETRY
  };

  static const std::string DEFAULT_JOINT_STATES_TOPIC;               // "joint_states"
  static const std::string DEFAULT_ATTACHED_COLLISION_OBJECT_TOPIC;  // "attached_collision_object"
  static const std::string DEFAULT_COLLISION_OBJECT_TOPIC;           // "collision_object"
  static const std::string DEFAULT_PLANNING_SCENE_WORLD_TOPIC;       // "planning_scene_world"
  static const std::string DEFAULT_PLANNING_SCENE_TOPIC;             // "planning_scene"
  static const std::string DEFAULT_PLANNING_SCENE_SERVICE;           // "get_planning_scene"
  static const std::string MONITORED_PLANNING_SCENE_TOPIC;           // "monitored_planning_scene"

  PlanningSceneMonitor(const rclcpp::Node::SharedPtr& node, const std::string& robot_description,
                       const std::string& name = "");
  PlanningSceneMonitor(const rclcpp::Node::SharedPtr& node, const robot_model_loader::RobotModelLoaderPtr& rml,
                       const std::string& name = "");
  PlanningSceneMonitor(const rclcpp::Node::SharedPtr& node, const planning_scene::PlanningScenePtr& scene,
                       const std::string& robot_description, const std::string& name = "");
  ~PlanningSceneMonitor();

  PlanningSceneMonitor(const PlanningSceneMonitor&) = delete;
  PlanningSceneMonitor& operator=(const PlanningSceneMonitor&) = delete;

  const std::string& getName() const { return monitor_name_; }
  const robot_model_loader::RobotModelLoaderPtr& getRobotModelLoader() const { return rm_loader_; }
  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }
  /// The live scene; null when the model could not be loaded. Take the
  /// monitor's lock (or a Locked* wrapper) around any use.
  const planning_scene::PlanningScenePtr& getPlanningScene() { return scene_; }
  const planning_scene::PlanningSceneConstPtr& getPlanningScene() const { return scene_const_; }
  const std::string& getRobotDescription() const { return robot_description_; }
  const rclcpp::Node::SharedPtr& getNode() const { return node_; }

  void setTFBuffer(const std::shared_ptr<tf2_ros::Buffer>& buffer) { tf_buffer_ = buffer; }
  const std::shared_ptr<tf2_ros::Buffer>& getTFClient() const { return tf_buffer_; }

  /// Joint states (and attached objects) keep the scene's current state.
  void startStateMonitor(const std::string& joint_states_topic = DEFAULT_JOINT_STATES_TOPIC,
                         const std::string& attached_objects_topic = DEFAULT_ATTACHED_COLLISION_OBJECT_TOPIC);
  void stopStateMonitor();
  const CurrentStateMonitorPtr& getStateMonitor() const { return current_state_monitor_; }
  CurrentStateMonitorPtr& getStateMonitorNonConst() { return current_state_monitor_; }
  /// Copies the state monitor's current state into the scene.
  void updateSceneWithCurrentState();
  /// Waits until the state monitor has a state at or after t, then updates the scene.
  bool waitForCurrentRobotState(const rclcpp::Time& t, double wait_time = 1.0);

  /// Applies moveit_msgs/PlanningScene messages (full or diff) from a topic.
  void startSceneMonitor(const std::string& scene_topic = DEFAULT_PLANNING_SCENE_TOPIC);
  void stopSceneMonitor();
  /// Applies collision objects and world messages from topics. The octomap
  /// monitor is not started here: sensors belong to the collision manager.
  void startWorldGeometryMonitor(const std::string& collision_objects_topic = DEFAULT_COLLISION_OBJECT_TOPIC,
                                 const std::string& planning_scene_world_topic = DEFAULT_PLANNING_SCENE_WORLD_TOPIC,
                                 const bool load_octomap_monitor = true);
  void stopWorldGeometryMonitor();

  /// Serves moveit_msgs/GetPlanningScene from this monitor's scene.
  void providePlanningSceneService(const std::string& service_name = DEFAULT_PLANNING_SCENE_SERVICE);
  /// Replaces the scene's content with what another monitor serves. Bounded:
  /// at most 5 s for the service to appear and 5 s for the answer.
  bool requestPlanningSceneState(const std::string& service_name = DEFAULT_PLANNING_SCENE_SERVICE);

  /// Applies a full scene or a diff; false when the scene refused it.
  bool newPlanningSceneMessage(const moveit_msgs::msg::PlanningScene& scene);
  bool processCollisionObjectMsg(const moveit_msgs::msg::CollisionObject& object);
  bool processAttachedCollisionObjectMsg(const moveit_msgs::msg::AttachedCollisionObject& object);
  /// Fills the components requested (a PlanningSceneComponents bit set) of the current scene.
  void getPlanningSceneMsg(moveit_msgs::msg::PlanningScene& msg, uint32_t components) const;

  /// Frames of the scene come from the robot model and the scene's objects,
  /// which are kept current by the updates above; nothing is cached from TF,
  /// so there is nothing to refresh. Kept for callers written against MoveIt.
  void updateFrameTransforms();
  /// Removes the octree from the scene.
  void clearOctomap();

  void lockSceneRead() const;
  void unlockSceneRead() const;
  void lockSceneWrite() const;
  void unlockSceneWrite() const;

  void addUpdateCallback(const std::function<void(SceneUpdateType)>& fn);
  void clearUpdateCallbacks();
  void triggerSceneUpdateEvent(SceneUpdateType update_type);

  rclcpp::Time getLastUpdateTime() const;

private:
  void initialize(const planning_scene::PlanningScenePtr& scene);
  void onStateUpdate(const sensor_msgs::msg::JointState::ConstSharedPtr& msg);

  rclcpp::Node::SharedPtr node_;
  std::string monitor_name_;
  std::string robot_description_;
  robot_model_loader::RobotModelLoaderPtr rm_loader_;
  moveit::core::RobotModelConstPtr robot_model_;
  planning_scene::PlanningScenePtr scene_;
  planning_scene::PlanningSceneConstPtr scene_const_;
  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  mutable std::shared_mutex scene_update_mutex_;
  rclcpp::Time last_update_time_;

  CurrentStateMonitorPtr current_state_monitor_;
  rclcpp::Subscription<moveit_msgs::msg::AttachedCollisionObject>::SharedPtr attached_collision_object_subscriber_;
  rclcpp::Subscription<moveit_msgs::msg::PlanningScene>::SharedPtr planning_scene_subscriber_;
  rclcpp::Subscription<moveit_msgs::msg::CollisionObject>::SharedPtr collision_object_subscriber_;
  rclcpp::Subscription<moveit_msgs::msg::PlanningSceneWorld>::SharedPtr planning_scene_world_subscriber_;
  rclcpp::Service<moveit_msgs::srv::GetPlanningScene>::SharedPtr get_scene_service_;

  std::mutex callbacks_mutex_;
  std::vector<std::function<void(SceneUpdateType)>> update_callbacks_;
};

/// Holds the monitor's lock (shared for RO, exclusive for RW) for as long as
/// any copy of this object lives, and gives access to the scene.
class MOVEIT_ROS_PLANNING_PUBLIC LockedPlanningSceneRO
{
public:
  explicit LockedPlanningSceneRO(const PlanningSceneMonitorPtr& planning_scene_monitor);

  const PlanningSceneMonitorPtr& getPlanningSceneMonitor() const { return planning_scene_monitor_; }
  operator bool() const { return planning_scene_monitor_ && planning_scene_monitor_->getPlanningScene(); }
  operator const planning_scene::PlanningSceneConstPtr&() const
  {
    return static_cast<const PlanningSceneMonitor*>(planning_scene_monitor_.get())->getPlanningScene();
  }
  const planning_scene::PlanningSceneConstPtr& operator->() const
  {
    return static_cast<const PlanningSceneMonitor*>(planning_scene_monitor_.get())->getPlanningScene();
  }

protected:
  LockedPlanningSceneRO(const PlanningSceneMonitorPtr& planning_scene_monitor, bool read_only);

  PlanningSceneMonitorPtr planning_scene_monitor_;

private:
  struct SingleUnlock
  {
    SingleUnlock(PlanningSceneMonitor* monitor, bool read_only);
    ~SingleUnlock();
    PlanningSceneMonitor* monitor_;
    bool read_only_;
  };
  std::shared_ptr<SingleUnlock> lock_;
};

class MOVEIT_ROS_PLANNING_PUBLIC LockedPlanningSceneRW : public LockedPlanningSceneRO
{
public:
  explicit LockedPlanningSceneRW(const PlanningSceneMonitorPtr& planning_scene_monitor);

  operator const planning_scene::PlanningScenePtr&() { return planning_scene_monitor_->getPlanningScene(); }
  const planning_scene::PlanningScenePtr& operator->() { return planning_scene_monitor_->getPlanningScene(); }
};
}  // namespace planning_scene_monitor
