// Shared by the simulated controllers: where a trajectory puts the joints at a
// time after its start.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <builtin_interfaces/msg/duration.hpp>
#include <trajectory_msgs/msg/joint_trajectory_point.hpp>

namespace zek_sim
{
namespace detail
{
inline double seconds(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}

/// Checks what both controllers need before moving: n positions per point,
/// finite values and non-decreasing times. Empty when fine.
inline std::string checkPoints(const std::vector<trajectory_msgs::msg::JointTrajectoryPoint>& points, size_t n)
{
  if (points.empty())
    return "trajectory has no points";
  double last = 0.0;
  for (size_t i = 0; i < points.size(); ++i)
  {
    const auto& p = points[i];
    if (p.positions.size() != n)
      return "point " + std::to_string(i) + " has " + std::to_string(p.positions.size()) + " positions, expected " +
             std::to_string(n);
    for (double v : p.positions)
      if (!std::isfinite(v))
        return "point " + std::to_string(i) + " has a non-finite position";
    const double t = seconds(p.time_from_start);
    if (!std::isfinite(t) || t < 0.0 || t < last)
      return "point " + std::to_string(i) + " has a time_from_start before the previous point's";
    last = t;
  }
  return {};
}

/// Positions at `t` seconds after the start: linear between the bracketing
/// points; before the first point's time the arm moves from where it started.
/// `done` tells whether t is past the last point.
inline std::vector<double> sample(const std::vector<trajectory_msgs::msg::JointTrajectoryPoint>& points,
                                  const std::vector<double>& start, double t, bool& done, size_t& segment)
{
  size_t k = 0;
  while (k < points.size() && seconds(points[k].time_from_start) <= t)
    ++k;
  segment = std::min(k, points.size() - 1);
  done = k == points.size();
  if (done)
    return points.back().positions;
  const double t1 = seconds(points[k].time_from_start);
  const double t0 = k == 0 ? 0.0 : seconds(points[k - 1].time_from_start);
  const double s = t1 > t0 ? std::clamp((t - t0) / (t1 - t0), 0.0, 1.0) : 1.0;
  const auto& p0 = k == 0 ? start : points[k - 1].positions;
  std::vector<double> out(p0.size());
  for (size_t j = 0; j < out.size(); ++j)
    out[j] = p0[j] + s * (points[k].positions[j] - p0[j]);
  return out;
}
/// Where an arm stopped by contact stays: `fraction` of the way from point
/// `after` to the next. False while the trajectory has not reached it by `t`
/// (or the point does not exist); `out` is left alone then.
inline bool stoppedShort(const std::vector<trajectory_msgs::msg::JointTrajectoryPoint>& points, int after,
                         double fraction, double t, std::vector<double>& out)
{
  if (after < 0 || static_cast<size_t>(after) + 1 >= points.size())
    return false;
  const auto& a = points[static_cast<size_t>(after)];
  const auto& b = points[static_cast<size_t>(after) + 1];
  const double f = std::clamp(fraction, 0.0, 1.0);
  const double t0 = seconds(a.time_from_start);
  if (t < t0 + f * (seconds(b.time_from_start) - t0))
    return false;
  out.resize(a.positions.size());
  for (size_t j = 0; j < out.size() && j < b.positions.size(); ++j)
    out[j] = a.positions[j] + f * (b.positions[j] - a.positions[j]);
  return true;
}
}  // namespace detail
}  // namespace zek_sim
