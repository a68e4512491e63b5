#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <srdfdom/model.h>

#include "moveit/kinematics_base/kinematics_base.h"
#include "moveit/robot_model/joint_model.h"
#include "moveit/robot_model/link_model.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
class RobotModel;
class JointModelGroup;

using SolverAllocatorFn = std::function<kinematics::KinematicsBasePtr(const JointModelGroup*)>;
using SolverAllocatorMapFn = std::map<const JointModelGroup*, SolverAllocatorFn>;
using JointModelGroupMap = std::map<std::string, JointModelGroup*>;
using JointModelGroupMapConst = std::map<std::string, const JointModelGroup*>;
using JointBoundsVector = std::vector<const JointModel::Bounds*>;

/// A named subset of the robot's joints (a planning group or an end effector),
/// as the SRDF defines it. Variables are listed in the order of the model.
class MOVEIT_CORE_PUBLIC JointModelGroup
{
public:
  struct KinematicsSolver
  {
    KinematicsSolver() : default_ik_timeout_(0.5)
    {
    }
    explicit operator bool() const { return allocator_ && !bijection_.empty() && solver_instance_; }
    void reset()
    {
      solver_instance_.reset();
      bijection_.clear();
    }
    SolverAllocatorFn allocator_;
    /// bijection_[i]: the group variable index of the solver's i-th joint.
    std::vector<unsigned int> bijection_;
    kinematics::KinematicsBasePtr solver_instance_;
    double default_ik_timeout_;
  };
  using KinematicsSolverMap = std::map<const JointModelGroup*, KinematicsSolver>;

  JointModelGroup(const std::string& name, const srdf::Model::Group& config,
                  const std::vector<const JointModel*>& joint_vector, const RobotModel* parent_model);
  ~JointModelGroup();

  const RobotModel& getParentModel() const { return *parent_model_; }
  const std::string& getName() const { return name_; }
  const srdf::Model::Group& getConfig() const { return config_; }

  bool hasJointModel(const std::string& joint) const { return joint_model_map_.count(joint) > 0; }
  bool hasLinkModel(const std::string& link) const { return link_model_map_.count(link) > 0; }
  /// Null (and an error log) for a joint outside the group.
  const JointModel* getJointModel(const std::string& name) const;
  const LinkModel* getLinkModel(const std::string& name) const;

  /// All joints, fixed and mimic ones included, in model order.
  const std::vector<const JointModel*>& getJointModels() const { return joint_model_vector_; }
  const std::vector<std::string>& getJointModelNames() const { return joint_model_name_vector_; }
  const std::vector<const JointModel*>& getActiveJointModels() const { return active_joint_model_vector_; }
  const std::vector<std::string>& getActiveJointModelNames() const { return active_joint_model_name_vector_; }
  const std::vector<const JointModel*>& getFixedJointModels() const { return fixed_joints_; }
  const std::vector<const JointModel*>& getMimicJointModels() const { return mimic_joints_; }
  const std::vector<const JointModel*>& getContinuousJointModels() const { return continuous_joint_model_vector_; }
  /// Joints of the group whose parent joint is outside the group.
  const std::vector<const JointModel*>& getJointRoots() const { return joint_roots_; }
  const JointModel* getCommonRoot() const { return common_root_; }

