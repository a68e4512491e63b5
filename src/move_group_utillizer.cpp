#include "zek/move_group_utillizer.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "rclcpp/utilities.hpp"

std::string formatFixed(double value, int decimals)
{
  // libstdc++ renders floating point through the C library's %.*f, so the
  // text (rounding, "-0.000", "nan", "-inf") is exactly printf's.
  std::ostringstream out;
  out.unsetf(std::ios_base::floatfield);
  out.setf(std::ios_base::fixed, std::ios_base::floatfield);
  out.precision(decimals);
  out << value;
  return out.str();
}

namespace MoveGroupUtillizer
{

// ---------------------------------------------------------------- Converter

bool Converter::poseMsgCheck(geometry_msgs::msg::Pose & pose)
{
  if (!std::isfinite(pose.position.x) || !std::isfinite(pose.position.y) || !std::isfinite(pose.position.z)) {
    return false;
  }
  auto & q = pose.orientation;
  // A zero or non-finite quaternion has no direction to normalise to; saying
  // true would hand a caller an orientation that is not a rotation.
  if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w)) {
    return false;
  }
  const double largest = std::max({std::fabs(q.x), std::fabs(q.y), std::fabs(q.z), std::fabs(q.w)});
  if (largest == 0.0) {
    return false;
  }
  double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!std::isfinite(n) || n == 0.0) {
    // Components so large (or so small) that their squares leave the double
    // range: measure the length on scaled components instead.
    const double sx = q.x / largest, sy = q.y / largest, sz = q.z / largest, sw = q.w / largest;
    n = largest * std::sqrt(sx * sx + sy * sy + sz * sz + sw * sw);
  }
  if (std::fabs(n - 1.0) < 0.001) {
    return true;
  }
  q.x /= n;
  q.y /= n;
  q.z /= n;
  q.w /= n;
  return true;
}

geometry_msgs::msg::Pose Converter::convertToPoseFromEigenIsometry3d(const Eigen::Isometry3d & transform)
{
  geometry_msgs::msg::Pose pose;
  const Eigen::Vector3d t = transform.translation();
  pose.position.x = t.x();
  pose.position.y = t.y();
  pose.position.z = t.z();
  const Eigen::Quaterniond q(transform.linear());
  pose.orientation.x = q.x();
  pose.orientation.y = q.y();
  pose.orientation.z = q.z();
  pose.orientation.w = q.w();
  return pose;
}

Eigen::Isometry3d Converter::convertToEigenIsometry3dFromPose(const geometry_msgs::msg::Pose & pose)
{
  const double x = pose.orientation.x, y = pose.orientation.y, z = pose.orientation.z, w = pose.orientation.w;
  Eigen::Matrix3d r;
  r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),
    2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
    2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
  Eigen::Isometry3d transform = Eigen::Isometry3d::Identity();
  transform.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
  transform.linear() = Eigen::Matrix3d::Identity() * r;
  return transform;
}

geometry_msgs::msg::Quaternion Converter::convertToOrientationFromVector3d(const Eigen::Vector3d & direction)
{
  Eigen::Vector3d z = direction;
  if (z.squaredNorm() > 0.0) {
    z /= z.norm();
  }
  const Eigen::Vector3d reference = z.z() > 0.95 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX();
  Eigen::Vector3d y = z.cross(reference);
  if (y.squaredNorm() > 0.0) {
    y /= y.norm();
  }
  Eigen::Vector3d x = y.cross(z);
  if (x.squaredNorm() > 0.0) {
    x /= x.norm();
  }
  Eigen::Matrix3d r;
  r.col(0) = x;
  r.col(1) = y;
  r.col(2) = z;
  Eigen::Quaterniond q(r);
  const double sq = q.squaredNorm();
  if (sq > 0.0) {
    q.coeffs() /= std::sqrt(sq);
  }
  geometry_msgs::msg::Quaternion out;
  out.x = q.x();
  out.y = q.y();
  out.z = q.z();
  out.w = q.w();
  return out;
}

