/*
 * Declares the class user code works with to join a ROS graph: a facade over ten shared interface
 * objects, each covering one concern such as topics, timers or parameters. Creation methods are
 * templates on message, service or callback type, while naming, graph queries and most parameter
 * access are ordinary members. The templates' bodies sit in node_impl.hpp, which is included after
 * the class so that they see it complete. Free functions reach the same interface objects through
 * the get_node_*_interface() getters. A sub-node is a further Node with its own name prefix over
 * its parent's entities.
 */
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_clock_interface.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/node_interfaces/node_time_source_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/node_interfaces/node_waitables_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp/visibility_control.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

/// A ROS node: the owner of publishers, subscriptions, services, clients,
/// timers and parameters, under one name in one namespace of one context.
class RCLCPP_PUBLIC Node : public std::enable_shared_from_this<Node>
{
public:
  // Prefer make_shared: the class derives from enable_shared_from_this, and shared_from_this()
  // throws std::bad_weak_ptr on a node that no shared_ptr owns, for example one on the stack or in
  // a UniquePtr.
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  /// @throws rclcpp::exceptions::InvalidNodeNameError for an invalid name
  RCLCPP_PUBLIC
  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());

  /// A relative namespace ("zek") is taken from the root ("/zek").
  /// @throws rclcpp::exceptions::InvalidNodeNameError, InvalidNamespaceError
  RCLCPP_PUBLIC
  explicit Node(
    const std::string & node_name,
    const std::string & namespace_,
    const NodeOptions & options = NodeOptions());

  RCLCPP_PUBLIC
  virtual ~Node();

  RCLCPP_PUBLIC const char * get_name() const;
  RCLCPP_PUBLIC const char * get_namespace() const;
  RCLCPP_PUBLIC const char * get_fully_qualified_name() const;

  /// "<namespace with '/' as '.'>.<name>", e.g. "zek.p_p".
  RCLCPP_PUBLIC rclcpp::Logger get_logger() const;

  // Store the returned pointer for as long as the group is needed: NodeBase lists its groups as
  // weak pointers, so the list alone does not keep one alive.
  RCLCPP_PUBLIC
  rclcpp::CallbackGroup::SharedPtr
  create_callback_group(
    rclcpp::CallbackGroupType group_type,
    bool automatically_add_to_executor_with_node = true);

  RCLCPP_PUBLIC
  void for_each_callback_group(
    const node_interfaces::NodeBaseInterface::CallbackGroupFunction & func);

  template<
    typename MessageT,
    typename AllocatorT = std::allocator<void>,
    typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT>
  create_publisher(
    const std::string & topic_name,
    const rclcpp::QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options =
    PublisherOptionsWithAllocator<AllocatorT>());

  // Callers normally spell out MessageT alone. CallbackT is deduced from the callback and
  // AllocatorT from the options, falling back to std::allocator<void> when no options are passed.
  template<
    typename MessageT,
    typename CallbackT,
    typename AllocatorT = std::allocator<void>,
    typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT>
  create_subscription(
    const std::string & topic_name,
    const rclcpp::QoS & qos,
    CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
    SubscriptionOptionsWithAllocator<AllocatorT>());

  /// A timer on the steady clock.
  template<typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::WallTimer<CallbackT>::SharedPtr
  create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period,
    CallbackT callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr);

  /// A timer on the node's clock.
  template<typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::GenericTimer<CallbackT>::SharedPtr
  create_timer(
    std::chrono::duration<DurationRepT, DurationT> period,
    CallbackT callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr);

  template<typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr
  create_client(
    const std::string & service_name,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr);

  template<typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr
  create_service(
    const std::string & service_name,
    CallbackT && callback,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr);

  // --- Parameters (see NodeParametersInterface for the exceptions). ---

  RCLCPP_PUBLIC
  const rclcpp::ParameterValue &
  declare_parameter(
    const std::string & name,
    const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  // Takes a type where the other overloads take a default value. An rclcpp::ParameterType argument
  // selects this overload and not the ParameterT template, because a non-template function wins
  // when both match equally well.
  RCLCPP_PUBLIC
  const rclcpp::ParameterValue &
  declare_parameter(
    const std::string & name,
    rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor{},
    bool ignore_override = false);

  /// Declares and returns the value (override or default) as ParameterT.
  template<typename ParameterT>
  auto
  declare_parameter(
    const std::string & name,
    const ParameterT & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  /// Declares a statically typed parameter whose value must come from an override.
  template<typename ParameterT>
  auto
  declare_parameter(
    const std::string & name,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  // Declares one parameter per map entry and returns the values in key order, not in the order of
  // insertion. With namespace_ "arm" and {b: 2, a: 1} it declares arm.a, then arm.b, and returns
  // {1, 2} if no override applies.
  template<typename ParameterT>
  std::vector<ParameterT>
  declare_parameters(
    const std::string & namespace_,
    const std::map<std::string, ParameterT> & parameters,
    bool ignore_overrides = false);

  // A map of pairs also fits the overload above with ParameterT as the whole pair; this one is
  // chosen because its parameter type is more specialized.
  template<typename ParameterT>
  std::vector<ParameterT>
  declare_parameters(
    const std::string & namespace_,
    const std::map<
      std::string,
      std::pair<ParameterT, rcl_interfaces::msg::ParameterDescriptor>
    > & parameters,
    bool ignore_overrides = false);

  RCLCPP_PUBLIC void undeclare_parameter(const std::string & name);
  RCLCPP_PUBLIC bool has_parameter(const std::string & name) const;

  RCLCPP_PUBLIC
  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter & parameter);

  // Gives one result per parameter, so part of the list can be accepted and part refused; check
  // each entry. Where the values depend on each other, use set_parameters_atomically, which has
  // one result for the whole batch.
  RCLCPP_PUBLIC
  std::vector<rcl_interfaces::msg::SetParametersResult>
  set_parameters(const std::vector<rclcpp::Parameter> & parameters);

  RCLCPP_PUBLIC
  rcl_interfaces::msg::SetParametersResult
  set_parameters_atomically(const std::vector<rclcpp::Parameter> & parameters);

  RCLCPP_PUBLIC rclcpp::Parameter get_parameter(const std::string & name) const;

  // The templated overload below ends in this one. For an rclcpp::Parameter argument the
  // non-template function wins, which keeps the template from calling itself.
  RCLCPP_PUBLIC bool get_parameter(const std::string & name, rclcpp::Parameter & parameter) const;

  /// False (value untouched) if not declared.
  /// @throws rclcpp::ParameterTypeException if the type differs
  template<typename ParameterT>
  bool get_parameter(const std::string & name, ParameterT & parameter) const;

  // A miss copies alternative_value into parameter and returns false, but declares nothing. If
  // "rate" is not declared, get_parameter_or("rate", r, 10) sets r to 10, and a later
  // has_parameter("rate") is still false.
  template<typename ParameterT>
  bool get_parameter_or(
    const std::string & name, ParameterT & parameter, const ParameterT & alternative_value) const;

  // Does not tell a missing parameter from one whose value equals the alternative; use the bool
  // form where that matters. ParameterT must be default-constructible.
  template<typename ParameterT>
  ParameterT get_parameter_or(const std::string & name, const ParameterT & alternative_value) const;

  RCLCPP_PUBLIC
  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string> & names) const;

  /// Every parameter "<prefix>.<key>" as values[key]; true if any.
  template<typename ParameterT>
  bool get_parameters(const std::string & prefix, std::map<std::string, ParameterT> & values) const;

  RCLCPP_PUBLIC
  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string & name) const;

  RCLCPP_PUBLIC
  std::vector<rcl_interfaces::msg::ParameterDescriptor>
  describe_parameters(const std::vector<std::string> & names) const;

  RCLCPP_PUBLIC
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string> & names) const;

  RCLCPP_PUBLIC
  rcl_interfaces::msg::ListParametersResult
  list_parameters(const std::vector<std::string> & prefixes, uint64_t depth) const;

  using OnSetParametersCallbackHandle = rclcpp::node_interfaces::OnSetParametersCallbackHandle;
  using OnParametersSetCallbackType =
    rclcpp::node_interfaces::NodeParametersInterface::OnParametersSetCallbackType;

  // Keep the returned handle: remove_on_set_parameters_callback identifies the callback by it.
  RCLCPP_PUBLIC
  OnSetParametersCallbackHandle::SharedPtr
  add_on_set_parameters_callback(OnParametersSetCallbackType callback);

  RCLCPP_PUBLIC
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler);

  // --- Graph. ---

  RCLCPP_PUBLIC std::vector<std::string> get_node_names() const;

  // Maps each topic name to its type names. The value is a list because endpoints in the graph may
  // use one topic name with different types.
  RCLCPP_PUBLIC
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const;

  RCLCPP_PUBLIC
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const;

  RCLCPP_PUBLIC size_t count_publishers(const std::string & topic_name) const;
  RCLCPP_PUBLIC size_t count_subscribers(const std::string & topic_name) const;

  // --- Time. ---

  RCLCPP_PUBLIC rclcpp::Clock::SharedPtr get_clock();
  RCLCPP_PUBLIC rclcpp::Clock::ConstSharedPtr get_clock() const;
  RCLCPP_PUBLIC Time now() const;

  // --- Interfaces. ---

  RCLCPP_PUBLIC node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();
  // These getter names are a contract: the helpers in get_node_interfaces.hpp call a member of the
  // same name on a node-like argument, so renaming one stops calls that pass a Node from
  // compiling. The time source getter is the exception, as it has no such helper.
  RCLCPP_PUBLIC node_interfaces::NodeClockInterface::SharedPtr get_node_clock_interface();
  RCLCPP_PUBLIC node_interfaces::NodeGraphInterface::SharedPtr get_node_graph_interface();
  RCLCPP_PUBLIC node_interfaces::NodeLoggingInterface::SharedPtr get_node_logging_interface();
  RCLCPP_PUBLIC node_interfaces::NodeTimersInterface::SharedPtr get_node_timers_interface();
  RCLCPP_PUBLIC node_interfaces::NodeTopicsInterface::SharedPtr get_node_topics_interface();
  RCLCPP_PUBLIC node_interfaces::NodeServicesInterface::SharedPtr get_node_services_interface();
  RCLCPP_PUBLIC node_interfaces::NodeParametersInterface::SharedPtr get_node_parameters_interface();
  RCLCPP_PUBLIC node_interfaces::NodeTimeSourceInterface::SharedPtr get_node_time_source_interface();
  RCLCPP_PUBLIC node_interfaces::NodeWaitablesInterface::SharedPtr get_node_waitables_interface();

  /// The sub-namespace of a sub-node ("" for an ordinary node).
  RCLCPP_PUBLIC const std::string & get_sub_namespace() const;

  /// Namespace plus sub-namespace: where relative names of this (sub-)node go.
  RCLCPP_PUBLIC const std::string & get_effective_namespace() const;

  /// A node sharing this node's entities whose relative names go under
  /// "<namespace>/<sub_namespace>".
  /// @throws rclcpp::exceptions::NameValidationError for an absolute or invalid sub-namespace
  RCLCPP_PUBLIC Node::SharedPtr create_sub_node(const std::string & sub_namespace);

  RCLCPP_PUBLIC const NodeOptions & get_node_options() const;

