// One goal to a simulated arm controller, followed to its end: every scripted
// controller fault ends the exchange in bounded time at the right stage, a
// goal the caller gives up on is stopped at the controller (late acceptances
// included), a cancel waits for the arm to stop, and a cancel before the
// send sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <moveit/utils/robot_model_setup.h>
#include <zek_sim/simulated_robot.hpp>

#include "controller_send.hpp"
#include "joint_motion.hpp"
#include "wait_until.hpp"

using namespace std::chrono_literals;
using zek_master::SendLimits;
using zek_master::SendStage;
using zek_sim::ActionScript;
using FJT = control_msgs::action::FollowJointTrajectory;

namespace
{
constexpr auto kWait = 30s;  // generous: only a hang should ever reach it

using joint_motion::maxDiff;

bool waitFor(const std::function<bool()>& done)
{
  return test_wait::until(done, kWait);
}

}  // namespace

class ControllerSend : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    rclcpp::init(0, nullptr);
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    model_ = moveit::core::loadRobotModelFromFiles(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                   dir + "/config/joint_limits.yaml");
    robot_ = std::make_unique<zek_sim::SimulatedRobot>(model_);
    node_ = std::make_shared<rclcpp::Node>("controller_send_test", "/test");
    group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
    executor_ = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    robot_->addTo(*executor_);
    executor_->add_node(node_);
    spinner_ = std::thread([] { executor_->spin(); });
  }
  static void TearDownTestSuite()
  {
    robot_->releaseHeldGoals();
    executor_->cancel();
    spinner_.join();
    executor_.reset();
    group_.reset();
    node_.reset();
    robot_.reset();
    rclcpp::shutdown();
  }
  void SetUp() override
  {
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->arm()->setPositions(home());
  }
  void TearDown() override
  {
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }

  static std::vector<double> home() { return joint_motion::home(); }

  static FJT::Goal goal(double seconds, double amplitude = 0.3)
  {
    FJT::Goal g;
    g.trajectory.joint_names = robot_->arm()->jointNames();
    for (int i = 0; i < 3; ++i)
    {
      trajectory_msgs::msg::JointTrajectoryPoint p;
      p.positions = home();
      p.positions[0] += amplitude * i / 2.0;
      const double t = seconds * i / 2.0;
      p.time_from_start.sec = static_cast<int32_t>(t);
      p.time_from_start.nanosec = static_cast<uint32_t>((t - std::floor(t)) * 1e9);
      g.trajectory.points.push_back(p);
    }
    return g;
  }

  static SendLimits limits(std::chrono::milliseconds response, std::chrono::milliseconds result,
                           std::chrono::milliseconds stop = 2000ms)
  {
    SendLimits l;
    l.server_wait = 2s;
    l.response_wait = response;
    l.result_wait = result;
    l.stop_wait = stop;
    return l;
  }

  static zek_master::SendOutcome<FJT> send(const FJT::Goal& g, const SendLimits& l,
                                           const std::function<bool()>& canceled = {},
                                           const std::string& action = "/robot/follow_joint_trajectory")
  {
    return zek_master::sendControllerGoal<FJT>(node_, group_, action, g, l, canceled);
  }

  static size_t received() { return robot_->followJointTrajectory()->received().size(); }
  static std::string lastOutcome() { return robot_->followJointTrajectory()->received().back().outcome; }

  static inline moveit::core::RobotModelPtr model_;
  static inline std::unique_ptr<zek_sim::SimulatedRobot> robot_;
  static inline rclcpp::Node::SharedPtr node_;
  static inline rclcpp::CallbackGroup::SharedPtr group_;
  static inline std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  static inline std::thread spinner_;
};

TEST(ControllerSendTimeouts, SecondsBecomeWholeNanoseconds)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(zek_master::secondsToNanoseconds(1.5).count(), 1500000000);
  EXPECT_EQ(zek_master::secondsToNanoseconds(2e-9 * 0.9).count(), 1);  // truncated
  for (double none : { 0.0, -3.0, nan, -inf })
    EXPECT_EQ(zek_master::secondsToNanoseconds(none).count(), 0) << none;
  EXPECT_GT(zek_master::secondsToNanoseconds(inf).count(), 0);
}

