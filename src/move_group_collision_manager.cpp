// Collision manager: set-up, pose check, path constraints, the end-effector
// tool and primitive collision objects. The octomap and camera paths live in
// move_group_collision_manager_octomap.cpp (they need octomap and PCL).
#include "zek/move_group_collision_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <Eigen/Geometry>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "geometric_shapes/shapes.h"
#include "moveit/collision_detection/collision_common.h"
#include "moveit/move_group_interface/move_group_interface.h"
#include "moveit/occupancy_map_monitor/occupancy_map_monitor.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/planning_scene_interface/planning_scene_interface.h"
#include "moveit/planning_scene_monitor/planning_scene_monitor.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_msgs/msg/constraints.hpp"
#include "moveit_msgs/msg/orientation_constraint.hpp"
#include "moveit_msgs/msg/planning_scene_components.hpp"
#include "shape_msgs/msg/solid_primitive.hpp"
#include "tf2/exceptions.h"
#include "tf2_ros/buffer.h"
#include "tf2_ros/transform_listener.h"
#include "move_group_collision_manager_detail.hpp"
#include "move_group_scene_query.hpp"
#include "parameter_checks.hpp"

using zek::collision_detail::rpyToQuaternion;

namespace
{
// How long a tool removal waits for move_group to say what it still holds.
constexpr double kMoveGroupQueryWaitSec = 2.0;
// How often move_group's scene is compared with what the node sent it, how
// long one look or resend waits for its answer (a busy move_group answers in
// seconds), and how long the looks pause after one that was not answered or
// a refused resend. They run on the keeper thread: no callback waits for them.
constexpr double kSceneCheckPeriodSec = 0.5;
constexpr double kSceneCheckWaitSec = 5.0;
constexpr double kSceneCheckPauseSec = 5.0;

Eigen::Isometry3d isometryOf(const geometry_msgs::msg::Pose & pose)
{
  Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  if (q.norm() < 1e-9) {
    q = Eigen::Quaterniond::Identity();
  }
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
  t.linear() = q.normalized().toRotationMatrix();
  return t;
}

/// Whether move_group's copy `held` of a primitive object is the node's
/// `sent`: the same frame and primitives, each where the node put it (the
/// object pose and a primitive's own pose taken together, as either side
/// may split them). Only primitives are compared: the node sends no other shape.
bool holdsSameObject(const moveit_msgs::msg::CollisionObject & held, const moveit_msgs::msg::CollisionObject & sent)
{
  if (held.header.frame_id != sent.header.frame_id || held.primitives.size() != sent.primitives.size() ||
    held.primitive_poses.size() != held.primitives.size() || sent.primitive_poses.size() != sent.primitives.size() ||
    held.meshes.size() != sent.meshes.size() || held.planes.size() != sent.planes.size())
  {
    return false;
  }
  constexpr double kSame = 1e-6;  // metres, radians and the dimensions alike
  const Eigen::Isometry3d held_pose = isometryOf(held.pose);
  const Eigen::Isometry3d sent_pose = isometryOf(sent.pose);
  for (std::size_t i = 0; i < sent.primitives.size(); ++i) {
    const auto & a = held.primitives[i];
    const auto & b = sent.primitives[i];
    if (a.type != b.type || a.dimensions.size() != b.dimensions.size()) {
      return false;
    }
    for (std::size_t k = 0; k < a.dimensions.size(); ++k) {
      if (std::abs(a.dimensions[k] - b.dimensions[k]) > kSame) {
        return false;
      }
    }
    const Eigen::Isometry3d at = held_pose * isometryOf(held.primitive_poses[i]);
    const Eigen::Isometry3d bt = sent_pose * isometryOf(sent.primitive_poses[i]);
    if ((at.translation() - bt.translation()).norm() > kSame ||
      Eigen::AngleAxisd(at.linear().transpose() * bt.linear()).angle() > kSame)
    {
      return false;
    }
  }
  return true;
}
}  // namespace

// --------------------------------------------------------------------------- set-up

void MoveGroupCollisionManager::_initialize()
{
  stamp_ahead_tolerance_sec_ = zek_master::checkedRealParameter(
    "scene_source.stamp_ahead_tolerance_sec",
    getOrDeclareParameter<double>(node_, "scene_source.stamp_ahead_tolerance_sec", stamp_ahead_tolerance_sec_));
  try {
    tf_buffer_ = std::make_shared<tf2_ros::Buffer>(node_->get_clock(), tf2::durationFromSec(10.0));
    tf_listener_ = std::make_shared<tf2_ros::TransformListener>(*tf_buffer_, true);
    occupancy_map_monitor_ = std::make_shared<occupancy_map_monitor::OccupancyMapMonitor>(
      node_, tf_buffer_, map_frame_, octomap_resolution_);
    occupancy_map_monitor_->startMonitor();
  } catch (const std::exception & e) {
    RCLCPP_ERROR(node_->get_logger(), "Failed to initialize MoveGroupCollisionManager: %s", e.what());
  }

  // The scene's inputs and the calls that wait for move_group never share a
  // group: a call waits up to seconds (15 s for a tool change), and a cloud
  // that waited behind it would leave a new obstacle out of the scene
  // meanwhile. Each group is mutually exclusive and holds one executor
  // thread at most (see the class comment).
  cloud_input_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  camera_input_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  scene_call_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  // The publisher first: a cloud may arrive on an executor thread as soon as
  // the subscription exists, and its callback publishes the octomap.
  octomap_pub_ = node_->create_publisher<octomap_msgs::msg::Octomap>(octomap_topic_, rclcpp::QoS(rclcpp::KeepLast(10)));
  rclcpp::SubscriptionOptions cloud_options;
  cloud_options.callback_group = cloud_input_group_;
  // The middleware keeps a few clouds while one is taken; each pass takes
  // them all in and works only on each frame's newest (_serviceClouds).
  pointcloud_sub_ = node_->create_subscription<sensor_msgs::msg::PointCloud2>(
    obstacle_pointcloud_topic_, rclcpp::QoS(rclcpp::KeepLast(10)),
    [this](std::shared_ptr<const sensor_msgs::msg::PointCloud2> msg, const rclcpp::MessageInfo & info) {
      _onPointCloud(std::move(msg), _arrivalTime(&info));
    },
    cloud_options);
  update_ee_tool_service_ = node_->create_service<ArmUpdatePlanSceneEndEffector>(
    update_ee_tool_service_name_,
    std::bind(
      &MoveGroupCollisionManager::_callbackUpdateEndEffectorTool, this, std::placeholders::_1,
      std::placeholders::_2),
    rmw_qos_profile_services_default, scene_call_group_);
  clear_collision_map_service_ = node_->create_service<std_srvs::srv::Trigger>(
    clear_collision_map_service_name_,
    std::bind(
      &MoveGroupCollisionManager::_callbackClearCollisionMap, this, std::placeholders::_1, std::placeholders::_2),
    rmw_qos_profile_services_default, scene_call_group_);
  const std::string box_service_name = getOrDeclareParameter<std::string>(
    node_, "update_collision_box_service_name", "/zek/update_collision_box");
  update_collision_box_service_ = node_->create_service<UpdateCollisionBox>(
    box_service_name,
    std::bind(
      &MoveGroupCollisionManager::_callbackUpdateCollisionBox, this, std::placeholders::_1, std::placeholders::_2),
    rmw_qos_profile_services_default, scene_call_group_);
  RCLCPP_INFO(
    node_->get_logger(), "[Collision Manager] update_collision_box service: %s", box_service_name.c_str());
  clear_octomap_client_ = node_->create_client<std_srvs::srv::Empty>(move_group_namespace_ + "/clear_octomap");
  // Spun only by the call that asks, on its own thread (see _moveGroupHoldsObject).
  scene_query_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  scene_query_client_ = node_->create_client<moveit_msgs::srv::GetPlanningScene>(
    move_group_namespace_ + "/get_planning_scene", rmw_qos_profile_services_default, scene_query_group_);
  // The look and the octomap sender each ask move_group through clients of
  // their own, spun only by the thread that asks.
  scene_keeper_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  scene_keeper_query_client_ = node_->create_client<moveit_msgs::srv::GetPlanningScene>(
    move_group_namespace_ + "/get_planning_scene", rmw_qos_profile_services_default, scene_keeper_group_);
  scene_keeper_apply_client_ = node_->create_client<moveit_msgs::srv::ApplyPlanningScene>(
    move_group_namespace_ + "/apply_planning_scene", rmw_qos_profile_services_default, scene_keeper_group_);
  octomap_apply_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  octomap_apply_client_ = node_->create_client<moveit_msgs::srv::ApplyPlanningScene>(
    move_group_namespace_ + "/apply_planning_scene", rmw_qos_profile_services_default, octomap_apply_group_);
  // A mark left in move_group's scene by an earlier run of the node must not
  // pass for one of this run.
  octomap_mark_salt_ = 128u + static_cast<std::uint32_t>(
    std::chrono::steady_clock::now().time_since_epoch().count() % 128);
  RCLCPP_INFO(node_->get_logger(), "[Collision Manager] Initialize Successfully");

  _addStaticCollisionObjects();
  _initCameraOctreeUpdater();
  scene_keeper_thread_ = std::thread(&MoveGroupCollisionManager::_sceneKeeperLoop, this);
}

