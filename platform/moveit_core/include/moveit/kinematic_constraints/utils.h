#pragma once

#include <limits>
#include <string>
#include <vector>

#include <geometry_msgs/msg/point_stamped.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/quaternion_stamped.hpp>
#include <moveit_msgs/msg/constraints.hpp>
#include <moveit_msgs/msg/motion_plan_request.hpp>

#include "moveit/robot_model/joint_model_group.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

namespace kinematic_constraints
{
/// Constraints a and b together; joint constraints on the same joint are
/// intersected (an empty intersection keeps a's).
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints mergeConstraints(const moveit_msgs::msg::Constraints& first,
                                                                  const moveit_msgs::msg::Constraints& second);
MOVEIT_CORE_PUBLIC bool isEmpty(const moveit_msgs::msg::Constraints& constr);
MOVEIT_CORE_PUBLIC bool isEmpty(const moveit_msgs::msg::MotionPlanRequest& req);
MOVEIT_CORE_PUBLIC std::size_t countIndividualConstraints(const moveit_msgs::msg::Constraints& constr);

/// One joint constraint per active variable of the group at the state's values.
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints
constructGoalConstraints(const moveit::core::RobotState& state, const moveit::core::JointModelGroup* jmg,
                         double tolerance = std::numeric_limits<double>::epsilon());
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints
constructGoalConstraints(const moveit::core::RobotState& state, const moveit::core::JointModelGroup* jmg,
                         double tolerance_below, double tolerance_above);

/// The link at the pose: a position constraint (a sphere of radius
/// tolerance_pos around the position) and an orientation constraint
/// (tolerance_angle on each axis), both in pose.header.frame_id.
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                                         const geometry_msgs::msg::PoseStamped& pose,
                                                                         double tolerance_pos = 1e-3,
                                                                         double tolerance_angle = 1e-2);
/// As above with a box of sides tolerance_pos (x, y, z; 1 or 3 values) and
/// per-axis angle tolerances (1 or 3 values).
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                                         const geometry_msgs::msg::PoseStamped& pose,
                                                                         const std::vector<double>& tolerance_pos,
                                                                         const std::vector<double>& tolerance_angle);
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints
constructGoalConstraints(const std::string& link_name, const geometry_msgs::msg::QuaternionStamped& quat,
                         double tolerance = 1e-2);
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints
constructGoalConstraints(const std::string& link_name, const geometry_msgs::msg::PointStamped& goal_point,
                         double tolerance = 1e-3);
MOVEIT_CORE_PUBLIC moveit_msgs::msg::Constraints
constructGoalConstraints(const std::string& link_name, const geometry_msgs::msg::Point& reference_point,
                         const geometry_msgs::msg::PointStamped& goal_point, double tolerance = 1e-3);
}  // namespace kinematic_constraints