TEST_F(ControllerSend, ScriptedFaultsEndAtTheirStage)
{
  ActionScript reject;
  reject.outcome = ActionScript::Outcome::REJECT;
  ActionScript abort;
  abort.outcome = ActionScript::Outcome::ABORT;
  abort.result_code = -4;
  ActionScript coded;
  coded.result_code = -5;
  ActionScript stuck;
  stuck.outcome = ActionScript::Outcome::NEVER_FINISH;
  ActionScript deaf = stuck;
  deaf.ignore_cancel = true;
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  ActionScript slow;
  slow.accept_delay = 1500ms;
  struct Case
  {
    std::string what;
    ActionScript script;
    SendStage stage;
    int status;
    bool stop_confirmed;
    std::string sim_outcome;  ///< "" when the goal is still unanswered or running
  };
  const std::vector<Case> cases = {
    { "follows", ActionScript(), SendStage::RESULT, 4, true, "succeeded" },
    { "rejects", reject, SendStage::REJECTED, 0, true, "rejected" },
    { "aborts", abort, SendStage::RESULT, 6, true, "aborted" },
    { "succeeds with a code", coded, SendStage::RESULT, 4, true, "succeeded" },
    { "never finishes", stuck, SendStage::RESULT_TIMEOUT, 0, true, "canceled" },
    { "ignores cancel", deaf, SendStage::RESULT_TIMEOUT, 0, false, "" },
    { "never answers", silent, SendStage::RESPONSE_TIMEOUT, 0, false, "" },
    // Accepted while the call still waited for it: canceled before returning.
    { "accepts late", slow, SendStage::RESPONSE_TIMEOUT, 0, true, "canceled" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    robot_->followJointTrajectory()->setScript(c.script);
    const size_t before = received();
    const auto start = std::chrono::steady_clock::now();
    const auto out = send(goal(0.3), limits(500ms, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.stop_confirmed, c.stop_confirmed);
    if (c.stage == SendStage::RESULT)
    {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(out.result->error_code, c.script.result_code);
    }
    if (!c.sim_outcome.empty())
    {
      ASSERT_TRUE(robot_->followJointTrajectory()->waitForGoals(before + 1, kWait));
      EXPECT_EQ(lastOutcome(), c.sim_outcome);
    }
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }
}

TEST_F(ControllerSend, AGoalAcceptedAfterTheCallGaveUpIsStopped)
{
  ActionScript slow;
  slow.accept_delay = 1500ms;
  robot_->followJointTrajectory()->setScript(slow);
  const size_t before = received();
  // The call waits far less than the controller takes to accept; the stop
  // watch follows the request and cancels the acceptance.
  zek_master::ArmStopWatch watch;
  const auto out = zek_master::sendControllerGoal<FJT>(node_, group_, "/robot/follow_joint_trajectory", goal(5.0),
                                                       limits(200ms, 1000ms, 200ms), {}, nullptr, nullptr, &watch);
  EXPECT_EQ(out.stage, SendStage::RESPONSE_TIMEOUT);
  EXPECT_FALSE(out.stop_confirmed);
  ASSERT_TRUE(robot_->followJointTrajectory()->waitForGoals(before + 1, kWait));
  EXPECT_EQ(lastOutcome(), "canceled");
  EXPECT_LT(maxDiff(robot_->arm()->positions(), home()), 0.05);
}

// A cancel stops the arm, also on a controller that refuses the first
// cancels and keeps moving: a refused cancel is asked again at once, then
// every few tens of milliseconds, well within the stop wait (which the
// moving goal outlasts).
TEST_F(ControllerSend, CancelStopsTheArmAndNothingLeavesWhenCanceledFirst)
{
  for (const int refused : { 0, 1, 3 })
  {
    SCOPED_TRACE("refuses " + std::to_string(refused));
    robot_->arm()->setPositions(home());
    ActionScript refusing;
    refusing.refuse_first_cancels = refused;
    robot_->followJointTrajectory()->setScript(refusing);
    const size_t first = received();
    const size_t cancels_before = robot_->followJointTrajectory()->cancelRequests();
    std::atomic<bool> cancel{ false };
    std::thread canceler([&] {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (maxDiff(robot_->arm()->positions(), home()) < 0.01 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      cancel = true;
    });
    const auto out = send(goal(12.0, 0.8), limits(2000ms, 20000ms, 5000ms), [&] { return cancel.load(); });
    canceler.join();
    EXPECT_EQ(out.stage, SendStage::CANCELED);
    EXPECT_TRUE(out.stop_confirmed) << "a refused cancel was not asked again within the stop wait";
    ASSERT_TRUE(robot_->followJointTrajectory()->waitForGoals(first + 1, kWait));
    EXPECT_EQ(lastOutcome(), "canceled");
    EXPECT_GE(robot_->followJointTrajectory()->cancelRequests(), cancels_before + refused + 1);
    const auto stopped = robot_->arm()->positions();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(maxDiff(stopped, robot_->arm()->positions()), 0.0);
  }
  robot_->followJointTrajectory()->setScript(ActionScript());

  const size_t before = received();
  EXPECT_EQ(send(goal(0.3), limits(500ms, 1000ms), [] { return true; }).stage, SendStage::CANCELED_BEFORE_SEND);
  EXPECT_EQ(send(goal(0.3), limits(500ms, 1000ms), {}, "/nobody/home").stage, SendStage::SERVER_UNAVAILABLE);
  EXPECT_EQ(received(), before);
}

// Callers that time something against the motion (the grasp signal) start
// their clock at acceptance: it must come once, only for a goal the controller
// runs, and not before the controller has it.
TEST_F(ControllerSend, AcceptanceHookComesOnlyForAGoalTheControllerRuns)
{
  ActionScript reject;
  reject.outcome = ActionScript::Outcome::REJECT;
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  ActionScript slow;
  slow.accept_delay = 1500ms;
  ActionScript abort;
  abort.outcome = ActionScript::Outcome::ABORT;
  struct Case
  {
    std::string what;
    ActionScript script;
    int calls;
  };
  const std::vector<Case> cases = {
    { "follows", ActionScript(), 1 },
    { "aborts after accepting", abort, 1 },
    { "rejects", reject, 0 },
    { "never answers", silent, 0 },
    { "accepts too late", slow, 0 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    robot_->followJointTrajectory()->setScript(c.script);
    const size_t before = received();
    int calls = 0;
    size_t goals_at_call = 0;
    const auto out = zek_master::sendControllerGoal<FJT>(node_, group_, "/robot/follow_joint_trajectory", goal(0.3),
                                                         limits(500ms, 2000ms), {}, nullptr, [&] {
                                                           ++calls;
                                                           goals_at_call = received();
                                                         });
    EXPECT_EQ(calls, c.calls);
    if (calls > 0)
    {
      EXPECT_EQ(goals_at_call, before + 1) << "the hook ran before the controller had the goal";
    }
    EXPECT_EQ(out.stage == SendStage::RESULT, c.calls > 0);
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }
  // Nothing leaves after a cancel seen first, so nothing is accepted either.
  int calls = 0;
  zek_master::sendControllerGoal<FJT>(node_, group_, "/robot/follow_joint_trajectory", goal(0.3),
                                      limits(500ms, 1000ms), [] { return true; }, nullptr, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ExecutionLock, WaitingGivesWayToACancel)
{
  std::mutex arm;
  zek_master::ExecutionTurns turns;
  std::unique_lock<std::mutex> held(arm);
  std::atomic<bool> cancel{ false };
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto lock = zek_master::lockUnlessCanceled(arm, turns, [&] { return cancel.load(); });
  later.join();
  EXPECT_FALSE(lock.owns_lock());
  held.unlock();
  EXPECT_TRUE(zek_master::lockUnlessCanceled(arm, turns, [] { return false; }).owns_lock());
}

// Goals waiting for the arm take it in the order they came; one that is
// canceled while it waits leaves the line without holding up those behind.
TEST(ExecutionLock, WaitersAreServedInArrivalOrder)
{
  std::mutex arm;
  zek_master::ExecutionTurns turns;
  auto first = zek_master::lockUnlessCanceled(arm, turns, {});
  ASSERT_TRUE(first.owns_lock());
  constexpr int kWaiters = 8;
  constexpr int kCanceled = 3;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<bool> cancel_one{ false };
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
  {
    // Each waiter is in line before the next one starts.
    waiters.emplace_back([&, i] {
      const std::function<bool()> canceled = [&, i] { return i == kCanceled && cancel_one.load(); };
      auto lock = zek_master::lockUnlessCanceled(arm, turns, canceled);
      std::lock_guard<std::mutex> guard(order_mutex);
      order.push_back(lock.owns_lock() ? i : -1 - i);
      std::this_thread::sleep_for(2ms);  // holds the arm a moment
    });
    ASSERT_TRUE(waitFor([&] { return turns.waiting() == static_cast<size_t>(i + 1); })) << "waiter " << i;
  }
  cancel_one = true;
  ASSERT_TRUE(waitFor([&] { return turns.waiting() == kWaiters - 1; })) << "the canceled waiter never left the line";
  first.unlock();
  for (auto& t : waiters)
    t.join();
  std::vector<int> expected;
  expected.push_back(-1 - kCanceled);
  for (int i = 0; i < kWaiters; ++i)
    if (i != kCanceled)
      expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(zek_master::lockUnlessCanceled(arm, turns, {}).owns_lock()) << "the line is stuck";
}

// A waiter whose cancel predicate throws (as a goal handle may) leaves the
// line with the exception, in line or in its turn: those behind it still
// get the arm.
TEST(ExecutionLock, APredicateThatThrowsLeavesTheLine)
{
  for (const bool in_turn : { false, true })
  {
    SCOPED_TRACE(in_turn ? "in its turn" : "in line");
    std::mutex arm;
    zek_master::ExecutionTurns turns;
    auto first = zek_master::lockUnlessCanceled(arm, turns, {});
    ASSERT_TRUE(first.owns_lock());
    std::atomic<bool> throw_now{ false };
    std::atomic<bool> thrown{ false };
    // In line before the thrower (the in-line case); it lets the arm go on
    // its own thread, as a lock's owner must.
    std::atomic<bool> ahead_got_the_arm{ false };
    std::thread before;
    if (!in_turn)
    {
      before = std::thread([&] {
        auto ahead = zek_master::lockUnlessCanceled(arm, turns, {});
        ahead_got_the_arm = ahead.owns_lock();
      });
      ASSERT_TRUE(waitFor([&] { return turns.waiting() == 1; }));
    }
    std::thread thrower([&] {
      try
      {
        zek_master::lockUnlessCanceled(arm, turns, [&]() -> bool {
          if (throw_now.load())
            throw std::runtime_error("goal handle gone");
          return false;
        });
      }
      catch (const std::runtime_error&)
      {
        thrown = true;
      }
    });
    ASSERT_TRUE(waitFor([&] { return turns.waiting() == (in_turn ? 1u : 2u); }));
    throw_now = true;
    ASSERT_TRUE(waitFor([&] { return thrown.load(); }));
    thrower.join();
    first.unlock();
    if (before.joinable())
    {
      before.join();
      EXPECT_TRUE(ahead_got_the_arm.load());
    }
    // The one behind gets the arm; it would give up only after a long wait.
    const auto give_up_at = std::chrono::steady_clock::now() + kWait;
    auto behind = zek_master::lockUnlessCanceled(
        arm, turns, [&] { return std::chrono::steady_clock::now() >= give_up_at; });
    EXPECT_TRUE(behind.owns_lock()) << "the line is stuck behind the waiter that threw";
    EXPECT_EQ(turns.waiting(), 0u);
  }
}

// When a window of joint states shows the arm at rest: a standing arm seen
// through a real driver's encoder noise is at rest; a creep under that noise,
// and a step (an arm that jumped, or only just started to move) are not,
// and the joint that moves is the one named.
TEST(ArmRestCriterion, SeesAStandingArmThroughNoiseAndACreepOrAStepThroughIt)
{
  const zek_master::ArmRestCriterion criterion;  // the node's defaults
  struct Row
  {
    std::string what;
    double noise_rad;
    double rate_hz;
    double creep_rad_per_sec;
    double step_rad;       // on joint 4, from the window's last state on
    bool still;
    size_t moving_joint;   // when not still
  };
  const std::vector<Row> rows = {
    { "standing, no noise", 0.0, 100.0, 0.0, 0.0, true, 0 },
    { "standing, 1 mrad of noise at 100 Hz", 0.001, 100.0, 0.0, 0.0, true, 0 },
    { "standing, 0.5 mrad of noise at 20 Hz", 0.0005, 20.0, 0.0, 0.0, true, 0 },
    { "creeping 5 mrad/s under 1 mrad of noise at 100 Hz", 0.001, 100.0, 0.005, 0.0, false, 2 },
    { "creeping 5 mrad/s under 0.5 mrad of noise at 20 Hz", 0.0005, 20.0, 0.005, 0.0, false, 2 },
    { "a 20 mrad step in the newest state, under 1 mrad of noise", 0.001, 100.0, 0.0, 0.02, false, 4 },
  };
  // Many windows per row: a moving arm must be refused in every one. A
  // standing arm's window passes unless its noise happens to tilt the line
  // by nearly the limit less the fit's margin (three standard errors); most
  // windows pass, over half of them with 1 mrad of noise (the
  // decisions, a new window every poll, are in test_arm_rest_decision.cpp).
  constexpr int kWindows = 200;
  std::mt19937 random(7);
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.what);
    std::normal_distribution<double> noise(0.0, row.noise_rad > 0.0 ? row.noise_rad : 1.0);
    int answered_still = 0;
    int named_right = 0;
    for (int w = 0; w < kWindows; ++w)
    {
      const double seconds = std::chrono::duration<double>(criterion.window).count();
      const size_t n = static_cast<size_t>(seconds * row.rate_hz) + 1;
      std::vector<double> times;
      std::vector<std::vector<double>> states;
      for (size_t k = 0; k < n; ++k)
      {
        const double t = static_cast<double>(k) / row.rate_hz;
        std::vector<double> q(6, 0.3);
        for (auto& x : q)
          x += row.noise_rad > 0.0 ? noise(random) : 0.0;
        q[2] += row.creep_rad_per_sec * t;
        if (k + 1 == n)
          q[4] += row.step_rad;
        times.push_back(t);
        states.push_back(q);
      }
      std::vector<size_t> index(n);
      for (size_t k = 0; k < n; ++k)
        index[k] = k;
      const auto fit = zek_master::fitArmMotion(
          index.begin(), index.end(), [&](auto it) { return times[*it]; },
          [&](auto it) -> const std::vector<double>& { return states[*it]; });
      ASSERT_TRUE(fit.valid);
      if (fit.still(criterion))
        ++answered_still;
      else if ((fit.speed_bound > criterion.max_speed_rad_per_sec ? fit.speed_bound_joint : fit.deviation_joint) ==
               row.moving_joint)
        ++named_right;
    }
    if (row.still)
    {
      EXPECT_GE(answered_still, kWindows / 2);
    }
    else
    {
      EXPECT_EQ(answered_still, 0);
      EXPECT_EQ(named_right, kWindows);
    }
  }
}

// The way out when a controller has gone silent about a goal (it lost it):
// once the arm has stood still over the whole rest window the goal is let go
// and the release is reported with the goal's name, never before the window
// is up; the looks at the standing arm carry a real driver's encoder noise.
// A creep too slow for any step between two looks to show keeps the goal
// held, and a goal the controller still reports active is never let go,
// however still the arm stands.
TEST(ArmStopWatch, AGoalTheControllerLostIsLetGoOnceTheArmRests)
{
  using Clock = std::chrono::steady_clock;
  using zek_master::HeldGoalState;
  constexpr auto kRest = 1s;
  // Two and a half times the fastest speed taken for rest; each look at the
  // arm carries 1 mrad of gaussian noise.
  constexpr double kCreepRadPerSec = 0.005;
  constexpr double kNoiseRad = 0.001;
  zek_master::ArmStopWatch watch;
  std::mutex m;
  std::vector<double> q(6, 0.1);
  bool creeping = true;
  const auto creep_start = Clock::now();
  std::atomic<int> looks{ 0 };
  std::vector<std::string> reports;
  std::optional<Clock::time_point> released_at;
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, kNoiseRad);
  watch.setRestRelease(
      [&]() -> std::optional<std::vector<double>> {
        ++looks;
        std::lock_guard<std::mutex> lock(m);
        if (creeping)
          q[2] = 0.1 + kCreepRadPerSec * std::chrono::duration<double>(Clock::now() - creep_start).count();
        auto seen = q;
        for (auto& x : seen)
          x += noise(random);
        return seen;
      },
      kRest,
      [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        released_at = Clock::now();
        reports.push_back(text);
      });
  std::atomic<HeldGoalState> still_running{ HeldGoalState::ACTIVE };
  watch.hold("goal 0123 on /robot/follow_joint_trajectory", [] { return HeldGoalState::SILENT; }, 0ms);
  watch.hold("goal 4567 on /robot/follow_joints", [&] { return still_running.load(); }, 0ms);
  // Creeping for several rest windows (every look is at least one poll
  // period apart): both held.
  const int seen = looks.load();
  ASSERT_TRUE(waitFor([&] { return looks.load() >= seen + 3 * 50; }));
  EXPECT_EQ(watch.held(), 2u);
  EXPECT_NE(watch.waitUntilFree().find("the arm may still be moving"), std::string::npos);

  // A last step, then the arm stands.
  Clock::time_point last_move;
  {
    std::lock_guard<std::mutex> lock(m);
    last_move = Clock::now();
    q[2] += 0.01;
    creeping = false;
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return !reports.empty();
  })) << "a lost goal keeps the arm busy for ever";
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(released_at);
    EXPECT_GE(*released_at - last_move, kRest) << "let go before the arm had stood still for the rest time";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("never reported the end of goal 0123 on /robot/follow_joint_trajectory"),
              std::string::npos)
        << reports[0];
  }
  EXPECT_EQ(watch.held(), 1u);
  const std::string refusal = watch.waitUntilFree();
  EXPECT_NE(refusal.find("(goal 4567 on /robot/follow_joints)"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("still reports the goal active"), std::string::npos) << refusal;

  // The arm stands for several more windows: the goal reported active stays held.
  const int rested = looks.load();
  ASSERT_TRUE(waitFor([&] { return looks.load() >= rested + 3 * 50; }));
  EXPECT_EQ(watch.held(), 1u) << "a goal the controller reports active was let go";
  still_running = HeldGoalState::ENDED;
  EXPECT_TRUE(waitFor([&] { return watch.held() == 0; }));
  EXPECT_EQ(watch.waitUntilFree(), "");
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(reports.size(), 1u) << "an ended goal is no release";
}

