// The collision manager when the TF listener and the occupancy map monitor
// cannot be made at start-up: it says so once and still serves everything
// else (services, cloud subscription, octomap publisher, move_group's clear
// client), refusing only what needs TF.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/empty.hpp>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "zek/move_group_collision_manager.hpp"

namespace
{
std::size_t take(const std::string& prefix, int severity)
{
  return log_capture::takeMatching(prefix, severity);
}
}  // namespace

TEST(CollisionManagerStartup, KeepsServingWhenTheOctomapMonitorCannotStart)
{
  // The manager's TF listener spins a node of its own in the default context,
  // which is not initialised here, so making it throws, and the occupancy map
  // monitor after it in the same guarded block is never made. The planning
  // node lives in a context of its own.
  ASSERT_FALSE(rclcpp::ok());
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  const auto previous_handler = log_capture::install("p_p");
  auto node = std::make_shared<rclcpp::Node>("p_p", "/zek", rclcpp::NodeOptions().context(context));
  std::mutex move_group_mutex;
  std::shared_mutex scene_mutex;
  auto manager = std::make_unique<MoveGroupCollisionManager>(node, nullptr, &move_group_mutex, nullptr, nullptr,
                                                             &scene_mutex, nullptr, nullptr, nullptr, "base_link",
                                                             "/zek_core");
  EXPECT_EQ(take("Failed to initialize MoveGroupCollisionManager: ", RCUTILS_LOG_SEVERITY_ERROR), 1u);
  EXPECT_EQ(take("[Collision Manager] Initialize Successfully", RCUTILS_LOG_SEVERITY_INFO), 1u);

  const auto services = node->get_service_names_and_types();
  for (const char* name : { "/zek/update_plan_scene_end_effector", "/zek/clear_collision_map",
                            "/zek/update_collision_box", "/zek/update_camera_octree" })
    EXPECT_EQ(services.count(name), 1u) << name;
  EXPECT_EQ(node->count_subscribers("/obstacle_pointcloud"), 1u);
  EXPECT_EQ(node->count_publishers("/zek/octomap"), 1u);

  // the clear client reaches a move_group clear service
  auto peer = std::make_shared<rclcpp::Node>("move_group", "/zek_core", rclcpp::NodeOptions().context(context));
  auto clear_service = peer->create_service<std_srvs::srv::Empty>(
      "clear_octomap", [](const std::shared_ptr<std_srvs::srv::Empty::Request>,
                          std::shared_ptr<std_srvs::srv::Empty::Response>) {});
  std::string message;
  EXPECT_TRUE(manager->clearCollisionMap(message));
  EXPECT_EQ(message, "collision map clear: local_scene=none, move_group=requested /clear_octomap");

  // what needs TF is refused with its reason
  auto request = std::make_shared<MoveGroupCollisionManager::UpdateCollisionBox::Request>();
  request->operation = MoveGroupCollisionManager::UpdateCollisionBox::Request::ADD;
  request->id = "box";
  request->frame_id = "link6";
  request->shape = "box";
  request->dimensions = { 0.1, 0.1, 0.1 };
  auto response = std::make_shared<MoveGroupCollisionManager::UpdateCollisionBox::Response>();
  manager->_callbackUpdateCollisionBox(request, response);
  EXPECT_FALSE(response->success);
  EXPECT_EQ(response->message.rfind("frame 'link6' cannot be transformed into 'base_link': ", 0), 0u)
      << response->message;

  manager.reset();  // no occupancy map monitor to stop
  clear_service.reset();
  peer.reset();
  node.reset();
  context->shutdown("test over");
  rcutils_logging_set_output_handler(previous_handler);
}
