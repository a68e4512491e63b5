/*
 * Adds waiting, and an optional "tf2_frames" service, on top of tf2::BufferCore. A listener
 * registered with the core bumps generation_ and wakes waiters whenever transforms change. The
 * timed lookups and checks share waitFor, which repeats a readiness test until it holds, time runs
 * out or rclcpp shuts down. Then the core is asked for the answer or the error text. generation_
 * is guarded by wait_mutex_, and the destructor unregisters the listener before either is
 * destroyed.
 */
#include "tf2_ros/buffer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"

namespace tf2_ros
{

Buffer::Buffer(rclcpp::Clock::SharedPtr clock, tf2::Duration cache_time, rclcpp::Node::SharedPtr node)
: BufferCore(cache_time), clock_(std::move(clock)), node_(std::move(node))
{
  changed_handle_ = _addTransformsChangedListener(
    [this]() {
      {
        // The counter changes under the same mutex the waiter holds while testing it, so a wakeup
        // cannot fall between its test and its sleep. Notifying after the unlock spares the woken
        // thread from blocking on it.
        std::lock_guard<std::mutex> lock(wait_mutex_);
        ++generation_;
      }
      wait_cv_.notify_all();
    });
  // Without a node the buffer works the same but offers no service.
  if (node_) {
    frames_server_ = node_->create_service<tf2_msgs::srv::FrameGraph>(
      "tf2_frames",
      [this](const std::shared_ptr<tf2_msgs::srv::FrameGraph::Request> request,
      std::shared_ptr<tf2_msgs::srv::FrameGraph::Response> response) {
        getFrames(request, response);
      });
  }
}

Buffer::~Buffer()
{
  // Before the members go: a listener thread may still be delivering.
  _removeTransformsChangedListener(changed_handle_);
}

void Buffer::getFrames(
  const std::shared_ptr<tf2_msgs::srv::FrameGraph::Request>,
  std::shared_ptr<tf2_msgs::srv::FrameGraph::Response> response)
{
  response->frame_yaml = allFramesAsYAML();
}

template<typename Ready>
bool Buffer::waitFor(const tf2::Duration & timeout, Ready ready) const
{
  // Data already present costs no waiting, even with a zero timeout.
  if (ready()) {
    return true;
  }
  // If no other thread fills the buffer, waiting would only block the thread that might deliver
  // the data.
  if (timeout <= tf2::Duration::zero() || !isUsingDedicatedThread()) {
    return false;
  }
  // Measured on the steady clock, so simulated time or clock jumps do not alter the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(wait_mutex_);
  for (;;) {
    // Read before the test: a sample that lands during ready() makes generation_ differ from seen,
    // and the wait below returns at once instead of missing it. The lock is released meanwhile so
    // that the change listener is not held up.
    const std::uint64_t seen = generation_;
    lock.unlock();
    if (ready()) {
      return true;
    }
    if (!rclcpp::ok()) {
      return false;  // shutting down: nothing more will arrive
    }
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    // Woken by every accepted sample; the short cap also notices shutdown.
    const auto wake = std::min(deadline, now + std::chrono::milliseconds(50));
    wait_cv_.wait_until(lock, wake, [&] {return generation_ != seen;});
  }
}

geometry_msgs::msg::TransformStamped Buffer::lookupTransform(
  const std::string & target_frame, const std::string & source_frame,
  const tf2::TimePoint & time, const tf2::Duration timeout) const
{
  // The core's own canTransform is named explicitly; it tests once and does not wait.
  const bool available = waitFor(
    timeout, [&] {return BufferCore::canTransform(target_frame, source_frame, time, nullptr);});
  if (available || timeout <= tf2::Duration::zero() || !isUsingDedicatedThread()) {
    return BufferCore::lookupTransform(target_frame, source_frame, time);
  }
  // The wait failed, but data may have come in since, so the lookup gets one last try. Any failure
  // now becomes a TimeoutException carrying the core's message, also when shutdown cut the wait
  // short.
  try {
    return BufferCore::lookupTransform(target_frame, source_frame, time);
  } catch (const tf2::TransformException & e) {
    throw tf2::TimeoutException(e.what());
  }
}

geometry_msgs::msg::TransformStamped Buffer::lookupTransform(
  const std::string & target_frame, const tf2::TimePoint & target_time,
  const std::string & source_frame, const tf2::TimePoint & source_time,
  const std::string & fixed_frame, const tf2::Duration timeout) const
{
  const bool available = waitFor(
    timeout, [&] {
      return BufferCore::canTransform(
        target_frame, target_time, source_frame, source_time, fixed_frame, nullptr);
    });
  if (available || timeout <= tf2::Duration::zero() || !isUsingDedicatedThread()) {
    return BufferCore::lookupTransform(
      target_frame, target_time, source_frame, source_time, fixed_frame);
  }
  // Same rule as the simple lookup: after a real wait, the core's error type gives way to
  // TimeoutException.
  try {
    return BufferCore::lookupTransform(
      target_frame, target_time, source_frame, source_time, fixed_frame);
  } catch (const tf2::TransformException & e) {
    throw tf2::TimeoutException(e.what());
  }
}

bool Buffer::canTransform(
  const std::string & target_frame, const std::string & source_frame,
  const tf2::TimePoint & time, const tf2::Duration timeout, std::string * errstr) const
{
  if (waitFor(timeout, [&] {
      return BufferCore::canTransform(target_frame, source_frame, time, nullptr);
    }))
  {
    return true;
  }
  // Asked once more for the reason text, which the polling skipped. If data arrived in between,
  // this returns true.
  return BufferCore::canTransform(target_frame, source_frame, time, errstr);
}

bool Buffer::canTransform(
  const std::string & target_frame, const tf2::TimePoint & target_time,
  const std::string & source_frame, const tf2::TimePoint & source_time,
  const std::string & fixed_frame, const tf2::Duration timeout, std::string * errstr) const
{
  auto check = [&](std::string * err) {
      return BufferCore::canTransform(
        target_frame, target_time, source_frame, source_time, fixed_frame, err);
    };
  if (waitFor(timeout, [&] {return check(nullptr);})) {
    return true;
  }
  return check(errstr);
}

}  // namespace tf2_ros
