#include "zek/move_group_monitor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include <Eigen/Geometry>

#include "moveit/move_group_interface/move_group_interface.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/planning_scene_interface/planning_scene_interface.h"
#include "moveit/planning_scene_monitor/planning_scene_monitor.h"
#include "moveit/robot_model_loader/robot_model_loader.h"
#include "moveit/robot_state/attached_body.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_msgs/msg/planning_scene_components.hpp"
#include "tf2/exceptions.h"
#include "tf2_ros/buffer.h"
#include "tf2_ros/transform_listener.h"
#include "parameter_checks.hpp"
#include "zek/move_group_utillizer.hpp"

#include "arm_rest_criterion.hpp"
#include "move_group_scene_query.hpp"

namespace
{
// How long the scene synchronisation waits for move_group's attached objects
// (service discovery and answer together). move_group answers in
// milliseconds; past this the last known attachments are kept.
constexpr double kAttachedObjectsWaitSec = 2.0;
// How often the synchronisation asks again when the collision manager changed
// the local attachments while move_group was being asked.
constexpr int kAttachedObjectsAttempts = 3;
// The move_group namespace when the node does not name one.
constexpr const char * kDefaultMoveGroupNamespace = "/zek_core";
// The shortest time between two reports of a failing TF check.
constexpr double kTfFailureReportIntervalSec = 1.0;
// The shortest time between two warnings that a joint-state message lacked a
// given group joint (steady clock, per joint): a driver that publishes only
// its own joints (a gripper's, at 20 Hz) would otherwise log every group
// joint at its rate.
constexpr std::chrono::seconds kMissingJointWarningInterval{5};

std::mutex & checked(std::mutex * m)
{
  if (m == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  }
  return *m;
}

std::shared_mutex & checked(std::shared_mutex * m)
{
  if (m == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  }
  return *m;
}
}  // namespace

MoveGroupMonitor::~MoveGroupMonitor() = default;

// --------------------------------------------------------------------------- set-up

void MoveGroupMonitor::_initialize()
{
  // Joint states one at a time, in the order they arrive, on one executor
  // thread at most: a reentrant group would let a burst of them take every
  // thread of the node's executor whenever one of them has to wait.
  if (!callback_group_ || callback_group_->type() != rclcpp::CallbackGroupType::MutuallyExclusive) {
    callback_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  }
  tf_buffer_ = std::make_shared<tf2_ros::Buffer>(node_->get_clock(), tf2::durationFromSec(10.0));
  tf_listener_ = std::make_shared<tf2_ros::TransformListener>(*tf_buffer_, true);

  std::shared_lock<std::shared_mutex> model_lock(checked(robot_model_mutex_));
  robot_model_ = robot_model_loader_ ? robot_model_loader_->getModel() : nullptr;
  if (!robot_model_) {
    throw std::runtime_error("[Monitor] robot model loader has no robot model");
  }
  joint_model_group_ = robot_model_->getJointModelGroup(planning_group_);
  if (joint_model_group_ == nullptr) {
    RCLCPP_ERROR(
      node_->get_logger(), "[Monitor] planning group '%s' not found in the robot model",
      planning_group_.c_str());
  }
  robot_state_ = std::make_shared<moveit::core::RobotState>(robot_model_);
  robot_state_->setToDefaultValues();
  robot_state_->update();
  getJointNames();
  {
    // Both are fixed while the node runs (the model's root frame, the
    // group's tip); the joint-state path uses these copies and never waits
    // for whoever holds the move_group lock.
    std::lock_guard<std::mutex> lock(checked(move_group_mutex_));
    if (move_group_) {
      planning_frame_ = move_group_->getPlanningFrame();
      end_effector_link_ = move_group_->getEndEffectorLink();
    }
  }
  {
    std::lock_guard<std::mutex> lock(joint_snapshot_mutex_);
    joint_snapshot_ = current_joint_values_;
  }

  joint_states_topic_ = node_->declare_parameter<std::string>("state_source.joint_states_topic", "/joint_states");
  base_frame_ = node_->declare_parameter<std::string>("state_source.base_frame", getPlanningFrame());
  tip_frame_ = node_->declare_parameter<std::string>("state_source.tip_frame", "link6");
  // Each lookup may hold the joint data this long: refused by name when it is
  // not a time a lookup may wait.
  tf_wait_timeout_sec_ = zek_master::checkedRealParameter(
    "state_source.tf_wait_timeout_sec", node_->declare_parameter<double>("state_source.tf_wait_timeout_sec", 2.0));
  fk_tf_warn_threshold_m_ = node_->declare_parameter<double>("state_source.fk_tf_warn_threshold_m", 0.01);
  motion_eps_rad_ = node_->declare_parameter<double>("state_source.motion_eps_rad", 0.001);
  settle_time_sec_ = node_->declare_parameter<double>("state_source.settle_time_sec", 0.3);

  _loadCollisionPaddingParameters();
  _logStateSourceStartup();

  end_pose_pub_ = node_->create_publisher<geometry_msgs::msg::PoseStamped>(end_pose_topic_, rclcpp::QoS(1));
  end_pose_bias_pub_ = node_->create_publisher<std_msgs::msg::Float64>(end_pose_bias_topic_, rclcpp::QoS(1));

  // The attached objects are asked of move_group directly rather than through
  // PlanningSceneInterface::getAttachedObjects, which answers "nothing
  // attached" when move_group does not answer at all.
  std::string move_group_namespace = kDefaultMoveGroupNamespace;
  if (node_->has_parameter("moveit.move_group_namespace")) {
    move_group_namespace = node_->get_parameter("moveit.move_group_namespace").get_value<std::string>();
  }
  if (move_group_namespace.empty() || move_group_namespace.back() != '/') {
    move_group_namespace += '/';
  }
  scene_query_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  scene_query_client_ = node_->create_client<moveit_msgs::srv::GetPlanningScene>(
    move_group_namespace + "get_planning_scene", rmw_qos_profile_services_default, scene_query_group_);

  // Last: the node's executor may already spin, and the first joint state
  // runs the whole pipeline (both publishers included) on one of its threads
  // the moment the subscription exists.
  rclcpp::SubscriptionOptions options;
  options.callback_group = callback_group_;
  joint_state_sub_ = node_->create_subscription<sensor_msgs::msg::JointState>(
    joint_states_topic_, rclcpp::QoS(rclcpp::KeepLast(1000)),
    [this](std::shared_ptr<sensor_msgs::msg::JointState> msg) {_callbackJointStates(std::move(msg));},
    options);
}

