#ifndef ZEK__MOVE_GROUP_MASTER_HPP_
#define ZEK__MOVE_GROUP_MASTER_HPP_

// The planning node "p_p" in "/zek": it owns every component (scene monitor,
// collision manager, parallel planner, smoother, visualizer), serves the
// candidate and planning services and runs the execution and grasping
// actions on the arm controller.
//
// The class is large because the node is one ROS node with many roads. The
// header is organised by concern; each concern's members are defined in a
// source file of its own (src/move_group_master*.cpp):
//   - construction, parameters and lifecycle     move_group_master.cpp
//   - link6 candidates and their services        move_group_master_candidates.cpp
//   - ranked parallel planning to candidates     move_group_master_parallel_plan.cpp
//   - reports, dumps and trajectory verification move_group_master_reports.cpp
//   - execution on the arm controller            move_group_master_execution.cpp
//   - force profiles and per-point force YAML    move_group_master_force.cpp
//   - force-controlled grasping: the grasp thrust move_group_master_grasp_thrust.cpp,
//     force-approach planning                    move_group_master_force_approach_plan.cpp,
//     the force-approach action                  move_group_master_force_approach.cpp

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/point_stamped.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "moveit/move_group_interface/move_group_interface.h"
#include "moveit_msgs/msg/robot_trajectory.hpp"
#include "nimbulon_protocol/action/follow_joints.hpp"
#include "nimbulon_zek_protocol/action/execute_joint_trajectory.hpp"
#include "nimbulon_zek_protocol/action/force_approach_pick.hpp"
#include "nimbulon_zek_protocol/action/gripper_grasp_thrust.hpp"
#include "nimbulon_zek_protocol/action/move_j_with_obstacle.hpp"
#include "nimbulon_zek_protocol/msg/link6_pose_candidate.hpp"
#include "nimbulon_zek_protocol/msg/link6_pose_candidate_set.hpp"
#include "nimbulon_zek_protocol/srv/parallel_plan_to_candidates.hpp"
#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "nimbulon_zek_protocol/srv/smooth_joint_trajectory.hpp"
#include "nimbulon_zek_protocol/srv/validate_link6_pose_candidates.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_msgs/msg/bool.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#include "zek/move_group_utillizer.hpp"
#include "zek/visibility_control.hpp"

// The planner's records (PlannerConfig, LossWeights, GoalConstraintConfig,
// PlanningResult, BatchStats, RankedResults) are embedded by value in the
// node's settings and results.
#include "zek/move_group_parallel_planner.hpp"

// The node holds these MoveIt and TF objects by pointer only; each source
// that uses one of them includes its header itself.
namespace planning_scene
{
class PlanningScene;
}
namespace planning_scene_monitor
{
class PlanningSceneMonitor;
}
namespace robot_model_loader
{
class RobotModelLoader;
}
namespace robot_trajectory
{
class RobotTrajectory;
}
namespace zek_master
{
class ExecutionTurns;
class ArmStopWatch;
struct ArmTruthSettings;
}  // namespace zek_master
namespace moveit::planning_interface
{
class PlanningSceneInterface;
}
namespace tf2_ros
{
class Buffer;
class StaticTransformBroadcaster;
class TransformListener;
}

namespace zek_master_detail
{
/// Whether an action result has an `error_code` field (not every one has).
template<typename T, typename = void>
struct HasErrorCode : std::false_type {};
template<typename T>
struct HasErrorCode<T, std::void_t<decltype(std::declval<T &>().error_code)>>: std::true_type {};
}  // namespace zek_master_detail

class MoveGroupMonitor;
class MoveGroupCollisionManager;
class MoveGroupSmoother;
class MoveGroupVisualizer;
class ToiletAnalyzer;

class ZEK_PUBLIC MoveGroupMaster : public rclcpp::Node
{
public:
  // ==========================================================================
  // Interface types
  // ==========================================================================
  using PrepareLink6Poses = nimbulon_zek_protocol::srv::PrepareLink6Poses;
  using ParallelPlanToCandidates = nimbulon_zek_protocol::srv::ParallelPlanToCandidates;
  using ValidateLink6PoseCandidates = nimbulon_zek_protocol::srv::ValidateLink6PoseCandidates;
  using SmoothJointTrajectory = nimbulon_zek_protocol::srv::SmoothJointTrajectory;
  using ExecuteJointTrajectory = nimbulon_zek_protocol::action::ExecuteJointTrajectory;
  using MoveJWithObstacle = nimbulon_zek_protocol::action::MoveJWithObstacle;
  using GripperGraspThrust = nimbulon_zek_protocol::action::GripperGraspThrust;
  using ForceApproachPick = nimbulon_zek_protocol::action::ForceApproachPick;
  using FollowJoints = nimbulon_protocol::action::FollowJoints;
  using Link6PoseCandidateSet = nimbulon_zek_protocol::msg::Link6PoseCandidateSet;
  using Link6PoseCandidate = nimbulon_zek_protocol::msg::Link6PoseCandidate;
  template<typename ActionT>
  using GoalHandle = rclcpp_action::ServerGoalHandle<ActionT>;
  using Plan = moveit::planning_interface::MoveGroupInterface::Plan;

  // ==========================================================================
  // Settings records, filled once from the node's parameters at construction
  // ==========================================================================

  /// The eight topics of the visualization node, in its publisher order.
  struct VisualizationTopics
  {
    std::string planned_path;
    std::string pose_visual;
    std::string polygon;
    std::string curve_3d;
    std::string arc_line_single;
    std::string arc_line_detailed;
    std::string radial_ray;
    std::string radial_ray_detailed;
  };

  /// One target pose of link6 with the family that made it and the angles its
  /// orientation was made from.
  struct LinkPoseCandidate
  {
    geometry_msgs::msg::Pose pose;
    std::string source;
    double roll;
    double pitch;
    double yaw;
  };

  /// A prepared candidate set in the planning frame; one flag per candidate.
  struct LinkPosePrepareResult
  {
    bool success{false};
    std::string message;
    geometry_msgs::msg::PointStamped target_point;
    std::vector<LinkPoseCandidate> candidates;
    std::vector<bool> candidate_flags;
    std::string mode{"arc_only"};
  };

