#pragma once

// Robot models for the trajectory tests: the test arm, and a small chain
// whose joints have limits of very different size (one with no acceleration
// limit, one continuous, one prismatic).

#include <string>

#include <moveit/utils/robot_model_setup.h>

namespace trajectory_test
{
inline moveit::core::RobotModelPtr loadArm()
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return moveit::core::loadRobotModelFromFiles(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                               dir + "/config/joint_limits.yaml");
}

// slow: 0.1 rad/s, 0.5 rad/s^2; spin: continuous, 10 rad/s, no acceleration
// limit; slide: prismatic, 2 m/s, 40 m/s^2.
inline moveit::core::RobotModelPtr loadMixed()
{
  const std::string urdf = R"(<?xml version="1.0"?>
<robot name="mixed">
  <link name="base"/>
  <link name="l1"/>
  <link name="l2"/>
  <link name="l3"/>
  <joint name="slow" type="revolute">
    <parent link="base"/><child link="l1"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="0.1"/>
  </joint>
  <joint name="spin" type="continuous">
    <parent link="l1"/><child link="l2"/><origin xyz="0 0 0.1"/><axis xyz="0 1 0"/>
    <limit effort="1" velocity="10"/>
  </joint>
  <joint name="slide" type="prismatic">
    <parent link="l2"/><child link="l3"/><origin xyz="0 0 0.1"/><axis xyz="1 0 0"/>
    <limit lower="-5" upper="5" effort="1" velocity="2"/>
  </joint>
</robot>)";
  const std::string srdf = R"(<?xml version="1.0"?>
<robot name="mixed">
  <group name="all"><chain base_link="base" tip_link="l3"/></group>
</robot>)";
  const std::string limits = R"(joint_limits:
  slow: {has_acceleration_limits: true, max_acceleration: 0.5}
  slide: {has_acceleration_limits: true, max_acceleration: 40.0}
)";
  return moveit::core::loadRobotModel(urdf, srdf, limits);
}
}  // namespace trajectory_test
