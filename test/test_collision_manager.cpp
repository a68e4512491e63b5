// The collision manager against move_group and the simulated sensors:
// collision boxes (validation, both scenes, scripted move_group failures),
// static objects, point-cloud and camera octomaps, clear-collision-map and
// the end-effector tool; the octree insertion against octomap's own updates.
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>
#include <tf2_eigen/tf2_eigen.hpp>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <sensor_msgs/point_cloud2_iterator.hpp>

#include <gtest/gtest.h>

#include "octomap_probe.hpp"
#include "box_face_cloud.hpp"
#include "log_capture.hpp"
#include "move_group_collision_manager_detail.hpp"
#include "octree_hits.hpp"
#include "octree_message.hpp"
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

// Scene readers defined with the tests of frames and of the merge below.
std::optional<Eigen::Isometry3d> localShapePose(SceneEnvironment& env, const std::string& id);
std::optional<Eigen::Isometry3d> remoteShapePose(SceneEnvironment& env, const std::string& id);
::testing::AssertionResult samePose(const std::optional<Eigen::Isometry3d>& actual, const Eigen::Isometry3d& expected);
std::shared_ptr<const octomap::OcTree> localOctomap(SceneEnvironment& env);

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
// A refused ADD leaves both scenes as they were, agreeing with the answer: a
// new id is in neither, a moved box stays where it was in both.
TEST_F(CollisionManagerTest, MoveGroupRefusalsShowInTheReply)
{
  start();
  move_group_->scriptSceneUpdates(1);
  auto res = callBox(*manager_, boxRequest(0, "crate", "box", { 0.2, 0.2, 0.2 }));
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message, "ADD id=crate shape=box pos=(0.500000,0.000000,0.300000) local=ok move_group=failed");
  EXPECT_FALSE(localHasObject("crate")) << "the node's scene kept a box move_group refused";
  EXPECT_FALSE(remoteHasObject("crate"));

  ASSERT_TRUE(callBox(*manager_, boxRequest(0, "crate", "box", { 0.2, 0.2, 0.2 }))->success);
  move_group_->scriptSceneUpdates(1);
  res = callBox(*manager_, boxRequest(0, "crate", "box", { 0.2, 0.2, 0.2 }, -0.5));
  EXPECT_FALSE(res->success);
  EXPECT_TRUE(samePose(localShapePose(*this, "crate"), at(0.5, 0.0, 0.3))) << "the node's scene moved a refused box";
  EXPECT_TRUE(samePose(remoteShapePose(*this, "crate"), at(0.5, 0.0, 0.3)));

  // Only the removal is refused: the looks give move_group the node's crate
  // again after the refused move, and that must not take the refusal.
  move_group_->scriptRemovalRefusals(1);
  res = callBox(*manager_, boxRequest(1, "crate", "", {}));
  EXPECT_TRUE(res->success);
  EXPECT_EQ(res->message, "REMOVE id=crate local=removed move_group=failed");
  move_group_->scriptSceneUpdates(0);
}

TEST_F(CollisionManagerTest, PlacesStaticObjectsFromParameters)
{
  SceneOptions options;
  options.parameters = {
    rclcpp::Parameter("static_collision_object_ids",
                      std::vector<std::string>{ "table", "", "post", "table", "off", "noshape", "thin",
                                                "DER5-A800-V4E3D4A_link4", "octomap_shelf" }),
    // ids the scene's readers take for a robot link and for the octomap
    rclcpp::Parameter("static_collision_objects.DER5-A800-V4E3D4A_link4.shape", "sphere"),
    rclcpp::Parameter("static_collision_objects.DER5-A800-V4E3D4A_link4.dimensions", std::vector<double>{ 0.1 }),
    rclcpp::Parameter("static_collision_objects.octomap_shelf.shape", "sphere"),
    rclcpp::Parameter("static_collision_objects.octomap_shelf.dimensions", std::vector<double>{ 0.1 }),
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
  for (const char* id : { "off", "noshape", "thin", "DER5-A800-V4E3D4A_link4", "octomap_shelf" })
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
  // move_group gets it from the sender thread, after the callback
  EXPECT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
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
  // no point the octree can hold: NaN and infinite ones, finite ones beyond its reach
  bad.push_back({ "all NaN", zek_sim::makePointCloud({ { NAN, NAN, NAN }, { INFINITY, 0.f, 0.f } }, "base_link") });
  bad.push_back({ "far beyond the octree", zek_sim::makePointCloud({ { 1e30f, 0.f, 0.f }, { 0.f, -1e30f, 1e30f } },
                                                                   "base_link") });
  const auto local_before = localOctomap(*this);
  for (auto& [what, msg] : bad)
  {
    manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(msg));
    EXPECT_EQ(manager_->getPointCloudOctree(), stored) << what;
    EXPECT_EQ(localOctomap(*this), local_before) << what << " replaced the scene's octomap";
  }
}

// Five million points are taken like any cloud: one octree of the surfaces
// they lie on, in both scenes.
TEST_F(CollisionManagerTest, TakesAFiveMillionPointCloud)
{
  start();
  const auto cloud = box_face_cloud::make(5'000'000, Eigen::Vector3f(0.7f, 0.0f, 0.3f), "base_link");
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
  // The last update takes an image stamped before all the failing ones: it
  // may age as long as the manager's TF keeps the camera's history. The
  // stale image below is older still.
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("camera_octree.depth_stale_sec", 10.0) };
  start(options);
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
  image->header.stamp.sec -= 15;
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
  auto no_pixels = std::make_shared<sensor_msgs::msg::Image>(*image);
  no_pixels->width = 0;
  no_pixels->height = 0;
  no_pixels->step = 0;
  no_pixels->data.clear();
  manager_->_callbackDepthImage(no_pixels);
  EXPECT_EQ(forceCamera(*manager_)->message, "depth image unusable: image has no pixels (0x0)");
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
  // a healthy run logs no error, from any logger (move_group's and the platform's too)
  const auto previous_handler = log_capture::install("");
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
  rcutils_logging_set_output_handler(previous_handler);
  for (const auto& [severity, line] : log_capture::take())
    EXPECT_LT(severity, RCUTILS_LOG_SEVERITY_ERROR) << line;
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
  // move_group gets the map from the node's sender thread, after the local scene.
  ASSERT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }))
      << "move_group never got the octomap";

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

// ---------------------------------------------------------------------------
// Frames: both scenes hold an object or a cloud where TF puts its frame.

