// What a motion action answers is judged by where the arm is, not by the
// controller's word, end to end against move_group and the simulated arm,
// for every action that moves it (ExecuteJointTrajectory on both backends,
// the joint move, the grasp thrust and the force approach), against a table
// of controller faults:
//   - a controller that reports success halfway and stops there: no success;
//   - one that reports success while its arm runs on: no other goal reaches
//     the arm while it still moves;
//   - one that restarts mid-goal (its arm stops, and a new server that does
//     not know the goal comes up): the goal ends within the trajectory's time
//     plus the controller's margin, and the arm stays held;
//   - one that stands at the end of its goal without a word: the goal runs
//     on until the margin is up, and ends then;
//   - a slow but healthy one that plays past the trajectory's time plus the
//     margin with feedback all along: success (an attempt in which the
//     simulated controller itself was held up and went quiet is made again);
// against a table of joint-state drivers (encoder noise, a low rate, a
// creep, an arm that settles after the result) and the driver shapes the
// node documents (an encoder's grid, a driver that republishes or repeats
// its readings, a slow driver, a swing after the stop): a standing arm is at
// rest through the noise, a creeping or swinging one is not; and against a controller that
// settles within a wider tolerance of its own, and one that goes silent
// while the driver is noisy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zek_sim/simulated_robot.hpp>

#include "arm_motion_end.hpp"
#include "arm_stop_watch.hpp"
#include "driver_shapes.hpp"
#include "joint_motion.hpp"
#include "motion_goals.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "wait_until.hpp"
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

struct MoveGroupMasterTestAccess
{
  static void setExecutionMode(MoveGroupMaster& node, const std::string& mode)
  {
    node.execute_defaults_.execution_mode = mode;
  }
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
  /// Goals the controller may still run that hold the arm.
  static size_t held(MoveGroupMaster& node) { return node.arm_stop_watch_->held(); }
  /// Whether the node's own rest check, as a motion would ask it now, sees the arm at rest.
  static bool armSeenAtRest(MoveGroupMaster& node)
  {
    const auto settings = node._armTruthSettings();
    auto criterion = settings.rest;
    criterion.longest_window = std::max(criterion.window, settings.wait_before_motion);
    return node.monitor_->armRest(Clock::time_point(), criterion)
        .rests(settings.rest.max_speed_rad_per_sec, settings.rest.max_deviation_rad);
  }
  static double endTolerance(MoveGroupMaster& node) { return node.arm_truth_defaults_.end_tolerance_rad; }
  static void setEndTolerance(MoveGroupMaster& node, double rad) { node.arm_truth_defaults_.end_tolerance_rad = rad; }
  /// The rest window and the waits before and after a motion (s), as a launch would give them.
  static void setRestTimes(MoveGroupMaster& node, double window, double wait_before, double wait_after)
  {
    node.arm_truth_defaults_.rest_window_sec = window;
    node.arm_truth_defaults_.rest_wait_before_motion_sec = wait_before;
    node.arm_truth_defaults_.rest_wait_after_motion_sec = wait_after;
  }
  static std::vector<double> restTimes(MoveGroupMaster& node)
  {
    const auto& a = node.arm_truth_defaults_;
    return { a.rest_window_sec, a.rest_wait_before_motion_sec, a.rest_wait_after_motion_sec };
  }
};

namespace
{
constexpr auto kWait = 120s;  // generous: only a hang should ever reach it
/// How long past its trajectory's time a controller may still play a goal:
/// the node's documented default (motion_end.goal_time_margin_sec).
constexpr auto kGoalTimeMargin = 2s;
/// What may come on top of a goal's end past the trajectory's time plus the
/// margin: the node notices within one 50 ms slice, and the result then
/// travels to the client; the rest is a loaded machine's margin.
constexpr auto kEndSlack = 1s;
/// A controller that sends feedback all along is never silent about its goal
/// in the node's sense (no word for kControllerSilence): a gap of half that
/// between two of its feedbacks means the simulated controller itself was
/// held up, and the case was not what it is meant to be; it is tried again,
/// up to kQuietAttempts in all.
constexpr auto kQuietFeedback =
    std::chrono::duration_cast<std::chrono::milliseconds>(zek_master::kControllerSilence) / 2;
constexpr int kQuietAttempts = 3;
/// How near a standing arm the node's joint states put it: ten standard
/// deviations of the noisiest driver here.
constexpr double kSeenNear = 0.01;

using joint_motion::maxDiff;
using joint_motion::secs;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

double seconds(const builtin_interfaces::msg::Duration& d) { return d.sec + d.nanosec * 1e-9; }

/// How an action goal ended.
struct Outcome
{
  bool ended = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  bool success = false;
  std::string message;
};

/// A goal on its way, whichever action it is.
struct GoalRun
{
  std::function<bool()> ended;
  std::function<Outcome()> finish;
};

template <typename ActionT>
GoalRun launch(const typename rclcpp_action::Client<ActionT>::SharedPtr& client, const typename ActionT::Goal& goal)
{
  using Handle = rclcpp_action::ClientGoalHandle<ActionT>;
  auto result = std::make_shared<std::shared_future<typename Handle::WrappedResult>>();
  auto handle_future = client->async_send_goal(goal);
  if (handle_future.wait_for(kWait) == std::future_status::ready)
  {
    if (auto handle = handle_future.get())
      *result = client->async_get_result(handle);
  }
  return GoalRun{ [result] { return result->valid() && result->wait_for(0s) == std::future_status::ready; },
              [result] {
                Outcome out;
                if (!result->valid() || result->wait_for(kWait) != std::future_status::ready)
                  return out;
                const auto wrapped = result->get();
                out.ended = true;
                out.code = wrapped.code;
                if (wrapped.result)
                {
                  out.success = wrapped.result->success;
                  out.message = wrapped.result->message;
                }
                return out;
              } };
}
}  // namespace

