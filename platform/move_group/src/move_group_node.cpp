/*
 * Runs a MoveIt planning scene with planning, execution and scene services, and lets a test script
 * how scene requests are delayed, refused, dropped or left unanswered. Action goals go to worker
 * threads, which plan on a private copy of the scene and drive the arm controller's action, while
 * service calls run on the executor's threads. The scripts share one mutex and condition variable;
 * a new delay script raises a generation number, which wakes the requests held under the old one.
 * Construction sets up the scene monitor, then the pipeline, then the servers; destruction raises
 * a stop flag, interrupts planning and joins the workers.
 */
#include "move_group/move_group_node.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <control_msgs/action/follow_joint_trajectory.hpp>
#include <moveit/planning_pipeline/planning_pipeline.h>
#include <moveit/robot_state/cartesian_interpolator.h>
#include <moveit/robot_state/conversions.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit_msgs/action/execute_trajectory.hpp>
#include <moveit_msgs/action/move_group.hpp>
#include <moveit_msgs/srv/apply_planning_scene.hpp>
#include <moveit_msgs/srv/get_cartesian_path.hpp>
#include <moveit_msgs/srv/get_planning_scene.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <std_srvs/srv/empty.hpp>
#include <yaml-cpp/yaml.h>

namespace move_group
{
namespace
{
using moveit_msgs::msg::MoveItErrorCodes;
using MoveGroupAction = moveit_msgs::action::MoveGroup;
using ExecuteAction = moveit_msgs::action::ExecuteTrajectory;
using FollowJointTrajectory = control_msgs::action::FollowJointTrajectory;

// Every wait on a peer is bounded; a trajectory may take long, but not forever.
constexpr std::chrono::seconds CONTROLLER_DISCOVERY_WAIT{ 5 };
// Bounds two waits: for the controller to accept a goal, and for its answer to a cancel.
constexpr std::chrono::seconds CONTROLLER_RESPONSE_WAIT{ 10 };
// Added to the time of the trajectory's last point, so a slow but working controller is not cut
// off at its nominal end.
constexpr double EXECUTION_SLACK_SEC = 30.0;
// How long a request that starts from the current state waits for a joint
// state no older than itself; at the arm's usual rates one comes within 10 ms.
constexpr double CURRENT_STATE_WAIT_SEC = 2.0;

// The namespace is a constructor argument of the node, so it has to be read from the options
// before there is a node to ask for parameters. An override of another type than string is passed
// over and the default is used.
std::string namespaceFrom(const rclcpp::NodeOptions& options)
{
  for (const auto& p : options.parameter_overrides())
    if (p.get_name() == "move_group_namespace" && p.get_type() == rclcpp::ParameterType::PARAMETER_STRING)
      return p.as_string();
  return "/zek_core";
}

// Declares a parameter unless the node has it already, which happens when the options declare
// parameters from overrides automatically. Declaring it a second time would throw. An override
// given for the name takes precedence over `fallback`.
template <typename T>
T declared(const rclcpp::Node::SharedPtr& node, const std::string& name, const T& fallback)
{
  if (!node->has_parameter(name))
    return node->declare_parameter<T>(name, fallback);
  return node->get_parameter(name).get_value<T>();
}

// Reads the whole file into a string in one go; a file that exists but is empty gives an empty
// string, not an error.
std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Walks nested maps and joins their keys with dots, one parameter for each scalar leaf. With the
// prefix "robot_description_planning", the YAML "joint_limits: {j1: {max_velocity: 2.0}}" becomes
// "robot_description_planning.joint_limits.j1.max_velocity" with the double 2.0.
void flatten(const YAML::Node& node, const std::string& prefix, std::vector<rclcpp::Parameter>& out)
{
  if (node.IsMap())
  {
    for (const auto& kv : node)
      flatten(kv.second, prefix.empty() ? kv.first.as<std::string>() : prefix + "." + kv.first.as<std::string>(),
              out);
    return;
  }
  // Sequences and null values yield no parameter.
  if (!node.IsScalar())
    return;
  const std::string s = node.Scalar();
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  // The order of the tests decides the parameter's type. Integers are tried before doubles because
  // an integer text also reads as a double: "2" becomes an integer and "2.0" a double. Only the
  // exact words true and false become booleans; "yes" stays a string.
  if (s == "true" || s == "false")
    out.emplace_back(prefix, s == "true");
  else if (YAML::convert<int64_t>::decode(node, i))
    out.emplace_back(prefix, i);
  else if (YAML::convert<double>::decode(node, d))
    out.emplace_back(prefix, d);
  else
    out.emplace_back(prefix, s);
  (void)b;
}

// For example, 2 s and 500000000 ns give 2.5.
double seconds(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}

/// Ends an action goal by its result's error code; a cancel request wins.
template <typename GoalHandle, typename Result>
void endGoal(GoalHandle& handle, const std::shared_ptr<Result>& result)
{
  // The result keeps its own error code, so a goal whose work finished just before the cancel was
  // seen ends as canceled with SUCCESS inside.
  if (handle.is_canceling())
    handle.canceled(result);
  else if (result->error_code.val == MoveItErrorCodes::SUCCESS)
    handle.succeed(result);
  else
    handle.abort(result);
}
}  // namespace

std::vector<rclcpp::Parameter> robotDescriptionParameters(const std::string& urdf_path, const std::string& srdf_path,
                                                          const std::string& joint_limits_path,
                                                          const std::string& kinematics_path)
{
  std::vector<rclcpp::Parameter> params;
  params.emplace_back("robot_description", readFile(urdf_path));
  params.emplace_back("robot_description_semantic", readFile(srdf_path));
  // Catches both a settings file that YAML cannot open and one it cannot parse, and puts the
  // context in front of the message. The two readFile calls above throw their own error with the
  // path in it.
  try
  {
    if (!joint_limits_path.empty())
      flatten(YAML::LoadFile(joint_limits_path), "robot_description_planning", params);
    if (!kinematics_path.empty())
      flatten(YAML::LoadFile(kinematics_path), "robot_description_kinematics", params);
  }
  catch (const YAML::Exception& e)
  {
    throw std::runtime_error(std::string("robot description settings: ") + e.what());
  }
  return params;
}

struct MoveGroupNode::Impl
{
  // The workers reach the scene monitor through this reference, so the owner's psm_ has to outlive
  // them; the destructor joins them for that reason.
  MoveGroupNode& owner;
  rclcpp::Node::SharedPtr node;
  rclcpp::Logger logger;
  rclcpp::CallbackGroup::SharedPtr group;
  std::string controller_action;
  std::unique_ptr<planning_pipeline::PlanningPipeline> pipeline;
  std::mutex pipeline_mutex;  // one plan at a time on the pipeline instance

