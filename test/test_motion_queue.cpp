// Motions queued behind another on the one arm, end to end against move_group
// and the simulated arm: a goal that waited while an ~8 s motion ran is never
// sent from where the arm used to be (the simulated arm never jumps): the
// ExecuteJointTrajectory backends, the grasp thrust and the force approach
// refuse such a trajectory and send nothing, a joint move plans again from
// where the arm is. Waiting goals take the arm in the order they came, a
// cancel while waiting keeps the execution code, and while the controller has
// not reported the end of a goal it was asked to stop, a new motion is
// refused instead of being sent to an arm that may still be moving. A
// controller that refuses a cancel is asked again at once, so every motion
// action still stops within the cancel bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zek_sim/force_control_yaml.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "controller_send.hpp"
#include "joint_motion.hpp"
#include "motion_goals.hpp"
#include "wait_until.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_msgs/msg/bool.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using zek_sim::ActionScript;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;
using Thrust = MoveGroupMaster::GripperGraspThrust;
using Pick = MoveGroupMaster::ForceApproachPick;
using Prepare = MoveGroupMaster::PrepareLink6Poses;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;
using Clock = std::chrono::steady_clock;

// The execution mode is read from the node's settings for each goal.
struct MoveGroupMasterTestAccess
{
  static void setExecutionMode(MoveGroupMaster& node, const std::string& mode)
  {
    node.execute_defaults_.execution_mode = mode;
  }
  /// The joint values the node plans from.
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
  /// Goals waiting for the arm (in line, or in their turn for the lock).
  static size_t armWaiters(MoveGroupMaster& node) { return node.execution_turns_->waiting(); }
  /// Goals the controller was asked to stop and has not reported ended.
  static size_t stopsUnconfirmed(MoveGroupMaster& node) { return node.arm_stop_watch_->held(); }
  static void setArmRestTime(MoveGroupMaster& node, std::chrono::nanoseconds rest)
  {
    node.arm_stop_watch_->setRestTime(rest);
  }
  /// Goals waiting for an earlier goal the controller was asked to stop to end.
  static size_t waitingBehindAStop(MoveGroupMaster& node) { return node.arm_stop_watch_->waiting(); }
  /// The server wait of ExecuteJointTrajectory, which sets how long a stop
  /// is waited for and how long a later motion waits behind it.
  static double executeServerWait(MoveGroupMaster& node) { return node.execute_defaults_.wait_server_timeout_sec; }
  static void setExecuteServerWait(MoveGroupMaster& node, double seconds)
  {
    node.execute_defaults_.wait_server_timeout_sec = seconds;
  }
  /// The lock a planning batch holds for its whole run.
  static ParallelPlanner::BatchGate& planningBatch(MoveGroupMaster& node);
  /// True once the node has taken the arm for at rest where it now sees it.
  static bool armSeenResting(MoveGroupMaster& node) { return node.monitor_->isStationary(); }
  /// When the node last received a joint state whose stamp advanced.
  static Clock::time_point lastAdvancingJointState(MoveGroupMaster& node)
  {
    return node.monitor_->getLastJointStateAdvancedTime();
  }
  static double moveJStateAgeLimit(MoveGroupMaster& node) { return node.movj_defaults_.max_start_state_age_sec; }
  static void setMoveJStateAgeLimit(MoveGroupMaster& node, double seconds)
  {
    node.movj_defaults_.max_start_state_age_sec = seconds;
  }
};

// The node's planner, whose batch lock a test holds as a long batch would.
struct ParallelPlannerTestAccess
{
  static ParallelPlanner::BatchGate& batch(ParallelPlanner& planner) { return planner.batch_gate_; }
};

ParallelPlanner::BatchGate& MoveGroupMasterTestAccess::planningBatch(MoveGroupMaster& node)
{
  return ParallelPlannerTestAccess::batch(*node.parallel_planner_);
}