class ArmTruth : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { startNode({}); }

  /// The peers, and the node with `settings` on top of the test's own.
  static void startNode(const std::vector<rclcpp::Parameter>& settings)
  {
    peers_ = std::make_unique<work_cell::Peers>("arm_truth_client", home());
    robot_ = peers_->robot.get();
    auto overrides = peers_->params;
    // The force approach plans, and its candidates are checked, within
    // budgets that hold on a slow or busy machine too.
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    overrides.insert(overrides.end(), settings.begin(), settings.end());
    for (const std::string family :
         { "execute_joint_trajectory", "movj_with_obstacle", "gripper_grasp_thrust", "force_approach_pick" })
    {
      overrides.emplace_back(family + ".wait_server_timeout_sec", 2.0);
      // Far beyond every trajectory here, also played at a quarter speed:
      // only the trajectory's own time ends a goal early.
      overrides.emplace_back(family + ".result_timeout_sec", 90.0);
    }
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
      ready = launch<MoveJ>(movej_, movejGoal(near)).finish().success;
    }
    ASSERT_TRUE(ready) << "joint moves never planned";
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
    resetScripts();
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
  }

  void TearDown() override
  {
    robot_->releaseHeldGoals();
    resetScripts();
    setDriver({});
  }

  static void resetScripts()
  {
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->followJoints()->setScript(ActionScript());
  }

  static std::vector<double> home() { return joint_motion::home(); }

  static bool waitUntil(const std::function<bool()>& done) { return test_wait::until(done, kWait); }

  /// Puts the arm at `q` once nothing drives it and no goal holds it, and
  /// waits until the node sees it there, at rest by its own check.
  static void restAt(const std::vector<double>& q)
  {
    ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
        << "an earlier goal still holds the arm";
    robot_->arm()->setPositions(q);
    ASSERT_TRUE(waitUntil([&] {
      return maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), q) <= kSeenNear &&
             MoveGroupMasterTestAccess::armSeenAtRest(*master_);
    })) << "the node never saw the arm resting there";
  }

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

  static void setDriver(const zek_sim::JointStatePublisher::Driver& driver)
  {
    robot_->jointStates()->setDriver(driver);
  }

  /// The motion actions, each with the controller that runs it.
  struct Kind
  {
    std::string what;
    bool follow_joints;  ///< runs on the FollowJoints controller
    /// Share of the trajectory's time after which a faulty controller
    /// reports success: where the arm moves, past the grasp (where the grasp
    /// rules alone would let it pass), far enough from the end to leave the
    /// arm well off it.
    double stop_at;
    std::function<GoalRun()> start;
    /// A slow controller's playback rate: slow enough that it plays past the
    /// trajectory's time plus the margin (a short joint move needs slower).
    double slow_rate = 0.25;
  };

  static std::vector<Kind> kinds()
  {
    const auto far = shifted(home(), 0.8, 0.4);
    return {
      // Reporting at 30 % of the 6 s line, the controller leaves its arm
      // running on 4.2 s: 1.2 s past the node's 3 s wait after the report,
      // so the arm still moves when the node answers (at half the line it
      // would stop just as the wait ran out).
      { "execute follow_joints", true, 0.3,
        [far] {
          MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
          return launch<Execute>(execute_, executeGoal(line(home(), far, 6.0, 7)));
        } },
      { "execute follow_joint_trajectory", false, 0.5,
        [far] {
          MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joint_trajectory");
          return launch<Execute>(execute_, executeGoal(line(home(), far, 6.0, 7)));
        } },
      { "movej", false, 0.5, [] { return launch<MoveJ>(movej_, movejGoal({ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 })); },
        0.125 },
      { "grasp thrust", false, 0.92,
        [] {
          Thrust::Goal g;
          g.thrust_distance_m = kThrust;
          return launch<Thrust>(thrust_, g);
        } },
      { "force approach", false, 0.5,
        [] {
          Pick::Goal g;
          g.candidate_set = candidates();
          return launch<Pick>(pick_, g);
        } },
    };
  }

  /// A thrust long enough that its retreat takes the arm well away from
  /// where the thrust ends.
  static constexpr double kThrust = 0.02;

  static const std::shared_ptr<zek_sim::FollowJointTrajectoryServer>& fjt() { return robot_->followJointTrajectory(); }
  static const std::shared_ptr<zek_sim::FollowJointsServer>& fj() { return robot_->followJoints(); }

  static size_t goals(bool follow_joints) { return follow_joints ? fj()->received().size() : fjt()->received().size(); }

  /// A motion refused before anything was sent because xm_joint3 (the
  /// creeping joint of the driver tables) moves: `before` goals had reached
  /// the controller of `follow_joints` when it was asked for.
  static void expectRefusedAsXmJoint3Moves(const Outcome& out, bool follow_joints, size_t before)
  {
    EXPECT_FALSE(out.success) << out.message;
    EXPECT_TRUE(contains(out.message, "the arm is not at rest: xm_joint3 moves at")) << out.message;
    EXPECT_EQ(goals(follow_joints), before) << "a motion was sent to a moving arm";
  }
  /// The longest a controller went without a feedback about one of its goals from the `from`th on.
  static std::chrono::nanoseconds longestFeedbackGap(bool follow_joints, size_t from)
  {
    std::chrono::nanoseconds longest{ 0 };
    for (size_t i = from; i < goals(follow_joints); ++i)
      longest = std::max(longest, follow_joints ? fj()->longestFeedbackGap(i) : fjt()->longestFeedbackGap(i));
    return longest;
  }
  /// The last goal's trajectory as the controller received it.
  static trajectory_msgs::msg::JointTrajectory lastReceived(bool follow_joints)
  {
    trajectory_msgs::msg::JointTrajectory t;
    if (follow_joints)
    {
      t.joint_names = robot_->arm()->jointNames();
      t.points = fj()->received().back().goal.points;
    }
    else
    {
      t = fjt()->received().back().goal.trajectory;
    }
    return t;
  }
  /// The arm's positions in the order of `t`'s joints.
  static std::vector<double> armIn(const trajectory_msgs::msg::JointTrajectory& t)
  {
    const auto q = robot_->arm()->positions();
    std::vector<double> out;
    for (const auto& name : t.joint_names)
      out.push_back(q[static_cast<size_t>(robot_->arm()->indexOf(name))]);
    return out;
  }

  static void setScripts(const ActionScript& script)
  {
    fjt()->setScript(script);
    fj()->setScript(script);
  }

  /// A motion of one kind on its way, as its controller received it.
  struct Started
  {
    GoalRun run;
    Clock::time_point launched;  ///< the node sent the goal no earlier than this
    Clock::time_point received;  ///< and no later than this
    trajectory_msgs::msg::JointTrajectory sent;
    double motion_time = 0.0;    ///< the trajectory's own time (s)
  };
  /// Starts a motion of `kind` and waits until its controller has the goal.
  static void startMotion(const Kind& kind, Started& started)
  {
    const size_t before = goals(kind.follow_joints);
    started.launched = Clock::now();
    started.run = kind.start();
    ASSERT_TRUE(waitUntil([&] { return goals(kind.follow_joints) > before || started.run.ended(); }));
    ASSERT_GT(goals(kind.follow_joints), before)
        << "the motion never reached the controller: " << started.run.finish().message;
    started.received = Clock::now();
    started.sent = lastReceived(kind.follow_joints);
    ASSERT_FALSE(started.sent.points.empty());
    started.motion_time = seconds(started.sent.points.back().time_from_start);
  }

  /// The controller of a kind dies (its node stops running: its arm halts,
  /// nothing more is heard of its goals), and a new server comes up in its
  /// place after `gap`; restore() brings the old one back.
  struct Restart
  {
    bool follow_joints;
    rclcpp::Node::SharedPtr old_server;
    rclcpp::Node::SharedPtr new_server;
    /// Goals the old controller had before it went away, and how many the
    /// new one has received.
    size_t old_goals{ 0 };
    std::function<size_t()> new_goals;

    Restart(bool fj_controller, std::chrono::milliseconds gap) : follow_joints(fj_controller)
    {
      old_server = follow_joints ? rclcpp::Node::SharedPtr(fj()) : rclcpp::Node::SharedPtr(fjt());
      old_goals = goals(follow_joints);
      peers_->executor->remove_node(old_server);
      std::this_thread::sleep_for(gap);
      if (follow_joints)
      {
        auto server = std::make_shared<zek_sim::FollowJointsServer>(robot_->arm());
        new_goals = [server] { return server->received().size(); };
        new_server = server;
      }
      else
      {
        auto server = std::make_shared<zek_sim::FollowJointTrajectoryServer>(robot_->arm());
        new_goals = [server] { return server->received().size(); };
        new_server = server;
      }
      peers_->executor->add_node(new_server);
    }

    /// The old controller runs again; the new one goes. Like any server of
    /// the action's name, the old one was sent every goal the new one got
    /// meanwhile, and takes them up once it runs: it plays (or ends) each of
    /// them, and the goal it had, before anything else moves the arm. The
    /// executor pauses while the new one leaves it, so that none of its
    /// callbacks still runs when it is destroyed.
    void restore()
    {
      if (!new_server)
        return;
      const size_t expected = old_goals + new_goals();
      peers_->executor->cancel();
      peers_->spinner.join();
      peers_->executor->remove_node(new_server);
      peers_->executor->add_node(old_server);
      peers_->spin();
      new_server.reset();
      for (size_t n = old_goals; n <= expected; ++n)
      {
        const bool ended = follow_joints ? fj()->waitForGoals(n, kWait) : fjt()->waitForGoals(n, kWait);
        EXPECT_TRUE(ended) << "the restored controller never ended goal " << n << " of " << expected;
      }
      ASSERT_TRUE(waitUntil([] { return !robot_->arm()->claimed(); })) << "the restored controller holds the arm";
    }
    ~Restart() { restore(); }
  };

  static inline std::unique_ptr<work_cell::Peers> peers_;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp_action::Client<Execute>::SharedPtr execute_;
  static inline rclcpp_action::Client<MoveJ>::SharedPtr movej_;
  static inline rclcpp_action::Client<Thrust>::SharedPtr thrust_;
  static inline rclcpp_action::Client<Pick>::SharedPtr pick_;
};

