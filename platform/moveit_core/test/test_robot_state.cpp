#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <moveit/robot_state/robot_state.h>

#include "arm_model.h"

using moveit::core::RobotState;

namespace
{
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

Eigen::Isometry3d pose(const Eigen::Vector3d& t, const Eigen::Matrix3d& r)
{
  Eigen::Isometry3d p(r);
  p.translation() = t;
  return p;
}

Eigen::Matrix3d Rz(double a)
{
  return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}
Eigen::Matrix3d Ry(double a)
{
  return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix();
}

void expectPose(const Eigen::Isometry3d& actual, const Eigen::Isometry3d& expected, const std::string& what)
{
  EXPECT_LT((actual.translation() - expected.translation()).norm(), 1e-9)
      << what << ": at " << actual.translation().transpose() << ", expected " << expected.translation().transpose();
  EXPECT_LT((actual.linear() - expected.linear()).cwiseAbs().maxCoeff(), 1e-9) << what;
}

// link6 of the arm for arbitrary joint values, from the dimensions alone:
// shoulder (0.05, 0, 0.33), upper arm 0.34, elbow offset 0.035 + forearm 0.34, flange 0.08.
Eigen::Isometry3d link6ByHand(const std::vector<double>& q)
{
  const Eigen::Matrix3d r1 = Rz(q[0]);
  const Eigen::Matrix3d r2 = r1 * Ry(q[1]);
  const Eigen::Matrix3d r3 = r2 * Ry(q[2]);
  const Eigen::Matrix3d r4 = r3 * Rz(q[3]);
  const Eigen::Matrix3d r5 = r4 * Ry(q[4]);
  const Eigen::Matrix3d r6 = r5 * Rz(q[5]);
  const Eigen::Vector3d shoulder = Eigen::Vector3d(0, 0, 0.2) + r1 * Eigen::Vector3d(0.05, 0, 0.13);
  const Eigen::Vector3d elbow = shoulder + r2 * Eigen::Vector3d(0, 0, 0.34);
  const Eigen::Vector3d wrist = elbow + r3 * Eigen::Vector3d(0.035, 0, 0.34);
  return pose(wrist + r5 * Eigen::Vector3d(0, 0, 0.08), r6);
}
}  // namespace

TEST(RobotState, ForwardKinematicsTable)
{
  RobotState s(test_arm::model());
  const auto* g = test_arm::model()->getJointModelGroup("xm_group");
  const double h = M_PI / 2;
  struct Row
  {
    const char* what;
    std::vector<double> q;
    Eigen::Isometry3d link6;
  };
  const std::vector<Row> rows = {
    { "zero: straight up", { 0, 0, 0, 0, 0, 0 }, pose({ 0.085, 0, 1.09 }, Eigen::Matrix3d::Identity()) },
    { "base turned", { h, 0, 0, 0, 0, 0 }, pose({ 0, 0.085, 1.09 }, Rz(h)) },
    { "shoulder forward", { 0, h, 0, 0, 0, 0 }, pose({ 0.81, 0, 0.295 }, Ry(h)) },
    { "elbow back", { 0, 0, -h, 0, 0, 0 }, pose({ -0.37, 0, 0.705 }, Ry(-h)) },
    { "wrist pitched", { 0, 0, 0, 0, h, 0 }, pose({ 0.165, 0, 1.01 }, Ry(h)) },
    { "forearm rolled and wrist pitched", { 0, 0, 0, h, h, 0 }, pose({ 0.085, 0.08, 1.01 }, Rz(h) * Ry(h)) },
    { "flange turned", { 0, 0, 0, 0, 0, 0.7 }, pose({ 0.085, 0, 1.09 }, Rz(0.7)) },
  };
  for (const auto& r : rows)
  {
    s.setJointGroupPositions(g, r.q);
    s.update();
    expectPose(s.getGlobalLinkTransform("link6"), r.link6, r.what);
    expectPose(s.getGlobalLinkTransform("tool_flange"), r.link6, r.what);
    expectPose(s.getGlobalLinkTransform("arm_camera_tool_link"),
               r.link6 * pose({ 0.07, 0, -0.0225 }, Eigen::Matrix3d::Identity()), r.what);
  }
  // arbitrary values against the closed form
  random_numbers::RandomNumberGenerator rng(7);
  for (int i = 0; i < 50; ++i)
  {
    s.setToRandomPositions(g, rng);
    std::vector<double> q;
    s.copyJointGroupPositions(g, q);
    expectPose(s.getGlobalLinkTransform("link6"), link6ByHand(q), "random state " + std::to_string(i));
  }
  // named state: "ready" points the flange straight down
  ASSERT_TRUE(s.setToDefaultValues(g, "ready"));
  s.update();
  EXPECT_LT((s.getGlobalLinkTransform("link6").linear().col(2) - Eigen::Vector3d(0, 0, -1)).norm(), 1e-4);
}

