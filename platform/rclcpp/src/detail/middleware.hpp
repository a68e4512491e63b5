// The seam between rclcpp and the transport that carries messages, requests
// and responses. The in-process middleware is the only implementation; a
// transport between processes would implement the same interface (messages
// cross it as type-erased pointers plus the introspection type support that
// can serialize them), and no public header would change.
#ifndef RCLCPP__SRC__DETAIL__MIDDLEWARE_HPP_
#define RCLCPP__SRC__DETAIL__MIDDLEWARE_HPP_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/qos_event.hpp"
#include "rmw/types.h"
#include "rosidl_runtime_c/message_type_support_struct.h"

namespace rclcpp
{
namespace detail
{

/// Resolves the system-default parts of a profile to what this middleware does.
rmw_qos_profile_t resolve_qos(const rmw_qos_profile_t & qos);

/// A bounded FIFO of received items: keep-last drops the oldest, keep-all
/// keeps everything. Announces new items through the entity's notifier.
template<typename ItemT>
class Inbox
{
public:
  Inbox(const rmw_qos_profile_t & qos, std::shared_ptr<WorkNotifier> notifier)
  : depth_(qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? 0 : (qos.depth == 0 ? 1 : qos.depth)),
    notifier_(std::move(notifier))
  {}

  virtual ~Inbox() = default;

  void push(ItemT item)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (depth_ != 0 && items_.size() >= depth_) {
        items_.pop_front();
      }
      items_.push_back(std::move(item));
      size_.store(items_.size(), std::memory_order_release);
    }
    notifier_->notify();
  }

  bool pop(ItemT & item)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
      return false;
    }
    item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    return true;
  }

  size_t size() const {return size_.load(std::memory_order_acquire);}

private:
  const size_t depth_;
  std::shared_ptr<WorkNotifier> notifier_;
  std::mutex mutex_;
  std::deque<ItemT> items_;
  std::atomic<size_t> size_{0};
};

struct ReceivedMessage
{
  std::shared_ptr<const void> message;
  rmw_message_info_t info;
};

struct ReceivedRequest
{
  rmw_request_id_t request_id;
  std::shared_ptr<void> request;
};

struct ReceivedResponse
{
  rmw_request_id_t request_id;
  std::shared_ptr<void> response;
};

class MessageInbox : public Inbox<ReceivedMessage>
{
public:
  using Inbox<ReceivedMessage>::Inbox;
  uint64_t owner_node_id = 0;
  bool ignore_local_publications = false;
};

class RequestInbox : public Inbox<ReceivedRequest>
{
public:
  using Inbox<ReceivedRequest>::Inbox;
};

class ResponseInbox : public Inbox<ReceivedResponse>
{
public:
  using Inbox<ReceivedResponse>::Inbox;
};

/// Who an endpoint belongs to.
struct EndpointOwner
{
  uint64_t node_id = 0;
  std::string node_name;
  std::string node_namespace;
};

struct TopicEndpointDescription
{
  std::string topic_name;
  std::string type_name;
  const rosidl_message_type_support_t * type_support = nullptr;
  rmw_qos_profile_t qos;
  EndpointOwner owner;
};

struct ServiceEndpointDescription
{
  std::string service_name;
  std::string type_name;
  rmw_qos_profile_t qos;
  EndpointOwner owner;
};

/// A registered publisher.
class PublisherPort
{
public:
  virtual ~PublisherPort() = default;
  /// Delivers to every matched subscription (and keeps it for late joiners
  /// when transient local).
  virtual void publish(std::shared_ptr<const void> message) = 0;
  /// True if a message published now would reach anybody.
  virtual bool has_receivers() const = 0;
  virtual size_t matched_subscriptions() const = 0;
  virtual const rmw_gid_t & gid() const = 0;
};

/// A registered subscription.
class SubscriptionPort
{
public:
  virtual ~SubscriptionPort() = default;
  virtual size_t matched_publishers() const = 0;
};

/// A registered service server.
class ServicePort
{
public:
  virtual ~ServicePort() = default;
  /// Sends a response to the client named by the request id.
  virtual void send_response(const rmw_request_id_t & request_id, std::shared_ptr<void> response) = 0;
};

/// A registered service client.
class ClientPort
{
public:
  virtual ~ClientPort() = default;
  /// Sends a request; every server gets its own copy (`clone` makes the
  /// extra ones). Returns the request's sequence number.
  virtual int64_t send_request(
    std::shared_ptr<void> request,
    const std::function<std::shared_ptr<void>(const void *)> & clone) = 0;
  virtual bool service_is_ready() const = 0;
  /// Waits for a server; negative timeout: no limit. False on timeout or
  /// when `context` shuts down.
  virtual bool wait_for_service(
    std::chrono::nanoseconds timeout, const rclcpp::Context::SharedPtr & context) = 0;
};

/// The transport. Thread-safe.
class Middleware
{
public:
  virtual ~Middleware() = default;

  /// Enters a node into the graph until `registration` is released; returns its id.
  virtual uint64_t register_node(
    const std::string & name, const std::string & namespace_,
    std::shared_ptr<void> & registration) = 0;

  virtual std::shared_ptr<PublisherPort> create_publisher(
    const TopicEndpointDescription & description,
    const PublisherEventCallbacks & event_callbacks) = 0;

  /// Registers the subscription; transient-local history is pushed into the inbox at once.
  virtual std::shared_ptr<SubscriptionPort> create_subscription(
    const TopicEndpointDescription & description,
    std::weak_ptr<MessageInbox> inbox,
    const SubscriptionEventCallbacks & event_callbacks) = 0;

  virtual std::shared_ptr<ServicePort> create_service(
    const ServiceEndpointDescription & description, std::weak_ptr<RequestInbox> inbox) = 0;

  virtual std::shared_ptr<ClientPort> create_client(
    const ServiceEndpointDescription & description, std::weak_ptr<ResponseInbox> inbox) = 0;

  virtual std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const = 0;
  virtual std::map<std::string, std::vector<std::string>> get_service_names_and_types() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces() const = 0;
  virtual size_t count_publishers(const std::string & topic_name) const = 0;
  virtual size_t count_subscribers(const std::string & topic_name) const = 0;

  /// Wakes whoever waits for a graph change (e.g. after a context shut down).
  virtual void notify_graph_change() = 0;
};

/// The middleware of this process.
Middleware & get_middleware();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__DETAIL__MIDDLEWARE_HPP_