std::string MoveGroupMonitor::getPlanningFrame()
{
  checked(move_group_mutex_);
  return planning_frame_;
}

std::string MoveGroupMonitor::getEndEffectorLink()
{
  checked(move_group_mutex_);
  return end_effector_link_;
}

std::vector<std::string> MoveGroupMonitor::getJointNames()
{
  if (joint_model_group_ == nullptr) {
    return {};
  }
  std::vector<std::string> names = joint_model_group_->getVariableNames();
  if (joint_names_.empty()) {
    joint_names_ = names;
    current_joint_values_.assign(joint_names_.size(), 0.0);
  }
  return names;
}

// --------------------------------------------------------------------------- joint-state pipeline

void MoveGroupMonitor::_callbackJointStates(std::shared_ptr<sensor_msgs::msg::JointState> msg)
{
  // An exception leaving an executor callback would end the node's spin and
  // with it every service; a broken message or model costs one update only.
  try {
    if (msg) {
      _processJointState(*msg);
    }
  } catch (const std::exception & e) {
    RCLCPP_ERROR_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000, "[Monitor] joint state not applied: %s", e.what());
  }
}

void MoveGroupMonitor::_processJointState(const sensor_msgs::msg::JointState & msg)
{
  if (msg.name.empty() || msg.position.size() != msg.name.size()) {
    RCLCPP_WARN(node_->get_logger(), "Invalid joint state: name and position size mismatch");
    return;
  }
  std::vector<double> values(joint_names_.size(), 0.0);
  std::vector<std::size_t> missing;
  uint64_t lacking = 0;
  for (std::size_t j = 0; j < joint_names_.size(); ++j) {
    const auto it = std::find(msg.name.begin(), msg.name.end(), joint_names_[j]);
    if (it == msg.name.end()) {
      missing.push_back(j);
      if (j < 64) {
        lacking |= uint64_t{1} << j;
      }
      continue;
    }
    values[j] = msg.position[static_cast<std::size_t>(it - msg.name.begin())];
  }
  if (!missing.empty()) {
    // Dropped whole, however many of the group's joints it carries: the
    // refusals that follow say why no state came (incompleteJointStatesNote).
    _warnMissingJoints(missing);
    _noteIncompleteJointState(lacking);
    return;
  }
  // A NaN or infinite position would poison the robot state, the pose and
  // every plan started from it: such a message is dropped like an incomplete one.
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (!std::isfinite(values[j])) {
      RCLCPP_WARN_THROTTLE(
        node_->get_logger(), *node_->get_clock(), 5000,
        "[Monitor] Invalid joint state: position of %s is not finite", joint_names_[j].c_str());
      return;
    }
  }

  const bool stamped = msg.header.stamp.sec != 0 || msg.header.stamp.nanosec != 0;
  // States are applied in the order they arrive, whatever their stamps say: a
  // publisher's clock may step back (time sync, a simulator reset) or lag
  // another publisher's, and the arm is where the newest message puts it.
  std::lock_guard<std::mutex> pipeline_lock(pipeline_mutex_);
  geometry_msgs::msg::Pose pose;
  bool stationary = false;
  {
    std::lock_guard<std::mutex> lock(joint_mutex_);
    _updateMotionStationarity(values);
    current_joint_values_ = values;
    {
      std::lock_guard<std::mutex> snapshot_lock(joint_snapshot_mutex_);
      joint_snapshot_ = values;
    }
    // A stamp that does not advance past the previous one is a driver
    // republishing what it last read (or a clock stepping back): the arm may
    // be anywhere since. Compared with the previous message only, so a
    // clock offset or step holds up at most one state.
    const int64_t header_stamp_ns = stamped ? rclcpp::Time(msg.header.stamp, RCL_ROS_TIME).nanoseconds() : 0;
    const bool advanced = !stamped || header_stamp_ns > last_header_stamp_ns_;
    last_header_stamp_ns_ = header_stamp_ns;
    if (stamped) {
      last_joint_state_stamp_ = rclcpp::Time(msg.header.stamp, RCL_ROS_TIME);
    } else {
      last_joint_state_stamp_ = node_->now();
    }
    // After the values: whoever sees these times reads these values or newer.
    const int64_t received_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (advanced) {
      {
        std::lock_guard<std::mutex> history_lock(joint_history_mutex_);
        joint_history_.push_back(JointSample{received_ns, values});
        const int64_t keep_from = received_ns - std::chrono::nanoseconds(kJointRecord).count();
        // The newest state before the kept span stays: it covers its start.
        while (joint_history_.size() > 2 && joint_history_[1].at_ns <= keep_from) {
          joint_history_.pop_front();
        }
      }
      last_joint_state_advanced_ns_.store(received_ns, std::memory_order_release);
    }
    last_joint_state_received_ns_.store(received_ns, std::memory_order_release);
    _updateRobotStateWithJointState(values);
    _updateEndEffectorPose();
    pose = end_effector_pose_;
    stationary = is_stationary_;
  }
  // Publishing and the TF check run after the joint data is readable again.
  _publishEndEffectorPose(pose);
  const double bias = _comparePoseWithTF(pose, stationary);
  _publishEndEffectorPoseBias(bias);
  _logFirstValidJointState();
  _checkStateSourceTfOnce(bias);
}

void MoveGroupMonitor::_noteIncompleteJointState(uint64_t lacking)
{
  const int64_t now_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(incomplete_states_mutex_);
  incomplete_states_.push_back(IncompleteState{now_ns, lacking});
  const int64_t keep_from = now_ns - std::chrono::nanoseconds(kJointRecord).count();
  while (!incomplete_states_.empty() &&
    (incomplete_states_.front().at_ns < keep_from || incomplete_states_.size() > kIncompleteStatesKept))
  {
    incomplete_states_evicted_ns_ = incomplete_states_.front().at_ns;
    incomplete_states_.pop_front();
  }
}

void MoveGroupMonitor::_warnMissingJoints(const std::vector<std::size_t> & missing)
{
  // The joints to warn about now, each with the messages that lacked it
  // since its previous warning (this one included; 0: its first warning).
  std::vector<std::pair<std::size_t, std::size_t>> due;
  {
    std::lock_guard<std::mutex> lock(missing_joint_warnings_mutex_);
    // Read under the lock: the times of one joint's warnings only advance.
    const auto now = std::chrono::steady_clock::now();
    if (missing_joint_warnings_.size() < joint_names_.size()) {
      missing_joint_warnings_.resize(joint_names_.size());
    }
    for (const std::size_t j : missing) {
      MissingJointWarning & warning = missing_joint_warnings_[j];
      ++warning.lacked;
      if (warning.warned && now - warning.last < kMissingJointWarningInterval) {
        continue;
      }
      due.emplace_back(j, warning.warned ? warning.lacked : 0);
      warning.warned = true;
      warning.last = now;
      warning.lacked = 0;
    }
  }
  for (const auto & [j, lacked] : due) {
    if (lacked == 0) {
      RCLCPP_WARN(node_->get_logger(), "Joint %s not found in /joint_states", joint_names_[j].c_str());
    } else {
      RCLCPP_WARN(
        node_->get_logger(), "Joint %s not found in /joint_states (%zu message%s lacking it dropped since the last "
        "warning)", joint_names_[j].c_str(), lacked, lacked == 1 ? "" : "s");
    }
  }
}

std::string MoveGroupMonitor::incompleteJointStatesNote(std::chrono::steady_clock::time_point since) const
{
  const int64_t since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  // Which joints the messages lacked, newest first, with how many lacked
  // just those.
  std::vector<std::pair<uint64_t, std::size_t>> sets;
  std::size_t count = 0;
  int64_t newest_ns = 0;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(incomplete_states_mutex_);
    for (auto it = incomplete_states_.rbegin(); it != incomplete_states_.rend() && it->at_ns >= since_ns; ++it) {
      if (count++ == 0) {
        newest_ns = it->at_ns;
      }
      auto set = std::find_if(
        sets.begin(), sets.end(), [&](const std::pair<uint64_t, std::size_t> & s) {return s.first == it->lacking;});
      if (set == sets.end()) {
        sets.emplace_back(it->lacking, 1);
      } else {
        ++set->second;
      }
    }
    more = incomplete_states_evicted_ns_ != 0 && incomplete_states_evicted_ns_ >= since_ns;
  }
  if (count == 0) {
    return std::string();
  }
  const int64_t now_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::ostringstream text;
  text << "; " << (more ? "more than " : "") << count << " joint-state message" << (count == 1 ? "" : "s") <<
    " arrived meanwhile (the newest " << std::fixed << std::setprecision(3) <<
    static_cast<double>(now_ns - newest_ns) * 1e-9 << " s ago) but " << (count == 1 ? "it" : "each") <<
    " lacked group joints (";
  constexpr std::size_t kSetsNamed = 3;
  for (std::size_t i = 0; i < sets.size() && i < kSetsNamed; ++i) {
    std::vector<std::string> names;
    for (std::size_t j = 0; j < joint_names_.size() && j < 64; ++j) {
      if ((sets[i].first >> j) & 1U) {
        names.push_back(joint_names_[j]);
      }
    }
    if (sets.size() == 1) {
      text << _joinStrings(names);
    } else {
      text << (i == 0 ? "" : "; ") << sets[i].second << " lacked " << _joinStrings(names);
    }
  }
  if (sets.size() > kSetsNamed) {
    std::size_t others = 0;
    for (std::size_t i = kSetsNamed; i < sets.size(); ++i) {
      others += sets[i].second;
    }
    text << "; " << others << " lacked other sets of them";
  }
  text << "), and the node takes a joint state only with every group joint in one message";
  return text.str();
}

void MoveGroupMonitor::_updateMotionStationarity(const std::vector<double> & values)
{
  const rclcpp::Time now = node_->now();
  if (values.size() == previous_joint_values_.size()) {
    double delta = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      delta = std::max(delta, std::abs(values[i] - previous_joint_values_[i]));
    }
    if (delta > motion_eps_rad_ || last_motion_time_.nanoseconds() == 0) {
      last_motion_time_ = now;
    }
  } else {
    last_motion_time_ = now;
  }
  // Times of two clock types cannot be subtracted; compare their nanoseconds.
  const double since_motion = static_cast<double>(now.nanoseconds() - last_motion_time_.nanoseconds()) * 1e-9;
  is_stationary_ = since_motion >= settle_time_sec_;
  previous_joint_values_ = values;
}

void MoveGroupMonitor::_updateRobotStateWithJointState(const std::vector<double> & values)
{
  std::lock_guard<std::mutex> lock(robot_state_mutex_);
  if (!robot_state_ || joint_model_group_ == nullptr) {
    RCLCPP_WARN(node_->get_logger(), "[Monitor] Robot state not updated");
    return;
  }
  robot_state_->setJointGroupPositions(joint_model_group_, values);
  robot_state_->update();
  robot_state_->updateLinkTransforms();
  robot_state_->updateCollisionBodyTransforms();
}

