#ifndef RCLCPP_ACTION__CLIENT_HPP_
#define RCLCPP_ACTION__CLIENT_HPP_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "action_msgs/msg/goal_status_array.hpp"
#include "action_msgs/srv/cancel_goal.hpp"
#include "rcl_action/action_client.h"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_action/client_goal_handle.hpp"
#include "rclcpp_action/exceptions.hpp"
#include "rclcpp_action/server.hpp"
#include "rclcpp_action/types.hpp"
#include "rclcpp_action/visibility_control.hpp"

namespace rclcpp_action
{

namespace detail
{

/// Lets a client's callbacks run only while the client lives. close() shuts
/// the gate and waits for the callbacks already inside on other threads, so
/// once a client's destructor returns none of its callbacks runs or will run.
/// A callback that destroys its own client (same thread) is not waited for.
class RCLCPP_ACTION_PUBLIC CallbackGate
{
public:
  /// False once closed; otherwise the caller is inside until leave().
  RCLCPP_ACTION_PUBLIC
  bool enter();

  RCLCPP_ACTION_PUBLIC
  void leave();

  RCLCPP_ACTION_PUBLIC
  void close();

private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool open_ = true;
  std::vector<std::thread::id> inside_;
};

/// The machinery of one action client: its service clients and topic
/// subscriptions, the goals it tracks and the answers it still owes.
/// Callbacks hold it weakly and pass the gate, so they become no-ops once the
/// client is destroyed.
template<typename ActionT>
class ClientCore : public std::enable_shared_from_this<ClientCore<ActionT>>
{
public:
  using Goal = typename ActionT::Goal;
  using Result = typename ActionT::Result;
  using Feedback = typename ActionT::Feedback;
  using GoalHandle = ClientGoalHandle<ActionT>;
  using WrappedResult = typename GoalHandle::WrappedResult;
  using GoalResponseCallback = std::function<void(typename GoalHandle::SharedPtr)>;
  using FeedbackCallback = typename GoalHandle::FeedbackCallback;
  using ResultCallback = typename GoalHandle::ResultCallback;
  using SendGoalService = typename ActionT::Impl::SendGoalService;
  using CancelGoalService = typename ActionT::Impl::CancelGoalService;
  using GetResultService = typename ActionT::Impl::GetResultService;
  using FeedbackMessage = typename ActionT::Impl::FeedbackMessage;
  using GoalStatusMessage = typename ActionT::Impl::GoalStatusMessage;
  using CancelResponse = typename CancelGoalService::Response;
  using CancelCallback = std::function<void(typename CancelResponse::SharedPtr)>;

  template<typename NodeT>
  void bind(
    NodeT & node, const std::string & name, const rcl_action_client_options_t & qos,
    rclcpp::CallbackGroup::SharedPtr group)
  {
    std::weak_ptr<ClientCore> weak = this->shared_from_this();
    goal_client_ = node->template create_client<SendGoalService>(
      action_entity_name(name, "send_goal"), qos.goal_service_qos, group);
    cancel_client_ = node->template create_client<CancelGoalService>(
      action_entity_name(name, "cancel_goal"), qos.cancel_service_qos, group);
    result_client_ = node->template create_client<GetResultService>(
      action_entity_name(name, "get_result"), qos.result_service_qos, group);
    rclcpp::SubscriptionOptions options;
    options.callback_group = group;
    feedback_subscription_ = node->template create_subscription<FeedbackMessage>(
      action_entity_name(name, "feedback"), topic_qos(qos.feedback_topic_qos),
      [weak](std::shared_ptr<const FeedbackMessage> message) {
        if (auto self = weak.lock()) {
          self->on_feedback(message);
        }
      },
      options);
    status_subscription_ = node->template create_subscription<GoalStatusMessage>(
      action_entity_name(name, "status"), topic_qos(qos.status_topic_qos),
      [weak](std::shared_ptr<const GoalStatusMessage> message) {
        if (auto self = weak.lock()) {
          self->on_status(*message);
        }
      },
      options);
  }

