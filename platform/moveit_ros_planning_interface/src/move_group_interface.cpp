/*
 * Turns stored motion settings into planning, execution and Cartesian path calls to a move_group
 * node, and blocks until each is answered or times out. Setters write targets, tolerances and
 * limits into Impl; plan() has request() gather them into one message and hands back a trajectory,
 * which execute() sends on. A joint target and a pose target can both be stored, and the pose
 * target wins while it is set. The settings mutex is released before waiting on a server, so
 * stop() can cancel a running execution from another thread.
 */
#include <moveit/move_group_interface/move_group_interface.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include <moveit/kinematic_constraints/utils.h>
#include <moveit/planning_scene_monitor/current_state_monitor.h>
#include <moveit/robot_model_loader/robot_model_loader.h>
#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/action/execute_trajectory.hpp>
#include <moveit_msgs/action/move_group.hpp>
#include <moveit_msgs/srv/get_cartesian_path.hpp>
#include <rclcpp/logging.hpp>
#include <rclcpp_action/rclcpp_action.hpp>

#include "ros_link.hpp"

namespace moveit
{
namespace planning_interface
{
namespace
{
const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit_ros.move_group_interface");
using moveit_msgs::msg::MoveItErrorCodes;
using MoveGroupAction = moveit_msgs::action::MoveGroup;
using ExecuteAction = moveit_msgs::action::ExecuteTrajectory;
// Limit on the wait for a goal to be accepted or rejected. The result that follows has its own,
// longer limit.
constexpr std::chrono::seconds REQUEST_WAIT{ 10 };
// Planning may take its allowed time; the answer gets this much more.
constexpr double PLANNING_SLACK_SEC = 30.0;
// Ten minutes for a whole trajectory; past that, execute() asks for a cancel and returns
// TIMED_OUT.
constexpr double EXECUTION_LIMIT_SEC = 600.0;
}  // namespace

const std::string MoveGroupInterface::ROBOT_DESCRIPTION = "robot_description";

class MoveGroupInterface::Impl
{
public:
  // Fails by exception: a missing model, an unknown group or an absent server throws, so a
  // constructed object has had all three servers answer. The wait is one budget shared by them,
  // and a negative value means no limit.
  Impl(const rclcpp::Node::SharedPtr& node, const Options& opt, const std::shared_ptr<tf2_ros::Buffer>& tf_buffer,
       const rclcpp::Duration& wait)
    : opt_(opt), tf_buffer_(tf_buffer), link_("move_group_interface", node->get_node_base_interface()->get_context())
  {
    // A model supplied in the options is used as it is, and loader_ then stays null.
    if (opt.robot_model_)
      model_ = opt.robot_model_;
    else
    {
      loader_ = std::make_shared<robot_model_loader::RobotModelLoader>(node, opt.robot_description_);
      model_ = loader_->getModel();
    }
    if (!model_)
      throw std::runtime_error("MoveGroupInterface: unable to construct the robot model from '" +
                               opt.robot_description_ + "'");
    jmg_ = model_->getJointModelGroup(opt.group_name_);
    if (!jmg_)
      throw std::runtime_error("MoveGroupInterface: group '" + opt.group_name_ + "' was not found");
    joint_names_ = jmg_->getActiveJointModelNames();
    // The last link of the group serves as the default end effector. For a group without links the
    // name stays empty until setEndEffectorLink() is called.
    if (!jmg_->getLinkModelNames().empty())
      end_effector_link_ = jmg_->getLinkModelNames().back();
    ns_ = opt.move_group_namespace_;
    // Gives request() a joint goal from the start: planning before any target is set aims at the
    // model's default positions.
    target_state_ = std::make_shared<moveit::core::RobotState>(model_);
    target_state_->setToDefaultValues();

    // The clients are created on the node of link_, which was given just the context of the
    // caller's node, so their answers do not depend on the caller spinning that node.
    const auto& n = link_.node();
    move_client_ = rclcpp_action::create_client<MoveGroupAction>(n, detail::join(ns_, "move_action"));
    execute_client_ = rclcpp_action::create_client<ExecuteAction>(n, detail::join(ns_, "execute_trajectory"));
    cartesian_client_ =
        n->create_client<moveit_msgs::srv::GetCartesianPath>(detail::join(ns_, "compute_cartesian_path"));

    // With a negative wait the deadline is simply the present moment, and the loop below ignores
    // it.
    const bool forever = wait.nanoseconds() < 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<int64_t>(0, wait.nanoseconds()));
    // Polls one server until it appears, the shared deadline passes or ROS shuts down. The
    // do-while makes at least one attempt, so a wait of zero still finds a server that is already
    // up. With a wait of 10 s, if the first server takes 7 s, the other two have 3 s left between
    // them.
    auto ready = [&](auto wait_one) {
      do
      {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        // Slices of at most 1 s let the loop notice a shutdown. With 0.4 s left the slice is 0.4
        // s, and once the deadline has passed it is clamped to zero instead of going negative,
        // which the wait functions could take as endless.
        const auto step = forever ? std::chrono::nanoseconds(std::chrono::seconds(1)) :
                                    std::max(std::chrono::nanoseconds(0), std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)));
        if (wait_one(step))
          return true;
      } while ((forever || std::chrono::steady_clock::now() < deadline) &&
               rclcpp::ok(node->get_node_base_interface()->get_context()));
      return false;
    };
    if (!ready([&](auto d) { return move_client_->wait_for_action_server(d); }))
      throw std::runtime_error("MoveGroupInterface: action server '" + detail::join(ns_, "move_action") +
                               "' did not appear");
    if (!ready([&](auto d) { return execute_client_->wait_for_action_server(d); }) ||
        !ready([&](auto d) { return cartesian_client_->wait_for_service(d); }))
      throw std::runtime_error("MoveGroupInterface: move_group servers under '" + ns_ + "' did not appear");
    RCLCPP_INFO(LOGGER, "ready to take commands for planning group %s", opt.group_name_.c_str());
  }

  // The node's callbacks reach the state monitor and the clients declared
  // after the link: they must have stopped before those go.
  ~Impl() { link_.stop(); }

  // Asks for a state no older than the moment of the call, so joint values received earlier are
  // not enough. Returns null when none arrives within the given seconds; callers must check.
  moveit::core::RobotStatePtr currentState(double wait)
  {
    startStateMonitor();
    if (!csm_->waitForCurrentState(link_.node()->now(), wait))
      return nullptr;
    return csm_->getCurrentState();
  }

  // Creates the monitor on first use, so an object that just plans has no joint state
  // subscription. The lock keeps two first callers from creating two monitors. Once set, csm_ is
  // not replaced.
  void startStateMonitor()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!csm_)
    {
      csm_ = std::make_shared<planning_scene_monitor::CurrentStateMonitor>(link_.node(), model_, tf_buffer_);
      // The leading slash makes the topic absolute: the move_group namespace in ns_ does not apply
      // to it.
      csm_->startStateMonitor("/joint_states");
    }
  }

  // Copies the settings into a message under one lock, so a setter running in another thread takes
  // effect either before or after the copy, not halfway through a field. The caller then waits on
  // the server without the lock.
  moveit_msgs::msg::MotionPlanRequest request()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    moveit_msgs::msg::MotionPlanRequest req;
    req.group_name = opt_.group_name_;
    req.num_planning_attempts = num_planning_attempts_;
    req.allowed_planning_time = planning_time_;
    req.max_velocity_scaling_factor = max_velocity_scaling_;
    req.max_acceleration_scaling_factor = max_acceleration_scaling_;
    req.planner_id = planner_id_;
    req.pipeline_id = pipeline_id_;
    req.workspace_parameters = workspace_;
    // Without an explicit start state, an empty diff is sent, which move_group applies to the
    // robot's state as it knows it when it handles the request.
    if (start_state_)
      req.start_state = *start_state_;
    else
      req.start_state.is_diff = true;
    req.path_constraints = path_constraints_;
    // A pose target takes precedence over the joint target, which stays stored in target_state_
    // meanwhile.
    if (pose_target_)
    {
      auto pose = *pose_target_;
      // The frame and link defaults are resolved here, not when the target is set. A pose stored
      // without a frame therefore follows a later setPoseReferenceFrame(), and one stored without
      // a link follows a later setEndEffectorLink().
      if (pose.header.frame_id.empty())
        pose.header.frame_id = poseReferenceFrame();
      req.goal_constraints.push_back(kinematic_constraints::constructGoalConstraints(
          pose_link_.empty() ? end_effector_link_ : pose_link_, pose, goal_position_tolerance_,
          goal_orientation_tolerance_));
    }
    else
      req.goal_constraints.push_back(
          kinematic_constraints::constructGoalConstraints(*target_state_, jmg_, goal_joint_tolerance_));
    return req;
  }

  // Takes no lock: request() and cartesian() call it while holding mutex_, and a std::mutex must
  // not be locked twice by the same thread.
  const std::string& poseReferenceFrame() const
  {
    return pose_reference_frame_.empty() ? model_->getModelFrame() : pose_reference_frame_;
  }

  // Sends the goal, waits for acceptance, then waits for the result. The caller's plan is written
  // on success and otherwise left as it was, so the returned code must be checked before using it.
  MoveItErrorCode plan(Plan& plan)
  {
    MoveGroupAction::Goal goal;
    goal.request = request();
    goal.planning_options.plan_only = true;
    // Both flags mark the empty scene and robot state as changes to what move_group already has.
    // Without them the empty messages would count as complete descriptions.
    goal.planning_options.planning_scene_diff.is_diff = true;
    goal.planning_options.planning_scene_diff.robot_state.is_diff = true;
    auto handle = move_client_->async_send_goal(goal);
    // Waiting on the future runs no callbacks; another thread has to be spinning the node of link_
    // for the answer to arrive. A rejected goal gives a null handle, which is reported like a
    // missing answer.
    if (handle.wait_for(REQUEST_WAIT) != std::future_status::ready || !handle.get())
    {
      RCLCPP_ERROR(LOGGER, "plan: goal was rejected or not answered");
      return MoveItErrorCode(MoveItErrorCodes::COMMUNICATION_FAILURE);
    }
    auto result = move_client_->async_get_result(handle.get());
    // Allows for the attempts running one after another. With 5 s and 1 attempt the limit is 5 * 1
    // + 30 = 35 s; with 5 s and 4 attempts it is 50 s.
    const auto limit = std::chrono::duration<double>(goal.request.allowed_planning_time * 
                                                     std::max(1, goal.request.num_planning_attempts) + PLANNING_SLACK_SEC);
    if (result.wait_for(limit) != std::future_status::ready)
    {
      // Tells move_group to drop the work, since nobody will collect the result after this return.
      move_client_->async_cancel_goal(handle.get());
      RCLCPP_ERROR(LOGGER, "plan: no result within %.1f s", limit.count());
      return MoveItErrorCode(MoveItErrorCodes::TIMED_OUT);
    }
    const auto wrapped = result.get();
    if (!wrapped.result)
      return MoveItErrorCode(MoveItErrorCodes::FAILURE);
    if (wrapped.code == rclcpp_action::ResultCode::SUCCEEDED)
    {
      plan.trajectory_ = wrapped.result->planned_trajectory;
      plan.start_state_ = wrapped.result->trajectory_start;
      plan.planning_time_ = wrapped.result->planning_time;
    }
    else
      RCLCPP_WARN(LOGGER, "plan: move_group answered error code %d", wrapped.result->error_code.val);
    return MoveItErrorCode(wrapped.result->error_code);
  }

  // Blocks until the controller side reports back or the limit passes. A caller that wants to
  // interrupt the motion has to call stop() from another thread.
  MoveItErrorCode execute(const moveit_msgs::msg::RobotTrajectory& trajectory)
  {
    ExecuteAction::Goal goal;
    goal.trajectory = trajectory;
    auto handle = execute_client_->async_send_goal(goal);
    if (handle.wait_for(REQUEST_WAIT) != std::future_status::ready || !handle.get())
      return MoveItErrorCode(MoveItErrorCodes::COMMUNICATION_FAILURE);
    {
      // Stored before the long wait, so stop() has a handle to cancel while the motion runs. The
      // scope ends the lock here; holding it through the wait would block stop() and the setters
      // until the motion is over.
      std::lock_guard<std::mutex> lock(mutex_);
      last_execution_ = handle.get();
    }
    auto result = execute_client_->async_get_result(handle.get());
    if (result.wait_for(std::chrono::duration<double>(EXECUTION_LIMIT_SEC)) != std::future_status::ready)
    {
      execute_client_->async_cancel_goal(handle.get());
      return MoveItErrorCode(MoveItErrorCodes::TIMED_OUT);
    }
    const auto wrapped = result.get();
    return wrapped.result ? MoveItErrorCode(wrapped.result->error_code) : MoveItErrorCode(MoveItErrorCodes::FAILURE);
  }

  // Returns the fraction of the path that was achieved, or -1.0 for a timeout or an error code
  // other than SUCCESS; in those cases the trajectory is left untouched. The waypoints are read in
  // the pose reference frame and apply to end_effector_link_, not to the link named in
  // setPoseTarget().
  double cartesian(const std::vector<geometry_msgs::msg::Pose>& waypoints, double eef_step, double jump_threshold,
                   moveit_msgs::msg::RobotTrajectory& trajectory, const moveit_msgs::msg::Constraints& constraints,
                   bool avoid_collisions, moveit_msgs::msg::MoveItErrorCodes* error_code)
  {
    auto req = std::make_shared<moveit_msgs::srv::GetCartesianPath::Request>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (start_state_)
        req->start_state = *start_state_;
      else
        req->start_state.is_diff = true;
      req->group_name = opt_.group_name_;
      req->header.frame_id = poseReferenceFrame();
      req->header.stamp = link_.node()->now();
      req->waypoints = waypoints;
      req->max_step = eef_step;
      req->jump_threshold = jump_threshold;
      req->path_constraints = constraints;
      req->avoid_collisions = avoid_collisions;
      req->link_name = end_effector_link_;
    }
    moveit_msgs::msg::MoveItErrorCodes ec;
    double fraction = -1.0;
    auto future = cartesian_client_->async_send_request(req);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
      // The client keeps an entry for each unanswered request, so one that is given up must be
      // removed or it would stay there.
      cartesian_client_->remove_pending_request(future.request_id);
      RCLCPP_ERROR(LOGGER, "computeCartesianPath: no answer within 30 s");
      ec.val = MoveItErrorCodes::TIMED_OUT;
    }
    else
    {
      const auto res = future.get();
      ec = res->error_code;
      if (ec.val == MoveItErrorCodes::SUCCESS)
      {
        trajectory = res->solution;
        fraction = res->fraction;
      }
    }
    // The pointer is optional; callers who pass null have just the negative fraction to tell them
    // of a failure.
    if (error_code)
      *error_code = ec;
    return fraction;
  }

  Options opt_;
  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  // Members are destroyed in reverse order, so the monitor and clients declared below go before
  // this one. That is why the destructor stops it explicitly first.
  detail::RosLink link_;
  robot_model_loader::RobotModelLoaderPtr loader_;
  moveit::core::RobotModelConstPtr model_;
  const moveit::core::JointModelGroup* jmg_ = nullptr;
  std::vector<std::string> joint_names_;
  std::string end_effector_link_;
  std::string ns_;

  // Not recursive: a method that holds it must not call a public setter, since those lock it
  // themselves.
  mutable std::mutex mutex_;
  planning_scene_monitor::CurrentStateMonitorPtr csm_;
  // Empty means "start from the current state"; see request().
  std::optional<moveit_msgs::msg::RobotState> start_state_;
  std::string pose_reference_frame_;
  moveit_msgs::msg::Constraints path_constraints_;
  double planning_time_ = 5.0;
  int num_planning_attempts_ = 1;
  // Planning starts out at a tenth of full speed. Passing 0 to the setter does not bring this
  // default back but selects 1.0.
  double max_velocity_scaling_ = 0.1;
  double max_acceleration_scaling_ = 0.1;
  std::string planner_id_;
  std::string pipeline_id_;
  moveit_msgs::msg::WorkspaceParameters workspace_;
  // Radians for revolute joints, metres for prismatic ones. The position tolerance below is in
  // metres and the orientation tolerance in radians.
  double goal_joint_tolerance_ = 1e-4;
  double goal_position_tolerance_ = 1e-4;
  double goal_orientation_tolerance_ = 1e-3;
  // Last accepted joint target for the whole robot. It is never null after construction and
  // survives while a pose target is in use.
  moveit::core::RobotStatePtr target_state_;
  // While this holds a value, request() builds a pose goal; when it is empty, the goal comes from
  // target_state_.
  std::optional<geometry_msgs::msg::PoseStamped> pose_target_;
  // Empty means end_effector_link_. Read together with pose_target_, so it may keep an old name
  // once the target is cleared.
  std::string pose_link_;

  rclcpp_action::Client<MoveGroupAction>::SharedPtr move_client_;
  rclcpp_action::Client<ExecuteAction>::SharedPtr execute_client_;
  rclcpp::Client<moveit_msgs::srv::GetCartesianPath>::SharedPtr cartesian_client_;
  // Most recent accepted execution. It is not cleared when the motion ends, so stop() can meet a
  // handle that is already finished.
  rclcpp_action::ClientGoalHandle<ExecuteAction>::SharedPtr last_execution_;
};

