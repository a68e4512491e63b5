// A controller that reports a force-controlled motion done may leave the arm
// short of the trajectory's last point only where contact could have stopped
// it: on the force-controlled run that ends the trajectory, past its first
// point and near its path. End to end against move_group and the simulated
// arm, for both contact motions (the force approach-and-pick with and
// without its retreat, the grasp thrust with a force-controlled and a
// position-controlled retreat) and ExecuteJointTrajectory carrying a force
// program, each against a controller that reports success before the
// force-controlled run and one whose arm meets an object on it; and the
// geometry of that judgement on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zek_sim/simulated_robot.hpp>

#include "arm_motion_end.hpp"
#include "arm_stop_watch.hpp"
#include "joint_motion.hpp"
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

struct MoveGroupMasterTestAccess
{
  static void setExecutionMode(MoveGroupMaster& node, const std::string& mode)
  {
    node.execute_defaults_.execution_mode = mode;
  }
  /// Settings changed between goals (none runs then).
  static void setPickRetreat(MoveGroupMaster& node, bool on) { node.force_approach_defaults_.enable_retreat = on; }
  static void setThrustRetreatMode(MoveGroupMaster& node, const std::string& mode)
  {
    node.grasp_thrust_defaults_.retreat_mode = mode;
  }
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
  static size_t held(MoveGroupMaster& node) { return node.arm_stop_watch_->held(); }
};

namespace
{
constexpr auto kWait = 120s;  // generous: only a hang should ever reach it

using joint_motion::maxDiff;
using joint_motion::secs;

double seconds(const builtin_interfaces::msg::Duration& d) { return d.sec + d.nanosec * 1e-9; }

struct Outcome
{
  bool ended = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::string message;
};

template <typename ActionT>
Outcome runGoal(const typename rclcpp_action::Client<ActionT>::SharedPtr& client, const typename ActionT::Goal& goal)
{
  Outcome out;
  auto handle_future = client->async_send_goal(goal);
  if (handle_future.wait_for(kWait) != std::future_status::ready)
    return out;
  const auto handle = handle_future.get();
  if (!handle)
    return out;
  auto result_future = client->async_get_result(handle);
  if (result_future.wait_for(kWait) != std::future_status::ready)
    return out;
  const auto wrapped = result_future.get();
  out.ended = true;
  out.code = wrapped.code;
  if (wrapped.result)
    out.message = wrapped.result->message;
  return out;
}

/// A force program for `flags.size()` points, one item per point.
std::string forceProgram(const std::vector<bool>& flags)
{
  std::string y = "force_paras:\n  force_type: 1\n  control_mode: 0\npose_info:\n";
  for (const bool force : flags)
    y += std::string("  - force_flag: ") + (force ? "true" : "false") +
         "\n    force_vector: [0.0, 0.0, -6.0]\n    mass: [5.0, 5.0]\n    damping: [260.0, 220.0]\n"
         "    stiffness: [0.0, 3000.0]\n    ramp_climb_paras:\n      ramp_climb_flag: true\n"
         "      ramp_climb_threshold: 10.0\n      climb_factor: 0.1\n";
  return y;
}
}  // namespace

