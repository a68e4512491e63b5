// Action servers and clients talking through a multi-threaded executor, with
// goal bodies on detached threads as real servers run them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_msgs/action/follow_joint_trajectory.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_srvs/srv/empty.hpp"

using namespace std::chrono_literals;
using FJT = control_msgs::action::FollowJointTrajectory;
using ServerHandle = rclcpp_action::ServerGoalHandle<FJT>;
using ClientHandle = rclcpp_action::ClientGoalHandle<FJT>;
using rclcpp_action::GoalResponse;
using rclcpp_action::ResultCode;

namespace
{

// Generous: the tests never depend on speed, only on things happening.
constexpr auto kWait = 30s;
const char * const kAction = "follow_joint_trajectory";

// Blocks for up to kWait, then gives false if the future is still pending.
template<typename FutureT>
bool ready(const FutureT & future)
{
  return future.wait_for(kWait) == std::future_status::ready;
}

std::shared_ptr<FJT::Result> result_with(int32_t code, const std::string & text)
{
  auto result = std::make_shared<FJT::Result>();
  result->error_code = code;
  result->error_string = text;
  return result;
}

// Runs one server node and one client node in an executor that spins on its own thread. Goal
// bodies run on detached threads that use the fixture's members, so they are counted, and TearDown
// must see the count reach zero before anything is destroyed.
class ActionTest : public ::testing::Test
{
protected:
  using Body = std::function<void(std::shared_ptr<ServerHandle>)>;

