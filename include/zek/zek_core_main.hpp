#ifndef ZEK__ZEK_CORE_MAIN_HPP_
#define ZEK__ZEK_CORE_MAIN_HPP_

// The body of the node program zek_core, callable in-process: the program's
// main is this function, and the demo runs the same function beside the
// simulated peers.

#include <functional>
#include <memory>
#include <vector>

#include "rclcpp/parameter.hpp"
#include "zek/visibility_control.hpp"

class MoveGroupMaster;

namespace zek
{

struct CoreMainOptions
{
  /// Initialise ROS here (the program) or use the process's context as it is
  /// (a caller that has already initialised ROS and stands up peers in the
  /// same process).
  bool init_ros{true};
  /// In-process stand-in for a launch file: parameter values for the node.
  std::vector<rclcpp::Parameter> parameter_overrides;
  /// Start-up that has not reached the running node within this time is
  /// abandoned: ROS is shut down, which ends every wait for move_group, and
  /// the program exits with an error. Zero or less waits without limit.
  double startup_timeout_sec{60.0};
  /// Called once the node runs, from the program's thread.
  std::function<void(const std::shared_ptr<MoveGroupMaster> &)> on_ready;
};

/// Runs the node program until ROS shuts down. Returns 0 after a normal run
/// and non-zero when start-up failed (the reason is logged).
/// Command-line arguments: the ROS 2 arguments, and before them optionally
/// "--startup-timeout <seconds>".
ZEK_PUBLIC int zek_core_main(int argc, char ** argv, const CoreMainOptions & options = CoreMainOptions());

}  // namespace zek

#endif  // ZEK__ZEK_CORE_MAIN_HPP_
