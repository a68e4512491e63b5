// A move_group that restarts (destroyed and created again empty, as a launch
// respawns it) gets the node's scene back: the tool on the arm, two boxes, a
// static object and a cloud's octomap are in both scenes again, and a goal
// inside each collides in both. Meanwhile the node's own scene keeps the tool
// that move_group lost, so a joint move that would put the gripper into a
// box is refused, and a move the node plans is checked in the node's scene
// before it is sent. A move_group that is slow, silent or refuses holds none
// of the node's own scene up: a cloud lands in it as fast as ever, a refused
// octomap reaches move_group, a slow one is sent each map once and the
// newest soon, a map lost in a crash or never answered goes again, tool
// changes leave plans free and end with one tool in both scenes. All through ROS:
// the node's services and its MoveJWithObstacle action, move_group and the
// simulated arm in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <nlohmann/json.hpp>
#include <octomap/OcTree.h>

#include "octomap_probe.hpp"
#include "motion_goals.hpp"
#include "arm_scene.hpp"
#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_collision_manager.hpp"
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
  /// Whether a joint move would now take move_group's scene to hold the node's.
  static bool scenesAgree(MoveGroupMaster& node)
  {
    return node.collision_manager_->scenesAgree(node.movj_defaults_.scene_agreement_max_age_sec);
  }
  static double sceneAgreementMaxAgeSec(MoveGroupMaster& node)
  {
    return node.movj_defaults_.scene_agreement_max_age_sec;
  }
  static std::size_t unansweredLooks(MoveGroupMaster& node) { return node.collision_manager_->unansweredLooks(); }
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

// From move_group serving again after a restart to both scenes holding the
// same: one look period (0.5 s), the look, one resend of the objects and
// one of the octomap, each answered in milliseconds; doubled for a loaded machine.
constexpr double kAgreementBoundSec = 1.5;
// The same when the old move_group took a look with it (one on its way as
// it went down, which a loaded machine's slow looks make likely): that
// look's wait (5 s) and the looks' pause after it (5 s) come first.
constexpr double kAgreementAfterALostLookSec = kAgreementBoundSec + 5.0 + 5.0;
// A cloud into the node's scene, whatever move_group does: milliseconds when
// move_group is healthy; this is the bound under load.
constexpr double kCloudBoundSec = 1.0;
// A refused octomap update reaches move_group within one retry pause (0.5 s)
// and its answer; the bound allows for load.
constexpr double kRefusedOctomapBoundSec = 2.0;
// From a move_group that crashed holding an octomap update serving again to
// it holding that map: the sender sees the service gone (a 50 ms poll),
// pauses 0.5 s and sends the map again, answered in milliseconds; generous
// for a loaded machine, and far below the 30 s after which the node gives
// up on an answer.
constexpr double kLostMapBoundSec = 8.0;
// An octomap update left unanswered while move_group's service stays up goes
// again once the node gives up on it (30 s after it went), and after the
// retry pause (0.5 s); not before.
constexpr double kNotResentBeforeSec = 20.0;
constexpr double kResentByGiveUpSec = 45.0;
// From the node holding its newest map to that map going to a slow
// move_group: at most one answer (1 s) or the node's wait for it (5 s) and
// the send; generous for a loaded machine, and far below the 30 s give-up.
constexpr double kNewestMapBoundSec = 12.0;
// A scene copy and robot state, as a plan starts, while a tool change waits
// for move_group's answers.
constexpr double kPlanStartBoundSec = 0.5;
// From the tool change's answer to both scenes holding the same tool: one
// look period, the look and the removal of a late-landed tool body.
constexpr double kOneToolBoundSec = 2.0;

