// The main job: move_group, the simulated arm and TF in one process. A client
// puts an obstacle into move_group's scene, plans a collision-free motion
// around it through MoveGroupInterface, executes it on the simulated
// controller and checks where link6 ended up on TF against forward kinematics.
//
//   zek_demo [--once] [--ros-args ...]
//
// With --once the program exits after the run (0 when everything worked);
// without it the peers keep serving requests until SIGINT.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <move_group/move_group_node.hpp>
#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/robot_model_setup.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <zek_sim/simulated_robot.hpp>

using namespace std::chrono_literals;
using moveit::planning_interface::MoveGroupInterface;

namespace
{
const std::string GROUP = "xm_group";

moveit_msgs::msg::CollisionObject obstacle()
{
  moveit_msgs::msg::CollisionObject o;
  o.id = "obstacle";
  o.header.frame_id = "base_link";
  shape_msgs::msg::SolidPrimitive box;
  box.type = shape_msgs::msg::SolidPrimitive::BOX;
  box.dimensions = { 0.1, 0.1, 0.1 };
  geometry_msgs::msg::Pose pose;
  pose.position.x = 0.2;
  pose.position.z = 1.0;
  pose.orientation.w = 1.0;
  o.primitives.push_back(box);
  o.primitive_poses.push_back(pose);
  o.operation = moveit_msgs::msg::CollisionObject::ADD;
  return o;
}

bool runScenario(const rclcpp::Node::SharedPtr& node, zek_sim::SimulatedRobot& robot,
                 const planning_scene_monitor::PlanningSceneMonitorPtr& psm)
{
  const auto log = node->get_logger();
  moveit::planning_interface::PlanningSceneInterface psi("/zek_core");
  if (!psi.applyCollisionObject(obstacle()))
  {
    RCLCPP_ERROR(log, "move_group refused the obstacle");
    return false;
  }
  RCLCPP_INFO(log, "obstacle added; scene objects: %zu", psi.getKnownObjectNames().size());

  MoveGroupInterface mgi(node, MoveGroupInterface::Options(GROUP, MoveGroupInterface::ROBOT_DESCRIPTION, "/zek_core"),
                         nullptr, rclcpp::Duration::from_seconds(10.0));
  robot.arm()->setPositions({ 0.8, -0.2, 0.5, 0.0, 0.4, 0.0 });
  if (!mgi.getCurrentState(5.0))
  {
    RCLCPP_ERROR(log, "no current state from the simulated arm");
    return false;
  }
  const std::vector<double> goal = { -0.8, -0.2, 0.5, 0.0, 0.4, 0.0 };
  mgi.setJointValueTarget(goal);
  {
    // Would the straight joint-space motion hit the obstacle? Then the plan must go around it.
    planning_scene_monitor::LockedPlanningSceneRO scene(psm);
    moveit::core::RobotState a(scene->getCurrentState()), b(a), s(a);
    a.setJointGroupPositions(GROUP, robot.arm()->positions());
    b.setJointGroupPositions(GROUP, goal);
    bool blocked = false;
    for (int k = 0; k <= 100 && !blocked; ++k)
    {
      a.interpolate(b, k / 100.0, s);
      s.update();
      blocked = scene->isStateColliding(s, GROUP);
    }
    RCLCPP_INFO(log, "the straight joint-space motion %s the obstacle", blocked ? "hits" : "misses");
  }
  mgi.setPlanningTime(5.0);
  mgi.setMaxVelocityScalingFactor(1.0);
  mgi.setMaxAccelerationScalingFactor(1.0);
  MoveGroupInterface::Plan plan;
  const auto planned = mgi.plan(plan);
  if (!planned)
  {
    RCLCPP_ERROR(log, "planning failed with code %d", planned.val);
    return false;
  }
  const auto& points = plan.trajectory_.joint_trajectory.points;
  const auto& last_time = points.back().time_from_start;
  RCLCPP_INFO(log, "planned around the obstacle in %.3f s: %zu waypoints, %.2f s of motion", plan.planning_time_,
              points.size(), last_time.sec + last_time.nanosec * 1e-9);
  const auto executed = mgi.execute(plan);
  if (!executed)
  {
    RCLCPP_ERROR(log, "execution failed with code %d", executed.val);
    return false;
  }
  const auto reached = robot.arm()->positions();
  RCLCPP_INFO(log, "executed on the simulated controller; joints now %.3f %.3f %.3f %.3f %.3f %.3f", reached[0],
              reached[1], reached[2], reached[3], reached[4], reached[5]);

  // Where does TF say link6 is, and does the model agree?
  const auto model = mgi.getRobotModel();
  tf2_ros::Buffer buffer(node->get_clock());
  tf2_ros::TransformListener listener(buffer);
  moveit::core::RobotState expected(model);
  expected.setToDefaultValues();
  expected.setJointGroupPositions(model->getJointModelGroup(GROUP), reached);
  expected.update();
  const Eigen::Vector3d want = expected.getGlobalLinkTransform("link6").translation();
  for (int attempt = 0; attempt < 50; ++attempt)
  {
    try
    {
      const auto tf = buffer.lookupTransform(model->getModelFrame(), "link6", tf2::TimePointZero, tf2::durationFromSec(2.0));
      const auto& t = tf.transform.translation;
      if ((Eigen::Vector3d(t.x, t.y, t.z) - want).norm() < 1e-6)
      {
        RCLCPP_INFO(log, "link6 at (%.4f, %.4f, %.4f) in %s, matching forward kinematics", t.x, t.y, t.z,
                    model->getModelFrame().c_str());
        return true;
      }
    }
    catch (const tf2::TransformException& e)
    {
      RCLCPP_WARN(log, "TF lookup: %s", e.what());
    }
    std::this_thread::sleep_for(100ms);
  }
  RCLCPP_ERROR(log, "link6 on TF never matched forward kinematics");
  return false;
}
}  // namespace

int main(int argc, char** argv)
{
  bool once = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--ros-args") != 0; ++i)
    once = once || std::strcmp(argv[i], "--once") == 0;
  rclcpp::init(argc, argv);

  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  bool ok = false;
  try
  {
    const auto params = move_group::robotDescriptionParameters(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                               dir + "/config/joint_limits.yaml",
                                                               dir + "/config/kinematics.yaml");
    move_group::MoveGroupNode move_group(rclcpp::NodeOptions().parameter_overrides(params));
    zek_sim::SimulatedRobot robot(move_group.planningSceneMonitor()->getRobotModel());
    auto client_node = std::make_shared<rclcpp::Node>("zek_demo", "/zek", rclcpp::NodeOptions().parameter_overrides(params));

    rclcpp::executors::MultiThreadedExecutor executor;
    move_group.addTo(executor);
    robot.addTo(executor);
    executor.add_node(client_node);
    std::thread spinner([&] { executor.spin(); });

    ok = runScenario(client_node, robot, move_group.planningSceneMonitor());
    if (!once && ok)
    {
      RCLCPP_INFO(client_node->get_logger(), "move_group in /zek_core and the simulated arm keep serving; Ctrl-C to stop");
      while (rclcpp::ok())
        std::this_thread::sleep_for(100ms);
    }
    robot.releaseHeldGoals();
    executor.cancel();
    spinner.join();
  }
  catch (const std::exception& e)
  {
    RCLCPP_FATAL(rclcpp::get_logger("zek_demo"), "%s", e.what());
  }
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  return ok ? 0 : 1;
}
