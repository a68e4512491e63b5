// A private node with its own executor thread: the interfaces' requests are
// answered whether or not the caller spins its node.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <rclcpp/executors/single_threaded_executor.hpp>
#include <rclcpp/node.hpp>

namespace moveit
{
namespace planning_interface
{
namespace detail
{
class RosLink
{
public:
  RosLink(const std::string& base_name, const rclcpp::Context::SharedPtr& context)
  {
    static std::atomic<int> counter{ 0 };
    auto options = rclcpp::NodeOptions().start_parameter_services(false);
    rclcpp::ExecutorOptions executor_options;
    if (context)
    {
      options.context(context);
      executor_options.context = context;
    }
    node_ = std::make_shared<rclcpp::Node>(base_name + "_" + std::to_string(counter++), "/", options);
    executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>(executor_options);
    executor_->add_node(node_);
    thread_ = std::thread([this] { executor_->spin(); });
  }
  ~RosLink() { stop(); }

  /// Ends the executor thread; afterwards no callback of the node runs. The
  /// owner calls it before it destroys what the node's callbacks reach (a
  /// callback already taken by the executor would otherwise run on freed
  /// objects). Idempotent.
  void stop()
  {
    executor_->cancel();
    if (thread_.joinable())
      thread_.join();
  }
  const rclcpp::Node::SharedPtr& node() const { return node_; }

private:
  rclcpp::Node::SharedPtr node_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::thread thread_;
};

inline std::string join(const std::string& ns, const std::string& name)
{
  if (ns.empty())
    return name;
  return ns.back() == '/' ? ns + name : ns + "/" + name;
}
}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit
