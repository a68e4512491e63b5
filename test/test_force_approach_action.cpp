// ForceApproachPick end to end, in one process with move_group and the
// simulated arm: planning over prepared candidates, the assembled trajectory
// on the controller, and the gripper signal: once, at the contact (from the
// controller's feedback or the time-out fallback), never for a motion that
// did not happen, never before the goal's own motion started; cancels at
// each stage, failing controllers, two goals at once and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <move_group/move_group_node.hpp>
#include <nlohmann/json.hpp>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "stage_sequence.hpp"
#include "std_msgs/msg/bool.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using zek_sim::ActionScript;
using Pick = MoveGroupMaster::ForceApproachPick;
using Prepare = MoveGroupMaster::PrepareLink6Poses;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;
using Pptc = MoveGroupMaster::ParallelPlanToCandidates;
using Clock = std::chrono::steady_clock;

// The node's execution lock, for holding the arm as another motion would.
struct MoveGroupMasterTestAccess
{
  // Returns a reference, so a test that locks it holds the node's own lock and a goal that needs
  // it has to wait.
  static std::mutex& executionMutex(MoveGroupMaster& node) { return node.execution_mutex_; }
  /// The joint values the node plans from.
  static std::vector<double> monitoredJoints(MoveGroupMaster& node) { return node.monitor_->getCurrentJointValues(); }
  /// Trajectory dumps into `directory`, or off for an empty one. Set only
  /// while no goal runs.
  static void dumpTo(MoveGroupMaster& node, const std::string& directory)
  {
    // The switch follows from the path: an empty string turns dumping off, another string turns it
    // on. No lock is taken here, hence the rule that no goal may be running.
    node.trajectory_dump_enabled_ = !directory.empty();
    node.trajectory_dump_directory_ = directory;
  }
};

namespace
{
constexpr auto kWait = 120s;  // generous: only a hang should ever reach it

using joint_motion::maxDiff;

// Joins both parts of a ROS duration into one number: sec 1 with nanosec 500000000 gives 1.5.
double seconds(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}

// One gripper signal as the simulated robot recorded it. The time is on the steady clock, so it
// can be compared directly with PickRun::sent.
struct GraspSeen
{
  Clock::time_point at;
  std::vector<double> arm;
};

// What run() learned about one goal, filled in step by step. An early return leaves the later
// fields at their defaults, so a test must assert `finished` before it reads through `result`.
struct PickRun
{
  bool accepted = false;
  bool finished = false;
  // Taken just before the goal is sent. Motion can only start later, so "sent plus time on the
  // trajectory" is a valid lower bound for an event during the motion.
  Clock::time_point sent;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::shared_ptr<const Pick::Result> result;
  std::vector<std::string> stages;
  // Stays null when the result carries no debug text, and becomes a discarded value when the text
  // is not valid JSON.
  nlohmann::json debug;
};
}  // namespace

