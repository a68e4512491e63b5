// Cancel-to-stop latency of a moving arm: from a client's cancel request for
// an ExecuteJointTrajectory goal (FollowJoints backend) to the simulated
// controller ending that goal, the arm halted. Measured with the node idle
// (service=0) and with a validation call holding the node's service group
// for the whole span (service=1). Machine load (/proc/loadavg) is reported
// beside the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zek_sim/simulated_robot.hpp>

#include "log_capture.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;

namespace
{
const std::vector<double> kHome{ 0.0, -0.3, 0.5, 0.0, 0.4, 0.0 };
// Each validation call outlasts one iteration's motion start and cancel.
constexpr double kServiceSeconds = 2.5;

work_cell::ArmPeers& world()
{
  static work_cell::ArmPeers w = [] {
    rclcpp::init(0, nullptr);
    log_capture::install("p_p");
    return work_cell::ArmPeers("bench_motion_stop_client", {}, "/bench");
  }();
  return w;
}

trajectory_msgs::msg::JointTrajectory motion(double seconds)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = world().robot->arm()->jointNames();
  const size_t n = 6;
  for (size_t i = 0; i < n; ++i)
  {
    const double s = static_cast<double>(i) / static_cast<double>(n - 1);
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = kHome;
    p.positions[0] += 0.6 * s;
    p.positions[2] += 0.3 * s;
    const double at = seconds * s;
    p.time_from_start.sec = static_cast<int32_t>(std::floor(at));
    p.time_from_start.nanosec = static_cast<uint32_t>((at - std::floor(at)) * 1e9);
    t.points.push_back(p);
  }
  return t;
}

double maxDiff(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

bool logged(const std::string& line)
{
  std::lock_guard<std::mutex> lock(log_capture::g_mutex);
  return std::any_of(log_capture::g_lines.begin(), log_capture::g_lines.end(),
                     [&](const std::pair<int, std::string>& l) { return l.second == line; });
}

void addLoad(benchmark::State& state)
{
  std::ifstream in("/proc/loadavg");
  double l1 = 0, l5 = 0, l15 = 0;
  if (in >> l1 >> l5 >> l15)
  {
    state.counters["load1"] = l1;
    state.counters["load5"] = l5;
    state.counters["load15"] = l15;
  }
}

void BM_CancelToStop(benchmark::State& state)
{
  auto& w = world();
  const bool with_service = state.range(0) != 0;
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(w.params));
  master->_initialize();
  master->run();
  auto client = rclcpp_action::create_client<Execute>(w.client, "/zek/execute_joint_trajectory_action");
  auto validate = w.client->create_client<Validate>("/zek/validate_link6_pose_candidates");
  if (!client->wait_for_action_server(20s) || !validate->wait_for_service(20s))
  {
    state.SkipWithError("node interfaces not found");
    master->teardown();
    return;
  }
  auto request = std::make_shared<Validate::Request>();
  request->candidate_set.header.frame_id = "base_link";
  request->candidate_set.target_link = "link6";
  MoveGroupMaster::Link6PoseCandidate far;
  far.pose.position.x = 6.0;
  far.pose.orientation.w = 1.0;
  request->candidate_set.candidates.push_back(far);
  request->check_ik = true;
  // Attempts of at most 1 s each (the longest time-out a request may ask).
  request->ik_attempts = static_cast<int32_t>(std::ceil(kServiceSeconds));
  request->ik_timeout_sec = kServiceSeconds / request->ik_attempts;
  Execute::Goal goal;
  goal.trajectory.joint_trajectory = motion(4.0);

  for (auto _ : state)
  {
    w.robot->arm()->setPositions(kHome);
    const size_t before = w.robot->followJoints()->received().size();
    auto handle_future = client->async_send_goal(goal);
    if (handle_future.wait_for(60s) != std::future_status::ready || !handle_future.get())
    {
      state.SkipWithError("goal not accepted");
      break;
    }
    const auto handle = handle_future.get();
    auto result = client->async_get_result(handle);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (maxDiff(kHome, w.robot->arm()->positions()) < 0.005 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    rclcpp::Client<Validate>::SharedFuture running;
    if (with_service)
    {
      log_capture::take();
      running = validate->async_send_request(request).share();
      while (!logged("Service Call: validate_link6_pose_candidates") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    client->async_cancel_goal(handle);
    const bool ended = w.robot->followJoints()->waitForGoals(before + 1, 60s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!ended || w.robot->followJoints()->received().at(before).outcome != "canceled")
    {
      state.SkipWithError("the controller's goal did not end canceled");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    result.wait_for(60s);
    if (with_service)
    {
      if (running.wait_for(0s) == std::future_status::ready)
      {
        state.SkipWithError("the validation call ended before the stop: nothing was measured against it");
        break;
      }
      running.wait_for(60s);
    }
  }
  addLoad(state);
  master->teardown();
}
BENCHMARK(BM_CancelToStop)
    ->ArgName("service")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
}  // namespace
