/*
 * Tests RobotModelLoader on the arm's real URDF and SRDF, with the settings passed as parameter
 * overrides. The fixture gives each test its own ROS context, the full parameter list and a way to
 * make nodes from it. One test follows good parameters through to joint bounds, an IK solution and
 * model sharing; the other spoils one parameter at a time and checks whether a model remains.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <moveit/robot_state/robot_state.h>
#include <rclcpp/rclcpp.hpp>

namespace
{
// A file that cannot be opened yields an empty string, which the loader reports as a parameter
// that is not set.
std::string readFile(const std::string& relative)
{
  std::ifstream f(std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + relative);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Loader : ::testing::Test
{
  // Used in place of the global context, so rclcpp::init() is not called; each node must be given
  // this one explicitly.
  rclcpp::Context::SharedPtr context;

  void SetUp() override
  {
    const char* argv[] = { "test" };
    context = std::make_shared<rclcpp::Context>();
    // Logging is set up per process, while this runs once per test, so the context leaves it
    // alone.
    context->init(1, argv, rclcpp::InitOptions().auto_initialize_logging(false));
  }

  // The parameters a launch file would give the node: the arm's documents and settings.
  std::vector<rclcpp::Parameter> armParameters() const
  {
    const std::string jl = "robot_description_planning.joint_limits.";
    const std::string k = "robot_description_kinematics.xm_group.";
    // The order matters: FailuresGiveNoModel replaces entries by index, with 0 the URDF, 1 the
    // SRDF, 3 the acceleration of xm_joint1 and 8 the solver name. Add new entries at the end.
    return {
      rclcpp::Parameter("robot_description", readFile("urdf/zek_arm.urdf")),
      rclcpp::Parameter("robot_description_semantic", readFile("config/zek_arm.srdf")),
      rclcpp::Parameter(jl + "xm_joint1.has_acceleration_limits", true),
      rclcpp::Parameter(jl + "xm_joint1.max_acceleration", 8.0),
      rclcpp::Parameter(jl + "xm_joint6.has_acceleration_limits", true),
      rclcpp::Parameter(jl + "xm_joint6.max_acceleration", 25),  // an integer is accepted
      rclcpp::Parameter(jl + "xm_joint6.has_velocity_limits", true),
      rclcpp::Parameter(jl + "xm_joint6.max_velocity", 9.0),
      rclcpp::Parameter(k + "kinematics_solver", std::string("zek_kinematics_plugin/NumericKinematicsPlugin")),
      rclcpp::Parameter(k + "kinematics_solver_timeout", 0.01),
    };
  }

  // The parameters are passed as overrides and are not declared, so the loader has to find and
  // declare them itself.
  rclcpp::Node::SharedPtr node(const std::string& name, const std::vector<rclcpp::Parameter>& params) const
  {
    return std::make_shared<rclcpp::Node>(name, "/zek",
                                          rclcpp::NodeOptions().context(context).parameter_overrides(params));
  }
};
}  // namespace

TEST_F(Loader, ModelFromTheNodeParameters)
{
  // The override takes precedence over the default in the declaration below, so the loader still
  // reads the URDF.
  auto n = node("p_p", armParameters());
  // the product declares the description itself first: it must not be declared again
  n->declare_parameter("robot_description", std::string());
  robot_model_loader::RobotModelLoader loader(n, "robot_description", true);
  const auto& model = loader.getModel();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->getName(), "zek_arm");
  const auto& b1 = model->getVariableBounds("xm_joint1");
  EXPECT_TRUE(b1.acceleration_bounded_);
  EXPECT_DOUBLE_EQ(b1.max_acceleration_, 8.0);
  // Given as the integer 25, so this also covers the widening to double.
  EXPECT_DOUBLE_EQ(model->getVariableBounds("xm_joint6").max_acceleration_, 25.0);
  EXPECT_DOUBLE_EQ(model->getVariableBounds("xm_joint6").max_velocity_, 9.0);
  // No parameter mentions xm_joint3, so its acceleration must stay unbounded.
  EXPECT_FALSE(model->getVariableBounds("xm_joint3").acceleration_bounded_);
  const auto* group = model->getJointModelGroup("xm_group");
  ASSERT_TRUE(group->getSolverInstance());
  EXPECT_DOUBLE_EQ(group->getSolverInstance()->getDefaultTimeout(), 0.01);

  // The pose is computed from known joint values, so it is certain to be reachable.
  moveit::core::RobotState s(model);
  s.setJointGroupPositions(group, std::vector<double>{ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 });
  s.update();
  const Eigen::Isometry3d target = s.getGlobalLinkTransform("link6");
  // Moves the arm off the answer, so that the solver has to search for it. The target is a copy
  // and doesn't change with the state.
  s.setToDefaultValues();
  ASSERT_TRUE(s.setFromIK(group, target, 1.0));

  // a second loader on the same documents shares the model
  robot_model_loader::RobotModelLoader again(node("other", armParameters()), "robot_description", true);
  // Compares pointers, not contents. The first loader must still be alive here, because the cache
  // alone would not keep the model.
  EXPECT_EQ(again.getModel(), model);
  // without solvers it is a different model
  robot_model_loader::RobotModelLoader bare(node("bare", armParameters()), "robot_description", false);
  ASSERT_TRUE(bare.getModel());
  EXPECT_NE(bare.getModel(), model);
  EXPECT_FALSE(bare.getModel()->getJointModelGroup("xm_group")->getSolverInstance());
}

// Each case must end with a null model and no exception from the constructor.
TEST_F(Loader, FailuresGiveNoModel)
{
  auto params = armParameters();
  struct Case
  {
    const char* what;
    std::vector<rclcpp::Parameter> params;
  };
  std::vector<Case> cases;
  // With no overrides at all, loading stops at the first document.
  cases.push_back({ "no description", {} });
  {
    // Every case starts from a fresh copy of the good parameters, so only the replaced entry can
    // cause the failure.
    auto p = params;
    p[1] = rclcpp::Parameter("robot_description_semantic",
                             std::string("<robot name='zek_arm'><group name='g'><joint name='j9'/></group></robot>"));
    cases.push_back({ "SRDF names a missing joint", p });
  }
  {
    auto p = params;
    p[0] = rclcpp::Parameter("robot_description", std::string("<robot name='zek_arm'>"));
    cases.push_back({ "URDF does not parse", p });
  }
  {
    auto p = params;
    // Entry 2 still says the joint has an acceleration limit, so this value is read, and its
    // string type makes the loader throw.
    p[3] = rclcpp::Parameter("robot_description_planning.joint_limits.xm_joint1.max_acceleration", std::string("x"));
    cases.push_back({ "limit of the wrong type", p });
  }
  for (const auto& c : cases)
  {
    robot_model_loader::RobotModelLoader loader(node("bad", c.params));
    EXPECT_FALSE(loader.getModel()) << c.what;
  }
  // a group whose solver is unknown keeps the model, without a solver
  auto p = params;
  // A solver that cannot be loaded is logged rather than thrown, unlike the cases above.
  p[8] = rclcpp::Parameter("robot_description_kinematics.xm_group.kinematics_solver", std::string("kdl/Missing"));
  robot_model_loader::RobotModelLoader loader(node("nosolver", p));
  ASSERT_TRUE(loader.getModel());
  EXPECT_FALSE(loader.getModel()->getJointModelGroup("xm_group")->getSolverInstance());
}
