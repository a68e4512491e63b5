// Link6 candidates: generation families, the preparation policy, candidate
// sets and frame conversion, and the PrepareLink6Poses and
// ValidateLink6PoseCandidates services.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

#include "move_group_master_internal.hpp"
#include "move_group_master_service_call.hpp"
#include "moveit/collision_detection/collision_common.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit/robot_state/robot_state.h"
#include "tf2/exceptions.h"
#include "tf2_geometry_msgs/tf2_geometry_msgs.hpp"
#include "tf2_ros/buffer.h"

namespace zek_master
{
namespace
{
constexpr double kPi = 3.141592653589793;
// Just below a quarter turn: a tilt window never reaches the horizontal.
constexpr double kMaxWindowTilt = 1.5707953267948966;
// Upper bound, in seconds, on the wait of one transform lookup in this code. A frame that stays
// unknown for that long ends in a tf2::TransformException, which the callers turn into an error
// text.
constexpr double kTransformTimeoutSec = 2.0;

const char* const kModeMessage =
  "candidate_pose_policy.mode must be arc_only, base_side_cap, base_azimuth_adaptive_pitch, anchor_axis, "
  "recommended_only, or arc_and_recommended";

Eigen::Vector3d toEigen(const geometry_msgs::msg::Point& p)
{
  return Eigen::Vector3d(p.x, p.y, p.z);
}

// Brings an angle into -pi to pi by adding or taking away whole turns: 3.5 becomes 3.5 - 6.2832 =
// -2.7832. The ranked families use it to measure how far a yaw lies from the centre yaw, whichever
// way round is shorter.
double wrapAngle(double angle)
{
  // Infinity minus a turn is still infinity, so the first loop below would not end for it. NaN and
  // infinities go back unchanged.
  if (!std::isfinite(angle))
    return angle;
  // Taking off one turn at a time is slow for a huge angle. Near 1e17 it would not even change the
  // value, because neighbouring doubles lie further apart than a turn. The remainder does it in
  // one step and leaves the loops next to nothing to do.
  if (std::fabs(angle) > 1e6)
    angle = std::remainder(angle, 2.0 * kPi);
  while (angle > kPi)
    angle -= 2.0 * kPi;
  while (angle < -kPi)
    angle += 2.0 * kPi;
  return angle;
}

// Builds one candidate with zero roll and keeps the angles beside the quaternion made from them,
// so both describe the same rotation. Pitch and yaw are stored as passed, not wrapped, and may
// therefore lie beyond half a turn.
LinkPoseCandidate makeCandidate(const Eigen::Vector3d& position, const std::string& source, double pitch, double yaw)
{
  LinkPoseCandidate candidate;
  candidate.pose.position.x = position.x();
  candidate.pose.position.y = position.y();
  candidate.pose.position.z = position.z();
  candidate.pose.orientation = MoveGroupUtillizer::Converter::convertToQuaternionFromRPY(0.0, pitch, yaw);
  candidate.source = source;
  candidate.roll = 0.0;
  candidate.pitch = pitch;
  candidate.yaw = yaw;
  return candidate;
}

// A direction given by polar angle theta and azimuth psi: the candidate at
// t + r*d looks back along -d, and its reverse twin is turned half a turn
// about that axis.
void emitDirection(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                   const Eigen::Vector3d& position, double theta, double psi, const std::string& label,
                   bool include_reverse_yaw)
{
  // A pitch of theta + pi with yaw psi turns the tool's z axis onto -d, so it points from the
  // position to the target. For theta = 0 the position is straight above and the pitch is pi: the
  // tool looks straight down.
  candidates.push_back(makeCandidate(position, label, theta + kPi, psi));
  flags.push_back(true);
  if (include_reverse_yaw)
  {
    // Pitch pi - theta with yaw psi + pi gives the same z axis, -d, but the opposite x axis.
    // Position and approach line are unchanged; just the wrist is turned.
    candidates.push_back(makeCandidate(position, label + "_reverse_yaw", kPi - theta, psi + kPi));
    flags.push_back(true);
  }
}

// A candidate waiting to be sorted. A smaller key means a pose nearer to the reference direction,
// and so an earlier place in the output.
struct RankedCandidate
{
  LinkPoseCandidate candidate;
  double key;
};

// Input of the ranked builder. center_tilt is measured from the vertical in radians and center_yaw
// in the horizontal plane. reference has to be a unit vector, since its dot product goes into an
// arc cosine; both callers pass the direction that the two angles describe.
struct RankedGrid
{
  double center_tilt;
  double center_yaw;
  Eigen::Vector3d reference;
  std::string label;
};

// The ranked families: a window of tilts and a span of yaws around a centre
// direction, ordered by closeness to the reference direction.
void buildRankedGrid(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                     const geometry_msgs::msg::Point& target, const CandidatePlanningDefaults& settings,
                     const RankedGrid& grid)
{
  const double c = grid.center_tilt;
  const double psi0 = grid.center_yaw;
  const Eigen::Vector3d& A = grid.reference;
  const Eigen::Vector3d t = toEigen(target);
  const double radius = settings.arc_radius;
  const bool reverse = settings.include_reverse_yaw;
  const std::string reverse_label = grid.label + "_reverse_yaw";

  // A low width of zero or less puts the lower edge on the centre itself. The edge is then held at
  // the vertical: a centre of 0.5 with a width of 0.7 would give -0.2 and becomes 0.
  double low = settings.adaptive_pitch_window_low_rad > 0.0 ? c - settings.adaptive_pitch_window_low_rad : c;
  low = std::max(low, 0.0);
  double high = std::max(settings.adaptive_pitch_window_high_rad, 0.0) + c;
  high = std::min(high, kMaxWindowTilt);
  // A centre beyond the upper cap can put low above high. The span is then zero rather than
  // negative, and the tilt samples sit at low instead of running backwards.
  const double span = std::max(high - low, 0.0);
  const double yaw_span = std::max(settings.adaptive_pitch_yaw_span_rad, 0.0);
  const int ny = std::max(1, settings.yaw_branch_count);
  const int np = std::max(1, settings.pitch_sample_count);

  std::vector<RankedCandidate> ranked;
  // One place for the centre direction plus one per grid point, doubled when reverse twins are
  // wanted. The casts come before the product, so it is not formed in int.
  ranked.reserve((reverse ? 2u : 1u) * (static_cast<std::size_t>(ny) * static_cast<std::size_t>(np) + 1u));

  auto emit = [&](double q, double psi) {
    const Eigen::Vector3d d =
      Eigen::Vector3d(std::cos(psi) * std::sin(q), std::sin(psi) * std::sin(q), std::cos(q)).normalized();
    const Eigen::Vector3d position = t + radius * d;
    // The main term is the distance of the position from the line through the target along A. The
    // small angle term separates a direction from its opposite, which lie at the same distance;
    // the yaw term separates equal directions with different yaws. With radius 0.2, a tilt 0.1 rad
    // off gives 0.0001 + 0.2 * 0.0998, about 0.0201. The clamp matters because rounding can push
    // the dot product past 1, and the NaN from acos would break the sort.
    const double key = 0.001 * std::acos(std::clamp(d.dot(A), -1.0, 1.0)) + radius * d.cross(A).norm() +
                       1e-5 * std::fabs(wrapAngle(psi - psi0));
    ranked.push_back({makeCandidate(position, grid.label, q + kPi, psi), key});
    // The small extra cost places a reverse twin behind its own forward pose, yet ahead of
    // directions that are clearly further from the reference.
    if (reverse)
      ranked.push_back({makeCandidate(position, reverse_label, kPi - q, psi + kPi), key + 1e-4});
  };

  // The exact centre goes in first, because the grid need not hit it: an even number of yaws, for
  // instance, has no middle one. Its key is practically zero, so it leads the sorted list.
  emit(c, psi0);
  for (int j = 0; j < ny; ++j)
  {
    // h runs evenly from -1 to 1, so three yaws give -1, 0 and 1 times the span. A single yaw
    // stays on the centre, which also avoids dividing by ny - 1 = 0.
    const double h = settings.yaw_branch_count >= 2 ? (static_cast<double>(j) / (ny - 1) - 0.5) * 2.0 : 0.0;
    const double psi = psi0 + h * yaw_span;
    for (int i = 0; i < np; ++i)
    {
      // Tilts are spread evenly with both edges included: low 0.3, span 0.4 and three samples give
      // 0.3, 0.5 and 0.7. A single sample uses the lower edge and skips the division by zero.
      const double q = settings.pitch_sample_count >= 2 ? low + (static_cast<double>(i) / (np - 1)) * span : low;
      // This grid point is the centre, which was already emitted. The yaw difference is wrapped,
      // so a yaw a whole turn away counts as the centre too.
      if (std::fabs(q - c) < 1e-9 && std::fabs(wrapAngle(psi - psi0)) < 1e-9)
        continue;
      emit(q, psi);
    }
  }

  // A stable sort keeps poses with equal keys in the order they were emitted, so the same request
  // gives the same order on each run.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedCandidate& a, const RankedCandidate& b) { return a.key < b.key; });
  // The sort ran on a local list; its result is added behind what the caller's vectors already
  // hold, and earlier entries keep their places.
  candidates.reserve(candidates.size() + ranked.size());
  flags.reserve(flags.size() + ranked.size());
  for (auto& r : ranked)
  {
    candidates.push_back(std::move(r.candidate));
    flags.push_back(true);
  }
}

// Stores the text and returns false, which lets a check refuse its input in a single return
// statement.
bool failWith(std::string& error, const std::string& text)
{
  error = text;
  return false;
}

bool isFinitePoint(const geometry_msgs::msg::Point& p)
{
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Count checks shared by every generated family, the arc's pitch minimum
// aside; the grid limit keeps request counts from exhausting memory.
bool checkGridCounts(const CandidatePlanningDefaults& s, int min_pitch, std::string& error)
{
  if (s.yaw_branch_count < 1)
    return failWith(error, "yaw_branch_count must be positive");
  // The arc needs at least two samples because its pitch line has two ends; the other families
  // accept one. The message follows the minimum that was asked for.
  if (s.pitch_sample_count < min_pitch)
    return failWith(error, min_pitch > 1 ? "pitch_sample_count must be greater than 1" :
                                           "pitch_sample_count must be positive");
  // The product is formed in 64 bits, since two accepted int counts can overflow 32: 100000 *
  // 100000 is 10000000000. Directions are counted here, not poses, so reverse twins come on top.
  const std::int64_t directions =
    static_cast<std::int64_t>(s.yaw_branch_count) * static_cast<std::int64_t>(s.pitch_sample_count);
  if (directions > kMaxGeneratedDirections)
    return failWith(error, "yaw_branch_count * pitch_sample_count must not exceed " +
                             std::to_string(kMaxGeneratedDirections));
  return true;
}

// Turns each entry of recommended_euler_angles into one pose, appended after what result already
// holds. A bad entry stops the loop with an error that names its index; poses of earlier entries
// stay in result, so the caller has to go by the return value and not by the list.
bool appendRecommendedPoses(const nlohmann::json* policy, const geometry_msgs::msg::Point& target,
                            const CandidatePlanningDefaults& settings, LinkPosePrepareResult& result,
                            std::string& error)
{
  // A recommended mode can also come from the settings with no policy in the document. There are
  // no angles to use then, so the request is refused instead of giving an empty list.
  if (policy == nullptr || !policy->is_object() || !policy->contains("recommended_euler_angles"))
    return failWith(error, "candidate_pose_policy.recommended_euler_angles is required for recommended pose modes");
  const nlohmann::json& entries = policy->at("recommended_euler_angles");
  if (!entries.is_array() || entries.empty())
    return failWith(error, "candidate_pose_policy.recommended_euler_angles must be a non-empty array");

  std::string unit = "rad";
  // Radians apply when the unit is not given. Upper and lower case are treated alike.
  if (const auto named = MoveGroupUtillizer::JsonConverter::optionalNonEmptyString(*policy, "euler_unit"))
    unit = toLower(*named);
  if (unit != "rad" && unit != "deg")
    return failWith(error, "candidate_pose_policy.euler_unit must be rad or deg");
  const double scale = unit == "deg" ? 0.017453292519943295 : 1.0;

  const Eigen::Vector3d t = toEigen(target);
  for (std::size_t k = 0; k < entries.size(); ++k)
  {
    const nlohmann::json& entry = entries[k];
    const std::string prefix = "recommended_euler_angles[" + std::to_string(k) + "]";
    if (!entry.is_object())
      return failWith(error, prefix + " must be an object");
    // Tested before the angles are read, so that a caller who sent rotation is told which name to
    // use rather than that roll is missing.
    if (entry.contains("rotation"))
      return failWith(error, prefix + ".rotation is not accepted; use roll");
    double angles[3];
    const char* const keys[3] = {"roll", "pitch", "yaw"};
    for (int a = 0; a < 3; ++a)
    {
      std::string field_error;
      if (!readFiniteNumberField(entry, keys[a], angles[a], field_error))
        return failWith(error, prefix + "." + field_error);
    }
    const double r = angles[0] * scale;
    const double p = angles[1] * scale;
    const double y = angles[2] * scale;
    const geometry_msgs::msg::Quaternion q = MoveGroupUtillizer::Converter::convertToQuaternionFromRPY(r, p, y);
    // The third axis of the rotated tool, in the planning frame. The Eigen constructor takes w
    // first, unlike the field order of the ROS message.
    const Eigen::Vector3d z = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized() * Eigen::Vector3d::UnitZ();
    // Stepping back from the target by arc_radius along the tool's z axis makes that axis point at
    // the target. With roll pi and pitch and yaw 0, z is (0, 0, -1) and the pose lies arc_radius
    // straight above the target.
    const Eigen::Vector3d position = t - settings.arc_radius * z;

    LinkPoseCandidate candidate;
    candidate.pose.position.x = position.x();
    candidate.pose.position.y = position.y();
    candidate.pose.position.z = position.z();
    candidate.pose.orientation = q;
    candidate.source = "recommended";
    candidate.roll = r;
    candidate.pitch = p;
    candidate.yaw = y;
    result.candidates.push_back(std::move(candidate));
    result.candidate_flags.push_back(true);
  }
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// Generation families

void buildArcTopLineForYaw(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                           const geometry_msgs::msg::Point& target, double max_pitch, int pitch_count, double yaw,
                           double radius, bool include_reverse_yaw)
{
  // At least two samples, so that the step below does not divide by zero. A direct call with a
  // count of 1 therefore yields both ends of the arc.
  const int n = std::max(2, pitch_count);
  const double step = 1.0 / (n - 1);
  const Eigen::Vector3d t = toEigen(target);
  for (int i = 0; i < n; ++i)
  {
    // q runs through zero (straight above); negative q lies on the far side.
    const double q = i * step * (2.0 * max_pitch) - max_pitch;
    // With max_pitch 0.6 and five samples q takes -0.6, -0.3, 0, 0.3 and 0.6. A negative q flips
    // the sign of the sine, so one yaw covers both sides of the target in a single vertical plane.
    const Eigen::Vector3d d(std::cos(yaw) * std::sin(q), std::sin(yaw) * std::sin(q), std::cos(q));
    const Eigen::Vector3d position = t + radius * d;
    candidates.push_back(makeCandidate(position, "arc", kPi + q, yaw));
    flags.push_back(true);
    if (include_reverse_yaw)
    {
      // The same half turn about the approach axis as in emitDirection: z still points at the
      // target while x is reversed.
      candidates.push_back(makeCandidate(position, "arc_reverse_yaw", kPi - q, kPi + yaw));
      flags.push_back(true);
    }
  }
}

// Spreads directions over a cap on the sphere around the target, centred on the line from the
// target to the frame's origin. The centre comes first, then rings of growing angle. The order is
// fixed by this walk; unlike the ranked families nothing is sorted.
void buildBaseSideCapCandidates(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                                const geometry_msgs::msg::Point& target, double radius, double cap_angle,
                                int azimuth_count, int ring_count, bool include_reverse_yaw)
{
  const Eigen::Vector3d t = toEigen(target);
  Eigen::Vector3d a = -t;
  // A target at the origin has no direction back to it, and normalizing a zero vector gives
  // nothing usable. Straight up is taken instead.
  if (a.norm() < 1e-9)
    a = Eigen::Vector3d::UnitZ();
  a.normalize();
  // u1 and u2 span the plane at right angles to the axis. Crossing with the vertical fails when
  // the axis is itself vertical, as the product is then zero, so the x axis stands in for it.
  Eigen::Vector3d u1 = Eigen::Vector3d::UnitZ().cross(a);
  if (u1.norm() < 1e-9)
    u1 = Eigen::Vector3d::UnitX().cross(a);
  u1.normalize();
  const Eigen::Vector3d u2 = a.cross(u1).normalized();

  azimuth_count = std::max(1, azimuth_count);
  ring_count = std::max(1, ring_count);
  cap_angle = std::max(cap_angle, 0.0);

  // Converts a direction to polar angle and azimuth, the form emitDirection needs for its pitch
  // and yaw. The atan2 form stays accurate near the vertical, where an arc cosine loses digits.
  auto emit = [&](const Eigen::Vector3d& d) {
    const double theta = std::atan2(std::hypot(d.x(), d.y()), d.z());
    const double psi = std::atan2(d.y(), d.x());
    emitDirection(candidates, flags, t + radius * d, theta, psi, "base_side_cap", include_reverse_yaw);
  };

  // The axis is emitted once on its own and the loop starts at ring 1, because ring 0 would repeat
  // it for each azimuth. Three rings with eight azimuths give 1 + 2 * 8 = 17 directions.
  emit(a);
  for (int j = 1; j < ring_count; ++j)
  {
    // Rings are evenly spaced and the last lies on the edge of the cap: three rings with a cap of
    // 0.6 lie at 0.3 and 0.6 besides the axis. A ring_count of 1 does not enter the loop, so the
    // divisor is at least 1.
    const double theta_j = j * cap_angle / (ring_count - 1);
    for (int k = 0; k < azimuth_count; ++k)
    {
      // Divides by the count and not by count - 1: a full turn closes on itself, and the last
      // azimuth would otherwise repeat the first.
      const double phi = k * 2.0 * kPi / azimuth_count;
      const Eigen::Vector3d d =
        (std::cos(theta_j) * a + std::sin(theta_j) * (std::cos(phi) * u1 + std::sin(phi) * u2)).normalized();
      emit(d);
    }
  }
}

// Chooses the centre tilt from how far out the target lies, faces the centre yaw towards the
// frame's vertical axis and leaves sampling and ordering to buildRankedGrid.
void buildBaseAzimuthAdaptivePitchCandidates(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                                             const geometry_msgs::msg::Point& target,
                                             const CandidatePlanningDefaults& settings)
{
  const double rho = std::hypot(target.x, target.y);
  const double psi0 = std::atan2(-target.y, -target.x);
  const double near = settings.adaptive_pitch_near_distance_m;
  const double far = settings.adaptive_pitch_far_distance_m;
  // Share of the way from the near to the far distance, held between 0 and 1, so targets outside
  // that range use the nearer end's tilt. The small floor keeps the division defined for direct
  // callers who pass equal distances.
  const double s = std::clamp((rho - near) / std::max(far - near, 1e-6), 0.0, 1.0);
  // Linear blend of the two centres. With distances 0.3 and 0.7 and centres 0.2 and 0.8, a target
  // at 0.5 has s = 0.5 and a centre tilt of 0.5.
  const double c = settings.adaptive_pitch_near_center_rad +
                   s * (settings.adaptive_pitch_far_center_rad - settings.adaptive_pitch_near_center_rad);
  const Eigen::Vector3d A =
    Eigen::Vector3d(std::cos(psi0) * std::sin(c), std::sin(psi0) * std::sin(c), std::cos(c)).normalized();
  buildRankedGrid(candidates, flags, target, settings, {c, psi0, A, "base_azimuth_adaptive_pitch"});
}

// Centres the grid on the line from the target to one of two fixed anchor points, picked by the
// target's horizontal distance from the origin. A distance equal to the switch value counts as
// far.
void buildAnchorAxisCandidates(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                               const geometry_msgs::msg::Point& target, const CandidatePlanningDefaults& settings)
{
  const double rho = std::hypot(target.x, target.y);
  // Far targets are approached from the low anchor, near ones from the high.
  const double* anchor = rho >= settings.anchor_switch_distance_m ? settings.anchor_low : settings.anchor_high;
  Eigen::Vector3d a = Eigen::Vector3d(anchor[0], anchor[1], anchor[2]) - toEigen(target);
  // A target on the anchor itself gives no direction, so the approach from straight above is used.
  if (a.norm() < 1e-9)
    a = Eigen::Vector3d::UnitZ();
  a.normalize();
  const double psi0 = std::atan2(a.y(), a.x());
  // Tilt of that line from the vertical, between 0 and pi. An anchor lower than the target gives
  // more than a quarter turn, which buildRankedGrid still emits as the centre.
  const double c = std::atan2(std::hypot(a.x(), a.y()), a.z());
  buildRankedGrid(candidates, flags, target, settings, {c, psi0, a, "anchor_axis"});
}

// ---------------------------------------------------------------------------
// Preparation policy

bool readFiniteNumberField(const nlohmann::json& object, const std::string& key, double& value, std::string& error)
{
  if (!object.is_object() || !object.contains(key))
    return failWith(error, "missing field: " + key);
  const nlohmann::json& member = object.at(key);
  if (!member.is_number())
    return failWith(error, "field must be numeric: " + key);
  // The value is stored before the range test, so a number that is not finite has already replaced
  // the caller's value when the error is returned. A missing or non-numeric field leaves it as it
  // was.
  value = member.get<double>();
  // Comparing the magnitude with the largest double refuses infinity and NaN in one test, as a
  // comparison with NaN is false.
  if (std::fabs(value) <= std::numeric_limits<double>::max())
    return true;
  return failWith(error, "field must be finite: " + key);
}

// Binds the families to the free functions of this namespace, for preparation without a node.
// MoveGroupMaster fills the same table with its own members instead.
CandidateFamilies freeCandidateFamilies()
{
  CandidateFamilies families;
  families.arc_top_line_for_yaw = &buildArcTopLineForYaw;
  families.base_side_cap = &buildBaseSideCapCandidates;
  families.base_azimuth_adaptive_pitch = &buildBaseAzimuthAdaptivePitchCandidates;
  families.anchor_axis = &buildAnchorAxisCandidates;
  return families;
}

bool prepareLinkTargetPoses(const PointTransform& to_planning_frame, const geometry_msgs::msg::PointStamped& target,
                            const nlohmann::json& document, const CandidatePlanningDefaults& settings,
                            LinkPosePrepareResult& result, std::string& error)
{
  return prepareLinkTargetPoses(to_planning_frame, freeCandidateFamilies(), target, document, settings, result,
                                error);
}

// Runs a preparation in a fixed order: move the target to the planning frame, reset the result,
// settle the mode, check that mode's settings, generate. Failures before the reset leave result as
// the caller passed it; later ones leave it with success false and perhaps some poses. The
// transform callback has to fill error itself when it returns false.
bool prepareLinkTargetPoses(const PointTransform& to_planning_frame, const CandidateFamilies& families,
                            const geometry_msgs::msg::PointStamped& target, const nlohmann::json& document,
                            const CandidatePlanningDefaults& settings, LinkPosePrepareResult& result,
                            std::string& error)
{
  // Written as a negated comparison so that NaN is refused as well; a plain test for <= 0 would
  // let it through. The range checks below use the same form.
  if (!(settings.arc_radius > 0.0))
    return failWith(error, "arc_radius must be positive");
  if (!std::isfinite(settings.arc_radius))
    return failWith(error, "arc_radius must be finite");
  geometry_msgs::msg::PointStamped planning_target;
  if (!to_planning_frame(target, planning_target, error))
    return false;
  // Candidates around a point at infinity would all be at infinity too.
  if (!isFinitePoint(planning_target.point))
    return failWith(error, "target_point must be finite");

  result.target_point = planning_target;
  result.success = false;
  result.message.clear();
  result.candidates.clear();
  result.candidate_flags.clear();

  // The mode comes from the document's policy if it names one, else from the settings, else it is
  // arc_only. It is lowered before comparing, so the result reports the lower-case name.
  std::string mode = settings.generation_mode.empty() ? std::string("arc_only") : toLower(settings.generation_mode);
  const nlohmann::json* policy = nullptr;
  if (document.is_object() && document.contains("candidate_pose_policy"))
  {
    policy = &document.at("candidate_pose_policy");
    if (!policy->is_object())
      return failWith(error, "candidate_pose_policy must be an object");
    if (const auto named = MoveGroupUtillizer::JsonConverter::optionalNonEmptyString(*policy, "mode"))
      mode = toLower(*named);
  }

  // arc_and_recommended sets both arc and recommended: the arc is built in the chain below and the
  // recommended poses are added behind it. The remaining modes set one flag. workspace_anchor_axis
  // is accepted as a second name for anchor_axis.
  const bool arc = mode == "arc_only" || mode == "arc_and_recommended";
  const bool side_cap = mode == "base_side_cap";
  const bool adaptive = mode == "base_azimuth_adaptive_pitch";
  const bool anchor = mode == "anchor_axis" || mode == "workspace_anchor_axis";
  const bool recommended = mode == "recommended_only" || mode == "arc_and_recommended";
  if (!arc && !side_cap && !adaptive && !anchor && !recommended)
    return failWith(error, kModeMessage);
  result.mode = mode;

  const auto& s = settings;
  // The counts are not checked yet at this point, and recommended_only does not check them at all.
  // A negative count turned into size_t would ask for an enormous reservation, so room is reserved
  // just for counts within the limit.
  if (s.yaw_branch_count > 0 && s.pitch_sample_count > 0 &&
      static_cast<std::int64_t>(s.yaw_branch_count) * s.pitch_sample_count <= kMaxGeneratedDirections)
  {
    // An estimate to save reallocations, not a bound: a ranked family can add its centre on top,
    // and recommended poses come after. The vectors grow if needed.
    const std::size_t room = static_cast<std::size_t>(s.yaw_branch_count) *
                             static_cast<std::size_t>(s.pitch_sample_count) * (s.include_reverse_yaw ? 2u : 1u);
    result.candidates.reserve(room);
    result.candidate_flags.reserve(room);
  }

  const geometry_msgs::msg::Point& t = result.target_point.point;
  if (arc)
  {
    // The counts are checked before generating because the families do not refuse bad ones: they
    // raise low values to their own minimum and have no upper limit.
    if (!checkGridCounts(s, 2, error))
      return false;
    if (!(s.max_pitch_angle_rad > 0.0))
      return failWith(error, "max_pitch_angle_rad must be positive");
    if (!std::isfinite(s.max_pitch_angle_rad))
      return failWith(error, "max_pitch_angle_rad must be finite");
    // Yaws are spread over half a turn, since each arc already covers both sides of the target.
    // Four yaws give 0, pi/4, pi/2 and 3pi/4; one at pi would walk the first arc again from its
    // other end.
    for (int k = 0; k < s.yaw_branch_count; ++k)
      families.arc_top_line_for_yaw(result.candidates, result.candidate_flags, t, s.max_pitch_angle_rad,
                                    s.pitch_sample_count, k * kPi / s.yaw_branch_count, s.arc_radius,
                                    s.include_reverse_yaw);
  }
  else if (side_cap)
  {
    if (!checkGridCounts(s, 1, error))
      return false;
    if (!(s.base_side_cap_angle_rad >= 0.0))
      return failWith(error, "base_side_cap_angle_rad must be non-negative");
    families.base_side_cap(result.candidates, result.candidate_flags, t, s.arc_radius, s.base_side_cap_angle_rad,
                           s.yaw_branch_count, s.pitch_sample_count, s.include_reverse_yaw);
  }
  else if (adaptive)
  {
    if (!checkGridCounts(s, 1, error))
      return false;
    if (!(s.adaptive_pitch_yaw_span_rad >= 0.0))
      return failWith(error, "adaptive_pitch_yaw_span_rad must be non-negative");
    // Equal distances are refused as well, because the blend between the near and far tilt needs a
    // range to work over.
    if (!(s.adaptive_pitch_near_distance_m < s.adaptive_pitch_far_distance_m))
      return failWith(error, "adaptive_pitch_far_distance_m must be greater than adaptive_pitch_near_distance_m");
    if (!(s.adaptive_pitch_near_center_rad >= 0.0) || !(s.adaptive_pitch_far_center_rad >= 0.0))
      return failWith(error, "adaptive pitch centers must be non-negative");
    families.base_azimuth_adaptive_pitch(result.candidates, result.candidate_flags, t, s);
  }
  else if (anchor)
  {
    if (!checkGridCounts(s, 1, error))
      return false;
    if (!(s.adaptive_pitch_yaw_span_rad >= 0.0))
      return failWith(error, "adaptive_pitch_yaw_span_rad must be non-negative");
    if (!(s.anchor_switch_distance_m >= 0.0))
      return failWith(error, "anchor_switch_distance_m must be non-negative");
    families.anchor_axis(result.candidates, result.candidate_flags, t, s);
  }

  // Comes after the generated families, so in arc_and_recommended the arc poses have the lower
  // indices. A bad recommended entry fails the whole request even though the arc was built.
  if (recommended && !appendRecommendedPoses(policy, t, s, result, error))
    return false;

  result.success = !result.candidates.empty();
  result.message = result.success ? "link target poses prepared" : "no link target poses generated";
  // error receives text on success too. Callers have to test the return value, not whether error
  // is empty.
  error = result.message;
  return result.success;
}

// Rewrites the typed request as the JSON document that prepareLinkTargetPoses reads. Empty request
// fields are left out instead of being written as empty values, so the configured defaults still
// apply to them. If nothing is set, the policy key is absent altogether.
nlohmann::json candidatePolicyJsonFromPrepareRequest(const MoveGroupMaster::PrepareLink6Poses::Request& request)
{
  nlohmann::json document = nlohmann::json::object();
  document["target_point"] = {{"header", MoveGroupUtillizer::JsonConverter::headerToJson(request.target_point.header)},
                              {"point", MoveGroupUtillizer::JsonConverter::pointToJson(request.target_point.point)}};
  nlohmann::json policy = nlohmann::json::object();
  if (!request.mode.empty())
    policy["mode"] = request.mode;
  if (!request.euler_unit.empty())
    policy["euler_unit"] = request.euler_unit;
  if (!request.recommended_euler_angles.empty())
  {
    nlohmann::json angles = nlohmann::json::array();
    for (const auto& e : request.recommended_euler_angles)
      angles.push_back({{"roll", e.roll}, {"pitch", e.pitch}, {"yaw", e.yaw}});
    policy["recommended_euler_angles"] = std::move(angles);
  }
  if (!policy.empty())
    document["candidate_pose_policy"] = std::move(policy);
  return document;
}

// Lays the request's sampling values over the defaults. Zero, a negative number or NaN means not
// given, since none of them is greater than zero. options is changed in place and may be partly
// changed when the call fails, so callers should pass a copy.
bool applyPrepareOverrides(const MoveGroupMaster::PrepareLink6Poses::Request& request,
                           CandidatePlanningDefaults& options, std::string& error)
{
  if (request.yaw_count > 0)
    options.yaw_branch_count = request.yaw_count;
  if (request.pitch_count > 0)
    options.pitch_sample_count = request.pitch_count;
  // Degrees win when both forms are given: 30 degrees become 30 * pi / 180 = 0.5236 rad, and
  // max_pitch_rad is then not looked at.
  if (request.max_pitch_deg > 0.0)
    options.max_pitch_angle_rad = request.max_pitch_deg * 3.141592653589793 / 180.0;
  else if (request.max_pitch_rad > 0.0)
    options.max_pitch_angle_rad = request.max_pitch_rad;
  if (request.radius > 0.0)
    options.arc_radius = request.radius;
  // Three states are needed because a plain bool could not say "keep the default": 1 turns the
  // twins on, -1 turns them off and 0 leaves the setting alone. Other values are refused rather
  // than guessed at.
  switch (request.include_reverse_yaw)
  {
    case 1:
      options.include_reverse_yaw = true;
      break;
    case -1:
      options.include_reverse_yaw = false;
      break;
    case 0:
      break;
    default:
      return failWith(error, "include_reverse_yaw must be -1, 0, or 1");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Candidate sets and frame conversion

bool transformPointToFrame(const tf2_ros::Buffer* buffer, const std::string& reference_frame,
                           const rclcpp::Logger& logger, const geometry_msgs::msg::PointStamped& input,
                           geometry_msgs::msg::PointStamped& output, std::string& error)
{
  if (input.header.frame_id.empty())
    return failWith(error, "target_point.header.frame_id is empty");
  // A point already in the wanted frame is copied with its own stamp. This path needs no buffer,
  // so it works before tf is set up.
  if (input.header.frame_id == reference_frame)
  {
    output = input;
    output.header.frame_id = reference_frame;
    return true;
  }
  if (buffer == nullptr)
    return failWith(error, "tf buffer is not initialized");
  try
  {
    // Time zero asks for the latest transform available and not the one at the point's own stamp,
    // so an old or empty stamp does not make the lookup fail.
    const auto transform = buffer->lookupTransform(reference_frame, input.header.frame_id, tf2::TimePointZero,
                                                   tf2::durationFromSec(kTransformTimeoutSec));
    geometry_msgs::msg::PointStamped transformed;
    tf2::doTransform(input, transformed, transform);
    // The stamp is taken from the transform, because that is the moment for which the converted
    // coordinates hold. The output is assigned after the conversion has succeeded, so a failed
    // lookup leaves it untouched.
    transformed.header.stamp = transform.header.stamp;
    transformed.header.frame_id = reference_frame;
    output = transformed;
    return true;
  }
  catch (const tf2::TransformException& e)
  {
    error = "failed to transform target point from " + input.header.frame_id + " to " + reference_frame + ": " +
            e.what();
    RCLCPP_WARN(logger, "%s", error.c_str());
    return false;
  }
}

// Brings a candidate set from outside into the form that the generators produce, with poses in the
// reference frame and in the set's order. That order matters: validation later matches converted
// and original candidates by index. The result is reset first and reports success false until the
// last pose is in.
bool candidateSetToPrepareResult(const tf2_ros::Buffer* buffer, const std::string& reference_frame,
                                 const rclcpp::Logger& logger, const MoveGroupMaster::Link6PoseCandidateSet& set,
                                 LinkPosePrepareResult& result, std::string& error)
{
  result = LinkPosePrepareResult();
  if (set.header.frame_id.empty())
    return failWith(error, "candidate_set.header.frame_id is empty");
  if (set.candidates.empty())
    return failWith(error, "candidate_set.candidates is empty");

  result.target_point = set.contact_point;
  // A contact point without a frame of its own takes over the header of the set.
  if (set.contact_point.header.frame_id.empty())
  {
    result.target_point.header = set.header;
  }
  else if (set.contact_point.header.frame_id != reference_frame)
  {
    if (!transformPointToFrame(buffer, reference_frame, logger, set.contact_point, result.target_point, error))
      return false;
  }
  result.mode = set.mode.empty() ? std::string("external_candidates") : set.mode;

  const bool same_frame = set.header.frame_id == reference_frame;
  // Tested once before the loop, since each candidate there uses the buffer when the frames
  // differ.
  if (!same_frame && buffer == nullptr)
    return failWith(error, "tf buffer is not initialized");
  result.candidates.reserve(set.candidates.size());
  result.candidate_flags.reserve(set.candidates.size());
  for (const auto& message : set.candidates)
  {
    LinkPoseCandidate candidate;
    if (same_frame)
    {
      candidate.pose = message.pose;
    }
    else
    {
      try
      {
        const auto transform = buffer->lookupTransform(reference_frame, set.header.frame_id, tf2::TimePointZero,
                                                       tf2::durationFromSec(kTransformTimeoutSec));
        geometry_msgs::msg::PoseStamped in;
        in.header = set.header;
        in.pose = message.pose;
        geometry_msgs::msg::PoseStamped out;
        tf2::doTransform(in, out, transform);
        candidate.pose = out.pose;
      }
      catch (const tf2::TransformException& e)
      {
        return failWith(error, std::string("candidate pose frame transform failed: ") + e.what());
      }
    }
    // Source and angles are copied as sent; the angles are not recomputed after a frame change.
    // The goal-state check works from the pose and just reports the angles.
    candidate.source = message.source.empty() ? std::string("external") : message.source;
    candidate.roll = message.roll;
    candidate.pitch = message.pitch;
    candidate.yaw = message.yaw;
    result.candidates.push_back(std::move(candidate));
    result.candidate_flags.push_back(true);
  }
  result.success = true;
  result.message = "candidate set accepted";
  error = result.message;
  return true;
}

// Finds the transform that takes coordinates in reference_frame to the robot model's frame. For
// the model frame itself it stays the identity. An unknown frame is refused before it is looked
// up, with the identity left in to_model.
bool referenceFrameInModel(const moveit::core::RobotState& state, const std::string& reference_frame,
                           Eigen::Isometry3d& to_model, std::string& error)
{
  to_model = Eigen::Isometry3d::Identity();
  if (reference_frame == state.getRobotModel()->getModelFrame())
    return true;
  if (!state.knowsFrameTransform(reference_frame))
    return failWith(error, "reference frame '" + reference_frame + "' is not a frame of the robot model");
  // The link transforms have to be current before one is read, and updating them changes the
  // state. The argument is const, so the work is done on a copy.
  moveit::core::RobotState updated(state);
  updated.updateLinkTransforms();
  to_model = updated.getFrameTransform(reference_frame);
  return true;
}

// Rewrites the poses in place from the reference frame to the model frame, which the IK call
// expects. It must run once per list, as a second run would apply the transform again. The poses
// are untouched when the frame is unknown.
bool candidatesInModelFrame(const moveit::core::RobotState& state, const std::string& reference_frame,
                            std::vector<LinkPoseCandidate>& candidates, std::string& error)
{
  Eigen::Isometry3d to_model;
  if (!referenceFrameInModel(state, reference_frame, to_model, error))
    return false;
  // The transform is the identity here, so the poses are left exactly as they are, without
  // rounding from a needless product.
  if (reference_frame == state.getRobotModel()->getModelFrame())
    return true;
  for (auto& candidate : candidates)
  {
    const auto& p = candidate.pose.position;
    const auto& o = candidate.pose.orientation;
    // Both products are computed before the fields are written, because p and o refer to those
    // same fields. For a frame 0.5 above the model's with no rotation, z = 0.2 becomes 0.7 and the
    // orientation stays the same.
    const Eigen::Vector3d position = to_model * Eigen::Vector3d(p.x, p.y, p.z);
    const Eigen::Quaterniond orientation = Eigen::Quaterniond(to_model.linear()) * Eigen::Quaterniond(o.w, o.x, o.y, o.z);
    candidate.pose.position.x = position.x();
    candidate.pose.position.y = position.y();
    candidate.pose.position.z = position.z();
    candidate.pose.orientation.x = orientation.x();
    candidate.pose.orientation.y = orientation.y();
    candidate.pose.orientation.z = orientation.z();
    candidate.pose.orientation.w = orientation.w();
  }
  return true;
}

MoveGroupMaster::Link6PoseCandidate linkPoseCandidateToMsg(const LinkPoseCandidate& candidate)
{
  MoveGroupMaster::Link6PoseCandidate message;
  message.source = candidate.source;
  message.pose = candidate.pose;
  message.roll = candidate.roll;
  message.pitch = candidate.pitch;
  message.yaw = candidate.yaw;
  message.score = 0.0;
  return message;
}

// Packs a prepared result for the service reply. The set's header is that of the converted target,
// so poses and contact point share one frame. The candidate flags have no place in the message and
// are dropped.
MoveGroupMaster::Link6PoseCandidateSet prepareResultToCandidateSet(const LinkPosePrepareResult& prepared,
                                                                   const std::string& end_effector_link)
{
  MoveGroupMaster::Link6PoseCandidateSet set;
  set.header = prepared.target_point.header;
  set.target_link = end_effector_link.empty() ? std::string("link6") : end_effector_link;
  set.contact_point = prepared.target_point;
  set.candidates.reserve(prepared.candidates.size());
  for (const auto& candidate : prepared.candidates)
    set.candidates.push_back(linkPoseCandidateToMsg(candidate));
  set.mode = prepared.mode;
  return set;
}

// Finds which candidate a pose came from by comparing values, as the pose carries no index. The
// first match wins. No match, like an empty list, gives candidates.size(), which callers must test
// before using it as an index.
std::size_t findSelectedCandidateIndex(const std::vector<LinkPoseCandidate>& candidates,
                                       const geometry_msgs::msg::Pose& pose)
{
  for (std::size_t i = 0; i < candidates.size(); ++i)
  {
    const auto& c = candidates[i].pose;
    const double distance = std::sqrt((c.position.x - pose.position.x) * (c.position.x - pose.position.x) +
                                      (c.position.y - pose.position.y) * (c.position.y - pose.position.y) +
                                      (c.position.z - pose.position.z) * (c.position.z - pose.position.z));
    const double dot = c.orientation.x * pose.orientation.x + c.orientation.y * pose.orientation.y +
                       c.orientation.z * pose.orientation.z + c.orientation.w * pose.orientation.w;
    // The absolute value is needed because q and -q are the same rotation. For unit quaternions
    // the dot product is the cosine of half the angle between them, so 1e-6 allows about 0.0028
    // rad; the position may differ by 1e-6.
    if (distance <= 1e-6 && 1.0 - std::fabs(dot) <= 1e-6)
      return i;
  }
  return candidates.size();
}

// ---------------------------------------------------------------------------
// Goal-state checks

CandidateCheckSettings resolveCandidateCheckSettings(const MoveGroupMaster::ValidateLink6PoseCandidates::Request& request,
                                                     const CandidatePlanningDefaults& options)
{
  // Positive request values win over the planner defaults, and floors keep the outcome usable: at
  // least one attempt and at least 0.0001 s.
  CandidateCheckSettings s;
  s.check_collision = request.check_collision;
  // Collision is tested on the joint state that IK finds, so asking for the collision check
  // switches IK on as well.
  s.check_ik = request.check_ik || request.check_collision;
  s.attempts = std::max(1, request.ik_attempts > 0 ? request.ik_attempts : options.planner.goal_precheck_ik_attempts);
  // A timeout that is not finite would never end for an unreachable pose and
  // would hold the node's service group: it counts as not given.
  const bool timeout_given = request.ik_timeout_sec > 0.0 && std::isfinite(request.ik_timeout_sec);
  double timeout = timeout_given ? request.ik_timeout_sec : options.planner.goal_precheck_ik_timeout_sec;
  // The configured default can be non-finite too. It is set to zero here and lifted to the 0.0001
  // s floor below.
  if (!std::isfinite(timeout))
    timeout = 0.0;
  s.timeout_sec = std::max(timeout, 0.0001);
  s.max_contacts = request.max_contacts > 0 ? request.max_contacts : options.planner.goal_precheck_max_contacts;
  s.target_link = request.candidate_set.target_link.empty() ? options.constraints.end_effector_link :
                                                              request.candidate_set.target_link;
  return s;
}

// Compares the longest time a request could take with the limit. With 200 items, 5 attempts and
// 0.1 s the product is 100 s. The factors are doubles, so large counts cannot overflow.
bool requestWorkWithinLimit(double items, double attempts, double seconds, const std::string& what,
                            std::string& error)
{
  if (items * attempts * seconds > kMaxRequestWorkSec)
    return failWith(error, what + " must not exceed " + formatFixed(kMaxRequestWorkSec, 1) + " s");
  return true;
}

bool candidateCheckWithinLimits(const CandidateCheckSettings& settings, std::size_t candidate_count,
                                std::string& error)
{
  if (settings.attempts > kMaxCandidateCheckIkAttempts)
    return failWith(error, "ik_attempts must not exceed " + std::to_string(kMaxCandidateCheckIkAttempts));
  // The negated form refuses a NaN time-out along with one that is too long.
  if (!(settings.timeout_sec <= kMaxCandidateCheckIkTimeoutSec))
    return failWith(error, "ik_timeout_sec must not exceed " + formatFixed(kMaxCandidateCheckIkTimeoutSec, 1) + " s");
  // Only IK runs long: an unreachable candidate uses every attempt up to its
  // time-out.
  return !settings.check_ik ||
         requestWorkWithinLimit(static_cast<double>(candidate_count), settings.attempts, settings.timeout_sec,
                                "candidates * ik_attempts * ik_timeout_sec", error);
}

// Looks for one joint state that reaches the pose, lies within the joint bounds and, if asked, is
// free of collision; the first such state ends the search. Passing returns outcome without marking
// it a failure, so the defaults of CandidateCheckOutcome have to mean valid. The pose has to be in
// the model frame.
CandidateCheckOutcome checkCandidateGoalState(const planning_scene::PlanningScene& scene,
                                              const moveit::core::JointModelGroup* group,
                                              const geometry_msgs::msg::Pose& pose,
                                              const CandidateCheckSettings& settings)
{
  CandidateCheckOutcome outcome;
  if (!settings.check_ik)
    return outcome;

  bool collision_seen = false;
  for (int attempt = 0; attempt < settings.attempts; ++attempt)
  {
    // Each attempt starts from the scene's current state. The first uses it as the IK seed and so
    // favours a solution near the robot's present posture; later ones draw random positions for
    // the group to reach other solutions.
    moveit::core::RobotState state = scene.getCurrentState();
    if (attempt >= 1)
      state.setToRandomPositions(group);
    if (!state.setFromIK(group, pose, settings.target_link, settings.timeout_sec))
      continue;
    // IK sets joint values; the link transforms must follow before the state is judged.
    state.update();
    if (!state.satisfiesBounds(group))
      continue;
    if (!settings.check_collision)
      return outcome;

    collision_detection::CollisionRequest request;
    request.group_name = group->getName();
    request.distance = false;
    request.cost = false;
    // Contacts are needed just to name the colliding pair, so a limit of zero or less turns them
    // off. The count passed on is still kept at 1 or more, because a negative int would become a
    // huge size_t.
    request.contacts = settings.max_contacts > 0;
    request.max_contacts = static_cast<std::size_t>(std::max(settings.max_contacts, 1));
    request.max_contacts_per_pair = 1;
    collision_detection::CollisionResult result;
    state.updateCollisionBodyTransforms();
    scene.checkCollision(request, result, state);
    if (!result.collision)
      return outcome;
    // A collision does not end the search: another IK solution for the same pose may be free, so
    // the next attempt still runs.
    collision_seen = true;
    // The pair from the first collision that reports contacts is kept, written as "first:second".
    // Later attempts do not replace it.
    if (outcome.contact_pair.empty() && !result.contacts.empty())
    {
      const auto& pair = result.contacts.begin()->first;
      outcome.contact_pair = pair.first + ":" + pair.second;
    }
  }

  outcome.valid = false;
  // Having reached the pose at least once, even in collision, counts as a valid IK result. The
  // reason therefore tells a blocked pose from an unreachable one.
  if (collision_seen)
  {
    outcome.ik_valid = true;
    outcome.collision_free = false;
    outcome.reject_reason = "goal_state_collision";
  }
  else
  {
    outcome.ik_valid = false;
    // No state was found, so collision was not judged. It is reported as not free when the check
    // was wanted and as free when it was not.
    outcome.collision_free = !settings.check_collision;
    outcome.reject_reason = "no_ik_solution";
  }
  return outcome;
}

// Checks the candidates in order and fills the response with accepted indices, accepted candidates
// and a JSON report. request_set and converted must have the same length and order, because index
// i is used in both. Accepted candidates are copied from request_set, so the caller gets its own
// poses back and not those in the model frame.
void checkCandidateGoalStates(const planning_scene::PlanningScene& scene, const moveit::core::JointModelGroup* group,
                              const MoveGroupMaster::Link6PoseCandidateSet& request_set,
                              const LinkPosePrepareResult& converted, const CandidateCheckSettings& settings,
                              MoveGroupMaster::ValidateLink6PoseCandidates::Response& response,
                              const std::function<bool()>& stop)
{
  auto& validated = response.validated_candidate_set;
  // Copying the whole request keeps its header, contact point and target link; the candidate list
  // is then emptied and refilled with the accepted ones. A mode of arc_only comes back as
  // arc_only_validated.
  validated = request_set;
  validated.candidates.clear();
  validated.mode = request_set.mode.empty() ? std::string("validated_external_candidates") :
                                              request_set.mode + "_validated";

  nlohmann::json debug = nlohmann::json::object();
  debug["check_collision"] = settings.check_collision;
  debug["check_ik"] = settings.check_ik;
  debug["ik_attempts"] = settings.attempts;
  debug["ik_timeout_sec"] = settings.timeout_sec;
  debug["results"] = nlohmann::json::array();
  debug["target_link"] = settings.target_link;

  response.valid_indices.clear();
  bool stopped = false;
  for (std::size_t i = 0; i < converted.candidates.size(); ++i)
  {
    // Asked between candidates, so one that has begun is finished first. An empty function means
    // that there is no stop condition.
    if (stop && stop())
    {
      stopped = true;
      break;
    }
    const LinkPoseCandidate& candidate = converted.candidates[i];
    const CandidateCheckOutcome outcome = checkCandidateGoalState(scene, group, candidate.pose, settings);
    if (outcome.valid)
    {
      // The index counts positions in the caller's set. If candidates 0 and 3 of four pass, the
      // list is 0, 3 while the validated set holds them at 0 and 1.
      response.valid_indices.push_back(static_cast<std::int32_t>(i));
      validated.candidates.push_back(request_set.candidates[i]);
    }
    nlohmann::json entry = nlohmann::json::object();
    entry["collision_free"] = outcome.collision_free;
    entry["contact_pair"] = outcome.contact_pair;
    entry["ik_valid"] = outcome.ik_valid;
    entry["index"] = static_cast<std::uint64_t>(i);
    entry["pitch"] = candidate.pitch;
    entry["reject_reason"] = outcome.reject_reason;
    entry["roll"] = candidate.roll;
    entry["source"] = candidate.source;
    entry["valid"] = outcome.valid;
    entry["yaw"] = candidate.yaw;
    debug["results"].push_back(std::move(entry));
  }
  response.valid_count = static_cast<std::int32_t>(response.valid_indices.size());
  // A stopped run reports failure even when some candidates had passed. Their indices and the
  // entries written so far stay in the response.
  response.success = !stopped && response.valid_count > 0;
  response.message = stopped ? "stopped: the node is shutting down" :
                     response.success ? "valid candidate goal states found" : "no valid candidate goal states";
  response.debug_json = dumpJsonText(debug);
}

}  // namespace zek_master

// ===========================================================================
// Members of MoveGroupMaster

namespace
{
// Uses the steady clock, which does not jump when the system time is set, so the logged duration
// cannot turn negative.
std::int64_t elapsedMs(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

// Returns a copy, so overrides from one request do not leak into the node's defaults or into the
// next request.
MoveGroupMaster::CandidatePlanningDefaults MoveGroupMaster::_candidatePlanningOptions() const
{
  CandidatePlanningDefaults options = candidate_defaults_;
  options.planner.move_group_namespace = move_group_namespace_;
  return options;
}

void MoveGroupMaster::_buildArcTopLineForYaw(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                                             const geometry_msgs::msg::Point& target, double max_pitch,
                                             int pitch_count, double yaw, double radius, bool include_reverse_yaw)
{
  zek_master::buildArcTopLineForYaw(candidates, flags, target, max_pitch, pitch_count, yaw, radius,
                                    include_reverse_yaw);
}

void MoveGroupMaster::_buildBaseSideCapCandidates(std::vector<LinkPoseCandidate>& candidates,
                                                  std::vector<bool>& flags, const geometry_msgs::msg::Point& target,
                                                  double radius, double cap_angle, int azimuth_count, int ring_count,
                                                  bool include_reverse_yaw)
{
  zek_master::buildBaseSideCapCandidates(candidates, flags, target, radius, cap_angle, azimuth_count, ring_count,
                                         include_reverse_yaw);
}

void MoveGroupMaster::_buildBaseAzimuthAdaptivePitchCandidates(std::vector<LinkPoseCandidate>& candidates,
                                                               std::vector<bool>& flags,
                                                               const geometry_msgs::msg::Point& target,
                                                               const CandidatePlanningDefaults& settings)
{
  zek_master::buildBaseAzimuthAdaptivePitchCandidates(candidates, flags, target, settings);
}

void MoveGroupMaster::_buildAnchorAxisCandidates(std::vector<LinkPoseCandidate>& candidates, std::vector<bool>& flags,
                                                 const geometry_msgs::msg::Point& target,
                                                 const CandidatePlanningDefaults& settings)
{
  zek_master::buildAnchorAxisCandidates(candidates, flags, target, settings);
}

bool MoveGroupMaster::_prepareLinkTargetPoses(const geometry_msgs::msg::PointStamped& target,
                                              const nlohmann::json& document,
                                              const CandidatePlanningDefaults& settings,
                                              LinkPosePrepareResult& result, std::string& error)
{
  // The families are this node's members, so the preparation runs through
  // them as every other road of the node does.
  zek_master::CandidateFamilies families;
  families.arc_top_line_for_yaw = [this](std::vector<LinkPoseCandidate>& c, std::vector<bool>& f,
                                         const geometry_msgs::msg::Point& t, double max_pitch, int pitch_count,
                                         double yaw, double radius, bool reverse) {
    _buildArcTopLineForYaw(c, f, t, max_pitch, pitch_count, yaw, radius, reverse);
  };
  families.base_side_cap = [this](std::vector<LinkPoseCandidate>& c, std::vector<bool>& f,
                                  const geometry_msgs::msg::Point& t, double radius, double cap_angle,
                                  int azimuth_count, int ring_count, bool reverse) {
    _buildBaseSideCapCandidates(c, f, t, radius, cap_angle, azimuth_count, ring_count, reverse);
  };
  families.base_azimuth_adaptive_pitch = [this](std::vector<LinkPoseCandidate>& c, std::vector<bool>& f,
                                                const geometry_msgs::msg::Point& t,
                                                const CandidatePlanningDefaults& s) {
    _buildBaseAzimuthAdaptivePitchCandidates(c, f, t, s);
  };
  families.anchor_axis = [this](std::vector<LinkPoseCandidate>& c, std::vector<bool>& f,
                                const geometry_msgs::msg::Point& t, const CandidatePlanningDefaults& s) {
    _buildAnchorAxisCandidates(c, f, t, s);
  };
  // The free function does the work; the node adds its own target transform, which uses the tf
  // buffer and the arm reference frame. For this node that frame is the planning frame.
  return zek_master::prepareLinkTargetPoses(
    [this](const geometry_msgs::msg::PointStamped& in, geometry_msgs::msg::PointStamped& out, std::string& e) {
      return _transformPointToPlanningFrame(in, out, e);
    },
    families, target, document, settings, result, error);
}

nlohmann::json MoveGroupMaster::_candidatePolicyJsonFromPrepareRequest(const PrepareLink6Poses::Request& request) const
{
  return zek_master::candidatePolicyJsonFromPrepareRequest(request);
}

bool MoveGroupMaster::_transformPointToPlanningFrame(const geometry_msgs::msg::PointStamped& input,
                                                     geometry_msgs::msg::PointStamped& output, std::string& error)
{
  return zek_master::transformPointToFrame(tf_buffer_.get(), arm_reference_frame_, get_logger(), input, output,
                                           error);
}

MoveGroupMaster::Link6PoseCandidate MoveGroupMaster::_linkPoseCandidateToMsg(const LinkPoseCandidate& candidate) const
{
  return zek_master::linkPoseCandidateToMsg(candidate);
}

// Keeps the order of the candidates, so an index into the poses is valid for the candidates as
// well.
std::vector<geometry_msgs::msg::Pose> MoveGroupMaster::_linkPoseCandidatesToPoses(
  const std::vector<LinkPoseCandidate>& candidates) const
{
  std::vector<geometry_msgs::msg::Pose> poses;
  poses.reserve(candidates.size());
  for (const auto& candidate : candidates)
    poses.push_back(candidate.pose);
  return poses;
}

size_t MoveGroupMaster::_findSelectedCandidateIndex(const std::vector<LinkPoseCandidate>& candidates,
                                                    const geometry_msgs::msg::Pose& pose) const
{
  return zek_master::findSelectedCandidateIndex(candidates, pose);
}

// The target link is the configured end effector, with the free function's fallback when that is
// empty.
MoveGroupMaster::Link6PoseCandidateSet MoveGroupMaster::_linkPosePrepareResultToCandidateSet(
  const LinkPosePrepareResult& prepared) const
{
  return zek_master::prepareResultToCandidateSet(prepared, candidate_defaults_.constraints.end_effector_link);
}

bool MoveGroupMaster::_candidateSetToLinkPosePrepareResult(const Link6PoseCandidateSet& set,
                                                           LinkPosePrepareResult& result, std::string& error)
{
  return zek_master::candidateSetToPrepareResult(tf_buffer_.get(), arm_reference_frame_, get_logger(), set, result,
                                                 error);
}

void MoveGroupMaster::_callback_prepare_link_poses(const std::shared_ptr<PrepareLink6Poses::Request> request,
                                                   std::shared_ptr<PrepareLink6Poses::Response> response)
{
  static const char* const kName = "/zek/prepare_link6_poses";
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t id = zek_master::nextRequestId();
  const rclcpp::Logger logger = get_logger();
  if (!response)
    return;
  // The response starts out as a failure, so each early return below already carries the right
  // code; success overwrites both fields at the end.
  response->success = false;
  response->error_code = 99999;
  // Has to come before request is dereferenced below, as it answers the call when the request
  // pointer is null.
  if (zek_master::answeredNullRequest(logger, id, kName, start, request, *response))
    return;

  const auto& r = *request;
  const zek_master::LogFields fields{
    {"target", zek_master::formatPointStamped(r.target_point.header.frame_id, r.target_point.point)},
    {"mode", r.mode.empty() ? std::string("-") : r.mode},
    {"euler", (r.euler_unit.empty() ? std::string("rad") : r.euler_unit) +
                ", recommended=" + std::to_string(r.recommended_euler_angles.size())},
    {"sampling", "yaw=" + std::to_string(r.yaw_count) + ", pitch_count=" + std::to_string(r.pitch_count) +
                   ", max_pitch_deg=" + formatFixed(r.max_pitch_deg, 3) +
                   ", max_pitch_rad=" + formatFixed(r.max_pitch_rad, 3) + ", radius=" + formatFixed(r.radius, 3) +
                   ", reverse_yaw=" + std::to_string(static_cast<int>(r.include_reverse_yaw))},
  };
  zek_master::logServiceBegin(logger, id, kName, "generate link6 candidate poses", fields);

  try
  {
    LinkPosePrepareResult result;
    std::string error;
    // The overrides are applied to this local copy. The order matters: they must be in before
    // generation, which checks the merged values and not the request's alone.
    CandidatePlanningDefaults options = _candidatePlanningOptions();
    if (!zek_master::applyPrepareOverrides(r, options, error))
    {
      response->message = error;
      zek_master::logServiceEnd(logger, false, elapsedMs(start), "invalid sampling override", {{"error", error}});
      return;
    }
    const nlohmann::json document = _candidatePolicyJsonFromPrepareRequest(r);
    if (!_prepareLinkTargetPoses(r.target_point, document, options, result, error))
    {
      response->message = error;
      zek_master::logServiceEnd(logger, false, elapsedMs(start), "pose generation failed", {{"error", error}});
      return;
    }
    // The response is filled after generation has succeeded, so the failure returns above send no
    // candidates.
    response->candidate_set = _linkPosePrepareResultToCandidateSet(result);
    response->success = true;
    response->message = result.message;
    response->error_code = 1;
    zek_master::logServiceEnd(logger, true, elapsedMs(start),
                              "generated " + std::to_string(result.candidates.size()) + " candidate poses",
                              {{"mode", result.mode}});
  }
  catch (const std::exception& e)
  {
    // An exception leaving a service callback would end the node.
    response->success = false;
    response->error_code = 99999;
    // The set may already have been filled when the exception came, so it is emptied to keep a
    // failed answer from carrying poses.
    response->candidate_set = Link6PoseCandidateSet();
    response->message = std::string("pose generation failed: ") + e.what();
    zek_master::logServiceEnd(logger, false, elapsedMs(start), "pose generation failed",
                              {{"error", response->message}});
  }
}

// Runs the request through a chain of steps: poses to the arm frame, scene, joint group, settings,
// limits, poses to the model frame, then the goal checks. Each step can end the call through fail
// with its own message. Cheap refusals come before the IK work.
void MoveGroupMaster::_callback_validate_link6_pose_candidates(
  const std::shared_ptr<ValidateLink6PoseCandidates::Request> request,
  std::shared_ptr<ValidateLink6PoseCandidates::Response> response)
{
  static const char* const kName = "/zek/validate_link6_pose_candidates";
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t id = zek_master::nextRequestId();
  const rclcpp::Logger logger = get_logger();
  if (!response)
    return;
  response->success = false;
  response->valid_count = 0;
  if (zek_master::answeredNullRequest(logger, id, kName, start, request, *response))
    return;

  const auto& set = request->candidate_set;
  zek_master::logServiceBegin(
    logger, id, kName, "validate candidate goal states",
    {{"contact", zek_master::formatPointStamped(set.contact_point.header.frame_id, set.contact_point.point)},
     {"candidates", std::to_string(set.candidates.size())},
     {"target_link", set.target_link.empty() ? std::string("-") : set.target_link}});

  // Early failures leave the lists, the validated set and the report empty.
  auto fail = [&](const std::string& message, const std::string& summary, const zek_master::LogFields& fields) {
    response->success = false;
    response->valid_count = 0;
    response->valid_indices.clear();
    response->validated_candidate_set = Link6PoseCandidateSet();
    response->debug_json.clear();
    response->message = message;
    zek_master::logServiceEnd(logger, false, elapsedMs(start), summary, fields);
  };

  try
  {
    LinkPosePrepareResult converted;
    std::string error;
    if (!_candidateSetToLinkPosePrepareResult(set, converted, error))
      return fail(error, "candidate set rejected", {{"error", error}});

    std::shared_ptr<planning_scene::PlanningScene> scene;
    // A missing monitor leaves scene null and so gets the same answer as a monitor that returns no
    // scene.
    if (monitor_)
      scene = monitor_->getPlanningSceneCopy();
    if (!scene)
      return fail("planning scene unavailable", "planning scene unavailable", {});

    // The group is owned by the robot model. Keeping the shared pointer in model for the rest of
    // the call keeps the group pointer valid.
    moveit::core::RobotModelConstPtr model = move_group_ ? move_group_->getRobotModel() : nullptr;
    const moveit::core::JointModelGroup* group = model ? model->getJointModelGroup(planning_group_) : nullptr;
    if (!group)
      return fail("joint model group unavailable: " + planning_group_, "joint model group unavailable",
                  {{"group", planning_group_}});

    const CandidatePlanningDefaults options = _candidatePlanningOptions();
    const zek_master::CandidateCheckSettings settings = zek_master::resolveCandidateCheckSettings(*request, options);
    if (settings.target_link.empty())
      return fail("target_link is empty", "target link unavailable", {});
    std::string refusal;
    // Decided before the first IK call, from the settled settings and not the raw request, so
    // large defaults count against the limits as well.
    if (!zek_master::candidateCheckWithinLimits(settings, converted.candidates.size(), refusal))
      return fail(refusal, "request refused", {{"error", refusal}});

    // The candidates are in the arm reference frame; IK takes the model's.
    LinkPosePrepareResult in_model = converted;
    // in_model is a copy in the same order as set, which lets the checks use its poses for IK and
    // still return the matching original candidates.
    if (!zek_master::candidatesInModelFrame(scene->getCurrentState(), arm_reference_frame_, in_model.candidates,
                                            error))
      return fail(error, "candidate set rejected", {{"error", error}});

    // A long check does not hold the node's exit: it stops once ROS has shut
    // down or the node is being torn down.
    zek_master::checkCandidateGoalStates(
        *scene, group, set, in_model, settings, *response,
        [this, context = get_node_base_interface()->get_context()]() {
          return stopping_goal_bodies_.load() || !rclcpp::ok(context);
        });
    // Reached when the checks ran, whether or not a candidate passed; "2/5" means two of five were
    // accepted. Zero accepted is logged as a failure but keeps the report in the response.
    zek_master::logServiceEnd(
      logger, response->success, elapsedMs(start), response->message,
      {{"valid", std::to_string(response->valid_count) + "/" + std::to_string(set.candidates.size())},
       {"target_link", settings.target_link}});
  }
  catch (const std::exception& e)
  {
    // An exception leaving a service callback would end the node.
    const std::string message = std::string("candidate validation failed: ") + e.what();
    // An exception can arrive halfway through the checks with lists partly filled. fail empties
    // them, so the caller does not take a partial result for a complete one.
    fail(message, "candidate validation failed", {{"error", message}});
  }
}
