#ifndef ZEK__MOVE_GROUP_SMOOTHER_HPP_
#define ZEK__MOVE_GROUP_SMOOTHER_HPP_

#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "zek/visibility_control.hpp"

namespace robot_trajectory
{
class RobotTrajectory;
}

/// MoveIt's time parameterizations behind a small node that carries their
/// scaling settings as parameters. The node ignores the process's ROS
/// arguments and is never spun, so the settings keep their defaults.
/// No locks: calls on different trajectories do not interact.
class ZEK_PUBLIC MoveGroupSmoother : public rclcpp::Node
{
public:
  MoveGroupSmoother()
    : rclcpp::Node("move_group_smoother", "/zek",
                   rclcpp::NodeOptions(rcl_get_default_allocator())
                       .use_global_arguments(false)
                       .enable_rosout(false)
                       .start_parameter_event_publisher(false)
                       .start_parameter_services(false))
  {
    velocity_scaling_factor_ = declare_parameter<double>("velocity_scaling_factor", 0.7);
    acceleration_scaling_factor_ = declare_parameter<double>("acceleration_scaling_factor", 0.7);
    use_time_optimal_parameterization_ = declare_parameter<bool>("use_time_optimal_parameterization", false);
  }
  ~MoveGroupSmoother() override;

  /// Never implemented: always false.
  bool smoothByOmpl();
  /// Dense iterative spline, then time-optimal retiming at scalings 0.01.
  bool smoothByVanilla(robot_trajectory::RobotTrajectory& trajectory);
  bool smoothByVanilla(std::shared_ptr<robot_trajectory::RobotTrajectory>& trajectory);
  /// Time-optimal or iterative parabolic by the parameter, at the member scalings.
  bool smoothByDiverse(const std::shared_ptr<robot_trajectory::RobotTrajectory>& trajectory);

  double velocity_scaling_factor_ = 0.7;
  double acceleration_scaling_factor_ = 0.7;
  bool use_time_optimal_parameterization_ = false;
};

#endif  // ZEK__MOVE_GROUP_SMOOTHER_HPP_
