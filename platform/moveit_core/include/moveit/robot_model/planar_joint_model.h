/*
 * Represents a joint that slides and turns in a plane, with its state held in plain double arrays
 * ordered x, y, theta. Callers own those arrays, which need room for three values, and pass in the
 * bounds to apply. computeTransform turns an array into a pose, and computeVariablePositions goes
 * back from a pose to an array.
 */
#pragma once

#include "moveit/robot_model/joint_model.h"

namespace moveit
{
namespace core
{
/// Motion in the x-y plane: variables x, y, theta.
class MOVEIT_CORE_PUBLIC PlanarJointModel : public JointModel
{
public:
  explicit PlanarJointModel(const std::string& name);

  unsigned int getStateSpaceDimension() const override { return 3; }
  void getVariableDefaultPositions(double* values, const Bounds& other_bounds) const override;
  void getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                  const Bounds& other_bounds) const override;
  void getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                        const Bounds& other_bounds, const double* near,
                                        double distance) const override;
  bool satisfiesPositionBounds(const double* values, const Bounds& other_bounds, double margin) const override;
  bool enforcePositionBounds(double* values, const Bounds& other_bounds) const override;
  // Headings a full turn apart give the same pose, e.g. 3.5 rad and about -2.783 rad.
  bool harmonizePosition(double* values, const Bounds& other_bounds) const override;
  double distance(const double* value1, const double* value2) const override;
  void interpolate(const double* from, const double* to, double t, double* state) const override;
  double getMaximumExtent(const Bounds& other_bounds) const override;
  void computeTransform(const double* joint_values, Eigen::Isometry3d& transf) const override;
  // Three variables cannot hold height or tilt, so a pose that leaves the plane does not survive
  // the round trip.
  void computeVariablePositions(const Eigen::Isometry3d& transform, double* joint_values) const override;

  double getAngularDistanceWeight() const { return angular_distance_weight_; }

private:
  double angular_distance_weight_;
};
}  // namespace core
}  // namespace moveit
