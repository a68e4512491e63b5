// Records the log lines of loggers whose name holds a given text (the node
// under test), for tests that check what a component logged; errors from any
// logger still reach standard error, so a failing run shows them.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <rcutils/logging.h>

namespace log_capture
{
inline std::mutex g_mutex;
inline std::vector<std::pair<int, std::string>> g_lines;
inline std::string g_logger_part = "p_p";

inline void handler(const rcutils_log_location_t*, int severity, const char* name, rcutils_time_point_value_t,
                    const char* format, va_list* args)
{
  va_list copy;
  va_copy(copy, *args);
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  if (severity >= RCUTILS_LOG_SEVERITY_ERROR)
    std::fprintf(stderr, "[%s] %s\n", name ? name : "", buffer);
  if (name == nullptr || std::string(name).find(g_logger_part) == std::string::npos)
    return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(severity, buffer);
}

/// Installs the handler for loggers named with `logger_part`; returns the one it replaced.
inline rcutils_logging_output_handler_t install(const std::string& logger_part = "p_p")
{
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logger_part = logger_part;
    g_lines.clear();
  }
  const auto previous = rcutils_logging_get_output_handler();
  rcutils_logging_set_output_handler(handler);
  return previous;
}

/// Every recorded line (severity, text), taken out of the record.
inline std::vector<std::pair<int, std::string>> take()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  auto out = std::move(g_lines);
  g_lines.clear();
  return out;
}
/// Whether a line with exactly this text was recorded (and is still there).
inline bool contains(const std::string& line)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return std::any_of(g_lines.begin(), g_lines.end(),
                     [&](const std::pair<int, std::string>& l) { return l.second == line; });
}

/// How many recorded lines at `severity` start with `prefix`; those are taken
/// out of the record, the others stay.
inline std::size_t takeMatching(const std::string& prefix, int severity)
{
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto rest = std::remove_if(g_lines.begin(), g_lines.end(), [&](const std::pair<int, std::string>& line) {
    return line.first == severity && line.second.rfind(prefix, 0) == 0;
  });
  const auto n = static_cast<std::size_t>(g_lines.end() - rest);
  g_lines.erase(rest, g_lines.end());
  return n;
}
}  // namespace log_capture
