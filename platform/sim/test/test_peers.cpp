// The simulated controllers over in-process ROS: motion reaches the published
// joint states, cancels stop it, malformed force programs are refused, and
// each scripted fault happens as scripted. An obstacle cloud source serves
// several threads at once. A driver's creep after a stop begins once its
// delay is up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <moveit/utils/robot_model_setup.h>
#include <std_msgs/msg/bool.hpp>

#include "zek_sim/driver_shape.hpp"
#include "zek_sim/sensors.hpp"
#include "zek_sim/simulated_robot.hpp"
#include "zek_sim/simulated_world.hpp"

using namespace std::chrono_literals;
using zek_sim::ActionScript;
using FJT = control_msgs::action::FollowJointTrajectory;
using FJ = nimbulon_protocol::action::FollowJoints;

namespace
{
constexpr auto kWait = 20s;  // generous: only a hang should ever reach it

builtin_interfaces::msg::Duration secs(double s)
{
  builtin_interfaces::msg::Duration d;
  d.sec = static_cast<int32_t>(std::floor(s));
  d.nanosec = static_cast<uint32_t>((s - std::floor(s)) * 1e9);
  return d;
}

trajectory_msgs::msg::JointTrajectoryPoint point(std::vector<double> q, double t)
{
  trajectory_msgs::msg::JointTrajectoryPoint p;
  p.positions = std::move(q);
  p.time_from_start = secs(t);
  return p;
}

std::string forceYaml(size_t items, const std::string& climb = "0.100000")
{
  std::string y = "force_paras:\n  force_type: 1\n  control_mode: 2\npose_info:\n";
  for (size_t i = 0; i < items; ++i)
    y += "  - force_flag: " + std::string(i ? "true" : "false") +
         "\n    force_vector: [0.000000, 0.000000, -6.000000]\n    mass: [1.000000, 1.000000]\n"
         "    damping: [260.000000, 220.000000]\n    stiffness: [0.000000, 0.000000]\n    ramp_climb_paras:\n"
         "      ramp_climb_flag: true\n      ramp_climb_threshold: 10.000000\n      climb_factor: " + climb + "\n";
  return y;
}

template <typename ActionT>
struct Outcome
{
  bool accepted = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::shared_ptr<typename ActionT::Result> result;
};
}  // namespace

class PeersTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    model_ = moveit::core::loadRobotModelFromFiles(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                   dir + "/config/joint_limits.yaml");
    robot_ = std::make_unique<zek_sim::SimulatedRobot>(model_);
    client_ = std::make_shared<rclcpp::Node>("peers_test", "/test");
    js_sub_ = client_->create_subscription<sensor_msgs::msg::JointState>(
        "/joint_states", rclcpp::QoS(10), [this](sensor_msgs::msg::JointState::ConstSharedPtr m) {
          std::lock_guard<std::mutex> lock(js_mutex_);
          last_js_ = *m;
        });
    fjt_ = rclcpp_action::create_client<FJT>(client_, "/robot/follow_joint_trajectory");
    fj_ = rclcpp_action::create_client<FJ>(client_, "/follow_joints_action");
    executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    robot_->addTo(*executor_);
    executor_->add_node(client_);
    spinner_ = std::thread([this] { executor_->spin(); });
    ASSERT_TRUE(fjt_->wait_for_action_server(kWait));
    ASSERT_TRUE(fj_->wait_for_action_server(kWait));
  }

  void TearDown() override
  {
    robot_->releaseHeldGoals();
    executor_->cancel();
    spinner_.join();
  }

  /// Published position of `joint`, NaN before the first message.
  double published(const std::string& joint)
  {
    std::lock_guard<std::mutex> lock(js_mutex_);
    for (size_t i = 0; i < last_js_.name.size(); ++i)
      if (last_js_.name[i] == joint)
        return last_js_.position[i];
    return std::nan("");
  }

  bool waitPublished(const std::string& joint, const std::function<bool(double)>& pred)
  {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end)
    {
      const double v = published(joint);
      if (!std::isnan(v) && pred(v))
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  template <typename ActionT>
  Outcome<ActionT> run(typename rclcpp_action::Client<ActionT>::SharedPtr client, const typename ActionT::Goal& goal)
  {
    Outcome<ActionT> out;
    auto handle = client->async_send_goal(goal);
    if (handle.wait_for(kWait) != std::future_status::ready)
      throw std::runtime_error("no goal response");
    if (!handle.get())
      return out;
    out.accepted = true;
    auto result = client->async_get_result(handle.get());
    if (result.wait_for(kWait) != std::future_status::ready)
      throw std::runtime_error("no result");
    out.code = result.get().code;
    out.result = result.get().result;
    return out;
  }

  FJT::Goal fjtGoal(const std::vector<double>& target, double duration)
  {
    FJT::Goal goal;
    goal.trajectory.joint_names = robot_->arm()->jointNames();
    const auto start = robot_->arm()->positions();
    std::vector<double> mid(start.size());
    for (size_t i = 0; i < mid.size(); ++i)
      mid[i] = 0.5 * (start[i] + target[i]);
    goal.trajectory.points = { point(start, 0.0), point(mid, duration / 2), point(target, duration) };
    return goal;
  }

  moveit::core::RobotModelPtr model_;
  std::unique_ptr<zek_sim::SimulatedRobot> robot_;
  rclcpp::Node::SharedPtr client_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr js_sub_;
  std::mutex js_mutex_;
  sensor_msgs::msg::JointState last_js_;
  rclcpp_action::Client<FJT>::SharedPtr fjt_;
  rclcpp_action::Client<FJ>::SharedPtr fj_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
};

