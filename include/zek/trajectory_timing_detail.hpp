#ifndef ZEK__TRAJECTORY_TIMING_DETAIL_HPP_
#define ZEK__TRAJECTORY_TIMING_DETAIL_HPP_

// Numerical core of the cubic and quintic retimings. Exported so that the
// splines and the limit checks can be tested on their own; the retimings are
// the only production callers.

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zek/follow_joints_quintic_timing.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"
#include "zek/visibility_control.hpp"

namespace qor_robot
{
namespace timing_detail
{
/// Angle (rad) of the relative rotation between two orientations; symmetric.
ZEK_PUBLIC double rotationAngle(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b);

/// Writes a point time: seconds floored, nanoseconds truncated; a non-finite
/// or negative time becomes 0, one beyond the int32 seconds field saturates.
ZEK_PUBLIC void writeTimeFromStart(double t, builtin_interfaces::msg::Duration& out);

/// For each variable of the group, the index of the trajectory joint that
/// feeds it. Empty with `missing` set to the first group variable that the
/// joint names lack.
ZEK_PUBLIC std::vector<std::size_t> groupOrderFromJointNames(const moveit::core::JointModelGroup& group,
                                                             const std::vector<std::string>& joint_names,
                                                             std::string& missing);

// ---------------------------------------------------------------- cubic

struct SegmentEvaluation
{
  std::vector<std::vector<double>> knot_velocities;  // [joint][knot]
  std::vector<double> segment_ratios;
  double max_ratio = 0.0;
  double max_joint_velocity_ratio = 0.0;
  double max_joint_acceleration_ratio = 0.0;
  double max_link6_linear_velocity_ratio = 0.0;
  double max_link6_angular_velocity_ratio = 0.0;
  /// False when a knot velocity or a ratio came out NaN or infinite (the
  /// maxima above skip such values, so they alone cannot show it).
  bool finite = true;
};

struct CubicContext
{
  std::size_t joint_count = 0;
  std::vector<std::vector<double>> positions;  // [joint][point of the range]
  double max_link6_linear_velocity_mps = 0.0;
  double max_link6_angular_velocity_radps = 0.0;
  bool boundary_zero_velocity = true;
  std::string fk_link = "link6";
  std::size_t samples_per_segment = 3;  // N: N + 1 samples per segment
  std::vector<double> velocity_limits;
  std::vector<double> acceleration_limits;
  std::shared_ptr<const moveit::core::RobotModel> robot_model;
  RobotStateSetter state_setter;
  const moveit::core::JointModelGroup* group = nullptr;
  /// Trajectory joint feeding each group variable (used without a setter);
  /// empty: the joint vector is written to the group unchanged.
  std::vector<std::size_t> group_order;
  /// Threads (the calling one included) that may sample the segments of one
  /// evaluation at once. Used only for link checks without a state setter
  /// (a setter is the caller's and runs on its thread); the results are the
  /// same bit for bit with any count.
  std::size_t sampling_threads = 1;
};

/// Knot velocities of a C2 cubic spline through p with durations h.
ZEK_PUBLIC std::vector<double> cubicKnotVelocities(const std::vector<double>& p, const std::vector<double>& h,
                                                   bool boundary_zero_velocity);

ZEK_PUBLIC SegmentEvaluation evaluateCubicSegments(const CubicContext& context, const std::vector<double>& durations);

/// Largest constraint ratio of segment s alone with the given duration and
/// the knot velocities of an earlier evaluation (they are not solved again).
ZEK_PUBLIC double cubicSingleSegmentRatio(const CubicContext& context, std::size_t s, double duration,
                                          const std::vector<std::vector<double>>& knot_velocities);

class LinkPoseSampler;

/// The largest ratios of some samples (one segment, or a whole evaluation).
/// A cache line each: the sampling threads write neighbouring segments'.
struct alignas(64) RatioMaxima
{
  double ratio = 0.0;
  double joint_velocity = 0.0;
  double joint_acceleration = 0.0;
  double link_linear = 0.0;
  double link_angular = 0.0;
  /// std::max drops a NaN that comes second, so NaN and infinite ratios are
  /// recorded here instead of vanishing from the maxima.
  bool finite = true;
  /// The sampling ended early, past a ratio the caller asked about.
  bool stopped = false;
  /// False when link poses were left out where a bound showed they could not
  /// raise the ratio: ratio stays exact, link_linear and link_angular are
  /// then only lower bounds.
  bool link_exact = true;
};

struct CubicSamplingWorker;
class CubicSamplingPool;

/// Evaluations of one trajectory's cubic spline while its durations change.
///
/// Holds the adopted evaluation and evaluates new durations as a candidate
/// that is then adopted or dropped. Only what changed is recomputed: the knot
/// velocities' Thomas solve restarts at the first changed row and stops once
/// its values match the adopted ones bit for bit (a change decays along the
/// spline), and a segment is sampled again only when its duration or one of
/// its end velocities changed. Every value equals, bit for bit, a fresh
/// evaluateCubicSegments of the same durations; the segments are evaluated
/// independently of each other. Not thread-safe; one per retiming.
class ZEK_PUBLIC CubicEvaluator
{
public:
  /// The context must outlive the evaluator and keep its contents.
  explicit CubicEvaluator(const CubicContext& context);
  /// Not from a temporary context: it would be gone before the first call.
  explicit CubicEvaluator(const CubicContext&& context) = delete;
  ~CubicEvaluator();
  CubicEvaluator(const CubicEvaluator&) = delete;
  CubicEvaluator& operator=(const CubicEvaluator&) = delete;

