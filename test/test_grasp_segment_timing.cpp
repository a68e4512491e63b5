/*
 * Checks the times given to a thrust (the suffix), its retreat and a force approach by running the
 * timing functions on small trajectories and comparing times, velocities and JSON reports.
 * One-joint models with known bounds give intervals that can be worked out by hand, while the
 * six-joint arm is used where checkRetimed judges a result against joint limits. The timing
 * functions change the trajectory in place and return a report, so tests that expect no change
 * keep a copy first. The stage fixture sends both segments through timeGraspThrustSegments,
 * including the fallback to manual timing when the cubic spline cannot meet a limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <moveit/utils/robot_model_setup.h>

#include "grasp_segment_timing.hpp"
#include "move_group_master_internal.hpp"
#include "rclcpp/logger.hpp"
#include "test_cubic_spline_timing_checker.hpp"

using namespace timing_test;
using trajectory_msgs::msg::JointTrajectory;
using zek_master::GraspThrustTimingInputs;
using zek_master::GraspThrustTimingSettings;

namespace
{
// One joint with known bounds, so the stretched intervals are known by hand.
moveit::core::RobotModelPtr oneJointModel(double velocity, double acceleration)
{
  // A URDF limit carries velocity but no acceleration, so the acceleration bound is passed
  // separately in the limits YAML below. A value of 0 or less leaves that YAML empty and the joint
  // without an acceleration bound.
  const std::string urdf = R"(<robot name="one">
  <link name="base"/>
  <link name="link6"/>
  <joint name="j" type="revolute"><parent link="base"/><child link="link6"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" velocity=")" + std::to_string(velocity) + R"(" effort="10"/></joint>
</robot>)";
  const std::string srdf = R"(<robot name="one"><group name="g"><joint name="j"/></group></robot>)";
  const std::string limits = acceleration > 0.0 ? "joint_limits:\n  j:\n    has_acceleration_limits: true\n"
                                                  "    max_acceleration: " +
                                                      std::to_string(acceleration) + "\n" :
                                                  "";
  return moveit::core::loadRobotModel(urdf, srdf, limits);
}

moveit::core::RobotModelPtr oneJointModel(bool with_acceleration)
{
  return oneJointModel(1.0, with_acceleration ? 5.0 : 0.0);
}

// One continuous joint without velocity or acceleration bounds.
moveit::core::RobotModelPtr freeJointModel()
{
  // No limit tag and no limits YAML, so code that needs a bound has to bring its own fallback.
  return moveit::core::loadRobotModel(R"(<robot name="free">
  <link name="base"/>
  <link name="link6"/>
  <joint name="j" type="continuous"><parent link="base"/><child link="link6"/><axis xyz="0 0 1"/></joint>
</robot>)",
                                      R"(<robot name="free"><group name="g"><joint name="j"/></group></robot>)");
}

std::vector<double> timesOf(const JointTrajectory& t)
{
  std::vector<double> out;
  for (const auto& p : t.points)
    out.push_back(seconds(p.time_from_start));
  return out;
}

void expectTimes(const JointTrajectory& t, const std::vector<double>& expected)
{
  // The tolerance below equals one nanosecond, the resolution of a duration message, so rounding
  // passes but a real shift does not.
  const auto times = timesOf(t);
  ASSERT_EQ(times.size(), expected.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(times[i], expected[i], 1e-9) << "point " << i;
}

// A straight joint-space move of the arm, as a short thrust looks in joint space.
JointTrajectory armLine(std::size_t points, const std::vector<double>& from, const std::vector<double>& to)
{
  std::vector<std::vector<double>> positions;
  for (std::size_t k = 0; k < points; ++k)
  {
    // Needs at least two points: with one, this is 0 / 0 and the positions become NaN. Tests that
    // want fewer build two and shrink the list.
    const double s = static_cast<double>(k) / static_cast<double>(points - 1);
    std::vector<double> q(from.size());
    for (std::size_t j = 0; j < q.size(); ++j)
      q[j] = from[j] + s * (to[j] - from[j]);
    positions.push_back(q);
  }
  return makeTrajectory(armJoints(), positions);
}

const std::vector<double> kArmStart{0.1, -0.4, 0.9, 0.2, 0.6, -0.3};
const std::vector<double> kArmEnd{0.11, -0.37, 0.86, 0.21, 0.63, -0.31};

CheckLimits armLimits(double ratio_bound)
{
  CheckLimits l;
  l.velocity = armVelocityLimits();
  l.acceleration = armAccelerationLimits();
  l.ratio_bound = ratio_bound;
  return l;
}

// With manual timing the segment times follow from distance over speed: 0.03 at 0.015 gives 2 s
// for the suffix and 0.03 at 0.03 gives 1 s for the retreat. The retreat mode keeps its default
// unless a test sets it.
GraspThrustTimingInputs thrustInputs(double x, double vs, double vr)
{
  GraspThrustTimingInputs in;
  in.thrust_distance = x;
  in.suffix_speed = vs;
  in.retreat_speed = vr;
  return in;
}
}  // namespace

// Unknown and empty modes are no error: they turn into manual_linear, so a mistyped spline name
// silently selects manual timing.
TEST(GraspThrustTimingMode, OnlyTheCubicSplineNameInAnyCaseSelectsIt)
{
  const std::vector<std::pair<std::string, std::string>> cases{
      {"rokae_cubic_spline", "rokae_cubic_spline"}, {"ROKAE_CUBIC_SPLINE", "rokae_cubic_spline"},
      {"manual_linear", "manual_linear"},           {"", "manual_linear"},
      {"default", "manual_linear"},                 {"totg", "manual_linear"},
      {"Manual_Linear", "manual_linear"}};
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(zek_master::normalizeGraspThrustTimingMode(given), expected) << "'" << given << "'";
}

TEST(GraspThrustManualLinear, EvenIntervalsWithTheMinimumIntervalAsFloor)
{
  auto model = loadArm();
  GraspThrustTimingSettings settings;
  {
    auto t = armLine(5, kArmStart, kArmEnd);
    const auto entry = zek_master::manualLinearSegmentTiming(0.5, t, "suffix", model, settings);
    expectTimes(t, {0.0, 0.125, 0.25, 0.375, 0.5});
    EXPECT_EQ(entry["status"], "manual_linear_ok");
    EXPECT_EQ(entry["limit_adjusted_intervals"], 0u);
    EXPECT_DOUBLE_EQ(entry["effective_time_sec"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(entry["nominal_dt_sec"].get<double>(), 0.125);
  }
  {
    // Steps small enough that no joint needs more than the minimum interval.
    auto t = armLine(3, kArmStart, {0.10001, -0.39999, 0.90001, 0.2, 0.6, -0.3});
    // 0.01 s over two intervals would be 0.005 s each, below the 0.02 s minimum. Both take 0.02 s,
    // so the segment lasts 0.04 s while requested_time_sec still reports 0.01.
    const auto entry = zek_master::manualLinearSegmentTiming(0.01, t, "suffix", model, settings);
    EXPECT_EQ(entry["limit_adjusted_intervals"], 0u);
    expectTimes(t, {0.0, 0.02, 0.04});
    EXPECT_DOUBLE_EQ(entry["nominal_dt_sec"].get<double>(), 0.02);
    EXPECT_DOUBLE_EQ(entry["requested_time_sec"].get<double>(), 0.01);
  }
  {
    // A minimum interval below 1e-4 is raised to it.
    GraspThrustTimingSettings tiny = settings;
    tiny.manual_min_dt_sec = 0.0;
    // Limit checks are off because the joint bounds would stretch these intervals far beyond 1e-4
    // s and hide the floor. The floor keeps times rising even for a requested time of 0.
    tiny.manual_validate_joint_limits = false;
    auto t = armLine(3, kArmStart, kArmEnd);
    const auto entry = zek_master::manualLinearSegmentTiming(0.0, t, "suffix", model, tiny);
    expectTimes(t, {0.0, 1e-4, 2e-4});
    EXPECT_DOUBLE_EQ(entry["min_dt_sec"].get<double>(), 1e-4);
  }
}

TEST(GraspThrustManualLinear, IntervalsStretchToTheJointLimits)
{
  GraspThrustTimingSettings settings;
  struct Case
  {
    bool acceleration_bounded;
    bool validate;
    double expected_dt;
    // Time needed over nominal time. It stays 0 when the bound is missing or checking is off, so 0
    // does not mean that the motion fits.
    double velocity_ratio;
    double acceleration_ratio;
  };
  // 0.2 rad over a nominal 0.05 s: 1 rad/s needs 0.2 s (ratio 4); 5 rad/s^2
  // needs 2 * sqrt(0.2 / 5) = 0.4 s (ratio 8).
  const std::vector<Case> cases{
      {false, true, 0.2, 4.0, 0.0}, {true, true, 0.4, 4.0, 8.0}, {true, false, 0.05, 0.0, 0.0}};
  for (const auto& c : cases)
  {
    auto model = oneJointModel(c.acceleration_bounded);
    // The first pair does not move and keeps the nominal 0.05 s; only the second may grow. This
    // shows that each interval is stretched alone instead of scaling the whole segment.
    auto t = makeTrajectory({"j"}, {{0.0}, {0.0}, {0.2}});
    settings.manual_validate_joint_limits = c.validate;
    const auto entry = zek_master::manualLinearSegmentTiming(0.1, t, "suffix", model, settings);
    SCOPED_TRACE(entry.dump());
    expectTimes(t, {0.0, 0.05, 0.05 + c.expected_dt});
    EXPECT_EQ(entry["limit_adjusted_intervals"], c.expected_dt > 0.05 + 1e-9 ? 1u : 0u);
    EXPECT_NEAR(entry["max_velocity_ratio_to_nominal_dt"].get<double>(), c.velocity_ratio, 1e-9);
    EXPECT_NEAR(entry["max_acceleration_ratio_to_nominal_dt"].get<double>(), c.acceleration_ratio, 1e-9);
    EXPECT_EQ(entry["validate_joint_limits"], c.validate);
  }
}

TEST(GraspThrustManualLinear, FiniteDifferenceVelocitiesAndAccelerations)
{
  auto model = oneJointModel(false);
  GraspThrustTimingSettings settings;
  // With checks on, 0.2 rad at the joint's 1 rad/s would stretch the middle interval to 0.2 s and
  // change the expected speeds.
  settings.manual_validate_joint_limits = false;
  auto t = makeTrajectory({"j"}, {{0.0}, {0.1}, {0.3}, {0.3}});
  zek_master::manualLinearSegmentTiming(0.3, t, "suffix", model, settings);  // 0.1 s intervals
  // Each velocity looks forward to the next point: 0.1 / 0.1 = 1, then 0.2 / 0.1 = 2, then 0 for
  // the pair that stands still. The last point has no next one and ends at 0.
  const std::vector<double> v{1.0, 2.0, 0.0, 0.0};
  const std::vector<double> a{0.0, (0.0 - 1.0) / 0.1, (0.0 - 2.0) / 0.1, 0.0};
  for (std::size_t k = 0; k < 4; ++k)
  {
    ASSERT_EQ(t.points[k].velocities.size(), 1u);
    ASSERT_EQ(t.points[k].accelerations.size(), 1u);
    EXPECT_NEAR(t.points[k].velocities[0], v[k], 1e-6) << "point " << k;
    EXPECT_NEAR(t.points[k].accelerations[0], a[k], 1e-4) << "point " << k;
  }
}

TEST(GraspThrustManualLinear, ShortSegmentsAreLeftAsTheyAre)
{
  auto model = loadArm();
  for (std::size_t n : {0u, 1u})
  {
    auto t = armLine(2, kArmStart, kArmEnd);
    t.points.resize(n);
    if (n == 1)
      t.points[0].time_from_start.sec = 7;
    const auto before = t;
    const auto entry = zek_master::manualLinearSegmentTiming(0.5, t, "retreat", model, GraspThrustTimingSettings{});
    EXPECT_EQ(entry["status"], "skipped_short");
    EXPECT_EQ(entry["points"], n);
    EXPECT_EQ(t, before);
  }
}

TEST(GraspThrustRetreatSpacing, PointsCloserThanTheMinimumMoveAndRestAtTheEnds)
{
  auto t = makeTrajectory({"j"}, {{0.0}, {0.1}, {0.3}});
  // The gaps are 0.05 and 0.25 s against a minimum of 0.1 s. Point 1 moves to 0.1 s, and point 2,
  // still 0.2 s later, keeps its 0.3 s; the delay is not passed on when there is room.
  const std::vector<double> raw{0.0, 0.05, 0.3};
  for (std::size_t k = 0; k < 3; ++k)
  {
    t.points[k].time_from_start = zek_master::secondsToDurationMsg(raw[k]);
    t.points[k].velocities = {9.0};
    t.points[k].accelerations = {9.0};
  }
  // Copied before the call below changes t, since the two switched-off cases need the closely
  // spaced times.
  auto probe = t;

  const auto report = zek_master::enforceRetreatMinSpacing(t, 0.1, "reverse_suffix");
  expectTimes(t, {0.0, 0.1, 0.3});
  EXPECT_EQ(report["enabled"], true);
  EXPECT_EQ(report["adjusted_intervals"], 1u);
  EXPECT_NEAR(report["effective_time_sec"].get<double>(), 0.3, 1e-9);
  EXPECT_EQ(t.points[0].velocities, std::vector<double>{0.0});
  EXPECT_NEAR(t.points[1].velocities[0], (0.3 - 0.1) / 0.2, 1e-6);
  EXPECT_EQ(t.points[2].velocities, std::vector<double>{0.0});
  for (const auto& p : t.points)
    EXPECT_EQ(p.accelerations, std::vector<double>{0.0});

  // Points already the minimum apart are not counted as moved.
  const auto again = zek_master::enforceRetreatMinSpacing(t, 0.1, "reverse_suffix");
  EXPECT_EQ(again["adjusted_intervals"], 0u);
  expectTimes(t, {0.0, 0.1, 0.3});

  const auto before = probe;
  // An unload probe keeps its timing even with a valid minimum. A minimum of 0, tried below,
  // switches the spacing off as well.
  const auto probe_report = zek_master::enforceRetreatMinSpacing(probe, 0.1, "probe_unload");
  EXPECT_EQ(probe, before);
  EXPECT_EQ(probe_report["enabled"], false);
  EXPECT_EQ(probe_report["reason"], "probe_unload_fixed_timing");

  auto off = before;
  const auto off_report = zek_master::enforceRetreatMinSpacing(off, 0.0, "reverse_suffix");
  EXPECT_EQ(off, before);
  EXPECT_EQ(off_report["enabled"], false);
}

// Holds the model and the two segments that each run rewrites in place. The retreat is the suffix
// driven backwards. group_ points into model_, which owns it, so both have to be replaced
// together.
class GraspThrustStage : public ::testing::Test
{
protected:
  void SetUp() override
  {
    model_ = loadArm();
    group_ = model_->getJointModelGroup("xm_group");
    ASSERT_NE(group_, nullptr);
    suffix_ = armLine(11, kArmStart, kArmEnd);
    retreat_ = armLine(11, kArmEnd, kArmStart);
  }
  nlohmann::json run(const GraspThrustTimingSettings& settings, const GraspThrustTimingInputs& inputs)
  {
    return zek_master::timeGraspThrustSegments(inputs, settings, suffix_, retreat_, model_, group_,
                                               rclcpp::get_logger("grasp_thrust_timing_test"));
  }
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
  JointTrajectory suffix_;
  JointTrajectory retreat_;
};

TEST_F(GraspThrustStage, ManualLinearTimesBothSegmentsFromDistanceOverSpeed)
{
  GraspThrustTimingSettings settings;
  settings.mode = "default";
  const auto report = run(settings, thrustInputs(0.03, 0.015, 0.03));
  EXPECT_EQ(report["mode"], "manual_linear");
  EXPECT_EQ(report["algorithm"], "manual_linear_distance_over_speed");
  EXPECT_EQ(report["effective_mode"], "manual_linear");
  EXPECT_EQ(report["success"], true);
  // Manual timing was chosen, not fallen back to, so the key is absent. contains() is needed
  // because operator[] on a const JSON object requires the key to exist.
  EXPECT_FALSE(report.contains("fallback"));
  ASSERT_EQ(report["segments"].size(), 2u);
  EXPECT_EQ(report["segments"][0]["name"], "suffix");
  EXPECT_EQ(report["segments"][1]["name"], "retreat");
  EXPECT_NEAR(report["suffix_time_sec"].get<double>(), 2.0, 1e-9);
  EXPECT_NEAR(report["retreat_time_sec"].get<double>(), 1.0, 1e-9);
  EXPECT_EQ(report["retreat_points_after_truncate"], 11u);
  // The even thrust stays inside the arm's limits along the controller's splines.
  checkRetimed(armLine(11, kArmStart, kArmEnd), suffix_, 0, suffix_.points.size(), false, armLimits(1.0));
  checkRetimed(armLine(11, kArmEnd, kArmStart), retreat_, 0, retreat_.points.size(), true, armLimits(1.0));
}

TEST_F(GraspThrustStage, CubicSplineKeepsTheLinkSpeedLimits)
{
  GraspThrustTimingSettings settings;
  settings.mode = "ROKAE_CUBIC_SPLINE";
  settings.cubic_suffix_velocity_scaling = 0.5;
  settings.cubic_retreat_velocity_scaling = 0.5;
  settings.cubic_acceleration_scaling = 0.5;
  settings.cubic_suffix_max_link6_velocity_mps = 0.02;
  settings.cubic_retreat_max_link6_velocity_mps = 0.05;
  const auto report = run(settings, thrustInputs(0.03, 0.015, 0.03));
  ASSERT_EQ(report["success"], true) << report.dump();
  EXPECT_EQ(report["effective_mode"], "rokae_cubic_spline");
  EXPECT_EQ(report["algorithm"], "rokae_cubic_spline");
  EXPECT_EQ(report["segments"][0]["status"], "rokae_cubic_ok");
  EXPECT_EQ(report["segments"][1]["status"], "rokae_cubic_ok");
  for (const auto& [segment, before, link] :
       {std::make_tuple(&suffix_, armLine(11, kArmStart, kArmEnd), 0.02),
        std::make_tuple(&retreat_, armLine(11, kArmEnd, kArmStart), 0.05)})
  {
    CheckLimits limits;
    for (std::size_t j = 0; j < 6; ++j)
    {
      limits.velocity.push_back(armVelocityLimits()[j] * 0.5);
      limits.acceleration.push_back(armAccelerationLimits()[j] * 0.5);
    }
    // Accepts up to about 1 percent over a limit: with the suffix cap of 0.02 m/s, a link6 speed
    // of 0.0202 m/s still passes.
    limits.ratio_bound = 1.0 + 0.01 + 1e-6;
    limits.link_linear = link;
    limits.link_ratio_bound = 1.0 + 0.01 + 1e-6;
    checkRetimed(before, *segment, 0, segment->points.size(), false, limits, model_, group_);
  }
}

TEST_F(GraspThrustStage, CubicSplineFailureOfOneSegmentTimesBothManually)
{
  GraspThrustTimingSettings settings;
  settings.mode = "rokae_cubic_spline";
  // No interval up to the spline's longest can keep link6 this slow.
  settings.cubic_suffix_max_link6_velocity_mps = 1e-7;
  settings.cubic_max_iterations = 5;
  for (const std::string retreat_mode : {"reverse_suffix", "probe_unload"})
  {
    // The first pass has changed both segments, so the fixture is rebuilt by hand before the
    // second mode runs.
    SetUp();
    auto inputs = thrustInputs(0.03, 0.015, 0.03);
    inputs.retreat_mode = retreat_mode;
    if (retreat_mode == "probe_unload")
      retreat_ = armLine(2, kArmEnd, kArmStart);
    const auto retreat_before = retreat_;
    const auto report = run(settings, inputs);
    SCOPED_TRACE(retreat_mode + ": " + report.dump());
    // success covers the manual fallback too. A caller that needs to know whether the spline was
    // used has to look at effective_mode or fallback, since mode keeps the requested name.
    EXPECT_EQ(report["success"], true);
    EXPECT_EQ(report["suffix_ok"], false);
    EXPECT_EQ(report["retreat_ok"], true);
    EXPECT_EQ(report["fallback"], "manual_linear");
    EXPECT_EQ(report["mode"], "rokae_cubic_spline");
    EXPECT_EQ(report["effective_mode"], "manual_linear");
    EXPECT_NEAR(report["suffix_time_sec"].get<double>(), 2.0, 1e-9);
    if (retreat_mode == "reverse_suffix")
    {
      // Entries 0 and 1 are the spline attempts for suffix and retreat, 2 and 3 the manual ones
      // that replaced them. The retreat's spline worked, yet it is discarded because one failed
      // segment sends both to manual timing.
      ASSERT_EQ(report["segments"].size(), 4u);
      EXPECT_EQ(report["segments"][1]["status"], "rokae_cubic_ok");
      EXPECT_EQ(report["segments"][3]["status"], "manual_linear_ok");
      EXPECT_NEAR(report["retreat_time_sec"].get<double>(), 1.0, 1e-9);
    }
    else
    {
      ASSERT_EQ(report["segments"].size(), 4u);
      EXPECT_EQ(report["segments"][1]["status"], "probe_unload_fixed_timing");
      EXPECT_EQ(report["segments"][3]["status"], "probe_unload_fixed_timing");
      // P1 keeps its place and gets the time the joint bounds need.
      ASSERT_EQ(retreat_.points.size(), retreat_before.points.size());
      for (size_t k = 0; k < retreat_.points.size(); ++k)
        EXPECT_EQ(retreat_.points[k].positions, retreat_before.points[k].positions) << k;
      EXPECT_EQ(report["probe_p1_timing"]["status"], "manual_linear_ok");
      EXPECT_GT(report["retreat_time_sec"].get<double>(), 0.0);
      EXPECT_EQ(report["retreat_min_dt"]["reason"], "probe_unload_fixed_timing");
    }
  }
}

// ---------------------------------------------------------------- force approach

TEST(ForceApproachStepStats, CountsPairsOfOneLengthAndTheirLargestSteps)
{
  auto t = makeTrajectory({"a", "b"}, {{0.0, 0.0}, {0.1, -0.3}, {0.1, -0.3}, {0.1}, {0.2, 0.0}, {0.25, 0.0}});
  const auto all = zek_master::segmentJointStepStats(t, 0, 6);
  // (0,1) 0.3; (1,2) 0; (2,3) and (3,4) differ in length; (4,5) 0.05.
  EXPECT_EQ(all["pairs"], 3u);
  EXPECT_EQ(all["zero_motion_pairs"], 1u);
  EXPECT_NEAR(all["max_dq"].get<double>(), 0.3, 1e-12);
  EXPECT_NEAR(all["min_dq"].get<double>(), 0.0, 1e-12);
  const auto tail = zek_master::segmentJointStepStats(t, 4, 6);
  EXPECT_EQ(tail["pairs"], 1u);
  EXPECT_NEAR(tail["min_dq"].get<double>(), 0.05, 1e-12);
  // Ranges with fewer than two usable points: one point, none, reversed, and one running past the
  // six points. Each gives zeros, so min_dq never shows a leftover start value from a search.
  for (const auto& [begin, end] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}, {3, 3}, {4, 2}, {5, 9}})
  {
    const auto none = zek_master::segmentJointStepStats(t, begin, end);
    EXPECT_EQ(none, (nlohmann::json{{"min_dq", 0.0}, {"max_dq", 0.0}, {"zero_motion_pairs", 0u}, {"pairs", 0u}}))
        << begin << ".." << end;
  }
}

TEST(ForceApproachRawFloor, IntervalsFromTheScaledJointLimits)
{
  struct Case
  {
    const char* what;
    moveit::core::RobotModelPtr model;
    double step;
    double expected_dt;
  };
  // The three terms of the first case are 0.02, 0.1 and 0.4 s, so acceleration decides. The
  // unbounded joint gives 0.4 and about 1.26 s. Without motion only the 0.02 s minimum is left.
  const std::vector<Case> cases{
      // max(0.02, 0.05 / (2 * 0.25), 2 * sqrt(0.05 / (5 * 0.25)))
      {"bounded joint", oneJointModel(2.0, 5.0), 0.05, 0.4},
      // Unbounded: the scalings are the limits, max(0.1 / 0.25, 2 * sqrt(0.1 / 0.25)).
      {"unbounded joint", freeJointModel(), 0.1, 2.0 * std::sqrt(0.4)},
      {"no motion", oneJointModel(2.0, 5.0), 0.0, 0.02},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The segment sits between other points, which it must not touch.
    auto t = makeTrajectory({"j"}, {{9.0}, {0.0}, {c.step}, {9.0}});
    t.points[0].time_from_start.sec = 5;
    t.points[3].time_from_start.sec = 6;
    // The range is half-open, so 1 to 3 times points 1 and 2. Times start again at 0 at the first
    // of them, not after the 5 s of the point before, so joining segments is up to the caller.
    const auto entry = zek_master::rawFloorSegmentTiming(t, "suffix", 1, 3, 0.25, 0.25, c.model);
    EXPECT_EQ(entry["status"], "raw_floor_ok");
    EXPECT_EQ(entry["points"], 2u);
    EXPECT_EQ(entry["output_points"], 2u);
    EXPECT_EQ(entry["begin"], 1u);
    EXPECT_EQ(entry["zero_motion_pairs"], c.step == 0.0 ? 1u : 0u);
    EXPECT_NEAR(seconds(t.points[1].time_from_start), 0.0, 1e-12);
    EXPECT_NEAR(seconds(t.points[2].time_from_start), c.expected_dt, 1e-9);
    EXPECT_NEAR(t.points[1].velocities[0], c.step / c.expected_dt, 1e-6);
    // The last point repeats the speed of the interval leading to it, 0.05 / 0.4 = 0.125 rad/s in
    // the first case, instead of coming to rest.
    EXPECT_NEAR(t.points[2].velocities[0], c.step / c.expected_dt, 1e-6);
    EXPECT_EQ(t.points[2].accelerations, std::vector<double>{0.0});
    EXPECT_EQ(seconds(t.points[0].time_from_start), 5.0);
    EXPECT_TRUE(t.points[0].velocities.empty());
    EXPECT_EQ(seconds(t.points[3].time_from_start), 6.0);
  }
}

TEST(ForceApproachRawFloor, ShortSegmentsAreSkippedUntouched)
{
  auto model = loadArm();
  auto t = armLine(3, kArmStart, kArmEnd);
  t.points[1].time_from_start.sec = 3;
  const auto before = t;
  // The reversed range 2 to 1 has to count as 0 points; subtracting the unsigned indices would
  // wrap to a huge number.
  for (const auto& [begin, end, points] : std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
           {1, 2, 1}, {3, 3, 0}, {2, 1, 0}})
  {
    const auto entry = zek_master::rawFloorSegmentTiming(t, "retreat", begin, end, 0.25, 0.25, model);
    EXPECT_EQ(entry["status"], "skipped_short");
    EXPECT_EQ(entry["points"], points);
    EXPECT_EQ(entry["output_points"], points);
    EXPECT_EQ(entry["pairs"], 0u);
    EXPECT_EQ(t, before);
  }
}

TEST(ForceApproachRawFloor, ArmSegmentStaysInsideItsScaledLimitsBetweenPoints)
{
  auto model = loadArm();
  const auto before = armLine(8, kArmStart, {0.3, -0.1, 0.5, 0.6, 0.2, 0.4});
  auto t = before;
  zek_master::rawFloorSegmentTiming(t, "approach", 0, t.points.size(), 0.25, 0.25, model);
  CheckLimits limits;
  for (std::size_t j = 0; j < 6; ++j)
  {
    // Scaled by the same 0.25 that is passed to the timing call, so the two have to be changed
    // together.
    limits.velocity.push_back(armVelocityLimits()[j] * 0.25);
    limits.acceleration.push_back(armAccelerationLimits()[j] * 0.25);
  }
  limits.ratio_bound = 1.0 + 1e-6;
  checkRetimed(before, t, 0, t.points.size(), false, limits);
}

TEST(ForceApproachDynamics, ZeroingCoversExistingPointsOnly)
{
  auto t = makeTrajectory({"a", "b"}, {{1.0, 2.0}, {3.0}, {4.0, 5.0}});
  for (auto& p : t.points)
  {
    // Neither length matches the positions, so zeroing must size both lists to each point's
    // positions as well as clear them: two entries for points 0 and 2, one for point 1.
    p.velocities = {7.0, 7.0, 7.0};
    p.accelerations = {7.0};
  }
  // The end 9 lies past the three points and is cut to 3. Index 3 in the next call is one past the
  // last point and has to be ignored.
  zek_master::zeroSegmentDynamics(t, 1, 9);
  zek_master::zeroPointDynamics(t, 3);
  zek_master::zeroPointDynamics(t, 0);
  EXPECT_EQ(t.points[0].velocities, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(t.points[1].velocities, std::vector<double>{0.0});
  EXPECT_EQ(t.points[1].accelerations, std::vector<double>{0.0});
  EXPECT_EQ(t.points[2].accelerations, (std::vector<double>{0.0, 0.0}));
}

TEST(ForceApproachDynamics, DumpSegmentsFollowTheIndices)
{
  const auto segments = zek_master::forceApproachSegmentsJson(4, 9, 13, 20);
  // The 9 is the last suffix point itself, so that segment ends at 10, while the other numbers are
  // used as given. Ranges are half-open and meet without gaps: 4 + 6 + 3 + 7 = 20 points.
  const nlohmann::json expected = nlohmann::json::array(
      {{{"name", "approach"}, {"begin", 0}, {"end", 4}},
       {{"name", "force_suffix"}, {"begin", 4}, {"end", 10}},
       {{"name", "settle"}, {"begin", 10}, {"end", 13}},
       {{"name", "retreat"}, {"begin", 13}, {"end", 20}}});
  EXPECT_EQ(segments, expected);
}
