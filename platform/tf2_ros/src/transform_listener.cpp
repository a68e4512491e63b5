#include "tf2_ros/transform_listener.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "rclcpp/logging.hpp"
#include "rclcpp/node_options.hpp"

namespace tf2_ros
{

namespace
{

// One private node per listener, named after the listener so several can
// coexist in one process; it takes no part in the command line and offers
// no parameter services.
rclcpp::Node::SharedPtr makeListenerNode(const void * self)
{
  char name[64];
  std::snprintf(name, sizeof(name), "transform_listener_impl_%" PRIxPTR,
    reinterpret_cast<std::uintptr_t>(self));
  rclcpp::NodeOptions options;
  options.start_parameter_services(false)
  .start_parameter_event_publisher(false)
  .use_global_arguments(false)
  .enable_rosout(false);
  return rclcpp::Node::make_shared(name, "/", options);
}

}  // namespace

TransformListener::TransformListener(tf2::BufferCore & buffer, bool spin_thread)
: buffer_(buffer)
{
  optional_default_node_ = makeListenerNode(this);
  init(optional_default_node_, spin_thread, DynamicListenerQoS(), StaticListenerQoS(),
    detail::get_default_transform_listener_sub_options<std::allocator<void>>(),
    detail::get_default_transform_listener_static_sub_options<std::allocator<void>>());
}

void TransformListener::startThread()
{
  executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
  executor_->add_callback_group(callback_group_, node_base_interface_);
  dedicated_listener_thread_ = std::make_unique<std::thread>(
    [this]() {
      try {
        executor_->spin();
      } catch (const std::exception & e) {
        RCLCPP_ERROR(logger_, "Transform listener thread stopped by exception: %s", e.what());
      }
      thread_finished_ = true;
    });
}

TransformListener::~TransformListener()
{
  if (dedicated_listener_thread_) {
    // cancel() only stops a spin that has started; repeat it until the
    // thread is really out, or a spin entered late would never end.
    while (!thread_finished_) {
      executor_->cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dedicated_listener_thread_->join();
  }
  if (executor_ && callback_group_) {
    executor_->remove_callback_group(callback_group_);
  }
}

void TransformListener::subscription_callback(
  tf2_msgs::msg::TFMessage::ConstSharedPtr msg, bool is_static)
{
  const std::string authority = "Authority undetectable";
  for (const auto & transform : msg->transforms) {
    try {
      buffer_.setTransform(transform, authority, is_static);
    } catch (const tf2::TransformException & ex) {
      RCLCPP_ERROR(logger_, "Failure to set received transform from %s to %s with error: %s\n",
        transform.child_frame_id.c_str(), transform.header.frame_id.c_str(), ex.what());
    }
  }
}

}  // namespace tf2_ros
