#include "work_cell_peers.hpp"

namespace work_cell
{
ArmPeers::ArmPeers(const std::string& client_name, const std::vector<double>& start,
                   const std::string& client_namespace, std::size_t threads, bool spin_now)
{
  if (!rclcpp::ok())
    rclcpp::init(0, nullptr);
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  params = move_group::robotDescriptionParameters(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                  dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
  move_group = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
  robot = std::make_unique<zek_sim::SimulatedRobot>(move_group->planningSceneMonitor()->getRobotModel());
  if (!start.empty())
    robot->arm()->setPositions(start);
  client = std::make_shared<rclcpp::Node>(client_name, client_namespace);
  executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), threads);
  move_group->addTo(*executor);
  robot->addTo(*executor);
  executor->add_node(client);
  if (spin_now)
    spin();
}

ArmPeers::~ArmPeers()
{
  stop();
  client.reset();
  robot.reset();
  move_group.reset();
  rclcpp::shutdown();
}

void ArmPeers::spin()
{
  spinner = std::thread([this] { executor->spin(); });
}

void ArmPeers::stop()
{
  if (!executor)
    return;
  robot->releaseHeldGoals();
  executor->cancel();
  if (spinner.joinable())
    spinner.join();
  executor.reset();
}

moveit::core::RobotModelConstPtr ArmPeers::model() const
{
  return move_group->planningSceneMonitor()->getRobotModel();
}

Peers::Peers(const std::string& client_name, const std::vector<double>& start, const Eigen::Vector3d& crate_at,
             const std::string& client_namespace, std::size_t threads)
  : ArmPeers(client_name, start, client_namespace, threads, false)
{
  world = std::make_shared<zek_sim::SimulatedWorld>();
  Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
  crate.translation() = crate_at;
  world->addBox("crate", crate, 0.1, 0.1, 0.1);
  zek_sim::ObstacleCloudSource::Options cloud;
  cloud.rate_hz = 5.0;
  cloud_source = std::make_shared<zek_sim::ObstacleCloudSource>(world, cloud);
  executor->add_node(cloud_source);
  spin();
}

Peers::~Peers()
{
  stop();
}
}  // namespace work_cell
