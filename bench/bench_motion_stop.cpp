// Cancel-to-stop latency of a moving arm: from a client's cancel request for
// an ExecuteJointTrajectory goal (FollowJoints backend) to the simulated
// controller ending that goal, the arm halted. Measured with the node idle
// (service=0) and with a validation call holding the node's service group
// for the whole span (service=1); and, in BM_CancelToStopBehindSlowToolCall,
// with a tool change holding the node's move_group lock while move_group
// answers its scene update in 4 s. Machine load (/proc/loadavg) is reported
// beside the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "joint_motion.hpp"
#include "log_capture.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;

namespace
{
const std::vector<double> kHome = joint_motion::home();
// Each validation call outlasts one iteration's motion start and cancel.
constexpr double kServiceSeconds = 2.5;
// What the node logs as a validation call starts.
const std::string kValidationLine = "Service Call: validate_link6_pose_candidates";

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
  return joint_motion::sweep(world().robot->arm()->jointNames(), 6, seconds, 0.6);
}

using joint_motion::maxDiff;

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

using GoalHandle = rclcpp_action::ClientGoalHandle<Execute>;

/// Sends `goal` with the arm at home; its handle once the arm is on its way
/// (null when the goal was refused), its result future in `result`.
std::shared_ptr<GoalHandle> startMotion(rclcpp_action::Client<Execute>& client, const Execute::Goal& goal,
                                        std::shared_future<GoalHandle::WrappedResult>& result)
{
  auto& w = world();
  w.robot->arm()->setPositions(kHome);
  auto handle_future = client.async_send_goal(goal);
  if (handle_future.wait_for(60s) != std::future_status::ready || !handle_future.get())
    return nullptr;
  const auto handle = handle_future.get();
  result = client.async_get_result(handle);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (maxDiff(kHome, w.robot->arm()->positions()) < 0.005 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  return handle;
}

/// Cancels the goal; seconds until the FollowJoints controller ended goal
/// number `before` canceled, -1 when it did not.
double cancelToStop(rclcpp_action::Client<Execute>& client, const std::shared_ptr<GoalHandle>& handle, size_t before)
{
  auto& w = world();
  const auto start = std::chrono::steady_clock::now();
  client.async_cancel_goal(handle);
  const bool ended = w.robot->followJoints()->waitForGoals(before + 1, 60s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!ended || w.robot->followJoints()->received().at(before).outcome != "canceled")
    return -1.0;
  return std::chrono::duration<double>(elapsed).count();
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
    const size_t before = w.robot->followJoints()->received().size();
    std::shared_future<GoalHandle::WrappedResult> result;
    const auto handle = startMotion(*client, goal, result);
    if (!handle)
    {
      state.SkipWithError("goal not accepted");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    rclcpp::Client<Validate>::SharedFuture running;
    if (with_service)
    {
      log_capture::take();
      running = validate->async_send_request(request).share();
      while (!log_capture::contains(kValidationLine) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    }
    const double elapsed = cancelToStop(*client, handle, before);
    if (elapsed < 0.0)
    {
      state.SkipWithError("the controller's goal did not end canceled");
      break;
    }
    state.SetIterationTime(elapsed);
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
// The tool change is sent once the arm moves; the cancel once move_group has
// its scene update (the tool call then holds the node's move_group lock) and
// 20 more joint states (100 Hz) have come. Between iterations the tool comes
// off again with move_group answering at once.
void BM_CancelToStopBehindSlowToolCall(benchmark::State& state)
{
  using Tool = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;
  auto& w = world();
  auto params = w.params;
  params.emplace_back("ee_tool_id_map.tool_1", "gripper");
  params.emplace_back("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl");
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(params));
  master->_initialize();
  master->run();
  auto client = rclcpp_action::create_client<Execute>(w.client, "/zek/execute_joint_trajectory_action");
  auto tool = w.client->create_client<Tool>("/zek/update_plan_scene_end_effector");
  auto joint_states = std::make_shared<std::atomic<size_t>>(0);
  auto counter = w.client->create_subscription<sensor_msgs::msg::JointState>(
      "/joint_states", rclcpp::QoS(100), [joint_states](sensor_msgs::msg::JointState::ConstSharedPtr) { ++*joint_states; });
  if (!client->wait_for_action_server(20s) || !tool->wait_for_service(20s))
  {
    state.SkipWithError("node interfaces not found");
    master->teardown();
    return;
  }
  auto attach = std::make_shared<Tool::Request>();
  attach->tool_index = 1;
  auto detach = std::make_shared<Tool::Request>();
  detach->tool_index = 0;
  Execute::Goal goal;
  goal.trajectory.joint_trajectory = motion(8.0);

  for (auto _ : state)
  {
    const size_t before = w.robot->followJoints()->received().size();
    std::shared_future<GoalHandle::WrappedResult> result;
    const auto handle = startMotion(*client, goal, result);
    if (!handle)
    {
      state.SkipWithError("goal not accepted");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const size_t updates = w.move_group->sceneUpdatesReceived();
    w.move_group->scriptSceneUpdates(0, 4000ms);
    auto tool_call = tool->async_send_request(attach).share();
    while (w.move_group->sceneUpdatesReceived() == updates && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const size_t seen = joint_states->load();
    while (joint_states->load() < seen + 20 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const double elapsed = cancelToStop(*client, handle, before);
    const bool tool_call_running = tool_call.wait_for(0s) != std::future_status::ready;
    if (elapsed < 0.0)
    {
      state.SkipWithError("the controller's goal did not end canceled");
      break;
    }
    state.SetIterationTime(elapsed);
    result.wait_for(60s);
    tool_call.wait_for(60s);
    w.move_group->scriptSceneUpdates(0, 0ms);
    auto cleared = tool->async_send_request(detach);
    cleared.wait_for(60s);
    if (!tool_call_running)
    {
      state.SkipWithError("the tool call ended before the stop: nothing was measured against it");
      break;
    }
  }
  w.move_group->scriptSceneUpdates(0, 0ms);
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
BENCHMARK(BM_CancelToStopBehindSlowToolCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace
