// The time parameterizations against an independent checker: the stored
// waypoints (values and finite differences) and the motion each one promises
// between them (two constant-acceleration halves for the parabolic one, the
// cubic Hermite segment for the spline one, the blended path for the
// time-optimal one), sampled densely and differentiated numerically.

#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/iterative_spline_parameterization.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>

#include "trajectory_test_models.h"

namespace
{
using moveit::core::RobotState;
using robot_trajectory::RobotTrajectory;
using Path = std::vector<std::vector<double>>;

// Both spline entries use the same class and differ just in the constructor flag that make()
// passes. A new entry needs a case in name() and make(), a place in ALL, and a branch in
// checkResult(), which otherwise treats an unknown algorithm as a cubic Hermite motion.
enum class Algo
{
  PARABOLIC,
  SPLINE,
  SPLINE_NO_ADDED_POINTS,
  TIME_OPTIMAL
};

const char* name(Algo a)
{
  switch (a)
  {
    case Algo::PARABOLIC:
      return "parabolic";
    case Algo::SPLINE:
      return "spline";
    case Algo::SPLINE_NO_ADDED_POINTS:
      return "spline(no added points)";
    case Algo::TIME_OPTIMAL:
      return "time-optimal";
  }
  return "?";
}

// Shared by make() and checkResult(). The checker rebuilds the blended path with this value and
// expects the same duration to 1e-9, so the two uses must not drift apart.
constexpr double TOTG_TOLERANCE = 0.1;

// Builds a fresh instance on each call, so no state carries over between runs. The nullptr at the
// end is reached just for a value outside the enum, and callers dereference the result without
// testing it.
std::unique_ptr<trajectory_processing::TimeParameterization> make(Algo a)
{
  switch (a)
  {
    case Algo::PARABOLIC:
      return std::make_unique<trajectory_processing::IterativeParabolicTimeParameterization>(100, 0.01);
    case Algo::SPLINE:
      return std::make_unique<trajectory_processing::IterativeSplineParameterization>(true);
    case Algo::SPLINE_NO_ADDED_POINTS:
      return std::make_unique<trajectory_processing::IterativeSplineParameterization>(false);
    case Algo::TIME_OPTIMAL:
      return std::make_unique<trajectory_processing::TimeOptimalTrajectoryGeneration>(TOTG_TOLERANCE, 0.1, 0.001);
  }
  return nullptr;
}

const Algo ALL[] = { Algo::PARABOLIC, Algo::SPLINE, Algo::SPLINE_NO_ADDED_POINTS, Algo::TIME_OPTIMAL };

// Index j means the j-th active joint of the group. Path columns and the columns in Timed are
// indexed the same way, so the checkers rely on one variable per active joint and on the same
// joint order everywhere.
struct Limits
{
  std::vector<double> v;
  std::vector<double> a;
};

// Read straight from the bounds, with the documented defaults.
Limits limitsOf(const moveit::core::JointModelGroup* group, double vs = 1.0, double as = 1.0)
{
  Limits l;
  for (const moveit::core::JointModel* j : group->getActiveJointModels())
  {
    // Reads variable 0 alone, which fits joints with a single variable.
    const auto& b = j->getVariableBounds()[0];
    // With unequal bounds the smaller magnitude counts, because the checks compare absolute
    // values: -2 to 3 gives 2. The scale applies to the 1.0 default as well.
    l.v.push_back(vs * (b.velocity_bounded_ ? std::min(std::fabs(b.min_velocity_), std::fabs(b.max_velocity_)) : 1.0));
    l.a.push_back(as * (b.acceleration_bounded_ ? std::min(std::fabs(b.min_acceleration_), std::fabs(b.max_acceleration_)) :
                                                  1.0));
  }
  return l;
}

RobotTrajectory makeTrajectory(const moveit::core::RobotModelConstPtr& model, const moveit::core::JointModelGroup* group,
                               const Path& path)
{
  // Each waypoint gets a duration of 0.0, so whatever times are found later come from the
  // algorithm under test. Joints outside the group stay at their default values.
  RobotTrajectory t(model, group);
  RobotState s(model);
  s.setToDefaultValues();
  for (const auto& q : path)
  {
    s.setJointGroupPositions(group, q);
    t.addSuffixWayPoint(s, 0.0);
  }
  return t;
}

// Shortest rest-to-rest time over distance d with speed v and acceleration a.
double restToRest(double d, double v, double a)
{
  d = std::fabs(d);
  // Speeding up to v and braking again covers v * v / a. A longer distance adds a cruise at v, a
  // shorter one never reaches v. With v = a = 1, d = 2 takes 2 + 1 = 3 s and d = 0.25 takes 2 *
  // 0.5 = 1 s. At d = v * v / a both formulas give 2 * v / a.
  return d > v * v / a ? d / v + v / a : 2.0 * std::sqrt(d / a);
}

// A bound no motion through the path can beat: per joint, its total travel at
// full speed, and its net travel from rest to rest.
double lowerBound(const Path& path, const Limits& l)
{
  // The joints move at the same time, so the bound is the largest over the joints, not their sum.
  // The path must hold at least one point; a single point gives 0.
  double bound = 0.0;
  for (std::size_t j = 0; j < l.v.size(); ++j)
  {
    double travel = 0.0;
    for (std::size_t i = 1; i < path.size(); ++i)
      travel += std::fabs(path[i][j] - path[i - 1][j]);
    // Neither term is enough alone. For a joint going 0, 1, 0 the net distance is 0 and gives no
    // bound, while its travel of 2 still does.
    bound = std::max({ bound, travel / l.v[j], restToRest(path.back()[j] - path.front()[j], l.v[j], l.a[j]) });
  }
  return bound;
}

double distanceToPolyline(const std::vector<double>& q, const Path& path)
{
  double best = std::numeric_limits<double>::infinity();
  // Raising the size to at least 2 makes the loop run once for a single point, which is then
  // treated as a segment of length zero. An empty path is not allowed, since path[0] is read
  // regardless.
  for (std::size_t i = 0; i + 1 < std::max<std::size_t>(path.size(), 2); ++i)
  {
    const auto& a = path[i];
    const auto& b = path.size() > 1 ? path[i + 1] : path[i];
    double ab2 = 0.0, t = 0.0;
    for (std::size_t j = 0; j < q.size(); ++j)
    {
      ab2 += (b[j] - a[j]) * (b[j] - a[j]);
      t += (q[j] - a[j]) * (b[j] - a[j]);
    }
    // Projects q onto the segment and clamps to its ends, so a point past the end is measured to
    // the end itself: on a segment from 0 to 1, q = 1.3 gives t = 1 and distance 0.3. Repeated
    // waypoints have ab2 = 0 and would divide by zero without the test.
    t = ab2 > 0.0 ? std::clamp(t / ab2, 0.0, 1.0) : 0.0;
    double d2 = 0.0;
    for (std::size_t j = 0; j < q.size(); ++j)
      d2 += std::pow(q[j] - (a[j] + t * (b[j] - a[j])), 2);
    best = std::min(best, std::sqrt(d2));
  }
  return best;
}

// Allowed excess from rounding only.
constexpr double REL = 1e-6;
// Added to the relative margin, whose share shrinks with the limit, so that small limits still
// leave room for rounding.
constexpr double ABS = 1e-9;

// Checks the sampled positions p(t) of a motion of duration T: numeric
// velocities and accelerations within the limits.
void checkSampled(const std::function<std::vector<double>(double)>& p, double duration, const Limits& l,
                  const std::string& what)
{
  // A motion of no length, such as a single point, would make dt zero and the divisions below
  // meaningless.
  if (duration <= 0.0)
    return;
  // A finer grid is not simply better: the second difference is divided by dt * dt, so halving dt
  // makes its rounding error four times as large. That is also why the acceleration check below
  // has a wider margin than the velocity check.
  const int samples = 20000;
  const double dt = duration / samples;
  std::vector<double> prev2, prev = p(0.0);
  double worst_v = 0.0, worst_a = 0.0;
  for (int k = 1; k <= samples; ++k)
  {
    const std::vector<double> cur = p(k * dt);
    for (std::size_t j = 0; j < l.v.size(); ++j)
    {
      // Stored as a share of the joint's own limit, so one number covers joints with very
      // different limits and 1.0 means exactly at the limit.
      worst_v = std::max(worst_v, std::fabs(cur[j] - prev[j]) / dt / l.v[j]);
      // A second difference needs three samples, so it starts at k = 2. It also exposes velocity
      // jumps: a step of 0.01 in velocity with dt = 1e-4 appears as an acceleration of about 100.
      if (!prev2.empty())
        worst_a = std::max(worst_a, std::fabs(cur[j] - 2 * prev[j] + prev2[j]) / (dt * dt) / l.a[j]);
    }
    // Shift the older sample first; in the other order both would hold cur and the second
    // difference would collapse into a first difference.
    prev2 = prev;
    prev = cur;
  }
  // Tested once after the loop, so a bad motion reports its worst ratio instead of thousands of
  // failures.
  EXPECT_LE(worst_v, 1.0 + REL) << what << ": sampled velocity over the limit";
  EXPECT_LE(worst_a, 1.0 + 1e-4) << what << ": sampled acceleration over the limit";
}

// One row per waypoint and one column per active joint. The Path type is reused here for
// velocities and accelerations; t counts from the start of the trajectory.
struct Timed
{
  std::vector<double> t;
  Path q, v, a;
};

Timed extract(const RobotTrajectory& traj)
{
  Timed out;
  const auto* group = traj.getGroup();
  for (std::size_t i = 0; i < traj.getWayPointCount(); ++i)
  {
    const RobotState& w = traj.getWayPoint(i);
    std::vector<double> q, v, a;
    for (const auto* j : group->getActiveJointModels())
    {
      // The index refers to the whole robot state, not to the group, which is why the state's
      // variable accessors are used with it.
      const int idx = j->getFirstVariableIndex();
      q.push_back(w.getVariablePosition(idx));
      v.push_back(w.getVariableVelocity(idx));
      a.push_back(w.getVariableAcceleration(idx));
    }
    out.t.push_back(traj.getWayPointDurationFromStart(i));
    out.q.push_back(q);
    out.v.push_back(v);
    out.a.push_back(a);
  }
  return out;
}

// The parabolic model: velocity v0 -> w (middle) -> v1, linear in time.
double parabolicPosition(double q0, double q1, double v0, double v1, double h, double tau)
{
  // The two halves together cover h * (v0 + 2 * w + v1) / 4; setting this equal to q1 - q0 gives
  // w. From 0 to 1 at rest on both ends with h = 2, w is 1, the midpoint is 0.5 and the
  // accelerations are +1 and -1. h must be positive.
  const double w = 2.0 * (q1 - q0) / h - 0.5 * (v0 + v1);
  const double half = 0.5 * h;
  if (tau <= half)
    return q0 + v0 * tau + 0.5 * (w - v0) / half * tau * tau;
  // Mean velocity of the first half times its length. The first formula gives the same value at
  // tau = half, so the position has no jump there.
  const double mid = q0 + 0.5 * (v0 + w) * half;
  const double r = tau - half;
  return mid + w * r + 0.5 * (v1 - w) / half * r * r;
}

double hermitePosition(double q0, double q1, double v0, double v1, double h, double tau)
{
  // The cubic is written for s from 0 to 1, so the end velocities must be multiplied by h to get
  // back to real time. From 0 to 1 at rest with h = 2, tau = 1 gives s = 0.5 and position 0.5.
  const double s = tau / h;
  const double h00 = 2 * s * s * s - 3 * s * s + 1, h10 = s * s * s - 2 * s * s + s;
  const double h01 = -2 * s * s * s + 3 * s * s, h11 = s * s * s - s * s;
  return h00 * q0 + h10 * h * v0 + h01 * q1 + h11 * h * v1;
}

// Everything a timed trajectory must satisfy, for the path it was made from.
void checkResult(Algo algo, const RobotTrajectory& traj, const Path& input, const Limits& l, const std::string& what)
{
  const std::string w = std::string(name(algo)) + ", " + what;
  const Timed r = extract(traj);
  const std::size_t n = r.t.size();
  // The front() and back() calls below need a point. A failed ASSERT leaves this function but not
  // the calling test, which goes on with its next case.
  ASSERT_GE(n, 1u) << w;
  const std::size_t dof = l.v.size();

  EXPECT_EQ(traj.getWayPointDurationFromPrevious(0), 0.0) << w;
  for (std::size_t i = 0; i < n; ++i)
  {
    EXPECT_TRUE(traj.getWayPoint(i).hasVelocities()) << w << " point " << i;
    EXPECT_TRUE(traj.getWayPoint(i).hasAccelerations()) << w << " point " << i;
    if (i > 0)
    {
      // The finite differences below divide by these steps, so a repeated time is reported here
      // under its own message.
      EXPECT_GT(r.t[i], r.t[i - 1]) << w << ": times must strictly increase at " << i;
    }
  }
  for (std::size_t j = 0; j < dof; ++j)
  {
    // Compared exactly: the motion must begin and end at rest with a stored zero, not a small
    // remainder.
    EXPECT_EQ(r.v.front()[j], 0.0) << w;
    EXPECT_EQ(r.v.back()[j], 0.0) << w;
    // Just the two ends are compared with the input, because the time-optimal algorithm resamples
    // the inner points and the spline one may add some.
    EXPECT_NEAR(r.q.front()[j], input.front()[j], 1e-12) << w << ": start moved";
    EXPECT_NEAR(r.q.back()[j], input.back()[j], 1e-12) << w << ": goal moved";
  }

  // Stored values and their finite differences.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < dof; ++j)
    {
      EXPECT_LE(std::fabs(r.v[i][j]), l.v[j] * (1 + REL) + ABS) << w << " v at " << i << " joint " << j;
      EXPECT_LE(std::fabs(r.a[i][j]), l.a[j] * (1 + REL) + ABS) << w << " a at " << i << " joint " << j;
      if (i == 0)
        continue;
      const double h = r.t[i] - r.t[i - 1];
      // The mean velocity over a segment cannot exceed the limit if the velocity itself never
      // does, so this catches steps that are too short even when the stored velocities look fine.
      EXPECT_LE(std::fabs(r.q[i][j] - r.q[i - 1][j]) / h, l.v[j] * (1 + REL) + ABS) << w << " slope at " << i;
      EXPECT_LE(std::fabs(r.v[i][j] - r.v[i - 1][j]) / h, l.a[j] * (1 + REL) + ABS) << w << " dv/dt at " << i;
      if (i + 1 < n)
      {
        const double h2 = r.t[i + 1] - r.t[i];
        // Change of slope divided by the time between the middles of the two segments, which
        // allows for unequal steps. Positions 0, 1, 4 at times 0, 1, 2 have slopes 1 and 3 and
        // give 2 * 2 / 2 = 2, the acceleration of t * t.
        const double second = 2.0 * ((r.q[i + 1][j] - r.q[i][j]) / h2 - (r.q[i][j] - r.q[i - 1][j]) / h) / (h + h2);
        EXPECT_LE(std::fabs(second), l.a[j] * (1 + REL) + 1e-6) << w << " second difference at " << i;
      }
    }

  // The motion between the waypoints.
  const double duration = r.t.back();
  // The resampled waypoints do not determine the motion between them, so it is built again from
  // the input with the same tolerance and limits. The duration comparison ties that motion to the
  // stored trajectory before it is sampled.
  if (algo == Algo::TIME_OPTIMAL)
  {
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_LE(distanceToPolyline(r.q[i], input), TOTG_TOLERANCE + 1e-6) << w << ": off the path at " << i;
    std::list<Eigen::VectorXd> pts;
    for (const auto& q : input)
      pts.push_back(Eigen::Map<const Eigen::VectorXd>(q.data(), static_cast<Eigen::Index>(q.size())));
    // The namespace is needed because plain Path in this file is the alias for a table of joint
    // values.
    const trajectory_processing::Path path(pts, TOTG_TOLERANCE);
    const trajectory_processing::Trajectory motion(
        path, Eigen::Map<const Eigen::VectorXd>(l.v.data(), static_cast<Eigen::Index>(dof)),
        Eigen::Map<const Eigen::VectorXd>(l.a.data(), static_cast<Eigen::Index>(dof)));
    ASSERT_TRUE(motion.isValid()) << w;
    // A single stored waypoint has duration 0, so there is no timing to compare.
    if (n > 1)
    {
      EXPECT_NEAR(motion.getDuration(), duration, 1e-9) << w;
    }
    checkSampled(
        [&](double t) {
          const Eigen::VectorXd q = motion.getPosition(t);
          return std::vector<double>(q.data(), q.data() + q.size());
        },
        motion.getDuration(), l, w + " (path)");
    return;
  }
  if (algo == Algo::SPLINE || algo == Algo::SPLINE_NO_ADDED_POINTS)
  {
    // Consecutive Hermite segments must meet with the stored accelerations (one C2 spline).
    for (std::size_t i = 0; i + 1 < n; ++i)
      for (std::size_t j = 0; j < dof; ++j)
      {
        const double h = r.t[i + 1] - r.t[i];
        const double dq = r.q[i + 1][j] - r.q[i][j];
        // Second derivatives of the Hermite cubic at its two ends; dq = 1, h = 1 and zero end
        // velocities give 6 and -6. An inner waypoint is tested from both sides against one stored
        // value, so agreement means the acceleration is continuous there.
        const double a0 = (6 * dq / h - 4 * r.v[i][j] - 2 * r.v[i + 1][j]) / h;
        const double a1 = (-6 * dq / h + 2 * r.v[i][j] + 4 * r.v[i + 1][j]) / h;
        EXPECT_NEAR(a0, r.a[i][j], 1e-6 * (1 + std::fabs(a0))) << w << " spline start acc at " << i;
        EXPECT_NEAR(a1, r.a[i + 1][j], 1e-6 * (1 + std::fabs(a1))) << w << " spline end acc at " << i;
      }
  }
  auto model = [&](double t) {
    std::size_t i = 0;
    // Stops at the last segment, so the final time does not run past the table. It needs two
    // waypoints, which is why the call below is guarded by n > 1.
    while (i + 2 < n && r.t[i + 1] <= t)
      ++i;
    std::vector<double> q(dof);
    const double h = r.t[i + 1] - r.t[i];
    // Rounding in k * dt can put the last sample slightly past the end; the clamp keeps it on the
    // segment.
    const double tau = std::clamp(t - r.t[i], 0.0, h);
    for (std::size_t j = 0; j < dof; ++j)
      q[j] = algo == Algo::PARABOLIC ?
                 parabolicPosition(r.q[i][j], r.q[i + 1][j], r.v[i][j], r.v[i + 1][j], h, tau) :
                 hermitePosition(r.q[i][j], r.q[i + 1][j], r.v[i][j], r.v[i + 1][j], h, tau);
    return q;
  };
  if (n > 1)
    checkSampled(model, duration, l, w + " (model)");
}

// ----------------------------------------------------------------------------- paths on the test arm

Path line(const std::vector<double>& a, const std::vector<double>& b, int points)
{
  // Needs at least two points because of the division by points - 1. Five points from 0 to 1 give
  // 0, 0.25, 0.5, 0.75, 1.
  Path p;
  for (int i = 0; i < points; ++i)
  {
    std::vector<double> q(a.size());
    for (std::size_t j = 0; j < a.size(); ++j)
      q[j] = a[j] + (b[j] - a[j]) * i / (points - 1);
    p.push_back(q);
  }
  return p;
}

Path concat(Path a, const Path& b)
{
  // Drops the first point of b, which is expected to equal the last of a; keeping it would double
  // the corner. Two lines of 5 points join to 9. b must not be empty.
  a.insert(a.end(), b.begin() + 1, b.end());
  return a;
}

struct PathCase
{
  std::string name;
  Path path;
};

// Each row has six values, one for each arm joint. The names end up in the failure messages.
std::vector<PathCase> armCases()
{
  const std::vector<double> o(6, 0.0);
  const std::vector<double> x = { 1.0, 0, 0, 0, 0, 0 };
  const std::vector<double> xy = { 1.0, 1.0, 0, 0, 0, 0 };
  std::vector<PathCase> cases = {
    { "straight line", line({ -1, -0.5, 0.2, 1, -1, 2 }, { 1, 0.5, 1.2, -1, 1, -2 }, 10) },
    { "two points", { o, { 0.5, -0.3, 0.2, 1.0, 0.1, 2.0 } } },
    { "sharp 90 degree corner", concat(line(o, x, 5), line(x, xy, 5)) },
    { "corner without inner points", { o, x, xy } },
    { "reversal", { o, x, o } },
    { "reversal of all joints", concat(line(o, { 1, 1, 1, 1, 1, 1 }, 4), line({ 1, 1, 1, 1, 1, 1 }, o, 4)) },
    { "single point", { x } },
    { "two identical points", { x, x } },
    { "very short path", { o, { 1e-4, 0, 0, 0, 0, 0 } } },
    { "very short steps", line(o, { 0.002, 0.002, 0, 0, 0, 0 }, 5) },
  };
  // Zigzag of sharp turns and a long wandering path.
  Path zig;
  // The second joint flips on each point while the fifth runs through 0, 0.2, 0.4, so the pattern
  // of turns repeats after six points.
  for (int i = 0; i < 12; ++i)
    zig.push_back({ 0.1 * i, (i % 2) ? 0.3 : -0.3, 0, 0, (i % 3) * 0.2, 0 });
  cases.push_back({ "zigzag", zig });
  // The seed makes runs repeatable with one standard library; the standard does not fix the
  // algorithm of uniform_real_distribution, so another library may walk a different path.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> step(-0.4, 0.4);
  Path walk = { o };
  for (int i = 0; i < 150; ++i)
  {
    std::vector<double> q = walk.back();
    for (double& v : q)
      v += step(rng);
    walk.push_back(q);
  }
  cases.push_back({ "very long path", walk });
  return cases;
}

// Each test gets its own freshly loaded model. The group pointer does not own anything and is
// valid just as long as model_ lives. If the group is missing, the fatal failure in SetUp keeps
// the test body from running.
class TimeParameterizationTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    model_ = trajectory_test::loadArm();
    group_ = model_->getJointModelGroup("xm_group");
    ASSERT_NE(group_, nullptr);
  }
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
};

