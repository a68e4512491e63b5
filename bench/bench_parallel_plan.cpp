// ParallelPlanToCandidates through the node's service, in the cluttered scene
// the planning benchmarks use: 32 candidates prepared by PrepareLink6Poses,
// with 4 and 8 planner workers, trajectory dumps off and on. Reports the
// median and 95th percentile of the wall time from request to response and
// the share of it spent outside the planner's batch (reports, dumps,
// verification, transport), beside the machine's load.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "arm_scene.hpp"
#include "zek/move_group_master.hpp"
#include "nimbulon_zek_protocol/srv/parallel_plan_to_candidates.hpp"
#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"

using namespace std::chrono_literals;
using Pptc = nimbulon_zek_protocol::srv::ParallelPlanToCandidates;
using Prepare = nimbulon_zek_protocol::srv::PrepareLink6Poses;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;

namespace
{
struct Peers
{
  Peers()
  {
    rclcpp::init(0, nullptr);
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    params = move_group::robotDescriptionParameters(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                    dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
    move_group = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
    robot = std::make_unique<zek_sim::SimulatedRobot>(move_group->planningSceneMonitor()->getRobotModel());
    robot->arm()->setPositions(arm_scene::START);
    client = std::make_shared<rclcpp::Node>("pptc_bench", "/bench");
    // The obstacle cloud the node's octomap is made from (planning waits for
    // it): a crate behind the robot, out of every path.
    world = std::make_shared<zek_sim::SimulatedWorld>();
    Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
    crate.translation() = Eigen::Vector3d(0.8, 0.8, 0.1);
    world->addBox("crate", crate, 0.1, 0.1, 0.1);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 5.0;
    cloud_source = std::make_shared<zek_sim::ObstacleCloudSource>(world, cloud);
    move_group->addTo(executor);
    robot->addTo(executor);
    executor.add_node(client);
    executor.add_node(cloud_source);
    spinner = std::thread([this] { executor.spin(); });
  }
  ~Peers()
  {
    robot->releaseHeldGoals();
    executor.cancel();
    spinner.join();
    rclcpp::shutdown();
  }
  std::vector<rclcpp::Parameter> params;
  std::unique_ptr<move_group::MoveGroupNode> move_group;
  std::unique_ptr<zek_sim::SimulatedRobot> robot;
  rclcpp::Node::SharedPtr client;
  std::shared_ptr<zek_sim::SimulatedWorld> world;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_source;
  rclcpp::executors::MultiThreadedExecutor executor;
  std::thread spinner;
};

Peers& peers()
{
  static Peers p;
  return p;
}

template <typename Srv>
typename Srv::Response::SharedPtr call(const std::string& name, typename Srv::Request::SharedPtr request)
{
  auto client = peers().client->create_client<Srv>(name);
  if (!client->wait_for_service(10s))
    return nullptr;
  auto future = client->async_send_request(request);
  if (future.wait_for(120s) != std::future_status::ready)
    return nullptr;
  return future.get();
}

void addBox(const std::string& id, double sx, double sy, double sz, double x, double y, double z)
{
  auto r = std::make_shared<UpdateBox::Request>();
  r->operation = UpdateBox::Request::ADD;
  r->id = id;
  r->frame_id = "base_link";
  r->shape = "box";
  r->dimensions = { sx, sy, sz };
  r->x = x;
  r->y = y;
  r->z = z;
  call<UpdateBox>("/zek/update_collision_box", r);
}

// The benchmark scene of the planner (floor, pillar, shelf board and the box
// on the straight path from START to GOAL) in the node's scene.
void clutter(const moveit::core::RobotModelConstPtr& model)
{
  addBox("floor", 2.0, 2.0, 0.1, 0.0, 0.0, -0.06);
  addBox("pillar", 0.1, 0.1, 1.2, -0.55, 0.45, 0.6);
  addBox("shelf", 0.4, 0.3, 0.02, -0.5, -0.5, 0.9);
  const Eigen::Vector3d mid = arm_scene::flangeAt(model, { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 });
  addBox("blocker", 0.12, 0.12, 0.25, mid.x(), 0.0, mid.z());
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_ParallelPlanToCandidates(benchmark::State& state)
{
  const int workers = static_cast<int>(state.range(0));
  const bool dumps = state.range(1) != 0;
  Peers& p = peers();
  const auto dump_root = std::filesystem::temp_directory_path() / ("zek_bench_dumps_" + std::to_string(::getpid()));
  auto overrides = p.params;
  overrides.emplace_back("parallel_planner.max_concurrent_threads", workers);
  overrides.emplace_back("trajectory_debug.enable_dump", dumps);
  overrides.emplace_back("trajectory_debug.output_directory", dump_root.string());
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
  master->_initialize();
  master->run();
  const auto model = p.move_group->planningSceneMonitor()->getRobotModel();
  clutter(model);

  // 32 candidates around where the flange is at GOAL.
  const Eigen::Vector3d goal = arm_scene::flangeAt(model, arm_scene::GOAL);
  auto prepare = std::make_shared<Prepare::Request>();
  prepare->target_point.header.frame_id = "base_link";
  prepare->target_point.point.x = goal.x();
  prepare->target_point.point.y = goal.y();
  prepare->target_point.point.z = goal.z();
  prepare->radius = 0.12;
  prepare->yaw_count = 8;
  prepare->pitch_count = 4;
  prepare->include_reverse_yaw = -1;
  const auto prepared = call<Prepare>("/zek/prepare_link6_poses", prepare);
  if (!prepared || prepared->candidate_set.candidates.size() != 32)
  {
    state.SkipWithError("PrepareLink6Poses did not give 32 candidates");
    master->teardown();
    return;
  }
  auto request = std::make_shared<Pptc::Request>();
  request->candidate_set = prepared->candidate_set;
  for (int i = 0; i < 100; ++i)  // warm, and wait for the cloud's octomap in the scene
  {
    const auto warm = call<Pptc>("/zek/parallel_plan_to_candidates", request);
    if (warm && warm->success)
      break;
    std::this_thread::sleep_for(200ms);
  }

  std::vector<double> wall_ms, outside_pct;
  int successes = 0;
  for (auto _ : state)
  {
    p.robot->arm()->setPositions(arm_scene::START);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = call<Pptc>("/zek/parallel_plan_to_candidates", request);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000.0);
    if (!r)
    {
      state.SkipWithError("no answer");
      break;
    }
    successes += r->success ? 1 : 0;
    const double batch_ms = nlohmann::json::parse(r->debug_json)["timing"]["planner_batch_ms"].get<double>();
    wall_ms.push_back(ms);
    outside_pct.push_back(100.0 * std::max(0.0, ms - batch_ms) / ms);
  }
  master->teardown();
  std::filesystem::remove_all(dump_root);
  if (wall_ms.empty())
    return;
  double load[3] = { 0, 0, 0 };
  getloadavg(load, 3);
  state.counters["median_ms"] = percentile(wall_ms, 0.5);
  state.counters["p95_ms"] = percentile(wall_ms, 0.95);
  state.counters["outside_planner_pct"] = percentile(outside_pct, 0.5);
  state.counters["success_pct"] = 100.0 * successes / static_cast<double>(wall_ms.size());
  state.counters["load1"] = load[0];
}
BENCHMARK(BM_ParallelPlanToCandidates)
    ->ArgNames({ "workers", "dumps" })
    ->Args({ 4, 0 })
    ->Args({ 8, 0 })
    ->Args({ 4, 1 })
    ->Args({ 8, 1 })
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
