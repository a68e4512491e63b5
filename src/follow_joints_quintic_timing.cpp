#include "zek/follow_joints_quintic_timing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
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
double floorDivisor(double y)
{
  return std::fabs(y) < 1e-15 ? 1e-15 : y;
}

// Two doubles computed lane by lane, each lane exactly as a double would be.
typedef double LanePair __attribute__((vector_size(2 * sizeof(double))));
typedef std::int64_t LaneMask __attribute__((vector_size(2 * sizeof(double))));

// Lane by lane: yes where mask is set, else no.
inline LanePair choose(LaneMask mask, LanePair yes, LanePair no)
{
  return reinterpret_cast<LanePair>((reinterpret_cast<LaneMask>(yes) & mask) | (reinterpret_cast<LaneMask>(no) & ~mask));
}

inline LanePair loadPair(const double* p)
{
  LanePair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storePair(double* p, LanePair v)
{
  std::memcpy(p, &v, sizeof v);
}

inline bool samePairBits(LanePair a, LanePair b)
{
  const LaneMask x = reinterpret_cast<LaneMask>(a) ^ reinterpret_cast<LaneMask>(b);
  return (x[0] | x[1]) == 0;
}

// Thomas algorithm without pivoting; divisors below 1e-15 in magnitude become +1e-15.
std::vector<double> solveTridiagonal(std::vector<double> a, std::vector<double> b, const std::vector<double>& c,
                                     std::vector<double> r)
{
  const std::size_t n = b.size();
  for (std::size_t k = 1; k < n; ++k)
  {
    const double m = a[k] / floorDivisor(b[k - 1]);
    b[k] -= m * c[k - 1];
    r[k] -= m * r[k - 1];
  }
  std::vector<double> x(n, 0.0);
  if (n == 0)
    return x;
  x[n - 1] = r[n - 1] / floorDivisor(b[n - 1]);
  for (std::size_t k = n - 1; k-- > 0;)
    x[k] = (r[k] - c[k] * x[k + 1]) / floorDivisor(b[k]);
  return x;
}
}  // namespace

void QuinticJointSpline::solve(double start_velocity, double end_velocity, double start_acceleration,
                               double end_acceleration)
{
  const std::size_t n = positions.size();
  if (n <= 1)
    return;
  velocities.resize(n);
  accelerations.resize(n);
  velocities[0] = start_velocity;
  velocities[n - 1] = end_velocity;
  accelerations[0] = start_acceleration;
  accelerations[n - 1] = end_acceleration;
  if (n == 2)
    return;
  auto h = [this](std::size_t k) { return std::max(times[k + 1] - times[k], 1e-9); };
  const std::vector<double>& p = positions;

  // Velocities: C2 cubic slope conditions with the end velocities fixed.
  {
    std::vector<double> a(n, 0.0), b(n, 0.0), c(n, 0.0), r(n, 0.0);
    b[0] = 1.0;
    r[0] = start_velocity;
    b[n - 1] = 1.0;
    r[n - 1] = end_velocity;
    for (std::size_t k = 1; k + 1 < n; ++k)
    {
      const double hl = h(k - 1);
      const double hr = h(k);
      a[k] = hr;
      b[k] = 2.0 * (hl + hr);
      c[k] = hl;
      r[k] = 3.0 * ((p[k] - p[k - 1]) * hr / hl + (p[k + 1] - p[k]) * hl / hr);
    }
    velocities = solveTridiagonal(std::move(a), std::move(b), c, std::move(r));
  }
  const std::vector<double>& v = velocities;

  // Inner accelerations: continuity of the jerk at every inner knot.
  {
    const std::size_t m = n - 2;
    std::vector<double> a(m, 0.0), b(m, 0.0), c(m, 0.0), r(m, 0.0);
    for (std::size_t row = 0; row < m; ++row)
    {
      const std::size_t k = row + 1;
      const double hl = h(k - 1);
      const double hr = h(k);
      a[row] = -6.0 / hl;
      b[row] = 18.0 / hl + 18.0 / hr;
      c[row] = -6.0 / hr;
      r[row] = -(120.0 * (p[k] - p[k - 1]) / (hl * hl * hl) - 48.0 * v[k - 1] / (hl * hl) - 72.0 * v[k] / (hl * hl) -
                 120.0 * (p[k + 1] - p[k]) / (hr * hr * hr) + 72.0 * v[k] / (hr * hr) + 48.0 * v[k + 1] / (hr * hr));
      if (row == 0)
        r[row] += (6.0 / hl) * start_acceleration;
      if (row + 1 == m)
        r[row] += (6.0 / hr) * end_acceleration;
    }
    // The coupling terms to the known end accelerations are on the right-hand side.
    a[0] = 0.0;
    c[m - 1] = 0.0;
    const std::vector<double> inner = solveTridiagonal(std::move(a), std::move(b), c, std::move(r));
    for (std::size_t row = 0; row < m; ++row)
      accelerations[row + 1] = inner[row];
  }
}

QuinticCoefficients makeQuintic(double p0, double p1, double v0, double v1, double a0, double a1, double duration)
{
  const double d = duration < 1e-9 ? 1e-9 : duration;
  const double delta = p1 - p0;
  const double d2 = d * d;
  const double d3 = d2 * d;
  QuinticCoefficients q;
  q.c[0] = p0;
  q.c[1] = v0;
  q.c[2] = a0 / 2.0;
  q.c[3] = (20.0 * delta - (8.0 * v1 + 12.0 * v0) * d - (3.0 * a0 - a1) * d2) / (2.0 * d3);
  q.c[4] = (-30.0 * delta + (14.0 * v1 + 16.0 * v0) * d + (3.0 * a0 - 2.0 * a1) * d2) / (2.0 * d3 * d);
  q.c[5] = (12.0 * delta - 6.0 * (v1 + v0) * d + (a1 - a0) * d2) / (2.0 * d3 * d2);
  return q;
}

namespace
{
// Inlined for the evaluation: the exported functions are reached through the
// PLT from inside the library. Same expressions, the same values.
inline double positionAt(const QuinticCoefficients& q, double t)
{
  const double* c = q.c;
  return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
}

inline double velocityAt(const QuinticCoefficients& q, double t)
{
  const double* c = q.c;
  return c[1] + t * (2.0 * c[2] + t * (3.0 * c[3] + t * (4.0 * c[4] + t * 5.0 * c[5])));
}

inline double accelerationAt(const QuinticCoefficients& q, double t)
{
  const double* c = q.c;
  return 2.0 * c[2] + t * (6.0 * c[3] + t * (12.0 * c[4] + t * 20.0 * c[5]));
}
}  // namespace

double quinticPosition(const QuinticCoefficients& q, double t)
{
  return positionAt(q, t);
}

double quinticVelocity(const QuinticCoefficients& q, double t)
{
  return velocityAt(q, t);
}

double quinticAcceleration(const QuinticCoefficients& q, double t)
{
  return accelerationAt(q, t);
}

namespace
{
// Tridiagonal systems that share one matrix across several right-hand sides
// (the joints: the matrices of the spline systems depend on the step lengths
// alone), solved exactly as solveTridiagonal solves each joint's system on
// its own, keeping the rows, the forward sweep and the solution of the last
// solve. The multiplier and swept diagonal of a row are computed once for
// every joint. When some rows were rebuilt, only what they reach is computed
// again: the forward sweep runs from each rebuilt row until its values meet
// the kept ones bit for bit for every joint (a change decays along the
// sweep), and the back substitution likewise, downward from each row whose
// sweep or c changed. Every value is computed from the same inputs by the
// same expression as in the full solve of one joint, so it equals that bit
// for bit; a value that is not computed again has inputs that did not
// change. The multiplier of a row is kept too: rows whose matrix parts and
// swept predecessor kept their bits reuse it, and the division chain of the
// sweep runs only where the step lengths changed. Right-hand sides, sweeps
// and solutions are stored [row * width + joint].
class SharedSystem
{
public:
  std::vector<double> a, b, c;  // rows as built
  std::vector<double> r;        // [row * width + joint]

  void resize(std::size_t n, std::size_t width)
  {
    n_ = n;
    width_ = width;
    for (auto* v : {&a, &b, &c, &swept_b_, &multiplier_})
      v->assign(n, 0.0);
    for (auto* v : {&r, &swept_r_, &x_})
      v->assign(n * width, 0.0);
    swept_changed_.clear();
    sources_.clear();
  }

  std::size_t width() const { return width_; }
  const double* solution(std::size_t row) const { return x_.data() + row * width_; }