// Pins the numbers that the straight-line test below writes out by hand, so a changed limits file
// fails here with a clear cause.
TEST_F(TimeParameterizationTest, ArmLimitsComeFromTheJointLimitsFile)
{
  const Limits l = limitsOf(group_);
  EXPECT_EQ(l.a, (std::vector<double>{ 8.0, 7.0, 9.0, 18.0, 18.0, 25.0 }));
  EXPECT_EQ(l.v, (std::vector<double>{ 3.67, 3.32, 3.67, 6.98, 6.98, 10.47 }));
}

TEST_F(TimeParameterizationTest, PathTableKeepsEveryLimit)
{
  for (Algo algo : ALL)
    for (const PathCase& c : armCases())
      for (double scale : { 1.0, 0.3 })
      {
        // Made anew for each of the 4 * 12 * 2 = 96 runs, since computeTimeStamps changes the
        // trajectory it is given.
        RobotTrajectory t = makeTrajectory(model_, group_, c.path);
        ASSERT_TRUE(make(algo)->computeTimeStamps(t, scale, scale)) << name(algo) << ", " << c.name;
        const Limits l = limitsOf(group_, scale, scale);
        checkResult(algo, t, c.path, l, c.name + " at scale " + std::to_string(scale));
        // The limits alone would also accept timings of a different, shorter motion; this ties the
        // duration to the input path.
        EXPECT_GE(t.getDuration(), lowerBound(c.path, l) * (1 - 1e-9)) << name(algo) << ", " << c.name;
      }
}