void MoveGroupCollisionManager::_sceneKeeperLoop()
{
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(kSceneCheckPeriodSec));
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(scene_keeper_wait_mutex_);
      if (scene_keeper_wake_.wait_until(lock, next, [this] {return scene_keeper_stop_;})) {
        return;
      }
    }
    if (rclcpp::ok(node_->get_node_base_interface()->get_context())) {
      _checkMoveGroupScene();
    }
    // A look that took long is followed by the next one a period later, not at once.
    next = std::chrono::steady_clock::now() + period;
  }
}

void MoveGroupCollisionManager::_stopSceneKeeper()
{
  {
    std::lock_guard<std::mutex> lock(scene_keeper_wait_mutex_);
    scene_keeper_stop_ = true;
  }
  scene_keeper_wake_.notify_all();
  if (scene_keeper_thread_.joinable()) {
    scene_keeper_thread_.join();
  }
}

void MoveGroupCollisionManager::_stopOccupancyMapMonitor()
{
  if (occupancy_map_monitor_) {
    occupancy_map_monitor_->stopMonitor();
  }
}

// --------------------------------------------------------------------------- pose check and constraints

bool MoveGroupCollisionManager::checkCollisionForRobotPose(geometry_msgs::msg::Pose pose)
{
  if (!monitor_) {
    return false;
  }
  moveit::core::RobotState state = monitor_->getRobotState();
  const moveit::core::JointModelGroup * group = monitor_->getJointModelGroupPtr();
  const auto scene = monitor_->getPlanningScene();
  if (group == nullptr || !scene) {
    return false;
  }
  if (!state.setFromIK(group, pose, 0.0)) {
    return false;
  }
  state.update();
  state.updateLinkTransforms();
  state.updateCollisionBodyTransforms();

  collision_detection::CollisionRequest request;
  request.distance = true;
  request.contacts = true;
  request.max_contacts = 10;
  request.max_contacts_per_pair = 3;
  request.cost = false;
  collision_detection::CollisionResult result;
  result.distance = std::numeric_limits<double>::max();
  {
    // The live scene is edited under this lock (octomap, boxes, tool); the
    // check must not read it half edited.
    std::shared_lock<std::shared_mutex> lock(*planning_scene_mutex_);
    scene->checkCollision(request, result, state);
  }
  _analyzeCollisionResult(result);
  return !result.collision;
}

void MoveGroupCollisionManager::_analyzeCollisionResult(const collision_detection::CollisionResult & result)
{
  if (result.collision) {
    RCLCPP_DEBUG(node_->get_logger(), "Collision detected!");
    for (const auto & entry : result.contacts) {
      RCLCPP_DEBUG(
        node_->get_logger(), "  Collision between: %s and %s", entry.first.first.c_str(),
        entry.first.second.c_str());
    }
  } else {
    RCLCPP_DEBUG(node_->get_logger(), "No collision detected.");
  }
  RCLCPP_DEBUG(node_->get_logger(), "Nearest Distance: %.4f meters", result.distance);
}

void MoveGroupCollisionManager::addConstraints()
{
  std::lock_guard<std::mutex> lock(*move_group_mutex_);
  moveit_msgs::msg::OrientationConstraint constraint;
  constraint.header.frame_id = move_group_->getPlanningFrame();
  constraint.link_name = move_group_->getEndEffectorLink();
  const geometry_msgs::msg::PoseStamped current = move_group_->getCurrentPose("");
  RCLCPP_INFO(node_->get_logger(), "test");
  RCLCPP_INFO(
    node_->get_logger(), "In Constraints 当前末端姿态: x=%.2f, y=%.2f, z=%.2f | w=%.2f, x=%.2f, y=%.2f, z=%.2f",
    current.pose.position.x, current.pose.position.y, current.pose.position.z, current.pose.orientation.w,
    current.pose.orientation.x, current.pose.orientation.y, current.pose.orientation.z);
  constraint.orientation = current.pose.orientation;
  constraint.absolute_x_axis_tolerance = 1.5707963267948966;
  constraint.absolute_y_axis_tolerance = 1.5707963267948966;
  constraint.absolute_z_axis_tolerance = 1.5707963267948966;
  constraint.parameterization = 0;
  constraint.weight = 1.0;
  moveit_msgs::msg::Constraints constraints;
  constraints.orientation_constraints.push_back(constraint);
  move_group_->setPathConstraints(constraints);
  RCLCPP_INFO(node_->get_logger(), "已添加路径约束");
}

void MoveGroupCollisionManager::clearConstraints()
{
  std::lock_guard<std::mutex> lock(*move_group_mutex_);
  move_group_->clearPathConstraints();
  RCLCPP_INFO(node_->get_logger(), "已清空路径约束");
}

// --------------------------------------------------------------------------- end-effector tool

void MoveGroupCollisionManager::_callbackUpdateEndEffectorTool(
  std::shared_ptr<ArmUpdatePlanSceneEndEffector::Request> request,
  std::shared_ptr<ArmUpdatePlanSceneEndEffector::Response> response)
{
  std::string message;
  bool ok = false;
  try {
    ok = updateEndEffectorToolByIndex(request->tool_index, message);
  } catch (const std::exception & e) {
    // A tool parameter of the wrong type (or a failing scene call) must not
    // end the node's executor: the caller gets the reason instead.
    message = std::string("update end effector tool failed: ") + e.what();
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] %s", message.c_str());
    ok = false;
  }
  response->result = ok ? 0 : -1;
  response->message = message;
}

bool MoveGroupCollisionManager::updateEndEffectorToolByIndex(int tool_index, std::string & message)
{
  std::lock_guard<std::recursive_mutex> send_lock(move_group_send_mutex_);
  std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
  if (tool_index == 0) {
    const bool ok = detachEndEffectorTool("");
    message = ok ? "clear end effector tool success" : "clear end effector tool failed";
    return ok;
  }
  std::string name;
  if (!_resolveToolNameByIndex(tool_index, name, message)) {
    return false;
  }
  if ((ee_tool_attached_ || !tool_bodies_move_group_may_hold_.empty()) && !detachEndEffectorTool("")) {
    message = "clear current end effector tool failed before update";
    return false;
  }
  EndEffectorToolConfig config;
  if (!_loadEndEffectorToolConfig(name, config, message)) {
    return false;
  }
  if (!_prepareEndEffectorTool(config)) {
    message = "prepare end effector tool failed: " + name + " stl=" + config.stl_path;
    return false;
  }
  _attachEndEffectorTool();
  if (ee_tool_attached_) {
    message = "update end effector tool to " + name + " success";
  } else {
    message = "attach end effector tool rejected by move_group: " + name;
  }
  return ee_tool_attached_;
}

bool MoveGroupCollisionManager::_resolveToolNameByIndex(int index, std::string & name, std::string & message)
{
  name = getOrDeclareParameter<std::string>(node_, "ee_tool_id_map.tool_" + std::to_string(index), "");
  if (name.empty()) {
    message = "unsupported tool_index: " + std::to_string(index);
    return false;
  }
  return true;
}

bool MoveGroupCollisionManager::_loadEndEffectorToolConfig(
  const std::string & name, EndEffectorToolConfig & config, std::string & message)
{
  const std::string prefix = "ee_tools." + name + ".";
  config.name = name;
  config.stl_path = getOrDeclareParameter<std::string>(node_, prefix + "stl_path", "");
  if (config.stl_path.empty()) {
    message = "tool config stl_path is empty: " + name;
    return false;
  }
  config.collision_id = getOrDeclareParameter<std::string>(node_, prefix + "collision_id", name);
  if (config.collision_id.empty()) {
    config.collision_id = name;
  }
  config.pose_x = getOrDeclareParameter<double>(node_, prefix + "pose.x", 0.0);
  config.pose_y = getOrDeclareParameter<double>(node_, prefix + "pose.y", 0.0);
  config.pose_z = getOrDeclareParameter<double>(node_, prefix + "pose.z", 0.0);
  config.pose_roll = getOrDeclareParameter<double>(node_, prefix + "pose.r", 0.0);
  config.pose_pitch = getOrDeclareParameter<double>(node_, prefix + "pose.p", 0.0);
  config.pose_yaw = getOrDeclareParameter<double>(node_, prefix + "pose.yaw", 0.0);
  config.scale_x = getOrDeclareParameter<double>(node_, prefix + "scale.x", 1.0);
  config.scale_y = getOrDeclareParameter<double>(node_, prefix + "scale.y", 1.0);
  config.scale_z = getOrDeclareParameter<double>(node_, prefix + "scale.z", 1.0);
  return true;
}

