// The main job: the node program zek_core (its own main function, run
// in-process) with its default parameters, beside move_group and the
// simulated arm. A client then walks the node's roads as an operator would
// and prints what each returned.
//
//   zek_demo [--once] [--ros-args ...]
//
// With --once the program exits after the walk (0 when every road worked);
// without it the node keeps serving until SIGINT.
//
// Each road is one function in its own section below; a road that fails, or
// whose service or action does not answer, says so and the walk goes on.
//
// Ctrl-C (or SIGTERM) stops the node program as it would stop on the robot:
// its ROS shuts down, it stops the arm and ends. The peers stand in for other
// processes (move_group, the arm's controllers, the sensors) and the
// operator's client, so they live in a ROS context of their own that the
// signal does not shut down: the controllers still answer the node's stop.
// The walk stops at once, and the program exits 0 once the node program has.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "octomap_msgs/msg/octomap.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "zek/move_group_master.hpp"
#include "zek/zek_core_main.hpp"

using namespace std::chrono_literals;
using M = MoveGroupMaster;

namespace
{

/// Set as the node program's ROS begins to shut down.
std::atomic<bool> g_shutting_down{false};

/// The operator pressed Ctrl-C: the node program's ROS is shutting down.
/// That begins before rclcpp::ok() turns false: the node first stops its
/// goals (its pre-shutdown hook), and meanwhile refuses every new one, so a
/// walk that waited for rclcpp::ok() would hurry through later roads.
bool stopped() {return g_shutting_down.load() || !rclcpp::ok();}

/// Waits for `future` in slices, giving up at `timeout` or on Ctrl-C.
template<typename FutureT>
bool waitFor(FutureT & future, std::chrono::nanoseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopped()) {
    if (future.wait_for(20ms) == std::future_status::ready) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return false;
}

/// Waits for a server in slices, giving up at `timeout` or on Ctrl-C.
template<typename ClientT>
bool waitForServer(ClientT & client, std::chrono::nanoseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopped()) {
    bool there = false;
    if constexpr (std::is_base_of_v<rclcpp::ClientBase, std::decay_t<decltype(*client)>>) {
      there = client->wait_for_service(20ms);
    } else {
      there = client->wait_for_action_server(20ms);
    }
    if (there) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return false;
}

/// Sleeps up to `duration`; false on Ctrl-C.
bool pauseFor(std::chrono::nanoseconds duration)
{
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!stopped() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(20ms, end - std::chrono::steady_clock::now()));
  }
  return !stopped();
}


// ============================================================================
// Shared client plumbing
// ============================================================================

struct Walk
{
  rclcpp::Node::SharedPtr client;
  zek_sim::SimulatedRobot * robot{nullptr};
  int worked{0};
  int failed{0};

  // What the roads hand on to each other.
  std::optional<M::Link6PoseCandidateSet> candidates;
  std::optional<moveit_msgs::msg::RobotTrajectory> winner;

  void report(const std::string & road, bool ok, const std::string & what)
  {
    if (stopped()) {
      std::printf("road %-34s stopped by Ctrl-C\n", road.c_str());
      std::fflush(stdout);
      return;
    }
    ok ? ++worked : ++failed;
    std::printf("road %-34s %s: %s\n", road.c_str(), ok ? "OK" : "FAILED", what.c_str());
    std::fflush(stdout);
  }
  /// The arm's joint names in the group's order.
  std::vector<std::string> jointNames() const { return robot->arm()->jointNames(); }

  /// A road whose service or action did not answer, or that lacks what an
  /// earlier road should have handed on.
  void missing(const std::string & road, const std::string & why) {report(road, false, why);}
};

template<typename SrvT>
std::optional<typename SrvT::Response> callService(
  Walk & walk, const std::string & name, const typename SrvT::Request & request, std::chrono::seconds timeout = 60s)
{
  auto client = walk.client->create_client<SrvT>(name);
  if (!waitForServer(client, 5s)) {
    return std::nullopt;
  }
  auto future = client->async_send_request(std::make_shared<typename SrvT::Request>(request));
  if (!waitFor(future, timeout)) {
    return std::nullopt;
  }
  return *future.get();
}

template<typename ActionT>
struct ActionOutcome
{
  bool accepted{false};
  bool finished{false};
  rclcpp_action::ResultCode code{rclcpp_action::ResultCode::UNKNOWN};
  typename ActionT::Result::SharedPtr result;
};