TEST_F(TimeParameterizationTest, SeededRandomPathsKeepEveryLimit)
{
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> count(2, 25);
  std::uniform_real_distribution<double> step(-0.8, 0.8), scale(0.05, 1.0), coin(0.0, 1.0);
  for (int trial = 0; trial < 12; ++trial)
  {
    Path path = { std::vector<double>(6, 0.0) };
    const int n = count(rng);
    // Each of the six joints moves with chance 0.4, so a step moves nothing with chance 0.6^6,
    // about 5 percent. Repeated waypoints are therefore part of the input.
    for (int i = 1; i < n; ++i)
    {
      std::vector<double> q = path.back();
      // Mostly one or two joints at a time, which makes sharp turns.
      for (double& v : q)
        if (coin(rng) < 0.4)
          v += step(rng);
      path.push_back(q);
    }
    // Drawn once per trial, outside the algorithm loop, so all four algorithms get the same
    // problem. Separate draws also vary the ratio between the velocity and acceleration limits.
    const double vs = scale(rng), as = scale(rng);
    for (Algo algo : ALL)
    {
      RobotTrajectory t = makeTrajectory(model_, group_, path);
      ASSERT_TRUE(make(algo)->computeTimeStamps(t, vs, as));
      checkResult(algo, t, path, limitsOf(group_, vs, as), "random path " + std::to_string(trial));
    }
  }
}

