// Pose, quaternion, direction and trajectory conversions, and the fixed-point
// number text shared by the planner and the node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zek/move_group_utillizer.hpp"

using MoveGroupUtillizer::Converter;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Rounded to seven decimals, about 2e-8 away from sqrt(1/2), so tables that use it need a
// tolerance such as 1e-7 and would fail at 1e-12.
constexpr double kS = 0.7071068;  // sqrt(1/2) as the expected values are printed

geometry_msgs::msg::Pose makePose(double px, double py, double pz, double qx, double qy, double qz, double qw)
{
  geometry_msgs::msg::Pose p;
  p.position.x = px;
  p.position.y = py;
  p.position.z = pz;
  p.orientation.x = qx;
  p.orientation.y = qy;
  p.orientation.z = qz;
  p.orientation.w = qw;
  return p;
}

struct Quat
{
  double x, y, z, w;
};

// Compares component by component, sign included. A quaternion and its negation are the same
// rotation but do not match here, so callers also pin the sign. The text in what identifies the
// table row when a check fails.
void expectQuat(const geometry_msgs::msg::Quaternion & q, const Quat & e, double tol, const std::string & what)
{
  EXPECT_NEAR(q.x, e.x, tol) << what;
  EXPECT_NEAR(q.y, e.y, tol) << what;
  EXPECT_NEAR(q.z, e.z, tol) << what;
  EXPECT_NEAR(q.w, e.w, tol) << what;
}

// Unchanged, bit for bit (NaN and infinities included).
template<typename MsgT>
bool sameBits(const MsgT & a, const MsgT & b)
{
  // An == on doubles would report NaN as changed and would treat 0.0 and -0.0 as equal. Comparing
  // raw memory only makes sense for messages made of plain doubles, such as Point, Quaternion and
  // Pose; a message holding strings or vectors would have its pointers compared instead.
  return std::memcmp(&a, &b, sizeof(MsgT)) == 0;
}

Eigen::Matrix3d rotationOf(const geometry_msgs::msg::Quaternion & q)
{
  // Eigen's constructor takes w first, whereas the message stores it last. Normalising makes the
  // result a proper rotation matrix even for inputs printed to a few digits, and q and -q give the
  // same matrix.
  return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}
}  // namespace

// ------------------------------------------------------------- poseMsgCheck

