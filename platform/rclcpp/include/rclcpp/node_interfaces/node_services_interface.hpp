#ifndef RCLCPP__NODE_INTERFACES__NODE_SERVICES_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_SERVICES_INTERFACE_HPP_

#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

/// The service and client part of a node.
class RCLCPP_PUBLIC NodeServicesInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeServicesInterface)

  RCLCPP_PUBLIC
  virtual ~NodeServicesInterface() = default;

  RCLCPP_PUBLIC
  virtual void
  add_client(rclcpp::ClientBase::SharedPtr client_base, rclcpp::CallbackGroup::SharedPtr group) = 0;

  RCLCPP_PUBLIC
  virtual void
  add_service(rclcpp::ServiceBase::SharedPtr service_base, rclcpp::CallbackGroup::SharedPtr group) = 0;

  RCLCPP_PUBLIC
  virtual std::string resolve_service_name(const std::string & name, bool only_expand = false) const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_SERVICES_INTERFACE_HPP_