namespace
{
const std::vector<double> kLookingDown = { 0.0, 0.35, 1.2, 0.0, 1.5916, 0.0 };

/// Pose of `frame` in the model frame for the arm as it stands.
Eigen::Isometry3d linkPose(SceneEnvironment& env, const std::string& link)
{
  moveit::core::RobotState state(env.model_);
  state.setToDefaultValues();
  state.setJointGroupPositions("xm_group", env.robot_->arm()->positions());
  state.update();
  return state.getGlobalLinkTransform(link);
}

/// Waits until a TF listener of its own reports `link` where the arm put it
/// (the manager's listener hears the same messages), plus a margin.
::testing::AssertionResult waitForTf(SceneEnvironment& env, const std::string& link)
{
  tf2_ros::Buffer buffer(env.node_->get_clock());
  tf2_ros::TransformListener listener(buffer);
  const Eigen::Vector3d expected = linkPose(env, link).translation();
  const bool ok = eventually([&] {
    try
    {
      const auto tf = buffer.lookupTransform("base_link", link, tf2::TimePointZero);
      return (tf2::transformToEigen(tf).translation() - expected).norm() < 1e-5;
    }
    catch (const tf2::TransformException&)
    {
      return false;
    }
  });
  std::this_thread::sleep_for(200ms);
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "TF never showed " << link;
}

/// Where a world object's (first) shape sits in the model frame.
std::optional<Eigen::Isometry3d> shapePose(const planning_scene::PlanningScene& scene, const std::string& id)
{
  const auto object = scene.getWorld()->getObject(id);
  if (!object || object->global_shape_poses_.empty())
    return std::nullopt;
  return object->global_shape_poses_.front();
}

std::optional<Eigen::Isometry3d> localShapePose(SceneEnvironment& env, const std::string& id)
{
  std::shared_lock<std::shared_mutex> lock(env.planning_scene_mutex_);
  return shapePose(*env.psm_->getPlanningScene(), id);
}

std::optional<Eigen::Isometry3d> remoteShapePose(SceneEnvironment& env, const std::string& id)
{
  planning_scene_monitor::LockedPlanningSceneRO scene(env.move_group_->planningSceneMonitor());
  return shapePose(*scene.operator->(), id);
}

::testing::AssertionResult samePose(const std::optional<Eigen::Isometry3d>& actual, const Eigen::Isometry3d& expected)
{
  if (!actual)
    return ::testing::AssertionFailure() << "no such object";
  if ((actual->translation() - expected.translation()).norm() > 1e-4 ||
      !actual->rotation().isApprox(expected.rotation(), 1e-4))
    return ::testing::AssertionFailure() << "at " << actual->translation().transpose() << ", expected "
                                         << expected.translation().transpose();
  return ::testing::AssertionSuccess();
}

/// The world objects (the octomap under one name, "octomap") that the arm
/// touches in `values`, as `scene` sees it.
std::set<std::string> worldContacts(const planning_scene::PlanningScene& scene, const std::vector<double>& values)
{
  moveit::core::RobotState state(scene.getRobotModel());
  state.setToDefaultValues();
  state.setJointGroupPositions("xm_group", values);
  state.update();
  collision_detection::CollisionRequest request;
  request.contacts = true;
  request.max_contacts = 1000;
  request.max_contacts_per_pair = 1;
  collision_detection::CollisionResult result;
  scene.checkCollision(request, result, state);
  const auto ids = scene.getWorld()->getObjectIds();
  std::set<std::string> touched;
  for (const auto& entry : result.contacts)
    for (const auto& name : { entry.first.first, entry.first.second })
      if (std::find(ids.begin(), ids.end(), name) != ids.end())
        touched.insert(name == planning_scene::PlanningScene::OCTOMAP_NS ? "octomap" : name);
  return touched;
}

/// Arm configurations around `centre` (the first is `centre` itself).
std::vector<std::vector<double>> configurationsAround(const std::vector<double>& centre, int count, double spread)
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-spread, spread);
  std::vector<std::vector<double>> out = { centre };
  for (int i = 1; i < count; ++i)
  {
    auto v = centre;
    for (auto& x : v)
      x += u(rng);
    out.push_back(v);
  }
  return out;
}

/// Compares, configuration by configuration, which world objects the arm
/// touches in the local scene and in move_group's; returns how many
/// configurations touch something.
std::size_t expectSameVerdicts(SceneEnvironment& env, const std::vector<std::vector<double>>& configurations)
{
  std::vector<std::set<std::string>> local;
  std::vector<std::set<std::string>> remote;
  {
    std::shared_lock<std::shared_mutex> lock(env.planning_scene_mutex_);
    for (const auto& c : configurations)
      local.push_back(worldContacts(*env.psm_->getPlanningScene(), c));
  }
  {
    planning_scene_monitor::LockedPlanningSceneRO scene(env.move_group_->planningSceneMonitor());
    for (const auto& c : configurations)
      remote.push_back(worldContacts(*scene.operator->(), c));
  }
  std::size_t touching = 0;
  for (std::size_t i = 0; i < configurations.size(); ++i)
  {
    EXPECT_EQ(local[i], remote[i]) << "configuration " << i;
    touching += remote[i].empty() ? 0 : 1;
  }
  return touching;
}

Eigen::Isometry3d translation(double x, double y, double z)
{
  return at(x, y, z);
}
}  // namespace

// A box given in the flange's frame (or in a frame only TF knows) sits where
// TF puts that frame in both scenes, so the local scene's collision verdicts
// are move_group's; a frame TF does not know is refused with its reason and
// reaches neither scene.
TEST_F(CollisionManagerTest, ObjectsInOtherFramesLandWhereTfSays)
{
  SceneOptions options;
  options.parameters = {
    rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "flange_box", "lost" }),
    rclcpp::Parameter("static_collision_objects.flange_box.frame_id", "link6"),
    rclcpp::Parameter("static_collision_objects.flange_box.shape", "box"),
    rclcpp::Parameter("static_collision_objects.flange_box.dimensions", std::vector<double>{ 0.06, 0.06, 0.06 }),
    rclcpp::Parameter("static_collision_objects.flange_box.pose.z", 0.2),
    rclcpp::Parameter("static_collision_objects.lost.frame_id", "no_such_frame"),
    rclcpp::Parameter("static_collision_objects.lost.shape", "sphere"),
    rclcpp::Parameter("static_collision_objects.lost.dimensions", std::vector<double>{ 0.1 }),
  };
  start(options);
  // the static object was placed as the arm stood at start-up (at rest)
  const Eigen::Isometry3d start_flange = linkPose(*this, "link6");
  EXPECT_TRUE(samePose(localShapePose(*this, "flange_box"), start_flange * translation(0, 0, 0.2)));
  EXPECT_TRUE(samePose(remoteShapePose(*this, "flange_box"), start_flange * translation(0, 0, 0.2)));
  EXPECT_FALSE(localHasObject("lost"));
  EXPECT_FALSE(remoteHasObject("lost"));

  robot_->arm()->setPositions(kLookingDown);
  ASSERT_TRUE(waitForTf(*this, "link6"));
  const Eigen::Isometry3d flange = linkPose(*this, "link6");

  // a box 0.1 m beyond the flange, turned about the flange's axis
  auto add = boxRequest(0, "tool_box", "box", { 0.1, 0.1, 0.1 }, 0.0, 0.0, 0.1);
  add->frame_id = "link6";
  add->yaw = 0.5;
  auto res = callBox(*manager_, add);
  ASSERT_TRUE(res->success) << res->message;
  const Eigen::Isometry3d expected_box =
      flange * translation(0, 0, 0.1) * Eigen::Isometry3d(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  EXPECT_TRUE(samePose(localShapePose(*this, "tool_box"), expected_box));
  EXPECT_TRUE(samePose(remoteShapePose(*this, "tool_box"), expected_box));

  // a frame that only TF knows (a fixed camera mount), move_group's scene does not
  geometry_msgs::msg::TransformStamped mount;
  mount.header.frame_id = "base_link";
  mount.child_frame_id = "fixed_camera_mount";
  const Eigen::Isometry3d mount_pose = translation(0.5, -0.3, 0.4) *
                                       Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  mount.transform = tf2::eigenToTransform(mount_pose).transform;
  static_tf_->sendTransform(mount);
  auto ball = boxRequest(0, "ball", "sphere", { 0.08 }, 0.2, 0.0, 0.0);
  ball->frame_id = "fixed_camera_mount";
  res = callBox(*manager_, ball);
  ASSERT_TRUE(res->success) << res->message;
  EXPECT_TRUE(samePose(localShapePose(*this, "ball"), mount_pose * translation(0.2, 0, 0)));
  EXPECT_TRUE(samePose(remoteShapePose(*this, "ball"), mount_pose * translation(0.2, 0, 0)));

  // an unknown frame: refused with the reason, nothing sent
  const auto updates_before = move_group_->sceneUpdatesReceived();
  auto lost = boxRequest(0, "ghost", "box", { 0.1, 0.1, 0.1 });
  lost->frame_id = "no_such_frame";
  res = callBox(*manager_, lost);
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message.rfind("frame 'no_such_frame' cannot be transformed into 'base_link': ", 0), 0u)
      << res->message;
  EXPECT_FALSE(localHasObject("ghost"));
  EXPECT_FALSE(remoteHasObject("ghost"));
  EXPECT_EQ(move_group_->sceneUpdatesReceived(), updates_before);

  // the local scene, where the parallel planner plans, says what move_group says
  const auto touching = expectSameVerdicts(*this, configurationsAround(kLookingDown, 150, 0.5));
  EXPECT_GT(touching, 0u) << "no configuration reaches the objects: the comparison proves nothing";
}