// A goal held with the end of the time within which its controller may
// still play it is not let go on silence and rest before that instant, only
// after it (the arm still at rest). A later motion that waits behind it
// gives way as soon as its predicate turns true, long before the grace runs
// out, and says so.
TEST(ArmStopWatch, ASilentGoalWithATimeWaitsForItAndAWaitGivesWay)
{
  using Clock = std::chrono::steady_clock;
  constexpr auto kRest = 1s;
  constexpr auto kPlayed = 3s;  // three rest windows
  zek_master::ArmStopWatch watch;
  std::mutex m;
  std::optional<Clock::time_point> released_at;
  watch.setRestRelease([] { return std::optional<std::vector<double>>(std::vector<double>(6, 0.1)); }, kRest,
                       [&](const std::string&) {
                         std::lock_guard<std::mutex> lock(m);
                         released_at = Clock::now();
                       });
  const auto played_until = Clock::now() + kPlayed;
  watch.hold("goal 89ab on /robot/follow_joints", [] { return zek_master::HeldGoalState::SILENT; }, 60s,
             played_until);

  // The wait gives way to its predicate, within a slice or so of it turning.
  std::atomic<bool> give_way{ false };
  std::thread turner([&] {
    std::this_thread::sleep_for(300ms);
    give_way = true;
  });
  bool gave_way = false;
  const auto asked = Clock::now();
  const std::string refusal = watch.waitUntilFree([&] { return give_way.load(); }, &gave_way);
  const auto waited = Clock::now() - asked;
  turner.join();
  EXPECT_TRUE(gave_way);
  EXPECT_NE(refusal.find("has not reported the end of an earlier goal"), std::string::npos) << refusal;
  EXPECT_LT(waited, 30s) << "the wait ran out its grace instead of giving way";

  // The release is reported once the goal is gone.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return released_at.has_value();
  })) << "the goal was never let go";
  EXPECT_EQ(watch.held(), 0u);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_GE(*released_at, played_until) << "let go while the controller could still play the goal";
}

