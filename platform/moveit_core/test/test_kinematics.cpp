#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <moveit/kinematics_base/kinematics_solver_registry.h>
#include <moveit/robot_state/robot_state.h>

#include "../src/utils/pose_msg.h"
#include "arm_model.h"

using moveit::core::RobotState;
using moveit::core::detail::poseToMsg;

namespace
{
double angleBetween(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
  return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle();
}

// Generous: the round trips test correctness, not speed.
constexpr double kTimeout = 1.0;

struct Ik : ::testing::Test
{
  const moveit::core::RobotModelPtr& model = test_arm::model();
  const moveit::core::JointModelGroup* group = model->getJointModelGroup("xm_group");
};
}  // namespace

// FK of a random state, then IK from another random state reaches the pose.
TEST_F(Ik, RoundTripsFromRandomSeeds)
{
  random_numbers::RandomNumberGenerator rng(2024);
  RobotState goal(model), s(model);
  for (const char* tip : { "link6", "tool_flange", "arm_camera_tool_link" })
    for (int i = 0; i < 100; ++i)
    {
      goal.setToRandomPositions(group, rng);
      goal.update();
      const Eigen::Isometry3d target = goal.getGlobalLinkTransform(tip);
      s.setToRandomPositions(group, rng);
      ASSERT_TRUE(s.setFromIK(group, poseToMsg(target), tip, kTimeout)) << tip << " pose " << i;
      s.update();
      const Eigen::Isometry3d reached = s.getGlobalLinkTransform(tip);
      EXPECT_LT((reached.translation() - target.translation()).norm(), 1e-4) << tip << " pose " << i;
      EXPECT_LT(angleBetween(reached, target), 1e-4) << tip << " pose " << i;
      EXPECT_TRUE(s.satisfiesBounds(group)) << tip << " pose " << i;
    }
}

// The tip may also be an attached body or one of its subframes.
TEST_F(Ik, TipOnAnAttachedBody)
{
  RobotState goal(model), s(model);
  moveit::core::FixedTransformsMap subframes;
  Eigen::Isometry3d sub = Eigen::Isometry3d::Identity();
  sub.translation() = Eigen::Vector3d(0.0, 0.03, 0.12);
  subframes["pad"] = sub;
  Eigen::Isometry3d mount(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()));
  mount.translation() = Eigen::Vector3d(0, 0, 0.02);
  for (RobotState* st : { &goal, &s })
    st->attachBody("mop", mount, {}, {}, std::set<std::string>{ "link6" }, "link6",
                   trajectory_msgs::msg::JointTrajectory(), subframes);
  goal.setJointGroupPositions(group, std::vector<double>{ 0.3, 0.4, 0.9, 0.2, 1.0, -0.5 });
  goal.update();
  const Eigen::Isometry3d target = goal.getFrameTransform("mop/pad");
  ASSERT_TRUE(s.setFromIK(group, poseToMsg(target), "mop/pad", kTimeout));
  s.update();
  EXPECT_LT((s.getFrameTransform("mop/pad").translation() - target.translation()).norm(), 1e-4);
  EXPECT_LT(angleBetween(s.getFrameTransform("mop/pad"), target), 1e-4);
}

