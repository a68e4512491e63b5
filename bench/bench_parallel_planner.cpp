// Parallel planning in the committed cluttered work cell with the test arm,
// against the real state monitor and move_group: a batch of 32 candidate poses
// (8 yaws x 4 tilts around one target) and a batch of 8 joint targets, each
// with 1, 2, 4 and 8 workers. Reported beside the wall time per batch:
//   efficiency       throughput of N workers over N times that of one worker
//                    (this binary's own 1-worker run of the same batch)
//   outside_share    share of the call spent outside planning proper: the
//                    call's wall time minus the workers' mean planning time,
//                    over the wall time (snapshots, scene copies, pre-checks,
//                    verification, ranking, trace, and workers left idle)
//   attempt_overhead share of the attempts' own time outside planning
//   success          successful attempts per batch: every candidate is reachable
//                    (checked at start), but about a quarter of the plans end
//                    outside the final orientation check, which compares the
//                    whole angle with the largest per-axis goal tolerance
//   load1            the machine's 1-minute load average (shared machine)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "../test/planner_environment.hpp"
#include "bench_load.hpp"

using namespace planner_test;

namespace
{
constexpr int kMaxWorkers = 8;

struct Bench
{
  PlannerEnvironment env;
  std::unique_ptr<TestPlanner> planner;
  std::vector<std::vector<double>> joint_targets;

  Bench()
  {
    env.startWorkCell();
    scene_test::eventually([this] { return env.armAt(readyPosture()); });
    ParallelPlanner::PlannerConfig config;
    config.max_concurrent_threads = kMaxWorkers;
    planner = env.makePlanner(config);
    // Joint targets: collision-free IK solutions of the work-cell candidates.
    config.planning_strategy = "joint_goal";
    config.ik_goal_solutions_per_pose = 1;
    const auto tasks = planner->_buildCandidatePlanningTasks(workCellCandidates(), env.monitor_->getRobotState(),
                                                             env.monitor_->getPlanningSceneCopy(), config,
                                                             ParallelPlanner::GoalConstraintConfig());
    for (size_t i = 0; i < tasks.size() && joint_targets.size() < 8; i += 3)
      joint_targets.push_back(tasks[i].joint_goal);
    std::set<uint64_t> reachable;
    for (const auto& task : tasks)
      reachable.insert(task.candidate_index);
    reachable_candidates = reachable.size();
  }

  /// Candidates with a collision-free IK solution in the work cell: all 32,
  /// so that every attempt is a real planning problem and batches compare.
  size_t reachable_candidates = 0;
};

Bench& bench()
{
  static Bench* instance = new Bench();  // outlives the benchmarks; the process ends after them
  return *instance;
}

template <typename Call>
void runBatches(benchmark::State& state, const char* kind, Call&& call)
{
  const int workers = static_cast<int>(state.range(0));
  ParallelPlanner::PlannerConfig config;
  config.max_concurrent_threads = workers;
  double wall_s = 0.0, planning_s = 0.0, attempt_total_s = 0.0, attempt_ompl_s = 0.0;
  size_t successes = 0, attempts = 0, batches = 0;
  for (auto _ : state)
  {
    const auto begin = std::chrono::steady_clock::now();
    const ParallelPlanner::RankedResults ranked = call(config);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(wall);
    wall_s += wall;
    double ompl = 0.0;
    for (const auto& r : ranked.all_results)
    {
      ompl += r.ompl_duration_us * 1e-6;
      attempt_total_s += r.total_duration_us * 1e-6;
    }
    attempt_ompl_s += ompl;
    planning_s += ompl / workers;
    successes += ranked.stats.success_count;
    attempts += ranked.all_results.size();
    ++batches;
  }
  static std::map<std::string, double> one_worker_time;
  const double per_batch = wall_s / static_cast<double>(batches);
  if (workers == 1)
    one_worker_time[kind] = per_batch;
  if (one_worker_time.count(kind))
    state.counters["efficiency"] = one_worker_time[kind] / (workers * per_batch);
  state.counters["batch_ms"] = per_batch * 1e3;
  state.counters["outside_share"] = wall_s > 0 ? 1.0 - planning_s / wall_s : 0.0;
  state.counters["attempt_overhead"] = attempt_total_s > 0 ? 1.0 - attempt_ompl_s / attempt_total_s : 0.0;
  state.counters["success"] = static_cast<double>(successes) / static_cast<double>(batches);
  state.counters["attempts"] = static_cast<double>(attempts) / static_cast<double>(batches);
  bench_load::report(state);
}

void BM_CandidateBatch32(benchmark::State& state)
{
  Bench& b = bench();
  const auto candidates = workCellCandidates();
  if (b.reachable_candidates != candidates.size())
  {
    state.SkipWithError("not every work-cell candidate has a collision-free IK solution");
    return;
  }
  runBatches(state, "candidates", [&](const ParallelPlanner::PlannerConfig& config) {
    return b.planner->planToCandidatePosesRanked(candidates, nullptr, config, ParallelPlanner::GoalConstraintConfig(),
                                                 nullptr);
  });
}

void BM_JointTargetBatch8(benchmark::State& state)
{
  Bench& b = bench();
  if (b.joint_targets.size() < 8)
  {
    state.SkipWithError("fewer than 8 reachable joint targets in the work cell");
    return;
  }
  runBatches(state, "joint", [&](const ParallelPlanner::PlannerConfig& base) {
    ParallelPlanner::PlannerConfig config = base;
    config.max_parallel_attempts_per_target = 1;
    return b.planner->planToJointTargetsRanked(b.joint_targets, nullptr, config,
                                               ParallelPlanner::GoalConstraintConfig(), nullptr);
  });
}
}  // namespace

BENCHMARK(BM_CandidateBatch32)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_JointTargetBatch8)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
