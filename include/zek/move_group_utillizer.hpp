#ifndef ZEK__MOVE_GROUP_UTILLIZER_HPP_
#define ZEK__MOVE_GROUP_UTILLIZER_HPP_

// Shared helpers of the planning node: message <-> Eigen conversions, the JSON
// shapes every report and dump embeds, fixed-point number text, and the named
// timers used for profiling.
//
// Only nlohmann/json_fwd.hpp is included here: a caller that reads or builds
// the returned JSON values includes <nlohmann/json.hpp> itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json_fwd.hpp>

#include "builtin_interfaces/msg/duration.hpp"
#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "geometry_msgs/msg/transform.hpp"
#include "geometry_msgs/msg/twist.hpp"
#include "geometry_msgs/msg/vector3.hpp"
#include "moveit_msgs/msg/robot_trajectory.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "std_msgs/msg/header.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "trajectory_msgs/msg/joint_trajectory_point.hpp"
#include "trajectory_msgs/msg/multi_dof_joint_trajectory.hpp"
#include "trajectory_msgs/msg/multi_dof_joint_trajectory_point.hpp"
#include "zek/visibility_control.hpp"

/// The value in fixed-point notation with exactly `decimals` digits after the
/// point, the same text as printf("%.*f", decimals, value): rounded from the
/// exact double (ties to even), "-0.000" for negative zero, "nan"/"-nan",
/// "inf"/"-inf". Shared by the planner and the node for every number they log
/// or report, so that the two always agree.
ZEK_PUBLIC std::string formatFixed(double value, int decimals);

namespace MoveGroupUtillizer
{

/// Conversions between geometry messages, Eigen transforms, directions,
/// roll-pitch-yaw and trajectory messages. Stateless: the node keeps one
/// instance to pass around, but every operation may also be called on the
/// class.
class ZEK_PUBLIC Converter
{
public:
  /// True when the position is finite; the orientation is then made a unit
  /// quaternion in place unless its length is already within 0.001 of 1.
  /// False, with the pose untouched, for a non-finite position and for an
  /// orientation that cannot be normalised (all zero or not finite).
  static bool poseMsgCheck(geometry_msgs::msg::Pose & pose);

  /// Translation and the quaternion of the linear block, as Eigen computes
  /// it (no orthonormalisation, no normalisation).
  static geometry_msgs::msg::Pose convertToPoseFromEigenIsometry3d(const Eigen::Isometry3d & transform);

  /// Homogeneous transform of the pose; the quaternion is used as given, so a
  /// non-unit one gives a linear part that is not a pure rotation.
  static Eigen::Isometry3d convertToEigenIsometry3dFromPose(const geometry_msgs::msg::Pose & pose);

  /// A unit quaternion whose Z axis points along `direction`.
  static geometry_msgs::msg::Quaternion convertToOrientationFromVector3d(const Eigen::Vector3d & direction);

  /// Rotation about the fixed X axis by roll, then Y by pitch, then Z by yaw.
  static geometry_msgs::msg::Quaternion convertToQuaternionFromRPY(double roll, double pitch, double yaw);

  /// The joint trajectory as a robot trajectory with an empty multi-DOF part.
  static moveit_msgs::msg::RobotTrajectory convertToMoveitmsgsRobotTrajectory(
    const trajectory_msgs::msg::JointTrajectory & joint_trajectory);
};

/// The JSON shapes in which reports and dump files embed ROS messages.
/// Integers keep their message signedness (sec signed, nanosec unsigned);
/// every float64 field is a JSON float.
class ZEK_PUBLIC JsonConverter
{
public:
  /// The member's text when `j` is an object with a non-empty string under
  /// exactly `key`; empty in every other case. Never throws.
  static std::optional<std::string> optionalNonEmptyString(const nlohmann::json & j, const std::string & key);

