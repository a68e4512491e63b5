#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include <moveit/exceptions/exceptions.h>
#include <moveit/robot_trajectory/robot_trajectory.h>

#include "trajectory_test_models.h"

namespace
{
using moveit::core::RobotState;
using robot_trajectory::RobotTrajectory;

class RobotTrajectoryTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    model_ = trajectory_test::loadArm();
    group_ = model_->getJointModelGroup("xm_group");
    ASSERT_NE(group_, nullptr);
  }

  RobotState stateWith(const std::vector<double>& group_values) const
  {
    RobotState s(model_);
    s.setToDefaultValues();
    s.setJointGroupPositions(group_, group_values);
    s.update();
    return s;
  }

  // A trajectory of `count` random waypoints with velocities, accelerations and durations.
  RobotTrajectory randomTrajectory(std::mt19937& rng, std::size_t count) const
  {
    std::uniform_real_distribution<double> pos(-1.5, 1.5), vel(-2.0, 2.0), dt(0.01, 0.5);
    RobotTrajectory t(model_, group_);
    for (std::size_t i = 0; i < count; ++i)
    {
      std::vector<double> q(6), v(6), a(6);
      for (int j = 0; j < 6; ++j)
      {
        q[j] = pos(rng);
        v[j] = vel(rng);
        a[j] = vel(rng) * 3.0;
      }
      RobotState s = stateWith(q);
      s.setJointGroupVelocities(group_, v);
      s.setJointGroupAccelerations(group_, a);
      t.addSuffixWayPoint(s, i == 0 ? 0.0 : dt(rng));
    }
    return t;
  }

  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
};

TEST_F(RobotTrajectoryTest, WaypointEditingKeepsDurationsAligned)
{
  RobotTrajectory t(model_, "xm_group");
  EXPECT_EQ(t.getGroupName(), "xm_group");
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.getDuration(), 0.0);
  EXPECT_EQ(t.getAverageSegmentDuration(), 0.0);

  t.addSuffixWayPoint(stateWith({ 0.2, 0, 0, 0, 0, 0 }), 0.0);
  t.addSuffixWayPoint(stateWith({ 0.3, 0, 0, 0, 0, 0 }), 0.5);
  t.addPrefixWayPoint(stateWith({ 0.1, 0, 0, 0, 0, 0 }), 0.0);
  t.setWayPointDurationFromPrevious(1, 0.25);
  t.insertWayPoint(3, stateWith({ 0.4, 0, 0, 0, 0, 0 }), 1.0);  // at the end
  t.insertWayPoint(1, stateWith({ 0.15, 0, 0, 0, 0, 0 }), 0.125);
  EXPECT_THROW(t.insertWayPoint(9, stateWith({ 0, 0, 0, 0, 0, 0 }), 1.0), std::out_of_range);

  const std::vector<double> expected_j1 = { 0.1, 0.15, 0.2, 0.3, 0.4 };
  const std::vector<double> expected_t = { 0.0, 0.125, 0.375, 0.875, 1.875 };
  ASSERT_EQ(t.getWayPointCount(), expected_j1.size());
  for (std::size_t i = 0; i < expected_j1.size(); ++i)
  {
    EXPECT_DOUBLE_EQ(t.getWayPoint(i).getVariablePosition("xm_joint1"), expected_j1[i]) << i;
    EXPECT_DOUBLE_EQ(t.getWayPointDurationFromStart(i), expected_t[i]) << i;
  }
  EXPECT_DOUBLE_EQ(t.getWayPointDurationFromStart(100), 1.875);
  EXPECT_DOUBLE_EQ(t.getDuration(), 1.875);
  EXPECT_DOUBLE_EQ(t.getAverageSegmentDuration(), 1.875 / 4);
  EXPECT_THROW(t.getWayPoint(5), std::out_of_range);
  EXPECT_THROW(RobotTrajectory(model_, "no_such_group"), moveit::Exception);
}

