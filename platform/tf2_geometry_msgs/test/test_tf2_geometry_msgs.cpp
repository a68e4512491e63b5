/*
 * Tests the geometry message conversions and transforms against numbers worked out by hand. A
 * single transform, a 90 degree yaw plus a shift, is used throughout because it maps (x, y, z) to
 * (-y + 1, x + 2, z + 3), which is easy to follow on paper. The first test runs stamped messages
 * through doTransform and checks values and header; the second sends tf2 types to messages and
 * back, then transforms stamped tf2 types.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tf2_geometry_msgs/tf2_geometry_msgs.hpp"

namespace
{

constexpr double kEps = 1e-12;
// Sine and cosine of 45 degrees, the half angle that a quaternion stores for a 90 degree turn.
const double kS = std::sqrt(0.5);

// base <- camera: yaw +90 degrees, then shifted by (1, 2, 3); stamped 5.25 s.
geometry_msgs::msg::TransformStamped baseFromCamera()
{
  geometry_msgs::msg::TransformStamped t;
  t.header.frame_id = "base";
  t.header.stamp.sec = 5;
  t.header.stamp.nanosec = 250000000u;
  t.child_frame_id = "camera";
  t.transform.translation.x = 1.0;
  t.transform.translation.y = 2.0;
  t.transform.translation.z = 3.0;
  // x and y stay 0, so the axis is z.
  t.transform.rotation.z = kS;
  t.transform.rotation.w = kS;
  return t;
}

// Shared by the stamped results: whatever header the input had, the output must carry the
// transform's. Integers and text are compared exactly.
void expectBaseHeader(const std_msgs::msg::Header & h)
{
  EXPECT_EQ(h.frame_id, "base");
  EXPECT_EQ(h.stamp.sec, 5);
  EXPECT_EQ(h.stamp.nanosec, 250000000u);
}

TEST(Tf2GeometryMsgs, DoTransformStampedTypesAgainstHandValues)
{
  const auto tf = baseFromCamera();

  geometry_msgs::msg::PointStamped p_in, p_out;
  p_in.header.frame_id = "camera";
  // Far from the transform's 5.25 s, so a stamp kept from the input would be noticed.
  p_in.header.stamp.sec = 99;
  p_in.point.x = 1.0;
  p_in.point.y = -0.5;
  p_in.point.z = 2.0;
  tf2::doTransform(p_in, p_out, tf);
  // R(1, -0.5, 2) = (0.5, 1, 2); plus (1, 2, 3).
  EXPECT_NEAR(p_out.point.x, 1.5, kEps);
  EXPECT_NEAR(p_out.point.y, 3.0, kEps);
  EXPECT_NEAR(p_out.point.z, 5.0, kEps);
  expectBaseHeader(p_out.header);

  geometry_msgs::msg::PoseStamped pose_in, pose_out;
  pose_in.header.frame_id = "camera";
  pose_in.pose.position.y = 2.0;
  pose_in.pose.orientation.x = kS;  // roll +90 degrees
  pose_in.pose.orientation.w = kS;
  tf2::doTransform(pose_in, pose_out, tf);
  // R(0, 2, 0) = (-2, 0, 0); plus (1, 2, 3) gives (-1, 2, 3).
  EXPECT_NEAR(pose_out.pose.position.x, -1.0, kEps);
  EXPECT_NEAR(pose_out.pose.position.y, 2.0, kEps);
  EXPECT_NEAR(pose_out.pose.position.z, 3.0, kEps);
  // yaw90 * roll90: the 120 degree turn about (1, 1, 1).
  EXPECT_NEAR(pose_out.pose.orientation.x, 0.5, kEps);
  // Written out, (kS + kS k)(kS + kS i) = 0.5 (1 + i + j + k), since k times i is j. The reverse
  // order would give -j, so the sign of y guards the order of the product.
  EXPECT_NEAR(pose_out.pose.orientation.y, 0.5, kEps);
  EXPECT_NEAR(pose_out.pose.orientation.z, 0.5, kEps);
  EXPECT_NEAR(pose_out.pose.orientation.w, 0.5, kEps);
  expectBaseHeader(pose_out.header);

  // In place works too (callers often transform a message into itself).
  geometry_msgs::msg::PoseStamped same = pose_in;
  tf2::doTransform(same, same, tf);
  // Exact equality holds because both calls do the same arithmetic on the same input; writing the
  // output too early would show up here.
  EXPECT_EQ(same, pose_out);

  // Directions rotate but do not move.
  geometry_msgs::msg::Vector3Stamped v_in, v_out;
  v_in.vector.x = 1.0;
  tf2::doTransform(v_in, v_out, tf);
  EXPECT_NEAR(v_out.vector.x, 0.0, kEps);
  EXPECT_NEAR(v_out.vector.y, 1.0, kEps);
  EXPECT_NEAR(v_out.vector.z, 0.0, kEps);
  expectBaseHeader(v_out.header);

  geometry_msgs::msg::WrenchStamped w_in, w_out;
  w_in.wrench.force.y = 2.0;
  w_in.wrench.torque.z = 3.0;
  tf2::doTransform(w_in, w_out, tf);
  // The force (0, 2, 0) turns to (-2, 0, 0), while the torque lies along the yaw axis and stays as
  // it is.
  EXPECT_NEAR(w_out.wrench.force.x, -2.0, kEps);
  EXPECT_NEAR(w_out.wrench.force.y, 0.0, kEps);
  EXPECT_NEAR(w_out.wrench.torque.z, 3.0, kEps);

  // A transform chained onto a transform keeps its own child frame.
  geometry_msgs::msg::TransformStamped t_in, t_out;
  t_in.header.frame_id = "camera";
  t_in.child_frame_id = "marker";
  t_in.transform.translation.x = 1.0;
  // No rotation of its own, so the chained result must show the plain yaw.
  t_in.transform.rotation.w = 1.0;
  tf2::doTransform(t_in, t_out, tf);
  EXPECT_EQ(t_out.child_frame_id, "marker");
  expectBaseHeader(t_out.header);
  // The marker's offset (1, 0, 0) turns to (0, 1, 0), and the shift makes it (1, 3, 3).
  EXPECT_NEAR(t_out.transform.translation.x, 1.0, kEps);
  EXPECT_NEAR(t_out.transform.translation.y, 3.0, kEps);
  EXPECT_NEAR(t_out.transform.rotation.z, kS, kEps);

  // Covariance: the yaw swaps x/y variances and roll/pitch variances.
  geometry_msgs::msg::PoseWithCovarianceStamped c_in, c_out;
  c_in.pose.pose.orientation.w = 1.0;
  for (int i = 0; i < 6; ++i) {
    // Variances 1 to 6 on the diagonal, all different, so each can be traced to its new place.
    c_in.pose.covariance[i * 6 + i] = i + 1.0;
  }
  tf2::doTransform(c_in, c_out, tf);
  const double expected_diag[6] = {2, 1, 3, 5, 4, 6};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The yaw's minus sign enters twice and cancels, so the variances stay positive and the
      // other entries stay 0.
      EXPECT_NEAR(c_out.pose.covariance[i * 6 + j], i == j ? expected_diag[i] : 0.0, kEps);
    }
  }
}

TEST(Tf2GeometryMsgs, ConversionsRoundTrip)
{
  tf2::Quaternion q;
  q.setRPY(0.2, -0.4, 1.7);
  tf2::Transform t(q, tf2::Vector3(0.5, -1.5, 2.5));

  geometry_msgs::msg::Pose pose;
  tf2::toMsg(t, pose);
  tf2::Transform back;
  tf2::fromMsg(pose, back);
  EXPECT_NEAR(back.getOrigin().distance(t.getOrigin()), 0.0, kEps);
  // The rotation has been through a matrix and may return as -q. For unit quaternions of the same
  // rotation the dot product is 1 or -1, hence the absolute value.
  EXPECT_NEAR(std::fabs(back.getRotation().dot(q)), 1.0, kEps);

  tf2::Stamped<tf2::Transform> st(t, tf2::timeFromSec(12.5), "odom");
  geometry_msgs::msg::PoseStamped ps;
  // convert finds the matching toMsg or fromMsg from the two argument types.
  tf2::convert(st, ps);
  EXPECT_EQ(ps.header.frame_id, "odom");
  EXPECT_EQ(ps.header.stamp.sec, 12);
  EXPECT_EQ(ps.header.stamp.nanosec, 500000000u);
  EXPECT_NEAR(ps.pose.position.y, -1.5, kEps);
  EXPECT_EQ(tf2::getFrameId(ps), "odom");
  EXPECT_EQ(tf2::getTimestamp(ps), tf2::timeFromSec(12.5));

  tf2::Stamped<tf2::Transform> st_back;
  tf2::convert(ps, st_back);
  EXPECT_EQ(st_back.frame_id_, "odom");
  EXPECT_EQ(st_back.stamp_, st.stamp_);
  EXPECT_NEAR(st_back.getOrigin().distance(t.getOrigin()), 0.0, kEps);

  geometry_msgs::msg::TransformStamped ts = tf2::toMsg(st);
  EXPECT_EQ(ts.header.frame_id, "odom");
  // The sign is settled here: q.w() is about 0.63, which makes the matrix trace positive, and the
  // extraction then yields a positive w.
  EXPECT_NEAR(ts.transform.rotation.w, q.w(), kEps);

  geometry_msgs::msg::Quaternion qm = tf2::toMsg(q);
  tf2::Quaternion q2;
  tf2::convert(qm, q2);
  // Exact, because a bare quaternion is copied component by component without a matrix between.
  EXPECT_EQ(q2, q);

  tf2::Stamped<tf2::Vector3> sv(tf2::Vector3(1, 2, 3), tf2::timeFromSec(1.0), "map");
  geometry_msgs::msg::PointStamped pt;
  tf2::toMsg(sv, pt);
  tf2::Stamped<tf2::Vector3> sv_back;
  tf2::fromMsg(pt, sv_back);
  // The comparison covers stamp, frame and coordinates together.
  EXPECT_EQ(sv_back, sv);

  // A stamped tf2 type transformed picks up the transform's header as well.
  tf2::Stamped<tf2::Vector3> moved;
  // The input says "map" although the transform's child is "camera"; the names are not matched,
  // and the numbers are transformed regardless.
  tf2::doTransform(sv, moved, baseFromCamera());
  EXPECT_EQ(moved.frame_id_, "base");
  EXPECT_EQ(moved.stamp_, tf2::timeFromSec(5.25));
  // Treated as a point: R(1, 2, 3) = (-2, 1, 3), plus the shift gives (-1, 3, 6).
  EXPECT_NEAR(moved.distance(tf2::Vector3(-1, 3, 6)), 0.0, kEps);

  // The same for stamped transforms and rotations (a 90 degree yaw).
  tf2::Stamped<tf2::Transform> moved_t;
  tf2::doTransform(st, moved_t, baseFromCamera());
  EXPECT_EQ(moved_t.frame_id_, "base");
  EXPECT_EQ(moved_t.stamp_, tf2::timeFromSec(5.25));
  // R(0.5, -1.5, 2.5) = (1.5, 0.5, 2.5), plus (1, 2, 3).
  EXPECT_NEAR(moved_t.getOrigin().distance(tf2::Vector3(2.5, 2.5, 5.5)), 0.0, kEps);
  tf2::Stamped<tf2::Quaternion> sq(q, tf2::timeFromSec(2.0), "camera"), moved_q;
  tf2::doTransform(sq, moved_q, baseFromCamera());
  EXPECT_EQ(moved_q.frame_id_, "base");
  EXPECT_EQ(moved_q.stamp_, tf2::timeFromSec(5.25));
  // The yaw stands on the left of q, and the sign is left open because the transform's rotation
  // comes out of a matrix.
  EXPECT_NEAR(std::fabs(moved_q.dot(tf2::Quaternion(0, 0, kS, kS) * q)), 1.0, kEps);

  // Stamped vectors and rotations keep their header through their messages.
  const geometry_msgs::msg::QuaternionStamped qs = tf2::toMsg(sq);
  EXPECT_EQ(qs.header.frame_id, "camera");
  EXPECT_EQ(qs.header.stamp.sec, 2);
  tf2::Stamped<tf2::Quaternion> sq_back;
  tf2::fromMsg(qs, sq_back);
  EXPECT_EQ(sq_back, sq);
  const geometry_msgs::msg::Vector3Stamped vs = tf2::toMsg(sv);
  EXPECT_EQ(vs.header.frame_id, "map");
  EXPECT_EQ(vs.vector.z, 3.0);
  tf2::Stamped<tf2::Vector3> vs_back;
  tf2::fromMsg(vs, vs_back);
  // The same vector went through a Point message above; both routes must restore it unchanged.
  EXPECT_EQ(vs_back, sv);
}

}  // namespace
