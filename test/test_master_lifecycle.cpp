// The planning node started against move_group and the simulated arm in one
// process: its ROS interfaces under their names, goal handling, and a node
// created, run and destroyed several times while goals are in flight,
// leaving no thread or reference behind; the executor's floor against the
// callback groups the running node has.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "move_group_master_internal.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;

namespace
{

std::vector<rclcpp::Parameter> robotDescription()
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return move_group::robotDescriptionParameters(
    dir + "/urdf/zek_arm.urdf", dir + "/config/zek_arm.srdf", dir + "/config/joint_limits.yaml",
    dir + "/config/kinematics.yaml");
}

// move_group and the simulated arm, spinning on their own executor.
class Peers : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    rclcpp::init(0, nullptr);
    params_ = robotDescription();
    move_group_ = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params_));
    robot_ = std::make_unique<zek_sim::SimulatedRobot>(move_group_->planningSceneMonitor()->getRobotModel());
    client_ = std::make_shared<rclcpp::Node>("lifecycle_client", "/test");
    executor_ = std::make_unique<rclcpp::executors::MultiThreadedExecutor>();
    move_group_->addTo(*executor_);
    robot_->addTo(*executor_);
    executor_->add_node(client_);
    spinner_ = std::thread([] {executor_->spin();});
  }
  static void TearDownTestSuite()
  {
    robot_->releaseHeldGoals();
    executor_->cancel();
    spinner_.join();
    executor_.reset();
    client_.reset();
    robot_.reset();
    move_group_.reset();
    rclcpp::shutdown();
  }

  static std::shared_ptr<MoveGroupMaster> startMaster(std::vector<rclcpp::Parameter> extra = {})
  {
    auto overrides = params_;
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    auto master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master->_initialize();
    master->run();
    return master;
  }

  static inline std::vector<rclcpp::Parameter> params_;
  static inline std::unique_ptr<move_group::MoveGroupNode> move_group_;
  static inline std::unique_ptr<zek_sim::SimulatedRobot> robot_;
  static inline rclcpp::Node::SharedPtr client_;
  static inline std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  static inline std::thread spinner_;
};

template<typename ActionT>
typename rclcpp_action::ClientGoalHandle<ActionT>::SharedPtr sendGoal(
  const typename rclcpp_action::Client<ActionT>::SharedPtr & client, const typename ActionT::Goal & goal)
{
  auto future = client->async_send_goal(goal);
  if (future.wait_for(30s) != std::future_status::ready) {
    return nullptr;
  }
  return future.get();
}

TEST_F(Peers, ServesItsInterfacesUnderTheConfiguredNames)
{
  auto master = startMaster();
  using M = MoveGroupMaster;
  EXPECT_TRUE(client_->create_client<M::PrepareLink6Poses>("/zek/prepare_link6_poses")->wait_for_service(10s));
  EXPECT_TRUE(
    client_->create_client<M::ParallelPlanToCandidates>("/zek/parallel_plan_to_candidates")->wait_for_service(10s));
  EXPECT_TRUE(
    client_->create_client<M::ValidateLink6PoseCandidates>("/zek/validate_link6_pose_candidates")->wait_for_service(
      10s));
  EXPECT_TRUE(client_->create_client<M::SmoothJointTrajectory>("/zek/smooth_joint_trajectory")->wait_for_service(10s));
  auto execute = rclcpp_action::create_client<M::ExecuteJointTrajectory>(client_, "/zek/execute_joint_trajectory_action");
  auto movj = rclcpp_action::create_client<M::MoveJWithObstacle>(client_, "/zek/movj_with_obstacle_action");
  auto thrust = rclcpp_action::create_client<M::GripperGraspThrust>(client_, "/zek/gripper_grasp_thrust_action");
  auto pick = rclcpp_action::create_client<M::ForceApproachPick>(client_, "/zek/force_approach_pick_action");
  EXPECT_TRUE(execute->wait_for_action_server(10s));
  EXPECT_TRUE(movj->wait_for_action_server(10s));
  EXPECT_TRUE(thrust->wait_for_action_server(10s));
  EXPECT_TRUE(pick->wait_for_action_server(10s));
  EXPECT_GE(client_->count_publishers("/robot/grasp_enable_topic"), 1u);

  // Empty goals are refused where the goal callbacks say so.
  EXPECT_EQ(sendGoal<M::ExecuteJointTrajectory>(execute, M::ExecuteJointTrajectory::Goal()), nullptr);
  EXPECT_EQ(sendGoal<M::MoveJWithObstacle>(movj, M::MoveJWithObstacle::Goal()), nullptr);

  master->teardown();
}

