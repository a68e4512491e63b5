#include "moveit/trajectory_processing/time_optimal_trajectory_generation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <sstream>

#include "time_parameterization_limits.h"

namespace trajectory_processing
{
namespace
{
const char* const LOGNAME = "moveit_trajectory_processing.time_optimal_trajectory_generation";

// Waypoints closer than this (joint-space distance) are the same point.
constexpr double SAME_POINT = 1e-9;
// Corners turning less than this are straight; more than pi minus this, reversals.
constexpr double STRAIGHT_ANGLE = 1e-9;
constexpr double REVERSAL_MARGIN = 1e-6;
// Arc steps of the phase-plane grid (rad of arc), so the limits imposed at
// grid points hold closely in between.
constexpr double MAX_ARC_STEP = 0.02;
// The grid is solved against limits this much tighter, and the result is
// checked against the real ones.
constexpr double LIMIT_MARGIN = 1e-6;

class LinearPathSegment : public PathSegment
{
public:
  LinearPathSegment(const Eigen::VectorXd& start, const Eigen::VectorXd& end)
    : PathSegment((end - start).norm()), start_(start), end_(end), tangent_((end - start) / (end - start).norm())
  {
  }
  void evaluate(double s, Eigen::VectorXd* config, Eigen::VectorXd* tangent,
                Eigen::VectorXd* curvature) const override
  {
    if (config)
    {
      if (s >= length_)
        *config = end_;
      else
        *config = start_ + (s / length_) * (end_ - start_);
    }
    if (tangent)
      *tangent = tangent_;
    if (curvature)
      curvature->setZero();
  }
  std::size_t getDimension() const override { return static_cast<std::size_t>(start_.size()); }
  bool isCircular() const override { return false; }
  double getRadius() const override { return 0.0; }

private:
  Eigen::VectorXd start_;
  Eigen::VectorXd end_;
  Eigen::VectorXd tangent_;
};

// An arc of radius r leaving `start` along the unit direction y and bending
// toward the unit direction -x (x points from the centre to `start`). Kept
// relative to its start point rather than its centre: the centre of a
// nearly straight corner is far away and would cost precision.
class CircularPathSegment : public PathSegment
{
public:
  CircularPathSegment(const Eigen::VectorXd& start, const Eigen::VectorXd& x, const Eigen::VectorXd& y,
                      double radius, double angle)
    : PathSegment(radius * angle), start_(start), x_(x), y_(y), radius_(radius)
  {
  }
  void evaluate(double s, Eigen::VectorXd* config, Eigen::VectorXd* tangent,
                Eigen::VectorXd* curvature) const override
  {
    const double angle = s / radius_;
    const double c = std::cos(angle);
    const double sn = std::sin(angle);
    if (config)
    {
      // cos - 1 written without the cancellation that would make a wide arc jitter.
      const double half_sin = std::sin(0.5 * angle);
      *config = start_ + (-2.0 * radius_ * half_sin * half_sin) * x_ + (radius_ * sn) * y_;
    }
    if (tangent)
      *tangent = -sn * x_ + c * y_;
    if (curvature)
      *curvature = (-c / radius_) * x_ - (sn / radius_) * y_;
  }
  std::size_t getDimension() const override { return static_cast<std::size_t>(start_.size()); }
  bool isCircular() const override { return true; }
  double getRadius() const override { return radius_; }

private:
  Eigen::VectorXd start_;
  Eigen::VectorXd x_;
  Eigen::VectorXd y_;
  double radius_;
};

// The two-sided constraint |alpha * x_k + beta * x_k1| <= bound on the squared
// path speeds at the two ends of a grid step.
struct StepConstraint
{
  double alpha;
  double beta;
  double bound;
};

// Intersects [lo, hi] with the values of `v` allowed by |coef * v + rest| <= bound.
void narrow(double coef, double rest, double bound, double& lo, double& hi)
{
  if (coef == 0.0)
  {
    if (std::fabs(rest) > bound)
      hi = -1.0;  // empty
    return;
  }
  double a = (-bound - rest) / coef;
  double b = (bound - rest) / coef;
  if (a > b)
    std::swap(a, b);
  lo = std::max(lo, a);
  hi = std::min(hi, b);
}

// The largest x0 in [0, cap0] for which some x1 in [0, x1_max] satisfies every
// constraint: the step's constraints are half-planes in (x0, x1), and
// pairing every upper bound on x1 with every lower bound eliminates x1
// exactly (Fourier-Motzkin). (0, 0) is always feasible, so the answer is >= 0.
double highestStart(const std::vector<StepConstraint>& cons, double x1_max, double cap0)
{
  struct HalfPlane
  {
    double a, b, c;  // a x0 + b x1 <= c
  };
  std::vector<HalfPlane> upper, lower;
  double x0_hi = cap0;
  auto add = [&](double a, double b, double c) {
    if (b > 0.0)
      upper.push_back({ a, b, c });
    else if (b < 0.0)
      lower.push_back({ a, b, c });
    else if (a > 0.0)
      x0_hi = std::min(x0_hi, c / a);
  };
  for (const StepConstraint& k : cons)
  {
    add(k.alpha, k.beta, k.bound);
    add(-k.alpha, -k.beta, k.bound);
  }
  add(0.0, 1.0, x1_max);
  add(0.0, -1.0, 0.0);
  for (const HalfPlane& u : upper)
    for (const HalfPlane& l : lower)
    {
      const double k = l.a * u.b - u.a * l.b;
      const double r = l.c * u.b - u.c * l.b;
      if (k > 0.0)
        x0_hi = std::min(x0_hi, r / k);
    }
  return std::max(0.0, x0_hi);
}
}  // namespace

// ------------------------------------------------------------------------------------------ PathSegment

Eigen::VectorXd PathSegment::getConfig(double s) const
{
  Eigen::VectorXd v(getDimension());
  evaluate(s, &v, nullptr, nullptr);
  return v;
}

Eigen::VectorXd PathSegment::getTangent(double s) const
{
  Eigen::VectorXd v(getDimension());
  evaluate(s, nullptr, &v, nullptr);
  return v;
}

Eigen::VectorXd PathSegment::getCurvature(double s) const
{
  Eigen::VectorXd v(getDimension());
  evaluate(s, nullptr, nullptr, &v);
  return v;
}

// ------------------------------------------------------------------------------------------ Path

Path::Path(const std::list<Eigen::VectorXd>& path, double max_deviation) : length_(0.0)
{
  std::vector<Eigen::VectorXd> pts;
  for (const Eigen::VectorXd& p : path)
    if (pts.empty() || (p - pts.back()).norm() > SAME_POINT)
      pts.push_back(p);
  if (pts.size() < 2)
  {
    if (!pts.empty())
    {
      // A path of one point: a zero-length line keeps getConfig meaningful.
      segments_.push_back(std::make_shared<LinearPathSegment>(pts[0], pts[0]));
      kink_before_.push_back(false);
    }
    return;
  }

  bool pending_kink = false;
  auto add = [&](const std::shared_ptr<PathSegment>& segment) {
    segment->setPathPosition(length_);
    length_ += segment->getLength();
    segments_.push_back(segment);
    kink_before_.push_back(pending_kink);
    pending_kink = false;
  };
  auto add_line = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    if ((b - a).norm() > 1e-12)
      add(std::make_shared<LinearPathSegment>(a, b));
  };

