// Trajectory execution against the simulated arm controllers, in one process
// with move_group: both ExecuteJointTrajectory backends (FollowJoints, and
// FollowJointTrajectory after cubic or quintic retiming with the force YAML
// in the header), their feedback and results, every scripted controller
// fault ending in bounded time, cancels that stop the arm, one motion at a
// time on the arm, bad input that never reaches the controller, and the
// smoothing service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "arm_master_fixture.hpp"
#include "controller_send.hpp"
#include "log_capture.hpp"
#include "joint_motion.hpp"
#include "move_group_master_force.hpp"
#include "stage_sequence.hpp"
#include "wait_until.hpp"
#include "test_cubic_spline_timing_checker.hpp"
#include "moveit_msgs/msg/display_trajectory.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using zek_sim::ActionScript;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using Smooth = MoveGroupMaster::SmoothJointTrajectory;

// What the node knows of the arm and of the goals waiting for it.
struct MoveGroupMasterTestAccess
{
  static size_t armWaiters(MoveGroupMaster& node) { return node.execution_turns_->waiting(); }
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
  static std::chrono::steady_clock::time_point lastJointStateReceived(MoveGroupMaster& node)
  {
    return node.monitor_->getLastJointStateReceivedTime();
  }
  static bool jointStateReceived(MoveGroupMaster& node)
  {
    return node.monitor_ &&
           node.monitor_->getLastJointStateReceivedTime() != std::chrono::steady_clock::time_point();
  }
  static std::chrono::steady_clock::time_point lastAdvancingJointState(MoveGroupMaster& node)
  {
    return node.monitor_->getLastJointStateAdvancedTime();
  }
  static double moveJStateAgeLimit(MoveGroupMaster& node) { return node.movj_defaults_.max_start_state_age_sec; }
  /// What the node would say of the messages it dropped for lacking group joints since `since`.
  static std::string incompleteJointStates(MoveGroupMaster& node, std::chrono::steady_clock::time_point since)
  {
    return node.monitor_->incompleteJointStatesNote(since);
  }
  static bool armReadyForMotion(MoveGroupMaster& node, const std::vector<double>& first, double tolerance,
                                std::string& message)
  {
    return node._armReadyForMotion({}, first, tolerance, message);
  }
};

namespace
{
constexpr auto kWait = 60s;  // generous: only a hang should ever reach it

using joint_motion::maxDiff;
using joint_motion::secs;

struct GoalRun
{
  bool accepted = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::shared_ptr<const Execute::Result> result;
  std::vector<std::string> stages;
  std::chrono::steady_clock::duration took{};
};

/// Feedback stages a client records as they come.
struct StageLog
{
  std::shared_ptr<std::vector<std::string>> stages = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  template <typename FeedbackT>
  auto recorder() const
  {
    return [stages = stages, mutex = mutex](auto, const std::shared_ptr<const FeedbackT> f) {
      std::lock_guard<std::mutex> lock(*mutex);
      stages->push_back(f->stage);
    };
  }

  /// What came so far; once `final_stage` (when given) has come, which the
  /// caller expects as the goal published it before it ended.
  std::vector<std::string> take(const std::string& final_stage) const
  {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true)
    {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        if (final_stage.empty() || std::find(stages->begin(), stages->end(), final_stage) != stages->end() ||
            std::chrono::steady_clock::now() >= deadline)
          return *stages;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
};

bool waitUntil(const std::function<bool()>& done)
{
  return test_wait::until(done, kWait);
}

bool contains(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}
}  // namespace

class Execution : public work_cell::ArmMasterTest<Execution>
{
public:
  static constexpr const char* kClientName = "execution_client";

protected:
  /// Starts the node with short controller time-outs on top of `extra`.
  void startMaster(std::vector<rclcpp::Parameter> extra = {})
  {
    std::vector<rclcpp::Parameter> overrides;
    overrides.emplace_back("execute_joint_trajectory.wait_server_timeout_sec", 2.0);
    overrides.emplace_back("execute_joint_trajectory.result_timeout_sec", 20.0);
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    startNode(overrides);
    execute_ = rclcpp_action::create_client<Execute>(client_, "/zek/execute_joint_trajectory_action");
    ASSERT_TRUE(execute_->wait_for_action_server(20s));
  }

  /// Puts the arm at `q` and waits until the node sees it there: a joint
  /// state sampled before the arm was put may still be on its way, and a
  /// motion's start is checked against what the node sees.
  void placeArm(const std::vector<double>& q)
  {
    robot_->arm()->setPositions(q);
    ASSERT_TRUE(waitUntil([&] {
      return MoveGroupMasterTestAccess::jointStateReceived(*master_) &&
             maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), q) < 1e-9;
    })) << "the node never saw the arm where it was put";
  }

  /// From home, joint 0 (and a little of joint 2) moving over `seconds`, with
  /// `n` points, in the group's order unless names are given.
  static trajectory_msgs::msg::JointTrajectory motion(size_t n, double seconds, double amplitude = 0.3)
  {
    return joint_motion::sweep(robot_->arm()->jointNames(), n, seconds, amplitude);
  }

  /// Sends a goal and waits for its end, recording the feedback stages (up
  /// to `final_stage`, when given, which the goal publishes before it ends).
  GoalRun run(const trajectory_msgs::msg::JointTrajectory& trajectory,
              std::function<void(const std::shared_ptr<rclcpp_action::ClientGoalHandle<Execute>>&)> while_running = {},
              const std::string& final_stage = "")
  {
    GoalRun out;
    StageLog log;
    rclcpp_action::Client<Execute>::SendGoalOptions options;
    options.feedback_callback = log.recorder<Execute::Feedback>();
    Execute::Goal goal;
    goal.trajectory.joint_trajectory = trajectory;
    const auto start = std::chrono::steady_clock::now();
    auto handle_future = execute_->async_send_goal(goal, options);
    if (handle_future.wait_for(kWait) != std::future_status::ready)
      return out;
    auto handle = handle_future.get();
    if (!handle)
      return out;
    out.accepted = true;
    auto result_future = execute_->async_get_result(handle);
    if (while_running)
      while_running(handle);
    if (result_future.wait_for(kWait) != std::future_status::ready)
      return out;
    const auto wrapped = result_future.get();
    out.took = std::chrono::steady_clock::now() - start;
    out.code = wrapped.code;
    out.result = wrapped.result;
    out.stages = log.take(final_stage);
    return out;
  }

  /// True when the arm did not move over `span`.
  static bool armStill(std::chrono::milliseconds span = 400ms)
  {
    const auto before = robot_->arm()->positions();
    std::this_thread::sleep_for(span);
    return maxDiff(before, robot_->arm()->positions()) < 1e-12;
  }

  rclcpp_action::Client<Execute>::SharedPtr execute_;
};

// ---------------------------------------------------------------------------
// FollowJoints backend
// ---------------------------------------------------------------------------

TEST_F(Execution, FollowJointsRunsReorderedPointsAndReportsTheController)
{
  startMaster();
  auto trajectory = motion(5, 1.0);
  // Names in another order than the group: the controller gets group order.
  std::swap(trajectory.joint_names[0], trajectory.joint_names[5]);
  for (auto& p : trajectory.points)
    std::swap(p.positions[0], p.positions[5]);
  const size_t before = fj()->received().size();
  const auto run = this->run(trajectory, {}, "succeeded");
  ASSERT_TRUE(run.accepted);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_TRUE(run.result->success);
  EXPECT_EQ(run.result->result_code, 4);
  EXPECT_EQ(run.result->result_code_name, "SUCCEEDED");
  EXPECT_EQ(run.result->controller_error_code, 0);
  EXPECT_EQ(run.result->message, "action result: SUCCEEDED, result=0, message=");
  EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(
      run.stages, { "preparing_execution", "executing_follow_joints", "succeeded" }));
  const auto records = fj()->received();
  ASSERT_EQ(records.size(), before + 1);
  const auto& sent = records.back().goal;
  ASSERT_EQ(sent.points.size(), 5u);
  EXPECT_NEAR(sent.points.back().positions[0], home()[0] + 0.3, 1e-12);
  EXPECT_LT(maxDiff(robot_->arm()->positions(), sent.points.back().positions), 1e-6);
}

