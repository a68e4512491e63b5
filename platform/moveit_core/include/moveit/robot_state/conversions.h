#pragma once

#include <moveit_msgs/msg/attached_collision_object.hpp>
#include <moveit_msgs/msg/robot_state.hpp>
#include <sensor_msgs/msg/joint_state.hpp>

#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
/// Sets the variables the message names (unknown names are skipped). False,
/// with the state unchanged, when names and positions differ in number or a
/// position is not finite.
MOVEIT_CORE_PUBLIC bool jointStateToRobotState(const sensor_msgs::msg::JointState& joint_state, RobotState& state);

/// Joint values, multi-DOF transforms and (when copy_attached_bodies) attached
/// bodies of the message. A full message (is_diff false) replaces the attached
/// bodies; a diff adds, replaces or (operation REMOVE) removes them. False, with
/// the state unchanged, for malformed values, an unknown link or frame, or a
/// shape that cannot be built.
MOVEIT_CORE_PUBLIC bool robotStateMsgToRobotState(const moveit_msgs::msg::RobotState& robot_state, RobotState& state,
                                                  bool copy_attached_bodies = true);

/// The whole state (is_diff false): single-DOF joints in joint_state, the
/// others in multi_dof_joint_state, attached bodies in their link's frame.
MOVEIT_CORE_PUBLIC void robotStateToRobotStateMsg(const RobotState& state, moveit_msgs::msg::RobotState& robot_state,
                                                  bool copy_attached_bodies = true);

MOVEIT_CORE_PUBLIC void robotStateToJointStateMsg(const RobotState& state, sensor_msgs::msg::JointState& joint_state);

/// The body as an ADD message in its link's frame.
MOVEIT_CORE_PUBLIC void attachedBodyToMsg(const AttachedBody& attached_body,
                                          moveit_msgs::msg::AttachedCollisionObject& aco);
}  // namespace core
}  // namespace moveit