  Eigen::VectorXd current = pts[0];
  for (std::size_t k = 1; k + 1 < pts.size(); ++k)
  {
    const Eigen::VectorXd in = pts[k] - pts[k - 1];
    const Eigen::VectorXd out = pts[k + 1] - pts[k];
    const double in_length = in.norm();
    const double out_length = out.norm();
    const Eigen::VectorXd a = in / in_length;
    const Eigen::VectorXd b = out / out_length;
    // acos(a.b) loses half the digits of a nearly straight corner; this form keeps them.
    const double angle = 2.0 * std::atan2((a - b).norm(), (a + b).norm());
    if (angle < STRAIGHT_ANGLE)
      continue;  // the next line passes through this waypoint
    if (max_deviation <= 0.0 || angle > M_PI - REVERSAL_MARGIN)
    {
      add_line(current, pts[k]);
      current = pts[k];
      pending_kink = true;
      continue;
    }
    // The blend starts and ends d away from the corner, leaving at least
    // half of each line to the neighbouring blends; its middle lies
    // d * (1 - cos(angle/2)) / sin(angle/2) from the corner.
    const double half = 0.5 * angle;
    const double d = std::min({ 0.5 * in_length, 0.5 * out_length,
                                max_deviation * std::sin(half) / (1.0 - std::cos(half)) });
    const double radius = d / std::tan(half);
    const Eigen::VectorXd start = pts[k] - d * a;
    const Eigen::VectorXd inward = (b - a.dot(b) * a).normalized();
    add_line(current, start);
    add(std::make_shared<CircularPathSegment>(start, -inward, a, radius, angle));
    current = pts[k] + d * b;
  }
  add_line(current, pts.back());
}