TEST_F(PeersTest, TrajectoryMovesPublishedJointStatesAndSucceeds)
{
  const std::vector<double> target = { 0.4, -0.3, 0.5, 0.2, 0.3, -0.2 };
  auto goal = fjtGoal(target, 0.6);
  // Callers need not use the group's order: reverse it.
  std::reverse(goal.trajectory.joint_names.begin(), goal.trajectory.joint_names.end());
  for (auto& p : goal.trajectory.points)
    std::reverse(p.positions.begin(), p.positions.end());
  goal.trajectory.header.frame_id = "base_link";

  std::atomic<bool> feedback_ok{ false };
  rclcpp_action::Client<FJT>::SendGoalOptions options;
  options.feedback_callback = [&](auto, const std::shared_ptr<const FJT::Feedback> fb) {
    if (fb->joint_names == goal.trajectory.joint_names && fb->actual.positions.size() == 6)
      feedback_ok = true;
  };
  auto handle = fjt_->async_send_goal(goal, options);
  ASSERT_EQ(handle.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(handle.get());
  auto result = fjt_->async_get_result(handle.get());
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get().code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_EQ(result.get().result->error_code, FJT::Result::SUCCESSFUL);
  EXPECT_TRUE(feedback_ok);

  const auto& names = robot_->arm()->jointNames();
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(waitPublished(names[i], [&](double v) { return std::abs(v - target[i]) < 1e-9; })) << names[i];
  const auto records = robot_->followJointTrajectory()->received();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].goal.trajectory.header.frame_id, "base_link");
  EXPECT_EQ(records[0].frame_id_kind, zek_sim::FrameIdKind::POSITION_ONLY);
  EXPECT_EQ(records[0].outcome, "succeeded");
}