// The release judges the looks with the driver the node learned from every
// joint state it received: a joint the record shows on a 5 mrad encoder
// grid cannot be seen at rest over the 1 s rest window (a creep at the
// 2 mrad/s limit crosses a step only over 2.5 s), however still its looks
// stand; once the record shows a fine driver, the goal is let go.
TEST(ArmStopWatch, TheReleaseJudgesWithTheDriverTheNodeLearned)
{
  constexpr auto kRest = 1s;
  zek_master::ArmStopWatch watch;
  std::atomic<int> looks{ 0 };
  std::atomic<bool> coarse{ true };
  std::atomic<bool> released{ false };
  watch.setRestRelease(
      [&] {
        ++looks;
        return std::optional<std::vector<double>>(std::vector<double>(6, 0.1));
      },
      kRest, [&](const std::string&) { released = true; }, zek_master::ArmRestCriterion(),
      [&] {
        zek_master::DriverNoise driver;
        driver.floor.assign(6, 0.0);
        driver.step.assign(6, 0.0);
        driver.noise.assign(6, 0.0001);
        driver.assumed.assign(6, false);
        if (coarse)
        {
          driver.noise[2] = 0.0;
          driver.step[2] = 0.005;
          driver.floor[2] = 0.005 / std::sqrt(12.0);
        }
        for (size_t j = 0; j < 6; ++j)
          driver.floor[j] = std::max(driver.floor[j], 0.9 * driver.noise[j]);
        driver.repeats_are_stale = true;
        return driver;
      });
  watch.hold("goal cdef on /robot/follow_joints", [] { return zek_master::HeldGoalState::SILENT; }, 0ms);
  // Three rest windows of looks (each at least one poll apart): still held.
  ASSERT_TRUE(waitFor([&] { return looks.load() >= 3 * 50; }));
  EXPECT_EQ(watch.held(), 1u) << "let go on looks a coarse encoder's readings cannot show at rest";
  EXPECT_FALSE(released.load());
  coarse = false;
  // The release is reported once the goal is let go (after it, on the watcher).
  EXPECT_TRUE(waitFor([&] { return watch.held() == 0 && released.load(); }))
      << "a fine driver's still arm never let the goal go";
}

