// The joint move's path check before its trajectory is trusted: the end
// points against the arm and the target, and the motion between the points
// sampled as the controller interpolates it (linear, cubic or quintic
// Hermite), every sample inside the bounds and free of collisions; bounded
// work and a cancel that stops it. On a planning node that is constructed but
// not started (the check needs neither move_group nor a controller).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/robot_model_setup.h>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "move_group_master_internal.hpp"
#include "zek/move_group_master.hpp"

using nlohmann::json;
using Profile = MoveGroupMaster::MoveJWithObstacleDefaults::Profile;

// Reaches the node's private members under test.
struct MoveGroupMasterTestAccess
{
  static bool verify(const MoveGroupMaster& node, const trajectory_msgs::msg::JointTrajectory& t,
                     std::shared_ptr<planning_scene::PlanningScene> scene, const moveit::core::JointModelGroup* group,
                     const std::vector<std::string>& names, const std::vector<double>& start,
                     const std::vector<double>& target, const Profile& profile, int& samples, json& debug,
                     std::string& message, const std::function<bool()>& is_canceled)
  {
    return node._verifyMoveJTrajectory(t, std::move(scene), group, names, start, target, profile, samples, debug,
                                       message, is_canceled);
  }
};
using Access = MoveGroupMasterTestAccess;

namespace
{
const std::vector<std::string> kJoints{ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };
const std::vector<double> kHome(6, 0.0);
constexpr double kJoint1Upper = 2.967;  // the test arm's bound of xm_joint1
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string armFile(const std::string& relative)
{
  return std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + relative;
}

std::vector<double> joint1(double value)
{
  std::vector<double> q = kHome;
  q[0] = value;
  return q;
}

trajectory_msgs::msg::JointTrajectoryPoint point(const std::vector<double>& q, double t = 0.0)
{
  trajectory_msgs::msg::JointTrajectoryPoint p;
  p.positions = q;
  p.time_from_start = zek_master::secondsToDurationMsg(t);
  return p;
}

trajectory_msgs::msg::JointTrajectory path(const std::vector<trajectory_msgs::msg::JointTrajectoryPoint>& points)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = kJoints;
  t.points = points;
  return t;
}

struct Outcome
{
  bool ok = false;
  int samples = -1;
  std::string message = "untouched";
  json debug = json::object();
};

class MoveJVerification : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
  }

  void SetUp() override
  {
    model_ = moveit::core::loadRobotModelFromFiles(armFile("urdf/zek_arm.urdf"), armFile("config/zek_arm.srdf"),
                                                   armFile("config/joint_limits.yaml"));
    group_ = model_->getJointModelGroup("xm_group");
    scene_ = std::make_shared<planning_scene::PlanningScene>(model_);
    node_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions());
  }

  /// Verifies with the trajectory's own first and last point as the start
  /// and the target unless they are given.
  Outcome verify(const trajectory_msgs::msg::JointTrajectory& t, double step,
                 const std::function<bool()>& is_canceled = {}, std::vector<double> start = {},
                 std::vector<double> target = {})
  {
    if (start.empty() && !t.points.empty())
      start = t.points.front().positions;
    if (target.empty() && !t.points.empty())
      target = t.points.back().positions;
    Profile profile;
    profile.path_check_max_joint_step_rad = step;
    Outcome out;
    out.ok = Access::verify(*node_, t, scene_, group_, kJoints, start, target, profile, out.samples, out.debug,
                            out.message, is_canceled);
    return out;
  }

  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
  planning_scene::PlanningScenePtr scene_;
  std::shared_ptr<MoveGroupMaster> node_;
};

