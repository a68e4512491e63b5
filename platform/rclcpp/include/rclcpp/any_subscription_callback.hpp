#ifndef RCLCPP__ANY_SUBSCRIPTION_CALLBACK_HPP_
#define RCLCPP__ANY_SUBSCRIPTION_CALLBACK_HPP_

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "rclcpp/message_info.hpp"

namespace rclcpp
{

namespace detail
{
template<typename>
struct dependent_false : std::false_type {};
}  // namespace detail

/// Holds a subscription callback of any of the accepted signatures and calls
/// it with a received message: const T&, std::unique_ptr<T>,
/// std::shared_ptr<T>, std::shared_ptr<const T> (by value or const
/// reference), each optionally followed by const rclcpp::MessageInfo&.
/// Shared-const callbacks get the message without a copy; the others get
/// their own copy, as a callback that may modify its message must.
template<typename MessageT, typename AllocatorT = std::allocator<void>>
class AnySubscriptionCallback
{
public:
  using ConstRefCallback = std::function<void (const MessageT &)>;
  using ConstRefWithInfoCallback = std::function<void (const MessageT &, const rclcpp::MessageInfo &)>;
  using UniquePtrCallback = std::function<void (std::unique_ptr<MessageT>)>;
  using UniquePtrWithInfoCallback =
    std::function<void (std::unique_ptr<MessageT>, const rclcpp::MessageInfo &)>;
  using SharedConstPtrCallback = std::function<void (std::shared_ptr<const MessageT>)>;
  using SharedConstPtrWithInfoCallback =
    std::function<void (std::shared_ptr<const MessageT>, const rclcpp::MessageInfo &)>;
  using SharedPtrCallback = std::function<void (std::shared_ptr<MessageT>)>;
  using SharedPtrWithInfoCallback =
    std::function<void (std::shared_ptr<MessageT>, const rclcpp::MessageInfo &)>;

  using variant_type = std::variant<
    std::monostate,
    ConstRefCallback, ConstRefWithInfoCallback,
    UniquePtrCallback, UniquePtrWithInfoCallback,
    SharedConstPtrCallback, SharedConstPtrWithInfoCallback,
    SharedPtrCallback, SharedPtrWithInfoCallback>;

  AnySubscriptionCallback() = default;

  explicit AnySubscriptionCallback(const AllocatorT &) {}

  template<typename CallbackT>
  AnySubscriptionCallback<MessageT, AllocatorT>
  set(CallbackT callback)
  {
    using F = std::decay_t<CallbackT>;
    using Info = const rclcpp::MessageInfo &;
    if constexpr (std::is_invocable_v<F &, const std::shared_ptr<const MessageT> &, Info>) {
      callback_ = SharedConstPtrWithInfoCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, std::shared_ptr<MessageT> &, Info>) {
      callback_ = SharedPtrWithInfoCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, std::unique_ptr<MessageT> &&, Info>) {
      callback_ = UniquePtrWithInfoCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, const MessageT &, Info>) {
      callback_ = ConstRefWithInfoCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, const std::shared_ptr<const MessageT> &>) {
      callback_ = SharedConstPtrCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, std::shared_ptr<MessageT> &>) {
      callback_ = SharedPtrCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, std::unique_ptr<MessageT> &&>) {
      callback_ = UniquePtrCallback(std::move(callback));
    } else if constexpr (std::is_invocable_v<F &, const MessageT &>) {
      callback_ = ConstRefCallback(std::move(callback));
    } else {
      static_assert(
        detail::dependent_false<CallbackT>::value,
        "subscription callback has none of the accepted signatures");
    }
    return *this;
  }

  bool is_set() const {return callback_.index() != 0;}

  /// Calls the callback with `message`.
  void
  dispatch(std::shared_ptr<const MessageT> message, const rclcpp::MessageInfo & message_info)
  {
    std::visit(
      [&](auto & cb) {
        using T = std::decay_t<decltype(cb)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          throw std::runtime_error("dispatch called on an unset AnySubscriptionCallback");
        } else if constexpr (std::is_same_v<T, ConstRefCallback>) {
          cb(*message);
        } else if constexpr (std::is_same_v<T, ConstRefWithInfoCallback>) {
          cb(*message, message_info);
        } else if constexpr (std::is_same_v<T, UniquePtrCallback>) {
          cb(std::make_unique<MessageT>(*message));
        } else if constexpr (std::is_same_v<T, UniquePtrWithInfoCallback>) {
          cb(std::make_unique<MessageT>(*message), message_info);
        } else if constexpr (std::is_same_v<T, SharedConstPtrCallback>) {
          cb(message);
        } else if constexpr (std::is_same_v<T, SharedConstPtrWithInfoCallback>) {
          cb(message, message_info);
        } else if constexpr (std::is_same_v<T, SharedPtrCallback>) {
          cb(std::make_shared<MessageT>(*message));
        } else if constexpr (std::is_same_v<T, SharedPtrWithInfoCallback>) {
          cb(std::make_shared<MessageT>(*message), message_info);
        }
      }, callback_);
  }

  const variant_type & get_variant() const {return callback_;}

private:
  variant_type callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__ANY_SUBSCRIPTION_CALLBACK_HPP_