// One node, one simulated robot and one set of clients serve the whole suite. What a test may
// leave behind, such as the arm's pose, the controller's script and the recorded signals, is reset
// or counted afresh in SetUp.
class ForceApproachPickAction : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The obstacle cloud the node's octomap is made from (planning waits for
    // it): a crate behind the robot, out of every path here.
    peers_ = std::make_unique<work_cell::Peers>("force_approach_client", std::vector<double>{},
                                                Eigen::Vector3d(-0.8, -0.8, 0.1));
    params_ = peers_->params;
    // A plain pointer into the peers, which own the robot. It is valid only as long as peers_ is.
    robot_ = peers_->robot.get();
    client_ = peers_->client;

    auto overrides = params_;
    // Both limits lie well below kWait (2 s and 30 s against 120 s), so a node that gives up at
    // them can still answer before the test stops waiting.
    overrides.emplace_back("force_approach_pick.wait_server_timeout_sec", 2.0);
    overrides.emplace_back("force_approach_pick.result_timeout_sec", 30.0);
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    pick_ = rclcpp_action::create_client<Pick>(client_, "/zek/force_approach_pick_action");
    ASSERT_TRUE(pick_->wait_for_action_server(30s));
    prepare_ = client_->create_client<Prepare>("/zek/prepare_link6_poses");
    validate_ = client_->create_client<Validate>("/zek/validate_link6_pose_candidates");
    ASSERT_TRUE(prepare_->wait_for_service(30s));
    ASSERT_TRUE(validate_->wait_for_service(30s));
    auto pptc = client_->create_client<Pptc>("/zek/parallel_plan_to_candidates");
    ASSERT_TRUE(pptc->wait_for_service(30s));
    // Warm-up: asks for a plan to a joint target until one succeeds, so that the first test does
    // not meet a node that cannot plan yet. The pauses alone allow about 30 s (150 times 200 ms),
    // and the calls take their own time on top.
    for (int i = 0; i < 150; ++i)
    {
      auto probe = std::make_shared<Pptc::Request>();
      probe->joint_targets_flat = {0.3, -0.2, 0.8, 0.0, 0.5, 0.0};
      auto future = pptc->async_send_request(probe);
      // The order of the two conditions matters: get() blocks until an answer is there, so it may
      // be called only once the wait reports ready.
      if (future.wait_for(kWait) == std::future_status::ready && future.get()->success)
        break;
      std::this_thread::sleep_for(200ms);
    }
  }

  static void TearDownTestSuite()
  {
    // Held goals are let go first, so that nothing in the node is still waiting for the controller
    // when it is torn down. The node goes next, then the clients, and the peers last because
    // robot_ points into them.
    robot_->releaseHeldGoals();
    if (master_)
      master_->teardown();
    master_.reset();
    pick_.reset();
    prepare_.reset();
    validate_.reset();
    client_.reset();
    peers_.reset();
  }

  // Runs before a test as usual, and is also called by hand by tests that loop over a table of
  // cases. It must therefore stay repeatable within one test.
  void SetUp() override
  {
    robot_->followJointTrajectory()->setScript(ActionScript());
    robot_->arm()->setPositions(home());
    // The arm was put back by hand, not driven: wait until the node has seen
    // it there, or a goal would be planned from where the last test left it
    // (and refused, rightly, for not starting where the arm is).
    const auto deadline = Clock::now() + kWait;
    // The loop ends either on a match or at the deadline without telling which; the assertion
    // after it decides.
    while (maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), home()) > 1e-9 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_LE(maxDiff(MoveGroupMasterTestAccess::monitoredJoints(*master_), home()), 1e-9)
        << "the node never saw the arm at home";
    // The robot's list of signals grows over the whole suite. This baseline separates the signals
    // of the current test or case from older ones, so it must be taken before a goal is sent.
    grasps_before_ = robot_->graspEnable()->signals().size();
  }

  // Runs after a failed ASSERT as well, so a script that holds goals or fails them cannot leak
  // into the next test.
  void TearDown() override
  {
    robot_->releaseHeldGoals();
    robot_->followJointTrajectory()->setScript(ActionScript());
  }

  static std::vector<double> home() { return joint_motion::home(); }

  /// The grasp signals of this test, with where the arm was at each.
  static std::vector<GraspSeen> grasps()
  {
    std::vector<GraspSeen> out;
    // A local copy, so the size and the elements in the loop belong together even if another
    // signal arrives meanwhile.
    const auto signals = robot_->graspEnable()->signals();
    // Skips the older signals: with a baseline of 3 and 4 signals recorded, the result holds just
    // the fourth.
    for (size_t i = grasps_before_; i < signals.size(); ++i)
      out.push_back({signals[i].received, signals[i].arm_positions});
    return out;
  }

  /// Reachable, collision-free candidates around a contact point in front of the arm.
  static MoveGroupMaster::Link6PoseCandidateSet candidates()
  {
    // The contact point is fixed, so the two service calls are made once and later calls get the
    // stored set.
    static std::optional<MoveGroupMaster::Link6PoseCandidateSet> cached;
    if (cached)
      return *cached;
    Prepare::Request prepare;
    prepare.target_point.header.frame_id = "base_link";
    prepare.target_point.point.x = 0.45;
    prepare.target_point.point.y = 0.0;
    prepare.target_point.point.z = 0.15;
    auto prepared_future = prepare_->async_send_request(std::make_shared<Prepare::Request>(prepare));
    EXPECT_EQ(prepared_future.wait_for(kWait), std::future_status::ready);
    const auto prepared = prepared_future.get();
    EXPECT_TRUE(prepared->success) << prepared->message;
    Validate::Request check;
    check.candidate_set = prepared->candidate_set;
    check.check_ik = true;
    check.check_collision = true;
    check.ik_attempts = 3;  // generous: the set must not hang on the machine's speed
    check.ik_timeout_sec = 0.05;
    auto checked_future = validate_->async_send_request(std::make_shared<Validate::Request>(check));
    EXPECT_EQ(checked_future.wait_for(kWait), std::future_status::ready);
    const auto checked = checked_future.get();
    // Starts as a copy of the prepared set, so the contact point and the other fields are kept and
    // just the list is rebuilt. The loop reads from `prepared`, which is left untouched: valid
    // indices 0, 2 and 5 would give a list of three in that order.
    auto set = prepared->candidate_set;
    set.candidates.clear();
    for (const auto index : checked->valid_indices)
      set.candidates.push_back(prepared->candidate_set.candidates[static_cast<size_t>(index)]);
    cached = set;
    // Handed out by value, so a test may spoil its goal without changing the stored set.
    return set;
  }

  // Everything except the candidates keeps its message default. The dump test relies on this when
  // it expects the profile "gentle" and the planning mode "default".
  static Pick::Goal goal()
  {
    Pick::Goal g;
    g.candidate_set = candidates();
    return g;
  }

  /// Sends a goal and waits for its end, recording the feedback stages.
  static PickRun run(const Pick::Goal& goal,
                     std::function<void(const std::shared_ptr<rclcpp_action::ClientGoalHandle<Pick>>&,
                                        const std::shared_ptr<std::vector<std::string>>&)>
                         while_running = {})
  {
    PickRun out;
    // Shared with the feedback callback, because feedback may still arrive after this method has
    // returned; the callback's copy of the pointer keeps the list alive until then.
    auto stages = std::make_shared<std::vector<std::string>>();
    rclcpp_action::Client<Pick>::SendGoalOptions options;
    options.feedback_callback = [stages](auto, const std::shared_ptr<const Pick::Feedback> f) {
      std::lock_guard<std::mutex> lock(stages_mutex_);
      stages->push_back(f->stage);
    };
    out.sent = Clock::now();
    auto handle_future = pick_->async_send_goal(goal, options);
    // A goal that gets no answer in time and a goal that is refused look the same to the caller:
    // `accepted` and `finished` both stay false.
    if (handle_future.wait_for(kWait) != std::future_status::ready)
      return out;
    auto handle = handle_future.get();
    // rclcpp_action gives a null handle when the server rejects the goal.
    if (!handle)
      return out;
    out.accepted = true;
    // The result is requested before the hook runs, so a goal that ends while the hook is still
    // busy is not missed.
    auto result_future = pick_->async_get_result(handle);
    if (while_running)
      while_running(handle, stages);
    if (result_future.wait_for(kWait) != std::future_status::ready)
      return out;
    const auto wrapped = result_future.get();
    out.finished = true;
    out.code = wrapped.code;
    out.result = wrapped.result;
    if (out.result && !out.result->debug_json.empty())
      out.debug = nlohmann::json::parse(out.result->debug_json, nullptr, false);
    // Feedback and the grasp travel apart from the result: a goal that began
    // its execution published its closing stage before it ended, and a grasp
    // it reports went out before it ended too. Wait for them to arrive.
    if (out.result && out.result->planned && (out.result->error_code == 1 || out.result->error_code == -4))
    {
      const std::string closing = out.code == rclcpp_action::ResultCode::SUCCEEDED ? "succeeded" :
                                  out.code == rclcpp_action::ResultCode::CANCELED  ? "canceled" :
                                                                                     "aborted";
      EXPECT_TRUE(waitForStage(stages, closing)) << "the closing stage never arrived";
    }
    if (out.result && out.result->grasp_triggered)
    {
      // The wait counts from the start of the suite: with 3 older signals it waits for a total of
      // 4.
      EXPECT_TRUE(robot_->graspEnable()->waitForSignals(grasps_before_ + 1, kWait)) << "the grasp never arrived";
    }
    // Late feedback can still append to the list, so it is copied under the lock.
    std::lock_guard<std::mutex> lock(stages_mutex_);
    out.stages = *stages;
    return out;
  }

  // Polls the list that the feedback callback fills, and returns false if the stage has not shown
  // up within kWait. The caller must not hold stages_mutex_, which is locked in here.
  static bool waitForStage(const std::shared_ptr<std::vector<std::string>>& stages, const std::string& stage)
  {
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until)
    {
      {
        // The inner block frees the lock before the sleep; otherwise the feedback callback would
        // be shut out for most of the time.
        std::lock_guard<std::mutex> lock(stages_mutex_);
        if (std::find(stages->begin(), stages->end(), stage) != stages->end())
          return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The caller must read the controller's goal count before its run, since the records pile up
  // over the suite, and must have asserted that the run finished, since the result is read without
  // a null check.
  static void expectNoGraspAndNoMotion(const PickRun& run, size_t controller_goals_before)
  {
    EXPECT_FALSE(run.result->grasp_triggered);
    EXPECT_TRUE(grasps().empty());
    EXPECT_EQ(robot_->followJointTrajectory()->received().size(), controller_goals_before);
  }

  static inline std::unique_ptr<work_cell::Peers> peers_;
  static inline std::vector<rclcpp::Parameter> params_;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline rclcpp::Node::SharedPtr client_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp_action::Client<Pick>::SharedPtr pick_;
  static inline rclcpp::Client<Prepare>::SharedPtr prepare_;
  static inline rclcpp::Client<Validate>::SharedPtr validate_;
  // One lock for the stage lists of all runs, including two that go on at the same time. Being
  // static, it outlives a single run, as a late callback needs.
  static inline std::mutex stages_mutex_;
  static inline size_t grasps_before_ = 0;
};

TEST_F(ForceApproachPickAction, GraspsOnceAtTheContactFromTheControllerFeedback)
{
  // The local variable hides the method of the same name, which is why the call needs `this->`.
  // The other tests follow the same pattern.
  const auto run = this->run(goal());
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message << "\n" << run.result->debug_json;
  const auto& r = *run.result;
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.planned);
  EXPECT_TRUE(r.executed);
  EXPECT_TRUE(r.grasp_triggered);
  EXPECT_EQ(r.message, "force approach executed; grasped at contact point");
  EXPECT_EQ(r.error_code, 1);
  EXPECT_EQ(r.result_code, 4);
  EXPECT_EQ(r.result_code_name, "SUCCEEDED");
  EXPECT_GE(r.selected_index, 0);
  EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, {"planning", "executing", "succeeded"}));
  EXPECT_EQ(run.debug["grasp_reason"], "feedback-suffix-arrival");

  // Index of the last point of the force suffix, which is the contact; settling and retreat come
  // after it. The bound is checked before the point is read.
  const size_t S = run.debug["suffix_end_index"].get<size_t>();
  ASSERT_LT(S, r.trajectory.points.size());
  const auto& contact = r.trajectory.points[S].positions;
  const auto seen = grasps();
  ASSERT_EQ(seen.size(), 1u);
  // The tool is at the contact when the gripper is told to close.
  EXPECT_LT(maxDiff(seen[0].arm, contact), 0.01);
  // Not before the contact point: the arm reached the contact on the
  // trajectory's timeline at the earliest.
  EXPECT_GE(seen[0].at - run.sent, std::chrono::duration<double>(seconds(r.trajectory.points[S].time_from_start)));
  // The sent trajectory: times increase, the force YAML in the header, the arm at its end.
  for (size_t k = 1; k < r.trajectory.points.size(); ++k)
    EXPECT_GT(seconds(r.trajectory.points[k].time_from_start), seconds(r.trajectory.points[k - 1].time_from_start));
  EXPECT_FALSE(r.trajectory.header.frame_id.empty());
  // The arm ends at the last point, which is past the contact because a retreat follows.
  EXPECT_LT(maxDiff(robot_->arm()->positions(), r.trajectory.points.back().positions), 1e-6);
  EXPECT_GT(run.debug["retreat_points"].get<size_t>(), 0u);
}

