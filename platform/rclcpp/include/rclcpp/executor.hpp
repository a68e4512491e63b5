#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/utilities.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

class Node;

/// Runs the callbacks of the callback groups added to it, directly or
/// through their nodes. A node or group is in at most one executor at a time.
/// Entities are held weakly: what their owners drop is released, what they
/// add while the executor spins is served. cancel() may be called from any
/// thread and is never lost: it ends the spin under way or, when none is,
/// the next one, which then returns at once. An exception thrown by a
/// callback ends spin() in the thread that called it.
class RCLCPP_PUBLIC Executor
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Executor)

  RCLCPP_PUBLIC
  explicit Executor(const rclcpp::ExecutorOptions & options = rclcpp::ExecutorOptions());

  /// Releases every node and group it holds.
  RCLCPP_PUBLIC
  virtual ~Executor();

  /// Runs callbacks until cancel() or shutdown of the executor's context.
  virtual void spin() = 0;

  /// @throws std::runtime_error if the group is already in an executor
  RCLCPP_PUBLIC
  virtual void
  add_callback_group(
    rclcpp::CallbackGroup::SharedPtr group_ptr,
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
    bool notify = true);

  RCLCPP_PUBLIC
  virtual std::vector<rclcpp::CallbackGroup::WeakPtr> get_all_callback_groups();

  RCLCPP_PUBLIC
  virtual std::vector<rclcpp::CallbackGroup::WeakPtr> get_manually_added_callback_groups();

  RCLCPP_PUBLIC
  virtual std::vector<rclcpp::CallbackGroup::WeakPtr>
  get_automatically_added_callback_groups_from_nodes();

  /// @throws std::runtime_error if the group is not in this executor
  RCLCPP_PUBLIC
  virtual void remove_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr, bool notify = true);

  /// Adds the node's groups that are added automatically, now and later.
  /// @throws std::runtime_error if the node is already in an executor
  RCLCPP_PUBLIC
  virtual void add_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);

  RCLCPP_PUBLIC
  virtual void add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);

  /// @throws std::runtime_error if the node is not in this executor
  RCLCPP_PUBLIC
  virtual void remove_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);

  RCLCPP_PUBLIC
  virtual void remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);

  template<typename RepT = int64_t, typename T = std::milli>
  void
  spin_node_once(
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node,
    std::chrono::duration<RepT, T> timeout = std::chrono::duration<RepT, T>(-1))
  {
    return spin_node_once_nanoseconds(
      node, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  template<typename NodeT = rclcpp::Node, typename RepT = int64_t, typename T = std::milli>
  void
  spin_node_once(
    std::shared_ptr<NodeT> node,
    std::chrono::duration<RepT, T> timeout = std::chrono::duration<RepT, T>(-1))
  {
    return spin_node_once_nanoseconds(
      node->get_node_base_interface(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  RCLCPP_PUBLIC
  void spin_node_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node);

  RCLCPP_PUBLIC
  void spin_node_some(std::shared_ptr<rclcpp::Node> node);

  /// Runs the work that is ready now (each ready entity once), without waiting.
  /// A positive max_duration bounds the time spent.
  RCLCPP_PUBLIC
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));

  /// Runs ready work until none is left or max_duration has passed.
  RCLCPP_PUBLIC
  virtual void spin_all(std::chrono::nanoseconds max_duration);

  /// Waits up to timeout (negative: without limit) for one piece of work and runs it.
  RCLCPP_PUBLIC
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  /// Spins until the future is ready (SUCCESS), the timeout passes (TIMEOUT)
  /// or the executor is canceled or its context shut down (INTERRUPTED).
  template<typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode
  spin_until_future_complete(
    const FutureT & future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
  {
    const auto timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    return spin_until_complete_impl(
      [&future]() {return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;},
      timeout_ns);
  }

  /// Makes spin() return soon; callable from any thread (and from callbacks).
  /// Called while nothing spins, it makes the next spin call (spin, spin_some,
  /// spin_all, spin_once, spin_until_future_complete) return without running
  /// anything: a thread started to spin may not have begun yet when its owner
  /// cancels it.
  RCLCPP_PUBLIC
  void cancel();

  RCLCPP_PUBLIC
  void set_memory_strategy(memory_strategy::MemoryStrategy::SharedPtr memory_strategy);

  RCLCPP_PUBLIC
  bool is_spinning();

protected:
  /// One claimed piece of work.
  struct AnyExecutable
  {
    std::shared_ptr<detail::Executable> executable;
    rclcpp::CallbackGroup::SharedPtr callback_group;
    detail::TakenWork work;
  };

  RCLCPP_PUBLIC
  void spin_node_once_nanoseconds(
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node, std::chrono::nanoseconds timeout);

  RCLCPP_PUBLIC
  FutureReturnCode spin_until_complete_impl(
    const std::function<bool()> & is_complete, std::chrono::nanoseconds timeout);

  RCLCPP_PUBLIC
  void spin_some_impl(std::chrono::nanoseconds max_duration, bool exhaustive);

  /// Claims the next ready work, waiting up to timeout (negative: no limit)
  /// for it. The caller must hold wait_mutex_ when several threads schedule.
  RCLCPP_PUBLIC
  bool get_next_executable(AnyExecutable & any_executable, std::chrono::nanoseconds timeout);

  /// Claims ready work without waiting.
  RCLCPP_PUBLIC
  bool get_next_ready_executable(
    AnyExecutable & any_executable, std::chrono::nanoseconds * wait_hint = nullptr,
    const std::vector<detail::Executable *> * exclude = nullptr);

  /// Marks the executor spinning; false (and not spinning) if a cancel()
  /// came while nothing spun, which this consumes. The spin clears the flag
  /// when it ends.
  /// @throws std::runtime_error if it already spins (`what` names the call)
  RCLCPP_PUBLIC
  bool begin_spin(const char * what);

  /// Runs claimed work and frees its group, also when the callback throws.
  RCLCPP_PUBLIC
  void execute_any_executable(AnyExecutable & any_exec);

  /// Wakes the threads waiting for work of this executor.
  RCLCPP_PUBLIC
  void wake();

  /// Whether finishing work must wake a waiting scheduler (several threads).
  bool notify_on_release_ = false;

  std::atomic_bool spinning;
  rclcpp::Context::SharedPtr context_;
  std::shared_ptr<detail::WakeSignal> wake_signal_;

  /// Serializes scheduling between the threads of one executor.
  std::mutex wait_mutex_;

private:
  RCLCPP_DISABLE_COPY(Executor)

  struct GroupEntry
  {
    rclcpp::CallbackGroup::WeakPtr group;
    rclcpp::node_interfaces::NodeBaseInterface::WeakPtr node;
    bool from_node;
  };

  void refresh_node_groups();
  void associate_group_locked(
    const rclcpp::CallbackGroup::SharedPtr & group,
    const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr & node, bool from_node);

  /// Orders cancel() against the start and end of a spin.
  std::mutex spin_state_mutex_;
  bool cancel_pending_ = false;

  std::mutex entities_mutex_;
  std::vector<GroupEntry> groups_;
  std::vector<rclcpp::node_interfaces::NodeBaseInterface::WeakPtr> nodes_;
  std::shared_ptr<std::atomic<bool>> nodes_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<rclcpp::CallbackGroup::SharedPtr> scratch_groups_;
  std::vector<std::shared_ptr<detail::Executable>> scratch_executables_;
  std::atomic<uint64_t> serve_counter_{0};
  rclcpp::OnShutdownCallbackHandle shutdown_callback_handle_;
  memory_strategy::MemoryStrategy::SharedPtr memory_strategy_;
};

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
