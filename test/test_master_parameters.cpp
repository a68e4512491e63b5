// The planning node's parameters: the whole declared set against the table of
// names, types and defaults; launch values reaching the records, one per
// family; the rules between parameters (aliases, degree/radian pairs,
// overrides, profiles); and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "rclcpp/rclcpp.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

// Holds the planning node to a written contract of its parameters by building real nodes and
// looking at what comes back: a record's field, a declared parameter, or the text of the exception
// that refused a value. kDefaults is the shared reference that drives the checks of set, order and
// finiteness, while makeNode and what() together turn a refused start into a string to compare.
// Most tests stop at construction; the two that call _initialize first create g_peers. ROS must be
// up before a node is built, which RosEnvironment sees to. The struct here forwards to two node
// methods for the last test.
struct MoveGroupMasterTestAccess
{
  // Passes its arguments straight on and gives a null last argument, so the result and the text
  // left in message come from the node alone. The tolerance is a parameter here, not read from the
  // node, so a caller must hand over the value from the record it wants to try.
  static bool armReady(
    MoveGroupMaster & node, const std::vector<std::string> & joints, const std::vector<double> & start,
    double tolerance, std::string & message)
  {
    return node._armReadyForMotion(joints, start, tolerance, message, nullptr);
  }
  // Keeps the first four arguments the same in every call. Two results for one profile can then
  // differ only through what the node itself holds, which is how the last test sees the ramp
  // fractions at work without reading the text's layout.
  static std::string rampYaml(const MoveGroupMaster & node, const MoveGroupMaster::ForceControlDefaults::Profile & p)
  {
    return node._buildRokaeForceFrameIdYaml(2, 6, 6, Eigen::Vector3d(0.0, 0.0, 1.0), p);
  }
};

