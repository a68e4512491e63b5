#include "zek/move_group_visualizer.hpp"

#include <mutex>
#include <shared_mutex>

namespace
{
using visualization_msgs::msg::Marker;

std_msgs::msg::ColorRGBA rgba(float r, float g, float b, float a)
{
  std_msgs::msg::ColorRGBA color;
  color.r = r;
  color.g = g;
  color.b = b;
  color.a = a;
  return color;
}

// The viewer's palette: pink for reachable arc points, violet for rays,
// grey for anything flagged false.
const std_msgs::msg::ColorRGBA kArcPink = rgba(1.0f, 20.0f / 255.0f, 147.0f / 255.0f, 0.9f);
const std_msgs::msg::ColorRGBA kRayViolet = rgba(148.0f / 255.0f, 0.0f, 211.0f / 255.0f, 1.0f);
const std_msgs::msg::ColorRGBA kRayVioletDetailed = rgba(148.0f / 255.0f, 0.0f, 1.0f, 0.9f);
const std_msgs::msg::ColorRGBA kGrey = rgba(0.7f, 0.7f, 0.7f, 0.9f);
const std_msgs::msg::ColorRGBA kPoseRed = rgba(1.0f, 0.0f, 0.1f, 1.0f);

// Single-precision widths, as the viewer configuration has always used them.
constexpr double kSphereSize = static_cast<double>(0.004f);
constexpr double kLineWidth = static_cast<double>(0.002f);

constexpr int kArcLineId = 21;
constexpr int kRadialRayId = 23;
constexpr int kRadialRayDetailedId = 24;
constexpr int kArcLineDetailedId = 25;

constexpr int kShapePolygon = 11;
constexpr int kShapeCurve = 12;
constexpr int kShapeCurve3D = 13;

Marker makeMarker(const std::string & frame, const rclcpp::Time & stamp, int id, int type)
{
  Marker marker;
  marker.header.frame_id = frame;
  marker.header.stamp = stamp;
  marker.ns = "arc_line";
  marker.id = id;
  marker.type = type;
  marker.action = Marker::ADD;
  return marker;
}

geometry_msgs::msg::Point positionOf(const geometry_msgs::msg::Pose & pose)
{
  return pose.position;
}

std::vector<geometry_msgs::msg::Point32> toPoint32(const std::vector<geometry_msgs::msg::Point> & points)
{
  std::vector<geometry_msgs::msg::Point32> out;
  out.reserve(points.size());
  for (const auto & p : points) {
    geometry_msgs::msg::Point32 q;
    q.x = static_cast<float>(p.x);
    q.y = static_cast<float>(p.y);
    q.z = static_cast<float>(p.z);
    out.push_back(q);
  }
  return out;
}
}  // namespace

MoveGroupVisualizer::~MoveGroupVisualizer() = default;

void MoveGroupVisualizer::pubDisplayTrajectory()
{
  if (!display_plan_) {
    RCLCPP_WARN(get_logger(), "Display plan is not set, skip publishing!");
    return;
  }
  // Held across the publish and the log so that the owner, which writes the
  // plan under the exclusive lock, never changes it halfway through.
  std::shared_lock<std::shared_mutex> lock;
  if (display_plan_mutex_ != nullptr) {
    lock = std::shared_lock<std::shared_mutex>(*display_plan_mutex_);
  }
  moveit_msgs::msg::DisplayTrajectory msg;
  msg.trajectory_start = display_plan_->start_state_;
  msg.trajectory.push_back(display_plan_->trajectory_);
  display_trajectory_pub_->publish(msg);
  RCLCPP_INFO(
    get_logger(), "Trajectory published for visualization! Num of points in traj. = %d",
    static_cast<int>(display_plan_->trajectory_.joint_trajectory.points.size()));
}

void MoveGroupVisualizer::pubDisplayTrajectory(
  std::shared_ptr<moveit_msgs::msg::RobotState> start_state,
  std::shared_ptr<moveit_msgs::msg::RobotTrajectory> trajectory)
{
  if (!start_state || !trajectory) {
    RCLCPP_WARN(get_logger(), "Input start state or trajectory is null, skip publishing!");
    return;
  }
  moveit_msgs::msg::DisplayTrajectory msg;
  msg.trajectory_start = *start_state;
  msg.trajectory.push_back(*trajectory);
  display_trajectory_pub_->publish(msg);
  RCLCPP_INFO(get_logger(), "Trajectory published for visualization!");
}

