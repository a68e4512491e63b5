// The state monitor against the simulated arm and move_group: the joint-state
// pipeline (group order, dropped messages, stamps, motion, FK pose and the
// FK/TF bias), padded scene copies, the attached-object sync and the getters.
#include <cmath>

#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <sensor_msgs/msg/joint_state.hpp>

#include <gtest/gtest.h>

#include "scene_environment.hpp"
#include "scripted_joint_states.hpp"

using namespace scene_test;

class SceneFixture : public ::testing::Test, public SceneEnvironment
{
protected:
  void TearDown() override { stop(); }
};

namespace
{
const std::vector<std::string>& kJoints = kArmJoints;

sensor_msgs::msg::JointState jointState(std::vector<std::string> names, std::vector<double> positions,
                                        int32_t sec = 0)
{
  return scriptedJointState(std::move(positions), int64_t{ sec } * 1'000'000'000, std::move(names));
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
}  // namespace

class StateMonitorTest : public SceneFixture
{
};

// With the simulated arm publishing: values in group order, the FK pose of
// link6 on the end-pose topic and a bias near zero against the arm's TF.
TEST_F(StateMonitorTest, FollowsTheMovingArm)
{
  start();
  std::vector<geometry_msgs::msg::PoseStamped> poses;
  std::vector<double> biases;
  std::mutex seen_mutex;
  auto listener = std::make_shared<rclcpp::Node>("pose_listener");
  auto pose_sub = listener->create_subscription<geometry_msgs::msg::PoseStamped>(
      "/zek/end_pose", 10, [&](geometry_msgs::msg::PoseStamped::SharedPtr m) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        poses.push_back(*m);
      });
  auto bias_sub = listener->create_subscription<std_msgs::msg::Float64>(
      "/zek/end_pose_bias", 10, [&](std_msgs::msg::Float64::SharedPtr m) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        biases.push_back(m->data);
      });
  executor_->add_node(listener);

  EXPECT_EQ(monitor_->getJointNames(), kJoints);
  const std::vector<double> targets[] = { { 0.3, -0.2, 0.4, 0.1, 0.2, -0.1 }, { -0.5, 0.35, 1.2, 0.0, 1.3, 0.4 } };
  for (const auto& q : targets)
  {
    robot_->arm()->setPositions(q);
    ASSERT_TRUE(eventually([&] { return near(monitor_->getCurrentJointValues(), q); }));
    moveit::core::RobotState fk(model_);
    fk.setToDefaultValues();
    fk.setJointGroupPositions("xm_group", q);
    fk.update();
    const Eigen::Vector3d expected = fk.getGlobalLinkTransform("link6").translation();
    ASSERT_TRUE(eventually([&] {
      const auto p = monitor_->getEndEffectorPose().position;
      return (Eigen::Vector3d(p.x, p.y, p.z) - expected).norm() < 1e-9;
    }));
    const auto stamped = monitor_->getEndEffectorPoseStamped();
    EXPECT_EQ(stamped.header.frame_id, "base_link");
    EXPECT_GT(monitor_->getLastJointStateStamp().nanoseconds(), 0);
    // the monitor's robot state follows too
    const auto state = monitor_->getRobotState();
    EXPECT_TRUE(state.getGlobalLinkTransform("link6").translation().isApprox(expected, 1e-9));
  }
  // The arm's TF and the model agree once the arm stands still.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return !biases.empty() && biases.back() >= 0.0 && biases.back() < 1e-3 && !poses.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_EQ(poses.back().header.frame_id, "base_link");
  }
  executor_->remove_node(listener);
}