namespace
{

// Fed in as a value that must be refused. A NaN compares false with every bound, so a range check
// written as "below the minimum or above the maximum" would let it through; that is why it is
// tried on its own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used with both signs: negative in the sweep over all doubles, positive inside an array.
constexpr double kInf = std::numeric_limits<double>::infinity();

// move_group and the simulated arm, started by the first test that needs a
// started node and kept until the end (they shut ROS down when they go).
std::unique_ptr<work_cell::ArmPeers> g_peers;

// Brackets the whole run, not one test: gtest calls SetUp once before the first test and TearDown
// once after the last, so all nodes of all tests share one ROS context.
class RosEnvironment : public ::testing::Environment
{
public:
  // No command line is passed on, so ROS arguments given to the test program cannot slip parameter
  // values into the nodes and upset the comparison with the defaults.
  void SetUp() override {rclcpp::init(0, nullptr);}
  // The order matters here: the peers go first, while the context they were started in still
  // exists, and the context goes second.
  void TearDown() override
  {
    // Empty when a filter selected only tests that do not need a started node. Releasing the peers
    // here also keeps their destructor out of static destruction, which runs after main has
    // returned.
    if (g_peers) {
      g_peers.reset();
    }
    // False when the peers have already shut ROS down in their destructor, so the context is
    // closed here only if it is still valid, as in a run that never created them.
    if (rclcpp::ok()) {
      rclcpp::shutdown();
    }
  }
};
// Registered from a namespace-scope initialiser so that it is in place before the tests run. gtest
// takes ownership of the object and deletes it; the pointer is kept only to give the initialiser
// something to bind to and must not be deleted here.
const auto * const kEnv = ::testing::AddGlobalTestEnvironment(new RosEnvironment);

// Every parameter the node declares with the default profile lists, in the
// order of its declarations, with its type (that of the value) and its default.
const std::vector<std::pair<std::string, rclcpp::ParameterValue>> kDefaults = {
  {"robot_description", rclcpp::ParameterValue(std::string(""))},
  {"planning.arm_reference_frame", rclcpp::ParameterValue(std::string("base_link"))},
  {"moveit.move_group_namespace", rclcpp::ParameterValue(std::string("/zek_core"))},
  {"published_topics.end_pose", rclcpp::ParameterValue(std::string("/zek/end_pose"))},
  {"published_topics.end_pose_bias", rclcpp::ParameterValue(std::string("/zek/end_pose_bias"))},
  {"visualization_topics.planned_path", rclcpp::ParameterValue(std::string("/zek/dp_planned_path"))},
  {"visualization_topics.pose_visual", rclcpp::ParameterValue(std::string("/zek/dp_pose_visual"))},
  {"visualization_topics.polygon", rclcpp::ParameterValue(std::string("/zek/dp_polygon"))},
  {"visualization_topics.curve_3d", rclcpp::ParameterValue(std::string("/zek/dp_curve_3d"))},
  {"visualization_topics.arc_line_single", rclcpp::ParameterValue(std::string("/zek/dp_arc_line_single"))},
  {"visualization_topics.arc_line_detailed", rclcpp::ParameterValue(std::string("/zek/dp_arc_line_detailed"))},
  {"visualization_topics.radial_ray", rclcpp::ParameterValue(std::string("/zek/dp_radial_ray"))},
  {"visualization_topics.radial_ray_detailed", rclcpp::ParameterValue(std::string("/zek/dp_radial_ray_detailed"))},
  {"services.prepare_link6_poses", rclcpp::ParameterValue(std::string("/zek/prepare_link6_poses"))},
  {"services.parallel_plan_to_candidates", rclcpp::ParameterValue(std::string("/zek/parallel_plan_to_candidates"))},
  {"services.validate_link6_pose_candidates", rclcpp::ParameterValue(std::string("/zek/validate_link6_pose_candidates"))},
  {"services.smooth_joint_trajectory", rclcpp::ParameterValue(std::string("/zek/smooth_joint_trajectory"))},
  {"execute_joint_trajectory.action_name", rclcpp::ParameterValue(std::string("/zek/execute_joint_trajectory_action"))},
  {"actions.execute_joint_trajectory", rclcpp::ParameterValue(std::string("/zek/execute_joint_trajectory_action"))},
  {"movj_with_obstacle.action_name", rclcpp::ParameterValue(std::string("/zek/movj_with_obstacle_action"))},
  {"actions.movj_with_obstacle", rclcpp::ParameterValue(std::string("/zek/movj_with_obstacle_action"))},
  {"arm_rest.window_sec", rclcpp::ParameterValue(1.0)},
  {"arm_rest.max_speed_rad_per_sec", rclcpp::ParameterValue(0.002)},
  {"arm_rest.max_deviation_rad", rclcpp::ParameterValue(0.005)},
  {"arm_rest.assumed_encoder_step_rad", rclcpp::ParameterValue(0.002)},
  {"arm_rest.wait_before_motion_sec", rclcpp::ParameterValue(3.0)},
  {"arm_rest.wait_after_motion_sec", rclcpp::ParameterValue(3.0)},
  {"arm_rest.silent_goal_release_sec", rclcpp::ParameterValue(5.0)},
  {"motion_end.tolerance_rad", rclcpp::ParameterValue(0.01)},
  {"motion_end.goal_time_margin_sec", rclcpp::ParameterValue(2.0)},
  {"execute_joint_trajectory.follow_joints_action", rclcpp::ParameterValue(std::string("/follow_joints_action"))},
  {"execute_joint_trajectory.execution_mode", rclcpp::ParameterValue(std::string("follow_joints"))},
  {"execute_joint_trajectory.follow_joint_trajectory_action", rclcpp::ParameterValue(std::string("/robot/follow_joint_trajectory"))},
  {"execute_joint_trajectory.max_linear_velocity", rclcpp::ParameterValue(0.0)},
  {"execute_joint_trajectory.amax", rclcpp::ParameterValue(std::vector<double>{})},
  {"execute_joint_trajectory.wait_server_timeout_sec", rclcpp::ParameterValue(5.0)},
  {"execute_joint_trajectory.result_timeout_sec", rclcpp::ParameterValue(120.0)},
  {"execute_joint_trajectory.start_state_tolerance_rad", rclcpp::ParameterValue(0.01)},
  {"execute_joint_trajectory.rokae_timing_algorithm", rclcpp::ParameterValue(std::string("rokae_cubic_spline"))},
  {"execute_joint_trajectory.rokae_cubic_spline.velocity_scaling", rclcpp::ParameterValue(0.15)},
  {"execute_joint_trajectory.rokae_cubic_spline.acceleration_scaling", rclcpp::ParameterValue(0.15)},
  {"execute_joint_trajectory.rokae_cubic_spline.max_link6_linear_velocity_mps", rclcpp::ParameterValue(0.0)},
  {"execute_joint_trajectory.rokae_cubic_spline.max_link6_angular_velocity_radps", rclcpp::ParameterValue(1.57)},
  {"execute_joint_trajectory.rokae_cubic_spline.tolerance", rclcpp::ParameterValue(0.01)},
  {"execute_joint_trajectory.rokae_cubic_spline.max_iterations", rclcpp::ParameterValue(int64_t{500})},
  {"execute_joint_trajectory.rokae_cubic_spline.learning_rate", rclcpp::ParameterValue(0.3)},
  {"execute_joint_trajectory.rokae_cubic_spline.optimize_time", rclcpp::ParameterValue(false)},
  {"execute_joint_trajectory.rokae_cubic_spline.target_constraint_ratio", rclcpp::ParameterValue(0.98)},
  {"execute_joint_trajectory.rokae_cubic_spline.compression_iterations", rclcpp::ParameterValue(int64_t{30})},
  {"execute_joint_trajectory.rokae_cubic_spline.min_global_scale", rclcpp::ParameterValue(0.05)},
  {"execute_joint_trajectory.rokae_cubic_spline.joint_initial_limit_ratio", rclcpp::ParameterValue(0.95)},
  {"execute_joint_trajectory.rokae_cubic_spline.link_initial_limit_ratio", rclcpp::ParameterValue(0.95)},
  {"execute_joint_trajectory.rokae_cubic_spline.min_dt_sec", rclcpp::ParameterValue(0.02)},
  {"execute_joint_trajectory.rokae_cubic_spline.max_dt_sec", rclcpp::ParameterValue(10.0)},
  {"execute_joint_trajectory.rokae_cubic_spline.samples_per_segment", rclcpp::ParameterValue(int64_t{21})},
  {"execute_joint_trajectory.rokae_cubic_spline.boundary_zero_velocity", rclcpp::ParameterValue(true)},
  {"execute_joint_trajectory.rokae_cubic_spline.fk_link", rclcpp::ParameterValue(std::string("link6"))},
  {"movj_with_obstacle.follow_joint_trajectory_action", rclcpp::ParameterValue(std::string("/robot/follow_joint_trajectory"))},
  {"movj_with_obstacle.default_profile", rclcpp::ParameterValue(std::string("normal"))},
  {"movj_with_obstacle.wait_server_timeout_sec", rclcpp::ParameterValue(5.0)},
  {"movj_with_obstacle.result_timeout_sec", rclcpp::ParameterValue(120.0)},
  {"movj_with_obstacle.max_start_state_age_sec", rclcpp::ParameterValue(0.5)},
  {"movj_with_obstacle.start_drift_tolerance_rad", rclcpp::ParameterValue(0.03)},
  {"movj_with_obstacle.target_reached_tolerance_rad", rclcpp::ParameterValue(0.001)},
  {"movj_with_obstacle.pre_execution_path_verify", rclcpp::ParameterValue(false)},
  {"movj_with_obstacle.scene_agreement_max_age_sec", rclcpp::ParameterValue(1.0)},
  {"movj_with_obstacle.start_state_tolerance_rad", rclcpp::ParameterValue(0.01)},
  {"movj_with_obstacle.profile_names", rclcpp::ParameterValue(std::vector<std::string>{"normal"})},
  {"movj_with_obstacle.profiles.normal.planner_id", rclcpp::ParameterValue(std::string("RRTConnect"))},
  {"movj_with_obstacle.profiles.normal.planning_time", rclcpp::ParameterValue(1.3)},
  {"movj_with_obstacle.profiles.normal.num_planning_attempts", rclcpp::ParameterValue(int64_t{1})},
  {"movj_with_obstacle.profiles.normal.velocity_scaling", rclcpp::ParameterValue(0.6)},
  {"movj_with_obstacle.profiles.normal.acceleration_scaling", rclcpp::ParameterValue(0.6)},
  {"movj_with_obstacle.profiles.normal.post_path_verify_enabled", rclcpp::ParameterValue(true)},
  {"movj_with_obstacle.profiles.normal.path_check_max_joint_step_rad", rclcpp::ParameterValue(0.02)},
  {"gripper_grasp_thrust.action_name", rclcpp::ParameterValue(std::string("/zek/gripper_grasp_thrust_action"))},
  {"gripper_grasp_thrust.follow_joint_trajectory_action", rclcpp::ParameterValue(std::string("/robot/follow_joint_trajectory"))},
  {"gripper_grasp_thrust.thrust_distance_m", rclcpp::ParameterValue(0.005)},
  {"gripper_grasp_thrust.thrust_axis_sign", rclcpp::ParameterValue(int64_t{1})},
  {"gripper_grasp_thrust.cartesian_max_step", rclcpp::ParameterValue(0.001)},
  {"gripper_grasp_thrust.jump_threshold", rclcpp::ParameterValue(0.0)},
  {"gripper_grasp_thrust.require_cartesian_fraction", rclcpp::ParameterValue(1.0)},
  {"gripper_grasp_thrust.thrust_speed_m_per_s", rclcpp::ParameterValue(0.01)},
  {"gripper_grasp_thrust.manual_linear.suffix_linear_speed_mps", rclcpp::ParameterValue(0.01)},
  {"gripper_grasp_thrust.manual_linear.retreat_linear_speed_mps", rclcpp::ParameterValue(0.05)},
  {"gripper_grasp_thrust.manual_linear.min_dt_sec", rclcpp::ParameterValue(0.02)},
  {"gripper_grasp_thrust.manual_linear.validate_joint_limits", rclcpp::ParameterValue(true)},
  {"gripper_grasp_thrust.waypoint_count", rclcpp::ParameterValue(int64_t{5})},
  {"gripper_grasp_thrust.grasp_enable_topic", rclcpp::ParameterValue(std::string("/robot/grasp_enable_topic"))},
  {"gripper_grasp_thrust.grasp_close_value", rclcpp::ParameterValue(false)},
  {"gripper_grasp_thrust.grasp_settle_time_sec", rclcpp::ParameterValue(0.5)},
  {"gripper_grasp_thrust.wait_server_timeout_sec", rclcpp::ParameterValue(5.0)},
  {"gripper_grasp_thrust.result_timeout_sec", rclcpp::ParameterValue(30.0)},
  {"gripper_grasp_thrust.max_start_state_age_sec", rclcpp::ParameterValue(0.5)},
  {"gripper_grasp_thrust.start_state_tolerance_rad", rclcpp::ParameterValue(0.01)},
  {"gripper_grasp_thrust.force_profile", rclcpp::ParameterValue(std::string("gentle"))},
  {"gripper_grasp_thrust.settle_count", rclcpp::ParameterValue(int64_t{3})},
  {"gripper_grasp_thrust.trajectory_timing_mode", rclcpp::ParameterValue(std::string("manual_linear"))},
  {"gripper_grasp_thrust.rokae_cubic_spline.suffix_velocity_scaling", rclcpp::ParameterValue(1.0)},
  {"gripper_grasp_thrust.rokae_cubic_spline.retreat_velocity_scaling", rclcpp::ParameterValue(1.0)},
  {"gripper_grasp_thrust.rokae_cubic_spline.acceleration_scaling", rclcpp::ParameterValue(1.0)},
  {"gripper_grasp_thrust.rokae_cubic_spline.suffix_max_link6_velocity_mps", rclcpp::ParameterValue(0.0)},
  {"gripper_grasp_thrust.rokae_cubic_spline.retreat_max_link6_velocity_mps", rclcpp::ParameterValue(0.0)},
  {"gripper_grasp_thrust.rokae_cubic_spline.max_link6_angular_velocity_radps", rclcpp::ParameterValue(0.0)},
  {"gripper_grasp_thrust.rokae_cubic_spline.tolerance", rclcpp::ParameterValue(0.01)},
  {"gripper_grasp_thrust.rokae_cubic_spline.max_iterations", rclcpp::ParameterValue(int64_t{500})},
  {"gripper_grasp_thrust.rokae_cubic_spline.learning_rate", rclcpp::ParameterValue(0.3)},
  {"gripper_grasp_thrust.rokae_cubic_spline.samples_per_segment", rclcpp::ParameterValue(int64_t{21})},
  {"gripper_grasp_thrust.rokae_cubic_spline.boundary_zero_velocity", rclcpp::ParameterValue(true)},
  {"gripper_grasp_thrust.retreat.unload.enabled", rclcpp::ParameterValue(true)},
  {"gripper_grasp_thrust.retreat.unload.points", rclcpp::ParameterValue(int64_t{2})},
  {"gripper_grasp_thrust.retreat.unload.force_n", rclcpp::ParameterValue(5.0)},
  {"gripper_grasp_thrust.retreat.unload.reverse_force_axis", rclcpp::ParameterValue(true)},
  {"gripper_grasp_thrust.retreat.start_delay_sec", rclcpp::ParameterValue(1.0)},
  {"gripper_grasp_thrust.retreat.min_dt_sec", rclcpp::ParameterValue(0.0)},
  {"gripper_grasp_thrust.retreat.max_points", rclcpp::ParameterValue(int64_t{0})},
  {"gripper_grasp_thrust.retreat.skip_initial_same_pose_point", rclcpp::ParameterValue(false)},
  {"gripper_grasp_thrust.retreat.mode", rclcpp::ParameterValue(std::string("reverse_suffix"))},
  {"gripper_grasp_thrust.retreat.probe_unload.include_p1", rclcpp::ParameterValue(false)},
  {"gripper_grasp_thrust.retreat.probe_unload.distance_m", rclcpp::ParameterValue(0.003)},
  {"gripper_grasp_thrust.retreat.probe_unload.duration_sec", rclcpp::ParameterValue(1.0)},
  {"gripper_grasp_thrust.retreat.probe_unload.force_n", rclcpp::ParameterValue(6.0)},
  {"gripper_grasp_thrust.retreat.probe_unload.force_axis", rclcpp::ParameterValue(std::string("minus_link6_z"))},
  {"force_approach_pick.action_name", rclcpp::ParameterValue(std::string("/zek/force_approach_pick_action"))},
  {"force_approach_pick.follow_joint_trajectory_action", rclcpp::ParameterValue(std::string("/robot/follow_joint_trajectory"))},
  {"force_approach_pick.grasp_enable_topic", rclcpp::ParameterValue(std::string("/robot/grasp_enable_topic"))},
  {"force_approach_pick.grasp_close_value", rclcpp::ParameterValue(false)},
  {"force_approach_pick.force_profile", rclcpp::ParameterValue(std::string("gentle"))},
  {"force_approach_pick.grasp_trigger_tolerance_rad", rclcpp::ParameterValue(0.01)},
  {"force_approach_pick.grasp_arrival_timeout_sec", rclcpp::ParameterValue(2.0)},
  {"force_approach_pick.settle_count", rclcpp::ParameterValue(int64_t{3})},
  {"force_approach_pick.grasp_settle_time_sec", rclcpp::ParameterValue(0.5)},
  {"force_approach_pick.enable_retreat", rclcpp::ParameterValue(true)},
  {"force_approach_pick.retreat_distance_m", rclcpp::ParameterValue(0.03)},
  {"force_approach_pick.retreat_time_sec", rclcpp::ParameterValue(1.0)},
  {"force_approach_pick.trajectory_timing_mode", rclcpp::ParameterValue(std::string("preserve_points"))},
  {"force_approach_pick.position_velocity_scaling", rclcpp::ParameterValue(0.25)},
  {"force_approach_pick.force_velocity_scaling", rclcpp::ParameterValue(0.15)},
  {"force_approach_pick.acceleration_scaling", rclcpp::ParameterValue(0.25)},
  {"force_approach_pick.rokae_cubic_spline.position_max_link6_velocity_mps", rclcpp::ParameterValue(0.08)},
  {"force_approach_pick.rokae_cubic_spline.force_max_link6_velocity_mps", rclcpp::ParameterValue(0.015)},
  {"force_approach_pick.rokae_cubic_spline.retreat_max_link6_velocity_mps", rclcpp::ParameterValue(0.08)},
  {"force_approach_pick.rokae_cubic_spline.max_link6_angular_velocity_radps", rclcpp::ParameterValue(1.57)},
  {"force_approach_pick.rokae_cubic_spline.tolerance", rclcpp::ParameterValue(0.01)},
  {"force_approach_pick.rokae_cubic_spline.max_iterations", rclcpp::ParameterValue(int64_t{500})},
  {"force_approach_pick.rokae_cubic_spline.learning_rate", rclcpp::ParameterValue(0.3)},
  {"force_approach_pick.rokae_cubic_spline.samples_per_segment", rclcpp::ParameterValue(int64_t{21})},
  {"force_approach_pick.rokae_cubic_spline.boundary_zero_velocity", rclcpp::ParameterValue(true)},
  {"force_approach_pick.wait_server_timeout_sec", rclcpp::ParameterValue(5.0)},
  {"force_approach_pick.result_timeout_sec", rclcpp::ParameterValue(30.0)},
  {"force_approach_pick.max_start_state_age_sec", rclcpp::ParameterValue(0.5)},
  {"force_approach_pick.start_state_tolerance_rad", rclcpp::ParameterValue(0.01)},
  {"trajectory_debug.enable_dump", rclcpp::ParameterValue(false)},
  {"trajectory_debug.output_directory", rclcpp::ParameterValue(std::string("trajectory_dumps"))},
  {"force_control.default_profile", rclcpp::ParameterValue(std::string("gentle"))},
  {"force_control.force_type", rclcpp::ParameterValue(int64_t{1})},
  {"force_control.control_mode", rclcpp::ParameterValue(int64_t{0})},
  {"force_control.min_effective_force_n", rclcpp::ParameterValue(5.0)},
  {"force_control.contact_path_tolerance_rad", rclcpp::ParameterValue(0.05)},
  {"force_approach_pick.force_suffix.geometry.tool_length", rclcpp::ParameterValue(0.66)},
  {"force_approach_pick.force_suffix.geometry.contact_overtravel", rclcpp::ParameterValue(0.015)},
  {"force_approach_pick.force_suffix.descent.min_distance", rclcpp::ParameterValue(0.005)},
  {"force_approach_pick.force_suffix.descent.max_distance", rclcpp::ParameterValue(0.06)},
  {"force_approach_pick.force_suffix.descent.waypoint_count", rclcpp::ParameterValue(int64_t{5})},
  {"force_approach_pick.force_suffix.descent.speed", rclcpp::ParameterValue(0.015)},
  {"force_approach_pick.force_suffix.force_ramp.first_fraction", rclcpp::ParameterValue(1.0)},
  {"force_approach_pick.force_suffix.force_ramp.final_fraction", rclcpp::ParameterValue(1.0)},
  {"force_approach_pick.force_suffix.force_vector_direction", rclcpp::ParameterValue(std::vector<double>{0.0, 0.0, 1.0})},
  {"force_approach_pick.force_suffix.ik.timeout_sec", rclcpp::ParameterValue(0.03)},
  {"force_approach_pick.force_suffix.ik.attempts", rclcpp::ParameterValue(int64_t{5})},
  {"force_approach_pick.force_suffix.output.append_zero_velocity", rclcpp::ParameterValue(true)},
  {"force_approach_pick.whole_solution.max_candidate_count", rclcpp::ParameterValue(int64_t{30})},
  {"force_approach_pick.whole_solution.require_cartesian_fraction", rclcpp::ParameterValue(1.0)},
  {"force_approach_pick.whole_solution.cartesian_max_step", rclcpp::ParameterValue(0.003)},
  {"force_approach_pick.whole_solution.jump_threshold", rclcpp::ParameterValue(2.0)},
  {"force_approach_pick.whole_solution.cartesian_avoid_collisions", rclcpp::ParameterValue(false)},
  {"force_approach_pick.whole_solution.min_tool_z_dot_descent", rclcpp::ParameterValue(0.85)},
  {"force_approach_pick.whole_solution.max_joint_step_rad", rclcpp::ParameterValue(0.08)},
  {"force_approach_pick.whole_solution.max_condition_number", rclcpp::ParameterValue(80.0)},
  {"force_approach_pick.whole_solution.max_torque_ratio", rclcpp::ParameterValue(0.65)},
  {"force_approach_pick.whole_solution.min_joint_limit_margin_rad", rclcpp::ParameterValue(0.08)},
  {"force_approach_pick.whole_solution.allowed_contact_start_fraction", rclcpp::ParameterValue(0.65)},
  {"force_approach_pick.whole_solution.allowed_contact_radius", rclcpp::ParameterValue(0.18)},
  {"force_approach_pick.whole_solution.reject_early_allowed_contact", rclcpp::ParameterValue(false)},
  {"force_approach_pick.whole_solution.contact_check_max_contacts", rclcpp::ParameterValue(int64_t{32})},
  {"force_approach_pick.whole_solution.allowed_contact_links", rclcpp::ParameterValue(std::vector<std::string>{"link6", "gripper", "gripper_trimmed", "default_sponge_mop"})},
  {"force_approach_pick.whole_solution.allowed_contact_objects", rclcpp::ParameterValue(std::vector<std::string>{"octomap", "floor", "ground", "target"})},
  {"force_approach_pick.whole_solution.joint_effort_limits", rclcpp::ParameterValue(std::vector<double>{113.0, 113.0, 70.0, 25.0, 25.0, 19.0})},
  {"force_approach_pick.whole_solution.scoring_weights.approach", rclcpp::ParameterValue(1.0)},
  {"force_approach_pick.whole_solution.scoring_weights.cartesian_smoothness", rclcpp::ParameterValue(1.0)},
  {"force_approach_pick.whole_solution.scoring_weights.joint_motion", rclcpp::ParameterValue(0.8)},
  {"force_approach_pick.whole_solution.scoring_weights.early_contact", rclcpp::ParameterValue(0.8)},
  {"force_approach_pick.whole_solution.scoring_weights.singularity", rclcpp::ParameterValue(2.0)},
  {"force_approach_pick.whole_solution.scoring_weights.torque", rclcpp::ParameterValue(3.0)},
  {"force_approach_pick.whole_solution.scoring_weights.joint_limit", rclcpp::ParameterValue(1.5)},
  {"force_approach_pick.whole_solution.scoring_weights.tool_axis_alignment", rclcpp::ParameterValue(2.0)},
  {"force_control.profile_names", rclcpp::ParameterValue(std::vector<std::string>{"gentle"})},
  {"force_control.profiles.gentle.force_n", rclcpp::ParameterValue(6.0)},
  {"force_control.profiles.gentle.min_force_n", rclcpp::ParameterValue(5.0)},
  {"force_control.profiles.gentle.max_force_n", rclcpp::ParameterValue(8.0)},
  {"force_control.profiles.gentle.normal_stiffness", rclcpp::ParameterValue(0.0)},
  {"force_control.profiles.gentle.tangent_stiffness", rclcpp::ParameterValue(3000.0)},
  {"force_control.profiles.gentle.mass", rclcpp::ParameterValue(std::vector<double>{5.0, 5.0})},
  {"force_control.profiles.gentle.damping", rclcpp::ParameterValue(std::vector<double>{260.0, 220.0})},
  {"force_control.profiles.gentle.ramp_climb.enabled", rclcpp::ParameterValue(true)},
  {"force_control.profiles.gentle.ramp_climb.threshold", rclcpp::ParameterValue(10.0)},
  {"force_control.profiles.gentle.ramp_climb.climb_factor", rclcpp::ParameterValue(0.1)},
  {"parallel_planner.max_concurrent_threads", rclcpp::ParameterValue(int64_t{4})},
  {"parallel_planner.planning_time", rclcpp::ParameterValue(0.3)},
  {"parallel_planner.num_planning_attempts", rclcpp::ParameterValue(int64_t{1})},
  {"parallel_planner.planner_id", rclcpp::ParameterValue(std::string("RRTConnect"))},
  {"parallel_planner.velocity_scaling", rclcpp::ParameterValue(1.0)},
  {"parallel_planner.acceleration_scaling", rclcpp::ParameterValue(1.0)},
  {"parallel_planner.enable_goal_precheck", rclcpp::ParameterValue(true)},
  {"parallel_planner.goal_precheck_ik_attempts", rclcpp::ParameterValue(int64_t{3})},
  {"parallel_planner.goal_precheck_ik_timeout_sec", rclcpp::ParameterValue(0.01)},
  {"parallel_planner.goal_precheck_max_contacts", rclcpp::ParameterValue(int64_t{3})},
  {"parallel_planner.planning_strategy", rclcpp::ParameterValue(std::string("pose_constraint"))},
  {"parallel_planner.ik_goal_solutions_per_pose", rclcpp::ParameterValue(int64_t{3})},
  {"parallel_planner.ik_goal_max_attempts_per_pose", rclcpp::ParameterValue(int64_t{8})},
  {"parallel_planner.ik_goal_timeout_sec", rclcpp::ParameterValue(0.03)},
  {"parallel_planner.joint_goal_tolerance", rclcpp::ParameterValue(0.005)},
  {"parallel_planner.verify_final_pose", rclcpp::ParameterValue(true)},
  {"parallel_planner.max_attempts_per_target", rclcpp::ParameterValue(int64_t{8})},
  {"parallel_planner.max_parallel_attempts_per_target", rclcpp::ParameterValue(int64_t{2})},
  {"parallel_planner.post_path_verify.enabled", rclcpp::ParameterValue(false)},
  {"parallel_planner.post_path_verify.max_joint_step_rad", rclcpp::ParameterValue(0.0)},
  {"parallel_planner.fast_mode.max_winners", rclcpp::ParameterValue(int64_t{1})},
  {"parallel_planner.fast_mode.waiting_for_finals", rclcpp::ParameterValue(true)},
  {"parallel_planner.default_loss_weights.position", rclcpp::ParameterValue(1.0)},
  {"parallel_planner.default_loss_weights.joint", rclcpp::ParameterValue(0.8)},
  {"parallel_planner.default_loss_weights.orientation", rclcpp::ParameterValue(1.2)},
  {"parallel_planner.default_loss_weights.smoothness", rclcpp::ParameterValue(0.5)},
  {"logging.moveit_log_level", rclcpp::ParameterValue(std::string("fatal"))},
  {"logging.ompl_log_level", rclcpp::ParameterValue(std::string("fatal"))},
  {"logging.collision_log_level", rclcpp::ParameterValue(std::string("fatal"))},
  {"prepare_link6_poses.yaw_branch_count", rclcpp::ParameterValue(int64_t{8})},
  {"prepare_link6_poses.generation_mode", rclcpp::ParameterValue(std::string("arc_only"))},
  {"prepare_link6_poses.pitch_sample_count", rclcpp::ParameterValue(int64_t{17})},
  {"prepare_link6_poses.max_pitch_angle_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.max_pitch_angle_rad", rclcpp::ParameterValue(0.7853981633974483)},
  {"prepare_link6_poses.base_side_cap_angle_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.base_side_cap_angle_rad", rclcpp::ParameterValue(0.7853981633974483)},
  {"prepare_link6_poses.adaptive_pitch_yaw_span_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.adaptive_pitch_yaw_span_rad", rclcpp::ParameterValue(0.7853981633974483)},
  {"prepare_link6_poses.adaptive_pitch_near_distance_m", rclcpp::ParameterValue(0.35)},
  {"prepare_link6_poses.adaptive_pitch_far_distance_m", rclcpp::ParameterValue(0.95)},
  {"prepare_link6_poses.adaptive_pitch_near_center_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.adaptive_pitch_near_center_rad", rclcpp::ParameterValue(0.3490658503988659)},
  {"prepare_link6_poses.adaptive_pitch_far_center_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.adaptive_pitch_far_center_rad", rclcpp::ParameterValue(0.9599310885968813)},
  {"prepare_link6_poses.adaptive_pitch_window_low_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.adaptive_pitch_window_low_rad", rclcpp::ParameterValue(0.3490658503988659)},
  {"prepare_link6_poses.adaptive_pitch_window_high_deg", rclcpp::ParameterValue(-1.0)},
  {"prepare_link6_poses.adaptive_pitch_window_high_rad", rclcpp::ParameterValue(0.3490658503988659)},
  {"prepare_link6_poses.anchor_low.x", rclcpp::ParameterValue(0.4)},
  {"prepare_link6_poses.anchor_low.y", rclcpp::ParameterValue(0.0)},
  {"prepare_link6_poses.anchor_low.z", rclcpp::ParameterValue(0.5)},
  {"prepare_link6_poses.anchor_high.x", rclcpp::ParameterValue(0.4)},
  {"prepare_link6_poses.anchor_high.y", rclcpp::ParameterValue(0.0)},
  {"prepare_link6_poses.anchor_high.z", rclcpp::ParameterValue(2.0)},
  {"prepare_link6_poses.anchor_switch_distance_m", rclcpp::ParameterValue(0.8)},
  {"prepare_link6_poses.workspace_anchor_low.x", rclcpp::ParameterValue(0.4)},
  {"prepare_link6_poses.workspace_anchor_low.y", rclcpp::ParameterValue(0.0)},
  {"prepare_link6_poses.workspace_anchor_low.z", rclcpp::ParameterValue(0.5)},
  {"prepare_link6_poses.workspace_anchor_high.x", rclcpp::ParameterValue(0.4)},
  {"prepare_link6_poses.workspace_anchor_high.y", rclcpp::ParameterValue(0.0)},
  {"prepare_link6_poses.workspace_anchor_high.z", rclcpp::ParameterValue(2.0)},
  {"prepare_link6_poses.workspace_anchor_switch_distance_m", rclcpp::ParameterValue(0.8)},
  {"prepare_link6_poses.arc_radius", rclcpp::ParameterValue(0.69)},
  {"prepare_link6_poses.include_reverse_yaw", rclcpp::ParameterValue(false)},
  {"prepare_link6_poses.publish_debug_markers", rclcpp::ParameterValue(true)},
  {"parallel_plan_to_candidates.output.include_candidate_poses", rclcpp::ParameterValue(false)},
  {"parallel_plan_to_candidates.output.include_loss_breakdown", rclcpp::ParameterValue(false)},
  {"parallel_plan_to_candidates.output.include_debug", rclcpp::ParameterValue(false)},
  {"parallel_plan_to_candidates.planner_override.planning_strategy", rclcpp::ParameterValue(std::string("pose_constraint"))},
  {"parallel_plan_to_candidates.planner_override.max_concurrent_threads", rclcpp::ParameterValue(int64_t{4})},
  {"parallel_plan_to_candidates.planner_override.planning_time", rclcpp::ParameterValue(0.3)},
  {"parallel_plan_to_candidates.planner_override.num_planning_attempts", rclcpp::ParameterValue(int64_t{1})},
  {"parallel_plan_to_candidates.planner_override.planner_id", rclcpp::ParameterValue(std::string("RRTConnect"))},
  {"parallel_plan_to_candidates.planner_override.velocity_scaling", rclcpp::ParameterValue(1.0)},
  {"parallel_plan_to_candidates.planner_override.acceleration_scaling", rclcpp::ParameterValue(1.0)},
  {"parallel_plan_to_candidates.planner_override.enable_goal_precheck", rclcpp::ParameterValue(true)},
  {"parallel_plan_to_candidates.planner_override.goal_precheck_ik_attempts", rclcpp::ParameterValue(int64_t{3})},
  {"parallel_plan_to_candidates.planner_override.goal_precheck_ik_timeout_sec", rclcpp::ParameterValue(0.01)},
  {"parallel_plan_to_candidates.planner_override.goal_precheck_max_contacts", rclcpp::ParameterValue(int64_t{3})},
  {"parallel_plan_to_candidates.planner_override.ik_goal_solutions_per_pose", rclcpp::ParameterValue(int64_t{3})},
  {"parallel_plan_to_candidates.planner_override.ik_goal_max_attempts_per_pose", rclcpp::ParameterValue(int64_t{8})},
  {"parallel_plan_to_candidates.planner_override.ik_goal_timeout_sec", rclcpp::ParameterValue(0.03)},
  {"parallel_plan_to_candidates.planner_override.joint_goal_tolerance", rclcpp::ParameterValue(0.005)},
  {"parallel_plan_to_candidates.planner_override.verify_final_pose", rclcpp::ParameterValue(true)},
  {"parallel_plan_to_candidates.planner_override.max_attempts_per_target", rclcpp::ParameterValue(int64_t{8})},
  {"parallel_plan_to_candidates.planner_override.max_parallel_attempts_per_target", rclcpp::ParameterValue(int64_t{2})},
  {"parallel_plan_to_candidates.planner_override.post_path_verify.enabled", rclcpp::ParameterValue(false)},
  {"parallel_plan_to_candidates.planner_override.post_path_verify.max_joint_step_rad", rclcpp::ParameterValue(0.0)},
  {"parallel_plan_to_candidates.final_path_verify.enabled", rclcpp::ParameterValue(true)},
  {"parallel_plan_to_candidates.final_path_verify.max_joint_step_rad", rclcpp::ParameterValue(0.0)},
  {"parallel_plan_to_candidates.loss_weights.position", rclcpp::ParameterValue(1.0)},
  {"parallel_plan_to_candidates.loss_weights.joint", rclcpp::ParameterValue(0.8)},
  {"parallel_plan_to_candidates.loss_weights.orientation", rclcpp::ParameterValue(1.2)},
  {"parallel_plan_to_candidates.loss_weights.smoothness", rclcpp::ParameterValue(0.5)},
  {"parallel_plan_to_candidates.constraints.end_effector_link", rclcpp::ParameterValue(std::string("link6"))},
  {"parallel_plan_to_candidates.constraints.position_constraint_radius", rclcpp::ParameterValue(0.01)},
  {"parallel_plan_to_candidates.constraints.orientation_tolerance_x", rclcpp::ParameterValue(0.008)},
  {"parallel_plan_to_candidates.constraints.orientation_tolerance_y", rclcpp::ParameterValue(0.008)},
  {"parallel_plan_to_candidates.constraints.orientation_tolerance_z", rclcpp::ParameterValue(0.008)},
  {"parallel_plan_to_candidates.workspace.min_x", rclcpp::ParameterValue(-2.0)},
  {"parallel_plan_to_candidates.workspace.min_y", rclcpp::ParameterValue(-2.0)},
  {"parallel_plan_to_candidates.workspace.min_z", rclcpp::ParameterValue(0.0)},
  {"parallel_plan_to_candidates.workspace.max_x", rclcpp::ParameterValue(2.0)},
  {"parallel_plan_to_candidates.workspace.max_y", rclcpp::ParameterValue(2.0)},
  {"parallel_plan_to_candidates.workspace.max_z", rclcpp::ParameterValue(2.0)},
};

// Builds a node without initialising it. That is enough for most tests, since the node declares
// its own parameters, checks them and fills its records during construction, and it needs no
// peers. A refused value leaves this function as an exception, so callers that expect one wrap the
// call in what().
std::shared_ptr<MoveGroupMaster> makeNode(const std::vector<rclcpp::Parameter> & overrides = {})
{
  // An override takes effect only when the node declares that name. One for a name never declared
  // is ignored, as the 0.1 for max_pitch_angle_rad in RulesBetweenParameters shows, so a misspelt
  // name in a test would look like an accepted value. Copy names from kDefaults.
  return std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
}

// Takes the other road for launch values: a YAML file read by ROS, with nested keys joined by dots
// into the names of the table. The types come from the YAML text, so a double has to be written
// with a decimal point.
std::shared_ptr<MoveGroupMaster> makeNodeFromFile(const std::string & yaml)
{
  // The name is derived from the content, so different texts get different files and the same text
  // overwrites its own. The path is relative, which puts the file in the directory the test runs
  // in, and nothing here removes it afterwards.
  const std::string path = "params_" + std::to_string(std::hash<std::string>()(yaml)) + ".yaml";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the node below opens it; a named stream would still be open, perhaps with its text
  // unwritten.
  std::ofstream(path) << yaml;
  // The arguments belong to this node alone and not to the ROS context, so nodes built by later
  // tests do not see the file.
  return std::make_shared<MoveGroupMaster>(
    "xm_group", rclcpp::NodeOptions().arguments({"--ros-args", "--params-file", path}));
}

// Turns "did it throw, and with which text" into one string. Only exceptions derived from
// std::exception are caught; another type would pass through and fail the test. Any node built
// inside f without being kept is destroyed before this returns.
std::string what(const std::function<void()> & f)
{
  try {
    // The value of f is dropped on purpose: callers care only whether the call came to its end.
    f();
  } catch (const std::exception & e) {
    return e.what();
  }
  // Empty stands for "nothing was thrown", and callers compare against it to mean accepted. This
  // works because the node's refusals always carry a text in these tests; an exception with an
  // empty text would look like success.
  return "";
}

// The node as it serves: constructed, initialised (its components declare
// their own parameters on it) and running. Its own families hold exactly the
// table, with the table's types and defaults, except where the peers'
// parameters give a value.
TEST(MasterParameters, AStartedNodeHoldsExactlyTheTableWithItsTypesAndDefaults)
{
  // Each test that needs the peers makes this check itself, so it works alone under a filter or in
  // another order. Whoever comes first pays for the start, and the others reuse the same object.
  if (!g_peers) {
    g_peers = std::make_unique<work_cell::ArmPeers>("master_parameters_client");
  }
  // A reference is enough, as this test only reads the peers' parameters. The next test takes a
  // copy because it adds to the list.
  const auto & given = g_peers->params;
  auto node = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(given));
  // Initialising comes before run, and both come before the checks: the components declare their
  // parameters on the node only when it starts, so checking earlier would miss a name of theirs
  // that falls into one of the node's own families.
  node->_initialize();
  node->run();

