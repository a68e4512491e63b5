// What the FollowJoints backend of ExecuteJointTrajectory refuses to send:
// a move in no time, values that are not numbers, a step faster than the
// velocity limits, and velocities or accelerations whose played motion the
// arm cannot run; what it sends plays within the bounds, the limits and its
// intervals. The node runs against
// move_group and the simulated arm in one process; a refused trajectory
// aborts the goal with its reason and never reaches the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/iterative_spline_parameterization.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>

#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "test_cubic_spline_timing_checker.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;

struct MoveGroupMasterTestAccess
{
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
};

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

  void SetUp() override { placeArm(home()); }

  /// Puts the arm at `q` and waits until the node's view has it there: the
  /// node checks a goal's start against the newest state it holds, and one
  /// from before the jump, still the newest on a loaded host, refuses it.
  static void placeArm(const std::vector<double>& q)
  {
    peers_->robot->arm()->setPositions(q);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (joint_motion::near(MoveGroupMasterTestAccess::monitoredJoints(*master_), q, 1e-6))
        return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the node never saw the arm where it was put";
  }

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
// A step's speed is judged against the joint's velocity limit itself: a
// hair above it is refused by name, a hair below it is sent.
TEST_F(FollowJointsGoal, AStepJustAboveTheVelocityLimitIsRefusedJustBelowItSent)
{
  struct Case
  {
    size_t joint;
    double ratio;  // of the velocity limit
    bool sent;
  };
  const std::vector<Case> cases{ { 0, 1.05, false }, { 0, 0.99, true }, { 5, 1.05, false }, { 5, 0.99, true } };
  const auto& names = peers_->robot->arm()->jointNames();
  const double dt = 0.2;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(names[c.joint] + " at " + std::to_string(c.ratio));
    placeArm(home());
    const double limit = timing_test::armVelocityLimits()[c.joint];
    const double step = c.ratio * limit * dt;
    JointTrajectory t;
    t.joint_names = names;
    for (const double at : { 0.0, dt, 2 * dt })
    {
      trajectory_msgs::msg::JointTrajectoryPoint p;
      p.positions = home();
      p.positions[c.joint] += at > 0.0 ? step : 0.0;
      p.time_from_start = secs(at);
      t.points.push_back(p);
    }
    const size_t before = controller()->received().size();
    const auto out = run(t);
    ASSERT_TRUE(out.accepted);
    ASSERT_TRUE(out.result);
    if (c.sent)
    {
      EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.result->message;
      EXPECT_EQ(controller()->received().size(), before + 1);
      continue;
    }
    char expected[256];
    std::snprintf(expected, sizeof(expected),
                  "trajectory points 0 to 1 move %s by %.4f rad in %.4f s, faster than its velocity limit %.4f "
                  "rad/s; nothing was sent",
                  names[c.joint].c_str(), step, dt, limit);
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(out.result->message, expected);
    EXPECT_EQ(controller()->received().size(), before);
  }
}

/// Whether the velocities at a and b say that joint j turns between them:
/// one points out of the span of the two positions (any, where the joint
/// ends where it began) and carries the joint more than 2 mrad in the
/// interval's time.
bool velocitiesSayTurn(const trajectory_msgs::msg::JointTrajectoryPoint& a,
                       const trajectory_msgs::msg::JointTrajectoryPoint& b, size_t j)
{
  const double T = joint_motion::seconds(b.time_from_start) - joint_motion::seconds(a.time_from_start);
  const double step = b.positions[j] - a.positions[j];
  for (const auto* p : { &a, &b })
  {
    const double v = j < p->velocities.size() ? p->velocities[j] : 0.0;
    const bool out = step > 0.0 ? v < 0.0 : step < 0.0 ? v > 0.0 : v != 0.0;
    if (out && std::fabs(v) * T > 2e-3)
      return true;
  }
  return false;
}