TEST_F(Execution, FollowJointsBadInputNeverReachesTheController)
{
  startMaster();
  const size_t before = fj()->received().size();
  struct Case
  {
    std::string what;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
    { "missing joint", [](auto& t) { t.joint_names[3] = "elbow_of_another_arm"; },
      "trajectory is missing joint name: " + robot_->arm()->jointNames()[3] },
    { "extra joint", [](auto& t) { t.joint_names.push_back("extra"); for (auto& p : t.points) p.positions.push_back(0); },
      "trajectory point 0 has 7 positions, expected 6" },
    { "short point", [](auto& t) { t.points[2].positions.pop_back(); },
      "trajectory point 2 has 5 positions, expected 6" },
    { "NaN position", [](auto& t) { t.points[1].positions[4] = std::nan(""); },
      "trajectory point 1 has a non-finite position" },
    { "time backwards", [](auto& t) { t.points[3].time_from_start = secs(0.1); },
      "trajectory point 3 time_from_start goes backwards or is malformed" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto trajectory = motion(5, 1.0);
    c.spoil(trajectory);
    const auto run = this->run(trajectory);
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(run.result->message, c.message);
    EXPECT_EQ(run.result->result_code, 6);
    EXPECT_EQ(run.result->controller_error_code, -1);
  }
  // An empty trajectory is refused at the door.
  EXPECT_FALSE(run(trajectory_msgs::msg::JointTrajectory()).accepted);
  EXPECT_EQ(fj()->received().size(), before);
}

TEST_F(Execution, FollowJointsControllerFaultsEndInBoundedTime)
{
  startMaster({ rclcpp::Parameter("execute_joint_trajectory.result_timeout_sec", 1.5) });
  struct Case
  {
    std::string what;
    ActionScript script;
    std::string message_start;
    int result_code;
    int controller_code;
    std::string sim_outcome;  ///< how the simulated controller ended the goal
  };
  ActionScript reject;
  reject.outcome = ActionScript::Outcome::REJECT;
  ActionScript abort;
  abort.outcome = ActionScript::Outcome::ABORT;
  abort.result_code = -2;
  abort.result_text = "joint 3 overheated";
  ActionScript coded;
  coded.result_code = 3;
  coded.result_text = "finished with a warning";
  ActionScript stuck;
  stuck.outcome = ActionScript::Outcome::NEVER_FINISH;
  ActionScript slow;
  slow.accept_delay = 3500ms;  // beyond the 2 s server time-out that bounds acceptance here
  ActionScript deaf = stuck;
  deaf.ignore_cancel = true;
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  const std::vector<Case> cases = {
    { "rejects", reject, "action goal rejected", 0, -1, "rejected" },
    { "aborts", abort, "action result: ABORTED, result=-2, message=joint 3 overheated", 6, -2, "aborted" },
    { "succeeds with a code", coded, "action result: SUCCEEDED, result=3, message=finished with a warning", 4, 3,
      "succeeded" },
    { "never finishes", stuck, "timeout waiting for action result; cancel requested", 0, -1, "canceled" },
    // A goal accepted after the node gave up is stopped at once, never left running.
    { "accepts too late", slow, "timeout waiting for action goal response", 0, -1, "canceled" },
    { "never answers", silent, "timeout waiting for action goal response", 0, -1, "" },
    { "ignores cancel", deaf, "timeout waiting for action result; cancel requested; controller did not confirm", 0, -1,
      "" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(placeArm(home()));
    fj()->setScript(c.script);
    const size_t before = fj()->received().size();
    const auto run = this->run(motion(4, 0.6));
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(run.result->message.rfind(c.message_start, 0), 0u) << run.result->message;
    EXPECT_EQ(run.result->result_code, c.result_code);
    EXPECT_EQ(run.result->controller_error_code, c.controller_code);
    EXPECT_LT(run.took, 30s);
    if (!c.sim_outcome.empty())
    {
      ASSERT_TRUE(fj()->waitForGoals(before + 1, 20s));
      EXPECT_EQ(fj()->received().back().outcome, c.sim_outcome);
    }
    fj()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }
}

TEST_F(Execution, CancelStopsTheArmOnEitherBackend)
{
  for (const std::string mode : { "follow_joints", "follow_joint_trajectory" })
  {
    SCOPED_TRACE(mode);
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", mode) });
    ASSERT_NO_FATAL_FAILURE(placeArm(home()));
    const auto run = this->run(motion(6, 8.0, 0.8), [this](const auto& handle) {
      // Cancel once the arm is on its way.
      const auto start = robot_->arm()->positions();
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (maxDiff(start, robot_->arm()->positions()) < 0.01 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      execute_->async_cancel_goal(handle);
    }, "aborted");
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::CANCELED);
    EXPECT_EQ(run.result->result_code, 5);
    EXPECT_EQ(run.result->result_code_name, "CANCELED");
    const std::string backend = mode == "follow_joints" ? "cancel requested; backend cancel requested" :
                                                          "cancel requested; Rokae backend cancel requested";
    EXPECT_EQ(run.result->message, "cancel requested after backend execution: " + backend);
    EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(
        run.stages, { "preparing_execution", mode == "follow_joints" ? "executing_follow_joints" :
                                                                      "retiming_rokae_cubic_spline", "aborted" }));
    // The controller ended the goal before the node did: the arm has stopped.
    EXPECT_TRUE(armStill());
    EXPECT_GT(maxDiff(home(), robot_->arm()->positions()), 0.005);
    master_->teardown();
    master_.reset();
  }
}

// ---------------------------------------------------------------------------
// FollowJointTrajectory backend: retiming, the force YAML, the controller report
// ---------------------------------------------------------------------------

TEST_F(Execution, FollowJointTrajectoryAfterEitherRetimingCarriesTheForceYaml)
{
  for (const std::string algorithm : { "rokae_cubic_spline", "Quintic" })
  {
    SCOPED_TRACE(algorithm);
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", "Follow_Joint_Trajectory"),
                  rclcpp::Parameter("execute_joint_trajectory.rokae_timing_algorithm", algorithm),
                  rclcpp::Parameter("execute_joint_trajectory.rokae_cubic_spline.velocity_scaling", 1.0),
                  rclcpp::Parameter("execute_joint_trajectory.rokae_cubic_spline.acceleration_scaling", 1.0) });
    ASSERT_NO_FATAL_FAILURE(placeArm(home()));
    auto trajectory = motion(8, 0.0, 0.2);  // untimed: the node times it
    zek_master::ForceControlDefaults force;
    force.profiles["gentle"] = zek_master::Profile();
    trajectory.header.frame_id =
        zek_master::buildRampForceYaml(force, 0.5, 1.0, 5, 8, 8, { 0, 0, -1 }, zek_master::Profile());
    const size_t before = fjt()->received().size();
    const auto run = this->run(trajectory, {}, "succeeded");
    ASSERT_TRUE(run.accepted);
    ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
    EXPECT_EQ(run.result->message, "Rokae action result: SUCCEEDED, error_code=0, error_string=");
    EXPECT_EQ(run.result->controller_error_code, 0);
    EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(
        run.stages, { "preparing_execution", "retiming_rokae_cubic_spline", "succeeded" }));
    const auto records = fjt()->received();
    ASSERT_EQ(records.size(), before + 1);
    const auto& record = records.back();
    EXPECT_EQ(record.goal.trajectory.header.frame_id, trajectory.header.frame_id);
    EXPECT_EQ(record.frame_id_kind, zek_sim::FrameIdKind::FORCE);
    ASSERT_EQ(record.force_program.points.size(), 8u);
    EXPECT_TRUE(record.force_program.points[5].force_flag);
    // Retimed: the times grow and the last point is where the caller wanted to end.
    const auto& sent = record.goal.trajectory.points;
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_GT(sent.back().time_from_start.sec + sent.back().time_from_start.nanosec * 1e-9, 0.05);
    EXPECT_LT(maxDiff(robot_->arm()->positions(), trajectory.points.back().positions), 1e-6);
    master_->teardown();
    master_.reset();
  }
}

