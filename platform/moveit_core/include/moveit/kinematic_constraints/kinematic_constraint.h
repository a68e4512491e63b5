#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <moveit_msgs/msg/constraints.hpp>
#include <moveit_msgs/msg/joint_constraint.hpp>
#include <moveit_msgs/msg/orientation_constraint.hpp>
#include <moveit_msgs/msg/position_constraint.hpp>

#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

/// Constraints on a robot state (joint value windows, a link's position in a
/// region, a link's orientation within tolerances) and their evaluation.
///
/// Frames: a constraint's header.frame_id may be empty or the model frame,
/// a link (or attached body / subframe) of the robot, which moves with the
/// state and is resolved at evaluation, or any other frame the optional
/// FrameResolverFn knows (e.g. a planning scene's fixed frames), resolved
/// once at configure(). Constraints are immutable after configure() and may
/// be evaluated concurrently on distinct states.
namespace kinematic_constraints
{
/// Pose of a fixed frame in the model frame; false when the frame is unknown.
using FrameResolverFn = std::function<bool(const std::string& frame, Eigen::Isometry3d& pose)>;

/// satisfied, and a non-negative, weighted distance from the constraint's
/// target: |value - position| for joints, the distance of the point to the
/// nearest region centre for positions, the sum of the absolute axis angles
/// for orientations; a set sums them.
struct ConstraintEvaluationResult
{
  explicit ConstraintEvaluationResult(bool result_satisfied = false, double dist = 0.0)
    : satisfied(result_satisfied), distance(dist)
  {
  }
  bool satisfied;
  double distance;
};

MOVEIT_CLASS_FORWARD(KinematicConstraint);

class MOVEIT_CORE_PUBLIC KinematicConstraint
{
public:
  enum ConstraintType
  {
    UNKNOWN_CONSTRAINT,
    JOINT_CONSTRAINT,
    POSITION_CONSTRAINT,
    ORIENTATION_CONSTRAINT,
    VISIBILITY_CONSTRAINT
  };

  explicit KinematicConstraint(const moveit::core::RobotModelConstPtr& model);
  virtual ~KinematicConstraint();

  virtual void clear() = 0;
  /// The state's transforms must be up to date.
  virtual ConstraintEvaluationResult decide(const moveit::core::RobotState& state, bool verbose = false) const = 0;
  virtual bool enabled() const = 0;
  virtual bool equal(const KinematicConstraint& other, double margin) const = 0;
  virtual void print(std::ostream& out) const;

  ConstraintType getType() const { return type_; }
  double getConstraintWeight() const { return constraint_weight_; }
  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }

protected:
  ConstraintType type_;
  moveit::core::RobotModelConstPtr robot_model_;
  double constraint_weight_;
};

MOVEIT_CLASS_FORWARD(JointConstraint);

/// position - tolerance_below <= value <= position + tolerance_above
/// (continuous joints compared the short way round). Refused: unknown joint,
/// multi-variable joints without a "joint/variable" name, non-finite values,
/// negative tolerances. The desired value is clamped into the joint's bounds.
class MOVEIT_CORE_PUBLIC JointConstraint : public KinematicConstraint
{
public:
  explicit JointConstraint(const moveit::core::RobotModelConstPtr& model);

  bool configure(const moveit_msgs::msg::JointConstraint& jc);
  void clear() override;
  ConstraintEvaluationResult decide(const moveit::core::RobotState& state, bool verbose = false) const override;
  bool enabled() const override { return joint_model_ != nullptr; }
  bool equal(const KinematicConstraint& other, double margin) const override;
  void print(std::ostream& out) const override;