/// The farthest a joint's played motion leaves the span of an interval's two
/// positions where the velocities do not say it turns there (rad).
double offSpanWithoutTurn(const JointTrajectory& t)
{
  double worst = 0.0;
  for (size_t k = 0; k + 1 < t.points.size(); ++k)
  {
    const auto& a = t.points[k];
    const auto& b = t.points[k + 1];
    const double T = joint_motion::seconds(b.time_from_start) - joint_motion::seconds(a.time_from_start);
    if (!(T > 0.0))
      continue;
    for (size_t j = 0; j < a.positions.size(); ++j)
    {
      if (velocitiesSayTurn(a, b, j))
        continue;
      const auto poly = timing_test::played(a, b, j, T);
      const double lo = std::min(a.positions[j], b.positions[j]);
      const double hi = std::max(a.positions[j], b.positions[j]);
      for (int i = 0; i <= 400; ++i)
      {
        const double q = poly.position(T * i / 400);
        worst = std::max({ worst, lo - q, q - hi });
      }
    }
  }
  return worst;
}

/// The rule a trajectory played through its points breaks, by this test's
/// own reckoning of the motion: a point's velocity or acceleration above the
/// joint's limit, a point or the played motion beyond a position bound, a
/// played motion faster or harder than the limits, off its interval by more
/// than 2 mrad where the velocities do not say the joint turns there, or an
/// arm not at rest where it starts or ends; "" when it breaks none. The
/// played peaks are sampled, so each is taken as broken a hair short of its
/// rule: a sample may fall just beside a peak.
std::string ruleBroken(const JointTrajectory& t, const moveit::core::RobotModelConstPtr& arm)
{
  const auto& vmax = timing_test::armVelocityLimits();
  const auto& amax = timing_test::armAccelerationLimits();
  for (size_t k = 0; k < t.points.size(); ++k)
  {
    const auto& p = t.points[k];
    for (size_t j = 0; j < 6; ++j)
    {
      if (j < p.velocities.size() && std::fabs(p.velocities[j]) > vmax[j])
        return "point " + std::to_string(k) + " velocity above the limit";
      if (j < p.accelerations.size() && std::fabs(p.accelerations[j]) > amax[j])
        return "point " + std::to_string(k) + " acceleration above the limit";
    }
  }
  if (timing_test::playedPath(t, 0, t.points.size(), arm, "", 400).bound_excess > 0.0)
    return "beyond a position bound";
  if (timing_test::playedRatios(t, 0, t.points.size(), vmax, amax).worst() > 1.0 - 1e-4)
    return "played faster or harder than the limits";
  if (offSpanWithoutTurn(t) > 2e-3 - 1e-6)
    return "off an interval where no joint turns";
  for (const auto* p : { &t.points.front(), &t.points.back() })
    for (const double v : p->velocities)
      if (v != 0.0)
        return "not at rest at an end";
  return "";
}

/// From home, xm_joint1 through `q` at `times` with velocities `v` (the
/// other joints still), and accelerations `a` when given.
JointTrajectory joint1(const std::vector<double>& q, const std::vector<double>& times, const std::vector<double>& v,
                       const std::vector<double>& a = {})
{
  JointTrajectory t;
  t.joint_names = timing_test::armJoints();
  for (size_t k = 0; k < q.size(); ++k)
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = home();
    p.positions[0] = q[k];
    p.velocities.assign(6, 0.0);
    p.velocities[0] = v[k];
    if (!a.empty())
    {
      p.accelerations.assign(6, 0.0);
      p.accelerations[0] = a[k];
    }
    p.time_from_start = secs(times[k]);
    t.points.push_back(p);
  }
  return t;
}