TEST_F(ForceApproachPickAction, WithoutFeedbackTheTimeOutGraspsOnceCountedFromTheMotionStart)
{
  ActionScript quiet;
  // Without feedback the node has no report of the arm reaching the contact, so the time-out is
  // what remains to close the gripper.
  quiet.publish_feedback = false;
  robot_->followJointTrajectory()->setScript(quiet);
  auto g = goal();
  g.grasp_arrival_timeout_sec = 0.3;
  const auto run = this->run(g);
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
  EXPECT_TRUE(run.result->grasp_triggered);
  EXPECT_EQ(run.debug["grasp_reason"], "timeout-fallback");
  EXPECT_DOUBLE_EQ(run.debug["grasp_arrival_timeout_sec"].get<double>(), 0.3);
  const auto seen = grasps();
  ASSERT_EQ(seen.size(), 1u);
  const double suffix_end = run.debug["suffix_end_time_sec"].get<double>();
  // The time-out is added to the planned time of the contact: with the suffix ending at 2.0 s, the
  // signal must not come before 2.3 s.
  EXPECT_GE(seen[0].at - run.sent, std::chrono::duration<double>(suffix_end + 0.3));
}

TEST_F(ForceApproachPickAction, AControllerThatFailsGetsNoGrasp)
{
  struct Case
  {
    const char* what;
    ActionScript::Outcome outcome;
  };
  // Two different ways to fail: the controller refuses the goal outright, or takes it and then
  // aborts. The client must see the same outcome for both.
  for (const auto& c : std::vector<Case>{{"rejects", ActionScript::Outcome::REJECT},
                                          {"aborts at once", ActionScript::Outcome::ABORT}})
  {
    SCOPED_TRACE(c.what);
    // gtest calls SetUp once per test, so a further case needs its own call to get the arm home
    // and a fresh signal count.
    SetUp();
    ActionScript script;
    script.outcome = c.outcome;
    // The controller's own code is not expected to come through as it is: the action reports -4 in
    // both cases.
    script.result_code = -1;
    script.result_text = "scripted fault";
    robot_->followJointTrajectory()->setScript(script);
    const auto run = this->run(goal());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_FALSE(run.result->success);
    EXPECT_TRUE(run.result->planned);
    EXPECT_FALSE(run.result->executed);
    EXPECT_FALSE(run.result->grasp_triggered);
    EXPECT_EQ(run.result->error_code, -4);
    // rfind with position 0 tests for a prefix. The rest of the message is left open.
    EXPECT_EQ(run.result->message.rfind("trajectory execution failed: ", 0), 0u) << run.result->message;
    EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, {"planning", "executing", "aborted"}));
    EXPECT_TRUE(grasps().empty());
  }
}