  // Indexed by name for the lookup below. Should the peers give a name twice, the later value
  // replaces the earlier one.
  std::map<std::string, rclcpp::ParameterValue> overrides;
  for (const auto & p : given) {
    overrides[p.get_name()] = p.get_parameter_value();
  }
  // Collects the names of the table, so that the second half of the test can tell them apart from
  // whatever else is declared.
  std::set<std::string> expected;
  // First direction of the comparison: each row of the table must exist on the node. The loop over
  // list_parameters further down is the other direction, and only the two together make the sets
  // equal.
  for (const auto & [name, value] : kDefaults) {
    expected.insert(name);
    // Asserted, not just expected, because get_parameter throws for a name that is not declared.
    // Stopping here reports the missing name instead of an exception without it.
    ASSERT_TRUE(node->has_parameter(name)) << name;
    const auto actual = node->get_parameter(name).get_parameter_value();
    // A value from the peers takes precedence over the table's default. Both branches are existing
    // objects, so the reference does not outlive what it points to. For a row the peers leave
    // alone, say arm_rest.window_sec, the node must hold the 1.0 of the table.
    const auto & want = overrides.count(name) ? overrides.at(name) : value;
    // Compared apart from the value so that a mismatch such as integer 1 against double 1.0 is
    // reported as a difference of type, which is what a user of a params file would run into.
    EXPECT_EQ(actual.get_type(), want.get_type()) << name;
    EXPECT_EQ(actual, want) << name;
  }
  // Catches a row that disappears together with its declaration, which neither loop can see.
  // Adding or removing a parameter therefore means changing three places: the declaration, the
  // table and this number.
  EXPECT_EQ(kDefaults.size(), 312u);

