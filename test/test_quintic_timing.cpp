#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <moveit/exceptions/exceptions.h>

#include "test_cubic_spline_timing_checker.hpp"
#include "zek/follow_joints_quintic_timing.hpp"
#include "zek/trajectory_timing_detail.hpp"

using qor_robot::FollowJointsQuinticTiming;
using Options = FollowJointsQuinticTiming::Options;
namespace detail = qor_robot::timing_detail;
using namespace timing_test;

namespace
{
class QuinticArm : public ::testing::Test
{
protected:
  void SetUp() override
  {
    model_ = loadArm();
    group_ = model_->getJointModelGroup("xm_group");
    ASSERT_NE(group_, nullptr);
  }
  CheckLimits scaledLimits(double vs, double as, double bound) const
  {
    CheckLimits l;
    for (std::size_t j = 0; j < 6; ++j)
    {
      l.velocity.push_back(armVelocityLimits()[j] * vs);
      l.acceleration.push_back(armAccelerationLimits()[j] * as);
    }
    l.ratio_bound = bound + 1e-6;  // written times are truncated to whole nanoseconds
    l.link_ratio_bound = bound + 1e-6;
    return l;
  }
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
};

// x(x-1)(x-2)(x-3)(x-4) = x^5 - 10x^4 + 35x^3 - 50x^2 + 24x
double poly5(double x, int order)
{
  const double c[6] = {0, 24, -50, 35, -10, 1};
  double r = 0.0;
  for (int i = order; i < 6; ++i)
  {
    double f = 1.0;
    for (int k = 0; k < order; ++k)
      f *= (i - k);
    r += f * c[i] * std::pow(x, i - order);
  }
  return r;
}

// Whether the solver's splines equal, bit for bit, those of each joint solved
// on its own from times summed afresh.
::testing::AssertionResult sameAsFreshSolves(const std::vector<std::vector<double>>& positions,
                                             const std::vector<double>& dt,
                                             const std::vector<detail::QuinticJointSpline>& splines)
{
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const std::size_t n = dt.size() + 1;
  if (splines.size() != positions.size())
    return ::testing::AssertionFailure() << splines.size() << " splines for " << positions.size() << " joints";
  for (std::size_t j = 0; j < positions.size(); ++j)
  {
    detail::QuinticJointSpline fresh;
    fresh.times.assign(n, 0.0);
    for (std::size_t k = 1; k < n; ++k)
      fresh.times[k] = fresh.times[k - 1] + dt[k - 1];
    fresh.positions = positions[j];
    fresh.velocities.assign(n, 0.0);
    fresh.accelerations.assign(n, 0.0);
    fresh.solve(0, 0, 0, 0);
    for (std::size_t k = 0; k < n; ++k)
      if (!same(splines[j].times[k], fresh.times[k]) || !same(splines[j].velocities[k], fresh.velocities[k]) ||
          !same(splines[j].accelerations[k], fresh.accelerations[k]))
        return ::testing::AssertionFailure() << "joint " << j << " knot " << k;
  }
  return ::testing::AssertionSuccess();
}
}  // namespace

// ---------------------------------------------------------------- polynomials

TEST(QuinticPolynomial, ReproducesAKnownQuinticFromItsEndValues)
{
  for (double d : {0.5, 1.0, 4.0})
  {
    SCOPED_TRACE(d);
    const auto q = detail::makeQuintic(poly5(0, 0), poly5(d, 0), poly5(0, 1), poly5(d, 1), poly5(0, 2), poly5(d, 2), d);
    const double expected[6] = {0, 24, -50 / 1.0, 35, -10, 1};
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(q.c[i], i == 2 ? -50.0 : expected[i], 1e-6 * std::max(1.0, std::fabs(expected[i])));
    for (double t : {0.0, 0.37 * d, d})
    {
      EXPECT_NEAR(detail::quinticPosition(q, t), poly5(t, 0), 1e-8);
      EXPECT_NEAR(detail::quinticVelocity(q, t), poly5(t, 1), 1e-7);
      EXPECT_NEAR(detail::quinticAcceleration(q, t), poly5(t, 2), 1e-6);
    }
  }
}

