// The state monitor keeps telling the truth when its peers misbehave: a tip
// frame that is not on TF does not stall the node or the joint values; a
// move_group that does not answer the attached-objects query does not make
// the tool vanish, and the scene stays readable while it is asked; the robot
// state is never older than joints already applied; overtaken joint states
// do not move the state backwards; the padding summary is logged once.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float64.hpp>
#include <std_srvs/srv/trigger.hpp>

#include "log_capture.hpp"
#include "scene_environment.hpp"

using namespace scene_test;

/// Reaches the monitor's ordering seam (see MoveGroupMonitor::sync_ordering_hook_).
class MoveGroupMonitorTestAccess
{
public:
  static void setSyncOrderingHook(MoveGroupMonitor& monitor, std::function<void()> hook)
  {
    monitor.sync_ordering_hook_ = std::move(hook);
  }
};

namespace
{
const std::vector<std::string> kJoints = { "xm_joint1", "xm_joint2", "xm_joint3",
                                           "xm_joint4", "xm_joint5", "xm_joint6" };

std::shared_ptr<sensor_msgs::msg::JointState> jointState(const std::vector<double>& q, int64_t stamp_ns = 0)
{
  auto msg = std::make_shared<sensor_msgs::msg::JointState>();
  msg->name = kJoints;
  msg->position = q;
  msg->header.stamp.sec = static_cast<int32_t>(stamp_ns / 1'000'000'000);
  msg->header.stamp.nanosec = static_cast<uint32_t>(stamp_ns % 1'000'000'000);
  return msg;
}

bool near(const std::vector<double>& a, const std::vector<double>& b, double tol = 1e-9)
{
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > tol)
      return false;
  return true;
}

std::vector<double> groupValues(const moveit::core::RobotState& state)
{
  std::vector<double> q;
  state.copyJointGroupPositions("xm_group", q);
  return q;
}

moveit_msgs::msg::AttachedCollisionObject attachedBox(const std::string& id)
{
  moveit_msgs::msg::AttachedCollisionObject attached;
  attached.link_name = "link6";
  attached.object.id = id;
  attached.object.header.frame_id = "link6";
  shape_msgs::msg::SolidPrimitive box;
  box.type = shape_msgs::msg::SolidPrimitive::BOX;
  box.dimensions = { 0.05, 0.05, 0.05 };
  geometry_msgs::msg::Pose pose;
  pose.position.z = 0.05;
  pose.orientation.w = 1.0;
  attached.object.primitives.push_back(box);
  attached.object.primitive_poses.push_back(pose);
  attached.object.operation = moveit_msgs::msg::CollisionObject::ADD;
  return attached;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

class MonitorSceneTruth : public ::testing::Test, public SceneEnvironment
{
protected:
  void TearDown() override
  {
    // Held move_group answers are let go first: they hold executor threads.
    if (move_group_)
      move_group_->scriptAttachedObjectQueries(0, std::chrono::milliseconds(0));
    stop();
    rcutils_logging_set_output_handler(previous_handler_);
  }

  void SetUp() override { previous_handler_ = log_capture::install("p_p"); }

  rcutils_logging_output_handler_t previous_handler_ = nullptr;
};

// state_source.tip_frame names a frame that is not on TF while joint states
// stream at 100 Hz. Once the first lookup has failed (it alone waits the
// time-out), the joint values follow the stream, never step back, and the
// joint getters and the node's services answer promptly. Bounds are half the
// TF time-out: a lookup that waits again on every message exceeds all three.
TEST_F(MonitorSceneTruth, AFrameMissingFromTfDoesNotStallTheJointStates)
{
  constexpr double kTfTimeout = 5.0;
  constexpr double kBound = kTfTimeout / 2;
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("state_source.joint_states_topic", "/scripted_joint_states"),
                         rclcpp::Parameter("state_source.tip_frame", "link6_not_on_tf"),
                         rclcpp::Parameter("state_source.tf_wait_timeout_sec", kTfTimeout) };
  options.with_camera = false;
  start(options);

  std::atomic<bool> failed_lookup_seen{ false };
  auto listener = std::make_shared<rclcpp::Node>("bias_listener");
  auto bias_sub = listener->create_subscription<std_msgs::msg::Float64>(
      "/zek/end_pose_bias", 10, [&](std_msgs::msg::Float64::SharedPtr m) {
        if (m->data == -1.0)
          failed_lookup_seen = true;
      });
  executor_->add_node(listener);

  // The stream: joint 1 climbs 1 mrad per message, stamped with the node's time.
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>("/scripted_joint_states", 1000);
  std::atomic<bool> streaming{ true };
  std::atomic<int64_t> sent{ 0 };
  std::thread stream([&] {
    while (streaming)
    {
      const int64_t k = sent + 1;
      auto msg = jointState({ 0.001 * static_cast<double>(k), 0.1, 0.2, 0.3, 0.4, 0.5 }, node_->now().nanoseconds());
      pub->publish(*msg);
      sent = k;
      std::this_thread::sleep_for(10ms);
    }
  });
  struct StopStream
  {
    std::atomic<bool>& streaming;
    std::thread& stream;
    ~StopStream()
    {
      streaming = false;
      if (stream.joinable())
        stream.join();
    }
  } stop_stream{ streaming, stream };

  ASSERT_TRUE(eventually([&] { return failed_lookup_seen.load(); }, 60s)) << "no failed TF comparison reported";

  double worst_getter = 0.0;
  double worst_service = 0.0;
  double previous = -1.0;
  int steps_back = 0;
  const auto phase = std::chrono::steady_clock::now();
  auto next_service_call = phase;
  while (secondsSince(phase) < 3.0)
  {
    const auto t0 = std::chrono::steady_clock::now();
    const double q1 = monitor_->getCurrentJointValues()[0];
    worst_getter = std::max(worst_getter, secondsSince(t0));
    if (q1 < previous)
      ++steps_back;
    previous = q1;
    if (std::chrono::steady_clock::now() >= next_service_call)
    {
      const auto s0 = std::chrono::steady_clock::now();
      auto res = call<std_srvs::srv::Trigger>("/zek/clear_collision_map",
                                              std::make_shared<std_srvs::srv::Trigger::Request>());
      worst_service = std::max(worst_service, secondsSince(s0));
      EXPECT_TRUE(res && res->success);
      next_service_call = std::chrono::steady_clock::now() + 500ms;
    }
    std::this_thread::sleep_for(20ms);
  }
  streaming = false;
  if (stream.joinable())
    stream.join();
  const double last = 0.001 * static_cast<double>(sent.load());
  const auto end = std::chrono::steady_clock::now();
  const bool caught_up = eventually([&] { return std::abs(monitor_->getCurrentJointValues()[0] - last) < 1e-12; },
                                    std::chrono::milliseconds(static_cast<int>(kBound * 1000)));
  const double catch_up = secondsSince(end);

  EXPECT_LT(worst_getter, kBound) << "getCurrentJointValues waited behind a TF lookup";
  EXPECT_LT(worst_service, kBound) << "a service of the node waited for a free executor thread";
  EXPECT_EQ(steps_back, 0) << "the joint values went backwards";
  EXPECT_TRUE(caught_up) << "the last published joint values were not reached within " << kBound << " s ("
                         << catch_up << " s)";
  EXPECT_GT(previous, 0.0) << "the stream never reached the monitor";
  executor_->remove_node(listener);
}

// Joint states that reach the pipeline out of order (two executor threads):
// one stamped a little before the last applied is dropped; a step back of
// more than a second is a restarted clock and is applied; an unstamped one
// is applied as it comes.
TEST_F(MonitorSceneTruth, OvertakenJointStatesDoNotMoveTheStateBackwards)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("state_source.joint_states_topic", "/scripted_joint_states"),
                         rclcpp::Parameter("state_source.tf_wait_timeout_sec", 0.0) };
  options.make_collision_manager = false;
  options.with_camera = false;
  start(options);
  const std::vector<double> newer = { 0.2, 0.2, 0.2, 0.2, 0.2, 0.2 };
  const std::vector<double> older = { 0.1, 0.1, 0.1, 0.1, 0.1, 0.1 };
  const std::vector<double> restarted = { 0.3, 0.3, 0.3, 0.3, 0.3, 0.3 };
  const std::vector<double> unstamped = { 0.4, 0.4, 0.4, 0.4, 0.4, 0.4 };

