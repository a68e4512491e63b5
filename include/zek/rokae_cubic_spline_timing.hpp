#ifndef ZEK__ROKAE_CUBIC_SPLINE_TIMING_HPP_
#define ZEK__ROKAE_CUBIC_SPLINE_TIMING_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The report is part of the result by value, so the full json type is needed here.
#include <nlohmann/json.hpp>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "zek/visibility_control.hpp"

namespace moveit
{
namespace core
{
class RobotModel;
class JointModelGroup;
class RobotState;
}  // namespace core
}  // namespace moveit

namespace qor_robot
{
/// Puts a joint vector (trajectory joint order) into a robot state for the
/// link speed checks; false leaves that configuration out of the checks.
/// An empty setter lets the timing write the group's positions itself
/// (matched to the group by joint name).
using RobotStateSetter = std::function<bool(const std::vector<double>&, moveit::core::RobotState&)>;

/// Cubic-spline retiming of a trajectory range for the ROKAE controller.
///
/// Stateless: every member is static, nothing is logged, nothing is locked;
/// calls on different trajectories may run concurrently (the model is only
/// read, the setter runs on the calling thread).
class ZEK_PUBLIC RokaeCubicSplineTiming
{
public:
  RokaeCubicSplineTiming() = delete;

  struct SegmentOptions
  {
    double velocity_scaling = 0.15;
    double acceleration_scaling = 0.15;
    std::vector<double> acceleration_limits;
    double max_link6_linear_velocity_mps = 0.0;
    double max_link6_angular_velocity_radps = 1.57;
    double tolerance = 0.01;
    std::int32_t max_iterations = 500;
    double learning_rate = 0.3;
    bool optimize_time = false;
    double target_constraint_ratio = 0.98;
    std::int32_t compression_iterations = 30;
    double min_global_scale = 0.05;
    double joint_initial_limit_ratio = 0.95;
    double link_initial_limit_ratio = 0.95;
    double min_dt_sec = 0.02;
    double max_dt_sec = 10.0;
    std::int32_t samples_per_segment = 21;
    bool boundary_zero_velocity = true;
    std::string fk_link = "link6";
  };

  struct SegmentResult
  {
    bool success = false;
    std::string message;
    nlohmann::json debug = nlohmann::json::object();
  };

  /// p(t) = a0 + a1 t + a2 t^2 + a3 t^3, t from the segment start.
  struct CubicCoefficients
  {
    double a0 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
  };

  /// The cubic through (p0, v0) at 0 and (p1, v1) at duration (floored to 1e-9).
  static CubicCoefficients makeCubic(double p0, double p1, double v0, double v1, double duration);
  static double cubicPosition(const CubicCoefficients& c, double t);
  static double cubicVelocity(const CubicCoefficients& c, double t);
  static double cubicAcceleration(const CubicCoefficients& c, double t);

  /// Retimes the points [begin, end) in place: writes time_from_start
  /// (restarting at 0 at begin), velocities and accelerations; positions and
  /// the point count never change. MoveIt's exceptions (unknown joint names,
  /// "Invalid link") reach the caller with the trajectory untouched.
  static SegmentResult retimeSegment(trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin,
                                     std::size_t end,
                                     const std::shared_ptr<const moveit::core::RobotModel>& robot_model,
                                     const moveit::core::JointModelGroup* group, const SegmentOptions& options,
                                     const RobotStateSetter& state_setter);
};

}  // namespace qor_robot

#endif  // ZEK__ROKAE_CUBIC_SPLINE_TIMING_HPP_
