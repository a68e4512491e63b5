// Retiming cost on the test arm, and how close the retimed duration gets to
// the lower bound the joint velocity limits allow (sum over segments of the
// slowest joint's |dq| / v_max: no timing through the same points can be
// faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <cstdlib>

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>
#include <moveit/utils/robot_model_setup.h>

#include "zek/follow_joints_quintic_timing.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"
#include "bench_load.hpp"

namespace
{
// This order is the index order for the whole benchmark: entry j of a path point's positions and
// of kVelocity belongs to joint j here.
const std::vector<std::string> kJoints{"xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6"};
// Limits in rad/s that only lowerBound reads. The timing calls are not given this table, so if the
// arm's limits change, these must follow or ratio_to_bound loses its meaning.
const std::vector<double> kVelocity{3.67, 3.32, 3.67, 6.98, 6.98, 10.47};

// Loads the model on the first call and shares it afterwards. The benchmarks call this before
// their timed loops, so loading stays out of the figures.
const moveit::core::RobotModelPtr& arm()
{
  static const moveit::core::RobotModelPtr model = moveit::core::loadRobotModelFromFiles(
      std::string(ZEK_ARM_DESCRIPTION_DIR) + "/urdf/zek_arm.urdf",
      std::string(ZEK_ARM_DESCRIPTION_DIR) + "/config/zek_arm.srdf",
      std::string(ZEK_ARM_DESCRIPTION_DIR) + "/config/joint_limits.yaml");
  return model;
}

// A planner-like path: small random steps inside the arm's bounds.
trajectory_msgs::msg::JointTrajectory path(std::size_t points)
{
  // The fixed seed makes runs comparable, and path(10) is exactly the first ten points of
  // path(100).
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> step(-0.08, 0.08);
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = kJoints;
  std::vector<double> q{0.3, -0.2, 0.5, 0.1, 0.4, -0.3};
  for (std::size_t k = 0; k < points; ++k)
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = q;
    t.points.push_back(p);
    // Each joint moves at most 0.08 rad per point and is held within 1.5 rad either way: 1.47 plus
    // a step of 0.05 gives 1.5, not 1.52.
    for (std::size_t j = 0; j < 6; ++j)
      q[j] = std::max(-1.5, std::min(1.5, q[j] + step(rng)));
  }
  return t;
}

double lowerBound(const trajectory_msgs::msg::JointTrajectory& t, double velocity_scaling)
{
  double total = 0.0;
  for (std::size_t k = 1; k < t.points.size(); ++k)
  {
    double slowest = 0.0;
    for (std::size_t j = 0; j < 6; ++j)
      slowest = std::max(slowest, std::fabs(t.points[k].positions[j] - t.points[k - 1].positions[j]) /
                                      (kVelocity[j] * velocity_scaling));
    total += slowest;
  }
  return total;
}

// Times count from the trajectory's start, so the last point's time is the whole duration. The
// trajectory must have at least one point.
double duration(const trajectory_msgs::msg::JointTrajectory& t)
{
  const auto& d = t.points.back().time_from_start;
  return d.sec + d.nanosec * 1e-9;
}

// MoveIt's time-optimal parameterization on the same path, as the yardstick.
void BM_TimeOptimal(benchmark::State& state)
{
  const auto points = static_cast<std::size_t>(state.range(0));
  const auto base = path(points);
  const auto* group = arm()->getJointModelGroup("xm_group");
  robot_trajectory::RobotTrajectory waypoints(arm(), group);
  for (const auto& p : base.points)
  {
    moveit::core::RobotState s(arm());
    // A new RobotState holds no defined joint values, and the group call below sets only the
    // group's joints.
    s.setToDefaultValues();
    s.setJointGroupPositions(group, p.positions);
    s.update();
    waypoints.addSuffixWayPoint(s, 0.0);
  }
  // Path tolerance 0.1, resampling step 0.1 s, smallest angle change 0.001. Corners may be blended
  // within the tolerance, so the result need not pass through the same points and no ratio to the
  // bound is reported.
  trajectory_processing::TimeOptimalTrajectoryGeneration totg(0.1, 0.1, 0.001);
  bool success = true;
  double total = 0.0;
  for (auto _ : state)
  {
    // The timing rewrites its trajectory in place. A deep copy keeps the waypoints untouched for
    // the next iteration, and its cost is part of the measured time.
    robot_trajectory::RobotTrajectory t(waypoints, true);
    // The call stands before the && so that it still runs after a failure, while one failure keeps
    // success false to the end.
    success = totg.computeTimeStamps(t, 1.0, 1.0) && success;
    total = t.getDuration();
    benchmark::DoNotOptimize(t);
  }
  state.counters["duration_s"] = total;
  state.counters["success"] = success ? 1 : 0;
  bench_load::report(state);
}

void BM_CubicRetime(benchmark::State& state)
{
  const auto points = static_cast<std::size_t>(state.range(0));
  const bool link = state.range(1) != 0;
  const auto base = path(points);
  const auto* group = arm()->getJointModelGroup("xm_group");
  qor_robot::RokaeCubicSplineTiming::SegmentOptions o;  // the retime tool's settings
  o.velocity_scaling = 1.0;
  o.acceleration_scaling = 1.0;
  o.optimize_time = true;
  o.target_constraint_ratio = 1.0;
  o.min_dt_sec = 0.002;
  o.max_link6_angular_velocity_radps = link ? 1.57 : 0.0;
  o.max_link6_linear_velocity_mps = link ? 0.5 : 0.0;
  // Declared outside the loop so that the last iteration's result is still there for the counters.
  trajectory_msgs::msg::JointTrajectory t;
  bool success = true;
  for (auto _ : state)
  {
    // Every iteration starts from the untimed path; otherwise later ones would retime an already
    // timed trajectory.
    t = base;
    success = qor_robot::RokaeCubicSplineTiming::retimeSegment(t, 0, points, arm(), group, o, {}).success && success;
    benchmark::DoNotOptimize(t);
  }
  state.counters["duration_s"] = duration(t);
  // The bound's scaling of 1.0 must match o.velocity_scaling. A ratio of 1.25 means 25 percent
  // longer than the bound.
  state.counters["ratio_to_bound"] = duration(t) / lowerBound(base, 1.0);
  state.counters["success"] = success ? 1 : 0;
  bench_load::report(state);
}

void BM_QuinticRetime(benchmark::State& state)
{
  const auto points = static_cast<std::size_t>(state.range(0));
  const bool link = state.range(1) != 0;
  const auto base = path(points);
  const auto* group = arm()->getJointModelGroup("xm_group");
  // Only the link limits are set below; everything else keeps the defaults of Options, unlike the
  // cubic run, which sets its scalings and minimum step explicitly.
  qor_robot::FollowJointsQuinticTiming::Options o;
  o.max_link6_angular_velocity_radps = link ? 1.57 : 0.0;
  o.max_link6_linear_velocity_mps = link ? 0.5 : 0.0;
  trajectory_msgs::msg::JointTrajectory t;
  bool success = true;
  for (auto _ : state)
  {
    t = base;
    success = qor_robot::FollowJointsQuinticTiming::retime(t, arm(), group, o, {}).success && success;
    benchmark::DoNotOptimize(t);
  }
  state.counters["duration_s"] = duration(t);
  state.counters["ratio_to_bound"] = duration(t) / lowerBound(base, 1.0);
  state.counters["success"] = success ? 1 : 0;
  bench_load::report(state);
}
}  // namespace

BENCHMARK(BM_TimeOptimal)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
// With the link limit the cubic timing poses segments on up to four threads:
// the time is the wall time, the CPU time that of the whole process.
BENCHMARK(BM_CubicRetime)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// Six runs: three path lengths, each without and with the link limits. Unlike the cubic runs,
// these report the benchmark thread's CPU time rather than the whole process's.
BENCHMARK(BM_QuinticRetime)->ArgsProduct({{10, 100, 1000}, {0, 1}})->Unit(benchmark::kMillisecond);
