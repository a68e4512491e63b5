/*
 * Tests the cubic spline timing of joint trajectories, from the polynomial and knot velocity
 * helpers up to whole retimeSegment calls on the arm model. Expected values come from hand-worked
 * cases, from the checker's own sampling of the written spline, or from a plain computation of the
 * same quantity. The evaluator tests feed an incremental evaluator and a reference the same
 * duration changes and compare the results as bit patterns. Random inputs come from generators
 * with fixed seeds, so an added or moved draw changes the inputs of all later trials in that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <moveit/exceptions/exceptions.h>
#include <moveit/utils/robot_model_setup.h>

#include "test_cubic_spline_timing_checker.hpp"
#include "trajectory_timing_common.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"
#include "zek/trajectory_timing_detail.hpp"

using qor_robot::RokaeCubicSplineTiming;
using Options = RokaeCubicSplineTiming::SegmentOptions;
namespace detail = qor_robot::timing_detail;
using namespace timing_test;

namespace
{
// One continuous joint without velocity or acceleration bounds.
const char* kFreeUrdf = R"(<robot name="free">
  <link name="base"/>
  <link name="link6"/>
  <joint name="j" type="continuous"><parent link="base"/><child link="link6"/><axis xyz="0 0 1"/></joint>
</robot>)";
// The group holds that one joint, so a trajectory for it has a single position per point.
const char* kFreeSrdf = R"(<robot name="free"><group name="g"><joint name="j"/></group></robot>)";


// Fixture with the arm model and its joint group. The test framework builds a new fixture for each
// test, so what one test does to its model cannot reach another.
class ArmTiming : public ::testing::Test
{
protected:
  // A fatal failure here keeps the test body from running, so the tests may use group_ without
  // checking it again.
  void SetUp() override
  {
    model_ = loadArm();
    group_ = model_->getJointModelGroup("xm_group");
    ASSERT_NE(group_, nullptr);
  }
  // Limits for the checker: the arm's own joint limits times the two scalings. The ratio bound
  // lets a result exceed them by the timing's tolerance plus a margin for rounding; a tolerance of
  // 0.01 gives 1.010001.
  CheckLimits scaledLimits(double vs, double as, double tol) const
  {
    CheckLimits l;
    for (std::size_t j = 0; j < 6; ++j)
    {
      l.velocity.push_back(armVelocityLimits()[j] * vs);
      l.acceleration.push_back(armAccelerationLimits()[j] * as);
    }
    l.ratio_bound = 1.0 + tol + 1e-6;  // written times are truncated to whole nanoseconds
    return l;
  }
  // Links down chains of the arm (to fixed children of the flange too) and
  // of the slanted model; empty when the slanted model does not load.
  struct ChainCase
  {
    // Shared ownership keeps the group valid: the raw pointer below belongs to the model, and
    // nothing else holds the slanted model once chainCases has returned.
    moveit::core::RobotModelPtr model;
    const moveit::core::JointModelGroup* group;
    std::string link;
  };
  std::vector<ChainCase> chainCases() const
  {
    const moveit::core::RobotModelPtr slanted = loadSlantedChain();
    // Callers must assert that the list is not empty; otherwise a slanted model that fails to load
    // would let their loops pass without running.
    if (!slanted)
      return {};
    return {{model_, group_, "link6"},
            {model_, group_, "DER5-A800-V4E3D4A_link3"},
            {model_, group_, "tool_flange"},
            {model_, group_, "arm_camera_tool_link"},
            {slanted, slanted->getJointModelGroup("g"), "tip"}};
  }
  // Owns what group_ points at, so it must not be replaced while a test still uses the group.
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
};

// The direct-chain pose sampler of one chain case, with its group's joints in
// group order or reversed. The sampler keeps references to what it is built
// from, so they live beside it.
struct ChainSampling
{
  // Computes the joint order from the names as they stand after the optional reversal, then builds
  // the sampler on it. The reversal therefore has to come first, or the sampler would read the
  // values of q for the wrong joints.
  ChainSampling(const moveit::core::RobotModelPtr& chain_model, const moveit::core::JointModelGroup& group,
                const std::string& link, bool shuffled)
    : model(chain_model), names(group.getVariableNames())
  {
    if (shuffled)
      std::reverse(names.begin(), names.end());
    std::string missing;
    order = detail::groupOrderFromJointNames(group, names, missing);
    sampler = std::make_unique<detail::LinkPoseSampler>(model, &group, no_setter, link, order);
  }
  // An instance has to be built in place and stay there: after a move the sampler would still
  // refer to the members of the old object.
  const std::shared_ptr<const moveit::core::RobotModel> model;
  std::vector<std::string> names;
  std::vector<std::size_t> order;
  // Left empty on purpose, which is what makes the sampler follow the chain directly instead of
  // asking a setter for a robot state.
  const qor_robot::RobotStateSetter no_setter;
  // Declared last, so it is destroyed first, while the members it refers to still exist.
  std::unique_ptr<detail::LinkPoseSampler> sampler;
};
}  // namespace

// ---------------------------------------------------------------- polynomials

TEST(CubicPolynomial, ReproducesKnownCubicsFromTheirEndValues)
{
  struct Case
  {
    double c0, c1, c2, c3, T;
  };
  // The first case by hand: p(0) = 1, p(2) = 1 - 4 + 2 + 2 = 1, v(0) = -2 and v(2) = -2 + 2 + 3 =
  // 3. From these four values and T = 2 the coefficients 1, -2, 0.5 and 0.25 must come back.
  const Case cases[] = {{1.0, -2.0, 0.5, 0.25, 2.0}, {0.0, 0.0, 3.0, -2.0, 1.0}, {-0.3, 1.2, 0.0, 0.0, 0.4},
                        {2.0, 0.0, 0.0, 1.0, 0.05}};
  for (const Case& c : cases)
  {
    // The reference evaluates the power form directly, independent of the functions under test.
    auto p = [&](double t) { return c.c0 + c.c1 * t + c.c2 * t * t + c.c3 * t * t * t; };
    auto v = [&](double t) { return c.c1 + 2 * c.c2 * t + 3 * c.c3 * t * t; };
    const auto cubic = RokaeCubicSplineTiming::makeCubic(p(0), p(c.T), v(0), v(c.T), c.T);
    EXPECT_NEAR(cubic.a0, c.c0, 1e-9);
    EXPECT_NEAR(cubic.a1, c.c1, 1e-9);
    // The two higher coefficients come from divisions by T squared and T cubed, which magnify
    // rounding: for T = 0.05 the factors are 400 and 8000. Hence the wider tolerances.
    EXPECT_NEAR(cubic.a2, c.c2, 1e-7);
    EXPECT_NEAR(cubic.a3, c.c3, 1e-6);
    for (double t : {0.0, 0.3 * c.T, c.T})
    {
      EXPECT_NEAR(RokaeCubicSplineTiming::cubicPosition(cubic, t), p(t), 1e-9);
      EXPECT_NEAR(RokaeCubicSplineTiming::cubicVelocity(cubic, t), v(t), 1e-8);
      EXPECT_NEAR(RokaeCubicSplineTiming::cubicAcceleration(cubic, t), 2 * c.c2 + 6 * c.c3 * t, 1e-7);
    }
  }
  // A zero duration is floored, not divided by.
  const auto degenerate = RokaeCubicSplineTiming::makeCubic(0.0, 1.0, 0.0, 0.0, 0.0);
  // The highest coefficient divides by the cube of the duration, so it is the one that would
  // overflow first without the floor.
  EXPECT_TRUE(std::isfinite(degenerate.a3));
}

TEST(CubicKnots, KnownAnswersAndSecondDerivativeContinuity)
{
  // With both ends held at rest two knots leave nothing to solve for, so the step of 2 does not
  // show in the velocities.
  EXPECT_EQ(detail::cubicKnotVelocities({0.0, 2.0}, {1.0}, true), (std::vector<double>{0.0, 0.0}));
  // Free ends on two knots give a straight line: 2.0 / 0.5 = 4.0 at both of them.
  const auto line = detail::cubicKnotVelocities({0.0, 2.0}, {0.5}, false);
  EXPECT_NEAR(line[0], 4.0, 1e-12);
  EXPECT_NEAR(line[1], 4.0, 1e-12);
  // Both segments have the slope 1.0 / 0.25 = 4.0, so the spline with free ends is again a line
  // and the middle knot must not bend it.
  const auto three = detail::cubicKnotVelocities({0.0, 1.0, 2.0}, {0.25, 0.25}, false);
  for (double v : three)
    EXPECT_NEAR(v, 4.0, 1e-12);
  EXPECT_TRUE(detail::cubicKnotVelocities({}, {}, true).empty());
  // A single knot has no segment to take a slope from, so its velocity is zero even with free
  // ends.
  EXPECT_EQ(detail::cubicKnotVelocities({3.0}, {}, false), std::vector<double>{0.0});

  // Random data: the acceleration from both sides of every inner knot agrees.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-2.0, 2.0), dur(0.05, 2.0);
  for (int trial = 0; trial < 50; ++trial)
  {
    // Runs from 3 to 11 knots, so there is at least one inner knot to compare in every trial.
    const std::size_t n = 3 + trial % 9;
    std::vector<double> p(n), h(n - 1);
    for (auto& x : p)
      x = pos(rng);
    for (auto& x : h)
      x = dur(rng);
    for (bool zero_ends : {true, false})
    {
      // Only the velocities are solved for. Equal accelerations on both sides of a knot are the
      // condition that determines them, so testing that condition tests the solve without a second
      // solver.
      const auto v = detail::cubicKnotVelocities(p, h, zero_ends);
      for (std::size_t k = 1; k + 1 < n; ++k)
      {
        // Each cubic has its own clock starting at zero, so the shared knot lies at h[k - 1] on
        // the left cubic and at 0 on the right one.
        const auto left = RokaeCubicSplineTiming::makeCubic(p[k - 1], p[k], v[k - 1], v[k], h[k - 1]);
        const auto right = RokaeCubicSplineTiming::makeCubic(p[k], p[k + 1], v[k], v[k + 1], h[k]);
        EXPECT_NEAR(RokaeCubicSplineTiming::cubicAcceleration(left, h[k - 1]),
                    RokaeCubicSplineTiming::cubicAcceleration(right, 0.0), 1e-6);
      }
      // Free ends mean zero acceleration at the end knots; the first one is checked here. Ends at
      // rest fix the velocity instead, and the acceleration there may be anything.
      if (!zero_ends)
      {
        const auto first = RokaeCubicSplineTiming::makeCubic(p[0], p[1], v[0], v[1], h[0]);
        EXPECT_NEAR(RokaeCubicSplineTiming::cubicAcceleration(first, 0.0), 0.0, 1e-6);
      }
    }
  }
}

TEST(CubicKnots, RotationAngleIsSymmetricAndExactForEqualOrientations)
{
  const Eigen::Matrix3d a = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  const Eigen::Matrix3d b = Eigen::AngleAxisd(1.1, Eigen::Vector3d(-1, 0, 2).normalized()).toRotationMatrix();
  // The angle of the rotation that leads from a to b. It is the same in both directions, which the
  // swapped call below relies on.
  const double expected = Eigen::AngleAxisd(a.transpose() * b).angle();
  EXPECT_NEAR(detail::rotationAngle(a, b), expected, 1e-9);
  EXPECT_NEAR(detail::rotationAngle(b, a), expected, 1e-9);
  // Exact zero matters: rounding can leave the trace of a rotation times its own transpose
  // slightly off 3, and an arccos would make some 1e-8 rad of that. A motionless segment would
  // then show a small link velocity.
  EXPECT_EQ(detail::rotationAngle(a, a), 0.0);
}

// ---------------------------------------------------------------- known answers

TEST(CubicRetiming, SeedOfAnUnboundedJointIsTwentyFiveThirdsSeconds)
{
  auto model = moveit::core::loadRobotModel(kFreeUrdf, kFreeSrdf);
  auto traj = makeTrajectory({"j"}, {{0.0}, {1.0}});
  Options o;
  // Zero switches the link limit off, so the time of the joint alone is seen.
  o.max_link6_angular_velocity_radps = 0.0;
  o.tolerance = 1e9;  // accept the seed as it is
  // The range is half-open: 0 and 2 cover points 0 and 1.
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 2, model, model->getJointModelGroup("g"), o, {});
  ASSERT_TRUE(r.success) << r.message;
  // The message time is stored in whole nanoseconds, so it is compared to 1e-8, while the report
  // keeps the double and is held to 1e-12.
  EXPECT_NEAR(seconds(traj.points[1].time_from_start), 25.0 / 3.0, 1e-8);
  EXPECT_NEAR(r.debug["total_time_sec"].get<double>(), 25.0 / 3.0, 1e-12);
}

TEST_F(ArmTiming, EqualPositionsStayAtTheShortestDurationAtRest)
{
  // Five equal points make four segments without any motion, so no limit asks for time and only
  // the lower bound on the duration remains.
  std::vector<std::vector<double>> same(5, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  auto traj = makeTrajectory(armJoints(), same);
  Options o;  // angular link limit on: exercises the forward kinematics too
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 5, model_, group_, o, {});
  ASSERT_TRUE(r.success) << r.message;
  for (std::size_t k = 0; k < 5; ++k)
  {
    // The times are 0, 0.02, 0.04, 0.06 and 0.08 s, one shortest duration per segment.
    EXPECT_NEAR(seconds(traj.points[k].time_from_start), 0.02 * k, 1e-9);
    EXPECT_EQ(traj.points[k].velocities, std::vector<double>(6, 0.0));
    EXPECT_EQ(traj.points[k].accelerations, std::vector<double>(6, 0.0));
  }
  // Compared exactly: both the joint differences and the link's rotation angle have to be true
  // zeros, not merely small.
  EXPECT_EQ(r.debug["max_constraint_ratio"].get<double>(), 0.0);
}

// ---------------------------------------------------------------- failures

TEST_F(ArmTiming, EarlyFailuresLeaveTheTrajectoryUntouched)
{
  // Has positions only, so any velocity or acceleration found after a failed call must have been
  // written by it.
  const auto good = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.1, 0, 0, 0, 0, 0}, {0.2, 0, 0, 0, 0, 0}});
  struct Case
  {
    std::string name;
    std::size_t begin, end;
    bool null_model, null_group;
    // Changes the trajectory before the call; left empty where the arguments alone cause the
    // failure.
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
    std::string message;
    // The point count enters the report only after the pointers and the bounds have been accepted,
    // so the report's keys show how far the checks got.
    bool has_input_points;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Points are counted from the start of the trajectory, not of the range: the NaN case starts at
  // 1 and its message still says point 2.
  const std::vector<Case> cases{
      {"null model", 0, 3, true, false, {}, "robot model or joint model group is null", false},
      {"null group", 0, 3, false, true, {}, "robot model or joint model group is null", false},
      {"empty range", 1, 1, false, false, {}, "invalid segment bounds", false},
      {"reversed range", 2, 1, false, false, {}, "invalid segment bounds", false},
      {"end beyond", 0, 4, false, false, {}, "invalid segment bounds", false},
      {"no joint names", 0, 3, false, false, [](auto& t) { t.joint_names.clear(); },
       "trajectory joint_names is empty", true},
      {"short point", 0, 3, false, false, [](auto& t) { t.points[2].positions.pop_back(); },
       "point 2 position size does not match joint_names", true},
      {"NaN position", 1, 3, false, false, [nan](auto& t) { t.points[2].positions[4] = nan; },
       "point 2 position 4 is not finite", true},
      {"infinite position", 0, 3, false, false,
       [](auto& t) { t.points[0].positions[0] = std::numeric_limits<double>::infinity(); },
       "point 0 position 0 is not finite", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto traj = good;
    if (c.spoil)
      c.spoil(traj);
    // Copied after the spoiling, since the call has to keep the spoiled trajectory as it received
    // it.
    const auto before = traj;
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, c.begin, c.end, c.null_model ? nullptr : model_,
                                                         c.null_group ? nullptr : group_, Options{}, {});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.debug["message"], c.message);
    EXPECT_EQ(r.debug["success"], false);
    EXPECT_EQ(r.debug.contains("input_points"), c.has_input_points);
    // The one key of difference is input_points.
    EXPECT_EQ(r.debug.size(), c.has_input_points ? 21u : 20u);
    ASSERT_EQ(traj.points.size(), before.points.size());
    // Compared field by field because a NaN is unequal to itself: comparing whole trajectories
    // would fail in the NaN case even with nothing changed.
    for (std::size_t k = 0; k < traj.points.size(); ++k)
    {
      EXPECT_EQ(traj.points[k].time_from_start, before.points[k].time_from_start);
      EXPECT_TRUE(traj.points[k].velocities.empty());
      EXPECT_TRUE(traj.points[k].accelerations.empty());
    }
  }
}

// Names the model does not know end in an exception instead of a failed result, so a caller has to
// handle both ways. In both cases the trajectory must be as it was before the call.
TEST_F(ArmTiming, UnknownJointAndLinkNamesRaiseTheModelsExceptionAndKeepTheTrajectory)
{
  auto traj = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}});
  traj.joint_names[3] = "no_such_joint";
  auto before = traj;
  EXPECT_THROW(RokaeCubicSplineTiming::retimeSegment(traj, 0, 2, model_, group_, Options{}, {}), moveit::Exception);
  EXPECT_EQ(traj, before);

  traj.joint_names = armJoints();
  // Taken again because the joint names were just restored; the older copy still has the unknown
  // name.
  before = traj;
  Options o;
  o.fk_link = "no_such_link";
  // Written out instead of using EXPECT_THROW because the text of the exception is checked as
  // well.
  try
  {
    RokaeCubicSplineTiming::retimeSegment(traj, 0, 2, model_, group_, o, {});
    ADD_FAILURE() << "no exception";
  }
  catch (const moveit::Exception& e)
  {
    EXPECT_STREQ(e.what(), "Invalid link");
  }
  EXPECT_EQ(traj, before);
}

// One point has no segment to time, so this path ends before the name and size checks that longer
// ranges go through.
TEST_F(ArmTiming, SinglePointRangeIsAtRestEvenWithoutJointNames)
{
  // The points differ in length and there are no names, which a longer range would reject. The
  // range 1 to 2 holds just the second point.
  auto traj = makeTrajectory({}, {{1.0, 2.0}, {3.0}});
  // A leftover time that has to be reset, as a range always starts at zero.
  traj.points[1].time_from_start.sec = 7;
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 1, 2, model_, group_, Options{}, {});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "single-point segment");
  EXPECT_EQ(r.debug["status"], "single_point");
  // This path reports a status in place of the message key, although the result itself carries a
  // message.
  EXPECT_FALSE(r.debug.contains("message"));
  EXPECT_EQ(r.debug["input_points"], 1u);
  EXPECT_EQ(traj.points[1].time_from_start.sec, 0);
  // One zero per position of the point itself, not per joint of the group, which has six.
  EXPECT_EQ(traj.points[1].velocities, std::vector<double>{0.0});
  EXPECT_TRUE(traj.points[0].velocities.empty());
}

// ---------------------------------------------------------------- report and options

TEST_F(ArmTiming, CompletedReportHasEveryKeyWithItsType)
{
  std::mt19937 rng(3);
  auto traj = randomArmTrajectory(rng, 6, 0.4);
  // Turning the compression on makes the report's compression entries come from a run that used
  // them.
  Options o;
  o.optimize_time = true;
  o.compression_iterations = 5;
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 6, model_, group_, o, {});
  ASSERT_TRUE(r.success) << r.message;
  const auto& d = r.debug;
  EXPECT_EQ(d.size(), 46u);
  // The sets name the keys that are not floats. A new key of another type has to be entered in its
  // set, or the last branch below will demand a float; the expected number of keys rises with it.
  const std::set<std::string> unsigned_keys{"begin", "end", "input_points"};
  const std::set<std::string> integer_keys{"compression_iterations", "iterations", "global_compression_iterations",
                                           "local_compression_cycles", "final_repair_iterations",
                                           "final_repair_hops", "smoothing_cycles", "smoothing_accepts"};
  const std::set<std::string> bool_keys{"optimize_time", "success", "converged", "compression_limited_by_min_dt"};
  const std::set<std::string> string_keys{"algorithm", "initial_time_seed", "fk_link", "message", "final_repair_mode",
                                          "smoothing_mode"};
  for (const auto& [key, value] : d.items())
  {
    SCOPED_TRACE(key);
    // Unsigned keys are asked first and with the narrower check, because is_number_integer accepts
    // signed and unsigned values alike.
    if (unsigned_keys.count(key))
      EXPECT_TRUE(value.is_number_unsigned());
    else if (integer_keys.count(key))
      EXPECT_TRUE(value.is_number_integer());
    else if (bool_keys.count(key))
      EXPECT_TRUE(value.is_boolean());
    else if (string_keys.count(key))
      EXPECT_TRUE(value.is_string());
    else if (key == "acceleration_limits")
      EXPECT_TRUE(value.is_array());
    else
      EXPECT_TRUE(value.is_number_float());
  }
  // The number of iterations asked for is repeated unchanged, while the cycles really run may be
  // fewer, so the latter only get an upper bound.
  EXPECT_EQ(d["compression_iterations"], 5);
  EXPECT_EQ(d["global_compression_iterations"], 0);
  EXPECT_LE(d["local_compression_cycles"].get<int>(), 5);
  EXPECT_EQ(d["target_constraint_ratio"].get<double>(), 0.98);
  EXPECT_EQ(d["final_repair_mode"], "diffused_neighbor_growth");
  EXPECT_EQ(d["final_repair_hops"], 5);
  EXPECT_EQ(d["final_repair_decay"], 0.45);
  EXPECT_EQ(d["smoothing_mode"], "constraint_checked_neighbor_average_bounded_total_growth");
  // The last point's time is cut to whole nanoseconds, so it can differ slightly from the reported
  // total.
  EXPECT_NEAR(d["total_time_sec"].get<double>(), seconds(traj.points[5].time_from_start), 1e-8);
}

TEST_F(ArmTiming, ExhaustedLoopReportsItsIterationsAndStillWritesTheRange)
{
  // Zero is included for its edge case: the report still counts one iteration.
  for (int max_iterations : {0, 1, 7})
  {
    SCOPED_TRACE(max_iterations);
    auto traj = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {1.0, 0, 0, 0, 0, 0}});
    Options o;
    o.max_iterations = max_iterations;
    // Equal lower and upper bounds pin the duration. Moving 1 rad in 0.05 s needs 20 rad/s on
    // average, so no number of iterations can reach the limits.
    o.min_dt_sec = 0.05;
    o.max_dt_sec = 0.05;  // a 1 rad move cannot fit
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 2, model_, group_, o, {});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "rokae cubic spline timing did not converge");
    EXPECT_EQ(r.debug["converged"], false);
    EXPECT_EQ(r.debug["iterations"], std::max(max_iterations, 1));
    // The capped duration is written, slowed only as far as the arm's own
    // limits require.
    EXPECT_GE(seconds(traj.points[1].time_from_start), 0.05 - 1e-9);
    EXPECT_EQ(traj.points[1].velocities.size(), 6u);
    // Measured against the arm's full limits, not the scaled ones the loop failed to meet. Even a
    // failed result must not ask more of the arm than it can do.
    EXPECT_LE(timing_test::playedRatios(traj, 0, 2, armVelocityLimits(), armAccelerationLimits()).worst(),
              1.0 + 1e-9);
  }
}

TEST_F(ArmTiming, AccelerationLimitsApplyOnlyWithOneEntryPerJoint)
{
  const auto base = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.3, 0.2, 0, 0, 0, 0}, {0.6, 0.1, 0, 0, 0, 0}});
  // Retimes a fresh copy of the same points for each set of limits, so the totals differ only
  // through the limits. The checks inside are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto total = [&](const std::vector<double>& limits) {
    auto traj = base;
    Options o;
    o.acceleration_limits = limits;
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 3, model_, group_, o, {});
    EXPECT_TRUE(r.success) << r.message;
    return r.debug["total_time_sec"].get<double>();
  };
  const double model_limits = total({});
  // Five or seven entries for six joints are ignored as a whole, not applied to the joints they
  // would cover. The totals are compared exactly because the same computation has to run.
  EXPECT_EQ(total({100, 100, 100, 100, 100}), model_limits);
  EXPECT_EQ(total({100, 100, 100, 100, 100, 100, 100}), model_limits);
  // Above the arm's own limits a caller's acceleration limit is the arm's.
  EXPECT_EQ(total({100, 100, 100, 100, 100, 100}), model_limits);
  // The second list is half the first, joint by joint, and lower acceleration limits have to cost
  // time.
  EXPECT_LT(total({8, 7, 9, 18, 18, 25}), total({4, 3.5, 4.5, 9, 9, 12.5}));
  EXPECT_GT(total({1, 1, 1, 1, 1, 1}), model_limits);
}

TEST_F(ArmTiming, RangeInsideALongerTrajectoryRestartsAtZeroAndLeavesTheRestAlone)
{
  std::mt19937 rng(11);
  auto traj = randomArmTrajectory(rng, 8, 0.3);
  // Old times and velocities mark every point. Points 2 to 5 must lose them, and the points
  // outside the range must still carry them, so a write beyond either end shows.
  for (auto& p : traj.points)
  {
    p.time_from_start.sec = 42;
    p.velocities.assign(6, 9.0);
  }
  const auto before = traj;
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 2, 6, model_, group_, Options{}, {});
  ASSERT_TRUE(r.success) << r.message;
  // The end index 6 is not part of the range, so point 6 is among those that stay.
  for (std::size_t k : {0u, 1u, 6u, 7u})
    EXPECT_EQ(traj.points[k], before.points[k]);
  // The call used default options, so these three numbers have to follow the defaults of the two
  // scalings and the tolerance.
  checkRetimed(before, traj, 2, 6, false, scaledLimits(0.15, 0.15, 0.01));
}

TEST_F(ArmTiming, NonFiniteOptionsNeverReachTheOutput)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(5);
  const auto base = randomArmTrajectory(rng, 4, 0.3);
  // Each pass sets one option to NaN and leaves the others alone, so a failure points at that
  // option.
  for (int which = 0; which < 5; ++which)
  {
    SCOPED_TRACE(which);
    auto traj = base;
    Options o;
    o.max_link6_angular_velocity_radps = 0.0;
    if (which == 0)
      o.velocity_scaling = nan;
    if (which == 1)
      o.acceleration_scaling = nan;
    if (which == 2)
      o.min_dt_sec = nan;
    if (which == 3)
      o.acceleration_limits = {nan, 1, 1, 1, 1, 1};
    if (which == 4)
      o.max_dt_sec = nan;
    // The result is ignored on purpose: the rule tested is not whether the call succeeds but that
    // no non-finite velocity or acceleration is left in the points.
    RokaeCubicSplineTiming::retimeSegment(traj, 0, 4, model_, group_, o, {});
    for (const auto& p : traj.points)
    {
      for (double v : p.velocities)
        EXPECT_TRUE(std::isfinite(v));
      for (double a : p.accelerations)
        EXPECT_TRUE(std::isfinite(a));
    }
  }
}

// ---------------------------------------------------------------- link6 and joint order

TEST_F(ArmTiming, DecliningSetterDropsTheLinkChecks)
{
  std::mt19937 rng(2);
  auto traj = randomArmTrajectory(rng, 4, 0.5);
  Options o;
  // So low that it would dominate the timing if the link were checked; the zero ratios below are
  // then no accident of a slow motion.
  o.max_link6_linear_velocity_mps = 0.01;
  int calls = 0;
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 4, model_, group_, o,
                                                       [&calls](const std::vector<double>&, moveit::core::RobotState&) {
                                                         ++calls;
                                                         return false;
                                                       });
  EXPECT_TRUE(r.success);
  // Shows that the setter was asked, so the zero ratios come from its refusal and not from a link
  // check that never started.
  EXPECT_GT(calls, 0);
  EXPECT_EQ(r.debug["max_link6_linear_velocity_ratio"].get<double>(), 0.0);
  EXPECT_EQ(r.debug["max_link6_angular_velocity_ratio"].get<double>(), 0.0);
}

TEST_F(ArmTiming, JointOrderOfTheTrajectoryDoesNotChangeTheLinkCheck)
{
  std::mt19937 rng(9);
  const auto ordered = randomArmTrajectory(rng, 5, 0.4);
  auto shuffled = ordered;
  // Column j of the shuffled trajectory is column perm[j] of the ordered one: its first column is
  // joint index 5, its second index 2. Names and positions must move together, or the two would
  // describe different motions.
  const std::vector<std::size_t> perm{5, 2, 0, 4, 1, 3};
  for (std::size_t j = 0; j < 6; ++j)
  {
    shuffled.joint_names[j] = ordered.joint_names[perm[j]];
    for (std::size_t k = 0; k < 5; ++k)
      shuffled.points[k].positions[j] = ordered.points[k].positions[perm[j]];
  }
  Options o;
  o.max_link6_linear_velocity_mps = 0.2;
  auto a = ordered;
  auto b = shuffled;
  const auto ra = RokaeCubicSplineTiming::retimeSegment(a, 0, 5, model_, group_, o, {});
  const auto rb = RokaeCubicSplineTiming::retimeSegment(b, 0, 5, model_, group_, o, {});
  ASSERT_TRUE(ra.success);
  ASSERT_TRUE(rb.success);
  // The link limit has to play a real part here. With a tiny ratio the joint limits alone would
  // set the times, and equal times would say nothing about the joint order.
  EXPECT_GT(ra.debug["max_link6_linear_velocity_ratio"].get<double>(), 0.5);
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_NEAR(seconds(a.points[k].time_from_start), seconds(b.points[k].time_from_start), 1e-9);

  // Names only two of the group's joints. The link's pose needs all of them, so the call has to
  // fail, naming the first one that is missing.
  auto partial = makeTrajectory({"xm_joint1", "xm_joint2"}, {{0, 0}, {0.2, 0.1}});
  const auto before = partial;
  const auto rp = RokaeCubicSplineTiming::retimeSegment(partial, 0, 2, model_, group_, o, {});
  EXPECT_FALSE(rp.success);
  EXPECT_EQ(rp.message, "trajectory joint_names lack joint model group variable xm_joint3");
  EXPECT_EQ(partial, before);
}

// ---------------------------------------------------------------- random properties

TEST_F(ArmTiming, RandomTrajectoriesRespectEveryLimitBetweenThePoints)
{
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> scale(0.1, 1.0);
  for (int trial = 0; trial < 24; ++trial)
  {
    SCOPED_TRACE(trial);
    // Gives 2 to 10 points, the smallest being a single segment.
    const std::size_t n = 2 + trial % 9;
    const auto before = randomArmTrajectory(rng, n, trial % 3 == 0 ? 1.0 : 0.3);
    auto traj = before;
    Options o;
    o.velocity_scaling = scale(rng);
    o.acceleration_scaling = scale(rng);
    o.optimize_time = trial % 2 == 0;
    // The remainders by 2, 3, 4 and 5 switch the options at different rates, so many combinations
    // occur in 24 trials. Free ends come at trials 4, 9, 14 and 19.
    o.boundary_zero_velocity = trial % 5 != 4;
    // Out of every four trials one has both link limits, one has none, and two have the angular
    // limit alone.
    o.max_link6_linear_velocity_mps = trial % 4 == 1 ? 0.3 : 0.0;
    o.max_link6_angular_velocity_radps = trial % 4 == 2 ? 0.0 : 1.57;
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, n, model_, group_, o, {});
    ASSERT_TRUE(r.success) << r.message << " " << r.debug.dump();
    // Built from the scalings and limits drawn for this trial, because the checker samples the
    // written spline itself and does not read the report. It thus also covers the motion between
    // the points.
    CheckLimits limits = scaledLimits(o.velocity_scaling, o.acceleration_scaling, o.tolerance);
    limits.link_linear = o.max_link6_linear_velocity_mps;
    limits.link_angular = o.max_link6_angular_velocity_radps;
    limits.link_ratio_bound = 1.0 + o.tolerance + 1e-6;
    const auto seen = checkRetimed(before, traj, 0, n, false, limits, model_, group_);
    // The report's ratios are the timing's own sampling of the same spline.
    EXPECT_NEAR(r.debug["max_joint_acceleration_ratio"].get<double>(), seen.joint_acceleration, 1e-6);
    // With the ends at rest the outer velocities must be exact zeros, as any remainder would ask
    // for a jump in velocity at the start or the stop.
    if (o.boundary_zero_velocity)
    {
      EXPECT_EQ(traj.points.front().velocities, std::vector<double>(6, 0.0));
      EXPECT_EQ(traj.points.back().velocities, std::vector<double>(6, 0.0));
    }
  }
}

// ---------------------------------------------------------------- values that break the arithmetic

TEST_F(ArmTiming, NonFiniteOrOverflowingValuesFailAndLeaveTheTrajectoryUntouched)
{
  const auto arm = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.3, 0.1, 0, 0, 0, 0}, {0.5, 0.3, 0, 0, 0, 0}});
  // Each value fits a double, but the step between them is -2e308, beyond the largest double of
  // about 1.8e308, and becomes infinite.
  auto huge = arm;
  huge.points[1].positions[2] = 1e308;
  huge.points[2].positions[2] = -1e308;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    std::string name;
    const trajectory_msgs::msg::JointTrajectory* trajectory;
    std::function<void(Options&)> set;
    std::string message;
  };
  // The seconds field holds at most 2147483647. With segments of 2e9 s point 1 still fits and
  // point 2, at 4e9 s, does not, while 1e200 s fails at point 1 already. At 1e308 s the powers of
  // the duration overflow in the evaluation before any time is written.
  const std::vector<Case> cases{
      {"NaN learning rate", &arm, [nan](Options& o) { o.learning_rate = nan; }, "segment 0 duration is not finite"},
      {"infinite shortest duration", &arm, [inf](Options& o) { o.min_dt_sec = inf; },
       "segment 0 duration is not finite"},
      {"step beyond the double range", &huge, [](Options&) {},
       "point 2 position 2 differs from the previous point by a non-finite amount"},
      {"times beyond the seconds field", &arm, [](Options& o) { o.min_dt_sec = 1e200; },
       "point 1 time_from_start of "},
      {"durations whose cube overflows", &arm, [](Options& o) { o.min_dt_sec = 1e308; },
       "the spline evaluation produced a non-finite value"},
      {"times past 68 years", &arm, [](Options& o) { o.min_dt_sec = 2e9; }, "point 2 time_from_start of "},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto traj = *c.trajectory;
    Options o;
    o.optimize_time = true;
    c.set(o);
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 3, model_, group_, o, {});
    EXPECT_FALSE(r.success);
    // Only the beginning is compared, since the messages about times go on with the value itself.
    // An expected text in the table may therefore be a prefix.
    EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << r.message;
    EXPECT_EQ(r.debug["message"], r.message);
    // Whole trajectories can be compared here because none of these positions is NaN.
    EXPECT_EQ(traj, *c.trajectory);
  }
}

TEST_F(ArmTiming, EmptyGroupWithALinkLimitNamesTheGroup)
{
  // The group lists a link but no joint, so it exists and yet has no variables. The two assertions
  // below make sure the model was built that way.
  auto model = moveit::core::loadRobotModel(
      kFreeUrdf, R"(<robot name="free"><group name="none"><link name="base"/></group></robot>)");
  const auto* group = model->getJointModelGroup("none");
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(group->getVariableNames().empty());
  auto traj = makeTrajectory({"j"}, {{0.0}, {1.0}});
  const auto before = traj;
  Options o;
  // A link limit makes the call look for the group's joints; the failure is about them, not about
  // the trajectory, whose own joint is valid.
  o.max_link6_linear_velocity_mps = 0.5;
  const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, 2, model, group, o, {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "joint model group none has no joints");
  EXPECT_EQ(traj, before);
}

// ---------------------------------------------------------------- what the limits are

TEST_F(ArmTiming, GivenAccelerationLimitsAreScaledLikeTheModelsOwn)
{
  std::mt19937 rng(41);
  const std::vector<double> given{4, 4, 4, 6, 6, 6};
  for (int trial = 0; trial < 4; ++trial)
  {
    SCOPED_TRACE(trial);
    const auto before = randomArmTrajectory(rng, 3 + trial, 0.6);
    auto traj = before;
    Options o;
    o.velocity_scaling = 1.0;
    // Turns the given limits of 4 and 6 into 1.6 and 2.4, which are the values the result is held
    // to.
    o.acceleration_scaling = 0.4;
    o.acceleration_limits = given;
    o.max_link6_angular_velocity_radps = 0.0;
    o.boundary_zero_velocity = trial % 2 == 0;
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, traj.points.size(), model_, group_, o, {});
    ASSERT_TRUE(r.success) << r.message;
    CheckLimits limits = scaledLimits(1.0, 1.0, o.tolerance);
    // Replaces the arm's acceleration limits by the given ones, scaled once; the velocity limits
    // stay the arm's own.
    for (std::size_t j = 0; j < 6; ++j)
      limits.acceleration[j] = 0.4 * given[j];
    const auto seen = checkRetimed(before, traj, 0, traj.points.size(), false, limits);
    // The checker's upper bounds alone would also accept durations that are far too long. This
    // lower bound catches limits that came out too small, such as 0.64 in place of 1.6 if the
    // scaling were applied twice.
    EXPECT_GT(std::max(seen.joint_velocity, seen.joint_acceleration), 0.8);
  }
}

// ---------------------------------------------------------------- phases after the main loop

TEST_F(ArmTiming, CompressionAndSmoothingShortenAndEvenOutTheDurations)
{
  // Large random steps: the main loop leaves slack that the compression
  // takes and uneven neighbours that the smoothing evens out.
  std::mt19937 rng(5);
  const auto before = randomArmTrajectory(rng, 9, 0.6);
  // Both runs start from the same points and differ in a single option, so their reports can be
  // compared entry by entry.
  auto run = [&](bool optimize) {
    auto traj = before;
    Options o;
    o.optimize_time = optimize;
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, traj.points.size(), model_, group_, o, {});
    EXPECT_TRUE(r.success) << r.message;
    checkRetimed(before, traj, 0, traj.points.size(), false, scaledLimits(0.15, 0.15, o.tolerance));
    return r.debug;
  };
  const auto plain = run(false);
  const auto optimized = run(true);
  // A scale just under 1 could be rounding; below 0.999 the compression has really shortened the
  // durations.
  EXPECT_LT(optimized["compression_scale"].get<double>(), 0.999);
  EXPECT_GE(optimized["local_compression_cycles"].get<int>(), 1);
  EXPECT_LT(optimized["total_time_sec"].get<double>(), plain["total_time_sec"].get<double>());
  // Smoothing does not depend on the compression, so steps must be accepted in both runs.
  EXPECT_GT(plain["smoothing_accepts"].get<int>(), 0);
  EXPECT_GT(optimized["smoothing_accepts"].get<int>(), 0);
}

// ---------------------------------------------------------------- incremental evaluation

namespace
{
// Compares the stored bytes, which is stricter than the equality operator in telling 0.0 from
// -0.0, and unlike it lets a NaN match a NaN with the same bits.
bool sameBits(double a, double b)
{
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// The fatal checks leave this helper only, and the calling test goes on. Its scoped trace then
// tells which configuration the failure belongs to.
void expectSameEvaluation(const detail::SegmentEvaluation& a, const detail::SegmentEvaluation& b)
{
  ASSERT_EQ(a.knot_velocities.size(), b.knot_velocities.size());
  for (std::size_t j = 0; j < a.knot_velocities.size(); ++j)
    for (std::size_t k = 0; k < a.knot_velocities[j].size(); ++k)
      ASSERT_TRUE(sameBits(a.knot_velocities[j][k], b.knot_velocities[j][k])) << "joint " << j << " knot " << k;
  ASSERT_EQ(a.segment_ratios.size(), b.segment_ratios.size());
  for (std::size_t s = 0; s < a.segment_ratios.size(); ++s)
    ASSERT_TRUE(sameBits(a.segment_ratios[s], b.segment_ratios[s])) << "segment " << s;
  EXPECT_TRUE(sameBits(a.max_ratio, b.max_ratio));
  EXPECT_TRUE(sameBits(a.max_joint_velocity_ratio, b.max_joint_velocity_ratio));
  EXPECT_TRUE(sameBits(a.max_joint_acceleration_ratio, b.max_joint_acceleration_ratio));
  EXPECT_TRUE(sameBits(a.max_link6_linear_velocity_ratio, b.max_link6_linear_velocity_ratio));
  EXPECT_TRUE(sameBits(a.max_link6_angular_velocity_ratio, b.max_link6_angular_velocity_ratio));
}
}  // namespace

// Without a setter the link checks follow the chain straight from the joint
// values; the pose must be the robot state's own, value for value (a zero's
// sign aside), for any joint order of the trajectory, links down to fixed
// children of the flange, rotated joint origins, a slanted axis and a chain
// joint outside the group (it keeps its default).
TEST_F(ArmTiming, DirectChainPoseEqualsTheRobotStatesOwn)
{
  const std::vector<ChainCase> cases = chainCases();
  ASSERT_FALSE(cases.empty());
  std::mt19937 rng(53);
  // Reaches a little beyond half a turn on both sides, so angles past pi are covered too.
  std::uniform_real_distribution<double> unit(-3.2, 3.2);
  for (const ChainCase& c : cases)
    for (const bool shuffled : {false, true})
    {
      SCOPED_TRACE(c.link + (shuffled ? " shuffled" : ""));
      ASSERT_NE(c.group, nullptr);
      ChainSampling chain(c.model, *c.group, c.link, shuffled);
      ASSERT_FALSE(chain.order.empty());
      const std::vector<std::string>& names = chain.names;
      detail::LinkPoseSampler& sampler = *chain.sampler;
      moveit::core::RobotState state(c.model);
      for (int trial = 0; trial < 300; ++trial)
      {
        std::vector<double> q(names.size());
        // Every tenth trial rounds to whole radians from -3 to 3. Zeros are frequent among them,
        // which brings out exact zeros and ones in the sines and cosines.
        for (auto& v : q)
          v = trial % 10 == 0 ? std::round(unit(rng)) : unit(rng);  // whole radians: exact zeros in places
        Eigen::Vector3d translation;
        Eigen::Matrix3d rotation;
        ASSERT_TRUE(sampler.sample(q, translation, rotation));
        // Values are set by name, so the reference pose does not depend on the order of the names,
        // while the sampler gets the bare values in that order.
        for (std::size_t i = 0; i < names.size(); ++i)
          state.setVariablePosition(names[i], q[i]);
        state.update();
        const Eigen::Isometry3d& expected = state.getGlobalLinkTransform(c.link);
        for (int r = 0; r < 3; ++r)
        {
          // Plain equality instead of sameBits: the two computations may end in zeros of different
          // sign.
          ASSERT_TRUE(translation(r) == expected.translation()(r)) << trial << " " << r;
          for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(rotation(r, k) == expected.linear()(r, k)) << trial << " " << r << " " << k;
        }
      }
    }
}

// A segment's joint ratios are taken from each joint's largest sampled
// |velocity| and from its end accelerations, divided once; that must be the
// largest per-sample quotient, bit for bit, for any cubic and sample count.
TEST(CubicSegmentRatio, EqualsTheLargestPerSampleQuotientBitForBit)
{
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int nonfinite = 0;
  for (int trial = 0; trial < 400; ++trial)
  {
    detail::CubicContext ctx;
    ctx.joint_count = 3;
    ctx.samples_per_segment = 3 + static_cast<std::size_t>(trial % 29);
    // Most trials use ordinary sizes. The others go to very small and very large values, where
    // 1e305 drives the coefficients out of range; the factor applies to positions and velocities
    // alike.
    const double scale = trial % 7 == 0 ? 1e150 : trial % 19 == 0 ? 1e305 : (trial % 5 == 0 ? 1e-7 : 1.0);
    std::vector<std::vector<double>> v(3, std::vector<double>(2));
    for (std::size_t j = 0; j < 3; ++j)
    {
      ctx.positions.push_back({scale * unit(rng), scale * unit(rng)});
      v[j][0] = scale * unit(rng);
      // Every eleventh trial ends with the opposite of the starting velocity.
      v[j][1] = trial % 11 == 0 ? -v[j][0] : scale * unit(rng);  // a velocity vertex mid-segment
      ctx.velocity_limits.push_back(0.3 + std::fabs(unit(rng)));
      ctx.acceleration_limits.push_back(trial % 13 == 0 ? 1e-6 : 0.5 + std::fabs(unit(rng)));
    }
    // Every seventeenth trial has no duration at all, which goes through the floor in makeCubic.
    const double duration = trial % 17 == 0 ? 0.0 : 0.01 + std::fabs(unit(rng));
    // Reference: every sample's quotients, and the velocity's vertex.
    double expected = 0.0;
    bool finite = true;
    const std::size_t n = ctx.samples_per_segment;
    for (std::size_t j = 0; j < 3; ++j)
    {
      const auto c = RokaeCubicSplineTiming::makeCubic(ctx.positions[j][0], ctx.positions[j][1], v[j][0], v[j][1],
                                                       duration);
      for (std::size_t k = 0; k <= n; ++k)
      {
        // Both ends are included, so n segments of time give n + 1 samples. The result is compared
        // bit for bit, so the order of operations matters: k * (duration / n) can round
        // differently.
        const double t = static_cast<double>(k) * duration / static_cast<double>(n);
        const double vr = std::fabs(RokaeCubicSplineTiming::cubicVelocity(c, t)) / ctx.velocity_limits[j];
        const double ar = std::fabs(RokaeCubicSplineTiming::cubicAcceleration(c, t)) / ctx.acceleration_limits[j];
        // Has to be tracked apart, because std::max keeps its first argument when the second is
        // NaN; an undefined quotient would vanish from the maximum.
        finite = finite && std::isfinite(vr) && std::isfinite(ar);
        expected = std::max(expected, std::max(vr, ar));
      }
      // The velocity is a parabola whose extreme lies where 2 a2 + 6 a3 t is zero, usually between
      // two samples. With a2 = 3, a3 = -2 and a duration of 1 that is t = 0.5. Without a cubic
      // term the velocity is linear and its extremes are the ends.
      if (c.a3 != 0.0)
      {
        const double t_peak = -c.a2 / (3.0 * c.a3);
        if (t_peak > 0.0 && t_peak < duration)
        {
          const double vr = std::fabs(RokaeCubicSplineTiming::cubicVelocity(c, t_peak)) / ctx.velocity_limits[j];
          finite = finite && std::isfinite(vr);
          expected = std::max(expected, vr);
        }
      }
    }
    const double ratio = detail::cubicSingleSegmentRatio(ctx, 0, duration, v);
    nonfinite += finite ? 0 : 1;
    // One non-finite quotient makes the whole ratio NaN, so that the largest finite one is not
    // taken for the answer.
    if (!finite)
      EXPECT_TRUE(std::isnan(ratio)) << trial;
    else
      EXPECT_EQ(0, std::memcmp(&ratio, &expected, sizeof(double))) << trial << " " << ratio << " " << expected;
  }
  EXPECT_GT(nonfinite, 0);  // the overflowing cubics are among the cases
}

// The evaluator recomputes only what a change reaches; whatever the order of
// changes, adoptions and drops, it must hold what a fresh evaluation gives.
TEST_F(ArmTiming, IncrementalEvaluationEqualsAFreshOneBitForBit)
{
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const bool zero_ends : {true, false})
    for (const double linear : {0.0, 0.3})
    {
      SCOPED_TRACE(std::to_string(zero_ends) + " " + std::to_string(linear));
      const std::size_t n = 60;
      const auto traj = randomArmTrajectory(rng, n, 0.2);
      detail::CubicContext ctx;
      ctx.joint_count = 6;
      ctx.positions.assign(6, std::vector<double>(n));
      // The trajectory stores positions by point and the context by joint, so the indexes are
      // swapped here.
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < 6; ++j)
          ctx.positions[j][k] = traj.points[k].positions[j];
      ctx.max_link6_linear_velocity_mps = linear;
      ctx.max_link6_angular_velocity_radps = 1.0;
      ctx.boundary_zero_velocity = zero_ends;
      ctx.samples_per_segment = 21;
      ctx.velocity_limits = armVelocityLimits();
      ctx.acceleration_limits = armAccelerationLimits();
      ctx.robot_model = model_;
      ctx.group = group_;
      std::vector<double> dt(n - 1);
      for (auto& d : dt)
        d = 0.05 + 0.3 * unit(rng);
      detail::CubicEvaluator evaluator(ctx);
      // The full evaluation comes first and gives the evaluator the state that later proposals are
      // changes to.
      evaluator.evaluate(dt);
      expectSameEvaluation(evaluator.evaluation(), detail::evaluateCubicSegments(ctx, dt));
      // The full solve is the plain Thomas solve of the knot velocities.
      for (std::size_t j = 0; j < 6; ++j)
      {
        const auto plain = detail::cubicKnotVelocities(ctx.positions[j], dt, zero_ends);
        for (std::size_t k = 0; k < n; ++k)
          ASSERT_TRUE(sameBits(evaluator.knotVelocity(j, k), plain[k])) << j << " " << k;
      }
      for (int step = 0; step < 60; ++step)
      {
        auto trial = dt;
        const int kind = step % 4;
        // Picks one of the n - 1 segments; the remainder keeps the index in range should the draw
        // come out as 1.
        const std::size_t i = static_cast<std::size_t>(unit(rng) * (n - 1)) % (n - 1);
        if (kind == 0)
          trial[i] *= 0.99;  // one segment, as the compression tries
        else if (kind == 1)
          for (std::size_t k = i; k < std::min(n - 1, i + 7); ++k)
            trial[k] *= 1.0 + 0.05 * unit(rng);  // a bump, as the repair makes
        else if (kind == 2)
          for (auto& d : trial)
            d *= 1.0 - 0.01 * unit(rng);  // everywhere, as the main loop does
        else
          trial[0] = trial[n - 2] = 0.02;  // both ends
        // A proposal is evaluated beside the current state and has to be settled by adopt or drop
        // before the next one.
        evaluator.propose(trial);
        const auto fresh = detail::evaluateCubicSegments(ctx, trial);
        EXPECT_TRUE(sameBits(evaluator.candidateMaxRatio(), fresh.max_ratio));
        if (unit(rng) < 0.5)
        {
          // dt follows the evaluator's adopted state. It must change only here, as it is both the
          // base of the next trial and the input of the fresh evaluation below.
          evaluator.adopt();
          dt = trial;
        }
        else
        {
          evaluator.drop();
        }
        // After an adoption this is the trial, after a drop the former durations. A value left
        // over from a dropped candidate would show at this step or a later one.
        expectSameEvaluation(evaluator.evaluation(), detail::evaluateCubicSegments(ctx, dt));
      }
    }
}

// The joints' knot velocity solves settle at different rows: a still joint
// at once, a joint that only steps far from the change late, the others in
// between. Each joint must still hold its own plain solve, with durations
// below the clamp among them.
TEST(CubicEvaluatorKnots, JointsSettlingAtDifferentRowsKeepTheirPlainSolve)
{
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t n = 80;
  for (const bool zero_ends : {true, false})
  {
    SCOPED_TRACE(zero_ends ? "zero ends" : "free ends");
    detail::CubicContext ctx;
    ctx.joint_count = 6;
    ctx.positions.assign(6, std::vector<double>(n, 0.4));  // joint 0 stays still
    for (std::size_t k = 0; k < n; ++k)
    {
      // Jumps by 0.7 between knots 59 and 60 and is flat elsewhere, so its solve sees no motion
      // near changes made in the early segments.
      ctx.positions[1][k] = k < 60 ? -0.2 : 0.5;  // one step, far on
      ctx.positions[2][k] = 0.01 * static_cast<double>(k);
      // A random walk in which each knot moves at most 0.05 from the one before, starting from
      // zero.
      for (std::size_t j = 3; j < 6; ++j)
        ctx.positions[j][k] = (k > 0 ? ctx.positions[j][k - 1] : 0.0) + 0.1 * (unit(rng) - 0.5);
    }
    ctx.boundary_zero_velocity = zero_ends;
    ctx.velocity_limits.assign(6, 2.0);
    ctx.acceleration_limits.assign(6, 5.0);
    std::vector<double> dt(n - 1);
    for (auto& d : dt)
      d = 0.02 + 0.3 * unit(rng);
    detail::CubicEvaluator evaluator(ctx);
    // Solves each joint anew with the plain solver and compares every knot. The durations are a
    // parameter because dt is replaced whenever a proposal is adopted.
    auto expectPlain = [&](const std::vector<double>& durations) {
      for (std::size_t j = 0; j < 6; ++j)
      {
        const auto plain = detail::cubicKnotVelocities(ctx.positions[j], durations, zero_ends);
        for (std::size_t k = 0; k < n; ++k)
          ASSERT_TRUE(sameBits(evaluator.knotVelocity(j, k), plain[k])) << "joint " << j << " knot " << k;
      }
    };
    evaluator.evaluate(dt);
    expectPlain(dt);
    for (int step = 0; step < 120; ++step)
    {
      auto trial = dt;
      const std::size_t i = static_cast<std::size_t>(unit(rng) * (n - 1)) % (n - 1);
      // Five kinds of change take turns, 24 times each: one segment, one far below the allowed
      // duration, a short bump, an end segment and all segments.
      switch (step % 5)
      {
        case 0:
          trial[i] *= 0.99;
          break;
        case 1:
          // If adopted, this value stays in dt, so later proposals and their solves start from a
          // clamped duration as well.
          trial[i] = 1e-12;  // below the clamp
          break;
        case 2:
          for (std::size_t k = i; k < std::min(n - 1, i + 4); ++k)
            trial[k] *= 1.0 + 0.1 * unit(rng);
          break;
        case 3:
          // These steps alternate between odd and even numbers, so step 3 changes the last segment
          // and step 8 the first.
          trial[step % 2 == 0 ? 0 : n - 2] *= 0.9;  // an end segment
          break;
        default:
          for (auto& d : trial)
            d *= 1.0 - 0.01 * unit(rng);
      }
      SCOPED_TRACE("step " + std::to_string(step));
      evaluator.propose(trial);
      if (unit(rng) < 0.5)
      {
        evaluator.adopt();
        dt = trial;
      }
      else
      {
        evaluator.drop();
      }
      expectPlain(dt);
    }
  }
}

// A link pose is left out where the joint motion alone bounds its ratio
// below the joints' ratio. The bounds must hold for any two configurations
// and any joint order, or a binding link limit would go unseen.
TEST_F(ArmTiming, LinkMotionBoundsHoldBetweenAnyTwoConfigurations)
{
  const std::vector<ChainCase> cases = chainCases();
  ASSERT_FALSE(cases.empty());
  std::mt19937 rng(71);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const ChainCase& c : cases)
    for (const bool shuffled : {false, true})
    {
      SCOPED_TRACE(c.link + (shuffled ? " shuffled" : ""));
      ChainSampling chain(c.model, *c.group, c.link, shuffled);
      const std::vector<std::string>& names = chain.names;
      detail::LinkPoseSampler& sampler = *chain.sampler;
      // Per joint, how far the link can move and turn for each radian of that joint. The reach
      // limits the link's distance from the model's origin.
      const auto* bounds = sampler.motionBounds(names.size());
      ASSERT_NE(bounds, nullptr);
      double largest_slack = 0.0;  // how far the bound is from the motion, to show it is not slack everywhere
      for (int trial = 0; trial < 2000; ++trial)
      {
        // The exponent runs from -4 to 0.5, so small and large moves are drawn equally often; a
        // uniform draw would give almost no small ones.
        const double scale = std::pow(10.0, -4.0 + 4.5 * (unit(rng) + 1.0) / 2.0);  // 1e-4 .. 3 rad
        std::vector<double> a(names.size()), b(names.size());
        double linear = 0.0, angular = 0.0;
        for (std::size_t j = 0; j < names.size(); ++j)
        {
          a[j] = 3.0 * unit(rng);
          b[j] = trial % 3 == 0 ? a[j] + scale * unit(rng) : a[j];  // often only some joints move
          if (trial % 3 != 0 && (trial + j) % 2 == 0)
            b[j] = a[j] + scale * unit(rng);
          // The joints' shares simply add up. With bounds of 0.5 and 0.3 m per radian and moves of
          // 0.1 and 0.2 rad the link may move at most 0.05 + 0.06 = 0.11 m.
          linear += bounds->linear[j] * std::fabs(b[j] - a[j]);
          angular += bounds->angular[j] * std::fabs(b[j] - a[j]);
        }
        Eigen::Vector3d ta, tb;
        Eigen::Matrix3d ra, rb;
        ASSERT_TRUE(sampler.sample(a, ta, ra));
        ASSERT_TRUE(sampler.sample(b, tb, rb));
        EXPECT_LE(ta.norm(), bounds->reach + 1e-12);
        const double moved = (tb - ta).norm();
        // arccos near 1 turns the rounding of the trace into some 1e-8 rad.
        const double turned = detail::rotationAngle(ra, rb);
        EXPECT_LE(moved, linear * (1.0 + 1e-12) + 1e-12) << trial;
        EXPECT_LE(turned, angular * (1.0 + 1e-12) + 1e-7) << trial;
        // Quotient of real motion and bound, 1 being a tight bound. Very small bounds are left
        // out, since rounding would govern the quotient there.
        if (linear > 1e-3)
          largest_slack = std::max(largest_slack, moved / linear);
      }
      EXPECT_GT(largest_slack, 0.3);

      // From the velocity maps at a reference: the moves start and end at
      // most 0.5 rad from it per joint, so the maps drift far.
      std::vector<Eigen::Vector3d> linear_map, angular_map;
      std::vector<double> work;
      double worst_near = 0.0;  // largest bound / motion of the small moves
      for (int trial = 0; trial < 2000; ++trial)
      {
        // Large and small surroundings of the reference take turns: the large ones test that the
        // bound holds, the small ones also that it is close.
        const double spread = trial % 2 == 0 ? 0.5 : 1e-3;
        std::vector<double> ref(names.size()), a(names.size()), b(names.size());
        for (std::size_t j = 0; j < names.size(); ++j)
        {
          ref[j] = 3.0 * unit(rng);
          a[j] = ref[j] + spread * unit(rng);
          // Every fifth move ends anywhere in the surroundings; the others go at most a tenth of
          // the spread, like two neighbouring samples of a segment.
          b[j] = trial % 5 == 0 ? ref[j] + spread * unit(rng) : a[j] + 0.1 * spread * unit(rng);
        }
        ASSERT_TRUE(sampler.jacobian(ref, linear_map, angular_map));
        double linear = 0.0, angular = 0.0;
        // Takes the maps at the reference and both ends of the move. The bound has to allow for
        // how much the maps change between the reference and the move, as they are exact only at
        // the reference.
        detail::knotMotionBound(*bounds, linear_map.data(), angular_map.data(), ref.data(), a.data(), b.data(), work,
                                linear, angular);
        Eigen::Vector3d ta, tb;
        Eigen::Matrix3d ra, rb;
        ASSERT_TRUE(sampler.sample(a, ta, ra));
        ASSERT_TRUE(sampler.sample(b, tb, rb));
        const double moved = (tb - ta).norm();
        EXPECT_LE(moved, linear * (1.0 + 1e-12) + 1e-12) << trial;
        EXPECT_LE(detail::rotationAngle(ra, rb), angular * (1.0 + 1e-12) + 1e-7) << trial;
        // Only small surroundings count, and moves of a micrometre or less are skipped because
        // dividing by them would measure rounding.
        if (spread < 0.1 && moved > 1e-6)
          worst_near = std::max(worst_near, linear / moved);
      }
      // Near the reference the bound is the motion itself, to first order.
      EXPECT_LT(worst_near, 1.5);
    }
  // A setter may move any joint: no bound.
  const qor_robot::RobotStateSetter setter = [this](const std::vector<double>& q, moveit::core::RobotState& s) {
    s.setJointGroupPositions(group_, q);
    return true;
  };
  std::string missing;
  const auto order = detail::groupOrderFromJointNames(*group_, armJoints(), missing);
  // Needs a name of its own: passing model_ directly would make a temporary pointer to the const
  // model, and the sampler keeps references to what it is built from.
  const std::shared_ptr<const moveit::core::RobotModel> model = model_;
  detail::LinkPoseSampler with_setter(model, group_, setter, "link6", order);
  EXPECT_EQ(with_setter.motionBounds(6), nullptr);
}

// The evaluator leaves out link poses that bounds show cannot matter and
// poses the segments of an evaluation on several threads. Neither may change
// a bit: compared with an evaluation through a setter (every pose computed,
// on the calling thread), over limits where the link binds nowhere, in
// places or everywhere, with early-rejected candidates and single-segment
// tries among the changes.
TEST_F(ArmTiming, SparedAndThreadedLinkPosesChangeNoValue)
{
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string missing;
  const auto order = detail::groupOrderFromJointNames(*group_, armJoints(), missing);
  const qor_robot::RobotStateSetter setter = [this](const std::vector<double>& q, moveit::core::RobotState& s) {
    s.setJointGroupPositions(group_, q);
    return true;
  };
  struct Limits
  {
    double linear, angular;
  };
  struct Case
  {
    Limits limits;
    std::size_t threads;
    double step_size;  // long steps: the knots' maps drift far within a segment
    double offset;     // whole turns added to every joint: larger roundings of the same motion
  };
  // Four pairs of limits, two thread counts and two step sizes give 16 cases, and the shifted one
  // below makes 17.
  std::vector<Case> cases;
  for (const Limits limits : {Limits{2.0, 6.0}, Limits{0.3, 1.0}, Limits{0.05, 0.2}, Limits{0.0, 1.0}})
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}})
      for (const double step_size : {0.15, 0.6})
        cases.push_back({limits, threads, step_size, 0.0});
  // Adds a thousand turns, about 6283 rad, to each joint. The pose is the same, but the joint
  // values carry coarser rounding, which the bounds have to allow for.
  cases.push_back({Limits{0.3, 1.0}, 4, 0.15, 2.0 * M_PI * 1000.0});
  for (const Case& c : cases)
    {
      const Limits limits = c.limits;
      const std::size_t threads = c.threads;
      const double step_size = c.step_size;
      SCOPED_TRACE(std::to_string(limits.linear) + " " + std::to_string(threads) + " " + std::to_string(step_size) +
                   " " + std::to_string(c.offset));
      const std::size_t n = 60;
      auto traj = randomArmTrajectory(rng, n, step_size);
      for (auto& point : traj.points)
        for (double& q : point.positions)
          q += c.offset;
      detail::CubicContext ctx;
      ctx.joint_count = 6;
      ctx.positions.assign(6, std::vector<double>(n));
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < 6; ++j)
          ctx.positions[j][k] = traj.points[k].positions[j];
      ctx.max_link6_linear_velocity_mps = limits.linear;
      ctx.max_link6_angular_velocity_radps = limits.angular;
      ctx.samples_per_segment = 21;
      ctx.velocity_limits = armVelocityLimits();
      ctx.acceleration_limits = armAccelerationLimits();
      ctx.robot_model = model_;
      ctx.group = group_;
      ctx.group_order = order;
      ctx.sampling_threads = threads;
      // Copied once the context is complete, so the two differ only in the setter and the thread
      // count.
      detail::CubicContext reference_ctx = ctx;
      reference_ctx.state_setter = setter;
      reference_ctx.sampling_threads = 1;

      std::vector<double> dt(n - 1);
      for (auto& d : dt)
        d = 0.05 + 0.3 * unit(rng);
      detail::CubicEvaluator evaluator(ctx);
      detail::CubicEvaluator reference(reference_ctx);
      evaluator.evaluate(dt);
      reference.evaluate(dt);
      expectSameEvaluation(evaluator.evaluation(), reference.evaluation());
      std::vector<double> ratios, reference_ratios(n - 1), trial(n - 1);
      std::vector<char> wanted(n - 1);
      for (int step = 0; step < 40; ++step)
      {
        trial = dt;
        const std::size_t i = static_cast<std::size_t>(unit(rng) * (n - 1)) % (n - 1);
        const int kind = step % 3;
        if (kind == 0)
          trial[i] *= 0.97;  // one segment, as the compression tries
        else if (kind == 1)
          for (auto& d : trial)
            d *= 0.97 + 0.05 * unit(rng);  // everywhere, as the main loop does
        else
          for (std::size_t k = i; k < std::min(n - 1, i + 7); ++k)
            trial[k] *= 1.0 + 0.05 * unit(rng);
        // Half the candidates are only asked whether they stay within a limit.
        const double limit = step % 2 == 0 ? reference.maxRatio() : std::numeric_limits<double>::infinity();
        evaluator.propose(trial, limit);
        reference.propose(trial, limit);
        const bool within = reference.candidateMaxRatio() <= limit;
        // A candidate given up early holds no complete maximum, so above the limit only the
        // verdict has to agree. Within it the values must match to the bit.
        ASSERT_EQ(evaluator.candidateMaxRatio() <= limit, within);
        if (within)
        {
          ASSERT_TRUE(sameBits(evaluator.candidateMaxRatio(), reference.candidateMaxRatio()));
        }
        // Both evaluators take the same decision, as they would otherwise go on from different
        // durations. A candidate above the limit is always dropped, since its evaluation may be
        // incomplete.
        if (within && unit(rng) < 0.6)
        {
          evaluator.adopt();
          reference.adopt();
          dt = trial;
        }
        else
        {
          evaluator.drop();
          reference.drop();
        }
        // Offers every segment a cut of one percent and asks for three out of four; segments 1, 5,
        // 9 and so on are left out.
        for (std::size_t s = 0; s + 1 < n; ++s)
        {
          trial[s] = 0.99 * dt[s];
          wanted[s] = s % 4 != 1;
        }
        // The batch call has to give for each wanted segment what the one-by-one call gives.
        // Entries that were not wanted are not read.
        evaluator.singleSegmentRatios(trial, wanted, std::numeric_limits<double>::infinity(), ratios);
        for (std::size_t s = 0; s + 1 < n; ++s)
        {
          if (wanted[s])
          {
            ASSERT_TRUE(sameBits(ratios[s], reference.singleSegmentRatio(s, trial[s]))) << s;
          }
        }
        // The single-segment tries must leave the adopted evaluation as it was.
        expectSameEvaluation(evaluator.evaluation(), reference.evaluation());
      }
      // Where the link binds nowhere, most poses are left out (where it
      // binds, the full sampling of the link maxima can cost a few more).
      if (limits.linear > 1.0 && step_size < 0.5)
      {
        // Demands that fewer than half of the reference's poses were computed. Without this check
        // the test would still pass if no pose were ever left out.
        EXPECT_LT(2 * evaluator.linkPoseCount(), reference.linkPoseCount());
      }
    }
}

// A pose that throws on a sampling thread (a link the model lacks) reaches
// the caller as it would from its own thread.
TEST_F(ArmTiming, ThreadedSamplingPassesALinkErrorToTheCaller)
{
  const std::size_t n = 40;
  std::mt19937 rng(3);
  const auto traj = randomArmTrajectory(rng, n, 0.1);
  std::string missing;
  detail::CubicContext ctx;
  ctx.joint_count = 6;
  ctx.positions.assign(6, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < 6; ++j)
      ctx.positions[j][k] = traj.points[k].positions[j];
  ctx.max_link6_linear_velocity_mps = 0.3;
  ctx.velocity_limits = armVelocityLimits();
  ctx.acceleration_limits = armAccelerationLimits();
  ctx.robot_model = model_;
  ctx.group = group_;
  ctx.group_order = detail::groupOrderFromJointNames(*group_, armJoints(), missing);
  // The model has no such link, so the first pose that is computed fails.
  ctx.fk_link = "no_such_link";
  ctx.sampling_threads = 4;
  // Outside of EXPECT_THROW: building the evaluator must not raise the error, which is due only
  // when it evaluates.
  detail::CubicEvaluator evaluator(ctx);
  // An exception that leaves a thread's function ends the whole program, so it has to be caught on
  // the sampling thread and raised again on this one, with its type kept.
  EXPECT_THROW(evaluator.evaluate(std::vector<double>(n - 1, 0.1)), moveit::Exception);
  // The evaluator stays usable for the next call, which throws the same.
  EXPECT_THROW(evaluator.evaluate(std::vector<double>(n - 1, 0.2)), moveit::Exception);
}
