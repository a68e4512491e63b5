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
//     plus the controller's margin, and the arm stays held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zek_sim/simulated_robot.hpp>

#include "controller_send.hpp"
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
};

namespace
{
constexpr auto kWait = 120s;  // generous: only a hang should ever reach it
/// What a slow machine may add to a goal's end past the trajectory's time
/// plus the controller's margin (the node notices within a 50 ms slice).
constexpr auto kEndSlack = 3s;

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
  static void SetUpTestSuite()
  {
    peers_ = std::make_unique<work_cell::Peers>("arm_truth_client", home());
    robot_ = peers_->robot.get();
    auto overrides = peers_->params;
    for (const std::string family :
         { "execute_joint_trajectory", "movj_with_obstacle", "gripper_grasp_thrust", "force_approach_pick" })
    {
      overrides.emplace_back(family + ".wait_server_timeout_sec", 2.0);
      // Far beyond every trajectory here: only the trajectory's own time
      // ends a goal early.
      overrides.emplace_back(family + ".result_timeout_sec", 30.0);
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
  }

  static void resetScripts()
  {
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->followJoints()->setScript(ActionScript());
  }

  static std::vector<double> home() { return joint_motion::home(); }

  static bool waitUntil(const std::function<bool()>& done) { return test_wait::until(done, kWait); }

  /// Puts the arm at `q` once nothing drives it, and lets the node see it there.
  static void restAt(const std::vector<double>& q)
  {
    robot_->arm()->setPositions(q);
    ASSERT_TRUE(waitUntil([&] { return maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), q) <= 1e-9; }))
        << "the node never saw the arm there";
    std::this_thread::sleep_for(300ms);  // the node has seen it rest there
  }

  static trajectory_msgs::msg::JointTrajectory line(const std::vector<double>& from, const std::vector<double>& to,
                                                    double seconds, size_t n = 5)
  {
    trajectory_msgs::msg::JointTrajectory t;
    t.joint_names = robot_->arm()->jointNames();
    for (size_t i = 0; i < n; ++i)
    {
      const double s = static_cast<double>(i) / static_cast<double>(n - 1);
      trajectory_msgs::msg::JointTrajectoryPoint p;
      for (size_t j = 0; j < from.size(); ++j)
        p.positions.push_back(from[j] + s * (to[j] - from[j]));
      p.time_from_start = secs(seconds * s);
      t.points.push_back(p);
    }
    return t;
  }

  static std::vector<double> shifted(const std::vector<double>& q, double joint0, double joint2 = 0.0)
  {
    auto out = q;
    out[0] += joint0;
    out[2] += joint2;
    return out;
  }

  static Execute::Goal executeGoal(const trajectory_msgs::msg::JointTrajectory& t)
  {
    Execute::Goal g;
    g.trajectory.joint_trajectory = t;
    return g;
  }

  static MoveJ::Goal movejGoal(const std::vector<double>& q)
  {
    MoveJ::Goal g;
    g.joint_names = robot_->arm()->jointNames();
    g.target_positions_rad = q;
    return g;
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
  };

  static std::vector<Kind> kinds()
  {
    const auto far = shifted(home(), 0.8, 0.4);
    return {
      { "execute follow_joints", true, 0.5,
        [far] {
          MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joints");
          return launch<Execute>(execute_, executeGoal(line(home(), far, 6.0, 7)));
        } },
      { "execute follow_joint_trajectory", false, 0.5,
        [far] {
          MoveGroupMasterTestAccess::setExecutionMode(*master_, "follow_joint_trajectory");
          return launch<Execute>(execute_, executeGoal(line(home(), far, 6.0, 7)));
        } },
      { "movej", false, 0.5, [] { return launch<MoveJ>(movej_, movejGoal({ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 })); } },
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

  /// The controller of a kind dies (its node stops running: its arm halts,
  /// nothing more is heard of its goals), and a new server comes up in its
  /// place after `gap`; restore() brings the old one back.
  struct Restart
  {
    bool follow_joints;
    rclcpp::Node::SharedPtr old_server;
    rclcpp::Node::SharedPtr new_server;

    Restart(bool fj_controller, std::chrono::milliseconds gap) : follow_joints(fj_controller)
    {
      old_server = follow_joints ? rclcpp::Node::SharedPtr(fj()) : rclcpp::Node::SharedPtr(fjt());
      peers_->executor->remove_node(old_server);
      std::this_thread::sleep_for(gap);
      if (follow_joints)
        new_server = std::make_shared<zek_sim::FollowJointsServer>(robot_->arm());
      else
        new_server = std::make_shared<zek_sim::FollowJointTrajectoryServer>(robot_->arm());
      peers_->executor->add_node(new_server);
    }

    /// The old controller runs again (and ends the goal it had); the new one goes.
    void restore()
    {
      if (!new_server)
        return;
      peers_->executor->remove_node(new_server);
      new_server.reset();
      peers_->executor->add_node(old_server);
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
    STOPS_SHORT,  ///< reports success partway and stops the arm there
    RUNS_ON,      ///< reports success partway while its arm runs on to the end
    RESTARTS,     ///< dies at 30 % of the trajectory; a new server comes up 2 s later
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
  };
  for (const auto& b : behaviours)
  {
    for (const auto& kind : kinds())
    {
      SCOPED_TRACE(b.what + " / " + kind.what);
      ASSERT_TRUE(waitUntil([] { return MoveGroupMasterTestAccess::held(*master_) == 0; }))
          << "an earlier goal still holds the arm";
      ASSERT_NO_FATAL_FAILURE(restAt(home()));
      const size_t before = goals(kind.follow_joints);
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
      setScripts(script);
      const size_t claims_before = robot_->arm()->claimsOverAnother();
      auto run = kind.start();
      ASSERT_TRUE(waitUntil([&] { return goals(kind.follow_joints) > before || run.ended(); }));
      ASSERT_GT(goals(kind.follow_joints), before) << "the motion never reached the controller: " << run.finish().message;
      const auto received = Clock::now();
      const auto sent = lastReceived(kind.follow_joints);
      ASSERT_FALSE(sent.points.empty());
      const double motion_time = seconds(sent.points.back().time_from_start);

      if (b.fault == Fault::STOPS_SHORT)
      {
        const auto out = run.finish();
        ASSERT_TRUE(out.ended);
        // Twice the node's end tolerance (0.01 rad).
        ASSERT_GT(maxDiff(armIn(sent), sent.points.back().positions), 0.02)
            << "the arm stopped too near the end to show anything";
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_NE(out.code, rclcpp_action::ResultCode::SUCCEEDED) << out.message;
        EXPECT_TRUE(contains(out.message, "rad from the trajectory's last point")) << out.message;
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
      else
      {
        std::this_thread::sleep_for(std::chrono::duration<double>(0.3 * motion_time));
        Restart restart(kind.follow_joints, 2000ms);
        const auto out = run.finish();
        const auto took = Clock::now() - received;
        ASSERT_TRUE(out.ended);
        EXPECT_FALSE(out.success) << out.message;
        EXPECT_LT(took, std::chrono::duration<double>(motion_time) + zek_master::kGoalTimeMargin + kEndSlack)
            << "the goal outlived its trajectory's time plus the margin: " << out.message;
        EXPECT_TRUE(contains(out.message, "silent about the goal")) << out.message;
        EXPECT_GE(MoveGroupMasterTestAccess::held(*master_), 1u) << "the arm was let go while the goal may run";
        restart.restore();
      }
      resetScripts();
    }
  }
}
