/*
 * Sends typed service requests and matches each response to its request by sequence number.
 * ClientBase handles type-erased requests and discovery, while the Client template adds the types
 * and a mutex-guarded map of pending requests. A send stores a promise, and a callback if one was
 * given, under the number that the base returns. When a response comes in, handle_response_erased
 * takes that entry out, completes the promise and then runs the callback. Entries that never get a
 * response stay in the map until they are removed, pruned or destroyed with the client.
 */
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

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
// Forward declarations are enough here because ClientBase holds these types only through
// shared_ptr, which accepts an incomplete type.
class ResponseInbox;
class ClientPort;

/// A future plus the id of the request it answers. Usable like the future
/// itself (get, wait, wait_for, valid, share).
template<typename FutureT>
struct FutureAndRequestId
{
  // With a std::future this can be read once: after get() or a move, valid() is false. With a
  // std::shared_future, get() can be called repeatedly.
  FutureT future;
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id)
  : future(std::move(impl)), request_id(req_id)
  {}

  // Gives a reference to the wrapped future, not a copy, so code that moves from the result also
  // empties this object.
  operator FutureT &() {return this->future;}
  FutureT * operator->() {return &this->future;}

  // The return type follows the wrapped future: a std::future yields the response pointer by
  // value, a std::shared_future a const reference into the shared state, which must not outlive
  // the last future that holds that state.
  decltype(future.get()) get() {return this->future.get();}
  bool valid() const noexcept {return this->future.valid();}
  void wait() const {return this->future.wait();}

  // Blocks without executing anything itself. If the thread that waits is also the one meant to
  // run the client's callback group, the response cannot be handled during the wait and the call
  // ends in a timeout.
  template<class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period> & timeout_duration) const
  {
    return this->future.wait_for(timeout_duration);
  }

  template<class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration> & timeout_time) const
  {
    return this->future.wait_until(timeout_time);
  }

  FutureAndRequestId(FutureAndRequestId && other) noexcept = default;
  // Copying is deleted for the shared-future variants too. To hand such a result to several users,
  // copy its future member instead.
  FutureAndRequestId(const FutureAndRequestId & other) = delete;
  FutureAndRequestId & operator=(FutureAndRequestId && other) noexcept = default;
  FutureAndRequestId & operator=(const FutureAndRequestId & other) = delete;
  ~FutureAndRequestId() = default;
};

}  // namespace detail

/// The service-type independent part of a client: the response inbox and the
/// service discovery. Responses are handed to the client's callbacks and
/// futures only when an executor serves the client's callback group.
class RCLCPP_PUBLIC ClientBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ClientBase)

  RCLCPP_PUBLIC
  ClientBase(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & service_name,
    const std::string & type_name,
    const rmw_qos_profile_t & qos);

  RCLCPP_PUBLIC
  ~ClientBase() override;

  RCLCPP_PUBLIC
  const char * get_service_name() const;

  /// True if a server of this name and type exists.
  RCLCPP_PUBLIC
  bool service_is_ready() const;

  /// Waits for a server; a negative timeout waits without limit. False on
  /// timeout or when the context shuts down.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool
  wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // The sign survives the conversion: the default of -1 ms becomes -1000000 ns, which is still
    // negative and so still means no limit.
    return wait_for_service_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  RCLCPP_PUBLIC
  bool exchange_in_use_by_wait_set_state(bool in_use_state);

  RCLCPP_PUBLIC
  rclcpp::QoS get_request_publisher_actual_qos() const;

  RCLCPP_PUBLIC
  rclcpp::QoS get_response_subscription_actual_qos() const;

  Kind executable_kind() const override {return Kind::Client;}
  RCLCPP_PUBLIC bool has_work(std::chrono::nanoseconds & wait_hint) override;
  RCLCPP_PUBLIC bool take(detail::TakenWork & work) override;
  RCLCPP_PUBLIC void execute(detail::TakenWork & work) override;

