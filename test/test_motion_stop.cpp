// A moving arm can always be stopped, and every goal ends, in one process
// with move_group and the simulated arm: a cancel reaches the controller while
// a long service call runs and another one waits, a node that is stopping
// refuses new goals and ends the goals it was running with an abort (never a
// cancel nobody asked for), and a goal ends however its body left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp>
#include <rcutils/logging.h>
#include <sensor_msgs/msg/joint_state.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "controller_send.hpp"
#include "joint_motion.hpp"
#include "log_capture.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "wait_until.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using Thrust = MoveGroupMaster::GripperGraspThrust;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;

// What the tests reach inside the node: the first step of its teardown (the
// flag that makes it refuse goals and stops its bodies), the lock every send
// to the arm takes, its executor's threads and its goal-body starter.
struct MoveGroupMasterTestAccess
{
  static void markStopping(MoveGroupMaster& node)
  {
    std::lock_guard<std::mutex> lock(node.goal_bodies_mutex_);
    node.stopping_goal_bodies_ = true;
  }
  static std::mutex& executionMutex(MoveGroupMaster& node) { return node.execution_mutex_; }
  static size_t armWaiters(MoveGroupMaster& node) { return node.execution_turns_->waiting(); }
  static size_t executorThreads(MoveGroupMaster& node)
  {
    const auto executor = std::dynamic_pointer_cast<rclcpp::executors::MultiThreadedExecutor>(node.executor_);
    return executor ? executor->get_number_of_threads() : 0;
  }
  static void startBody(MoveGroupMaster& node, const std::shared_ptr<MoveGroupMaster::GoalHandle<Execute>>& handle,
                        std::function<void()> body)
  {
    node._startGoalBody(std::move(body),
                        [&node, handle](const std::string& why) { node._abortIfActive<Execute>(handle, why); });
  }
};

namespace
{
constexpr auto kWait = 60s;  // generous: only a hang should ever reach it
// From the cancel request to the controller's goal ended (the arm halted).
// The node's own part is one 50 ms result-wait slice; the rest is the
// margin of a loaded machine.
constexpr auto kStopBound = 5s;
// An IK search for a pose out of reach runs for its whole time-out: the
// validation call holds the service group at least this long, longer than
// the whole motion, whatever the machine's speed.
constexpr double kServiceSeconds = 12.0;
// What the node logs as a validation call starts.
const std::string kValidationLine = "Service Call: validate_link6_pose_candidates";
constexpr double kMotionSeconds = 8.0;

using joint_motion::maxDiff;
using joint_motion::secs;

/// A validation request that takes at least `seconds`: one candidate pose far
/// out of the arm's reach, checked by IK attempts of at most 1 s each (the
/// longest time-out a request may ask) that add up to that time.
std::shared_ptr<Validate::Request> slowValidation(double seconds)
{
  auto request = std::make_shared<Validate::Request>();
  request->candidate_set.header.frame_id = "base_link";
  request->candidate_set.target_link = "link6";
  MoveGroupMaster::Link6PoseCandidate candidate;
  candidate.pose.position.x = 6.0;
  candidate.pose.position.z = 0.3;
  candidate.pose.orientation.w = 1.0;
  request->candidate_set.candidates.push_back(candidate);
  request->check_ik = true;
  request->ik_attempts = static_cast<int32_t>(std::ceil(seconds));
  request->ik_timeout_sec = seconds / request->ik_attempts;
  return request;
}
}  // namespace