namespace
{
constexpr auto kWait = 120s;  // generous: only a hang should ever reach it
/// Larger than any step of a followed trajectory between two controller
/// ticks (also under load), smaller than every stale start made here.
constexpr double kJump = 0.1;
/// How long past its trajectory's time a controller may still play a goal:
/// the node's documented default (motion_end.goal_time_margin_sec).
constexpr auto kGoalTimeMargin = 2s;

using joint_motion::maxDiff;
using joint_motion::secs;

/// A goal on its way: its handle, its result and the feedback stages seen.
template <typename ActionT>
struct Sent
{
  using Handle = rclcpp_action::ClientGoalHandle<ActionT>;
  typename Handle::SharedPtr handle;
  std::shared_future<typename Handle::WrappedResult> result;
  std::shared_ptr<std::vector<std::string>> stages = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  bool saw(const std::string& stage) const
  {
    std::lock_guard<std::mutex> lock(*mutex);
    return std::find(stages->begin(), stages->end(), stage) != stages->end();
  }
  bool waitForStage(const std::string& stage) const
  {
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until)
    {
      if (saw(stage))
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool ended() const { return result.valid() && result.wait_for(0s) == std::future_status::ready; }
  typename Handle::WrappedResult finish() const
  {
    typename Handle::WrappedResult out{};  // UNKNOWN, no result: it never ended
    if (!result.valid() || result.wait_for(kWait) != std::future_status::ready)
      return out;
    return result.get();
  }
};

template <typename ActionT>
Sent<ActionT> sendGoal(const typename rclcpp_action::Client<ActionT>::SharedPtr& client,
                   const typename ActionT::Goal& goal)
{
  Sent<ActionT> out;
  typename rclcpp_action::Client<ActionT>::SendGoalOptions options;
  options.feedback_callback = [stages = out.stages, mutex = out.mutex](
                                  auto, const std::shared_ptr<const typename ActionT::Feedback> f) {
    std::lock_guard<std::mutex> lock(*mutex);
    stages->push_back(f->stage);
  };
  auto handle_future = client->async_send_goal(goal, options);
  if (handle_future.wait_for(kWait) != std::future_status::ready)
    return out;
  out.handle = handle_future.get();
  if (out.handle)
    out.result = client->async_get_result(out.handle);
  return out;
}

bool contains(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}
}  // namespace

class MotionQueue : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    peers_ = std::make_unique<work_cell::Peers>("motion_queue_client", home());
    robot_ = peers_->robot.get();
    auto overrides = peers_->params;
    for (const std::string family :
         { "execute_joint_trajectory", "movj_with_obstacle", "gripper_grasp_thrust", "force_approach_pick" })
    {
      overrides.emplace_back(family + ".wait_server_timeout_sec", 2.0);
      overrides.emplace_back(family + ".result_timeout_sec", 60.0);
    }
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    const auto& client = peers_->client;
    execute_ = rclcpp_action::create_client<Execute>(client, "/zek/execute_joint_trajectory_action");
    movej_ = rclcpp_action::create_client<MoveJ>(client, "/zek/movj_with_obstacle_action");
    thrust_ = rclcpp_action::create_client<Thrust>(client, "/zek/gripper_grasp_thrust_action");
    pick_ = rclcpp_action::create_client<Pick>(client, "/zek/force_approach_pick_action");
    ASSERT_TRUE(execute_->wait_for_action_server(30s));
    ASSERT_TRUE(movej_->wait_for_action_server(30s));
    ASSERT_TRUE(thrust_->wait_for_action_server(30s));
    ASSERT_TRUE(pick_->wait_for_action_server(30s));
    // Planning waits for the obstacle cloud's octomap: a short joint move
    // tells when the scene has it.
    bool ready = false;
    for (int i = 0; i < 150 && !ready; ++i)
    {
      robot_->arm()->setPositions(home());
      std::this_thread::sleep_for(300ms);
      auto near = home();
      near[0] += 0.05;
      const auto probe = sendGoal<MoveJ>(movej_, movejGoal(near)).finish();
      ready = probe.result && probe.result->success;
    }
    ASSERT_TRUE(ready) << "joint moves never planned";
    robot_->arm()->setPositions(home());
  }

  static void TearDownTestSuite()
  {
    robot_->releaseHeldGoals();
    if (master_)
      master_->teardown();
    master_.reset();
    execute_.reset();
    movej_.reset();
    thrust_.reset();
    pick_.reset();
    peers_.reset();
  }

  void SetUp() override
  {
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->followJoints()->setScript(ActionScript());
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
    restAt(home());
  }

  void TearDown() override
  {
    robot_->releaseHeldGoals();
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->followJoints()->setScript(ActionScript());
  }

  static std::vector<double> home() { return joint_motion::home(); }

  /// Puts the arm at `q`, lets the node see it resting there and starts the
  /// jump record afresh.
  static void restAt(const std::vector<double>& q)
  {
    robot_->arm()->setPositions(q);
    const auto until = Clock::now() + kWait;
    while (maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), q) > 1e-9 && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_LE(maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), q), 1e-9)
        << "the node never saw the arm resting there";
    ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::armSeenResting(*master_); }))
        << "the node never took the arm for at rest";
    robot_->arm()->resetLargestCommandedStep();
  }

  /// From `from` to `to` over `seconds`, `n` points, in the group's order.
  static trajectory_msgs::msg::JointTrajectory line(const std::vector<double>& from, const std::vector<double>& to,
                                                    double seconds, size_t n = 5)
  {
    return motion_goals::line(robot_->arm()->jointNames(), from, to, seconds, n);
  }

  static std::vector<double> shifted(const std::vector<double>& q, double joint0, double joint2 = 0.0)
  {
    return motion_goals::shifted(q, joint0, joint2);
  }

  static Execute::Goal executeGoal(const trajectory_msgs::msg::JointTrajectory& t)
  {
    return motion_goals::executeGoal(t);
  }

  static MoveJ::Goal movejGoal(const std::vector<double>& q)
  {
    return motion_goals::movejGoal(robot_->arm()->jointNames(), q);
  }

  static MoveGroupMaster::Link6PoseCandidateSet candidates() { return motion_goals::candidates(peers_->client); }

  /// A goal on its way, whichever action it is: how to cancel it and how it ended.
  struct Running
  {
    bool sent = false;
    std::function<void()> cancel;
    std::function<std::pair<rclcpp_action::ResultCode, std::string>()> finish;
  };

  template <typename ActionT>
  static Running running(const Sent<ActionT>& sent, const typename rclcpp_action::Client<ActionT>::SharedPtr& client)
  {
    Running out;
    out.sent = static_cast<bool>(sent.handle);
    out.cancel = [sent, client] {
      if (sent.handle)
        client->async_cancel_goal(sent.handle);
    };
    out.finish = [sent] {
      const auto r = sent.finish();
      return std::make_pair(r.code, r.result ? r.result->message : std::string("no result"));
    };
    return out;
  }

  static size_t armWaiters() { return MoveGroupMasterTestAccess::armWaiters(*master_); }

  static bool waitUntil(const std::function<bool()>& done) { return test_wait::until(done, kWait); }

  /// The node's arm rest time for one test; the node's own again after it.
  struct ArmRestTime
  {
    explicit ArmRestTime(std::chrono::nanoseconds rest) { MoveGroupMasterTestAccess::setArmRestTime(*master_, rest); }
    ~ArmRestTime() { MoveGroupMasterTestAccess::setArmRestTime(*master_, zek_master::kArmRestRelease); }
  };

  /// Sends `goal`, cancels it once it waits for the arm; its result code
  /// and error code.
  template <typename ActionT>
  static std::pair<rclcpp_action::ResultCode, int32_t> cancelWhileWaiting(
      const typename rclcpp_action::Client<ActionT>::SharedPtr& client, const typename ActionT::Goal& goal,
      const std::string& stage)
  {
    auto second = sendGoal<ActionT>(client, goal);
    EXPECT_TRUE(second.handle);
    EXPECT_TRUE(second.handle && second.waitForStage(stage));
    EXPECT_TRUE(waitUntil([] { return armWaiters() == 1; })) << "the goal never waited for the arm";
    if (second.handle)
      client->async_cancel_goal(second.handle);
    const auto result = second.finish();
    EXPECT_TRUE(result.result);
    return { result.code, result.result ? result.result->error_code : 0 };
  }

  static size_t fjGoals() { return robot_->followJoints()->received().size(); }
  static size_t fjtGoals() { return robot_->followJointTrajectory()->received().size(); }
  static size_t graspSignals() { return robot_->graspEnable()->signals().size(); }

  /// No grasp signal came after the first `before`. The node's goal has
  /// ended, so any signal it sent is on its way: a probe sent now on the same
  /// topic (the opposite of the node's close value) reaches the gripper
  /// after it.
  static void expectNoGraspSignalSince(size_t before, const std::string& why)
  {
    const auto probe = peers_->client->create_publisher<std_msgs::msg::Bool>("/robot/grasp_enable_topic", 10);
    std_msgs::msg::Bool message;
    message.data = true;
    probe->publish(message);
    ASSERT_TRUE(waitUntil([before] {
      const auto signals = robot_->graspEnable()->signals();
      return std::any_of(signals.begin() + static_cast<std::ptrdiff_t>(std::min(before, signals.size())),
                         signals.end(), [](const auto& signal) { return signal.enable; });
    })) << "the probe never reached the gripper";
    EXPECT_EQ(graspSignals(), before + 1) << why;
  }

  /// The ~8 s motion every queued goal here waits behind (FollowJoints).
  static Sent<Execute> startLongMotion(const std::vector<double>& to)
  {
    auto first = sendGoal<Execute>(execute_, executeGoal(line(home(), to, 8.0, 9)));
    EXPECT_TRUE(first.handle);
    const auto until = Clock::now() + kWait;
    while (maxDiff(robot_->arm()->positions(), home()) < 0.01 && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return first;
  }

  /// A startLongMotion whose goal, once at its end, stays running there until
  /// letHeldMotionEnd(): it outlasts whatever a test queues behind it,
  /// however slow the machine.
  static Sent<Execute> startHeldMotion(const std::vector<double>& to)
  {
    ActionScript held_at_end;
    held_at_end.hold_end = true;
    robot_->followJoints()->setScript(held_at_end);
    return startLongMotion(to);
  }

  /// A long motion canceled on a controller that halts the arm but reports
  /// the end of the goal only once the test releases it.
  static void stopUnconfirmed()
  {
    ActionScript slow_stop;
    slow_stop.hold_cancel = true;
    robot_->followJoints()->setScript(slow_stop);
    auto first = startLongMotion(shifted(home(), 0.6));
    ASSERT_TRUE(first.handle);
    execute_->async_cancel_goal(first.handle);
    const auto canceled = first.finish();
    ASSERT_TRUE(canceled.result);
    EXPECT_EQ(canceled.code, rclcpp_action::ResultCode::CANCELED);
    EXPECT_TRUE(contains(canceled.result->message, "controller did not confirm")) << canceled.result->message;
    ASSERT_EQ(robot_->followJoints()->received().back().outcome, "") << "the controller already ended the goal";
  }

  /// The arm is free again: a short motion from where it stands is sent and
  /// ends with success, without a jump.
  static void expectMotionsSentAgain()
  {
    const auto here = robot_->arm()->positions();
    const auto after = sendGoal<Execute>(execute_, executeGoal(line(here, shifted(here, -0.1), 1.0, 3))).finish();
    ASSERT_TRUE(after.result);
    EXPECT_EQ(after.code, rclcpp_action::ResultCode::SUCCEEDED) << after.result->message;
    EXPECT_LT(robot_->arm()->largestCommandedStep(), kJump) << "the arm jumped";
  }

  static void letHeldMotionEnd()
  {
    robot_->followJoints()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }

  static inline std::unique_ptr<work_cell::Peers> peers_;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp_action::Client<Execute>::SharedPtr execute_;
  static inline rclcpp_action::Client<MoveJ>::SharedPtr movej_;
  static inline rclcpp_action::Client<Thrust>::SharedPtr thrust_;
  static inline rclcpp_action::Client<Pick>::SharedPtr pick_;
};

