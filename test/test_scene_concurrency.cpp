// Tool changes, collision boxes, point clouds, depth frames and forced camera
// updates arrive through the planning node's interfaces while other threads
// take scene copies and robot states and the arm moves, for several seconds:
// everything ends (no deadlock) and the scenes stay usable. Run once under
// ThreadSanitizer as well (-DZEK_SANITIZE=thread or CXXFLAGS=-fsanitize=thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iostream>

#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include "log_capture.hpp"
#include "scene_environment.hpp"

using namespace scene_test;
using UpdateCollisionBox = MoveGroupCollisionManager::UpdateCollisionBox;
using ArmUpdatePlanSceneEndEffector = MoveGroupCollisionManager::ArmUpdatePlanSceneEndEffector;

namespace
{
/// The machine's one-minute load average, for figures printed beside it.
std::string loadAverage()
{
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

/// A client node with its own executor, for one thread's service calls.
class Caller
{
public:
  explicit Caller(const std::string& name) : node_(std::make_shared<rclcpp::Node>(name)) { exec_.add_node(node_); }

  template <class ServiceT>
  bool call(typename rclcpp::Client<ServiceT>::SharedPtr& client, const std::string& service,
            std::shared_ptr<typename ServiceT::Request> request)
  {
    if (!client)
    {
      client = node_->create_client<ServiceT>(service);
      if (!client->wait_for_service(20s))
        return false;
    }
    auto future = client->async_send_request(request);
    return exec_.spin_until_future_complete(future, 30s) == rclcpp::FutureReturnCode::SUCCESS;
  }

  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor exec_;
};
}  // namespace

class SceneConcurrencyTest : public ::testing::Test, public SceneEnvironment
{
protected:
  void TearDown() override { stop(); }
};

TEST_F(SceneConcurrencyTest, EverythingAtOnceEndsWithoutDeadlock)
{
  SceneOptions options;
  options.with_cloud_source = true;
  options.parameters = {
    rclcpp::Parameter("collision_padding.enabled", true),
    rclcpp::Parameter("ee_tool_id_map.tool_1", "gripper"),
    rclcpp::Parameter("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl"),
    rclcpp::Parameter("ee_tool_id_map.tool_2", "brush"),
    rclcpp::Parameter("ee_tools.brush.stl_path", "package://nimbulon_zek/meshes/tool_default/brush.stl"),
  };
  start(options);
  world_->setFloor(true, 0.0);
  world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(0.6, 0.3, 0.15)), 0.3, 0.3, 0.3);

  const auto duration = 5s;
  const auto end = std::chrono::steady_clock::now() + duration;
  std::atomic<int> failures{ 0 };
  std::atomic<int> rounds{ 0 };
  auto running = [&] { return std::chrono::steady_clock::now() < end; };
  std::vector<std::future<void>> workers;

  workers.push_back(std::async(std::launch::async, [&] {
    Caller caller("tool_caller");
    rclcpp::Client<ArmUpdatePlanSceneEndEffector>::SharedPtr client;
    for (int i = 0; running(); ++i)
    {
      auto req = std::make_shared<ArmUpdatePlanSceneEndEffector::Request>();
      req->tool_index = i % 3;
      if (!caller.call<ArmUpdatePlanSceneEndEffector>(client, "/zek/update_plan_scene_end_effector", req))
        ++failures;
      ++rounds;
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    Caller caller("box_caller");
    rclcpp::Client<UpdateCollisionBox>::SharedPtr client;
    for (int i = 0; running(); ++i)
    {
      auto req = std::make_shared<UpdateCollisionBox::Request>();
      req->operation = (i % 2) ? UpdateCollisionBox::Request::REMOVE : UpdateCollisionBox::Request::ADD;
      req->id = "box" + std::to_string(i % 4);
      req->shape = "box";
      req->dimensions = { 0.1, 0.1, 0.1 };
      req->x = -0.5;
      req->z = 0.2 + 0.05 * (i % 4);
      if (!caller.call<UpdateCollisionBox>(client, "/zek/update_collision_box", req))
        ++failures;
      ++rounds;
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    while (running())
    {
      cloud_source_->publishOnce();
      camera_->publishOnce();
      std::this_thread::sleep_for(50ms);
      ++rounds;
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    Caller caller("camera_caller");
    rclcpp::Client<std_srvs::srv::Trigger>::SharedPtr client;
    while (running())
    {
      if (!caller.call<std_srvs::srv::Trigger>(client, "/zek/update_camera_octree",
                                               std::make_shared<std_srvs::srv::Trigger::Request>()))
        ++failures;
      ++rounds;
    }
  }));
  for (int reader = 0; reader < 2; ++reader)
    workers.push_back(std::async(std::launch::async, [&, reader] {
      while (running())
      {
        if (!monitor_->getPlanningSceneCopy())
          ++failures;
        if (reader == 0)
          (void)monitor_->getRobotState();
        else
          (void)monitor_->getEndEffectorPoseStamped();
        ++rounds;
      }
    }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; running(); ++i)
    {
      robot_->arm()->setPositions({ 0.2 * std::sin(i * 0.05), 0.35, 1.2, 0.0, 1.5916, 0.0 });
      std::this_thread::sleep_for(10ms);
    }
  }));

  for (auto& w : workers)
    ASSERT_EQ(w.wait_for(duration + 120s), std::future_status::ready) << "a worker is stuck: deadlock?";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(rounds.load(), 20);
  // the scenes still answer
  EXPECT_TRUE(monitor_->getPlanningSceneCopy());
  std::string message;
  EXPECT_TRUE(manager_->clearCollisionMap(message));
}