TEST(PoseMsgCheck, NormalisesOnlyBeyondTheToleranceAndRejectsWhatCannotBeAPose)
{
  struct Case
  {
    const char * what;
    geometry_msgs::msg::Pose in;
    bool ok;
    Quat out;  // expected orientation afterwards
  };
  // The rows sit on both sides of the 0.001 tolerance: 1.0005 and 0.9995 are off by 0.0005 and
  // must keep their value, while 0.998 is off by 0.002 and must become 1. The 3e200 and 3e-200
  // rows have squares that overflow to infinity or underflow to zero in a double, so a plain sum
  // of squares cannot give their length; scaled properly, 3 and 4 over 5 give 0.6 and 0.8.
  const std::vector<Case> cases = {
    {"unit", makePose(1, 2, 3, 0, 0, 0, 1), true, {0, 0, 0, 1}},
    {"within 0.001 stays as is", makePose(0, 0, 0, 0, 0, 0, 1.0005), true, {0, 0, 0, 1.0005}},
    {"just below unit stays", makePose(0, 0, 0, 0, 0, 0, 0.9995), true, {0, 0, 0, 0.9995}},
    {"length 2 is normalised", makePose(0, 0, 0, 0, 0, 0, 2), true, {0, 0, 0, 1}},
    {"0.998 is normalised", makePose(0, 0, 0, 0, 0, 0, 0.998), true, {0, 0, 0, 1}},
    {"general", makePose(0, 0, 0, 1, 1, 1, 1), true, {0.5, 0.5, 0.5, 0.5}},
    {"huge components", makePose(0, 0, 0, 3e200, 0, 4e200, 0), true, {0.6, 0, 0.8, 0}},
    {"tiny components", makePose(0, 0, 0, 0, 3e-200, 0, 4e-200), true, {0, 0.6, 0, 0.8}},
    {"NaN x leaves even a bad orientation", makePose(kNaN, 0, 0, 0, 0, 0, 2), false, {0, 0, 0, 2}},
    {"inf y", makePose(0, kInf, 0, 0, 0, 0, 2), false, {0, 0, 0, 2}},
    {"-inf z", makePose(0, 0, -kInf, 0, 0, 0, 1), false, {0, 0, 0, 1}},
    {"zero quaternion", makePose(0, 0, 0, 0, 0, 0, 0), false, {0, 0, 0, 0}},
    {"inf quaternion", makePose(0, 0, 0, kInf, 0, 0, 1), false, {kInf, 0, 0, 1}},
  };
  for (const auto & c : cases) {
    geometry_msgs::msg::Pose p = c.in;
    EXPECT_EQ(Converter::poseMsgCheck(p), c.ok) << c.what;
    // The position must come back unchanged in both outcomes, including rows where NaN or infinity
    // in it causes the rejection.
    EXPECT_TRUE(sameBits(p.position, c.in.position)) << c.what;
    if (!c.ok) {
      // A rejected pose must not be half processed: the NaN x row carries an orientation of length
      // 2, which has to stay at 2.
      EXPECT_TRUE(sameBits(p.orientation, c.in.orientation)) << c.what;
    } else {
      // The tolerance is far below 0.0005, so normalising the 1.0005 row to 1 would fail here.
      expectQuat(p.orientation, c.out, 1e-12, c.what);
      const double n = std::sqrt(
        p.orientation.x * p.orientation.x + p.orientation.y * p.orientation.y +
        p.orientation.z * p.orientation.z + p.orientation.w * p.orientation.w);
      // Every accepted pose ends up within the tolerance of unit length, whether it was rescaled
      // or left alone.
      EXPECT_LT(std::fabs(n - 1.0), 0.001) << c.what;
    }
  }
}

TEST(PoseMsgCheck, NaNOrientationIsRejectedUntouched)
{
  // NaN is tried in one vector component, in w alone and in all four, since a comparison with NaN
  // is false and a length test written the wrong way round would let it through.
  for (const auto & in : {makePose(0, 0, 0, 0, kNaN, 0, 1), makePose(0, 0, 0, 0, 0, 0, kNaN),
      makePose(0, 0, 0, kNaN, kNaN, kNaN, kNaN)})
  {
    geometry_msgs::msg::Pose p = in;
    EXPECT_FALSE(Converter::poseMsgCheck(p));
    EXPECT_TRUE(sameBits(p, in));
  }
}

// -------------------------------------------------------- pose <-> isometry

TEST(PoseIsometry, RoundTripKeepsPositionAndRotation)
{
  // The rotations cover different signs of the matrix trace, which is 4w² - 1 for a unit
  // quaternion: w = 1 gives 3, w = 0.5 gives 0 and w = 0 gives -1. Matrix-to-quaternion conversion
  // usually takes another branch when the trace is not positive.
  const std::vector<geometry_msgs::msg::Pose> poses = {
    makePose(0.1, -0.2, 0.3, 0, 0, 0, 1),
    makePose(1, 2, 3, 0, 0, std::sin(0.4), std::cos(0.4)),
    makePose(-5, 0, 7, 0.5, 0.5, 0.5, 0.5),
    makePose(0, 0, 0, 1, 0, 0, 0),  // half turn: trace -1
    makePose(0.4, 0.5, 0.6, -0.1825742, 0.3651484, -0.5477226, 0.7302967),
  };
  for (const auto & p : poses) {
    const Eigen::Isometry3d t = Converter::convertToEigenIsometry3dFromPose(p);
    EXPECT_TRUE(t.matrix().row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)));
    const geometry_msgs::msg::Pose back = Converter::convertToPoseFromEigenIsometry3d(t);
    EXPECT_DOUBLE_EQ(back.position.x, p.position.x);
    EXPECT_DOUBLE_EQ(back.position.y, p.position.y);
    EXPECT_DOUBLE_EQ(back.position.z, p.position.z);
    // The tolerance is loose because the last pose has only seven decimals and is therefore not
    // exactly unit length.
    EXPECT_TRUE(rotationOf(back.orientation).isApprox(rotationOf(p.orientation), 1e-6));
    // Same rotation: either the same quaternion or all four signs flipped.
    const double dot = back.orientation.x * p.orientation.x + back.orientation.y * p.orientation.y +
      back.orientation.z * p.orientation.z + back.orientation.w * p.orientation.w;
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-6);
    // A positive trace means w² is above 1/4, so w is clearly not zero and its sign can be pinned
    // as positive. With a trace of zero or less the sign is left open, and only the dot product
    // above applies.
    if (t.linear().trace() > 0) {
      EXPECT_GT(back.orientation.w, 0.0);
    }
  }
}

