/*
 * Finds ready work in the registered callback groups, claims it and runs it, on one thread or on a
 * pool. Nodes and groups are registered under entities_mutex_; each spin variant passes
 * begin_spin(), then repeatedly claims an entity under wait_mutex_ and executes it with that mutex
 * released. wait_mutex_ is taken before entities_mutex_ where both are held. When nothing is
 * ready, the thread sleeps on wake_signal_, which registration changes, cancel(), context shutdown
 * and released groups notify.
 */
#include "rclcpp/executor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rclcpp/executors.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/memory_strategy.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

namespace
{

/// Resets the spinning flag however the spin ends.
class SpinningGuard
{
public:
  explicit SpinningGuard(std::atomic_bool & flag)
  : flag_(flag) {}
  ~SpinningGuard() {flag_.store(false);}

private:
  std::atomic_bool & flag_;
};

// Upper bound for one sleep when no entity asks for an earlier look; the wait loop then simply
// scans again.
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(1);

}  // namespace

Executor::Executor(const ExecutorOptions & options)
: spinning(false),
  context_(options.context ? options.context : contexts::get_global_default_context()),
  wake_signal_(std::make_shared<detail::WakeSignal>()),
  memory_strategy_(options.memory_strategy)
{
  // The shutdown callback holds the signal weakly, so it does nothing if it runs after this
  // executor and its signal are gone.
  std::weak_ptr<detail::WakeSignal> weak_signal = wake_signal_;
  shutdown_callback_handle_ = context_->add_on_shutdown_callback(
    [weak_signal]() {
      if (auto signal = weak_signal.lock()) {
        signal->notify();
      }
    });
}

// Clears the association flags so that surviving groups and nodes can be added to another
// executor, and detaches them from this one's wake signal and callback.
Executor::~Executor()
{
  std::lock_guard<std::mutex> lock(entities_mutex_);
  for (auto & entry : groups_) {
    if (auto group = entry.group.lock()) {
      group->set_executor_wake_signal(nullptr);
      group->get_associated_with_executor_atomic().store(false);
    }
  }
  groups_.clear();
  for (auto & weak_node : nodes_) {
    if (auto node = weak_node.lock()) {
      node->get_notify_guard_condition().set_on_trigger_callback(nullptr);
      node->get_associated_with_executor_atomic().store(false);
    }
  }
  nodes_.clear();
  context_->remove_on_shutdown_callback(shutdown_callback_handle_);
}

// The caller must hold entities_mutex_. The exchange tests and claims the group in one step, so
// two executors can't both get it. A group that is already taken is an error when added by hand,
// but is skipped when it comes in with its node.
void Executor::associate_group_locked(
  const rclcpp::CallbackGroup::SharedPtr & group,
  const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr & node, bool from_node)
{
  if (group->get_associated_with_executor_atomic().exchange(true)) {
    if (from_node) {
      return;  // Added elsewhere by hand meanwhile: that executor serves it.
    }
    throw std::runtime_error("Callback group has already been added to an executor.");
  }
  groups_.push_back(GroupEntry{group, node, from_node});
  group->set_executor_wake_signal(wake_signal_);
}

void Executor::add_callback_group(
  rclcpp::CallbackGroup::SharedPtr group_ptr,
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
  bool notify)
{
  {
    std::lock_guard<std::mutex> lock(entities_mutex_);
    associate_group_locked(group_ptr, node_ptr, false);
  }
  if (notify) {
    wake();
  }
}

std::vector<rclcpp::CallbackGroup::WeakPtr> Executor::get_all_callback_groups()
{
  std::lock_guard<std::mutex> lock(entities_mutex_);
  std::vector<rclcpp::CallbackGroup::WeakPtr> result;
  for (auto & entry : groups_) {
    result.push_back(entry.group);
  }
  return result;
}

std::vector<rclcpp::CallbackGroup::WeakPtr> Executor::get_manually_added_callback_groups()
{
  std::lock_guard<std::mutex> lock(entities_mutex_);
  std::vector<rclcpp::CallbackGroup::WeakPtr> result;
  for (auto & entry : groups_) {
    if (!entry.from_node) {
      result.push_back(entry.group);
    }
  }
  return result;
}

std::vector<rclcpp::CallbackGroup::WeakPtr>
Executor::get_automatically_added_callback_groups_from_nodes()
{
  std::lock_guard<std::mutex> lock(entities_mutex_);
  std::vector<rclcpp::CallbackGroup::WeakPtr> result;
  for (auto & entry : groups_) {
    if (entry.from_node) {
      result.push_back(entry.group);
    }
  }
  return result;
}

