// The collision manager against move_group and the simulated sensors:
// collision boxes (validation, both scenes, scripted move_group failures),
// static objects, point-cloud and camera octomaps, clear-collision-map and
// the end-effector tool; the octree insertion against octomap's own updates.
#include <cmath>
#include <fstream>
#include <random>

#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <sensor_msgs/point_cloud2_iterator.hpp>

#include <gtest/gtest.h>

#include "octree_hits.hpp"
#include "scene_environment.hpp"

using namespace scene_test;

class SceneFixture : public ::testing::Test, public SceneEnvironment
{
protected:
  void TearDown() override { stop(); }
};
using UpdateCollisionBox = MoveGroupCollisionManager::UpdateCollisionBox;
using ArmUpdatePlanSceneEndEffector = MoveGroupCollisionManager::ArmUpdatePlanSceneEndEffector;

namespace
{
std::shared_ptr<UpdateCollisionBox::Request> boxRequest(uint8_t op, const std::string& id, const std::string& shape,
                                                        std::vector<double> dims, double x = 0.5, double y = 0.0,
                                                        double z = 0.3)
{
  auto r = std::make_shared<UpdateCollisionBox::Request>();
  r->operation = op;
  r->id = id;
  r->shape = shape;
  r->dimensions = std::move(dims);
  r->x = x;
  r->y = y;
  r->z = z;
  return r;
}

std::shared_ptr<UpdateCollisionBox::Response> callBox(MoveGroupCollisionManager& m,
                                                      std::shared_ptr<UpdateCollisionBox::Request> req)
{
  auto res = std::make_shared<UpdateCollisionBox::Response>();
  m._callbackUpdateCollisionBox(req, res);
  return res;
}

std::shared_ptr<std_srvs::srv::Trigger::Response> forceCamera(MoveGroupCollisionManager& m)
{
  auto res = std::make_shared<std_srvs::srv::Trigger::Response>();
  m._callbackUpdateCameraOctree(std::make_shared<std_srvs::srv::Trigger::Request>(), res);
  return res;
}

std::shared_ptr<ArmUpdatePlanSceneEndEffector::Response> changeTool(MoveGroupCollisionManager& m, int index)
{
  auto req = std::make_shared<ArmUpdatePlanSceneEndEffector::Request>();
  req->tool_index = index;
  auto res = std::make_shared<ArmUpdatePlanSceneEndEffector::Response>();
  m._callbackUpdateEndEffectorTool(req, res);
  return res;
}

Eigen::Isometry3d at(double x, double y, double z)
{
  Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
  p.translation() = Eigen::Vector3d(x, y, z);
  return p;
}

std::size_t occupiedLeaves(const octomap::OcTree& tree)
{
  std::size_t n = 0;
  for (auto it = tree.begin_leafs(); it != tree.end_leafs(); ++it)
    n += tree.isNodeOccupied(*it) ? 1 : 0;
  return n;
}
}  // namespace

class CollisionManagerTest : public SceneFixture
{
};

TEST_F(CollisionManagerTest, ValidatesBoxRequestsInOrder)
{
  start();
  struct Case
  {
    const char* what;
    std::shared_ptr<UpdateCollisionBox::Request> request;
    std::string message;
  };
  auto with_op = [](uint8_t op, const std::string& id) { return boxRequest(op, id, "box", { 0.1, 0.1, 0.1 }); };
  const std::vector<Case> cases = {
    { "empty id first, even with a bad operation", with_op(2, ""), "id must not be empty" },
    { "unknown operation", with_op(7, "a"), "unknown operation (use ADD=0 or REMOVE=1)" },
    { "unknown shape", boxRequest(0, "a", "Box", { 0.1, 0.1, 0.1 }), "unknown shape 'Box' (use box/sphere/cylinder)" },
    { "box short", boxRequest(0, "a", "box", { 0.1, 0.1 }), "box requires dimensions [sx, sy, sz]" },
    { "sphere short", boxRequest(0, "a", "sphere", {}), "sphere requires dimensions [radius]" },
    { "cylinder short", boxRequest(0, "a", "cylinder", { 0.3 }), "cylinder requires dimensions [height, radius]" },
    { "negative size", boxRequest(0, "a", "box", { 0.1, -0.1, 0.1 }), "dimensions must be finite and positive" },
    { "NaN size", boxRequest(0, "a", "sphere", { std::nan("") }), "dimensions must be finite and positive" },
    { "zero size", boxRequest(0, "a", "cylinder", { 0.0, 0.1 }), "dimensions must be finite and positive" },
    { "NaN position", boxRequest(0, "a", "box", { 0.1, 0.1, 0.1 }, std::nan("")), "pose must be finite" },
  };
  const auto updates_before = move_group_->sceneUpdatesReceived();
  for (const auto& c : cases)
  {
    const auto res = callBox(*manager_, c.request);
    EXPECT_FALSE(res->success) << c.what;
    EXPECT_EQ(res->message, c.message) << c.what;
  }
  EXPECT_FALSE(localHasObject("a"));
  EXPECT_EQ(move_group_->sceneUpdatesReceived(), updates_before) << "a refused request reached move_group";
}