geometry_msgs::msg::Quaternion Converter::convertToQuaternionFromRPY(double roll, double pitch, double yaw)
{
  const double cr = std::cos(roll * 0.5), sr = std::sin(roll * 0.5);
  const double cp = std::cos(pitch * 0.5), sp = std::sin(pitch * 0.5);
  const double cy = std::cos(yaw * 0.5), sy = std::sin(yaw * 0.5);
  geometry_msgs::msg::Quaternion q;
  q.x = sr * cp * cy - cr * sp * sy;
  q.y = cr * sp * cy + sr * cp * sy;
  q.z = cr * cp * sy - sr * sp * cy;
  q.w = cr * cp * cy + sr * sp * sy;
  return q;
}

moveit_msgs::msg::RobotTrajectory Converter::convertToMoveitmsgsRobotTrajectory(
  const trajectory_msgs::msg::JointTrajectory & joint_trajectory)
{
  moveit_msgs::msg::RobotTrajectory trajectory;
  trajectory.joint_trajectory = joint_trajectory;
  return trajectory;
}

// ------------------------------------------------------------ JsonConverter

namespace
{
nlohmann::json floatArray(const std::vector<double> & values)
{
  nlohmann::json out = nlohmann::json::array();
  for (double v : values) {
    out.push_back(nlohmann::json(v));
  }
  return out;
}

nlohmann::json stringArray(const std::vector<std::string> & values)
{
  nlohmann::json out = nlohmann::json::array();
  for (const auto & v : values) {
    out.push_back(v);
  }
  return out;
}

// Signedness follows the message field: sec may be negative, nanosec never is.
nlohmann::json secNanosec(std::int32_t sec, std::uint32_t nanosec)
{
  nlohmann::json out = nlohmann::json::object();
  out["sec"] = static_cast<nlohmann::json::number_integer_t>(sec);
  out["nanosec"] = static_cast<nlohmann::json::number_unsigned_t>(nanosec);
  return out;
}
}  // namespace

std::optional<std::string> JsonConverter::optionalNonEmptyString(const nlohmann::json & j, const std::string & key)
{
  if (!j.is_object()) {
    return std::nullopt;
  }
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return std::nullopt;
  }
  const auto & text = it->get_ref<const nlohmann::json::string_t &>();
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

nlohmann::json JsonConverter::headerToJson(const std_msgs::msg::Header & header)
{
  nlohmann::json out = nlohmann::json::object();
  out["stamp"] = secNanosec(header.stamp.sec, header.stamp.nanosec);
  out["frame_id"] = header.frame_id;
  return out;
}

nlohmann::json JsonConverter::durationToJson(const builtin_interfaces::msg::Duration & duration)
{
  return secNanosec(duration.sec, duration.nanosec);
}

nlohmann::json JsonConverter::pointToJson(const geometry_msgs::msg::Point & point)
{
  nlohmann::json out = nlohmann::json::object();
  out["x"] = point.x;
  out["y"] = point.y;
  out["z"] = point.z;
  return out;
}

nlohmann::json JsonConverter::vector3ToJson(const geometry_msgs::msg::Vector3 & vector)
{
  nlohmann::json out = nlohmann::json::object();
  out["x"] = vector.x;
  out["y"] = vector.y;
  out["z"] = vector.z;
  return out;
}

nlohmann::json JsonConverter::quaternionToJson(const geometry_msgs::msg::Quaternion & quaternion)
{
  nlohmann::json out = nlohmann::json::object();
  out["x"] = quaternion.x;
  out["y"] = quaternion.y;
  out["z"] = quaternion.z;
  out["w"] = quaternion.w;
  return out;
}

nlohmann::json JsonConverter::poseToJson(const geometry_msgs::msg::Pose & pose)
{
  nlohmann::json out = nlohmann::json::object();
  out["position"] = pointToJson(pose.position);
  out["orientation"] = quaternionToJson(pose.orientation);
  return out;
}

nlohmann::json JsonConverter::transformToJson(const geometry_msgs::msg::Transform & transform)
{
  nlohmann::json out = nlohmann::json::object();
  out["translation"] = vector3ToJson(transform.translation);
  out["rotation"] = quaternionToJson(transform.rotation);
  return out;
}