  /// Evaluates durations as the candidate (a candidate not yet adopted is
  /// dropped). With reject_above, a candidate found beyond it is given up
  /// early: candidateMaxRatio() is then some ratio above it, not the largest,
  /// and the candidate must be dropped.
  void propose(const std::vector<double>& durations,
               double reject_above = std::numeric_limits<double>::infinity());
  /// The candidate becomes the adopted evaluation.
  void adopt();
  /// The candidate is dropped; the adopted evaluation stays.
  void drop();
  /// propose + adopt.
  void evaluate(const std::vector<double>& durations)
  {
    propose(durations);
    adopt();
  }

  /// The candidate's largest ratio and whether all its values were finite.
  double candidateMaxRatio() const { return candidate_.summary.ratio; }
  bool candidateFinite() const { return candidate_.summary.finite; }

  /// The adopted evaluation.
  double maxRatio() const { return adopted_.summary.ratio; }
  bool finite() const { return adopted_.summary.finite; }
  double segmentRatio(std::size_t segment) const { return adopted_.segments[segment].ratio; }
  double knotVelocity(std::size_t joint, std::size_t knot) const { return adopted_.v[joint * points_ + knot]; }
  /// The adopted evaluation as a plain record (a candidate not yet adopted
  /// is dropped first). Samples in full the link poses that the segment
  /// ratios did not need, for the exact link maxima.
  SegmentEvaluation evaluation();

  /// Link poses computed so far, by every sampling thread.
  std::size_t linkPoseCount() const;

  /// cubicSingleSegmentRatio with the adopted knot velocities; past
  /// stop_above the answer is only some ratio above it.
  double singleSegmentRatio(std::size_t segment, double duration,
                            double stop_above = std::numeric_limits<double>::infinity());
  /// singleSegmentRatio(s, durations[s], stop_above) into ratios[s] for every
  /// segment s with wanted[s] set (the tries are independent of each other).
  void singleSegmentRatios(const std::vector<double>& durations, const std::vector<char>& wanted,
                           double stop_above, std::vector<double>& ratios);

private:
  struct State
  {
    std::vector<double> dt;      // [segment]
    std::vector<double> swept_b;  // [joint * points + row] after forward elimination
    std::vector<double> swept_r;
    std::vector<double> x;  // [joint * points + knot] solution before the rest rows are zeroed
    std::vector<double> v;  // knot velocities as evaluated
    std::vector<double> v_by_knot;  // the same, [knot * joints + joint]
    std::vector<RatioMaxima> segments;
    RatioMaxima summary;
  };

