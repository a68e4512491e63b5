/*
 * Implements the server side of a service in two layers: a base that can be polled and run without
 * knowing the message types, and a template that restores the types and calls the user's callback.
 * A request enters the typed layer as an untyped pointer in handle_request_erased(), which casts
 * it and hands it to AnyServiceCallback::dispatch(). A response that comes back is sent at once
 * through send_response_erased(); a null one means the callback answers later with
 * send_response(). The callback has to be set before the first dispatch, which otherwise throws.
 */
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "rclcpp/any_subscription_callback.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/visibility_control.hpp"
#include "rmw/types.h"
#include "rosidl_runtime_cpp/traits.hpp"

namespace rclcpp
{

namespace node_interfaces
{
class NodeBaseInterface;
}  // namespace node_interfaces

namespace detail
{
// Declarations are enough here because ServiceBase holds both types only through shared_ptr, which
// accepts an incomplete type as a member.
class RequestInbox;
class ServicePort;
}  // namespace detail

/// The service-type independent part of a service server: its request
/// inbox (requests wait there until an executor serves the server's group).
class RCLCPP_PUBLIC ServiceBase : public detail::Executable, public std::enable_shared_from_this<ServiceBase>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServiceBase)

  /// Registers the server with the middleware; `service_name` is fully resolved.
  RCLCPP_PUBLIC
  ServiceBase(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & service_name,
    const std::string & type_name,
    const rmw_qos_profile_t & qos);

  RCLCPP_PUBLIC
  ~ServiceBase() override;

  RCLCPP_PUBLIC
  const char * get_service_name();

  RCLCPP_PUBLIC
  bool exchange_in_use_by_wait_set_state(bool in_use_state);

  RCLCPP_PUBLIC
  rclcpp::QoS get_response_publisher_actual_qos() const;

  RCLCPP_PUBLIC
  rclcpp::QoS get_request_subscription_actual_qos() const;

  Kind executable_kind() const override {return Kind::Service;}
  RCLCPP_PUBLIC bool has_work(std::chrono::nanoseconds & wait_hint) override;
  RCLCPP_PUBLIC bool take(detail::TakenWork & work) override;
  RCLCPP_PUBLIC void execute(detail::TakenWork & work) override;

protected:
  // The request must point to the Request type of the derived service, since the override casts it
  // back without a check.
  virtual void handle_request_erased(
    const std::shared_ptr<rmw_request_id_t> & request_header,
    const std::shared_ptr<void> & request) = 0;

  /// Sends a response to the client that made the request; from any thread.
  /// Dropped quietly if that client is gone.
  RCLCPP_PUBLIC
  void send_response_erased(const rmw_request_id_t & request_header, std::shared_ptr<void> response);

  rclcpp::Context::SharedPtr context_;

private:
  std::string service_name_;
  rmw_qos_profile_t qos_;
  std::shared_ptr<detail::RequestInbox> inbox_;
  std::shared_ptr<detail::ServicePort> port_;
  std::atomic<bool> in_use_by_wait_set_{false};
};

// Declared early because the two templates refer to each other: AnyServiceCallback names Service
// in a callback signature, and Service stores an AnyServiceCallback by value.
template<typename ServiceT>
class Service;

/// Holds a service callback of any accepted signature:
///  (shared_ptr<Request>, shared_ptr<Response>)
///  (shared_ptr<rmw_request_id_t>, shared_ptr<Request>, shared_ptr<Response>)
///  (shared_ptr<rmw_request_id_t>, shared_ptr<Request>)                  deferred response
///  (shared_ptr<Service>, shared_ptr<rmw_request_id_t>, shared_ptr<Request>) deferred response
/// A deferred callback answers later with Service::send_response().
template<typename ServiceT>
class AnyServiceCallback
{
public:
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedPtrCallback =
    std::function<void (std::shared_ptr<Request>, std::shared_ptr<Response>)>;
  using SharedPtrWithRequestHeaderCallback = std::function<
    void (std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request>, std::shared_ptr<Response>)>;
  using SharedPtrDeferResponseCallback =
    std::function<void (std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request>)>;
  using SharedPtrDeferResponseCallbackWithServiceHandle = std::function<
    void (std::shared_ptr<rclcpp::Service<ServiceT>>, std::shared_ptr<rmw_request_id_t>,
    std::shared_ptr<Request>)>;

