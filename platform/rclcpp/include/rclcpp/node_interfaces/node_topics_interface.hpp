#ifndef RCLCPP__NODE_INTERFACES__NODE_TOPICS_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_TOPICS_INTERFACE_HPP_

#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

/// The publisher and subscription part of a node.
class RCLCPP_PUBLIC NodeTopicsInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeTopicsInterface)

  RCLCPP_PUBLIC
  virtual ~NodeTopicsInterface() = default;

  /// Puts the publisher in the group (null: the default group).
  RCLCPP_PUBLIC
  virtual void
  add_publisher(
    rclcpp::PublisherBase::SharedPtr publisher,
    rclcpp::CallbackGroup::SharedPtr callback_group) = 0;

  /// Puts the subscription in the group (null: the default group) and wakes
  /// the executor serving it.
  /// @throws std::runtime_error if the group belongs to another node
  RCLCPP_PUBLIC
  virtual void
  add_subscription(
    rclcpp::SubscriptionBase::SharedPtr subscription,
    rclcpp::CallbackGroup::SharedPtr callback_group) = 0;

  RCLCPP_PUBLIC
  virtual rclcpp::node_interfaces::NodeBaseInterface * get_node_base_interface() const = 0;

  RCLCPP_PUBLIC
  virtual rclcpp::node_interfaces::NodeTimersInterface * get_node_timers_interface() const = 0;

  RCLCPP_PUBLIC
  virtual std::string resolve_topic_name(const std::string & name, bool only_expand = false) const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_TOPICS_INTERFACE_HPP_