Path::Path(const Path& path) = default;
Path::~Path() = default;

double Path::getSegmentStart(std::size_t i) const
{
  return segments_[i]->getPathPosition();
}

std::size_t Path::segmentIndexAt(double s) const
{
  if (segments_.empty())
    return 0;
  std::size_t lo = 0;
  std::size_t hi = segments_.size() - 1;
  while (lo < hi)
  {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (segments_[mid]->getPathPosition() <= s)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

Eigen::VectorXd Path::getConfig(double s) const
{
  s = std::clamp(s, 0.0, length_);
  const PathSegment& seg = *segments_.at(segmentIndexAt(s));
  return seg.getConfig(s - seg.getPathPosition());
}

Eigen::VectorXd Path::getTangent(double s) const
{
  s = std::clamp(s, 0.0, length_);
  const PathSegment& seg = *segments_.at(segmentIndexAt(s));
  return seg.getTangent(s - seg.getPathPosition());
}

Eigen::VectorXd Path::getCurvature(double s) const
{
  s = std::clamp(s, 0.0, length_);
  const PathSegment& seg = *segments_.at(segmentIndexAt(s));
  return seg.getCurvature(s - seg.getPathPosition());
}

// ------------------------------------------------------------------------------------------ Trajectory

Trajectory::Trajectory(const Path& path, const Eigen::VectorXd& max_velocity, const Eigen::VectorXd& max_acceleration,
                       double path_step)
  : path_(path), valid_(false)
{
  const Eigen::Index dim = max_velocity.size();
  if (dim == 0 || max_acceleration.size() != dim || path_.getSegmentCount() == 0 ||
      static_cast<Eigen::Index>(path_.getSegment(0).getDimension()) != dim)
    return;
  for (Eigen::Index j = 0; j < dim; ++j)
    if (!(max_velocity[j] > 0.0) || !std::isfinite(max_velocity[j]) || !(max_acceleration[j] > 0.0) ||
        !std::isfinite(max_acceleration[j]))
      return;
  if (!(path_step > 0.0) || !std::isfinite(path_step))
    path_step = 0.01;

  if (path_.getLength() <= 0.0)
  {
    grid_s_ = { 0.0 };
    grid_sdot_ = { 0.0 };
    times_ = { 0.0 };
    valid_ = true;
    return;
  }

  // Grid: every segment gets at least two steps (a segment between two
  // stops must have an inner point to move through), arcs get fine steps.
  std::vector<bool> kink_at;  // per grid point
  for (std::size_t i = 0; i < path_.getSegmentCount(); ++i)
  {
    const PathSegment& seg = path_.getSegment(i);
    double steps = std::max(2.0, std::ceil(seg.getLength() / path_step));
    if (seg.isCircular())
      steps = std::max(steps, std::ceil(seg.getLength() / seg.getRadius() / MAX_ARC_STEP));
    const std::size_t count = static_cast<std::size_t>(steps);
    for (std::size_t k = 0; k < count; ++k)
    {
      grid_s_.push_back(seg.getPathPosition() + seg.getLength() * static_cast<double>(k) / steps);
      step_segment_.push_back(i);
      kink_at.push_back(k == 0 && path_.isKinkBefore(i));
    }
  }
  grid_s_.push_back(path_.getLength());
  kink_at.push_back(false);
  const std::size_t points = grid_s_.size();
  const std::size_t steps = points - 1;

  Eigen::VectorXd vmax = max_velocity * (1.0 - LIMIT_MARGIN);
  Eigen::VectorXd amax = max_acceleration * (1.0 - LIMIT_MARGIN);

  // Tangent and curvature at both ends of every step, from the step's own segment.
  Eigen::VectorXd t0(dim), c0(dim), t1(dim), c1(dim);
  auto ends = [&](std::size_t k) {
    evaluateAt(k, grid_s_[k], nullptr, &t0, &c0);
    evaluateAt(k, grid_s_[k + 1], nullptr, &t1, &c1);
  };

  // Squared path speed allowed at every grid point: by the velocity limits,
  // and by the acceleration limits (above it no path acceleration keeps
  // every joint within its limit: the maximum velocity curve of the paper).
  std::vector<double> cap(points, std::numeric_limits<double>::infinity());
  auto point_cap = [&](const Eigen::VectorXd& t, const Eigen::VectorXd& c) {
    double x = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < dim; ++i)
    {
      if (t[i] == 0.0)
      {
        if (c[i] != 0.0)
          x = std::min(x, amax[i] / std::fabs(c[i]));
        continue;
      }
      x = std::min(x, vmax[i] * vmax[i] / (t[i] * t[i]));
      for (Eigen::Index j = i + 1; j < dim; ++j)
      {
        if (t[j] == 0.0)
          continue;
        const double spread = std::fabs(c[i] / t[i] - c[j] / t[j]);
        if (spread > 0.0)
          x = std::min(x, (amax[i] / std::fabs(t[i]) + amax[j] / std::fabs(t[j])) / spread);
      }
    }
    return x;
  };
  for (std::size_t k = 0; k < steps; ++k)
  {
    ends(k);
    cap[k] = std::min(cap[k], point_cap(t0, c0));
    cap[k + 1] = std::min(cap[k + 1], point_cap(t1, c1));
  }
  cap.front() = 0.0;
  cap.back() = 0.0;
  for (std::size_t k = 0; k < points; ++k)
    if (kink_at[k])
      cap[k] = 0.0;

  // Joint accelerations over a step with constant path acceleration
  // u = (x1 - x0) / (2 ds), where x = (ds/dt)^2: at each end, tangent * u +
  // curvature * x, which is linear in (x0, x1).
  std::vector<StepConstraint> cons(static_cast<std::size_t>(2 * dim));
  auto build = [&](std::size_t k) {
    ends(k);
    const double w = 0.5 / (grid_s_[k + 1] - grid_s_[k]);
    for (Eigen::Index j = 0; j < dim; ++j)
    {
      cons[2 * j] = { -t0[j] * w + c0[j], t0[j] * w, amax[j] };
      cons[2 * j + 1] = { -t1[j] * w, t1[j] * w + c1[j], amax[j] };
    }
  };
  auto x0_range = [&](double x1, double cap0, double& lo, double& hi) {
    lo = 0.0;
    hi = cap0;
    for (const StepConstraint& c : cons)
      narrow(c.alpha, c.beta * x1, c.bound, lo, hi);
  };

  // Backward pass: the highest squared speed at each grid point from which
  // the end can still be reached at rest. The feasible (x0, x1) pairs of a
  // step form a convex set holding (0, 0), so every lower speed works too.
  std::vector<double> reach(points, 0.0);
  for (std::size_t k = steps; k-- > 0;)
  {
    build(k);
    double lo, hi;
    double x1 = reach[k + 1];
    x0_range(x1, cap[k], lo, hi);
    if (lo > hi)
    {
      // Arriving at the highest next speed is impossible from anywhere: take
      // the highest speed from which some next speed in [0, x1] can be
      // reached (the step's feasible set with x1 eliminated).
      hi = highestStart(cons, x1, cap[k]);
      lo = 0.0;
    }
    reach[k] = lo <= hi ? std::max(0.0, hi) : 0.0;
  }

  // Forward pass: as fast as the limits and the backward bound allow.
  std::vector<double> x(points, 0.0);
  std::size_t forced = 0;
  for (std::size_t k = 0; k < steps; ++k)
  {
    build(k);
    double lo = 0.0;
    double hi = std::min(reach[k + 1], cap[k + 1]);
    for (const StepConstraint& c : cons)
      narrow(c.beta, c.alpha * x[k], c.bound, lo, hi);
    if (lo <= hi)
      x[k + 1] = hi;
    else
    {
      // Only rounding gets here; the check below absorbs the difference.
      ++forced;
      x[k + 1] = std::clamp(lo, 0.0, std::min(reach[k + 1], cap[k + 1]));
    }
  }
  if (forced > 0)
    detail::logDebug(LOGNAME, std::to_string(forced) + " grid steps needed rounding in the forward pass");

  grid_sdot_.resize(points);
  step_sddot_.resize(steps);
  times_.assign(points, 0.0);
  for (std::size_t k = 0; k < points; ++k)
    grid_sdot_[k] = std::sqrt(std::max(0.0, x[k]));
  for (std::size_t k = 0; k < steps; ++k)
  {
    const double ds = grid_s_[k + 1] - grid_s_[k];
    const double speed = grid_sdot_[k] + grid_sdot_[k + 1];
    if (!(speed > 0.0))
    {
      detail::logError(LOGNAME, "The path speed stays zero over a step of the phase-plane grid");
      return;
    }
    step_sddot_[k] = (x[k + 1] - x[k]) / (2.0 * ds);
    times_[k + 1] = times_[k] + 2.0 * ds / speed;
  }

  // Check inside every step against the real limits; stretch time by the
  // worst excess (velocities scale 1/k, accelerations 1/k^2).
  double worst = 0.0;
  Eigen::VectorXd t(dim), c(dim);
  for (std::size_t k = 0; k < steps; ++k)
  {
    const double ds = grid_s_[k + 1] - grid_s_[k];
    for (double f : { 0.0, 0.25, 0.5, 0.75, 1.0 })
    {
      const double s = grid_s_[k] + f * ds;
      const double xs = x[k] + f * (x[k + 1] - x[k]);
      evaluateAt(k, s, nullptr, &t, &c);
      const double sd = std::sqrt(std::max(0.0, xs));
      for (Eigen::Index j = 0; j < dim; ++j)
      {
        worst = std::max(worst, std::fabs(t[j]) * sd / max_velocity[j]);
        worst = std::max(worst, std::sqrt(std::fabs(t[j] * step_sddot_[k] + c[j] * xs) / max_acceleration[j]));
      }
    }
  }
  if (worst > 1.0)
  {
    const double k = worst * (1.0 + LIMIT_MARGIN);
    detail::logDebug(LOGNAME, "Stretching the time-optimal motion by " + std::to_string(k) + " to keep the limits");
    for (double& v : grid_sdot_)
      v /= k;
    for (double& a : step_sddot_)
      a /= k * k;
    for (double& tt : times_)
      tt *= k;
  }
  valid_ = true;
}

void Trajectory::evaluateAt(std::size_t step, double s, Eigen::VectorXd* config, Eigen::VectorXd* tangent,
                            Eigen::VectorXd* curvature) const
{
  const PathSegment& seg = path_.getSegment(step_segment_[step]);
  const double local = std::clamp(s - seg.getPathPosition(), 0.0, seg.getLength());
  seg.evaluate(local, config, tangent, curvature);
}

Trajectory::Sample Trajectory::sampleAt(double time) const
{
  Sample sample{ 0, 0.0, 0.0, 0.0 };
  if (step_sddot_.empty())
    return sample;
  const std::size_t steps = step_sddot_.size();
  if (time >= times_.back())
  {
    sample.step = steps - 1;
    sample.s = grid_s_.back();
    sample.s_dot = grid_sdot_.back();
    sample.s_ddot = step_sddot_.back();
    return sample;
  }
  time = std::max(time, 0.0);
  std::size_t k = static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), time) - times_.begin());
  k = std::min(k == 0 ? 0 : k - 1, steps - 1);
  const double tau = time - times_[k];
  const double u = step_sddot_[k];
  sample.step = k;
  sample.s_ddot = u;
  sample.s_dot = std::max(0.0, grid_sdot_[k] + u * tau);
  sample.s = std::min(grid_s_[k] + grid_sdot_[k] * tau + 0.5 * u * tau * tau, grid_s_[k + 1]);
  return sample;
}