// Joint 1 starts and ends at p with speed 0.3 rad/s at the start and rest at
// the end over 1 s: a step of 0.1 rad gives three samples, at u = 1/3, 2/3
// and 1. The cubic Hermite bulges there by (u^3 - 2u^2 + u) * 0.3 = 4/27 * 0.3
// (0.0444 rad) at u = 1/3, the quintic by (u - 6u^3 + 8u^4 - 3u^5) * 0.3 =
// 48/243 * 0.3 (0.0593 rad). With p 0.05 rad below the joint's bound only the
// quintic sample leaves it; a straight line never moves.
TEST_F(MoveJVerification, SamplesTheMotionTheControllerInterpolates)
{
  const double p = kJoint1Upper - 0.05;
  struct Case
  {
    const char* what;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> shape;
    bool ok;
    int samples;
    std::string message;
  };
  const auto withVelocities = [](trajectory_msgs::msg::JointTrajectory& t) {
    t.points[0].velocities = joint1(0.3);
    t.points[1].velocities = kHome;
  };
  const std::vector<Case> cases{
    { "no velocities: a straight line, no motion to sample", [](auto&) {}, true, 2, "untouched" },
    { "velocities of another length: a straight line",
      [](auto& t) {
        t.points[0].velocities = { 0.3, 0, 0, 0, 0 };
        t.points[1].velocities = { 0, 0, 0, 0, 0 };
      },
      true, 2, "untouched" },
    { "velocities, no accelerations: the cubic stays inside", withVelocities, true, 1 + 3, "untouched" },
    { "velocities and accelerations: the quintic leaves the bounds",
      [&](auto& t) {
        withVelocities(t);
        t.points[0].accelerations = kHome;
        t.points[1].accelerations = kHome;
      },
      false, 1, "trajectory sample is outside model bounds at segment 1" },
    { "accelerations of one point only: still the cubic",
      [&](auto& t) {
        withVelocities(t);
        t.points[0].accelerations = kHome;
      },
      true, 1 + 3, "untouched" },
    { "no time between the points: a straight line",
      [&](auto& t) {
        withVelocities(t);
        t.points[1].time_from_start = t.points[0].time_from_start;
      },
      true, 2, "untouched" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto t = path({ point(joint1(p), 0.0), point(joint1(p), 1.0) });
    c.shape(t);
    const auto out = verify(t, 0.1);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.samples, c.samples);
    EXPECT_EQ(out.message, c.message);
  }
  // The same speed 0.1 rad further from the bound keeps even the quintic inside.
  auto inside = path({ point(joint1(p - 0.1), 0.0), point(joint1(p - 0.1), 1.0) });
  withVelocities(inside);
  inside.points[0].accelerations = inside.points[1].accelerations = kHome;
  const auto out = verify(inside, 0.1);
  EXPECT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.samples, 1 + 3);
}

// The curve follows the segment's own duration T: velocities scale by T,
// accelerations by T squared. Joint 1 starts and ends at p below its bound,
// leaving at V0 with accelerations A0 and A1 (at rest at the end); with a
// step of 0.1 rad and V0 T = 0.3 rad the samples sit at u = 1/3, 2/3 and 1.
// At u = 1/3 the cubic bulges by 4/27 T V0, the quintic by 48/243 T V0 +
// 4/243 T^2 A0 + 2/243 T^2 A1 (at u = 2/3: 18/243 T V0 + 2/243 T^2 A0 +
// 4/243 T^2 A1). Each margin below lies between the correct bulge and the
// one a curve that left T out (or took T for T squared) would give.
TEST_F(MoveJVerification, TheCurveScalesWithTheSegmentDuration)
{
  struct Case
  {
    const char* what;
    double T, v0, a0, a1;
    bool accelerations;
    double margin;
    bool ok;
    int samples;
  };
  const std::vector<Case> cases{
    // 0.0444 rad at u = 1/3; without T 0.0222.
    { "cubic over 2 s", 2.0, 0.15, 0, 0, false, 0.03, false, 1 },
    // 0.0444 rad; without T 0.0889.
    { "cubic over 0.5 s", 0.5, 0.6, 0, 0, false, 0.06, true, 1 + 3 },
    // 0.0593 + 0.0658 = 0.1251 rad; T left out anywhere: at most 0.0954.
    { "quintic over 2 s, leaving with an acceleration", 2.0, 0.15, 1.0, 0, true, 0.11, false, 1 },
    { "the same further from the bound", 2.0, 0.15, 1.0, 0, true, 0.13, true, 1 + 3 },
    // 0.0593 + 0.0165 = 0.0757 rad; T squared left out: 0.1251.
    { "quintic over 0.5 s, leaving with an acceleration", 0.5, 0.6, 4.0, 0, true, 0.09, true, 1 + 3 },
    // At u = 2/3: 0.0222 + 0.1975 = 0.2197 rad (u = 1/3: 0.158); T squared left out: 0.0716.
    { "quintic over 2 s, arriving with an acceleration", 2.0, 0.15, 0, 3.0, true, 0.2, false, 1 + 1 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const double p = kJoint1Upper - c.margin;
    auto t = path({ point(joint1(p), 0.0), point(joint1(p), c.T) });
    t.points[0].velocities = joint1(c.v0);
    t.points[1].velocities = kHome;
    if (c.accelerations)
    {
      t.points[0].accelerations = joint1(c.a0);
      t.points[1].accelerations = joint1(c.a1);
    }
    const auto out = verify(t, 0.1);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.samples, c.samples);
    EXPECT_EQ(out.message, c.ok ? "untouched" : "trajectory sample is outside model bounds at segment 1");
  }
}

