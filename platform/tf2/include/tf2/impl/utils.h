/*
 * Reduces each supported rotation-bearing type to a tf2::Quaternion through the toQuaternion
 * overloads, then gets the Euler angles by way of a Matrix3x3. The templates in tf2/utils.h rely
 * on this overload set, so a further datatype needs its own overload here.
 */
#ifndef TF2__IMPL__UTILS_H_
#define TF2__IMPL__UTILS_H_

#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "geometry_msgs/msg/quaternion_stamped.hpp"
#include "geometry_msgs/msg/transform.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "tf2/LinearMath/Matrix3x3.h"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Transform.h"
#include "tf2/transform_datatypes.h"

namespace tf2
{
namespace impl
{

inline tf2::Quaternion toQuaternion(const tf2::Quaternion & q) {return q;}

// Returns only the Quaternion base of the stamped value; stamp and frame id are dropped.
inline tf2::Quaternion toQuaternion(const tf2::Stamped<tf2::Quaternion> & q) {return q;}

inline tf2::Quaternion toQuaternion(const tf2::Transform & t) {return t.getRotation();}

// Must stay above the message overloads that call it: argument-dependent lookup searches the
// message's namespace, not this one, so they find it only if it is already declared.
inline tf2::Quaternion toQuaternion(const geometry_msgs::msg::Quaternion & q)
{
  return tf2::Quaternion(q.x, q.y, q.z, q.w);
}

inline tf2::Quaternion toQuaternion(const geometry_msgs::msg::QuaternionStamped & q)
{
  return toQuaternion(q.quaternion);
}

inline tf2::Quaternion toQuaternion(const geometry_msgs::msg::Pose & p)
{
  return toQuaternion(p.orientation);
}

inline tf2::Quaternion toQuaternion(const geometry_msgs::msg::PoseStamped & p)
{
  return toQuaternion(p.pose.orientation);
}

inline tf2::Quaternion toQuaternion(const geometry_msgs::msg::Transform & t)
{
  return toQuaternion(t.rotation);
}

inline tf2::Quaternion toQuaternion(const geometry_msgs::msg::TransformStamped & t)
{
  return toQuaternion(t.transform.rotation);
}

// Same angles (and the same gimbal-lock convention) as Matrix3x3::getEulerYPR.
inline void getEulerYPR(const tf2::Quaternion & q, double & yaw, double & pitch, double & roll)
{
  tf2::Matrix3x3(q).getEulerYPR(yaw, pitch, roll);
}

inline double getYaw(const tf2::Quaternion & q)
{
  // Pitch and roll are needed only as outputs for the shared conversion and are then discarded.
  double yaw, pitch, roll;
  getEulerYPR(q, yaw, pitch, roll);
  return yaw;
}

}  // namespace impl
}  // namespace tf2

#endif  // TF2__IMPL__UTILS_H_
