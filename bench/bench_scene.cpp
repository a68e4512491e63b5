// Costs on the robot state and planning scene paths, against the in-process
// move_group and simulated arm: a point cloud through the octree into both
// scenes (50k and 300k points), the octree insertion alone against octomap's
// point-by-point update, a 640x480 depth frame at stride 4 into an
// octree, a padded scene copy with an octree in the scene (also while clouds
// arrive and move_group does not answer), and one joint state through the
// pipeline to the published end pose, and the process's idle CPU while the
// node looks at move_group's scene, with a 2 MB octomap and with none; and
// a cloud's way through ROS into the node's octree while a box call waits
// for a silent move_group, and while nothing else runs; and a new obstacle's
// way into the node's octree in a dense stream (300k points 1 cm apart) at
// 3, 10 and 30 Hz. The machine's load is reported beside the figures
// (counter "load1").
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <random>

#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <tf2_eigen/tf2_eigen.hpp>

#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "../src/octree_hits.hpp"
#include "../src/octree_message.hpp"
#include "../test/scene_environment.hpp"
#include "bench_load.hpp"

namespace
{
using scene_test::SceneEnvironment;
using scene_test::SceneOptions;

/// One environment for the whole binary (starting move_group takes seconds).
SceneEnvironment& environment()
{
  static SceneEnvironment* env = [] {
    auto* e = new SceneEnvironment();
    SceneOptions options;
    options.parameters = { rclcpp::Parameter("collision_padding.enabled", true),
                           rclcpp::Parameter("state_source.joint_states_topic", "/bench_joint_states") };
    e->start(options);
    // stop the executor before the process tears down what it spins
    std::atexit([] { environment().stop(); });
    return e;
  }();
  return *env;
}

/// `n` points on the faces of a 0.4 m box in front of the arm, with noise.
std::vector<Eigen::Vector3f> boxPoints(std::size_t n)
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  std::uniform_int_distribution<int> face(0, 5);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  std::vector<Eigen::Vector3f> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
  {
    Eigen::Vector3f p(u(rng), u(rng), u(rng));
    const int f = face(rng);
    p[f / 2] = (f % 2 ? 0.2f : -0.2f);
    p += Eigen::Vector3f(0.7f + noise(rng), noise(rng), 0.3f + noise(rng));
    points.push_back(p);
  }
  return points;
}

std::shared_ptr<sensor_msgs::msg::PointCloud2> boxCloud(std::size_t n)
{
  return std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(boxPoints(n), "base_link"));
}

