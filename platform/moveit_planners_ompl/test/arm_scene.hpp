/*
 * Builds the inputs of a motion plan around one robot model: a world of fixed obstacles, joint and
 * pose requests, and a ROS node carrying the pipeline's parameters. The model is loaded first,
 * because the scene, the flange positions and the requests are all computed from it, and a context
 * must exist before a node is made in it. Joint vectors hold the positions of "xm_group" in the
 * group's own variable order. START ties the parts together: the scene's current state is set to
 * it, and the blocker stands where the arm passes on its way from there to GOAL.
 */
#pragma once
// The test arm in a fixed cluttered scene, shared by the pipeline tests and
// the planning benchmarks (so their figures describe the same problem).

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/kinematic_constraints/utils.h>
#include <moveit/planning_pipeline/planning_pipeline.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/conversions.h>
#include <moveit/utils/robot_model_setup.h>
#include <rclcpp/context.hpp>
#include <rclcpp/node.hpp>

namespace arm_scene
{
// The build must define ZEK_ARM_DESCRIPTION_DIR. The slash is added here, so rel is given without
// a leading one.
inline std::string armFile(const std::string& rel)
{
  return std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + rel;
}

inline moveit::core::RobotModelPtr loadArm()
{
  return moveit::core::loadRobotModelFromFiles(armFile("urdf/zek_arm.urdf"), armFile("config/zek_arm.srdf"),
                                               armFile("config/joint_limits.yaml"),
                                               armFile("config/kinematics.yaml"));
}

// START and GOAL differ in joint 1 alone, by 2.4 rad. The straight joint-space path is therefore a
// pure turn of that joint, and half way along it stands at -1.2 + 0.5 * 2.4 = 0.
const std::vector<double> START = { -1.2, 0.35, 1.2, 0.0, 1.0, 0.0 };  // "ready", turned right
const std::vector<double> GOAL = { 1.2, 0.35, 1.2, 0.0, 1.0, 0.0 };    // "ready", turned left

// Sizes are full edge lengths and x, y, z is the centre of the box. The shape sits at the object's
// origin (the second identity), so the object's pose can be read back as the box centre, which the
// tests do for the blocker.
inline void addBox(planning_scene::PlanningScene& scene, const std::string& id, double sx, double sy, double sz,
                   double x, double y, double z)
{
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation() = Eigen::Vector3d(x, y, z);
  scene.getWorldNonConst()->addToObject(id, pose, std::make_shared<shapes::Box>(sx, sy, sz),
                                        Eigen::Isometry3d::Identity());
}

/// Flange position of a group configuration.
inline Eigen::Vector3d flangeAt(const moveit::core::RobotModelConstPtr& model, const std::vector<double>& q)
{
  moveit::core::RobotState s(model);
  s.setToDefaultValues();
  // q needs one value per group variable. Joints outside the group stay at their defaults, so the
  // result depends on q alone.
  s.setJointGroupPositions("xm_group", q);
  s.update();
  return s.getGlobalLinkTransform("link6").translation();
}

/// The standard scene: a floor, a box on the straight joint-space path from
/// START to GOAL (the flange sweeps through it), a pillar and a shelf board.
inline planning_scene::PlanningScenePtr clutteredScene(const moveit::core::RobotModelConstPtr& model,
                                                       bool with_blocker = true)
{
  auto scene = std::make_shared<planning_scene::PlanningScene>(model);
  // The floor spans z = -0.11 to -0.01 (centre -0.06, half thickness 0.05), which leaves a 1 cm
  // gap below the model's z = 0 plane.
  addBox(*scene, "floor", 2.0, 2.0, 0.1, 0.0, 0.0, -0.06);
  addBox(*scene, "pillar", 0.1, 0.1, 1.2, -0.55, 0.45, 0.6);
  addBox(*scene, "shelf", 0.4, 0.3, 0.02, -0.5, -0.5, 0.9);
  if (with_blocker)
  {
    // where the flange passes at joint1 = 0 on the way
    const Eigen::Vector3d mid = flangeAt(model, { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 });
    // The height and distance come from the arm's kinematics, so the box follows the flange if the
    // model changes. It reaches 0.06 m to either side of y = 0 and 0.125 m above and below the
    // flange.
    addBox(*scene, "blocker", 0.12, 0.12, 0.25, mid.x(), 0.0, mid.z());
  }
  // Callers copy this state to get the joints outside the group. It is updated here because later
  // readers see it as const and can't refresh its link transforms themselves.
  moveit::core::RobotState& current = scene->getCurrentStateNonConst();
  current.setToDefaultValues();
  current.setJointGroupPositions("xm_group", START);
  current.update();
  return scene;
}

// One robot state serves both ends of the motion: it is first written out as the start, then
// overwritten with the goal. The tolerance applies to each joint, above and below its goal value;
// 0.0 asks for the exact goal.
inline planning_interface::MotionPlanRequest jointRequest(const moveit::core::RobotModelConstPtr& model,
                                                          const std::vector<double>& start,
                                                          const std::vector<double>& goal,
                                                          const std::string& planner_id = "RRTConnect",
                                                          double tolerance = 1e-3)
{
  planning_interface::MotionPlanRequest req;
  req.group_name = "xm_group";
  req.planner_id = planner_id;
  // Defaults for a single attempt at the full velocity and acceleration limits. Tests that need
  // more time or attempts change these fields on the returned request.
  req.allowed_planning_time = 5.0;
  req.num_planning_attempts = 1;
  req.max_velocity_scaling_factor = 1.0;
  req.max_acceleration_scaling_factor = 1.0;
  moveit::core::RobotState s(model);
  s.setToDefaultValues();
  s.setJointGroupPositions("xm_group", start);
  s.update();
  // The start must be converted to a message before the goal overwrites s, or the request would
  // begin at its own goal.
  moveit::core::robotStateToRobotStateMsg(s, req.start_state);
  s.setJointGroupPositions("xm_group", goal);
  req.goal_constraints.push_back(
      kinematic_constraints::constructGoalConstraints(s, model->getJointModelGroup("xm_group"), tolerance));
  return req;
}

// Borrows the group, limits and start state from jointRequest(), with start standing in as a goal
// that is then replaced. pos_tol is in metres and ang_tol in radians.
inline planning_interface::MotionPlanRequest poseRequest(const moveit::core::RobotModelConstPtr& model,
                                                         const std::vector<double>& start,
                                                         const geometry_msgs::msg::PoseStamped& pose,
                                                         double pos_tol = 0.005, double ang_tol = 0.02)
{
  planning_interface::MotionPlanRequest req = jointRequest(model, start, start);
  // Assigned, not appended: several goal constraints count as alternatives, so a leftover joint
  // goal at start would be met without moving.
  req.goal_constraints = { kinematic_constraints::constructGoalConstraints("link6", pose, pos_tol, ang_tol) };
  return req;
}

/// Parameters of a worker node, as a deployment's YAML gives them.
inline std::vector<rclcpp::Parameter> pipelineParameters()
{
  // "planning_plugin" must stay first, since a test replaces it by index; other entries are looked
  // up by name. Adapters are separated by spaces, and their order is the order in which they wrap
  // the planner. Each name in "xm_group.planner_configs" must match a "planner_configs.<name>."
  // prefix above it. The segment fraction of 0.005 spaces motion checks 0.5 % of the space's
  // extent apart.
  return {
    rclcpp::Parameter("planning_plugin", std::string("ompl_interface/OMPLPlanner")),
    rclcpp::Parameter("request_adapters",
                      std::string("default_planner_request_adapters/FixStartStateBounds "
                                  "default_planner_request_adapters/FixStartStateCollision "
                                  "default_planner_request_adapters/AddTimeOptimalParameterization")),
    rclcpp::Parameter("planner_configs.RRTConnectkConfigDefault.type", std::string("geometric::RRTConnect")),
    rclcpp::Parameter("planner_configs.RRTConnectkConfigDefault.range", 0.0),
    rclcpp::Parameter("planner_configs.RRTstarkConfigDefault.type", std::string("geometric::RRTstar")),
    rclcpp::Parameter("planner_configs.RRTstarkConfigDefault.goal_bias", 0.05),
    rclcpp::Parameter("planner_configs.RRTstarkConfigDefault.termination_condition", std::string("Iteration[2000]")),
    rclcpp::Parameter("planner_configs.ESTkConfigDefault.type", std::string("geometric::EST")),
    rclcpp::Parameter("planner_configs.PRMkConfigDefault.type", std::string("geometric::PRM")),
    rclcpp::Parameter("planner_configs.RRTkConfigDefault.type", std::string("geometric::RRT")),
    rclcpp::Parameter("xm_group.planner_configs",
                      std::vector<std::string>{ "RRTConnectkConfigDefault", "RRTstarkConfigDefault",
                                                "ESTkConfigDefault", "PRMkConfigDefault", "RRTkConfigDefault" }),
    rclcpp::Parameter("xm_group.longest_valid_segment_fraction", 0.005),
  };
}

inline rclcpp::Context::SharedPtr makeContext()
{
  const char* argv[] = { "test" };
  // A context of its own, not the process-wide default, lets its owner shut it down without
  // touching other nodes. Logging is global to the process, so this context leaves it alone.
  auto context = std::make_shared<rclcpp::Context>();
  context->init(1, argv, rclcpp::InitOptions().auto_initialize_logging(false));
  return context;
}

inline rclcpp::Node::SharedPtr makeNode(const rclcpp::Context::SharedPtr& context, const std::string& name,
                                        const std::vector<rclcpp::Parameter>& params = pipelineParameters())
{
  // Overrides alone don't declare a parameter. Declaring them automatically lets the planner find
  // names such as the configuration entries, which it can't know beforehand.
  return std::make_shared<rclcpp::Node>(name, "/zek",
                                        rclcpp::NodeOptions()
                                            .context(context)
                                            .parameter_overrides(params)
                                            .automatically_declare_parameters_from_overrides(true));
}
}  // namespace arm_scene
