// Small helpers of the tests and benchmarks that move the simulated arm:
// trajectory times and joint-space distances.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <string>

#include <builtin_interfaces/msg/duration.hpp>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

namespace joint_motion
{
/// `s` seconds as a message duration, nanoseconds always below one second.
inline builtin_interfaces::msg::Duration secs(double s)
{
  builtin_interfaces::msg::Duration d;
  d.sec = static_cast<int32_t>(std::floor(s));
  d.nanosec = static_cast<uint32_t>(std::round((s - std::floor(s)) * 1e9));
  if (d.nanosec >= 1000000000u)
    d.sec += 1, d.nanosec -= 1000000000u;
  return d;
}

/// A message duration in seconds.
inline double seconds(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}

/// Whether both vectors hold as many values and each pair lies within `tol`.
inline bool near(const std::vector<double>& a, const std::vector<double>& b, double tol = 1e-9)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > tol)
      return false;
  return true;
}

/// The largest joint-wise difference over the joints both vectors have.
inline double maxDiff(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

/// The arm's rest pose in the tests: every motion starts and ends near it.
inline std::vector<double> home()
{
  return { 0.0, -0.3, 0.5, 0.0, 0.4, 0.0 };
}

/// From home, joint 0 turning by `amplitude` and joint 2 by half of it over
/// `seconds`, in `n` evenly timed points (all at 0 s when `seconds` is 0).
inline trajectory_msgs::msg::JointTrajectory sweep(const std::vector<std::string>& joint_names, size_t n,
                                                   double seconds, double amplitude)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = joint_names;
  for (size_t i = 0; i < n; ++i)
  {
    const double s = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 1.0;
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = home();
    p.positions[0] += amplitude * s;
    p.positions[2] += 0.5 * amplitude * s;
    p.time_from_start = secs(seconds * s);
    t.points.push_back(p);
  }
  return t;
}
}  // namespace joint_motion
