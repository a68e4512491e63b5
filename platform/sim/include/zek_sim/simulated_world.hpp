// The simulated surroundings of the arm that the simulated sensors see: boxes,
// spheres and cylinders placed in the model frame, and an optional floor.
// Thread-safe: tests edit it while the sensors render from it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <moveit_msgs/msg/collision_object.hpp>

#include "zek_sim/visibility_control.hpp"

namespace zek_sim
{
struct WorldPrimitive
{
  enum class Kind
  {
    BOX,
    SPHERE,
    CYLINDER
  };
  std::string id;
  Kind kind = Kind::BOX;
  /// Centre and orientation in the model frame (cylinders along their z axis).
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  /// BOX: side lengths x, y, z; SPHERE: radius in x; CYLINDER: length in x, radius in y.
  Eigen::Vector3d size = Eigen::Vector3d::Zero();
};

class ZEK_SIM_PUBLIC SimulatedWorld
{
public:
  /// Adds or replaces (same id) an object.
  /// @throws std::invalid_argument for sizes that are not positive and finite
  void addBox(const std::string& id, const Eigen::Isometry3d& pose, double sx, double sy, double sz);
  void addSphere(const std::string& id, const Eigen::Vector3d& centre, double radius);
  void addCylinder(const std::string& id, const Eigen::Isometry3d& pose, double length, double radius);
  bool remove(const std::string& id);
  void clear();
  std::vector<WorldPrimitive> primitives() const;

  /// A horizontal floor at height z (seen by the camera, never sampled into clouds).
  void setFloor(bool enabled, double z = 0.0);

  /// Distance along the ray (unit `direction`) to the nearest surface within
  /// `max_range`; false when nothing is hit.
  bool raycast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double max_range,
               double& distance) const;

  /// Points on the objects' surfaces about `spacing` apart, each moved by
  /// Gaussian noise of `noise_stddev` (metres); deterministic for a seed.
  std::vector<Eigen::Vector3f> sampleSurfaces(double spacing, double noise_stddev, unsigned seed) const;

  /// The objects as collision objects (ADD) in `frame_id`, for a planning scene.
  std::vector<moveit_msgs::msg::CollisionObject> toCollisionObjects(const std::string& frame_id) const;

private:
  void put(WorldPrimitive p);
  mutable std::mutex mutex_;
  std::vector<WorldPrimitive> objects_;
  bool floor_ = false;
  double floor_z_ = 0.0;
};
}  // namespace zek_sim