TEST_F(Execution, FollowJointTrajectoryFaultsAndBadInput)
{
  startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", "rokae_cubic_spline"),
                rclcpp::Parameter("execute_joint_trajectory.rokae_cubic_spline.velocity_scaling", 1.0),
                rclcpp::Parameter("execute_joint_trajectory.rokae_cubic_spline.acceleration_scaling", 1.0) });
  // The controller's verdicts reach the result.
  ActionScript coded;
  coded.result_code = -5;
  coded.result_text = "path tolerance violated";
  ActionScript abort;
  abort.outcome = ActionScript::Outcome::ABORT;
  abort.result_code = 0;
  for (const auto& [script, code, name, error, message] :
       std::vector<std::tuple<ActionScript, int, std::string, int, std::string>>{
           { coded, 4, "SUCCEEDED", -5, "Rokae action result: SUCCEEDED, error_code=-5, error_string=path tolerance violated" },
           { abort, 6, "ABORTED", 0, "Rokae action result: ABORTED, error_code=0, error_string=" } })
  {
    SCOPED_TRACE(message);
    ASSERT_NO_FATAL_FAILURE(placeArm(home()));
    fjt()->setScript(script);
    const auto run = this->run(motion(4, 0.0, 0.1));
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_FALSE(run.result->success);
    EXPECT_EQ(run.result->result_code, code);
    EXPECT_EQ(run.result->result_code_name, name);
    EXPECT_EQ(run.result->controller_error_code, error);
    EXPECT_EQ(run.result->message, message);
  }
  fjt()->setScript(ActionScript());

  const size_t before = fjt()->received().size();
  struct Case
  {
    std::string what;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
    { "no names", [](auto& t) { t.joint_names.clear(); }, "trajectory joint_names is empty" },
    { "short point", [](auto& t) { t.points[1].positions.pop_back(); },
      "point 1 position size does not match joint_names" },
    { "NaN position", [](auto& t) { t.points[2].positions[0] = std::nan(""); }, "point 2 has a non-finite position" },
    { "foreign joint", [](auto& t) { t.joint_names[1] = "wheel_left"; },
      "trajectory joint name is not a planning group joint: wheel_left" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto trajectory = motion(4, 0.0, 0.1);
    c.spoil(trajectory);
    const auto run = this->run(trajectory);
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(run.result->message, c.message);
    EXPECT_EQ(run.result->result_code, 6);
  }
  EXPECT_EQ(fjt()->received().size(), before);
}

TEST_F(Execution, UnknownModeOrTimingAbortsBeforeTheController)
{
  const size_t fj_before = fj()->received().size();
  const size_t fjt_before = fjt()->received().size();
  startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", " follow_joints") });
  auto run = this->run(motion(3, 0.5));
  EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_EQ(run.result->message, "unknown execute_joint_trajectory.execution_mode:  follow_joints");
  master_->teardown();
  startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", "follow_joint_trajectory"),
                rclcpp::Parameter("execute_joint_trajectory.rokae_timing_algorithm", "SPLINE") });
  run = this->run(motion(3, 0.5));
  EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_EQ(run.result->message,
            "trajectory retiming failed: unknown execute_joint_trajectory.rokae_timing_algorithm: spline");
  EXPECT_EQ(fj()->received().size(), fj_before);
  EXPECT_EQ(fjt()->received().size(), fjt_before);
}

// ---------------------------------------------------------------------------
// One motion at a time
// ---------------------------------------------------------------------------

TEST_F(Execution, GoalsSentAtOnceNeverDriveTheArmTogether)
{
  for (const std::string mode : { "follow_joints", "follow_joint_trajectory" })
  {
    SCOPED_TRACE(mode);
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", mode),
                  rclcpp::Parameter("execute_joint_trajectory.rokae_cubic_spline.velocity_scaling", 1.0),
                  rclcpp::Parameter("execute_joint_trajectory.rokae_cubic_spline.acceleration_scaling", 1.0) });
    ASSERT_NO_FATAL_FAILURE(placeArm(home()));
    const size_t fj_before = fj()->received().size();
    const size_t fjt_before = fjt()->received().size();
    // Three goals at once; the simulated controller preempts a running goal
    // when another arrives, so any overlap would show as a preempted goal.
    // Each goes out and comes back home, so each one starts where the one
    // before it left the arm.
    auto round_trip = motion(5, 0.8, 0.1);
    for (size_t i = 0; i < round_trip.points.size(); ++i)
      round_trip.points[i].positions = motion(3, 0.8, 0.1).points[i < 3 ? i : 4 - i].positions;
    std::vector<std::future<GoalRun>> runs;
    for (int i = 0; i < 3; ++i)
      runs.push_back(std::async(std::launch::async, [this, round_trip] { return run(round_trip); }));
    for (auto& f : runs)
    {
      const auto r = f.get();
      ASSERT_TRUE(r.accepted);
      EXPECT_EQ(r.code, rclcpp_action::ResultCode::SUCCEEDED) << (r.result ? r.result->message : "");
    }
    const auto fj_records = fj()->received();
    const auto fjt_records = fjt()->received();
    std::vector<std::string> outcomes;
    for (size_t i = fj_before; i < fj_records.size(); ++i)
      outcomes.push_back(fj_records[i].outcome);
    for (size_t i = fjt_before; i < fjt_records.size(); ++i)
      outcomes.push_back(fjt_records[i].outcome);
    EXPECT_EQ(outcomes, (std::vector<std::string>(3, "succeeded")));
    master_->teardown();
    master_.reset();
  }
}

TEST_F(Execution, AGoalCanceledWhileQueuedNeverMoves)
{
  startMaster();
  ASSERT_NO_FATAL_FAILURE(placeArm(home()));
  const size_t before = fj()->received().size();
  auto first = std::async(std::launch::async, [this] { return run(motion(4, 3.0, 0.3)); });
  ASSERT_TRUE(fj()->waitForGoals(before + 1, kWait, false));
  const auto second = run(motion(4, 1.0, -0.3), [this](const auto& handle) {
    // Once it waits for the arm.
    EXPECT_TRUE(waitUntil([this] { return MoveGroupMasterTestAccess::armWaiters(*master_) == 1; }));
    execute_->async_cancel_goal(handle);
  });
  EXPECT_EQ(second.code, rclcpp_action::ResultCode::CANCELED);
  EXPECT_EQ(second.result->message,
            "cancel requested after backend execution: cancel requested while waiting for another motion to finish");
  EXPECT_EQ(first.get().code, rclcpp_action::ResultCode::SUCCEEDED);
  // Only the first goal ever reached the controller.
  EXPECT_EQ(fj()->received().size(), before + 1);
}

// ---------------------------------------------------------------------------
// SmoothJointTrajectory
// ---------------------------------------------------------------------------

TEST_F(Execution, SmoothingReturnsATimedTrajectoryInGroupOrder)
{
  startMaster();
  auto client = client_->create_client<Smooth>("/zek/smooth_joint_trajectory");
  ASSERT_TRUE(client->wait_for_service(20s));
  const auto call = [&](const trajectory_msgs::msg::JointTrajectory& t) {
    auto request = std::make_shared<Smooth::Request>();
    request->trajectory = t;
    auto future = client->async_send_request(request);
    return future.wait_for(kWait) == std::future_status::ready ? future.get() : nullptr;
  };
  auto trajectory = motion(12, 2.5, 0.4);
  // Reversed names: the response still lists the group's joints in its order.
  std::reverse(trajectory.joint_names.begin(), trajectory.joint_names.end());
  for (auto& p : trajectory.points)
    std::reverse(p.positions.begin(), p.positions.end());
  auto response = call(trajectory);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->success) << response->message;
  EXPECT_EQ(response->message, "trajectory smoothing succeeded");
  EXPECT_EQ(response->input_points, 12);
  EXPECT_GT(response->output_points, 1);
  const auto& out = response->trajectory.joint_trajectory;
  EXPECT_EQ(out.joint_names, robot_->arm()->jointNames());
  ASSERT_FALSE(out.points.empty());
  EXPECT_NEAR(out.points.back().positions[0], home()[0] + 0.4, 1e-6);

  struct Case
  {
    std::string what;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
    { "no points", [](auto& t) { t.points.clear(); }, "trajectory.points is empty" },
    { "no names", [](auto& t) { t.joint_names.clear(); }, "trajectory.joint_names is empty" },
    { "short first point", [](auto& t) { t.points[0].positions.pop_back(); },
      "trajectory smoothing exception: first trajectory point position count does not match joint_names" },
    { "unknown joint", [](auto& t) { t.joint_names[0] = "antenna"; },
      "trajectory smoothing exception: joint trajectory names a joint the robot does not have: antenna" },
    { "subset of the group", [](auto& t) { t.joint_names.resize(3); for (auto& p : t.points) p.positions.resize(3); },
      "" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto t = motion(5, 1.0);
    c.spoil(t);
    const auto r = call(t);
    ASSERT_TRUE(r);
    if (c.message.empty())
      continue;  // served without harm; whatever the smoother makes of it
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->output_points, 0);
  }
}

