#ifndef RCLCPP__SUBSCRIPTION_BASE_HPP_
#define RCLCPP__SUBSCRIPTION_BASE_HPP_

#include <memory>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/message_info.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/qos_event.hpp"
#include "rclcpp/visibility_control.hpp"
#include "rosidl_runtime_c/message_type_support_struct.h"

namespace rclcpp
{

namespace node_interfaces
{
class NodeBaseInterface;
}  // namespace node_interfaces

namespace detail
{
class MessageInbox;
class SubscriptionPort;
}  // namespace detail

/// The message-type independent part of a subscription: its inbox, which
/// keeps at most `depth` messages for keep-last QoS (dropping the oldest).
class RCLCPP_PUBLIC SubscriptionBase : public detail::Executable, public std::enable_shared_from_this<SubscriptionBase>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(SubscriptionBase)

  /// Registers the subscription with the middleware. `topic_name` is fully
  /// resolved. Late-joiner messages of transient-local publishers are
  /// queued at once.
  RCLCPP_PUBLIC
  SubscriptionBase(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & topic_name,
    const std::string & type_name,
    const rosidl_message_type_support_t * type_support,
    const rclcpp::QoS & qos,
    bool ignore_local_publications = false,
    const SubscriptionEventCallbacks & event_callbacks = SubscriptionEventCallbacks());

  RCLCPP_PUBLIC
  ~SubscriptionBase() override;

  RCLCPP_PUBLIC
  const char * get_topic_name() const;

  RCLCPP_PUBLIC
  rclcpp::QoS get_actual_qos() const;

  /// Matched publishers: same topic, same type, compatible QoS.
  RCLCPP_PUBLIC
  size_t get_publisher_count() const;

  RCLCPP_PUBLIC
  bool is_serialized() const;

  RCLCPP_PUBLIC
  bool exchange_in_use_by_wait_set_state(bool in_use_state);

  RCLCPP_PUBLIC
  const std::string & get_type_name() const;

  /// Messages waiting for the executor.
  RCLCPP_PUBLIC
  size_t get_queued_message_count() const;

  Kind executable_kind() const override {return Kind::Subscription;}
  RCLCPP_PUBLIC bool has_work(std::chrono::nanoseconds & wait_hint) override;
  RCLCPP_PUBLIC bool take(detail::TakenWork & work) override;
  RCLCPP_PUBLIC void execute(detail::TakenWork & work) override;

protected:
  /// The oldest waiting message, taken out of the inbox outside the
  /// executor; false when none waits.
  RCLCPP_PUBLIC
  bool take_shared_erased(std::shared_ptr<const void> & message, rclcpp::MessageInfo & message_info);

  /// Runs the user callback on a received message (of the subscription's type).
  virtual void handle_message_erased(
    const std::shared_ptr<const void> & message, const rclcpp::MessageInfo & message_info) = 0;

  rclcpp::Context::SharedPtr context_;

private:
  RCLCPP_DISABLE_COPY(SubscriptionBase)

  std::string topic_name_;
  std::string type_name_;
  rclcpp::QoS actual_qos_;
  std::shared_ptr<detail::MessageInbox> inbox_;
  std::shared_ptr<detail::SubscriptionPort> port_;
  std::atomic<bool> in_use_by_wait_set_{false};
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_BASE_HPP_
