#include "move_group_scene_query.hpp"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>

namespace zek
{
bool queryMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, std::uint32_t components, double wait_sec,
  moveit_msgs::msg::PlanningScene & scene, std::string & why)
{
  if (!node || !client || !group) {
    why = "no move_group client";
    return false;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_sec));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!client->wait_for_service(wait)) {
    why = std::string("service ") + client->get_service_name() + " not available";
    return false;
  }
  auto request = std::make_shared<moveit_msgs::srv::GetPlanningScene::Request>();
  request->components.components = components;
  auto future = client->async_send_request(request);
  // Only this call spins the client's group, on the caller's thread.
  rclcpp::ExecutorOptions options;
  options.context = node->get_node_base_interface()->get_context();
  rclcpp::executors::SingleThreadedExecutor executor(options);
  executor.add_callback_group(group, node->get_node_base_interface());
  const auto left = std::max(
    std::chrono::nanoseconds(0),
    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
  const auto outcome = executor.spin_until_future_complete(future, left);
  executor.remove_callback_group(group);
  if (outcome != rclcpp::FutureReturnCode::SUCCESS) {
    client->remove_pending_request(future.request_id);
    std::ostringstream text;
    text << "no answer from " << client->get_service_name() << " within " << std::fixed << std::setprecision(1)
         << wait_sec << " s";
    why = text.str();
    return false;
  }
  scene = future.get()->scene;
  return true;
}
}  // namespace zek
