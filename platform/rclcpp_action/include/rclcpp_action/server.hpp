#ifndef RCLCPP_ACTION__SERVER_HPP_
#define RCLCPP_ACTION__SERVER_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "action_msgs/msg/goal_status_array.hpp"
#include "action_msgs/srv/cancel_goal.hpp"
#include "rcl_action/action_server.h"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp_action/server_goal_handle.hpp"
#include "rclcpp_action/types.hpp"
#include "rclcpp_action/visibility_control.hpp"

namespace rclcpp_action
{

/// The server's answer to a new goal.
enum class GoalResponse : int8_t
{
  /// The goal is rejected and will not be executed.
  REJECT = 1,
  /// The goal is accepted and starts executing at once.
  ACCEPT_AND_EXECUTE = 2,
  /// The goal is accepted; the server starts it later with execute().
  ACCEPT_AND_DEFER = 3,
};

/// The server's answer to a cancel request for one goal.
enum class CancelResponse : int8_t
{
  /// The goal carries on.
  REJECT = 1,
  /// The goal moves to CANCELING; the server should end it soon.
  ACCEPT = 2,
};

namespace detail
{

/// rclcpp's QoS for a topic profile of the action options.
RCLCPP_ACTION_PUBLIC
rclcpp::QoS topic_qos(const rmw_qos_profile_t & profile);

/// Name of an action's service or topic: "<action>/_action/<suffix>".
inline std::string action_entity_name(const std::string & action_name, const char * suffix)
{
  return action_name + "/_action/" + suffix;
}

/// The machinery of one action server: its services and topics, the goal
/// registry and the user's callbacks. Goal handles share it, so it lives as
/// long as the Server object or any handle.
///
/// The three services use the deferred-response form: a goal's accepted
/// callback runs only after its response was sent, and a result request that
/// arrives before the goal ends is answered by whichever thread ends the goal,
/// without going back through the (possibly busy) callback group.
template<typename ActionT>
class ServerCore
  : public ServerGoalSink<ActionT>, public std::enable_shared_from_this<ServerCore<ActionT>>
{
public:
  using Goal = typename ActionT::Goal;
  using Result = typename ActionT::Result;
  using Feedback = typename ActionT::Feedback;
  using GoalHandle = ServerGoalHandle<ActionT>;
  using SendGoalService = typename ActionT::Impl::SendGoalService;
  using CancelGoalService = typename ActionT::Impl::CancelGoalService;
  using GetResultService = typename ActionT::Impl::GetResultService;
  using FeedbackMessage = typename ActionT::Impl::FeedbackMessage;
  using GoalStatusMessage = typename ActionT::Impl::GoalStatusMessage;
  using GoalCallback = std::function<GoalResponse(const GoalUUID &, std::shared_ptr<const Goal>)>;
  using CancelCallback = std::function<CancelResponse(std::shared_ptr<GoalHandle>)>;
  using AcceptedCallback = std::function<void(std::shared_ptr<GoalHandle>)>;

  ServerCore(
    rclcpp::Logger logger,
    rclcpp::Clock::SharedPtr clock,
    std::chrono::nanoseconds result_timeout,
    GoalCallback handle_goal,
    CancelCallback handle_cancel,
    AcceptedCallback handle_accepted)
  : logger_(std::move(logger)),
    clock_(std::move(clock)),
    registry_(std::make_shared<GoalRegistry>(result_timeout)),
    handle_goal_(std::move(handle_goal)),
    handle_cancel_(std::move(handle_cancel)),
    handle_accepted_(std::move(handle_accepted))
  {}

  /// Creates the services and topics on `node`, all callbacks in `group`.
  template<typename NodeT>
  void bind(
    NodeT & node, const std::string & name, const rcl_action_server_options_t & options,
    rclcpp::CallbackGroup::SharedPtr group)
  {
    std::weak_ptr<ServerCore> weak = this->shared_from_this();
    goal_service_ = node->template create_service<SendGoalService>(
      action_entity_name(name, "send_goal"),
      [weak](std::shared_ptr<rclcpp::Service<SendGoalService>> service,
      std::shared_ptr<rmw_request_id_t> request_id,
      std::shared_ptr<typename SendGoalService::Request> request) {
        if (auto self = weak.lock()) {
          self->on_goal_request(*service, request_id, std::move(request));
        }
      },
      options.goal_service_qos, group);
    cancel_service_ = node->template create_service<CancelGoalService>(
      action_entity_name(name, "cancel_goal"),
      [weak](std::shared_ptr<rclcpp::Service<CancelGoalService>> service,
      std::shared_ptr<rmw_request_id_t> request_id,
      std::shared_ptr<typename CancelGoalService::Request> request) {
        if (auto self = weak.lock()) {
          self->on_cancel_request(*service, request_id, *request);
        }
      },
      options.cancel_service_qos, group);
    result_service_ = node->template create_service<GetResultService>(
      action_entity_name(name, "get_result"),
      [weak](std::shared_ptr<rclcpp::Service<GetResultService>> service,
      std::shared_ptr<rmw_request_id_t> request_id,
      std::shared_ptr<typename GetResultService::Request> request) {
        if (auto self = weak.lock()) {
          self->on_result_request(*service, request_id, *request);
        }
      },
      options.result_service_qos, group);
    feedback_publisher_ = node->template create_publisher<FeedbackMessage>(
      action_entity_name(name, "feedback"), topic_qos(options.feedback_topic_qos));
    status_publisher_ = node->template create_publisher<GoalStatusMessage>(
      action_entity_name(name, "status"), topic_qos(options.status_topic_qos));
  }

  /// The Server object is gone: new goals are rejected, while goals already
  /// accepted run on and still deliver their results.
  void close()
  {
    closed_ = true;
  }

  void publish_feedback(const GoalUUID & uuid, const Feedback & feedback) override
  {
    auto message = std::make_unique<FeedbackMessage>();
    message->goal_id.uuid = uuid;
    message->feedback = feedback;
    feedback_publisher_->publish(std::move(message));
  }

  void execute(const GoalUUID & uuid) override
  {
    registry_->update(uuid, GOAL_EVENT_EXECUTE);
    publish_status();
  }

  void finish(
    const GoalUUID & uuid, rcl_action_goal_event_t event, int8_t status,
    const std::shared_ptr<Result> & result) override
  {
    auto response = std::make_shared<typename GetResultService::Response>();
    response->status = status;
    if (result) {
      response->result = *result;
    }
    auto waiting = registry_->finish(uuid, event, response);
    publish_status();
    answer(waiting, *response);
  }

  void abandon(const GoalUUID & uuid) noexcept override
  {
    try {
      auto response = std::make_shared<typename GetResultService::Response>();
      response->status = GoalStatus::STATUS_ABORTED;
      std::vector<GoalRegistry::RequestId> waiting;
      if (!registry_->abandon(uuid, response, &waiting)) {
        return;
      }
      RCLCPP_WARN(
        logger_, "Goal %s was dropped by the server while still active; it is aborted",
        to_string(uuid).c_str());
      publish_status();
      answer(waiting, *response);
    } catch (const std::exception & e) {
      RCLCPP_ERROR(logger_, "Aborting dropped goal %s failed: %s", to_string(uuid).c_str(), e.what());
    } catch (...) {
      RCLCPP_ERROR(logger_, "Aborting dropped goal %s failed", to_string(uuid).c_str());
    }
  }

private:
  void on_goal_request(
    rclcpp::Service<SendGoalService> & service,
    const std::shared_ptr<rmw_request_id_t> & request_id,
    std::shared_ptr<typename SendGoalService::Request> request)
  {
    if (registry_->expire()) {
      publish_status();
    }
    const GoalUUID uuid = request->goal_id.uuid;
    // The goal shares the request's storage: no copy of a possibly large goal.
    std::shared_ptr<const Goal> goal(request, &request->goal);
    GoalResponse decision = GoalResponse::REJECT;
    if (!closed_) {
      decision = handle_goal_(uuid, goal);
    }

    typename SendGoalService::Response response;
    response.accepted = false;
    response.stamp = clock_->now();
    std::shared_ptr<GoalHandle> handle;
    if (decision == GoalResponse::ACCEPT_AND_EXECUTE || decision == GoalResponse::ACCEPT_AND_DEFER) {
      GoalInfo info;
      info.goal_id.uuid = uuid;
      info.stamp = response.stamp;
      // Registered before the response leaves, so a client acting on the
      // response (result or cancel request) always finds the goal.
      if (registry_->add(info, decision == GoalResponse::ACCEPT_AND_EXECUTE)) {
        handle.reset(new GoalHandle(registry_, this->shared_from_this(), uuid, goal));
        remember(uuid, handle);
        response.accepted = true;
        publish_status();
      } else {
        RCLCPP_ERROR(
          logger_, "Goal id %s is already in use; the new goal is rejected",
          to_string(uuid).c_str());
      }
    }
    service.send_response(*request_id, response);
    if (handle) {
      handle_accepted_(std::move(handle));
    }
  }

  void on_cancel_request(
    rclcpp::Service<CancelGoalService> & service,
    const std::shared_ptr<rmw_request_id_t> & request_id,
    const typename CancelGoalService::Request & request)
  {
    int8_t code = CancelGoalService::Response::ERROR_NONE;
    const auto candidates = registry_->cancel_candidates(request.goal_info, &code);
    typename CancelGoalService::Response response;
    for (const GoalUUID & uuid : candidates) {
      std::shared_ptr<GoalHandle> handle = lookup(uuid);
      if (!handle || handle_cancel_(handle) != CancelResponse::ACCEPT) {
        continue;
      }
      GoalInfo info;
      if (registry_->try_cancel(uuid, &info)) {
        response.goals_canceling.push_back(info);
      }
    }
    if (response.goals_canceling.empty()) {
      response.return_code = code != CancelGoalService::Response::ERROR_NONE ?
        code : CancelGoalService::Response::ERROR_REJECTED;
    } else {
      response.return_code = CancelGoalService::Response::ERROR_NONE;
      publish_status();
    }
    service.send_response(*request_id, response);
  }

  void on_result_request(
    rclcpp::Service<GetResultService> & service,
    const std::shared_ptr<rmw_request_id_t> & request_id,
    const typename GetResultService::Request & request)
  {
    if (registry_->expire()) {
      publish_status();
    }
    std::shared_ptr<const void> stored;
    switch (registry_->request_result(request.goal_id.uuid, request_id, &stored)) {
      case GoalRegistry::ResultState::UNKNOWN_GOAL: {
          typename GetResultService::Response response;
          response.status = GoalStatus::STATUS_UNKNOWN;
          service.send_response(*request_id, response);
          break;
        }
      case GoalRegistry::ResultState::READY: {
          // The stored result is shared by every request; send_response only
          // copies it, whatever its signature suggests.
          auto & response = const_cast<typename GetResultService::Response &>(
            *std::static_pointer_cast<const typename GetResultService::Response>(stored));
          service.send_response(*request_id, response);
          break;
        }
      case GoalRegistry::ResultState::PENDING:
        break;  // answered when the goal ends
    }
  }

  void answer(
    const std::vector<GoalRegistry::RequestId> & waiting,
    typename GetResultService::Response & response)
  {
    for (const auto & request_id : waiting) {
      result_service_->send_response(*request_id, response);
    }
  }

  void publish_status()
  {
    // One publisher at a time, snapshot taken inside: the status stream
    // never goes back in time.
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_publisher_->publish(registry_->status());
  }

  void remember(const GoalUUID & uuid, const std::shared_ptr<GoalHandle> & handle)
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    for (auto it = handles_.begin(); it != handles_.end(); ) {
      it = it->second.expired() ? handles_.erase(it) : std::next(it);
    }
    handles_[uuid] = handle;
  }