std::set<std::string> attachedIn(const planning_scene::PlanningScene& scene)
{
  std::vector<const moveit::core::AttachedBody*> bodies;
  scene.getCurrentState().getAttachedBodies(bodies);
  std::set<std::string> out;
  for (const auto* b : bodies)
    out.insert(b->getName());
  return out;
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
    overrides.emplace_back("ee_tool_id_map.tool_2", "brush");
    overrides.emplace_back("ee_tools.brush.stl_path", "package://nimbulon_zek/meshes/tool_default/brush.stl");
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

  /// move_group's octomap holds a cell at `at`.
  bool remoteMapHolds(const Eigen::Vector3d& at)
  {
    return octomapHolds(*remoteScene(), planning_scene::PlanningScene::OCTOMAP_NS, at);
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

  /// Seconds until `done`, polled every few milliseconds; negative when it
  /// does not come within a minute.
  static double secondsUntil(const std::function<bool()>& done)
  {
    const auto t0 = std::chrono::steady_clock::now();
    while (since(t0) < 60.0)
    {
      if (done())
        return since(t0);
      std::this_thread::sleep_for(5ms);
    }
    return -1.0;
  }

  /// Seconds until both scenes hold everything; negative when they never do.
  double secondsToAgreement()
  {
    return secondsUntil([&] { return bothHoldEverything(); });
  }

  bool mountTool(int index)
  {
    auto tool = std::make_shared<UpdateTool::Request>();
    tool->tool_index = index;
    const auto reply = peers_->call<UpdateTool>("/zek/update_plan_scene_end_effector", tool, 60s);
    return reply && reply->result == 0;
  }

  std::shared_ptr<const MoveJ::Result> moveJ(const std::vector<double>& q)
  {
    return motion_goals::runMoveJ(*movej_, peers_->robot->arm()->jointNames(), q);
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
    motion_goals::expectMoveJRefusedInCollision(*movej_, peers_->robot->arm()->jointNames(), kGoals[0].q,
                                                *peers_->robot->followJointTrajectory(),
                                                "the gripper was moved into the box");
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

  // A plain respawn: from move_group serving again to both scenes agreeing,
  // within the look's own bound, each of three times.
  double after_respawn = 0.0;
  for (int i = 0; i < 3; ++i)
  {
    const std::size_t unanswered = MoveGroupMasterTestAccess::unansweredLooks(*master_);
    peers_->respawnMoveGroup(500ms);
    const double t = secondsToAgreement();
    ASSERT_GE(t, 0.0) << "move_group never got the node's scene back";
    if (MoveGroupMasterTestAccess::unansweredLooks(*master_) > unanswered)
    {
      EXPECT_LE(t, kAgreementAfterALostLookSec) << "respawn " << i << ", a look lost with the old move_group";
      std::printf("[ figures ] respawn %d took a look with it: both scenes agree %.3f s after move_group served "
                  "(bound %.1f s)\n",
                  i, t, kAgreementAfterALostLookSec);
      continue;
    }
    EXPECT_LE(t, kAgreementBoundSec) << "respawn " << i;
    after_respawn = std::max(after_respawn, t);
  }
  std::printf("[ figures ] both scenes agree %.3f s after move_group took updates again, at most %.3f s after a "
              "respawn served (bound %.1f s)\n",
              after_refusals, after_respawn, kAgreementBoundSec);
  expectGoalsCollideInBothScenes("after a respawn");
  expectGripperGoalRefused("after a respawn");
}

// A move_group that answers the node's looks at its scene late (after 4 s,
// within the looks' wait) or never (busy, or dead and back empty while a
// look waited on it) is not taken to hold the node's scene: the moves the
// node plans meanwhile are checked in its own scene before they go.
TEST_F(MoveGroupRestart, MovesAreCheckedWhileMoveGroupLeavesTheLooksUnanswered)
{
  ASSERT_TRUE(movej_->wait_for_action_server(20s));
  // The node plans only once a cloud's octomap is in its scene.
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::scene(*master_)->getWorld()->hasObject("octomap"); }),
            0.0)
      << "the cloud never reached the node's scene";
  struct Case
  {
    std::string name;
    std::chrono::milliseconds answer_after;
    double yaw;  // where the move goes
  };
  const std::vector<Case> cases = {
    { "looks answered after 4 s", 4s, -0.9 },
    { "looks never answered", 1h, -1.2 },
  };
  struct Restore
  {
    move_group::MoveGroupNode* mg;
    ~Restore() { mg->scriptAttachedObjectQueries(0, 0ms); }
  } restore{ peers_->move_group.get() };
  const double max_age = MoveGroupMasterTestAccess::sceneAgreementMaxAgeSec(*master_);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    peers_->move_group->scriptAttachedObjectQueries(0, 0ms);
    ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::scenesAgree(*master_); }), 0.0)
        << "the scenes never agreed";
    peers_->move_group->scriptAttachedObjectQueries(-1, c.answer_after);
    // Every look sent from here on is answered after 4 s or never, so once
    // the newest look sent before is older than the limit, no look vouches
    // for move_group's scene.
    std::this_thread::sleep_for(std::chrono::duration<double>(max_age));
    EXPECT_FALSE(MoveGroupMasterTestAccess::scenesAgree(*master_))
        << "move_group's scene is taken to hold the node's on a look older than " << max_age << " s";

    const auto result = moveJ(ready(c.yaw));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->success) << result->message;
    const auto debug = nlohmann::json::parse(result->debug_json);
    SCOPED_TRACE(result->debug_json);
    const auto& verify = debug.at("pre_execution_verify");
    EXPECT_EQ(verify.at("enabled"), true) << "sent unchecked while no look saw move_group's scene";
    EXPECT_EQ(verify.value("reason", ""),
              "checked in the node's scene: no recent look saw move_group's scene holding the node's");
  }
}

