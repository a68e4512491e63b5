/*
 * Stores a robot motion as two parallel deques, one of shared robot states and one of the seconds
 * between each state and the one before it, with entry 0 holding the start offset. Editing methods
 * change both deques together, because queries index one by positions in the other. Time lookups
 * add up the durations, find the two neighbouring waypoints and blend between them. Message
 * conversion turns the per-segment durations into times from start, and the reverse conversion
 * takes differences to get them back. A null group means the whole model, which decides the joints
 * that unwinding and export work on.
 */
#include "moveit/robot_trajectory/robot_trajectory.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "moveit/exceptions/exceptions.h"
#include "moveit/robot_model/revolute_joint_model.h"

namespace robot_trajectory
{
namespace
{
// Gives getGroupName something with static lifetime to refer to when no group is set, since it
// returns a reference.
const std::string EMPTY_NAME;

// Splits seconds into whole seconds and nanoseconds. Flooring keeps the nanosecond part
// non-negative, as its unsigned field needs: -0.25 becomes sec -1 and nanosec 750000000, which
// fromDurationMsg turns back into -0.25. The input must be finite and fit the 32-bit seconds
// field.
builtin_interfaces::msg::Duration toDurationMsg(double seconds)
{
  builtin_interfaces::msg::Duration d;
  double whole = std::floor(seconds);
  auto nanos = static_cast<long long>(std::llround((seconds - whole) * 1e9));
  // Rounding can reach a full second, so carry it over: 1.9999999996 floors to 1 with 999999999.6
  // ns, which rounds to 1000000000 and ends up as 2 s and 0 ns.
  if (nanos >= 1000000000LL)
  {
    whole += 1.0;
    nanos -= 1000000000LL;
  }
  d.sec = static_cast<int32_t>(whole);
  d.nanosec = static_cast<uint32_t>(nanos);
  return d;
}

double fromDurationMsg(const builtin_interfaces::msg::Duration& d)
{
  return static_cast<double>(d.sec) + static_cast<double>(d.nanosec) * 1e-9;
}

// Wraps an angle difference into [-pi, pi].
double wrapAngle(double a)
{
  a = std::remainder(a, 2.0 * M_PI);
  return a;
}

// Tells whether a joint can turn without limit, so that angles a full turn apart are the same
// pose. The type test has to come first, because the static_cast is valid only for a revolute
// joint.
bool isContinuous(const moveit::core::JointModel* joint)
{
  if (joint->getType() != moveit::core::JointModel::REVOLUTE)
    return false;
  return static_cast<const moveit::core::RevoluteJointModel*>(joint)->isContinuous();
}

// An empty vector counts as finite, so optional message fields that were left out pass this check.
bool allFinite(const std::vector<double>& v)
{
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

Eigen::Isometry3d toIsometry(const geometry_msgs::msg::Transform& t)
{
  // Eigen's constructor takes w first, while the message lists its fields as x, y, z, w.
  Eigen::Quaterniond q(t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z);
  // A quaternion of near-zero length has no direction to normalize, so it is rejected instead of
  // being divided by its length. Other lengths are scaled to 1, which makes the linear part a
  // proper rotation.
  if (q.norm() < 1e-12)
    throw moveit::Exception("setRobotTrajectoryMsg: multi-DOF transform with a zero quaternion");
  q.normalize();
  Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
  iso.linear() = q.toRotationMatrix();
  iso.translation() = Eigen::Vector3d(t.translation.x, t.translation.y, t.translation.z);
  return iso;
}

geometry_msgs::msg::Transform toTransformMsg(const Eigen::Isometry3d& iso)
{
  geometry_msgs::msg::Transform t;
  t.translation.x = iso.translation().x();
  t.translation.y = iso.translation().y();
  t.translation.z = iso.translation().z();
  const Eigen::Quaterniond q(iso.linear());
  t.rotation.w = q.w();
  t.rotation.x = q.x();
  t.rotation.y = q.y();
  t.rotation.z = q.z();
  return t;
}
}  // namespace

// A null group_ stands for the whole robot. The other two model constructors delegate here, so the
// null check has run before their bodies use the model.
RobotTrajectory::RobotTrajectory(const moveit::core::RobotModelConstPtr& robot_model)
  : robot_model_(robot_model), group_(nullptr)
{
  if (!robot_model_)
    throw moveit::Exception("RobotTrajectory needs a robot model");
}

RobotTrajectory::RobotTrajectory(const moveit::core::RobotModelConstPtr& robot_model, const std::string& group)
  : RobotTrajectory(robot_model)
{
  setGroupName(group);
}

RobotTrajectory::RobotTrajectory(const moveit::core::RobotModelConstPtr& robot_model,
                                 const moveit::core::JointModelGroup* group)
  : RobotTrajectory(robot_model)
{
  // The pointer is stored without checking that it belongs to robot_model, so the caller must pass
  // a group of the same model. Null is accepted and selects the whole robot.
  group_ = group;
}

// The default member copies duplicate only the pointers, so a shallow copy shares its states with
// the source, and an in-place edit such as reverse or unwind shows up in both. With deepcopy each
// pointer is replaced by a fresh copy of its state. The durations are separate in both cases.
RobotTrajectory::RobotTrajectory(const RobotTrajectory& other, bool deepcopy)
  : robot_model_(other.robot_model_)
  , group_(other.group_)
  , waypoints_(other.waypoints_)
  , duration_from_previous_(other.duration_from_previous_)
{
  if (deepcopy)
    for (auto& w : waypoints_)
      w = std::make_shared<moveit::core::RobotState>(*w);
}

const std::string& RobotTrajectory::getGroupName() const
{
  return group_ ? group_->getName() : EMPTY_NAME;
}

// An empty name selects the whole robot. An unknown name throws before group_ is touched, so the
// old group stays in force.
RobotTrajectory& RobotTrajectory::setGroupName(const std::string& group_name)
{
  if (group_name.empty())
  {
    group_ = nullptr;
    return *this;
  }
  if (!robot_model_->hasJointModelGroup(group_name))
    throw moveit::Exception("RobotTrajectory: group '" + group_name + "' is not in model '" +
                            robot_model_->getName() + "'");
  group_ = robot_model_->getJointModelGroup(group_name);
  return *this;
}

// Joints that unwind and getRobotTrajectoryMsg work on. Active joints leave out fixed and mimic
// joints, whose values carry no information of their own.
const std::vector<const moveit::core::JointModel*>& RobotTrajectory::coveredJoints() const
{
  return group_ ? group_->getActiveJointModels() : robot_model_->getActiveJointModels();
}

// An index past the end gives 0 instead of throwing; the matching setter ignores such an index.
double RobotTrajectory::getWayPointDurationFromPrevious(std::size_t index) const
{
  return index < duration_from_previous_.size() ? duration_from_previous_[index] : 0.0;
}

double RobotTrajectory::getWayPointDurationFromStart(std::size_t index) const
{
  if (duration_from_previous_.empty())
    return 0.0;
  // An index past the end is clamped to the last waypoint, which makes the result the total
  // duration. The early return above keeps size() - 1 from wrapping round on an empty deque.
  index = std::min(index, duration_from_previous_.size() - 1);
  double t = 0.0;
  for (std::size_t i = 0; i <= index; ++i)
    t += duration_from_previous_[i];
  return t;
}

RobotTrajectory& RobotTrajectory::setWayPointDurationFromPrevious(std::size_t index, double value)
{
  if (index < duration_from_previous_.size())
    duration_from_previous_[index] = value;
  return *this;
}

// The sum includes the start offset in entry 0, not just the segments between waypoints.
double RobotTrajectory::getDuration() const
{
  double t = 0.0;
  for (double d : duration_from_previous_)
    t += d;
  return t;
}

double RobotTrajectory::getAverageSegmentDuration() const
{
  if (waypoints_.empty())
    return 0.0;
  if (waypoints_.size() == 1)
    return getDuration();
  // n waypoints have n - 1 segments, so the start offset is taken out first. Durations 0.5, 1 and
  // 2 give (3.5 - 0.5) / 2 = 1.5. A single waypoint has no segment, which is why it returned above
  // before this division by zero.
  return (getDuration() - duration_from_previous_.front()) / static_cast<double>(waypoints_.size() - 1);
}

RobotTrajectory& RobotTrajectory::addSuffixWayPoint(const moveit::core::RobotState& state, double dt)
{
  // Copies the state, so later changes to the caller's object don't reach the trajectory. The
  // pointer overload stores the caller's own object instead and shares it.
  return addSuffixWayPoint(std::make_shared<moveit::core::RobotState>(state), dt);
}

RobotTrajectory& RobotTrajectory::addSuffixWayPoint(const moveit::core::RobotStatePtr& state, double dt)
{
  if (!state)
    throw moveit::Exception("RobotTrajectory: null waypoint");
  // Refreshes the cached transforms in the caller's own object. The null check comes before both
  // pushes, so a rejected waypoint leaves the deques at equal length.
  state->update();
  waypoints_.push_back(state);
  duration_from_previous_.push_back(dt);
  return *this;
}

RobotTrajectory& RobotTrajectory::addPrefixWayPoint(const moveit::core::RobotState& state, double dt)
{
  return addPrefixWayPoint(std::make_shared<moveit::core::RobotState>(state), dt);
}

RobotTrajectory& RobotTrajectory::addPrefixWayPoint(const moveit::core::RobotStatePtr& state, double dt)
{
  if (!state)
    throw moveit::Exception("RobotTrajectory: null waypoint");
  state->update();
  waypoints_.push_front(state);
  // The old start offset now becomes the segment time from the new first waypoint to the old one.
  // Call setWayPointDurationFromPrevious on index 1 if that time should differ.
  duration_from_previous_.push_front(dt);
  return *this;
}

RobotTrajectory& RobotTrajectory::insertWayPoint(std::size_t index, const moveit::core::RobotState& state, double dt)
{
  return insertWayPoint(index, std::make_shared<moveit::core::RobotState>(state), dt);
}

RobotTrajectory& RobotTrajectory::insertWayPoint(std::size_t index, const moveit::core::RobotStatePtr& state,
                                                 double dt)
{
  if (!state)
    throw moveit::Exception("RobotTrajectory: null waypoint");
  // An index equal to the size is allowed and appends.
  if (index > waypoints_.size())
    throw std::out_of_range("RobotTrajectory::insertWayPoint: index " + std::to_string(index) + " past " +
                            std::to_string(waypoints_.size()) + " waypoints");
  state->update();
  waypoints_.insert(waypoints_.begin() + static_cast<std::ptrdiff_t>(index), state);
  // dt is the time leading to the new waypoint. The duration of the waypoint after it is kept, so
  // everything later moves back by dt: inserting at 1 with dt 0.5 turns 0, 1, 1 into 0, 0.5, 1, 1
  // and the total from 2 into 2.5.
  duration_from_previous_.insert(duration_from_previous_.begin() + static_cast<std::ptrdiff_t>(index), dt);
  return *this;
}

RobotTrajectory& RobotTrajectory::append(const RobotTrajectory& source, double dt, std::size_t start_index,
                                         std::size_t end_index)
{
  // end_index is exclusive and clamped to the source size, so a large value means up to the end.
  // An empty or inverted range adds nothing.
  end_index = std::min(end_index, source.waypoints_.size());
  if (start_index >= end_index)
    return *this;
  for (std::size_t i = start_index; i < end_index; ++i)
  {
    // The states are deep-copied, so the two trajectories stay independent of each other.
    waypoints_.push_back(std::make_shared<moveit::core::RobotState>(*source.waypoints_[i]));
    // The first appended waypoint takes dt, the gap after the present last waypoint, because its
    // own duration refers to a predecessor that may not be copied.
    duration_from_previous_.push_back(i == start_index ? dt : source.duration_from_previous_[i]);
  }
  return *this;
}

RobotTrajectory& RobotTrajectory::swap(RobotTrajectory& other)
{
  // Model and group change hands along with the waypoints, as the states and the group pointer are
  // only meaningful for their own model. No state is copied.
  std::swap(robot_model_, other.robot_model_);
  std::swap(group_, other.group_);
  waypoints_.swap(other.waypoints_);
  duration_from_previous_.swap(other.duration_from_previous_);
  return *this;
}

// Drops waypoints and durations but keeps the model and group, so the object can be filled again.
RobotTrajectory& RobotTrajectory::clear()
{
  waypoints_.clear();
  duration_from_previous_.clear();
  return *this;
}

RobotTrajectory& RobotTrajectory::reverse()
{
  if (waypoints_.empty())
    return *this;
  std::reverse(waypoints_.begin(), waypoints_.end());
  // Segment k of the reversed motion is segment n-k of the original; the
  // first waypoint keeps the original start offset.
  const double start_offset = duration_from_previous_.front();
  // Durations 0.5, 1, 2 become 2, 1, 0.5; dropping the last entry and putting the offset in front
  // gives 0.5, 2, 1, with the total unchanged.
  std::reverse(duration_from_previous_.begin(), duration_from_previous_.end());
  duration_from_previous_.pop_back();
  duration_from_previous_.push_front(start_offset);
  for (auto& w : waypoints_)
  {
    if (!w->hasVelocities())
      continue;
    // Running time backwards flips the sign of velocities. Accelerations are second derivatives,
    // so the sign cancels and they are left alone.
    double* v = w->getVariableVelocities();
    for (std::size_t i = 0; i < w->getVariableCount(); ++i)
      v[i] = -v[i];
  }
  return *this;
}

RobotTrajectory& RobotTrajectory::unwind()
{
  if (waypoints_.empty())
    return *this;
  // Using the first waypoint as its own reference leaves its angles where they are, and only the
  // later ones move.
  return unwind(*waypoints_.front());
}

// Shifts continuous joints by whole turns so that consecutive waypoints never jump by more than
// half a turn. The first waypoint is brought within pi of the given state, and each later one is
// placed relative to the one before it.
RobotTrajectory& RobotTrajectory::unwind(const moveit::core::RobotState& state)
{
  if (waypoints_.empty())
    return *this;
  for (const moveit::core::JointModel* joint : coveredJoints())
  {
    if (!isContinuous(joint))
      continue;
    const int index = joint->getFirstVariableIndex();
    // The raw angle is kept apart from the unwound one, since the step between waypoints is
    // measured on the original values while the sum runs on the shifted ones.
    double previous_raw = waypoints_.front()->getVariablePosition(index);
    const double reference = state.getVariablePosition(index);
    double previous = reference + wrapAngle(previous_raw - reference);
    waypoints_.front()->setJointPositions(joint, &previous);
    for (std::size_t i = 1; i < waypoints_.size(); ++i)
    {
      const double raw = waypoints_[i]->getVariablePosition(index);
      // Adds the shortest step to the running angle. Raw angles 3.0 then -3.0 differ by -6.0,
      // which wraps to about 0.283, so the second becomes about 3.283 instead of turning almost a
      // full circle back.
      double value = previous + wrapAngle(raw - previous_raw);
      waypoints_[i]->setJointPositions(joint, &value);
      previous_raw = raw;
      previous = value;
    }
  }
  // Done once after all joints are written, so that each state's transforms are recomputed for its
  // final angles.
  for (auto& w : waypoints_)
    w->update();
  return *this;
}

// Finds the two waypoints around a time and the fraction between them. With durations 0, 1, 2 a
// request of 2.0 passes the segment ending at 1 and falls in the one ending at 3, giving before 1,
// after 2 and blend (2 - 1) / 2 = 0.5. An empty trajectory also gives indices 0, so callers must
// check for that themselves.
void RobotTrajectory::findWayPointIndicesForDurationAfterStart(double duration, int& before, int& after,
                                                               double& blend) const
{
  if (waypoints_.empty() || duration < 0.0)
  {
    before = 0;
    after = 0;
    blend = 0.0;
    return;
  }
  const int count = static_cast<int>(waypoints_.size());
  double elapsed = duration_from_previous_.front();
  // Times up to the start offset hold the first waypoint, as there is no earlier state to blend
  // from.
  if (duration <= elapsed)
  {
    before = 0;
    after = 0;
    blend = 0.0;
    return;
  }
  for (int i = 1; i < count; ++i)
  {
    const double next = elapsed + duration_from_previous_[i];
    // The strict comparison puts a time exactly on a waypoint into the segment that begins there,
    // with blend 0. It also steps over zero-length segments.
    if (duration < next)
    {
      before = i - 1;
      after = i;
      const double d = duration_from_previous_[i];
      blend = d > 0.0 ? std::clamp((duration - elapsed) / d, 0.0, 1.0) : 1.0;
      return;
    }
    elapsed = next;
  }
  // Past the end, the last waypoint is held.
  before = count - 1;
  after = count - 1;
  blend = 1.0;
}

bool RobotTrajectory::getStateAtDurationFromStart(double request_duration,
                                                  moveit::core::RobotStatePtr& output_state) const
{
  // Must come before the lookup, whose index 0 for an empty trajectory would refer to no waypoint.
  if (waypoints_.empty())
    return false;
  int before = 0;
  int after = 0;
  double blend = 0.0;
  findWayPointIndicesForDurationAfterStart(request_duration, before, after, blend);
  const moveit::core::RobotState& a = *waypoints_[before];
  const moveit::core::RobotState& b = *waypoints_[after];
  // A state passed in by the caller is reused; one is allocated only when the pointer is null.
  if (!output_state)
    output_state = std::make_shared<moveit::core::RobotState>(a);
  a.interpolate(b, blend, *output_state);
  const std::size_t n = a.getVariableCount();
  // Velocities are blended linearly, and only if both neighbours have them, since otherwise one
  // end of the blend would be undefined. Accelerations follow the same rule.
  if (a.hasVelocities() && b.hasVelocities())
  {
    double* v = output_state->getVariableVelocities();
    for (std::size_t i = 0; i < n; ++i)
      v[i] = a.getVariableVelocities()[i] + blend * (b.getVariableVelocities()[i] - a.getVariableVelocities()[i]);
  }
  if (a.hasAccelerations() && b.hasAccelerations())
  {
    double* acc = output_state->getVariableAccelerations();
    for (std::size_t i = 0; i < n; ++i)
      acc[i] = a.getVariableAccelerations()[i] +
               blend * (b.getVariableAccelerations()[i] - a.getVariableAccelerations()[i]);
  }
  output_state->update();
  return true;
}

void RobotTrajectory::getRobotTrajectoryMsg(moveit_msgs::msg::RobotTrajectory& trajectory,
                                            const std::vector<std::string>& joint_filter) const
{
  // Starts from an empty message, so nothing from the caller's earlier contents survives.
  trajectory = moveit_msgs::msg::RobotTrajectory();
  std::vector<const moveit::core::JointModel*> onedof;
  std::vector<const moveit::core::JointModel*> mdof;
  for (const moveit::core::JointModel* joint : coveredJoints())
  {
    // An empty filter lets all covered joints through. Filter names that match no covered joint
    // are ignored.
    if (!joint_filter.empty() &&
        std::find(joint_filter.begin(), joint_filter.end(), joint->getName()) == joint_filter.end())
      continue;
    // Single-variable joints go into the joint section and larger ones into the multi-DOF section.
    // Names are pushed in the same order as the joints, which is the order the point values follow
    // below.
    if (joint->getVariableCount() == 1)
    {
      onedof.push_back(joint);
      trajectory.joint_trajectory.joint_names.push_back(joint->getName());
    }
    else if (joint->getVariableCount() > 1)
    {
      mdof.push_back(joint);
      trajectory.multi_dof_joint_trajectory.joint_names.push_back(joint->getName());
    }
  }
  trajectory.joint_trajectory.header.frame_id = robot_model_->getModelFrame();
  trajectory.multi_dof_joint_trajectory.header.frame_id = robot_model_->getModelFrame();
  // A section with no joints gets no points; otherwise both sections have one point per waypoint
  // and can share the index i.
  if (!onedof.empty())
    trajectory.joint_trajectory.points.resize(waypoints_.size());
  if (!mdof.empty())
    trajectory.multi_dof_joint_trajectory.points.resize(waypoints_.size());

  double t = 0.0;
  for (std::size_t i = 0; i < waypoints_.size(); ++i)
  {
    // Messages carry time from the start, so the durations are accumulated. The first point is
    // stamped with the start offset, not necessarily 0.
    t += duration_from_previous_[i];
    const moveit::core::RobotState& w = *waypoints_[i];
    if (!onedof.empty())
    {
      trajectory_msgs::msg::JointTrajectoryPoint& p = trajectory.joint_trajectory.points[i];
      for (const moveit::core::JointModel* joint : onedof)
      {
        const int index = joint->getFirstVariableIndex();
        p.positions.push_back(w.getVariablePosition(index));
        // Optional fields are filled per waypoint. A field is either empty or as long as
        // joint_names, the same shape that setRobotTrajectoryMsg checks for.
        if (w.hasVelocities())
          p.velocities.push_back(w.getVariableVelocity(index));
        if (w.hasAccelerations())
          p.accelerations.push_back(w.getVariableAcceleration(index));
        if (w.hasEffort())
          p.effort.push_back(w.getVariableEffort(index));
      }
      p.time_from_start = toDurationMsg(t);
    }
    if (!mdof.empty())
    {
      trajectory_msgs::msg::MultiDOFJointTrajectoryPoint& p = trajectory.multi_dof_joint_trajectory.points[i];
      for (const moveit::core::JointModel* joint : mdof)
      {
        Eigen::Isometry3d transform;
        // The joint's variables are exported as a single transform, so the layout of those
        // variables doesn't matter to the reader of the message.
        joint->computeTransform(w.getJointPositions(joint), transform);
        p.transforms.push_back(toTransformMsg(transform));
      }
      p.time_from_start = toDurationMsg(t);
    }
  }
}

RobotTrajectory& RobotTrajectory::setRobotTrajectoryMsg(const moveit::core::RobotState& reference_state,
                                                        const trajectory_msgs::msg::JointTrajectory& trajectory)
{
  moveit_msgs::msg::RobotTrajectory msg;
  msg.joint_trajectory = trajectory;
  return setRobotTrajectoryMsg(reference_state, msg);
}

RobotTrajectory& RobotTrajectory::setRobotTrajectoryMsg(const moveit::core::RobotState& reference_state,
                                                        const moveit_msgs::msg::RobotTrajectory& trajectory)
{
  // The variable indices found below come from robot_model_ but are applied to copies of
  // reference_state, so both must have the same layout. Name and variable count are compared
  // rather than pointers, which lets a separately loaded instance of the same model through.
  if (reference_state.getRobotModel()->getName() != robot_model_->getName() ||
      reference_state.getVariableCount() != robot_model_->getVariableCount())
    throw moveit::Exception("setRobotTrajectoryMsg: the reference state belongs to another robot model");

  const auto& jt = trajectory.joint_trajectory;
  const auto& mt = trajectory.multi_dof_joint_trajectory;
  const std::string prefix = "setRobotTrajectoryMsg: ";

  // Resolve and check everything first, so that a bad message leaves the trajectory as it was.
  std::vector<int> indices;
  for (const std::string& name : jt.joint_names)
  {
    if (!robot_model_->hasVariable(name))
      throw moveit::Exception(prefix + "joint '" + name + "' is not in model '" + robot_model_->getName() + "'");
    // These names are looked up as variables, one index per name, whereas multi-DOF names are
    // looked up as joints because one joint spans several variables.
    indices.push_back(robot_model_->getVariableIndex(name));
  }
  std::vector<const moveit::core::JointModel*> mdof;
  for (const std::string& name : mt.joint_names)
  {
    if (!robot_model_->hasJointModel(name))
      throw moveit::Exception(prefix + "multi-DOF joint '" + name + "' is not in model '" +
                              robot_model_->getName() + "'");
    mdof.push_back(robot_model_->getJointModel(name));
  }
  const std::size_t joint_count = jt.joint_names.size();
  for (std::size_t i = 0; i < jt.points.size(); ++i)
  {
    const auto& p = jt.points[i];
    const std::string where = "point " + std::to_string(i) + ": ";
    // Positions are required for each named joint, while velocities, accelerations and effort may
    // be empty. A partial vector is refused because its values couldn't be matched to names.
    if (p.positions.size() != joint_count)
      throw moveit::Exception(prefix + where + std::to_string(p.positions.size()) + " positions for " +
                              std::to_string(joint_count) + " joints");
    if (!p.velocities.empty() && p.velocities.size() != joint_count)
      throw moveit::Exception(prefix + where + std::to_string(p.velocities.size()) + " velocities for " +
                              std::to_string(joint_count) + " joints");
    if (!p.accelerations.empty() && p.accelerations.size() != joint_count)
      throw moveit::Exception(prefix + where + std::to_string(p.accelerations.size()) + " accelerations for " +
                              std::to_string(joint_count) + " joints");
    if (!p.effort.empty() && p.effort.size() != joint_count)
      throw moveit::Exception(prefix + where + std::to_string(p.effort.size()) + " efforts for " +
                              std::to_string(joint_count) + " joints");
    if (!allFinite(p.positions) || !allFinite(p.velocities) || !allFinite(p.accelerations) || !allFinite(p.effort))
      throw moveit::Exception(prefix + where + "non-finite value");
  }
  for (std::size_t i = 0; i < mt.points.size(); ++i)
    if (mt.points[i].transforms.size() != mdof.size())
      throw moveit::Exception(prefix + "multi-DOF point " + std::to_string(i) + ": " +
                              std::to_string(mt.points[i].transforms.size()) + " transforms for " +
                              std::to_string(mdof.size()) + " joints");

  // The sections are merged point by point, by index, and the longer one sets the number of
  // waypoints.
  const std::size_t count = std::max(jt.points.size(), mt.points.size());
  // Built in local deques, because a bad quaternion or time can still throw in the loop below.
  std::deque<moveit::core::RobotStatePtr> waypoints;
  std::deque<double> durations;
  double last_time = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    // Each waypoint starts as a copy of the reference state, so joints the message doesn't name
    // keep their reference values.
    auto state = std::make_shared<moveit::core::RobotState>(reference_state);
    double time = last_time;
    if (i < jt.points.size())
    {
      const auto& p = jt.points[i];
      for (std::size_t j = 0; j < joint_count; ++j)
        state->setVariablePosition(indices[j], p.positions[j]);
      if (!p.velocities.empty())
        for (std::size_t j = 0; j < joint_count; ++j)
          state->setVariableVelocity(indices[j], p.velocities[j]);
      if (!p.accelerations.empty())
        for (std::size_t j = 0; j < joint_count; ++j)
          state->setVariableAcceleration(indices[j], p.accelerations[j]);
      if (!p.effort.empty())
        for (std::size_t j = 0; j < joint_count; ++j)
          state->setVariableEffort(indices[j], p.effort[j]);
      time = fromDurationMsg(p.time_from_start);
    }
    if (i < mt.points.size())
    {
      const auto& p = mt.points[i];
      for (std::size_t j = 0; j < mdof.size(); ++j)
        state->setJointPositions(mdof[j], toIsometry(p.transforms[j]));
      // The joint section's time wins where both sections have a point; the multi-DOF time is used
      // only once the joint points have run out.
      if (i >= jt.points.size())
        time = fromDurationMsg(p.time_from_start);
    }
    // Mimic joints follow their leaders whatever order the names came in.
    robot_model_->updateMimicJoints(state->getVariablePositions());
    // Equal times are allowed and give a zero-length segment. As last_time starts at 0, a negative
    // time on the first point is refused too.
    if (!std::isfinite(time) || time < last_time)
      throw moveit::Exception(prefix + "point " + std::to_string(i) + ": time_from_start " + std::to_string(time) +
                              " s goes back from " + std::to_string(last_time) + " s");
    state->update();
    waypoints.push_back(state);
    // Turns times from start back into durations: 0.5 and 1.2 are stored as 0.5 and about 0.7, so
    // the first time becomes the start offset.
    durations.push_back(time - last_time);
    last_time = time;
  }
  // The members are replaced only here, after the last step that can reject the message. The old
  // contents go to the locals and are released on return.
  waypoints_.swap(waypoints);
  duration_from_previous_.swap(durations);
  return *this;
}
}  // namespace robot_trajectory
