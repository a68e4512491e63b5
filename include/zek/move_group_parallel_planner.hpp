#ifndef ZEK__MOVE_GROUP_PARALLEL_PLANNER_HPP_
#define ZEK__MOVE_GROUP_PARALLEL_PLANNER_HPP_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit_msgs/msg/robot_trajectory.hpp>
#include <rclcpp/rclcpp.hpp>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "zek/visibility_control.hpp"

class MoveGroupMonitor;
namespace MoveGroupUtillizer
{
class Timer;
}
namespace moveit
{
namespace core
{
class RobotModel;
class RobotState;
class JointModelGroup;
}  // namespace core
}  // namespace moveit
namespace planning_scene
{
class PlanningScene;
}
namespace planning_pipeline
{
class PlanningPipeline;
}

/// Plans from the arm's current state to many targets at once: candidate poses
/// of the end-effector link or joint targets of the planning group. Every
/// worker thread plans on a warmed MoveIt planning pipeline of its own, built
/// on a ROS node in a context of its own; the successful plans are scored by a
/// batch-normalised weighted loss and ranked, and each batch can be described
/// as a Chrome trace-event text.
///
/// One batch runs at a time per planner: every planning call holds the batch
/// lock for its whole duration, so concurrent callers wait for each other.
class ZEK_PUBLIC ParallelPlanner
{
public:
  /// Weights of the four loss components in the total loss.
  struct LossWeights
  {
    double position = 1.0;
    double joint = 0.8;
    double orientation = 1.2;
    double smoothness = 0.5;
  };

  /// Configuration of planning batches.
  struct PlannerConfig
  {
    int32_t max_concurrent_threads = 4;
    double planning_time = 0.3;
    int32_t num_planning_attempts = 1;
    double velocity_scaling = 1.0;
    double acceleration_scaling = 1.0;
    std::string planner_id = "RRTConnect";
    std::string move_group_namespace = "/zek_core";
    std::string moveit_log_level = "fatal";
    std::string ompl_log_level = "fatal";
    std::string collision_log_level = "fatal";
    bool enable_goal_precheck = true;
    int32_t goal_precheck_ik_attempts = 3;
    double goal_precheck_ik_timeout_sec = 0.01;
    int32_t goal_precheck_max_contacts = 3;
    /// "ik_joint_goal" or "joint_goal" (any case) plan to IK joint goals of
    /// each pose; any other value plans to the pose itself.
    std::string planning_strategy = "pose_constraint";
    int32_t ik_goal_solutions_per_pose = 3;
    int32_t ik_goal_max_attempts_per_pose = 8;
    double ik_goal_timeout_sec = 0.03;
    double joint_goal_tolerance = 0.005;
    bool verify_final_pose = true;
    int32_t max_attempts_per_target = 8;
    int32_t max_parallel_attempts_per_target = 2;
    bool post_path_verify_enabled = false;
    double post_path_verify_max_joint_step_rad = 0.0;
    LossWeights default_loss_weights;
    /// Stop taking new attempts once `fast_mode_max_winners` succeeded.
    bool fast_mode = false;
    uint64_t fast_mode_max_winners = 1;
    /// Shown in the batch tables only: running attempts always finish.
    bool fast_mode_waiting_for_finals = true;
  };

  /// Goal constraints and workspace box of every request of a batch.
  struct GoalConstraintConfig
  {
    std::string end_effector_link = "link6";
    double position_constraint_radius = 0.01;
    double orientation_tolerance_x = 0.008;
    double orientation_tolerance_y = 0.008;
    double orientation_tolerance_z = 0.008;
    double workspace_min_x = -2.0;
    double workspace_min_y = -2.0;
    double workspace_min_z = 0.0;
    double workspace_max_x = 2.0;
    double workspace_max_y = 2.0;
    double workspace_max_z = 2.0;
    /// Goal states keep at least this far inside the limits of every
    /// bounded joint of the group (0: the limits themselves). Which of a
    /// pose's joint solutions a goal ends in is otherwise left to chance.
    double joint_limit_margin_rad = 0.0;
  };

