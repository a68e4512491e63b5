// Segment timing of the force-controlled grasps (see grasp_segment_timing.hpp).

#include "grasp_segment_timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

#include <moveit/robot_model/robot_model.h>

#include "force_approach_assembly.hpp"
#include "move_group_master_internal.hpp"
#include "rclcpp/logging.hpp"
#include "trajectory_timing_common.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"

namespace zek_master
{
namespace
{
using trajectory_msgs::msg::JointTrajectory;
using trajectory_msgs::msg::JointTrajectoryPoint;

constexpr char kManualLinear[] = "manual_linear";
constexpr char kCubicSpline[] = "rokae_cubic_spline";
// The retreat mode is compared with this string as it stands, without the lower-casing that the
// timing mode gets, so another spelling or case is timed as an ordinary retreat.
constexpr char kProbeUnload[] = "probe_unload";
// Seconds. Shortest interval for the cubic spline and for rawFloorSegmentTiming; manual linear
// timing takes its minimum from the settings instead.
constexpr double kDtFloor = 0.02;

double pointSeconds(const JointTrajectoryPoint& point)
{
  return point.time_from_start.sec + point.time_from_start.nanosec * 1e-9;
}

// Besides clearing, this sizes both arrays to the positions. writeFiniteDifferenceVelocities
// indexes velocities unchecked and needs that, and a point that had no accelerations now has a
// full set, which lets playsQuintic choose the quintic for its intervals.
void zeroDynamics(JointTrajectoryPoint& point)
{
  point.velocities.assign(point.positions.size(), 0.0);
  point.accelerations.assign(point.positions.size(), 0.0);
}

// Each interval's average velocity goes to both of its points, so an inner
// point ends with its forward difference and the last point with the last
// interval's.
void writeFiniteDifferenceVelocities(JointTrajectory& segment, std::size_t begin, std::size_t end)
{
  // The caller must have sized the velocities and kept `end` within the points. Positions 0, 1, 3
  // at 0, 1, 2 s give velocities 1, 2, 2: the second interval overwrites the 1 that the first one
  // left on the middle point.
  for (std::size_t k = begin; k + 1 < end; ++k)
  {
    auto& a = segment.points[k];
    auto& b = segment.points[k + 1];
    const double h = pointSeconds(b) - pointSeconds(a);
    // An interval without positive length has no average velocity, so its points keep what they
    // hold: zeros, or the value from the interval before.
    if (!(h > 1e-9))
      continue;
    const std::size_t joints = std::min(a.positions.size(), b.positions.size());
    for (std::size_t j = 0; j < joints; ++j)
    {
      const double v = (b.positions[j] - a.positions[j]) / h;
      a.velocities[j] = v;
      b.velocities[j] = v;
    }
  }
}

// The larger magnitude of a bounded pair, else 0 (no limit to respect).
double boundMagnitude(bool bounded, double low, double high)
{
  return bounded ? std::max(std::fabs(low), std::fabs(high)) : 0.0;
}

// Report entry for a probe retreat, which both timing modes pass over; timeGraspThrustSegments
// times it afterwards from the duration it came with.
nlohmann::json probeEntry(std::size_t points)
{
  return {{"name", "retreat"}, {"status", "probe_unload_fixed_timing"}, {"points", points}};
}

double lastTime(const JointTrajectory& segment)
{
  return segment.points.empty() ? 0.0 : pointSeconds(segment.points.back());
}

// Retimes the whole segment in place and returns the spline's own debug data with name and status
// added. `ok` tells the caller whether to fall back: a segment of fewer than two points counts as
// success, since there is nothing to time. The caller keeps copies to restore after a failure.
nlohmann::json rokaeCubicSegmentTiming(double velocity_scaling, double link6_speed_limit, JointTrajectory& segment,
                                       const std::string& name, const GraspThrustTimingSettings& settings,
                                       const std::shared_ptr<const moveit::core::RobotModel>& model,
                                       const moveit::core::JointModelGroup* group, const rclcpp::Logger& logger,
                                       bool& ok)
{
  if (segment.points.size() < 2)
  {
    ok = true;
    return {{"name", name}, {"status", "skipped_short"}, {"points", segment.points.size()}};
  }
  qor_robot::RokaeCubicSplineTiming::SegmentOptions options;
  // Settings are forced into usable ranges rather than rejected: a scaling of 0 becomes 0.001 and
  // one of 1.5 becomes 1.
  options.velocity_scaling = std::clamp(velocity_scaling, 0.001, 1.0);
  options.acceleration_scaling = std::clamp(settings.cubic_acceleration_scaling, 0.001, 1.0);
  options.max_link6_linear_velocity_mps = std::max(link6_speed_limit, 0.0);
  options.max_link6_angular_velocity_radps = std::max(settings.cubic_max_link6_angular_velocity_radps, 0.0);
  options.tolerance = std::max(settings.cubic_tolerance, 1e-5);
  options.max_iterations = settings.cubic_max_iterations <= 0 ? 1 : settings.cubic_max_iterations;
  // Written as a comparison, this sends NaN to 1e-4 along with values that are too small.
  options.learning_rate = settings.cubic_learning_rate > 1e-4 ? settings.cubic_learning_rate : 1e-4;
  options.min_dt_sec = kDtFloor;
  options.max_dt_sec = 10.0;
  options.samples_per_segment = std::max<std::int32_t>(settings.cubic_samples_per_segment, 3);
  options.boundary_zero_velocity = settings.cubic_boundary_zero_velocity;
  options.fk_link = "link6";
  const auto result = qor_robot::RokaeCubicSplineTiming::retimeSegment(segment, 0, segment.points.size(), model,
                                                                       group, options, {});
  // The keys below can be set only on a JSON object, so debug data of another kind is replaced by
  // an empty one.
  nlohmann::json entry = result.debug.is_object() ? result.debug : nlohmann::json::object();
  entry["name"] = name;
  entry["status"] = result.success ? "rokae_cubic_ok" : "rokae_cubic_failed";
  if (!result.success)
  {
    RCLCPP_WARN(logger, "[GripperGraspThrust] rokae_cubic_spline segment %s failed: %s", name.c_str(),
                result.message.c_str());
  }
  ok = result.success;
  return entry;
}

}  // namespace

// An unknown mode selects manual linear timing instead of failing, so callers need to handle just
// two values.
std::string normalizeGraspThrustTimingMode(const std::string& mode)
{
  const std::string lowered = toLower(mode);
  return lowered == kCubicSpline ? kCubicSpline : kManualLinear;
}

// Shares the requested time equally among the intervals, then lengthens each one whose joints need
// longer, so the total can exceed the request. One second over 5 points gives 0.25 s each; if one
// interval needs 0.4 s, the segment lasts 1.15 s. Existing times are discarded and the new ones
// start at 0.
nlohmann::json manualLinearSegmentTiming(double requested_duration, JointTrajectory& segment,
                                         const std::string& name,
                                         const std::shared_ptr<const moveit::core::RobotModel>& model,
                                         const GraspThrustTimingSettings& settings)
{
  const std::size_t count = segment.points.size();
  nlohmann::json entry = {
      {"name", name}, {"status", "manual_linear_ok"}, {"points", count}, {"requested_time_sec", requested_duration}};
  if (count < 2)
  {
    entry["status"] = "skipped_short";
    return entry;
  }
  const double min_dt = std::max(settings.manual_min_dt_sec, 1e-4);
  // The early return above keeps the divisor at 1 or more. A duration that is zero or negative, or
  // too short for the number of points, gives the minimum interval instead.
  const double nominal = std::max(requested_duration / static_cast<double>(count - 1), min_dt);
  // Without a model or joint names there are no bounds to look up, and each interval keeps the
  // nominal length.
  const bool validate = settings.manual_validate_joint_limits && model && !segment.joint_names.empty();

  std::size_t adjusted = 0;
  double max_velocity_ratio = 0.0;
  double max_acceleration_ratio = 0.0;
  std::vector<double> times(count, 0.0);
  for (std::size_t i = 1; i < count; ++i)
  {
    double dt = nominal;
    if (validate)
    {
      const auto& previous = segment.points[i - 1].positions;
      const auto& current = segment.points[i].positions;
      // The shortest of the three lists sets the range, so a point with fewer positions than there
      // are names is not read past its end.
      const std::size_t joints = std::min({segment.joint_names.size(), previous.size(), current.size()});
      for (std::size_t j = 0; j < joints; ++j)
      {
        const double delta = std::fabs(current[j] - previous[j]);
        const auto& bounds = model->getVariableBounds(segment.joint_names[j]);
        const double vmax = boundMagnitude(bounds.velocity_bounded_, bounds.min_velocity_, bounds.max_velocity_);
        const double amax =
            boundMagnitude(bounds.acceleration_bounded_, bounds.min_acceleration_, bounds.max_acceleration_);
        // boundMagnitude returns 0 for a joint without a bound; the test skips it and avoids the
        // division.
        if (vmax > 1e-9)
        {
          // Time to cover the step at full speed: 0.1 rad at 0.5 rad/s needs 0.2 s.
          const double needed = delta / vmax;
          dt = std::max(dt, needed);
          // The ratio is taken to the nominal interval, not to the lengthened one: 0.5 s needed
          // against 0.25 s nominal gives 2. Above 1 it tells how far the requested time was too
          // short for the worst joint.
          max_velocity_ratio = std::max(max_velocity_ratio, nominal > 1e-9 ? needed / nominal : 0.0);
        }
        if (amax > 1e-9)
        {
          // Time from rest to rest, speeding up over half the step and braking over the other
          // half: delta / 2 = amax * (t / 2)^2 / 2 gives t = 2 * sqrt(delta / amax). A step of
          // 0.04 rad at 4 rad/s^2 needs 0.2 s.
          const double needed = 2.0 * std::sqrt(delta / amax);
          dt = std::max(dt, needed);
          max_acceleration_ratio = std::max(max_acceleration_ratio, nominal > 1e-9 ? needed / nominal : 0.0);
        }
      }
    }
    if (dt > nominal + 1e-9)
      ++adjusted;
    times[i] = times[i - 1] + dt;
  }
  for (std::size_t i = 0; i < count; ++i)
  {
    // Times and zeroed arrays must be in place before the differences below, which read the stored
    // times and write into velocities by joint index.
    segment.points[i].time_from_start = secondsToDurationMsg(times[i]);
    zeroDynamics(segment.points[i]);
  }
  writeFiniteDifferenceVelocities(segment, 0, segment.points.size());
  // Writes the inner points only, so the first and last keep zero acceleration, and a segment of
  // two points skips the loop. It reads velocities and changes accelerations, so an earlier step
  // does not affect a later one.
  for (std::size_t k = 0; k + 2 < count; ++k)
  {
    const auto& a = segment.points[k];
    auto& b = segment.points[k + 1];
    const auto& c = segment.points[k + 2];
    const double o = ((pointSeconds(b) - pointSeconds(a)) + (pointSeconds(c) - pointSeconds(b))) * 0.5;
    if (!(o > 1e-9))
      continue;
    const std::size_t joints = std::min({a.velocities.size(), b.velocities.size(), c.velocities.size()});
    for (std::size_t j = 0; j < joints; ++j)
      b.accelerations[j] = (c.velocities[j] - a.velocities[j]) / o;
  }
  entry["effective_time_sec"] = pointSeconds(segment.points.back());
  entry["nominal_dt_sec"] = nominal;
  entry["min_dt_sec"] = min_dt;
  entry["validate_joint_limits"] = settings.manual_validate_joint_limits;
  entry["limit_adjusted_intervals"] = adjusted;
  entry["max_velocity_ratio_to_nominal_dt"] = max_velocity_ratio;
  entry["max_acceleration_ratio_to_nominal_dt"] = max_acceleration_ratio;
  return entry;
}

// Moves points later where needed so that each follows its predecessor by at least min_dt. Later
// points absorb the shift if they have room: with 0.05 s, times 0, 0.02, 0.08, 0.2 become 0, 0.05,
// 0.1, 0.2 and two count as adjusted. It runs after the segment timing and replaces the velocities
// and accelerations that left.
nlohmann::json enforceRetreatMinSpacing(JointTrajectory& retreat, double min_dt, const std::string& retreat_mode)
{
  const std::size_t count = retreat.points.size();
  // A probe retreat comes back untouched, times and velocities alike, whatever min_dt is.
  if (retreat_mode == kProbeUnload)
  {
    return {{"enabled", false},
            {"reason", "probe_unload_fixed_timing"},
            {"requested_min_dt_sec", min_dt},
            {"points", count},
            {"effective_time_sec", lastTime(retreat)}};
  }
  // With a spacing of zero the timing is reported but not changed, including its velocities and
  // accelerations.
  const bool enabled = min_dt > 1e-9;
  std::size_t adjusted = 0;
  if (enabled && count > 1)
  {
    double previous = pointSeconds(retreat.points[0]);
    if (!std::isfinite(previous))
    {
      previous = 0.0;
      retreat.points[0].time_from_start = secondsToDurationMsg(0.0);
      ++adjusted;
    }
    for (std::size_t k = 1; k < count; ++k)
    {
      double t = pointSeconds(retreat.points[k]);
      // Times are stored to the nanosecond: a point that already sits the
      // minimum after its predecessor must not count as moved by rounding.
      if (!std::isfinite(t) || t < previous + min_dt - 1e-9)
      {
        retreat.points[k].time_from_start = secondsToDurationMsg(previous + min_dt);
        // Read back after storing, so the next gap is measured from the rounded time that the
        // message really holds.
        t = pointSeconds(retreat.points[k]);
        ++adjusted;
      }
      previous = t;
    }
    // Done even if no time moved: inner velocities are rebuilt from the final times, and
    // accelerations stay zero.
    for (auto& point : retreat.points)
      zeroDynamics(point);
    writeFiniteDifferenceVelocities(retreat, 0, retreat.points.size());
    // The differences leave the end points moving at the speed of their interval; both are set
    // back so the retreat starts and ends at rest. The count test above ensures that front and
    // back exist.
    std::fill(retreat.points.front().velocities.begin(), retreat.points.front().velocities.end(), 0.0);
    std::fill(retreat.points.back().velocities.begin(), retreat.points.back().velocities.end(), 0.0);
  }
  return {{"enabled", enabled},
          {"requested_min_dt_sec", min_dt},
          {"points", count},
          {"adjusted_intervals", adjusted},
          {"effective_time_sec", lastTime(retreat)}};
}

// Scaled limits per joint, in the order of joint_names. A limit of 0 means no limit to
// intervalPeak, and without a model all are 0. A bound of 2 rad/s at scaling 0.5 gives 1 rad/s; an
// unbounded joint gets 0, or 0.5 with `unbounded_at_scaling`, the rule rawFloorSegmentTiming uses.
// The position bounds are not set here; while those are empty the fit checks no position bound.
JointLimitVectors trajectoryJointLimits(const JointTrajectory& trajectory,
                                        const std::shared_ptr<const moveit::core::RobotModel>& model,
                                        double velocity_scaling, double acceleration_scaling,
                                        bool unbounded_at_scaling)
{
  JointLimitVectors limits;
  const std::size_t joints = trajectory.joint_names.size();
  limits.velocity.assign(joints, 0.0);
  limits.acceleration.assign(joints, 0.0);
  for (std::size_t j = 0; model && j < joints; ++j)
  {
    const auto& bounds = model->getVariableBounds(trajectory.joint_names[j]);
    const double unbounded_velocity = unbounded_at_scaling ? velocity_scaling : 0.0;
    const double unbounded_acceleration = unbounded_at_scaling ? acceleration_scaling : 0.0;
    limits.velocity[j] =
        bounds.velocity_bounded_ ?
            boundMagnitude(true, bounds.min_velocity_, bounds.max_velocity_) * velocity_scaling :
            unbounded_velocity;
    limits.acceleration[j] =
        bounds.acceleration_bounded_ ?
            boundMagnitude(true, bounds.min_acceleration_, bounds.max_acceleration_) * acceleration_scaling :
            unbounded_acceleration;
  }
  return limits;
}

namespace
{
// Samples per interval: the played polynomials are of degree 5 at most, so
// their speed and acceleration change little between samples; the fit aims
// a little below each limit for what falls between them.
constexpr int kPlaySamples = 128;
constexpr double kFitTarget = 0.99;
// Slowing one interval can disturb its neighbours, so the fit repeats; this caps the repetition,
// and a limit may still be exceeded when it is reached.
constexpr int kFitPasses = 40;
// What the played motion of a joint may add beyond the span of its interval's
// two end positions (rad).
constexpr double kPathSlack = 1e-3;
// How far it may pass a position bound (rad): the rounding of a polynomial
// evaluated at a point that lies on the bound, well below what a check of the
// written times (nanoseconds) must still allow for.
constexpr double kBoundSlack = 1e-11;

// A missing or non-finite entry reads as 0, so points with short or empty arrays can still be
// evaluated, as if at rest.
double valueAt(const std::vector<double>& values, std::size_t j)
{
  return j < values.size() && std::isfinite(values[j]) ? values[j] : 0.0;
}

// The polynomial a controller plays for joint j over an interval lasting h:
// a quintic through positions, velocities and accelerations, else a cubic
// through positions and velocities.
void playedCoefficients(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b, std::size_t j, double h,
                        bool quintic, double c[6])
{
  // c[i] multiplies t^i, with t counted from point a. The caller must ensure h > 0, since each
  // branch divides by its powers. For d = 1, h = 1 and rest at both ends, the quintic gives 10,
  // -15, 6 for c[3] to c[5], and the cubic gives 3, -2 for c[2] and c[3].
  const double d = b.positions[j] - a.positions[j];
  const double v0 = valueAt(a.velocities, j);
  const double v1 = valueAt(b.velocities, j);
  c[0] = a.positions[j];
  c[1] = v0;
  c[2] = c[3] = c[4] = c[5] = 0.0;
  if (quintic)
  {
    const double a0 = valueAt(a.accelerations, j);
    const double a1 = valueAt(b.accelerations, j);
    const double h2 = h * h;
    c[2] = 0.5 * a0;
    c[3] = (20.0 * d - (8.0 * v1 + 12.0 * v0) * h - (3.0 * a0 - a1) * h2) / (2.0 * h2 * h);
    c[4] = (-30.0 * d + (14.0 * v1 + 16.0 * v0) * h + (3.0 * a0 - 2.0 * a1) * h2) / (2.0 * h2 * h2);
    c[5] = (12.0 * d - 6.0 * (v1 + v0) * h - (a0 - a1) * h2) / (2.0 * h2 * h2 * h);
  }
  else
  {
    c[2] = (3.0 * d / h - 2.0 * v0 - v1) / h;
    c[3] = (-2.0 * d / h + v0 + v1) / (h * h);
  }
}

// What counts is whether both points carry accelerations, not their values: all zeros still select
// the quintic, while a full set at one end alone gives the cubic.
bool playsQuintic(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b)
{
  const std::size_t joints = std::min(a.positions.size(), b.positions.size());
  return a.accelerations.size() >= joints && b.accelerations.size() >= joints;
}

// The lowest and highest position of joint j's played motion over an
// interval lasting h: exact, at the ends and where the velocity vanishes (a
// turn just after a point falls between any samples).
void intervalRange(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b, std::size_t j, double h,
                   double& lowest, double& highest)
{
  double c[6];
  playedCoefficients(a, b, j, h, playsQuintic(a, b), c);
  qor_robot::timing_detail::playedPositionRange(c, h, lowest, highest);
}

// How far joint j's played motion over an interval lasting h leaves the span
// of its two end positions.
double intervalOvershoot(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b, std::size_t j, double h)
{
  // Without a positive length there is no motion to evaluate, and 0 means nothing to correct;
  // intervalPeak reports such an interval as infinitely bad.
  if (!(h > 0.0) || !std::isfinite(h))
    return 0.0;
  double lowest = 0.0;
  double highest = 0.0;
  intervalRange(a, b, j, h, lowest, highest);
  const double low = std::min(a.positions[j], b.positions[j]);
  const double high = std::max(a.positions[j], b.positions[j]);
  // A NaN range (a non-finite velocity) counts as infinitely far.
  const double worst = std::max(low - lowest, highest - high);
  return std::isnan(worst) ? std::numeric_limits<double>::infinity() : std::max(worst, 0.0);
}

// How far joint j's played motion over an interval lasting h passes the
// joint's position bounds in `limits`; 0 where it has none.
double intervalBeyondBounds(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b, std::size_t j, double h,
                            const JointLimitVectors& limits)
{
  // A joint beyond either list has no bound. An infinite bound also ends at 0, since its
  // difference is minus infinity and is clamped below.
  if (!(h > 0.0) || !std::isfinite(h) || j >= limits.lower.size() || j >= limits.upper.size())
    return 0.0;
  double lowest = 0.0;
  double highest = 0.0;
  intervalRange(a, b, j, h, lowest, highest);
  const double worst = std::max(limits.lower[j] - lowest, highest - limits.upper[j]);
  return std::isnan(worst) ? std::numeric_limits<double>::infinity() : std::max(worst, 0.0);
}

// The played motion of one interval lasting h.
PlayedPeak intervalPeak(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b, double h,
                        const JointLimitVectors& limits, std::size_t index)
{
  PlayedPeak peak;
  peak.interval = index;
  const std::size_t joints = std::min({a.positions.size(), b.positions.size(), limits.velocity.size()});
  // Infinite ratios put the interval outside the target, while the fit recognises them as not
  // finite and does not multiply its length by them.
  if (!(h > 0.0) || !std::isfinite(h))
  {
    peak.velocity_ratio = std::numeric_limits<double>::infinity();
    peak.acceleration_ratio = std::numeric_limits<double>::infinity();
    peak.velocity_worst = true;
    return peak;
  }
  const bool quintic = a.accelerations.size() >= joints && b.accelerations.size() >= joints;
  for (std::size_t j = 0; j < joints; ++j)
  {
    double c[6];
    playedCoefficients(a, b, j, h, quintic, c);
    double fastest = 0.0;
    double hardest = 0.0;
    // Both ends are sampled as well, 129 points in all, because speed or acceleration is often
    // largest right at a trajectory point.
    for (int i = 0; i <= kPlaySamples; ++i)
    {
      const double t = h * i / kPlaySamples;
      // First derivative of the polynomial, nested to save powers of t; the next line is the
      // second derivative.
      const double v = c[1] + t * (2.0 * c[2] + t * (3.0 * c[3] + t * (4.0 * c[4] + t * 5.0 * c[5])));
      const double acc = 2.0 * c[2] + t * (6.0 * c[3] + t * (12.0 * c[4] + t * 20.0 * c[5]));
      fastest = std::max(fastest, std::fabs(v));
      hardest = std::max(hardest, std::fabs(acc));
    }
    // A limit of 0 means unlimited and gives ratio 0, so such a joint can't become the worst one.
    const double vr = limits.velocity[j] > 0.0 ? fastest / limits.velocity[j] : 0.0;
    const double ar = j < limits.acceleration.size() && limits.acceleration[j] > 0.0 ?
                          hardest / limits.acceleration[j] :
                          0.0;
    // Must come before the maxima are updated, or this joint would be compared with itself. Joint
    // and kind follow the larger of its two ratios, while the two stored maxima may come from
    // different joints.
    if (std::max(vr, ar) > peak.ratio() || !std::isfinite(vr) || !std::isfinite(ar))
    {
      peak.joint = j;
      peak.velocity_worst = vr >= ar;
    }
    peak.velocity_ratio = std::max(peak.velocity_ratio, vr);
    peak.acceleration_ratio = std::max(peak.acceleration_ratio, ar);
  }
  return peak;
}

// Merges one peak into another. Both ratios keep their own maximum, whereas interval, joint and
// kind move together to whichever peak is worse; a tie keeps the earlier one. They are picked
// before the maxima are written, because `worst.ratio()` would otherwise already include the
// candidate.
void keepWorst(PlayedPeak& worst, const PlayedPeak& candidate)
{
  const bool worse = candidate.ratio() > worst.ratio();
  const std::size_t interval = worse ? candidate.interval : worst.interval;
  const std::size_t joint = worse ? candidate.joint : worst.joint;
  const bool velocity_worst = worse ? candidate.velocity_worst : worst.velocity_worst;
  worst.velocity_ratio = std::max(worst.velocity_ratio, candidate.velocity_ratio);
  worst.acceleration_ratio = std::max(worst.acceleration_ratio, candidate.acceleration_ratio);
  worst.interval = interval;
  worst.joint = joint;
  worst.velocity_worst = velocity_worst;
}

// A NaN ratio fails the comparison and counts as outside the target.
bool withinTarget(const PlayedPeak& peak)
{
  return peak.velocity_ratio <= kFitTarget && peak.acceleration_ratio <= kFitTarget;
}

// `interval` and `joint` are indices. An infinite ratio appears as null once the JSON is written
// out as text.
nlohmann::json peakJson(const PlayedPeak& peak)
{
  return {{"velocity_ratio", peak.velocity_ratio}, {"acceleration_ratio", peak.acceleration_ratio},
          {"interval", peak.interval}, {"joint", peak.joint}};
}

// True when no joint moves by 1e-9 or more. Points of different size, or with a NaN position,
// count as moving, so they are not taken for a pause.
bool stillInterval(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b)
{
  if (a.positions.size() != b.positions.size())
    return false;
  for (std::size_t j = 0; j < a.positions.size(); ++j)
  {
    if (!(std::fabs(b.positions[j] - a.positions[j]) < 1e-9))
      return false;
  }
  return true;
}
}  // namespace

// Measures the stored times of the half-open range, clamped to the trajectory. The reported
// interval is an index into the whole trajectory, not relative to `begin`; a range without a pair
// of points leaves the ratios at their initial values.
PlayedPeak playedPeak(const JointTrajectory& trajectory, std::size_t begin, std::size_t end,
                      const JointLimitVectors& limits)
{
  PlayedPeak worst;
  worst.interval = begin;
  end = std::min(end, trajectory.points.size());
  for (std::size_t k = begin; k + 1 < end; ++k)
  {
    const auto& a = trajectory.points[k];
    const auto& b = trajectory.points[k + 1];
    keepWorst(worst, intervalPeak(a, b, pointSeconds(b) - pointSeconds(a), limits, k));
  }
  return worst;
}

// Names the joint by its index if the trajectory has no name for it. A text too long for the
// buffer is cut off, not overrun.
std::string describePlayedPeak(const JointTrajectory& trajectory, const PlayedPeak& peak)
{
  const std::string joint =
      peak.joint < trajectory.joint_names.size() ? trajectory.joint_names[peak.joint] : std::to_string(peak.joint);
  char text[256];
  std::snprintf(text, sizeof(text), "%s %s %.2fx the limit between points %zu and %zu", joint.c_str(),
                peak.velocity_worst ? "velocity" : "acceleration",
                peak.velocity_worst ? peak.velocity_ratio : peak.acceleration_ratio, peak.interval,
                peak.interval + 1);
  return text;
}

namespace
{
// keepIntervalToPath for joint j: true when it was corrected.
bool keepJointToPath(JointTrajectoryPoint& a, JointTrajectoryPoint& b, std::size_t j, double slack,
                     const std::function<double()>& excess)
{
  // `excess` reads the two points by reference, so each call measures the motion as corrected so
  // far.
  if (!(excess() > slack))
    return false;
  const double d = b.positions[j] - a.positions[j];
  for (auto* point : {&a, &b})
  {
    // A velocity against the step is removed. With no step the product is 0, so both velocities go
    // to zero and the joint stays put. For a step of +0.1, velocities -0.2 and 0.3 become 0 and
    // 0.3.
    if (j < point->velocities.size() && !(point->velocities[j] * d > 0.0))
      point->velocities[j] = 0.0;
    if (j < point->accelerations.size())
      point->accelerations[j] = 0.0;
  }
  // Sixty halvings shrink a velocity by about 1e18, practically to rest; the cap also ends the
  // loop when the excess stays infinite, as with NaN positions.
  for (int halving = 0; halving < 60 && excess() > slack; ++halving)
  {
    for (auto* point : {&a, &b})
    {
      if (j < point->velocities.size())
        point->velocities[j] *= 0.5;
    }
  }
  return true;
}
}  // namespace

// Returns the number of joints corrected. The length is passed in rather than read from the
// points, because the fit works with new lengths before it writes any times. Each point also
// belongs to a neighbouring interval, whose motion changes too.
std::size_t keepIntervalToPath(JointTrajectoryPoint& a, JointTrajectoryPoint& b, double h, double slack)
{
  // A joint that the played motion carries beyond the span of its interval
  // (a velocity against the step, or too large for the interval's length)
  // leaves the path that was checked: its velocities at both points are
  // turned to the step's direction and halved until it stays within the span,
  // its accelerations there zeroed. That only ever slows the joint down at
  // those points; the limits are seen to afterwards. Played from rest to rest
  // a joint stays within its span, so the halving ends within it.
  std::size_t corrected = 0;
  const std::size_t joints = std::min(a.positions.size(), b.positions.size());
  for (std::size_t j = 0; j < joints; ++j)
  {
    if (keepJointToPath(a, b, j, slack, [&] { return intervalOvershoot(a, b, j, h); }))
      ++corrected;
  }
  return corrected;
}

// Works on a list of interval lengths: it puts rest points to zero, then alternates between
// keeping joints on their path and lengthening intervals over a limit, and writes the times at the
// end. Without `stretch_any` an interval is lengthened only if one of its points is at rest or was
// changed here. Positions are left alone, and points after the range are shifted to follow.
nlohmann::json fitSegmentToJointLimits(JointTrajectory& trajectory, std::size_t begin, std::size_t end,
                                       const JointLimitVectors& limits, double min_dt, bool stretch_any)
{
  end = std::min(end, trajectory.points.size());
  nlohmann::json report = {{"stretch_any", stretch_any}, {"rest_points", 0}, {"stretched_intervals", 0},
                           {"uniform_scale", 1.0}};
  if (begin >= end)
    return report;
  auto& points = trajectory.points;
  const std::size_t n = end - begin;
  std::vector<bool> rest(n, false);
  // The range starts and ends at rest whatever velocities came in, so it can be played by itself.
  rest.front() = true;
  rest.back() = true;
  for (std::size_t k = 0; k + 1 < n; ++k)
  {
    // A pause forces rest at both of its points. For one joint at 0, 1, 1, 2 the middle pair is
    // still, so with the two ends all four points are at rest.
    if (stillInterval(points[begin + k], points[begin + k + 1]))
      rest[k] = rest[k + 1] = true;
  }
  std::size_t rest_points = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    if (rest[k])
    {
      zeroDynamics(points[begin + k]);
      ++rest_points;
    }
  }
  report["rest_points"] = rest_points;
  // A single point is put to rest but has no interval to time; the report then lacks the before
  // and after peaks.
  if (n < 2)
    return report;