TEST_F(PeersTest, CancelStopsTheArmShortOfTheTarget)
{
  const std::vector<double> target = { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
  auto handle = fjt_->async_send_goal(fjtGoal(target, 30.0));
  ASSERT_EQ(handle.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(handle.get());
  const std::string joint = robot_->arm()->jointNames()[0];
  ASSERT_TRUE(waitPublished(joint, [](double v) { return v > 1e-3; }));
  auto cancel = fjt_->async_cancel_goal(handle.get());
  ASSERT_EQ(cancel.wait_for(kWait), std::future_status::ready);
  auto result = fjt_->async_get_result(handle.get());
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get().code, rclcpp_action::ResultCode::CANCELED);
  const double stopped = robot_->arm()->positions()[0];
  EXPECT_LT(stopped, 0.5);
  // Halted: the next published states still show the stop position.
  ASSERT_TRUE(waitPublished(joint, [&](double v) { return v == stopped; }));
  robot_->jointStates()->publish();
  EXPECT_EQ(robot_->arm()->positions()[0], stopped);
}

TEST(ForceControlYaml, ClassifiesFrameIds)
{
  struct Case
  {
    const char* name;
    std::string text;
    size_t points;
    zek_sim::FrameIdKind kind;
  };
  using K = zek_sim::FrameIdKind;
  std::string nan_yaml = forceYaml(2, "nan");
  std::string missing_ramp = forceYaml(1);
  missing_ramp = missing_ramp.substr(0, missing_ramp.find("    ramp_climb_paras:"));
  std::string short_vector = forceYaml(1);
  short_vector.replace(short_vector.find("[0.000000, 0.000000, -6.000000]"), 31, "[0.000000, -6.000000]");
  std::string crlf = forceYaml(1);
  crlf.replace(crlf.find('\n'), 1, "\r\n");
  const std::vector<Case> cases = {
    { "empty", "", 3, K::POSITION_ONLY },
    { "frame name", "base_link", 3, K::POSITION_ONLY },
    { "other text", "anything: at all", 3, K::POSITION_ONLY },
    { "valid", forceYaml(3), 3, K::FORCE },
    { "zero points", forceYaml(0), 0, K::FORCE },
    { "fewer items than points", forceYaml(2), 3, K::INVALID },
    { "more items than points", forceYaml(4), 3, K::INVALID },
    { "non-finite number", nan_yaml, 2, K::INVALID },
    { "missing ramp settings", missing_ramp, 1, K::INVALID },
    { "force vector of two", short_vector, 1, K::INVALID },
    { "carriage return", crlf, 1, K::INVALID },
    { "broken yaml", "force_paras: [\npose_info:", 1, K::INVALID },
    { "no force_paras", "pose_info:\n", 0, K::INVALID },
  };
  for (const auto& c : cases)
  {
    zek_sim::ForceControlProgram program;
    std::string error;
    EXPECT_EQ(zek_sim::parseForceControlFrameId(c.text, c.points, program, error), c.kind) << c.name << ": " << error;
    EXPECT_EQ(error.empty(), c.kind != K::INVALID) << c.name;
  }
  zek_sim::ForceControlProgram program;
  std::string error;
  ASSERT_EQ(zek_sim::parseForceControlFrameId(forceYaml(2), 2, program, error), K::FORCE);
  EXPECT_EQ(program.force_type, 1);
  EXPECT_EQ(program.control_mode, 2);
  EXPECT_FALSE(program.points[0].force_flag);
  EXPECT_TRUE(program.points[1].force_flag);
  EXPECT_EQ(program.points[1].force_vector, (std::vector<double>{ 0.0, 0.0, -6.0 }));
  EXPECT_EQ(program.points[1].damping, (std::vector<double>{ 260.0, 220.0 }));
  EXPECT_DOUBLE_EQ(program.points[1].climb_factor, 0.1);
}

TEST_F(PeersTest, ForceProgramIsCheckedAgainstTheTrajectory)
{
  auto goal = fjtGoal({ 0.1, 0.0, 0.0, 0.0, 0.0, 0.0 }, 0.3);
  goal.trajectory.header.frame_id = forceYaml(goal.trajectory.points.size() - 1);
  const auto bad = run<FJT>(fjt_, goal);
  ASSERT_TRUE(bad.accepted);
  EXPECT_EQ(bad.code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_EQ(bad.result->error_code, FJT::Result::INVALID_GOAL);
  EXPECT_NE(bad.result->error_string.find("pose_info has 2 items for 3"), std::string::npos)
      << bad.result->error_string;
  EXPECT_EQ(robot_->arm()->positions()[0], 0.0) << "a refused goal must not move the arm";

  goal.trajectory.header.frame_id = forceYaml(goal.trajectory.points.size());
  const auto good = run<FJT>(fjt_, goal);
  EXPECT_EQ(good.code, rclcpp_action::ResultCode::SUCCEEDED);
  const auto records = robot_->followJointTrajectory()->received();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].frame_id_kind, zek_sim::FrameIdKind::FORCE);
  EXPECT_EQ(records[1].force_program.points.size(), 3u);
}

