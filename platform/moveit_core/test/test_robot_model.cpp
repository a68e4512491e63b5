#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "arm_model.h"
#include "moveit/robot_model/floating_joint_model.h"
#include "moveit/robot_model/planar_joint_model.h"
#include "random_numbers/random_numbers.h"

using moveit::core::JointModel;
using moveit::core::RobotModel;

namespace
{
std::string readFile(const std::string& path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

TEST(RobotModel, TestArmStructure)
{
  const auto& m = test_arm::model();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->getName(), "zek_arm");
  EXPECT_EQ(m->getModelFrame(), "base_link");
  EXPECT_EQ(m->getRootLinkName(), "base_link");
  EXPECT_EQ(m->getVariableCount(), 6u);

  const auto* g = m->getJointModelGroup("xm_group");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->isChain());
  EXPECT_EQ(g->getVariableNames(),
            (std::vector<std::string>{ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" }));
  EXPECT_EQ(g->getLinkModelNames(),
            (std::vector<std::string>{ "DER5-A800-V4E3D4A_link1", "DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link3", "DER5-A800-V4E3D4A_link4", "DER5-A800-V4E3D4A_link5", "link6" }));
  EXPECT_TRUE(g->isLinkUpdated("arm_camera_tool_link"));
  EXPECT_TRUE(g->isLinkUpdated("tool_flange"));
  EXPECT_FALSE(g->isLinkUpdated("base_link"));
  EXPECT_EQ(g->getVariableIndexList(), (std::vector<int>{ 0, 1, 2, 3, 4, 5 }));
  EXPECT_EQ(g->getVariableGroupIndex("xm_joint4"), 3);
  EXPECT_THROW(g->getVariableGroupIndex("tool_flange_joint"), moveit::Exception);

  // the end effector hangs off link6 and gives the group its IK tip
  EXPECT_EQ(g->getAttachedEndEffectorNames(), (std::vector<std::string>{ "xm_ee" }));
  ASSERT_NE(g->getOnlyOneEndEffectorTip(), nullptr);
  EXPECT_EQ(g->getOnlyOneEndEffectorTip()->getName(), "link6");
  const auto* ee = m->getEndEffector("xm_ee");
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->getEndEffectorParentGroup(), std::make_pair(std::string("xm_group"), std::string("link6")));

  // the solver is loaded by name from the kinematics settings
  const auto solver = g->getSolverInstance();
  ASSERT_TRUE(solver);
  EXPECT_EQ(solver->getTipFrame(), "link6");
  EXPECT_EQ(solver->getBaseFrame(), "base_link");
  EXPECT_DOUBLE_EQ(solver->getDefaultTimeout(), 0.005);
  EXPECT_EQ(solver->getJointNames(), g->getVariableNames());
  EXPECT_TRUE(g->canSetStateFromIK("link6"));
  EXPECT_FALSE(g->canSetStateFromIK("DER5-A800-V4E3D4A_link5"));

  EXPECT_EQ(g->getDefaultStateNames(), (std::vector<std::string>{ "home", "ready", "transport" }));
  std::map<std::string, double> ready;
  ASSERT_TRUE(g->getVariableDefaultPositions("ready", ready));
  EXPECT_DOUBLE_EQ(ready.at("xm_joint5"), 1.5916);
  EXPECT_FALSE(g->getVariableDefaultPositions("nope", ready));

  // camera and flange frames are rigidly attached to link6
  const auto& fixed = m->getLinkModel("link6")->getAssociatedFixedTransforms();
  const auto* cam = m->getLinkModel("arm_camera_tool_link");
  ASSERT_EQ(fixed.count(cam), 1u);
  EXPECT_TRUE(fixed.at(cam).translation().isApprox(Eigen::Vector3d(0.07, 0, -0.0225)));
  EXPECT_EQ(RobotModel::getRigidlyConnectedParentLinkModel(cam)->getName(), "link6");
}

// URDF position/velocity limits plus the accelerations of the joint limits file.
TEST(RobotModel, VariableBounds)
{
  const auto& m = test_arm::model();
  struct Row
  {
    const char* joint;
    double lo, hi, v, a;
  };
  const Row rows[] = { { "xm_joint1", -2.967, 2.967, 3.67, 8.0 },   { "xm_joint2", -1.92, 1.92, 3.32, 7.0 },
                       { "xm_joint3", -2.27, 2.62, 3.67, 9.0 },     { "xm_joint4", -3.054, 3.054, 6.98, 18.0 },
                       { "xm_joint5", -2.094, 2.094, 6.98, 18.0 },  { "xm_joint6", -6.283, 6.283, 10.47, 25.0 } };
  for (const auto& r : rows)
  {
    const auto& b = m->getJointOfVariable(r.joint)->getVariableBounds(r.joint);
    EXPECT_TRUE(b.position_bounded_ && b.velocity_bounded_ && b.acceleration_bounded_) << r.joint;
    EXPECT_DOUBLE_EQ(b.min_position_, r.lo) << r.joint;
    EXPECT_DOUBLE_EQ(b.max_position_, r.hi) << r.joint;
    EXPECT_DOUBLE_EQ(b.max_velocity_, r.v) << r.joint;
    EXPECT_DOUBLE_EQ(b.min_velocity_, -r.v) << r.joint;
    EXPECT_DOUBLE_EQ(b.max_acceleration_, r.a) << r.joint;
    EXPECT_DOUBLE_EQ(b.min_acceleration_, -r.a) << r.joint;
    EXPECT_EQ(&m->getVariableBounds(r.joint), &b);
  }
  EXPECT_THROW(m->getVariableIndex("xm_joint7"), moveit::Exception);
  EXPECT_EQ(m->getLinkModel("link7"), nullptr);
  EXPECT_EQ(m->getJointModelGroup("arm"), nullptr);
  bool has = true;
  EXPECT_EQ(m->getLinkModel("link7", &has), nullptr);
  EXPECT_FALSE(has);
}

TEST(RobotModel, VirtualJointContinuousPrismaticAndMimic)
{
  const auto& m = test_arm::gripper();
  EXPECT_EQ(m->getModelFrame(), "world");
  EXPECT_EQ(m->getRootJointName(), "world_joint");
  EXPECT_EQ(m->getVariableNames(), (std::vector<std::string>{ "turn", "slide", "finger_a", "finger_b" }));
  const auto* turn = static_cast<const moveit::core::RevoluteJointModel*>(m->getJointModel("turn"));
  EXPECT_TRUE(turn->isContinuous());
  EXPECT_FALSE(turn->getVariableBounds()[0].position_bounded_);
  EXPECT_EQ(m->getJointModel("slide")->getType(), JointModel::PRISMATIC);
  const auto* b = m->getJointModel("finger_b");
  ASSERT_EQ(b->getMimic(), m->getJointModel("finger_a"));
  EXPECT_DOUBLE_EQ(b->getMimicFactor(), -1.0);
  EXPECT_DOUBLE_EQ(b->getMimicOffset(), 0.1);
  const auto* hand = m->getJointModelGroup("hand");
  EXPECT_EQ(hand->getActiveJointModelNames(), (std::vector<std::string>{ "finger_a" }));
  EXPECT_EQ(hand->getVariableCount(), 2u);
  EXPECT_EQ(m->getJointModelGroup("all")->getSubgroupNames(), (std::vector<std::string>{ "hand" }));
  EXPECT_FALSE(m->getJointModelGroup("all")->isChain());  // the fingers branch
}

// Descriptions that cannot make a model are refused with the element at fault.
TEST(RobotModel, BadDescriptionsNameTheFault)
{
  const std::string urdf = readFile(test_arm::path("urdf/zek_arm.urdf"));
  const std::string srdf_head = "<?xml version=\"1.0\"?><robot name=\"zek_arm\">";
  auto one_joint = [](const std::string& type) {
    return "<robot name='zek_arm'><link name='a'/><link name='b'/><joint name='j' type='" + type +
           "'><parent link='a'/><child link='b'/><axis xyz='0 0 1'/>"
           "<limit lower='1' upper='-1' effort='1' velocity='1'/></joint></robot>";
  };
  struct Case
  {
    const char* what;
    std::string urdf, srdf, limits, kinematics;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
    { "URDF does not parse", "<robot name='x'><link name='a'>", srdf_head + "</robot>", "", "", { "URDF" } },
    { "chain tip above base", urdf,
      srdf_head + "<group name='g'><chain base_link='link6' tip_link='DER5-A800-V4E3D4A_link1'/></group></robot>", "", "",
      { "'g'", "'DER5-A800-V4E3D4A_link1'", "not below" } },
    { "unknown chain link", urdf,
      srdf_head + "<group name='g'><chain base_link='base_link' tip_link='link9'/></group></robot>", "", "",
      { "'link9'" } },
    { "state joint outside group", urdf,
      srdf_head + "<group name='g'><joint name='xm_joint1'/></group>"
                  "<group_state name='s' group='g'><joint name='xm_joint2' value='0'/></group_state></robot>",
      "", "", { "'s'", "'xm_joint2'", "'g'" } },
    { "undefined subgroup", urdf,
      srdf_head + "<group name='g'><group name='h'/></group></robot>", "", "", { "'h'" } },
    { "limits for an unknown joint", urdf, readFile(test_arm::path("config/zek_arm.srdf")),
      "joint_limits:\n  elbow:\n    has_velocity_limits: true\n    max_velocity: 1.0\n", "", { "'elbow'" } },
    { "negative acceleration limit", urdf, readFile(test_arm::path("config/zek_arm.srdf")),
      "joint_limits:\n  xm_joint1:\n    has_acceleration_limits: true\n    max_acceleration: -3\n", "",
      { "'xm_joint1'", "'max_acceleration'" } },
    { "limit of the wrong type", urdf, readFile(test_arm::path("config/zek_arm.srdf")),
      "joint_limits:\n  xm_joint1:\n    has_velocity_limits: true\n    max_velocity: fast\n", "",
      { "'xm_joint1'", "'max_velocity'" } },
    { "revolute limits upside down", one_joint("revolute"), srdf_head + "</robot>", "", "",
      { "'j'", "invalid position limits [1.000000, -1.000000]" } },
    { "prismatic limits upside down", one_joint("prismatic"), srdf_head + "</robot>", "", "",
      { "'j'", "invalid position limits [1.000000, -1.000000]" } },
    { "unknown solver", urdf, readFile(test_arm::path("config/zek_arm.srdf")), "",
      "xm_group:\n  kinematics_solver: nope/Nope\n", { "kinematics" } },
    { "solver name missing", urdf, readFile(test_arm::path("config/zek_arm.srdf")), "",
      "xm_group:\n  kinematics_solver_timeout: 0.1\n", { "'xm_group'", "'kinematics_solver'" } },
  };
  for (const auto& c : cases)
  {
    try
    {
      moveit::core::loadRobotModel(c.urdf, c.srdf, c.limits, c.kinematics);
      ADD_FAILURE() << c.what << ": accepted";
    }
    catch (const moveit::ConstructException& e)
    {
      for (const auto& p : c.parts)
        EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << c.what << ": '" << e.what() << "' lacks " << p;
    }
  }
}

// The planar heading wraps like a continuous joint; the free translations of
// planar and floating joints default to zero and are not sampled.
TEST(JointModels, PlanarAndFloatingFreeVariables)
{
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const moveit::core::PlanarJointModel planar_model("base");
  const JointModel& planar = planar_model;
  const double a[] = { 0, 0, 3.0 }, b[] = { 3, 4, -3.0 };
  EXPECT_NEAR(planar.distance(a, b), 5 + (2 * M_PI - 6.0), 1e-12);
  double mid[3];
  planar.interpolate(a, b, 0.5, mid);
  EXPECT_NEAR(mid[0], 1.5, 1e-12);
  EXPECT_NEAR(mid[1], 2.0, 1e-12);
  EXPECT_NEAR(std::fabs(mid[2]), M_PI, 1e-12);

  double bad[] = { NaN, 1.0, NaN };
  EXPECT_TRUE(planar.enforcePositionBounds(bad));
  EXPECT_EQ(std::vector<double>(bad, bad + 3), (std::vector<double>{ 0.0, 1.0, 0.0 }));
  double wound[] = { 1, 2, 3 * M_PI + 0.5 };
  EXPECT_TRUE(planar.satisfiesPositionBounds(wound));
  EXPECT_TRUE(planar.harmonizePosition(wound));
  EXPECT_NEAR(wound[2], -M_PI + 0.5, 1e-12);
  EXPECT_FALSE(planar.enforcePositionBounds(wound));

  random_numbers::RandomNumberGenerator rng(7);
  double p[3];
  planar.getVariableDefaultPositions(p);
  EXPECT_EQ(std::vector<double>(p, p + 3), std::vector<double>(3, 0.0));
  planar.getVariableRandomPositions(rng, p);
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_LE(std::fabs(p[2]), M_PI);

  const moveit::core::FloatingJointModel floating_model("free");
  const JointModel& floating = floating_model;
  double f[7];
  floating.getVariableDefaultPositions(f);
  EXPECT_EQ(std::vector<double>(f, f + 7), (std::vector<double>{ 0, 0, 0, 0, 0, 0, 1 }));
  floating.getVariableRandomPositions(rng, f);
  EXPECT_EQ(std::vector<double>(f, f + 3), std::vector<double>(3, 0.0));
  EXPECT_NEAR(Eigen::Vector4d(f[3], f[4], f[5], f[6]).norm(), 1.0, 1e-9);
  EXPECT_TRUE(floating.satisfiesPositionBounds(f));
}
