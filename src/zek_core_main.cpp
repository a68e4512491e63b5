// The node program: start ROS, build and initialise the planning node, run
// it, and wait until ROS shuts down.

#include "zek/zek_core_main.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "zek/move_group_master.hpp"

namespace zek
{

namespace
{

const char * const kShutdownReason = "user called rclcpp::shutdown()";

// Ends a start-up that hangs (move_group never appears): shutting ROS down
// ends every wait of the MoveIt objects, whose constructors then throw.
class StartupWatchdog
{
public:
  explicit StartupWatchdog(double timeout_sec)
  {
    if (timeout_sec <= 0.0) {
      return;
    }
    thread_ = std::thread(
      [this, timeout = std::chrono::duration<double>(timeout_sec)]() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] {return done_;})) {
          expired_ = true;
          lock.unlock();
          RCLCPP_ERROR(
            rclcpp::get_logger("zek_core"), "start-up did not finish within %.1f s (is move_group running?)",
            timeout.count());
          rclcpp::shutdown(nullptr, "start-up timed out");
        }
      });
  }
  ~StartupWatchdog() {finish();}

  void finish()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool expired()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_{false};
  bool expired_{false};
  std::thread thread_;
};

}  // namespace

int zek_core_main(int argc, char ** argv, const CoreMainOptions & given)
{
  CoreMainOptions options = given;
  // Our own option comes before the ROS arguments; rclcpp sees the rest.
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--startup-timeout") == 0 && i + 1 < argc) {
      options.startup_timeout_sec = std::atof(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }

  if (options.init_ros) {
    rclcpp::InitOptions init_options;
    rclcpp::init(
      static_cast<int>(args.size()), args.data(), init_options, rclcpp::SignalHandlerOptions::All);
  }

  std::shared_ptr<MoveGroupMaster> master;
  bool started = false;
  bool interrupted = false;
  {
    StartupWatchdog watchdog(options.startup_timeout_sec);
    std::string error;
    try {
      rclcpp::NodeOptions node_options;
      node_options.parameter_overrides(options.parameter_overrides);
      master = std::make_shared<MoveGroupMaster>("xm_group", node_options);
      master->_initialize();
      master->run();
      started = true;
    } catch (const std::exception & e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    watchdog.finish();
    // A Ctrl-C or SIGTERM during start-up shuts ROS down. Whatever of the
    // start-up could not go on without ROS is then no failure: the program
    // ends as it would at its first look at rclcpp::ok().
    interrupted = !watchdog.expired() && !rclcpp::ok();
    if (!started && !interrupted) {
      RCLCPP_FATAL(rclcpp::get_logger("zek_core"), "start-up failed: %s", error.c_str());
    } else if (!started) {
      RCLCPP_INFO(
        rclcpp::get_logger("zek_core"), "ROS shut down during start-up (the start-up ended with: %s); stopping",
        error.c_str());
    } else if (watchdog.expired()) {
      RCLCPP_FATAL(rclcpp::get_logger("zek_core"), "start-up failed: ROS shut down before the node ran");
      started = false;
    }
  }
  if (!started) {
    // A half-built node holds threads and references to itself: tear it down
    // so that nothing keeps running behind the error.
    if (master) {
      master->teardown();
      master.reset();
    }
    if (rclcpp::ok()) {
      rclcpp::shutdown(nullptr, kShutdownReason);
    }
    return interrupted ? 0 : 1;
  }

  if (options.on_ready) {
    options.on_ready(master);
  }

  rclcpp::Rate rate(10.0);
  while (rclcpp::ok()) {
    rate.sleep();
  }
  // ROS went down (a Ctrl-C or SIGTERM, or a shutdown from elsewhere). The
  // node stopped its goals just before, in the pre-shutdown hook that run()
  // registered: each controller goal was sent its cancel while ROS could
  // still carry it. Only now does shutting down the default context give
  // SIGINT back its default action, so a second Ctrl-C cannot end the
  // program before the arm was told to stop.
  rclcpp::shutdown(nullptr, kShutdownReason);
  // The components hold the node, so releasing this pointer alone would
  // leave it, its executor thread and the threads of its MoveIt and TF
  // objects running to the end of the process. Tear it down: the threads are
  // joined and the node goes with the last reference.
  master->teardown();
  master.reset();
  return 0;
}

}  // namespace zek
