#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <geometry_msgs/msg/pose.hpp>
#include <random_numbers/random_numbers.h>

#include "moveit/kinematics_base/kinematics_base.h"
#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit/robot_state/attached_body.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
MOVEIT_CLASS_FORWARD(RobotState);

/// Called during IK with candidate values of the group; false rejects them.
using GroupStateValidityCallbackFn = std::function<bool(RobotState* robot_state, const JointModelGroup* joint_group,
                                                        const double* joint_group_variable_values)>;

/// Positions (and optionally velocities, accelerations, efforts) of every
/// variable of a robot model, with lazily computed forward kinematics and
/// the bodies attached to its links.
///
/// Thread safety: a state is a per-thread workspace. Distinct states may be
/// used concurrently (they share only the immutable model); one state must
/// not be used from two threads at once, const calls included, because the
/// non-const getters refresh cached transforms.
///
/// Transforms follow MoveIt's dirty-flag rule: setters mark them stale,
/// update() / updateLinkTransforms() recompute them. The const getters of
/// transforms throw moveit::Exception when the transforms are stale rather
/// than hand out an outdated pose. Non-finite positions are stored as given;
/// satisfiesBounds() reports them as out of bounds and setFromIK() refuses a
/// non-finite pose.
class MOVEIT_CORE_PUBLIC RobotState
{
public:
  explicit RobotState(const RobotModelConstPtr& robot_model);
  ~RobotState();
  RobotState(const RobotState& other);
  RobotState& operator=(const RobotState& other);

  const RobotModelConstPtr& getRobotModel() const { return robot_model_; }
  std::size_t getVariableCount() const { return robot_model_->getVariableCount(); }
  const std::vector<std::string>& getVariableNames() const { return robot_model_->getVariableNames(); }
  /// Null (and an error log) when missing, as RobotModel::getLinkModel.
  const LinkModel* getLinkModel(const std::string& link) const { return robot_model_->getLinkModel(link); }
  const JointModel* getJointModel(const std::string& joint) const { return robot_model_->getJointModel(joint); }
  const JointModelGroup* getJointModelGroup(const std::string& group) const
  {
    return robot_model_->getJointModelGroup(group);
  }

  // ---- positions
  double* getVariablePositions() { return position_.data(); }
  const double* getVariablePositions() const { return position_.data(); }
  void setVariablePositions(const double* position);
  void setVariablePositions(const std::vector<double>& position);
  void setVariablePositions(const std::map<std::string, double>& variable_map);
  void setVariablePositions(const std::vector<std::string>& variable_names,
                            const std::vector<double>& variable_position);
  void setVariablePosition(const std::string& variable, double value)
  {
    setVariablePosition(robot_model_->getVariableIndex(variable), value);
  }
  void setVariablePosition(int index, double value);
  double getVariablePosition(const std::string& variable) const
  {
    return position_[robot_model_->getVariableIndex(variable)];
  }
  double getVariablePosition(int index) const { return position_[index]; }

  // ---- velocities, accelerations, efforts (allocated on first use, zero by default)
  bool hasVelocities() const { return has_velocity_; }
  double* getVariableVelocities();
  const double* getVariableVelocities() const { return velocity_.data(); }
  void zeroVelocities();
  void setVariableVelocities(const double* velocity);
  void setVariableVelocities(const std::vector<double>& velocity) { setVariableVelocities(velocity.data()); }
  void setVariableVelocity(const std::string& variable, double value)
  {
    setVariableVelocity(robot_model_->getVariableIndex(variable), value);
  }
  void setVariableVelocity(int index, double value);
  double getVariableVelocity(const std::string& variable) const
  {
    return getVariableVelocity(robot_model_->getVariableIndex(variable));
  }
  double getVariableVelocity(int index) const { return has_velocity_ ? velocity_[index] : 0.0; }

