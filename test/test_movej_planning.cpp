// MoveJWithObstacle plans its joint move around an obstacle: in the planning
// benchmarks' cluttered scene (a blocker on the straight joint path from
// START to GOAL, the scene's boxes added through the node's own service, the
// octomap from the obstacle cloud), the goal succeeds, and the trajectory the
// node planned and handed to the controller passes a dense check of its own
// against the same boxes, starts where the arm was and ends at the target.
// What the controller receives plays, as it plays it, within the arm's limits
// and the profile's, on the path that was checked, from rest to rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluttered_node_peers.hpp"
#include "heard_stages.hpp"
#include "parallel_plan_path_check.hpp"
#include "test_cubic_spline_timing_checker.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;

// The node's execution lock, held as another motion would hold it, its
// pre-send check switch, and what its own scene holds.
struct MoveGroupMasterTestAccess
{
  static std::mutex& executionMutex(MoveGroupMaster& node) { return node.execution_mutex_; }
  /// The switch, and how old a look that found move_group's scene holding
  /// the node's may be for the switch to count.
  static void setPreExecutionVerify(MoveGroupMaster& node, bool on, double scene_agreement_max_age_sec)
  {
    node.movj_defaults_.pre_execution_path_verify = on;
    node.movj_defaults_.scene_agreement_max_age_sec = scene_agreement_max_age_sec;
  }
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
  static bool sceneHolds(MoveGroupMaster& node, const std::string& id)
  {
    const auto scene = node.monitor_->getPlanningSceneCopy();
    return scene && scene->getWorld()->hasObject(id);
  }
};

namespace
{
node_peers::ClutteredPeers* g_peers = nullptr;

trajectory_msgs::msg::JointTrajectory straightLine(const std::vector<std::string>& names,
                                                   const std::vector<double>& from, const std::vector<double>& to)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = names;
  for (const auto& q : { from, to })
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = q;
    t.points.push_back(p);
  }
  return t;
}

/// A goal seen to have reached a stage of its run.
struct SentGoal
{
  rclcpp_action::ClientGoalHandle<MoveJ>::SharedPtr handle;
  std::shared_future<rclcpp_action::ClientGoalHandle<MoveJ>::WrappedResult> result;
  std::string ended_with;  ///< without a handle: how the last goal sent ended
};
}  // namespace