  /// Everything candidate generation and parallel planning to candidates
  /// need; every request works on its own copy.
  struct CandidatePlanningDefaults
  {
    std::string prepare_link6_poses_service{"/zek/prepare_link6_poses"};
    std::string parallel_plan_to_candidates_service{"/zek/parallel_plan_to_candidates"};
    std::string validate_link6_pose_candidates_service{"/zek/validate_link6_pose_candidates"};
    std::string generation_mode{"arc_only"};
    int32_t yaw_branch_count{8};
    int32_t pitch_sample_count{17};
    double max_pitch_angle_rad{0.7853981633974483};
    double base_side_cap_angle_rad{0.7853981633974483};
    double adaptive_pitch_yaw_span_rad{0.7853981633974483};
    double adaptive_pitch_near_distance_m{0.35};
    double adaptive_pitch_far_distance_m{0.95};
    double adaptive_pitch_near_center_rad{0.3490658503988659};
    double adaptive_pitch_far_center_rad{0.9599310885968813};
    double adaptive_pitch_window_low_rad{0.3490658503988659};
    double adaptive_pitch_window_high_rad{0.3490658503988659};
    double anchor_low[3]{0.4, 0.0, 0.5};
    double anchor_high[3]{0.4, 0.0, 2.0};
    double anchor_switch_distance_m{0.8};
    double arc_radius{0.69};
    bool include_reverse_yaw{false};
    bool publish_debug_markers{true};
    bool output_include_candidate_poses{false};
    bool output_include_loss_breakdown{false};
    bool output_include_debug{false};
    double path_check_max_joint_step_rad{0.0};
    bool path_check_enabled{false};
    bool final_path_verify_enabled{true};
    double final_path_verify_max_joint_step_rad{0.0};
    ParallelPlanner::LossWeights loss_weights;
    bool loss_weights_explicit{false};
    ParallelPlanner::PlannerConfig planner;
    ParallelPlanner::GoalConstraintConfig constraints;
  };

  /// ExecuteJointTrajectory: controller interfaces, time-outs and the
  /// cubic-spline retiming options handed to the segment retiming.
  /// How the arm is judged around every motion, from the joint states (the
  /// arm_rest.* and motion_end.* parameters; README).
  struct ArmTruthDefaults
  {
    double rest_window_sec{1.0};
    double rest_max_speed_rad_per_sec{0.002};
    double rest_max_deviation_rad{0.005};
    double rest_assumed_encoder_step_rad{0.002};
    double rest_wait_before_motion_sec{3.0};
    double rest_wait_after_motion_sec{3.0};
    double silent_goal_release_sec{5.0};
    double end_tolerance_rad{0.01};
    double goal_time_margin_sec{2.0};
  };

  struct ExecuteJointTrajectoryDefaults
  {
    std::string action_name{"/zek/execute_joint_trajectory_action"};
    std::string execution_mode{"follow_joints"};
    std::string follow_joints_action{"/follow_joints_action"};
    std::string follow_joint_trajectory_action{"/robot/follow_joint_trajectory"};
    std::vector<double> amax;
    double max_linear_velocity{0.0};
    double wait_server_timeout_sec{5.0};
    double result_timeout_sec{120.0};
    /// Largest distance (rad, any joint) between a trajectory's first point
    /// and a fresh joint state at the moment of sending; 0 or less: no check.
    double start_state_tolerance_rad{0.01};
    std::string rokae_timing_algorithm{"rokae_cubic_spline"};
    double rokae_cubic_spline_velocity_scaling{0.15};
    double rokae_cubic_spline_acceleration_scaling{0.15};
    double rokae_cubic_spline_max_link6_linear_velocity_mps{0.0};
    double rokae_cubic_spline_max_link6_angular_velocity_radps{1.57};
    double rokae_cubic_spline_tolerance{0.01};
    int32_t rokae_cubic_spline_max_iterations{500};
    double rokae_cubic_spline_learning_rate{0.3};
    bool rokae_cubic_spline_optimize_time{false};
    double rokae_cubic_spline_target_constraint_ratio{0.98};
    int32_t rokae_cubic_spline_compression_iterations{30};
    double rokae_cubic_spline_min_global_scale{0.05};
    double rokae_cubic_spline_joint_initial_limit_ratio{0.95};
    double rokae_cubic_spline_link_initial_limit_ratio{0.95};
    double rokae_cubic_spline_min_dt_sec{0.02};
    double rokae_cubic_spline_max_dt_sec{10.0};
    int32_t rokae_cubic_spline_samples_per_segment{21};
    bool rokae_cubic_spline_boundary_zero_velocity{true};
    std::string rokae_cubic_spline_fk_link{"link6"};
  };

  /// MoveJWithObstacle: controller action, time-outs, tolerances and named
  /// planning profiles.
  struct MoveJWithObstacleDefaults
  {
    struct Profile
    {
      std::string planner_id{"RRTConnect"};
      double planning_time{1.3};
      int32_t num_planning_attempts{1};
      double velocity_scaling{0.6};
      double acceleration_scaling{0.6};
      bool post_path_verify_enabled{true};
      double path_check_max_joint_step_rad{0.02};
    };

    std::string action_name{"/zek/movj_with_obstacle_action"};
    std::string follow_joint_trajectory_action{"/robot/follow_joint_trajectory"};
    std::string default_profile{"normal"};
    double wait_server_timeout_sec{5.0};
    double result_timeout_sec{120.0};
    double max_start_state_age_sec{0.5};
    double start_drift_tolerance_rad{0.03};
    double target_reached_tolerance_rad{0.001};
    bool pre_execution_path_verify{false};
    /// Whatever the switch above says, a move is checked in the node's scene
    /// unless a look at move_group's scene sent at most this long ago found
    /// it holding the node's (0: every move is checked).
    double scene_agreement_max_age_sec{1.0};
    /// As in ExecuteJointTrajectoryDefaults; a plan that no longer starts
    /// where the arm is gets planned again from there.
    double start_state_tolerance_rad{0.01};
    std::map<std::string, Profile> profiles;
  };

  /// Force-controlled execution: controller codes and named force profiles.
  struct ForceControlDefaults
  {
    struct Profile
    {
      double force_n{6.0};
      double min_force_n{5.0};
      double max_force_n{8.0};
      double normal_stiffness{0.0};
      double tangent_stiffness{3000.0};
      std::vector<double> mass{5.0, 5.0};
      std::vector<double> damping{260.0, 220.0};
      bool ramp_climb_enabled{true};
      double ramp_climb_threshold{10.0};
      double climb_factor{0.1};
    };

