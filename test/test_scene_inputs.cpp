// The node's scene inputs never wait behind a call to move_group. While a
// tool change, a box ADD or REMOVE or a clear waits for a move_group that
// answers after 2.5 s, after 10 s or never, and while the retry of a static
// object waits for a move_group slow or silent since before the node
// started, a cloud showing a new obstacle reaches the node's scene within
// the bound, and a joint move into the obstacle is refused. A camera whose
// clock runs 2 s ahead is refused however long its image waited before its
// callback ran. All through ROS: the node's services and its
// MoveJWithObstacle action, move_group, the simulated arm, cloud source and
// camera in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <octomap/OcTree.h>

#include "motion_goals.hpp"
#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_collision_manager.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;
using UpdateTool = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;
using Trigger = std_srvs::srv::Trigger;

struct MoveGroupMasterTestAccess
{
  /// The node's own scene, as it plans and checks in it.
  static planning_scene::PlanningScenePtr scene(MoveGroupMaster& node) { return node.monitor_->getPlanningSceneCopy(); }
  static std::shared_ptr<const sensor_msgs::msg::Image> latestDepthImage(MoveGroupMaster& node)
  {
    return node.collision_manager_->getLatestDepthImage();
  }
};

namespace
{
// The arm "ready", turned about its base by `yaw`.
std::vector<double> ready(double yaw)
{
  return { yaw, 0.35, 1.2, 0.0, 1.0, 0.0 };
}

const std::vector<double> kStart = ready(-1.2);
// Inside a new obstacle: the flange with the tool through it.
const Eigen::Vector3d kToolBody(0.0, 0.0, 0.05);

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

double since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A cloud into the node's scene, whatever move_group does: milliseconds on
// a healthy machine; this is the protocol's bound, which holds under load.
constexpr double kCloudBoundSec = 1.0;

/// Whether the scene's octomap object `id` holds an occupied cell within
/// 6 cm of `centre` along each axis.
bool mapHolds(const planning_scene::PlanningScene& scene, const std::string& id, const Eigen::Vector3d& centre)
{
  const auto object = scene.getWorld()->getObject(id);
  if (!object || object->shapes_.empty())
    return false;
  const auto* tree = dynamic_cast<const shapes::OcTree*>(object->shapes_.front().get());
  if (!tree || !tree->octree)
    return false;
  const Eigen::Vector3d c = (object->pose_ * object->shape_poses_.front()).inverse() * centre;
  const double half = 0.06;
  const octomap::point3d lo(float(c.x() - half), float(c.y() - half), float(c.z() - half));
  const octomap::point3d hi(float(c.x() + half), float(c.y() + half), float(c.z() + half));
  for (auto it = tree->octree->begin_leafs_bbx(lo, hi), end = tree->octree->end_leafs_bbx(); it != end; ++it)
    if (tree->octree->isNodeOccupied(*it))
      return true;
  return false;
}

/// How move_group answers scene updates.
struct Lag
{
  std::string name;
  std::function<void(move_group::MoveGroupNode&)> script;
};
const std::vector<Lag> kLags = {
  { "move_group answering after 2.5 s", [](move_group::MoveGroupNode& mg) { mg.scriptSceneUpdates(0, 2500ms); } },
  { "move_group answering after 10 s", [](move_group::MoveGroupNode& mg) { mg.scriptSceneUpdates(0, 10000ms); } },
  { "move_group silent", [](move_group::MoveGroupNode& mg) { mg.scriptUnansweredSceneUpdates(-1); } },
};
}  // namespace

class SceneInputs : public ::testing::Test
{
protected:
  void TearDown() override { stop(); }

