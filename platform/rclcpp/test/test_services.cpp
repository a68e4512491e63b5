// Services and clients: round trips through futures and callbacks, deferred
// responses, requests waiting for the server's executor, discovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/set_bool.hpp"

using namespace std::chrono_literals;
using std_srvs::srv::SetBool;

namespace
{

// Holds the server and the client on separate nodes, so a test can run either side alone, both
// under one executor, or each under its own. A request needs the server node to be spun before it
// is handled, and the response needs the client node to be spun before its future completes. Tests
// use that split to hold messages at a chosen stage.
class Services : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    server_node_ = std::make_shared<rclcpp::Node>("server", "/zek");
    client_node_ = std::make_shared<rclcpp::Node>("client", "/zek");
  }

  void TearDown() override
  {
    // Both nodes are released before the context they belong to is shut down.
    client_node_.reset();
    server_node_.reset();
    rclcpp::shutdown();
  }

  static SetBool::Request::SharedPtr request(bool value)
  {
    auto req = std::make_shared<SetBool::Request>();
    req->data = value;
    return req;
  }

  /// Echo server: success = data, message names the request.
  rclcpp::Service<SetBool>::SharedPtr make_echo_server(const std::string & name)
  {
    // The returned handle keeps the service in existence, so a test has to hold on to it for as
    // long as requests should be answered.
    return server_node_->create_service<SetBool>(
      name,
      [](const std::shared_ptr<SetBool::Request> req, std::shared_ptr<SetBool::Response> resp) {
        resp->success = req->data;
        resp->message = req->data ? "on" : "off";
      });
  }

  rclcpp::Node::SharedPtr server_node_;
  rclcpp::Node::SharedPtr client_node_;
};

TEST_F(Services, RoundTripWithAFutureUnderAMultiThreadedExecutor)
{
  auto server = make_echo_server("switch");
  // The server was created with the relative name "switch", which resolves to this absolute name
  // in the /zek namespace.
  auto client = client_node_->create_client<SetBool>("/zek/switch");
  EXPECT_STREQ(server->get_service_name(), "/zek/switch");
  // Discovery works without a running executor; none has been created at this point.
  ASSERT_TRUE(client->wait_for_service(1s));

  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
  exec.add_node(server_node_);
  exec.add_node(client_node_);
  // The callers below block on their futures, so the executor needs a thread of its own to move
  // requests and responses along.
  std::thread spinner([&]() {exec.spin();});
  // Many requests at once from other threads, each answered to its own future.
  std::vector<std::thread> callers;
  std::atomic<int> correct{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back(
      [&, i]() {
        // Even callers send true and expect "on", odd ones send false and expect "off", so a
        // response handed to a caller of the other parity would not be counted.
        auto future = client->async_send_request(request(i % 2 == 0));
        if (future.wait_for(10s) == std::future_status::ready) {
          auto resp = future.get();
          if (resp->success == (i % 2 == 0) && resp->message == (i % 2 == 0 ? "on" : "off")) {
            ++correct;
          }
        }
      });
  }
  for (auto & t : callers) {
    t.join();
  }
  EXPECT_EQ(correct, 8);
  // spin returns only after cancel, so the join has to come second.
  exec.cancel();
  spinner.join();
  // A completed request leaves the client's table of pending ones, so none may remain after eight
  // answers.
  EXPECT_EQ(client->get_number_of_pending_requests(), 0u);
}

