// The planning node's surroundings for the state monitor and collision
// manager tests, all in one process: move_group on the test arm, the
// simulated arm (joint states and TF), a simulated world with a depth camera
// and an obstacle cloud source, and a planning node "p_p" in "/zek" with the
// MoveIt objects and locks the node program hands to these components. The
// set-up is compiled once (scene_environment.cpp, library zek_test_scene).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <moveit/planning_scene_monitor/planning_scene_monitor.h>
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <moveit/utils/robot_model_setup.h>
#include <rclcpp/rclcpp.hpp>
#include <tf2_ros/static_transform_broadcaster.h>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "move_group/move_group_node.hpp"
#include "zek/move_group_collision_manager.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

namespace scene_test
{
using namespace std::chrono_literals;

/// The test arm's description parameters; with `pedestal_height` > 0 the
/// model's root is "world", and base_link stands on a "pedestal" that high.
std::vector<rclcpp::Parameter> armParameters(double pedestal_height = 0.0);

/// The test arm's URDF file; with `pedestal_height` > 0 a copy (in the
/// temporary directory) whose root is "world" -> "pedestal" -> base_link,
/// base_link that high above the root.
std::string armUrdfPath(double pedestal_height = 0.0);

/// Where a pedestal stands: at (x, y, 0) of "world", turned by `yaw`, with
/// base_link `height` above it, turned by `base_yaw` against it.
struct PedestalPlacement
{
  double x = 0.0;
  double y = 0.0;
  double yaw = 0.0;
  double height = 0.0;
  double base_yaw = 0.0;
};
std::string armUrdfPath(const PedestalPlacement& pedestal);
std::vector<rclcpp::Parameter> armParameters(const PedestalPlacement& pedestal);

/// Polls `done` until it holds or `timeout` passes (generous bounds: the
/// machine may be shared and slow).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct SceneOptions
{
  /// Extra parameters of the planning node (overrides).
  std::vector<rclcpp::Parameter> parameters;
  bool with_camera = true;
  /// 0: the camera publishes only when a test asks it to.
  double camera_rate_hz = 0.0;
  bool with_cloud_source = false;
  bool make_monitor = true;
  bool make_collision_manager = true;
  /// > 0: the arm's model is rooted below base_link (see armUrdfPath).
  double pedestal_height = 0.0;
};

/// Start with start(), stop with stop() (also from the destructor).
class SceneEnvironment
{
public:
  SceneEnvironment();
  virtual ~SceneEnvironment();

  void start(const SceneOptions& options = SceneOptions());

  void makeMonitor();

  void makeCollisionManager();

  void stop();

  /// The local scene's world object ids, read under the node's scene lock.
  bool localHasObject(const std::string& id);

  bool remoteHasObject(const std::string& id);

  /// Where the first shape of the world object `id` stands, in the local
  /// scene or in move_group's; none when the scene holds no such object.
  std::optional<Eigen::Vector3d> localObjectPosition(const std::string& id);
  std::optional<Eigen::Vector3d> remoteObjectPosition(const std::string& id);

  /// Calls a service of the planning node from a client node of its own.
  template <class ServiceT>
  std::shared_ptr<typename ServiceT::Response> call(const std::string& name,
                                                    std::shared_ptr<typename ServiceT::Request> request)
  {
    if (!client_node_)
    {
      client_node_ = std::make_shared<rclcpp::Node>("scene_test_client");
    }
    auto client = client_node_->create_client<ServiceT>(name);
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(client_node_);
    if (!client->wait_for_service(20s))
      return nullptr;
    auto future = client->async_send_request(request);
    if (exec.spin_until_future_complete(future, 30s) != rclcpp::FutureReturnCode::SUCCESS)
      return nullptr;
    return future.get();
  }

  moveit::core::RobotModelPtr model_;
  std::unique_ptr<move_group::MoveGroupNode> move_group_;
  std::unique_ptr<zek_sim::SimulatedRobot> robot_;
  std::shared_ptr<zek_sim::SimulatedWorld> world_;
  std::shared_ptr<zek_sim::DepthCamera> camera_;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_source_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Node::SharedPtr client_node_;
  std::mutex move_group_mutex_;
  std::shared_mutex planning_scene_mutex_;
  std::shared_mutex robot_model_mutex_;
  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group_interface_;
  planning_scene_monitor::PlanningSceneMonitorPtr psm_;
  std::shared_ptr<moveit::planning_interface::PlanningSceneInterface> psi_;
  std::shared_ptr<robot_model_loader::RobotModelLoader> loader_;
  std::shared_ptr<tf2_ros::StaticTransformBroadcaster> static_tf_;
  std::shared_ptr<MoveGroupUtillizer::Timer> timer_;
  rclcpp::CallbackGroup::SharedPtr monitor_group_;
  std::shared_ptr<MoveGroupMonitor> monitor_;
  std::unique_ptr<MoveGroupCollisionManager> manager_;
};
}  // namespace scene_test