TEST_F(RobotTrajectoryTest, AppendCopiesAndCopyConstructorSharesUnlessDeep)
{
  std::mt19937 rng(7);
  RobotTrajectory source = randomTrajectory(rng, 4);
  RobotTrajectory target(model_, group_);
  target.addSuffixWayPoint(stateWith({ 0, 0, 0, 0, 0, 0 }), 0.0);
  target.append(source, 0.3, 1, 3);
  ASSERT_EQ(target.getWayPointCount(), 3u);
  EXPECT_DOUBLE_EQ(target.getWayPointDurationFromPrevious(1), 0.3);
  EXPECT_DOUBLE_EQ(target.getWayPointDurationFromPrevious(2), source.getWayPointDurationFromPrevious(2));

  // Retiming the appended copy must not touch the source.
  const double before = source.getWayPoint(1).getVariablePosition(0);
  target.getWayPointPtr(1)->setVariablePosition(0, before + 1.0);
  EXPECT_DOUBLE_EQ(source.getWayPoint(1).getVariablePosition(0), before);

  RobotTrajectory shallow(source);
  RobotTrajectory deep(source, true);
  source.getWayPointPtr(0)->setVariablePosition(0, 2.5);
  EXPECT_DOUBLE_EQ(shallow.getWayPoint(0).getVariablePosition(0), 2.5);
  EXPECT_NE(deep.getWayPoint(0).getVariablePosition(0), 2.5);
}

TEST_F(RobotTrajectoryTest, MessageRoundTripKeepsEveryValue)
{
  std::mt19937 rng(42);
  for (int trial = 0; trial < 10; ++trial)
  {
    RobotTrajectory t = randomTrajectory(rng, 2 + trial);
    moveit_msgs::msg::RobotTrajectory msg;
    t.getRobotTrajectoryMsg(msg);
    EXPECT_EQ(msg.joint_trajectory.header.frame_id, model_->getModelFrame());
    EXPECT_EQ(msg.joint_trajectory.joint_names, group_->getActiveJointModelNames());

    RobotTrajectory back(model_, group_);
    back.setRobotTrajectoryMsg(stateWith({ 0, 0, 0, 0, 0, 0 }), msg);
    ASSERT_EQ(back.getWayPointCount(), t.getWayPointCount());
    for (std::size_t i = 0; i < t.getWayPointCount(); ++i)
    {
      EXPECT_NEAR(back.getWayPointDurationFromStart(i), t.getWayPointDurationFromStart(i), 2e-9);
      for (const std::string& name : group_->getVariableNames())
      {
        EXPECT_DOUBLE_EQ(back.getWayPoint(i).getVariablePosition(name), t.getWayPoint(i).getVariablePosition(name));
        EXPECT_DOUBLE_EQ(back.getWayPoint(i).getVariableVelocity(name), t.getWayPoint(i).getVariableVelocity(name));
        EXPECT_DOUBLE_EQ(back.getWayPoint(i).getVariableAcceleration(name),
                         t.getWayPoint(i).getVariableAcceleration(name));
      }
    }
  }
}

TEST_F(RobotTrajectoryTest, MessageJointsAreMatchedByNameNotByOrder)
{
  trajectory_msgs::msg::JointTrajectory jt;
  jt.joint_names = { "xm_joint3", "xm_joint1" };  // a subset, out of order
  trajectory_msgs::msg::JointTrajectoryPoint p;
  p.positions = { 0.3, 0.1 };
  p.velocities = { 3.0, 1.0 };
  p.time_from_start.sec = 1;
  p.time_from_start.nanosec = 500000000;
  jt.points.push_back(p);

  const RobotState reference = stateWith({ 9, 9, 9, 9, 9, 9 });
  RobotTrajectory t(model_, group_);
  t.setRobotTrajectoryMsg(reference, jt);
  ASSERT_EQ(t.getWayPointCount(), 1u);
  const RobotState& w = t.getWayPoint(0);
  EXPECT_DOUBLE_EQ(w.getVariablePosition("xm_joint1"), 0.1);
  EXPECT_DOUBLE_EQ(w.getVariablePosition("xm_joint3"), 0.3);
  EXPECT_DOUBLE_EQ(w.getVariablePosition("xm_joint2"), 9.0);  // from the reference
  EXPECT_DOUBLE_EQ(w.getVariableVelocity("xm_joint1"), 1.0);
  EXPECT_DOUBLE_EQ(w.getVariableVelocity("xm_joint3"), 3.0);
  EXPECT_DOUBLE_EQ(t.getWayPointDurationFromPrevious(0), 1.5);

  // Out again in the group's order, and filtered.
  moveit_msgs::msg::RobotTrajectory out;
  t.getRobotTrajectoryMsg(out);
  EXPECT_EQ(out.joint_trajectory.joint_names, group_->getActiveJointModelNames());
  EXPECT_DOUBLE_EQ(out.joint_trajectory.points[0].positions[0], 0.1);
  EXPECT_DOUBLE_EQ(out.joint_trajectory.points[0].positions[1], 9.0);
  EXPECT_EQ(out.joint_trajectory.points[0].time_from_start.sec, 1);
  EXPECT_EQ(out.joint_trajectory.points[0].time_from_start.nanosec, 500000000u);
  t.getRobotTrajectoryMsg(out, { "xm_joint6", "xm_joint2" });
  EXPECT_EQ(out.joint_trajectory.joint_names, (std::vector<std::string>{ "xm_joint2", "xm_joint6" }));
  EXPECT_EQ(out.joint_trajectory.points[0].positions.size(), 2u);
}