void MoveGroupMonitor::_updateEndEffectorPose()
{
  const std::string & link = end_effector_link_;
  Eigen::Isometry3d transform;
  {
    std::lock_guard<std::mutex> lock(robot_state_mutex_);
    if (!robot_state_ || !robot_state_->getRobotModel()->hasLinkModel(link)) {
      throw moveit::Exception("Invalid link");
    }
    robot_state_->updateLinkTransforms();
    transform = robot_state_->getGlobalLinkTransform(link);
  }
  end_effector_pose_.position.x = transform.translation().x();
  end_effector_pose_.position.y = transform.translation().y();
  end_effector_pose_.position.z = transform.translation().z();
  const Eigen::Quaterniond q(transform.rotation());
  end_effector_pose_.orientation.x = q.x();
  end_effector_pose_.orientation.y = q.y();
  end_effector_pose_.orientation.z = q.z();
  end_effector_pose_.orientation.w = q.w();
}

void MoveGroupMonitor::_publishEndEffectorPose(const geometry_msgs::msg::Pose & pose)
{
  geometry_msgs::msg::PoseStamped msg;
  msg.header.frame_id = planning_frame_;
  msg.header.stamp = node_->now();
  msg.pose = pose;
  end_pose_pub_->publish(msg);
}

double MoveGroupMonitor::_comparePoseWithTF(const geometry_msgs::msg::Pose & pose, bool stationary)
{
  static rclcpp::Time last_stationary_warn(0, 0, RCL_ROS_TIME);
  static rclcpp::Time last_moving_debug(0, 0, RCL_ROS_TIME);
  static rclcpp::Time last_consistent_debug(0, 0, RCL_ROS_TIME);
  static std::mutex throttle_mutex;

  // The latest transform or none: the check never waits for TF. A wait here
  // would hold every joint state behind it (the node's view of the arm
  // would lag by the wait); TF is instead given tf_wait_timeout_sec to
  // appear before a failure is reported.
  geometry_msgs::msg::TransformStamped tf;
  try {
    tf = tf_buffer_->lookupTransform(base_frame_, tip_frame_, tf2::TimePointZero);
  } catch (const tf2::TransformException & e) {
    _noteTfCheckFailure(e.what());
    return -1.0;
  }
  tf_lookup_failing_ = false;

  const auto & p = pose.position;
  const auto & t = tf.transform.translation;
  const double d = std::sqrt((p.x - t.x) * (p.x - t.x) + (p.y - t.y) * (p.y - t.y) + (p.z - t.z) * (p.z - t.z));

  const rclcpp::Time now = node_->now();
  auto due = [&](rclcpp::Time & last, double period_sec) {
      std::lock_guard<std::mutex> lock(throttle_mutex);
      if (static_cast<double>(now.nanoseconds() - last.nanoseconds()) * 1e-9 < period_sec &&
        last.nanoseconds() != 0)
      {
        return false;
      }
      last = rclcpp::Time(now.nanoseconds(), RCL_ROS_TIME);
      return true;
    };
  if (d > fk_tf_warn_threshold_m_) {
    if (stationary) {
      if (due(last_stationary_warn, 5.0)) {
        RCLCPP_WARN(
          node_->get_logger(),
          "[Monitor] FK/TF position difference %.4f m (%.1f mm) exceeds threshold %.4f m. MoveIt [%.4f, %.4f, "
          "%.4f] vs TF [%.4f, %.4f, %.4f]",
          d, d * 1000.0, fk_tf_warn_threshold_m_, p.x, p.y, p.z, t.x, t.y, t.z);
      }
    } else if (due(last_moving_debug, 1.0)) {
      RCLCPP_DEBUG(
        logger_, "[Monitor] FK/TF diff %.4f m (%.1f mm) exceeds threshold but joints moving; warn suppressed.", d,
        d * 1000.0);
    }
  } else if (due(last_consistent_debug, 1.0)) {
    RCLCPP_DEBUG(
      logger_, "[Monitor] FK/TF consistent: diff %.4f m (%.1f mm). MoveIt [%.4f, %.4f, %.4f] vs TF [%.4f, %.4f, %.4f]",
      d, d * 1000.0, p.x, p.y, p.z, t.x, t.y, t.z);
  }
  return d;
}

void MoveGroupMonitor::_noteTfCheckFailure(const std::string & what)
{
  const auto now = std::chrono::steady_clock::now();
  if (!tf_lookup_failing_) {
    tf_lookup_failing_ = true;
    tf_failure_reported_ = false;
    tf_failure_since_ = now;
    tf_failures_unreported_ = 0;
  }
  ++tf_failures_unreported_;
  // The first report once TF had the wait to appear (NaN, negative: at
  // once); the next ones at most once a second whatever the wait, since every
  // joint state checks again.
  const double wait_sec = std::isfinite(tf_wait_timeout_sec_) ? std::max(0.0, tf_wait_timeout_sec_) : 0.0;
  const double period_sec = tf_failure_reported_ ? std::max(wait_sec, kTfFailureReportIntervalSec) : wait_sec;
  const auto since = tf_failure_reported_ ? tf_failure_last_report_ : tf_failure_since_;
  const double waited_sec = std::chrono::duration<double>(now - since).count();
  if (waited_sec < period_sec) {
    return;
  }
  std::string others;
  if (tf_failures_unreported_ > 1) {
    std::ostringstream text;
    text << " (" << tf_failures_unreported_ - 1 << " more failed in the last " << std::fixed << std::setprecision(1)
         << waited_sec << " s)";
    others = text.str();
  }
  tf_failure_reported_ = true;
  tf_failure_last_report_ = now;
  tf_failures_unreported_ = 0;
  RCLCPP_WARN(
    node_->get_logger(), "[Remote State Source] TF check failed (%s -> %s): %s%s", base_frame_.c_str(),
    tip_frame_.c_str(), what.c_str(), others.c_str());
  _reportTfNotReady(others);
}

