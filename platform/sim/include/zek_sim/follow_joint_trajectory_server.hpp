// A simulated arm controller serving control_msgs/FollowJointTrajectory: it
// follows the trajectory in time on the shared arm, reads the force-control
// program of the goal's header frame_id, publishes feedback and ends the goal
// SUCCEEDED, ABORTED or CANCELED with an error code. Scriptable and recording.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <control_msgs/action/follow_joint_trajectory.hpp>

#include "zek_sim/force_control_yaml.hpp"
#include "zek_sim/scripted_action_server.hpp"

namespace zek_sim
{
/// What the server received and how it ended the goal.
struct FollowJointTrajectoryRecord
{
  control_msgs::action::FollowJointTrajectory::Goal goal;
  FrameIdKind frame_id_kind = FrameIdKind::POSITION_ONLY;
  ForceControlProgram force_program;  ///< filled for FrameIdKind::FORCE
  bool accepted = false;
  /// "", "rejected", "succeeded", "aborted", "canceled" or "preempted"
  std::string outcome;
  /// When the server ended the goal (steady clock), just before the client hears of it.
  std::chrono::steady_clock::time_point ended_at{};
  int32_t error_code = 0;
  std::string error_string;
};

class ZEK_SIM_PUBLIC FollowJointTrajectoryServer
  : public ScriptedActionServer<FollowJointTrajectoryServer, control_msgs::action::FollowJointTrajectory,
                                FollowJointTrajectoryRecord>
{
public:
  FollowJointTrajectoryServer(std::shared_ptr<ArmState> arm,
                              const std::string& action_name = "/robot/follow_joint_trajectory",
                              const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~FollowJointTrajectoryServer() override;

private:
  friend ScriptedActionServer;

  static constexpr int32_t kCanceledCode = Action::Result::SUCCESSFUL;
  static constexpr int32_t kInterruptedCode = Action::Result::INVALID_GOAL;

  static const auto& points(const Action::Goal& goal) { return goal.trajectory.points; }
  GoalCheck check(const Action::Goal& goal, Record& record);
  void fillFeedback(Action::Feedback& feedback, const Action::Goal& goal, const std::vector<double>& desired,
                    size_t segment, double seconds);
  /// The first point after `after` whose force program item hands the arm
  /// back to position control; -1 when the goal carries no program or none.
  static int positionControlAfter(const Record& record, int after)
  {
    if (record.frame_id_kind != FrameIdKind::FORCE || after < 0)
      return -1;
    for (size_t k = static_cast<size_t>(after) + 1; k < record.force_program.points.size(); ++k)
      if (!record.force_program.points[k].force_flag)
        return static_cast<int>(k);
    return -1;
  }
  /// The point `share` of the way, by points, through the last run of
  /// force-controlled points of the goal's program; -1 when it has none.
  static int pointInLastForceRun(const Record& record, double share)
  {
    if (record.frame_id_kind != FrameIdKind::FORCE)
      return -1;
    const auto& items = record.force_program.points;
    int last = static_cast<int>(items.size()) - 1;
    while (last >= 0 && !items[static_cast<size_t>(last)].force_flag)
      --last;
    if (last < 0)
      return -1;
    int first = last;
    while (first > 0 && items[static_cast<size_t>(first) - 1].force_flag)
      --first;
    return first + static_cast<int>(std::clamp(share, 0.0, 1.0) * (last - first));
  }
  /// The result and the record name the code and its text alike.
  template <typename ResultOrRecord>
  static void setResult(ResultOrRecord& out, int32_t code, const std::string& text)
  {
    out.error_code = code;
    out.error_string = text;
  }
};
}  // namespace zek_sim