TEST(PoseIsometry, NonUnitQuaternionIsUsedAsGiven)
{
  // No normalisation on the way in: the standard formula on (1, 0, 0, 1)
  // gives a linear part that is not a rotation.
  const Eigen::Isometry3d t = Converter::convertToEigenIsometry3dFromPose(makePose(1, 2, 3, 1, 0, 0, 1));
  Eigen::Matrix3d expected;
  // With x = w = 1 and y = z = 0, the diagonal terms 1 - 2x² give -1 and the off-diagonal terms
  // ∓2xw give -2 and 2. Normalising first would give a quarter turn about X, with 0, -1 and 1 in
  // those places.
  expected << 1, 0, 0, 0, -1, -2, 0, 2, -1;
  EXPECT_TRUE(t.linear().isApprox(expected)) << t.linear();
  EXPECT_EQ(t.translation(), Eigen::Vector3d(1, 2, 3));

  // And none on the way out: a scaled rotation block gives a scaled quaternion.
  Eigen::Isometry3d scaled = Eigen::Isometry3d::Identity();
  scaled.linear() = 4.0 * Eigen::Matrix3d::Identity();
  const auto p = Converter::convertToPoseFromEigenIsometry3d(scaled);
  const double n = std::sqrt(
    p.orientation.x * p.orientation.x + p.orientation.y * p.orientation.y + p.orientation.z * p.orientation.z +
    p.orientation.w * p.orientation.w);
  // The trace is 12, so the usual formula gives w = sqrt(12 + 1) / 2, about 1.80. A normalised
  // result would have length 1 and fail.
  EXPECT_GT(n, 1.5);
}

// -------------------------------------------------------------------- RPY

TEST(QuaternionFromRPY, KnownAngles)
{
  struct Case
  {
    double r, p, y;
    Quat q;
  };
  // Each single-axis row turns by 90 degrees, and a quaternion holds the sine and cosine of half
  // the angle, here 45 degrees, hence kS twice. The last row mixes all three angles, so swapped
  // arguments or a different order would show.
  const std::vector<Case> cases = {
    {0, 0, 0, {0, 0, 0, 1}},
    {0, 0, M_PI / 2, {0, 0, kS, kS}},
    {M_PI / 2, 0, 0, {kS, 0, 0, kS}},
    {0, M_PI / 2, 0, {0, kS, 0, kS}},
    {0.1, 0.2, 0.3, {0.0342708, 0.1060205, 0.1435722, 0.9833474}},
  };
  for (const auto & c : cases) {
    expectQuat(
      Converter::convertToQuaternionFromRPY(c.r, c.p, c.y), c.q, 1e-7,
      "rpy " + std::to_string(c.r) + " " + std::to_string(c.p) + " " + std::to_string(c.y));
  }
}

TEST(QuaternionFromRPY, FixedAxesXThenYThenZ)
{
  const double r = 0.7, p = -0.4, y = 2.1;
  // The rightmost factor acts first, so this is roll about X, then pitch about Y, then yaw about
  // Z, all about the fixed axes. Three distinct angles, one of them negative, make any other order
  // give a different result.
  const Eigen::Quaterniond expected = Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) *
    Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX());
  expectQuat(
    Converter::convertToQuaternionFromRPY(r, p, y), {expected.x(), expected.y(), expected.z(), expected.w()},
    1e-12, "rpy");
}

// ------------------------------------------------------ direction to frame

