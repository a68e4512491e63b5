/*
 * Runs the life cycle of a context: init parses the arguments and marks it valid, shutdown marks
 * it invalid, and a later init may start it again. Contexts owned by a shared_ptr are entered in a
 * process-wide registry of weak pointers. Shutdown runs the pre-shutdown callbacks while the
 * context is still valid, clears the flag, then runs the on-shutdown callbacks and wakes sleepers
 * and graph waiters. The valid flag is atomic and read without a lock, init_mutex_ guards the
 * arguments and the shutdown reason, and each callback list has its own mutex.
 */
#include "rclcpp/context.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "detail/middleware.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/ros_arguments.hpp"
#include "rclcpp/init_options.hpp"
#include "rclcpp/logger.hpp"

namespace rclcpp
{

namespace
{

/// The initialized contexts, for the signal handler and get_contexts().
class ContextRegistry
{
public:
  void add(const Context::SharedPtr & context)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.push_back(context);
  }

  // Takes a raw pointer because the destructor calls it too, when no shared_ptr to the context can
  // be had. The weak entry has expired by then and goes through the !locked branch, as do other
  // dead entries.
  void remove(const Context * context)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.erase(
      std::remove_if(
        contexts_.begin(), contexts_.end(),
        [context](const Context::WeakPtr & weak) {
          auto locked = weak.lock();
          return !locked || locked.get() == context;
        }),
      contexts_.end());
  }

  // Hands out owning pointers, so the listed contexts stay alive for as long as the caller keeps
  // the result.
  std::vector<Context::SharedPtr> get()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Context::SharedPtr> result;
    for (const auto & weak : contexts_) {
      if (auto locked = weak.lock()) {
        result.push_back(locked);
      }
    }
    return result;
  }

private:
  std::mutex mutex_;
  std::vector<Context::WeakPtr> contexts_;
};

ContextRegistry & registry()
{
  // Allocated once and not destroyed, so a context that dies during static destruction, such as
  // the global default one, can still call remove().
  static ContextRegistry * instance = new ContextRegistry();
  return *instance;
}

}  // namespace

InitOptions::InitOptions(rcl_allocator_t allocator)
: allocator_(allocator), domain_id_(0)
{}

bool InitOptions::auto_initialize_logging() const
{
  return initialize_logging_;
}

InitOptions & InitOptions::auto_initialize_logging(bool initialize_logging)
{
  initialize_logging_ = initialize_logging;
  return *this;
}

InitOptions & InitOptions::set_domain_id(size_t domain_id)
{
  domain_id_ = domain_id;
  return *this;
}

size_t InitOptions::get_domain_id() const
{
  return domain_id_;
}

void InitOptions::use_default_domain_id()
{
  domain_id_ = 0;
}

const rcl_allocator_t & InitOptions::get_allocator() const
{
  return allocator_;
}

Context::Context()
: init_options_()
{}

Context::~Context()
{
  try {
    if (is_valid()) {
      shutdown("context destructor was called while still not shutdown");
    }
  } catch (...) {
    // A destructor must not throw.
  }
  // Needed even after shutdown() has removed the entry: a context invalidated through clean_up()
  // skips shutdown and is still listed here.
  registry().remove(this);
}

// Throws if the context is already valid. The recursive init_mutex_ is held throughout, so two
// threads cannot both initialize it.
void Context::init(int argc, char const * const * argv, const InitOptions & init_options)
{
  std::lock_guard<std::recursive_mutex> init_lock(init_mutex_);
  if (is_valid()) {
    throw rclcpp::ContextAlreadyInitialized();
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    // A null entry becomes an empty string, so later arguments keep their positions; a null argv
    // gives an empty list whatever argc says.
    args.emplace_back(argv[i] ? argv[i] : "");
  }
  auto parsed = std::make_shared<detail::RosArguments>(detail::parse_ros_arguments(args));
  if (init_options.auto_initialize_logging()) {
    rclcpp::detail::ensure_logging_initialized();
    detail::apply_log_levels(*parsed);
  }
  // Members change only from here on, so an exception from parsing or logging setup leaves the
  // earlier state in place.
  ros_arguments_ = std::move(parsed);
  non_ros_arguments_ = detail::remove_ros_arguments(args);
  init_options_ = init_options;
  shutdown_reason_.clear();
  // Set after the fields above because is_valid() takes no lock: a thread that sees true also sees
  // the finished options.
  valid_.store(true);
  try {
    registry().add(shared_from_this());
  } catch (const std::bad_weak_ptr &) {
    // A context not owned by a shared_ptr is not reachable by the signal handler.
  }
}

