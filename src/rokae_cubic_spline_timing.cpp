#include "zek/rokae_cubic_spline_timing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include "trajectory_timing_common.hpp"
#include "zek/trajectory_timing_detail.hpp"

namespace qor_robot
{
namespace timing_detail
{
namespace
{
double safeDivisor(double y)
{
  if (std::fabs(y) >= 1e-12)
    return y;
  return y < 0.0 ? -1e-12 : 1e-12;
}

double safeLastDivisor(double y)
{
  return std::fabs(y) >= 1e-12 ? y : 1e-12;
}

bool linkChecksActive(const CubicContext& c)
{
  return c.max_link6_linear_velocity_mps > 1e-9 || c.max_link6_angular_velocity_radps > 1e-9;
}

// The polynomial evaluations of the class, inlined here: the exported ones
// are reached through the PLT from inside the library. Same expressions, so
// the same values bit for bit.
inline double positionAt(const RokaeCubicSplineTiming::CubicCoefficients& c, double t)
{
  return c.a0 + c.a1 * t + c.a2 * t * t + c.a3 * t * t * t;
}

inline double velocityAt(const RokaeCubicSplineTiming::CubicCoefficients& c, double t)
{
  return c.a1 + 2.0 * c.a2 * t + 3.0 * c.a3 * t * t;
}

inline double accelerationAt(const RokaeCubicSplineTiming::CubicCoefficients& c, double t)
{
  return 2.0 * c.a2 + 6.0 * c.a3 * t;
}

// Margins between a link ratio as the poses compute it and its bound from
// the joint motion (see linkPairBounds).
constexpr double kBoundScale = 1.0 + 1e-9;
// The trace of two computed rotations is off by far less than 1e-11 (some
// tens of roundings of entries at most 1 in size); arccos turns an error e
// of its argument near 1 into at most sqrt(2 e) of angle.
constexpr double kAngleMargin = 1e-5;
constexpr double kAngleBoundCeiling = 1.5;  // arccos is only this tame below pi / 2

}  // namespace

// Scratch of the segment sampling, sized once per evaluator.
struct CubicSampleScratch
{
  std::vector<double> ts;
  std::vector<double> positions;  // [joint * samples + sample]
  std::vector<double> speeds;     // [sample] one joint's |velocity|
  std::vector<double> q;          // [joint] one sample's joint vector
  std::vector<double> pair_joints;  // [2 * joint] a pair's two joint vectors
  std::vector<double> pair_bound;   // [pair of samples] bound of its link ratios
  std::vector<char> pair_tight;     // [pair] the bound is the pair's own
  std::vector<double> reference, drift;  // [joint], knotMotionBound's [3 * joint]
  std::vector<double> before, after, deviation;  // [joint]
  std::vector<char> have_pose;  // [sample]
  std::vector<Eigen::Vector3d> translations;
  std::vector<Eigen::Matrix3d> rotations;
};

// The link's velocity maps (LinkPoseSampler::jacobian) at a segment's two
// knots, [0] the start, [1] the end.
struct KnotMaps
{
  const Eigen::Vector3d* linear[2];
  const Eigen::Vector3d* angular[2];
};

namespace
{
// The largest of the non-negative values[0, count), 0 for none: the same
// value as a running std::max in order, which skips NaN the same way; four
// running maxima in turn only shorten the chain of comparisons.
double largestOf(const double* values, std::size_t count)
{
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4)
    for (std::size_t i = 0; i < 4; ++i)
      m[i] = std::max(m[i], values[k + i]);
  for (; k < count; ++k)
    m[0] = std::max(m[0], values[k]);
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// Whether every value of values[0, count) is finite: x - x is zero for
// every finite x and NaN for NaN and the infinities.
bool allFinite(const double* values, std::size_t count)
{
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4)
    for (std::size_t i = 0; i < 4; ++i)
      s[i] += values[k + i] - values[k + i];
  for (; k < count; ++k)
    s[0] += values[k] - values[k];
  return (s[0] + s[1]) + (s[2] + s[3]) == 0.0;
}

// Bounds of the link ratios of the pairs of samples [first, end), which lie
// on one side of the segment, from the velocity maps at that side's knot,
// into scratch.pair_bound: knotMotionBound's, taken at once for the whole
// run.
//
// Every joint stays within the run's largest deviation u from the knot, and
// moves at most h vmax between two samples h apart, vmax its largest speed
// over the run: the drift part of the bound is h times a constant of the
// run. The main part, |J (b - a)|, needs no per-joint work either: the
// joints' positions are cubics, so J (p(t + h) - p(t)) is the integral of
// the quadratic J v(t) = A + B t + C t^2, which is h (A + B m + C m^2) +
// C h^3 / 12 with m the middle of the step. tiny covers the roundings of
// the positions (the pair's joint vectors are the computed ones) and of these
// sums, some 1e-16 of every term's size (1e-13 of it is allowed).
template <typename PairBound>
void runBounds(const CubicContext& ctx, const LinkPoseSampler::MotionBounds& bounds, const KnotMaps& knots,
               const RokaeCubicSplineTiming::CubicCoefficients* cubics, std::size_t segment, std::size_t side,
               std::size_t first, std::size_t end, double settled_below, CubicSampleScratch& scratch,
               PairBound pairBound)
{
  const std::size_t joints = ctx.joint_count;
  const std::size_t samples = ctx.samples_per_segment + 1;
  const double* ts = scratch.ts.data();
  const double t0 = ts[first], t1 = ts[end];
  const double span = ts[samples - 1];
  double* u = scratch.deviation.data();
  for (std::size_t j = 0; j < joints; ++j)
  {
    const double ref = ctx.positions[j][segment + side];
    const double* p = &scratch.positions[j * samples];
    double largest[2] = {0.0, 0.0};
    for (std::size_t k = first; k <= end; ++k)
      largest[k & 1] = std::max(largest[k & 1], std::fabs(p[k] - ref));
    u[j] = std::max(largest[0], largest[1]);
  }
  const double* before = scratch.before.data();
  const double* after = scratch.after.data();
  chainDeviationSums(bounds, u, scratch.before.data(), scratch.after.data());

  Eigen::Vector3d a_linear = Eigen::Vector3d::Zero(), b_linear = a_linear, c_linear = a_linear;
  Eigen::Vector3d a_angular = a_linear, b_angular = a_linear, c_angular = a_linear;
  double drift_linear = 0.0, drift_angular = 0.0, speeds = 0.0, rounding = 0.0;
  for (const std::size_t j : bounds.chain)
  {
    const auto& c = cubics[j];
    const Eigen::Vector3d& map_linear = knots.linear[side][j];
    const Eigen::Vector3d& map_angular = knots.angular[side][j];
    a_linear += map_linear * c.a1;
    b_linear += map_linear * (2.0 * c.a2);
    c_linear += map_linear * (3.0 * c.a3);
    a_angular += map_angular * c.a1;
    b_angular += map_angular * (2.0 * c.a2);
    c_angular += map_angular * (3.0 * c.a3);
    // The largest speed over the run: at one of its ends or at the peak.
    double vmax = std::max(std::fabs(velocityAt(c, t0)), std::fabs(velocityAt(c, t1)));
    if (c.a3 != 0.0)
    {
      const double t_peak = -c.a2 / (3.0 * c.a3);
      if (t_peak > t0 && t_peak < t1)
        vmax = std::max(vmax, std::fabs(velocityAt(c, t_peak)));
    }
    const double speed_terms = std::fabs(c.a1) + span * (2.0 * std::fabs(c.a2) + span * 3.0 * std::fabs(c.a3));
    const double position_terms =
        std::fabs(c.a0) + span * (std::fabs(c.a1) + span * (std::fabs(c.a2) + span * std::fabs(c.a3)));
    vmax += 1e-13 * speed_terms;
    const double drift_per_step = columnDrift(bounds, j, u, before, after);
    drift_linear += vmax * drift_per_step;
    drift_angular += vmax * before[j];
    speeds += vmax;
    rounding += (map_linear.lpNorm<1>() + map_angular.lpNorm<1>() + 1.0) * (speed_terms * span + position_terms) +
                (drift_per_step + before[j] + 1.0) * position_terms;
  }
  const double tiny = 1e-13 * rounding;
  // The maps carry roundings of some 1e-15 per metre or radian.
  drift_linear += 1e-9 * speeds;
  drift_angular += 1e-9 * speeds;
  const double cubic_linear = c_linear.norm() / 12.0;
  const double cubic_angular = c_angular.norm() / 12.0;
  double* bound = scratch.pair_bound.data();

  // One bound for the whole run first, from the quadratic's Taylor form
  // about the run's middle (every step's middle is within radius of it):
  // where that settles it, the pairs need no bound of their own.
  double h_max = 0.0;
  for (std::size_t k = first; k < end; ++k)
    h_max = std::max(h_max, ts[k + 1] - ts[k]);
  const double centre = 0.5 * (t0 + t1);
  const double radius = 0.5 * (t1 - t0) * (1.0 + 1e-12);
  auto runPart = [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const Eigen::Vector3d at_centre = a + centre * (b + centre * c);
    const Eigen::Vector3d slope = b + (2.0 * centre) * c;
    return at_centre.norm() + radius * (slope.norm() + radius * c.norm());
  };
  const double h3_max = h_max * h_max * h_max;
  const double run_bound =
      pairBound(h_max * (runPart(a_linear, b_linear, c_linear) + drift_linear) + cubic_linear * h3_max + tiny,
                h_max * (runPart(a_angular, b_angular, c_angular) + drift_angular) + cubic_angular * h3_max + tiny);
  if (run_bound < settled_below)
  {
    for (std::size_t k = first; k < end; ++k)
      bound[k] = run_bound;
    return;
  }
  for (std::size_t k = first; k < end; ++k)
  {
    const double h = ts[k + 1] - ts[k];
    const double m = ts[k] + 0.5 * h;
    const Eigen::Vector3d w_linear = a_linear + m * (b_linear + m * c_linear);
    const Eigen::Vector3d w_angular = a_angular + m * (b_angular + m * c_angular);
    const double h3 = h * h * h;
    const double linear = h * (w_linear.norm() + drift_linear) + cubic_linear * h3 + tiny;
    const double angular = h * (w_angular.norm() + drift_angular) + cubic_angular * h3 + tiny;
    bound[k] = pairBound(linear, angular);
  }
}

// Samples one segment's cubics (N + 1 samples, both ends) and returns its
// largest ratio. The joint ratios of all samples come first, then the link
// ratios (each maximum is the same in any order). Once the ratio exceeds
// stop_above the sampling ends early with maxima.stopped set: the caller only
// needed to know that.
//
// The link poses are the costly part, and most of them cannot change the
// ratio where the joints are the binding limit: a pair of samples whose link
// ratios are bounded (from the joint motion alone) below the joints' ratio
// is not posed at all. The segment's ratio stays exact; its link maxima are
// then only lower bounds, and maxima.link_exact says so. exact_links poses
// every sample.
double sampleCubics(const CubicContext& ctx, const RokaeCubicSplineTiming::CubicCoefficients* cubics,
                    double duration, CubicSampleScratch& scratch, LinkPoseSampler* sampler, RatioMaxima& maxima,
                    double stop_above = std::numeric_limits<double>::infinity(), bool exact_links = false,
                    const KnotMaps* knots = nullptr, std::size_t segment = 0)
{
  const std::size_t joints = ctx.joint_count;
  const std::size_t pairs = ctx.samples_per_segment;
  const std::size_t samples = pairs + 1;
  const double sub_dt = duration / static_cast<double>(pairs);
  const bool linear_on = ctx.max_link6_linear_velocity_mps > 1e-9;
  const bool angular_on = ctx.max_link6_angular_velocity_radps > 1e-9;
  std::vector<double>& ts = scratch.ts;
  ts.resize(samples);
  for (std::size_t k = 0; k < samples; ++k)
    ts[k] = static_cast<double>(k) * duration / static_cast<double>(pairs);

  // A limit ratio is |value| / limit with a positive limit, and a correctly
  // rounded division is monotonic: the largest ratio of a joint's samples is
  // its largest |value| divided once, the same bits as the largest of the
  // per-sample quotients. The acceleration 2 a2 + 6 a3 t is monotonic in t
  // when computed too (a product by a constant, then a sum with one), so its
  // largest magnitude among the samples is at the first or the last one; a
  // NaN or infinite sample then shows at one of the two as well. The samples
  // can straddle the peak of a joint's velocity (a quadratic in t); its
  // vertex is checked too, so a reported ratio is never below the true one
  // by the sampling gap.
  auto accelerationRatio = [&](std::size_t j, double& first, double& last) {
    first = std::fabs(accelerationAt(cubics[j], ts[0]));
    last = std::fabs(accelerationAt(cubics[j], ts[pairs]));
    return std::max(first, last) / ctx.acceleration_limits[j];
  };
  auto peakVelocityRatio = [&](std::size_t j, double& vr) {
    const auto& c = cubics[j];
    if (c.a3 == 0.0)
      return false;
    const double t_peak = -c.a2 / (3.0 * c.a3);
    if (!(t_peak > 0.0 && t_peak < duration))
      return false;
    vr = std::fabs(velocityAt(c, t_peak)) / ctx.velocity_limits[j];
    return true;
  };

  // Where only a ratio beyond stop_above is asked about, the cheapest of the
  // sampled ratios are looked at first: a segment beyond it at an end or at
  // a velocity peak is given up before the rest is sampled.
  if (stop_above < std::numeric_limits<double>::infinity())
  {
    for (std::size_t j = 0; j < joints; ++j)
    {
      double first = 0.0, last = 0.0, peak = 0.0;
      double r = accelerationRatio(j, first, last);
      r = std::max(r, std::fabs(velocityAt(cubics[j], ts[0])) / ctx.velocity_limits[j]);
      r = std::max(r, std::fabs(velocityAt(cubics[j], ts[pairs])) / ctx.velocity_limits[j]);
      if (peakVelocityRatio(j, peak))
        r = std::max(r, peak);
      if (r > stop_above)
      {
        maxima.stopped = true;
        return r;
      }
    }
  }

  double ratio = 0.0;
  bool finite_positions = true;
  std::vector<double>& positions = scratch.positions;
  std::vector<double>& speeds = scratch.speeds;
  speeds.resize(samples);
  if (sampler)
    positions.resize(joints * samples);
  for (std::size_t j = 0; j < joints; ++j)
  {
    const auto& c = cubics[j];
    for (std::size_t k = 0; k < samples; ++k)
      speeds[k] = std::fabs(velocityAt(c, ts[k]));
    const bool finite = allFinite(speeds.data(), samples);
    const double largest_velocity = largestOf(speeds.data(), samples);
    if (sampler)
    {
      double* p = &positions[j * samples];
      for (std::size_t k = 0; k < samples; ++k)
        p[k] = positionAt(c, ts[k]);
      finite_positions = finite_positions && allFinite(p, samples);
    }
    double first_acceleration = 0.0, last_acceleration = 0.0;
    const double ar = accelerationRatio(j, first_acceleration, last_acceleration);
    const double vr = largest_velocity / ctx.velocity_limits[j];
    if (!finite || !std::isfinite(vr) || !std::isfinite(ar) || !std::isfinite(first_acceleration) ||
        !std::isfinite(last_acceleration))
      maxima.finite = false;
    maxima.joint_velocity = std::max(maxima.joint_velocity, vr);
    maxima.joint_acceleration = std::max(maxima.joint_acceleration, ar);
    ratio = std::max(ratio, std::max(vr, ar));
  }
  for (std::size_t j = 0; j < joints; ++j)
  {
    double vr = 0.0;
    if (peakVelocityRatio(j, vr))
    {
      if (!std::isfinite(vr))
        maxima.finite = false;
      maxima.joint_velocity = std::max(maxima.joint_velocity, vr);
      ratio = std::max(ratio, vr);
    }
  }
  if (ratio > stop_above)
  {
    maxima.stopped = true;
    return ratio;
  }
  if (!sampler)
    return ratio;

  const double linear_divisor = std::max(1e-9, ctx.max_link6_linear_velocity_mps * sub_dt);
  const double angular_divisor = std::max(1e-9, sub_dt * ctx.max_link6_angular_velocity_radps);
  std::vector<double>& q = scratch.q;
  q.resize(joints);
  scratch.translations.resize(samples);
  scratch.rotations.resize(samples);
  auto jointVector = [&](std::size_t k, std::vector<double>& out) {
    for (std::size_t j = 0; j < joints; ++j)
      out[j] = positions[j * samples + k];
  };
  // The link ratios of the pair of samples (a, b), into the maxima.
  auto pairRatios = [&](std::size_t a, std::size_t b) {
    auto account = [&](double r, double& largest) {
      if (!std::isfinite(r))
        maxima.finite = false;
      largest = std::max(largest, r);
      ratio = std::max(ratio, r);
    };
    if (linear_on)
      account((scratch.translations[b] - scratch.translations[a]).norm() / linear_divisor, maxima.link_linear);
    if (angular_on)
      account(rotationAngleInline(scratch.rotations[a], scratch.rotations[b]) / angular_divisor,
              maxima.link_angular);
  };

  const LinkPoseSampler::MotionBounds* bounds =
      !exact_links && maxima.finite && std::isfinite(ratio) ? sampler->motionBounds(joints) : nullptr;
  if (!bounds || !finite_positions)
  {
    // Every sample posed, a pair being two consecutive ones the setter
    // accepted.
    std::size_t previous = samples;
    for (std::size_t k = 0; k < samples; ++k)
    {
      jointVector(k, q);
      if (!sampler->sample(q, scratch.translations[k], scratch.rotations[k]))
        continue;
      if (previous < samples)
      {
        pairRatios(previous, k);
        if (ratio > stop_above)
        {
          maxima.stopped = true;
          return ratio;
        }
      }
      previous = k;
    }
    return ratio;
  }

  // Bounds of every pair's link ratios from the joint motion between its
  // samples. The computed ratios stay below the bounds: these are scaled up
  // to cover their own roundings and the quotients', and the computed
  // distance of two computed positions is within far less than 1e-10 per
  // metre of reach of the true one.
  const double linear_margin = 1e-10 * (1.0 + bounds->reach);
  // The bound of a pair's ratios from bounds of its motion and turn.
  // (Multiplying by a reciprocal is a few roundings off the quotient, far
  // within the scaling.)
  const double linear_scale = kBoundScale / linear_divisor;
  const double angular_scale = kBoundScale / angular_divisor;
  auto pairBound = [&](double linear, double angular) {
    double bound = 0.0;
    if (linear_on)
      bound = std::max(bound, (linear * kBoundScale + linear_margin) * linear_scale);
    if (angular_on)
    {
      const double angle = angular * kBoundScale + kAngleMargin;
      bound = std::max(bound, angle < kAngleBoundCeiling ? angle * angular_scale :
                                                           std::numeric_limits<double>::infinity());
    }
    return std::isnan(bound) ? std::numeric_limits<double>::infinity() : bound;
  };
  scratch.pair_bound.resize(pairs);
  for (auto* v : {&scratch.before, &scratch.after, &scratch.deviation, &scratch.reference})
    v->resize(joints);
  std::vector<double>& a = scratch.pair_joints;
  a.resize(2 * joints);
  // The constant bound of pair k, from its joint steps alone.
  auto constantBound = [&](std::size_t k, double& linear, double& angular) {
    linear = angular = 0.0;
    for (std::size_t j = 0; j < joints; ++j)
    {
      const double d = std::fabs(positions[j * samples + k + 1] - positions[j * samples + k]);
      linear += bounds->linear[j] * d;
      angular += bounds->angular[j] * d;
    }
  };
  // The first half of the pairs against the start knot's maps, the rest
  // against the end knot's; a pair's own deviation from its knot gives a
  // tighter bound where the run's does not settle it.
  const std::size_t half = (pairs + 1) / 2;
  std::vector<char>& tight = scratch.pair_tight;
  if (knots)
  {
    runBounds(ctx, *bounds, *knots, cubics, segment, 0, 0, half, ratio, scratch, pairBound);
    runBounds(ctx, *bounds, *knots, cubics, segment, 1, half, pairs, ratio, scratch, pairBound);
    tight.assign(pairs, 0);
  }
  else
  {
    for (std::size_t k = 0; k < pairs; ++k)
    {
      double linear = 0.0, angular = 0.0;
      constantBound(k, linear, angular);
      scratch.pair_bound[k] = pairBound(linear, angular);
    }
    tight.assign(pairs, 1);
  }
  auto tightenPair = [&](std::size_t k) {
    tight[k] = 1;
    const std::size_t side = k < half ? 0 : 1;
    for (std::size_t j = 0; j < joints; ++j)
    {
      scratch.reference[j] = ctx.positions[j][segment + side];
      a[j] = positions[j * samples + k];
      a[joints + j] = positions[j * samples + k + 1];
    }
    double near_linear = 0.0, near_angular = 0.0, linear = 0.0, angular = 0.0;
    knotMotionBound(*bounds, knots->linear[side], knots->angular[side], scratch.reference.data(), a.data(),
                    a.data() + joints, scratch.drift, near_linear, near_angular);
    constantBound(k, linear, angular);
    scratch.pair_bound[k] = std::min(scratch.pair_bound[k], pairBound(std::min(linear, near_linear),
                                                                      std::min(angular, near_angular)));
  };

  // A pair whose bound is below the ratio so far cannot raise it: its poses
  // are left out, and the link maxima are then only lower bounds. The pair
  // with the largest bound goes first, as the likeliest to set the ratio.
  const double* pair_bound = scratch.pair_bound.data();
  std::size_t first = 0;
  for (std::size_t k = 1; k < pairs; ++k)
    if (pair_bound[k] > pair_bound[first])
      first = k;
  std::vector<char>& have = scratch.have_pose;
  have.assign(samples, 0);
  auto pose = [&](std::size_t k) {
    if (!have[k])
    {
      jointVector(k, q);
      sampler->sample(q, scratch.translations[k], scratch.rotations[k]);  // no setter to decline
      have[k] = 1;
    }
  };
  for (std::size_t i = 0; i <= pairs; ++i)
  {
    // first, then the others in order
    const std::size_t k = i == 0 ? first : i - 1;
    if (i > 0 && k == first)
      continue;
    if (!(pair_bound[k] < ratio) && !tight[k])
      tightenPair(k);
    if (pair_bound[k] < ratio)
    {
      maxima.link_exact = false;
      continue;
    }
    pose(k);
    pose(k + 1);
    pairRatios(k, k + 1);
    if (ratio > stop_above)
    {
      maxima.stopped = true;
      return ratio;
    }
  }
  return ratio;
}

// The same for segment s of a spline with the given knot velocities.
double sampleCubicSegment(const CubicContext& ctx, std::size_t s, double duration,
                          const std::vector<std::vector<double>>& knot_velocities, LinkPoseSampler* sampler,
                          RatioMaxima& maxima)
{
  const std::size_t joints = ctx.joint_count;
  std::vector<RokaeCubicSplineTiming::CubicCoefficients> cubics(joints);
  for (std::size_t j = 0; j < joints; ++j)
    cubics[j] = RokaeCubicSplineTiming::makeCubic(ctx.positions[j][s], ctx.positions[j][s + 1],
                                                   knot_velocities[j][s], knot_velocities[j][s + 1], duration);
  CubicSampleScratch scratch;
  return sampleCubics(ctx, cubics.data(), duration, scratch, sampler, maxima);
}
}  // namespace

std::vector<double> cubicKnotVelocities(const std::vector<double>& p, const std::vector<double>& h,
                                        bool boundary_zero_velocity)
{
  const std::size_t n = p.size();
  if (n == 0)
    return {};
  if (n == 1)
    return {0.0};
  auto hs = [&h](std::size_t k) { return std::max(h[k], 1e-9); };
  std::vector<double> a(n, 0.0), b(n, 0.0), c(n, 0.0), r(n, 0.0);
  if (boundary_zero_velocity)
  {
    b[0] = 1.0;
    b[n - 1] = 1.0;
  }
  else
  {
    b[0] = 2.0 * hs(0);
    c[0] = hs(0);
    r[0] = 3.0 * (p[1] - p[0]);
    a[n - 1] = hs(n - 2);
    b[n - 1] = 2.0 * hs(n - 2);
    r[n - 1] = 3.0 * (p[n - 1] - p[n - 2]);
  }
  for (std::size_t k = 1; k + 1 < n; ++k)
  {
    const double hl = hs(k - 1);
    const double hr = hs(k);
    a[k] = hr;
    b[k] = 2.0 * (hl + hr);
    c[k] = hl;
    r[k] = 3.0 * ((p[k] - p[k - 1]) * hr / hl + (p[k + 1] - p[k]) * hl / hr);
  }
  for (std::size_t k = 1; k < n; ++k)
  {
    const double m = a[k] / safeDivisor(b[k - 1]);
    b[k] -= m * c[k - 1];
    r[k] -= m * r[k - 1];
  }
  std::vector<double> x(n, 0.0);
  x[n - 1] = r[n - 1] / safeLastDivisor(b[n - 1]);
  for (std::size_t k = n - 1; k-- > 0;)
    x[k] = (r[k] - c[k] * x[k + 1]) / safeDivisor(b[k]);
  if (boundary_zero_velocity)
  {
    x[0] = 0.0;
    x[n - 1] = 0.0;
  }
  return x;
}

SegmentEvaluation evaluateCubicSegments(const CubicContext& ctx, const std::vector<double>& durations)
{
  if (durations.empty() || ctx.positions.empty() || ctx.positions[0].size() != durations.size() + 1)
  {
    // Nothing to sample: only the knot velocities.
    SegmentEvaluation ev;
    ev.knot_velocities.resize(ctx.joint_count);
    for (std::size_t j = 0; j < ctx.joint_count; ++j)
      ev.knot_velocities[j] = cubicKnotVelocities(ctx.positions[j], durations, ctx.boundary_zero_velocity);
    return ev;
  }
  CubicEvaluator evaluator(ctx);
  evaluator.evaluate(durations);
  return evaluator.evaluation();
}

// ------------------------------------------------------------ incremental evaluation

namespace
{
// Row k of the knot velocity system, exactly as cubicKnotVelocities builds it.
// a, b and c come from the durations alone, so every joint shares them; only
// the right-hand side (knotRhs) depends on the joint's positions.
struct Row
{
  double a = 0.0, b = 0.0, c = 0.0;
  double hl = 0.0, hr = 0.0;  // the clamped durations left and right of an inner knot
};

Row knotRow(const double* h, std::size_t n, std::size_t k, bool boundary_zero_velocity)
{
  auto hs = [h](std::size_t i) { return std::max(h[i], 1e-9); };
  Row row;
  if (k == 0 || k + 1 == n)
  {
    if (boundary_zero_velocity)
    {
      row.b = 1.0;
    }
    else if (k == 0)
    {
      row.b = 2.0 * hs(0);
      row.c = hs(0);
    }
    else
    {
      row.a = hs(n - 2);
      row.b = 2.0 * hs(n - 2);
    }
    return row;
  }
  row.hl = hs(k - 1);
  row.hr = hs(k);
  row.a = row.hr;
  row.b = 2.0 * (row.hl + row.hr);
  row.c = row.hl;
  return row;
}

double knotRhs(const Row& row, const double* p, std::size_t n, std::size_t k, bool boundary_zero_velocity)
{
  if (k == 0 || k + 1 == n)
  {
    if (boundary_zero_velocity)
      return 0.0;
    return k == 0 ? 3.0 * (p[1] - p[0]) : 3.0 * (p[n - 1] - p[n - 2]);
  }
  const double hl = row.hl;
  const double hr = row.hr;
  return 3.0 * ((p[k] - p[k - 1]) * hr / hl + (p[k + 1] - p[k]) * hl / hr);
}
}  // namespace

// One sampling thread's own poser and buffers.
struct CubicSamplingWorker
{
  std::unique_ptr<LinkPoseSampler> sampler;
  CubicSampleScratch scratch;
  std::vector<RokaeCubicSplineTiming::CubicCoefficients> cubics;
  std::vector<double> v0, v1;
  std::exception_ptr error;
};

// Helper threads that run one job at a time beside the calling thread.
// The jobs of a retiming come in quick succession (an evaluation every few
// hundred microseconds), so the helpers and the caller spin briefly before
// they sleep: a wake-up through the kernel costs about what a job saves.
class CubicSamplingPool
{
public:
  // job(context, worker index)
  using Job = void (*)(void* context, std::size_t worker);