TEST_F(RobotTrajectoryTest, BadMessagesThrowAndLeaveTheTrajectoryAlone)
{
  auto good = [] {
    trajectory_msgs::msg::JointTrajectory jt;
    jt.joint_names = { "xm_joint1", "xm_joint2" };
    for (int i = 0; i < 3; ++i)
    {
      trajectory_msgs::msg::JointTrajectoryPoint p;
      p.positions = { 0.1 * i, 0.2 * i };
      p.time_from_start.sec = i;
      jt.points.push_back(p);
    }
    return jt;
  };
  struct Case
  {
    const char* name;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
  };
  const std::vector<Case> cases = {
    { "unknown joint", [](auto& jt) { jt.joint_names[1] = "elbow"; } },
    { "short positions", [](auto& jt) { jt.points[1].positions.pop_back(); } },
    { "long velocities", [](auto& jt) { jt.points[2].velocities = { 1, 2, 3 }; } },
    { "short accelerations", [](auto& jt) { jt.points[0].accelerations = { 1 }; } },
    { "nan position", [](auto& jt) { jt.points[1].positions[0] = std::nan(""); } },
    { "infinite velocity", [](auto& jt) { jt.points[1].velocities = { 0, INFINITY }; } },
    { "time goes back", [](auto& jt) { jt.points[2].time_from_start.sec = 0; } },
  };
  const RobotState reference = stateWith({ 0, 0, 0, 0, 0, 0 });
  for (const Case& c : cases)
  {
    RobotTrajectory t(model_, group_);
    t.setRobotTrajectoryMsg(reference, good());
    ASSERT_EQ(t.getWayPointCount(), 3u);
    auto jt = good();
    c.spoil(jt);
    EXPECT_THROW(t.setRobotTrajectoryMsg(reference, jt), moveit::Exception) << c.name;
    EXPECT_EQ(t.getWayPointCount(), 3u) << c.name;
    EXPECT_DOUBLE_EQ(t.getDuration(), 2.0) << c.name;
  }
}

TEST_F(RobotTrajectoryTest, ReverseRunsTheMotionBackwards)
{
  std::mt19937 rng(3);
  RobotTrajectory t = randomTrajectory(rng, 5);
  RobotTrajectory r(t, true);
  r.reverse();
  const std::size_t n = t.getWayPointCount();
  EXPECT_DOUBLE_EQ(r.getDuration(), t.getDuration());
  for (std::size_t i = 0; i < n; ++i)
  {
    const RobotState& a = t.getWayPoint(i);
    const RobotState& b = r.getWayPoint(n - 1 - i);
    EXPECT_DOUBLE_EQ(b.getVariablePosition(0), a.getVariablePosition(0));
    EXPECT_DOUBLE_EQ(b.getVariableVelocity(0), -a.getVariableVelocity(0));
    EXPECT_DOUBLE_EQ(b.getVariableAcceleration(0), a.getVariableAcceleration(0));
    // The state at time tau of the reverse is the state at T - tau of the original.
    EXPECT_NEAR(r.getWayPointDurationFromStart(n - 1 - i), t.getDuration() - t.getWayPointDurationFromStart(i),
                1e-12);
  }
  r.reverse();
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_DOUBLE_EQ(r.getWayPointDurationFromPrevious(i), t.getWayPointDurationFromPrevious(i));
}

