#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <srdfdom/model.h>
#include <urdf_model/model.h>
#include <urdf_world/types.h>

#include "moveit/exceptions/exceptions.h"
#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/fixed_joint_model.h"
#include "moveit/robot_model/floating_joint_model.h"
#include "moveit/robot_model/joint_model.h"
#include "moveit/robot_model/joint_model_group.h"
#include "moveit/robot_model/link_model.h"
#include "moveit/robot_model/planar_joint_model.h"
#include "moveit/robot_model/prismatic_joint_model.h"
#include "moveit/robot_model/revolute_joint_model.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
MOVEIT_CLASS_FORWARD(RobotModel);

/// The kinematic model of a robot: links, joints, variables and groups, built
/// from a URDF and an SRDF. Immutable and shared between threads once built
/// (the loader may still adjust bounds and solvers before sharing it).
///
/// Construction throws moveit::ConstructException naming the element at
/// fault: a URDF without a root link, an SRDF group that is empty or not a
/// tree, a chain whose tip is not below its base, an end effector or state
/// that names what the model lacks.
class MOVEIT_CORE_PUBLIC RobotModel
{
public:
  RobotModel(const urdf::ModelInterfaceSharedPtr& urdf_model, const srdf::ModelConstSharedPtr& srdf_model);
  ~RobotModel();
  RobotModel(const RobotModel&) = delete;
  RobotModel& operator=(const RobotModel&) = delete;

  const std::string& getName() const { return model_name_; }
  /// The frame every global transform is expressed in (the root link, or the virtual joint's parent frame).
  const std::string& getModelFrame() const { return model_frame_; }
  bool isEmpty() const { return root_link_ == nullptr; }
  const urdf::ModelInterfaceSharedPtr& getURDF() const { return urdf_; }
  const srdf::ModelConstSharedPtr& getSRDF() const { return srdf_; }

  const JointModel* getRootJoint() const { return root_joint_; }
  const std::string& getRootJointName() const;
  const LinkModel* getRootLink() const { return root_link_; }
  const std::string& getRootLinkName() const;

  bool hasJointModel(const std::string& name) const { return joint_model_map_.count(name) > 0; }
  /// Null and an error log when missing.
  const JointModel* getJointModel(const std::string& name) const;
  const JointModel* getJointModel(int index) const;
  JointModel* getJointModel(const std::string& name);
  const std::vector<const JointModel*>& getJointModels() const { return joint_model_vector_const_; }
  const std::vector<JointModel*>& getJointModels() { return joint_model_vector_; }
  const std::vector<std::string>& getJointModelNames() const { return joint_model_names_vector_; }
  /// Joints with variables that are not mimic joints.
  const std::vector<const JointModel*>& getActiveJointModels() const { return active_joint_model_vector_const_; }
  const std::vector<const JointModel*>& getSingleDOFJointModels() const { return single_dof_joints_; }
  const std::vector<const JointModel*>& getMultiDOFJointModels() const { return multi_dof_joints_; }
  const std::vector<const JointModel*>& getContinuousJointModels() const { return continuous_joint_model_vector_; }
  const std::vector<const JointModel*>& getMimicJointModels() const { return mimic_joints_; }
  std::size_t getJointModelCount() const { return joint_model_vector_.size(); }

  bool hasLinkModel(const std::string& name) const { return link_model_map_.count(name) > 0; }
  /// Null and an error log when missing (has_link reports it without the log).
  const LinkModel* getLinkModel(const std::string& name, bool* has_link = nullptr) const;
  const LinkModel* getLinkModel(int index, bool* has_link = nullptr) const;
  LinkModel* getLinkModel(const std::string& name, bool* has_link = nullptr);
  /// Links in depth-first order from the root: a parent comes before its children.
  const std::vector<const LinkModel*>& getLinkModels() const { return link_model_vector_const_; }
  const std::vector<std::string>& getLinkModelNames() const { return link_model_names_vector_; }
  const std::vector<const LinkModel*>& getLinkModelsWithCollisionGeometry() const
  {
    return link_models_with_collision_geometry_vector_;
  }
  const std::vector<std::string>& getLinkModelNamesWithCollisionGeometry() const
  {
    return link_model_names_with_collision_geometry_vector_;
  }
  std::size_t getLinkModelCount() const { return link_model_vector_.size(); }
  std::size_t getLinkGeometryCount() const { return link_geometry_count_; }
  /// The nearest ancestor (or the link itself) whose parent joint moves.
  static const LinkModel* getRigidlyConnectedParentLinkModel(const LinkModel* link);