TEST(RobotState, DirtyFlagsAndCopies)
{
  RobotState s(test_arm::model());
  const auto* g = test_arm::model()->getJointModelGroup("xm_group");
  s.update();
  const RobotState& cs = s;
  EXPECT_NO_THROW(cs.getGlobalLinkTransform("link6"));
  s.setVariablePosition("xm_joint2", 0.5);
  EXPECT_TRUE(s.dirty());
  // a stale transform is refused rather than handed out
  EXPECT_THROW(cs.getGlobalLinkTransform("link6"), moveit::Exception);
  s.updateLinkTransforms();
  EXPECT_NO_THROW(cs.getGlobalLinkTransform("link6"));

  RobotState copy(s);
  copy.setVariablePosition("xm_joint1", 1.0);
  copy.update();
  EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint1"), 0.0);
  EXPECT_FALSE(copy.getGlobalLinkTransform("link6").isApprox(s.getGlobalLinkTransform("link6")));
  s = copy;
  EXPECT_TRUE(copy.getGlobalLinkTransform("link6").isApprox(s.getGlobalLinkTransform("link6")));

  // a short value vector would be read past its end
  EXPECT_THROW(s.setJointGroupPositions(g, std::vector<double>{ 0.1, 0.2, 0.3 }), moveit::Exception);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint1"), 1.0);

  s.setJointGroupVelocities(g, std::vector<double>{ 1, 2, 3, 4, 5, 6 });
  std::vector<double> v, a;
  s.copyJointGroupVelocities(g, v);
  s.copyJointGroupAccelerations(g, a);
  EXPECT_EQ(v, (std::vector<double>{ 1, 2, 3, 4, 5, 6 }));
  EXPECT_EQ(a, std::vector<double>(6, 0.0));
}