  /// Links whose parent joint is in the group, in model order.
  const std::vector<const LinkModel*>& getLinkModels() const { return link_model_vector_; }
  const std::vector<std::string>& getLinkModelNames() const { return link_model_name_vector_; }
  const std::vector<const LinkModel*>& getLinkModelsWithCollisionGeometry() const
  {
    return link_model_with_geometry_vector_;
  }
  const std::vector<std::string>& getLinkModelNamesWithCollisionGeometry() const
  {
    return link_model_with_geometry_name_vector_;
  }
  /// Links whose pose changes when the group's variables change (descendants included).
  const std::vector<const LinkModel*>& getUpdatedLinkModels() const { return updated_link_model_vector_; }
  const std::vector<std::string>& getUpdatedLinkModelNames() const { return updated_link_model_name_vector_; }
  const std::set<const LinkModel*>& getUpdatedLinkModelsSet() const { return updated_link_model_set_; }
  const std::vector<const LinkModel*>& getUpdatedLinkModelsWithGeometry() const
  {
    return updated_link_model_with_geometry_vector_;
  }
  const std::vector<std::string>& getUpdatedLinkModelsWithGeometryNames() const
  {
    return updated_link_model_with_geometry_name_vector_;
  }
  bool isLinkUpdated(const std::string& name) const { return updated_link_model_name_set_.count(name) > 0; }

  /// Variables of the group's non-fixed joints (mimic joints included), in model order.
  const std::vector<std::string>& getVariableNames() const { return variable_names_; }
  unsigned int getVariableCount() const { return variable_count_; }
  unsigned int getActiveVariableCount() const { return active_variable_count_; }
  /// Index in the robot state of each group variable.
  const std::vector<int>& getVariableIndexList() const { return variable_index_list_; }
  /// Index of a variable within the group; throws moveit::Exception for a variable outside it.
  int getVariableGroupIndex(const std::string& variable) const;
  const std::vector<std::string>& getDefaultStateNames() const { return default_states_names_; }
  void addDefaultState(const std::string& name, const std::map<std::string, double>& default_state);
  /// Values of a named state of the SRDF; false when the group has no such state.
  bool getVariableDefaultPositions(const std::string& name, std::map<std::string, double>& values) const;
  void getVariableDefaultPositions(std::map<std::string, double>& values) const;
  void getVariableDefaultPositions(std::vector<double>& values) const;
  void getVariableDefaultPositions(double* values) const;

  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values) const;
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, std::vector<double>& values) const;
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                        const double* near, double distance) const;
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, std::vector<double>& values,
                                        const std::vector<double>& near, double distance) const;
  /// Per active joint distance; distances.size() == getActiveJointModels().size().
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                        const double* near, const std::vector<double>& distances) const;

  /// Bounds of each active joint (pointers into the joints).
  const JointBoundsVector& getActiveJointModelsBounds() const { return active_joint_models_bounds_; }
  /// state: the group's variable values.
  bool satisfiesPositionBounds(const double* state, double margin = 0.0) const;
  bool enforcePositionBounds(double* state) const;
  double distance(const double* state1, const double* state2) const;
  void interpolate(const double* from, const double* to, double t, double* state) const;
  double getMaximumExtent() const;

  /// True when the joints form one serial chain from the group's root to its tip.
  bool isChain() const { return is_chain_; }
  bool isSingleDOFJoints() const { return is_single_dof_; }
  bool isContiguousWithinState() const { return is_contiguous_index_list_; }

  bool isSubgroup(const std::string& group) const { return subgroup_names_set_.count(group) > 0; }
  const std::vector<std::string>& getSubgroupNames() const { return subgroup_names_; }
  void getSubgroups(std::vector<const JointModelGroup*>& sub_groups) const;
  void setSubgroupNames(const std::vector<std::string>& subgroups);

  bool isEndEffector() const { return !end_effector_name_.empty(); }
  const std::string& getEndEffectorName() const { return end_effector_name_; }
  /// (parent group, parent link) of this end effector.
  const std::pair<std::string, std::string>& getEndEffectorParentGroup() const { return end_effector_parent_; }
  void setEndEffectorName(const std::string& name) { end_effector_name_ = name; }
  void setEndEffectorParent(const std::string& group, const std::string& link);
  /// End effectors attached to this group.
  const std::vector<std::string>& getAttachedEndEffectorNames() const { return attached_end_effector_names_; }
  void attachEndEffector(const std::string& eef_name);
  /// Parent links of the attached end effectors (the group's tips for IK).
  bool getEndEffectorTips(std::vector<const LinkModel*>& tips) const;
  bool getEndEffectorTips(std::vector<std::string>& tips) const;
  /// The single end-effector tip, or the chain's last link; null when ambiguous.
  const LinkModel* getOnlyOneEndEffectorTip() const;

  /// The kinematics solver of the group (null without one).
  const kinematics::KinematicsBaseConstPtr getSolverInstance() const
  {
    return group_kinematics_.first.solver_instance_;
  }
  const kinematics::KinematicsBasePtr& getSolverInstance() { return group_kinematics_.first.solver_instance_; }
  /// Creates the solver through the allocator (first) for this group.
  void setSolverAllocators(const SolverAllocatorFn& solver, const SolverAllocatorMapFn& solver_map = SolverAllocatorMapFn())
  {
    setSolverAllocators(std::make_pair(solver, solver_map));
  }
  void setSolverAllocators(const std::pair<SolverAllocatorFn, SolverAllocatorMapFn>& solvers);
  const std::pair<KinematicsSolver, KinematicsSolverMap>& getGroupKinematics() const { return group_kinematics_; }
  bool canSetStateFromIK(const std::string& tip) const;
  double getDefaultIKTimeout() const { return group_kinematics_.first.default_ik_timeout_; }
  void setDefaultIKTimeout(double ik_timeout);
  const std::vector<unsigned int>& getKinematicsSolverJointBijection() const
  {
    return group_kinematics_.first.bijection_;
  }

  void printGroupInfo(std::ostream& out) const;

