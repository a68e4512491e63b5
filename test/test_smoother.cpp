#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <memory>
#include <vector>

#include <moveit/robot_state/robot_state.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/utils/robot_model_setup.h>
#include <rclcpp/rclcpp.hpp>

#include "zek/move_group_smoother.hpp"

namespace
{
class Smoother : public ::testing::Test
{
protected:
  // Overrides and remappings for every node of the process: the smoother
  // must not see them.
  static void SetUpTestSuite()
  {
    const char* argv[] = {"test_smoother",
                          "--ros-args",
                          "-p",
                          "velocity_scaling_factor:=0.2",
                          "-p",
                          "acceleration_scaling_factor:=0.3",
                          "-p",
                          "use_time_optimal_parameterization:=true",
                          "-r",
                          "__ns:=/elsewhere",
                          "-r",
                          "__node:=renamed"};
    rclcpp::init(static_cast<int>(sizeof(argv) / sizeof(argv[0])), argv);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
  void SetUp() override
  {
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    model_ = moveit::core::loadRobotModelFromFiles(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                   dir + "/config/joint_limits.yaml");
    group_ = model_->getJointModelGroup("xm_group");
  }
  std::shared_ptr<robot_trajectory::RobotTrajectory> trajectory(const std::vector<std::vector<double>>& points)
  {
    auto t = std::make_shared<robot_trajectory::RobotTrajectory>(model_, "xm_group");
    for (const auto& q : points)
    {
      moveit::core::RobotState s(model_);
      s.setJointGroupPositions(group_, q);
      s.update();
      t->addSuffixWayPoint(s, 0.0);
    }
    return t;
  }
  static void expectTimed(const robot_trajectory::RobotTrajectory& t)
  {
    for (std::size_t k = 1; k < t.getWayPointCount(); ++k)
      EXPECT_GT(t.getWayPointDurationFromStart(k), t.getWayPointDurationFromStart(k - 1));
  }
  // Largest |joint velocity| / velocity limit over the waypoints.
  double peakVelocityRatio(const robot_trajectory::RobotTrajectory& t) const
  {
    double peak = 0.0;
    for (std::size_t k = 0; k < t.getWayPointCount(); ++k)
      for (const std::string& name : group_->getVariableNames())
      {
        const auto& bounds = model_->getVariableBounds(name);
        peak = std::max(peak, std::fabs(t.getWayPoint(k).getVariableVelocity(name)) / bounds.max_velocity_);
      }
    return peak;
  }
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
};

const std::vector<std::vector<double>> kPath{
    {0, 0, 0, 0, 0, 0}, {0.2, 0.1, -0.1, 0.3, 0, 0.2}, {0.4, 0.3, -0.2, 0.5, 0.1, 0.3}, {0.5, 0.3, -0.1, 0.6, 0.2, 0.1}};
}  // namespace

TEST_F(Smoother, NodeCarriesItsDefaultsAndIgnoresTheProcessArguments)
{
  // The arguments do reach an ordinary node of this process.
  auto probe = std::make_shared<rclcpp::Node>("probe");
  EXPECT_STREQ(probe->get_name(), "renamed");
  EXPECT_STREQ(probe->get_namespace(), "/elsewhere");
  EXPECT_EQ(probe->declare_parameter<double>("velocity_scaling_factor", 0.7), 0.2);

  MoveGroupSmoother smoother;
  EXPECT_STREQ(smoother.get_name(), "move_group_smoother");
  EXPECT_STREQ(smoother.get_namespace(), "/zek");
  EXPECT_EQ(smoother.velocity_scaling_factor_, 0.7);
  EXPECT_EQ(smoother.acceleration_scaling_factor_, 0.7);
  EXPECT_FALSE(smoother.use_time_optimal_parameterization_);
  EXPECT_EQ(smoother.get_parameter("velocity_scaling_factor").as_double(), 0.7);
  EXPECT_EQ(smoother.get_parameter("acceleration_scaling_factor").as_double(), 0.7);
  EXPECT_FALSE(smoother.get_parameter("use_time_optimal_parameterization").as_bool());
  EXPECT_FALSE(smoother.smoothByOmpl());
}

TEST_F(Smoother, DiverseLeavesShortTrajectoriesAloneAndTimesLongerOnes)
{
  MoveGroupSmoother smoother;
  for (std::size_t n : {0u, 1u})
  {
    auto t = trajectory(std::vector<std::vector<double>>(kPath.begin(), kPath.begin() + n));
    EXPECT_TRUE(smoother.smoothByDiverse(t));
    EXPECT_EQ(t->getWayPointCount(), n);
  }
  auto t = trajectory(kPath);
  ASSERT_TRUE(smoother.smoothByDiverse(t));  // iterative parabolic at 0.7 / 0.7
  EXPECT_EQ(t->getWayPointCount(), kPath.size());
  expectTimed(*t);

  smoother.use_time_optimal_parameterization_ = true;
  auto t2 = trajectory(kPath);
  ASSERT_TRUE(smoother.smoothByDiverse(t2));
  expectTimed(*t2);
}

TEST_F(Smoother, VanillaRunsSplineThenTimeOptimalAndStopsAtAFailedSpline)
{
  MoveGroupSmoother smoother;
  auto t = trajectory(kPath);
  ASSERT_TRUE(smoother.smoothByVanilla(t));
  EXPECT_GT(t->getWayPointCount(), kPath.size());  // resampled densely
  expectTimed(*t);

  auto nan_path = kPath;
  nan_path[2][1] = std::numeric_limits<double>::quiet_NaN();
  auto bad = trajectory(nan_path);
  EXPECT_FALSE(smoother.smoothByVanilla(*bad));
}

// A long one-joint move reaches the velocity limit: the peak shows the scaling
// each method ran at.
TEST_F(Smoother, EachMethodRunsAtItsOwnScaling)
{
  std::vector<std::vector<double>> path;
  for (int k = 0; k <= 6; ++k)
    path.push_back({0.4 * k, 0, 0, 0, 0, 0});
  MoveGroupSmoother smoother;
  for (const bool time_optimal : {false, true})
  {
    SCOPED_TRACE(time_optimal);
    smoother.use_time_optimal_parameterization_ = time_optimal;
    for (const double scaling : {0.7, 0.4})
    {
      smoother.velocity_scaling_factor_ = scaling;
      smoother.acceleration_scaling_factor_ = scaling;
      auto t = trajectory(path);
      ASSERT_TRUE(smoother.smoothByDiverse(t));
      const double peak = peakVelocityRatio(*t);
      EXPECT_LE(peak, scaling + 1e-3);
      EXPECT_GT(peak, 0.8 * scaling);
    }
  }
  // The dense time-optimal pass of the vanilla method runs at 0.01.
  auto t = trajectory(path);
  ASSERT_TRUE(smoother.smoothByVanilla(*t));
  const double peak = peakVelocityRatio(*t);
  EXPECT_LE(peak, 0.01 + 1e-4);
  EXPECT_GT(peak, 0.008);
}