  // Throws std::system_error when a thread cannot be started (the ones
  // started are joined first).
  explicit CubicSamplingPool(std::size_t helpers)
  {
    try
    {
      for (std::size_t i = 1; i <= helpers; ++i)
        threads_.emplace_back([this, i] { loop(i); });
    }
    catch (...)
    {
      stop();
      throw;
    }
  }
  ~CubicSamplingPool() { stop(); }
  CubicSamplingPool(const CubicSamplingPool&) = delete;
  CubicSamplingPool& operator=(const CubicSamplingPool&) = delete;

  // job(context, 0) on the calling thread, job(context, i) on helper i;
  // returns once all are done. The job must not throw.
  void run(Job job, void* context)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      context_ = context;
      remaining_.store(threads_.size(), std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
    }
    start_.notify_all();
    job(context, 0);
    if (!spinUntil([this] { return remaining_.load(std::memory_order_acquire) == 0; }))
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return remaining_.load(std::memory_order_acquire) == 0; });
    }
  }

private:
  static void cpuRelax()
  {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  template <typename Ready>
  static bool spinUntil(Ready ready)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned i = 1;; ++i)
    {
      if (ready())
        return true;
      cpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
        return false;
    }
  }

  void loop(std::size_t index)
  {
    std::uint64_t seen = 0;
    for (;;)
    {
      if (!spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; }))
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return quit_ || generation_.load(std::memory_order_acquire) != seen; });
      }
      Job job = nullptr;
      void* context = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_)
          return;
        seen = generation_.load(std::memory_order_relaxed);
        job = job_;
        context = context_;
      }
      job(context, index);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      {
        {
          std::lock_guard<std::mutex> lock(mutex_);
        }
        done_.notify_one();
      }
    }
  }

  void stop()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    start_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable())
        t.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  Job job_ = nullptr;
  void* context_ = nullptr;
  std::atomic<std::size_t> remaining_{0};
  std::atomic<std::uint64_t> generation_{0};
  bool quit_ = false;
};

