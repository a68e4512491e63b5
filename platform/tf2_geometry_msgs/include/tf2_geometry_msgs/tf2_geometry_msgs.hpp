/*
 * Converts between tf2's math types and geometry messages, and applies a TransformStamped to
 * either kind. Plain overloads copy the numbers; stamped ones add the header and hand the payload
 * to a plain one. Most transforms turn the message into a tf2 type, multiply with the transform on
 * the left and convert back. Frame names are not compared, so the caller must pass a transform
 * whose child frame is the frame of the data. Results are computed before the output is written,
 * which lets a message be transformed into itself.
 */
#ifndef TF2_GEOMETRY_MSGS__TF2_GEOMETRY_MSGS_HPP_
#define TF2_GEOMETRY_MSGS__TF2_GEOMETRY_MSGS_HPP_

#include <array>
#include <cstdint>
#include <string>

#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/point32.hpp"
#include "geometry_msgs/msg/point_stamped.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/pose_with_covariance_stamped.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "geometry_msgs/msg/quaternion_stamped.hpp"
#include "geometry_msgs/msg/transform.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "geometry_msgs/msg/vector3.hpp"
#include "geometry_msgs/msg/vector3_stamped.hpp"
#include "geometry_msgs/msg/wrench.hpp"
#include "geometry_msgs/msg/wrench_stamped.hpp"
#include "tf2/LinearMath/Matrix3x3.h"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Transform.h"
#include "tf2/LinearMath/Vector3.h"
#include "tf2/convert.h"
#include "tf2/impl/time_msg.h"
#include "tf2/time.h"
#include "tf2/transform_datatypes.h"