// For every action that moves the arm: a second goal made while an ~8 s
// motion runs goes to the arm only from where the arm is when its turn comes.
TEST_F(MotionQueue, AGoalQueuedBehindAnotherMotionNeverMakesTheArmJump)
{
  const auto end_of_first = shifted(home(), 0.8, 0.4);
  const std::string stale = "does not start where the arm is";
  // The force approach's candidates come from the node's services, which may
  // take longer than the first motion on a slow machine: they are asked for
  // with the arm at home, before any motion, so that the approach is planned
  // while the first motion still moves the arm.
  const auto pick_candidates = candidates();
  for (const std::string kind : { "execute follow_joints", "execute follow_joint_trajectory", "movej",
                                  "grasp thrust", "force approach" })
  {
    SCOPED_TRACE(kind);
    restAt(home());
    const size_t fj_before = fjGoals();
    const size_t fjt_before = fjtGoals();
    const size_t signals_before = graspSignals();
    // The first motion ends only once the second goal waits for the arm,
    // however long the second takes to plan.
    auto first = startHeldMotion(end_of_first);
    ASSERT_TRUE(first.handle);
    const auto letFirstEnd = [&] {
      EXPECT_FALSE(first.ended());
      letHeldMotionEnd();
    };

    if (kind == "execute follow_joints" || kind == "execute follow_joint_trajectory")
    {
      // The first motion (on FollowJoints) has read the mode: it is the
      // second's. The node reads it while a goal runs, so it changes back
      // only once the second has ended.
      const bool fjt = kind == "execute follow_joint_trajectory";
      MoveGroupMasterTestAccess::setExecutionMode(*master_, fjt ? "follow_joint_trajectory" : "follow_joints");
      // Made for the arm at home, where it was when the first goal began.
      auto second = sendGoal<Execute>(execute_, executeGoal(line(home(), shifted(home(), -0.3), 2.0)));
      ASSERT_TRUE(second.handle);
      ASSERT_TRUE(second.waitForStage(fjt ? "retiming_rokae_cubic_spline" : "executing_follow_joints"));
      letFirstEnd();
      const auto result = second.finish();
      MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
      ASSERT_TRUE(result.result);
      EXPECT_EQ(result.code, rclcpp_action::ResultCode::ABORTED) << result.result->message;
      EXPECT_TRUE(contains(result.result->message, stale)) << result.result->message;
      EXPECT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
      EXPECT_EQ(fjGoals(), fj_before + 1) << "the stale goal reached the controller";
      EXPECT_EQ(fjtGoals(), fjt_before) << "the stale goal reached the controller";
    }
    else if (kind == "movej")
    {
      // Planned from where the arm was early in the first motion; its target
      // is far from both ends of that motion.
      const auto target = std::vector<double>{ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 };
      auto second = sendGoal<MoveJ>(movej_, movejGoal(target));
      ASSERT_TRUE(second.handle);
      ASSERT_TRUE(second.waitForStage("executing_controller_goal"));
      letFirstEnd();
      const auto result = second.finish();
      ASSERT_TRUE(result.result);
      EXPECT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
      ASSERT_EQ(result.code, rclcpp_action::ResultCode::SUCCEEDED) << result.result->message;
      ASSERT_FALSE(result.result->executed_trajectory.points.empty());
      // Sent from where the first motion left the arm, and it got there.
      EXPECT_LT(maxDiff(result.result->executed_trajectory.points.front().positions, end_of_first), 0.01);
      EXPECT_LT(maxDiff(robot_->arm()->positions(), target), 0.03);
      const auto debug = nlohmann::json::parse(result.result->debug_json, nullptr, false);
      ASSERT_TRUE(debug.is_object());
      EXPECT_TRUE(debug.contains("replanned_from_current_state")) << result.result->debug_json;
      EXPECT_EQ(fjtGoals(), fjt_before + 1);
    }
    else if (kind == "grasp thrust")
    {
      auto second = sendGoal<Thrust>(thrust_, Thrust::Goal());
      ASSERT_TRUE(second.handle);
      ASSERT_TRUE(second.waitForStage("executing"));
      letFirstEnd();
      const auto result = second.finish();
      ASSERT_TRUE(result.result);
      EXPECT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
      EXPECT_EQ(result.code, rclcpp_action::ResultCode::ABORTED) << result.result->message;
      EXPECT_TRUE(contains(result.result->message, stale)) << result.result->message;
      EXPECT_EQ(result.result->error_code, 1);
      EXPECT_FALSE(result.result->executed);
      EXPECT_EQ(fjtGoals(), fjt_before) << "the stale thrust reached the controller";
      expectNoGraspSignalSince(signals_before, "grasp signal for a thrust that never ran");
    }
    else
    {
      Pick::Goal goal;
      goal.candidate_set = pick_candidates;
      auto second = sendGoal<Pick>(pick_, goal);
      ASSERT_TRUE(second.handle);
      ASSERT_TRUE(second.waitForStage("executing"));
      letFirstEnd();
      const auto result = second.finish();
      ASSERT_TRUE(result.result);
      EXPECT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
      EXPECT_EQ(result.code, rclcpp_action::ResultCode::ABORTED) << result.result->message;
      EXPECT_EQ(result.result->message.rfind("trajectory execution failed: ", 0), 0u) << result.result->message;
      EXPECT_TRUE(contains(result.result->message, stale)) << result.result->message;
      EXPECT_EQ(result.result->error_code, -4);
      EXPECT_FALSE(result.result->grasp_triggered);
      EXPECT_EQ(fjtGoals(), fjt_before) << "the stale approach reached the controller";
      expectNoGraspSignalSince(signals_before, "grasp signal for an approach that never ran");
    }
    EXPECT_LT(robot_->arm()->largestCommandedStep(), kJump) << "the arm jumped";
  }
}

