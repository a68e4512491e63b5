// In-process publish-to-callback latency and throughput under the
// multi-threaded executor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/int32.hpp"
#include "std_msgs/msg/string.hpp"

namespace
{

/// A node spun by a multi-threaded executor on its own thread.
class SpinningNode
{
public:
  explicit SpinningNode(size_t threads)
  {
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
    node = std::make_shared<rclcpp::Node>("bench", "/bench");
    executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), threads);
  }

  void start()
  {
    executor->add_node(node);
    spinner = std::thread([this]() {executor->spin();});
  }

  ~SpinningNode()
  {
    executor->cancel();
    spinner.join();
    executor.reset();
    node.reset();
  }

  rclcpp::Node::SharedPtr node;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::thread spinner;
};

void BM_PublishToCallbackLatency(benchmark::State & state)
{
  SpinningNode spinning(static_cast<size_t>(state.range(0)));
  std::mutex mutex;
  std::condition_variable cv;
  int32_t last = -1;
  auto sub = spinning.node->create_subscription<std_msgs::msg::Int32>(
    "latency", 10, [&](const std_msgs::msg::Int32 & m) {
      std::lock_guard<std::mutex> lock(mutex);
      last = m.data;
      cv.notify_one();
    });
  auto pub = spinning.node->create_publisher<std_msgs::msg::Int32>("latency", 10);
  spinning.start();
  std_msgs::msg::Int32 msg;
  msg.data = 0;
  for (auto _ : state) {
    ++msg.data;
    pub->publish(msg);
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&]() {return last == msg.data;});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishToCallbackLatency)->Arg(2)->Arg(4)->UseRealTime();

void BM_PublishThroughput(benchmark::State & state)
{
  SpinningNode spinning(4);
  const int batch = static_cast<int>(state.range(0));
  std::atomic<int64_t> received{0};
  auto sub = spinning.node->create_subscription<std_msgs::msg::String>(
    "throughput", rclcpp::QoS(rclcpp::KeepAll()), [&](std::shared_ptr<const std_msgs::msg::String>) {
      received.fetch_add(1, std::memory_order_relaxed);
    });
  auto pub = spinning.node->create_publisher<std_msgs::msg::String>("throughput", 10);
  spinning.start();
  std_msgs::msg::String msg;
  msg.data = std::string(256, 'x');
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      pub->publish(msg);
    }
    expected += batch;
    while (received.load(std::memory_order_relaxed) < expected) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PublishThroughput)->Arg(1000)->UseRealTime();

}  // namespace