protected:
  RCLCPP_PUBLIC
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);

  /// Sends a request to every matching server; returns its sequence number.
  /// A request sent while no server exists is lost, as with any middleware.
  RCLCPP_PUBLIC
  int64_t send_request_erased(std::shared_ptr<void> request);

  /// A copy of a request, for the second and further servers of one name.
  virtual std::shared_ptr<void> clone_request_erased(const void * request) const = 0;

  // The response travels as a void pointer and Client casts it back without a check, so it must
  // point to the Response type of this very service. The sequence number in the header is what
  // finds the pending request.
  virtual void handle_response_erased(
    const rmw_request_id_t & request_header, const std::shared_ptr<void> & response) = 0;

  // Shared ownership keeps the context alive at least as long as this pointer refers to it.
  rclcpp::Context::SharedPtr context_;

private:
  std::string service_name_;
  rmw_qos_profile_t qos_;
  std::shared_ptr<detail::ResponseInbox> inbox_;
  std::shared_ptr<detail::ClientPort> port_;
  // Atomic, so the flag can be exchanged from several threads without a lock; it starts as not in
  // use.
  std::atomic<bool> in_use_by_wait_set_{false};
};

/// A service client of one generated service type. Thread-safe.
template<typename ServiceT>
class Client : public ClientBase
{
public:
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;

  using SharedRequest = typename ServiceT::Request::SharedPtr;
  using SharedResponse = typename ServiceT::Response::SharedPtr;

  using Promise = std::promise<SharedResponse>;
  using PromiseWithRequest = std::promise<std::pair<SharedRequest, SharedResponse>>;

  using SharedPromise = std::shared_ptr<Promise>;
  using SharedPromiseWithRequest = std::shared_ptr<PromiseWithRequest>;

  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using SharedFutureWithRequest = std::shared_future<std::pair<SharedRequest, SharedResponse>>;

  using CallbackType = std::function<void (SharedFuture)>;
  using CallbackWithRequestType = std::function<void (SharedFutureWithRequest)>;

  RCLCPP_SMART_PTR_DEFINITIONS(Client)

  struct FutureAndRequestId : detail::FutureAndRequestId<std::future<SharedResponse>>
  {
    using detail::FutureAndRequestId<std::future<SharedResponse>>::FutureAndRequestId;

    /// A shared future of the response (the FutureAndRequestId gives its future up).
    SharedFuture share() noexcept {return this->future.share();}

    // Declaring the destructor would suppress the implicit move operations, so they are defaulted
    // explicitly; without them the result of async_send_request could not be moved into a
    // container or another variable.
    FutureAndRequestId(FutureAndRequestId && other) noexcept = default;
    FutureAndRequestId(const FutureAndRequestId & other) = delete;
    FutureAndRequestId & operator=(FutureAndRequestId && other) noexcept = default;
    FutureAndRequestId & operator=(const FutureAndRequestId & other) = delete;
    ~FutureAndRequestId() = default;
  };

  struct SharedFutureAndRequestId
    : detail::FutureAndRequestId<std::shared_future<SharedResponse>>
  {
    using detail::FutureAndRequestId<std::shared_future<SharedResponse>>::FutureAndRequestId;
  };

  struct SharedFutureWithRequestAndRequestId
    : detail::FutureAndRequestId<std::shared_future<std::pair<SharedRequest, SharedResponse>>>
  {
    using detail::FutureAndRequestId<
      std::shared_future<std::pair<SharedRequest, SharedResponse>>
    >::FutureAndRequestId;
  };

  // The base class knows the service type only as the name string produced here, so everything
  // that depends on the real type goes through the two virtual functions overridden below.
  Client(
    rclcpp::node_interfaces::NodeBaseInterface * node_base,
    const std::string & service_name,
    const rmw_qos_profile_t & qos)
  : ClientBase(node_base, service_name, rosidl_generator_traits::name<ServiceT>(), qos)
  {}

  // Requests still pending are destroyed with the map: their callbacks do not run, and futures
  // still held by callers report a broken promise.
  ~Client() override {}

  /// Sends the request; the future completes when the client's group is
  /// executed after the response arrived.
  FutureAndRequestId
  async_send_request(SharedRequest request)
  {
    // The future has to be taken before the promise is moved into the map, because a moved-from
    // promise has no shared state left. The request is dereferenced here, so it must not be null.
    Promise promise;
    auto future = promise.get_future();
    auto req_id = async_send_request_impl(*request, std::move(promise));
    return FutureAndRequestId(std::move(future), req_id);
  }