  // The full solve; every row counts as changed.
  void solveAll(std::vector<std::size_t>& changed)
  {
    changed.clear();
    if (n_ == 0)
      return;
    for (std::size_t k = 0; k < n_; ++k)
      sweepRow(k, true);
    for (std::size_t k = n_; k-- > 0;)
      substituteRow(k);
    for (std::size_t k = 0; k < n_; ++k)
      changed.push_back(k);
  }

  // rebuilt: the rows rebuilt since the last solve (a, b, c or r of any
  // joint), ascending, no repeats; matrix_rebuilt: those of them whose a, b
  // or c may have changed. changed: the rows whose solution changed for some
  // joint, ascending.
  void solveRebuilt(const std::vector<std::size_t>& rebuilt, const std::vector<std::size_t>& matrix_rebuilt,
                    std::vector<std::size_t>& changed)
  {
    changed.clear();
    if (n_ == 0 || rebuilt.empty())
      return;
    // Forward sweep: row k is swept again when row k was rebuilt, when row
    // k - 1 was (its c enters row k) or when the sweep of row k - 1 changed.
    // Its multiplier and swept diagonal are computed again only when a or b
    // of row k, c of row k - 1 or the swept diagonal of row k - 1 may have
    // changed.
    swept_changed_.clear();
    std::size_t next = 0;         // into rebuilt
    std::size_t next_matrix = 0;  // into matrix_rebuilt
    while (next < rebuilt.size())
    {
      std::size_t k = rebuilt[next];
      bool matrix_reaches = false;  // row k - 1's c or swept diagonal may have changed
      for (;;)
      {
        while (next_matrix < matrix_rebuilt.size() && matrix_rebuilt[next_matrix] < k)
          ++next_matrix;
        const bool matrix_row = next_matrix < matrix_rebuilt.size() && matrix_rebuilt[next_matrix] == k;
        bool diagonal_moved = false;
        const bool moved = sweepRow(k, matrix_row || matrix_reaches, &diagonal_moved);
        if (moved)
          swept_changed_.push_back(k);
        matrix_reaches = matrix_row || diagonal_moved;
        const bool row_rebuilt = next < rebuilt.size() && rebuilt[next] == k;
        if (row_rebuilt)
          ++next;
        if (k + 1 >= n_)
          break;
        if (!(moved || row_rebuilt || (next < rebuilt.size() && rebuilt[next] == k + 1)))
          break;
        ++k;
      }
    }
    // Back substitution: x_k is computed again when the sweep of row k or
    // its c changed, or when x_(k+1) changed. Sources, highest first.
    sources_.clear();
    std::merge(rebuilt.begin(), rebuilt.end(), swept_changed_.begin(), swept_changed_.end(),
               std::back_inserter(sources_));
    sources_.erase(std::unique(sources_.begin(), sources_.end()), sources_.end());
    std::size_t source = sources_.size();  // sources_[source - 1] is the next one down
    while (source > 0)
    {
      std::size_t k = sources_[source - 1];
      for (;;)
      {
        const bool moved = substituteRow(k);
        if (moved)
          changed.push_back(k);
        while (source > 0 && sources_[source - 1] >= k)
          --source;
        if (k == 0)
          break;
        if (!(moved || (source > 0 && sources_[source - 1] == k - 1)))
          break;
        --k;
      }
    }
    std::reverse(changed.begin(), changed.end());
  }

private:
  // One row of the forward elimination for every joint; true when a swept
  // value changed. Without matrix, the kept multiplier and swept diagonal
  // are still those of the row's inputs. diagonal_moved: whether the swept
  // diagonal changed.
  bool sweepRow(std::size_t k, bool matrix, bool* diagonal_moved = nullptr)
  {
    const std::size_t w = width_;
    double* sr = swept_r_.data() + k * w;
    const double* rk = r.data() + k * w;
    bool moved = false;
    if (k == 0)
    {
      moved = !sameBits(b[0], swept_b_[0]);
      swept_b_[0] = b[0];
      if (diagonal_moved)
        *diagonal_moved = moved;
      for (std::size_t j = 0; j < w; ++j)
      {
        moved = moved || !sameBits(rk[j], sr[j]);
        sr[j] = rk[j];
      }
      return moved;
    }
    if (matrix)
    {
      multiplier_[k] = a[k] / floorDivisor(swept_b_[k - 1]);
      const double sb = b[k] - multiplier_[k] * c[k - 1];
      moved = !sameBits(sb, swept_b_[k]);
      swept_b_[k] = sb;
    }
    if (diagonal_moved)
      *diagonal_moved = moved;
    const double m = multiplier_[k];
    const double* prev = sr - w;
    std::size_t j = 0;
    for (; j + 2 <= w; j += 2)
    {
      const LanePair value = loadPair(rk + j) - m * loadPair(prev + j);
      moved = !samePairBits(value, loadPair(sr + j)) || moved;
      storePair(sr + j, value);
    }
    for (; j < w; ++j)
    {
      const double value = rk[j] - m * prev[j];
      moved = !sameBits(value, sr[j]) || moved;
      sr[j] = value;
    }
    return moved;
  }

  // One row of the back substitution for every joint; true when a solution
  // value changed.
  bool substituteRow(std::size_t k)
  {
    const std::size_t w = width_;
    const double divisor = floorDivisor(swept_b_[k]);
    const double* sr = swept_r_.data() + k * w;
    double* xk = x_.data() + k * w;
    bool moved = false;
    if (k + 1 == n_)
    {
      for (std::size_t j = 0; j < w; ++j)
      {
        const double value = sr[j] / divisor;
        moved = moved || !sameBits(value, xk[j]);
        xk[j] = value;
      }
      return moved;
    }
    const double ck = c[k];
    const double* next = xk + w;
    std::size_t j = 0;
    for (; j + 2 <= w; j += 2)
    {
      const LanePair value = (loadPair(sr + j) - ck * loadPair(next + j)) / divisor;
      moved = !samePairBits(value, loadPair(xk + j)) || moved;
      storePair(xk + j, value);
    }
    for (; j < w; ++j)
    {
      const double value = (sr[j] - ck * next[j]) / divisor;
      moved = moved || !sameBits(value, xk[j]);
      xk[j] = value;
    }
    return moved;
  }

  std::size_t n_ = 0;
  std::size_t width_ = 0;
  std::vector<double> swept_b_, multiplier_, swept_r_, x_;
  std::vector<std::size_t> swept_changed_, sources_;
};

// Copies the listed rows (ascending) of x, [row * joints + joint], to knot
// row + offset of each spline's values. The changed rows mostly form one
// run: each run is copied joint by joint.
void copyRows(const std::vector<std::size_t>& rows, const double* x, std::size_t offset,
              std::vector<double> QuinticJointSpline::*values, std::vector<QuinticJointSpline>& splines)
{
  const std::size_t joints = splines.size();
  for (std::size_t i = 0; i < rows.size();)
  {
    std::size_t e = i + 1;
    while (e < rows.size() && rows[e] == rows[e - 1] + 1)
      ++e;
    const std::size_t first = rows[i];
    const std::size_t end = rows[e - 1] + 1;
    for (std::size_t j = 0; j < joints; ++j)
    {
      double* to = (splines[j].*values).data() + offset;
      for (std::size_t k = first; k < end; ++k)
        to[k] = x[k * joints + j];
    }
    i = e;
  }
}

// The first index below count at which x and y differ in their bits, or
// count. Most solves change one duration somewhere in a long list: whole
// blocks are compared first.
std::size_t firstDifference(const double* x, const double* y, std::size_t count)
{
  constexpr std::size_t block = 32;
  std::size_t k = 0;
  while (k + block <= count && std::memcmp(x + k, y + k, block * sizeof(double)) == 0)
    k += block;
  while (k < count && sameBits(x[k], y[k]))
    ++k;
  return k;
}

// Appends the sorted values of two sorted lists, without repeats, to out.
void mergeUnique(const std::vector<std::size_t>& x, const std::vector<std::size_t>& y, std::vector<std::size_t>& out)
{
  out.clear();
  std::merge(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
}
}  // namespace

// The splines of one trajectory, solved again only where their inputs
// changed, every joint at once. The knot times are summed again on every
// solve (cheap); a step length h(k) = T(k+1) - T(k) keeps its bits unless
// rounding differs, so a change of one duration usually rebuilds the rows
// next to it only, not the rows of every later knot whose time moved.
struct QuinticSplineSolver::Impl
{
  std::vector<double> times;
  std::vector<double> h;  // max(T(k+1) - T(k), 1e-9)
  std::vector<double> steps;  // the same, as last summed; scratch
  std::vector<double> summed;  // the durations the times were summed from
  std::size_t joints = 0;
  std::vector<double> p;  // positions, [knot * joints + joint]
  SharedSystem velocity;
  SharedSystem acceleration;
  // The parts of the acceleration rows that do not read velocities:
  // 120 (p(k) - p(k-1)) / hl^3 and 120 (p(k+1) - p(k)) / hr^3, [row * joints + joint].
  std::vector<double> pull_left, pull_right;
  bool fresh = true;
  // Scratch.
  std::vector<std::size_t> h_changed, rows, rows_from_h, rows_from_v, accel_rows, v_changed, a_changed;

