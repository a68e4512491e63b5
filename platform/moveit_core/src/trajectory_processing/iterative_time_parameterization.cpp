#include "moveit/trajectory_processing/iterative_time_parameterization.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "time_parameterization_limits.h"

namespace trajectory_processing
{
namespace
{
const char* const LOGNAME = "moveit_trajectory_processing.iterative_time_parameterization";

// Waypoints that do not move still get this much time, so that times strictly increase.
constexpr double MIN_SEGMENT_DURATION = 1e-3;
// Slack on the limit checks, so that rounding never stretches a segment that is already fine.
constexpr double RATIO_SLACK = 1e-12;

// The motion model of one segment for one joint: velocity v0 at the start,
// w at the middle, v1 at the end, linear in between.
struct SegmentMotion
{
  double w;
  double acc_first;   // first half
  double acc_second;  // second half
};

SegmentMotion segmentMotion(double dq, double h, double v0, double v1)
{
  SegmentMotion m;
  // Area under the velocity (h/4 * (v0 + 2w + v1)) must equal dq.
  m.w = 2.0 * dq / h - 0.5 * (v0 + v1);
  m.acc_first = 2.0 * (m.w - v0) / h;
  m.acc_second = 2.0 * (v1 - m.w) / h;
  return m;
}

class Solver
{
public:
  Solver(const std::vector<std::vector<double>>& q, const detail::JointLimits& limits)
    : q_(q), limits_(limits), n_(q.size()), joints_(limits.indices.size())
  {
  }

  // Velocity at every waypoint for the current durations: zero at the ends
  // and where a joint stops or turns back, else the harmonic mean of the two
  // slopes (never more than twice the smaller one, which keeps every
  // segment's motion going one way).
  void computeVelocities(const std::vector<double>& h, std::vector<std::vector<double>>& v) const
  {
    v.assign(n_, std::vector<double>(joints_, 0.0));
    for (std::size_t i = 1; i + 1 < n_; ++i)
      for (std::size_t j = 0; j < joints_; ++j)
      {
        const double a = (q_[i][j] - q_[i - 1][j]) / h[i - 1];
        const double b = (q_[i + 1][j] - q_[i][j]) / h[i];
        if (a * b <= 0.0)
          continue;
        v[i][j] = 2.0 * a * b / (a + b);
      }
  }

  // How much segment i would have to be slower (time factor) to keep every limit; <= 1 when it does.
  double segmentFactor(const std::vector<double>& h, const std::vector<std::vector<double>>& v, std::size_t i) const
  {
    double factor = 0.0;
    for (std::size_t j = 0; j < joints_; ++j)
    {
      const SegmentMotion m = segmentMotion(q_[i + 1][j] - q_[i][j], h[i], v[i][j], v[i + 1][j]);
      const double peak_v = std::max({ std::fabs(v[i][j]), std::fabs(m.w), std::fabs(v[i + 1][j]) });
      const double peak_a = std::max(std::fabs(m.acc_first), std::fabs(m.acc_second));
      factor = std::max(factor, peak_v / limits_.max_velocity[j]);
      factor = std::max(factor, std::sqrt(peak_a / limits_.max_acceleration[j]));
    }
    return factor;
  }

  double worstFactor(const std::vector<double>& h, std::vector<double>* factors = nullptr) const
  {
    std::vector<std::vector<double>> v;
    computeVelocities(h, v);
    double worst = 0.0;
    if (factors)
      factors->assign(n_ - 1, 0.0);
    for (std::size_t i = 0; i + 1 < n_; ++i)
    {
      const double f = segmentFactor(h, v, i);
      if (factors)
        (*factors)[i] = f;
      worst = std::max(worst, f);
    }
    return worst;
  }

