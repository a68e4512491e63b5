// The request adapters a planning pipeline names in "request_adapters",
// registered under MoveIt's plugin names when this library loads.
#include <cmath>
#include <memory>

#include <moveit/kinematic_constraints/kinematic_constraint.h>
#include <moveit/planning_request_adapter/planning_request_adapter.h>
#include <moveit/planning_scene/dense_path_check.h>
#include <moveit/robot_state/conversions.h>
#include <moveit/trajectory_processing/iterative_spline_parameterization.h>
#include <moveit/trajectory_processing/iterative_time_parameterization.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>
#include <rclcpp/logging.hpp>
#include <rclcpp/node.hpp>

namespace default_planner_request_adapters
{
namespace
{
using planning_interface::MotionPlanRequest;
using planning_interface::MotionPlanResponse;
using planning_request_adapter::PlanningRequestAdapter;
using moveit_msgs::msg::MoveItErrorCodes;

const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit.ros_planning.planning_request_adapters");

// Tries a declared value first, then the overrides the node was started with, then the fallback.
// It does not declare the parameter itself. A value of another type, or a NaN or infinite double,
// also ends in the fallback, so a finite fallback guarantees a finite result.
double readDouble(const std::shared_ptr<rclcpp::Node>& node, const std::string& ns, const std::string& name,
                  double fallback)
{
  if (!node)
    return fallback;
  // An ns of "pipeline" and a name of "jiggle_fraction" give "pipeline.jiggle_fraction"; an empty
  // ns must not leave a leading dot.
  const std::string full = ns.empty() ? name : ns + "." + name;
  rclcpp::ParameterValue v;
  if (node->has_parameter(full))
    v = node->get_parameter(full).get_parameter_value();
  else
  {
    // A parameter that was set at start-up but not declared is missing from has_parameter, yet it
    // is listed among the overrides.
    const auto& o = node->get_node_parameters_interface()->get_parameter_overrides();
    auto it = o.find(full);
    if (it == o.end())
      return fallback;
    v = it->second;
  }
  if (v.get_type() == rclcpp::ParameterType::PARAMETER_DOUBLE && std::isfinite(v.get<double>()))
    return v.get<double>();
  // A value written as 1 instead of 1.0 arrives as an integer and would otherwise be dropped for
  // the fallback.
  if (v.get_type() == rclcpp::ParameterType::PARAMETER_INTEGER)
    return static_cast<double>(v.get<int64_t>());
  return fallback;
}

// The request's start state applied to the scene's current state.
bool startState(const planning_scene::PlanningSceneConstPtr& scene, const MotionPlanRequest& req,
                moveit::core::RobotState& state)
{
  // The current state is the base, so joints that a partial start_state does not mention keep
  // their current positions.
  state = scene->getCurrentState();
  if (!moveit::core::robotStateMsgToRobotState(req.start_state, state, true))
    return false;
  // New positions leave the link transforms stale, and the collision checks made on this state
  // need them fresh.
  state.update();
  return true;
}

// Puts the original start in front of the result, as the robot really starts there.
void prependStart(const moveit::core::RobotState& original, MotionPlanResponse& res,
                  std::vector<std::size_t>& added)
{
  // Without a trajectory no waypoint is inserted, so the indices in added must stay as they are.
  if (!res.trajectory_ || res.trajectory_->empty())
    return;
  res.trajectory_->addPrefixWayPoint(original, 0.0);
  // Inserting at the front shifts the other waypoints by one: added = {0, 3} becomes {1, 4}, and
  // index 0 for the new waypoint then makes it {0, 1, 4}.
  for (std::size_t& i : added)
    ++i;
  added.insert(added.begin(), 0);
}

// Works on both sides of the planner: it moves the start of a copied request into the joint
// limits, plans from there, then puts the real start in front of the result. If nothing needs
// fixing or the fix does not apply, the planner gets the original request.
class FixStartStateBounds : public PlanningRequestAdapter
{
public:
  void initialize(const std::shared_ptr<rclcpp::Node>& node, const std::string& ns) override
  {
    bounds_dist_ = readDouble(node, ns, "start_state_max_bounds_error", 0.05);
  }
  std::string getDescription() const override { return "Fix Start State Bounds"; }
  bool adaptAndPlan(const PlannerFn& planner, const planning_scene::PlanningSceneConstPtr& scene,
                    const MotionPlanRequest& req, MotionPlanResponse& res,
                    std::vector<std::size_t>& added) const override
  {
    moveit::core::RobotState start(scene->getRobotModel());
    if (!startState(scene, req, start))
      return planner(scene, req, res);
    const moveit::core::JointModelGroup* jmg = scene->getRobotModel()->getJointModelGroup(req.group_name);
    // jmg is null for an unknown group name; such a request goes on unchanged.
    if (!jmg || start.satisfiesBounds(jmg))
      return planner(scene, req, res);
    // Only states slightly out of bounds (sensor noise, limit-hugging
    // controllers) are pulled in; a state far outside is left for the planner to refuse.
    const moveit::core::RobotState original(start);
    // The margin widens both ends of the limits. With a limit of 1.57 and the default 0.05, a
    // joint at 1.60 is 0.03 over and gets fixed, while one at 1.65 is 0.08 over and is left alone.
    if (!start.satisfiesBounds(jmg, bounds_dist_))
    {
      RCLCPP_WARN(LOGGER, "The start state is more than %g outside the bounds of group '%s'; not fixed",
                  bounds_dist_, jmg->getName().c_str());
      return planner(scene, req, res);
    }
    // Moves only the joints of the group. The copy in original has to be taken before this step,
    // as it is the state to put in front later.
    start.enforceBounds(jmg);
    start.update();
    // req is const, so the corrected start goes into a copy; goals, constraints and scaling
    // factors carry over unchanged.
    MotionPlanRequest fixed = req;
    moveit::core::robotStateToRobotStateMsg(start, fixed.start_state);
    RCLCPP_INFO(LOGGER, "Start state moved into the bounds of group '%s'", jmg->getName().c_str());
    const bool ok = planner(scene, fixed, res);
    if (ok)
      prependStart(original, res, added);
    return ok;
  }

private:
  double bounds_dist_ = 0.05;
};

// Searches at random for a free state near a colliding start and plans from the first one found.
// When none turns up it fails the request itself, without calling the planner.
class FixStartStateCollision : public PlanningRequestAdapter
{
public:
  void initialize(const std::shared_ptr<rclcpp::Node>& node, const std::string& ns) override
  {
    jiggle_fraction_ = readDouble(node, ns, "jiggle_fraction", 0.02);
    // The cast drops any fraction. Zero or less means no tries, so a colliding start is then
    // reported at once.
    sampling_attempts_ = static_cast<int>(readDouble(node, ns, "max_sampling_attempts", 100));
  }
  std::string getDescription() const override { return "Fix Start State In Collision"; }
  bool adaptAndPlan(const PlannerFn& planner, const planning_scene::PlanningSceneConstPtr& scene,
                    const MotionPlanRequest& req, MotionPlanResponse& res,
                    std::vector<std::size_t>& added) const override
  {
    moveit::core::RobotState start(scene->getRobotModel());
    if (!startState(scene, req, start))
      return planner(scene, req, res);
    const moveit::core::JointModelGroup* jmg = scene->getRobotModel()->getJointModelGroup(req.group_name);
    // The cheap tests come first, so the collision check is made only for a known group within its
    // bounds.
    if (!jmg || !start.satisfiesBounds(jmg) || !scene->isStateColliding(start, req.group_name))
      return planner(scene, req, res);
    const moveit::core::RobotState original(start);
    moveit::core::RobotState probe(start);
    // Scales the search with the size of the group's joint space: a maximum extent of 10 and the
    // default fraction 0.02 give a distance of 0.2.
    const double distance = jiggle_fraction_ * jmg->getMaximumExtent();
    for (int i = 0; i < sampling_attempts_; ++i)
    {
      // Each try samples around the original start and not around the last probe, so the tries
      // cannot drift away from it.
      probe.setToRandomPositionsNearBy(jmg, original, distance);
      probe.update();
      if (!scene->isStateColliding(probe, req.group_name))
      {
        RCLCPP_INFO(LOGGER, "Start state moved out of collision after %d tries", i + 1);
        MotionPlanRequest fixed = req;
        moveit::core::robotStateToRobotStateMsg(probe, fixed.start_state);
        // The first free sample decides: if planning from it fails, that failure is returned and
        // no more samples are drawn.
        const bool ok = planner(scene, fixed, res);
        if (ok)
          prependStart(original, res, added);
        return ok;
      }
    }
    RCLCPP_WARN(LOGGER, "No collision-free state near the start state found");
    // The planner has not run on this path, so the error code must be set here.
    res.error_code_.val = MoveItErrorCodes::START_STATE_IN_COLLISION;
    return false;
  }

private:
  double jiggle_fraction_ = 0.02;
  int sampling_attempts_ = 100;
};

// Times the response's trajectory with the request's scaling factors; a
// failure is the response's.
bool timeTrajectory(const trajectory_processing::TimeParameterization& parameterization,
                    const std::string& description, const MotionPlanRequest& req, MotionPlanResponse& res)
{
  // Writes the times into the response's own trajectory, so res.trajectory_ must not be null; the
  // callers test that first.
  if (parameterization.computeTimeStamps(*res.trajectory_, req.max_velocity_scaling_factor,
                                         req.max_acceleration_scaling_factor))
    return true;
  RCLCPP_ERROR(LOGGER, "%s failed", description.c_str());
  res.error_code_.val = MoveItErrorCodes::FAILURE;
  return false;
}

// Timing of a successful plan; the request's scaling factors apply.
template <typename Parameterization>
class AddTiming : public PlanningRequestAdapter
{
public:
  explicit AddTiming(std::string description) : description_(std::move(description)) {}
  void initialize(const std::shared_ptr<rclcpp::Node>&, const std::string&) override {}
  std::string getDescription() const override { return description_; }
  bool adaptAndPlan(const PlannerFn& planner, const planning_scene::PlanningSceneConstPtr& scene,
                    const MotionPlanRequest& req, MotionPlanResponse& res,
                    std::vector<std::size_t>& /*added*/) const override
  {
    // Timing needs a finished path, so the planner runs first and its failure is passed on as it
    // stands.
    if (!planner(scene, req, res))
      return false;
    // A success without a trajectory stays a success, with nothing to time.
    return !res.trajectory_ || timeTrajectory(parameterization_, description_, req, res);
  }

private:
  std::string description_;
  Parameterization parameterization_;
};

// Time-optimal timing rounds the path's corners with blends that stay within
// path_tolerance of them, and samples the rounded path. A blend can swing the
// arm into an obstacle that the planned corner cleared, so the timed path gets
// the same dense check as the plan; on a clip the corners are rounded tighter,
// and as a last resort the planned waypoints are kept as they are.
class AddTimeOptimalParameterization : public PlanningRequestAdapter
{
public:
  void initialize(const std::shared_ptr<rclcpp::Node>& node, const std::string& ns) override
  {
    // This is the widest rounding tried; the retries in adaptAndPlan divide it by 10 and by 100.
    path_tolerance_ = readDouble(node, ns, "path_tolerance", 0.1);
    resample_dt_ = readDouble(node, ns, "resample_dt", 0.1);
    min_angle_change_ = readDouble(node, ns, "min_angle_change", 0.001);
  }
  std::string getDescription() const override { return "Add Time Optimal Parameterization"; }
  bool adaptAndPlan(const PlannerFn& planner, const planning_scene::PlanningSceneConstPtr& scene,
                    const MotionPlanRequest& req, MotionPlanResponse& res,
                    std::vector<std::size_t>& added) const override
  {
    if (!planner(scene, req, res))
      return false;
    if (!res.trajectory_)
      return true;
    const std::string description = getDescription();
    // The tolerance is fixed when the generator is built, so each attempt builds a new one. It
    // replaces the waypoints in res.trajectory_ with samples of the rounded path, so they must be
    // restored before another attempt.
    auto timeOptimal = [&](double tolerance) {
      return timeTrajectory(
          trajectory_processing::TimeOptimalTrajectoryGeneration(tolerance, resample_dt_, min_angle_change_),
          description, req, res);
    };
    // States that start-state fixes put in front are not the planner's to
    // keep clear, and their place on the timed path is unknown: no check then.
    if (!added.empty() || !res.trajectory_->getGroup())
      return timeOptimal(path_tolerance_);

    // A deep copy, because a shallow one would share its waypoint states with the trajectory that
    // timing is about to rewrite.
    const robot_trajectory::RobotTrajectory planned(*res.trajectory_, true);
    kinematic_constraints::KinematicConstraintSet path_constraints(scene->getRobotModel());
    // A rounded path must also keep the request's path constraints, so they go into the dense
    // check along with the obstacles.
    path_constraints.add(req.path_constraints, scene->getFrameResolver());
    // Lets the plan itself be checked at most once, and only after a rounded path has failed.
    bool planned_checked = false;
    // The default gives rounds of 0.1, 0.01 and 0.001. Tighter corners force the arm to slow down
    // more, so the widest rounding goes first.
    for (const double tolerance : { path_tolerance_, path_tolerance_ / 10.0, path_tolerance_ / 100.0 })
    {
      // A timing failure ends the search at once; timeTrajectory has already set the error code.
      if (!timeOptimal(tolerance))
        return false;
      if (planning_scene::isPathDenselyValid(*scene, *res.trajectory_, path_constraints))
        return true;
      // Only a valid plan is worth keeping in shape.
      if (!planned_checked && !planning_scene::isPathDenselyValid(*scene, planned, path_constraints))
        return true;
      // Reached only when the plan is valid and its rounded form is not. An invalid plan has
      // returned above with its rounded timing kept.
      planned_checked = true;
      // The next round must start from the planned corners, not from the path just rounded.
      // Another deep copy keeps planned intact for later rounds.
      RCLCPP_INFO(LOGGER, "Corners rounded within %g clip an obstacle; rounding them tighter", tolerance);
      *res.trajectory_ = robot_trajectory::RobotTrajectory(planned, true);
    }
    // The last round restored the planned waypoints too, so this timing works on them. It assigns
    // times without moving positions, which keeps the path already found valid.
    RCLCPP_WARN(LOGGER, "Every rounding of the corners clips an obstacle; timing the planned waypoints instead");
    return timeTrajectory(trajectory_processing::IterativeParabolicTimeParameterization(), description, req, res);
  }

private:
  double path_tolerance_ = 0.1;
  double resample_dt_ = 0.1;
  double min_angle_change_ = 0.001;
};

// Adapters that have nothing to do for joint-space planning of an arm but
// are commonly listed; they pass the request through.
class PassThrough : public PlanningRequestAdapter
{
public:
  explicit PassThrough(std::string description) : description_(std::move(description)) {}
  void initialize(const std::shared_ptr<rclcpp::Node>&, const std::string&) override {}
  std::string getDescription() const override { return description_; }
  bool adaptAndPlan(const PlannerFn& planner, const planning_scene::PlanningSceneConstPtr& scene,
                    const MotionPlanRequest& req, MotionPlanResponse& res,
                    std::vector<std::size_t>& /*added*/) const override
  {
    return planner(scene, req, res);
  }

private:
  std::string description_;
};

// The constructor does the registering, so building one static object is enough. The factories
// make a new adapter on each call.
struct Registrar
{
  Registrar()
  {
    using planning_request_adapter::registerPlanningRequestAdapter;
    const std::string p = "default_planner_request_adapters/";
    registerPlanningRequestAdapter(p + "FixStartStateBounds", [] { return std::make_shared<FixStartStateBounds>(); });
    registerPlanningRequestAdapter(p + "FixStartStateCollision",
                                   [] { return std::make_shared<FixStartStateCollision>(); });
    registerPlanningRequestAdapter(p + "AddTimeOptimalParameterization",
                                   [] { return std::make_shared<AddTimeOptimalParameterization>(); });
    registerPlanningRequestAdapter(p + "AddTimeParameterization", [] {
      return std::make_shared<AddTiming<trajectory_processing::IterativeParabolicTimeParameterization>>(
          "Add Time Parameterization");
    });
    registerPlanningRequestAdapter(p + "AddIterativeSplineParameterization", [] {
      return std::make_shared<AddTiming<trajectory_processing::IterativeSplineParameterization>>(
          "Add Iterative Spline Parameterization");
    });
    // The lambda copies a pointer to a string literal, which outlives the loop, so the factory can
    // still use it later.
    for (const char* name : { "FixWorkspaceBounds", "FixStartStatePathConstraints", "ResolveConstraintFrames", "Empty" })
      registerPlanningRequestAdapter(p + name, [name] { return std::make_shared<PassThrough>(name); });
  }
};
const Registrar registrar;
}  // namespace
}  // namespace default_planner_request_adapters