void Executor::remove_callback_group(rclcpp::CallbackGroup::SharedPtr group_ptr, bool notify)
{
  {
    std::lock_guard<std::mutex> lock(entities_mutex_);
    auto it = std::find_if(
      groups_.begin(), groups_.end(),
      [&group_ptr](const GroupEntry & entry) {return entry.group.lock() == group_ptr;});
    if (it == groups_.end()) {
      throw std::runtime_error("Callback group needs to be associated with executor.");
    }
    // The entry goes before the flag is cleared, so the group is no longer listed here once
    // another executor can claim it.
    groups_.erase(it);
    group_ptr->set_executor_wake_signal(nullptr);
    group_ptr->get_associated_with_executor_atomic().store(false);
  }
  if (notify) {
    wake();
  }
}

void Executor::add_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  // Claims the node before entities_mutex_ is taken; a node that belongs to any executor, this one
  // included, is refused and nothing is changed.
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(
      std::string("Node '") + node_ptr->get_fully_qualified_name() +
      "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(entities_mutex_);
    nodes_.push_back(node_ptr);
    node_ptr->for_each_callback_group(
      [this, &node_ptr](rclcpp::CallbackGroup::SharedPtr group) {
        if (group->automatically_add_to_executor_with_node()) {
          associate_group_locked(group, node_ptr, true);
        }
      });
  }
  // Groups the node creates later reach this executor through its guard condition.
  std::weak_ptr<detail::WakeSignal> weak_signal = wake_signal_;
  // The callback shares the flag and holds the signal weakly, so it needs no live executor.
  // Triggers counted before it was set are delivered at once, which makes the next scan look at
  // the node's groups again.
  auto changed = nodes_changed_;
  node_ptr->get_notify_guard_condition().set_on_trigger_callback(
    [weak_signal, changed](size_t) {
      changed->store(true);
      if (auto signal = weak_signal.lock()) {
        signal->notify();
      }
    });
  if (notify) {
    wake();
  }
}

void Executor::add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify)
{
  add_node(node_ptr->get_node_base_interface(), notify);
}

void Executor::remove_node(
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  {
    std::lock_guard<std::mutex> lock(entities_mutex_);
    auto it = std::find_if(
      nodes_.begin(), nodes_.end(),
      [&node_ptr](const rclcpp::node_interfaces::NodeBaseInterface::WeakPtr & weak) {
        return weak.lock() == node_ptr;
      });
    if (it == nodes_.end()) {
      throw std::runtime_error(
        std::string("Node '") + node_ptr->get_fully_qualified_name() +
        "' needs to be associated with an executor.");
    }
    nodes_.erase(it);
    // Only groups that came in with the node leave with it; those added by hand stay registered
    // until remove_callback_group(). erase() returns the next entry, hence no increment in that
    // branch.
    for (auto g = groups_.begin(); g != groups_.end(); ) {
      auto owner = g->node.lock();
      if (g->from_node && owner == node_ptr) {
        if (auto group = g->group.lock()) {
          group->set_executor_wake_signal(nullptr);
          group->get_associated_with_executor_atomic().store(false);
        }
        g = groups_.erase(g);
      } else {
        ++g;
      }
    }
    node_ptr->get_notify_guard_condition().set_on_trigger_callback(nullptr);
    node_ptr->get_associated_with_executor_atomic().store(false);
  }
  if (notify) {
    wake();
  }
}

void Executor::remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify)
{
  remove_node(node_ptr->get_node_base_interface(), notify);
}