// move_group restarts with eight things to be given again (the tool, six
// boxes, the static object) and answers at once, after 2.5 s, or never;
// meanwhile a cloud shows a new obstacle. The cloud lands in the node's scene
// as fast as ever, and a joint move into the obstacle is refused.
TEST_F(MoveGroupRestart, CloudsLandWhileMoveGroupLags)
{
  ASSERT_TRUE(movej_->wait_for_action_server(20s));
  ASSERT_TRUE(mountTool(1));
  std::vector<std::string> ids = { "post" };
  for (int i = 0; i < 6; ++i)
  {
    ids.push_back("far_" + std::to_string(i));
    ASSERT_TRUE(addBox(ids.back(), 0.1, Eigen::Vector3d(-2.5, -1.5 + 0.6 * i, 0.5)));
  }
  const auto moveGroupHoldsAll = [&] {
    const auto remote = remoteScene();
    if (!remote->getCurrentState().hasAttachedBody("gripper") ||
        !remote->getWorld()->hasObject(planning_scene::PlanningScene::OCTOMAP_NS))
      return false;
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return remote->getWorld()->hasObject(id); });
  };
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil(moveGroupHoldsAll), 0.0);

  struct Lag
  {
    std::string name;
    std::function<void(move_group::MoveGroupNode&)> script;
  };
  const std::vector<Lag> lags = {
    { "answering at once", nullptr },
    { "answering after 2.5 s", [](move_group::MoveGroupNode& mg) { mg.scriptSceneUpdates(0, 2500ms); } },
    { "silent", [](move_group::MoveGroupNode& mg) { mg.scriptUnansweredSceneUpdates(-1); } },
  };
  const std::vector<double> yaws = { 0.45, 1.35, 2.25 };
  const auto model = peers_->model();
  for (std::size_t i = 0; i < lags.size(); ++i)
  {
    SCOPED_TRACE(lags[i].name);
    const auto q = ready(yaws[i]);
    const Eigen::Vector3d obstacle = onFlange(model, q, kToolBody);
    peers_->respawnMoveGroup(500ms, lags[i].script);
    // The node is giving move_group its scene back when the cloud comes.
    ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesReceived() >= 1; }), 0.0);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = obstacle;
    world_->addBox("new_" + std::to_string(i), pose, 0.1, 0.1, 0.1);
    cloud_->publishOnce();
    const double latency =
        secondsUntil([&] { return octomapHolds(*MoveGroupMasterTestAccess::scene(*master_), "octomap", obstacle); });
    ASSERT_GE(latency, 0.0) << "the cloud never reached the node's scene";
    EXPECT_LE(latency, kCloudBoundSec);
    std::printf("[ figures ] move_group restarted, %s: the cloud in the node's scene after %.3f s (bound %.1f s)\n",
                lags[i].name.c_str(), latency, kCloudBoundSec);

    motion_goals::expectMoveJRefusedInCollision(*movej_, peers_->robot->arm()->jointNames(), q,
                                                *peers_->robot->followJointTrajectory(),
                                                "the arm was moved into the new obstacle");
  }
}

