/*
 * Plays accepted joint trajectories back in time and publishes where the arm is. The action
 * callbacks check a goal and store it in active_; a 10 ms timer then runs step(), which moves
 * positions_ along that goal, sends feedback and ends the goal, and finally calls publishState().
 * The callbacks and the timer share positions_ and active_, both guarded by mutex_. Joint states
 * and link transforms go out on each tick, with or without a goal.
 */
#include "sim_arm.hpp"

#include <algorithm>
#include <chrono>

#include <tf2_eigen/tf2_eigen.hpp>

namespace zek_demo
{
namespace
{
double toSec(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}
}  // namespace

// group_ is a raw pointer into model_, so model_ must be declared before it and kept for as long
// as group_ is used.
SimulatedArm::SimulatedArm(moveit::core::RobotModelConstPtr model, const std::string& group,
                           const std::string& action_name)
  : rclcpp::Node("sim_arm", "/robot"), model_(std::move(model)), group_(model_->getJointModelGroup(group))
{
  if (!group_)
    throw std::invalid_argument("unknown planning group '" + group + "'");
  joint_names_ = group_->getActiveJointModelNames();
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  // Gives positions_ its size and start pose; later code indexes it without resizing.
  state.copyJointGroupPositions(group_, positions_);

  joint_state_pub_ = create_publisher<sensor_msgs::msg::JointState>("/joint_states", rclcpp::QoS(10));
  tf_broadcaster_ = std::make_unique<tf2_ros::TransformBroadcaster>(*this);
  server_ = rclcpp_action::create_server<FollowJointTrajectory>(
      this, action_name,
      [this](const rclcpp_action::GoalUUID& id, std::shared_ptr<const FollowJointTrajectory::Goal> g) {
        return onGoal(id, std::move(g));
      },
      [this](std::shared_ptr<GoalHandle> h) { return onCancel(std::move(h)); },
      [this](std::shared_ptr<GoalHandle> h) { onAccepted(std::move(h)); });
  // 100 Hz: fine enough for the controller's interpolation and the TF consumers.
  timer_ = create_wall_timer(std::chrono::milliseconds(10), [this] { step(); });
}

std::vector<double> SimulatedArm::positions() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return positions_;
}

// Later steps index by joint and by point without checks, so malformed goals have to be turned
// away here.
rclcpp_action::GoalResponse SimulatedArm::onGoal(const rclcpp_action::GoalUUID&,
                                                 std::shared_ptr<const FollowJointTrajectory::Goal> goal)
{
  const auto& traj = goal->trajectory;
  if (traj.points.empty() || traj.joint_names.size() != joint_names_.size())
    return rclcpp_action::GoalResponse::REJECT;
  for (const auto& name : traj.joint_names)
    if (std::find(joint_names_.begin(), joint_names_.end(), name) == joint_names_.end())
      return rclcpp_action::GoalResponse::REJECT;
  // Each row needs one position per named joint, because step() reads positions[j] for each of
  // them.
  for (const auto& p : traj.points)
    if (p.positions.size() != traj.joint_names.size())
      return rclcpp_action::GoalResponse::REJECT;
  return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
}

// Accepting only marks the goal as canceling; the next step() ends it.
rclcpp_action::CancelResponse SimulatedArm::onCancel(std::shared_ptr<GoalHandle>)
{
  return rclcpp_action::CancelResponse::ACCEPT;
}

void SimulatedArm::onAccepted(std::shared_ptr<GoalHandle> handle)
{
  // Time runs from acceptance. The index maps goal order to group order: for a group a, b, c and a
  // goal c, a, b it holds 2, 0, 1. onGoal() has already refused unknown names, so the search finds
  // each one.
  ActiveGoal active{handle, {}, now()};
  for (const auto& name : handle->get_goal()->trajectory.joint_names)
    active.index.push_back(
        static_cast<int>(std::find(joint_names_.begin(), joint_names_.end(), name) - joint_names_.begin()));
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ && active_->handle->is_active())
  {
    // A new goal preempts the running one, as a trajectory controller does.
    auto result = std::make_shared<FollowJointTrajectory::Result>();
    result->error_code = FollowJointTrajectory::Result::INVALID_GOAL;
    result->error_string = "preempted by a newer goal";
    active_->handle->abort(result);
  }
  // positions_ is left alone, so the new goal takes over from where the arm stands.
  active_ = std::move(active);
}

