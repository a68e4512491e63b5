#ifndef TF2_EIGEN__TF2_EIGEN_HPP_
#define TF2_EIGEN__TF2_EIGEN_HPP_

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <string>

#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/point_stamped.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "geometry_msgs/msg/transform.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "geometry_msgs/msg/twist.hpp"
#include "geometry_msgs/msg/vector3.hpp"
#include "geometry_msgs/msg/vector3_stamped.hpp"
#include "tf2/convert.h"
#include "tf2/impl/time_msg.h"
#include "tf2/time.h"
#include "tf2/transform_datatypes.h"

namespace tf2
{

namespace eigen_impl
{

inline geometry_msgs::msg::Transform transformMsg(const Eigen::Matrix4d & m)
{
  geometry_msgs::msg::Transform t;
  t.translation.x = m(0, 3);
  t.translation.y = m(1, 3);
  t.translation.z = m(2, 3);
  const Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
  t.rotation.x = q.x();
  t.rotation.y = q.y();
  t.rotation.z = q.z();
  t.rotation.w = q.w();
  return t;
}

}  // namespace eigen_impl

// The transform message as an Eigen isometry (target <- source).
inline Eigen::Isometry3d transformToEigen(const geometry_msgs::msg::Transform & t)
{
  return Eigen::Isometry3d(
    Eigen::Translation3d(t.translation.x, t.translation.y, t.translation.z) *
    Eigen::Quaterniond(t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z));
}

inline Eigen::Isometry3d transformToEigen(const geometry_msgs::msg::TransformStamped & t)
{
  return transformToEigen(t.transform);
}

namespace eigen_impl
{

// Affine3d and Isometry3d poses convert alike; the overloads below share these.
inline geometry_msgs::msg::Pose poseMsg(const Eigen::Matrix4d & m)
{
  geometry_msgs::msg::Pose msg;
  const geometry_msgs::msg::Transform t = transformMsg(m);
  msg.position.x = t.translation.x;
  msg.position.y = t.translation.y;
  msg.position.z = t.translation.z;
  msg.orientation = t.rotation;
  return msg;
}

template<typename T>
T poseFromMsg(const geometry_msgs::msg::Pose & msg)
{
  return T(
    Eigen::Translation3d(msg.position.x, msg.position.y, msg.position.z) *
    Eigen::Quaterniond(msg.orientation.w, msg.orientation.x, msg.orientation.y,
    msg.orientation.z));
}

// A stamped value carried by the transform: it now lives in the transform's
// frame, at the transform's stamp.
template<typename T>
tf2::Stamped<T> transformStamped(
  const tf2::Stamped<T> & in, const geometry_msgs::msg::TransformStamped & transform)
{
  return impl::stampedWithHeader<T>(T(transformToEigen(transform) * in), transform.header);
}

}  // namespace eigen_impl

// Only the rotation part of an affine transform survives; scaling or shear
// has no place in a transform message.
inline geometry_msgs::msg::TransformStamped eigenToTransform(const Eigen::Affine3d & t)
{
  geometry_msgs::msg::TransformStamped out;
  out.transform = eigen_impl::transformMsg(t.matrix());
  return out;
}

inline geometry_msgs::msg::TransformStamped eigenToTransform(const Eigen::Isometry3d & t)
{
  geometry_msgs::msg::TransformStamped out;
  out.transform = eigen_impl::transformMsg(t.matrix());
  return out;
}

// ---------------------------------------------------------------- conversions

inline geometry_msgs::msg::Point toMsg(const Eigen::Vector3d & in)
{
  geometry_msgs::msg::Point msg;
  msg.x = in.x();
  msg.y = in.y();
  msg.z = in.z();
  return msg;
}

inline void fromMsg(const geometry_msgs::msg::Point & msg, Eigen::Vector3d & out)
{
  out = Eigen::Vector3d(msg.x, msg.y, msg.z);
}

inline geometry_msgs::msg::Vector3 & toMsg(const Eigen::Vector3d & in, geometry_msgs::msg::Vector3 & out)
{
  out.x = in.x();
  out.y = in.y();
  out.z = in.z();
  return out;
}

inline geometry_msgs::msg::Vector3 toMsg2(const Eigen::Vector3d & in)
{
  geometry_msgs::msg::Vector3 out;
  return toMsg(in, out);
}

inline void fromMsg(const geometry_msgs::msg::Vector3 & msg, Eigen::Vector3d & out)
{
  out = Eigen::Vector3d(msg.x, msg.y, msg.z);
}

inline geometry_msgs::msg::Quaternion toMsg(const Eigen::Quaterniond & in)
{
  geometry_msgs::msg::Quaternion msg;
  msg.x = in.x();
  msg.y = in.y();
  msg.z = in.z();
  msg.w = in.w();
  return msg;
}

inline void fromMsg(const geometry_msgs::msg::Quaternion & msg, Eigen::Quaterniond & out)
{
  out = Eigen::Quaterniond(msg.w, msg.x, msg.y, msg.z);
}

inline geometry_msgs::msg::Pose toMsg(const Eigen::Affine3d & in)
{
  return eigen_impl::poseMsg(in.matrix());
}

inline geometry_msgs::msg::Pose toMsg(const Eigen::Isometry3d & in)
{
  return eigen_impl::poseMsg(in.matrix());
}

inline void fromMsg(const geometry_msgs::msg::Pose & msg, Eigen::Affine3d & out)
{
  out = eigen_impl::poseFromMsg<Eigen::Affine3d>(msg);
}

inline void fromMsg(const geometry_msgs::msg::Pose & msg, Eigen::Isometry3d & out)
{
  out = eigen_impl::poseFromMsg<Eigen::Isometry3d>(msg);
}

// Twist as (vx, vy, vz, wx, wy, wz).
inline geometry_msgs::msg::Twist toMsg(const Eigen::Matrix<double, 6, 1> & in)
{
  geometry_msgs::msg::Twist msg;
  msg.linear.x = in[0];
  msg.linear.y = in[1];
  msg.linear.z = in[2];
  msg.angular.x = in[3];
  msg.angular.y = in[4];
  msg.angular.z = in[5];
  return msg;
}

inline void fromMsg(const geometry_msgs::msg::Twist & msg, Eigen::Matrix<double, 6, 1> & out)
{
  out << msg.linear.x, msg.linear.y, msg.linear.z, msg.angular.x, msg.angular.y, msg.angular.z;
}

inline geometry_msgs::msg::PointStamped toMsg(const tf2::Stamped<Eigen::Vector3d> & in)
{
  geometry_msgs::msg::PointStamped msg;
  msg.header = impl::headerToMsg(in);
  msg.point = toMsg(static_cast<const Eigen::Vector3d &>(in));
  return msg;
}

inline void fromMsg(const geometry_msgs::msg::PointStamped & msg, tf2::Stamped<Eigen::Vector3d> & out)
{
  impl::headerFromMsg(msg.header, out);
  Eigen::Vector3d v;
  fromMsg(msg.point, v);
  out.setData(v);
}

inline geometry_msgs::msg::PoseStamped toMsg(const tf2::Stamped<Eigen::Affine3d> & in)
{
  geometry_msgs::msg::PoseStamped msg;
  msg.header = impl::headerToMsg(in);
  msg.pose = toMsg(static_cast<const Eigen::Affine3d &>(in));
  return msg;
}

inline geometry_msgs::msg::PoseStamped toMsg(const tf2::Stamped<Eigen::Isometry3d> & in)
{
  geometry_msgs::msg::PoseStamped msg;
  msg.header = impl::headerToMsg(in);
  msg.pose = toMsg(static_cast<const Eigen::Isometry3d &>(in));
  return msg;
}

inline void fromMsg(const geometry_msgs::msg::PoseStamped & msg, tf2::Stamped<Eigen::Affine3d> & out)
{
  impl::headerFromMsg(msg.header, out);
  out.setData(eigen_impl::poseFromMsg<Eigen::Affine3d>(msg.pose));
}

inline void fromMsg(
  const geometry_msgs::msg::PoseStamped & msg, tf2::Stamped<Eigen::Isometry3d> & out)
{
  impl::headerFromMsg(msg.header, out);
  out.setData(eigen_impl::poseFromMsg<Eigen::Isometry3d>(msg.pose));
}

// ---------------------------------------------------------------- doTransform
// Vectors are treated as points (rotation and translation).

template<>
inline void doTransform(
  const Eigen::Vector3d & t_in, Eigen::Vector3d & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = Eigen::Vector3d(transformToEigen(transform) * t_in);
}

template<>
inline void doTransform(
  const Eigen::Quaterniond & t_in, Eigen::Quaterniond & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  const auto & r = transform.transform.rotation;
  t_out = Eigen::Quaterniond(r.w, r.x, r.y, r.z) * t_in;
}

template<>
inline void doTransform(
  const Eigen::Affine3d & t_in, Eigen::Affine3d & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = Eigen::Affine3d(transformToEigen(transform) * t_in);
}

template<>
inline void doTransform(
  const Eigen::Isometry3d & t_in, Eigen::Isometry3d & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = Eigen::Isometry3d(transformToEigen(transform) * t_in);
}

template<>
inline void doTransform(
  const tf2::Stamped<Eigen::Vector3d> & t_in, tf2::Stamped<Eigen::Vector3d> & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = eigen_impl::transformStamped(t_in, transform);
}

template<>
inline void doTransform(
  const tf2::Stamped<Eigen::Affine3d> & t_in, tf2::Stamped<Eigen::Affine3d> & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = eigen_impl::transformStamped(t_in, transform);
}

template<>
inline void doTransform(
  const tf2::Stamped<Eigen::Isometry3d> & t_in, tf2::Stamped<Eigen::Isometry3d> & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = eigen_impl::transformStamped(t_in, transform);
}

}  // namespace tf2

#endif  // TF2_EIGEN__TF2_EIGEN_HPP_