void MoveGroupMonitor::_publishEndEffectorPoseBias(double bias)
{
  std_msgs::msg::Float64 msg;
  msg.data = bias;
  end_pose_bias_pub_->publish(msg);
}

void MoveGroupMonitor::_logFirstValidJointState()
{
  if (first_valid_joint_state_logged_) {
    return;
  }
  first_valid_joint_state_logged_ = true;
  RCLCPP_INFO(
    node_->get_logger(), "[Remote State Source] First valid JointState received from %s.",
    joint_states_topic_.c_str());
  RCLCPP_INFO(
    node_->get_logger(), "[Remote State Source] JointState contains all expected joints: %s",
    _joinStrings(joint_names_).c_str());
}

void MoveGroupMonitor::_checkStateSourceTfOnce(double bias)
{
  if (state_source_tf_reported_) {
    return;
  }
  if (bias < 0.0) {
    // Reported with the failure itself, at its rate (_noteTfCheckFailure).
    return;
  }
  state_source_tf_reported_ = true;
  if (bias > fk_tf_warn_threshold_m_) {
    RCLCPP_WARN(
      node_->get_logger(),
      "[Remote State Source] Connected, but FK/TF position difference is %.4f m, above threshold %.4f m.", bias,
      fk_tf_warn_threshold_m_);
  } else {
    RCLCPP_INFO(
      node_->get_logger(),
      "[Remote State Source] Connected. JointState and TF are consistent: FK/TF position difference %.4f m.", bias);
  }
}

void MoveGroupMonitor::_reportTfNotReady(const std::string & others)
{
  if (state_source_tf_reported_) {
    return;
  }
  RCLCPP_ERROR(
    node_->get_logger(), "[Remote State Source] JointState is connected, but TF %s -> %s is not ready.%s",
    base_frame_.c_str(), tip_frame_.c_str(), others.c_str());
}

void MoveGroupMonitor::_logStateSourceStartup()
{
  const auto log = node_->get_logger();
  const std::string & planning_frame = planning_frame_;
  RCLCPP_INFO(log, "[Remote State Source] Preparing external robot_state_publisher connection.");
  RCLCPP_INFO(log, "[Remote State Source] Required joint state topic: %s", joint_states_topic_.c_str());
  RCLCPP_INFO(log, "[Remote State Source] MoveIt planning frame: %s", planning_frame.c_str());
  RCLCPP_INFO(
    log, "[Remote State Source] Required TF transform: %s -> %s", base_frame_.c_str(), tip_frame_.c_str());
  RCLCPP_INFO(log, "[Remote State Source] Expected planning group: %s", planning_group_.c_str());
  RCLCPP_INFO(log, "[Remote State Source] Expected joints: %s", _joinStrings(joint_names_).c_str());
  RCLCPP_INFO(log, "[Remote State Source] FK/TF warning threshold: %.4f m", fk_tf_warn_threshold_m_);
  if (base_frame_ != planning_frame) {
    RCLCPP_WARN(
      log,
      "[Remote State Source] base_frame (%s) differs from MoveIt planning frame (%s). FK/TF position difference "
      "will not be directly comparable.",
      base_frame_.c_str(), planning_frame.c_str());
  }
}

std::string MoveGroupMonitor::_joinStrings(const std::vector<std::string> & items) const
{
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += items[i];
  }
  return out;
}

// --------------------------------------------------------------------------- scene access

void MoveGroupMonitor::_loadCollisionPaddingParameters()
{
  collision_padding_enabled_ = node_->declare_parameter<bool>("collision_padding.enabled", false);
  collision_padding_link_names_ = node_->declare_parameter<std::vector<std::string>>(
    "collision_padding.link_names",
    std::vector<std::string>{"DER5-A800-V4E3D4A_link1", "DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link3",
      "DER5-A800-V4E3D4A_link4", "DER5-A800-V4E3D4A_link5", "link6"});
  collision_paddings_m_ = node_->declare_parameter<std::vector<double>>(
    "collision_padding.paddings_m", std::vector<double>{0.01, 0.01, 0.03, 0.03, 0.03, 0.03});
  if (collision_padding_link_names_.size() != collision_paddings_m_.size()) {
    RCLCPP_ERROR(
      node_->get_logger(), "[Collision Padding] link_names size (%zu) != paddings_m size (%zu); disabling padding",
      collision_padding_link_names_.size(), collision_paddings_m_.size());
    collision_padding_enabled_ = false;
    return;
  }
  for (const double padding : collision_paddings_m_) {
    // NaN compares false with everything: it is as invalid as a negative value.
    if (padding < 0.0 || !std::isfinite(padding)) {
      RCLCPP_ERROR(
        node_->get_logger(), "[Collision Padding] negative padding %.4fm is invalid; disabling padding", padding);
      collision_padding_enabled_ = false;
      return;
    }
  }
}

void MoveGroupMonitor::_applyCollisionPadding(const std::shared_ptr<planning_scene::PlanningScene> & scene)
{
  if (!collision_padding_enabled_ || !scene) {
    return;
  }
  const auto & env = scene->getCollisionEnvNonConst();
  if (!env) {
    RCLCPP_WARN_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000,
      "[Collision Padding] planning scene has no mutable collision environment");
    return;
  }
  const auto & model = scene->getRobotModel();
  std::ostringstream summary;
  summary << std::fixed << std::setprecision(3);
  for (std::size_t i = 0; i < collision_padding_link_names_.size(); ++i) {
    const std::string & name = collision_padding_link_names_[i];
    if (!model->hasLinkModel(name)) {
      RCLCPP_WARN_ONCE(
        node_->get_logger(), "[Collision Padding] link '%s' not found in robot model; skipping", name.c_str());
      continue;
    }
    env->setLinkPadding(name, collision_paddings_m_[i]);
    summary << name << "=" << collision_paddings_m_[i] << "m ";
  }
  // Copies are padded on many threads at once: exactly one of them logs.
  if (!collision_padding_logged_.exchange(true)) {
    RCLCPP_INFO(
      node_->get_logger(), "[Collision Padding] enabled for robot-vs-world checks only: %s",
      summary.str().c_str());
  }
}

