#include "moveit/trajectory_processing/iterative_spline_parameterization.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "time_parameterization_limits.h"

namespace trajectory_processing
{
namespace
{
const char* const LOGNAME = "moveit_trajectory_processing.iterative_spline_parameterization";

// Waypoints that do not move still get this much time, so that times strictly increase.
constexpr double MIN_SEGMENT_DURATION = 1e-3;
constexpr double RATIO_SLACK = 1e-12;
// Local stretching rounds before the uniform stretch takes over.
constexpr int MAX_LOCAL_ITERATIONS = 200;

// Knot accelerations of the cubic spline through (t, q) with the given end
// velocities: the classic tridiagonal system, solved by elimination (it is
// diagonally dominant, so no pivoting is needed).
void clampedSpline(const std::vector<double>& h, const std::vector<double>& q, double v_start, double v_end,
                   std::vector<double>& m, std::vector<double>& scratch_c, std::vector<double>& scratch_d)
{
  const std::size_t n = q.size();
  m.assign(n, 0.0);
  scratch_c.assign(n, 0.0);
  scratch_d.assign(n, 0.0);
  // Row i: a_i m_{i-1} + b_i m_i + c_i m_{i+1} = d_i
  auto row = [&](std::size_t i, double& a, double& b, double& c, double& d) {
    if (i == 0)
    {
      a = 0.0;
      b = 2.0 * h[0];
      c = h[0];
      d = 6.0 * ((q[1] - q[0]) / h[0] - v_start);
    }
    else if (i == n - 1)
    {
      a = h[n - 2];
      b = 2.0 * h[n - 2];
      c = 0.0;
      d = 6.0 * (v_end - (q[n - 1] - q[n - 2]) / h[n - 2]);
    }
    else
    {
      a = h[i - 1];
      b = 2.0 * (h[i - 1] + h[i]);
      c = h[i];
      d = 6.0 * ((q[i + 1] - q[i]) / h[i] - (q[i] - q[i - 1]) / h[i - 1]);
    }
  };
  double a, b, c, d;
  row(0, a, b, c, d);
  scratch_c[0] = c / b;
  scratch_d[0] = d / b;
  for (std::size_t i = 1; i < n; ++i)
  {
    row(i, a, b, c, d);
    const double denom = b - a * scratch_c[i - 1];
    scratch_c[i] = c / denom;
    scratch_d[i] = (d - a * scratch_d[i - 1]) / denom;
  }
  m[n - 1] = scratch_d[n - 1];
  for (std::size_t i = n - 1; i-- > 0;)
    m[i] = scratch_d[i] - scratch_c[i] * m[i + 1];
}

double knotVelocity(const std::vector<double>& h, const std::vector<double>& q, const std::vector<double>& m,
                    std::size_t i)
{
  if (i + 1 < q.size())
    return (q[i + 1] - q[i]) / h[i] - h[i] * (2.0 * m[i] + m[i + 1]) / 6.0;
  return (q[i] - q[i - 1]) / h[i - 1] + h[i - 1] * (m[i - 1] + 2.0 * m[i]) / 6.0;
}

class Solver
{
public:
  // q[j] is joint j's positions at the knots; with free_ends, q[j][1] and
  // q[j][n-2] are solved for zero acceleration at both ends.
  Solver(std::vector<std::vector<double>> q, bool free_ends) : q_(std::move(q)), free_ends_(free_ends) {}

