// The main job for now: a simulated arm serving trajectory goals, and a client
// node that drives it through a short motion and checks where link6 ended up
// on TF against the arm's forward kinematics.
//
//   zek_demo [--once] [--ros-args ...]
//
// With --once the program exits after the check (0 when it passed); without
// it the arm keeps serving requests until SIGINT.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/robot_model_setup.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include <rclcpp_action/rclcpp_action.hpp>
#include <zek_sim/simulated_robot.hpp>

using namespace std::chrono_literals;
using FollowJointTrajectory = control_msgs::action::FollowJointTrajectory;

namespace
{
builtin_interfaces::msg::Duration seconds(double s)
{
  builtin_interfaces::msg::Duration d;
  d.sec = static_cast<int32_t>(std::floor(s));
  d.nanosec = static_cast<uint32_t>((s - std::floor(s)) * 1e9);
  return d;
}

bool runScenario(const rclcpp::Node::SharedPtr& node, const moveit::core::RobotModelConstPtr& model,
                 const std::string& group_name)
{
  const auto log = node->get_logger();
  auto client = rclcpp_action::create_client<FollowJointTrajectory>(node, "/robot/follow_joint_trajectory");
  if (!client->wait_for_action_server(5s))
  {
    RCLCPP_ERROR(log, "trajectory action server did not appear");
    return false;
  }

  const auto* group = model->getJointModelGroup(group_name);
  FollowJointTrajectory::Goal goal;
  goal.trajectory.joint_names = group->getActiveJointModelNames();
  const std::vector<std::vector<double>> waypoints = {
    { 0.2, -0.3, 0.4, 0.0, 0.5, 0.0 }, { 0.5, -0.5, 0.8, 0.2, 0.6, -0.3 }, { 0.3, -0.2, 0.6, 0.1, 0.4, 0.2 }
  };
  for (size_t i = 0; i < waypoints.size(); ++i)
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = waypoints[i];
    p.time_from_start = seconds(0.5 * (i + 1));
    goal.trajectory.points.push_back(p);
  }

  std::atomic<int> feedback_count{ 0 };
  rclcpp_action::Client<FollowJointTrajectory>::SendGoalOptions options;
  options.feedback_callback = [&](auto, const std::shared_ptr<const FollowJointTrajectory::Feedback>) {
    ++feedback_count;
  };
  auto handle_future = client->async_send_goal(goal, options);
  if (handle_future.wait_for(5s) != std::future_status::ready || !handle_future.get())
  {
    RCLCPP_ERROR(log, "trajectory goal was not accepted");
    return false;
  }
  auto result_future = client->async_get_result(handle_future.get());
  if (result_future.wait_for(10s) != std::future_status::ready)
  {
    RCLCPP_ERROR(log, "trajectory did not finish in time");
    return false;
  }
  const auto wrapped = result_future.get();
  RCLCPP_INFO(log, "trajectory finished: code=%d error_code=%d feedback messages=%d", static_cast<int>(wrapped.code),
              wrapped.result ? wrapped.result->error_code : -1, feedback_count.load());
  if (wrapped.code != rclcpp_action::ResultCode::SUCCEEDED)
    return false;

  // Where does TF say link6 is, and does the model agree?
  tf2_ros::Buffer buffer(node->get_clock());
  tf2_ros::TransformListener listener(buffer);
  moveit::core::RobotState expected(model);
  expected.setToDefaultValues();
  expected.setJointGroupPositions(group, waypoints.back());
  expected.update();
  const Eigen::Vector3d want = expected.getGlobalLinkTransform("link6").translation();
  for (int attempt = 0; attempt < 50; ++attempt)
  {
    try
    {
      const auto tf = buffer.lookupTransform(model->getModelFrame(), "link6", tf2::TimePointZero, tf2::durationFromSec(2.0));
      const auto& t = tf.transform.translation;
      const double err = (Eigen::Vector3d(t.x, t.y, t.z) - want).norm();
      if (err < 1e-6)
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
  auto model = moveit::core::loadRobotModelFromFiles(dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf",
                                                     dir + "/config/joint_limits.yaml");
  zek_sim::SimulatedRobot robot(model);
  auto client_node = std::make_shared<rclcpp::Node>("zek_demo", "/zek");

  rclcpp::executors::MultiThreadedExecutor executor;
  robot.addTo(executor);
  executor.add_node(client_node);
  std::thread spinner([&] { executor.spin(); });

  const bool ok = runScenario(client_node, model, "xm_group");
  if (!once && ok)
  {
    RCLCPP_INFO(client_node->get_logger(), "simulated arm serving /robot/follow_joint_trajectory; Ctrl-C to stop");
    while (rclcpp::ok())
      std::this_thread::sleep_for(100ms);
  }
  executor.cancel();
  spinner.join();
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  return ok ? 0 : 1;
}