  rclcpp_action::Server<MoveGroupAction>::SharedPtr move_server;
  rclcpp_action::Server<ExecuteAction>::SharedPtr execute_server;
  rclcpp_action::Client<FollowJointTrajectory>::SharedPtr controller;
  rclcpp::Service<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr apply_service;
  rclcpp::Service<moveit_msgs::srv::GetCartesianPath>::SharedPtr cartesian_service;
  rclcpp::Service<std_srvs::srv::Empty>::SharedPtr clear_octomap_service;
  rclcpp::Service<moveit_msgs::srv::GetPlanningScene>::SharedPtr get_scene_service;

  // scripted scene updates (tests)
  std::atomic<int> scene_fail_remaining{ 0 };
  // Written under query_script_mutex together with the generation number, so a waiting update that
  // wakes sees a consistent script.
  std::atomic<long> scene_delay_ms{ 0 };
  std::atomic<std::size_t> scene_updates{ 0 };
  std::atomic<std::size_t> scene_updates_handled{ 0 };
  std::atomic<std::size_t> octomap_updates{ 0 };
  mutable std::mutex last_octomap_mutex;
  octomap_msgs::msg::OctomapWithPose last_octomap;
  std::atomic<std::size_t> clear_requests{ 0 };
  std::atomic<int> detach_refusals_remaining{ 0 };
  std::atomic<int> removal_refusals_remaining{ 0 };
  std::atomic<int> unanswered_remaining{ 0 };

  /// Takes one scripted refusal from `remaining`, if there is one left.
  static bool takeRefusal(std::atomic<int>& remaining_refusals)
  {
    // A lock-free take: on a successful exchange `remaining` still holds the value from before it.
    // With 2 left, 1 is stored and the result is true; with 0 the loop is skipped and the result
    // is false; with -1 the same -1 is stored back, so the refusals do not run out. A failed
    // exchange reloads `remaining` and tries again, so two requests cannot take the same refusal.
    int remaining = remaining_refusals.load();
    while (remaining != 0 &&
           !remaining_refusals.compare_exchange_weak(remaining, remaining > 0 ? remaining - 1 : remaining))
    {
    }
    return remaining != 0;
  }

  /// Takes one refusal for a request that detaches a body, if one is scripted.
  bool refuseDetach(const moveit_msgs::msg::PlanningScene& scene)
  {
    // A REMOVE on an attached object is a detach. Requests without one leave the count alone: with
    // one refusal scripted, an attach passes and the next detach is refused.
    const auto& bodies = scene.robot_state.attached_collision_objects;
    if (std::none_of(bodies.begin(), bodies.end(), [](const moveit_msgs::msg::AttachedCollisionObject& b) {
          return b.object.operation == moveit_msgs::msg::CollisionObject::REMOVE;
        }))
      return false;
    return takeRefusal(detach_refusals_remaining);
  }

  /// Takes one refusal for a request that removes a world object, if one is scripted.
  bool refuseRemoval(const moveit_msgs::msg::PlanningScene& scene)
  {
    // Looks at the world's objects only; a REMOVE among the attached bodies is counted by
    // refuseDetach instead.
    const auto& objects = scene.world.collision_objects;
    if (std::none_of(objects.begin(), objects.end(), [](const moveit_msgs::msg::CollisionObject& o) {
          return o.operation == moveit_msgs::msg::CollisionObject::REMOVE;
        }))
      return false;
    return takeRefusal(removal_refusals_remaining);
  }