TEST_F(TimeParameterizationTest, TimeOptimalIsNearTheBoundOnAStraightLine)
{
  // On a straight line every joint's limit maps to a path limit, and the
  // optimum is the path's trapezoid (or triangle) profile.
  for (double d : { 0.05, 2.0 })
  {
    const std::vector<double> a(6, 0.0);
    const std::vector<double> b = { d, -0.5 * d, 0, 0, 0, 0 };
    RobotTrajectory t = makeTrajectory(model_, group_, line(a, b, 7));
    ASSERT_TRUE(trajectory_processing::TimeOptimalTrajectoryGeneration().computeTimeStamps(t));
    const double length = std::hypot(d, 0.5 * d);
    // A joint's speed is the path speed times its share of the direction, so its limit is divided
    // by that share. The shares are 0.894 and 0.447, giving min(4.10, 7.42) for speed and
    // min(8.94, 15.65) for acceleration: the first joint decides both.
    const double path_v = std::min(3.67 / (d / length), 3.32 / (0.5 * d / length));
    const double path_a = std::min(8.0 / (d / length), 7.0 / (0.5 * d / length));
    const double optimum = restToRest(length, path_v, path_a);
    EXPECT_GE(t.getDuration(), optimum * (1 - 1e-9)) << d;
    EXPECT_LE(t.getDuration(), optimum * 1.01) << d;
    // Resampled every 0.1 s, the last step no longer.
    for (std::size_t i = 1; i + 1 < t.getWayPointCount(); ++i)
      EXPECT_NEAR(t.getWayPointDurationFromPrevious(i), 0.1, 1e-12);
    // The last step holds the remainder: a motion of 1.04 s would have ten steps of 0.1 s and one
    // of 0.04 s.
    EXPECT_LE(t.getWayPointDurationFromPrevious(t.getWayPointCount() - 1), 0.1 + 1e-12);
  }
}