  const double floor = std::isfinite(min_dt) ? std::max(min_dt, 0.0) : 0.0;
  // Start and end are taken before any time is rewritten: the new times build on the first, and
  // later points shift by the change in the second.
  const double t0 = pointSeconds(points[begin]);
  const double old_end = pointSeconds(points[end - 1]);
  // A point whose velocities and accelerations the fit scaled down: the
  // intervals on both sides of it play differently now and may be lengthened
  // in turn, whatever `stretch_any` says.
  std::vector<bool> touched(n, false);
  // Lengthening an interval by `factor` plays the same path slower only if the
  // velocities and accelerations at its ends shrink with it.
  const auto slowInterval = [&](std::size_t k, double factor) {
    for (const std::size_t i : {k, k + 1})
    {
      auto& point = points[begin + i];
      // Velocity falls with the factor and acceleration with its square: doubling the length turns
      // 0.4 into 0.2 and 0.8 into 0.2.
      for (double& v : point.velocities)
        v /= factor;
      for (double& acc : point.accelerations)
        acc /= factor * factor;
      touched[i] = true;
    }
  };
  // Intervals that have no usable length of their own start at the floor. The cases below raise
  // this to the given length, or adapt the end points to the floor.
  std::vector<double> h(n - 1, floor);
  for (std::size_t k = 0; k + 1 < n; ++k)
  {
    const double given = pointSeconds(points[begin + k + 1]) - pointSeconds(points[begin + k]);
    if (std::isfinite(given) && given > floor)
    {
      h[k] = given;
    }
    else if (std::isfinite(given) && given > 0.0)
    {
      // Raising a short interval to the floor slows its ends to match: 0.005 s given with a floor
      // of 0.02 s gives factor 4, so velocities are divided by 4 and accelerations by 16.
      slowInterval(k, floor / given);
    }
    else if (!stillInterval(points[begin + k], points[begin + k + 1]))
    {
      // No time to scale from: the interval runs from rest to rest.
      for (const std::size_t i : {k, k + 1})
      {
        zeroDynamics(points[begin + i]);
        // Marking the points as rest also allows the intervals around them to be lengthened, which
        // they may need now that they start or end at zero.
        rest[i] = true;
      }
    }
  }
  // Taken after rest points were zeroed and short intervals raised to the floor, so it describes
  // where the fit starts, not the trajectory as it was passed in.
  PlayedPeak before;
  before.interval = begin;
  for (std::size_t k = 0; k + 1 < n; ++k)
    keepWorst(before, intervalPeak(points[begin + k], points[begin + k + 1], h[k], limits, begin + k));
  // An interval slowed this way is within the target at once; its neighbours
  // now start or end slower and are looked at again until nothing changes.
  std::vector<bool> lengthened(n - 1, false);
  std::size_t path_corrections = 0;
  const auto keepToPath = [&](std::size_t k) {
    auto& a = points[begin + k];
    auto& b = points[begin + k + 1];
    std::size_t corrected = keepIntervalToPath(a, b, h[k], kPathSlack);
    // A point on a position bound leaves no room for the path's slack: a
    // joint whose motion passes a bound keeps exactly to its span. Looked at
    // in every pass, since slowing a neighbouring interval reshapes this one.
    const std::size_t joints = std::min(a.positions.size(), b.positions.size());
    // Comes after the span correction, so it acts only on joints that still pass a bound within
    // the path's slack.
    for (std::size_t j = 0; j < joints; ++j)
    {
      if (keepJointToPath(a, b, j, kBoundSlack,
                          [&] { return intervalBeyondBounds(a, b, j, h[k], limits); }))
        ++corrected;
    }
    path_corrections += corrected;
    // The correction changed both shared points, so this interval and its neighbours become open
    // to lengthening.
    if (corrected > 0)
      touched[k] = touched[k + 1] = true;
    return corrected > 0;
  };
  for (int pass = 0; pass < kFitPasses; ++pass)
  {
    bool changed = false;
    // The call stands before `||` on purpose: the other way round, the first correction would skip
    // all the intervals after it.
    for (std::size_t k = 0; k + 1 < n; ++k)
      changed = keepToPath(k) || changed;
    for (std::size_t k = 0; k + 1 < n; ++k)
    {
      const PlayedPeak peak = intervalPeak(points[begin + k], points[begin + k + 1], h[k], limits, begin + k);
      if (withinTarget(peak) || !(stretch_any || rest[k] || rest[k + 1] || touched[k] || touched[k + 1]))
        continue;
      // The larger demand decides, as length divides velocity once and acceleration twice. Ratios
      // of 1.2 and 2.0 ask for 1.212 and 1.421; with 1.421 the acceleration ratio lands at 0.99.
      // The tiny extra keeps rounding from leaving it just above the target and costing another
      // pass.
      const double factor =
          std::max({1.0, peak.velocity_ratio / kFitTarget, std::sqrt(peak.acceleration_ratio / kFitTarget)}) *
          (1.0 + 1e-9);
      // An infinite ratio, such as that of an interval of zero length, can't be cured by
      // multiplying the length.
      if (!std::isfinite(factor))
        continue;
      h[k] *= factor;
      slowInterval(k, factor);
      lengthened[k] = true;
      changed = true;
    }
    if (!changed)
      break;
  }
  // Counts intervals, not steps: one lengthened in several passes counts once.
  const std::size_t stretched = static_cast<std::size_t>(std::count(lengthened.begin(), lengthened.end(), true));
  double t = t0;
  for (std::size_t k = 0; k + 1 < n; ++k)
  {
    // The sum is kept as a double and rounded only when stored, so nanosecond errors do not add up
    // along the segment.
    t += h[k];
    points[begin + k + 1].time_from_start = secondsToDurationMsg(t);
  }
  // Measured again from the stored times, since those are rounded and the passes may have run out
  // before everything fitted.
  PlayedPeak after = playedPeak(trajectory, begin, end, limits);
  double factor = 1.0;
  if (stretch_any && !withinTarget(after) && std::isfinite(after.ratio()))
  {
    // Last resort when all intervals may be stretched: the whole range is slowed by one factor
    // around its fixed start, which keeps the shape of the motion. With factor 1.25 and a start at
    // 2 s, a point at 3 s moves to 3.25 s.
    factor = std::max({1.0, after.velocity_ratio / kFitTarget, std::sqrt(after.acceleration_ratio / kFitTarget)});
    for (std::size_t k = begin; k < end; ++k)
    {
      auto& point = points[k];
      point.time_from_start = secondsToDurationMsg(t0 + (pointSeconds(point) - t0) * factor);
      for (double& v : point.velocities)
        v /= factor;
      for (double& acc : point.accelerations)
        acc /= factor * factor;
    }
    after = playedPeak(trajectory, begin, end, limits);
  }
  const double added = pointSeconds(points[end - 1]) - old_end;
  // Points behind the range move by the same amount, so their spacing stays as it was and their
  // velocities remain valid.
  if (added != 0.0)
  {
    for (std::size_t k = end; k < points.size(); ++k)
      points[k].time_from_start = secondsToDurationMsg(pointSeconds(points[k]) + added);
  }
  report["stretched_intervals"] = stretched;
  // Counts corrected joints over all passes, so the same joint and interval can appear more than
  // once.
  report["path_corrections"] = path_corrections;
  report["uniform_scale"] = factor;
  report["before"] = peakJson(before);
  report["after"] = peakJson(after);
  return report;
}