// A second cloud source whose stamps TF cannot reach (30 Hz, in a moving
// frame, 1 s ahead of TF or 30 s behind it) beside a good one (5 Hz, in the
// map frame, a block on the arm's way): the good clouds still become
// octomaps, and the box and clear services answer, while the bad ones are
// refused with a line at most once a second that names the gap (and, for the
// stamps behind, the frame).
TEST_F(SceneConcurrencyTest, ACloudSourceTfCannotPlaceBlindsNoOtherSource)
{
  const auto previous_handler = log_capture::install("p_p");
  start();
  {
    // the moving frame the bad source names is on TF before it floods
    tf2_ros::Buffer buffer(node_->get_clock());
    tf2_ros::TransformListener tf_listener(buffer);
    ASSERT_TRUE(eventually([&] { return buffer.canTransform("base_link", "link6", tf2::TimePointZero); }));
  }
  const Eigen::Vector3f block(0.45f, 0.05f, 0.35f);
  const Eigen::Vector3f elsewhere(0.0f, 0.0f, 0.3f);
  auto octomaps = std::make_shared<std::atomic<int>>(0);
  auto with_block = std::make_shared<std::atomic<int>>(0);
  auto with_bad_points = std::make_shared<std::atomic<int>>(0);
  auto listener = std::make_shared<rclcpp::Node>("octomap_listener");
  auto sub = listener->create_subscription<octomap_msgs::msg::Octomap>(
      "/zek/octomap", 100, [=](octomap_msgs::msg::Octomap::SharedPtr msg) {
        std::unique_ptr<octomap::AbstractOcTree> tree(octomap_msgs::msgToMap(*msg));
        const auto* octree = dynamic_cast<const octomap::OcTree*>(tree.get());
        if (!octree)
          return;
        ++*octomaps;
        const auto* cell = octree->search(block.x(), block.y(), block.z());
        if (cell && octree->isNodeOccupied(cell))
          ++*with_block;
        if (octree->size() > 0 && !(cell && octree->isNodeOccupied(cell)))
          ++*with_bad_points;
      });
  executor_->add_node(listener);
  auto source = std::make_shared<rclcpp::Node>("cloud_sources");
  auto pub = source->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", 10);

  for (const double offset_s : { 1.0, -30.0 })
  {
    SCOPED_TRACE("bad stamps " + std::to_string(offset_s) + " s off");
    log_capture::take();
    octomaps->store(0);
    with_block->store(0);
    with_bad_points->store(0);
    std::atomic<bool> flooding{ true };
    std::atomic<int> bad_sent{ 0 };
    const auto flood_began = std::chrono::steady_clock::now();
    auto flood = std::async(std::launch::async, [&] {
      while (flooding)
      {
        auto cloud = zek_sim::makePointCloud({ elsewhere }, "link6");
        cloud.header.stamp = source->now() + rclcpp::Duration::from_seconds(offset_s);
        pub->publish(cloud);
        ++bad_sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });

    // 15 good clouds at 5 Hz, with service calls between them
    Caller caller("flood_caller");
    rclcpp::Client<UpdateCollisionBox>::SharedPtr box_client;
    rclcpp::Client<std_srvs::srv::Trigger>::SharedPtr clear_client;
    std::vector<double> latencies;
    const auto timed = [&](const std::function<bool()>& call) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = call();
      latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      return ok;
    };
    for (int i = 0; i < 15; ++i)
    {
      auto cloud = zek_sim::makePointCloud({ block }, "base_link");
      cloud.header.stamp = source->now();
      pub->publish(cloud);
      auto box = std::make_shared<UpdateCollisionBox::Request>();
      box->operation = i % 2 == 0 ? UpdateCollisionBox::Request::ADD : UpdateCollisionBox::Request::REMOVE;
      box->id = "flood_box";
      box->frame_id = "base_link";
      box->shape = "box";
      box->dimensions = { 0.05, 0.05, 0.05 };
      box->x = -0.6;
      EXPECT_TRUE(timed([&] { return caller.call<UpdateCollisionBox>(box_client, "/zek/update_collision_box", box); }));
      EXPECT_TRUE(timed([&] {
        return caller.call<std_srvs::srv::Trigger>(clear_client, "/zek/clear_collision_map",
                                                   std::make_shared<std_srvs::srv::Trigger::Request>());
      }));
      std::this_thread::sleep_for(200ms);
    }
    // The good source's clouds are taken while the flood goes on: each one
    // is placed at once, so only a queue overrun (ten clouds behind) could
    // lose one; most of them must come through.
    EXPECT_TRUE(eventually([&] { return with_block->load() >= 8; }))
        << with_block->load() << " of 15 good clouds became octomaps while " << bad_sent << " bad clouds flooded";
    flooding = false;
    flood.get();
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
    EXPECT_EQ(with_bad_points->load(), 0) << "a cloud TF cannot place became an octomap";

    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    std::cout << "[ flood ] bad stamps " << offset_s << " s: good clouds 15, octomaps with the block " << *with_block
              << ", bad clouds " << bad_sent << ", octomaps of bad clouds " << *with_bad_points
              << ", service median " << median * 1e3 << " ms, load " << loadAverage() << std::endl;

    // A source ahead of the node's clock is refused on arrival, one behind
    // once TF shows it cannot place the stamp.
    const std::string refusal = offset_s > 0 ?
                                    "[Collision Manager] Point cloud ignored: stamped " :
                                    "[Collision Manager] Point cloud ignored: frame 'link6' cannot be transformed "
                                    "into 'base_link' (";
    std::size_t refusals = 0;
    for (const auto& [severity, line] : log_capture::take())
    {
      if (line.rfind(refusal, 0) != 0)
        continue;
      ++refusals;
      EXPECT_NE(line.find(offset_s > 0 ? " s ahead of this node's clock" : " s behind"), std::string::npos) << line;
    }
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(static_cast<double>(refusals), flood_s + 1.0) << "the refusals were not limited to one a second";
  }
  executor_->remove_node(listener);
  rcutils_logging_set_output_handler(previous_handler);
}

