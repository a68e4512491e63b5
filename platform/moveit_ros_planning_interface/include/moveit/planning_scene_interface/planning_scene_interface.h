#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <moveit_msgs/msg/attached_collision_object.hpp>
#include <moveit_msgs/msg/collision_object.hpp>
#include <moveit_msgs/msg/object_color.hpp>
#include <moveit_msgs/msg/planning_scene.hpp>

#include "moveit_ros_planning_interface/visibility_control.hpp"

namespace moveit
{
namespace planning_interface
{
/// Reads and changes the planning scene of a move_group node through its
/// "get_planning_scene" and "apply_planning_scene" services. Every call is
/// synchronous and bounded: a service that is absent or does not answer
/// within 5 s makes the call fail (false / empty result), with an error log.
class MOVEIT_ROS_PLANNING_INTERFACE_PUBLIC PlanningSceneInterface
{
public:
  /// With `wait`, waits for both services (up to 30 s; the calls fail later
  /// if they never appear).
  explicit PlanningSceneInterface(const std::string& ns = "", bool wait = true);
  ~PlanningSceneInterface();

  PlanningSceneInterface(const PlanningSceneInterface&) = delete;
  PlanningSceneInterface& operator=(const PlanningSceneInterface&) = delete;

  std::vector<std::string> getKnownObjectNames(bool with_type = false);
  std::map<std::string, moveit_msgs::msg::CollisionObject> getObjects(const std::vector<std::string>& object_ids = {});
  std::map<std::string, moveit_msgs::msg::AttachedCollisionObject>
  getAttachedObjects(const std::vector<std::string>& object_ids = {});

  bool applyCollisionObject(const moveit_msgs::msg::CollisionObject& collision_object);
  bool applyCollisionObject(const moveit_msgs::msg::CollisionObject& collision_object,
                            const std_msgs::msg::ColorRGBA& object_color);
  bool applyCollisionObjects(const std::vector<moveit_msgs::msg::CollisionObject>& collision_objects,
                             const std::vector<moveit_msgs::msg::ObjectColor>& object_colors = {});
  bool applyAttachedCollisionObject(const moveit_msgs::msg::AttachedCollisionObject& attached_collision_object);
  bool applyAttachedCollisionObjects(
      const std::vector<moveit_msgs::msg::AttachedCollisionObject>& attached_collision_objects);
  /// True when move_group accepted the scene (diff or full).
  bool applyPlanningScene(const moveit_msgs::msg::PlanningScene& planning_scene);

  /// Adds (or replaces) objects; applied synchronously.
  void addCollisionObjects(const std::vector<moveit_msgs::msg::CollisionObject>& collision_objects,
                           const std::vector<moveit_msgs::msg::ObjectColor>& object_colors = {});
  void removeCollisionObjects(const std::vector<std::string>& object_ids);

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace planning_interface
}  // namespace moveit