class MoveJPlanning : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    g_peers = new node_peers::ClutteredPeers();
    auto overrides = g_peers->params;
    overrides.emplace_back("movj_with_obstacle.wait_server_timeout_sec", 5.0);
    overrides.emplace_back("movj_with_obstacle.result_timeout_sec", 60.0);
    // A second profile with the worker check off: the node's own verification
    // of the joint move then runs before the send.
    // And two at the arm's full speed, checked by the workers and by the node.
    overrides.emplace_back("movj_with_obstacle.profile_names",
                           std::vector<std::string>{ "normal", "checked", "full", "full_checked", "unit_step" });
    overrides.emplace_back("movj_with_obstacle.profiles.checked.post_path_verify_enabled", false);
    overrides.emplace_back("movj_with_obstacle.profiles.checked.planning_time", 2.0);
    for (const std::string full : { "full", "full_checked" })
    {
      overrides.emplace_back("movj_with_obstacle.profiles." + full + ".velocity_scaling", 1.0);
      overrides.emplace_back("movj_with_obstacle.profiles." + full + ".acceleration_scaling", 1.0);
      overrides.emplace_back("movj_with_obstacle.profiles." + full + ".planning_time", 2.0);
    }
    overrides.emplace_back("movj_with_obstacle.profiles.full_checked.post_path_verify_enabled", false);
    // A step of 0: the path check samples at its floor of 1e-6 rad.
    overrides.emplace_back("movj_with_obstacle.profiles.unit_step.path_check_max_joint_step_rad", 0.0);
    overrides.emplace_back("movj_with_obstacle.profiles.unit_step.planning_time", 2.0);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    ASSERT_TRUE(g_peers->clutter());
    client_ = rclcpp_action::create_client<MoveJ>(g_peers->client, "/zek/movj_with_obstacle_action");
    heard_ = std::make_unique<heard_stages::Log<MoveJ>>(g_peers->client, "/zek/movj_with_obstacle_action");
    ASSERT_TRUE(client_->wait_for_action_server(20s));
    // Planning waits for the scene to hold the obstacle cloud's octomap: a
    // short move near the start tells when it does.
    auto near = arm_scene::START;
    near[0] += 0.1;
    for (int i = 0; i < 100; ++i)
    {
      std::this_thread::sleep_for(300ms);
      const auto probe = moveJ(near, "normal");
      if (probe && probe->success)
        break;
    }
  }

  void SetUp() override
  {
    g_peers->robot->arm()->setPositions(arm_scene::START);
  }

  static void TearDownTestSuite()
  {
    client_.reset();
    heard_.reset();
    if (master_)
      master_->teardown();
    master_.reset();
    delete g_peers;
    g_peers = nullptr;
  }

  static std::shared_ptr<const MoveJ::Result> moveJ(const std::vector<double>& q, const std::string& profile)
  {
    MoveJ::Goal goal;
    goal.joint_names = g_peers->robot->arm()->jointNames();
    goal.target_positions_rad = q;
    goal.profile = profile;
    auto handle_future = client_->async_send_goal(goal);
    if (handle_future.wait_for(60s) != std::future_status::ready)
      return nullptr;
    auto handle = handle_future.get();
    if (!handle)
      return nullptr;
    auto result_future = client_->async_get_result(handle);
    if (result_future.wait_for(120s) != std::future_status::ready)
      return nullptr;
    return result_future.get().result;
  }

  /// Sends START -> GOAL and returns once the node's feedback reaches
  /// `stage`. A goal that ends unplanned first is sent again: the planner's
  /// path is random, and the node's own check of the move as played refuses
  /// one that passes too close to the blocker. No handle when no goal
  /// reached the stage; `ended_with` then says why.
  static SentGoal sendUntilStage(const std::string& stage, const std::string& profile)
  {
    SentGoal out;
    MoveJ::Goal goal;
    goal.joint_names = g_peers->robot->arm()->jointNames();
    goal.target_positions_rad = arm_scene::GOAL;
    goal.profile = profile;
    constexpr int kTries = 5;
    for (int attempt = 1; attempt <= kTries; ++attempt)
    {
      auto handle_future = client_->async_send_goal(goal);
      if (handle_future.wait_for(60s) != std::future_status::ready)
      {
        out.ended_with = "no answer to the goal";
        return out;
      }
      const auto handle = handle_future.get();
      if (!handle)
      {
        out.ended_with = "goal refused";
        return out;
      }
      const auto result = client_->async_get_result(handle);
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < until)
      {
        if (heard_->waitFor(handle->get_goal_id(), stage, 20ms))
        {
          out.handle = handle;
          out.result = result;
          return out;
        }
        if (result.wait_for(0s) == std::future_status::ready)
          break;
      }
      if (result.wait_for(0s) != std::future_status::ready)
      {
        out.ended_with = "the goal neither reached \"" + stage + "\" nor ended";
        return out;
      }
      const auto ended = result.get();
      out.ended_with = "attempt " + std::to_string(attempt) + " ended before \"" + stage + "\": " +
                       (ended.result ? ended.result->message : std::string("no result"));
      if (!ended.result || ended.result->planned)
        return out;
    }
    return out;
  }

  /// Waits until the node sees the arm at START (set by the test).
  static void seenAtStart()
  {
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto off = [] {
      const auto q = MoveGroupMasterTestAccess::monitoredJoints(*master_);
      double d = q.size() == arm_scene::START.size() ? 0.0 : 1.0;
      for (size_t j = 0; j < q.size() && j < arm_scene::START.size(); ++j)
        d = std::max(d, std::abs(q[j] - arm_scene::START[j]));
      return d;
    };
    while (off() > 1e-9 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_LE(off(), 1e-9) << "the node never saw the arm at START";
  }

  static bool armStill()
  {
    const auto before = g_peers->robot->arm()->positions();
    std::this_thread::sleep_for(500ms);
    const auto after = g_peers->robot->arm()->positions();
    for (size_t j = 0; j < before.size(); ++j)
      if (std::abs(before[j] - arm_scene::START[j]) > 0.01 || before[j] != after[j])
        return false;
    return true;
  }

  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp_action::Client<MoveJ>::SharedPtr client_;
  static inline std::unique_ptr<heard_stages::Log<MoveJ>> heard_;
};