// What the service returns is also shown: the display topic carries the
// smoothed trajectory, timed and in the group's order, not the caller's input.
TEST_F(Execution, SmoothingPublishesTheSmoothedTrajectoryForDisplay)
{
  startMaster();
  auto shown = std::make_shared<std::vector<moveit_msgs::msg::DisplayTrajectory>>();
  auto mutex = std::make_shared<std::mutex>();
  auto display = client_->create_subscription<moveit_msgs::msg::DisplayTrajectory>(
      "/zek/dp_planned_path", rclcpp::QoS(10), [shown, mutex](const moveit_msgs::msg::DisplayTrajectory& m) {
        std::lock_guard<std::mutex> lock(*mutex);
        shown->push_back(m);
      });
  auto client = client_->create_client<Smooth>("/zek/smooth_joint_trajectory");
  ASSERT_TRUE(client->wait_for_service(20s));
  auto trajectory = motion(8, 2.0, 0.4);
  std::reverse(trajectory.joint_names.begin(), trajectory.joint_names.end());
  for (auto& p : trajectory.points)
    std::reverse(p.positions.begin(), p.positions.end());
  auto request = std::make_shared<Smooth::Request>();
  request->trajectory = trajectory;
  auto future = client->async_send_request(request);
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const auto response = future.get();
  ASSERT_TRUE(response->success) << response->message;
  const auto& smoothed = response->trajectory.joint_trajectory;
  ASSERT_GT(smoothed.points.size(), 1u);

  moveit_msgs::msg::DisplayTrajectory got;
  bool received = false;
  for (int i = 0; i < 600 && !received; ++i)
  {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      if (!shown->empty())
        got = shown->back(), received = true;
    }
    if (!received)
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(received) << "nothing shown on /zek/dp_planned_path";
  ASSERT_EQ(got.trajectory.size(), 1u);
  const auto& jt = got.trajectory[0].joint_trajectory;
  EXPECT_EQ(jt.joint_names, robot_->arm()->jointNames());
  ASSERT_EQ(jt.points.size(), smoothed.points.size());
  for (size_t i = 0; i < jt.points.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(jt.points[i].positions, smoothed.points[i].positions);
    EXPECT_EQ(jt.points[i].velocities, smoothed.points[i].velocities);
    EXPECT_EQ(jt.points[i].time_from_start.sec, smoothed.points[i].time_from_start.sec);
    EXPECT_EQ(jt.points[i].time_from_start.nanosec, smoothed.points[i].time_from_start.nanosec);
  }
  EXPECT_NEAR(jt.points.back().positions[0], home()[0] + 0.4, 1e-6);
  EXPECT_GT(jt.points.back().time_from_start.sec + jt.points.back().time_from_start.nanosec * 1e-9, 0.0);

  // A refused request shows nothing: what is shown next is the following
  // good request's trajectory (the topic keeps its order).
  {
    std::lock_guard<std::mutex> lock(*mutex);
    shown->clear();
  }
  auto bad = std::make_shared<Smooth::Request>();
  bad->trajectory = motion(5, 1.0);
  bad->trajectory.joint_names[0] = "antenna";
  auto bad_future = client->async_send_request(bad);
  ASSERT_EQ(bad_future.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(bad_future.get()->success);
  auto good = std::make_shared<Smooth::Request>();
  good->trajectory = motion(6, 1.5, 0.2);
  auto good_future = client->async_send_request(good);
  ASSERT_EQ(good_future.wait_for(kWait), std::future_status::ready);
  const auto good_response = good_future.get();
  ASSERT_TRUE(good_response->success) << good_response->message;
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(*mutex);
    return !shown->empty();
  })) << "the good request's trajectory was never shown";
  std::lock_guard<std::mutex> lock(*mutex);
  ASSERT_FALSE(shown->front().trajectory.empty());
  EXPECT_EQ(shown->front().trajectory[0].joint_trajectory.points.size(),
            good_response->trajectory.joint_trajectory.points.size());
  EXPECT_EQ(shown->front().trajectory[0].joint_trajectory.points.back().positions,
            good_response->trajectory.joint_trajectory.points.back().positions);
}

// ---------------------------------------------------------------------------
// MoveJWithObstacle: what is decided before any planning
// ---------------------------------------------------------------------------

namespace
{
using MoveJ = MoveGroupMaster::MoveJWithObstacle;

struct MoveJRun
{
  bool accepted = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::shared_ptr<const MoveJ::Result> result;
  std::vector<std::string> stages;
};
}  // namespace

class MoveJWithObstacleTest : public Execution
{
protected:
  void startMoveJMaster(std::vector<rclcpp::Parameter> extra = {}, bool wait_for_joint_state = true)
  {
    extra.emplace_back("movj_with_obstacle.wait_server_timeout_sec", 2.0);
    extra.emplace_back("movj_with_obstacle.result_timeout_sec", 20.0);
    startMaster(extra);
    movj_ = rclcpp_action::create_client<MoveJ>(client_, "/zek/movj_with_obstacle_action");
    ASSERT_TRUE(movj_->wait_for_action_server(20s));
    // The node's monitor needs a joint state before it can judge a target.
    if (wait_for_joint_state)
      ASSERT_TRUE(waitUntil([this] { return MoveGroupMasterTestAccess::jointStateReceived(*master_); }));
  }

  MoveJRun moveJ(const MoveJ::Goal& goal,
                 std::function<void(const std::shared_ptr<rclcpp_action::ClientGoalHandle<MoveJ>>&)> while_running = {},
                 const std::string& final_stage = "")
  {
    MoveJRun out;
    StageLog log;
    rclcpp_action::Client<MoveJ>::SendGoalOptions options;
    options.feedback_callback = log.recorder<MoveJ::Feedback>();
    auto handle_future = movj_->async_send_goal(goal, options);
    if (handle_future.wait_for(kWait) != std::future_status::ready)
      return out;
    auto handle = handle_future.get();
    if (!handle)
      return out;
    out.accepted = true;
    auto result_future = movj_->async_get_result(handle);
    if (while_running)
      while_running(handle);
    if (result_future.wait_for(kWait) != std::future_status::ready)
      return out;
    const auto wrapped = result_future.get();
    out.code = wrapped.code;
    out.result = wrapped.result;
    out.stages = log.take(final_stage);
    return out;
  }

  static MoveJ::Goal target(std::vector<double> q, const std::string& profile = "")
  {
    MoveJ::Goal goal;
    goal.joint_names = robot_->arm()->jointNames();
    goal.target_positions_rad = std::move(q);
    goal.profile = profile;
    return goal;
  }

  rclcpp_action::Client<MoveJ>::SharedPtr movj_;
};

TEST_F(MoveJWithObstacleTest, AlreadyAtTargetSucceedsWithoutTheController)
{
  // Even with no controller to answer: nothing needs to move.
  startMoveJMaster({ rclcpp::Parameter("movj_with_obstacle.follow_joint_trajectory_action", "/nobody/home") });
  auto q = home();
  q[1] += 0.0005;
  const size_t before = fjt()->received().size();
  const auto run = moveJ(target(q), {}, "succeeded");
  ASSERT_TRUE(run.accepted);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
  EXPECT_TRUE(run.result->success && run.result->planned && run.result->executed);
  EXPECT_EQ(run.result->sent_points, 0);
  EXPECT_EQ(run.result->result_code, 4);
  EXPECT_EQ(run.result->error_code, 1);
  EXPECT_EQ(run.result->controller_error_code, 0);
  EXPECT_EQ(run.result->message.rfind("already at target within tolerance (0.0005 rad)", 0), 0u)
      << run.result->message;
  EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, { "validating_request", "planning", "succeeded" }));
  EXPECT_EQ(fjt()->received().size(), before);
}

TEST_F(MoveJWithObstacleTest, BadRequestsAbortBeforeAnyMotion)
{
  startMoveJMaster();
  const auto names = robot_->arm()->jointNames();
  const size_t before = fjt()->received().size();
  struct Case
  {
    std::string what;
    MoveJ::Goal goal;
    std::string message;
    int error_code;
  };
  auto far = home();
  far[0] += 0.5;
  MoveJ::Goal mismatch = target(far);
  mismatch.target_positions_rad.push_back(0.0);
  MoveJ::Goal five = target(far);
  five.joint_names.pop_back();
  five.target_positions_rad.pop_back();
  MoveJ::Goal duplicate = target(far);
  duplicate.joint_names[5] = names[0];
  MoveJ::Goal empty_name = target(far);
  empty_name.joint_names[2] = "";
  MoveJ::Goal nan = target(far);
  nan.target_positions_rad[3] = std::nan("");
  MoveJ::Goal foreign = target(far);
  foreign.joint_names[4] = "mast_joint";
  auto beyond = home();
  beyond[0] = 100.0;
  const std::vector<Case> cases = {
    { "unknown profile", target(far, "reckless"), "unknown movj_with_obstacle profile: reckless", -2 },
    { "length mismatch", mismatch, "joint_names and target_positions_rad length mismatch", -1 },
    { "five joints", five, "request must cover exactly 6 planning joints", -1 },
    { "duplicate", duplicate, "duplicate joint name: " + names[0], -1 },
    { "empty name", empty_name, "joint name at index 2 is empty", -1 },
    { "NaN target", nan, "target position for " + names[3] + " is not finite", -1 },
    { "foreign joint", foreign, "missing planning joint: " + names[4], -1 },
    { "out of bounds", target(beyond), "target joint state is outside model bounds: violations: " + names[0], -1 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const auto run = moveJ(c.goal);
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(run.result->message.rfind(c.message, 0), 0u) << run.result->message;
    EXPECT_EQ(run.result->error_code, c.error_code);
    EXPECT_FALSE(run.result->planned);
    EXPECT_EQ(run.result->sent_points, 0);
  }
  // Bounds detail names the excess.
  const auto run = moveJ(target(beyond));
  EXPECT_NE(run.result->message.find(", above_max_by="), std::string::npos) << run.result->message;
  // Names without positions are refused at the door.
  MoveJ::Goal no_positions = target({});
  EXPECT_FALSE(moveJ(no_positions).accepted);
  EXPECT_EQ(fjt()->received().size(), before);
}

TEST_F(MoveJWithObstacleTest, StaleJointStatesAreRefused)
{
  startMoveJMaster({ rclcpp::Parameter("movj_with_obstacle.max_start_state_age_sec", 1e-9) });
  auto q = home();
  q[0] += 0.4;
  const auto run = moveJ(target(q));
  ASSERT_TRUE(run.accepted);
  EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_EQ(run.result->message.rfind("latest /joint_states is stale: age=", 0), 0u) << run.result->message;
}

// A driver that reports the arm in two messages (joints 1-5 in one, joint 6
// in the other) gives the node no joint state: each message lacks a group
// joint and is dropped. Whether it splits from the node's start or from
// partway into a motion, no motion starts from what the node last saw:
// ExecuteJointTrajectory and the joint move are refused and nothing reaches
// a controller, and the motion under way is not reported done. Each refusal
// says that joint-state messages came but lacked joints, and names them.
TEST_F(MoveJWithObstacleTest, AJointStateSplitOverTwoMessagesStartsNoMotionAndSaysWhy)
{
  const auto driver = robot_->jointStates();
  struct Whole
  {
    std::shared_ptr<zek_sim::JointStatePublisher> driver;
    ~Whole() { driver->setDriver({}); }
  } whole{ driver };
  zek_sim::DriverShape split;
  split.first_message_joints = 5;
  const std::string lacked = "lacked " + robot_->arm()->jointNames()[5];
  const std::string why = "the node takes a joint state only with every group joint in one message";
  const auto expectExplained = [&](const std::string& message) {
    EXPECT_TRUE(contains(message, " joint-state messages arrived meanwhile (the newest ")) << message;
    EXPECT_TRUE(contains(message, "but each lacked group joints (")) << message;
    EXPECT_TRUE(contains(message, lacked)) << message;
    EXPECT_TRUE(contains(message, why)) << message;
  };
  for (const bool from_start : { true, false })
  {
    SCOPED_TRACE(from_start ? "split from the node's start" : "split partway into a motion");
    driver->setDriver(from_start ? split : zek_sim::DriverShape());
    startMoveJMaster({}, !from_start);
    const size_t fj_before = fj()->received().size();
    const size_t fjt_before = fjt()->received().size();
    if (!from_start)
    {
      placeArm(home());
      const auto moved = run(motion(4, 1.0, 0.2), [&](const auto&) {
        ASSERT_TRUE(waitUntil([&] { return fj()->received().size() > fj_before; }));
        driver->setDriver(split);
      });
      ASSERT_TRUE(moved.accepted);
      EXPECT_EQ(moved.code, rclcpp_action::ResultCode::ABORTED) << moved.result->message;
      EXPECT_TRUE(contains(moved.result->message, "after its result to show where the arm stopped"))
          << moved.result->message;
      expectExplained(moved.result->message);
      // The joint move's age limit counts from the last joint state taken.
      const double age_limit = MoveGroupMasterTestAccess::moveJStateAgeLimit(*master_);
      ASSERT_GT(age_limit, 0.0);
      ASSERT_TRUE(waitUntil([&] {
        return std::chrono::steady_clock::now() - MoveGroupMasterTestAccess::lastAdvancingJointState(*master_) >
               std::chrono::duration<double>(age_limit) + 100ms;
      }));
    }
    // Split messages have come: what the joint move judges by.
    const auto judged_from = MoveGroupMasterTestAccess::lastJointStateReceived(*master_);
    ASSERT_TRUE(waitUntil([&] {
      return !MoveGroupMasterTestAccess::incompleteJointStates(*master_, judged_from).empty();
    }));
    const size_t fj_sent = fj()->received().size();
    const auto refused = run(motion(4, 0.5, 0.1));
    ASSERT_TRUE(refused.accepted);
    EXPECT_EQ(refused.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(refused.result->message.rfind("no joint state arrived within 1.0s", 0), 0u) << refused.result->message;
    expectExplained(refused.result->message);
    auto far = home();
    far[0] += 0.4;
    const auto movej = moveJ(target(far));
    ASSERT_TRUE(movej.accepted);
    EXPECT_EQ(movej.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(movej.result->message.rfind(from_start ? "no valid /joint_states received" :
                                                       "latest /joint_states is stale: age=", 0), 0u)
        << movej.result->message;
    expectExplained(movej.result->message);
    EXPECT_EQ(fj()->received().size(), fj_sent) << "a motion was sent on joint states the node never took";
    EXPECT_EQ(fjt()->received().size(), fjt_before) << "a motion was sent on joint states the node never took";
    driver->setDriver({});
    master_->teardown();
    master_.reset();
  }
}

// A gripper driver that publishes only its own joint on the arm's
// joint-state topic (20 Hz, beside the arm's driver) has every message
// dropped, but the log warns of each group joint it lacks once per 5 s, not
// once per message: a joint's first warning names it, each later one counts
// the messages lacking it dropped since the previous one (the warned one
// included), so that with the first warning's own message they add up to
// what the node received. The arm's own states are taken throughout.
TEST_F(MoveJWithObstacleTest, AGripperOnTheJointStateTopicIsWarnedAboutPerJointEveryFiveSeconds)
{
  struct Capture
  {
    rcutils_logging_output_handler_t previous = log_capture::install("p_p");
    ~Capture() { rcutils_logging_set_output_handler(previous); }
  } capture;
  startMoveJMaster();
  const auto joints = robot_->arm()->jointNames();

  // The messages the node dropped for lacking group joints since `since`; a
  // message counts there only once it was warned about.
  const auto dropped_since = [this](std::chrono::steady_clock::time_point since) -> size_t {
    const std::string note = MoveGroupMasterTestAccess::incompleteJointStates(*master_, since);
    if (note.empty())
      return 0;
    EXPECT_EQ(note.rfind("; ", 0), 0u) << note;
    EXPECT_EQ(note.find("more than"), std::string::npos) << note;
    return std::stoul(note.substr(2));
  };
  // The missing-joint warnings logged since the last call, by joint; each
  // holds the count it gives (0: none, the bare text).
  const auto warnings = [&] {
    std::map<std::string, std::vector<size_t>> out;
    for (const auto& [severity, text] : log_capture::take())
    {
      const auto at = text.find(" not found in /joint_states");
      if (text.rfind("Joint ", 0) != 0 || at == std::string::npos)
        continue;
      EXPECT_EQ(severity, RCUTILS_LOG_SEVERITY_WARN) << text;
      const std::string joint = text.substr(6, at - 6);
      const std::string bare = "Joint " + joint + " not found in /joint_states";
      const std::regex counted(bare + R"( \((\d+) messages? lacking it dropped since the last warning\))");
      std::smatch m;
      if (text == bare)
        out[joint].push_back(0);
      else if (std::regex_match(text, m, counted) && std::stoul(m[1]) > 0)
        out[joint].push_back(std::stoul(m[1]));
      else
        ADD_FAILURE() << "not a count of dropped messages: " << text;
    }
    return out;
  };

  constexpr size_t kMessages = 200;  // 10 s at 20 Hz
  constexpr auto kPeriod = 50ms;
  constexpr auto kWarningInterval = 5s;
  auto gripper = client_->create_publisher<sensor_msgs::msg::JointState>("/joint_states", 10);
  const auto publishGripper = [&] {
    sensor_msgs::msg::JointState state;
    state.header.stamp = client_->now();
    state.name = { "gripper_joint" };
    state.position = { 0.02 };
    gripper->publish(state);
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread driver([&] {
    for (size_t i = 0; i < kMessages; ++i)
    {
      std::this_thread::sleep_until(start + i * kPeriod);
      publishGripper();
    }
  });
  struct Join
  {
    std::thread& driver;
    ~Join() { driver.join(); }
  } join{ driver };

  // The arm moves while the gripper publishes, and the node follows it.
  for (const auto& [at, offset] : { std::pair{ 2s, 0.2 }, std::pair{ 5s, -0.2 }, std::pair{ 8s, 0.0 } })
  {
    std::this_thread::sleep_until(start + at);
    auto q = home();
    q[0] += offset;
    ASSERT_NO_FATAL_FAILURE(placeArm(q));
  }
  ASSERT_TRUE(waitUntil([&] { return dropped_since(start) == kMessages; }))
      << "the node noted " << dropped_since(start) << " of the gripper's " << kMessages << " messages";
  const auto flood = warnings();
  const auto read_at = std::chrono::steady_clock::now();
  // A joint's warnings lie 5 s apart at least, all between the first publish
  // and the read: some 10 s, so 3 at most (ceil(10 s / 5 s) + 1).
  const auto most = static_cast<size_t>((read_at - start) / kWarningInterval) + 1;
  EXPECT_EQ(flood.count("gripper_joint"), 0u);
  EXPECT_EQ(flood.size(), joints.size()) << "a warning named a joint outside the group";

  // One more message, 5 s after every warning so far: each joint's warning
  // then counts every message since its previous one.
  std::this_thread::sleep_until(read_at + kWarningInterval);
  publishGripper();
  ASSERT_TRUE(waitUntil([&] { return dropped_since(start) == kMessages + 1; }));
  const auto last = warnings();
  for (const auto& joint : joints)
  {
    SCOPED_TRACE(joint);
    const auto it = flood.find(joint);
    ASSERT_NE(it, flood.end()) << "no warning for a joint every gripper message lacked";
    const auto& said = it->second;
    EXPECT_LE(said.size(), most) << "warned more often than once per 5 s";
    EXPECT_EQ(said.front(), 0u) << "the first warning counts messages before it";
    EXPECT_EQ(std::count(said.begin(), said.end(), 0u), 1) << "a later warning without a count";
    ASSERT_EQ(last.count(joint), 1u);
    ASSERT_EQ(last.at(joint).size(), 1u) << "the message 5 s later was not warned about once";
    const size_t counted = 1 + std::accumulate(said.begin(), said.end(), size_t{ 0 }) + last.at(joint).front();
    EXPECT_EQ(counted, kMessages + 1) << "the warnings' counts do not add up to the messages the node received";
  }
}

// Freshness is judged by when the node received a joint state, not by the
// driver's stamps: a driver clock behind the node's neither refuses nor
// stalls a goal (the start check, the joint move's age limit), and one ahead
// of it does not pass states that have stopped coming.
TEST_F(MoveJWithObstacleTest, ADriverClockOffsetNeitherRefusesNorPassesStaleStates)
{
  // The node listens to a joint-state source of the test's own, which
  // reports the simulated arm with stamps offset from the node's clock.
  std::atomic<int64_t> offset_ns{ static_cast<int64_t>(-1.5e9) };
  std::atomic<bool> publishing{ true };
  std::atomic<bool> done{ false };
  auto publisher = client_->create_publisher<sensor_msgs::msg::JointState>("/offset_joint_states", 10);
  std::thread source([&] {
    while (!done.load())
    {
      if (publishing.load())
      {
        sensor_msgs::msg::JointState state;
        state.header.stamp = client_->now() + rclcpp::Duration(std::chrono::nanoseconds(offset_ns.load()));
        state.name = robot_->arm()->jointNames();
        state.position = robot_->arm()->positions();
        publisher->publish(state);
      }
      std::this_thread::sleep_for(10ms);  // a 100 Hz driver
    }
  });
  struct Join
  {
    std::atomic<bool>& done;
    std::thread& source;
    ~Join()
    {
      done = true;
      source.join();
    }
  } join{ done, source };
  startMoveJMaster({ rclcpp::Parameter("state_source.joint_states_topic", "/offset_joint_states") });

  struct Case
  {
    double offset_sec;
    bool states_stop;
  };
  // The offset only grows from case to case: the driver's stamps never step
  // back, whatever the node makes of a clock that does.
  for (const auto& c : { Case{ -1.2, false }, Case{ -0.7, false }, Case{ -0.3, false }, Case{ 2.0, true } })
  {
    SCOPED_TRACE("driver clock offset " + std::to_string(c.offset_sec) + " s" + (c.states_stop ? ", stopped" : ""));
    robot_->arm()->setPositions(home());
    offset_ns = static_cast<int64_t>(c.offset_sec * 1e9);
    publishing = true;
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return MoveGroupMasterTestAccess::lastJointStateReceived(*master_) > switched; }));
    if (c.states_stop)
    {
      publishing = false;
      // The last state ages past max_start_state_age_sec (0.5 s).
      ASSERT_TRUE(waitUntil([this] {
        return std::chrono::steady_clock::now() - MoveGroupMasterTestAccess::lastJointStateReceived(*master_) > 600ms;
      }));
    }
    const size_t before = fj()->received().size();
    const auto moved = run(motion(4, 0.5, 0.1));
    // A target where the node sees the arm: nothing to plan.
    if (!c.states_stop)
    {
      ASSERT_TRUE(waitUntil([this] {
        return maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), robot_->arm()->positions()) < 1e-9;
      }));
    }
    const auto at_target = moveJ(target(robot_->arm()->positions()));
    ASSERT_TRUE(moved.accepted && at_target.accepted);
    if (!c.states_stop)
    {
      EXPECT_EQ(moved.code, rclcpp_action::ResultCode::SUCCEEDED) << moved.result->message;
      EXPECT_EQ(fj()->received().size(), before + 1);
      EXPECT_EQ(at_target.code, rclcpp_action::ResultCode::SUCCEEDED) << at_target.result->message;
    }
    else
    {
      EXPECT_EQ(moved.code, rclcpp_action::ResultCode::ABORTED);
      EXPECT_EQ(moved.result->message.rfind("no joint state arrived within 1.0s", 0), 0u) << moved.result->message;
      EXPECT_EQ(fj()->received().size(), before) << "sent on a joint state that had stopped coming";
      EXPECT_EQ(at_target.code, rclcpp_action::ResultCode::ABORTED);
      EXPECT_EQ(at_target.result->message.rfind("latest /joint_states is stale: age=", 0), 0u)
          << at_target.result->message;
    }
  }
}

