// Where the motion a controller plays of a trajectory goes, against the path
// that was checked: the straight joint-space intervals between its points and
// the model's position bounds. The motion of an interval is the one the
// shared checker rebuilds (timing_test::played: a quintic where both points
// give accelerations, else a cubic).
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include <moveit/robot_model/robot_model.h>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "test_cubic_spline_timing_checker.hpp"

namespace played_path
{
/// `joint`: the largest distance (rad) by which a joint leaves the span of its
/// two end positions within an interval; `beyond_swing`: the largest part of
/// such a distance beyond what a motion within the acceleration limits can
/// swing past its ends when it turns inside the interval (a T^2 / 8 for an
/// interval of T seconds: it stands still at the turn, at most T / 2 from one
/// end); `bound_excess`: the largest distance (rad) outside the model's
/// position bounds (0 inside them).
struct Deviation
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
inline Deviation deviation(const trajectory_msgs::msg::JointTrajectory& t, std::size_t begin, std::size_t end,
                           const moveit::core::RobotModelConstPtr& model, const std::vector<double>& acceleration,
                           int samples = 400)
{
  Deviation r;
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