// A segment is sampled at least as densely as its faster end point moves
// over its duration, not only as its end points differ.
TEST_F(MoveJVerification, TheSampleCountFollowsTheSpeedTimesTheDuration)
{
  struct Case
  {
    const char* what;
    double v0, v1, seconds;
    bool ok;
    int samples;
    std::string message;
  };
  const std::vector<Case> cases{
    { "rest at both ends: the 0.02 rad step once", 0.0, 0.0, 1.0, true, 1 + 1, "untouched" },
    { "1 rad/s at the start over 1 s: ceil(1 / 0.1)", 1.0, 0.0, 1.0, true, 1 + 10, "untouched" },
    { "the faster end counts", 0.2, -0.5, 2.0, true, 1 + 10, "untouched" },
    { "a non-finite speed counts as rest", kNan, kInf, 1.0, true, 1 + 1, "untouched" },
    // More samples than any check should take: refused before anything is checked.
    { "1e300 rad/s", 1e300, 0.0, 1.0, false, 0, "too many samples at segment 1" },
    { "1 rad/s over 60 years", 1.0, 0.0, 2e9, false, 0, "too many samples at segment 1" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto t = path({ point(kHome, 0.0), point(joint1(0.02), c.seconds) });
    t.points[0].velocities = joint1(c.v0);
    t.points[1].velocities = joint1(c.v1);
    int calls = 0;
    // Bounded even where the count would not be.
    const auto out = verify(t, 0.1, [&calls] { return ++calls > 1000; });
    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.samples, c.samples);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(MoveJVerification, TheEndsAreJudgedByTheStartDriftTolerance)
{
  const auto t = path({ point(kHome, 0.0), point(joint1(0.2), 1.0) });
  struct Case
  {
    const char* what;
    std::vector<double> start, target;
    bool ok;
    std::string message;
    double drift, final_error;
  };
  const std::vector<Case> cases{
    { "the arm 0.05 rad from the first point", joint1(0.05), joint1(0.2), false,
      "planned trajectory first point drift exceeds tolerance: 0.0500 rad", 0.05, 0.0 },
    { "the target 0.05 rad from the last point", kHome, joint1(0.25), false,
      "planned trajectory final point misses target: 0.0500 rad", 0.0, 0.05 },
    { "the target 0.01 rad away passes", kHome, joint1(0.21), true, "untouched", 0.0, 0.01 },
    // Not a distance of nothing.
    { "a NaN start value", joint1(kNan), joint1(0.2), false,
      "planned trajectory first point drift exceeds tolerance: inf rad", kInf, 0.0 },
    { "a NaN target value", kHome, joint1(kNan), false, "planned trajectory final point misses target: inf rad", 0.0,
      kInf },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const auto out = verify(t, 0.02, {}, c.start, c.target);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.message, c.message);
    if (!c.ok)
    {
      EXPECT_EQ(out.samples, 0);  // refused before any sample
    }
    ASSERT_TRUE(out.debug.contains("start_drift_rad"));
    const auto expectValue = [](const json& value, double expected) {
      if (std::isinf(expected))
        EXPECT_EQ(value.get<double>(), expected);
      else
        EXPECT_NEAR(value.get<double>(), expected, 1e-12);
    };
    expectValue(out.debug["start_drift_rad"], c.drift);
    expectValue(out.debug["final_error_rad"], c.final_error);
  }
}

TEST_F(MoveJVerification, NamesTheSampleThatFails)
{
  // Out of bounds between two points: the samples before it count, it does not.
  const auto beyond = path({ point(kHome), point(joint1(2.75)), point(joint1(3.0)) });
  auto out = verify(beyond, 0.125);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "trajectory sample is outside model bounds at segment 2");
  EXPECT_EQ(out.samples, 1 + 22 + 1);
  EXPECT_FALSE(out.debug.contains("failed_segment_index"));

  // In collision: the segment, and the contact pairs in the message and the report.
  std::vector<double> reach = kHome;
  reach[1] = 0.6;
  moveit::core::RobotState s(model_);
  s.setToDefaultValues();
  s.setJointGroupPositions(group_, reach);
  s.update();
  scene_->getWorldNonConst()->addToObject("crate", std::make_shared<shapes::Box>(0.12, 0.12, 0.12),
                                          s.getGlobalLinkTransform("link6"));
  out = verify(path({ point(kHome), point(kHome), point(reach) }), 0.05);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message.rfind("trajectory sample is in collision at segment 2 contacts: [", 0), 0u) << out.message;
  EXPECT_NE(out.message.find("crate"), std::string::npos) << out.message;
  EXPECT_NE(out.message.find("<->"), std::string::npos) << out.message;
  EXPECT_EQ(out.debug["failed_segment_index"], 2u);
  EXPECT_NE(out.debug["failed_contacts"].get<std::string>().find("crate"), std::string::npos);
  EXPECT_GT(out.samples, 2);

  // A position that is not a number is refused where it is met (a bounds
  // test would take it as inside).
  const auto broken = path({ point(kHome, 0.0), point({ 0, 0, kNan, 0, 0, 0 }, 1.0), point(kHome, 2.0) });
  out = verify(broken, 0.02);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "non-finite position at segment 1");
  EXPECT_EQ(out.samples, 1);
}

