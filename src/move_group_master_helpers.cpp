// Shared text, JSON and file helpers of the planning node.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "move_group_master_internal.hpp"
#include "zek/move_group_utillizer.hpp"

namespace zek_master
{
// Matches each group joint to its position by name. With trajectory names {b, a}, positions {1, 2}
// and group {a, b}, output becomes {2, 1}. Output is cleared first, so it must not be the same
// vector as positions. On false, error holds the reason, prefixed with context.
bool reorderPositionsToGroupOrder(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                  const std::vector<double>& positions,
                                  const std::vector<std::string>& group_joint_names, std::vector<double>& output,
                                  std::string& error, const std::string& context)
{
  output.clear();
  if (group_joint_names.empty())
  {
    error = context + ": expected planning group joint names are empty";
    return false;
  }
  const auto& names = trajectory.joint_names;
  // Without names there is nothing to match, so the positions are taken to be in group order
  // already and only their count is checked.
  if (names.empty())
  {
    if (positions.size() == group_joint_names.size())
    {
      output = positions;
      return true;
    }
    error = context + ": point has " + std::to_string(positions.size()) + " positions, expected " +
            std::to_string(group_joint_names.size());
    return false;
  }
  // Equal sizes make an index found in names valid in positions too, which the unchecked
  // positions[i] below depends on.
  if (positions.size() != names.size())
  {
    error = context + ": point has " + std::to_string(positions.size()) + " positions, but trajectory has " +
            std::to_string(names.size()) + " joint names";
    return false;
  }
  output.reserve(group_joint_names.size());
  for (const auto& joint : group_joint_names)
  {
    // The search stops at the first match, so a repeated trajectory joint name uses its first
    // position. Trajectory joints outside the group are ignored.
    std::size_t i = 0;
    while (i < names.size() && names[i] != joint)
      ++i;
    if (i == names.size())
    {
      // Output may already hold the joints found before this one, so it is usable only when the
      // function returns true.
      error = context + ": missing joint name " + joint;
      return false;
    }
    output.push_back(positions[i]);
  }
  return true;
}

std::string formatPointStamped(const std::string& frame_id, const geometry_msgs::msg::Point& point)
{
  return (frame_id.empty() ? std::string("-") : frame_id) + " (" + formatFixed(point.x, 4) + ", " +
         formatFixed(point.y, 4) + ", " + formatFixed(point.z, 4) + ")";
}

std::string formatCandidateIndex(int index)
{
  if (index < 0)
    return "-";
  // The index is widened before 1 is added, so the largest int cannot overflow. Index 0 gives "#1
  // (index=0)".
  return "#" + std::to_string(static_cast<long long>(index) + 1) + " (index=" + std::to_string(index) + ")";
}

std::string formatLabelList(const std::vector<std::size_t>& indices)
{
  std::string out = "[";
  for (std::size_t i = 0; i < indices.size(); ++i)
  {
    if (i > 0)
      out += ",";
    // Labels count from one while indices count from zero: {0, 2} becomes "[1,3]".
    out += std::to_string(indices[i] + 1);
  }
  return out + "]";
}

std::string formatYamlNumber(double value)
{
  return formatFixed(value, 6);
}

std::string formatYamlList(const std::vector<double>& values)
{
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
  {
    if (i > 0)
      out += ", ";
    out += formatYamlNumber(values[i]);
  }
  return out + "]";
}

std::string goalStatusName(std::int8_t status)
{
  // The numbers are the final states of action_msgs GoalStatus. A goal that is still running also
  // falls through to UNKNOWN.
  switch (status)
  {
    case 4:
      return "SUCCEEDED";
    case 5:
      return "CANCELED";
    case 6:
      return "ABORTED";
    default:
      return "UNKNOWN";
  }
}

std::string toLower(std::string text)
{
  // Only A-Z change: bytes of multi-byte UTF-8 sequences must pass untouched.
  for (char& c : text)
  {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

nlohmann::json labelsToJson(const std::vector<std::size_t>& indices)
{
  // Starting from an explicit array makes an empty list serialise as [] rather than null.
  nlohmann::json out = nlohmann::json::array();
  for (const std::size_t index : indices)
    out.push_back(static_cast<std::uint64_t>(index) + 1u);
  return out;
}

nlohmann::json doublesToJson(const std::vector<double>& values)
{
  nlohmann::json out = nlohmann::json::array();
  for (const double value : values)
    out.push_back(value);
  return out;
}

nlohmann::json directionToJson(const Eigen::Vector3d& direction, const std::string& frame_id,
                               const std::string& source)
{
  nlohmann::json out = nlohmann::json::object();
  out["x"] = direction.x();
  out["y"] = direction.y();
  out["z"] = direction.z();
  // Empty strings leave their key out altogether, so readers must treat frame_id and source as
  // optional.
  if (!frame_id.empty())
    out["frame_id"] = frame_id;
  if (!source.empty())
    out["source"] = source;
  return out;
}

nlohmann::json motionDirectionsToJson(const std::string& frame_id, const Eigen::Vector3d& suffix,
                                      const Eigen::Vector3d& retreat, const std::string& suffix_source,
                                      const std::string& retreat_source)
{
  nlohmann::json out = nlohmann::json::object();
  // Written even when empty, unlike the frame_id inside the two nested directions.
  out["frame_id"] = frame_id;
  out["suffix"] = directionToJson(suffix, frame_id, suffix_source);
  out["retreat"] = directionToJson(retreat, frame_id, retreat_source);
  return out;
}

nlohmann::json segmentToJson(const std::string& name, std::size_t begin, std::size_t end)
{
  nlohmann::json out = nlohmann::json::object();
  out["name"] = name;
  // Both bounds are stored as given, without the +1 that labelsToJson applies.
  out["begin"] = static_cast<std::uint64_t>(begin);
  out["end"] = static_cast<std::uint64_t>(end);
  return out;
}

builtin_interfaces::msg::Duration secondsToDurationMsg(double seconds)
{
  builtin_interfaces::msg::Duration out;
  out.sec = 0;
  out.nanosec = 0;
  // NaN, either infinity and negative values all become a zero duration. This must come before the
  // casts below, which are undefined for such values.
  if (!std::isfinite(seconds) || seconds < 0.0)
    return out;
  constexpr std::int32_t kMaxSec = std::numeric_limits<std::int32_t>::max();
  // Clamping before the integer conversion keeps the seconds within the message's 32-bit field.
  if (seconds >= static_cast<double>(kMaxSec))
  {
    out.sec = kMaxSec;
    return out;
  }
  const double whole = std::floor(seconds);
  auto sec = static_cast<std::int64_t>(whole);
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  // Rounding can produce a full second, which must be carried to keep nanosec below 1000000000.
  // For 1.9999999999 the whole part is 1 and the remainder rounds to 1000000000, giving 2 s and 0
  // ns.
  if (nanos >= 1000000000)
  {
    nanos -= 1000000000;
    sec += 1;
  }
  if (sec > kMaxSec)
  {
    sec = kMaxSec;
    nanos = 0;
  }
  out.sec = static_cast<std::int32_t>(sec);
  out.nanosec = static_cast<std::uint32_t>(nanos);
  return out;
}

std::string sanitizePathComponent(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
  {
    // Space, dot and slash turn into underscores and any other byte outside this set is dropped,
    // so "run 1/a.b" becomes "run_1_a_b". Different inputs can end up equal, such as "a.b" and
    // "a/b".
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                      c == '-' || c == '_';
    if (keep)
      out.push_back(c);
    else if (c == ' ' || c == '.' || c == '/')
      out.push_back('_');
  }
  // Text with nothing left to keep still yields a usable, non-empty name.
  return out.empty() ? std::string("trajectory") : out;
}

std::vector<double> sanitizeTwoElementVector(std::vector<double> values, const std::vector<double>& fallback)
{
  // A wrong size discards all the given values in favour of the fallback, and a fallback of the
  // wrong size gives two zeros. The result therefore has exactly two elements.
  if (values.size() != 2)
  {
    values = fallback;
    if (values.size() != 2)
      return {0.0, 0.0};
  }
  for (double& value : values)
  {
    // Applies to fallback values as well, one element at a time: {NaN, 0.5} becomes {0.0, 0.5}.
    if (!std::isfinite(value))
      value = 0.0;
  }
  return values;
}

std::string dumpJsonText(const nlohmann::json& value)
{
  // An indent of -1 keeps the text on one line. The replace handler substitutes invalid UTF-8,
  // where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeJsonFile(const std::string& path, const nlohmann::json& value)
{
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Written beside the target and renamed over it: a write that fails half
  // way (a full disk) leaves the earlier file as it was, never a torn one.
  static std::atomic<std::uint64_t> sequence{ 0 };
  // The process id separates concurrent processes and the counter separates calls within one, so
  // writers do not share a temporary file. Staying in the target's directory lets the rename work
  // without crossing file systems.
  const std::string temporary =
      path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(sequence.fetch_add(1));
  {
    std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open())
      throw std::runtime_error("failed to open " + path);
    out << text;
    out.flush();
    out.close();
    // Checked after flush and close, because buffered data may fail to reach the disk only then.
    // The partial temporary file is removed before throwing.
    if (!out)
    {
      std::remove(temporary.c_str());
      throw std::runtime_error("failed to write " + path);
    }
  }
  // The stream's scope has ended, so the file is complete and closed before it takes the target's
  // name.
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
  {
    std::remove(temporary.c_str());
    throw std::runtime_error("failed to write " + path);
  }
}

}  // namespace zek_master