  void SetUp() override
  {
    rclcpp::init(0, nullptr);
    server_node_ = std::make_shared<rclcpp::Node>("action_server", "/");
    client_node_ = std::make_shared<rclcpp::Node>("action_client", "/");
    // Callbacks in one mutually exclusive group never overlap, but the server's group and the
    // client's group can run at the same time.
    server_group_ = server_node_->create_callback_group(
      rclcpp::CallbackGroupType::MutuallyExclusive);
    client_group_ = client_node_->create_callback_group(
      rclcpp::CallbackGroupType::MutuallyExclusive);
    // With several threads, a callback that blocks its own group still leaves threads for the
    // other group. The busy-group test needs this.
    executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), 4);
    executor_->add_node(server_node_);
    executor_->add_node(client_node_);
    spinner_ = std::thread([this]() {executor_->spin();});
  }

  void TearDown() override
  {
    {
      std::unique_lock<std::mutex> lock(bodies_mutex_);
      // Ends the bodies that loop in feedback_until_canceled at their next pass. The wait gives up
      // the mutex meanwhile, which lets them read the flag and count themselves out.
      release_bodies_ = true;
      EXPECT_TRUE(bodies_done_.wait_for(lock, kWait, [this]() {return running_bodies_ == 0;}))
        << "goal bodies still running";
    }
    // The spinning thread has to be stopped and joined before the server, executor and nodes go;
    // destroying a std::thread that is still joinable would terminate the program.
    executor_->cancel();
    spinner_.join();
    server_.reset();
    executor_.reset();
    client_node_.reset();
    server_node_.reset();
    rclcpp::shutdown();
  }

  /// A server whose accepted goals run `body` on a detached thread, as the
  /// product's servers do.
  void start_server(GoalResponse decision, Body body)
  {
    // The previous server must be gone first: while it is closing it still
    // answers goal requests under the same name, with a rejection.
    {
      // Resetting server_ gives up only the fixture's share, so the weak pointer is needed to tell
      // when the last owner has let go. On the first call there is no server and it counts as
      // expired straight away.
      std::weak_ptr<rclcpp_action::Server<FJT>> previous = server_;
      server_.reset();
      std::unique_lock<std::mutex> lock(bodies_mutex_);
      // The release flag is not set here, so bodies of the previous server have to end by
      // themselves within kWait.
      ASSERT_TRUE(bodies_done_.wait_for(lock, kWait, [this]() {return running_bodies_ == 0;}));
      lock.unlock();
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      // Polled because a weak_ptr sends no signal when it expires.
      while (!previous.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(previous.expired()) << "the previous server is still alive";
    }
    server_ = rclcpp_action::create_server<FJT>(
      server_node_, kAction,
      [decision](const rclcpp_action::GoalUUID &, std::shared_ptr<const FJT::Goal> goal) {
        EXPECT_TRUE(goal);
        return decision;
      },
      [](std::shared_ptr<ServerHandle>) {return rclcpp_action::CancelResponse::ACCEPT;},
      [this, body](std::shared_ptr<ServerHandle> handle) {
        {
          // Counted before the thread starts. If the thread counted itself, TearDown could see
          // zero while a body was about to begin.
          std::lock_guard<std::mutex> lock(bodies_mutex_);
          ++running_bodies_;
        }
        // The lambda is mutable so that the handle can be moved into the body. This thread then
        // keeps no copy, and a body that drops its handle really drops it, as the dropped-handle
        // case requires.
        std::thread([this, body, handle]() mutable {
          body(std::move(handle));
          std::lock_guard<std::mutex> lock(bodies_mutex_);
          --running_bodies_;
          // Notifying under the lock keeps TearDown from returning, and the condition variable
          // from being destroyed, while notify_all is still running.
          bodies_done_.notify_all();
        }).detach();
      },
      rcl_action_server_get_default_options(), server_group_);
  }

  /// For bodies that run until told: true once the test ends them.
  bool bodies_released()
  {
    std::lock_guard<std::mutex> lock(bodies_mutex_);
    return release_bodies_;
  }

  /// Runs until the goal is canceled (ends CANCELED) or the test releases
  /// it (ends SUCCEEDED), publishing feedback all the while.
  void feedback_until_canceled(const std::shared_ptr<ServerHandle> & handle)
  {
    // The deadline bounds the loop, so a cancel that never arrives ends the goal as aborted and
    // does not leave the body running.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Looked at before the release flag, so a goal that is canceling when the test releases the
      // bodies still ends as canceled.
      if (handle->is_canceling()) {
        handle->canceled(result_with(0, "stopped"));
        // The id is recorded only after canceled() has returned, so a test that finds it in the
        // set knows the server has ended the goal.
        std::lock_guard<std::mutex> lock(bodies_mutex_);
        canceled_goals_.insert(handle->get_goal_id());
        // Waiters for a canceled goal and waiters for the body count share this condition
        // variable. Each rechecks its own condition after waking.
        bodies_done_.notify_all();
        return;
      }
      if (bodies_released()) {
        // Still legal if a cancel was accepted after the check above, because a canceling goal may
        // also succeed.
        handle->succeed(result_with(0, "released"));
        return;
      }
      auto feedback = std::make_shared<FJT::Feedback>();
      feedback->actual.positions = {0.5, 1.5};
      handle->publish_feedback(feedback);
      std::this_thread::sleep_for(5ms);
    }
    handle->abort(result_with(-1, "never canceled"));
  }

  rclcpp_action::Client<FJT>::SharedPtr make_client()
  {
    auto client = rclcpp_action::create_client<FJT>(client_node_, kAction, client_group_);
    // ASSERT cannot be used in a function that returns a value, so the client is returned even
    // when no server appeared in time.
    EXPECT_TRUE(client->wait_for_action_server(kWait));
    return client;
  }

  FJT::Goal goal() const
  {
    FJT::Goal goal;
    // The server side of the succeed case counts these two names to see that the goal arrived with
    // its content.
    goal.trajectory.joint_names = {"joint_1", "joint_2"};
    goal.trajectory.points.resize(3);
    return goal;
  }

  rclcpp::Node::SharedPtr server_node_;
  rclcpp::Node::SharedPtr client_node_;
  rclcpp::CallbackGroup::SharedPtr server_group_;
  rclcpp::CallbackGroup::SharedPtr client_group_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  rclcpp_action::Server<FJT>::SharedPtr server_;

  // Guards the body count, the release flag and the set of canceled goals, which are shared by the
  // test thread and the body threads.
  std::mutex bodies_mutex_;
  std::condition_variable bodies_done_;
  int running_bodies_ = 0;
  bool release_bodies_ = false;
  std::set<rclcpp_action::GoalUUID> canceled_goals_;

  /// True once the server ended `goal` as canceled.
  bool canceled_on_server(const rclcpp_action::GoalUUID & goal)
  {
    std::unique_lock<std::mutex> lock(bodies_mutex_);
    return bodies_done_.wait_for(lock, kWait, [&]() {return canceled_goals_.count(goal) != 0;});
  }
};

