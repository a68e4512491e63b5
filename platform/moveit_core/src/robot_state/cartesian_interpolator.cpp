/*
 * Moves a link along straight lines in Cartesian space by solving IK at small steps and collecting
 * the resulting robot states. The translation and single-target overloads reduce to the waypoint
 * overload, which runs one straight segment per waypoint and then cuts the path at the first
 * joint-space jump. The start state doubles as the working state: each segment begins where it
 * stands, and at the end it is set to the last state kept. Invalid input gives -1.0 and an empty
 * trajectory; otherwise the result tells how much of the path was achieved.
 */
#include "moveit/robot_state/cartesian_interpolator.h"

#include <algorithm>
#include <cmath>

#include <rcutils/logging_macros.h>

namespace moveit
{
namespace core
{
namespace
{
const char* const LOGNAME = "moveit_robot_state.cartesian_interpolator";

bool validInput(const RobotState* start_state, const JointModelGroup* group, const LinkModel* link,
                const MaxEEFStep& max_step, const JumpThreshold& jt)
{
  // The pointers are tested first because the checks below dereference the group and the link.
  if (!start_state || !group || !link)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cartesian path needs a start state, a group and a link");
    return false;
  }
  if (!group->isLinkUpdated(link->getName()))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' is not moved by group '%s'", link->getName().c_str(),
                            group->getName().c_str());
    return false;
  }
  // A zero step switches off that measure, so one of the two may be zero but not both, or nothing
  // would set the spacing of the path.
  if (!std::isfinite(max_step.translation) || !std::isfinite(max_step.rotation) || max_step.translation < 0.0 ||
      max_step.rotation < 0.0 || (max_step.translation <= 0.0 && max_step.rotation <= 0.0))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cartesian path: the end-effector step must be finite, non-negative and not "
                                     "all zero");
    return false;
  }
  // A zero threshold is legal and disables its jump test.
  if (!std::isfinite(jt.factor) || !std::isfinite(jt.revolute) || !std::isfinite(jt.prismatic) || jt.factor < 0.0 ||
      jt.revolute < 0.0 || jt.prismatic < 0.0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cartesian path: jump thresholds must be finite and non-negative");
    return false;
  }
  return true;
}

// One straight segment from the state's current pose of (link * offset) to
// target (model frame). Appends the reached states (not the start) to traj;
// returns the fraction of the segment reached.
double straightSegment(RobotState* state, const JointModelGroup* group, std::vector<RobotStatePtr>& traj,
                       const LinkModel* link, const Eigen::Isometry3d& target, const MaxEEFStep& max_step,
                       const GroupStateValidityCallbackFn& valid, const kinematics::KinematicsQueryOptions& options,
                       const Eigen::Isometry3d& link_offset)
{
  // The pose is read from the state as it stands, so a segment starts from what IK actually
  // reached in the previous one, and small errors do not carry over into the next target.
  state->updateLinkTransforms();
  const Eigen::Isometry3d start_pose = state->getGlobalLinkTransform(link) * link_offset;
  const Eigen::Quaterniond start_q(start_pose.linear());
  const Eigen::Quaterniond target_q(target.linear());
  const double rotation_distance = start_q.angularDistance(target_q);
  const double translation_distance = (target.translation() - start_pose.translation()).norm();
  // The finer demand wins: 0.1 of travel at 0.03 per step needs 4 steps, 0.45 rad at 0.1 needs 5,
  // so 5 are used. At least one step remains even when start and target coincide, so IK is still
  // run for the target.
  std::size_t steps = 1;
  if (max_step.translation > 0.0)
    steps = std::max(steps, static_cast<std::size_t>(std::ceil(translation_distance / max_step.translation)));
  if (max_step.rotation > 0.0)
    steps = std::max(steps, static_cast<std::size_t>(std::ceil(rotation_distance / max_step.rotation)));
  // The line is traced by link * offset, but IK places the link itself, so each pose is multiplied
  // by the inverse offset.
  const Eigen::Isometry3d offset_inv = link_offset.inverse();
  std::size_t reached = 0;
  for (std::size_t i = 1; i <= steps; ++i)
  {
    // Each pose is computed from the segment's ends and not from the previous step, so rounding
    // does not build up, and the last step has t equal to 1.
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = start_q.slerp(t, target_q).toRotationMatrix();
    pose.translation() = start_pose.translation() + t * (target.translation() - start_pose.translation());
    // The first failed step ends the segment. With 5 steps and a failure at the fourth, three
    // states are appended and the result is 0.6.
    if (!state->setFromIK(group, pose * offset_inv, link->getName(), 0.0, valid, options))
      break;
    state->updateLinkTransforms();
    // A copy is stored because the next step overwrites the working state; updating the link
    // transforms first gives the copy matching link poses.
    traj.push_back(std::make_shared<RobotState>(*state));
    reached = i;
  }
  return static_cast<double>(reached) / static_cast<double>(steps);
}