// Every callback group the node's executor serves finds a thread while all
// the others hold one (a service call or a box call may hold its group's for
// seconds), whatever the machine's core count: the executor's floor is no
// lower than the groups the running node has, the collision manager's included.
TEST_F(Peers, ExecutorFloorGivesEveryServedGroupAThread)
{
  auto master = startMaster();
  std::size_t served = 0;
  master->get_node_base_interface()->for_each_callback_group([&](const rclcpp::CallbackGroup::SharedPtr & group) {
      if (group && group->automatically_add_to_executor_with_node()) {
        ++served;
      }
    });
  master->teardown();
  ASSERT_GT(served, 1u) << "the node's groups could not be counted";
  // hardware_concurrency() is 0 when the count is unknown.
  for (const std::size_t cores : {0u, 1u, 2u, 4u}) {
    EXPECT_GE(zek_master::executorThreadCount(cores), served) << cores << " cores";
  }
  std::printf("[ figures ] the executor serves %zu callback groups; its floor is %zu threads\n", served,
    zek_master::executorThreadCount(0));
}

TEST_F(Peers, ActionAliasRenamesTheServer)
{
  auto master = startMaster({rclcpp::Parameter("execute_joint_trajectory.action_name", "/zek/other_execute"),
      rclcpp::Parameter("gripper_grasp_thrust.grasp_enable_topic", "/test/grasp_enable")});
  auto execute = rclcpp_action::create_client<MoveGroupMaster::ExecuteJointTrajectory>(client_, "/zek/other_execute");
  EXPECT_TRUE(execute->wait_for_action_server(10s));
  EXPECT_GE(client_->count_publishers("/test/grasp_enable"), 1u);
  master->teardown();
}

TEST_F(Peers, CreatedRunAndDestroyedRepeatedlyWithGoalsInFlight)
{
  using M = MoveGroupMaster;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto master = startMaster();
    std::weak_ptr<MoveGroupMaster> weak = master;

    auto execute = rclcpp_action::create_client<M::ExecuteJointTrajectory>(client_, "/zek/execute_joint_trajectory_action");
    auto thrust = rclcpp_action::create_client<M::GripperGraspThrust>(client_, "/zek/gripper_grasp_thrust_action");
    ASSERT_TRUE(execute->wait_for_action_server(10s));
    ASSERT_TRUE(thrust->wait_for_action_server(10s));
    M::ExecuteJointTrajectory::Goal goal;
    goal.trajectory.joint_trajectory.joint_names = {"joint1", "joint2", "joint3", "joint4", "joint5", "joint6"};
    goal.trajectory.joint_trajectory.points.resize(2);
    for (auto & p : goal.trajectory.joint_trajectory.points) {
      p.positions.assign(6, 0.0);
    }
    goal.trajectory.joint_trajectory.points[1].time_from_start.sec = 1;
    // Goals go out and the node is torn down without waiting for them.
    execute->async_send_goal(goal);
    thrust->async_send_goal(M::GripperGraspThrust::Goal());
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));

    master->teardown();
    EXPECT_EQ(master->runningGoalBodies(), 0);
    master.reset();
    EXPECT_TRUE(weak.expired()) << "something still holds the node";
  }
}

TEST_F(Peers, RunTwiceAndStopTwiceAreHarmless)
{
  using Prepare = MoveGroupMaster::PrepareLink6Poses;
  auto prepare = client_->create_client<Prepare>("/zek/prepare_link6_poses");
  // Whether the node answers a call within `wait`; any answer will do.
  const auto answers = [&](std::chrono::milliseconds wait) {
      auto future = prepare->async_send_request(std::make_shared<Prepare::Request>());
      const bool answered = future.wait_for(wait) == std::future_status::ready;
      if (!answered) {
        prepare->remove_pending_request(future);
      }
      return answered;
    };

  auto master = startMaster();
  ASSERT_TRUE(prepare->wait_for_service(30s));
  EXPECT_TRUE(answers(30s));
  master->run();  // already running: warned and ignored, the node keeps serving
  EXPECT_TRUE(answers(30s));
  master->stop();
  EXPECT_FALSE(answers(1s)) << "a stopped node still serves";
  master->stop();
  master->run();  // refused: the executor is gone
  EXPECT_FALSE(answers(1s)) << "a stopped node was run again";
  master->teardown();
  master->teardown();
  EXPECT_EQ(master->runningGoalBodies(), 0);
  std::weak_ptr<MoveGroupMaster> weak = master;
  master.reset();
  EXPECT_TRUE(weak.expired()) << "something still holds the node";
}

}  // namespace