protected:
  /// Builds a sub-node of `other`.
  RCLCPP_PUBLIC
  Node(const Node & other, const std::string & sub_namespace);

private:
  // The protected constructor also takes a const Node &, but its second parameter means it is not
  // a copy constructor, so deleting copies leaves it available for building sub-nodes.
  RCLCPP_DISABLE_COPY(Node)

  node_interfaces::NodeBaseInterface::SharedPtr node_base_;
  // Members are initialized in declaration order and released in reverse, whatever order an
  // initializer list uses. node_base_ therefore exists before the interfaces below and is released
  // after them; moving a field changes what is ready when a later one is built.
  node_interfaces::NodeGraphInterface::SharedPtr node_graph_;
  node_interfaces::NodeLoggingInterface::SharedPtr node_logging_;
  node_interfaces::NodeTimersInterface::SharedPtr node_timers_;
  node_interfaces::NodeTopicsInterface::SharedPtr node_topics_;
  node_interfaces::NodeServicesInterface::SharedPtr node_services_;
  node_interfaces::NodeClockInterface::SharedPtr node_clock_;
  node_interfaces::NodeParametersInterface::SharedPtr node_parameters_;
  node_interfaces::NodeTimeSourceInterface::SharedPtr node_time_source_;
  node_interfaces::NodeWaitablesInterface::SharedPtr node_waitables_;

  const NodeOptions node_options_;
  // Empty for an ordinary node, which makes extend_name_with_sub_namespace return names unchanged.
  std::string sub_namespace_;
  // Held as a member because get_effective_namespace() returns a reference and so needs a string
  // that outlives the call. Namespace "/zek" with sub-namespace "arm" corresponds to "/zek/arm".
  std::string effective_namespace_;
};

}  // namespace rclcpp

#ifndef RCLCPP__NODE_IMPL_HPP_
#include "rclcpp/node_impl.hpp"
#endif

#endif  // RCLCPP__NODE_HPP_