// Goals that wait for the arm take it in the order they came. Each of them
// starts where the one before it ends, so only that order runs them all
// without a jump; on both ExecuteJointTrajectory backends.
TEST_F(MotionQueue, WaitingGoalsTakeTheArmInTheOrderTheyCame)
{
  constexpr int kQueued = 6;
  const auto p0 = shifted(home(), 0.4, 0.2);
  for (const bool fjt : { false, true })
  {
    SCOPED_TRACE(fjt ? "follow_joint_trajectory" : "follow_joints");
    restAt(home());
    auto first = startHeldMotion(p0);  // on FollowJoints, which reads the mode as it starts
    ASSERT_TRUE(first.handle);
    // The node reads the mode while a goal runs: the queued goals all use the
    // one set here, changed back once they have all ended.
    MoveGroupMasterTestAccess::setExecutionMode(*master_, fjt ? "follow_joint_trajectory" : "follow_joints");
    std::vector<Sent<Execute>> queued;
    for (int i = 0; i < kQueued; ++i)
    {
      const auto from = shifted(p0, 0.15 * i);
      queued.push_back(sendGoal<Execute>(execute_, executeGoal(line(from, shifted(p0, 0.15 * (i + 1)), 0.8, 3))));
      ASSERT_TRUE(queued.back().handle);
      // In line for the arm before the next one comes.
      ASSERT_TRUE(waitUntil([&] { return armWaiters() == static_cast<size_t>(i + 1); })) << i;
    }
    ASSERT_FALSE(first.ended()) << "the goals were queued only after the first motion: no queue to test";
    letHeldMotionEnd();
    EXPECT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
    for (int i = 0; i < kQueued; ++i)
    {
      const auto result = queued[static_cast<size_t>(i)].finish();
      ASSERT_TRUE(result.result) << i;
      EXPECT_EQ(result.code, rclcpp_action::ResultCode::SUCCEEDED) << i << ": " << result.result->message;
    }
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
    EXPECT_LT(maxDiff(robot_->arm()->positions(), shifted(p0, 0.15 * kQueued)), 1e-3);
    EXPECT_LT(robot_->arm()->largestCommandedStep(), kJump) << "the arm jumped";
  }
}

// A goal canceled while another motion holds the arm ends canceled, is never
// sent, and keeps the code of a goal whose execution had begun.
TEST_F(MotionQueue, ACancelWhileWaitingForTheArmKeepsTheExecutionCode)
{
  for (const std::string kind : { "grasp thrust", "movej" })
  {
    SCOPED_TRACE(kind);
    restAt(home());
    const size_t fjt_before = fjtGoals();
    auto first = startHeldMotion(shifted(home(), 0.3));
    ASSERT_TRUE(first.handle);
    const auto [code, error_code] =
        kind == "grasp thrust" ? cancelWhileWaiting<Thrust>(thrust_, Thrust::Goal(), "executing") :
                                 cancelWhileWaiting<MoveJ>(movej_, movejGoal({ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 }),
                                                           "executing_controller_goal");
    EXPECT_FALSE(first.ended()) << "the cancel waited for the other motion";
    letHeldMotionEnd();
    EXPECT_EQ(code, rclcpp_action::ResultCode::CANCELED);
    EXPECT_EQ(error_code, 1);
    EXPECT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_EQ(fjtGoals(), fjt_before) << "the canceled goal reached the controller";
  }
}

// A joint move that must plan again (another motion moved the arm while it
// waited) does not hold the arm while it waits for a planning batch that is
// not its own: a motion queued behind it runs meanwhile, and a cancel ends
// it while it still waits.
TEST_F(MotionQueue, AJointMoveWaitingToPlanAgainHoldsNeitherTheArmNorItsCancel)
{
  const auto end_of_first = shifted(home(), 0.6, 0.3);
  const size_t fjt_before = fjtGoals();
  const size_t fj_before = fjGoals();
  auto first = startHeldMotion(end_of_first);
  ASSERT_TRUE(first.handle);
  auto movej = sendGoal<MoveJ>(movej_, movejGoal({ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 }));
  ASSERT_TRUE(movej.handle);
  ASSERT_TRUE(movej.waitForStage("executing_controller_goal"));
  ASSERT_TRUE(waitUntil([] { return armWaiters() == 1; }));
  // A long batch of someone else's runs from now on.
  std::unique_lock<ParallelPlanner::BatchGate> batch(MoveGroupMasterTestAccess::planningBatch(*master_));
  letHeldMotionEnd();
  ASSERT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);

  // Made for where the first motion left the arm; queued behind the joint move.
  auto next = sendGoal<Execute>(execute_, executeGoal(line(end_of_first, shifted(end_of_first, -0.2), 1.0, 3)));
  ASSERT_TRUE(next.handle);
  const auto ran = next.finish();
  ASSERT_TRUE(ran.result) << "the motion queued behind the joint move never ended";
  EXPECT_EQ(ran.code, rclcpp_action::ResultCode::SUCCEEDED) << ran.result->message;
  EXPECT_EQ(fjGoals(), fj_before + 2);
  EXPECT_FALSE(movej.ended()) << "the joint move ended without waiting for its planning";

  movej_->async_cancel_goal(movej.handle);
  ASSERT_EQ(movej.result.wait_for(kWait), std::future_status::ready) << "the cancel waited for the batch";
  batch.unlock();
  const auto canceled = movej.finish();
  ASSERT_TRUE(canceled.result);
  EXPECT_EQ(canceled.code, rclcpp_action::ResultCode::CANCELED) << canceled.result->message;
  EXPECT_EQ(canceled.result->message, "canceled before execution");
  EXPECT_FALSE(canceled.result->executed);
  EXPECT_EQ(fjtGoals(), fjt_before) << "the canceled joint move reached the controller";
  EXPECT_LT(robot_->arm()->largestCommandedStep(), kJump) << "the arm jumped";
}

// A force approach whose planning waits behind someone else's planning batch
// gives way to its cancel while that batch still runs, as a joint move does
// in the same place: the goal ends canceled and nothing reaches the arm.
TEST_F(MotionQueue, AForceApproachWaitingForAnotherBatchGivesWayToItsCancel)
{
  const size_t fjt_before = fjtGoals();
  Pick::Goal goal;
  goal.candidate_set = candidates();
  ASSERT_FALSE(goal.candidate_set.candidates.empty());
  // A long batch of someone else's runs from now on.
  std::unique_lock<ParallelPlanner::BatchGate> batch(MoveGroupMasterTestAccess::planningBatch(*master_));
  auto pick = sendGoal<Pick>(pick_, goal);
  ASSERT_TRUE(pick.handle);
  ASSERT_TRUE(pick.waitForStage("planning"));
  pick_->async_cancel_goal(pick.handle);
  ASSERT_EQ(pick.result.wait_for(kWait), std::future_status::ready) << "the cancel waited for the batch";
  batch.unlock();
  const auto canceled = pick.finish();
  ASSERT_TRUE(canceled.result);
  EXPECT_EQ(canceled.code, rclcpp_action::ResultCode::CANCELED) << canceled.result->message;
  EXPECT_FALSE(canceled.result->grasp_triggered);
  EXPECT_EQ(fjtGoals(), fjt_before) << "the canceled approach reached the controller";
}

