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
//     state, hundreds within its wait. With the margin, a creep of 1.25
//     times the limit passes a window only past four and a half standard
//     errors of noise (1 mrad at 100 Hz), and noise alone (slope near 0)
//     still passes nearly every window;
//   - no state lies further than max_deviation_rad from its joint's line: a
//     step (the arm jumped, or only just started to move) bends the series
//     away from any line where a slope alone may hide it (a step at a
//     window's edge hardly tilts the line). 5 mrad is five standard
//     deviations of 1 mrad noise.
// A window of a quiet driver's states judges a speed as sharply in a
// fraction of the time, so a check may use the shortest window, up to half
// the criterion's, whose speed margin is small enough even with the noise
// at the upper end of what its residuals allow (fitRestWindow); a noisy
// driver's states are judged over the whole window, and where even that
// leaves the margin no room under the limit (a slow driver), over a longer
// one, up to the check's wait. The choice looks at the noise only, never at
// the speed, and with that upper end it hardly ever picks a noisy driver's
// window for looking quiet by chance: a seeded simulation of the node's
// polling (test_arm_rest_decision.cpp) shows the rates per decision for
// every shape of driver the node documents.
// The noise a window is judged with is never below what the driver's
// readings can show (DriverNoise, learned from the node's record of states
// over a look-back, before a controller's report as well as after it): an
// encoder's grid (a reading is off by up to half a step, about
// step / sqrt(12) as noise), and the noise the driver showed. Nor is a
// joint on a grid judged over a span in which a creep at the speed limit
// would cross no step (gridRestSpan): readings that do not change prove
// only that the joint moved less than a step. A joint whose readings show
// neither noise nor a grid is taken to lie on a grid of an assumed step. A window
// between two grid steps, or one the driver filled by repeating a reading,
// has no residuals of its own and would take any creep for rest. A reading
// a driver repeats (it republishes faster than its encoder reads, or missed
// reads) tells nothing new: where the driver's noise shows that fresh
// readings always differ, repeats count once.
// A short window's verdict must hold over what came before it: every state
// of the criterion's window (after a motion, since the controller's report
// where that is shorter) lies within max_deviation_rad of where the arm is
// judged to stand. And a line's slope is level at a swing's turning point:
// a curvature the noise cannot explain counts as the speed it gives the arm
// at the window's newest state.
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
  /// The longest window a check may judge over when the driver's noise
  /// leaves the speed margin no room under the limit over `window` (a slow
  /// driver), or a joint's encoder step needs a longer span (see
  /// gridRestSpan): the check's wait. At or below `window`: never longer.
  std::chrono::nanoseconds longest_window{0};
  /// The encoder step (rad) taken for a joint whose readings over the
  /// driver's look-back show neither noise nor a grid (they never changed,
  /// or too seldom to tell): such readings may be a coarse encoder's, and
  /// nothing finer than its step can be claimed from them. 0: readings that
  /// do not change are taken as exact.
  double assumed_step_rad{0.002};
};

/// How many of its own standard errors a fitted speed is raised by before it
/// is compared with the speed limit, when the error is known well (many
/// states); speedErrorMargin() raises it for an error estimated from few.
inline constexpr double kSpeedErrorMargin = 3.0;

/// kSpeedErrorMargin as a quantile of Student's t for `dof` degrees of
/// freedom (n - 2 for n states): an error estimated from a few states may
/// come out small by chance, and a margin of bare standard errors would let
/// a creep through more often in a short window than in a long one. Exact
/// for up to 5 degrees of freedom, a Cornish-Fisher expansion above (within
/// 0.04 from 6 on: 4.87 for 6, 3.95 for 10, 3.42 for 20, 3.08 for 100).
inline double speedErrorMargin(double dof)
{
  static constexpr double kFew[] = {235.8, 19.21, 9.219, 6.620, 5.507};
  if (dof < 1.0) {
    return std::numeric_limits<double>::infinity();
  }
  if (dof < 6.0) {
    return kFew[static_cast<size_t>(dof) - 1];
  }
  const double z = kSpeedErrorMargin;
  const double z3 = z * z * z;
  const double z5 = z3 * z * z;
  return z + (z3 + z) / (4.0 * dof) + (5.0 * z5 + 16.0 * z3 + 3.0 * z) / (96.0 * dof * dof) +
         (3.0 * z5 * z * z + 19.0 * z5 + 17.0 * z3 - 15.0 * z) / (384.0 * dof * dof * dof);
}

