#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "rclcpp/init_options.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

namespace detail
{
struct RosArguments;
}  // namespace detail

/// Thrown by Context::init() on a context that is already initialized.
class RCLCPP_PUBLIC ContextAlreadyInitialized : public std::runtime_error
{
public:
  ContextAlreadyInitialized()
  : std::runtime_error("context is already initialized") {}
};

class Context;

/// Handle of a callback registered with Context::add_on_shutdown_callback()
/// or Context::add_pre_shutdown_callback().
class RCLCPP_PUBLIC ShutdownCallbackHandle
{
  friend class Context;

public:
  using ShutdownCallbackType = std::function<void ()>;

private:
  std::weak_ptr<ShutdownCallbackType> callback;
};

using OnShutdownCallbackHandle = ShutdownCallbackHandle;
using PreShutdownCallbackHandle = ShutdownCallbackHandle;

/// The state shared by every node created in one init/shutdown cycle.
///
/// A process may hold several independent contexts; they all see the same
/// in-process ROS graph, as nodes of one ROS domain do. Thread-safe.
class RCLCPP_PUBLIC Context : public std::enable_shared_from_this<Context>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)

  RCLCPP_PUBLIC
  Context();

  /// Shuts the context down if it is still valid.
  RCLCPP_PUBLIC
  virtual ~Context();

  /// Parses the ROS arguments of argv and makes the context valid.
  /// @throws ContextAlreadyInitialized if the context is valid
  /// @throws rclcpp::exceptions::RCLInvalidROSArgsError on malformed ROS arguments
  RCLCPP_PUBLIC
  virtual void
  init(int argc, char const * const * argv, const rclcpp::InitOptions & init_options = rclcpp::InitOptions());

  RCLCPP_PUBLIC
  bool is_valid() const;

  RCLCPP_PUBLIC
  const rclcpp::InitOptions & get_init_options() const;

  RCLCPP_PUBLIC
  rclcpp::InitOptions get_init_options();

  RCLCPP_PUBLIC
  size_t get_domain_id() const;

  RCLCPP_PUBLIC
  std::string shutdown_reason() const;

  /// Runs the pre-shutdown callbacks (the context is still valid while they
  /// run), then invalidates the context, runs the on-shutdown callbacks and
  /// wakes every sleep and spin of this context. Returns false if it was not
  /// valid. A shutdown called while another one runs waits for it, then
  /// returns false.
  RCLCPP_PUBLIC
  virtual bool shutdown(const std::string & reason);

  using OnShutdownCallback = OnShutdownCallbackHandle::ShutdownCallbackType;
  using PreShutdownCallback = PreShutdownCallbackHandle::ShutdownCallbackType;

  RCLCPP_PUBLIC
  virtual OnShutdownCallback on_shutdown(OnShutdownCallback callback);

  RCLCPP_PUBLIC
  virtual OnShutdownCallbackHandle add_on_shutdown_callback(OnShutdownCallback callback);

  RCLCPP_PUBLIC
  virtual bool remove_on_shutdown_callback(const OnShutdownCallbackHandle & callback_handle);

  RCLCPP_PUBLIC
  std::vector<OnShutdownCallback> get_on_shutdown_callbacks() const;

  /// Registers a callback run by shutdown() before the context is shut down.
  RCLCPP_PUBLIC
  virtual PreShutdownCallbackHandle add_pre_shutdown_callback(PreShutdownCallback callback);

  /// Removes a pre-shutdown callback; waits while the pre-shutdown callbacks run.
  RCLCPP_PUBLIC
  virtual bool remove_pre_shutdown_callback(const PreShutdownCallbackHandle & callback_handle);

  RCLCPP_PUBLIC
  std::vector<PreShutdownCallback> get_pre_shutdown_callbacks() const;

  /// Sleeps; returns early (false) when the context is or becomes shut down.
  RCLCPP_PUBLIC
  bool sleep_for(const std::chrono::nanoseconds & nanoseconds);

  RCLCPP_PUBLIC
  void interrupt_all_sleep_for();

  /// The ROS arguments (--ros-args ...) given to init(); never null after init().
  RCLCPP_PUBLIC
  std::shared_ptr<const detail::RosArguments> get_ros_arguments() const;

  /// The arguments given to init() with the ROS arguments removed.
  RCLCPP_PUBLIC
  std::vector<std::string> get_non_ros_arguments() const;

protected:
  RCLCPP_PUBLIC
  void clean_up();

private:
  RCLCPP_DISABLE_COPY(Context)

  mutable std::recursive_mutex init_mutex_;
  std::atomic<bool> valid_{false};
  rclcpp::InitOptions init_options_;
  std::string shutdown_reason_;
  std::shared_ptr<const detail::RosArguments> ros_arguments_;
  std::vector<std::string> non_ros_arguments_;

  mutable std::mutex on_shutdown_callbacks_mutex_;
  std::vector<std::shared_ptr<OnShutdownCallback>> on_shutdown_callbacks_;

  // Held by shutdown() while it runs the pre-shutdown callbacks and
  // invalidates the context.
  std::recursive_mutex shutdown_mutex_;
  mutable std::mutex pre_shutdown_callbacks_mutex_;
  std::vector<std::shared_ptr<PreShutdownCallback>> pre_shutdown_callbacks_;

  std::mutex interrupt_mutex_;
  std::condition_variable interrupt_condition_variable_;
};

/// Every context of the process that is currently initialized.
RCLCPP_PUBLIC
std::vector<Context::SharedPtr> get_contexts();

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