  std::vector<std::shared_ptr<rclcpp::ClientBase>> service_clients() const
  {
    return {goal_client_, cancel_client_, result_client_};
  }

  std::shared_future<typename GoalHandle::SharedPtr> send_goal(
    const Goal & goal,
    GoalResponseCallback goal_response_callback,
    FeedbackCallback feedback_callback,
    ResultCallback result_callback)
  {
    auto request = std::make_shared<typename SendGoalService::Request>();
    request->goal = goal;
    PendingGoal pending;
    pending.promise = std::make_shared<std::promise<typename GoalHandle::SharedPtr>>();
    pending.goal_response_callback = std::move(goal_response_callback);
    pending.feedback_callback = std::move(feedback_callback);
    pending.result_callback = std::move(result_callback);
    auto future = pending.promise->get_future().share();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      do {
        request->goal_id.uuid = generate_goal_id();
      } while (pending_goals_.count(request->goal_id.uuid) != 0);
      pending_goals_.emplace(request->goal_id.uuid, std::move(pending));
    }
    std::weak_ptr<ClientCore> weak = this->shared_from_this();
    const GoalUUID uuid = request->goal_id.uuid;
    auto goal_client = entity(goal_client_);
    if (!goal_client) {
      take_pending_goal(uuid).promise->set_value(nullptr);
      return future;
    }
    goal_client->async_send_request(
      request,
      [weak, uuid](typename rclcpp::Client<SendGoalService>::SharedFuture response) {
        if (auto self = weak.lock()) {
          self->on_goal_response(uuid, response.get());
        }
      });
    return future;
  }

  std::shared_future<WrappedResult> get_result(
    const typename GoalHandle::SharedPtr & handle, ResultCallback result_callback)
  {
    check_known(handle);
    if (result_callback) {
      handle->set_result_callback(std::move(result_callback));
    }
    request_result(handle);
    return handle->result_future_;
  }

  std::shared_future<typename CancelResponse::SharedPtr> cancel(
    const GoalInfo & which, CancelCallback cancel_callback)
  {
    auto request = std::make_shared<typename CancelGoalService::Request>();
    request->goal_info = which;
    PendingCancel pending;
    pending.promise = std::make_shared<std::promise<typename CancelResponse::SharedPtr>>();
    pending.callback = std::move(cancel_callback);
    auto future = pending.promise->get_future().share();
    uint64_t key = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      key = next_cancel_key_++;
      pending_cancels_.emplace(key, std::move(pending));
    }
    std::weak_ptr<ClientCore> weak = this->shared_from_this();
    auto cancel_client = entity(cancel_client_);
    if (!cancel_client) {
      take_pending_cancel(key).promise->set_value(nullptr);
      return future;
    }
    cancel_client->async_send_request(
      request,
      [weak, key](typename rclcpp::Client<CancelGoalService>::SharedFuture response) {
        if (auto self = weak.lock()) {
          self->on_cancel_response(key, response.get());
        }
      });
    return future;
  }

