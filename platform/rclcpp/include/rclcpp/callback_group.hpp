#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/client.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

enum class CallbackGroupType
{
  MutuallyExclusive,
  Reentrant
};

/// A set of entities whose callbacks an executor runs under one policy:
/// mutually exclusive (at most one of them at a time) or reentrant (any
/// number at once). The group holds its entities weakly: an entity lives as
/// long as its owner keeps it. Thread-safe.
class RCLCPP_PUBLIC CallbackGroup : public std::enable_shared_from_this<CallbackGroup>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  RCLCPP_PUBLIC
  explicit CallbackGroup(
    CallbackGroupType group_type,
    bool automatically_add_to_executor_with_node = true);

  RCLCPP_PUBLIC
  ~CallbackGroup();

  template<typename Function>
  rclcpp::SubscriptionBase::SharedPtr
  find_subscription_ptrs_if(Function func) const
  {
    return _find_ptrs_if_impl<rclcpp::SubscriptionBase, Function>(func, subscription_ptrs_);
  }

  template<typename Function>
  rclcpp::TimerBase::SharedPtr
  find_timer_ptrs_if(Function func) const
  {
    return _find_ptrs_if_impl<rclcpp::TimerBase, Function>(func, timer_ptrs_);
  }

  template<typename Function>
  rclcpp::ServiceBase::SharedPtr
  find_service_ptrs_if(Function func) const
  {
    return _find_ptrs_if_impl<rclcpp::ServiceBase, Function>(func, service_ptrs_);
  }

  template<typename Function>
  rclcpp::ClientBase::SharedPtr
  find_client_ptrs_if(Function func) const
  {
    return _find_ptrs_if_impl<rclcpp::ClientBase, Function>(func, client_ptrs_);
  }

  /// False while a callback of a mutually exclusive group runs.
  RCLCPP_PUBLIC
  std::atomic_bool &
  can_be_taken_from();

  RCLCPP_PUBLIC
  const CallbackGroupType &
  type() const;

  RCLCPP_PUBLIC
  void collect_all_ptrs(
    std::function<void(const rclcpp::SubscriptionBase::SharedPtr &)> sub_func,
    std::function<void(const rclcpp::ServiceBase::SharedPtr &)> service_func,
    std::function<void(const rclcpp::ClientBase::SharedPtr &)> client_func,
    std::function<void(const rclcpp::TimerBase::SharedPtr &)> timer_func) const;

  /// True while the group is added to an executor.
  RCLCPP_PUBLIC
  std::atomic_bool &
  get_associated_with_executor_atomic();

  RCLCPP_PUBLIC
  bool
  automatically_add_to_executor_with_node() const;

  /// Number of live entities in the group.
  RCLCPP_PUBLIC
  size_t
  size() const;

  // --- Used by the node interfaces and executors of this library. ---

  RCLCPP_PUBLIC
  void add_publisher(const rclcpp::PublisherBase::SharedPtr publisher_ptr);
  RCLCPP_PUBLIC
  void add_subscription(const rclcpp::SubscriptionBase::SharedPtr subscription_ptr);
  RCLCPP_PUBLIC
  void add_timer(const rclcpp::TimerBase::SharedPtr timer_ptr);
  RCLCPP_PUBLIC
  void add_service(const rclcpp::ServiceBase::SharedPtr service_ptr);
  RCLCPP_PUBLIC
  void add_client(const rclcpp::ClientBase::SharedPtr client_ptr);
  /// Any other executable entity (action servers and clients build on this).
  RCLCPP_PUBLIC
  void add_executable(const std::shared_ptr<detail::Executable> & executable);

  /// Appends the live executables of the group to `out`, dropping dead ones.
  RCLCPP_PUBLIC
  void collect_executables(std::vector<std::shared_ptr<detail::Executable>> & out);

  /// The executor's wake-up while the group is added to one (else null).
  RCLCPP_PUBLIC
  void set_executor_wake_signal(std::shared_ptr<detail::WakeSignal> signal);

  /// Wakes the executor serving the group, if any.
  RCLCPP_PUBLIC
  void trigger_notify_guard_condition();

protected:
  RCLCPP_DISABLE_COPY(CallbackGroup)

  template<typename TypeT, typename Function>
  typename TypeT::SharedPtr _find_ptrs_if_impl(
    Function func, const std::vector<typename TypeT::WeakPtr> & vect_ptrs) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto & weak_ptr : vect_ptrs) {
      auto ref_ptr = weak_ptr.lock();
      if (ref_ptr && func(ref_ptr)) {
        return ref_ptr;
      }
    }
    return typename TypeT::SharedPtr();
  }

  void attach(const std::shared_ptr<detail::Executable> & executable);

  CallbackGroupType type_;
  mutable std::mutex mutex_;
  std::atomic_bool associated_with_executor_;
  std::vector<rclcpp::SubscriptionBase::WeakPtr> subscription_ptrs_;
  std::vector<rclcpp::TimerBase::WeakPtr> timer_ptrs_;
  std::vector<rclcpp::ServiceBase::WeakPtr> service_ptrs_;
  std::vector<rclcpp::ClientBase::WeakPtr> client_ptrs_;
  std::vector<std::weak_ptr<detail::Executable>> executables_;
  std::atomic_bool can_be_taken_from_;
  const bool automatically_add_to_executor_with_node_;
  std::shared_ptr<detail::WakeSignal> wake_signal_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