  /// Sends the request; `cb` runs with the completed future in the client's group.
  template<
    typename CallbackT,
    typename std::enable_if<
      std::is_invocable_v<std::decay_t<CallbackT> &, SharedFuture>, int>::type = 0>
  SharedFutureAndRequestId
  async_send_request(SharedRequest request, CallbackT && cb)
  {
    // The shared future is copied into the stored tuple and also returned, so the callback and the
    // caller can both read the same response. Storing it beside the promise lets the response
    // handler pass it on without asking the promise for a future again, which is allowed only
    // once.
    Promise promise;
    auto shared_future = promise.get_future().share();
    auto req_id = async_send_request_impl(
      *request,
      std::make_tuple(
        CallbackType{std::forward<CallbackT>(cb)}, shared_future, std::move(promise)));
    return SharedFutureAndRequestId{std::move(shared_future), req_id};
  }

  /// As above; the future also holds the request.
  template<
    typename CallbackT,
    typename std::enable_if<
      !std::is_invocable_v<std::decay_t<CallbackT> &, SharedFuture> &&
      std::is_invocable_v<std::decay_t<CallbackT> &, SharedFutureWithRequest>, int>::type = 0>
  SharedFutureWithRequestAndRequestId
  async_send_request(SharedRequest request, CallbackT && cb)
  {
    // A callback that accepts both future types, such as a generic lambda, is taken by the
    // overload above; the negated condition keeps the call unambiguous. The pair will hold the
    // caller's own request object, not the copy that is sent, so changes the caller makes to it
    // after sending are visible there.
    PromiseWithRequest promise;
    auto shared_future = promise.get_future().share();
    auto req_id = async_send_request_impl(
      *request,
      std::make_tuple(
        CallbackWithRequestType{std::forward<CallbackT>(cb)}, request, shared_future,
        std::move(promise)));
    return SharedFutureWithRequestAndRequestId{std::move(shared_future), req_id};
  }

  /// Forgets a pending request: its future is abandoned (broken promise).
  bool
  remove_pending_request(int64_t request_id)
  {
    // Returns false if the number is unknown, which includes a request already answered or pruned.
    // A stored callback is dropped without being run, and a response that arrives later is
    // ignored.
    std::lock_guard<std::mutex> guard(pending_requests_mutex_);
    return pending_requests_.erase(request_id) != 0u;
  }

  // Only the id is used, and the handle stays with the caller. If the request was still pending, a
  // get() on that handle's future then throws std::future_error.
  bool remove_pending_request(const FutureAndRequestId & future)
  {
    return remove_pending_request(future.request_id);
  }

  bool remove_pending_request(const SharedFutureAndRequestId & future)
  {
    return remove_pending_request(future.request_id);
  }

  bool remove_pending_request(const SharedFutureWithRequestAndRequestId & future)
  {
    return remove_pending_request(future.request_id);
  }

  /// Forgets every pending request; returns how many there were.
  size_t
  prune_pending_requests()
  {
    std::lock_guard<std::mutex> guard(pending_requests_mutex_);
    // The size has to be read before clear(), as it is the return value.
    auto ret = pending_requests_.size();
    pending_requests_.clear();
    return ret;
  }