  void check_known(const typename GoalHandle::SharedPtr & handle)
  {
    if (!handle) {
      throw exceptions::UnknownGoalHandleError();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = goal_handles_.find(handle->get_goal_id());
    if (it == goal_handles_.end() || it->second.lock() != handle) {
      throw exceptions::UnknownGoalHandleError();
    }
  }

  /// The client is being destroyed. Callbacks stop (waiting for those
  /// running elsewhere), the service clients and subscriptions go, and every
  /// future still open completes quietly: goal futures with a null handle,
  /// result futures with ResultCode::UNKNOWN and no result, cancel futures
  /// with a null response. No user callback runs from here on.
  void shutdown()
  {
    gate_.close();
    std::map<GoalUUID, PendingGoal> pending_goals;
    std::map<uint64_t, PendingCancel> pending_cancels;
    std::map<GoalUUID, std::weak_ptr<GoalHandle>> goal_handles;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_goals.swap(pending_goals_);
      pending_cancels.swap(pending_cancels_);
      goal_handles.swap(goal_handles_);
    }
    {
      // Requests already sent have left; what comes back is dropped.
      std::lock_guard<std::mutex> lock(mutex_);
      feedback_subscription_.reset();
      status_subscription_.reset();
      goal_client_.reset();
      cancel_client_.reset();
      result_client_.reset();
    }
    for (auto & entry : pending_goals) {
      entry.second.promise->set_value(nullptr);
    }
    for (auto & entry : pending_cancels) {
      entry.second.promise->set_value(nullptr);
    }
    for (auto & entry : goal_handles) {
      if (auto handle = entry.second.lock()) {
        handle->abandon();
      }
    }
  }

private:
  struct PendingGoal
  {
    std::shared_ptr<std::promise<typename GoalHandle::SharedPtr>> promise;
    GoalResponseCallback goal_response_callback;
    FeedbackCallback feedback_callback;
    ResultCallback result_callback;
  };

  struct PendingCancel
  {
    std::shared_ptr<std::promise<typename CancelResponse::SharedPtr>> promise;
    CancelCallback callback;
  };

  /// Runs `body` only if the gate lets it in.
  template<typename F>
  void guarded(F && body)
  {
    if (!gate_.enter()) {
      return;
    }
    struct Leave
    {
      CallbackGate & gate;
      ~Leave() {gate.leave();}
    } leave{gate_};
    body();
  }

