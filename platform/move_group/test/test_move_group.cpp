// move_group over in-process ROS with the simulated arm: the scene services
// round trip through PlanningSceneInterface, MoveGroupInterface follows the
// arm, requests start from where the arm is and plans go around an obstacle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <moveit/utils/robot_model_setup.h>
#include <std_srvs/srv/empty.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "move_group/move_group_node.hpp"

using namespace std::chrono_literals;
using moveit::planning_interface::MoveGroupInterface;
using moveit::planning_interface::PlanningSceneInterface;

namespace
{
// Both the move_group node and the client node take their parameters from here, so the two work
// from the same four description files.
std::vector<rclcpp::Parameter> armParameters()
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return move_group::robotDescriptionParameters(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
}

// The position is the centre of the cube and size its full edge length: box("crate", 0.5, 0.2,
// 0.1, 0.2) reaches from z = 0.0 to z = 0.2. The frame is base_link unless the caller overwrites
// header.frame_id afterwards.
moveit_msgs::msg::CollisionObject box(const std::string& id, double x, double y, double z, double size)
{
  moveit_msgs::msg::CollisionObject o;
  o.id = id;
  o.header.frame_id = "base_link";
  shape_msgs::msg::SolidPrimitive p;
  p.type = shape_msgs::msg::SolidPrimitive::BOX;
  p.dimensions = { size, size, size };
  geometry_msgs::msg::Pose pose;
  pose.position.x = x, pose.position.y = y, pose.position.z = z;
  pose.orientation.w = 1.0;
  o.primitives.push_back(p);
  o.primitive_poses.push_back(pose);
  o.operation = moveit_msgs::msg::CollisionObject::ADD;
  return o;
}
}  // namespace

class MoveGroupTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // TearDown leaves ROS running, so a later test in the same process finds it initialised; a
    // second init on a live context would throw.
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    const auto params = armParameters();
    move_group_ = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
    const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
    robot_ = std::make_unique<zek_sim::SimulatedRobot>(moveit::core::loadRobotModelFromFiles(
        dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf", dir + "/config/joint_limits.yaml"));
    // Kept out of executor_, because a node can belong to only one executor at a time and
    // ClearOctomapServiceAnswers adds this one to its own.
    client_ = std::make_shared<rclcpp::Node>("move_group_test", "/zek", rclcpp::NodeOptions().parameter_overrides(params));
    // With four threads, a callback that blocks need not hold up the other callbacks of the arm
    // and move_group, as far as their callback groups allow.
    executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    move_group_->addTo(*executor_);
    robot_->addTo(*executor_);
    // spin() blocks until cancel(), hence the separate thread. Both nodes are added before it
    // starts.
    spinner_ = std::thread([this] { executor_->spin(); });
  }

  void TearDown() override
  {
    // This comes first, while executor_ is still serving callbacks; after cancel() nothing would
    // process what the release sets off.
    robot_->releaseHeldGoals();
    executor_->cancel();
    // The thread must be joined before the fixture goes: destroying a joinable std::thread
    // terminates the program.
    spinner_.join();
  }

  // Members are destroyed in reverse order, so executor_ goes before the robot_ and move_group_ it
  // serves. Keep the executor declared after them.
  std::unique_ptr<move_group::MoveGroupNode> move_group_;
  std::unique_ptr<zek_sim::SimulatedRobot> robot_;
  rclcpp::Node::SharedPtr client_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
};

