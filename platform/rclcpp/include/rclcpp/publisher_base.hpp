#ifndef RCLCPP__PUBLISHER_BASE_HPP_
#define RCLCPP__PUBLISHER_BASE_HPP_

#include <memory>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/qos_event.hpp"
#include "rclcpp/visibility_control.hpp"
#include "rmw/types.h"
#include "rosidl_runtime_c/message_type_support_struct.h"

namespace rclcpp
{

namespace node_interfaces
{
class NodeBaseInterface;
}  // namespace node_interfaces

namespace detail
{
class PublisherPort;
}  // namespace detail

/// The message-type independent part of a publisher. Thread-safe.
class RCLCPP_PUBLIC PublisherBase : public std::enable_shared_from_this<PublisherBase>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(PublisherBase)

  /// Registers the publisher with the middleware. `topic` is fully resolved.
  RCLCPP_PUBLIC
  PublisherBase(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & topic,
    const std::string & type_name,
    const rosidl_message_type_support_t * type_support,
    const rclcpp::QoS & qos,
    const PublisherEventCallbacks & event_callbacks = PublisherEventCallbacks());

  RCLCPP_PUBLIC
  virtual ~PublisherBase();

  RCLCPP_PUBLIC
  const char * get_topic_name() const;

  /// The history depth of the publisher (0 for keep-all).
  RCLCPP_PUBLIC
  size_t get_queue_size() const;

  RCLCPP_PUBLIC
  const rmw_gid_t & get_gid() const;

  /// Matched subscriptions: same topic, same type, compatible QoS.
  RCLCPP_PUBLIC
  size_t get_subscription_count() const;

  RCLCPP_PUBLIC
  size_t get_intra_process_subscription_count() const;

  /// The QoS in force, with system defaults resolved.
  RCLCPP_PUBLIC
  rclcpp::QoS get_actual_qos() const;

  RCLCPP_PUBLIC
  bool assert_liveliness() const;

  RCLCPP_PUBLIC
  bool can_loan_messages() const;

  RCLCPP_PUBLIC
  bool operator==(const rmw_gid_t & gid) const;

  RCLCPP_PUBLIC
  bool operator==(const rmw_gid_t * gid) const;

  RCLCPP_PUBLIC
  bool is_durability_transient_local() const;

  RCLCPP_PUBLIC
  const std::string & get_type_name() const;

protected:
  /// Hands a message to the middleware; a no-op once the context is shut down.
  RCLCPP_PUBLIC
  void publish_erased(std::shared_ptr<const void> message);

  /// False if no subscription could receive a message now (nor a late joiner).
  RCLCPP_PUBLIC
  bool has_receivers() const;

  rclcpp::Context::SharedPtr context_;

private:
  RCLCPP_DISABLE_COPY(PublisherBase)

  std::string topic_name_;
  std::string type_name_;
  rmw_gid_t gid_;
  rmw_qos_profile_t actual_qos_;
  std::shared_ptr<detail::PublisherPort> port_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_BASE_HPP_