TEST(OrientationFromVector, KnownDirections)
{
  struct Case
  {
    Eigen::Vector3d v;
    Quat q;
  };
  // Lengths 1 and 5 along Z must agree, as only the direction counts. The rows along plus and
  // minus X are parallel to the X reference axis, where a cross product with it vanishes; the
  // expected frame there has its Y axis at (0, -1, 0). The zero vector has no direction and must
  // give the same unit quaternion as straight down.
  const std::vector<Case> cases = {
    {{0, 0, 1}, {0, 0, kS, kS}},
    {{0, 0, 5}, {0, 0, kS, kS}},
    {{0, 0, -1}, {1, 0, 0, 0}},
    {{0, 1, 0}, {-kS, 0, 0, kS}},
    {{1, 0, 0}, {kS, 0, kS, 0}},
    {{-1, 0, 0}, {kS, 0, -kS, 0}},
    {{0, 0, 0}, {1, 0, 0, 0}},
    {{1, 1, 1}, {-0.3647052, 0.2798481, -0.1159169, 0.8804762}},
  };
  for (const auto & c : cases) {
    std::ostringstream what;
    what << "v = " << c.v.transpose();
    const auto q = Converter::convertToOrientationFromVector3d(c.v);
    expectQuat(q, c.q, 1e-7, what.str());
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12) << what.str();
  }
}

TEST(OrientationFromVector, ZAxisFollowsTheDirectionAndTheReferenceSwitchesAboveZ095)
{
  // The Y axis is built perpendicular to the reference axis: Y (0, 1, 0) when
  // the unit direction's z is above 0.95, X (1, 0, 0) otherwise (a signed test).
  struct Case
  {
    double z;         // z of the unit direction
    bool reference_y;
  };
  const std::vector<Case> cases = {
    {0.96, true}, {0.9501, true}, {0.9499, false}, {0.94, false}, {0.2, false}, {-0.96, false}, {-0.2, false}};
  for (const auto & c : cases) {
    // Since 0.6² + 0.8² = 1, this radius makes dir a unit vector with exactly the wanted z. For z
    // = 0.96 the radius is 0.28 and dir is (0.168, 0.224, 0.96).
    const double r = std::sqrt(1.0 - c.z * c.z);
    const Eigen::Vector3d dir(r * 0.6, r * 0.8, c.z);
    // The factor 3 shows that the threshold applies to the normalised vector: z = 0.94 becomes
    // 2.82, which would wrongly count as above 0.95 if the raw value were tested.
    const Eigen::Matrix3d m = rotationOf(Converter::convertToOrientationFromVector3d(3.0 * dir));
    EXPECT_TRUE(m.col(2).isApprox(dir, 1e-9)) << "z=" << c.z;
    // Perpendicular to a reference axis means that the frame's Y axis has a zero component along
    // it.
    const double along_reference = c.reference_y ? m.col(1).y() : m.col(1).x();
    EXPECT_NEAR(along_reference, 0.0, 1e-9) << "z=" << c.z;
    // The component along the other axis must not vanish, otherwise a Y axis perpendicular to both
    // candidates would pass whichever reference was used.
    const double along_other = c.reference_y ? m.col(1).x() : m.col(1).y();
    EXPECT_GT(std::fabs(along_other), 1e-3) << "z=" << c.z;
  }
}

// ------------------------------------------------------------- trajectory