  // scripted attached-object queries (tests)
  std::mutex query_script_mutex;
  // Shared by held queries, held updates and the overtaking handshake, so wake-ups use notify_all
  // and each waiter checks its own condition again.
  std::condition_variable query_script_changed;
  int query_hold_remaining = 0;
  std::chrono::milliseconds query_delay{ 0 };
  bool query_hold_every = false;  // every query, not only those for the attached objects
  // Each held request remembers the number it started with and goes on once it differs. Queries
  // and updates have separate numbers, so a new query script does not release held updates, nor
  // the other way round.
  uint64_t query_script_generation = 0;
  uint64_t update_script_generation = 0;
  // a crashed move_group: updates are dropped unanswered (loseSceneUpdates)
  bool lose_updates = false;
  // one update held until a later one is applied (holdNextSceneUpdateUntilOvertaken)
  bool overtake_armed = false;
  // The handshake between a held update and the one that overtakes it, guarded by
  // query_script_mutex: `waiting` says one is held, `go` that a later one has passed and the held
  // one may proceed, `applied` that the held one is through and the later one may be answered.
  bool overtake_waiting = false;
  bool overtake_go = false;
  bool overtake_applied = false;
  std::atomic<std::size_t> attached_queries{ 0 };

  std::mutex workers_mutex;
  std::list<std::thread> workers;
  std::atomic<bool> stopping{ false };

  // Copies the node pointer and its logger, so the owner must have created node_ before it builds
  // this.
  Impl(MoveGroupNode& o) : owner(o), node(o.node_), logger(o.node_->get_logger()) {}

  ~Impl()
  {
    {
      // The flag is set under the mutex the waiters use. Otherwise one could check its condition,
      // miss the notify that follows and sleep on, and the overtaking waits have no timeout to end
      // them.
      std::lock_guard<std::mutex> lock(query_script_mutex);
      stopping = true;
    }
    query_script_changed.notify_all();
    // A worker may be deep in generatePlan, which does not look at `stopping`; it has to be
    // interrupted before the join below.
    if (pipeline)
      pipeline->terminate();
    // The threads are moved out under the lock and joined without it, so the mutex is not held for
    // as long as the slowest worker takes.
    std::list<std::thread> to_join;
    {
      std::lock_guard<std::mutex> lock(workers_mutex);
      to_join.swap(workers);
    }
    for (auto& t : to_join)
      if (t.joinable())
        t.join();
  }

  /// Holds a get_planning_scene request as scripted (see
  /// scriptAttachedObjectQueries and scriptSceneQueries).
  void holdSceneQuery(bool asks_attached_objects)
  {
    if (asks_attached_objects)
      ++attached_queries;
    std::unique_lock<std::mutex> lock(query_script_mutex);
    // A script for attached-object queries lets other queries through without using up its count.
    if (!asks_attached_objects && !query_hold_every)
      return;
    if (query_hold_remaining == 0 || query_delay.count() <= 0)
      return;
    // Counted down before the wait, which releases the mutex, so queries arriving meanwhile each
    // take their own share. With a count of 2 and three queries at once, two are held and the
    // third passes. A negative count is left as it is.
    if (query_hold_remaining > 0)
      --query_hold_remaining;
    // Taken before the wait, so that only a script set after this point ends the hold.
    const uint64_t generation = query_script_generation;
    query_script_changed.wait_for(lock, query_delay,
                                  [&] { return stopping.load() || generation != query_script_generation; });
  }

  /// Holds an apply_planning_scene request as scripted: for the scripted
  /// delay, or until a later one overtook it (`overtaken`, taken on
  /// arrival). False when the update is lost.
  bool holdSceneUpdate(bool overtaken)
  {
    std::unique_lock<std::mutex> lock(query_script_mutex);
    // An update that arrives after the loss was scripted is dropped here at once, whatever delay
    // or hold applies.
    if (lose_updates)
      return false;
    const uint64_t generation = update_script_generation;
    if (overtaken)
    {
      // This wait has no timeout. It blocks an executor thread, so the executor needs at least one
      // more to receive the later update that ends it; otherwise a new update script, a loss or
      // the node's end does.
      query_script_changed.wait(lock, [&] {
        return stopping.load() || lose_updates || overtake_go || generation != update_script_generation;
      });
      overtake_waiting = false;
      return !lose_updates;
    }
    const long delay = scene_delay_ms.load();
    // With no delay the update passes straight on. A new script ends the wait early but still
    // returns true, so the update is then handled; only a loss makes it vanish.
    if (delay > 0)
      query_script_changed.wait_for(lock, std::chrono::milliseconds(delay), [&] {
        return stopping.load() || lose_updates || generation != update_script_generation;
      });
    return !lose_updates;
  }

  /// Whether this update is the one to hold until a later one overtakes it.
  bool takeOvertakeHold()
  {
    // Disarming and marking as held happen under one lock, so of several updates arriving together
    // just one is held. The two handshake flags are cleared because they may still be set from an
    // earlier hold.
    std::lock_guard<std::mutex> lock(query_script_mutex);
    if (!overtake_armed)
      return false;
    overtake_armed = false;
    overtake_waiting = true;
    overtake_go = false;
    overtake_applied = false;
    return true;
  }