private:
  bool computeIKIndexBijection(const std::vector<std::string>& ik_jnames, std::vector<unsigned int>& joint_bijection) const;

  const RobotModel* parent_model_;
  std::string name_;
  srdf::Model::Group config_;

  std::vector<const JointModel*> joint_model_vector_;
  std::vector<std::string> joint_model_name_vector_;
  std::vector<const JointModel*> active_joint_model_vector_;
  std::vector<std::string> active_joint_model_name_vector_;
  std::vector<const JointModel*> fixed_joints_;
  std::vector<const JointModel*> mimic_joints_;
  std::vector<const JointModel*> continuous_joint_model_vector_;
  std::vector<const JointModel*> joint_roots_;
  const JointModel* common_root_;
  std::map<std::string, const JointModel*> joint_model_map_;

  std::vector<std::string> variable_names_;
  std::set<std::string> variable_names_set_;
  std::map<std::string, int> joint_variables_index_map_;
  std::vector<int> variable_index_list_;
  std::vector<int> active_joint_model_start_index_;
  unsigned int variable_count_;
  unsigned int active_variable_count_;
  bool is_contiguous_index_list_;
  bool is_chain_;
  bool is_single_dof_;

  std::vector<const LinkModel*> link_model_vector_;
  std::vector<std::string> link_model_name_vector_;
  std::map<std::string, const LinkModel*> link_model_map_;
  std::vector<const LinkModel*> link_model_with_geometry_vector_;
  std::vector<std::string> link_model_with_geometry_name_vector_;
  std::vector<const LinkModel*> updated_link_model_vector_;
  std::set<const LinkModel*> updated_link_model_set_;
  std::vector<std::string> updated_link_model_name_vector_;
  std::set<std::string> updated_link_model_name_set_;
  std::vector<const LinkModel*> updated_link_model_with_geometry_vector_;
  std::vector<std::string> updated_link_model_with_geometry_name_vector_;

  JointBoundsVector active_joint_models_bounds_;

  std::vector<std::string> subgroup_names_;
  std::set<std::string> subgroup_names_set_;
  std::string end_effector_name_;
  std::pair<std::string, std::string> end_effector_parent_;
  std::vector<std::string> attached_end_effector_names_;

  std::map<std::string, std::map<std::string, double>> default_states_;
  std::vector<std::string> default_states_names_;

  std::pair<KinematicsSolver, KinematicsSolverMap> group_kinematics_;
};
}  // namespace core
}  // namespace moveit