// A joint move whose start the arm leaves twice while it waits (two other
// motions take the arm in turn) plans again each time, and then moves from
// where the arm is.
TEST_F(MotionQueue, AJointMoveWhoseStartTheArmLeavesTwicePlansAgainEachTime)
{
  const auto end_of_first = shifted(home(), 0.5, 0.2);
  const auto end_of_second = shifted(end_of_first, -0.3);
  const auto target = std::vector<double>{ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 };
  auto first = startHeldMotion(end_of_first);
  ASSERT_TRUE(first.handle);
  auto movej = sendGoal<MoveJ>(movej_, movejGoal(target));
  ASSERT_TRUE(movej.handle);
  ASSERT_TRUE(movej.waitForStage("executing_controller_goal"));
  ASSERT_TRUE(waitUntil([] { return armWaiters() == 1; }));
  // Its first plan again waits for a batch of someone else's while a second
  // motion takes the arm; it plans early in that motion and waits again.
  std::unique_lock batch(MoveGroupMasterTestAccess::planningBatch(*master_));
  letHeldMotionEnd();
  ASSERT_EQ(first.finish().code, rclcpp_action::ResultCode::SUCCEEDED);
  auto second = sendGoal<Execute>(execute_, executeGoal(line(end_of_first, end_of_second, 8.0, 9)));
  ASSERT_TRUE(second.handle);
  ASSERT_TRUE(waitUntil([&] { return maxDiff(robot_->arm()->positions(), end_of_first) > 0.02; }));
  EXPECT_FALSE(movej.ended()) << "the joint move ended without waiting for its planning";
  batch.unlock();
  const auto moved = second.finish();
  ASSERT_TRUE(moved.result);
  ASSERT_EQ(moved.code, rclcpp_action::ResultCode::SUCCEEDED) << moved.result->message;

  const auto result = movej.finish();
  ASSERT_TRUE(result.result);
  ASSERT_EQ(result.code, rclcpp_action::ResultCode::SUCCEEDED) << result.result->message;
  const auto debug = nlohmann::json::parse(result.result->debug_json, nullptr, false);
  ASSERT_TRUE(debug.is_object());
  EXPECT_EQ(debug.value("replanned_from_current_state", nlohmann::json::object()).value("attempt", 0), 2)
      << result.result->debug_json;
  ASSERT_FALSE(result.result->executed_trajectory.points.empty());
  EXPECT_LT(maxDiff(result.result->executed_trajectory.points.front().positions, end_of_second), 0.01);
  EXPECT_LT(maxDiff(robot_->arm()->positions(), target), 0.03);
  EXPECT_LT(robot_->arm()->largestCommandedStep(), kJump) << "the arm jumped";
}

// A joint-state driver that freezes (republishes its last message, stamp and
// all) partway into a motion leaves the node's view behind the arm. No
// action starts from it: each refuses, naming the driver, and nothing reaches
// the controller, on either ExecuteJointTrajectory backend, for a joint move
// (by its age limit, and by its start check with that limit off), the grasp
// thrust and the force approach. A driver frozen while the arm rests stops
// every start too.
TEST_F(MotionQueue, AFrozenJointStateDriverStartsNoMotion)
{
  const auto end_of_first = shifted(home(), 0.6, 0.3);
  const std::string frozen = "stamp stopped advancing (the joint-state driver repeats its last message)";
  const std::string unconfirmed = "no joint state with an advancing stamp arrived within 1.0s: ";
  struct Thaw
  {
    ~Thaw() { robot_->jointStates()->thaw(); }
  } thaw;
  const double age_limit = MoveGroupMasterTestAccess::moveJStateAgeLimit(*master_);
  struct AgeLimit
  {
    double seconds;
    ~AgeLimit() { MoveGroupMasterTestAccess::setMoveJStateAgeLimit(*master_, seconds); }
  } restore{ age_limit };
  for (const std::string kind : { "execute follow_joints", "execute follow_joint_trajectory", "movej",
                                  "movej without an age limit", "grasp thrust", "force approach",
                                  "execute follow_joints, frozen at rest" })
  {
    SCOPED_TRACE(kind);
    restAt(home());
    const bool at_rest = kind == "execute follow_joints, frozen at rest";
    const size_t fj_before = fjGoals() + (at_rest ? 0 : 1);
    const size_t fjt_before = fjtGoals();
    const size_t signals_before = graspSignals();
    std::vector<double> seen;  // where the frozen driver says the arm is
    if (at_rest)
    {
      seen = robot_->jointStates()->freeze().position;
    }
    else
    {
      auto first = sendGoal<Execute>(execute_, executeGoal(line(home(), end_of_first, 2.0, 5)));
      ASSERT_TRUE(first.handle);
      ASSERT_TRUE(waitUntil([] { return maxDiff(robot_->arm()->positions(), home()) > 0.05; }));
      seen = robot_->jointStates()->freeze().position;
      // The frozen driver does not show where the motion left the arm: whatever
      // the controller says, that is no success.
      const auto first_end = first.finish();
      ASSERT_TRUE(first_end.result);
      ASSERT_EQ(first_end.code, rclcpp_action::ResultCode::ABORTED) << first_end.result->message;
      EXPECT_TRUE(contains(first_end.result->message, "after its result to show where the arm stopped"))
          << first_end.result->message;
      ASSERT_GT(maxDiff(seen, robot_->arm()->positions()), kJump) << "frozen too late: the view is where the arm is";
    }
    ASSERT_TRUE(waitUntil([&] { return maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), seen) < 1e-9; }));
    // The joint move's age limit counts from the last state that advanced.
    ASSERT_TRUE(waitUntil([&] {
      return Clock::now() - MoveGroupMasterTestAccess::lastAdvancingJointState(*master_) >
             std::chrono::duration<double>(age_limit) + 100ms;
    }));
    MoveGroupMasterTestAccess::setMoveJStateAgeLimit(*master_, kind == "movej without an age limit" ? 0.0 : age_limit);

    std::string message;
    rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
    if (kind.rfind("execute", 0) == 0)
    {
      MoveGroupMasterTestAccess::setExecutionMode(
          *master_, kind == "execute follow_joint_trajectory" ? "follow_joint_trajectory" : "follow_joints");
      // Made where the node says the arm is.
      const auto result = sendGoal<Execute>(execute_, executeGoal(line(seen, shifted(seen, -0.2), 1.0, 3))).finish();
      MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
      ASSERT_TRUE(result.result);
      code = result.code;
      message = result.result->message;
      EXPECT_EQ(message.rfind(unconfirmed, 0), 0u) << message;
    }
    else if (kind.rfind("movej", 0) == 0)
    {
      const auto result = sendGoal<MoveJ>(movej_, movejGoal({ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 })).finish();
      ASSERT_TRUE(result.result);
      code = result.code;
      message = result.result->message;
      EXPECT_FALSE(result.result->executed);
      EXPECT_EQ(message.rfind(kind == "movej" ? "latest /joint_states is stale: age=" : unconfirmed, 0), 0u)
          << message;
    }
    else if (kind == "grasp thrust")
    {
      const auto result = sendGoal<Thrust>(thrust_, Thrust::Goal()).finish();
      ASSERT_TRUE(result.result);
      code = result.code;
      message = result.result->message;
      EXPECT_FALSE(result.result->executed);
    }
    else
    {
      Pick::Goal goal;
      goal.candidate_set = candidates();
      const auto result = sendGoal<Pick>(pick_, goal).finish();
      ASSERT_TRUE(result.result);
      code = result.code;
      message = result.result->message;
      EXPECT_FALSE(result.result->grasp_triggered);
    }
    EXPECT_EQ(code, rclcpp_action::ResultCode::ABORTED) << message;
    EXPECT_TRUE(contains(message, frozen)) << message;
    EXPECT_EQ(fjGoals(), fj_before) << "a motion was sent on a frozen joint state";
    EXPECT_EQ(fjtGoals(), fjt_before) << "a motion was sent on a frozen joint state";
    if (kind == "grasp thrust" || kind == "force approach")
      expectNoGraspSignalSince(signals_before, "grasp signal for a motion that never ran");
    EXPECT_LT(robot_->arm()->largestCommandedStep(), kJump) << "the arm jumped";
    robot_->jointStates()->thaw();
  }
}