  // Solves every joint's spline for the durations h.
  void solve(const std::vector<double>& h)
  {
    m_.resize(q_.size());
    for (std::size_t j = 0; j < q_.size(); ++j)
    {
      std::vector<double>& qj = q_[j];
      const std::size_t n = qj.size();
      if (free_ends_)
      {
        // Knot accelerations are linear in the positions: solve with both
        // free positions at zero and with each at one, then pick the pair
        // that zeroes the end accelerations.
        qj[1] = 0.0;
        qj[n - 2] = 0.0;
        clampedSpline(h, qj, 0.0, 0.0, base_, c_, d_);
        unit_.assign(n, 0.0);
        unit_[1] = 1.0;
        clampedSpline(h, unit_, 0.0, 0.0, ua_, c_, d_);
        unit_[1] = 0.0;
        unit_[n - 2] = 1.0;
        clampedSpline(h, unit_, 0.0, 0.0, ub_, c_, d_);
        // base0 + x ua0 + y ub0 = 0, baseN + x uaN + y ubN = 0
        const double a11 = ua_[0], a12 = ub_[0], a21 = ua_[n - 1], a22 = ub_[n - 1];
        const double det = a11 * a22 - a12 * a21;
        const double x = (-base_[0] * a22 + a12 * base_[n - 1]) / det;
        const double y = (-a11 * base_[n - 1] + a21 * base_[0]) / det;
        qj[1] = x;
        qj[n - 2] = y;
      }
      clampedSpline(h, qj, 0.0, 0.0, m_[j], c_, d_);
    }
  }

  // Time factor segment i needs for joint limits (<= 1 when it keeps them).
  double segmentFactor(const std::vector<double>& h, const detail::JointLimits& limits, std::size_t i) const
  {
    double factor = 0.0;
    for (std::size_t j = 0; j < q_.size(); ++j)
    {
      const std::vector<double>& m = m_[j];
      const double v0 = knotVelocity(h, q_[j], m, i);
      const double v1 = knotVelocity(h, q_[j], m, i + 1);
      double peak_v = std::max(std::fabs(v0), std::fabs(v1));
      const double dm = m[i + 1] - m[i];
      if (dm != 0.0)
      {
        // The velocity is a parabola in time; its vertex may lie inside the segment.
        const double tau = -m[i] * h[i] / dm;
        if (tau > 0.0 && tau < h[i])
          peak_v = std::max(peak_v, std::fabs(v0 + m[i] * tau + 0.5 * dm / h[i] * tau * tau));
      }
      const double peak_a = std::max(std::fabs(m[i]), std::fabs(m[i + 1]));
      factor = std::max(factor, peak_v / limits.max_velocity[j]);
      factor = std::max(factor, std::sqrt(peak_a / limits.max_acceleration[j]));
    }
    return factor;
  }

  double worstFactor(const std::vector<double>& h, const detail::JointLimits& limits, std::vector<double>* factors)
  {
    solve(h);
    double worst = 0.0;
    if (factors)
      factors->assign(h.size(), 0.0);
    for (std::size_t i = 0; i < h.size(); ++i)
    {
      const double f = segmentFactor(h, limits, i);
      if (factors)
        (*factors)[i] = f;
      worst = std::max(worst, f);
    }
    return worst;
  }