nlohmann::json JsonConverter::twistToJson(const geometry_msgs::msg::Twist & twist)
{
  nlohmann::json out = nlohmann::json::object();
  out["linear"] = vector3ToJson(twist.linear);
  out["angular"] = vector3ToJson(twist.angular);
  return out;
}

nlohmann::json JsonConverter::poseVectorToJson(const std::vector<geometry_msgs::msg::Pose> & poses)
{
  nlohmann::json out = nlohmann::json::array();
  for (const auto & pose : poses) {
    out.push_back(poseToJson(pose));
  }
  return out;
}

nlohmann::json JsonConverter::jointTrajectoryPointToJson(const trajectory_msgs::msg::JointTrajectoryPoint & point)
{
  nlohmann::json out = nlohmann::json::object();
  out["positions"] = floatArray(point.positions);
  out["velocities"] = floatArray(point.velocities);
  out["accelerations"] = floatArray(point.accelerations);
  out["effort"] = floatArray(point.effort);
  out["time_from_start"] = durationToJson(point.time_from_start);
  return out;
}

nlohmann::json JsonConverter::jointTrajectoryToJson(const trajectory_msgs::msg::JointTrajectory & trajectory)
{
  nlohmann::json out = nlohmann::json::object();
  out["header"] = headerToJson(trajectory.header);
  out["joint_names"] = stringArray(trajectory.joint_names);
  nlohmann::json points = nlohmann::json::array();
  for (const auto & point : trajectory.points) {
    points.push_back(jointTrajectoryPointToJson(point));
  }
  out["points"] = std::move(points);
  return out;
}

nlohmann::json JsonConverter::multiDofTrajectoryPointToJson(
  const trajectory_msgs::msg::MultiDOFJointTrajectoryPoint & point)
{
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json transforms = nlohmann::json::array();
  for (const auto & t : point.transforms) {
    transforms.push_back(transformToJson(t));
  }
  nlohmann::json velocities = nlohmann::json::array();
  for (const auto & v : point.velocities) {
    velocities.push_back(twistToJson(v));
  }
  nlohmann::json accelerations = nlohmann::json::array();
  for (const auto & a : point.accelerations) {
    accelerations.push_back(twistToJson(a));
  }
  out["transforms"] = std::move(transforms);
  out["velocities"] = std::move(velocities);
  out["accelerations"] = std::move(accelerations);
  out["time_from_start"] = durationToJson(point.time_from_start);
  return out;
}

nlohmann::json JsonConverter::multiDofTrajectoryToJson(
  const trajectory_msgs::msg::MultiDOFJointTrajectory & trajectory)
{
  nlohmann::json out = nlohmann::json::object();
  out["header"] = headerToJson(trajectory.header);
  out["joint_names"] = stringArray(trajectory.joint_names);
  nlohmann::json points = nlohmann::json::array();
  for (const auto & point : trajectory.points) {
    points.push_back(multiDofTrajectoryPointToJson(point));
  }
  out["points"] = std::move(points);
  return out;
}

nlohmann::json JsonConverter::robotTrajectoryToJson(const moveit_msgs::msg::RobotTrajectory & trajectory)
{
  nlohmann::json out = nlohmann::json::object();
  out["joint_trajectory"] = jointTrajectoryToJson(trajectory.joint_trajectory);
  out["multi_dof_joint_trajectory"] = multiDofTrajectoryToJson(trajectory.multi_dof_joint_trajectory);
  return out;
}

nlohmann::json JsonConverter::emptyRobotTrajectoryJson()
{
  return robotTrajectoryToJson(moveit_msgs::msg::RobotTrajectory());
}

// -------------------------------------------------------------------- Timer

std::atomic<std::uint64_t> Timer::record_counter_{0};

namespace
{
double millisecondsBetween(
  std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to)
{
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1000000.0;
}

double millisecondsSince(std::chrono::system_clock::time_point from)
{
  return millisecondsBetween(from, std::chrono::system_clock::now());
}

double averageOf(const Timer::TimerData & data)
{
  return data.count > 0 ? data.total_ms / data.count : 0.0;
}
}  // namespace