  /// After an update was applied: the held one it overtook is applied
  /// before this one is answered; the held one notes that it was.
  void afterSceneUpdateApplied(bool was_overtaken)
  {
    std::unique_lock<std::mutex> lock(query_script_mutex);
    // The held update comes back here after its own turn and releases the one that waits below.
    if (was_overtaken)
    {
      overtake_applied = true;
      query_script_changed.notify_all();
      return;
    }
    // Nothing is held, or an earlier update has already released it, so this one can be answered
    // without waiting.
    if (!overtake_waiting || overtake_go)
      return;
    overtake_go = true;
    query_script_changed.notify_all();
    // Example: A is held and B is applied. B sets `go` and waits here, A wakes in holdSceneUpdate,
    // is applied and sets `applied`, and then B returns to be answered. The scene thus ends with
    // A's content on top of B's although A arrived first.
    query_script_changed.wait(lock, [&] { return stopping.load() || lose_updates || overtake_applied; });
  }

  planning_scene::PlanningScenePtr sceneCopy()
  {
    // The read lock lasts only for the clone. Planning and Cartesian paths then work on their own
    // copy, while the monitor keeps taking in updates and the caller may change the copy freely.
    planning_scene_monitor::LockedPlanningSceneRO ls(owner.psm_);
    return planning_scene::PlanningScene::clone(ls);
  }

  /// The caller may have seen the arm move already while the scene's state
  /// monitor has not taken that joint state in: a request that starts from
  /// the current state waits (bounded) for one no older than the request,
  /// else it would plan from where the arm was.
  void catchUpWithTheArm(const moveit_msgs::msg::RobotState& start_state)
  {
    // The wait is skipped for a start state not marked as a diff. If no new joint state comes
    // within the limit, the request goes on with the state the monitor has.
    if (start_state.is_diff)
      owner.psm_->waitForCurrentRobotState(node->now(), CURRENT_STATE_WAIT_SEC);
  }

  // Action callbacks hand their goal over here because planning and execution block for long, and
  // execution waits on futures that the executor's threads fulfil. The thread is kept in the list
  // so that the destructor can join it.
  void spawn(std::function<void()> fn)
  {
    std::lock_guard<std::mutex> lock(workers_mutex);
    workers.emplace_back(std::move(fn));
  }

  // ---- execution on the arm controller
  /// Sends the joint trajectory to the controller and waits for its end.
  /// `canceled` is polled; returns a MoveItErrorCodes value.
  int32_t executeOnController(const moveit_msgs::msg::RobotTrajectory& trajectory,
                              const std::function<bool()>& canceled, std::string& message)
  {
    const auto& jt = trajectory.joint_trajectory;
    // Checked before the controller is contacted; the deadline below also reads the last point and
    // needs at least one.
    if (jt.points.empty() || jt.joint_names.empty())
    {
      message = "empty trajectory";
      return MoveItErrorCodes::INVALID_MOTION_PLAN;
    }
    if (!controller->wait_for_action_server(CONTROLLER_DISCOVERY_WAIT))
    {
      message = "controller '" + controller_action + "' not available";
      return MoveItErrorCodes::CONTROL_FAILED;
    }
    FollowJointTrajectory::Goal goal;
    goal.trajectory = jt;
    auto handle_future = controller->async_send_goal(goal);
    // A ready future with a null handle means that the controller rejected the goal; it is
    // reported in the same way as no answer.
    if (handle_future.wait_for(CONTROLLER_RESPONSE_WAIT) != std::future_status::ready || !handle_future.get())
    {
      message = "controller did not accept the trajectory";
      return MoveItErrorCodes::CONTROL_FAILED;
    }
    auto handle = handle_future.get();
    auto result = controller->async_get_result(handle);
    // A trajectory whose last point is at 12 s gets 42 s in all, measured on the steady clock so
    // that changes of the system time do not move the deadline.
    const double limit = seconds(jt.points.back().time_from_start) + EXECUTION_SLACK_SEC;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    // Waits in slices of 20 ms, so a cancel, the node's end or the deadline is noticed about that
    // soon.
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    {
      if (canceled() || stopping || std::chrono::steady_clock::now() > deadline)
      {
        // The controller is told to stop before this returns, as it would otherwise go on moving
        // the arm. The wait for its answer is bounded too.
        auto cancel = controller->async_cancel_goal(handle);
        cancel.wait_for(CONTROLLER_RESPONSE_WAIT);
        message = canceled() || stopping ? "execution canceled" : "controller did not finish in time";
        return canceled() || stopping ? MoveItErrorCodes::PREEMPTED : MoveItErrorCodes::TIMED_OUT;
      }
    }
    const auto wrapped = result.get();
    // The action may end as succeeded and still carry an error code, so both have to agree. The
    // result pointer is checked before it is read, here and for the message below.
    if (wrapped.code == rclcpp_action::ResultCode::SUCCEEDED && wrapped.result && wrapped.result->error_code == 0)
      return MoveItErrorCodes::SUCCESS;
    message = "controller failed: " + (wrapped.result ? wrapped.result->error_string : std::string("no result"));
    return MoveItErrorCodes::CONTROL_FAILED;
  }

