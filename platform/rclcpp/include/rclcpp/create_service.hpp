/*
 * Wraps a user callback for one service type, builds the server under its resolved name and
 * registers it with the node's services interface.
 */
#ifndef RCLCPP__CREATE_SERVICE_HPP_
#define RCLCPP__CREATE_SERVICE_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/service.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

/// Creates a service server; the name is expanded and remapped against the node.
template<typename ServiceT, typename CallbackT>
typename rclcpp::Service<ServiceT>::SharedPtr
create_service(
  std::shared_ptr<node_interfaces::NodeBaseInterface> node_base,
  std::shared_ptr<node_interfaces::NodeServicesInterface> node_services,
  const std::string & service_name,
  CallbackT && callback,
  const rmw_qos_profile_t & qos_profile,
  rclcpp::CallbackGroup::SharedPtr group)
{
  // The callback is stored before the server exists, so the server is constructed with its handler
  // already in place.
  rclcpp::AnyServiceCallback<ServiceT> any_service_callback;
  any_service_callback.set(std::forward<CallbackT>(callback));
  auto resolved = node_services->resolve_service_name(service_name);
  auto serv = std::make_shared<rclcpp::Service<ServiceT>>(
    node_base.get(), resolved, std::move(any_service_callback), qos_profile);
  // Registration follows construction, so a failure in an earlier step leaves the node unchanged.
  // The caller receives the same shared object that was registered.
  node_services->add_service(std::dynamic_pointer_cast<ServiceBase>(serv), group);
  return serv;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_SERVICE_HPP_
