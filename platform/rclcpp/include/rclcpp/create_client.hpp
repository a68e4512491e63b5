/*
 * Builds a typed client under its resolved service name and registers it with the node's services
 * interface, which also receives the callback group.
 */
#ifndef RCLCPP__CREATE_CLIENT_HPP_
#define RCLCPP__CREATE_CLIENT_HPP_

#include <memory>
#include <string>

#include "rclcpp/client.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

/// Creates a service client; the name is expanded and remapped against the node.
template<typename ServiceT>
typename rclcpp::Client<ServiceT>::SharedPtr
create_client(
  std::shared_ptr<node_interfaces::NodeBaseInterface> node_base,
  std::shared_ptr<node_interfaces::NodeGraphInterface> /*node_graph*/,
  std::shared_ptr<node_interfaces::NodeServicesInterface> node_services,
  const std::string & service_name,
  const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
  rclcpp::CallbackGroup::SharedPtr group = nullptr)
{
  // The name is resolved first because the client takes its service name at construction.
  auto resolved = node_services->resolve_service_name(service_name);
  auto cli = std::make_shared<rclcpp::Client<ServiceT>>(node_base.get(), resolved, qos_profile);
  // Registration comes last, so a constructor that throws leaves nothing registered. The group is
  // passed on as given, null by default.
  node_services->add_client(std::dynamic_pointer_cast<ClientBase>(cli), group);
  return cli;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_CLIENT_HPP_