bool finiteIsometry(const Eigen::Isometry3d& t)
{
  return t.matrix().allFinite();
}
}  // namespace

double CartesianInterpolator::computeCartesianPath(RobotState* start_state, const JointModelGroup* group,
                                                   std::vector<RobotStatePtr>& traj, const LinkModel* link,
                                                   const Eigen::Vector3d& translation, bool global_reference_frame,
                                                   const MaxEEFStep& max_step, const JumpThreshold& jump_threshold,
                                                   const GroupStateValidityCallbackFn& validCallback,
                                                   const kinematics::KinematicsQueryOptions& options)
{
  traj.clear();
  if (!validInput(start_state, group, link, max_step, jump_threshold) || !translation.allFinite())
    return -1.0;
  start_state->updateLinkTransforms();
  const Eigen::Isometry3d& start_pose = start_state->getGlobalLinkTransform(link);
  // Without the global frame the translation is given along the link's own axes, so the link's
  // rotation turns it into the model frame. That is why the call below passes true for the
  // reference frame.
  const Eigen::Vector3d offset = global_reference_frame ? translation : Eigen::Vector3d(start_pose.linear() * translation);
  Eigen::Isometry3d target = start_pose;
  // Only the position changes, so the link keeps its orientation along the path.
  target.translation() += offset;
  const double fraction = computeCartesianPath(start_state, group, traj, link, target, true, max_step,
                                               jump_threshold, validCallback, options);
  // Success is reported as distance, not as a fraction: half of a 0.4 translation returns 0.2. A
  // negative error value passes through unscaled.
  return fraction < 0.0 ? fraction : fraction * translation.norm();
}

double CartesianInterpolator::computeCartesianPath(RobotState* start_state, const JointModelGroup* group,
                                                   std::vector<RobotStatePtr>& traj, const LinkModel* link,
                                                   const Eigen::Isometry3d& target, bool global_reference_frame,
                                                   const MaxEEFStep& max_step, const JumpThreshold& jump_threshold,
                                                   const GroupStateValidityCallbackFn& validCallback,
                                                   const kinematics::KinematicsQueryOptions& options,
                                                   const Eigen::Isometry3d& link_offset)
{
  EigenSTL::vector_Isometry3d waypoints{ target };
  return computeCartesianPath(start_state, group, traj, link, waypoints, global_reference_frame, max_step,
                              jump_threshold, validCallback, options, link_offset);
}

double CartesianInterpolator::computeCartesianPath(RobotState* start_state, const JointModelGroup* group,
                                                   std::vector<RobotStatePtr>& traj, const LinkModel* link,
                                                   const EigenSTL::vector_Isometry3d& waypoints,
                                                   bool global_reference_frame, const MaxEEFStep& max_step,
                                                   const JumpThreshold& jump_threshold,
                                                   const GroupStateValidityCallbackFn& validCallback,
                                                   const kinematics::KinematicsQueryOptions& options,
                                                   const Eigen::Isometry3d& link_offset)
{
  // Clearing before the checks means that a rejected call does not leave an earlier path in traj.
  traj.clear();
  if (!validInput(start_state, group, link, max_step, jump_threshold) || !finiteIsometry(link_offset))
    return -1.0;
  for (const auto& w : waypoints)
    if (!finiteIsometry(w))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cartesian path: non-finite waypoint");
      return -1.0;
    }
  start_state->updateLinkTransforms();
  // The start state is entry 0. Both jump tests keep at least this entry, so traj.back() below
  // exists even when no step succeeds.
  traj.push_back(std::make_shared<RobotState>(*start_state));
  if (waypoints.empty())
    return 1.0;
  // Relative waypoints are relative to the pose at the start of the path.
  const Eigen::Isometry3d start_pose = start_state->getGlobalLinkTransform(link) * link_offset;
  // Waypoints carry equal weight whatever their distance. With four of them, two reached and the
  // third half done, the result is 2/4 + 0.5/4 = 0.625.
  double fraction = 0.0;
  const double n = static_cast<double>(waypoints.size());
  for (std::size_t i = 0; i < waypoints.size(); ++i)
  {
    const Eigen::Isometry3d target = global_reference_frame ? waypoints[i] : start_pose * waypoints[i];
    const double f =
        straightSegment(start_state, group, traj, link, target, max_step, validCallback, options, link_offset);
    if (f < 1.0)
    {
      fraction += f / n;
      break;
    }
    // Assigning the quotient instead of summing shares makes a complete path come out as exactly
    // 1.0.
    fraction = static_cast<double>(i + 1) / n;
  }
  fraction *= checkJointSpaceJump(group, traj, jump_threshold);
  // The caller's state ends where the kept path ends.
  *start_state = *traj.back();
  return fraction;
}