namespace
{
std::unique_ptr<CubicSamplingWorker> makeWorker(const CubicContext& ctx)
{
  auto worker = std::make_unique<CubicSamplingWorker>();
  worker->cubics.resize(ctx.joint_count);
  worker->v0.assign(ctx.joint_count, 0.0);
  worker->v1.assign(ctx.joint_count, 0.0);
  if (linkChecksActive(ctx))
    worker->sampler = std::make_unique<LinkPoseSampler>(ctx.robot_model, ctx.group, ctx.state_setter, ctx.fk_link,
                                                        ctx.group_order);
  return worker;
}

// Fewer segments than this are sampled on the calling thread alone: waking
// the helpers would cost about what they save.
constexpr std::size_t kParallelBatch = 16;
}  // namespace

CubicEvaluator::CubicEvaluator(const CubicContext& context) : ctx_(context)
{
  points_ = ctx_.positions.empty() ? 0 : ctx_.positions[0].size();
  segments_ = points_ > 0 ? points_ - 1 : 0;
  const std::size_t joints = ctx_.joint_count;
  for (State* s : {&adopted_, &candidate_})
  {
    s->dt.assign(segments_, 0.0);
    s->swept_b.assign(joints * points_, 0.0);
    s->swept_r.assign(joints * points_, 0.0);
    s->x.assign(joints * points_, 0.0);
    s->v.assign(joints * points_, 0.0);
    s->v_by_knot.assign(joints * points_, 0.0);
    s->segments.assign(segments_, RatioMaxima{});
  }
  row_c_.assign(points_, 0.0);
  v0_.assign(joints, 0.0);
  v1_.assign(joints, 0.0);
  changed_.assign(segments_, 0);
  tries_.assign(segments_, RatioMaxima{});
  batch_.reserve(segments_);
  workers_.push_back(makeWorker(ctx_));
}

