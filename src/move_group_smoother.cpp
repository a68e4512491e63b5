#include "zek/move_group_smoother.hpp"

#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/iterative_spline_parameterization.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>

MoveGroupSmoother::~MoveGroupSmoother() = default;

bool MoveGroupSmoother::smoothByOmpl()
{
  return false;
}

bool MoveGroupSmoother::smoothByVanilla(robot_trajectory::RobotTrajectory& trajectory)
{
  trajectory_processing::IterativeSplineParameterization spline(true);
  if (!spline.computeTimeStamps(trajectory, 1.0, 1.0))
  {
    RCLCPP_ERROR(get_logger(), "Failed to generate spline trajectory");
    return false;
  }
  RCLCPP_INFO(get_logger(), "Spline Path generate Successfully");
  trajectory_processing::TimeOptimalTrajectoryGeneration totg(0.1, 0.1, 0.001);
  if (!totg.computeTimeStamps(trajectory, 0.01, 0.01))
  {
    RCLCPP_ERROR(get_logger(), "Failed to increase density of path.");
    return false;
  }
  RCLCPP_INFO(get_logger(), "Succeed to increase density of path");
  return true;
}

bool MoveGroupSmoother::smoothByVanilla(std::shared_ptr<robot_trajectory::RobotTrajectory>& trajectory)
{
  return smoothByVanilla(*trajectory);
}

bool MoveGroupSmoother::smoothByDiverse(const std::shared_ptr<robot_trajectory::RobotTrajectory>& trajectory)
{
  if (trajectory->getWayPointCount() < 2)
  {
    RCLCPP_WARN(get_logger(), "Trajectory has fewer than 2 points, nothing to smooth");
    return true;
  }
  if (use_time_optimal_parameterization_)
  {
    RCLCPP_INFO(get_logger(), "Using Time-Optimal Trajectory Generation.");
    trajectory_processing::TimeOptimalTrajectoryGeneration totg(0.1, 0.1, 0.001);
    return totg.computeTimeStamps(*trajectory, velocity_scaling_factor_, acceleration_scaling_factor_);
  }
  RCLCPP_INFO(get_logger(), "Using Iterative Parabolic Time Parameterization.");
  trajectory_processing::IterativeParabolicTimeParameterization iptp(100, 0.01);
  return iptp.computeTimeStamps(*trajectory, velocity_scaling_factor_, acceleration_scaling_factor_);
}