  void buildVelocityRow(std::size_t k)
  {
    const std::size_t n = h.size() + 1;
    double* r = velocity.r.data() + k * joints;
    if (k == 0 || k + 1 == n)
    {
      velocity.a[k] = 0.0;
      velocity.b[k] = 1.0;
      velocity.c[k] = 0.0;
      std::fill(r, r + joints, 0.0);
      return;
    }
    const double hl = h[k - 1];
    const double hr = h[k];
    velocity.a[k] = hr;
    velocity.b[k] = 2.0 * (hl + hr);
    velocity.c[k] = hl;
    const double* pl = p.data() + (k - 1) * joints;
    const double* pk = pl + joints;
    const double* pr = pk + joints;
    for (std::size_t j = 0; j < joints; ++j)
      r[j] = 3.0 * ((pk[j] - pl[j]) * hr / hl + (pr[j] - pk[j]) * hl / hr);
  }

  // Row `row` of the inner accelerations is knot row + 1: its matrix and
  // the parts that read no velocity depend on h(row) and h(row + 1) alone.
  void buildAccelerationMatrixRow(std::size_t row)
  {
    const std::size_t m = h.size() - 1;
    const std::size_t k = row + 1;
    const double hl = h[k - 1];
    const double hr = h[k];
    acceleration.a[row] = -6.0 / hl;
    acceleration.b[row] = 18.0 / hl + 18.0 / hr;
    acceleration.c[row] = -6.0 / hr;
    // The coupling terms to the known end accelerations are on the right-hand side.
    if (row == 0)
      acceleration.a[0] = 0.0;
    if (row + 1 == m)
      acceleration.c[m - 1] = 0.0;
    const double hl3 = hl * hl * hl;
    const double hr3 = hr * hr * hr;
    const double* pl = p.data() + (k - 1) * joints;
    const double* pk = pl + joints;
    const double* pr = pk + joints;
    double* left = pull_left.data() + row * joints;
    double* right = pull_right.data() + row * joints;
    for (std::size_t j = 0; j < joints; ++j)
    {
      left[j] = 120.0 * (pk[j] - pl[j]) / hl3;
      right[j] = 120.0 * (pr[j] - pk[j]) / hr3;
    }
  }

  // The right-hand side of acceleration row `row`: reads h(row), h(row + 1)
  // and the velocities of knots row .. row + 2.
  void buildAccelerationRhs(std::size_t row)
  {
    const std::size_t m = h.size() - 1;
    const std::size_t k = row + 1;
    const double hl = h[k - 1];
    const double hr = h[k];
    const double hl2 = hl * hl;
    const double hr2 = hr * hr;
    const double* v0 = velocity.solution(k - 1);
    const double* v1 = v0 + joints;
    const double* v2 = v1 + joints;
    const double* left = pull_left.data() + row * joints;
    const double* right = pull_right.data() + row * joints;
    double* r = acceleration.r.data() + row * joints;
    std::size_t j = 0;
    for (; j + 2 <= joints; j += 2)
    {
      const LanePair w0 = loadPair(v0 + j), w1 = loadPair(v1 + j), w2 = loadPair(v2 + j);
      LanePair value = -(loadPair(left + j) - 48.0 * w0 / hl2 - 72.0 * w1 / hl2 - loadPair(right + j) +
                         72.0 * w1 / hr2 + 48.0 * w2 / hr2);
      // The rest accelerations (0) at both ends, as the general solve adds them.
      if (row == 0)
        value += (6.0 / hl) * 0.0;
      if (row + 1 == m)
        value += (6.0 / hr) * 0.0;
      storePair(r + j, value);
    }
    for (; j < joints; ++j)
    {
      r[j] = -(left[j] - 48.0 * v0[j] / hl2 - 72.0 * v1[j] / hl2 - right[j] + 72.0 * v1[j] / hr2 + 48.0 * v2[j] / hr2);
      if (row == 0)
        r[j] += (6.0 / hl) * 0.0;
      if (row + 1 == m)
        r[j] += (6.0 / hr) * 0.0;
    }
  }