TEST_F(MoveJVerification, ACancelStopsAtTheNextSample)
{
  const auto t = path({ point(kHome), point(joint1(1.0)) });
  int calls = 0;
  const auto out = verify(t, 0.01, [&calls] { return ++calls > 5; });
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "canceled during trajectory verification");
  EXPECT_EQ(out.samples, 5);
  EXPECT_EQ(calls, 6);
  // An empty predicate is never called.
  EXPECT_TRUE(verify(t, 0.01).ok);
}

// A step of 0 takes the floor of 1e-6 rad: 10^6 states per radian while the
// caller may hold the execution lock. Such a path is refused up front.
TEST_F(MoveJVerification, AStepAtItsFloorIsRefusedRatherThanWalked)
{
  const auto t = path({ point(kHome), point(joint1(0.3)) });
  int calls = 0;
  const auto out = verify(t, 0.0, [&calls] { return ++calls > 250000; });
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "too many samples at segment 1");
  EXPECT_EQ(out.samples, 0);
  EXPECT_EQ(calls, 0);
  // the step that would check this path: 0.3 rad within the sample limit
  ASSERT_TRUE(out.debug.contains("path_check_min_step_rad"));
  EXPECT_DOUBLE_EQ(out.debug["path_check_min_step_rad"].get<double>(), 2e-6);
  // The floor itself stays: 0.05 rad at 1e-6 rad is walked.
  const auto near = verify(path({ point(kHome), point(joint1(0.05)) }), 0.0);
  EXPECT_TRUE(near.ok) << near.message;
  EXPECT_EQ(near.samples, 1 + static_cast<int>(std::ceil(0.05 / 1e-6)));
}
}  // namespace