  monitor_->_callbackJointStates(jointState(newer, 100'500'000'000));
  monitor_->_callbackJointStates(jointState(older, 100'200'000'000));
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), newer));
  EXPECT_EQ(monitor_->getLastJointStateStamp().nanoseconds(), 100'500'000'000);
  EXPECT_TRUE(near(groupValues(*monitor_->getRobotStatePtr()), newer));

  monitor_->_callbackJointStates(jointState(restarted, 3'000'000'000));
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), restarted));
  EXPECT_EQ(monitor_->getLastJointStateStamp().nanoseconds(), 3'000'000'000);

  monitor_->_callbackJointStates(jointState(unstamped, 0));
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), unstamped));
  // after an unstamped state there is nothing to compare with
  monitor_->_callbackJointStates(jointState(older, 2'900'000'000));
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), older));
}

// move_group does not answer the attached-objects query (busy, or gone): the
// tool it reported last stays on the arm in the scene, in the robot state and
// in the scene copies planning uses, and the log says so. Once move_group
// answers again, a detach there reaches the scene as before.
TEST_F(MonitorSceneTruth, KeepsTheLastKnownAttachmentsWhenMoveGroupDoesNotAnswer)
{
  SceneOptions options;
  options.make_collision_manager = false;
  options.with_camera = false;
  start(options);
  ASSERT_TRUE(psi_->applyAttachedCollisionObject(attachedBox("tool")));
  ASSERT_TRUE(monitor_->getRobotState().hasAttachedBody("tool"));
  log_capture::take();

  // held far longer than any client waits
  move_group_->scriptAttachedObjectQueries(-1, std::chrono::minutes(2));
  const auto state = monitor_->getRobotState();
  EXPECT_TRUE(state.hasAttachedBody("tool")) << "an unanswered query was read as 'nothing attached'";
  EXPECT_TRUE(monitor_->getPlanningScene()->getCurrentState().hasAttachedBody("tool"));
  const auto copy = monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->getCurrentState().hasAttachedBody("tool"));
  EXPECT_EQ(log_capture::takeMatching("[Monitor] Attached objects of move_group unknown", RCUTILS_LOG_SEVERITY_WARN),
            1u);

  move_group_->scriptAttachedObjectQueries(0, std::chrono::milliseconds(0));
  moveit_msgs::msg::AttachedCollisionObject detach;
  detach.object.id = "tool";
  detach.object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  ASSERT_TRUE(psi_->applyAttachedCollisionObject(detach));
  EXPECT_FALSE(monitor_->getRobotState().hasAttachedBody("tool"));
  EXPECT_FALSE(monitor_->getPlanningScene()->getCurrentState().hasAttachedBody("tool"));
  EXPECT_EQ(log_capture::takeMatching("[Monitor] Attached objects of move_group unknown", RCUTILS_LOG_SEVERITY_WARN),
            0u);
}

