/*
 * Represents a sliding joint whose whole state is one double, the displacement along a stored
 * axis. Callers own the value arrays and supply the bounds to sample, check or clamp against. The
 * axis links the value to a pose, so it has to be set before poses are computed. Unlike the planar
 * joint, this one does not override harmonizePosition, since a displacement has no equivalent
 * values a full turn apart.
 */
#pragma once

#include "moveit/robot_model/joint_model.h"

namespace moveit
{
namespace core
{
/// One translation along a fixed axis.
class MOVEIT_CORE_PUBLIC PrismaticJointModel : public JointModel
{
public:
  explicit PrismaticJointModel(const std::string& name);

  unsigned int getStateSpaceDimension() const override { return 1; }
  void getVariableDefaultPositions(double* values, const Bounds& other_bounds) const override;
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                  const Bounds& other_bounds) const override;
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                        const Bounds& other_bounds, const double* near,
                                        double distance) const override;
  bool satisfiesPositionBounds(const double* values, const Bounds& other_bounds, double margin) const override;
  bool enforcePositionBounds(double* values, const Bounds& other_bounds) const override;
  double distance(const double* value1, const double* value2) const override;
  void interpolate(const double* from, const double* to, double t, double* state) const override;
  double getMaximumExtent(const Bounds& other_bounds) const override;
  void computeTransform(const double* joint_values, Eigen::Isometry3d& transf) const override;
  // One value cannot express rotation or movement off the axis, so such parts of a pose are lost.
  void computeVariablePositions(const Eigen::Isometry3d& transform, double* joint_values) const override;

  const Eigen::Vector3d& getAxis() const { return axis_; }
  void setAxis(const Eigen::Vector3d& axis);

private:
  // Direction of travel: with (0, 0, 1), a value of 0.2 means a shift of (0, 0, 0.2).
  Eigen::Vector3d axis_;
};
}  // namespace core
}  // namespace moveit