  /// One planning attempt. Time stamps (`*_us` without "duration") are
  /// microseconds since the batch start on the steady clock; durations are
  /// microseconds.
  struct PlanningResult
  {
    bool success = false;
    /// Successful results and all results of the batch, stamped by the ranking.
    int32_t batch_success_count = 0;
    int32_t batch_attempt_count = 0;
    double total_loss = 0.0;
    double position_loss = 0.0;
    double joint_loss = 0.0;
    double orientation_loss = 0.0;
    double smoothness_loss = 0.0;
    double final_position_error_m = 0.0;
    double final_orientation_error_rad = 0.0;
    int32_t error_code = 0;
    std::string error_message;
    std::string reject_reason;
    std::string planning_strategy;
    /// Value-initialised: the planning time starts at 0, not indeterminate.
    moveit::planning_interface::MoveGroupInterface::Plan plan = moveit::planning_interface::MoveGroupInterface::Plan();
    geometry_msgs::msg::Pose target_pose;
    uint64_t candidate_index = 0;
    uint64_t attempt_index = 0;
    bool finished = false;
    int32_t thread_id = -1;
    int64_t candidate_start_us = 0;
    int64_t scene_ready_us = 0;
    int64_t precheck_end_us = 0;
    int64_t ompl_end_us = 0;
    int64_t endpoint_verify_end_us = 0;
    int64_t worker_path_verify_end_us = 0;
    int64_t candidate_end_us = 0;
    int64_t validation_duration_us = 0;
    int64_t scene_copy_duration_us = 0;
    int64_t scene_ready_duration_us = 0;
    int64_t set_state_duration_us = 0;
    int64_t request_duration_us = 0;
    int64_t precheck_duration_us = 0;
    int64_t ompl_duration_us = 0;
    int64_t endpoint_verify_duration_us = 0;
    int64_t worker_path_verify_duration_us = 0;
    int64_t response_duration_us = 0;
    int64_t total_duration_us = 0;
    int32_t worker_path_verify_sampled_states = 0;
  };

  /// Counters and timings of one batch.
  struct BatchStats
  {
    uint64_t total_attempts = 0;
    uint64_t success_count = 0;
    uint64_t failed_count = 0;
    uint64_t gate0_scene = 0;
    uint64_t gate1_ik = 0;
    uint64_t gate2_collision = 0;
    uint64_t gate3_ompl = 0;
    uint64_t gate4_verify = 0;
    int64_t batch_duration_us = 0;
    double utilization_pct = 0.0;
    double task_ms_avg = 0.0;
    double task_ms_min = 0.0;
    double task_ms_max = 0.0;
    double precheck_ms_avg = 0.0;
    double precheck_ms_max = 0.0;
    double ompl_ms_avg = 0.0;
    double ompl_ms_max = 0.0;
    double endpoint_verify_ms_avg = 0.0;
    double endpoint_verify_ms_max = 0.0;
    double worker_path_verify_ms_avg = 0.0;
    double worker_path_verify_ms_max = 0.0;
    double sampled_states_avg = 0.0;
    int32_t sampled_states_max = 0;
  };

  /// What the ranked batch calls return.
  struct RankedResults
  {
    /// Every attempt, in the order the batch collected them.
    std::vector<PlanningResult> all_results;
    /// The successes, best first: total loss, then candidate index, then attempt index.
    std::vector<PlanningResult> successful_results;
    /// The failures, in the order of `all_results`.
    std::vector<PlanningResult> failed_results;
    BatchStats stats;
  };

  /// The resources of one worker: its own node (in a context of its own) and
  /// the planning pipeline built on it.
  struct ThreadResource
  {
    std::shared_ptr<rclcpp::Node> node;
    std::shared_ptr<planning_pipeline::PlanningPipeline> pipeline;
    std::shared_ptr<void> reserved;
    bool ready = false;
  };

  /// One planning task of a batch.
  struct PlanningTask
  {
    geometry_msgs::msg::Pose target_pose;
    /// Empty when the attempt plans to the pose.
    std::vector<double> joint_goal;
    uint64_t candidate_index = 0;
  };

  /// Throws std::invalid_argument for a null node and std::runtime_error when
  /// the main MoveGroupInterface or the robot model cannot be obtained. With
  /// `warmup` the worker pool is built before returning (a failed warm-up is
  /// retried by the first batch).
  ParallelPlanner(std::shared_ptr<rclcpp::Node> node, const std::string& group_name,
                  std::shared_ptr<MoveGroupMonitor> monitor, std::shared_ptr<MoveGroupUtillizer::Timer> timer,
                  const PlannerConfig& config, bool warmup, const std::string& reference_frame);
  virtual ~ParallelPlanner();