// A cloud in the wrist camera's frame becomes an octomap where TF puts the
// camera, in both scenes; a cloud in a frame TF never learns is refused once
// it has waited for it (the octomap stays), and a cloud with no frame is
// taken in the map frame.
TEST_F(CollisionManagerTest, CloudInACameraFrameLandsWhereTfSays)
{
  SceneOptions options;
  options.with_cloud_source = true;
  start(options);
  const auto previous_handler = log_capture::install("p_p");
  robot_->arm()->setPositions(kLookingDown);
  ASSERT_TRUE(waitForTf(*this, "arm_camera_tool_link"));
  const Eigen::Isometry3d camera = linkPose(*this, "arm_camera_tool_link");
  EXPECT_TRUE(camera.isApprox(camera_->cameraPose(), 1e-9));

  // a crate around the flange of a configuration that the arm then reaches around
  const std::vector<double> reach = { 0.2, 0.6, 1.0, 0.0, 1.4, 0.0 };
  moveit::core::RobotState reaching(model_);
  reaching.setToDefaultValues();
  reaching.setJointGroupPositions("xm_group", reach);
  reaching.update();
  world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(reaching.getGlobalLinkTransform("link6").translation())),
                 0.2, 0.2, 0.2);
  const auto base_cloud = cloud_source_->makeCloud();
  std::vector<Eigen::Vector3f> in_base;
  std::vector<Eigen::Vector3f> in_camera;
  for (sensor_msgs::PointCloud2ConstIterator<float> it(base_cloud, "x"); it != it.end(); ++it)
  {
    const Eigen::Vector3f p(it[0], it[1], it[2]);
    in_base.push_back(p);
    in_camera.push_back((camera.inverse() * p.cast<double>()).cast<float>());
  }
  ASSERT_GT(in_base.size(), 100u);
  auto cloud = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(in_camera, "arm_camera_tool_link"));
  cloud->header.stamp = node_->now();
  manager_->_callbackPointCloud(cloud);

  // taken once TF reaches the cloud's stamp (it does not wait in the callback)
  ASSERT_TRUE(eventually([&] { return manager_->getPointCloudOctree() != nullptr; }));
  const auto tree = manager_->getPointCloudOctree();
  struct Xyz
  {
    float x, y, z;
  };
  std::vector<Xyz> reference_points;
  for (const auto& p : in_base)
    reference_points.push_back({ p.x(), p.y(), p.z() });
  octomap::OcTree reference(0.01);
  zek::octree_hits::insertOccupiedPoints(reference, reference_points);
  std::size_t found = 0;
  for (const auto& p : in_base)
  {
    const auto* node = tree->search(p.x(), p.y(), p.z());
    found += node && tree->isNodeOccupied(node) ? 1 : 0;
  }
  EXPECT_GE(found, in_base.size() * 98 / 100) << "the cloud's cells are not where its points are in base_link";
  EXPECT_NEAR(static_cast<double>(occupiedLeaves(*tree)), static_cast<double>(occupiedLeaves(reference)),
              0.02 * occupiedLeaves(reference));
  ASSERT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  // the arm reaching down around the crate meets the same octomap in both scenes
  const auto touching = expectSameVerdicts(*this, configurationsAround(reach, 150, 0.5));
  EXPECT_GT(touching, 0u) << "no configuration reaches the octomap: the comparison proves nothing";

  // a source whose clock runs ahead: TF reaches the stamp only later and
  // would place the cloud with the camera's pose then; refused at once with
  // a warning, nothing held: the wrist turns during the lead, and once TF is
  // past the stamp the octree is still the one before. Ahead within the
  // tolerance, it is taken.
  auto early = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(in_camera, "arm_camera_tool_link"));
  early->header.stamp = node_->now() + rclcpp::Duration::from_seconds(0.15);
  manager_->_callbackPointCloud(early);
  EXPECT_EQ(log_capture::takeMatching("[Collision Manager] Point cloud ignored: stamped ", RCUTILS_LOG_SEVERITY_WARN),
            1u);
  auto wrist_turned = kLookingDown;
  wrist_turned[4] += 0.3;
  robot_->arm()->setPositions(wrist_turned);
  ASSERT_TRUE(waitForTf(*this, "arm_camera_tool_link"));
  ASSERT_TRUE(eventually([&] {
    return node_->now() > rclcpp::Time(early->header.stamp, RCL_ROS_TIME) + rclcpp::Duration::from_seconds(0.3);
  }));
  EXPECT_EQ(manager_->getPointCloudOctree(), tree) << "a cloud stamped ahead was taken once TF reached its stamp";
  robot_->arm()->setPositions(kLookingDown);
  ASSERT_TRUE(waitForTf(*this, "arm_camera_tool_link"));
  auto in_step = std::make_shared<sensor_msgs::msg::PointCloud2>(*early);
  in_step->header.stamp = node_->now() + rclcpp::Duration::from_seconds(0.02);
  manager_->_callbackPointCloud(in_step);
  EXPECT_TRUE(eventually([&] { return manager_->getPointCloudOctree() != tree; }))
      << "a cloud ahead by less than the tolerance was not taken";
  const auto taken = manager_->getPointCloudOctree();

  // unknown frame: refused with a warning once it has waited for the frame
  // half as long again as a box does; the octomap stays
  auto lost = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(in_camera, "no_such_frame"));
  manager_->_callbackPointCloud(lost);
  EXPECT_TRUE(eventually([&] {
    return log_capture::takeMatching("[Collision Manager] Point cloud ignored: frame 'no_such_frame' cannot be "
                                     "transformed into 'base_link'",
                                     RCUTILS_LOG_SEVERITY_WARN) == 1u;
  }));
  EXPECT_EQ(manager_->getPointCloudOctree(), taken);
  // no frame: the points are taken in the map frame as they stand
  auto bare = std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ Eigen::Vector3f(0.305f, -0.405f, 0.505f) }, ""));
  manager_->_callbackPointCloud(bare);
  const auto bare_tree = manager_->getPointCloudOctree();
  ASSERT_TRUE(bare_tree);
  EXPECT_EQ(occupiedLeaves(*bare_tree), 1u);
  const auto* cell = bare_tree->search(0.305, -0.405, 0.505);
  EXPECT_TRUE(cell && bare_tree->isNodeOccupied(cell));
  // a cloud in the map frame needs no TF: stamped 1 s ahead, it is taken as it stands
  auto map_ahead = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(in_base, "base_link"));
  map_ahead->header.stamp = node_->now() + rclcpp::Duration::from_seconds(1.0);
  manager_->_callbackPointCloud(map_ahead);
  ASSERT_TRUE(eventually([&] { return manager_->getPointCloudOctree() != bare_tree; }))
      << "a map-frame cloud stamped ahead did not become the octomap";
  const auto ahead_tree = manager_->getPointCloudOctree();
  std::size_t ahead_found = 0;
  for (const auto& p : in_base)
  {
    const auto* node = ahead_tree->search(p.x(), p.y(), p.z());
    ahead_found += node && ahead_tree->isNodeOccupied(node) ? 1 : 0;
  }
  EXPECT_GE(ahead_found, in_base.size() * 98 / 100);
  EXPECT_TRUE(localHasObject("octomap"));
  rcutils_logging_set_output_handler(previous_handler);
}

