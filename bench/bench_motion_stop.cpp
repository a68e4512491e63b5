// Cancel-to-stop latency of a moving arm: from a client's cancel request for
// an ExecuteJointTrajectory goal (FollowJoints backend) to the simulated
// controller ending that goal, the arm halted. Measured with the node idle
// (service=0) and with a validation call holding the node's service group
// for the whole span (service=1), on a controller that takes the first cancel
// (refused=0) and on one that refuses it and moves on (refused=1: the node
// asks again at once); and, in BM_CancelToStopBehindSlowToolCall,
// with a tool change holding the node's move_group lock while move_group
// answers its scene update in 4 s.
//
// A joint move that waits to plan again behind a long planning batch (the
// batch lock held by the benchmark): its cancel-to-end time, and how long a
// motion queued behind it takes to reach the controller (it must not wait
// for the batch). Machine load (/proc/loadavg) is reported beside the
// figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
#include "wait_until.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_parallel_planner.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;

// The arm held as another motion holds it, the planner's batch lock held as
// a long batch holds it, and what the node sees of the arm and its queue.
struct ParallelPlannerTestAccess
{
  static ParallelPlanner::BatchGate& batch(ParallelPlanner& planner) { return planner.batch_gate_; }
};
struct MoveGroupMasterTestAccess
{
  static std::mutex& executionMutex(MoveGroupMaster& node) { return node.execution_mutex_; }
  static ParallelPlanner::BatchGate& planningBatch(MoveGroupMaster& node)
  {
    return ParallelPlannerTestAccess::batch(*node.parallel_planner_);
  }
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
};

namespace
{
const std::vector<double> kHome = joint_motion::home();
// Each validation call outlasts one iteration's motion start and cancel.
constexpr double kServiceSeconds = 2.5;
// What the node logs as a validation call starts.
const std::string kValidationLine = "Service Call: validate_link6_pose_candidates";

work_cell::Peers& world()
{
  static work_cell::Peers w = [] {
    rclcpp::init(0, nullptr);
    log_capture::install("p_p");
    // With the obstacle cloud (far behind the arm): joint moves plan only
    // once the node's scene holds its octomap.
    return work_cell::Peers("bench_motion_stop_client", joint_motion::home(), Eigen::Vector3d(-0.8, 0.8, 0.1),
                            "/bench");
  }();
  return w;
}

trajectory_msgs::msg::JointTrajectory motion(double seconds)
{
  return joint_motion::sweep(world().robot->arm()->jointNames(), 6, seconds, 0.6);
}

using joint_motion::maxDiff;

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
  zek_sim::ActionScript script;
  script.refuse_first_cancels = static_cast<int>(state.range(1));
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
    w.robot->followJoints()->setScript(script);  // counts the refusals afresh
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
  w.robot->followJoints()->setScript(zek_sim::ActionScript());
  bench_load::report(state);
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
  bench_load::report(state);
  master->teardown();
}
BENCHMARK(BM_CancelToStop)
    ->ArgNames({ "service", "refused" })
    ->Args({ 0, 0 })
    ->Args({ 1, 0 })
    ->Args({ 0, 1 })
    ->Args({ 1, 1 })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);


