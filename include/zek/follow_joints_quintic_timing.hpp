#ifndef ZEK__FOLLOW_JOINTS_QUINTIC_TIMING_HPP_
#define ZEK__FOLLOW_JOINTS_QUINTIC_TIMING_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zek/rokae_cubic_spline_timing.hpp"

namespace qor_robot
{
/// Quintic retiming of a whole trajectory (rest to rest, jerk-continuous at
/// the inner points), the alternative to the cubic spline before a
/// FollowJointTrajectory send. Stateless like the cubic timing.
class ZEK_PUBLIC FollowJointsQuinticTiming
{
public:
  FollowJointsQuinticTiming() = delete;

  struct Options
  {
    double velocity_scaling = 1.0;
    double acceleration_scaling = 1.0;
    std::vector<double> acceleration_limits;
    double max_link6_linear_velocity_mps = 0.0;
    double max_link6_angular_velocity_radps = 0.0;
    double tolerance = 0.001;
    std::int32_t max_iterations = 1000;
    double min_dt_sec = 0.001;
    double max_dt_sec = 10.0;
    std::int32_t samples_per_segment = 9;
    std::string fk_link = "link6";
  };

  struct Result
  {
    bool success = false;
    std::string message;
    nlohmann::json debug = nlohmann::json::object();
  };

  /// Rewrites every point's time, velocities and accelerations when the full
  /// procedure runs (also when it only approximately converged); validation
  /// failures and the give-up path leave the trajectory untouched.
  static Result retime(trajectory_msgs::msg::JointTrajectory& trajectory,
                       const std::shared_ptr<const moveit::core::RobotModel>& robot_model,
                       const moveit::core::JointModelGroup* group, const Options& options,
                       const RobotStateSetter& state_setter);
};

}  // namespace qor_robot

#endif  // ZEK__FOLLOW_JOINTS_QUINTIC_TIMING_HPP_
