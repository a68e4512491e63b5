#include "trajectory_timing_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <moveit/exceptions/exceptions.h>
#include <moveit/robot_model/revolute_joint_model.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include "zek/trajectory_timing_detail.hpp"

namespace qor_robot
{
namespace timing_detail
{
double rotationAngle(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
  return rotationAngleInline(a, b);
}

std::vector<std::size_t> groupOrderFromJointNames(const moveit::core::JointModelGroup& group,
                                                  const std::vector<std::string>& joint_names, std::string& missing)
{
  missing.clear();
  std::vector<std::size_t> order;
  order.reserve(group.getVariableNames().size());
  for (const std::string& variable : group.getVariableNames())
  {
    const auto it = std::find(joint_names.begin(), joint_names.end(), variable);
    if (it == joint_names.end())
    {
      missing = variable;
      return {};
    }
    order.push_back(static_cast<std::size_t>(it - joint_names.begin()));
  }
  return order;
}

LinkPoseSampler::LinkPoseSampler(const std::shared_ptr<const moveit::core::RobotModel>& model,
                                 const moveit::core::JointModelGroup* group, const RobotStateSetter& setter,
                                 const std::string& link_name, const std::vector<std::size_t>& group_order)
  : model_(model), group_(group), setter_(setter), link_name_(link_name), group_order_(group_order)
{
}

LinkPoseSampler::~LinkPoseSampler() = default;

bool LinkPoseSampler::sample(const std::vector<double>& joint_values, Eigen::Vector3d& translation,
                             Eigen::Matrix3d& rotation)
{
  resolveChain();
  ++pose_count_;
  if (direct_ && sampleDirect(joint_values))
  {
    translation = pose_.translation();
    rotation = pose_.linear();
    return true;
  }
  if (setter_)
  {
    // A fresh default state per sample: the setter may write any variable.
    state_ = std::make_unique<moveit::core::RobotState>(model_);
    if (!setter_(joint_values, *state_))
      return false;
  }
  else
  {
    if (!state_)
      state_ = std::make_unique<moveit::core::RobotState>(model_);
    if (group_order_.empty())
    {
      state_->setJointGroupPositions(group_, joint_values);
    }
    else
    {
      group_values_.resize(group_order_.size());
      for (std::size_t i = 0; i < group_order_.size(); ++i)
        group_values_[i] = joint_values[group_order_[i]];
      state_->setJointGroupPositions(group_, group_values_);
    }
  }
  // Only the link's own chain, root first, with the same products in the
  // same order as the state's own update of every link: the same pose, bit
  // for bit, without the links and attached bodies the check never reads.
  const double* positions = state_->getVariablePositions();
  Eigen::Isometry3d joint_transform;
  for (const moveit::core::LinkModel* l : chain_)
  {
    const moveit::core::JointModel* joint = l->getParentJointModel();
    joint->computeTransform(positions + std::max(joint->getFirstVariableIndex(), 0), joint_transform);
    if (!l->getParentLinkModel())
      pose_ = l->jointOriginTransformIsIdentity() ? joint_transform : l->getJointOriginTransform() * joint_transform;
    else if (joint->getType() == moveit::core::JointModel::FIXED)
      pose_ = pose_ * l->getJointOriginTransform();
    else if (l->jointOriginTransformIsIdentity())
      pose_ = pose_ * joint_transform;
    else
      pose_ = pose_ * l->getJointOriginTransform() * joint_transform;
  }
  translation = pose_.translation();
  rotation = pose_.linear();
  return true;
}

void LinkPoseSampler::resolveChain()
{
  if (!link_)
  {
    if (!model_->hasLinkModel(link_name_))
      throw moveit::Exception("Invalid link");
    link_ = model_->getLinkModel(link_name_);
    for (const moveit::core::LinkModel* l = link_; l; l = l->getParentLinkModel())
      chain_.insert(chain_.begin(), l);
  }
  if (!setter_ && !direct_checked_)
    buildDirectChain();
}

// Joint i turns everything beyond it about an axis through its own frame's
// origin, so the link moves at most by the link's distance from that origin
// per radian, and that distance is at most the sum of the origin offsets
// that follow (rotations keep lengths). The angle between two orientations
// of the chain is at most the sum of the angles its joints turned by.
const LinkPoseSampler::MotionBounds* LinkPoseSampler::motionBounds(std::size_t joint_count)
{
  resolveChain();
  if (bounds_checked_)
    return bounds_.get();
  bounds_checked_ = true;
  if (!direct_)
    return nullptr;
  auto bounds = std::make_unique<MotionBounds>();
  bounds->linear.assign(joint_count, 0.0);
  bounds->angular.assign(joint_count, 0.0);
  double beyond = 0.0;  // sum of the offsets after step i
  for (std::size_t i = steps_.size(); i-- > 0;)
  {
    const Step& step = steps_[i];
    if (step.revolute && step.from_joints)
    {
      // A joint vector shorter than the chain needs, or an axis that is not
      // a unit vector (its "rotation" would scale): no bound.
      if (step.joint_value >= joint_count || !(std::fabs(step.axis.norm() - 1.0) < 1e-12))
        return nullptr;
      bounds->linear[step.joint_value] += beyond;
      bounds->angular[step.joint_value] += 1.0;
      bounds->chain.insert(bounds->chain.begin(), step.joint_value);
    }
    beyond += step.link->getJointOriginTransform().translation().norm();
  }
  bounds->reach = beyond + root_pose_.translation().norm();
  for (double v : bounds->linear)
    if (!std::isfinite(v))
      return nullptr;
  if (!std::isfinite(bounds->reach))
    return nullptr;
  bounds_ = std::move(bounds);
  return bounds_.get();
}

bool LinkPoseSampler::jacobian(const std::vector<double>& joint_values, std::vector<Eigen::Vector3d>& linear,
                               std::vector<Eigen::Vector3d>& angular)
{
  const std::size_t joints = joint_values.size();
  if (!motionBounds(joints))
    return false;
  linear.assign(joints, Eigen::Vector3d::Zero());
  angular.assign(joints, Eigen::Vector3d::Zero());
  origins_.assign(joints, Eigen::Vector3d::Zero());
  Eigen::Isometry3d pose = root_pose_;
  for (const Step& step : steps_)
  {
    pose = pose * step.link->getJointOriginTransform();
    if (!step.revolute)
      continue;
    const double value = step.from_joints ? joint_values[step.joint_value] : step.fixed_value;
    if (!std::isfinite(value))
      return false;
    if (step.from_joints)
    {
      angular[step.joint_value] = pose.linear() * step.axis;
      origins_[step.joint_value] = pose.translation();
    }
    pose = pose * Eigen::AngleAxisd(value, step.axis);
  }
  for (std::size_t j = 0; j < joints; ++j)
    linear[j] = angular[j].cross(pose.translation() - origins_[j]);
  return true;
}

void LinkPoseSampler::buildDirectChain()
{
  direct_checked_ = true;
  direct_ = false;
  steps_.clear();
  if (!group_ || group_order_.empty() || chain_.empty())
    return;
  const std::vector<int>& group_variables = group_->getVariableIndexList();
  if (group_variables.size() != group_order_.size())
    return;
  const moveit::core::RobotState defaults(model_);
  const moveit::core::LinkModel* root = chain_.front();
  const moveit::core::JointModel* root_joint = root->getParentJointModel();
  if (!root_joint || root_joint->getType() != moveit::core::JointModel::FIXED)
    return;
  // The root's pose does not depend on any joint value.
  Eigen::Isometry3d joint_transform;
  const double unused = 0.0;
  root_joint->computeTransform(&unused, joint_transform);
  root_pose_ = root->jointOriginTransformIsIdentity() ? joint_transform : root->getJointOriginTransform() * joint_transform;
  for (std::size_t i = 1; i < chain_.size(); ++i)
  {
    const moveit::core::LinkModel* l = chain_[i];
    const moveit::core::JointModel* joint = l->getParentJointModel();
    if (!joint || joint->getMimic())
      return;
    Step step;
    step.link = l;
    const Eigen::Matrix3d origin_rotation = l->getJointOriginTransform().linear();
    step.origin_rotation_identity = origin_rotation == Eigen::Matrix3d::Identity();
    if (joint->getType() == moveit::core::JointModel::REVOLUTE)
    {
      step.revolute = true;
      step.axis = static_cast<const moveit::core::RevoluteJointModel*>(joint)->getAxis();
      for (int i = 0; i < 3; ++i)
        if (step.axis == Eigen::Vector3d::Unit(i))
          step.unit_axis = i;
      const int variable = joint->getFirstVariableIndex();
      const auto it = std::find(group_variables.begin(), group_variables.end(), variable);
      if (it != group_variables.end())
      {
        step.from_joints = true;
        step.joint_value = group_order_[static_cast<std::size_t>(it - group_variables.begin())];
      }
      else
      {
        step.fixed_value = defaults.getVariablePositions()[variable];
      }
    }
    else if (joint->getType() != moveit::core::JointModel::FIXED)
    {
      return;
    }
    steps_.push_back(step);
  }
  direct_ = true;
}

namespace
{
// pose.linear() * the rotation Eigen's AngleAxis gives for `angle` about
// unit axis i, with the terms that multiply an exact zero of the rotation
// left out: adding such a term (a zero, the values being finite) changes no
// value but for the sign of a zero result.
void rotateAboutUnitAxis(Eigen::Isometry3d& pose, int axis, double angle)
{
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  const double d = (1.0 - c) + c;  // the axis' own diagonal entry, as AngleAxis rounds it
  Eigen::Matrix3d l = pose.linear();
  auto out = pose.linear();
  // Columns u, v span the plane of the rotation (u -> v by +angle); w is the axis.
  const int u = (axis + 1) % 3;
  const int v = (axis + 2) % 3;
  for (int r = 0; r < 3; ++r)
  {
    if (axis == 1)
    {
      // About y the rotation's rows are x: (c, 0, s), z: (-s, 0, c).
      out(r, 0) = l(r, 0) * c + l(r, 2) * -s;
      out(r, 1) = l(r, 1) * d;
      out(r, 2) = l(r, 0) * s + l(r, 2) * c;
    }
    else
    {
      // About x: rows y (0, c, -s), z (0, s, c); about z: rows x (c, -s, 0), y (s, c, 0).
      out(r, u) = l(r, u) * c + l(r, v) * s;
      out(r, v) = l(r, u) * -s + l(r, v) * c;
      out(r, axis) = l(r, axis) * d;
    }
  }
}
}  // namespace

// The state's own products, term for term (see sample), with two shortcuts:
// where a joint's origin only translates, its rotation part (the identity)
// is not multiplied in, and a rotation about a coordinate axis is applied
// without its zero entries. Multiplying by 1 and adding 0 leave every value
// as it is, but for the sign of a zero, which no ratio of the link checks
// reads. Non-finite joint values take the full products, where NaN spreads
// exactly as in the state's own update.
// Flattened: the small Eigen products would otherwise stay calls, a good
// part of the cost of a pose. Inlining changes no operation or its order.
__attribute__((flatten)) bool LinkPoseSampler::sampleDirect(const std::vector<double>& joint_values)
{
  bool finite = true;
  for (const Step& step : steps_)
    if (step.revolute)
      finite = finite && std::isfinite(step.from_joints ? joint_values[step.joint_value] : step.fixed_value);
  Eigen::Isometry3d pose = root_pose_;
  for (const Step& step : steps_)
  {
    const Eigen::Isometry3d& origin = step.link->getJointOriginTransform();
    if (!step.revolute)
    {
      pose = pose * origin;
      continue;
    }
    const double value = step.from_joints ? joint_values[step.joint_value] : step.fixed_value;
    if (!finite)
    {
      const Eigen::Isometry3d joint_transform(Eigen::AngleAxisd(value, step.axis));
      if (step.link->jointOriginTransformIsIdentity())
        pose = pose * joint_transform;
      else
        pose = pose * origin * joint_transform;
      continue;
    }
    if (step.link->jointOriginTransformIsIdentity())
    {
    }
    else if (step.origin_rotation_identity)
    {
      pose.translation() = (pose.linear() * origin.translation() + pose.translation()).eval();
    }
    else
    {
      pose = pose * origin;
    }
    if (step.unit_axis >= 0)
      rotateAboutUnitAxis(pose, step.unit_axis, value);
    else
      pose.linear() = (pose.linear() * Eigen::AngleAxisd(value, step.axis).toRotationMatrix()).eval();
  }
  pose_ = pose;
  return true;
}

void writeTimeFromStart(double t, builtin_interfaces::msg::Duration& out)
{
  if (!std::isfinite(t) || t < 0.0)
    t = 0.0;
  // The seconds field is int32; a longer motion cannot be expressed, so it saturates.
  const double max_sec = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (t >= max_sec + 1.0)
  {
    out.sec = std::numeric_limits<std::int32_t>::max();
    out.nanosec = 999999999u;
    return;
  }
  const double whole = std::floor(t);
  out.sec = static_cast<std::int32_t>(whole);
  double nanos = (t - whole) * 1e9;
  nanos = std::min(std::max(nanos, 0.0), 999999999.0);
  out.nanosec = static_cast<std::uint32_t>(nanos);
}

void jointLimitsFromModel(const moveit::core::RobotModel& model, const std::string& joint_name, double& velocity,
                          double& acceleration)
{
  const int index = model.getVariableIndex(joint_name);
  const moveit::core::JointModel* joint = model.getJointOfVariable(index);
  const moveit::core::VariableBounds& bounds = joint->getVariableBounds(joint_name);
  velocity = bounds.velocity_bounded_ ? std::max(std::fabs(bounds.min_velocity_), std::fabs(bounds.max_velocity_)) : 1.0;
  acceleration = bounds.acceleration_bounded_ ?
                     std::max(std::fabs(bounds.min_acceleration_), std::fabs(bounds.max_acceleration_)) :
                     1.0;
}

void rawJointLimits(const moveit::core::RobotModel& model, const std::vector<std::string>& joint_names,
                    std::vector<double>& given, std::vector<double>& velocity, std::vector<double>& acceleration)
{
  const bool explicit_acceleration = given.size() == joint_names.size();
  velocity.assign(joint_names.size(), 1.0);
  acceleration.assign(joint_names.size(), 1.0);
  for (std::size_t j = 0; j < joint_names.size(); ++j)
  {
    const int index = model.getVariableIndex(joint_names[j]);
    const moveit::core::VariableBounds& bounds = model.getJointOfVariable(index)->getVariableBounds(joint_names[j]);
    jointLimitsFromModel(model, joint_names[j], velocity[j], acceleration[j]);
    if (!explicit_acceleration)
      continue;
    if (bounds.acceleration_bounded_)
    {
      // Above the arm's own limit a caller's value would licence more than
      // the arm may do.
      if (!(given[j] <= acceleration[j]))
        given[j] = std::isnan(given[j]) ? given[j] : acceleration[j];
    }
    else if (std::isfinite(given[j]) && given[j] > 0.0)
    {
      acceleration[j] = given[j];
    }
  }
}

namespace
{
// Roots of c0 + c1 t + c2 t^2 strictly inside (0, T), ascending.
void quadraticRootsInside(double c0, double c1, double c2, double T, std::vector<double>& roots)
{
  roots.clear();
  const double scale = std::fabs(c0) + std::fabs(c1) * T + std::fabs(c2) * T * T;
  if (!(scale > 0.0))
    return;
  if (std::fabs(c2) * T * T <= 1e-12 * scale)
  {
    if (std::fabs(c1) * T > 1e-12 * scale)
      roots.push_back(-c0 / c1);
  }
  else
  {
    const double disc = c1 * c1 - 4.0 * c2 * c0;
    if (disc >= 0.0)
    {
      const double q = -0.5 * (c1 + std::copysign(std::sqrt(disc), c1));
      roots.push_back(q / c2);
      if (q != 0.0)
        roots.push_back(c0 / q);
    }
  }
  roots.erase(std::remove_if(roots.begin(), roots.end(), [T](double t) { return !(t > 0.0 && t < T); }),
              roots.end());
  std::sort(roots.begin(), roots.end());
}

// The roots of f inside each piece [edges[i], edges[i+1]] on which f is
// monotone (one at most per piece), ascending.
template <typename F>
void monotoneRoots(const F& f, const std::vector<double>& edges, double T, std::vector<double>& roots)
{
  roots.clear();
  for (std::size_t i = 0; i + 1 < edges.size(); ++i)
  {
    double lo = edges[i], hi = edges[i + 1];
    double flo = f(lo);
    if (!((flo < 0.0) != (f(hi) < 0.0)))
      continue;
    for (int k = 0; k < 60 && hi - lo > 1e-15 * T; ++k)
    {
      const double mid = 0.5 * (lo + hi);
      const double fm = f(mid);
      if ((fm < 0.0) == (flo < 0.0))
      {
        lo = mid;
        flo = fm;
      }
      else
      {
        hi = mid;
      }
    }
    roots.push_back(0.5 * (lo + hi));
  }
}

// 0, the given inner points, T.
std::vector<double> withEnds(const std::vector<double>& inner, double T)
{
  std::vector<double> edges{0.0};
  edges.insert(edges.end(), inner.begin(), inner.end());
  edges.push_back(T);
  return edges;
}

double velocityAt(const double* c, double t)
{
  return c[1] + t * (2.0 * c[2] + t * (3.0 * c[3] + t * (4.0 * c[4] + t * 5.0 * c[5])));
}
double accelerationAt(const double* c, double t)
{
  return 2.0 * c[2] + t * (6.0 * c[3] + t * (12.0 * c[4] + t * 20.0 * c[5]));
}

// The roots of the acceleration inside (0, T): the acceleration is monotone
// between the jerk's roots, so each piece holds at most one.
std::vector<double> accelerationRoots(const double* c, double T)
{
  std::vector<double> jerk_roots, roots;
  quadraticRootsInside(6.0 * c[3], 24.0 * c[4], 60.0 * c[5], T, jerk_roots);
  monotoneRoots([c](double t) { return accelerationAt(c, t); }, withEnds(jerk_roots, T), T, roots);
  return roots;
}

// The largest |velocity| and |acceleration| of the quintic with coefficients
// c[0..5] over [0, T]: at the ends, where the jerk vanishes (acceleration)
// and where the acceleration vanishes (velocity).
void quinticPeaks(const double* c, double T, double& velocity, double& acceleration)
{
  std::vector<double> jerk_roots;
  quadraticRootsInside(6.0 * c[3], 24.0 * c[4], 60.0 * c[5], T, jerk_roots);
  acceleration = 0.0;
  for (const double t : withEnds(jerk_roots, T))
    acceleration = std::max(acceleration, std::fabs(accelerationAt(c, t)));
  velocity = 0.0;
  for (const double t : withEnds(accelerationRoots(c, T), T))
    velocity = std::max(velocity, std::fabs(velocityAt(c, t)));
}
}  // namespace

void playedCoefficients(const trajectory_msgs::msg::JointTrajectoryPoint& p0,
                        const trajectory_msgs::msg::JointTrajectoryPoint& p1, std::size_t j, double T, double* c)
{
  const auto at = [](const std::vector<double>& values, std::size_t i) { return i < values.size() ? values[i] : 0.0; };
  const bool quintic = j < p0.accelerations.size() && j < p1.accelerations.size();
  const double d = p1.positions[j] - p0.positions[j];
  const double v0 = at(p0.velocities, j), v1 = at(p1.velocities, j);
  const double a0 = quintic ? p0.accelerations[j] : 0.0, a1 = quintic ? p1.accelerations[j] : 0.0;
  c[0] = p0.positions[j];
  c[1] = v0;
  c[2] = 0.5 * a0;
  c[3] = c[4] = c[5] = 0.0;
  if (quintic)
  {
    c[3] = (20.0 * d - (8.0 * v1 + 12.0 * v0) * T - (3.0 * a0 - a1) * T * T) / (2.0 * T * T * T);
    c[4] = (-30.0 * d + (14.0 * v1 + 16.0 * v0) * T + (3.0 * a0 - 2.0 * a1) * T * T) / (2.0 * T * T * T * T);
    c[5] = (12.0 * d - 6.0 * (v1 + v0) * T + (a1 - a0) * T * T) / (2.0 * T * T * T * T * T);
  }
  else
  {
    c[2] = (3.0 * d - (2.0 * v0 + v1) * T) / (T * T);
    c[3] = (-2.0 * d + (v0 + v1) * T) / (T * T * T);
  }
}

void playedPositionRange(const double* c, double T, double& lowest, double& highest)
{
  const auto position = [c](double t) {
    return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
  };
  std::vector<double> roots;
  monotoneRoots([c](double t) { return velocityAt(c, t); }, withEnds(accelerationRoots(c, T), T), T, roots);
  lowest = highest = position(0.0);
  for (const double t : withEnds(roots, T))
  {
    const double q = position(t);
    lowest = std::min(lowest, q);
    highest = std::max(highest, q);
  }
}

void playedPeaks(const double* c, double T, double& velocity, double& acceleration)
{
  quinticPeaks(c, T, velocity, acceleration);
}

double stretchIntoLimits(trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end,
                         std::vector<double>& durations, const std::vector<double>& velocity,
                         const std::vector<double>& acceleration)
{
  const std::size_t joints = trajectory.joint_names.size();
  if (end > trajectory.points.size() || end < begin + 2 || durations.size() != end - begin - 1 ||
      velocity.size() != joints || acceleration.size() != joints)
    return 1.0;
  double velocity_ratio = 0.0, acceleration_ratio = 0.0;
  for (std::size_t k = begin; k + 1 < end; ++k)
  {
    const auto& p0 = trajectory.points[k];
    const auto& p1 = trajectory.points[k + 1];
    const double T = durations[k - begin];
    if (!(T > 0.0))
      continue;
    for (std::size_t j = 0; j < joints; ++j)
    {
      double c[6];
      playedCoefficients(p0, p1, j, T, c);
      double peak_velocity = 0.0, peak_acceleration = 0.0;
      quinticPeaks(c, T, peak_velocity, peak_acceleration);
      velocity_ratio = std::max(velocity_ratio, peak_velocity / velocity[j]);
      acceleration_ratio = std::max(acceleration_ratio, peak_acceleration / acceleration[j]);
    }
  }
  const double needed = std::max(velocity_ratio, std::sqrt(acceleration_ratio));
  if (!std::isfinite(needed) || !(needed > 1.0))
    return 1.0;
  // A hair beyond what is needed, so that roundings of the written times
  // cannot leave a peak just above a limit.
  const double s = needed * (1.0 + 1e-9);
  const double start = trajectory.points[begin].time_from_start.sec + 1e-9 * trajectory.points[begin].time_from_start.nanosec;
  double t = start;
  for (std::size_t k = begin; k < end; ++k)
  {
    auto& point = trajectory.points[k];
    if (k > begin)
    {
      durations[k - begin - 1] *= s;
      t += durations[k - begin - 1];
      writeTimeFromStart(t, point.time_from_start);
    }
    for (double& v : point.velocities)
      v /= s;
    for (double& a : point.accelerations)
      a /= s * s;
  }
  return s;
}

std::optional<std::pair<std::size_t, std::size_t>> firstNonFinitePosition(
    const trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end)
{
  for (std::size_t i = begin; i < end; ++i)
  {
    const auto& p = trajectory.points[i].positions;
    for (std::size_t j = 0; j < p.size(); ++j)
      if (!std::isfinite(p[j]))
        return std::make_pair(i, j);
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> firstNonFiniteStep(
    const trajectory_msgs::msg::JointTrajectory& trajectory, std::size_t begin, std::size_t end)
{
  for (std::size_t i = begin + 1; i < end; ++i)
  {
    const auto& p = trajectory.points[i].positions;
    const auto& q = trajectory.points[i - 1].positions;
    for (std::size_t j = 0; j < p.size() && j < q.size(); ++j)
      if (!std::isfinite(p[j] - q[j]))
        return std::make_pair(i, j);
  }
  return std::nullopt;
}

std::string nonFiniteStepMessage(const std::pair<std::size_t, std::size_t>& point_and_joint)
{
  return "point " + std::to_string(point_and_joint.first) + " position " + std::to_string(point_and_joint.second) +
         " differs from the previous point by a non-finite amount";
}

std::optional<std::size_t> firstNonFinite(const std::vector<double>& values)
{
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      return i;
  return std::nullopt;
}

std::string nonFiniteDurationMessage(std::size_t segment)
{
  return "segment " + std::to_string(segment) + " duration is not finite";
}

const char* const kNonFiniteEvaluation = "the spline evaluation produced a non-finite value";

std::string emptyGroupMessage(const moveit::core::JointModelGroup& group)
{
  return "joint model group " + group.getName() + " has no joints";
}

std::optional<std::string> unwritableTimes(const std::vector<double>& durations)
{
  const double limit = static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0;
  builtin_interfaces::msg::Duration previous;
  double t = 0.0;
  for (std::size_t k = 1; k <= durations.size(); ++k)
  {
    t += durations[k - 1];
    if (!std::isfinite(t) || t >= limit)
      return "point " + std::to_string(k) + " time_from_start of " + std::to_string(t) +
             " s does not fit the int32 seconds field";
    builtin_interfaces::msg::Duration written;
    writeTimeFromStart(t, written);
    if (written.sec < previous.sec || (written.sec == previous.sec && written.nanosec <= previous.nanosec))
      return "point " + std::to_string(k) + " time_from_start does not increase";
    previous = written;
  }
  return std::nullopt;
}

}  // namespace timing_detail
}  // namespace qor_robot
