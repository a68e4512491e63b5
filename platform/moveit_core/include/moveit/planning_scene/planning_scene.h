#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <moveit_msgs/msg/allowed_collision_matrix.hpp>
#include <moveit_msgs/msg/attached_collision_object.hpp>
#include <moveit_msgs/msg/collision_object.hpp>
#include <moveit_msgs/msg/planning_scene.hpp>
#include <moveit_msgs/msg/planning_scene_components.hpp>
#include <moveit_msgs/msg/planning_scene_world.hpp>
#include <moveit_msgs/msg/robot_state.hpp>
#include <moveit_msgs/msg/robot_trajectory.hpp>
#include <object_recognition_msgs/msg/object_type.hpp>
#include <octomap_msgs/msg/octomap.hpp>
#include <octomap_msgs/msg/octomap_with_pose.hpp>
#include <std_msgs/msg/color_rgba.hpp>

#include "moveit/collision_detection/collision_common.h"
#include "moveit/collision_detection/collision_env.h"
#include "moveit/collision_detection/collision_matrix.h"
#include "moveit/collision_detection/world.h"
#include "moveit/collision_detection/world_diff.h"
#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit/transforms/transforms.h"
#include "moveit_core/visibility_control.hpp"

namespace octomap
{
class OcTree;
}

namespace robot_trajectory
{
class RobotTrajectory;
}

namespace planning_scene
{
MOVEIT_CLASS_FORWARD(PlanningScene);

/// Extra validity test of a state (second argument: verbose).
using StateFeasibilityFn = std::function<bool(const moveit::core::RobotState&, bool)>;
using ObjectColorMap = std::map<std::string, std_msgs::msg::ColorRGBA>;
using ObjectTypeMap = std::map<std::string, object_recognition_msgs::msg::ObjectType>;

/// A robot in its world: the robot model, the current state (with attached
/// bodies), the world's objects, the allowed collision matrix (from the SRDF's
/// disabled collisions at first) and collision environments for checks.
///
/// Robot-world checks use link padding and scale (getCollisionEnvNonConst());
/// self-collision checks use the unpadded geometry.
///
/// A diff() is a child scene that starts as a copy of its parent and records
/// what is changed in it afterwards; pushDiffs() applies those changes to
/// another scene and getPlanningSceneDiffMsg() describes them. Changes made
/// to the parent after diff() are not seen by the child. clone() gives a fully
/// independent copy (octree objects share their tree, which is never changed
/// in place).
///
/// Thread safety: the const checks may run concurrently on one scene (and on
/// distinct scenes); anything that changes the scene must not overlap with
/// other use of it.
class MOVEIT_CORE_PUBLIC PlanningScene : public std::enable_shared_from_this<PlanningScene>
{
public:
  explicit PlanningScene(const moveit::core::RobotModelConstPtr& robot_model,
                         const collision_detection::WorldPtr& world = std::make_shared<collision_detection::World>());
  PlanningScene(const urdf::ModelInterfaceSharedPtr& urdf_model, const srdf::ModelConstSharedPtr& srdf_model,
                const collision_detection::WorldPtr& world = std::make_shared<collision_detection::World>());
  ~PlanningScene();
  PlanningScene(const PlanningScene&) = delete;
  PlanningScene& operator=(const PlanningScene&) = delete;

  /// The world object id of the occupancy map.
  static const std::string OCTOMAP_NS;  // "<octomap>"
  static const std::string DEFAULT_SCENE_NAME;  // "(noname)"

  const std::string& getName() const { return name_; }
  void setName(const std::string& name) { name_ = name; }

  /// A child scene recording its changes.
  PlanningScenePtr diff() const;
  /// A child scene with the diff message applied.
  PlanningScenePtr diff(const moveit_msgs::msg::PlanningScene& msg) const;
  const PlanningSceneConstPtr& getParent() const { return parent_; }
  /// Forgets the parent; the scene keeps what it holds.
  void decoupleParent();
  /// Applies this scene's recorded changes to another scene.
  void pushDiffs(const PlanningScenePtr& scene);
  /// Forgets the recorded changes.
  void clearDiffs();
  /// A full, independent copy.
  static PlanningScenePtr clone(const PlanningSceneConstPtr& scene);

  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }
  const std::string& getPlanningFrame() const { return robot_model_->getModelFrame(); }