  // Picks the stored form at compile time from the arguments the callable accepts; the first
  // matching branch wins, so the order of the tests is part of the behavior.
  template<typename CallbackT>
  void
  set(CallbackT && callback)
  {
    using F = std::decay_t<CallbackT>;
    using Header = std::shared_ptr<rmw_request_id_t>;
    // Invocability is tested on an lvalue (F &) because the stored callable is called repeatedly
    // and not consumed. A lambda with three auto parameters would match both three-argument forms;
    // it is taken here, so its arguments are service, header and request, and no response is
    // created for it.
    if constexpr (std::is_invocable_v<F &, std::shared_ptr<rclcpp::Service<ServiceT>>, Header,
      std::shared_ptr<Request>>)
    {
      callback_ = SharedPtrDeferResponseCallbackWithServiceHandle(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<F &, Header, std::shared_ptr<Request>,
      std::shared_ptr<Response>>)
    {
      callback_ = SharedPtrWithRequestHeaderCallback(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<F &, std::shared_ptr<Request>,
      std::shared_ptr<Response>>)
    {
      // Tested before the two-argument deferred form, so a lambda with two auto parameters lands
      // here and its second argument is the response to fill in.
      callback_ = SharedPtrCallback(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<F &, Header, std::shared_ptr<Request>>) {
      callback_ = SharedPtrDeferResponseCallback(std::forward<CallbackT>(callback));
    } else {
      // The condition depends on CallbackT so that it fails only when this branch is instantiated;
      // a plain false could reject the template for valid callbacks too.
      static_assert(
        detail::dependent_false<CallbackT>::value,
        "service callback has none of the accepted signatures");
    }
  }

  /// Runs the callback; returns the response to send now, or null when the
  /// callback defers it.
  std::shared_ptr<Response>
  dispatch(
    const std::shared_ptr<rclcpp::Service<ServiceT>> & service_handle,
    const std::shared_ptr<rmw_request_id_t> & request_header,
    std::shared_ptr<Request> request)
  {
    if (std::holds_alternative<SharedPtrCallback>(callback_)) {
      // The callback fills this object in place through its own shared_ptr copy, so the caller
      // gets the finished response once the callback returns.
      auto response = std::make_shared<Response>();
      std::get<SharedPtrCallback>(callback_)(std::move(request), response);
      return response;
    }
    if (std::holds_alternative<SharedPtrWithRequestHeaderCallback>(callback_)) {
      auto response = std::make_shared<Response>();
      std::get<SharedPtrWithRequestHeaderCallback>(callback_)(
        request_header, std::move(request), response);
      return response;
    }
    if (std::holds_alternative<SharedPtrDeferResponseCallback>(callback_)) {
      std::get<SharedPtrDeferResponseCallback>(callback_)(request_header, std::move(request));
      // Null tells handle_request_erased() to send nothing. The callback needs the request header
      // for its later send_response(), and may keep the shared_ptr for that.
      return nullptr;
    }
    if (std::holds_alternative<SharedPtrDeferResponseCallbackWithServiceHandle>(callback_)) {
      // Passing the server in lets the callback answer without capturing a shared_ptr to it, which
      // would form a cycle, as the server owns the callback.
      std::get<SharedPtrDeferResponseCallbackWithServiceHandle>(callback_)(
        service_handle, request_header, std::move(request));
      return nullptr;
    }
    // Reached while the variant still holds std::monostate, that is, when set() has not stored a
    // callback.
    throw std::runtime_error("unexpected request without any callback set");
  }

private:
  // A default-constructed object starts at std::monostate, meaning no callback. A further
  // signature needs an alternative here, a branch in set() and a branch in dispatch(); without the
  // last, requests end in the exception above.
  std::variant<
    std::monostate,
    SharedPtrCallback,
    SharedPtrWithRequestHeaderCallback,
    SharedPtrDeferResponseCallback,
    SharedPtrDeferResponseCallbackWithServiceHandle> callback_;
};

/// A service server of one generated service type.
template<typename ServiceT>
class Service : public ServiceBase
{
public:
  using CallbackType = std::function<
    void (const std::shared_ptr<typename ServiceT::Request>,
    std::shared_ptr<typename ServiceT::Response>)>;
  using CallbackWithHeaderType = std::function<
    void (const std::shared_ptr<rmw_request_id_t>,
    const std::shared_ptr<typename ServiceT::Request>,
    std::shared_ptr<typename ServiceT::Response>)>;

  RCLCPP_SMART_PTR_DEFINITIONS(Service)

  Service(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & service_name,
    AnyServiceCallback<ServiceT> any_callback,
    const rmw_qos_profile_t & qos)
  : ServiceBase(node_base, service_name, rosidl_generator_traits::name<ServiceT>(), qos),
    any_callback_(std::move(any_callback))
  {}

  Service() = delete;
  ~Service() override {}

  /// Answers the request `req_id` (from any thread, at any time).
  void
  send_response(rmw_request_id_t & req_id, typename ServiceT::Response & response)
  {
    // The response is copied into a shared object of its own, so the caller may reuse or destroy
    // its argument as soon as this returns.
    send_response_erased(req_id, std::make_shared<typename ServiceT::Response>(response));
  }

protected:
  void handle_request_erased(
    const std::shared_ptr<rmw_request_id_t> & request_header,
    const std::shared_ptr<void> & request) override
  {
    auto typed_request = std::static_pointer_cast<typename ServiceT::Request>(request);
    // Needs the server to be owned by a shared_ptr; otherwise shared_from_this() throws
    // std::bad_weak_ptr. The strong reference also keeps the server alive until the callback and
    // the send below are done.
    auto self = std::static_pointer_cast<Service<ServiceT>>(shared_from_this());
    auto response = any_callback_.dispatch(self, request_header, std::move(typed_request));
    // Non-null for the two callback forms that receive a response object, null for the two
    // deferred ones.
    if (response) {
      send_response_erased(*request_header, std::move(response));
    }
  }

private:
  RCLCPP_DISABLE_COPY(Service)

  AnyServiceCallback<ServiceT> any_callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
