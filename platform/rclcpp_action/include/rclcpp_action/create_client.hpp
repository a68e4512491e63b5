#ifndef RCLCPP_ACTION__CREATE_CLIENT_HPP_
#define RCLCPP_ACTION__CREATE_CLIENT_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rcl_action/action_client.h"
#include "rclcpp/callback_group.hpp"
#include "rclcpp_action/client.hpp"

namespace rclcpp_action
{

/// Creates an action client on `node` (a Node pointer or shared pointer).
/// Goal responses, feedback, results and cancel answers are delivered in
/// `group` (the node's default group when null).
template<typename ActionT, typename NodeT>
typename Client<ActionT>::SharedPtr
create_client(
  NodeT node,
  const std::string & name,
  rclcpp::CallbackGroup::SharedPtr group = nullptr,
  const rcl_action_client_options_t & options = rcl_action_client_get_default_options())
{
  auto core = std::make_shared<detail::ClientCore<ActionT>>();
  core->bind(node, name, options, std::move(group));
  return std::make_shared<Client<ActionT>>(std::move(core));
}

}  // namespace rclcpp_action

#endif  // RCLCPP_ACTION__CREATE_CLIENT_HPP_
