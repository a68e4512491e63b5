// A move_group that restarts (destroyed and created again empty, as a launch
// respawns it) gets the node's scene back: the tool on the arm, two boxes, a
// static object and a cloud's octomap are in both scenes again, and a goal
// inside each collides in both. Meanwhile the node's own scene keeps the tool
// that move_group lost, so a joint move that would put the gripper into a
// box is refused, and a move the node plans is checked in the node's scene
// before it is sent. All through ROS: the node's services and its
// MoveJWithObstacle action, move_group and the simulated arm in one process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <nlohmann/json.hpp>

#include "arm_scene.hpp"
#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;
using UpdateTool = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;

// The node's own scene, as it plans and checks in it.
struct MoveGroupMasterTestAccess
{
  static planning_scene::PlanningScenePtr scene(MoveGroupMaster& node) { return node.monitor_->getPlanningSceneCopy(); }
  /// One synchronisation of the node's scene with move_group's attached objects.
  static void syncWithMoveGroup(MoveGroupMaster& node) { node.monitor_->getRobotState(); }
};

namespace
{
// The arm "ready", turned about its base by `yaw`.
std::vector<double> ready(double yaw)
{
  return { yaw, 0.35, 1.2, 0.0, 1.0, 0.0 };
}

// Where a point given in link6's frame lies at the group configuration `q`.
Eigen::Vector3d onFlange(const moveit::core::RobotModelConstPtr& model, const std::vector<double>& q,
                         const Eigen::Vector3d& in_link6)
{
  moveit::core::RobotState s(model);
  s.setToDefaultValues();
  s.setJointGroupPositions("xm_group", q);
  s.update();
  return s.getGlobalLinkTransform("link6") * in_link6;
}

// What a goal inside each object needs: its id in each scene and the configuration.
struct Goal
{
  std::string what;
  std::string local_id;
  std::string remote_id;
  std::vector<double> q;
};

const std::vector<double> kStart = ready(-1.2);
// The gripper's finger (link6 frame: the fingers stand 0.085-0.165 m out at
// x = +-0.027) inside a 4 cm box; link6 itself stays clear of it.
const Eigen::Vector3d kFinger(0.027, 0.0, 0.14);
// Inside the other objects: the flange with the tool through them.
const Eigen::Vector3d kToolBody(0.0, 0.0, 0.05);
const std::vector<Goal> kGoals = {
  { "gripper in the 4 cm box", "finger_box", "finger_box", ready(0.9) },
  { "flange in box_a", "box_a", "box_a", ready(0.0) },
  { "flange in box_b", "box_b", "box_b", ready(1.8) },
  { "flange in the static object", "post", "post", ready(2.7) },
  { "flange in the cloud's crate", "octomap", "<octomap>", ready(-2.7) },
};

bool colliding(const planning_scene::PlanningScene& scene, const std::vector<double>& q)
{
  moveit::core::RobotState state(scene.getCurrentState());
  state.setJointGroupPositions("xm_group", q);
  state.update();
  return scene.isStateColliding(state);
}

double since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

class MoveGroupRestart : public ::testing::Test
{
protected:
  void SetUp() override
  {
    peers_ = std::make_unique<work_cell::ArmPeers>("restart_client", kStart, "/test", 4, false);
    const auto model = peers_->model();
    world_ = std::make_shared<zek_sim::SimulatedWorld>();
    Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
    crate.translation() = onFlange(model, kGoals[4].q, kToolBody);
    world_->addBox("crate", crate, 0.1, 0.1, 0.1);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 0.0;  // one cloud, when the test sends it
    cloud_ = std::make_shared<zek_sim::ObstacleCloudSource>(world_, cloud);
    peers_->executor->add_node(cloud_);
    peers_->spin();

    const Eigen::Vector3d post = onFlange(model, kGoals[3].q, kToolBody);
    auto overrides = peers_->params;
    overrides.emplace_back("movj_with_obstacle.wait_server_timeout_sec", 5.0);
    overrides.emplace_back("movj_with_obstacle.result_timeout_sec", 60.0);
    overrides.emplace_back("ee_tool_id_map.tool_1", "gripper");
    overrides.emplace_back("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl");
    overrides.emplace_back("static_collision_object_ids", std::vector<std::string>{ "post" });
    overrides.emplace_back("static_collision_objects.post.frame_id", "base_link");
    overrides.emplace_back("static_collision_objects.post.shape", "box");
    overrides.emplace_back("static_collision_objects.post.dimensions", std::vector<double>{ 0.1, 0.1, 0.1 });
    overrides.emplace_back("static_collision_objects.post.pose.x", post.x());
    overrides.emplace_back("static_collision_objects.post.pose.y", post.y());
    overrides.emplace_back("static_collision_objects.post.pose.z", post.z());
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    movej_ = rclcpp_action::create_client<MoveJ>(peers_->client, "/zek/movj_with_obstacle_action");
  }

