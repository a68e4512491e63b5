/*
 * Keeps a robot state current from joint state messages and lets other threads read it or wait for
 * it. A message passes through jointStateCallback, which stores positions and a time stamp per
 * joint, wakes the waiters and then runs the update callbacks. The queries judge completeness and
 * age by those stamps alone. state_mutex_ guards the state, the stamps, the subscription and the
 * callback list. The waiting methods block without spinning the node, so messages must be handled
 * on another thread for a wait to succeed.
 */
#include <moveit/planning_scene_monitor/current_state_monitor.h>

#include <chrono>
#include <cmath>

#include <rclcpp/logging.hpp>

namespace planning_scene_monitor
{
namespace
{
const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit_ros.current_state_monitor");

std::chrono::nanoseconds boundedWait(double seconds)
{
  // A negative or non-finite wait would be a wait without end; callers of a
  // state query never mean that.
  if (!std::isfinite(seconds) || seconds < 0.0)
    seconds = 0.0;
  // The cap keeps the conversion to 64-bit nanoseconds from overflowing: 0.5 gives 500000000 ns,
  // and 7200 is cut to one hour.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(seconds, 3600.0) * 1e9));
}
}  // namespace

CurrentStateMonitor::CurrentStateMonitor(const rclcpp::Node::SharedPtr& node,
                                         const moveit::core::RobotModelConstPtr& robot_model,
                                         const std::shared_ptr<tf2_ros::Buffer>& tf_buffer)
  : node_(node), robot_model_(robot_model), tf_buffer_(tf_buffer), robot_state_(robot_model)
{
  if (!node_ || !robot_model_)
    throw std::invalid_argument("CurrentStateMonitor needs a node and a robot model");
  // Gives readers defined positions before the first message; haveCompleteState tells whether real
  // ones have arrived.
  robot_state_.setToDefaultValues();
}

CurrentStateMonitor::~CurrentStateMonitor()
{
  stopStateMonitor();
}

void CurrentStateMonitor::startStateMonitor(const std::string& joint_states_topic)
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A second start keeps the existing subscription, even if it names another topic; call
  // stopStateMonitor first to change topics.
  if (joint_state_subscriber_)
    return;
  joint_state_subscriber_ = node_->create_subscription<sensor_msgs::msg::JointState>(
      joint_states_topic, rclcpp::QoS(25),
      [this](const sensor_msgs::msg::JointState::ConstSharedPtr& msg) { jointStateCallback(msg); });
  RCLCPP_DEBUG(LOGGER, "listening to joint states on '%s'", joint_state_subscriber_->get_topic_name());
}

void CurrentStateMonitor::stopStateMonitor()
{
  // Declared outside the locked block so that the subscription is destroyed after state_mutex_ is
  // released, as jointStateCallback takes the same mutex.
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr sub;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    sub.swap(joint_state_subscriber_);
  }
}

bool CurrentStateMonitor::isActive() const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  return joint_state_subscriber_ != nullptr;
}

std::string CurrentStateMonitor::getMonitoredTopic() const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  return joint_state_subscriber_ ? joint_state_subscriber_->get_topic_name() : "";
}

moveit::core::RobotStatePtr CurrentStateMonitor::getCurrentState() const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A copy, so the caller can use it without the lock while messages keep changing the original.
  return std::make_shared<moveit::core::RobotState>(robot_state_);
}

void CurrentStateMonitor::setToCurrentState(moveit::core::RobotState& upd) const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Copies positions by index, so upd must use the same robot model. Link transforms are not
  // computed here; the caller has to call update() before using them.
  upd.setVariablePositions(robot_state_.getVariablePositions());
}

std::map<std::string, double> CurrentStateMonitor::getCurrentStateValues() const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::map<std::string, double> values;
  const auto& names = robot_model_->getVariableNames();
  for (size_t i = 0; i < names.size(); ++i)
    values[names[i]] = robot_state_.getVariablePosition(i);
  return values;
}

rclcpp::Time CurrentStateMonitor::getCurrentStateTime() const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Reports the oldest stamp, since the state as a whole is only as fresh as its slowest joint:
  // stamps of 12.0, 11.5 and 12.1 give 11.5. One joint without a stamp makes the result zero.
  rclcpp::Time oldest(0, 0, node_->get_clock()->get_clock_type());
  bool first = true;
  for (const auto* jm : robot_model_->getActiveJointModels())
  {
    const auto it = joint_time_.find(jm);
    if (it == joint_time_.end())
      return rclcpp::Time(0, 0, node_->get_clock()->get_clock_type());
    if (first || it->second < oldest)
      oldest = it->second;
    first = false;
  }
  return oldest;
}

std::vector<const moveit::core::JointModel*> CurrentStateMonitor::groupJoints(const std::string& group) const
{
  // An empty name means the whole robot. An unknown group gives an empty list, which the callers
  // treat as failure.
  if (group.empty())
    return robot_model_->getActiveJointModels();
  const auto* jmg = robot_model_->getJointModelGroup(group);
  if (!jmg)
  {
    RCLCPP_ERROR(LOGGER, "unknown planning group '%s'", group.c_str());
    return {};
  }
  return jmg->getActiveJointModels();
}

bool CurrentStateMonitor::completeSince(const std::vector<const moveit::core::JointModel*>& joints,
                                        const rclcpp::Time& t) const
{
  for (const auto* jm : joints)
  {
    const auto it = joint_time_.find(jm);
    // The clock types are compared before the times because rclcpp throws when times from
    // different clocks are compared. A stamp equal to t counts as new enough.
    if (it == joint_time_.end() || it->second.get_clock_type() != t.get_clock_type() || it->second < t)
      return false;
  }
  return true;
}