    std::string default_profile{"gentle"};
    int32_t force_type{1};
    int32_t control_mode{0};
    double min_effective_force_n{5.0};
    /// How far (joint-space distance, rad) from a trajectory's path an arm
    /// stopped by contact on its force-controlled end may stand.
    double contact_path_tolerance_rad{0.05};
    std::map<std::string, Profile> profiles;
  };

  /// GripperGraspThrust: the short force thrust along the tool axis, the
  /// grasp signal and the retreat.
  struct GripperGraspThrustDefaults
  {
    std::string action_name{"/zek/gripper_grasp_thrust_action"};
    std::string follow_joint_trajectory_action{"/robot/follow_joint_trajectory"};
    double thrust_distance_m{0.005};
    int32_t thrust_axis_sign{1};
    double cartesian_max_step{0.001};
    double jump_threshold{0.0};
    double require_cartesian_fraction{1.0};
    double thrust_speed_m_per_s{0.01};
    double manual_linear_suffix_linear_speed_mps{0.01};
    double manual_linear_retreat_linear_speed_mps{0.05};
    double manual_linear_min_dt_sec{0.02};
    bool manual_linear_validate_joint_limits{true};
    int32_t waypoint_count{5};
    std::string grasp_enable_topic{"/robot/grasp_enable_topic"};
    bool grasp_close_value{false};
    double grasp_settle_time_sec{0.5};
    double wait_server_timeout_sec{5.0};
    double result_timeout_sec{30.0};
    double max_start_state_age_sec{0.5};
    /// As in ExecuteJointTrajectoryDefaults.
    double start_state_tolerance_rad{0.01};
    std::string force_profile{"gentle"};
    int32_t settle_count{3};
    std::string trajectory_timing_mode{"manual_linear"};
    double rokae_cubic_spline_suffix_velocity_scaling{1.0};
    double rokae_cubic_spline_retreat_velocity_scaling{1.0};
    double rokae_cubic_spline_acceleration_scaling{1.0};
    double rokae_cubic_spline_suffix_max_link6_velocity_mps{0.0};
    double rokae_cubic_spline_retreat_max_link6_velocity_mps{0.0};
    double rokae_cubic_spline_max_link6_angular_velocity_radps{0.0};
    double rokae_cubic_spline_tolerance{0.01};
    int32_t rokae_cubic_spline_max_iterations{500};
    double rokae_cubic_spline_learning_rate{0.3};
    int32_t rokae_cubic_spline_samples_per_segment{21};
    bool rokae_cubic_spline_boundary_zero_velocity{true};
    bool retreat_unload_enabled{true};
    int32_t retreat_unload_points{2};
    double retreat_unload_force_n{5.0};
    bool retreat_unload_reverse_force_axis{true};
    double retreat_start_delay_sec{1.0};
    double retreat_min_dt_sec{0.0};
    int32_t retreat_max_points{0};
    bool retreat_skip_initial_same_pose_point{false};
    std::string retreat_mode{"reverse_suffix"};
    bool retreat_probe_unload_include_p1{false};
    double retreat_probe_unload_distance_m{0.003};
    double retreat_probe_unload_duration_sec{1.0};
    double retreat_probe_unload_force_n{6.0};
    std::string retreat_probe_unload_force_axis{"minus_link6_z"};
  };

  /// ForceApproachPick: grasp trigger, retreat, timing, the force suffix and
  /// the whole-solution search.
  struct ForceApproachPickDefaults
  {
    std::string action_name{"/zek/force_approach_pick_action"};
    std::string follow_joint_trajectory_action{"/robot/follow_joint_trajectory"};
    std::string grasp_enable_topic{"/robot/grasp_enable_topic"};
    bool grasp_close_value{false};
    std::string force_profile{"gentle"};
    double grasp_trigger_tolerance_rad{0.01};
    double grasp_arrival_timeout_sec{2.0};
    int32_t settle_count{3};
    double grasp_settle_time_sec{0.5};
    bool enable_retreat{true};
    double retreat_distance_m{0.03};
    double retreat_time_sec{1.0};
    std::string trajectory_timing_mode{"preserve_points"};
    double position_velocity_scaling{0.25};
    double force_velocity_scaling{0.15};
    double acceleration_scaling{0.25};
    double rokae_cubic_spline_position_max_link6_velocity_mps{0.08};
    double rokae_cubic_spline_force_max_link6_velocity_mps{0.015};
    double rokae_cubic_spline_retreat_max_link6_velocity_mps{0.08};
    double rokae_cubic_spline_max_link6_angular_velocity_radps{1.57};
    double rokae_cubic_spline_tolerance{0.01};
    int32_t rokae_cubic_spline_max_iterations{500};
    double rokae_cubic_spline_learning_rate{0.3};
    int32_t rokae_cubic_spline_samples_per_segment{21};
    bool rokae_cubic_spline_boundary_zero_velocity{true};
    double wait_server_timeout_sec{5.0};
    double result_timeout_sec{30.0};
    double max_start_state_age_sec{0.5};
    /// As in ExecuteJointTrajectoryDefaults.
    double start_state_tolerance_rad{0.01};

    double force_suffix_geometry_tool_length{0.66};
    double force_suffix_geometry_contact_overtravel{0.015};
    double force_suffix_descent_min_distance{0.005};
    double force_suffix_descent_max_distance{0.06};
    int32_t force_suffix_descent_waypoint_count{5};
    double force_suffix_descent_speed{0.015};
    double force_suffix_force_ramp_first_fraction{1.0};
    double force_suffix_force_ramp_final_fraction{1.0};
    std::vector<double> force_suffix_force_vector_direction{0.0, 0.0, 1.0};
    double force_suffix_ik_timeout_sec{0.03};
    int32_t force_suffix_ik_attempts{5};
    bool force_suffix_output_append_zero_velocity{true};