// The controller is slow to stop a canceled goal: the arm is marked busy
// until the controller reports the end, and a motion that comes meanwhile is
// refused with the reason instead of being sent to an arm that may still be
// moving. Once the old goal has ended, motions go again.
TEST_F(MotionQueue, NoMotionIsSentUntilTheControllerReportsTheStoppedGoalEnded)
{
  // The arm halted and stands, for longer than the rest time: still, only
  // the controller's report frees it, since the controller reports the goal
  // alive (stopping) all along.
  const ArmRestTime rest(1s);
  const size_t fj_before = fjGoals();
  const size_t fjt_before = fjtGoals();
  ASSERT_NO_FATAL_FAILURE(stopUnconfirmed());

  // Where the arm is right now: only the busy arm stands in the way.
  for (const std::string mode : { "follow_joints", "follow_joint_trajectory" })
  {
    SCOPED_TRACE(mode);
    MoveGroupMasterTestAccess::setExecutionMode(*master_, mode);
    const auto here = robot_->arm()->positions();
    auto next = sendGoal<Execute>(execute_, executeGoal(line(here, shifted(here, -0.1), 1.0, 3)));
    ASSERT_TRUE(next.handle);
    const auto refused = next.finish();
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_TRUE(contains(refused.result->message, "has not reported the end of an earlier goal"))
        << refused.result->message;
    EXPECT_TRUE(contains(refused.result->message, "still reports the goal active")) << refused.result->message;
  }
  MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
  {
    // A joint move is refused at its first look at the arm: it neither checks
    // its path nor waits a second time.
    const auto here = robot_->arm()->positions();
    const auto refused = sendGoal<MoveJ>(movej_, movejGoal(shifted(here, -0.1))).finish();
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_TRUE(contains(refused.result->message, "has not reported the end of an earlier goal"))
        << refused.result->message;
    EXPECT_TRUE(refused.result->planned);
    EXPECT_FALSE(refused.result->executed);
    const auto debug = nlohmann::json::parse(refused.result->debug_json, nullptr, false);
    ASSERT_TRUE(debug.is_object());
    EXPECT_FALSE(debug.contains("pre_execution_verify")) << refused.result->debug_json;
  }
  EXPECT_EQ(fjGoals(), fj_before + 1) << "a motion was sent while the arm may still be moving";
  EXPECT_EQ(fjtGoals(), fjt_before) << "a motion was sent while the arm may still be moving";

  // The controller ends the old goal; the arm is free again.
  robot_->releaseHeldGoals();
  ASSERT_TRUE(robot_->followJoints()->waitForGoals(fj_before + 1, kWait));
  EXPECT_EQ(robot_->followJoints()->received().back().outcome, "canceled");
  robot_->followJoints()->setScript(ActionScript());
  ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::stopsUnconfirmed(*master_) == 0; }));
  ASSERT_NO_FATAL_FAILURE(expectMotionsSentAgain());
}

// A goal waiting behind an earlier goal the controller was asked to stop and
// has not reported ended gives way to its cancel at once, long before the
// wait would run out: it ends canceled and nothing is sent, on both
// ExecuteJointTrajectory backends and for a joint move (the grasp thrust and
// the force approach take the FollowJointTrajectory backend's send).
TEST_F(MotionQueue, AGoalWaitingBehindAnUnconfirmedStopGivesWayToItsCancel)
{
  // The stop is waited for, and a later motion waits behind it, this long:
  // far longer than a cancel takes, however loaded the machine.
  constexpr double kStopWaitSec = 30.0;
  constexpr auto kGiveWayBound = 5s;
  struct ServerWait
  {
    double seconds = MoveGroupMasterTestAccess::executeServerWait(*master_);
    ~ServerWait() { MoveGroupMasterTestAccess::setExecuteServerWait(*master_, seconds); }
  } restore;
  MoveGroupMasterTestAccess::setExecuteServerWait(*master_, kStopWaitSec);
  const size_t fj_before = fjGoals();
  const size_t fjt_before = fjtGoals();
  ASSERT_NO_FATAL_FAILURE(stopUnconfirmed());
  const auto held_at = Clock::now();
  MoveGroupMasterTestAccess::setExecuteServerWait(*master_, restore.seconds);

  for (const std::string kind : { "execute follow_joints", "execute follow_joint_trajectory", "movej" })
  {
    SCOPED_TRACE(kind);
    const auto here = robot_->arm()->positions();
    Running goal;
    if (kind == "movej")
    {
      goal = running<MoveJ>(sendGoal<MoveJ>(movej_, movejGoal(shifted(here, -0.1))), movej_);
    }
    else
    {
      MoveGroupMasterTestAccess::setExecutionMode(
          *master_, kind == "execute follow_joints" ? "follow_joints" : "follow_joint_trajectory");
      goal = running<Execute>(sendGoal<Execute>(execute_, executeGoal(line(here, shifted(here, -0.1), 1.0, 3))),
                              execute_);
    }
    ASSERT_TRUE(goal.sent);
    const auto& cancel = goal.cancel;
    const auto& finish = goal.finish;
    ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::waitingBehindAStop(*master_) == 1; }))
        << "the goal never waited behind the unconfirmed stop: " << finish().second;
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
    const auto cancel_at = Clock::now();
    ASSERT_LT(cancel_at - held_at, std::chrono::duration<double>(kStopWaitSec) - kGiveWayBound)
        << "the cancel came too late to tell giving way from the wait running out";
    cancel();
    const auto [code, message] = finish();
    EXPECT_LT(Clock::now() - cancel_at, kGiveWayBound) << "the wait did not give way to the cancel";
    EXPECT_EQ(code, rclcpp_action::ResultCode::CANCELED) << message;
    EXPECT_EQ(MoveGroupMasterTestAccess::stopsUnconfirmed(*master_), 1u);
  }
  EXPECT_EQ(fjGoals(), fj_before + 1) << "a motion was sent while the arm may still be moving";
  EXPECT_EQ(fjtGoals(), fjt_before) << "a motion was sent while the arm may still be moving";

  robot_->releaseHeldGoals();
  ASSERT_TRUE(robot_->followJoints()->waitForGoals(fj_before + 1, kWait));
  robot_->followJoints()->setScript(ActionScript());
  ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::stopsUnconfirmed(*master_) == 0; }));
  ASSERT_NO_FATAL_FAILURE(expectMotionsSentAgain());
}