TEST_F(ForceApproachPickAction, CancelBeforeTheMotionNeverMovesTheArmOrTheGripper)
{
  const size_t before = robot_->followJointTrajectory()->received().size();
  // The cancel goes out as soon as the handle exists. Whether it lands before or after planning
  // depends on timing, so both messages are accepted below.
  const auto run = this->run(goal(), [](const auto& handle, const auto&) { pick_->async_cancel_goal(handle); });
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.code, rclcpp_action::ResultCode::CANCELED);
  EXPECT_TRUE(run.result->message == "canceled before planning" || run.result->message == "canceled before execution")
      << run.result->message;
  EXPECT_EQ(run.result->result_code, 5);
  EXPECT_EQ(run.result->result_code_name, "CANCELED");
  EXPECT_EQ(run.result->error_code, 99999);
  expectNoGraspAndNoMotion(run, before);
  // Nothing should have driven the arm, so it must still be exactly where SetUp put it; the
  // tolerance is far smaller than a real movement.
  EXPECT_LT(maxDiff(robot_->arm()->positions(), home()), 1e-12);
}

TEST_F(ForceApproachPickAction, CancelDuringTheApproachStopsTheArmWithoutAGrasp)
{
  const auto run = this->run(goal(), [](const auto& handle, const auto& stages) {
    // A failed ASSERT leaves just this lambda. No cancel is sent then, and the check for CANCELED
    // below fails the test.
    ASSERT_TRUE(waitForStage(stages, "executing"));
    // Lets the motion get under way. The pause must stay shorter than the time to the contact, or
    // the gripper would rightly have closed before the cancel.
    std::this_thread::sleep_for(150ms);
    pick_->async_cancel_goal(handle);
  });
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::CANCELED) << (run.result ? run.result->message : "");
  EXPECT_EQ(run.result->message, "canceled during execution");
  EXPECT_EQ(run.result->result_code, 5);
  // Unlike a cancel before the motion, which gives 99999, this one keeps 1 and is told apart by
  // its result code.
  EXPECT_EQ(run.result->error_code, 1);
  EXPECT_FALSE(run.result->success);
  EXPECT_FALSE(run.result->grasp_triggered);
  EXPECT_TRUE(grasps().empty());
  ASSERT_FALSE(run.stages.empty());
  EXPECT_EQ(run.stages.back(), "canceled");
  ASSERT_FALSE(run.result->trajectory.points.empty());
  // The arm stopped short of the end of the trajectory and stays there.
  const auto stopped = robot_->arm()->positions();
  // Two readings 300 ms apart show that the arm is at rest and not merely slow.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(maxDiff(stopped, robot_->arm()->positions()), 1e-12);
  EXPECT_GT(maxDiff(stopped, run.result->trajectory.points.back().positions), 1e-3);
}