TEST_F(MoveGroupTest, SceneRoundTripsThroughPlanningSceneInterface)
{
  PlanningSceneInterface psi("/zek_core");
  EXPECT_TRUE(psi.getKnownObjectNames().empty());
  ASSERT_TRUE(psi.applyCollisionObjects({ box("crate", 0.5, 0.2, 0.1, 0.2), box("bin", -0.4, 0.3, 0.1, 0.1) }));
  auto names = psi.getKnownObjectNames();
  // Sorted so that the check does not depend on the order in which the names are reported.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{ "bin", "crate" }));
  const auto objects = psi.getObjects({ "crate" });
  ASSERT_EQ(objects.size(), 1u);
  const auto& crate = objects.at("crate");
  ASSERT_EQ(crate.primitives.size(), 1u);
  // The message field is a bounded vector, so it is copied into a std::vector to compare. The
  // comparison is exact: the edge lengths must come back unchanged.
  const auto& dims = crate.primitives[0].dimensions;
  EXPECT_EQ(std::vector<double>(dims.begin(), dims.end()), (std::vector<double>{ 0.2, 0.2, 0.2 }));

  // Attach one to the tool: it leaves the world and shows among the attached objects.
  moveit_msgs::msg::AttachedCollisionObject attached;
  attached.link_name = "link6";
  // The object brings its own shape, since no "tool" was added to the world before. With the frame
  // changed to link6 on the next line, the cube lies from 0.025 to 0.075 along that link's z axis.
  attached.object = box("tool", 0.0, 0.0, 0.05, 0.05);
  attached.object.header.frame_id = "link6";
  ASSERT_TRUE(psi.applyAttachedCollisionObject(attached));
  const auto attached_objects = psi.getAttachedObjects();
  ASSERT_EQ(attached_objects.count("tool"), 1u);
  EXPECT_EQ(attached_objects.at("tool").link_name, "link6");
  // "crate" is known, but as a world object, so asking for it among the attached ones must give
  // nothing.
  EXPECT_TRUE(psi.getAttachedObjects({ "crate" }).empty());

  psi.removeCollisionObjects({ "crate" });
  // "tool" is still attached at this point, so this also checks that attached objects are not
  // listed as world objects.
  EXPECT_EQ(psi.getKnownObjectNames(), (std::vector<std::string>{ "bin" }));
  // The authoritative scene holds what the interface reports.
  planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
  // The read lock lasts as long as the scene variable does, so it is taken only after the last
  // change to the scene; a writer would have to wait for it.
  EXPECT_TRUE(scene->getWorld()->hasObject("bin"));
  EXPECT_FALSE(scene->getWorld()->hasObject("crate"));
}

TEST_F(MoveGroupTest, ClearOctomapServiceAnswers)
{
  auto client = client_->create_client<std_srvs::srv::Empty>("/zek_core/clear_octomap");
  // The service is answered on the fixture's threads, but the reply comes in on client_, which
  // nothing spins until this local executor does.
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(client_);
  ASSERT_TRUE(client->wait_for_service(10s));
  auto future = client->async_send_request(std::make_shared<std_srvs::srv::Empty::Request>());
  EXPECT_EQ(exec.spin_until_future_complete(future, 10s), rclcpp::FutureReturnCode::SUCCESS);
}

TEST_F(MoveGroupTest, InterfaceFollowsTheArmAndChecksItsSettings)
{
  MoveGroupInterface mgi(client_, MoveGroupInterface::Options("xm_group", MoveGroupInterface::ROBOT_DESCRIPTION, "/zek_core"),
                         nullptr, rclcpp::Duration::from_seconds(10.0));
  EXPECT_EQ(mgi.getEndEffectorLink(), "link6");
  EXPECT_EQ(mgi.getJointNames(), robot_->arm()->jointNames());
  EXPECT_EQ(mgi.getPlanningFrame(), mgi.getRobotModel()->getModelFrame());

  const std::vector<double> q = { 0.3, -0.2, 0.4, 0.1, 0.2, -0.1 };
  robot_->arm()->setPositions(q);
  // The wait gives the new joint values time to arrive; without it the interface could still hold
  // the pose from before setPositions.
  auto state = mgi.getCurrentState(10.0);
  ASSERT_TRUE(state);
  std::vector<double> got;
  state->copyJointGroupPositions("xm_group", got);
  EXPECT_EQ(got, q);
  EXPECT_EQ(mgi.getCurrentJointValues(), q);

  struct Case
  {
    // Printed when a row fails, since all rows share one EXPECT.
    const char* name;
    std::vector<double> target;
    bool accepted;
  };
  // The accepted row has to come first. It stores six zeros, and the check after the loop then
  // shows that none of the three refused rows replaced them; placed last, it would hide such an
  // overwrite.
  for (const auto& c : std::vector<Case>{ { "six values", { 0, 0, 0, 0, 0, 0 }, true },
                                          { "five values", { 0, 0, 0, 0, 0 }, false },
                                          { "not finite", { 0, 0, NAN, 0, 0, 0 }, false },
                                          { "outside bounds", { 100, 0, 0, 0, 0, 0 }, false } })
    EXPECT_EQ(mgi.setJointValueTarget(c.target), c.accepted) << c.name;
  EXPECT_EQ(mgi.getJointValueTarget(), (std::vector<double>{ 0, 0, 0, 0, 0, 0 })) << "refused targets leave it unchanged";
  EXPECT_FALSE(mgi.setJointValueTarget("no_such_joint", 0.1));

  // Unknown group: a clear error, not a crash.
  EXPECT_THROW(MoveGroupInterface(client_, MoveGroupInterface::Options("no_group", "robot_description", "/zek_core"),
                                  nullptr, rclcpp::Duration::from_seconds(1.0)),
               std::runtime_error);
  // No move_group in that namespace: the bounded server wait gives up.
  EXPECT_THROW(MoveGroupInterface(client_, MoveGroupInterface::Options("xm_group", "robot_description", "/elsewhere"),
                                  nullptr, rclcpp::Duration::from_seconds(0.5)),
               std::runtime_error);
}

