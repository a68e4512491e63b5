#ifndef ZEK__ARM_REST_CRITERION_HPP_
#define ZEK__ARM_REST_CRITERION_HPP_

// When a series of joint states shows the arm at rest, through a real
// driver's encoder noise.
//
// A range of positions cannot tell noise from a slow creep: 1 mrad of
// gaussian noise ranges over some 4 mrad in twenty states, while a 5 mrad/s
// creep covers 1 mrad in 200 ms. So each joint gets a least-squares line
// over a window of states, and the arm is at rest when
//   - no line's slope (the joint's speed), raised by kSpeedErrorMargin of its
//     own standard error, is above max_speed_rad_per_sec. The standard error
//     comes from the line's residuals, so the same rule holds for any
//     driver's noise: for n states spread evenly over T seconds it is about
//     sigma / (T * sqrt(n / 12)), 0.35 mrad/s for 1 mrad of noise at 100 Hz
//     over 1 s and 0.39 mrad/s for 0.5 mrad at 20 Hz. A bare comparison of
//     the slope with the limit would pass a creep just above the limit in
//     some window sooner or later: a check looks at a new window with every
//     state. With the margin, a creep of 1.5 times the limit passes a window
//     only past five standard errors of noise, and noise alone (slope near
//     0) still passes nearly every window;
//   - no state lies further than max_deviation_rad from its joint's line: a
//     step (the arm jumped, or only just started to move) bends the series
//     away from any line where a slope alone may hide it (a step at a
//     window's edge hardly tilts the line). 5 mrad is five standard
//     deviations of 1 mrad noise.
// A window of a quiet driver's states judges a speed as sharply in a
// fraction of the time, so a check may use the shortest window, up to half
// the criterion's, whose speed margin is small enough even with the noise
// at the upper end of what its residuals allow (fitRestWindow); a noisy
// driver's states are judged over the whole window. The choice looks at the
// noise only, never at the speed, and with that upper end it hardly ever
// picks a noisy driver's window for looking quiet by chance: a seeded
// simulation of the node's polling (test_arm_rest_decision.cpp) shows the
// rates per decision.
// Where the arm stands is the line's value at the window's newest state:
// its noise is about 2 sigma / sqrt(n), a fraction of one state's.
// The same criterion serves the check before a motion, the judgement after
// one, and the release of a goal a controller went silent about (over its
// longer window).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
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

/// How many of its own standard errors a fitted speed is raised by before it
/// is compared with the speed limit, when the error is known well (many
/// states); speedErrorMargin() raises it for an error estimated from few.
inline constexpr double kSpeedErrorMargin = 2.5;

/// kSpeedErrorMargin as a quantile of Student's t for `dof` degrees of
/// freedom (n - 2 for n states): an error estimated from a few states may
/// come out small by chance, and a margin of bare standard errors would let
/// a creep through more often in a short window than in a long one. Exact
/// for up to 5 degrees of freedom, a Cornish-Fisher expansion above (within
/// 0.06 from 6 on: 3.53 for 6, 3.04 for 10, 2.75 for 20, 2.55 for 100).
inline double speedErrorMargin(double dof)
{
  static constexpr double kFew[] = {51.25, 8.889, 5.405, 4.323, 3.816};
  if (dof < 1.0) {
    return std::numeric_limits<double>::infinity();
  }
  if (dof < 6.0) {
    return kFew[static_cast<size_t>(dof) - 1];
  }
  const double z = kSpeedErrorMargin;
  const double z3 = z * z * z;
  return z + (z3 + z) / (4.0 * dof) + (5.0 * z3 * z * z + 16.0 * z3 + 3.0 * z) / (96.0 * dof * dof);
}

/// A window shorter than the criterion's may judge the arm when its speed
/// margin is at most this share of the speed limit, even with its noise
/// taken at the upper end of what its residuals allow (noiseUpperBound).
inline constexpr double kQuietSpeedErrorShare = 0.75;

/// How many times the noise may be larger than a fit of `dof` degrees of
/// freedom estimates it, at 99 % confidence: sqrt(dof / chi2 quantile at
/// 1 %), Wilson-Hilferty (1.98 for 10 degrees of freedom, 1.56 for 20). A
/// short window is chosen only where even that noise leaves it sharp: its
/// own estimate, chosen by, would otherwise favour the windows whose noise
/// happens to look small, and those are the ones a creep slips through.
inline double noiseUpperBound(double dof)
{
  if (dof < 1.0) {
    return std::numeric_limits<double>::infinity();
  }
  const double a = 2.0 / (9.0 * dof);
  const double cube = 1.0 - a - 2.326 * std::sqrt(a);
  return cube > 0.0 ? 1.0 / std::sqrt(cube * cube * cube) : std::numeric_limits<double>::infinity();
}
/// The shortest window a check looks at, and how much longer each next one
/// is, up to half the criterion's; a shorter window needs kShortWindowStates states
/// at least: the noise of fewer is too poorly known to choose by it.
inline constexpr std::chrono::milliseconds kShortestRestWindow{100};
inline constexpr double kRestWindowGrowth = 1.25;
inline constexpr size_t kShortWindowStates = 8;