TEST(QuinticPolynomial, RestToRestSegmentPeaksAtHalfTime)
{
  const double delta = 0.8, d = 2.0;
  const auto q = detail::makeQuintic(0.2, 0.2 + delta, 0, 0, 0, 0, d);
  EXPECT_NEAR(q.c[3], 10 * delta / std::pow(d, 3), 1e-12);
  EXPECT_NEAR(q.c[4], -15 * delta / std::pow(d, 4), 1e-12);
  EXPECT_NEAR(q.c[5], 6 * delta / std::pow(d, 5), 1e-12);
  EXPECT_NEAR(detail::quinticVelocity(q, d / 2), 15 * delta / (8 * d), 1e-12);
}

TEST(QuinticSpline, KnownAnswersAndJerkContinuity)
{
  detail::QuinticJointSpline three{{0, 1, 2}, {0, 1, 2}, {0, 0, 0}, {0, 0, 0}};
  three.solve(0, 0, 0, 0);
  EXPECT_NEAR(three.velocities[1], 1.5, 1e-12);
  EXPECT_NEAR(three.accelerations[1], 0.0, 1e-12);

  detail::QuinticJointSpline two{{0, 3}, {1, 2}, {0, 0}, {0, 0}};
  two.solve(0.5, -0.5, 1, 2);
  EXPECT_EQ(two.velocities, (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(two.accelerations, (std::vector<double>{1, 2}));

  std::mt19937 rng(13);
  std::uniform_real_distribution<double> pos(-2.0, 2.0), dur(0.1, 1.5);
  for (int trial = 0; trial < 40; ++trial)
  {
    const std::size_t n = 3 + trial % 8;
    detail::QuinticJointSpline s;
    s.times.assign(n, 0.0);
    for (std::size_t k = 1; k < n; ++k)
      s.times[k] = s.times[k - 1] + dur(rng);
    for (std::size_t k = 0; k < n; ++k)
      s.positions.push_back(pos(rng));
    s.velocities.assign(n, 0.0);
    s.accelerations.assign(n, 0.0);
    s.solve(0, 0, 0, 0);
    // Jerk from both sides of every inner knot, from independent Hermite fits.
    for (std::size_t k = 1; k + 1 < n; ++k)
    {
      const double hl = s.times[k] - s.times[k - 1], hr = s.times[k + 1] - s.times[k];
      const auto left = hermite({s.positions[k - 1], s.velocities[k - 1], s.accelerations[k - 1]},
                                {s.positions[k], s.velocities[k], s.accelerations[k]}, hl);
      const auto right = hermite({s.positions[k], s.velocities[k], s.accelerations[k]},
                                 {s.positions[k + 1], s.velocities[k + 1], s.accelerations[k + 1]}, hr);
      EXPECT_NEAR(left.derivative(hl, 3), right.derivative(0.0, 3), 1e-5 * std::max(1.0, std::fabs(left.derivative(hl, 3))));
      EXPECT_NEAR(left.derivative(hl, 2), right.derivative(0.0, 2), 1e-6);
    }
  }
}

// The retiming solves the splines again after every change of durations,
// only where the change reaches; each solve must equal a fresh one bit for
// bit, also when knot times cross a power of two (their step lengths then
// round differently far from the change) or durations with few significant
// bits make the sums land on rounding ties.
TEST(QuinticSpline, IncrementalSolvesEqualFreshOnesBitForBit)
{
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const std::size_t n : {2u, 3u, 4u, 9u, 60u, 400u})
    for (const bool coarse : {false, true})
    {
      std::vector<std::vector<double>> positions(3, std::vector<double>(n));
      for (auto& joint : positions)
        for (auto& p : joint)
          p = 4.0 * unit(rng) - 2.0;
      // Coarse durations are multiples of 1/64 s: sums are exact or ties.
      auto duration = [&] {
        const double d = 0.01 + 0.2 * unit(rng);
        return coarse ? std::ceil(d * 64.0) / 64.0 : d;
      };
      std::vector<double> dt(n - 1);
      for (auto& d : dt)
        d = duration();
      detail::QuinticSplineSolver solver;
      std::vector<detail::QuinticJointSpline> splines;
      for (int step = 0; step < 80; ++step)
      {
        if (step > 0)
        {
          const std::size_t i = static_cast<std::size_t>(unit(rng) * dt.size()) % dt.size();
          switch (step % 5)
          {
            case 0:
              dt[i] = 0.5 * (dt[i] + 0.3 * dt[i]);  // a bisection step of the local compression
              break;
            case 1:
              for (std::size_t k = i; k < std::min(dt.size(), i + 5); ++k)
                dt[k] *= 1.0 + 0.3 * unit(rng);  // a window, as the repair lengthens
              break;
            case 2:
              for (auto& d : dt)
                d *= 0.97;  // a global scale
              break;
            case 3:
              dt[i] += coarse ? 8.0 : 7.9 * unit(rng);  // every later time crosses powers of two
              break;
            default:
              dt[i] = coarse ? 1.0 / 64.0 : 1e-12;  // down to the floor of the step lengths
          }
        }
        solver.solve(positions, dt, splines);
        solver.fillTimes(splines);
        ASSERT_TRUE(sameAsFreshSolves(positions, dt, splines)) << n << " " << step;
      }
    }
}

// Several changes far apart in one solve (separate stretches of rebuilt rows,
// some with new step lengths and some reached only through the velocities),
// changes at the very ends, and solves that change nothing, with even and odd
// joint counts.
TEST(QuinticSpline, SeparateChangesInOneSolveEqualFreshOnesBitForBit)
{
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const std::size_t joints : {1u, 6u, 7u})
    for (const std::size_t n : {5u, 70u, 500u})
    {
      std::vector<std::vector<double>> positions(joints, std::vector<double>(n));
      for (auto& joint : positions)
        for (auto& p : joint)
          p = 4.0 * unit(rng) - 2.0;
      std::vector<double> dt(n - 1);
      for (auto& d : dt)
        d = 0.01 + 0.2 * unit(rng);
      detail::QuinticSplineSolver solver;
      std::vector<detail::QuinticJointSpline> splines;
      for (int step = 0; step < 40; ++step)
      {
        const std::size_t last = dt.size() - 1;
        auto at = [&] { return static_cast<std::size_t>(unit(rng) * dt.size()) % dt.size(); };
        switch (step % 4)
        {
          case 1:
            for (int c = 0; c < 3; ++c)
              dt[at()] *= 0.6 + 0.8 * unit(rng);  // up to three places, in any order
            break;
          case 2:
            dt[0] *= 0.9;
            dt[last] *= 1.1;
            dt[last / 2] *= 0.8;
            break;
          case 3:
            break;  // the same durations again
          default:
            dt[at()] = 0.01 + 0.2 * unit(rng);
        }
        solver.solve(positions, dt, splines);
        solver.fillTimes(splines);
        ASSERT_TRUE(sameAsFreshSolves(positions, dt, splines)) << joints << " " << n << " " << step;
      }
    }
}