// Times the suffix and the retreat in place, each from its own zero. The cubic spline is tried if
// asked for, with manual linear timing as the fallback for both; then a probe retreat gets its own
// timing, and last the retreat's minimum spacing is enforced. The report records each stage.
nlohmann::json timeGraspThrustSegments(const GraspThrustTimingInputs& inputs, const GraspThrustTimingSettings& settings,
                                       JointTrajectory& suffix, JointTrajectory& retreat,
                                       const std::shared_ptr<const moveit::core::RobotModel>& model,
                                       const moveit::core::JointModelGroup* group, const rclcpp::Logger& logger)
{
  std::string mode = normalizeGraspThrustTimingMode(settings.mode);
  const double x = inputs.thrust_distance;
  const double vs = inputs.suffix_speed;
  const double vr = inputs.retreat_speed;
  const bool probe = inputs.retreat_mode == kProbeUnload;
  const std::size_t retreat_points = retreat.points.size();

  nlohmann::json report = nlohmann::json::object();
  report["mode"] = mode;
  report["algorithm"] = mode == kCubicSpline ? kCubicSpline : "manual_linear_distance_over_speed";
  // Distance over speed: 0.05 at a speed of 0.02 gives 2.5 s. Both speeds are divisors and must
  // not be zero.
  report["manual_suffix_time_sec"] = x / vs;
  report["manual_retreat_time_sec"] = x / vr;
  report["retreat_start_delay_sec"] = inputs.retreat_start_delay_sec;
  report["retreat_min_dt_sec"] = inputs.retreat_min_dt_sec;
  report["retreat_max_points"] = inputs.retreat_max_points;
  report["retreat_skip_initial_same_pose_point"] = inputs.retreat_skip_initial_same_pose_point;
  report["retreat_available_points"] = inputs.retreat_available_points;
  report["retreat_points_after_truncate"] = retreat_points;
  report["retreat_mode"] = inputs.retreat_mode;
  report["retreat_generation"] = inputs.retreat_generation;
  report["manual_suffix_linear_speed_mps"] = vs;
  report["manual_retreat_linear_speed_mps"] = vr;
  report["segments"] = nlohmann::json::array();
  // The reference outlives the keys added to the report below, because a JSON object keeps its
  // members in a map, where insertion moves nothing.
  auto& segments = report["segments"];

  if (mode == kCubicSpline)
  {
    // Kept so that a failed attempt leaves no trace in the trajectories when manual timing takes
    // over.
    const JointTrajectory suffix_copy = suffix;
    const JointTrajectory retreat_copy = retreat;
    bool suffix_ok = false;
    segments.push_back(rokaeCubicSegmentTiming(settings.cubic_suffix_velocity_scaling,
                                               settings.cubic_suffix_max_link6_velocity_mps, suffix, "suffix",
                                               settings, model, group, logger, suffix_ok));
    // Starts as true because a probe retreat skips the spline and must not trigger the fallback.
    bool retreat_ok = true;
    if (probe)
    {
      segments.push_back(probeEntry(retreat_points));
    }
    else
    {
      segments.push_back(rokaeCubicSegmentTiming(settings.cubic_retreat_velocity_scaling,
                                                 settings.cubic_retreat_max_link6_velocity_mps, retreat, "retreat",
                                                 settings, model, group, logger, retreat_ok));
    }
    report["success"] = suffix_ok && retreat_ok;
    report["suffix_ok"] = suffix_ok;
    report["retreat_ok"] = retreat_ok;
    if (!(suffix_ok && retreat_ok))
    {
      // Both are restored even if only one failed, so suffix and retreat are timed by the same
      // method.
      suffix = suffix_copy;
      retreat = retreat_copy;
      report["fallback"] = kManualLinear;
      mode = kManualLinear;
    }
  }
  // Not an else branch: the fallback above arrives here by changing `mode`. The entries of the
  // spline attempt then stay in the list before the manual ones, and `success` becomes true while
  // `suffix_ok` and `retreat_ok` still show what failed.
  if (mode == kManualLinear)
  {
    segments.push_back(manualLinearSegmentTiming(x / vs, suffix, "suffix", model, settings));
    if (probe)
      segments.push_back(probeEntry(retreat_points));
    else
      segments.push_back(manualLinearSegmentTiming(x / vr, retreat, "retreat", model, settings));
    report["success"] = true;
  }

  // P1 was given a fixed time; its step (centimetres at link6, if asked) gets
  // the time the joint bounds need, as every manual-linear interval does.
  if (probe && retreat.points.size() >= 2)
  {
    // Uses the span between the retreat's first and last point as the requested time, so the probe
    // keeps its duration unless the minimum interval or, with validation on, a joint bound needs
    // longer.
    const double p1_time = pointSeconds(retreat.points.back()) - pointSeconds(retreat.points.front());
    report["probe_p1_timing"] = manualLinearSegmentTiming(p1_time, retreat, "retreat", model, settings);
  }
  // Runs last, since the timing above would overwrite its spacing. A negative setting becomes 0,
  // which turns it off.
  report["retreat_min_dt"] = enforceRetreatMinSpacing(retreat, std::max(inputs.retreat_min_dt_sec, 0.0),
                                                      inputs.retreat_mode);
  // Differs from the `mode` entry when the spline failed and manual timing was used.
  report["effective_mode"] = mode;
  report["suffix_time_sec"] = lastTime(suffix);
  report["retreat_time_sec"] = lastTime(retreat);
  return report;
}