bool Context::is_valid() const
{
  return valid_.load();
}

const InitOptions & Context::get_init_options() const
{
  return init_options_;
}

// The non-const overload returns a copy, while the const one returns a reference whose contents
// change with the next init().
InitOptions Context::get_init_options()
{
  return init_options_;
}

size_t Context::get_domain_id() const
{
  return init_options_.get_domain_id();
}

std::string Context::shutdown_reason() const
{
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  return shutdown_reason_;
}

// Returns true only for the call that actually invalidates the context. A concurrent caller waits
// on shutdown_mutex_, then finds the context invalid and gets false, possibly before the
// on-shutdown callbacks have finished.
bool Context::shutdown(const std::string & reason)
{
  {
    std::lock_guard<std::recursive_mutex> shutting_down(shutdown_mutex_);
    if (!is_valid()) {
      return false;
    }
    // While these run the context is still valid: they may still use it.
    {
      std::lock_guard<std::mutex> lock(pre_shutdown_callbacks_mutex_);
      for (const auto & callback : pre_shutdown_callbacks_) {
        (*callback)();
      }
    }
    std::lock_guard<std::recursive_mutex> lock(init_mutex_);
    // Tested again because clean_up() can clear the flag during the callbacks without taking
    // shutdown_mutex_.
    if (!valid_.exchange(false)) {
      return false;
    }
    shutdown_reason_ = reason;
  }
  // The callbacks run without the lock: they may query this context.
  for (const auto & callback : get_on_shutdown_callbacks()) {
    callback();
  }
  // Must follow the clearing of valid_: a sleeper woken earlier would find the context valid and
  // go back to sleep.
  interrupt_all_sleep_for();
  registry().remove(this);
  // Lets threads waiting for a graph change, such as in wait_for_service, wake and notice that the
  // context is invalid.
  detail::get_middleware().notify_graph_change();
  return true;
}

// Registers without keeping the handle, so a callback added this way cannot be removed singly
// later.
Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback)
{
  add_on_shutdown_callback(callback);
  return callback;
}

// The context owns the callback and the handle only refers to it weakly. A callback added after
// shutdown has copied the list is not run by that shutdown, so callers that may race with it must
// check is_valid() themselves, as Clock::sleep_until does.
OnShutdownCallbackHandle Context::add_on_shutdown_callback(OnShutdownCallback callback)
{
  auto callback_shared_ptr = std::make_shared<OnShutdownCallback>(std::move(callback));
  {
    std::lock_guard<std::mutex> lock(on_shutdown_callbacks_mutex_);
    on_shutdown_callbacks_.push_back(callback_shared_ptr);
  }
  OnShutdownCallbackHandle handle;
  handle.callback = callback_shared_ptr;
  return handle;
}

bool Context::remove_on_shutdown_callback(const OnShutdownCallbackHandle & callback_handle)
{
  auto callback = callback_handle.callback.lock();
  if (!callback) {
    return false;
  }
  std::lock_guard<std::mutex> lock(on_shutdown_callbacks_mutex_);
  // Compares pointers, not functions, so the same function registered twice has two separate
  // entries. A handle from another context finds nothing and gives false.
  auto it = std::find(on_shutdown_callbacks_.begin(), on_shutdown_callbacks_.end(), callback);
  if (it == on_shutdown_callbacks_.end()) {
    return false;
  }
  on_shutdown_callbacks_.erase(it);
  return true;
}