  void solveKnots(std::size_t first_row, std::size_t last_changed_row, bool compare);
  RatioMaxima sampleSegment(CubicSamplingWorker& worker, std::size_t segment, double duration, const double* v0,
                            const double* v1, double stop_above, bool exact_links);
  template <typename Sample>
  std::size_t runBatch(Sample&& sample);
  std::size_t sampleBatch(State& state, double stop_above, bool exact_links);
  void completeLinkMaxima();
  void prepareKnotMaps();
  bool boundedSegment(std::size_t segment, double duration, const double* v0, const double* v1) const;
  void summarize(State& state) const;
  void copyTouched(const State& from, State& to);
  void mirrorKnots(State& state) const;

  const CubicContext& ctx_;
  std::size_t points_ = 0;
  std::size_t segments_ = 0;
  bool has_adopted_ = false;
  bool pending_ = false;
  State adopted_;
  State candidate_;
  // Ranges the last proposal touched, [first, end).
  std::size_t dt_first_ = 0, dt_end_ = 0;
  std::size_t row_first_ = 0, row_end_ = 0;
  std::size_t knot_first_ = 0, knot_end_ = 0;
  std::size_t seg_first_ = 0, seg_end_ = 0;
  // Scratch, sized once.
  std::vector<double> row_c_;
  // One joint's knot velocity solve: forward elimination up to end (points_
  // when it ran through), back substitution from start down to lowest.
  struct KnotSweep
  {
    const double* p = nullptr;  // the joint's positions
    std::size_t end = 0, start = 0, lowest = 0;
    bool met = false;  // back substitution met the adopted values
  };
  std::vector<KnotSweep> sweeps_;  // [joint]
  std::vector<double> v0_, v1_;
  std::vector<char> changed_;
  std::vector<std::size_t> batch_;  // segments to sample
  std::vector<RatioMaxima> tries_;  // singleSegmentRatios' results
  // The sampling threads' own posers and buffers; [0] is the calling
  // thread's, the others and the pool only come with sampling_threads > 1.
  std::vector<std::unique_ptr<CubicSamplingWorker>> workers_;
  std::unique_ptr<CubicSamplingPool> pool_;
  bool pool_tried_ = false;
  // The link's velocity maps at the knots, [knot * joints + joint].
  std::vector<Eigen::Vector3d> knot_linear_, knot_angular_;
  bool knot_maps_tried_ = false;
  bool knot_maps_ = false;
};

// ---------------------------------------------------------------- quintic

struct QuinticJointSpline
{
  std::vector<double> times;
  std::vector<double> positions;
  std::vector<double> velocities;
  std::vector<double> accelerations;

  /// Fills velocities (C2 cubic slopes) and accelerations (jerk-continuous at
  /// the inner knots) from times and positions; all four vectors must have
  /// the same size.
  ZEK_PUBLIC void solve(double start_velocity, double end_velocity, double start_acceleration,
                        double end_acceleration);
};

/// c0 + c1 t + ... + c5 t^5 of one joint over one segment.
struct QuinticCoefficients
{
  double c[6] = {0, 0, 0, 0, 0, 0};
};

ZEK_PUBLIC QuinticCoefficients makeQuintic(double p0, double p1, double v0, double v1, double a0, double a1,
                                           double duration);
ZEK_PUBLIC double quinticPosition(const QuinticCoefficients& q, double t);
ZEK_PUBLIC double quinticVelocity(const QuinticCoefficients& q, double t);
ZEK_PUBLIC double quinticAcceleration(const QuinticCoefficients& q, double t);

struct QuinticEvaluation
{
  double max_error = 0.0;
  double max_constraint_ratio = 0.0;
  double max_joint_velocity_ratio = 0.0;
  double max_joint_acceleration_ratio = 0.0;
  double max_link6_linear_velocity_ratio = 0.0;
  double max_link6_angular_velocity_ratio = 0.0;
  std::vector<double> segment_errors;
  std::vector<QuinticJointSpline> splines;
  /// As in SegmentEvaluation: false when an evaluated value was not finite.
  bool finite = true;
};

struct QuinticContext
{
  const trajectory_msgs::msg::JointTrajectory* trajectory = nullptr;
  std::shared_ptr<const moveit::core::RobotModel> robot_model;
  const moveit::core::JointModelGroup* group = nullptr;
  FollowJointsQuinticTiming::Options options;
  RobotStateSetter state_setter;
  std::vector<std::vector<double>> positions;  // [joint][point]
  std::vector<double> velocity_limits;
  std::vector<double> acceleration_limits;
  /// As in CubicContext.
  std::vector<std::size_t> group_order;
};

/// The splines of one trajectory (every joint, rest to rest) while its
/// durations change, each solve equal bit for bit to QuinticJointSpline::solve
/// with four zeros on the same durations. Only what a change reaches is
/// solved again: the rows whose step lengths or velocities changed, and the
/// sweeps until they meet the kept values again. Not thread-safe.
class ZEK_PUBLIC QuinticSplineSolver
{
public:
  QuinticSplineSolver();
  ~QuinticSplineSolver();
  QuinticSplineSolver(const QuinticSplineSolver&) = delete;
  QuinticSplineSolver& operator=(const QuinticSplineSolver&) = delete;