TEST_F(ForceApproachPickAction, NoGraspWhileAnotherMotionHoldsTheArm)
{
  // Another motion holds the arm far longer than the time-out: the gripper
  // must wait for this goal's own motion and then close at its contact.
  auto g = goal();
  g.grasp_arrival_timeout_sec = 0.2;
  // Locked and unlocked on this thread, as a std::mutex requires; the goal therefore has to run on
  // another one.
  std::unique_lock<std::mutex> held(MoveGroupMasterTestAccess::executionMutex(*master_));
  std::future<PickRun> pending = std::async(std::launch::async, [g] { return run(g); });
  std::this_thread::sleep_for(4s);
  // EXPECT and not ASSERT while the lock is held: an early return would destroy `pending` first,
  // and its destructor waits for a run that cannot get the arm until `held` is gone.
  EXPECT_TRUE(grasps().empty());
  EXPECT_LT(maxDiff(robot_->arm()->positions(), home()), 1e-12);
  // Read before the unlock, so even a grasp that follows at once is later than this time.
  const auto released = Clock::now();
  held.unlock();
  const auto run = pending.get();
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
  const auto seen = grasps();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0].at, released);
  const size_t S = run.debug["suffix_end_index"].get<size_t>();
  ASSERT_LT(S, run.result->trajectory.points.size());
  EXPECT_LT(maxDiff(seen[0].arm, run.result->trajectory.points[S].positions), 0.01);
}