// A held goal stays held while the watcher asks the controller about it:
// the arm is busy until a poll has seen the goal's end, never in between.
TEST(ArmStopWatch, AGoalBeingPolledKeepsTheArmBusy)
{
  std::mutex m;
  std::condition_variable cv;
  bool polling = false, answer = false, ended = false;
  zek_master::ArmStopWatch watch;
  watch.hold("/robot/follow_joint_trajectory", [&] {
    std::unique_lock<std::mutex> lock(m);
    polling = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });  // the controller is slow to answer
    return ended ? zek_master::HeldGoalState::ENDED : zek_master::HeldGoalState::SILENT;
  }, 200ms);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return polling; })) << "the watcher never polled";
  }
  EXPECT_EQ(watch.held(), 1u);
  const std::string refusal = watch.waitUntilFree();  // the grace runs out mid-poll
  EXPECT_NE(refusal.find("has not reported the end of an earlier goal"), std::string::npos) << refusal;
  {
    std::lock_guard<std::mutex> lock(m);
    ended = true;
    answer = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (watch.held() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(watch.held(), 0u);
  EXPECT_EQ(watch.waitUntilFree(), "") << "the goal's end was reported";
}

// A stop the controller does not confirm keeps the arm marked busy: a later
// motion is refused (after a bounded wait) until the controller reports the
// old goal ended, the cancel is asked again meanwhile, and the client goes
// once the goal has ended.
TEST_F(ControllerSend, AnUnconfirmedStopKeepsTheArmBusyUntilTheControllerEndsTheGoal)
{
  // The controller reports the end of a canceled goal only when the test
  // lets it: until then the stop is unconfirmed, however slow the machine.
  ActionScript refuses_once;
  refuses_once.outcome = ActionScript::Outcome::NEVER_FINISH;
  refuses_once.refuse_first_cancels = 1;
  refuses_once.hold_cancel = true;
  ActionScript slow_stop;
  slow_stop.hold_cancel = true;
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  struct Case
  {
    std::string what;
    ActionScript script;
    SendStage stage;
    std::string sim_outcome;  ///< how the controller ends the goal at last
  };
  const std::vector<Case> cases = {
    { "refuses the first cancel", refuses_once, SendStage::RESULT_TIMEOUT, "canceled" },
    { "is slow to stop", slow_stop, SendStage::CANCELED, "canceled" },
    // Answered (rejected) only when the test lets it go.
    { "never answers", silent, SendStage::RESPONSE_TIMEOUT, "rejected" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    zek_master::ArmStopWatch watch;
    robot_->arm()->setPositions(home());
    robot_->followJointTrajectory()->setScript(c.script);
    const size_t before = received();
    const size_t cancels_before = robot_->followJointTrajectory()->cancelRequests();
    std::atomic<bool> cancel{ false };
    std::thread canceler;
    if (c.stage == SendStage::CANCELED)
    {
      canceler = std::thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (maxDiff(robot_->arm()->positions(), home()) < 0.01 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(5ms);
        cancel = true;
      });
    }
    const auto out = zek_master::sendControllerGoal<FJT>(
        node_, group_, "/robot/follow_joint_trajectory", goal(6.0, 0.8), limits(500ms, 800ms, 300ms),
        [&] { return cancel.load(); }, nullptr, nullptr, &watch);
    if (canceler.joinable())
      canceler.join();
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_FALSE(out.stop_confirmed);
    EXPECT_EQ(watch.held(), 1u);
    // A later motion waits the grace and is then refused with a reason.
    const auto asked = std::chrono::steady_clock::now();
    const std::string refusal = watch.waitUntilFree();
    EXPECT_NE(refusal.find("has not reported the end of an earlier goal"), std::string::npos) << refusal;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_FALSE(out.client.expired()) << "the client of a goal still followed went early";
    if (c.script.refuse_first_cancels > 0)
    {
      const auto asked_again = std::chrono::steady_clock::now() + kWait;
      while (robot_->followJointTrajectory()->cancelRequests() < cancels_before + 2 &&
             std::chrono::steady_clock::now() < asked_again)
        std::this_thread::sleep_for(10ms);
      EXPECT_GE(robot_->followJointTrajectory()->cancelRequests(), cancels_before + 2) << "the cancel was not asked again";
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(watch.held(), 1u) << "the arm was let go before the controller reported the end of the goal";
    robot_->releaseHeldGoals();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (watch.held() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watch.held(), 0u) << "the arm stays busy after the controller ended the goal";
    EXPECT_EQ(watch.waitUntilFree(), "");
    ASSERT_TRUE(robot_->followJointTrajectory()->waitForGoals(before + 1, kWait));
    EXPECT_EQ(lastOutcome(), c.sim_outcome);
    // Nothing keeps the client once its goal has ended.
    const auto gone = std::chrono::steady_clock::now() + 5s;
    while (!out.client.expired() && std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(out.client.expired()) << "client leaked";
    robot_->followJointTrajectory()->setScript(ActionScript());
  }
}

// Without a stop watch a goal that never answers is let go with the call:
// its client is not kept alive by its own pending request.
TEST_F(ControllerSend, AnAbandonedRequestLeaksNoClient)
{
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  robot_->followJointTrajectory()->setScript(silent);
  const auto out = send(goal(0.3), limits(300ms, 1000ms, 200ms));
  EXPECT_EQ(out.stage, SendStage::RESPONSE_TIMEOUT);
  EXPECT_FALSE(out.stop_confirmed);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!out.client.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(out.client.expired()) << "client of an unanswered goal kept alive";
  robot_->releaseHeldGoals();
}

// A goal the controller may still play keeps the arm busy, however still the
// arm stands, until the goal's send plus its trajectory's time plus the
// goal-time margin has passed. The call hands the stop watch that instant
// for a goal it gave up on while the controller was silent about it (here a
// request never answered), and its outcome carries it for a goal whose
// reported success the arm contradicts (success a moment into a 4 s goal,
// the arm far from its end), which the caller holds. Meanwhile a later
// motion is refused with that time named; once the time is up and the arm
// has stood still for the rest time, the goal is let go. The bound is
// counted from before the call: a slow machine only makes the release later.
TEST_F(ControllerSend, AGoalItsControllerMayStillPlayIsNotLetGoBeforeItsTime)
{
  using Clock = std::chrono::steady_clock;
  constexpr auto kRest = 1s;
  constexpr double kMotionSec = 4.0;
  ActionScript unanswered;
  unanswered.outcome = ActionScript::Outcome::NEVER_ANSWER;
  ActionScript succeeds_early;
  succeeds_early.succeed_at_fraction = 0.05;
  struct Case
  {
    std::string what;
    ActionScript script;
    SendStage stage;
    bool contradicted;  ///< the caller holds the goal after a success the arm contradicts
    std::string refusal;
  };
  const std::vector<Case> cases = {
    { "never answers the request", unanswered, SendStage::RESPONSE_TIMEOUT, false,
      "has not reported the end of an earlier goal" },
    { "reports success the arm contradicts", succeeds_early, SendStage::RESULT, true,
      "reported an earlier goal (goal " },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    robot_->arm()->setPositions(home());
    robot_->followJointTrajectory()->setScript(c.script);
    zek_master::ArmStopWatch watch;
    // No fresh joint state until the refusal has been seen: nothing can let
    // the goal go before then.
    std::atomic<bool> looking{ false };
    std::mutex m;
    std::optional<Clock::time_point> released_at;
    std::string report;
    watch.setRestRelease(
        [&]() -> std::optional<std::vector<double>> {
          if (!looking.load())
            return std::nullopt;
          return robot_->arm()->positions();
        },
        kRest,
        [&](const std::string& text) {
          std::lock_guard<std::mutex> lock(m);
          released_at = Clock::now();
          report = text;
        });
    const FJT::Goal g = goal(kMotionSec, 0.8);
    SendLimits l = limits(300ms, 20000ms, 200ms);
    l.motion_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kMotionSec));
    const auto sent_before = Clock::now();
    const auto played_by = sent_before + l.motion_time + l.goal_time_margin;
    const auto out = zek_master::sendControllerGoal<FJT>(node_, group_, "/robot/follow_joint_trajectory", g, l, {},
                                                         nullptr, nullptr, &watch);
    ASSERT_EQ(out.stage, c.stage);
    if (c.contradicted)
    {
      ASSERT_EQ(out.status, 4);
      ASSERT_GT(maxDiff(robot_->arm()->positions(), g.trajectory.points.back().positions), 0.5)
          << "the arm reached the goal's end: nothing contradicts the success";
      ASSERT_EQ(watch.held(), 0u);
      zek_master::holdContradictedGoal(&watch, out, l);
    }
    ASSERT_EQ(watch.held(), 1u);
    bool gave_way = false;
    const std::string refusal = watch.waitUntilFree([] { return true; }, &gave_way);
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("the time within which it could still play the goal has passed"), std::string::npos)
        << refusal;

    looking = true;
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lock(m);
      return released_at.has_value();
    })) << "the goal was never let go";
    EXPECT_EQ(watch.held(), 0u);
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_GE(*released_at, played_by) << "let go "
                                         << std::chrono::duration<double>(played_by - *released_at).count()
                                         << " s before the controller's time to play the goal was up";
      EXPECT_NE(report.find("the time within which it could still play the goal has passed"), std::string::npos)
          << report;
    }
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }
}
