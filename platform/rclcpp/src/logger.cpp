/*
 * Gives loggers their names and levels on top of rcutils. Anything that needs the logging system
 * first passes through an initialization step that runs when the library loads and again on demand
 * if that failed. Level lookups and changes by name go through small wrappers sharing one
 * reader-writer lock. A Logger is a shared, immutable name; one without a name does nothing when
 * its level is set and reports the default level when asked.
 */
#include "rclcpp/logger.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "rcutils/error_handling.h"
#include "rcutils/logging.h"
#include "rclcpp/exceptions/exceptions.hpp"

namespace rclcpp
{

namespace detail
{

void ensure_logging_initialized()
{
  if (g_rcutils_logging_initialized) {
    return;
  }
  static std::mutex init_mutex;
  std::lock_guard<std::mutex> lock(init_mutex);
  // Checked again under the mutex, because another thread may have finished initializing while
  // this one waited.
  if (!g_rcutils_logging_initialized) {
    if (rcutils_logging_initialize() != RCUTILS_RET_OK) {
      // Copied before the reset below, which clears the error state the text comes from.
      const std::string error = rcutils_get_error_string().str;
      rcutils_reset_error();
      throw std::runtime_error("failed to initialize logging: " + error);
    }
  }
}

namespace
{

std::shared_mutex & level_table_mutex()
{
  // A function-local static is built on first use, so it also works when called from another
  // file's static initializer.
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace

bool logger_is_enabled_for(const char * name, int severity)
{
  // Readers share the lock, so log checks in several threads do not hold each other up; the two
  // setters below take it exclusively.
  std::shared_lock<std::shared_mutex> lock(level_table_mutex());
  return rcutils_logging_logger_is_enabled_for(name, severity);
}

int set_logger_level(const char * name, int severity)
{
  ensure_logging_initialized();
  std::unique_lock<std::shared_mutex> lock(level_table_mutex());
  return rcutils_logging_set_logger_level(name, severity);
}

void set_default_logger_level(int severity)
{
  ensure_logging_initialized();
  std::unique_lock<std::shared_mutex> lock(level_table_mutex());
  rcutils_logging_set_default_logger_level(severity);
}

int get_logger_effective_level(const char * name)
{
  std::shared_lock<std::shared_mutex> lock(level_table_mutex());
  return rcutils_logging_get_logger_effective_level(name);
}

}  // namespace detail

namespace
{

// rcutils' first log call initializes logging, and initializing installs the
// console output handler: an output handler set before that (as tests do to
// capture records) would be replaced. Initializing when the library loads
// keeps it in place, with or without rclcpp::init.
struct InitializeLoggingOnLoad
{
  InitializeLoggingOnLoad()
  {
    // An exception leaving a static initializer would terminate the process before main.
    try {
      detail::ensure_logging_initialized();
    } catch (...) {
      // Logging will try again on first use and report there.
    }
  }
};
const InitializeLoggingOnLoad initialize_logging_on_load;

}  // namespace

Logger get_logger(const std::string & name)
{
  detail::ensure_logging_initialized();
  return rclcpp::Logger(name);
}

// Turns the slashes of a namespace into dots and appends the node name: "/a/b" and "n" give
// "a.b.n", while "/" and "n" give just "n".
Logger get_node_logger(const std::string & node_namespace, const std::string & node_name)
{
  std::string name;
  for (char c : node_namespace) {
    if (c == '/') {
      // Skips the leading slash and merges repeated ones, so the name has no empty parts.
      if (!name.empty() && name.back() != '.') {
        name += '.';
      }
    } else {
      name += c;
    }
  }
  if (!name.empty() && name.back() != '.') {
    name += '.';
  }
  name += node_name;
  return get_logger(name);
}

Logger::Logger()
: name_(nullptr)
{}

Logger::Logger(const std::string & name)
: name_(std::make_shared<const std::string>(name))
{}

// Null for a logger without a name. Otherwise the pointer is valid as long as some copy of this
// logger exists, since copies share the string.
const char * Logger::get_name() const
{
  if (!name_) {
    return nullptr;
  }
  return name_->c_str();
}

Logger Logger::get_child(const std::string & suffix) const
{
  // A child of a nameless logger is nameless too, so the whole family stays without effect.
  if (!name_) {
    return Logger();
  }
  return Logger(*name_ + RCUTILS_LOGGING_SEPARATOR_STRING + suffix);
}

void Logger::set_level(Level level)
{
  if (!name_) {
    return;
  }
  detail::ensure_logging_initialized();
  const rcutils_ret_t ret = detail::set_logger_level(name_->c_str(), static_cast<int>(level));
  if (ret != RCUTILS_RET_OK) {
    if (ret == RCUTILS_RET_INVALID_ARGUMENT) {
      exceptions::throw_from_rcl_error(11, "Invalid parameter");
    }
    exceptions::throw_from_rcl_error(1, "Couldn't set logger level");
  }
}

Logger::Level Logger::get_effective_level() const
{
  detail::ensure_logging_initialized();
  const int level = name_ ?
    detail::get_logger_effective_level(name_->c_str()) :
    rcutils_logging_get_default_logger_level();
  if (level < 0) {
    exceptions::throw_from_rcl_error(1, "Couldn't get logger level");
  }
  return static_cast<Level>(level);
}

bool Logger::operator==(const Logger & other) const
{
  // Two nameless loggers are equal, and a nameless one differs from any named one. Named loggers
  // compare by text, so separately created ones can be equal.
  if (!name_ || !other.name_) {
    return !name_ && !other.name_;
  }
  return *name_ == *other.name_;
}

bool Logger::operator!=(const Logger & other) const
{
  return !(*this == other);
}

}  // namespace rclcpp