  void on_goal_response(
    const GoalUUID & uuid, const typename SendGoalService::Response::SharedPtr & response)
  {
    guarded([&]() {
        PendingGoal pending = take_pending_goal(uuid);
        if (!pending.promise) {
          return;
        }
        if (!response || !response->accepted) {
          pending.promise->set_value(nullptr);
          if (pending.goal_response_callback) {
            pending.goal_response_callback(nullptr);
          }
          return;
        }
        GoalInfo info;
        info.goal_id.uuid = uuid;
        info.stamp = response->stamp;
        typename GoalHandle::SharedPtr handle(
          new GoalHandle(info, pending.feedback_callback, pending.result_callback));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (auto it = goal_handles_.begin(); it != goal_handles_.end(); ) {
            it = it->second.expired() ? goal_handles_.erase(it) : std::next(it);
          }
          goal_handles_[uuid] = handle;
        }
        pending.promise->set_value(handle);
        if (pending.goal_response_callback) {
          pending.goal_response_callback(handle);
        }
        if (pending.result_callback) {
          request_result(handle);
        }
      });
  }

  void request_result(const typename GoalHandle::SharedPtr & handle)
  {
    if (!handle->make_result_aware()) {
      return;
    }
    auto request = std::make_shared<typename GetResultService::Request>();
    request->goal_id.uuid = handle->get_goal_id();
    std::weak_ptr<ClientCore> weak = this->shared_from_this();
    // A user callback may have destroyed the client meanwhile.
    auto result_client = entity(result_client_);
    if (!result_client) {
      return;
    }
    // The handle rides along with the request, so the result reaches its
    // future even if the user holds the handle nowhere else.
    result_client->async_send_request(
      request,
      [weak, handle](typename rclcpp::Client<GetResultService>::SharedFuture response) {
        if (auto self = weak.lock()) {
          self->on_result(handle, response.get());
        }
      });
  }

  void on_result(
    const typename GoalHandle::SharedPtr & handle,
    const typename GetResultService::Response::SharedPtr & response)
  {
    guarded([&]() {
        WrappedResult wrapped;
        wrapped.goal_id = handle->get_goal_id();
        wrapped.code = response ? static_cast<ResultCode>(response->status) : ResultCode::UNKNOWN;
        if (wrapped.code != ResultCode::UNKNOWN) {
          wrapped.result = std::make_shared<Result>(response->result);
        }
        handle->set_result(wrapped);
      });
  }

  void on_cancel_response(uint64_t key, const typename CancelResponse::SharedPtr & response)
  {
    guarded([&]() {
        PendingCancel pending = take_pending_cancel(key);
        if (!pending.promise) {
          return;
        }
        pending.promise->set_value(response);
        if (pending.callback) {
          pending.callback(response);
        }
      });
  }

  void on_feedback(const std::shared_ptr<const FeedbackMessage> & message)
  {
    guarded([&]() {
        auto handle = find(message->goal_id.uuid);
        if (!handle) {
          return;
        }
        auto callback = handle->feedback_callback();
        if (callback) {
          // Shares the message's storage: no copy per delivery.
          callback(handle, std::shared_ptr<const Feedback>(message, &message->feedback));
        }
      });
  }

  void on_status(const GoalStatusMessage & message)
  {
    guarded([&]() {
        for (const auto & status : message.status_list) {
          if (auto handle = find(status.goal_info.goal_id.uuid)) {
            handle->set_status(status.status);
          }
        }
      });
  }

  /// A copy of one of the service clients; null once the client is gone.
  template<typename EntityT>
  EntityT entity(const EntityT & member)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return member;
  }

  /// Removes and returns a pending goal (empty when already answered).
  PendingGoal take_pending_goal(const GoalUUID & uuid)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PendingGoal pending;
    auto it = pending_goals_.find(uuid);
    if (it != pending_goals_.end()) {
      pending = std::move(it->second);
      pending_goals_.erase(it);
    }
    return pending;
  }

  PendingCancel take_pending_cancel(uint64_t key)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PendingCancel pending;
    auto it = pending_cancels_.find(key);
    if (it != pending_cancels_.end()) {
      pending = std::move(it->second);
      pending_cancels_.erase(it);
    }
    return pending;
  }

  typename GoalHandle::SharedPtr find(const GoalUUID & uuid)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = goal_handles_.find(uuid);
    return it == goal_handles_.end() ? nullptr : it->second.lock();
  }

  CallbackGate gate_;
  std::mutex mutex_;
  std::map<GoalUUID, PendingGoal> pending_goals_;
  std::map<GoalUUID, std::weak_ptr<GoalHandle>> goal_handles_;
  std::map<uint64_t, PendingCancel> pending_cancels_;
  uint64_t next_cancel_key_ = 0;

  typename rclcpp::Client<SendGoalService>::SharedPtr goal_client_;
  typename rclcpp::Client<CancelGoalService>::SharedPtr cancel_client_;
  typename rclcpp::Client<GetResultService>::SharedPtr result_client_;
  typename rclcpp::Subscription<FeedbackMessage>::SharedPtr feedback_subscription_;
  typename rclcpp::Subscription<GoalStatusMessage>::SharedPtr status_subscription_;
};

}  // namespace detail

/// What every action client offers regardless of its action type.
class RCLCPP_ACTION_PUBLIC ClientBase
{
public:
  RCLCPP_ACTION_PUBLIC
  virtual ~ClientBase();

  /// True when the server's goal, cancel and result services are all there.
  RCLCPP_ACTION_PUBLIC
  bool action_server_is_ready() const;

  /// Waits until the server is ready: a negative timeout waits for ever, zero
  /// looks once. False on timeout or when the context shuts down.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_action_server(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait_for_action_server_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  ClientBase(const ClientBase &) = delete;
  ClientBase & operator=(const ClientBase &) = delete;

protected:
  RCLCPP_ACTION_PUBLIC
  explicit ClientBase(std::vector<std::shared_ptr<rclcpp::ClientBase>> service_clients);

  RCLCPP_ACTION_PUBLIC
  bool wait_for_action_server_nanoseconds(std::chrono::nanoseconds timeout);

private:
  const std::vector<std::shared_ptr<rclcpp::ClientBase>> service_clients_;
};

