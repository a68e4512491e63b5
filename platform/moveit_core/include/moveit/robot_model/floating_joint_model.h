/*
 * Declares a joint whose pose has six degrees of freedom but is stored as seven values. Methods
 * that take other_bounds are also reached through the base class's shorter overloads, which pass
 * the joint's own bounds. computeTransform and computeVariablePositions convert between the values
 * and an Eigen isometry.
 */
#pragma once

#include "moveit/robot_model/joint_model.h"

namespace moveit
{
namespace core
{
/// Free motion: variables trans_x/y/z and rot_x/y/z/w (a unit quaternion).
class MOVEIT_CORE_PUBLIC FloatingJointModel : public JointModel
{
public:
  explicit FloatingJointModel(const std::string& name);

  // Three for translation plus three for rotation; the quaternion's unit length removes one of its
  // four. Size value arrays by getVariableCount instead.
  unsigned int getStateSpaceDimension() const override { return 6; }
  void getVariableDefaultPositions(double* values, const Bounds& other_bounds) const override;
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                  const Bounds& other_bounds) const override;
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                        const Bounds& other_bounds, const double* near,
                                        double distance) const override;
  bool satisfiesPositionBounds(const double* values, const Bounds& other_bounds, double margin) const override;
  bool enforcePositionBounds(double* values, const Bounds& other_bounds) const override;
  /// Normalises the quaternion; true when it changed.
  bool normalizeRotation(double* values) const;
  // A quaternion and its negation are the same rotation: (0, 0, 0, 1) and (0, 0, 0, -1) are both
  // the identity.
  double distance(const double* value1, const double* value2) const override;
  void interpolate(const double* from, const double* to, double t, double* state) const override;
  double getMaximumExtent(const Bounds& other_bounds) const override;
  void computeTransform(const double* joint_values, Eigen::Isometry3d& transf) const override;
  void computeVariablePositions(const Eigen::Isometry3d& transform, double* joint_values) const override;

private:
  double angular_distance_weight_;
};
}  // namespace core
}  // namespace moveit