// move_group refuses one octomap update: it gets it all the same, and the
// map it held before does not stand. A refusal that comes while a newer map
// waits to be sent leaves that newer one to go, not the refused one; with
// the look held off (move_group too busy to show its scene), nothing but
// the sender's own order puts it right.
TEST_F(MoveGroupRestart, RefusedOctomapUpdateReachesMoveGroup)
{
  const auto model = peers_->model();
  const Eigen::Vector3d crate = onFlange(model, kGoals[4].q, kToolBody);
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return remoteMapHolds(crate); }), 0.0);
  struct Case
  {
    std::string name;
    double refused_yaw;  // where the refused map's obstacle stands
    bool newer_map;      // a newer map (its obstacle elsewhere) waits while move_group holds the refusal back
  };
  const std::vector<Case> cases = {
    { "refused at once", 0.45, false },
    { "refused once a newer map waits, the look held off", 1.35, true },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d refused_at = onFlange(model, ready(c.refused_yaw), kToolBody);
    const Eigen::Vector3d newer_at = onFlange(model, ready(c.refused_yaw + 0.9), kToolBody);
    const Eigen::Vector3d expected_at = c.newer_map ? newer_at : refused_at;
    ASSERT_FALSE(remoteMapHolds(refused_at));
    ASSERT_FALSE(remoteMapHolds(newer_at));
    if (c.newer_map)
    {
      // The node's looks wait 5 s each for an answer, then pause 5 s.
      peers_->move_group->scriptSceneQueries(2, 60s);
      peers_->move_group->scriptSceneUpdates(1, 60s);
    }
    else
    {
      peers_->move_group->scriptSceneUpdates(1);
    }
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = refused_at;
    world_->addBox("refused", pose, 0.1, 0.1, 0.1);
    const size_t updates_before = peers_->move_group->sceneUpdatesReceived();
    const size_t handled_before = peers_->move_group->sceneUpdatesHandled();
    cloud_->publishOnce();
    if (c.newer_map)
    {
      // The refused map is held in move_group while the newer one comes.
      ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesReceived() > updates_before; }), 0.0);
      world_->remove("refused");
      pose.translation() = newer_at;
      world_->addBox("newer", pose, 0.1, 0.1, 0.1);
      cloud_->publishOnce();
      ASSERT_GE(secondsUntil([&] {
                  return octomapHolds(*MoveGroupMasterTestAccess::scene(*master_), "octomap", newer_at);
                }),
                0.0);
      // move_group answers: the held map is refused (a new script ends the hold).
      peers_->move_group->scriptSceneUpdates(0);
    }
    ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesHandled() > handled_before; }), 0.0);
    const double t = secondsUntil([&] { return remoteMapHolds(expected_at); });
    ASSERT_GE(t, 0.0) << "move_group never got the node's newest octomap";
    EXPECT_LE(t, kRefusedOctomapBoundSec);
    EXPECT_GE(peers_->move_group->sceneUpdatesReceived(), updates_before + 2) << "the map was not refused at first";
    EXPECT_TRUE(remoteMapHolds(crate));
    if (c.newer_map)
    {
      // The refused map does not come back over the newer one.
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(remoteMapHolds(newer_at));
      EXPECT_FALSE(remoteMapHolds(refused_at)) << "the older, refused map was sent again over the newer one";
    }
    world_->remove("refused");
    world_->remove("newer");
    peers_->move_group->scriptSceneQueries(0, 0ms);
    std::printf("[ figures ] %s: the node's newest octomap reached move_group %.3f s after the refusal (bound %.1f "
                "s)\n",
                c.name.c_str(), t, kRefusedOctomapBoundSec);
  }
}

