#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry_msgs/msg/quaternion.hpp"
#include "tf2/LinearMath/Matrix3x3.h"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Transform.h"
#include "tf2/LinearMath/Vector3.h"
#include "tf2/utils.h"

namespace
{

constexpr double kEps = 1e-9;

void expectMatrixNear(const tf2::Matrix3x3 & a, const tf2::Matrix3x3 & b, double eps)
{
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(a[r][c], b[r][c], eps) << "element " << r << "," << c;
    }
  }
}

// Rotation matrices built from elementary rotations, independent of the
// code under test.
tf2::Matrix3x3 rotX(double a)
{
  return tf2::Matrix3x3(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
}
tf2::Matrix3x3 rotY(double a)
{
  return tf2::Matrix3x3(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
}
tf2::Matrix3x3 rotZ(double a)
{
  return tf2::Matrix3x3(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
}

struct Rpy
{
  double roll, pitch, yaw;
};

TEST(LinearMath, RpyRoundTripsThroughQuaternionAndMatrix)
{
  const std::vector<Rpy> cases = {
    {0.0, 0.0, 0.0},
    {0.1, 0.2, 0.3},
    {-1.0, 0.5, 2.5},
    {3.0, -1.2, -3.0},
    {0.5, 1.5, -0.7},      // close to the lock, still regular
    {-2.9, -1.55, 1.9},
    {M_PI / 2, 0.0, -M_PI / 2},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(::testing::Message() << c.roll << " " << c.pitch << " " << c.yaw);
    const tf2::Matrix3x3 expected = rotZ(c.yaw) * rotY(c.pitch) * rotX(c.roll);

    tf2::Quaternion q;
    q.setRPY(c.roll, c.pitch, c.yaw);
    EXPECT_NEAR(q.length(), 1.0, kEps);
    expectMatrixNear(tf2::Matrix3x3(q), expected, kEps);

    tf2::Matrix3x3 m;
    m.setRPY(c.roll, c.pitch, c.yaw);
    expectMatrixNear(m, expected, kEps);

    double r, p, y;
    tf2::Matrix3x3(q).getRPY(r, p, y);
    EXPECT_NEAR(r, c.roll, 1e-7);
    EXPECT_NEAR(p, c.pitch, 1e-7);
    EXPECT_NEAR(y, c.yaw, 1e-7);

    // The second solution describes the same rotation with the other pitch.
    tf2::Matrix3x3(q).getRPY(r, p, y, 2);
    EXPECT_NEAR(p, M_PI - c.pitch, 1e-7);
    expectMatrixNear(rotZ(y) * rotY(p) * rotX(r), expected, 1e-7);

    // Matrix -> quaternion gives the same rotation back (up to sign).
    tf2::Quaternion back;
    m.getRotation(back);
    EXPECT_NEAR(std::fabs(back.dot(q)), 1.0, kEps);
  }
}

TEST(LinearMath, GimbalLockSetsYawToZeroAndReadsRollFromTheLastRow)
{
  struct Case
  {
    Rpy in;
    Rpy out;
  };
  // Exactly at the lock only r20 says anything reliable: yaw is 0, and roll is
  // read from r21 and r22 (cos(pitch) times sin and cos of the roll that
  // built the matrix), so the yaw that went in is lost.
  const std::vector<Case> cases = {
    {{0.3, M_PI / 2, 0.1}, {0.3, M_PI / 2, 0.0}},
    {{0.3, -M_PI / 2, 0.1}, {0.3, -M_PI / 2, 0.0}},
    {{0.0, M_PI / 2, 0.0}, {0.0, M_PI / 2, 0.0}},
    {{-1.0, -M_PI / 2, 0.5}, {-1.0, -M_PI / 2, 0.0}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in.roll << " " << c.in.pitch << " " << c.in.yaw);
    tf2::Matrix3x3 m;
    m.setRPY(c.in.roll, c.in.pitch, c.in.yaw);
    ASSERT_GE(std::fabs(m[2][0]), 1.0);  // exactly at the lock
    for (unsigned int solution : {1u, 2u}) {
      double r = 9, p = 9, y = 9;
      m.getRPY(r, p, y, solution);
      EXPECT_EQ(y, 0.0);
      EXPECT_DOUBLE_EQ(p, c.out.pitch);
      EXPECT_NEAR(r, c.out.roll, kEps);
    }
  }

  // Written with exact zeros, the last row gives atan2 of signed zeros.
  double r = 9, p = 9, y = 9;
  tf2::Matrix3x3(0, 0, 1, 0, 1, 0, -1, 0, 0).getRPY(r, p, y);
  EXPECT_EQ(r, 0.0);
  EXPECT_DOUBLE_EQ(p, M_PI / 2);
  EXPECT_EQ(y, 0.0);
  tf2::Matrix3x3(0, 0, -1, 0, 1, 0, 1, 0, -0.0).getRPY(r, p, y);
  EXPECT_DOUBLE_EQ(r, M_PI);
  EXPECT_DOUBLE_EQ(p, -M_PI / 2);
  EXPECT_EQ(y, 0.0);
}

TEST(LinearMath, AnglesJustShortOfTheLockStillRebuildTheRotation)
{
  // A cos(pitch) of 1e-5 and more is no lock, however small: the usual
  // formulas apply and the angles rebuild the rotation.
  for (double offset : {1e-5, 1e-3}) {
    for (double sign : {1.0, -1.0}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " sign " << sign);
      tf2::Quaternion q;
      q.setRPY(0.3, sign * (M_PI / 2 - offset), -2.1);
      const tf2::Matrix3x3 m(q);
      ASSERT_LT(std::fabs(m[2][0]), 1.0);
      for (unsigned int solution : {1u, 2u}) {
        double r, p, y;
        m.getRPY(r, p, y, solution);
        EXPECT_NEAR(p, solution == 1 ? sign * (M_PI / 2 - offset) : M_PI - sign * (M_PI / 2 - offset), 1e-7);
        tf2::Matrix3x3 rebuilt;
        rebuilt.setRPY(r, p, y);
        expectMatrixNear(rebuilt, m, 1e-7);
      }
    }
  }
}

TEST(LinearMath, QuaternionAlgebra)
{
  const tf2::Vector3 z(0, 0, 1);
  tf2::Quaternion a(z, 0.2), b(z, 1.2);
  // Slerp is linear in angle about a common axis, and takes the short way
  // even when one input has the opposite sign.
  for (const tf2::Quaternion & other : {b, -b}) {
    tf2::Quaternion mid = a.slerp(other, 0.5);
    EXPECT_NEAR(std::fabs(mid.dot(tf2::Quaternion(z, 0.7))), 1.0, kEps);
    tf2::Quaternion quarter = tf2::slerp(a, other, 0.25);
    EXPECT_NEAR(std::fabs(quarter.dot(tf2::Quaternion(z, 0.45))), 1.0, kEps);
  }
  EXPECT_NEAR(std::fabs(a.slerp(a, 0.3).dot(a)), 1.0, kEps);

  // Composition: rotating by a then by b equals rotating by b * a.
  tf2::Quaternion rx(tf2::Vector3(1, 0, 0), M_PI / 2), rz(z, M_PI / 2);
  tf2::Vector3 v(1, 0, 0);
  tf2::Vector3 step = tf2::quatRotate(rz, tf2::quatRotate(rx, v));
  tf2::Vector3 once = tf2::quatRotate(rz * rx, v);
  EXPECT_NEAR(step.distance(once), 0.0, kEps);
  EXPECT_NEAR(once.distance(tf2::Vector3(0, 1, 0)), 0.0, kEps);
  EXPECT_NEAR(tf2::quatRotate(rx, tf2::Vector3(0, 1, 0)).distance(tf2::Vector3(0, 0, 1)), 0.0,
    kEps);

  EXPECT_NEAR(a.angleShortestPath(b), 1.0, kEps);
  EXPECT_NEAR(b.getAngle(), 1.2, kEps);
  EXPECT_NEAR(b.getAxis().distance(z), 0.0, kEps);
  EXPECT_NEAR(std::fabs((b * b.inverse()).w()), 1.0, kEps);
  EXPECT_EQ(tf2::Quaternion().w(), 1.0);  // default is the identity

  tf2::Quaternion arc = tf2::shortestArcQuat(tf2::Vector3(1, 0, 0), tf2::Vector3(0, 1, 0));
  EXPECT_NEAR(std::fabs(arc.dot(rz)), 1.0, kEps);
}

TEST(LinearMath, MatrixToQuaternionForHalfTurns)
{
  // Trace -1: the branch that does not divide by the trace.
  const std::vector<tf2::Vector3> axes = {
    tf2::Vector3(1, 0, 0), tf2::Vector3(0, 1, 0), tf2::Vector3(0, 0, 1),
    tf2::Vector3(1, 1, 0).normalized(), tf2::Vector3(1, -2, 3).normalized()};
  for (const auto & axis : axes) {
    tf2::Quaternion q(axis, M_PI);
    tf2::Quaternion back;
    tf2::Matrix3x3(q).getRotation(back);
    EXPECT_NEAR(std::fabs(back.dot(q)), 1.0, kEps);
  }
}

TEST(LinearMath, TransformComposeAndInvert)
{
  tf2::Quaternion yaw90;
  yaw90.setRPY(0, 0, M_PI / 2);
  tf2::Transform t(yaw90, tf2::Vector3(1, 0, 0));
  EXPECT_NEAR((t * tf2::Vector3(1, 0, 0)).distance(tf2::Vector3(1, 1, 0)), 0.0, kEps);
  EXPECT_NEAR((t * tf2::Vector3(0, 2, 3)).distance(tf2::Vector3(-1, 0, 3)), 0.0, kEps);

  tf2::Quaternion q2;
  q2.setRPY(0.4, -0.3, 1.1);
  tf2::Transform u(q2, tf2::Vector3(-0.5, 2.0, 0.25));
  const tf2::Vector3 p(0.3, -0.7, 1.9);
  EXPECT_NEAR(((t * u) * p).distance(t * (u * p)), 0.0, kEps);
  EXPECT_NEAR((t.inverse() * (t * p)).distance(p), 0.0, kEps);
  EXPECT_NEAR(t.invXform(t * p).distance(p), 0.0, kEps);
  EXPECT_NEAR((t.inverseTimes(u) * p).distance(t.inverse() * (u * p)), 0.0, kEps);
  tf2::Transform v = t;
  v *= u;
  EXPECT_NEAR((v * p).distance((t * u) * p), 0.0, kEps);
  EXPECT_NEAR(std::fabs((t * u).getRotation().dot(yaw90 * q2)), 1.0, kEps);
}

TEST(LinearMath, YawOfMessagesAndTf2Types)
{
  tf2::Quaternion q;
  q.setRPY(0.1, -0.2, 2.8);
  geometry_msgs::msg::Quaternion msg;
  msg.x = q.x();
  msg.y = q.y();
  msg.z = q.z();
  msg.w = q.w();
  EXPECT_NEAR(tf2::getYaw(msg), 2.8, kEps);
  EXPECT_NEAR(tf2::getYaw(q), 2.8, kEps);
  double y, p, r;
  tf2::getEulerYPR(msg, y, p, r);
  EXPECT_NEAR(y, 2.8, kEps);
  EXPECT_NEAR(p, -0.2, kEps);
  EXPECT_NEAR(r, 0.1, kEps);
}

}  // namespace