// The start check refuses a first point that is not a number, whatever the
// other joints say.
TEST_F(Execution, AStartThatIsNotANumberIsRefused)
{
  startMaster();
  ASSERT_TRUE(waitUntil([this] { return MoveGroupMasterTestAccess::jointStateReceived(*master_); }));
  const double nan = std::nan("");
  for (const size_t joint : { size_t{ 0 }, size_t{ 5 } })
  {
    SCOPED_TRACE(joint);
    auto first = home();
    first[joint] = nan;
    std::string message;
    EXPECT_FALSE(MoveGroupMasterTestAccess::armReadyForMotion(*master_, first, 0.01, message));
    EXPECT_EQ(message.rfind("trajectory first point has a non-finite position for ", 0), 0u) << message;
  }
  std::string message;
  EXPECT_TRUE(MoveGroupMasterTestAccess::armReadyForMotion(*master_, home(), 0.01, message)) << message;
}

// ---------------------------------------------------------------------------
// What reaches the controller, as it plays it
// ---------------------------------------------------------------------------

namespace
{
struct ArmBounds
{
  std::vector<double> lower, upper;
};

/// The arm's URDF position bounds in the order of timing_test::armJoints().
const ArmBounds& armBounds()
{
  static const ArmBounds bounds = [] {
    const auto model = timing_test::loadArm();
    ArmBounds b;
    for (const auto& name : timing_test::armJoints())
    {
      b.lower.push_back(model->getVariableBounds(name).min_position_);
      b.upper.push_back(model->getVariableBounds(name).max_position_);
    }
    return b;
  }();
  return bounds;
}

/// The caller's motions: a joint going to its bound and turning back, and a
/// random walk; untimed for the retiming backend, timed at 0.8 of the
/// velocity limits for the backend that sends the points as they are.
std::vector<trajectory_msgs::msg::JointTrajectory> callerMotions(bool timed)
{
  std::vector<trajectory_msgs::msg::JointTrajectory> out;
  std::vector<std::vector<double>> positions(3, joint_motion::home());
  positions[0][1] = 0.35;
  positions[1][1] = armBounds().upper[1];
  positions[2][1] = armBounds().upper[1] - 0.02;
  out.push_back(timing_test::makeTrajectory(timing_test::armJoints(), positions));
  std::mt19937 rng(38);
  out.push_back(timing_test::randomArmTrajectory(rng, 5, 0.25));
  if (timed)
    for (auto& t : out)
    {
      double time = 0.0;
      for (size_t k = 1; k < t.points.size(); ++k)
      {
        double dt = 0.05;
        for (size_t j = 0; j < 6; ++j)
          dt = std::max(dt, std::fabs(t.points[k].positions[j] - t.points[k - 1].positions[j]) /
                                (0.8 * timing_test::armVelocityLimits()[j]));
        time += dt;
        t.points[k].time_from_start = secs(time);
      }
    }
  return out;
}

/// A goal's points with the velocities and accelerations as given, in arm order.
trajectory_msgs::msg::JointTrajectory inArmOrder(const trajectory_msgs::msg::JointTrajectory& sent)
{
  trajectory_msgs::msg::JointTrajectory out = sent;
  if (sent.joint_names.empty() || sent.joint_names == timing_test::armJoints())
    return out;
  out.joint_names = timing_test::armJoints();
  for (size_t k = 0; k < sent.points.size(); ++k)
    for (size_t j = 0; j < 6; ++j)
    {
      const auto at = static_cast<size_t>(
          std::find(sent.joint_names.begin(), sent.joint_names.end(), out.joint_names[j]) - sent.joint_names.begin());
      const auto copy = [&](const std::vector<double>& from, std::vector<double>& to) {
        if (from.size() == sent.joint_names.size())
          to[j] = from[at];
      };
      copy(sent.points[k].positions, out.points[k].positions);
      copy(sent.points[k].velocities, out.points[k].velocities);
      copy(sent.points[k].accelerations, out.points[k].accelerations);
    }
  return out;
}
}  // namespace

