// The parallel planner against the real state monitor, move_group and the
// simulated arm, in the committed cluttered work cell: worker warm-up, batches
// of candidate poses and joint targets whose every success passes the dense
// path check against the scene and the final pose check, the stage clock,
// the batch lock, and bad input that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

#include <moveit/planning_pipeline/planning_pipeline.h>
#include <moveit/planning_scene/dense_path_check.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/conversions.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <nlohmann/json.hpp>

#include "planner_environment.hpp"

using namespace planner_test;
using Result = ParallelPlanner::PlanningResult;
using Config = ParallelPlanner::PlannerConfig;
using Goal = ParallelPlanner::GoalConstraintConfig;

namespace
{
// One environment and one warmed planner for the whole suite: building
// workers costs at least 150 ms each.
PlannerEnvironment* g_env = nullptr;
TestPlanner* g_planner = nullptr;
constexpr int kWorkers = 4;

Config batchConfig()
{
  Config config;
  config.max_concurrent_threads = kWorkers;
  config.planning_time = 2.0;
  return config;
}

const moveit::core::JointModelGroup* group()
{
  return g_env->model_->getJointModelGroup("xm_group");
}

std::vector<std::string> groupJoints()
{
  return group()->getVariableNames();
}

// The checks every success must pass, made here independently of the
// planner's own gates: the plan starts at the arm's state, is collision free
// at a fine step (the planner's check and the platform's dense check) in the
// scene it was planned in, and ends within tolerance of its target.
void expectSoundSuccess(const Result& r, const std::vector<double>& start, const Goal& goal,
                        const std::vector<double>* joint_target = nullptr)
{
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.error_code, 1);
  EXPECT_TRUE(r.reject_reason.empty());
  const auto& jt = r.plan.trajectory_.joint_trajectory;
  ASSERT_GE(jt.points.size(), 2u);
  EXPECT_EQ(jt.joint_names, groupJoints());

  // Starts where the arm is.
  for (size_t j = 0; j < start.size(); ++j)
    EXPECT_NEAR(jt.points.front().positions[j], start[j], 1e-6);

  auto scene = g_env->monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(scene);
  moveit::core::RobotState start_state(scene->getCurrentState());
  start_state.setJointGroupPositions(group(), start);
  start_state.update();
  scene->setCurrentState(start_state);

  int sampled = 0;
  std::string error;
  EXPECT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(jt, scene, group(), groupJoints(), 0.005, sampled, error))
      << "candidate " << r.candidate_index << ": " << error;
  EXPECT_GT(sampled, static_cast<int>(jt.points.size()) - 1);

  robot_trajectory::RobotTrajectory trajectory(g_env->model_, "xm_group");
  trajectory.setRobotTrajectoryMsg(start_state, r.plan.trajectory_);
  EXPECT_TRUE(planning_scene::isPathDenselyValid(*scene, trajectory, kinematic_constraints::KinematicConstraintSet(
                                                                          g_env->model_)))
      << "candidate " << r.candidate_index;

  if (joint_target)
  {
    for (size_t j = 0; j < joint_target->size(); ++j)
      EXPECT_NEAR(jt.points.back().positions[j], (*joint_target)[j], 0.005 + 1e-9);
    return;
  }
  double position_error = -1.0, orientation_error = -1.0;
  bool orientation_within = false;
  ASSERT_TRUE(g_planner->_computeFinalPoseErrors(jt, r.target_pose, goal, nullptr, position_error, orientation_error,
                                                 error, &orientation_within));
  EXPECT_LE(position_error, goal.position_constraint_radius) << "candidate " << r.candidate_index;
  EXPECT_TRUE(orientation_within) << "candidate " << r.candidate_index << ": " << orientation_error << " rad";
  if (r.planning_strategy == "pose_constraint")
  {
    EXPECT_NEAR(r.final_position_error_m, position_error, 1e-9);
  }
}

// Stage clock of one finished attempt: stamps in order, stages within the
// total, the total equal to the span.
void expectConsistentClock(const Result& r, int64_t batch_duration_us)
{
  ASSERT_TRUE(r.finished);
  EXPECT_GE(r.candidate_start_us, 0);
  EXPECT_LE(r.candidate_start_us, r.scene_ready_us);
  EXPECT_LE(r.candidate_end_us, batch_duration_us);
  EXPECT_EQ(r.total_duration_us, r.candidate_end_us - r.candidate_start_us);
  if (r.success)
  {
    EXPECT_LE(r.scene_ready_us, r.precheck_end_us);
    EXPECT_LE(r.precheck_end_us, r.ompl_end_us);
    EXPECT_LE(r.ompl_end_us, r.endpoint_verify_end_us);
    EXPECT_LE(r.endpoint_verify_end_us, r.worker_path_verify_end_us);
    EXPECT_LE(r.worker_path_verify_end_us, r.candidate_end_us);
    EXPECT_GT(r.ompl_end_us, r.precheck_end_us);
  }
  const int64_t sequential = r.validation_duration_us + r.scene_copy_duration_us + r.scene_ready_duration_us +
                             r.set_state_duration_us + r.request_duration_us + r.precheck_duration_us +
                             r.ompl_duration_us + r.response_duration_us;
  EXPECT_LE(sequential, r.total_duration_us + 1000) << "stages add up to more than the attempt";
  if (r.success)  // the response spans the verifications (whole ms)
  {
    EXPECT_LE(r.endpoint_verify_duration_us, r.response_duration_us + 1000);
    EXPECT_LE(r.worker_path_verify_duration_us, r.response_duration_us + 1000);
  }
  EXPECT_LE(r.ompl_duration_us, r.ompl_end_us - r.candidate_start_us + 1000);
}

