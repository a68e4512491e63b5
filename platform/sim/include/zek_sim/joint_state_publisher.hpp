// Reports the shared simulated arm: sensor_msgs/JointState on "/joint_states"
// and, optionally, every link's pose in the model frame on TF, both from one
// timer so the two always agree.
#pragma once

#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>

#include "zek_sim/arm_state.hpp"

namespace tf2_ros
{
class TransformBroadcaster;
}

namespace zek_sim
{
class ZEK_SIM_PUBLIC JointStatePublisher : public rclcpp::Node
{
public:
  struct Options
  {
    std::string topic = "/joint_states";
    double rate_hz = 100.0;
    bool publish_tf = true;
  };

  JointStatePublisher(std::shared_ptr<ArmState> arm, const Options& options,
                      const rclcpp::NodeOptions& node_options = rclcpp::NodeOptions());
  explicit JointStatePublisher(std::shared_ptr<ArmState> arm) : JointStatePublisher(std::move(arm), Options()) {}
  ~JointStatePublisher() override;

  /// Publishes now, outside the timer.
  void publish();

private:
  std::shared_ptr<ArmState> arm_;
  Options options_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr pub_;
  std::unique_ptr<tf2_ros::TransformBroadcaster> tf_;
  rclcpp::TimerBase::SharedPtr timer_;
};
}  // namespace zek_sim
