#ifndef RCLCPP__WAIT_FOR_MESSAGE_HPP_
#define RCLCPP__WAIT_FOR_MESSAGE_HPP_

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

/// Waits for one message on `topic` and copies it to `out`. The subscription
/// lives in a group of its own served by a private executor, so this works
/// whether or not the node is spun elsewhere. False on timeout (negative:
/// no limit) or shutdown of the node's context.
template<class MsgT, class Rep = int64_t, class Period = std::milli>
bool wait_for_message(
  MsgT & out,
  rclcpp::Node::SharedPtr node,
  const std::string & topic,
  std::chrono::duration<Rep, Period> time_to_wait = std::chrono::duration<Rep, Period>(-1))
{
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  auto promise = std::make_shared<std::promise<void>>();
  auto received = std::make_shared<MsgT>();
  auto got = std::make_shared<bool>(false);
  rclcpp::SubscriptionOptions options;
  options.callback_group = group;
  auto subscription = node->create_subscription<MsgT>(
    topic, 1,
    [promise, received, got](const MsgT & msg) {
      if (!*got) {
        *got = true;
        *received = msg;
        promise->set_value();
      }
    }, options);
  rclcpp::ExecutorOptions executor_options;
  executor_options.context = node->get_node_base_interface()->get_context();
  rclcpp::executors::SingleThreadedExecutor executor(executor_options);
  executor.add_callback_group(group, node->get_node_base_interface());
  auto future = promise->get_future();
  auto ret = executor.spin_until_future_complete(future, time_to_wait);
  executor.remove_callback_group(group);
  if (ret != rclcpp::FutureReturnCode::SUCCESS) {
    return false;
  }
  out = *received;
  return true;
}

}  // namespace rclcpp

#endif  // RCLCPP__WAIT_FOR_MESSAGE_HPP_