  const moveit::core::JointModel* getJointModel() const { return joint_model_; }
  const std::string& getJointVariableName() const { return joint_variable_name_; }
  int getJointVariableIndex() const { return joint_variable_index_; }
  double getDesiredJointPosition() const { return joint_position_; }
  double getJointToleranceAbove() const { return joint_tolerance_above_; }
  double getJointToleranceBelow() const { return joint_tolerance_below_; }

private:
  const moveit::core::JointModel* joint_model_ = nullptr;
  bool joint_is_continuous_ = false;
  std::string joint_variable_name_;
  int joint_variable_index_ = -1;
  double joint_position_ = 0.0;
  double joint_tolerance_above_ = 0.0;
  double joint_tolerance_below_ = 0.0;
};

/// One primitive of a position constraint's region, posed in the model
/// frame (or in the constraint's moving frame).
struct MOVEIT_CORE_PUBLIC ConstraintRegion
{
  enum Type
  {
    BOX,
    SPHERE,
    CYLINDER
  };
  Type type = SPHERE;
  /// BOX: x y z sides; SPHERE: radius; CYLINDER: height, radius (shape_msgs order).
  Eigen::Vector3d dimensions = Eigen::Vector3d::Zero();
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();

  bool containsPoint(const Eigen::Vector3d& p) const;
  /// Distance from the region's surface when outside, 0 inside.
  double distanceOutside(const Eigen::Vector3d& p) const;
  /// A uniformly random point of the region (u*: three uniform [0,1) numbers).
  Eigen::Vector3d samplePoint(double u0, double u1, double u2) const;
};

MOVEIT_CLASS_FORWARD(PositionConstraint);

/// The point target_point_offset (in the link frame) of link_name lies in
/// the union of the constraint region's primitives (box, sphere, cylinder;
/// meshes are refused).
class MOVEIT_CORE_PUBLIC PositionConstraint : public KinematicConstraint
{
public:
  explicit PositionConstraint(const moveit::core::RobotModelConstPtr& model);

  bool configure(const moveit_msgs::msg::PositionConstraint& pc, const FrameResolverFn& resolver = FrameResolverFn());
  void clear() override;
  ConstraintEvaluationResult decide(const moveit::core::RobotState& state, bool verbose = false) const override;
  bool enabled() const override { return link_model_ != nullptr && !regions_.empty(); }
  bool equal(const KinematicConstraint& other, double margin) const override;
  void print(std::ostream& out) const override;

  const moveit::core::LinkModel* getLinkModel() const { return link_model_; }
  const Eigen::Vector3d& getLinkOffset() const { return offset_; }
  bool hasLinkOffset() const { return has_offset_; }
  /// Regions in the reference frame (the model frame unless mobileReferenceFrame()).
  const std::vector<ConstraintRegion>& getConstraintRegions() const { return regions_; }
  const std::string& getReferenceFrame() const { return frame_id_; }
  bool mobileReferenceFrame() const { return mobile_frame_; }
  /// Regions in the model frame for this state.
  std::vector<ConstraintRegion> getRegionsInModelFrame(const moveit::core::RobotState& state) const;

private:
  const moveit::core::LinkModel* link_model_ = nullptr;
  Eigen::Vector3d offset_ = Eigen::Vector3d::Zero();
  bool has_offset_ = false;
  std::vector<ConstraintRegion> regions_;
  std::string frame_id_;
  bool mobile_frame_ = false;
};

MOVEIT_CLASS_FORWARD(OrientationConstraint);

/// The orientation of link_name, relative to the desired orientation, is
/// within absolute axis tolerances: parameterization XYZ_EULER_ANGLES (the
/// difference as intrinsic x-y-z Euler angles, compared per axis) or
/// ROTATION_VECTOR (the difference's rotation vector, per axis).
class MOVEIT_CORE_PUBLIC OrientationConstraint : public KinematicConstraint
{
public:
  explicit OrientationConstraint(const moveit::core::RobotModelConstPtr& model);

  bool configure(const moveit_msgs::msg::OrientationConstraint& oc,
                 const FrameResolverFn& resolver = FrameResolverFn());
  void clear() override;
  ConstraintEvaluationResult decide(const moveit::core::RobotState& state, bool verbose = false) const override;
  bool enabled() const override { return link_model_ != nullptr; }
  bool equal(const KinematicConstraint& other, double margin) const override;
  void print(std::ostream& out) const override;