TEST_F(ForceApproachPickAction, TwoGoalsAtOnceTakeTurnsAtTheController)
{
  const size_t before = robot_->followJointTrajectory()->received().size();
  auto first = std::async(std::launch::async, [] { return run(goal()); });
  auto second = std::async(std::launch::async, [] { return run(goal()); });
  const auto a = first.get();
  const auto b = second.get();
  // The goals take the arm one after the other. A goal planned while the
  // other was still moving the arm no longer starts where the arm is: it is
  // refused and sends nothing. A goal planned after the other ended runs too.
  size_t succeeded = 0;
  // How many goals succeed depends on timing, so the checks adapt to it: at least one must, and
  // one that does not must have been refused without moving the arm or the gripper.
  for (const auto* r : {&a, &b})
  {
    ASSERT_TRUE(r->finished);
    if (r->code == rclcpp_action::ResultCode::SUCCEEDED)
    {
      ++succeeded;
      EXPECT_TRUE(r->result->grasp_triggered);
      continue;
    }
    EXPECT_EQ(r->code, rclcpp_action::ResultCode::ABORTED) << r->result->message;
    EXPECT_EQ(r->result->error_code, -4) << r->result->message;
    EXPECT_FALSE(r->result->executed);
    EXPECT_FALSE(r->result->grasp_triggered);
  }
  EXPECT_GE(succeeded, 1u);
  EXPECT_EQ(grasps().size(), succeeded);
  const auto records = robot_->followJointTrajectory()->received();
  // A refused goal leaves no record at the controller: one success means one new record and one
  // signal, two mean two of each.
  ASSERT_EQ(records.size(), before + succeeded);
  // A goal that started while the other ran would have preempted it.
  for (size_t i = before; i < records.size(); ++i)
    EXPECT_EQ(records[i].outcome, "succeeded");
}

