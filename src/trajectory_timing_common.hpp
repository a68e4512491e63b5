#ifndef ZEK_SRC__TRAJECTORY_TIMING_COMMON_HPP_
#define ZEK_SRC__TRAJECTORY_TIMING_COMMON_HPP_

// Pieces shared by the cubic and the quintic retimings (not installed).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <builtin_interfaces/msg/duration.hpp>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include "zek/rokae_cubic_spline_timing.hpp"
#include "zek/visibility_control.hpp"

namespace qor_robot
{
namespace timing_detail
{
/// Equal as bit patterns: tells +0 from -0 and matches a NaN with itself,
/// which is what "this value did not change" must mean for a cache.
inline bool sameBits(double a, double b)
{
  std::uint64_t x = 0, y = 0;
  std::memcpy(&x, &a, sizeof(x));
  std::memcpy(&y, &b, sizeof(y));
  return x == y;
}

/// A velocity or acceleration scaling as the retimings take it: within
/// [0.001, 1], NaN at the lower bound (std::clamp would pass NaN through into
/// every limit and duration).
inline double clampScaling(double value)
{
  if (std::isnan(value))
    return 0.001;
  return std::max(0.001, std::min(value, 1.0));
}

/// rotationAngle's own expression, for the sampling loops of the library
/// (the exported one is reached through the PLT): the same value bit for bit.
inline double rotationAngleInline(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
  // trace(A^T B) without forming the product.
  const double trace = a.cwiseProduct(b).sum();
  const double c = std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0));
  return std::acos(c);
}

/// Forward kinematics of the limited link for the samples of one evaluation.
///
/// With a caller's setter every sample starts from a fresh default state (the
/// setter may touch joints outside the group). Without one a single state is
/// reused: only the group's variables are written, so every other joint keeps
/// its default value from sample to sample.
class ZEK_PUBLIC LinkPoseSampler
{
public:
  LinkPoseSampler(const std::shared_ptr<const moveit::core::RobotModel>& model,
                  const moveit::core::JointModelGroup* group, const RobotStateSetter& setter,
                  const std::string& link_name, const std::vector<std::size_t>& group_order);
  ~LinkPoseSampler();

  /// False when the setter declined the configuration. Throws
  /// moveit::Exception("Invalid link") when the model lacks the link.
  bool sample(const std::vector<double>& joint_values, Eigen::Vector3d& translation, Eigen::Matrix3d& rotation);

  /// How far the link can move per radian of each joint of the joint vector:
  /// for any two joint vectors a and b, in exact arithmetic,
  ///   |position(a) - position(b)| <= sum_j linear[j] |a_j - b_j|,
  ///   angle(rotation(a), rotation(b)) <= sum_j angular[j] |a_j - b_j|,
  /// and no position is farther than reach from the model's origin. Lets a
  /// caller show that a link ratio stays below another one without the poses.
  struct MotionBounds
  {
    std::vector<double> linear;
    std::vector<double> angular;
    double reach = 0.0;
    /// The joints of the vector that move the link, root first.
    std::vector<std::size_t> chain;
  };
  /// Null where no such bound is known: with a setter (it may move any joint)
  /// or a chain not followed directly. Resolves the link as sample does, with
  /// the same exception when the model lacks it.
  const MotionBounds* motionBounds(std::size_t joint_count);

  /// The link's velocity per unit velocity of each joint of the joint vector
  /// at one configuration: linear[j] (m/rad) and angular[j] (the joint's
  /// world axis), zero for joints off the chain. Plain products, not the
  /// poses' bits: for bounds, with their rounding allowed for. False where
  /// motionBounds has none, or for non-finite joint values.
  bool jacobian(const std::vector<double>& joint_values, std::vector<Eigen::Vector3d>& linear,
                std::vector<Eigen::Vector3d>& angular);

  /// Poses computed so far (what the bounds save shows here).
  std::size_t poseCount() const { return pose_count_; }

private:
  void resolveChain();

