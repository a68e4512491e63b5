/*
 * Creates the octree at a checked resolution and hands it out through a mutable and a const
 * pointer to the same object. Starting and stopping only flip a flag under the parameter mutex;
 * the tree's contents are guarded by the tree's own lock instead.
 */
#include <moveit/occupancy_map_monitor/occupancy_map_monitor.h>

#include <cmath>
#include <stdexcept>

#include <rclcpp/logging.hpp>

namespace occupancy_map_monitor
{
namespace
{
const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit_ros.occupancy_map_monitor");
// MoveIt's default octomap resolution, used when the caller gives none.
constexpr double DEFAULT_RESOLUTION = 0.1;
}  // namespace

OccupancyMapMonitor::OccupancyMapMonitor(const rclcpp::Node::SharedPtr& node,
                                         const std::shared_ptr<tf2_ros::Buffer>& tf_buffer,
                                         const std::string& map_frame, double map_resolution)
  : node_(node), tf_buffer_(tf_buffer), map_frame_(map_frame), map_resolution_(map_resolution)
{
  if (!node_)
    throw std::invalid_argument("OccupancyMapMonitor needs a node");
  // Zero, the default argument, means unset and becomes 0.1 m. This has to come before the check
  // below, which would reject it.
  if (map_resolution_ == 0.0)
    map_resolution_ = DEFAULT_RESOLUTION;
  // isfinite also catches NaN, which would slip through the second test because NaN <= 0.0 is
  // false.
  if (!std::isfinite(map_resolution_) || map_resolution_ <= 0.0)
    throw std::invalid_argument("OccupancyMapMonitor: resolution must be positive and finite");
  tree_ = std::make_shared<OccMapTree>(map_resolution_);
  tree_const_ = tree_;
  RCLCPP_DEBUG(LOGGER, "octree in frame '%s' at %.4f m", map_frame_.c_str(), map_resolution_);
}

OccupancyMapMonitor::OccupancyMapMonitor(const rclcpp::Node::SharedPtr& node, double map_resolution)
  : OccupancyMapMonitor(node, nullptr, "", map_resolution)
{
}

OccupancyMapMonitor::~OccupancyMapMonitor()
{
  stopMonitor();
}

void OccupancyMapMonitor::startMonitor()
{
  std::lock_guard<std::mutex> lock(parameters_lock_);
  active_ = true;
}

void OccupancyMapMonitor::stopMonitor()
{
  std::lock_guard<std::mutex> lock(parameters_lock_);
  active_ = false;
}

void OccupancyMapMonitor::setMapFrame(const std::string& frame)
{
  std::lock_guard<std::mutex> lock(parameters_lock_);
  map_frame_ = frame;
}

void OccupancyMapMonitor::setUpdateCallback(const std::function<void()>& update_callback)
{
  tree_->setUpdateCallback(update_callback);
}

void OccupancyMapMonitor::clear()
{
  {
    // The inner scope releases the write lock before the callback runs, so a listener can take
    // reading() on the same tree.
    auto lock = tree_->writing();
    tree_->clear();
  }
  tree_->triggerUpdateCallback();
}
}  // namespace occupancy_map_monitor