// ---------------------------------------------------------------- force approach

nlohmann::json segmentJointStepStats(const JointTrajectory& trajectory, std::size_t begin, std::size_t end)
{
  // These zeros are also the result for a range that is too short or runs past the trajectory;
  // such a range is not clamped.
  double min_dq = 0.0;
  double max_dq = 0.0;
  std::size_t zero_pairs = 0;
  std::size_t pairs = 0;
  if (begin + 1 < end && end <= trajectory.points.size())
  {
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t k = begin; k + 1 < end; ++k)
    {
      const auto& a = trajectory.points[k].positions;
      const auto& b = trajectory.points[k + 1].positions;
      if (a.empty() || a.size() != b.size())
        continue;
      double step = 0.0;
      // A pair's step is the largest change of any one joint: from (0, 0) to (0.1, -0.3) it is
      // 0.3.
      for (std::size_t j = 0; j < a.size(); ++j)
        step = std::max(step, std::fabs(b[j] - a[j]));
      ++pairs;
      if (step < 1e-9)
        ++zero_pairs;
      max_dq = std::max(max_dq, step);
      smallest = std::min(smallest, step);
    }
    // Without a usable pair `smallest` is still infinite, so the minimum stays 0.
    if (pairs > 0)
      min_dq = smallest;
  }
  return {{"min_dq", min_dq}, {"max_dq", max_dq}, {"zero_motion_pairs", zero_pairs}, {"pairs", pairs}};
}