  // ---- state
  /// The current state, transforms up to date.
  const moveit::core::RobotState& getCurrentState() const;
  /// The current state for changing; counts as changed for diffs.
  moveit::core::RobotState& getCurrentStateNonConst();
  /// A copy of the current state with the message applied.
  moveit::core::RobotStatePtr getCurrentStateUpdated(const moveit_msgs::msg::RobotState& update) const;
  /// Applies joint values and attached bodies of the message (a full message
  /// replaces the attached bodies). Malformed messages are refused with an error log.
  void setCurrentState(const moveit_msgs::msg::RobotState& state);
  /// Copies positions (velocities etc. as well) and attached bodies.
  void setCurrentState(const moveit::core::RobotState& state);
  void setAttachedBodyUpdateCallback(const moveit::core::AttachedBodyCallback& callback);

  // ---- frames
  /// Pose in the planning frame of a link, attached body, subframe, world
  /// object, object subframe or fixed scene frame; identity (error log) when unknown.
  const Eigen::Isometry3d& getFrameTransform(const std::string& id) const;
  const Eigen::Isometry3d& getFrameTransform(const moveit::core::RobotState& state, const std::string& id) const;
  bool knowsFrameTransform(const std::string& id) const;
  bool knowsFrameTransform(const moveit::core::RobotState& state, const std::string& id) const;
  /// The frames above as a kinematic_constraints::FrameResolverFn, for
  /// constraints given in them; the scene must outlive it.
  std::function<bool(const std::string& frame, Eigen::Isometry3d& pose)> getFrameResolver() const;
  /// Frames fixed in the planning frame, from the scene message's fixed_frame_transforms.
  const moveit::core::FixedTransformsMap& getFixedFrameTransforms() const { return fixed_frames_; }

  // ---- collision environments, world and ACM
  const std::string& getCollisionDetectorName() const;
  const collision_detection::CollisionEnvConstPtr& getCollisionEnv() const { return cenv_const_; }
  const collision_detection::CollisionEnvConstPtr& getCollisionEnvUnpadded() const { return cenv_unpadded_const_; }
  /// The padded environment, for setting link padding and scale; counts as changed for diffs.
  const collision_detection::CollisionEnvPtr& getCollisionEnvNonConst();
  const collision_detection::WorldConstPtr& getWorld() const { return world_const_; }
  const collision_detection::WorldPtr& getWorldNonConst() { return world_; }
  const collision_detection::AllowedCollisionMatrix& getAllowedCollisionMatrix() const { return acm_; }
  /// Counts as changed for diffs.
  collision_detection::AllowedCollisionMatrix& getAllowedCollisionMatrixNonConst();
  void setAllowedCollisionMatrix(const collision_detection::AllowedCollisionMatrix& acm);