TEST_F(QuinticArm, EmptyEvaluationRangeStillBuildsTheSplines)
{
  detail::QuinticContext ctx;
  ctx.robot_model = model_;
  ctx.group = group_;
  ctx.positions = {{0.0, 1.0, 0.5}};
  ctx.velocity_limits = {1.0};
  ctx.acceleration_limits = {1.0};
  const auto ev = detail::evaluateQuinticSegments(ctx, {0.1, 0.1}, 5, 9);
  EXPECT_EQ(ev.max_error, 0.0);
  EXPECT_EQ(ev.max_constraint_ratio, 0.0);
  EXPECT_EQ(ev.segment_errors, (std::vector<double>{0.0, 0.0}));
  ASSERT_EQ(ev.splines.size(), 1u);
  EXPECT_NE(ev.splines[0].velocities[1], 0.0);
  const auto all = detail::evaluateQuinticSegments(ctx, {0.1, 0.1});
  EXPECT_GT(all.segment_errors[0], 0.0);
  EXPECT_GT(all.segment_errors[1], 0.0);
}

TEST(QuinticTimeWrite, TruncatesNanosecondsAndFloorsBadTimes)
{
  struct Case
  {
    double t;
    int32_t sec;
    uint32_t nanosec;
  };
  const Case cases[] = {{1.9999999999, 1, 999999999u},
                        {1.5, 1, 500000000u},
                        {-3.0, 0, 0u},
                        {std::numeric_limits<double>::quiet_NaN(), 0, 0u},
                        {std::numeric_limits<double>::infinity(), 0, 0u},
                        {1e12, std::numeric_limits<int32_t>::max(), 999999999u}};
  for (const Case& c : cases)
  {
    builtin_interfaces::msg::Duration d;
    detail::writeTimeFromStart(c.t, d);
    EXPECT_EQ(d.sec, c.sec) << c.t;
    EXPECT_EQ(d.nanosec, c.nanosec) << c.t;
  }
}