TEST_F(TimeParameterizationTest, SplineAddsTwoPointsOnlyWhenAsked)
{
  const Path path = { std::vector<double>(6, 0.0), { 0.5, 0, 0, 0, 0, 0 }, { 0.5, 0.5, 0, 0, 0, 0 } };
  RobotTrajectory with = makeTrajectory(model_, group_, path);
  RobotTrajectory without = makeTrajectory(model_, group_, path);
  ASSERT_TRUE(trajectory_processing::IterativeSplineParameterization(true).computeTimeStamps(with));
  ASSERT_TRUE(trajectory_processing::IterativeSplineParameterization(false).computeTimeStamps(without));
  EXPECT_EQ(with.getWayPointCount(), 5u);
  EXPECT_EQ(without.getWayPointCount(), 3u);
  // The added points let the motion start and end without a jump in acceleration.
  for (const auto* j : group_->getActiveJointModels())
  {
    EXPECT_NEAR(with.getFirstWayPoint().getVariableAcceleration(j->getFirstVariableIndex()), 0.0, 1e-9);
    EXPECT_NEAR(with.getLastWayPoint().getVariableAcceleration(j->getFirstVariableIndex()), 0.0, 1e-9);
  }
  // The first joint is the one that moves in the first segment, so its starting acceleration shows
  // the jump that remains without the added points.
  EXPECT_GT(std::fabs(without.getFirstWayPoint().getVariableAcceleration("xm_joint1")), 1e-3);
}