    int32_t whole_solution_max_candidate_count{30};
    double whole_solution_require_cartesian_fraction{1.0};
    double whole_solution_cartesian_max_step{0.003};
    double whole_solution_jump_threshold{2.0};
    bool whole_solution_cartesian_avoid_collisions{false};
    double whole_solution_min_tool_z_dot_descent{0.85};
    double whole_solution_max_joint_step_rad{0.08};
    double whole_solution_max_condition_number{80.0};
    double whole_solution_max_torque_ratio{0.65};
    double whole_solution_min_joint_limit_margin_rad{0.08};
    double whole_solution_allowed_contact_start_fraction{0.65};
    double whole_solution_allowed_contact_radius{0.18};
    bool whole_solution_reject_early_allowed_contact{false};
    int32_t whole_solution_contact_check_max_contacts{32};
    std::vector<std::string> whole_solution_allowed_contact_links{
      "link6", "gripper", "gripper_trimmed", "default_sponge_mop"};
    std::vector<std::string> whole_solution_allowed_contact_objects{"octomap", "floor", "ground", "target"};
    std::vector<double> whole_solution_joint_effort_limits{113.0, 113.0, 70.0, 25.0, 25.0, 19.0};
    double whole_solution_scoring_weights_approach{1.0};
    double whole_solution_scoring_weights_cartesian_smoothness{1.0};
    double whole_solution_scoring_weights_joint_motion{0.8};
    double whole_solution_scoring_weights_early_contact{0.8};
    double whole_solution_scoring_weights_singularity{2.0};
    double whole_solution_scoring_weights_torque{3.0};
    double whole_solution_scoring_weights_joint_limit{1.5};
    double whole_solution_scoring_weights_tool_axis_alignment{2.0};
  };

  // ==========================================================================
  // Result records of the execution and grasping roads
  // ==========================================================================

  /// One joint-move planning call.
  struct MoveJPlanResult
  {
    bool planned{false};
    bool already_at_target{false};
    moveit_msgs::msg::RobotTrajectory planned_trajectory;
    trajectory_msgs::msg::JointTrajectory joint_trajectory;
    std::vector<std::string> joint_names;
    std::vector<double> start_positions;
    std::vector<double> target_positions;
    int32_t sampled_states{0};
    nlohmann::json debug = nlohmann::json::object();
    std::string message;
  };

  /// One band of points sharing a force setting in the per-point force YAML.
  struct RokaeForceBand
  {
    std::string name;
    uint64_t start{0};
    uint64_t end{0};
    Eigen::Vector3d direction{Eigen::Vector3d::Zero()};
    double force_n{0.0};
    ForceControlDefaults::Profile profile;
  };

  /// The planned grasp thrust: suffix, settle and retreat merged.
  struct GripperGraspThrustPlanResult
  {
    bool success{false};
    trajectory_msgs::msg::JointTrajectory suffix_trajectory;
    trajectory_msgs::msg::JointTrajectory retreat_trajectory;
    trajectory_msgs::msg::JointTrajectory combined_trajectory;
    size_t suffix_point_count{0};
    size_t retreat_point_count{0};
    std::string message;
    nlohmann::json debug = nlohmann::json::object();
  };

  /// One Cartesian force suffix with its evaluation metrics.
  struct CartesianSuffixResult
  {
    bool success{false};
    double cartesian_fraction{0.0};
    moveit_msgs::msg::RobotTrajectory robot_trajectory;
    trajectory_msgs::msg::JointTrajectory joint_trajectory;
    double cartesian_smoothness{0.0};
    double joint_motion{0.0};
    double max_joint_step{0.0};
    double max_condition_number{0.0};
    double max_torque_ratio{0.0};
    double min_joint_limit_margin{std::numeric_limits<double>::infinity()};
    double tool_z_dot_descent{0.0};
    size_t contact_check_points{0};
    size_t allowed_contact_count{0};
    size_t early_allowed_contact_count{0};
    double earliest_allowed_contact_fraction{1.0};
    double early_contact_risk{0.0};
    std::string message;
    Eigen::Vector3d force_direction{0.0, 0.0, 1.0};
    nlohmann::json report = nlohmann::json::object();
  };

  /// One candidate's approach plus force suffix, scored.
  struct WholeForceApproachSolution
  {
    WholeForceApproachSolution()
    {
      candidate.pose.orientation.w = 1.0;
      candidate.roll = candidate.pitch = candidate.yaw = 0.0;
      final_pose.pose.orientation.w = 1.0;
    }

    bool success{false};
    uint64_t candidate_index{0};
    LinkPoseCandidate candidate;
    ParallelPlanner::PlanningResult approach_result;
    CartesianSuffixResult suffix;
    trajectory_msgs::msg::JointTrajectory combined_trajectory;
    geometry_msgs::msg::PoseStamped final_pose;
    nlohmann::json report = nlohmann::json::object();
    double total_score{std::numeric_limits<double>::infinity()};
    std::string reason;
  };

  // ==========================================================================
  // Construction, parameters and lifecycle      (move_group_master.cpp)
  // ==========================================================================

  /// Builds the node "p_p" in "/zek" with default options.
  explicit MoveGroupMaster(const std::string & planning_group);
  /// The same with explicit node options (parameter overrides, context):
  /// tests and the in-process demo start the node through this one.
  ///
  /// Both throw std::invalid_argument naming the parameter when a value can
  /// mean nothing to the node: a double that is not finite, a time-out,
  /// delay or duration above an hour (an IK time-out above a second, a
  /// planning time above a minute), a negative length, force, weight or
  /// tolerance whose consumer gives it no meaning, a setting a request falls
  /// back to beyond the limit the request is held to. A value whose consumer
  /// says what it does (a check off at 0 or less, a scaling clamped into
  /// (0, 1], a step raised to its floor, a time-out at or below 0 working as
  /// 0) is accepted and does exactly that.
  MoveGroupMaster(const std::string & planning_group, const rclcpp::NodeOptions & options);
  virtual ~MoveGroupMaster();

  MoveGroupMaster(const MoveGroupMaster &) = delete;
  MoveGroupMaster & operator=(const MoveGroupMaster &) = delete;

  /// Creates the MoveIt objects, TF and every component; the node must already
  /// be owned by a std::shared_ptr.
  void _initialize();
  void _initializeOtherComponents();

  /// Spins the node's executor on a background thread.
  void run();
  /// Cancels the spin, joins the thread and releases the executor. Never call
  /// it from a callback of this node.
  void stop();