TEST_F(Ik, RefusesWhatItCannotSolve)
{
  RobotState s(model);
  ASSERT_TRUE(s.setToDefaultValues(group, "ready"));
  std::vector<double> before;
  s.copyJointGroupPositions(group, before);
  auto unchanged = [&](const char* what) {
    std::vector<double> after;
    s.copyJointGroupPositions(group, after);
    EXPECT_EQ(after, before) << what;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  geometry_msgs::msg::Pose far;
  far.position.x = 2.0;
  far.orientation.w = 1.0;
  EXPECT_FALSE(s.setFromIK(group, far, 0.02));
  unchanged("out of reach");

  geometry_msgs::msg::Pose bad = far;
  bad.position.x = 0.3;
  bad.position.z = nan;
  EXPECT_FALSE(s.setFromIK(group, bad, 0.02));
  unchanged("non-finite position");
  bad.position.z = 0.5;
  bad.orientation.w = 0.0;
  EXPECT_FALSE(s.setFromIK(group, bad, 0.02));
  unchanged("zero quaternion");

  Eigen::Isometry3d skewed = Eigen::Isometry3d::Identity();
  skewed.linear() << 1, 0.2, 0, 0, 1, 0, 0, 0, 1;
  skewed.translation() = Eigen::Vector3d(0.3, 0, 0.5);
  EXPECT_FALSE(s.setFromIK(group, skewed, 0.02));
  unchanged("not a rotation");

  s.update();
  const auto reachable = poseToMsg(s.getGlobalLinkTransform("link6"));
  EXPECT_FALSE(s.setFromIK(group, reachable, "DER5-A800-V4E3D4A_link3", 0.02));
  unchanged("tip not attached to the solver tip");
  EXPECT_FALSE(s.setFromIK(group, reachable, "no_such_frame", 0.02));
  unchanged("unknown tip");

  // a validity callback that refuses everything: no solution, state unchanged
  int calls = 0;
  EXPECT_FALSE(s.setFromIK(group, reachable, 0.02, [&](RobotState*, const moveit::core::JointModelGroup*, const double*) {
    ++calls;
    return false;
  }));
  EXPECT_GT(calls, 0);
  unchanged("callback refuses");
}

// A validity callback steers the search to the solutions it accepts.
TEST_F(Ik, ValidityCallbackSelectsTheSolution)
{
  RobotState goal(model), s(model);
  goal.setJointGroupPositions(group, std::vector<double>{ 0.2, 0.5, 0.8, 0.3, 0.9, 0.4 });
  goal.update();
  const auto target = poseToMsg(goal.getGlobalLinkTransform("link6"));
  // the goal has the wrist flipped one way (joint 5 > 0); ask for the other
  const auto flipped = [](RobotState*, const moveit::core::JointModelGroup*, const double* v) { return v[4] < 0.0; };
  s.setJointGroupPositions(group, std::vector<double>{ 0.2, 0.5, 0.8, 0.3, 0.9, 0.4 });
  ASSERT_TRUE(s.setFromIK(group, target, kTimeout, flipped));
  EXPECT_LT(s.getVariablePosition("xm_joint5"), 0.0);
  s.update();
  EXPECT_LT((s.getGlobalLinkTransform("link6").translation() - goal.getGlobalLinkTransform("link6").translation()).norm(),
            1e-4);
}

TEST_F(Ik, SolverInterface)
{
  EXPECT_EQ(kinematics::createKinematicsSolver("missing/Solver"), nullptr);
  auto solver = group->getSolverInstance();
  ASSERT_TRUE(solver);
  EXPECT_EQ(solver->getLinkNames().back(), "link6");
  const std::vector<double> q{ 0.1, -0.3, 0.7, 0.5, -0.6, 1.2 };
  std::vector<geometry_msgs::msg::Pose> poses;
  ASSERT_TRUE(solver->getPositionFK({ "link6", "DER5-A800-V4E3D4A_link3" }, q, poses));
  RobotState s(model);
  s.setJointGroupPositions(group, q);
  s.update();
  EXPECT_NEAR(poses[0].position.x, s.getGlobalLinkTransform("link6").translation().x(), 1e-12);
  EXPECT_NEAR(poses[0].position.z, s.getGlobalLinkTransform("link6").translation().z(), 1e-12);
  EXPECT_NEAR(poses[1].position.z, s.getGlobalLinkTransform("DER5-A800-V4E3D4A_link3").translation().z(), 1e-12);
  EXPECT_FALSE(solver->getPositionFK({ "base_link" }, q, poses));
  EXPECT_FALSE(solver->getPositionFK({ "link6" }, { 0.0, 1.0 }, poses));

  // a wrong-size seed is an invalid state, not a crash
  std::vector<double> solution;
  moveit_msgs::msg::MoveItErrorCodes code;
  EXPECT_FALSE(solver->searchPositionIK(poses[0], { 0.0, 0.0 }, 0.01, solution, code));
  EXPECT_EQ(code.val, moveit_msgs::msg::MoveItErrorCodes::INVALID_ROBOT_STATE);
  // from the solution itself, a single descent is enough
  ASSERT_TRUE(solver->getPositionIK(poses[0], q, solution, code));
  EXPECT_EQ(code.val, moveit_msgs::msg::MoveItErrorCodes::SUCCESS);
  for (std::size_t k = 0; k < q.size(); ++k)
    EXPECT_NEAR(solution[k], q[k], 1e-6);
  // consistency limits keep the solution near the seed
  std::vector<double> seed = q;
  seed[0] += 0.05;
  ASSERT_TRUE(solver->searchPositionIK(poses[0], seed, kTimeout, std::vector<double>(6, 0.1), solution, code));
  for (std::size_t k = 0; k < q.size(); ++k)
    EXPECT_LE(std::fabs(solution[k] - seed[k]), 0.1 + 1e-12);
  // A timeout that has passed before the first step (a busy machine) still
  // gets the descent from a seed next to the answer, as Cartesian paths need.
  std::vector<double> near = q;
  for (double& v : near)
    v += 0.02;
  ASSERT_TRUE(solver->searchPositionIK(poses[0], near, 1e-9, solution, code));
  for (std::size_t k = 0; k < q.size(); ++k)
    EXPECT_NEAR(solution[k], q[k], 1e-6);
}

// One shared model and solver, one state per thread: every thread reaches its poses.
TEST_F(Ik, ConcurrentCallsOnSeparateStates)
{
  const int threads = 4, per_thread = 25;
  std::vector<int> solved(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      random_numbers::RandomNumberGenerator rng(100 + t);
      RobotState goal(model), s(model);
      for (int i = 0; i < per_thread; ++i)
      {
        goal.setToRandomPositions(group, rng);
        goal.update();
        const Eigen::Isometry3d target = goal.getGlobalLinkTransform("link6");
        s.setToRandomPositions(group, rng);
        if (s.setFromIK(group, target, kTimeout))
        {
          s.update();
          if ((s.getGlobalLinkTransform("link6").translation() - target.translation()).norm() < 1e-4)
            ++solved[t];
        }
      }
    });
  for (auto& w : workers)
    w.join();
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(solved[t], per_thread) << "thread " << t;
}
