#ifndef RCLCPP__NODE_INTERFACES__NODE_PARAMETERS_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_PARAMETERS_INTERFACE_HPP_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

/// Keeps an on-set-parameters callback registered while the handle lives
/// (the node holds it weakly).
struct OnSetParametersCallbackHandle
{
  using SharedPtr = std::shared_ptr<OnSetParametersCallbackHandle>;
  using WeakPtr = std::weak_ptr<OnSetParametersCallbackHandle>;
  using ConstSharedPtr = std::shared_ptr<const OnSetParametersCallbackHandle>;
  template<typename ... Args>
  static SharedPtr make_shared(Args && ... args)
  {
    return std::make_shared<OnSetParametersCallbackHandle>(std::forward<Args>(args)...);
  }

  using OnParametersSetCallbackType =
    std::function<rcl_interfaces::msg::SetParametersResult(const std::vector<rclcpp::Parameter> &)>;

  OnParametersSetCallbackType callback;
};

/// The parameter part of a node.
class RCLCPP_PUBLIC NodeParametersInterface
{
public:
  using SharedPtr = std::shared_ptr<NodeParametersInterface>;
  using WeakPtr = std::weak_ptr<NodeParametersInterface>;
  using ConstSharedPtr = std::shared_ptr<const NodeParametersInterface>;

  RCLCPP_PUBLIC
  virtual ~NodeParametersInterface() = default;

  /// Declares a parameter and returns its value: the override for `name`
  /// unless ignore_override, else default_value. Throws
  /// ParameterAlreadyDeclaredException, InvalidParametersException (bad name),
  /// InvalidParameterTypeException (override of another type without
  /// dynamic typing), InvalidParameterValueException (out of range or refused
  /// by an on-set callback), ParameterModifiedInCallbackException.
  RCLCPP_PUBLIC
  virtual
  const rclcpp::ParameterValue &
  declare_parameter(
    const std::string & name,
    const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false) = 0;

  /// Declares a statically typed parameter without a default: its value is
  /// the override, which must exist (else NoParameterOverrideProvided) and
  /// have that type (else InvalidParameterTypeException).
  RCLCPP_PUBLIC
  virtual
  const rclcpp::ParameterValue &
  declare_parameter(
    const std::string & name,
    rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false) = 0;

  /// Throws ParameterNotDeclaredException, ParameterImmutableException
  /// (read-only), InvalidParameterTypeException (statically typed).
  RCLCPP_PUBLIC
  virtual
  void
  undeclare_parameter(const std::string & name) = 0;

  RCLCPP_PUBLIC
  virtual
  bool
  has_parameter(const std::string & name) const = 0;

  /// One result per parameter, each set atomically on its own. Throws
  /// ParameterNotDeclaredException for an undeclared name when undeclared
  /// parameters are not allowed.
  RCLCPP_PUBLIC
  virtual
  std::vector<rcl_interfaces::msg::SetParametersResult>
  set_parameters(const std::vector<rclcpp::Parameter> & parameters) = 0;

  /// All or nothing.
  RCLCPP_PUBLIC
  virtual
  rcl_interfaces::msg::SetParametersResult
  set_parameters_atomically(const std::vector<rclcpp::Parameter> & parameters) = 0;

  /// Throws ParameterNotDeclaredException unless undeclared parameters are
  /// allowed (then unknown names give unset parameters).
  RCLCPP_PUBLIC
  virtual
  std::vector<rclcpp::Parameter>
  get_parameters(const std::vector<std::string> & names) const = 0;

  /// Throws ParameterNotDeclaredException unless undeclared parameters are
  /// allowed (then an unset parameter), ParameterUninitializedException for a
  /// declared statically typed parameter without a value.
  RCLCPP_PUBLIC
  virtual
  rclcpp::Parameter
  get_parameter(const std::string & name) const = 0;

  /// False (parameter untouched) when not declared.
  RCLCPP_PUBLIC
  virtual
  bool
  get_parameter(
    const std::string & name,
    rclcpp::Parameter & parameter) const = 0;

  /// Adds every parameter named "<prefix>.<rest>" under the key "<rest>"
  /// (every parameter under its full name for an empty prefix). True if any.
  RCLCPP_PUBLIC
  virtual
  bool
  get_parameters_by_prefix(
    const std::string & prefix,
    std::map<std::string, rclcpp::Parameter> & parameters) const = 0;

  RCLCPP_PUBLIC
  virtual
  std::vector<rcl_interfaces::msg::ParameterDescriptor>
  describe_parameters(const std::vector<std::string> & names) const = 0;

  RCLCPP_PUBLIC
  virtual
  std::vector<uint8_t>
  get_parameter_types(const std::vector<std::string> & names) const = 0;

  /// Names under the prefixes (all for none) at most `depth` levels below
  /// them (0: any depth), and the prefixes of deeper names.
  RCLCPP_PUBLIC
  virtual
  rcl_interfaces::msg::ListParametersResult
  list_parameters(const std::vector<std::string> & prefixes, uint64_t depth) const = 0;

  using OnParametersSetCallbackType = OnSetParametersCallbackHandle::OnParametersSetCallbackType;

  /// Callbacks run newest first before a change takes effect; one refusal
  /// (successful = false, with a reason) refuses the change.
  RCLCPP_PUBLIC
  virtual
  OnSetParametersCallbackHandle::SharedPtr
  add_on_set_parameters_callback(OnParametersSetCallbackType callback) = 0;

  RCLCPP_PUBLIC
  virtual
  void
  remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler) = 0;

  /// The overrides this node received (global and local ROS arguments,
  /// NodeOptions::parameter_overrides), by parameter name.
  RCLCPP_PUBLIC
  virtual
  const std::map<std::string, rclcpp::ParameterValue> &
  get_parameter_overrides() const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_PARAMETERS_INTERFACE_HPP_