TEST(RobotTrajectoryFromJoint, CopiesEverythingAndLeavesMultiDofEmpty)
{
  trajectory_msgs::msg::JointTrajectory jt;
  jt.header.frame_id = "base_link";
  jt.header.stamp.sec = -3;
  jt.header.stamp.nanosec = 42;
  jt.joint_names = {"xm_joint1", "xm_joint2"};
  // The two points are deliberately uneven: this one has a single effort value for two joints, and
  // the next has positions only. The copy must keep such lists as they are, without padding or
  // dropping them.
  trajectory_msgs::msg::JointTrajectoryPoint a;
  a.positions = {0.1, 0.2};
  a.velocities = {1.0, 2.0};
  a.accelerations = {3.0, 4.0};
  a.effort = {5.0};
  a.time_from_start.sec = 1;
  a.time_from_start.nanosec = 500;
  trajectory_msgs::msg::JointTrajectoryPoint b;
  b.positions = {0.3, 0.4};
  jt.points = {a, b};

  const auto rt = Converter::convertToMoveitmsgsRobotTrajectory(jt);
  EXPECT_EQ(rt.joint_trajectory, jt);
  EXPECT_EQ(rt.multi_dof_joint_trajectory, trajectory_msgs::msg::MultiDOFJointTrajectory());

  // No joints and no points is valid input, and the header must still be carried over.
  trajectory_msgs::msg::JointTrajectory empty;
  empty.header.frame_id = "world";
  empty.header.stamp.sec = 9;
  const auto re = Converter::convertToMoveitmsgsRobotTrajectory(empty);
  EXPECT_EQ(re.joint_trajectory.header, empty.header);
  EXPECT_TRUE(re.joint_trajectory.points.empty());
  EXPECT_TRUE(re.joint_trajectory.joint_names.empty());
}

TEST(ConverterInstance, OperationsWorkThroughTheSharedObject)
{
  // The node hands one instance around; its callers use the object.
  auto converter = std::make_shared<Converter>();
  // A tolerance of zero demands exact values, which holds because sin(0) and cos(0) are exact.
  expectQuat(converter->convertToQuaternionFromRPY(0, 0, 0), {0, 0, 0, 1}, 0.0, "instance");
  geometry_msgs::msg::Pose p = makePose(0, 0, 0, 0, 0, 0, 2);
  EXPECT_TRUE(converter->poseMsgCheck(p));
  EXPECT_EQ(p.orientation.w, 1.0);
}

// ------------------------------------------------------------ formatFixed

TEST(FormatFixed, GoldenTexts)
{
  struct Case
  {
    double v;
    int d;
    const char * text;
  };
  // The text follows the exact binary value of the double: 0.125 and 0.375 are stored exactly and
  // are true ties, whereas 2.675 is not. A negative sign survives even when every printed digit is
  // zero, and NaN keeps its sign as well.
  const std::vector<Case> cases = {
    {1.23456, 3, "1.235"},
    {2.0, 1, "2.0"},
    {0.125, 2, "0.12"},    // tie, to even
    {0.375, 2, "0.38"},    // tie, to even
    {2.675, 2, "2.67"},    // the double lies below 2.675
    {0.5, 0, "0"},
    {1.5, 0, "2"},
    {2.5, 0, "2"},
    {-0.0, 3, "-0.000"},
    {-0.0004, 3, "-0.000"},
    {-0.0005, 3, "-0.001"},  // the double lies above 0.0005 in magnitude
    {1e20, 1, "100000000000000000000.0"},
    {123.456, 6, "123.456000"},
    {-7.25, 4, "-7.2500"},
    {0.1, 20, "0.10000000000000000555"},
    {kNaN, 3, "nan"},
    {-kNaN, 3, "-nan"},
    {kInf, 1, "inf"},
    {-kInf, 4, "-inf"},
    {1.25, -1, "1.250000"},  // a negative precision means printf's default
  };
  for (const auto & c : cases) {
    EXPECT_EQ(formatFixed(c.v, c.d), c.text) << c.v << " with " << c.d;
  }
}

TEST(FormatFixed, MatchesPrintfOverASweep)
{
  // Includes values that carry through all digits when rounded, such as 999.9995 to 1000.00 at two
  // decimals, and the largest and smallest positive doubles.
  const std::vector<double> values = {
    0.0, 1.0, -1.0, 0.05, 0.15, 0.25, 0.35, 1.0005, 2.00005, 999.9995, -999.9995, 1e-7, 123456789.123456789,
    std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0, -2.0 / 3.0};
  for (double v : values) {
    for (int d : {0, 1, 2, 3, 4, 6, 9, 17}) {
      // Large enough for the longest case: the maximum double has 309 digits before the point,
      // plus the point, 17 decimals and the terminator.
      char expected[1024];
      std::snprintf(expected, sizeof(expected), "%.*f", d, v);
      EXPECT_EQ(formatFixed(v, d), expected) << v << " with " << d;
    }
  }
}
