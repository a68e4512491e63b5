#pragma once

#include <memory>
#include <string>

#include <moveit/macros/class_forward.h>
#include <moveit/robot_model/robot_model.h>
#include <rclcpp/node.hpp>
#include <srdfdom/model.h>
#include <urdf_world/types.h>

#include "moveit_ros_planning/visibility_control.hpp"

namespace robot_model_loader
{
MOVEIT_CLASS_FORWARD(RobotModelLoader);

/// Builds the robot model from a node's parameters, as a launch file provides
/// them: "<desc>" (URDF), "<desc>_semantic" (SRDF),
/// "<desc>_planning.joint_limits.<joint>.*" (limits, accelerations included)
/// and "<desc>_kinematics.<group>.kinematics_solver*" (IK solvers).
///
/// Parameters already declared on the node are read, never declared again;
/// the others are declared from the node's overrides when present.
/// Loaders given the same documents share one RobotModel, so states and
/// groups from different loaders (and from users built on them) mix freely.
/// On failure getModel() is null and the reason is logged.
class MOVEIT_ROS_PLANNING_PUBLIC RobotModelLoader
{
public:
  struct Options
  {
    Options(const std::string& robot_description = "robot_description")
      : robot_description_(robot_description), load_kinematics_solvers_(true)
    {
    }
    Options(const std::string& urdf_string, const std::string& srdf_string)
      : urdf_string_(urdf_string), srdf_string_(srdf_string), load_kinematics_solvers_(true)
    {
    }
    /// Parameter name of the URDF; the other documents' names derive from it.
    std::string robot_description_;
    /// When set, used instead of the parameters.
    std::string urdf_string_;
    std::string srdf_string_;
    bool load_kinematics_solvers_;
  };

  RobotModelLoader(const rclcpp::Node::SharedPtr& node, const Options& opt = Options());
  RobotModelLoader(const rclcpp::Node::SharedPtr& node, const std::string& robot_description,
                   bool load_kinematics_solvers = true);
  ~RobotModelLoader();

  const moveit::core::RobotModelPtr& getModel() const { return model_; }
  const std::string& getRobotDescription() const { return robot_description_; }
  const urdf::ModelInterfaceSharedPtr& getURDF() const { return urdf_; }
  const srdf::ModelSharedPtr& getSRDF() const { return srdf_; }

private:
  void configure(const Options& opt);

  rclcpp::Node::SharedPtr node_;
  std::string robot_description_;
  moveit::core::RobotModelPtr model_;
  urdf::ModelInterfaceSharedPtr urdf_;
  srdf::ModelSharedPtr srdf_;
};
}  // namespace robot_model_loader