void MoveGroupVisualizer::pubDisplayTrajectory(trajectory_msgs::msg::JointTrajectory & trajectory)
{
  moveit_msgs::msg::DisplayTrajectory msg;
  msg.trajectory.push_back(MoveGroupUtillizer::Converter::convertToMoveitmsgsRobotTrajectory(trajectory));
  display_trajectory_pub_->publish(msg);
  RCLCPP_INFO(get_logger(), "Trajectory published for visualization!");
}

void MoveGroupVisualizer::pubDisplayTrajectory(moveit_msgs::msg::RobotTrajectory & trajectory)
{
  moveit_msgs::msg::DisplayTrajectory msg;
  msg.trajectory.push_back(trajectory);
  display_trajectory_pub_->publish(msg);
  RCLCPP_INFO(get_logger(), "Trajectory published for visualization!");
}

void MoveGroupVisualizer::pubPoseMarker(std::shared_ptr<geometry_msgs::msg::PoseStamped> pose) const
{
  if (!pose) {
    RCLCPP_WARN(get_logger(), "Input pose is null, skip publishing!");
    return;
  }
  Marker marker;
  marker.header = pose->header;
  marker.ns = "zek";
  marker.id = 0;
  marker.type = Marker::ARROW;
  marker.action = Marker::ADD;
  marker.pose = pose->pose;
  marker.scale.x = 0.12;
  marker.scale.y = 0.022;
  marker.scale.z = 0.022;
  marker.color = kPoseRed;
  pose_marker_pub_->publish(marker);
  RCLCPP_INFO(get_logger(), "Pose marker published for visualization!");
}

void MoveGroupVisualizer::pubDisplayArcLineSingle(
  const std::vector<geometry_msgs::msg::Pose> & poses, std::string frame)
{
  if (poses.empty()) {
    RCLCPP_WARN(get_logger(), "Input arc line is empty, skip publishing!");
    return;
  }
  Marker marker = makeMarker(frame, now(), kArcLineId, Marker::SPHERE_LIST);
  marker.scale.x = kSphereSize;
  marker.scale.y = kSphereSize;
  marker.scale.z = kSphereSize;
  marker.color = kArcPink;
  marker.points.reserve(poses.size());
  for (const auto & pose : poses) {
    marker.points.push_back(positionOf(pose));
  }
  arc_line_single_pub_->publish(marker);
  RCLCPP_DEBUG(get_logger(), "Published arc line with %zu points (frame: %s)", poses.size(), frame.c_str());
}

void MoveGroupVisualizer::pubDisplayArcLineDetailed(
  const std::vector<geometry_msgs::msg::Pose> & poses, const std::vector<bool> & flags, std::string frame)
{
  if (poses.empty()) {
    RCLCPP_WARN(get_logger(), "Input arc line is empty, skip publishing!");
    return;
  }
  if (flags.size() != poses.size()) {
    RCLCPP_WARN(
      get_logger(), "Collision detail size (%zu) mismatch with line size (%zu), skip color detail!", flags.size(),
      poses.size());
    return;
  }
  Marker marker = makeMarker(frame, now(), kArcLineDetailedId, Marker::SPHERE_LIST);
  marker.scale.x = kSphereSize;
  marker.scale.y = kSphereSize;
  marker.scale.z = kSphereSize;
  marker.points.reserve(poses.size());
  marker.colors.reserve(poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    marker.points.push_back(positionOf(poses[i]));
    marker.colors.push_back(flags[i] ? kArcPink : kGrey);
  }
  arc_line_detailed_pub_->publish(marker);
  RCLCPP_DEBUG(get_logger(), "Published arc line with %zu points(frame: %s)", poses.size(), frame.c_str());
}

void MoveGroupVisualizer::pubDisplayRadialRayClusterToArcLine(
  const std::vector<geometry_msgs::msg::Pose> & poses, const geometry_msgs::msg::Point & centre, int step,
  std::string frame)
{
  if (poses.empty()) {
    RCLCPP_WARN(get_logger(), "Arc line is empty, skip radial ray publishing!");
    return;
  }
  const int s = step > 0 ? step : 1;
  Marker marker = makeMarker(frame, now(), kRadialRayId, Marker::LINE_LIST);
  marker.scale.x = kLineWidth;
  marker.color = kRayViolet;
  int rays = 0;
  for (std::size_t i = 0; i < poses.size(); i += static_cast<std::size_t>(s)) {
    marker.points.push_back(centre);
    marker.points.push_back(positionOf(poses[i]));
    ++rays;
  }
  radial_ray_pub_->publish(marker);
  RCLCPP_DEBUG(
    rclcpp::get_logger("MoveGroupVisualizer"),
    "Published %d radial rays (sampled 1 in %d points, total arc points: %zu)", rays, s, poses.size());
  pubDisplayArcLineSingle(poses, frame);
}