Eigen::VectorXd Trajectory::getPosition(double time) const
{
  if (step_sddot_.empty())
    return path_.getConfig(0.0);
  const Sample sample = sampleAt(time);
  Eigen::VectorXd q(path_.getSegment(0).getDimension());
  evaluateAt(sample.step, sample.s, &q, nullptr, nullptr);
  return q;
}

Eigen::VectorXd Trajectory::getVelocity(double time) const
{
  const std::size_t dim = path_.getSegmentCount() ? path_.getSegment(0).getDimension() : 0;
  Eigen::VectorXd v = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(dim));
  if (step_sddot_.empty())
    return v;
  const Sample sample = sampleAt(time);
  evaluateAt(sample.step, sample.s, nullptr, &v, nullptr);
  return v * sample.s_dot;
}

Eigen::VectorXd Trajectory::getAcceleration(double time) const
{
  const std::size_t dim = path_.getSegmentCount() ? path_.getSegment(0).getDimension() : 0;
  Eigen::VectorXd a = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(dim));
  if (step_sddot_.empty())
    return a;
  const Sample sample = sampleAt(time);
  Eigen::VectorXd t(static_cast<Eigen::Index>(dim)), c(static_cast<Eigen::Index>(dim));
  evaluateAt(sample.step, sample.s, nullptr, &t, &c);
  return t * sample.s_ddot + c * (sample.s_dot * sample.s_dot);
}