  const moveit::core::LinkModel* getLinkModel() const { return link_model_; }
  const std::string& getReferenceFrame() const { return frame_id_; }
  bool mobileReferenceFrame() const { return mobile_frame_; }
  /// Desired rotation in the reference frame (the model frame unless mobile).
  const Eigen::Matrix3d& getDesiredRotationMatrix() const { return desired_rotation_; }
  /// Desired rotation in the model frame for this state.
  Eigen::Matrix3d getDesiredRotationInModelFrame(const moveit::core::RobotState& state) const;
  double getXAxisTolerance() const { return absolute_x_axis_tolerance_; }
  double getYAxisTolerance() const { return absolute_y_axis_tolerance_; }
  double getZAxisTolerance() const { return absolute_z_axis_tolerance_; }
  int getParameterizationType() const { return parameterization_type_; }

private:
  const moveit::core::LinkModel* link_model_ = nullptr;
  Eigen::Matrix3d desired_rotation_ = Eigen::Matrix3d::Identity();
  std::string frame_id_;
  bool mobile_frame_ = false;
  int parameterization_type_ = 0;
  double absolute_x_axis_tolerance_ = 0.0;
  double absolute_y_axis_tolerance_ = 0.0;
  double absolute_z_axis_tolerance_ = 0.0;
};

MOVEIT_CLASS_FORWARD(KinematicConstraintSet);

/// All constraints of a Constraints message, satisfied together (visibility
/// constraints are not supported and make add() fail). add() keeps the
/// constraints it could configure and returns false when any was refused.
class MOVEIT_CORE_PUBLIC KinematicConstraintSet
{
public:
  explicit KinematicConstraintSet(const moveit::core::RobotModelConstPtr& model);

  bool add(const moveit_msgs::msg::Constraints& c, const FrameResolverFn& resolver = FrameResolverFn());
  bool add(const std::vector<moveit_msgs::msg::JointConstraint>& jc);
  bool add(const std::vector<moveit_msgs::msg::PositionConstraint>& pc,
           const FrameResolverFn& resolver = FrameResolverFn());
  bool add(const std::vector<moveit_msgs::msg::OrientationConstraint>& oc,
           const FrameResolverFn& resolver = FrameResolverFn());
  void clear();

  /// Satisfied when every constraint is; distance: the sum of their distances.
  ConstraintEvaluationResult decide(const moveit::core::RobotState& state, bool verbose = false) const;
  ConstraintEvaluationResult decide(const moveit::core::RobotState& state,
                                    std::vector<ConstraintEvaluationResult>& results, bool verbose = false) const;
  bool empty() const { return kinematic_constraints_.empty(); }
  bool equal(const KinematicConstraintSet& other, double margin) const;
  void print(std::ostream& out) const;

  const std::vector<KinematicConstraintPtr>& getKinematicConstraints() const { return kinematic_constraints_; }
  const std::vector<moveit_msgs::msg::JointConstraint>& getJointConstraints() const { return joint_constraints_; }
  const std::vector<moveit_msgs::msg::PositionConstraint>& getPositionConstraints() const
  {
    return position_constraints_;
  }
  const std::vector<moveit_msgs::msg::OrientationConstraint>& getOrientationConstraints() const
  {
    return orientation_constraints_;
  }
  /// The constraints accepted so far, as a message.
  const moveit_msgs::msg::Constraints& getAllConstraints() const { return all_constraints_; }

private:
  moveit::core::RobotModelConstPtr robot_model_;
  std::vector<KinematicConstraintPtr> kinematic_constraints_;
  std::vector<moveit_msgs::msg::JointConstraint> joint_constraints_;
  std::vector<moveit_msgs::msg::PositionConstraint> position_constraints_;
  std::vector<moveit_msgs::msg::OrientationConstraint> orientation_constraints_;
  moveit_msgs::msg::Constraints all_constraints_;
};
}  // namespace kinematic_constraints
