// GripperGraspThrust on the simulated arm: the planning of one thrust (the
// Cartesian thrust through move_group, settle, retreat, segment timing and the
// force YAML) per timing mode, and how far the grasp signal lands from the
// moment the simulated tool reaches the end of the thrust (arm sampled every
// millisecond; the simulated controller itself steps every 10 ms). Machine
// load is reported with the figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <nlohmann/json.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Thrust = MoveGroupMaster::GripperGraspThrust;

struct MoveGroupMasterTestAccess
{
  // Calls the planning member directly, without an action goal, so the figure holds no action
  // transport. Both timing modes plan with the same "gentle" profile.
  static bool plan(MoveGroupMaster& master, double distance, MoveGroupMaster::GripperGraspThrustPlanResult& result)
  {
    return master._planGripperGraspThrust(distance, master.forceControlDefaults().profiles.at("gentle"), result, {});
  }
};

namespace
{
const std::vector<double> kHome{ 0.0, -0.3, 0.5, 0.0, 0.4, 0.0 };

// One set of peers serves both benchmarks, which is why each puts the arm back to kHome before it
// starts.
work_cell::ArmPeers& world()
{
  static work_cell::ArmPeers w("bench_grasp_thrust_client", {}, "/bench");
  return w;
}

using joint_motion::maxDiff;

// The timing mode goes in as a parameter override at construction, so each mode gets a node of its
// own. The overrides are a copy; the shared parameters stay as they were.
std::shared_ptr<MoveGroupMaster> startMaster(const std::string& timing_mode)
{
  auto overrides = world().params;
  overrides.emplace_back("gripper_grasp_thrust.trajectory_timing_mode", timing_mode);
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
  master->_initialize();
  master->run();
  return master;
}

/// mode 0: "manual_linear"; 1: "rokae_cubic_spline".
void BM_GraspThrustPlanning(benchmark::State& state)
{
  auto& w = world();
  w.robot->arm()->setPositions(kHome);
  auto master = startMaster(state.range(0) == 0 ? "manual_linear" : "rokae_cubic_spline");
  // Up to 100 tries, 50 ms apart, ending at the first plan that succeeds. If none does, the timed
  // loop below meets the failure and skips with the planner's message.
  MoveGroupMaster::GripperGraspThrustPlanResult plan;
  // Warm-up until the node's state has the arm.
  for (int i = 0; i < 100 && !MoveGroupMasterTestAccess::plan(*master, 0.005, plan); ++i)
    std::this_thread::sleep_for(50ms);
  for (auto _ : state)
  {
    if (!MoveGroupMasterTestAccess::plan(*master, 0.005, plan))
    {
      state.SkipWithError(plan.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(plan.combined_trajectory.points.size());
  }
  state.counters["points"] = static_cast<double>(plan.combined_trajectory.points.size());
  bench_load::report(state);
  master->teardown();
}
BENCHMARK(BM_GraspThrustPlanning)->ArgName("cubic")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// |grasp signal time - time the simulated tool first reached the thrust end|.
void BM_GraspSignalTimingError(benchmark::State& state)
{
  auto& w = world();
  w.robot->arm()->setPositions(kHome);
  auto master = startMaster("manual_linear");
  auto client = rclcpp_action::create_client<Thrust>(w.client, "/zek/gripper_grasp_thrust_action");
  if (!client->wait_for_action_server(20s))
  {
    state.SkipWithError("action server not found");
    return;
  }
  double signed_total_ms = 0.0;
  double worst_ms = 0.0;
  for (auto _ : state)
  {
    w.robot->arm()->setPositions(kHome);
    std::this_thread::sleep_for(200ms);
    // The signal list grows over the iterations; this count lets the check below demand exactly
    // one new signal.
    const size_t before = w.robot->graspEnable()->signals().size();
    std::atomic<bool> sampling{ true };
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<double>>> path;
    // Room for about 20 s of samples at 1 ms, so that the vector does not reallocate in the middle
    // of sampling.
    path.reserve(20000);
    // Only this thread touches path until it is joined, so path needs no lock.
    std::thread sampler([&] {
      while (sampling.load())
      {
        path.emplace_back(std::chrono::steady_clock::now(), w.robot->arm()->positions());
        std::this_thread::sleep_for(1ms);
      }
    });
    auto handle = client->async_send_goal(Thrust::Goal()).get();
    std::shared_ptr<const Thrust::Result> result;
    // A rejected goal gives a null handle; result then stays null, as it does on a timeout, and
    // the check below ends the run.
    if (handle)
    {
      auto future = client->async_get_result(handle);
      if (future.wait_for(60s) == std::future_status::ready)
        result = future.get().result;
    }
    // Joined before any break below: path is read next, and destroying a thread that is still
    // joinable would terminate the process.
    sampling = false;
    sampler.join();
    const auto signals = w.robot->graspEnable()->signals();
    if (!result || !result->success || signals.size() != before + 1)
    {
      state.SkipWithError("grasp thrust did not succeed with one grasp signal");
      break;
    }
    const auto debug = nlohmann::json::parse(result->debug_json);
    // suffix_points counts the points up to the thrust's end, so a value of 12 picks index 11; the
    // settle and retreat points follow it.
    const auto& end = result->combined_trajectory.points.at(debug.at("suffix_points").get<size_t>() - 1).positions;
    auto arrival = path.end();
    // The arm can stand at the end for many samples, so the first match is taken as the arrival.
    // It is known only to the sampling step of about 1 ms.
    for (auto it = path.begin(); it != path.end(); ++it)
      if (maxDiff(it->second, end) < 1e-9)
      {
        arrival = it;
        break;
      }
    if (arrival == path.end())
    {
      state.SkipWithError("the arm never reached the thrust end");
      break;
    }
    // Positive when the signal came after the arrival: a signal at 1.253 s and an arrival at 1.250
    // s give +3 ms.
    const double error_ms =
        std::chrono::duration<double, std::milli>(signals.back().received - arrival->first).count();
    signed_total_ms += error_ms;
    worst_ms = std::max(worst_ms, std::abs(error_ms));
    // The iteration time reported is the size of the error, not the length of the thrust. Errors
    // of +4 and -2 ms show a signed mean of +1 and a worst of 4, so early and late signals cancel
    // only in the mean.
    state.SetIterationTime(std::abs(error_ms) / 1000.0);
  }
  if (state.iterations() > 0)
  {
    state.counters["signed_mean_ms"] = signed_total_ms / static_cast<double>(state.iterations());
    state.counters["worst_abs_ms"] = worst_ms;
  }
  bench_load::report(state);
  master->teardown();
}
BENCHMARK(BM_GraspSignalTimingError)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace
