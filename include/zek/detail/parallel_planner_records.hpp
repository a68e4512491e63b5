#ifndef ZEK__DETAIL__PARALLEL_PLANNER_RECORDS_HPP_
#define ZEK__DETAIL__PARALLEL_PLANNER_RECORDS_HPP_

// Stand-in for the parallel planner's public records while the planner's own
// header (zek/move_group_parallel_planner.hpp) is not in the tree: the planning
// node embeds these records by value. move_group_master.hpp picks the planner's
// header as soon as it exists; this file then goes.

#include <cstdint>
#include <string>
#include <vector>

#include "geometry_msgs/msg/pose.hpp"
#include "moveit/move_group_interface/move_group_interface.h"

class ParallelPlanner
{
public:
  struct LossWeights
  {
    double position{1.0};
    double joint{0.8};
    double orientation{1.2};
    double smoothness{0.5};
  };

  struct PlannerConfig
  {
    int32_t max_concurrent_threads{4};
    double planning_time{0.3};
    int32_t num_planning_attempts{1};
    double velocity_scaling{1.0};
    double acceleration_scaling{1.0};
    std::string planner_id{"RRTConnect"};
    std::string move_group_namespace{"/zek_core"};
    std::string moveit_log_level{"fatal"};
    std::string ompl_log_level{"fatal"};
    std::string collision_log_level{"fatal"};
    bool enable_goal_precheck{true};
    int32_t goal_precheck_ik_attempts{3};
    double goal_precheck_ik_timeout_sec{0.01};
    int32_t goal_precheck_max_contacts{3};
    std::string planning_strategy{"pose_constraint"};
    int32_t ik_goal_solutions_per_pose{3};
    int32_t ik_goal_max_attempts_per_pose{8};
    double ik_goal_timeout_sec{0.03};
    double joint_goal_tolerance{0.005};
    bool verify_final_pose{true};
    int32_t max_attempts_per_target{8};
    int32_t max_parallel_attempts_per_target{2};
    bool post_path_verify_enabled{false};
    double post_path_verify_max_joint_step_rad{0.0};
    LossWeights default_loss_weights;
    bool fast_mode{false};
    uint64_t fast_mode_max_winners{1};
    bool fast_mode_waiting_for_finals{true};
  };

  struct GoalConstraintConfig
  {
    std::string end_effector_link{"link6"};
    double position_constraint_radius{0.01};
    double orientation_tolerance_x{0.008};
    double orientation_tolerance_y{0.008};
    double orientation_tolerance_z{0.008};
    double workspace_min_x{-2.0};
    double workspace_min_y{-2.0};
    double workspace_min_z{0.0};
    double workspace_max_x{2.0};
    double workspace_max_y{2.0};
    double workspace_max_z{2.0};
  };

  struct PlanningResult
  {
    PlanningResult() {target_pose.orientation.w = 1.0;}

    bool success{false};
    int32_t batch_success_count{0};
    int32_t batch_attempt_count{0};
    double total_loss{0.0};
    double position_loss{0.0};
    double joint_loss{0.0};
    double orientation_loss{0.0};
    double smoothness_loss{0.0};
    double final_position_error_m{0.0};
    double final_orientation_error_rad{0.0};
    int32_t error_code{0};
    std::string error_message;
    std::string reject_reason;
    std::string planning_strategy;
    moveit::planning_interface::MoveGroupInterface::Plan plan;
    geometry_msgs::msg::Pose target_pose;
    uint64_t candidate_index{0};
    uint64_t attempt_index{0};
    bool finished{false};
    int32_t thread_id{-1};
    int64_t candidate_start_us{0};
    int64_t scene_ready_us{0};
    int64_t precheck_end_us{0};
    int64_t ompl_end_us{0};
    int64_t endpoint_verify_end_us{0};
    int64_t worker_path_verify_end_us{0};
    int64_t candidate_end_us{0};
    int64_t validation_duration_us{0};
    int64_t scene_copy_duration_us{0};
    int64_t scene_ready_duration_us{0};
    int64_t set_state_duration_us{0};
    int64_t request_duration_us{0};
    int64_t precheck_duration_us{0};
    int64_t ompl_duration_us{0};
    int64_t endpoint_verify_duration_us{0};
    int64_t worker_path_verify_duration_us{0};
    int64_t response_duration_us{0};
    int64_t total_duration_us{0};
    int32_t worker_path_verify_sampled_states{0};
  };

  struct BatchStats
  {
    uint64_t total_attempts{0};
    uint64_t success_count{0};
    uint64_t failed_count{0};
    uint64_t gate0_scene{0};
    uint64_t gate1_ik{0};
    uint64_t gate2_collision{0};
    uint64_t gate3_ompl{0};
    uint64_t gate4_verify{0};
    int64_t batch_duration_us{0};
    double utilization_pct{0.0};
    double task_ms_avg{0.0};
    double task_ms_min{0.0};
    double task_ms_max{0.0};
    double precheck_ms_avg{0.0};
    double precheck_ms_max{0.0};
    double ompl_ms_avg{0.0};
    double ompl_ms_max{0.0};
    double endpoint_verify_ms_avg{0.0};
    double endpoint_verify_ms_max{0.0};
    double worker_path_verify_ms_avg{0.0};
    double worker_path_verify_ms_max{0.0};
    double sampled_states_avg{0.0};
    int32_t sampled_states_max{0};
  };

  struct RankedResults
  {
    std::vector<PlanningResult> all_results;
    std::vector<PlanningResult> successful_results;
    std::vector<PlanningResult> failed_results;
    BatchStats stats;
  };
};

#endif  // ZEK__DETAIL__PARALLEL_PLANNER_RECORDS_HPP_
