// The positions of the motion a controller plays through timed points, as it
// plays them (timing_test::played: cubic Hermite where the points carry
// velocities, quintic where they carry accelerations too), sampled at 1 ms:
// how far a joint leaves the interval between each pair of points (the path
// that was checked) and how far it passes the arm's position bounds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <moveit/robot_model/robot_model.h>
#include <string>
#include <vector>

#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "test_cubic_spline_timing_checker.hpp"

namespace played_path
{
struct Deviation
{
  double off_path = 0.0;       ///< rad outside [min, max] of an interval's two end positions
  double beyond_bounds = 0.0;  ///< rad past a position bound
  std::size_t interval = 0;    ///< where off_path is worst
  std::size_t joint = 0;
};

/// Joint j of `trajectory` is bounded by lower[j], upper[j].
inline Deviation playedDeviation(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                 const std::vector<double>& lower, const std::vector<double>& upper,
                                 double step = 1e-3)
{
  Deviation d;
  const auto& points = trajectory.points;
  for (std::size_t k = 0; k < points.size(); ++k)
    for (std::size_t j = 0; j < lower.size() && j < points[k].positions.size(); ++j)
      d.beyond_bounds = std::max({ d.beyond_bounds, points[k].positions[j] - upper[j],
                                   lower[j] - points[k].positions[j] });
  for (std::size_t k = 0; k + 1 < points.size(); ++k)
  {
    const double T = timing_test::seconds(points[k + 1].time_from_start) - timing_test::seconds(points[k].time_from_start);
    if (!(T > 0.0))
      continue;
    const int samples = std::max(2, static_cast<int>(std::ceil(T / step)));
    for (std::size_t j = 0; j < lower.size() && j < points[k].positions.size(); ++j)
    {
      const auto poly = timing_test::played(points[k], points[k + 1], j, T);
      const double lo = std::min(points[k].positions[j], points[k + 1].positions[j]);
      const double hi = std::max(points[k].positions[j], points[k + 1].positions[j]);
      for (int i = 0; i <= samples; ++i)
      {
        const double q = poly.position(T * i / samples);
        const double off = std::max(q - hi, lo - q);
        if (off > d.off_path)
        {
          d.off_path = off;
          d.interval = k;
          d.joint = j;
        }
        d.beyond_bounds = std::max({ d.beyond_bounds, q - upper[j], lower[j] - q });
      }
    }
  }
  return d;
}

/// `joint`: the largest distance (rad) by which a joint leaves the span of its
/// two end positions within an interval; `beyond_swing`: the largest part of
/// such a distance beyond what a motion within the acceleration limits can
/// swing past its ends when it turns inside the interval (a T^2 / 8 for an
/// interval of T seconds: it stands still at the turn, at most T / 2 from one
/// end); `bound_excess`: the largest distance (rad) outside the model's
/// position bounds (0 inside them).
struct SwingDeviation
{
  double joint = 0.0;
  double beyond_swing = 0.0;
  double bound_excess = 0.0;
  std::size_t worst_interval = 0;
  std::size_t worst_joint = 0;
};

/// Over the intervals of [begin, end); an interval that lasts no time is
/// skipped (playedRatios calls it infinitely fast). `acceleration`: the limits
/// (rad/s^2) of the joints in the trajectory's order, for `beyond_swing`.
inline SwingDeviation deviation(const trajectory_msgs::msg::JointTrajectory& t, std::size_t begin, std::size_t end,
                           const moveit::core::RobotModelConstPtr& model, const std::vector<double>& acceleration,
                           int samples = 400)
{
  SwingDeviation r;
  std::vector<double> lower, upper;
  for (const auto& name : t.joint_names)
  {
    const auto& bounds = model->getVariableBounds(name);
    lower.push_back(bounds.position_bounded_ ? bounds.min_position_ : -std::numeric_limits<double>::infinity());
    upper.push_back(bounds.position_bounded_ ? bounds.max_position_ : std::numeric_limits<double>::infinity());
  }
  for (std::size_t k = begin; k + 1 < end && k + 1 < t.points.size(); ++k)
  {
    const auto& a = t.points[k];
    const auto& b = t.points[k + 1];
    const double T = timing_test::seconds(b.time_from_start) - timing_test::seconds(a.time_from_start);
    const std::size_t J = std::min({ t.joint_names.size(), a.positions.size(), b.positions.size() });
    if (!(T > 0.0))
      continue;
    for (std::size_t j = 0; j < J; ++j)
    {
      const auto poly = timing_test::played(a, b, j, T);
      const double lo = std::min(a.positions[j], b.positions[j]);
      const double hi = std::max(a.positions[j], b.positions[j]);
      const double swing = j < acceleration.size() ? acceleration[j] * T * T / 8.0 : 0.0;
      for (int i = 0; i <= samples; ++i)
      {
        const double q = poly.position(T * i / samples);
        const double off = std::max({ 0.0, lo - q, q - hi });
        if (off > r.joint)
        {
          r.joint = off;
          r.worst_interval = k;
          r.worst_joint = j;
        }
        r.beyond_swing = std::max(r.beyond_swing, off - swing);
        r.bound_excess = std::max({ r.bound_excess, lower[j] - q, q - upper[j] });
      }
    }
  }
  return r;
}
}  // namespace played_path