  const std::vector<std::vector<double>>& positions() const { return q_; }
  const std::vector<std::vector<double>>& accelerations() const { return m_; }

private:
  std::vector<std::vector<double>> q_;
  bool free_ends_;
  std::vector<std::vector<double>> m_;
  std::vector<double> base_, ua_, ub_, unit_, c_, d_;
};

bool run(robot_trajectory::RobotTrajectory& trajectory, const detail::JointLimits& limits, bool add_points)
{
  const std::size_t joints = limits.indices.size();
  if (trajectory.getWayPointCount() == 1)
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

  // The waypoints as knots, with the two extra ones when asked for: in the
  // middle of the first and last segments (or at thirds of a single one).
  const std::size_t original = trajectory.getWayPointCount();
  std::vector<moveit::core::RobotStatePtr> states;
  std::vector<bool> added;
  for (std::size_t i = 0; i < original; ++i)
  {
    if (add_points && (i == 1 || (i == original - 1 && original > 2)))
    {
      states.push_back(std::make_shared<moveit::core::RobotState>(trajectory.getWayPoint(i - 1)));
      added.push_back(true);
    }
    if (add_points && original == 2 && i == 1)
    {
      states.push_back(std::make_shared<moveit::core::RobotState>(trajectory.getWayPoint(0)));
      added.push_back(true);
    }
    states.push_back(trajectory.getWayPointPtr(i));
    added.push_back(false);
  }
  const std::size_t n = states.size();

  std::vector<std::vector<double>> q(joints, std::vector<double>(n));
  for (std::size_t j = 0; j < joints; ++j)
    for (std::size_t i = 0; i < n; ++i)
      q[j][i] = states[i]->getVariablePosition(limits.indices[j]);

  // Initial durations: each original segment at its velocity-limited time,
  // split evenly over the knots added inside it.
  std::vector<double> h(n - 1, 0.0);
  {
    std::vector<std::size_t> real;
    for (std::size_t i = 0; i < n; ++i)
      if (!added[i])
        real.push_back(i);
    for (std::size_t r = 0; r + 1 < real.size(); ++r)
    {
      double d = MIN_SEGMENT_DURATION;
      for (std::size_t j = 0; j < joints; ++j)
        d = std::max(d, std::fabs(q[j][real[r + 1]] - q[j][real[r]]) / limits.max_velocity[j]);
      const std::size_t pieces = real[r + 1] - real[r];
      for (std::size_t k = real[r]; k < real[r + 1]; ++k)
        h[k] = d / static_cast<double>(pieces);
    }
  }

  Solver solver(q, add_points);
  std::vector<double> factors;
  for (int it = 0; it < MAX_LOCAL_ITERATIONS; ++it)
  {
    if (solver.worstFactor(h, limits, &factors) <= 1.0 + RATIO_SLACK)
      break;
    for (std::size_t i = 0; i < h.size(); ++i)
      if (factors[i] > 1.0 + RATIO_SLACK)
        h[i] *= factors[i];
  }
  // The spline is homogeneous in time: stretching every segment by k scales
  // velocities by 1/k and accelerations by 1/k^2, so this removes any excess
  // the local rounds left.
  for (int guard = 0; guard < 8; ++guard)
  {
    const double worst = solver.worstFactor(h, limits, nullptr);
    if (worst <= 1.0)
      break;
    const double k = worst * (1.0 + 1e-12);
    for (double& d : h)
      d *= k;
  }
  solver.solve(h);

  const auto& qs = solver.positions();
  const auto& ms = solver.accelerations();
  robot_trajectory::RobotTrajectory result(trajectory.getRobotModel(), trajectory.getGroup());
  for (std::size_t i = 0; i < n; ++i)
  {
    moveit::core::RobotState& w = *states[i];
    for (std::size_t j = 0; j < joints; ++j)
    {
      const moveit::core::JointModel* joint = trajectory.getRobotModel()->getJointOfVariable(limits.indices[j]);
      double value = qs[j][i];
      w.setJointPositions(joint, &value);
      // The ends are clamped at rest; say so exactly rather than up to rounding.
      const bool end = i == 0 || i + 1 == n;
      w.setVariableVelocity(limits.indices[j], end ? 0.0 : knotVelocity(h, qs[j], ms[j], i));
      w.setVariableAcceleration(limits.indices[j], ms[j][i]);
    }
    result.addSuffixWayPoint(states[i], i == 0 ? 0.0 : h[i - 1]);
  }
  trajectory.swap(result);
  return true;
}
}  // namespace

IterativeSplineParameterization::IterativeSplineParameterization(bool add_points) : add_points_(add_points)
{
}

bool IterativeSplineParameterization::computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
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
  return run(trajectory, limits, add_points_);
}

bool IterativeSplineParameterization::computeTimeStamps(
    robot_trajectory::RobotTrajectory& trajectory, const std::unordered_map<std::string, double>& velocity_limits,
    const std::unordered_map<std::string, double>& acceleration_limits) const
{
  if (trajectory.empty())
    return true;
  detail::JointLimits limits;
  if (!detail::collectLimits(LOGNAME, trajectory, 1.0, 1.0, velocity_limits, acceleration_limits, limits))
    return false;
  return run(trajectory, limits, add_points_);
}
}  // namespace trajectory_processing
