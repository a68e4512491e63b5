// What the FollowJoints backend of ExecuteJointTrajectory refuses to send:
// a move in no time and values that are not numbers. The node runs against
// move_group and the simulated arm in one process; a refused trajectory
// aborts the goal with its reason and never reaches the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using trajectory_msgs::msg::JointTrajectory;

namespace
{
constexpr auto kWait = 60s;  // generous: only a hang should ever reach it
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using joint_motion::secs;

using joint_motion::home;

struct Outcome
{
  bool accepted = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::shared_ptr<const Execute::Result> result;
};

class FollowJointsGoal : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    peers_ = std::make_unique<work_cell::ArmPeers>("follow_joints_goal_client", home());
    auto overrides = peers_->params;
    overrides.emplace_back("execute_joint_trajectory.wait_server_timeout_sec", 2.0);
    overrides.emplace_back("execute_joint_trajectory.result_timeout_sec", 20.0);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    execute_ = rclcpp_action::create_client<Execute>(peers_->client, "/zek/execute_joint_trajectory_action");
    ASSERT_TRUE(execute_->wait_for_action_server(20s));
  }

  static void TearDownTestSuite()
  {
    execute_.reset();
    if (master_)
      master_->teardown();
    master_.reset();
    peers_.reset();
  }

  void SetUp() override { peers_->robot->arm()->setPositions(home()); }

  static const std::shared_ptr<zek_sim::FollowJointsServer>& controller() { return peers_->robot->followJoints(); }

  /// Joint 1 moving 0.2 rad from home over `n` points and a second, in group order.
  static JointTrajectory motion(size_t n = 5)
  {
    JointTrajectory t;
    t.joint_names = peers_->robot->arm()->jointNames();
    for (size_t i = 0; i < n; ++i)
    {
      const double s = static_cast<double>(i) / static_cast<double>(n - 1);
      trajectory_msgs::msg::JointTrajectoryPoint p;
      p.positions = home();
      p.positions[0] += 0.2 * s;
      p.time_from_start = secs(s);
      t.points.push_back(p);
    }
    return t;
  }

  static Outcome run(const JointTrajectory& trajectory)
  {
    Outcome out;
    Execute::Goal goal;
    goal.trajectory.joint_trajectory = trajectory;
    auto handle_future = execute_->async_send_goal(goal);
    if (handle_future.wait_for(kWait) != std::future_status::ready)
      return out;
    auto handle = handle_future.get();
    if (!handle)
      return out;
    out.accepted = true;
    auto result_future = execute_->async_get_result(handle);
    if (result_future.wait_for(kWait) != std::future_status::ready)
      return out;
    const auto wrapped = result_future.get();
    out.code = wrapped.code;
    out.result = wrapped.result;
    return out;
  }

  static inline std::unique_ptr<work_cell::ArmPeers> peers_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp_action::Client<Execute>::SharedPtr execute_;
};

TEST_F(FollowJointsGoal, AMoveInNoTimeOrAValueThatIsNoNumberIsNeverSent)
{
  struct Case
  {
    const char* what;
    std::function<void(JointTrajectory&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
    { "two positions at one time", [](auto& t) { t.points[2].time_from_start = t.points[1].time_from_start; },
      "trajectory point 2 has the time_from_start of point 1 but other positions" },
    { "the first move in no time", [](auto& t) { t.points[1].time_from_start = t.points[0].time_from_start; },
      "trajectory point 1 has the time_from_start of point 0 but other positions" },
    { "a NaN velocity",
      [](auto& t) {
        for (auto& p : t.points)
          p.velocities.assign(6, 0.0);
        t.points[3].velocities[2] = kNan;
      },
      "trajectory point 3 has a non-finite velocity" },
    { "an infinite acceleration",
      [](auto& t) {
        for (auto& p : t.points)
          p.accelerations.assign(6, 0.0);
        t.points[0].accelerations[5] = -kInf;
      },
      "trajectory point 0 has a non-finite acceleration" },
    { "a NaN effort",
      [](auto& t) {
        for (auto& p : t.points)
          p.effort.assign(6, 0.0);
        t.points[4].effort[0] = kNan;
      },
      "trajectory point 4 has a non-finite effort" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const size_t before = controller()->received().size();
    auto trajectory = motion();
    c.spoil(trajectory);
    const auto out = run(trajectory);
    ASSERT_TRUE(out.accepted);
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED);
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.result->success);
    EXPECT_EQ(out.result->message, c.message);
    EXPECT_EQ(controller()->received().size(), before);
  }
}

TEST_F(FollowJointsGoal, WhatIsNotSentIsNotJudged)
{
  // A repeated point at the same time moves nothing; a velocity list of
  // another length is dropped, NaN and all: both go to the controller.
  auto trajectory = motion();
  trajectory.points.insert(trajectory.points.begin() + 2, trajectory.points[2]);
  trajectory.points[1].velocities = { kNan, 0.0 };
  const size_t before = controller()->received().size();
  const auto out = run(trajectory);
  ASSERT_TRUE(out.accepted);
  ASSERT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << (out.result ? out.result->message : "");
  const auto records = controller()->received();
  ASSERT_EQ(records.size(), before + 1);
  const auto& sent = records.back().goal;
  ASSERT_EQ(sent.points.size(), 6u);
  EXPECT_TRUE(sent.points[1].velocities.empty());
}
}  // namespace
