#ifndef RCLCPP__NODE_INTERFACES__NODE_SERVICES_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_SERVICES_HPP_

#include <string>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

class RCLCPP_PUBLIC NodeServices : public NodeServicesInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeServices)

  RCLCPP_PUBLIC
  explicit NodeServices(NodeBaseInterface * node_base);

  RCLCPP_PUBLIC
  ~NodeServices() override;

  RCLCPP_PUBLIC
  void add_client(
    rclcpp::ClientBase::SharedPtr client_base,
    rclcpp::CallbackGroup::SharedPtr group) override;

  RCLCPP_PUBLIC
  void add_service(
    rclcpp::ServiceBase::SharedPtr service_base,
    rclcpp::CallbackGroup::SharedPtr group) override;

  RCLCPP_PUBLIC
  std::string resolve_service_name(const std::string & name, bool only_expand = false) const override;

private:
  NodeBaseInterface * node_base_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_SERVICES_HPP_