template<typename ActionT>
std::optional<ActionOutcome<ActionT>> runAction(
  Walk & walk, const std::string & name, const typename ActionT::Goal & goal, std::chrono::seconds timeout = 120s)
{
  auto client = rclcpp_action::create_client<ActionT>(walk.client, name);
  if (!waitForServer(client, 5s)) {
    return std::nullopt;
  }
  ActionOutcome<ActionT> outcome;
  auto goal_future = client->async_send_goal(goal);
  if (!waitFor(goal_future, 30s)) {
    return outcome;
  }
  auto handle = goal_future.get();
  if (!handle) {
    return outcome;
  }
  outcome.accepted = true;
  auto result_future = client->async_get_result(handle);
  if (!waitFor(result_future, timeout)) {
    return outcome;
  }
  const auto wrapped = result_future.get();
  outcome.finished = true;
  outcome.code = wrapped.code;
  outcome.result = wrapped.result;
  return outcome;
}

// ============================================================================
// Road: prepare link6 candidates around a target
// ============================================================================

void roadPrepareCandidates(Walk & walk)
{
  const std::string road = "prepare link6 candidates";
  M::PrepareLink6Poses::Request request;
  request.target_point.header.frame_id = "base_link";
  request.target_point.point.x = 0.55;
  request.target_point.point.y = 0.0;
  request.target_point.point.z = 0.25;
  const auto response = callService<M::PrepareLink6Poses>(walk, "/zek/prepare_link6_poses", request);
  if (!response) {
    return walk.missing(road, "no answer from /zek/prepare_link6_poses");
  }
  if (response->success) {
    walk.candidates = response->candidate_set;
  }
  walk.report(
    road, response->success, std::to_string(response->candidate_set.candidates.size()) + " candidates, " +
    response->message);
}

// ============================================================================
// Road: validate the candidates
// ============================================================================

void roadValidateCandidates(Walk & walk)
{
  const std::string road = "validate candidates";
  M::ValidateLink6PoseCandidates::Request request;
  if (walk.candidates) {
    request.candidate_set = *walk.candidates;
  }
  request.check_ik = true;
  request.check_collision = true;
  const auto response =
    callService<M::ValidateLink6PoseCandidates>(walk, "/zek/validate_link6_pose_candidates", request);
  if (!response) {
    return walk.missing(road, "no answer from /zek/validate_link6_pose_candidates");
  }
  if (!walk.candidates) {
    return walk.missing(road, "no candidates to validate");
  }
  walk.report(road, response->success, std::to_string(response->valid_count) + " valid, " + response->message);
}

// ============================================================================
// Road: plan in parallel to the candidates
// ============================================================================

void roadParallelPlan(Walk & walk)
{
  const std::string road = "parallel plan to candidates";
  M::ParallelPlanToCandidates::Request request;
  if (walk.candidates) {
    request.candidate_set = *walk.candidates;
  }
  const auto response =
    callService<M::ParallelPlanToCandidates>(walk, "/zek/parallel_plan_to_candidates", request, 120s);
  if (!response) {
    return walk.missing(road, "no answer from /zek/parallel_plan_to_candidates");
  }
  if (!walk.candidates) {
    return walk.missing(road, "no candidates to plan to");
  }
  if (response->success) {
    walk.winner = response->trajectory;
  }
  walk.report(
    road, response->success, "selected " + std::to_string(response->selected_index) + " of " +
    std::to_string(response->all_attempts) + " attempts, " + response->message);
}

// ============================================================================
// Road: plan in parallel to joint targets
// ============================================================================

void roadParallelPlanJointTargets(Walk & walk)
{
  const std::string road = "parallel plan to joint targets";
  // Two targets, the columns in reverse joint order: the node maps them back.
  M::ParallelPlanToCandidates::Request request;
  request.joint_names = walk.jointNames();
  std::reverse(request.joint_names.begin(), request.joint_names.end());
  request.joint_targets_flat = {0.2, 0.5, 0.1, 0.8, -0.2, 0.6, -0.3, 0.4, 0.0, 1.0, -0.1, -0.5};
  const auto response =
    callService<M::ParallelPlanToCandidates>(walk, "/zek/parallel_plan_to_candidates", request, 120s);
  if (!response) {
    return walk.missing(road, "no answer from /zek/parallel_plan_to_candidates");
  }
  walk.report(
    road, response->success, "target " + std::to_string(response->selected_index) + " of 2, " +
    std::to_string(response->trajectory.joint_trajectory.points.size()) + " points, " + response->message);
}

// ============================================================================
// Road: execute the winner on the arm controller
// ============================================================================

