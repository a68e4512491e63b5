/*
 * Supplies the bodies of Node's member templates. Publishers, subscriptions, clients and services
 * first get their name extended with the sub-namespace and then go to the matching free create
 * function; timers have no name and skip that step. The parameter templates convert between
 * ParameterT and the library's variant types around the non-template members. The two headers
 * include each other, but each tests the other's guard first, so either can be included first.
 */
#ifndef RCLCPP__NODE_IMPL_HPP_
#define RCLCPP__NODE_IMPL_HPP_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/create_client.hpp"
#include "rclcpp/create_publisher.hpp"
#include "rclcpp/create_service.hpp"
#include "rclcpp/create_subscription.hpp"
#include "rclcpp/create_timer.hpp"
#include "rclcpp/exceptions/exceptions.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

#ifndef RCLCPP__NODE_HPP_
#include "rclcpp/node.hpp"
#endif

namespace rclcpp
{

/// A relative name of a sub-node goes under its sub-namespace.
RCLCPP_LOCAL
inline
std::string
extend_name_with_sub_namespace(const std::string & name, const std::string & sub_namespace)
{
  std::string name_with_sub_namespace(name);
  // Names starting with '/' or '~' are already anchored and stay as they are. With sub-namespace
  // "arm", "state" becomes "arm/state", while "/state" and "~/state" are unchanged.
  if (sub_namespace != "" && name.front() != '/' && name.front() != '~') {
    name_with_sub_namespace = sub_namespace + "/" + name;
  }
  return name_with_sub_namespace;
}

template<typename MessageT, typename AllocatorT, typename PublisherT>
std::shared_ptr<PublisherT>
Node::create_publisher(
  const std::string & topic_name,
  const rclcpp::QoS & qos,
  const PublisherOptionsWithAllocator<AllocatorT> & options)
{
  return rclcpp::create_publisher<MessageT, AllocatorT, PublisherT>(
    *this,
    extend_name_with_sub_namespace(topic_name, this->get_sub_namespace()),
    qos,
    options);
}

template<typename MessageT, typename CallbackT, typename AllocatorT, typename SubscriptionT>
std::shared_ptr<SubscriptionT>
Node::create_subscription(
  const std::string & topic_name,
  const rclcpp::QoS & qos,
  CallbackT && callback,
  const SubscriptionOptionsWithAllocator<AllocatorT> & options)
{
  // CallbackT is passed on explicitly together with std::forward, so a named callable stays an
  // lvalue reference and a temporary can be moved instead of copied.
  return rclcpp::create_subscription<MessageT, CallbackT, AllocatorT, SubscriptionT>(
    *this,
    extend_name_with_sub_namespace(topic_name, this->get_sub_namespace()),
    qos,
    std::forward<CallbackT>(callback),
    options);
}

template<typename DurationRepT, typename DurationT, typename CallbackT>
typename rclcpp::WallTimer<CallbackT>::SharedPtr
Node::create_wall_timer(
  std::chrono::duration<DurationRepT, DurationT> period,
  CallbackT callback,
  rclcpp::CallbackGroup::SharedPtr group)
{
  return rclcpp::create_wall_timer(
    period, std::move(callback), group, this->node_base_.get(), this->node_timers_.get());
}

template<typename DurationRepT, typename DurationT, typename CallbackT>
typename rclcpp::GenericTimer<CallbackT>::SharedPtr
Node::create_timer(
  std::chrono::duration<DurationRepT, DurationT> period,
  CallbackT callback,
  rclcpp::CallbackGroup::SharedPtr group)
{
  // Converting first means that a period the cast rejects by throwing leaves no timer behind. A
  // period of 5 ms becomes 5000000 ns.
  const auto period_ns = detail::safe_cast_to_period_in_ns(period);
  auto timer = rclcpp::GenericTimer<CallbackT>::make_shared(
    this->get_clock(), period_ns, std::move(callback), this->node_base_->get_context());
  // Construction alone does not tie the timer to the node; this call registers it, with a null
  // group passed on as given.
  this->node_timers_->add_timer(timer, group);
  return timer;
}

template<typename ServiceT>
typename Client<ServiceT>::SharedPtr
Node::create_client(
  const std::string & service_name,
  const rmw_qos_profile_t & qos_profile,
  rclcpp::CallbackGroup::SharedPtr group)
{
  // A client also receives the graph interface, which create_service does without, because rclcpp
  // clients consult the graph to see whether a service is available.
  return rclcpp::create_client<ServiceT>(
    node_base_, node_graph_, node_services_,
    extend_name_with_sub_namespace(service_name, this->get_sub_namespace()),
    qos_profile, group);
}

template<typename ServiceT, typename CallbackT>
typename rclcpp::Service<ServiceT>::SharedPtr
Node::create_service(
  const std::string & service_name,
  CallbackT && callback,
  const rmw_qos_profile_t & qos_profile,
  rclcpp::CallbackGroup::SharedPtr group)
{
  return rclcpp::create_service<ServiceT, CallbackT>(
    node_base_, node_services_,
    extend_name_with_sub_namespace(service_name, this->get_sub_namespace()),
    std::forward<CallbackT>(callback), qos_profile, group);
}

// The plain auto return type drops any reference, so the caller gets its own copy of the value. It
// also means the body must be visible before the first call, as the return type is deduced from
// it.
template<typename ParameterT>
auto
Node::declare_parameter(
  const std::string & name,
  const ParameterT & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor,
  bool ignore_override)
{
  try {
    // Wrapping the default in a ParameterValue selects the non-template overload; passing
    // default_value itself would call this template again.
    return this->declare_parameter(
      name,
      rclcpp::ParameterValue(default_value),
      parameter_descriptor,
      ignore_override
    ).get<ParameterT>();
  } catch (const ParameterTypeException & ex) {
    // get<ParameterT>() throws when the declared value has another type, and its message is
    // rethrown together with the parameter's name so the caller can tell which one failed.
    throw exceptions::InvalidParameterTypeException(name, ex.what());
  }
}

template<typename ParameterT>
auto
Node::declare_parameter(
  const std::string & name,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor,
  bool ignore_override)
{
  // A default-constructed value only to learn the ParameterType of ParameterT.
  rclcpp::ParameterValue value{ParameterT{}};
  try {
    // Just the type is handed over, so the placeholder, 0 for an int, does not become the
    // parameter's value.
    return this->declare_parameter(
      name,
      value.get_type(),
      parameter_descriptor,
      ignore_override
    ).get<ParameterT>();
  } catch (const ParameterTypeException &) {
    // A value that cannot be read as ParameterT is reported here as uninitialized, since this
    // overload has no default to fall back on when no override supplies one.
    throw exceptions::UninitializedStaticallyTypedParameterException(name);
  }
}

template<typename ParameterT>
std::vector<ParameterT>
Node::declare_parameters(
  const std::string & namespace_,
  const std::map<std::string, ParameterT> & parameters,
  bool ignore_overrides)
{
  std::vector<ParameterT> result;
  // The dot is added only to a non-empty namespace: "arm" and "rate" give "arm.rate", while an
  // empty namespace leaves "rate" without a leading dot.
  std::string normalized_namespace = namespace_.empty() ? "" : (namespace_ + ".");
  for (const auto & element : parameters) {
    // There is no rollback: if the third declaration throws, the first two stay declared and their
    // collected values are lost.
    result.emplace_back(
      this->declare_parameter(
        normalized_namespace + element.first, element.second,
        rcl_interfaces::msg::ParameterDescriptor(), ignore_overrides));
  }
  return result;
}

template<typename ParameterT>
std::vector<ParameterT>
Node::declare_parameters(
  const std::string & namespace_,
  const std::map<
    std::string,
    std::pair<ParameterT, rcl_interfaces::msg::ParameterDescriptor>
  > & parameters,
  bool ignore_overrides)
{
  std::vector<ParameterT> result;
  std::string normalized_namespace = namespace_.empty() ? "" : (namespace_ + ".");
  for (const auto & element : parameters) {
    // The pair holds the default value first and its descriptor second.
    result.emplace_back(
      static_cast<ParameterT>(
        this->declare_parameter(
          normalized_namespace + element.first,
          element.second.first,
          element.second.second,
          ignore_overrides)));
  }
  return result;
}

template<typename ParameterT>
bool
Node::get_parameter(const std::string & name, ParameterT & parameter) const
{
  std::string sub_name = extend_name_with_sub_namespace(name, this->get_sub_namespace());
  rclcpp::Parameter parameter_variant;
  bool result = get_parameter(sub_name, parameter_variant);
  if (result) {
    // Reached only on a hit, and get_value throws on a type mismatch before the assignment, so the
    // caller's variable keeps its old value in both failing cases.
    parameter = static_cast<ParameterT>(parameter_variant.get_value<ParameterT>());
  }
  return result;
}

template<typename ParameterT>
bool
Node::get_parameter_or(
  const std::string & name,
  ParameterT & parameter,
  const ParameterT & alternative_value) const
{
  std::string sub_name = extend_name_with_sub_namespace(name, this->get_sub_namespace());
  bool got_parameter = get_parameter(sub_name, parameter);
  // Only a missing parameter brings in the alternative; one of another type throws from
  // get_parameter above and does not fall back.
  if (!got_parameter) {
    parameter = alternative_value;
  }
  return got_parameter;
}

template<typename ParameterT>
ParameterT
Node::get_parameter_or(const std::string & name, const ParameterT & alternative_value) const
{
  ParameterT parameter;
  // The call either assigns parameter, on a hit or a miss, or throws, so a local left
  // uninitialized for a type such as int is not returned unset.
  get_parameter_or(name, parameter, alternative_value);
  return parameter;
}

template<typename ParameterT>
bool
Node::get_parameters(const std::string & prefix, std::map<std::string, ParameterT> & values) const
{
  std::map<std::string, rclcpp::Parameter> params;
  bool result = node_parameters_->get_parameters_by_prefix(prefix, params);
  if (result) {
    for (const auto & param : params) {
      // Merges into the caller's map: equal keys are overwritten and others stay, so {z: 9} plus a
      // found x = 1 gives {x: 1, z: 9}. A mismatched type throws midway and leaves the entries
      // already copied.
      values[param.first] = static_cast<ParameterT>(param.second.get_value<ParameterT>());
    }
  }
  return result;
}

}  // namespace rclcpp

#endif  // RCLCPP__NODE_IMPL_HPP_