// The node belongs to this executor only for the call and is taken out again even when a callback
// throws. It must not be associated beforehand, or add_node() throws. No wake is needed because
// this same thread goes on to spin.
void Executor::spin_node_once_nanoseconds(
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node, std::chrono::nanoseconds timeout)
{
  add_node(node, false);
  try {
    spin_once(timeout);
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node)
{
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(std::shared_ptr<rclcpp::Node> node)
{
  spin_node_some(node->get_node_base_interface());
}

void Executor::spin_some(std::chrono::nanoseconds max_duration)
{
  spin_some_impl(max_duration, false);
}

void Executor::spin_all(std::chrono::nanoseconds max_duration)
{
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  spin_some_impl(max_duration, true);
}

// Runs what is ready without waiting for more. The time limit is checked only between executions:
// with 10 ms allowed and callbacks of 8 ms, the second starts at 8 ms and ends near 16. A
// max_duration of zero means no limit, so an exhaustive run then lasts until nothing is ready, or
// until cancel or shutdown.
void Executor::spin_some_impl(std::chrono::nanoseconds max_duration, bool exhaustive)
{
  if (!begin_spin("spin_some")) {
    return;
  }
  SpinningGuard guard(spinning);
  const auto start = std::chrono::steady_clock::now();
  auto time_left = [&]() {
      return max_duration == std::chrono::nanoseconds::zero() ||
             std::chrono::steady_clock::now() - start < max_duration;
    };
  // Without `exhaustive`, each entity that has work runs once.
  std::vector<detail::Executable *> done;
  while (rclcpp::ok(context_) && spinning.load() && time_left()) {
    AnyExecutable any_exec;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      got = get_next_ready_executable(any_exec, nullptr, exhaustive ? nullptr : &done);
    }
    if (!got) {
      break;
    }
    done.push_back(any_exec.executable.get());
    execute_any_executable(any_exec);
  }
}

// Runs at most one entity. A timeout of zero scans once without sleeping, and a negative one waits
// without a deadline. The lock ends before execution, so the callback doesn't run under
// wait_mutex_.
void Executor::spin_once(std::chrono::nanoseconds timeout)
{
  if (!begin_spin("spin_once")) {
    return;
  }
  SpinningGuard guard(spinning);
  AnyExecutable any_exec;
  bool got = false;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    got = get_next_executable(any_exec, timeout);
  }
  if (got) {
    execute_any_executable(any_exec);
  }
}

FutureReturnCode Executor::spin_until_complete_impl(
  const std::function<bool()> & is_complete, std::chrono::nanoseconds timeout)
{
  // Tested before begin_spin(), so a completed future yields SUCCESS even if the executor is
  // already spinning, and a pending cancel is not used up.
  if (is_complete()) {
    return FutureReturnCode::SUCCESS;
  }
  if (!begin_spin("spin_until_future_complete")) {
    return FutureReturnCode::INTERRUPTED;
  }
  SpinningGuard guard(spinning);
  const auto start = std::chrono::steady_clock::now();
  const auto end = timeout < std::chrono::nanoseconds::zero() ?
    std::chrono::steady_clock::time_point::max() : start + timeout;
  // A future completed by another thread wakes nobody: bounded waits notice it.
  const std::chrono::nanoseconds slice = std::chrono::milliseconds(10);
  while (rclcpp::ok(context_) && spinning.load()) {
    auto now = std::chrono::steady_clock::now();
    // Each wait is the slice or the time left, whichever is shorter. With a timeout of 25 ms and
    // no work, the waits are about 10, 10 and 5 ms. Completion is tested before the deadline, so a
    // future that finishes during the last wait still counts as SUCCESS.
    auto wait = end == std::chrono::steady_clock::time_point::max() ? slice :
      std::min<std::chrono::nanoseconds>(slice, std::max<std::chrono::nanoseconds>(
        std::chrono::nanoseconds::zero(), end - now));
    AnyExecutable any_exec;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      got = get_next_executable(any_exec, wait);
    }
    if (got) {
      execute_any_executable(any_exec);
    }
    if (is_complete()) {
      return FutureReturnCode::SUCCESS;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return FutureReturnCode::TIMEOUT;
    }
  }
  return FutureReturnCode::INTERRUPTED;
}

// Checks and sets the state under the mutex that cancel() also takes, so a cancel either stops the
// running spin or is remembered for the next. A remembered cancel is used up here: false tells the
// caller to return without spinning. After true, the caller must create a SpinningGuard, or later
// spins would throw.
bool Executor::begin_spin(const char * what)
{
  std::lock_guard<std::mutex> lock(spin_state_mutex_);
  if (spinning.load()) {
    throw std::runtime_error(std::string(what) + "() called while already spinning");
  }
  if (cancel_pending_) {
    cancel_pending_ = false;
    return false;
  }
  spinning.store(true);
  return true;
}

void Executor::cancel()
{
  {
    std::lock_guard<std::mutex> lock(spin_state_mutex_);
    // Nothing spins (yet): the owner of a spinning thread may cancel before
    // that thread got to spin(), and the spin it then starts must not run on.
    if (!spinning.exchange(false)) {
      cancel_pending_ = true;
    }
  }
  // Clearing the flag doesn't end a sleep, so the waiting thread is woken to see it.
  wake();
}

