#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>
#include <type_traits>

#include "rclcpp/get_message_type_support_handle.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

/// A publisher of one generated message type. publish() may be called from
/// any thread; messages of one publisher reach each subscription in order.
template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase
{
public:
  using ROSMessageType = MessageT;
  using PublishedType = MessageT;
  using MessageAllocatorTraits =
    std::allocator_traits<typename std::allocator_traits<AllocatorT>::template rebind_alloc<MessageT>>;
  using MessageAllocator = typename MessageAllocatorTraits::allocator_type;
  using MessageDeleter = std::default_delete<MessageT>;
  using MessageUniquePtr = std::unique_ptr<MessageT, MessageDeleter>;
  using MessageSharedPtr = std::shared_ptr<const MessageT>;

  RCLCPP_SMART_PTR_DEFINITIONS(Publisher<MessageT, AllocatorT>)

  Publisher(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & topic,
    const rclcpp::QoS & qos,
    const rclcpp::PublisherOptionsWithAllocator<AllocatorT> & options)
  : PublisherBase(
      node_base, topic, rosidl_generator_traits::name<MessageT>(),
      &rclcpp::get_message_type_support_handle<MessageT>(), qos, options.event_callbacks),
    options_(options)
  {}

  virtual ~Publisher() {}

  /// Publishes a copy of `msg`.
  virtual void
  publish(const MessageT & msg)
  {
    if (!has_receivers()) {
      return;
    }
    publish_erased(std::make_shared<const MessageT>(msg));
  }

  /// Publishes `msg` without copying it.
  template<typename DeleterT>
  void
  publish(std::unique_ptr<MessageT, DeleterT> msg)
  {
    if (!msg) {
      throw std::invalid_argument("unique_ptr to publish is null");
    }
    publish_erased(std::shared_ptr<const MessageT>(std::move(msg)));
  }

  std::shared_ptr<MessageAllocator> get_allocator() const
  {
    return std::make_shared<MessageAllocator>();
  }

protected:
  const rclcpp::PublisherOptionsWithAllocator<AllocatorT> options_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