TEST_F(MoveGroupTest, CartesianPathMovesTheToolStraight)
{
  MoveGroupInterface mgi(client_, MoveGroupInterface::Options("xm_group", MoveGroupInterface::ROBOT_DESCRIPTION, "/zek_core"),
                         nullptr, rclcpp::Duration::from_seconds(10.0));
  robot_->arm()->setPositions({ 0.0, -0.3, 0.6, 0.0, 0.5, 0.0 });
  // Waits for the arm's new pose to arrive, as the start pose read next is the base for the
  // target.
  ASSERT_TRUE(mgi.getCurrentState(10.0));
  auto start = mgi.getCurrentPose();
  auto target = start.pose;
  // Only the height changes, so the tool keeps its orientation over the 5 cm.
  target.position.z -= 0.05;
  moveit_msgs::msg::RobotTrajectory trajectory;
  moveit_msgs::msg::MoveItErrorCodes code;
  // Steps of 1 cm over 5 cm need at least five points. The 0.0 turns the joint jump check off, and
  // true asks for collision checking. A fraction of 1.0 means that the whole path was followed.
  const double fraction = mgi.computeCartesianPath({ target }, 0.01, 0.0, trajectory, true, &code);
  EXPECT_EQ(code.val, moveit_msgs::msg::MoveItErrorCodes::SUCCESS);
  EXPECT_DOUBLE_EQ(fraction, 1.0);
  EXPECT_GE(trajectory.joint_trajectory.points.size(), 5u);

  // The waypoint is a bare pose without a frame of its own, so it is read in the reference frame
  // set here. An unknown frame must give a negative result and an error code, not a fraction of 0.
  mgi.setPoseReferenceFrame("no_such_frame");
  EXPECT_LT(mgi.computeCartesianPath({ target }, 0.01, 0.0, trajectory, true, &code), 0.0);
  EXPECT_EQ(code.val, moveit_msgs::msg::MoveItErrorCodes::FRAME_TRANSFORM_FAILURE);
}