TEST_F(MoveJPlanning, PlansAroundTheBlockerAndEndsAtTheTarget)
{
  const auto model = g_peers->model();
  const auto names = g_peers->robot->arm()->jointNames();
  // The reference scene holds the same boxes as the node's: the straight move collides in it.
  const auto scene = arm_scene::clutteredScene(model);
  std::string where;
  ASSERT_FALSE(parallel_plan_test::pathDenselyFree(*scene, straightLine(names, arm_scene::START, arm_scene::GOAL),
                                                   where))
      << "the blocker must stand on the straight path";

  for (const std::string profile : { "normal", "checked" })
  {
    SCOPED_TRACE(profile);
    g_peers->robot->arm()->setPositions(arm_scene::START);
    const size_t sent_before = g_peers->robot->followJointTrajectory()->received().size();
    seenAtStart();
    const auto result = moveJ(arm_scene::GOAL, profile);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->success) << result->message << " " << result->debug_json;
    EXPECT_TRUE(result->planned);
    EXPECT_TRUE(result->executed);
    EXPECT_EQ(result->error_code, 1);

    const auto& planned = result->planned_trajectory.joint_trajectory;
    ASSERT_GE(planned.points.size(), 2u);
    EXPECT_TRUE(parallel_plan_test::pathDenselyFree(*scene, planned, where)) << "planned path: " << where;
    // Starts where the arm was, ends at the target in every joint.
    const auto group_order = model->getJointModelGroup("xm_group")->getVariableNames();
    for (size_t j = 0; j < group_order.size(); ++j)
    {
      const size_t k =
          std::find(planned.joint_names.begin(), planned.joint_names.end(), group_order[j]) - planned.joint_names.begin();
      ASSERT_LT(k, planned.joint_names.size());
      EXPECT_NEAR(planned.points.front().positions[k], arm_scene::START[j], 0.03);
      EXPECT_NEAR(planned.points.back().positions[k], arm_scene::GOAL[j], 0.005);
    }
    // What the controller received is that path, and it brought the arm to the target.
    const auto received = g_peers->robot->followJointTrajectory()->received();
    ASSERT_EQ(received.size(), sent_before + 1);
    const auto& sent = received.back().goal.trajectory;
    EXPECT_TRUE(parallel_plan_test::pathDenselyFree(*scene, sent, where)) << "sent path: " << where;
    const auto at = g_peers->robot->arm()->positions();
    for (size_t j = 0; j < at.size(); ++j)
      EXPECT_NEAR(at[j], arm_scene::GOAL[j], 0.01);

    // The node's own check ran before the send: with "checked" because the
    // workers did not check, with "normal" because the detour bends between
    // the samples the workers checked along straight segments.
    const auto debug = nlohmann::json::parse(result->debug_json);
    SCOPED_TRACE(result->debug_json);
    EXPECT_GT(debug.at("sampled_states").get<int>(), static_cast<int>(planned.points.size()));
    EXPECT_LE(debug.at("final_error_rad").get<double>(), 0.03);
  }
}

