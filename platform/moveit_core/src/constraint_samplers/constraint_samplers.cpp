/*
 * Draws robot states for one joint group that meet motion constraints, either by picking joint
 * values inside tolerance windows or by picking a link pose and solving inverse kinematics for it.
 * selectDefaultSampler builds a sampler from a scene, a group name and a constraint message, and
 * hands it out only once configure has succeeded. sample then starts from a copy of the reference
 * state and tries up to max_attempts candidates, asking the optional group validity callback
 * before accepting one. Both samplers share the scene, the joint group and the random generator of
 * the base class, and sample refuses to run until configure has set is_valid_.
 */
#include <cmath>
#include <limits>

#include <rcutils/logging_macros.h>

#include "moveit/constraint_samplers/constraint_sampler.h"
#include "moveit/constraint_samplers/default_constraint_samplers.h"

namespace constraint_samplers
{
namespace
{
const char* const LOGNAME = "moveit_constraint_samplers";

// Seeds a sampler's rng_ from a throwaway generator, so that separate samplers do not replay one
// fixed sequence. The draw stays between 0 and the largest int, so the cast to an unsigned 32-bit
// value cannot change it.
std::uint32_t freshSeed()
{
  random_numbers::RandomNumberGenerator seeder;
  return static_cast<std::uint32_t>(seeder.uniformInteger(0, std::numeric_limits<int>::max()));
}
}  // namespace

// A null scene is accepted and leaves jmg_ null. The failure shows up later, when configure tests
// jmg_ and returns false.
ConstraintSampler::ConstraintSampler(const planning_scene::PlanningSceneConstPtr& scene, const std::string& group_name)
  : scene_(scene)
  , group_name_(group_name)
  , jmg_(scene ? scene->getRobotModel()->getJointModelGroup(group_name) : nullptr)
  , rng_(freshSeed())
{
}

ConstraintSampler::~ConstraintSampler() = default;

// ------------------------------------------------------------------ joints
bool JointConstraintSampler::configure(const moveit_msgs::msg::Constraints& constr)
{
  // Each message is first turned into a JointConstraint, which resolves the variable and checks
  // the numbers. A single bad one rejects the whole request. Windows from an earlier configure may
  // then still sit in bounds_, but sample stops at is_valid_ and does not use them.
  std::vector<kinematic_constraints::JointConstraint> jc;
  if (!jmg_)
    return is_valid_ = false;
  for (const auto& m : constr.joint_constraints)
  {
    kinematic_constraints::JointConstraint c(scene_->getRobotModel());
    if (!c.configure(m))
      return is_valid_ = false;
    jc.push_back(c);
  }
  return configure(jc);
}

// Reduces the constraints to one window per group variable and lists the remaining variables in
// unconstrained_. Earlier results are dropped first, so a sampler can be configured again.
// is_valid_ turns true only at the very end, so each early return leaves the sampler refusing to
// sample.
bool JointConstraintSampler::configure(const std::vector<kinematic_constraints::JointConstraint>& jc)
{
  is_valid_ = false;
  bounds_.clear();
  unconstrained_.clear();
  first_ = true;
  if (!jmg_)
    return false;
  const auto& names = jmg_->getVariableNames();
  std::vector<bool> constrained(names.size(), false);
  for (const auto& c : jc)
  {
    if (!c.enabled())
      continue;
    // gi is the variable's place in the group's own list, the order that values_ follows in
    // sample. It is not an index into the full robot state.
    int gi = -1;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == c.getJointVariableName())
        gi = static_cast<int>(i);
    if (gi < 0)
      continue;  // a joint outside the group is left to the constraint check
    const moveit::core::VariableBounds& b = c.getJointModel()->getVariableBounds(c.getJointVariableName());
    // The window is the tolerance band cut to the joint's limits. With a target of 1.9, tolerances
    // of 0.3 and an upper limit of 2.0, lo is 1.6 and hi is cut from 2.2 to 2.0. An unbounded
    // variable keeps the full band.
    double lo = c.getDesiredJointPosition() - c.getJointToleranceBelow();
    double hi = c.getDesiredJointPosition() + c.getJointToleranceAbove();
    if (b.position_bounded_)
    {
      lo = std::max(lo, b.min_position_);
      hi = std::min(hi, b.max_position_);
    }
    if (lo > hi + 1e-12)
    {
      RCUTILS_LOG_WARN_NAMED(LOGNAME, "Joint constraint on '%s' lies outside the joint's bounds",
                             c.getJointVariableName().c_str());
      return false;
    }
    // several constraints on one variable intersect
    bool merged = false;
    for (auto& w : bounds_)
      if (w.group_index == gi)
      {
        // Windows [0.0, 1.0] and [0.8, 1.4] shrink to [0.8, 1.0]. Windows [0.0, 0.2] and [0.5,
        // 0.9] would give min 0.5 above max 0.2, and the request is refused. The 1e-12 slack keeps
        // rounding from rejecting windows that just touch.
        w.min = std::max(w.min, lo);
        w.max = std::min(w.max, hi);
        if (w.min > w.max + 1e-12)
          return false;
        // The centre must be set after the window has shrunk, since the old one may now lie
        // outside. It follows the constraint merged last: a target of 1.1 in [0.8, 1.0] becomes
        // 1.0.
        w.center = std::max(w.min, std::min(c.getDesiredJointPosition(), w.max));
        merged = true;
      }
    if (!merged)
      bounds_.push_back(Window{ gi, lo, hi, std::max(lo, std::min(c.getDesiredJointPosition(), hi)) });
    constrained[gi] = true;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!constrained[i])
      unconstrained_.push_back(static_cast<int>(i));
  // Without a window there is nothing to enforce, as when the constraints name only joints of
  // other groups, so the sampler reports that it does not apply.
  if (bounds_.empty())
    return false;
  is_valid_ = true;
  return true;
}