void BM_MoveJWaitingForABatch(benchmark::State& state)
{
  auto& w = world();
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(w.params));
  master->_initialize();
  master->run();
  auto movej = rclcpp_action::create_client<MoveJ>(w.client, "/zek/movj_with_obstacle_action");
  auto execute = rclcpp_action::create_client<Execute>(w.client, "/zek/execute_joint_trajectory_action");
  if (!movej->wait_for_action_server(20s) || !execute->wait_for_action_server(20s))
  {
    state.SkipWithError("node interfaces not found");
    master->teardown();
    return;
  }
  const std::vector<double> target{ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 };
  auto moved = kHome;
  moved[0] += 0.2;
  const auto seen = [&](const std::vector<double>& q) {
    return test_wait::until(
        [&] { return maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master), q) < 1e-9; }, 60s);
  };
  double queued_ms = 0.0;
  int iterations = 0;
  for (auto _ : state)
  {
    w.robot->arm()->setPositions(kHome);
    if (!seen(kHome))
    {
      state.SkipWithError("the node never saw the arm at home");
      break;
    }
    // The joint move plans (the scene's octomap may still be on its way:
    // retried), then waits while another motion holds the arm.
    std::unique_lock<std::mutex> arm(MoveGroupMasterTestAccess::executionMutex(*master));
    rclcpp_action::ClientGoalHandle<MoveJ>::SharedPtr handle;
    std::shared_future<rclcpp_action::ClientGoalHandle<MoveJ>::WrappedResult> result;
    for (int attempt = 0; attempt < 100 && !handle; ++attempt)
    {
      auto waiting = std::make_shared<std::promise<void>>();
      auto once = std::make_shared<std::atomic<bool>>(false);
      rclcpp_action::Client<MoveJ>::SendGoalOptions options;
      options.feedback_callback = [waiting, once](auto, const std::shared_ptr<const MoveJ::Feedback> f) {
        if (f->stage == "executing_controller_goal" && !once->exchange(true))
          waiting->set_value();
      };
      MoveJ::Goal goal;
      goal.joint_names = w.robot->arm()->jointNames();
      goal.target_positions_rad = target;
      auto sent = movej->async_send_goal(goal, options);
      if (sent.wait_for(60s) != std::future_status::ready || !sent.get())
        break;
      auto h = sent.get();
      auto r = movej->async_get_result(h);
      auto waiting_future = waiting->get_future();
      while (waiting_future.wait_for(10ms) != std::future_status::ready && r.wait_for(0s) != std::future_status::ready)
        continue;
      if (waiting_future.wait_for(0s) == std::future_status::ready)
      {
        handle = h;
        result = r;
      }
      else
      {
        std::this_thread::sleep_for(300ms);  // the octomap is not in the scene yet
      }
    }
    if (!handle)
    {
      state.SkipWithError("no joint move could be planned");
      break;
    }
    // The other motion moved the arm; a long batch of someone else's starts.
    w.robot->arm()->setPositions(moved);
    if (!seen(moved))
    {
      state.SkipWithError("the node never saw the arm moved");
      break;
    }
    std::unique_lock<ParallelPlanner::BatchGate> batch(MoveGroupMasterTestAccess::planningBatch(*master));
    arm.unlock();

    // A motion queued behind the joint move, from where the arm is.
    const size_t before = w.robot->followJoints()->received().size();
    Execute::Goal next;
    next.trajectory.joint_trajectory = joint_motion::sweep(w.robot->arm()->jointNames(), 3, 0.5, 0.1);
    for (auto& p : next.trajectory.joint_trajectory.points)
      p.positions[0] += 0.2;
    const auto queued_at = std::chrono::steady_clock::now();
    auto next_sent = execute->async_send_goal(next);
    const bool reached = w.robot->followJoints()->waitForGoals(before + 1, 30s, false);
    queued_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - queued_at).count();
    if (!reached)
    {
      state.SkipWithError("the queued motion waited for the batch");
      break;
    }
    if (next_sent.wait_for(60s) == std::future_status::ready && next_sent.get())
      execute->async_get_result(next_sent.get()).wait_for(60s);

    const auto cancel_at = std::chrono::steady_clock::now();
    movej->async_cancel_goal(handle);
    const bool ended = result.wait_for(30s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - cancel_at;
    batch.unlock();
    if (!ended || result.get().code != rclcpp_action::ResultCode::CANCELED)
    {
      state.SkipWithError("the joint move did not end canceled while the batch ran");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ++iterations;
  }
  if (iterations > 0)
    state.counters["queued_goal_to_controller_ms"] = queued_ms / iterations;
  bench_load::report(state);
  master->teardown();
}
BENCHMARK(BM_MoveJWaitingForABatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CancelToStopBehindSlowToolCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace
