// The node program beside move_group and the simulated arm, in one process:
// time from construction to the running node (with and without the fixed
// 2 s pause of the start-up), resident memory it adds, and the CPU one idle
// second costs. The machine's load is reported beside the figures.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <move_group/move_group_node.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "rclcpp/rclcpp.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

namespace
{

// Scans for the VmRSS line, which the kernel gives in kB; the offset 6 skips "VmRSS:" and atof
// skips the blanks after it, so "VmRSS:  204800 kB" gives 200. Returns 0 when the line is not
// found.
double residentMb()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atof(line.c_str() + 6) / 1024.0;
    }
  }
  return 0.0;
}

// User plus system time of the whole process, so the peers' executor threads count as well as the
// node's.
double cpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Peers
{
  // Order matters: rclcpp::init precedes the first node, the robot takes its model from
  // move_group, and the spinner starts once both are in the executor.
  Peers()
  {
    rclcpp::init(0, nullptr);
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    params = move_group::robotDescriptionParameters(
      dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf", dir + "/config/joint_limits.yaml",
      dir + "/config/kinematics.yaml");
    move_group = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
    robot = std::make_unique<zek_sim::SimulatedRobot>(move_group->planningSceneMonitor()->getRobotModel());
    executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>();
    move_group->addTo(*executor);
    robot->addTo(*executor);
    spinner = std::thread([this] {executor->spin();});
  }
  // Stops the spinning thread before anything it uses goes away, then drops the executor ahead of
  // the nodes added to it; rclcpp shuts down last.
  ~Peers()
  {
    robot->releaseHeldGoals();
    executor->cancel();
    spinner.join();
    executor.reset();
    robot.reset();
    move_group.reset();
    rclcpp::shutdown();
  }
  std::vector<rclcpp::Parameter> params;
  std::unique_ptr<move_group::MoveGroupNode> move_group;
  std::unique_ptr<zek_sim::SimulatedRobot> robot;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::thread spinner;
};

// Built on the first call and kept until the process exits, so rclcpp::init runs once for both
// benchmarks.
Peers & peers()
{
  static Peers p;
  return p;
}

std::shared_ptr<MoveGroupMaster> startNode()
{
  auto master = std::make_shared<MoveGroupMaster>(
    "xm_group", rclcpp::NodeOptions().parameter_overrides(peers().params));
  master->_initialize();
  master->run();
  return master;
}

void BM_StartupToRunning(benchmark::State & state)
{
  // Starts the peers here so that the first iteration does not time their construction too.
  peers();
  double rss_added = 0.0;
  for (auto _ : state) {
    const double rss_before = residentMb();
    const auto t0 = std::chrono::steady_clock::now();
    auto master = startNode();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["startup_s"] = seconds;
    // Takes off the fixed pause: 3.4 s from construction to running is reported as 1.4 s.
    state.counters["startup_without_pause_s"] = seconds - 2.0;
    // Read while the node is still alive; the value of the last iteration is the one reported.
    rss_added = residentMb() - rss_before;
    state.PauseTiming();
    master->teardown();
    master.reset();
    state.ResumeTiming();
  }
  state.counters["rss_added_mb"] = rss_added;
  state.counters["rss_process_mb"] = residentMb();
  bench_load::report(state);
}
BENCHMARK(BM_StartupToRunning)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_IdleSecond(benchmark::State & state)
{
  peers();
  auto master = startNode();
  // Lets the start-up work die down before the idle second is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The peers idle too; measure them alone first and report the node's share.
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double with_node = cpuSeconds() - c0;
    state.counters["cpu_s_per_idle_s_process"] = with_node;
  }
  // With the node gone and half a second to settle, the same one-second measurement covers the
  // peers alone. The node's share is the difference of the two counters: 0.30 with it and 0.25
  // without is 0.05 CPU seconds per idle second.
  master->teardown();
  master.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double c0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state.counters["cpu_s_per_idle_s_peers_only"] = cpuSeconds() - c0;
  bench_load::report(state);
}
BENCHMARK(BM_IdleSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