MoveGroupInterface::MoveGroupInterface(const rclcpp::Node::SharedPtr& node, const Options& opt,
                                       const std::shared_ptr<tf2_ros::Buffer>& tf_buffer,
                                       const rclcpp::Duration& wait_for_servers)
  : impl_(std::make_unique<Impl>(node, opt, tf_buffer, wait_for_servers))
{
}

MoveGroupInterface::MoveGroupInterface(const rclcpp::Node::SharedPtr& node, const std::string& group,
                                       const std::shared_ptr<tf2_ros::Buffer>& tf_buffer,
                                       const rclcpp::Duration& wait_for_servers)
  : MoveGroupInterface(node, Options(group), tf_buffer, wait_for_servers)
{
}

MoveGroupInterface::~MoveGroupInterface() = default;

const std::string& MoveGroupInterface::getName() const { return impl_->opt_.group_name_; }
moveit::core::RobotModelConstPtr MoveGroupInterface::getRobotModel() const { return impl_->model_; }
// Always the model frame; setPoseReferenceFrame() has no influence on it.
const std::string& MoveGroupInterface::getPlanningFrame() const { return impl_->model_->getModelFrame(); }
const std::vector<std::string>& MoveGroupInterface::getJointNames() const { return impl_->joint_names_; }
const std::vector<std::string>& MoveGroupInterface::getActiveJoints() const { return impl_->joint_names_; }
const std::string& MoveGroupInterface::getEndEffectorLink() const { return impl_->end_effector_link_; }
const std::string& MoveGroupInterface::getNamespace() const { return impl_->ns_; }

// Accepts any link of the robot model, whether or not it belongs to the group. An unknown name
// returns false and keeps the old link.
bool MoveGroupInterface::setEndEffectorLink(const std::string& link_name)
{
  if (!impl_->model_->getLinkModel(link_name))
    return false;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->end_effector_link_ = link_name;
  return true;
}

// Starts the monitor if needed, then waits until the joints of the group have known values; false
// means that some were still missing when the time ran out.
bool MoveGroupInterface::startStateMonitor(double wait)
{
  impl_->startStateMonitor();
  return impl_->csm_->waitForCompleteState(impl_->opt_.group_name_, wait);
}

moveit::core::RobotStatePtr MoveGroupInterface::getCurrentState(double wait) const
{
  return impl_->currentState(wait);
}

// An empty vector means that no fresh state arrived within 1 s. Otherwise there is one value per
// group variable, in the order that setJointValueTarget() takes.
std::vector<double> MoveGroupInterface::getCurrentJointValues() const
{
  std::vector<double> values;
  if (auto state = impl_->currentState(1.0))
    state->copyJointGroupPositions(impl_->jmg_, values);
  return values;
}

// On failure the returned pose has an empty frame_id, which tells it apart from a real one, whose
// frame is the planning frame.
geometry_msgs::msg::PoseStamped MoveGroupInterface::getCurrentPose(const std::string& end_effector_link) const
{
  geometry_msgs::msg::PoseStamped pose;
  const std::string link = end_effector_link.empty() ? getEndEffectorLink() : end_effector_link;
  auto state = impl_->currentState(1.0);
  if (!state || !impl_->model_->getLinkModel(link))
  {
    RCLCPP_ERROR(LOGGER, "getCurrentPose: no current state or unknown link '%s'", link.c_str());
    return pose;
  }
  const Eigen::Isometry3d t = state->getGlobalLinkTransform(link);
  const Eigen::Quaterniond q(t.linear());
  pose.header.frame_id = getPlanningFrame();
  pose.header.stamp = impl_->link_.node()->now();
  pose.pose.position.x = t.translation().x();
  pose.pose.position.y = t.translation().y();
  pose.pose.position.z = t.translation().z();
  pose.pose.orientation.x = q.x();
  pose.pose.orientation.y = q.y();
  pose.pose.orientation.z = q.z();
  pose.pose.orientation.w = q.w();
  return pose;
}

