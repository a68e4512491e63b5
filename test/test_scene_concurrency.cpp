// Tool changes, collision boxes, point clouds, depth frames and forced camera
// updates arrive through the planning node's interfaces while other threads
// take scene copies and robot states and the arm moves, for several seconds:
// everything ends (no deadlock) and the scenes stay usable. Run once under
// ThreadSanitizer as well (-DZEK_SANITIZE=thread or CXXFLAGS=-fsanitize=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <moveit/planning_scene/planning_scene.h>

#include "scene_environment.hpp"

using namespace scene_test;
using UpdateCollisionBox = MoveGroupCollisionManager::UpdateCollisionBox;
using ArmUpdatePlanSceneEndEffector = MoveGroupCollisionManager::ArmUpdatePlanSceneEndEffector;

namespace
{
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