// ---------------------------------------------------------------- retiming

TEST_F(QuinticArm, TwoPointsGiveARestToRestMove)
{
  auto traj = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.5, -0.2, 0, 0, 0, 0}});
  const auto before = traj;
  const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, Options{}, {});
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "follow_joints quintic timing succeeded");
  EXPECT_NEAR(seconds(traj.points[1].time_from_start), r.debug["total_time_sec"].get<double>(), 1e-8);
  for (const auto& p : traj.points)
  {
    EXPECT_EQ(p.velocities, std::vector<double>(6, 0.0));
    EXPECT_EQ(p.accelerations, std::vector<double>(6, 0.0));
  }
  checkRetimed(before, traj, 0, 2, true, scaledLimits(1.0, 1.0, 1.0 + 10 * 0.001));
}

TEST_F(QuinticArm, EqualPositionsCompressToTheFloor)
{
  auto traj = makeTrajectory(armJoints(), std::vector<std::vector<double>>(4, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}));
  const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, Options{}, {});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.debug["phase1_iterations"], 0);
  EXPECT_DOUBLE_EQ(r.debug["global_compression_scale"].get<double>(), 0.3 + 0.7 / std::pow(2.0, 20));
  EXPECT_NEAR(r.debug["total_time_sec"].get<double>(), 3 * 0.001, 1e-12);
}

TEST_F(QuinticArm, FailuresKeepTheTrajectoryAndTheirReportShape)
{
  const auto good = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.4, 0, 0, 0, 0, 0}, {0.8, 0, 0, 0, 0, 0}});
  struct Case
  {
    std::string name;
    bool null_model;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
      {"null model", true, {}, "robot model or joint model group is null"},
      {"no names", false, [](auto& t) { t.joint_names.clear(); }, "trajectory must contain joint names and at least 2 points"},
      {"one point", false, [](auto& t) { t.points.resize(1); }, "trajectory must contain joint names and at least 2 points"},
      {"short point", false, [](auto& t) { t.points[1].positions.push_back(0); },
       "point 1 position size does not match joint_names"},
      {"NaN", false, [](auto& t) { t.points[2].positions[1] = std::nan(""); }, "point 2 position 1 is not finite"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto traj = good;
    if (c.spoil)
      c.spoil(traj);
    const auto before = traj;
    const auto r = FollowJointsQuinticTiming::retime(traj, c.null_model ? nullptr : model_, group_, Options{}, {});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.debug["message"], c.message);
    EXPECT_FALSE(r.debug.contains("phase1_iterations"));
    EXPECT_EQ(r.debug.size(), 11u);
    ASSERT_EQ(traj.points.size(), before.points.size());
    for (std::size_t k = 0; k < traj.points.size(); ++k)
    {
      EXPECT_EQ(traj.points[k].time_from_start, before.points[k].time_from_start);
      EXPECT_TRUE(traj.points[k].velocities.empty());
      EXPECT_TRUE(traj.points[k].accelerations.empty());
    }
  }

  // Give-up: the move cannot fit even at the longest duration.
  auto traj = good;
  Options o;
  o.max_dt_sec = 0.01;
  o.max_iterations = 1;
  const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, o, {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "follow_joints quintic timing did not satisfy constraints");
  EXPECT_FALSE(r.debug.contains("message"));
  EXPECT_EQ(r.debug["phase1_iterations"], 200);
  EXPECT_EQ(r.debug["max_iterations"], 1);
  EXPECT_EQ(traj, good);

  traj.joint_names[0] = "nope";
  EXPECT_THROW(FollowJointsQuinticTiming::retime(traj, model_, group_, Options{}, {}), moveit::Exception);
}