  /// The peers, move_group scripted by `before_start` (when given) before
  /// the node starts with `parameters` on top of the defaults.
  void start(const std::vector<rclcpp::Parameter>& parameters = {},
             const std::function<void(move_group::MoveGroupNode&)>& before_start = nullptr)
  {
    peers_ = std::make_unique<work_cell::ArmPeers>("scene_inputs_client", kStart, "/test", 4, false);
    world_ = std::make_shared<zek_sim::SimulatedWorld>();
    // Planning refuses until the scene holds an octomap: a crate out of reach.
    world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(-2.0, -2.0, 0.1)), 0.2, 0.2, 0.2);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 0.0;  // one cloud, when the test sends it
    cloud_ = std::make_shared<zek_sim::ObstacleCloudSource>(world_, cloud);
    zek_sim::DepthCamera::Options camera;
    camera.rate_hz = 0.0;
    camera_ = std::make_shared<zek_sim::DepthCamera>(peers_->robot->arm(), world_, camera);
    peers_->executor->add_node(cloud_);
    peers_->executor->add_node(camera_);
    peers_->spin();
    if (before_start)
      before_start(*peers_->move_group);

    auto overrides = peers_->params;
    overrides.emplace_back("movj_with_obstacle.wait_server_timeout_sec", 5.0);
    overrides.emplace_back("movj_with_obstacle.result_timeout_sec", 60.0);
    overrides.emplace_back("ee_tool_id_map.tool_1", "gripper");
    overrides.emplace_back("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl");
    overrides.emplace_back("ee_tool_id_map.tool_2", "brush");
    overrides.emplace_back("ee_tools.brush.stl_path", "package://nimbulon_zek/meshes/tool_default/brush.stl");
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    overrides.insert(overrides.end(), parameters.begin(), parameters.end());
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    movej_ = rclcpp_action::create_client<MoveJ>(peers_->client, "/zek/movj_with_obstacle_action");
    ASSERT_TRUE(movej_->wait_for_action_server(20s));
    // the octomap planning needs
    cloud_->publishOnce();
    ASSERT_GE(secondsUntil([&] { return localScene()->getWorld()->hasObject("octomap"); }), 0.0);
  }

  void stop()
  {
    movej_.reset();
    if (master_)
      master_->teardown();
    master_.reset();
    peers_.reset();
    cloud_.reset();
    camera_.reset();
    world_.reset();
  }

  /// move_group answers scene updates at once again, held ones too.
  void normalService()
  {
    peers_->move_group->scriptUnansweredSceneUpdates(0);
    peers_->move_group->scriptSceneUpdates(0);
  }

  planning_scene::PlanningScenePtr localScene() { return MoveGroupMasterTestAccess::scene(*master_); }

  /// Seconds until `done`, polled every few milliseconds; negative when it
  /// does not come within a minute.
  static double secondsUntil(const std::function<bool()>& done)
  {
    const auto t0 = std::chrono::steady_clock::now();
    while (since(t0) < 60.0)
    {
      if (done())
        return since(t0);
      std::this_thread::sleep_for(2ms);
    }
    return -1.0;
  }

  bool mountTool(int index)
  {
    auto tool = std::make_shared<UpdateTool::Request>();
    tool->tool_index = index;
    const auto reply = peers_->call<UpdateTool>("/zek/update_plan_scene_end_effector", tool, 60s);
    return reply && reply->result == 0;
  }

  bool box(uint8_t operation, const std::string& id, const Eigen::Vector3d& at = Eigen::Vector3d::Zero())
  {
    auto r = std::make_shared<UpdateBox::Request>();
    r->operation = operation;
    r->id = id;
    r->frame_id = "base_link";
    r->shape = "box";
    r->dimensions = { 0.1, 0.1, 0.1 };
    r->x = at.x();
    r->y = at.y();
    r->z = at.z();
    const auto reply = peers_->call<UpdateBox>("/zek/update_collision_box", r, 60s);
    return reply && reply->success;
  }

  bool clear()
  {
    const auto reply =
        peers_->call<Trigger>("/zek/clear_collision_map", std::make_shared<Trigger::Request>(), 60s);
    return reply && reply->success;
  }

  Trigger::Response::SharedPtr updateCameraOctree()
  {
    return peers_->call<Trigger>("/zek/update_camera_octree", std::make_shared<Trigger::Request>(), 60s);
  }

  /// A new obstacle `id` around the tool at `q` shows in the next cloud: seconds
  /// until the node's scene holds it (checked against the bound), then a
  /// joint move into it is refused and nothing goes to the arm.
  double newObstacleStopsAMoveInto(const std::vector<double>& q, const std::string& id)
  {
    const Eigen::Vector3d obstacle = onFlange(peers_->model(), q, kToolBody);
    // replaces the obstacle of the case before
    world_->addBox(id, Eigen::Isometry3d(Eigen::Translation3d(obstacle)), 0.1, 0.1, 0.1);
    EXPECT_FALSE(mapHolds(*localScene(), "octomap", obstacle)) << "the obstacle is in the map before its cloud";
    cloud_->publishOnce();
    const double latency = secondsUntil([&] { return mapHolds(*localScene(), "octomap", obstacle); });
    EXPECT_GE(latency, 0.0) << "the cloud never reached the node's scene";
    EXPECT_LE(latency, kCloudBoundSec) << "the cloud waited for move_group";
    motion_goals::expectMoveJRefusedInCollision(*movej_, peers_->robot->arm()->jointNames(), q,
                                                *peers_->robot->followJointTrajectory(),
                                                "the arm was moved into the new obstacle");
    return latency;
  }

  std::unique_ptr<work_cell::ArmPeers> peers_;
  std::shared_ptr<zek_sim::SimulatedWorld> world_;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_;
  std::shared_ptr<zek_sim::DepthCamera> camera_;
  std::shared_ptr<MoveGroupMaster> master_;
  rclcpp_action::Client<MoveJ>::SharedPtr movej_;
};

