// ParallelPlanToCandidates through the node's service, in the cluttered scene
// the planning benchmarks use and in the committed work cell of the planner
// benchmark: 32 candidates prepared by PrepareLink6Poses,
// with 4 and 8 planner workers, trajectory dumps off and on. Reports the
// median and 95th percentile of the wall time from request to response and
// the share of it spent outside the planner's batch (reports, dumps,
// verification, transport), beside the machine's load.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "cluttered_node_peers.hpp"
#include "zek/move_group_master.hpp"
#include "nimbulon_zek_protocol/srv/parallel_plan_to_candidates.hpp"
#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Pptc = nimbulon_zek_protocol::srv::ParallelPlanToCandidates;
using Prepare = nimbulon_zek_protocol::srv::PrepareLink6Poses;

namespace
{
node_peers::ClutteredPeers& peers()
{
  static auto* p = new node_peers::ClutteredPeers();  // lives until the process ends
  return *p;
}

// The boxes of the committed work cell (test data) through the node's service.
bool addWorkCell(node_peers::ClutteredPeers& p)
{
  const YAML::Node root = YAML::LoadFile(std::string(ZEK_PLANNER_TEST_DATA_DIR) + "/cluttered_scene.yaml");
  for (const auto& object : root["objects"])
  {
    int index = 0;
    for (const auto& box : object["boxes"])
    {
      const auto size = box["size"].as<std::vector<double>>();
      const auto at = box["position"].as<std::vector<double>>();
      const std::string id = object["id"].as<std::string>() + "_" + std::to_string(index++);
      if (!p.addBox(id, size.at(0), size.at(1), size.at(2), at.at(0), at.at(1), at.at(2)))
        return false;
    }
  }
  return true;
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_ParallelPlanToCandidates(benchmark::State& state)
{
  const int workers = static_cast<int>(state.range(0));
  const bool dumps = state.range(1) != 0;
  auto& p = peers();
  const auto dump_root = std::filesystem::temp_directory_path() / ("zek_bench_dumps_" + std::to_string(::getpid()));
  auto overrides = p.params;
  overrides.emplace_back("parallel_planner.max_concurrent_threads", workers);
  overrides.emplace_back("trajectory_debug.enable_dump", dumps);
  overrides.emplace_back("trajectory_debug.output_directory", dump_root.string());
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
  master->_initialize();
  master->run();
  const auto model = p.model();
  const bool work_cell = state.range(2) != 0;
  auto prepare = std::make_shared<Prepare::Request>();
  prepare->target_point.header.frame_id = "base_link";
  prepare->yaw_count = 8;
  prepare->pitch_count = 4;
  prepare->include_reverse_yaw = -1;
  std::vector<double> start = arm_scene::START;
  if (work_cell)
  {
    // The planner benchmark's problem: its work cell, its start posture and
    // 32 candidates around the same point above the bin.
    if (!addWorkCell(p))
    {
      state.SkipWithError("the work cell's boxes were refused");
      master->teardown();
      return;
    }
    start = { 0.0, 0.35, 1.2, 0.0, 1.2, 0.0 };
    prepare->target_point.point.x = 0.55;
    prepare->target_point.point.z = 0.25;
    prepare->radius = 0.05;
    prepare->max_pitch_rad = 0.45;
  }
  else
  {
    if (!p.clutter())
    {
      state.SkipWithError("the scene's boxes were refused");
      master->teardown();
      return;
    }
    // 32 candidates around where the flange is at GOAL, behind the blocker.
    const Eigen::Vector3d goal = arm_scene::flangeAt(model, arm_scene::GOAL);
    prepare->target_point.point.x = goal.x();
    prepare->target_point.point.y = goal.y();
    prepare->target_point.point.z = goal.z();
    prepare->radius = 0.12;
  }
  p.robot->arm()->setPositions(start);
  const auto prepared = peers().call<Prepare>("/zek/prepare_link6_poses", prepare);
  if (!prepared || prepared->candidate_set.candidates.size() != 32)
  {
    state.SkipWithError("PrepareLink6Poses did not give 32 candidates");
    master->teardown();
    return;
  }
  auto request = std::make_shared<Pptc::Request>();
  request->candidate_set = prepared->candidate_set;
  for (int i = 0; i < 100; ++i)  // warm, and wait for the cloud's octomap in the scene
  {
    const auto warm = peers().call<Pptc>("/zek/parallel_plan_to_candidates", request);
    if (warm && warm->success)
      break;
    std::this_thread::sleep_for(200ms);
  }

  std::vector<double> wall_ms, outside_pct;
  int successes = 0;
  for (auto _ : state)
  {
    p.robot->arm()->setPositions(start);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = peers().call<Pptc>("/zek/parallel_plan_to_candidates", request);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000.0);
    if (!r)
    {
      state.SkipWithError("no answer");
      break;
    }
    successes += r->success ? 1 : 0;
    const double batch_ms = nlohmann::json::parse(r->debug_json)["timing"]["planner_batch_ms"].get<double>();
    wall_ms.push_back(ms);
    outside_pct.push_back(100.0 * std::max(0.0, ms - batch_ms) / ms);
  }
  master->teardown();
  std::filesystem::remove_all(dump_root);
  if (wall_ms.empty())
    return;
  state.counters["median_ms"] = percentile(wall_ms, 0.5);
  state.counters["p95_ms"] = percentile(wall_ms, 0.95);
  state.counters["outside_planner_pct"] = percentile(outside_pct, 0.5);
  state.counters["success_pct"] = 100.0 * successes / static_cast<double>(wall_ms.size());
  bench_load::report(state);
}
// scene 0: around GOAL behind the blocker of the planning benchmarks' scene;
// scene 1: the planner benchmark's work cell and candidates.
BENCHMARK(BM_ParallelPlanToCandidates)
    ->ArgNames({ "workers", "dumps", "scene" })
    ->ArgsProduct({ { 4, 8 }, { 0, 1 }, { 0, 1 } })
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