class MotionStop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    rclcpp::init(0, nullptr);
    log_capture::install("p_p");
    peers_ = std::make_unique<work_cell::ArmPeers>("motion_stop_client");
    params_ = peers_->params;
    robot_ = peers_->robot.get();
    client_ = peers_->client;
  }
  static void TearDownTestSuite()
  {
    client_.reset();
    peers_.reset();
  }

  void SetUp() override { robot_->arm()->setPositions(home()); }

  void TearDown() override
  {
    // move_group answers scene updates at once again.
    peers_->move_group->scriptSceneUpdates(0, 0ms);
    robot_->releaseHeldGoals();
    if (master_)
      master_->teardown();
    master_.reset();
  }

  static std::vector<double> home() { return joint_motion::home(); }

  void startMaster(std::vector<rclcpp::Parameter> extra = {})
  {
    auto overrides = params_;
    overrides.emplace_back("execute_joint_trajectory.wait_server_timeout_sec", 2.0);
    overrides.emplace_back("execute_joint_trajectory.result_timeout_sec", 30.0);
    overrides.emplace_back("gripper_grasp_thrust.wait_server_timeout_sec", 2.0);
    overrides.emplace_back("gripper_grasp_thrust.result_timeout_sec", 12.0);
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    execute_ = rclcpp_action::create_client<Execute>(client_, "/zek/execute_joint_trajectory_action");
    ASSERT_TRUE(execute_->wait_for_action_server(20s));
  }

  using Tool = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;

  /// Starts the node on the execution `mode` with a gripper as tool 1, and
  /// gives the client of its tool service, ready.
  void startMasterWithGripper(const std::string& mode, rclcpp::Client<Tool>::SharedPtr& tool)
  {
    ASSERT_NO_FATAL_FAILURE(
        startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", mode),
                      rclcpp::Parameter("ee_tool_id_map.tool_1", "gripper"),
                      rclcpp::Parameter("ee_tools.gripper.stl_path",
                                        "package://nimbulon_zek/meshes/tool_default/gripper.stl") }));
    tool = client_->create_client<Tool>("/zek/update_plan_scene_end_effector");
    ASSERT_TRUE(tool->wait_for_service(20s));
  }

  /// Sends `trajectory` as a goal and waits until the arm is on its way;
  /// null when the goal was refused or the arm never moved.
  std::shared_ptr<rclcpp_action::ClientGoalHandle<Execute>>
  startMotion(const trajectory_msgs::msg::JointTrajectory& trajectory,
              std::shared_future<rclcpp_action::ClientGoalHandle<Execute>::WrappedResult>& result)
  {
    Execute::Goal goal;
    goal.trajectory.joint_trajectory = trajectory;
    auto handle_future = execute_->async_send_goal(goal);
    if (handle_future.wait_for(kWait) != std::future_status::ready)
      return nullptr;
    const auto handle = handle_future.get();
    if (!handle)
      return nullptr;
    result = execute_->async_get_result(handle);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (maxDiff(home(), robot_->arm()->positions()) < 0.01 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return maxDiff(home(), robot_->arm()->positions()) > 0.01 ? handle : nullptr;
  }

  /// From home, joint 0 and joint 2 moving over `seconds`.
  static trajectory_msgs::msg::JointTrajectory motion(size_t n, double seconds, double amplitude)
  {
    return joint_motion::sweep(robot_->arm()->jointNames(), n, seconds, amplitude);
  }

  /// A short motion from where the arm stands ends with success while
  /// `busy` (a call on the node) still runs.
  template <typename FutureT>
  void expectMotionStartsAtOnce(FutureT& busy)
  {
    auto next = motion(3, 0.5, 0.1);
    const auto here = robot_->arm()->positions();
    for (auto& point : next.points)
      for (size_t j = 0; j < point.positions.size(); ++j)
        point.positions[j] += here[j] - home()[j];
    Execute::Goal goal;
    goal.trajectory.joint_trajectory = next;
    auto next_handle_future = execute_->async_send_goal(goal);
    ASSERT_EQ(next_handle_future.wait_for(kWait), std::future_status::ready);
    const auto next_handle = next_handle_future.get();
    ASSERT_TRUE(next_handle) << "the next motion was refused at the door";
    auto next_result = execute_->async_get_result(next_handle);
    ASSERT_EQ(next_result.wait_for(kWait), std::future_status::ready);
    ASSERT_NE(busy.wait_for(0s), std::future_status::ready) << "the call ended before the motion did: nothing shown";
    const auto ran = next_result.get();
    EXPECT_EQ(ran.code, rclcpp_action::ResultCode::SUCCEEDED) << ran.result->message;
    EXPECT_LT(maxDiff(robot_->arm()->positions(), next.points.back().positions), 1e-3);
  }

  static bool armStill(std::chrono::milliseconds span = 400ms)
  {
    const auto before = robot_->arm()->positions();
    std::this_thread::sleep_for(span);
    return maxDiff(before, robot_->arm()->positions()) < 1e-12;
  }

  static inline std::unique_ptr<work_cell::ArmPeers> peers_;
  static inline std::vector<rclcpp::Parameter> params_;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline rclcpp::Node::SharedPtr client_;
  std::shared_ptr<MoveGroupMaster> master_;
  rclcpp_action::Client<Execute>::SharedPtr execute_;
};