// Velocities (and accelerations) make the controller play a cubic (a
// quintic) through the points: a value above the joint's limit at a point, a
// played motion beyond a position bound, faster or harder than the limits, or
// off its interval where the velocities do not say the joint turns there, and
// an arm that does not start or end at rest are refused, naming the joint and
// the point or the interval; nothing is sent. Each check has a row that it
// alone refuses: a point's values that no played interval reaches (it shares
// its time with both neighbours), a single point beyond a bound, a played
// peak a millionth above a limit.
TEST_F(FollowJointsGoal, VelocitiesTheArmCannotPlayAreRefusedByName)
{
  struct Case
  {
    const char* what;
    JointTrajectory trajectory;
    std::string message;      // a pattern; empty: sent
    std::vector<double> arm{};  // where the arm stands; empty: home
  };
  const std::string nothing = "; nothing was sent";
  const std::vector<Case> cases{
    { "a velocity above the limit", joint1({ 0.0, 0.2, 0.4 }, { 0.0, 0.5, 1.0 }, { 0.0, 4.0, 0.0 }),
      "trajectory point 1 gives xm_joint1 a velocity of 4\\.0000 rad/s, above its limit 3\\.6700 rad/s" + nothing },
    { "an acceleration above the limit",
      joint1({ 0.0, 0.2, 0.4 }, { 0.0, 0.5, 1.0 }, { 0.0, 0.4, 0.0 }, { 0.0, -9.0, 0.0 }),
      "trajectory point 1 gives xm_joint1 an acceleration of -9\\.0000 rad/s\\^2, above its limit 8\\.0000 "
      "rad/s\\^2" +
          nothing },
    { "played through a bound", joint1({ 0.0, 2.967, 2.8 }, { 0.0, 1.8, 2.4 }, { 0.0, 0.5, 0.0 }),
      "the played motion takes xm_joint1 [0-9.]+ rad beyond its upper bound 2\\.9670 rad between points 1 and 2" +
          nothing },
    { "played faster than the limit (from rest to rest)", joint1({ 0.0, 0.6, 0.6 }, { 0.0, 0.2, 0.4 }, { 0.0, 0.0, 0.0 }),
      "the played motion moves xm_joint1 at [0-9.]+ rad/s between points 0 and 1, above its velocity limit "
      "3\\.6700 rad/s" +
          nothing },
    { "played harder than the limit", joint1({ 0.0, 0.01, 0.01 }, { 0.0, 0.05, 0.1 }, { 0.0, 0.0, 0.0 }),
      "the played motion accelerates xm_joint1 at [0-9.]+ rad/s\\^2 between points 0 and 1, above its "
      "acceleration limit 8\\.0000 rad/s\\^2" +
          nothing },
    { "a velocity above the limit that no played interval reaches",
      joint1({ 0.0, 0.2, 0.2, 0.2, 0.4 }, { 0.0, 1.0, 1.0, 1.0, 2.0 }, { 0.0, 0.0, 4.0, 0.0, 0.0 }),
      "trajectory point 2 gives xm_joint1 a velocity of 4\\.0000 rad/s, above its limit 3\\.6700 rad/s" + nothing },
    { "a single point a hair beyond a bound, where the arm stands within the start tolerance",
      joint1({ 2.968 }, { 0.0 }, { 0.0 }),
      "trajectory point 0 puts xm_joint1 at 2\\.9680 rad, beyond its upper bound 2\\.9670 rad" + nothing,
      { 2.962, -0.3, 0.5, 0.0, 0.4, 0.0 } },
    { "played a millionth harder than the limit",
      joint1({ 0.0, 8.0 * (1.0 + 1e-6) * 0.25 / 6.0, 8.0 * (1.0 + 1e-6) * 0.25 / 6.0 }, { 0.0, 0.5, 1.0 },
             { 0.0, 0.0, 0.0 }),
      "the played motion accelerates xm_joint1 at 8\\.0000 rad/s\\^2 between points 0 and 1, above its "
      "acceleration limit 8\\.0000 rad/s\\^2" +
          nothing },
    { "played off its interval on velocities that say no turn",
      joint1({ 0.0, 0.2, 0.4 }, { 0.0, 1.0, 2.0 }, { 0.0, 2.0, 0.0 }),
      "the played motion takes xm_joint1 [0-9.]+ rad off the span of its positions between points 0 and 1 \\(more "
      "than 0\\.0020 rad\\)" +
          nothing },
    { "a joint that turns between points, as its velocities say",
      joint1({ 0.0, 0.2, 0.4 }, { 0.0, 1.0, 2.0 }, { 0.0, -0.3, 0.0 }), "" },
    // The turn rule's threshold, 2 mrad, from both sides: a joint that
    // swings about 3 mrad past point 2 and arrives there turning back at
    // 3 mrad/s (3 mrad over its interval) turns, as its velocities say; the
    // same swing arriving at 1 mrad/s is a swing off the interval.
    { "a turn of about 3 mrad its velocities say by 3 mrad",
      joint1({ 0.0, 0.2, 0.4, 0.6 }, { 0.0, 0.5, 1.5, 2.5 }, { 0.0, 0.72, -0.003, 0.0 }), "" },
    { "a swing of about 3 mrad its velocities say by 1 mrad only",
      joint1({ 0.0, 0.2, 0.4, 0.6 }, { 0.0, 0.5, 1.5, 2.5 }, { 0.0, 0.72, -0.001, 0.0 }),
      "the played motion takes xm_joint1 0\\.0026 rad off the span of its positions between points 1 and 2 "
      "\\(more than 0\\.0020 rad\\)" +
          nothing },
    { "a swing far off the interval its velocities say by 1 mrad only",
      joint1({ 0.0, 0.2, 0.4, 0.6 }, { 0.0, 1.0, 2.0, 3.0 }, { 0.0, 2.0, -0.001, 0.0 }),
      "the played motion takes xm_joint1 0\\.1588 rad off the span of its positions between points 0 and 1 "
      "\\(more than 0\\.0020 rad\\)" +
          nothing },
    { "a joint that goes out and back through one position, turning there",
      joint1({ 0.0, 0.3, 0.3, 0.0 }, { 0.0, 1.0, 2.0, 3.0 }, { 0.0, 0.5, -0.5, 0.0 }), "" },
    { "moving at the end", joint1({ 0.0, 0.2, 0.4 }, { 0.0, 1.0, 2.0 }, { 0.0, 0.2, 0.1 }),
      "trajectory does not start and end at rest: xm_joint1 moves at 0\\.1000 rad/s at point 2" + nothing },
    { "moving at the start", joint1({ 0.0, 0.2, 0.4 }, { 0.0, 1.0, 2.0 }, { 0.1, 0.2, 0.0 }),
      "trajectory does not start and end at rest: xm_joint1 moves at 0\\.1000 rad/s at point 0" + nothing },
    { "a cubic the arm can play", joint1({ 0.0, 0.2, 0.4 }, { 0.0, 1.0, 2.0 }, { 0.0, 0.2, 0.0 }), "" },
    { "a quintic the arm can play", joint1({ 0.0, 0.2, 0.4 }, { 0.0, 1.0, 2.0 }, { 0.0, 0.2, 0.0 }, { 0.0, 0.0, 0.0 }),
      "" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    placeArm(c.arm.empty() ? home() : c.arm);
    const size_t before = controller()->received().size();
    const auto out = run(c.trajectory);
    ASSERT_TRUE(out.accepted);
    ASSERT_TRUE(out.result);
    if (c.message.empty())
    {
      EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.result->message;
      EXPECT_EQ(controller()->received().size(), before + 1);
      continue;
    }
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_TRUE(std::regex_match(out.result->message, std::regex(c.message))) << out.result->message;
    EXPECT_EQ(controller()->received().size(), before);
  }
}

// Random caller trajectories that carry velocities, a third of them
// accelerations too, some not at rest at their ends: each one that reaches
// the controller plays, as the checker rebuilds it, within the position
// bounds and the velocity and acceleration limits, within a path slack of
// its intervals where the velocities do not say a joint turns, and starts
// and ends at rest; each other one is refused by name with nothing sent.
TEST_F(FollowJointsGoal, RandomTrajectoriesWithVelocitiesPlayWithinEverythingOrAreRefused)
{
  const auto arm = timing_test::loadArm();
  const auto& vmax = timing_test::armVelocityLimits();
  const auto& amax = timing_test::armAccelerationLimits();
  std::mt19937 rng(4401);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  size_t sent = 0;
  size_t refused = 0;
  for (int i = 0; i < 40; ++i)
  {
    SCOPED_TRACE("trajectory " + std::to_string(i));
    auto t = timing_test::randomArmTrajectory(rng, 3 + static_cast<size_t>(unit(rng) * 3), 0.08);
    // Start where the arm is.
    const auto offset = t.points.front().positions;
    for (auto& p : t.points)
      for (size_t j = 0; j < 6; ++j)
        p.positions[j] += home()[j] - offset[j];
    // Each interval long enough for its steps at a share of the limits
    // (a rest-to-rest cubic needs 6 d / h^2 of acceleration); a share above
    // one asks for more than the arm can do.
    const bool quintic = unit(rng) < 1.0 / 3.0;
    double time = 0.0;
    for (size_t k = 1; k < t.points.size(); ++k)
    {
      const double share = 0.2 + 0.8 * unit(rng);
      double dt = 0.05;
      for (size_t j = 0; j < 6; ++j)
      {
        const double d = std::fabs(t.points[k].positions[j] - t.points[k - 1].positions[j]);
        dt = std::max({ dt, d / (share * vmax[j]), std::sqrt(6.0 * d / (share * amax[j])) });
      }
      time += dt;
      t.points[k].time_from_start = secs(time);
    }
    // Velocities around the slope through the neighbours, some against it or
    // beyond it; accelerations around nothing; now and then an end that moves.
    const size_t n = t.points.size();
    const size_t moving_end = unit(rng) < 0.1 ? (unit(rng) < 0.5 ? 0 : n - 1) : n;
    for (size_t k = 0; k < n; ++k)
    {
      auto& p = t.points[k];
      p.velocities.assign(6, 0.0);
      if (quintic)
        p.accelerations.assign(6, 0.0);
      const size_t from = k == 0 ? 0 : k - 1;
      const size_t to = k + 1 == n ? k : k + 1;
      const double span = joint_motion::seconds(t.points[to].time_from_start) -
                          joint_motion::seconds(t.points[from].time_from_start);
      const bool wild = unit(rng) < 0.2;
      for (size_t j = 0; j < 6; ++j)
      {
        const double slope = (t.points[to].positions[j] - t.points[from].positions[j]) / span;
        if ((k == 0 || k + 1 == n) && k != moving_end)
          continue;
        p.velocities[j] = slope * (wild ? -1.0 + 4.0 * unit(rng) : 0.3 + 0.9 * unit(rng));
        if (quintic)
          p.accelerations[j] = amax[j] * (wild ? 1.0 : 0.2) * (unit(rng) - 0.5);
      }
    }
    placeArm(home());
    const size_t before = controller()->received().size();
    const auto out = run(t);
    ASSERT_TRUE(out.accepted);
    ASSERT_TRUE(out.result);
    if (controller()->received().size() == before)
    {
      ++refused;
      EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED);
      const std::string& m = out.result->message;
      EXPECT_NE(m.find("nothing was sent"), std::string::npos) << m;
      EXPECT_TRUE(std::regex_search(m, std::regex("xm_joint[1-6]"))) << "names no joint: " << m;
      EXPECT_NE(ruleBroken(t, arm), "") << "refused, but it breaks no rule: " << m;
      continue;
    }
    ++sent;
    ASSERT_EQ(controller()->received().size(), before + 1);
    JointTrajectory played;
    played.joint_names = timing_test::armJoints();
    played.points = controller()->received().back().goal.points;
    const auto path = timing_test::playedPath(played, 0, played.points.size(), arm, "");
    EXPECT_LE(path.bound_excess, 1e-9) << "past a position bound";
    EXPECT_LE(offSpanWithoutTurn(played), 2e-3 + 1e-9) << "off an interval where no joint turns";
    const auto ratios = timing_test::playedRatios(played, 0, played.points.size(), vmax, amax);
    EXPECT_LE(ratios.worst(), 1.0 + 1e-6) << "interval " << ratios.worst_interval << " joint " << ratios.worst_joint;
    for (const auto* p : { &played.points.front(), &played.points.back() })
      for (const double v : p->velocities)
        EXPECT_EQ(v, 0.0) << "not at rest at an end";
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.result->message;
  }
  std::cout << "[ random ] " << sent << " sent, " << refused << " refused\n";
  EXPECT_GE(sent, 3u) << "too few trajectories the arm can play to show anything";
  EXPECT_GE(refused, 3u) << "too few trajectories the arm cannot play to show anything";
}