  // Names of the node's own families that the table lacks; the components'
  // families (state source, collision padding, scene objects ...) are theirs.
  const std::vector<std::string> own = {"planning.", "moveit.", "published_topics.end_pose",
    "visualization_topics.", "services.", "actions.", "execute_joint_trajectory.", "movj_with_obstacle.",
    "gripper_grasp_thrust.", "force_approach_pick.", "trajectory_debug.", "force_control.", "parallel_planner.",
    "logging.", "prepare_link6_poses.", "parallel_plan_to_candidates.", "arm_rest.", "motion_end."};
  // Counts the names left over after the table's, so that the check at the end can prove there was
  // something to look at.
  size_t components = 0;
  // An empty prefix list with depth 0 asks for all parameters at any nesting depth; a positive
  // depth would cut off names with many dots.
  for (const auto & name : node->list_parameters({}, 0).names) {
    // use_sim_time is declared by rclcpp on every node, not by this one, so it belongs neither to
    // the table nor to a component.
    if (expected.count(name) || name == "use_sim_time") {
      continue;
    }
    ++components;
    EXPECT_NE(name, "robot_description");
    // Searching backwards from position 0 can only match at the start, so a result of 0 means
    // "begins with this prefix". A new arm_rest.something missing from the table would be caught
    // here. The list holds published_topics.end_pose rather than the whole published_topics
    // family, so components may declare other topics under that family.
    for (const auto & prefix : own) {
      EXPECT_NE(name.rfind(prefix, 0), 0u) << "declared but not in the table: " << name;
    }
  }
  // Guards against a hollow pass: with no component started, the loop above would find nothing to
  // complain about and the test would not have looked at a serving node at all.
  EXPECT_GT(components, 0u) << "the components declared nothing: the node was not started";
  // The started node is taken down explicitly before its last reference goes, while the peers it
  // worked with live on for later tests.
  node->teardown();
}

// The components' doubles, declared when the node starts, are checked as the
// node's own are: the state source's TF wait (each lookup may hold the joint
// data that long), the camera octree's settings and the sensors' clock
// tolerance.
TEST(MasterParameters, ComponentDoublesAreCheckedWhenTheNodeStarts)
{
  if (!g_peers) {
    g_peers = std::make_unique<work_cell::ArmPeers>("master_parameters_client");
  }
  // Each pair is one bad value and the whole message it must produce. The values overstep
  // different kinds of limit: 1e9 lies above an upper bound of 3600, -1 below a small positive
  // floor, -2 below zero, and -0.1 below the lower end of a range.
  const std::vector<std::pair<rclcpp::Parameter, std::string>> cases = {
    {rclcpp::Parameter("state_source.tf_wait_timeout_sec", 1e9),
      "parameter 'state_source.tf_wait_timeout_sec' is out of its range [0, 3600]: 1e+09"},
    // the camera octree's settings, declared by the collision manager
    {rclcpp::Parameter("camera_octree.octree_resolution_m", -1.0),
      "parameter 'camera_octree.octree_resolution_m' must not be below 1e-04: -1"},
    {rclcpp::Parameter("camera_octree.depth_max_m", -2.0),
      "parameter 'camera_octree.depth_max_m' must not be negative: -2"},
    {rclcpp::Parameter("scene_source.stamp_ahead_tolerance_sec", -0.1),
      "parameter 'scene_source.stamp_ahead_tolerance_sec' is out of its range [0, 3600]: -0.1"},
  };
  // A fresh node for each pair, because a node whose start was refused is of no further use and a
  // second bad value would hide behind the first.
  for (const auto & [parameter, message] : cases) {
    // A copy, so the bad value stays in this round and the shared peers keep their clean list for
    // the next round and for other tests.
    auto given = g_peers->params;
    given.push_back(parameter);
    // Built outside what(): the constructor must accept the value, since the parameter is not the
    // node's own and is not declared yet. An exception here would end the test, which pins down
    // that the refusal belongs to the next step.
    auto node = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(given));
    // The message is compared as a whole, including how the number is printed: 1e9 has to appear
    // as 1e+09. A component that words its refusal differently from the node fails here.
    EXPECT_EQ(what([&] {node->_initialize();}), message);
    // Called although _initialize threw, so teardown has to cope with a node that got only part of
    // the way through its start.
    node->teardown();
  }
}

// The order of the declarations: a node given a value of the wrong type for
// every parameter not yet found stops at the first of them it declares, and
// names it. Found one by one, they must come in the order of the table.
TEST(MasterParameters, DeclaresInTheOrderOfTheTable)
{
  // Names in the order in which the node refused them, which is the order of its declarations.
  std::vector<std::string> order;
  // The same names as a set. A parameter found once gets no wrong value in later rounds, so the
  // node passes it and stops at the next one.
  std::set<std::string> found;
  // One round for each row and one more in which nothing is wrong and the node starts. With three
  // rows, rounds 0, 1 and 2 would find one name each and round 3 would end the loop. The bound
  // also stops the search should the node never start.
  for (size_t round = 0; round <= kDefaults.size(); ++round) {
    // Holds a wrong value for every row not found yet, not only for the next one. The node is thus
    // free to stop at whichever it declares first, and the test does not presume the answer.
    std::vector<rclcpp::Parameter> wrong;
    // Rows whose declaration depends on another value come out as well. A degree angle is refused
    // first; once it is found it falls back to its default of -1, which is not positive, so its
    // radian twin gets declared and can be refused in the following round.
    for (const auto & [name, value] : kDefaults) {
      if (!found.count(name)) {
        // The value has to differ in type from the default: an integer where a string is expected,
        // a string everywhere else. Giving a string to all rows would leave the string parameters
        // unrefused and so out of the order.
        wrong.push_back(
          value.get_type() == rclcpp::ParameterType::PARAMETER_STRING ?
          rclcpp::Parameter(name, int64_t{7}) : rclcpp::Parameter(name, "wrong"));
      }
    }
    // A new node is built in each round, so the cost grows with the length of the table, and the
    // list of overrides is rebuilt each time as well.
    const std::string text = what([&] {makeNode(wrong);});
    // No exception means no wrong value met a declaration any more. It may come too early, when
    // some row is never declared; the comparison of sizes below then fails.
    if (text.empty()) {
      break;
    }
    const std::string lead = "parameter '";
    // Makes sure that the text is a refusal of a single parameter before a name is cut out of it.
    // Another exception, for example one from ROS itself, is shown in full instead of being read
    // as a name.
    ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
    // Takes what stands between the two quotes. The lead is 11 characters long; for
    // robot_description the closing quote is at position 28, so 28 - 11 = 17 characters are
    // copied.
    const std::string name = text.substr(lead.size(), text.find('\'', lead.size()) - lead.size());
    // A name that comes up twice was refused in a round that gave it no wrong value. Going on
    // would only repeat the same stop, so the test ends here and shows the name.
    ASSERT_TRUE(found.insert(name).second) << name;
    order.push_back(name);
  }
  // The names of the table alone, as the plain sequence to hold against the order found.
  std::vector<std::string> table;
  for (const auto & [name, value] : kDefaults) {
    table.push_back(name);
  }
  // Must hold before the loop below, which uses one index for both lists. A shorter order means
  // that some row of the table is never declared with the default profile lists.
  ASSERT_EQ(order.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    // The index is printed because a single moved declaration shifts all rows between its old and
    // new place; the first failing index shows where to look.
    EXPECT_EQ(order[i], table[i]) << "declaration " << i;
  }
}

