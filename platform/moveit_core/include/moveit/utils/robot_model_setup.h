#pragma once

#include <map>
#include <memory>
#include <string>

#include "moveit/robot_model/robot_model.h"
#include "moveit_core/visibility_control.hpp"

namespace rclcpp
{
class Node;
}

// Builds a ready model from the four documents of a robot's configuration,
// the way the robot model loader does from the description parameters:
// URDF, SRDF, joint limits ("robot_description_planning") and kinematics
// settings ("robot_description_kinematics").
namespace moveit
{
namespace core
{
/// One joint's entry of the joint limits settings; unset fields keep the URDF's values.
struct JointLimitsSetting
{
  bool has_position_limits = false;
  double min_position = 0.0;
  double max_position = 0.0;
  bool has_velocity_limits = false;
  double max_velocity = 0.0;
  bool has_acceleration_limits = false;
  double max_acceleration = 0.0;
  bool has_jerk_limits = false;
  double max_jerk = 0.0;
  /// which of the fields above the settings mention
  bool position_given = false;
  bool velocity_given = false;
  bool acceleration_given = false;
  bool jerk_given = false;
};

/// One group's kinematics settings.
struct KinematicsSetting
{
  std::string kinematics_solver;
  double kinematics_solver_search_resolution = 0.005;
  double kinematics_solver_timeout = 0.005;
  int kinematics_solver_attempts = 3;
};

/// Parses a joint limits document ("joint_limits: {<joint>: {...}}", possibly
/// under "robot_description_planning"). Throws moveit::Exception naming the
/// joint and key at fault (wrong type, negative or non-finite limit).
MOVEIT_CORE_PUBLIC std::map<std::string, JointLimitsSetting> parseJointLimits(const std::string& yaml_text);
/// Parses a kinematics document ("<group>: {kinematics_solver: ..., ...}", possibly
/// under "robot_description_kinematics"). Throws moveit::Exception naming the fault.
MOVEIT_CORE_PUBLIC std::map<std::string, KinematicsSetting> parseKinematicsSettings(const std::string& yaml_text);

/// Applies the limits to the model's joints (symmetric velocity, acceleration
/// and jerk bounds). Throws moveit::Exception for a joint the model lacks.
MOVEIT_CORE_PUBLIC void applyJointLimits(RobotModel& model, const std::map<std::string, JointLimitsSetting>& limits);

/// Creates, initialises and attaches each group's solver. A group whose
/// solver is unknown or refuses the group is left without one (error logged);
/// returns false when that happened for any group.
MOVEIT_CORE_PUBLIC bool loadKinematicsSolvers(RobotModel& model,
                                              const std::map<std::string, KinematicsSetting>& settings,
                                              const std::shared_ptr<rclcpp::Node>& node = nullptr);

/// URDF + SRDF (+ optional joint limits and kinematics documents) to a model.
/// Throws moveit::ConstructException naming what is at fault.
MOVEIT_CORE_PUBLIC RobotModelPtr loadRobotModel(const std::string& urdf_xml, const std::string& srdf_xml,
                                                const std::string& joint_limits_yaml = "",
                                                const std::string& kinematics_yaml = "");
/// The same from files; an empty path skips that document.
MOVEIT_CORE_PUBLIC RobotModelPtr loadRobotModelFromFiles(const std::string& urdf_path, const std::string& srdf_path,
                                                         const std::string& joint_limits_path = "",
                                                         const std::string& kinematics_path = "");
}  // namespace core
}  // namespace moveit
