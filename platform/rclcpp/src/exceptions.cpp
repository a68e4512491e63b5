/*
 * Turns rcl failures and name or argument errors into C++ exceptions. throw_from_rcl_error()
 * copies the rcutils error state, lets the caller reset the original, packs the copy into an
 * RCLErrorBase and picks the exception type from the return code. Constructors that take an error
 * state delegate to those that take a finished RCLErrorBase, so location and message are formatted
 * once, and the prefix is added only to the what() text.
 */
#include "rclcpp/exceptions/exceptions.hpp"

#include <string>
#include <utility>
#include <vector>

namespace rclcpp
{
namespace exceptions
{

NameValidationError::NameValidationError(
  const char * name_type_,
  const char * name_,
  const char * error_msg_,
  size_t invalid_index_)
: std::invalid_argument(format_error(name_type_, name_, error_msg_, invalid_index_)),
  name_type(name_type_ ? name_type_ : ""),
  name(name_ ? name_ : ""),
  error_msg(error_msg_ ? error_msg_ : ""),
  invalid_index(invalid_index_)
{}

std::string NameValidationError::format_error(
  const char * name_type,
  const char * name,
  const char * error_msg,
  size_t invalid_index)
{
  // The last line puts a caret under the offending character. For the name "foo?" and
  // invalid_index 3, it gets two spaces of indent plus three more, so the ^ lands below the ?.
  // Null strings count as empty.
  std::string msg;
  msg += std::string("Invalid ") + (name_type ? name_type : "") + ": " +
    (error_msg ? error_msg : "") + ":\n";
  msg += std::string("  ") + (name ? name : "") + "\n";
  msg += std::string("  ") + std::string(invalid_index, ' ') + "^\n";
  return msg;
}

namespace
{

std::string format_rcl_message(
  const std::string & message, const std::string & file, size_t line)
{
  if (file.empty()) {
    return message;
  }
  return message + ", at " + file + ":" + std::to_string(line);
}

}  // namespace

// A null error_state gives "unknown error" without a location. formatted_message is built from the
// members message, file and line, so the class must declare those three before it.
RCLErrorBase::RCLErrorBase(rcl_ret_t ret_, const rcutils_error_state_t * error_state)
: ret(ret_),
  message(error_state ? error_state->message : "unknown error"),
  file(error_state ? error_state->file : ""),
  line(error_state ? error_state->line_number : 0),
  formatted_message(format_rcl_message(message, file, line))
{}

RCLErrorBase::RCLErrorBase(rcl_ret_t ret_, const std::string & message_)
: ret(ret_), message(message_), file(), line(0), formatted_message(message_)
{}

RCLError::RCLError(
  rcl_ret_t ret, const rcutils_error_state_t * error_state, const std::string & prefix)
: RCLError(RCLErrorBase(ret, error_state), prefix)
{}

RCLError::RCLError(const RCLErrorBase & base_exc, const std::string & prefix)
: RCLErrorBase(base_exc), std::runtime_error(prefix + base_exc.formatted_message)
{}

RCLBadAlloc::RCLBadAlloc(rcl_ret_t ret, const rcutils_error_state_t * error_state)
: RCLBadAlloc(RCLErrorBase(ret, error_state))
{}

RCLBadAlloc::RCLBadAlloc(const RCLErrorBase & base_exc)
: RCLErrorBase(base_exc), std::bad_alloc()
{}

// std::bad_alloc takes no text of its own, so the message comes from the RCLErrorBase part and
// lives no longer than the exception object.
const char * RCLBadAlloc::what() const noexcept
{
  return formatted_message.c_str();
}

RCLInvalidArgument::RCLInvalidArgument(
  rcl_ret_t ret, const rcutils_error_state_t * error_state, const std::string & prefix)
: RCLInvalidArgument(RCLErrorBase(ret, error_state), prefix)
{}

RCLInvalidArgument::RCLInvalidArgument(const RCLErrorBase & base_exc, const std::string & prefix)
: RCLErrorBase(base_exc), std::invalid_argument(prefix + base_exc.formatted_message)
{}

RCLInvalidROSArgsError::RCLInvalidROSArgsError(
  rcl_ret_t ret, const rcutils_error_state_t * error_state, const std::string & prefix)
: RCLInvalidROSArgsError(RCLErrorBase(ret, error_state), prefix)
{}

RCLInvalidROSArgsError::RCLInvalidROSArgsError(
  const RCLErrorBase & base_exc, const std::string & prefix)
: RCLErrorBase(base_exc), std::runtime_error(prefix + base_exc.formatted_message)
{}

namespace
{

std::string join_quoted(const std::vector<std::string> & items)
{
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += "', '";
    }
    out += items[i];
  }
  return out;
}

}  // namespace

// The base class is initialised first, so the arguments are joined into the text before the vector
// is moved from. For --a and --b the text ends in '--a', '--b'.
UnknownROSArgsError::UnknownROSArgsError(std::vector<std::string> && unknown_ros_args_in)
: std::runtime_error("found unknown ROS arguments: '" + join_quoted(unknown_ros_args_in) + "'"),
  unknown_ros_args(std::move(unknown_ros_args_in))
{}

void throw_from_rcl_error(
  rcl_ret_t ret,
  const std::string & prefix,
  const rcutils_error_state_t * error_state,
  void (* reset_error)())
{
  if (ret == 0) {
    throw std::invalid_argument("ret is RCL_RET_OK");
  }
  // The state is copied before reset_error runs, since a reset may wipe the storage that
  // error_state points to. After this block error_state is either null or points to state_copy.
  rcutils_error_state_t state_copy{};
  if (!error_state) {
    const rcutils_error_state_t * current = rcutils_get_error_state();
    if (current) {
      state_copy = *current;
      error_state = &state_copy;
    }
  } else {
    state_copy = *error_state;
    error_state = &state_copy;
  }
  if (reset_error) {
    reset_error();
  }
  if (!error_state) {
    throw std::runtime_error("rcl error state is not set");
  }
  // A prefix "init" becomes "init: ", while an empty one adds no stray colon. The RCLBadAlloc
  // branch drops the prefix.
  std::string formatted_prefix = prefix;
  if (!prefix.empty()) {
    formatted_prefix += ": ";
  }
  RCLErrorBase base_exc(ret, error_state);
  switch (ret) {
    case 10:
      throw RCLBadAlloc(base_exc);
    case 11:
      throw RCLInvalidArgument(base_exc, formatted_prefix);
    case 1001:
      throw RCLInvalidROSArgsError(base_exc, formatted_prefix);
    default:
      throw RCLError(base_exc, formatted_prefix);
  }
}

}  // namespace exceptions
}  // namespace rclcpp
