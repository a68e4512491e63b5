// ExecuteJointTrajectory: time from the goal leaving a client to the arm
// controller receiving the trajectory, per backend, for a 50-point path.
// The FollowJointTrajectory backend retimes first; the node's own retiming
// time of each goal is reported beside it ("retime_ms"), so that the node's
// overhead is the difference ("overhead_ms"). Machine load is reported with the figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;

namespace
{
const std::vector<double> kHome{ 0.0, -0.3, 0.5, 0.0, 0.4, 0.0 };

work_cell::ArmPeers& world()
{
  static work_cell::ArmPeers w("bench_execution_client", {}, "/bench");
  return w;
}

trajectory_msgs::msg::JointTrajectory path(size_t n, bool timed)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = world().robot->arm()->jointNames();
  for (size_t i = 0; i < n; ++i)
  {
    const double s = static_cast<double>(i) / static_cast<double>(n - 1);
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = kHome;
    p.positions[0] += 0.2 * std::sin(3.0 * s);
    p.positions[1] += 0.1 * s;
    p.positions[2] += 0.15 * s;
    if (timed)
    {
      p.time_from_start.sec = 0;
      p.time_from_start.nanosec = static_cast<uint32_t>(s * 0.3e9);
    }
    t.points.push_back(p);
  }
  return t;
}

// The node's own retiming time of the last goal, read from its "retiming
// done" log line (the retiming runs with the node's settings: joint and
// link6 limits, tolerances, sampling), so that the node's overhead is the
// goal-to-controller time minus exactly the retiming it did.
std::atomic<double>& nodeRetimeMs()
{
  static std::atomic<double> ms{ 0.0 };
  return ms;
}

rcutils_logging_output_handler_t g_default_output = nullptr;

void keepRetimeFigure(const rcutils_log_location_t* location, int severity, const char* name, rcutils_time_point_value_t t,
                      const char* format, va_list* args)
{
  va_list copy;
  va_copy(copy, *args);
  char text[1024];
  vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  const std::string line(text);
  const auto at = line.find("retiming done");
  const auto elapsed = line.find(" elapsed=");
  if (at != std::string::npos && elapsed != std::string::npos)
    nodeRetimeMs() = std::strtod(line.c_str() + elapsed + 9, nullptr);
  if (g_default_output)
    g_default_output(location, severity, name, t, format, args);
}

/// mode 0: FollowJoints; 1: FollowJointTrajectory after cubic; 2: after quintic.
void BM_ExecuteGoalToController(benchmark::State& state)
{
  auto& w = world();
  const int mode = static_cast<int>(state.range(0));
  const char* algorithm = mode == 2 ? "quintic" : "rokae_cubic_spline";
  auto overrides = w.params;
  overrides.emplace_back("execute_joint_trajectory.execution_mode",
                         mode == 0 ? "follow_joints" : "follow_joint_trajectory");
  overrides.emplace_back("execute_joint_trajectory.rokae_timing_algorithm", algorithm);
  overrides.emplace_back("execute_joint_trajectory.rokae_cubic_spline.velocity_scaling", 1.0);
  overrides.emplace_back("execute_joint_trajectory.rokae_cubic_spline.acceleration_scaling", 1.0);
  if (!g_default_output)
  {
    g_default_output = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(keepRetimeFigure);
  }
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
  master->_initialize();
  master->run();
  auto client = rclcpp_action::create_client<Execute>(w.client, "/zek/execute_joint_trajectory_action");
  if (!client->wait_for_action_server(20s))
  {
    state.SkipWithError("action server not found");
    return;
  }
  Execute::Goal goal;
  goal.trajectory.joint_trajectory = path(50, mode == 0);

  double retime_ms_total = 0.0;
  double goal_ms_total = 0.0;
  for (auto _ : state)
  {
    w.robot->arm()->setPositions(kHome);
    const size_t before =
        mode == 0 ? w.robot->followJoints()->received().size() : w.robot->followJointTrajectory()->received().size();
    const auto start = std::chrono::steady_clock::now();
    auto handle_future = client->async_send_goal(goal);
    const bool received = mode == 0 ? w.robot->followJoints()->waitForGoals(before + 1, 60s, false) :
                                      w.robot->followJointTrajectory()->waitForGoals(before + 1, 60s, false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!received)
    {
      state.SkipWithError("controller never received the goal");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    goal_ms_total += std::chrono::duration<double, std::milli>(elapsed).count();
    // Let the motion finish outside the measured span.
    auto handle = handle_future.get();
    if (handle)
      client->async_get_result(handle).wait_for(60s);

    if (mode != 0)
      retime_ms_total += nodeRetimeMs().exchange(0.0);
  }
  if (state.iterations() > 0)
  {
    state.counters["retime_ms"] = retime_ms_total / static_cast<double>(state.iterations());
    state.counters["overhead_ms"] = goal_ms_total / static_cast<double>(state.iterations()) - state.counters["retime_ms"];
  }
  bench_load::report(state);
  master->teardown();
}
BENCHMARK(BM_ExecuteGoalToController)
    ->ArgName("backend")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
}  // namespace
