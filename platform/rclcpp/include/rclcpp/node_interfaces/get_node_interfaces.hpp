/*
 * Turns what a caller holds, an interface pointer or a node-like object, into a raw interface
 * pointer, so that one free function can accept either. A macro, expanded once per interface and
 * then undefined, generates four overloads: two for the interface itself and two templates for
 * node-like arguments. The result does not own anything, so the caller must keep the node or
 * interface alive while using it.
 */
#ifndef RCLCPP__NODE_INTERFACES__GET_NODE_INTERFACES_HPP_
#define RCLCPP__NODE_INTERFACES__GET_NODE_INTERFACES_HPP_

#include <memory>
#include <type_traits>
#include <utility>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_clock_interface.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/node_interfaces/node_waitables_interface.hpp"

// get_node_<x>_interface(node) accepts the interface itself (raw or shared
// pointer) or anything node-like (object, raw or smart pointer) that has a
// get_node_<x>_interface() member, as rclcpp's free functions do.
#define RCLCPP_DEFINE_GET_NODE_INTERFACE_(InterfaceT, getter) \
  inline InterfaceT * getter(InterfaceT * interface_ptr) {return interface_ptr;} \
  inline InterfaceT * getter(const std::shared_ptr<InterfaceT> & interface_ptr) \
  { \
    return interface_ptr.get(); \
  } \
  template<typename NodeT> \
  auto getter(NodeT && node) \
  ->std::enable_if_t< \
    !std::is_convertible_v<NodeT, InterfaceT *>&& \
    !std::is_convertible_v<NodeT, std::shared_ptr<InterfaceT>>, \
    decltype(&*std::declval<NodeT &>()->getter(), static_cast<InterfaceT *>(nullptr))> \
  { \
    return &*node->getter(); \
  } \
  template<typename NodeT> \
  auto getter(NodeT && node) \
  ->std::enable_if_t< \
    !std::is_convertible_v<NodeT, InterfaceT *>&& \
    !std::is_convertible_v<NodeT, std::shared_ptr<InterfaceT>>, \
    decltype(&*std::declval<NodeT &>().getter(), static_cast<InterfaceT *>(nullptr))> \
  { \
    return &*node.getter(); \
  }

namespace rclcpp
{
namespace node_interfaces
{

// In each expansion the decltype compiles only for the fitting access form: a Node object takes
// the "." template, a Node * or Node::SharedPtr the "->" one. The is_convertible tests keep
// interface pointers, including shared pointers to derived classes such as NodeBase, out of the
// templates, which would otherwise be the closer match. &* turns the getter's smart pointer into a
// raw one.
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeBaseInterface, get_node_base_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeClockInterface, get_node_clock_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeGraphInterface, get_node_graph_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeLoggingInterface, get_node_logging_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeParametersInterface, get_node_parameters_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeServicesInterface, get_node_services_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeTimersInterface, get_node_timers_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeTopicsInterface, get_node_topics_interface)
RCLCPP_DEFINE_GET_NODE_INTERFACE_(NodeWaitablesInterface, get_node_waitables_interface)

}  // namespace node_interfaces
}  // namespace rclcpp

#undef RCLCPP_DEFINE_GET_NODE_INTERFACE_

#endif  // RCLCPP__NODE_INTERFACES__GET_NODE_INTERFACES_HPP_