TEST_F(Services, SpinUntilFutureCompleteOnTheClientNodeWhileTheServerSpinsElsewhere)
{
  auto server = make_echo_server("switch");
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(server_node_);
  std::thread spinner([&]() {server_exec.spin();});
  auto client = client_node_->create_client<SetBool>("switch");
  ASSERT_TRUE(client->wait_for_service(5s));
  auto result = client->async_send_request(request(true));
  // The call spins the client node itself until the future is ready. The server node is left to
  // the other executor, since a node can belong to one executor at a time.
  ASSERT_EQ(
    rclcpp::spin_until_future_complete(client_node_, result, 10s),
    rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(result.get()->message, "on");
  server_exec.cancel();
  spinner.join();
}

TEST_F(Services, ResponsesCompleteOnlyWhenTheClientGroupIsExecuted)
{
  auto server = make_echo_server("switch");
  auto client = client_node_->create_client<SetBool>("switch");
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(server_node_);
  auto future = client->async_send_request(request(false));
  server_exec.spin_some();  // the server answers
  // The response has been sent but the client node has not been spun, so the future is still unset
  // after 50 ms.
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  rclcpp::executors::SingleThreadedExecutor client_exec;
  client_exec.add_node(client_node_);
  client_exec.spin_some();
  // The zero wait checks that the single spin_some above already completed the future.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(future.get()->success);
}

TEST_F(Services, ManyResponsesWaitingForTheClientAreAllDelivered)
{
  std::atomic<int> served{0};
  // The count goes up inside the handler, before the response is sent. A waiting test thread can
  // therefore see the new count slightly ahead of the answer.
  auto server = server_node_->create_service<SetBool>(
    "busy", [&](std::shared_ptr<SetBool::Request> req, std::shared_ptr<SetBool::Response> resp) {
      resp->success = req->data;
      ++served;
    });
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(server_node_);
  std::thread spinner([&]() {server_exec.spin();});
  auto client = client_node_->create_client<SetBool>("busy");
  std::vector<rclcpp::Client<SetBool>::SharedFuture> futures;
  for (int i = 0; i < 30; ++i) {
    // Converting to shared futures makes them copyable and lets the test keep them all until the
    // client is spun.
    futures.push_back(client->async_send_request(request(true)).future.share());
    // One at a time, so that the server's request history never overflows.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // After request i the count has to reach i + 1, so the first pass waits for 1. The deadline
    // turns a lost request into a failed check below rather than an endless loop.
    while (served <= i && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100us);
    }
  }
  // Cancelling does not interrupt a running handler, so the join also waits until the last
  // response has been sent.
  server_exec.cancel();
  spinner.join();
  ASSERT_EQ(served, 30);
  // Thirty responses wait for the client's executor: none may be lost.
  rclcpp::executors::SingleThreadedExecutor client_exec;
  client_exec.add_node(client_node_);
  // spin_all keeps collecting ready work until none is left or the second is over, so the whole
  // backlog can be handled in one call.
  client_exec.spin_all(1s);
  for (auto & f : futures) {
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  }
}

TEST_F(Services, RequestsSentBeforeTheServerSpinsAreAnsweredOnceItDoes)
{
  std::vector<bool> order;
  auto server = server_node_->create_service<SetBool>(
    "queued",
    [&](std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<SetBool::Request> req,
    std::shared_ptr<SetBool::Response> resp) {
      EXPECT_GT(header->sequence_number, 0);
      // No lock is needed even with two executor threads: the service is in the node's default
      // callback group, which is mutually exclusive, so its handlers run one after the other.
      order.push_back(req->data);
      resp->success = true;
    });
  auto client = client_node_->create_client<SetBool>("queued");
  auto f1 = client->async_send_request(request(true));
  auto f2 = client->async_send_request(request(false));
  // Request ids count up by one within a client.
  EXPECT_EQ(f2.request_id, f1.request_id + 1);
  std::this_thread::sleep_for(20ms);
  // Both requests have been sent, yet no handler has run, because no executor holds the server
  // node.
  EXPECT_TRUE(order.empty());

  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(server_node_);
  exec.add_node(client_node_);
  std::thread spinner([&]() {exec.spin();});
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  exec.cancel();
  spinner.join();
  // Read after the spinner has been joined, so no handler can still be writing to it.
  EXPECT_EQ(order, (std::vector<bool>{true, false}));
}