/// A window shorter than the criterion's may judge the arm when its speed
/// margin is at most this share of the speed limit, even with its noise
/// taken at the upper end of what its residuals allow (noiseUpperBound).
/// A short window is judged anew with nearly every state, many times within
/// a check's wait: a creep just above the limit must stand out of its noise
/// by far more than one window's margin, or one of those looks lets it pass.
inline constexpr double kQuietSpeedErrorShare = 1.0 / 3.0;
/// A window longer than the criterion's is judged where the criterion's
/// leaves a margin above this share of the limit (a slow or noisy driver).
inline constexpr double kRoomSpeedErrorShare = 0.75;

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

/// A curvature counts toward a window's speed only past this many of its
/// standard errors (a margin like kSpeedErrorMargin, wider: a curvature test
/// only refuses, and noise alone should seldom hold up a standing arm).
inline constexpr double kCurvatureMarginShare = 1.3;

/// The least noise a driver's readings carry, learned from its states over a
/// look-back (driverNoise): the floor under every window's own estimate.
struct DriverNoise
{
  /// Per joint (rad): step / sqrt(12) of an encoder grid its readings lie
  /// on, or half the noise the driver showed on it; 0 where it showed none.
  std::vector<double> floor;
  /// Per joint: the encoder step its readings lie on (rad); 0 for none.
  std::vector<double> step;
  /// Per joint: the noise of one reading the driver showed (rad).
  std::vector<double> noise;
  /// Some joint's fresh readings always differ (continuous noise): a
  /// reading repeated on every joint is the driver repeating itself.
  bool repeats_are_stale{false};
  /// Per joint: its step is not learned but assumed
  /// (ArmRestCriterion::assumed_step_rad): its readings showed neither noise
  /// nor a grid.
  std::vector<bool> assumed;
  /// Per joint where neither is learned: the step the newest changes of its
  /// readings, too few for a grid (one at least), each lie on, or the
  /// largest step where they are all coarser than that (rad); 0 for none.
  /// Where it is coarser than the assumed step, it is assumed instead:
  /// nothing finer than the readings showed is claimed, from the first
  /// change on.
  std::vector<double> seen_step;
};

/// A grid is learned from at least this many changes of a joint's reading,
/// each a whole number of steps (within kGridTolerance of a step).
inline constexpr size_t kGridChanges = 6;
inline constexpr double kGridTolerance = 0.01;
/// How many steps apart a slow driver's readings of a motion may lie for
/// their common step to be found (readings 80 mrad apart on a 5 mrad grid,
/// 0.8 rad/s at 10 Hz); further apart, the coarsest step is taken.
inline constexpr int kCommonStepDivisions = 16;
/// Fewer changes, the newest, show a grid where each is a whole number of
/// a step this many times the noise the older readings showed: no such
/// noise jumps by equal steps.
inline constexpr double kGridOverNoise = 20.0;
/// The driver's states a check learns its noise from: the look-back before
/// the newest state.
inline constexpr std::chrono::seconds kDriverLookBack{5};
/// A window whose residuals fall below this share of the noise the driver
/// showed is suspect (stale or quantised readings), not quiet: that share of
/// the driver's noise is a floor under the window's own.
inline constexpr double kDriverNoiseFloorShare = 0.9;
/// A joint's noise is read from stretches of kNoiseStretch changes of its
/// readings (the oldest may have as few as kNoiseStretchLeast) in which at
/// least kNoiseReversalShare of the changes turn back (white noise: two in
/// three; a motion: none).
inline constexpr size_t kNoiseStretch = 16;
inline constexpr size_t kNoiseStretchLeast = 6;
inline constexpr double kNoiseReversalShare = 0.4;

