#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

#include "rcutils/logging.h"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

class Logger;

namespace node_interfaces
{
class NodeLogging;
}  // namespace node_interfaces

/// The logger of that name. Names are "."-separated hierarchies
/// ("zek.p_p.state_monitor"); levels are inherited from the nearest ancestor
/// with a level, else the default level (INFO).
RCLCPP_PUBLIC
Logger get_logger(const std::string & name);

/// The logger of a node: "<namespace without leading '/', '/' as '.'>.<name>",
/// e.g. ("/zek", "p_p") -> "zek.p_p", ("/", "n") -> "n".
RCLCPP_PUBLIC
Logger get_node_logger(const std::string & node_namespace, const std::string & node_name);

/// A copyable handle on a named logger. Loggers carry no state of their own:
/// levels live in rcutils, keyed by name.
class Logger
{
public:
  enum class Level
  {
    Unset = RCUTILS_LOG_SEVERITY_UNSET,
    Debug = RCUTILS_LOG_SEVERITY_DEBUG,
    Info = RCUTILS_LOG_SEVERITY_INFO,
    Warn = RCUTILS_LOG_SEVERITY_WARN,
    Error = RCUTILS_LOG_SEVERITY_ERROR,
    Fatal = RCUTILS_LOG_SEVERITY_FATAL,
  };

private:
  friend Logger rclcpp::get_logger(const std::string & name);
  friend ::rclcpp::node_interfaces::NodeLogging;

  /// A dummy logger: logs nothing, its children are dummies too.
  RCLCPP_PUBLIC Logger();
  RCLCPP_PUBLIC explicit Logger(const std::string & name);

  std::shared_ptr<const std::string> name_;

public:
  RCLCPP_PUBLIC Logger(const Logger &) = default;
  RCLCPP_PUBLIC Logger(Logger &&) = default;
  RCLCPP_PUBLIC Logger & operator=(const Logger &) = default;
  RCLCPP_PUBLIC Logger & operator=(Logger &&) = default;

  /// The name, or nullptr for a dummy logger.
  RCLCPP_PUBLIC const char * get_name() const;

  /// "<name>.<suffix>".
  RCLCPP_PUBLIC Logger get_child(const std::string & suffix) const;

  /// Level of this logger (Unset: inherit). Throws std::runtime_error when rcutils refuses.
  RCLCPP_PUBLIC void set_level(Level level);

  /// The level in force: own, else nearest ancestor's, else the default.
  RCLCPP_PUBLIC Level get_effective_level() const;

  RCLCPP_PUBLIC bool operator==(const Logger & other) const;
  RCLCPP_PUBLIC bool operator!=(const Logger & other) const;
};

namespace detail
{
/// Initializes rcutils' logging if nothing did yet, so that loggers work
/// without rclcpp::init and an output handler set by a test stays in place.
RCLCPP_PUBLIC void ensure_logging_initialized();
}  // namespace detail

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