// Every backend and retiming, with settings that ask for more than the arm
// can do: what reaches the recording controllers, played as the controller
// plays it, stays on the checked intervals and within the URDF bounds, starts
// and ends at rest, and keeps within the raw limits (the backend that sends
// the caller's points as they are: each step within the velocity limits in
// its time). What cannot be sent so is refused, by name, with nothing sent.
TEST_F(Execution, WhatReachesTheControllerPlaysWithinTheBoundsAndTheRawLimits)
{
  using P = rclcpp::Parameter;
  const std::string c = "execute_joint_trajectory.rokae_cubic_spline.";
  std::vector<double> ten_times;
  for (const double a : timing_test::armAccelerationLimits())
    ten_times.push_back(10.0 * a);
  struct Setting
  {
    std::string what;
    std::vector<P> parameters;
  };
  const auto retimed = [&](const std::string& algorithm, std::vector<P> more) {
    more.emplace_back("execute_joint_trajectory.execution_mode", "follow_joint_trajectory");
    more.emplace_back("execute_joint_trajectory.rokae_timing_algorithm", algorithm);
    return more;
  };
  const std::vector<Setting> settings = {
    { "follow_joints", {} },
    { "cubic defaults", retimed("cubic", {}) },
    { "quintic defaults", retimed("quintic", {}) },
    { "cubic open ends, scalings 1", retimed("cubic", { P(c + "boundary_zero_velocity", false),
                                                        P(c + "velocity_scaling", 1.0),
                                                        P(c + "acceleration_scaling", 1.0) }) },
    { "cubic tolerance 0.5, scalings 1", retimed("cubic", { P(c + "tolerance", 0.5), P(c + "velocity_scaling", 1.0),
                                                            P(c + "acceleration_scaling", 1.0) }) },
    { "quintic tolerance 0.5, scalings 1", retimed("quintic", { P(c + "tolerance", 0.5),
                                                                P(c + "velocity_scaling", 1.0),
                                                                P(c + "acceleration_scaling", 1.0) }) },
    { "quintic scalings 2", retimed("quintic", { P(c + "velocity_scaling", 2.0),
                                                 P(c + "acceleration_scaling", 2.0) }) },
    { "cubic amax ten times the model's", retimed("cubic", { P("execute_joint_trajectory.amax", ten_times),
                                                              P(c + "acceleration_scaling", 1.0) }) },
  };
  const auto arm = timing_test::loadArm();
  for (const auto& setting : settings)
  {
    SCOPED_TRACE(setting.what);
    startMaster(setting.parameters);
    const bool follow_joints = setting.what == "follow_joints";
    double worst_ratio = 0.0, worst_off_path = 0.0, worst_beyond = 0.0, worst_link_mm = 0.0;
    for (const auto& motion : callerMotions(follow_joints))
    {
      ASSERT_NO_FATAL_FAILURE(placeArm(motion.points.front().positions));
      const size_t fj_before = fj()->received().size();
      const size_t fjt_before = fjt()->received().size();
      const auto run = this->run(motion);
      ASSERT_TRUE(run.accepted);
      ASSERT_TRUE(run.result);
      std::vector<trajectory_msgs::msg::JointTrajectory> sent;
      for (size_t i = fj_before; i < fj()->received().size(); ++i)
      {
        trajectory_msgs::msg::JointTrajectory t;
        t.joint_names = timing_test::armJoints();
        t.points = fj()->received()[i].goal.points;
        sent.push_back(t);
      }
      for (size_t i = fjt_before; i < fjt()->received().size(); ++i)
        sent.push_back(inArmOrder(fjt()->received()[i].goal.trajectory));
      if (sent.empty())
      {
        // Refused: by name, never as a success.
        EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
        EXPECT_NE(run.result->message.find("nothing was sent"), std::string::npos) << run.result->message;
        std::cout << "[ played ] " << setting.what << ": refused: " << run.result->message << "\n";
        continue;
      }
      ASSERT_EQ(sent.size(), 1u);
      const auto& t = sent.front();
      const auto deviation = timing_test::playedPath(t, 0, t.points.size(), arm);
      EXPECT_LE(deviation.bound_excess, 1e-9) << "past a position bound";
      double ratio = 0.0;
      if (follow_joints)
      {
        // The caller's points as they are: each step within the velocity
        // limits in its time.
        for (size_t k = 1; k < t.points.size(); ++k)
          for (size_t j = 0; j < 6; ++j)
            ratio = std::max(ratio, std::fabs(t.points[k].positions[j] - t.points[k - 1].positions[j]) /
                                        (timing_test::armVelocityLimits()[j] *
                                         (joint_motion::seconds(t.points[k].time_from_start) -
                                          joint_motion::seconds(t.points[k - 1].time_from_start))));
      }
      else
      {
        EXPECT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
        // At rest at both ends, each joint within its two end positions in
        // every interval (the caller's intervals), within the raw limits.
        for (const auto* end : { &t.points.front(), &t.points.back() })
          for (const double v : end->velocities)
            EXPECT_EQ(v, 0.0) << "a sent trajectory that does not start or end at rest";
        EXPECT_LE(deviation.joint, timing_test::kPathSlack)
            << "interval " << deviation.worst_interval << " joint " << deviation.worst_joint;
        const auto ratios = timing_test::playedRatios(t, 0, t.points.size(), timing_test::armVelocityLimits(),
                                                      timing_test::armAccelerationLimits());
        ratio = ratios.worst();
      }
      EXPECT_LE(ratio, 1.0 + 1e-6);
      worst_ratio = std::max(worst_ratio, ratio);
      worst_off_path = std::max(worst_off_path, deviation.joint);
      worst_beyond = std::max(worst_beyond, deviation.bound_excess);
      worst_link_mm = std::max(worst_link_mm, deviation.link_mm);
    }
    std::cout << "[ played ] " << setting.what << ": worst ratio " << worst_ratio << ", off path "
              << worst_off_path << " rad, link6 " << worst_link_mm << " mm off its chords, beyond bounds "
              << worst_beyond << " rad\n";
    master_->teardown();
    master_.reset();
  }
}