// Runs one goal per case against a fresh server and compares the result given to the callback with
// the one from async_get_result. Both must agree on id, code and content. Ending by cancel is left
// to the next test.
TEST_F(ActionTest, HowTheServerEndsAGoalIsWhatTheClientGets)
{
  struct Case
  {
    const char * what;
    GoalResponse decision;
    Body body;
    ResultCode code;  // unused when rejected
    int32_t error_code;
    std::string error_string;
  };
  // A null result and a handle dropped while active must both still reach the client as a non-null
  // result with default values; the drop also counts as an abort.
  const std::vector<Case> cases = {
    {"succeed", GoalResponse::ACCEPT_AND_EXECUTE,
      [](std::shared_ptr<ServerHandle> h) {
        EXPECT_TRUE(h->is_executing());
        EXPECT_EQ(2u, h->get_goal()->trajectory.joint_names.size());
        h->succeed(result_with(0, "done"));
        EXPECT_FALSE(h->is_active());
      },
      ResultCode::SUCCEEDED, 0, "done"},
    {"abort", GoalResponse::ACCEPT_AND_EXECUTE,
      [](std::shared_ptr<ServerHandle> h) {h->abort(result_with(-4, "path tolerance"));},
      ResultCode::ABORTED, -4, "path tolerance"},
    {"null result", GoalResponse::ACCEPT_AND_EXECUTE,
      [](std::shared_ptr<ServerHandle> h) {h->succeed(nullptr);},
      ResultCode::SUCCEEDED, 0, ""},
    {"handle dropped while active", GoalResponse::ACCEPT_AND_EXECUTE,
      [](std::shared_ptr<ServerHandle>) {},
      ResultCode::ABORTED, 0, ""},
    {"deferred, then executed", GoalResponse::ACCEPT_AND_DEFER,
      [](std::shared_ptr<ServerHandle> h) {
        // A deferred goal starts out accepted: it is active but not executing, and cannot end
        // until execute() is called.
        EXPECT_TRUE(h->is_active());
        EXPECT_FALSE(h->is_executing());
        // The refused ending must leave no trace. The client has to receive code 2 from the later
        // call and not code 1 from this one.
        EXPECT_THROW(h->succeed(result_with(1, "too early")), rclcpp::exceptions::RCLError);
        h->execute();
        EXPECT_TRUE(h->is_executing());
        h->succeed(result_with(2, "late start"));
      },
      ResultCode::SUCCEEDED, 2, "late start"},
    {"rejected", GoalResponse::REJECT, [](std::shared_ptr<ServerHandle>) {},
      ResultCode::UNKNOWN, 0, ""},
  };

  for (const Case & c : cases) {
    SCOPED_TRACE(c.what);
    start_server(c.decision, c.body);
    auto client = rclcpp_action::create_client<FJT>(client_node_, kAction, client_group_);
    ASSERT_TRUE(client->wait_for_action_server(kWait));
    EXPECT_TRUE(client->action_server_is_ready());

    std::promise<ClientHandle::SharedPtr> responded;
    std::promise<ClientHandle::WrappedResult> result_delivered;
    rclcpp_action::Client<FJT>::SendGoalOptions options;
    // A promise takes one value, so a callback that ran twice would throw on the second set_value.
    options.goal_response_callback = [&](ClientHandle::SharedPtr h) {responded.set_value(h);};
    options.result_callback = [&](const ClientHandle::WrappedResult & r) {
        result_delivered.set_value(r);
      };
    auto goal_future = client->async_send_goal(goal(), options);
    ASSERT_TRUE(ready(goal_future));
    ClientHandle::SharedPtr handle = goal_future.get();
    auto response = responded.get_future();
    ASSERT_TRUE(ready(response));
    // Compares pointers: the callback and the future must give the same handle object, or both
    // null for a rejected goal.
    EXPECT_EQ(handle, response.get());

    if (c.decision == GoalResponse::REJECT) {
      EXPECT_EQ(nullptr, handle);
      continue;
    }
    ASSERT_NE(nullptr, handle);
    auto delivered = result_delivered.get_future();
    ASSERT_TRUE(ready(delivered));
    // Asked for after the callback already had the result, so this also checks that a late request
    // is still answered.
    auto wrapped = client->async_get_result(handle).get();
    for (const auto & r : {delivered.get(), wrapped}) {
      EXPECT_EQ(handle->get_goal_id(), r.goal_id);
      EXPECT_EQ(c.code, r.code);
      ASSERT_NE(nullptr, r.result);
      EXPECT_EQ(c.error_code, r.result->error_code);
      EXPECT_EQ(c.error_string, r.result->error_string);
    }
    // Relies on ResultCode and the goal status using the same numbers for the same endings.
    EXPECT_EQ(static_cast<int8_t>(c.code), handle->get_status());
  }
}