std::size_t CubicEvaluator::linkPoseCount() const
{
  std::size_t count = 0;
  for (const auto& worker : workers_)
    if (worker->sampler)
      count += worker->sampler->poseCount();
  return count;
}

CubicEvaluator::~CubicEvaluator() = default;

// Forward elimination from first_row and back substitution, into the
// candidate, for every joint. With compare, each joint's sweep stops where
// its values meet the adopted ones bit for bit past the changed rows: from
// there on they are equal.
//
// Each row's step waits on a division of the row before, so the joints are
// swept side by side, row by row: their chains are independent and overlap.
// The swept b comes from the durations alone, the same for every joint, so
// its division is done once a row. Each joint's values are still the very
// ones it would get alone.
void CubicEvaluator::solveKnots(std::size_t first_row, std::size_t last_changed_row, bool compare)
{
  const std::size_t n = points_;
  const std::size_t joints = ctx_.joint_count;
  const double* h = candidate_.dt.data();
  const bool zero_ends = ctx_.boundary_zero_velocity;
  double* B = candidate_.swept_b.data();  // [joint * n + row], as the rest
  double* R = candidate_.swept_r.data();
  double* X = candidate_.x.data();
  const double* AB = adopted_.swept_b.data();
  const double* AR = adopted_.swept_r.data();
  const double* AX = adopted_.x.data();
  sweeps_.resize(joints);
  for (std::size_t j = 0; j < joints; ++j)
    sweeps_[j] = KnotSweep{ctx_.positions[j].data(), n};

  // Forward elimination. Below first_row nothing changed: the swept b there
  // is every joint's, joint 0's will do.
  std::size_t sweeping = joints;
  double b_prev = first_row > 0 ? B[first_row - 1] : 0.0;
  double c_prev = first_row > 0 ? knotRow(h, n, first_row - 1, zero_ends).c : 0.0;
  for (std::size_t k = first_row; k < n && sweeping > 0; ++k)
  {
    const Row row = knotRow(h, n, k, zero_ends);
    row_c_[k] = row.c;
    const double m = k > 0 ? row.a / safeDivisor(b_prev) : 0.0;
    const double b = k > 0 ? row.b - m * c_prev : row.b;
    for (std::size_t j = 0; j < joints; ++j)
    {
      KnotSweep& sweep = sweeps_[j];
      if (sweep.end != n)
        continue;
      const std::size_t at = j * n + k;
      const double rhs = knotRhs(row, sweep.p, n, k, zero_ends);
      const double r = k > 0 ? rhs - m * R[at - 1] : rhs;
      B[at] = b;
      R[at] = r;
      if (compare && k > last_changed_row && sameBits(b, AB[at]) && sameBits(r, AR[at]))
      {
        sweep.end = k;
        --sweeping;
      }
    }
    b_prev = b;
    c_prev = row.c;
  }

  // Back substitution, each joint from where its elimination ended: the
  // knots at and beyond keep their values.
  std::size_t top = 0;
  for (std::size_t j = 0; j < joints; ++j)
  {
    KnotSweep& sweep = sweeps_[j];
    sweep.start = sweep.end;
    if (sweep.end == n)
    {
      const std::size_t last = j * n + n - 1;
      X[last] = R[last] / safeLastDivisor(B[last]);
      sweep.start = n - 1;
    }
    sweep.lowest = sweep.start;
    top = std::max(top, sweep.start);
  }
  std::size_t substituting = joints;
  for (std::size_t k = top; k-- > 0 && substituting > 0;)
  {
    const double c = k >= first_row ? row_c_[k] : knotRow(h, n, k, zero_ends).c;
    for (std::size_t j = 0; j < joints; ++j)
    {
      KnotSweep& sweep = sweeps_[j];
      if (k >= sweep.start || sweep.met)
        continue;
      const std::size_t at = j * n + k;
      X[at] = (R[at] - c * X[at + 1]) / safeDivisor(B[at]);
      sweep.lowest = k;
      if (compare && k < first_row && sameBits(X[at], AX[at]))
      {
        sweep.met = true;
        --substituting;
      }
    }
  }

  row_first_ = std::min(row_first_, first_row);
  for (std::size_t j = 0; j < joints; ++j)
  {
    const KnotSweep& sweep = sweeps_[j];
    double* v = candidate_.v.data() + j * n;
    std::copy(X + j * n + sweep.lowest, X + j * n + sweep.end, v + sweep.lowest);
    if (zero_ends)
    {
      v[0] = 0.0;
      v[n - 1] = 0.0;
    }
    row_end_ = std::max(row_end_, sweep.end);
    knot_first_ = std::min(knot_first_, sweep.lowest);
    knot_end_ = std::max(knot_end_, sweep.end);
  }
}

RatioMaxima CubicEvaluator::sampleSegment(CubicSamplingWorker& worker, std::size_t s, double duration,
                                          const double* v0, const double* v1, double stop_above, bool exact_links)
{
  const std::size_t joints = ctx_.joint_count;
  for (std::size_t j = 0; j < joints; ++j)
    worker.cubics[j] = RokaeCubicSplineTiming::makeCubic(ctx_.positions[j][s], ctx_.positions[j][s + 1], v0[j],
                                                         v1[j], duration);
  RatioMaxima maxima;
  KnotMaps maps{};
  if (knot_maps_)
    maps = KnotMaps{{&knot_linear_[s * joints], &knot_linear_[(s + 1) * joints]},
                    {&knot_angular_[s * joints], &knot_angular_[(s + 1) * joints]}};
  const double ratio = sampleCubics(ctx_, worker.cubics.data(), duration, worker.scratch, worker.sampler.get(),
                                    maxima, stop_above, exact_links, knot_maps_ ? &maps : nullptr, s);
  maxima.ratio = ratio;
  return maxima;
}

// Runs sample(worker, segment) for the segments of batch_, in order on one
// thread, else spread over the sampling threads (each segment's values
// depend on nothing but its own inputs, so which thread samples it changes
// no bit). sample returns true to end the batch; the segment that did is
// returned (segments_ when none did). In parallel that may be another such
// segment than the first in order; the rest stays unsampled either way.
// The link's velocity maps at the knots (which never move), once, for the
// bounds of the link ratios; none with a setter or where the chain has no
// bounds. Anything amiss (a link the model lacks) is left to the poses to
// report, where and as they always did.
void CubicEvaluator::prepareKnotMaps()
{
  if (knot_maps_tried_)
    return;
  knot_maps_tried_ = true;
  LinkPoseSampler* sampler = workers_[0]->sampler.get();
  if (!sampler || ctx_.state_setter || segments_ == 0)
    return;
  const std::size_t joints = ctx_.joint_count;
  try
  {
    std::vector<double> q(joints);
    std::vector<Eigen::Vector3d> linear, angular;
    knot_linear_.resize(points_ * joints);
    knot_angular_.resize(points_ * joints);
    for (std::size_t k = 0; k < points_; ++k)
    {
      for (std::size_t j = 0; j < joints; ++j)
        q[j] = ctx_.positions[j][k];
      if (!sampler->jacobian(q, linear, angular))
        return;
      std::copy(linear.begin(), linear.end(), knot_linear_.begin() + k * joints);
      std::copy(angular.begin(), angular.end(), knot_angular_.begin() + k * joints);
    }
    knot_maps_ = true;
  }
  catch (const std::exception&)
  {
    knot_maps_ = false;
  }
}