// The backend that sends the caller's points as they are refuses a point
// beyond the bounds, a step faster than the velocity limits allow in its
// time, and a force program its goal cannot carry; the retiming backend
// refuses a point beyond the bounds too. Nothing reaches a controller.
TEST_F(Execution, PointsTheArmCannotRunAreRefusedByName)
{
  struct Case
  {
    std::string what;
    std::string mode;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
    { "beyond a bound", "follow_joints", [](auto& t) { t.points[2].positions[1] = 2.0; },
      "trajectory point 2 puts xm_joint2 at 2.0000 rad, beyond its upper bound 1.9200 rad; nothing was sent" },
    { "beyond a bound, retimed", "follow_joint_trajectory", [](auto& t) { t.points[2].positions[1] = 2.0; },
      "trajectory point 2 puts xm_joint2 at 2.0000 rad, beyond its upper bound 1.9200 rad; nothing was sent" },
    { "too fast", "follow_joints",
      [](auto& t) {
        t.points[1].positions[0] += 1.0;
        t.points[1].time_from_start = secs(joint_motion::seconds(t.points[0].time_from_start) + 0.01);
      },
      "trajectory points 0 to 1 move xm_joint1 by 1.0667 rad in 0.0100 s, faster than its velocity limit 3.6700 "
      "rad/s; nothing was sent" },
    { "force program", "follow_joints",
      [](auto& t) {
        zek_master::ForceControlDefaults force;
        force.profiles["gentle"] = zek_master::Profile();
        t.header.frame_id = zek_master::buildRampForceYaml(force, 0.5, 1.0, 2, 4, 4, { 0, 0, -1 },
                                                           zek_master::Profile());
      },
      "the force-control YAML in trajectory.joint_trajectory.header.frame_id cannot be carried by "
      "execute_joint_trajectory.execution_mode follow_joints (the FollowJoints goal has no header); nothing was "
      "sent" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", c.mode) });
    ASSERT_NO_FATAL_FAILURE(placeArm(home()));
    auto trajectory = motion(4, 1.5, 0.2);
    c.spoil(trajectory);
    const size_t fj_before = fj()->received().size();
    const size_t fjt_before = fjt()->received().size();
    const auto run = this->run(trajectory);
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(run.result->message, c.message);
    EXPECT_EQ(fj()->received().size(), fj_before);
    EXPECT_EQ(fjt()->received().size(), fjt_before);
    master_->teardown();
    master_.reset();
  }
}

// Points that lie exactly on a position bound, the motion between them
// within it: both retimings send such a trajectory, and what they send plays
// within the bound (to the rounding of the written times), on its intervals
// and within the raw limits. Slowing one interval to its limits reshapes its
// neighbours; none of them may be left passing the bound.
TEST_F(Execution, PointsOnABoundAreSentOnBothRetimedBackends)
{
  const auto arm = timing_test::loadArm();
  const double upper = armBounds().upper[2];
  // Random walks near xm_joint3's upper bound, with one or two inner points
  // and sometimes the last one on it.
  std::mt19937 rng(56);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<trajectory_msgs::msg::JointTrajectory> motions;
  for (int i = 0; i < 28; ++i)
  {
    auto t = timing_test::randomArmTrajectory(rng, 5 + static_cast<size_t>(unit(rng) * 3), 0.12);
    const double lift = upper - 0.1 - t.points.front().positions[2];
    for (auto& p : t.points)
      p.positions[2] = std::min(upper, p.positions[2] + lift);
    const size_t n = t.points.size();
    t.points[1 + static_cast<size_t>(unit(rng) * (n - 2))].positions[2] = upper;
    t.points[1 + static_cast<size_t>(unit(rng) * (n - 2))].positions[2] = upper;
    if (unit(rng) < 0.3)
      t.points.back().positions[2] = upper;
    motions.push_back(t);
  }
  for (const std::string algorithm : { "cubic", "quintic" })
  {
    SCOPED_TRACE(algorithm);
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", "follow_joint_trajectory"),
                  rclcpp::Parameter("execute_joint_trajectory.rokae_timing_algorithm", algorithm) });
    size_t refused = 0;
    for (size_t i = 0; i < motions.size(); ++i)
    {
      SCOPED_TRACE("trajectory " + std::to_string(i));
      const auto& motion = motions[i];
      ASSERT_NO_FATAL_FAILURE(placeArm(motion.points.front().positions));
      const size_t before = fjt()->received().size();
      const auto run = this->run(motion);
      ASSERT_TRUE(run.accepted);
      ASSERT_TRUE(run.result);
      if (run.code != rclcpp_action::ResultCode::SUCCEEDED)
      {
        ++refused;
        ADD_FAILURE() << "not sent: " << run.result->message;
        continue;
      }
      ASSERT_EQ(fjt()->received().size(), before + 1);
      const auto t = inArmOrder(fjt()->received().back().goal.trajectory);
      const auto deviation = timing_test::playedPath(t, 0, t.points.size(), arm, "");
      EXPECT_LE(deviation.bound_excess, 1e-9) << "past a position bound";
      EXPECT_LE(deviation.joint, timing_test::kPathSlack)
          << "interval " << deviation.worst_interval << " joint " << deviation.worst_joint;
      const auto ratios = timing_test::playedRatios(t, 0, t.points.size(), timing_test::armVelocityLimits(),
                                                    timing_test::armAccelerationLimits());
      EXPECT_LE(ratios.worst(), 1.0 + 1e-6);
    }
    std::cout << "[ on bound ] " << algorithm << ": " << refused << " of " << motions.size() << " refused\n";
    master_->teardown();
    master_.reset();
  }
}
