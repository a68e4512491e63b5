// A simulated arm controller serving nimbulon_protocol/FollowJoints: points in
// the planning group's joint order, executed at the times they carry.
// Scriptable and recording, like the FollowJointTrajectory peer.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nimbulon_protocol/action/follow_joints.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>

#include "zek_sim/action_script.hpp"
#include "zek_sim/arm_state.hpp"

namespace zek_sim
{
class ZEK_SIM_PUBLIC FollowJointsServer : public rclcpp::Node
{
public:
  using Action = nimbulon_protocol::action::FollowJoints;
  using GoalHandle = rclcpp_action::ServerGoalHandle<Action>;

  struct Record
  {
    Action::Goal goal;
    bool accepted = false;
    /// "", "succeeded", "aborted", "canceled" or "preempted"
    std::string outcome;
    int32_t result = 0;
    std::string message;
  };

  FollowJointsServer(std::shared_ptr<ArmState> arm, const std::string& action_name = "/follow_joints_action",
                     const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~FollowJointsServer() override;

  void setScript(const ActionScript& script);
  ActionScript script() const;
  void releaseHeldGoals();

  std::vector<Record> received() const;
  bool waitForGoals(size_t n, std::chrono::nanoseconds timeout, bool ended = true) const;

private:
  struct Active
  {
    std::shared_ptr<GoalHandle> handle;
    size_t record;
    std::vector<double> start_positions;
    std::chrono::steady_clock::time_point start;
    uint64_t token;
    bool never_finish;
  };

  rclcpp_action::GoalResponse onGoal(const rclcpp_action::GoalUUID& uuid, std::shared_ptr<const Action::Goal> goal);
  rclcpp_action::CancelResponse onCancel(const std::shared_ptr<GoalHandle>& handle);
  void onAccepted(const std::shared_ptr<GoalHandle>& handle);
  void step();
  void finish(Active& active, const std::string& outcome, int32_t code, const std::string& text);

  std::shared_ptr<ArmState> arm_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  ActionScript script_;
  uint64_t release_epoch_ = 0;
  bool shutting_down_ = false;
  std::vector<Record> records_;
  std::vector<Active> active_;
  std::map<rclcpp_action::GoalUUID, size_t> pending_;
  std::mutex step_mutex_;
  rclcpp::CallbackGroup::SharedPtr group_;
  rclcpp_action::Server<Action>::SharedPtr server_;
  rclcpp::TimerBase::SharedPtr timer_;
};
}  // namespace zek_sim
