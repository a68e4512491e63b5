/*
 * Solves inverse and forward kinematics for one serial chain. initialize() walks the robot model
 * from tip to base and reduces the chain to per-joint arrays of fixed offset, axis, type and
 * limits; the queries only read these arrays and keep their working data in locals. The IK entry
 * points differ just in the arguments they hand to search(), which repeats damped least-squares
 * descents using fk() for pose and Jacobian. getPositionFK() uses fkPrefix() for single links.
 * initialize() must have succeeded first: until then search() and getPositionFK() return false.
 */
#include "numeric_kinematics_plugin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <Eigen/Cholesky>
#include <rcutils/logging_macros.h>

#include "moveit/robot_model/robot_model.h"
#include "../utils/pose_msg.h"

namespace zek_kinematics
{
namespace
{
const char* const LOGNAME = "zek_kinematics.numeric";
using Clock = std::chrono::steady_clock;
using Code = moveit_msgs::msg::MoveItErrorCodes;

// Converged when position and orientation errors are below these.
constexpr double kPositionTolerance = 1e-5;
constexpr double kOrientationTolerance = 1e-5;
// Descents that make no progress for this long are restarted.
constexpr int kMaxIterationsPerDescent = 80;
constexpr double kMaxStep = 0.6;  // rad or m per iteration

double wrap(double a)
{
  a = std::fmod(a + M_PI, 2.0 * M_PI);
  if (a < 0.0)
    a += 2.0 * M_PI;
  return a - M_PI;
}

// The top three values are the position difference, the bottom three the rotation vector (axis
// times angle) that turns current into target. Both are expressed in the base frame, matching the
// row order and frame of the Jacobian from fk(). A target turned 0.1 rad about the base z axis at
// the same position gives (0, 0, 0, 0, 0, 0.1).
Eigen::Matrix<double, 6, 1> poseError(const Eigen::Isometry3d& target, const Eigen::Isometry3d& current)
{
  Eigen::Matrix<double, 6, 1> e;
  e.head<3>() = target.translation() - current.translation();
  const Eigen::AngleAxisd aa(target.linear() * current.linear().transpose());
  e.tail<3>() = aa.axis() * aa.angle();
  return e;
}

// Derives the restart seed from the exact bit patterns of pose and seed state, in a fixed order.
// Any change in how values are mixed changes which restart points a given query draws, and so
// possibly which solution it returns.
std::uint64_t hashInputs(const geometry_msgs::msg::Pose& p, const std::vector<double>& seed)
{
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    h ^= bits;
    h *= 1099511628211ULL;
    // Xor and multiply carry information only from low bits to high ones. The shift feeds high
    // bits back down; without it the low bits of the hash would never depend on the high bits of a
    // value, where doubles such as 0.5 hold all their set bits.
    h ^= h >> 29;
  };
  mix(p.position.x);
  mix(p.position.y);
  mix(p.position.z);
  mix(p.orientation.x);
  mix(p.orientation.y);
  mix(p.orientation.z);
  mix(p.orientation.w);
  for (double v : seed)
    mix(v);
  return h;
}
}  // namespace

NumericKinematicsPlugin::NumericKinematicsPlugin() = default;