TEST_F(QuinticArm, ScalingsAreClampedLikeTheirNeighbours)
{
  const auto base = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.3, 0.1, 0, 0, 0, 0}, {0.5, 0.3, 0, 0, 0, 0}});
  auto report = [&](double vs, const std::vector<double>& acc) {
    auto traj = base;
    Options o;
    o.velocity_scaling = vs;
    o.acceleration_limits = acc;
    auto d = FollowJointsQuinticTiming::retime(traj, model_, group_, o, {}).debug;
    d.erase("elapsed_ms");
    d.erase("velocity_scaling");
    return d;
  };
  auto total = [&](double vs, const std::vector<double>& acc) { return report(vs, acc)["total_time_sec"].get<double>(); };
  EXPECT_EQ(total(2.0, {}), total(1.0, {}));
  // 0.001 of the joint speed cannot cover the move within 10 s segments: the
  // same give-up report for every value that clamps to it.
  EXPECT_EQ(report(0.0, {}), report(0.001, {}));
  EXPECT_EQ(report(-1.0, {}), report(0.001, {}));
  EXPECT_EQ(report(std::nan(""), {}), report(0.001, {}));
  EXPECT_EQ(report(0.001, {})["message"], nullptr);
  EXPECT_EQ(total(1.0, {50, 50, 50, 50, 50}), total(1.0, {}));
  // Above the arm's own limits a caller's acceleration limit is the arm's.
  EXPECT_EQ(total(1.0, {50, 50, 50, 50, 50, 50}), total(1.0, {}));
}

TEST_F(QuinticArm, RandomTrajectoriesRespectEveryLimitBetweenThePoints)
{
  std::mt19937 rng(777);
  std::uniform_real_distribution<double> scale(0.1, 1.0);
  for (int trial = 0; trial < 16; ++trial)
  {
    SCOPED_TRACE(trial);
    const std::size_t n = 2 + trial % 7;
    const auto before = randomArmTrajectory(rng, n, trial % 3 == 0 ? 0.8 : 0.25);
    auto traj = before;
    Options o;
    o.velocity_scaling = scale(rng);
    o.acceleration_scaling = scale(rng);
    o.max_link6_linear_velocity_mps = trial % 4 == 1 ? 0.3 : 0.0;
    o.max_link6_angular_velocity_radps = trial % 4 == 2 ? 1.0 : 0.0;
    const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, o, {});
    ASSERT_TRUE(r.success) << r.message << " " << r.debug.dump();
    CheckLimits limits = scaledLimits(o.velocity_scaling, o.acceleration_scaling, 1.0 + 10 * o.tolerance);
    limits.link_linear = o.max_link6_linear_velocity_mps;
    limits.link_angular = o.max_link6_angular_velocity_radps;
    limits.link_substeps = o.samples_per_segment;
    checkRetimed(before, traj, 0, n, true, limits, model_, group_);
    EXPECT_EQ(traj.points.front().velocities, std::vector<double>(6, 0.0));
    EXPECT_EQ(traj.points.back().accelerations, std::vector<double>(6, 0.0));
  }
}

// ---------------------------------------------------------------- values that break the arithmetic

TEST_F(QuinticArm, NonFiniteOrOverflowingValuesFailAndLeaveTheTrajectoryUntouched)
{
  const auto arm = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.3, 0.1, 0, 0, 0, 0}, {0.5, 0.3, 0, 0, 0, 0}});
  auto huge = arm;
  huge.points[1].positions[2] = 1e308;
  huge.points[2].positions[2] = -1e308;
  struct Case
  {
    std::string name;
    const trajectory_msgs::msg::JointTrajectory* trajectory;
    std::function<void(Options&)> set;
    std::string message;
  };
  const std::vector<Case> cases{
      {"infinite shortest duration", &arm,
       [](Options& o) { o.min_dt_sec = std::numeric_limits<double>::infinity(); },
       "segment 0 duration is not finite"},
      {"step beyond the double range", &huge, [](Options&) {},
       "point 2 position 2 differs from the previous point by a non-finite amount"},
      {"durations whose powers overflow", &arm, [](Options& o) { o.min_dt_sec = 1e200; },
       "the spline evaluation produced a non-finite value"},
      {"times beyond the seconds field", &arm, [](Options& o) { o.min_dt_sec = 1e50; },
       "point 1 time_from_start of "},
      {"times past 68 years", &arm, [](Options& o) { o.min_dt_sec = 2e9; }, "point 2 time_from_start of "},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto traj = *c.trajectory;
    Options o;
    c.set(o);
    const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, o, {});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << r.message;
    EXPECT_EQ(traj, *c.trajectory);
  }
}

