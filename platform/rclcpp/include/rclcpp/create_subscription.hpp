/*
 * Builds a subscription from a user callback and registers it with a node's topics interface. Both
 * public overloads end in one helper and differ in how they find that interface: one asks a
 * node-like object for it, the other is handed it directly.
 */
#ifndef RCLCPP__CREATE_SUBSCRIPTION_HPP_
#define RCLCPP__CREATE_SUBSCRIPTION_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rclcpp/any_subscription_callback.hpp"
#include "rclcpp/node_interfaces/get_node_interfaces.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"

namespace rclcpp
{

namespace detail
{

// The topics interface is a plain pointer that is dereferenced without a check, so it must be
// non-null and stay alive during the call.
template<typename MessageT, typename CallbackT, typename AllocatorT, typename SubscriptionT>
std::shared_ptr<SubscriptionT>
create_subscription_on(
  rclcpp::node_interfaces::NodeTopicsInterface * node_topics,
  const std::string & topic_name,
  const rclcpp::QoS & qos,
  CallbackT && callback,
  const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & options)
{
  rclcpp::AnySubscriptionCallback<MessageT, AllocatorT> any_callback;
  // The callback is wrapped before the subscription is created, so no subscription exists without
  // a handler.
  any_callback.set(std::forward<CallbackT>(callback));
  auto resolved = node_topics->resolve_topic_name(topic_name);
  auto subscription = std::make_shared<SubscriptionT>(
    node_topics->get_node_base_interface(), resolved, qos, std::move(any_callback), options);
  // This comes after construction, so a throwing constructor leaves no half-made subscription with
  // the node. The callback group is read from the options, the same object the constructor
  // received.
  node_topics->add_subscription(subscription, options.callback_group);
  return subscription;
}

}  // namespace detail

/// Creates a subscription on any node-like object (or its topics interface).
template<
  typename MessageT,
  typename CallbackT,
  typename AllocatorT = std::allocator<void>,
  typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>,
  typename NodeT>
std::shared_ptr<SubscriptionT>
create_subscription(
  NodeT && node,
  const std::string & topic_name,
  const rclcpp::QoS & qos,
  CallbackT && callback,
  const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & options = (
    rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>()
))
{
  // CallbackT is named explicitly as deduced here. For an lvalue callback it is a reference type,
  // so the helper's parameter stays an lvalue reference and the callback is copied rather than
  // moved from; for an rvalue it can be moved all the way.
  return detail::create_subscription_on<MessageT, CallbackT, AllocatorT, SubscriptionT>(
    rclcpp::node_interfaces::get_node_topics_interface(node), topic_name, qos,
    std::forward<CallbackT>(callback), options);
}

/// The form taking the parameters and topics interfaces, as tf2_ros uses it.
template<
  typename MessageT,
  typename CallbackT,
  typename AllocatorT = std::allocator<void>,
  typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
std::shared_ptr<SubscriptionT>
create_subscription(
  rclcpp::node_interfaces::NodeParametersInterface::SharedPtr & /*node_parameters*/,
  rclcpp::node_interfaces::NodeTopicsInterface::SharedPtr & node_topics,
  const std::string & topic_name,
  const rclcpp::QoS & qos,
  CallbackT && callback,
  const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & options = (
    rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>()
))
{
  // The second argument tells the two overloads apart: a topics interface here, a topic name in
  // the form above. The shared pointer stays with the caller.
  return detail::create_subscription_on<MessageT, CallbackT, AllocatorT, SubscriptionT>(
    node_topics.get(), topic_name, qos, std::forward<CallbackT>(callback), options);
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_SUBSCRIPTION_HPP_
