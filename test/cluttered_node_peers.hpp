// The planning node's peers in one process for joint moves in the planning
// benchmarks' cluttered scene: move_group on the test arm, the simulated arm
// and controllers, an obstacle cloud (a crate out of every path, behind the
// robot by default) that the node turns into its octomap, and a client node. The scene's
// boxes (floor, pillar, shelf board and the blocker on the straight joint path
// from arm_scene::START to arm_scene::GOAL) go into the node's scene through
// its own collision-box service.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <rclcpp/rclcpp.hpp>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "arm_scene.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"

namespace node_peers
{
using namespace std::chrono_literals;

class ClutteredPeers
{
public:
  /// `crate_at`: where the obstacle cloud's crate stands; `start`: the arm's first posture.
  explicit ClutteredPeers(const Eigen::Vector3d& crate_at = Eigen::Vector3d(0.8, 0.8, 0.1),
                          const std::vector<double>& start = arm_scene::START)
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    params = move_group::robotDescriptionParameters(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                    dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
    move_group = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
    robot = std::make_unique<zek_sim::SimulatedRobot>(move_group->planningSceneMonitor()->getRobotModel());
    robot->arm()->setPositions(start);
    client = std::make_shared<rclcpp::Node>("cluttered_peers_client", "/peers");
    world = std::make_shared<zek_sim::SimulatedWorld>();
    Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
    crate.translation() = crate_at;
    world->addBox("crate", crate, 0.1, 0.1, 0.1);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 5.0;
    cloud_source = std::make_shared<zek_sim::ObstacleCloudSource>(world, cloud);
    executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>();
    move_group->addTo(*executor);
    robot->addTo(*executor);
    executor->add_node(client);
    executor->add_node(cloud_source);
    spinner = std::thread([this] { executor->spin(); });
  }

  ~ClutteredPeers()
  {
    robot->releaseHeldGoals();
    executor->cancel();
    spinner.join();
    executor.reset();
    cloud_source.reset();
    client.reset();
    robot.reset();
    move_group.reset();
    rclcpp::shutdown();
  }

  moveit::core::RobotModelConstPtr model() const { return move_group->planningSceneMonitor()->getRobotModel(); }

  /// One box through the node's collision-box service; false without an answer or on refusal.
  bool addBox(const std::string& id, double sx, double sy, double sz, double x, double y, double z)
  {
    auto r = boxRequest(nimbulon_zek_protocol::srv::UpdateCollisionBox::Request::ADD, id);
    r->shape = "box";
    r->dimensions = { sx, sy, sz };
    r->x = x;
    r->y = y;
    r->z = z;
    return callBoxService(r);
  }

  /// Takes a box out of the node's scene; false without an answer or on refusal.
  bool removeBox(const std::string& id)
  {
    return callBoxService(boxRequest(nimbulon_zek_protocol::srv::UpdateCollisionBox::Request::REMOVE, id));
  }

  /// The planning benchmarks' cluttered scene in the node's scene.
  bool clutter()
  {
    const Eigen::Vector3d mid = arm_scene::flangeAt(model(), { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 });
    return addBox("floor", 2.0, 2.0, 0.1, 0.0, 0.0, -0.06) && addBox("pillar", 0.1, 0.1, 1.2, -0.55, 0.45, 0.6) &&
           addBox("shelf", 0.4, 0.3, 0.02, -0.5, -0.5, 0.9) &&
           addBox("blocker", 0.12, 0.12, 0.25, mid.x(), 0.0, mid.z());
  }

  static nimbulon_zek_protocol::srv::UpdateCollisionBox::Request::SharedPtr boxRequest(uint8_t operation,
                                                                                     const std::string& id)
  {
    auto r = std::make_shared<nimbulon_zek_protocol::srv::UpdateCollisionBox::Request>();
    r->operation = operation;
    r->id = id;
    r->frame_id = "base_link";
    return r;
  }

  bool callBoxService(const nimbulon_zek_protocol::srv::UpdateCollisionBox::Request::SharedPtr& request)
  {
    auto service =
        client->create_client<nimbulon_zek_protocol::srv::UpdateCollisionBox>("/zek/update_collision_box");
    if (!service->wait_for_service(10s))
      return false;
    auto future = service->async_send_request(request);
    return future.wait_for(30s) == std::future_status::ready && future.get()->success;
  }

  std::vector<rclcpp::Parameter> params;
  std::unique_ptr<move_group::MoveGroupNode> move_group;
  std::unique_ptr<zek_sim::SimulatedRobot> robot;
  rclcpp::Node::SharedPtr client;
  std::shared_ptr<zek_sim::SimulatedWorld> world;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_source;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::thread spinner;
};
}  // namespace node_peers