TEST_F(QuinticArm, GivenAccelerationLimitsAreScaledLikeTheModelsOwn)
{
  std::mt19937 rng(43);
  const std::vector<double> given{4, 4, 4, 6, 6, 6};
  for (int trial = 0; trial < 3; ++trial)
  {
    SCOPED_TRACE(trial);
    const auto before = randomArmTrajectory(rng, 2 + 2 * trial, 0.6);
    auto traj = before;
    Options o;
    o.acceleration_scaling = 0.4;
    o.acceleration_limits = given;
    const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, o, {});
    ASSERT_TRUE(r.success) << r.message;
    CheckLimits limits = scaledLimits(1.0, 1.0, 1.0 + 10 * o.tolerance);
    for (std::size_t j = 0; j < 6; ++j)
      limits.acceleration[j] = 0.4 * given[j];
    const auto seen = checkRetimed(before, traj, 0, traj.points.size(), true, limits);
    EXPECT_GT(std::max(seen.joint_velocity, seen.joint_acceleration), 0.8);
  }
}

// The result counts as success up to ten times the tolerance, and only so far.
TEST_F(QuinticArm, SuccessAllowsTenTimesTheToleranceAndNoMore)
{
  // A rest-to-rest quintic over 0.5 rad peaks at 10/sqrt(3) * 0.5 / T^2 in
  // acceleration; joint 1 may take 8 rad/s^2. The longest duration allowed
  // leaves an excess of 0.4 %: more than the tolerance, less than ten times it.
  const double needed = std::sqrt(10.0 / std::sqrt(3.0) * 0.5 / 8.0);
  auto traj = makeTrajectory(armJoints(), {{0, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}});
  Options o;
  o.max_dt_sec = needed / std::sqrt(1.004);
  const auto r = FollowJointsQuinticTiming::retime(traj, model_, group_, o, {});
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "follow_joints quintic timing succeeded");
  EXPECT_NEAR(r.debug["max_error"].get<double>(), 0.004, 1e-4);
  // At a scaling of 1 the excess would pass the arm's own limit: the
  // duration written is the one that reaches it and no more.
  EXPECT_NEAR(seconds(traj.points[1].time_from_start), needed, 1e-8);

  // A check that sees the link jump once the first phase has converged (as a
  // setter with a fault would) leaves every later evaluation far beyond ten
  // times the tolerance: the durations are written, the result is a failure.
  std::mt19937 rng(8);
  const auto before = randomArmTrajectory(rng, 5, 0.3);
  Options limited;
  limited.max_link6_linear_velocity_mps = 0.5;
  limited.max_dt_sec = 2.0;
  std::size_t calls = 0;
  std::size_t healthy_calls = std::numeric_limits<std::size_t>::max();
  const auto setter = [&](const std::vector<double>& q, moveit::core::RobotState& state) {
    std::vector<double> values = q;
    if (calls++ >= healthy_calls)
      values[0] += calls % 2 == 0 ? 0.5 : -0.5;
    state.setJointGroupPositions(group_, values);
    state.update();
    return true;
  };
  auto first = before;
  const auto healthy = FollowJointsQuinticTiming::retime(first, model_, group_, limited, setter);
  ASSERT_TRUE(healthy.success) << healthy.message;
  // Every evaluation of the first phase samples every segment at N + 1 points.
  const std::size_t per_evaluation = 4 * (static_cast<std::size_t>(limited.samples_per_segment) + 1);
  healthy_calls = (healthy.debug["phase1_iterations"].get<std::size_t>() + 1) * per_evaluation;
  calls = 0;
  auto second = before;
  const auto faulty = FollowJointsQuinticTiming::retime(second, model_, group_, limited, setter);
  EXPECT_FALSE(faulty.success);
  EXPECT_EQ(faulty.message, "follow_joints quintic timing approximately converged");
  EXPECT_GT(faulty.debug["max_error"].get<double>(), 10 * limited.tolerance);
  EXPECT_EQ(second.points[1].velocities.size(), 6u);
}