// While the attached-objects query is outstanding the scene lock is free: a
// scene copy completes, move_group's scene changes meanwhile, and only then
// is the query answered, with the change in it.
TEST_F(MonitorSceneTruth, TheSceneStaysReadableWhileMoveGroupIsAsked)
{
  SceneOptions options;
  options.make_collision_manager = false;
  options.with_camera = false;
  start(options);
  ASSERT_TRUE(psi_->applyAttachedCollisionObject(attachedBox("tool")));
  ASSERT_TRUE(monitor_->getRobotState().hasAttachedBody("tool"));

  const std::size_t queries = move_group_->attachedObjectQueriesReceived();
  move_group_->scriptAttachedObjectQueries(1, std::chrono::minutes(2));
  auto sync = std::async(std::launch::async, [&] { return monitor_->getRobotState(); });
  ASSERT_TRUE(eventually([&] { return move_group_->attachedObjectQueriesReceived() > queries; }));

  const auto copy = monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->getCurrentState().hasAttachedBody("tool"));
  ASSERT_TRUE(psi_->applyAttachedCollisionObject(attachedBox("brush")));
  move_group_->scriptAttachedObjectQueries(0, std::chrono::milliseconds(0));

  ASSERT_EQ(sync.wait_for(30s), std::future_status::ready);
  const auto state = sync.get();
  EXPECT_TRUE(state.hasAttachedBody("tool"));
  EXPECT_TRUE(state.hasAttachedBody("brush")) << "the answer given after the scene copy was not applied";
  EXPECT_TRUE(monitor_->getPlanningScene()->getCurrentState().hasAttachedBody("brush"));
}