TEST_F(ForceApproachPickAction, BadInputAbortsBeforeTheArmMoves)
{
  struct Case
  {
    const char* what;
    // Changes a goal that is otherwise good, so the failure can be put down to this one change.
    std::function<void(Pick::Goal&)> spoil;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases{
      {"no candidates", [](Pick::Goal& g) { g.candidate_set.candidates.clear(); }},
      {"no contact frame", [](Pick::Goal& g) { g.candidate_set.contact_point.header.frame_id.clear(); }},
      {"NaN contact point", [nan](Pick::Goal& g) { g.candidate_set.contact_point.point.x = nan; }},
      {"NaN candidate poses",
       [nan](Pick::Goal& g) {
         // All poses are spoiled, since a single good one left over could still be chosen and
         // planned.
         for (auto& c : g.candidate_set.candidates)
           c.pose.position.y = nan;
       }},
      {"unknown force profile", [](Pick::Goal& g) { g.force_profile = "no_such_profile"; }},
      {"a target the tool cannot reach",
       [](Pick::Goal& g) {
         // The contact point and the poses move together, so the goal stays consistent and fails
         // for its distance: poses around x = 0.45 end up around 4.95, metres away from the arm.
         g.candidate_set.contact_point.point.x = 5.0;
         for (auto& c : g.candidate_set.candidates)
           c.pose.position.x += 4.5;
       }},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    SetUp();
    const size_t before = robot_->followJointTrajectory()->received().size();
    auto g = goal();
    c.spoil(g);
    const auto run = this->run(g);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_FALSE(run.result->success);
    EXPECT_FALSE(run.result->planned);
    // The cases fail for different reasons, so the exact code is left open; it just must not be
    // the success code.
    EXPECT_NE(run.result->error_code, 1);
    EXPECT_FALSE(run.result->message.empty());
    // Nothing after planning; "planning" itself may come before the client holds the goal.
    EXPECT_TRUE(stage_sequence::StagesWithin(run.stages, {"planning"}));
    expectNoGraspAndNoMotion(run, before);
  }
  // The node keeps serving.
  const auto run = this->run(goal());
  // No reset is needed before this goal, as none of the bad ones moved the arm from home.
  EXPECT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED);
}