// The state stays in force for later planning and Cartesian requests until it is replaced or
// setStartStateToCurrentState() is called.
void MoveGroupInterface::setStartState(const moveit_msgs::msg::RobotState& start_state)
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->start_state_ = start_state;
}

void MoveGroupInterface::setStartState(const moveit::core::RobotState& start_state)
{
  moveit_msgs::msg::RobotState msg;
  moveit::core::robotStateToRobotStateMsg(start_state, msg);
  setStartState(msg);
}

// Takes no snapshot: it clears the stored state, so the start is determined when a later request
// is handled.
void MoveGroupInterface::setStartStateToCurrentState()
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->start_state_.reset();
}

// Generates setters that copy the value in under the mutex. They check nothing, so a setting that
// needs validation has to be written out as a method of its own, like setPlanningTime() below.
#define ZEK_MGI_SETTER(name, member, type)            \
  void MoveGroupInterface::name(type value)            \
  {                                                    \
    std::lock_guard<std::mutex> lock(impl_->mutex_);   \
    impl_->member = value;                             \
  }
ZEK_MGI_SETTER(setPoseReferenceFrame, pose_reference_frame_, const std::string&)
ZEK_MGI_SETTER(setPathConstraints, path_constraints_, const moveit_msgs::msg::Constraints&)
ZEK_MGI_SETTER(setPlannerId, planner_id_, const std::string&)
ZEK_MGI_SETTER(setPlanningPipelineId, pipeline_id_, const std::string&)
ZEK_MGI_SETTER(setGoalJointTolerance, goal_joint_tolerance_, double)
ZEK_MGI_SETTER(setGoalPositionTolerance, goal_position_tolerance_, double)
ZEK_MGI_SETTER(setGoalOrientationTolerance, goal_orientation_tolerance_, double)
#undef ZEK_MGI_SETTER

