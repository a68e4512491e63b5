// The state monitor keeps telling the truth when its peers misbehave: a tip
// frame that is not on TF does not stall the node or the joint values, and
// is reported at a steady rate; a move_group lock held across a slow peer
// call does not hold the joint states; a move_group that does not answer the
// attached-objects query does not make the tool vanish, and the scene stays
// readable while it is asked; the robot state is never older than joints
// already applied; joint states are applied in arrival order whatever their
// stamps, and a repeated stamp is no news of the arm; the padding summary is
// logged once.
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
#include "scripted_joint_states.hpp"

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
std::shared_ptr<sensor_msgs::msg::JointState> jointState(const std::vector<double>& q, int64_t stamp_ns = 0)
{
  return std::make_shared<sensor_msgs::msg::JointState>(scriptedJointState(q, stamp_ns));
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
// stream at 100 Hz. The joint values follow the stream, never step back, and
// the joint getters and the node's services answer promptly. Bounds are half
// the TF time-out: a lookup that waits for the transform exceeds all three.
TEST_F(MonitorSceneTruth, AFrameMissingFromTfDoesNotStallTheJointStates)
{
  constexpr double kTfTimeout = 5.0;
  constexpr double kBound = kTfTimeout / 2;
  SceneOptions options = scriptedJointStateOptions({ rclcpp::Parameter("state_source.tip_frame", "link6_not_on_tf"),
                                                     rclcpp::Parameter("state_source.tf_wait_timeout_sec", kTfTimeout) });
  options.make_collision_manager = true;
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
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 1000);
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

// With the tip frame missing from TF and joint states at 100 Hz, the failed
// check is reported at most once a second even when TF is given no time to
// appear (state_source.tf_wait_timeout_sec 0): the WARN, and the ERROR that TF
// is not ready, together, each report with the count of the failed checks it
// stands for.
TEST_F(MonitorSceneTruth, AMissingTipFrameIsReportedAtMostOnceASecond)
{
  constexpr double kPeriod = 1.0;
  constexpr int kStates = 250;  // 2.5 s at 100 Hz: a few periods
  start(scriptedJointStateOptions({ rclcpp::Parameter("state_source.tip_frame", "link6_not_on_tf"),
                                    rclcpp::Parameter("state_source.tf_wait_timeout_sec", 0.0) }));
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 1000);
  log_capture::take();

  const auto begin = std::chrono::steady_clock::now();
  std::vector<double> q;
  for (int k = 1; k <= kStates; ++k)
  {
    q = { 0.001 * k, 0.1, 0.2, 0.3, 0.4, 0.5 };
    pub->publish(scriptedJointState(q));
    std::this_thread::sleep_for(10ms);  // the stream's rate, not a wait for the monitor
  }
  ASSERT_TRUE(eventually([&] { return near(monitor_->getCurrentJointValues(), q); })) << "the stream was not applied";
  const double elapsed = secondsSince(begin);

  std::size_t warnings = 0;
  std::size_t errors = 0;
  std::size_t counted = 0;  // failed checks the reports stand for
  for (const auto& [severity, text] : log_capture::take())
  {
    const bool warning = severity == RCUTILS_LOG_SEVERITY_WARN &&
                         text.rfind("[Remote State Source] TF check failed (base_link -> link6_not_on_tf): ", 0) == 0;
    const bool error =
        severity == RCUTILS_LOG_SEVERITY_ERROR &&
        text.rfind("[Remote State Source] JointState is connected, but TF base_link -> link6_not_on_tf is not ready.",
                   0) == 0;
    warnings += warning ? 1 : 0;
    errors += error ? 1 : 0;
    if (!warning)
      continue;
    ++counted;
    const auto more = text.rfind(" more failed in the last ");
    const auto open = more == std::string::npos ? more : text.rfind(" (", more);
    if (open != std::string::npos)
      counted += std::stoul(text.substr(open + 2, more - open - 2));
  }
  EXPECT_GE(warnings, 2u) << "over " << elapsed << " s";
  EXPECT_LE(static_cast<double>(warnings), elapsed / kPeriod + 1.0) << "over " << elapsed << " s";
  EXPECT_EQ(errors, warnings);
  // Every report but the last period's stands for the checks before it.
  EXPECT_GT(counted, static_cast<std::size_t>(kStates / 2)) << "the reports do not count the checks they stand for";
  EXPECT_LE(counted, static_cast<std::size_t>(kStates));
}

// The node's move_group lock held across a slow peer call (a scene update
// move_group answers late, a Cartesian path): joint states go on being
// applied and their pose published, and the joint getters answer.
TEST_F(MonitorSceneTruth, JointStatesDoNotWaitForTheMoveGroupLock)
{
  start(scriptedJointStateOptions());
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 1000);
  auto poses = std::make_shared<std::atomic<int>>(0);
  auto listener = std::make_shared<rclcpp::Node>("pose_listener");
  auto pose_sub = listener->create_subscription<geometry_msgs::msg::PoseStamped>(
      "/zek/end_pose", 100, [poses](geometry_msgs::msg::PoseStamped::SharedPtr) { ++*poses; });
  executor_->add_node(listener);

  // Held by the test; released before anything waits for what may wait for it.
  std::unique_lock<std::mutex> held(move_group_mutex_);
  std::atomic<bool> answered{ false };
  std::string frame;
  std::string link;
  std::thread reader([&] {
    frame = monitor_->getEndEffectorPoseStamped().header.frame_id;
    link = monitor_->getEndEffectorLink();
    answered = true;
  });
  const bool prompt = eventually([&] { return answered.load(); }, 10s);
  std::vector<double> q;
  int applied = 0;
  for (int k = 1; k <= 20; ++k)
  {
    q = { 0.01 * k, -0.2, 0.3, 0.0, 0.4, 0.0 };
    const int before = poses->load();
    pub->publish(scriptedJointState(q));
    if (!eventually([&] { return poses->load() > before; }, 10s))
      break;
    ++applied;
  }
  held.unlock();
  reader.join();
  EXPECT_TRUE(prompt) << "the frame getters waited for the move_group lock";
  EXPECT_EQ(frame, "base_link");
  EXPECT_EQ(link, "link6");
  EXPECT_EQ(applied, 20) << "a joint state waited for the move_group lock";
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), q));
  executor_->remove_node(listener);
}

