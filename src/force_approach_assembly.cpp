// Assembly and timing of the force approach's controller trajectory (see
// force_approach_assembly.hpp).

#include "force_approach_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>
#include <moveit_msgs/msg/robot_trajectory.hpp>

#include "grasp_segment_timing.hpp"
#include "move_group_master_internal.hpp"
#include "rclcpp/logging.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"

namespace zek_master
{
namespace
{
using trajectory_msgs::msg::JointTrajectory;
using trajectory_msgs::msg::JointTrajectoryPoint;

// Seconds. This is the shortest interval the timing steps here aim for between neighbouring
// points: it bounds joins, settle spacing, the spline timing, the final joint-limit fit and the
// last minimum-dt pass, so changing it moves all of them together.
constexpr double kDtFloor = 0.02;
// The speed factor comes from the quintic profile (1.875 against 1.5 for a cubic) and the
// acceleration factor below from the cubic (6 against 5.77). Taking the larger of each pair keeps
// a join within limits whichever of the two polynomials is played.
constexpr double kRestToRestPeakSpeed = 1.875;
constexpr double kRestToRestPeakAcceleration = 6.0;
constexpr char kPreservePoints[] = "preserve_points";
constexpr char kRawFloor[] = "raw_floor";
constexpr char kTotgResample[] = "totg_resample";
constexpr char kCubicSpline[] = "rokae_cubic_spline";

double pointSeconds(const JointTrajectoryPoint& point)
{
  return point.time_from_start.sec + point.time_from_start.nanosec * 1e-9;
}

// The cast makes the argument match the %llu in the log formats whatever integer type request_id
// has.
unsigned long long idOf(const ForceApproachTimingContext& context)
{
  return static_cast<unsigned long long>(context.request_id);
}

// True when the range holds no interval to time: empty, a single point, or reaching past the
// trajectory. The begin >= end test comes first because the indices are unsigned and end - begin
// would wrap for a reversed range.
bool isShort(const JointTrajectory& trajectory, std::size_t begin, std::size_t end)
{
  return begin >= end || end - begin == 1 || end > trajectory.points.size();
}

std::size_t segmentPoints(std::size_t begin, std::size_t end)
{
  // A reversed range counts as empty instead of wrapping to a huge unsigned number, which matters
  // where the result goes into reserve().
  return end > begin ? end - begin : 0;
}

// One waypoint per point: the model's default state with the trajectory's
// joints set by name (never reading a point beyond its positions).
std::shared_ptr<robot_trajectory::RobotTrajectory> buildSegmentRobotTrajectory(
    const JointTrajectory& trajectory, const ForceApproachTimingContext& context, std::size_t begin, std::size_t end)
{
  auto robot_trajectory = std::make_shared<robot_trajectory::RobotTrajectory>(context.model, context.group);
  for (std::size_t k = begin; k < end; ++k)
  {
    moveit::core::RobotState state(context.model);
    // A newly built RobotState does not hold usable joint values, so variables that the trajectory
    // does not name are given the model's defaults before the named ones are set.
    state.setToDefaultValues();
    const auto& positions = trajectory.points[k].positions;
    const std::size_t joints = std::min(trajectory.joint_names.size(), positions.size());
    for (std::size_t j = 0; j < joints; ++j)
      state.setVariablePosition(trajectory.joint_names[j], positions[j]);
    state.update();
    // The 1 ms steps are placeholders that give each waypoint a positive duration; the time
    // generator run on the result computes the real ones.
    robot_trajectory->addSuffixWayPoint(state, k == begin ? 0.0 : 0.001);
  }
  return robot_trajectory;
}

// The scaled bounds of one joint; an unbounded joint moves at the scaling itself.
void scaledBounds(const moveit::core::RobotModel& model, const std::string& joint, double velocity_scaling,
                  double acceleration_scaling, double& vmax, double& amax)
{
  const auto& bounds = model.getVariableBounds(joint);
  // The limit is the larger magnitude of the two ends, then scaled: bounds of -2 and 3 rad/s with
  // a scaling of 0.5 give vmax = 1.5. The acceleration bound below follows the same rule.
  vmax = bounds.velocity_bounded_ ?
             std::max(std::fabs(bounds.min_velocity_), std::fabs(bounds.max_velocity_)) * velocity_scaling :
             velocity_scaling;
  amax = bounds.acceleration_bounded_ ?
             std::max(std::fabs(bounds.min_acceleration_), std::fabs(bounds.max_acceleration_)) *
                 acceleration_scaling :
             acceleration_scaling;
}

// Cubic Hermite position of one joint at fraction s of an interval of length h.
double hermitePosition(double p0, double v0, double p1, double v1, double h, double s)
{
  const double s2 = s * s;
  const double s3 = s2 * s;
  // The velocities are multiplied by h because the basis works on s in 0..1 while the velocities
  // are per second. At s = 0 the result is p0, at s = 1 it is p1, and with p0 = 0, p1 = 1 and both
  // ends at rest the midpoint s = 0.5 gives -0.25 + 0.75 = 0.5.
  return (2 * s3 - 3 * s2 + 1) * p0 + (s3 - 2 * s2 + s) * h * v0 + (-2 * s3 + 3 * s2) * p1 + (s3 - s2) * h * v1;
}

// Lets optional velocity and acceleration arrays be shorter than the positions or empty: a missing
// or non-finite entry reads as zero, meaning rest.
double valueOr(const std::vector<double>& values, std::size_t j)
{
  return j < values.size() && std::isfinite(values[j]) ? values[j] : 0.0;
}

}  // namespace

// Sets the index layout that every later step relies on: approach is [0, approach_end), suffix is
// [approach_end, suffix_last] with the contact point last, settle is [suffix_last + 1, settle_end)
// and retreat is the remainder. The trajectory must already be filled. With 10 points and
// approach_points = 6, the suffix is 6..9, suffix_last is 9 and settle_end is 10, so settle and
// retreat start out empty.
void ForceApproachAssembly::reset(std::size_t approach_points)
{
  approach_end = approach_points;
  suffix_last = trajectory.points.empty() ? 0 : trajectory.points.size() - 1;
  settle_end = trajectory.points.size();
  rebuild_yaml = true;
  settle_points = 0;
  retreat_points = 0;
  retreat_requested_m = 0.0;
  retreat_actual_m = 0.0;
}

// The returned function keeps one RobotState and overwrites it on each call, and copies of the
// function share that same state, so calls must not run at the same time. It returns false for a
// null state or group, a failed reordering, an exception from the model lookup or a non-finite
// result; the caller must then ignore position, which may already have been written.
Link6PositionFn makeLink6PositionFn(std::shared_ptr<moveit::core::RobotState> state,
                                    const moveit::core::JointModelGroup* group,
                                    std::vector<std::string> group_joint_names, std::string context)
{
  return [state = std::move(state), group, names = std::move(group_joint_names), context = std::move(context)](
             const JointTrajectory& trajectory, const std::vector<double>& positions, Eigen::Vector3d& position) {
    if (!state || !group)
      return false;
    std::vector<double> ordered;
    std::string error;
    // The incoming positions follow the trajectory's joint order, but setJointGroupPositions
    // expects the group's own order, so they are rearranged first.
    if (!reorderPositionsToGroupOrder(trajectory, positions, names, ordered, error, context))
      return false;
    try
    {
      state->setJointGroupPositions(group, ordered);
      // Link transforms are derived from the joint values, so they are refreshed before link6 is
      // read.
      state->update();
      position = state->getGlobalLinkTransform("link6").translation();
    }
    catch (const std::exception&)
    {
      return false;  // a model without link6
    }
    return position.allFinite();
  };
}

// Returns one of the four mode strings compared against elsewhere here. An empty mode or "default"
// means preserve_points and counts as known; an unrecognised word gives the same mode but sets
// known to false, so the caller can warn. The known pointer may be null.
std::string normalizeForceApproachTimingMode(const std::string& mode, bool* known)
{
  std::string lowered = toLower(mode);
  bool recognised = true;
  if (lowered.empty() || lowered == "default")
    lowered = kPreservePoints;
  else if (lowered != kPreservePoints && lowered != kRawFloor && lowered != kTotgResample && lowered != kCubicSpline)
  {
    recognised = false;
    lowered = kPreservePoints;
  }
  if (known)
    *known = recognised;
  return lowered;
}

double clampForceApproachScaling(double value)
{
  // The negated comparison also catches NaN, which compares false with everything: NaN and 1.7
  // both give 1.0. Below that, 0 and negative values become 0.001, so a scaled limit never reaches
  // zero and the times derived from it stay finite.
  if (!(value < 1.0))
    return 1.0;
  return value >= 0.001 ? value : 0.001;
}

// Finds the shortest time in which every joint can go from one point to the other, starting and
// stopping at rest, by solving the peak-speed and peak-acceleration formulas for T and keeping the
// largest answer. For a 0.1 rad step with scaled limits of 1 rad/s and 2 rad/s^2, speed needs
// 0.1875 s and acceleration needs sqrt(0.3), about 0.548 s, so the join takes 0.548 s. Without a
// model or with an index out of range it returns the floor.
double restToRestJoinSeconds(const JointTrajectory& trajectory, std::size_t from, std::size_t to,
                             double velocity_scaling, double acceleration_scaling,
                             const std::shared_ptr<const moveit::core::RobotModel>& model)
{
  double dt = kDtFloor;
  if (!model || from >= trajectory.points.size() || to >= trajectory.points.size())
    return dt;
  const auto& a = trajectory.points[from].positions;
  const auto& b = trajectory.points[to].positions;
  const std::size_t joints = std::min({trajectory.joint_names.size(), a.size(), b.size()});
  for (std::size_t j = 0; j < joints; ++j)
  {
    double vmax = 0.0;
    double amax = 0.0;
    scaledBounds(*model, trajectory.joint_names[j], velocity_scaling, acceleration_scaling, vmax, amax);
    const double dq = std::fabs(b[j] - a[j]);
    // Played as a quintic (zero velocities and accelerations at both ends)
    // the peaks are 1.875 d/T and 5.77 d/T^2; as a cubic 1.5 d/T and 6 d/T^2.
    if (vmax > 1e-9)
      dt = std::max(dt, kRestToRestPeakSpeed * dq / vmax);
    // A limit of practically zero is passed over, here and for speed above, because dividing by it
    // would give a huge or infinite time.
    if (amax > 1e-9)
      dt = std::max(dt, std::sqrt(kRestToRestPeakAcceleration * dq / amax));
  }
  return dt;
}

// ---------------------------------------------------------------- per-segment methods

void reportSegmentTiming(nlohmann::json& report, const ForceApproachTimingContext& context, const std::string& mode,
                         const std::string& name, std::size_t begin, std::size_t end, const std::string& status,
                         const nlohmann::json& statistics, std::optional<std::size_t> produced)
{
  const auto entry = segmentTimingEntry(statistics, name, begin, end, status, produced);
  // The list is created on first use, so the same function serves both the main report and the
  // separate fallback report.
  if (!report.contains("segments") || !report["segments"].is_array())
    report["segments"] = nlohmann::json::array();
  report["segments"].push_back(entry);
  RCLCPP_INFO(context.logger,
              "[ForceApproachPick][id=%llu] timing mode=%s segment %s begin=%zu end=%zu points=%zu output_points=%zu "
              "status=%s min_dq=%.6f max_dq=%.6f zero_pairs=%zu pairs=%zu",
              idOf(context), mode.c_str(), name.c_str(), begin, end, entry["points"].get<std::size_t>(),
              entry["output_points"].get<std::size_t>(), status.c_str(), entry["min_dq"].get<double>(),
              entry["max_dq"].get<double>(), entry["zero_motion_pairs"].get<std::size_t>(),
              entry["pairs"].get<std::size_t>());
}

// Times the segment in place and keeps its points: positions stay as they are, while velocities,
// accelerations and times are replaced. The new times count from the segment's own start, so the
// caller has to shift them into the full trajectory. Both failure exits come before the first
// write, and a segment too short to time counts as success.
bool iptpSegmentTiming(JointTrajectory& trajectory, nlohmann::json& report, const ForceApproachTimingContext& context,
                       const std::string& name, std::size_t begin, std::size_t end, double velocity_scaling,
                       double acceleration_scaling)
{
  const std::string mode = kPreservePoints;
  const auto statistics = segmentJointStepStats(trajectory, begin, end);
  if (isShort(trajectory, begin, end))
  {
    reportSegmentTiming(report, context, mode, name, begin, end, "skipped_short", statistics);
    return true;
  }
  const std::size_t n = end - begin;
  auto robot_trajectory = buildSegmentRobotTrajectory(trajectory, context, begin, end);
  trajectory_processing::IterativeParabolicTimeParameterization iptp(100, 0.01);
  if (!iptp.computeTimeStamps(*robot_trajectory, velocity_scaling, acceleration_scaling))
  {
    reportSegmentTiming(report, context, mode, name, begin, end, "iptp_failed", statistics);
    return false;
  }
  // Results are written back by index, waypoint i to point begin + i, so a different waypoint
  // count would put values on the wrong points.
  if (robot_trajectory->getWayPointCount() != n)
  {
    reportSegmentTiming(report, context, mode, name, begin, end, "iptp_size_mismatch", statistics,
                        robot_trajectory->getWayPointCount());
    return false;
  }
  // By joint name: the positions follow the trajectory's names, which need not
  // be the group's order.
  for (std::size_t i = 0; i < n; ++i)
  {
    const auto& waypoint = robot_trajectory->getWayPoint(i);
    auto& point = trajectory.points[begin + i];
    const std::size_t joints = point.positions.size();
    // Both arrays are sized from the positions and zero-filled first, so a position without a
    // matching joint name is left with zero velocity and acceleration.
    point.velocities.assign(joints, 0.0);
    point.accelerations.assign(joints, 0.0);
    for (std::size_t j = 0; j < joints && j < trajectory.joint_names.size(); ++j)
    {
      point.velocities[j] = waypoint.getVariableVelocity(trajectory.joint_names[j]);
      point.accelerations[j] = waypoint.getVariableAcceleration(trajectory.joint_names[j]);
    }
    point.time_from_start = secondsToDurationMsg(robot_trajectory->getWayPointDurationFromStart(i));
  }
  reportSegmentTiming(report, context, mode, name, begin, end, "iptp_ok", statistics, n);
  return true;
}

// Turns the settings into spline options, hands the range to the spline timing and records its
// diagnostics together with the usual segment entry. A false return makes
// timeForceApproachSegments go back to its snapshot.
bool cubicSplineSegmentTiming(JointTrajectory& trajectory, nlohmann::json& report,
                              const ForceApproachTimingContext& context, const std::string& name, std::size_t begin,
                              std::size_t end, double velocity_scaling, double acceleration_scaling,
                              double link6_speed_limit)
{
  const std::string mode = kCubicSpline;
  const auto statistics = segmentJointStepStats(trajectory, begin, end);
  if (isShort(trajectory, begin, end))
  {
    reportSegmentTiming(report, context, mode, name, begin, end, "skipped_short", statistics);
    return true;
  }
  const auto& s = *context.settings;
  qor_robot::RokaeCubicSplineTiming::SegmentOptions options;
  options.velocity_scaling = velocity_scaling;
  options.acceleration_scaling = acceleration_scaling;
  options.acceleration_limits.clear();
  // Zero, negative and NaN speed settings all become 0.0 here, and the angular limit below is
  // treated the same way, so the options never carry a negative limit.
  options.max_link6_linear_velocity_mps = link6_speed_limit > 0.0 ? link6_speed_limit : 0.0;
  options.max_link6_angular_velocity_radps = s.rokae_cubic_spline_max_link6_angular_velocity_radps > 0.0 ?
                                                 s.rokae_cubic_spline_max_link6_angular_velocity_radps :
                                                 0.0;
  options.tolerance = std::max(s.rokae_cubic_spline_tolerance, 1e-5);
  // Zero or negative iteration counts become 1, and the sample count below is raised to at least
  // 3, so a bad setting cannot ask for a run without any work.
  options.max_iterations = s.rokae_cubic_spline_max_iterations <= 0 ? 1 : s.rokae_cubic_spline_max_iterations;
  options.learning_rate = std::max(s.rokae_cubic_spline_learning_rate, 1e-4);
  options.samples_per_segment = std::max<std::int32_t>(s.rokae_cubic_spline_samples_per_segment, 3);
  options.boundary_zero_velocity = s.rokae_cubic_spline_boundary_zero_velocity;
  options.min_dt_sec = kDtFloor;
  options.max_dt_sec = 10.0;
  options.fk_link = "link6";
  const auto result = qor_robot::RokaeCubicSplineTiming::retimeSegment(trajectory, begin, end, context.model,
                                                                       context.group, options, {});
  // The diagnostics are used only if they are a JSON object, because setting a named key on an
  // array or a string would throw.
  nlohmann::json debug = result.debug.is_object() ? result.debug : nlohmann::json::object();
  debug["name"] = name;
  debug["joint_step_stats"] = statistics;
  if (!report.contains("rokae_cubic_segments") || !report["rokae_cubic_segments"].is_array())
    report["rokae_cubic_segments"] = nlohmann::json::array();
  report["rokae_cubic_segments"].push_back(std::move(debug));
  reportSegmentTiming(report, context, mode, name, begin, end, result.success ? "rokae_cubic_ok" : "rokae_cubic_failed",
                      statistics, end - begin);
  if (!result.success)
  {
    RCLCPP_WARN(context.logger, "[ForceApproachPick][id=%llu] rokae_cubic_spline segment %s failed: %s", idOf(context),
                name.c_str(), result.message.c_str());
  }
  return result.success;
}

// Writes to out instead of the trajectory, because the generation resamples the path and may
// return a different number of points. The caller joins the segments once all of them have
// succeeded, which leaves the input intact on failure.
bool totgSegmentTiming(const JointTrajectory& trajectory, nlohmann::json& report,
                       const ForceApproachTimingContext& context, const std::string& name, std::size_t begin,
                       std::size_t end, std::vector<JointTrajectoryPoint>& out, double velocity_scaling,
                       double acceleration_scaling)
{
  const std::string mode = kTotgResample;
  const auto statistics = segmentJointStepStats(trajectory, begin, end);
  out.clear();
  // An empty segment is a success with an empty list. That suits a missing retreat; the caller
  // separately insists on points for the approach and the suffix.
  if (begin >= end || end > trajectory.points.size())
  {
    reportSegmentTiming(report, context, mode, name, begin, end, "skipped_short", statistics, 0);
    return true;
  }
  if (end - begin == 1)
  {
    // A lone point has no interval to time and is copied with its old time, which the caller later
    // makes relative to the segment start.
    out.push_back(trajectory.points[begin]);
    reportSegmentTiming(report, context, mode, name, begin, end, "skipped_short", statistics, 1);
    return true;
  }
  auto robot_trajectory = buildSegmentRobotTrajectory(trajectory, context, begin, end);
  // The arguments are path tolerance, resampling step in seconds and smallest angle change. The
  // 0.1 s step is why the number of output points depends on the duration and not on the number of
  // input points.
  trajectory_processing::TimeOptimalTrajectoryGeneration totg(0.1, 0.1, 0.001);
  if (!totg.computeTimeStamps(*robot_trajectory, velocity_scaling, acceleration_scaling))
  {
    reportSegmentTiming(report, context, mode, name, begin, end, "totg_failed", statistics);
    return false;
  }
  moveit_msgs::msg::RobotTrajectory message;
  robot_trajectory->getRobotTrajectoryMsg(message, trajectory.joint_names);
  // The message lists the group's joints in model order; the assembled
  // trajectory keeps its own joint order.
  const auto& names = message.joint_trajectory.joint_names;
  // source[j] is the position in the message of the trajectory's joint j, and names.size() stands
  // for not found. With trajectory joints [b, a] and message joints [a, b] it becomes [1, 0], so
  // message values [0.3, 0.7] are stored as [0.7, 0.3].
  std::vector<std::size_t> source(trajectory.joint_names.size(), names.size());
  for (std::size_t j = 0; j < trajectory.joint_names.size(); ++j)
  {
    source[j] = static_cast<std::size_t>(std::find(names.begin(), names.end(), trajectory.joint_names[j]) -
                                         names.begin());
    // A joint the generation did not time has no position to command: it
    // would otherwise be sent to 0 rad.
    if (source[j] == names.size())
    {
      RCLCPP_WARN(context.logger, "[ForceApproachPick][id=%llu] totg segment %s: joint %s is not in the timed group",
                  idOf(context), name.c_str(), trajectory.joint_names[j].c_str());
      reportSegmentTiming(report, context, mode, name, begin, end, "totg_failed", statistics);
      return false;
    }
  }
  const auto reorder = [&source](const std::vector<double>& values) {
    std::vector<double> ordered(source.size(), 0.0);
    for (std::size_t j = 0; j < source.size(); ++j)
      ordered[j] = valueOr(values, source[j]);
    return ordered;
  };
  for (auto& point : message.joint_trajectory.points)
  {
    JointTrajectoryPoint ordered;
    ordered.positions = reorder(point.positions);
    ordered.velocities = reorder(point.velocities);
    ordered.accelerations = reorder(point.accelerations);
    ordered.time_from_start = point.time_from_start;
    out.push_back(std::move(ordered));
  }
  // The status separates a result that happens to keep the point count from one that changed it;
  // both are successes.
  reportSegmentTiming(report, context, mode, name, begin, end,
                      out.size() == end - begin ? "totg_ok" : "totg_resample_ok", statistics, out.size());
  return !out.empty();
}

// ---------------------------------------------------------------- assembly steps

void appendSettlePoints(ForceApproachAssembly& assembly, const ForceApproachSettings& settings)
{
  auto& points = assembly.trajectory.points;
  const std::int32_t n = settings.settle_count;
  assembly.settle_points = 0;
  if (n >= 1 && !points.empty())
  {
    const double span = std::isfinite(settings.grasp_settle_time_sec) ? std::max(settings.grasp_settle_time_sec, 0.0) : 0.0;
    // Taken by value, since reserve and push_back can move the vector's storage and would leave a
    // reference to back() dangling.
    const JointTrajectoryPoint contact = points.back();
    const double t0 = pointSeconds(contact);
    points.reserve(points.size() + static_cast<std::size_t>(n));
    for (std::int32_t i = 1; i <= n; ++i)
    {
      JointTrajectoryPoint copy = contact;
      // The i / n step puts the last copy exactly at the end of the span: contact at 2.0 s with a
      // span of 0.3 s and n = 3 gives 2.1, 2.2 and 2.3 s. With a zero span the copies share the
      // contact time until timeForceApproachSegments spaces them.
      copy.time_from_start = secondsToDurationMsg(t0 + span * i / n);
      points.push_back(std::move(copy));
    }
    assembly.settle_points = static_cast<std::size_t>(n);
  }
  else
  {
    // With nothing appended the flag raised by reset is lowered again. appendRetreatPoints raises
    // it if it adds points, so calling the two in the other order would lose that.
    assembly.rebuild_yaml = false;
  }
  assembly.settle_end = points.size();
}

// Builds the retreat by walking back over the suffix points from contact, so the arm leaves along
// the path it came in on. The copies go after settle_end, which stays unchanged and thereby marks
// where the retreat begins. If a precondition fails or no point can be walked, the trajectory is
// left as it was.
void appendRetreatPoints(ForceApproachAssembly& assembly, const ForceApproachTimingContext& context)
{
  const auto& s = *context.settings;
  const double requested = s.retreat_distance_m > 0.0 ? s.retreat_distance_m : 0.0;
  assembly.retreat_requested_m = requested;
  assembly.retreat_points = 0;
  assembly.retreat_actual_m = 0.0;
  const std::size_t a = assembly.approach_end;
  const std::size_t contact_index = assembly.suffix_last;
  auto& trajectory = assembly.trajectory;
  // Written with negations so that NaN distances are refused as well. At least one suffix point
  // must lie before the contact point, otherwise there is nothing to walk back over.
  if (!(requested > 1e-6) || !s.enable_retreat || !(contact_index > a) || contact_index >= trajectory.points.size() ||
      !context.link6_position)
    return;

  Eigen::Vector3d contact = Eigen::Vector3d::Zero();
  if (!context.link6_position(trajectory, trajectory.points[contact_index].positions, contact))
  {
    RCLCPP_WARN(context.logger, "[ForceApproachPick][id=%llu] retreat skipped: contact-point FK failed", idOf(context));
    return;
  }
  std::vector<JointTrajectoryPoint> walked;
  double actual = 0.0;
  // The test-then-decrement form visits contact_index - 1 down to and including a without an
  // unsigned index going below zero: with a = 6 and contact at 9 it visits 8, 7 and 6.
  for (std::size_t idx = contact_index; idx-- > a;)
  {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    if (!context.link6_position(trajectory, trajectory.points[idx].positions, position))
      break;
    JointTrajectoryPoint copy = trajectory.points[idx];
    // The stored velocities belong to the forward motion and would point the wrong way on the way
    // back, so the copies start from rest values.
    copy.velocities.assign(copy.positions.size(), 0.0);
    copy.accelerations.assign(copy.positions.size(), 0.0);
    walked.push_back(std::move(copy));
    // Straight-line distance from contact, not path length. The point that reaches the request is
    // kept, so the retreat can overshoot: for a request of 0.05 m and points at 0.03 m and 0.06 m,
    // both are taken and the actual distance is 0.06 m.
    actual = (position - contact).norm();
    if (actual >= requested)
      break;
  }
  assembly.retreat_actual_m = actual;
  if (walked.empty())
    return;
  // The small tolerance keeps floating-point rounding from raising the warning when the request
  // was in effect met.
  if (actual + 1e-6 < requested)
  {
    RCLCPP_WARN(context.logger,
                "[ForceApproachPick][id=%llu] retreat reached suffix start after %.4fm (< requested %.4fm); pulling "
                "back full suffix path",
                idOf(context), actual, requested);
  }
  const double span = std::isfinite(s.retreat_time_sec) ? std::max(s.retreat_time_sec, 0.001) : 0.001;
  const double t0 = trajectory.points.empty() ? 0.0 : pointSeconds(trajectory.points.back());
  const std::size_t count = walked.size();
  for (std::size_t k = 1; k <= count; ++k)
  {
    // Counting from k = 1 puts the first retreat point after the current last point instead of at
    // the same time. These times are provisional, since timeForceApproachSegments retimes the
    // segment.
    walked[k - 1].time_from_start = secondsToDurationMsg(t0 + span * static_cast<double>(k) / count);
    trajectory.points.push_back(std::move(walked[k - 1]));
  }
  assembly.retreat_points = count;
  assembly.rebuild_yaml = true;
}

// Slows a whole segment when link6 moves faster than the limit somewhere along it, and returns a
// record of what was done. The first point keeps its time and later segments are not moved, so it
// has to run before the segments are placed one after another.
nlohmann::json capSegmentLinkSpeed(JointTrajectory& trajectory, std::size_t begin, std::size_t end,
                                   double speed_limit, const Link6PositionFn& link6)
{
  nlohmann::json cap = {{"limit_mps", speed_limit}, {"applied", false}, {"scale", 1.0}, {"max_speed_mps", 0.0}};
  if (!link6 || !(speed_limit > 0.0) || isShort(trajectory, begin, end))
    return cap;
  // Sampled along the interpolated joint path (cubic through positions and
  // velocities, as a controller moves between points), not only at the points.
  constexpr int kSubsteps = 16;
  double fastest = 0.0;
  std::vector<double> q;
  for (std::size_t k = begin; k + 1 < end; ++k)
  {
    const auto& a = trajectory.points[k];
    const auto& b = trajectory.points[k + 1];
    const double h = pointSeconds(b) - pointSeconds(a);
    const std::size_t joints = std::min(a.positions.size(), b.positions.size());
    // An interval without duration gives no usable speed, as the division below would be by zero
    // or by a negative time.
    if (!(h > 1e-9) || joints == 0)
      continue;
    Eigen::Vector3d previous = Eigen::Vector3d::Zero();
    for (int i = 0; i <= kSubsteps; ++i)
    {
      const double s = static_cast<double>(i) / kSubsteps;
      q.assign(joints, 0.0);
      for (std::size_t j = 0; j < joints; ++j)
        q[j] = hermitePosition(a.positions[j], valueOr(a.velocities, j), b.positions[j], valueOr(b.velocities, j), h, s);
      Eigen::Vector3d position = Eigen::Vector3d::Zero();
      // If a sample cannot be evaluated, the segment is left unscaled and the record keeps
      // max_speed_mps at 0.0 with applied false.
      if (!link6(trajectory, q, position))
        return cap;
      // Speed is the distance between neighbouring samples over one sixteenth of the interval:
      // with h = 0.16 s each substep lasts 0.01 s, so a 2 mm step counts as 0.2 m/s.
      if (i > 0)
        fastest = std::max(fastest, (position - previous).norm() / (h / kSubsteps));
      previous = position;
    }
  }
  cap["max_speed_mps"] = fastest;
  if (fastest <= speed_limit)
    return cap;
  // One factor for the whole segment keeps its path and its velocity and
  // acceleration profile consistent: every speed falls by the same factor.
  const double factor = fastest / speed_limit;
  const double t0 = pointSeconds(trajectory.points[begin]);
  for (std::size_t k = begin; k < end; ++k)
  {
    auto& point = trajectory.points[k];
    point.time_from_start = secondsToDurationMsg(t0 + (pointSeconds(point) - t0) * factor);
    for (auto& v : point.velocities)
      v /= factor;
    for (auto& acc : point.accelerations)
      acc /= factor * factor;
  }
  cap["applied"] = true;
  cap["scale"] = factor;
  return cap;
}

// Times each segment with the chosen method, falls back to raw_floor if any of them fails, then
// caps the descent, places the segments in sequence, brings the boundary points to rest and fits
// each moving segment to the joint limits. That order matters: the joins assume rest at the
// boundaries, and the fit must see the final velocities. The index layout must be set and
// context.settings must not be null. The success result describes the chosen method, so false
// still comes with a trajectory timed by the fallback.
ForceApproachTimingResult timeForceApproachSegments(ForceApproachAssembly& assembly,
                                                    const ForceApproachTimingContext& context)
{
  const auto& s = *context.settings;
  ForceApproachTimingResult out;
  const double position_scaling = clampForceApproachScaling(s.position_velocity_scaling);
  const double force_scaling = clampForceApproachScaling(s.force_velocity_scaling);
  const double acceleration_scaling = clampForceApproachScaling(s.acceleration_scaling);
  bool known = true;
  out.mode = normalizeForceApproachTimingMode(s.trajectory_timing_mode, &known);
  const std::string& mode = out.mode;
  if (!known)
  {
    RCLCPP_WARN(context.logger, "[ForceApproachPick][id=%llu] unknown trajectory_timing_mode='%s'; using preserve_points",
                idOf(context), s.trajectory_timing_mode.c_str());
  }

  // Some methods rewrite the points in place, so when a later segment fails an earlier one may
  // already have changed. The full copy allows all of it to be undone at once.
  const ForceApproachAssembly before = assembly;
  auto& trajectory = assembly.trajectory;
  const std::size_t n_points = trajectory.points.size();

  auto& report = out.report;
  report["mode"] = mode;
  report["algorithm"] = mode == kPreservePoints ? "iterative_parabolic_time_parameterization" :
                        mode == kRawFloor       ? "joint_limit_raw_floor" :
                        mode == kCubicSpline    ? "rokae_cubic_spline" :
                                                  "time_optimal_trajectory_generation";
  report["velocity_scaling"] = {{"position", position_scaling}, {"force", force_scaling}};
  report["acceleration_scaling"] = acceleration_scaling;
  report["dt_floor_sec"] = kDtFloor;
  report["segments"] = nlohmann::json::array();

  const std::size_t a = assembly.approach_end;
  const std::size_t settle_begin = assembly.suffix_last + 1;
  const std::size_t e = assembly.settle_end;
  const auto settle_statistics = segmentJointStepStats(trajectory, settle_begin, e);

  bool approach_ok = false;
  bool suffix_ok = false;
  bool retreat_ok = false;
  bool lists_ok = true;
  if (mode != kTotgResample)
  {
    // One call shape for the three methods that keep the number of points, so the segment indices
    // stay valid from call to call. The link6 limit is used by the spline method alone.
    const auto method = [&](const std::string& name, std::size_t begin, std::size_t end, double v,
                            double link6_limit) -> bool {
      if (mode == kRawFloor)
      {
        const auto entry = rawFloorSegmentTiming(trajectory, name, begin, end, v, acceleration_scaling, context.model);
        reportSegmentTiming(report, context, mode, name, begin, end, entry["status"].get<std::string>(),
                            entry, entry["output_points"].get<std::size_t>());
        return true;
      }
      if (mode == kCubicSpline)
        return cubicSplineSegmentTiming(trajectory, report, context, name, begin, end, v, acceleration_scaling,
                                        link6_limit);
      return iptpSegmentTiming(trajectory, report, context, name, begin, end, v, acceleration_scaling);
    };
    approach_ok = method("approach", 0, a, position_scaling, s.rokae_cubic_spline_position_max_link6_velocity_mps);
    suffix_ok = method("suffix", a, settle_begin, force_scaling, s.rokae_cubic_spline_force_max_link6_velocity_mps);
    reportSegmentTiming(report, context, mode, "settle", settle_begin, e, "skipped_hold", settle_statistics);
    zeroSegmentDynamics(trajectory, settle_begin, e);
    retreat_ok =
        method("retreat", e, n_points, position_scaling, s.rokae_cubic_spline_retreat_max_link6_velocity_mps);
  }
  else
  {
    std::vector<JointTrajectoryPoint> approach;
    std::vector<JointTrajectoryPoint> suffix;
    std::vector<JointTrajectoryPoint> retreat;
    approach_ok = totgSegmentTiming(trajectory, report, context, "approach", 0, a, approach, position_scaling,
                                    acceleration_scaling);
    suffix_ok = totgSegmentTiming(trajectory, report, context, "suffix", a, settle_begin, suffix, force_scaling,
                                  acceleration_scaling);
    reportSegmentTiming(report, context, mode, "settle", settle_begin, e, "skipped_hold", settle_statistics,
                        segmentPoints(settle_begin, e));
    retreat_ok = totgSegmentTiming(trajectory, report, context, "retreat", e, n_points, retreat, position_scaling,
                                   acceleration_scaling);
    // totgSegmentTiming reports success for an empty range, so the two segments that must exist
    // are checked here. An empty retreat is allowed.
    lists_ok = !approach.empty() && !suffix.empty();
    if (approach_ok && suffix_ok && retreat_ok && lists_ok)
    {
      std::vector<JointTrajectoryPoint> points;
      points.reserve(approach.size() + suffix.size() + segmentPoints(settle_begin, e) + retreat.size());
      points.insert(points.end(), approach.begin(), approach.end());
      points.insert(points.end(), suffix.begin(), suffix.end());
      // The indices are rebuilt from the new sizes: 4 approach, 12 suffix and 3 settle points give
      // settle_first = 16, hence suffix_last = 15 and settle_end = 19. The subtraction cannot wrap
      // because neither list is empty.
      const std::size_t settle_first = points.size();
      for (std::size_t k = settle_begin; k < e && k < trajectory.points.size(); ++k)
        points.push_back(trajectory.points[k]);
      const std::size_t settle_last = points.size();
      points.insert(points.end(), retreat.begin(), retreat.end());
      trajectory.points = std::move(points);
      assembly.approach_end = approach.size();
      assembly.suffix_last = settle_first - 1;
      assembly.settle_end = settle_last;
      zeroSegmentDynamics(trajectory, settle_first, settle_last);
      assembly.rebuild_yaml = true;
    }
  }

  const bool success = approach_ok && suffix_ok && retreat_ok && lists_ok;
  report["success"] = success;
  report["approach_ok"] = approach_ok;
  report["suffix_ok"] = suffix_ok;
  report["retreat_ok"] = retreat_ok;
  out.success = success;
  std::string applied_mode = mode;
  if (!success)
  {
    // The reference named trajectory still refers to assembly.trajectory, so from here on it sees
    // the restored points.
    assembly = before;
    const auto okText = [](bool ok) { return ok ? "ok" : "failed"; };
    RCLCPP_WARN(context.logger,
                "[ForceApproachPick][id=%llu] trajectory timing failed mode=%s: approach=%s suffix=%s retreat=%s; "
                "restored pre-timing trajectory and timing it with raw_floor within the joint limits before "
                "execution",
                idOf(context), mode.c_str(), okText(approach_ok), okText(suffix_ok), okText(retreat_ok));
    // The restored points carry raw times (a retreat spread over as little
    // as 1 ms, segments back to back): they go to the arm only as any
    // other timing does, every interval long enough for the scaled joint
    // limits and every join a rest-to-rest move. raw_floor cannot fail.
    applied_mode = std::string(kRawFloor) + " (fallback)";
    // The fallback keeps its own segment list, so the entries of the failed method stay readable
    // in the main report.
    nlohmann::json fallback = {{"algorithm", "joint_limit_raw_floor"}, {"segments", nlohmann::json::array()}};
    const auto rawFloor = [&](const std::string& name, std::size_t begin, std::size_t end, double v) {
      const auto entry = rawFloorSegmentTiming(trajectory, name, begin, end, v, acceleration_scaling, context.model);
      reportSegmentTiming(fallback, context, kRawFloor, name, begin, end, entry["status"].get<std::string>(), entry,
                          entry["output_points"].get<std::size_t>());
    };
    const std::size_t restored_settle_begin = assembly.suffix_last + 1;
    rawFloor("approach", 0, assembly.approach_end, position_scaling);
    rawFloor("suffix", assembly.approach_end, restored_settle_begin, force_scaling);
    reportSegmentTiming(fallback, context, kRawFloor, "settle", restored_settle_begin, assembly.settle_end,
                        "skipped_hold", segmentJointStepStats(trajectory, restored_settle_begin, assembly.settle_end));
    zeroSegmentDynamics(trajectory, restored_settle_begin, assembly.settle_end);
    rawFloor("retreat", assembly.settle_end, trajectory.points.size(), position_scaling);
    report["fallback"] = std::move(fallback);
  }

  // Read again from the assembly, because resampling changes the indices and the point count, and
  // the earlier values would cut the segments in the wrong places.
  const std::size_t A = assembly.approach_end;
  const std::size_t S = assembly.suffix_last;
  const std::size_t E = assembly.settle_end;
  const std::size_t N = trajectory.points.size();

  // The descent into contact never runs faster than its configured speed,
  // whatever the joint-space timing allowed.
  const double descent_speed = std::isfinite(s.force_suffix_descent_speed) ?
                                   std::max(s.force_suffix_descent_speed, 1e-4) :
                                   1e-4;
  // The range ends at S + 1 so that the contact point at S is included.
  report["descent_speed_cap"] = capSegmentLinkSpeed(trajectory, A, S + 1, descent_speed, context.link6_position);

  // Segments one after the other. A join between two segments is a move from
  // rest to rest (both boundary points are zeroed below): it gets the time
  // the joint limits need for it, never less than the 0.02 s floor.
  double offset = 0.0;
  nlohmann::json joins = nlohmann::json::array();
  // Moves one segment behind the previous one; offset carries the time of the last point placed.
  // If the approach ends at 3.0 s and the join needs 0.4 s, suffix times of 0, 0.5 and 1.0 become
  // 3.4, 3.9 and 4.4. The calls must follow trajectory order, since each join starts from the
  // point just before its segment.
  const auto shiftSegmentTimes = [&](std::size_t first, std::size_t end, double velocity_scaling) {
    if (first != 0)
    {
      const double join =
          restToRestJoinSeconds(trajectory, first - 1, first, velocity_scaling, acceleration_scaling, context.model);
      joins.push_back({{"from", first - 1}, {"to", first}, {"sec", join}});
      offset += join;
    }
    // Relative to the segment's first point: a timed segment starts at 0, a
    // skipped one keeps the spacing of its own times.
    const double start = first < end ? pointSeconds(trajectory.points[first]) : 0.0;
    for (std::size_t k = first; k < end; ++k)
      trajectory.points[k].time_from_start =
          secondsToDurationMsg(pointSeconds(trajectory.points[k]) - start + offset);
    // Taken back from the stored message, so the next segment builds on the nanosecond-rounded
    // time that is really in the trajectory.
    if (end > first)
      offset = pointSeconds(trajectory.points[end - 1]);
  };
  shiftSegmentTimes(0, A, position_scaling);
  if (A < S + 1)
    shiftSegmentTimes(A, S + 1, force_scaling);
  if (S + 1 < E)
  {
    const std::size_t n = E - (S + 1);
    const double settle_time = std::isfinite(s.grasp_settle_time_sec) ? s.grasp_settle_time_sec : 0.0;
    // The configured settle time is stretched if needed so that each of the n points gets at least
    // the floor: 5 points need 0.1 s even when the setting is 0.
    const double span = std::max(kDtFloor * static_cast<double>(n), settle_time);
    const double base = offset + kDtFloor;
    // j - S runs from 1 to n, so the last point lands on base + span. With offset 5.0 s, 3 points
    // and 0.3 s of settling, base is 5.02 and the points fall at 5.12, 5.22 and 5.32 s.
    for (std::size_t j = S + 1; j < E; ++j)
      trajectory.points[j].time_from_start = secondsToDurationMsg(base + span * static_cast<double>(j - S) / n);
    offset = pointSeconds(trajectory.points[E - 1]);
  }
  if (E < N)
    shiftSegmentTimes(E, N, position_scaling);
  report["joins"] = std::move(joins);

  // The boundary points must be at rest, since the join times were computed for moves that start
  // and stop there. Without settle points S + 1 equals E and E - 1 equals S, so the list may name
  // a point twice.
  for (const std::size_t index : {std::size_t{0}, A, S, S + 1, E - 1, E, N - 1})
    zeroPointDynamics(trajectory, index);
  // The approach's last point is handled apart because A - 1 would wrap when there is no approach.
  if (A > 0)
    zeroPointDynamics(trajectory, A - 1);

  // Whatever the method wrote, the controller plays a polynomial between the
  // points: each segment is brought within its scaled limits along it, not
  // only at its points (a later segment moves by the time added).
  nlohmann::json fits = nlohmann::json::object();
  // Limits are worked out per segment because the suffix uses the force scaling and the others the
  // position scaling. The settle range is left out: its points repeat the contact position, so no
  // joint travels there.
  const auto fit = [&](const char* name, std::size_t begin, std::size_t end, double velocity_scaling) {
    if (begin < end)
    {
      const auto limits =
          trajectoryJointLimits(trajectory, context.model, velocity_scaling, acceleration_scaling, true);
      fits[name] = fitSegmentToJointLimits(trajectory, begin, end, limits, kDtFloor, true);
    }
  };
  fit("approach", 0, A, position_scaling);
  fit("suffix", A, S + 1, force_scaling);
  fit("retreat", E, N, position_scaling);
  report["played_limits"] = std::move(fits);

  RCLCPP_INFO(context.logger,
              "[ForceApproachPick][id=%llu] trajectory timing applied mode=%s: %zu pts total_time=%.3fs "
              "approach=[0,%zu) suffix=[%zu,%zu) settle=[%zu,%zu) retreat=[%zu,%zu)",
              idOf(context), applied_mode.c_str(), N, N > 0 ? pointSeconds(trajectory.points.back()) : 0.0, A, A, S + 1,
              S + 1, E, E, N);
  return out;
}

// A single forward pass that delays points following their predecessor too closely and returns how
// many it changed. Times of 0, 0.01, 0.015 and 0.06 s become 0, 0.02, 0.04 and 0.06 s, with a
// count of 2. Only times are changed.
std::size_t enforceForceApproachMinDt(JointTrajectory& trajectory, std::uint64_t request_id,
                                      const rclcpp::Logger& logger)
{
  std::size_t corrected = 0;
  double previous = 0.0;
  for (std::size_t k = 0; k < trajectory.points.size(); ++k)
  {
    auto& point = trajectory.points[k];
    double t = pointSeconds(point);
    if (k == 0)
    {
      // The first point has no predecessor, so it may start later than zero; it is reset only if
      // its time is negative or not finite.
      if (!std::isfinite(t) || t < 0.0)
      {
        point.time_from_start = secondsToDurationMsg(0.0);
        t = 0.0;
        ++corrected;
      }
    }
    else if (!std::isfinite(t) || t < previous + kDtFloor - 1e-9)
    {
      // Times are stored to the nanosecond: a point already the floor after
      // its predecessor does not count as moved by rounding.
      point.time_from_start = secondsToDurationMsg(previous + kDtFloor);
      t = pointSeconds(point);
      ++corrected;
    }
    // Holds the corrected time, so a delay carries on to the following points until a wide enough
    // gap absorbs it.
    previous = t;
  }
  if (corrected > 0)
  {
    RCLCPP_WARN(logger,
                "[ForceApproachPick][id=%llu] adjusted %zu trajectory point times to enforce minimum dt %.3fs before "
                "Rokae execution (points=%zu total_time=%.3fs)",
                static_cast<unsigned long long>(request_id), corrected, kDtFloor, trajectory.points.size(),
                trajectory.points.empty() ? 0.0 : pointSeconds(trajectory.points.back()));
  }
  return corrected;
}

}  // namespace zek_master
