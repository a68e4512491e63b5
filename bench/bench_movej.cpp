// MoveJWithObstacle from the goal leaving a client to the arm controller
// receiving the planned trajectory, in the planning benchmarks' cluttered
// scene: START to GOAL with the blocker on the straight joint path, so every
// goal plans a detour (validation, scene copy, parallel joint planning with
// the worker's dense check, retiming and send). The controller aborts each
// goal at once, so the arm stays at START and every iteration plans the same
// move. Median and 95th percentile beside the machine's load.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluttered_node_peers.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;

namespace
{
node_peers::ClutteredPeers& peers()
{
  static auto* p = new node_peers::ClutteredPeers();  // lives until the process ends
  return *p;
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_MoveJGoalToControllerSend(benchmark::State& state)
{
  auto& p = peers();
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(p.params));
  master->_initialize();
  master->run();
  if (!p.clutter())
  {
    state.SkipWithError("the scene's boxes were refused");
    return;
  }
  auto client = rclcpp_action::create_client<MoveJ>(p.client, "/zek/movj_with_obstacle_action");
  if (!client->wait_for_action_server(20s))
  {
    state.SkipWithError("action server not found");
    return;
  }
  auto fjt = p.robot->followJointTrajectory();
  zek_sim::ActionScript abort_at_once;
  abort_at_once.outcome = zek_sim::ActionScript::Outcome::ABORT;
  fjt->setScript(abort_at_once);
  MoveJ::Goal goal;
  goal.joint_names = p.robot->arm()->jointNames();
  goal.target_positions_rad = arm_scene::GOAL;

  auto send = [&](bool wait_for_controller, double& ms) {
    const size_t before = fjt->received().size();
    const auto t0 = std::chrono::steady_clock::now();
    auto handle_future = client->async_send_goal(goal);
    const bool received = fjt->waitForGoals(before + 1, wait_for_controller ? 60s : 5s, false);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (handle_future.wait_for(60s) == std::future_status::ready)
      if (auto handle = handle_future.get())
        client->async_get_result(handle).wait_for(60s);
    return received;
  };
  // Warm the workers and wait for the obstacle cloud's octomap in the scene.
  double ms = 0.0;
  bool warm = false;
  for (int i = 0; i < 100 && !warm; ++i)
  {
    std::this_thread::sleep_for(200ms);
    warm = send(false, ms);
  }
  if (!warm)
  {
    state.SkipWithError("the joint move never reached the controller");
    master->teardown();
    return;
  }

  std::vector<double> samples;
  for (auto _ : state)
  {
    p.robot->arm()->setPositions(arm_scene::START);
    if (!send(true, ms))
    {
      state.SkipWithError("the controller never received the joint move");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
  }
  fjt->setScript(zek_sim::ActionScript());
  master->teardown();
  if (samples.empty())
    return;
  state.counters["median_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
  bench_load::report(state);
}
BENCHMARK(BM_MoveJGoalToControllerSend)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace
