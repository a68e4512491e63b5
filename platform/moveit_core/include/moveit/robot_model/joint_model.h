#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "moveit_core/visibility_control.hpp"

namespace random_numbers
{
class RandomNumberGenerator;
}

namespace moveit
{
namespace core
{
class LinkModel;
class JointModel;
class JointModelGroup;

/// Position, velocity and acceleration bounds of one variable.
struct MOVEIT_CORE_PUBLIC VariableBounds
{
  VariableBounds()
    : min_position_(0.0)
    , max_position_(0.0)
    , position_bounded_(false)
    , min_velocity_(0.0)
    , max_velocity_(0.0)
    , velocity_bounded_(false)
    , min_acceleration_(0.0)
    , max_acceleration_(0.0)
    , acceleration_bounded_(false)
    , min_jerk_(0.0)
    , max_jerk_(0.0)
    , jerk_bounded_(false)
  {
  }

  double min_position_;
  double max_position_;
  bool position_bounded_;

  double min_velocity_;
  double max_velocity_;
  bool velocity_bounded_;

  double min_acceleration_;
  double max_acceleration_;
  bool acceleration_bounded_;

  double min_jerk_;
  double max_jerk_;
  bool jerk_bounded_;
};

/// A joint of the robot: the variables it contributes to a state and the
/// transform they produce. Owned by the RobotModel and immutable once the
/// model is built (bounds may still be overridden while loading).
class MOVEIT_CORE_PUBLIC JointModel
{
public:
  enum JointType
  {
    UNKNOWN,
    REVOLUTE,
    PRISMATIC,
    PLANAR,
    FLOATING,
    FIXED
  };

  using Bounds = std::vector<VariableBounds>;

  explicit JointModel(const std::string& name);
  virtual ~JointModel();

  const std::string& getName() const { return name_; }
  JointType getType() const { return type_; }
  std::string getTypeName() const;

  const LinkModel* getParentLinkModel() const { return parent_link_model_; }
  const LinkModel* getChildLinkModel() const { return child_link_model_; }
  void setParentLinkModel(const LinkModel* link) { parent_link_model_ = link; }
  void setChildLinkModel(const LinkModel* link) { child_link_model_ = link; }

  /// Full variable names (joint name, or joint name + "/x" etc. for multi-DOF joints).
  const std::vector<std::string>& getVariableNames() const { return variable_names_; }
  /// Variable names without the joint prefix ("x", "y", "theta"; empty for one-DOF joints).
  const std::vector<std::string>& getLocalVariableNames() const { return local_variable_names_; }
  std::size_t getVariableCount() const { return variable_names_.size(); }
  int getFirstVariableIndex() const { return first_variable_index_; }
  void setFirstVariableIndex(int index) { first_variable_index_ = index; }
  int getJointIndex() const { return joint_index_; }
  void setJointIndex(int index) { joint_index_ = index; }
  /// Index of a variable within this joint; throws moveit::Exception for a name it lacks.
  int getLocalVariableIndex(const std::string& variable) const;
  bool hasVariable(const std::string& variable) const;

  virtual unsigned int getStateSpaceDimension() const = 0;