TEST_F(Services, DeferredResponsesAreSentFromAnyThread)
{
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  // This callback form has no response parameter, so returning from it sends nothing. The client
  // is answered when send_response is called with the saved header.
  auto server = server_node_->create_service<SetBool>(
    "deferred",
    [&](std::shared_ptr<rclcpp::Service<SetBool>> service, std::shared_ptr<rmw_request_id_t> header,
    std::shared_ptr<SetBool::Request> req) {
      std::lock_guard<std::mutex> lock(workers_mutex);
      workers.emplace_back(
        [service, header, req]() {
          std::this_thread::sleep_for(10ms);
          SetBool::Response resp;
          resp.success = req->data;
          resp.message = "later";
          service->send_response(*header, resp);
        });
    });
  // The form without the service handle answers through the captured server.
  rclcpp::Service<SetBool>::SharedPtr server2;
  server2 = server_node_->create_service<SetBool>(
    "deferred2",
    [&server2](std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<SetBool::Request> req) {
      SetBool::Response resp;
      resp.success = !req->data;
      server2->send_response(*header, resp);
    });
  auto client = client_node_->create_client<SetBool>("deferred");
  auto client2 = client_node_->create_client<SetBool>("deferred2");

  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(server_node_);
  exec.add_node(client_node_);
  std::thread spinner([&]() {exec.spin();});
  std::promise<std::string> via_callback;
  // This overload hands the finished future to a callback, which runs on an executor thread and
  // passes the text back through the promise.
  client->async_send_request(
    request(true),
    [&](rclcpp::Client<SetBool>::SharedFuture future) {
      via_callback.set_value(future.get()->message);
    });
  auto f2 = client2->async_send_request(request(true));
  // Fetching the future after sending loses nothing, since the promise stores a value that was set
  // earlier.
  auto cb_future = via_callback.get_future();
  ASSERT_EQ(cb_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cb_future.get(), "later");
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f2.get()->success);
  exec.cancel();
  spinner.join();
  // The spinner has ended, so no handler can add another worker and the list can be walked without
  // the mutex.
  for (auto & w : workers) {
    w.join();
  }
}

TEST_F(Services, DiscoveryPruningAndClientsOutlivedByTheirRequests)
{
  auto client = client_node_->create_client<SetBool>("/nowhere");
  EXPECT_FALSE(client->service_is_ready());
  EXPECT_FALSE(client->wait_for_service(20ms));

  // The service exists for about 200 ms, from its creation until the local handle goes out of
  // scope, which gives the waiting client time to notice it.
  std::thread late_server([&]() {
      std::this_thread::sleep_for(30ms);
      auto server = server_node_->create_service<SetBool>(
        "/nowhere", [](std::shared_ptr<SetBool::Request>, std::shared_ptr<SetBool::Response>) {});
      std::this_thread::sleep_for(200ms);
    });
  EXPECT_TRUE(client->wait_for_service(10s));
  // Joining first makes sure the handle is gone before readiness is checked again.
  late_server.join();
  EXPECT_FALSE(client->service_is_ready());  // the server is gone again

  auto server = make_echo_server("prune");
  auto pruning = client_node_->create_client<SetBool>("prune");
  auto f1 = pruning->async_send_request(request(true));
  auto f2 = pruning->async_send_request(request(true));
  EXPECT_TRUE(pruning->remove_pending_request(f1));
  // One of the two requests has already been removed by its id, so pruning finds a single one
  // left.
  EXPECT_EQ(pruning->prune_pending_requests(), 1u);
  // Removing the request destroyed its promise, so get throws instead of blocking for ever.
  EXPECT_THROW(f1.get(), std::future_error);
  // Answers to forgotten requests are dropped quietly.
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(server_node_);
  exec.add_node(client_node_);
  exec.spin_all(100ms);

  // A client destroyed with a request in flight: no crash, the future is broken.
  auto doomed = client_node_->create_client<SetBool>("prune");
  auto orphan = doomed->async_send_request(request(true));
  // Destroying the client drops its pending promise. The server then still handles the request and
  // answers a client that no longer exists.
  doomed.reset();
  exec.spin_all(100ms);
  EXPECT_THROW(orphan.get(), std::future_error);

  // wait_for_service gives up when the context shuts down.
  std::thread stopper([]() {
      std::this_thread::sleep_for(30ms);
      rclcpp::shutdown();
    });
  // No server for /never is ever created, so the wait can end only by its 10 s limit or by the
  // shutdown after 30 ms. TearDown then calls shutdown a second time.
  EXPECT_FALSE(client_node_->create_client<SetBool>("/never")->wait_for_service(10s));
  stopper.join();
}

}  // namespace