TEST_F(MoveGroupTest, RequestsFromTheCurrentStateStartWhereTheArmIsWhenTheyArrive)
{
  // The arm moves and a request follows at once, with no wait for a joint
  // state on this side: move_group must not start from what its scene held.
  ASSERT_TRUE(move_group_->canPlan()) << "no planner plugin available in this build";
  MoveGroupInterface mgi(client_, MoveGroupInterface::Options("xm_group", MoveGroupInterface::ROBOT_DESCRIPTION, "/zek_core"),
                         nullptr, rclcpp::Duration::from_seconds(10.0));
  mgi.setPlanningTime(5.0);
  const auto names = mgi.getJointNames();
  // Picks the group's values by name, as the message may list other joints or use another order. A
  // missing joint becomes NAN, which fails every EXPECT_NEAR and so cannot pass unnoticed.
  auto groupPositions = [&](const sensor_msgs::msg::JointState& js) {
    std::vector<double> q;
    for (const auto& name : names)
    {
      const auto it = std::find(js.name.begin(), js.name.end(), name);
      q.push_back(it == js.name.end() ? NAN : js.position[it - js.name.begin()]);
    }
    return q;
  };
  for (int round = 0; round < 3; ++round)
  {
    // Each round starts somewhere new: joint 0 begins at -0.2, 0.0 and 0.2. Round 0 leaves the arm
    // at -0.1 and round 1 starts at 0.0, so a start taken from the old pose would be off by 0.1,
    // far beyond the 1e-9 allowed.
    const std::vector<double> q = { 0.2 * round - 0.2, -0.3, 0.6, 0.1 * round, 0.5, 0.0 };
    robot_->arm()->setPositions(q);
    std::vector<double> goal = q;
    goal[0] += 0.1;
    ASSERT_TRUE(mgi.setJointValueTarget(goal));
    MoveGroupInterface::Plan plan;
    // No start state is set on the interface, so the one returned in the plan shows where
    // move_group took the arm to be.
    ASSERT_TRUE(mgi.plan(plan)) << "round " << round;
    const auto start = groupPositions(plan.start_state_.joint_state);
    for (size_t j = 0; j < q.size(); ++j)
      EXPECT_NEAR(start[j], q[j], 1e-9) << "plan, round " << round << ", joint " << j;

    // A Cartesian path 2 cm down from where the tool is after the arm moved on.
    robot_->arm()->setPositions(goal);
    // The expected tool pose is computed from the joint values instead of being read through the
    // interface, which would bring in the joint state wait this test has to do without.
    moveit::core::RobotState there(mgi.getRobotModel());
    there.setToDefaultValues();
    there.setJointGroupPositions("xm_group", goal);
    // Link transforms are stale after joint values are set; they must be recomputed before the
    // tool's transform is read.
    there.update();
    const Eigen::Isometry3d tool = there.getGlobalLinkTransform(mgi.getEndEffectorLink());
    const Eigen::Quaterniond rotation(tool.linear());
    geometry_msgs::msg::Pose target;
    target.position.x = tool.translation().x();
    target.position.y = tool.translation().y();
    target.position.z = tool.translation().z() - 0.02;
    target.orientation.x = rotation.x(), target.orientation.y = rotation.y();
    target.orientation.z = rotation.z(), target.orientation.w = rotation.w();
    moveit_msgs::msg::RobotTrajectory path;
    moveit_msgs::msg::MoveItErrorCodes code;
    // The 2 cm are covered in steps of 5 mm. A path begun from the pose before the move would have
    // a first point 0.1 rad away from the goal in joint 0.
    EXPECT_DOUBLE_EQ(mgi.computeCartesianPath({ target }, 0.005, 0.0, path, true, &code), 1.0) << "round " << round;
    ASSERT_FALSE(path.joint_trajectory.points.empty());
    const auto& first = path.joint_trajectory.points.front().positions;
    for (size_t j = 0; j < goal.size(); ++j)
      EXPECT_NEAR(first[j], goal[j], 1e-9) << "Cartesian path, round " << round << ", joint " << j;
  }
}