// A profile whose path-check step is 0 samples at the floor of 1e-6 rad, more
// states than a check may take for a real move: the refusal names the
// profile's setting and a value that checks the path, and nothing is sent.
TEST_F(MoveJPlanning, AStepTooFineForThePathNamesItsSetting)
{
  const size_t sent_before = g_peers->robot->followJointTrajectory()->received().size();
  seenAtStart();
  const auto result = moveJ(arm_scene::GOAL, "unit_step");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_FALSE(result->executed);
  const std::string setting = "movj_with_obstacle.profiles.unit_step.path_check_max_joint_step_rad is 0 (the path "
                              "check samples every 1e-06 rad); a value of at least ";
  const auto at = result->message.find(setting);
  ASSERT_NE(at, std::string::npos) << result->message;
  EXPECT_EQ(result->message.rfind("too many samples at segment ", 0), 0u) << result->message;
  const double needed = std::stod(result->message.substr(at + setting.size()));
  EXPECT_GT(needed, 1e-6);
  EXPECT_LT(needed, 0.02) << "the default step would not check the path either";
  EXPECT_EQ(g_peers->robot->followJointTrajectory()->received().size(), sent_before);
}

// A cancel while the move is being planned (or, on a fast machine, already
// sent) ends the goal canceled and leaves the arm standing.
TEST_F(MoveJPlanning, CancelDuringPlanningEndsCanceledAndTheArmStands)
{
  seenAtStart();
  const auto planning = sendUntilStage("planning", "");
  ASSERT_TRUE(planning.handle) << planning.ended_with;
  client_->async_cancel_goal(planning.handle);
  auto result_future = planning.result;
  ASSERT_EQ(result_future.wait_for(120s), std::future_status::ready);
  const auto wrapped = result_future.get();
  EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::CANCELED) << wrapped.result->message;
  EXPECT_FALSE(wrapped.result->success);
  // Still at START or stopped on the way: no joint moves any more.
  const auto before = g_peers->robot->arm()->positions();
  std::this_thread::sleep_for(500ms);
  const auto after = g_peers->robot->arm()->positions();
  for (size_t j = 0; j < before.size(); ++j)
    EXPECT_EQ(before[j], after[j]);
}

// A goal canceled while another motion holds the arm ends canceled, and the
// controller never hears of it.
TEST_F(MoveJPlanning, CanceledWhileWaitingForTheArmNeverReachesTheController)
{
  seenAtStart();
  const size_t sent_before = g_peers->robot->followJointTrajectory()->received().size();
  std::unique_lock<std::mutex> arm(MoveGroupMasterTestAccess::executionMutex(*master_));
  const auto held = sendUntilStage("executing_controller_goal", "normal");
  ASSERT_TRUE(held.handle) << held.ended_with;
  client_->async_cancel_goal(held.handle);
  ASSERT_EQ(held.result.wait_for(60s), std::future_status::ready) << "the cancel must not wait for the arm";
  arm.unlock();
  const auto wrapped = held.result.get();
  EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::CANCELED) << wrapped.result->message;
  EXPECT_FALSE(wrapped.result->success);
  EXPECT_FALSE(wrapped.result->executed);
  EXPECT_EQ(wrapped.result->message, "canceled before execution");
  EXPECT_EQ(wrapped.result->result_code_name, "CANCELED");
  EXPECT_TRUE(armStill());
  EXPECT_EQ(g_peers->robot->followJointTrajectory()->received().size(), sent_before);
}