TEST_F(ArmTruth, EveryMotionActionAnswersByWhereTheArmIs)
{
  enum class Fault
  {
    STOPS_SHORT,     ///< reports success partway and stops the arm there
    RUNS_ON,         ///< reports success partway while its arm runs on to the end
    RESTARTS,        ///< dies at 30 % of the trajectory; a new server comes up 2 s later
    SILENT_AT_END,   ///< stands at the end of the goal, still running it, without a word
    SLOW_FEEDBACK,   ///< plays the goal at a quarter speed, with feedback all along
  };
  struct Behaviour
  {
    std::string what;
    Fault fault;
  };
  const std::vector<Behaviour> behaviours = {
    { "reports success partway and stops", Fault::STOPS_SHORT },
    { "reports success while its arm runs on", Fault::RUNS_ON },
    { "restarts mid-goal", Fault::RESTARTS },
    { "stands at its end without a word", Fault::SILENT_AT_END },
    { "plays at a quarter speed with feedback", Fault::SLOW_FEEDBACK },
  };
  for (const auto& b : behaviours)
  {
    const auto all_kinds = kinds();
    size_t attempted = all_kinds.size();
    int quiet_attempts = 0;  // of the kind `attempted`
    for (size_t k = 0; k < all_kinds.size(); ++k)
    {
      const auto& kind = all_kinds[k];
      if (k != attempted)
      {
        attempted = k;
        quiet_attempts = 0;
      }
      SCOPED_TRACE(b.what + " / " + kind.what);
      ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
          << "an earlier goal still holds the arm";
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      ActionScript script;
      if (b.fault == Fault::STOPS_SHORT)
        script.succeed_at_fraction = kind.stop_at;
      if (b.fault == Fault::RUNS_ON)
      {
        // Where the arm moves on: one that pauses (the grasp thrust's settle)
        // looks at rest to anyone who sees it then.
        script.succeed_at_fraction = kind.stop_at;
        script.run_on_after_success = true;
      }
      if (b.fault == Fault::SILENT_AT_END)
      {
        script.publish_feedback = false;
        script.hold_end = true;
      }
      if (b.fault == Fault::SLOW_FEEDBACK)
        script.playback_rate = kind.slow_rate;  // past its time plus the margin
      setScripts(script);
      const size_t claims_before = robot_->arm()->claimsOverAnother();
      const size_t fj_before = goals(true);
      const size_t fjt_before = goals(false);
      Started started;
      ASSERT_NO_FATAL_FAILURE(startMotion(kind, started));
      auto& run = started.run;
      const auto launched = started.launched;
      const auto received = started.received;
      const auto& sent = started.sent;
      const double motion_time = started.motion_time;
      const auto played_by = std::chrono::duration<double>(motion_time) + kGoalTimeMargin;

      if (b.fault == Fault::STOPS_SHORT)
      {
        const auto out = run.finish();
        ASSERT_TRUE(out.ended);
        // Where the arm stopped, joint by joint: the message names the joint
        // furthest from the last point, and that gap.
        const auto arm = armIn(sent);
        size_t worst = 0;
        for (size_t j = 0; j < arm.size(); ++j)
          if (std::abs(arm[j] - sent.points.back().positions[j]) >
              std::abs(arm[worst] - sent.points.back().positions[worst]))
            worst = j;
        const double gap = std::abs(arm[worst] - sent.points.back().positions[worst]);
        // Twice the node's end tolerance (0.01 rad).
        ASSERT_GT(gap, 0.02) << "the arm stopped too near the end to show anything";
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_NE(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
        const std::string named = sent.joint_names[worst] + " ";
        const auto at = out.message.find("stopped with " + named);
        ASSERT_NE(at, std::string::npos) << "the message does not name " << sent.joint_names[worst] << ": "
                                         << out.message;
        EXPECT_NEAR(std::stod(out.message.substr(at + std::string("stopped with ").size() + named.size())), gap, 1e-3)
            << out.message;
        EXPECT_TRUE(contains(out.message, "rad from the trajectory's last point (tolerance 0.0100 rad)"))
            << out.message;
      }
      else if (b.fault == Fault::RUNS_ON)
      {
        // The moment the answer comes, a client sends the next motion from
        // where the joint states put the arm.
        run.finish();
        const auto here = MoveGroupMasterTestAccess::monitoredJoints(*master_);
        MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
        launch<Execute>(execute_, executeGoal(line(here, shifted(here, 0.1), 1.0, 3))).finish();
        EXPECT_EQ(robot_->arm()->claimsOverAnother(), claims_before)
            << "a goal reached the arm while the earlier one still drove it";
        ASSERT_TRUE(waitUntil([] { return !robot_->arm()->claimed(); })) << "the arm never stopped";
      }
      else if (b.fault == Fault::RESTARTS)
      {
        const auto along = 0.3 * motion_time;
        ASSERT_TRUE(waitUntil([&] { return Clock::now() - received >= std::chrono::duration<double>(along); }));
        Restart restart(kind.follow_joints, 2000ms);
        const auto out = run.finish();
        const auto took = Clock::now() - received;
        ASSERT_TRUE(out.ended);
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_LT(took, played_by + kEndSlack) << "the goal outlived its trajectory's time plus the margin: "
                                               << out.message;
        EXPECT_TRUE(contains(out.message, "silent about the goal")) << out.message;
        EXPECT_GE(MoveGroupMasterTestAccess::held(*master_), 1u) << "the arm was let go while the goal may run";
        restart.restore();
      }
      else if (b.fault == Fault::SILENT_AT_END)
      {
        // Within the margin the controller may still be finishing the goal:
        // it runs on. Once the margin is up it ends, as silent.
        const auto out = run.finish();
        const auto ended_at = Clock::now();
        ASSERT_TRUE(out.ended);
        EXPECT_GE(ended_at - launched, played_by) << "ended within the margin: " << out.message;
        EXPECT_LT(ended_at - received, played_by + kEndSlack)
            << "the goal outlived its trajectory's time plus the margin: " << out.message;
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_TRUE(contains(out.message, "silent about the goal")) << out.message;
      }
      else
      {
        const auto out = run.finish();
        const auto ended_at = Clock::now();
        ASSERT_TRUE(out.ended);
        // What the node owes is to wait for a controller that keeps telling
        // of its goal. A simulated controller whose timer was not run for a
        // while (a loaded machine, a sanitizer build) did go quiet: that
        // attempt did not set up the case, and it is made again.
        const auto quiet = std::max(longestFeedbackGap(true, fj_before), longestFeedbackGap(false, fjt_before));
        if (!out.success && quiet >= kQuietFeedback)
        {
          ASSERT_LT(++quiet_attempts, kQuietAttempts)
              << "the controller went quiet for " << std::chrono::duration<double>(quiet).count()
              << " s in every attempt: the case was never set up; " << out.message;
          resetScripts();
          --k;  // the same kind again
          continue;
        }
        EXPECT_TRUE(out.success) << out.message << " (the controller's feedback was never more than "
                                 << std::chrono::duration<double>(quiet).count() << " s apart)";
        EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
        if (out.success)
        {
          EXPECT_GE(ended_at - received, played_by) << "the controller played no longer than its time plus the "
                                                       "margin: nothing was tested";
        }
      }
      resetScripts();
    }
  }
}

// The node waits up to 10 s after a motion for the arm to be seen at rest
// (arm_rest.wait_after_motion_sec): every standing arm of these tables is
// seen at rest within the default 3 s (the slowest, 0.5 mrad at 5 Hz, in
// 2.52 s at worst), but on a loaded machine the simulated driver's readings
// of it can come later than that. An arm that never rests is waited out.
class ArmTruthDriverNoise : public ArmTruth
{
protected:
  static void SetUpTestSuite() { startNode({ rclcpp::Parameter("arm_rest.wait_after_motion_sec", 10.0) }); }
};

// Every motion action through a table of joint-state drivers: a standing
// arm reported with a real driver's encoder noise (at 100 Hz, or at 20 Hz)
// is at rest, so each motion starts and succeeds; so does one whose
// controller reports success 0.3 s before its arm settles at the end. A
// joint creeping at 5 mrad/s under that noise is moving: each motion is
// refused naming it, and nothing is sent.
TEST_F(ArmTruthDriverNoise, EveryMotionActionRestsThroughDriverNoise)
{
  using Driver = zek_sim::JointStatePublisher::Driver;
  struct Row
  {
    std::string what;
    Driver driver;
    ActionScript script;
    bool creeps;
    size_t kinds = 5;  ///< the first this many motion actions
  };
  ActionScript settles_late;
  settles_late.succeed_early_by = 300ms;
  const std::vector<Row> rows = {
    { "a perfect driver", Driver{}, ActionScript(), false },
    { "1 mrad of noise at 100 Hz", Driver{ 0.001, 0.0, 0.0, 0 }, ActionScript(), false },
    { "0.5 mrad of noise at 20 Hz", Driver{ 0.0005, 20.0, 0.0, 0 }, ActionScript(), false },
    { "xm_joint3 creeping at 5 mrad/s under 1 mrad of noise", Driver{ 0.001, 0.0, 0.005, 2 }, ActionScript(), true },
    // Just above the 2 mrad/s limit: polled every 2 ms for the whole wait,
    // a check must not let one lucky window through (1.5 times the limit:
    // fewer than 1 in 1,000 decisions; the rates are in
    // test_arm_rest_decision.cpp).
    { "xm_joint3 creeping at 3 mrad/s under 1 mrad of noise", Driver{ 0.001, 0.0, 0.003, 2 }, ActionScript(), true },
    { "xm_joint3 creeping at 3 mrad/s under 0.5 mrad of noise at 20 Hz", Driver{ 0.0005, 20.0, 0.003, 2 },
      ActionScript(), true },
    // 1.25 times the limit: at most 1 in 100 decisions (none of 300
    // simulated), so one motion action only.
    { "xm_joint3 creeping at 2.5 mrad/s under 1 mrad of noise", Driver{ 0.001, 0.0, 0.0025, 2 }, ActionScript(), true,
      1 },
    { "an arm that settles 0.3 s after the result, 1 mrad of noise", Driver{ 0.001, 0.0, 0.0, 0 }, settles_late,
      false },
  };
  for (const auto& row : rows)
  {
    const auto all = kinds();
    for (const auto& kind : std::vector<Kind>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(row.kinds)))
    {
      SCOPED_TRACE(row.what + " / " + kind.what);
      ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
          << "an earlier goal still holds the arm";
      setDriver(row.creeps ? Driver{ row.driver.noise_rad, row.driver.rate_hz, 0.0, 0 } : row.driver);
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      if (row.creeps)
      {
        // The joint has crept for one and a half rest windows before the
        // motion comes (a creep that began a moment ago has not moved it):
        // by the clock, since the driver's noise can show the distance
        // early, and seen by the node.
        setDriver(row.driver);
        const auto creep_from = Clock::now();
        const double crept = 1.5 * row.driver.creep_rad_per_sec;
        ASSERT_TRUE(waitUntil([&] {
          return Clock::now() - creep_from >= 1500ms &&
                 MoveGroupMasterTestAccess::monitoredJoints(*master_)[row.driver.creep_joint] >=
                     home()[row.driver.creep_joint] + crept;
        })) << "the node never saw the creep";
      }
      setScripts(row.script);
      const size_t before = goals(kind.follow_joints);
      const auto out = kind.start().finish();
      ASSERT_TRUE(out.ended);
      if (row.creeps)
      {
        expectRefusedAsXmJoint3Moves(out, kind.follow_joints, before);
      }
      else
      {
        EXPECT_TRUE(out.success) << out.message;
        EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
        EXPECT_GT(goals(kind.follow_joints), before);
      }
      resetScripts();
      setDriver({});
    }
  }
}