/// What a window of joint states shows.
struct ArmMotionFit
{
  /// The largest fitted speed of a joint (rad/s).
  double speed{0.0};
  /// The largest fitted speed raised by kSpeedErrorMargin standard errors:
  /// the speed the arm may have (rad/s), and that joint's index. Infinite
  /// with fewer than three states (two carry no error).
  double speed_bound{0.0};
  size_t speed_bound_joint{0};
  /// The largest margin added to a joint's speed for its standard error (rad/s).
  double speed_margin{0.0};
  /// Each joint's line at the newest state's time: where the arm stands,
  /// with most of the noise averaged out.
  std::vector<double> line_end;
  /// The largest distance of a state from its joint's line (rad), and that joint.
  double deviation{0.0};
  size_t deviation_joint{0};
  /// Every position was a finite number and there were at least two states.
  bool valid{false};
  /// How many states were fitted.
  size_t states{0};

  bool still(const ArmRestCriterion & criterion) const
  {
    return valid && speed_bound <= criterion.max_speed_rad_per_sec && deviation <= criterion.max_deviation_rad;
  }

  /// The speed error is small enough for a window shorter than the
  /// criterion's to judge the arm.
  bool quiet(const ArmRestCriterion & criterion) const
  {
    return valid && states >= 3 &&
           speed_margin * noiseUpperBound(static_cast<double>(states - 2)) <=
           kQuietSpeedErrorShare * criterion.max_speed_rad_per_sec;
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
  It newest = first;
  std::advance(newest, static_cast<std::ptrdiff_t>(n - 1));
  const double t_newest = seconds(newest) - t0;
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
  fit.line_end.assign(joints, 0.0);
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
    double squares = 0.0;
    for (It it = first; it != last; ++it) {
      const double line = q_mean + slope * (seconds(it) - t0 - t_mean);
      const double residual = positions(it)[j] - origin - line;
      deviation = std::max(deviation, std::abs(residual));
      squares += residual * residual;
    }
    fit.line_end[j] = origin + q_mean + slope * (t_newest - t_mean);
    // The slope's standard error from the residuals' spread; two states
    // always lie on their line and tell nothing of the noise.
    const double speed_error = n > 2 && stt > 0.0 ?
      std::sqrt(squares / static_cast<double>(n - 2) / stt) : std::numeric_limits<double>::infinity();
    const double margin = n > 2 ? speedErrorMargin(static_cast<double>(n - 2)) * speed_error : speed_error;
    const double bound = std::abs(slope) + margin;
    fit.speed = std::max(fit.speed, std::abs(slope));
    if (j == 0 || bound > fit.speed_bound) {
      fit.speed_bound = bound;
      fit.speed_bound_joint = j;
    }
    fit.speed_margin = std::max(fit.speed_margin, margin);
    if (j == 0 || deviation > fit.deviation) {
      fit.deviation = deviation;
      fit.deviation_joint = j;
    }
  }
  fit.valid = true;
  fit.states = n;
  return fit;
}

/// A rest window's fit and its span.
struct RestWindowFit
{
  ArmMotionFit fit;
  /// The states reach back over the whole span (one arrived at or before its start).
  bool covered{false};
  /// The span judged (s).
  double window_sec{0.0};
};

/// Fits the states of the rest window that ends at `now` (seconds on the
/// states' clock) in the states [first, last), oldest first: from the newest
/// state at or before the window's start on. The window is the shortest of
/// kShortestRestWindow, times kRestWindowGrowth, ..., up to half the
/// criterion's whose fit is quiet (a quiet driver's states standing still,
/// or a motion seen without noise), otherwise the criterion's.
template<typename It, typename Seconds, typename Positions>
RestWindowFit fitRestWindow(
  It first, It last, double now, const ArmRestCriterion & criterion, const Seconds & seconds,
  const Positions & positions)
{
  RestWindowFit out;
  if (first == last) {
    return out;
  }
  const double full = std::chrono::duration<double>(criterion.window).count();
  double span = std::min(full, std::chrono::duration<double>(kShortestRestWindow).count());
  // The newest state at or before the window's start: each longer window's
  // lies at or before the shorter one's.
  It start = last;
  --start;
  while (true) {
    // A shorter window is at most half the criterion's: one nearly as long
    // judges nearly as sharply, and a second look at nearly the same states
    // would only add a chance for a creep to pass.
    if (span > 0.5 * full) {
      span = full;
    }
    while (start != first && seconds(start) > now - span) {
      --start;
    }
    out.window_sec = span;
    out.covered = seconds(start) <= now - span;
    if (!out.covered) {
      out.fit = ArmMotionFit();
      return out;  // no longer window is covered either
    }
    out.fit = fitArmMotion(start, last, seconds, positions);
    if (span >= full ||
      (static_cast<size_t>(std::distance(start, last)) >= kShortWindowStates && out.fit.quiet(criterion)))
    {
      return out;
    }
    span *= kRestWindowGrowth;
  }
}

}  // namespace zek_master

#endif  // ZEK__ARM_REST_CRITERION_HPP_
