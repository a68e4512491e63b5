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

// rcutils' logger level table is not safe to change while other threads read
// it (a level set during logging can crash the process). rclcpp reads it
// under a shared lock and changes it under an exclusive one; set levels
// through Logger::set_level or these functions, not rcutils directly, while
// other threads may log.

/// rcutils_logging_logger_is_enabled_for under the level table's shared lock.
RCLCPP_PUBLIC bool logger_is_enabled_for(const char * name, int severity);

/// rcutils_logging_set_logger_level under the level table's exclusive lock.
RCLCPP_PUBLIC int set_logger_level(const char * name, int severity);

/// rcutils_logging_set_default_logger_level under the exclusive lock.
RCLCPP_PUBLIC void set_default_logger_level(int severity);

/// rcutils_logging_get_logger_effective_level under the shared lock.
RCLCPP_PUBLIC int get_logger_effective_level(const char * name);
}  // namespace detail

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
