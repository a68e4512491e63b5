#ifndef ZEK__MOVE_GROUP_COLLISION_MANAGER_DETAIL_HPP_
#define ZEK__MOVE_GROUP_COLLISION_MANAGER_DETAIL_HPP_

// Internal helpers of the collision manager shared by its sources (not part
// of the library's interface).

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "geometric_shapes/shapes.h"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "geometry_msgs/msg/transform.hpp"
#include "shape_msgs/msg/solid_primitive.hpp"
#include "std_msgs/msg/color_rgba.hpp"
#include "zek/move_group_utillizer.hpp"

namespace zek
{
namespace collision_detail
{
/// How long a collision object (static objects at start-up, the box
/// service) waits for TF to learn its frame (a point cloud half as long again).
constexpr double kObjectFrameTfTimeoutSec = 1.0;

/// Roll about x, then pitch about y, then yaw about z (fixed axes), made
/// unit length on request.
inline geometry_msgs::msg::Quaternion rpyToQuaternion(double roll, double pitch, double yaw, bool normalise)
{
  geometry_msgs::msg::Quaternion q = MoveGroupUtillizer::Converter::convertToQuaternionFromRPY(roll, pitch, yaw);
  if (normalise) {
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (n > 0.0) {
      q.x /= n;
      q.y /= n;
      q.z /= n;
      q.w /= n;
    }
  }
  return q;
}

/// The mark of octomap update number `mark` of one run of the node (`salt`,
/// 128-255), carried to move_group as the object colour of its "<octomap>":
/// the low 24 bits of the number in r, g and b, the salt in alpha, each an
/// exact multiple of 1/255 so that it reads back unchanged. A colour is kept
/// with the map in the same update, and is cheap to ask for.
inline std_msgs::msg::ColorRGBA octomapMarkColor(std::uint32_t mark, std::uint32_t salt)
{
  std_msgs::msg::ColorRGBA c;
  c.r = static_cast<float>((mark >> 16) & 0xFFu) / 255.0f;
  c.g = static_cast<float>((mark >> 8) & 0xFFu) / 255.0f;
  c.b = static_cast<float>(mark & 0xFFu) / 255.0f;
  c.a = static_cast<float>(salt & 0xFFu) / 255.0f;
  return c;
}

/// Whether `color` is the mark of update `mark` of the run with `salt`.
inline bool isOctomapMark(const std_msgs::msg::ColorRGBA & color, std::uint32_t mark, std::uint32_t salt)
{
  const auto byte = [](float v) {return static_cast<long>(std::lround(static_cast<double>(v) * 255.0));};
  const auto want = octomapMarkColor(mark, salt);
  return byte(color.r) == byte(want.r) && byte(color.g) == byte(want.g) && byte(color.b) == byte(want.b) &&
         byte(color.a) == byte(want.a);
}

/// One box, sphere or cylinder ready for both scenes.
struct PrimitiveObject
{
  shapes::ShapeConstPtr shape;
  shape_msgs::msg::SolidPrimitive primitive;
  Eigen::Isometry3d pose{Eigen::Isometry3d::Identity()};
  geometry_msgs::msg::Pose pose_msg;
};

/// Builds the object, or names why not in `error`: "shape" (unknown shape),
/// "box" / "sphere" / "cylinder" (too few values), or a sentence for values
/// no collision checker can use (not finite, not positive).
inline bool makePrimitiveObject(
  const std::string & shape, const std::vector<double> & dims, double x, double y, double z, double roll,
  double pitch, double yaw, PrimitiveObject & out, std::string & error)
{
  std::size_t needed = 0;
  if (shape == "box") {
    needed = 3;
  } else if (shape == "sphere") {
    needed = 1;
  } else if (shape == "cylinder") {
    needed = 2;
  } else {
    error = "shape";
    return false;
  }
  if (dims.size() < needed) {
    error = shape;
    return false;
  }
  for (std::size_t i = 0; i < needed; ++i) {
    if (!std::isfinite(dims[i]) || dims[i] <= 0.0) {
      error = "dimensions must be finite and positive";
      return false;
    }
  }
  for (const double v : {x, y, z, roll, pitch, yaw}) {
    if (!std::isfinite(v)) {
      error = "pose must be finite";
      return false;
    }
  }
  if (shape == "box") {
    out.shape = std::make_shared<shapes::Box>(dims[0], dims[1], dims[2]);
    out.primitive.type = shape_msgs::msg::SolidPrimitive::BOX;
    out.primitive.dimensions = {dims[0], dims[1], dims[2]};
  } else if (shape == "sphere") {
    out.shape = std::make_shared<shapes::Sphere>(dims[0]);
    out.primitive.type = shape_msgs::msg::SolidPrimitive::SPHERE;
    out.primitive.dimensions = {dims[0]};
  } else {
    out.shape = std::make_shared<shapes::Cylinder>(dims[1], dims[0]);
    out.primitive.type = shape_msgs::msg::SolidPrimitive::CYLINDER;
    out.primitive.dimensions = {dims[0], dims[1]};
  }
  out.pose_msg.position.x = x;
  out.pose_msg.position.y = y;
  out.pose_msg.position.z = z;
  out.pose_msg.orientation = rpyToQuaternion(roll, pitch, yaw, true);
  const auto & q = out.pose_msg.orientation;
  out.pose = Eigen::Isometry3d::Identity();
  out.pose.translation() = Eigen::Vector3d(x, y, z);
  out.pose.linear() = Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
  return true;
}
/// A TF transform as an isometry; false (with `error` set) when it is not
/// finite or its rotation has no length.
inline bool isometryFromTransform(
  const geometry_msgs::msg::Transform & tf, Eigen::Isometry3d & out, std::string & error)
{
  const auto & r = tf.rotation;
  const auto & t = tf.translation;
  Eigen::Quaterniond q(r.w, r.x, r.y, r.z);
  if (!std::isfinite(q.norm()) || q.norm() < 1e-9 || !std::isfinite(t.x) || !std::isfinite(t.y) ||
    !std::isfinite(t.z))
  {
    error = "TF gave a transform that is not finite";
    return false;
  }
  out = Eigen::Isometry3d::Identity();
  out.linear() = q.normalized().toRotationMatrix();
  out.translation() = Eigen::Vector3d(t.x, t.y, t.z);
  return true;
}

}  // namespace collision_detail
}  // namespace zek

#endif  // ZEK__MOVE_GROUP_COLLISION_MANAGER_DETAIL_HPP_