TEST_F(CollisionManagerTest, AddsAndRemovesObjectsInBothScenes)
{
  start();
  auto add = boxRequest(0, "crate", "box", { 0.2, 0.3, 0.4 }, 0.5, -0.25, 0.125);
  add->yaw = M_PI / 2;
  auto res = callBox(*manager_, add);
  EXPECT_TRUE(res->success);
  EXPECT_EQ(res->message, "ADD id=crate shape=box pos=(0.500000,-0.250000,0.125000) local=ok move_group=ok");
  EXPECT_TRUE(localHasObject("crate"));
  EXPECT_TRUE(remoteHasObject("crate"));
  {
    // the pose enters the local world as given (yaw turns it about z)
    std::shared_lock<std::shared_mutex> lock(planning_scene_mutex_);
    const auto obj = psm_->getPlanningScene()->getWorld()->getObject("crate");
    ASSERT_TRUE(obj);
    EXPECT_TRUE(obj->pose_.translation().isApprox(Eigen::Vector3d(0.5, -0.25, 0.125)));
    EXPECT_TRUE(obj->pose_.rotation().isApprox(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix()));
  }
  // sphere with extra values and a cylinder
  EXPECT_TRUE(callBox(*manager_, boxRequest(0, "ball", "sphere", { 0.1, 5, 7 }))->success);
  EXPECT_TRUE(callBox(*manager_, boxRequest(0, "pipe", "cylinder", { 0.4, 0.05 }))->success);

  res = callBox(*manager_, boxRequest(1, "crate", "", {}));
  EXPECT_TRUE(res->success);
  EXPECT_EQ(res->message, "REMOVE id=crate local=removed move_group=ok");
  EXPECT_FALSE(localHasObject("crate"));
  EXPECT_FALSE(remoteHasObject("crate"));
  // in neither scene: move_group refuses to remove what it lacks, so both failed
  res = callBox(*manager_, boxRequest(1, "ghost", "", {}));
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message, "REMOVE id=ghost local=not_found move_group=failed");
}

// ADD succeeds only when both scenes took it; REMOVE when either did.
TEST_F(CollisionManagerTest, MoveGroupRefusalsShowInTheReply)
{
  start();
  move_group_->scriptSceneUpdates(1);
  auto res = callBox(*manager_, boxRequest(0, "crate", "box", { 0.2, 0.2, 0.2 }));
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message, "ADD id=crate shape=box pos=(0.500000,0.000000,0.300000) local=ok move_group=failed");
  EXPECT_TRUE(localHasObject("crate"));
  EXPECT_FALSE(remoteHasObject("crate"));
  move_group_->scriptSceneUpdates(1);
  res = callBox(*manager_, boxRequest(1, "crate", "", {}));
  EXPECT_TRUE(res->success);
  EXPECT_EQ(res->message, "REMOVE id=crate local=removed move_group=failed");
  move_group_->scriptSceneUpdates(0);
}

