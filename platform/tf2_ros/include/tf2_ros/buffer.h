#ifndef TF2_ROS__BUFFER_H_
#define TF2_ROS__BUFFER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/time.hpp"
#include "tf2/buffer_core.h"
#include "tf2/time.h"
#include "tf2_msgs/srv/frame_graph.hpp"
#include "tf2_ros/buffer_interface.h"
#include "tf2_ros/visibility_control.h"

namespace tf2_ros
{

// The transform store a node queries. A TransformListener fills it from
// "/tf" and "/tf_static" on its own thread; lookups with a timeout then wait
// for data that has not arrived yet.
//
// Timeouts: a lookup that needs to wait does so only when a dedicated
// thread fills the buffer (the listener marks it). When the wait runs out
// the lookup throws tf2::TimeoutException carrying the text of the
// underlying failure (unknown frame, extrapolation, no connection); without
// a timeout, or without a filling thread, the underlying exception itself is
// thrown at once.
class TF2_ROS_PUBLIC Buffer : public BufferInterface, public tf2::BufferCore
{
public:
  using tf2::BufferCore::lookupTransform;
  using tf2::BufferCore::canTransform;
  using SharedPtr = std::shared_ptr<tf2_ros::Buffer>;

  // The clock is kept for callers that stamp with it; waits themselves run
  // on the steady clock, so a paused or jumping ROS clock cannot stretch them.
  // With a node, the buffer also answers the "tf2_frames" service.
  explicit Buffer(
    rclcpp::Clock::SharedPtr clock,
    tf2::Duration cache_time = tf2::Duration(tf2::BUFFER_CORE_DEFAULT_CACHE_TIME),
    rclcpp::Node::SharedPtr node = rclcpp::Node::SharedPtr());

  ~Buffer() override;

  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & time, const tf2::Duration timeout) const override;

  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const std::string & source_frame,
    const rclcpp::Time & time,
    const rclcpp::Duration timeout = rclcpp::Duration::from_nanoseconds(0)) const
  {
    return lookupTransform(target_frame, source_frame, fromRclcpp(time), fromRclcpp(timeout));
  }

  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, const tf2::Duration timeout) const override;

  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const rclcpp::Time & target_time,
    const std::string & source_frame, const rclcpp::Time & source_time,
    const std::string & fixed_frame,
    const rclcpp::Duration timeout = rclcpp::Duration::from_nanoseconds(0)) const
  {
    return lookupTransform(
      target_frame, fromRclcpp(target_time), source_frame, fromRclcpp(source_time),
      fixed_frame, fromRclcpp(timeout));
  }

  bool canTransform(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & target_time, const tf2::Duration timeout,
    std::string * errstr = nullptr) const override;

  bool canTransform(
    const std::string & target_frame, const std::string & source_frame,
    const rclcpp::Time & time,
    const rclcpp::Duration timeout = rclcpp::Duration::from_nanoseconds(0),
    std::string * errstr = nullptr) const
  {
    return canTransform(target_frame, source_frame, fromRclcpp(time), fromRclcpp(timeout), errstr);
  }

  bool canTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, const tf2::Duration timeout,
    std::string * errstr = nullptr) const override;

  bool canTransform(
    const std::string & target_frame, const rclcpp::Time & target_time,
    const std::string & source_frame, const rclcpp::Time & source_time,
    const std::string & fixed_frame,
    const rclcpp::Duration timeout = rclcpp::Duration::from_nanoseconds(0),
    std::string * errstr = nullptr) const
  {
    return canTransform(
      target_frame, fromRclcpp(target_time), source_frame, fromRclcpp(source_time),
      fixed_frame, fromRclcpp(timeout), errstr);
  }

  rclcpp::Clock::SharedPtr getClock() const {return clock_;}

private:
  // Waits until `ready` holds or the timeout passes; true if it held.
  template<typename Ready>
  bool waitFor(const tf2::Duration & timeout, Ready ready) const;

  void getFrames(
    const std::shared_ptr<tf2_msgs::srv::FrameGraph::Request> request,
    std::shared_ptr<tf2_msgs::srv::FrameGraph::Response> response);

  rclcpp::Clock::SharedPtr clock_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Service<tf2_msgs::srv::FrameGraph>::SharedPtr frames_server_;

  mutable std::mutex wait_mutex_;
  mutable std::condition_variable wait_cv_;
  std::uint64_t generation_ = 0;
  tf2::TransformsChangedCallbackHandle changed_handle_ = 0;
};

// Kept for code written against the older API; it always was this text.
static const char threading_error[] =
  "Do not call canTransform or lookupTransform with a timeout unless you are using another "
  "thread for populating data. Without a dedicated thread it will always timeout.  If you have "
  "a seperate thread servicing tf messages, call setUsingDedicatedThread(true) on your Buffer "
  "instance.";

}  // namespace tf2_ros

#endif  // TF2_ROS__BUFFER_H_
