// Time per call of the three time parameterizations on random paths of the
// test arm, and the duration they give against a bound no motion can beat
// (per joint: total travel at full speed, and net travel from rest to rest).

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/iterative_spline_parameterization.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>
#include <moveit/utils/robot_model_setup.h>

namespace
{
// Times each parameterization on the same seeded paths and rates its result. A benchmark passes
// run() a factory; run() turns a random path into an untimed trajectory, times computeTimeStamps
// on fresh copies of it, and then divides the resulting duration by the lower bound computed from
// the same path. The group pointer belongs to the model, so both are kept together.
struct Fixture
{
  moveit::core::RobotModelPtr model;
  const moveit::core::JointModelGroup* group = nullptr;
};

const Fixture& fixture()
{
  static const Fixture f = [] {
    Fixture out;
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    out.model = moveit::core::loadRobotModelFromFiles(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                      dir + "/config/joint_limits.yaml");
    out.group = out.model->getJointModelGroup("xm_group");
    return out;
  }();
  return f;
}

// A seeded random walk within the joint bounds, steps of up to 0.15 rad per
// joint: the kind of dense path a sampling planner's interpolation gives.
std::vector<std::vector<double>> randomPath(std::size_t points)
{
  const Fixture& f = fixture();
  // Seeding with the length gives all three methods the identical path for a given point count.
  std::mt19937 rng(static_cast<unsigned>(points));
  std::uniform_real_distribution<double> step(-0.15, 0.15);
  std::vector<std::vector<double>> path(1, std::vector<double>(6, 0.0));
  const auto& joints = f.group->getActiveJointModels();
  while (path.size() < points)
  {
    std::vector<double> q = path.back();
    for (std::size_t j = 0; j < 6; ++j)
    {
      const auto& b = joints[j]->getVariableBounds()[0];
      // Stays 0.1 inside the position bounds: with an upper bound of 1.0, a step from 0.85 to 0.95
      // is cut to 0.9. The bounds must be at least 0.2 apart for the clamp to be valid.
      q[j] = std::clamp(q[j] + step(rng), b.min_position_ + 0.1, b.max_position_ - 0.1);
    }
    path.push_back(q);
  }
  return path;
}

// Shortest time over distance d, starting and ending at rest. Reaching v and braking again uses up
// v * v / a; a longer d adds a cruise, a shorter one never reaches v. With v = 1 and a = 2 the
// switch is at 0.5: d = 1 takes 1.5 s, d = 0.32 takes 0.8 s.
double restToRest(double d, double v, double a)
{
  d = std::fabs(d);
  return d > v * v / a ? d / v + v / a : 2.0 * std::sqrt(d / a);
}

double lowerBound(const std::vector<std::vector<double>>& path)
{
  const Fixture& f = fixture();
  double bound = 0.0;
  const auto& joints = f.group->getActiveJointModels();
  for (std::size_t j = 0; j < joints.size(); ++j)
  {
    const auto& b = joints[j]->getVariableBounds()[0];
    double travel = 0.0;
    for (std::size_t i = 1; i < path.size(); ++i)
      travel += std::fabs(path[i][j] - path[i - 1][j]);
    // Joints move at the same time, so the slowest one sets the bound. Travel counts reversals
    // that the net distance misses: 0 to 0.1 and back is 0.2 of travel but zero net.
    bound = std::max({ bound, travel / b.max_velocity_,
                       restToRest(path.back()[j] - path.front()[j], b.max_velocity_, b.max_acceleration_) });
  }
  return bound;
}

template <typename Make>
void run(benchmark::State& state, Make make)
{
  const Fixture& f = fixture();
  const auto path = randomPath(static_cast<std::size_t>(state.range(0)));
  robot_trajectory::RobotTrajectory input(f.model, f.group);
  moveit::core::RobotState s(f.model);
  s.setToDefaultValues();
  for (const auto& q : path)
  {
    s.setJointGroupPositions(f.group, q);
    input.addSuffixWayPoint(s, 0.0);
  }
  const auto parameterization = make();
  double duration = 0.0;
  std::size_t points = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    // computeTimeStamps writes into its argument, so each iteration needs its own deep copy, made
    // while the clock is paused.
    robot_trajectory::RobotTrajectory t(input, true);
    state.ResumeTiming();
    // Scaling factors of 1.0 use the full limits, the same ones lowerBound() assumes.
    if (!parameterization->computeTimeStamps(t, 1.0, 1.0))
      state.SkipWithError("computeTimeStamps failed");
    duration = t.getDuration();
    points = t.getWayPointCount();
    benchmark::DoNotOptimize(duration);
  }
  const double bound = lowerBound(path);
  state.counters["duration_s"] = duration;
  state.counters["bound_s"] = bound;
  // A duration of 3.0 s against a bound of 2.4 s gives 1.25; closer to 1 is better.
  state.counters["duration/bound"] = duration / bound;
  // Can differ from the input count, since a method may add points or resample the path.
  state.counters["out_points"] = static_cast<double>(points);
}

void BM_IterativeParabolic(benchmark::State& state)
{
  run(state, [] { return std::make_unique<trajectory_processing::IterativeParabolicTimeParameterization>(100, 0.01); });
}
void BM_IterativeSpline(benchmark::State& state)
{
  run(state, [] { return std::make_unique<trajectory_processing::IterativeSplineParameterization>(true); });
}
void BM_TimeOptimal(benchmark::State& state)
{
  run(state, [] { return std::make_unique<trajectory_processing::TimeOptimalTrajectoryGeneration>(0.1, 0.1, 0.001); });
}
}  // namespace

BENCHMARK(BM_IterativeParabolic)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IterativeSpline)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimeOptimal)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
