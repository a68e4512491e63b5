// Kinematic constraint evaluation and Cartesian paths on the test arm.
#include <gtest/gtest.h>

#include <cmath>

#include <moveit/kinematic_constraints/kinematic_constraint.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit/robot_state/cartesian_interpolator.h>
#include <moveit/utils/robot_model_setup.h>

namespace
{
std::string armFile(const std::string& rel)
{
  return std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + rel;
}

struct Arm : ::testing::Test
{
  static void SetUpTestSuite()
  {
    model = moveit::core::loadRobotModelFromFiles(armFile("urdf/zek_arm.urdf"), armFile("config/zek_arm.srdf"),
                                                  armFile("config/joint_limits.yaml"),
                                                  armFile("config/kinematics.yaml"));
  }
  static void TearDownTestSuite() { model.reset(); }
  moveit::core::RobotState state(const std::vector<double>& q) const
  {
    moveit::core::RobotState s(model);
    s.setToDefaultValues();
    s.setJointGroupPositions("xm_group", q);
    s.update();
    return s;
  }
  static moveit::core::RobotModelPtr model;
};
moveit::core::RobotModelPtr Arm::model;

const std::vector<double> Q = { 0.3, 0.35, 1.2, 0.2, 1.0, -0.4 };

TEST_F(Arm, JointConstraintWindows)
{
  struct Case
  {
    double value, position, below, above;
    bool satisfied;
  };
  // xm_joint1, bounds +-2.967
  const Case cases[] = {
    { 0.3, 0.3, 0.0, 0.0, true },     { 0.31, 0.3, 0.0, 0.02, true },  { 0.31, 0.3, 0.02, 0.0, false },
    { 0.28, 0.3, 0.02, 0.0, true },   { 0.27, 0.3, 0.02, 0.5, false }, { 2.967, 3.5, 0.1, 0.0, true },
  };
  for (const auto& c : cases)
  {
    moveit_msgs::msg::JointConstraint m;
    m.joint_name = "xm_joint1";
    m.position = c.position;
    m.tolerance_below = c.below;
    m.tolerance_above = c.above;
    m.weight = 1.0;
    kinematic_constraints::JointConstraint jc(model);
    ASSERT_TRUE(jc.configure(m));
    auto s = state(Q);
    s.setVariablePosition("xm_joint1", c.value);
    s.update();
    const auto r = jc.decide(s);
    EXPECT_EQ(r.satisfied, c.satisfied) << c.value << " vs " << c.position;
    EXPECT_NEAR(r.distance, std::abs(c.value - std::min(c.position, 2.967)), 1e-12);
  }
  moveit_msgs::msg::JointConstraint bad;
  bad.joint_name = "xm_joint1";
  bad.tolerance_above = std::nan("");
  EXPECT_FALSE(kinematic_constraints::JointConstraint(model).configure(bad));
  bad.tolerance_above = 0.1;
  bad.tolerance_below = -0.1;
  EXPECT_FALSE(kinematic_constraints::JointConstraint(model).configure(bad));
  bad.joint_name = "nope";
  bad.tolerance_below = 0.1;
  EXPECT_FALSE(kinematic_constraints::JointConstraint(model).configure(bad));
}

TEST_F(Arm, PoseGoalConstraintsAroundTheFlange)
{
  auto s = state(Q);
  const Eigen::Isometry3d t = s.getGlobalLinkTransform("link6");
  geometry_msgs::msg::PoseStamped pose;
  pose.header.frame_id = model->getModelFrame();
  pose.pose.position.x = t.translation().x();
  pose.pose.position.y = t.translation().y();
  pose.pose.position.z = t.translation().z();
  const Eigen::Quaterniond q(t.linear());
  pose.pose.orientation.x = q.x();
  pose.pose.orientation.y = q.y();
  pose.pose.orientation.z = q.z();
  pose.pose.orientation.w = q.w();
  struct Case
  {
    const char* name;
    Eigen::Vector3d shift;  // in the model frame
    Eigen::Vector3d rot;    // x-y-z Euler angles applied in the flange frame
    bool satisfied;
  };
  const Case cases[] = {
    { "at the pose", { 0, 0, 0 }, { 0, 0, 0 }, true },
    { "inside the sphere", { 0.009, 0, 0 }, { 0, 0, 0 }, true },
    { "outside the sphere", { 0.011, 0, 0 }, { 0, 0, 0 }, false },
    { "diagonal outside", { 0.006, 0.006, 0.006 }, { 0, 0, 0 }, false },
    { "x within tolerance", { 0, 0, 0 }, { 0.019, 0, 0 }, true },
    { "y beyond tolerance", { 0, 0, 0 }, { 0, 0.021, 0 }, false },
    { "z beyond tolerance", { 0, 0, 0 }, { 0, 0, -0.021 }, false },
  };
  const auto goal = kinematic_constraints::constructGoalConstraints("link6", pose, 0.01, 0.02);
  // The constraints see the flange where the case puts it: a frame fixed to
  // the model so the flange pose can be set directly through the resolver.
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    Eigen::Isometry3d moved = t;
    moved.translation() += c.shift;
    moved.linear() = t.linear() * (Eigen::AngleAxisd(c.rot.x(), Eigen::Vector3d::UnitX()) *
                                   Eigen::AngleAxisd(c.rot.y(), Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(c.rot.z(), Eigen::Vector3d::UnitZ()))
                                      .toRotationMatrix();
    // Express the goal in a frame "shifted" so that the real flange pose
    // relative to it equals the moved pose relative to the original goal.
    const Eigen::Isometry3d frame = t * moved.inverse();
    kinematic_constraints::KinematicConstraintSet set(model);
    auto g = goal;
    g.position_constraints[0].header.frame_id = "shifted";
    g.orientation_constraints[0].header.frame_id = "shifted";
    ASSERT_TRUE(set.add(g, [&frame](const std::string& f, Eigen::Isometry3d& p) {
      if (f != "shifted")
        return false;
      p = frame;
      return true;
    }));
    EXPECT_EQ(set.decide(s).satisfied, c.satisfied);
  }
  // rotation-vector parameterization: a turn of joint6 (about the flange z axis) beyond 0.02 rad
  auto g = goal;
  g.orientation_constraints[0].parameterization = moveit_msgs::msg::OrientationConstraint::ROTATION_VECTOR;
  kinematic_constraints::OrientationConstraint oc(model);
  ASSERT_TRUE(oc.configure(g.orientation_constraints[0]));
  EXPECT_TRUE(oc.decide(s).satisfied);
  auto turned = state(Q);
  turned.setVariablePosition("xm_joint6", Q[5] + 0.03);
  turned.update();
  EXPECT_FALSE(oc.decide(turned).satisfied);
  EXPECT_NEAR(oc.decide(turned).distance, 0.03, 1e-6);
  // unknown frame and non-finite inputs are refused
  auto unknown = goal;
  unknown.position_constraints[0].header.frame_id = "nowhere";
  EXPECT_FALSE(kinematic_constraints::KinematicConstraintSet(model).add(unknown));
  auto nan = goal;
  nan.orientation_constraints[0].orientation.w = std::nan("");
  EXPECT_FALSE(kinematic_constraints::KinematicConstraintSet(model).add(nan));
}

TEST_F(Arm, CartesianPathStepsFractionAndJumps)
{
  const auto* jmg = model->getJointModelGroup("xm_group");
  const auto* link = model->getLinkModel("link6");
  auto start = state(Q);
  const Eigen::Vector3d p0 = start.getGlobalLinkTransform(link).translation();
  std::vector<moveit::core::RobotStatePtr> traj;
  // 10 cm down in the model frame, 1 cm steps: 11 states, evenly spaced, orientation kept
  const double d = moveit::core::CartesianInterpolator::computeCartesianPath(
      &start, jmg, traj, link, Eigen::Vector3d(0, 0, -0.1), true, moveit::core::MaxEEFStep(0.01),
      moveit::core::JumpThreshold());
  EXPECT_NEAR(d, 0.1, 1e-9);
  ASSERT_EQ(traj.size(), 11u);
  for (std::size_t i = 0; i < traj.size(); ++i)
  {
    traj[i]->update();
    const Eigen::Vector3d p = traj[i]->getGlobalLinkTransform(link).translation();
    EXPECT_NEAR((p - (p0 + Eigen::Vector3d(0, 0, -0.01 * i))).norm(), 0.0, 1e-4) << i;
  }
  // a validity callback that refuses states below 5 cm of travel stops the path half way
  auto s2 = state(Q);
  const double z_limit = p0.z() - 0.05 - 1e-6;
  auto valid = [&](moveit::core::RobotState* s, const moveit::core::JointModelGroup* g, const double* v) {
    s->setJointGroupPositions(g, v);
    s->update();
    return s->getGlobalLinkTransform(link).translation().z() >= z_limit;
  };
  Eigen::Isometry3d target = s2.getGlobalLinkTransform(link);
  target.translation().z() -= 0.1;
  const double f = moveit::core::CartesianInterpolator::computeCartesianPath(
      &s2, jmg, traj, link, target, true, moveit::core::MaxEEFStep(0.01), moveit::core::JumpThreshold(), valid);
  EXPECT_NEAR(f, 0.5, 1e-9);
  EXPECT_EQ(traj.size(), 6u);
  // bad input: -1
  auto s3 = state(Q);
  EXPECT_EQ(moveit::core::CartesianInterpolator::computeCartesianPath(&s3, jmg, traj, link, target, true,
                                                                      moveit::core::MaxEEFStep(0.0),
                                                                      moveit::core::JumpThreshold()),
            -1.0);
  target.translation().x() = std::nan("");
  EXPECT_EQ(moveit::core::CartesianInterpolator::computeCartesianPath(&s3, jmg, traj, link, target, true,
                                                                      moveit::core::MaxEEFStep(0.01),
                                                                      moveit::core::JumpThreshold()),
            -1.0);
}

TEST_F(Arm, JumpTestsCutAtTheFirstJump)
{
  const auto* jmg = model->getJointModelGroup("xm_group");
  auto build = [&](std::size_t jump_at) {
    std::vector<moveit::core::RobotStatePtr> traj;
    for (std::size_t i = 0; i < 20; ++i)
    {
      std::vector<double> q = Q;
      q[0] += 0.01 * i + (i >= jump_at ? 0.5 : 0.0);
      traj.push_back(std::make_shared<moveit::core::RobotState>(state(q)));
    }
    return traj;
  };
  auto traj = build(10);
  // relative: mean step (19*0.01 + 0.5)/19 ~ 0.036; factor 2 -> threshold 0.073 < 0.51
  EXPECT_NEAR(moveit::core::CartesianInterpolator::checkRelativeJointSpaceJump(jmg, traj, 2.0), 9.0 / 19.0, 1e-12);
  EXPECT_EQ(traj.size(), 10u);
  traj = build(10);
  EXPECT_NEAR(moveit::core::CartesianInterpolator::checkAbsoluteJointSpaceJump(jmg, traj, 0.1, 0.0), 9.0 / 19.0,
              1e-12);
  EXPECT_EQ(traj.size(), 10u);
  traj = build(100);  // no jump
  EXPECT_EQ(moveit::core::CartesianInterpolator::checkJointSpaceJump(jmg, traj, moveit::core::JumpThreshold(2.0)),
            1.0);
  EXPECT_EQ(traj.size(), 20u);
}
}  // namespace
