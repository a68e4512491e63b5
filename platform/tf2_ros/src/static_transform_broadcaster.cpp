/*
 * Merges incoming transforms into a kept message and publishes that whole message on each call; a
 * single transform is sent as a batch of one.
 */
#include "tf2_ros/static_transform_broadcaster.h"

#include <vector>

namespace tf2_ros
{

void StaticTransformBroadcaster::sendTransform(
  const geometry_msgs::msg::TransformStamped & transform)
{
  sendTransform(std::vector<geometry_msgs::msg::TransformStamped>{transform});
}

void StaticTransformBroadcaster::sendTransform(
  const std::vector<geometry_msgs::msg::TransformStamped> & transforms)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto & input : transforms) {
    bool replaced = false;
    for (auto & kept : net_message_.transforms) {
      // Only the child frame is compared, so a new parent also replaces the old entry, and the
      // last duplicate in a batch wins.
      if (kept.child_frame_id == input.child_frame_id) {
        kept = input;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      net_message_.transforms.push_back(input);
    }
  }
  // Published under the lock so that two senders cannot latch an older set last.
  publisher_->publish(net_message_);
}

}  // namespace tf2_ros