  std::vector<double> initialDurations() const
  {
    std::vector<double> h(n_ - 1, MIN_SEGMENT_DURATION);
    for (std::size_t i = 0; i + 1 < n_; ++i)
      for (std::size_t j = 0; j < joints_; ++j)
        h[i] = std::max(h[i], std::fabs(q_[i + 1][j] - q_[i][j]) / limits_.max_velocity[j]);
    return h;
  }

private:
  const std::vector<std::vector<double>>& q_;
  const detail::JointLimits& limits_;
  std::size_t n_;
  std::size_t joints_;
};
bool run(robot_trajectory::RobotTrajectory& trajectory, const detail::JointLimits& limits,
         unsigned int max_iterations, double max_time_change_per_it)
{
  const std::size_t n = trajectory.getWayPointCount();
  const std::size_t joints = limits.indices.size();

  if (n == 1)
  {
    auto& w = *trajectory.getWayPointPtr(0);
    for (int index : limits.indices)
    {
      w.setVariableVelocity(index, 0.0);
      w.setVariableAcceleration(index, 0.0);
    }
    trajectory.setWayPointDurationFromPrevious(0, 0.0);
    return true;
  }

  std::vector<std::vector<double>> q(n, std::vector<double>(joints));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < joints; ++j)
      q[i][j] = trajectory.getWayPoint(i).getVariablePosition(limits.indices[j]);

  Solver solver(q, limits);
  std::vector<double> h = solver.initialDurations();
  std::vector<double> factors;
  const double max_change = max_time_change_per_it > 0.0 ? max_time_change_per_it : 0.01;
  for (unsigned int it = 0; it < max_iterations; ++it)
  {
    if (solver.worstFactor(h, &factors) <= 1.0 + RATIO_SLACK)
      break;
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (factors[i] > 1.0 + RATIO_SLACK)
        h[i] += std::min(h[i] * (factors[i] - 1.0), max_change);
  }
  // Whatever excess is left goes by stretching every segment alike: all
  // velocities scale by 1/k and all accelerations by 1/k^2, so one stretch
  // by the worst factor is exact. The loop only guards against rounding.
  for (int guard = 0; guard < 8; ++guard)
  {
    const double worst = solver.worstFactor(h);
    if (worst <= 1.0)
      break;
    const double k = worst * (1.0 + 1e-12);
    for (double& d : h)
      d *= k;
  }

  std::vector<std::vector<double>> v;
  solver.computeVelocities(h, v);
  for (std::size_t i = 0; i < n; ++i)
  {
    auto& w = *trajectory.getWayPointPtr(i);
    for (std::size_t j = 0; j < joints; ++j)
    {
      double before = 0.0;
      double after = 0.0;
      int sides = 0;
      if (i > 0)
      {
        before = segmentMotion(q[i][j] - q[i - 1][j], h[i - 1], v[i - 1][j], v[i][j]).acc_second;
        ++sides;
      }
      if (i + 1 < n)
      {
        after = segmentMotion(q[i + 1][j] - q[i][j], h[i], v[i][j], v[i + 1][j]).acc_first;
        ++sides;
      }
      w.setVariableVelocity(limits.indices[j], v[i][j]);
      w.setVariableAcceleration(limits.indices[j], (before + after) / sides);
    }
    trajectory.setWayPointDurationFromPrevious(i, i == 0 ? 0.0 : h[i - 1]);
  }
  return true;
}

}  // namespace

IterativeParabolicTimeParameterization::IterativeParabolicTimeParameterization(unsigned int max_iterations,
                                                                               double max_time_change_per_it)
  : max_iterations_(max_iterations), max_time_change_per_it_(max_time_change_per_it)
{
}

bool IterativeParabolicTimeParameterization::computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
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
  return run(trajectory, limits, max_iterations_, max_time_change_per_it_);
}

bool IterativeParabolicTimeParameterization::computeTimeStamps(
    robot_trajectory::RobotTrajectory& trajectory, const std::unordered_map<std::string, double>& velocity_limits,
    const std::unordered_map<std::string, double>& acceleration_limits) const
{
  if (trajectory.empty())
    return true;
  detail::JointLimits limits;
  if (!detail::collectLimits(LOGNAME, trajectory, 1.0, 1.0, velocity_limits, acceleration_limits, limits))
    return false;
  return run(trajectory, limits, max_iterations_, max_time_change_per_it_);
}
}  // namespace trajectory_processing