void Executor::set_memory_strategy(memory_strategy::MemoryStrategy::SharedPtr memory_strategy)
{
  if (memory_strategy == nullptr) {
    throw std::runtime_error("Received NULL memory strategy in executor.");
  }
  memory_strategy_ = std::move(memory_strategy);
}

bool Executor::is_spinning()
{
  return spinning.load();
}

void Executor::wake()
{
  wake_signal_->notify();
}

// The flag is cleared before the nodes are walked, so a change that arrives during the walk sets
// it again and is handled by the next scan. Groups that already belong to an executor are passed
// over, which also prevents duplicate entries.
void Executor::refresh_node_groups()
{
  if (!nodes_changed_->exchange(false)) {
    return;
  }
  std::lock_guard<std::mutex> lock(entities_mutex_);
  nodes_.erase(
    std::remove_if(
      nodes_.begin(), nodes_.end(),
      [](const rclcpp::node_interfaces::NodeBaseInterface::WeakPtr & w) {return w.expired();}),
    nodes_.end());
  for (auto & weak_node : nodes_) {
    auto node = weak_node.lock();
    if (!node) {
      continue;
    }
    node->for_each_callback_group(
      [this, &node](rclcpp::CallbackGroup::SharedPtr group) {
        if (group->automatically_add_to_executor_with_node() &&
          !group->get_associated_with_executor_atomic().load())
        {
          associate_group_locked(group, node, true);
        }
      });
  }
}

// The caller must hold wait_mutex_, since the scratch vectors are shared between calls. On success
// the entity is already claimed and its mutually exclusive group is closed, so the caller must
// pass the result to execute_any_executable() or the group stays blocked.
bool Executor::get_next_ready_executable(
  AnyExecutable & any_executable, std::chrono::nanoseconds * wait_hint,
  const std::vector<detail::Executable *> * exclude)
{
  refresh_node_groups();
  // Strong pointers are collected so that groups stay alive while they are scanned without
  // entities_mutex_; they are dropped again before returning.
  scratch_groups_.clear();
  {
    std::lock_guard<std::mutex> lock(entities_mutex_);
    bool dead = false;
    for (auto & entry : groups_) {
      if (auto group = entry.group.lock()) {
        scratch_groups_.push_back(std::move(group));
      } else {
        dead = true;
      }
    }
    if (dead) {
      groups_.erase(
        std::remove_if(
          groups_.begin(), groups_.end(),
          [](const GroupEntry & e) {return e.group.expired();}),
        groups_.end());
    }
  }
  std::chrono::nanoseconds hint = kMaxWait;
  bool found = false;
  // A few rounds: a reentrant group's work may be taken by nobody else, but
  // a timer can stop being due between the probe and the claim.
  for (int round = 0; round < 8 && !found; ++round) {
    std::shared_ptr<detail::Executable> best;
    rclcpp::CallbackGroup::SharedPtr best_group;
    uint64_t best_served = std::numeric_limits<uint64_t>::max();
    for (auto & group : scratch_groups_) {
      // A closed group is running something on another thread, so its entities aren't probed.
      if (group->type() == CallbackGroupType::MutuallyExclusive &&
        !group->can_be_taken_from().load())
      {
        continue;
      }
      scratch_executables_.clear();
      group->collect_executables(scratch_executables_);
      for (auto & executable : scratch_executables_) {
        if (exclude &&
          std::find(exclude->begin(), exclude->end(), executable.get()) != exclude->end())
        {
          continue;
        }
        // Least recently served first, so no busy entity starves the others.
        const uint64_t served = executable->last_served.load();
        // has_work() comes first in the condition so that every probed entity can shorten the
        // hint, not just the better candidates. With last_served values 5, 2 and 9 among entities
        // with work, the one with 2 wins; on a tie the first one found stays.
        if (executable->has_work(hint) && (!best || served < best_served)) {
          best = executable;
          best_group = group;
          best_served = served;
        }
      }
    }
    scratch_executables_.clear();
    if (!best) {
      break;
    }
    const bool exclusive = best_group->type() == CallbackGroupType::MutuallyExclusive;
    if (exclusive) {
      // The group was open during the probe but may have been closed since. Only the caller that
      // flips the flag from true to false owns the group; a loser starts another round.
      bool expected = true;
      if (!best_group->can_be_taken_from().compare_exchange_strong(expected, false)) {
        continue;
      }
    }
    if (!best->take(any_executable.work)) {
      // Nothing will be executed, so no Release would reopen the group; it has to be done here.
      if (exclusive) {
        best_group->can_be_taken_from().store(true);
      }
      continue;
    }
    // The counter grows with each claim, so this entity now ranks behind those served earlier.
    best->last_served.store(++serve_counter_);
    any_executable.executable = std::move(best);
    any_executable.callback_group = std::move(best_group);
    found = true;
  }
  scratch_groups_.clear();
  if (wait_hint) {
    *wait_hint = std::min(*wait_hint, hint);
  }
  return found;
}