// Writes candidates straight into state, so after a false return from the loop state holds the
// last rejected candidate, not its old content. With max_attempts at zero it returns false with
// state equal to the reference.
bool JointConstraintSampler::sample(moveit::core::RobotState& state, const moveit::core::RobotState& reference_state,
                                    unsigned int max_attempts)
{
  if (!is_valid_)
    return false;
  if (&state != &reference_state)
    state.setVariablePositions(reference_state.getVariablePositions());
  std::vector<double> random_values;
  for (unsigned int attempt = 0; attempt < max_attempts; ++attempt)
  {
    // Values are read back on each pass so that values_ has the group's size and order before
    // single entries are replaced.
    state.copyJointGroupPositions(jmg_, values_);
    // The centre is tried at most once per configure, not once per call, because first_ is a
    // member and is cleared here. On that try the unconstrained variables keep their reference
    // values.
    const bool center = center_first_ && first_;
    first_ = false;
    if (!unconstrained_.empty() && !center)
    {
      // The group call draws a value for all its variables, but only the unconstrained ones are
      // taken over. The others must come from their windows below.
      jmg_->getVariableRandomPositions(rng_, random_values);
      for (int i : unconstrained_)
        values_[i] = random_values[i];
    }
    for (const auto& w : bounds_)
      values_[w.group_index] = center ? w.center : rng_.uniformReal(w.min, w.max);
    state.setJointGroupPositions(jmg_, values_);
    // Link transforms have to be refreshed before the callback runs, or it would judge the new
    // joint values with old link poses.
    state.update();
    if (!group_state_validity_callback_ || group_state_validity_callback_(&state, jmg_, values_.data()))
      return true;
  }
  return false;
}

const std::string& JointConstraintSampler::getName() const
{
  static const std::string name = "JointConstraintSampler";
  return name;
}