// A model rooted below base_link (world -> pedestal -> base_link): the
// octomap, built in the map frame base_link, sits where move_group puts it,
// and both scenes give the same collision verdicts.
TEST_F(CollisionManagerTest, OctomapSitsWhereMoveGroupPutsItOnAPedestal)
{
  SceneOptions options;
  options.pedestal_height = 0.2;
  start(options);
  ASSERT_EQ(model_->getModelFrame(), "world");

  // a solid crate of points around the flange of a configuration, in base_link
  const std::vector<double> reach = { 0.2, 0.6, 1.0, 0.0, 1.4, 0.0 };
  moveit::core::RobotState reaching(model_);
  reaching.setToDefaultValues();
  reaching.setJointGroupPositions("xm_group", reach);
  reaching.update();
  const Eigen::Isometry3d base = reaching.getGlobalLinkTransform("base_link");
  ASSERT_NEAR(base.translation().z(), 0.2, 1e-9);
  const Eigen::Vector3d flange = base.inverse() * reaching.getGlobalLinkTransform("link6").translation();
  std::vector<Eigen::Vector3f> points;
  for (int i = -10; i <= 10; ++i)
    for (int j = -10; j <= 10; ++j)
      for (int k = -10; k <= 10; ++k)
        points.push_back((flange + 0.01 * Eigen::Vector3d(i, j, k)).cast<float>());
  manager_->_callbackPointCloud(
      std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(points, "base_link")));
  ASSERT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  EXPECT_TRUE(samePose(localShapePose(*this, "octomap"), base));
  EXPECT_TRUE(samePose(remoteShapePose(*this, planning_scene::PlanningScene::OCTOMAP_NS), base));

  const auto touching = expectSameVerdicts(*this, configurationsAround(reach, 150, 0.5));
  EXPECT_GT(touching, 0u) << "no configuration reaches the octomap: the comparison proves nothing";
}

// A frame that TF does not know yet holds nothing up: clouds in it are
// refused, only the first of the spell waiting for TF; a static object in it
// is placed in both scenes once it appears, and its clouds are taken then.
TEST_F(CollisionManagerTest, FramesThatAppearLateHoldNothingUp)
{
  SceneOptions options;
  options.parameters = {
    rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "post" }),
    rclcpp::Parameter("static_collision_objects.post.frame_id", "late_mount"),
    rclcpp::Parameter("static_collision_objects.post.shape", "cylinder"),
    rclcpp::Parameter("static_collision_objects.post.dimensions", std::vector<double>{ 0.4, 0.05 }),
    rclcpp::Parameter("static_collision_objects.post.pose.z", 0.2),
  };
  start(options);
  EXPECT_FALSE(localHasObject("post"));
  EXPECT_FALSE(remoteHasObject("post"));

  // Each refusal that waited would take the whole wait (0.2 s): 25 clouds
  // would need 5 s. Only the first waits.
  const auto cloud = [] {
    return std::make_shared<sensor_msgs::msg::PointCloud2>(
        zek_sim::makePointCloud({ Eigen::Vector3f(0.0f, 0.0f, 0.1f) }, "late_mount"));
  };
  const int clouds = 25;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < clouds; ++i)
    manager_->_callbackPointCloud(cloud());
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(manager_->getPointCloudOctree());
  EXPECT_LT(spent, clouds * 0.2 / 2) << "every refused cloud waited for a frame that TF does not know";

  geometry_msgs::msg::TransformStamped mount;
  mount.header.frame_id = "base_link";
  mount.child_frame_id = "late_mount";
  const Eigen::Isometry3d mount_pose = translation(0.6, 0.2, 0.1) *
                                       Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
  mount.transform = tf2::eigenToTransform(mount_pose).transform;
  static_tf_->sendTransform(mount);
  ASSERT_TRUE(eventually([&] { return localHasObject("post") && remoteHasObject("post"); }))
      << "the static object was not placed when its frame appeared";
  EXPECT_TRUE(samePose(localShapePose(*this, "post"), mount_pose * translation(0, 0, 0.2)));
  EXPECT_TRUE(samePose(remoteShapePose(*this, "post"), mount_pose * translation(0, 0, 0.2)));

  ASSERT_TRUE(eventually([&] {
    manager_->_callbackPointCloud(cloud());
    return manager_->getPointCloudOctree() != nullptr;
  })) << "clouds in the frame were still refused once TF knew it";
  const Eigen::Vector3d point = mount_pose * Eigen::Vector3d(0.0, 0.0, 0.1);
  const auto* cell = manager_->getPointCloudOctree()->search(point.x(), point.y(), point.z());
  EXPECT_TRUE(cell && manager_->getPointCloudOctree()->isNodeOccupied(cell));
}

// A static object whose frame appears while move_group refuses every update
// is placed locally at once and asked of move_group again until it takes it;
// a removal then answers success in both scenes.
TEST_F(CollisionManagerTest, StaticObjectReachesAMoveGroupThatRefusedIt)
{
  SceneOptions options;
  options.parameters = {
    rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "post" }),
    rclcpp::Parameter("static_collision_objects.post.frame_id", "late_mount"),
    rclcpp::Parameter("static_collision_objects.post.shape", "box"),
    rclcpp::Parameter("static_collision_objects.post.dimensions", std::vector<double>{ 0.1, 0.1, 0.4 }),
  };
  start(options);
  move_group_->scriptSceneUpdates(-1);
  const auto refused_before = move_group_->sceneUpdatesReceived();
  geometry_msgs::msg::TransformStamped mount;
  mount.header.frame_id = "base_link";
  mount.child_frame_id = "late_mount";
  mount.transform.translation.x = 0.6;
  mount.transform.rotation.w = 1.0;
  static_tf_->sendTransform(mount);
  ASSERT_TRUE(eventually([&] { return localHasObject("post"); })) << "the object was not placed when its frame appeared";
  ASSERT_TRUE(eventually([&] { return move_group_->sceneUpdatesReceived() > refused_before; }));
  EXPECT_FALSE(remoteHasObject("post"));

  move_group_->scriptSceneUpdates(0);
  ASSERT_TRUE(eventually([&] { return remoteHasObject("post"); }))
      << "move_group never got the object it refused once";
  EXPECT_TRUE(localHasObject("post"));

  auto remove = boxRequest(UpdateCollisionBox::Request::REMOVE, "post", "", {});
  const auto res = call<UpdateCollisionBox>("/zek/update_collision_box", remove);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->success);
  EXPECT_EQ(res->message, "REMOVE id=post local=removed move_group=ok");
  EXPECT_FALSE(localHasObject("post"));
  EXPECT_FALSE(remoteHasObject("post"));
}