  // ---- MoveGroup action
  void runMoveGoal(const std::shared_ptr<rclcpp_action::ServerGoalHandle<MoveGroupAction>>& handle)
  {
    const auto goal = handle->get_goal();
    auto result = std::make_shared<MoveGroupAction::Result>();
    auto feedback = std::make_shared<MoveGroupAction::Feedback>();
    feedback->state = "PLANNING";
    handle->publish_feedback(feedback);

    catchUpWithTheArm(goal->request.start_state);
    planning_scene::PlanningScenePtr scene = sceneCopy();
    const auto& diff = goal->planning_options.planning_scene_diff;
    if (!scene)
      result->error_code.val = MoveItErrorCodes::FAILURE;
    else if (!diff.is_diff || !diff.name.empty() || !diff.world.collision_objects.empty() ||
             !diff.robot_state.attached_collision_objects.empty() || !diff.robot_state.joint_state.name.empty())
    {
      // The goal is const, so a copy is marked as a diff. A message sent with is_diff false is
      // thereby laid over the current scene instead of replacing it. Only the private scene copy
      // changes; the monitored scene does not.
      auto d = diff;
      d.is_diff = true;
      if (!scene->setPlanningSceneDiffMsg(d))
        result->error_code.val = MoveItErrorCodes::FAILURE;
    }
    if (!pipeline)
    {
      result->error_code.val = MoveItErrorCodes::FAILURE;
      RCLCPP_ERROR(logger, "no planning pipeline: cannot plan");
    }
    planning_interface::MotionPlanResponse res;
    // A new result carries 0, which is neither SUCCESS nor a failure code, so 0 here means that no
    // step above has failed.
    if (result->error_code.val == 0)
    {
      // Held for planning only, so another goal can plan while this one is being executed.
      std::lock_guard<std::mutex> lock(pipeline_mutex);
      pipeline->generatePlan(scene, goal->request, res);
      result->error_code = res.error_code_;
      result->planning_time = res.planning_time_;
      result->trajectory_start = res.start_state_;
      // Planning that fails may leave no trajectory.
      if (res.trajectory_)
        res.trajectory_->getRobotTrajectoryMsg(result->planned_trajectory);
    }
    RCLCPP_INFO(logger, "planning for group '%s' ended with code %d after %.3f s", goal->request.group_name.c_str(),
                result->error_code.val, result->planning_time);

    // The planned trajectory goes to the controller as it is, and the execution's code then
    // replaces the planning code in the result.
    if (result->error_code.val == MoveItErrorCodes::SUCCESS && !goal->planning_options.plan_only)
    {
      feedback->state = "MONITOR";
      handle->publish_feedback(feedback);
      std::string message;
      result->error_code.val =
          executeOnController(result->planned_trajectory, [&] { return handle->is_canceling(); }, message);
      if (result->error_code.val == MoveItErrorCodes::SUCCESS)
        result->executed_trajectory = result->planned_trajectory;
      else
        RCLCPP_WARN(logger, "execution failed: %s", message.c_str());
    }
    feedback->state = "IDLE";
    handle->publish_feedback(feedback);
    endGoal(*handle, result);
  }

  void runExecuteGoal(const std::shared_ptr<rclcpp_action::ServerGoalHandle<ExecuteAction>>& handle)
  {
    auto result = std::make_shared<ExecuteAction::Result>();
    std::string message;
    result->error_code.val =
        executeOnController(handle->get_goal()->trajectory, [&] { return handle->is_canceling(); }, message);
    if (!message.empty())
      RCLCPP_WARN(logger, "trajectory execution: %s", message.c_str());
    endGoal(*handle, result);
  }