  void TearDown() override
  {
    movej_.reset();
    if (master_)
      master_->teardown();
    master_.reset();
    peers_.reset();
  }

  bool addBox(const std::string& id, double size, const Eigen::Vector3d& at)
  {
    auto r = std::make_shared<UpdateBox::Request>();
    r->operation = UpdateBox::Request::ADD;
    r->id = id;
    r->frame_id = "base_link";
    r->shape = "box";
    r->dimensions = { size, size, size };
    r->x = at.x();
    r->y = at.y();
    r->z = at.z();
    const auto reply = peers_->call<UpdateBox>("/zek/update_collision_box", r, 30s);
    return reply && reply->success;
  }

  planning_scene::PlanningScenePtr remoteScene()
  {
    planning_scene_monitor::LockedPlanningSceneRO scene(peers_->move_group->planningSceneMonitor());
    return planning_scene::PlanningScene::clone(scene);
  }

  /// Both scenes hold the tool on the arm and every object, by what each holds.
  bool bothHoldEverything()
  {
    const auto local = MoveGroupMasterTestAccess::scene(*master_);
    const auto remote = remoteScene();
    if (!local || !remote)
      return false;
    for (const auto* scene : { local.get(), remote.get() })
      if (!scene->getCurrentState().hasAttachedBody("gripper"))
        return false;
    for (const auto& g : kGoals)
      if (!local->getWorld()->hasObject(g.local_id) || !remote->getWorld()->hasObject(g.remote_id))
        return false;
    return true;
  }

  /// Seconds until both scenes hold everything; negative when they never do.
  double secondsToAgreement()
  {
    const auto t0 = std::chrono::steady_clock::now();
    while (since(t0) < 60.0)
    {
      if (bothHoldEverything())
        return since(t0);
      std::this_thread::sleep_for(20ms);
    }
    return -1.0;
  }

  std::shared_ptr<const MoveJ::Result> moveJ(const std::vector<double>& q)
  {
    MoveJ::Goal goal;
    goal.joint_names = peers_->robot->arm()->jointNames();
    goal.target_positions_rad = q;
    goal.profile = "normal";
    auto handle_future = movej_->async_send_goal(goal);
    if (handle_future.wait_for(60s) != std::future_status::ready)
      return nullptr;
    auto handle = handle_future.get();
    if (!handle)
      return nullptr;
    auto result_future = movej_->async_get_result(handle);
    if (result_future.wait_for(180s) != std::future_status::ready)
      return nullptr;
    return result_future.get().result;
  }

  /// Each goal collides in the node's scene and in move_group's.
  void expectGoalsCollideInBothScenes(const std::string& when)
  {
    SCOPED_TRACE(when);
    const auto local = MoveGroupMasterTestAccess::scene(*master_);
    const auto remote = remoteScene();
    ASSERT_TRUE(local && remote);
    for (const auto& g : kGoals)
    {
      EXPECT_TRUE(colliding(*local, g.q)) << g.what << ": free in the node's scene";
      EXPECT_TRUE(colliding(*remote, g.q)) << g.what << ": free in move_group's scene";
    }
  }

  void expectGripperGoalRefused(const std::string& when)
  {
    SCOPED_TRACE(when);
    const size_t sent_before = peers_->robot->followJointTrajectory()->received().size();
    const auto result = moveJ(kGoals[0].q);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success) << "the gripper was moved into the box";
    EXPECT_FALSE(result->executed);
    EXPECT_NE(result->message.find("target joint state is in collision"), std::string::npos) << result->message;
    EXPECT_EQ(peers_->robot->followJointTrajectory()->received().size(), sent_before);
  }