// The node's second scene check right before the send: a box that appears at
// the target while the planned move waits for the arm stops the move when the
// check is on, and is not looked for when it is off and move_group's scene
// holds the node's. (The box goes to both scenes; here any look counts,
// however old, so that a slow machine's late looks cannot turn the check on.)
TEST_F(MoveJPlanning, PreSendCheckStopsAPathTheSceneNowBlocks)
{
  const Eigen::Vector3d at_goal = arm_scene::flangeAt(g_peers->model(), arm_scene::GOAL);
  struct SwitchOff
  {
    double max_age_sec;
    ~SwitchOff() { MoveGroupMasterTestAccess::setPreExecutionVerify(*master_, false, max_age_sec); }
  } switch_off{ master_->movjDefaults().scene_agreement_max_age_sec };
  for (const bool check : { true, false })
  {
    SCOPED_TRACE(check ? "check on" : "check off");
    g_peers->robot->arm()->setPositions(arm_scene::START);
    MoveGroupMasterTestAccess::setPreExecutionVerify(*master_, check, std::numeric_limits<double>::infinity());
    seenAtStart();
    const size_t sent_before = g_peers->robot->followJointTrajectory()->received().size();
    std::unique_lock<std::mutex> arm(MoveGroupMasterTestAccess::executionMutex(*master_));
    const auto held = sendUntilStage("executing_controller_goal", "normal");
    ASSERT_TRUE(held.handle) << held.ended_with;
    ASSERT_TRUE(g_peers->addBox("late_crate", 0.15, 0.15, 0.15, at_goal.x(), at_goal.y(), at_goal.z()));
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i)
    {
      seen = MoveGroupMasterTestAccess::sceneHolds(*master_, "late_crate");
      if (!seen)
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(seen) << "the node's scene never showed the new box";
    arm.unlock();
    ASSERT_EQ(held.result.wait_for(120s), std::future_status::ready);
    const auto wrapped = held.result.get();
    const auto debug = nlohmann::json::parse(wrapped.result->debug_json);
    SCOPED_TRACE(wrapped.result->debug_json);
    const auto& verify = debug.at("pre_execution_verify");
    if (check)
    {
      EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::ABORTED);
      EXPECT_EQ(wrapped.result->message.rfind("pre-execution path verify failed: trajectory sample is in collision", 0),
                0u)
          << wrapped.result->message;
      EXPECT_TRUE(wrapped.result->planned);
      EXPECT_FALSE(wrapped.result->executed);
      EXPECT_EQ(wrapped.result->sent_points, 0);
      EXPECT_EQ(wrapped.result->result_code_name, "ABORTED");
      EXPECT_EQ(verify.at("enabled"), true);
      EXPECT_EQ(verify.at("success"), false);
      EXPECT_TRUE(armStill());
      EXPECT_EQ(g_peers->robot->followJointTrajectory()->received().size(), sent_before);
    }
    else
    {
      // Unchecked, the planned move goes to the (simulated, unobstructed) arm.
      EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::SUCCEEDED) << wrapped.result->message;
      EXPECT_EQ(verify.at("skipped"), true);
      EXPECT_EQ(verify.at("message"), "disabled by movj_with_obstacle.pre_execution_path_verify");
      EXPECT_EQ(g_peers->robot->followJointTrajectory()->received().size(), sent_before + 1);
    }
    ASSERT_TRUE(g_peers->removeBox("late_crate"));
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i)
    {
      gone = !MoveGroupMasterTestAccess::sceneHolds(*master_, "late_crate");
      if (!gone)
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << "the box never left the node's scene";
  }
}

