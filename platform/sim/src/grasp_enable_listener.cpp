#include "zek_sim/grasp_enable_listener.hpp"

#include <utility>

namespace zek_sim
{
GraspEnableListener::GraspEnableListener(const std::string& topic, const rclcpp::NodeOptions& options,
                                         std::shared_ptr<const ArmState> arm)
  : rclcpp::Node("sim_grasp_enable_listener", "/robot", options), arm_(std::move(arm))
{
  sub_ = create_subscription<std_msgs::msg::Bool>(topic, rclcpp::QoS(10), [this](std_msgs::msg::Bool::ConstSharedPtr msg) {
    const auto received = std::chrono::steady_clock::now();
    std::vector<double> where = arm_ ? arm_->positions() : std::vector<double>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signals_.push_back({ msg->data, received, std::move(where) });
    }
    RCLCPP_INFO(get_logger(), "grasp %s", msg->data ? "enabled" : "disabled");
    cv_.notify_all();
  });
}

std::vector<GraspEnableListener::Signal> GraspEnableListener::signals() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return signals_;
}

bool GraspEnableListener::waitForSignals(size_t n, std::chrono::nanoseconds timeout) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return signals_.size() >= n; });
}
}  // namespace zek_sim