std::string MoveGroupCollisionManager::_endEffectorLinkOrDefault()
{
  std::string link;
  if (move_group_) {
    link = move_group_->getEndEffectorLink();
  }
  return link.empty() ? std::string("link6") : link;
}

bool MoveGroupCollisionManager::_prepareEndEffectorTool(const EndEffectorToolConfig & config)
{
  const std::string link = _endEffectorLinkOrDefault();
  ee_tool_object_ = moveit_msgs::msg::CollisionObject();
  attached_ee_tool_ = moveit_msgs::msg::AttachedCollisionObject();
  ee_tool_mesh_ = shape_msgs::msg::Mesh();
  ee_tool_object_.id = config.collision_id;
  ee_tool_object_.header.frame_id = link;
  ee_tool_object_.header.stamp = node_->now();
  ee_tool_object_.operation = moveit_msgs::msg::CollisionObject::ADD;

  ee_tool_mesh_ = _loadStlToMesh(config.stl_path, config.scale_x, config.scale_y, config.scale_z);
  if (ee_tool_mesh_.vertices.empty()) {
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] STL网格加载失败：%s", config.stl_path.c_str());
    return false;
  }
  geometry_msgs::msg::Pose mesh_pose;
  mesh_pose.position.x = config.pose_x;
  mesh_pose.position.y = config.pose_y;
  mesh_pose.position.z = config.pose_z;
  mesh_pose.orientation = rpyToQuaternion(config.pose_roll, config.pose_pitch, config.pose_yaw, false);
  ee_tool_object_.meshes.push_back(ee_tool_mesh_);
  ee_tool_object_.mesh_poses.push_back(mesh_pose);

  attached_ee_tool_.link_name = link;
  attached_ee_tool_.object = ee_tool_object_;
  attached_ee_tool_.object.operation = moveit_msgs::msg::CollisionObject::ADD;
  attached_ee_tool_.touch_links = {link, "DER5-A800-V4E3D4A_link5"};
  ee_tool_config_ = config;
  return true;
}

std::string MoveGroupCollisionManager::_resolveMeshPath(const std::string & path) const
{
  static const std::string kPackagePrefix = "package://";
  std::string package;
  std::string relative;
  if (path.rfind(kPackagePrefix, 0) == 0) {
    const std::string rest = path.substr(kPackagePrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
      RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] 非法package mesh路径：%s", path.c_str());
      return "";
    }
    package = rest.substr(0, slash);
    relative = rest.substr(slash + 1);
  } else {
    const auto slash = path.find('/');
    if (slash == std::string::npos) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) {
        return path;
      }
      RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] 非法mesh路径：%s", path.c_str());
      return "";
    }
    package = path.substr(0, slash);
    relative = path.substr(slash + 1);
  }
  try {
    const std::string share = ament_index_cpp::get_package_share_directory(package);
    return (std::filesystem::path(share) / relative).string();
  } catch (const std::exception & e) {
    RCLCPP_ERROR(
      node_->get_logger(), "[Collision Manager] STL包%s不存在或路径解析失败：%s", package.c_str(), e.what());
    return "";
  }
}

shape_msgs::msg::Mesh MoveGroupCollisionManager::_loadStlToMesh(
  const std::string & path, double scale_x, double scale_y, double scale_z)
{
  shape_msgs::msg::Mesh mesh;
  const std::string file = _resolveMeshPath(path);
  if (file.empty()) {
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] STL路径解析失败：%s", path.c_str());
    return mesh;
  }
  Assimp::Importer importer;
  const aiScene * scene = importer.ReadFile(
    file, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
  if (scene == nullptr || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) != 0 || scene->mRootNode == nullptr) {
    RCLCPP_ERROR(
      node_->get_logger(), "[Collision Manager] STL文件Assimp解析失败：%s", importer.GetErrorString());
    return mesh;
  }
  if (scene->mNumMeshes == 0 || scene->mMeshes == nullptr || scene->mMeshes[0] == nullptr) {
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] STL文件中无网格数据");
    return mesh;
  }
  const aiMesh * source = scene->mMeshes[0];
  mesh.vertices.reserve(source->mNumVertices);
  for (unsigned int i = 0; i < source->mNumVertices; ++i) {
    geometry_msgs::msg::Point p;
    p.x = static_cast<double>(source->mVertices[i].x) * scale_x;
    p.y = static_cast<double>(source->mVertices[i].y) * scale_y;
    p.z = static_cast<double>(source->mVertices[i].z) * scale_z;
    mesh.vertices.push_back(p);
  }
  for (unsigned int f = 0; f < source->mNumFaces; ++f) {
    const aiFace & face = source->mFaces[f];
    if (face.mNumIndices != 3) {
      RCLCPP_WARN(
        node_->get_logger(), "[Collision Manager] STL：非三角形面（索引数：%d），跳过",
        static_cast<int>(face.mNumIndices));
      continue;
    }
    shape_msgs::msg::MeshTriangle triangle;
    triangle.vertex_indices = {face.mIndices[0], face.mIndices[1], face.mIndices[2]};
    mesh.triangles.push_back(triangle);
  }
  RCLCPP_INFO(
    node_->get_logger(), "[Collision Manager] STL：顶点数=%zu，三角形数=%zu", mesh.vertices.size(),
    mesh.triangles.size());
  return mesh;
}

void MoveGroupCollisionManager::_attachEndEffectorTool()
{
  RCLCPP_INFO(
    node_->get_logger(), "[Collision Manager] Attach EE tool: %s.", attached_ee_tool_.object.id.c_str());
  // Remembered before asking: whatever the answer, an attach that move_group
  // did not confirm may still land there (a late answer), and the next clear
  // or tool change must take it off. Only move_group's scene lets it go.
  const std::string & id = attached_ee_tool_.object.id;
  if (std::find(tool_bodies_move_group_may_hold_.begin(), tool_bodies_move_group_may_hold_.end(), id) ==
    tool_bodies_move_group_may_hold_.end())
  {
    tool_bodies_move_group_may_hold_.push_back(id);
  }
  // No scene lock is held while move_group answers: plans and the monitor
  // read the local scene meanwhile, which gets the tool once move_group took
  // it. (The look takes off a tool whose late answer made it land there.)
  const bool ok = planning_scene_interface_ && planning_scene_interface_->applyAttachedCollisionObject(attached_ee_tool_);
  if (!ok) {
    RCLCPP_ERROR(
      node_->get_logger(),
      "[Collision Manager] Apply attached EE tool failed: %s (counted as held by move_group until its scene shows "
      "otherwise)", id.c_str());
    return;
  }
  {
    std::unique_lock<std::mutex> move_group_lock(*move_group_mutex_, std::defer_lock);
    std::unique_lock<std::shared_mutex> scene_lock(*planning_scene_mutex_, std::defer_lock);
    std::lock(move_group_lock, scene_lock);
    _syncLocalAttachedTool(attached_ee_tool_);
  }
  attached_ee_tool_id_ = attached_ee_tool_.object.id;
  ee_tool_attached_ = true;
  _logLocalAttachedBodies("attach");
}

bool MoveGroupCollisionManager::detachEndEffectorTool(std::string object_id)
{
  std::lock_guard<std::recursive_mutex> send_lock(move_group_send_mutex_);
  std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
  // Every body that move_group may hold comes off, not only the current
  // tool: an attach that was not confirmed may have landed there late.
  std::vector<std::string> ids;
  if (!object_id.empty()) {
    ids.push_back(object_id);
  } else {
    ids = tool_bodies_move_group_may_hold_;
    if (ee_tool_attached_ && !attached_ee_tool_id_.empty() &&
      std::find(ids.begin(), ids.end(), attached_ee_tool_id_) == ids.end())
    {
      ids.push_back(attached_ee_tool_id_);
    }
  }
  const std::string link =
    attached_ee_tool_.link_name.empty() ? _endEffectorLinkOrDefault() : attached_ee_tool_.link_name;
  bool all_off = true;
  for (const auto & id : ids) {
    if (!_removeToolBody(id, link)) {
      all_off = false;
      continue;
    }
    tool_bodies_move_group_may_hold_.erase(
      std::remove(tool_bodies_move_group_may_hold_.begin(), tool_bodies_move_group_may_hold_.end(), id),
      tool_bodies_move_group_may_hold_.end());
    if (id == attached_ee_tool_id_ || (!ee_tool_attached_ && id == attached_ee_tool_.object.id)) {
      attached_ee_tool_id_.clear();
      ee_tool_attached_ = false;
      ee_tool_config_ = EndEffectorToolConfig();
      ee_tool_object_ = moveit_msgs::msg::CollisionObject();
      attached_ee_tool_ = moveit_msgs::msg::AttachedCollisionObject();
      ee_tool_mesh_ = shape_msgs::msg::Mesh();
    }
  }
  _logLocalAttachedBodies("detach");
  return all_off;
}

