#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <moveit/occupancy_map_monitor/occupancy_map.h>
#include <rclcpp/node.hpp>

#include "moveit_ros_planning/visibility_control.hpp"

namespace tf2_ros
{
class Buffer;
}

namespace occupancy_map_monitor
{
/// Owns the octree of sensed obstacles in `map_frame`. Sensor updaters feed
/// it while the monitor runs; none are configured here, so the tree changes
/// only through its users (insert under writing(), then
/// triggerUpdateCallback()). Declares no parameters or services.
class MOVEIT_ROS_PLANNING_PUBLIC OccupancyMapMonitor
{
public:
  /// @throws std::invalid_argument for a null node or a resolution that is not positive and finite
  OccupancyMapMonitor(const rclcpp::Node::SharedPtr& node, const std::shared_ptr<tf2_ros::Buffer>& tf_buffer,
                      const std::string& map_frame = "", double map_resolution = 0.0);
  OccupancyMapMonitor(const rclcpp::Node::SharedPtr& node, double map_resolution = 0.0);
  ~OccupancyMapMonitor();

  void startMonitor();
  /// Safe when never started, and more than once.
  void stopMonitor();
  bool isActive() const { return active_; }

  const OccMapTreePtr& getOcTreePtr() { return tree_; }
  const OccMapTreeConstPtr& getOcTreePtr() const { return tree_const_; }
  const std::string& getMapFrame() const { return map_frame_; }
  void setMapFrame(const std::string& frame);
  double getMapResolution() const { return map_resolution_; }
  const std::shared_ptr<tf2_ros::Buffer>& getTFClient() const { return tf_buffer_; }

  /// Called (from the updating thread) whenever the tree changed.
  void setUpdateCallback(const std::function<void()>& update_callback);
  /// Empties the tree.
  void clear();

private:
  rclcpp::Node::SharedPtr node_;
  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  std::string map_frame_;
  double map_resolution_;
  mutable std::mutex parameters_lock_;
  OccMapTreePtr tree_;
  OccMapTreeConstPtr tree_const_;
  bool active_ = false;
};
}  // namespace occupancy_map_monitor