// Every group setter refuses a short vector (it would be read past its end),
// names itself in the error and leaves the state as it was.
TEST(RobotState, ShortGroupVectorsAreRefusedByEverySetter)
{
  RobotState s(test_arm::model());
  const auto* g = test_arm::model()->getJointModelGroup("xm_group");
  ASSERT_EQ(g->getVariableCount(), 6u);
  const std::vector<double> before(s.getVariablePositions(), s.getVariablePositions() + s.getVariableCount());
  const std::vector<double> three{ 0.1, 0.2, 0.3 };
  const Eigen::VectorXd three_eigen = Eigen::Vector3d(0.1, 0.2, 0.3);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
    { [&] { s.setJointGroupPositions(g, three); },
      "setJointGroupPositions: group 'xm_group' has 6 variables, got 3 values" },
    { [&] { s.setJointGroupPositions(g, three_eigen); },
      "setJointGroupPositions: group 'xm_group' has 6 variables, got 3 values" },
    { [&] { s.setJointGroupActivePositions(g, three); },
      "setJointGroupActivePositions: too few values for group 'xm_group'" },
    { [&] { s.setJointGroupVelocities(g, three); }, "setJointGroupVelocities: too few values for group 'xm_group'" },
    { [&] { s.setJointGroupAccelerations(g, three); },
      "setJointGroupAccelerations: too few values for group 'xm_group'" },
  };
  for (const auto& [call, text] : cases)
  {
    SCOPED_TRACE(text);
    try
    {
      call();
      ADD_FAILURE() << "no exception";
    }
    catch (const moveit::Exception& e)
    {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  EXPECT_EQ(std::vector<double>(s.getVariablePositions(), s.getVariablePositions() + s.getVariableCount()), before);
  EXPECT_FALSE(s.hasVelocities());
  EXPECT_FALSE(s.hasAccelerations());
}

TEST(RobotState, InvalidLinksAndFrames)
{
  RobotState s(test_arm::model());
  s.update();
  try
  {
    s.getGlobalLinkTransform("link7");
    ADD_FAILURE() << "no exception";
  }
  catch (const moveit::Exception& e)
  {
    EXPECT_STREQ(e.what(), "Invalid link");
  }
  const RobotState& cs = s;
  EXPECT_THROW(cs.getGlobalLinkTransform("link7"), moveit::Exception);
  EXPECT_THROW(s.getFrameTransform("link7"), moveit::Exception);
  bool found = true;
  EXPECT_TRUE(s.getFrameTransform("link7", &found).isApprox(Eigen::Isometry3d::Identity()));
  EXPECT_FALSE(found);
  EXPECT_TRUE(s.getFrameTransform("base_link", &found).isApprox(Eigen::Isometry3d::Identity()));
  EXPECT_TRUE(found);
  EXPECT_TRUE(s.getFrameTransform("/link6").isApprox(s.getGlobalLinkTransform("link6")));
  EXPECT_TRUE(s.knowsFrameTransform("arm_camera_tool_link"));
  EXPECT_FALSE(s.knowsFrameTransform("camera"));
}

TEST(RobotState, AttachedBodiesFollowTheirLink)
{
  RobotState s(test_arm::model());
  const auto* g = test_arm::model()->getJointModelGroup("xm_group");
  moveit::core::FixedTransformsMap subframes;
  subframes["tip"] = pose({ 0, 0, 0.2 }, Eigen::Matrix3d::Identity());
  const Eigen::Isometry3d on_flange = pose({ 0, 0, 0.05 }, Rz(0.3));
  s.attachBody("sponge", on_flange, {}, {}, std::set<std::string>{ "link6", "DER5-A800-V4E3D4A_link5" }, "link6",
               trajectory_msgs::msg::JointTrajectory(), subframes);
  EXPECT_THROW(s.attachBody("x", on_flange, {}, {}, std::set<std::string>{}, "no_link"), moveit::Exception);
  s.setJointGroupPositions(g, std::vector<double>{ 0.4, 0.3, 0.5, -0.2, 0.9, 1.1 });
  s.update();
  const Eigen::Isometry3d link6 = s.getGlobalLinkTransform("link6");
  EXPECT_TRUE(s.getFrameTransform("sponge").isApprox(link6 * on_flange));
  EXPECT_TRUE(s.getFrameTransform("sponge/tip").isApprox(link6 * on_flange * subframes["tip"]));
  EXPECT_TRUE(s.knowsFrameTransform("sponge/tip"));
  EXPECT_FALSE(s.knowsFrameTransform("sponge/heel"));

  RobotState copy(s);
  std::vector<const moveit::core::AttachedBody*> bodies;
  copy.getAttachedBodies(bodies);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]->getName(), "sponge");
  EXPECT_EQ(bodies[0]->getTouchLinks(), (std::set<std::string>{ "DER5-A800-V4E3D4A_link5", "link6" }));
  EXPECT_NE(bodies[0], s.getAttachedBody("sponge"));  // a deep copy
  EXPECT_TRUE(s.clearAttachedBody("sponge"));
  EXPECT_FALSE(s.clearAttachedBody("sponge"));
  EXPECT_TRUE(copy.hasAttachedBody("sponge"));
}