  std::unique_ptr<work_cell::ArmPeers> peers_;
  std::shared_ptr<zek_sim::SimulatedWorld> world_;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_;
  std::shared_ptr<MoveGroupMaster> master_;
  rclcpp_action::Client<MoveJ>::SharedPtr movej_;
};

TEST_F(MoveGroupRestart, MoveGroupGetsTheNodesSceneBack)
{
  const auto model = peers_->model();
  ASSERT_TRUE(movej_->wait_for_action_server(20s));
  // The scene: the tool, two boxes and the 4 cm box through the node's
  // services, the static object from its parameters, one cloud's octomap.
  auto tool = std::make_shared<UpdateTool::Request>();
  tool->tool_index = 1;
  const auto mounted = peers_->call<UpdateTool>("/zek/update_plan_scene_end_effector", tool, 30s);
  ASSERT_TRUE(mounted);
  ASSERT_EQ(mounted->result, 0) << mounted->message;
  ASSERT_TRUE(addBox("finger_box", 0.04, onFlange(model, kGoals[0].q, kFinger)));
  ASSERT_TRUE(addBox("box_a", 0.1, onFlange(model, kGoals[1].q, kToolBody)));
  ASSERT_TRUE(addBox("box_b", 0.1, onFlange(model, kGoals[2].q, kToolBody)));
  cloud_->publishOnce();
  const double first = secondsToAgreement();
  ASSERT_GE(first, 0.0) << "the scene never reached both scenes";
  {
    // The finger box is in the way of the gripper alone.
    auto bare = remoteScene();
    bare->getCurrentStateNonConst().clearAttachedBodies();
    ASSERT_FALSE(colliding(*bare, kGoals[0].q)) << "link6 itself reaches the 4 cm box";
  }
  expectGoalsCollideInBothScenes("before the restart");

  // move_group dies and comes back empty; it refuses scene updates at first,
  // so that the two scenes disagree for a while.
  peers_->respawnMoveGroup(2s, [](move_group::MoveGroupNode& mg) { mg.scriptSceneUpdates(-1); });
  MoveGroupMasterTestAccess::syncWithMoveGroup(*master_);
  {
    SCOPED_TRACE("move_group back, empty, refusing updates");
    const auto local = MoveGroupMasterTestAccess::scene(*master_);
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->getCurrentState().hasAttachedBody("gripper"))
        << "the node's scene dropped the tool that is on the arm";
    EXPECT_FALSE(remoteScene()->getCurrentState().hasAttachedBody("gripper"));
  }
  expectGripperGoalRefused("while move_group's scene is empty");
  {
    // A move the node plans goes out checked in the node's scene.
    const auto result = moveJ(ready(-0.9));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->success) << result->message;
    const auto debug = nlohmann::json::parse(result->debug_json);
    SCOPED_TRACE(result->debug_json);
    const auto& verify = debug.at("pre_execution_verify");
    EXPECT_EQ(verify.at("enabled"), true) << "sent unchecked while move_group's scene lacked the node's";
    EXPECT_EQ(verify.at("success"), true);
  }

  // move_group takes updates again: it gets everything back.
  peers_->move_group->scriptSceneUpdates(0);
  const double after_refusals = secondsToAgreement();
  ASSERT_GE(after_refusals, 0.0) << "move_group never got the node's scene back";
  expectGoalsCollideInBothScenes("after move_group took updates again");

  // A plain respawn: from move_group serving again to both scenes agreeing.
  peers_->respawnMoveGroup(2s);
  const double after_respawn = secondsToAgreement();
  ASSERT_GE(after_respawn, 0.0) << "move_group never got the node's scene back";
  std::printf("[ figures ] both scenes agree %.3f s after move_group took updates again, %.3f s after a respawn "
              "served\n",
              after_refusals, after_respawn);
  expectGoalsCollideInBothScenes("after a respawn");
  expectGripperGoalRefused("after a respawn");
}