// What the controller plays of a joint move, sampled densely as it plays it
// (a quintic between points that carry accelerations): at full scaling and at
// the default 0.6, one joint and all six, around the blocker too. It keeps
// the arm's limits and the profile's scaled ones, each joint stays between the
// two points of every interval (up to what a motion within those limits
// swings past them where it turns inside one), within the URDF bounds, on a
// path that is free in the reference scene, and it ends at rest.
TEST_F(MoveJPlanning, SentMovePlaysWithinTheLimitsOnTheCheckedPath)
{
  const auto model = g_peers->model();
  const auto scene = arm_scene::clutteredScene(model);
  struct Case
  {
    std::string profile;
    double scaling;
    std::string move;
    std::vector<double> target;
  };
  auto one_joint = arm_scene::START;
  one_joint[0] = -2.6;
  const std::vector<double> six_joints{ -0.5, 0.0, 1.6, 0.8, 0.5, 1.2 };
  const std::vector<Case> cases{
    { "full", 1.0, "xm_joint1 alone", one_joint },      { "normal", 0.6, "xm_joint1 alone", one_joint },
    { "full", 1.0, "six joints", six_joints },          { "normal", 0.6, "six joints", six_joints },
    { "full_checked", 1.0, "around the blocker", arm_scene::GOAL },
    { "checked", 0.6, "around the blocker", arm_scene::GOAL },
    { "full", 1.0, "around the blocker", arm_scene::GOAL },
    { "normal", 0.6, "around the blocker", arm_scene::GOAL },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.profile + ", " + c.move);
    g_peers->robot->arm()->setPositions(arm_scene::START);
    seenAtStart();
    const size_t sent_before = g_peers->robot->followJointTrajectory()->received().size();
    // The planner's path is random: the node's own check of a move as it is
    // played may refuse one that passes close to the blocker, and sends
    // nothing. Such a case is planned again.
    std::shared_ptr<const MoveJ::Result> result;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
      result = moveJ(c.target, c.profile);
      ASSERT_TRUE(result);
      if (result->success || result->message.rfind("trajectory sample is in collision", 0) != 0)
        break;
      EXPECT_FALSE(result->executed);
      ASSERT_EQ(g_peers->robot->followJointTrajectory()->received().size(), sent_before) << "a refused move was sent";
      ASSERT_TRUE(armStill());
    }
    ASSERT_TRUE(result->success) << result->message << " " << result->debug_json;
    const auto received = g_peers->robot->followJointTrajectory()->received();
    ASSERT_EQ(received.size(), sent_before + 1);
    const auto& sent = received.back().goal.trajectory;
    ASSERT_GE(sent.points.size(), 2u);
    // What the node reports, and checked before the send when its profile
    // says so, is what went to the controller.
    EXPECT_EQ(result->executed_trajectory, sent);

    std::vector<double> velocity, acceleration;
    for (const auto& name : sent.joint_names)
    {
      const auto& bounds = model->getVariableBounds(name);
      ASSERT_TRUE(bounds.velocity_bounded_ && bounds.acceleration_bounded_) << name;
      velocity.push_back(bounds.max_velocity_);
      acceleration.push_back(bounds.max_acceleration_);
    }
    const size_t n = sent.points.size();
    const auto raw = timing_test::playedRatios(sent, 0, n, velocity, acceleration);
    const auto scaled = timing_test::playedRatios(sent, 0, n, timing_test::scaledLimits(velocity, c.scaling),
                                                  timing_test::scaledLimits(acceleration, c.scaling));
    const auto path = timing_test::playedPath(sent, 0, n, model, "link6", 400, 40);
    const auto where = [&](const auto& r) {
      return sent.joint_names.at(r.worst_joint) + " between points " + std::to_string(r.worst_interval) + " and " +
             std::to_string(r.worst_interval + 1) + " of " + std::to_string(n);
    };
    EXPECT_LE(raw.worst(), 1.0) << where(raw);
    EXPECT_LE(scaled.worst(), 1.0) << where(scaled);
    // Each joint plays within its two end positions in every interval: the
    // straight segments the path check sampled.
    EXPECT_LE(path.joint, timing_test::kPathSlack) << where(path) << ": " << path.joint << " rad";
    // The workers sample the straight segments between the points; a move
    // played off them is checked by the node as it is played.
    const auto debug = nlohmann::json::parse(result->debug_json);
    if (path.off_segment > 1e-6)
    {
      EXPECT_GT(debug.value("sampled_states", 0), static_cast<int>(n))
          << "played off the segments by " << path.off_segment << " rad, unchecked";
    }
    std::printf("[ figures ] %s, %s: raw %.3f scaled %.3f joint %.4f rad off segment %.4f rad link6 %.2f mm\n",
                c.profile.c_str(), c.move.c_str(), raw.worst(), scaled.worst(), path.joint, path.off_segment,
                path.link_mm);
    EXPECT_LE(path.bound_excess, 0.0);
    EXPECT_TRUE(timing_test::atRest(sent.points.front()));
    EXPECT_TRUE(timing_test::atRest(sent.points.back()));
    std::string collision;
    EXPECT_TRUE(parallel_plan_test::pathDenselyFree(*scene, sent, collision)) << "sent path: " << collision;
    // And the arm got there.
    const auto at = g_peers->robot->arm()->positions();
    for (size_t j = 0; j < at.size(); ++j)
      EXPECT_NEAR(at[j], c.target[j], 0.01);
  }
}