// A static object whose frame TF knows at start-up, refused by move_group on
// that first send, is asked of move_group again until it takes it.
TEST_F(CollisionManagerTest, StaticObjectRefusedAtStartUpIsSentAgain)
{
  SceneOptions options;
  options.parameters = {
    rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "post" }),
    rclcpp::Parameter("static_collision_objects.post.shape", "box"),
    rclcpp::Parameter("static_collision_objects.post.dimensions", std::vector<double>{ 0.1, 0.1, 0.4 }),
    rclcpp::Parameter("static_collision_objects.post.pose.x", 0.6),
  };
  options.make_collision_manager = false;
  start(options);
  move_group_->scriptSceneUpdates(-1);
  const auto refused_before = move_group_->sceneUpdatesReceived();
  makeCollisionManager();
  ASSERT_GT(move_group_->sceneUpdatesReceived(), refused_before) << "the object was not sent at start-up";
  EXPECT_TRUE(localHasObject("post"));
  EXPECT_FALSE(remoteHasObject("post"));

  move_group_->scriptSceneUpdates(0);
  EXPECT_TRUE(eventually([&] { return remoteHasObject("post"); }))
      << "move_group never got the object it refused at start-up";
  EXPECT_TRUE(localHasObject("post"));
}

// ---------------------------------------------------------------------------
// The tool in the scenes is the tool on the arm.

// A detach that move_group refuses leaves the tool on the arm in both scenes
// and keeps it the current tool: the clear answers failure, and the next
// clear (or tool change) removes it for real instead of forgetting it.
TEST_F(CollisionManagerTest, RefusedDetachKeepsTheTool)
{
  SceneOptions options;
  options.parameters = toolParameters();
  start(options);
  ASSERT_EQ(changeTool(*manager_, 1)->result, 0);

  move_group_->scriptDetachRefusals(1);
  auto res = changeTool(*manager_, 0);
  EXPECT_EQ(res->result, -1);
  EXPECT_EQ(res->message, "clear end effector tool failed");
  EXPECT_EQ(psi_->getAttachedObjects().count("gripper"), 1u);
  EXPECT_TRUE(attachedLocally(*this, "gripper")) << "the local scene dropped a tool that is still on the arm";
  EXPECT_TRUE(manager_->isEndEffectorToolAttached());

  res = changeTool(*manager_, 0);
  EXPECT_EQ(res->result, 0) << res->message;
  EXPECT_TRUE(psi_->getAttachedObjects().empty()) << "the second clear forgot the tool move_group still holds";
  EXPECT_FALSE(remoteHasObject("gripper"));
  EXPECT_FALSE(attachedLocally(*this, "gripper"));
  EXPECT_FALSE(manager_->isEndEffectorToolAttached());

  // a tool change whose removal of the old tool is refused attaches nothing new
  ASSERT_EQ(changeTool(*manager_, 1)->result, 0);
  move_group_->scriptDetachRefusals(1);
  res = changeTool(*manager_, 2);
  EXPECT_EQ(res->result, -1);
  EXPECT_EQ(res->message, "clear current end effector tool failed before update");
  auto remote = psi_->getAttachedObjects();
  EXPECT_EQ(remote.count("gripper"), 1u);
  EXPECT_EQ(remote.count("brush"), 0u) << "two tools on the arm";
  res = changeTool(*manager_, 2);
  ASSERT_EQ(res->result, 0) << res->message;
  remote = psi_->getAttachedObjects();
  EXPECT_EQ(remote.count("gripper"), 0u);
  EXPECT_EQ(remote.count("brush"), 1u);
  EXPECT_FALSE(attachedLocally(*this, "gripper"));
  EXPECT_TRUE(attachedLocally(*this, "brush"));
}

namespace
{
/// The tool bodies move_group holds: attached, or left in its world.
std::set<std::string> toolsHeldByMoveGroup(SceneEnvironment& env)
{
  planning_scene_monitor::LockedPlanningSceneRO scene(env.move_group_->planningSceneMonitor());
  std::set<std::string> held;
  std::vector<const moveit::core::AttachedBody*> bodies;
  scene->getCurrentState().getAttachedBodies(bodies);
  for (const auto* body : bodies)
    held.insert(body->getName());
  for (const std::string id : { "gripper", "brush" })
    if (scene->getWorld()->hasObject(id))
      held.insert(id);
  return held;
}
}  // namespace

// A world removal that move_group refuses, and then no answer to what it
// still holds: the tool counts as held and stays the current one, so the
// next clear asks move_group again and removes it from its world for real.
TEST_F(CollisionManagerTest, UnansweredRemovalKeepsTheTool)
{
  SceneOptions options;
  options.parameters = toolParameters();
  start(options);
  ASSERT_EQ(changeTool(*manager_, 1)->result, 0);

  move_group_->scriptRemovalRefusals(1);
  move_group_->scriptSceneQueries(-1, 60s);
  auto res = changeTool(*manager_, 0);
  move_group_->scriptSceneQueries(0, 0ms);
  EXPECT_EQ(res->result, -1);
  EXPECT_EQ(res->message, "clear end effector tool failed");
  // move_group still holds the tool: in its world, where the refused removal
  // left it, or back on the arm once a look gave it the node's tool again.
  EXPECT_EQ(toolsHeldByMoveGroup(*this), std::set<std::string>{ "gripper" });
  EXPECT_TRUE(manager_->isEndEffectorToolAttached()) << "the tool was forgotten while move_group may hold it";

  const auto updates = move_group_->sceneUpdatesReceived();
  res = changeTool(*manager_, 0);
  EXPECT_GT(move_group_->sceneUpdatesReceived(), updates) << "the clear answered without asking move_group";
  EXPECT_EQ(res->result, 0) << res->message;
  EXPECT_FALSE(remoteHasObject("gripper")) << "a stale tool body stays in move_group's world";
  EXPECT_TRUE(psi_->getAttachedObjects().empty());
  EXPECT_FALSE(attachedLocally(*this, "gripper"));
  EXPECT_FALSE(localHasObject("gripper"));
  EXPECT_FALSE(manager_->isEndEffectorToolAttached());
}