std::string Timer::_formatTimeMs(double ms) const
{
  if (ms < 1000.0) {
    return formatFixed(ms, 3) + " ms";
  }
  if (ms < 60000.0) {
    return formatFixed(ms / 1000.0, 3) + " s";
  }
  return formatFixed(ms / 60000.0, 3) + " min";
}

double Timer::_calculatePercentage(double part, double total) const
{
  if (std::fabs(total) < 1e-6) {
    return 0.0;
  }
  return part / total * 100.0;
}

std::string Timer::_getCurrentTimestamp() const
{
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(now_ns / 1000000000);
  const std::int64_t millis = now_ns / 1000000 - (now_ns / 1000000000) * 1000;
  struct tm local{};
  // localtime() shares one buffer between threads; the timer is used from many.
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  char out[96];
  std::snprintf(out, sizeof(out), "%s.%03lld", text, static_cast<long long>(millis));
  return out;
}

std::string Timer::_generateRecordId() const
{
  const std::uint64_t number = record_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  return "record_" + std::to_string(number) + "_" + std::to_string(now_ns);
}

void Timer::startGlobal()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (global_running_) {
    RCLCPP_WARN(logger_, "Global timer is already running");
    return;
  }
  global_running_ = true;
  global_start_ = std::chrono::system_clock::now();
  global_segments_.clear();
  RCLCPP_INFO(logger_, "Global timer started");
}

void Timer::stopGlobal()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!global_running_) {
    RCLCPP_WARN(logger_, "Global timer is not running");
    return;
  }
  global_running_ = false;
  global_total_ms_ = millisecondsSince(global_start_);
  RCLCPP_INFO(logger_, "Global timer stopped: total time = %.3f ms", global_total_ms_);
}

double Timer::getGlobalTimeMs() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return global_running_ ? millisecondsSince(global_start_) : global_total_ms_;
}

void Timer::start(const std::string & name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  TimerData & data = timers_[name];
  if (data.is_running) {
    RCLCPP_WARN(logger_, "MoveGroupTimer '%s' is already running", name.c_str());
    return;
  }
  data.is_running = true;
  data.start_time = std::chrono::system_clock::now();
  RCLCPP_DEBUG(logger_, "MoveGroupTimer '%s' started", name.c_str());
}

void Timer::stop(const std::string & name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = timers_.find(name);
  if (it == timers_.end() || !it->second.is_running) {
    RCLCPP_WARN(logger_, "MoveGroupTimer '%s' is not running or doesn't exist", name.c_str());
    return;
  }
  TimerData & data = it->second;
  const double d = millisecondsSince(data.start_time);
  data.count += 1;
  data.total_ms += d;
  if (d < data.min_ms) {
    data.min_ms = d;
  }
  if (d > data.max_ms) {
    data.max_ms = d;
  }
  data.is_running = false;
  if (global_running_) {
    global_segments_.emplace_back(name, d);
  }
  RCLCPP_INFO(logger_, "MoveGroupTimer '%s' stopped: %.3f ms", name.c_str(), d);
}

double Timer::getTimeMs(const std::string & name) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = timers_.find(name);
  if (it == timers_.end()) {
    RCLCPP_WARN(logger_, "MoveGroupTimer '%s' doesn't exist", name.c_str());
    return 0.0;
  }
  return it->second.is_running ? millisecondsSince(it->second.start_time) : it->second.total_ms;
}

void Timer::sleep(double seconds) const
{
  // A NaN or infinite length cannot be turned into a duration (the cast would
  // be undefined); very long finite ones are capped so that the deadline the
  // sleep computes cannot overflow.
  if (!std::isfinite(seconds)) {
    RCLCPP_WARN(logger_, "MoveGroupTimer sleep skipped: invalid duration %f s", seconds);
    return;
  }
  constexpr double kLongestSleepSec = 1e9;
  const double capped = std::min(seconds, kLongestSleepSec);
  const auto micros = static_cast<std::int64_t>(capped * 1000000.0);
  (void)rclcpp::sleep_for(std::chrono::microseconds(micros));
}