class ContactEnds : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    peers_ = std::make_unique<work_cell::Peers>("contact_end_client", home());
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
      restAt(home());
      auto near = home();
      near[0] += 0.05;
      MoveJ::Goal g;
      g.joint_names = robot_->arm()->jointNames();
      g.target_positions_rad = near;
      ready = runGoal<MoveJ>(movej_, g).code == rclcpp_action::ResultCode::SUCCEEDED;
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

  void TearDown() override
  {
    robot_->releaseHeldGoals();
    fjt()->setScript(ActionScript());
  }

  static std::vector<double> home() { return joint_motion::home(); }
  static const std::shared_ptr<zek_sim::FollowJointTrajectoryServer>& fjt() { return robot_->followJointTrajectory(); }

  /// Puts the arm at `q` once nothing holds it, and waits until the node sees it there.
  static void restAt(const std::vector<double>& q)
  {
    ASSERT_TRUE(test_wait::until([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }, kWait))
        << "an earlier goal still holds the arm";
    robot_->arm()->setPositions(q);
    ASSERT_TRUE(test_wait::until(
        [&] { return maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), q) <= 1e-9; }, kWait))
        << "the node never saw the arm there";
  }

  /// Reachable, collision-free link6 candidates around a contact point in
  /// front of the arm at home.
  static MoveGroupMaster::Link6PoseCandidateSet candidates()
  {
    static std::optional<MoveGroupMaster::Link6PoseCandidateSet> cached;
    if (cached)
      return *cached;
    auto prepare = peers_->client->create_client<Prepare>("/zek/prepare_link6_poses");
    auto validate = peers_->client->create_client<Validate>("/zek/validate_link6_pose_candidates");
    EXPECT_TRUE(prepare->wait_for_service(30s));
    EXPECT_TRUE(validate->wait_for_service(30s));
    auto request = std::make_shared<Prepare::Request>();
    request->target_point.header.frame_id = "base_link";
    request->target_point.point.x = 0.45;
    request->target_point.point.y = 0.0;
    request->target_point.point.z = 0.15;
    auto prepared_future = prepare->async_send_request(request);
    EXPECT_EQ(prepared_future.wait_for(kWait), std::future_status::ready);
    const auto prepared = prepared_future.get();
    auto check = std::make_shared<Validate::Request>();
    check->candidate_set = prepared->candidate_set;
    check->check_ik = true;
    check->check_collision = true;
    check->ik_attempts = 3;
    check->ik_timeout_sec = 0.05;
    auto checked_future = validate->async_send_request(check);
    EXPECT_EQ(checked_future.wait_for(kWait), std::future_status::ready);
    const auto checked = checked_future.get();
    auto set = prepared->candidate_set;
    set.candidates.clear();
    for (const auto index : checked->valid_indices)
      set.candidates.push_back(prepared->candidate_set.candidates[static_cast<size_t>(index)]);
    cached = set;
    return set;
  }

  /// Joints 1 and 3 over 0.8 and 0.4 rad in six intervals on
  /// ExecuteJointTrajectory's FollowJointTrajectory backend: the first three
  /// under position control, the last three under force control. With
  /// `out_and_back`, joint 1 goes out 0.4 rad over the first three and comes
  /// back along the same path under force control: the path passes every
  /// place of the way out again on the force-controlled run.
  static Outcome runProgram(bool out_and_back = false)
  {
    auto far = home();
    far[0] += 0.8;
    far[2] += 0.4;
    Execute::Goal g;
    auto& t = g.trajectory.joint_trajectory;
    t.joint_names = robot_->arm()->jointNames();
    for (size_t i = 0; i < 7; ++i)
    {
      const double s = static_cast<double>(i) / 6.0;
      trajectory_msgs::msg::JointTrajectoryPoint p;
      p.positions = home();
      if (out_and_back)
        p.positions[0] += 0.4 * (i <= 3 ? static_cast<double>(i) : static_cast<double>(6 - i)) / 3.0;
      else
        for (size_t j = 0; j < far.size(); ++j)
          p.positions[j] = home()[j] + s * (far[j] - home()[j]);
      p.time_from_start = secs(6.0 * s);
      t.points.push_back(p);
    }
    t.header.frame_id = forceProgram({ false, false, false, true, true, true, true });
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joint_trajectory");
    const auto out = runGoal<Execute>(execute_, g);
    MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
    return out;
  }

  static inline std::unique_ptr<work_cell::Peers> peers_;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp_action::Client<Execute>::SharedPtr execute_;
  static inline rclcpp_action::Client<MoveJ>::SharedPtr movej_;
  static inline rclcpp_action::Client<Thrust>::SharedPtr thrust_;
  static inline rclcpp_action::Client<Pick>::SharedPtr pick_;
};