const std::string& MoveGroupInterface::getPoseReferenceFrame() const { return impl_->poseReferenceFrame(); }
// Empty constraints stand for none at all, so there is no separate "unset" state.
void MoveGroupInterface::clearPathConstraints() { setPathConstraints(moveit_msgs::msg::Constraints()); }
moveit_msgs::msg::Constraints MoveGroupInterface::getPathConstraints() const
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->path_constraints_;
}

// An invalid value is logged and the previous time stays. The value also enters the wait limit in
// plan(), where an infinite or NaN time would give no usable duration.
void MoveGroupInterface::setPlanningTime(double seconds)
{
  if (!(std::isfinite(seconds) && seconds > 0.0))
  {
    RCLCPP_ERROR(LOGGER, "planning time must be positive and finite, not %f", seconds);
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->planning_time_ = seconds;
}

double MoveGroupInterface::getPlanningTime() const
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->planning_time_;
}

// Zero is raised to 1, so the wait limit in plan() covers at least one attempt.
void MoveGroupInterface::setNumPlanningAttempts(unsigned int n)
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->num_planning_attempts_ = static_cast<int>(std::max(1u, n));
}

namespace
{
// MoveIt's rule: a factor outside (0, 1] (or not set) means full speed, with a warning for > 1.
double scalingFactor(double f, const char* what)
{
  if (std::isfinite(f) && f > 0.0 && f <= 1.0)
    return f;
  // 0 passes silently as "not set", while negative, infinite and NaN values reach the second
  // warning. So 0.5 stays 0.5, 1.5 becomes 1 with the first warning, -0.2 becomes 1 with the
  // second, and 0 becomes 1 with none.
  if (std::isfinite(f) && f > 1.0)
    RCLCPP_WARN(LOGGER, "%s %f is greater than 1: 1 is used", what, f);
  else if (f != 0.0)
    RCLCPP_WARN(LOGGER, "%s %f is not in (0, 1]: 1 is used", what, f);
  return 1.0;
}
}  // namespace