// Takes one goal from feedback through cancel to its CANCELED result, then checks that the ended
// goal refuses both another ending and another cancel.
TEST_F(ActionTest, FeedbackFlowsUntilTheClientCancelsAndTheGoalEndsCanceled)
{
  std::promise<void> body_checked;
  start_server(GoalResponse::ACCEPT_AND_EXECUTE, [&](std::shared_ptr<ServerHandle> h) {
      feedback_until_canceled(h);
      // Ended: no second ending, but late feedback is harmless.
      EXPECT_FALSE(h->is_active());
      EXPECT_THROW(h->succeed(result_with(0, "again")), rclcpp::exceptions::RCLError);
      EXPECT_NO_THROW(h->publish_feedback(std::make_shared<FJT::Feedback>()));
      body_checked.set_value();
    });
  auto client = make_client();

  std::promise<std::vector<double>> first_feedback;
  std::atomic<bool> got_feedback{false};
  rclcpp_action::Client<FJT>::SendGoalOptions options;
  options.feedback_callback =
    [&](ClientHandle::SharedPtr, const std::shared_ptr<const FJT::Feedback> feedback) {
      // Feedback keeps coming every few milliseconds but a promise can be set only once, so
      // exchange lets just the first message through.
      if (!got_feedback.exchange(true)) {
        first_feedback.set_value(feedback->actual.positions);
      }
    };
  auto goal_future = client->async_send_goal(goal(), options);
  ASSERT_TRUE(ready(goal_future));
  auto handle = goal_future.get();
  ASSERT_NE(nullptr, handle);
  EXPECT_TRUE(handle->is_feedback_aware());
  // Requested while the goal is still running, so the answer can come only once the goal has
  // ended.
  auto result_future = client->async_get_result(handle);

  auto feedback = first_feedback.get_future();
  ASSERT_TRUE(ready(feedback));
  EXPECT_EQ((std::vector<double>{0.5, 1.5}), feedback.get());

  std::promise<void> cancel_callback_ran;
  auto cancel_future = client->async_cancel_goal(
    handle, [&](std::shared_ptr<action_msgs::srv::CancelGoal::Response>) {
      cancel_callback_ran.set_value();
    });
  ASSERT_TRUE(ready(cancel_future));
  auto cancel_response = cancel_future.get();
  ASSERT_NE(nullptr, cancel_response);
  EXPECT_EQ(action_msgs::srv::CancelGoal::Response::ERROR_NONE, cancel_response->return_code);
  ASSERT_EQ(1u, cancel_response->goals_canceling.size());
  EXPECT_EQ(handle->get_goal_id(), cancel_response->goals_canceling[0].goal_id.uuid);
  EXPECT_TRUE(ready(cancel_callback_ran.get_future()));

  ASSERT_TRUE(ready(result_future));
  const auto result = result_future.get();
  EXPECT_EQ(ResultCode::CANCELED, result.code);
  ASSERT_NE(nullptr, result.result);
  EXPECT_EQ("stopped", result.result->error_string);
  // The body holds a reference to body_checked, so the test must not return before the body has
  // set it.
  EXPECT_TRUE(ready(body_checked.get_future()));

  // The goal has ended: a second cancel names a terminated goal.
  auto again = client->async_cancel_goal(handle);
  ASSERT_TRUE(ready(again));
  EXPECT_EQ(action_msgs::srv::CancelGoal::Response::ERROR_GOAL_TERMINATED, again.get()->return_code);
}