// Each contact motion, and a force program on ExecuteJointTrajectory, with
// two controllers: one that reports success with the arm still before the
// force-controlled run (in the pick's approach, at the thrust's start, in
// the position-controlled part of the program), which is a failure naming
// the joint and the gap whatever controls the last point; and one whose arm
// meets an object a share of the way through the last force-controlled run,
// which the contact rules answer: told where a force-controlled last point
// holds the arm at the object, the end reached where position control takes
// it back onto the trajectory.
TEST_F(ContactEnds, AStopBeforeTheForceControlledRunFailsOneOnItIsContact)
{
  struct Kind
  {
    std::string what;
    bool force_controlled_end;  ///< the last point is under force control
    double before;              ///< share of the trajectory's time at which the early controller stops
    /// What refuses that early stop where position control ends the
    /// trajectory: the end judgement, which, where the retreat ends back at
    /// the start, sees that the arm never left it.
    std::string refused_by;
    double contact;             ///< share of the last force-controlled run, by points, where the object is
    std::function<Outcome()> run;
  };
  const auto pick = [](bool retreat) {
    return [retreat] {
      MoveGroupMasterTestAccess::setPickRetreat(*master_, retreat);
      Pick::Goal g;
      g.candidate_set = candidates();
      const auto out = runGoal<Pick>(pick_, g);
      MoveGroupMasterTestAccess::setPickRetreat(*master_, true);
      return out;
    };
  };
  const auto thrust = [](const std::string& retreat_mode) {
    return [retreat_mode] {
      MoveGroupMasterTestAccess::setThrustRetreatMode(*master_, retreat_mode);
      Thrust::Goal g;
      g.thrust_distance_m = 0.02;
      const auto out = runGoal<Thrust>(thrust_, g);
      MoveGroupMasterTestAccess::setThrustRetreatMode(*master_, "reverse_suffix");
      return out;
    };
  };
  const auto program = [] { return runProgram(); };
  const auto out_and_back = [] { return runProgram(true); };
  const std::vector<Kind> kinds = {
    { "force approach without retreat", true, 0.05, "", 0.3, pick(false) },
    { "force approach with retreat", false, 0.05, "rad from the trajectory's last point (tolerance", 0.3, pick(true) },
    { "grasp thrust with a force-controlled probe retreat", true, 0.01, "", 0.2, thrust("probe_unload") },
    { "grasp thrust with a position-controlled retreat", false, 0.01, "since before the goal was sent", 0.2,
      thrust("reverse_suffix") },
    { "execute_joint_trajectory with a force program", true, 0.2, "", 0.5, program },
    // Stopped on the way out, where the force-controlled way back passes
    // later: the stop came before the run's time, so it is not contact.
    { "an out-and-back force program stopped on its way out at 10 %", true, 0.1, "", 0.5, out_and_back },
    { "an out-and-back force program stopped on its way out at 30 %", true, 0.3, "", 0.5, out_and_back },
  };
  const std::regex before_run(
      ".*the controller reported the goal done, but the arm stopped with xm_joint[1-6] [0-9.]+ rad from the "
      "trajectory's last point, before it was past the first point of the force-controlled run \\(points "
      "[0-9]+ to [0-9]+\\), where contact could stop it: xm_joint[1-6] [0-9.]+ rad from point [0-9]+.*");
  for (const auto& kind : kinds)
  {
    for (const bool on_the_run : { false, true })
    {
      SCOPED_TRACE(kind.what + (on_the_run ? " / meets an object on the force-controlled run" :
                                             " / reports success before the force-controlled run"));
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      const size_t before = fjt()->received().size();
      ActionScript script;
      if (on_the_run)
      {
        script.stop_short_in_last_force_run = kind.contact;
        script.stop_short_fraction = 0.5;
      }
      else
      {
        script.succeed_at_fraction = kind.before;
      }
      fjt()->setScript(script);
      const auto out = kind.run();
      fjt()->setScript(ActionScript());
      ASSERT_TRUE(out.ended);
      const auto records = fjt()->received();
      ASSERT_EQ(records.size(), before + 1) << "the motion never reached the controller: " << out.message;
      const auto& sent = records.back().goal.trajectory;
      const auto arm = robot_->arm()->positions();
      const double from_end = maxDiff(arm, sent.points.back().positions);
      if (!on_the_run)
      {
        EXPECT_NE(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
        if (kind.force_controlled_end)
          EXPECT_TRUE(std::regex_match(out.message, before_run)) << out.message;
        else
          EXPECT_NE(out.message.find(kind.refused_by), std::string::npos) << out.message;
        continue;
      }
      EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
      if (kind.force_controlled_end)
      {
        // Twice the end tolerance: the object held the arm well short of the end.
        EXPECT_GT(from_end, 0.02) << "the arm stopped too near the end to show anything";
        EXPECT_NE(out.message.find("on the force-controlled run (points"), std::string::npos) << out.message;
        EXPECT_NE(out.message.find("the last point is force-controlled"), std::string::npos) << out.message;
      }
      else
      {
        EXPECT_LT(from_end, 0.01) << "position control did not take the arm back onto the trajectory";
      }
    }
  }
}

// The out-and-back force program whose arm a hardware stop holds 30 % of the
// way out, while its controller goes on and reports success: the stop is
// dated by the first joint state at the standing place, not by the report,
// so it came before the force-controlled way back passed there and is no
// contact, whether the report comes at the trajectory's end or, with the
// controller holding the goal at its end (feedback all along), 31 s after
// it. A stop older than
// the joint states the node keeps (30 s) cannot be dated, and so is no
// contact either.
TEST_F(ContactEnds, AStopOnTheWayOutIsDatedByTheJointStates)
{
  struct Case
  {
    const char* what;
    std::chrono::seconds report_after;  // past the trajectory's time
  };
  const std::vector<Case> cases = {
    { "reported at the trajectory's end", 0s },
    { "reported 31 s after the trajectory's time", 31s },
  };
  const std::regex before_run(
      ".*the controller reported the goal done, but the arm stopped with xm_joint1 [0-9.]+ rad from the "
      "trajectory's last point, before it was past the first point of the force-controlled run \\(points 3 to "
      "6\\), where contact could stop it: .*");
  constexpr double kHalt = 0.15;  // of the trajectory's time: 30 % of the way out (retimed symmetrically)
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(restAt(home()));
    ActionScript script;
    script.halt_at_fraction = kHalt;
    script.hold_end = c.report_after > 0s;
    fjt()->setScript(script);
    const size_t before = fjt()->received().size();
    auto run = std::async(std::launch::async, [] { return runProgram(true); });
    ASSERT_TRUE(test_wait::until([&] { return fjt()->received().size() > before; }, kWait));
    const auto sent = fjt()->received().back().goal.trajectory;
    ASSERT_EQ(sent.points.size(), 7u);
    const double total = seconds(sent.points.back().time_from_start);
    if (c.report_after > 0s)
    {
      std::this_thread::sleep_for(std::chrono::duration<double>(total) + c.report_after);
      robot_->releaseHeldGoals();
    }
    const auto out = run.get();
    fjt()->setScript(ActionScript());
    ASSERT_TRUE(out.ended);
    // Where the hardware stop holds the arm: on the way out (before point 3).
    const double halted = kHalt * total;
    size_t k = 1;
    while (seconds(sent.points[k].time_from_start) < halted)
      ++k;
    ASSERT_LE(k, 3u) << "the halt is not on the way out";
    const double t0 = seconds(sent.points[k - 1].time_from_start);
    const double share = (halted - t0) / (seconds(sent.points[k].time_from_start) - t0);
    std::vector<double> stood = sent.points[k - 1].positions;
    for (size_t j = 0; j < stood.size(); ++j)
      stood[j] += share * (sent.points[k].positions[j] - stood[j]);
    EXPECT_LT(maxDiff(robot_->arm()->positions(), stood), 1e-6) << "the arm did not stop where the test says";
    EXPECT_GT(stood[0] - home()[0], 0.1) << "the arm stopped too near the start to show anything";
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED) << out.message;
    EXPECT_TRUE(std::regex_match(out.message, before_run)) << out.message;
  }
}