// The Jacobian against finite differences of the forward kinematics.
TEST(RobotState, JacobianMatchesFiniteDifferences)
{
  const auto& m = test_arm::model();
  const auto* g = m->getJointModelGroup("xm_group");
  const auto* link6 = m->getLinkModel("link6");
  RobotState s(m);
  random_numbers::RandomNumberGenerator rng(11);
  const double eps = 1e-6;
  for (const Eigen::Vector3d& ref : { Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.02, -0.01, 0.15) })
    for (int i = 0; i < 20; ++i)
    {
      s.setToRandomPositions(g, rng);
      Eigen::MatrixXd j, jq;
      ASSERT_TRUE(s.getJacobian(g, link6, ref, j));
      ASSERT_TRUE(s.getJacobian(g, link6, ref, jq, true));
      ASSERT_EQ(j.rows(), 6);
      ASSERT_EQ(j.cols(), 6);
      ASSERT_EQ(jq.rows(), 7);
      std::vector<double> q0;
      s.copyJointGroupPositions(g, q0);
      const Eigen::Isometry3d t0 = s.getGlobalLinkTransform(link6);
      const Eigen::Quaterniond quat0(t0.linear());
      for (int k = 0; k < 6; ++k)
      {
        RobotState d(s);
        std::vector<double> q = q0;
        q[k] += eps;
        d.setJointGroupPositions(g, q);
        d.update();
        const Eigen::Isometry3d t1 = d.getGlobalLinkTransform(link6);
        const Eigen::Vector3d dp = (t1 * ref - t0 * ref) / eps;
        const Eigen::AngleAxisd aa(t1.linear() * t0.linear().transpose());
        const Eigen::Vector3d dw = aa.axis() * aa.angle() / eps;
        EXPECT_LT((j.block<3, 1>(0, k) - dp).norm(), 1e-5) << "linear, joint " << k;
        EXPECT_LT((j.block<3, 1>(3, k) - dw).norm(), 1e-5) << "angular, joint " << k;
        Eigen::Quaterniond quat1(t1.linear());
        if (quat1.dot(quat0) < 0)
          quat1.coeffs() *= -1.0;
        const Eigen::Vector4d dq((quat1.w() - quat0.w()) / eps, (quat1.x() - quat0.x()) / eps,
                                 (quat1.y() - quat0.y()) / eps, (quat1.z() - quat0.z()) / eps);
        EXPECT_LT((jq.block<4, 1>(3, k) - dq).norm(), 1e-5) << "quaternion, joint " << k;
      }
    }
  // links that do not move with the group, and non-finite states, give no Jacobian
  Eigen::MatrixXd j;
  EXPECT_FALSE(s.getJacobian(g, m->getLinkModel("base_link"), Eigen::Vector3d::Zero(), j));
  s.setVariablePosition("xm_joint3", NaN);
  EXPECT_FALSE(s.getJacobian(g, link6, Eigen::Vector3d::Zero(), j));
}

TEST(RobotState, BoundsEdgeCases)
{
  const auto& m = test_arm::model();
  const auto* g = m->getJointModelGroup("xm_group");
  struct Row
  {
    const char* what;
    double value;     // of xm_joint2, bounds [-1.92, 1.92]
    double margin;
    bool satisfied;
    double enforced;  // value after enforceBounds
  };
  const Row rows[] = {
    { "inside", 0.3, 0.0, true, 0.3 },
    { "at the upper bound", 1.92, 0.0, true, 1.92 },
    { "at the lower bound", -1.92, 0.0, true, -1.92 },
    { "just above", 1.92 + 1e-9, 0.0, false, 1.92 },
    { "just above within the margin", 1.92 + 1e-9, 1e-6, true, 1.92 },
    { "below beyond the margin", -1.93, 0.005, false, -1.92 },
    { "a negative margin narrows", 1.91, -0.02, false, 1.91 },
    { "not a number", NaN, 1.0, false, 0.0 },
    { "infinite", Inf, 1.0, false, 0.0 },
    { "minus infinity", -Inf, 1.0, false, 0.0 },
  };
  for (const auto& r : rows)
  {
    RobotState s(m);
    s.setVariablePosition("xm_joint2", r.value);
    EXPECT_EQ(s.satisfiesBounds(g, r.margin), r.satisfied) << r.what;
    EXPECT_EQ(s.satisfiesBounds(r.margin), r.satisfied) << r.what;
    s.enforceBounds();
    EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint2"), r.enforced) << r.what;
    EXPECT_TRUE(s.satisfiesBounds()) << r.what;
  }
}