// Looks at the records the rest of the node reads, not at the declared parameters. A value may be
// declared correctly and still be copied into the wrong field, which the comparison with the table
// would not notice.
TEST(MasterParameters, RecordsHoldTheDefaults)
{
  // No overrides, so what the fields hold comes from the defaults and from the rules that combine
  // them.
  auto node = makeNode();
  EXPECT_EQ(node->armReferenceFrame(), "base_link");
  EXPECT_EQ(node->moveGroupNamespace(), "/zek_core");
  EXPECT_EQ(node->visualizationTopics().radial_ray_detailed, "/zek/dp_radial_ray_detailed");
  const auto & cd = node->candidateDefaults();
  // This one has no row under parallel_planner. The planner's record takes its namespace from
  // moveit.move_group_namespace, so both getters must agree.
  EXPECT_EQ(cd.planner.move_group_namespace, "/zek_core");
  EXPECT_EQ(cd.planner.max_concurrent_threads, 4);
  // The parameter is a signed integer while the field is compared as unsigned, so a conversion
  // lies in between; the params file test gives a negative value to show its lower end.
  EXPECT_EQ(cd.planner.fast_mode_max_winners, 1u);
  EXPECT_FALSE(cd.planner.fast_mode);
  // Stays false as long as no weight is given under parallel_plan_to_candidates.loss_weights. The
  // weights hold usable numbers either way, so this flag is the only sign of whether they were
  // chosen at launch.
  EXPECT_FALSE(cd.loss_weights_explicit);
  EXPECT_DOUBLE_EQ(cd.loss_weights.orientation, 1.2);
  // A quarter of pi, 45 degrees. The degree parameter defaults to -1, which is not positive, so
  // the value comes from the radian twin.
  EXPECT_DOUBLE_EQ(cd.max_pitch_angle_rad, 0.7853981633974483);
  EXPECT_EQ(cd.constraints.end_effector_link, "link6");
  EXPECT_DOUBLE_EQ(cd.constraints.workspace_min_z, 0.0);
  // Compares two fields instead of a number: the step of the path check follows the one of the
  // final verification, whatever that default may become.
  EXPECT_DOUBLE_EQ(cd.path_check_max_joint_step_rad, cd.final_path_verify_max_joint_step_rad);
  // Off by default even though final_path_verify.enabled defaults to true. Only the step is
  // carried over between the two, not the switch.
  EXPECT_FALSE(cd.path_check_enabled);
  EXPECT_EQ(node->executeDefaults().action_name, "/zek/execute_joint_trajectory_action");
  // An empty array is a valid default and reaches the record as such; code that uses the limits
  // has to deal with having none.
  EXPECT_TRUE(node->executeDefaults().amax.empty());
  // Asserted first because at() below throws for a name that is not there.
  ASSERT_EQ(node->movjDefaults().profiles.size(), 1u);
  EXPECT_DOUBLE_EQ(node->movjDefaults().profiles.at("normal").planning_time, 1.3);
  ASSERT_EQ(node->forceControlDefaults().profiles.size(), 1u);
  // The inner parentheses keep the comma of the braces from splitting the macro's arguments; the
  // same form returns wherever an array is compared.
  EXPECT_EQ(node->forceControlDefaults().profiles.at("gentle").damping, (std::vector<double>{260.0, 220.0}));
  EXPECT_EQ(node->graspThrustDefaults().grasp_enable_topic, "/robot/grasp_enable_topic");
  EXPECT_EQ(node->forceApproachDefaults().whole_solution_allowed_contact_links.size(), 4u);
  EXPECT_FALSE(node->trajectoryDumpEnabled());
  // The node answers this from a parameter which is not in the table, since rclcpp declares it.
  EXPECT_FALSE(node->useSimTime());
}