void SimulatedArm::step()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_)
    {
      auto& goal = *active_;
      const auto& points = goal.handle->get_goal()->trajectory.points;
      // Canceling leaves positions_ unchanged, so the arm stops where the previous step put it.
      if (goal.handle->is_canceling())
      {
        auto result = std::make_shared<FollowJointTrajectory::Result>();
        result->error_string = "canceled";
        goal.handle->canceled(result);
        active_.reset();
      }
      else
      {
        const double t = (now() - goal.start).seconds();
        // Linear interpolation between the bracketing points; before the first
        // point's time the arm moves from where it was.
        size_t k = 0;
        // k becomes the first point still ahead. With points at 1, 2 and 3 s and t = 2.5, k is 2;
        // once t reaches 3, k equals the size and the last point is held.
        while (k < points.size() && toSec(points[k].time_from_start) <= t)
          ++k;
        std::vector<double> target(positions_);
        if (k == points.size())
        {
          for (size_t j = 0; j < goal.index.size(); ++j)
            target[goal.index[j]] = points.back().positions[j];
        }
        else
        {
          const double t1 = toSec(points[k].time_from_start);
          const double t0 = k == 0 ? 0.0 : toSec(points[k - 1].time_from_start);
          // Between 0.2 at 1 s and 0.6 at 3 s, t = 1.5 gives s = 0.25 and a position of 0.3. The
          // clamp also covers a negative t, should the clock step back.
          const double s = t1 > t0 ? std::clamp((t - t0) / (t1 - t0), 0.0, 1.0) : 1.0;
          for (size_t j = 0; j < goal.index.size(); ++j)
          {
            const double p0 = k == 0 ? positions_[goal.index[j]] : points[k - 1].positions[j];
            target[goal.index[j]] = p0 + s * (points[k].positions[j] - p0);
          }
        }
        positions_ = target;

        auto feedback = std::make_shared<FollowJointTrajectory::Feedback>();
        feedback->header.stamp = now();
        feedback->joint_names = goal.handle->get_goal()->trajectory.joint_names;
        // Feedback follows the goal's joint order, matching the names set above, not the group's.
        for (int i : goal.index)
          feedback->actual.positions.push_back(positions_[i]);
        goal.handle->publish_feedback(feedback);

        if (k == points.size())
        {
          auto result = std::make_shared<FollowJointTrajectory::Result>();
          result->error_code = FollowJointTrajectory::Result::SUCCESSFUL;
          goal.handle->succeed(result);
          // goal refers into active_, so it must not be used after this reset.
          active_.reset();
        }
      }
    }
  }
  // Called after the lock is released: publishState() locks the same non-recursive mutex through
  // positions() and would deadlock otherwise.
  publishState();
}

void SimulatedArm::publishState()
{
  // Joints outside the group keep their default values in this temporary state.
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  sensor_msgs::msg::JointState js;
  js.header.stamp = now();
  js.name = joint_names_;
  js.position = positions();
  state.setJointGroupPositions(group_, js.position);
  // Brings the link transforms up to date with the positions just set, before they are read below.
  state.update();
  joint_state_pub_->publish(js);

  // Every link's pose in the model frame: a flat tree is all the consumers need.
  std::vector<geometry_msgs::msg::TransformStamped> transforms;
  for (const auto* link : model_->getLinkModels())
  {
    // A link named like the model frame would become its own parent, which TF rejects.
    if (link->getName() == model_->getModelFrame())
      continue;
    auto tf = tf2::eigenToTransform(state.getGlobalLinkTransform(link));
    // Sharing the joint state's stamp lets consumers match the two messages.
    tf.header.stamp = js.header.stamp;
    tf.header.frame_id = model_->getModelFrame();
    tf.child_frame_id = link->getName();
    transforms.push_back(tf);
  }
  tf_broadcaster_->sendTransform(transforms);
}
}  // namespace zek_demo
