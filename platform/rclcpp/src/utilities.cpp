#include "rclcpp/utilities.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/ros_arguments.hpp"

namespace rclcpp
{

namespace
{

/// SIGINT/SIGTERM handling. The handler itself only posts a semaphore
/// (async-signal-safe); a dedicated thread then shuts the contexts down, which
/// wakes every sleep and spin of theirs.
class SignalHandler
{
public:
  static SignalHandler & instance()
  {
    // Never destroyed: a signal may arrive during static destruction.
    static SignalHandler * handler = new SignalHandler();
    return *handler;
  }

  bool install(SignalHandlerOptions options)
  {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (installed_) {
      return false;
    }
    if (options == SignalHandlerOptions::None) {
      options_ = options;
      return true;
    }
    sem_init(&semaphore_, 0, 0);
    stop_.store(false);
    deferred_thread_ = std::thread(&SignalHandler::deferred_loop, this);
    deferred_thread_id_ = deferred_thread_.get_id();
    struct sigaction action {};
    action.sa_handler = &SignalHandler::on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigInt) {
      sigaction(SIGINT, &action, &old_sigint_);
      handles_sigint_ = true;
    }
    if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigTerm) {
      sigaction(SIGTERM, &action, &old_sigterm_);
      handles_sigterm_ = true;
    }
    options_ = options;
    installed_ = true;
    return true;
  }

  bool uninstall()
  {
    // The deferred thread may be handling a signal right now and take mutex_
    // (chain) before it looks at the semaphore again: it is joined without
    // mutex_, under lifecycle_mutex_ only, which it never takes.
    std::unique_lock<std::mutex> lifecycle(lifecycle_mutex_, std::defer_lock);
    if (on_deferred_thread()) {
      // Reached from a chained handler: if another thread is uninstalling, it
      // waits for this thread and does the rest.
      if (!lifecycle.try_lock()) {
        return false;
      }
    } else {
      lifecycle.lock();
    }
    std::thread deferred;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!installed_) {
        options_ = SignalHandlerOptions::None;
        return false;
      }
      if (handles_sigint_) {
        sigaction(SIGINT, &old_sigint_, nullptr);
        handles_sigint_ = false;
      }
      if (handles_sigterm_) {
        sigaction(SIGTERM, &old_sigterm_, nullptr);
        handles_sigterm_ = false;
      }
      installed_ = false;
      options_ = SignalHandlerOptions::None;
      deferred = std::move(deferred_thread_);
    }
    stop_.store(true);
    sem_post(&semaphore_);
    if (deferred.joinable()) {
      if (deferred.get_id() == std::this_thread::get_id()) {
        // The deferred thread sees stop_ once it is back in its loop.
        deferred.detach();
      } else {
        deferred.join();
      }
    }
    sem_destroy(&semaphore_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deferred_thread_id_ = std::thread::id();
    }
    return true;
  }

  bool installed()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return installed_;
  }

  SignalHandlerOptions options()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
  }

private:
  static void on_signal(int signal_value)
  {
    auto & self = instance();
    int saved_errno = errno;
    self.last_signal_.store(signal_value);
    sem_post(&self.semaphore_);
    errno = saved_errno;
  }

  void deferred_loop()
  {
    while (true) {
      while (sem_wait(&semaphore_) == -1 && errno == EINTR) {
      }
      if (stop_.load()) {
        return;
      }
      const int signal_value = last_signal_.load();
      for (auto & context : rclcpp::get_contexts()) {
        if (context->get_init_options().shutdown_on_signal) {
          context->shutdown("signal handler");
        }
      }
      chain(signal_value);
      if (stop_.load()) {
        // A chained handler uninstalled us from this thread.
        return;
      }
    }
  }

  bool on_deferred_thread()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return deferred_thread_id_ == std::this_thread::get_id();
  }

  /// Calls a handler that was installed before ours, as rclcpp does.
  void chain(int signal_value)
  {
    struct sigaction old {};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = signal_value == SIGINT ? old_sigint_ : old_sigterm_;
    }
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN &&
      old.sa_handler != nullptr)
    {
      old.sa_handler(signal_value);
    }
  }

  // Serialises install and uninstall; held while the deferred thread is
  // joined, so that thread must never take it.
  std::mutex lifecycle_mutex_;
  // Guards the fields below; the deferred thread takes it.
  std::mutex mutex_;
  std::thread::id deferred_thread_id_;
  bool installed_ = false;
  bool handles_sigint_ = false;
  bool handles_sigterm_ = false;
  SignalHandlerOptions options_ = SignalHandlerOptions::None;
  struct sigaction old_sigint_ {};
  struct sigaction old_sigterm_ {};
  sem_t semaphore_;
  std::thread deferred_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> last_signal_{0};
};

Context::SharedPtr or_default(Context::SharedPtr context)
{
  return context ? context : contexts::get_global_default_context();
}

}  // namespace

void init(
  int argc, char const * const * argv, const InitOptions & init_options,
  SignalHandlerOptions signal_handler_options)
{
  using contexts::get_global_default_context;
  get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

bool install_signal_handlers(SignalHandlerOptions signal_handler_options)
{
  return SignalHandler::instance().install(signal_handler_options);
}

bool signal_handlers_installed()
{
  return SignalHandler::instance().installed();
}

SignalHandlerOptions get_current_signal_handler_options()
{
  return SignalHandler::instance().options();
}

bool uninstall_signal_handlers()
{
  return SignalHandler::instance().uninstall();
}

std::vector<std::string>
init_and_remove_ros_arguments(int argc, char const * const * argv, const InitOptions & init_options)
{
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv)
{
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    args.emplace_back(argv[i] ? argv[i] : "");
  }
  return detail::remove_ros_arguments(args);
}

bool ok(Context::SharedPtr context)
{
  return or_default(std::move(context))->is_valid();
}

bool is_initialized(Context::SharedPtr context)
{
  return ok(std::move(context));
}

bool shutdown(Context::SharedPtr context, const std::string & reason)
{
  auto default_context = contexts::get_global_default_context();
  bool is_default = !context || context == default_context;
  bool ret = or_default(std::move(context))->shutdown(reason);
  if (is_default) {
    uninstall_signal_handlers();
  }
  return ret;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context)
{
  or_default(std::move(context))->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context)
{
  if (nanoseconds < std::chrono::nanoseconds::zero()) {
    return true;
  }
  return or_default(std::move(context))->sleep_for(nanoseconds);
}

const char * get_c_string(const char * string_in)
{
  return string_in;
}

const char * get_c_string(const std::string & string_in)
{
  return string_in.c_str();
}

std::vector<const char *> get_c_vector_string(const std::vector<std::string> & strings_in)
{
  std::vector<const char *> cstrings;
  cstrings.reserve(strings_in.size());
  for (const auto & s : strings_in) {
    cstrings.push_back(s.c_str());
  }
  return cstrings;
}

}  // namespace rclcpp
