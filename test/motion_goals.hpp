// Goals for the node's motion actions, shared by the end-to-end motion tests:
// straight joint lines, joint moves, and link6 candidates for the force
// approach around a contact point in front of the arm at home.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "zek/move_group_master.hpp"
#include "zek_sim/follow_joint_trajectory_server.hpp"

namespace motion_goals
{
/// From `from` to `to` over `seconds`, `n` points evenly timed, for `joints`.
inline trajectory_msgs::msg::JointTrajectory line(const std::vector<std::string>& joints,
                                                  const std::vector<double>& from, const std::vector<double>& to,
                                                  double seconds, size_t n = 5)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = joints;
  for (size_t i = 0; i < n; ++i)
  {
    const double s = static_cast<double>(i) / static_cast<double>(n - 1);
    trajectory_msgs::msg::JointTrajectoryPoint p;
    for (size_t j = 0; j < from.size(); ++j)
      p.positions.push_back(from[j] + s * (to[j] - from[j]));
    p.time_from_start = joint_motion::secs(seconds * s);
    t.points.push_back(p);
  }
  return t;
}

/// `q` with its first joint moved by `joint0` and its third by `joint2`.
inline std::vector<double> shifted(const std::vector<double>& q, double joint0, double joint2 = 0.0)
{
  auto out = q;
  out[0] += joint0;
  out[2] += joint2;
  return out;
}

inline MoveGroupMaster::ExecuteJointTrajectory::Goal executeGoal(const trajectory_msgs::msg::JointTrajectory& t)
{
  MoveGroupMaster::ExecuteJointTrajectory::Goal g;
  g.trajectory.joint_trajectory = t;
  return g;
}

inline MoveGroupMaster::MoveJWithObstacle::Goal movejGoal(const std::vector<std::string>& joints,
                                                          const std::vector<double>& q)
{
  MoveGroupMaster::MoveJWithObstacle::Goal g;
  g.joint_names = joints;
  g.target_positions_rad = q;
  return g;
}

/// A joint move to `q` with the "normal" profile through `client`: its
/// result, or null when the goal was not accepted, or did not end, within
/// generous waits.
inline std::shared_ptr<const MoveGroupMaster::MoveJWithObstacle::Result> runMoveJ(
    rclcpp_action::Client<MoveGroupMaster::MoveJWithObstacle>& client, const std::vector<std::string>& joints,
    const std::vector<double>& q)
{
  using namespace std::chrono_literals;
  auto goal = movejGoal(joints, q);
  goal.profile = "normal";
  auto handle_future = client.async_send_goal(goal);
  if (handle_future.wait_for(60s) != std::future_status::ready)
    return nullptr;
  auto handle = handle_future.get();
  if (!handle)
    return nullptr;
  auto result_future = client.async_get_result(handle);
  if (result_future.wait_for(180s) != std::future_status::ready)
    return nullptr;
  return result_future.get().result;
}

/// A joint move to `q`, which collides in the node's scene, through
/// `client`: refused as such, nothing executed, and nothing reaches
/// `controller`. `moved` says what a success would have done.
inline void expectMoveJRefusedInCollision(rclcpp_action::Client<MoveGroupMaster::MoveJWithObstacle>& client,
                                          const std::vector<std::string>& joints, const std::vector<double>& q,
                                          zek_sim::FollowJointTrajectoryServer& controller, const std::string& moved)
{
  const size_t sent_before = controller.received().size();
  const auto result = runMoveJ(client, joints, q);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success) << moved;
  EXPECT_FALSE(result->executed);
  EXPECT_NE(result->message.find("target joint state is in collision"), std::string::npos) << result->message;
  EXPECT_EQ(controller.received().size(), sent_before);
}

/// Reachable, collision-free link6 candidates around a contact point in
/// front of the arm at home, asked of the node's services through `client`
/// (once per process: the arm's home and the scene do not change).
inline MoveGroupMaster::Link6PoseCandidateSet candidates(const rclcpp::Node::SharedPtr& client)
{
  using Prepare = MoveGroupMaster::PrepareLink6Poses;
  using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;
  constexpr auto kWait = std::chrono::seconds(120);
  static std::optional<MoveGroupMaster::Link6PoseCandidateSet> cached;
  if (cached)
    return *cached;
  auto prepare = client->create_client<Prepare>("/zek/prepare_link6_poses");
  auto validate = client->create_client<Validate>("/zek/validate_link6_pose_candidates");
  EXPECT_TRUE(prepare->wait_for_service(std::chrono::seconds(30)));
  EXPECT_TRUE(validate->wait_for_service(std::chrono::seconds(30)));
  auto request = std::make_shared<Prepare::Request>();
  request->target_point.header.frame_id = "base_link";
  request->target_point.point.x = 0.45;
  request->target_point.point.y = 0.0;
  request->target_point.point.z = 0.15;
  auto prepared_future = prepare->async_send_request(request);
  EXPECT_EQ(prepared_future.wait_for(kWait), std::future_status::ready);
  const auto prepared = prepared_future.get();
  EXPECT_TRUE(prepared->success) << prepared->message;
  auto check = std::make_shared<Validate::Request>();
  check->candidate_set = prepared->candidate_set;
  check->check_ik = true;
  check->check_collision = true;
  // IK's budget is a count of attempts, each a whole descent from its seed
  // whatever the clock says; the shortest time-out leaves next to no
  // restarts within one. A slow machine finds the same candidates as a
  // fast one, and the unreachable ones cost little on either.
  check->ik_attempts = 10;
  check->ik_timeout_sec = 0.0001;
  auto checked_future = validate->async_send_request(check);
  EXPECT_EQ(checked_future.wait_for(kWait), std::future_status::ready);
  const auto checked = checked_future.get();
  EXPECT_TRUE(checked->success) << checked->message;
  auto set = prepared->candidate_set;
  set.candidates.clear();
  for (const auto index : checked->valid_indices)
    set.candidates.push_back(prepared->candidate_set.candidates[static_cast<size_t>(index)]);
  cached = set;
  return set;
}
}  // namespace motion_goals
