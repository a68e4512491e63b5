#ifndef RCLCPP__NODE_INTERFACES__NODE_TOPICS_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_TOPICS_HPP_

#include <string>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

class RCLCPP_PUBLIC NodeTopics : public NodeTopicsInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeTopics)

  RCLCPP_PUBLIC
  NodeTopics(NodeBaseInterface * node_base, NodeTimersInterface * node_timers);

  RCLCPP_PUBLIC
  ~NodeTopics() override;

  RCLCPP_PUBLIC
  void add_publisher(
    rclcpp::PublisherBase::SharedPtr publisher,
    rclcpp::CallbackGroup::SharedPtr callback_group) override;

  RCLCPP_PUBLIC
  void add_subscription(
    rclcpp::SubscriptionBase::SharedPtr subscription,
    rclcpp::CallbackGroup::SharedPtr callback_group) override;

  RCLCPP_PUBLIC NodeBaseInterface * get_node_base_interface() const override;
  RCLCPP_PUBLIC NodeTimersInterface * get_node_timers_interface() const override;

  RCLCPP_PUBLIC
  std::string resolve_topic_name(const std::string & name, bool only_expand = false) const override;

private:
  NodeBaseInterface * node_base_;
  NodeTimersInterface * node_timers_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_TOPICS_HPP_
