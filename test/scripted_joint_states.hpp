// Joint states written by the test rather than by the simulated arm: the
// state monitor listens on a topic of its own, so only the test's messages
// reach it (the simulated arm still publishes TF). Shared by the state
// monitor tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sensor_msgs/msg/joint_state.hpp>

#include "scene_environment.hpp"

namespace scene_test
{
inline const std::string kScriptedJointStatesTopic = "/scripted_joint_states";

inline const std::vector<std::string> kArmJoints = { "xm_joint1", "xm_joint2", "xm_joint3",
                                                     "xm_joint4", "xm_joint5", "xm_joint6" };

/// The monitor on the scripted topic, with no grace for TF (a failed check
/// is reported at once), no collision manager and no camera; `extra`
/// parameters are added or replace these.
inline SceneOptions scriptedJointStateOptions(const std::vector<rclcpp::Parameter>& extra = {})
{
  SceneOptions options;
  options.parameters = extra;
  for (auto own : { rclcpp::Parameter("state_source.joint_states_topic", kScriptedJointStatesTopic),
                    rclcpp::Parameter("state_source.tf_wait_timeout_sec", 0.0) })
  {
    bool given = false;
    for (const auto& p : extra)
      given = given || p.get_name() == own.get_name();
    if (!given)
      options.parameters.push_back(own);
  }
  options.make_collision_manager = false;
  options.with_camera = false;
  return options;
}

/// A joint state of the six arm joints (or of `names`), stamped `stamp_ns`
/// (0: no stamp).
inline sensor_msgs::msg::JointState scriptedJointState(std::vector<double> positions, int64_t stamp_ns = 0,
                                                       std::vector<std::string> names = kArmJoints)
{
  sensor_msgs::msg::JointState msg;
  msg.name = std::move(names);
  msg.position = std::move(positions);
  msg.header.stamp.sec = static_cast<int32_t>(stamp_ns / 1'000'000'000);
  msg.header.stamp.nanosec = static_cast<uint32_t>(stamp_ns % 1'000'000'000);
  return msg;
}
}  // namespace scene_test