bool MoveGroupCollisionManager::_removeToolBody(const std::string & object_id, const std::string & link)
{
  moveit_msgs::msg::AttachedCollisionObject detach;
  detach.link_name = link;
  detach.object.id = object_id;
  detach.object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  bool detached = false;  // move_group took the tool off the arm
  bool local = false;
  bool removed = false;  // move_group's world holds no leftover of it
  // No scene lock is held while move_group answers (see the attach).
  detached = planning_scene_interface_ && planning_scene_interface_->applyAttachedCollisionObject(detach);
  // A detach that move_group refused leaves the tool on the arm there: the
  // local scene keeps it too, so that both plan with the tool that is on.
  if (detached) {
    std::unique_lock<std::mutex> move_group_lock(*move_group_mutex_, std::defer_lock);
    std::unique_lock<std::shared_mutex> scene_lock(*planning_scene_mutex_, std::defer_lock);
    std::lock(move_group_lock, scene_lock);
    local = _syncLocalAttachedTool(detach);
  }
  // The world removal goes whatever the detach's answer: a tool that an
  // earlier detach left in move_group's world (its removal refused or not
  // answered) is removed by this one.
  moveit_msgs::msg::CollisionObject remove;
  remove.id = object_id;
  remove.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  removed = planning_scene_interface_ && planning_scene_interface_->applyCollisionObject(remove);
  bool ok = detached && local && removed;
  std::string held;
  if (!ok) {
    // A refusal is a failure only while move_group still holds something
    // under the id (it also refuses to detach what is not attached and to
    // remove what it never had, e.g. a tool whose attach it rejected).
    held = _moveGroupHoldsObject(object_id);
    if (held.empty() && !detached) {
      // move_group holds nothing: nor may the local scene.
      std::unique_lock<std::mutex> move_group_lock(*move_group_mutex_, std::defer_lock);
      std::unique_lock<std::shared_mutex> scene_lock(*planning_scene_mutex_, std::defer_lock);
      std::lock(move_group_lock, scene_lock);
      local = _syncLocalAttachedTool(detach);
    }
    ok = held.empty() && local;
  }
  if (ok) {
    RCLCPP_INFO(node_->get_logger(), "[Collision Manager] Detach End Object: %s.", object_id.c_str());
    return true;
  }
  RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] Detach End Object failed: %s.", object_id.c_str());
  if (!held.empty()) {
    // The body stays remembered, so that the next clear or tool change
    // removes it again instead of forgetting it while move_group keeps it.
    RCLCPP_ERROR(
      node_->get_logger(),
      "[Collision Manager] move_group still holds end effector tool '%s' (%s); it stays remembered as held",
      object_id.c_str(), held.c_str());
  }
  return false;
}

std::string MoveGroupCollisionManager::_moveGroupHoldsObject(const std::string & id)
{
  // Asked of move_group directly: PlanningSceneInterface's getters answer
  // "nothing" when move_group does not answer at all, and a move_group too
  // busy to take the removal is usually too busy to answer this too.
  moveit_msgs::msg::PlanningScene scene;
  std::string why;
  if (!zek::queryMoveGroupScene(
      node_, scene_query_client_, scene_query_group_,
      moveit_msgs::msg::PlanningSceneComponents::ROBOT_STATE_ATTACHED_OBJECTS |
      moveit_msgs::msg::PlanningSceneComponents::WORLD_OBJECT_NAMES,
      kMoveGroupQueryWaitSec, scene, why))
  {
    return why;
  }
  for (const auto & object : scene.robot_state.attached_collision_objects) {
    if (object.object.id == id) {
      return "still attached";
    }
  }
  for (const auto & object : scene.world.collision_objects) {
    if (object.id == id) {
      return "world object not removed";
    }
  }
  return "";
}

moveit_msgs::msg::AttachedCollisionObject MoveGroupCollisionManager::getAttachedCollisionObjTool()
{
  return attached_ee_tool_;
}

bool MoveGroupCollisionManager::_syncLocalAttachedTool(const moveit_msgs::msg::AttachedCollisionObject & msg)
{
  const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
  if (!scene) {
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] Local PlanningScene unavailable for attached tool sync");
    return false;
  }
  const bool ok = scene->processAttachedCollisionObjectMsg(msg);
  // The scene sync keeps a tool the node holds on the arm even when
  // move_group lacks it (move_group gets it back from _checkMoveGroupScene).
  if (monitor_) {
    if (msg.object.operation == moveit_msgs::msg::CollisionObject::REMOVE) {
      monitor_->releaseAttachedBody(msg.object.id);
    } else if (ok) {
      monitor_->holdAttachedBody(msg.object.id);
    }
  }
  if (msg.object.operation == moveit_msgs::msg::CollisionObject::REMOVE) {
    auto & state = scene->getCurrentStateNonConst();
    state.clearAttachedBody(msg.object.id);
    state.update(false);
    state.updateCollisionBodyTransforms();
    // Detaching puts the body back into the world where the tool was; the
    // tool is gone from the arm, so it must not stay behind as an obstacle
    // (move_group's world gets the same REMOVE).
    scene->getWorldNonConst()->removeObject(msg.object.id);
  }
  if (!ok) {
    RCLCPP_WARN(
      node_->get_logger(), "[Collision Manager] Local attached tool sync returned false: id=%s operation=%d",
      msg.object.id.c_str(), static_cast<int>(msg.object.operation));
  }
  return true;
}

void MoveGroupCollisionManager::_logLocalAttachedBodies(const std::string & label)
{
  const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
  if (!scene) {
    return;
  }
  std::vector<std::string> names;
  {
    std::shared_lock<std::shared_mutex> lock(*planning_scene_mutex_);
    std::vector<const moveit::core::AttachedBody *> bodies;
    scene->getCurrentState().getAttachedBodies(bodies);
    for (const auto * body : bodies) {
      names.push_back(body->getName());
    }
  }
  RCLCPP_INFO(
    node_->get_logger(), "[Collision Manager] Local attached bodies after %s: %zu", label.c_str(), names.size());
  for (const auto & name : names) {
    RCLCPP_INFO(node_->get_logger(), "[Collision Manager] Local attached body: %s", name.c_str());
  }
}

// --------------------------------------------------------------------------- primitive collision objects

namespace
{
using zek::collision_detail::PrimitiveObject;
using zek::collision_detail::makePrimitiveObject;

using zek::collision_detail::kObjectFrameTfTimeoutSec;
// How often static objects whose frame TF did not know are tried again.
constexpr double kPendingObjectRetrySec = 0.5;

/// Moves the object from the frame it was given in into the planning frame
/// (`to_planning` takes coordinates of that frame into the planning frame).
void placeInPlanningFrame(PrimitiveObject & object, const Eigen::Isometry3d & to_planning)
{
  object.pose = to_planning * object.pose;
  const Eigen::Quaterniond q(object.pose.rotation());
  object.pose_msg.position.x = object.pose.translation().x();
  object.pose_msg.position.y = object.pose.translation().y();
  object.pose_msg.position.z = object.pose.translation().z();
  object.pose_msg.orientation.x = q.x();
  object.pose_msg.orientation.y = q.y();
  object.pose_msg.orientation.z = q.z();
  object.pose_msg.orientation.w = q.w();
}
}  // namespace

std::string MoveGroupCollisionManager::_planningFrame() const
{
  if (planning_scene_monitor_) {
    if (const auto & scene = planning_scene_monitor_->getPlanningScene()) {
      return scene->getPlanningFrame();
    }
    if (const auto & model = planning_scene_monitor_->getRobotModel()) {
      return model->getModelFrame();
    }
  }
  return map_frame_;
}

bool MoveGroupCollisionManager::_lookupFrameTransform(
  const std::string & target, const std::string & frame, const builtin_interfaces::msg::Time & stamp,
  double timeout_sec, Eigen::Isometry3d & transform, std::string & error) const
{
  transform = Eigen::Isometry3d::Identity();
  if (frame.empty() || frame == target) {
    return true;
  }
  if (!tf_buffer_) {
    error = "no TF buffer";
    return false;
  }
  geometry_msgs::msg::TransformStamped tf;
  try {
    const tf2::TimePoint time =
      stamp.sec == 0 && stamp.nanosec == 0 ? tf2::TimePointZero : tf2_ros::fromMsg(stamp);
    tf = tf_buffer_->lookupTransform(target, frame, time, tf2::durationFromSec(std::max(0.0, timeout_sec)));
  } catch (const tf2::TransformException & e) {
    error = e.what();
    return false;
  }
  return zek::collision_detail::isometryFromTransform(tf.transform, transform, error);
}

bool MoveGroupCollisionManager::_frameKnownToTf(const std::string & frame) const
{
  if (frame.empty() || frame == map_frame_) {
    return true;
  }
  return tf_buffer_ && tf_buffer_->canTransform(map_frame_, frame, tf2::TimePointZero);
}

