// The one simulated arm that the controller peers move and the joint-state
// and TF publishers report. Positions are kept in the planning group's order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <moveit/robot_model/robot_model.h>

#include "zek_sim/visibility_control.hpp"

namespace zek_sim
{
class ZEK_SIM_PUBLIC ArmState
{
public:
  /// @throws std::invalid_argument for an unknown group
  ArmState(moveit::core::RobotModelConstPtr model, const std::string& group);

  const moveit::core::RobotModelConstPtr& model() const { return model_; }
  const moveit::core::JointModelGroup* group() const { return group_; }
  /// The group's active joints; every position vector of this class uses this order.
  const std::vector<std::string>& jointNames() const { return joint_names_; }
  /// Index of a joint in jointNames(), -1 when the group has no such joint.
  int indexOf(const std::string& joint) const;

  std::vector<double> positions() const;
  /// Teleports the arm (tests and start-up); cancels nothing.
  void setPositions(const std::vector<double>& positions);

  /// Motion ownership: the controller that claims the arm last drives it.
  /// A controller whose token is no longer current has been preempted.
  uint64_t claimMotion();
  bool ownsMotion(uint64_t token) const;
  /// Writes positions only while `token` owns the arm; false when preempted.
  bool driveIfOwner(uint64_t token, const std::vector<double>& positions);
  void releaseMotion(uint64_t token);
  /// Claims made while another motion still owned the arm: a goal sent to
  /// the arm while an earlier one was still driving it (or held at its end).
  size_t claimsOverAnother() const;
  /// A motion owns the arm (it is being driven, or held at a goal's end).
  bool claimed() const;

  /// The largest change of any joint between two consecutive commanded
  /// positions (driveIfOwner) since the last reset: a controller that jumps
  /// instead of moving shows here. A teleport (setPositions) is no command.
  double largestCommandedStep() const;
  void resetLargestCommandedStep();

private:
  moveit::core::RobotModelConstPtr model_;
  const moveit::core::JointModelGroup* group_;
  std::vector<std::string> joint_names_;
  mutable std::mutex mutex_;
  std::vector<double> positions_;
  uint64_t owner_ = 0;
  uint64_t next_token_ = 1;
  double largest_step_ = 0.0;
  size_t claims_over_another_ = 0;
};
}  // namespace zek_sim
