// A simulated arm controller serving control_msgs/FollowJointTrajectory: it
// follows the trajectory in time on the shared arm, reads the force-control
// program of the goal's header frame_id, publishes feedback and ends the goal
// SUCCEEDED, ABORTED or CANCELED with an error code. Scriptable and recording.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <control_msgs/action/follow_joint_trajectory.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>

#include "zek_sim/action_script.hpp"
#include "zek_sim/arm_state.hpp"
#include "zek_sim/force_control_yaml.hpp"

namespace zek_sim
{
class ZEK_SIM_PUBLIC FollowJointTrajectoryServer : public rclcpp::Node
{
public:
  using Action = control_msgs::action::FollowJointTrajectory;
  using GoalHandle = rclcpp_action::ServerGoalHandle<Action>;

  /// What the server received and how it ended the goal.
  struct Record
  {
    Action::Goal goal;
    FrameIdKind frame_id_kind = FrameIdKind::POSITION_ONLY;
    ForceControlProgram force_program;  ///< filled for FrameIdKind::FORCE
    bool accepted = false;
    /// "", "succeeded", "aborted", "canceled" or "preempted"
    std::string outcome;
    int32_t error_code = 0;
    std::string error_string;
  };

  FollowJointTrajectoryServer(std::shared_ptr<ArmState> arm,
                              const std::string& action_name = "/robot/follow_joint_trajectory",
                              const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~FollowJointTrajectoryServer() override;

  void setScript(const ActionScript& script);
  ActionScript script() const;
  /// Answers every goal request held by NEVER_ANSWER (rejecting it); call
  /// before stopping the executor.
  void releaseHeldGoals();

  std::vector<Record> received() const;
  /// Waits until at least `n` goals were received and the last of them has
  /// ended (or `n` were received, when `ended` is false). False on timeout.
  bool waitForGoals(size_t n, std::chrono::nanoseconds timeout, bool ended = true) const;

private:
  struct Active
  {
    std::shared_ptr<GoalHandle> handle;
    size_t record;
    std::vector<int> index;  // goal joint -> arm index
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
  std::map<rclcpp_action::GoalUUID, size_t> pending_;  // goal request -> its record
  std::mutex step_mutex_;
  std::vector<Active> active_;
  rclcpp::CallbackGroup::SharedPtr group_;
  rclcpp_action::Server<Action>::SharedPtr server_;
  rclcpp::TimerBase::SharedPtr timer_;
};
}  // namespace zek_sim