bool MoveGroupCollisionManager::_loadStaticCollisionObjectConfig(
  const std::string & id, StaticCollisionObjectConfig & config)
{
  const std::string prefix = "static_collision_objects." + id + ".";
  config.id = id;
  config.enabled = getOrDeclareParameter<bool>(node_, prefix + "enabled", true);
  config.frame_id = getOrDeclareParameter<std::string>(node_, prefix + "frame_id", "base_link");
  config.shape = getOrDeclareParameter<std::string>(node_, prefix + "shape", "");
  if (config.shape.empty()) {
    RCLCPP_WARN(
      node_->get_logger(), "[Collision Manager] static object '%s': shape not specified, skipping", id.c_str());
    return false;
  }
  config.dimensions = getOrDeclareParameter<std::vector<double>>(node_, prefix + "dimensions", {});
  if (config.dimensions.empty()) {
    RCLCPP_WARN(
      node_->get_logger(), "[Collision Manager] static object '%s': dimensions empty, skipping", id.c_str());
    return false;
  }
  config.pose_x = getOrDeclareParameter<double>(node_, prefix + "pose.x", 0.0);
  config.pose_y = getOrDeclareParameter<double>(node_, prefix + "pose.y", 0.0);
  config.pose_z = getOrDeclareParameter<double>(node_, prefix + "pose.z", 0.0);
  config.pose_roll = getOrDeclareParameter<double>(node_, prefix + "pose.roll", 0.0);
  config.pose_pitch = getOrDeclareParameter<double>(node_, prefix + "pose.pitch", 0.0);
  config.pose_yaw = getOrDeclareParameter<double>(node_, prefix + "pose.yaw", 0.0);
  return true;
}

void MoveGroupCollisionManager::_addStaticCollisionObjects()
{
  const auto ids = getOrDeclareParameter<std::vector<std::string>>(node_, "static_collision_object_ids", {});
  if (ids.empty()) {
    RCLCPP_INFO(
      node_->get_logger(),
      "[Collision Manager] No static collision objects configured (static_collision_object_ids is empty)");
    return;
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto & id : ids) {
    if (!id.empty() && seen.insert(id).second) {
      kept.push_back(id);
    }
  }
  for (const auto & id : kept) {
    StaticCollisionObjectConfig config;
    if (!_loadStaticCollisionObjectConfig(id, config)) {
      continue;
    }
    if (!config.enabled) {
      RCLCPP_INFO(node_->get_logger(), "[Collision Manager] Static object '%s' disabled, skipping", id.c_str());
      continue;
    }
    const std::string reserved = _reservedObjectIdReason(id, true);
    if (!reserved.empty()) {
      RCLCPP_WARN(
        node_->get_logger(), "[Collision Manager] static object '%s': the id %s, skipping", id.c_str(),
        reserved.c_str());
      continue;
    }
    PrimitiveObject object;
    std::string error;
    if (!makePrimitiveObject(
        config.shape, config.dimensions, config.pose_x, config.pose_y, config.pose_z, config.pose_roll,
        config.pose_pitch, config.pose_yaw, object, error))
    {
      if (error == "shape") {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] static object '%s': unknown shape '%s', skipping", id.c_str(),
          config.shape.c_str());
      } else if (error == "box") {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] box '%s' needs 3 dimensions, got %zu", id.c_str(),
          config.dimensions.size());
      } else if (error == "cylinder") {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] cylinder '%s' needs 2 dimensions [height, radius], got %zu",
          id.c_str(), config.dimensions.size());
      } else {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] static object '%s': %s, skipping", id.c_str(), error.c_str());
      }
      continue;
    }
    std::string tf_error;
    PendingStaticObject pending;
    pending.config = config;
    pending.placed_locally = _placeStaticCollisionObject(config, kObjectFrameTfTimeoutSec, pending.message, tf_error);
    if (!pending.placed_locally) {
      RCLCPP_WARN(
        node_->get_logger(), "[Collision Manager] static object '%s': frame '%s' cannot be transformed into '%s' (%s); "
        "placed once TF knows it", id.c_str(), config.frame_id.c_str(), _planningFrame().c_str(), tf_error.c_str());
      pending_static_objects_.push_back(pending);
    } else if (!_sendStaticCollisionObject(pending.message, true)) {
      // Until move_group holds it too, the timer asks again.
      pending.refusal_logged = true;
      pending_static_objects_.push_back(pending);
    }
  }
  if (!pending_static_objects_.empty() && !static_objects_timer_) {
    // With the box calls, which edit the same list: each waits for move_group.
    static_objects_timer_ = node_->create_wall_timer(
      std::chrono::duration<double>(kPendingObjectRetrySec),
      std::bind(&MoveGroupCollisionManager::_placePendingStaticCollisionObjects, this), scene_call_group_);
  }
}

void MoveGroupCollisionManager::_placePendingStaticCollisionObjects()
{
  try {
    for (auto it = pending_static_objects_.begin(); it != pending_static_objects_.end();) {
      if (!it->placed_locally) {
        std::string tf_error;
        it->placed_locally = _placeStaticCollisionObject(it->config, 0.0, it->message, tf_error);
      }
      bool held = false;
      if (it->placed_locally) {
        held = _sendStaticCollisionObject(it->message, !it->refusal_logged);
        it->refusal_logged = it->refusal_logged || !held;
      }
      it = held ? pending_static_objects_.erase(it) : std::next(it);
    }
    if (pending_static_objects_.empty() && static_objects_timer_) {
      static_objects_timer_->cancel();
    }
  } catch (const std::exception & e) {
    // An exception leaving a timer callback would end the node's executor.
    RCLCPP_ERROR_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000, "[Collision Manager] Placing static objects failed: %s",
      e.what());
  }
}

bool MoveGroupCollisionManager::_placeStaticCollisionObject(
  const StaticCollisionObjectConfig & config, double tf_wait_sec, moveit_msgs::msg::CollisionObject & msg,
  std::string & error)
{
  const std::string & id = config.id;
  PrimitiveObject object;
  if (!makePrimitiveObject(
      config.shape, config.dimensions, config.pose_x, config.pose_y, config.pose_z, config.pose_roll,
      config.pose_pitch, config.pose_yaw, object, error))
  {
    return false;
  }
  // Both scenes get the object in the planning frame, placed through TF:
  // the local scene has no frames of its own to place it by.
  const std::string planning_frame = _planningFrame();
  Eigen::Isometry3d to_planning;
  if (!_lookupFrameTransform(
      planning_frame, config.frame_id, builtin_interfaces::msg::Time(), tf_wait_sec, to_planning, error))
  {
    return false;
  }
  placeInPlanningFrame(object, to_planning);
  {
    std::unique_lock<std::shared_mutex> lock(*planning_scene_mutex_);
    const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
    if (scene) {
      auto & world = *scene->getWorldNonConst();
      world.removeObject(id);
      world.addToObject(id, object.pose, object.shape, Eigen::Isometry3d::Identity());
      RCLCPP_INFO(
        node_->get_logger(),
        "[Collision Manager] Static object added to local PSM: id=%s  shape=%s  dims=%zu  frame=%s  pos=(%.3f, "
        "%.3f, %.3f)",
        id.c_str(), config.shape.c_str(), config.dimensions.size(), config.frame_id.c_str(), config.pose_x,
        config.pose_y, config.pose_z);
    } else {
      RCLCPP_WARN(
        node_->get_logger(), "[Collision Manager] Local PSM unavailable; '%s' not added to local scene",
        id.c_str());
    }
  }
  msg = moveit_msgs::msg::CollisionObject();
  msg.header.frame_id = planning_frame;
  msg.id = id;
  msg.primitives.push_back(object.primitive);
  msg.primitive_poses.push_back(object.pose_msg);
  msg.operation = moveit_msgs::msg::CollisionObject::ADD;
  return true;
}

bool MoveGroupCollisionManager::_sendStaticCollisionObject(moveit_msgs::msg::CollisionObject msg, bool log_refusal)
{
  msg.header.stamp = node_->now();
  std::lock_guard<std::recursive_mutex> send_lock(move_group_send_mutex_);
  _noteObjectSent(msg.id);
  if (planning_scene_interface_ && planning_scene_interface_->applyCollisionObject(msg)) {
    RCLCPP_INFO(node_->get_logger(), "[Collision Manager] Static object added to move_group: id=%s", msg.id.c_str());
    _noteMoveGroupObject(msg, true);
    _noteObjectCallAnswer(msg.id, true);
    return true;
  }
  if (log_refusal) {
    RCLCPP_WARN(
      node_->get_logger(), "[Collision Manager] Failed to add '%s' to move_group planning scene; asked again until "
      "it takes it", msg.id.c_str());
  }
  return false;
}

