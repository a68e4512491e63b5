// Asking move_group's planning scene directly. PlanningSceneInterface's
// getters answer "nothing" when move_group does not answer at all; callers
// that must tell the two apart (what is attached, what a removal left) ask
// through this instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "moveit_msgs/msg/planning_scene.hpp"
#include "moveit_msgs/srv/apply_planning_scene.hpp"
#include "moveit_msgs/srv/get_planning_scene.hpp"
#include "rclcpp/rclcpp.hpp"

namespace zek
{
/// One request to move_group through `client` (of `group`, a callback group
/// of `node` that no executor spins: the waits spin it on the caller's
/// thread), its answer awaited in steps, so that a caller can keep waiting
/// for a late answer rather than send the request again. Dropping the call
/// forgets a request still unanswered: its answer, should it come, is not
/// heard.
template<typename ServiceT>
class MoveGroupCall
{
public:
  MoveGroupCall(
    std::shared_ptr<rclcpp::Node> node, typename rclcpp::Client<ServiceT>::SharedPtr client,
    rclcpp::CallbackGroup::SharedPtr group)
  : node_(std::move(node)), client_(std::move(client)), group_(std::move(group))
  {}

  ~MoveGroupCall()
  {
    if (executor_) {
      executor_->remove_callback_group(group_);
    }
    if (future_ && !answered_) {
      client_->remove_pending_request(future_->request_id);
    }
  }

  MoveGroupCall(const MoveGroupCall &) = delete;
  MoveGroupCall & operator=(const MoveGroupCall &) = delete;

  /// Sends `request` once the service is there, waiting at most `wait_sec`
  /// for it; false, with `why`, when it is not.
  bool send(typename ServiceT::Request::SharedPtr request, double wait_sec, std::string & why)
  {
    if (!node_ || !client_ || !group_) {
      why = "no move_group client";
      return false;
    }
    if (!client_->wait_for_service(toNanoseconds(wait_sec))) {
      why = std::string("service ") + client_->get_service_name() + " not available";
      return false;
    }
    future_.emplace(client_->async_send_request(std::move(request)));
    rclcpp::ExecutorOptions options;
    options.context = node_->get_node_base_interface()->get_context();
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>(options);
    executor_->add_callback_group(group_, node_->get_node_base_interface());
    return true;
  }

  /// Waits at most `wait_sec` more for the answer to the request sent; null
  /// while none came.
  typename ServiceT::Response::SharedPtr wait(double wait_sec)
  {
    if (!future_) {
      return nullptr;
    }
    if (!answered_) {
      const auto outcome = executor_->spin_until_future_complete(*future_, toNanoseconds(wait_sec));
      if (outcome != rclcpp::FutureReturnCode::SUCCESS) {
        return nullptr;
      }
      answered_ = true;
      answer_ = future_->get();
    }
    return answer_;
  }

  const char * serviceName() const {return client_ ? client_->get_service_name() : "move_group";}

  /// Why a call has no answer after `sec` seconds, for logs.
  std::string noAnswerWithin(double sec) const
  {
    std::ostringstream text;
    text << "no answer from " << serviceName() << " within " << std::fixed << std::setprecision(1) << sec << " s";
    return text.str();
  }

private:
  static std::chrono::nanoseconds toNanoseconds(double sec)
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(0.0, sec)));
  }

  std::shared_ptr<rclcpp::Node> node_;
  typename rclcpp::Client<ServiceT>::SharedPtr client_;
  rclcpp::CallbackGroup::SharedPtr group_;
  std::optional<typename rclcpp::Client<ServiceT>::FutureAndRequestId> future_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  typename ServiceT::Response::SharedPtr answer_;
  bool answered_ = false;
};

/// Asks `client` for the scene `components` and waits at most `wait_sec` for
/// the answer. The client belongs to `group`, a callback group of `node`
/// that no executor spins: this call spins it on the caller's thread. False,
/// with the reason in `why`, when move_group does not answer in time.
bool queryMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, std::uint32_t components, double wait_sec,
  moveit_msgs::msg::PlanningScene & scene, std::string & why);

/// What move_group answered to a scene update.
enum class SceneUpdate { kTaken, kRefused, kNoAnswer };

/// Sends `diff` to move_group's apply_planning_scene through `client` (of
/// `group`, spun on the caller's thread as above) and waits at most
/// `wait_sec` for the answer; `why` says why it was not taken. Unlike
/// PlanningSceneInterface's apply, the wait has a bound: a request left
/// unanswered may still be applied later.
SceneUpdate applyMoveGroupScene(
  const std::shared_ptr<rclcpp::Node> & node,
  const rclcpp::Client<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr & client,
  const rclcpp::CallbackGroup::SharedPtr & group, const moveit_msgs::msg::PlanningScene & diff, double wait_sec,
  std::string & why);
}  // namespace zek
