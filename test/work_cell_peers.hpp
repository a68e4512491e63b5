// The planning node's peers in one process: move_group on the test arm, the
// simulated arm and its controllers, an obstacle cloud that feeds the node's
// octomap (planning refuses until the scene holds one) from a crate far
// behind the robot, and a client node, all spun by one executor. Tests and
// benchmarks that drive a MoveGroupMaster end to end share it. The set-up and
// tear-down are compiled once (work_cell_peers.cpp, library zek_test_peers),
// not in every test that starts the peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <move_group/move_group_node.hpp>
#include <rclcpp/rclcpp.hpp>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

namespace work_cell
{
/// move_group on the test arm, the simulated arm and its controllers and a
/// client node on one executor; for tests and benchmarks that need no
/// obstacle cloud.
class ArmPeers
{
public:
  /// Initialises ROS unless it already is and starts the peers; an empty
  /// `start` leaves the arm where the simulation puts it; `threads` 0 is the
  /// executor's own default. With `spin_now` false the caller adds its own
  /// nodes to the executor first and then calls spin().
  /// With a `context`, the peers and the client live in it (initialised by
  /// the caller) instead of the default one: they stand in for other
  /// processes, which a Ctrl-C of the node under test leaves running when
  /// the context does not shut down on signals.
  explicit ArmPeers(const std::string& client_name, const std::vector<double>& start = {},
                    const std::string& client_namespace = "/test", std::size_t threads = 4, bool spin_now = true,
                    rclcpp::Context::SharedPtr context = nullptr);

  /// Stops spinning, releases the peers and shuts their ROS down.
  virtual ~ArmPeers();

  ArmPeers(const ArmPeers&) = delete;
  ArmPeers& operator=(const ArmPeers&) = delete;

  void spin();

  /// Lets go of held controller goals and ends spinning; idempotent.
  void stop();

  /// move_group goes as a process that dies goes (its scene, and the
  /// requests it has not answered, with it) and, `down` later, comes back
  /// empty with the same parameters under the same names, as a launch
  /// respawns it. The other peers keep running; the executor pauses only
  /// while the old node leaves it, so that none of its callbacks is running
  /// when it is destroyed. `before_start`, when given, runs on the new node
  /// before it serves (e.g. to script it).
  void respawnMoveGroup(std::chrono::milliseconds down,
                        const std::function<void(move_group::MoveGroupNode&)>& before_start = nullptr);

  /// One service call from the client node; null when the service is not
  /// there or does not answer in time.
  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& name, typename Srv::Request::SharedPtr request,
                                         std::chrono::seconds timeout = std::chrono::seconds(120))
  {
    auto service = client->create_client<Srv>(name);
    if (!service->wait_for_service(std::chrono::seconds(10)))
      return nullptr;
    auto future = service->async_send_request(request);
    if (future.wait_for(timeout) != std::future_status::ready)
      return nullptr;
    return future.get();
  }

  moveit::core::RobotModelConstPtr model() const;

  std::vector<rclcpp::Parameter> params;
  std::unique_ptr<move_group::MoveGroupNode> move_group;
  std::unique_ptr<zek_sim::SimulatedRobot> robot;
  rclcpp::Node::SharedPtr client;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::thread spinner;
  /// The peers' context; the default one unless one was given.
  rclcpp::Context::SharedPtr context;

protected:
  /// Node options in the peers' context.
  rclcpp::NodeOptions nodeOptions() const { return rclcpp::NodeOptions().context(context); }
};

/// The arm's peers plus an obstacle cloud from a crate, by default far behind
/// the robot.
class Peers : public ArmPeers
{
public:
  /// Initialises ROS, starts every peer with the arm at `start` and spins.
  Peers(const std::string& client_name, const std::vector<double>& start,
        const Eigen::Vector3d& crate_at = Eigen::Vector3d(-0.8, 0.8, 0.1),
        const std::string& client_namespace = "/test", std::size_t threads = 4,
        rclcpp::Context::SharedPtr context = nullptr);

  /// The cloud source goes only once nothing spins it any more.
  ~Peers() override;

  std::shared_ptr<zek_sim::SimulatedWorld> world;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_source;
};
/// Planning and IK time-outs of the node generous enough that what can be
/// planned is planned on a slow or busy machine too (a solver that succeeds
/// returns at once; only failing attempts take longer).
inline std::vector<rclcpp::Parameter> generousPlanningTimeouts()
{
  std::vector<rclcpp::Parameter> out;
  for (const std::string family : { "parallel_planner.", "parallel_plan_to_candidates.planner_override." })
  {
    out.emplace_back(family + "planning_time", 6.0);
    out.emplace_back(family + "goal_precheck_ik_timeout_sec", 0.3);
  }
  out.emplace_back("parallel_plan_to_candidates.planner_override.ik_goal_timeout_sec", 0.5);
  // Each step of the force approach's descent is solved within this time.
  out.emplace_back("force_approach_pick.force_suffix.ik.timeout_sec", 0.2);
  return out;
}
}  // namespace work_cell