// An arm held by the object yields to it, off the joint-space path (here on
// joints the trajectory does not move): near the path it is contact, farther
// than force_control.contact_path_tolerance_rad (0.05 rad) it stopped where
// the trajectory does not lead, a failure saying how far off.
TEST_F(ContactEnds, AnArmThatYieldsToTheObjectIsJudgedByItsDistanceFromThePath)
{
  struct Case
  {
    const char* what;
    double yield;  // on joints 2 and 4, rad
    bool contact;
  };
  const std::vector<Case> cases = {
    { "yields 0.02 rad on two joints: 0.028 rad off the path", 0.02, true },
    { "yields 0.06 rad on two joints: 0.085 rad off the path", 0.06, false },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(restAt(home()));
    ActionScript script;
    script.stop_short_in_last_force_run = 0.5;
    script.stop_short_fraction = 0.5;
    script.contact_yield = { 0.0, c.yield, 0.0, -c.yield, 0.0, 0.0 };
    fjt()->setScript(script);
    const auto out = runProgram();
    fjt()->setScript(ActionScript());
    ASSERT_TRUE(out.ended);
    if (c.contact)
    {
      EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
      EXPECT_NE(out.message.find("on the force-controlled run (points 3 to 6)"), std::string::npos) << out.message;
      continue;
    }
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED) << out.message;
    EXPECT_TRUE(std::regex_match(
        out.message, std::regex(".*the arm stopped with xm_joint1 0\\.[0-9]+ rad from the trajectory's last point, "
                                "0\\.08[0-9]+ rad off the trajectory's path on the force-controlled run \\(points "
                                "3 to 6\\) \\(more than force_control\\.contact_path_tolerance_rad 0\\.0500 "
                                "rad\\)")))
        << out.message;
  }
}

