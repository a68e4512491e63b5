#ifndef RCLCPP__DETAIL__ROS_ARGUMENTS_HPP_
#define RCLCPP__DETAIL__ROS_ARGUMENTS_HPP_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rclcpp/parameter.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace detail
{

/// One `-r [node:]from:=to` rule. `from` "__node" / "__ns" rename the node /
/// set its namespace.
struct Remap
{
  std::string node;  ///< empty: every node
  std::string from;
  std::string to;
};

/// One parameter value from `-p` or `--params-file`, for the nodes `node_pattern` selects.
struct ParameterOverrideRule
{
  /// "/**" or "": every node; else a node FQN ("/zek/p_p"), where "*"
  /// matches one name token and "**" any number of them. As in rcl, a
  /// pattern without a leading '/' is taken from the root: "p_p" is
  /// "/p_p" and matches no node "/zek/p_p".
  std::string node_pattern;
  rclcpp::Parameter parameter;
};

/// The ROS arguments of a command line or of NodeOptions::arguments.
struct RosArguments
{
  std::vector<Remap> remaps;
  /// From -p and --params-file, in command-line order (later wins).
  std::vector<ParameterOverrideRule> parameters;
  std::vector<std::string> params_files;
  /// --log-level name:=level, RCUTILS_LOG_SEVERITY_* values.
  std::map<std::string, int> logger_levels;
  /// --log-level level.
  std::optional<int> default_log_level;
  bool enable_rosout = true;
};

/// Parses the ROS arguments of `args`: everything between "--ros-args" and
/// "--" (or the end), in as many such sections as there are. args[0] is an
/// ordinary argument (usually the program), not skipped specially.
/// Understands -p/--param name:=value (value typed as YAML), --params-file
/// file, -r/--remap [node:]from:=to, --log-level [logger:=]level,
/// --enable-rosout-logs/--disable-rosout-logs, -e/--enclave name,
/// --enable-stdout-logs/--disable-stdout-logs,
/// --enable-external-lib-logs/--disable-external-lib-logs.
/// Throws rclcpp::exceptions::RCLInvalidROSArgsError for a malformed
/// argument (naming it), UnknownROSArgsError for unknown ones.
RCLCPP_PUBLIC
RosArguments parse_ros_arguments(const std::vector<std::string> & args);

/// `args` without the --ros-args sections (and their "--" terminators).
RCLCPP_PUBLIC
std::vector<std::string> remove_ros_arguments(const std::vector<std::string> & args);

/// Applies the __node / __ns remaps meant for this node (rules naming another
/// node are skipped; the first matching rule wins, as in rcl).
RCLCPP_PUBLIC
void apply_node_remaps(const RosArguments & args, std::string & node_name, std::string & node_namespace);

/// The remapped form of a fully qualified topic or service name for the node
/// `node_name`: the first rule meant for this node (or every node) whose
/// `from` matches, else the name itself. Absolute rules match exactly; a
/// relative rule "a/b:=c" matches a name ending in "/a/b" and replaces that
/// tail ("/ns/a/b" -> "/ns/c"). Prefer the overload with the namespace.
RCLCPP_PUBLIC
std::string remap_name(
  const RosArguments & args, const std::string & node_name,
  const std::string & fully_qualified_name);

/// As above, with relative and private ("~/x") `from` and `to` resolved
/// against the node's namespace and fully qualified name, as rcl does.
RCLCPP_PUBLIC
std::string remap_name(
  const RosArguments & args, const std::string & node_name,
  const std::string & node_namespace, const std::string & fully_qualified_name);

/// Sets the default and per-logger levels of rcutils' logging from --log-level.
RCLCPP_PUBLIC
void apply_log_levels(const RosArguments & args);

/// True if the override rule pattern selects the node of this fully
/// qualified name ("/ns/name").
RCLCPP_PUBLIC
bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ROS_ARGUMENTS_HPP_