  // ---- Cartesian paths
  void computeCartesianPath(const moveit_msgs::srv::GetCartesianPath::Request& req,
                            moveit_msgs::srv::GetCartesianPath::Response& res)
  {
    // Stays at -1 on the early returns below, which tells them apart from a path that was computed
    // but covers nothing (0).
    res.fraction = -1.0;
    const auto& model = owner.psm_->getRobotModel();
    const auto* jmg = model->getJointModelGroup(req.group_name);
    if (!jmg)
    {
      res.error_code.val = MoveItErrorCodes::INVALID_GROUP_NAME;
      RCLCPP_ERROR(logger, "Cartesian path: unknown group '%s'", req.group_name.c_str());
      return;
    }
    std::string link_name = req.link_name;
    // Without a link name the last link of the group is taken, typically the tip of an arm.
    if (link_name.empty() && !jmg->getLinkModelNames().empty())
      link_name = jmg->getLinkModelNames().back();
    const auto* link = model->getLinkModel(link_name);
    if (!link)
    {
      res.error_code.val = MoveItErrorCodes::INVALID_LINK_NAME;
      RCLCPP_ERROR(logger, "Cartesian path: unknown link '%s'", link_name.c_str());
      return;
    }
    catchUpWithTheArm(req.start_state);
    auto scene = sceneCopy();
    moveit::core::RobotState start(scene->getCurrentState());
    // The message is laid over the scene's current state, so joints it does not name keep their
    // current values.
    if (!moveit::core::robotStateMsgToRobotState(req.start_state, start))
    {
      res.error_code.val = MoveItErrorCodes::INVALID_ROBOT_STATE;
      return;
    }
    // Brings the link transforms in line with the joint values just set; the frame lookups below
    // use them.
    start.update();
    moveit::core::robotStateToRobotStateMsg(start, res.start_state);

    const std::string& frame = req.header.frame_id;
    // Stays the identity when the request names no frame or the model's own, so those waypoints
    // are used unchanged.
    Eigen::Isometry3d to_model = Eigen::Isometry3d::Identity();
    if (!frame.empty() && frame != model->getModelFrame())
    {
      if (!scene->knowsFrameTransform(start, frame))
      {
        res.error_code.val = MoveItErrorCodes::FRAME_TRANSFORM_FAILURE;
        RCLCPP_ERROR(logger, "Cartesian path: unknown frame '%s'", frame.c_str());
        return;
      }
      to_model = scene->getFrameTransform(start, frame);
    }
    EigenSTL::vector_Isometry3d waypoints;
    for (const auto& p : req.waypoints)
    {
      // Eigen's constructor takes w first, while the message lists it last.
      const Eigen::Quaterniond q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
      // A quaternion of all zeros, as in a message left unfilled, has no direction to normalize.
      // One of another length is accepted and scaled: w = 2 with the rest 0 becomes the identity
      // rotation.
      if (!std::isfinite(q.norm()) || q.norm() < 1e-9 || !std::isfinite(p.position.x) ||
          !std::isfinite(p.position.y) || !std::isfinite(p.position.z))
      {
        res.error_code.val = MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS;
        RCLCPP_ERROR(logger, "Cartesian path: non-finite or degenerate waypoint");
        return;
      }
      Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
      pose.translation() = Eigen::Vector3d(p.position.x, p.position.y, p.position.z);
      pose.linear() = q.normalized().toRotationMatrix();
      // Moves the pose into the model frame. For a frame 1 m along the model's x axis and not
      // rotated, a waypoint at x = 0.2 becomes x = 1.2.
      waypoints.push_back(to_model * pose);
    }

    // Left empty when collisions are not to be avoided, and the interpolator then skips the check.
    // Otherwise the lambda holds the scene copy by shared pointer and writes the candidate joint
    // values into the state before testing it.
    moveit::core::GroupStateValidityCallbackFn valid;
    if (req.avoid_collisions)
      valid = [scene](moveit::core::RobotState* state, const moveit::core::JointModelGroup* group,
                      const double* values) {
        state->setJointGroupPositions(group, values);
        state->update();
        return !scene->isStateColliding(*state, group->getName());
      };
    // A positive jump_threshold is a factor relative to the mean joint step and takes precedence;
    // else the separate absolute limits for revolute and prismatic joints apply.
    const moveit::core::JumpThreshold jump = req.jump_threshold > 0.0 ?
                                                 moveit::core::JumpThreshold(req.jump_threshold) :
                                                 moveit::core::JumpThreshold(req.revolute_jump_threshold,
                                                                             req.prismatic_jump_threshold);
    std::vector<moveit::core::RobotStatePtr> traj;
    moveit::core::RobotState state(start);
    // The `true` says that the waypoints are in the model's global frame, which is why they were
    // converted above. The return value is the share of the path that was reached: 0.5 is a path
    // cut short halfway, and it is still answered with SUCCESS, so callers have to look at the
    // fraction.
    res.fraction = moveit::core::CartesianInterpolator::computeCartesianPath(
        &state, jmg, traj, link, waypoints, true, moveit::core::MaxEEFStep(req.max_step), jump, valid);
    if (res.fraction < 0.0)
    {
      res.error_code.val = MoveItErrorCodes::FAILURE;
      return;
    }
    robot_trajectory::RobotTrajectory rt(model, jmg);
    // The points are added with zero duration, as the interpolator yields only positions; the
    // parameterization below sets the times, with velocity and acceleration scaling at 1.0.
    for (const auto& s : traj)
      rt.addSuffixWayPoint(s, 0.0);
    trajectory_processing::IterativeParabolicTimeParameterization timing;
    timing.computeTimeStamps(rt, 1.0, 1.0);
    rt.getRobotTrajectoryMsg(res.solution);
    res.error_code.val = MoveItErrorCodes::SUCCESS;
  }
};

MoveGroupNode::MoveGroupNode(const rclcpp::NodeOptions& options)
{
  // The order in this constructor matters: the monitor needs the node, Impl copies the node
  // pointer, the pipeline needs the monitor's robot model, and the servers come last because their
  // callbacks use all of these.
  node_ = std::make_shared<rclcpp::Node>("move_group", namespaceFrom(options), options);
  declared<std::string>(node_, "move_group_namespace", node_->get_namespace());
  const auto joint_states_topic = declared<std::string>(node_, "joint_states_topic", "/joint_states");
  const auto pipeline_ns = declared<std::string>(node_, "planning_pipeline", "ompl");
  // Declared before the pipeline is built, since its constructor reads both settings from the node
  // under this prefix.
  declared<std::string>(node_, pipeline_ns + ".planning_plugin", "ompl_interface/OMPLPlanner");
  declared<std::string>(node_, pipeline_ns + ".request_adapters",
                        "default_planner_request_adapters/FixStartStateBounds "
                        "default_planner_request_adapters/AddTimeOptimalParameterization");

  psm_ = std::make_shared<planning_scene_monitor::PlanningSceneMonitor>(node_, "robot_description",
                                                                          "move_group_scene");
  // Without a scene there is no robot model, and nothing below could work, so this ends
  // construction. A missing planner, by contrast, is only logged.
  if (!psm_->getPlanningScene())
    throw std::runtime_error("move_group: robot model could not be loaded from the node's parameters");
  psm_->startStateMonitor(joint_states_topic, "attached_collision_object");
  psm_->startSceneMonitor();
  psm_->startWorldGeometryMonitor();

  impl_ = std::make_unique<Impl>(*this);
  auto& impl = *impl_;
  impl.controller_action = declared<std::string>(node_, "controller_action", "/robot/follow_joint_trajectory");
  // Reentrant: planning, scene queries and Cartesian paths must not wait for one another.
  impl.group = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  try
  {
    impl.pipeline =
        std::make_unique<planning_pipeline::PlanningPipeline>(psm_->getRobotModel(), node_, pipeline_ns);
    // A pipeline without a planner is dropped, so that a null pointer is the one sign of "cannot
    // plan" that canPlan and runMoveGoal look for.
    if (!impl.pipeline->getPlannerManager())
      impl.pipeline.reset();
  }
  catch (const std::exception& e)
  {
    RCLCPP_ERROR(node_->get_logger(), "planning pipeline '%s' unavailable: %s", pipeline_ns.c_str(), e.what());
  }

  // Uses the reentrant group, so the controller's answers can be processed while other callbacks
  // of this node are still running.
  impl.controller = rclcpp_action::create_client<FollowJointTrajectory>(node_, impl.controller_action, impl.group);

  impl.move_server = rclcpp_action::create_server<MoveGroupAction>(
      node_, "move_action",
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const MoveGroupAction::Goal>) {
        // Goals are accepted without a check; a bad one fails in the worker and is reported
        // through the result's error code.
        return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
      },
      [this](std::shared_ptr<rclcpp_action::ServerGoalHandle<MoveGroupAction>>) {
        // runMoveGoal looks at the cancel flag only during execution and at the end, so a running
        // plan has to be interrupted through the pipeline.
        if (impl_->pipeline)
          impl_->pipeline->terminate();
        return rclcpp_action::CancelResponse::ACCEPT;
      },
      [this](std::shared_ptr<rclcpp_action::ServerGoalHandle<MoveGroupAction>> h) {
        impl_->spawn([this, h] { impl_->runMoveGoal(h); });
      },
      rcl_action_server_get_default_options(), impl.group);