// ------------------------------------------------------------------ IK
bool IKConstraintSampler::configure(const moveit_msgs::msg::Constraints& constr)
{
  // Everything derived from an earlier request is dropped before the first check, so no old
  // constraint survives a failed call. Setting first_ again makes the next sample start from the
  // centre pose.
  is_valid_ = false;
  position_.reset();
  orientation_.reset();
  link_name_.clear();
  first_ = true;
  ik_successes_ = 0;
  if (!jmg_ || !scene_)
    return false;
  if (!jmg_->getSolverInstance())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s' has no kinematics solver", group_name_.c_str());
    return false;
  }
  // One IK call solves for one link pose, so at most one constraint of each kind can be combined
  // into a target.
  if (constr.position_constraints.size() > 1 || constr.orientation_constraints.size() > 1)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "IK sampling handles one position and one orientation constraint");
    return false;
  }
  // Frames that are not robot links are looked up in the scene during configure, and the
  // constraints keep the resulting pose. If such a frame moves later, the sampler must be
  // configured again.
  const kinematic_constraints::FrameResolverFn resolver = scene_->getFrameResolver();
  const auto& model = scene_->getRobotModel();
  if (!constr.position_constraints.empty())
  {
    position_ = std::make_shared<kinematic_constraints::PositionConstraint>(model);
    if (!position_->configure(constr.position_constraints[0], resolver))
      return false;
    link_name_ = position_->getLinkModel()->getName();
  }
  if (!constr.orientation_constraints.empty())
  {
    orientation_ = std::make_shared<kinematic_constraints::OrientationConstraint>(model);
    if (!orientation_->configure(constr.orientation_constraints[0], resolver))
      return false;
    // Both constraints feed a single target pose, so they must name the same link. The test is
    // skipped when there is no position constraint, because link_name_ is still empty then.
    if (!link_name_.empty() && link_name_ != orientation_->getLinkModel()->getName())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position and orientation constraints name different links");
      return false;
    }
    link_name_ = orientation_->getLinkModel()->getName();
  }
  if (link_name_.empty())
    return false;
  // The link is refused only when both tests fail: the group cannot be set by IK for it and moving
  // the group does not move it either.
  if (!jmg_->canSetStateFromIK(link_name_) && !jmg_->isLinkUpdated(link_name_))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' is not moved by group '%s'", link_name_.c_str(), group_name_.c_str());
    return false;
  }
  is_valid_ = true;
  return true;
}

// Builds one target pose for the link in the model frame. It reads first_ but leaves clearing it
// to sample, so a false return keeps the centre try pending.
bool IKConstraintSampler::samplePose(const moveit::core::RobotState& reference, Eigen::Isometry3d& pose)
{
  const bool center = first_;
  Eigen::Matrix3d rotation;
  if (orientation_)
  {
    // For a constraint given relative to a link, the desired rotation depends on where that link
    // is in the reference state.
    const Eigen::Matrix3d desired = orientation_->getDesiredRotationInModelFrame(reference);
    if (center)
      rotation = desired;
    else if (orientation_->getParameterizationType() == moveit_msgs::msg::OrientationConstraint::ROTATION_VECTOR)
    {
      // Tolerances bound the three components of a rotation vector, whose length is the angle and
      // whose direction is the axis. Multiplying on the right of desired matches
      // OrientationConstraint::decide, which measures desired transposed times current.
      const Eigen::Vector3d rv(rng_.uniformReal(-orientation_->getXAxisTolerance(), orientation_->getXAxisTolerance()),
                               rng_.uniformReal(-orientation_->getYAxisTolerance(), orientation_->getYAxisTolerance()),
                               rng_.uniformReal(-orientation_->getZAxisTolerance(), orientation_->getZAxisTolerance()));
      const double angle = rv.norm();
      // A near-zero vector has no usable direction, and dividing by its length would give NaN, so
      // the desired rotation is used as it is.
      rotation = angle > 1e-12 ? Eigen::Matrix3d(desired * Eigen::AngleAxisd(angle, rv / angle)) : desired;
    }
    else
    {
      // The angles are applied in x, y, z order on the right of desired, the same convention that
      // decide uses to take the rotation apart again.
      const double a = rng_.uniformReal(-orientation_->getXAxisTolerance(), orientation_->getXAxisTolerance());
      const double b = rng_.uniformReal(-orientation_->getYAxisTolerance(), orientation_->getYAxisTolerance());
      const double c = rng_.uniformReal(-orientation_->getZAxisTolerance(), orientation_->getZAxisTolerance());
      rotation = desired * (Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()) *
                            Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()) *
                            Eigen::AngleAxisd(c, Eigen::Vector3d::UnitZ()))
                               .toRotationMatrix();
    }
  }
  else
  {
    // Four independent Gaussian values, once normalised, give a uniformly distributed rotation.
    // This also happens on the first try, since no orientation constraint means there is no centre
    // to prefer. The identity covers a draw too short to normalise.
    const Eigen::Quaterniond q(rng_.gaussian01(), rng_.gaussian01(), rng_.gaussian01(), rng_.gaussian01());
    rotation = q.norm() > 1e-9 ? q.normalized().toRotationMatrix() : Eigen::Matrix3d::Identity();
  }
  Eigen::Vector3d point;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  if (position_)
  {
    const auto regions = position_->getRegionsInModelFrame(reference);
    // With several regions one is picked at random, each equally likely whatever its size. This
    // holds for the centre try too.
    const std::size_t k = regions.size() == 1 ? 0 : static_cast<std::size_t>(rng_.uniformInteger(0, regions.size() - 1));
    point = center ? regions[k].pose.translation() :
                     regions[k].samplePoint(rng_.uniform01(), rng_.uniform01(), rng_.uniform01());
    offset = position_->getLinkOffset();
  }
  else
    point = reference.getGlobalLinkTransform(link_name_).translation();
  pose = Eigen::Isometry3d::Identity();
  pose.linear() = rotation;
  // The region constrains the offset point, while IK needs the link origin, so the rotated offset
  // is taken off. With no rotation, a point at (0.5, 0, 0.8) and an offset of (0, 0, 0.1) put the
  // origin at (0.5, 0, 0.7).
  pose.translation() = point - rotation * offset;
  return pose.matrix().allFinite();
}