double CartesianInterpolator::checkJointSpaceJump(const JointModelGroup* group, std::vector<RobotStatePtr>& traj,
                                                  const JumpThreshold& jump_threshold)
{
  // The second test sees the path already cut by the first, and its fraction refers to that
  // shorter path, so the two multiply. If 10 steps are cut to 6 and then to 3, the result is 6/10
  // * 3/6 = 0.3.
  double fraction = 1.0;
  if (jump_threshold.factor > 0.0)
    fraction *= checkRelativeJointSpaceJump(group, traj, jump_threshold.factor);
  if (jump_threshold.revolute > 0.0 || jump_threshold.prismatic > 0.0)
    fraction *= checkAbsoluteJointSpaceJump(group, traj, jump_threshold.revolute, jump_threshold.prismatic);
  return fraction;
}

double CartesianInterpolator::checkRelativeJointSpaceJump(const JointModelGroup* group,
                                                          std::vector<RobotStatePtr>& traj,
                                                          double jump_threshold_factor)
{
  // A path with a single state has no step to measure, and the mean below would divide by zero.
  if (traj.size() < 2 || jump_threshold_factor <= 0.0)
    return 1.0;
  if (traj.size() < 10)
    RCUTILS_LOG_DEBUG_NAMED(LOGNAME, "The relative jump test is weak on paths of fewer than 10 waypoints");
  std::vector<double> dist(traj.size() - 1);
  double mean = 0.0;
  for (std::size_t i = 1; i < traj.size(); ++i)
  {
    dist[i - 1] = traj[i]->distance(*traj[i - 1], group);
    mean += dist[i - 1];
  }
  mean /= static_cast<double>(dist.size());
  // The mean includes the jump itself. Steps of 0.1, 0.1, 0.1 and 0.9 have a mean of 0.3, so
  // factor 2 gives a threshold of 0.6 and the last step trips it. One step cannot exceed the sum
  // of all, so on 4 steps a factor of 5 cannot trip.
  const double threshold = jump_threshold_factor * mean;
  const std::size_t steps = dist.size();
  for (std::size_t i = 0; i < steps; ++i)
    if (dist[i] > threshold)
    {
      RCUTILS_LOG_DEBUG_NAMED(LOGNAME, "Joint-space jump of %g (mean step %g) after waypoint %zu", dist[i], mean, i);
      // Step i leads from state i to state i + 1, so keeping i + 1 states ends the path just
      // before the jump. In the example above four states stay and 3/4 is returned.
      traj.resize(i + 1);
      return static_cast<double>(i) / static_cast<double>(steps);
    }
  return 1.0;
}

double CartesianInterpolator::checkAbsoluteJointSpaceJump(const JointModelGroup* group,
                                                          std::vector<RobotStatePtr>& traj,
                                                          double revolute_jump_threshold,
                                                          double prismatic_jump_threshold)
{
  if (traj.size() < 2)
    return 1.0;
  const std::size_t steps = traj.size() - 1;
  for (std::size_t i = 1; i < traj.size(); ++i)
  {
    for (const JointModel* joint : group->getActiveJointModels())
    {
      // Joints that are neither revolute nor prismatic keep a limit of zero and are skipped, as
      // are types whose threshold is zero.
      double limit = 0.0;
      if (joint->getType() == JointModel::REVOLUTE)
        limit = revolute_jump_threshold;
      else if (joint->getType() == JointModel::PRISMATIC)
        limit = prismatic_jump_threshold;
      if (limit <= 0.0)
        continue;
      if (traj[i]->distance(*traj[i - 1], joint) > limit)
      {
        RCUTILS_LOG_DEBUG_NAMED(LOGNAME, "Joint '%s' jumps between waypoints %zu and %zu", joint->getName().c_str(),
                                i - 1, i);
        // Here i is the state after the jump, so states 0 to i - 1 stay, which makes i - 1 steps
        // out of the original count.
        traj.resize(i);
        return static_cast<double>(i - 1) / static_cast<double>(steps);
      }
    }
  }
  return 1.0;
}
}  // namespace core
}  // namespace moveit