  bool hasAccelerations() const { return has_acceleration_; }
  double* getVariableAccelerations();
  const double* getVariableAccelerations() const { return acceleration_.data(); }
  void zeroAccelerations();
  void setVariableAccelerations(const double* acceleration);
  void setVariableAccelerations(const std::vector<double>& acceleration)
  {
    setVariableAccelerations(acceleration.data());
  }
  void setVariableAcceleration(const std::string& variable, double value)
  {
    setVariableAcceleration(robot_model_->getVariableIndex(variable), value);
  }
  void setVariableAcceleration(int index, double value);
  double getVariableAcceleration(const std::string& variable) const
  {
    return getVariableAcceleration(robot_model_->getVariableIndex(variable));
  }
  double getVariableAcceleration(int index) const { return has_acceleration_ ? acceleration_[index] : 0.0; }

  bool hasEffort() const { return has_effort_; }
  double* getVariableEffort();
  const double* getVariableEffort() const { return effort_.data(); }
  void zeroEffort();
  void setVariableEffort(const double* effort);
  void setVariableEffort(const std::vector<double>& effort) { setVariableEffort(effort.data()); }
  void setVariableEffort(int index, double value);
  double getVariableEffort(int index) const { return has_effort_ ? effort_[index] : 0.0; }
  /// Drops velocities, accelerations and efforts.
  void dropDynamics();

  // ---- joints
  void setJointPositions(const std::string& joint_name, const double* position)
  {
    setJointPositions(robot_model_->getJointModel(joint_name), position);
  }
  void setJointPositions(const std::string& joint_name, const std::vector<double>& position)
  {
    setJointPositions(robot_model_->getJointModel(joint_name), position.data());
  }
  void setJointPositions(const JointModel* joint, const double* position);
  void setJointPositions(const JointModel* joint, const std::vector<double>& position)
  {
    setJointPositions(joint, position.data());
  }
  /// Sets a joint's variables from the transform it should produce.
  void setJointPositions(const JointModel* joint, const Eigen::Isometry3d& transform);
  const double* getJointPositions(const std::string& joint_name) const
  {
    return getJointPositions(robot_model_->getJointModel(joint_name));
  }
  const double* getJointPositions(const JointModel* joint) const
  {
    return &position_[joint->getFirstVariableIndex()];
  }
  const double* getJointVelocities(const JointModel* joint) const
  {
    return &velocity_[joint->getFirstVariableIndex()];
  }
  const double* getJointAccelerations(const JointModel* joint) const
  {
    return &acceleration_[joint->getFirstVariableIndex()];
  }

  // ---- groups (values in the group's variable order)
  void setJointGroupPositions(const std::string& group, const double* values)
  {
    setJointGroupPositions(groupOrThrow(group), values);
  }
  void setJointGroupPositions(const std::string& group, const std::vector<double>& values)
  {
    setJointGroupPositions(groupOrThrow(group), values);
  }
  void setJointGroupPositions(const JointModelGroup* group, const double* values);
  /// values must hold at least the group's variable count; throws moveit::Exception otherwise.
  void setJointGroupPositions(const JointModelGroup* group, const std::vector<double>& values);
  void setJointGroupPositions(const JointModelGroup* group, const Eigen::VectorXd& values);
  void setJointGroupActivePositions(const JointModelGroup* group, const std::vector<double>& values);
  void copyJointGroupPositions(const std::string& group, std::vector<double>& values) const
  {
    copyJointGroupPositions(groupOrThrow(group), values);
  }
  void copyJointGroupPositions(const JointModelGroup* group, std::vector<double>& values) const;
  void copyJointGroupPositions(const JointModelGroup* group, double* values) const;
  void copyJointGroupPositions(const JointModelGroup* group, Eigen::VectorXd& values) const;