  std::shared_ptr<GoalHandle> lookup(const GoalUUID & uuid)
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    auto it = handles_.find(uuid);
    return it == handles_.end() ? nullptr : it->second.lock();
  }

  const rclcpp::Logger logger_;
  const rclcpp::Clock::SharedPtr clock_;
  const std::shared_ptr<GoalRegistry> registry_;
  const GoalCallback handle_goal_;
  const CancelCallback handle_cancel_;
  const AcceptedCallback handle_accepted_;
  std::atomic<bool> closed_{false};

  typename rclcpp::Service<SendGoalService>::SharedPtr goal_service_;
  typename rclcpp::Service<CancelGoalService>::SharedPtr cancel_service_;
  typename rclcpp::Service<GetResultService>::SharedPtr result_service_;
  typename rclcpp::Publisher<FeedbackMessage>::SharedPtr feedback_publisher_;
  typename rclcpp::Publisher<GoalStatusMessage>::SharedPtr status_publisher_;

  std::mutex status_mutex_;
  // Handles are the user's: held weakly so that dropping one is noticed.
  std::mutex handles_mutex_;
  std::map<GoalUUID, std::weak_ptr<GoalHandle>> handles_;
};

}  // namespace detail

/// An action server. Goal, cancel and result requests are served in the
/// callback group given at creation; goal handles may be used from any thread.
/// Dropping the server stops it accepting goals; goals already accepted run
/// on and still deliver their results through their handles.
template<typename ActionT>
class Server
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Server)

  using GoalCallback = typename detail::ServerCore<ActionT>::GoalCallback;
  using CancelCallback = typename detail::ServerCore<ActionT>::CancelCallback;
  using AcceptedCallback = typename detail::ServerCore<ActionT>::AcceptedCallback;

  explicit Server(std::shared_ptr<detail::ServerCore<ActionT>> core)
  : core_(std::move(core))
  {}

  ~Server()
  {
    core_->close();
  }

  Server(const Server &) = delete;
  Server & operator=(const Server &) = delete;

private:
  const std::shared_ptr<detail::ServerCore<ActionT>> core_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__SERVER_HPP_