// Adds the range and status to a copy of the statistics. `output_points` equals the input count
// unless given, for a timing that changes the number of points, and a reversed range counts as 0
// points.
nlohmann::json segmentTimingEntry(const nlohmann::json& statistics, const std::string& name, std::size_t begin,
                                  std::size_t end, const std::string& status,
                                  std::optional<std::size_t> output_points)
{
  const std::size_t points = end > begin ? end - begin : 0;
  nlohmann::json entry = statistics.is_object() ? statistics : nlohmann::json::object();
  entry["name"] = name;
  entry["begin"] = begin;
  entry["end"] = end;
  entry["points"] = points;
  entry["output_points"] = output_points.value_or(points);
  entry["status"] = status;
  return entry;
}

// Gives each interval the shortest time its joints need under the scaled bounds, but at least
// kDtFloor; no overall duration is requested. Only the range is changed, and its times count from
// 0 at `begin`, so they do not continue those of the points before it.
nlohmann::json rawFloorSegmentTiming(JointTrajectory& trajectory, const std::string& name, std::size_t begin,
                                     std::size_t end, double velocity_scaling, double acceleration_scaling,
                                     const std::shared_ptr<const moveit::core::RobotModel>& model)
{
  const auto statistics = segmentJointStepStats(trajectory, begin, end);
  // Past the end of the trajectory there is nothing to time.
  if (begin >= end || end - begin == 1 || end > trajectory.points.size())
    return segmentTimingEntry(statistics, name, begin, end, "skipped_short");

  const std::size_t n = end - begin;
  std::vector<double> tau(n, 0.0);
  for (std::size_t k = begin + 1; k < end; ++k)
  {
    double dt = kDtFloor;
    const auto& previous = trajectory.points[k - 1].positions;
    const auto& current = trajectory.points[k].positions;
    const std::size_t joints = std::min({trajectory.joint_names.size(), previous.size(), current.size()});
    // Without a model the loop is skipped and each interval lasts exactly the floor.
    for (std::size_t j = 0; model && j < joints; ++j)
    {
      const auto& bounds = model->getVariableBounds(trajectory.joint_names[j]);
      // A joint without a bound moves at most at the scaling itself.
      const double vmax =
          bounds.velocity_bounded_ ?
              boundMagnitude(true, bounds.min_velocity_, bounds.max_velocity_) * velocity_scaling :
              velocity_scaling;
      const double amax =
          bounds.acceleration_bounded_ ?
              boundMagnitude(true, bounds.min_acceleration_, bounds.max_acceleration_) * acceleration_scaling :
              acceleration_scaling;
      const double dq = std::fabs(current[j] - previous[j]);
      if (vmax > 1e-9)
        dt = std::max(dt, dq / vmax);
      // The same rest-to-rest time as in manual linear timing. For a step of 0.1 with both scaled
      // limits at 1, velocity needs 0.1 s and acceleration 0.632 s, so the interval lasts 0.632 s.
      if (amax > 1e-9)
        dt = std::max(dt, 2.0 * std::sqrt(dq / amax));
    }
    tau[k - begin] = tau[k - begin - 1] + dt;
  }
  for (std::size_t i = 0; i < n; ++i)
  {
    auto& point = trajectory.points[begin + i];
    point.time_from_start = secondsToDurationMsg(tau[i]);
    zeroDynamics(point);
  }
  // Must follow the loop that stores times and sizes the velocities. Accelerations stay at zero,
  // unlike in manual linear timing.
  writeFiniteDifferenceVelocities(trajectory, begin, end);
  return segmentTimingEntry(statistics, name, begin, end, "raw_floor_ok", n);
}

void zeroSegmentDynamics(JointTrajectory& trajectory, std::size_t begin, std::size_t end)
{
  for (std::size_t k = begin; k < end && k < trajectory.points.size(); ++k)
    zeroPointDynamics(trajectory, k);
}

// An index past the end is ignored, so callers may pass one without checking the trajectory's size
// first.
void zeroPointDynamics(JointTrajectory& trajectory, std::size_t index)
{
  if (index >= trajectory.points.size())
    return;
  zeroDynamics(trajectory.points[index]);
}

// The four ranges join without gaps, each starting where the one before ends. `suffix_last` is the
// index of a point that still belongs to the suffix, hence the + 1: values 10, 14, 16 and 20
// points give 0-10, 10-15, 15-16 and 16-20.
nlohmann::json forceApproachSegmentsJson(std::size_t approach_end, std::size_t suffix_last, std::size_t settle_end,
                                         std::size_t point_count)
{
  return nlohmann::json::array({segmentToJson("approach", 0, approach_end),
                                segmentToJson("force_suffix", approach_end, suffix_last + 1),
                                segmentToJson("settle", suffix_last + 1, settle_end),
                                segmentToJson("retreat", settle_end, point_count)});
}

}  // namespace zek_master