// ------------------------------------------------------------------------------------------ TOTG

TimeOptimalTrajectoryGeneration::TimeOptimalTrajectoryGeneration(const double path_tolerance,
                                                                 const double resample_dt,
                                                                 const double min_angle_change)
  : path_tolerance_(path_tolerance), resample_dt_(resample_dt), min_angle_change_(min_angle_change)
{
  if (!(path_tolerance_ >= 0.0) || !std::isfinite(path_tolerance_))
  {
    detail::logWarn(LOGNAME, "Invalid path_tolerance " + std::to_string(path_tolerance) + ", using 0 (no blends)");
    path_tolerance_ = 0.0;
  }
  if (!(resample_dt_ > 0.0) || !std::isfinite(resample_dt_))
  {
    detail::logWarn(LOGNAME, "Invalid resample_dt " + std::to_string(resample_dt) + ", using 0.1 s");
    resample_dt_ = 0.1;
  }
  if (!(min_angle_change_ >= 0.0) || !std::isfinite(min_angle_change_))
  {
    detail::logWarn(LOGNAME, "Invalid min_angle_change " + std::to_string(min_angle_change) + ", using 0.001");
    min_angle_change_ = 0.001;
  }
}

bool TimeOptimalTrajectoryGeneration::computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
                                                        const double max_velocity_scaling_factor,
                                                        const double max_acceleration_scaling_factor) const
{
  const double vs = detail::verifyScalingFactor(LOGNAME, max_velocity_scaling_factor, "velocity");
  const double as = detail::verifyScalingFactor(LOGNAME, max_acceleration_scaling_factor, "acceleration");
  if (trajectory.empty())
    return true;
  detail::JointLimits limits;
  if (!detail::collectLimits(LOGNAME, trajectory, vs, as, {}, {}, limits))
    return false;
  return run(trajectory, Eigen::Map<const Eigen::VectorXd>(limits.max_velocity.data(),
                                                           static_cast<Eigen::Index>(limits.max_velocity.size())),
             Eigen::Map<const Eigen::VectorXd>(limits.max_acceleration.data(),
                                               static_cast<Eigen::Index>(limits.max_acceleration.size())));
}