  // Read-only views for the program, the tests and the demo.
  const std::string & planningGroup() const {return planning_group_;}
  const std::string & armReferenceFrame() const {return arm_reference_frame_;}
  const std::string & moveGroupNamespace() const {return move_group_namespace_;}
  const VisualizationTopics & visualizationTopics() const {return visualization_topics_;}
  const CandidatePlanningDefaults & candidateDefaults() const {return candidate_defaults_;}
  const ExecuteJointTrajectoryDefaults & executeDefaults() const {return execute_defaults_;}
  const ArmTruthDefaults & armTruthDefaults() const {return arm_truth_defaults_;}
  const MoveJWithObstacleDefaults & movjDefaults() const {return movj_defaults_;}
  const ForceControlDefaults & forceControlDefaults() const {return force_control_defaults_;}
  const GripperGraspThrustDefaults & graspThrustDefaults() const {return grasp_thrust_defaults_;}
  const ForceApproachPickDefaults & forceApproachDefaults() const {return force_approach_defaults_;}
  bool trajectoryDumpEnabled() const {return trajectory_dump_enabled_;}
  const std::string & trajectoryDumpDirectory() const {return trajectory_dump_directory_;}
  const std::string & smoothJointTrajectoryService() const {return smooth_joint_trajectory_service_;}
  bool useSimTime() const {return use_sim_time_;}
  const std::string & endPoseTopic() const {return end_pose_topic_;}
  const std::string & endPoseBiasTopic() const {return end_pose_bias_topic_;}
  /// Goal bodies still running on their own threads.
  int runningGoalBodies() const {return running_goal_bodies_.load();}

  /// Ends everything this node runs so that it can be destroyed: asks running
  /// goal bodies to stop and waits for them, stops the executor and releases
  /// the MoveIt objects, TF and every component (the components hold the node,
  /// so only this breaks that cycle). Idempotent; the destructor calls it too.
  /// The node answers nothing afterwards. Never call it from a callback.
  /// (When ROS shuts down first, run()'s pre-shutdown hook has already
  /// stopped the goals, while the cancels could still reach the controllers.)
  void teardown();

private:
  void _declareParameters();
  void _createInterfaces();
  void spinExecutor();
  /// Serves the controller clients until stop() (see move_group_master.cpp).
  void _spinControllerClients();

  // The goal intake shared by the four action servers. A goal callback first
  // refuses what its server does not take (with its own log text) and hands
  // the rest to _acceptGoal; a cancel callback is _acceptCancel with its
  // text; an accepted callback is _startGoalBody with its body.

  /// A goal the server takes: refused all the same once the node is stopping
  /// (teardown), otherwise `accepted_line` is logged at INFO and the goal is
  /// accepted for execution.
  rclcpp_action::GoalResponse _acceptGoal(const std::string & accepted_line);
  /// Logs `line` at INFO; a cancel request is always accepted.
  rclcpp_action::CancelResponse _acceptCancel(const char * line);

  /// Runs `body` for an accepted goal on a thread of its own, and makes sure
  /// the goal ends: a goal accepted while the node began stopping is aborted
  /// without its body, and one that its body left active (or that an
  /// exception left active) is aborted after it.
  template<typename ActionT>
  void _startGoalBody(
    std::shared_ptr<GoalHandle<ActionT>> goal_handle, void (MoveGroupMaster::*body)(std::shared_ptr<GoalHandle<ActionT>>))
  {
    _startGoalBody(
      [this, goal_handle, body]() {(this->*body)(goal_handle);},
      [this, goal_handle](const std::string & message) {_abortIfActive<ActionT>(goal_handle, message);});
  }

  /// The thread part of the above. The thread is detached like a
  /// fire-and-forget goal thread, but counted: teardown waits for every body
  /// to leave before the node's members go. `end_if_active` gets the text of
  /// why the goal is ended there.
  void _startGoalBody(std::function<void()> body, std::function<void(const std::string &)> end_if_active);

  /// Aborts the goal with `message` unless it has already ended.
  template<typename ActionT>
  void _abortIfActive(const std::shared_ptr<GoalHandle<ActionT>> & goal_handle, const std::string & message)
  {
    if (!goal_handle || !goal_handle->is_active()) {
      return;
    }
    auto result = std::make_shared<typename ActionT::Result>();
    result->success = false;
    result->message = message;
    result->result_code = 0;
    result->result_code_name = "UNKNOWN";
    result->controller_error_code = -1;
    if constexpr (zek_master_detail::HasErrorCode<typename ActionT::Result>::value) {
      result->error_code = 99999;
    }
    try {
      goal_handle->abort(result);
      RCLCPP_WARN(get_logger(), "[Action] goal aborted: %s", message.c_str());
    } catch (const std::exception & e) {
      RCLCPP_ERROR(get_logger(), "[Action] could not abort goal (%s): %s", message.c_str(), e.what());
    }
  }

  /// Waits until no goal body runs any more.
  void _waitForGoalBodies();
  /// The first step of stopping: refuses new goals and asks running bodies
  /// (and planning batches) to stop; each body cancels its controller goal
  /// within a wait slice.
  void _stopGoalBodies();
  /// Run as ROS begins to shut down (a Ctrl-C), while it can still carry the
  /// cancels: stops the goal bodies and waits, bounded, for them to leave, so
  /// that every controller goal has been sent its cancel before anything
  /// gives SIGINT back its default action.
  void _stopGoalsBeforeShutdown();

  /// The cancel predicate of a goal body: true once the client asked to
  /// cancel or the node is being torn down. Bodies pass it to every planning
  /// and controller call that takes one and check it between stages.
  template<typename ActionT>
  std::function<bool()> _cancelPredicate(const std::shared_ptr<GoalHandle<ActionT>> & goal_handle) const
  {
    return [this, goal_handle]() {
             return stopping_goal_bodies_.load() || (goal_handle && goal_handle->is_canceling());
           };
  }

  // ==========================================================================
  // Link6 candidates and their services           (move_group_master_candidates.cpp)
  // ==========================================================================
  CandidatePlanningDefaults _candidatePlanningOptions() const;

  void _buildArcTopLineForYaw(
    std::vector<LinkPoseCandidate> & candidates, std::vector<bool> & flags, const geometry_msgs::msg::Point & target,
    double max_pitch, int pitch_count, double yaw, double radius, bool include_reverse_yaw);
  void _buildBaseSideCapCandidates(
    std::vector<LinkPoseCandidate> & candidates, std::vector<bool> & flags, const geometry_msgs::msg::Point & target,
    double radius, double cap_angle, int azimuth_count, int ring_count, bool include_reverse_yaw);
  void _buildBaseAzimuthAdaptivePitchCandidates(
    std::vector<LinkPoseCandidate> & candidates, std::vector<bool> & flags, const geometry_msgs::msg::Point & target,
    const CandidatePlanningDefaults & settings);
  void _buildAnchorAxisCandidates(
    std::vector<LinkPoseCandidate> & candidates, std::vector<bool> & flags, const geometry_msgs::msg::Point & target,
    const CandidatePlanningDefaults & settings);