// Trajectories timed by the platform's three time parameterizations over a
// joint-space bend (a plan's dense path out along one leg, then back on four
// of the joints along another), at three scalings: each is sent when the
// motion the controller plays through its points stays within the position
// bounds and the limits, as the checker rebuilds it, and refused naming the
// limit otherwise. Where a joint turns between two samples the played motion
// leaves the straight span between them: that is the path the trajectory
// describes, not a refusal.
TEST_F(FollowJointsGoal, TimedTrajectoriesAreJudgedByTheMotionTheyPlay)
{
  const auto model = timing_test::loadArm();
  const auto* group = model->getJointModelGroup("xm_group");
  ASSERT_NE(group, nullptr);
  const auto& vmax = timing_test::armVelocityLimits();
  const auto& amax = timing_test::armAccelerationLimits();
  struct Timing
  {
    const char* what;
    std::shared_ptr<trajectory_processing::TimeParameterization> timing;
  };
  const std::vector<Timing> timings = {
    { "TOTG", std::make_shared<trajectory_processing::TimeOptimalTrajectoryGeneration>() },
    { "iterative parabolic", std::make_shared<trajectory_processing::IterativeParabolicTimeParameterization>() },
    { "iterative spline", std::make_shared<trajectory_processing::IterativeSplineParameterization>() },
  };
  const std::vector<double> out{ 0.3, -0.2, 0.25, 0.5, 0.3, -0.4 };
  const std::vector<double> back{ 0.2, 0.25, -0.2, -0.5, 0.2, 0.4 };
  constexpr size_t kLegPoints = 5;
  std::vector<std::vector<double>> path;
  auto q = home();
  path.push_back(q);
  for (const auto* leg : { &out, &back })
  {
    const auto from = q;
    for (size_t k = 1; k <= kLegPoints; ++k)
    {
      for (size_t j = 0; j < q.size(); ++j)
        q[j] = from[j] + (*leg)[j] * static_cast<double>(k) / kLegPoints;
      path.push_back(q);
    }
  }
  size_t sent = 0;
  size_t refused = 0;
  size_t turning = 0;
  for (const auto& timing : timings)
  {
    for (const double scaling : { 1.0, 0.5, 0.1 })
    {
      SCOPED_TRACE(std::string(timing.what) + " at scaling " + std::to_string(scaling));
      robot_trajectory::RobotTrajectory timed(model, group);
      moveit::core::RobotState state(model);
      state.setToDefaultValues();
      for (const auto& waypoint : path)
      {
        state.setJointGroupPositions(group, waypoint);
        timed.addSuffixWayPoint(state, 0.0);
      }
      ASSERT_TRUE(timing.timing->computeTimeStamps(timed, scaling, scaling));
      moveit_msgs::msg::RobotTrajectory message;
      timed.getRobotTrajectoryMsg(message);
      const JointTrajectory& t = message.joint_trajectory;
      ASSERT_EQ(t.joint_names, timing_test::armJoints());
      const size_t n = t.points.size();
      const auto ratios = timing_test::playedRatios(t, 0, n, vmax, amax);
      const auto played = timing_test::playedPath(t, 0, n, model, "");
      // A timing may run a joint right at its limit (the rounding of its
      // times and polynomials aside); a little beyond it is no case here.
      const bool at_most_limits = ratios.worst() <= 1.0 + 1e-9;
      ASSERT_TRUE(at_most_limits || ratios.worst() > 1.0 + 1e-3) << "too near a limit to tell: " << ratios.worst();
      const bool within = played.bound_excess <= 1e-9 && at_most_limits;
      if (played.joint > 2e-3)
        ++turning;
      placeArm(home());
      const size_t before = controller()->received().size();
      const auto result = run(t);
      ASSERT_TRUE(result.accepted);
      ASSERT_TRUE(result.result);
      if (within)
      {
        ++sent;
        EXPECT_EQ(result.code, rclcpp_action::ResultCode::SUCCEEDED) << result.result->message;
        EXPECT_EQ(controller()->received().size(), before + 1);
        continue;
      }
      ++refused;
      EXPECT_EQ(result.code, rclcpp_action::ResultCode::ABORTED);
      EXPECT_TRUE(std::regex_match(
          result.result->message,
          std::regex("the played motion (moves|accelerates) xm_joint[1-6] at [0-9.]+ rad/s(\\^2)? between points "
                     "[0-9]+ and [0-9]+, above its (velocity|acceleration) limit [0-9.]+ rad/s(\\^2)?; nothing "
                     "was sent")))
          << result.result->message << " (played " << ratios.velocity << "x velocity, " << ratios.acceleration
          << "x acceleration)";
      EXPECT_EQ(controller()->received().size(), before);
    }
  }
  EXPECT_GE(turning, 1u) << "no trajectory leaves a straight span: the case shows nothing";
  EXPECT_GE(sent, 1u);
  EXPECT_GE(refused, 1u);
}
}  // namespace