  const std::vector<std::string>& getVariableNames() const { return variable_names_; }
  std::size_t getVariableCount() const { return variable_count_; }
  /// Throws moveit::Exception for a name that is not a variable.
  int getVariableIndex(const std::string& variable) const;
  bool hasVariable(const std::string& variable) const { return variable_index_map_.count(variable) > 0; }
  const JointModel* getJointOfVariable(int variable_index) const { return joints_of_variable_[variable_index]; }
  const JointModel* getJointOfVariable(const std::string& variable) const
  {
    return joints_of_variable_[getVariableIndex(variable)];
  }
  const VariableBounds& getVariableBounds(const std::string& variable) const
  {
    return getJointOfVariable(variable)->getVariableBounds(variable);
  }
  const JointBoundsVector& getActiveJointModelsBounds() const { return active_joint_models_bounds_; }
  void getVariableDefaultPositions(double* values) const;
  void getVariableDefaultPositions(std::vector<double>& values) const;
  void getVariableDefaultPositions(std::map<std::string, double>& values) const;
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values) const;
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, std::vector<double>& values) const;

  bool satisfiesPositionBounds(const double* state, double margin = 0.0) const;
  void enforcePositionBounds(double* state) const;
  /// Propagates the leaders' values to their mimic joints.
  void updateMimicJoints(double* values) const;
  double distance(const double* state1, const double* state2) const;
  void interpolate(const double* from, const double* to, double t, double* state) const;
  double getMaximumExtent() const { return getMaximumExtent(active_joint_models_bounds_); }
  double getMaximumExtent(const JointBoundsVector& active_joint_bounds) const;

  bool hasJointModelGroup(const std::string& group) const { return joint_model_group_map_.count(group) > 0; }
  /// Null and an error log when missing.
  const JointModelGroup* getJointModelGroup(const std::string& name) const;
  JointModelGroup* getJointModelGroup(const std::string& name);
  const std::vector<const JointModelGroup*>& getJointModelGroups() const { return joint_model_groups_const_; }
  const std::vector<JointModelGroup*>& getJointModelGroups() { return joint_model_groups_; }
  const std::vector<std::string>& getJointModelGroupNames() const { return joint_model_group_names_; }

  bool hasEndEffector(const std::string& eef) const { return end_effectors_map_.count(eef) > 0; }
  const JointModelGroup* getEndEffector(const std::string& name) const;
  JointModelGroup* getEndEffector(const std::string& name);
  const std::vector<const JointModelGroup*>& getEndEffectors() const { return end_effectors_; }

  /// The deepest joint that is an ancestor of (or equal to) both joints.
  const JointModel* getCommonRoot(const JointModel* a, const JointModel* b) const;

  /// Gives each named group the solver its allocator creates.
  void setKinematicsAllocators(const std::map<std::string, SolverAllocatorFn>& allocators);

  void printModelInfo(std::ostream& out) const;

private:
  void buildModel(const urdf::ModelInterface& urdf_model, const srdf::Model& srdf_model);
  JointModel* buildRecursive(LinkModel* parent, const urdf::Link* urdf_link, const srdf::Model& srdf_model);
  JointModel* constructJointModel(const urdf::Joint* urdf_joint, const urdf::Link* child_link,
                                  const srdf::Model& srdf_model);
  void buildMimic(const urdf::ModelInterface& urdf_model);
  void buildGroups(const srdf::Model& srdf_model);
  void addJointModelGroup(const srdf::Model::Group& group, const srdf::Model& srdf_model);
  void buildGroupStates(const srdf::Model& srdf_model);
  void buildGroupsInfoEndEffectors(const srdf::Model& srdf_model);
  void computeDescendants();
  void computeFixedTransforms(const LinkModel* link, const Eigen::Isometry3d& transform,
                              LinkTransformMap& associated_transforms);

  std::string model_name_;
  std::string model_frame_;
  srdf::ModelConstSharedPtr srdf_;
  urdf::ModelInterfaceSharedPtr urdf_;

  LinkModel* root_link_;
  std::map<std::string, LinkModel*> link_model_map_;
  std::vector<LinkModel*> link_model_vector_;
  std::vector<const LinkModel*> link_model_vector_const_;
  std::vector<std::string> link_model_names_vector_;
  std::vector<const LinkModel*> link_models_with_collision_geometry_vector_;
  std::vector<std::string> link_model_names_with_collision_geometry_vector_;
  std::size_t link_geometry_count_;

  JointModel* root_joint_;
  std::map<std::string, JointModel*> joint_model_map_;
  std::vector<JointModel*> joint_model_vector_;
  std::vector<const JointModel*> joint_model_vector_const_;
  std::vector<std::string> joint_model_names_vector_;
  std::vector<JointModel*> active_joint_model_vector_;
  std::vector<const JointModel*> active_joint_model_vector_const_;
  std::vector<const JointModel*> single_dof_joints_;
  std::vector<const JointModel*> multi_dof_joints_;
  std::vector<const JointModel*> continuous_joint_model_vector_;
  std::vector<const JointModel*> mimic_joints_;

  std::vector<std::string> variable_names_;
  std::size_t variable_count_;
  std::map<std::string, int> variable_index_map_;
  std::vector<const JointModel*> joints_of_variable_;
  JointBoundsVector active_joint_models_bounds_;

  std::map<std::string, JointModelGroup*> joint_model_group_map_;
  std::vector<JointModelGroup*> joint_model_groups_;
  std::vector<const JointModelGroup*> joint_model_groups_const_;
  std::vector<std::string> joint_model_group_names_;
  std::map<std::string, JointModelGroup*> end_effectors_map_;
  std::vector<const JointModelGroup*> end_effectors_;
};
}  // namespace core
}  // namespace moveit