template <typename Sample>
std::size_t CubicEvaluator::runBatch(Sample&& sample)
{
  prepareKnotMaps();
  const std::size_t count = batch_.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stopped{segments_};
  std::atomic<bool> failed{false};
  auto work = [&](std::size_t w) {
    CubicSamplingWorker& worker = *workers_[w];
    for (;;)
    {
      if (stopped.load(std::memory_order_relaxed) != segments_ || failed.load(std::memory_order_relaxed))
        return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count)
        return;
      const std::size_t s = batch_[i];
      if (sample(worker, s))
      {
        std::size_t none = segments_;
        stopped.compare_exchange_strong(none, s);
        return;
      }
    }
  };

  // Helpers only where the poses are the cost and no caller's setter runs.
  const bool parallel = ctx_.sampling_threads > 1 && !ctx_.state_setter && linkChecksActive(ctx_) &&
                        count >= kParallelBatch;
  if (parallel && !pool_tried_)
  {
    pool_tried_ = true;
    try
    {
      std::vector<std::unique_ptr<CubicSamplingWorker>> helpers;
      for (std::size_t i = 1; i < ctx_.sampling_threads; ++i)
        helpers.push_back(makeWorker(ctx_));
      pool_ = std::make_unique<CubicSamplingPool>(helpers.size());
      for (auto& helper : helpers)
        workers_.push_back(std::move(helper));
    }
    catch (const std::system_error&)
    {
      // No threads to be had: the calling thread samples alone.
      pool_.reset();
    }
  }
  if (!parallel || !pool_)
  {
    work(0);  // an exception leaves straight from here
    return stopped.load();
  }
  struct Shared
  {
    decltype(work)* job;
    std::vector<std::unique_ptr<CubicSamplingWorker>>* workers;
    std::atomic<bool>* failed;
  } shared{&work, &workers_, &failed};
  pool_->run(
      [](void* context, std::size_t w) {
        Shared& shared = *static_cast<Shared*>(context);
        try
        {
          (*shared.job)(w);
        }
        catch (...)
        {
          (*shared.workers)[w]->error = std::current_exception();
          shared.failed->store(true);
        }
      },
      &shared);
  for (const auto& worker : workers_)
    if (worker->error)
    {
      std::exception_ptr error = worker->error;
      for (const auto& w : workers_)
        w->error = nullptr;
      std::rethrow_exception(error);
    }
  return stopped.load();
}

std::size_t CubicEvaluator::sampleBatch(State& state, double stop_above, bool exact_links)
{
  const std::size_t joints = ctx_.joint_count;
  return runBatch([&](CubicSamplingWorker& worker, std::size_t s) {
    for (std::size_t j = 0; j < joints; ++j)
    {
      worker.v0[j] = state.v_by_knot[s * joints + j];
      worker.v1[j] = state.v_by_knot[(s + 1) * joints + j];
    }
    state.segments[s] =
        sampleSegment(worker, s, state.dt[s], worker.v0.data(), worker.v1.data(), stop_above, exact_links);
    return state.segments[s].stopped;
  });
}

// Stopping a segment's sampling early may skip a NaN that the full sampling
// would have reported. Below these bounds none can arise: the coefficients
// stay below 1e143, every sampled value below 1e233, the ratios finite.
bool CubicEvaluator::boundedSegment(std::size_t s, double duration, const double* v0, const double* v1) const
{
  if (!(duration > 1e-6 && duration < 1e30))
    return false;
  for (std::size_t j = 0; j < ctx_.joint_count; ++j)
    if (!(std::fabs(ctx_.positions[j][s]) < 1e100 && std::fabs(ctx_.positions[j][s + 1]) < 1e100 &&
          std::fabs(v0[j]) < 1e100 && std::fabs(v1[j]) < 1e100))
      return false;
  return true;
}

void CubicEvaluator::summarize(State& state) const
{
  RatioMaxima sum;
  for (const RatioMaxima& seg : state.segments)
  {
    sum.ratio = std::max(sum.ratio, seg.ratio);
    sum.joint_velocity = std::max(sum.joint_velocity, seg.joint_velocity);
    sum.joint_acceleration = std::max(sum.joint_acceleration, seg.joint_acceleration);
    sum.link_linear = std::max(sum.link_linear, seg.link_linear);
    sum.link_angular = std::max(sum.link_angular, seg.link_angular);
    sum.finite = sum.finite && seg.finite;
  }
  state.summary = sum;
}

void CubicEvaluator::propose(const std::vector<double>& durations, double reject_above)
{
  if (pending_)
    drop();
  const std::size_t joints = ctx_.joint_count;
  const std::size_t n = points_;
  // Which durations changed.
  std::size_t first = segments_, last = 0;
  for (std::size_t i = 0; i < segments_; ++i)
  {
    if (has_adopted_ && sameBits(durations[i], adopted_.dt[i]))
      continue;
    candidate_.dt[i] = durations[i];
    first = std::min(first, i);
    last = i;
  }
  dt_first_ = first;
  dt_end_ = first < segments_ ? last + 1 : first;
  row_first_ = n;
  row_end_ = 0;
  knot_first_ = n;
  knot_end_ = 0;
  seg_first_ = segments_;
  seg_end_ = 0;
  pending_ = true;
  if (first == segments_)
    return;  // the adopted evaluation is the candidate

  // A changed duration i enters rows i and i + 1.
  solveKnots(first, last + 1, has_adopted_);
  mirrorKnots(candidate_);

  // Segments whose duration or end velocities changed: 2 when the duration
  // did, 1 when only a velocity did.
  const std::size_t lo = std::min(first, knot_first_ > 0 ? knot_first_ - 1 : 0);
  const std::size_t hi = std::min(segments_, std::max(last + 1, knot_end_));
  seg_first_ = lo;
  seg_end_ = hi;
  bool bounded = std::isfinite(reject_above);
  for (std::size_t s = lo; s < hi; ++s)
  {
    char changed = !has_adopted_ || !sameBits(candidate_.dt[s], adopted_.dt[s]) ? 2 : 0;
    for (std::size_t j = 0; j < joints && changed == 0; ++j)
      if (!sameBits(candidate_.v[j * n + s], adopted_.v[j * n + s]) ||
          !sameBits(candidate_.v[j * n + s + 1], adopted_.v[j * n + s + 1]))
        changed = 1;
    changed_[s] = changed;
    if (changed && bounded)
    {
      for (std::size_t j = 0; j < joints; ++j)
      {
        v0_[j] = candidate_.v[j * n + s];
        v1_[j] = candidate_.v[j * n + s + 1];
      }
      bounded = boundedSegment(s, candidate_.dt[s], v0_.data(), v1_.data());
    }
  }
  // A candidate that is only asked whether it stays within reject_above is
  // given up at its first segment beyond (the shortened segments first, the
  // likeliest to exceed): it will be dropped, so the rest is not needed.
  // Where the candidate may be given up early, the shortened segments go
  // first on their own, so that the rest is not sampled when they exceed.
  const double stop_above = bounded ? reject_above : std::numeric_limits<double>::infinity();
  batch_.clear();
  for (const char pass : {2, 1})
  {
    for (std::size_t s = lo; s < hi; ++s)
      if (changed_[s] == pass)
        batch_.push_back(s);
    if (!bounded && pass == 2)
      continue;
    const std::size_t stopped = sampleBatch(candidate_, stop_above, false);
    batch_.clear();
    if (stopped != segments_)
    {
      candidate_.summary = RatioMaxima{};
      candidate_.summary.ratio = candidate_.segments[stopped].ratio;
      return;
    }
  }
  summarize(candidate_);
}

// The knot velocities the last solves wrote, knot by knot for the sampling
// threads (a segment's two knots on one or two cache lines).
void CubicEvaluator::mirrorKnots(State& state) const
{
  const std::size_t joints = ctx_.joint_count;
  const std::size_t n = points_;
  auto mirror = [&](std::size_t k) {
    for (std::size_t j = 0; j < joints; ++j)
      state.v_by_knot[k * joints + j] = state.v[j * n + k];
  };
  for (std::size_t k = knot_first_; k < knot_end_; ++k)
    mirror(k);
  if (n > 0)
  {
    mirror(0);
    mirror(n - 1);
  }
}

void CubicEvaluator::copyTouched(const State& from, State& to)
{
  const std::size_t joints = ctx_.joint_count;
  const std::size_t n = points_;
  for (std::size_t i = dt_first_; i < dt_end_; ++i)
    to.dt[i] = from.dt[i];
  for (std::size_t j = 0; j < joints; ++j)
  {
    for (std::size_t k = row_first_; k < row_end_; ++k)
    {
      to.swept_b[j * n + k] = from.swept_b[j * n + k];
      to.swept_r[j * n + k] = from.swept_r[j * n + k];
    }
    for (std::size_t k = knot_first_; k < knot_end_; ++k)
    {
      to.x[j * n + k] = from.x[j * n + k];
      to.v[j * n + k] = from.v[j * n + k];
    }
    if (n > 0)
    {
      // The zeroed rest rows are written on every solve.
      to.v[j * n] = from.v[j * n];
      to.v[j * n + n - 1] = from.v[j * n + n - 1];
    }
  }
  if (knot_first_ < knot_end_)
    std::copy(from.v_by_knot.begin() + knot_first_ * joints, from.v_by_knot.begin() + knot_end_ * joints,
              to.v_by_knot.begin() + knot_first_ * joints);
  if (n > 0)
  {
    std::copy(from.v_by_knot.begin(), from.v_by_knot.begin() + joints, to.v_by_knot.begin());
    std::copy(from.v_by_knot.end() - joints, from.v_by_knot.end(), to.v_by_knot.end() - joints);
  }
  for (std::size_t s = seg_first_; s < seg_end_; ++s)
    to.segments[s] = from.segments[s];
  to.summary = from.summary;
}