/// An action client. Responses, feedback and results are delivered in the
/// callback group given at creation. Destroying the client while goals are
/// outstanding is safe: see detail::ClientCore::shutdown() for what the open
/// futures then hold; after the destructor returns no callback of this
/// client runs.
template<typename ActionT>
class Client : public ClientBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Client)

  using Goal = typename ActionT::Goal;
  using Feedback = typename ActionT::Feedback;
  using Result = typename ActionT::Result;
  using GoalHandle = ClientGoalHandle<ActionT>;
  using WrappedResult = typename GoalHandle::WrappedResult;
  using GoalResponseCallback = std::function<void(typename GoalHandle::SharedPtr)>;
  using FeedbackCallback = typename GoalHandle::FeedbackCallback;
  using ResultCallback = typename GoalHandle::ResultCallback;
  using CancelRequest = typename ActionT::Impl::CancelGoalService::Request;
  using CancelResponse = typename ActionT::Impl::CancelGoalService::Response;
  using CancelCallback = std::function<void(typename CancelResponse::SharedPtr)>;

  struct SendGoalOptions
  {
    SendGoalOptions()
    : goal_response_callback(nullptr), feedback_callback(nullptr), result_callback(nullptr)
    {}

    /// Called with the new handle, or null when the goal was rejected.
    GoalResponseCallback goal_response_callback;
    FeedbackCallback feedback_callback;
    /// When set, the result is requested as soon as the goal is accepted.
    ResultCallback result_callback;
  };

  explicit Client(std::shared_ptr<detail::ClientCore<ActionT>> core)
  : ClientBase(core->service_clients()), core_(std::move(core))
  {}

  ~Client() override
  {
    core_->shutdown();
  }

  /// Sends a goal. The future yields the goal's handle, or null when the
  /// server rejected it.
  std::shared_future<typename GoalHandle::SharedPtr>
  async_send_goal(const Goal & goal, const SendGoalOptions & options = SendGoalOptions())
  {
    return core_->send_goal(
      goal, options.goal_response_callback, options.feedback_callback, options.result_callback);
  }

  /// Requests the result of an accepted goal (once per goal, however often
  /// this is called). Throws exceptions::UnknownGoalHandleError for a handle
  /// this client did not create.
  std::shared_future<WrappedResult>
  async_get_result(typename GoalHandle::SharedPtr goal_handle, ResultCallback result_callback = nullptr)
  {
    return core_->get_result(goal_handle, std::move(result_callback));
  }

  /// Asks the server to cancel one goal. Throws
  /// exceptions::UnknownGoalHandleError for a handle this client did not create.
  std::shared_future<typename CancelResponse::SharedPtr>
  async_cancel_goal(typename GoalHandle::SharedPtr goal_handle, CancelCallback cancel_callback = nullptr)
  {
    core_->check_known(goal_handle);
    GoalInfo which;
    which.goal_id.uuid = goal_handle->get_goal_id();
    return core_->cancel(which, std::move(cancel_callback));
  }

  /// Asks the server to cancel every goal it has (from any client).
  std::shared_future<typename CancelResponse::SharedPtr>
  async_cancel_all_goals(CancelCallback cancel_callback = nullptr)
  {
    return core_->cancel(GoalInfo(), std::move(cancel_callback));
  }

  /// Asks the server to cancel every goal accepted at or before `stamp`.
  std::shared_future<typename CancelResponse::SharedPtr>
  async_cancel_goals_before(const rclcpp::Time & stamp, CancelCallback cancel_callback = nullptr)
  {
    GoalInfo which;
    which.stamp = stamp;
    return core_->cancel(which, std::move(cancel_callback));
  }

private:
  const std::shared_ptr<detail::ClientCore<ActionT>> core_;
};

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CLIENT_HPP_