  void solve(const std::vector<std::vector<double>>& positions, const std::vector<double>& durations,
             std::vector<QuinticJointSpline>& splines)
  {
    const std::size_t n = durations.size() + 1;
    const std::size_t count = positions.size();
    if (fresh || times.size() != n || joints != count || splines.size() != count)
    {
      times.assign(n, 0.0);
      h.assign(n - 1, 0.0);
      steps.assign(n - 1, 0.0);
      summed.assign(n - 1, 0.0);
      joints = count;
      p.assign(n * count, 0.0);
      for (std::size_t j = 0; j < count; ++j)
        for (std::size_t k = 0; k < n; ++k)
          p[k * count + j] = positions[j][k];
      const std::size_t m = n >= 2 ? n - 2 : 0;
      velocity.resize(n, count);
      acceleration.resize(m, count);
      pull_left.assign(m * count, 0.0);
      pull_right.assign(m * count, 0.0);
      splines.assign(count, QuinticJointSpline{});
      for (std::size_t j = 0; j < count; ++j)
      {
        splines[j].positions = positions[j];
        splines[j].velocities.assign(n, 0.0);
        splines[j].accelerations.assign(n, 0.0);
      }
      fresh = true;
    }
    // Times as the evaluation sums them, and the step lengths that moved.
    // Before the first duration that changed, the sums are the same.
    h_changed.clear();
    const std::size_t first = fresh ? 0 : firstDifference(durations.data(), summed.data(), n - 1);
    // The sums are one chain of additions; the step lengths are computed
    // apart from it, and the ones that kept their bits are passed over
    // block by block.
    double time = times[first];
    for (std::size_t k = first + 1; k < n; ++k)
    {
      time = time + durations[k - 1];
      times[k] = time;
    }
    std::copy(durations.begin() + first, durations.end(), summed.begin() + first);
    for (std::size_t k = first; k + 1 < n; ++k)
      steps[k] = std::max(times[k + 1] - times[k], 1e-9);
    if (fresh)
    {
      h = steps;
      for (std::size_t k = 0; k + 1 < n; ++k)
        h_changed.push_back(k);
    }
    else
    {
      for (std::size_t k = first;; ++k)
      {
        k += firstDifference(steps.data() + k, h.data() + k, n - 1 - k);
        if (k + 1 >= n)
          break;
        h[k] = steps[k];
        h_changed.push_back(k);
      }
    }
    if (n <= 2 || (h_changed.empty() && !fresh))
    {
      fresh = false;
      return;
    }
    const std::size_t m = n - 2;
    if (fresh)
    {
      for (std::size_t k = 0; k < n; ++k)
        buildVelocityRow(k);
      velocity.solveAll(v_changed);
      for (std::size_t row = 0; row < m; ++row)
      {
        buildAccelerationMatrixRow(row);
        buildAccelerationRhs(row);
      }
      acceleration.solveAll(a_changed);
    }
    else
    {
      // Velocity row k reads h(k - 1) and h(k).
      rows_from_h.clear();
      for (const std::size_t e : h_changed)
        for (const std::size_t k : {e, e + 1})
          if (k >= 1 && k + 1 < n && (rows_from_h.empty() || rows_from_h.back() < k))
            rows_from_h.push_back(k);
      for (const std::size_t k : rows_from_h)
        buildVelocityRow(k);
      velocity.solveRebuilt(rows_from_h, rows_from_h, v_changed);
      // Acceleration row `row` reads h(row), h(row + 1), v[row .. row + 2].
      rows.clear();
      for (const std::size_t e : h_changed)
        for (const std::size_t row : {e >= 1 ? e - 1 : e, e})
          if (row < m && (rows.empty() || rows.back() < row))
            rows.push_back(row);
      // v_changed ascends, so do the ranges of rows it reaches.
      rows_from_v.clear();
      std::size_t listed = 0;  // rows below are listed already
      for (const std::size_t k : v_changed)
      {
        const std::size_t end = std::min(k + 1, m);
        for (std::size_t row = std::max(k >= 2 ? k - 2 : 0, listed); row < end; ++row)
          rows_from_v.push_back(row);
        listed = std::max(listed, end);
      }
      mergeUnique(rows, rows_from_v, accel_rows);
      for (const std::size_t row : rows)
        buildAccelerationMatrixRow(row);
      for (const std::size_t row : accel_rows)
        buildAccelerationRhs(row);
      acceleration.solveRebuilt(accel_rows, rows, a_changed);
    }
    if (!v_changed.empty())
      copyRows(v_changed, velocity.solution(0), 0, &QuinticJointSpline::velocities, splines);
    if (!a_changed.empty())
      copyRows(a_changed, acceleration.solution(0), 1, &QuinticJointSpline::accelerations, splines);
    fresh = false;
  }
};

QuinticSplineSolver::QuinticSplineSolver() : impl_(std::make_unique<Impl>())
{
}

QuinticSplineSolver::~QuinticSplineSolver() = default;

void QuinticSplineSolver::solve(const std::vector<std::vector<double>>& positions,
                                const std::vector<double>& durations, std::vector<QuinticJointSpline>& splines)
{
  impl_->solve(positions, durations, splines);
}

void QuinticSplineSolver::fillTimes(std::vector<QuinticJointSpline>& splines) const
{
  for (QuinticJointSpline& spline : splines)
    spline.times = impl_->times;
}


// The sign changes of the joints' accelerations in one segment, bisected side
// by side: at most 20 per joint.
struct QuinticBrackets
{
  explicit QuinticBrackets(std::size_t joints)
    : lo(20 * joints), hi(20 * joints), f_lo(20 * joints), joint(20 * joints)
  {
  }
  std::size_t count = 0;
  std::vector<double> lo, hi, f_lo;
  std::vector<std::size_t> joint;
};

// Without a setter, on a chain of revolute and fixed joints, turning one
// joint by dq moves the link's origin by at most reach |dq| (reach: the sum of
// the origin offsets between that joint and the link) and turns the link by
// at most |dq|. So one step of the link sampled exactly bounds the same step
// of the segment after its spline changed a little: a window check passes a
// segment whose link limits keep a clear margin under that bound without
// computing its poses again. Kept per segment: the joint values of the
// samples and the exact step lengths of the last exact sampling.
struct LinkStepBound
{
  bool valid = false;
  std::vector<std::size_t> joint;  // trajectory joint of each moving chain joint
  std::vector<double> reach;
  double linear_slack = 0.0;  // m: rounding of two exact poses, with room to spare
  std::size_t steps = 0;      // samples per segment - 1
  std::vector<char> cached;   // [segment]
  std::vector<double> q;      // [(segment * (steps + 1) + sample) * joints + entry]
  std::vector<double> linear, angular;  // [segment * steps + step]
};

void buildLinkStepBound(const QuinticContext& ctx, std::size_t segments, std::size_t steps, LinkStepBound& bound)
{
  bound = LinkStepBound{};
  const auto& model = *ctx.robot_model;
  if (ctx.state_setter || !ctx.group || !model.hasLinkModel(ctx.options.fk_link))
    return;
  const std::vector<std::string>& variables = ctx.group->getVariableNames();
  double below = 0.0;
  for (const moveit::core::LinkModel* l = model.getLinkModel(ctx.options.fk_link); l; l = l->getParentLinkModel())
  {
    const moveit::core::JointModel* joint = l->getParentJointModel();
    if (!joint)
      break;
    if (joint->getMimic())
      return;
    const auto type = joint->getType();
    if (type == moveit::core::JointModel::REVOLUTE)
    {
      const auto it = std::find(variables.begin(), variables.end(), joint->getName());
      if (it != variables.end())
      {
        const auto v = static_cast<std::size_t>(it - variables.begin());
        const std::size_t index = ctx.group_order.empty() ? v : ctx.group_order[v];
        if (index >= ctx.positions.size())
          return;
        bound.joint.push_back(index);
        bound.reach.push_back(below);
      }
    }
    else if (type != moveit::core::JointModel::FIXED)
    {
      // Any other joint must stand still: none of its variables in the group.
      for (const std::string& name : joint->getVariableNames())
        if (std::find(variables.begin(), variables.end(), name) != variables.end())
          return;
    }
    below += l->getJointOriginTransform().translation().norm();
  }
  if (!std::isfinite(below))
    return;
  bound.valid = true;
  bound.linear_slack = 1e-9 * (1.0 + below);
  bound.steps = steps;
  bound.cached.assign(segments, 0);
  bound.q.assign(segments * (steps + 1) * bound.joint.size(), 0.0);
  bound.linear.assign(segments * steps, 0.0);
  bound.angular.assign(segments * steps, 0.0);
}

// What one retiming keeps between its evaluations: the spline solver with its
// kept sweeps, the splines of the last evaluated durations and the scratch of
// the segment sampling, so that no evaluation allocates.
struct QuinticWorkspace
{
  explicit QuinticWorkspace(const QuinticContext& ctx) : brackets(ctx.positions.size())
  {
    const auto& o = ctx.options;
    if (o.max_link6_linear_velocity_mps > 1e-9 || o.max_link6_angular_velocity_radps > 1e-9)
    {
      sampler = std::make_unique<LinkPoseSampler>(ctx.robot_model, ctx.group, ctx.state_setter, o.fk_link,
                                                  ctx.group_order);
      const std::size_t points = ctx.positions.empty() ? 0 : ctx.positions.front().size();
      buildLinkStepBound(ctx, points > 0 ? points - 1 : 0,
                         static_cast<std::size_t>(std::max<std::int32_t>(o.samples_per_segment, 2)), link_bound);
    }
    segment_polys.resize(ctx.positions.size());
    q.resize(ctx.positions.size());
    skip_velocity.assign(ctx.positions.size(), 0);
    for (std::size_t j = 0; j < ctx.positions.size(); ++j)
    {
      velocity_limits.push_back(std::max(ctx.velocity_limits[j], 1e-9));
      acceleration_limits.push_back(std::max(ctx.acceleration_limits[j], 1e-9));
    }
  }
  QuinticSplineSolver solver;
  std::vector<QuinticJointSpline> splines;
  std::unique_ptr<LinkPoseSampler> sampler;
  std::vector<QuinticCoefficients> segment_polys;  // [joint], or [window segment * joints + joint]
  std::vector<double> q;
  // The limits as the ratios divide by them.
  std::vector<double> velocity_limits, acceleration_limits;
  QuinticBrackets brackets;
  std::vector<char> skip_velocity;  // [joint]
  LinkStepBound link_bound;
};

namespace
{
// The polynomials of segment s, one per joint, into polys.
void segmentPolynomials(const QuinticWorkspace& work, std::size_t s, double d, QuinticCoefficients* polys)
{
  for (std::size_t j = 0; j < work.splines.size(); ++j)
  {
    const QuinticJointSpline& sp = work.splines[j];
    polys[j] = makeQuintic(sp.positions[s], sp.positions[s + 1], sp.velocities[s], sp.velocities[s + 1],
                           sp.accelerations[s], sp.accelerations[s + 1], d);
  }
}

// Whether |velocity| of the polynomial stays at most `clear` over [0, d], by
// its Bernstein coefficients on [0, d] and, when those are not enough, on
// both halves (the velocity lies within their hull); false when that cannot
// be shown. The slack covers the rounding of these sums and of the sampled
// values.
bool velocityClearly(const QuinticCoefficients& poly, double d, double clear)
{
  const double* c = poly.c;
  const double b0 = c[1];
  const double b1 = 2.0 * c[2] * d;
  const double b2 = 3.0 * c[3] * d * d;
  const double b3 = 4.0 * c[4] * d * d * d;
  const double b4 = 5.0 * c[5] * d * d * d * d;
  const double limit =
      clear - 1e-12 * (std::fabs(b0) + std::fabs(b1) + std::fabs(b2) + std::fabs(b3) + std::fabs(b4));
  double p[5] = {b0, b0 + b1 / 4.0, b0 + b1 / 2.0 + b2 / 6.0, b0 + 0.75 * b1 + b2 / 2.0 + b3 / 4.0,
                 b0 + b1 + b2 + b3 + b4};
  auto within = [limit](const double* q) {
    for (int i = 0; i < 5; ++i)
      if (!(std::fabs(q[i]) <= limit))
        return false;
    return true;
  };
  if (within(p))
    return true;
  // de Casteljau at the middle.
  double left[5], right[5];
  for (int level = 0; level < 5; ++level)
  {
    left[level] = p[0];
    right[4 - level] = p[4 - level];
    for (int i = 0; i + level < 4; ++i)
      p[i] = 0.5 * (p[i] + p[i + 1]);
  }
  return within(left) && within(right);
}

// The joint velocity and acceleration limits of every joint over a segment
// of duration d: raises ratio and the joint maxima of ev. The joints are
// sampled side by side (their bisections are independent chains that the
// processor overlaps); the maxima skip NaN and start at 0, so the order of
// the raises does not matter.
//
// skip_velocity (optional, per joint): joints whose velocity is known to stay
// clearly within its limit; their velocity samples are left out.
void sampleJoints(const QuinticCoefficients* polys, std::size_t joints, double d, const double* vmax,
                  const double* amax, double& ratio, QuinticEvaluation& ev, QuinticBrackets& brackets,
                  const char* skip_velocity = nullptr)
{
  auto raise_velocity = [&](std::size_t j, double t) {
    const double r = std::fabs(velocityAt(polys[j], t)) / vmax[j];
    if (!std::isfinite(r))
      ev.finite = false;
    ev.max_joint_velocity_ratio = std::max(ev.max_joint_velocity_ratio, r);
    ratio = std::max(ratio, r);
  };
  auto raise_acceleration = [&](std::size_t j, double t) {
    const double r = std::fabs(accelerationAt(polys[j], t)) / amax[j];
    if (!std::isfinite(r))
      ev.finite = false;
    ev.max_joint_acceleration_ratio = std::max(ev.max_joint_acceleration_ratio, r);
    ratio = std::max(ratio, r);
  };
  double grid[21];
  grid[0] = 0.0;
  for (int i = 1; i <= 20; ++i)
    grid[i] = static_cast<double>(i) * d / 20.0;

  // Velocity extrema: sign changes of the acceleration, bracketed on a
  // 20-step grid and bisected.
  brackets.count = 0;
  for (std::size_t j = 0; j < joints; ++j)
  {
    const QuinticCoefficients& poly = polys[j];
    if (skip_velocity && skip_velocity[j])
    {
      raise_acceleration(j, 0.0);
      raise_acceleration(j, d);
      continue;
    }
    raise_velocity(j, 0.0);
    raise_velocity(j, d);
    raise_acceleration(j, 0.0);
    raise_acceleration(j, d);
    double f_prev = accelerationAt(poly, 0.0);
    for (int i = 1; i <= 20; ++i)
    {
      const double f_i = accelerationAt(poly, grid[i]);
      if (f_i * f_prev < 0.0)
      {
        const std::size_t e = brackets.count++;
        brackets.joint[e] = j;
        brackets.lo[e] = grid[i - 1];
        brackets.hi[e] = grid[i];
        brackets.f_lo[e] = f_prev;
      }
      else if (f_i == 0.0 && i < 20)
      {
        // A sample that lands exactly on the root brackets nothing, yet it is
        // the velocity extremum: at d/2 of every rest-to-rest segment.
        raise_velocity(j, grid[i]);
      }
      f_prev = f_i;
    }
  }
  // Four brackets at a time, two per pair of lanes; the lanes compute
  // exactly what the scalar bisection computes, operation by operation.
  // Spare lanes repeat the first bracket of the group and are not read.
  const std::size_t count = brackets.count;
  const double* lo = brackets.lo.data();
  const double* hi = brackets.hi.data();
  const double* f_lo = brackets.f_lo.data();
  const std::size_t* joint = brackets.joint.data();
  for (std::size_t group = 0; group < count; group += 4)
  {
    LanePair l[2], h[2], f[2], c2[2], c3[2], c4[2], c5[2];
    for (std::size_t p = 0; p < 2; ++p)
    {
      const std::size_t lane = group + 2 * p;
      const std::size_t e0 = lane < count ? lane : group;
      const std::size_t e1 = lane + 1 < count ? lane + 1 : group;
      const double* a = polys[joint[e0]].c;
      const double* b = polys[joint[e1]].c;
      l[p] = LanePair{lo[e0], lo[e1]};
      h[p] = LanePair{hi[e0], hi[e1]};
      f[p] = LanePair{f_lo[e0], f_lo[e1]};
      c2[p] = LanePair{2.0 * a[2], 2.0 * b[2]};
      c3[p] = LanePair{6.0 * a[3], 6.0 * b[3]};
      c4[p] = LanePair{12.0 * a[4], 12.0 * b[4]};
      c5[p] = LanePair{a[5], b[5]};
    }
    for (int b = 0; b < 20; ++b)
      for (std::size_t p = 0; p < 2; ++p)
      {
        const LanePair mid = 0.5 * (l[p] + h[p]);
        // accelerationAt, lane by lane.
        const LanePair f_mid = c2[p] + mid * (c3[p] + mid * (c4[p] + mid * 20.0 * c5[p]));
        const LaneMask left = f[p] * f_mid <= 0.0;
        h[p] = choose(left, mid, h[p]);
        l[p] = choose(left, l[p], mid);
        f[p] = choose(left, f[p], f_mid);
      }
    for (std::size_t lane = 0; lane < 4 && group + lane < count; ++lane)
    {
      const std::size_t p = lane / 2, i = lane % 2;
      const double r = 0.5 * (l[p][i] + h[p][i]);
      if (r > 1e-10 * d && r < 0.9999999999 * d)
        raise_velocity(joint[group + lane], r);
    }
  }

  // Acceleration extrema: roots of the jerk 6c3 + 24c4 t + 60c5 t^2.
  for (std::size_t j = 0; j < joints; ++j)
  {
    const QuinticCoefficients& poly = polys[j];
    const double qa = 60.0 * poly.c[5];
    const double qb = 24.0 * poly.c[4];
    const double qc = 6.0 * poly.c[3];
    auto try_root = [&](double r) {
      if (r > 1e-10 * d && r < 0.9999999999 * d)
        raise_acceleration(j, r);
    };
    if (std::fabs(qa) < 1e-15 && std::fabs(qb) > 1e-15)
    {
      try_root(-qc / qb);
    }
    else
    {
      const double disc = qb * qb - 4.0 * qa * qc;
      if (disc >= 0.0)
      {
        const double sq = std::sqrt(disc);
        try_root((-qb - sq) / (2.0 * qa));
        try_root((-qb + sq) / (2.0 * qa));
      }
    }
  }
}

// The link limits over segment s of duration d whose joint polynomials are
// polys: raises ratio and the link maxima of ev.
void sampleLink(const QuinticContext& ctx, QuinticWorkspace& work, const QuinticCoefficients* polys, std::size_t s,
                double d, double& ratio, QuinticEvaluation& ev)
{
  const auto& o = ctx.options;
  const bool linear_on = o.max_link6_linear_velocity_mps > 1e-9;
  const bool angular_on = o.max_link6_angular_velocity_radps > 1e-9;
  const std::size_t m = static_cast<std::size_t>(std::max<std::int32_t>(o.samples_per_segment, 2));
  std::vector<double>& q = work.q;
  LinkStepBound& bound = work.link_bound;
  const std::size_t entries = bound.joint.size();
  bool record = bound.valid && s < bound.cached.size();
  const double sub = d / static_cast<double>(m);
  bool has_previous = false;
  Eigen::Vector3d prev_t = Eigen::Vector3d::Zero(), tr;
  Eigen::Matrix3d prev_r = Eigen::Matrix3d::Identity(), rot;
  for (std::size_t k = 0; k <= m; ++k)
  {
    const double tau = static_cast<double>(k) * d / static_cast<double>(m);
    for (std::size_t j = 0; j < q.size(); ++j)
      q[j] = positionAt(polys[j], tau);
    if (!work.sampler->sample(q, tr, rot))
    {
      record = false;
      continue;
    }
    if (record)
      for (std::size_t e = 0; e < entries; ++e)
        bound.q[(s * (m + 1) + k) * entries + e] = q[bound.joint[e]];
    if (has_previous)
    {
      // One limit's ratio of this step, into the maxima and the record.
      auto account = [&](double step, double limit, double& largest, std::vector<double>& steps) {
        const double r = step / std::max(1e-9, limit * sub);
        if (!std::isfinite(r))
          ev.finite = false;
        largest = std::max(largest, r);
        ratio = std::max(ratio, r);
        if (record)
          steps[s * m + k - 1] = step;
      };
      if (linear_on)
        account((tr - prev_t).norm(), o.max_link6_linear_velocity_mps, ev.max_link6_linear_velocity_ratio,
                bound.linear);
      if (angular_on)
        account(rotationAngle(prev_r, rot), o.max_link6_angular_velocity_radps, ev.max_link6_angular_velocity_ratio,
                bound.angular);
    }
    prev_t = tr;
    prev_r = rot;
    has_previous = true;
  }
  if (bound.valid && s < bound.cached.size())
    bound.cached[s] = record ? 1 : 0;
}

// Whether the link steps of segment s, of duration d and joint polynomials
// polys, stay clearly within their limits by the bound from its last exact
// sampling; false when that cannot be shown. Used only to pass a segment, so
// the answer of the window check does not change: the exact ratios then lie
// below the bound, far under the limit.
bool linkStepsWithinBound(const QuinticContext& ctx, const QuinticWorkspace& work, const QuinticCoefficients* polys,
                          std::size_t s, double d)
{
  const LinkStepBound& bound = work.link_bound;
  if (!bound.valid || s >= bound.cached.size() || !bound.cached[s])
    return false;
  const auto& o = ctx.options;
  const bool linear_on = o.max_link6_linear_velocity_mps > 1e-9;
  const bool angular_on = o.max_link6_angular_velocity_radps > 1e-9;
  const std::size_t m = bound.steps;
  const std::size_t entries = bound.joint.size();
  const double sub = d / static_cast<double>(m);
  const double linear_room = std::max(1e-9, o.max_link6_linear_velocity_mps * sub);
  const double angular_room = std::max(1e-9, o.max_link6_angular_velocity_radps * sub);
  // The acos of a trace near 1 loses up to about 1e-7 rad.
  constexpr double angular_slack = 1e-5;
  constexpr double clear = 0.999;
  double previous_move = 0.0, previous_turn = 0.0;
  for (std::size_t k = 0; k <= m; ++k)
  {
    const double tau = static_cast<double>(k) * d / static_cast<double>(m);
    const double* old_q = bound.q.data() + (s * (m + 1) + k) * entries;
    double move = 0.0, turn = 0.0;
    for (std::size_t e = 0; e < entries; ++e)
    {
      const double dq = std::fabs(positionAt(polys[bound.joint[e]], tau) - old_q[e]);
      move += bound.reach[e] * dq;
      turn += dq;
    }
    if (k > 0)
    {
      if (linear_on &&
          !((bound.linear[s * m + k - 1] + previous_move + move + bound.linear_slack) / linear_room <= clear))
        return false;
      if (angular_on &&
          !((bound.angular[s * m + k - 1] + previous_turn + turn + angular_slack) / angular_room <= clear))
        return false;
    }
    previous_move = move;
    previous_turn = turn;
  }
  return true;
}

// Every value the sampling of these polynomials over [0, d] can compute is
// finite: the magnitudes bound every Horner partial sum, their products and
// the ratios (limits are at least 1e-9) far below overflow. So a sampling
// that is skipped could not have reported a non-finite value.
bool samplingStaysFinite(const QuinticCoefficients* polys, std::size_t joints, double d)
{
  if (!(d >= 0.0 && d <= 1e10))
    return false;
  const double reach = std::max(d, 1.0);
  for (std::size_t j = 0; j < joints; ++j)
  {
    double bound = 0.0;
    double power = 1.0;
    for (const double c : polys[j].c)
    {
      bound += std::fabs(c) * power;
      power *= reach;
    }
    if (!(bound <= 1e100))
      return false;
  }
  return true;
}

// With finite joint values, is every link pose the sampling reads finite? For
// chains of revolute, prismatic and fixed joints it is; a caller's setter is
// taken to be a function of the joint values that keeps finite values finite.
bool linkPosesStayFinite(const QuinticContext& ctx)
{
  if (ctx.state_setter)
    return true;
  const auto& model = *ctx.robot_model;
  if (!model.hasLinkModel(ctx.options.fk_link))
    return false;
  for (const moveit::core::LinkModel* l = model.getLinkModel(ctx.options.fk_link); l; l = l->getParentLinkModel())
  {
    const moveit::core::JointModel* joint = l->getParentJointModel();
    if (!joint)
      continue;
    const auto type = joint->getType();
    if (type != moveit::core::JointModel::REVOLUTE && type != moveit::core::JointModel::PRISMATIC &&
        type != moveit::core::JointModel::FIXED)
      return false;
  }
  return true;
}
}  // namespace

// evaluateQuinticSegments into ev (its splines left alone: they are in the
// workspace); segments are evaluated independently of each other.
void evaluateQuinticInto(const QuinticContext& ctx, QuinticWorkspace& work, const std::vector<double>& durations,
                         std::size_t first_segment, std::size_t end_segment, QuinticEvaluation& ev)
{
  const std::size_t segments = durations.size();
  const std::size_t joints = ctx.positions.size();
  work.solver.solve(ctx.positions, durations, work.splines);
  ev.max_error = 0.0;
  ev.max_constraint_ratio = 0.0;
  ev.max_joint_velocity_ratio = 0.0;
  ev.max_joint_acceleration_ratio = 0.0;
  ev.max_link6_linear_velocity_ratio = 0.0;
  ev.max_link6_angular_velocity_ratio = 0.0;
  ev.finite = true;
  ev.segment_errors.assign(segments, 0.0);

  const std::size_t first = std::min(first_segment, segments);
  const std::size_t last = std::max(std::min(end_segment, segments), first);
  QuinticCoefficients* polys = work.segment_polys.data();
  for (std::size_t s = first; s < last; ++s)
  {
    const double d = durations[s];
    double ratio = 0.0;
    segmentPolynomials(work, s, d, polys);
    sampleJoints(polys, joints, d, work.velocity_limits.data(), work.acceleration_limits.data(), ratio, ev,
                 work.brackets);
    if (work.sampler)
      sampleLink(ctx, work, polys, s, d, ratio, ev);
    ev.max_constraint_ratio = std::max(ev.max_constraint_ratio, ratio);
    const double error = std::max(ratio - 1.0, 0.0);
    ev.segment_errors[s] = error;
    ev.max_error = std::max(ev.max_error, error);
  }
}

namespace
{
// Whether evaluateQuinticInto of the segments [first, last) would find
// tol > max_error, and in non_finite whether it would see a non-finite
// value. The answer is the same; the way is cheaper: the segment under
// change is sampled first, the joint limits of every segment before any link
// pose, and the sampling stops at the first segment over the limit once the
// rest is known to stay finite (then skipping it changes nothing).
bool windowWithinLimits(const QuinticContext& ctx, QuinticWorkspace& work, const std::vector<double>& durations,
                        std::size_t first, std::size_t last, std::size_t focus, double tol, bool link_finite,
                        QuinticEvaluation& ev, bool& non_finite)
{
  const std::size_t joints = ctx.positions.size();
  const std::size_t count = last - first;
  if (work.segment_polys.size() < count * joints)
    work.segment_polys.resize(count * joints);
  work.solver.solve(ctx.positions, durations, work.splines);
  QuinticCoefficients* polys = work.segment_polys.data();
  bool finite_sampling = true;
  for (std::size_t s = first; s < last; ++s)
  {
    segmentPolynomials(work, s, durations[s], polys + (s - first) * joints);
    finite_sampling = finite_sampling && samplingStaysFinite(polys + (s - first) * joints, joints, durations[s]);
  }
  if (!finite_sampling || (work.sampler && !link_finite))
  {
    evaluateQuinticInto(ctx, work, durations, first, last, ev);
    non_finite = non_finite || !ev.finite;
    return tol > ev.max_error;
  }
  ev.finite = true;
  auto over = [tol](double ratio) { return !(tol > std::max(ratio - 1.0, 0.0)); };
  // The segment under change first, then the rest in order.
  auto segment_at = [&](std::size_t rank) {
    if (rank == 0)
      return focus;
    const std::size_t s = first + rank - 1;
    return s < focus ? s : s + 1;
  };
  for (std::size_t rank = 0; rank < count; ++rank)
  {
    const std::size_t s = segment_at(rank);
    const QuinticCoefficients* seg = polys + (s - first) * joints;
    // A velocity clearly within its limit needs no search for its extrema:
    // every velocity sample would pass.
    char* skip = work.skip_velocity.data();
    for (std::size_t j = 0; j < joints; ++j)
      skip[j] = velocityClearly(seg[j], durations[s], 0.999 * work.velocity_limits[j]) ? 1 : 0;
    double ratio = 0.0;
    sampleJoints(seg, joints, durations[s], work.velocity_limits.data(), work.acceleration_limits.data(), ratio, ev,
                 work.brackets, skip);
    if (over(ratio))
      return false;
  }
  if (work.sampler)
    for (std::size_t rank = 0; rank < count; ++rank)
    {
      const std::size_t s = segment_at(rank);
      const QuinticCoefficients* seg = polys + (s - first) * joints;
      if (linkStepsWithinBound(ctx, work, seg, s, durations[s]))
        continue;
      double ratio = 0.0;
      sampleLink(ctx, work, seg, s, durations[s], ratio, ev);
      if (over(ratio))
        return false;
    }
  return true;
}
}  // namespace

std::vector<std::pair<std::size_t, double>> linkReachBounds(const QuinticContext& context)
{
  LinkStepBound bound;
  buildLinkStepBound(context, 0, 2, bound);
  std::vector<std::pair<std::size_t, double>> reach;
  if (bound.valid)
    for (std::size_t e = 0; e < bound.joint.size(); ++e)
      reach.emplace_back(bound.joint[e], bound.reach[e]);
  return reach;
}

struct QuinticEvaluator::Impl
{
  explicit Impl(const QuinticContext& context)
    : ctx(context), work(context), link_finite(linkPosesStayFinite(context))
  {
  }
  const QuinticContext& ctx;
  QuinticWorkspace work;
  bool link_finite;
};

QuinticEvaluator::QuinticEvaluator(const QuinticContext& context) : impl_(std::make_unique<Impl>(context))
{
}

QuinticEvaluator::~QuinticEvaluator() = default;

void QuinticEvaluator::evaluate(const std::vector<double>& durations, QuinticEvaluation& ev,
                                std::size_t first_segment, std::size_t end_segment)
{
  evaluateQuinticInto(impl_->ctx, impl_->work, durations, first_segment, end_segment, ev);
}

bool QuinticEvaluator::windowWithinLimits(const std::vector<double>& durations, std::size_t first, std::size_t end,
                                          std::size_t focus, double tol, QuinticEvaluation& scratch,
                                          bool& non_finite)
{
  const std::size_t segments = durations.size();
  end = std::min(end, segments);
  if (first >= end)
  {
    // Nothing to sample: the splines are still solved, as an evaluation does.
    evaluate(durations, scratch, first, end);
    return tol > scratch.max_error;
  }
  focus = std::min(std::max(focus, first), end - 1);
  return timing_detail::windowWithinLimits(impl_->ctx, impl_->work, durations, first, end, focus, tol,
                                           impl_->link_finite, scratch, non_finite);
}

const std::vector<QuinticJointSpline>& QuinticEvaluator::splines() const
{
  return impl_->work.splines;
}

QuinticEvaluation evaluateQuinticSegments(const QuinticContext& ctx, const std::vector<double>& durations,
                                          std::size_t first_segment, std::size_t end_segment)
{
  QuinticWorkspace work(ctx);
  QuinticEvaluation ev;
  evaluateQuinticInto(ctx, work, durations, first_segment, end_segment, ev);
  work.solver.fillTimes(work.splines);
  ev.splines = std::move(work.splines);
  return ev;
}
}  // namespace timing_detail