// Drivers of the shapes the node documents (driver_shapes.hpp, the table the
// seeded simulation of the rest decision gives the rates of) through the
// simulated driver, one short motion each unless a row needs more:
//   - a joint creeping under an encoder's grid, under a driver that misses
//     reads and repeats its last reading, or under one that republishes a
//     slower encoder's noisy readings, is moving: the motion is refused
//     naming it, and nothing is sent;
//   - a standing arm under that republishing driver, and under a 10 Hz
//     driver with 0.5 mrad of noise, is at rest: the motion succeeds with the
//     node's defaults but the fixture's wait after a motion;
//   - an arm that swings slowly after it stopped is not at rest at the
//     motion's end: no success;
//   - a driver too noisy for any window within the default wait before a
//     motion: the refusal names the arm_rest.window_sec and the waits that
//     would do, and following that advice lets the motion through.
TEST_F(ArmTruthDriverNoise, EveryDriverShapeIsJudgedThroughItsReadings)
{
  using Driver = zek_sim::JointStatePublisher::Driver;
  enum class Expect
  {
    REFUSED,      ///< not at rest before the motion: nothing sent
    SUCCEEDS,
    NO_SUCCESS,   ///< sent, but not answered as a success
    NEEDS_WINDOW, ///< refused, naming the window that would judge it
  };
  struct Row
  {
    std::string what;
    Driver driver;
    double creep;
    Expect expect;
    int motions = 1;
  };
  const std::vector<Row> rows = {
    { "grid 1.53 mrad", driver_shapes::named("grid 1.53 mrad").shape, 0.005, Expect::REFUSED },
    { "1 mrad 100 Hz, stale 0.3 s of 1 s", driver_shapes::named("1 mrad 100 Hz, stale 0.3 s of 1 s").shape, 0.005,
      Expect::REFUSED },
    // Just above the limit: each decision may err in 1 of 100 at most, one
    // counting every republished reading in most.
    { "1 mrad 20 Hz encoder at 100 Hz", driver_shapes::named("1 mrad 20 Hz encoder at 100 Hz").shape, 0.0025,
      Expect::REFUSED, 3 },
    { "1 mrad 20 Hz encoder at 100 Hz", driver_shapes::named("1 mrad 20 Hz encoder at 100 Hz").shape, 0.0,
      Expect::SUCCEEDS },
    { "0.5 mrad 10 Hz", driver_shapes::named("0.5 mrad 10 Hz").shape, 0.0, Expect::SUCCEEDS, 2 },
    { "swing 8 mrad 0.5 Hz", driver_shapes::named("swing 8 mrad 0.5 Hz").shape, 0.0, Expect::NO_SUCCESS },
    { "1.5 mrad 3 Hz", driver_shapes::gaussian(0.0015, 3.0), 0.0, Expect::NEEDS_WINDOW },
  };
  MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
  for (const auto& row : rows)
  {
    for (int k = 0; k < row.motions; ++k)
    {
      SCOPED_TRACE(row.what + (row.creep > 0.0 ? ", creeping" : "") + ", motion " + std::to_string(k));
      ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
          << "an earlier goal still holds the arm";
      setDriver({});
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      // The driver's readings from here on (a swing starts once the arm has moved).
      setDriver(row.driver);
      if (row.creep > 0.0)
      {
        // xm_joint3 has crept for two and a half rest windows before the
        // motion comes (past a handful of grid steps), by the clock and as
        // the node sees it.
        Driver creeping = row.driver;
        creeping.creep_rad_per_sec = row.creep;
        creeping.creep_joint = 2;
        setDriver(creeping);
        const auto creep_from = Clock::now();
        ASSERT_TRUE(waitUntil([&] {
          return Clock::now() - creep_from >= 2500ms &&
                 MoveGroupMasterTestAccess::monitoredJoints(*master_)[2] >= home()[2] + 2.0 * row.creep;
        })) << "the node never saw the creep";
      }
      else
      {
        // The node has seen a rest window of the driver's readings (a
        // driver too slow for the wait: its look-back, 5 s).
        std::this_thread::sleep_for(row.expect == Expect::NEEDS_WINDOW ? 5500ms : 1500ms);
      }
      const size_t before = goals(true);
      const auto out = launch<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.1), 1.0, 3))).finish();
      ASSERT_TRUE(out.ended);
      switch (row.expect)
      {
        case Expect::REFUSED:
          expectRefusedAsXmJoint3Moves(out, true, before);
          break;
        case Expect::SUCCEEDS:
          EXPECT_TRUE(out.success) << out.message;
          EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
          break;
        case Expect::NO_SUCCESS:
          EXPECT_GT(goals(true), before) << "the motion never reached the controller: " << out.message;
          EXPECT_FALSE(out.success) << out.message;
          EXPECT_NE(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
          break;
        case Expect::NEEDS_WINDOW:
        {
          EXPECT_FALSE(out.success) << out.message;
          EXPECT_EQ(goals(true), before) << out.message;
          // The advice names the window and the waits, and following it
          // lets the motion through.
          double window = 0.0;
          double waits = 0.0;
          const auto at = out.message.find("set arm_rest.window_sec to ");
          ASSERT_NE(at, std::string::npos) << out.message;
          ASSERT_EQ(std::sscanf(out.message.c_str() + at,
                                "set arm_rest.window_sec to %lf s and arm_rest.wait_before_motion_sec and "
                                "arm_rest.wait_after_motion_sec to %lf s or more",
                                &window, &waits),
                    2)
              << out.message;
          const auto defaults = MoveGroupMasterTestAccess::restTimes(*master_);
          MoveGroupMasterTestAccess::setRestTimes(*master_, window, waits, waits);
          const size_t sent_before = goals(true);
          const auto followed =
              launch<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.1), 1.0, 3))).finish();
          MoveGroupMasterTestAccess::setRestTimes(*master_, defaults[0], defaults[1], defaults[2]);
          EXPECT_TRUE(followed.success) << "the advice did not work: " << out.message << " / " << followed.message;
          EXPECT_GT(goals(true), sent_before) << followed.message;
          break;
        }
      }
      setDriver({});
    }
  }
}

