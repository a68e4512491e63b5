/*
 * Declares the state a node's other interfaces build on: its names, context, callback groups,
 * executor flag and notify guard condition. The constructor receives the argument sets, and the
 * object keeps them so that topic and service names can still be resolved later.
 */
#ifndef RCLCPP__NODE_INTERFACES__NODE_BASE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_BASE_HPP_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace detail
{
// A forward declaration is enough, since this header handles the type only through shared_ptr.
struct RosArguments;
}  // namespace detail

namespace node_interfaces
{

/// The node core: validated names, the context, callback groups, name
/// resolution with the node's remap rules (local first, then global).
class RCLCPP_PUBLIC NodeBase : public NodeBaseInterface, public std::enable_shared_from_this<NodeBase>
{
public:
  // Provides make_shared but no make_unique, in line with enable_shared_from_this, which needs a
  // shared_ptr owner.
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeBase)

  /// Names are taken after remapping. global_args may be null (the node
  /// ignores global arguments).
  /// @throws rclcpp::exceptions::InvalidNodeNameError, InvalidNamespaceError
  /// @throws std::runtime_error if the context is not initialized
  RCLCPP_PUBLIC
  NodeBase(
    const std::string & node_name,
    const std::string & namespace_,
    rclcpp::Context::SharedPtr context,
    std::shared_ptr<const rclcpp::detail::RosArguments> global_args,
    std::shared_ptr<const rclcpp::detail::RosArguments> local_args,
    bool use_intra_process_default,
    bool enable_topic_statistics_default);

  RCLCPP_PUBLIC
  ~NodeBase() override;

  RCLCPP_PUBLIC const char * get_name() const override;
  RCLCPP_PUBLIC const char * get_namespace() const override;
  RCLCPP_PUBLIC const char * get_fully_qualified_name() const override;
  RCLCPP_PUBLIC rclcpp::Context::SharedPtr get_context() override;

  RCLCPP_PUBLIC
  rclcpp::CallbackGroup::SharedPtr
  create_callback_group(
    rclcpp::CallbackGroupType group_type,
    bool automatically_add_to_executor_with_node = true) override;

  RCLCPP_PUBLIC rclcpp::CallbackGroup::SharedPtr get_default_callback_group() override;
  RCLCPP_PUBLIC bool callback_group_in_node(rclcpp::CallbackGroup::SharedPtr group) override;
  RCLCPP_PUBLIC void for_each_callback_group(const CallbackGroupFunction & func) override;
  RCLCPP_PUBLIC std::atomic_bool & get_associated_with_executor_atomic() override;
  RCLCPP_PUBLIC rclcpp::GuardCondition & get_notify_guard_condition() override;
  RCLCPP_PUBLIC bool get_use_intra_process_default() const override;
  RCLCPP_PUBLIC bool get_enable_topic_statistics_default() const override;

  RCLCPP_PUBLIC
  std::string
  resolve_topic_or_service_name(
    const std::string & name, bool is_service, bool only_expand = false) const override;

private:
  RCLCPP_DISABLE_COPY(NodeBase)

  rclcpp::Context::SharedPtr context_;
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  // May be null, so test it before reading any rules from it.
  std::shared_ptr<const rclcpp::detail::RosArguments> global_args_;
  std::shared_ptr<const rclcpp::detail::RosArguments> local_args_;
  bool use_intra_process_default_;
  bool enable_topic_statistics_default_;

  mutable std::mutex callback_groups_mutex_;
  rclcpp::CallbackGroup::SharedPtr default_callback_group_;
  // Weak entries do not keep a group alive: lock each one and skip it if the result is null. The
  // default group is held strongly above.
  std::vector<rclcpp::CallbackGroup::WeakPtr> callback_groups_;

  // Handed out by reference, so a caller can test and set it in one atomic exchange.
  std::atomic_bool associated_with_executor_;
  rclcpp::GuardCondition notify_guard_condition_;
  // A shared_ptr<void> still runs the deleter it was created with. Being declared last, it is
  // released first, while the other members still exist.
  std::shared_ptr<void> registration_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_BASE_HPP_