  bool _prepareLinkTargetPoses(
    const geometry_msgs::msg::PointStamped & target, const nlohmann::json & document,
    const CandidatePlanningDefaults & settings, LinkPosePrepareResult & result, std::string & error);
  nlohmann::json _candidatePolicyJsonFromPrepareRequest(const PrepareLink6Poses::Request & request) const;

  bool _transformPointToPlanningFrame(
    const geometry_msgs::msg::PointStamped & input, geometry_msgs::msg::PointStamped & output, std::string & error);
  Link6PoseCandidate _linkPoseCandidateToMsg(const LinkPoseCandidate & candidate) const;
  std::vector<geometry_msgs::msg::Pose> _linkPoseCandidatesToPoses(
    const std::vector<LinkPoseCandidate> & candidates) const;
  size_t _findSelectedCandidateIndex(
    const std::vector<LinkPoseCandidate> & candidates, const geometry_msgs::msg::Pose & pose) const;
  Link6PoseCandidateSet _linkPosePrepareResultToCandidateSet(const LinkPosePrepareResult & prepared) const;
  bool _candidateSetToLinkPosePrepareResult(
    const Link6PoseCandidateSet & set, LinkPosePrepareResult & result, std::string & error);

  void _callback_prepare_link_poses(
    const std::shared_ptr<PrepareLink6Poses::Request> request,
    std::shared_ptr<PrepareLink6Poses::Response> response);
  void _callback_validate_link6_pose_candidates(
    const std::shared_ptr<ValidateLink6PoseCandidates::Request> request,
    std::shared_ptr<ValidateLink6PoseCandidates::Response> response);

  // ==========================================================================
  // Ranked parallel planning and its service      (move_group_master_parallel_plan.cpp)
  // ==========================================================================
  bool _planParallelToCandidateSet(
    const Link6PoseCandidateSet & candidate_set, const CandidatePlanningDefaults & options,
    ParallelPlanner::PlanningResult & selected, LinkPosePrepareResult & prepared, unsigned long & selected_index,
    std::string & message, std::string & trace, const std::string & planning_mode,
    ParallelPlanner::BatchStats * stats, std::vector<ParallelPlanner::PlanningResult> * all_results,
    std::vector<ParallelPlanner::PlanningResult> * winners);
  bool _planParallelToJointTargets(
    const std::vector<std::vector<double>> & targets, const CandidatePlanningDefaults & options,
    ParallelPlanner::PlanningResult & selected, unsigned long & selected_index, std::string & message,
    std::string & trace, const std::string & planning_mode, ParallelPlanner::BatchStats * stats,
    std::vector<ParallelPlanner::PlanningResult> * all_results,
    std::vector<ParallelPlanner::PlanningResult> * winners, const std::function<bool()> & is_canceled = nullptr);

  void _callback_parallel_plan_to_candidates(
    const std::shared_ptr<ParallelPlanToCandidates::Request> request,
    std::shared_ptr<ParallelPlanToCandidates::Response> response);

  // The tests of the planning service, the path check and the dumps reach
  // these private members through it.
  friend struct MoveGroupMasterTestAccess;

  // ==========================================================================
  // Reports, dumps and trajectory verification    (move_group_master_reports.cpp)
  // ==========================================================================
  bool _verifyJointTrajectory(
    const trajectory_msgs::msg::JointTrajectory & trajectory, std::shared_ptr<planning_scene::PlanningScene> scene,
    const moveit::core::JointModelGroup * group, const std::vector<std::string> & group_joint_names,
    double max_joint_step_rad, int & sampled_states, std::string & reason) const;

  std::string _createTrajectoryDumpDirectory(
    const std::string & stage, uint64_t sequence, const std::string & timestamp) const;
  void _dumpTrajectoryMetadata(const std::string & directory, const nlohmann::json & metadata) const;
  void _dumpJointTrajectory(
    const std::string & directory, const std::string & stage, const trajectory_msgs::msg::JointTrajectory & trajectory,
    const nlohmann::json & segments, const nlohmann::json & extra) const;

  // ==========================================================================
  // Execution on the arm controller               (move_group_master_execution.cpp)
  // ==========================================================================
  rclcpp_action::GoalResponse _handleExecuteJointTrajectoryGoal(
    const rclcpp_action::GoalUUID & uuid, std::shared_ptr<const ExecuteJointTrajectory::Goal> goal);
  rclcpp_action::CancelResponse _handleExecuteJointTrajectoryCancel(
    std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle);
  void _handleExecuteJointTrajectoryAccepted(std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle);
  void _executeJointTrajectoryAction(std::shared_ptr<GoalHandle<ExecuteJointTrajectory>> goal_handle);

  bool _buildFollowJointsGoal(
    const moveit_msgs::msg::RobotTrajectory & trajectory, FollowJoints::Goal & goal, int & input_points,
    int & sent_points, std::string & message);
  bool _executeFollowJointsGoal(
    const FollowJoints::Goal & goal, int points, nlohmann::json & report, std::string & message,
    const std::function<bool()> & is_canceled);
  bool _sendFollowJointTrajectory(
    const std::string & action_name, const trajectory_msgs::msg::JointTrajectory & trajectory,
    double wait_server_timeout_sec, double result_timeout_sec, nlohmann::json & report, std::string & message,
    const std::function<bool()> & is_canceled, const std::function<void(const std::vector<double> &)> & on_feedback,
    double start_state_tolerance_rad, const std::function<void()> & on_accepted = nullptr);
  /// Whether a motion starting at `first_positions` (named by `joint_names`;
  /// group order when empty) may go to the arm now. Called with
  /// execution_mutex_ held, just before a send: refuses while the controller
  /// has not reported the end of an earlier goal it was asked to stop (after
  /// a bounded wait), and when the first point is more than
  /// `start_state_tolerance_rad` (if positive) from a joint state received
  /// after this call began whose stamp advanced (none within 1 s refuses
  /// too). With that check it also waits (bounded) for the arm to be at
  /// rest and refuses naming the joint that still moves. `start_mismatch`
  /// tells the distance case apart. The waits (for an earlier goal, for the
  /// arm to rest) give way (refusing) within a slice once `is_canceled` (may
  /// be empty) turns true or the node stops.
  /// The arm_rest.* and motion_end.* settings as the judging code takes them.
  zek_master::ArmTruthSettings _armTruthSettings() const;
  bool _armReadyForMotion(
    const std::vector<std::string> & joint_names, const std::vector<double> & first_positions,
    double start_state_tolerance_rad, std::string & message, bool * start_mismatch = nullptr,
    const std::function<bool()> & is_canceled = nullptr);
  bool _executeJointTrajectoryViaRokaeFollowJointTrajectory(
    const moveit_msgs::msg::RobotTrajectory & trajectory, int & input_points, int & sent_points,
    nlohmann::json & report, std::string & message, const std::function<bool()> & is_canceled);

