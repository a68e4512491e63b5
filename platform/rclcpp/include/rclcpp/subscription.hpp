#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rclcpp/any_subscription_callback.hpp"
#include "rclcpp/get_message_type_support_handle.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/message_info.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/subscription_options.hpp"

namespace rclcpp
{

/// A subscription to one generated message type. The callback runs on the
/// executor that serves the subscription's callback group.
template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase
{
public:
  using ROSMessageType = MessageT;
  using SubscribedType = MessageT;
  using MessageDeleter = std::default_delete<MessageT>;
  using ConstMessageSharedPtr = std::shared_ptr<const MessageT>;
  using MessageUniquePtr = std::unique_ptr<MessageT, MessageDeleter>;

  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)

  Subscription(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & topic_name,
    const rclcpp::QoS & qos,
    AnySubscriptionCallback<MessageT, AllocatorT> callback,
    const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> & options)
  : SubscriptionBase(
      node_base, topic_name, rosidl_generator_traits::name<MessageT>(),
      &rclcpp::get_message_type_support_handle<MessageT>(), qos,
      options.ignore_local_publications, options.event_callbacks),
    any_callback_(std::move(callback)),
    options_(options)
  {}

  ~Subscription() override {}

  /// Takes the oldest waiting message directly, outside the executor (a copy
  /// in `message_out`); false when none waits. The executor then finds
  /// nothing to deliver for it.
  bool take(ROSMessageType & message_out, rclcpp::MessageInfo & message_info_out)
  {
    std::shared_ptr<const void> message;
    if (!this->take_shared_erased(message, message_info_out)) {
      return false;
    }
    message_out = *std::static_pointer_cast<const MessageT>(message);
    return true;
  }

protected:
  void handle_message_erased(
    const std::shared_ptr<const void> & message, const rclcpp::MessageInfo & message_info) override
  {
    any_callback_.dispatch(std::static_pointer_cast<const MessageT>(message), message_info);
  }

private:
  AnySubscriptionCallback<MessageT, AllocatorT> any_callback_;
  const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT> options_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