// Drivers a real arm has, with the node's defaults, through the simulated
// driver and the FollowJoints controller, each row a short motion or two:
//   - encoder grids of 1 and 1.53 mrad (a 12-bit encoder), their joint
//     creeping on at 4 mrad/s from the controller's result (a brake that
//     slips): the motion is not answered as a success, and a motion asked
//     for right after it is not sent;
//   - the same grids, the joint sagging 5 mrad over 0.3 s from the result
//     and standing (a joint settling under gravity): a success, answered
//     once the sag is over;
//   - a noiseless 2 mrad grid creeping at 3 mrad/s from the result: the
//     readings since the report show a step or two, the record before it
//     none (the arm stood on one reading): no success either;
//   - a 3 mrad grid creeping at 3 mrad/s before the motion: refused,
//     nothing sent;
//   - a 5 mrad grid that stood on one reading for the whole look-back, then
//     creeps at 3 mrad/s from 2 s before the motion (one step seen): refused,
//     nothing sent;
//   - a 5 mrad grid read at 10 Hz, whose readings of a brisk motion lie
//     several steps apart: creeping at 3 mrad/s from the result (three
//     motions), no success and the next motion not sent; standing, a
//     success answered no sooner than the grid's step needs (2.5 s);
//   - drivers of 5 and 10 Hz with 0.5 mrad of noise, the arm standing: each
//     motion succeeds.
// The noise and grid a check trusts are learned from the node's whole
// record of states, not from the few since the report.
TEST_F(ArmTruth, CoarseAndSlowDriversAreJudgedWithTheDefaults)
{
  using Driver = zek_sim::JointStatePublisher::Driver;
  enum class Expect
  {
    REFUSED,       ///< not at rest before the motion: nothing sent
    SUCCEEDS,      ///< and answered no sooner than the sag lasts
    NO_SUCCESS,    ///< sent, not answered as a success; the next motion not sent
  };
  struct Row
  {
    std::string what;
    Driver driver;
    Expect expect;
    int motions = 1;
    /// A creeping row: how long the creep runs before the motion is asked
    /// for, and how far the node must have seen the joint creep by then.
    std::chrono::milliseconds creep_for{ 2500 };
    double creep_seen = 0.006;
    /// How far the motion moves xm_joint3 (the creeping joint) besides xm_joint1.
    double joint3 = 0.0;
    /// A success is answered no sooner than this after the controller's
    /// result (s): the span a joint's encoder step needs.
    double answered_after = 0.0;
    /// The motion's time (s).
    double motion_sec = 1.0;
  };
  const auto after_stop = [](const std::string& shape, double creep, double sag) {
    Driver d = driver_shapes::named(shape).shape;
    d.creep_joint = 2;
    d.creep_after_stop_rad_per_sec = creep;
    d.sag_rad = sag;
    return d;
  };
  const auto creeping = [](const std::string& shape) {
    Driver d = driver_shapes::named(shape).shape;
    d.creep_rad_per_sec = 0.003;
    d.creep_joint = 2;
    return d;
  };
  // A 5 mrad step at the speed limit (2 mrad/s).
  constexpr double kCoarseSpan = 2.5;
  // About 0.1 rad of xm_joint3 in 0.35 s (a 10 Hz driver reads it 25 or 30
  // mrad apart, and last a part of that), ending 0.5 mrad past where a
  // 5 mrad grid's reading changes: a creep of 3 mrad/s crosses the next
  // change 1.5 s after the stop, so a window shorter than the grid's span
  // since the report sees none.
  const double kGrid = 0.005;
  const double past_change = (std::floor((home()[2] + 0.1) / kGrid) + 0.5) * kGrid + 0.0005 - home()[2];
  const std::vector<Row> rows = {
    { "grid 1 mrad, creeping 4 mrad/s after the result", after_stop("grid 1 mrad", 0.004, 0.0), Expect::NO_SUCCESS },
    { "grid 1.53 mrad, creeping 4 mrad/s after the result", after_stop("grid 1.53 mrad", 0.004, 0.0),
      Expect::NO_SUCCESS },
    { "grid 1 mrad, sagging 5 mrad after the result", after_stop("grid 1 mrad", 0.0, -0.005), Expect::SUCCEEDS },
    { "grid 1.53 mrad, sagging 5 mrad after the result", after_stop("grid 1.53 mrad", 0.0, -0.005),
      Expect::SUCCEEDS },
    { "grid 2 mrad, creeping 3 mrad/s after the result", after_stop("grid 2 mrad", 0.003, 0.0), Expect::NO_SUCCESS },
    { "grid 3 mrad, creeping 3 mrad/s", creeping("grid 3 mrad"), Expect::REFUSED },
    { "grid 5 mrad, creeping 3 mrad/s from 2 s before the motion", creeping("grid 5 mrad"), Expect::REFUSED, 1,
      2000ms, 0.99 * 0.005 },
    { "grid 5 mrad 10 Hz, creeping 3 mrad/s after the result", after_stop("grid 5 mrad 10 Hz", 0.003, 0.0),
      Expect::NO_SUCCESS, 3, 2500ms, 0.006, past_change, 0.0, 0.35 },
    { "grid 5 mrad 10 Hz, standing", driver_shapes::named("grid 5 mrad 10 Hz").shape, Expect::SUCCEEDS, 1, 2500ms,
      0.006, 0.1, kCoarseSpan },
    { "0.5 mrad 5 Hz", driver_shapes::named("0.5 mrad 5 Hz").shape, Expect::SUCCEEDS, 2 },
    { "0.5 mrad 10 Hz", driver_shapes::named("0.5 mrad 10 Hz").shape, Expect::SUCCEEDS, 2 },
  };
  for (const auto& row : rows)
  {
    for (int k = 0; k < row.motions; ++k)
    {
      SCOPED_TRACE(row.what + ", motion " + std::to_string(k));
      ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
          << "an earlier goal still holds the arm";
      setDriver({});
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      if (row.driver.creep_rad_per_sec > 0.0)
      {
        // The driver's standing readings, over the node's whole look-back
        // at it (5 s: one driver's readings, as on a robot), then a creep
        // for the row's time, until the node has seen it move as far as the
        // row asks, by the clock and as the node sees it.
        Driver standing = row.driver;
        standing.creep_rad_per_sec = 0.0;
        setDriver(standing);
        std::this_thread::sleep_for(5500ms);
        const double stood = MoveGroupMasterTestAccess::monitoredJoints(*master_)[2];
        setDriver(row.driver);
        const auto creep_from = Clock::now();
        ASSERT_TRUE(waitUntil([&] {
          return Clock::now() - creep_from >= row.creep_for &&
                 MoveGroupMasterTestAccess::monitoredJoints(*master_)[2] >= stood + row.creep_seen;
        })) << "the node never saw the creep";
      }
      else
      {
        // The node has seen the driver's readings of the standing arm.
        setDriver(row.driver);
        std::this_thread::sleep_for(1500ms);
      }
      const size_t before = goals(true);
      const auto out =
          launch<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.1, row.joint3), row.motion_sec, 3)))
              .finish();
      const auto answered = Clock::now();
      ASSERT_TRUE(out.ended);
      switch (row.expect)
      {
        case Expect::REFUSED:
          expectRefusedAsXmJoint3Moves(out, true, before);
          break;
        case Expect::SUCCEEDS:
        {
          EXPECT_TRUE(out.success) << out.message;
          EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
          ASSERT_GT(goals(true), before) << out.message;
          const auto reported = fj()->received().back().ended_at;
          EXPECT_GE(answered - reported, std::chrono::duration<double>(row.driver.sag_rad != 0.0 ? row.driver.sag_sec : 0.0))
              << "answered while the joint still sagged";
          EXPECT_GE(answered - reported, std::chrono::duration<double>(row.answered_after))
              << "answered before its encoder's step could show a creep";
          break;
        }
        case Expect::NO_SUCCESS:
        {
          ASSERT_GT(goals(true), before) << "the motion never reached the controller: " << out.message;
          EXPECT_FALSE(out.success) << out.message;
          EXPECT_NE(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
          const size_t sent = goals(true);
          const auto here = MoveGroupMasterTestAccess::monitoredJoints(*master_);
          const auto next = launch<Execute>(execute_, executeGoal(line(here, shifted(here, 0.1), 1.0, 3))).finish();
          ASSERT_TRUE(next.ended);
          EXPECT_FALSE(next.success) << next.message;
          EXPECT_EQ(goals(true), sent) << "a motion was sent to a creeping arm: " << next.message;
          break;
        }
      }
      setDriver({});
    }
  }
}

