/*
 * Checks the conversions between Eigen types and geometry messages, and the transforms applied to
 * Eigen values, against Eigen's own arithmetic and a few hand-worked numbers. One fixed pose feeds
 * all the tests. The first and last tests send values to messages and back, while the middle one
 * compares transformed points, poses and rotations with a matrix product. A rotation passes
 * through a quaternion on the way, so results that contain one are compared within kEps instead of
 * exactly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tf2_eigen/tf2_eigen.hpp"

namespace
{

constexpr double kEps = 1e-12;

Eigen::Isometry3d samplePose()
{
  Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
  // Both calls multiply on the right, so translating first keeps the offset at exactly (0.4, -1.2,
  // 2.5). Rotating first would turn the offset as well, and the literal checks on -1.2 and 0.4
  // below would fail.
  iso.translate(Eigen::Vector3d(0.4, -1.2, 2.5));
  // AngleAxis expects a unit axis, hence the normalized().
  iso.rotate(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -0.5).normalized()));
  return iso;
}

TEST(Tf2Eigen, PoseAndTransformRoundTrips)
{
  const Eigen::Isometry3d iso = samplePose();

  geometry_msgs::msg::Pose pose = tf2::toMsg(iso);
  Eigen::Isometry3d iso_back;
  tf2::fromMsg(pose, iso_back);
  EXPECT_TRUE(iso_back.isApprox(iso, kEps));
  // A direct look at the message: a round trip alone would also pass if both directions mixed up
  // the same fields.
  EXPECT_NEAR(pose.position.y, -1.2, kEps);

  Eigen::Affine3d aff_back;
  tf2::fromMsg(tf2::toMsg(Eigen::Affine3d(iso.matrix())), aff_back);
  EXPECT_TRUE(aff_back.isApprox(Eigen::Affine3d(iso.matrix()), kEps));

  geometry_msgs::msg::TransformStamped ts = tf2::eigenToTransform(iso);
  EXPECT_TRUE(tf2::transformToEigen(ts).isApprox(iso, kEps));
  EXPECT_TRUE(tf2::transformToEigen(tf2::eigenToTransform(Eigen::Affine3d(iso.matrix())))
    .isApprox(iso, kEps));
  // A rotation is only valid as a unit quaternion, so its length is checked apart from the round
  // trip.
  const double qn = std::sqrt(
    ts.transform.rotation.x * ts.transform.rotation.x +
    ts.transform.rotation.y * ts.transform.rotation.y +
    ts.transform.rotation.z * ts.transform.rotation.z +
    ts.transform.rotation.w * ts.transform.rotation.w);
  EXPECT_NEAR(qn, 1.0, kEps);

  // Message fields match the Eigen layout (w is not the first coefficient).
  Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  // Half of 90 degrees gives (x, y, z, w) = (0, 0, 0.7071, 0.7071). Copying w first into x would
  // leave z at 0.
  geometry_msgs::msg::Quaternion qm = tf2::toMsg(q);
  EXPECT_NEAR(qm.z, std::sqrt(0.5), kEps);
  EXPECT_NEAR(qm.w, std::sqrt(0.5), kEps);
  Eigen::Quaterniond q_back;
  tf2::fromMsg(qm, q_back);
  EXPECT_TRUE(q_back.isApprox(q, kEps));

  Eigen::Vector3d v(1.5, -2.5, 3.5), v_back;
  tf2::fromMsg(tf2::toMsg(v), v_back);
  // Exact comparison works because the doubles are copied without arithmetic.
  EXPECT_EQ(v_back, v);
  // The output argument selects the Vector3 message, since the same Eigen type also serves for
  // points.
  geometry_msgs::msg::Vector3 vm;
  tf2::toMsg(v, vm);
  tf2::fromMsg(vm, v_back);
  EXPECT_EQ(v_back, v);

  Eigen::Matrix<double, 6, 1> twist, twist_back;
  // Six different values, so a lost or repeated component breaks the equality.
  twist << 1, 2, 3, 4, 5, 6;
  tf2::fromMsg(tf2::toMsg(twist), twist_back);
  EXPECT_EQ(twist_back, twist);

  tf2::Stamped<Eigen::Isometry3d> stamped(iso, tf2::timeFromSec(3.5), "map");
  geometry_msgs::msg::PoseStamped ps = tf2::toMsg(stamped);
  EXPECT_EQ(ps.header.frame_id, "map");
  EXPECT_EQ(ps.header.stamp.sec, 3);
  // 3.5 s splits into 3 s and 500000000 ns; the half is exact in binary, so no rounding enters.
  EXPECT_EQ(ps.header.stamp.nanosec, 500000000u);
  tf2::Stamped<Eigen::Isometry3d> stamped_back;
  tf2::fromMsg(ps, stamped_back);
  EXPECT_EQ(stamped_back.frame_id_, "map");
  EXPECT_EQ(stamped_back.stamp_, stamped.stamp_);
  EXPECT_TRUE(stamped_back.isApprox(iso, kEps));
}

TEST(Tf2Eigen, DoTransformMatchesTheIsometryProduct)
{
  const Eigen::Isometry3d base_from_camera = samplePose();
  geometry_msgs::msg::TransformStamped tf = tf2::eigenToTransform(base_from_camera);
  // The header names the frame the result is in, the child the frame the input is in.
  tf.header.frame_id = "base";
  tf.header.stamp.sec = 8;
  tf.child_frame_id = "camera";

  const Eigen::Vector3d p(0.1, 0.2, 0.3);
  Eigen::Vector3d p_out;
  tf2::doTransform(p, p_out, tf);
  EXPECT_TRUE(p_out.isApprox(base_from_camera * p, kEps));

  // A 90 degree yaw with a shift, by hand: (1, 0, 0) -> (0, 1, 0) + (1, 2, 3).
  geometry_msgs::msg::TransformStamped yaw;
  yaw.transform.translation.x = 1;
  yaw.transform.translation.y = 2;
  yaw.transform.translation.z = 3;
  yaw.transform.rotation.z = std::sqrt(0.5);
  yaw.transform.rotation.w = std::sqrt(0.5);
  tf2::doTransform(Eigen::Vector3d(1, 0, 0), p_out, yaw);
  EXPECT_TRUE(p_out.isApprox(Eigen::Vector3d(1, 3, 3), kEps));

  // The object is turned about its own origin, which sits 0.5 along the camera's x axis.
  const Eigen::Isometry3d obj = Eigen::Translation3d(0.5, 0, 0) *
    Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY());
  Eigen::Isometry3d obj_out;
  tf2::doTransform(obj, obj_out, tf);
  // The transform stands on the left; the reversed product would give a different pose.
  EXPECT_TRUE(obj_out.isApprox(base_from_camera * obj, kEps));

  Eigen::Quaterniond q_out;
  tf2::doTransform(Eigen::Quaterniond(obj.rotation()), q_out, tf);
  // Compared as matrices because q and -q describe the same rotation.
  EXPECT_TRUE(q_out.toRotationMatrix().isApprox(
      base_from_camera.rotation() * obj.rotation(), kEps));

  // Frame and stamp differ from the transform's, so the checks below show that the result takes
  // both from the transform and keeps neither.
  tf2::Stamped<Eigen::Vector3d> sp(p, tf2::timeFromSec(1.0), "camera"), sp_out;
  tf2::doTransform(sp, sp_out, tf);
  EXPECT_EQ(sp_out.frame_id_, "base");
  EXPECT_EQ(sp_out.stamp_, tf2::timeFromSec(8.0));
  EXPECT_TRUE(sp_out.isApprox(base_from_camera * p, kEps));

  // Stamped poses of either Eigen kind land in the transform's frame and stamp.
  tf2::Stamped<Eigen::Isometry3d> si(obj, tf2::timeFromSec(1.0), "camera"), si_out;
  tf2::doTransform(si, si_out, tf);
  EXPECT_EQ(si_out.frame_id_, "base");
  EXPECT_EQ(si_out.stamp_, tf2::timeFromSec(8.0));
  EXPECT_TRUE(si_out.isApprox(base_from_camera * obj, kEps));
  tf2::Stamped<Eigen::Affine3d> sa(Eigen::Affine3d(obj.matrix()), tf2::timeFromSec(1.0), "camera"),
  sa_out;
  tf2::doTransform(sa, sa_out, tf);
  EXPECT_EQ(sa_out.frame_id_, "base");
  EXPECT_EQ(sa_out.stamp_, tf2::timeFromSec(8.0));
  EXPECT_TRUE(sa_out.isApprox(Eigen::Affine3d((base_from_camera * obj).matrix()), kEps));
}

TEST(Tf2Eigen, StampedPointsAndAffinePosesKeepTheirHeader)
{
  const tf2::TimePoint stamp = tf2::timeFromSec(-1.25);  // before the epoch: nanoseconds stay positive
  tf2::Stamped<Eigen::Vector3d> point(Eigen::Vector3d(1, 2, 3), stamp, "tool");
  const geometry_msgs::msg::PointStamped pm = tf2::toMsg(point);
  EXPECT_EQ(pm.header.frame_id, "tool");
  // Seconds round down: -1.25 = -2 + 0.75. Truncating to -1 would need -0.25 s in nanosec, which
  // is unsigned.
  EXPECT_EQ(pm.header.stamp.sec, -2);
  EXPECT_EQ(pm.header.stamp.nanosec, 750000000u);
  EXPECT_EQ(pm.point.z, 3.0);
  tf2::Stamped<Eigen::Vector3d> point_back;
  tf2::fromMsg(pm, point_back);
  EXPECT_EQ(point_back.frame_id_, "tool");
  EXPECT_EQ(point_back.stamp_, stamp);
  // Copying to a plain Vector3d drops the stamp and frame, leaving the coordinates alone to
  // compare.
  EXPECT_EQ(Eigen::Vector3d(point_back), Eigen::Vector3d(1, 2, 3));

  const Eigen::Affine3d aff(samplePose().matrix());
  tf2::Stamped<Eigen::Affine3d> pose(aff, stamp, "map");
  const geometry_msgs::msg::PoseStamped psm = tf2::toMsg(pose);
  EXPECT_EQ(psm.header.frame_id, "map");
  EXPECT_NEAR(psm.pose.position.x, 0.4, kEps);
  tf2::Stamped<Eigen::Affine3d> pose_back;
  tf2::fromMsg(psm, pose_back);
  EXPECT_EQ(pose_back.frame_id_, "map");
  EXPECT_EQ(pose_back.stamp_, stamp);
  EXPECT_TRUE(pose_back.isApprox(aff, kEps));
}

}  // namespace