TEST(RobotState, DistanceAndInterpolation)
{
  // revolute joints: plain differences, summed
  const auto& m = test_arm::model();
  const auto* g = m->getJointModelGroup("xm_group");
  RobotState a(m), b(m), c(m);
  a.setJointGroupPositions(g, std::vector<double>{ 0, 0.5, -1, 0, 0, 3 });
  b.setJointGroupPositions(g, std::vector<double>{ 1, 0.5, 1, 0, 0, -3 });
  EXPECT_NEAR(a.distance(b), 1 + 2 + 6, 1e-12);
  EXPECT_NEAR(a.distance(b, g), 9, 1e-12);
  EXPECT_NEAR(a.distance(b, m->getJointModel("xm_joint6")), 6, 1e-12);
  for (const double t : { 0.0, 0.25, 1.0 })
  {
    a.interpolate(b, t, c);
    std::vector<double> v;
    c.copyJointGroupPositions(g, v);
    EXPECT_NEAR(v[0], t, 1e-12);
    EXPECT_NEAR(v[2], -1 + 2 * t, 1e-12);
    EXPECT_NEAR(v[5], 3 - 6 * t, 1e-12);  // bounded joint: no wrap-around
    EXPECT_TRUE(c.dirty());
  }

  // a continuous joint goes the short way across +-pi and wraps when enforced
  const auto& gm = test_arm::gripper();
  RobotState p(gm), q(gm), r(gm);
  p.setVariablePosition("turn", 3.0);
  q.setVariablePosition("turn", -3.0);
  EXPECT_NEAR(p.distance(q), 2 * M_PI - 6.0, 1e-12);
  p.interpolate(q, 0.5, r);
  EXPECT_NEAR(std::fabs(r.getVariablePosition("turn")), M_PI, 1e-12);
  p.setVariablePosition("turn", 3 * M_PI + 0.5);
  EXPECT_TRUE(p.satisfiesBounds());
  p.enforceBounds();
  EXPECT_NEAR(p.getVariablePosition("turn"), -M_PI + 0.5, 1e-12);
  // a prismatic joint clamps
  p.setVariablePosition("slide", 0.5);
  EXPECT_FALSE(p.satisfiesBounds());
  p.enforceBounds();
  EXPECT_DOUBLE_EQ(p.getVariablePosition("slide"), 0.3);
}

TEST(RobotState, MimicJointsFollowTheirLeader)
{
  const auto& m = test_arm::gripper();
  RobotState s(m);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("finger_b"), 0.1);  // default 0 for the leader
  s.setVariablePosition("finger_a", 0.5);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("finger_b"), -0.4);
  const auto* hand = m->getJointModelGroup("hand");
  ASSERT_TRUE(s.setToDefaultValues(hand, "open"));
  EXPECT_DOUBLE_EQ(s.getVariablePosition("finger_a"), 0.7);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("finger_b"), -0.6);
  s.update();
  // finger b turns the opposite way about its own z axis
  const Eigen::Matrix3d rb = s.getGlobalLinkTransform("right").linear();
  EXPECT_TRUE(rb.isApprox(Rz(-0.6), 1e-12));
  // the world frame of the virtual joint is the model frame
  EXPECT_TRUE(s.getFrameTransform("world").isApprox(Eigen::Isometry3d::Identity()));
}

TEST(RobotState, RandomSamplingStaysWithinBoundsAndDistance)
{
  const auto& m = test_arm::model();
  const auto* g = m->getJointModelGroup("xm_group");
  RobotState seed(m), s(m);
  ASSERT_TRUE(seed.setToDefaultValues(g, "ready"));
  random_numbers::RandomNumberGenerator rng(3);
  for (int i = 0; i < 200; ++i)
  {
    s.setToRandomPositions(g, rng);
    EXPECT_TRUE(s.satisfiesBounds(g));
    s.setToRandomPositionsNearBy(g, seed, 0.05, rng);
    EXPECT_TRUE(s.satisfiesBounds(g));
    for (const auto* j : g->getActiveJointModels())
      EXPECT_LE(s.distance(seed, j), 0.05 + 1e-12) << j->getName();
  }
  // near a bound, samples are clipped into the bounds
  seed.setVariablePosition("xm_joint2", 1.92);
  s.setToRandomPositionsNearBy(g, seed, std::vector<double>{ 0, 0.5, 0, 0, 0, 0 });
  EXPECT_LE(s.getVariablePosition("xm_joint2"), 1.92);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint1"), seed.getVariablePosition("xm_joint1"));
}