TEST_F(PeersTest, FollowJointTrajectoryFaultsHappenAsScripted)
{
  struct Case
  {
    const char* name;
    ActionScript script;
    bool accepted;
    rclcpp_action::ResultCode code;
    int32_t error_code;
  };
  ActionScript reject, abort, nonzero, slow;
  reject.outcome = ActionScript::Outcome::REJECT;
  abort.outcome = ActionScript::Outcome::ABORT;
  abort.result_code = -4;
  abort.result_text = "path tolerance violated";
  nonzero.result_code = 7;
  slow.accept_delay = 300ms;
  const std::vector<Case> cases = {
    { "reject", reject, false, rclcpp_action::ResultCode::UNKNOWN, 0 },
    { "abort", abort, true, rclcpp_action::ResultCode::ABORTED, -4 },
    { "success with a code", nonzero, true, rclcpp_action::ResultCode::SUCCEEDED, 7 },
    { "slow acceptance", slow, true, rclcpp_action::ResultCode::SUCCEEDED, 0 },
  };
  for (const auto& c : cases)
  {
    robot_->followJointTrajectory()->setScript(c.script);
    const auto out = run<FJT>(fjt_, fjtGoal({ 0.05, 0.0, 0.0, 0.0, 0.0, 0.0 }, 0.2));
    EXPECT_EQ(out.accepted, c.accepted) << c.name;
    if (!out.accepted)
      continue;
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(out.result->error_code, c.error_code) << c.name;
    EXPECT_EQ(out.result->error_string, c.script.result_text) << c.name;
  }
}

// A real driver's joint states: gaussian noise of the given size, no faster
// than the given rate, and one joint creeping away from where the arm is.
TEST_F(PeersTest, AJointStateDriverReportsWithNoiseRateAndCreep)
{
  std::mutex m;
  std::vector<sensor_msgs::msg::JointState> seen;
  auto sub = client_->create_subscription<sensor_msgs::msg::JointState>(
      "/joint_states", rclcpp::QoS(100), [&](sensor_msgs::msg::JointState::ConstSharedPtr msg) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(*msg);
      });
  const auto standing = robot_->arm()->positions();
  robot_->jointStates()->setDriver({ 0.001, 20.0, 0.01, 2 });
  {
    std::lock_guard<std::mutex> lock(m);
    seen.clear();
  }
  constexpr size_t kStates = 60;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end)
  {
    {
      std::lock_guard<std::mutex> lock(m);
      if (seen.size() >= kStates)
        break;
    }
    std::this_thread::sleep_for(5ms);
  }
  robot_->jointStates()->setDriver({});
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(seen.size(), kStates);
  // Seconds of each state's stamp, from the first.
  const auto at = [&](size_t k) {
    return (rclcpp::Time(seen[k].header.stamp) - rclcpp::Time(seen[0].header.stamp)).seconds();
  };
  double sum = 0.0, sum_sq = 0.0, st = 0.0, stt = 0.0, sq = 0.0, stq = 0.0;
  for (size_t k = 0; k < kStates; ++k)
  {
    if (k > 0)
      EXPECT_GE(at(k) - at(k - 1), 0.045) << "faster than 20 Hz at state " << k;
    const double e = seen[k].position[0] - standing[0];
    sum += e;
    sum_sq += e * e;
    const double t = at(k);
    const double q = seen[k].position[2] - standing[2];
    st += t;
    stt += t * t;
    sq += q;
    stq += t * q;
  }
  const double n = static_cast<double>(kStates);
  const double sigma = std::sqrt(sum_sq / n - (sum / n) * (sum / n));
  EXPECT_GT(sigma, 0.0006);
  EXPECT_LT(sigma, 0.0014);
  const double slope = (stq - st * sq / n) / (stt - st * st / n);
  EXPECT_NEAR(slope, 0.01, 0.002) << "the creep of xm_joint3";
  EXPECT_EQ(robot_->arm()->positions(), standing) << "the driver moved the arm itself";
}