void expectTraceOf(const std::string& text, const ParallelPlanner::RankedResults& ranked)
{
  const auto trace = nlohmann::json::parse(text);
  ASSERT_TRUE(trace.is_array());
  ASSERT_FALSE(trace.empty());
  size_t candidates = 0;
  for (size_t i = 0; i + 1 < trace.size(); ++i)
  {
    EXPECT_EQ(trace[i].at("ph"), "X");
    EXPECT_GE(trace[i].at("dur").get<int64_t>(), 1);
    EXPECT_GE(trace[i].at("ts").get<int64_t>(), 0);
    if (trace[i].at("name") == "candidate")
      ++candidates;
  }
  EXPECT_EQ(candidates, ranked.all_results.size());
  EXPECT_EQ(trace.back().at("ph"), "i");
  int64_t last_end = 0;
  for (const auto& r : ranked.all_results)
    last_end = std::max(last_end, r.candidate_end_us);
  EXPECT_EQ(trace.back().at("ts").get<int64_t>(), last_end);
}
}  // namespace

class ParallelPlannerTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { startReadyWorkCell(g_env, g_planner, batchConfig()); }
  static void TearDownTestSuite() { stopReadyWorkCell(g_env, g_planner); }
  // Every test starts from the ready posture in the full work cell.
  void SetUp() override { putArmAtReady(g_env, g_planner); }
};