// Checks that a result reaches a waiting client while another callback occupies the server's
// mutually exclusive group. The body calls succeed() on its own thread, so the answer must go out
// without waiting for a turn in that group.
TEST_F(ActionTest, ResultRequestedBeforeTheEndArrivesWhileTheServerGroupIsBusy)
{
  std::promise<void> finish;
  std::shared_future<void> finish_signal = finish.get_future().share();
  std::promise<void> succeeded;
  start_server(GoalResponse::ACCEPT_AND_EXECUTE, [&](std::shared_ptr<ServerHandle> h) {
      finish_signal.wait();
      h->succeed(result_with(0, "while busy"));
      succeeded.set_value();
    });
  // Shares the server's mutually exclusive group and holds it until released.
  std::promise<void> blocking;
  std::promise<void> unblock;
  std::shared_future<void> unblock_signal = unblock.get_future().share();
  auto blocker = server_node_->create_service<std_srvs::srv::Empty>(
    "block",
    [&](std::shared_ptr<std_srvs::srv::Empty::Request>, std::shared_ptr<std_srvs::srv::Empty::Response>) {
      blocking.set_value();
      // The limit keeps the executor thread from being blocked for good if unblock is never set.
      unblock_signal.wait_for(kWait);
    },
    rmw_qos_profile_services_default, server_group_);
  auto block_client = client_node_->create_client<std_srvs::srv::Empty>(
    "block", rmw_qos_profile_services_default, client_group_);
  // A plain service client on the action's result service, which can ask about a goal that no
  // client handle exists for.
  auto probe = client_node_->create_client<FJT::Impl::GetResultService>(
    std::string(kAction) + "/_action/get_result", rmw_qos_profile_services_default, client_group_);

  auto client = make_client();
  auto goal_future = client->async_send_goal(goal());
  ASSERT_TRUE(ready(goal_future));
  auto handle = goal_future.get();
  ASSERT_NE(nullptr, handle);
  auto result_future = client->async_get_result(handle);

  // A service takes its requests in order: once a later request (for an
  // unknown goal) is answered, the result request is waiting in the server.
  auto unknown_goal = std::make_shared<FJT::Impl::GetResultService::Request>();
  auto probed = probe->async_send_request(unknown_goal);
  ASSERT_TRUE(ready(probed.future));
  // An unknown goal is answered at once, while the request for the running goal stays open, as the
  // next check shows.
  EXPECT_EQ(action_msgs::msg::GoalStatus::STATUS_UNKNOWN, probed.future.get()->status);
  EXPECT_NE(std::future_status::ready, result_future.wait_for(0s));

  auto blocked = block_client->async_send_request(std::make_shared<std_srvs::srv::Empty::Request>());
  // Only when the blocking callback has started is the group known to be occupied, so the goal
  // must not finish earlier.
  ASSERT_TRUE(ready(blocking.get_future()));
  finish.set_value();
  ASSERT_TRUE(ready(succeeded.get_future()));
  // Stored first so that the blocking callback is released before a failed ASSERT can leave the
  // test.
  const bool delivered_while_busy = ready(result_future);
  unblock.set_value();
  ASSERT_TRUE(delivered_while_busy);
  EXPECT_EQ(ResultCode::SUCCEEDED, result_future.get().code);
  EXPECT_EQ("while busy", result_future.get().result->error_string);
  EXPECT_TRUE(ready(blocked.future));
}