// A controller that never answered a goal request says nothing about that
// goal: the node lets it go (with an error naming it) once the arm has stood
// still for the rest time, never while the arm creeps, however slowly, nor
// before the rest time is up, nor before the goal's own time (from when it
// was sent, plus the margin) is up: until then the controller may have
// paused its hardware and go on with the goal. An arm that stands longer
// than the rest time before then and moves on lets no other motion in;
// then motions are sent again.
TEST_F(MotionQueue, AGoalTheControllerIsSilentAboutEndsOnceTheArmRests)
{
  constexpr auto kRest = 1s;
  constexpr double kMotionSec = 10.0;
  const ArmRestTime rest(kRest);
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  robot_->followJoints()->setScript(silent);
  const size_t fj_before = fjGoals();
  // The node's send time is no earlier than this.
  const auto sent_before = Clock::now();
  auto first = sendGoal<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.1), kMotionSec, 3)));
  ASSERT_TRUE(first.handle);
  ASSERT_TRUE(robot_->followJoints()->waitForGoals(fj_before + 1, kWait, false));
  const auto played_until =
      sent_before + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMotionSec)) +
      kGoalTimeMargin;
  const auto refused = first.finish();
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(refused.code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_TRUE(contains(refused.result->message, "controller did not confirm")) << refused.result->message;
  ASSERT_EQ(MoveGroupMasterTestAccess::stopsUnconfirmed(*master_), 1u);

  // The controller's hardware pauses: the arm stands for twice the rest time
  // before the goal's time is up. The goal stays held and a motion sent
  // meanwhile is refused, not sent.
  std::this_thread::sleep_for(2 * kRest);
  ASSERT_EQ(MoveGroupMasterTestAccess::stopsUnconfirmed(*master_), 1u)
      << "let go while the controller could still play the goal";
  {
    const auto meanwhile = sendGoal<Execute>(execute_, executeGoal(line(home(), shifted(home(), -0.1), 1.0, 3)));
    ASSERT_TRUE(meanwhile.handle);
    const auto result = meanwhile.finish();
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.code, rclcpp_action::ResultCode::ABORTED) << result.result->message;
    EXPECT_TRUE(contains(result.result->message, "has not reported the end of an earlier goal"))
        << result.result->message;
  }
  ASSERT_LT(Clock::now(), played_until) << "the stand was not before the goal's time: nothing was tested";
  EXPECT_EQ(fjGoals(), fj_before + 1) << "a motion was sent while the controller could still play a goal";

  // The arm creeps at 5 mrad/s (as if the goal ran after all): no step
  // between two joint states shows it.
  // Two and a half times the fastest speed the node takes for rest.
  constexpr double kCreep = 0.005;
  std::atomic<bool> creep{ true };
  std::thread creeper([&] {
    const auto start = Clock::now();
    while (creep.load())
    {
      auto q = home();
      q[0] += kCreep * std::chrono::duration<double>(Clock::now() - start).count();
      robot_->arm()->setPositions(q);
      std::this_thread::sleep_for(10ms);
    }
  });
  struct StopCreep
  {
    std::atomic<bool>& creep;
    std::thread& creeper;
    ~StopCreep()
    {
      creep = false;
      if (creeper.joinable())
        creeper.join();
    }
  } stop_creep{ creep, creeper };
  // Three rest times of creeping: still held.
  const double held_at = robot_->arm()->positions()[0];
  ASSERT_TRUE(waitUntil([&] { return robot_->arm()->positions()[0] >= held_at + kCreep * 3; }));
  EXPECT_EQ(MoveGroupMasterTestAccess::stopsUnconfirmed(*master_), 1u) << "let go while the arm crept";
  // The joint-state driver freezes (repeats its last message) while the arm
  // creeps on: the repeated states show no motion, but they are no news of
  // the arm, so the goal stays held.
  {
    struct Thaw
    {
      ~Thaw() { robot_->jointStates()->thaw(); }
    } thaw;
    robot_->jointStates()->freeze();
    const double frozen_at = robot_->arm()->positions()[0];
    ASSERT_TRUE(waitUntil([&] { return robot_->arm()->positions()[0] >= frozen_at + kCreep * 3; }));
    EXPECT_EQ(MoveGroupMasterTestAccess::stopsUnconfirmed(*master_), 1u) << "let go while the driver was frozen";
  }

  // A last step, then the arm stands.
  creep = false;
  creeper.join();
  const auto last_move = Clock::now();
  robot_->arm()->setPositions(shifted(robot_->arm()->positions(), 0.01));
  ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::stopsUnconfirmed(*master_) == 0; }))
      << "the arm stays busy for ever";
  EXPECT_GE(Clock::now() - last_move, kRest) << "let go before the arm had stood still for the rest time";
  EXPECT_GE(Clock::now(), played_until) << "let go while the controller could still play the goal";
  robot_->followJoints()->setScript(ActionScript());
  robot_->releaseHeldGoals();
  ASSERT_TRUE(robot_->followJoints()->waitForGoals(fj_before + 1, kWait));
  EXPECT_EQ(robot_->followJoints()->received().at(fj_before).outcome, "rejected");
  ASSERT_NO_FATAL_FAILURE(expectMotionsSentAgain());
}