// Each operator call that waits for move_group, with move_group answering
// late or never: a cloud that comes 0.3 s into the call reaches the node's
// scene within the bound, and a joint move into its obstacle is refused.
TEST_F(SceneInputs, CloudsLandWhileCallsWaitForMoveGroup)
{
  start();
  struct Call
  {
    std::string name;
    std::function<bool()> before;  // the call's precondition, with move_group serving normally
    std::function<bool()> run;
    bool asks_move_group;  // waits for an apply_planning_scene answer
  };
  int box_count = 0;
  std::string box_to_remove;
  const std::vector<Call> calls = {
    { "tool change 1 to 2", [&] { return mountTool(1); }, [&] { return mountTool(2); }, true },
    { "box ADD", [] { return true; },
      [&] { return box(UpdateBox::Request::ADD, "far_" + std::to_string(box_count++), Eigen::Vector3d(-2.0, 1.0, 0.5)); },
      true },
    { "box REMOVE",
      [&] {
        box_to_remove = "far_" + std::to_string(box_count++);
        return box(UpdateBox::Request::ADD, box_to_remove, Eigen::Vector3d(-2.0, -1.0, 0.5));
      },
      [&] { return box(UpdateBox::Request::REMOVE, box_to_remove); }, true },
    { "clear", [] { return true; }, [&] { return clear(); }, false },
  };
  double worst = 0.0;
  int row = 0;
  for (const auto& lag : kLags)
  {
    for (const auto& call : calls)
    {
      SCOPED_TRACE(lag.name + ", " + call.name);
      normalService();
      ASSERT_TRUE(call.before()) << "the case could not be set up";
      lag.script(*peers_->move_group);
      const size_t updates_before = peers_->move_group->sceneUpdatesReceived();
      const auto t0 = std::chrono::steady_clock::now();
      auto running = std::async(std::launch::async, call.run);
      if (call.asks_move_group)
      {
        ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesReceived() > updates_before; }), 0.0);
      }
      std::this_thread::sleep_until(t0 + 300ms);
      const bool call_waiting = running.wait_for(0s) != std::future_status::ready;
      // a goal of its own per case, away from the start and from the case
      // before (whose obstacle the map holds until this cloud lands)
      const double latency = newObstacleStopsAMoveInto(ready(0.25 * ((row % 2) * 6 + row / 2)), "new");
      worst = std::max(worst, latency);
      std::printf("[ figures ] %s, %s (call %s when the cloud came): the cloud in the node's scene after %.3f s "
                  "(bound %.1f s)\n",
                  lag.name.c_str(), call.name.c_str(), call_waiting ? "waiting" : "done", latency, kCloudBoundSec);
      running.wait();
      ++row;
    }
  }
  normalService();
  std::printf("[ figures ] slowest cloud while a call waited for move_group: %.3f s\n", worst);
}