  // ---- collision checks (self + world; padding on robot-world only)
  void checkCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res);
  void checkCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res) const;
  void checkCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res,
                      const moveit::core::RobotState& robot_state) const;
  void checkCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res,
                      const moveit::core::RobotState& robot_state,
                      const collision_detection::AllowedCollisionMatrix& acm) const;
  /// The same without padding or scale.
  void checkCollisionUnpadded(const collision_detection::CollisionRequest& req,
                              collision_detection::CollisionResult& res) const;
  void checkCollisionUnpadded(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res,
                              const moveit::core::RobotState& robot_state) const;
  void checkCollisionUnpadded(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res,
                              const moveit::core::RobotState& robot_state,
                              const collision_detection::AllowedCollisionMatrix& acm) const;
  void checkSelfCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res);
  void checkSelfCollision(const collision_detection::CollisionRequest& req,
                          collision_detection::CollisionResult& res) const;
  void checkSelfCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res,
                          const moveit::core::RobotState& robot_state) const;
  void checkSelfCollision(const collision_detection::CollisionRequest& req, collision_detection::CollisionResult& res,
                          const moveit::core::RobotState& robot_state,
                          const collision_detection::AllowedCollisionMatrix& acm) const;
  /// Contacts (up to 1000, every pair) of the current or a given state.
  void getCollidingPairs(collision_detection::ContactMap& contacts) const;
  void getCollidingPairs(collision_detection::ContactMap& contacts, const moveit::core::RobotState& robot_state,
                         const collision_detection::AllowedCollisionMatrix& acm, const std::string& group_name = "") const;
  void getCollidingLinks(std::vector<std::string>& links) const;
  void getCollidingLinks(std::vector<std::string>& links, const moveit::core::RobotState& robot_state) const;
  /// Smallest distance between the robot and the world (padded geometry).
  double distanceToCollision(const moveit::core::RobotState& robot_state) const;
  double distanceToCollisionUnpadded(const moveit::core::RobotState& robot_state) const;

  // ---- validity
  bool isStateColliding(const std::string& group = "", bool verbose = false) const;
  bool isStateColliding(const moveit::core::RobotState& state, const std::string& group = "",
                        bool verbose = false) const;
  bool isStateColliding(const moveit_msgs::msg::RobotState& state, const std::string& group = "",
                        bool verbose = false) const;
  void setStateFeasibilityPredicate(const StateFeasibilityFn& fn) { feasibility_ = fn; }
  const StateFeasibilityFn& getStateFeasibilityPredicate() const { return feasibility_; }
  bool isStateFeasible(const moveit::core::RobotState& state, bool verbose = false) const;
  /// Free of collisions and feasible.
  bool isStateValid(const moveit::core::RobotState& state, const std::string& group = "", bool verbose = false) const;
  bool isStateValid(const moveit_msgs::msg::RobotState& state, const std::string& group = "",
                    bool verbose = false) const;
  /// Every waypoint valid. The waypoints are joint values applied on top of
  /// the start state (itself applied on top of the current state). With
  /// invalid_index every invalid waypoint is listed; without it the check
  /// stops at the first. A trajectory naming unknown joints, or with points
  /// of the wrong size, is invalid.
  bool isPathValid(const moveit_msgs::msg::RobotState& start_state, const moveit_msgs::msg::RobotTrajectory& trajectory,
                   const std::string& group = "", bool verbose = false,
                   std::vector<std::size_t>* invalid_index = nullptr) const;
  bool isPathValid(const robot_trajectory::RobotTrajectory& trajectory, const std::string& group = "",
                   bool verbose = false, std::vector<std::size_t>* invalid_index = nullptr) const;

  // ---- messages
  void getPlanningSceneMsg(moveit_msgs::msg::PlanningScene& scene) const;
  void getPlanningSceneMsg(moveit_msgs::msg::PlanningScene& scene,
                           const moveit_msgs::msg::PlanningSceneComponents& comp) const;
  /// What changed since diff() (or creation, or clearDiffs()), as a diff message.
  void getPlanningSceneDiffMsg(moveit_msgs::msg::PlanningScene& scene) const;
  /// Replaces the scene's content with the message's.
  bool setPlanningSceneMsg(const moveit_msgs::msg::PlanningScene& scene);
  /// Applies a diff message.
  bool setPlanningSceneDiffMsg(const moveit_msgs::msg::PlanningScene& scene);
  /// setPlanningSceneDiffMsg or setPlanningSceneMsg, as the message's is_diff says.
  bool usePlanningSceneMsg(const moveit_msgs::msg::PlanningScene& scene);

  /// ADD (replaces), APPEND, MOVE and REMOVE (empty id: every object) of a
  /// world object; poses are in header.frame_id (empty: the planning frame).
  bool processCollisionObjectMsg(const moveit_msgs::msg::CollisionObject& object);
  /// ADD/APPEND attaches (geometry in header.frame_id, the link's frame when
  /// empty, or taken from the world object of that id when the message has no
  /// geometry); REMOVE detaches and puts the body back into the world at its
  /// current pose (empty id: every body, of link_name if given).
  bool processAttachedCollisionObjectMsg(const moveit_msgs::msg::AttachedCollisionObject& object);
  bool processPlanningSceneWorldMsg(const moveit_msgs::msg::PlanningSceneWorld& world);
  /// Replaces the occupancy map (an empty map removes it).
  void processOctomapMsg(const octomap_msgs::msg::OctomapWithPose& map);
  void processOctomapMsg(const octomap_msgs::msg::Octomap& map);
  void processOctomapPtr(const std::shared_ptr<const octomap::OcTree>& octree, const Eigen::Isometry3d& t);
  /// Every world object but the occupancy map.
  void removeAllCollisionObjects();

  bool getCollisionObjectMsg(moveit_msgs::msg::CollisionObject& collision_obj, const std::string& ns) const;
  void getCollisionObjectMsgs(std::vector<moveit_msgs::msg::CollisionObject>& collision_objs) const;
  bool getAttachedCollisionObjectMsg(moveit_msgs::msg::AttachedCollisionObject& attached_collision_obj,
                                     const std::string& ns) const;
  void getAttachedCollisionObjectMsgs(
      std::vector<moveit_msgs::msg::AttachedCollisionObject>& attached_collision_objs) const;
  bool getOctomapMsg(octomap_msgs::msg::OctomapWithPose& octomap) const;

  // ---- object colors and types
  bool hasObjectColor(const std::string& id) const { return object_colors_.count(id) > 0; }
  const std_msgs::msg::ColorRGBA& getObjectColor(const std::string& id) const;
  void setObjectColor(const std::string& id, const std_msgs::msg::ColorRGBA& color);
  void removeObjectColor(const std::string& id);
  void getKnownObjectColors(ObjectColorMap& kc) const { kc = object_colors_; }
  bool hasObjectType(const std::string& id) const { return object_types_.count(id) > 0; }
  const object_recognition_msgs::msg::ObjectType& getObjectType(const std::string& id) const;
  void setObjectType(const std::string& id, const object_recognition_msgs::msg::ObjectType& type);
  void removeObjectType(const std::string& id);

  void printKnownObjects(std::ostream& out = std::cout) const;