bool Executor::get_next_executable(AnyExecutable & any_executable, std::chrono::nanoseconds timeout)
{
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = timeout < std::chrono::nanoseconds::zero() ?
    std::chrono::steady_clock::time_point::max() : start + timeout;
  while (true) {
    // The generation is read before the scan. If it is 7 here and work arrives during the scan,
    // the counter moves to 8 and wait_until() returns at once instead of sleeping through the
    // notification.
    const uint64_t seen = wake_signal_->generation();
    std::chrono::nanoseconds hint = kMaxWait;
    if (get_next_ready_executable(any_executable, &hint)) {
      return true;
    }
    if (!spinning.load() || !rclcpp::ok(context_)) {
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    // With 50 ms left and a hint of 20 ms, the thread sleeps 20 ms and scans again. A negative
    // hint is raised to zero, which means an immediate rescan.
    auto wake_at = now + std::max(hint, std::chrono::nanoseconds::zero());
    wake_signal_->wait_until(seen, std::min(deadline, wake_at));
  }
}

void Executor::execute_any_executable(AnyExecutable & any_exec)
{
  if (!any_exec.executable) {
    return;
  }
  // A destructor does the clean-up so that it also happens when the callback throws; otherwise the
  // group would stay closed for good. The entity is released and its data dropped before the group
  // reopens, so the next thread to claim the group doesn't overlap with that.
  struct Release
  {
    AnyExecutable & exec;
    Executor & executor;
    ~Release()
    {
      exec.executable->release();
      exec.work = detail::TakenWork{};
      if (exec.callback_group &&
        exec.callback_group->type() == CallbackGroupType::MutuallyExclusive)
      {
        exec.callback_group->can_be_taken_from().store(true);
        if (executor.notify_on_release_) {
          // Another pool thread may wait for this group to be free.
          executor.wake();
        }
      }
    }
  } release{any_exec, *this};
  any_exec.executable->execute(any_exec.work);
}

// ---------------------------------------------------------------- executors

namespace executors
{

SingleThreadedExecutor::SingleThreadedExecutor(const rclcpp::ExecutorOptions & options)
: rclcpp::Executor(options)
{}

SingleThreadedExecutor::~SingleThreadedExecutor() = default;

void SingleThreadedExecutor::spin()
{
  if (!begin_spin("spin")) {
    return;
  }
  SpinningGuard guard(spinning);
  while (rclcpp::ok(this->context_) && spinning.load()) {
    AnyExecutable any_executable;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      // A negative timeout waits without a deadline, so a false result means that cancel or
      // shutdown ended the wait, and the loop condition then stops the spin.
      got = get_next_executable(any_executable, std::chrono::nanoseconds(-1));
    }
    if (got) {
      execute_any_executable(any_executable);
    }
  }
}

StaticSingleThreadedExecutor::StaticSingleThreadedExecutor(const rclcpp::ExecutorOptions & options)
: SingleThreadedExecutor(options)
{}

StaticSingleThreadedExecutor::~StaticSingleThreadedExecutor() = default;

MultiThreadedExecutor::MultiThreadedExecutor(
  const rclcpp::ExecutorOptions & options,
  size_t number_of_threads,
  bool yield_before_execute,
  std::chrono::nanoseconds next_exec_timeout)
: rclcpp::Executor(options),
  yield_before_execute_(yield_before_execute),
  next_exec_timeout_(next_exec_timeout)
{
  // Zero asks for a default of at least two threads, which also covers hardware_concurrency()
  // returning 0 for unknown. An explicit 1 is kept.
  number_of_threads_ = number_of_threads > 0 ?
    number_of_threads : std::max(std::thread::hardware_concurrency(), 2U);
  // A waiting thread may have skipped a closed group during its scan, so reopening one must wake
  // it to scan again.
  notify_on_release_ = true;
}

MultiThreadedExecutor::~MultiThreadedExecutor() = default;

void MultiThreadedExecutor::spin()
{
  if (!begin_spin("spin")) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(exception_mutex_);
    exception_ = nullptr;
  }
  std::vector<std::thread> threads;
  {
    SpinningGuard guard(spinning);
    try {
      // The calling thread works too: for 4 threads, 3 are started here and the fourth share is
      // the run() call below.
      for (size_t thread_id = 0; thread_id + 1 < number_of_threads_; ++thread_id) {
        threads.emplace_back(&MultiThreadedExecutor::run, this, thread_id);
      }
    } catch (...) {
      // If a thread can't be started, the ones already running are stopped and joined first,
      // because destroying a joinable std::thread terminates the process.
      spinning.store(false);
      wake();
      for (auto & thread : threads) {
        thread.join();
      }
      throw;
    }
    run(number_of_threads_ - 1);
    for (auto & thread : threads) {
      thread.join();
    }
  }
  // Read after all threads are joined and the spinning flag is reset, so the caller can catch the
  // exception and spin again.
  std::exception_ptr exception;
  {
    std::lock_guard<std::mutex> lock(exception_mutex_);
    exception = exception_;
    exception_ = nullptr;
  }
  if (exception) {
    std::rethrow_exception(exception);
  }
}