// move_group takes far longer than the node's 5 s wait to apply an octomap.
// While it is up, the map it has not answered is not sent again: each copy
// would wait in its queue ahead of any newer map. A newer map goes all the
// same, and is what move_group ends up holding; a restart, which loses what
// move_group was given, has the map sent to the new one.
TEST_F(MoveGroupRestart, ASlowMoveGroupIsSentEachMapOnce)
{
  const auto model = peers_->model();
  const auto received = [&] { return peers_->move_group->sceneUpdatesReceived(); };
  // A cloud that shows one box, at `at`; true once move_group received an
  // update after it (`before`: the count of updates it had received).
  const auto showOnly = [&](const std::string& id, const Eigen::Vector3d& at, std::size_t& before) {
    for (const auto* old : { "first", "second", "third" })
      world_->remove(old);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = at;
    world_->addBox(id, pose, 0.1, 0.1, 0.1);
    before = received();
    cloud_->publishOnce();
    return secondsUntil([&] { return received() > before; }) >= 0.0;
  };
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return remoteMapHolds(onFlange(model, kGoals[4].q, kToolBody)); }), 0.0);

  // Every update is applied and answered a minute after it arrives.
  peers_->move_group->scriptSceneUpdates(0, 60s);
  const Eigen::Vector3d first_at = onFlange(model, ready(0.45), kToolBody);
  std::size_t before = 0;
  ASSERT_TRUE(showOnly("first", first_at, before));
  // Three of the node's 5 s waits, each with its 0.5 s retry pause.
  std::this_thread::sleep_for(17s);
  const std::size_t first_sent = received() - before;
  EXPECT_EQ(first_sent, 1u) << "the map move_group had not answered yet was sent to it again";

  const Eigen::Vector3d second_at = onFlange(model, ready(1.35), kToolBody);
  ASSERT_TRUE(showOnly("second", second_at, before)) << "the newer map was held back";
  // move_group catches up (a new script ends the hold): it holds the newer map.
  peers_->move_group->scriptSceneUpdates(0);
  ASSERT_GE(secondsUntil([&] { return remoteMapHolds(second_at); }), 0.0) << "move_group never got the newer map";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(remoteMapHolds(second_at));
  EXPECT_FALSE(remoteMapHolds(first_at)) << "the older map came back over the newer one";

  // move_group restarts while it holds the next map unanswered.
  peers_->move_group->scriptSceneUpdates(0, 60s);
  const Eigen::Vector3d third_at = onFlange(model, ready(2.25), kToolBody);
  ASSERT_TRUE(showOnly("third", third_at, before));
  peers_->respawnMoveGroup(500ms);
  const double t = secondsUntil([&] { return remoteMapHolds(third_at); });
  EXPECT_GE(t, 0.0) << "the map the old move_group lost never reached the new one";
  std::printf("[ figures ] slow move_group: the first map went %zu time(s) in 17 s; after a restart the map lost "
              "with the old move_group reached the new one in %.3f s\n",
              first_sent, t);
}

// move_group crashes while it holds an octomap update: the update goes with
// it, never answered. The node sends the map again to the move_group that
// comes back, within seconds and with no newer cloud: its sender sees the
// service go away rather than wait for an answer that cannot come.
TEST_F(MoveGroupRestart, AnOctomapLostInACrashReachesTheNextMoveGroup)
{
  const auto model = peers_->model();
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return remoteMapHolds(onFlange(model, kGoals[4].q, kToolBody)); }), 0.0);

  // Every update is held a minute; the next map waits in move_group, which then crashes.
  peers_->move_group->scriptSceneUpdates(0, 60s);
  const Eigen::Vector3d lost_at = onFlange(model, ready(0.45), kToolBody);
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation() = lost_at;
  world_->addBox("lost", pose, 0.1, 0.1, 0.1);
  const std::size_t before = peers_->move_group->octomapUpdatesReceived();
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return peers_->move_group->octomapUpdatesReceived() > before; }), 0.0)
      << "the map never reached move_group";
  peers_->move_group->loseSceneUpdates();
  peers_->respawnMoveGroup(500ms);
  const double t = secondsUntil([&] { return remoteMapHolds(lost_at); });
  ASSERT_GE(t, 0.0) << "the map lost in the crash never reached the new move_group";
  EXPECT_LE(t, kLostMapBoundSec);
  std::printf("[ figures ] the map lost in move_group's crash reached the new one %.3f s after it served (bound "
              "%.1f s)\n",
              t, kLostMapBoundSec);
}

