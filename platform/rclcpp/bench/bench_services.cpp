// In-process service round trip (request, server callback, response, client
// future) under the multi-threaded executor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/set_bool.hpp"

namespace
{

void BM_ServiceRoundTrip(benchmark::State & state)
{
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  {
    auto server_node = std::make_shared<rclcpp::Node>("server", "/bench");
    auto client_node = std::make_shared<rclcpp::Node>("client", "/bench");
    using SetBool = std_srvs::srv::SetBool;
    auto service = server_node->create_service<SetBool>(
      "echo", [](const std::shared_ptr<SetBool::Request> req, std::shared_ptr<SetBool::Response> resp) {
        resp->success = req->data;
      });
    auto client = client_node->create_client<SetBool>("echo");
    rclcpp::executors::MultiThreadedExecutor executor(
      rclcpp::ExecutorOptions(), static_cast<size_t>(state.range(0)));
    executor.add_node(server_node);
    executor.add_node(client_node);
    std::thread spinner([&]() {executor.spin();});
    auto request = std::make_shared<SetBool::Request>();
    for (auto _ : state) {
      request->data = !request->data;
      auto future = client->async_send_request(request);
      if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
        future.get()->success != request->data)
      {
        state.SkipWithError("no response");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
    executor.cancel();
    spinner.join();
  }
  rclcpp::shutdown();
}
BENCHMARK(BM_ServiceRoundTrip)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