  ParallelPlanner(const ParallelPlanner&) = delete;
  ParallelPlanner& operator=(const ParallelPlanner&) = delete;

  /// One batch at a time. A caller waits its turn on a condition variable in
  /// poll slices and gives up between two of them when its predicate says so.
  /// (A timed mutex would do the same, but its timed lock is invisible to
  /// ThreadSanitizer, which then reports every later unlock as an error.)
  class BatchGate
  {
  public:
    /// True once the caller holds the gate; false when `give_up` (may be
    /// empty; looked at without the gate's lock) turned true first.
    bool enter(const std::function<bool()>& give_up);
    void leave();
    /// Waits without giving up (BasicLockable, for std::unique_lock).
    void lock() { enter(nullptr); }
    void unlock() { leave(); }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool busy_ = false;
  };
  /// Holds the gate until it goes out of scope.
  class BatchTurn
  {
  public:
    BatchTurn(BatchGate& gate, const std::function<bool()>& give_up) : gate_(gate), held_(gate.enter(give_up)) {}
    ~BatchTurn()
    {
      if (held_)
        gate_.leave();
    }
    BatchTurn(const BatchTurn&) = delete;
    BatchTurn& operator=(const BatchTurn&) = delete;
    bool held() const { return held_; }

  private:
    BatchGate& gate_;
    bool held_;
  };

  /// Plans to every pose; a null `weights` selects the planner's default
  /// weights. `trace`, when not null, receives the batch's Chrome trace text.
  RankedResults planToCandidatePosesRanked(const std::vector<geometry_msgs::msg::Pose>& targets,
                                           const LossWeights* weights, const PlannerConfig& config,
                                           const GoalConstraintConfig& constraints, std::string* trace);
  RankedResults planToCandidatePosesRanked(const std::vector<geometry_msgs::msg::Pose>& targets,
                                           const LossWeights& weights, const PlannerConfig& config,
                                           const GoalConstraintConfig& constraints, std::string* trace);
  /// Plans to every joint target (values in planning-group order), retrying
  /// failed targets as the configuration allows.
  RankedResults planToJointTargetsRanked(const std::vector<std::vector<double>>& targets,
                                         const LossWeights* weights, const PlannerConfig& config,
                                         const GoalConstraintConfig& constraints, std::string* trace);
  RankedResults planToJointTargetsRanked(const std::vector<std::vector<double>>& targets,
                                         const LossWeights& weights, const PlannerConfig& config,
                                         const GoalConstraintConfig& constraints, std::string* trace);
  /// The same for a caller that may give up: `is_canceled` (may be empty,
  /// called from several threads) is looked at while the call waits for an
  /// earlier batch to end, and before each attempt of its own batch. A call
  /// that gives up before its batch began returns no results.
  RankedResults planToJointTargetsRanked(const std::vector<std::vector<double>>& targets,
                                         const LossWeights* weights, const PlannerConfig& config,
                                         const GoalConstraintConfig& constraints, std::string* trace,
                                         const std::function<bool()>& is_canceled);
  /// Candidate poses for a caller that may give up, likewise.
  RankedResults planToCandidatePosesRanked(const std::vector<geometry_msgs::msg::Pose>& targets,
                                           const LossWeights* weights, const PlannerConfig& config,
                                           const GoalConstraintConfig& constraints, std::string* trace,
                                           const std::function<bool()>& is_canceled);

  /// Ends planning for good (the node is going away): calls waiting for a
  /// batch give up, a running batch starts no further attempt and its
  /// attempts in flight are told to stop, and later calls return no results.
  /// Returns at once; each call returns within a poll slice plus what an
  /// attempt takes to stop. Any thread may call it.
  void stopPlanning();

  /// Every attempt of the batch (not ranked); `stats` receives the batch
  /// statistics when not null.
  std::vector<PlanningResult> planToCandidatePoses(const std::vector<geometry_msgs::msg::Pose>& targets,
                                                   const LossWeights* weights, const PlannerConfig& config,
                                                   const GoalConstraintConfig& constraints, std::string* trace,
                                                   BatchStats* stats);
  std::vector<PlanningResult> planToCandidatePoses(const std::vector<geometry_msgs::msg::Pose>& targets,
                                                   const LossWeights& weights, const PlannerConfig& config,
                                                   const GoalConstraintConfig& constraints, std::string* trace,
                                                   BatchStats* stats);
  std::vector<PlanningResult> planToJointTargets(const std::vector<std::vector<double>>& targets,
                                                 const LossWeights* weights, const PlannerConfig& config,
                                                 const GoalConstraintConfig& constraints, std::string* trace,
                                                 BatchStats* stats);
  std::vector<PlanningResult> planToJointTargets(const std::vector<std::vector<double>>& targets,
                                                 const LossWeights& weights, const PlannerConfig& config,
                                                 const GoalConstraintConfig& constraints, std::string* trace,
                                                 BatchStats* stats);

  /// The best success, else the first attempt, else an empty result.
  PlanningResult planToBestPose(const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights& weights,
                                const PlannerConfig& config, const GoalConstraintConfig& constraints,
                                std::string* trace, BatchStats* stats);
  PlanningResult planToBestPose(const std::vector<geometry_msgs::msg::Pose>& targets, const LossWeights& weights);
  PlanningResult planToBestPose(const std::vector<geometry_msgs::msg::Pose>& targets);
  /// Runs planToBestPose on a thread of its own with copies of the arguments.
  /// The planner waits for such calls before it is destroyed.
  std::future<PlanningResult> planToBestPoseAsync(const std::vector<geometry_msgs::msg::Pose>& targets);
  std::future<PlanningResult> planToBestPoseAsync(const std::vector<geometry_msgs::msg::Pose>& targets,
                                                  const LossWeights& weights);

  // Tests of the node's services reach the worker pool of the node's own
  // planner through it (to give a worker a pipeline they script).
  friend struct ParallelPlannerTestAccess;

protected:
  // ---- workers and pipelines
  bool _initializeMainMoveGroup();
  bool _initializePlanningPipelines();
  void _configureMoveGroup(std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group,
                           int thread_index, const PlannerConfig& config);
  void _configureMoveGroup(std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group,
                           int thread_index);
  std::shared_ptr<rclcpp::Node> _createIndependentNode(const std::string& node_name, int thread_index);
  std::shared_ptr<planning_pipeline::PlanningPipeline> _createPlanningPipeline(std::shared_ptr<rclcpp::Node> node,
                                                                               int thread_index);
  bool _warmup(size_t count);
  bool _resetPipeline(ThreadResource& resource, int thread_index);
  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> _createThreadMoveGroup(int thread_index);
  rclcpp::Logger _getLogger() const;

  // ---- one attempt
  PlanningResult _planWithPipeline(ThreadResource& resource, const geometry_msgs::msg::Pose& target,
                                   const std::vector<double>& joint_goal,
                                   std::shared_ptr<moveit::core::RobotState> start_state,
                                   const geometry_msgs::msg::PoseStamped& current_end_effector_pose,
                                   const std::vector<double>& start_joint_values, int thread_index,
                                   size_t batch_number, size_t attempt_index, const PlannerConfig& config,
                                   const GoalConstraintConfig& goal_config,
                                   std::chrono::steady_clock::time_point batch_start);

  // ---- batches
  RankedResults _planToCandidatePosesInternal(const std::vector<geometry_msgs::msg::Pose>& targets,
                                              const LossWeights& weights, const PlannerConfig& config,
                                              const GoalConstraintConfig& constraints, std::string* trace,
                                              const std::function<bool()>& is_canceled = nullptr);
  /// Joins a batch's workers. While they run, a cancel of the caller or a
  /// stop of the planner tells the attempts in flight (on pool entries
  /// 0 .. threads-1) to stop, again every poll slice until the workers end.
  void _joinWorkers(std::vector<std::thread>& threads, const std::function<bool()>& should_stop);
  RankedResults _planToJointTargetsInternal(const std::vector<std::vector<double>>& targets,
                                            const LossWeights& weights, const PlannerConfig& config,
                                            const GoalConstraintConfig& constraints, std::string* trace,
                                            const std::function<bool()>& is_canceled = nullptr);
  std::vector<PlanningTask> _buildCandidatePlanningTasks(const std::vector<geometry_msgs::msg::Pose>& targets,
                                                         const moveit::core::RobotState& state,
                                                         std::shared_ptr<planning_scene::PlanningScene> scene,
                                                         const PlannerConfig& config,
                                                         const GoalConstraintConfig& constraints) const;