  impl.execute_server = rclcpp_action::create_server<ExecuteAction>(
      node_, "execute_trajectory",
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const ExecuteAction::Goal>) {
        return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
      },
      [](std::shared_ptr<rclcpp_action::ServerGoalHandle<ExecuteAction>>) {
        // Accepting is enough here: executeOnController polls the handle's cancel flag and passes
        // the cancel on to the controller.
        return rclcpp_action::CancelResponse::ACCEPT;
      },
      [this](std::shared_ptr<rclcpp_action::ServerGoalHandle<ExecuteAction>> h) {
        impl_->spawn([this, h] { impl_->runExecuteGoal(h); });
      },
      rcl_action_server_get_default_options(), impl.group);

  // This callback form leaves sending the response to the code below, which makes it possible to
  // send none at all.
  impl.apply_service = node_->create_service<moveit_msgs::srv::ApplyPlanningScene>(
      "apply_planning_scene",
      [this](const std::shared_ptr<rclcpp::Service<moveit_msgs::srv::ApplyPlanningScene>> service,
             const std::shared_ptr<rmw_request_id_t> header,
             const std::shared_ptr<moveit_msgs::srv::ApplyPlanningScene::Request> req) {
        auto& impl = *impl_;
        ++impl.scene_updates;
        // A request without octomap data leaves the last stored one in place. This happens before
        // any hold, so held and lost updates are recorded as well.
        if (!req->scene.world.octomap.octomap.data.empty())
        {
          std::lock_guard<std::mutex> lock(impl.last_octomap_mutex);
          impl.last_octomap = req->scene.world.octomap;
          ++impl.octomap_updates;
        }
        auto res = std::make_shared<moveit_msgs::srv::ApplyPlanningScene::Response>();
        // The order counts: a lost update returns false first and so uses up none of the scripted
        // unanswered requests.
        if (answerSceneUpdate(*req, *res) && !Impl::takeRefusal(impl.unanswered_remaining))
          service->send_response(*header, *res);
      },
      rmw_qos_profile_services_default, impl.group);

  // The scene monitor's own get_planning_scene service, with the test script
  // for attached-object queries in front.
  impl.get_scene_service = node_->create_service<moveit_msgs::srv::GetPlanningScene>(
      "get_planning_scene",
      [this](const std::shared_ptr<moveit_msgs::srv::GetPlanningScene::Request> req,
             std::shared_ptr<moveit_msgs::srv::GetPlanningScene::Response> res) {
        impl_->holdSceneQuery((req->components.components &
                               moveit_msgs::msg::PlanningSceneComponents::ROBOT_STATE_ATTACHED_OBJECTS) != 0);
        // Read after the hold, so a delayed answer shows the scene as it is then, not as it was on
        // arrival.
        psm_->getPlanningSceneMsg(res->scene, req->components.components);
      },
      rmw_qos_profile_services_default, impl.group);

  impl.cartesian_service = node_->create_service<moveit_msgs::srv::GetCartesianPath>(
      "compute_cartesian_path",
      [this](const std::shared_ptr<moveit_msgs::srv::GetCartesianPath::Request> req,
             std::shared_ptr<moveit_msgs::srv::GetCartesianPath::Response> res) {
        impl_->computeCartesianPath(*req, *res);
      },
      rmw_qos_profile_services_default, impl.group);

  impl.clear_octomap_service = node_->create_service<std_srvs::srv::Empty>(
      "clear_octomap",
      [this](const std::shared_ptr<std_srvs::srv::Empty::Request>, std::shared_ptr<std_srvs::srv::Empty::Response>) {
        ++impl_->clear_requests;
        psm_->clearOctomap();
      },
      rmw_qos_profile_services_default, impl.group);

  RCLCPP_INFO(node_->get_logger(), "move_group ready in '%s' (planning %s)", node_->get_namespace(),
              impl.pipeline ? "available" : "unavailable");
}

