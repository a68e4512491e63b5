#ifndef ZEK__MOVE_GROUP_MASTER_SERVICE_CALL_HPP_
#define ZEK__MOVE_GROUP_MASTER_SERVICE_CALL_HPP_

// The opening every candidate and planning service shares: a call without a
// request is answered "null request" and logged as one failed block.

#include <chrono>
#include <cstdint>
#include <memory>

#include "move_group_master_internal.hpp"

namespace zek_master
{

/// Whole milliseconds since `start`, truncated.
inline std::int64_t serviceElapsedMs(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
         1000000;
}

/// True when the call has no request: the response (already holding the
/// service's defaults) says "null request" and the call's begin and end blocks
/// are logged; the caller returns at once.
template<typename RequestT, typename ResponseT>
bool answeredNullRequest(
  const rclcpp::Logger & logger, std::uint64_t request_id, const char * service_name,
  std::chrono::steady_clock::time_point start, const std::shared_ptr<RequestT> & request, ResponseT & response)
{
  if (request) {
    return false;
  }
  response.message = "null request";
  logServiceBegin(logger, request_id, service_name, "null request", {});
  logServiceEnd(logger, false, serviceElapsedMs(start), "null request", {{"error", response.message}});
  return true;
}

}  // namespace zek_master

#endif  // ZEK__MOVE_GROUP_MASTER_SERVICE_CALL_HPP_
