// PrepareLink6Poses and ValidateLink6PoseCandidates through the node's
// service interface, the node running against move_group and the simulated
// arm in this process: one request per iteration, measured at the client.
// Every figure carries the machine's one-minute load average beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <move_group/move_group_node.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "rclcpp/rclcpp.hpp"
#include "zek/move_group_master.hpp"
#include "bench_load.hpp"

using namespace std::chrono_literals;
using Prepare = MoveGroupMaster::PrepareLink6Poses;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;

namespace
{
// The node and its peers, started once for every benchmark of the binary and
// left running until the process ends.
struct Stack
{
  Stack()
  {
    rclcpp::init(0, nullptr);
    rclcpp::get_logger("zek.p_p").set_level(rclcpp::Logger::Level::Warn);
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    const auto params = move_group::robotDescriptionParameters(
      dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf", dir + "/config/joint_limits.yaml",
      dir + "/config/kinematics.yaml");
    move_group = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
    robot = std::make_unique<zek_sim::SimulatedRobot>(move_group->planningSceneMonitor()->getRobotModel());
    client = std::make_shared<rclcpp::Node>("link6_bench_client", "/bench");
    executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>();
    move_group->addTo(*executor);
    robot->addTo(*executor);
    executor->add_node(client);
    spinner = std::thread([this] { executor->spin(); });
    master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(params));
    master->_initialize();
    master->run();
    prepare = client->create_client<Prepare>("/zek/prepare_link6_poses");
    validate = client->create_client<Validate>("/zek/validate_link6_pose_candidates");
    prepare->wait_for_service(30s);
    validate->wait_for_service(30s);
  }

  template<typename ServiceT>
  static typename ServiceT::Response call(const typename rclcpp::Client<ServiceT>::SharedPtr& client,
                                          const typename ServiceT::Request& request)
  {
    auto future = client->async_send_request(std::make_shared<typename ServiceT::Request>(request));
    if (future.wait_for(120s) != std::future_status::ready)
      return typename ServiceT::Response();
    return *future.get();
  }

  std::unique_ptr<move_group::MoveGroupNode> move_group;
  std::unique_ptr<zek_sim::SimulatedRobot> robot;
  rclcpp::Node::SharedPtr client;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::thread spinner;
  std::shared_ptr<MoveGroupMaster> master;
  rclcpp::Client<Prepare>::SharedPtr prepare;
  rclcpp::Client<Validate>::SharedPtr validate;
};

Stack& stack()
{
  static Stack* s = new Stack();  // never destroyed: the process ends with it
  return *s;
}

const char* const kModes[] = {"arc_only", "base_side_cap", "base_azimuth_adaptive_pitch", "anchor_axis"};

// Arg 0: the family; arg 1: reverse twins (1) or not (-1). The default grid
// with reverse twins is each family's largest default set.
void BM_PrepareLink6Poses(benchmark::State& state)
{
  auto& s = stack();
  Prepare::Request request;
  request.target_point.header.frame_id = "base_link";
  request.target_point.point.x = 0.6;
  request.target_point.point.z = 0.3;
  request.mode = kModes[state.range(0)];
  request.include_reverse_yaw = static_cast<int8_t>(state.range(1));
  std::size_t candidates = 0;
  for (auto _ : state)
  {
    const auto response = Stack::call<Prepare>(s.prepare, request);
    if (!response.success)
    {
      state.SkipWithError(response.message.c_str());
      break;
    }
    candidates = response.candidate_set.candidates.size();
  }
  state.SetLabel(std::string(kModes[state.range(0)]) + " " + std::to_string(candidates) + " candidates");
  bench_load::report(state);
}
BENCHMARK(BM_PrepareLink6Poses)
  ->ArgsProduct({{0, 1, 2, 3}, {-1, 1}})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

// 100 candidates (10 yaws x 10 pitches) around a point in front of the arm,
// IK and collision on.
void BM_ValidateLink6PoseCandidates(benchmark::State& state)
{
  auto& s = stack();
  Prepare::Request prepare;
  prepare.target_point.header.frame_id = "base_link";
  prepare.target_point.point.x = state.range(0) / 100.0;
  prepare.target_point.point.z = state.range(1) / 100.0;
  prepare.radius = state.range(2) / 100.0;
  prepare.max_pitch_deg = static_cast<double>(state.range(3));
  prepare.yaw_count = 10;
  prepare.pitch_count = 10;
  const auto prepared = Stack::call<Prepare>(s.prepare, prepare);
  Validate::Request request;
  request.candidate_set = prepared.candidate_set;
  request.check_collision = true;
  int valid = 0;
  for (auto _ : state)
  {
    const auto response = Stack::call<Validate>(s.validate, request);
    valid = response.valid_count;
  }
  state.SetLabel(std::to_string(request.candidate_set.candidates.size()) + " candidates, " + std::to_string(valid) +
                 " valid");
  bench_load::report(state);
}
// Args: target x and z (cm), arc radius (cm), largest pitch (degrees, 0: the
// default). A candidate without an IK solution costs the IK timeout on every
// attempt, so the figure follows the share of unreachable candidates: the
// first set has 25 of them, the second 10.
BENCHMARK(BM_ValidateLink6PoseCandidates)
  ->ArgNames({"x_cm", "z_cm", "radius_cm", "pitch_deg"})
  ->Args({45, 15, 25, 0})
  ->Args({45, 25, 15, 30})
  ->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