TEST_F(RobotTrajectoryTest, StateAtDurationInterpolatesBetweenTheRightWaypoints)
{
  RobotTrajectory t(model_, group_);
  t.addSuffixWayPoint(stateWith({ 0, 0, 0, 0, 0, 0 }), 0.0);
  t.addSuffixWayPoint(stateWith({ 1, 0, 0, 0, 0, 0 }), 1.0);
  t.addSuffixWayPoint(stateWith({ 1, 0, 0, 0, 0, 0 }), 0.0);  // zero-length segment
  t.addSuffixWayPoint(stateWith({ 3, 0, 0, 0, 0, 0 }), 2.0);
  struct Case
  {
    double time;
    int before;
    int after;
    double blend;
    double j1;
  };
  const std::vector<Case> cases = {
    { -1.0, 0, 0, 0.0, 0.0 }, { 0.0, 0, 0, 0.0, 0.0 }, { 0.25, 0, 1, 0.25, 0.25 }, { 1.0, 2, 3, 0.0, 1.0 },
    { 2.0, 2, 3, 0.5, 2.0 },  { 3.0, 3, 3, 1.0, 3.0 }, { 10.0, 3, 3, 1.0, 3.0 },
  };
  for (const Case& c : cases)
  {
    int before = -1, after = -1;
    double blend = -1;
    t.findWayPointIndicesForDurationAfterStart(c.time, before, after, blend);
    EXPECT_EQ(before, c.before) << c.time;
    EXPECT_EQ(after, c.after) << c.time;
    EXPECT_DOUBLE_EQ(blend, c.blend) << c.time;
    moveit::core::RobotStatePtr s;
    ASSERT_TRUE(t.getStateAtDurationFromStart(c.time, s));
    EXPECT_DOUBLE_EQ(s->getVariablePosition("xm_joint1"), c.j1) << c.time;
  }
  RobotTrajectory empty(model_, group_);
  moveit::core::RobotStatePtr s;
  EXPECT_FALSE(empty.getStateAtDurationFromStart(0.5, s));
}

TEST(RobotTrajectoryUnwind, ContinuousJointsLoseTheirJumps)
{
  auto model = trajectory_test::loadMixed();
  RobotTrajectory t(model, "all");
  // spin wraps from +3.0 to -3.0 (a 0.28 rad step forward) and back.
  const std::vector<double> spin = { 2.8, 3.0, -3.0, -2.9, 3.1 };
  for (double v : spin)
  {
    RobotState s(model);
    s.setToDefaultValues();
    s.setVariablePosition("spin", v);
    s.setVariablePosition("slow", v);  // bounded joint: left alone
    t.addSuffixWayPoint(s, 0.1);
  }
  t.unwind();
  const std::vector<double> unwound = { 2.8, 3.0, -3.0 + 2 * M_PI, -2.9 + 2 * M_PI, 3.1 };
  for (std::size_t i = 0; i < spin.size(); ++i)
  {
    EXPECT_NEAR(t.getWayPoint(i).getVariablePosition("spin"), unwound[i], 1e-12) << i;
    EXPECT_DOUBLE_EQ(t.getWayPoint(i).getVariablePosition("slow"), spin[i]) << i;
  }

  // Relative to a reference state a full turn away, the first waypoint moves next to it.
  RobotState reference(model);
  reference.setToDefaultValues();
  reference.setVariablePosition("spin", 2.8 + 2 * M_PI);
  t.unwind(reference);
  EXPECT_NEAR(t.getWayPoint(0).getVariablePosition("spin"), 2.8 + 2 * M_PI, 1e-12);
  EXPECT_NEAR(t.getWayPoint(2).getVariablePosition("spin"), -3.0 + 4 * M_PI, 1e-12);
}
}  // namespace
