// Start-up of the state monitor and the collision manager while the node's
// executor already spins: a message may arrive the moment a subscription
// exists, so everything its callback uses (the publishers above all) must
// exist before it. Each test stops the constructor while it creates the
// publisher (a subscription on that topic with a QoS that cannot match gets
// its event on the creating thread) and offers a message right then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <geometry_msgs/msg/pose_stamped.hpp>
#include <octomap_msgs/msg/octomap.hpp>
#include <sensor_msgs/msg/joint_state.hpp>

#include "scene_environment.hpp"

using namespace scene_test;

namespace
{
const char* const kJointTopic = "/monitor_startup/joint_states";
const char* const kEndPoseTopic = "/zek/startup_end_pose";

sensor_msgs::msg::JointState readyState()
{
  sensor_msgs::msg::JointState msg;
  msg.name = { "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };
  msg.position = { 0.1, 0.35, 1.2, 0.0, 1.2, 0.0 };
  return msg;
}
}  // namespace

class MonitorStartupTest : public ::testing::Test, public SceneEnvironment
{
protected:
  void TearDown() override { stop(); }
};

TEST_F(MonitorStartupTest, JointStateArrivingDuringConstructionFindsThePublishers)
{
  SceneOptions options;
  options.with_camera = false;
  options.make_monitor = false;
  options.make_collision_manager = false;
  options.parameters = { rclcpp::Parameter("state_source.joint_states_topic", std::string(kJointTopic)) };
  start(options);

  auto probe = std::make_shared<rclcpp::Node>("monitor_startup_probe");
  auto joints = probe->create_publisher<sensor_msgs::msg::JointState>(kJointTopic, rclcpp::QoS(10));
  std::atomic<bool> event_seen{ false };
  std::atomic<bool> subscribed_before_publisher{ false };
  rclcpp::SubscriptionOptions stall;
  stall.event_callbacks.incompatible_qos_callback = [&](rclcpp::QOSRequestedIncompatibleQoSInfo&) {
    // Runs while the monitor creates its end-pose publisher.
    event_seen = true;
    if (joints->get_subscription_count() == 0)
      return;
    subscribed_before_publisher = true;
    // The executor takes the state at once; give it time to reach the
    // publishers that do not exist yet.
    joints->publish(readyState());
    std::this_thread::sleep_for(3s);
  };
  auto stalling_sub = probe->create_subscription<geometry_msgs::msg::PoseStamped>(
      kEndPoseTopic, rclcpp::QoS(1).transient_local(), [](geometry_msgs::msg::PoseStamped::ConstSharedPtr) {},
      stall);

  monitor_ = std::make_shared<MoveGroupMonitor>(node_, "xm_group", move_group_interface_, &move_group_mutex_, psm_,
                                                psi_, &planning_scene_mutex_, loader_, &robot_model_mutex_, timer_,
                                                monitor_group_, kEndPoseTopic, "/zek/startup_end_pose_bias");
  ASSERT_TRUE(event_seen.load()) << "the end-pose publisher was created without the stalling event";
  EXPECT_FALSE(subscribed_before_publisher.load()) << "joint states could arrive before the pose publishers existed";

  // The monitor built this way works: a joint state is taken and its pose published.
  std::atomic<int> poses{ 0 };
  auto pose_sub = probe->create_subscription<geometry_msgs::msg::PoseStamped>(
      kEndPoseTopic, rclcpp::QoS(10), [&](geometry_msgs::msg::PoseStamped::ConstSharedPtr) { ++poses; });
  rclcpp::executors::SingleThreadedExecutor probe_exec;
  probe_exec.add_node(probe);
  const auto expected = readyState().position;
  ASSERT_TRUE(eventually([&] {
    joints->publish(readyState());
    probe_exec.spin_some();
    const auto values = monitor_->getCurrentJointValues();
    return poses.load() > 0 && values.size() == expected.size() && std::abs(values[0] - expected[0]) < 1e-12;
  }));
}

// The same for the collision manager: a cloud arriving while the manager
// creates its octomap publisher.
TEST_F(MonitorStartupTest, CloudArrivingDuringCollisionManagerConstructionFindsThePublisher)
{
  SceneOptions options;
  options.with_camera = false;
  options.with_cloud_source = true;
  options.make_collision_manager = false;
  options.parameters = { rclcpp::Parameter("published_topics.octomap", std::string("/zek/startup_octomap")) };
  start(options);
  world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(0.6, 0.3, 0.15)), 0.3, 0.3, 0.3);

  auto probe = std::make_shared<rclcpp::Node>("collision_startup_probe");
  std::atomic<bool> event_seen{ false };
  std::atomic<bool> subscribed_before_publisher{ false };
  rclcpp::SubscriptionOptions stall;
  stall.event_callbacks.incompatible_qos_callback = [&](rclcpp::QOSRequestedIncompatibleQoSInfo&) {
    // Runs while the manager creates its octomap publisher.
    event_seen = true;
    if (probe->count_subscribers("/obstacle_pointcloud") == 0)
      return;
    subscribed_before_publisher = true;
    cloud_source_->publishOnce();
    std::this_thread::sleep_for(3s);
  };
  auto stalling_sub = probe->create_subscription<octomap_msgs::msg::Octomap>(
      "/zek/startup_octomap", rclcpp::QoS(1).transient_local(), [](octomap_msgs::msg::Octomap::ConstSharedPtr) {},
      stall);

  makeCollisionManager();
  ASSERT_TRUE(event_seen.load()) << "the octomap publisher was created without the stalling event";
  EXPECT_FALSE(subscribed_before_publisher.load()) << "clouds could arrive before the octomap publisher existed";
  std::string message;
  EXPECT_TRUE(manager_->clearCollisionMap(message)) << message;
}