TEST_F(MoveGroupTest, PlansAroundABoxAndExecutesOnTheArm)
{
  ASSERT_TRUE(move_group_->canPlan()) << "no planner plugin available in this build";
  PlanningSceneInterface psi("/zek_core");
  // In the way of the straight joint-space motion (checked below), so the plan must go around.
  ASSERT_TRUE(psi.applyCollisionObject(box("obstacle", 0.2, 0.0, 1.0, 0.1)));
  MoveGroupInterface mgi(client_, MoveGroupInterface::Options("xm_group", MoveGroupInterface::ROBOT_DESCRIPTION, "/zek_core"),
                         nullptr, rclcpp::Duration::from_seconds(10.0));
  robot_->arm()->setPositions({ 0.8, -0.2, 0.5, 0.0, 0.4, 0.0 });
  ASSERT_TRUE(mgi.getCurrentState(10.0));
  // Differs from the start only in joint 0, so the direct motion is a single swing of 1.6 rad from
  // 0.8 to -0.8.
  const std::vector<double> goal = { -0.8, -0.2, 0.5, 0.0, 0.4, 0.0 };
  ASSERT_TRUE(mgi.setJointValueTarget(goal));
  mgi.setPlanningTime(5.0);
  mgi.setMaxVelocityScalingFactor(1.0);
  mgi.setMaxAccelerationScalingFactor(1.0);
  MoveGroupInterface::Plan plan;
  ASSERT_TRUE(mgi.plan(plan));
  ASSERT_GE(plan.trajectory_.joint_trajectory.points.size(), 2u);

  // Every state of the plan, densely interpolated, is clear of the box.
  planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
  robot_trajectory::RobotTrajectory rt(mgi.getRobotModel(), "xm_group");
  // Supplies the values of variables that the trajectory message does not carry.
  moveit::core::RobotState ref(scene->getCurrentState());
  rt.setRobotTrajectoryMsg(ref, plan.trajectory_);
  moveit::core::RobotState a(ref), b(ref), s(ref);
  a.setJointGroupPositions("xm_group", std::vector<double>{ 0.8, -0.2, 0.5, 0.0, 0.4, 0.0 });
  b.setJointGroupPositions("xm_group", goal);
  bool direct_blocked = false;
  // Up to 101 samples, 0.016 rad apart in joint 0, ending at the first collision found.
  for (int k = 0; k <= 100 && !direct_blocked; ++k)
  {
    a.interpolate(b, k / 100.0, s);
    // Interpolation changes only the joint values; the collision check needs link transforms that
    // match them.
    s.update();
    direct_blocked = scene->isStateColliding(s, "xm_group");
  }
  ASSERT_TRUE(direct_blocked) << "the obstacle must block the straight motion for this test to mean anything";
  // Samples at equal fractions of each motion, no joint moving more than 0.005 rad between them.
  for (size_t i = 0; i + 1 < rt.getWayPointCount(); ++i)
  {
    const auto& from = rt.getWayPoint(i);
    const auto& to = rt.getWayPoint(i + 1);
    double step = 0.0;
    for (size_t v = 0; v < from.getVariableCount(); ++v)
      step = std::max(step, std::abs(to.getVariablePosition(v) - from.getVariablePosition(v)));
    // A largest joint change of 0.012 rad gives ceil(2.4) = 3 parts of 0.004 rad. The minimum of 1
    // keeps k / n from dividing by zero when two waypoints are equal.
    const int n = std::max(1, static_cast<int>(std::ceil(step / 0.005)));
    for (int k = 0; k <= n; ++k)
    {
      from.interpolate(to, static_cast<double>(k) / n, s);
      s.update();
      // Contact between the arm's own links counts as a collision too, so this asks for more than
      // clearance from the box.
      EXPECT_FALSE(scene->isStateColliding(s, "xm_group")) << "segment " << i << " step " << k << " of " << n;
      // The small margin absorbs rounding for a joint that sits right on its limit.
      EXPECT_TRUE(s.satisfiesBounds(1e-9));
    }
  }
  // A plan may end within a tolerance of the goal, hence 1e-3 here. The executed motion is then
  // compared with this last point, not with the goal, and so can be held to 1e-9.
  const auto& last = plan.trajectory_.joint_trajectory.points.back().positions;
  for (size_t j = 0; j < goal.size(); ++j)
    EXPECT_NEAR(last[j], goal[j], 1e-3);

  // Returns once the motion has ended, so the arm's positions can be read straight away.
  ASSERT_TRUE(mgi.execute(plan));
  const auto reached = robot_->arm()->positions();
  for (size_t j = 0; j < goal.size(); ++j)
    EXPECT_NEAR(reached[j], last[j], 1e-9);
}

// A scene update that waits on a move_group which never answers gives way
// once ROS shuts down, as a call spun until its future completes does: a
// program told to end is not held for the call's whole 5 s wait. (Last in
// this file: it shuts ROS down.)
TEST_F(MoveGroupTest, ACallToASilentMoveGroupEndsWhenROSShutsDown)
{
  using Clock = std::chrono::steady_clock;
  PlanningSceneInterface psi("/zek_core");
  move_group_->scriptUnansweredSceneUpdates(-1);
  // Read before the call starts, so that any rise in the count means this update has arrived.
  const size_t before = move_group_->sceneUpdatesReceived();
  // Taken before the thread starts, so the measured time is never shorter than the call itself.
  const auto sent = Clock::now();
  // The call blocks, so it runs on its own thread and notes its own return time. Capturing locals
  // by reference holds even if an ASSERT leaves the test early: the future from std::async waits
  // for the task when destroyed, and it is destroyed before them.
  auto call = std::async(std::launch::async, [&] {
    const bool applied = psi.applyCollisionObject(box("crate", 0.5, 0.2, 0.1, 0.2));
    return std::make_pair(applied, Clock::now());
  });
  // Shutting down before the update arrives would not test a pending call. The 4 s limit stays
  // below the call's own 5 s wait, so the call is still waiting when ROS goes down.
  while (move_group_->sceneUpdatesReceived() == before && Clock::now() - sent < std::chrono::seconds(4))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(move_group_->sceneUpdatesReceived(), before) << "the update never reached move_group";
  rclcpp::shutdown();
  // Far longer than the call should need, so that a slow return is reported by the time check
  // below and only a call that hangs stops here.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [applied, returned] = call.get();
  EXPECT_FALSE(applied);
  // A call that ignored the shutdown would come back 5 s or more after it was sent, also with
  // false; only the elapsed time tells the two apart.
  EXPECT_LT(returned - sent, std::chrono::seconds(5)) << "the call waited out its time-out after the shutdown";
}