// Drops a client 50 times at three different moments, chosen by call % 3: call 0 right after
// sending, call 1 right after a cancel, call 2 after the CANCELED result, and so on. Each time, no
// feedback may arrive late and the open futures must be ready without an exception.
TEST_F(ActionTest, ClientsMadeAndDroppedPerCallNeverDeliverLateOrBreakFutures)
{
  start_server(GoalResponse::ACCEPT_AND_EXECUTE, [this](std::shared_ptr<ServerHandle> h) {
      feedback_until_canceled(h);
    });

  for (int call = 0; call < 50; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    // The callback holds these by shared pointer, so they stay valid even if it runs after this
    // iteration has ended.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto saw_feedback = std::make_shared<std::promise<void>>();
    auto saw_once = std::make_shared<std::atomic<bool>>(false);

    auto client = make_client();
    rclcpp_action::Client<FJT>::SendGoalOptions options;
    options.feedback_callback =
      [destroyed, late, saw_feedback, saw_once](ClientHandle::SharedPtr,
        const std::shared_ptr<const FJT::Feedback>) {
        if (destroyed->load()) {
          late->store(true);
        }
        if (!saw_once->exchange(true)) {
          saw_feedback->set_value();
        }
      };
    auto goal_future = client->async_send_goal(goal(), options);
    std::shared_future<ClientHandle::WrappedResult> result_future;

    switch (call % 3) {
      // Nothing cancels these goals, so their bodies go on publishing until TearDown releases them
      // or their own deadline passes.
      case 0:  // dropped before the server answered (or just after)
        break;
      case 1: {  // canceled, then dropped at once without awaiting anything
          ASSERT_TRUE(ready(goal_future));
          ASSERT_NE(nullptr, goal_future.get());
          result_future = client->async_get_result(goal_future.get());
          client->async_cancel_goal(goal_future.get());
          break;
        }
      case 2: {  // the full round: feedback, cancel, CANCELED
          ASSERT_TRUE(ready(goal_future));
          ASSERT_NE(nullptr, goal_future.get());
          result_future = client->async_get_result(goal_future.get());
          ASSERT_TRUE(ready(saw_feedback->get_future()));
          client->async_cancel_goal(goal_future.get());
          ASSERT_TRUE(ready(result_future));
          EXPECT_EQ(ResultCode::CANCELED, result_future.get().code);
          break;
        }
    }
    // Taken only where the future is known to hold a handle. In a call dropped early there may be
    // none to ask for its id.
    const auto goal_id = call % 3 == 1 ? goal_future.get()->get_goal_id() : rclcpp_action::GoalUUID{};
    client.reset();
    // Must come after reset(). Set earlier, it would count feedback delivered while the client was
    // still being destroyed as late.
    destroyed->store(true);
    if (call % 3 == 1) {
      EXPECT_TRUE(canceled_on_server(goal_id)) << "the cancel request must leave with the client";
    }

    // Whatever was still open completed quietly with the client.
    ASSERT_EQ(std::future_status::ready, goal_future.wait_for(0s));
    // A promise abandoned without a value would make get() throw, so the client has to fill it
    // before it goes.
    EXPECT_NO_THROW(goal_future.get());
    // Stays invalid for calls dropped right after sending, which never asked for a result.
    if (result_future.valid()) {
      ASSERT_EQ(std::future_status::ready, result_future.wait_for(0s));
      ClientHandle::WrappedResult result{};
      EXPECT_NO_THROW(result = result_future.get());
      // Either the result arrived before the client went, giving CANCELED with a result, or it did
      // not, giving UNKNOWN with a null one. The next check ties the two together.
      EXPECT_TRUE(result.code == ResultCode::CANCELED || result.code == ResultCode::UNKNOWN);
      EXPECT_EQ(result.code == ResultCode::UNKNOWN, result.result == nullptr);
    }
    EXPECT_FALSE(late->load()) << "feedback delivered after the client was destroyed";
  }
}

// Checks the presence queries before and after a server exists, then that a handle works only with
// the client that made it, while cancel-all also reaches goals sent by others.
TEST_F(ActionTest, ServerPresenceAndForeignHandles)
{
  auto early = rclcpp_action::create_client<FJT>(client_node_, kAction, client_group_);
  // A zero timeout is handed on unchanged to the service client, so this asks without waiting.
  EXPECT_FALSE(early->wait_for_action_server(0ns));
  EXPECT_FALSE(early->action_server_is_ready());

  start_server(GoalResponse::ACCEPT_AND_EXECUTE, [this](std::shared_ptr<ServerHandle> h) {
      feedback_until_canceled(h);
    });
  EXPECT_TRUE(early->wait_for_action_server(kWait));
  EXPECT_TRUE(early->action_server_is_ready());

  auto other = make_client();
  auto goal_future = early->async_send_goal(goal());
  ASSERT_TRUE(ready(goal_future));
  auto handle = goal_future.get();
  ASSERT_NE(nullptr, handle);
  // The handle belongs to early, so other must throw on it although both talk to the same server.
  EXPECT_THROW(other->async_get_result(handle), rclcpp_action::exceptions::UnknownGoalHandleError);
  EXPECT_THROW(other->async_cancel_goal(handle), rclcpp_action::exceptions::UnknownGoalHandleError);
  // No result callback was set and async_get_result has not been called yet, so the handle has no
  // result to offer. The request further down must stay after this check.
  EXPECT_THROW(handle->async_result(), rclcpp_action::exceptions::UnawareGoalHandleError);

  // Any client may cancel every goal of the server.
  auto result_future = early->async_get_result(handle);
  auto cancel_all = other->async_cancel_all_goals();
  ASSERT_TRUE(ready(cancel_all));
  // The one running goal was sent by early, and other reaches it without using its handle.
  EXPECT_EQ(1u, cancel_all.get()->goals_canceling.size());
  ASSERT_TRUE(ready(result_future));
  EXPECT_EQ(ResultCode::CANCELED, result_future.get().code);

}

}  // namespace
