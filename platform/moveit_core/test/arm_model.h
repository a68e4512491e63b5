/*
 * Gives tests two robot models, one read from description files and one parsed from the URDF and
 * SRDF strings below. Each accessor builds its model on the first call and then returns the same
 * shared pointer, so all callers in a binary work on one instance and a change made to it would
 * reach later tests.
 */
#pragma once

// Shared by the moveit_core tests: the test arm, loaded with its joint
// limits and kinematics settings, built once per test binary.
#include <string>

#include <moveit/robot_model/robot_model.h>
#include <moveit/utils/robot_model_setup.h>

namespace test_arm
{
// ZEK_ARM_DESCRIPTION_DIR has to be defined before this header is compiled.
inline std::string path(const std::string& relative)
{
  return std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + relative;
}

inline const moveit::core::RobotModelPtr& model()
{
  // Initialised once, even with concurrent first calls. A null result would be kept too, not
  // loaded again.
  static const moveit::core::RobotModelPtr m = moveit::core::loadRobotModelFromFiles(
      path("urdf/zek_arm.urdf"), path("config/zek_arm.srdf"), path("config/joint_limits.yaml"),
      path("config/kinematics.yaml"));
  return m;
}

// A small robot with the joint kinds the arm lacks: continuous, prismatic, mimic.
inline const char* const GRIPPER_URDF = R"(<?xml version="1.0"?>
<robot name="slider">
  <link name="base"/>
  <joint name="turn" type="continuous">
    <parent link="base"/><child link="turret"/><origin xyz="0 0 0.1"/><axis xyz="0 0 1"/>
    <limit effort="1" velocity="2"/>
  </joint>
  <link name="turret"/>
  <joint name="slide" type="prismatic">
    <parent link="turret"/><child link="carriage"/><origin xyz="0.2 0 0"/><axis xyz="1 0 0"/>
    <limit lower="-0.1" upper="0.3" effort="1" velocity="0.5"/>
  </joint>
  <link name="carriage"/>
  <joint name="finger_a" type="revolute">
    <parent link="carriage"/><child link="left"/><origin xyz="0 0.05 0"/><axis xyz="0 0 1"/>
    <limit lower="0" upper="0.8" effort="1" velocity="1"/>
  </joint>
  <link name="left"/>
  <joint name="finger_b" type="revolute">
    <parent link="carriage"/><child link="right"/><origin xyz="0 -0.05 0"/><axis xyz="0 0 1"/>
    <limit lower="-0.8" upper="0.2" effort="1" velocity="1"/>
    <mimic joint="finger_a" multiplier="-1" offset="0.1"/>
  </joint>
  <link name="right"/>
</robot>)";

// The "open" values agree with the mimic rule in the URDF: finger_b = -1 * 0.7 + 0.1 = -0.6.
// Change the multiplier, the offset or either value and the others must follow.
inline const char* const GRIPPER_SRDF = R"(<?xml version="1.0"?>
<robot name="slider">
  <virtual_joint name="world_joint" type="fixed" parent_frame="world" child_link="base"/>
  <group name="all"><joint name="turn"/><joint name="slide"/><joint name="finger_a"/><joint name="finger_b"/></group>
  <group name="hand"><joint name="finger_a"/><joint name="finger_b"/></group>
  <group_state name="open" group="hand"><joint name="finger_a" value="0.7"/><joint name="finger_b" value="-0.6"/></group_state>
</robot>)";

// Unlike model(), this passes no joint limits or kinematics file, and it needs nothing from disk
// for its descriptions.
inline const moveit::core::RobotModelPtr& gripper()
{
  static const moveit::core::RobotModelPtr m = moveit::core::loadRobotModel(GRIPPER_URDF, GRIPPER_SRDF);
  return m;
}
}  // namespace test_arm
