/*
 * Runs one blocking scene read or scene update against move_group on the calling thread. Both
 * functions build a request and pass it to callBounded, which sends it through a short-lived
 * MoveGroupCall and returns the response or null. A null becomes false or kNoAnswer, with the
 * reason left in `why`.
 */
#include "move_group_scene_query.hpp"

#include <algorithm>
#include <chrono>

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
  // One deadline covers both finding the service and getting the answer, so the two waits share
  // `wait_sec` instead of each taking it in full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_sec);
  MoveGroupCall<ServiceT> call(node, client, group);
  if (!call.send(std::move(request), wait_sec, why)) {
    return nullptr;
  }
  // With `wait_sec` 2.0 and 1.5 s spent finding the service, 0.5 s is left here. A negative
  // remainder is clamped to zero inside wait(); rclcpp would take it as no time limit.
  auto answer = call.wait(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
  if (!answer) {
    // Reports the caller's whole budget, not the remainder passed to wait().
    why = call.noAnswerWithin(wait_sec);
  }
  return answer;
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
    // `scene` is still untouched here.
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
  // An answer can still be a refusal, so it is kept apart from kNoAnswer, where the diff's fate is
  // unknown.
  if (!answer->success) {
    why = std::string("refused by ") + client->get_service_name();
    return SceneUpdate::kRefused;
  }
  return SceneUpdate::kTaken;
}
}  // namespace zek