namespace detail
{
inline bool sameReading(const std::vector<double> & a, const std::vector<double> & b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

inline double medianOf(std::vector<double> & values)
{
  if (values.empty()) {
    return 0.0;
  }
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}
}  // namespace detail

/// What a driver's states [first, last) show of its readings, per joint: a
/// grid (its newest changes, at least kGridChanges of them, each a whole
/// number of one step of at most `largest_step`), or continuous noise. The
/// noise is read only from stretches of readings that scatter: their
/// changes turn back often (kNoiseReversalShare), and their second
/// differences are as large as the changes. A motion's readings move one
/// way however unevenly they arrive or are sampled, and its second
/// differences are far smaller than its changes: a motion in the look-back
/// teaches no noise, and the standing (or creeping) arm before and after it
/// does. The noise's standard deviation is read from the median second
/// difference.
template<typename It, typename Positions>
DriverNoise driverNoise(It first, It last, const Positions & positions, double largest_step)
{
  DriverNoise out;
  if (first == last) {
    return out;
  }
  const size_t joints = positions(first).size();
  out.floor.assign(joints, 0.0);
  out.step.assign(joints, 0.0);
  out.noise.assign(joints, 0.0);
  out.seen_step.assign(joints, 0.0);
  std::vector<double> readings;
  for (size_t j = 0; j < joints; ++j) {
    readings.clear();
    for (It it = first; it != last; ++it) {
      const auto & q = positions(it);
      if (q.size() != joints || !std::isfinite(q[j])) {
        return DriverNoise{std::vector<double>(joints, 0.0), std::vector<double>(joints, 0.0),
            std::vector<double>(joints, 0.0), false, std::vector<bool>(joints, false),
            std::vector<double>(joints, 0.0)};
      }
      if (readings.empty() || q[j] != readings.back()) {
        readings.push_back(q[j]);  // a reading that did not change tells nothing new
      }
    }
    if (readings.size() < 2) {
      continue;
    }
    std::vector<double> changes;
    changes.reserve(readings.size() - 1);
    for (size_t k = 1; k < readings.size(); ++k) {
      changes.push_back(std::abs(readings[k] - readings[k - 1]));
    }
    // The newest changes that all lie on one grid (a driver that changed, or
    // a glitch, ends the run): its step is the smallest of them wherever
    // every other is a whole number of it. A slow driver's readings of a
    // motion each cross several steps (10 and 15 mrad on a 5 mrad grid):
    // while the run's step is coarser than any encoder's, two changes that
    // are not whole numbers of one another lie on the coarsest step both are
    // whole numbers of.
    const auto whole = [](double a, double b) {
        const double steps = a / b;
        return std::abs(steps - std::round(steps)) <= kGridTolerance;
      };
    // The coarsest step both `coarse` and `change` are whole numbers of, a
    // sixteenth of `coarse` at the finest; 0 for none.
    const auto commonStep = [&whole](double coarse, double change) {
        for (int k = 2; k <= kCommonStepDivisions; ++k) {
          if (whole(change, coarse / k)) {
            return coarse / k;
          }
        }
        return 0.0;
      };
    const double coarsest = largest_step * (1.0 + kGridTolerance);
    double step = changes.back();
    size_t run = 0;
    bool divided = false;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it, ++run) {
      if (whole(*it, step)) {
        continue;
      }
      if (whole(step, *it)) {
        step = *it;  // a finer step the run so far lies on as well
        continue;
      }
      const double common = step > coarsest ? commonStep(step, *it) : 0.0;
      if (common == 0.0) {
        break;
      }
      step = common;
      divided = true;
    }
    // The run's step is one an encoder could have (a step as large as
    // `largest_step` may come out a rounding above it); a grid needs two
    // changes at least on it, and a step found as a common one of a few
    // coarse changes is not yet one: some step of a few is one of them by
    // chance.
    const bool on_step = step > 0.0 && step <= coarsest;
    const bool stepped = run >= 2 && on_step && (!divided || run >= kGridChanges);
    const auto takeGrid = [&] {
        out.step[j] = step;
        out.floor[j] = step / std::sqrt(12.0);
      };
    // Too few changes to learn a grid from, but every one on it (an encoder
    // flickering between two steps now and then): no noise either.
    if (stepped && (run >= kGridChanges || run == changes.size())) {
      takeGrid();
      continue;
    }
    // Too few changes for a grid, one at least: a step the joint may lie
    // on. Changes all coarser than any encoder's step show nothing finer
    // than the coarsest.
    out.seen_step[j] = on_step ? step : largest_step;
    // The noise: from the stretches of readings that scatter, in
    // kNoiseStretch changes each from the newest on.
    std::vector<double> scatter_changes;
    std::vector<double> second_differences;
    for (size_t end = readings.size(); end >= kNoiseStretchLeast + 1; ) {
      const size_t begin = end > kNoiseStretch ? end - kNoiseStretch - 1 : 0;
      size_t reversals = 0;
      for (size_t k = begin + 2; k < end; ++k) {
        reversals += (readings[k] > readings[k - 1]) != (readings[k - 1] > readings[k - 2]) ? 1 : 0;
      }
      if (static_cast<double>(reversals) >= kNoiseReversalShare * static_cast<double>(end - begin - 2)) {
        for (size_t k = begin + 1; k < end; ++k) {
          const double change = readings[k] - readings[k - 1];
          scatter_changes.push_back(std::abs(change));
          if (k >= begin + 2) {
            second_differences.push_back(std::abs(change - (readings[k - 1] - readings[k - 2])));
          }
        }
      }
      end = begin + 1;  // the next stretch ends at this one's first reading
    }
    if (second_differences.size() < 3) {
      continue;
    }
    const double change = detail::medianOf(scatter_changes);
    const double second = detail::medianOf(second_differences);
    // White noise: second differences about 1.7 times the changes; a smooth
    // motion's about its speed change per state, a small share of them.
    // |second difference| of white noise: median 0.6745 * sqrt(6) sigma. Noise
    // beyond `largest_step` is no encoder's: an arm moved to places far apart.
    const double sigma = second / (0.6745 * std::sqrt(6.0));
    if (second > 0.5 * change && sigma <= largest_step) {
      // The newest changes are whole steps far beyond that noise: the
      // readings lie on a grid now, whatever scattered before.
      if (stepped && step > kGridOverNoise * sigma) {
        takeGrid();
        continue;
      }
      out.noise[j] = sigma;
      out.floor[j] = kDriverNoiseFloorShare * out.noise[j];
      out.repeats_are_stale = true;
    }
  }
  return out;
}