// A brake that holds xm_joint3, a joint the motion does not move, for 1.2 s
// after the controller's result and then slips at 4 mrad/s, under a
// noiseless 3 mrad grid at 100 Hz. The motion turns xm_joint1, whose
// readings show the grid: the motion is answered about 1.5 s after the
// result (the grid's span), while the creep has yet to cross a step of
// xm_joint3's, which no rest window can see; that answer is not judged here.
// xm_joint3 stands so that its creep crosses one step some 0.13 s before the
// next motion, asked for 0.55 s after that answer: that single change is all
// its readings show of the creep, a step coarser than the assumed one
// (2 mrad), seen once. The next motion is refused, naming xm_joint3, and
// nothing is sent.
TEST_F(ArmTruth, OneCoarseStepSeenShortlyBeforeAMotionIsNotTakenForRest)
{
  using Driver = zek_sim::JointStatePublisher::Driver;
  constexpr double kGrid = 0.003;
  constexpr double kCreep = 0.004;
  constexpr double kHold = 1.2;
  // How far xm_joint3 stands from where its reading next changes (a little
  // past the change below it): its creep crosses that change 0.71 s after
  // the brake slips, 1.91 s after the arm stopped (the driver's first
  // reading of it standing, a tick after the result at most), and the node
  // has it with the reading after that. The answer comes no sooner than
  // 1.5 s after the result, the next motion 0.55 s after that: the step
  // reaches the node some 0.13 s before the motion is asked for, or longer
  // where the answer comes later.
  constexpr double kToChange = 0.00285;
  // A step that reached the node only a moment before its check hardly
  // tilts any window (what no rest window can see): the case is one that
  // reached it at least kSeenBefore before the motion is asked for. An
  // attempt in which it came later did not set up the case, and it is made
  // again: which of the driver's readings (10 ms apart) first shows the
  // step, and which first follows the result, shifts with its timer's
  // jitter, and now and then the step comes a tick later than the answer
  // (some 0.12 s before the motion), more often on a loaded machine.
  constexpr auto kSeenBefore = 125ms;
  constexpr auto kAskAfter = 550ms;
  constexpr int kAttempts = 5;
  Driver driver = driver_shapes::named("grid 3 mrad").shape;
  driver.creep_joint = 2;
  driver.creep_after_stop_rad_per_sec = kCreep;
  driver.creep_after_stop_delay_sec = kHold;
  auto start = home();
  start[2] = (std::round(home()[2] / kGrid) + 0.5) * kGrid - kToChange;
  const double reading = std::round(start[2] / kGrid) * kGrid;
  const auto ms = [](Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", std::chrono::duration<double, std::milli>(d).count());
    return std::string(text);
  };
  std::string unset;  // why the last attempt did not set up the case
  for (int attempt = 0; attempt < kAttempts; ++attempt)
  {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    setDriver({});
    ASSERT_NO_FATAL_FAILURE(restAt(start));
    // The grid's standing readings over the node's whole look-back (5 s).
    setDriver(driver);
    std::this_thread::sleep_for(5500ms);
    ASSERT_NEAR(MoveGroupMasterTestAccess::monitoredJoints(*master_)[2], reading, 1e-9)
        << "xm_joint3 does not stand on the reading it was placed on";
    const size_t before = goals(true);
    const auto first = launch<Execute>(execute_, executeGoal(line(start, shifted(start, 0.1), 1.0, 3))).finish();
    const auto answered = Clock::now();
    const double at_answer = MoveGroupMasterTestAccess::monitoredJoints(*master_)[2];
    ASSERT_TRUE(first.ended);
    ASSERT_GT(goals(true), before) << "the motion never reached the controller: " << first.message;
    const auto reported = fj()->received().back().ended_at;
    if (at_answer != reading)
    {
      unset = "the creep's first step had reached the node when the motion was answered, " +
              ms(answered - reported) + " after the controller's result: " + first.message;
      std::printf("[ figures ] attempt %d did not set up the case: %s\n", attempt, unset.c_str());
      continue;
    }
    // When the creep's first step reaches the node, up to the moment the
    // next motion is asked for.
    std::optional<Clock::time_point> seen;
    while (Clock::now() < answered + kAskAfter)
    {
      if (!seen && MoveGroupMasterTestAccess::monitoredJoints(*master_)[2] != reading)
        seen = Clock::now();
      std::this_thread::sleep_for(1ms);
    }
    const auto here = MoveGroupMasterTestAccess::monitoredJoints(*master_);
    const auto asked = Clock::now();
    if (!seen || asked - *seen < kSeenBefore || std::abs(here[2] - (reading + kGrid)) > 1e-9)
    {
      char crept[32];
      std::snprintf(crept, sizeof crept, "%.1f mrad", (here[2] - reading) * 1e3);
      unset = "the creep's first step reached the node " + (seen ? ms(asked - *seen) : std::string("never")) +
              " before the next motion was asked for, xm_joint3's reading " + crept + " from where it stood";
      std::printf("[ figures ] attempt %d did not set up the case: %s\n", attempt, unset.c_str());
      continue;
    }
    const std::string timing = "the motion was answered " + ms(answered - reported) +
                               " after the controller's result" + (first.success ? "" : " (no success)") +
                               "; the creep's first step reached the node " + ms(*seen - reported) +
                               " after the result, " + ms(asked - *seen) + " before the next motion was asked for";
    std::printf("[ figures ] attempt %d: %s\n", attempt, timing.c_str());
    SCOPED_TRACE(timing);
    const size_t sent = goals(true);
    const auto next = launch<Execute>(execute_, executeGoal(line(here, shifted(here, -0.1), 1.0, 3))).finish();
    ASSERT_TRUE(next.ended);
    expectRefusedAsXmJoint3Moves(next, true, sent);
    return;
  }
  FAIL() << "the case was never set up in " << kAttempts << " attempts: " << unset;
}

// A controller that settles within a goal tolerance of its own, 0.02 rad off
// the last point, and reports success: a failure naming the gap at the
// node's default end tolerance (0.01 rad), a success with the end tolerance
// at 0.03 rad.
TEST_F(ArmTruth, AnEndIsJudgedByTheEndTolerance)
{
  struct Restore
  {
    double tolerance = MoveGroupMasterTestAccess::endTolerance(*master_);
    ~Restore() { MoveGroupMasterTestAccess::setEndTolerance(*master_, tolerance); }
  } restore;
  ASSERT_DOUBLE_EQ(restore.tolerance, 0.01) << "the node's default end tolerance";
  ActionScript settles_off;
  settles_off.end_offset_rad = 0.02;
  for (const double tolerance : { 0.01, 0.03 })
  {
    MoveGroupMasterTestAccess::setEndTolerance(*master_, tolerance);
    const auto all = kinds();
    for (const auto& kind : std::vector<Kind>(all.begin(), all.begin() + 3))
    {
      SCOPED_TRACE(kind.what + " / end tolerance " + std::to_string(tolerance));
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      setScripts(settles_off);
      const auto out = kind.start().finish();
      ASSERT_TRUE(out.ended);
      if (tolerance < 0.02)
      {
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_TRUE(contains(out.message, "0.0200 rad from the trajectory's last point (tolerance 0.0100 rad)"))
            << out.message;
      }
      else
      {
        EXPECT_TRUE(out.success) << out.message;
        EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
      }
      resetScripts();
    }
  }
}

// Where the arm stands at a motion's end is read from the whole rest window,
// not from one noisy joint state: a controller that settles 11 mrad off the
// last point (against the 10 mrad end tolerance) never succeeds through a
// driver's 1 mrad of noise, one that settles 9 mrad off always does; the
// failure names the setting that governs it. Both ExecuteJointTrajectory
// backends, in turn.
TEST_F(ArmTruth, WhereTheArmEndsIsReadFromTheWholeWindow)
{
  struct Row
  {
    double settles_off;
    bool succeeds;
  };
  constexpr int kMotions = 10;
  setDriver(zek_sim::JointStatePublisher::Driver{ 0.001, 0.0, 0.0, 0 });
  for (const auto& row : { Row{ 0.011, false }, Row{ 0.009, true } })
  {
    ActionScript settles_off;
    settles_off.end_offset_rad = row.settles_off;
    int succeeded = 0;
    for (int k = 0; k < kMotions; ++k)
    {
      const bool follow_joints = k % 2 == 0;
      SCOPED_TRACE(std::to_string(row.settles_off) + " rad off, motion " + std::to_string(k));
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      setScripts(settles_off);
      MoveGroupMasterTestAccess::setExecutionMode(*master_, follow_joints ? "follow_joints" : "follow_joint_trajectory");
      const auto out = launch<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.1), 1.0, 3))).finish();
      ASSERT_TRUE(out.ended);
      resetScripts();
      if (out.success)
      {
        ++succeeded;
      }
      else
      {
        EXPECT_TRUE(row.succeeds ? false : contains(out.message, "raise motion_end.tolerance_rad")) << out.message;
      }
    }
    EXPECT_EQ(succeeded, row.succeeds ? kMotions : 0) << row.settles_off << " rad off";
  }
}