// A brake that holds a while after the arm stopped, then slips: the joint
// reads where it stood until the delay is up, and creeps from there on; with
// no delay it creeps from the stop. Nothing creeps before the arm has moved.
TEST(DriverReader, ACreepAfterTheStopBeginsOnceItsDelayIsUp)
{
  zek_sim::DriverShape shape;
  shape.creep_joint = 1;
  shape.creep_after_stop_rad_per_sec = 0.004;
  shape.creep_after_stop_delay_sec = 1.2;
  zek_sim::DriverReader held(shape);
  shape.creep_after_stop_delay_sec = 0.0;
  zek_sim::DriverReader slipping(shape);
  const std::vector<double> before{ 0.0, 0.5 };
  const std::vector<double> after{ 0.1, 0.5 };
  for (auto* reader : { &held, &slipping })
  {
    EXPECT_EQ(reader->read(0.0, before), before);
    EXPECT_EQ(reader->read(2.0, before), before) << "crept before the arm moved";
    EXPECT_EQ(reader->read(2.5, after), after) << "crept at the stop";
  }
  EXPECT_DOUBLE_EQ(held.read(3.0, after)[1], 0.5);
  EXPECT_DOUBLE_EQ(held.read(3.7, after)[1], 0.5) << "crept before the delay was up";
  EXPECT_NEAR(held.read(4.2, after)[1], 0.5 + 0.004 * 0.5, 1e-12);
  EXPECT_NEAR(slipping.read(3.0, after)[1], 0.5 + 0.004 * 0.5, 1e-12);
  EXPECT_NEAR(slipping.read(4.2, after)[1], 0.5 + 0.004 * 1.7, 1e-12);
  EXPECT_EQ(held.read(4.2, after)[0], 0.1) << "another joint crept";
}

// Controllers that end a goal their own way: a result 0.3 s before the arm
// settles at the end, a playback at half speed (feedback all along), an end
// 0.02 rad past the last point. One that plays without a word is recorded
// as quiet from the goal's acceptance to its end.
TEST_F(PeersTest, ControllersEndGoalsTheirOwnWay)
{
  const std::vector<double> target = { 0.1, 0.0, 0.0, 0.0, 0.0, 0.0 };
  {
    ActionScript early;
    early.succeed_early_by = 300ms;
    robot_->followJointTrajectory()->setScript(early);
    robot_->arm()->setPositions(std::vector<double>(6, 0.0));
    const auto out = run<FJT>(fjt_, fjtGoal(target, 1.0));
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED);
    ASSERT_TRUE(waitPublished("xm_joint1", [](double q) { return std::abs(q - 0.1) < 1e-9; }))
        << "the arm never settled at the end";
  }
  {
    ActionScript slow;
    slow.playback_rate = 0.5;
    robot_->followJointTrajectory()->setScript(slow);
    robot_->arm()->setPositions(std::vector<double>(6, 0.0));
    const auto start = std::chrono::steady_clock::now();
    const auto out = run<FJT>(fjt_, fjtGoal(target, 0.5));
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "half speed takes twice the trajectory's time";
    EXPECT_NEAR(robot_->arm()->positions()[0], 0.1, 1e-9);
  }
  {
    ActionScript off;
    off.end_offset_rad = 0.02;
    robot_->followJointTrajectory()->setScript(off);
    robot_->arm()->setPositions(std::vector<double>(6, 0.0));
    const auto out = run<FJT>(fjt_, fjtGoal(target, 0.3));
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED);
    EXPECT_NEAR(robot_->arm()->positions()[0], 0.12, 1e-9);
    EXPECT_NEAR(robot_->arm()->positions()[1], 0.0, 1e-9);
  }
  {
    ActionScript quiet;
    quiet.publish_feedback = false;
    robot_->followJointTrajectory()->setScript(quiet);
    robot_->arm()->setPositions(std::vector<double>(6, 0.0));
    const auto out = run<FJT>(fjt_, fjtGoal(target, 0.5));
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::SUCCEEDED);
    const auto& server = *robot_->followJointTrajectory();
    EXPECT_GE(server.longestFeedbackGap(server.received().size() - 1), 500ms)
        << "a goal played without feedback is quiet for its whole time";
  }
  robot_->followJointTrajectory()->setScript(ActionScript());
}