void BM_PointCloudToScenes(benchmark::State& state)
{
  auto& env = environment();
  const auto cloud = boxCloud(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    env.manager_->_callbackPointCloud(cloud);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  bench_load::report(state);
}
BENCHMARK(BM_PointCloudToScenes)->Arg(50000)->Arg(300000)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The insertion alone, as the point-cloud path does it (hits summed per
/// cell, then one update per cell), against octomap's own point-by-point
/// update of the same points into the same empty tree, with the same
/// finishing pass: both give the same tree. Neither needs the surroundings.
struct Xyz
{
  float x, y, z;
};

std::vector<Xyz> boxXyz(std::size_t n)
{
  std::vector<Xyz> out;
  for (const auto& p : boxPoints(n))
    out.push_back({ p.x(), p.y(), p.z() });
  return out;
}

void BM_OctreeInsertion(benchmark::State& state)
{
  const auto points = boxXyz(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
  {
    octomap::OcTree tree(0.01);
    zek::octree_hits::insertOccupiedPoints(tree, points);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  bench_load::report(state);
}
BENCHMARK(BM_OctreeInsertion)->Arg(50000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_OctreeInsertionPointByPoint(benchmark::State& state)
{
  const auto points = boxXyz(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
  {
    octomap::OcTree tree(0.01);
    for (const auto& p : points)
      tree.updateNode(octomap::point3d(p.x, p.y, p.z), true, true);
    zek::octree_hits::finishTree(tree);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  bench_load::report(state);
}
BENCHMARK(BM_OctreeInsertionPointByPoint)->Arg(50000)->Arg(300000)->Unit(benchmark::kMillisecond);

/// The scene update alone: merge the stored octrees, apply them to the local
/// scene and hand move_group's request to the sender thread (after a cloud
/// of that size).
void BM_OctomapSceneUpdate(benchmark::State& state)
{
  auto& env = environment();
  env.manager_->_callbackPointCloud(boxCloud(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    env.manager_->_mergeAndApplyOctrees();
  bench_load::report(state);
}
BENCHMARK(BM_OctomapSceneUpdate)->Arg(50000)->Arg(300000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DepthFrameToOctree(benchmark::State& state)
{
  auto& env = environment();
  zek_sim::DepthCamera::Options options;
  options.width = 640;
  options.height = 480;
  options.rate_hz = 0.0;
  options.image_topic = "/bench_depth";
  options.info_topic = "/bench_info";
  zek_sim::DepthCamera camera(env.robot_->arm(), env.world_, options);
  env.world_->setFloor(true, 0.0);
  env.world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(0.6, 0.0, 0.15)), 0.3, 0.3, 0.3);
  env.robot_->arm()->setPositions({ 0.0, 0.35, 1.2, 0.0, 1.5916, 0.0 });
  const auto pose = camera.cameraPose();
  const auto image = camera.render(pose);
  const auto info = camera.cameraInfo();
  const auto transform = tf2::eigenToTransform(pose);
  for (auto _ : state)
    benchmark::DoNotOptimize(env.manager_->_buildCameraOctreeFromDepth(image, info, transform));
  bench_load::report(state);
}
BENCHMARK(BM_DepthFrameToOctree)->Unit(benchmark::kMillisecond);

void BM_PlanningSceneCopy(benchmark::State& state)
{
  auto& env = environment();
  env.manager_->_callbackPointCloud(boxCloud(50000));
  for (auto _ : state)
    benchmark::DoNotOptimize(env.monitor_->getPlanningSceneCopy());
  bench_load::report(state);
}
BENCHMARK(BM_PlanningSceneCopy)->Unit(benchmark::kMicrosecond);

void BM_JointStateToEndPose(benchmark::State& state)
{
  auto& env = environment();
  auto msg = std::make_shared<sensor_msgs::msg::JointState>();
  msg->name = env.monitor_->getJointNames();
  msg->position = { 0.1, 0.3, 1.0, 0.0, 1.2, 0.0 };
  double step = 0.0;
  for (auto _ : state)
  {
    msg->position[0] = 0.1 + 1e-4 * (step += 1.0);
    env.monitor_->_callbackJointStates(msg);
  }
  bench_load::report(state);
}
BENCHMARK(BM_JointStateToEndPose)->Unit(benchmark::kMicrosecond);

/// A scene copy (what a planner takes) while 50k-point clouds arrive at 5 Hz
/// and move_group takes scene updates without ever answering (each request
/// waits move_group's 5 s): `silent` 0 is the same with move_group serving.
void BM_PlanningSceneCopyWithCloudsArriving(benchmark::State& state)
{
  auto& env = environment();
  const bool silent = state.range(0) != 0;
  env.move_group_->scriptUnansweredSceneUpdates(silent ? -1 : 0);
  const auto cloud = boxCloud(50000);
  std::atomic<bool> feeding{ true };
  std::thread feeder([&] {
    while (feeding)
    {
      env.manager_->_callbackPointCloud(cloud);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (auto _ : state)
    benchmark::DoNotOptimize(env.monitor_->getPlanningSceneCopy());
  feeding = false;
  feeder.join();
  env.move_group_->scriptUnansweredSceneUpdates(0);
  bench_load::report(state);
}
BENCHMARK(BM_PlanningSceneCopyWithCloudsArriving)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("silent")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

/// A cloud published on the node's obstacle topic, from its arrival to the
/// node's octree holding it (the figure a new obstacle needs to reach the
/// node's scene), with `points` points; with `busy` 1 a box ADD waits for a
/// silent move_group all along (each call waits the interface's 5 s), with
/// 0 nothing else runs. The time is the cloud's own (manual time).
void BM_CloudToSceneWhileABoxCallWaits(benchmark::State& state)
{
  auto& env = environment();
  const bool busy = state.range(1) != 0;
  static auto publisher_node = std::make_shared<rclcpp::Node>("bench_cloud_publisher", "/bench");
  static auto publisher = publisher_node->create_publisher<sensor_msgs::msg::PointCloud2>(
      "/obstacle_pointcloud", rclcpp::QoS(rclcpp::KeepLast(10)));
  const auto cloud = boxCloud(static_cast<std::size_t>(state.range(0)));
  env.move_group_->scriptUnansweredSceneUpdates(busy ? -1 : 0);
  std::atomic<bool> calling{ busy };
  std::thread caller([&] {
    int n = 0;
    while (calling)
    {
      auto request = std::make_shared<nimbulon_zek_protocol::srv::UpdateCollisionBox::Request>();
      request->operation = nimbulon_zek_protocol::srv::UpdateCollisionBox::Request::ADD;
      request->id = "bench_box_" + std::to_string(n++);
      request->shape = "box";
      request->dimensions = { 0.1, 0.1, 0.1 };
      request->x = -2.0;
      env.call<nimbulon_zek_protocol::srv::UpdateCollisionBox>("/zek/update_collision_box", request);
    }
  });
  if (busy)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double worst = 0.0;
  for (auto _ : state)
  {
    const auto before = env.manager_->getPointCloudOctree();
    const auto t0 = std::chrono::steady_clock::now();
    publisher->publish(*cloud);
    const auto deadline = t0 + std::chrono::seconds(30);
    while (env.manager_->getPointCloudOctree() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
    // a cloud at most every 50 ms, as a sensor sends them
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50));
  }
  calling = false;
  caller.join();
  env.move_group_->scriptUnansweredSceneUpdates(0);
  state.counters["worst_s"] = worst;
  bench_load::report(state);
}
BENCHMARK(BM_CloudToSceneWhileABoxCallWaits)
    ->Args({ 5000, 0 })
    ->Args({ 5000, 1 })
    ->Args({ 50000, 0 })
    ->Args({ 50000, 1 })
    ->ArgNames({ "points", "busy" })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);

/// A dense stream on the node's obstacle topic at `hz` (a depth camera's
/// whole cloud: a wall behind the arm, 548 x 548 points 1 cm apart, and a
/// 5 cm obstacle of 125 points), the obstacle moved to a new place each
/// iteration: from the first cloud that shows it at its new place to the
/// node's octree holding it (manual time; "worst_s" the slowest). The node
/// takes each frame's newest cloud and skips the ones that came while it
/// worked, so an obstacle waits for the cloud in hand and its own cloud at
/// most, however fast the stream; "skipped" counts the clouds skipped.
void BM_DenseCloudStreamToScene(benchmark::State& state)
{
  auto& env = environment();
  static auto publisher_node = std::make_shared<rclcpp::Node>("bench_dense_publisher", "/bench");
  static auto publisher = publisher_node->create_publisher<sensor_msgs::msg::PointCloud2>(
      "/obstacle_pointcloud", rclcpp::QoS(rclcpp::KeepLast(10)));
  const double hz = static_cast<double>(state.range(0));
  std::vector<Eigen::Vector3f> wall_points;
  wall_points.reserve(548 * 548);
  for (int i = 0; i < 548; ++i)
    for (int j = 0; j < 548; ++j)
      wall_points.emplace_back(-3.0f, -2.735f + 0.01f * static_cast<float>(i), -1.0f + 0.01f * static_cast<float>(j));
  const auto wall = zek_sim::makePointCloud(wall_points, "base_link");
  std::mutex mutex;
  Eigen::Vector3f obstacle_at(0.6f, 0.0f, 0.4f);
  bool shown = false;  // a cloud with the obstacle at its place went out
  std::chrono::steady_clock::time_point first_shown;
  std::atomic<bool> streaming{ true };
  std::thread streamer([&] {
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / hz));
    auto next = std::chrono::steady_clock::now();
    while (streaming)
    {
      Eigen::Vector3f at;
      {
        std::lock_guard<std::mutex> lock(mutex);
        at = obstacle_at;
      }
      std::vector<Eigen::Vector3f> block;
      for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j)
          for (int k = -2; k <= 2; ++k)
            block.push_back(at + 0.0125f * Eigen::Vector3f(static_cast<float>(i), static_cast<float>(j),
                                                           static_cast<float>(k)));
      const auto extra = zek_sim::makePointCloud(block, "base_link");
      auto cloud = wall;
      cloud.data.insert(cloud.data.end(), extra.data.begin(), extra.data.end());
      cloud.width += extra.width;
      cloud.row_step = cloud.width * cloud.point_step;
      cloud.header.stamp = publisher_node->now();
      publisher->publish(cloud);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!shown && at == obstacle_at)
        {
          shown = true;
          first_shown = std::chrono::steady_clock::now();
        }
      }
      next = std::max(next + period, std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  });
  const auto holds = [&](const Eigen::Vector3f& at) {
    const auto tree = env.manager_->getPointCloudOctree();
    const auto* cell = tree ? tree->search(at.x(), at.y(), at.z()) : nullptr;
    return cell && tree->isNodeOccupied(cell);
  };
  const auto skipped_before = env.manager_->cloudCounts().skipped;
  double worst = 0.0;
  int n = 0;
  for (auto _ : state)
  {
    const Eigen::Vector3f at(0.4f + 0.1f * static_cast<float>(n % 5), -0.3f + 0.15f * static_cast<float>((n / 5) % 5),
                             0.4f);
    ++n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      obstacle_at = at;
      shown = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds(at) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto landed = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point sent;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent = shown ? first_shown : landed;
    }
    const double took = std::chrono::duration<double>(landed - sent).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  streaming = false;
  streamer.join();
  state.counters["worst_s"] = worst;
  state.counters["skipped"] = static_cast<double>(env.manager_->cloudCounts().skipped - skipped_before);
  bench_load::report(state);
}
BENCHMARK(BM_DenseCloudStreamToScene)
    ->Arg(3)
    ->Arg(10)
    ->Arg(30)
    ->ArgName("hz")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

/// `n` points spread through a 3 m cube behind the arm: 900k of them make a
/// map of some 2 MB serialised.
std::shared_ptr<sensor_msgs::msg::PointCloud2> volumeCloud(std::size_t n)
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  std::vector<Eigen::Vector3f> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    points.emplace_back(-2.5f + u(rng), u(rng), 1.0f + u(rng));
  return std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(points, "base_link"));
}

double processCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// The whole process's CPU (node, move_group and the simulated arm) while
/// nothing happens but the node's look at move_group's scene every 0.5 s,
/// with a 2 MB octomap in both scenes (`map` 1) and with none (`map` 0). The
/// counter "cores" is CPU seconds per wall second; "map_MB" the map's
/// serialised size.
void BM_SceneLookIdleCpu(benchmark::State& state)
{
  auto& env = environment();
  double map_mb = 0.0;
  std::string message;
  env.manager_->clearCollisionMap(message);
  if (state.range(0) != 0)
  {
    env.manager_->_callbackPointCloud(volumeCloud(900000));
    if (const auto tree = env.manager_->getPointCloudOctree())
    {
      octomap_msgs::msg::Octomap msg;
      zek::octree_message::toBinaryMsg(*tree, msg);
      map_mb = static_cast<double>(msg.data.size()) / 1e6;
    }
  }
  // Until move_group holds what the node holds, the figures would count the
  // sending: the newest look's verdict, however old.
  const auto agree = [&] { return env.manager_->scenesAgree(std::numeric_limits<double>::infinity()); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!agree() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!agree())
  {
    state.SkipWithError("move_group never held the node's scene");
    return;
  }
  double cpu = 0.0;
  double wall = 0.0;
  for (auto _ : state)
  {
    const double c0 = processCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu += processCpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cores"] = wall > 0.0 ? cpu / wall : 0.0;
  state.counters["map_MB"] = map_mb;
  bench_load::report(state);
  env.manager_->clearCollisionMap(message);
}
BENCHMARK(BM_SceneLookIdleCpu)->Arg(0)->Arg(1)->ArgName("map")->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();
}  // namespace
