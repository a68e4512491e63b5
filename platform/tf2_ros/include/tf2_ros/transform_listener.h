/*
 * Connects the two transform topics to a tf2::BufferCore. Both constructors end in init, which
 * sets up the subscriptions, marks the buffer as fed from another thread and, if asked, calls
 * startThread last. Messages from either topic reach subscription_callback, with a flag telling
 * static data from dynamic. The buffer is held by reference and the callbacks capture the listener
 * itself, so the buffer must outlive the listener and the listener must stay at one address.
 */
#ifndef TF2_ROS__TRANSFORM_LISTENER_H_
#define TF2_ROS__TRANSFORM_LISTENER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/create_subscription.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "tf2/buffer_core.h"
#include "tf2_msgs/msg/tf_message.hpp"
#include "tf2_ros/buffer.h"
#include "tf2_ros/qos.hpp"
#include "tf2_ros/visibility_control.h"

namespace tf2_ros
{

namespace detail
{

template<class AllocatorT = std::allocator<void>>
rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>
get_default_transform_listener_sub_options()
{
  rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> options;
  // Policies that node parameters may override for the "/tf" subscription.
  options.qos_overriding_options = rclcpp::QosOverridingOptions{
    rclcpp::QosPolicyKind::Depth,
    rclcpp::QosPolicyKind::Durability,
    rclcpp::QosPolicyKind::History,
    rclcpp::QosPolicyKind::Reliability};
  return options;
}

template<class AllocatorT = std::allocator<void>>
rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>
get_default_transform_listener_static_sub_options()
{
  rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> options;
  // Durability is not overridable here: a volatile subscription would miss the latched message
  // published before it existed.
  options.qos_overriding_options = rclcpp::QosOverridingOptions{
    rclcpp::QosPolicyKind::Depth,
    rclcpp::QosPolicyKind::History,
    rclcpp::QosPolicyKind::Reliability};
  return options;
}

}  // namespace detail

// Subscribes "/tf" and "/tf_static" and feeds every received transform into
// a buffer. With spin_thread the subscriptions sit in a callback group of
// their own, served by a private single-threaded executor on a private
// thread, so the buffer fills no matter what the owner's executors do.
// Without a node argument the listener also creates its own node.
class TF2_ROS_PUBLIC TransformListener
{
public:
  // Creates a node of its own and passes it to init with the default QoS and options.
  explicit TransformListener(tf2::BufferCore & buffer, bool spin_thread = true);

  template<class NodeT, class AllocatorT = std::allocator<void>>
  TransformListener(
    tf2::BufferCore & buffer,
    NodeT && node,
    bool spin_thread = true,
    const rclcpp::QoS & qos = DynamicListenerQoS(),
    const rclcpp::QoS & static_qos = StaticListenerQoS(),
    const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & options =
    detail::get_default_transform_listener_sub_options<AllocatorT>(),
    const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & static_options =
    detail::get_default_transform_listener_static_sub_options<AllocatorT>())
  : buffer_(buffer)
  {
    init(node, spin_thread, qos, static_qos, options, static_options);
  }

  // Stops and joins the private thread, if there is one, before the members it uses are destroyed.
  virtual ~TransformListener();

  // A copy would leave the callbacks and the thread pointing at the first object.
  TransformListener(const TransformListener &) = delete;
  TransformListener & operator=(const TransformListener &) = delete;

private:
  template<class NodeT, class AllocatorT>
  void init(
    NodeT && node, bool spin_thread, const rclcpp::QoS & qos, const rclcpp::QoS & static_qos,
    const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & options,
    const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & static_options)
  {
    // The private executor needs the node's base interface as a shared pointer.
    auto node_base = node->get_node_base_interface();
    // Kept because startThread needs it to add the callback group to the private executor.
    node_base_interface_ = node_base;
    // A node named "robot" logs as "robot.tf2_ros"; this replaces the initial "tf2_listener"
    // logger.
    logger_ = rclcpp::get_logger(std::string(node_base->get_name()) + ".tf2_ros");
    // The options arrive const, so copies are made to take the callback group.
    auto sub_options = options;
    auto static_sub_options = static_options;
    if (spin_thread) {
      // The false argument keeps the group from being added automatically to whichever executor
      // spins the node; otherwise the owner's executor could claim it before the private one.
      // Mutually exclusive means the "/tf" and "/tf_static" callbacks never overlap.
      callback_group_ = node_base->create_callback_group(
        rclcpp::CallbackGroupType::MutuallyExclusive, false);
      // Replaces any callback group the caller set in the options. Without spin_thread the
      // caller's choice stands.
      sub_options.callback_group = callback_group_;
      static_sub_options.callback_group = callback_group_;
    }
    message_subscription_tf_ = rclcpp::create_subscription<tf2_msgs::msg::TFMessage>(
      node, "/tf", qos,
      [this](tf2_msgs::msg::TFMessage::ConstSharedPtr msg) {subscription_callback(msg, false);},
      sub_options);
    message_subscription_tf_static_ = rclcpp::create_subscription<tf2_msgs::msg::TFMessage>(
      node, "/tf_static", static_qos,
      [this](tf2_msgs::msg::TFMessage::ConstSharedPtr msg) {subscription_callback(msg, true);},
      static_sub_options);
    // Lookups may wait: whoever spins these subscriptions fills the buffer
    // from a thread other than the one looking up.
    buffer_.setUsingDedicatedThread(true);
    // Started last, once the callback group, node interface and subscriptions the thread depends
    // on are in place.
    if (spin_thread) {
      startThread();
    }
  }

  void startThread();
  void subscription_callback(tf2_msgs::msg::TFMessage::ConstSharedPtr msg, bool is_static);

  tf2::BufferCore & buffer_;
  // Set only by the constructor that takes no node; otherwise it stays null.
  rclcpp::Node::SharedPtr optional_default_node_;
  std::shared_ptr<rclcpp::node_interfaces::NodeBaseInterface> node_base_interface_;
  rclcpp::Logger logger_ = rclcpp::get_logger("tf2_listener");
  // Null when spin_thread is false.
  rclcpp::CallbackGroup::SharedPtr callback_group_;
  rclcpp::Subscription<tf2_msgs::msg::TFMessage>::SharedPtr message_subscription_tf_;
  rclcpp::Subscription<tf2_msgs::msg::TFMessage>::SharedPtr message_subscription_tf_static_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::unique_ptr<std::thread> dedicated_listener_thread_;
  // Set by the private thread as its last act and polled by the destructor, hence atomic.
  std::atomic<bool> thread_finished_{false};
};

}  // namespace tf2_ros

#endif  // TF2_ROS__TRANSFORM_LISTENER_H_