  void setJointGroupVelocities(const JointModelGroup* group, const std::vector<double>& values);
  void setJointGroupVelocities(const JointModelGroup* group, const double* values);
  void copyJointGroupVelocities(const std::string& group, std::vector<double>& values) const
  {
    copyJointGroupVelocities(groupOrThrow(group), values);
  }
  void copyJointGroupVelocities(const JointModelGroup* group, std::vector<double>& values) const;
  void copyJointGroupVelocities(const JointModelGroup* group, Eigen::VectorXd& values) const;
  void setJointGroupAccelerations(const JointModelGroup* group, const std::vector<double>& values);
  void setJointGroupAccelerations(const JointModelGroup* group, const double* values);
  void copyJointGroupAccelerations(const std::string& group, std::vector<double>& values) const
  {
    copyJointGroupAccelerations(groupOrThrow(group), values);
  }
  void copyJointGroupAccelerations(const JointModelGroup* group, std::vector<double>& values) const;
  void copyJointGroupAccelerations(const JointModelGroup* group, Eigen::VectorXd& values) const;

  // ---- forward kinematics
  /// Recomputes stale link and collision-body transforms (all of them when force).
  void update(bool force = false);
  void updateLinkTransforms();
  void updateCollisionBodyTransforms();
  bool dirty() const { return dirty_link_transforms_ || dirty_collision_body_transforms_; }
  bool dirtyLinkTransforms() const { return dirty_link_transforms_; }
  bool dirtyCollisionBodyTransforms() const { return dirty_collision_body_transforms_ || dirty_link_transforms_; }

  /// Pose of a link in the model frame. The string form throws
  /// moveit::Exception("Invalid link") for a name the model lacks.
  const Eigen::Isometry3d& getGlobalLinkTransform(const std::string& link_name);
  const Eigen::Isometry3d& getGlobalLinkTransform(const LinkModel* link);
  const Eigen::Isometry3d& getGlobalLinkTransform(const std::string& link_name) const;
  const Eigen::Isometry3d& getGlobalLinkTransform(const LinkModel* link) const;
  const Eigen::Isometry3d& getCollisionBodyTransform(const std::string& link_name, std::size_t index);
  const Eigen::Isometry3d& getCollisionBodyTransform(const LinkModel* link, std::size_t index);
  const Eigen::Isometry3d& getCollisionBodyTransform(const LinkModel* link, std::size_t index) const;
  /// Transform of the joint's variables (child frame in the joint frame).
  const Eigen::Isometry3d& getJointTransform(const JointModel* joint);
  const Eigen::Isometry3d& getJointTransform(const JointModel* joint) const;

  /// Pose in the model frame of a link, an attached body, or a subframe
  /// ("body/subframe"); the model frame itself is the identity. An unknown
  /// frame gives identity with *frame_found = false, or throws
  /// moveit::Exception when frame_found is null.
  const Eigen::Isometry3d& getFrameTransform(const std::string& frame_id, bool* frame_found = nullptr);
  const Eigen::Isometry3d& getFrameTransform(const std::string& frame_id, bool* frame_found = nullptr) const;
  bool knowsFrameTransform(const std::string& frame_id) const;

  /// 6 x n Jacobian (rows: linear x y z, angular x y z; 7 rows with the
  /// orientation as quaternion rates w x y z) of a point fixed in `link`,
  /// given in the link frame, for the group's variables, expressed in the
  /// frame of the group's root link. False when the group is not a chain of
  /// one-DOF joints, the link does not move with the group, or the state is
  /// not finite.
  bool getJacobian(const JointModelGroup* group, const LinkModel* link, const Eigen::Vector3d& reference_point_position,
                   Eigen::MatrixXd& jacobian, bool use_quaternion_representation = false);
  bool getJacobian(const JointModelGroup* group, const LinkModel* link, const Eigen::Vector3d& reference_point_position,
                   Eigen::MatrixXd& jacobian, bool use_quaternion_representation = false) const;
  /// Jacobian at the group's last link.
  Eigen::MatrixXd getJacobian(const JointModelGroup* group,
                              const Eigen::Vector3d& reference_point_position = Eigen::Vector3d(0.0, 0.0, 0.0));