// move_group slow (answers scene updates after 6.5 s, past the 5 s the
// node waits) or silent (applies them, never answers): whatever the tool
// calls, a success leaves move_group holding exactly the tool it names, and
// an attach that was not confirmed is taken off by the next change or clear,
// also once move_group serves again.
TEST_F(CollisionManagerTest, ToolAnswersAgreeWithALateMoveGroup)
{
  SceneOptions options;
  options.parameters = toolParameters();
  start(options);
  struct Mode
  {
    std::string name;
    std::function<void()> misbehave;
  };
  const std::vector<Mode> modes = {
    { "slow", [&] { move_group_->scriptSceneUpdates(0, 6500ms); } },
    { "silent", [&] { move_group_->scriptUnansweredSceneUpdates(-1); } },
  };
  const auto serveAgain = [&] {
    move_group_->scriptUnansweredSceneUpdates(0);
    move_group_->scriptSceneUpdates(0, 0ms);
    ASSERT_TRUE(eventually([&] { return move_group_->sceneUpdatesHandled() == move_group_->sceneUpdatesReceived(); }));
  };
  // A success names what move_group holds then: `tool`, or nothing for a clear.
  const auto call = [&](int index, const std::string& tool) {
    const auto res = changeTool(*manager_, index);
    if (res->result == 0)
    {
      EXPECT_EQ(toolsHeldByMoveGroup(*this), (tool.empty() ? std::set<std::string>{} : std::set<std::string>{ tool }))
          << "tool " << index << " answered " << res->message;
    }
    return res;
  };
  for (const auto& mode : modes)
  {
    SCOPED_TRACE(mode.name);
    // The attach is not confirmed; move_group takes the tool all the same,
    // and the look at its scene takes it off again (the answer said no tool).
    mode.misbehave();
    EXPECT_EQ(call(1, "gripper")->result, -1);
    serveAgain();
    ASSERT_TRUE(eventually([&] { return toolsHeldByMoveGroup(*this).empty(); }));
    // The change takes the late tool off first; the clear leaves nothing.
    EXPECT_EQ(call(2, "brush")->result, 0);
    EXPECT_EQ(call(0, "")->result, 0);
    EXPECT_TRUE(toolsHeldByMoveGroup(*this).empty());

    // Attach, change and clear all while move_group misbehaves; then a clear
    // once it serves again leaves nothing, whatever landed late.
    mode.misbehave();
    call(1, "gripper");
    call(2, "brush");
    call(0, "");
    serveAgain();
    EXPECT_EQ(call(0, "")->result, 0);
    EXPECT_TRUE(toolsHeldByMoveGroup(*this).empty());
    EXPECT_FALSE(manager_->isEndEffectorToolAttached());
    EXPECT_FALSE(attachedLocally(*this, "gripper"));
    EXPECT_FALSE(attachedLocally(*this, "brush"));
  }
}

// ---------------------------------------------------------------------------
// Merging the camera octree with the cloud's, and clearing.

namespace
{
std::shared_ptr<const octomap::OcTree> localOctomap(SceneEnvironment& env)
{
  std::shared_lock<std::shared_mutex> lock(env.planning_scene_mutex_);
  const auto object = env.psm_->getPlanningScene()->getWorld()->getObject("octomap");
  if (!object || object->shapes_.empty())
    return nullptr;
  const auto* shape = dynamic_cast<const shapes::OcTree*>(object->shapes_.front().get());
  return shape ? shape->octree : nullptr;
}

/// Centres of the occupied finest cells (leaves of the finest size only).
std::vector<octomap::point3d> occupiedCentres(const octomap::OcTree& tree)
{
  std::vector<octomap::point3d> out;
  for (auto it = tree.begin_leafs(); it != tree.end_leafs(); ++it)
    if (tree.isNodeOccupied(*it) && it.getDepth() == tree.getTreeDepth())
      out.push_back(it.getCoordinate());
  return out;
}

/// Occupied volume in finest cells (a pruned leaf counts for all it covers).
std::size_t occupiedCells(const octomap::OcTree& tree)
{
  std::size_t n = 0;
  for (auto it = tree.begin_leafs(); it != tree.end_leafs(); ++it)
    if (tree.isNodeOccupied(*it))
      n += std::size_t(1) << (3 * (tree.getTreeDepth() - it.getDepth()));
  return n;
}

float logOddsAt(const octomap::OcTree& tree, const octomap::point3d& p)
{
  const auto* node = tree.search(p);
  return node ? node->getLogOdds() : -100.0f;
}
}  // namespace

// The merged octomap: nothing while neither source has a tree; the camera's
// occupied cells alone; a cloud's cells added, a cell that both sources hold
// one hit stronger than the cloud's; an all-NaN cloud changes nothing; after
// a clear the next cloud restores both.
TEST_F(CollisionManagerTest, MergesCameraAndCloudOctrees)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("camera_octree.octree_resolution_m", 0.01) };
  start(options);
  world_->setFloor(true, 0.0);
  robot_->arm()->setPositions(kLookingDown);
  ASSERT_TRUE(waitForTf(*this, "arm_camera_tool_link"));

  // neither source: a merge changes nothing
  const auto updates_before = move_group_->sceneUpdatesReceived();
  manager_->_mergeAndApplyOctrees();
  EXPECT_FALSE(localHasObject("octomap"));
  EXPECT_EQ(move_group_->sceneUpdatesReceived(), updates_before);

  // the camera alone: its occupied cells
  manager_->_callbackCameraInfo(std::make_shared<sensor_msgs::msg::CameraInfo>(camera_->cameraInfo()));
  auto image = std::make_shared<sensor_msgs::msg::Image>(camera_->render(camera_->cameraPose()));
  image->header.stamp = node_->now();
  manager_->_callbackDepthImage(image);
  auto res = forceCamera(*manager_);
  ASSERT_TRUE(res->success) << res->message;
  const auto camera_tree = manager_->getCameraOctree();
  ASSERT_TRUE(camera_tree);
  const auto camera_cells = occupiedCentres(*camera_tree);
  ASSERT_GT(camera_cells.size(), 50u);
  const std::size_t camera_volume = occupiedCells(*camera_tree);
  auto merged = localOctomap(*this);
  ASSERT_TRUE(merged);
  EXPECT_EQ(occupiedCells(*merged), camera_volume);
  for (const auto& c : camera_cells)
    EXPECT_NEAR(logOddsAt(*merged, c), merged->getProbHitLog(), 1e-5) << c;

  // a cloud: one point in a camera cell, one far from the floor
  const octomap::point3d shared = camera_cells[camera_cells.size() / 2];
  const octomap::point3d alone(0.3f, -0.6f, 0.8f);
  auto cloud = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(
      { Eigen::Vector3f(shared.x(), shared.y(), shared.z()), Eigen::Vector3f(alone.x(), alone.y(), alone.z()) },
      "base_link"));
  manager_->_callbackPointCloud(cloud);
  merged = localOctomap(*this);
  ASSERT_TRUE(merged);
  const float hit = merged->getProbHitLog();
  EXPECT_EQ(occupiedCells(*merged), camera_volume + 1);
  EXPECT_NEAR(logOddsAt(*merged, shared), std::min(2 * hit, merged->getClampingThresMaxLog()), 1e-5);
  EXPECT_NEAR(logOddsAt(*merged, alone), hit, 1e-5);
  EXPECT_NEAR(logOddsAt(*merged, camera_cells.front() == shared ? camera_cells.back() : camera_cells.front()), hit,
              1e-5);
  EXPECT_EQ(occupiedLeaves(*manager_->getPointCloudOctree()), 2u) << "the merge touched the stored cloud octree";

  // an all-NaN cloud sees nothing: both sources' cells stay
  manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ Eigen::Vector3f(NAN, NAN, NAN) }, "base_link")));
  merged = localOctomap(*this);
  ASSERT_TRUE(merged);
  EXPECT_EQ(occupiedCells(*merged), camera_volume + 1);
  EXPECT_NEAR(logOddsAt(*merged, alone), hit, 1e-5);

  // after a clear, the next cloud brings back both sources
  std::string message;
  manager_->clearCollisionMap(message);
  EXPECT_FALSE(localHasObject("octomap"));
  manager_->_callbackPointCloud(cloud);
  merged = localOctomap(*this);
  ASSERT_TRUE(merged);
  EXPECT_EQ(occupiedCells(*merged), camera_volume + 1);
  EXPECT_NEAR(logOddsAt(*merged, shared), std::min(2 * hit, merged->getClampingThresMaxLog()), 1e-5);
  ASSERT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
}