// A quiet driver's states show an arm that stopped at rest in a fraction of
// the rest window: with a fine encoder's driver the node answers a motion well
// before a whole window of states after the arm stopped could have come in
// (the median over a few motions; the benchmark bench_motion_end.cpp has
// the figures for each driver).
TEST_F(ArmTruth, AQuietDriversMotionIsAnsweredSoonAfterTheControllerReports)
{
  // A fine encoder's readings, 10 urad of noise: readings that never
  // change would be judged as a coarse encoder's, over its step's span.
  setDriver(zek_sim::JointStatePublisher::Driver{ 1e-5, 0.0, 0.0, 0 });
  constexpr int kMotions = 5;
  std::vector<double> latencies;
  for (int k = 0; k < kMotions; ++k)
  {
    SCOPED_TRACE("motion " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(restAt(home()));
    const size_t before = goals(true);
    auto run = launch<Execute>(execute_, executeGoal(line(home(), shifted(home(), 0.1), 1.0, 3)));
    const auto out = run.finish();
    const auto answered = Clock::now();
    ASSERT_TRUE(out.success) << out.message;
    const auto records = fj()->received();
    ASSERT_EQ(records.size(), before + 1);
    latencies.push_back(std::chrono::duration<double>(answered - records.back().ended_at).count());
  }
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies[kMotions / 2], 0.5) << "answered no sooner than a whole 1 s rest window after the arm stopped";
}

// A controller that goes silent mid-goal (its node stops: the arm halts and
// nothing more is heard of the goal; a new server that does not know it comes
// up), while the driver reports the standing arm with 1 mrad of noise: the
// goal ends once its trajectory's time plus the margin is up, the arm stays
// held until then and for the rest time after, and then the next motion runs.
TEST_F(ArmTruth, ASilentControllersGoalIsLetGoThroughDriverNoise)
{
  /// The node's default rest time before such a goal is let go
  /// (arm_rest.silent_goal_release_sec).
  constexpr auto kReleaseRest = 5s;
  setDriver(zek_sim::JointStatePublisher::Driver{ 0.001, 0.0, 0.0, 0 });
  ASSERT_NO_FATAL_FAILURE(restAt(home()));
  const auto kind = kinds()[1];  // the FollowJointTrajectory backend
  const size_t before = goals(false);
  const auto launched = Clock::now();
  auto run = kind.start();
  ASSERT_TRUE(waitUntil([&] { return goals(false) > before || run.ended(); }));
  ASSERT_GT(goals(false), before) << "the motion never reached the controller: " << run.finish().message;
  const double motion_time = seconds(lastReceived(false).points.back().time_from_start);
  ASSERT_TRUE(waitUntil([] { return maxDiff(robot_->arm()->positions(), home()) > 0.1; }));
  Restart restart(false, 500ms);
  const auto halted = Clock::now();
  const auto out = run.finish();
  ASSERT_TRUE(out.ended);
  EXPECT_FALSE(out.success) << out.message;
  EXPECT_TRUE(contains(out.message, "silent about the goal")) << out.message;
  EXPECT_GE(MoveGroupMasterTestAccess::held(*master_), 1u) << "the arm was let go while the goal may run";

  ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
      << "the goal holds the arm for ever";
  EXPECT_GE(Clock::now() - launched, std::chrono::duration<double>(motion_time) + kGoalTimeMargin)
      << "let go while the controller could still play the goal";
  EXPECT_GE(Clock::now() - halted, kReleaseRest) << "let go before the arm had stood for the rest time";

  // The next motion, from where the arm stopped, on the new server.
  const auto here = robot_->arm()->positions();
  const auto next = launch<Execute>(execute_, executeGoal(line(here, shifted(here, 0.1), 1.0, 3))).finish();
  EXPECT_TRUE(next.success) << next.message;
  EXPECT_LE(maxDiff(robot_->arm()->positions(), shifted(here, 0.1)), 0.01) << "the next motion never ran";
  restart.restore();
}

// A controller that reports success the moment it accepts a goal, while its
// hardware plays the goal only 1.8 s later. The node answers from joint
// states received after the report, over at least the shortest rest window,
// and the answer is a failure (the arm still stands at the start). The arm
// stays busy until it has stood still for the release time: a motion asked
// for at once is refused, saying why, and no second goal reaches a
// controller while the first plays. Every motion action, each controller
// with a quiet and a noisy driver.
TEST_F(ArmTruth, ASuccessReportedBeforeTheArmMovesKeepsTheArmBusy)
{
  using Driver = zek_sim::JointStatePublisher::Driver;
  const Driver quiet{};
  const Driver noisy{ 0.001, 0.0, 0.0, 0 };
  // How long after its report the hardware plays the goal. The node must
  // have judged the standing arm by then, on any machine: a quiet driver
  // whose readings did not change over the node's look-back (below) lies on
  // the assumed 2 mrad encoder step, judged over that step at the 2 mrad/s
  // limit (1 s of states after the report), and 1 mrad of noise at 100 Hz
  // is seen at rest within 1.07 s; 0.7 s and more are left for a loaded
  // machine's late polls and joint states. The whole goal is still played
  // within what the node allows its controller (the trajectory's time plus
  // the 2 s goal-time margin, counted from the send), with 0.2 s of that
  // left for the acceptance round trip. The node holds the arm from its
  // answer until that time has passed and the arm has stood still for 5 s,
  // so the goal plays while the arm is held.
  constexpr auto kPlayAfter = 1800ms;
  auto all = kinds();
  // The execute rows on a short line: the arm plays it well after the answer.
  const auto far = shifted(home(), 0.3, 0.15);
  all[0].start = [far] {
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
    return launch<Execute>(execute_, executeGoal(line(home(), far, 1.5, 3)));
  };
  all[1].start = [far] {
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joint_trajectory");
    return launch<Execute>(execute_, executeGoal(line(home(), far, 1.5, 3)));
  };
  struct Row
  {
    size_t kind;
    std::string driver;
    Driver shape;
  };
  const std::vector<Row> rows = {
    { 0, "quiet", quiet }, { 0, "noisy", noisy }, { 1, "quiet", quiet }, { 1, "noisy", noisy },
    { 2, "quiet", quiet }, { 3, "noisy", noisy }, { 4, "quiet", quiet },
  };
  for (const auto& row : rows)
  {
    const Kind& kind = all[row.kind];
    SCOPED_TRACE(kind.what + " / " + row.driver + " driver");
    ASSERT_TRUE(waitUntil([] { return !robot_->arm()->claimed(); })) << "an earlier goal still drives the arm";
    setDriver(row.shape);
    ASSERT_NO_FATAL_FAILURE(restAt(home()));
    // The arm was put home by a jump, a change coarser than any encoder's
    // step: while the node's look-back at the driver holds it, a quiet
    // driver's arm is judged over the coarsest step's span (5 mrad, 2.5 s),
    // past the moment the hardware plays. The motion starts once the
    // look-back holds only the arm standing under this row's driver.
    std::this_thread::sleep_for(zek_master::kDriverLookBack + 500ms);
    ActionScript script;
    script.play_after_success = kPlayAfter;
    setScripts(script);
    const size_t claims_before = robot_->arm()->claimsOverAnother();
    Started started;
    ASSERT_NO_FATAL_FAILURE(startMotion(kind, started));
    const auto out = started.run.finish();
    const auto answered = Clock::now();
    ASSERT_TRUE(out.ended);
    EXPECT_FALSE(out.success) << out.message;
    const auto reported = kind.follow_joints ? fj()->received().back().ended_at : fjt()->received().back().ended_at;
    EXPECT_GE(answered - reported, zek_master::kShortestRestWindow)
        << "answered from joint states received before the controller's report: " << out.message;
    // The arm never left its start: no end tolerance would make that a success.
    EXPECT_FALSE(contains(out.message, "raise motion_end.tolerance_rad")) << out.message;

    // The next motion, asked for the moment the answer comes.
    const auto here = MoveGroupMasterTestAccess::monitoredJoints(*master_);
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
    const auto next = launch<Execute>(execute_, executeGoal(line(here, shifted(here, 0.1), 1.0, 3))).finish();
    ASSERT_TRUE(next.ended);
    EXPECT_FALSE(next.success) << next.message;
    EXPECT_TRUE(contains(next.message, "reported an earlier goal (goal ")) << next.message;
    EXPECT_TRUE(contains(next.message, "did not show the arm at rest at its end")) << next.message;
    // The first goal plays to its end, and nothing else reached the arm meanwhile.
    ASSERT_TRUE(waitUntil([] { return !robot_->arm()->claimed(); })) << "the arm never stopped";
    EXPECT_LT(maxDiff(armIn(started.sent), started.sent.points.back().positions), 1e-6)
        << "the controller never played the goal: nothing was tested";
    EXPECT_EQ(robot_->arm()->claimsOverAnother(), claims_before)
        << "a goal reached a controller while the earlier one still drove the arm";
    resetScripts();
  }
}