void roadExecuteWinner(Walk & walk)
{
  const std::string road = "execute winner";
  if (!walk.winner) {
    return walk.missing(road, "no planned winner to execute");
  }
  M::ExecuteJointTrajectory::Goal goal;
  goal.trajectory = *walk.winner;
  const auto outcome = runAction<M::ExecuteJointTrajectory>(walk, "/zek/execute_joint_trajectory_action", goal);
  if (!outcome) {
    return walk.missing(road, "no /zek/execute_joint_trajectory_action server");
  }
  const bool ok = outcome->finished && outcome->code == rclcpp_action::ResultCode::SUCCEEDED;
  walk.report(road, ok, outcome->result ? outcome->result->message : "no result");
}

// ============================================================================
// Road: joint move around an obstacle
// ============================================================================

void roadMoveJWithObstacle(Walk & walk)
{
  const std::string road = "joint move around an obstacle";
  M::MoveJWithObstacle::Goal goal;
  goal.joint_names = walk.jointNames();
  goal.target_positions_rad = {-0.8, -0.2, 0.5, 0.0, 0.4, 0.0};
  const auto outcome = runAction<M::MoveJWithObstacle>(walk, "/zek/movj_with_obstacle_action", goal);
  if (!outcome) {
    return walk.missing(road, "no /zek/movj_with_obstacle_action server");
  }
  const bool ok = outcome->finished && outcome->code == rclcpp_action::ResultCode::SUCCEEDED;
  walk.report(road, ok, outcome->result ? outcome->result->message : "no result");
}

// ============================================================================
// Road: grasp thrust
// ============================================================================

void roadGraspThrust(Walk & walk)
{
  const std::string road = "grasp thrust";
  // A 5 mm push along the tool axis from wherever the arm stands, gently.
  M::GripperGraspThrust::Goal goal;
  goal.thrust_distance_m = 0.005;
  goal.force_profile = "gentle";
  const size_t signals_before = walk.robot ? walk.robot->graspEnable()->signals().size() : 0;
  const auto outcome = runAction<M::GripperGraspThrust>(walk, "/zek/gripper_grasp_thrust_action", goal);
  if (!outcome) {
    return walk.missing(road, "no /zek/gripper_grasp_thrust_action server");
  }
  // The gripper must have been told to close exactly once.
  const size_t signals = walk.robot ? walk.robot->graspEnable()->signals().size() - signals_before : 1;
  const bool ok = outcome->finished && outcome->code == rclcpp_action::ResultCode::SUCCEEDED && signals == 1;
  walk.report(
    road, ok, (outcome->result ? outcome->result->message : "no result") + "; grasp signals: " +
    std::to_string(signals));
}

// ============================================================================
// Road: force approach and pick
// ============================================================================

void roadForceApproachPick(Walk & walk)
{
  const std::string road = "force approach and pick";
  M::ForceApproachPick::Goal goal;
  // A contact point low in front of the arm, where the tool can press down;
  // of its candidates, those whose goal states the node finds reachable and
  // free (the force approach tries only the first few of a set).
  M::PrepareLink6Poses::Request request;
  request.target_point.header.frame_id = "base_link";
  request.target_point.point.x = 0.45;
  request.target_point.point.y = 0.0;
  request.target_point.point.z = 0.15;
  const auto prepared = callService<M::PrepareLink6Poses>(walk, "/zek/prepare_link6_poses", request);
  if (prepared && prepared->success) {
    goal.candidate_set = prepared->candidate_set;
    M::ValidateLink6PoseCandidates::Request check;
    check.candidate_set = prepared->candidate_set;
    check.check_ik = true;
    check.check_collision = true;
    // IK given time enough that the reachable goal states are found on a
    // slow or busy machine too (a solve that succeeds returns at once).
    check.ik_attempts = 3;
    check.ik_timeout_sec = 0.05;
    const auto checked =
      callService<M::ValidateLink6PoseCandidates>(walk, "/zek/validate_link6_pose_candidates", check);
    if (checked && checked->success && !checked->valid_indices.empty()) {
      goal.candidate_set.candidates.clear();
      for (const auto index : checked->valid_indices) {
        if (index >= 0 && static_cast<size_t>(index) < prepared->candidate_set.candidates.size()) {
          goal.candidate_set.candidates.push_back(prepared->candidate_set.candidates[static_cast<size_t>(index)]);
        }
      }
    }
  } else if (walk.candidates) {
    goal.candidate_set = *walk.candidates;
  }
  const auto outcome = runAction<M::ForceApproachPick>(walk, "/zek/force_approach_pick_action", goal);
  if (!outcome) {
    return walk.missing(road, "no /zek/force_approach_pick_action server");
  }
  const bool ok = outcome->finished && outcome->code == rclcpp_action::ResultCode::SUCCEEDED;
  walk.report(road, ok, outcome->result ? outcome->result->message : "no result");
}

