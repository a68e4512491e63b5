// How long after its controller reported a motion done the node answers it:
// from the simulated FollowJoints controller ending an ExecuteJointTrajectory
// goal (a 1 s move of 0.1 rad on every joint, the arm standing at its end
// when the controller reports) to the client holding the node's result. The
// node answers once the joint states show the arm at rest there, so the
// figure depends on the driver: a fine encoder's (10 urad of noise, the
// main job's), a noiseless one (readings that never change: a coarse encoder's
// for all the node can tell), a quiet one (0.1 mrad of noise at 100 Hz),
// the noisy ones the node documents (1 mrad at 100 Hz, 0.5 mrad at 20, 10
// and 5 Hz) and a 12-bit encoder's 1.53 mrad grid. Each motion is sent the
// moment the one before it was answered: `reach` is how long it waited for
// the node's check of the arm at rest before it reached its controller.
// Median and worst over the iterations, with the machine's load beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zek_sim/simulated_robot.hpp>

#include "joint_motion.hpp"
#include "motion_goals.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using Driver = zek_sim::JointStatePublisher::Driver;

namespace
{
work_cell::Peers& world()
{
  static work_cell::Peers w = [] {
    rclcpp::init(0, nullptr);
    return work_cell::Peers("bench_motion_end_client", joint_motion::home(), Eigen::Vector3d(-0.8, 0.8, 0.1),
                            "/bench");
  }();
  return w;
}

struct NamedDriver
{
  const char* what;
  Driver driver;
};

const std::vector<NamedDriver>& drivers()
{
  static const std::vector<NamedDriver> d = {
    { "fine encoder 10 urad 100 Hz", Driver{ 1e-5, 0.0, 0.0, 0 } },
    { "noiseless", Driver{ 0.0, 0.0, 0.0, 0 } },
    { "quiet 0.1 mrad 100 Hz", Driver{ 0.0001, 0.0, 0.0, 0 } },
    { "noisy 1 mrad 100 Hz", Driver{ 0.001, 0.0, 0.0, 0 } },
    { "noisy 0.5 mrad 20 Hz", Driver{ 0.0005, 20.0, 0.0, 0 } },
    { "noisy 0.5 mrad 10 Hz", Driver{ 0.0005, 10.0, 0.0, 0 } },
    { "noisy 0.5 mrad 5 Hz", Driver{ 0.0005, 5.0, 0.0, 0 } },
    { "grid 1.53 mrad", [] {
        Driver d{ 0.0, 0.0, 0.0, 0 };
        d.grid_rad = 0.00153;
        return d;
      }() },
  };
  return d;
}

void BM_AnswerAfterControllerResult(benchmark::State& state)
{
  auto& w = world();
  const auto& driver = drivers().at(static_cast<size_t>(state.range(0)));
  state.SetLabel(driver.what);
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(w.params));
  master->_initialize();
  master->run();
  auto client = rclcpp_action::create_client<Execute>(w.client, "/zek/execute_joint_trajectory_action");
  if (!client->wait_for_action_server(20s))
  {
    state.SkipWithError("node interfaces not found");
    master->teardown();
    return;
  }
  w.robot->jointStates()->setDriver(driver.driver);
  const auto home = joint_motion::home();
  auto away = home;
  for (auto& q : away)
    q += 0.1;
  const auto names = w.robot->arm()->jointNames();
  std::vector<double> latencies;
  std::vector<double> reaches;
  bool there = false;
  for (auto _ : state)
  {
    // Back and forth: each motion starts where the last one ended.
    const auto& from = there ? away : home;
    const auto& to = there ? home : away;
    if (latencies.empty())
    {
      w.robot->arm()->setPositions(from);
      std::this_thread::sleep_for(2s);  // the node's rest window sees the arm standing
    }
    Execute::Goal goal;
    goal.trajectory.joint_trajectory = motion_goals::line(names, from, to, 1.0);
    const size_t before = w.robot->followJoints()->received().size();
    const auto sent = std::chrono::steady_clock::now();
    auto handle_future = client->async_send_goal(goal);
    if (handle_future.wait_for(60s) != std::future_status::ready || !handle_future.get())
    {
      state.SkipWithError("goal not accepted");
      break;
    }
    while (w.robot->followJoints()->received().size() == before &&
           std::chrono::steady_clock::now() - sent < 60s)
      std::this_thread::sleep_for(1ms);
    if (!latencies.empty())
      reaches.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    auto result = client->async_get_result(handle_future.get());
    if (result.wait_for(60s) != std::future_status::ready)
    {
      state.SkipWithError("no result");
      break;
    }
    const auto answered = std::chrono::steady_clock::now();
    const auto wrapped = result.get();
    const auto records = w.robot->followJoints()->received();
    if (wrapped.code != rclcpp_action::ResultCode::SUCCEEDED || records.size() != before + 1 ||
        records.back().outcome != "succeeded")
    {
      state.SkipWithError("the motion did not succeed");
      break;
    }
    const double seconds = std::chrono::duration<double>(answered - records.back().ended_at).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds);
    there = !there;
  }
  w.robot->jointStates()->setDriver({});
  master->teardown();
  if (!latencies.empty())
  {
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_s"] = latencies[latencies.size() / 2];
    state.counters["worst_s"] = latencies.back();
  }
  if (!reaches.empty())
  {
    std::sort(reaches.begin(), reaches.end());
    state.counters["reach_median_s"] = reaches[reaches.size() / 2];
    state.counters["reach_worst_s"] = reaches.back();
  }
  bench_load::report(state);
}
BENCHMARK(BM_AnswerAfterControllerResult)
    ->DenseRange(0, 7)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