namespace tf2
{

namespace impl
{

// The result maps coordinates in the child frame to coordinates in the header's frame. Stamp and
// frame names are dropped here, so callers with a stamped output must take the header from the
// message themselves.
inline tf2::Transform transformFromMsg(const geometry_msgs::msg::TransformStamped & t)
{
  const auto & r = t.transform.rotation;
  const auto & v = t.transform.translation;
  // tf2 takes quaternion components in the order x, y, z, w, the same as the message.
  return tf2::Transform(tf2::Quaternion(r.x, r.y, r.z, r.w), tf2::Vector3(v.x, v.y, v.z));
}

}  // namespace impl

// ---------------------------------------------------------------- Vector3 / Point

inline geometry_msgs::msg::Vector3 toMsg(const tf2::Vector3 & in)
{
  geometry_msgs::msg::Vector3 out;
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Vector3 & in, tf2::Vector3 & out)
{
  out = tf2::Vector3(in.x, in.y, in.z);
}

// A tf2::Vector3 stands for both points and directions, and C++ cannot overload on the return type
// alone. The Point form is therefore chosen by its output argument, and it returns that argument
// so the call can be used as an expression.
inline geometry_msgs::msg::Point & toMsg(const tf2::Vector3 & in, geometry_msgs::msg::Point & out)
{
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Point & in, tf2::Vector3 & out)
{
  out = tf2::Vector3(in.x, in.y, in.z);
}

inline geometry_msgs::msg::Vector3Stamped toMsg(const tf2::Stamped<tf2::Vector3> & in)
{
  geometry_msgs::msg::Vector3Stamped out;
  out.header = impl::headerToMsg(in);
  // The cast to the base type selects the plain overload; passing the stamped value would match
  // this very function again.
  out.vector = toMsg(static_cast<const tf2::Vector3 &>(in));
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Vector3Stamped & in, tf2::Stamped<tf2::Vector3> & out)
{
  // The stamp and frame go in first; setData below then replaces the payload and leaves those two
  // alone.
  impl::headerFromMsg(in.header, out);
  tf2::Vector3 v;
  fromMsg(in.vector, v);
  out.setData(v);
}

// As with the plain Point, the output argument tells this apart from the Vector3Stamped form,
// which has the same input type.
inline geometry_msgs::msg::PointStamped & toMsg(
  const tf2::Stamped<tf2::Vector3> & in, geometry_msgs::msg::PointStamped & out)
{
  out.header = impl::headerToMsg(in);
  toMsg(static_cast<const tf2::Vector3 &>(in), out.point);
  return out;
}

inline void fromMsg(const geometry_msgs::msg::PointStamped & in, tf2::Stamped<tf2::Vector3> & out)
{
  impl::headerFromMsg(in.header, out);
  tf2::Vector3 v;
  fromMsg(in.point, v);
  out.setData(v);
}

// ---------------------------------------------------------------- Quaternion

inline geometry_msgs::msg::Quaternion toMsg(const tf2::Quaternion & in)
{
  geometry_msgs::msg::Quaternion out;
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  out.w = in.getW();
  return out;
}

// Components are copied as they are, without normalising: a quaternion of length 2 stays at length
// 2. Callers that need a unit rotation must supply one.
inline void fromMsg(const geometry_msgs::msg::Quaternion & in, tf2::Quaternion & out)
{
  out = tf2::Quaternion(in.x, in.y, in.z, in.w);
}

inline geometry_msgs::msg::QuaternionStamped toMsg(const tf2::Stamped<tf2::Quaternion> & in)
{
  geometry_msgs::msg::QuaternionStamped out;
  out.header = impl::headerToMsg(in);
  // The cast picks the plain quaternion overload, as for vectors.
  out.quaternion = toMsg(static_cast<const tf2::Quaternion &>(in));
  return out;
}

inline void fromMsg(
  const geometry_msgs::msg::QuaternionStamped & in, tf2::Stamped<tf2::Quaternion> & out)
{
  impl::headerFromMsg(in.header, out);
  tf2::Quaternion q;
  fromMsg(in.quaternion, q);
  out.setData(q);
}

// ---------------------------------------------------------------- Transform / Pose

inline geometry_msgs::msg::Transform toMsg(const tf2::Transform & in)
{
  geometry_msgs::msg::Transform out;
  out.translation = toMsg(in.getOrigin());
  // A tf2::Transform holds its rotation as a 3x3 matrix, so the quaternion is worked out anew. It
  // may come back as -q for an original q, which is the same rotation; compare such results by the
  // absolute dot product.
  out.rotation = toMsg(in.getRotation());
  return out;
}

// Origin and rotation are both set, so nothing of the earlier value of out remains.
inline void fromMsg(const geometry_msgs::msg::Transform & in, tf2::Transform & out)
{
  tf2::Vector3 v;
  fromMsg(in.translation, v);
  out.setOrigin(v);
  tf2::Quaternion q;
  fromMsg(in.rotation, q);
  out.setRotation(q);
}

// A pose is treated as the transform from the posed object's frame to its reference frame:
// position becomes the origin, orientation the rotation.
inline geometry_msgs::msg::Pose & toMsg(const tf2::Transform & in, geometry_msgs::msg::Pose & out)
{
  toMsg(in.getOrigin(), out.position);
  out.orientation = toMsg(in.getRotation());
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Pose & in, tf2::Transform & out)
{
  out.setOrigin(tf2::Vector3(in.position.x, in.position.y, in.position.z));
  tf2::Quaternion q;
  fromMsg(in.orientation, q);
  out.setRotation(q);
}

// The input knows just one frame, so child_frame_id is left empty. A caller that needs a complete
// transform must fill it in.
inline geometry_msgs::msg::TransformStamped toMsg(const tf2::Stamped<tf2::Transform> & in)
{
  geometry_msgs::msg::TransformStamped out;
  out.header = impl::headerToMsg(in);
  out.transform = toMsg(static_cast<const tf2::Transform &>(in));
  return out;
}

// The child_frame_id of the message is lost, because the stamped type has no place for it.
inline void fromMsg(
  const geometry_msgs::msg::TransformStamped & in, tf2::Stamped<tf2::Transform> & out)
{
  impl::headerFromMsg(in.header, out);
  tf2::Transform t;
  fromMsg(in.transform, t);
  out.setData(t);
}

// The output argument makes the difference between a pose and a TransformStamped built from the
// same input.
inline geometry_msgs::msg::PoseStamped & toMsg(
  const tf2::Stamped<tf2::Transform> & in, geometry_msgs::msg::PoseStamped & out)
{
  out.header = impl::headerToMsg(in);
  toMsg(static_cast<const tf2::Transform &>(in), out.pose);
  return out;
}

inline void fromMsg(const geometry_msgs::msg::PoseStamped & in, tf2::Stamped<tf2::Transform> & out)
{
  impl::headerFromMsg(in.header, out);
  tf2::Transform t;
  fromMsg(in.pose, t);
  out.setData(t);
}

// Message-to-message identities, so tf2::convert works between equal types
// picked up through templates.
inline geometry_msgs::msg::Pose toMsg(const geometry_msgs::msg::Pose & in) {return in;}
inline void fromMsg(const geometry_msgs::msg::Pose & in, geometry_msgs::msg::Pose & out)
{
  out = in;
}
inline geometry_msgs::msg::PoseStamped toMsg(const geometry_msgs::msg::PoseStamped & in)
{
  return in;
}
inline void fromMsg(const geometry_msgs::msg::PoseStamped & in, geometry_msgs::msg::PoseStamped & out)
{
  out = in;
}
inline geometry_msgs::msg::PointStamped toMsg(const geometry_msgs::msg::PointStamped & in)
{
  return in;
}
inline void fromMsg(
  const geometry_msgs::msg::PointStamped & in, geometry_msgs::msg::PointStamped & out)
{
  out = in;
}
inline geometry_msgs::msg::Vector3Stamped toMsg(const geometry_msgs::msg::Vector3Stamped & in)
{
  return in;
}
inline void fromMsg(
  const geometry_msgs::msg::Vector3Stamped & in, geometry_msgs::msg::Vector3Stamped & out)
{
  out = in;
}
inline geometry_msgs::msg::TransformStamped toMsg(const geometry_msgs::msg::TransformStamped & in)
{
  return in;
}
// A whole-message copy, so unlike the trip through tf2::Stamped it keeps child_frame_id.
inline void fromMsg(
  const geometry_msgs::msg::TransformStamped & in, geometry_msgs::msg::TransformStamped & out)
{
  out = in;
}

// ---------------------------------------------------------------- stamps and frames

#define TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(MSG) \
  template<> \
  inline tf2::TimePoint getTimestamp(const MSG & t) \
  { \
    return impl::stampFromMsg(t.header.stamp); \
  } \
  template<> \
  inline std::string getFrameId(const MSG & t) \
  { \
    return t.header.frame_id; \
  }

// Each line defines two full specialisations, which let generic code read the time and frame of a
// message. A specialisation must be declared before its first use. A new stamped message type
// needs its own line here, and must have a header with stamp and frame_id.
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::PointStamped)
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::PoseStamped)
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::PoseWithCovarianceStamped)
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::QuaternionStamped)
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::TransformStamped)
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::Vector3Stamped)
TF2_GEOMETRY_MSGS_STAMP_AND_FRAME(geometry_msgs::msg::WrenchStamped)

#undef TF2_GEOMETRY_MSGS_STAMP_AND_FRAME

// ---------------------------------------------------------------- doTransform
// Points and poses get rotation then translation; vectors (directions,
// forces, torques) get the rotation only. A stamped result takes the
// transform's header: its stamp and its target frame.

template<>
inline void doTransform(
  const geometry_msgs::msg::Point & t_in, geometry_msgs::msg::Point & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // Multiplying by a vector rotates it and then adds the origin. With a yaw of 90 degrees and a
  // shift of (1, 2, 3), (2, 0, 0) becomes (0, 2, 0) + (1, 2, 3) = (1, 4, 3).
  const tf2::Vector3 v = impl::transformFromMsg(transform) * tf2::Vector3(t_in.x, t_in.y, t_in.z);
  toMsg(v, t_out);
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Point32 & t_in, geometry_msgs::msg::Point32 & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // The arithmetic runs in double and is narrowed once at the end, so float rounding does not
  // build up between steps.
  const tf2::Vector3 v = impl::transformFromMsg(transform) * tf2::Vector3(t_in.x, t_in.y, t_in.z);
  t_out.x = static_cast<float>(v.x());
  t_out.y = static_cast<float>(v.y());
  t_out.z = static_cast<float>(v.z());
}

template<>
inline void doTransform(
  const geometry_msgs::msg::PointStamped & t_in, geometry_msgs::msg::PointStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.point, t_out.point, transform);
  // The input's stamp is discarded: a point stamped 99 s, moved by a transform of 5.25 s, comes
  // out stamped 5.25 s.
  t_out.header = transform.header;
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Vector3 & t_in, geometry_msgs::msg::Vector3 & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  const tf2::Transform t = impl::transformFromMsg(transform);
  // Using the basis alone leaves out the origin. A 90 degree yaw turns (1, 0, 0) into (0, 1, 0)
  // whatever the shift.
  t_out = toMsg(t.getBasis() * tf2::Vector3(t_in.x, t_in.y, t_in.z));
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Vector3Stamped & t_in, geometry_msgs::msg::Vector3Stamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.vector, t_out.vector, transform);
  t_out.header = transform.header;
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Quaternion & t_in, geometry_msgs::msg::Quaternion & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Quaternion r;
  fromMsg(transform.transform.rotation, r);
  tf2::Quaternion q;
  fromMsg(t_in, q);
  // The product applies q first and then r. Both come straight from the messages without passing
  // through a matrix, so sign and length carry over: the length of the result is the product of
  // the two lengths.
  t_out = toMsg(r * q);
}

template<>
inline void doTransform(
  const geometry_msgs::msg::QuaternionStamped & t_in,
  geometry_msgs::msg::QuaternionStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.quaternion, t_out.quaternion, transform);
  t_out.header = transform.header;
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Pose & t_in, geometry_msgs::msg::Pose & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform in;
  fromMsg(t_in, in);
  // The position becomes R * p + t and the orientation R * q. The product is complete before t_out
  // is touched, so both arguments may be the same message.
  toMsg(impl::transformFromMsg(transform) * in, t_out);
}

template<>
inline void doTransform(
  const geometry_msgs::msg::PoseStamped & t_in, geometry_msgs::msg::PoseStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.pose, t_out.pose, transform);
  t_out.header = transform.header;
}

// The covariance is rotated into the new frame (both the linear and the
// angular block); a translation does not change it.
template<>
inline void doTransform(
  const geometry_msgs::msg::PoseWithCovarianceStamped & t_in,
  geometry_msgs::msg::PoseWithCovarianceStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // Just the pose is written here; the covariance must stay as it was, since the loops below still
  // read it from t_in, which may be the same object as t_out.
  doTransform(t_in.pose.pose, t_out.pose.pose, transform);
  const tf2::Matrix3x3 r = impl::transformFromMsg(transform).getBasis();
  std::array<double, 36> cov{};
  // out = R6 * in * R6^T with R6 = diag(R, R)
  auto r6 = [&r](int i, int j) -> double {
      // Row and column in different halves fall in a zero block, as (1, 4) does. Within a block
      // the index is taken modulo 3, so (4, 3) reads r[1][0].
      if ((i < 3) != (j < 3)) {
        return 0.0;
      }
      return r[i % 3][j % 3];
    };
  // Holds R6 * in. The first pass needs each input entry for several rows, so it cannot overwrite
  // the input as it goes.
  std::array<double, 36> tmp{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) {
        // Storage is row by row: row k, column j sits at k * 6 + j, so row 4, column 2 is entry
        // 26.
        s += r6(i, k) * t_in.pose.covariance[k * 6 + j];
      }
      tmp[i * 6 + j] = s;
    }
  }
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) {
        // Swapping the indices to r6(j, k) supplies the transpose. For a 90 degree yaw and an
        // input y variance of 2, tmp(0, 1) is -1 * 2 = -2, and times r6(0, 1) = -1 this gives an x
        // variance of 2. The cross terms between position and angle are rotated by the same sums.
        s += tmp[i * 6 + k] * r6(j, k);
      }
      cov[i * 6 + j] = s;
    }
  }
  for (int i = 0; i < 36; ++i) {
    t_out.pose.covariance[i] = cov[i];
  }
  t_out.header = transform.header;
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Transform & t_in, geometry_msgs::msg::Transform & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform in;
  fromMsg(t_in, in);
  // Chains the two: base from camera times camera from marker gives base from marker.
  t_out = toMsg(impl::transformFromMsg(transform) * in);
}

template<>
inline void doTransform(
  const geometry_msgs::msg::TransformStamped & t_in,
  geometry_msgs::msg::TransformStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.transform, t_out.transform, transform);
  t_out.header = transform.header;
  // The plain overload handles numbers alone, so the child has to be carried over here. It is the
  // input's child, since the chained transform still describes the same object.
  t_out.child_frame_id = t_in.child_frame_id;
}

template<>
inline void doTransform(
  const geometry_msgs::msg::Wrench & t_in, geometry_msgs::msg::Wrench & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.force, t_out.force, transform);
  // The torque is rotated like the force; the shift between the frames adds no moment.
  doTransform(t_in.torque, t_out.torque, transform);
}

template<>
inline void doTransform(
  const geometry_msgs::msg::WrenchStamped & t_in, geometry_msgs::msg::WrenchStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.wrench, t_out.wrench, transform);
  t_out.header = transform.header;
}

// tf2 datatypes: the stamped ones take the transform's stamp and frame too.
template<>
inline void doTransform(
  const tf2::Stamped<tf2::Vector3> & t_in, tf2::Stamped<tf2::Vector3> & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // Here a Vector3 counts as a point: the origin is added, whereas a Vector3Stamped message is
  // only rotated. Converting between the two types before transforming therefore changes the
  // result.
  t_out = impl::stampedWithHeader<tf2::Vector3>(
    impl::transformFromMsg(transform) * t_in, transform.header);
}

template<>
inline void doTransform(
  const tf2::Stamped<tf2::Transform> & t_in, tf2::Stamped<tf2::Transform> & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  t_out = impl::stampedWithHeader<tf2::Transform>(
    impl::transformFromMsg(transform) * t_in, transform.header);
}

template<>
inline void doTransform(
  const tf2::Stamped<tf2::Quaternion> & t_in, tf2::Stamped<tf2::Quaternion> & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // The transform's rotation is extracted from its matrix, so the result can differ in sign from
  // the one for a QuaternionStamped message while being the same rotation.
  t_out = impl::stampedWithHeader<tf2::Quaternion>(
    impl::transformFromMsg(transform).getRotation() * t_in, transform.header);
}

}  // namespace tf2

#endif  // TF2_GEOMETRY_MSGS__TF2_GEOMETRY_MSGS_HPP_