TEST_F(ParallelPlannerTest, WorkersAreWarmedOnceInContextsOfTheirOwn)
{
  ASSERT_TRUE(g_planner->warmedUp());
  auto& pool = g_planner->pool();
  ASSERT_EQ(pool.size(), static_cast<size_t>(kWorkers));
  std::set<const rclcpp::Context*> contexts;
  for (size_t i = 0; i < pool.size(); ++i)
  {
    const auto& resource = pool[i];
    ASSERT_TRUE(resource.node);
    ASSERT_TRUE(resource.pipeline);
    EXPECT_TRUE(resource.ready);
    EXPECT_FALSE(resource.reserved);
    EXPECT_EQ(std::string(resource.node->get_name()), "parallel_planner_thread");
    EXPECT_EQ(std::string(resource.node->get_namespace()), "/zek/parallel_planner_" + std::to_string(i));
    contexts.insert(resource.node->get_node_base_interface()->get_context().get());
    EXPECT_TRUE(resource.pipeline->getCheckSolutionPaths());
    EXPECT_TRUE(resource.pipeline->getDisplayComputedMotionPlans());
    // The worker parameters file names the plugin and adapters.
    EXPECT_EQ(resource.pipeline->getPlannerPluginName(), "ompl_interface/OMPLPlanner");
    EXPECT_FALSE(resource.pipeline->getAdapterPluginNames().empty());
    const auto& configs = resource.pipeline->getPlannerManager()->getPlannerConfigurations();
    ASSERT_EQ(configs.count("xm_group[RRTConnect]"), 1u);
    EXPECT_EQ(configs.at("xm_group[RRTConnect]").config,
              (std::map<std::string, std::string>{ { "type", "geometric::RRTConnect" },
                                                   { "range", "0.0" },
                                                   { "interpolation", "0.0" },
                                                   { "goal_bias", "0.05" },
                                                   { "longest_valid_segment_fraction", "0.002" },
                                                   { "valid_state_fraction", "1.0" } }));
    // Replaced whole: the file's own RRTstar settings are gone.
    EXPECT_EQ(configs.at("xm_group[RRTstar]").config.size(), 5u);
    EXPECT_EQ(configs.at("xm_group[EST]").config.at("projection_evaluator"),
              "joints(xm_joint1,xm_joint2,xm_joint3,xm_joint4,xm_joint5,xm_joint6)");
    // Entries the planner does not set stay as loaded.
    EXPECT_EQ(configs.count("xm_group[PRM]"), 1u);
  }
  EXPECT_EQ(contexts.size(), pool.size());
  EXPECT_EQ(contexts.count(g_env->node_->get_node_base_interface()->get_context().get()), 0u);

  // A smaller warm-up changes nothing; the pool is reused by every batch.
  const auto first_node = pool[0].node;
  EXPECT_TRUE(g_planner->_warmup(2));
  EXPECT_EQ(pool.size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(pool[0].node, first_node);
  std::string trace;
  g_planner->planToCandidatePosesRanked({ workCellCandidates()[0] }, nullptr, batchConfig(), Goal(), &trace);
  EXPECT_EQ(pool[0].node, first_node);

  // Planner ids per thread index: unchanged for 0, suffixed otherwise (the main interface is 99).
  auto main = g_planner->mainMoveGroup();
  EXPECT_EQ(main->getPlannerId(), "RRTConnect_parallel_99");
  Config config;
  config.planner_id = "EST";
  g_planner->_configureMoveGroup(main, 0, config);
  EXPECT_EQ(main->getPlannerId(), "EST");
  g_planner->_configureMoveGroup(main, 3, config);
  EXPECT_EQ(main->getPlannerId(), "EST_parallel_3");
  g_planner->_configureMoveGroup(main, 99);
  EXPECT_EQ(main->getPlannerId(), "RRTConnect_parallel_99");
}

// The core promise, repeated: every success is collision free at a fine
// step in the scene it was planned in and ends within tolerance.
TEST_F(ParallelPlannerTest, CandidateBatchesInTheClutteredCellAreSound)
{
  const auto candidates = workCellCandidates();
  const Goal goal;
  const auto start = readyPosture();
  size_t successes = 0;
  for (int round = 0; round < 4; ++round)
  {
    std::string trace;
    const auto ranked = g_planner->planToCandidatePosesRanked(candidates, nullptr, batchConfig(), goal, &trace);
    ASSERT_EQ(ranked.all_results.size(), candidates.size()) << "one attempt per candidate";
    EXPECT_EQ(ranked.stats.total_attempts, candidates.size());
    EXPECT_EQ(ranked.stats.success_count + ranked.stats.failed_count, candidates.size());
    EXPECT_EQ(ranked.stats.gate0_scene, 0u);
    EXPECT_GE(ranked.stats.success_count, candidates.size() / 2) << "most of the work cell is reachable";
    std::set<uint64_t> attempts, indices;
    for (const auto& r : ranked.all_results)
    {
      attempts.insert(r.attempt_index);
      indices.insert(r.candidate_index);
      EXPECT_GE(r.thread_id, 0);
      EXPECT_LT(r.thread_id, kWorkers);
      EXPECT_EQ(r.planning_strategy, "pose_constraint");
      expectConsistentClock(r, ranked.stats.batch_duration_us);
      if (!r.success)
      {
        EXPECT_FALSE(r.reject_reason.empty());
      }
    }
    EXPECT_EQ(attempts.size(), candidates.size());
    EXPECT_EQ(*attempts.begin(), 1u);
    EXPECT_EQ(*attempts.rbegin(), candidates.size());
    EXPECT_EQ(indices.size(), candidates.size());
    for (const auto& r : ranked.successful_results)
      expectSoundSuccess(r, start, goal);
    for (size_t i = 1; i < ranked.successful_results.size(); ++i)
      EXPECT_LE(ranked.successful_results[i - 1].total_loss, ranked.successful_results[i].total_loss);
    EXPECT_GT(ranked.stats.utilization_pct, 0.0);
    EXPECT_LE(ranked.stats.utilization_pct, 100.0 + 1e-6);
    expectTraceOf(trace, ranked);
    successes += ranked.successful_results.size();
  }
  EXPECT_GT(successes, 0u);
}

TEST_F(ParallelPlannerTest, BatchSizesAgainstWorkerCount)
{
  const auto candidates = workCellCandidates();
  Config config = batchConfig();

  // Zero targets: nothing planned, a batch number used, the trace untouched.
  const uint64_t before = g_planner->batchCounter();
  std::string trace = "untouched";
  auto empty = g_planner->planToCandidatePosesRanked({}, nullptr, config, Goal(), &trace);
  EXPECT_TRUE(empty.all_results.empty());
  EXPECT_EQ(empty.stats.total_attempts, 0u);
  EXPECT_EQ(trace, "untouched");
  EXPECT_EQ(g_planner->batchCounter(), before + 1);
  EXPECT_TRUE(g_planner->planToJointTargetsRanked({}, nullptr, config, Goal(), &trace).all_results.empty());
  EXPECT_TRUE(g_planner->planToCandidatePoses({}, nullptr, config, Goal(), nullptr, nullptr).empty());
  EXPECT_EQ(g_planner->planToBestPose({}).thread_id, -1);

  // One target: one worker.
  auto one = g_planner->planToCandidatePosesRanked({ candidates[2] }, nullptr, config, Goal(), nullptr);
  ASSERT_EQ(one.all_results.size(), 1u);
  EXPECT_EQ(one.all_results[0].thread_id, 0);
  EXPECT_EQ(one.all_results[0].candidate_index, 0u);

  // More targets than workers, and thread limits below 1 acting as 1.
  for (int limit : { 2, 0, -3 })
  {
    config.max_concurrent_threads = limit;
    const std::vector<geometry_msgs::msg::Pose> some(candidates.begin(), candidates.begin() + 6);
    ParallelPlanner::BatchStats stats;
    auto results = g_planner->planToCandidatePoses(some, nullptr, config, Goal(), nullptr, &stats);
    ASSERT_EQ(results.size(), some.size());
    EXPECT_EQ(stats.total_attempts, some.size());
    std::set<int32_t> threads;
    for (const auto& r : results)
      threads.insert(r.thread_id);
    EXPECT_EQ(*threads.rbegin(), std::max(1, limit) - 1) << "limit " << limit;
  }

  // A limit above the warmed pool uses the pool, never beyond it.
  config.max_concurrent_threads = 16;
  auto wide = g_planner->planToCandidatePosesRanked(candidates, nullptr, config, Goal(), nullptr);
  ASSERT_EQ(wide.all_results.size(), candidates.size());
  for (const auto& r : wide.all_results)
    EXPECT_LT(r.thread_id, kWorkers);
}

TEST_F(ParallelPlannerTest, FastModeStopsTakingNewAttempts)
{
  Config config = batchConfig();
  config.fast_mode = true;
  config.fast_mode_max_winners = 0;  // acts as 1
  const auto candidates = workCellCandidates();
  auto ranked = g_planner->planToCandidatePosesRanked(candidates, nullptr, config, Goal(), nullptr);
  ASSERT_FALSE(ranked.successful_results.empty());
  // Attempts already running finish; no new one starts after the first win.
  EXPECT_LT(ranked.all_results.size(), candidates.size());
  EXPECT_LE(ranked.successful_results.size(), static_cast<size_t>(kWorkers));
  for (const auto& r : ranked.successful_results)
    expectSoundSuccess(r, readyPosture(), Goal());
}

TEST_F(ParallelPlannerTest, IkStrategiesPlanToCollisionFreeJointGoals)
{
  Config config = batchConfig();
  config.planning_strategy = "IK_Joint_Goal";
  config.ik_goal_solutions_per_pose = 2;
  config.ik_goal_max_attempts_per_pose = 1;  // still up to 2 IK calls per pose
  const auto all = workCellCandidates();
  const std::vector<geometry_msgs::msg::Pose> candidates(all.begin(), all.begin() + 8);

  auto scene = g_env->monitor_->getPlanningSceneCopy();
  const auto tasks =
      g_planner->_buildCandidatePlanningTasks(candidates, g_env->monitor_->getRobotState(), scene, config, Goal());
  ASSERT_FALSE(tasks.empty());
  uint64_t previous = 0;
  std::map<uint64_t, int> per_pose;
  for (const auto& task : tasks)
  {
    EXPECT_GE(task.candidate_index, previous) << "tasks grouped by pose in order";
    previous = task.candidate_index;
    ++per_pose[task.candidate_index];
    EXPECT_EQ(task.joint_goal.size(), 6u);
  }
  for (const auto& [index, count] : per_pose)
    EXPECT_LE(count, 2) << index;

  // The batch builds its own tasks (the IK restarts after the first, seeded
  // try are random): one attempt per task, at most two per pose, each naming
  // its pose.
  auto ranked = g_planner->planToCandidatePosesRanked(candidates, nullptr, config, Goal(), nullptr);
  ASSERT_FALSE(ranked.all_results.empty());
  EXPECT_LE(ranked.all_results.size(), 2 * candidates.size());
  std::map<uint64_t, int> attempts_per_pose;
  for (const auto& r : ranked.all_results)
  {
    EXPECT_EQ(r.planning_strategy, "ik_joint_goal");
    EXPECT_LT(r.candidate_index, candidates.size());
    ++attempts_per_pose[r.candidate_index];
  }
  for (const auto& [index, count] : attempts_per_pose)
    EXPECT_LE(count, 2) << index;
  ASSERT_FALSE(ranked.successful_results.empty()) << "no reachable pose was planned to";
  for (const auto& r : ranked.successful_results)
  {
    // A joint goal ends on its IK solution, which reaches the pose.
    expectSoundSuccess(r, readyPosture(), Goal());
    EXPECT_EQ(r.position_loss, 0.0);
  }

  // No reachable pose: no task, an empty answer.
  geometry_msgs::msg::Pose far_away;
  far_away.position.x = 5.0;
  far_away.orientation.w = 1.0;
  EXPECT_TRUE(g_planner->planToCandidatePosesRanked({ far_away }, nullptr, config, Goal(), nullptr)
                  .all_results.empty());
}

TEST_F(ParallelPlannerTest, JointTargetBatchesRetryAndStaySound)
{
  // IK solutions of reachable candidates make joint targets.
  Config ik = batchConfig();
  ik.planning_strategy = "joint_goal";
  ik.ik_goal_solutions_per_pose = 1;
  const auto candidates = workCellCandidates();
  const auto tasks = g_planner->_buildCandidatePlanningTasks(
      candidates, g_env->monitor_->getRobotState(), g_env->monitor_->getPlanningSceneCopy(), ik, Goal());
  ASSERT_GE(tasks.size(), 3u);
  std::vector<std::vector<double>> targets;
  for (size_t i = 0; i < 3; ++i)
    targets.push_back(tasks[i].joint_goal);

  Config config = batchConfig();
  config.max_parallel_attempts_per_target = 2;
  std::string trace;
  auto ranked = g_planner->planToJointTargetsRanked(targets, nullptr, config, Goal(), &trace);
  ASSERT_GE(ranked.all_results.size(), targets.size());
  std::map<uint64_t, int> per_target;
  for (const auto& r : ranked.all_results)
  {
    ++per_target[r.candidate_index];
    expectConsistentClock(r, ranked.stats.batch_duration_us);
    EXPECT_EQ(r.target_pose.orientation.w, 1.0);
  }
  for (const auto& [index, count] : per_target)
    EXPECT_LE(count, config.max_attempts_per_target);
  ASSERT_FALSE(ranked.successful_results.empty()) << "no joint target was planned to";
  for (const auto& r : ranked.successful_results)
    expectSoundSuccess(r, readyPosture(), Goal(), &targets[r.candidate_index]);
  expectTraceOf(trace, ranked);

  // Out of bounds: refused by the pre-check, never retried.
  std::vector<double> beyond = targets[0];
  beyond[1] = 3.0;
  auto refused = g_planner->planToJointTargetsRanked({ beyond }, nullptr, config, Goal(), nullptr);
  ASSERT_EQ(refused.all_results.size(), 2u) << "the two first parallel attempts only";
  for (const auto& r : refused.all_results)
  {
    EXPECT_EQ(r.reject_reason, "target_bounds_violation");
    EXPECT_EQ(r.error_code, -16);
  }
  EXPECT_EQ(refused.stats.gate2_collision, 2u);

  // A target of the wrong length rejects the whole batch.
  auto wrong = g_planner->planToJointTargetsRanked({ targets[0], { 0.1, 0.2 } }, nullptr, config, Goal(), nullptr);
  EXPECT_TRUE(wrong.all_results.empty());

  // One attempt per target when the limit is 1.
  config.max_attempts_per_target = 1;
  auto single = g_planner->planToJointTargetsRanked(targets, nullptr, config, Goal(), nullptr);
  EXPECT_EQ(single.all_results.size(), targets.size());
}

TEST_F(ParallelPlannerTest, BadInputFailsCleanly)
{
  const auto candidates = workCellCandidates();
  geometry_msgs::msg::Pose nan_pose = candidates[0];
  nan_pose.position.y = std::numeric_limits<double>::quiet_NaN();
  geometry_msgs::msg::Pose zero_quaternion = candidates[0];
  zero_quaternion.orientation.x = zero_quaternion.orientation.y = zero_quaternion.orientation.z = 0.0;
  zero_quaternion.orientation.w = 0.0;
  geometry_msgs::msg::Pose nan_quaternion = candidates[0];
  nan_quaternion.orientation.w = std::numeric_limits<double>::quiet_NaN();
  geometry_msgs::msg::Pose long_quaternion = candidates[1];
  long_quaternion.orientation.x *= 2.0;
  long_quaternion.orientation.y *= 2.0;
  long_quaternion.orientation.z *= 2.0;
  long_quaternion.orientation.w *= 2.0;

  for (bool precheck : { true, false })
  {
    Config config = batchConfig();
    config.enable_goal_precheck = precheck;
    const std::vector<geometry_msgs::msg::Pose> targets = { nan_pose, zero_quaternion, nan_quaternion,
                                                            long_quaternion };
    auto ranked = g_planner->planToCandidatePosesRanked(targets, nullptr, config, Goal(), nullptr);
    ASSERT_EQ(ranked.all_results.size(), targets.size());
    for (const auto& r : ranked.all_results)
    {
      EXPECT_TRUE(r.finished);
      if (r.candidate_index < 3)
      {
        EXPECT_FALSE(r.success) << "candidate " << r.candidate_index << " precheck " << precheck;
        EXPECT_FALSE(r.reject_reason.empty());
        EXPECT_NE(r.error_code, 1);
      }
      if (precheck && r.candidate_index < 3)
      {
        EXPECT_EQ(r.reject_reason, "precheck_no_ik_solution");
        EXPECT_EQ(r.error_code, -31);
      }
      if (r.success)  // an unnormalised orientation is planned as its unit form
        expectSoundSuccess(r, readyPosture(), Goal());
    }
  }

  // An end-effector link the model lacks: failed attempts (pose strategy).
  Goal unknown_link;
  unknown_link.end_effector_link = "no_such_link";
  for (bool precheck : { true, false })
  {
    Config config = batchConfig();
    config.enable_goal_precheck = precheck;
    auto ranked = g_planner->planToCandidatePosesRanked({ candidates[0], candidates[1] }, nullptr, config,
                                                        unknown_link, nullptr);
    ASSERT_EQ(ranked.all_results.size(), 2u);
    EXPECT_TRUE(ranked.successful_results.empty());
    for (const auto& r : ranked.all_results)
      EXPECT_FALSE(r.reject_reason.empty());
  }
  // With an IK strategy the solver cannot reach a link the model lacks: no
  // pose yields a goal, so there is no task and nothing is planned; the
  // planner stays usable.
  Config ik = batchConfig();
  ik.planning_strategy = "ik_joint_goal";
  ParallelPlanner::RankedResults no_tasks;
  EXPECT_NO_THROW(no_tasks = g_planner->planToCandidatePosesRanked({ candidates[0] }, nullptr, ik, unknown_link,
                                                                   nullptr));
  EXPECT_TRUE(no_tasks.all_results.empty());
  EXPECT_EQ(no_tasks.stats.total_attempts, 0u);
  EXPECT_EQ(g_planner->planToCandidatePosesRanked({ candidates[0] }, nullptr, batchConfig(), Goal(), nullptr)
                .all_results.size(),
            1u);

  // Planning time zero (MoveIt then plans for its default time) and an
  // unknown planner id (MoveIt falls back to the group's default planner):
  // every attempt gets a path from the planner; the checks after planning
  // judge it as any other.
  for (const char* planner_id : { "RRTConnect", "NoSuchPlanner" })
  {
    Config config = batchConfig();
    config.planner_id = planner_id;
    if (std::string(planner_id) == "RRTConnect")
      config.planning_time = 0.0;
    auto ranked = g_planner->planToCandidatePosesRanked({ candidates[0], candidates[5] }, nullptr, config, Goal(),
                                                        nullptr);
    ASSERT_EQ(ranked.all_results.size(), 2u) << planner_id;
    for (const auto& r : ranked.all_results)
    {
      EXPECT_TRUE(r.finished);
      EXPECT_FALSE(r.plan.trajectory_.joint_trajectory.points.empty())
          << planner_id << ": " << r.reject_reason << " " << r.error_message;
      if (r.success)
        expectSoundSuccess(r, readyPosture(), Goal());
      else
        EXPECT_EQ(r.reject_reason, "final_pose_out_of_tolerance") << planner_id << ": " << r.error_message;
    }
  }
}

TEST_F(ParallelPlannerTest, SceneWithoutObstacleMapIsNotReady)
{
  g_env->removeObject("octomap");
  const auto candidates = workCellCandidates();
  std::string trace;
  auto ranked = g_planner->planToCandidatePosesRanked({ candidates[0], candidates[1], candidates[2] }, nullptr,
                                                      batchConfig(), Goal(), &trace);
  g_env->applyScene(loadSceneFile(sceneFilePath()));
  ASSERT_EQ(ranked.all_results.size(), 3u);
  for (const auto& r : ranked.all_results)
  {
    EXPECT_EQ(r.reject_reason, "planning_scene_not_ready");
    EXPECT_EQ(r.error_code, -22);
    // Stages that did not run end with the attempt.
    EXPECT_EQ(r.scene_ready_us, r.candidate_end_us);
    EXPECT_EQ(r.precheck_end_us, r.candidate_end_us);
    EXPECT_EQ(r.ompl_end_us, r.candidate_end_us);
  }
  EXPECT_EQ(ranked.stats.gate0_scene, 3u);
  EXPECT_NE(trace.find("\"cname\":\"terrible\""), std::string::npos);
}

TEST_F(ParallelPlannerTest, BatchLockSerialisesCallers)
{
  const auto all = workCellCandidates();
  const std::vector<geometry_msgs::msg::Pose> candidates(all.begin(), all.begin() + 8);
  using Clock = std::chrono::steady_clock;
  struct Call
  {
    Clock::time_point begin, end;
    int64_t duration_us = 0;
    size_t results = 0;
  };
  Call calls[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      calls[i].begin = Clock::now();
      if (i == 2)
      {
        auto future = g_planner->planToBestPoseAsync(candidates);
        const auto best = future.get();
        calls[i].end = Clock::now();
        calls[i].results = best.thread_id >= 0 ? 1 : 0;
        calls[i].duration_us = 0;
        return;
      }
      auto ranked = g_planner->planToCandidatePosesRanked(candidates, nullptr, batchConfig(), Goal(), nullptr);
      calls[i].end = Clock::now();
      calls[i].duration_us = ranked.stats.batch_duration_us;
      calls[i].results = ranked.all_results.size();
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(calls[0].results, candidates.size());
  EXPECT_EQ(calls[1].results, candidates.size());
  EXPECT_EQ(calls[2].results, 1u);
  // Two batches that overlapped in time would fit in less than their sum.
  const auto begin = std::min(calls[0].begin, calls[1].begin);
  const auto end = std::max(calls[0].end, calls[1].end);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count(),
            calls[0].duration_us + calls[1].duration_us);
}

TEST_F(ParallelPlannerTest, AttemptGatesAndVerification)
{
  auto& resource = g_planner->pool()[0];
  const auto candidates = workCellCandidates();
  const auto start = std::chrono::steady_clock::now();
  auto state = std::make_shared<moveit::core::RobotState>(g_env->monitor_->getRobotState());
  const auto pose = g_env->monitor_->getEndEffectorPoseStamped();
  const auto joints = g_env->monitor_->getCurrentJointValues();
  Config config = batchConfig();

  // Null start state and missing pipeline.
  auto r = g_planner->_planWithPipeline(resource, candidates[0], {}, nullptr, pose, joints, 0, 1, 1, config, Goal(),
                                        start);
  EXPECT_EQ(r.reject_reason, "invalid_start_state");
  EXPECT_EQ(r.error_code, -17);
  TestPlanner::ThreadResource empty;
  r = g_planner->_planWithPipeline(empty, candidates[0], {}, state, pose, joints, 0, 1, 2, config, Goal(), start);
  EXPECT_EQ(r.reject_reason, "pipeline_not_initialized");
  EXPECT_EQ(r.error_code, 99999);
  // A joint goal of the wrong size is refused before the pre-check.
  r = g_planner->_planWithPipeline(resource, geometry_msgs::msg::Pose(), { 0.1, 0.2 }, state, pose, joints, 0, 1, 3,
                                   config, Goal(), start);
  EXPECT_EQ(r.reject_reason, "invalid_joint_goal");
  EXPECT_EQ(r.error_code, -16);
  EXPECT_EQ(r.precheck_duration_us, 0);

  // A start state outside its bounds is clamped into them, in the caller's copy.
  auto out_of_bounds = std::make_shared<moveit::core::RobotState>(*state);
  std::vector<double> q = readyPosture();
  q[0] = 3.1;
  out_of_bounds->setJointGroupPositions(group(), q);
  out_of_bounds->update();
  config.post_path_verify_enabled = true;
  config.post_path_verify_max_joint_step_rad = 0.01;
  r = g_planner->_planWithPipeline(resource, candidates[0], {}, out_of_bounds, pose, joints, 0, 1, 4, config, Goal(),
                                   start);
  EXPECT_TRUE(out_of_bounds->satisfiesBounds(group()));
  EXPECT_TRUE(r.finished);

  // Worker-side verification and no final pose check: the loss falls back to
  // the distance. Most of the cell is reachable: the first candidate that
  // plans shows it, and one must.
  config.verify_final_pose = false;
  size_t planned = candidates.size();
  for (size_t i = 0; i < candidates.size() && planned == candidates.size(); ++i)
  {
    r = g_planner->_planWithPipeline(resource, candidates[i], {}, state, pose, joints, 0, 1, 5, config, Goal(), start);
    if (r.success)
      planned = i;
  }
  ASSERT_LT(planned, candidates.size()) << "no candidate of the work cell planned";
  EXPECT_GT(r.worker_path_verify_sampled_states, 0);
  EXPECT_GE(r.worker_path_verify_end_us, r.ompl_end_us);
  EXPECT_EQ(r.endpoint_verify_duration_us, 0);
  EXPECT_NEAR(r.position_loss, std::hypot(pose.pose.position.x - candidates[planned].position.x,
                                          pose.pose.position.y - candidates[planned].position.y,
                                          pose.pose.position.z - candidates[planned].position.z),
              1e-9);

  // Pre-check off: its stamp is the end of the attempt and its length 0.
  config = batchConfig();
  config.enable_goal_precheck = false;
  r = g_planner->_planWithPipeline(resource, candidates[0], {}, state, pose, joints, 0, 1, 6, config, Goal(), start);
  EXPECT_EQ(r.precheck_duration_us, 0);
  EXPECT_EQ(r.precheck_end_us, r.candidate_end_us);
}

TEST_F(ParallelPlannerTest, DensePathCheckCountsAndExplains)
{
  auto scene = g_env->monitor_->getPlanningSceneCopy();
  const auto names = groupJoints();
  std::string error;
  int sampled = -1;
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = names;
  auto point = [](std::vector<double> q) {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = std::move(q);
    return p;
  };
  const auto ready = readyPosture();

  // A step of 0 checks nothing, even for an empty trajectory.
  EXPECT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.0, sampled, error));
  EXPECT_EQ(sampled, 0);
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.1, sampled, error));
  EXPECT_EQ(error, "trajectory has no points");
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, nullptr, group(), names, 0.1, sampled, error));

  // One point: one test. Equal points: one more. 0.3 rad at 0.1: three; slightly more: four.
  t.points = { point(ready) };
  ASSERT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.1, sampled, error)) << error;
  EXPECT_EQ(sampled, 1);
  t.points.push_back(point(ready));
  ASSERT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.1, sampled, error));
  EXPECT_EQ(sampled, 2);
  auto moved = ready;
  moved[0] += 0.25;
  t.points = { point(ready), point(moved) };
  ASSERT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.125, sampled, error));
  EXPECT_EQ(sampled, 3);
  moved[0] += 1e-6;
  t.points = { point(ready), point(moved) };
  ASSERT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.125, sampled, error));
  EXPECT_EQ(sampled, 4);

  // Joints read by name in another order; missing or short points fail with their texts.
  trajectory_msgs::msg::JointTrajectory reversed;
  reversed.joint_names.assign(names.rbegin(), names.rend());
  reversed.points = { point(std::vector<double>(ready.rbegin(), ready.rend())) };
  EXPECT_TRUE(g_planner->_verifyJointTrajectoryAgainstScene(reversed, scene, group(), names, 0.1, sampled, error));
  reversed.points[0].positions.pop_back();
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(reversed, scene, group(), names, 0.1, sampled, error));
  EXPECT_EQ(error, "trajectory first point position count is shorter than joint names");
  trajectory_msgs::msg::JointTrajectory unnamed;
  unnamed.points = { point({ 0.1 }) };
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(unnamed, scene, group(), names, 0.1, sampled, error));
  EXPECT_EQ(error, "trajectory first point position count does not match planning joints");
  trajectory_msgs::msg::JointTrajectory missing = t;
  missing.joint_names[2] = "other";
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(missing, scene, group(), names, 0.1, sampled, error));
  EXPECT_EQ(error, "trajectory first point missing joint xm_joint3");

  // Out of bounds is not counted; a collision is, with its contact pair.
  auto beyond = ready;
  beyond[1] = 2.5;
  t.points = { point(ready), point(beyond) };
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 10.0, sampled, error));
  EXPECT_EQ(error, "out of bounds at segment 1");
  EXPECT_EQ(sampled, 1);
  auto down = ready;
  down[1] = 1.6;  // folds the arm into the bin and the floor
  t.points = { point(ready), point(down) };
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.05, sampled, error));
  EXPECT_EQ(error.rfind("collision at segment 1 contacts: [", 0), 0u) << error;
  EXPECT_EQ(error.back(), ']');
  EXPECT_GE(sampled, 2);

  // Bounds tests let NaN through: a non-finite point is refused before any
  // sample is taken from it, as is a jump that no sample count can cover.
  for (const double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
  {
    auto broken = ready;
    broken[3] = bad;
    t.points = { point(ready), point(ready), point(broken) };
    EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.05, sampled, error));
    EXPECT_EQ(error, "non-finite position at segment 2");
    EXPECT_EQ(sampled, 2);
    t.points = { point(broken) };
    EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 0.05, sampled, error));
    EXPECT_EQ(error, "non-finite position at segment 0");
    EXPECT_EQ(sampled, 0);
  }
  auto far = ready;
  far[0] += 1e4;
  t.points = { point(ready), point(far) };
  EXPECT_FALSE(g_planner->_verifyJointTrajectoryAgainstScene(t, scene, group(), names, 1e-6, sampled, error));
  EXPECT_EQ(error, "too many samples at segment 1");

  // Final pose errors: the pose of the last point, whatever sign the quaternion has.
  moveit::core::RobotState fk(g_env->model_);
  fk.setToDefaultValues();
  fk.setJointGroupPositions(group(), ready);
  fk.update();
  const Eigen::Isometry3d tip = fk.getGlobalLinkTransform("link6");
  geometry_msgs::msg::Pose target;
  target.position.x = tip.translation().x();
  target.position.y = tip.translation().y();
  target.position.z = tip.translation().z() + 0.02;
  const Eigen::Quaterniond q(tip.rotation());
  target.orientation.x = -q.x() * 3.0;
  target.orientation.y = -q.y() * 3.0;
  target.orientation.z = -q.z() * 3.0;
  target.orientation.w = -q.w() * 3.0;
  t.points = { point(ready) };
  double position_error = -1.0, orientation_error = -1.0;
  ASSERT_TRUE(g_planner->_computeFinalPoseErrors(t, target, Goal(), position_error, orientation_error, error));
  EXPECT_NEAR(position_error, 0.02, 1e-9);
  EXPECT_NEAR(orientation_error, 0.0, 1e-6);
  t.points[0].positions.pop_back();
  EXPECT_FALSE(g_planner->_computeFinalPoseErrors(t, target, Goal(), position_error, orientation_error, error));
  EXPECT_EQ(error, "last point position count does not match trajectory joint names");
  EXPECT_EQ(position_error, 0.0);
  Goal unknown;
  unknown.end_effector_link = "no_such_link";
  t.points = { point(ready) };
  EXPECT_THROW(g_planner->_computeFinalPoseErrors(t, target, unknown, position_error, orientation_error, error),
               std::exception);
}