  // ---- inverse kinematics
  /// IK for the group's solver tip; the pose is in the model frame. A
  /// timeout of 0 uses the solver's default. On success the group's
  /// variables hold the solution; on failure the state is unchanged.
  bool setFromIK(const JointModelGroup* group, const geometry_msgs::msg::Pose& pose, double timeout = 0.0,
                 const GroupStateValidityCallbackFn& constraint = GroupStateValidityCallbackFn(),
                 const kinematics::KinematicsQueryOptions& options = kinematics::KinematicsQueryOptions(),
                 const kinematics::KinematicsBase::IKCostFn& cost_function = kinematics::KinematicsBase::IKCostFn());
  /// IK for `tip`: the solver's tip, or a link, attached body or subframe rigidly attached to it.
  bool setFromIK(const JointModelGroup* group, const geometry_msgs::msg::Pose& pose, const std::string& tip,
                 double timeout = 0.0, const GroupStateValidityCallbackFn& constraint = GroupStateValidityCallbackFn(),
                 const kinematics::KinematicsQueryOptions& options = kinematics::KinematicsQueryOptions(),
                 const kinematics::KinematicsBase::IKCostFn& cost_function = kinematics::KinematicsBase::IKCostFn());
  bool setFromIK(const JointModelGroup* group, const Eigen::Isometry3d& pose, double timeout = 0.0,
                 const GroupStateValidityCallbackFn& constraint = GroupStateValidityCallbackFn(),
                 const kinematics::KinematicsQueryOptions& options = kinematics::KinematicsQueryOptions(),
                 const kinematics::KinematicsBase::IKCostFn& cost_function = kinematics::KinematicsBase::IKCostFn());
  bool setFromIK(const JointModelGroup* group, const Eigen::Isometry3d& pose, const std::string& tip,
                 double timeout = 0.0, const GroupStateValidityCallbackFn& constraint = GroupStateValidityCallbackFn(),
                 const kinematics::KinematicsQueryOptions& options = kinematics::KinematicsQueryOptions(),
                 const kinematics::KinematicsBase::IKCostFn& cost_function = kinematics::KinematicsBase::IKCostFn());

  // ---- sampling, bounds, distances
  void setToDefaultValues();
  /// Sets the group to a named state of the SRDF; false when there is none.
  bool setToDefaultValues(const JointModelGroup* group, const std::string& name);
  void setToRandomPositions();
  void setToRandomPositions(const JointModelGroup* group);
  void setToRandomPositions(const JointModelGroup* group, random_numbers::RandomNumberGenerator& rng);
  /// Each joint of the group uniformly within `distance` of the seed's value, clipped to its bounds.
  void setToRandomPositionsNearBy(const JointModelGroup* group, const RobotState& seed, double distance);
  void setToRandomPositionsNearBy(const JointModelGroup* group, const RobotState& seed, double distance,
                                  random_numbers::RandomNumberGenerator& rng);
  /// One distance per active joint of the group.
  void setToRandomPositionsNearBy(const JointModelGroup* group, const RobotState& seed,
                                  const std::vector<double>& distances);
  random_numbers::RandomNumberGenerator& getRandomNumberGenerator();

  /// True when every position is finite and within its bounds widened by margin.
  bool satisfiesBounds(double margin = 0.0) const;
  bool satisfiesBounds(const JointModelGroup* joint_group, double margin = 0.0) const;
  bool satisfiesBounds(const JointModel* joint, double margin = 0.0) const;
  /// Clamps into the bounds (wrapping continuous joints); a non-finite value becomes the joint's default.
  void enforceBounds();
  void enforceBounds(const JointModelGroup* joint_group);
  void enforceBounds(const JointModel* joint);
  void harmonizePositions();
  void harmonizePositions(const JointModelGroup* joint_group);
  /// Weighted sum of the joints' distances (angular for revolute joints, shortest way for continuous ones).
  double distance(const RobotState& other) const;
  double distance(const RobotState& other, const JointModelGroup* joint_group) const;
  double distance(const RobotState& other, const JointModel* joint) const;
  /// state = this + t * (to - this) joint by joint (shortest way for continuous joints).
  void interpolate(const RobotState& to, double t, RobotState& state) const;
  void interpolate(const RobotState& to, double t, RobotState& state, const JointModelGroup* joint_group) const;