// A goal whose success the arm contradicted is held at least until the time
// within which its controller could still play it has passed, however
// short the rest that lets it go: with arm_rest.silent_goal_release_sec at
// 0.5 s (raised to the 1 s the node takes at least) and a goal-time margin
// of 4 s, a controller that reports success at once and plays the goal 3 s
// later still gets no second goal while it plays.
class ArmTruthQuickRelease : public ArmTruth
{
protected:
  static void SetUpTestSuite()
  {
    startNode({ rclcpp::Parameter("arm_rest.silent_goal_release_sec", 0.5),
                rclcpp::Parameter("motion_end.goal_time_margin_sec", 4.0) });
  }
};

TEST_F(ArmTruthQuickRelease, AContradictedGoalIsHeldWhileItsControllerCouldPlayIt)
{
  // The node answers once a quiet arm has stood 1 s after the report (its
  // readings unchanged over the node's look-back: the assumed 2 mrad step),
  // and the rest alone would let the goal go 1 s after that answer: the
  // hardware plays 1 s after that again, so that only the time within which
  // the controller could still play the goal keeps the arm held. The goal
  // is played 1 s within that time (the 1.5 s line, plus the 4 s margin).
  constexpr auto kPlayAfter = 3000ms;
  const auto far = shifted(home(), 0.3, 0.15);
  ASSERT_NO_FATAL_FAILURE(restAt(home()));
  // Put home by a jump, which the node's look-back at the driver shows as
  // a change coarser than any encoder's step (5 mrad, judged over 2.5 s):
  // the motion starts once it has left the look-back.
  std::this_thread::sleep_for(zek_master::kDriverLookBack + 500ms);
  ActionScript script;
  script.play_after_success = kPlayAfter;
  setScripts(script);
  const size_t claims_before = robot_->arm()->claimsOverAnother();
  const size_t before = goals(true);
  const auto out = launch<Execute>(execute_, executeGoal(line(home(), far, 1.5, 3))).finish();
  ASSERT_TRUE(out.ended);
  ASSERT_GT(goals(true), before) << out.message;
  EXPECT_FALSE(out.success) << out.message;
  // Motions asked for one after another until the first goal's hardware
  // moves the arm (the controller holds the arm from the goal's acceptance).
  const auto first = Clock::now();
  while (maxDiff(robot_->arm()->positions(), home()) < 1e-3 && Clock::now() - first < kPlayAfter + 1s)
  {
    const auto here = MoveGroupMasterTestAccess::monitoredJoints(*master_);
    const auto next = launch<Execute>(execute_, executeGoal(line(here, shifted(here, 0.05), 1.0, 3))).finish();
    ASSERT_TRUE(next.ended);
    EXPECT_FALSE(next.success) << next.message;
  }
  ASSERT_TRUE(waitUntil([] { return !robot_->arm()->claimed(); })) << "the arm never stopped";
  EXPECT_EQ(robot_->arm()->claimsOverAnother(), claims_before)
      << "a goal reached a controller while the earlier one still drove the arm";
  resetScripts();
}

// The arm_rest.* and motion_end.* settings as a launch gives them: a node
// started with a wider end tolerance (0.03 rad), a longer goal-time margin
// (4 s) and a longer wait after a motion (4.5 s), each checked through a
// controller it alone lets pass or wait for:
//   - one that settles 0.02 rad off the last point succeeds (the default
//     0.01 rad fails it);
//   - one that stands at its goal's end without a word ends the goal no
//     earlier than the trajectory's time plus 4 s (the default: plus 2 s);
//   - one whose arm settles 3 s after its result succeeds (the default 3 s
//     wait fails it; the 1.5 s beyond the settle leave a loaded machine's
//     playback room). Its result comes halfway through the FollowJoints
//     backend's 6 s line, with the arm in full motion (the other motions
//     here take less than 3 s: their result would come before the arm
//     moved at all).
// The rest window is short (0.1 s; the driver is a fine encoder's, 10 urad
// of noise) so that a window at rest fits between that settle and the end
// of the wait.
class ArmTruthSettings : public ArmTruth
{
protected:
  static constexpr double kEndTolerance = 0.03;
  static constexpr auto kMargin = 4s;
  static constexpr double kWaitAfterMotion = 4.5;
  static void SetUpTestSuite()
  {
    startNode({ rclcpp::Parameter("motion_end.tolerance_rad", kEndTolerance),
                rclcpp::Parameter("motion_end.goal_time_margin_sec",
                                  std::chrono::duration<double>(kMargin).count()),
                rclcpp::Parameter("arm_rest.wait_after_motion_sec", kWaitAfterMotion),
                rclcpp::Parameter("arm_rest.window_sec", 0.1) });
  }
};

TEST_F(ArmTruthSettings, ANodeStartedWithTheSettingsJudgesByThem)
{
  // A fine encoder's readings (10 urad of noise): a short window judges
  // them; readings that never change would need a step's span.
  setDriver(zek_sim::JointStatePublisher::Driver{ 1e-5, 0.0, 0.0, 0 });
  enum class Controller
  {
    SETTLES_OFF,    ///< settles 0.02 rad past the last point on the first joint, and reports success
    SILENT_AT_END,  ///< stands at the end of the goal, still running it, without a word
    SETTLES_LATE,   ///< reports success 3 s before its arm settles at the end
  };
  struct Row
  {
    std::string what;
    Controller controller;
  };
  const std::vector<Row> rows = {
    { "settles 0.02 rad off", Controller::SETTLES_OFF },
    { "stands at its end without a word", Controller::SILENT_AT_END },
    { "settles 3 s after its result", Controller::SETTLES_LATE },
  };
  const auto all = kinds();
  for (const auto& row : rows)
  {
    const auto last = row.controller == Controller::SETTLES_LATE ? all.begin() + 1 : all.begin() + 3;
    for (const auto& kind : std::vector<Kind>(all.begin(), last))
    {
      SCOPED_TRACE(row.what + " / " + kind.what);
      ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
          << "an earlier goal still holds the arm";
      ASSERT_TRUE(waitUntil([] { return !robot_->arm()->claimed(); })) << "an earlier goal still drives the arm";
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      ActionScript script;
      if (row.controller == Controller::SETTLES_OFF)
        script.end_offset_rad = 0.02;
      if (row.controller == Controller::SILENT_AT_END)
      {
        script.publish_feedback = false;
        script.hold_end = true;
      }
      if (row.controller == Controller::SETTLES_LATE)
        script.succeed_early_by = 3000ms;
      setScripts(script);
      Started started;
      ASSERT_NO_FATAL_FAILURE(startMotion(kind, started));
      auto& run = started.run;
      const auto launched = started.launched;
      const auto received = started.received;
      const auto& sent = started.sent;
      const double motion_time = started.motion_time;
      const auto played_by = std::chrono::duration<double>(motion_time) + kMargin;
      if (row.controller == Controller::SETTLES_LATE)
      {
        ASSERT_GE(motion_time, 5.0) << "the result would not come while the arm moves";
      }
      const auto out = run.finish();
      const auto ended_at = Clock::now();
      ASSERT_TRUE(out.ended);
      if (row.controller == Controller::SILENT_AT_END)
      {
        EXPECT_GE(ended_at - launched, played_by) << "ended within the margin: " << out.message;
        EXPECT_LT(ended_at - received, played_by + kEndSlack)
            << "the goal outlived its trajectory's time plus the margin: " << out.message;
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_TRUE(contains(out.message, "silent about the goal")) << out.message;
        robot_->releaseHeldGoals();
      }
      else
      {
        EXPECT_TRUE(out.success) << out.message;
        EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
        if (row.controller == Controller::SETTLES_OFF)
        {
          EXPECT_NEAR(maxDiff(armIn(sent), sent.points.back().positions), 0.02, 1e-6)
              << "the controller did not settle where its script says";
        }
      }
      resetScripts();
    }
  }
}