bool NumericKinematicsPlugin::initialize(const std::shared_ptr<rclcpp::Node>& /*node*/,
                                         const moveit::core::RobotModel& robot_model, const std::string& group_name,
                                         const std::string& base_frame, const std::vector<std::string>& tip_frames,
                                         double search_discretization)
{
  using moveit::core::JointModel;
  storeValues(robot_model, group_name, base_frame, tip_frames, search_discretization);
  // Cleared before any check, so that a failed second initialize() leaves the solver refusing
  // queries instead of running on arrays that are partly rebuilt.
  initialized_ = false;
  const moveit::core::JointModelGroup* jmg = robot_model.getJointModelGroup(group_name);
  if (!jmg)
    return false;
  std::string why;
  if (!supportsGroup(jmg, &why))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': %s", group_name.c_str(), why.c_str());
    return false;
  }
  if (tip_frames_.size() != 1)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': the solver takes exactly one tip frame", group_name.c_str());
    return false;
  }
  bool found = false;
  const moveit::core::LinkModel* tip = robot_model.getLinkModel(tip_frames_[0], &found);
  const moveit::core::LinkModel* base = robot_model.getLinkModel(base_frame_, &found);
  // A null base is accepted when the base frame is the model frame, which need not be a link. The
  // walk below then runs up past the root link and ends with l equal to the null base.
  if (!tip || (!base && base_frame_ != robot_model.getModelFrame()))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': unknown base '%s' or tip '%s'", group_name.c_str(),
                            base_frame_.c_str(), tip_frames_[0].c_str());
    return false;
  }

  // joints from the tip up to the base
  std::vector<const JointModel*> path;
  const moveit::core::LinkModel* l = tip;
  // Each step takes the joint above the link, so the base link's own parent joint is left out.
  while (l && l != base)
  {
    path.push_back(l->getParentJointModel());
    l = l->getParentLinkModel();
  }
  if (l != base)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': tip '%s' is not below base '%s'", group_name.c_str(),
                            tip_frames_[0].c_str(), base_frame_.c_str());
    return false;
  }
  // The joints were gathered tip first, while fk() multiplies transforms from the base outwards.
  // This also fixes the order of values in seeds and solutions: base to tip.
  std::reverse(path.begin(), path.end());

  pre_.clear();
  axis_.clear();
  revolute_.clear();
  continuous_.clear();
  lower_.clear();
  upper_.clear();
  joint_names_.clear();
  link_names_.clear();
  // Collects the offsets of fixed joints until the next moving joint absorbs them. A fixed joint A
  // followed by a revolute joint B yields one entry, pre_ = A * B; fixed joints after the last
  // moving one end up in post_.
  Eigen::Isometry3d acc = Eigen::Isometry3d::Identity();
  for (const JointModel* j : path)
  {
    const Eigen::Isometry3d origin = j->getChildLinkModel()->getJointOriginTransform();
    if (j->getType() == JointModel::FIXED)
    {
      acc = acc * origin;
      continue;
    }
    // Each moving joint on the path must own exactly one variable of the group, because q holds
    // one independent value per joint. A mimic joint has no value of its own, and a joint outside
    // the group could not be set by the caller.
    if (!jmg->hasJointModel(j->getName()) || j->getMimic() ||
        (j->getType() != JointModel::REVOLUTE && j->getType() != JointModel::PRISMATIC))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': joint '%s' between base and tip is not a solvable joint of the group",
                              group_name.c_str(), j->getName().c_str());
      return false;
    }
    pre_.push_back(acc * origin);
    acc.setIdentity();
    const auto& b = j->getVariableBounds()[0];
    if (j->getType() == JointModel::REVOLUTE)
    {
      const auto* r = static_cast<const moveit::core::RevoluteJointModel*>(j);
      axis_.push_back(r->getAxis());
      revolute_.push_back(true);
      continuous_.push_back(r->isContinuous());
    }
    else
    {
      axis_.push_back(static_cast<const moveit::core::PrismaticJointModel*>(j)->getAxis());
      revolute_.push_back(false);
      continuous_.push_back(false);
    }
    // A joint without position bounds gets -pi to pi, so that random restarts have a finite
    // interval to draw from. For a joint that is not continuous, clampToBounds() enforces this
    // interval too.
    lower_.push_back(b.position_bounded_ ? b.min_position_ : -M_PI);
    upper_.push_back(b.position_bounded_ ? b.max_position_ : M_PI);
    joint_names_.push_back(j->getName());
    link_names_.push_back(j->getChildLinkModel()->getName());
  }
  post_ = acc;
  n_ = joint_names_.size();
  // Equal counts mean that the path covers every active joint of the group, so a solution vector
  // of n_ values leaves no group joint undetermined.
  if (n_ == 0 || n_ != jmg->getActiveJointModels().size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': the chain to '%s' does not hold all of the group's joints",
                            group_name.c_str(), tip_frames_[0].c_str());
    return false;
  }
  // With fixed joints beyond the last moving joint, the tip is a link of its own and gets an extra
  // entry at index n_. Otherwise the last joint's child already is the tip.
  if (link_names_.back() != tip->getName())
    link_names_.push_back(tip->getName());
  initialized_ = true;
  return true;
}