std::string Timer::startRecording()
{
  const std::string id = _generateRecordId();
  start(id);
  return id;
}

void Timer::startRecordingNamed(const std::string & display_name)
{
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = _generateRecordId();
    record_names_[id] = display_name;
  }
  start(id);
}

void Timer::stopRecording(const std::string & record_id)
{
  stop(record_id);
}

void Timer::stopRecordingNamed(const std::string & display_name)
{
  std::string found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto & entry : record_names_) {
      if (entry.second != display_name) {
        continue;
      }
      const auto it = timers_.find(entry.first);
      if (it != timers_.end() && it->second.is_running) {
        found = entry.first;
        break;
      }
    }
  }
  if (found.empty()) {
    RCLCPP_WARN(logger_, "No running recording found with name '%s'", display_name.c_str());
    return;
  }
  stop(found);
}

void Timer::reset()
{
  std::lock_guard<std::mutex> lock(mutex_);
  global_start_ = std::chrono::system_clock::time_point();
  global_total_ms_ = 0.0;
  global_running_ = false;
  global_segments_.clear();
  timers_.clear();
  record_names_.clear();
  RCLCPP_INFO(logger_, "All timers reset");
}

void Timer::reset(const std::string & name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = timers_.find(name);
  if (it == timers_.end()) {
    RCLCPP_WARN(logger_, "MoveGroupTimer '%s' doesn't exist", name.c_str());
    return;
  }
  timers_.erase(it);
  record_names_.erase(name);
  RCLCPP_INFO(logger_, "MoveGroupTimer '%s' reset", name.c_str());
}

void Timer::printTime(const std::string & name) const
{
  const double t = getTimeMs(name);
  RCLCPP_INFO(logger_, "[%s] Last duration: %s", name.c_str(), _formatTimeMs(t).c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = timers_.find(name);
  if (it != timers_.end() && it->second.count >= 1) {
    const TimerData & data = it->second;
    RCLCPP_INFO(
      logger_, "[%s] Statistics: count=%d, avg=%.3fms, min=%.3fms, max=%.3fms", name.c_str(), data.count,
      data.total_ms / data.count, data.min_ms, data.max_ms);
  }
}

std::string Timer::getStatistics() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  out += "MoveGroupTimer Statistics for node: " + name_ + "\n";
  if (global_running_) {
    out += "Global timer: RUNNING (current: " + _formatTimeMs(millisecondsSince(global_start_)) + ")\n";
  } else {
    out += "Global timer: STOPPED (total: " + _formatTimeMs(global_total_ms_) + ")\n";
  }
  out += "Local timers:\n";
  for (const auto & entry : timers_) {
    const TimerData & data = entry.second;
    std::string label = entry.first;
    const auto named = record_names_.find(entry.first);
    if (named != record_names_.end()) {
      label = named->second + " [" + entry.first + "]";
    }
    out += "  " + label + ": " + (data.is_running ? "RUNNING " : "STOPPED ") + "count=" +
      std::to_string(data.count) + ", total=" + _formatTimeMs(data.total_ms) + ", avg=" +
      _formatTimeMs(averageOf(data)) + ", min=" + _formatTimeMs(data.min_ms) + ", max=" +
      _formatTimeMs(data.max_ms) + "\n";
  }
  return out;
}

std::string Timer::getCSVReport(bool include_header) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  if (include_header) {
    out << "timestamp,node_name,timer_name,display_name,";
    out << "is_running,total_ms,count,average_ms,min_ms,max_ms\n";
  }
  const std::string ts = _getCurrentTimestamp();
  const double g = global_total_ms_;
  out << ts << "," << name_ << ",";
  out << "global_timer,Global MoveGroupTimer," << (global_running_ ? "true" : "false") << "," << g << ","
      << "1," << g << "," << g << "," << g << "\n";
  for (const auto & entry : timers_) {
    const TimerData & data = entry.second;
    const auto named = record_names_.find(entry.first);
    const std::string & display = named != record_names_.end() ? named->second : entry.first;
    out << ts << "," << name_ << ",";
    out << entry.first << "," << display << "," << (data.is_running ? "true" : "false") << "," << data.total_ms
        << "," << data.count << "," << averageOf(data) << "," << data.min_ms << "," << data.max_ms << "\n";
  }
  return out.str();
}