void MoveGroupVisualizer::pubDisplayRadialRayClusterToArcLineDetailed(
  const std::vector<geometry_msgs::msg::Pose> & poses, const std::vector<bool> & flags,
  const geometry_msgs::msg::Point & centre, int step, std::string frame)
{
  if (poses.empty()) {
    RCLCPP_WARN(get_logger(), "Arc line is empty, skip radial ray publishing!");
    return;
  }
  // Every sampled ray needs its own flag: with too few, refuse the whole
  // cluster with the arc's warning rather than colour rays from flags that are
  // not there. Extra flags colour nothing wrong, so the rays still go out and
  // only the detailed arc that follows refuses the mismatch.
  if (flags.size() < poses.size()) {
    RCLCPP_WARN(
      get_logger(), "Collision detail size (%zu) mismatch with line size (%zu), skip color detail!", flags.size(),
      poses.size());
    return;
  }
  const int s = step > 0 ? step : 1;
  Marker marker = makeMarker(frame, now(), kRadialRayDetailedId, Marker::LINE_LIST);
  marker.scale.x = kLineWidth;
  marker.color = kRayVioletDetailed;
  int rays = 0;
  for (std::size_t i = 0; i < poses.size(); i += static_cast<std::size_t>(s)) {
    marker.points.push_back(centre);
    marker.points.push_back(positionOf(poses[i]));
    const auto & color = flags[i] ? kRayVioletDetailed : kGrey;
    marker.colors.push_back(color);
    marker.colors.push_back(color);
    ++rays;
  }
  radial_ray_detailed_pub_->publish(marker);
  RCLCPP_DEBUG(
    rclcpp::get_logger("MoveGroupVisualizer"),
    "Published %d radial rays (sampled 1 in %d points, total arc points: %zu)", rays, s, poses.size());
  pubDisplayArcLineDetailed(poses, flags, frame);
}

void MoveGroupVisualizer::pubDisplayPolygon(
  const std::vector<geometry_msgs::msg::Point32> & points, const std::string & frame)
{
  _pubShape(points, kShapePolygon, frame);
}

void MoveGroupVisualizer::pubDisplayPolygon(
  const std::vector<geometry_msgs::msg::Point> & points, const std::string & frame)
{
  pubDisplayPolygon(toPoint32(points), frame);
}

void MoveGroupVisualizer::pubDisplayCurve3D(
  const std::vector<geometry_msgs::msg::Point32> & points, const std::string & frame)
{
  _pubShape(points, kShapeCurve3D, frame);
}

void MoveGroupVisualizer::pubDisplayCurve3D(
  const std::vector<geometry_msgs::msg::Point> & points, const std::string & frame)
{
  pubDisplayCurve3D(toPoint32(points), frame);
}

void MoveGroupVisualizer::_pubShape(
  const std::vector<geometry_msgs::msg::Point32> & points, int shape, const std::string & frame)
{
  if (points.empty()) {
    RCLCPP_WARN(get_logger(), "Input vector<Point> is empty, skip publishing polygon!");
    return;
  }
  geometry_msgs::msg::PolygonStamped msg;
  msg.header.frame_id = frame;
  msg.header.stamp = now();
  if (points.size() >= 2 && shape != 0) {
    if (shape == kShapePolygon) {
      _preparePolygon(points, msg);
      polygon_pub_->publish(msg);
    } else if (shape == kShapeCurve || shape == kShapeCurve3D) {
      _prepareCurve(points, msg);
      curve_3d_pub_->publish(msg);
    } else {
      _prepareCurve(points, msg);
    }
  }
  RCLCPP_INFO(
    get_logger(), "Published PolygonStamped: %zu points (frame: %s, shape: %d)", msg.polygon.points.size(),
    frame.c_str(), shape);
}

void MoveGroupVisualizer::_preparePolygon(
  const std::vector<geometry_msgs::msg::Point32> & points, geometry_msgs::msg::PolygonStamped & msg) const
{
  msg.polygon.points = points;
  if (!points.empty()) {
    msg.polygon.points.push_back(points.front());
  }
}

void MoveGroupVisualizer::_prepareCurve(
  const std::vector<geometry_msgs::msg::Point32> & points, geometry_msgs::msg::PolygonStamped & msg) const
{
  msg.polygon.points = points;
}
