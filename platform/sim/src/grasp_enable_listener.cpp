#include "zek_sim/grasp_enable_listener.hpp"

namespace zek_sim
{
GraspEnableListener::GraspEnableListener(const std::string& topic, const rclcpp::NodeOptions& options)
  : rclcpp::Node("sim_grasp_enable_listener", "/robot", options)
{
  sub_ = create_subscription<std_msgs::msg::Bool>(topic, rclcpp::QoS(10), [this](std_msgs::msg::Bool::ConstSharedPtr msg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signals_.push_back({ msg->data, std::chrono::steady_clock::now() });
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