void Timer::printTimeDistribution(double reference_ms) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (global_running_) {
    RCLCPP_INFO(logger_, "请先结束全局计时器，而后计算时间占比");
    return;
  }
  double total = reference_ms;
  if (std::fabs(reference_ms) < 1e-6) {
    total = global_total_ms_;
  }
  // A NaN reference would pass the "<= 0" test and fill the table with nan.
  if (std::isnan(total)) {
    RCLCPP_WARN(logger_, "Total time is not a number, cannot calculate distribution");
    return;
  }
  if (total <= 0.0) {
    RCLCPP_WARN(logger_, "Total time is zero or negative, cannot calculate distribution");
    return;
  }
  RCLCPP_INFO(logger_, "\n======================================");
  RCLCPP_INFO(logger_, "TIME DISTRIBUTION ANALYSIS");
  RCLCPP_INFO(logger_, "Total reference time: %s", _formatTimeMs(total).c_str());
  RCLCPP_INFO(logger_, "========================================");
  RCLCPP_INFO(
    logger_, "%-20s %8s %8s %8s %8s %8s", "MoveGroupTimer Name", "Time(ms)", "Percentage", "Count", "Avg(ms)",
    "Min/Max(ms)");
  RCLCPP_INFO(
    logger_, "%-20s %8s %8s %8s %8s %8s", "------------------------------", "------------", "------------",
    "--------", "------------", "------------");
  for (const auto & entry : timers_) {
    const TimerData & data = entry.second;
    if (data.count == 0) {
      continue;
    }
    std::string label = entry.first;
    const auto named = record_names_.find(entry.first);
    if (named != record_names_.end()) {
      label = named->second + " (" + entry.first + ")";
    }
    RCLCPP_INFO(
      logger_, "%-20s %8.3f %8.2f%% %8d %8.3f %7.3f/%-7.3f", label.c_str(), data.total_ms,
      _calculatePercentage(data.total_ms, total), data.count, averageOf(data), data.min_ms, data.max_ms);
  }
  if (!global_segments_.empty()) {
    RCLCPP_INFO(logger_, "------------------------------------------");
    RCLCPP_INFO(logger_, "GLOBAL TIMER SEGMENTS:");
    std::size_t number = 0;
    for (const auto & segment : global_segments_) {
      ++number;
      RCLCPP_INFO(
        logger_, "  Segment %2zu: %-20s %10.3f ms (%6.2f%%)", number, segment.first.c_str(), segment.second,
        _calculatePercentage(segment.second, total));
    }
  }
  RCLCPP_INFO(logger_, "==========================================\n");
}

bool Timer::saveToFile(const std::string & path) const
{
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    RCLCPP_ERROR(logger_, "Failed to open file: %s", path.c_str());
    return false;
  }
  // Both reports lock on their own, so they are taken before the lock below.
  file << getStatistics() << "\n\n";
  file << "CSV Report:\n" << getCSVReport(true);
  file << "\n\nTime Distribution:\n";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto & entry : timers_) {
      const TimerData & data = entry.second;
      if (data.count == 0) {
        continue;
      }
      file << entry.first << ": " << data.total_ms << " ms ("
           << _calculatePercentage(data.total_ms, global_total_ms_) << "%), " << "count=" << data.count << ", "
           << "avg=" << averageOf(data) << " ms\n";
    }
  }
  file.close();
  // A report cut short (full disk, lost mount) must not be announced as saved.
  if (file.fail()) {
    RCLCPP_ERROR(logger_, "Failed to write file: %s", path.c_str());
    return false;
  }
  RCLCPP_INFO(logger_, "Statistics saved to file: %s", path.c_str());
  return true;
}

}  // namespace MoveGroupUtillizer