// A cloud and a depth image, each showing a new obstacle, taken at once from
// two threads (as their own callback groups take them), 50 rounds: after
// every round both scenes hold both newest obstacles. One merge at a time,
// each reading the octrees as the one before left them, lets the last one
// hold both.
TEST_F(CollisionManagerTest, CloudAndCameraTakenAtOnceBothLand)
{
  SceneOptions options;
  options.parameters = { rclcpp::Parameter("camera_octree.octree_resolution_m", 0.01),
                         rclcpp::Parameter("camera_octree.depth_stale_sec", 30.0) };
  start(options);
  world_->setFloor(false);
  robot_->arm()->setPositions(kLookingDown);
  ASSERT_TRUE(waitForTf(*this, "arm_camera_tool_link"));
  manager_->_callbackCameraInfo(std::make_shared<sensor_msgs::msg::CameraInfo>(camera_->cameraInfo()));
  // where the camera's optical axis meets the ground
  const Eigen::Isometry3d eye = camera_->cameraPose();
  const Eigen::Vector3d axis = eye.rotation() * Eigen::Vector3d::UnitZ();
  ASSERT_LT(axis.z(), -0.5) << "the camera does not look down";
  const Eigen::Vector3d ground = eye.translation() + axis * (-eye.translation().z() / axis.z());
  for (int round = 0; round < 50; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    const double side = round % 2 == 0 ? 1.0 : -1.0;
    // the camera's obstacle: a box whose top it sees, on one side of its view or the other
    const Eigen::Vector3d box_centre = ground + Eigen::Vector3d(0.0, 0.08 * side, 0.05);
    world_->addBox("seen", at(box_centre.x(), box_centre.y(), box_centre.z()), 0.06, 0.06, 0.1);
    const Eigen::Vector3d box_top = box_centre + Eigen::Vector3d(0.0, 0.0, 0.05);
    auto image = std::make_shared<sensor_msgs::msg::Image>(camera_->render(camera_->cameraPose()));
    image->header.stamp = node_->now();
    manager_->_callbackDepthImage(image);
    // the cloud's obstacle: a block of points on one side or the other
    const Eigen::Vector3d block(0.3, -0.6 * side, 0.8);
    std::vector<Eigen::Vector3f> points;
    for (int i = -1; i <= 1; ++i)
      for (int j = -1; j <= 1; ++j)
        points.emplace_back((block + 0.01 * Eigen::Vector3d(i, j, 0)).cast<float>());
    auto cloud = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(points, "base_link"));
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto camera_update = std::async(std::launch::async, [&] {
      ready.wait();
      return forceCamera(*manager_);
    });
    auto cloud_taken = std::async(std::launch::async, [&] {
      ready.wait();
      manager_->_callbackPointCloud(cloud);
    });
    go.set_value();
    const auto answer = camera_update.get();
    cloud_taken.get();
    ASSERT_TRUE(answer->success) << answer->message;
    const auto holdsBoth = [&](const planning_scene::PlanningScene& scene, const std::string& id) {
      return octomapHolds(scene, id, block, 0.006) && octomapHolds(scene, id, box_top, 0.02);
    };
    {
      std::shared_lock<std::shared_mutex> lock(planning_scene_mutex_);
      EXPECT_TRUE(holdsBoth(*psm_->getPlanningScene(), "octomap")) << "the node's scene lacks a newest obstacle";
    }
    EXPECT_TRUE(eventually([&] {
      planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
      const planning_scene::PlanningSceneConstPtr& remote = scene;
      return holdsBoth(*remote, planning_scene::PlanningScene::OCTOMAP_NS);
    })) << "move_group's scene lacks a newest obstacle";
  }
}

// Clear-collision-map with move_group's clear service missing still clears the
// local scene, answers success and says move_group was not reached.
TEST_F(CollisionManagerTest, ClearsWithoutMoveGroupsClearService)
{
  SceneOptions options;
  options.make_collision_manager = false;
  start(options);
  const auto previous_handler = log_capture::install("p_p");
  manager_ = std::make_unique<MoveGroupCollisionManager>(node_, move_group_interface_, &move_group_mutex_, psm_, psi_,
                                                         &planning_scene_mutex_, static_tf_, monitor_, timer_,
                                                         "base_link", "/no_move_group_here");
  manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ Eigen::Vector3f(0.5f, 0.0f, 0.3f) }, "base_link")));
  ASSERT_TRUE(localHasObject("octomap"));
  const auto clears_before = move_group_->clearOctomapRequests();
  auto res = std::make_shared<std_srvs::srv::Trigger::Response>();
  manager_->_callbackClearCollisionMap(std::make_shared<std_srvs::srv::Trigger::Request>(), res);
  EXPECT_TRUE(res->success);
  EXPECT_EQ(res->message, "collision map clear: local_scene=removed, move_group=service unavailable");
  EXPECT_FALSE(localHasObject("octomap"));
  EXPECT_EQ(log_capture::takeMatching(
                "[Collision Manager] move_group clear_octomap service not ready (/no_move_group_here/clear_octomap)",
                RCUTILS_LOG_SEVERITY_WARN),
            1u);
  EXPECT_EQ(log_capture::takeMatching("[Collision Manager] Clear collision map: collision map clear: "
                                      "local_scene=removed, move_group=service unavailable",
                                      RCUTILS_LOG_SEVERITY_INFO),
            1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(move_group_->clearOctomapRequests(), clears_before);
  rcutils_logging_set_output_handler(previous_handler);
}