/// What a window of joint states shows.
struct ArmMotionFit
{
  /// The largest fitted speed of a joint (rad/s).
  double speed{0.0};
  /// The largest fitted speed raised by kSpeedErrorMargin standard errors
  /// (or the speed a curvature the noise cannot explain gives the joint at
  /// the newest state, where that is more): the speed the arm may have
  /// (rad/s), and that joint's index. Infinite with fewer than three
  /// independent states (two carry no error) unless there is no noise.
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
  /// How many of them are independent looks at the arm (a reading the
  /// driver repeated counts once).
  size_t independent{0};

  bool still(const ArmRestCriterion & criterion) const
  {
    return valid && speed_bound <= criterion.max_speed_rad_per_sec && deviation <= criterion.max_deviation_rad;
  }

  /// The speed error is small enough for a window shorter than the
  /// criterion's to judge the arm.
  bool quiet(const ArmRestCriterion & criterion) const
  {
    return valid && independent >= 3 &&
           speed_margin * noiseUpperBound(static_cast<double>(independent - 2)) <=
           kQuietSpeedErrorShare * criterion.max_speed_rad_per_sec;
  }
};

/// Fits each joint's positions of states [first, last) over their times.
/// `seconds(it)` is a state's time in seconds (any origin), `positions(it)`
/// its joint positions; states with fewer joints than the first one leave
/// the fit invalid. With a driver's noise, no joint's noise is taken below
/// its floor, and where the driver's repeats are stale a reading repeated on
/// every joint is left out (it counts once, at its first arrival).
template<typename It, typename Seconds, typename Positions>
ArmMotionFit fitArmMotion(
  It first, It last, const Seconds & seconds, const Positions & positions, const DriverNoise * driver = nullptr)
{
  ArmMotionFit fit;
  std::vector<It> used;
  used.reserve(static_cast<size_t>(std::distance(first, last)));
  const bool collapse = driver && driver->repeats_are_stale;
  for (It it = first; it != last; ++it) {
    if (collapse && !used.empty() && detail::sameReading(positions(used.back()), positions(it))) {
      continue;
    }
    used.push_back(it);
  }
  const size_t distinct = used.size();
  if (collapse && used.size() < 3) {
    // Hardly a fresh reading: whether the driver repeats itself or the arm
    // stands still for a driver whose motion looked noisy, the floor judges.
    used.clear();
    for (It it = first; it != last; ++it) {
      used.push_back(it);
    }
  }
  const size_t n = used.size();
  if (n < 2) {
    return fit;
  }
  const double t0 = seconds(used.front());
  const auto & p0 = positions(used.front());
  const double t_newest = seconds(used.back()) - t0;
  const size_t joints = p0.size();
  double t_mean = 0.0;
  for (const It & it : used) {
    if (positions(it).size() != joints) {
      return fit;
    }
    t_mean += seconds(it) - t0;
  }
  t_mean /= static_cast<double>(n);
  double stt = 0.0;
  double s3 = 0.0;
  for (const It & it : used) {
    const double dt = seconds(it) - t0 - t_mean;
    stt += dt * dt;
    s3 += dt * dt * dt;
  }
  // The quadratic term orthogonal to the line: v = u^2 - stt / n - (s3 / stt) u.
  const auto bend = [&](double u) {return u * u - stt / static_cast<double>(n) - (stt > 0.0 ? s3 / stt * u : 0.0);};
  double svv = 0.0;
  for (const It & it : used) {
    const double v = bend(seconds(it) - t0 - t_mean);
    svv += v * v;
  }
  const double u_newest = t_newest - t_mean;
  fit.line_end.assign(joints, 0.0);
  for (size_t j = 0; j < joints; ++j) {
    // Positions relative to the first state keep the sums exact to well
    // below a micro-radian.
    const double origin = p0[j];
    double q_mean = 0.0;
    for (const It & it : used) {
      q_mean += positions(it)[j] - origin;
    }
    q_mean /= static_cast<double>(n);
    if (!std::isfinite(q_mean)) {
      return fit;
    }
    double stq = 0.0;
    double svq = 0.0;
    for (const It & it : used) {
      const double u = seconds(it) - t0 - t_mean;
      stq += u * (positions(it)[j] - origin - q_mean);
      svq += bend(u) * (positions(it)[j] - origin - q_mean);
    }
    // States that all arrived at one instant carry no speed; their spread
    // still shows as deviation.
    const double slope = stt > 0.0 ? stq / stt : 0.0;
    double deviation = 0.0;
    double squares = 0.0;
    for (const It & it : used) {
      const double line = q_mean + slope * (seconds(it) - t0 - t_mean);
      const double residual = positions(it)[j] - origin - line;
      deviation = std::max(deviation, std::abs(residual));
      squares += residual * residual;
    }
    fit.line_end[j] = origin + q_mean + slope * u_newest;
    const double floor = driver && j < driver->floor.size() ? driver->floor[j] : 0.0;
    // The slope's standard error from the residuals' spread, never below
    // the driver's floor; two states always lie on their line and tell
    // nothing of the noise, unless nothing at all is noisy.
    double variance = n > 2 ? squares / static_cast<double>(n - 2) : 0.0;
    variance = std::max(variance, floor * floor);
    const double speed_error = n > 2 && stt > 0.0 ?
      std::sqrt(variance / stt) : std::numeric_limits<double>::infinity();
    const double margin = n > 2 ? speedErrorMargin(static_cast<double>(n - 2)) * speed_error : speed_error;
    double bound = std::abs(slope) + margin;
    // A curvature the noise cannot explain (a swing's turning point, where
    // the slope is level): the speed it gives the joint at the newest state.
    if (n > 3 && svv > 0.0) {
      const double curvature = svq / svv;
      const double curved_squares = std::max(0.0, squares - curvature * curvature * svv);
      const double curved_variance =
        std::max(curved_squares / static_cast<double>(n - 3), floor * floor);
      const double past = std::abs(curvature) -
        kCurvatureMarginShare * speedErrorMargin(static_cast<double>(n - 3)) * std::sqrt(curved_variance / svv);
      if (past > 0.0) {
        bound = std::max(bound, past * 2.0 * std::abs(u_newest));
      }
    }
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
  fit.independent = collapse ? distinct : n;  // too few for a short window to judge by
  return fit;
}

/// The shortest span of readings that can show a joint on an encoder grid
/// at rest: over a shorter one, a creep at the speed limit crosses no step
/// of the grid, and readings that do not change prove nothing finer than a
/// step. Over this span, readings that do not change prove the joint slower
/// than the limit. The largest of the joints (s; infinite with a grid and
/// no speed allowed), and that joint.
struct GridSpan
{
  /// The span (s); 0 where no joint lies on a grid.
  double seconds{0.0};
  /// The joint that needs it, its step (rad), and whether that step is
  /// assumed rather than learned.
  size_t joint{0};
  double step{0.0};
  bool assumed{false};
};

/// A rest window's fit and its span.
struct RestWindowFit
{
  ArmMotionFit fit;
  /// The states reach back over the whole span (one arrived at or before its start).
  bool covered{false};
  /// The span judged (s).
  double window_sec{0.0};
  /// Where the driver's noise leaves the speed margin no room under the
  /// limit even over the longest window allowed: about the window (s) over
  /// which it would; 0 otherwise.
  double window_needed_sec{0.0};
  /// The span a joint's encoder step needs (gridRestSpan): no window is
  /// shorter. Where it is longer than the longest window allowed, nothing
  /// is judged (not covered).
  GridSpan grid;
  /// That span is longer than the longest window allowed.
  bool grid_too_long{false};
  /// The driver's noise the window was judged with.
  DriverNoise driver;
};

/// Folds into `fit.deviation` how far the states [from, last) lie from
/// where the fit puts the arm (its lines at the newest state).
template<typename It, typename Positions>
void holdOver(ArmMotionFit & fit, It from, It last, const Positions & positions)
{
  if (!fit.valid) {
    return;
  }
  for (It it = from; it != last; ++it) {
    const auto & q = positions(it);
    for (size_t j = 0; j < q.size() && j < fit.line_end.size(); ++j) {
      const double off = std::abs(q[j] - fit.line_end[j]);
      if (!(off <= fit.deviation)) {
        fit.deviation = off;
        fit.deviation_joint = j;
      }
    }
  }
}

/// Gives every joint whose readings showed neither noise nor a grid the
/// assumed encoder step, or the step its few newest changes lie on where
/// that is coarser (and its floor, step / sqrt(12)).
inline void assumeSteps(DriverNoise & driver, double assumed_step)
{
  driver.assumed.assign(driver.step.size(), false);
  if (!(assumed_step > 0.0)) {
    return;
  }
  for (size_t j = 0; j < driver.step.size(); ++j) {
    if (driver.step[j] == 0.0 && driver.noise[j] == 0.0) {
      const double seen = j < driver.seen_step.size() ? driver.seen_step[j] : 0.0;
      driver.step[j] = std::max(assumed_step, seen);
      driver.floor[j] = std::max(driver.floor[j], driver.step[j] / std::sqrt(12.0));
      driver.assumed[j] = true;
    }
  }
}

/// The GridSpan of a driver's steps at the criterion's speed limit.
inline GridSpan gridRestSpan(const DriverNoise & driver, const ArmRestCriterion & criterion)
{
  GridSpan out;
  for (size_t j = 0; j < driver.step.size(); ++j) {
    if (!(driver.step[j] > 0.0)) {
      continue;
    }
    const double span = criterion.max_speed_rad_per_sec > 0.0 ?
      driver.step[j] / criterion.max_speed_rad_per_sec : std::numeric_limits<double>::infinity();
    if (span > out.seconds) {
      out.seconds = span;
      out.joint = j;
      out.step = driver.step[j];
      out.assumed = j < driver.assumed.size() && driver.assumed[j];
    }
  }
  return out;
}

/// The driver's noise a rest check at `now` judges with: learned from the
/// states [first, last) of the kDriverLookBack before it, or of the
/// criterion's longest window where that is longer.
template<typename It, typename Seconds, typename Positions>
DriverNoise driverLookBack(
  It first, It last, double now, const ArmRestCriterion & criterion, const Seconds & seconds,
  const Positions & positions)
{
  if (first == last) {
    return DriverNoise();
  }
  const double look_back = std::max(
    std::chrono::duration<double>(kDriverLookBack).count(),
    std::chrono::duration<double>(std::max(criterion.window, criterion.longest_window)).count());
  It look = last;
  --look;
  while (look != first && seconds(look) > now - look_back) {
    --look;
  }
  DriverNoise driver = driverNoise(look, last, positions, criterion.max_deviation_rad);
  assumeSteps(driver, criterion.assumed_step_rad);
  return driver;
}

/// Fits the states of the rest window that ends at `now` (seconds on the
/// states' clock) in the states [first, last), oldest first: from the newest
/// state at or before the window's start on. The window is the shortest of
/// kShortestRestWindow, times kRestWindowGrowth, ..., up to half the
/// criterion's whose fit is quiet (a quiet driver's states standing still,
/// or a motion seen without noise) and whose lines' newest values every
/// state since max(now - window, `settled_from`) lies within the deviation
/// limit of; otherwise the criterion's, or where its speed margin leaves no
/// room under the limit, the first longer one (each a quarter longer, up to
/// the criterion's longest, and no further back than `settled_from`) that
/// leaves some, or the longest. No window is shorter than the span a
/// joint's encoder step needs (gridRestSpan); where that is longer than the
/// longest, nothing is judged. The driver's noise (the floor of each
/// window's) is `driver`, learned from the node's record of states
/// (driverLookBack over all of them, not only those given here), or where
/// `driver` is null, learned from the states given.
template<typename It, typename Seconds, typename Positions>
RestWindowFit fitRestWindow(
  It first, It last, double now, const ArmRestCriterion & criterion, const Seconds & seconds,
  const Positions & positions, double settled_from = -std::numeric_limits<double>::infinity(),
  const DriverNoise * driver = nullptr)
{
  RestWindowFit out;
  if (first == last) {
    return out;
  }
  const double full = std::chrono::duration<double>(criterion.window).count();
  const double longest = std::max(full, std::chrono::duration<double>(criterion.longest_window).count());
  const double room = kRoomSpeedErrorShare * criterion.max_speed_rad_per_sec;
  out.driver = driver ? *driver : driverLookBack(first, last, now, criterion, seconds, positions);
  // A joint on a coarse grid (learned or assumed) is judged only over a span
  // in which a creep at the speed limit crosses a step.
  out.grid = gridRestSpan(out.driver, criterion);
  if (out.grid.seconds > longest) {
    out.grid_too_long = true;
    out.window_needed_sec = out.grid.seconds;
    return out;
  }
  const double base = std::max(full, out.grid.seconds);
  // The states a verdict must hold over: the criterion's window, or those
  // since `settled_from` where that is later.
  It held_from = last;
  while (held_from != first) {
    It before = held_from;
    --before;
    if (seconds(before) < std::max(now - full, settled_from)) {
      break;
    }
    held_from = before;
  }
  double span = std::min(full, std::max(out.grid.seconds, std::chrono::duration<double>(kShortestRestWindow).count()));
  // The newest state at or before the window's start: each longer window's
  // lies at or before the shorter one's.
  It start = last;
  --start;
  // `fewest`: a window of fewer states is not fitted.
  const auto fitFrom = [&](double window, size_t fewest) {
      while (start != first && seconds(start) > now - window) {
        --start;
      }
      RestWindowFit fitted;
      fitted.window_sec = window;
      fitted.covered = seconds(start) <= now - window;
      if (fitted.covered && static_cast<size_t>(std::distance(start, last)) >= fewest) {
        fitted.fit = fitArmMotion(start, last, seconds, positions, &out.driver);
      }
      return fitted;
    };
  while (true) {
    // A shorter window is at most half the criterion's: one nearly as long
    // judges nearly as sharply, and a second look at nearly the same states
    // would only add a chance for a creep to pass.
    if (span > 0.5 * full) {
      span = base;
    }
    RestWindowFit fitted = fitFrom(span, span >= base ? 0 : kShortWindowStates);
    out.window_sec = fitted.window_sec;
    out.covered = fitted.covered;
    out.fit = std::move(fitted.fit);
    if (!out.covered) {
      out.fit = ArmMotionFit();
      return out;  // no longer window is covered either
    }
    if (span >= base) {
      break;
    }
    if (out.fit.independent >= kShortWindowStates && out.fit.quiet(criterion)) {
      holdOver(out.fit, held_from, last, positions);
      if (out.fit.deviation <= criterion.max_deviation_rad) {
        return out;
      }
    }
    span *= kRestWindowGrowth;
  }
  // A slow or noisy driver: a longer window, up to the longest (and no
  // further back than `settled_from`), until the margin leaves room.
  const double reach = std::max(base, std::min(longest, now - settled_from));
  double longer = base;
  while (out.fit.valid && out.fit.speed_margin > room && longer < reach) {
    longer = std::min(reach, longer * kRestWindowGrowth);
    RestWindowFit fitted = fitFrom(longer, 0);
    if (!fitted.covered || !fitted.fit.valid) {
      break;
    }
    out.window_sec = fitted.window_sec;
    out.fit = std::move(fitted.fit);
  }
  holdOver(out.fit, held_from, last, positions);
  // Only where the noise alone holds the arm back: the fitted speeds lie
  // within their margins and no state strays.
  if (out.fit.valid && out.fit.speed_margin > room && room > 0.0 && std::isfinite(out.fit.speed_margin) &&
    out.fit.speed <= out.fit.speed_margin && out.fit.deviation <= criterion.max_deviation_rad)
  {
    // The margin falls as the window's span to the power 1.5 (its states
    // grow with it).
    out.window_needed_sec = out.window_sec * std::pow(out.fit.speed_margin / room, 2.0 / 3.0);
  }
  return out;
}

/// `seconds` rounded up to a tenth: a setting a refusal names that covers it.
inline double tenthsUp(double seconds)
{
  return std::ceil(seconds * 10.0) / 10.0;
}

/// The waits (s) that let a check judge over a window of `window` s after
/// a controller's report: the window must be covered by states that came
/// after the report (a slow driver's first one comes a period later), with
/// room for a few windows more. A refusal advises them.
inline double waitsForRestWindow(double window)
{
  return tenthsUp(1.25 * window + 0.5);
}

/// A rest check as the node makes it at `now`: the driver's noise learned
/// from the node's record of states [record_first, last) (driverLookBack,
/// or `driver` where given: learned over that record a moment before), the
/// window fitted over the states since `settled_from` (after a motion: the
/// controller's report; none from before it is judged). Where a joint's
/// step is one its few changes showed, coarser than the assumed one, the
/// arm rests only where it also shows rest with that joint on the assumed
/// step (its span and floor): the fit returned is the one that does not.
template<typename It, typename Seconds, typename Positions>
RestWindowFit judgeRestWindow(
  It record_first, It last, double now, const ArmRestCriterion & criterion, const Seconds & seconds,
  const Positions & positions, double settled_from = -std::numeric_limits<double>::infinity(),
  const DriverNoise * driver = nullptr)
{
  const DriverNoise learned = driver ? DriverNoise() :
    driverLookBack(record_first, last, now, criterion, seconds, positions);
  // The first state at or after `settled_from` (the states are in order).
  It from = record_first;
  for (auto count = std::distance(record_first, last); count > 0; ) {
    const auto half = count / 2;
    It middle = std::next(from, half);
    if (seconds(middle) < settled_from) {
      from = std::next(middle);
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (from == last) {
    RestWindowFit out;
    out.driver = driver ? *driver : learned;
    return out;
  }
  RestWindowFit judged =
    fitRestWindow(from, last, now, criterion, seconds, positions, settled_from, driver ? driver : &learned);
  // A step seen in a few changes only is judged as that joint's step and as
  // the assumed one both: the coarser step lengthens the window and raises
  // the joint's floor, and a step crossed shortly before now tilts a long
  // line less than a short one, and bends the series less than a higher
  // floor lets a curvature count.
  if (judged.covered && judged.fit.still(criterion)) {
    DriverNoise assumed = judged.driver;
    bool seen = false;
    for (size_t j = 0; j < assumed.step.size() && j < assumed.assumed.size(); ++j) {
      if (assumed.assumed[j] && assumed.step[j] > criterion.assumed_step_rad) {
        assumed.step[j] = criterion.assumed_step_rad;
        assumed.floor[j] = criterion.assumed_step_rad / std::sqrt(12.0);
        seen = true;
      }
    }
    if (seen) {
      RestWindowFit shorter =
        fitRestWindow(from, last, now, criterion, seconds, positions, settled_from, &assumed);
      if (!(shorter.covered && shorter.fit.still(criterion))) {
        return shorter;
      }
    }
  }
  return judged;
}

}  // namespace zek_master

#endif  // ZEK__ARM_REST_CRITERION_HPP_