// The local compression asks whether a window of segments stays within its
// limits. The evaluator answers without sampling what cannot change the
// answer (the segments after the first one over, velocities a bound clears,
// link steps bounded from a segment's last exact sampling, which goes stale
// as the durations move on); every answer must still be the fresh
// evaluation's own. Durations are brought near the limits first so that the
// answers are mixed, on the arm and on a chain with rotated origins, a
// slanted axis, an offset tip and a chain joint outside the group.
TEST_F(QuinticArm, WindowAnswersEqualFreshEvaluations)
{
  const moveit::core::RobotModelPtr slanted = loadSlantedChain();
  ASSERT_TRUE(slanted);
  struct Case
  {
    std::string name;
    moveit::core::RobotModelPtr model;
    std::string group;
    std::string link;
    double linear;   // link limits, 0 = off
    double angular;
    bool setter;
    double acceleration = 1.0;  // scale of the acceleration limits: large, and the velocities bind
  };
  const std::vector<Case> cases{{"arm joints", model_, "xm_group", "link6", 0.0, 0.0, false},
                                {"arm velocity", model_, "xm_group", "link6", 0.0, 0.0, false, 30.0},
                                {"arm link", model_, "xm_group", "link6", 0.2, 0.6, false},
                                {"arm linear", model_, "xm_group", "link6", 0.25, 0.0, false},
                                {"arm loose link", model_, "xm_group", "link6", 2.0, 6.0, false},
                                {"arm link setter", model_, "xm_group", "link6", 0.2, 0.6, true},
                                {"slanted link", slanted, "g", "tip", 0.2, 0.7, false},
                                {"slanted angular", slanted, "g", "tip", 0.0, 0.8, false}};
  // The bound the link checks rest on: turning joint e by dq moves the
  // link's origin by at most reach_e |dq| and turns it by at most |dq|.
  for (const Case& c : {cases[2], cases[6]})
  {
    SCOPED_TRACE(c.name + " reach");
    const auto* group = c.model->getJointModelGroup(c.group);
    ASSERT_NE(group, nullptr);
    const std::vector<std::string> names = group->getVariableNames();
    detail::QuinticContext ctx;
    ctx.robot_model = c.model;
    ctx.group = group;
    ctx.options.fk_link = c.link;
    ctx.positions.assign(names.size(), std::vector<double>(2, 0.0));
    const auto reach = detail::linkReachBounds(ctx);
    ASSERT_EQ(reach.size(), names.size());
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> angle(-3.0, 3.0), nudge(-0.05, 0.05);
    moveit::core::RobotState a(c.model), b(c.model);
    double tightest = 0.0;
    for (int trial = 0; trial < 2000; ++trial)
    {
      double move = 0.0, turn = 0.0;
      for (const auto& [joint, r] : reach)
      {
        const double q = angle(rng);
        const double dq = trial % 2 == 0 ? nudge(rng) : angle(rng) - q;
        a.setVariablePosition(names[joint], q);
        b.setVariablePosition(names[joint], q + dq);
        move += r * std::fabs(dq);
        turn += std::fabs(dq);
      }
      a.update();
      b.update();
      const Eigen::Isometry3d& pa = a.getGlobalLinkTransform(c.link);
      const Eigen::Isometry3d& pb = b.getGlobalLinkTransform(c.link);
      const double moved = (pb.translation() - pa.translation()).norm();
      ASSERT_LE(moved, move + 1e-12) << trial;
      ASSERT_LE(detail::rotationAngle(pa.linear(), pb.linear()), turn + 1e-7) << trial;
      tightest = std::max(tightest, moved / move);
    }
    // Not vacuous: some motions come near the bound.
    EXPECT_GT(tightest, 0.5);
  }

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto* group = c.model->getJointModelGroup(c.group);
    ASSERT_NE(group, nullptr);
    const std::vector<std::string> names = group->getVariableNames();
    const std::size_t joints = names.size();
    std::mt19937 rng(71);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    detail::QuinticContext ctx;
    ctx.robot_model = c.model;
    ctx.group = group;
    ctx.options.fk_link = c.link;
    ctx.options.max_link6_linear_velocity_mps = c.linear;
    ctx.options.max_link6_angular_velocity_radps = c.angular;
    if (c.setter)
      ctx.state_setter = [names](const std::vector<double>& q, moveit::core::RobotState& state) {
        for (std::size_t i = 0; i < names.size(); ++i)
          state.setVariablePosition(names[i], q[i]);
        state.update();
        return true;
      };
    else
      for (std::size_t j = 0; j < joints; ++j)
        ctx.group_order.push_back(j);
    const std::size_t points = 24;
    ctx.positions.assign(joints, std::vector<double>(points, 0.0));
    for (std::size_t j = 0; j < joints; ++j)
    {
      ctx.velocity_limits.push_back(1.0 + unit(rng));
      ctx.acceleration_limits.push_back((2.0 + 2.0 * unit(rng)) * c.acceleration);
      for (std::size_t k = 1; k < points; ++k)
        ctx.positions[j][k] = ctx.positions[j][k - 1] + 0.4 * (unit(rng) - 0.5);
    }
    // Durations at which the largest ratio is about 1.
    std::vector<double> dur(points - 1);
    for (auto& d : dur)
      d = 0.2 + 0.3 * unit(rng);
    for (int round = 0; round < 12; ++round)
    {
      const double ratio = detail::evaluateQuinticSegments(ctx, dur).max_constraint_ratio;
      for (auto& d : dur)
        d *= std::sqrt(ratio);
    }
    const double tol = 1e-6;
    detail::QuinticEvaluator evaluator(ctx);
    detail::QuinticEvaluation scratch;
    evaluator.evaluate(dur, scratch);
    const std::size_t w = 4;
    int passed = 0, failed = 0;
    for (int step = 0; step < 300; ++step)
    {
      std::vector<double> trial = dur;
      const std::size_t i = static_cast<std::size_t>(unit(rng) * static_cast<double>(dur.size())) % dur.size();
      // Mostly small changes, as a bisection makes; some large ones that
      // reshape the neighbours' paths.
      trial[i] = dur[i] * (step % 3 == 0 ? 0.4 + 2.0 * unit(rng) : 0.7 + 0.8 * unit(rng));
      const std::size_t first = i >= w ? i - w : 0;
      const std::size_t last = std::min(i + w, dur.size() - 1) + 1;
      bool non_finite = false;
      const bool answer = evaluator.windowWithinLimits(trial, first, last, i, tol, scratch, non_finite);
      const auto fresh = detail::evaluateQuinticSegments(ctx, trial, first, last);
      ASSERT_EQ(answer, tol > fresh.max_error) << step << " " << fresh.max_constraint_ratio;
      ASSERT_EQ(non_finite, !fresh.finite) << step;
      (answer ? passed : failed) += 1;
      // Sometimes the change stays: later windows meet segments whose last
      // exact sampling belongs to other durations.
      if (step % 4 == 0)
        dur = trial;
      if (step % 50 == 0)
      {
        detail::QuinticEvaluation full;
        evaluator.evaluate(dur, full);
        const auto expected = detail::evaluateQuinticSegments(ctx, dur);
        ASSERT_EQ(full.segment_errors, expected.segment_errors);
        ASSERT_EQ(full.max_constraint_ratio, expected.max_constraint_ratio);
        ASSERT_EQ(full.max_link6_linear_velocity_ratio, expected.max_link6_linear_velocity_ratio);
        ASSERT_EQ(full.max_link6_angular_velocity_ratio, expected.max_link6_angular_velocity_ratio);
      }
    }
    EXPECT_GT(passed, 15);
    EXPECT_GT(failed, 15);
  }
}
