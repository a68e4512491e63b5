#ifndef RCLCPP_ACTION__CREATE_SERVER_HPP_
#define RCLCPP_ACTION__CREATE_SERVER_HPP_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "rcl_action/action_server.h"
#include "rclcpp/callback_group.hpp"
#include "rclcpp_action/server.hpp"

namespace rclcpp_action
{

/// Creates an action server on `node` (a Node pointer or shared pointer, e.g.
/// `this` inside a node). Goal, cancel and result requests, and so the three
/// callbacks, run in `group` (the node's default group when null).
template<typename ActionT, typename NodeT>
typename Server<ActionT>::SharedPtr
create_server(
  NodeT node,
  const std::string & name,
  typename Server<ActionT>::GoalCallback handle_goal,
  typename Server<ActionT>::CancelCallback handle_cancel,
  typename Server<ActionT>::AcceptedCallback handle_accepted,
  const rcl_action_server_options_t & options = rcl_action_server_get_default_options(),
  rclcpp::CallbackGroup::SharedPtr group = nullptr)
{
  auto core = std::make_shared<detail::ServerCore<ActionT>>(
    node->get_logger(), node->get_clock(),
    std::chrono::nanoseconds(options.result_timeout.nanoseconds),
    std::move(handle_goal), std::move(handle_cancel), std::move(handle_accepted));
  core->bind(node, name, options, std::move(group));
  return std::make_shared<Server<ActionT>>(std::move(core));
}

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CREATE_SERVER_HPP_
