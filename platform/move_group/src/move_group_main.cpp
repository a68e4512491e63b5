// The move_group program: one node serving planning, scene and execution
// requests until SIGINT. Robot description parameters come from --ros-args
// (-p or --params-file).
#include <rclcpp/rclcpp.hpp>

#include "move_group/move_group_node.hpp"

int main(int argc, char** argv)
{
  rclcpp::init(argc, argv);
  int rc = 0;
  try
  {
    move_group::MoveGroupNode move_group;
    rclcpp::executors::MultiThreadedExecutor executor;
    move_group.addTo(executor);
    executor.spin();
  }
  catch (const std::exception& e)
  {
    RCLCPP_FATAL(rclcpp::get_logger("move_group"), "%s", e.what());
    rc = 1;
  }
  rclcpp::shutdown();
  return rc;
}