// Each attempt draws a pose, solves IK, then checks the constraints and the callback on the solved
// state. state is overwritten along the way, so its content is meaningful only after a true
// return.
bool IKConstraintSampler::sample(moveit::core::RobotState& state, const moveit::core::RobotState& reference_state,
                                 unsigned int max_attempts)
{
  if (!is_valid_)
    return false;
  if (&state != &reference_state)
    state.setVariablePositions(reference_state.getVariablePositions());
  // The copy keeps link frames and the fallback position steady while state changes between
  // attempts, even when the caller passes one object for both arguments. It is updated because
  // samplePose reads its link transforms.
  moveit::core::RobotState reference(reference_state);
  reference.update();
  // The timeout goes to each setFromIK call, so the total time can grow with max_attempts.
  const double timeout = ik_timeout_ > 0.0 ? ik_timeout_ : jmg_->getDefaultIKTimeout();
  for (unsigned int attempt = 0; attempt < max_attempts; ++attempt)
  {
    Eigen::Isometry3d pose;
    // The flag is saved before it is cleared below, because samplePose needs the member and the
    // choice of IK seed needs its old value. It persists across calls, so a second sample call
    // starts with a random seed.
    const bool first = first_;
    if (!samplePose(reference, pose))
      return false;
    first_ = false;
    // The first try is seeded by the reference state, later ones at random
    // so that IK can leave a bad basin.
    if (!first)
      state.setToRandomPositions(jmg_, rng_);
    if (!state.setFromIK(jmg_, pose, link_name_, timeout))
      continue;
    // Counts IK solutions, including those that the checks below go on to reject.
    ++ik_successes_;
    // decide takes a const state and reads link transforms from it, so they must be current. The
    // recheck matters because the target came from the reference state: if a constraint's frame is
    // itself a link the group moves, the solution has shifted that frame too.
    state.update();
    if ((position_ && !position_->decide(state).satisfied) || (orientation_ && !orientation_->decide(state).satisfied))
      continue;
    std::vector<double> values;
    state.copyJointGroupPositions(jmg_, values);
    if (group_state_validity_callback_ && !group_state_validity_callback_(&state, jmg_, values.data()))
      continue;
    return true;
  }
  return false;
}

const std::string& IKConstraintSampler::getName() const
{
  static const std::string name = "IKConstraintSampler";
  return name;
}

// Returns null for a missing scene, an unknown group, a failed configure or a message without
// joint, position or orientation constraints, so callers must test the result.
ConstraintSamplerPtr ConstraintSamplerManager::selectDefaultSampler(const planning_scene::PlanningSceneConstPtr& scene,
                                                                    const std::string& group_name,
                                                                    const moveit_msgs::msg::Constraints& constr)
{
  if (!scene || !scene->getRobotModel()->hasJointModelGroup(group_name))
    return nullptr;
  // Link constraints take precedence. Joint constraints in the same message do not reach the IK
  // sampler, and when its configure fails there is no fallback to joint sampling.
  if (!constr.position_constraints.empty() || !constr.orientation_constraints.empty())
  {
    auto s = std::make_shared<IKConstraintSampler>(scene, group_name);
    if (s->configure(constr))
      return s;
    return nullptr;
  }
  if (!constr.joint_constraints.empty())
  {
    auto s = std::make_shared<JointConstraintSampler>(scene, group_name);
    if (s->configure(constr))
      return s;
  }
  return nullptr;
}
}  // namespace constraint_samplers