  // ---- attached bodies
  void attachBody(std::unique_ptr<AttachedBody> attached_body);
  /// Takes ownership.
  void attachBody(AttachedBody* attached_body);
  void attachBody(const std::string& id, const Eigen::Isometry3d& pose, const std::vector<shapes::ShapeConstPtr>& shapes,
                  const EigenSTL::vector_Isometry3d& shape_poses, const std::set<std::string>& touch_links,
                  const std::string& link_name,
                  const trajectory_msgs::msg::JointTrajectory& detach_posture = trajectory_msgs::msg::JointTrajectory(),
                  const moveit::core::FixedTransformsMap& subframe_poses = moveit::core::FixedTransformsMap());
  void attachBody(const std::string& id, const Eigen::Isometry3d& pose, const std::vector<shapes::ShapeConstPtr>& shapes,
                  const EigenSTL::vector_Isometry3d& shape_poses, const std::vector<std::string>& touch_links,
                  const std::string& link_name,
                  const trajectory_msgs::msg::JointTrajectory& detach_posture = trajectory_msgs::msg::JointTrajectory(),
                  const moveit::core::FixedTransformsMap& subframe_poses = moveit::core::FixedTransformsMap());
  void getAttachedBodies(std::vector<const AttachedBody*>& attached_bodies) const;
  void getAttachedBodies(std::vector<const AttachedBody*>& attached_bodies, const JointModelGroup* group) const;
  void getAttachedBodies(std::vector<const AttachedBody*>& attached_bodies, const LinkModel* link_model) const;
  const AttachedBody* getAttachedBody(const std::string& name) const;
  bool hasAttachedBody(const std::string& id) const { return attached_body_map_.count(id) > 0; }
  /// False when no body has that name.
  bool clearAttachedBody(const std::string& id);
  void clearAttachedBodies();
  void clearAttachedBodies(const LinkModel* link);
  void clearAttachedBodies(const JointModelGroup* group);
  void setAttachedBodyUpdateCallback(const AttachedBodyCallback& callback) { attached_body_update_callback_ = callback; }

  void printStatePositions(std::ostream& out) const;

private:
  const JointModelGroup* groupOrThrow(const std::string& group) const;
  void markDirty() { dirty_link_transforms_ = true; dirty_collision_body_transforms_ = true; }
  void ensureVelocities();
  void ensureAccelerations();
  void ensureEffort();
  void updateMimic(const JointModelGroup* group);
  const LinkModel* linkOrThrow(const std::string& link_name) const;
  void checkFresh() const;
  bool computeJacobian(const JointModelGroup* group, const LinkModel* link, const Eigen::Vector3d& reference_point,
                       Eigen::MatrixXd& jacobian, bool use_quaternion_representation) const;
  /// Pose of `tip` relative to the solver's tip link when rigidly attached to it.
  bool tipOffset(const std::string& tip, const LinkModel* solver_tip, Eigen::Isometry3d& offset);

  RobotModelConstPtr robot_model_;
  std::vector<double> position_;
  std::vector<double> velocity_;
  std::vector<double> acceleration_;
  std::vector<double> effort_;
  bool has_velocity_;
  bool has_acceleration_;
  bool has_effort_;

  bool dirty_link_transforms_;
  bool dirty_collision_body_transforms_;
  EigenSTL::vector_Isometry3d variable_joint_transforms_;
  EigenSTL::vector_Isometry3d global_link_transforms_;
  EigenSTL::vector_Isometry3d global_collision_body_transforms_;

  std::map<std::string, std::unique_ptr<AttachedBody>> attached_body_map_;
  AttachedBodyCallback attached_body_update_callback_;
  std::unique_ptr<random_numbers::RandomNumberGenerator> rng_;
};

MOVEIT_CORE_PUBLIC std::ostream& operator<<(std::ostream& out, const RobotState& s);
}  // namespace core
}  // namespace moveit