// An 8 s motion on either controller interface; during it a validation call
// that lasts longer than the whole motion holds the service group and a
// second one waits behind it; then the client cancels. The controller gets
// the cancel and the arm halts short of the motion's end while the first
// call is still running.
TEST_F(MotionStop, CancelReachesTheArmWhileServiceCallsRunAndWait)
{
  for (const std::string mode : { "follow_joints", "follow_joint_trajectory" })
  {
    SCOPED_TRACE(mode);
    robot_->arm()->setPositions(home());
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", mode) });
    // One thread each for the service group, the node's default group, the
    // actions and the controller clients, whatever the machine's core count.
    EXPECT_GE(MoveGroupMasterTestAccess::executorThreads(*master_), 4u);
    auto validate = client_->create_client<Validate>("/zek/validate_link6_pose_candidates");
    ASSERT_TRUE(validate->wait_for_service(20s));
    const size_t sent_before = mode == "follow_joints" ? robot_->followJoints()->received().size() :
                                                         robot_->followJointTrajectory()->received().size();

    const auto trajectory = motion(6, kMotionSeconds, 0.8);
    std::shared_future<rclcpp_action::ClientGoalHandle<Execute>::WrappedResult> result_future;
    const auto handle = startMotion(trajectory, result_future);
    ASSERT_TRUE(handle) << "the motion never started";
    const auto deadline = std::chrono::steady_clock::now() + kWait;

    // The long call runs (its begin block is out), the second one waits.
    log_capture::take();
    auto running = validate->async_send_request(slowValidation(kServiceSeconds));
    while (!log_capture::contains(kValidationLine) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(log_capture::contains(kValidationLine)) << "the validation call never started";
    auto waiting = validate->async_send_request(slowValidation(kServiceSeconds));

    const auto cancel_at = std::chrono::steady_clock::now();
    execute_->async_cancel_goal(handle);
    const bool controller_ended = mode == "follow_joints" ?
                                      robot_->followJoints()->waitForGoals(sent_before + 1, kWait) :
                                      robot_->followJointTrajectory()->waitForGoals(sent_before + 1, kWait);
    const auto stop_took = std::chrono::steady_clock::now() - cancel_at;
    // The stop came while the first call still ran and the second waited
    // (else this run did not test what it is for).
    const bool calls_ran_on = running.wait_for(0s) != std::future_status::ready &&
                              waiting.wait_for(0s) != std::future_status::ready;
    ASSERT_TRUE(controller_ended);
    ASSERT_TRUE(calls_ran_on) << "a validation call ended before the stop: nothing was tested against it";
    const std::string outcome = mode == "follow_joints" ?
                                    robot_->followJoints()->received().at(sent_before).outcome :
                                    robot_->followJointTrajectory()->received().at(sent_before).outcome;
    EXPECT_EQ(outcome, "canceled") << "the controller finished the motion: the cancel never reached it";
    EXPECT_LT(stop_took, kStopBound);
    EXPECT_GT(maxDiff(trajectory.points.back().positions, robot_->arm()->positions()), 0.05);
    EXPECT_TRUE(armStill());

    ASSERT_EQ(result_future.wait_for(kWait), std::future_status::ready);
    const auto wrapped = result_future.get();
    EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::CANCELED);
    EXPECT_EQ(wrapped.result->result_code_name, "CANCELED");

    master_->teardown();
    master_.reset();
  }
}

