#include "zek_sim/sensors.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <moveit/robot_state/robot_state.h>
#include <sensor_msgs/point_cloud2_iterator.hpp>

namespace zek_sim
{
namespace
{
std::chrono::nanoseconds periodOf(double rate_hz)
{
  return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_hz));
}
}  // namespace

// ------------------------------------------------------------------ depth camera

DepthCamera::DepthCamera(std::shared_ptr<ArmState> arm, std::shared_ptr<SimulatedWorld> world, const Options& options,
                         const rclcpp::NodeOptions& node_options)
  : rclcpp::Node("sim_depth_camera", node_options)
  , arm_(std::move(arm))
  , world_(std::move(world))
  , options_(options)
  , clock_offset_sec_(options.clock_offset_sec)
{
  if (options_.width == 0 || options_.height == 0 || options_.width > 4096 || options_.height > 4096)
    throw std::invalid_argument("depth camera: image size out of range");
  if (!arm_->model()->hasLinkModel(options_.frame))
    throw std::invalid_argument("depth camera: unknown frame '" + options_.frame + "'");
  image_pub_ = create_publisher<sensor_msgs::msg::Image>(options_.image_topic, rclcpp::SensorDataQoS());
  info_pub_ = create_publisher<sensor_msgs::msg::CameraInfo>(options_.info_topic, rclcpp::SensorDataQoS());
  if (options_.rate_hz > 0.0)
    timer_ = create_wall_timer(periodOf(options_.rate_hz), [this] { publishOnce(); });
}

Eigen::Isometry3d DepthCamera::cameraPose() const
{
  moveit::core::RobotState state(arm_->model());
  state.setToDefaultValues();
  state.setJointGroupPositions(arm_->group(), arm_->positions());
  state.update();
  return state.getGlobalLinkTransform(options_.frame);
}

sensor_msgs::msg::CameraInfo DepthCamera::cameraInfo() const
{
  sensor_msgs::msg::CameraInfo info;
  info.header.frame_id = options_.frame;
  info.width = options_.width;
  info.height = options_.height;
  const double f = (options_.width / 2.0) / std::tan(options_.horizontal_fov_rad / 2.0);
  const double cx = (options_.width - 1) / 2.0;
  const double cy = (options_.height - 1) / 2.0;
  info.distortion_model = "plumb_bob";
  info.d = { 0.0, 0.0, 0.0, 0.0, 0.0 };
  info.k = { f, 0.0, cx, 0.0, f, cy, 0.0, 0.0, 1.0 };
  info.r = { 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0 };
  info.p = { f, 0.0, cx, 0.0, 0.0, f, cy, 0.0, 0.0, 0.0, 1.0, 0.0 };
  return info;
}

sensor_msgs::msg::Image DepthCamera::render(const Eigen::Isometry3d& camera_pose) const
{
  const auto info = cameraInfo();
  const double fx = info.k[0], fy = info.k[4], cx = info.k[2], cy = info.k[5];
  sensor_msgs::msg::Image image;
  image.header.frame_id = options_.frame;
  image.width = options_.width;
  image.height = options_.height;
  image.encoding = "16UC1";
  image.is_bigendian = 0;
  image.step = options_.width * 2;
  image.data.assign(static_cast<std::size_t>(image.step) * image.height, 0);
  const Eigen::Vector3d origin = camera_pose.translation();
  const Eigen::Matrix3d rot = camera_pose.rotation();
  for (unsigned v = 0; v < options_.height; ++v)
    for (unsigned u = 0; u < options_.width; ++u)
    {
      // the ray through the pixel centre, with unit depth along the optical axis
      const Eigen::Vector3d ray_cam((u - cx) / fx, (v - cy) / fy, 1.0);
      const double norm = ray_cam.norm();
      const Eigen::Vector3d dir = rot * (ray_cam / norm);
      double distance = 0.0;
      if (!world_->raycast(origin, dir, options_.max_range_m * norm, distance))
        continue;
      const double depth = distance / norm;  // z in the camera frame
      if (depth < options_.min_range_m || depth > options_.max_range_m)
        continue;
      const auto mm = static_cast<uint16_t>(std::min(65535.0, std::round(depth * 1000.0)));
      std::memcpy(&image.data[static_cast<std::size_t>(v) * image.step + u * 2u], &mm, 2);
    }
  return image;
}

rclcpp::Time DepthCamera::cameraNow()
{
  return now() + rclcpp::Duration::from_seconds(clock_offset_sec_.load());
}

rclcpp::Time DepthCamera::publishOnce()
{
  const auto stamp = cameraNow();
  auto info = cameraInfo();
  info.header.stamp = stamp;
  auto image = render(cameraPose());
  image.header.stamp = stamp;
  info_pub_->publish(info);
  image_pub_->publish(image);
  return stamp;
}

// ------------------------------------------------------------------ obstacle cloud

sensor_msgs::msg::PointCloud2 makePointCloud(const std::vector<Eigen::Vector3f>& points, const std::string& frame_id)
{
  sensor_msgs::msg::PointCloud2 cloud;
  cloud.header.frame_id = frame_id;
  sensor_msgs::PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2FieldsByString(1, "xyz");
  modifier.resize(points.size());
  cloud.is_dense = true;
  sensor_msgs::PointCloud2Iterator<float> x(cloud, "x");
  sensor_msgs::PointCloud2Iterator<float> y(cloud, "y");
  sensor_msgs::PointCloud2Iterator<float> z(cloud, "z");
  for (const auto& p : points)
  {
    *x = p.x();
    *y = p.y();
    *z = p.z();
    ++x;
    ++y;
    ++z;
  }
  return cloud;
}

ObstacleCloudSource::ObstacleCloudSource(std::shared_ptr<SimulatedWorld> world, const Options& options,
                                         const rclcpp::NodeOptions& node_options)
  : rclcpp::Node("sim_obstacle_cloud", node_options)
  , world_(std::move(world))
  , options_(options)
  , clock_offset_sec_(options.clock_offset_sec)
{
  if (options_.arm && !options_.arm->model()->hasLinkModel(options_.frame))
    throw std::invalid_argument("obstacle cloud: unknown frame '" + options_.frame + "'");
  pub_ = create_publisher<sensor_msgs::msg::PointCloud2>(options_.topic, rclcpp::QoS(10));
  if (options_.rate_hz > 0.0)
    timer_ = create_wall_timer(periodOf(options_.rate_hz), [this] { publishOnce(); });
}

sensor_msgs::msg::PointCloud2 ObstacleCloudSource::makeCloud()
{
  const auto stamp = now() + rclcpp::Duration::from_seconds(clock_offset_sec_.load());
  auto points = world_->sampleSurfaces(options_.spacing_m, options_.noise_stddev_m,
                                       seed_.fetch_add(1, std::memory_order_relaxed));
  if (options_.arm)
  {
    moveit::core::RobotState state(options_.arm->model());
    state.setToDefaultValues();
    state.setJointGroupPositions(options_.arm->group(), options_.arm->positions());
    state.update();
    const Eigen::Isometry3f from_model = state.getGlobalLinkTransform(options_.frame).inverse().cast<float>();
    for (auto& p : points)
      p = from_model * p;
  }
  auto cloud = makePointCloud(points, options_.frame);
  cloud.header.stamp = stamp;
  return cloud;
}

void ObstacleCloudSource::publishOnce()
{
  pub_->publish(makeCloud());
}

void ObstacleCloudSource::publishAt(const rclcpp::Time& stamp)
{
  auto cloud = makeCloud();
  cloud.header.stamp = stamp;
  pub_->publish(std::move(cloud));
}
}  // namespace zek_sim