std::shared_ptr<planning_scene::PlanningScene> MoveGroupMonitor::getPlanningSceneCopy()
{
  std::shared_ptr<planning_scene::PlanningScene> result;
  {
    std::shared_lock<std::shared_mutex> lock(checked(planning_scene_mutex_));
    if (planning_scene_monitor_) {
      planning_scene_monitor::LockedPlanningSceneRO locked(planning_scene_monitor_);
      if (locked) {
        result = planning_scene::PlanningScene::clone(locked);
      }
    }
  }
  _applyCollisionPadding(result);
  return result;
}

std::shared_ptr<planning_scene::PlanningScene> MoveGroupMonitor::getPlanningScene()
{
  std::shared_lock<std::shared_mutex> lock(checked(planning_scene_mutex_));
  if (!planning_scene_monitor_) {
    return nullptr;
  }
  return planning_scene_monitor_->getPlanningScene();
}

bool MoveGroupMonitor::checkReadyPlanningScene(std::shared_ptr<planning_scene::PlanningScene> scene)
{
  bool ready = false;
  if (scene) {
    for (const auto & id : scene->getWorld()->getObjectIds()) {
      RCLCPP_DEBUG(node_->get_logger(), "[Monitor] Env Object: %s", id.c_str());
      if (id.find("octomap") != std::string::npos) {
        ready = true;
      }
    }
    std::vector<const moveit::core::AttachedBody *> bodies;
    scene->getCurrentState().getAttachedBodies(bodies);
    for (const auto * body : bodies) {
      RCLCPP_DEBUG(node_->get_logger(), "[Monitor] Attached body: %s", body->getName().c_str());
    }
  }
  if (!ready) {
    RCLCPP_ERROR(node_->get_logger(), "[Monitor] 未发现名为'octomap'的碰撞体！");
    RCLCPP_ERROR(node_->get_logger(), "[Monitor] 请确保octomap已正确添加到规划场景中");
  }
  return ready;
}

namespace
{
// What the local scene carries attached, as the scene synchronisation notes
// it before asking move_group: a body's name, the body and its shapes. The
// shapes are held, so a body detached and attached again meanwhile cannot
// come back with the same shape addresses.
struct AttachedMark
{
  std::string name;
  const moveit::core::AttachedBody * body;
  std::vector<shapes::ShapeConstPtr> shapes;

  bool operator==(const AttachedMark & other) const
  {
    return name == other.name && body == other.body && shapes == other.shapes;
  }
};

std::vector<AttachedMark> attachedMarks(const moveit::core::RobotState & state)
{
  std::vector<const moveit::core::AttachedBody *> bodies;
  state.getAttachedBodies(bodies);
  std::vector<AttachedMark> marks;
  marks.reserve(bodies.size());
  for (const auto * body : bodies) {
    marks.push_back({body->getName(), body, body->getShapes()});
  }
  std::sort(
    marks.begin(), marks.end(), [](const AttachedMark & a, const AttachedMark & b) {return a.name < b.name;});
  return marks;
}

std::string joinedNames(const std::vector<AttachedMark> & marks)
{
  std::string out;
  for (const auto & mark : marks) {
    out += out.empty() ? mark.name : ", " + mark.name;
  }
  return out.empty() ? "none" : out;
}
}  // namespace

bool MoveGroupMonitor::_queryAttachedObjects(
  std::map<std::string, moveit_msgs::msg::AttachedCollisionObject> & attached, std::string & why)
{
  moveit_msgs::msg::PlanningScene scene;
  if (!zek::queryMoveGroupScene(
      node_, scene_query_client_, scene_query_group_,
      moveit_msgs::msg::PlanningSceneComponents::ROBOT_STATE_ATTACHED_OBJECTS, kAttachedObjectsWaitSec, scene, why))
  {
    return false;
  }
  for (const auto & object : scene.robot_state.attached_collision_objects) {
    attached[object.object.id] = object;
  }
  return true;
}