// A controller that refuses every cancel and goes on with the goal (a creep
// at 2 mrad/s, a stand, a move on, then standing at the end of the goal,
// which it still runs): while it has the goal, no other motion reaches it,
// however slowly the arm moves and however long it stands, and each refusal
// says why. Once the controller takes the cancel (still asked for), motions
// go again.
TEST_F(MotionQueue, NoSecondMotionWhileARefusedGoalStillRuns)
{
  const ArmRestTime rest(1s);  // shorter than every stand here
  ActionScript deaf;
  deaf.ignore_cancel = true;
  deaf.hold_end = true;
  robot_->followJoints()->setScript(deaf);
  const size_t fj_before = fjGoals();
  const size_t fjt_before = fjtGoals();
  trajectory_msgs::msg::JointTrajectory creep;
  creep.joint_names = robot_->arm()->jointNames();
  for (const auto& [seconds, joint0] : std::vector<std::pair<double, double>>{
           { 0.0, 0.0 }, { 2.0, 0.004 }, { 4.0, 0.004 }, { 5.0, 0.044 } })
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = shifted(home(), joint0);
    p.time_from_start = secs(seconds);
    creep.points.push_back(p);
  }
  auto first = sendGoal<Execute>(execute_, executeGoal(creep));
  ASSERT_TRUE(first.handle);
  ASSERT_TRUE(waitUntil([] { return maxDiff(robot_->arm()->positions(), home()) > 1e-4; }));
  execute_->async_cancel_goal(first.handle);
  const auto canceled = first.finish();
  ASSERT_TRUE(canceled.result);
  EXPECT_EQ(canceled.code, rclcpp_action::ResultCode::CANCELED);
  EXPECT_TRUE(contains(canceled.result->message, "controller did not confirm")) << canceled.result->message;

  for (const std::string kind : { "execute", "movej" })
  {
    SCOPED_TRACE(kind);
    const auto here = robot_->arm()->positions();
    rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
    std::string message = "no result";
    const auto take = [&](const auto& result) {
      code = result.code;
      if (result.result)
        message = result.result->message;
    };
    if (kind == "execute")
      take(sendGoal<Execute>(execute_, executeGoal(line(here, shifted(here, -0.1), 1.0, 3))).finish());
    else
      take(sendGoal<MoveJ>(movej_, movejGoal(shifted(here, -0.1))).finish());
    EXPECT_EQ(code, rclcpp_action::ResultCode::ABORTED) << message;
    EXPECT_TRUE(contains(message, "still reports the goal active")) << message;
    ASSERT_EQ(robot_->followJoints()->received().at(fj_before).outcome, "")
        << "the first goal ended before the refusal: nothing was tested";
  }
  EXPECT_EQ(fjGoals(), fj_before + 1) << "a motion was sent while the controller still ran a goal";
  EXPECT_EQ(fjtGoals(), fjt_before) << "a motion was sent while the controller still ran a goal";

  // The controller takes the cancel the node still asks for.
  robot_->followJoints()->setScript(ActionScript());
  ASSERT_TRUE(robot_->followJoints()->waitForGoals(fj_before + 1, kWait));
  EXPECT_EQ(robot_->followJoints()->received().at(fj_before).outcome, "canceled");
  ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::stopsUnconfirmed(*master_) == 0; }));
  ASSERT_NO_FATAL_FAILURE(expectMotionsSentAgain());
}

// A controller that refuses the first cancel and keeps moving: the node asks
// again at once, so every motion action stops the arm within the cancel
// bound, far sooner than its motion would end (each runs on for seconds).
TEST_F(MotionQueue, EveryMotionStopsWhenTheControllerRefusesTheFirstCancel)
{
  // From the client's cancel request to the controller's goal ended: one
  // 50 ms slice, two cancel round trips and one controller step, with the
  // margin of a loaded machine.
  constexpr auto kCancelBound = 1500ms;
  for (const std::string kind : { "execute follow_joints", "execute follow_joint_trajectory", "movej",
                                  "grasp thrust", "force approach, approaching", "force approach, descending" })
  {
    SCOPED_TRACE(kind);
    restAt(home());
    ActionScript refuses_once;
    refuses_once.refuse_first_cancels = 1;
    robot_->followJoints()->setScript(refuses_once);
    robot_->followJointTrajectory()->setScript(refuses_once);
    const bool on_fj = kind == "execute follow_joints";
    const auto goals = [&] { return on_fj ? fjGoals() : fjtGoals(); };
    const auto cancels = [&] {
      return on_fj ? robot_->followJoints()->cancelRequests() : robot_->followJointTrajectory()->cancelRequests();
    };
    const size_t before = goals();
    const size_t cancels_before = cancels();
    // Once the controller has the goal: whether it is time to cancel.
    std::function<bool()> time_to_cancel = [] { return maxDiff(robot_->arm()->positions(), home()) > 0.01; };
    if (kind == "grasp thrust")
      time_to_cancel = [] { return maxDiff(robot_->arm()->positions(), home()) > 0.002; };
    if (kind == "force approach, descending")
    {
      // Where the force part begins: the first point the force program presses at.
      std::vector<double> force_start;
      time_to_cancel = [force_start, before]() mutable {
        if (force_start.empty())
        {
          const auto goal = robot_->followJointTrajectory()->received().at(before).goal;
          zek_sim::ForceControlProgram program;
          std::string error;
          const auto& points = goal.trajectory.points;
          EXPECT_EQ(zek_sim::parseForceControlFrameId(goal.trajectory.header.frame_id, points.size(), program, error),
                    zek_sim::FrameIdKind::FORCE)
              << error;
          EXPECT_EQ(goal.trajectory.joint_names, robot_->arm()->jointNames());
          for (size_t i = 0; i < program.points.size() && force_start.empty(); ++i)
            if (program.points[i].force_flag)
              force_start = points[i].positions;
          if (force_start.empty())
            return true;  // fails below: no descent to cancel in
        }
        return maxDiff(robot_->arm()->positions(), force_start) < 0.003;
      };
    }

    MoveGroupMasterTestAccess::setExecutionMode(*master_, on_fj ? "follow_joints" : "follow_joint_trajectory");
    Running goal;
    if (kind.rfind("execute", 0) == 0)
    {
      goal = running<Execute>(
          sendGoal<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.8, 0.4), 6.0, 7))), execute_);
    }
    else if (kind == "movej")
    {
      goal = running<MoveJ>(sendGoal<MoveJ>(movej_, movejGoal({ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 })), movej_);
    }
    else if (kind == "grasp thrust")
    {
      Thrust::Goal thrust;
      thrust.thrust_distance_m = 0.03;
      goal = running<Thrust>(sendGoal<Thrust>(thrust_, thrust), thrust_);
    }
    else
    {
      Pick::Goal pick;
      pick.candidate_set = candidates();
      goal = running<Pick>(sendGoal<Pick>(pick_, pick), pick_);
    }
    ASSERT_TRUE(goal.sent);
    const auto& cancel = goal.cancel;
    const auto& finish = goal.finish;
    const bool sent = on_fj ? robot_->followJoints()->waitForGoals(before + 1, kWait, false) :
                              robot_->followJointTrajectory()->waitForGoals(before + 1, kWait, false);
    ASSERT_TRUE(sent) << "the motion never reached the controller: " << finish().second;
    ASSERT_TRUE(waitUntil(time_to_cancel)) << "the motion never got where the cancel is meant to come";
    const auto outcome = [&] {
      return on_fj ? robot_->followJoints()->received().at(before).outcome :
                     robot_->followJointTrajectory()->received().at(before).outcome;
    };
    ASSERT_EQ(outcome(), "") << "the motion ended before the cancel: nothing was tested";

    const auto cancel_at = Clock::now();
    cancel();
    const bool ended = on_fj ? robot_->followJoints()->waitForGoals(before + 1, kWait) :
                               robot_->followJointTrajectory()->waitForGoals(before + 1, kWait);
    const auto took = Clock::now() - cancel_at;
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcome(), "canceled") << "the controller finished the motion: the refused cancel was not asked again";
    EXPECT_LT(took, kCancelBound) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_GE(cancels(), cancels_before + 2) << "the controller never refused a cancel: nothing was tested";
    const auto [code, message] = finish();
    EXPECT_EQ(code, rclcpp_action::ResultCode::CANCELED) << message;
    EXPECT_EQ(goals(), before + 1);
  }
  MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
}
