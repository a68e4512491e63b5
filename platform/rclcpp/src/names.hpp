// Validation and expansion of node, namespace, topic and service names, with
// rcl's rules and messages.
#ifndef RCLCPP__SRC__NAMES_HPP_
#define RCLCPP__SRC__NAMES_HPP_

#include <cstddef>
#include <string>

namespace rclcpp
{
namespace names
{

/// A validation failure: message and index of the offending character.
struct Invalid
{
  std::string message;
  size_t index = 0;
};

/// Empty message when valid.
Invalid validate_node_name(const std::string & name);
Invalid validate_namespace(const std::string & namespace_);
/// A name as written by a user ("x", "~/x", "/a/{node}/b").
Invalid validate_topic_name(const std::string & name);
/// A fully qualified name after expansion.
Invalid validate_full_topic_name(const std::string & name);

/// "", "a" -> "/", "/a"; leading '/' added.
std::string normalize_namespace(const std::string & namespace_);

/// Expands ~, {node}, {ns}/{namespace} and relative names against the node.
/// @throws Invalid for an unknown substitution
std::string expand_topic_name(
  const std::string & name, const std::string & node_name, const std::string & node_namespace);

std::string fully_qualified_name(const std::string & node_namespace, const std::string & node_name);

}  // namespace names
}  // namespace rclcpp

#endif  // RCLCPP__SRC__NAMES_HPP_
