#ifndef ZEK__MOVE_GROUP_VISUALIZER_HPP_
#define ZEK__MOVE_GROUP_VISUALIZER_HPP_

// The visualization node: publishes planned trajectories, poses, arc lines,
// radial-ray clusters, polygons and 3-D curves for a viewer. It is a node of
// its own that only publishes and is never spun.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/point32.hpp"
#include "geometry_msgs/msg/polygon_stamped.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "moveit/move_group_interface/move_group_interface.h"
#include "moveit_msgs/msg/display_trajectory.hpp"
#include "moveit_msgs/msg/robot_state.hpp"
#include "moveit_msgs/msg/robot_trajectory.hpp"
#include "rclcpp/rclcpp.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "visualization_msgs/msg/marker.hpp"
#include "zek/move_group_utillizer.hpp"
#include "zek/visibility_control.hpp"

class ZEK_PUBLIC MoveGroupVisualizer : rclcpp::Node
{
public:
  using Plan = moveit::planning_interface::MoveGroupInterface::Plan;

  /// `display_plan_mutex` guards the plan's contents and stays owned by the
  /// caller, who must outlive this node. The eight topics come in the order
  /// planned path, pose visual, polygon, 3-D curve, single arc line, detailed
  /// arc line, radial rays, detailed radial rays.
  MoveGroupVisualizer(
    std::shared_ptr<Plan> display_plan, std::shared_mutex * display_plan_mutex,
    std::shared_ptr<MoveGroupUtillizer::Converter> converter, const std::string & planned_path_topic,
    const std::string & pose_visual_topic, const std::string & polygon_topic, const std::string & curve_3d_topic,
    const std::string & arc_line_single_topic, const std::string & arc_line_detailed_topic,
    const std::string & radial_ray_topic, const std::string & radial_ray_detailed_topic)
  : rclcpp::Node(
      "move_group_visualizer", "/zek",
      rclcpp::NodeOptions()
      .use_global_arguments(false)
      .enable_rosout(false)
      .start_parameter_event_publisher(false)
      .start_parameter_services(false)),
    display_plan_(std::move(display_plan)),
    display_plan_mutex_(display_plan_mutex),
    converter_(std::move(converter))
  {
    display_trajectory_pub_ = create_publisher<moveit_msgs::msg::DisplayTrajectory>(
      planned_path_topic, rclcpp::QoS(1));
    pose_marker_pub_ = create_publisher<visualization_msgs::msg::Marker>(pose_visual_topic, rclcpp::QoS(10));
    polygon_pub_ = create_publisher<geometry_msgs::msg::PolygonStamped>(polygon_topic, rclcpp::QoS(10));
    curve_3d_pub_ = create_publisher<geometry_msgs::msg::PolygonStamped>(curve_3d_topic, rclcpp::QoS(10));
    arc_line_single_pub_ = create_publisher<visualization_msgs::msg::Marker>(
      arc_line_single_topic, rclcpp::QoS(10));
    arc_line_detailed_pub_ = create_publisher<visualization_msgs::msg::Marker>(
      arc_line_detailed_topic, rclcpp::QoS(10));
    radial_ray_pub_ = create_publisher<visualization_msgs::msg::Marker>(radial_ray_topic, rclcpp::QoS(10));
    radial_ray_detailed_pub_ = create_publisher<visualization_msgs::msg::Marker>(
      radial_ray_detailed_topic, rclcpp::QoS(10));
  }

  /// The same from the planning node's record of the eight topic names (any
  /// record with the fields planned_path, pose_visual, polygon, curve_3d,
  /// arc_line_single, arc_line_detailed, radial_ray and radial_ray_detailed).
  template<typename TopicsT>
  MoveGroupVisualizer(
    std::shared_ptr<Plan> display_plan, std::shared_mutex * display_plan_mutex,
    std::shared_ptr<MoveGroupUtillizer::Converter> converter, const TopicsT & topics)
  : MoveGroupVisualizer(
      std::move(display_plan), display_plan_mutex, std::move(converter), topics.planned_path,
      topics.pose_visual, topics.polygon, topics.curve_3d, topics.arc_line_single, topics.arc_line_detailed,
      topics.radial_ray, topics.radial_ray_detailed)
  {
  }

