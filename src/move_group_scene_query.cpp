#include "move_group_scene_query.hpp"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>

namespace zek
{
namespace
{
/// Sends `request` on `client` and spins `group` on this thread until the
/// answer or `wait_sec`; null (with `why`) without an answer.
template<typename ServiceT>
typename ServiceT::Response::SharedPtr callBounded(
  const std::shared_ptr<rclcpp::Node> & node, const typename rclcpp::Client<ServiceT>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, typename ServiceT::Request::SharedPtr request, double wait_sec,
  std::string & why)
{
  if (!node || !client || !group) {
    why = "no move_group client";
    return nullptr;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_sec));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!client->wait_for_service(wait)) {
    why = std::string("service ") + client->get_service_name() + " not available";
    return nullptr;
  }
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
    return nullptr;
  }
  return future.get();
}
}  // namespace

bool queryMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, std::uint32_t components, double wait_sec,
  moveit_msgs::msg::PlanningScene & scene, std::string & why)
{
  auto request = std::make_shared<moveit_msgs::srv::GetPlanningScene::Request>();
  request->components.components = components;
  const auto answer =
    callBounded<moveit_msgs::srv::GetPlanningScene>(node, client, group, std::move(request), wait_sec, why);
  if (!answer) {
    return false;
  }
  scene = answer->scene;
  return true;
}

SceneUpdate applyMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, const moveit_msgs::msg::PlanningScene & diff, double wait_sec,
  std::string & why)
{
  auto request = std::make_shared<moveit_msgs::srv::ApplyPlanningScene::Request>();
  request->scene = diff;
  const auto answer =
    callBounded<moveit_msgs::srv::ApplyPlanningScene>(node, client, group, std::move(request), wait_sec, why);
  if (!answer) {
    return SceneUpdate::kNoAnswer;
  }
  if (!answer->success) {
    why = std::string("refused by ") + client->get_service_name();
    return SceneUpdate::kRefused;
  }
  return SceneUpdate::kTaken;
}
}  // namespace zek