void CubicEvaluator::adopt()
{
  if (!pending_)
    return;
  copyTouched(candidate_, adopted_);
  has_adopted_ = true;
  pending_ = false;
}

void CubicEvaluator::drop()
{
  if (!pending_)
    return;
  copyTouched(adopted_, candidate_);
  pending_ = false;
}

// The segments whose link poses a bound spared hold their exact ratios but
// only lower bounds of their link maxima; those are sampled in full here,
// once, when the maxima are read.
void CubicEvaluator::completeLinkMaxima()
{
  batch_.clear();
  for (std::size_t s = 0; s < segments_; ++s)
    if (!adopted_.segments[s].link_exact)
      batch_.push_back(s);
  sampleBatch(adopted_, std::numeric_limits<double>::infinity(), true);
  // Where the candidate mirrors the adopted evaluation, it stays a mirror.
  for (const std::size_t s : batch_)
    if (!pending_ || s < seg_first_ || s >= seg_end_)
      candidate_.segments[s] = adopted_.segments[s];
  batch_.clear();
  // A summary adopted from a candidate may hold the partial link maxima of
  // segments completed since: summed again here, where they are read.
  summarize(adopted_);
}

SegmentEvaluation CubicEvaluator::evaluation()
{
  completeLinkMaxima();
  SegmentEvaluation ev;
  const std::size_t n = points_;
  ev.knot_velocities.resize(ctx_.joint_count);
  for (std::size_t j = 0; j < ctx_.joint_count; ++j)
    ev.knot_velocities[j].assign(adopted_.v.begin() + j * n, adopted_.v.begin() + (j + 1) * n);
  ev.segment_ratios.resize(segments_);
  for (std::size_t s = 0; s < segments_; ++s)
    ev.segment_ratios[s] = adopted_.segments[s].ratio;
  ev.max_ratio = adopted_.summary.ratio;
  ev.max_joint_velocity_ratio = adopted_.summary.joint_velocity;
  ev.max_joint_acceleration_ratio = adopted_.summary.joint_acceleration;
  ev.max_link6_linear_velocity_ratio = adopted_.summary.link_linear;
  ev.max_link6_angular_velocity_ratio = adopted_.summary.link_angular;
  ev.finite = adopted_.summary.finite;
  return ev;
}

double CubicEvaluator::singleSegmentRatio(std::size_t s, double duration, double stop_above)
{
  const std::size_t n = points_;
  for (std::size_t j = 0; j < ctx_.joint_count; ++j)
  {
    v0_[j] = adopted_.v[j * n + s];
    v1_[j] = adopted_.v[j * n + s + 1];
  }
  if (!boundedSegment(s, duration, v0_.data(), v1_.data()))
    stop_above = std::numeric_limits<double>::infinity();
  prepareKnotMaps();
  const RatioMaxima values = sampleSegment(*workers_[0], s, duration, v0_.data(), v1_.data(), stop_above, false);
  return values.finite ? values.ratio : std::numeric_limits<double>::quiet_NaN();
}

void CubicEvaluator::singleSegmentRatios(const std::vector<double>& durations, const std::vector<char>& wanted,
                                         double stop_above, std::vector<double>& ratios)
{
  const std::size_t joints = ctx_.joint_count;
  ratios.resize(segments_);
  batch_.clear();
  for (std::size_t s = 0; s < segments_; ++s)
    if (wanted[s])
      batch_.push_back(s);
  runBatch([&](CubicSamplingWorker& worker, std::size_t s) {
    for (std::size_t j = 0; j < joints; ++j)
    {
      worker.v0[j] = adopted_.v_by_knot[s * joints + j];
      worker.v1[j] = adopted_.v_by_knot[(s + 1) * joints + j];
    }
    const double stop = boundedSegment(s, durations[s], worker.v0.data(), worker.v1.data()) ?
                            stop_above :
                            std::numeric_limits<double>::infinity();
    // Into a line of its own, like the evaluations' segments.
    tries_[s] = sampleSegment(worker, s, durations[s], worker.v0.data(), worker.v1.data(), stop, false);
    return false;
  });
  for (const std::size_t s : batch_)
    ratios[s] = tries_[s].finite ? tries_[s].ratio : std::numeric_limits<double>::quiet_NaN();
  batch_.clear();
}

double cubicSingleSegmentRatio(const CubicContext& ctx, std::size_t s, double duration,
                               const std::vector<std::vector<double>>& knot_velocities)
{
  std::unique_ptr<LinkPoseSampler> sampler;
  if (linkChecksActive(ctx))
    sampler = std::make_unique<LinkPoseSampler>(ctx.robot_model, ctx.group, ctx.state_setter, ctx.fk_link,
                                                ctx.group_order);
  RatioMaxima maxima;
  const double ratio = sampleCubicSegment(ctx, s, duration, knot_velocities, sampler.get(), maxima);
  return maxima.finite ? ratio : std::numeric_limits<double>::quiet_NaN();
}
}  // namespace timing_detail

// ------------------------------------------------------------------ polynomials

RokaeCubicSplineTiming::CubicCoefficients RokaeCubicSplineTiming::makeCubic(double p0, double p1, double v0,
                                                                            double v1, double duration)
{
  const double t = duration < 1e-9 ? 1e-9 : duration;
  CubicCoefficients c;
  c.a0 = p0;
  c.a1 = v0;
  c.a2 = (3.0 * (p1 - p0) - (2.0 * v0 + v1) * t) / (t * t);
  c.a3 = (2.0 * (p0 - p1) + (v0 + v1) * t) / (t * t * t);
  return c;
}

double RokaeCubicSplineTiming::cubicPosition(const CubicCoefficients& c, double t)
{
  return timing_detail::positionAt(c, t);
}

double RokaeCubicSplineTiming::cubicVelocity(const CubicCoefficients& c, double t)
{
  return timing_detail::velocityAt(c, t);
}

double RokaeCubicSplineTiming::cubicAcceleration(const CubicCoefficients& c, double t)
{
  return timing_detail::accelerationAt(c, t);
}

// ------------------------------------------------------------------ retiming

namespace
{
using timing_detail::CubicContext;
using timing_detail::SegmentEvaluation;

// A clamp that maps NaN to the lower bound: std::clamp would pass NaN through
// into every limit and duration.
double clampOption(double value, double lo, double hi)
{
  if (std::isnan(value))
    return lo;
  return std::max(lo, std::min(value, hi));
}

double sum(const std::vector<double>& v)
{
  double s = 0.0;
  for (double x : v)
    s += x;
  return s;
}

double roughness(const std::vector<double>& dt)
{
  double r = 0.0;
  for (std::size_t k = 1; k < dt.size(); ++k)
    r += (dt[k] - dt[k - 1]) * (dt[k] - dt[k - 1]);
  return r;
}

void echoOptions(nlohmann::json& d, std::size_t begin, std::size_t end,
                 const RokaeCubicSplineTiming::SegmentOptions& o)
{
  d["algorithm"] = "rokae_cubic_spline";
  d["begin"] = static_cast<std::uint64_t>(begin);
  d["end"] = static_cast<std::uint64_t>(end);
  d["velocity_scaling"] = o.velocity_scaling;
  d["acceleration_scaling"] = o.acceleration_scaling;
  d["acceleration_limits"] = o.acceleration_limits;
  d["max_link6_linear_velocity_mps"] = o.max_link6_linear_velocity_mps;
  d["max_link6_angular_velocity_radps"] = o.max_link6_angular_velocity_radps;
  d["optimize_time"] = o.optimize_time;
  d["target_constraint_ratio"] = o.target_constraint_ratio;
  d["compression_iterations"] = o.compression_iterations;
  d["min_global_scale"] = o.min_global_scale;
  d["joint_initial_limit_ratio"] = o.joint_initial_limit_ratio;
  d["link_initial_limit_ratio"] = o.link_initial_limit_ratio;
  d["initial_time_seed"] = "joint_velocity_floor";
  d["min_dt_sec"] = o.min_dt_sec;
  d["max_dt_sec"] = o.max_dt_sec;
  d["fk_link"] = o.fk_link;
}

RokaeCubicSplineTiming::SegmentResult failWith(RokaeCubicSplineTiming::SegmentResult result,
                                               const std::string& message)
{
  result.success = false;
  result.message = message;
  result.debug["success"] = false;
  result.debug["message"] = message;
  return result;
}
}  // namespace