// Walks the chain once, applying the fixed offset and then the motion of each joint. Axis and
// origin are recorded before the joint moves; a rotation leaves its own axis unchanged and a slide
// does not affect the column of a prismatic joint. q must hold n_ values.
void NumericKinematicsPlugin::fk(const double* q, Eigen::Isometry3d& tip,
                                 Eigen::Matrix<double, 6, Eigen::Dynamic>* jacobian) const
{
  Eigen::Matrix<double, 3, Eigen::Dynamic> origins(3, n_), axes(3, n_);
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  for (std::size_t k = 0; k < n_; ++k)
  {
    t = t * pre_[k];
    const Eigen::Vector3d a = t.linear() * axis_[k];
    origins.col(k) = t.translation();
    axes.col(k) = a;
    if (revolute_[k])
      t.linear() = t.linear() * Eigen::AngleAxisd(q[k], axis_[k]).toRotationMatrix();
    else
      t.translation() += a * q[k];
  }
  tip = t * post_;
  if (!jacobian)
    return;
  jacobian->resize(6, static_cast<Eigen::Index>(n_));
  // The lever arms need the finished tip position, hence a second loop. A revolute column is axis
  // x (tip - origin) over the axis: about z at the origin with the tip at (1, 0, 0) it is (0, 1,
  // 0, 0, 0, 1). A prismatic joint moves the tip along its axis and does not turn it.
  const Eigen::Vector3d p = tip.translation();
  for (std::size_t k = 0; k < n_; ++k)
  {
    if (revolute_[k])
    {
      jacobian->block<3, 1>(0, k) = axes.col(k).cross(p - origins.col(k));
      jacobian->block<3, 1>(3, k) = axes.col(k);
    }
    else
    {
      jacobian->block<3, 1>(0, k) = axes.col(k);
      jacobian->block<3, 1>(3, k).setZero();
    }
  }
}

// The joint at index count is included. With three joints, count 1 applies joints 0 and 1 and
// gives the child link of joint 1; count 3 applies all of them and then post_, which gives the
// tip.
Eigen::Isometry3d NumericKinematicsPlugin::fkPrefix(const double* q, std::size_t count) const
{
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  for (std::size_t k = 0; k < n_ && k <= count; ++k)
  {
    t = t * pre_[k];
    if (revolute_[k])
      t.linear() = t.linear() * Eigen::AngleAxisd(q[k], axis_[k]).toRotationMatrix();
    else
      t.translation() += t.linear() * axis_[k] * q[k];
  }
  if (count >= n_)
    t = t * post_;
  return t;
}

// Continuous joints are wrapped, not clamped, so a descent can pass through pi and go on from -pi.
// Other joints stop at the nearer limit.
void NumericKinematicsPlugin::clampToBounds(double* q) const
{
  for (std::size_t k = 0; k < n_; ++k)
  {
    if (continuous_[k])
      q[k] = wrap(q[k]);
    else
      q[k] = std::min(std::max(q[k], lower_[k]), upper_[k]);
  }
}

// Makes a single descent from the seed. The timeout passed on has no effect here, since the clock
// is consulted only for restarts.
bool NumericKinematicsPlugin::getPositionIK(const geometry_msgs::msg::Pose& ik_pose,
                                            const std::vector<double>& ik_seed_state, std::vector<double>& solution,
                                            moveit_msgs::msg::MoveItErrorCodes& error_code,
                                            const kinematics::KinematicsQueryOptions& options) const
{
  return search(ik_pose, ik_seed_state, default_timeout_, nullptr, false, solution, IKCallbackFn(), error_code,
                options);
}