  /// Brings positions, velocities and accelerations of splines (one per
  /// joint; pass the same vector on every call) to the given durations. The
  /// splines' times are left alone: fillTimes writes them.
  void solve(const std::vector<std::vector<double>>& positions, const std::vector<double>& durations,
             std::vector<QuinticJointSpline>& splines);
  void fillTimes(std::vector<QuinticJointSpline>& splines) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Evaluations of one trajectory's quintic splines while its durations
/// change, keeping what the next one can reuse: the spline sweeps, and each
/// segment's last exact link sampling. Every answer is the one a fresh
/// evaluateQuinticSegments of the same durations gives. Not thread-safe; one
/// per retiming.
class ZEK_PUBLIC QuinticEvaluator
{
public:
  /// The context must outlive the evaluator and keep its contents.
  explicit QuinticEvaluator(const QuinticContext& context);
  /// Not from a temporary context: it would be gone before the first call.
  explicit QuinticEvaluator(const QuinticContext&& context) = delete;
  ~QuinticEvaluator();
  QuinticEvaluator(const QuinticEvaluator&) = delete;
  QuinticEvaluator& operator=(const QuinticEvaluator&) = delete;

  /// evaluateQuinticSegments into ev, but for ev.splines (left alone: see
  /// splines()).
  void evaluate(const std::vector<double>& durations, QuinticEvaluation& ev, std::size_t first_segment = 0,
                std::size_t end_segment = std::numeric_limits<std::size_t>::max());
  /// Whether evaluating the segments [first, end) of these durations finds
  /// tol > max_error; non_finite is set when that evaluation would see a NaN
  /// or infinite value. Decided without computing what cannot change the
  /// answer: focus (the segment that changed) first, the rest only until one
  /// is over, and parts that a bound shows clearly within their limits not
  /// at all. A caller's setter must be a function of the joint values (it is
  /// asked only about the samples the answer needs). scratch: anything.
  bool windowWithinLimits(const std::vector<double>& durations, std::size_t first, std::size_t end,
                          std::size_t focus, double tol, QuinticEvaluation& scratch, bool& non_finite);
  /// The splines of the durations last evaluated, their times not filled.
  const std::vector<QuinticJointSpline>& splines() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Without a setter, on a chain of revolute and fixed joints: for each
/// trajectory joint that turns the checked link, how far turning it by one
/// radian can move the link's origin at most (the sum of the joint origin
/// offsets between it and the link), as (joint, reach). Empty when no such
/// bound is known. Turning those joints by dq moves the origin by at most
/// sum reach |dq| and turns the link by at most sum |dq|.
ZEK_PUBLIC std::vector<std::pair<std::size_t, double>> linkReachBounds(const QuinticContext& context);

/// Evaluates the segments [first_segment, end_segment) (clipped to the
/// trajectory); the splines are always solved over the whole trajectory.
ZEK_PUBLIC QuinticEvaluation evaluateQuinticSegments(
    const QuinticContext& context, const std::vector<double>& durations, std::size_t first_segment = 0,
    std::size_t end_segment = std::numeric_limits<std::size_t>::max());

}  // namespace timing_detail
}  // namespace qor_robot

#endif  // ZEK__TRAJECTORY_TIMING_DETAIL_HPP_
