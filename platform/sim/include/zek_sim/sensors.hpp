// Simulated sensors around the arm, both rendering the same SimulatedWorld:
//  - DepthCamera: a pinhole depth camera at a link of the arm (default the
//    wrist camera's optical frame, x right, y down, z forward) publishing
//    16UC1 millimetre depth images and their camera info, by casting one ray
//    per pixel against the world;
//  - ObstacleCloudSource: PointCloud2 (x, y, z float32) of points sampled on
//    the world's objects with a little noise, in the model frame or in a
//    link of the arm.
// Both publish from a timer at a few Hz and on publishOnce(). The camera's
// pose comes from the simulated arm (as TF reports it).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <Eigen/Geometry>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>

#include "zek_sim/arm_state.hpp"
#include "zek_sim/simulated_world.hpp"

namespace zek_sim
{
class ZEK_SIM_PUBLIC DepthCamera : public rclcpp::Node
{
public:
  struct Options
  {
    std::string image_topic = "/camera_06/depth/image_raw";
    std::string info_topic = "/camera_06/color/camera_info";
    std::string frame = "arm_camera_tool_link";
    unsigned width = 320;
    unsigned height = 240;
    double horizontal_fov_rad = 1.2;  // about 69 degrees
    double min_range_m = 0.05;
    double max_range_m = 4.0;
    /// 0 publishes only on publishOnce().
    double rate_hz = 5.0;
    /// How far the camera's own clock, which stamps its messages, runs ahead
    /// of the ROS clock (negative: behind), as an unsynchronised camera's does.
    double clock_offset_sec = 0.0;
  };

  DepthCamera(std::shared_ptr<ArmState> arm, std::shared_ptr<SimulatedWorld> world, const Options& options,
              const rclcpp::NodeOptions& node_options = rclcpp::NodeOptions());
  DepthCamera(std::shared_ptr<ArmState> arm, std::shared_ptr<SimulatedWorld> world)
    : DepthCamera(std::move(arm), std::move(world), Options())
  {
  }

  /// Renders and publishes camera info and one image now; their stamp (by
  /// the camera's clock).
  rclcpp::Time publishOnce();
  /// The image seen from `camera_pose` (optical frame in the model frame).
  sensor_msgs::msg::Image render(const Eigen::Isometry3d& camera_pose) const;
  sensor_msgs::msg::CameraInfo cameraInfo() const;
  /// The optical frame's pose in the model frame for the arm as it stands.
  Eigen::Isometry3d cameraPose() const;
  /// Resets the camera clock's offset (see Options::clock_offset_sec).
  void setClockOffset(double seconds) { clock_offset_sec_ = seconds; }
  /// The time the camera's clock shows now.
  rclcpp::Time cameraNow();

private:
  std::shared_ptr<ArmState> arm_;
  std::shared_ptr<SimulatedWorld> world_;
  Options options_;
  std::atomic<double> clock_offset_sec_;
  rclcpp::Publisher<sensor_msgs::msg::Image>::SharedPtr image_pub_;
  rclcpp::Publisher<sensor_msgs::msg::CameraInfo>::SharedPtr info_pub_;
  rclcpp::TimerBase::SharedPtr timer_;
};

class ZEK_SIM_PUBLIC ObstacleCloudSource : public rclcpp::Node
{
public:
  struct Options
  {
    std::string topic = "/obstacle_pointcloud";
    std::string frame = "base_link";
    double spacing_m = 0.01;
    double noise_stddev_m = 0.002;
    /// 0 publishes only on publishOnce().
    double rate_hz = 2.0;
    /// How far the source's own clock, which stamps its clouds, runs ahead of
    /// the ROS clock (negative: behind).
    double clock_offset_sec = 0.0;
    /// When set, the source rides on this arm: `frame` is one of its links,
    /// and the points are given in that link's frame as the arm stands when
    /// the cloud is made (a sensor on the wrist).
    std::shared_ptr<ArmState> arm;
  };

  ObstacleCloudSource(std::shared_ptr<SimulatedWorld> world, const Options& options,
                      const rclcpp::NodeOptions& node_options = rclcpp::NodeOptions());
  explicit ObstacleCloudSource(std::shared_ptr<SimulatedWorld> world)
    : ObstacleCloudSource(std::move(world), Options())
  {
  }

  void publishOnce();
  /// Makes and publishes one cloud now, stamped `stamp` whatever the
  /// source's clock shows (a source whose clock the test drives).
  void publishAt(const rclcpp::Time& stamp);
  sensor_msgs::msg::PointCloud2 makeCloud();
  /// Resets the source clock's offset (see Options::clock_offset_sec).
  void setClockOffset(double seconds) { clock_offset_sec_ = seconds; }

private:
  std::shared_ptr<SimulatedWorld> world_;
  Options options_;
  std::atomic<double> clock_offset_sec_;
  /// Each cloud's own noise draw. Clouds are made on the timer's thread and
  /// on whichever thread calls publishOnce() or makeCloud(), at once.
  std::atomic<unsigned> seed_{ 1 };
  rclcpp::Publisher<sensor_msgs::msg::PointCloud2>::SharedPtr pub_;
  rclcpp::TimerBase::SharedPtr timer_;
};

/// An x/y/z float32 cloud of the given points (height 1), e.g. for tests.
ZEK_SIM_PUBLIC sensor_msgs::msg::PointCloud2 makePointCloud(const std::vector<Eigen::Vector3f>& points,
                                                            const std::string& frame_id);
}  // namespace zek_sim