// ============================================================================
// Road: smooth a joint trajectory
// ============================================================================

void roadSmoothTrajectory(Walk & walk)
{
  const std::string road = "smooth a joint trajectory";
  M::SmoothJointTrajectory::Request request;
  request.trajectory.joint_names = walk.jointNames();
  trajectory_msgs::msg::JointTrajectoryPoint a, b;
  a.positions = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  b.positions = {0.3, -0.1, 0.2, 0.0, 0.1, 0.0};
  request.trajectory.points = {a, b};
  const auto response = callService<M::SmoothJointTrajectory>(walk, "/zek/smooth_joint_trajectory", request);
  if (!response) {
    return walk.missing(road, "no answer from /zek/smooth_joint_trajectory");
  }
  walk.report(
    road, response->success, std::to_string(response->input_points) + " -> " +
    std::to_string(response->output_points) + " points, " + response->message);
}

// ============================================================================
// Road: the camera octree, rebuilt on demand
// ============================================================================

void roadCameraOctree(Walk & walk)
{
  const std::string road = "update the camera octree";
  // The node builds from the latest camera info and depth frame and refuses
  // when either is missing or the frame is stale (the camera may not have
  // delivered since the node started, or stalled for a moment): an operator
  // asks again shortly after.
  std::optional<std_srvs::srv::Trigger::Response> response;
  for (int attempt = 0; attempt < 10; ++attempt) {
    response =
      callService<std_srvs::srv::Trigger>(walk, "/zek/update_camera_octree", std_srvs::srv::Trigger::Request());
    const bool retry = response && !response->success &&
      (response->message == "no camera_info available" || response->message == "no depth image received yet" ||
      response->message.rfind("depth image is stale", 0) == 0);
    if (!retry || !pauseFor(500ms)) {
      break;
    }
  }
  if (!response) {
    return walk.missing(road, "no answer from /zek/update_camera_octree");
  }
  walk.report(road, response->success, response->message);
}

// ============================================================================
// Road: a collision box in the planning scene
// ============================================================================

void roadCollisionBox(Walk & walk)
{
  using Box = nimbulon_zek_protocol::srv::UpdateCollisionBox;
  // A tote set down on the floor behind the arm, away from every place the
  // later roads send it; taken away again once both scenes have it.
  Box::Request add;
  add.operation = Box::Request::ADD;
  add.id = "demo_tote";
  add.shape = "box";
  add.dimensions = {0.3, 0.2, 0.15};
  add.x = -0.6;
  add.y = 0.6;
  add.z = 0.075;
  add.yaw = 0.3;
  const auto added = callService<Box>(walk, "/zek/update_collision_box", add);
  if (!added) {
    return walk.missing("add a collision box", "no answer from /zek/update_collision_box");
  }
  walk.report("add a collision box", added->success, added->message);

  Box::Request remove;
  remove.operation = Box::Request::REMOVE;
  remove.id = add.id;
  const auto removed = callService<Box>(walk, "/zek/update_collision_box", remove);
  if (!removed) {
    return walk.missing("remove the collision box", "no answer from /zek/update_collision_box");
  }
  // Removing succeeds when either scene had the box; this one was in both.
  const bool ok = removed->success && removed->message.find("local=removed move_group=ok") != std::string::npos;
  walk.report("remove the collision box", ok, removed->message);
}

// ============================================================================
// Road: tool change
// ============================================================================

/// The tools the work cell's launch file maps to indices: 1 the gripper,
/// 2 the brush (meshes of this package); index 0 is the bare flange.
std::vector<rclcpp::Parameter> demoToolParameters()
{
  return {
    rclcpp::Parameter("ee_tool_id_map.tool_1", "gripper"),
    rclcpp::Parameter("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl"),
    rclcpp::Parameter("ee_tool_id_map.tool_2", "brush"),
    rclcpp::Parameter("ee_tools.brush.stl_path", "package://nimbulon_zek/meshes/tool_default/brush.stl"),
  };
}