// A params file that gives one parameter of each family a new value.
TEST(MasterParameters, AParamsFileReachesEveryFamily)
{
  // The top key has to be the full name of the node, or ROS would not apply the values to it. Each
  // family gets at least one value that differs from its default, so a field still at its default
  // below points to a lost connection. Doubles carry a decimal point, as an integer would be
  // refused.
  auto node = makeNodeFromFile(R"(/zek/p_p:
  ros__parameters:
    planning:
      arm_reference_frame: "world"
    moveit:
      move_group_namespace: "/other_ns"
    published_topics:
      end_pose: "/x/end_pose"
    visualization_topics:
      polygon: "/x/polygon"
    services:
      smooth_joint_trajectory: "/x/smooth"
    actions:
      movj_with_obstacle: "/x/movj"
    trajectory_debug:
      enable_dump: true
    logging:
      ompl_log_level: "info"
    execute_joint_trajectory:
      execution_mode: "rokae_cubic_spline"
      amax: [2.0, 2.0, 2.0, 2.0, 2.0, 2.0]
      rokae_cubic_spline:
        max_iterations: 77
    movj_with_obstacle:
      profile_names: ["fast", "careful"]
      profiles:
        careful:
          planning_time: 3.5
    gripper_grasp_thrust:
      retreat:
        probe_unload:
          force_axis: "plus_link6_z"
    force_approach_pick:
      result_timeout_sec: 12.5
      force_suffix:
        force_vector_direction: [1.0, 0.0]
      whole_solution:
        allowed_contact_links: ["gripper"]
        scoring_weights:
          torque: 9.0
    force_control:
      min_effective_force_n: 3.0
      profile_names: ["soft", "firm"]
      profiles:
        firm:
          mass: [1.0, 2.0, 3.0]
    parallel_planner:
      planning_time: 1.0
      fast_mode:
        max_winners: -3
    prepare_link6_poses:
      max_pitch_angle_deg: 30.0
      anchor_low:
        z: 0.6
      workspace_anchor_high:
        x: 0.9
    parallel_plan_to_candidates:
      planner_override:
        planning_time: 2.0
      loss_weights:
        joint: 2.5
      workspace:
        max_z: 1.5
)");
  EXPECT_EQ(node->armReferenceFrame(), "world");
  EXPECT_EQ(node->moveGroupNamespace(), "/other_ns");
  EXPECT_EQ(node->endPoseTopic(), "/x/end_pose");
  EXPECT_EQ(node->visualizationTopics().polygon, "/x/polygon");
  EXPECT_EQ(node->smoothJointTrajectoryService(), "/x/smooth");
  // Only the name under actions is in the file, while movj_with_obstacle.action_name stays at its
  // default. Either spelling reaches the same field.
  EXPECT_EQ(node->movjDefaults().action_name, "/x/movj");
  EXPECT_TRUE(node->trajectoryDumpEnabled());

  const auto & cd = node->candidateDefaults();
  // The log levels have a family of their own, yet they end up in the planner's record.
  EXPECT_EQ(cd.planner.ompl_log_level, "info");
  // One value of the file shows in two places, here and in moveGroupNamespace() above.
  EXPECT_EQ(cd.planner.move_group_namespace, "/other_ns");
  EXPECT_DOUBLE_EQ(cd.planner.planning_time, 2.0);  // the override wins over its twin
  // The file gives -3, which is raised to 1 and not refused. Converted to unsigned without that
  // floor, it would become a huge number of winners.
  EXPECT_EQ(cd.planner.fast_mode_max_winners, 1u);
  // 30 degrees come out as about 0.5236 radians. A positive degree value replaces the radian
  // default of about 0.7854.
  EXPECT_DOUBLE_EQ(cd.max_pitch_angle_rad, 30.0 * 3.141592653589793 / 180.0);
  // With a positive degree value the radian twin is not even declared, so code must not ask for it
  // by name without checking that it exists. The record is where the angle can always be read.
  EXPECT_FALSE(node->has_parameter("prepare_link6_poses.max_pitch_angle_rad"));
  // The contrast to the line above: this degree value was left at -1, so its twin is declared as
  // usual.
  EXPECT_TRUE(node->has_parameter("prepare_link6_poses.base_side_cap_angle_rad"));
  // Index 2 is z. The value was given as anchor_low.z, without the workspace prefix.
  EXPECT_DOUBLE_EQ(cd.anchor_low[2], 0.6);
  // Index 0 is x, given this time as workspace_anchor_high.x. The two checks together show that
  // both spellings of an anchor lead to the same record.
  EXPECT_DOUBLE_EQ(cd.anchor_high[0], 0.9);
  EXPECT_DOUBLE_EQ(cd.constraints.workspace_max_z, 1.5);
  // A weight given at launch takes effect.
  EXPECT_TRUE(cd.loss_weights_explicit);
  // A weight of the request family, set to 2.5 against a default of 0.8. Setting it is also what
  // turns the flag above to true.
  EXPECT_DOUBLE_EQ(cd.loss_weights.joint, 2.5);

  const auto & e = node->executeDefaults();
  EXPECT_EQ(e.execution_mode, "rokae_cubic_spline");
  // Round brackets are meant: six elements of 2.0. With braces it would be a list of the two
  // numbers 6 and 2.
  EXPECT_EQ(e.amax, (std::vector<double>(6, 2.0)));
  EXPECT_EQ(e.rokae_cubic_spline_max_iterations, 77);

  const auto & m = node->movjDefaults();
  // A list in the file replaces the default list instead of adding to it: two names given, two
  // profiles held.
  ASSERT_EQ(m.profiles.size(), 2u);
  // Follows from the replacement: "normal" exists only while it is in the list or while the list
  // leaves no name at all.
  EXPECT_EQ(m.profiles.count("normal"), 0u);
  // Kept at its own default although the list no longer contains that profile. The two parameters
  // are independent at construction, so looking up default_profile in the map can come up empty.
  EXPECT_EQ(m.default_profile, "normal");
  EXPECT_DOUBLE_EQ(m.profiles.at("careful").planning_time, 3.5);
  // The file says nothing about "fast" except its name, so it gets the built-in 1.3. Values of one
  // profile, such as the 3.5 of "careful", do not spill over to another.
  EXPECT_DOUBLE_EQ(m.profiles.at("fast").planning_time, 1.3);

  EXPECT_EQ(node->graspThrustDefaults().retreat_probe_unload_force_axis, "plus_link6_z");
  const auto & f = node->forceApproachDefaults();
  EXPECT_DOUBLE_EQ(f.result_timeout_sec, 12.5);
  // The array arrives with the two elements of the file; it is neither filled up nor scaled.
  EXPECT_EQ(f.force_suffix_force_vector_direction, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(f.whole_solution_allowed_contact_links, (std::vector<std::string>{"gripper"}));
  EXPECT_DOUBLE_EQ(f.whole_solution_scoring_weights_torque, 9.0);

  const auto & fc = node->forceControlDefaults();
  EXPECT_DOUBLE_EQ(fc.min_effective_force_n, 3.0);
  // The same replacing of lists as for the joint moves, now for the force profiles, which have a
  // list and a map of their own.
  ASSERT_EQ(fc.profiles.size(), 2u);
  EXPECT_EQ(fc.profiles.count("gentle"), 0u);
  EXPECT_EQ(fc.default_profile, "gentle");
  // Three masses are kept where the default profile has two, so the length of this array is not
  // fixed by the record.
  EXPECT_EQ(fc.profiles.at("firm").mass, (std::vector<double>{1.0, 2.0, 3.0}));
}

// Each block builds its own node, since a rule shows only in how given and missing values combine.
// The block's scope ends the node's life before the next one is built.
TEST(MasterParameters, RulesBetweenParameters)
{
  {
    // Only the first name given: the alias inherits it.
    auto node = makeNode({rclcpp::Parameter("execute_joint_trajectory.action_name", "/a/exec")});
    // The second name, actions.execute_joint_trajectory, takes as its default whatever the first
    // one holds, so "/a/exec" passes through both before it reaches the field.
    EXPECT_EQ(node->executeDefaults().action_name, "/a/exec");
  }
  {
    // Both given: the alias wins.
    auto node = makeNode(
      {rclcpp::Parameter("execute_joint_trajectory.action_name", "/a/exec"),
        rclcpp::Parameter("actions.execute_joint_trajectory", "/b/exec")});
    // With the alias set, the first name's value serves merely as a default that is not used.
    // "/a/exec" is dropped without a message.
    EXPECT_EQ(node->executeDefaults().action_name, "/b/exec");
  }
  {
    // A degree value that is not positive declares the radian twin; an
    // angle of zero comes only through it.
    auto node = makeNode(
      {rclcpp::Parameter("prepare_link6_poses.base_side_cap_angle_deg", 0.0),
        rclcpp::Parameter("prepare_link6_poses.base_side_cap_angle_rad", 0.0),
        rclcpp::Parameter("prepare_link6_poses.max_pitch_angle_deg", 45.0),
        rclcpp::Parameter("prepare_link6_poses.max_pitch_angle_rad", 0.1)});
    // Zero degrees counts as "not given", like the default of -1, so the radian value decides, and
    // it is 0 here. Had zero degrees been enough by itself, this block would not need the second
    // override.
    EXPECT_DOUBLE_EQ(node->candidateDefaults().base_side_cap_angle_rad, 0.0);
    // The other way round: 45 degrees is positive and wins, giving about 0.7854. The 0.1 given for
    // the twin has no effect.
    EXPECT_DOUBLE_EQ(node->candidateDefaults().max_pitch_angle_rad, 45.0 * 3.141592653589793 / 180.0);
    // The twin was given a value and is still not declared, which shows that an override alone
    // does not create a parameter on this node.
    EXPECT_FALSE(node->has_parameter("prepare_link6_poses.max_pitch_angle_rad"));
  }
  {
    // The twin's value flows into the override and into the final step.
    auto node = makeNode(
      {rclcpp::Parameter("parallel_planner.post_path_verify.max_joint_step_rad", 0.05),
        rclcpp::Parameter("parallel_planner.default_loss_weights.joint", 2.0),
        rclcpp::Parameter("parallel_planner.fast_mode.max_winners", 5)});
    const auto & cd = node->candidateDefaults();
    // First stop of the chain. The value was given for parallel_planner, and planner_override
    // takes it as its default.
    EXPECT_DOUBLE_EQ(cd.planner.post_path_verify_max_joint_step_rad, 0.05);
    // Second stop: the final verification takes its default from the override, so 0.05 arrives
    // here without being set for it.
    EXPECT_DOUBLE_EQ(cd.final_path_verify_max_joint_step_rad, 0.05);
    // Last stop, the path check, which follows the final verification. Setting a value further
    // down the chain would leave the stops before it as they are.
    EXPECT_DOUBLE_EQ(cd.path_check_max_joint_step_rad, 0.05);
    EXPECT_DOUBLE_EQ(cd.loss_weights.joint, 2.0);
    // The weight arrives as 2.0, yet it does not count as explicit: it was given as a planner
    // default, not under parallel_plan_to_candidates.loss_weights. Compare the params file test,
    // where the latter is set and the flag is true.
    EXPECT_FALSE(cd.loss_weights_explicit);
    // The ordinary case of the conversion to unsigned: a positive value passes unchanged.
    EXPECT_EQ(cd.planner.fast_mode_max_winners, 5u);
  }
  {
    // Empty profile lists, or lists of empty names, leave one default profile;
    // an empty name among others is skipped.
    auto node = makeNode(
      {rclcpp::Parameter("movj_with_obstacle.profile_names", std::vector<std::string>{}),
        rclcpp::Parameter("force_control.profile_names", std::vector<std::string>{"", "x"}),
        rclcpp::Parameter("force_approach_pick.whole_solution.allowed_contact_links", std::vector<std::string>{})});
    // For this list, empty means empty: no default links are put back, unlike for the lists of
    // profile names.
    EXPECT_TRUE(node->forceApproachDefaults().whole_solution_allowed_contact_links.empty());
    ASSERT_EQ(node->movjDefaults().profiles.size(), 1u);
    // The fallback profile is available in the record under its usual name.
    EXPECT_EQ(node->movjDefaults().profiles.count("normal"), 1u);
    // The fallback fills the record only. Its members are not declared as parameters, because the
    // declarations go by the names in the list and the list had none. A tool that reads the
    // profile through the parameter interface would not find it.
    EXPECT_FALSE(node->has_parameter("movj_with_obstacle.profiles.normal.planner_id"));
    ASSERT_EQ(node->forceControlDefaults().profiles.size(), 1u);
    // From the names "" and "x" one profile remains. The size of 1 checked above shows that the
    // empty name has not become a profile and that "gentle" was not added, since a usable name was
    // present.
    EXPECT_EQ(node->forceControlDefaults().profiles.count("x"), 1u);
  }
  {
    // Given like any other override, although the parameter is declared by rclcpp and not by this
    // node.
    auto node = makeNode({rclcpp::Parameter("use_sim_time", true)});
    EXPECT_TRUE(node->useSimTime());
  }
}

// Covers the ways a value can be wrong other than by its range: type, width, repeated names and
// array elements. The messages may stem from different checks, so only the name is required in
// them; the exact wording of ranges is tested further down.
TEST(MasterParameters, RefusedInputNamesTheParameter)
{
  struct Case
  {
    const char * label;
    std::vector<rclcpp::Parameter> overrides;
    // Normally the overridden parameter itself. For a repeated profile it is the list that has to
    // be named, not the profile.
    const char * must_name;
  };
  // Types are matched strictly: 5 for a double and 4.0 for an integer are both refused, with no
  // conversion even where none would lose anything. The shifted integer is 1099511627776, valid as
  // a 64-bit parameter but beyond the 2147483647 that a 32-bit int can hold, so it passes the type
  // check and has to be stopped by a check of its own.
  const std::vector<Case> cases = {
    {"integer for a double", {rclcpp::Parameter("execute_joint_trajectory.result_timeout_sec", 5)},
      "execute_joint_trajectory.result_timeout_sec"},
    {"string for a bool", {rclcpp::Parameter("trajectory_debug.enable_dump", "yes")}, "trajectory_debug.enable_dump"},
    {"double for an integer", {rclcpp::Parameter("parallel_planner.max_concurrent_threads", 4.0)},
      "parallel_planner.max_concurrent_threads"},
    {"integer beyond 32 bits", {rclcpp::Parameter("gripper_grasp_thrust.waypoint_count", int64_t{1} << 40)},
      "gripper_grasp_thrust.waypoint_count"},
    {"robot description not a string", {rclcpp::Parameter("robot_description", 3)}, "robot_description"},
    {"duplicate movj profile", {rclcpp::Parameter("movj_with_obstacle.profile_names",
        std::vector<std::string>{"a", "b", "a"})}, "movj_with_obstacle.profile_names"},
    {"duplicate force profile", {rclcpp::Parameter("force_control.profile_names",
        std::vector<std::string>{"gentle", "gentle"})}, "force_control.profile_names"},
    {"wrong type in a profile", {rclcpp::Parameter("force_control.profiles.gentle.mass", "heavy")},
      "force_control.profiles.gentle.mass"},
    {"NaN in a profile array", {rclcpp::Parameter("force_control.profiles.gentle.mass", std::vector<double>{1.0, kNaN})},
      "force_control.profiles.gentle.mass"},
    {"negative acceleration limit", {rclcpp::Parameter("execute_joint_trajectory.amax", std::vector<double>{1.0, -2.0})},
      "execute_joint_trajectory.amax"},
    {"infinite force direction", {rclcpp::Parameter("force_approach_pick.force_suffix.force_vector_direction",
        std::vector<double>{0.0, kInf, 1.0})}, "force_approach_pick.force_suffix.force_vector_direction"},
  };
  for (const auto & c : cases) {
    const std::string text = what([&] {makeNode(c.overrides);});
    // Fails in two cases: the text lacks the name, or nothing was thrown, because the name cannot
    // be found in an empty text. The label then tells which kind of input slipped through.
    EXPECT_NE(text.find(c.must_name), std::string::npos) << c.label << ": " << text;
  }
  // A signed array takes any finite values.
  auto node = makeNode(
    {rclcpp::Parameter("force_approach_pick.force_suffix.force_vector_direction", std::vector<double>{0.0, 0.0, -1.0})});
  // The counterpart to the refused array of acceleration limits with its -2.0: being negative is
  // an error only where the array's meaning rules it out.
  EXPECT_EQ(node->forceApproachDefaults().force_suffix_force_vector_direction, (std::vector<double>{0.0, 0.0, -1.0}));
}

// Not a number and an infinity name no value of any double parameter.
TEST(MasterParameters, EveryDoubleRefusesValuesThatAreNotFinite)
{
  // Driven by the table, so a new double parameter is covered as soon as it has a row. The cost is
  // two nodes for each double in it.
  for (const auto & [name, value] : kDefaults) {
    // Only single numbers are looked at. Arrays of doubles have a type of their own and are tried
    // with examples in the test above.
    if (value.get_type() != rclcpp::ParameterType::PARAMETER_DOUBLE) {
      continue;
    }
    // NaN escapes comparisons, and minus infinity lies below any floor. Where a consumer would
    // simply raise a low value, minus infinity must still be refused, so the check for finiteness
    // cannot be left to the range checks.
    for (const double bad : {kNaN, -kInf}) {
      // The name is copied into n because a lambda cannot capture a structured binding directly in
      // C++17. The capture by reference is harmless, since what() runs the lambda before
      // returning.
      const std::string text = what([&, n = name] {makeNode({rclcpp::Parameter(n, bad)});});
      // Compared only up to the colon. What follows is the printed value, and it differs between
      // the two inputs. The start at position 0 also rules out that another parameter was refused
      // first.
      EXPECT_EQ(text.rfind("parameter '" + name + "' must be a finite number: ", 0), 0u) << name << ": " << text;
    }
  }
}

// The parameters against what the node and its consumers do with their
// values, as one table. A value is refused at start-up when it names nothing
// the node can do: it would make every call of its service fail or work too
// long, or leave a limit without sense. Where a consumer says what a value
// does (a check off at 0 or less, a clamp, a floor, a time-out at or below 0
// working as 0) the value is accepted and reaches the consumer unchanged.
TEST(MasterParameters, TheParameterTableAcceptsWhatItsConsumersGiveAMeaning)
{
  struct Case
  {
    const char * name;
    // Carries its type with it, so an integer parameter needs a row with an integer; otherwise the
    // type check would refuse it before its range is looked at.
    rclcpp::ParameterValue value;
    const char * refusal;  // the text after "parameter '<name>' "; empty: accepted
    const char * consumer;  // what the consumer does with an accepted value
  };
  // The type of the argument decides the type of the parameter: v(1.0) makes a double,
  // v(int64_t{100}) an integer. Writing v(1) for a double parameter would test the wrong thing.
  const auto v = [](auto x) {return rclcpp::ParameterValue(x);};
  // The wording tells which ends are closed. "Must not be above 3600" belongs to a result
  // time-out, where -5 is accepted; "is out of its range [0, 60]" belongs to a planning time,
  // where -0.1 is refused as well. Limits are inclusive: 60 passes and 60.0000001 does not. Such
  // values must be printed with all their digits, or the message would read as if 60 were above
  // 60. Names may appear in several rows, one for each side of a limit.
  const std::vector<Case> cases = {
    // Checks that are off at 0 or less.
    {"execute_joint_trajectory.start_state_tolerance_rad", v(-1.0), "", "no start check"},
    {"movj_with_obstacle.start_state_tolerance_rad", v(-1.0), "", "no start check"},
    {"gripper_grasp_thrust.start_state_tolerance_rad", v(-0.5), "", "no start check"},
    {"force_approach_pick.start_state_tolerance_rad", v(0.0), "", "no start check"},
    {"movj_with_obstacle.max_start_state_age_sec", v(-1.0), "", "age check off"},
    {"force_approach_pick.max_start_state_age_sec", v(-2.0), "", "age check off"},
    {"movj_with_obstacle.max_start_state_age_sec", v(3600.5), "must not be above 3600: 3600.5", ""},
    {"movj_with_obstacle.scene_agreement_max_age_sec", v(0.0), "", "every joint move checked before it is sent"},
    {"movj_with_obstacle.scene_agreement_max_age_sec", v(-0.5), "is out of its range [0, 3600]: -0.5", ""},
    {"parallel_planner.post_path_verify.max_joint_step_rad", v(-1.0), "", "worker path check off"},
    {"parallel_plan_to_candidates.final_path_verify.max_joint_step_rad", v(-1.0), "", "final path check off"},
    {"movj_with_obstacle.profiles.normal.path_check_max_joint_step_rad", v(-1.0), "", "outer check, step at least 1e-6"},
    {"execute_joint_trajectory.rokae_cubic_spline.max_link6_linear_velocity_mps", v(-1.0), "", "link limit off"},
    {"gripper_grasp_thrust.rokae_cubic_spline.retreat_max_link6_velocity_mps", v(-1.0), "", "link limit off"},
    {"force_approach_pick.rokae_cubic_spline.max_link6_angular_velocity_radps", v(-1.0), "", "link limit off"},
    // Time-outs at or below 0 work as 0; delays and durations are raised to
    // their floors. None may exceed an hour.
    {"execute_joint_trajectory.wait_server_timeout_sec", v(-1.0), "", "looked for once"},
    {"movj_with_obstacle.result_timeout_sec", v(-5.0), "", "one slice, then a cancel"},
    {"gripper_grasp_thrust.result_timeout_sec", v(3600.0), "", ""},
    {"force_approach_pick.result_timeout_sec", v(3600.0000001), "must not be above 3600: 3600.0000001", ""},
    {"execute_joint_trajectory.rokae_cubic_spline.min_dt_sec", v(-1.0), "", "raised to 1e-4"},
    {"execute_joint_trajectory.rokae_cubic_spline.max_dt_sec", v(-1.0), "", "raised to the shortest"},
    {"gripper_grasp_thrust.manual_linear.min_dt_sec", v(-1.0), "", "raised to 1e-4"},
    {"gripper_grasp_thrust.retreat.min_dt_sec", v(-0.5), "", "the larger of the value and 0"},
    {"gripper_grasp_thrust.retreat.start_delay_sec", v(-1.0), "", "raised to 0.02"},
    {"gripper_grasp_thrust.retreat.probe_unload.duration_sec", v(-1.0), "", "raised to 0.02"},
    {"gripper_grasp_thrust.grasp_settle_time_sec", v(-1.0), "", "raised to 4"},
    {"force_approach_pick.grasp_settle_time_sec", v(-1.0), "", "the larger of the value and 0"},
    {"force_approach_pick.retreat_time_sec", v(-1.0), "", "raised to 0.001"},
    {"force_approach_pick.grasp_arrival_timeout_sec", v(-1.0), "is out of its range [0, 3600]: -1", ""},
    {"force_approach_pick.force_suffix.ik.timeout_sec", v(-1.0), "", "raised to 1e-4"},
    {"force_approach_pick.force_suffix.ik.timeout_sec", v(1.5), "must not be above 1: 1.5", ""},
    {"parallel_planner.goal_precheck_ik_timeout_sec", v(1e9), "is out of its range [0, 1]: 1e+09", ""},
    {"parallel_plan_to_candidates.planner_override.ik_goal_timeout_sec", v(-0.01),
      "is out of its range [0, 1]: -0.01", ""},
    {"movj_with_obstacle.profiles.normal.planning_time", v(60.0), "", ""},
    {"parallel_planner.planning_time", v(60.0000001), "is out of its range [0, 60]: 60.0000001", ""},
    {"movj_with_obstacle.profiles.normal.planning_time", v(-0.1), "is out of its range [0, 60]: -0.1", ""},
    // Scalings, ratios and fractions that their consumers clamp.
    {"execute_joint_trajectory.rokae_cubic_spline.velocity_scaling", v(1.5), "", "taken as 1"},
    {"execute_joint_trajectory.rokae_cubic_spline.acceleration_scaling", v(-1.0), "", "taken as 0.001"},
    {"execute_joint_trajectory.rokae_cubic_spline.target_constraint_ratio", v(1.2), "", "clamped to [0.001, 1]"},
    {"execute_joint_trajectory.rokae_cubic_spline.joint_initial_limit_ratio", v(2.0), "", "clamped to [0.001, 1]"},
    {"execute_joint_trajectory.rokae_cubic_spline.link_initial_limit_ratio", v(-1.0), "", "clamped to [0.001, 1]"},
    {"execute_joint_trajectory.rokae_cubic_spline.min_global_scale", v(3.0), "", "only reported"},
    {"execute_joint_trajectory.rokae_cubic_spline.tolerance", v(-0.5), "", "raised to 1e-5"},
    {"gripper_grasp_thrust.rokae_cubic_spline.tolerance", v(-0.5), "", "raised to 1e-5"},
    {"execute_joint_trajectory.rokae_cubic_spline.learning_rate", v(-1.0), "", "raised to 1e-4"},
    {"gripper_grasp_thrust.rokae_cubic_spline.suffix_velocity_scaling", v(2.0), "", "clamped to [0.001, 1]"},
    {"force_approach_pick.position_velocity_scaling", v(1.5), "", "taken as 1"},
    {"force_approach_pick.force_velocity_scaling", v(-1.0), "", "taken as 0.001"},
    {"force_approach_pick.acceleration_scaling", v(7.0), "", "taken as 1"},
    {"parallel_planner.velocity_scaling", v(1.5), "", "MoveIt takes it as 1"},
    {"movj_with_obstacle.profiles.normal.acceleration_scaling", v(2.0), "", "MoveIt takes it as 1"},
    {"parallel_planner.acceleration_scaling", v(-0.5), "must not be negative: -0.5", ""},
    {"force_approach_pick.force_suffix.force_ramp.first_fraction", v(1.5), "", "limited into [0, 1]"},
    {"force_approach_pick.force_suffix.force_ramp.final_fraction", v(-0.2), "", "limited into [first, 1]"},
    {"force_approach_pick.whole_solution.allowed_contact_start_fraction", v(1.5), "", "clamped to [0, 1]"},
    {"gripper_grasp_thrust.require_cartesian_fraction", v(1.5), "is out of its range [0, 1]: 1.5", ""},
    {"force_approach_pick.whole_solution.require_cartesian_fraction", v(-0.1), "is out of its range [0, 1]: -0.1", ""},
    {"force_approach_pick.whole_solution.max_torque_ratio", v(1.2), "is out of its range [0, 1]: 1.2", ""},
    {"force_approach_pick.whole_solution.max_torque_ratio", v(1.0), "", ""},
    {"force_approach_pick.whole_solution.min_tool_z_dot_descent", v(-1.0), "", ""},
    {"force_approach_pick.whole_solution.min_tool_z_dot_descent", v(2.0), "is out of its range [-1, 1]: 2", ""},
    // Lengths, steps and speeds raised to a floor, and a force limited into
    // its profile's limits.
    {"force_approach_pick.whole_solution.allowed_contact_radius", v(-0.1), "", "taken as 0"},
    {"force_approach_pick.force_suffix.descent.min_distance", v(-0.01), "", "the larger of the value and 0"},
    {"force_approach_pick.force_suffix.descent.speed", v(-1.0), "", "raised to 1e-4"},
    {"gripper_grasp_thrust.jump_threshold", v(-1.0), "", "the larger of the value and 0"},
    {"force_approach_pick.whole_solution.jump_threshold", v(-1.0), "", "the larger of the value and 0"},
    {"gripper_grasp_thrust.cartesian_max_step", v(-1.0), "", "raised to 1e-4"},
    {"force_approach_pick.whole_solution.cartesian_max_step", v(0.0), "", "raised to 1e-4"},
    {"gripper_grasp_thrust.thrust_speed_m_per_s", v(-1.0), "", "raised to 1e-4"},
    {"gripper_grasp_thrust.manual_linear.suffix_linear_speed_mps", v(-1.0), "", "the thrust speed"},
    {"gripper_grasp_thrust.manual_linear.retreat_linear_speed_mps", v(-1.0), "", "the thrust speed"},
    {"gripper_grasp_thrust.retreat.probe_unload.distance_m", v(-1.0), "", "the larger of the value and 0"},
    {"force_control.min_effective_force_n", v(-3.0), "", "the larger of the value and 0"},
    {"force_control.profiles.gentle.force_n", v(-2.0), "", "limited into the profile's limits"},
    // Amounts without a meaning below 0.
    {"force_control.profiles.gentle.min_force_n", v(-1.0), "must not be negative: -1", ""},
    {"gripper_grasp_thrust.retreat.unload.force_n", v(-1.0), "must not be negative: -1", ""},
    {"gripper_grasp_thrust.thrust_distance_m", v(-0.1), "must not be negative: -0.1", ""},
    {"movj_with_obstacle.start_drift_tolerance_rad", v(-0.1), "must not be negative: -0.1", ""},
    {"force_approach_pick.force_suffix.descent.max_distance", v(-1.0), "must not be negative: -1", ""},
    {"parallel_plan_to_candidates.loss_weights.joint", v(-1.0), "must not be negative: -1", ""},
    {"parallel_plan_to_candidates.loss_weights.joint", v(0.0), "", ""},
    {"prepare_link6_poses.arc_radius", v(-1.0), "must not be negative: -1", ""},
    // Coordinates are signed.
    {"parallel_plan_to_candidates.workspace.min_x", v(-500.0), "", "a corner of the box"},
    {"prepare_link6_poses.anchor_high.z", v(250.0), "", "an anchor point"},
    {"prepare_link6_poses.workspace_anchor_low.y", v(-0.5), "", "an anchor point"},
    // The candidate angles: within half a turn, except the tilt window's
    // sides, which the generation clamps.
    {"prepare_link6_poses.max_pitch_angle_deg", v(180.0), "", ""},
    {"prepare_link6_poses.max_pitch_angle_deg", v(180.0000001), "must not be above 180: 180.0000001", ""},
    {"prepare_link6_poses.base_side_cap_angle_rad", v(3.141592653589793), "", ""},
    {"prepare_link6_poses.adaptive_pitch_far_center_rad", v(-0.1),
      "is out of its range [0, 3.141592653589793]: -0.1", ""},
    {"prepare_link6_poses.adaptive_pitch_window_high_deg", v(200.0), "", "stops short of the horizon"},
    {"prepare_link6_poses.adaptive_pitch_window_low_rad", v(-0.3), "", "no lower side"},
    // Settings a request falls back to are held to the request's limits.
    {"parallel_planner.goal_precheck_ik_attempts", v(int64_t{100}), "", ""},
    {"parallel_planner.goal_precheck_ik_attempts", v(int64_t{200}), "must not be above 100: 200", ""},
    {"parallel_plan_to_candidates.planner_override.goal_precheck_ik_attempts", v(int64_t{101}),
      "must not be above 100: 101", ""},
    {"parallel_planner.max_attempts_per_target", v(int64_t{64}), "must not be above 32: 64", ""},
    {"parallel_plan_to_candidates.planner_override.max_attempts_per_target", v(int64_t{33}),
      "must not be above 32: 33", ""},
    {"parallel_planner.max_parallel_attempts_per_target", v(int64_t{64}), "", ""},
    // The rest window: a few joint states, within the history the monitor keeps.
    {"arm_rest.window_sec", v(0.05), "is out of its range [0.1, 5]: 0.05", ""},
    {"arm_rest.window_sec", v(5.5), "is out of its range [0.1, 5]: 5.5", ""},
    // (The whole history, 5 s, with a wait after a motion that holds it:
    // TheWaitAfterAMotionHoldsTheRestWindow.)
    {"arm_rest.window_sec", v(2.0), "", "within the default wait after a motion"},
    {"arm_rest.max_speed_rad_per_sec", v(0.0), "", "only a noiseless standing arm rests"},
    {"arm_rest.max_deviation_rad", v(-0.001), "is out of its range [0, 0.02]: -0.001", ""},
    {"arm_rest.wait_before_motion_sec", v(0.0), "", "one look before a motion"},
    {"arm_rest.silent_goal_release_sec", v(3600.5), "is out of its range [0, 3600]: 3600.5", ""},
    {"motion_end.tolerance_rad", v(0.03), "", "a controller's own wider goal tolerance"},
    {"motion_end.tolerance_rad", v(-0.01), "is out of its range [0, 0.05]: -0.01", ""},
    {"motion_end.goal_time_margin_sec", v(-1.0), "is out of its range [0, 3600]: -1", ""},
    // The limits the arm is judged by around a motion: up to what no arm at
    // rest or at a motion's end exceeds, never so wide that the judgement is
    // off. The speed limit is a speed, not a time, whatever its name ends in.
    {"arm_rest.max_speed_rad_per_sec", v(0.01), "", "a driver with some 5 mrad of noise"},
    {"arm_rest.max_speed_rad_per_sec", v(0.0100001), "is out of its range [0, 0.01]: 0.0100001", ""},
    {"arm_rest.max_speed_rad_per_sec", v(3600.0), "is out of its range [0, 0.01]: 3600", ""},
    {"arm_rest.max_speed_rad_per_sec", v(-0.001), "is out of its range [0, 0.01]: -0.001", ""},
    {"arm_rest.max_deviation_rad", v(0.0), "", "only a noiseless standing arm rests"},
    {"arm_rest.max_deviation_rad", v(0.02), "", "twenty standard deviations of 1 mrad noise"},
    {"arm_rest.max_deviation_rad", v(0.0200001), "is out of its range [0, 0.02]: 0.0200001", ""},
    {"arm_rest.max_deviation_rad", v(1000.0), "is out of its range [0, 0.02]: 1000", ""},
    {"arm_rest.assumed_encoder_step_rad", v(0.0), "", "readings that never change taken as exact"},
    {"arm_rest.assumed_encoder_step_rad", v(0.02), "", "a coarse encoder"},
    {"arm_rest.assumed_encoder_step_rad", v(-0.001), "is out of its range [0, 0.02]: -0.001", ""},
    {"motion_end.tolerance_rad", v(0.0), "", "the arm exactly at the last point"},
    {"motion_end.tolerance_rad", v(0.05), "", "a controller settling 3 degrees off"},
    {"motion_end.tolerance_rad", v(0.0500001), "is out of its range [0, 0.05]: 0.0500001", ""},
    {"motion_end.tolerance_rad", v(1e9), "is out of its range [0, 0.05]: 1e+09", ""},
    {"force_control.contact_path_tolerance_rad", v(0.0), "", "a contact stop exactly on the path"},
    {"force_control.contact_path_tolerance_rad", v(0.2), "", "an arm yielding far to the object"},
    {"force_control.contact_path_tolerance_rad", v(0.2000001), "is out of its range [0, 0.2]: 0.2000001", ""},
    {"force_control.contact_path_tolerance_rad", v(1e9), "is out of its range [0, 0.2]: 1e+09", ""},
    {"force_control.contact_path_tolerance_rad", v(-0.01), "is out of its range [0, 0.2]: -0.01", ""},
  };
  // One value in one node at a time, with everything else at its default. Rules between parameters
  // still apply: a rest window of 2 s passes because the default wait after a motion is 3 s,
  // whereas 5 s, though inside [0.1, 5], would be refused by that other rule.
  for (const auto & c : cases) {
    // Name and value together, since the same name occurs in several rows and would not identify
    // the one that failed.
    const std::string label = std::string(c.name) + " = " + rclcpp::to_string(c.value);
    const std::string text = what([&] {makeNode({rclcpp::Parameter(c.name, c.value)});});
    if (std::string(c.refusal).empty()) {
      // Checks that the node starts, no more. The consumer's text is printed to explain why the
      // value should be accepted; whether the consumer really treats it that way is not tested
      // here.
      EXPECT_EQ(text, "") << label << " (" << c.consumer << ")";
    } else {
      // The whole message has to match, so changing the wording, a limit or the way numbers are
      // printed means changing these rows too.
      EXPECT_EQ(text, "parameter '" + std::string(c.name) + "' " + c.refusal) << label;
    }
  }
}

// Settings whose product a request is limited by are checked together: the
// grid of candidate directions.
TEST(MasterParameters, SettingsThatLimitARequestTogetherAreCheckedTogether)
{
  // 1000 * 101 = 101000 is over the limit of 100000. The message has to name both settings and
  // both numbers, because either one could be lowered to get the node started.
  EXPECT_EQ(
    what([] {
      // Passed as integers, matching the declared type. Neither value is refused by itself here;
      // the expected text is that of the product.
      makeNode(
        {rclcpp::Parameter("prepare_link6_poses.yaw_branch_count", 1000),
          rclcpp::Parameter("prepare_link6_poses.pitch_sample_count", 101)});
    }),
    "parameters 'prepare_link6_poses.yaw_branch_count' * 'prepare_link6_poses.pitch_sample_count' must not "
    "exceed 100000: 1000 * 101");
  // The matching case on the limit: 1000 * 100 = 100000 exactly, and it is accepted. The 1000 is
  // the same as above, which shows that the product and not the branch count was the reason for
  // the refusal.
  EXPECT_EQ(
    what([] {
      makeNode(
        {rclcpp::Parameter("prepare_link6_poses.yaw_branch_count", 1000),
          rclcpp::Parameter("prepare_link6_poses.pitch_sample_count", 100)});
    }),
    "");
  // The attempts and planning time of a target serve the candidate mode too,
  // which plans with them unbounded: any pair starts (a joint-mode request over
  // its work limit is refused at the call, naming them).
  for (const auto & [attempts, seconds] :
    std::vector<std::pair<int, double>>{{32, 3.75}, {32, 3.75000001}, {8, 60.0}, {0, 60.0}, {25, 0.0}})
  {
    // The pairs lie around a product of 120: 32 * 3.75 is exactly that, the next one a hair more,
    // and 8 * 60 = 480 far beyond. All must start. Each number keeps to its own limit, at most 32
    // attempts and 60 s, so a refusal could only come from a check of the product, which must not
    // exist at start-up.
    EXPECT_EQ(
      what([&, a = attempts, t = seconds] {
        // Both values are copied into the lambda under new names, as a structured binding cannot
        // be captured itself in C++17.
        makeNode(
          {rclcpp::Parameter("parallel_planner.max_attempts_per_target", a),
            rclcpp::Parameter("parallel_planner.planning_time", t)});
      }),
      "") << attempts << " * " << seconds;
  }
}

// After a motion the arm must be seen at rest over a whole rest window that
// follows the controller's result: a wait after the motion shorter than the
// window fails every motion, and is refused naming the wait and the window,
// whichever of the two was set. The wait before a motion may be shorter.
TEST(MasterParameters, TheWaitAfterAMotionHoldsTheRestWindow)
{
  // Several overrides may be needed for one case, since the rule compares two parameters and a
  // case may have to set both.
  struct Case
  {
    // Describes the case for the failure output only. It shares its name with the helper function,
    // but as a member it is reached through c and does not get in its way.
    const char * what;
    std::vector<rclcpp::Parameter> overrides;
    std::string refusal;  // the whole message; empty: accepted
  };
  // Builds the expected refusal from the two numbers as they should be printed. They are passed as
  // text, so the cases also fix the format: 3 and not 3.0 for the default wait.
  const auto shorter = [](const char * wait, const char * window) {
      return std::string("parameter 'arm_rest.wait_after_motion_sec' must not be shorter than "
               "'arm_rest.window_sec': ") + wait + " < " + window + " (the arm is seen at rest over that window "
             "after the controller's result; raise the wait or shorten the window)";
    };
  // The comparison is strict: 2.4999 against 2.5 is refused, 2.5 against 2.5 is accepted. The
  // first two cases each set one side and leave the other at its default, 3 s for the wait and 1 s
  // for the window, so the check must run on the final values and not only on those given. The
  // last case has a wait before the motion of 0.5 s with a 5 s window and must start.
  const std::vector<Case> cases = {
    {"a 5 s window against the default 3 s wait", {rclcpp::Parameter("arm_rest.window_sec", 5.0)},
      shorter("3", "5")},
    {"a 0.5 s wait against the default 1 s window", {rclcpp::Parameter("arm_rest.wait_after_motion_sec", 0.5)},
      shorter("0.5", "1")},
    {"a wait a hair shorter than the window",
      {rclcpp::Parameter("arm_rest.window_sec", 2.5), rclcpp::Parameter("arm_rest.wait_after_motion_sec", 2.4999)},
      shorter("2.4999", "2.5")},
    {"no wait at all", {rclcpp::Parameter("arm_rest.wait_after_motion_sec", 0.0)}, shorter("0", "1")},
    {"a wait as long as the window",
      {rclcpp::Parameter("arm_rest.window_sec", 2.5), rclcpp::Parameter("arm_rest.wait_after_motion_sec", 2.5)}, ""},
    {"a 5 s window and a 5 s wait",
      {rclcpp::Parameter("arm_rest.window_sec", 5.0), rclcpp::Parameter("arm_rest.wait_after_motion_sec", 5.0)}, ""},
    {"the default 1 s window with the shortest wait",
      {rclcpp::Parameter("arm_rest.wait_after_motion_sec", 1.0)}, ""},
    {"a wait before a motion shorter than the window",
      {rclcpp::Parameter("arm_rest.window_sec", 5.0), rclcpp::Parameter("arm_rest.wait_after_motion_sec", 5.0),
        rclcpp::Parameter("arm_rest.wait_before_motion_sec", 0.5)}, ""},
  };
  for (const auto & c : cases) {
    // An accepted case has an empty refusal, which equals what() when nothing is thrown, so one
    // comparison serves both kinds.
    EXPECT_EQ(what([&] {makeNode(c.overrides);}), c.refusal) << c.what;
  }
}

// Where an accepted value changes what the node does, the node does what its
// documentation says.
TEST(MasterParameters, AcceptedValuesDoWhatTheySay)
{
  // A start tolerance of 0 or less checks nothing: the arm is taken as ready
  // even with no joint state to compare with.
  const std::vector<std::string> joints{"xm_joint1"};
  // One position for the one joint. Its value does not matter in either call: in the first there
  // is no joint state to compare it with, in the second nothing is compared.
  const std::vector<double> start{0.0};
  std::string message;
  // Constructed but not initialised, which is what leaves it without a joint state monitor. With
  // the default tolerance of 0.01 the check is on, and it must answer "not ready" rather than let
  // the arm move unchecked.
  auto checking = makeNode();
  EXPECT_FALSE(MoveGroupMasterTestAccess::armReady(
      *checking, joints, start, checking->executeDefaults().start_state_tolerance_rad, message));
  // Makes sure that the refusal came for the expected reason and not, for example, because of the
  // joint's name.
  EXPECT_NE(message.find("no joint state monitor"), std::string::npos) << message;
  // The same kind of node, equally without a monitor. The tolerance is the single difference, so
  // the opposite answer below can come only from it.
  auto off = makeNode({rclcpp::Parameter("execute_joint_trajectory.start_state_tolerance_rad", -1.0)});
  // Emptied so that a failure below prints this call's own text and not the one left by the call
  // above.
  message.clear();
  EXPECT_TRUE(MoveGroupMasterTestAccess::armReady(
      *off, joints, start, off->executeDefaults().start_state_tolerance_rad, message)) << message;

  // Ramp fractions outside [0, 1] are limited into it: a first fraction above
  // 1 makes the band's force constant, as the default fractions do.
  auto limited = makeNode(
    {rclcpp::Parameter("force_approach_pick.force_suffix.force_ramp.first_fraction", 1.5),
      rclcpp::Parameter("force_approach_pick.force_suffix.force_ramp.final_fraction", 0.2)});
  // Has both fractions at their default of 1.0 and serves as the reference for the two
  // comparisons. It also owns the profile used below.
  const auto plain = makeNode();
  // A reference into the record of plain, so plain has to live as long as the profile is in use.
  // All nodes are given this same profile, which leaves the ramp fractions as the only difference.
  const auto & profile = plain->forceControlDefaults().profiles.at("gentle");
  // The first fraction of 1.5 is limited to 1. The final one is limited into [first, 1], here [1,
  // 1], so the 0.2 becomes 1 as well. That equals the default pair, and the two texts must be the
  // same. Without the lower bound taken from the first fraction, the force would fall along the
  // band.
  EXPECT_EQ(
    MoveGroupMasterTestAccess::rampYaml(*limited, profile),
    MoveGroupMasterTestAccess::rampYaml(*plain, profile));
  // A fraction inside the range must have an effect: first 0.5 with the default final of 1.0.
  auto ramped = makeNode({rclcpp::Parameter("force_approach_pick.force_suffix.force_ramp.first_fraction", 0.5)});
  // The counter-check to the equality above. If the text did not depend on the fractions at all,
  // that comparison would pass for nothing, and this one would fail.
  EXPECT_NE(MoveGroupMasterTestAccess::rampYaml(*ramped, profile), MoveGroupMasterTestAccess::rampYaml(*plain, profile));
}

}  // namespace