bool MoveGroupNode::answerSceneUpdate(const moveit_msgs::srv::ApplyPlanningScene::Request& req,
                                      moveit_msgs::srv::ApplyPlanningScene::Response& res)
{
  auto& impl = *impl_;
  // The script in force when the update arrives decides its fate; the delay
  // ends early on a new script or when the node goes.
  const bool overtaken = impl.takeOvertakeHold();
  // The first match ends the chain, so one request uses up one refusal at most. If it both
  // detaches a body and removes an object with one refusal scripted for each, only the detach
  // refusal is spent. A refused update still sits out its hold before it is answered.
  const bool refused = impl.refuseDetach(req.scene) || impl.refuseRemoval(req.scene) ||
                       Impl::takeRefusal(impl.scene_fail_remaining);
  if (!impl.holdSceneUpdate(overtaken))
    return false;
  // A refused update does not reach the monitor, which leaves the scene unchanged.
  res.success = !refused && psm_->newPlanningSceneMessage(req.scene);
  // Raised before the response goes out, so a client that has its answer finds its update counted.
  ++impl.scene_updates_handled;
  impl.afterSceneUpdateApplied(overtaken);
  return true;
}

MoveGroupNode::~MoveGroupNode()
{
  // Impl has to go while psm_ and node_ still exist, because the workers it joins use both.
  impl_.reset();
}

void MoveGroupNode::scriptSceneUpdates(int fail_count, std::chrono::milliseconds delay)
{
  {
    std::lock_guard<std::mutex> lock(impl_->query_script_mutex);
    impl_->scene_delay_ms = static_cast<long>(delay.count());
    impl_->scene_fail_remaining = fail_count;
    // Ends the wait of the updates held now. Their refusals were drawn on arrival, so the new
    // count applies only to later ones.
    ++impl_->update_script_generation;
  }
  impl_->query_script_changed.notify_all();
}

void MoveGroupNode::scriptUnansweredSceneUpdates(int count)
{
  // Needs no wake-up: the count is looked at when an update is about to be answered, and nothing
  // waits for it. The new value replaces whatever was left of the old one.
  impl_->unanswered_remaining = count;
}

void MoveGroupNode::loseSceneUpdates()
{
  {
    std::lock_guard<std::mutex> lock(impl_->query_script_mutex);
    // Not cleared again anywhere; it releases the held updates and makes them return as lost.
    impl_->lose_updates = true;
  }
  impl_->query_script_changed.notify_all();
}

void MoveGroupNode::holdNextSceneUpdateUntilOvertaken()
{
  std::lock_guard<std::mutex> lock(impl_->query_script_mutex);
  // Only arms the hold, so there is nobody to wake. Arming twice before a request arrives still
  // holds just one.
  impl_->overtake_armed = true;
}

void MoveGroupNode::scriptDetachRefusals(int count)
{
  impl_->detach_refusals_remaining = count;
}

void MoveGroupNode::scriptRemovalRefusals(int count)
{
  impl_->removal_refusals_remaining = count;
}

void MoveGroupNode::scriptAttachedObjectQueries(int count, std::chrono::milliseconds delay)
{
  scriptQueries(count, delay, false);
}

void MoveGroupNode::scriptSceneQueries(int count, std::chrono::milliseconds delay)
{
  scriptQueries(count, delay, true);
}

void MoveGroupNode::scriptQueries(int count, std::chrono::milliseconds delay, bool every_query)
{
  {
    // The four values change under one lock, so an arriving query cannot combine the count of one
    // script with the delay of another.
    std::lock_guard<std::mutex> lock(impl_->query_script_mutex);
    impl_->query_hold_remaining = count;
    impl_->query_delay = delay;
    impl_->query_hold_every = every_query;
    ++impl_->query_script_generation;
  }
  impl_->query_script_changed.notify_all();
}

std::size_t MoveGroupNode::attachedObjectQueriesReceived() const
{
  return impl_->attached_queries.load();
}

std::size_t MoveGroupNode::sceneUpdatesReceived() const
{
  return impl_->scene_updates.load();
}

std::size_t MoveGroupNode::sceneUpdatesHandled() const
{
  return impl_->scene_updates_handled.load();
}

std::size_t MoveGroupNode::octomapUpdatesReceived() const
{
  return impl_->octomap_updates.load();
}

octomap_msgs::msg::OctomapWithPose MoveGroupNode::lastOctomapReceived() const
{
  // Returns a copy made under the lock, since the service callback may replace the message at the
  // same time.
  std::lock_guard<std::mutex> lock(impl_->last_octomap_mutex);
  return impl_->last_octomap;
}

std::size_t MoveGroupNode::clearOctomapRequests() const
{
  return impl_->clear_requests.load();
}

bool MoveGroupNode::canPlan() const
{
  return impl_ && impl_->pipeline;
}
}  // namespace move_group