TEST_F(TimeParameterizationTest, InvalidScalingFallsBackToFullSpeed)
{
  const Path path = { std::vector<double>(6, 0.0), { 0.5, 0.2, 0, 0, 0, 0 }, { 0.9, 0.9, 0, 0, 0, 0 } };
  for (Algo algo : ALL)
  {
    RobotTrajectory reference = makeTrajectory(model_, group_, path);
    ASSERT_TRUE(make(algo)->computeTimeStamps(reference, 1.0, 1.0));
    // Zero, negative, above one and not a number. NaN compares false with everything, so a range
    // test written as a rejection would let it through.
    for (double bad : { 0.0, -0.5, 1.5, std::nan("") })
    {
      RobotTrajectory t = makeTrajectory(model_, group_, path);
      ASSERT_TRUE(make(algo)->computeTimeStamps(t, bad, bad)) << name(algo) << " " << bad;
      EXPECT_DOUBLE_EQ(t.getDuration(), reference.getDuration()) << name(algo) << " " << bad;
    }
    RobotTrajectory slow = makeTrajectory(model_, group_, path);
    ASSERT_TRUE(make(algo)->computeTimeStamps(slow, 0.5, 0.5));
    // With both limits halved, a rest-to-rest move takes between sqrt(2), about 1.41, and 2 times
    // as long, so 1.3 leaves some room while still proving that a valid scale is applied.
    EXPECT_GT(slow.getDuration(), reference.getDuration() * 1.3) << name(algo);
  }
}