bool NumericKinematicsPlugin::searchPositionIK(const geometry_msgs::msg::Pose& ik_pose,
                                               const std::vector<double>& ik_seed_state, double timeout,
                                               std::vector<double>& solution,
                                               moveit_msgs::msg::MoveItErrorCodes& error_code,
                                               const kinematics::KinematicsQueryOptions& options) const
{
  return search(ik_pose, ik_seed_state, timeout, nullptr, true, solution, IKCallbackFn(), error_code, options);
}

bool NumericKinematicsPlugin::searchPositionIK(const geometry_msgs::msg::Pose& ik_pose,
                                               const std::vector<double>& ik_seed_state, double timeout,
                                               const std::vector<double>& consistency_limits,
                                               std::vector<double>& solution,
                                               moveit_msgs::msg::MoveItErrorCodes& error_code,
                                               const kinematics::KinematicsQueryOptions& options) const
{
  // Empty limits mean no limits; a null pointer makes search() skip both the size check and the
  // window.
  return search(ik_pose, ik_seed_state, timeout, consistency_limits.empty() ? nullptr : &consistency_limits, true,
                solution, IKCallbackFn(), error_code, options);
}

bool NumericKinematicsPlugin::searchPositionIK(const geometry_msgs::msg::Pose& ik_pose,
                                               const std::vector<double>& ik_seed_state, double timeout,
                                               std::vector<double>& solution, const IKCallbackFn& solution_callback,
                                               moveit_msgs::msg::MoveItErrorCodes& error_code,
                                               const kinematics::KinematicsQueryOptions& options) const
{
  return search(ik_pose, ik_seed_state, timeout, nullptr, true, solution, solution_callback, error_code, options);
}

bool NumericKinematicsPlugin::searchPositionIK(const geometry_msgs::msg::Pose& ik_pose,
                                               const std::vector<double>& ik_seed_state, double timeout,
                                               const std::vector<double>& consistency_limits,
                                               std::vector<double>& solution, const IKCallbackFn& solution_callback,
                                               moveit_msgs::msg::MoveItErrorCodes& error_code,
                                               const kinematics::KinematicsQueryOptions& options) const
{
  return search(ik_pose, ik_seed_state, timeout, consistency_limits.empty() ? nullptr : &consistency_limits, true,
                solution, solution_callback, error_code, options);
}