// A move_group that takes an octomap update and never answers it while it
// stays in the graph (hung, or crashed and not yet gone from it): the map is
// sent once more when the node gives up on the answer, 30 s after it went,
// and not before.
TEST_F(MoveGroupRestart, AMapMoveGroupNeverAnswersIsSentOnceMoreAfterTheGiveUp)
{
  const auto model = peers_->model();
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return remoteMapHolds(onFlange(model, kGoals[4].q, kToolBody)); }), 0.0);
  auto& mg = *peers_->move_group;
  mg.loseSceneUpdates();
  const std::size_t before = mg.octomapUpdatesReceived();
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return mg.octomapUpdatesReceived() > before; }), 0.0) << "the map never went";
  const auto first = std::chrono::steady_clock::now();
  const double again = secondsUntil([&] { return mg.octomapUpdatesReceived() > before + 1; });
  const double gap = again < 0.0 ? again : since(first);
  ASSERT_GE(gap, 0.0) << "the unanswered map was never sent again";
  EXPECT_GE(gap, kNotResentBeforeSec) << "the map went again while move_group's service was up, before the give-up";
  EXPECT_LE(gap, kResentByGiveUpSec);
  std::printf("[ figures ] a map move_group never answered went again after %.3f s (expected %.1f-%.1f s)\n", gap,
              kNotResentBeforeSec, kResentByGiveUpSec);
}

// move_group applies and answers each octomap update 1 s or a minute after
// it arrives while clouds stream at 10 Hz: it is sent one map at a time (a
// map it has not answered within the node's 5 s wait is abandoned only for
// a newer one), so it receives at most one update a second, or one per 5 s;
// and once the stream ends, the newest map reaches it within seconds, not
// when the node gives up on an unanswered one (30 s).
TEST_F(MoveGroupRestart, ASlowMoveGroupGetsTheNewestMapSoonAndOneAtATime)
{
  const auto model = peers_->model();
  cloud_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return remoteMapHolds(onFlange(model, kGoals[4].q, kToolBody)); }), 0.0);
  struct Case
  {
    std::string name;
    std::chrono::milliseconds answer_after;
    double stream_sec;
    // The least time between two updates the node may send: move_group's
    // answer, or the node's wait for it when a newer map waits.
    double min_gap_sec;
    double yaw;  // where the last cloud's obstacle stands
  };
  // The minute-long case comes last: each update it holds takes one of
  // move_group's executor threads until the end.
  const std::vector<Case> cases = {
    { "answering after 1 s", 1s, 10.0, 1.0, 0.45 },
    { "answering after a minute", 60s, 8.0, 5.0, 1.35 },
  };
  auto& mg = *peers_->move_group;
  struct Restore
  {
    move_group::MoveGroupNode* mg;
    ~Restore() { mg->scriptSceneUpdates(0); }
  } restore{ &mg };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    mg.scriptSceneUpdates(0, c.answer_after);
    const std::size_t before = mg.octomapUpdatesReceived();
    const auto t0 = std::chrono::steady_clock::now();
    while (since(t0) < c.stream_sec)
    {
      cloud_->publishOnce();
      std::this_thread::sleep_for(100ms);
    }
    // The last cloud shows an obstacle none before it did.
    const Eigen::Vector3d last_at = onFlange(model, ready(c.yaw), kToolBody);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = last_at;
    world_->addBox("last_" + std::to_string(c.yaw), pose, 0.1, 0.1, 0.1);
    cloud_->publishOnce();
    const double streamed = since(t0);
    const std::size_t during = mg.octomapUpdatesReceived() - before;
    ASSERT_GE(secondsUntil([&] { return octomapHolds(*MoveGroupMasterTestAccess::scene(*master_), "octomap", last_at); }),
              0.0)
        << "the last cloud never reached the node's scene";
    // It may have gone already: move_group had answered the one before.
    const double newest = secondsUntil([&] { return octomapHolds(mg.lastOctomapReceived(), last_at); });
    EXPECT_GE(newest, 0.0) << "the newest map never went to move_group";
    EXPECT_LE(newest, kNewestMapBoundSec) << "the newest map waited for an older one's answer";
    EXPECT_LE(static_cast<double>(during), streamed / c.min_gap_sec + 2.0)
        << "maps went to move_group before it answered the one before";
    if (c.answer_after < 5s)
    {
      const double applied = secondsUntil([&] { return remoteMapHolds(last_at); });
      EXPECT_GE(applied, 0.0) << "move_group never held the newest map";
      EXPECT_LE(applied, kNewestMapBoundSec);
    }
    std::printf("[ figures ] move_group %s, clouds at 10 Hz: %zu updates in %.1f s (at most %.1f); the newest map "
                "went %.3f s after the node held it (bound %.1f s)\n",
                c.name.c_str(), during, streamed, streamed / c.min_gap_sec + 2.0, newest, kNewestMapBoundSec);
  }
}