// The node's teardown first makes it stop its goals. A grasp thrust that
// waits for the arm (another motion holds it) then ends aborted with its
// message, never canceled (no client asked for a cancel; ending it canceled
// would fail and leave it hanging), and a goal sent from then on is refused.
TEST_F(MotionStop, AStoppingNodeAbortsItsWaitingGoalAndRefusesNewOnes)
{
  startMaster();
  auto thrust = rclcpp_action::create_client<Thrust>(client_, "/zek/gripper_grasp_thrust_action");
  ASSERT_TRUE(thrust->wait_for_action_server(20s));
  const size_t sent_before = robot_->followJointTrajectory()->received().size();
  const size_t fj_before = robot_->followJoints()->received().size();
  std::unique_lock<std::mutex> arm(MoveGroupMasterTestAccess::executionMutex(*master_));

  // A goal planned and waiting for the arm (planning needs the node's fresh
  // view of the arm: a first goal may fail for want of it and is retried).
  std::shared_ptr<rclcpp_action::ClientGoalHandle<Thrust>> handle;
  std::shared_future<rclcpp_action::ClientGoalHandle<Thrust>::WrappedResult> result;
  for (int attempt = 0; attempt < 20 && !handle; ++attempt)
  {
    auto executing = std::make_shared<std::promise<void>>();
    auto seen = std::make_shared<std::atomic<bool>>(false);
    rclcpp_action::Client<Thrust>::SendGoalOptions options;
    options.feedback_callback = [executing, seen](auto, const std::shared_ptr<const Thrust::Feedback> f) {
      if (f->stage == "executing" && !seen->exchange(true))
        executing->set_value();
    };
    auto goal_future = thrust->async_send_goal(Thrust::Goal(), options);
    ASSERT_EQ(goal_future.wait_for(kWait), std::future_status::ready);
    auto h = goal_future.get();
    ASSERT_TRUE(h);
    auto r = thrust->async_get_result(h);
    auto executing_future = executing->get_future();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (executing_future.wait_for(20ms) != std::future_status::ready &&
           r.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      continue;
    if (executing_future.wait_for(0s) == std::future_status::ready)
    {
      handle = h;
      result = r;
    }
    else
    {
      std::this_thread::sleep_for(300ms);
    }
  }
  ASSERT_TRUE(handle) << "no grasp thrust could be planned";
  EXPECT_NE(result.wait_for(200ms), std::future_status::ready) << "the goal must wait for the arm";

  log_capture::take();
  MoveGroupMasterTestAccess::markStopping(*master_);
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "the stopping node left its goal running";
  const auto wrapped = result.get();
  EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_EQ(wrapped.result->message, "node stopping; goal ended before execution");
  EXPECT_FALSE(wrapped.result->success);
  EXPECT_FALSE(wrapped.result->executed);
  EXPECT_TRUE(wrapped.result->planned);
  EXPECT_EQ(wrapped.result->error_code, 1);
  EXPECT_EQ(log_capture::takeMatching("could not end goal", RCUTILS_LOG_SEVERITY_ERROR), 0u);
  arm.unlock();

  // Refused from now on; nothing reached the arm.
  Execute::Goal goal;
  goal.trajectory.joint_trajectory = motion(3, 1.0, 0.2);
  auto refused = execute_->async_send_goal(goal);
  ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(refused.get()) << "a stopping node accepted a goal";
  EXPECT_EQ(robot_->followJointTrajectory()->received().size(), sent_before);
  EXPECT_EQ(robot_->followJoints()->received().size(), fj_before);
  EXPECT_TRUE(armStill());
}

// A stopping node ends an ExecuteJointTrajectory goal that waits for the arm
// as it ends the other actions' goals: aborted, "node stopping", no cancel
// code (no client asked for one), on either controller interface.
TEST_F(MotionStop, AStoppingNodeEndsAnExecutionWaitingForTheArm)
{
  for (const std::string mode : { "follow_joints", "follow_joint_trajectory" })
  {
    SCOPED_TRACE(mode);
    startMaster({ rclcpp::Parameter("execute_joint_trajectory.execution_mode", mode) });
    const size_t fj_before = robot_->followJoints()->received().size();
    const size_t fjt_before = robot_->followJointTrajectory()->received().size();
    std::unique_lock<std::mutex> arm(MoveGroupMasterTestAccess::executionMutex(*master_));
    Execute::Goal goal;
    goal.trajectory.joint_trajectory = motion(3, 1.0, 0.2);
    auto goal_future = execute_->async_send_goal(goal);
    ASSERT_EQ(goal_future.wait_for(kWait), std::future_status::ready);
    const auto handle = goal_future.get();
    ASSERT_TRUE(handle);
    auto result = execute_->async_get_result(handle);
    ASSERT_TRUE(test_wait::until([this] { return MoveGroupMasterTestAccess::armWaiters(*master_) == 1; }, kWait))
        << "the goal never waited for the arm";

    MoveGroupMasterTestAccess::markStopping(*master_);
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "the stopping node left its goal running";
    arm.unlock();
    const auto wrapped = result.get();
    EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(wrapped.result->message, "node stopping; goal ended before execution");
    EXPECT_EQ(wrapped.result->result_code, 0);
    EXPECT_EQ(wrapped.result->result_code_name, "UNKNOWN");
    EXPECT_FALSE(wrapped.result->success);
    EXPECT_EQ(robot_->followJoints()->received().size(), fj_before);
    EXPECT_EQ(robot_->followJointTrajectory()->received().size(), fjt_before);
    master_->teardown();
    master_.reset();
  }
}

// Whatever an accepted goal's body does, the goal ends: a body that is never
// started because the node is stopping, one that returns and leaves its goal
// active, one that throws. Driven through a server of the test's own whose
// accepted callback hands goals to the node's body starter.
TEST_F(MotionStop, EveryAcceptedGoalEndsWhateverItsBodyDoes)
{
  auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(params_));
  struct Case
  {
    const char* name;
    bool stopping;
    std::function<void()> body;
    std::string message;
  };
  auto ran = std::make_shared<std::atomic<int>>(0);
  const std::vector<Case> cases = {
    { "body leaves its goal active", false, [ran] { ++*ran; }, "the goal body ended without ending its goal" },
    { "body throws", false, [ran] { ++*ran; throw std::runtime_error("boom"); },
      "the goal body ended by exception: boom" },
    { "node stopping", true, [ran] { ++*ran; }, "the node is stopping; the goal was not started" },
  };
  std::function<void()> next_body;
  std::mutex body_mutex;
  auto server = rclcpp_action::create_server<Execute>(
      client_, "/test/motion_stop_intake",
      [](const rclcpp_action::GoalUUID&, std::shared_ptr<const Execute::Goal>) {
        return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
      },
      [](std::shared_ptr<MoveGroupMaster::GoalHandle<Execute>>) { return rclcpp_action::CancelResponse::ACCEPT; },
      [&](std::shared_ptr<MoveGroupMaster::GoalHandle<Execute>> handle) {
        std::lock_guard<std::mutex> lock(body_mutex);
        MoveGroupMasterTestAccess::startBody(*master, handle, next_body);
      });
  auto client = rclcpp_action::create_client<Execute>(client_, "/test/motion_stop_intake");
  ASSERT_TRUE(client->wait_for_action_server(20s));

  int expected_runs = 0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    if (c.stopping)
      MoveGroupMasterTestAccess::markStopping(*master);
    else
      ++expected_runs;
    {
      std::lock_guard<std::mutex> lock(body_mutex);
      next_body = c.body;
    }
    auto goal_future = client->async_send_goal(Execute::Goal());
    ASSERT_EQ(goal_future.wait_for(kWait), std::future_status::ready);
    const auto handle = goal_future.get();
    ASSERT_TRUE(handle);
    auto result = client->async_get_result(handle);
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "the goal never ended";
    const auto wrapped = result.get();
    EXPECT_EQ(wrapped.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(wrapped.result->message, c.message);
    EXPECT_FALSE(wrapped.result->success);
    EXPECT_EQ(wrapped.result->controller_error_code, -1);
    EXPECT_EQ(ran->load(), expected_runs);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (master->runningGoalBodies() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(master->runningGoalBodies(), 0);
  client.reset();
  server.reset();
  master->teardown();
}

// A tool change whose scene update move_group answers only after 4 s holds
// the node's move_group lock (and a callback of its default group) that
// long, while joint states keep arriving at 100 Hz. A cancel of a moving
// goal, sent once enough joint states have come to occupy every executor
// thread had they waited for that lock, reaches the controller on either
// interface while the tool call is still waiting for move_group. A motion
// sent next starts at once from where the arm halted: the joint states that
// confirm its start do not queue behind the tool call (on FollowJoints).
TEST_F(MotionStop, CancelReachesTheArmWhileASlowMoveGroupHoldsTheToolCall)
{
  constexpr auto kAnswerDelay = 4000ms;
  auto joint_states = std::make_shared<std::atomic<size_t>>(0);
  auto counter = client_->create_subscription<sensor_msgs::msg::JointState>(
      "/joint_states", rclcpp::QoS(100), [joint_states](sensor_msgs::msg::JointState::ConstSharedPtr) { ++*joint_states; });

  for (const std::string mode : { "follow_joints", "follow_joint_trajectory" })
  {
    SCOPED_TRACE(mode);
    robot_->arm()->setPositions(home());
    rclcpp::Client<Tool>::SharedPtr tool;
    ASSERT_NO_FATAL_FAILURE(startMasterWithGripper(mode, tool));
    const size_t sent_before = mode == "follow_joints" ? robot_->followJoints()->received().size() :
                                                         robot_->followJointTrajectory()->received().size();

    const auto trajectory = motion(6, kMotionSeconds, 0.8);
    std::shared_future<rclcpp_action::ClientGoalHandle<Execute>::WrappedResult> result_future;
    const auto handle = startMotion(trajectory, result_future);
    ASSERT_TRUE(handle) << "the motion never started";
    const auto deadline = std::chrono::steady_clock::now() + kWait;

    // The tool call holds the lock while move_group sits on its update.
    const size_t updates = peers_->move_group->sceneUpdatesReceived();
    peers_->move_group->scriptSceneUpdates(0, kAnswerDelay);
    auto request = std::make_shared<Tool::Request>();
    request->tool_index = 1;
    auto tool_call = tool->async_send_request(request);
    while (peers_->move_group->sceneUpdatesReceived() == updates && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_GT(peers_->move_group->sceneUpdatesReceived(), updates) << "the tool call never reached move_group";
    const size_t seen = joint_states->load();
    const size_t pile = 2 * MoveGroupMasterTestAccess::executorThreads(*master_);
    while (joint_states->load() < seen + pile && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_GE(joint_states->load(), seen + pile) << "the arm stopped publishing its joint states";

    const auto cancel_at = std::chrono::steady_clock::now();
    execute_->async_cancel_goal(handle);
    const bool controller_ended = mode == "follow_joints" ?
                                      robot_->followJoints()->waitForGoals(sent_before + 1, kWait) :
                                      robot_->followJointTrajectory()->waitForGoals(sent_before + 1, kWait);
    const auto stop_took = std::chrono::steady_clock::now() - cancel_at;
    const bool tool_call_running = tool_call.wait_for(0s) != std::future_status::ready;
    ASSERT_TRUE(controller_ended);
    const std::string outcome = mode == "follow_joints" ?
                                    robot_->followJoints()->received().at(sent_before).outcome :
                                    robot_->followJointTrajectory()->received().at(sent_before).outcome;
    EXPECT_EQ(outcome, "canceled") << "the controller finished the motion: the cancel never reached it";
    EXPECT_TRUE(tool_call_running) << "the stop waited for the tool call ("
                                   << std::chrono::duration<double>(stop_took).count() << " s)";
    EXPECT_LT(stop_took, kStopBound);
    EXPECT_TRUE(armStill());
    ASSERT_EQ(result_future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(result_future.get().code, rclcpp_action::ResultCode::CANCELED);

    // On FollowJoints, whose send needs nothing of move_group.
    if (mode == "follow_joints")
    {
      ASSERT_NO_FATAL_FAILURE(expectMotionStartsAtOnce(tool_call));
    }

    // The tool call ends as usual; the tool comes off again for the next case.
    ASSERT_EQ(tool_call.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(tool_call.get()->result, 0) << "the slow tool change failed";
    peers_->move_group->scriptSceneUpdates(0, 0ms);
    auto clear = std::make_shared<Tool::Request>();
    clear->tool_index = 0;
    auto cleared = tool->async_send_request(clear);
    ASSERT_EQ(cleared.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(cleared.get()->result, 0);

    master_->teardown();
    master_.reset();
  }
}

// The retimed FollowJointTrajectory backend reads the robot model, which
// never changes, without the node's move_group lock: a motion sent while a
// tool change holds that lock, waiting on a slow move_group, starts while
// the tool change still waits.
TEST_F(MotionStop, ARetimedMotionStartsWhileASlowMoveGroupHoldsTheToolCall)
{
  constexpr auto kAnswerDelay = 4000ms;
  rclcpp::Client<Tool>::SharedPtr tool;
  ASSERT_NO_FATAL_FAILURE(startMasterWithGripper("rokae_cubic_spline", tool));

  const size_t updates = peers_->move_group->sceneUpdatesReceived();
  peers_->move_group->scriptSceneUpdates(0, kAnswerDelay);
  auto request = std::make_shared<Tool::Request>();
  request->tool_index = 1;
  auto tool_call = tool->async_send_request(request);
  ASSERT_TRUE(test_wait::until([&] { return peers_->move_group->sceneUpdatesReceived() > updates; }, kWait))
      << "the tool call never reached move_group";

  std::shared_future<rclcpp_action::ClientGoalHandle<Execute>::WrappedResult> result_future;
  const auto handle = startMotion(motion(6, 2.0, 0.4), result_future);
  const bool tool_call_running = tool_call.wait_for(0s) != std::future_status::ready;
  ASSERT_TRUE(handle) << "the motion never started";
  EXPECT_TRUE(tool_call_running) << "the motion waited for the tool call";
  ASSERT_EQ(result_future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result_future.get().code, rclcpp_action::ResultCode::SUCCEEDED);

  ASSERT_EQ(tool_call.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(tool_call.get()->result, 0) << "the slow tool change failed";
  peers_->move_group->scriptSceneUpdates(0, 0ms);
  auto clear = std::make_shared<Tool::Request>();
  clear->tool_index = 0;
  auto cleared = tool->async_send_request(clear);
  ASSERT_EQ(cleared.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(cleared.get()->result, 0);
}