TEST_F(CollisionManagerTest, PlacesStaticObjectsFromParameters)
{
  SceneOptions options;
  options.parameters = {
    rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "table", "", "post", "table", "off",
                                                                               "noshape", "thin" }),
    rclcpp::Parameter("static_collision_objects.table.shape", "box"),
    rclcpp::Parameter("static_collision_objects.table.dimensions", std::vector<double>{ 0.6, 0.8, 0.05 }),
    rclcpp::Parameter("static_collision_objects.table.pose.x", 0.6),
    rclcpp::Parameter("static_collision_objects.post.shape", "cylinder"),
    rclcpp::Parameter("static_collision_objects.post.dimensions", std::vector<double>{ 1.0, 0.05 }),
    rclcpp::Parameter("static_collision_objects.post.pose.y", -0.7),
    rclcpp::Parameter("static_collision_objects.off.enabled", false),
    rclcpp::Parameter("static_collision_objects.off.shape", "sphere"),
    rclcpp::Parameter("static_collision_objects.off.dimensions", std::vector<double>{ 0.1 }),
    rclcpp::Parameter("static_collision_objects.noshape.dimensions", std::vector<double>{ 0.1 }),
    rclcpp::Parameter("static_collision_objects.thin.shape", "box"),
    rclcpp::Parameter("static_collision_objects.thin.dimensions", std::vector<double>{ 0.1, 0.1 }),
  };
  start(options);
  for (const char* id : { "table", "post" })
  {
    EXPECT_TRUE(localHasObject(id)) << id;
    EXPECT_TRUE(remoteHasObject(id)) << id;
  }
  for (const char* id : { "off", "noshape", "thin" })
  {
    EXPECT_FALSE(localHasObject(id)) << id;
    EXPECT_FALSE(remoteHasObject(id)) << id;
  }
  // every read parameter now exists on the node
  EXPECT_TRUE(node_->has_parameter("static_collision_objects.table.pose.yaw"));
  EXPECT_TRUE(node_->has_parameter("update_collision_box_service_name"));
}

TEST_F(CollisionManagerTest, ServesTheBoxServiceUnderItsName)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("update_collision_box_service_name", "/zek/boxes") };
  start(options);
  auto res = call<UpdateCollisionBox>("/zek/boxes", boxRequest(0, "crate", "box", { 0.1, 0.1, 0.1 }));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->success) << res->message;
}

// A cloud of a box becomes the "octomap" object of both scenes; clearing
// removes it from both; the next cloud restores it.
TEST_F(CollisionManagerTest, PointCloudOctomapReachesBothScenesAndClears)
{
  SceneOptions options;
  options.with_cloud_source = true;
  start(options);
  world_->addBox("crate", at(0.6, 0.0, 0.3), 0.2, 0.2, 0.2);
  auto cloud = std::make_shared<sensor_msgs::msg::PointCloud2>(cloud_source_->makeCloud());
  manager_->_callbackPointCloud(cloud);
  ASSERT_TRUE(localHasObject("octomap"));
  const auto tree = manager_->getPointCloudOctree();
  ASSERT_TRUE(tree);
  EXPECT_GT(occupiedLeaves(*tree), 100u);
  EXPECT_TRUE(tree->search(0.7, 0.0, 0.3) && tree->isNodeOccupied(tree->search(0.7, 0.0, 0.3)));
  EXPECT_FALSE(tree->search(0.6, 0.0, 0.3)) << "no free space or inside is carved or filled";
  {
    planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
    EXPECT_TRUE(scene->getWorld()->hasObject(planning_scene::PlanningScene::OCTOMAP_NS));
  }
  std::string message;
  EXPECT_TRUE(manager_->clearCollisionMap(message));
  EXPECT_EQ(message, "collision map clear: local_scene=removed, move_group=requested /clear_octomap");
  EXPECT_FALSE(localHasObject("octomap"));
  EXPECT_TRUE(eventually([&] { return !remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  EXPECT_TRUE(manager_->clearCollisionMap(message));
  EXPECT_EQ(message, "collision map clear: local_scene=none, move_group=requested /clear_octomap");
  EXPECT_TRUE(manager_->getPointCloudOctree()) << "clearing keeps the stored octrees";

  manager_->_callbackPointCloud(cloud);
  EXPECT_TRUE(localHasObject("octomap"));
}

// Bad clouds never change the stored octree or the scene.
TEST_F(CollisionManagerTest, BadCloudsChangeNothing)
{
  start();
  auto good = std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ { 0.5f, 0.0f, 0.3f }, { 0.5f, 0.1f, 0.3f } }, "base_link"));
  manager_->_callbackPointCloud(good);
  const auto stored = manager_->getPointCloudOctree();
  ASSERT_TRUE(stored);

  std::vector<std::pair<std::string, sensor_msgs::msg::PointCloud2>> bad;
  bad.push_back({ "empty", zek_sim::makePointCloud({}, "base_link") });
  auto no_xyz = *good;
  for (auto& f : no_xyz.fields)
    f.name = "q" + f.name;
  bad.push_back({ "no x/y/z fields", no_xyz });
  auto truncated = *good;
  truncated.data.resize(truncated.data.size() - 5);
  bad.push_back({ "truncated data", truncated });
  auto huge_width = *good;
  huge_width.width = 1000000;
  huge_width.row_step = huge_width.width * huge_width.point_step;
  bad.push_back({ "width beyond the data", huge_width });
  auto doubles = *good;
  doubles.fields[0].datatype = sensor_msgs::msg::PointField::FLOAT64;
  bad.push_back({ "x as float64", doubles });
  for (auto& [what, msg] : bad)
  {
    manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(msg));
    EXPECT_EQ(manager_->getPointCloudOctree(), stored) << what;
  }

  // all-NaN points: an empty octree replaces the stored one
  auto nans = std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ { NAN, NAN, NAN }, { INFINITY, 0.f, 0.f } }, "base_link"));
  manager_->_callbackPointCloud(nans);
  ASSERT_TRUE(manager_->getPointCloudOctree());
  EXPECT_EQ(manager_->getPointCloudOctree()->getNumLeafNodes(), 0u);
  EXPECT_TRUE(localHasObject("octomap"));
}

