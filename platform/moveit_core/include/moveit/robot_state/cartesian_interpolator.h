#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "eigen_stl_containers/eigen_stl_containers.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
/// Limits on the joint-space jump between consecutive Cartesian waypoints.
/// factor > 0: relative test, a step larger than factor times the mean step
/// is a jump. revolute / prismatic > 0: absolute limit on any one joint's
/// step (rad / m). All zero: no test.
struct MOVEIT_CORE_PUBLIC JumpThreshold
{
  JumpThreshold() = default;
  explicit JumpThreshold(double jt_factor) : factor(jt_factor) {}
  JumpThreshold(double jt_revolute, double jt_prismatic) : revolute(jt_revolute), prismatic(jt_prismatic) {}
  double factor = 0.0;
  double revolute = 0.0;
  double prismatic = 0.0;
};

/// Largest end-effector step between waypoints: translation (m) and rotation
/// (rad); 0 leaves that part unlimited.
struct MOVEIT_CORE_PUBLIC MaxEEFStep
{
  MaxEEFStep(double translation_step = 0.0, double rotation_step = 0.0)
    : translation(translation_step), rotation(rotation_step)
  {
  }
  double translation;
  double rotation;
};

/// Straight-line end-effector paths: poses interpolated by step (linear in
/// position, slerp in orientation), each solved by IK seeded with the
/// previous waypoint's state. The path stops at the first waypoint without
/// an IK solution, or rejected by the validity callback (e.g. a collision
/// check), and is cut before the first joint-space jump.
///
/// Return value: the fraction (0..1) of the path achieved; -1 with an error
/// log and an empty traj for bad input (no group, a link not moved by the
/// group, non-finite targets or steps, no step limit at all).
/// traj[0] is a copy of start_state. start_state ends at the last waypoint.
class MOVEIT_CORE_PUBLIC CartesianInterpolator
{
public:
  /// Translation of link by `translation` (in the model frame when
  /// global_reference_frame, else in the link frame). Returns the distance travelled (m).
  static double computeCartesianPath(RobotState* start_state, const JointModelGroup* group,
                                     std::vector<RobotStatePtr>& traj, const LinkModel* link,
                                     const Eigen::Vector3d& translation, bool global_reference_frame,
                                     const MaxEEFStep& max_step, const JumpThreshold& jump_threshold,
                                     const GroupStateValidityCallbackFn& validCallback = GroupStateValidityCallbackFn(),
                                     const kinematics::KinematicsQueryOptions& options =
                                         kinematics::KinematicsQueryOptions());

  /// To the pose `target` of link (model frame when global_reference_frame,
  /// else relative to the link's start pose). link_offset: a point/frame
  /// rigidly attached to link that is the one moved to target.
  static double computeCartesianPath(RobotState* start_state, const JointModelGroup* group,
                                     std::vector<RobotStatePtr>& traj, const LinkModel* link,
                                     const Eigen::Isometry3d& target, bool global_reference_frame,
                                     const MaxEEFStep& max_step, const JumpThreshold& jump_threshold,
                                     const GroupStateValidityCallbackFn& validCallback = GroupStateValidityCallbackFn(),
                                     const kinematics::KinematicsQueryOptions& options =
                                         kinematics::KinematicsQueryOptions(),
                                     const Eigen::Isometry3d& link_offset = Eigen::Isometry3d::Identity());

  /// Through several poses in turn; the fraction counts the segments between them.
  static double computeCartesianPath(RobotState* start_state, const JointModelGroup* group,
                                     std::vector<RobotStatePtr>& traj, const LinkModel* link,
                                     const EigenSTL::vector_Isometry3d& waypoints, bool global_reference_frame,
                                     const MaxEEFStep& max_step, const JumpThreshold& jump_threshold,
                                     const GroupStateValidityCallbackFn& validCallback = GroupStateValidityCallbackFn(),
                                     const kinematics::KinematicsQueryOptions& options =
                                         kinematics::KinematicsQueryOptions(),
                                     const Eigen::Isometry3d& link_offset = Eigen::Isometry3d::Identity());

  /// Cuts traj before the first jump; returns the fraction of traj kept.
  static double checkJointSpaceJump(const JointModelGroup* group, std::vector<RobotStatePtr>& traj,
                                    const JumpThreshold& jump_threshold);
  static double checkRelativeJointSpaceJump(const JointModelGroup* group, std::vector<RobotStatePtr>& traj,
                                            double jump_threshold_factor);
  static double checkAbsoluteJointSpaceJump(const JointModelGroup* group, std::vector<RobotStatePtr>& traj,
                                            double revolute_jump_threshold, double prismatic_jump_threshold);
};
}  // namespace core
}  // namespace moveit