// Where the force-controlled run begins: an arm that rests on the run's path
// counts as stopped on the run only once it stands past the run's first
// point by the end tolerance (motion_end.tolerance_rad, 0.01 rad; a tenth of
// a run shorter than 0.1 rad): within it the arm may as well have stopped at
// that point, before force control began. The program's run is 0.447 rad
// long, its first interval 0.149 rad.
TEST_F(ContactEnds, TheRunBeginsPastItsFirstPointByTheEndTolerance)
{
  struct Case
  {
    const char* what;
    double fraction;  // of the run's first interval, where the object holds the arm
    bool contact;
  };
  const double interval = std::hypot(0.8, 0.4) / 6.0;
  const double run = 3.0 * interval;
  const std::vector<Case> cases = {
    { "held 4.5 mrad past the run's first point", 0.0045 / interval, false },
    { "held 5 % of the way through the run", 0.05 * run / interval, true },
  };
  const std::regex before_run(
      ".*the controller reported the goal done, but the arm stopped with xm_joint1 [0-9.]+ rad from the "
      "trajectory's last point, before it was past the first point of the force-controlled run \\(points 3 to "
      "6\\), where contact could stop it: xm_joint1 0\\.00[0-9]+ rad from point 3.*");
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(restAt(home()));
    ActionScript script;
    script.stop_short_in_last_force_run = 0.0;  // in the run's first interval
    script.stop_short_fraction = c.fraction;
    fjt()->setScript(script);
    const auto out = runProgram();
    fjt()->setScript(ActionScript());
    ASSERT_TRUE(out.ended);
    // The arm rests where the object held it.
    const auto records = fjt()->received();
    ASSERT_FALSE(records.empty());
    const auto& points = records.back().goal.trajectory.points;
    ASSERT_EQ(points.size(), 7u);
    std::vector<double> held = points[3].positions;
    for (size_t j = 0; j < held.size(); ++j)
      held[j] += c.fraction * (points[4].positions[j] - points[3].positions[j]);
    EXPECT_LT(maxDiff(robot_->arm()->positions(), held), 1e-6) << "the object did not hold the arm there";
    if (c.contact)
    {
      EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
      EXPECT_NE(out.message.find("on the force-controlled run (points 3 to 6)"), std::string::npos) << out.message;
      continue;
    }
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED) << out.message;
    EXPECT_TRUE(std::regex_match(out.message, before_run)) << out.message;
  }
}