// Messages from another source on a topic of its own: bad ones change nothing.
TEST_F(StateMonitorTest, DropsBadJointStatesAndKeepsGroupOrder)
{
  start(scriptedJointStateOptions());
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 10);

  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), std::vector<double>(6, 0.0)));
  EXPECT_EQ(monitor_->getLastJointStateStamp().nanoseconds(), 0);

  // other order and a seventh joint: stored in group order, the extra ignored
  const std::vector<double> good = { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 };
  pub->publish(jointState({ "gripper", "xm_joint6", "xm_joint5", "xm_joint4", "xm_joint3", "xm_joint2", "xm_joint1" },
                          { 9.0, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1 }, 42));
  ASSERT_TRUE(eventually([&] { return near(monitor_->getCurrentJointValues(), good); }));
  EXPECT_EQ(monitor_->getLastJointStateStamp().nanoseconds(), 42'000'000'000LL);
  EXPECT_EQ(monitor_->getLastJointStateStamp().get_clock_type(), RCL_ROS_TIME);

  struct Case
  {
    const char* what;
    sensor_msgs::msg::JointState msg;
  };
  const std::vector<Case> bad = {
    { "no names", jointState({}, {}) },
    { "five positions for six names", jointState(kJoints, { 1, 1, 1, 1, 1 }) },
    { "two joints missing", jointState({ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4" }, { 1, 1, 1, 1 }) },
    { "unknown names only", jointState({ "a", "b", "c", "d", "e", "f" }, { 1, 1, 1, 1, 1, 1 }) },
    { "a NaN position", jointState(kJoints, { 1, 1, std::nan(""), 1, 1, 1 }) },
    { "an infinite position", jointState(kJoints, { 1, 1, 1, INFINITY, 1, 1 }) },
  };
  const auto bad_from = std::chrono::steady_clock::now();
  EXPECT_EQ(monitor_->incompleteJointStatesNote(bad_from), "");
  for (const auto& c : bad)
    pub->publish(c.msg);
  // a good message after them proves they were all processed (in order)
  const std::vector<double> marker = { -0.1, -0.2, -0.3, -0.4, -0.5, -0.6 };
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(near(monitor_->getCurrentJointValues(), good)) << "a bad message changed the joint values";
  EXPECT_EQ(monitor_->getLastJointStateStamp().nanoseconds(), 42'000'000'000LL) << "a bad message changed the stamp";

  // a zero stamp is replaced by the node's time
  const auto before = node_->now();
  pub->publish(jointState(kJoints, marker, 0));
  ASSERT_TRUE(eventually([&] { return near(monitor_->getCurrentJointValues(), marker); }));
  EXPECT_GE(monitor_->getLastJointStateStamp().nanoseconds(), before.nanoseconds());

  // What a refusal says of the bad messages: only the two that lacked group
  // joints count, with the joints each lacked, the newest first; none came
  // after the marker.
  const std::string note = monitor_->incompleteJointStatesNote(bad_from);
  EXPECT_EQ(note.rfind("; 2 joint-state messages arrived meanwhile (the newest ", 0), 0u) << note;
  EXPECT_NE(note.find(" s ago) but each lacked group joints (1 lacked xm_joint1, xm_joint2, xm_joint3, xm_joint4, "
                      "xm_joint5, xm_joint6; 1 lacked xm_joint5, xm_joint6), and the node takes a joint state only "
                      "with every group joint in one message"),
            std::string::npos)
      << note;
  EXPECT_EQ(monitor_->incompleteJointStatesNote(std::chrono::steady_clock::now()), "");
}

// Motion is detected per message against its predecessor, strictly above
// state_source.motion_eps_rad (default 0.001): a step of exactly 0.001 (joint
// 1 between 0.0 and 0.001, whose difference is that very double) is no
// motion, the next double above it is, and so is 2 mrad; the arm counts as
// stationary once settle_time_sec passed without motion.
TEST_F(StateMonitorTest, DetectsMotionAndStillness)
{
  start(scriptedJointStateOptions());
  auto pub = node_->create_publisher<sensor_msgs::msg::JointState>(kScriptedJointStatesTopic, 10);
  const double eps = 0.001;
  ASSERT_EQ(std::abs(eps - 0.0), eps);
  ASSERT_GT(std::nextafter(eps, 1.0) - 0.0, eps);
  std::vector<double> q(6, 0.2);
  q[0] = 0.0;
  auto send = [&] {
    const auto target = q;
    pub->publish(jointState(kJoints, q));
    return eventually([&] { return near(monitor_->getCurrentJointValues(), target, 0.0); });
  };
  // steps of exactly eps until settle_time_sec has passed without motion
  auto settle = [&] {
    const auto start_time = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start_time < 20s)
    {
      q[0] = q[0] == 0.0 ? eps : 0.0;
      if (!send())
        return false;
      if (monitor_->isStationary())
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  ASSERT_TRUE(send());
  EXPECT_FALSE(monitor_->isStationary()) << "the first message is motion";
  ASSERT_TRUE(settle()) << "steps of exactly motion_eps_rad counted as motion";
  q[0] = q[0] == 0.0 ? eps : 0.0;
  ASSERT_TRUE(send());
  EXPECT_TRUE(monitor_->isStationary()) << "a step of exactly motion_eps_rad is motion";

  // just above eps: from 0.0 to the next double after 0.001
  if (q[0] != 0.0)
  {
    q[0] = 0.0;
    ASSERT_TRUE(send());
  }
  ASSERT_TRUE(monitor_->isStationary());
  q[0] = std::nextafter(eps, 1.0);
  ASSERT_TRUE(send());
  EXPECT_FALSE(monitor_->isStationary()) << "a step just above motion_eps_rad is no motion";

  q[0] = 0.0;
  ASSERT_TRUE(settle());
  q[1] += 0.002;
  ASSERT_TRUE(send());
  EXPECT_FALSE(monitor_->isStationary()) << "a 2 mrad step is no motion";
}

TEST_F(StateMonitorTest, JoinsStringsAndSetsJointStates)
{
  SceneOptions options;
  options.make_collision_manager = false;
  start(options);
  auto state = std::make_shared<moveit::core::RobotState>(model_);
  state->setToDefaultValues();
  EXPECT_FALSE(monitor_->setJointState({ 0, 0, 0, 0, 0, 0, 0 }, state));
  EXPECT_FALSE(monitor_->setJointState({ 0, 0, 0, 0, 0 }, state));
  EXPECT_TRUE(monitor_->setJointState({ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 }, state));
  std::vector<double> got;
  state->copyJointGroupPositions("xm_group", got);
  EXPECT_TRUE(near(got, { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 }));
  // beyond a limit: refused, but the values stay in the caller's state
  EXPECT_FALSE(monitor_->setJointState({ 0.0, 0.0, 100.0, 0.0, 0.0, 0.0 }, state));
  state->copyJointGroupPositions("xm_group", got);
  EXPECT_EQ(got[2], 100.0);
  EXPECT_FALSE(monitor_->setJointState({ 0.0, std::nan(""), 0.0, 0.0, 0.0, 0.0 }, state));
  EXPECT_NE(monitor_->getJointModelGroupPtr(), nullptr);
  EXPECT_EQ(monitor_->getJointModelGroupSharedPtr().get(), monitor_->getJointModelGroupPtr());
}

// Padding applies to copies only, with the defaults' six links.
TEST_F(StateMonitorTest, PadsSceneCopiesOnly)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("collision_padding.enabled", true) };
  options.make_collision_manager = false;
  start(options);
  const auto copy = monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(copy);
  const auto& padding = copy->getCollisionEnv()->getLinkPadding();
  const std::vector<std::pair<std::string, double>> expected = {
    { "DER5-A800-V4E3D4A_link1", 0.01 }, { "DER5-A800-V4E3D4A_link2", 0.01 }, { "DER5-A800-V4E3D4A_link3", 0.03 },
    { "DER5-A800-V4E3D4A_link4", 0.03 }, { "DER5-A800-V4E3D4A_link5", 0.03 }, { "link6", 0.03 }
  };
  for (const auto& [link, value] : expected)
  {
    ASSERT_EQ(padding.count(link), 1u) << link;
    EXPECT_DOUBLE_EQ(padding.at(link), value) << link;
  }
  const auto live = monitor_->getPlanningScene();
  const auto& live_padding = live->getCollisionEnv()->getLinkPadding();
  for (const auto& [link, value] : expected)
    EXPECT_TRUE(live_padding.count(link) == 0 || live_padding.at(link) == 0.0) << link << " padded in the live scene";
  // a copy is independent of the live scene
  copy->getWorldNonConst()->addToObject("only_in_copy", std::make_shared<shapes::Sphere>(0.1),
                                        Eigen::Isometry3d::Identity());
  EXPECT_FALSE(live->getWorld()->hasObject("only_in_copy"));
}

class InvalidPaddingTest : public SceneFixture
{
protected:
  void expectNoPadding(const std::vector<std::string>& links, const std::vector<double>& paddings)
  {
    SceneOptions options;
    options.parameters = { rclcpp::Parameter("collision_padding.enabled", true),
                           rclcpp::Parameter("collision_padding.link_names", links),
                           rclcpp::Parameter("collision_padding.paddings_m", paddings) };
    options.make_collision_manager = false;
    start(options);
    const auto copy = monitor_->getPlanningSceneCopy();
    ASSERT_TRUE(copy);
    for (const auto& [link, value] : copy->getCollisionEnv()->getLinkPadding())
      EXPECT_EQ(value, 0.0) << link;
  }
};

TEST_F(InvalidPaddingTest, ListsOfDifferentLengthDisablePadding)
{
  expectNoPadding({ "link6", "link6", "link6", "link6", "link6" }, { 0.1, 0.1, 0.1, 0.1, 0.1, 0.1 });
}

TEST_F(InvalidPaddingTest, ANegativePaddingDisablesPadding)
{
  expectNoPadding({ "DER5-A800-V4E3D4A_link1", "link6" }, { 0.01, -0.02 });
}

// getRobotState mirrors move_group's attached objects into the local scene.
TEST_F(StateMonitorTest, RobotStateCarriesMoveGroupsAttachedObjects)
{
  SceneOptions options;
  options.make_collision_manager = false;
  start(options);
  moveit_msgs::msg::AttachedCollisionObject attached;
  attached.link_name = "link6";
  attached.object.id = "sponge";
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
  ASSERT_TRUE(psi_->applyAttachedCollisionObject(attached));

  auto state = monitor_->getRobotState();
  EXPECT_TRUE(state.hasAttachedBody("sponge"));
  EXPECT_TRUE(monitor_->getPlanningScene()->getCurrentState().hasAttachedBody("sponge"));

  moveit_msgs::msg::AttachedCollisionObject detach;
  detach.object.id = "sponge";
  detach.object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  ASSERT_TRUE(psi_->applyAttachedCollisionObject(detach));
  state = monitor_->getRobotState();
  EXPECT_FALSE(state.hasAttachedBody("sponge"));
  EXPECT_FALSE(monitor_->getPlanningScene()->getCurrentState().hasAttachedBody("sponge"));
}

TEST_F(StateMonitorTest, SceneIsReadyOnlyWithAnOctomap)
{
  SceneOptions options;
  options.make_collision_manager = false;
  start(options);
  auto scene = monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(scene);
  EXPECT_FALSE(monitor_->checkReadyPlanningScene(scene));
  scene->getWorldNonConst()->addToObject("floor", std::make_shared<shapes::Box>(1, 1, 0.01),
                                         Eigen::Isometry3d::Identity());
  EXPECT_FALSE(monitor_->checkReadyPlanningScene(scene));
  scene->getWorldNonConst()->addToObject("octomap_camera", std::make_shared<shapes::Box>(1, 1, 0.01),
                                         Eigen::Isometry3d::Identity());
  EXPECT_TRUE(monitor_->checkReadyPlanningScene(scene));
  EXPECT_FALSE(monitor_->checkReadyPlanningScene(nullptr));
}