// The ids the node uses for its own objects are refused by the box service,
// for ADD and REMOVE alike, with the reason: the octomap (the node's name
// and move_group's) and every configured tool (by its collision id), the
// mounted one included. So are, on ADD, the ids that the scene's readers take
// for something else: each robot link (the box would take over the link's
// entries in the allowed-collision matrix) and any id containing "octomap"
// (plans take it for the octomap). Objects under those last ids that are
// already there (placed before they were refused) can still be removed. Both
// scenes keep the octomap and the tool.
TEST_F(CollisionManagerTest, ReservedIdsAreRefusedByTheBoxService)
{
  SceneOptions options;
  options.parameters = toolParameters();
  options.parameters.emplace_back("ee_tool_id_map.tool_7", "sponge");
  options.parameters.emplace_back("ee_tools.sponge.stl_path", "nimbulon_zek/meshes/tool_default/brush.stl");
  options.parameters.emplace_back("ee_tools.sponge.collision_id", "sponge_body");
  start(options);
  manager_->_callbackPointCloud(std::make_shared<sensor_msgs::msg::PointCloud2>(
      zek_sim::makePointCloud({ Eigen::Vector3f(0.5f, 0.0f, 0.3f) }, "base_link")));
  ASSERT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  ASSERT_EQ(changeTool(*manager_, 1)->result, 0);
  const auto octomap_before = localOctomap(*this);
  ASSERT_TRUE(octomap_before);

  struct Case
  {
    std::string id;
    uint8_t operation;
    std::string reason;
  };
  const std::string octomap = "is reserved for the node's octomap";
  const std::string tool = "is reserved for an end-effector tool";
  const std::string link = "names a link of the robot: the box would take over that link's entries in the "
                           "allowed-collision matrix and be no obstacle to its neighbours";
  const std::string like_octomap = "contains \"octomap\": plans take any object whose id contains \"octomap\" "
                                   "for the node's octomap and would run without a map";
  std::vector<Case> cases = {
    { "octomap", UpdateCollisionBox::Request::ADD, octomap },
    { "octomap", UpdateCollisionBox::Request::REMOVE, octomap },
    { planning_scene::PlanningScene::OCTOMAP_NS, UpdateCollisionBox::Request::ADD, octomap },
    { planning_scene::PlanningScene::OCTOMAP_NS, UpdateCollisionBox::Request::REMOVE, octomap },
    { "gripper", UpdateCollisionBox::Request::ADD, tool },
    { "gripper", UpdateCollisionBox::Request::REMOVE, tool },
    { "brush", UpdateCollisionBox::Request::ADD, tool },
    { "sponge_body", UpdateCollisionBox::Request::ADD, tool },
    { "octomap_shelf", UpdateCollisionBox::Request::ADD, like_octomap },
    { "scan_octomap", UpdateCollisionBox::Request::ADD, like_octomap },
  };
  for (const auto& name : model_->getLinkModelNames())
    cases.push_back({ name, UpdateCollisionBox::Request::ADD, link });
  ASSERT_GT(cases.size(), 15u) << "the arm's links are missing";
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.id + (c.operation == UpdateCollisionBox::Request::ADD ? " ADD" : " REMOVE"));
    const auto res = call<UpdateCollisionBox>("/zek/update_collision_box",
                                              boxRequest(c.operation, c.id, "box", { 0.1, 0.1, 0.1 }));
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->success);
    EXPECT_EQ(res->message, "id '" + c.id + "' " + c.reason + "; use another id");
    if (c.reason == link || c.reason == like_octomap)
    {
      EXPECT_FALSE(localHasObject(c.id));
      EXPECT_FALSE(remoteHasObject(c.id));
    }
  }
  EXPECT_EQ(localOctomap(*this), octomap_before) << "a box call replaced or removed the node's octomap";
  EXPECT_TRUE(remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS));
  EXPECT_TRUE(attachedLocally(*this, "gripper"));
  EXPECT_EQ(toolsHeldByMoveGroup(*this), std::set<std::string>{ "gripper" });
  EXPECT_FALSE(localHasObject("brush"));
  const auto crate = call<UpdateCollisionBox>("/zek/update_collision_box",
                                              boxRequest(UpdateCollisionBox::Request::ADD, "crate", "box", { 0.1, 0.1, 0.1 }));
  ASSERT_TRUE(crate);
  EXPECT_TRUE(crate->success) << crate->message;

  // left over from before: REMOVE still takes them out of both scenes
  for (const std::string id : { "octomap_shelf", "arm_camera_link" })
  {
    SCOPED_TRACE(id);
    moveit_msgs::msg::CollisionObject object;
    object.header.frame_id = "base_link";
    object.id = id;
    object.primitives.resize(1);
    object.primitives[0].type = shape_msgs::msg::SolidPrimitive::BOX;
    object.primitives[0].dimensions = { 0.1, 0.1, 0.1 };
    object.primitive_poses.resize(1);
    object.primitive_poses[0].position.x = 0.6;
    object.primitive_poses[0].orientation.w = 1.0;
    object.operation = moveit_msgs::msg::CollisionObject::ADD;
    ASSERT_TRUE(psi_->applyCollisionObject(object));
    {
      std::unique_lock<std::shared_mutex> lock(planning_scene_mutex_);
      psm_->getPlanningScene()->processCollisionObjectMsg(object);
    }
    ASSERT_TRUE(localHasObject(id) && remoteHasObject(id));
    const auto res = call<UpdateCollisionBox>("/zek/update_collision_box",
                                              boxRequest(UpdateCollisionBox::Request::REMOVE, id, "box", {}));
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->success) << res->message;
    EXPECT_EQ(res->message, "REMOVE id=" + id + " local=removed move_group=ok");
    EXPECT_FALSE(localHasObject(id));
    EXPECT_FALSE(remoteHasObject(id));
  }
}

// A one-shot cloud in a frame that TF learns 0.5 s after the cloud came
// waits for it, as a box in such a frame does, and lands where TF puts it, in
// both scenes.
TEST_F(CollisionManagerTest, ACloudWaitsForAFrameThatAppearsLate)
{
  start();
  const Eigen::Vector3f point(0.0f, 0.0f, 0.1f);
  auto cloud = std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud({ point }, "late_camera"));
  cloud->header.stamp = node_->now();
  manager_->_callbackPointCloud(cloud);
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(manager_->getPointCloudOctree()) << "the cloud was taken before TF knew its frame";

  geometry_msgs::msg::TransformStamped mount;
  mount.header.frame_id = "base_link";
  mount.child_frame_id = "late_camera";
  const Eigen::Isometry3d mount_pose = translation(0.5, -0.2, 0.4) *
                                       Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
  mount.transform = tf2::eigenToTransform(mount_pose).transform;
  static_tf_->sendTransform(mount);
  ASSERT_TRUE(eventually([&] { return manager_->getPointCloudOctree() != nullptr; }, 10s))
      << "the cloud never landed once TF knew its frame";
  const Eigen::Vector3d where = mount_pose * point.cast<double>();
  const auto tree = manager_->getPointCloudOctree();
  const auto* cell = tree->search(where.x(), where.y(), where.z());
  EXPECT_TRUE(cell && tree->isNodeOccupied(cell)) << "not where TF puts the frame";
  // the octree is stored before the merge puts it in the scene
  EXPECT_TRUE(eventually([&] { return localHasObject("octomap"); }));
  EXPECT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
}

// ---------------------------------------------------------------------------
// The octomap messages the node sends (written without liboctomap's
// writeBinaryData, which reports on stderr) read back as the trees they came
// from, for an empty tree, one cell and a cloud's worth.
TEST(OctreeMessage, ReadsBackAsTheTree)
{
  struct Case
  {
    std::string name;
    std::size_t points;
  };
  for (const Case& c : std::vector<Case>{ { "empty", 0 }, { "one cell", 1 }, { "a cloud", 20000 } })
  {
    SCOPED_TRACE(c.name);
    octomap::OcTree tree(0.01);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    for (std::size_t i = 0; i < c.points; ++i)
      tree.updateNode(octomap::point3d(u(rng), u(rng), u(rng)), i % 7 != 0);
    tree.updateInnerOccupancy();
    octomap_msgs::msg::Octomap msg;
    ASSERT_TRUE(zek::octree_message::toBinaryMsg(tree, msg));
    EXPECT_TRUE(msg.binary);
    EXPECT_EQ(msg.id, "OcTree");
    EXPECT_DOUBLE_EQ(msg.resolution, 0.01);
    std::unique_ptr<octomap::AbstractOcTree> read(octomap_msgs::msgToMap(msg));
    const auto* back = dynamic_cast<const octomap::OcTree*>(read.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getNumLeafNodes(), tree.getNumLeafNodes());
    for (auto it = tree.begin_leafs(); it != tree.end_leafs(); ++it)
    {
      const auto* cell = back->search(it.getKey(), it.getDepth());
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(back->isNodeOccupied(cell), tree.isNodeOccupied(*it));
    }
  }
}
