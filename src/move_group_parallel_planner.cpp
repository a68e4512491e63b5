/*
 * Plans a batch of candidate end-effector poses or joint targets on a pool of worker threads, each
 * with its own planning pipeline, and ranks the trajectories by a weighted loss. A batch first
 * takes its turn at a gate, fills the pool if it is empty, snapshots the robot state and then lets
 * the workers pull tasks from a shared index or queue. An attempt runs through start state, scene,
 * request, optional goal pre-check, planning and verification, and ends at the first stage that
 * rejects it, with a reason text and a code. Ranking counts the rejections by stage, scales the
 * losses of the successes over the batch and sorts them. Workers use their pool entries without a
 * lock, so it is the gate that keeps two batches off the same pipeline. Stop and cancel requests
 * are polled by the workers and by a watcher thread that terminates planners already running.
 */
#include "zek/move_group_parallel_planner.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <Eigen/Geometry>
#include <moveit/collision_detection/collision_common.h>
#include <moveit/exceptions/exceptions.h>
#include <moveit/planning_pipeline/planning_pipeline.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/conversions.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/msg/move_it_error_codes.hpp>

#include "zek/dense_joint_path.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

namespace
{
using Clock = std::chrono::steady_clock;

/// How often a call waiting for an earlier batch looks at its cancel predicate.
constexpr std::chrono::milliseconds kBatchWaitSlice{20};

// The default `now` is read afresh at each call, so one argument measures up to the call itself.
// Passing the same `now` twice makes two figures describe the same span, as the batch end time
// does. The cast cuts towards zero: 1999 ns gives 1.
int64_t microsSince(Clock::time_point start, Clock::time_point now = Clock::now())
{
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

// Cuts towards zero like microsSince, so a stage of 1.9 ms reads 1 and one of 0.9 ms reads 0. An
// attempt whose duration is filled from such a 0 is treated by the statistics as not having run
// that stage.
long millisSince(Clock::time_point start, Clock::time_point now = Clock::now())
{
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void logPlannerSection(const rclcpp::Logger& logger, const char* title)
{
  RCLCPP_INFO(logger, "%s", std::string(60, '-').c_str());
  // The title goes through "%s" so that a percent sign in it would be printed and not read as a
  // format.
  RCLCPP_INFO(logger, "%s", title);
}

void logPlannerFields(const rclcpp::Logger& logger, const std::vector<std::pair<std::string, std::string>>& fields)
{
  for (const auto& field : fields)
  {
    // The colon is joined to the key before padding, so it stays next to the key while the values
    // line up. "batch:" is padded to 14 columns; "max attempts/target:" has 20 characters, is not
    // cut and just pushes its value to the right.
    const std::string key = field.first + ":";
    RCLCPP_INFO(logger, "  %-14s %s", key.c_str(), field.second.empty() ? "-" : field.second.c_str());
  }
}

std::string formatPosition(const geometry_msgs::msg::Pose& pose)
{
  return "(" + formatFixed(pose.position.x, 4) + ", " + formatFixed(pose.position.y, 4) + ", " +
         formatFixed(pose.position.z, 4) + ")";
}

// Smallest rotation angle between two orientations, in radians from 0 to pi. For the identity and
// a quarter turn about z the dot product is 0.7071, its acos 0.7854, and the doubled result
// 1.5708.
double orientationAngleBetween(const geometry_msgs::msg::Quaternion& a, const geometry_msgs::msg::Quaternion& b)
{
  Eigen::Vector4d qa(a.x, a.y, a.z, a.w);
  Eigen::Vector4d qb(b.x, b.y, b.z, b.w);
  // A zero quaternion stays zero. Its dot product with anything finite is 0, so the function
  // returns 2 * acos(0) = pi, the largest possible error, and not a small one.
  if (qa.squaredNorm() > 0.0)
    qa.normalize();
  if (qb.squaredNorm() > 0.0)
    qb.normalize();
  // q and -q are the same rotation, hence the absolute value. Rounding can leave the dot product
  // of two unit vectors a hair above 1, where acos would return NaN; the clamp prevents that.
  const double dot = std::clamp(std::abs(qa.dot(qb)), -1.0, 1.0);
  return 2.0 * std::acos(dot);
}

// The window of each bounded joint of `group` that keeps `margin` inside its
// limits, as [low, high]; none for a margin that is not positive, nor for a
// joint narrower than twice the margin (its limits are all it has).
struct JointWindow
{
  std::string name;
  double low;
  double high;
};

// Limits of [-3.14, 3.14] with a margin of 0.1 give the window [-3.04, 3.04]. For limits of [0,
// 0.15] the test 0.1 < 0.05 fails and the joint gets no window. The windows are used both as
// constraints in the planning request and as a filter on IK solutions, which keeps the two
// strategies under the same rule.
std::vector<JointWindow> jointMarginWindows(const moveit::core::JointModelGroup* group, double margin)
{
  std::vector<JointWindow> windows;
  // An empty list means no restriction, because withinJointWindows accepts a state when there is
  // nothing to test. A margin of zero thus switches the windows off.
  if (!group || !std::isfinite(margin) || !(margin > 0.0))
    return windows;
  const moveit::core::RobotModel& model = group->getParentModel();
  for (const std::string& name : group->getVariableNames())
  {
    const moveit::core::VariableBounds& b = model.getVariableBounds(name);
    // An unbounded joint has no limit to keep clear of. The strict comparison also drops a window
    // that would shrink to a single point.
    if (b.position_bounded_ && b.min_position_ + margin < b.max_position_ - margin)
      windows.push_back({ name, b.min_position_ + margin, b.max_position_ - margin });
  }
  return windows;
}

bool withinJointWindows(const moveit::core::RobotState& state, const std::vector<JointWindow>& windows)
{
  for (const JointWindow& w : windows)
  {
    const double v = state.getVariablePosition(w.name);
    // Written as a negated "inside" test so that a NaN position, for which both comparisons are
    // false, is refused.
    if (!(v >= w.low && v <= w.high))
      return false;
  }
  return true;
}

// Whether `reached` lies in the orientation goal region the planner is given
// for `target`: an OrientationConstraint in XYZ Euler angles, which bounds the
// rotation from the target about each axis by that axis's own tolerance (so
// the whole angle may exceed the largest of them). A target that is no
// rotation, or a NaN anywhere, is never within.
bool withinOrientationTolerances(const Eigen::Quaterniond& reached, const geometry_msgs::msg::Quaternion& target,
                                 const ParallelPlanner::GoalConstraintConfig& constraints)
{
  // Eigen's constructor takes w first, while the message lists x, y, z, w.
  const Eigen::Quaterniond wanted(target.w, target.x, target.y, target.z);
  const double norm = wanted.norm();
  // The negated comparisons are also true for a NaN norm, so a NaN in either quaternion ends here,
  // before normalising.
  if (!(norm > 1e-9) || !std::isfinite(norm) || !(reached.norm() > 1e-9))
    return false;
  // The inverse of the target times the reached orientation is the remaining rotation seen in the
  // target's own frame, which is the frame the three axis tolerances refer to. It is the identity
  // for an exact hit.
  const Eigen::Matrix3d r = (wanted.normalized().inverse() * reached.normalized()).toRotationMatrix();
  // Rx(a) * Ry(b) * Rz(c), the branch with b in [-pi/2, pi/2].
  const double b = std::asin(std::clamp(r(0, 2), -1.0, 1.0));
  // In Rx(a) * Ry(b) * Rz(c) the entries used here are -sin(a)cos(b) and cos(a)cos(b), then
  // -cos(b)sin(c) and cos(b)cos(c). On the chosen branch cos(b) is not negative, so it cancels
  // inside atan2 without changing the quadrant.
  double a = std::atan2(-r(1, 2), r(2, 2));
  double c = std::atan2(-r(0, 1), r(0, 0));
  // With |sin(b)| at 1, cos(b) is 0 and both atan2 calls above get two values near zero, so a and
  // c would be rounding noise.
  if (std::abs(r(0, 2)) >= 1.0 - 1e-12)
  {
    // Gimbal lock: only a +- c is defined; it is all put on a.
    a = std::atan2(r(2, 1), r(1, 1));
    c = 0.0;
  }
  // Each axis is judged alone. With 0.008 on each axis, errors of 0.007 about x, y and z pass
  // although the whole angle is about 0.012. A NaN angle fails, since its comparison is false.
  return std::abs(a) <= constraints.orientation_tolerance_x && std::abs(b) <= constraints.orientation_tolerance_y &&
         std::abs(c) <= constraints.orientation_tolerance_z;
}

geometry_msgs::msg::Quaternion toQuaternionMsg(const Eigen::Isometry3d& transform)
{
  const Eigen::Quaterniond q(transform.rotation());
  geometry_msgs::msg::Quaternion msg;
  msg.x = q.x();
  msg.y = q.y();
  msg.z = q.z();
  msg.w = q.w();
  return msg;
}

// Tells the rejections made after the planner delivered a path from failures of the planner
// itself. Both the gate 4 count and the trace colours depend on it. The texts must match those
// passed to verify_gate in _planWithPipeline; a new verification reason that is not listed here
// would be counted under gate 3.
bool isVerifyRejectReason(const std::string& reason)
{
  return reason == "final_pose_verify_failed" || reason == "final_pose_out_of_tolerance" ||
         reason == "endpoint_verify_failed" || reason == "endpoint_verify_error" ||
         reason == "post_path_verify_collision";
}

// Reject reasons after which planning the same joint target again cannot
// succeed: the goal, the start or the scene is at fault, not the sampler.
bool isFinalJointTargetFailure(const ParallelPlanner::PlanningResult& result)
{
  // Codes such as -6 (timed out) and -2 (invalid plan) are not listed, since another run of a
  // random sampler may do better. The -14 of a failed endpoint check is left to a retry for the
  // same reason.
  switch (result.error_code)
  {
    case -31:
    case -27:
    case -22:
    case -18:
    case -17:
    case -16:
    case -15:
      return true;
    default:
      break;
  }
  // The texts are needed besides the codes. A missing pipeline carries 99999, the same code as an
  // exception caught during an attempt, and only the text tells the hopeless case from one worth a
  // retry.
  static const char* const reasons[] = { "invalid_start_state",         "planning_scene_null",
                                         "planning_scene_not_ready",    "pipeline_not_initialized",
                                         "precheck_joint_model_group_null", "precheck_no_ik_solution",
                                         "precheck_goal_state_collision",   "target_bounds_violation",
                                         "invalid_joint_goal" };
  for (const char* reason : reasons)
    if (result.reject_reason == reason)
      return true;
  return false;
}

// Gives the reject reason for a code the planner returned. The texts differ on purpose from those
// of the pre-check: "no_ik_solution" from here is counted under gate 3, "precheck_no_ik_solution"
// under gate 1. A code without a case becomes "unknown", and the number itself stays in
// error_code.
std::string plannerReasonFromCode(int32_t code)
{
  switch (code)
  {
    case -1:
      return "planning_failed";
    case -2:
      return "invalid_motion_plan";
    case -3:
      return "environment_changed";
    case -6:
      return "timed_out";
    case -15:
      return "invalid_group_name";
    case -17:
      return "invalid_robot_state";
    case -27:
      return "goal_state_invalid";
    case -31:
      return "no_ik_solution";
    default:
      return "unknown";
  }
}

// Writes a quoted JSON string. The text can be the message of an exception, so quotes, backslashes
// and line breaks have to be expected in it; one raw quote would make the whole trace unreadable.
void appendJsonString(std::ostream& out, const std::string& text)
{
  out << '"';
  for (const char c : text)
  {
    // Plain char may be signed, in which case the bytes of a UTF-8 character are negative and
    // would pass the test for values below 0x20. As unsigned they are 0x80 and above and are
    // copied through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c)
    {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\b':
        out << "\\b";
        break;
      case '\f':
        out << "\\f";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        if (byte < 0x20)
        {
          // The escape takes six characters and a terminator, which fits in the eight.
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", byte);
          out << buf;
        }
        else
          out << c;
    }
  }
  out << '"';
}

// Writes one "complete" event of the Chrome trace format, with start and length in microseconds.
// The batch number is put in the process field and the worker in the thread field, so a viewer
// shows one row per worker. The event ends in a comma, so another element has to follow it before
// the array is closed.
void writeTraceEvent(std::ostream& out, unsigned long batch_id, const char* name, const char* cname,
                     int32_t thread_id, int64_t start, int64_t length, const std::string* args = nullptr)
{
  // A length of zero or less is written as 1, which keeps a very short stage visible and avoids a
  // negative duration in the file. `args`, if given, must already be valid JSON because it is
  // inserted as it is.
  out << "{\"name\":\"" << name << "\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":" << start
      << ",\"dur\":" << (length > 0 ? length : int64_t{ 1 }) << ",\"pid\":" << batch_id << ",\"tid\":" << thread_id
      << ",\"cname\":\"" << cname << "\"";
  if (args)
    out << ",\"args\":" << *args;
  out << "},\n";
}

// Position vector of one trajectory point in planning-joint order.
bool extractPositions(const trajectory_msgs::msg::JointTrajectory& trajectory,
                      const trajectory_msgs::msg::JointTrajectoryPoint& point,
                      const std::vector<std::string>& planning_joints, const std::string& label,
                      std::vector<double>& out, std::string& error)
{
  out.clear();
  out.reserve(planning_joints.size());
  // Without joint names there is nothing to match by, so the point is taken to be in
  // planning-joint order already and only its length can be checked.
  if (trajectory.joint_names.empty())
  {
    if (point.positions.size() != planning_joints.size())
    {
      error = label + " position count does not match planning joints";
      return false;
    }
    out = point.positions;
    return true;
  }
  for (const std::string& name : planning_joints)
  {
    // Matching by name allows a trajectory with another joint order or with extra joints. Names
    // {b, a} with positions {2, 1} give {1, 2} for the planning joints {a, b}.
    const auto it = std::find(trajectory.joint_names.begin(), trajectory.joint_names.end(), name);
    if (it == trajectory.joint_names.end())
    {
      error = label + " missing joint " + name;
      return false;
    }
    const auto k = static_cast<size_t>(it - trajectory.joint_names.begin());
    // The name list belongs to the trajectory and the positions to the point, so a point may be
    // shorter than the list. This test keeps the index below inside the vector.
    if (k >= point.positions.size())
    {
      error = label + " position count is shorter than joint names";
      return false;
    }
    out.push_back(point.positions[k]);
  }
  return true;
}

std::string boolText(bool value)
{
  return value ? "true" : "false";
}


}  // namespace

// ===========================================================================
// Construction, worker nodes and pipelines

ParallelPlanner::ParallelPlanner(std::shared_ptr<rclcpp::Node> node, const std::string& group_name,
                                 std::shared_ptr<MoveGroupMonitor> monitor,
                                 std::shared_ptr<MoveGroupUtillizer::Timer> timer, const PlannerConfig& config,
                                 bool warmup, const std::string& reference_frame)
  : node_(std::move(node))
  , group_name_(group_name)
  , monitor_(std::move(monitor))
  , timer_(std::move(timer))
  , config_(config)
  , default_loss_weights_(config.default_loss_weights)
  , reference_frame_(reference_frame)
{
  // These constraints serve the planToBestPose overloads that take none; the others use what the
  // caller passes. The radius is in metres and the angles in radians, so 0.008 is a little under
  // half a degree about each axis.
  goal_constraints_.end_effector_link = "link6";
  goal_constraints_.position_constraint_radius = 0.01;
  goal_constraints_.orientation_tolerance_x = 0.008;
  goal_constraints_.orientation_tolerance_y = 0.008;
  goal_constraints_.orientation_tolerance_z = 0.008;
  goal_constraints_.workspace_min_x = -2.0;
  goal_constraints_.workspace_min_y = -2.0;
  goal_constraints_.workspace_min_z = 0.0;
  goal_constraints_.workspace_max_x = 2.0;
  goal_constraints_.workspace_max_y = 2.0;
  goal_constraints_.workspace_max_z = 2.0;

  // The order of these three steps matters: the move group is built on the node, and the robot
  // model is then fetched from the move group. A failure in any of them throws, so no half-built
  // planner is handed out.
  if (!node_)
    throw std::invalid_argument("Base node pointer cannot be null");
  if (!_initializeMainMoveGroup())
    throw std::runtime_error("Failed to initialize main MoveGroupInterface");
  if (!_initializePlanningPipelines())
    throw std::runtime_error("Failed to initialize planning pipelines");

  if (warmup)
  {
    // A thread limit below 1 acts as 1, as in the batches: widening a
    // negative limit would ask for ~1.8e19 workers.
    const size_t count = static_cast<size_t>(std::max<int32_t>(1, config.max_concurrent_threads));
    // A failed warm-up is only a warning. The batch methods warm the pool themselves when they
    // find it empty, so the cost moves to the first planning call.
    if (_warmup(count))
      RCLCPP_INFO(_getLogger(), "[Parallel Planner] Pipeline warmup complete: threads=%d",
                  config.max_concurrent_threads);
    else
      RCLCPP_WARN(_getLogger(), "[Parallel Planner] 预热失败，将在首次规划时重试");
  }
}

// Ends the calls started by planToBestPoseAsync before the members they use are released. A
// synchronous planning call on another thread is not waited for here, so it must have returned
// before the planner is destroyed.
ParallelPlanner::~ParallelPlanner()
{
  // Set before the joins: running batches poll this flag and wind down, and batches waiting at the
  // gate give up. Without it the joins could last as long as the queued batches take.
  stop_requested_ = true;
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock and joined outside it, so the lock is not held
    // while waiting for a batch to end.
    std::lock_guard<std::mutex> lock(async_mutex_);
    threads.swap(worker_threads_);
  }
  for (auto& thread : threads)
    if (thread.joinable())
      thread.join();
  RCLCPP_DEBUG(_getLogger(), "ParallelPlanner析构完成");
  robot_model_.reset();
  for (auto& resource : thread_resources_)
  {
    // The pipeline was built on the node, so it is released before the node.
    resource.reserved.reset();
    resource.pipeline.reset();
    resource.node.reset();
  }
  thread_resources_.clear();
  timer_.reset();
  monitor_.reset();
  move_group_.reset();
  node_.reset();
}

// The fallback name covers the time when there is no node, as at the end of the destructor or when
// the constructor was given a null one.
rclcpp::Logger ParallelPlanner::_getLogger() const
{
  return node_ ? node_->get_logger() : rclcpp::get_logger("parallel_planner");
}

bool ParallelPlanner::_initializeMainMoveGroup()
{
  // Exceptions are logged and turned into false, and the constructor then throws its own error for
  // the failed step.
  try
  {
    moveit::planning_interface::MoveGroupInterface::Options options(
        group_name_, moveit::planning_interface::MoveGroupInterface::ROBOT_DESCRIPTION,
        config_.move_group_namespace);
    move_group_ = std::make_shared<moveit::planning_interface::MoveGroupInterface>(
        node_, options, std::shared_ptr<tf2_ros::Buffer>(), rclcpp::Duration::from_seconds(-1.0));
    // An index above 0 adds a suffix, so this group's planner id ends in "_parallel_99". The
    // batches do not read it back: their requests take config.planner_id unchanged.
    _configureMoveGroup(move_group_, 99);
    return true;
  }
  catch (const std::exception& e)
  {
    RCLCPP_ERROR(_getLogger(), "初始化失败: %s", e.what());
    return false;
  }
}

// Fetches only the robot model, which the pipelines share. The pipelines themselves are built
// later, one per worker, by _warmup. It needs move_group_, so it has to run after
// _initializeMainMoveGroup.
bool ParallelPlanner::_initializePlanningPipelines()
{
  try
  {
    robot_model_ = move_group_->getRobotModel();
    return true;
  }
  catch (const std::exception& e)
  {
    RCLCPP_ERROR(_getLogger(), "初始化规划管道失败: %s", e.what());
    return false;
  }
}

// Configures with the planner's own settings; the overload below takes them explicitly.
void ParallelPlanner::_configureMoveGroup(std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group,
                                          int thread_index)
{
  _configureMoveGroup(std::move(move_group), thread_index, config_);
}

void ParallelPlanner::_configureMoveGroup(std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group,
                                          int thread_index, const PlannerConfig& config)
{
  move_group->setMaxVelocityScalingFactor(config.velocity_scaling);
  move_group->setMaxAccelerationScalingFactor(config.acceleration_scaling);
  move_group->setPlanningTime(config.planning_time);
  move_group->setNumPlanningAttempts(config.num_planning_attempts);
  // Index 0 or less keeps the plain planner id. Index 3 gives the id followed by "_parallel_3".
  if (thread_index <= 0)
    move_group->setPlannerId(config.planner_id);
  else
    move_group->setPlannerId(config.planner_id + "_parallel_" + std::to_string(thread_index));
  // The goal tolerances come from the main group, so a group made for a worker accepts the same
  // goals. When the main group itself is configured, this writes its own values back.
  if (move_group_)
  {
    move_group->setGoalPositionTolerance(move_group_->getGoalPositionTolerance());
    move_group->setGoalOrientationTolerance(move_group_->getGoalOrientationTolerance());
  }
}

// Makes a node that shares neither context nor command-line arguments with the rest of the
// process. Parameters and log levels are passed in as if they came from a command line, so the
// worker settings do not touch the base node.
std::shared_ptr<rclcpp::Node> ParallelPlanner::_createIndependentNode(const std::string& node_name, int thread_index)
{
  // A separate context keeps the lifetime of the worker nodes apart from the process-wide one:
  // shutting down one does not shut down the other.
  auto context = std::make_shared<rclcpp::Context>();
  rclcpp::InitOptions init_options(rcl_get_default_allocator());
  // Logging is set up once for the whole process, so this further context must not set it up
  // again.
  init_options.auto_initialize_logging(false);
  context->init(0, nullptr, init_options);

  rclcpp::NodeOptions options(rcl_get_default_allocator());
  options.context(context);
  // Otherwise arguments given to the process, such as a node name remapping, would apply to this
  // node too.
  options.use_global_arguments(false);
  options.enable_rosout(false);

  const std::string share = ament_index_cpp::get_package_share_directory("nimbulon_zek");
  RCLCPP_DEBUG(_getLogger(), "PACKAGE PATH = %s", share.c_str());

  // MoveIt and OMPL log under their own logger names, so setting the node's level alone would not
  // quiet them. Each name is given its level in its own argument pair.
  const std::string& moveit_level = config_.moveit_log_level;
  const std::vector<std::pair<std::string, std::string>> levels = {
    { node_name, moveit_level },
    { "move_group_interface", moveit_level },
    { "moveit.ros_planning.planning_pipeline", moveit_level },
    { "moveit_ros.fix_start_state_bounds", moveit_level },
    { "moveit_ros.fix_start_state_collision", moveit_level },
    { "moveit_ros.add_time_optimal_parameterization", moveit_level },
    { "moveit_trajectory_processing.time_optimal_trajectory_generation", moveit_level },
    { "moveit.ompl_planning.model_based_planning_context", moveit_level },
    { "moveit.ompl_planning", moveit_level },
    { "moveit_ros.planning", moveit_level },
    { "moveit_move_group_default_capabilities.cartersian_path_service_capability", moveit_level },
    { "moveit_move_group_default_capabilities.cartesian_path_service_capability", moveit_level },
    { "ompl", config_.ompl_log_level },
    { "moveit_collision_detection_fcl.collision_common", config_.collision_log_level },
  };
  std::vector<std::string> arguments;
  // One argument for "--ros-args", two for each of the 14 levels and four for the remapping and
  // the parameter file make 33. Adding a level raises this by two; the number is only a
  // reservation.
  arguments.reserve(33);
  arguments.push_back("--ros-args");
  for (const auto& level : levels)
  {
    arguments.push_back("--log-level");
    arguments.push_back(level.first + ":=" + level.second);
  }
  arguments.push_back("-r");
  // The "__node" remapping sets the node's name to the one passed in.
  arguments.push_back("__node:=" + node_name);
  arguments.push_back("--params-file");
  arguments.push_back(share + "/config/parallel_pipeline_workers.yaml");

  options.arguments(arguments);
  // The parameters from the file are declared as the node starts, with no list of names in this
  // code. Reading one that was not declared does not throw, which suits plugins that look for
  // their own settings.
  options.allow_undeclared_parameters(true);
  options.automatically_declare_parameters_from_overrides(true);

  // The index goes into the namespace, so workers may share a node name and still have distinct
  // full names. Worker 2 becomes /zek/parallel_planner_2/parallel_planner_thread when called from
  // _warmup.
  return std::make_shared<rclcpp::Node>(node_name, "/zek/parallel_planner_" + std::to_string(thread_index), options);
}

// Builds the pipeline of one worker on that worker's node and adds three planner configurations to
// its planner manager. The planner plugin and the request adapters are named by the node's
// parameters "planning_plugin" and "request_adapters", so the node must have been created with
// them. Exceptions are left to the callers, which turn them into a false return.
std::shared_ptr<planning_pipeline::PlanningPipeline>
ParallelPlanner::_createPlanningPipeline(std::shared_ptr<rclcpp::Node> node, int thread_index)
{
  const rclcpp::Logger logger = node->get_logger();
  const std::string parameter_namespace;
  auto pipeline = std::make_shared<planning_pipeline::PlanningPipeline>(robot_model_, node, parameter_namespace,
                                                                        "planning_plugin", "request_adapters");
  const planning_interface::PlannerManagerPtr& manager = pipeline->getPlannerManager();
  if (!manager)
  {
    RCLCPP_WARN(logger, "线程 %d: 无法获取规划器管理器", thread_index);
  }
  else
  {
    RCLCPP_DEBUG(logger, "规划器管理器已加载: %s", manager->getDescription().c_str());
    // The map is copied, changed and handed back whole. Entries loaded from parameters survive
    // unless one of the names below replaces them.
    planning_interface::PlannerConfigurationMap configs = manager->getPlannerConfigurations();
    // The map key and the entry's name have to be the same text. MoveIt's OMPL interface looks up
    // a planner id under "group[id]", so a request for RRTConnect finds the entry
    // "xm_group[RRTConnect]".
    auto set_entry = [&configs](const std::string& name, const std::map<std::string, std::string>& settings) {
      planning_interface::PlannerConfigurationSettings entry;
      entry.group = "xm_group";
      entry.name = name;
      entry.config = settings;
      configs[name] = entry;
    };
    // A range of 0.0 leaves the step length to OMPL, which picks one when the planner is set up. A
    // segment fraction of 0.002 has motions checked at steps of 0.2 percent of the extent of the
    // joint space, so smaller values cost more collision checks and miss less.
    set_entry("xm_group[RRTConnect]", { { "type", "geometric::RRTConnect" },
                                        { "range", "0.0" },
                                        { "interpolation", "0.0" },
                                        { "goal_bias", "0.05" },
                                        { "longest_valid_segment_fraction", "0.002" },
                                        { "valid_state_fraction", "1.0" } });
    set_entry("xm_group[RRTstar]", { { "type", "geometric::RRTstar" },
                                     { "range", "0.0" },
                                     { "goal_bias", "0.05" },
                                     { "delay_collision_checking", "1" },
                                     { "rewire_factor", "1.1" } });
    // EST keeps its samples in a grid over a projection of the state space, so unlike the two
    // planners above it is given a projection evaluator, here over the six named joints.
    set_entry("xm_group[EST]",
              { { "type", "geometric::EST" },
                { "range", "0.0" },
                { "goal_bias", "0.05" },
                { "projection_evaluator", "joints(xm_joint1,xm_joint2,xm_joint3,xm_joint4,xm_joint5,xm_joint6)" } });
    manager->setPlannerConfigurations(configs);
    RCLCPP_DEBUG(logger, "线程 %d: 已更新规划器配置", thread_index);
    RCLCPP_DEBUG(logger, "线程 %d 最终配置详情:", thread_index);
    // Read back from the manager and not from the local map, so the log shows what the manager
    // really holds.
    for (const auto& entry : manager->getPlannerConfigurations())
    {
      if (entry.second.group != "xm_group")
        continue;
      RCLCPP_DEBUG(logger, "  %s:", entry.first.c_str());
      for (const auto& setting : entry.second.config)
        RCLCPP_DEBUG(logger, "    %s = %s", setting.first.c_str(), setting.second.c_str());
    }
  }
  pipeline->displayComputedMotionPlans(true);
  // Makes the pipeline check the finished path, after the request adapters have changed it, and
  // report an invalid plan if a state fails.
  pipeline->checkSolutionPaths(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RCLCPP_DEBUG(logger, "线程 %d : %s 规划管道初始化完成！\n", thread_index, parameter_namespace.c_str());
  return pipeline;
}

// Makes the pool hold at least `count` entries. A pool that is too small is rebuilt and not
// extended: going from 2 to 4 drops both entries and creates four. A pool that is large enough is
// kept, so asking for 2 when there are 4 changes nothing.
bool ParallelPlanner::_warmup(size_t count)
{
  // Serialises warm-ups. The batches read the pool without this lock and rely on the batch gate,
  // so the pool must not be rebuilt while one of them runs.
  std::lock_guard<std::mutex> lock(pool_mutex_);
  const rclcpp::Logger logger = _getLogger();
  if (warmed_up_)
  {
    if (thread_resources_.size() >= count)
    {
      RCLCPP_DEBUG(logger, "已预热，资源池大小: %zu", thread_resources_.size());
      return true;
    }
    RCLCPP_DEBUG(logger, "现有资源不足，重新预热: %zu -> %zu", thread_resources_.size(), count);
    // This destroys the entries, so no worker may still hold a reference to one of them.
    thread_resources_.clear();
  }
  else
  {
    thread_resources_.clear();
  }
  // An empty pool still counts as warmed up here, which is why the batch methods also test whether
  // the pool is empty.
  if (count == 0)
  {
    warmed_up_ = true;
    return true;
  }
  const std::string node_name = "parallel_planner_thread";
  for (size_t i = 0; i < count; ++i)
  {
    RCLCPP_DEBUG(logger, "[Parallel Planner] 初始化 Pipeline 线程 %ld", static_cast<long>(i));
    std::shared_ptr<rclcpp::Node> node = _createIndependentNode(node_name, static_cast<int>(i));
    if (!node)
    {
      RCLCPP_ERROR(logger, "创建节点 %s 失败", node_name.c_str());
      thread_resources_.clear();
      return false;
    }
    ThreadResource resource;
    try
    {
      resource.pipeline = _createPlanningPipeline(node, static_cast<int>(i));
    }
    catch (const std::exception& e)
    {
      RCLCPP_ERROR(logger, "预热线程 %zu 失败: %s", i, e.what());
      return false;
    }
    // The node is stored with its pipeline because the pipeline lives on it, and because
    // _resetPipeline needs it to build a replacement.
    resource.node = node;
    resource.ready = true;
    thread_resources_.push_back(std::move(resource));
    RCLCPP_INFO(logger, "[Parallel Planner][core=%zu] initialized node=/zek/parallel_planner_%zu/%s pipeline=OMPL", i,
                i, node_name.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  warmed_up_ = true;
  return true;
}

// Replaces a worker's pipeline and keeps its node. It must not run during a batch, as the stop
// watcher reads the pipeline pointers without a lock.
bool ParallelPlanner::_resetPipeline(ThreadResource& resource, int thread_index)
{
  try
  {
    // The old pipeline goes first, so two of them do not exist on the same node at once. If
    // building the new one fails the pointer stays null, and an attempt on this entry is then
    // rejected with "pipeline_not_initialized".
    resource.pipeline.reset();
    // A pipeline lives on its worker's node; without one there is nothing to build on.
    if (!resource.node)
      throw std::invalid_argument("thread " + std::to_string(thread_index) + " has no node");
    resource.pipeline = _createPlanningPipeline(resource.node, thread_index);
    return true;
  }
  catch (const std::exception& e)
  {
    RCLCPP_ERROR(_getLogger(), "重置管道失败: %s", e.what());
    return false;
  }
}

// Builds a MoveGroupInterface on a node of its own, with the index both in the node name and in
// the namespace. Its goal tolerances are copied from the main group by _configureMoveGroup, and
// index 0 keeps the plain planner id.
std::shared_ptr<moveit::planning_interface::MoveGroupInterface> ParallelPlanner::_createThreadMoveGroup(int thread_index)
{
  auto node = _createIndependentNode("parallel_planner_thread_" + std::to_string(thread_index), thread_index);
  moveit::planning_interface::MoveGroupInterface::Options options(
      group_name_, moveit::planning_interface::MoveGroupInterface::ROBOT_DESCRIPTION, config_.move_group_namespace);
  auto move_group = std::make_shared<moveit::planning_interface::MoveGroupInterface>(
      node, options, std::shared_ptr<tf2_ros::Buffer>(), rclcpp::Duration::from_seconds(-1.0));
  _configureMoveGroup(move_group, thread_index);
  return move_group;
}

// ===========================================================================
// Losses, ranking and trace

double ParallelPlanner::_computePositionLoss(const geometry_msgs::msg::Pose& a, const geometry_msgs::msg::Pose& b)
{
  const double dx = a.position.x - b.position.x;
  const double dy = a.position.y - b.position.y;
  const double dz = a.position.z - b.position.z;
  // Straight-line distance in the unit of the poses; both must be in the same frame to be
  // comparable. An offset of (0.3, 0, 0.4) gives 0.5.
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Total joint travel: the absolute steps of the joints, summed along the path from the start
// values. From {0, 0} through {0.1, 0} to {0.1, -0.2} it is 0.1 + 0.2 = 0.3. Going out and back
// counts twice, so a detour costs more than a direct path to the same end.
double ParallelPlanner::_computeJointLoss(const std::vector<double>& start_positions,
                                          const moveit_msgs::msg::RobotTrajectory& trajectory)
{
  const auto& points = trajectory.joint_trajectory.points;
  if (points.empty())
    return 0.0;
  std::vector<double> previous = start_positions;
  double sum = 0.0;
  for (const auto& point : points)
  {
    // A point with another number of joints is left out and `previous` stays where it was, so the
    // next step is measured from the last usable point. It also keeps the index into `previous` in
    // range.
    if (point.positions.size() != start_positions.size())
      continue;
    for (size_t j = 0; j < point.positions.size(); ++j)
      sum += std::abs(point.positions[j] - previous[j]);
    previous = point.positions;
  }
  return sum;
}

// Angle in radians between the pose's z axis and straight down. A half turn about x (x = 1) gives
// acos(1) = 0, a quarter turn (x = 0.7071) gives acos(0) = pi/2, and the identity gives acos(-1) =
// pi.
double ParallelPlanner::_computeOrientationLoss(const geometry_msgs::msg::Pose& pose)
{
  double x = pose.orientation.x, y = pose.orientation.y, z = pose.orientation.z, w = pose.orientation.w;
  const double norm2 = x * x + y * y + z * z + w * w;
  // The formula holds for unit quaternions, hence the scaling. A zero quaternion skips it and,
  // with x and y at 0, gets the same pi as the identity.
  if (norm2 > 0.0)
  {
    const double norm = std::sqrt(norm2);
    x /= norm;
    y /= norm;
    z /= norm;
    w /= norm;
  }
  (void)z;
  (void)w;
  // z component of the pose's z axis is 1 - 2x² - 2y²; its angle to (0, 0, -1).
  return std::acos(std::clamp(2.0 * x * x + 2.0 * y * y - 1.0, -1.0, 1.0));
}

// Sum of the absolute second differences of the joint values. The positions 0, 1, 2 give 0, while
// 0, 1, 0 gives |0 - 2 + 0| = 2. Time stamps are not used, so the figure depends on how the
// waypoints are spaced.
double ParallelPlanner::_computeSmoothnessLoss(const moveit_msgs::msg::RobotTrajectory& trajectory)
{
  const auto& points = trajectory.joint_trajectory.points;
  // A second difference needs a point on either side, so two points or fewer have none. Returning
  // here also keeps front() away from an empty list.
  if (points.size() < 3)
    return 0.0;
  const size_t joints = points.front().positions.size();
  double sum = 0.0;
  for (size_t i = 1; i + 1 < points.size(); ++i)
  {
    const auto& prev = points[i - 1].positions;
    const auto& cur = points[i].positions;
    const auto& next = points[i + 1].positions;
    // A point shorter than the first contributes only the joints it has.
    const size_t n = std::min({ joints, prev.size(), cur.size(), next.size() });
    for (size_t j = 0; j < n; ++j)
      sum += std::abs(next[j] - 2.0 * cur[j] + prev[j]);
  }
  return sum;
}

namespace
{
// Sum, count and extremes of one per-attempt figure over a batch.
struct BatchFigure
{
  double sum = 0.0;
  size_t count = 0;
  // Starts at the largest value so that the first figure replaces it. It means something only once
  // count is above 0. The maximum can start at 0 because the durations and counts added are not
  // negative.
  int64_t min = std::numeric_limits<int64_t>::max();
  int64_t max = 0;

  void add(int64_t value)
  {
    sum += static_cast<double>(value);
    ++count;
    min = std::min(min, value);
    max = std::max(max, value);
  }
  // A stage an attempt never reached has a zero duration and stays out.
  void addIfRan(int64_t duration_us)
  {
    if (duration_us > 0)
      add(duration_us);
  }
  // Needs a count above 0; the callers test that before asking.
  double mean() const { return sum / static_cast<double>(count); }
  void intoMilliseconds(double& mean_ms, double& max_ms) const
  {
    // Nothing was added, so the outputs keep the values they had, and there is no division by
    // zero.
    if (count == 0)
      return;
    // The figures are collected in microseconds and reported in milliseconds.
    mean_ms = mean() / 1000.0;
    max_ms = static_cast<double>(max) / 1000.0;
  }
};
}  // namespace

void ParallelPlanner::_computeTotalLoss(PlanningResult& result, const LossWeights& weights,
                                        const std::array<double, 4>& min_values,
                                        const std::array<double, 4>& max_values)
{
  const std::array<double, 4> values = { result.position_loss, result.joint_loss, result.orientation_loss,
                                         result.smoothness_loss };
  const std::array<double, 4> w = { weights.position, weights.joint, weights.orientation, weights.smoothness };
  double total = 0.0;
  for (size_t k = 0; k < 4; ++k)
  {
    double normalised = 0.0;
    // If the successes agree on a loss it cannot tell them apart, so it adds 0 and the division by
    // zero is avoided. A single success therefore has a total loss of 0 whatever its raw losses
    // are.
    if (max_values[k] > min_values[k])
      normalised = (values[k] - min_values[k]) / (max_values[k] - min_values[k]);
    total += normalised * w[k];
  }
  result.total_loss = total;
}

// Turns the raw attempts of a batch into statistics, total losses and a sorted list of successes.
// It works in two passes over the successes, because a total loss needs the smallest and largest
// loss of the whole batch first.
ParallelPlanner::RankedResults ParallelPlanner::_evaluateAndRankResults(std::vector<PlanningResult> results,
                                                                        const LossWeights& weights,
                                                                        size_t thread_count, long batch_duration_us)
{
  RankedResults ranked;
  BatchStats& stats = ranked.stats;
  stats.total_attempts = results.size();
  stats.batch_duration_us = batch_duration_us;

  BatchFigure task, precheck, ompl, endpoint, path, sampled;

  for (const PlanningResult& r : results)
  {
    // An attempt falls into exactly one counter, so the successes and the five gates add up to
    // total_attempts. The sorting goes by reason text. Gate 3 takes what no other branch claims,
    // which includes timeouts, exceptions, an invalid start state and a missing pipeline.
    if (r.success)
      ++stats.success_count;
    else if (r.reject_reason == "planning_scene_null" || r.reject_reason == "planning_scene_not_ready")
      ++stats.gate0_scene;
    else if (r.reject_reason == "precheck_no_ik_solution" || r.reject_reason == "precheck_joint_model_group_null")
      ++stats.gate1_ik;
    else if (r.reject_reason == "precheck_goal_state_collision" || r.reject_reason == "target_bounds_violation")
      ++stats.gate2_collision;
    else if (isVerifyRejectReason(r.reject_reason))
      ++stats.gate4_verify;
    else
      ++stats.gate3_ompl;

    // An attempt that did not finish has no usable times, so it is counted above but kept out of
    // the time figures.
    if (!r.finished)
      continue;
    // Falls back on the difference of the two time marks when no total was recorded.
    const int64_t task_us = r.total_duration_us > 0 ? r.total_duration_us : r.candidate_end_us - r.candidate_start_us;
    task.add(std::max<int64_t>(0, task_us));
    precheck.addIfRan(r.precheck_duration_us);
    ompl.addIfRan(r.ompl_duration_us);
    endpoint.addIfRan(r.endpoint_verify_duration_us);
    // The sample count goes in together with the duration, so both averages are taken over the
    // same attempts.
    if (r.worker_path_verify_duration_us > 0)
    {
      path.add(r.worker_path_verify_duration_us);
      sampled.add(r.worker_path_verify_sampled_states);
    }
  }

  stats.failed_count = stats.total_attempts - stats.success_count;
  // Share of the available worker time that was spent in attempts. Four workers in a batch of 10 s
  // have 40 s; attempts adding up to 30 s give 75 percent. Idle workers at the end of a batch pull
  // the figure down.
  if (thread_count > 0 && batch_duration_us > 0)
    stats.utilization_pct =
        task.sum / (static_cast<double>(thread_count) * static_cast<double>(batch_duration_us)) * 100.0;
  if (task.count > 0)
  {
    stats.task_ms_avg = task.mean() / 1000.0;
    stats.task_ms_min = static_cast<double>(task.min) / 1000.0;
    stats.task_ms_max = static_cast<double>(task.max) / 1000.0;
  }
  precheck.intoMilliseconds(stats.precheck_ms_avg, stats.precheck_ms_max);
  ompl.intoMilliseconds(stats.ompl_ms_avg, stats.ompl_ms_max);
  endpoint.intoMilliseconds(stats.endpoint_verify_ms_avg, stats.endpoint_verify_ms_max);
  path.intoMilliseconds(stats.worker_path_verify_ms_avg, stats.worker_path_verify_ms_max);
  if (sampled.count > 0)
  {
    stats.sampled_states_avg = sampled.mean();
    stats.sampled_states_max = static_cast<int32_t>(sampled.max);
  }

  for (PlanningResult& r : results)
  {
    // Written before the results are split up below, as the lists of successes and failures
    // receive copies.
    r.batch_success_count = static_cast<int32_t>(stats.success_count);
    r.batch_attempt_count = static_cast<int32_t>(stats.total_attempts);
  }

  if (stats.success_count > 0)
  {
    std::array<double, 4> min_values;
    // The smallest starts at the largest double and the largest at 0, which works because the four
    // losses are lengths, angles or sums of absolute values and so not negative.
    min_values.fill(std::numeric_limits<double>::max());
    std::array<double, 4> max_values;
    max_values.fill(0.0);
    for (const PlanningResult& r : results)
    {
      if (!r.success)
        continue;
      const std::array<double, 4> values = { r.position_loss, r.joint_loss, r.orientation_loss, r.smoothness_loss };
      for (size_t k = 0; k < 4; ++k)
      {
        // A NaN loss takes no part in forming the range. If a loss is NaN in all successes, the
        // maximum stays below the minimum and its term is 0.
        if (std::isnan(values[k]))
          continue;
        min_values[k] = std::min(min_values[k], values[k]);
        max_values[k] = std::max(max_values[k], values[k]);
      }
    }
    // A separate loop, because the ranges are complete only after the last success has been seen.
    for (PlanningResult& r : results)
      if (r.success)
        _computeTotalLoss(r, weights, min_values, max_values);
  }

  // all_results keeps the order in which the attempts were handed over. The two other lists hold
  // copies, so changing an entry in one of them does not change it here.
  ranked.all_results = std::move(results);
  for (const PlanningResult& r : ranked.all_results)
  {
    if (r.success)
      ranked.successful_results.push_back(r);
    else
      ranked.failed_results.push_back(r);
  }
  std::stable_sort(ranked.successful_results.begin(), ranked.successful_results.end(),
                   [](const PlanningResult& a, const PlanningResult& b) {
                     if (a.total_loss < b.total_loss)
                       return true;
                     // Equal totals do occur, for instance when the successes share the same
                     // losses. The candidate with the lower index then wins, and among attempts at
                     // the same candidate the earlier one, so the order does not depend on which
                     // thread finished first.
                     if (a.total_loss == b.total_loss)
                     {
                       if (a.candidate_index != b.candidate_index)
                         return a.candidate_index < b.candidate_index;
                       return a.attempt_index < b.attempt_index;
                     }
                     return false;
                   });
  return ranked;
}

// Builds a JSON array of trace events with one outer bar per attempt and its stages as smaller
// bars inside. The stage bars lie end to end: each starts at the mark where the one before ended.
// The marks come from _planWithPipeline, which sets those of stages that were not reached to a
// later end, so their bars have no length and are left out.
std::string ParallelPlanner::_buildChromeTraceJson(const std::vector<PlanningResult>& results, unsigned long batch_id,
                                                   long fallback_end_us)
{
  std::ostringstream out;
  // The stream would otherwise follow the global locale, and one with digit grouping would write
  // 1234 as 1,234 and break the JSON.
  out.imbue(std::locale::classic());
  out << "[";
  int64_t end_time = 0;
  for (const PlanningResult& r : results)
  {
    if (!r.finished)
      continue;
    end_time = std::max(end_time, r.candidate_end_us);

    // These are colour names the trace viewer knows, not free text. Yellow is left for attempts
    // that reached the planner or failed in some other way.
    const char* candidate_colour = "yellow";
    if (r.success)
      candidate_colour = "good";
    else if (r.reject_reason == "precheck_no_ik_solution" || r.reject_reason == "precheck_goal_state_collision")
      candidate_colour = "bad";
    else if (r.reject_reason == "planning_scene_not_ready" || r.reject_reason == "planning_scene_null")
      candidate_colour = "terrible";
    // The arguments are built in a stream of their own because writeTraceEvent takes them as
    // finished text; that stream needs the neutral locale as well.
    std::ostringstream args;
    args.imbue(std::locale::classic());
    args << "{\"candidate\":" << r.candidate_index << ",\"reason\":";
    appendJsonString(args, r.reject_reason);
    args << "}";
    const std::string args_text = args.str();
    writeTraceEvent(out, batch_id, "candidate", candidate_colour, r.thread_id, r.candidate_start_us,
                    r.candidate_end_us - r.candidate_start_us, &args_text);

    // An attempt rejected over its scene has this mark set to its end, so the bar covers the whole
    // attempt and the following tests find nothing more to draw.
    if (r.scene_ready_us > r.candidate_start_us)
      writeTraceEvent(out, batch_id, "scene", "grey", r.thread_id, r.candidate_start_us,
                      r.scene_ready_us - r.candidate_start_us);
    // The bar starts at the scene mark, which is taken before the request is built, so it includes
    // the time for building the request.
    if (r.precheck_end_us > r.scene_ready_us)
      writeTraceEvent(out, batch_id, "precheck",
                      r.reject_reason.find("precheck") != std::string::npos ? "bad" : "grey", r.thread_id,
                      r.scene_ready_us, r.precheck_end_us - r.scene_ready_us);
    if (r.ompl_end_us > r.precheck_end_us && r.precheck_end_us > r.scene_ready_us)
      writeTraceEvent(out, batch_id, "ompl", r.success ? "good" : "yellow", r.thread_id, r.precheck_end_us,
                      r.ompl_end_us - r.precheck_end_us);
    // `t` is the end of what has been drawn. It moves on only when a verification stage gets a
    // bar, so a skipped stage leaves no gap and the remainder goes to "response".
    int64_t t = r.ompl_end_us;
    if (r.endpoint_verify_end_us > t && r.endpoint_verify_duration_us > 0)
    {
      writeTraceEvent(out, batch_id, "endpoint_verify", isVerifyRejectReason(r.reject_reason) ? "bad" : "grey",
                      r.thread_id, t, r.endpoint_verify_end_us - t);
      t = r.endpoint_verify_end_us;
    }
    if (r.worker_path_verify_end_us > t && r.worker_path_verify_duration_us > 0)
    {
      writeTraceEvent(out, batch_id, "path_verify",
                      r.reject_reason == "post_path_verify_collision" ? "bad" : "grey", r.thread_id, t,
                      r.worker_path_verify_end_us - t);
      t = r.worker_path_verify_end_us;
    }
    if (r.candidate_end_us > t)
      writeTraceEvent(out, batch_id, "response", "grey", r.thread_id, t, r.candidate_end_us - t);
  }
  // Without a finished attempt there is no end mark to take, and the length of the batch stands
  // in.
  if (end_time <= 0)
    end_time = fallback_end_us;
  // An instant event with global scope that marks the end of the batch. It has no trailing comma
  // and comes last, which makes the commas after the other events valid JSON.
  out << "{\"name\":\"batch_" << batch_id << "_end\",\"ph\":\"i\",\"s\":\"g\",\"ts\":" << end_time
      << ",\"pid\":" << batch_id << ",\"tid\":0}\n";
  out << "]";
  return out.str();
}

// Writes the trace of one batch to a file named after its number. An existing file of that name is
// replaced.
void ParallelPlanner::_writeChromeTracing(const std::vector<PlanningResult>& results, unsigned long batch_id,
                                          long fallback_end_us, const std::string& directory)
{
  const std::string path = directory + "/zek_plan_trace_batch" + std::to_string(batch_id) + ".json";
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  // A trace that cannot be written is only reported; the planning results are not affected.
  if (!file.is_open())
  {
    RCLCPP_WARN(_getLogger(), "[ChromeTrace][batch=%zu] cannot open %s for writing", static_cast<size_t>(batch_id),
                path.c_str());
    return;
  }
  file << _buildChromeTraceJson(results, batch_id, fallback_end_us);
  file.close();
  RCLCPP_INFO(_getLogger(), "[ChromeTrace][batch=%zu] written to %s (%zu candidates)", static_cast<size_t>(batch_id),
              path.c_str(), results.size());
}

// ===========================================================================
// Path and final pose verification

bool ParallelPlanner::_verifyJointTrajectoryAgainstScene(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                                         std::shared_ptr<planning_scene::PlanningScene> scene,
                                                         const moveit::core::JointModelGroup* group,
                                                         const std::vector<std::string>& planning_joint_names,
                                                         double max_joint_step, int& sampled_states,
                                                         std::string& error) const
{
  // Set before the first return, so the caller reads 0 samples when nothing was checked.
  sampled_states = 0;
  // A step this small switches the check off, and the path then counts as valid. The worker uses
  // the same threshold before it calls.
  if (max_joint_step < 1e-9)
    return true;
  if (trajectory.points.empty())
  {
    error = "trajectory has no points";
    return false;
  }
  if (!scene || !group)
  {
    error = "planning scene or joint model group unavailable";
    return false;
  }
  // Steps between 1e-9 and 1e-6 pass the test above but would ask for an enormous number of
  // samples, so they are raised to 1e-6. The step is the largest change of a joint between two
  // samples.
  const double step = std::max(1e-6, max_joint_step);
  zek::DenseStateCheck check_state(scene, group, group_name_);
  // `positions` delivers waypoint i in planning-joint order and `check` judges one sample; the
  // walk between waypoints is left to walkJointPathDensely. Both lambdas hold references to
  // locals, so they must not outlive this call.
  const auto positions = [&](size_t i, std::vector<double>& out, std::string& text) {
    return extractPositions(trajectory, trajectory.points[i], planning_joint_names,
                            i == 0 ? std::string("trajectory first point") : "trajectory point " + std::to_string(i),
                            out, text);
  };
  const auto check = [&](const std::vector<double>& sample, size_t segment, std::string& text) {
    return check_state(sample, segment, sampled_states, text, false);
  };
  return zek::walkJointPathDensely(trajectory.points.size(), step, positions, check, error);
}

// An empty text means the answer is usable. The error code goes first: code -6 with 12 waypoints
// gives "timed_out", while success with 0 waypoints gives "empty_trajectory", because a plan
// without points cannot be executed or verified.
std::string ParallelPlanner::_plannerAnswerRejectReason(int32_t error_code, size_t waypoints)
{
  if (error_code != moveit_msgs::msg::MoveItErrorCodes::SUCCESS)
    return plannerReasonFromCode(error_code);
  return waypoints == 0 ? "empty_trajectory" : "";
}

// Without a seed the joints outside the group are taken from the monitor's current state.
bool ParallelPlanner::_computeFinalPoseErrors(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                              const geometry_msgs::msg::Pose& target,
                                              const GoalConstraintConfig& constraints, double& position_error,
                                              double& orientation_error, std::string& error) const
{
  return _computeFinalPoseErrors(trajectory, target, constraints, nullptr, position_error, orientation_error, error);
}

// Sets the last waypoint into a robot state and compares the end effector's pose with the target.
// False means that the errors could not be computed, not that the pose is off; judging them is
// left to the caller. An unknown end-effector link throws instead of returning false.
bool ParallelPlanner::_computeFinalPoseErrors(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                              const geometry_msgs::msg::Pose& target,
                                              const GoalConstraintConfig& constraints,
                                              const moveit::core::RobotState* seed, double& position_error,
                                              double& orientation_error, std::string& error,
                                              bool* orientation_within) const
{
  // The outputs get defined values before the early returns, and "not within" is the cautious one
  // for a check that could not be made.
  if (orientation_within)
    *orientation_within = false;
  position_error = 0.0;
  orientation_error = 0.0;
  if (trajectory.points.empty())
  {
    error = "trajectory has no points";
    return false;
  }
  const moveit::core::JointModelGroup* group =
      robot_model_ ? robot_model_->getJointModelGroup(group_name_) : nullptr;
  if (!group)
  {
    error = "joint model group unavailable";
    return false;
  }
  const auto& last = trajectory.points.back();
  // Ensures that an index found in the joint names is also valid in the positions.
  if (last.positions.size() != trajectory.joint_names.size())
  {
    error = "last point position count does not match trajectory joint names";
    return false;
  }
  std::vector<double> values;
  values.reserve(group->getVariableCount());
  // setJointGroupPositions expects the values in the group's own variable order, which need not be
  // the order of the trajectory, so they are looked up by name.
  for (const std::string& name : group->getVariableNames())
  {
    const auto it = std::find(trajectory.joint_names.begin(), trajectory.joint_names.end(), name);
    if (it == trajectory.joint_names.end())
    {
      error = "trajectory missing joint " + name;
      return false;
    }
    values.push_back(last.positions[static_cast<size_t>(it - trajectory.joint_names.begin())]);
  }
  // The group's joints are overwritten below. The seed matters for the others, which can also move
  // the end effector if they lie between it and the base.
  moveit::core::RobotState state = seed ? moveit::core::RobotState(*seed) : monitor_->getRobotState();
  state.setJointGroupPositions(group, values);
  state.update(false);
  const moveit::core::LinkModel* link = state.getRobotModel()->getLinkModel(constraints.end_effector_link);
  // Raised as an exception because a wrong link name is an error of configuration. During an
  // attempt, the catch block of _planWithPipeline turns it into a failed result.
  if (!link)
    throw moveit::Exception("Invalid link");
  state.updateLinkTransforms();
  const Eigen::Isometry3d& transform = state.getGlobalLinkTransform(link);
  const Eigen::Vector3d target_position(target.position.x, target.position.y, target.position.z);
  // The link transform is given in the robot model's frame, so the target has to be in that frame
  // for the difference to mean anything.
  position_error = (transform.translation() - target_position).norm();
  // The error is the whole angle, used for messages and the loss. Acceptance is decided per axis
  // below, so an attempt can pass with an angle above the largest single tolerance.
  orientation_error = orientationAngleBetween(toQuaternionMsg(transform), target.orientation);
  if (orientation_within)
    *orientation_within =
        withinOrientationTolerances(Eigen::Quaterniond(transform.rotation()), target.orientation, constraints);
  return true;
}

// ===========================================================================
// One planning attempt

ParallelPlanner::PlanningResult ParallelPlanner::_planWithPipeline(
    ThreadResource& resource, const geometry_msgs::msg::Pose& target, const std::vector<double>& joint_goal,
    std::shared_ptr<moveit::core::RobotState> start_state,
    const geometry_msgs::msg::PoseStamped& current_end_effector_pose, const std::vector<double>& start_joint_values,
    int thread_index, size_t batch_number, size_t attempt_index, const PlannerConfig& config,
    const GoalConstraintConfig& goal_config, Clock::time_point batch_start)
{
  const rclcpp::Logger logger = _getLogger();
  PlanningResult result;
  result.target_pose = target;
  result.attempt_index = attempt_index;
  result.thread_id = thread_index;
  // An empty joint goal is the sign of a pose attempt; there is no separate flag. It decides
  // between joint and pose constraints, how the pre-check runs and how the endpoint is verified.
  result.planning_strategy = joint_goal.empty() ? "pose_constraint" : "ik_joint_goal";
  // Marks count from the start of the batch, so the bars of the different workers share one time
  // axis in the trace.
  result.candidate_start_us = microsSince(batch_start);
  const Clock::time_point attempt_start = Clock::now();
  const bool is_joint_goal = !joint_goal.empty();

  // Stage lengths in whole milliseconds, in the order of the log line.
  long validate_ms = 0, scene_copy_ms = 0, scene_ready_ms = 0, set_state_ms = 0, request_ms = 0, precheck_ms = 0,
       generate_ms = 0, endpoint_verify_ms = 0, path_verify_ms = 0, response_ms = 0;
  size_t scene_objects = 0;
  size_t trajectory_points = 0;
  std::string reason;
  std::string contact_text;

  auto now_us = [&batch_start]() { return microsSince(batch_start); };

  // The common way out of an attempt. It completes the marks and durations, writes the log line
  // and returns the result. The captures are references, so it sees what the stages have stored up
  // to the call.
  auto finish = [&](const std::string& reason_text) -> PlanningResult {
    result.reject_reason = reason_text;
    const int64_t end = now_us();
    result.finished = true;
    result.candidate_end_us = end;
    // A mark still at 0 belongs to a stage that was not completed and is set to the end of the
    // attempt. The order matters: the endpoint mark falls back on the planning mark and the path
    // mark on the endpoint mark, so the earlier one must be filled first.
    if (result.scene_ready_us == 0)
      result.scene_ready_us = end;
    if (result.precheck_end_us == 0)
      result.precheck_end_us = end;
    if (result.ompl_end_us == 0)
      result.ompl_end_us = end;
    if (result.endpoint_verify_end_us == 0)
      result.endpoint_verify_end_us = result.ompl_end_us;
    if (result.worker_path_verify_end_us == 0)
      result.worker_path_verify_end_us = result.endpoint_verify_end_us;
    // Fills only what is still 0, so the microsecond figures of the verification stages are kept.
    // The others come from whole milliseconds: 12 ms become 12000.
    auto fill = [](int64_t& field, long ms) {
      if (field == 0)
        field = static_cast<int64_t>(ms) * 1000;
    };
    fill(result.validation_duration_us, validate_ms);
    fill(result.scene_copy_duration_us, scene_copy_ms);
    fill(result.scene_ready_duration_us, scene_ready_ms);
    fill(result.set_state_duration_us, set_state_ms);
    fill(result.request_duration_us, request_ms);
    fill(result.precheck_duration_us, precheck_ms);
    fill(result.ompl_duration_us, generate_ms);
    fill(result.endpoint_verify_duration_us, endpoint_verify_ms);
    fill(result.worker_path_verify_duration_us, path_verify_ms);
    fill(result.response_duration_us, response_ms);
    result.total_duration_us = end - result.candidate_start_us;
    RCLCPP_DEBUG(logger,
                 "[Parallel Plan][batch=%zu][core=%d][attempt=%zu] target=(%.4f, %.4f, %.4f) planner=%s time=%.3fs "
                 "attempts=%d result=%s code=%d duration=%ldms "
                 "segments_ms={validate:%ld,scene_copy:%ld,scene_ready:%ld,set_state:%ld,request:%ld,precheck:%ld,"
                 "generate:%ld,endpoint_verify:%ld,path_verify:%ld,response:%ld} scene_objects=%zu "
                 "trajectory_points=%zu%s%s%s%s",
                 batch_number, thread_index, attempt_index, target.position.x, target.position.y, target.position.z,
                 config.planner_id.c_str(), config.planning_time, config.num_planning_attempts,
                 result.success ? "success" : "failed", result.error_code, millisSince(attempt_start), validate_ms,
                 scene_copy_ms, scene_ready_ms, set_state_ms, request_ms, precheck_ms, generate_ms,
                 endpoint_verify_ms, path_verify_ms, response_ms, scene_objects, trajectory_points,
                 reason_text.empty() ? "" : " reason=", reason_text.c_str(), contact_text.empty() ? "" : " contact=",
                 contact_text.c_str());
    return result;
  };
  // Rejection before planning. The code is chosen by the stage here, while after planning it comes
  // from the planner or from verify_gate.
  auto gate = [&](const char* gate_reason, int32_t code) -> PlanningResult {
    result.success = false;
    result.error_code = code;
    return finish(gate_reason);
  };

  Clock::time_point planning_end{};
  bool planning_done = false;
  try
  {
    // 1. Start state.
    Clock::time_point stage = Clock::now();
    if (!start_state)
    {
      RCLCPP_DEBUG(logger, "--- %d th 起始状态指针为空!", thread_index);
      return gate("invalid_start_state", -17);
    }
    // The state is this worker's own copy, so clamping it does not disturb the others. It stays
    // clamped for the worker's later attempts. The request, the scene and the pre-check below all
    // use the corrected values.
    if (!start_state->satisfiesBounds(0.0))
    {
      RCLCPP_DEBUG(logger, "--- %d th 起始状态超出关节限制，尝试修复...", thread_index);
      start_state->enforceBounds();
    }
    validate_ms = millisSince(stage);
    RCLCPP_DEBUG(logger, "--- %d th 目标posi：[%.6f, %.6f, %.6f]", thread_index, target.position.x,
                 target.position.y, target.position.z);

    // 2. Scene copy.
    stage = Clock::now();
    // A copy per attempt, because the start state is written into it below and the workers must
    // not see each other's changes.
    std::shared_ptr<planning_scene::PlanningScene> scene = monitor_->getPlanningSceneCopy();
    scene_copy_ms = millisSince(stage);
    if (!scene)
      return gate("planning_scene_null", -22);

    // 3. Scene readiness.
    stage = Clock::now();
    scene_objects = scene->getWorld()->getObjectIds().size();
    const bool ready = monitor_->checkReadyPlanningScene(scene);
    scene_ready_ms = millisSince(stage);
    if (!ready)
      return gate("planning_scene_not_ready", -22);

    // 4. Start state into the scene.
    stage = Clock::now();
    // Planning, goal pre-check and path verification all use this scene, so it has to hold the
    // same start state as the request and not the one it was copied with.
    scene->setCurrentState(*start_state);
    set_state_ms = millisSince(stage);
    result.scene_ready_us = now_us();

    // 5. Request.
    stage = Clock::now();
    moveit_msgs::msg::MotionPlanRequest request;
    request.group_name = group_name_;
    request.planner_id = config.planner_id;
    request.num_planning_attempts = config.num_planning_attempts;
    // The time limit applies to each attempt, so a batch with more tasks than workers takes a
    // multiple of it.
    request.allowed_planning_time = config.planning_time;
    request.max_velocity_scaling_factor = config.velocity_scaling;
    request.max_acceleration_scaling_factor = config.acceleration_scaling;
    // The last argument includes attached bodies, so an object held by the arm takes part in
    // planning.
    moveit::core::robotStateToRobotStateMsg(*start_state, request.start_state, true);
    moveit_msgs::msg::Constraints goal;
    goal.name = "pose_goal";
    const moveit::core::JointModelGroup* group =
        robot_model_ ? robot_model_->getJointModelGroup(group_name_) : nullptr;
    if (is_joint_goal)
    {
      // A joint bounds test passes NaN (every comparison with it is false), so
      // a goal that is not finite is refused here, before any planner sees it.
      if (!group || joint_goal.size() != group->getVariableCount() ||
          !std::all_of(joint_goal.begin(), joint_goal.end(), [](double v) { return std::isfinite(v); }))
      {
        // The stage is closed by hand here because the normal end of request building is not
        // reached.
        request_ms = millisSince(stage);
        return gate("invalid_joint_goal", -16);
      }
      const auto& names = group->getVariableNames();
      // The goal values follow the group's variable order, as copyJointGroupPositions delivers
      // them for IK solutions. The size check above keeps joint_goal[i] in range.
      for (size_t i = 0; i < names.size(); ++i)
      {
        moveit_msgs::msg::JointConstraint constraint;
        constraint.joint_name = names[i];
        constraint.position = joint_goal[i];
        constraint.tolerance_above = config.joint_goal_tolerance;
        constraint.tolerance_below = config.joint_goal_tolerance;
        constraint.weight = 1.0;
        goal.joint_constraints.push_back(constraint);
      }
    }
    else
    {
      moveit_msgs::msg::PositionConstraint position;
      position.header.frame_id = reference_frame_;
      position.link_name = goal_config.end_effector_link;
      // The origin of the end-effector link may end anywhere inside this sphere around the target.
      // The same radius is used when the endpoint is verified.
      shape_msgs::msg::SolidPrimitive sphere;
      sphere.type = shape_msgs::msg::SolidPrimitive::SPHERE;
      sphere.dimensions = { goal_config.position_constraint_radius };
      position.constraint_region.primitives.push_back(sphere);
      geometry_msgs::msg::Pose sphere_pose;
      sphere_pose.position = target.position;
      sphere_pose.orientation.x = 0.0;
      sphere_pose.orientation.y = 0.0;
      sphere_pose.orientation.z = 0.0;
      // A sphere looks the same from each side, but its pose still needs a valid rotation, so the
      // identity is given.
      sphere_pose.orientation.w = 1.0;
      position.constraint_region.primitive_poses.push_back(sphere_pose);
      position.weight = 1.0;
      goal.position_constraints.push_back(position);

      moveit_msgs::msg::OrientationConstraint orientation;
      orientation.header.frame_id = current_end_effector_pose.header.frame_id;
      orientation.link_name = goal_config.end_effector_link;
      orientation.orientation = target.orientation;
      orientation.absolute_x_axis_tolerance = goal_config.orientation_tolerance_x;
      orientation.absolute_y_axis_tolerance = goal_config.orientation_tolerance_y;
      orientation.absolute_z_axis_tolerance = goal_config.orientation_tolerance_z;
      // Value 0 selects XYZ Euler angles, the same measure withinOrientationTolerances applies to
      // the result. Changing one without the other would reject goals the planner was allowed to
      // pick.
      orientation.parameterization = 0;
      orientation.weight = 1.0;
      goal.orientation_constraints.push_back(orientation);

      // The pose alone leaves the joint solution to the goal sampler, whose
      // IK has a few milliseconds per sample: on a slow machine it more
      // often ends on another branch, e.g. a joint of more than a full turn
      // right at its limit. Windows inside the margin keep every goal state
      // the sampler may return clear of the limits.
      for (const JointWindow& w : jointMarginWindows(group, goal_config.joint_limit_margin_rad))
      {
        moveit_msgs::msg::JointConstraint window;
        window.joint_name = w.name;
        // A joint constraint is a centre with a tolerance on either side, so the window is
        // converted: [-3.04, 2.0] becomes position -0.52 with 2.52 above and below.
        window.position = 0.5 * (w.low + w.high);
        window.tolerance_above = 0.5 * (w.high - w.low);
        window.tolerance_below = window.tolerance_above;
        window.weight = 1.0;
        goal.joint_constraints.push_back(window);
      }
    }
    request.goal_constraints.push_back(goal);
    request.workspace_parameters.header.frame_id = monitor_->getPlanningFrame();
    request.workspace_parameters.min_corner.x = goal_config.workspace_min_x;
    request.workspace_parameters.min_corner.y = goal_config.workspace_min_y;
    request.workspace_parameters.min_corner.z = goal_config.workspace_min_z;
    request.workspace_parameters.max_corner.x = goal_config.workspace_max_x;
    request.workspace_parameters.max_corner.y = goal_config.workspace_max_y;
    request.workspace_parameters.max_corner.z = goal_config.workspace_max_z;
    request_ms = millisSince(stage);

    // 6. Pipeline.
    if (!resource.pipeline)
    {
      RCLCPP_DEBUG(logger, "--- %d th 规划管道未初始化", thread_index);
      return gate("pipeline_not_initialized", 99999);
    }

    // 7. Goal pre-check.
    if (config.enable_goal_precheck)
    {
      // Looks for one goal state that is reachable and free of collision before the planner is
      // started, so a hopeless target costs a few IK calls and not the full planning time.
      stage = Clock::now();
      // Sets the planning mark to the same time as the pre-check mark, so the trace shows no
      // planning bar for an attempt that did not get that far.
      auto precheck_gate = [&](const char* gate_reason, int32_t code) {
        precheck_ms = millisSince(stage);
        result.success = false;
        result.error_code = code;
        result.reject_reason = gate_reason;
        const int64_t t = now_us();
        result.precheck_end_us = t;
        result.ompl_end_us = t;
        result.candidate_end_us = t;
        return finish(gate_reason);
      };
      if (!group)
      {
        precheck_ms = millisSince(stage);
        return gate("precheck_joint_model_group_null", -15);
      }
      moveit::core::RobotState base(*start_state);
      base.update(false);
      // A joint goal is one fixed state, so a second try would give the same answer. A pose can
      // have several joint solutions, and each further try may find another.
      const int tries = is_joint_goal ? 1 : std::max<int32_t>(1, config.goal_precheck_ik_attempts);
      collision_detection::CollisionRequest collision_request;
      collision_request.group_name = group_name_;
      // Contacts are collected only to name the colliding pair in the log; the decision needs just
      // the yes or no. The limit is kept at 1 or more even when contacts are off.
      collision_request.contacts = config.goal_precheck_max_contacts > 0;
      collision_request.max_contacts =
          config.goal_precheck_max_contacts > 0 ? static_cast<size_t>(config.goal_precheck_max_contacts) : 1;
      collision_request.max_contacts_per_pair = 1;
      collision_request.distance = false;
      collision_request.cost = false;
      collision_request.verbose = false;
      bool collided = false;
      bool passed = false;
      collision_detection::CollisionResult retained;
      for (int attempt = 0; attempt < tries && !passed; ++attempt)
      {
        // A fresh copy per try, so a failed or colliding solution does not become the starting
        // point of the next one.
        moveit::core::RobotState candidate(base);
        if (is_joint_goal)
        {
          candidate.setJointGroupPositions(group, joint_goal);
          candidate.update(false);
          // For a joint goal this is final and ends the attempt, while a pose whose IK solution is
          // out of bounds goes on to the next try below.
          if (!candidate.satisfiesBounds(group, 0.0))
            return precheck_gate("target_bounds_violation", -16);
        }
        else
        {
          // The first try starts from the current joints and so tends to find a solution near
          // them. Later tries start at random, since the same start would mostly lead to the same
          // solution.
          if (attempt > 0)
            candidate.setToRandomPositions(group);
          // The validity callback is empty, so IK does not look at collisions; the scene is asked
          // about each solution below.
          if (!candidate.setFromIK(group, target, goal_config.end_effector_link, config.goal_precheck_ik_timeout_sec,
                                   moveit::core::GroupStateValidityCallbackFn(),
                                   kinematics::KinematicsQueryOptions(), kinematics::KinematicsBase::IKCostFn()))
            continue;
          candidate.update(false);
          if (!candidate.satisfiesBounds(group, 0.0))
            continue;
        }
        collision_detection::CollisionResult collision_result;
        // The collision shapes have transforms of their own, which must follow the new joint
        // values before the scene is asked.
        candidate.updateCollisionBodyTransforms();
        scene->checkCollision(collision_request, collision_result, candidate);
        if (!collision_result.collision)
        {
          passed = true;
          break;
        }
        // Keeps the contacts of the first colliding solution for the message; later ones do not
        // replace them.
        if (!collided)
          retained = collision_result;
        collided = true;
      }
      if (!passed)
      {
        // One collision is enough to show that the pose can be reached, so it is reported in
        // preference to missing IK. With five tries, three without a solution and two colliding,
        // the reason is "precheck_goal_state_collision".
        if (collided)
        {
          if (!retained.contacts.empty())
            contact_text = retained.contacts.begin()->first.first + "/" + retained.contacts.begin()->first.second;
          return precheck_gate("precheck_goal_state_collision", -27);
        }
        return precheck_gate("precheck_no_ik_solution", -31);
      }
      precheck_ms = millisSince(stage);
      result.precheck_end_us = now_us();
    }
    else
    {
      RCLCPP_DEBUG(logger, "[Parallel Plan][batch=%zu][core=%d][attempt=%zu] goal precheck disabled", batch_number,
                   thread_index, attempt_index);
    }

    // 8. Planning.
    reason.clear();
    stage = Clock::now();
    planning_interface::MotionPlanResponse response;
    // Blocks until the planner is done, its time is up, or the watcher in _joinWorkers calls
    // terminate() on this pipeline. The return value is not used; the error code in the response
    // decides.
    resource.pipeline->generatePlan(scene, request, response);
    generate_ms = millisSince(stage);
    result.ompl_end_us = now_us();
    planning_end = Clock::now();
    planning_done = true;
    result.error_code = response.error_code_.val;
    // Way out once planning has answered. response_ms counts from the end of planning, so on
    // success it includes the time of the verification stages.
    auto tail = [&]() -> PlanningResult {
      response_ms = millisSince(planning_end);
      result.reject_reason = reason;
      result.candidate_end_us = now_us();
      result.finished = true;
      return finish(reason);
    };
    // A missing trajectory counts as 0 waypoints, so the calls through response.trajectory_
    // further down are reached only when the pointer is set.
    reason = _plannerAnswerRejectReason(result.error_code,
                                        response.trajectory_ ? response.trajectory_->getWayPointCount() : 0);
    if (result.error_code != moveit_msgs::msg::MoveItErrorCodes::SUCCESS)
    {
      RCLCPP_DEBUG(logger, "--- %d th 规划失败, 错误码: %d", thread_index, result.error_code);
      RCLCPP_DEBUG(logger, "--- %d th 错误原因：%s", thread_index, reason.c_str());
      result.success = false;
      return tail();
    }
    RCLCPP_DEBUG(logger, "--- %d th 规划成功", thread_index);
    if (!reason.empty())
    {
      RCLCPP_DEBUG(logger, "--- %d th 规划成功但轨迹为空", thread_index);
      result.success = false;
      return tail();
    }
    response.trajectory_->getRobotTrajectoryMsg(result.plan.trajectory_);
    // The plan keeps the start state that was asked for, so whoever executes it can compare it
    // with where the robot stands.
    result.plan.start_state_ = request.start_state;
    trajectory_points = response.trajectory_->getWayPointCount();

    // 9. Endpoint verification.
    stage = Clock::now();
    // `stage` is captured by reference, so this measures from the latest time stored in it. It
    // must be called before the path verification overwrites that variable.
    auto end_endpoint_stage = [&]() {
      endpoint_verify_ms = millisSince(stage);
      result.endpoint_verify_duration_us = microsSince(stage);
      result.endpoint_verify_end_us = now_us();
    };
    // Rejection after planning. Unlike `gate` it also stores a message with the measured values.
    // The trajectory stays in the result, so a rejected path can still be looked at while success
    // is false.
    auto verify_gate = [&](const char* gate_reason, int32_t code, const std::string& message) {
      result.success = false;
      result.error_code = code;
      result.reject_reason = gate_reason;
      result.error_message = message;
      return finish(gate_reason);
    };
    const auto& planned = result.plan.trajectory_.joint_trajectory;
    if (is_joint_goal)
    {
      // Maps the trajectory's joint names to their positions, so the goal can be compared in the
      // group's order whatever order the planner used. If a name occurred twice, emplace would
      // keep the first.
      std::map<std::string, size_t> index_of;
      for (size_t i = 0; i < planned.joint_names.size(); ++i)
        index_of.emplace(planned.joint_names[i], i);
      double deviation = 0.0;
      std::string error_text;
      bool usable = group && joint_goal.size() == group->getVariableCount() && !planned.points.empty();
      if (!usable)
        error_text = "joint endpoint verify inputs unavailable";
      else
      {
        const auto& last = planned.points.back().positions;
        const auto& names = group->getVariableNames();
        for (size_t i = 0; i < names.size(); ++i)
        {
          const auto it = index_of.find(names[i]);
          if (it == index_of.end() || it->second >= last.size())
          {
            error_text = "final trajectory point missing joint " + names[i];
            usable = false;
            break;
          }
          // A NaN deviation is kept: it must fail the tolerance test below.
          const double d = std::abs(last[it->second] - joint_goal[i]);
          if (!(d <= deviation))
            deviation = d;
        }
      }
      // A tolerance of zero would reject a goal that was reached up to rounding, so at least 1e-6
      // rad is allowed.
      const double tolerance = std::max(config.joint_goal_tolerance, 1e-6);
      // For a joint goal this field carries the joint deviation in radians, although poses use it
      // for metres.
      result.final_position_error_m = deviation;
      end_endpoint_stage();
      if (!usable)
        return verify_gate("endpoint_verify_error", -14,
                           error_text.empty() ? std::string("joint endpoint verify failed") : error_text);
      if (!(deviation <= tolerance))
        return verify_gate("endpoint_verify_failed", -14,
                           "final point misses joint target: " + formatFixed(deviation, 4) + " rad");
    }
    else if (config.verify_final_pose)
    {
      std::string error_text;
      bool orientation_within = false;
      // The worker's snapshot of the current state gives the joints outside
      // the group: asking the monitor would send a request to move_group and
      // hold the scene lock exclusively for every success of the batch.
      const bool computed = _computeFinalPoseErrors(planned, target, goal_config, start_state.get(),
                                                    result.final_position_error_m,
                                                    result.final_orientation_error_rad, error_text,
                                                    &orientation_within);
      end_endpoint_stage();
      if (!computed)
        return verify_gate("final_pose_verify_failed", -14, error_text);
      // The end is judged by the goal region the planner was given. A NaN
      // error is no proof of a pose within tolerance.
      if (!(result.final_position_error_m <= goal_config.position_constraint_radius) || !orientation_within)
        return verify_gate("final_pose_out_of_tolerance", -14,
                           "final pose outside tolerance: pos=" + formatFixed(result.final_position_error_m, 4) +
                               " ori=" + formatFixed(result.final_orientation_error_rad, 4));
    }

    // 10. Worker-side path verification.
    if (config.post_path_verify_enabled && config.post_path_verify_max_joint_step_rad > 1e-9)
    {
      // The scene is the one that was planned in, so this tests the path at a finer step and not
      // against newer obstacles.
      stage = Clock::now();
      std::vector<std::string> names;
      if (group)
        names = group->getVariableNames();
      int sampled = 0;
      std::string error_text;
      const bool valid = _verifyJointTrajectoryAgainstScene(planned, scene, group, names,
                                                            config.post_path_verify_max_joint_step_rad, sampled,
                                                            error_text);
      path_verify_ms = millisSince(stage);
      result.worker_path_verify_duration_us = microsSince(stage);
      result.worker_path_verify_end_us = now_us();
      result.worker_path_verify_sampled_states = sampled;
      // The code is the one for an invalid plan and not a final failure for a joint target, so the
      // target may be tried again; another random path may pass.
      if (!valid)
        return verify_gate("post_path_verify_collision", -2, error_text);
    }

    // 11. Success and losses.
    result.success = true;
    // The position and orientation losses take their meaning from the goal type and the
    // configuration. These are the same for a whole batch, so its results stay comparable.
    if (is_joint_goal)
    {
      // A joint goal was reached within its tolerance, so the ranking is left to joint travel and
      // smoothness.
      result.position_loss = 0.0;
      result.orientation_loss = 0.0;
    }
    else if (config.verify_final_pose)
    {
      // The verified errors at the end of the path: candidates that hit their target more closely
      // rank higher.
      result.position_loss = result.final_position_error_m;
      result.orientation_loss = result.final_orientation_error_rad;
    }
    else
    {
      // Without verification there are no measured errors. The losses then describe the target
      // itself: how far it is from the current end-effector pose and how far its z axis is from
      // pointing down.
      result.position_loss = _computePositionLoss(current_end_effector_pose.pose, target);
      result.orientation_loss = _computeOrientationLoss(target);
    }
    moveit_msgs::msg::RobotTrajectory loss_trajectory;
    response.trajectory_->getRobotTrajectoryMsg(loss_trajectory);
    result.joint_loss = _computeJointLoss(start_joint_values, loss_trajectory);
    result.smoothness_loss = _computeSmoothnessLoss(loss_trajectory);
    return tail();
  }
  catch (const std::exception& e)
  {
    // An exception leaving a worker thread would end the whole process, so it becomes a failed
    // result here. Its message serves as the reason, which the ranking counts under gate 3 unless
    // it equals one of the known texts.
    RCLCPP_DEBUG(logger, "管道规划异常: %s", e.what());
    (void)planning_done;
    result.success = false;
    result.error_code = 99999;
    reason = e.what();
    result.reject_reason = reason;
    result.candidate_end_us = now_us();
    result.finished = true;
    return finish(reason);
  }
}

// ===========================================================================
// Batches

namespace
{
// Per-worker copies of what an attempt reads of the current state, so that
// workers share no mutable MoveIt object.
struct WorkerInputs
{
  // Not only read: an attempt clamps this state to the joint limits, which is one more reason for
  // a copy per worker.
  std::shared_ptr<moveit::core::RobotState> state;
  geometry_msgs::msg::PoseStamped end_effector_pose;
  std::vector<double> joint_values;
};

// Progress of one joint target, changed under the queue lock once the workers run. `scheduled`
// counts attempts ever queued and bounds the retries. `in_flight` goes up when a task is queued,
// not when it starts, so it includes the waiting ones. `done` is set by a success or a final
// failure and stops further retries.
struct JointTargetState
{
  int32_t scheduled = 0;
  int32_t completed = 0;
  int32_t in_flight = 0;
  bool done = false;
};

// Start barrier: no worker takes a task before all have arrived. `expected`
// drops when a thread could not be started, so that the others go on.
void waitAtStartBarrier(std::atomic<size_t>& started, const std::atomic<size_t>& expected)
{
  // The atomic add makes the arrival visible to the other workers. `expected` is read again on
  // each turn, because it can fall while they wait.
  started.fetch_add(1);
  while (started.load() < expected.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Starts `count` threads running body(w); returns how many were started.
// A thread that cannot be started lowers the barrier's count instead of
// leaving the started ones waiting for it.
template <typename Body>
std::vector<std::thread> startWorkers(size_t count, std::atomic<size_t>& expected, const rclcpp::Logger& logger,
                                      const Body& body)
{
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t w = 0; w < count; ++w)
  {
    try
    {
      // The body is copied into the thread, but the lambdas passed in hold references to the
      // batch's locals. The batch has to join the threads before it returns.
      threads.emplace_back(body, w);
    }
    catch (const std::system_error& e)
    {
      RCLCPP_ERROR(logger, "[Parallel Plan] cannot start worker %zu of %zu: %s", w, count, e.what());
      // If the sixth of eight threads fails to start, the count falls to 5 and the five waiting
      // workers go on. No further start is tried, and the tasks are shared among those that run.
      expected.store(threads.size());
      break;
    }
  }
  return threads;
}

std::string lowered(std::string text)
{
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

std::vector<ParallelPlanner::PlanningTask> ParallelPlanner::_buildCandidatePlanningTasks(
    const std::vector<geometry_msgs::msg::Pose>& targets, const moveit::core::RobotState& state,
    std::shared_ptr<planning_scene::PlanningScene> scene, const PlannerConfig& config,
    const GoalConstraintConfig& constraints) const
{
  // With a pose strategy a target becomes one task without a joint goal. With a joint strategy it
  // is solved by IK first and yields one task per accepted solution, or none. The joint solutions
  // go through the same windows and tolerances as the pose constraints, so both ways accept the
  // same goals.
  std::vector<PlanningTask> tasks;
  const std::string strategy = lowered(config.planning_strategy);
  if (strategy != "ik_joint_goal" && strategy != "joint_goal")
  {
    // The empty joint goal tells _planWithPipeline to plan with pose constraints.
    tasks.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i)
    {
      PlanningTask task;
      task.target_pose = targets[i];
      task.candidate_index = i;
      tasks.push_back(std::move(task));
    }
    return tasks;
  }
  // No tasks can be built, and the empty list makes the caller log it and return without planning.
  if (!robot_model_ || !robot_model_->hasJointModelGroup(group_name_) || !scene)
    return tasks;
  const moveit::core::JointModelGroup* group = robot_model_->getJointModelGroup(group_name_);
  const int32_t wanted = std::max<int32_t>(1, config.ik_goal_solutions_per_pose);
  // The number of tries is at least the number of solutions wanted. With 2 wanted and a limit of
  // 10, the loop ends at the second solution or after the tenth try.
  const int32_t limit = std::max<int32_t>(wanted, config.ik_goal_max_attempts_per_pose);
  const std::vector<JointWindow> windows = jointMarginWindows(group, constraints.joint_limit_margin_rad);
  for (size_t i = 0; i < targets.size(); ++i)
  {
    const geometry_msgs::msg::Pose& target = targets[i];
    int32_t found = 0;
    for (int32_t k = 0;; ++k)
    {
      // Starts from the current state each time; from the second try on, the group's joints are
      // randomised to reach other solution branches.
      moveit::core::RobotState copy(state);
      if (k > 0)
        copy.setToRandomPositions(group);
      if (copy.setFromIK(group, target, constraints.end_effector_link, config.ik_goal_timeout_sec,
                         moveit::core::GroupStateValidityCallbackFn(), kinematics::KinematicsQueryOptions(),
                         kinematics::KinematicsBase::IKCostFn()))
      {
        copy.update();
        if (copy.satisfiesBounds(group) && withinJointWindows(copy, windows))
        {
          const moveit::core::LinkModel* link = copy.getRobotModel()->getLinkModel(constraints.end_effector_link);
          if (!link)
            throw moveit::Exception("Invalid link");
          const Eigen::Isometry3d& transform = copy.getGlobalLinkTransform(link);
          const Eigen::Vector3d target_position(target.position.x, target.position.y, target.position.z);
          const double position_error = (transform.translation() - target_position).norm();
          // The solver has its own idea of close enough, so its solution is measured against the
          // batch's tolerances.
          if (position_error <= constraints.position_constraint_radius &&
              withinOrientationTolerances(Eigen::Quaterniond(transform.rotation()), target.orientation, constraints))
          {
            collision_detection::CollisionRequest request;
            request.group_name = group_name_;
            collision_detection::CollisionResult collision;
            copy.updateCollisionBodyTransforms();
            scene->checkCollision(request, collision, copy);
            if (!collision.collision)
            {
              PlanningTask task;
              task.target_pose = target;
              // The values are in the group's variable order, which the joint goal branch of
              // _planWithPipeline expects.
              copy.copyJointGroupPositions(group, task.joint_goal);
              // Several solutions of a pose share its index, so a result can be traced back to the
              // target the caller passed. Solutions are not compared with each other, so two tries
              // with the same outcome give two tasks.
              task.candidate_index = i;
              tasks.push_back(std::move(task));
              ++found;
            }
          }
        }
      }
      // The test stands at the end, so each target gets at least one try.
      if (!(found < wanted && k + 1 < limit))
        break;
    }
  }
  return tasks;
}

// Waits for the running batch to end and takes its place. False means that the caller gave up, in
// which case the gate was not taken and leave() must not be called for it.
bool ParallelPlanner::BatchGate::enter(const std::function<bool()>& give_up)
{
  std::unique_lock<std::mutex> lock(mutex_);
  while (busy_)
  {
    if (give_up)
    {
      // The predicate may be slow or take locks of its own: not under ours.
      lock.unlock();
      const bool stop = give_up();
      lock.lock();
      // The gate may have become free while the predicate ran. It is then taken even if the
      // predicate asked to stop, so the caller has to check for a stop again before planning.
      if (!busy_)
        break;
      if (stop)
        return false;
      // A limited wait, because nothing signals a change of the predicate; it is asked again after
      // at most one slice or when a batch ends.
      cv_.wait_for(lock, kBatchWaitSlice);
    }
    else
    {
      cv_.wait(lock, [this] { return !busy_; });
    }
  }
  // Set under the same lock as the test above, so of several callers woken together one gets the
  // turn and the others wait on. There is no first-come order among them.
  busy_ = true;
  return true;
}

void ParallelPlanner::BatchGate::leave()
{
  {
    // The flag changes under the lock, so a waiter cannot test it and then miss the notification.
    // The lock is released first so that a woken thread does not run straight into it.
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  cv_.notify_all();
}

// Returns at once without waiting for the batch. The workers see the flag before taking their next
// task, and the watcher terminates the attempts in flight at its next look. As long as the flag is
// set, a new batch returns empty.
void ParallelPlanner::stopPlanning()
{
  stop_requested_ = true;
}

void ParallelPlanner::_joinWorkers(std::vector<std::thread>& threads, const std::function<bool()>& should_stop)
{
  // A watcher looks at the stop every slice while the workers run and, once
  // it holds, tells their attempts in flight to end, again every slice: an
  // attempt whose planner starts just after a call to terminate() does not
  // see that call. Worker w plans on pool entry w, which no one replaces
  // during a batch.
  std::mutex mutex;
  std::condition_variable cv;
  bool joined = false;
  // Pool entries beyond the started threads are idle, so they are not terminated.
  const size_t used = std::min(threads.size(), thread_resources_.size());
  std::thread watcher;
  try
  {
    watcher = std::thread([&]() {
      std::unique_lock<std::mutex> lock(mutex);
      while (!joined)
      {
        // The predicate may be slow, so the lock is not held while it runs; otherwise the final
        // hand-over below would have to wait for it.
        lock.unlock();
        bool stop = false;
        try
        {
          // The predicate comes from the caller. An exception from it would end the process if it
          // left this thread, so it is taken as "do not stop" and asked again a slice later.
          stop = should_stop();
        }
        catch (...)
        {
          stop = false;
        }
        if (stop)
          for (size_t w = 0; w < used; ++w)
            if (const auto& pipeline = thread_resources_[w].pipeline)
              pipeline->terminate();
        lock.lock();
        // `joined` can have been set while the lock was released. Without this second look the
        // notification would be missed and the watcher would sleep for a full slice.
        if (!joined)
          cv.wait_for(lock, kBatchWaitSlice);
      }
    });
  }
  catch (const std::system_error& e)
  {
    // Without the watcher, a stopped batch still starts no new attempt; the
    // attempts in flight run to their time limit.
    RCLCPP_WARN(_getLogger(), "[Parallel Plan] no stop watcher for this batch: %s", e.what());
  }
  // The workers are joined before the watcher is told to end, so a stop that comes late can still
  // reach the attempts running then.
  for (auto& thread : threads)
    thread.join();
  {
    // Setting the flag under the lock closes the gap between the watcher's test and its wait. The
    // watcher refers to locals of this function, so it must be joined before they go away.
    std::lock_guard<std::mutex> lock(mutex);
    joined = true;
  }
  cv.notify_all();
  if (watcher.joinable())
    watcher.join();
}

// Runs one batch of pose targets from the gate to the ranked results. Where it cannot plan
// (stopped, canceled, no targets, failed warm-up, no tasks) it returns an empty result and leaves
// `trace` as it was.
ParallelPlanner::RankedResults ParallelPlanner::_planToCandidatePosesInternal(
    const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights& weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, const std::function<bool()>& is_canceled)
{
  const auto stop = [this, &is_canceled]() { return stop_requested_.load() || (is_canceled && is_canceled()); };
  // An earlier batch may run for minutes: a caller that gives up meanwhile
  // (or a planner that stops) does not wait for it.
  const BatchTurn turn(batch_gate_, stop);
  // Holding the turn is not enough: the stop may have been requested while the gate was being
  // taken.
  if (!turn.held() || stop_requested_.load())
  {
    RCLCPP_INFO(_getLogger(), "[Parallel Plan] %s", stop_requested_.load() ? "planning has stopped; no batch is run" :
                                                                            "canceled while waiting for an earlier "
                                                                            "batch to end");
    return RankedResults();
  }
  const rclcpp::Logger logger = _getLogger();
  // Numbered after the gate, so a call that gave up waiting uses no batch number.
  const size_t batch_number = static_cast<size_t>(++batch_counter_);
  if (targets.empty())
  {
    RCLCPP_WARN(logger, "[Parallel Plan][batch=%zu] target pose list is empty", batch_number);
    return RankedResults();
  }
  // More workers than targets would find nothing to do. A thread limit below 1 counts as 1, which
  // also keeps the conversion to an unsigned type from yielding a huge number.
  size_t worker_count =
      std::min(static_cast<size_t>(std::max<int32_t>(1, config.max_concurrent_threads)), targets.size());
  // The pool is built here only if it is empty. A later batch that allows more threads does not
  // enlarge it: with 2 entries and a limit of 8, two workers run.
  if (!warmed_up_ || thread_resources_.empty())
  {
    RCLCPP_DEBUG(logger, "首次规划，执行预热...");
    if (!_warmup(worker_count) || thread_resources_.empty())
    {
      RCLCPP_ERROR(logger, "[Parallel Plan][batch=%zu] warmup failed", batch_number);
      return RankedResults();
    }
  }
  // Worker w uses pool entry w: never more workers than the pool holds.
  worker_count = std::min(worker_count, thread_resources_.size());

  logPlannerSection(logger, "Planning");
  logPlannerFields(logger, { { "batch", std::to_string(batch_number) },
                             { "planner", config.planner_id },
                             { "cores", std::to_string(worker_count) },
                             { "attempts", std::to_string(config.num_planning_attempts) },
                             { "candidates", std::to_string(targets.size()) },
                             { "time limit", formatFixed(config.planning_time, 3) + "s" },
                             { "precheck", config.enable_goal_precheck ? "enabled" : "disabled" },
                             { "first target", formatPosition(targets.front()) },
                             { "last target", formatPosition(targets.back()) } });
  RCLCPP_DEBUG(logger,
               "[Parallel Plan][batch=%zu] start candidates=%zu cores=%zu planner=%s time=%.3fs attempts=%d first=%s "
               "last=%s goal_precheck=%s",
               batch_number, targets.size(), worker_count, config.planner_id.c_str(), config.planning_time,
               config.num_planning_attempts, formatPosition(targets.front()).c_str(),
               formatPosition(targets.back()).c_str(), boolText(config.enable_goal_precheck).c_str());
  RCLCPP_DEBUG(logger,
               "[Parallel Plan][batch=%zu] config position_radius=%.4f orientation_tol=(%.4f, %.4f, %.4f) "
               "ik_attempts=%d ik_timeout=%.3fs max_contacts=%d",
               batch_number, constraints.position_constraint_radius, constraints.orientation_tolerance_x,
               constraints.orientation_tolerance_y, constraints.orientation_tolerance_z,
               config.goal_precheck_ik_attempts, config.goal_precheck_ik_timeout_sec,
               config.goal_precheck_max_contacts);

  // Read once for the whole batch, so the attempts share one start state even if the robot moves
  // meanwhile, and their losses can be compared.
  const moveit::core::RobotState robot_state = monitor_->getRobotState();
  const geometry_msgs::msg::PoseStamped end_effector_pose = monitor_->getEndEffectorPoseStamped();
  const std::vector<double> joint_values = monitor_->getCurrentJointValues();
  // Used for building the joint goals only; each attempt takes a scene copy of its own.
  std::shared_ptr<planning_scene::PlanningScene> scene = monitor_->getPlanningSceneCopy();

  const std::vector<PlanningTask> tasks =
      _buildCandidatePlanningTasks(targets, robot_state, scene, config, constraints);
  if (tasks.empty())
  {
    RCLCPP_WARN(logger, "[Parallel Plan][batch=%zu] no planning tasks after strategy=%s candidate_count=%zu",
                batch_number, config.planning_strategy.c_str(), targets.size());
    return RankedResults();
  }
  // IK can leave fewer tasks than there were targets, and a worker without a task would only add
  // to the idle time in the utilisation.
  worker_count = std::min(worker_count, tasks.size());

  std::vector<WorkerInputs> inputs(worker_count);
  for (auto& input : inputs)
  {
    input.state = std::make_shared<moveit::core::RobotState>(robot_state);
    input.end_effector_pose = end_effector_pose;
    input.joint_values = joint_values;
  }
  // Each worker appends to its own list, so no lock is needed. The lists are joined one after
  // another when the threads have ended, which leaves the results grouped by worker.
  std::vector<std::vector<PlanningResult>> worker_results(worker_count);
  std::atomic<size_t> next_task{ 0 };
  std::atomic<size_t> attempt_counter{ 0 };
  std::atomic<size_t> winners{ 0 };
  std::atomic<size_t> started_workers{ 0 };
  std::atomic<size_t> expected_workers{ worker_count };
  const bool fast = config.fast_mode;
  // A limit of 0 is read as 1; otherwise the fast mode would be over before the first attempt.
  const size_t max_winners = config.fast_mode_max_winners == 0 ? 1 : static_cast<size_t>(config.fast_mode_max_winners);

  const Clock::time_point batch_start = Clock::now();
  auto body = [&](size_t w) {
    waitAtStartBarrier(started_workers, expected_workers);
    for (;;)
    {
      // Looks only before taking a task. Attempts already running are finished and counted, so a
      // limit of one winner with four workers can still end with four successes.
      if ((fast && winners.load() >= max_winners) || stop())
        return;
      // The atomic step hands out each index once. It may run past the end, as workers add 1 once
      // more before they leave, hence the comparison that follows.
      const size_t i = next_task.fetch_add(1);
      if (i >= tasks.size())
        return;
      const size_t n = attempt_counter.fetch_add(1);
      PlanningResult result = _planWithPipeline(
          thread_resources_[w], tasks[i].target_pose, tasks[i].joint_goal, inputs[w].state,
          inputs[w].end_effector_pose, inputs[w].joint_values, static_cast<int>(w), batch_number, n + 1, config,
          constraints, batch_start);
      result.candidate_index = tasks[i].candidate_index;
      // Read before the result is moved away in the next step.
      const bool success = result.success;
      worker_results[w].push_back(std::move(result));
      if (fast && success)
        winners.fetch_add(1);
    }
  };
  std::vector<std::thread> threads = startWorkers(worker_count, expected_workers, logger, body);
  _joinWorkers(threads, stop);
  // The number of threads that really started, since that is the worker time the utilisation is
  // measured against.
  const size_t used_workers = threads.size();

  std::vector<PlanningResult> all;
  for (auto& list : worker_results)
    for (auto& r : list)
      all.push_back(std::move(r));
  const Clock::time_point batch_end = Clock::now();
  const long duration_ms = millisSince(batch_start, batch_end);
  const long duration_us = static_cast<long>(microsSince(batch_start, batch_end));

  RankedResults ranked = _evaluateAndRankResults(std::move(all), weights, used_workers, duration_us);
  const BatchStats& stats = ranked.stats;
  const size_t result_count = ranked.all_results.size();
  const std::string gate_rows[5] = { std::to_string(stats.gate0_scene), std::to_string(stats.gate1_ik),
                                     std::to_string(stats.gate2_collision), std::to_string(stats.gate3_ompl),
                                     std::to_string(stats.gate4_verify) };
  const std::string task_ms = "avg=" + formatFixed(stats.task_ms_avg, 1) + ", min=" + formatFixed(stats.task_ms_min, 1) +
                              ", max=" + formatFixed(stats.task_ms_max, 1);
  const std::string verify_ms = "endpoint_avg=" + formatFixed(stats.endpoint_verify_ms_avg, 1) +
                                ", path_avg=" + formatFixed(stats.worker_path_verify_ms_avg, 1) +
                                ", path_max=" + formatFixed(stats.worker_path_verify_ms_max, 1);
  const std::string max_winners_text = fast ? std::to_string(max_winners) : "-";
  const std::string finals_text = fast ? boolText(config.fast_mode_waiting_for_finals) : "-";
  logPlannerSection(logger, "Planning Result");
  if (!ranked.successful_results.empty())
  {
    // The list is sorted by total loss, so its first entry is the selected one. The log shows its
    // index from 1 as "#" and from 0 as "index".
    const PlanningResult& best = ranked.successful_results.front();
    logPlannerFields(
        logger,
        { { "status", fast ? "OK (fast)" : "OK" },
          { "duration", std::to_string(duration_ms) + "ms" },
          { "success", std::to_string(stats.success_count) + "/" + std::to_string(result_count) },
          { "gate0_scene", gate_rows[0] },
          { "gate1_ik", gate_rows[1] },
          { "gate2_coll", gate_rows[2] },
          { "gate3_ompl", gate_rows[3] },
          { "gate4_verify", gate_rows[4] },
          { "max winners", max_winners_text },
          { "waiting finals", finals_text },
          { "task_ms", task_ms },
          { "verify_ms", verify_ms },
          { "utilization", formatFixed(stats.utilization_pct, 1) + "%" },
          { "selected", "#" + std::to_string(best.candidate_index + 1) + " (index=" +
                            std::to_string(best.candidate_index) + ")" },
          { "planner", config.planner_id },
          { "best loss", formatFixed(best.total_loss, 4) },
          { "loss", "pos=" + formatFixed(best.position_loss, 4) + ", joint=" + formatFixed(best.joint_loss, 4) +
                        ", ori=" + formatFixed(best.orientation_loss, 4) +
                        ", smooth=" + formatFixed(best.smoothness_loss, 4) } });
    RCLCPP_DEBUG(logger,
                 "[Parallel Plan][batch=%zu] done success=%zu/%zu duration=%ldms mode=%s "
                 "gate={scene:%zu,ik:%zu,coll:%zu,ompl:%zu,verify:%zu} utilization=%.1f%% "
                 "task_ms={avg:%.1f,min:%.1f,max:%.1f} verify_ms={endpoint_avg:%.1f,path_avg:%.1f,path_max:%.1f} "
                 "planner=%s best_candidate=%zu best_loss=%.4f loss={pos:%.4f,joint:%.4f,ori:%.4f,smooth:%.4f}",
                 batch_number, static_cast<size_t>(stats.success_count), result_count, duration_ms,
                 fast ? "fast" : "default", static_cast<size_t>(stats.gate0_scene),
                 static_cast<size_t>(stats.gate1_ik), static_cast<size_t>(stats.gate2_collision),
                 static_cast<size_t>(stats.gate3_ompl), static_cast<size_t>(stats.gate4_verify),
                 stats.utilization_pct, stats.task_ms_avg, stats.task_ms_min, stats.task_ms_max,
                 stats.endpoint_verify_ms_avg, stats.worker_path_verify_ms_avg, stats.worker_path_verify_ms_max,
                 config.planner_id.c_str(), static_cast<size_t>(best.candidate_index), best.total_loss,
                 best.position_loss, best.joint_loss, best.orientation_loss, best.smoothness_loss);
  }
  else
  {
    logPlannerFields(logger, { { "status", fast ? "FAIL (fast)" : "FAIL" },
                               { "duration", std::to_string(duration_ms) + "ms" },
                               { "success", "0/" + std::to_string(result_count) },
                               { "gate0_scene", gate_rows[0] },
                               { "gate1_ik", gate_rows[1] },
                               { "gate2_coll", gate_rows[2] },
                               { "gate3_ompl", gate_rows[3] },
                               { "gate4_verify", gate_rows[4] },
                               { "max winners", max_winners_text },
                               { "waiting finals", finals_text },
                               { "task_ms", task_ms },
                               { "verify_ms", verify_ms },
                               { "utilization", formatFixed(stats.utilization_pct, 1) + "%" },
                               { "planner", config.planner_id } });
    RCLCPP_DEBUG(logger,
                 "[Parallel Plan][batch=%zu] done success=0/%zu duration=%ldms mode=%s "
                 "gate={scene:%zu,ik:%zu,coll:%zu,ompl:%zu,verify:%zu} utilization=%.1f%% planner=%s",
                 batch_number, result_count, duration_ms, fast ? "fast" : "default",
                 static_cast<size_t>(stats.gate0_scene), static_cast<size_t>(stats.gate1_ik),
                 static_cast<size_t>(stats.gate2_collision), static_cast<size_t>(stats.gate3_ompl),
                 static_cast<size_t>(stats.gate4_verify), stats.utilization_pct, config.planner_id.c_str());
  }
  // Built only on request, as it walks over all results once more.
  if (trace)
    *trace = _buildChromeTraceJson(ranked.all_results, batch_number, duration_us);
  return ranked;
}

// Runs one batch of joint targets. It differs from the pose batch in its tasks: they sit in a
// queue that grows while the workers run, because a failed target is queued again until its
// attempts are used up or the failure is final.
ParallelPlanner::RankedResults ParallelPlanner::_planToJointTargetsInternal(
    const std::vector<std::vector<double>>& targets, const LossWeights& weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, const std::function<bool()>& is_canceled)
{
  const auto stop = [this, &is_canceled]() { return stop_requested_.load() || (is_canceled && is_canceled()); };
  const auto canceled = stop;
  // An earlier batch may run for minutes: a caller that gives up meanwhile
  // (or a planner that stops) does not wait for it.
  const BatchTurn turn(batch_gate_, stop);
  if (!turn.held() || stop_requested_.load())
  {
    RCLCPP_INFO(_getLogger(), "[Parallel Joint Plan] %s",
                stop_requested_.load() ? "planning has stopped; no batch is run" :
                                         "canceled while waiting for an earlier batch to end");
    return RankedResults();
  }
  const rclcpp::Logger logger = _getLogger();
  const size_t batch_number = static_cast<size_t>(++batch_counter_);
  if (targets.empty())
  {
    RCLCPP_WARN(logger, "[Parallel Joint Plan][batch=%zu] joint target list is empty", batch_number);
    return RankedResults();
  }
  const moveit::core::JointModelGroup* group =
      robot_model_ && robot_model_->hasJointModelGroup(group_name_) ? robot_model_->getJointModelGroup(group_name_) :
                                                                       nullptr;
  // Without the group there is neither a joint count to check the targets against nor an order for
  // their values.
  if (!group || group->getVariableCount() == 0)
  {
    RCLCPP_WARN(logger, "[Parallel Joint Plan][batch=%zu] joint model group unavailable", batch_number);
    return RankedResults();
  }
  const size_t variable_count = group->getVariableCount();
  // The targets are checked before planning starts, and one bad entry rejects the whole batch, so
  // the caller does not get results for only part of the list.
  for (size_t i = 0; i < targets.size(); ++i)
  {
    if (targets[i].size() != variable_count)
    {
      RCLCPP_WARN(logger, "[Parallel Joint Plan][batch=%zu] target %zu has %zu joints, expected %zu", batch_number,
                  i, targets[i].size(), variable_count);
      return RankedResults();
    }
    for (size_t j = 0; j < variable_count; ++j)
    {
      if (!std::isfinite(targets[i][j]))
      {
        RCLCPP_WARN(logger, "[Parallel Joint Plan][batch=%zu] target %zu has a non-finite value at joint %zu",
                    batch_number, i, j);
        return RankedResults();
      }
    }
  }
  const int32_t per_target_parallel = std::max<int32_t>(1, config.max_parallel_attempts_per_target);
  // At most `per_target_parallel` attempts per target are queued or running at once, so more
  // workers would idle. Three targets with two each need 6 workers, even if 8 are allowed.
  size_t worker_count = std::min(static_cast<size_t>(std::max<int32_t>(1, config.max_concurrent_threads)),
                                 targets.size() * static_cast<size_t>(per_target_parallel));
  if (!warmed_up_ || thread_resources_.empty())
  {
    RCLCPP_DEBUG(logger, "首次 joint parallel 规划，执行预热...");
    if (!_warmup(worker_count) || thread_resources_.empty())
    {
      RCLCPP_ERROR(logger, "[Parallel Joint Plan][batch=%zu] warmup failed", batch_number);
      return RankedResults();
    }
  }
  // The pool may be smaller than the number wanted, as it is not enlarged once filled, and worker
  // w needs pool entry w.
  worker_count = std::min(worker_count, thread_resources_.size());
  const int32_t per_target_attempts = std::max<int32_t>(1, config.max_attempts_per_target);
  const bool fast = config.fast_mode;
  const size_t max_winners = config.fast_mode_max_winners == 0 ? 1 : static_cast<size_t>(config.fast_mode_max_winners);
  const std::string max_winners_text = fast ? std::to_string(max_winners) : "-";
  const std::string finals_text = fast ? boolText(config.fast_mode_waiting_for_finals) : "-";

  logPlannerSection(logger, "Joint Planning");
  logPlannerFields(logger, { { "batch", std::to_string(batch_number) },
                             { "planner", config.planner_id },
                             { "cores", std::to_string(worker_count) },
                             { "targets", std::to_string(targets.size()) },
                             { "max attempts/target", std::to_string(per_target_attempts) },
                             { "max parallel/target", std::to_string(per_target_parallel) },
                             { "time limit", formatFixed(config.planning_time, 3) + "s" },
                             { "mode", fast ? "fast" : "default" },
                             { "max winners", max_winners_text },
                             { "waiting finals", finals_text } });

  const moveit::core::RobotState robot_state = monitor_->getRobotState();
  const geometry_msgs::msg::PoseStamped end_effector_pose = monitor_->getEndEffectorPoseStamped();
  const std::vector<double> joint_values = monitor_->getCurrentJointValues();
  std::vector<WorkerInputs> inputs(worker_count);
  for (auto& input : inputs)
  {
    input.state = std::make_shared<moveit::core::RobotState>(robot_state);
    input.end_effector_pose = end_effector_pose;
    input.joint_values = joint_values;
  }

  std::vector<JointTargetState> target_states(targets.size());
  std::deque<PlanningTask> task_queue;
  std::mutex queue_mutex;
  // A target does not start with more tasks than it has attempts: with 4 in parallel and a limit
  // of 3, three are queued.
  const int32_t initial = std::min(per_target_parallel, per_target_attempts);
  // Adds one attempt and keeps the counters in step with the queue. Once the workers run, the
  // caller must hold queue_mutex; the first filling below happens before they exist. The pose of
  // the task stays at its default, as a joint goal does not use it.
  auto queue_task = [&](size_t i) {
    PlanningTask task;
    task.joint_goal = targets[i];
    task.candidate_index = i;
    task_queue.push_back(std::move(task));
    ++target_states[i].scheduled;
    ++target_states[i].in_flight;
  };
  for (size_t i = 0; i < targets.size(); ++i)
    for (int32_t k = 0; k < initial; ++k)
      queue_task(i);

  // Shared by the workers and filled in the order in which attempts end.
  std::vector<PlanningResult> results;
  std::mutex results_mutex;
  std::atomic<size_t> attempt_counter{ 0 };
  std::atomic<size_t> winners{ 0 };
  std::atomic<size_t> started_workers{ 0 };
  std::atomic<size_t> expected_workers{ worker_count };

  const Clock::time_point batch_start = Clock::now();
  auto body = [&](size_t w) {
    waitAtStartBarrier(started_workers, expected_workers);
    for (;;)
    {
      PlanningTask task;
      // Asked outside the queue lock, because the predicate belongs to the caller and may take its
      // time.
      if (canceled())
        return;
      {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // A worker leaves when the queue is empty even though others are still running. That loses
        // no retry: the worker that queues one comes back here itself and finds it.
        if ((fast && winners.load() >= max_winners) || task_queue.empty())
          return;
        task = std::move(task_queue.front());
        task_queue.pop_front();
      }
      const size_t n = attempt_counter.fetch_add(1);
      PlanningResult result = _planWithPipeline(thread_resources_[w], task.target_pose, task.joint_goal,
                                                inputs[w].state, inputs[w].end_effector_pose, inputs[w].joint_values,
                                                static_cast<int>(w), batch_number, n + 1, config, constraints,
                                                batch_start);
      result.candidate_index = task.candidate_index;
      // Both outcomes are worked out before the result is moved into the shared list.
      const bool success = result.success;
      const bool final_failure = !success && isFinalJointTargetFailure(result);
      {
        // The two locks are taken one after the other and not together, so there is no lock order
        // to keep. From the second one on, the counters and the queue change as one step.
        std::lock_guard<std::mutex> lock(results_mutex);
        results.push_back(std::move(result));
      }
      std::lock_guard<std::mutex> lock(queue_mutex);
      JointTargetState& state = target_states[task.candidate_index];
      state.in_flight = std::max(0, state.in_flight - 1);
      ++state.completed;
      if (success)
      {
        // Stops further retries of this target. Attempts already queued or running are not
        // withdrawn, so a target can have more than one success.
        state.done = true;
        if (fast)
          winners.fetch_add(1);
      }
      else if (final_failure)
      {
        // The same goal would fail again, so the remaining attempts are not used.
        state.done = true;
      }
      else if (!state.done && (!fast || winners.load() < max_winners) && state.scheduled < per_target_attempts &&
               state.in_flight < per_target_parallel)
      {
        // One failure queues one new attempt, which keeps the number in flight steady. With 5
        // attempts allowed and 2 in parallel, two start at once and the next three failures each
        // add one. The new task goes to the back, so other targets get their turn first.
        queue_task(task.candidate_index);
      }
    }
  };
  std::vector<std::thread> threads = startWorkers(worker_count, expected_workers, logger, body);
  _joinWorkers(threads, stop);
  const size_t used_workers = threads.size();
  const Clock::time_point batch_end = Clock::now();
  const long duration_ms = millisSince(batch_start, batch_end);
  const long duration_us = static_cast<long>(microsSince(batch_start, batch_end));

  RankedResults ranked = _evaluateAndRankResults(std::move(results), weights, used_workers, duration_us);
  const BatchStats& stats = ranked.stats;
  const bool ok = stats.success_count > 0;
  logPlannerSection(logger, "Joint Planning Result");
  logPlannerFields(
      logger,
      { { "status", ok ? (fast ? "OK (fast)" : "OK") : (fast ? "FAIL (fast)" : "FAIL") },
        { "duration", std::to_string(duration_ms) + "ms" },
        { "success", std::to_string(stats.success_count) + "/" + std::to_string(ranked.all_results.size()) },
        { "gate0_scene", std::to_string(stats.gate0_scene) },
        { "gate1_ik", std::to_string(stats.gate1_ik) },
        { "gate2_coll", std::to_string(stats.gate2_collision) },
        { "gate3_ompl", std::to_string(stats.gate3_ompl) },
        { "gate4_verify", std::to_string(stats.gate4_verify) },
        { "task_ms", "avg=" + formatFixed(stats.task_ms_avg, 1) + ", min=" + formatFixed(stats.task_ms_min, 1) +
                         ", max=" + formatFixed(stats.task_ms_max, 1) },
        { "verify_ms", "endpoint_avg=" + formatFixed(stats.endpoint_verify_ms_avg, 1) +
                           ", path_avg=" + formatFixed(stats.worker_path_verify_ms_avg, 1) +
                           ", path_max=" + formatFixed(stats.worker_path_verify_ms_max, 1) },
        { "utilization", formatFixed(stats.utilization_pct, 1) + "%" },
        { "planner", config.planner_id } });
  // Filled only when the batch has run; the early returns above leave the caller's string alone.
  if (trace)
    *trace = _buildChromeTraceJson(ranked.all_results, batch_number, duration_us);
  return ranked;
}

// ===========================================================================
// Public calls

ParallelPlanner::RankedResults ParallelPlanner::planToCandidatePosesRanked(
    const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights* weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace)
{
  // A null pointer for the weights selects the defaults from the planner's configuration. This
  // holds for all overloads that take them by pointer.
  return _planToCandidatePosesInternal(targets, weights ? *weights : default_loss_weights_, config, constraints,
                                       trace);
}

// The weights are given by reference, so the defaults play no part here.
ParallelPlanner::RankedResults ParallelPlanner::planToCandidatePosesRanked(
    const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights& weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace)
{
  return _planToCandidatePosesInternal(targets, weights, config, constraints, trace);
}

// The predicate is polled from the calling thread, the workers and the watcher, partly at the same
// time, so it must be able to run on several threads at once and should return quickly. It also
// ends the wait for an earlier batch. Attempts finished before the cancel are still ranked and
// returned.
ParallelPlanner::RankedResults ParallelPlanner::planToCandidatePosesRanked(
    const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights* weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, const std::function<bool()>& is_canceled)
{
  return _planToCandidatePosesInternal(targets, weights ? *weights : default_loss_weights_, config, constraints,
                                       trace, is_canceled);
}

ParallelPlanner::RankedResults ParallelPlanner::planToJointTargetsRanked(
    const std::vector<std::vector<double>>& targets, const LossWeights* weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace)
{
  return _planToJointTargetsInternal(targets, weights ? *weights : default_loss_weights_, config, constraints, trace);
}

// The cancel predicate is under the same demands as in the pose version: it is called from several
// threads, and repeatedly while the batch runs.
ParallelPlanner::RankedResults ParallelPlanner::planToJointTargetsRanked(
    const std::vector<std::vector<double>>& targets, const LossWeights* weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, const std::function<bool()>& is_canceled)
{
  return _planToJointTargetsInternal(targets, weights ? *weights : default_loss_weights_, config, constraints, trace,
                                     is_canceled);
}

ParallelPlanner::RankedResults ParallelPlanner::planToJointTargetsRanked(
    const std::vector<std::vector<double>>& targets, const LossWeights& weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace)
{
  return _planToJointTargetsInternal(targets, weights, config, constraints, trace);
}

// Resolves the weights and hands over to the overload below.
std::vector<ParallelPlanner::PlanningResult> ParallelPlanner::planToCandidatePoses(
    const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights* weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, BatchStats* stats)
{
  return planToCandidatePoses(targets, weights ? *weights : default_loss_weights_, config, constraints, trace, stats);
}

std::vector<ParallelPlanner::PlanningResult> ParallelPlanner::planToCandidatePoses(
    const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights& weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, BatchStats* stats)
{
  RankedResults ranked = _planToCandidatePosesInternal(targets, weights, config, constraints, trace);
  // The statistics are written in any case; if no batch ran they have their initial values, which
  // is how the caller can tell.
  if (stats)
    *stats = ranked.stats;
  // These are all attempts, failures included, and not sorted by loss: the first entry need not be
  // the best. The Ranked calls return the sorted list.
  return ranked.all_results;
}

std::vector<ParallelPlanner::PlanningResult> ParallelPlanner::planToJointTargets(
    const std::vector<std::vector<double>>& targets, const LossWeights* weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, BatchStats* stats)
{
  return planToJointTargets(targets, weights ? *weights : default_loss_weights_, config, constraints, trace, stats);
}

std::vector<ParallelPlanner::PlanningResult> ParallelPlanner::planToJointTargets(
    const std::vector<std::vector<double>>& targets, const LossWeights& weights, const PlannerConfig& config,
    const GoalConstraintConfig& constraints, std::string* trace, BatchStats* stats)
{
  RankedResults ranked = _planToJointTargetsInternal(targets, weights, config, constraints, trace);
  if (stats)
    *stats = ranked.stats;
  // The attempts come in the order they ended. A target can appear several times because of its
  // retries, and candidate_index tells which one an entry belongs to.
  return ranked.all_results;
}

// Returns the success with the lowest total loss. The caller has to check `success`, because a
// result comes back in the other cases as well.
ParallelPlanner::PlanningResult ParallelPlanner::planToBestPose(const std::vector<geometry_msgs::msg::Pose>& targets,
                                                                const LossWeights& weights,
                                                                const PlannerConfig& config,
                                                                const GoalConstraintConfig& constraints,
                                                                std::string* trace, BatchStats* stats)
{
  RankedResults ranked = _planToCandidatePosesInternal(targets, weights, config, constraints, trace);
  if (stats)
    *stats = ranked.stats;
  if (!ranked.successful_results.empty())
    return ranked.successful_results.front();
  // Without a success the list holds failures only. The first is returned so that the caller gets
  // a reason and a code, though other attempts may have failed differently.
  if (!ranked.all_results.empty())
    return ranked.all_results.front();
  // No attempt was made, for example with an empty target list or after a stop; the result is a
  // default one.
  return PlanningResult();
}

ParallelPlanner::PlanningResult ParallelPlanner::planToBestPose(const std::vector<geometry_msgs::msg::Pose>& targets,
                                                                const LossWeights& weights)
{
  // Uses the configuration and goal constraints set by the constructor, and asks for neither trace
  // nor statistics.
  return planToBestPose(targets, weights, config_, goal_constraints_, nullptr, nullptr);
}

ParallelPlanner::PlanningResult ParallelPlanner::planToBestPose(const std::vector<geometry_msgs::msg::Pose>& targets)
{
  return planToBestPose(targets, default_loss_weights_);
}

std::future<ParallelPlanner::PlanningResult>
ParallelPlanner::planToBestPoseAsync(const std::vector<geometry_msgs::msg::Pose>& targets)
{
  // Takes the default weights; the overload below copies them, so nothing refers to the caller's
  // data later.
  return planToBestPoseAsync(targets, default_loss_weights_);
}

std::future<ParallelPlanner::PlanningResult>
ParallelPlanner::planToBestPoseAsync(const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights& weights)
{
  // A thread the planner owns rather than std::async's: the destructor joins
  // it, so a running call never outlives the planner.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Targets and weights are captured by value, because the caller's may be gone before the thread
  // gets to them. Several calls can be pending at once, but their batches run one at a time
  // because of the gate.
  std::packaged_task<PlanningResult()> task([this, targets, weights, finished]() {
    // Sets the flag when the body is left, by return or by exception. An exception is stored by
    // the packaged_task and comes out of the future's get().
    struct MarkFinished
    {
      std::atomic<bool>& flag;
      ~MarkFinished() { flag = true; }
    } mark{ *finished };
    return planToBestPose(targets, weights);
  });
  // The future must be taken before the task is moved into the thread. Unlike one from std::async,
  // it does not block when it is destroyed.
  std::future<PlanningResult> future = task.get_future();
  // Guards both lists, which belong together: entry i of one is the flag of thread i in the other,
  // so they have to be changed together.
  std::lock_guard<std::mutex> lock(async_mutex_);
  // Reap the calls that have ended.
  for (size_t i = 0; i < async_finished_.size();)
  {
    if (async_finished_[i]->load())
    {
      // The flag was set at the end of the thread's work, so this join waits for very little. A
      // joinable thread must be joined before it is erased, or its destructor ends the process.
      worker_threads_[i].join();
      worker_threads_.erase(worker_threads_.begin() + static_cast<std::ptrdiff_t>(i));
      // The index stays where it is after an erase, because the next entry has moved into this
      // place.
      async_finished_.erase(async_finished_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    else
      ++i;
  }
  worker_threads_.emplace_back(std::move(task));
  async_finished_.push_back(finished);
  return future;
}