// Five million points are taken like any cloud: one octree of the surfaces
// they lie on, in both scenes.
TEST_F(CollisionManagerTest, TakesAFiveMillionPointCloud)
{
  start();
  std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud;
  {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    std::vector<Eigen::Vector3f> points(5'000'000);
    for (std::size_t i = 0; i < points.size(); ++i)
    {
      Eigen::Vector3f p(u(rng), u(rng), u(rng));
      p[i % 3] = (i % 2 ? 0.2f : -0.2f);  // on the faces of a 0.4 m box
      points[i] = p + Eigen::Vector3f(0.7f, 0.0f, 0.3f);
    }
    cloud = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(points, "base_link"));
  }
  manager_->_callbackPointCloud(cloud);
  const auto tree = manager_->getPointCloudOctree();
  ASSERT_TRUE(tree);
  EXPECT_GT(occupiedLeaves(*tree), 5000u);
  const auto* face = tree->search(0.2f + 0.7f, 0.005, 0.305);  // a cell of the face x = 0.9, as the points have it
  EXPECT_TRUE(face && tree->isNodeOccupied(face));
  EXPECT_TRUE(localHasObject("octomap"));
  EXPECT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
}

TEST_F(CollisionManagerTest, ForcedCameraUpdateRepliesWithEachFailure)
{
  start();
  EXPECT_EQ(forceCamera(*manager_)->message, "no camera_info available");
  auto info = std::make_shared<sensor_msgs::msg::CameraInfo>(camera_->cameraInfo());
  manager_->_callbackCameraInfo(info);
  EXPECT_EQ(forceCamera(*manager_)->message, "no depth image received yet");

  world_->setFloor(true, 0.0);
  robot_->arm()->setPositions({ 0.0, 0.35, 1.2, 0.0, 1.5916, 0.0 });  // flange pointing down, in front of the base
  // let TF catch up with the arm
  std::this_thread::sleep_for(300ms);
  auto image = std::make_shared<sensor_msgs::msg::Image>(camera_->render(camera_->cameraPose()));
  image->header.stamp = node_->now();
  image->header.stamp.sec -= 5;
  manager_->_callbackDepthImage(image);
  auto res = forceCamera(*manager_);
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message.rfind("depth image is stale (age=", 0), 0u) << res->message;

  image->header.stamp = node_->now();
  auto bad_info = std::make_shared<sensor_msgs::msg::CameraInfo>(*info);
  bad_info->k[0] = 0.0;
  manager_->_callbackCameraInfo(bad_info);
  manager_->_callbackDepthImage(image);
  EXPECT_EQ(forceCamera(*manager_)->message, "failed to build camera octree (bad intrinsics?)");

  manager_->_callbackCameraInfo(info);
  auto wrong_encoding = std::make_shared<sensor_msgs::msg::Image>(*image);
  wrong_encoding->encoding = "32FC1";
  manager_->_callbackDepthImage(wrong_encoding);
  res = forceCamera(*manager_);
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message, "depth image unusable: encoding '32FC1' is not 16UC1");
  auto short_data = std::make_shared<sensor_msgs::msg::Image>(*image);
  short_data->data.resize(short_data->data.size() / 2);
  manager_->_callbackDepthImage(short_data);
  EXPECT_EQ(forceCamera(*manager_)->message, "depth image unusable: data shorter than height x step");
  EXPECT_FALSE(manager_->getCameraOctree());

  manager_->_callbackDepthImage(image);
  res = forceCamera(*manager_);
  EXPECT_TRUE(res->success) << res->message;
  EXPECT_EQ(res->message.rfind("camera octree updated (forced, ", 0), 0u) << res->message;
  const auto tree = manager_->getCameraOctree();
  ASSERT_TRUE(tree);
  EXPECT_GT(occupiedLeaves(*tree), 10u) << "the floor below the camera";
  EXPECT_TRUE(localHasObject("octomap"));
}