// move_group silent (takes scene updates, never answers) or gone (destroyed),
// and clouds arriving at 5 Hz: the node's own scene stays readable at once
// (planners read it), no octomap holding it for move_group's 5 s wait, and
// a box call takes no longer than without clouds (each waits move_group's
// 5 s once, never a cloud's wait on top). A box move_group did not take is
// in neither scene. The clouds still reach the node's own scene.
class MoveGroupAwayTest : public SceneConcurrencyTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(MoveGroupAwayTest, CloudsSlowNeitherScenesNorBoxCalls)
{
  const bool gone = GetParam();
  start();
  // half of move_group's wait: a reader or a box call that waited for an
  // octomap's request to move_group would spend more
  const double bound_s = 2.5;
  if (gone)
  {
    move_group_->removeFrom(*executor_);
    move_group_.reset();
  }
  else
  {
    move_group_->scriptUnansweredSceneUpdates(-1);
  }
  Caller caller("away_caller");
  rclcpp::Client<UpdateCollisionBox>::SharedPtr box_client;
  int box_number = 0;
  const auto timed_box_call = [&] {
    auto box = std::make_shared<UpdateCollisionBox::Request>();
    box->operation = UpdateCollisionBox::Request::ADD;
    box->id = "away_box_" + std::to_string(box_number++);
    box->shape = "box";
    box->dimensions = { 0.05, 0.05, 0.05 };
    box->x = -0.6;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(caller.call<UpdateCollisionBox>(box_client, "/zek/update_collision_box", box));
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(localHasObject(box->id)) << "the node's scene kept a box move_group did not take";
    return spent;
  };
  const auto slowest_read = [&] {
    double worst = 0.0;
    for (int i = 0; i < 10; ++i)
    {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(monitor_->getPlanningSceneCopy());
      worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(200ms);
    }
    return worst;
  };

  const double box_alone = timed_box_call();
  const double read_alone = slowest_read();

  auto source = std::make_shared<rclcpp::Node>("away_cloud_source");
  auto pub = source->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", 10);
  std::atomic<bool> flooding{ true };
  auto flood = std::async(std::launch::async, [&] {
    while (flooding)
    {
      auto cloud = zek_sim::makePointCloud({ Eigen::Vector3f(0.45f, 0.05f, 0.35f) }, "base_link");
      cloud.header.stamp = source->now();
      pub->publish(cloud);
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return localHasObject("octomap"); })) << "the clouds never reached the node's scene";
  const double read_with_clouds = slowest_read();
  std::vector<double> box_with_clouds;
  for (int i = 0; i < 3; ++i)
    box_with_clouds.push_back(timed_box_call());
  flooding = false;
  flood.get();

  std::cout << "[ away ] move_group " << (gone ? "gone" : "silent") << ": box call " << box_alone
            << " s alone, with clouds";
  for (const double t : box_with_clouds)
    std::cout << " " << t;
  std::cout << " s; slowest scene read " << read_alone * 1e3 << " ms alone, " << read_with_clouds * 1e3
            << " ms with clouds; load " << loadAverage() << std::endl;
  EXPECT_LT(read_with_clouds, bound_s) << "a scene read waited for an octomap's request to move_group";
  for (const double t : box_with_clouds)
    EXPECT_LT(t, box_alone + bound_s) << "a box call waited for an octomap's request to move_group";
}

INSTANTIATE_TEST_SUITE_P(MoveGroupSilentOrGone, MoveGroupAwayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gone" : "Silent"; });