std::string MoveGroupCollisionManager::_reservedObjectIdReason(const std::string & id, bool adding)
{
  // The octomap's id in the local scene, and the one move_group gives it.
  if (id == "octomap" || id == planning_scene::PlanningScene::OCTOMAP_NS) {
    return "is reserved for the node's octomap";
  }
  if (adding) {
    // Ids that mean something else to the scene's readers. Removing an object
    // under such an id (one placed before they were refused) touches neither
    // the robot nor the node's octomap, so REMOVE still takes them.
    const auto model = planning_scene_monitor_ ? planning_scene_monitor_->getRobotModel() : nullptr;
    if (model && model->hasLinkModel(id)) {
      return "names a link of the robot: the box would take over that link's entries in the allowed-collision "
             "matrix and be no obstacle to its neighbours";
    }
    if (id.find("octomap") != std::string::npos) {
      return "contains \"octomap\": plans take any object whose id contains \"octomap\" for the node's octomap "
             "and would run without a map";
    }
  }
  // Every tool the node may mount, and every tool body move_group may hold.
  std::set<std::string> tools(tool_bodies_move_group_may_hold_.begin(), tool_bodies_move_group_may_hold_.end());
  if (!attached_ee_tool_id_.empty()) {
    tools.insert(attached_ee_tool_id_);
  }
  // The tool map is read when a tool is asked for: a tool not asked for yet
  // is only among the node's overrides.
  const auto & overrides = node_->get_node_parameters_interface()->get_parameter_overrides();
  const auto string_parameter = [&](const std::string & name) -> std::string {
      if (node_->has_parameter(name)) {
        const auto parameter = node_->get_parameter(name);
        return parameter.get_type() == rclcpp::ParameterType::PARAMETER_STRING ? parameter.as_string() : "";
      }
      const auto it = overrides.find(name);
      return it != overrides.end() && it->second.get_type() == rclcpp::ParameterType::PARAMETER_STRING ?
             it->second.get<std::string>() : "";
    };
  std::set<std::string> map_entries;
  for (const auto & entry : overrides) {
    map_entries.insert(entry.first);
  }
  for (const auto & name : node_->list_parameters({"ee_tool_id_map"}, 0).names) {
    map_entries.insert(name);
  }
  for (const auto & name : map_entries) {
    if (name.rfind("ee_tool_id_map.", 0) != 0) {
      continue;
    }
    const std::string tool = string_parameter(name);
    if (tool.empty()) {
      continue;
    }
    const std::string collision_id = string_parameter("ee_tools." + tool + ".collision_id");
    tools.insert(collision_id.empty() ? tool : collision_id);
  }
  return tools.count(id) > 0 ? "is reserved for an end-effector tool" : "";
}

void MoveGroupCollisionManager::_callbackUpdateCollisionBox(
  std::shared_ptr<UpdateCollisionBox::Request> request, std::shared_ptr<UpdateCollisionBox::Response> response)
{
  try {
    const auto & req = *request;
    if (req.id.empty()) {
      response->success = false;
      response->message = "id must not be empty";
      return;
    }
    const std::string reserved =
      _reservedObjectIdReason(req.id, req.operation == UpdateCollisionBox::Request::ADD);
    if (!reserved.empty()) {
      response->success = false;
      response->message = "id '" + req.id + "' " + reserved + "; use another id";
      RCLCPP_WARN(node_->get_logger(), "[Collision Manager] update_collision_box: %s", response->message.c_str());
      return;
    }
    // The caller's word on an id outranks a static object of that id still
    // waiting to be placed: the timer must not bring back what was removed.
    if (req.operation == UpdateCollisionBox::Request::REMOVE || req.operation == UpdateCollisionBox::Request::ADD) {
      pending_static_objects_.erase(
        std::remove_if(
          pending_static_objects_.begin(), pending_static_objects_.end(),
          [&](const PendingStaticObject & pending) {return pending.config.id == req.id;}),
        pending_static_objects_.end());
    }
    if (req.operation == UpdateCollisionBox::Request::REMOVE) {
      bool local = false;
      {
        std::unique_lock<std::shared_mutex> lock(*planning_scene_mutex_);
        const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
        if (scene) {
          local = scene->getWorldNonConst()->removeObject(req.id);
        }
      }
      moveit_msgs::msg::CollisionObject msg;
      msg.header.stamp = node_->now();
      msg.header.frame_id = map_frame_;
      msg.id = req.id;
      msg.operation = moveit_msgs::msg::CollisionObject::REMOVE;
      bool remote = false;
      {
        // A resend of the box must not land after its removal.
        std::lock_guard<std::recursive_mutex> send_lock(move_group_send_mutex_);
        remote = planning_scene_interface_ && planning_scene_interface_->applyCollisionObject(msg);
        _noteMoveGroupObject(msg, false);
      }
      response->success = local || remote;
      response->message = "REMOVE id=" + req.id + " local=" + (local ? "removed" : "not_found") +
        " move_group=" + (remote ? "ok" : "failed");
      RCLCPP_INFO(node_->get_logger(), "[Collision Manager] update_collision_box: %s", response->message.c_str());
      return;
    }
    if (req.operation != UpdateCollisionBox::Request::ADD) {
      response->success = false;
      response->message = "unknown operation (use ADD=0 or REMOVE=1)";
      return;
    }
    const std::string frame = req.frame_id.empty() ? map_frame_ : req.frame_id;
    PrimitiveObject object;
    std::string error;
    if (!makePrimitiveObject(
        req.shape, req.dimensions, req.x, req.y, req.z, req.roll, req.pitch, req.yaw, object, error))
    {
      response->success = false;
      if (error == "shape") {
        response->message = "unknown shape '" + req.shape + "' (use box/sphere/cylinder)";
      } else if (error == "box") {
        response->message = "box requires dimensions [sx, sy, sz]";
      } else if (error == "sphere") {
        response->message = "sphere requires dimensions [radius]";
      } else if (error == "cylinder") {
        response->message = "cylinder requires dimensions [height, radius]";
      } else {
        response->message = error;
      }
      return;
    }
    const std::string planning_frame = _planningFrame();
    Eigen::Isometry3d to_planning;
    std::string tf_error;
    if (!_lookupFrameTransform(
        planning_frame, frame, builtin_interfaces::msg::Time(), kObjectFrameTfTimeoutSec, to_planning, tf_error))
    {
      response->success = false;
      response->message = "frame '" + frame + "' cannot be transformed into '" + planning_frame + "': " + tf_error;
      RCLCPP_WARN(node_->get_logger(), "[Collision Manager] update_collision_box: %s", response->message.c_str());
      return;
    }
    placeInPlanningFrame(object, to_planning);
    bool local = false;
    // what the local scene held under the id before, for a refused ADD
    collision_detection::World::ObjectConstPtr previous;
    {
      std::unique_lock<std::shared_mutex> lock(*planning_scene_mutex_);
      const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
      if (scene) {
        auto & world = *scene->getWorldNonConst();
        previous = world.getObject(req.id);
        world.removeObject(req.id);
        world.addToObject(req.id, object.pose, object.shape, Eigen::Isometry3d::Identity());
        local = true;
      }
    }
    moveit_msgs::msg::CollisionObject msg;
    msg.header.stamp = node_->now();
    msg.header.frame_id = planning_frame;
    msg.id = req.id;
    msg.primitives.push_back(object.primitive);
    msg.primitive_poses.push_back(object.pose_msg);
    msg.operation = moveit_msgs::msg::CollisionObject::ADD;
    std::unique_lock<std::recursive_mutex> send_lock(move_group_send_mutex_);
    _noteObjectSent(msg.id);
    const bool remote = planning_scene_interface_ && planning_scene_interface_->applyCollisionObject(msg);
    if (local && !remote) {
      // move_group did not take it (refused, or not there): the local scene
      // goes back to what it held, so that both scenes agree with the answer.
      std::unique_lock<std::shared_mutex> lock(*planning_scene_mutex_);
      const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
      if (scene) {
        auto & world = *scene->getWorldNonConst();
        world.removeObject(req.id);
        if (previous) {
          world.addToObject(req.id, previous->pose_, previous->shapes_, previous->shape_poses_);
          if (!previous->subframe_poses_.empty()) {
            world.setSubframesOfObject(req.id, previous->subframe_poses_);
          }
        }
      }
    }
    if (remote) {
      _noteMoveGroupObject(msg, true);
    }
    // Answered as failed, move_group may still apply it (or did, too late):
    // the looks give it the node's version of the id again.
    _noteObjectCallAnswer(msg.id, remote);
    send_lock.unlock();
    response->success = local && remote;
    char pos[160];
    std::snprintf(pos, sizeof(pos), "pos=(%f,%f,%f)", req.x, req.y, req.z);
    response->message = "ADD id=" + req.id + " shape=" + req.shape + " " + pos + " local=" +
      (local ? "ok" : "failed") + " move_group=" + (remote ? "ok" : "failed");
    RCLCPP_INFO(node_->get_logger(), "[Collision Manager] update_collision_box: %s", response->message.c_str());
  } catch (const std::exception & e) {
    response->success = false;
    response->message = std::string("update_collision_box failed: ") + e.what();
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] %s", response->message.c_str());
  }
}

// --------------------------------------------------------------------------- move_group's scene kept

void MoveGroupCollisionManager::_noteObjectSent(const std::string & id)
{
  std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
  sent_object_ids_.insert(id);
}