namespace
{
std::vector<rclcpp::Parameter> toolParameters()
{
  return {
    rclcpp::Parameter("ee_tool_id_map.tool_1", "gripper"),
    rclcpp::Parameter("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl"),
    rclcpp::Parameter("ee_tool_id_map.tool_2", "brush"),
    rclcpp::Parameter("ee_tools.brush.stl_path", "nimbulon_zek/meshes/tool_default/brush.stl"),
    rclcpp::Parameter("ee_tools.brush.collision_id", ""),
    rclcpp::Parameter("ee_tools.brush.pose.yaw", 1.0),
    rclcpp::Parameter("ee_tool_id_map.tool_3", "nopath"),
    rclcpp::Parameter("ee_tool_id_map.tool_4", "corrupt"),
    rclcpp::Parameter("ee_tools.corrupt.stl_path", "corrupt.stl"),
    rclcpp::Parameter("ee_tool_id_map.tool_5", "empty"),
    rclcpp::Parameter("ee_tools.empty.stl_path", "empty.stl"),
    rclcpp::Parameter("ee_tool_id_map.tool_6", "badpkg"),
    rclcpp::Parameter("ee_tools.badpkg.stl_path", "package://nimbulon_zek"),
  };
}

bool attachedLocally(SceneEnvironment& env, const std::string& id)
{
  std::shared_lock<std::shared_mutex> lock(env.planning_scene_mutex_);
  return env.psm_->getPlanningScene()->getCurrentState().hasAttachedBody(id);
}
}  // namespace