  void _callback_smooth_joint_trajectory(
    const std::shared_ptr<SmoothJointTrajectory::Request> request,
    std::shared_ptr<SmoothJointTrajectory::Response> response);
  void _buildRobotTrajectory(const trajectory_msgs::msg::JointTrajectory & trajectory);
  void _buildRobotTrajectory(const moveit_msgs::msg::RobotTrajectory & trajectory);

  rclcpp_action::GoalResponse _handleMoveJWithObstacleGoal(
    const rclcpp_action::GoalUUID & uuid, std::shared_ptr<const MoveJWithObstacle::Goal> goal);
  rclcpp_action::CancelResponse _handleMoveJWithObstacleCancel(
    std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle);
  void _handleMoveJWithObstacleAccepted(std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle);
  void _executeMoveJWithObstacleAction(std::shared_ptr<GoalHandle<MoveJWithObstacle>> goal_handle);

  MoveJWithObstacleDefaults::Profile _moveJProfileFromGoal(
    const std::string & goal_profile, std::string & profile_name, std::string & error) const;
  bool _planMoveJWithObstacle(
    const MoveJWithObstacle::Goal & goal, const MoveJWithObstacleDefaults::Profile & profile,
    const std::string & profile_name, MoveJPlanResult & result, const std::function<bool()> & is_canceled);
  bool _verifyMoveJTrajectory(
    const trajectory_msgs::msg::JointTrajectory & trajectory, std::shared_ptr<planning_scene::PlanningScene> scene,
    const moveit::core::JointModelGroup * group, const std::vector<std::string> & group_joint_names,
    const std::vector<double> & start_positions, const std::vector<double> & target_positions,
    const MoveJWithObstacleDefaults::Profile & profile, int & sampled_states, nlohmann::json & debug,
    std::string & message, const std::function<bool()> & is_canceled) const;

  // ==========================================================================
  // Force profiles and per-point force YAML       (move_group_master_force.cpp)
  // ==========================================================================
  ForceControlDefaults::Profile _forceProfileFromRequest(
    const nlohmann::json & request, std::string & profile_name, std::string & error) const;
  std::string _buildRokaeForceFrameIdYaml(
    size_t band_start, size_t band_end, size_t point_count, const Eigen::Vector3d & direction,
    const ForceControlDefaults::Profile & profile) const;
  std::string _buildRokaeForceFrameIdYamlExplicit(
    const std::vector<double> & forces, const Eigen::Vector3d & direction,
    const ForceControlDefaults::Profile & profile) const;
  std::string _buildRokaeForceFrameIdYamlBands(size_t point_count, const std::vector<RokaeForceBand> & bands) const;

  // ==========================================================================
  // Force-controlled grasping    (move_group_master_grasp_thrust.cpp,
  //   move_group_master_force_approach_plan.cpp, move_group_master_force_approach.cpp)
  // ==========================================================================
  rclcpp_action::GoalResponse _handleGripperGraspThrustGoal(
    const rclcpp_action::GoalUUID & uuid, std::shared_ptr<const GripperGraspThrust::Goal> goal);
  rclcpp_action::CancelResponse _handleGripperGraspThrustCancel(
    std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle);
  void _handleGripperGraspThrustAccepted(std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle);
  void _executeGripperGraspThrustAction(std::shared_ptr<GoalHandle<GripperGraspThrust>> goal_handle);

  bool _planGripperGraspThrust(
    double thrust_distance_m, const ForceControlDefaults::Profile & profile, GripperGraspThrustPlanResult & result,
    const std::function<bool()> & is_canceled);

  rclcpp_action::GoalResponse _handleForceApproachPickGoal(
    const rclcpp_action::GoalUUID & uuid, std::shared_ptr<const ForceApproachPick::Goal> goal);
  rclcpp_action::CancelResponse _handleForceApproachPickCancel(
    std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle);
  void _handleForceApproachPickAccepted(std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle);
  void _executeForceApproachPickAction(std::shared_ptr<GoalHandle<ForceApproachPick>> goal_handle);

  bool _computeCartesianForceSuffix(
    const moveit_msgs::msg::RobotTrajectory & approach, const geometry_msgs::msg::Point & target,
    CartesianSuffixResult & result, std::string & status);
  bool _buildForceApproachTrajectory(
    const moveit_msgs::msg::RobotTrajectory & approach, const geometry_msgs::msg::Point & target,
    const ForceControlDefaults::Profile & profile, trajectory_msgs::msg::JointTrajectory & output,
    nlohmann::json & report, std::string & status);
  bool _evaluateCartesianSuffix(
    const moveit_msgs::msg::RobotTrajectory & approach, const geometry_msgs::msg::Point & contact_point,
    const Eigen::Vector3d & descent_axis, const ForceControlDefaults::Profile & profile,
    CartesianSuffixResult & suffix, std::string & message) const;
  bool _evaluateSuffixContacts(
    std::shared_ptr<planning_scene::PlanningScene> scene, const moveit::core::JointModelGroup * group,
    const std::vector<std::string> & group_joint_names, const trajectory_msgs::msg::JointTrajectory & suffix_trajectory,
    const geometry_msgs::msg::Point & contact_point, CartesianSuffixResult & suffix, std::string & message) const;
  bool _buildWholeForceApproachSolution(
    const LinkPosePrepareResult & prepared, const ParallelPlanner::PlanningResult & approach,
    const ForceControlDefaults::Profile & profile, WholeForceApproachSolution & solution);
  double _computeWholeForceApproachScore(const WholeForceApproachSolution & solution) const;
  trajectory_msgs::msg::JointTrajectory _combineApproachAndSuffixTrajectory(
    const trajectory_msgs::msg::JointTrajectory & approach,
    const trajectory_msgs::msg::JointTrajectory & suffix) const;
  bool _computeEndEffectorPoseFromTrajectory(
    const trajectory_msgs::msg::JointTrajectory & trajectory, geometry_msgs::msg::Pose & pose,
    std::string & end_effector_link, std::string & message);
  bool _planForceApproachToCandidateSet(
    const Link6PoseCandidateSet & candidate_set, const std::string & goal_force_profile,
    ParallelPlanner::PlanningResult & approach, LinkPosePrepareResult & prepared, uint64_t & selected_index,
    std::string & profile_name, trajectory_msgs::msg::JointTrajectory & combined_trajectory,
    geometry_msgs::msg::PoseStamped & final_pose, nlohmann::json & report, std::string & message,
    std::string & trace, const std::string & planning_mode, const std::function<bool()> & is_canceled = nullptr);