void MoveGroupInterface::setMaxVelocityScalingFactor(double f)
{
  const double v = scalingFactor(f, "velocity scaling factor");
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->max_velocity_scaling_ = v;
}

void MoveGroupInterface::setMaxAccelerationScalingFactor(double f)
{
  const double v = scalingFactor(f, "acceleration scaling factor");
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->max_acceleration_scaling_ = v;
}

const std::string& MoveGroupInterface::getPlannerId() const { return impl_->planner_id_; }
const std::string& MoveGroupInterface::getPlanningPipelineId() const { return impl_->pipeline_id_; }

// The corners are coordinates in the model frame, whatever the pose reference frame is. They are
// stored as given, without checking that min lies below max.
void MoveGroupInterface::setWorkspace(double minx, double miny, double minz, double maxx, double maxy, double maxz)
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto& w = impl_->workspace_;
  w.header.frame_id = impl_->model_->getModelFrame();
  w.min_corner.x = minx, w.min_corner.y = miny, w.min_corner.z = minz;
  w.max_corner.x = maxx, w.max_corner.y = maxy, w.max_corner.z = maxz;
}

// One number serves three units: 0.01 means 0.01 rad or m per joint, 1 cm in position and 0.01 rad
// in orientation. Each setter locks for itself, so the mutex must not be held here.
void MoveGroupInterface::setGoalTolerance(double tolerance)
{
  setGoalJointTolerance(tolerance);
  setGoalPositionTolerance(tolerance);
  setGoalOrientationTolerance(tolerance);
}

