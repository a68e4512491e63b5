// Costs of the shared helpers on the planner's hot paths: number text for
// log lines, JSON of poses and trajectories for reports and dumps, and a
// named-timer run from one or several threads; the machine's load beside
// each figure.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "rclcpp/logger.hpp"
#include "zek/move_group_utillizer.hpp"
#include "bench_load.hpp"

namespace
{
void BM_FormatFixed(benchmark::State & state)
{
  const int decimals = static_cast<int>(state.range(0));
  double v = 0.123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatFixed(v, decimals));
    v += 1.000001;
  }
  bench_load::report(state);
}
BENCHMARK(BM_FormatFixed)->Arg(3)->Arg(6);

void BM_PoseToJsonDump(benchmark::State & state)
{
  geometry_msgs::msg::Pose pose;
  pose.position.x = 0.41;
  pose.position.y = -0.12;
  pose.position.z = 0.73;
  pose.orientation.w = 0.7071067811865476;
  pose.orientation.z = 0.7071067811865476;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MoveGroupUtillizer::JsonConverter::poseToJson(pose).dump());
  }
  bench_load::report(state);
}
BENCHMARK(BM_PoseToJsonDump);

// A planned six-joint path of `points` points with positions, velocities and
// accelerations, as the trajectory dumps write it.
void BM_JointTrajectoryToJsonDump(benchmark::State & state)
{
  trajectory_msgs::msg::JointTrajectory jt;
  jt.header.frame_id = "base_link";
  for (int j = 1; j <= 6; ++j) {
    jt.joint_names.push_back("xm_joint" + std::to_string(j));
  }
  for (int64_t i = 0; i < state.range(0); ++i) {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions.assign(6, 0.01 * static_cast<double>(i));
    p.velocities.assign(6, 0.2);
    p.accelerations.assign(6, -0.3);
    p.time_from_start.nanosec = static_cast<uint32_t>(i * 1000000);
    jt.points.push_back(p);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(MoveGroupUtillizer::JsonConverter::jointTrajectoryToJson(jt).dump());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  bench_load::report(state);
}
BENCHMARK(BM_JointTrajectoryToJsonDump)->Arg(10)->Arg(200);

// One start/stop pair per iteration on a name of the thread's own, all
// threads sharing the one timer (the stop's INFO line is filtered out, so
// this is the timer's own cost, lock contention included).
MoveGroupUtillizer::Timer & sharedTimer()
{
  static MoveGroupUtillizer::Timer timer;
  return timer;
}

void BM_TimerStartStop(benchmark::State & state)
{
  rclcpp::get_logger("MoveGroupTimer").set_level(rclcpp::Logger::Level::Warn);
  auto & timer = sharedTimer();
  const std::string name = "bench_" + std::to_string(state.thread_index());
  for (auto _ : state) {
    timer.start(name);
    timer.stop(name);
  }
  bench_load::report(state);
}
BENCHMARK(BM_TimerStartStop)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
}  // namespace