bool TimeOptimalTrajectoryGeneration::computeTimeStamps(
    robot_trajectory::RobotTrajectory& trajectory, const std::unordered_map<std::string, double>& velocity_limits,
    const std::unordered_map<std::string, double>& acceleration_limits) const
{
  if (trajectory.empty())
    return true;
  detail::JointLimits limits;
  if (!detail::collectLimits(LOGNAME, trajectory, 1.0, 1.0, velocity_limits, acceleration_limits, limits))
    return false;
  return run(trajectory, Eigen::Map<const Eigen::VectorXd>(limits.max_velocity.data(),
                                                           static_cast<Eigen::Index>(limits.max_velocity.size())),
             Eigen::Map<const Eigen::VectorXd>(limits.max_acceleration.data(),
                                               static_cast<Eigen::Index>(limits.max_acceleration.size())));
}

bool TimeOptimalTrajectoryGeneration::run(robot_trajectory::RobotTrajectory& trajectory,
                                          const Eigen::VectorXd& max_velocity,
                                          const Eigen::VectorXd& max_acceleration) const
{
  const moveit::core::JointModelGroup* group = trajectory.getGroup();
  const std::vector<const moveit::core::JointModel*>& joints = group->getActiveJointModels();
  const Eigen::Index dim = static_cast<Eigen::Index>(joints.size());
  const std::size_t n = trajectory.getWayPointCount();

  auto positions = [&](std::size_t i) {
    Eigen::VectorXd q(dim);
    for (Eigen::Index j = 0; j < dim; ++j)
      q[j] = trajectory.getWayPoint(i).getVariablePosition(joints[static_cast<std::size_t>(j)]->getFirstVariableIndex());
    return q;
  };

  // Drop waypoints that move no joint by min_angle_change; the goal stays.
  std::list<Eigen::VectorXd> points;
  points.push_back(positions(0));
  for (std::size_t i = 1; i < n; ++i)
  {
    const Eigen::VectorXd q = positions(i);
    if ((q - points.back()).cwiseAbs().maxCoeff() >= min_angle_change_)
      points.push_back(q);
    else if (i == n - 1)
    {
      if (points.size() > 1)
        points.back() = q;
      else if ((q - points.back()).cwiseAbs().maxCoeff() > 0.0)
        points.push_back(q);
    }
  }

  moveit::core::RobotState prototype(trajectory.getWayPoint(0));
  prototype.zeroVelocities();
  prototype.zeroAccelerations();
  robot_trajectory::RobotTrajectory result(trajectory.getRobotModel(), group);
  auto emit = [&](const Eigen::VectorXd& q, const Eigen::VectorXd& v, const Eigen::VectorXd& a, double dt) {
    auto state = std::make_shared<moveit::core::RobotState>(prototype);
    for (Eigen::Index j = 0; j < dim; ++j)
    {
      const moveit::core::JointModel* joint = joints[static_cast<std::size_t>(j)];
      const double value = q[j];
      state->setJointPositions(joint, &value);
      state->setVariableVelocity(joint->getFirstVariableIndex(), v[j]);
      state->setVariableAcceleration(joint->getFirstVariableIndex(), a[j]);
    }
    result.addSuffixWayPoint(state, dt);
  };
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(dim);

  if (points.size() < 2)
  {
    emit(points.front(), zero, zero, 0.0);
    trajectory.swap(result);
    return true;
  }

  const Path path(points, path_tolerance_);
  const Trajectory motion(path, max_velocity, max_acceleration);
  if (!motion.isValid())
  {
    detail::logError(LOGNAME, "Unable to parameterize the trajectory");
    return false;
  }
  const double duration = motion.getDuration();
  if (!(duration > 0.0))
  {
    emit(points.front(), zero, zero, 0.0);
    trajectory.swap(result);
    return true;
  }

  // Samples every resample_dt, and the exact end; a last regular sample
  // that would fall almost on the end is left out.
  std::vector<double> times;
  for (std::size_t i = 0;; ++i)
  {
    const double t = static_cast<double>(i) * resample_dt_;
    if (t >= duration - std::max(1e-9, 1e-3 * resample_dt_))
      break;
    times.push_back(t);
  }
  times.push_back(duration);

  double previous = 0.0;
  for (std::size_t i = 0; i < times.size(); ++i)
  {
    const double t = times[i];
    if (i == 0)
      emit(points.front(), zero, motion.getAcceleration(0.0), 0.0);
    else if (i + 1 == times.size())
      emit(points.back(), zero, motion.getAcceleration(duration), t - previous);
    else
      emit(motion.getPosition(t), motion.getVelocity(t), motion.getAcceleration(t), t - previous);
    previous = t;
  }
  trajectory.swap(result);
  return true;
}
}  // namespace trajectory_processing