TEST_F(TimeParameterizationTest, RefusesWhatItCannotTime)
{
  const Path path = { std::vector<double>(6, 0.0), { 0.5, 0, 0, 0, 0, 0 } };
  for (Algo algo : ALL)
  {
    RobotTrajectory no_group(model_);
    RobotState s(model_);
    s.setToDefaultValues();
    no_group.addSuffixWayPoint(s, 0.0);
    no_group.addSuffixWayPoint(s, 0.0);
    EXPECT_FALSE(make(algo)->computeTimeStamps(no_group)) << name(algo);

    RobotTrajectory nan = makeTrajectory(model_, group_, path);
    // One NaN in the second waypoint, written straight into the stored state.
    nan.getWayPointPtr(1)->setVariablePosition("xm_joint2", std::nan(""));
    EXPECT_FALSE(make(algo)->computeTimeStamps(nan)) << name(algo);
    // A refusal must come before waypoints are added or resampled, so the caller still has the two
    // it passed in.
    EXPECT_EQ(nan.getWayPointCount(), 2u) << name(algo);

    RobotTrajectory zero_limit = makeTrajectory(model_, group_, path);
    // The first map holds velocity limits and the second acceleration limits. The first joint has
    // to move here, which no finite time allows at speed zero.
    EXPECT_FALSE(make(algo)->computeTimeStamps(zero_limit, { { "xm_joint1", 0.0 } }, {})) << name(algo);

    // Nothing to time counts as success, not as a refusal.
    RobotTrajectory empty(model_, group_);
    EXPECT_TRUE(make(algo)->computeTimeStamps(empty)) << name(algo);
  }
}

