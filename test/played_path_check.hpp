// The positions of the motion a controller plays through timed points, as it
// plays them (timing_test::played: cubic Hermite where the points carry
// velocities, quintic where they carry accelerations too), sampled at 1 ms:
// how far a joint leaves the interval between each pair of points (the path
// that was checked) and how far it passes the arm's position bounds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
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
}  // namespace played_path
