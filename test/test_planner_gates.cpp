// The gates of one planning attempt, driven through a planner the test
// scripts: a planner plugin registered under its own name answers each
// request with the error code and the path the case asks for, so every gate
// after planning (the planner's code, the endpoint and final pose checks, the
// worker-side path check, an exception on the way) is reached on purpose, and
// the pre-check gates by the goal alone. The scene is the committed cluttered
// work cell with the arm at its ready posture.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <rcutils/logging.h>

#include "log_capture.hpp"
#include "planner_environment.hpp"
#include "scripted_planner.hpp"

using namespace planner_test;
using Result = ParallelPlanner::PlanningResult;
using Config = ParallelPlanner::PlannerConfig;
using Goal = ParallelPlanner::GoalConstraintConfig;

namespace
{
using scripted_planner::Script;

PlannerEnvironment* g_env = nullptr;
TestPlanner* g_planner = nullptr;

const moveit::core::JointModelGroup* group()
{
  return g_env->model_->getJointModelGroup("xm_group");
}

geometry_msgs::msg::Pose tipPoseAt(const std::vector<double>& q)
{
  moveit::core::RobotState state(g_env->monitor_->getRobotState());
  state.setJointGroupPositions(group(), q);
  state.update();
  const Eigen::Isometry3d tip = state.getGlobalLinkTransform("link6");
  const Eigen::Quaterniond r(tip.rotation());
  geometry_msgs::msg::Pose pose;
  pose.position.x = tip.translation().x();
  pose.position.y = tip.translation().y();
  pose.position.z = tip.translation().z();
  pose.orientation.x = r.x();
  pose.orientation.y = r.y();
  pose.orientation.z = r.z();
  pose.orientation.w = r.w();
  return pose;
}

std::vector<double> with(std::vector<double> q, size_t joint, double delta)
{
  q.at(joint) += delta;
  return q;
}

// One attempt on a worker resource whose pipeline runs the scripted planner.
Result attempt(const Script& script, const geometry_msgs::msg::Pose& target, const std::vector<double>& joint_goal,
               const Config& config, const Goal& goal)
{
  scripted_planner::scriptPlanner(script);
  TestPlanner::ThreadResource resource;
  resource.node = g_env->node_;
  resource.pipeline = scripted_planner::scriptedPipeline(g_env->model_, g_env->node_);
  auto state = std::make_shared<moveit::core::RobotState>(g_env->monitor_->getRobotState());
  return g_planner->_planWithPipeline(resource, target, joint_goal, state, g_env->monitor_->getEndEffectorPoseStamped(),
                                      g_env->monitor_->getCurrentJointValues(), 0, 1, 1, config, goal,
                                      std::chrono::steady_clock::now());
}
}  // namespace

class PlannerGates : public ::testing::Test
{
protected:
  // No warm-up: the attempts here run on the scripted pipeline only.
  static void SetUpTestSuite() { startReadyWorkCell(g_env, g_planner, Config(), false); }
  static void TearDownTestSuite() { stopReadyWorkCell(g_env, g_planner); }
  void SetUp() override { putArmAtReady(g_env, g_planner); }
};

// Every gate from the planner's answer on, as a table: the case's planner
// answer and goal, and the result it must give.
TEST_F(PlannerGates, EveryGateAfterThePreCheckAsATable)
{
  const std::vector<double> ready = readyPosture();
  // A turn of the wrist: the arm stays clear of the cell.
  const std::vector<double> aside = with(ready, 5, 0.2);
  const std::vector<double> folded = with(ready, 1, 1.6 - ready[1]);  // through the bin and the floor
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const geometry_msgs::msg::Pose no_pose;

  struct Case
  {
    const char* label;
    Script script;
    std::vector<double> joint_goal;  // empty: a pose goal at the tip pose of `pose_of`
    std::vector<double> pose_of;
    bool precheck;
    bool path_verify;
    std::string link;
    const char* reason;
    int code;
    const char* message_start;
  };
  const std::vector<Case> cases = {
    { "planner -1", { -1, {} }, aside, {}, true, false, "link6", "planning_failed", -1, "" },
    { "planner -2", { -2, {} }, aside, {}, true, false, "link6", "invalid_motion_plan", -2, "" },
    { "planner -3", { -3, {} }, aside, {}, true, false, "link6", "environment_changed", -3, "" },
    { "planner -6", { -6, {} }, aside, {}, true, false, "link6", "timed_out", -6, "" },
    { "planner -15", { -15, {} }, aside, {}, true, false, "link6", "invalid_group_name", -15, "" },
    { "planner -17", { -17, {} }, aside, {}, true, false, "link6", "invalid_robot_state", -17, "" },
    { "planner -27", { -27, {} }, aside, {}, true, false, "link6", "goal_state_invalid", -27, "" },
    { "planner -31", { -31, {} }, aside, {}, true, false, "link6", "no_ik_solution", -31, "" },
    { "planner -10", { -10, {} }, aside, {}, true, false, "link6", "unknown", -10, "" },
    { "planner 99999", { 99999, {} }, aside, {}, true, false, "link6", "unknown", 99999, "" },
    // A path of a group without joints: no point holds the arm's joints.
    { "joint goal, path of another group", { 1, { {}, {} }, "xm_ee" }, aside, {}, true, false, "link6",
      "endpoint_verify_error", -14, "joint endpoint verify inputs unavailable" },
    { "pose goal, path of another group", { 1, { {}, {} }, "xm_ee" }, {}, aside, false, false, "link6",
      "final_pose_verify_failed", -14, "trajectory has no points" },
    { "joint goal reached", { 1, { ready, aside } }, aside, {}, true, true, "link6", "", 1, "" },
    { "joint goal missed by 0.1 rad", { 1, { ready, with(ready, 5, 0.1) } }, aside, {}, true, false, "link6",
      "endpoint_verify_failed", -14, "final point misses joint target: 0.1000 rad" },
    { "pose goal reached", { 1, { ready, aside } }, {}, aside, false, false, "link6", "", 1, "" },
    { "pose goal missed by a wrist turn", { 1, { ready, with(aside, 5, 0.3) } }, {}, aside, false, false, "link6",
      "final_pose_out_of_tolerance", -14, "final pose outside tolerance: pos=" },
    { "path through the bin", { 1, { ready, folded, ready } }, ready, {}, true, true, "link6",
      "post_path_verify_collision", -2, "collision at segment " },
    { "the same path unchecked", { 1, { ready, folded, ready } }, ready, {}, true, false, "link6", "", 1, "" },
    { "an exception on the way", { 1, { ready, aside } }, {}, aside, false, false, "no_such_link", "Invalid link",
      99999, "" },
    // A bounds test lets NaN through; the attempt must not.
    { "NaN joint goal, pre-check on", { 1, { ready, aside } }, with(aside, 2, nan), {}, true, false, "link6",
      "invalid_joint_goal", -16, "" },
    { "NaN joint goal, pre-check off", { 1, { ready, aside } }, with(aside, 2, nan), {}, false, false, "link6",
      "invalid_joint_goal", -16, "" },
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.label);
    Config config;
    config.enable_goal_precheck = c.precheck;
    config.post_path_verify_enabled = c.path_verify;
    config.post_path_verify_max_joint_step_rad = 0.05;
    Goal goal;
    goal.end_effector_link = c.link;
    const geometry_msgs::msg::Pose target = c.pose_of.empty() ? no_pose : tipPoseAt(c.pose_of);
    const Result r = attempt(c.script, target, c.joint_goal, config, goal);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.reject_reason, c.reason);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.success, std::string(c.reason).empty());
    EXPECT_EQ(r.error_message.rfind(c.message_start, 0), 0u) << r.error_message;
    if (std::string(c.reason) == "endpoint_verify_failed")
    {
      EXPECT_NEAR(r.final_position_error_m, 0.1, 1e-9);
    }
    if (std::string(c.reason) == "post_path_verify_collision")
    {
      EXPECT_GT(r.worker_path_verify_sampled_states, 0);
    }
    if (r.success && c.path_verify)
    {
      EXPECT_GT(r.worker_path_verify_sampled_states, 0);
      EXPECT_GE(r.worker_path_verify_end_us, r.endpoint_verify_end_us);
    }
    if (r.success)
    {
      EXPECT_EQ(r.plan.trajectory_.joint_trajectory.points.size(), c.script.path.size());
    }
  }
}