// The judgement's geometry: the last force-controlled run a header's program
// ends with, and where a stop lies against the path through the points.
TEST(ContactEndGeometry, TheRunAndWhereAStopLiesOnIt)
{
  struct RunCase
  {
    const char* what;
    std::vector<bool> flags;
    size_t points;
    bool any;
    size_t first;
  };
  const std::vector<RunCase> runs = {
    { "a force-controlled end after position control", { false, false, true, true }, 4, true, 2 },
    { "force control before a position-controlled gap counts not", { true, false, true }, 3, true, 2 },
    { "all under force control", { true, true, true }, 3, true, 0 },
    { "a position-controlled last point", { true, true, false }, 3, false, 0 },
    { "a program for other points", { false, true }, 3, false, 0 },
  };
  for (const auto& c : runs)
  {
    SCOPED_TRACE(c.what);
    trajectory_msgs::msg::JointTrajectory t;
    t.header.frame_id = forceProgram(c.flags);
    t.points.resize(c.points);
    const auto end = zek_master::contactEndOf(t, 0.05);
    EXPECT_EQ(end.any(), c.any);
    if (c.any)
    {
      EXPECT_EQ(end.first, c.first);
      EXPECT_EQ(end.path.size(), c.points);
      EXPECT_DOUBLE_EQ(end.path_tolerance_rad, 0.05);
    }
  }
  trajectory_msgs::msg::JointTrajectory plain;
  plain.header.frame_id = "base_link";
  plain.points.resize(2);
  EXPECT_FALSE(zek_master::contactEndOf(plain, 0.05).any()) << "no program";

  struct PlaceCase
  {
    const char* what;
    std::vector<std::vector<double>> path;
    size_t first;
    std::vector<double> stop;
    double offset;
    double into_run;
    double run_length;
    std::vector<double> times = {};  // each point's time; none: a stop may lie anywhere
    double stopped_after = std::numeric_limits<double>::infinity();
  };
  // An approach along joint 1, then a force-controlled descent along joint 2.
  const std::vector<std::vector<double>> bend = { { 0.0, 0.0 }, { 0.4, 0.0 }, { 0.4, 0.1 }, { 0.4, 0.3 } };
  const std::vector<PlaceCase> places = {
    { "in the approach", bend, 1, { 0.3, 0.0 }, 0.0, -0.1, 0.3 },
    { "at the run's first point", bend, 1, { 0.4, 0.0 }, 0.0, 0.0, 0.3 },
    { "on the run, a little off its path", bend, 1, { 0.41, 0.2 }, 0.01, 0.2, 0.3 },
    { "beside the run, far off its path", bend, 1, { 0.7, 0.2 }, 0.3, 0.2, 0.3 },
    { "beyond the path's end", bend, 2, { 0.4, 0.35 }, 0.05, 0.2, 0.2 },
    // A thrust and its retreat back along it: the arm got as far as the later pass.
    { "where the path passes twice", { { 0.0 }, { 0.2 }, { 0.05 } }, 0, { 0.1 }, 0.0, 0.3, 0.35 },
    // Out along joint 1 and back under force control (the run from point
    // 1): a stop at 0.1 counts on the way back only when the arm stood
    // there after the way back reached it.
    { "a place passed twice, stopped on the way out", { { 0.0 }, { 0.2 }, { 0.0 } }, 1, { 0.1 }, 0.0, -0.1, 0.2,
      { 0.0, 2.0, 4.0 }, 1.2 },
    { "a place passed twice, stopped on the way back", { { 0.0 }, { 0.2 }, { 0.0 } }, 1, { 0.1 }, 0.0, 0.1, 0.2,
      { 0.0, 2.0, 4.0 }, 3.2 },
    { "a stop before the trajectory moved", { { 0.0 }, { 0.2 }, { 0.0 } }, 1, { 0.1 }, 0.1, -0.2, 0.2,
      { 0.0, 2.0, 4.0 }, -1.0 },
  };
  for (const auto& c : places)
  {
    SCOPED_TRACE(c.what);
    zek_master::ContactEnd end;
    end.path = c.path;
    end.first = c.first;
    end.times = c.times;
    const auto place = zek_master::placeOnContactPath(end, c.stop, c.stopped_after);
    EXPECT_NEAR(place.offset, c.offset, 1e-12);
    EXPECT_NEAR(place.into_run, c.into_run, 1e-12);
    EXPECT_NEAR(place.run_length, c.run_length, 1e-12);
  }
}