TEST_F(CollisionManagerTest, ChangesToolsInBothScenes)
{
  SceneOptions options;
  options.parameters = toolParameters();
  start(options);
  auto res = changeTool(*manager_, 0);
  EXPECT_EQ(res->result, 0);
  EXPECT_EQ(res->message, "clear end effector tool success");

  res = changeTool(*manager_, 1);
  ASSERT_EQ(res->result, 0) << res->message;
  EXPECT_EQ(res->message, "update end effector tool to gripper success");
  EXPECT_TRUE(attachedLocally(*this, "gripper"));
  auto remote = psi_->getAttachedObjects();
  ASSERT_EQ(remote.count("gripper"), 1u);
  EXPECT_EQ(remote.at("gripper").link_name, "link6");
  const auto& touch = remote.at("gripper").touch_links;
  EXPECT_NE(std::find(touch.begin(), touch.end(), "DER5-A800-V4E3D4A_link5"), touch.end());
  EXPECT_FALSE(remote.at("gripper").object.meshes.empty());
  EXPECT_GT(remote.at("gripper").object.meshes[0].triangles.size(), 10u);
  // an octomap update leaves move_group's attached tool alone
  manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ { 0.5f, 0.0f, 0.3f } }, "base_link")));
  EXPECT_EQ(psi_->getAttachedObjects().count("gripper"), 1u) << "the octomap diff dropped the tool";

  // an unmapped index leaves the gripper on
  res = changeTool(*manager_, 9);
  EXPECT_EQ(res->result, -1);
  EXPECT_EQ(res->message, "unsupported tool_index: 9");
  EXPECT_TRUE(node_->has_parameter("ee_tool_id_map.tool_9"));
  EXPECT_EQ(changeTool(*manager_, -2)->message, "unsupported tool_index: -2");
  EXPECT_TRUE(node_->has_parameter("ee_tool_id_map.tool_-2"));
  EXPECT_TRUE(attachedLocally(*this, "gripper"));

  // switching removes the old tool from both scenes first; an empty collision id is the name
  res = changeTool(*manager_, 2);
  ASSERT_EQ(res->result, 0) << res->message;
  EXPECT_FALSE(attachedLocally(*this, "gripper"));
  EXPECT_TRUE(attachedLocally(*this, "brush"));
  remote = psi_->getAttachedObjects();
  EXPECT_EQ(remote.count("gripper"), 0u);
  EXPECT_EQ(remote.count("brush"), 1u);

  // index 0: gone from both, and no detached body is left in either world
  res = changeTool(*manager_, 0);
  EXPECT_EQ(res->result, 0) << res->message;
  EXPECT_FALSE(attachedLocally(*this, "brush"));
  EXPECT_FALSE(localHasObject("brush"));
  EXPECT_FALSE(remoteHasObject("brush"));
  EXPECT_TRUE(psi_->getAttachedObjects().empty());
  EXPECT_FALSE(manager_->isEndEffectorToolAttached());
}

TEST_F(CollisionManagerTest, BadToolsFailWithTheirMessage)
{
  SceneOptions options;
  options.parameters = toolParameters();
  start(options);
  {
    std::ofstream corrupt("corrupt.stl", std::ios::binary);
    corrupt << "solid nonsense\n  facet normal 0 0\nendsolid\n\x01\x02garbage";
    std::ofstream empty("empty.stl", std::ios::binary);
    const std::string header(80, ' ');
    empty.write(header.data(), 80);
    const uint32_t zero = 0;
    empty.write(reinterpret_cast<const char*>(&zero), 4);
  }
  struct Case
  {
    int index;
    std::string message;
  };
  const std::vector<Case> cases = {
    { 3, "tool config stl_path is empty: nopath" },
    { 4, "prepare end effector tool failed: corrupt stl=corrupt.stl" },
    { 5, "prepare end effector tool failed: empty stl=empty.stl" },
    { 6, "prepare end effector tool failed: badpkg stl=package://nimbulon_zek" },
  };
  for (const auto& c : cases)
  {
    const auto res = changeTool(*manager_, c.index);
    EXPECT_EQ(res->result, -1) << c.index;
    EXPECT_EQ(res->message, c.message);
  }
  EXPECT_TRUE(psi_->getAttachedObjects().empty());
  EXPECT_FALSE(manager_->isEndEffectorToolAttached());

  // move_group refuses the attach: -1, and a later clear still removes the prepared tool
  move_group_->scriptSceneUpdates(1);
  auto res = changeTool(*manager_, 1);
  EXPECT_EQ(res->result, -1);
  EXPECT_EQ(res->message, "attach end effector tool rejected by move_group: gripper");
  EXPECT_FALSE(attachedLocally(*this, "gripper"));
  changeTool(*manager_, 0);
  EXPECT_FALSE(manager_->isEndEffectorToolAttached());
  EXPECT_TRUE(psi_->getAttachedObjects().empty());
  EXPECT_FALSE(remoteHasObject("gripper"));
}