std::set<std::string> MoveGroupCollisionManager::_localWorldIds()
{
  std::set<std::string> ids;
  std::shared_lock<std::shared_mutex> lock(*planning_scene_mutex_);
  const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
  if (scene) {
    const auto names = scene->getWorld()->getObjectIds();
    ids.insert(names.begin(), names.end());
  }
  return ids;
}

void MoveGroupCollisionManager::_noteMoveGroupObject(const moveit_msgs::msg::CollisionObject & msg, bool taken)
{
  std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
  if (taken) {
    move_group_objects_[msg.id] = msg;
  } else {
    move_group_objects_.erase(msg.id);
  }
}

void MoveGroupCollisionManager::_noteObjectCallAnswer(const std::string & id, bool taken)
{
  std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
  const auto it = unsettled_objects_.find(id);
  if (!taken) {
    unsettled_objects_[id] = UnsettledObject{true, ++unsettled_turns_};
  } else if (it != unsettled_objects_.end()) {
    // What move_group took is checked once more: a reentrant move_group may
    // still apply the unanswered ADD after this one.
    it->second = UnsettledObject{false, ++unsettled_turns_};
  }
}

void MoveGroupCollisionManager::_checkMoveGroupScene()
{
  try {
    // A move_group that is gone (not restarted yet) is not waited for, and
    // the one that comes back is looked at on the next tick.
    if (!scene_keeper_query_client_ || !scene_keeper_query_client_->service_is_ready()) {
      next_scene_check_ = std::chrono::steady_clock::time_point();
      if (scenes_agree_.exchange(false)) {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] move_group's planning scene is unavailable; the node's scene "
          "goes to it again once it serves");
      }
      return;
    }
    // After a look or resend that was not answered (a silent move_group), or
    // a refused resend, the looks pause.
    if (std::chrono::steady_clock::now() < next_scene_check_) {
      return;
    }
    // What move_group should hold, read under the keeper lock and never
    // held across move_group's answer: a resend checks it again before it goes.
    std::string tool_id;
    std::set<std::string> expected_objects;
    std::vector<std::string> stray_candidates;
    // Objects this node sent that its scene no longer holds (an ADD answered
    // as failed that move_group may still apply, a removal it refused).
    std::vector<std::string> object_stray_candidates;
    // The node's objects whose last ADD move_group did not answer as taken,
    // with the node's version of each: move_group's copy is checked by what
    // it holds, not only by its id.
    std::map<std::string, std::pair<UnsettledObject, moveit_msgs::msg::CollisionObject>> unsettled;
    const std::set<std::string> local_ids = _localWorldIds();
    {
      std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
      for (const auto & [id, note] : unsettled_objects_) {
        const auto it = move_group_objects_.find(id);
        if (it != move_group_objects_.end()) {
          unsettled.emplace(id, std::make_pair(note, it->second));
        }
      }
      for (const auto & id : sent_object_ids_) {
        if (move_group_objects_.count(id) == 0 && local_ids.count(id) == 0) {
          object_stray_candidates.push_back(id);
        }
      }
      if (ee_tool_attached_ && !attached_ee_tool_id_.empty()) {
        tool_id = attached_ee_tool_id_;
      }
      for (const auto & entry : move_group_objects_) {
        expected_objects.insert(entry.first);
      }
      for (const auto & id : tool_bodies_move_group_may_hold_) {
        if (id != tool_id) {
          stray_candidates.push_back(id);
        }
      }
    }
    const bool local_octomap = local_ids.count("octomap") > 0;
    std::uint32_t octomap_mark = 0;
    // Cleared since this run's last map (the mark it had then): move_group
    // must hold no map either, whatever it applied after the clear.
    std::optional<std::uint32_t> cleared_after_mark;
    // The node's map as the look began: a look that raced a newer map or a
    // clear finds nothing of the map.
    std::uint32_t seen_mark = 0;
    bool seen_map = false;
    {
      std::lock_guard<std::mutex> lock(octomap_send_mutex_);
      seen_mark = octomap_mark_;
      seen_map = octomap_newest_ != nullptr;
      octomap_mark = octomap_newest_ ? octomap_mark_ : 0u;
      if (!octomap_newest_ && octomap_mark_ != 0 && !local_octomap) {
        cleared_after_mark = octomap_mark_;
      }
    }
    // A map the node holds is judged by its mark, an object colour: move_group
    // never serialises that map for a look. After a clear its map is asked for
    // itself: move_group holds none (an empty answer) unless an update it held
    // landed after the clear, and that one is taken off at once.
    using Components = moveit_msgs::msg::PlanningSceneComponents;
    const std::uint32_t components = Components::WORLD_OBJECT_NAMES | Components::ROBOT_STATE_ATTACHED_OBJECTS |
      (local_octomap && octomap_mark != 0 ? Components::OBJECT_COLORS : 0u) |
      (cleared_after_mark ? Components::OCTOMAP : 0u) |
      (unsettled.empty() ? 0u : Components::WORLD_OBJECT_GEOMETRY);
    moveit_msgs::msg::PlanningScene remote;
    std::string why;
    const auto look_sent = std::chrono::steady_clock::now();
    if (!zek::queryMoveGroupScene(
        node_, scene_keeper_query_client_, scene_keeper_group_, components, kSceneCheckWaitSec, remote, why))
    {
      // No answer: what move_group holds is not known. It may have died
      // while the look waited and come back empty without any look seeing
      // it gone, so the last verdict does not stand.
      scenes_agree_ = false;
      ++unanswered_looks_;
      next_scene_check_ = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kSceneCheckPauseSec));
      RCLCPP_WARN_THROTTLE(
        node_->get_logger(), *node_->get_clock(), 5000,
        "[Collision Manager] move_group's planning scene could not be read (%s)", why.c_str());
      return;
    }

    // What the node sent that move_group's scene no longer holds.
    std::set<std::string> remote_attached;
    for (const auto & a : remote.robot_state.attached_collision_objects) {
      remote_attached.insert(a.object.id);
    }
    std::set<std::string> remote_ids;
    std::map<std::string, const moveit_msgs::msg::CollisionObject *> remote_objects;
    for (const auto & object : remote.world.collision_objects) {
      remote_ids.insert(object.id);
      remote_objects[object.id] = &object;
    }
    const bool tool_missing = !tool_id.empty() && remote_attached.count(tool_id) == 0;
    std::vector<std::string> objects_missing;
    for (const auto & id : expected_objects) {
      if (remote_ids.count(id) == 0) {
        objects_missing.push_back(id);
      }
    }
    // Tool bodies move_group holds beyond the node's scene: attaches whose
    // answer came too late (or never), which the node reported as failed.
    std::vector<std::pair<std::string, bool>> strays;
    for (const auto & id : stray_candidates) {
      const bool attached = remote_attached.count(id) > 0;
      if (attached || remote_ids.count(id) > 0) {
        strays.emplace_back(id, attached);
      }
    }
    std::vector<std::string> object_strays;
    for (const auto & id : object_stray_candidates) {
      if (remote_ids.count(id) > 0) {
        object_strays.push_back(id);
      }
    }
    // Unsettled objects move_group holds: sent again as the node holds them
    // until move_group took that, then settled once it holds the node's
    // version (one it lacks goes with the missing ones).
    std::vector<std::pair<std::string, std::uint64_t>> objects_unsettled;
    std::vector<std::pair<std::string, std::uint64_t>> objects_settled;
    for (const auto & [id, entry] : unsettled) {
      const auto it = remote_objects.find(id);
      if (it == remote_objects.end()) {
        continue;
      }
      if (entry.first.resend || !holdsSameObject(*it->second, entry.second)) {
        objects_unsettled.emplace_back(id, entry.first.turn);
      } else {
        objects_settled.emplace_back(id, entry.first.turn);
      }
    }
    if (!objects_settled.empty()) {
      std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
      for (const auto & [id, turn] : objects_settled) {
        // Not when a box call on the id came since the look read its note.
        const auto it = unsettled_objects_.find(id);
        if (it != unsettled_objects_.end() && it->second.turn == turn) {
          unsettled_objects_.erase(it);
        }
      }
    }
    // A map move_group took after the node's clear, or one older than the
    // node's: no finding when the node's own map changed meanwhile or is on
    // its way (the look raced it).
    const bool cleared_map_held = cleared_after_mark && !remote.world.octomap.octomap.data.empty();
    bool octomap_behind = false;
    if (local_octomap && octomap_mark != 0) {
      octomap_behind = std::none_of(
        remote.object_colors.begin(), remote.object_colors.end(),
        [&](const moveit_msgs::msg::ObjectColor & c) {
          return c.id == planning_scene::PlanningScene::OCTOMAP_NS &&
                 zek::collision_detail::isOctomapMark(c.color, octomap_mark, octomap_mark_salt_);
        });
    }
    const bool octomap_raced = (cleared_map_held || octomap_behind) && _octomapMovedOnSince(seen_mark, seen_map);
    const bool stale_octomap = cleared_map_held && !octomap_raced;
    octomap_behind = octomap_behind && !octomap_raced;
    // A map move_group took after the node's clear: cleared again (through
    // the sender, after whatever it is sending), unless a newer map came.
    const bool octomap_recleared = stale_octomap && _clearOctomapAgain(*cleared_after_mark);
    if (stale_octomap) {
      RCLCPP_WARN_THROTTLE(
        node_->get_logger(), *node_->get_clock(), 5000,
        "[Collision Manager] move_group holds an octomap the node cleared (an update it applied after the clear); "
        "%s", octomap_recleared ? "cleared again" : "a clear or a newer map is on its way");
    }
    // A map on its way is not sent twice: only a lost one (move_group took it
    // and then lost it, or its last try failed) goes again.
    const bool octomap_resent = octomap_behind && _resendOctomapIfIdle();
    const bool objects_off = tool_missing || !objects_missing.empty() || !strays.empty() || !object_strays.empty() ||
      !objects_unsettled.empty();
    if (!objects_off && !octomap_behind && !stale_octomap) {
      // A look that raced the node's map leaves the verdict as it was.
      if (!octomap_raced) {
        agreeing_look_sent_ = look_sent.time_since_epoch().count();
        if (!scenes_agree_.exchange(true)) {
          RCLCPP_INFO(node_->get_logger(), "[Collision Manager] move_group's planning scene holds the node's");
        }
      }
      return;
    }
    if (!objects_off) {
      scenes_agree_ = false;
      if (octomap_resent) {
        RCLCPP_WARN_THROTTLE(
          node_->get_logger(), *node_->get_clock(), 5000,
          "[Collision Manager] move_group's octomap is older than the node's; sent again");
      }
      return;
    }
    // Checked again under the send lock, after any box call or tool change
    // that was on its way: what that edit settled is no finding.
    std::string taken;
    const Resend resend = _resendToMoveGroup(
      tool_missing ? tool_id : "", objects_missing, strays, object_strays, objects_unsettled, taken);
    if (resend == Resend::kNothingLeft) {
      if (octomap_behind || stale_octomap) {
        scenes_agree_ = false;
      }
      next_scene_check_ = std::chrono::steady_clock::time_point();
      return;
    }
    scenes_agree_ = false;
    std::string found;
    const auto finding = [&found](const std::string & what) {found += (found.empty() ? "" : ", ") + what;};
    if (tool_missing || !objects_missing.empty()) {
      finding(
        std::string("lacks ") + (tool_missing ? "the tool, " : "") + std::to_string(objects_missing.size()) +
        (objects_missing.size() == 1 ? " object" : " objects"));
    }
    if (!strays.empty()) {
      finding("holds a tool body the node does not");
    }
    if (!object_strays.empty()) {
      finding("holds objects the node removed or was refused");
    }
    if (!objects_unsettled.empty()) {
      finding(
        "may hold " + std::to_string(objects_unsettled.size()) +
        (objects_unsettled.size() == 1 ? " object" : " objects") + " as an ADD answered as failed left it");
    }
    if (octomap_behind) {
      finding("an older octomap");
    }
    RCLCPP_WARN_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000,
      "[Collision Manager] move_group's planning scene differs from what the node sent (%s); sent again: %s",
      found.c_str(), taken.c_str());
    // The next look confirms it; after a refusal it comes after a pause.
    next_scene_check_ = resend == Resend::kTaken ? std::chrono::steady_clock::time_point() :
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kSceneCheckPauseSec));
  } catch (const std::exception & e) {
    // An exception must not end the keeper thread (nor the process).
    scenes_agree_ = false;
    RCLCPP_ERROR_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000, "[Collision Manager] Checking move_group's scene failed: %s",
      e.what());
  }
}