  // Copies: a caller may build a sampler from temporaries (a link name
  // literal, a lambda setter) and keep it past them.
  std::shared_ptr<const moveit::core::RobotModel> model_;
  const moveit::core::JointModelGroup* group_;
  RobotStateSetter setter_;
  std::string link_name_;
  std::vector<std::size_t> group_order_;
  std::unique_ptr<moveit::core::RobotState> state_;
  std::vector<double> group_values_;
  const moveit::core::LinkModel* link_ = nullptr;
  std::vector<const moveit::core::LinkModel*> chain_;  // root to link_
  Eigen::Isometry3d pose_ = Eigen::Isometry3d::Identity();

  // Without a setter, a chain of revolute and fixed joints (no mimic joint)
  // is followed straight from the joint values, without the robot state.
  struct Step
  {
    const moveit::core::LinkModel* link = nullptr;
    bool revolute = false;
    bool origin_rotation_identity = false;  // the origin only translates
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    int unit_axis = -1;  // 0, 1, 2: the axis is exactly x, y or z
    std::size_t joint_value = 0;  // index into the joint vector, when from_joints
    bool from_joints = false;
    double fixed_value = 0.0;  // a joint outside the group keeps its default
  };
  void buildDirectChain();
  bool sampleDirect(const std::vector<double>& joint_values);
  bool direct_checked_ = false;
  bool direct_ = false;
  std::vector<Step> steps_;
  Eigen::Isometry3d root_pose_ = Eigen::Isometry3d::Identity();
  bool bounds_checked_ = false;
  std::unique_ptr<MotionBounds> bounds_;
  std::vector<Eigen::Vector3d> origins_;  // jacobian's scratch
  std::size_t pose_count_ = 0;
};

/// Bounds of how far the link moves (linear, m) and turns (angular, rad)
/// between the joint vectors a and b, in exact arithmetic, from the link's
/// velocity maps (LinkPoseSampler::jacobian) at a joint vector ref, for
/// links with motion bounds. Along the way from a to b every joint i stays
/// within u_i of ref_i; joint j's axis then turns by at most before_j (the
/// sum of u over the joints ahead of it in the chain), and its column of
/// the map (axis x offset of the link, at most rho_j = bounds.linear[j]
/// long) drifts by at most (2 before_j + u_j) rho_j + after_j (after_j: the
/// sum of rho_i u_i over the joints beyond it). So the link moves at most
/// |J_ref d| plus the sum of |d_j| times that drift, and turns at most
/// |axes_ref d| plus the sum of |d_j| before_j, d = b - a. Tight where a and
/// b are near ref; work is scratch.
/// The sums of knotMotionBound for the deviations u (all [joint]): before_j
/// of u over the joints ahead of j in the chain, after_j of rho_i u_i over
/// the joints beyond it.
inline void chainDeviationSums(const LinkPoseSampler::MotionBounds& bounds, const double* u, double* before,
                               double* after)
{
  double sum = 0.0;
  for (const std::size_t j : bounds.chain)
  {
    before[j] = sum;
    sum += u[j];
  }
  sum = 0.0;
  for (auto it = bounds.chain.rbegin(); it != bounds.chain.rend(); ++it)
  {
    after[*it] = sum;
    sum += bounds.linear[*it] * u[*it];
  }
}

/// How far joint j's column of the linear map drifts per radian it moves,
/// from chainDeviationSums.
inline double columnDrift(const LinkPoseSampler::MotionBounds& bounds, std::size_t j, const double* u,
                          const double* before, const double* after)
{
  return (2.0 * before[j] + u[j]) * bounds.linear[j] + after[j];
}

inline void knotMotionBound(const LinkPoseSampler::MotionBounds& bounds, const Eigen::Vector3d* linear_map,
                            const Eigen::Vector3d* angular_map, const double* ref, const double* a, const double* b,
                            std::vector<double>& work, double& linear, double& angular)
{
  const std::size_t joints = bounds.linear.size();
  work.resize(3 * joints);
  double* u = work.data();
  double* before = u + joints;
  double* after = before + joints;
  for (std::size_t j = 0; j < joints; ++j)
    u[j] = std::max(std::fabs(a[j] - ref[j]), std::fabs(b[j] - ref[j]));
  chainDeviationSums(bounds, u, before, after);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero(), turn = Eigen::Vector3d::Zero();
  double drift_linear = 0.0, drift_angular = 0.0, moved = 0.0;
  for (const std::size_t j : bounds.chain)
  {
    const double d = b[j] - a[j];
    velocity += linear_map[j] * d;
    turn += angular_map[j] * d;
    const double step = std::fabs(d);
    drift_linear += step * columnDrift(bounds, j, u, before, after);
    drift_angular += step * before[j];
    moved += step;
  }
  // The maps carry roundings of some 1e-15 per metre or radian.
  linear = velocity.norm() + drift_linear + 1e-9 * moved;
  angular = turn.norm() + drift_angular + 1e-9 * moved;
}