  static nlohmann::json headerToJson(const std_msgs::msg::Header & header);
  static nlohmann::json durationToJson(const builtin_interfaces::msg::Duration & duration);
  static nlohmann::json pointToJson(const geometry_msgs::msg::Point & point);
  static nlohmann::json vector3ToJson(const geometry_msgs::msg::Vector3 & vector);
  static nlohmann::json quaternionToJson(const geometry_msgs::msg::Quaternion & quaternion);
  static nlohmann::json poseToJson(const geometry_msgs::msg::Pose & pose);
  static nlohmann::json transformToJson(const geometry_msgs::msg::Transform & transform);
  static nlohmann::json twistToJson(const geometry_msgs::msg::Twist & twist);
  static nlohmann::json poseVectorToJson(const std::vector<geometry_msgs::msg::Pose> & poses);
  static nlohmann::json jointTrajectoryPointToJson(const trajectory_msgs::msg::JointTrajectoryPoint & point);
  static nlohmann::json jointTrajectoryToJson(const trajectory_msgs::msg::JointTrajectory & trajectory);
  static nlohmann::json multiDofTrajectoryPointToJson(
    const trajectory_msgs::msg::MultiDOFJointTrajectoryPoint & point);
  static nlohmann::json multiDofTrajectoryToJson(const trajectory_msgs::msg::MultiDOFJointTrajectory & trajectory);
  static nlohmann::json robotTrajectoryToJson(const moveit_msgs::msg::RobotTrajectory & trajectory);
  static nlohmann::json emptyRobotTrajectoryJson();
};

/// Named stopwatches with statistics, one global timer that frames a whole
/// operation, recordings under generated ids, and text, CSV, log-table and
/// file reports. Every operation may be called from any thread.
///
/// Locking rule: `mutex_` guards every member, and no operation calls another
/// locking operation while it holds it (the reports compute what they need
/// themselves, and the recording operations release it before start/stop).
class ZEK_PUBLIC Timer
{
public:
  /// State of one named timer.
  struct TimerData
  {
    std::chrono::system_clock::time_point start_time{};
    double total_ms = 0.0;
    bool is_running = false;
    int count = 0;
    double min_ms = std::numeric_limits<double>::max();
    double max_ms = -std::numeric_limits<double>::max();
  };

  Timer()
  : name_("MoveGroupTimer"),
    global_start_(),
    global_total_ms_(0.0),
    global_running_(false),
    logger_(rclcpp::get_logger("MoveGroupTimer"))
  {
  }

  // Runs when the last holder lets go, so nothing else can use the timer any
  // more: the scan below needs no lock (stopGlobal takes its own).
  ~Timer()
  {
    if (global_running_) {
      stopGlobal();
    }
    for (const auto & entry : timers_) {
      if (entry.second.is_running) {
        RCLCPP_WARN(logger_, "MoveGroupTimer '%s' was still running at destruction", entry.first.c_str());
      }
    }
    RCLCPP_DEBUG(logger_, "MoveGroupTimer destroyed");
  }

  Timer(const Timer &) = delete;
  Timer & operator=(const Timer &) = delete;

  void startGlobal();
  void stopGlobal();
  double getGlobalTimeMs() const;

  void start(const std::string & name);
  void stop(const std::string & name);
  double getTimeMs(const std::string & name) const;
  void sleep(double seconds) const;

  std::string startRecording();
  void startRecordingNamed(const std::string & display_name);
  void stopRecording(const std::string & record_id);
  void stopRecordingNamed(const std::string & display_name);

  void reset();
  void reset(const std::string & name);

  void printTime(const std::string & name) const;
  std::string getStatistics() const;
  std::string getCSVReport(bool include_header) const;
  void printTimeDistribution(double reference_ms) const;
  bool saveToFile(const std::string & path) const;

  std::string _generateRecordId() const;
  std::string _getCurrentTimestamp() const;
  std::string _formatTimeMs(double ms) const;
  double _calculatePercentage(double part, double total) const;

private:
  std::string name_;
  std::chrono::system_clock::time_point global_start_;
  double global_total_ms_;
  bool global_running_;
  std::vector<std::pair<std::string, double>> global_segments_;
  std::map<std::string, TimerData> timers_;
  std::map<std::string, std::string> record_names_;
  mutable std::mutex mutex_;
  rclcpp::Logger logger_;

  // Shared by every timer of the process; ids are made outside the lock, so
  // the counter is atomic to keep them unique.
  static std::atomic<std::uint64_t> record_counter_;
};

}  // namespace MoveGroupUtillizer

#endif  // ZEK__MOVE_GROUP_UTILLIZER_HPP_