private:
  struct CopyTag
  {
  };
  PlanningScene(const PlanningScene& other, CopyTag);
  void initialize();
  bool addObjectFromMsg(const moveit_msgs::msg::CollisionObject& object, bool append);
  bool shapesFromMsg(const moveit_msgs::msg::CollisionObject& object, std::vector<shapes::ShapeConstPtr>& shapes,
                     EigenSTL::vector_Isometry3d& poses) const;
  bool objectPoseFromMsg(const moveit_msgs::msg::CollisionObject& object, Eigen::Isometry3d& pose) const;
  void detachToWorld(const moveit::core::AttachedBody& body);
  void fillCollisionObjectMsg(const collision_detection::World::Object& obj,
                              moveit_msgs::msg::CollisionObject& msg) const;

  std::string name_;
  PlanningSceneConstPtr parent_;
  moveit::core::RobotModelConstPtr robot_model_;
  moveit::core::RobotStatePtr robot_state_;
  moveit::core::AttachedBodyCallback current_state_attached_body_callback_;
  collision_detection::WorldPtr world_;
  collision_detection::WorldConstPtr world_const_;
  collision_detection::WorldDiffPtr world_diff_;
  collision_detection::CollisionEnvPtr cenv_;
  collision_detection::CollisionEnvConstPtr cenv_const_;
  collision_detection::CollisionEnvPtr cenv_unpadded_;
  collision_detection::CollisionEnvConstPtr cenv_unpadded_const_;
  collision_detection::AllowedCollisionMatrix acm_;
  moveit::core::FixedTransformsMap fixed_frames_;
  ObjectColorMap object_colors_;
  ObjectTypeMap object_types_;
  StateFeasibilityFn feasibility_;

  // what changed since the last clearDiffs(), for diff messages and pushDiffs()
  bool state_changed_ = false;
  bool acm_changed_ = false;
  bool padding_changed_ = false;
  bool frames_changed_ = false;
  bool colors_changed_ = false;
};
}  // namespace planning_scene