RokaeCubicSplineTiming::SegmentResult RokaeCubicSplineTiming::retimeSegment(
    trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end,
    const std::shared_ptr<const moveit::core::RobotModel>& robot_model, const moveit::core::JointModelGroup* group,
    const SegmentOptions& options, const RobotStateSetter& state_setter)
{
  SegmentResult result;
  echoOptions(result.debug, begin, end, options);
  const auto start_time = std::chrono::steady_clock::now();

  // ---- validation
  if (!robot_model || !group)
    return failWith(std::move(result), "robot model or joint model group is null");
  if (begin >= end || end > trajectory.points.size())
    return failWith(std::move(result), "invalid segment bounds");
  const std::size_t n = end - begin;
  result.debug["input_points"] = static_cast<std::uint64_t>(n);
  if (n == 1)
  {
    auto& point = trajectory.points[begin];
    point.time_from_start.sec = 0;
    point.time_from_start.nanosec = 0;
    point.velocities.assign(point.positions.size(), 0.0);
    point.accelerations.assign(point.positions.size(), 0.0);
    result.success = true;
    result.message = "single-point segment";
    result.debug["success"] = true;
    result.debug["status"] = "single_point";
    return result;
  }
  const std::size_t joints = trajectory.joint_names.size();
  if (joints == 0)
    return failWith(std::move(result), "trajectory joint_names is empty");
  for (std::size_t i = begin; i < end; ++i)
    if (trajectory.points[i].positions.size() != joints)
      return failWith(std::move(result),
                      "point " + std::to_string(i) + " position size does not match joint_names");
  // A NaN or infinite position would turn every duration and ratio into NaN.
  if (const auto bad = timing_detail::firstNonFinitePosition(trajectory, begin, end))
    return failWith(std::move(result), "point " + std::to_string(bad->first) + " position " +
                                           std::to_string(bad->second) + " is not finite");
  if (const auto bad = timing_detail::firstNonFiniteStep(trajectory, begin, end))
    return failWith(std::move(result), timing_detail::nonFiniteStepMessage(*bad));

  // ---- effective options
  const double vs = timing_detail::clampScaling(options.velocity_scaling);
  const double as = timing_detail::clampScaling(options.acceleration_scaling);
  const double target = clampOption(options.target_constraint_ratio, 0.001, 1.0);
  const double jr = clampOption(options.joint_initial_limit_ratio, 0.001, 1.0);
  const double lkr = clampOption(options.link_initial_limit_ratio, 0.001, 1.0);
  const double dt_min = std::isnan(options.min_dt_sec) ? 1e-4 : std::max(options.min_dt_sec, 1e-4);
  const double dt_max = std::isnan(options.max_dt_sec) ? dt_min : std::max(options.max_dt_sec, dt_min);
  const std::size_t samples = static_cast<std::size_t>(std::max<std::int32_t>(options.samples_per_segment, 3));
  const double tol = options.tolerance;
  const std::size_t segments = n - 1;

  // ---- context: positions and limits
  CubicContext ctx;
  ctx.joint_count = joints;
  ctx.positions.assign(joints, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < joints; ++j)
      ctx.positions[j][k] = trajectory.points[begin + k].positions[j];
  ctx.max_link6_linear_velocity_mps = options.max_link6_linear_velocity_mps;
  ctx.max_link6_angular_velocity_radps = options.max_link6_angular_velocity_radps;
  ctx.boundary_zero_velocity = options.boundary_zero_velocity;
  ctx.fk_link = options.fk_link;
  ctx.samples_per_segment = samples;
  ctx.robot_model = robot_model;
  ctx.state_setter = state_setter;
  ctx.group = group;
  ctx.velocity_limits.resize(joints);
  ctx.acceleration_limits.resize(joints);
  const bool explicit_acceleration = options.acceleration_limits.size() == joints;
  // The arm's own limits: no scaling, tolerance or acceleration limit of the
  // caller's takes the motion beyond them.
  std::vector<double> given_acceleration = options.acceleration_limits;
  std::vector<double> raw_velocity, raw_acceleration;
  timing_detail::rawJointLimits(*robot_model, trajectory.joint_names, given_acceleration, raw_velocity,
                                raw_acceleration);
  for (std::size_t j = 0; j < joints; ++j)
  {
    double v = 1.0, a = 1.0;
    timing_detail::jointLimitsFromModel(*robot_model, trajectory.joint_names[j], v, a);
    v *= vs;
    a *= as;
    if (explicit_acceleration)
    {
      const double given = as * given_acceleration[j];
      a = std::isnan(given) ? 1e-6 : std::max(given, 1e-6);
    }
    ctx.velocity_limits[j] = std::max(v, 1e-6);
    ctx.acceleration_limits[j] = std::max(a, 1e-6);
  }
  const bool link_active = options.max_link6_linear_velocity_mps > 1e-9 ||
                           options.max_link6_angular_velocity_radps > 1e-9;
  if (link_active && !state_setter)
  {
    // Without a setter the joint vector goes into the group's variables; match
    // them by name so a trajectory in another joint order is still measured on
    // the motion it describes.
    std::string missing;
    if (group->getVariableNames().empty())
      return failWith(std::move(result), timing_detail::emptyGroupMessage(*group));
    ctx.group_order = timing_detail::groupOrderFromJointNames(*group, trajectory.joint_names, missing);
    if (ctx.group_order.empty())
      return failWith(std::move(result), "trajectory joint_names lack joint model group variable " + missing);
    // The link poses are most of the work; the segments of an evaluation
    // are posed on a few threads (the same values bit for bit).
    ctx.sampling_threads = std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  }

  // ---- seed
  std::vector<double> dt(segments, dt_min);
  {
    const double r = std::min(jr, 0.8);
    std::unique_ptr<timing_detail::LinkPoseSampler> sampler;
    if (link_active)
      sampler = std::make_unique<timing_detail::LinkPoseSampler>(robot_model, group, state_setter, ctx.fk_link,
                                                                 ctx.group_order);
    std::vector<double> qa(joints), qb(joints);
    for (std::size_t k = 1; k <= segments; ++k)
    {
      double t = dt_min;
      for (std::size_t j = 0; j < joints; ++j)
      {
        const double d = std::fabs(ctx.positions[j][k] - ctx.positions[j][k - 1]);
        if (d > 1e-12)
        {
          t = std::max(t, d / (ctx.velocity_limits[j] * r));
          t = std::max(t, std::sqrt(2.0 * d / (r * ctx.acceleration_limits[j])));
        }
      }
      if (sampler)
      {
        for (std::size_t j = 0; j < joints; ++j)
        {
          qa[j] = ctx.positions[j][k - 1];
          qb[j] = ctx.positions[j][k];
        }
        Eigen::Vector3d ta, tb;
        Eigen::Matrix3d ra, rb;
        if (sampler->sample(qa, ta, ra) && sampler->sample(qb, tb, rb))
        {
          if (options.max_link6_linear_velocity_mps > 1e-9)
            t = std::max(t, (tb - ta).norm() / (options.max_link6_linear_velocity_mps * lkr));
          if (options.max_link6_angular_velocity_radps > 1e-9)
            t = std::max(t, timing_detail::rotationAngle(ra, rb) / (lkr * options.max_link6_angular_velocity_radps));
        }
      }
      dt[k - 1] = std::max(std::min(t, dt_max), dt_min);
    }
  }
  // An infinite shortest duration or a NaN option must end the call here:
  // every later comparison would quietly treat such values as within limits.
  if (const auto bad = timing_detail::firstNonFinite(dt))
    return failWith(std::move(result), timing_detail::nonFiniteDurationMessage(*bad));

  // ---- main loop
  // One evaluator holds the evaluation of the durations last adopted and
  // re-evaluates only what a change of durations reaches; every buffer of the
  // loops below is sized once here.
  timing_detail::CubicEvaluator current(ctx);
  const std::int32_t max_iterations = std::max<std::int32_t>(options.max_iterations, 1);
  const double jcount = static_cast<double>(joints);
  std::vector<int> direction(segments, 0);
  std::vector<int> oscillation(segments, 0);
  std::vector<double> excess(segments), growth(segments), spread(segments), spread_next(segments);
  std::vector<double> trial(segments), factor(segments), tried(segments);
  std::vector<char> wanted(segments);
  std::int32_t it = 0;
  double previous_total = 0.0;
  bool converged = false;
  for (;;)
  {
    current.evaluate(dt);
    if (!current.finite())
      return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
    double worst = 0.0;
    for (std::size_t i = 0; i < segments; ++i)
    {
      excess[i] = current.segmentRatio(i) - 1.0;
      worst = std::max(worst, excess[i]);
      growth[i] = excess[i] > 0.0 ? excess[i] / jcount : 0.0;
    }
    const double total = sum(dt);
    if (tol > worst && 0.1 * tol > std::fabs(total - previous_total))
    {
      converged = true;
      break;
    }
    double step = options.learning_rate;
    if (worst > 0.5)
      step = 0.5;
    else if (worst < 0.05)
      step = 0.1;

    // Spread growth onto neighbours that are within their limits, so a
    // violation is absorbed by a smooth bump rather than one long segment.
    const std::size_t hops = std::min<std::size_t>(5, segments / 2);
    std::vector<double>& w = spread;
    std::vector<double>& next = spread_next;
    w = growth;
    for (std::size_t h = 0; h < hops; ++h)
    {
      next = w;
      bool changed = false;
      for (std::size_t i = 0; i < segments; ++i)
      {
        if (!(w[i] > 1e-6))
          continue;
        const double v = 0.4 * w[i];
        if (i > 0 && excess[i - 1] <= 0.0 && next[i - 1] < v)
        {
          next[i - 1] = v;
          changed = true;
        }
        if (i + 1 < segments && excess[i + 1] <= 0.0 && next[i + 1] < v)
        {
          next[i + 1] = v;
          changed = true;
        }
      }
      w.swap(next);
      if (!changed)
        break;
    }
    growth = w;

    for (std::size_t i = 0; i < segments; ++i)
    {
      int d = 0;
      if (growth[i] > 0.0)
        d = 1;
      else if (excess[i] < -0.1)
        d = -1;
      if (direction[i] != 0 && d != 0 && d != direction[i])
        oscillation[i] = std::min(oscillation[i] + 1, 5);
      else if (d == direction[i])
        oscillation[i] = std::max(oscillation[i] - 1, 0);
      direction[i] = d;
      const double damping = oscillation[i] == 0 ? 1.0 : 1.0 / (oscillation[i] + 1.0);
      if (growth[i] > 0.0)
        dt[i] *= 1.0 + damping * step * growth[i];
      else if (excess[i] < -0.1)
        dt[i] *= 1.0 - 0.05 * step * damping;
      dt[i] = std::max(std::min(dt[i], dt_max), dt_min);
    }
    if (const auto bad = timing_detail::firstNonFinite(dt))
      return failWith(std::move(result), timing_detail::nonFiniteDurationMessage(*bad));

    if (worst < 0.1 && it > 20)
    {
      // Each segment is tried alone against the evaluated knot velocities,
      // so the tries do not depend on each other: all are sampled first.
      for (std::size_t i = 0; i < segments; ++i)
      {
        trial[i] = 0.99 * dt[i];
        wanted[i] = trial[i] < dt_min ? 0 : 1;
      }
      current.singleSegmentRatios(trial, wanted, 1.000001, tried);
      for (std::size_t i = 0; i < segments; ++i)
      {
        if (!wanted[i])
          continue;
        if (!std::isfinite(tried[i]))
          return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
        if (tried[i] <= 1.000001)
          dt[i] = trial[i];
      }
    }

    ++it;
    if (it >= max_iterations)
      break;
    previous_total = total;
  }

  // ---- after the loop
  current.evaluate(dt);
  if (!current.finite())
    return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
  const bool feasible = converged || current.maxRatio() <= 1.0 + tol;
  const double safe_total = sum(dt);
  const double safe_max_ratio = current.maxRatio();

  std::int32_t global_passes = 0;
  double compression_scale = 1.0;
  bool limited_by_min = false;
  if (feasible && options.optimize_time && options.compression_iterations > 0)
  {
    const double accept_limit = std::max(target, 1.0 + tol);
    const std::int32_t passes = std::min<std::int32_t>(options.compression_iterations, 12);
    while (global_passes < passes)
    {
      const double before = sum(dt);
      bool improved = false;
      for (std::size_t i = 0; i < segments; ++i)
      {
        const double c = 0.99 * dt[i];
        if (c < dt_min)
          continue;
        trial = dt;
        trial[i] = c;
        current.propose(trial, accept_limit);
        if (!current.candidateFinite())
          return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
        if (current.candidateMaxRatio() <= accept_limit)
        {
          dt[i] = c;
          current.adopt();
          improved = true;
        }
        else
        {
          current.drop();
        }
      }
      const double after = sum(dt);
      if (!improved || before <= 1e-9 || (before - after) / before < 0.001)
        break;
      ++global_passes;
    }
    compression_scale = safe_total > 1e-9 ? sum(dt) / safe_total : 1.0;
    limited_by_min = *std::min_element(dt.begin(), dt.end()) <= dt_min + 1e-9;
  }

  current.evaluate(dt);
  if (!current.finite())
    return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);

  // ---- final repair
  const double repair_limit = options.optimize_time ? std::max(target, 1.0 + tol) : 1.0 + tol;
  std::int32_t repair_cycles = 0;
  while (current.maxRatio() > repair_limit && repair_cycles < 80)
  {
    factor.assign(segments, 1.0);
    for (std::size_t i = 0; i < segments; ++i)
    {
      const double e = current.segmentRatio(i) - 1.0;
      if (!(e > 0.0))
        continue;
      const double amount = std::min(0.35 * e, 0.08);
      for (int o = -5; o <= 5; ++o)
      {
        const long j = static_cast<long>(i) + o;
        if (j < 0 || j >= static_cast<long>(segments))
          continue;
        factor[j] = std::max(factor[j], 1.0 + std::pow(0.45, std::abs(o)) * amount);
      }
    }
    for (std::size_t j = 0; j < segments; ++j)
      if (factor[j] > 1.0)
        dt[j] = std::max(std::min(factor[j] * dt[j], dt_max), dt_min);
    current.evaluate(dt);
    if (!current.finite())
      return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
    ++repair_cycles;
  }

  // ---- smoothing of neighbouring durations
  std::int32_t smoothing_cycles = 0;
  std::int32_t smoothing_accepts = 0;
  if (current.maxRatio() <= repair_limit && segments > 2)
  {
    const double total0 = sum(dt);
    for (;;)
    {
      double rough = roughness(dt);
      bool accepted = false;
      for (std::size_t i = 1; i + 1 < segments; ++i)
      {
        const double c =
            std::max(std::min(dt[i] + 0.35 * ((dt[i - 1] + dt[i + 1]) / 2.0 - dt[i]), dt_max), dt_min);
        if (std::fabs(c - dt[i]) < 1e-9)
          continue;
        trial = dt;
        trial[i] = c;
        if (total0 > 1e-9 && sum(trial) > 1.012 * total0)
          continue;
        const double trial_rough = roughness(trial);
        if (trial_rough >= rough)
          continue;
        current.propose(trial, repair_limit);
        if (!current.candidateFinite())
          return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
        if (current.candidateMaxRatio() <= repair_limit)
        {
          dt[i] = c;
          current.adopt();
          ++smoothing_accepts;
          accepted = true;
          rough = trial_rough;
        }
        else
        {
          current.drop();
        }
      }
      if (!accepted)
        break;
      ++smoothing_cycles;
      if (smoothing_cycles >= 8)
        break;
    }
  }

  const double final_max_ratio = current.maxRatio();
  const bool success = final_max_ratio <= 1.0 + tol;
  // Times that overflow the message's int32 seconds or stop increasing would
  // be written as a saturated, unusable motion.
  if (const auto problem = timing_detail::unwritableTimes(dt))
    return failWith(std::move(result), *problem);

  // ---- write-back
  double t = 0.0;
  for (std::size_t k = 0; k < n; ++k)
  {
    if (k > 0)
      t += dt[k - 1];
    auto& point = trajectory.points[begin + k];
    timing_detail::writeTimeFromStart(t, point.time_from_start);
    point.velocities.resize(joints);
    point.accelerations.resize(joints);
    for (std::size_t j = 0; j < joints; ++j)
    {
      point.velocities[j] = current.knotVelocity(j, k);
      double acc_sum = 0.0;
      int acc_count = 0;
      if (k > 0)
      {
        const CubicCoefficients c = makeCubic(ctx.positions[j][k - 1], ctx.positions[j][k],
                                              current.knotVelocity(j, k - 1), current.knotVelocity(j, k),
                                              dt[k - 1]);
        acc_sum += cubicAcceleration(c, dt[k - 1]);
        ++acc_count;
      }
      if (k < segments)
      {
        const CubicCoefficients c = makeCubic(ctx.positions[j][k], ctx.positions[j][k + 1],
                                              current.knotVelocity(j, k), current.knotVelocity(j, k + 1),
                                              dt[k]);
        acc_sum += cubicAcceleration(c, 0.0);
        ++acc_count;
      }
      point.accelerations[j] = acc_sum / acc_count;
    }
    // At rest means zero velocity; the accelerations stay those of the end
    // segments' cubics, which are what the limits were checked on. Zeroing
    // them would have a controller that interpolates with accelerations run
    // a different, unchecked motion over the first and the last segment.
    if (options.boundary_zero_velocity && (k == 0 || k + 1 == n))
      point.velocities.assign(joints, 0.0);
  }

  // A tolerance lets the ratios end above 1 (and a scaling of 1 puts 1 at
  // the arm's own limits): what is written never plays beyond those.
  const double raw_stretch =
      timing_detail::stretchIntoLimits(trajectory, begin, end, dt, raw_velocity, raw_acceleration);
  if (raw_stretch > 1.0)
  {
    if (const auto problem = timing_detail::unwritableTimes(dt))
      return failWith(std::move(result), *problem);
    t = sum(dt);
  }

  result.success = success;
  result.message = success ? "rokae cubic spline timing succeeded" : "rokae cubic spline timing did not converge";
  const auto end_time = std::chrono::steady_clock::now();

  nlohmann::json& d = result.debug;
  d["input_points"] = static_cast<std::uint64_t>(n);
  d["success"] = success;
  d["message"] = result.message;
  d["iterations"] = it + (success ? 1 : 0);
  d["converged"] = success;
  d["target_constraint_ratio"] = target;
  d["safe_total_time_sec"] = safe_total;
  d["safe_max_constraint_ratio"] = safe_max_ratio;
  d["compression_scale"] = compression_scale;
  d["compression_limited_by_min_dt"] = limited_by_min;
  d["global_compression_iterations"] = 0;
  d["local_compression_cycles"] = global_passes;
  d["final_repair_iterations"] = repair_cycles;
  d["final_repair_mode"] = "diffused_neighbor_growth";
  d["final_repair_hops"] = 5;
  d["final_repair_decay"] = 0.45;
  d["smoothing_mode"] = "constraint_checked_neighbor_average_bounded_total_growth";
  d["smoothing_cycles"] = smoothing_cycles;
  d["smoothing_accepts"] = smoothing_accepts;
  // After a stretch by s the speeds are 1/s and the accelerations 1/s^2 of
  // what was evaluated.
  const SegmentEvaluation final_evaluation = current.evaluation();
  const double sv = 1.0 / raw_stretch, sa = sv * sv;
  d["max_joint_velocity_ratio"] = final_evaluation.max_joint_velocity_ratio * sv;
  d["max_joint_acceleration_ratio"] = final_evaluation.max_joint_acceleration_ratio * sa;
  d["max_link6_linear_velocity_ratio"] = final_evaluation.max_link6_linear_velocity_ratio * sv;
  d["max_link6_angular_velocity_ratio"] = final_evaluation.max_link6_angular_velocity_ratio * sv;
  d["max_constraint_ratio"] =
      raw_stretch > 1.0 ? std::max({final_evaluation.max_joint_velocity_ratio * sv,
                                    final_evaluation.max_joint_acceleration_ratio * sa,
                                    final_evaluation.max_link6_linear_velocity_ratio * sv,
                                    final_evaluation.max_link6_angular_velocity_ratio * sv}) :
                          final_max_ratio;
  d["raw_limit_stretch"] = raw_stretch;
  d["total_time_sec"] = t;
  d["elapsed_ms"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end_time - start_time).count()) / 1e6;
  d["dt_min_sec"] = *std::min_element(dt.begin(), dt.end());
  d["dt_max_sec"] = *std::max_element(dt.begin(), dt.end());
  return result;
}

}  // namespace qor_robot