/// Velocity and acceleration limit of a trajectory joint, from the model's
/// bounds (1.0 where unbounded) times the scalings; lookups of unknown names
/// throw the model's exception.
void jointLimitsFromModel(const moveit::core::RobotModel& model, const std::string& joint_name, double& velocity,
                          double& acceleration);

/// The arm's own velocity and acceleration limits of the trajectory joints,
/// whatever a caller scales or asks for: the model's bounds; where the model
/// bounds no acceleration, the caller's acceleration limit (when it gives a
/// usable one), else 1.0 as in jointLimitsFromModel. `given` is the caller's
/// acceleration limit per joint, or empty. A caller's acceleration limit above
/// the model's is brought down to it in `given`.
void rawJointLimits(const moveit::core::RobotModel& model, const std::vector<std::string>& joint_names,
                    std::vector<double>& given, std::vector<double>& velocity, std::vector<double>& acceleration);

/// Coefficients c[0..5] (of t^0..t^5) of the motion a controller plays for
/// joint j between two points `T` seconds apart: the quintic through
/// positions, velocities and accelerations where both points carry
/// accelerations, else the cubic through positions and velocities (missing
/// velocities are 0).
void playedCoefficients(const trajectory_msgs::msg::JointTrajectoryPoint& p0,
                        const trajectory_msgs::msg::JointTrajectoryPoint& p1, std::size_t j, double T, double* c);

/// The lowest and highest position of that motion over [0, T].
void playedPositionRange(const double* c, double T, double& lowest, double& highest);

/// The largest |velocity| and |acceleration| of that motion over [0, T]: at
/// the ends and where the jerk (acceleration) or the acceleration (velocity)
/// vanishes.
void playedPeaks(const double* c, double T, double& velocity, double& acceleration);

/// Where the motion a controller plays through points [begin, end) (a
/// quintic through positions, velocities and accelerations where both ends
/// carry accelerations, else a cubic through positions and velocities, over
/// `durations`) passes a velocity or acceleration limit, the range is slowed
/// uniformly: every duration grows by the returned factor s, the velocities
/// shrink by s and the accelerations by s^2, and the times are written again
/// from the range's first time. The positions, and so the path, stay as they
/// are. Returns 1 (nothing changed) when the motion is within the limits.
double stretchIntoLimits(trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end,
                         std::vector<double>& durations, const std::vector<double>& velocity,
                         const std::vector<double>& acceleration);

/// Index of the first non-finite position as (point, joint), if any.
std::optional<std::pair<std::size_t, std::size_t>> firstNonFinitePosition(
    const trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end);

/// First pair of consecutive points (point, joint) whose position difference
/// is not finite (two finite positions near the double range can overflow).
std::optional<std::pair<std::size_t, std::size_t>> firstNonFiniteStep(
    const trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end);
std::string nonFiniteStepMessage(const std::pair<std::size_t, std::size_t>& point_and_joint);

/// Index of the first NaN or infinite entry, if any.
std::optional<std::size_t> firstNonFinite(const std::vector<double>& values);
std::string nonFiniteDurationMessage(std::size_t segment);

/// The failure message of an evaluation that saw a NaN or infinite value.
extern const char* const kNonFiniteEvaluation;

std::string emptyGroupMessage(const moveit::core::JointModelGroup& group);

/// Why the times t_0 = 0, t_k = t_(k-1) + durations[k-1] cannot be written
/// (a time beyond the int32 seconds field, or one that does not increase once
/// written at nanosecond resolution); nothing when they can.
std::optional<std::string> unwritableTimes(const std::vector<double>& durations);

}  // namespace timing_detail
}  // namespace qor_robot

#endif  // ZEK_SRC__TRAJECTORY_TIMING_COMMON_HPP_
