#ifndef ZEK__MOVE_GROUP_MASTER_INTERNAL_HPP_
#define ZEK__MOVE_GROUP_MASTER_INTERNAL_HPP_

// Helpers shared by the planning node's sources (src/move_group_master*.cpp)
// and nobody else. Each concern keeps its helpers in its own section below;
// the library's symbols are hidden, so what is marked ZEK_PUBLIC here is only
// for the tests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "builtin_interfaces/msg/duration.hpp"
#include "geometry_msgs/msg/point.hpp"
#include "rclcpp/logger.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "zek/visibility_control.hpp"

namespace zek_master
{

// ============================================================================
// Service-call log blocks, request ids and the call timestamp
// (move_group_master.cpp)
// ============================================================================

/// One printed field of a log block: a short name (no colon) and its value.
using LogFields = std::vector<std::pair<std::string, std::string>>;

/// Numbers every logged call of the process; the first id is 1.
ZEK_PUBLIC extern std::atomic<uint64_t> request_counter;

/// The timestamp text of the last begin block written on this thread
/// ("%Y-%m-%d_%H:%M:%S_mmm", local time); empty on a thread that wrote none.
ZEK_PUBLIC extern thread_local std::string service_timestamp;

/// Takes the next request id (one atomic step).
ZEK_PUBLIC uint64_t nextRequestId();

ZEK_PUBLIC void logServiceDivider(const rclcpp::Logger & logger);
ZEK_PUBLIC void logServiceSection(const rclcpp::Logger & logger, const char * title);
ZEK_PUBLIC void logServiceFields(const rclcpp::Logger & logger, const LogFields & fields);
/// The begin block of a call; sets this thread's service_timestamp.
ZEK_PUBLIC void logServiceBegin(
  const rclcpp::Logger & logger, uint64_t request_id, const char * service_name, const std::string & summary,
  const LogFields & fields);
/// The end block of a call; the status lines go to ERROR on failure.
ZEK_PUBLIC void logServiceEnd(
  const rclcpp::Logger & logger, bool success, int64_t duration_ms, const std::string & summary,
  const LogFields & fields);

/// The timestamp text of a wall-clock instant given in nanoseconds since the
/// epoch, in local time.
ZEK_PUBLIC std::string formatServiceTimestamp(int64_t wall_ns);

/// The text that roads not built yet answer with.
inline constexpr const char * kNotImplementedYet = "not implemented yet";

// ============================================================================
// Shared text, JSON and file helpers (candidates)
// (move_group_master_helpers.cpp). None of them keeps state, takes a lock or
// logs: each is safe on any thread. Services, dumps, execution and grasping
// all use them.
// ============================================================================

/// The positions of one trajectory point in the planning group's joint order.
/// A trajectory without joint names is taken to be in group order already.
/// On failure `error` starts with `context` and `output` must not be used.
ZEK_PUBLIC bool reorderPositionsToGroupOrder(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                             const std::vector<double>& positions,
                                             const std::vector<std::string>& group_joint_names,
                                             std::vector<double>& output, std::string& error,
                                             const std::string& context);

/// "<frame or -> (x, y, z)" with 4 decimals: the point fields of the log blocks.
ZEK_PUBLIC std::string formatPointStamped(const std::string& frame_id, const geometry_msgs::msg::Point& point);
/// "-" for a negative index, else "#<index+1> (index=<index>)".
ZEK_PUBLIC std::string formatCandidateIndex(int index);
/// 1-based labels of 0-based indices: "[1,5,8]".
ZEK_PUBLIC std::string formatLabelList(const std::vector<std::size_t>& indices);
/// A number of the force-control YAML: fixed, 6 decimals.
ZEK_PUBLIC std::string formatYamlNumber(double value);
/// "[a, b, ...]" of formatYamlNumber items.
ZEK_PUBLIC std::string formatYamlList(const std::vector<double>& values);
/// Name of an action goal status code (4, 5, 6), else "UNKNOWN".
ZEK_PUBLIC std::string goalStatusName(std::int8_t status);
/// ASCII lower case; every other byte unchanged. Mode names compare through it.
ZEK_PUBLIC std::string toLower(std::string text);

/// 1-based labels of 0-based indices as unsigned JSON integers.
ZEK_PUBLIC nlohmann::json labelsToJson(const std::vector<std::size_t>& indices);
ZEK_PUBLIC nlohmann::json doublesToJson(const std::vector<double>& values);
/// {"x","y","z"} plus "frame_id" and "source" when they are not empty.
ZEK_PUBLIC nlohmann::json directionToJson(const Eigen::Vector3d& direction, const std::string& frame_id,
                                          const std::string& source);
/// {"frame_id", "suffix", "retreat"}: the "motion_directions" of the grasp reports.
ZEK_PUBLIC nlohmann::json motionDirectionsToJson(const std::string& frame_id, const Eigen::Vector3d& suffix,
                                                 const Eigen::Vector3d& retreat, const std::string& suffix_source,
                                                 const std::string& retreat_source);
/// {"name", "begin", "end"}: a half-open range of point indices.
ZEK_PUBLIC nlohmann::json segmentToJson(const std::string& name, std::size_t begin, std::size_t end);

/// Seconds as a Duration message, nanoseconds rounded half away from zero.
/// Non-finite or negative values give 0; values beyond the int32 seconds field
/// saturate at its maximum.
ZEK_PUBLIC builtin_interfaces::msg::Duration secondsToDurationMsg(double seconds);
/// A text safe as one directory or file name: [A-Za-z0-9:_-] kept, blank, "."
/// and "/" become "_", everything else dropped; "trajectory" when nothing is left.
ZEK_PUBLIC std::string sanitizePathComponent(const std::string& text);
/// Exactly two finite numbers (a mass or damping pair): the values, else the
/// fallback, else (0, 0); non-finite items become 0.
ZEK_PUBLIC std::vector<double> sanitizeTwoElementVector(std::vector<double> values,
                                                        const std::vector<double>& fallback);

/// The value as text for a response field: compact, and text that is not valid
/// UTF-8 is replaced (U+FFFD) rather than thrown, since request strings reach
/// these documents unchecked and a throw would end the callback.
ZEK_PUBLIC std::string dumpJsonText(const nlohmann::json& value);
/// Writes the value with two-space indentation and one final newline. The text
/// is built before the file is opened, so a failure never truncates an earlier
/// good file. Throws std::runtime_error "failed to open <path>" or
/// "failed to write <path>".
ZEK_PUBLIC void writeJsonFile(const std::string& path, const nlohmann::json& value);

// ============================================================================
// Parallel planning, reports, dumps and verification
// ============================================================================

// ============================================================================
// Execution and force control
// ============================================================================

// ============================================================================
// Grasping
// ============================================================================

}  // namespace zek_master

#endif  // ZEK__MOVE_GROUP_MASTER_INTERNAL_HPP_