// move_group slow or silent since before the node started, with a static
// object configured: the object's retries wait for move_group, and a cloud
// still reaches the node's scene within the bound.
TEST_F(SceneInputs, CloudsLandWhileAStaticObjectWaitsForMoveGroup)
{
  const std::vector<Lag> lags = { kLags[1], kLags[2] };
  for (const auto& lag : lags)
  {
    SCOPED_TRACE(lag.name + " since before start-up");
    start({ rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "post" }),
            rclcpp::Parameter("static_collision_objects.post.frame_id", "base_link"),
            rclcpp::Parameter("static_collision_objects.post.shape", "box"),
            rclcpp::Parameter("static_collision_objects.post.dimensions", std::vector<double>{ 0.1, 0.1, 0.1 }),
            rclcpp::Parameter("static_collision_objects.post.pose.x", -2.0),
            rclcpp::Parameter("static_collision_objects.post.pose.y", 2.0),
            rclcpp::Parameter("static_collision_objects.post.pose.z", 0.5) },
          lag.script);
    // the start-up's own try and at least one retry went to move_group
    const size_t updates = peers_->move_group->sceneUpdatesReceived();
    ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesReceived() >= updates + 1; }), 0.0)
        << "the static object is not retried";
    std::this_thread::sleep_for(300ms);
    const double latency = newObstacleStopsAMoveInto(ready(0.45), "new");
    std::printf("[ figures ] %s since before start-up, static object retried: the cloud in the node's scene after "
                "%.3f s (bound %.1f s)\n",
                lag.name.c_str(), latency, kCloudBoundSec);
    normalService();
    stop();
  }
}

// A camera whose clock runs 2 s ahead: its image is refused however long it
// waited before its callback ran, behind an operator's box call or behind an
// on-demand update of the camera octree that waits for TF.
TEST_F(SceneInputs, ACameraAheadIsRefusedWhateverHeldItsImage)
{
  // A stale image would be refused for its age: the lead must be the reason.
  start({ rclcpp::Parameter("camera_octree.depth_stale_sec", 30.0),
          rclcpp::Parameter("camera_octree.tf_timeout_sec", 3.0) });
  struct Holder
  {
    std::string name;
    std::function<void()> before;  // the case's set-up
    std::function<void()> run;     // what the image waits behind (when it shares a group)
    std::function<void()> after;
  };
  const std::vector<Holder> holders = {
    { "behind a box ADD while move_group answers after 10 s", [] {},
      [&] {
        kLags[1].script(*peers_->move_group);
        box(UpdateBox::Request::ADD, "held", Eigen::Vector3d(-2.0, 1.0, 0.5));
      },
      [&] { normalService(); } },
    { "behind an on-demand update that waits 3 s for TF",
      // TF stops at the last joint state: the update waits for TF to reach
      // its image's stamp
      [&] { peers_->robot->jointStates()->freeze(); },
      [&] { updateCameraOctree(); },
      [&] { peers_->robot->jointStates()->thaw(); } },
  };
  for (const auto& holder : holders)
  {
    SCOPED_TRACE(holder.name);
    camera_->setClockOffset(0.0);
    holder.before();
    // an image in step, for an on-demand update to take
    const rclcpp::Time in_step = camera_->publishOnce();
    ASSERT_GE(secondsUntil([&] {
                const auto image = MoveGroupMasterTestAccess::latestDepthImage(*master_);
                return image && rclcpp::Time(image->header.stamp, RCL_ROS_TIME) == in_step;
              }),
              0.0);
    const auto t0 = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, holder.run);
    std::this_thread::sleep_until(t0 + 300ms);
    camera_->setClockOffset(2.0);
    const rclcpp::Time ahead = camera_->publishOnce();
    camera_->setClockOffset(0.0);
    running.wait();
    holder.after();
    ASSERT_GE(secondsUntil([&] {
                const auto image = MoveGroupMasterTestAccess::latestDepthImage(*master_);
                return image && rclcpp::Time(image->header.stamp, RCL_ROS_TIME) == ahead;
              }),
              0.0)
        << "the image never reached the node";
    // past its stamp, TF can place it: only its lead on arrival refuses it
    ASSERT_GE(secondsUntil([&] { return master_->now() > ahead + rclcpp::Duration(100ms); }), 0.0);
    const auto answer = updateCameraOctree();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success) << answer->message;
    EXPECT_NE(answer->message.find("stamped ahead"), std::string::npos) << answer->message;
    std::printf("[ figures ] camera 2 s ahead, image %s: %s\n", holder.name.c_str(), answer->message.c_str());
  }
}
