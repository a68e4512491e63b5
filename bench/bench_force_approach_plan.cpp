// Force-approach planning over a candidate set on the planning node, with
// move_group and the simulated arm in one process: 16 candidates prepared by
// PrepareLink6Poses, the approaches planned by 4 workers, then every
// retained approach's Cartesian descent, its evaluation and the scored
// whole solution. Reports the median and 95th percentile of the call's wall
// time and the share spent after the planner's batch (descents and checks),
// beside the machine's load.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Prepare = nimbulon_zek_protocol::srv::PrepareLink6Poses;

// Reaches the planning member and the tool length of the node.
struct MoveGroupMasterTestAccess
{
  static bool plan(MoveGroupMaster& n, const MoveGroupMaster::Link6PoseCandidateSet& set, nlohmann::json& report,
                   std::string& message)
  {
    ParallelPlanner::PlanningResult approach;
    MoveGroupMaster::LinkPosePrepareResult prepared;
    uint64_t selected = 0;
    std::string profile, trace;
    trajectory_msgs::msg::JointTrajectory trajectory;
    geometry_msgs::msg::PoseStamped pose;
    return n._planForceApproachToCandidateSet(set, "", approach, prepared, selected, profile, trajectory, pose,
                                              report, message, trace, "");
  }
  static void toolLength(MoveGroupMaster& n, double length)
  {
    n.force_approach_defaults_.force_suffix_geometry_tool_length = length;
  }
};

namespace
{
const std::vector<double> kReady{ 0.0, 0.35, 1.2, 0.0, 1.2, 0.0 };

work_cell::Peers& peers()
{
  static work_cell::Peers p("force_approach_bench", kReady);
  return p;
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_ForceApproachPlanning(benchmark::State& state)
{
  const int workers = static_cast<int>(state.range(0));
  work_cell::Peers& p = peers();
  auto overrides = p.params;
  overrides.emplace_back("parallel_planner.max_concurrent_threads", workers);
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
  master->_initialize();
  master->run();
  MoveGroupMasterTestAccess::toolLength(*master, 0.21);

  // 16 candidates 0.25 m around a point in front of the robot.
  auto prepare = std::make_shared<Prepare::Request>();
  prepare->target_point.header.frame_id = "base_link";
  prepare->target_point.point.x = 0.45;
  prepare->target_point.point.z = 0.25;
  prepare->radius = 0.25;
  prepare->yaw_count = 4;
  prepare->pitch_count = 4;
  prepare->max_pitch_deg = 20.0;
  const auto prepared = p.call<Prepare>("/zek/prepare_link6_poses", prepare, 60s);
  if (!prepared || prepared->candidate_set.candidates.size() != 16)
  {
    state.SkipWithError("PrepareLink6Poses did not give 16 candidates");
    master->teardown();
    return;
  }
  const auto& set = prepared->candidate_set;
  for (int i = 0; i < 100; ++i)  // warm, and wait for the cloud's octomap in the scene
  {
    nlohmann::json report;
    std::string message;
    if (MoveGroupMasterTestAccess::plan(*master, set, report, message))
      break;
    std::this_thread::sleep_for(200ms);
  }

  std::vector<double> wall_ms, after_batch_pct;
  int successes = 0;
  for (auto _ : state)
  {
    p.robot->arm()->setPositions(kReady);
    nlohmann::json report;
    std::string message;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = MoveGroupMasterTestAccess::plan(*master, set, report, message);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000.0);
    successes += ok ? 1 : 0;
    wall_ms.push_back(ms);
    if (report.contains("timing_ms"))
    {
      const double batch = report["timing_ms"]["approach_plan"].get<double>();
      after_batch_pct.push_back(100.0 * std::max(0.0, ms - batch) / ms);
    }
  }
  master->teardown();
  if (wall_ms.empty())
    return;
  state.counters["median_ms"] = percentile(wall_ms, 0.5);
  state.counters["p95_ms"] = percentile(wall_ms, 0.95);
  if (!after_batch_pct.empty())
    state.counters["after_batch_pct"] = percentile(after_batch_pct, 0.5);
  state.counters["success_pct"] = 100.0 * successes / static_cast<double>(wall_ms.size());
  bench_load::report(state);
}
BENCHMARK(BM_ForceApproachPlanning)
    ->ArgNames({ "workers" })
    ->Args({ 4 })
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
