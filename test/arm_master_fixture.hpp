// The fixture of tests that drive the planning node's actions end to end
// against the arm's peers (work_cell::ArmPeers): the peers start once per
// suite, every test begins with both simulated controllers unscripted and the
// arm at home, and ends with held controller goals released and its node torn
// down. `Derived` names its client node with `static constexpr const char*
// kClientName`.
//
// A test source that includes this header also includes work_cell_peers.hpp
// itself: that include is what links the peers' library into its binary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <zek_sim/action_script.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

namespace work_cell
{
template <typename Derived>
class ArmMasterTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    peers_ = std::make_unique<ArmPeers>(Derived::kClientName);
    params_ = peers_->params;
    move_group_ = peers_->move_group.get();
    robot_ = peers_->robot.get();
    client_ = peers_->client;
  }

  static void TearDownTestSuite()
  {
    client_.reset();
    peers_.reset();
  }

  void SetUp() override
  {
    resetScripts();
    robot_->arm()->setPositions(home());
  }

  void TearDown() override
  {
    robot_->releaseHeldGoals();
    if (master_)
      master_->teardown();
    master_.reset();
    resetScripts();
  }

  static std::vector<double> home() { return joint_motion::home(); }
  static const std::shared_ptr<zek_sim::FollowJointTrajectoryServer>& fjt() { return robot_->followJointTrajectory(); }
  static const std::shared_ptr<zek_sim::FollowJointsServer>& fj() { return robot_->followJoints(); }

  static void resetScripts()
  {
    fjt()->setScript(zek_sim::ActionScript());
    fj()->setScript(zek_sim::ActionScript());
  }

  /// Constructs, initialises and runs the node for "xm_group" with the peers'
  /// parameters followed by `overrides`.
  void startNode(const std::vector<rclcpp::Parameter>& overrides)
  {
    auto all = params_;
    all.insert(all.end(), overrides.begin(), overrides.end());
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(all));
    master_->_initialize();
    master_->run();
  }

  static inline std::unique_ptr<ArmPeers> peers_;
  static inline std::vector<rclcpp::Parameter> params_;
  static inline move_group::MoveGroupNode* move_group_ = nullptr;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline rclcpp::Node::SharedPtr client_;
  std::shared_ptr<MoveGroupMaster> master_;
};
}  // namespace work_cell