size_t MultiThreadedExecutor::get_number_of_threads()
{
  return number_of_threads_;
}

// One thread at a time holds wait_mutex_ to scan or sleep while the others queue for it or
// execute. It is released before execution, so the next thread can look for work in the meantime.
// Exceptions are stored here because one that leaves a std::thread's function would terminate the
// process.
void MultiThreadedExecutor::run(size_t)
{
  try {
    while (rclcpp::ok(this->context_) && spinning.load()) {
      AnyExecutable any_exec;
      {
        std::lock_guard<std::mutex> wait_lock(wait_mutex_);
        // The state may have changed while this thread queued for the mutex, so it is checked
        // again before a wait that could be long.
        if (!rclcpp::ok(this->context_) || !spinning.load()) {
          return;
        }
        if (!get_next_executable(any_exec, next_exec_timeout_)) {
          continue;
        }
      }
      if (yield_before_execute_) {
        std::this_thread::yield();
      }
      execute_any_executable(any_exec);
    }
  } catch (...) {
    // The first exception ends the spin: every thread stops, spin() rethrows it.
    {
      std::lock_guard<std::mutex> lock(exception_mutex_);
      if (!exception_) {
        exception_ = std::current_exception();
      }
    }
    spinning.store(false);
    wake();
  }
}

}  // namespace executors

// ---------------------------------------------------------------- free functions

void spin_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.spin_node_some(node_ptr);
}

void spin_some(rclcpp::Node::SharedPtr node_ptr)
{
  rclcpp::spin_some(node_ptr->get_node_base_interface());
}

void spin(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  // If spin() throws, remove_node() is skipped, but the destructor of the local executor still
  // frees the node for use elsewhere.
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_ptr);
  exec.spin();
  exec.remove_node(node_ptr);
}

void spin(rclcpp::Node::SharedPtr node_ptr)
{
  rclcpp::spin(node_ptr->get_node_base_interface());
}

std::ostream & operator<<(std::ostream & os, const FutureReturnCode & future_return_code)
{
  return os << to_string(future_return_code);
}

std::string to_string(const FutureReturnCode & future_return_code)
{
  using enum_type = std::underlying_type<FutureReturnCode>::type;
  // This text remains for a value that matches no case: an unlisted 7 gives "Unknown enum value
  // (7)".
  std::string prefix = "Unknown enum value (";
  std::string ret_as_string = std::to_string(static_cast<enum_type>(future_return_code));
  switch (future_return_code) {
    case FutureReturnCode::SUCCESS:
      prefix = "SUCCESS (";
      break;
    case FutureReturnCode::INTERRUPTED:
      prefix = "INTERRUPTED (";
      break;
    case FutureReturnCode::TIMEOUT:
      prefix = "TIMEOUT (";
      break;
  }
  return prefix + ret_as_string + ")";
}

namespace memory_strategies
{

// Each call creates a separate strategy, so executors that are given one this way don't share it.
memory_strategy::MemoryStrategy::SharedPtr create_default_strategy()
{
  return std::make_shared<memory_strategy::MemoryStrategy>();
}

}  // namespace memory_strategies
}  // namespace rclcpp