  /// Default values: 0 when within bounds, else the middle of the bounds.
  void getVariableDefaultPositions(double* values) const { getVariableDefaultPositions(values, variable_bounds_); }
  virtual void getVariableDefaultPositions(double* values, const Bounds& other_bounds) const = 0;

  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values) const
  {
    getVariableRandomPositions(rng, values, variable_bounds_);
  }
  virtual void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                          const Bounds& other_bounds) const = 0;
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                        const double* near, double distance) const
  {
    getVariableRandomPositionsNearBy(rng, values, variable_bounds_, near, distance);
  }
  virtual void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                                const Bounds& other_bounds, const double* near,
                                                double distance) const = 0;

  /// True when every value is finite and within the bounds widened by margin.
  bool satisfiesPositionBounds(const double* values, double margin = 0.0) const
  {
    return satisfiesPositionBounds(values, variable_bounds_, margin);
  }
  virtual bool satisfiesPositionBounds(const double* values, const Bounds& other_bounds, double margin) const = 0;
  bool satisfiesVelocityBounds(const double* values, double margin = 0.0) const;
  bool satisfiesAccelerationBounds(const double* values, double margin = 0.0) const;

  /// Brings values within the bounds; a non-finite value becomes the default
  /// position. Returns true when something changed.
  bool enforcePositionBounds(double* values) const { return enforcePositionBounds(values, variable_bounds_); }
  virtual bool enforcePositionBounds(double* values, const Bounds& other_bounds) const = 0;
  bool enforceVelocityBounds(double* values) const;
  /// Wraps continuous joints into [-pi, pi]; true when something changed.
  virtual bool harmonizePosition(double* /*values*/, const Bounds& /*other_bounds*/) const { return false; }
  bool harmonizePosition(double* values) const { return harmonizePosition(values, variable_bounds_); }

  virtual double distance(const double* value1, const double* value2) const = 0;
  virtual void interpolate(const double* from, const double* to, double t, double* state) const = 0;
  virtual double getMaximumExtent(const Bounds& other_bounds) const = 0;
  double getMaximumExtent() const { return getMaximumExtent(variable_bounds_); }
  double getDistanceFactor() const { return distance_factor_; }
  void setDistanceFactor(double factor) { distance_factor_ = factor; }

  /// The transform of the child link's frame relative to the joint frame for these values.
  virtual void computeTransform(const double* joint_values, Eigen::Isometry3d& transf) const = 0;
  virtual void computeVariablePositions(const Eigen::Isometry3d& transform, double* joint_values) const = 0;

  const VariableBounds& getVariableBounds(const std::string& variable) const;
  const Bounds& getVariableBounds() const { return variable_bounds_; }
  void setVariableBounds(const std::string& variable, const VariableBounds& bounds);
  void setVariableBounds(const Bounds& bounds);

  /// The joint this one mimics (value = factor * other + offset), or null.
  const JointModel* getMimic() const { return mimic_; }
  double getMimicOffset() const { return mimic_offset_; }
  double getMimicFactor() const { return mimic_factor_; }
  void setMimic(const JointModel* mimic, double factor, double offset);
  const std::vector<const JointModel*>& getMimicRequests() const { return mimic_requests_; }
  void addMimicRequest(const JointModel* joint) { mimic_requests_.push_back(joint); }

  bool isPassive() const { return passive_; }
  void setPassive(bool flag) { passive_ = flag; }

  const std::vector<const LinkModel*>& getDescendantLinkModels() const { return descendant_link_models_; }
  const std::vector<const JointModel*>& getDescendantJointModels() const { return descendant_joint_models_; }
  const std::vector<const JointModel*>& getNonFixedDescendantJointModels() const
  {
    return non_fixed_descendant_joint_models_;
  }
  void addDescendantJointModel(const JointModel* joint);
  void addDescendantLinkModel(const LinkModel* link);

protected:
  void computeVariableBoundsMsg();

  std::string name_;
  JointType type_;
  std::vector<std::string> local_variable_names_;
  std::vector<std::string> variable_names_;
  Bounds variable_bounds_;
  const LinkModel* parent_link_model_;
  const LinkModel* child_link_model_;
  const JointModel* mimic_;
  double mimic_factor_;
  double mimic_offset_;
  std::vector<const JointModel*> mimic_requests_;
  std::vector<const LinkModel*> descendant_link_models_;
  std::vector<const JointModel*> descendant_joint_models_;
  std::vector<const JointModel*> non_fixed_descendant_joint_models_;
  bool passive_;
  double distance_factor_;
  int first_variable_index_;
  int joint_index_;
};

MOVEIT_CORE_PUBLIC std::ostream& operator<<(std::ostream& out, const VariableBounds& b);
}  // namespace core
}  // namespace moveit