bool CurrentStateMonitor::haveCompleteState() const
{
  std::vector<std::string> missing;
  return haveCompleteState(missing);
}

bool CurrentStateMonitor::haveCompleteState(std::vector<std::string>& missing_joints) const
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  missing_joints.clear();
  for (const auto* jm : robot_model_->getActiveJointModels())
    if (!joint_time_.count(jm))
      missing_joints.push_back(jm->getName());
  return missing_joints.empty();
}

bool CurrentStateMonitor::haveCompleteState(const std::string& group) const
{
  const auto joints = groupJoints(group);
  std::lock_guard<std::mutex> lock(state_mutex_);
  for (const auto* jm : joints)
    if (!joint_time_.count(jm))
      return false;
  // An empty list would pass the loop untested, so an unknown group has to be turned into false
  // here.
  return !joints.empty();
}

bool CurrentStateMonitor::waitForCurrentState(const rclcpp::Time& t, double wait_time) const
{
  const auto joints = robot_model_->getActiveJointModels();
  std::unique_lock<std::mutex> lock(state_mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a state that is already
  // fresh returns at once and a spurious wake-up does no harm. The lock is released while waiting,
  // which lets jointStateCallback store new positions.
  if (state_update_.wait_for(lock, boundedWait(wait_time), [&] { return completeSince(joints, t); }))
    return true;
  RCLCPP_WARN(LOGGER, "no complete robot state newer than %.3f s within %.3f s", t.seconds(), wait_time);
  return false;
}

bool CurrentStateMonitor::waitForCurrentState(const std::string& group, double wait_time) const
{
  const auto joints = groupJoints(group);
  if (joints.empty())
    return false;
  // The group must be reported with stamps from this moment on; positions received earlier do not
  // count, however recent.
  const rclcpp::Time t = node_->now();
  std::unique_lock<std::mutex> lock(state_mutex_);
  return state_update_.wait_for(lock, boundedWait(wait_time), [&] { return completeSince(joints, t); });
}

bool CurrentStateMonitor::waitForCompleteState(double wait_time) const
{
  const auto joints = robot_model_->getActiveJointModels();
  // With a time of zero, any stamp is new enough, so this waits only until each joint has been
  // heard once.
  const rclcpp::Time zero(0, 0, node_->get_clock()->get_clock_type());
  std::unique_lock<std::mutex> lock(state_mutex_);
  return state_update_.wait_for(lock, boundedWait(wait_time), [&] { return completeSince(joints, zero); });
}

bool CurrentStateMonitor::waitForCompleteState(const std::string& group, double wait_time) const
{
  const auto joints = groupJoints(group);
  if (joints.empty())
    return false;
  const rclcpp::Time zero(0, 0, node_->get_clock()->get_clock_type());
  std::unique_lock<std::mutex> lock(state_mutex_);
  return state_update_.wait_for(lock, boundedWait(wait_time), [&] { return completeSince(joints, zero); });
}

void CurrentStateMonitor::addUpdateCallback(const JointStateUpdateCallback& fn)
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (fn)
    update_callbacks_.push_back(fn);
}

void CurrentStateMonitor::clearUpdateCallbacks()
{
  std::lock_guard<std::mutex> lock(state_mutex_);
  update_callbacks_.clear();
}

void CurrentStateMonitor::jointStateCallback(const sensor_msgs::msg::JointState::ConstSharedPtr& msg)
{
  // Names and positions are matched by index, so a message with unequal lists is dropped whole,
  // without waking waiters or running callbacks.
  if (msg->name.size() != msg->position.size())
  {
    RCLCPP_ERROR_THROTTLE(LOGGER, *node_->get_clock(), 1000,
                          "joint state message with %zu names and %zu positions ignored", msg->name.size(),
                          msg->position.size());
    return;
  }
  std::vector<JointStateUpdateCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Stamps on the monitor's clock: a zero stamp counts as "now".
    rclcpp::Time stamp(msg->header.stamp, node_->get_clock()->get_clock_type());
    if (stamp.nanoseconds() == 0)
      stamp = node_->now();
    for (size_t i = 0; i < msg->name.size(); ++i)
    {
      // Joints of other devices may share the topic; they are skipped and the rest of the message
      // still counts.
      if (!robot_model_->hasJointModel(msg->name[i]))
        continue;
      const auto* jm = robot_model_->getJointModel(msg->name[i]);
      // A message carries one position per name, which cannot describe a joint with several
      // variables.
      if (jm->getVariableCount() != 1 || !std::isfinite(msg->position[i]))
        continue;
      auto& last = joint_time_[jm];
      // Age is judged per joint: a message stamped 9.5 is ignored for a joint last seen at 10.0
      // but used for one last seen at 9.0. A new map entry may carry another clock type, and the
      // first test keeps it out of the comparison.
      if (last.get_clock_type() == stamp.get_clock_type() && stamp < last)
        continue;  // older than what we have: out of order
      last = stamp;
      robot_state_.setJointPositions(jm, &msg->position[i]);
    }
    robot_state_.update();
    // Copied under the lock and called after it, because a callback that reads the state would
    // otherwise deadlock on state_mutex_.
    callbacks = update_callbacks_;
  }
  // Wakes all waiters, since each may wait for different joints or another time.
  state_update_.notify_all();
  for (const auto& fn : callbacks)
    fn(msg);
}
}  // namespace planning_scene_monitor
