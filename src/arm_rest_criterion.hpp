#ifndef ZEK__ARM_REST_CRITERION_HPP_
#define ZEK__ARM_REST_CRITERION_HPP_

// When a series of joint states shows the arm at rest, through a real
// driver's encoder noise.
//
// A range of positions cannot tell noise from a slow creep: 1 mrad of
// gaussian noise ranges over some 4 mrad in twenty states, while a 5 mrad/s
// creep covers 1 mrad in 200 ms. So each joint gets a least-squares line
// over a longer window, and the arm is at rest when
//   - no line's slope (the joint's speed) is above max_speed_rad_per_sec: the
//     slope's standard error for n states spread evenly over T seconds is
//     sigma / (T * sqrt(n / 12)), about 0.35 mrad/s for 1 mrad of noise at
//     100 Hz over 1 s and 0.39 mrad/s for 0.5 mrad at 20 Hz; a limit of
//     2 mrad/s sits five standard errors from both that noise and a 5 mrad/s
//     creep;
//   - no state lies further than max_deviation_rad from its joint's line: a
//     step (the arm jumped, or only just started to move) bends the series
//     away from any line where a slope alone may hide it (a step at a
//     window's edge hardly tilts the line). 5 mrad is five standard
//     deviations of 1 mrad noise.
// The same criterion serves the check before a motion, the judgement after
// one, and the release of a goal a controller went silent about (over its
// longer window).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace zek_master
{

/// Settings of the rest criterion (see above).
struct ArmRestCriterion
{
  /// The span of joint states the lines are fitted over.
  std::chrono::nanoseconds window{std::chrono::seconds(1)};
  double max_speed_rad_per_sec{0.002};
  double max_deviation_rad{0.005};
};

/// What a window of joint states shows.
struct ArmMotionFit
{
  /// The largest fitted speed of a joint (rad/s), and that joint's index.
  double speed{0.0};
  size_t speed_joint{0};
  /// The largest distance of a state from its joint's line (rad), and that joint.
  double deviation{0.0};
  size_t deviation_joint{0};
  /// Every position was a finite number and there were at least two states.
  bool valid{false};

  bool still(const ArmRestCriterion & criterion) const
  {
    return valid && speed <= criterion.max_speed_rad_per_sec && deviation <= criterion.max_deviation_rad;
  }

};

/// Fits each joint's positions of states [first, last) over their times.
/// `seconds(it)` is a state's time in seconds (any origin), `positions(it)`
/// its joint positions; states with fewer joints than the first one leave
/// the fit invalid.
template<typename It, typename Seconds, typename Positions>
ArmMotionFit fitArmMotion(It first, It last, const Seconds & seconds, const Positions & positions)
{
  ArmMotionFit fit;
  const size_t n = static_cast<size_t>(std::distance(first, last));
  if (n < 2) {
    return fit;
  }
  const double t0 = seconds(first);
  const auto & p0 = positions(first);
  const size_t joints = p0.size();
  double t_mean = 0.0;
  for (It it = first; it != last; ++it) {
    if (positions(it).size() != joints) {
      return fit;
    }
    t_mean += seconds(it) - t0;
  }
  t_mean /= static_cast<double>(n);
  double stt = 0.0;
  for (It it = first; it != last; ++it) {
    const double dt = seconds(it) - t0 - t_mean;
    stt += dt * dt;
  }
  for (size_t j = 0; j < joints; ++j) {
    // Positions relative to the first state keep the sums exact to well
    // below a micro-radian.
    const double origin = p0[j];
    double q_mean = 0.0;
    for (It it = first; it != last; ++it) {
      q_mean += positions(it)[j] - origin;
    }
    q_mean /= static_cast<double>(n);
    if (!std::isfinite(q_mean)) {
      return fit;
    }
    double stq = 0.0;
    for (It it = first; it != last; ++it) {
      stq += (seconds(it) - t0 - t_mean) * (positions(it)[j] - origin - q_mean);
    }
    // States that all arrived at one instant carry no speed; their spread
    // still shows as deviation.
    const double slope = stt > 0.0 ? stq / stt : 0.0;
    double deviation = 0.0;
    for (It it = first; it != last; ++it) {
      const double line = q_mean + slope * (seconds(it) - t0 - t_mean);
      deviation = std::max(deviation, std::abs(positions(it)[j] - origin - line));
    }
    if (j == 0 || std::abs(slope) > fit.speed) {
      fit.speed = std::abs(slope);
      fit.speed_joint = j;
    }
    if (j == 0 || deviation > fit.deviation) {
      fit.deviation = deviation;
      fit.deviation_joint = j;
    }
  }
  fit.valid = true;
  return fit;
}

}  // namespace zek_master

#endif  // ZEK__ARM_REST_CRITERION_HPP_
