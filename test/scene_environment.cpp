#include "scene_environment.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace scene_test
{
std::string armUrdfPath(double pedestal_height)
{
  PedestalPlacement pedestal;
  pedestal.height = pedestal_height;
  return armUrdfPath(pedestal);
}

std::string armUrdfPath(const PedestalPlacement& placement)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  const std::string original = dir + "/urdf/zek_arm.urdf";
  if (!(placement.height > 0.0))
    return original;
  std::ifstream in(original);
  std::stringstream text;
  text << in.rdbuf();
  std::string urdf = text.str();
  const std::string root_tag = "<robot name=\"zek_arm\">";
  const auto at = urdf.find(root_tag);
  if (!in || at == std::string::npos)
    throw std::runtime_error("cannot read the arm's URDF " + original);
  std::ostringstream pedestal;
  pedestal << "\n  <link name=\"world\"/>\n  <link name=\"pedestal\"/>\n"
           << "  <joint name=\"world_to_pedestal\" type=\"fixed\">\n"
           << "    <parent link=\"world\"/>\n    <child link=\"pedestal\"/>\n"
           << "    <origin xyz=\"" << placement.x << " " << placement.y << " 0\" rpy=\"0 0 " << placement.yaw
           << "\"/>\n  </joint>\n"
           << "  <joint name=\"pedestal_to_base\" type=\"fixed\">\n"
           << "    <parent link=\"pedestal\"/>\n    <child link=\"base_link\"/>\n"
           << "    <origin xyz=\"0 0 " << placement.height << "\" rpy=\"0 0 " << placement.base_yaw
           << "\"/>\n  </joint>\n";
  urdf.insert(at + root_tag.size(), pedestal.str());
  std::ostringstream name;
  name << "zek_arm_pedestal_" << ::getpid() << "_" << placement.x << "_" << placement.y << "_" << placement.yaw << "_"
       << placement.height << "_" << placement.base_yaw << ".urdf";
  const std::string path = (std::filesystem::temp_directory_path() / name.str()).string();
  std::ofstream out(path, std::ios::trunc);
  out << urdf;
  if (!out)
    throw std::runtime_error("cannot write " + path);
  return path;
}

std::vector<rclcpp::Parameter> armParameters(double pedestal_height)
{
  PedestalPlacement pedestal;
  pedestal.height = pedestal_height;
  return armParameters(pedestal);
}

std::vector<rclcpp::Parameter> armParameters(const PedestalPlacement& pedestal)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return move_group::robotDescriptionParameters(armUrdfPath(pedestal), dir + "/config/zek_arm.srdf",
                                                dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
}

SceneEnvironment::SceneEnvironment() = default;

SceneEnvironment::~SceneEnvironment()
{
  stop();
}

void SceneEnvironment::start(const SceneOptions& options)
{
  if (!rclcpp::ok())
    rclcpp::init(0, nullptr);
  const auto arm_params = armParameters(options.pedestal_height);
  move_group_ = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(arm_params));
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  model_ = moveit::core::loadRobotModelFromFiles(armUrdfPath(options.pedestal_height), dir + "/config/zek_arm.srdf",
                                                 dir + "/config/joint_limits.yaml");
  robot_ = std::make_unique<zek_sim::SimulatedRobot>(model_);
  world_ = std::make_shared<zek_sim::SimulatedWorld>();
  executor_ = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 6);
  move_group_->addTo(*executor_);
  robot_->addTo(*executor_);
  if (options.with_camera)
  {
    zek_sim::DepthCamera::Options camera;
    camera.rate_hz = options.camera_rate_hz;
    camera_ = std::make_shared<zek_sim::DepthCamera>(robot_->arm(), world_, camera);
    executor_->add_node(camera_);
  }
  if (options.with_cloud_source)
  {
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 0.0;
    cloud_source_ = std::make_shared<zek_sim::ObstacleCloudSource>(world_, cloud);
    executor_->add_node(cloud_source_);
  }

  auto params = arm_params;
  params.insert(params.end(), options.parameters.begin(), options.parameters.end());
  node_ = std::make_shared<rclcpp::Node>("p_p", "/zek", rclcpp::NodeOptions().parameter_overrides(params));
  move_group_interface_ = std::make_shared<moveit::planning_interface::MoveGroupInterface>(
      node_, moveit::planning_interface::MoveGroupInterface::Options(
                 "xm_group", moveit::planning_interface::MoveGroupInterface::ROBOT_DESCRIPTION, "/zek_core"),
      nullptr, rclcpp::Duration::from_seconds(20.0));
  psm_ = std::make_shared<planning_scene_monitor::PlanningSceneMonitor>(node_, "robot_description");
  psi_ = std::make_shared<moveit::planning_interface::PlanningSceneInterface>("/zek_core");
  loader_ = std::make_shared<robot_model_loader::RobotModelLoader>(node_, "robot_description");
  static_tf_ = std::make_shared<tf2_ros::StaticTransformBroadcaster>(node_);
  timer_ = std::make_shared<MoveGroupUtillizer::Timer>();
  monitor_group_ = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  executor_->add_node(node_);
  spinner_ = std::thread([this] { executor_->spin(); });

  if (options.make_monitor)
    makeMonitor();
  if (options.make_collision_manager)
    makeCollisionManager();
}

void SceneEnvironment::makeMonitor()
{
  monitor_ = std::make_shared<MoveGroupMonitor>(node_, "xm_group", move_group_interface_, &move_group_mutex_, psm_,
                                                psi_, &planning_scene_mutex_, loader_, &robot_model_mutex_, timer_,
                                                monitor_group_, "/zek/end_pose", "/zek/end_pose_bias");
}

void SceneEnvironment::makeCollisionManager()
{
  manager_ = std::make_unique<MoveGroupCollisionManager>(node_, move_group_interface_, &move_group_mutex_, psm_,
                                                         psi_, &planning_scene_mutex_, static_tf_, monitor_, timer_,
                                                         "base_link", "/zek_core");
}

void SceneEnvironment::stop()
{
  if (robot_)
    robot_->releaseHeldGoals();
  if (executor_)
  {
    executor_->cancel();
    if (spinner_.joinable())
      spinner_.join();
  }
  executor_.reset();
  manager_.reset();
  monitor_.reset();
}

bool SceneEnvironment::localHasObject(const std::string& id)
{
  std::shared_lock<std::shared_mutex> lock(planning_scene_mutex_);
  return psm_->getPlanningScene()->getWorld()->hasObject(id);
}

bool SceneEnvironment::remoteHasObject(const std::string& id)
{
  planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
  return scene->getWorld()->hasObject(id);
}

namespace
{
std::optional<Eigen::Vector3d> firstShapePosition(const collision_detection::World& world, const std::string& id)
{
  const auto object = world.getObject(id);
  if (!object || object->shape_poses_.empty())
    return std::nullopt;
  return Eigen::Vector3d((object->pose_ * object->shape_poses_[0]).translation());
}
}  // namespace

std::optional<Eigen::Vector3d> SceneEnvironment::localObjectPosition(const std::string& id)
{
  std::shared_lock<std::shared_mutex> lock(planning_scene_mutex_);
  return firstShapePosition(*psm_->getPlanningScene()->getWorld(), id);
}

std::optional<Eigen::Vector3d> SceneEnvironment::remoteObjectPosition(const std::string& id)
{
  planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
  return firstShapePosition(*scene->getWorld(), id);
}
}  // namespace scene_test