TEST_F(TimeParameterizationTest, LimitMapsOverrideTheModel)
{
  const Path path = { std::vector<double>(6, 0.0), { 0.5, 0.5, 0, 0, 0, 0 }, { 1.0, 0.0, 0.3, 0, 0, 0 } };
  for (Algo algo : ALL)
  {
    RobotTrajectory t = makeTrajectory(model_, group_, path);
    ASSERT_TRUE(make(algo)->computeTimeStamps(t, { { "xm_joint1", 0.4 } }, { { "xm_joint2", 0.9 } }));
    // Starts from the model's limits and replaces two entries, so the check also covers joints
    // missing from a map: the first joint keeps its acceleration limit and the second its velocity
    // limit.
    Limits l = limitsOf(group_);
    l.v[0] = 0.4;
    l.a[1] = 0.9;
    checkResult(algo, t, path, l, "overridden limits");
  }
}

// ----------------------------------------------------------------------------- very different limits

TEST(TimeParameterizationMixedLimits, EveryJointKeepsItsOwnLimit)
{
  auto model = trajectory_test::loadMixed();
  const auto* group = model->getJointModelGroup("all");
  const Limits l = limitsOf(group);
  // slow: 0.1 rad/s, 0.5; spin: 10, no acceleration limit (1.0); slide: 2, 40.
  ASSERT_EQ(l.v, (std::vector<double>{ 0.1, 10.0, 2.0 }));
  ASSERT_EQ(l.a, (std::vector<double>{ 0.5, 1.0, 40.0 }));
  // The fastest joint can still set the pace: in the first case the slow joint needs 2 + 0.2 = 2.2
  // s and the slide 0.75 + 0.05 = 0.8 s, but spin needs 2 * sqrt(3), about 3.46 s, because of its
  // low acceleration.
  const std::vector<PathCase> cases = {
    { "all together", { { 0, 0, 0 }, { 0.2, 3.0, 1.5 } } },
    { "corners", { { 0, 0, 0 }, { 0.1, 0, 0 }, { 0.1, 2.0, 0 }, { 0.1, 2.0, -2.0 }, { 0, 0, 0 } } },
    { "fast joints only", line({ 0, 0, 0 }, { 0, 4.0, 3.0 }, 6) },
  };
  for (Algo algo : ALL)
    for (const PathCase& c : cases)
    {
      RobotTrajectory t = makeTrajectory(model, group, c.path);
      ASSERT_TRUE(make(algo)->computeTimeStamps(t)) << name(algo) << ", " << c.name;
      checkResult(algo, t, c.path, l, c.name);
    }
}

TEST(TimeParameterizationMixedLimits, JointWithoutAccelerationLimitGetsTheDefault)
{
  auto model = trajectory_test::loadMixed();
  const auto* group = model->getJointModelGroup("all");
  // Only "spin" moves: 3 rad at up to 1 rad/s^2 (10 rad/s never reached)
  // is a triangle profile of 2 * sqrt(3) s.
  RobotTrajectory t = makeTrajectory(model, group, { { 0, 0, 0 }, { 0, 3.0, 0 } });
  // Peak speed is sqrt(3), about 1.73 rad/s, far below 10, so the duration depends on the default
  // acceleration alone.
  ASSERT_TRUE(trajectory_processing::TimeOptimalTrajectoryGeneration().computeTimeStamps(t));
  EXPECT_NEAR(t.getDuration(), 2.0 * std::sqrt(3.0), 0.01);
}
}  // namespace
