#ifndef RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/guard_condition.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

/// The core of a node: names, context, callback groups.
class RCLCPP_PUBLIC NodeBaseInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeBaseInterface)

  RCLCPP_PUBLIC
  virtual ~NodeBaseInterface() = default;

  RCLCPP_PUBLIC
  virtual const char * get_name() const = 0;

  RCLCPP_PUBLIC
  virtual const char * get_namespace() const = 0;

  RCLCPP_PUBLIC
  virtual const char * get_fully_qualified_name() const = 0;

  RCLCPP_PUBLIC
  virtual rclcpp::Context::SharedPtr get_context() = 0;

  RCLCPP_PUBLIC
  virtual rclcpp::CallbackGroup::SharedPtr
  create_callback_group(
    rclcpp::CallbackGroupType group_type,
    bool automatically_add_to_executor_with_node = true) = 0;

  RCLCPP_PUBLIC
  virtual rclcpp::CallbackGroup::SharedPtr get_default_callback_group() = 0;

  RCLCPP_PUBLIC
  virtual bool callback_group_in_node(rclcpp::CallbackGroup::SharedPtr group) = 0;

  using CallbackGroupFunction = std::function<void (rclcpp::CallbackGroup::SharedPtr)>;

  /// Calls func for every live callback group of the node.
  RCLCPP_PUBLIC
  virtual void for_each_callback_group(const CallbackGroupFunction & func) = 0;

  /// True while the node is added to an executor.
  RCLCPP_PUBLIC
  virtual std::atomic_bool & get_associated_with_executor_atomic() = 0;

  /// Triggered when the node gets a new callback group or entity.
  RCLCPP_PUBLIC
  virtual rclcpp::GuardCondition & get_notify_guard_condition() = 0;

  RCLCPP_PUBLIC
  virtual bool get_use_intra_process_default() const = 0;

  RCLCPP_PUBLIC
  virtual bool get_enable_topic_statistics_default() const = 0;

  /// Expands (and unless only_expand, remaps) a topic or service name.
  /// @throws rclcpp::exceptions::InvalidTopicNameError / InvalidServiceNameError
  RCLCPP_PUBLIC
  virtual std::string
  resolve_topic_or_service_name(
    const std::string & name, bool is_service, bool only_expand = false) const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_BASE_INTERFACE_HPP_