  // ==========================================================================
  // Members. Components first: the destructor releases them last, after the
  // executor has stopped.
  // ==========================================================================
  // The collision manager and the planner are owned by this node alone.
  std::unique_ptr<MoveGroupCollisionManager> collision_manager_;
  std::shared_ptr<MoveGroupMonitor> monitor_;
  std::shared_ptr<MoveGroupUtillizer::Timer> timer_;
  std::unique_ptr<MoveGroupVisualizer> visualizer_;
  std::unique_ptr<MoveGroupSmoother> smoother_;
  std::shared_ptr<MoveGroupUtillizer::Converter> converter_;
  std::unique_ptr<ParallelPlanner> parallel_planner_;
  std::unique_ptr<ToiletAnalyzer> toilet_analyzer_;

  std::string planning_group_;
  std::string arm_reference_frame_;
  std::string move_group_namespace_;

  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group_;
  // move_group_'s robot model, kept from start-up: it never changes, so it is
  // read without move_group_mutex_ (which a tool change may hold for long).
  moveit::core::RobotModelConstPtr robot_model_;
  std::shared_ptr<planning_scene_monitor::PlanningSceneMonitor> planning_scene_monitor_;
  std::shared_ptr<moveit::planning_interface::PlanningSceneInterface> planning_scene_interface_;
  std::shared_ptr<Plan> display_plan_;
  std::shared_ptr<robot_trajectory::RobotTrajectory> robot_trajectory_;
  std::shared_ptr<robot_model_loader::RobotModelLoader> robot_model_loader_;
  std::unique_ptr<tf2_ros::Buffer> tf_buffer_;
  std::shared_ptr<tf2_ros::TransformListener> tf_listener_;
  std::shared_ptr<tf2_ros::StaticTransformBroadcaster> static_tf_broadcaster_;

  // Locks handed to the components as plain pointers: this node outlives them.
  mutable std::mutex move_group_mutex_;
  mutable std::shared_mutex planning_scene_mutex_;
  mutable std::shared_mutex robot_model_mutex_;
  mutable std::shared_mutex display_plan_mutex_;
  // Serialises every send to the arm controller.
  std::mutex execution_mutex_;
  // Waiting goals take execution_mutex_ in the order they came.
  std::shared_ptr<zek_master::ExecutionTurns> execution_turns_;
  // Goals the controller was asked to stop and has not yet reported ended:
  // the arm is busy while it holds one.
  std::shared_ptr<zek_master::ArmStopWatch> arm_stop_watch_;

  // Parameter values (see the declarations in move_group_master.cpp).
  std::string end_pose_topic_;
  std::string end_pose_bias_topic_;
  VisualizationTopics visualization_topics_;
  CandidatePlanningDefaults candidate_defaults_;
  ExecuteJointTrajectoryDefaults execute_defaults_;
  ArmTruthDefaults arm_truth_defaults_;
  ForceControlDefaults force_control_defaults_;
  MoveJWithObstacleDefaults movj_defaults_;
  GripperGraspThrustDefaults grasp_thrust_defaults_;
  ForceApproachPickDefaults force_approach_defaults_;
  bool trajectory_dump_enabled_{false};
  std::string trajectory_dump_directory_;
  std::string smooth_joint_trajectory_service_;
  bool use_sim_time_{false};

  // ROS interfaces.
  rclcpp::Service<PrepareLink6Poses>::SharedPtr prepare_link6_poses_srv_;
  rclcpp::Service<ParallelPlanToCandidates>::SharedPtr parallel_plan_to_candidates_srv_;
  rclcpp::Service<ValidateLink6PoseCandidates>::SharedPtr validate_link6_pose_candidates_srv_;
  rclcpp::Service<SmoothJointTrajectory>::SharedPtr smooth_joint_trajectory_srv_;
  rclcpp_action::Server<ExecuteJointTrajectory>::SharedPtr execute_joint_trajectory_action_server_;
  rclcpp_action::Server<MoveJWithObstacle>::SharedPtr movj_with_obstacle_action_server_;
  rclcpp_action::Server<GripperGraspThrust>::SharedPtr gripper_grasp_thrust_action_server_;
  rclcpp_action::Server<ForceApproachPick>::SharedPtr force_approach_pick_action_server_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr grasp_signal_publisher_;

  // Goal bodies running on their own threads, and the wake-up for the
  // destructor that waits for them.
  std::atomic<int> running_goal_bodies_{0};
  std::atomic<bool> stopping_goal_bodies_{false};
  bool torn_down_{false};
  std::mutex goal_bodies_mutex_;
  std::condition_variable goal_bodies_done_;

  std::shared_ptr<rclcpp::Executor> executor_;
  std::unique_ptr<std::thread> executor_thread_;
  // The controller clients' group (client_callback_group_), served until
  // the goal bodies have left, also after ROS has shut down.
  std::shared_ptr<rclcpp::Executor> controller_executor_;
  std::unique_ptr<std::thread> controller_thread_;
  std::atomic<bool> controller_clients_released_{false};
  static constexpr std::chrono::milliseconds kControllerSpinSlice{20};
  // The pre-shutdown hook registered by run() on the node's context.
  rclcpp::Context::SharedPtr shutdown_context_;
  rclcpp::PreShutdownCallbackHandle pre_shutdown_handle_;
  /// How long the pre-shutdown hook waits for the goal bodies to leave; the
  /// rest is waited for by teardown.
  static constexpr std::chrono::seconds kPreShutdownGoalWait{10};

  rclcpp::CallbackGroup::SharedPtr service_callback_group_;
  rclcpp::CallbackGroup::SharedPtr monitor_callback_group_;
  rclcpp::CallbackGroup::SharedPtr client_callback_group_;
  // The goal, cancel and result handling of the four action servers, apart
  // from the services: a cancel never waits for a service call.
  rclcpp::CallbackGroup::SharedPtr action_callback_group_;
};

#endif  // ZEK__MOVE_GROUP_MASTER_HPP_