TEST_F(ForceApproachPickAction, DumpsItsFiveStagesAndTheirMetadata)
{
  namespace fs = std::filesystem;
  // The process id keeps test processes that run side by side out of each other's directory. Ids
  // are reused, so leftovers under the same name are removed first.
  const fs::path root = fs::temp_directory_path() / ("zek_force_approach_dumps_" + std::to_string(::getpid()));
  fs::remove_all(root);
  MoveGroupMasterTestAccess::dumpTo(*master_, root.string());
  const auto run = this->run(goal());
  // Turned off before the first ASSERT, so a failure below cannot leave dumping on for later
  // tests.
  MoveGroupMasterTestAccess::dumpTo(*master_, "");
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
  const auto& r = *run.result;

  // A missing or broken file does not throw: parsing yields a discarded value, which the
  // is_object() checks then catch.
  const auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
  };
  // nlohmann::json keeps object keys sorted, so the expected lists must be in alphabetical order
  // and not in the order of writing.
  const auto keysOf = [](const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
      keys.push_back(item.key());
    return keys;
  };
  ASSERT_TRUE(run.debug.contains("trajectory_dump_dir"));
  const fs::path dir = run.debug["trajectory_dump_dir"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), root);
  EXPECT_EQ(dir.filename().string().rfind("force_approach_pick_", 0), 0u) << dir;

  // Metadata: what was asked, what was chosen, how it was timed and what came of it.
  const auto metadata = read(dir / "metadata.json");
  ASSERT_TRUE(metadata.is_object());
  // The comparison is exact: a key added to the metadata must be added here too, at its
  // alphabetical place.
  EXPECT_EQ(keysOf(metadata),
            (std::vector<std::string>{"action", "contact_point", "controller", "debug_json", "events",
                                      "execution_result", "force_axis", "force_profile", "format_version",
                                      "motion_directions", "planning_mode", "point_counts", "request_id",
                                      "resolved_force_profile", "retiming", "robot", "selected_candidate",
                                      "selected_index", "service_timestamp", "totg"}));
  EXPECT_EQ(metadata["format_version"], 1);
  EXPECT_EQ(metadata["action"], "force_approach_pick");
  EXPECT_EQ(metadata["planning_mode"], "default");
  EXPECT_EQ(metadata["force_profile"], "gentle");
  EXPECT_EQ(metadata["controller"], "/robot/follow_joint_trajectory");
  EXPECT_EQ(metadata["selected_index"], r.selected_index);
  EXPECT_EQ(metadata["robot"], (nlohmann::json{{"base_frame", "base_link"}, {"ee_link", "link6"}, {"group", "xm_group"}}));
  EXPECT_EQ(keysOf(metadata["contact_point"]), (std::vector<std::string>{"frame_id", "x", "y", "z"}));
  EXPECT_EQ(keysOf(metadata["retiming"]),
            (std::vector<std::string>{"acceleration_scaling", "force_velocity_scaling", "min_dt_floor_sec",
                                      "position_velocity_scaling", "trajectory_timing_mode"}));
  EXPECT_EQ(metadata["retiming"]["trajectory_timing_mode"], "preserve_points");
  EXPECT_EQ(metadata["totg"]["mode"], "preserve_points");
  EXPECT_EQ(metadata["totg"]["success"], true);
  EXPECT_EQ(keysOf(metadata["point_counts"]),
            (std::vector<std::string>{"combined_initial", "final_before_send", "raw_approach"}));
  const std::size_t N = r.trajectory.points.size();
  const std::size_t S = run.debug["suffix_end_index"];
  const std::size_t E = run.debug["force_end_index"];
  const std::size_t A = run.debug["approach_end_index"];
  EXPECT_EQ(metadata["point_counts"]["final_before_send"], N);
  EXPECT_EQ(metadata["point_counts"]["raw_approach"], A);
  // With A = 40, S = 60 and E = 65, the approach ends at point 39, the force part starts at 40,
  // the contact is 60 and settling starts at 61. The force end and the retreat start share index
  // 65.
  EXPECT_EQ(metadata["events"],
            (nlohmann::json{{"approach_end_index", A - 1}, {"force_start_index", A}, {"suffix_end_index", S},
                            {"settle_start_index", S + 1}, {"force_end_index", E}, {"retreat_start_index", E},
                            {"final_point_count", N}}));
  EXPECT_EQ(keysOf(metadata["execution_result"]),
            (std::vector<std::string>{"controller_error_code", "controller_error_string", "grasped", "result_code",
                                      "result_code_name", "success"}));
  EXPECT_EQ(metadata["execution_result"]["success"], true);
  EXPECT_EQ(metadata["execution_result"]["grasped"], r.grasp_triggered);
  EXPECT_EQ(metadata["debug_json"], run.debug);

  // The five stages, each with the segments it holds and its notes.
  struct Stage
  {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> extra;
  };
  const std::vector<std::string> four{"approach", "force_suffix", "settle", "retreat"};
  // The trajectory as it grows: the approach alone, then with the force suffix, then with settling
  // and retreat, then retimed, then as sent.
  const std::vector<Stage> stages{
      {"raw_approach", {"approach"}, {}},
      {"combined_initial", {"approach", "force_suffix"}, {}},
      {"combined_before_totg", four,
       {"contact_index", "force_end_index", "motion_directions", "retreat_distance_actual_m",
        "retreat_distance_requested_m", "retreat_points_added"}},
      {"after_totg", four, {"contact_index", "force_end_index", "motion_directions", "note"}},
      {"final_before_send", four, {"contact_index", "force_end_index", "motion_directions", "note"}},
  };
  for (const auto& stage : stages)
  {
    SCOPED_TRACE(stage.name);
    const auto file = read(dir / (std::string(stage.name) + ".json"));
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["stage"], stage.name);
    EXPECT_EQ(file["joint_names"].size(), 6u);
    EXPECT_EQ(file["points"].size(), file["point_count"].get<std::size_t>());
    std::vector<std::string> names;
    // Segments are half-open ranges: [0, 40) followed by [40, 61) passes, as the second begins
    // where the first ended. A gap or an overlap fails at `begin`, and points left over at the end
    // fail the count after the loop.
    std::size_t covered = 0;
    for (const auto& segment : file["segments"])
    {
      names.push_back(segment["name"]);
      EXPECT_EQ(segment["begin"], covered);  // the segments tile the points
      covered = segment["end"];
    }
    EXPECT_EQ(names, stage.segments);
    EXPECT_EQ(covered, file["point_count"].get<std::size_t>());
    EXPECT_EQ(keysOf(file["extra"]), stage.extra);
  }
  // The last stage is what the controller got, force YAML included.
  const auto sent = read(dir / "final_before_send.json");
  EXPECT_EQ(sent["point_count"], N);
  EXPECT_EQ(sent["header_frame_id"], r.trajectory.header.frame_id);
  EXPECT_EQ(sent["extra"]["contact_index"], S);
  EXPECT_EQ(sent["extra"]["note"], "final controller trajectory after min-dt floor and YAML rebuild");
  EXPECT_EQ(read(dir / "after_totg.json")["extra"]["note"], "after segmented TOTG, before final min-dt floor");
  EXPECT_EQ(read(dir / "raw_approach.json")["point_count"], A);
  // Reached only if no ASSERT ended the test early; after such a failure the dumps stay on disk
  // and can be looked at.
  fs::remove_all(root);
}