// The gate on the planner's answer, on scripted answers: the pipeline here
// turns a success without waypoints into a failure before the attempt sees
// it, a planner behind another pipeline may not.
TEST_F(PlannerGates, APlannerSuccessWithoutWaypointsFailsAsAnEmptyTrajectory)
{
  EXPECT_EQ(TestPlanner::_plannerAnswerRejectReason(1, 0), "empty_trajectory");
  EXPECT_EQ(TestPlanner::_plannerAnswerRejectReason(1, 2), "");
  EXPECT_EQ(TestPlanner::_plannerAnswerRejectReason(-1, 0), "planning_failed");
  EXPECT_EQ(TestPlanner::_plannerAnswerRejectReason(-6, 3), "timed_out");
}

// Without the final pose check a pose attempt's position loss falls back to
// the distance from the current tip pose to the target.
TEST_F(PlannerGates, PoseLossFallsBackToTheDistanceWithoutTheFinalPoseCheck)
{
  const std::vector<double> ready = readyPosture();
  const std::vector<double> aside = with(ready, 4, 0.2);  // the wrist bends: the tip moves
  Config config;
  config.enable_goal_precheck = false;
  config.verify_final_pose = false;
  const auto target = tipPoseAt(aside);
  // The path even ends elsewhere: nothing compares its end with the target.
  const Result r = attempt({ 1, { ready, with(aside, 5, 0.3) } }, target, {}, config, Goal());
  ASSERT_TRUE(r.success) << r.reject_reason;
  EXPECT_EQ(r.endpoint_verify_duration_us, 0);
  const auto current = g_env->monitor_->getEndEffectorPoseStamped().pose;
  EXPECT_NEAR(r.position_loss,
              std::hypot(current.position.x - target.position.x, current.position.y - target.position.y,
                         current.position.z - target.position.z),
              1e-9);
}

// The final pose check accepts exactly the goal region the planner was given:
// the rotation from the target, in XYZ Euler angles, within each axis's own
// tolerance. The path ends at the same posture in every case; the target's
// orientation is turned away from it by the case's angles.
TEST_F(PlannerGates, TheFinalPoseCheckAcceptsTheGoalRegionAboutEachAxis)
{
  const std::vector<double> ready = readyPosture();
  const std::vector<double> aside = with(ready, 5, 0.2);
  struct Case
  {
    const char* label;
    Eigen::Vector3d tolerance;
    Eigen::Vector3d euler_xyz;  // the end's rotation from the target
    bool reached;
  };
  const double t = 0.008;
  const std::vector<Case> cases = {
    { "near each bound at once: 0.0125 rad in all", { t, t, t }, { 0.9 * t, 0.9 * t, 0.9 * t }, true },
    { "about x alone, within", { t, t, t }, { -0.9 * t, 0.0, 0.0 }, true },
    { "about x alone, beyond", { t, t, t }, { 1.1 * t, 0.0, 0.0 }, false },
    { "about z alone, beyond", { t, t, t }, { 0.0, 0.0, -1.1 * t }, false },
    { "a free turn about z, within", { 0.002, 0.002, 0.05 }, { 0.0015, -0.0015, 0.045 }, true },
    { "beyond the tight x bound, within the loose z one", { 0.002, 0.002, 0.05 }, { 0.004, 0.0, 0.0 }, false },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.label);
    Config config;
    config.enable_goal_precheck = false;
    Goal goal;
    goal.orientation_tolerance_x = c.tolerance.x();
    goal.orientation_tolerance_y = c.tolerance.y();
    goal.orientation_tolerance_z = c.tolerance.z();
    geometry_msgs::msg::Pose target = tipPoseAt(aside);
    const Eigen::Quaterniond end(target.orientation.w, target.orientation.x, target.orientation.y,
                                 target.orientation.z);
    const Eigen::Quaterniond turn = Eigen::AngleAxisd(c.euler_xyz.x(), Eigen::Vector3d::UnitX()) *
                                    Eigen::AngleAxisd(c.euler_xyz.y(), Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(c.euler_xyz.z(), Eigen::Vector3d::UnitZ());
    const Eigen::Quaterniond wanted = (end * turn.inverse()).normalized();
    target.orientation.x = wanted.x();
    target.orientation.y = wanted.y();
    target.orientation.z = wanted.z();
    target.orientation.w = wanted.w();

    const Result r = attempt({ 1, { ready, aside } }, target, {}, config, goal);
    EXPECT_EQ(r.success, c.reached) << r.reject_reason << " " << r.error_message;
    EXPECT_EQ(r.reject_reason, c.reached ? "" : "final_pose_out_of_tolerance");
    // The reported error stays the whole angle between the two orientations.
    EXPECT_NEAR(r.final_orientation_error_rad, Eigen::AngleAxisd(turn).angle(), 1e-6);
    EXPECT_LT(r.final_position_error_m, 1e-6);
  }
}

