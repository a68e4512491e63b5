/*
 * Implements the joint interface for zero degrees of freedom, entirely inline. The value pointers
 * are never read or written, so a caller may pass null for them.
 */
#pragma once

#include "moveit/robot_model/joint_model.h"

namespace moveit
{
namespace core
{
/// No variables: the child link is rigidly attached to the parent.
class MOVEIT_CORE_PUBLIC FixedJointModel : public JointModel
{
public:
  explicit FixedJointModel(const std::string& name);

  unsigned int getStateSpaceDimension() const override { return 0; }
  void getVariableDefaultPositions(double*, const Bounds&) const override {}
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator&, double*, const Bounds&) const override {}
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator&, double*, const Bounds&, const double*,
                                        double) const override
  {
  }
  // With no values to test, the check holds for any bounds and any margin, even a negative one.
  bool satisfiesPositionBounds(const double*, const Bounds&, double) const override { return true; }
  // False means nothing changed, which is the result the base class defines for values left as
  // they were.
  bool enforcePositionBounds(double*, const Bounds&) const override { return false; }
  double distance(const double*, const double*) const override { return 0.0; }
  void interpolate(const double*, const double*, double, double*) const override {}
  double getMaximumExtent(const Bounds&) const override { return 0.0; }
  // The output must still be written, because a default-constructed Eigen isometry is left
  // uninitialised.
  void computeTransform(const double*, Eigen::Isometry3d& transf) const override { transf.setIdentity(); }
  void computeVariablePositions(const Eigen::Isometry3d&, double*) const override {}
};
}  // namespace core
}  // namespace moveit