// End to end: a cloud of a box around the place the arm is sent to makes that
// goal collide in the planning copies and move_group refuses to plan there;
// after clear-collision-map the same plan succeeds.
TEST_F(CollisionManagerTest, CloudObstacleBlocksPlansUntilCleared)
{
  SceneOptions options;
  options.with_cloud_source = true;
  start(options);
  // a reachable goal that is free before the obstacle appears
  const std::vector<std::vector<double>> candidates = {
    { 0.4, 0.2, 0.9, 0.0, 0.9, 0.0 }, { 0.4, 0.0, 0.6, 0.0, 0.6, 0.0 }, { -0.4, 0.3, 1.0, 0.0, 0.8, 0.0 },
    { 0.8, 0.1, 0.5, 0.0, 1.0, 0.0 }
  };
  const auto free_copy = monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(free_copy);
  std::vector<double> goal;
  moveit::core::RobotState fk(model_);
  fk.setToDefaultValues();
  for (const auto& c : candidates)
  {
    fk.setJointGroupPositions("xm_group", c);
    fk.update();
    if (!free_copy->isStateColliding(fk, "xm_group"))
    {
      goal = c;
      break;
    }
  }
  ASSERT_FALSE(goal.empty()) << "no free goal among the candidates";
  const Eigen::Vector3d tip = fk.getGlobalLinkTransform("link6").translation();
  world_->addBox("crate", at(tip.x(), tip.y(), tip.z()), 0.16, 0.16, 0.16);
  manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(cloud_source_->makeCloud()));

  auto copy = monitor_->getPlanningSceneCopy();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isStateColliding(fk, "xm_group")) << "the goal sits in the cloud's box";

  auto plan_to_goal = [&] {
    std::lock_guard<std::mutex> lock(move_group_mutex_);
    move_group_interface_->setStartStateToCurrentState();
    move_group_interface_->setPlanningTime(5.0);
    move_group_interface_->setJointValueTarget(goal);
    moveit::planning_interface::MoveGroupInterface::Plan plan;
    return static_cast<bool>(move_group_interface_->plan(plan));
  };
  EXPECT_FALSE(plan_to_goal()) << "move_group planned into the octomap";

  std::string message;
  manager_->clearCollisionMap(message);
  ASSERT_TRUE(eventually([&] { return !remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  copy = monitor_->getPlanningSceneCopy();
  EXPECT_FALSE(copy->isStateColliding(fk, "xm_group"));
  EXPECT_TRUE(plan_to_goal());
}

// Summing a cell's hits before one update gives the tree that octomap's own
// point-by-point updates give, clamping included; non-finite points are
// skipped.
TEST(OctreeInsertion, MatchesPointByPointUpdates)
{
  struct Xyz
  {
    float x, y, z;
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<Xyz> points;
  for (int i = 0; i < 20000; ++i)
    points.push_back({ u(rng), u(rng), 0.1f * u(rng) });  // a slab: up to several hits per cell
  for (int i = 0; i < 50; ++i)
    points.push_back({ 0.055f, 0.055f, 0.5f });  // one cell far beyond the clamping bound
  points.push_back({ NAN, 0.0f, 0.0f });
  points.push_back({ 0.0f, INFINITY, 0.0f });

  octomap::OcTree summed(0.01);
  zek::octree_hits::insertOccupiedPoints(summed, points);
  octomap::OcTree plain(0.01);
  for (const auto& p : points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
      plain.updateNode(octomap::point3d(p.x, p.y, p.z), true, true);
  zek::octree_hits::finishTree(plain);

  ASSERT_EQ(summed.getNumLeafNodes(), plain.getNumLeafNodes());
  std::size_t clamped = 0;
  for (auto it = plain.begin_leafs(); it != plain.end_leafs(); ++it)
  {
    const auto* node = summed.search(it.getKey(), it.getDepth());
    ASSERT_TRUE(node) << it.getCoordinate();
    EXPECT_NEAR(node->getLogOdds(), it->getLogOdds(), 1e-5) << it.getCoordinate();
    clamped += it->getLogOdds() >= plain.getClampingThresMaxLog() - 1e-6 ? 1 : 0;
  }
  EXPECT_GE(clamped, 1u);
  EXPECT_NEAR(summed.search(0.055, 0.055, 0.5)->getLogOdds(), summed.getClampingThresMaxLog(), 1e-6);
}
