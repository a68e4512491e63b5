#include "work_cell_peers.hpp"

namespace work_cell
{
ArmPeers::ArmPeers(const std::string& client_name, const std::vector<double>& start,
                   const std::string& client_namespace, std::size_t threads, bool spin_now,
                   rclcpp::Context::SharedPtr context_in)
  : context(context_in ? std::move(context_in) : rclcpp::contexts::get_global_default_context())
{
  if (!context->is_valid())
    rclcpp::init(0, nullptr);
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  params = move_group::robotDescriptionParameters(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                  dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
  move_group = std::make_unique<move_group::MoveGroupNode>(nodeOptions().parameter_overrides(params));
  zek_sim::SimulatedRobot::Options robot_options;
  robot_options.node_options = nodeOptions();
  robot = std::make_unique<zek_sim::SimulatedRobot>(move_group->planningSceneMonitor()->getRobotModel(),
                                                    robot_options);
  if (!start.empty())
    robot->arm()->setPositions(start);
  client = std::make_shared<rclcpp::Node>(client_name, client_namespace, nodeOptions());
  rclcpp::ExecutorOptions executor_options;
  executor_options.context = context;
  executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(executor_options, threads);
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
  if (context == rclcpp::contexts::get_global_default_context())
    rclcpp::shutdown();
  else
    context->shutdown("peers done");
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

void ArmPeers::respawnMoveGroup(std::chrono::milliseconds down,
                                const std::function<void(move_group::MoveGroupNode&)>& before_start)
{
  // Held answers go first: they hold executor threads.
  move_group->scriptSceneUpdates(0);
  move_group->scriptSceneQueries(0, std::chrono::milliseconds(0));
  const bool spinning = spinner.joinable();
  if (spinning)
  {
    executor->cancel();
    spinner.join();
  }
  move_group->removeFrom(*executor);
  if (spinning)
    spin();
  move_group.reset();
  std::this_thread::sleep_for(down);
  move_group = std::make_unique<move_group::MoveGroupNode>(nodeOptions().parameter_overrides(params));
  if (before_start)
    before_start(*move_group);
  move_group->addTo(*executor);
}

moveit::core::RobotModelConstPtr ArmPeers::model() const
{
  return move_group->planningSceneMonitor()->getRobotModel();
}

Peers::Peers(const std::string& client_name, const std::vector<double>& start, const Eigen::Vector3d& crate_at,
             const std::string& client_namespace, std::size_t threads, rclcpp::Context::SharedPtr context_in)
  : ArmPeers(client_name, start, client_namespace, threads, false, std::move(context_in))
{
  world = std::make_shared<zek_sim::SimulatedWorld>();
  Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
  crate.translation() = crate_at;
  world->addBox("crate", crate, 0.1, 0.1, 0.1);
  zek_sim::ObstacleCloudSource::Options cloud;
  cloud.rate_hz = 5.0;
  cloud_source = std::make_shared<zek_sim::ObstacleCloudSource>(world, cloud, nodeOptions());
  executor->add_node(cloud_source);
  spin();
}

Peers::~Peers()
{
  stop();
}
}  // namespace work_cell