/// Asks the node for tool `index`; false when nobody answered.
bool changeTool(Walk & walk, const std::string & road, int index)
{
  using Tool = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;
  Tool::Request request;
  request.tool_index = index;
  const auto response = callService<Tool>(walk, "/zek/update_plan_scene_end_effector", request);
  if (!response) {
    walk.missing(road, "no answer from /zek/update_plan_scene_end_effector");
    return false;
  }
  walk.report(road, response->result == 0, "tool " + std::to_string(index) + ": " + response->message);
  return true;
}

void roadToolChange(Walk & walk)
{
  if (changeTool(walk, "change the end-effector tool", 1)) {
    // Back to the bare flange the node starts with, so that the later roads
    // plan for the arm as it was.
    changeTool(walk, "restore the default tool", 0);
  }
}

// ============================================================================
// Road: clear the collision map
// ============================================================================

void roadClearCollisionMap(Walk & walk)
{
  const std::string road = "clear the collision map";
  // The stored octrees stay: the next obstacle cloud brings the octomap back,
  // which the node announces on its octomap topic. Only an announcement
  // stamped after the answer surely comes from a cloud after the clear.
  // (The newest stamp is shared with the callback, which may still run while
  // the subscription goes.)
  auto newest = std::make_shared<std::atomic<int64_t>>(0);
  auto sub = walk.client->create_subscription<octomap_msgs::msg::Octomap>(
    "/zek/octomap", 10, [newest](octomap_msgs::msg::Octomap::ConstSharedPtr msg) {
      const int64_t stamp = rclcpp::Time(msg->header.stamp).nanoseconds();
      int64_t seen = newest->load();
      while (stamp > seen && !newest->compare_exchange_weak(seen, stamp)) {
      }
    });
  const auto response =
    callService<std_srvs::srv::Trigger>(walk, "/zek/clear_collision_map", std_srvs::srv::Trigger::Request());
  if (!response) {
    return walk.missing(road, "no answer from /zek/clear_collision_map");
  }
  const int64_t answered = walk.client->now().nanoseconds();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (newest->load() <= answered && std::chrono::steady_clock::now() < deadline && !stopped()) {
    std::this_thread::sleep_for(50ms);
  }
  const bool restored = newest->load() > answered;
  walk.report(
    road, response->success && restored,
    response->message + (restored ? "; the next cloud restored it" : "; no cloud restored it within 20 s"));
}

// ============================================================================
// The walk, in an operator's order
// ============================================================================

void walkRoads(Walk & walk)
{
  // In an operator's order; Ctrl-C ends the walk before the next road.
  const std::function<void(Walk &)> roads[] = {
    roadCameraOctree, roadCollisionBox, roadToolChange, roadPrepareCandidates, roadValidateCandidates,
    roadParallelPlan, roadParallelPlanJointTargets, roadExecuteWinner, roadMoveJWithObstacle,
    roadSmoothTrajectory, roadGraspThrust, roadForceApproachPick, roadClearCollisionMap};
  for (const auto & road : roads) {
    if (stopped()) {
      return;
    }
    road(walk);
  }
}

}  // namespace