// The worker members offered to callers (nothing in the node calls them).
TEST_F(ParallelPlannerTest, TraceFileHoldsTheBatchTraceAndReplacesAnOlderOne)
{
  const auto ranked =
      g_planner->planToCandidatePosesRanked({ workCellCandidates()[0], workCellCandidates()[1] }, nullptr,
                                            batchConfig(), Goal(), nullptr);
  ASSERT_EQ(ranked.all_results.size(), 2u);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zek_trace_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "zek_plan_trace_batch42.json";
  {
    // An older, longer file of the same batch number must not leave a tail.
    std::ofstream old(file);
    old << std::string(200000, 'x');
  }
  g_planner->_writeChromeTracing(ranked.all_results, 42, 777, dir.string());
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, TestPlanner::_buildChromeTraceJson(ranked.all_results, 42, 777));
  expectTraceOf(text, ranked);

  // A directory that is not there is not made, and nothing is thrown.
  const auto missing = dir / "not_there";
  EXPECT_NO_THROW(g_planner->_writeChromeTracing(ranked.all_results, 43, 777, missing.string()));
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::filesystem::remove_all(dir);
}

TEST_F(ParallelPlannerTest, ResetPipelineGivesAWorkerAFreshPipelineThatPlans)
{
  TestPlanner::ThreadResource resource;
  resource.node = g_planner->_createIndependentNode("reset_probe", 6);
  ASSERT_TRUE(resource.node);
  resource.pipeline = g_planner->_createPlanningPipeline(resource.node, 6);
  const auto before = resource.pipeline;
  ASSERT_TRUE(g_planner->_resetPipeline(resource, 6));
  ASSERT_TRUE(resource.pipeline);
  EXPECT_NE(resource.pipeline, before);
  EXPECT_EQ(resource.pipeline->getPlannerPluginName(), "ompl_interface/OMPLPlanner");

  // The new pipeline plans a sound path for a reachable candidate.
  const auto state = std::make_shared<moveit::core::RobotState>(g_env->monitor_->getRobotState());
  const auto pose = g_env->monitor_->getEndEffectorPoseStamped();
  const auto joints = g_env->monitor_->getCurrentJointValues();
  const auto start = std::chrono::steady_clock::now();
  Result sound;
  for (const auto& candidate : workCellCandidates())
  {
    sound = g_planner->_planWithPipeline(resource, candidate, {}, state, pose, joints, 6, 1, 0, batchConfig(), Goal(),
                                         start);
    if (sound.success)
      break;
  }
  expectSoundSuccess(sound, joints, Goal());

  // A resource without a node cannot get a pipeline: refused, left empty.
  TestPlanner::ThreadResource orphan;
  orphan.pipeline = before;
  EXPECT_FALSE(g_planner->_resetPipeline(orphan, 7));
  EXPECT_FALSE(orphan.pipeline);
}
