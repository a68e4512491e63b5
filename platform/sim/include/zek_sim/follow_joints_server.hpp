// A simulated arm controller serving nimbulon_protocol/FollowJoints: points in
// the planning group's joint order, executed at the times they carry.
// Scriptable and recording, like the FollowJointTrajectory peer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nimbulon_protocol/action/follow_joints.hpp>

#include "zek_sim/scripted_action_server.hpp"

namespace zek_sim
{
struct FollowJointsRecord
{
  nimbulon_protocol::action::FollowJoints::Goal goal;
  bool accepted = false;
  /// "", "rejected", "succeeded", "aborted", "canceled" or "preempted"
  std::string outcome;
  /// When the server ended the goal (steady clock), just before the client hears of it.
  std::chrono::steady_clock::time_point ended_at{};
  int32_t result = 0;
  std::string message;
};

class ZEK_SIM_PUBLIC FollowJointsServer
  : public ScriptedActionServer<FollowJointsServer, nimbulon_protocol::action::FollowJoints, FollowJointsRecord>
{
public:
  FollowJointsServer(std::shared_ptr<ArmState> arm, const std::string& action_name = "/follow_joints_action",
                     const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~FollowJointsServer() override;

private:
  friend ScriptedActionServer;

  static constexpr int32_t kCanceledCode = Action::Result::RESULT_CANCELED;
  static constexpr int32_t kInterruptedCode = Action::Result::RESULT_INVALID_GOAL;

  static const auto& points(const Action::Goal& goal) { return goal.points; }
  GoalCheck check(const Action::Goal& goal, Record& record);
  void fillFeedback(Action::Feedback& feedback, const Action::Goal& goal, const std::vector<double>& desired,
                    size_t segment, double seconds);
  /// FollowJoints goals carry no force program: a contact holds to the end.
  static int positionControlAfter(const Record&, int) { return -1; }
  static int pointInLastForceRun(const Record&, double) { return -1; }
  /// The result and the record name the code and its text alike.
  template <typename ResultOrRecord>
  static void setResult(ResultOrRecord& out, int32_t code, const std::string& text)
  {
    out.result = code;
    out.message = text;
  }
};
}  // namespace zek_sim
