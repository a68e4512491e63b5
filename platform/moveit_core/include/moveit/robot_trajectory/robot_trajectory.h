#pragma once

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <moveit_msgs/msg/robot_trajectory.hpp>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

namespace robot_trajectory
{
MOVEIT_CLASS_FORWARD(RobotTrajectory);

/// A sequence of robot states (waypoints), each with the time elapsed since
/// the previous one, for a joint model group (or, without a group, for every
/// active joint of the model).
///
/// Waypoints are held by shared pointer. Copying a trajectory shares them
/// unless a deep copy is asked for; every other operation that takes states
/// from elsewhere (append, the add/insert calls with a state reference) copies
/// them, so that retiming one trajectory never rewrites another.
///
/// Thread safety: like a RobotState, a trajectory is a per-thread object.
class MOVEIT_CORE_PUBLIC RobotTrajectory
{
public:
  /// A trajectory over every active joint of the model.
  explicit RobotTrajectory(const moveit::core::RobotModelConstPtr& robot_model);
  /// An empty group name means the whole model; an unknown one throws moveit::Exception.
  RobotTrajectory(const moveit::core::RobotModelConstPtr& robot_model, const std::string& group);
  RobotTrajectory(const moveit::core::RobotModelConstPtr& robot_model, const moveit::core::JointModelGroup* group);
  /// Shares the other's waypoints unless deepcopy.
  RobotTrajectory(const RobotTrajectory& other, bool deepcopy = false);
  RobotTrajectory& operator=(const RobotTrajectory& other) = default;

  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }
  /// Null for a whole-model trajectory.
  const moveit::core::JointModelGroup* getGroup() const { return group_; }
  /// Empty for a whole-model trajectory.
  const std::string& getGroupName() const;
  /// An empty name selects the whole model; an unknown one throws moveit::Exception.
  RobotTrajectory& setGroupName(const std::string& group_name);

  std::size_t getWayPointCount() const { return waypoints_.size(); }
  bool empty() const { return waypoints_.empty(); }

  /// Index access; an index past the end throws std::out_of_range.
  const moveit::core::RobotState& getWayPoint(std::size_t index) const { return *waypoints_.at(index); }
  const moveit::core::RobotState& getFirstWayPoint() const { return *waypoints_.at(0); }
  const moveit::core::RobotState& getLastWayPoint() const { return *waypoints_.at(waypoints_.size() - 1); }
  moveit::core::RobotStatePtr& getWayPointPtr(std::size_t index) { return waypoints_.at(index); }
  moveit::core::RobotStatePtr& getFirstWayPointPtr() { return waypoints_.at(0); }
  moveit::core::RobotStatePtr& getLastWayPointPtr() { return waypoints_.at(waypoints_.size() - 1); }

  /// Time from the previous waypoint, per waypoint (the first one's is from the trajectory start).
  const std::deque<double>& getWayPointDurations() const { return duration_from_previous_; }
  /// 0 for an index past the end.
  double getWayPointDurationFromPrevious(std::size_t index) const;
  /// Time of the waypoint from the trajectory start; an index past the end gives the last waypoint's.
  double getWayPointDurationFromStart(std::size_t index) const;
  /// An index past the end is ignored.
  RobotTrajectory& setWayPointDurationFromPrevious(std::size_t index, double value);
  /// Time of the last waypoint from the start.
  double getDuration() const;
  /// Mean time between consecutive waypoints (the duration of a one-waypoint trajectory; 0 when empty).
  double getAverageSegmentDuration() const;

  RobotTrajectory& addSuffixWayPoint(const moveit::core::RobotState& state, double dt);
  /// Takes the pointer itself (no copy).
  RobotTrajectory& addSuffixWayPoint(const moveit::core::RobotStatePtr& state, double dt);
  RobotTrajectory& addPrefixWayPoint(const moveit::core::RobotState& state, double dt);
  RobotTrajectory& addPrefixWayPoint(const moveit::core::RobotStatePtr& state, double dt);
  /// Inserts before `index` (index == count appends); a larger index throws std::out_of_range.
  RobotTrajectory& insertWayPoint(std::size_t index, const moveit::core::RobotState& state, double dt);
  RobotTrajectory& insertWayPoint(std::size_t index, const moveit::core::RobotStatePtr& state, double dt);

  /// Appends copies of source's waypoints [start_index, end_index); the first
  /// appended one comes dt after the current last one, the rest keep their
  /// durations from the source.
  RobotTrajectory& append(const RobotTrajectory& source, double dt, std::size_t start_index = 0,
                          std::size_t end_index = std::numeric_limits<std::size_t>::max());
  RobotTrajectory& swap(RobotTrajectory& other);
  RobotTrajectory& clear();

  /// Runs the motion backwards: waypoint order reversed, every segment keeps
  /// its duration and velocities change sign.
  RobotTrajectory& reverse();
  /// Removes the 2*pi jumps of continuous joints between consecutive waypoints.
  RobotTrajectory& unwind();
  /// The same, with the first waypoint's continuous joints first brought
  /// within pi of their values in `state`.
  RobotTrajectory& unwind(const moveit::core::RobotState& state);

  /// The waypoints around a time from the start: `before` <= `after`, and
  /// blend in [0, 1] is how far the time lies between them. Times before
  /// the start give (0, 0, 0); times after the end give (last, last, 1).
  void findWayPointIndicesForDurationAfterStart(double duration, int& before, int& after, double& blend) const;
  /// The state at a time from the start, interpolated linearly between the
  /// waypoints around it (positions; velocities and accelerations too when
  /// both waypoints have them). False for an empty trajectory. A null
  /// output_state is allocated.
  bool getStateAtDurationFromStart(double request_duration, moveit::core::RobotStatePtr& output_state) const;

  /// Fills the message with the group's active joints (model order of the
  /// group): one-DOF joints in joint_trajectory, multi-DOF joints in
  /// multi_dof_joint_trajectory. A non-empty joint_filter keeps only the
  /// joints it names. Velocities, accelerations and efforts are filled when
  /// the waypoints have them; time_from_start is the time from the start;
  /// header.frame_id is the model frame.
  void getRobotTrajectoryMsg(moveit_msgs::msg::RobotTrajectory& trajectory,
                             const std::vector<std::string>& joint_filter = std::vector<std::string>()) const;

  /// Replaces the waypoints with the message's points: each is a copy of the
  /// reference state with the named joints set by name (the message's joint
  /// order is free). Velocities and accelerations are taken when present.
  /// Durations are the differences of time_from_start. Throws
  /// moveit::Exception (nothing changed) for an unknown joint name, an array
  /// whose length differs from joint_names, a non-finite value or a
  /// time_from_start that goes backwards.
  RobotTrajectory& setRobotTrajectoryMsg(const moveit::core::RobotState& reference_state,
                                         const trajectory_msgs::msg::JointTrajectory& trajectory);
  RobotTrajectory& setRobotTrajectoryMsg(const moveit::core::RobotState& reference_state,
                                         const moveit_msgs::msg::RobotTrajectory& trajectory);

private:
  /// The joints the trajectory covers (active joints of the group or model).
  const std::vector<const moveit::core::JointModel*>& coveredJoints() const;

  moveit::core::RobotModelConstPtr robot_model_;
  const moveit::core::JointModelGroup* group_;
  std::deque<moveit::core::RobotStatePtr> waypoints_;
  std::deque<double> duration_from_previous_;
};
}  // namespace robot_trajectory