PreShutdownCallbackHandle Context::add_pre_shutdown_callback(PreShutdownCallback callback)
{
  auto callback_shared_ptr = std::make_shared<PreShutdownCallback>(std::move(callback));
  {
    std::lock_guard<std::mutex> lock(pre_shutdown_callbacks_mutex_);
    pre_shutdown_callbacks_.push_back(callback_shared_ptr);
  }
  PreShutdownCallbackHandle handle;
  handle.callback = callback_shared_ptr;
  return handle;
}

bool Context::remove_pre_shutdown_callback(const PreShutdownCallbackHandle & callback_handle)
{
  auto callback = callback_handle.callback.lock();
  if (!callback) {
    return false;
  }
  std::lock_guard<std::mutex> lock(pre_shutdown_callbacks_mutex_);
  auto it = std::find(pre_shutdown_callbacks_.begin(), pre_shutdown_callbacks_.end(), callback);
  if (it == pre_shutdown_callbacks_.end()) {
    return false;
  }
  pre_shutdown_callbacks_.erase(it);
  return true;
}

std::vector<Context::PreShutdownCallback> Context::get_pre_shutdown_callbacks() const
{
  std::vector<PreShutdownCallback> callbacks;
  std::lock_guard<std::mutex> lock(pre_shutdown_callbacks_mutex_);
  for (const auto & callback : pre_shutdown_callbacks_) {
    callbacks.push_back(*callback);
  }
  return callbacks;
}

// Copies the functions so that shutdown can run them without the mutex, which leaves them free to
// add or remove callbacks. One removed after the copy was made still runs in that shutdown.
std::vector<Context::OnShutdownCallback> Context::get_on_shutdown_callbacks() const
{
  std::vector<OnShutdownCallback> callbacks;
  std::lock_guard<std::mutex> lock(on_shutdown_callbacks_mutex_);
  for (const auto & callback : on_shutdown_callbacks_) {
    callbacks.push_back(*callback);
  }
  return callbacks;
}

// Returns true if the full time passed with the context still valid, false if it is invalid. The
// deadline is on the steady clock, so setting the system time does not stretch or shorten the
// sleep.
bool Context::sleep_for(const std::chrono::nanoseconds & nanoseconds)
{
  std::unique_lock<std::mutex> lock(interrupt_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + nanoseconds;
  // Only a shutdown ends the sleep early; other interruptions sleep on.
  interrupt_condition_variable_.wait_until(lock, deadline, [this]() {return !is_valid();});
  return is_valid();
}

void Context::interrupt_all_sleep_for()
{
  // valid_ changes without this mutex, so it is taken here to make sure a sleeper that has just
  // seen a valid context is already waiting when the notification comes.
  std::lock_guard<std::mutex> lock(interrupt_mutex_);
  interrupt_condition_variable_.notify_all();
}

std::shared_ptr<const detail::RosArguments> Context::get_ros_arguments() const
{
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  return ros_arguments_;
}

std::vector<std::string> Context::get_non_ros_arguments() const
{
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  return non_ros_arguments_;
}

// Only clears the flag: no callbacks run, no reason is recorded, and a later shutdown() returns
// false.
void Context::clean_up()
{
  std::lock_guard<std::recursive_mutex> lock(init_mutex_);
  valid_.store(false);
}

std::vector<Context::SharedPtr> get_contexts()
{
  return registry().get();
}

namespace contexts
{

DefaultContext::DefaultContext() {}

DefaultContext::SharedPtr get_global_default_context()
{
  // Created on the first call, which C++ makes thread-safe for a local static. Creation does not
  // initialize it; init() is a separate step.
  static DefaultContext::SharedPtr default_context = DefaultContext::make_shared();
  return default_context;
}

}  // namespace contexts
}  // namespace rclcpp