  ~MoveGroupVisualizer() override;

  MoveGroupVisualizer(const MoveGroupVisualizer &) = delete;
  MoveGroupVisualizer & operator=(const MoveGroupVisualizer &) = delete;

  /// The shared display plan, read under its lock held shared.
  void pubDisplayTrajectory();
  void pubDisplayTrajectory(
    std::shared_ptr<moveit_msgs::msg::RobotState> start_state,
    std::shared_ptr<moveit_msgs::msg::RobotTrajectory> trajectory);
  void pubDisplayTrajectory(trajectory_msgs::msg::JointTrajectory & trajectory);
  void pubDisplayTrajectory(moveit_msgs::msg::RobotTrajectory & trajectory);

  void pubPoseMarker(std::shared_ptr<geometry_msgs::msg::PoseStamped> pose) const;

  void pubDisplayArcLineSingle(const std::vector<geometry_msgs::msg::Pose> & poses, std::string frame);
  void pubDisplayArcLineDetailed(
    const std::vector<geometry_msgs::msg::Pose> & poses, const std::vector<bool> & flags, std::string frame);
  /// Rays from the centre to every `step`-th pose (every pose when step <= 0),
  /// then the whole arc.
  void pubDisplayRadialRayClusterToArcLine(
    const std::vector<geometry_msgs::msg::Pose> & poses, const geometry_msgs::msg::Point & centre, int step,
    std::string frame);
  void pubDisplayRadialRayClusterToArcLineDetailed(
    const std::vector<geometry_msgs::msg::Pose> & poses, const std::vector<bool> & flags,
    const geometry_msgs::msg::Point & centre, int step, std::string frame);

  void pubDisplayPolygon(const std::vector<geometry_msgs::msg::Point32> & points, const std::string & frame);
  void pubDisplayPolygon(const std::vector<geometry_msgs::msg::Point> & points, const std::string & frame);
  void pubDisplayCurve3D(const std::vector<geometry_msgs::msg::Point32> & points, const std::string & frame);
  void pubDisplayCurve3D(const std::vector<geometry_msgs::msg::Point> & points, const std::string & frame);

  /// Shape codes: 11 closed polygon, 12 and 13 open curve; other non-zero
  /// codes prepare a curve but publish nothing.
  void _pubShape(const std::vector<geometry_msgs::msg::Point32> & points, int shape, const std::string & frame);
  void _preparePolygon(
    const std::vector<geometry_msgs::msg::Point32> & points, geometry_msgs::msg::PolygonStamped & msg) const;
  void _prepareCurve(
    const std::vector<geometry_msgs::msg::Point32> & points, geometry_msgs::msg::PolygonStamped & msg) const;

private:
  std::shared_ptr<Plan> display_plan_;
  std::shared_mutex * display_plan_mutex_;
  std::shared_ptr<MoveGroupUtillizer::Converter> converter_;
  rclcpp::Publisher<moveit_msgs::msg::DisplayTrajectory>::SharedPtr display_trajectory_pub_;
  rclcpp::Publisher<visualization_msgs::msg::Marker>::SharedPtr pose_marker_pub_;
  rclcpp::Publisher<visualization_msgs::msg::Marker>::SharedPtr arc_line_single_pub_;
  rclcpp::Publisher<visualization_msgs::msg::Marker>::SharedPtr arc_line_detailed_pub_;
  rclcpp::Publisher<visualization_msgs::msg::Marker>::SharedPtr radial_ray_pub_;
  rclcpp::Publisher<visualization_msgs::msg::Marker>::SharedPtr radial_ray_detailed_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PolygonStamped>::SharedPtr polygon_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PolygonStamped>::SharedPtr curve_3d_pub_;
};

#endif  // ZEK__MOVE_GROUP_VISUALIZER_HPP_