// Attempt 0 descends from the seed, later attempts from random points within the allowed ranges,
// until one converges and is accepted or the deadline passes. Of the descents that did not
// converge, the one with the smallest error is kept for callers who accept an approximate
// solution.
bool NumericKinematicsPlugin::search(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& seed,
                                     double timeout, const std::vector<double>* consistency_limits, bool restarts,
                                     std::vector<double>& solution, const IKCallbackFn& callback,
                                     moveit_msgs::msg::MoveItErrorCodes& error_code,
                                     const kinematics::KinematicsQueryOptions& options) const
{
  const auto start = Clock::now();
  error_code.val = Code::NO_IK_SOLUTION;
  if (!initialized_)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The solver is not initialized");
    return false;
  }
  if (seed.size() != n_ || (consistency_limits && consistency_limits->size() != n_))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': the seed (or consistency limits) must hold %zu values",
                            group_name_.c_str(), n_);
    error_code.val = Code::INVALID_ROBOT_STATE;
    return false;
  }
  const auto& p = ik_pose.position;
  const auto& o = ik_pose.orientation;
  // The Eigen constructor takes w first, unlike the message's field order. Any length is accepted
  // and normalized below, but a quaternion of almost zero length has no direction to normalize and
  // is refused.
  Eigen::Quaterniond q(o.w, o.x, o.y, o.z);
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !q.coeffs().allFinite() ||
      q.norm() < 1e-9)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': the target pose is not finite", group_name_.c_str());
    return false;
  }
  for (double v : seed)
    if (!std::isfinite(v))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': the seed is not finite", group_name_.c_str());
      error_code.val = Code::INVALID_ROBOT_STATE;
      return false;
    }
  Eigen::Isometry3d target(q.normalized());
  target.translation() = Eigen::Vector3d(p.x, p.y, p.z);
  // A zero, negative or non-finite timeout selects the default; a non-finite one could not be
  // converted to a clock duration.
  if (!std::isfinite(timeout) || timeout <= 0.0)
    timeout = default_timeout_;
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));

  // The generator is local, so concurrent queries share no state. Equal inputs draw the same
  // sequence of start points, but how many of them are tried still depends on the clock.
  std::mt19937_64 rng(hashInputs(ik_pose, seed));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> lo = lower_, hi = upper_;
  // Narrows the joint limits to a window around the seed. With limits -2 to 1.2, a seed of 1.0 and
  // a consistency limit of 0.5, the window is 0.5 to 1.2.
  if (consistency_limits)
    for (std::size_t k = 0; k < n_; ++k)
    {
      lo[k] = std::max(lower_[k], seed[k] - (*consistency_limits)[k]);
      hi[k] = std::min(upper_[k], seed[k] + (*consistency_limits)[k]);
    }

  Eigen::VectorXd qv(n_), trial(n_);
  Eigen::Matrix<double, 6, Eigen::Dynamic> jac(6, n_), jac_trial(6, n_);
  Eigen::Isometry3d tip, tip_trial;
  std::vector<double> best;
  double best_error = std::numeric_limits<double>::infinity();

  for (unsigned attempt = 0;; ++attempt)
  {
    if (attempt == 0)
      for (std::size_t k = 0; k < n_; ++k)
        qv[k] = seed[k];
    else
      for (std::size_t k = 0; k < n_; ++k)
        qv[k] = lo[k] + (hi[k] - lo[k]) * unit(rng);
    // A seed outside the joint limits is pulled inside first, so the first descent may start
    // beside the given seed. The consistency window is unknown to clampToBounds() and is applied
    // separately.
    clampToBounds(qv.data());
    if (consistency_limits)
      for (std::size_t k = 0; k < n_; ++k)
        qv[k] = std::min(std::max(qv[k], lo[k]), hi[k]);

    fk(qv.data(), tip, &jac);
    Eigen::Matrix<double, 6, 1> e = poseError(target, tip);
    // Squared metres and squared radians are added with equal weight, so 1 mm off counts as much
    // as 1 mrad off.
    double err = e.squaredNorm();
    double lambda = 1e-3;
    bool converged = false;
    for (int it = 0; it < kMaxIterationsPerDescent; ++it)
    {
      if (e.head<3>().norm() < kPositionTolerance && e.tail<3>().norm() < kOrientationTolerance)
      {
        converged = true;
        break;
      }
      // The descent from the seed always runs to its end (a few hundred
      // microseconds at most): a process kept off the CPU past the timeout
      // must not lose the answer next to the seed. The clock bounds the restarts.
      if (attempt > 0 && Clock::now() > deadline)
        break;
      // damped least squares: dq = J^T (J J^T + lambda I)^-1 e
      Eigen::Matrix<double, 6, 6> a = jac * jac.transpose();
      // The damping keeps this 6 x 6 matrix positive definite even where the Jacobian loses rank,
      // as in singular poses or in chains with fewer than six joints. Without it the solve could
      // yield huge or undefined steps.
      a.diagonal().array() += lambda;
      const Eigen::Matrix<double, 6, 1> y = a.ldlt().solve(e);
      Eigen::VectorXd dq = jac.transpose() * y;
      const double biggest = dq.cwiseAbs().maxCoeff();
      if (!std::isfinite(biggest))
        break;
      // The whole step is scaled, which keeps its direction: if the largest entry is 1.2, all
      // entries are halved.
      if (biggest > kMaxStep)
        dq *= kMaxStep / biggest;
      trial = qv + dq;
      // Limits are applied before the error is measured, so a step is judged by the configuration
      // that would really be kept.
      clampToBounds(trial.data());
      if (consistency_limits)
        for (std::size_t k = 0; k < n_; ++k)
          trial[k] = std::min(std::max(trial[k], lo[k]), hi[k]);
      fk(trial.data(), tip_trial, &jac_trial);
      const Eigen::Matrix<double, 6, 1> e_trial = poseError(target, tip_trial);
      const double err_trial = e_trial.squaredNorm();
      // Only steps that lower the error are taken. A rejected step leaves qv, jac and e as they
      // were, and the next pass solves the same system with more damping, which gives a shorter
      // step.
      if (err_trial < err)
      {
        qv = trial;
        tip = tip_trial;
        // jac_trial receives the old matrix, which the next fk() call overwrites; swapping avoids
        // copying it.
        jac.swap(jac_trial);
        e = e_trial;
        err = err_trial;
        lambda = std::max(lambda * 0.2, 1e-10);
      }
      else
      {
        // Starting from 1e-3, eight rejections in a row bring lambda to about 16777, above 1e4,
        // and end the descent.
        lambda *= 8.0;
        if (lambda > 1e4)
          break;  // stuck (a limit or a local minimum): restart
      }
    }

    if (converged)
    {
      solution.assign(qv.data(), qv.data() + n_);
      if (!callback)
      {
        error_code.val = Code::SUCCESS;
        return true;
      }
      // The callback accepts a solution by setting SUCCESS; error_code does not hold SUCCESS
      // beforehand. After any other code the search goes on with the next restart, if restarts are
      // allowed. A rejected solution is not stored in best.
      callback(ik_pose, solution, error_code);
      if (error_code.val == Code::SUCCESS)
        return true;
    }
    else if (err < best_error)
    {
      best_error = err;
      best.assign(qv.data(), qv.data() + n_);
    }
    // Tested after the attempt, so at least one descent is made however short the timeout.
    if (!restarts || Clock::now() > deadline)
      break;
  }

  // The approximate result respects joint limits and consistency window, but is reported as
  // SUCCESS without being passed to the callback.
  if (options.return_approximate_solution && !best.empty())
  {
    solution = best;
    error_code.val = Code::SUCCESS;
    return true;
  }
  // With restarts the loop can only be left past the deadline, hence TIMED_OUT. Either value
  // replaces whatever code a rejecting callback left behind.
  error_code.val = restarts ? Code::TIMED_OUT : Code::NO_IK_SOLUTION;
  if (!restarts)
    error_code.val = Code::NO_IK_SOLUTION;
  return false;
}

// Poses come back in the base frame, in the order of link_names. Bad joint values leave poses
// untouched, while an unknown link returns false with the poses of the links before it already
// stored.
bool NumericKinematicsPlugin::getPositionFK(const std::vector<std::string>& link_names,
                                            const std::vector<double>& joint_angles,
                                            std::vector<geometry_msgs::msg::Pose>& poses) const
{
  if (!initialized_ || joint_angles.size() != n_)
    return false;
  for (double v : joint_angles)
    if (!std::isfinite(v))
      return false;
  poses.clear();
  for (const auto& name : link_names)
  {
    auto it = std::find(link_names_.begin(), link_names_.end(), name);
    if (it == link_names_.end())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' is not on the chain of group '%s'", name.c_str(),
                              group_name_.c_str());
      return false;
    }
    const std::size_t index = static_cast<std::size_t>(it - link_names_.begin());
    // The tip is requested as n_ so that fkPrefix() applies post_. Any other link's position in
    // link_names_ equals the index of the joint that moves it.
    const Eigen::Isometry3d t = fkPrefix(joint_angles.data(), name == tip_frames_[0] ? n_ : index);
    poses.push_back(moveit::core::detail::poseToMsg(t));
  }
  return true;
}
}  // namespace zek_kinematics