  /// Forgets the requests sent before `time_point`; returns how many.
  template<typename AllocatorT = std::allocator<int64_t>>
  size_t
  prune_requests_older_than(
    std::chrono::time_point<std::chrono::system_clock> time_point,
    std::vector<int64_t, AllocatorT> * pruned_requests = nullptr)
  {
    // The comparison is strict: with entries sent at 10 s, 20 s and 30 s and a time point of 20 s,
    // only the first is removed and the result is 1. Times are those of the system clock, so an
    // adjustment of that clock shifts which entries count as old.
    std::lock_guard<std::mutex> guard(pending_requests_mutex_);
    size_t count = 0;
    for (auto it = pending_requests_.begin(); it != pending_requests_.end(); ) {
      if (it->second.first < time_point) {
        if (pruned_requests) {
          // Ids are appended, so what the vector held before the call stays in it. This must come
          // before the erase, which invalidates the iterator.
          pruned_requests->push_back(it->first);
        }
        // erase() returns the following element, so the iterator is advanced by hand only in the
        // other branch; doing both would skip an entry.
        it = pending_requests_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    return count;
  }

  /// Requests waiting for their response.
  size_t
  get_number_of_pending_requests()
  {
    std::lock_guard<std::mutex> guard(pending_requests_mutex_);
    return pending_requests_.size();
  }

protected:
  using CallbackTypeValueVariant = std::tuple<CallbackType, SharedFuture, Promise>;
  using CallbackWithRequestTypeValueVariant = std::tuple<
    CallbackWithRequestType, SharedRequest, SharedFutureWithRequest, PromiseWithRequest>;
  using CallbackInfoVariant = std::variant<
    std::promise<SharedResponse>,
    CallbackTypeValueVariant,
    CallbackWithRequestTypeValueVariant>;

  int64_t
  async_send_request_impl(const Request & request, CallbackInfoVariant value)
  {
    // The request is copied, as serialization would: the caller may reuse it.
    auto copy = std::make_shared<Request>(request);
    // The lock covers both the send and the insertion. Otherwise another thread could handle a
    // fast response before its entry exists, and the response would be dropped as unknown. In
    // return, the send must not call handle_response_erased on this thread, since the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(pending_requests_mutex_);
    int64_t sequence_number = send_request_erased(std::move(copy));
    // try_emplace does not replace an existing entry, so sequence numbers must be unique among the
    // pending requests of this client. If the send throws, this line is not reached and nothing is
    // recorded.
    pending_requests_.try_emplace(
      sequence_number,
      std::make_pair(std::chrono::system_clock::now(), std::move(value)));
    return sequence_number;
  }

  std::shared_ptr<void>
  clone_request_erased(const void * request) const override
  {
    // The cast is unchecked; it holds because async_send_request_impl passes a Request to the
    // base. This can run while the pending-request mutex is held, so it must not lock it.
    return std::make_shared<Request>(*static_cast<const Request *>(request));
  }

  void
  handle_response_erased(
    const rmw_request_id_t & request_header, const std::shared_ptr<void> & response) override
  {
    // Declared outside the locked block so that the entry outlives the lock. The optional starts
    // empty, which avoids building a promise that would be overwritten at once.
    std::optional<CallbackInfoVariant> value;
    {
      std::lock_guard<std::mutex> lock(pending_requests_mutex_);
      auto it = pending_requests_.find(request_header.sequence_number);
      if (it == pending_requests_.end()) {
        // Pruned, or a second server answered: nobody waits for it.
        return;
      }
      // Taking the entry out before unlocking ensures that one request is completed once, even if
      // two responses with its number are handled at the same time. With the lock released, the
      // callback is free to send or prune requests on this client.
      value.emplace(std::move(it->second.second));
      pending_requests_.erase(it);
    }
    auto typed_response = std::static_pointer_cast<Response>(response);
    // No callback was given for this alternative, so completing the promise is all that wakes the
    // caller.
    if (std::holds_alternative<Promise>(*value)) {
      std::get<Promise>(*value).set_value(std::move(typed_response));
    } else if (std::holds_alternative<CallbackTypeValueVariant>(*value)) {
      auto & inner = std::get<CallbackTypeValueVariant>(*value);
      const auto & callback = std::get<CallbackType>(inner);
      auto & promise = std::get<Promise>(inner);
      auto & future = std::get<SharedFuture>(inner);
      // The promise is completed before the callback runs; in the opposite order, a get() inside
      // the callback would wait for a value that this same thread has yet to set.
      promise.set_value(std::move(typed_response));
      callback(std::move(future));
    } else if (std::holds_alternative<CallbackWithRequestTypeValueVariant>(*value)) {
      auto & inner = std::get<CallbackWithRequestTypeValueVariant>(*value);
      const auto & callback = std::get<CallbackWithRequestType>(inner);
      auto & promise = std::get<PromiseWithRequest>(inner);
      auto & future = std::get<SharedFutureWithRequest>(inner);
      auto & request = std::get<SharedRequest>(inner);
      // The stored request pointer moves into the pair, so request and response reach the callback
      // through one future. As above, the value is set before the call.
      promise.set_value(std::make_pair(std::move(request), std::move(typed_response)));
      callback(std::move(future));
    }
  }

private:
  RCLCPP_DISABLE_COPY(Client)

  std::unordered_map<
    int64_t,
    std::pair<std::chrono::time_point<std::chrono::system_clock>, CallbackInfoVariant>>
  pending_requests_;
  // Guards pending_requests_. It is not held while a promise is completed or a user callback runs.
  std::mutex pending_requests_mutex_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