  // ---- losses, ranking and trace: these read nothing of the planner object
  static double _computePositionLoss(const geometry_msgs::msg::Pose& a, const geometry_msgs::msg::Pose& b);
  static double _computeJointLoss(const std::vector<double>& start_positions,
                                  const moveit_msgs::msg::RobotTrajectory& trajectory);
  static double _computeOrientationLoss(const geometry_msgs::msg::Pose& pose);
  static double _computeSmoothnessLoss(const moveit_msgs::msg::RobotTrajectory& trajectory);
  static void _computeTotalLoss(PlanningResult& result, const LossWeights& weights,
                                const std::array<double, 4>& min_values, const std::array<double, 4>& max_values);
  static RankedResults _evaluateAndRankResults(std::vector<PlanningResult> results, const LossWeights& weights,
                                               size_t thread_count, long batch_duration_us);
  static std::string _buildChromeTraceJson(const std::vector<PlanningResult>& results, unsigned long batch_id,
                                           long fallback_end_us);
  void _writeChromeTracing(const std::vector<PlanningResult>& results, unsigned long batch_id, long fallback_end_us,
                           const std::string& directory);

  // ---- verification
  /// Why the planner's answer fails an attempt: the reason of its error
  /// code, or "empty_trajectory" for a success with no waypoint; empty when
  /// the answer is a plan.
  static std::string _plannerAnswerRejectReason(int32_t error_code, size_t waypoints);
  bool _verifyJointTrajectoryAgainstScene(const trajectory_msgs::msg::JointTrajectory& trajectory,
                                          std::shared_ptr<planning_scene::PlanningScene> scene,
                                          const moveit::core::JointModelGroup* group,
                                          const std::vector<std::string>& planning_joint_names,
                                          double max_joint_step, int& sampled_states, std::string& error) const;
  bool _computeFinalPoseErrors(const trajectory_msgs::msg::JointTrajectory& trajectory,
                               const geometry_msgs::msg::Pose& target, const GoalConstraintConfig& constraints,
                               double& position_error, double& orientation_error, std::string& error) const;
  /// The same with the joints outside the group taken from `seed` (null:
  /// the monitor's current state). `orientation_within`, when given, tells
  /// whether the end's orientation lies in the goal region the planner is
  /// given: within each axis's tolerance, in XYZ Euler angles from the target.
  bool _computeFinalPoseErrors(const trajectory_msgs::msg::JointTrajectory& trajectory,
                               const geometry_msgs::msg::Pose& target, const GoalConstraintConfig& constraints,
                               const moveit::core::RobotState* seed, double& position_error,
                               double& orientation_error, std::string& error,
                               bool* orientation_within = nullptr) const;

  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group_;
  std::string group_name_;
  std::shared_ptr<MoveGroupMonitor> monitor_;
  std::shared_ptr<MoveGroupUtillizer::Timer> timer_;
  PlannerConfig config_;
  LossWeights default_loss_weights_;
  GoalConstraintConfig goal_constraints_;
  std::string reference_frame_;
  bool warmed_up_ = false;
  std::vector<std::thread> worker_threads_;
  std::atomic<bool> stop_requested_{ false };
  std::atomic<uint64_t> batch_counter_{ 0 };
  BatchGate batch_gate_;
  std::vector<ThreadResource> thread_resources_;
  std::mutex pool_mutex_;
  std::shared_ptr<const moveit::core::RobotModel> robot_model_;

private:
  /// Guards `worker_threads_` (the threads of the asynchronous calls, which
  /// the destructor joins so that none outlives the planner) and their
  /// finished flags.
  std::mutex async_mutex_;
  std::vector<std::shared_ptr<std::atomic<bool>>> async_finished_;
};

#endif  // ZEK__MOVE_GROUP_PARALLEL_PLANNER_HPP_