double MoveGroupInterface::getGoalJointTolerance() const { return impl_->goal_joint_tolerance_; }
double MoveGroupInterface::getGoalPositionTolerance() const { return impl_->goal_position_tolerance_; }
double MoveGroupInterface::getGoalOrientationTolerance() const { return impl_->goal_orientation_tolerance_; }

// The other joint target overloads end here, so the checks on count, finite values and bounds
// apply to them too. When one fails, the previous target stays in force, including a pose target.
bool MoveGroupInterface::setJointValueTarget(const std::vector<double>& values)
{
  if (values.size() != impl_->jmg_->getVariableCount())
  {
    RCLCPP_ERROR(LOGGER, "setJointValueTarget: %zu values for %u variables", values.size(),
                 impl_->jmg_->getVariableCount());
    return false;
  }
  for (double v : values)
    if (!std::isfinite(v))
      return false;
  // The values go into a copy first, so that a target failing the bounds check never reaches
  // target_state_.
  moveit::core::RobotState target(*impl_->target_state_);
  target.setJointGroupPositions(impl_->jmg_, values);
  // The margin forgives rounding: with an upper limit of 1.57, a value of 1.5700000005 still
  // passes, as it is over by less than 1e-9.
  if (!target.satisfiesBounds(impl_->jmg_, 1e-9))
  {
    RCLCPP_ERROR(LOGGER, "setJointValueTarget: target outside the joint bounds");
    return false;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  *impl_->target_state_ = target;
  // Without this reset, request() would go on using the older pose target and ignore the new joint
  // values.
  impl_->pose_target_.reset();
  return true;
}

// Joints not named in the map keep their value from the last accepted joint target, not from the
// robot's current position. One unknown name rejects the whole map.
bool MoveGroupInterface::setJointValueTarget(const std::map<std::string, double>& variable_values)
{
  std::vector<double> values;
  impl_->target_state_->copyJointGroupPositions(impl_->jmg_, values);
  const auto& names = impl_->jmg_->getActiveJointModelNames();
  for (const auto& [name, value] : variable_values)
  {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
    {
      RCLCPP_ERROR(LOGGER, "setJointValueTarget: '%s' is not a variable of the group", name.c_str());
      return false;
    }
    values[it - names.begin()] = value;
  }
  return setJointValueTarget(values);
}

// Because the other joints keep their targets, successive calls for different joints add up to one
// combined target.
bool MoveGroupInterface::setJointValueTarget(const std::string& joint_name, double value)
{
  return setJointValueTarget(std::map<std::string, double>{ { joint_name, value } });
}

// Takes the group's variables from the state and ignores the rest of the robot.
bool MoveGroupInterface::setJointValueTarget(const moveit::core::RobotState& robot_state)
{
  std::vector<double> values;
  robot_state.copyJointGroupPositions(impl_->jmg_, values);
  return setJointValueTarget(values);
}

// Leaves the frame_id empty on purpose: request() fills in the pose reference frame.
bool MoveGroupInterface::setPoseTarget(const geometry_msgs::msg::Pose& target, const std::string& end_effector_link)
{
  geometry_msgs::msg::PoseStamped stamped;
  stamped.pose = target;
  return setPoseTarget(stamped, end_effector_link);
}

// Checks the numbers and the link name, not whether the pose can be reached; that shows up when
// planning.
bool MoveGroupInterface::setPoseTarget(const geometry_msgs::msg::PoseStamped& target,
                                       const std::string& end_effector_link)
{
  const auto& p = target.pose;
  const double qn = std::sqrt(p.orientation.x * p.orientation.x + p.orientation.y * p.orientation.y +
                              p.orientation.z * p.orientation.z + p.orientation.w * p.orientation.w);
  // One NaN or infinite coordinate makes the whole sum non-finite, so a single test covers all
  // three. Four zeros give a norm of 0 and describe no rotation, hence the lower bound.
  if (!std::isfinite(p.position.x + p.position.y + p.position.z) || !std::isfinite(qn) || qn < 1e-9)
  {
    RCLCPP_ERROR(LOGGER, "setPoseTarget: non-finite position or degenerate orientation");
    return false;
  }
  if (!end_effector_link.empty() && !impl_->model_->getLinkModel(end_effector_link))
    return false;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->pose_target_ = target;
  impl_->pose_link_ = end_effector_link;
  return true;
}

// The joint target was kept all along, so the next plan aims at that one again.
void MoveGroupInterface::clearPoseTargets()
{
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->pose_target_.reset();
}

// Reports the stored joint target even while a pose target is active; no joint values are derived
// from the pose.
std::vector<double> MoveGroupInterface::getJointValueTarget() const
{
  std::vector<double> values;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->target_state_->copyJointGroupPositions(impl_->jmg_, values);
  return values;
}

MoveItErrorCode MoveGroupInterface::plan(Plan& plan) { return impl_->plan(plan); }
// Sends just the trajectory. The start state recorded in the plan is not passed along.
MoveItErrorCode MoveGroupInterface::execute(const Plan& plan) { return impl_->execute(plan.trajectory_); }
MoveItErrorCode MoveGroupInterface::execute(const moveit_msgs::msg::RobotTrajectory& trajectory)
{
  return impl_->execute(trajectory);
}

// Plans with the current settings and executes if that succeeded; otherwise the planning error is
// returned and nothing moves. Blocks through both stages.
MoveItErrorCode MoveGroupInterface::move()
{
  Plan p;
  const auto code = plan(p);
  return code ? execute(p) : code;
}

// Sends empty constraints: those stored with setPathConstraints() are not applied here. Use the
// other overload to constrain the path.
double MoveGroupInterface::computeCartesianPath(const std::vector<geometry_msgs::msg::Pose>& waypoints, double eef_step,
                                                double jump_threshold, moveit_msgs::msg::RobotTrajectory& trajectory,
                                                bool avoid_collisions, moveit_msgs::msg::MoveItErrorCodes* error_code)
{
  return impl_->cartesian(waypoints, eef_step, jump_threshold, trajectory, moveit_msgs::msg::Constraints(),
                          avoid_collisions, error_code);
}

double MoveGroupInterface::computeCartesianPath(const std::vector<geometry_msgs::msg::Pose>& waypoints, double eef_step,
                                                double jump_threshold, moveit_msgs::msg::RobotTrajectory& trajectory,
                                                const moveit_msgs::msg::Constraints& path_constraints,
                                                bool avoid_collisions, moveit_msgs::msg::MoveItErrorCodes* error_code)
{
  return impl_->cartesian(waypoints, eef_step, jump_threshold, trajectory, path_constraints, avoid_collisions,
                          error_code);
}

// Requests a cancel of the last execution and returns without waiting for it to take effect. Does
// nothing if no execution was ever accepted.
void MoveGroupInterface::stop()
{
  rclcpp_action::ClientGoalHandle<ExecuteAction>::SharedPtr h;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    h = impl_->last_execution_;
  }
  if (h)
  {
    // The client throws for a goal it no longer tracks, such as one that has already finished.
    // There is nothing left to stop then, so the exception is dropped.
    try
    {
      impl_->execute_client_->async_cancel_goal(h);
    }
    catch (const std::exception&)
    {
    }
  }
}
}  // namespace planning_interface
}  // namespace moveit
