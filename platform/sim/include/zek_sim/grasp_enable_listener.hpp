// Records the grasp-enable signals the node sends to the gripper.
#pragma once

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>

#include "zek_sim/arm_state.hpp"
#include "zek_sim/visibility_control.hpp"

namespace zek_sim
{
class ZEK_SIM_PUBLIC GraspEnableListener : public rclcpp::Node
{
public:
  struct Signal
  {
    bool enable;
    std::chrono::steady_clock::time_point received;
    /// Where the arm was when the signal came (the arm's joint order); empty
    /// when the listener watches no arm.
    std::vector<double> arm_positions;
  };

  /// With an `arm`, every signal also records the arm's positions on arrival.
  explicit GraspEnableListener(const std::string& topic = "/robot/grasp_enable_topic",
                               const rclcpp::NodeOptions& options = rclcpp::NodeOptions(),
                               std::shared_ptr<const ArmState> arm = nullptr);

  std::vector<Signal> signals() const;
  /// Waits until at least `n` signals arrived; false on timeout.
  bool waitForSignals(size_t n, std::chrono::nanoseconds timeout) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Signal> signals_;
  std::shared_ptr<const ArmState> arm_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr sub_;
};
}  // namespace zek_sim