// A goal state in collision is refused by the pre-check, and its log line
// names the first colliding pair; without contacts asked for it names none.
TEST_F(PlannerGates, GoalStateCollisionNamesItsContactInTheAttemptLine)
{
  const std::vector<double> ready = readyPosture();
  const std::vector<double> folded = with(ready, 1, 1.6 - ready[1]);
  const std::string logger = g_env->node_->get_logger().get_name();
  const auto previous = log_capture::install(logger);
  ASSERT_EQ(rcutils_logging_set_logger_level(logger.c_str(), RCUTILS_LOG_SEVERITY_DEBUG), RCUTILS_RET_OK);

  for (int contacts : { 3, 0 })
  {
    SCOPED_TRACE(contacts);
    Config config;
    config.goal_precheck_max_contacts = contacts;
    log_capture::take();
    const Result r = attempt({ 1, { ready, folded } }, geometry_msgs::msg::Pose(), folded, config, Goal());
    EXPECT_EQ(r.reject_reason, "precheck_goal_state_collision");
    EXPECT_EQ(r.error_code, -27);
    EXPECT_GE(r.precheck_end_us, r.scene_ready_us);
    std::string line;
    for (const auto& [severity, text] : log_capture::take())
      if (text.rfind("[Parallel Plan][batch=1][core=0][attempt=1]", 0) == 0 && text.find(" result=") != std::string::npos)
        line = text;
    ASSERT_FALSE(line.empty()) << "no attempt line";
    EXPECT_NE(line.find(" reason=precheck_goal_state_collision"), std::string::npos) << line;
    const auto at = line.find(" contact=");
    if (contacts > 0)
    {
      ASSERT_NE(at, std::string::npos) << line;
      const std::string contact = line.substr(at + 9);
      const auto slash = contact.find('/');
      ASSERT_NE(slash, std::string::npos) << contact;
      EXPECT_GT(slash, 0u);
      EXPECT_LT(slash + 1, contact.size());
    }
    else
    {
      EXPECT_EQ(at, std::string::npos) << line;
    }
  }
  EXPECT_EQ(rcutils_logging_set_logger_level(logger.c_str(), RCUTILS_LOG_SEVERITY_INFO), RCUTILS_RET_OK);
  rcutils_logging_set_output_handler(previous);
}

// A joint target that is not a number rejects the whole batch, as a target of
// the wrong length does, before any worker is warmed or any attempt made.
TEST_F(PlannerGates, NonFiniteJointTargetRejectsTheBatch)
{
  const std::vector<double> ready = readyPosture();
  for (const double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
  {
    for (bool precheck : { true, false })
    {
      Config config;
      config.enable_goal_precheck = precheck;
      std::string trace = "untouched";
      const auto ranked =
          g_planner->planToJointTargetsRanked({ ready, with(ready, 3, bad) }, nullptr, config, Goal(), &trace);
      EXPECT_TRUE(ranked.all_results.empty());
      EXPECT_EQ(ranked.stats.total_attempts, 0u);
      EXPECT_EQ(trace, "untouched");
    }
  }
  EXPECT_FALSE(g_planner->warmedUp());
}
