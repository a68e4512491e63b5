#ifndef RCLCPP__NODE_INTERFACES__NODE_GRAPH_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_GRAPH_INTERFACE_HPP_

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

/// What a node can learn about the ROS graph (every node of the process).
class RCLCPP_PUBLIC NodeGraphInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeGraphInterface)

  RCLCPP_PUBLIC
  virtual ~NodeGraphInterface() = default;

  RCLCPP_PUBLIC
  virtual std::map<std::string, std::vector<std::string>>
  get_topic_names_and_types(bool no_demangle = false) const = 0;

  RCLCPP_PUBLIC
  virtual std::map<std::string, std::vector<std::string>>
  get_service_names_and_types() const = 0;

  /// Fully qualified names of every node.
  RCLCPP_PUBLIC
  virtual std::vector<std::string> get_node_names() const = 0;

  RCLCPP_PUBLIC
  virtual std::vector<std::pair<std::string, std::string>>
  get_node_names_and_namespaces() const = 0;

  RCLCPP_PUBLIC
  virtual size_t count_publishers(const std::string & topic_name) const = 0;

  RCLCPP_PUBLIC
  virtual size_t count_subscribers(const std::string & topic_name) const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_GRAPH_INTERFACE_HPP_