int main(int argc, char ** argv)
{
  bool once = false;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--once") == 0) {
      once = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  rclcpp::init(static_cast<int>(args.size()), args.data());
  // Registered before the node program registers its own, so it runs first.
  rclcpp::contexts::get_global_default_context()->add_pre_shutdown_callback(
    [] {g_shutting_down.store(true);});
  // The peers' own ROS, which Ctrl-C leaves running (see the top of the file).
  auto peers = std::make_shared<rclcpp::Context>();
  rclcpp::InitOptions peer_init;
  peer_init.shutdown_on_signal = false;
  peers->init(static_cast<int>(args.size()), args.data(), peer_init);
  const auto on_peers = [&peers](rclcpp::NodeOptions options) {return options.context(peers);};

  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  int core_exit = -1;
  bool walked_ok = false;
  bool interrupted = false;
  try {
    const auto params = move_group::robotDescriptionParameters(
      dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf", dir + "/config/joint_limits.yaml",
      dir + "/config/kinematics.yaml");
    move_group::MoveGroupNode move_group(on_peers(rclcpp::NodeOptions().parameter_overrides(params)));
    zek_sim::SimulatedRobot::Options robot_options;
    robot_options.node_options = on_peers(rclcpp::NodeOptions());
    zek_sim::SimulatedRobot robot(move_group.planningSceneMonitor()->getRobotModel(), robot_options);
    robot.arm()->setPositions({0.8, -0.2, 0.5, 0.0, 0.4, 0.0});
    // A fine encoder's little noise (10 urad) on every reading, as a real
    // driver's: readings that never change could be a coarse encoder's, and
    // the node would judge each motion's end over a step's span (1 s).
    zek_sim::JointStatePublisher::Driver fine_encoder;
    fine_encoder.noise_rad = 1e-5;
    robot.jointStates()->setDriver(fine_encoder);
    auto client = std::make_shared<rclcpp::Node>("zek_demo", "/zek_demo", on_peers(rclcpp::NodeOptions()));
    // The work cell the obstacle camera sees: a crate on the floor behind the
    // arm. The node builds its octomap from this cloud and plans only once
    // the scene holds one.
    auto world = std::make_shared<zek_sim::SimulatedWorld>();
    Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
    crate.translation() = Eigen::Vector3d(-0.8, -0.8, 0.1);
    world->addBox("crate", crate, 0.2, 0.2, 0.2);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 2.0;
    auto cloud_source = std::make_shared<zek_sim::ObstacleCloudSource>(world, cloud, on_peers(rclcpp::NodeOptions()));
    // The wrist camera looks into the same cell (from the start pose up at a
    // wall cabinet, above the arm's reach); the node builds its camera octree
    // from the latest frame when asked.
    Eigen::Isometry3d cabinet = Eigen::Isometry3d::Identity();
    cabinet.translation() = Eigen::Vector3d(0.57, 0.59, 1.85);
    world->addBox("cabinet", cabinet, 0.5, 0.5, 0.3);
    // A quarter of the default frame: each frame is rendered by ray casting
    // before it is published, and a frame that takes long to render reaches
    // the node older than its stale limit on a slow or busy machine.
    zek_sim::DepthCamera::Options camera_options;
    camera_options.width = 160;
    camera_options.height = 120;
    auto camera =
      std::make_shared<zek_sim::DepthCamera>(robot.arm(), world, camera_options, on_peers(rclcpp::NodeOptions()));

    rclcpp::ExecutorOptions executor_options;
    executor_options.context = peers;
    rclcpp::executors::MultiThreadedExecutor executor(executor_options);
    move_group.addTo(executor);
    robot.addTo(executor);
    executor.add_node(client);
    executor.add_node(cloud_source);
    executor.add_node(camera);
    std::thread spinner([&] {executor.spin();});

    // The node program itself, with its default parameters; the robot
    // description stands in for what a launch file would give it.
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    const auto started = std::chrono::steady_clock::now();
    zek::CoreMainOptions options;
    options.init_ros = false;
    options.parameter_overrides = params;
    const auto tools = demoToolParameters();
    options.parameter_overrides.insert(options.parameter_overrides.end(), tools.begin(), tools.end());
    options.on_ready = [&](const std::shared_ptr<MoveGroupMaster> &) {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        cv.notify_all();
      };
    bool core_ended = false;
    std::thread core([&] {
        const int code = zek::zek_core_main(static_cast<int>(args.size()), args.data(), options);
        std::lock_guard<std::mutex> lock(mutex);
        core_exit = code;
        core_ended = true;
        cv.notify_all();
      });

    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] {return ready || core_ended;});
    }
    if (ready) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("zek_core ready after %.2f s\n", seconds);
      std::fflush(stdout);
      Walk walk;
      walk.client = client;
      walk.robot = &robot;
      walkRoads(walk);
      std::printf(
        "walk done: %d roads worked, %d failed\n", walk.worked, walk.failed);
      std::fflush(stdout);
      walked_ok = walk.failed == 0;
      if (!once && !stopped()) {
        RCLCPP_INFO(client->get_logger(), "zek_core keeps serving beside move_group and the simulated arm; Ctrl-C to stop");
        while (!stopped()) {
          std::this_thread::sleep_for(20ms);
        }
      }
    } else {
      std::printf("zek_core did not start\n");
    }
    interrupted = stopped();
    rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
    core.join();
    std::printf("zek_core exited with %d\n", core_exit);
    robot.releaseHeldGoals();
    executor.cancel();
    spinner.join();
  } catch (const std::exception & e) {
    interrupted = interrupted || stopped();
    if (!interrupted) {
      RCLCPP_FATAL(rclcpp::get_logger("zek_demo"), "%s", e.what());
    }
  }
  if (rclcpp::ok()) {
    rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  }
  peers->shutdown("user called rclcpp::shutdown()");
  // Stopped by Ctrl-C: a clean end of the node program is a clean end.
  return (walked_ok || interrupted) && core_exit == 0 ? 0 : 1;
}