TEST_F(PeersTest, SilentAndEndlessControllersHoldUntilReleasedOrCanceled)
{
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  robot_->followJointTrajectory()->setScript(silent);
  auto held = fjt_->async_send_goal(fjtGoal({ 0.05, 0, 0, 0, 0, 0 }, 0.2));
  ASSERT_TRUE(robot_->followJointTrajectory()->waitForGoals(1, kWait, false));
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  robot_->followJointTrajectory()->releaseHeldGoals();
  ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(held.get()) << "a released request is rejected";

  ActionScript endless;
  endless.outcome = ActionScript::Outcome::NEVER_FINISH;
  endless.ignore_cancel = true;
  robot_->followJointTrajectory()->setScript(endless);
  auto handle = fjt_->async_send_goal(fjtGoal({ 0.05, 0, 0, 0, 0, 0 }, 0.2));
  ASSERT_EQ(handle.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(handle.get());
  auto result = fjt_->async_get_result(handle.get());
  auto refused = fjt_->async_cancel_goal(handle.get());
  ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(refused.get()->goals_canceling.empty()) << "ignore_cancel refuses the cancel";
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);

  endless.ignore_cancel = false;
  robot_->followJointTrajectory()->setScript(endless);
  auto cancel = fjt_->async_cancel_goal(handle.get());
  ASSERT_EQ(cancel.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get().code, rclcpp_action::ResultCode::CANCELED);
}

TEST_F(PeersTest, FollowJointsRunsGroupOrderedPointsAndChecksThem)
{
  const std::vector<double> target = { -0.3, 0.2, 0.4, -0.1, 0.2, 0.6 };
  FJ::Goal goal;
  goal.points = { point({ 0, 0, 0, 0, 0, 0 }, 0.0), point(target, 0.4) };
  const auto ok = run<FJ>(fj_, goal);
  ASSERT_TRUE(ok.accepted);
  EXPECT_EQ(ok.code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_EQ(ok.result->result, FJ::Result::RESULT_EXECUTED);
  const auto& names = robot_->arm()->jointNames();
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(waitPublished(names[i], [&](double v) { return std::abs(v - target[i]) < 1e-9; })) << names[i];

  struct Case
  {
    const char* name;
    FJ::Goal goal;
    const char* reason;
  };
  FJ::Goal short_point = goal, bad_amax = goal, back_in_time = goal, empty;
  short_point.points[1].positions.pop_back();
  bad_amax.amax = { 1.0f, 1.0f };
  back_in_time.points[1].time_from_start = secs(0.0);
  back_in_time.points[0].time_from_start = secs(0.5);
  for (const auto& c : std::vector<Case>{ { "short point", short_point, "positions, expected 6" },
                                          { "amax per joint", bad_amax, "amax has 2 entries" },
                                          { "time order", back_in_time, "before the previous" },
                                          { "no points", empty, "no points" } })
  {
    const auto out = run<FJ>(fj_, c.goal);
    ASSERT_TRUE(out.accepted) << c.name;
    EXPECT_EQ(out.code, rclcpp_action::ResultCode::ABORTED) << c.name;
    EXPECT_EQ(out.result->result, FJ::Result::RESULT_INVALID_GOAL) << c.name;
    EXPECT_NE(out.result->message.find(c.reason), std::string::npos) << c.name << ": " << out.result->message;
  }

  ActionScript reject;
  reject.outcome = ActionScript::Outcome::REJECT;
  robot_->followJoints()->setScript(reject);
  EXPECT_FALSE(run<FJ>(fj_, goal).accepted);
  robot_->followJoints()->setScript(ActionScript());

  FJ::Goal slow;
  slow.points = { point(target, 0.0), point({ 0, 0, 0, 0, 0, 0 }, 30.0) };
  auto handle = fj_->async_send_goal(slow);
  ASSERT_EQ(handle.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(handle.get());
  auto result = fj_->async_get_result(handle.get());
  ASSERT_TRUE(waitPublished(names[5], [&](double v) { return v < target[5]; }));
  fj_->async_cancel_goal(handle.get());
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get().code, rclcpp_action::ResultCode::CANCELED);
  EXPECT_EQ(result.get().result->result, FJ::Result::RESULT_CANCELED);
  EXPECT_GT(robot_->arm()->positions()[5], 0.3);

  const auto records = robot_->followJoints()->received();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].outcome, "succeeded");
  EXPECT_EQ(records[5].outcome, "rejected");
  EXPECT_EQ(records[6].outcome, "canceled");
}

