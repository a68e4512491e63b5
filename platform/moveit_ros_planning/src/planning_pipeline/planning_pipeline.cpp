/*
 * Resolves a planner plugin and its request adapters from node parameters or from explicit names,
 * then runs planning requests through them. Both constructors end in configure(), which fills the
 * adapter chain and stores the planner only once it has initialized. generatePlan() resets the
 * response, sends the request through the chain, then optionally re-checks the path and publishes
 * it for display. A false return never comes with the code SUCCESS. Publishers are created when
 * their option is switched on, so options have to be set before the planning call they should
 * affect.
 */
#include "moveit/planning_pipeline/planning_pipeline.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <moveit/robot_state/conversions.h>
#include <moveit/kinematic_constraints/kinematic_constraint.h>
#include <moveit/planning_scene/dense_path_check.h>
#include <rclcpp/logging.hpp>

namespace planning_pipeline
{
const std::string PlanningPipeline::DISPLAY_PATH_TOPIC = "display_planned_path";
const std::string PlanningPipeline::MOTION_PLAN_REQUEST_TOPIC = "motion_plan_request";
const std::string PlanningPipeline::MOTION_CONTACTS_TOPIC = "display_contacts";

namespace
{
const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit.ros_planning.planning_pipeline");

// A declared parameter, or one given as an override (declared on first use
// so later readers see it too). Empty value when neither.
bool readParameter(const std::shared_ptr<rclcpp::Node>& node, const std::string& name, rclcpp::ParameterValue& value)
{
  if (!node)
    return false;
  if (node->has_parameter(name))
  {
    value = node->get_parameter(name).get_parameter_value();
    // A parameter can be declared and still hold no value; that counts as not found.
    return value.get_type() != rclcpp::ParameterType::PARAMETER_NOT_SET;
  }
  const auto& overrides = node->get_node_parameters_interface()->get_parameter_overrides();
  auto it = overrides.find(name);
  if (it == overrides.end())
    return false;
  // declare_parameter throws if, for instance, another thread declared the name after the
  // has_parameter() test or a parameter callback rejects the value. The override is then used
  // directly, so the lookup still succeeds.
  try
  {
    value = node->declare_parameter(name, it->second);
  }
  catch (const std::exception&)
  {
    value = it->second;
  }
  return true;
}

// Accepts both forms of the adapter list: a string array, whose empty entries are dropped, or one
// string split at runs of whitespace, so "a/X  b/Y" gives "a/X" and "b/Y". Other types give an
// empty list. The order is kept, and configure() adds the adapters in that order.
std::vector<std::string> splitNames(const rclcpp::ParameterValue& v)
{
  std::vector<std::string> names;
  if (v.get_type() == rclcpp::ParameterType::PARAMETER_STRING_ARRAY)
  {
    for (const auto& s : v.get<std::vector<std::string>>())
      if (!s.empty())
        names.push_back(s);
  }
  else if (v.get_type() == rclcpp::ParameterType::PARAMETER_STRING)
  {
    std::istringstream ss(v.get<std::string>());
    std::string s;
    while (ss >> s)
      names.push_back(s);
  }
  return names;
}

// With ns "ompl" and name "request_adapters" the result is "ompl.request_adapters"; an empty ns
// gives the bare name, without a leading dot.
std::string qualify(const std::string& ns, const std::string& name)
{
  return ns.empty() ? name : ns + "." + name;
}
}  // namespace

PlanningPipeline::PlanningPipeline(const moveit::core::RobotModelConstPtr& model,
                                   const std::shared_ptr<rclcpp::Node>& node, const std::string& parameter_namespace,
                                   const std::string& planning_plugin_param_name,
                                   const std::string& adapter_plugins_param_name)
  : node_(node), parameter_namespace_(parameter_namespace), robot_model_(model)
{
  rclcpp::ParameterValue v;
  const std::string plugin_param = qualify(parameter_namespace_, planning_plugin_param_name);
  // A value that is not a string is ignored and the name stays empty, which configure() logs as a
  // missing plugin.
  if (readParameter(node_, plugin_param, v) && v.get_type() == rclcpp::ParameterType::PARAMETER_STRING)
    planner_plugin_name_ = v.get<std::string>();
  if (readParameter(node_, qualify(parameter_namespace_, adapter_plugins_param_name), v))
    adapter_plugin_names_ = splitNames(v);
  configure();
}

PlanningPipeline::PlanningPipeline(const moveit::core::RobotModelConstPtr& model,
                                   const std::shared_ptr<rclcpp::Node>& node, const std::string& parameter_namespace,
                                   const std::string& planning_plugin_name,
                                   const std::vector<std::string>& adapter_plugin_names)
  : node_(node)
  , parameter_namespace_(parameter_namespace)
  , robot_model_(model)
  , planner_plugin_name_(planning_plugin_name)
  , adapter_plugin_names_(adapter_plugin_names)
{
  configure();
}

PlanningPipeline::~PlanningPipeline() = default;

void PlanningPipeline::configure()
{
  // The chain is created even if no planner can be loaded, because generatePlan() tests only
  // planner_instance_ before it uses the chain.
  adapter_chain_ = std::make_unique<planning_request_adapter::PlanningRequestAdapterChain>();
  if (!robot_model_)
  {
    RCLCPP_ERROR(LOGGER, "Planning pipeline without a robot model");
    return;
  }
  if (planner_plugin_name_.empty())
    RCLCPP_ERROR(LOGGER, "No planning plugin named (parameter '%s')",
                 qualify(parameter_namespace_, "planning_plugin").c_str());
  else
  {
    planning_interface::PlannerManagerPtr planner = planning_interface::createPlannerManager(planner_plugin_name_);
    if (!planner)
      RCLCPP_ERROR(LOGGER, "Unknown planning plugin '%s'", planner_plugin_name_.c_str());
    else if (!planner->initialize(robot_model_, node_, parameter_namespace_))
      RCLCPP_ERROR(LOGGER, "Planning plugin '%s' failed to initialize", planner_plugin_name_.c_str());
    else
    {
      // Stored only after initialize() succeeded, so a non-null planner_instance_ means an
      // initialized planner.
      planner_instance_ = planner;
      RCLCPP_DEBUG(LOGGER, "Using planning interface '%s'", planner->getDescription().c_str());
    }
  }
  // Runs even when the planner failed to load, so unknown adapter names are logged in the same
  // pass.
  for (const std::string& name : adapter_plugin_names_)
  {
    planning_request_adapter::PlanningRequestAdapterPtr adapter =
        planning_request_adapter::createPlanningRequestAdapter(name);
    if (!adapter)
    {
      RCLCPP_ERROR(LOGGER, "Unknown planning request adapter '%s'; it is skipped", name.c_str());
      continue;
    }
    adapter->initialize(node_, parameter_namespace_);
    adapter_chain_->addAdapter(adapter);
  }
}

void PlanningPipeline::displayComputedMotionPlans(bool flag)
{
  // The publisher is made once and kept: switching the option off only clears the flag, and
  // switching it on again reuses the publisher. Without a node none is made, and generatePlan()
  // skips the output.
  if (flag && !display_path_publisher_ && node_)
    display_path_publisher_ = node_->create_publisher<moveit_msgs::msg::DisplayTrajectory>(DISPLAY_PATH_TOPIC, 10);
  display_computed_motion_plans_ = flag;
}

void PlanningPipeline::publishReceivedRequests(bool flag)
{
  if (flag && !received_request_publisher_ && node_)
    received_request_publisher_ =
        node_->create_publisher<moveit_msgs::msg::MotionPlanRequest>(MOTION_PLAN_REQUEST_TOPIC, 10);
  publish_received_requests_ = flag;
}

void PlanningPipeline::checkSolutionPaths(bool flag)
{
  // Without a node there is no contacts publisher, but paths are still checked, since
  // generatePlan() tests the flag and the publisher separately.
  if (flag && !contacts_publisher_ && node_)
    contacts_publisher_ = node_->create_publisher<visualization_msgs::msg::MarkerArray>(MOTION_CONTACTS_TOPIC, 100);
  check_solution_paths_ = flag;
}

bool PlanningPipeline::generatePlan(const planning_scene::PlanningSceneConstPtr& planning_scene,
                                    const planning_interface::MotionPlanRequest& req,
                                    planning_interface::MotionPlanResponse& res) const
{
  std::vector<std::size_t> dummy;
  return generatePlan(planning_scene, req, res, dummy);
}

bool PlanningPipeline::generatePlan(const planning_scene::PlanningSceneConstPtr& planning_scene,
                                    const planning_interface::MotionPlanRequest& req,
                                    planning_interface::MotionPlanResponse& res,
                                    std::vector<std::size_t>& adapter_added_state_index) const
{
  // The outputs are reset first so that a response reused from an earlier call cannot carry its
  // old trajectory or SUCCESS through the early returns below.
  adapter_added_state_index.clear();
  res.trajectory_.reset();
  res.planning_time_ = 0.0;
  res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
  if (!planner_instance_)
  {
    RCLCPP_ERROR(LOGGER, "No planning plugin loaded; cannot plan");
    return false;
  }
  if (!planning_scene)
  {
    RCLCPP_ERROR(LOGGER, "No planning scene given");
    return false;
  }
  // Clears active_ in its destructor, so isActive() turns false again on every way out from here,
  // the return in the catch block included.
  struct ActiveGuard
  {
    std::atomic<bool>& flag;
    explicit ActiveGuard(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~ActiveGuard() { flag = false; }
  } guard(active_);

  bool solved = false;
  try
  {
    if (publish_received_requests_ && received_request_publisher_)
      received_request_publisher_->publish(req);
    // The planner is handed to the chain rather than called here. The chain also receives the
    // index list for waypoints added by adapters, which the path check below takes as input.
    solved = adapter_chain_->adaptAndPlan(planner_instance_, planning_scene, req, res, adapter_added_state_index);
  }
  catch (const std::exception& ex)
  {
    RCLCPP_ERROR(LOGGER, "Exception while planning: %s", ex.what());
    // A throw can leave the response half filled, so the trajectory is dropped and the code set
    // again.
    res.trajectory_.reset();
    res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
    return false;
  }
  // A success without waypoints becomes a FAILURE, because the steps below dereference the
  // trajectory and read its first waypoint.
  if (solved && (!res.trajectory_ || res.trajectory_->empty()))
  {
    RCLCPP_ERROR(LOGGER, "The planner reported success without a trajectory");
    res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
    solved = false;
  }
  if (solved && check_solution_paths_)
  {
    kinematic_constraints::KinematicConstraintSet path_constraints(robot_model_);
    path_constraints.add(req.path_constraints, planning_scene->getFrameResolver());
    planning_scene::DensePathFault fault;
    // A RobotState needs a start value, here the scene's current state. The check gets it by
    // pointer to report the faulty state, which the contact query below then uses.
    moveit::core::RobotState bad_state(planning_scene->getCurrentState());
    if (!planning_scene::isPathDenselyValid(*planning_scene, *res.trajectory_, path_constraints,
                                            adapter_added_state_index, &fault, &bad_state))
    {
      RCLCPP_ERROR(LOGGER, "The computed path is invalid near waypoint %zu of %zu", fault.waypoint,
                   res.trajectory_->getWayPointCount());
      if (contacts_publisher_)
      {
        collision_detection::CollisionRequest creq;
        creq.contacts = true;
        creq.max_contacts = 10;
        // One contact per pair, ten in all, spreads the markers over different colliding pairs
        // instead of crowding them on one.
        creq.max_contacts_per_pair = 1;
        collision_detection::CollisionResult cres;
        planning_scene->checkCollision(creq, cres, bad_state);
        visualization_msgs::msg::MarkerArray markers;
        int id = 0;
        for (const auto& pair : cres.contacts)
          for (const auto& c : pair.second)
          {
            visualization_msgs::msg::Marker m;
            m.header.frame_id = planning_scene->getPlanningFrame();
            m.ns = "contacts";
            // A marker with the same namespace and id replaces the earlier one, so the count runs
            // on across all pairs to keep each contact visible.
            m.id = id++;
            m.type = visualization_msgs::msg::Marker::SPHERE;
            m.action = visualization_msgs::msg::Marker::ADD;
            m.pose.position.x = c.pos.x();
            m.pose.position.y = c.pos.y();
            m.pose.position.z = c.pos.z();
            m.pose.orientation.w = 1.0;
            m.scale.x = m.scale.y = m.scale.z = 0.035;
            m.color.r = 1.0f;
            // Alpha starts at 0 in a new message, which would leave the sphere invisible.
            m.color.a = 1.0f;
            markers.markers.push_back(m);
          }
        // A path can also fail on its constraints without touching anything; then there are no
        // contacts and nothing is published.
        if (!markers.markers.empty())
          contacts_publisher_->publish(markers);
      }
      // The trajectory stays in the response, so the caller can still inspect the rejected path;
      // only the code and the return value mark it as unusable.
      res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::INVALID_MOTION_PLAN;
      solved = false;
    }
  }
  // Comes after the check, so when checking is on, a rejected path is not displayed.
  if (solved && display_computed_motion_plans_ && display_path_publisher_)
  {
    moveit_msgs::msg::DisplayTrajectory disp;
    disp.model_id = robot_model_->getName();
    disp.trajectory.resize(1);
    res.trajectory_->getRobotTrajectoryMsg(disp.trajectory[0]);
    // The start state is the path's own first waypoint, which may differ from the scene's current
    // state.
    moveit::core::robotStateToRobotStateMsg(res.trajectory_->getFirstWayPoint(), disp.trajectory_start);
    display_path_publisher_->publish(disp);
  }
  // If the chain returned false but left SUCCESS in the code, it becomes FAILURE; a more specific
  // error code is kept.
  if (!solved && res.error_code_.val == moveit_msgs::msg::MoveItErrorCodes::SUCCESS)
    res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
  return solved;
}

// Only passes the request on to the planner. active_ stays true until the running generatePlan()
// returns.
void PlanningPipeline::terminate() const
{
  if (planner_instance_)
    planner_instance_->terminate();
}
}  // namespace planning_pipeline