namespace
{
using timing_detail::QuinticContext;
using timing_detail::QuinticEvaluation;

double sum(const std::vector<double>& v)
{
  double s = 0.0;
  for (double x : v)
    s += x;
  return s;
}

FollowJointsQuinticTiming::Result failWith(FollowJointsQuinticTiming::Result result, const std::string& message)
{
  result.success = false;
  result.message = message;
  result.debug["success"] = false;
  result.debug["message"] = message;
  return result;
}
}  // namespace

FollowJointsQuinticTiming::Result FollowJointsQuinticTiming::retime(
    trajectory_msgs::msg::JointTrajectory& trajectory, const std::shared_ptr<const moveit::core::RobotModel>& robot_model,
    const moveit::core::JointModelGroup* group, const Options& options, const RobotStateSetter& state_setter)
{
  Result result;
  nlohmann::json& d = result.debug;
  d["algorithm"] = "follow_joints_quintic";
  d["velocity_scaling"] = options.velocity_scaling;
  d["acceleration_scaling"] = options.acceleration_scaling;
  d["max_link6_linear_velocity_mps"] = options.max_link6_linear_velocity_mps;
  d["max_link6_angular_velocity_radps"] = options.max_link6_angular_velocity_radps;
  d["tolerance"] = options.tolerance;
  d["min_dt_sec"] = options.min_dt_sec;
  d["max_dt_sec"] = options.max_dt_sec;
  d["max_iterations"] = options.max_iterations;

  if (!robot_model || !group)
    return failWith(std::move(result), "robot model or joint model group is null");
  const std::size_t joints = trajectory.joint_names.size();
  const std::size_t n = trajectory.points.size();
  if (joints == 0 || n < 2)
    return failWith(std::move(result), "trajectory must contain joint names and at least 2 points");
  for (std::size_t i = 0; i < n; ++i)
    if (trajectory.points[i].positions.size() != joints)
      return failWith(std::move(result),
                      "point " + std::to_string(i) + " position size does not match joint_names");
  // NaN positions would make every ratio NaN and the "success" test meaningless.
  if (const auto bad = timing_detail::firstNonFinitePosition(trajectory, 0, n))
    return failWith(std::move(result), "point " + std::to_string(bad->first) + " position " +
                                           std::to_string(bad->second) + " is not finite");
  if (const auto bad = timing_detail::firstNonFiniteStep(trajectory, 0, n))
    return failWith(std::move(result), timing_detail::nonFiniteStepMessage(*bad));

  QuinticContext ctx;
  ctx.trajectory = &trajectory;
  ctx.robot_model = robot_model;
  ctx.group = group;
  ctx.state_setter = state_setter;
  ctx.options = options;
  Options& eff = ctx.options;
  eff.velocity_scaling = timing_detail::clampScaling(options.velocity_scaling);
  eff.acceleration_scaling = timing_detail::clampScaling(options.acceleration_scaling);
  eff.tolerance = std::isnan(options.tolerance) ? 1e-6 : std::max(options.tolerance, 1e-6);
  if (eff.max_iterations <= 0)
    eff.max_iterations = 1;
  eff.min_dt_sec = std::isnan(options.min_dt_sec) ? 1e-4 : std::max(options.min_dt_sec, 1e-4);
  eff.max_dt_sec = std::isnan(options.max_dt_sec) ? eff.min_dt_sec : std::max(options.max_dt_sec, eff.min_dt_sec);
  const double tol = eff.tolerance;
  const double dt_min = eff.min_dt_sec;
  const double dt_max = eff.max_dt_sec;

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
    v *= eff.velocity_scaling;
    a *= eff.acceleration_scaling;
    if (explicit_acceleration)
    {
      const double given = given_acceleration[j] * eff.acceleration_scaling;
      a = std::isnan(given) ? 1e-6 : std::max(given, 1e-6);
    }
    ctx.velocity_limits[j] = std::max(v, 1e-6);
    ctx.acceleration_limits[j] = std::max(a, 1e-6);
  }
  ctx.positions.assign(joints, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < joints; ++j)
      ctx.positions[j][k] = trajectory.points[k].positions[j];
  if ((eff.max_link6_linear_velocity_mps > 1e-9 || eff.max_link6_angular_velocity_radps > 1e-9) && !state_setter)
  {
    // Match the group's variables by name: a trajectory in another joint
    // order must not be measured on a scrambled motion.
    if (group->getVariableNames().empty())
      return failWith(std::move(result), timing_detail::emptyGroupMessage(*group));
    std::string missing;
    ctx.group_order = timing_detail::groupOrderFromJointNames(*group, trajectory.joint_names, missing);
    if (ctx.group_order.empty())
      return failWith(std::move(result), "trajectory joint_names lack joint model group variable " + missing);
  }

  const std::size_t segments = n - 1;
  std::vector<double> dur(segments);
  for (std::size_t i = 0; i < segments; ++i)
  {
    double t = dt_min;
    for (std::size_t j = 0; j < joints; ++j)
    {
      const double dp = std::fabs(ctx.positions[j][i + 1] - ctx.positions[j][i]);
      if (dp > 1e-12)
        t = std::max({t, dp / (0.8 * ctx.velocity_limits[j]), std::sqrt(2.0 * dp / (0.8 * ctx.acceleration_limits[j]))});
    }
    dur[i] = std::max(std::min(t, dt_max), dt_min);
  }
  // NaN and infinite values would pass every "within limits" comparison below.
  if (const auto bad = timing_detail::firstNonFinite(dur))
    return failWith(std::move(result), timing_detail::nonFiniteDurationMessage(*bad));

  const auto start_time = std::chrono::steady_clock::now();
  // One evaluator for every evaluation below: the splines are solved again
  // only around a change, and nothing is allocated per evaluation. Its
  // splines always belong to the durations last evaluated.
  timing_detail::QuinticEvaluator evaluator(ctx);
  QuinticEvaluation scratch;
  auto evaluate_into = [&evaluator](const std::vector<double>& durations, QuinticEvaluation& ev) {
    evaluator.evaluate(durations, ev);
  };

  // ---- phase 1: lengthen until every segment is within its limits
  std::vector<double> spread(segments), spread_next(segments), trial(segments), candidates(segments);
  const std::int32_t budget = std::max<std::int32_t>(200, eff.max_iterations / 2);
  std::int32_t phase1 = 0;
  bool phase1_converged = false;
  QuinticEvaluation current;
  while (true)
  {
    evaluate_into(dur, current);
    if (!current.finite)
      return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
    if (tol > current.max_error)
    {
      phase1_converged = true;
      break;
    }
    const std::vector<double>& errors = current.segment_errors;
    std::vector<double>& w = spread;
    w = errors;
    std::size_t passes = 0;
    if (segments > 9)
      passes = 5;
    else if (segments >= 2)
      passes = segments / 2;
    for (std::size_t p = 0; p < passes; ++p)
    {
      std::vector<double>& next = spread_next;
      next = w;
      bool changed = false;
      for (std::size_t k = 0; k < segments; ++k)
      {
        if (!(w[k] > 1e-6))
          continue;
        const double s = 0.4 * w[k];
        if (k > 0 && errors[k - 1] <= 0.0 && s > next[k - 1])
        {
          next[k - 1] = s;
          changed = true;
        }
        if (k + 1 < segments && errors[k + 1] <= 0.0 && s > next[k + 1])
        {
          next[k + 1] = s;
          changed = true;
        }
      }
      w.swap(next);
      if (!changed)
        break;
    }
    for (std::size_t k = 0; k < segments; ++k)
    {
      if (!(w[k] > 0.0))
        continue;
      const double f = w[k] > 0.5 ? 1.5 : 1.0 + w[k];
      dur[k] = std::max(std::min(dur[k] * f, dt_max), dt_min);
    }
    ++phase1;
    if (phase1 >= budget)
      break;
  }
  if (!phase1_converged)
    evaluate_into(dur, current);
  if (!current.finite)
    return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
  d["phase1_iterations"] = phase1;

  if (!phase1_converged && !(current.max_error <= 10.0 * tol))
  {
    result.success = false;
    result.message = "follow_joints quintic timing did not satisfy constraints";
    d["success"] = false;
    d["max_error"] = current.max_error;
    d["max_constraint_ratio"] = current.max_constraint_ratio;
    return result;
  }
  d["time_before_compression_sec"] = sum(dur);

  // ---- phase 2: one global scale, by bisection
  {
    const std::vector<double> base = dur;
    double hi = 1.0, lo = 0.3;
    for (int k = 0; k < 20; ++k)
    {
      const double mid = 0.5 * (hi + lo);
      for (std::size_t j = 0; j < segments; ++j)
        trial[j] = std::max(dt_min, base[j] * mid);
      // Only the answer counts here (phase 4 evaluates again before anything
      // reads an evaluation), so the whole trajectory is checked as a window.
      bool non_finite = false;
      const bool within = evaluator.windowWithinLimits(trial, 0, segments, 0, tol, scratch, non_finite);
      if (non_finite)
        return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
      if (within)
      {
        dur = trial;
        hi = mid;
      }
      else
      {
        lo = mid;
      }
    }
    d["global_compression_scale"] = hi;
  }

  // ---- phase 3: local compression, window by window
  {
    const std::size_t w = segments < 8 ? 1 : std::min<std::size_t>(segments / 4, 4);
    bool non_finite = false;
    auto window_ok = [&](const std::vector<double>& trial, std::size_t i) {
      const std::size_t first = i >= w ? i - w : 0;
      const std::size_t last = std::min(i + w, segments - 1) + 1;
      return evaluator.windowWithinLimits(trial, first, last, i, tol, scratch, non_finite);
    };
    std::int32_t cycles = 0;
    while (cycles < 10)
    {
      const double before = sum(dur);
      candidates = dur;
      trial = dur;
      for (std::size_t i = 0; i < segments; ++i)
      {
        double hi = dur[i];
        double lo = std::max(0.3 * dur[i], dt_min);
        for (int k = 0; k < 10; ++k)
        {
          trial[i] = 0.5 * (lo + hi);
          if (window_ok(trial, i))
            hi = trial[i];
          else
            lo = trial[i];
        }
        candidates[i] = hi;
        trial[i] = dur[i];
        if (non_finite)
          return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
      }
      for (std::size_t i = 0; i < segments; ++i)
      {
        if (!(candidates[i] < 0.95 * dur[i]))
          continue;
        double lo = candidates[i];
        double hi = dur[i];
        trial = dur;
        for (int k = 0; k < 4; ++k)
        {
          trial[i] = 0.5 * (lo + hi);
          if (window_ok(trial, i))
            hi = trial[i];
          else
            lo = trial[i];
        }
        dur[i] = hi;
        if (non_finite)
          return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
      }
      const double after = sum(dur);
      if (before <= 1e-9 || (before - after) / before < 0.001)
        break;
      ++cycles;
    }
    d["local_cycles"] = cycles;
  }

  // ---- phase 4: repair what the windows could not see
  bool current_is_final = false;  // current (and the evaluator's splines) belong to dur
  for (int k = 0; k < 50; ++k)
  {
    evaluate_into(dur, current);
    if (!current.finite)
      return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
    if (tol > current.max_error)
    {
      current_is_final = true;
      break;
    }
    for (std::size_t s = 0; s < segments; ++s)
    {
      const double e = current.segment_errors[s];
      if (e > 0.0)
        dur[s] = std::max(std::min(dur[s] * (1.0 + std::min(0.5, 1.05 * e)), dt_max), dt_min);
    }
  }
  // The same durations evaluate to the same result: no need to ask twice.
  if (!current_is_final)
    evaluate_into(dur, current);
  if (!current.finite)
    return failWith(std::move(result), timing_detail::kNonFiniteEvaluation);
  if (const auto problem = timing_detail::unwritableTimes(dur))
    return failWith(std::move(result), *problem);
  result.success = 10.0 * tol > current.max_error;

  // ---- write-back
  double t = 0.0;
  for (std::size_t k = 0; k < n; ++k)
  {
    if (k > 0)
      t += dur[k - 1];
    auto& point = trajectory.points[k];
    timing_detail::writeTimeFromStart(t, point.time_from_start);
    point.velocities.resize(joints);
    point.accelerations.resize(joints);
    for (std::size_t j = 0; j < joints; ++j)
    {
      point.velocities[j] = evaluator.splines()[j].velocities[k];
      point.accelerations[j] = evaluator.splines()[j].accelerations[k];
    }
  }
  // A tolerance lets the ratios end above 1 (and a scaling of 1 puts 1 at
  // the arm's own limits): what is written never plays beyond those.
  const double raw_stretch = timing_detail::stretchIntoLimits(trajectory, 0, n, dur, raw_velocity, raw_acceleration);
  if (raw_stretch > 1.0)
  {
    if (const auto problem = timing_detail::unwritableTimes(dur))
      return failWith(std::move(result), *problem);
    t = sum(dur);
  }
  const double sv = 1.0 / raw_stretch, sa = sv * sv;
  const auto end_time = std::chrono::steady_clock::now();
  result.message = result.success ? "follow_joints quintic timing succeeded" :
                                    "follow_joints quintic timing approximately converged";
  d["success"] = result.success;
  d["message"] = result.message;
  d["max_error"] = current.max_error;
  d["max_constraint_ratio"] =
      raw_stretch > 1.0 ? std::max({current.max_joint_velocity_ratio * sv, current.max_joint_acceleration_ratio * sa,
                                    current.max_link6_linear_velocity_ratio * sv,
                                    current.max_link6_angular_velocity_ratio * sv}) :
                          current.max_constraint_ratio;
  d["input_points"] = static_cast<std::uint64_t>(n);
  d["total_time_sec"] = t;
  d["dt_min_sec"] = *std::min_element(dur.begin(), dur.end());
  d["dt_max_sec"] = *std::max_element(dur.begin(), dur.end());
  d["max_joint_velocity_ratio"] = current.max_joint_velocity_ratio * sv;
  d["max_joint_acceleration_ratio"] = current.max_joint_acceleration_ratio * sa;
  d["max_link6_linear_velocity_ratio"] = current.max_link6_linear_velocity_ratio * sv;
  d["max_link6_angular_velocity_ratio"] = current.max_link6_angular_velocity_ratio * sv;
  d["raw_limit_stretch"] = raw_stretch;
  d["elapsed_ms"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end_time - start_time).count()) / 1e6;
  return result;
}

}  // namespace qor_robot