// A tool change while move_group answers after 2.5 s, or never: plans start
// meanwhile as fast as ever, and soon after the change's answer both scenes
// hold one and the same tool (none, when the attach went unanswered).
TEST_F(MoveGroupRestart, ToolChangesLeavePlansFreeAndEndOnOneTool)
{
  struct Lag
  {
    std::string name;
    std::function<void()> script;
  };
  const std::vector<Lag> lags = {
    { "answering after 2.5 s", [&] { peers_->move_group->scriptSceneUpdates(0, 2500ms); } },
    { "silent", [&] { peers_->move_group->scriptUnansweredSceneUpdates(-1); } },
  };
  for (const auto& lag : lags)
  {
    SCOPED_TRACE(lag.name);
    ASSERT_TRUE(mountTool(1));
    ASSERT_GE(secondsUntil([&] { return attachedIn(*remoteScene()) == std::set<std::string>{ "gripper" }; }), 0.0);
    lag.script();
    const size_t updates_before = peers_->move_group->sceneUpdatesReceived();
    auto change = std::async(std::launch::async, [&] { return mountTool(2); });
    ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesReceived() > updates_before; }), 0.0);
    // Plans start while the change waits for move_group.
    double worst = 0.0;
    int plans = 0;
    while (change.wait_for(0s) != std::future_status::ready)
    {
      const auto t0 = std::chrono::steady_clock::now();
      MoveGroupMasterTestAccess::syncWithMoveGroup(*master_);
      ASSERT_TRUE(MoveGroupMasterTestAccess::scene(*master_));
      worst = std::max(worst, since(t0));
      ++plans;
      std::this_thread::sleep_for(100ms);
    }
    const bool changed = change.get();
    EXPECT_GE(plans, 3);
    EXPECT_LE(worst, kPlanStartBoundSec) << "a plan waited for the tool change";
    // Both scenes end with one tool, the one the answer names.
    const std::set<std::string> expected = changed ? std::set<std::string>{ "brush" } : std::set<std::string>{};
    const double agree = secondsUntil([&] {
      MoveGroupMasterTestAccess::syncWithMoveGroup(*master_);
      return attachedIn(*remoteScene()) == expected && attachedIn(*MoveGroupMasterTestAccess::scene(*master_)) == expected &&
             !remoteScene()->getWorld()->hasObject("gripper") && !remoteScene()->getWorld()->hasObject("brush");
    });
    EXPECT_GE(agree, 0.0) << "the scenes never agreed on one tool";
    EXPECT_LE(agree, kOneToolBoundSec);
    std::printf("[ figures ] tool change, move_group %s (%s): %d plan starts, the slowest %.3f s (bound %.1f s); "
                "one tool in both scenes %.3f s after the answer (bound %.1f s)\n",
                lag.name.c_str(), changed ? "changed" : "rejected", plans, worst, kPlanStartBoundSec, agree,
                kOneToolBoundSec);
    peers_->move_group->scriptUnansweredSceneUpdates(0);
    peers_->move_group->scriptSceneUpdates(0);
  }
}