MoveGroupCollisionManager::Resend MoveGroupCollisionManager::_resendToMoveGroup(
  const std::string & tool_id, const std::vector<std::string> & object_ids, const std::vector<std::pair<std::string, bool>> & strays,
  const std::vector<std::string> & object_strays, const std::vector<std::pair<std::string, std::uint64_t>> & unsettled,
  std::string & taken)
{
  // One edit of move_group's scene at a time: a tool change or a box call
  // that went meanwhile is finished before this is checked and sent, so the
  // resend never lands after the edit that made it stale.
  std::unique_lock<std::recursive_mutex> send_lock(move_group_send_mutex_);
  moveit_msgs::msg::PlanningScene diff;
  diff.is_diff = true;
  diff.robot_state.is_diff = true;
  std::vector<std::string> names;
  // the node's objects in this update
  std::vector<std::string> sent_ids;
  std::size_t object_removals = 0;
  // What the local scene holds now: a box call either went before this
  // (under the send lock) or placed its box locally before it waits for it.
  const std::set<std::string> local_ids = object_strays.empty() ? std::set<std::string>() : _localWorldIds();
  {
    std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
    const auto now = node_->now();
    // Only what is still the node's goes: the look's snapshot may be stale.
    if (!tool_id.empty() && ee_tool_attached_ && attached_ee_tool_id_ == tool_id &&
      attached_ee_tool_.object.id == tool_id)
    {
      // The local scene keeps the tool (the scene sync does not drop a tool
      // the node holds); move_group gets it back on the arm.
      auto attach = attached_ee_tool_;
      attach.object.header.stamp = now;
      diff.robot_state.attached_collision_objects.push_back(attach);
      names.push_back("tool " + attach.object.id);
    }
    const auto add_to_world = [&](const std::string & id) {
        const auto it = move_group_objects_.find(id);
        if (it == move_group_objects_.end() || std::count(sent_ids.begin(), sent_ids.end(), id) > 0) {
          return;
        }
        auto msg = it->second;
        msg.header.stamp = now;
        diff.world.collision_objects.push_back(msg);
        names.push_back(id);
        sent_ids.push_back(id);
      };
    for (const auto & id : object_ids) {
      add_to_world(id);
    }
    for (const auto & [id, turn] : unsettled) {
      // Not when a box call on the id came since the look: its answer is
      // newer than what the look found.
      const auto it = unsettled_objects_.find(id);
      if (it != unsettled_objects_.end() && it->second.turn == turn) {
        add_to_world(id);
      }
    }
    const auto remove_from_world = [&](const std::string & id) {
        moveit_msgs::msg::CollisionObject remove;
        remove.header.stamp = now;
        remove.id = id;
        remove.header.frame_id = _planningFrame();
        remove.operation = moveit_msgs::msg::CollisionObject::REMOVE;
        diff.world.collision_objects.push_back(remove);
      };
    const std::string link =
      attached_ee_tool_.link_name.empty() ? _endEffectorLinkOrDefault() : attached_ee_tool_.link_name;
    for (const auto & [id, attached] : strays) {
      const bool still_stray = (!ee_tool_attached_ || id != attached_ee_tool_id_) &&
        std::find(tool_bodies_move_group_may_hold_.begin(), tool_bodies_move_group_may_hold_.end(), id) !=
        tool_bodies_move_group_may_hold_.end();
      if (!still_stray) {
        continue;
      }
      if (attached) {
        // Detached there, the body falls into move_group's world: the world
        // removal below follows it in the same update.
        moveit_msgs::msg::AttachedCollisionObject detach;
        detach.link_name = link;
        detach.object.id = id;
        detach.object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
        diff.robot_state.attached_collision_objects.push_back(detach);
      }
      remove_from_world(id);
      names.push_back("stray tool " + id + " off");
    }
    for (const auto & id : object_strays) {
      // Only what is still not the node's: a box call may have added it since.
      if (move_group_objects_.count(id) > 0 || local_ids.count(id) > 0) {
        continue;
      }
      remove_from_world(id);
      names.push_back(id + " off");
      ++object_removals;
    }
  }
  if (names.empty()) {
    return Resend::kNothingLeft;
  }
  if (object_removals == names.size()) {
    // Only objects that are no longer the node's go off: no box call waits
    // for this answer (a silent move_group would hold each one 5 s more). A
    // box ADD of such an id that overtakes this removal and loses it in
    // move_group is what the next look sends again.
    send_lock.unlock();
  }
  std::string why;
  const auto outcome = zek::applyMoveGroupScene(
    node_, scene_keeper_apply_client_, scene_keeper_group_, diff, kSceneCheckWaitSec, why);
  for (const auto & name : names) {
    taken += (taken.empty() ? "" : ", ") + name;
  }
  if (outcome != zek::SceneUpdate::kTaken) {
    taken += " (" + why + ")";
    return Resend::kNotTaken;
  }
  // Under the send lock no box call went meanwhile: what move_group holds
  // under an unsettled id is checked at the next look.
  std::lock_guard<std::recursive_mutex> keeper_lock(scene_keeper_mutex_);
  for (const auto & id : sent_ids) {
    const auto it = unsettled_objects_.find(id);
    if (it != unsettled_objects_.end() && it->second.resend) {
      it->second = UnsettledObject{false, ++unsettled_turns_};
    }
  }
  return Resend::kTaken;
}