void MoveGroupMonitor::_triggerUpdateRobotStateWithScene()
{
  // One synchronisation at a time: answers are applied in the order they
  // were asked. The scene lock is not held while move_group is asked (up to
  // kAttachedObjectsWaitSec), so scene copies and the collision manager go on
  // meanwhile; a change of the local attachments in that time (a tool change
  // by the collision manager, which holds the scene lock while it changes
  // move_group and the scene together) makes the answer stale, and it is
  // asked again.
  std::lock_guard<std::mutex> sync_lock(scene_sync_mutex_);
  std::unique_ptr<moveit::core::RobotState> scene_state;
  for (int attempt = 1; !scene_state; ++attempt) {
    std::vector<AttachedMark> before;
    {
      std::shared_lock<std::shared_mutex> lock(checked(planning_scene_mutex_));
      const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
      if (!scene) {
        return;
      }
      before = attachedMarks(scene->getCurrentState());
    }

    std::map<std::string, moveit_msgs::msg::AttachedCollisionObject> attached;
    std::string why;
    const bool answered = _queryAttachedObjects(attached, why);

    std::unique_lock<std::shared_mutex> lock(checked(planning_scene_mutex_));
    const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
    if (!scene) {
      return;
    }
    const auto now = attachedMarks(scene->getCurrentState());
    if (!answered) {
      // "Nothing attached" is not what move_group said: keep what is known.
      RCLCPP_WARN(
        node_->get_logger(),
        "[Monitor] Attached objects of move_group unknown (%s); keeping the last known attachments: %s",
        why.c_str(), joinedNames(now).c_str());
    } else if (!(now == before)) {
      if (attempt < kAttachedObjectsAttempts) {
        continue;
      }
      RCLCPP_WARN(
        node_->get_logger(),
        "[Monitor] Attachments changed while move_group was asked, %d times; keeping the local attachments: %s",
        attempt, joinedNames(now).c_str());
    } else {
      // A body the node holds attached stays on the arm when move_group
      // lacks it: move_group lost it (it restarted empty), the arm did not,
      // and the collision manager gives it back to move_group.
      std::vector<std::string> stale;
      std::vector<std::string> missed;
      for (const auto & mark : now) {
        if (attached.count(mark.name) == 0) {
          (_holdsAttachedBody(mark.name) ? missed : stale).push_back(mark.name);
        }
      }
      if (!missed.empty()) {
        std::string names;
        for (const auto & name : missed) {
          names += names.empty() ? name : ", " + name;
        }
        RCLCPP_WARN_THROTTLE(
          node_->get_logger(), *node_->get_clock(), 5000,
          "[Monitor] move_group lacks attached %s that the node holds on the arm; kept in the local scene",
          names.c_str());
      }
      for (const auto & name : stale) {
        scene->getCurrentStateNonConst().clearAttachedBody(name);
      }
      for (const auto & entry : attached) {
        scene->processAttachedCollisionObjectMsg(entry.second);
      }
    }
    scene_state = std::make_unique<moveit::core::RobotState>(scene->getCurrentState());
  }

  std::vector<const moveit::core::AttachedBody *> bodies;
  scene_state->getAttachedBodies(bodies);
  RCLCPP_DEBUG(node_->get_logger(), "[checkCollision] Scene state attached bodies: %zu", bodies.size());
  for (const auto * body : bodies) {
    RCLCPP_DEBUG(node_->get_logger(), "[checkCollision] Attached body: %s", body->getName().c_str());
  }

  if (sync_ordering_hook_) {
    sync_ordering_hook_();
  }
  std::lock_guard<std::mutex> lock(robot_state_mutex_);
  if (!robot_state_ || joint_model_group_ == nullptr) {
    return;
  }
  // Read under robot_state_mutex_: the pipeline stores the snapshot before it
  // writes robot_state_, so the values written here are never older than
  // the ones the pipeline has already written.
  std::vector<double> joints;
  {
    std::lock_guard<std::mutex> snapshot_lock(joint_snapshot_mutex_);
    joints = joint_snapshot_;
  }
  scene_state->setJointGroupPositions(joint_model_group_, joints);
  scene_state->update();
  scene_state->updateLinkTransforms();
  scene_state->updateCollisionBodyTransforms();
  *robot_state_ = *scene_state;
}

void MoveGroupMonitor::holdAttachedBody(const std::string & id)
{
  std::lock_guard<std::mutex> lock(held_bodies_mutex_);
  if (std::find(held_bodies_.begin(), held_bodies_.end(), id) == held_bodies_.end()) {
    held_bodies_.push_back(id);
  }
}

void MoveGroupMonitor::releaseAttachedBody(const std::string & id)
{
  std::lock_guard<std::mutex> lock(held_bodies_mutex_);
  held_bodies_.erase(std::remove(held_bodies_.begin(), held_bodies_.end(), id), held_bodies_.end());
}

bool MoveGroupMonitor::_holdsAttachedBody(const std::string & id) const
{
  std::lock_guard<std::mutex> lock(held_bodies_mutex_);
  return std::find(held_bodies_.begin(), held_bodies_.end(), id) != held_bodies_.end();
}

moveit::core::RobotState MoveGroupMonitor::getRobotState()
{
  _triggerUpdateRobotStateWithScene();
  std::lock_guard<std::mutex> lock(robot_state_mutex_);
  std::vector<const moveit::core::AttachedBody *> bodies;
  robot_state_->getAttachedBodies(bodies);
  RCLCPP_DEBUG(node_->get_logger(), "[getRobotState] Initial attached bodies in copy: %zu", bodies.size());
  return *robot_state_;
}

std::shared_ptr<moveit::core::RobotState> MoveGroupMonitor::getRobotStatePtr()
{
  _triggerUpdateRobotStateWithScene();
  std::lock_guard<std::mutex> lock(robot_state_mutex_);
  if (robot_state_) {
    std::vector<const moveit::core::AttachedBody *> bodies;
    robot_state_->getAttachedBodies(bodies);
    RCLCPP_DEBUG(node_->get_logger(), "[getRobotState] Initial attached bodies in copy: %zu", bodies.size());
  }
  return robot_state_;
}

bool MoveGroupMonitor::setJointState(std::vector<double> values, std::shared_ptr<moveit::core::RobotState> state)
{
  if (values.size() != 6 || !state || joint_model_group_ == nullptr) {
    return false;
  }
  if (values.size() != joint_model_group_->getVariableCount()) {
    return false;
  }
  state->setJointGroupPositions(joint_model_group_, values);
  bool finite = std::all_of(values.begin(), values.end(), [](double v) {return std::isfinite(v);});
  if (finite && state->satisfiesBounds(joint_model_group_, 0.0)) {
    RCLCPP_INFO(node_->get_logger(), "已手动设置当前机器人状态");
    return true;
  }
  RCLCPP_ERROR(node_->get_logger(), "设置的关节状态无效（超出限位范围）");
  return false;
}

const moveit::core::JointModelGroup * MoveGroupMonitor::getJointModelGroupPtr()
{
  if (joint_model_group_ == nullptr) {
    RCLCPP_WARN(rclcpp::get_logger("MoveGroupMonitor"), "JointModelGroup is uninitialized (nullptr)");
  }
  return joint_model_group_;
}

