#ifndef RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "rcutils/error_handling.h"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace exceptions
{

/// rcl's return code type (an int32_t there too): 0 ok, 1 error, 10 bad
/// alloc, 11 invalid argument, 1001 invalid ROS arguments.
using rcl_ret_t = int32_t;

/// Thrown when a method is not implemented.
class RCLCPP_PUBLIC UnimplementedError : public std::runtime_error
{
public:
  UnimplementedError()
  : std::runtime_error("This code is unimplemented.") {}
  explicit UnimplementedError(const std::string & msg)
  : std::runtime_error(msg) {}
};

/// Thrown when a node is used after it became invalid.
class RCLCPP_PUBLIC InvalidNodeError : public std::runtime_error
{
public:
  InvalidNodeError()
  : std::runtime_error("node is invalid") {}
};

/// A name (node, namespace, topic, service) failed validation.
/// what(): "Invalid <name_type>: <error_msg>:\n  '<name>'\n   <spaces>^\n".
class RCLCPP_PUBLIC NameValidationError : public std::invalid_argument
{
public:
  RCLCPP_PUBLIC
  NameValidationError(
    const char * name_type_,
    const char * name_,
    const char * error_msg_,
    size_t invalid_index_);

  RCLCPP_PUBLIC
  static std::string format_error(
    const char * name_type,
    const char * name,
    const char * error_msg,
    size_t invalid_index);

  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

class RCLCPP_PUBLIC InvalidNodeNameError : public NameValidationError
{
public:
  InvalidNodeNameError(const char * node_name, const char * error_msg, size_t invalid_index)
  : NameValidationError("node name", node_name, error_msg, invalid_index) {}
};

class RCLCPP_PUBLIC InvalidNamespaceError : public NameValidationError
{
public:
  InvalidNamespaceError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("namespace", namespace_, error_msg, invalid_index) {}
};

class RCLCPP_PUBLIC InvalidTopicNameError : public NameValidationError
{
public:
  InvalidTopicNameError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("topic name", namespace_, error_msg, invalid_index) {}
};

class RCLCPP_PUBLIC InvalidServiceNameError : public NameValidationError
{
public:
  InvalidServiceNameError(const char * namespace_, const char * error_msg, size_t invalid_index)
  : NameValidationError("service name", namespace_, error_msg, invalid_index) {}
};

/// Common data of the exceptions that stand for an rcl return code.
class RCLCPP_PUBLIC RCLErrorBase
{
public:
  /// From rcutils' current error state (rcl_error_state_t is rcutils_error_state_t).
  RCLCPP_PUBLIC
  RCLErrorBase(rcl_ret_t ret, const rcutils_error_state_t * error_state);
  /// Without an error state: message as given, file "" and line 0.
  RCLCPP_PUBLIC
  RCLErrorBase(rcl_ret_t ret, const std::string & message);
  virtual ~RCLErrorBase() {}

  rcl_ret_t ret;
  std::string message;
  std::string file;
  size_t line;
  /// "<message>, at <file>:<line>", or just the message without a file.
  std::string formatted_message;
};

/// A generic rcl failure. what(): prefix + formatted_message.
class RCLCPP_PUBLIC RCLError : public RCLErrorBase, public std::runtime_error
{
public:
  RCLCPP_PUBLIC
  RCLError(rcl_ret_t ret, const rcutils_error_state_t * error_state, const std::string & prefix);
  RCLCPP_PUBLIC
  RCLError(const RCLErrorBase & base_exc, const std::string & prefix);
};

class RCLCPP_PUBLIC RCLBadAlloc : public RCLErrorBase, public std::bad_alloc
{
public:
  RCLCPP_PUBLIC
  RCLBadAlloc(rcl_ret_t ret, const rcutils_error_state_t * error_state);
  RCLCPP_PUBLIC
  explicit RCLBadAlloc(const RCLErrorBase & base_exc);
  RCLCPP_PUBLIC
  const char * what() const noexcept override;
};

class RCLCPP_PUBLIC RCLInvalidArgument : public RCLErrorBase, public std::invalid_argument
{
public:
  RCLCPP_PUBLIC
  RCLInvalidArgument(
    rcl_ret_t ret, const rcutils_error_state_t * error_state, const std::string & prefix);
  RCLCPP_PUBLIC
  RCLInvalidArgument(const RCLErrorBase & base_exc, const std::string & prefix);
};

/// Malformed ROS arguments (a bad remap, an unreadable params file, a bad log level, ...).
class RCLCPP_PUBLIC RCLInvalidROSArgsError : public RCLErrorBase, public std::runtime_error
{
public:
  RCLCPP_PUBLIC
  RCLInvalidROSArgsError(
    rcl_ret_t ret, const rcutils_error_state_t * error_state, const std::string & prefix);
  RCLCPP_PUBLIC
  RCLInvalidROSArgsError(const RCLErrorBase & base_exc, const std::string & prefix);
};

/// Arguments inside --ros-args that are not ROS arguments.
/// what(): "found unknown ROS arguments: '<a>', '<b>'".
class RCLCPP_PUBLIC UnknownROSArgsError : public std::runtime_error
{
public:
  RCLCPP_PUBLIC
  explicit UnknownROSArgsError(std::vector<std::string> && unknown_ros_args_in);

  const std::vector<std::string> unknown_ros_args;
};

/// Throws the exception that matches `ret` (RCLBadAlloc, RCLInvalidArgument,
/// RCLInvalidROSArgsError or RCLError), built from `error_state` or, when it is
/// null, from rcutils' current error state, which `reset_error` then clears.
/// A non-empty prefix is followed by ": ". Throws std::invalid_argument for RCL_RET_OK.
[[noreturn]] RCLCPP_PUBLIC void throw_from_rcl_error(
  rcl_ret_t ret,
  const std::string & prefix = "",
  const rcutils_error_state_t * error_state = nullptr,
  void (* reset_error)() = rcutils_reset_error);

class RCLCPP_PUBLIC InvalidEventError : public std::runtime_error
{
public:
  InvalidEventError()
  : std::runtime_error("event is invalid") {}
};

class RCLCPP_PUBLIC EventNotRegisteredError : public std::runtime_error
{
public:
  EventNotRegisteredError()
  : std::runtime_error("event already registered") {}
};

class RCLCPP_PUBLIC MissingGroupNodeException : public std::runtime_error
{
public:
  explicit MissingGroupNodeException(const std::string & obj_type)
  : std::runtime_error("cannot create: " + obj_type + " , callback group not in node") {}
};

/// A set of parameters is invalid (e.g. an empty name).
class RCLCPP_PUBLIC InvalidParametersException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// A parameter value is refused (range, read-only on declare, callback rejection).
class RCLCPP_PUBLIC InvalidParameterValueException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// rclcpp::ParameterTypeException with the parameter's name.
/// what(): "parameter '<name>' has invalid type: <message>".
class RCLCPP_PUBLIC InvalidParameterTypeException : public std::runtime_error
{
public:
  RCLCPP_PUBLIC
  InvalidParameterTypeException(const std::string & name, const std::string message)
  : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

/// A statically typed parameter was declared without a value and no override.
class RCLCPP_PUBLIC UninitializedStaticallyTypedParameterException : public std::runtime_error
{
public:
  RCLCPP_PUBLIC
  explicit UninitializedStaticallyTypedParameterException(const std::string & name)
  : std::runtime_error("Statically typed parameter '" + name + "' must be initialized.") {}
};

/// what(): "parameter '<name>' has already been declared".
class RCLCPP_PUBLIC ParameterAlreadyDeclaredException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// what(): the name for get_parameter(s) and describe_parameters, as rclcpp
/// has it; "parameter '<name>' cannot be set because it was not declared"
/// for set_parameters(_atomically).
class RCLCPP_PUBLIC ParameterNotDeclaredException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// Raised when a read-only parameter would be changed.
class RCLCPP_PUBLIC ParameterImmutableException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// A parameter was declared, set or undeclared from inside an on-set callback.
class RCLCPP_PUBLIC ParameterModifiedInCallbackException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// what(): "parameter '<name>' is not initialized".
class RCLCPP_PUBLIC ParameterUninitializedException : public std::runtime_error
{
public:
  explicit ParameterUninitializedException(const std::string & name)
  : std::runtime_error("parameter '" + name + "' is not initialized") {}
};

/// A statically typed parameter was declared without a default and without override.
class RCLCPP_PUBLIC NoParameterOverrideProvided : public std::runtime_error
{
public:
  explicit NoParameterOverrideProvided(const std::string & name)
  : std::runtime_error("parameter '" + name + "' requires an user provided parameter override") {}
};

class RCLCPP_PUBLIC InvalidQosOverridesException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class RCLCPP_PUBLIC QoSCheckCompatibleException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

}  // namespace exceptions
}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS__EXCEPTIONS_HPP_