TEST_F(PeersTest, NewerGoalOnEitherControllerPreemptsTheRunningOne)
{
  auto first = fjt_->async_send_goal(fjtGoal({ 1.0, 0, 0, 0, 0, 0 }, 30.0));
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(first.get());
  auto first_result = fjt_->async_get_result(first.get());
  // The server takes the arm for an accepted goal after it has answered the
  // request: only then is a goal sent newer than the one that runs.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!robot_->arm()->claimed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(robot_->arm()->claimed()) << "the first goal never took the arm";
  FJ::Goal goal;
  goal.points = { point({ 0, 0, 0, 0, 0, 0.2 }, 0.2) };
  const auto second = run<FJ>(fj_, goal);
  EXPECT_EQ(second.code, rclcpp_action::ResultCode::SUCCEEDED);
  ASSERT_EQ(first_result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(first_result.get().code, rclcpp_action::ResultCode::ABORTED);
  EXPECT_EQ(first_result.get().result->error_string, "preempted by a newer goal");
}

TEST_F(PeersTest, WaitingForNoGoalsNeedsNoLastGoal)
{
  // Nothing received yet: there is no last goal whose end could be awaited.
  EXPECT_TRUE(robot_->followJointTrajectory()->waitForGoals(0, kWait));
  EXPECT_TRUE(robot_->followJoints()->waitForGoals(0, kWait));
}

TEST_F(PeersTest, GraspEnableSignalsAreRecorded)
{
  auto pub = client_->create_publisher<std_msgs::msg::Bool>("/robot/grasp_enable_topic", rclcpp::QoS(10));
  for (bool v : { true, false })
  {
    std_msgs::msg::Bool m;
    m.data = v;
    pub->publish(m);
  }
  ASSERT_TRUE(robot_->graspEnable()->waitForSignals(2, kWait));
  const auto signals = robot_->graspEnable()->signals();
  EXPECT_TRUE(signals[0].enable);
  EXPECT_FALSE(signals[1].enable);
}

// An obstacle cloud is made on the source's timer and, at the same time, on
// any thread that asks for one: every cloud is its own noise draw, never a
// copy of another's.
TEST_F(PeersTest, ObstacleCloudsMadeOnSeveralThreadsAreEachTheirOwnDraw)
{
  auto world = std::make_shared<zek_sim::SimulatedWorld>();
  world->addBox("box", Eigen::Isometry3d(Eigen::Translation3d(1.0, 0.0, 0.5)), 0.2, 0.2, 0.2);
  zek_sim::ObstacleCloudSource::Options options;
  options.spacing_m = 0.05;
  options.rate_hz = 100.0;
  auto source = std::make_shared<zek_sim::ObstacleCloudSource>(world, options);
  executor_->add_node(source);
  constexpr int kThreads = 4;
  constexpr int kClouds = 25;
  std::vector<std::vector<std::vector<uint8_t>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int c = 0; c < kClouds; ++c)
        made[i].push_back(source->makeCloud().data);
    });
  for (auto& t : threads)
    t.join();
  executor_->remove_node(source);
  std::vector<std::vector<uint8_t>> all;
  for (auto& m : made)
    all.insert(all.end(), m.begin(), m.end());
  ASSERT_FALSE(all.front().empty()) << "the source made empty clouds";
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two clouds were the same draw";
}