std::shared_ptr<const moveit::core::JointModelGroup> MoveGroupMonitor::getJointModelGroupSharedPtr()
{
  if (joint_model_group_ == nullptr) {
    RCLCPP_WARN(rclcpp::get_logger("MoveGroupMonitor"), "JointModelGroup is uninitialized (nullptr)");
    return nullptr;
  }
  return std::shared_ptr<const moveit::core::JointModelGroup>(
    joint_model_group_, [](const moveit::core::JointModelGroup *) {});
}

// --------------------------------------------------------------------------- joint data

std::vector<double> MoveGroupMonitor::getCurrentJointValues()
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  return current_joint_values_;
}

geometry_msgs::msg::Pose MoveGroupMonitor::getEndEffectorPose()
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  return end_effector_pose_;
}

geometry_msgs::msg::PoseStamped MoveGroupMonitor::getEndEffectorPoseStamped()
{
  geometry_msgs::msg::PoseStamped out;
  {
    std::lock_guard<std::mutex> lock(joint_mutex_);
    out.pose = end_effector_pose_;
  }
  out.header.frame_id = planning_frame_;
  out.header.stamp = node_->now();
  return out;
}

rclcpp::Time MoveGroupMonitor::getLastJointStateStamp()
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  return last_joint_state_stamp_;
}

std::chrono::steady_clock::time_point MoveGroupMonitor::getLastJointStateReceivedTime() const
{
  return std::chrono::steady_clock::time_point(
    std::chrono::nanoseconds(last_joint_state_received_ns_.load(std::memory_order_acquire)));
}

std::chrono::steady_clock::time_point MoveGroupMonitor::getLastJointStateAdvancedTime() const
{
  return std::chrono::steady_clock::time_point(
    std::chrono::nanoseconds(last_joint_state_advanced_ns_.load(std::memory_order_acquire)));
}

namespace
{
int64_t steadyNanoseconds(std::chrono::steady_clock::time_point at)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

/// A kept joint state's arrival in seconds on the steady clock, from an
/// origin near now (exact to well below a microsecond), and its positions:
/// how the rest criterion reads the history.
struct HistorySeconds
{
  int64_t origin_ns{steadyNanoseconds(std::chrono::steady_clock::now())};
  template<typename It>
  double operator()(It it) const {return static_cast<double>(it->at_ns - origin_ns) * 1e-9;}
  double at(std::chrono::steady_clock::time_point t) const
  {
    return static_cast<double>(steadyNanoseconds(t) - origin_ns) * 1e-9;
  }
};
const auto kHistoryPositions = [](auto it) -> const std::vector<double> & {return it->values;};
}  // namespace

MoveGroupMonitor::ArmRest MoveGroupMonitor::armRest(
  std::chrono::steady_clock::time_point since, const zek_master::ArmRestCriterion & criterion,
  std::chrono::steady_clock::time_point settled_from) const
{
  ArmRest out;
  const HistorySeconds seconds;
  std::lock_guard<std::mutex> lock(joint_history_mutex_);
  if (joint_history_.empty()) {
    return out;
  }
  out.positions = joint_history_.back().values;
  out.fresh = joint_history_.back().at_ns >= steadyNanoseconds(since);
  // The driver's noise and grid are learned from the record of states, the
  // arm standing before a motion included; with `settled_from`, only the
  // states that arrived at or after it are judged, so that the window must
  // lie wholly after it to be covered.
  const bool settled = settled_from != std::chrono::steady_clock::time_point();
  const auto judged = zek_master::judgeRestWindow(
    joint_history_.begin(), joint_history_.end(), 0.0, criterion, seconds, kHistoryPositions,
    settled ? seconds.at(settled_from) : -std::numeric_limits<double>::infinity());
  out.grid_span = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::duration<double>(std::min(judged.grid.seconds, 1e6)));
  out.grid_joint = judged.grid.joint;
  out.grid_step = judged.grid.step;
  out.grid_assumed = judged.grid.assumed;
  out.grid_too_long = judged.grid_too_long;
  out.window = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::duration<double>(judged.window_sec));
  out.covered = judged.covered;
  const auto & fit = judged.fit;
  out.fitted = fit.valid;
  out.speed = fit.speed;
  out.speed_bound = fit.speed_bound;
  out.speed_bound_joint = fit.speed_bound_joint;
  out.speed_margin = fit.speed_margin;
  out.window_needed = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::duration<double>(judged.window_needed_sec));
  out.deviation = fit.deviation;
  out.deviation_joint = fit.deviation_joint;
  if (fit.valid) {
    out.standing = fit.line_end;
  }
  return out;
}

zek_master::DriverNoise MoveGroupMonitor::driverNoise(const zek_master::ArmRestCriterion & criterion) const
{
  const HistorySeconds seconds;
  std::lock_guard<std::mutex> lock(joint_history_mutex_);
  return zek_master::driverLookBack(
    joint_history_.begin(), joint_history_.end(), 0.0, criterion, seconds, kHistoryPositions);
}

MoveGroupMonitor::ArmStop MoveGroupMonitor::armStoppedAt(const std::vector<double> & standing, double threshold) const
{
  ArmStop out;
  std::lock_guard<std::mutex> lock(joint_history_mutex_);
  if (joint_history_.empty()) {
    return out;
  }
  out.known = true;
  const auto away = [&](const std::vector<double> & q) {
      if (q.size() != standing.size()) {
        return true;
      }
      for (size_t j = 0; j < q.size(); ++j) {
        if (!(std::abs(q[j] - standing[j]) <= threshold)) {
          return true;
        }
      }
      return false;
    };
  size_t k = joint_history_.size();
  while (k > 0 && !away(joint_history_[k - 1].values)) {
    --k;
  }
  out.seen = k > 0;
  const size_t stood_from = k < joint_history_.size() ? k : joint_history_.size() - 1;
  out.at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(joint_history_[stood_from].at_ns));
  return out;
}

bool MoveGroupMonitor::isStationary()
{
  std::lock_guard<std::mutex> lock(joint_mutex_);
  return is_stationary_;
}