// Joint states are applied in the order they arrive, whatever their stamps
// say: a publisher clock stepping back 0.6 s (a time-sync step, a simulator
// reset), two publishers 0.3 s apart, an unstamped state between stamped
// ones. Each moves the node's view of the arm at once, with its own stamp;
// a burst alternating the two clocks ends where its last state puts the arm.
TEST_F(MonitorSceneTruth, JointStatesAreAppliedInArrivalOrderWhateverTheirStamps)
{
  start(scriptedJointStateOptions());
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 1000);
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kT0 = 100'000 * kMs;
  struct Step
  {
    const char* what;
    int64_t stamp_ns;
  };
  std::vector<Step> steps;
  for (int64_t k = 0; k < 5; ++k)
    steps.push_back({ "a steady clock", kT0 + 10 * kMs * k });
  for (int64_t k = 0; k < 5; ++k)
    steps.push_back({ "the clock stepped back 0.6 s", kT0 + 40 * kMs - 600 * kMs + 10 * kMs * k });
  for (int64_t k = 0; k < 5; ++k)
  {
    steps.push_back({ "the leading publisher", kT0 + 10 * kMs * k });
    steps.push_back({ "a publisher 0.3 s behind", kT0 - 300 * kMs + 10 * kMs * k });
  }
  steps.push_back({ "unstamped", 0 });
  steps.push_back({ "stamped before everything else", kT0 - 900 * kMs });

  int n = 0;
  for (const auto& step : steps)
  {
    SCOPED_TRACE(step.what);
    const std::vector<double> q = { 0.01 * ++n, 0.1, 0.2, 0.3, 0.4, 0.5 };
    pub->publish(scriptedJointState(q, step.stamp_ns));
    ASSERT_TRUE(eventually([&] { return near(monitor_->getCurrentJointValues(), q); }, 10s))
        << "state " << n << " was not applied";
    if (step.stamp_ns != 0)
    {
      EXPECT_EQ(monitor_->getLastJointStateStamp().nanoseconds(), step.stamp_ns);
    }
  }

  std::vector<double> last;
  for (int64_t k = 0; k < 201; ++k)
  {
    last = { -0.001 * static_cast<double>(k), 0.1, 0.2, 0.3, 0.4, 0.5 };
    pub->publish(scriptedJointState(last, kT0 + 5 * kMs * k - (k % 2 == 0 ? 300 * kMs : 0)));
  }
  ASSERT_TRUE(eventually([&] { return near(monitor_->getCurrentJointValues(), last); }))
      << "the last state of the burst is not where the arm is";
  EXPECT_TRUE(near(groupValues(*monitor_->getRobotStatePtr()), last));
}

// A driver that republishes its last message, stamp and all, is still
// received, but the repeats are no news of the arm: only a state whose stamp
// advances past the one before it is, whatever the driver's clock does (a
// step back holds up one state), and so is an unstamped one.
TEST_F(MonitorSceneTruth, ARepeatedStampIsNoNewsOfTheArm)
{
  start(scriptedJointStateOptions());
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 1000);
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kT0 = 100'000 * kMs;
  struct Step
  {
    const char* what;
    int64_t stamp_ns;
    bool news;
  };
  const std::vector<Step> steps = {
    { "the first state", kT0, true },
    { "its repeat", kT0, false },
    { "another repeat", kT0, false },
    { "the stamp advances", kT0 + 10 * kMs, true },
    { "the clock stepped back 0.6 s", kT0 - 590 * kMs, false },
    { "advancing from there", kT0 - 580 * kMs, true },
    { "unstamped", 0, true },
    { "stamped after an unstamped state", kT0 - 570 * kMs, true },
  };
  int n = 0;
  for (const auto& step : steps)
  {
    SCOPED_TRACE(step.what);
    const auto received = monitor_->getLastJointStateReceivedTime();
    const auto advanced = monitor_->getLastJointStateAdvancedTime();
    pub->publish(scriptedJointState({ 0.01 * ++n, 0.1, 0.2, 0.3, 0.4, 0.5 }, step.stamp_ns));
    ASSERT_TRUE(eventually([&] { return monitor_->getLastJointStateReceivedTime() > received; }));
    if (step.news)
      EXPECT_EQ(monitor_->getLastJointStateAdvancedTime(), monitor_->getLastJointStateReceivedTime());
    else
      EXPECT_EQ(monitor_->getLastJointStateAdvancedTime(), advanced);
  }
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
  start(scriptedJointStateOptions());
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