// A joint state applied while a synchronisation runs (after the scene's state
// was copied, before the joints are written into it) is what the robot state
// carries afterwards, not the one before it.
TEST_F(MonitorSceneTruth, TheRobotStateIsNeverOlderThanTheAppliedJoints)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("state_source.joint_states_topic", "/scripted_joint_states"),
                         rclcpp::Parameter("state_source.tf_wait_timeout_sec", 0.0) };
  options.make_collision_manager = false;
  options.with_camera = false;
  start(options);
  const std::vector<double> before = { 0.1, -0.2, 0.3, 0.0, 0.4, 0.0 };
  const std::vector<double> during = { -0.3, 0.25, 0.9, 0.1, 1.0, 0.2 };
  monitor_->_callbackJointStates(jointState(before));
  ASSERT_TRUE(near(monitor_->getCurrentJointValues(), before));

  int calls = 0;
  MoveGroupMonitorTestAccess::setSyncOrderingHook(*monitor_, [&] {
    if (calls++ == 0)
      monitor_->_callbackJointStates(jointState(during));
  });
  const auto state = monitor_->getRobotState();
  MoveGroupMonitorTestAccess::setSyncOrderingHook(*monitor_, {});
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), during));
  EXPECT_TRUE(near(groupValues(state), during)) << "the synchronisation wrote the joints it read before";
  EXPECT_TRUE(near(groupValues(*monitor_->getRobotStatePtr()), during));
}

// Scene copies padded from many threads at once log the padding summary once.
TEST_F(MonitorSceneTruth, ConcurrentCopiesLogThePaddingSummaryOnce)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("collision_padding.enabled", true) };
  options.make_collision_manager = false;
  options.with_camera = false;
  start(options);
  log_capture::take();
  constexpr int kThreads = 8;
  std::atomic<int> ready{ 0 };
  std::atomic<bool> go{ false };
  std::vector<std::thread> threads;
  std::atomic<int> padded{ 0 };
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      ++ready;
      while (!go)
        std::this_thread::yield();
      const auto copy = monitor_->getPlanningSceneCopy();
      if (copy && copy->getCollisionEnv()->getLinkPadding().count("link6") == 1)
        ++padded;
    });
  while (ready < kThreads)
    std::this_thread::yield();
  go = true;
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(padded, kThreads);
  EXPECT_EQ(log_capture::takeMatching("[Collision Padding] enabled for robot-vs-world checks only:",
                                      RCUTILS_LOG_SEVERITY_INFO),
            1u);
}
