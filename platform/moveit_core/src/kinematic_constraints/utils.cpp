/*
 * Builds and combines constraint messages for motion planning goals. The joint-space builders read
 * target values from a robot state, while the link builders turn a pose, orientation or point into
 * position regions and orientation tolerances. Several overloads delegate to a more general one
 * and then adjust the message it returns, so they depend on that message holding its entries at
 * index 0. Merging intersects the ranges of matching joints and concatenates the other constraint
 * kinds. The functions share no state, and results are returned by value.
 */
#include "moveit/kinematic_constraints/utils.h"

#include <algorithm>
#include <cmath>

#include <shape_msgs/msg/solid_primitive.hpp>

namespace kinematic_constraints
{
// Joint constraints are matched by name, and entries from the first argument come before those
// found only in the second. Argument order matters: it decides which joint target is preferred,
// which entry survives when ranges do not meet, and which name wins.
moveit_msgs::msg::Constraints mergeConstraints(const moveit_msgs::msg::Constraints& first,
                                               const moveit_msgs::msg::Constraints& second)
{
  moveit_msgs::msg::Constraints r;
  for (const auto& a : first.joint_constraints)
  {
    bool merged = false;
    for (const auto& b : second.joint_constraints)
    {
      if (a.joint_name != b.joint_name)
        continue;
      merged = true;
      // Each constraint allows the interval from position - tolerance_below to position +
      // tolerance_above; lo and hi bound the overlap of the two.
      const double lo = std::max(a.position - a.tolerance_below, b.position - b.tolerance_below);
      const double hi = std::min(a.position + a.tolerance_above, b.position + b.tolerance_above);
      // Disjoint ranges leave no value satisfying both, in which case the first argument's
      // constraint is kept unchanged and the second's is not carried over. Ranges that touch at
      // one point still merge, with both tolerances zero.
      if (lo > hi)
        r.joint_constraints.push_back(a);
      else
      {
        moveit_msgs::msg::JointConstraint m = a;
        // Keeps the first target when it lies in the overlap, otherwise moves it to the nearest
        // bound. For example, a = 0 with ±0.5 and b = 1.0 with 0.8 below and 0.5 above give lo =
        // 0.2 and hi = 0.5, so the position becomes 0.2 with tolerances 0 below and 0.3 above.
        m.position = std::max(lo, std::min(a.position, hi));
        m.tolerance_below = m.position - lo;
        m.tolerance_above = hi - m.position;
        m.weight = 0.5 * (a.weight + b.weight);
        r.joint_constraints.push_back(m);
      }
      // Only the first match in the second list is used; later entries there with the same joint
      // name are ignored, since the loop below skips names already present in the first list.
      break;
    }
    if (!merged)
      r.joint_constraints.push_back(a);
  }
  for (const auto& b : second.joint_constraints)
  {
    const bool seen = std::any_of(first.joint_constraints.begin(), first.joint_constraints.end(),
                                  [&b](const moveit_msgs::msg::JointConstraint& a) { return a.joint_name == b.joint_name; });
    if (!seen)
      r.joint_constraints.push_back(b);
  }
  // These kinds are appended without matching links or removing duplicates, so constraints on the
  // same link from both inputs remain as separate entries.
  r.position_constraints = first.position_constraints;
  r.position_constraints.insert(r.position_constraints.end(), second.position_constraints.begin(),
                                second.position_constraints.end());
  r.orientation_constraints = first.orientation_constraints;
  r.orientation_constraints.insert(r.orientation_constraints.end(), second.orientation_constraints.begin(),
                                   second.orientation_constraints.end());
  r.visibility_constraints = first.visibility_constraints;
  r.visibility_constraints.insert(r.visibility_constraints.end(), second.visibility_constraints.begin(),
                                  second.visibility_constraints.end());
  r.name = first.name.empty() ? second.name : first.name;
  return r;
}

// Looks only at the four constraint lists, so a message that carries just a name still counts as
// empty.
bool isEmpty(const moveit_msgs::msg::Constraints& constr)
{
  return countIndividualConstraints(constr) == 0;
}

bool isEmpty(const moveit_msgs::msg::MotionPlanRequest& req)
{
  // Goal and trajectory constraints are judged by list length alone: a goal list holding one blank
  // Constraints entry makes the request non-empty, whereas a blank path_constraints does not.
  return req.goal_constraints.empty() && isEmpty(req.path_constraints) &&
         req.trajectory_constraints.constraints.empty();
}

std::size_t countIndividualConstraints(const moveit_msgs::msg::Constraints& constr)
{
  return constr.joint_constraints.size() + constr.position_constraints.size() +
         constr.orientation_constraints.size() + constr.visibility_constraints.size();
}

moveit_msgs::msg::Constraints constructGoalConstraints(const moveit::core::RobotState& state,
                                                       const moveit::core::JointModelGroup* jmg, double tolerance)
{
  return constructGoalConstraints(state, jmg, tolerance, tolerance);
}

// A null group yields a message without constraints, for which isEmpty returns true.
moveit_msgs::msg::Constraints constructGoalConstraints(const moveit::core::RobotState& state,
                                                       const moveit::core::JointModelGroup* jmg,
                                                       double tolerance_below, double tolerance_above)
{
  moveit_msgs::msg::Constraints goal;
  if (!jmg)
    return goal;
  for (const moveit::core::JointModel* joint : jmg->getActiveJointModels())
  {
    // A joint can have several variables, so one constraint is emitted per variable, with the
    // variable name stored in joint_name.
    for (const std::string& var : joint->getVariableNames())
    {
      moveit_msgs::msg::JointConstraint jc;
      jc.joint_name = var;
      jc.position = state.getVariablePosition(var);
      jc.tolerance_below = tolerance_below;
      jc.tolerance_above = tolerance_above;
      jc.weight = 1.0;
      goal.joint_constraints.push_back(jc);
    }
  }
  return goal;
}

namespace
{
// Expands a tolerance list to three axes. Three or more values are used per axis, one or two
// values apply the first to every axis, and an empty list gives 0. Thus {0.1, 0.2} yields 0.1 for
// x, y and z. The index must stay below 3.
double pick(const std::vector<double>& v, std::size_t i)
{
  return v.size() >= 3 ? v[i] : (v.empty() ? 0.0 : v[0]);
}
}  // namespace

moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                       const geometry_msgs::msg::PoseStamped& pose,
                                                       double tolerance_pos, double tolerance_angle)
{
  moveit_msgs::msg::Constraints goal;
  moveit_msgs::msg::PositionConstraint pc;
  pc.header = pose.header;
  pc.link_name = link_name;
  shape_msgs::msg::SolidPrimitive sphere;
  sphere.type = shape_msgs::msg::SolidPrimitive::SPHERE;
  // A sphere's single dimension is its radius, so the link may deviate by tolerance_pos in any
  // direction.
  sphere.dimensions = { tolerance_pos };
  pc.constraint_region.primitives.push_back(sphere);
  geometry_msgs::msg::Pose center;
  center.position = pose.pose.position;
  // Identity rotation suffices because a sphere looks the same in every orientation; the box
  // overload replaces it.
  center.orientation.w = 1.0;
  pc.constraint_region.primitive_poses.push_back(center);
  pc.weight = 1.0;
  goal.position_constraints.push_back(pc);

  moveit_msgs::msg::OrientationConstraint oc;
  oc.header = pose.header;
  oc.link_name = link_name;
  oc.orientation = pose.pose.orientation;
  oc.absolute_x_axis_tolerance = oc.absolute_y_axis_tolerance = oc.absolute_z_axis_tolerance = tolerance_angle;
  oc.weight = 1.0;
  goal.orientation_constraints.push_back(oc);
  return goal;
}

moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                       const geometry_msgs::msg::PoseStamped& pose,
                                                       const std::vector<double>& tolerance_pos,
                                                       const std::vector<double>& tolerance_angle)
{
  // The scalar tolerances passed here only get the structure built; all of them are overwritten
  // below.
  moveit_msgs::msg::Constraints goal = constructGoalConstraints(link_name, pose, 1e-3, 1e-2);
  auto& box = goal.position_constraints[0].constraint_region.primitives[0];
  box.type = shape_msgs::msg::SolidPrimitive::BOX;
  // Box dimensions are full edge lengths centered on the target, so a value of 0.02 allows 0.01 to
  // either side. The type and the number of dimensions must change together, as a box needs three
  // where the sphere had one.
  box.dimensions = { pick(tolerance_pos, 0), pick(tolerance_pos, 1), pick(tolerance_pos, 2) };
  // Turns the box with the target pose, so the tolerances apply along the target's own axes rather
  // than those of the header frame.
  goal.position_constraints[0].constraint_region.primitive_poses[0].orientation = pose.pose.orientation;
  auto& oc = goal.orientation_constraints[0];
  oc.absolute_x_axis_tolerance = pick(tolerance_angle, 0);
  oc.absolute_y_axis_tolerance = pick(tolerance_angle, 1);
  oc.absolute_z_axis_tolerance = pick(tolerance_angle, 2);
  return goal;
}

// Constrains orientation only, leaving the link's position free.
moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                       const geometry_msgs::msg::QuaternionStamped& quat,
                                                       double tolerance)
{
  moveit_msgs::msg::Constraints goal;
  moveit_msgs::msg::OrientationConstraint oc;
  oc.header = quat.header;
  oc.link_name = link_name;
  oc.orientation = quat.quaternion;
  oc.absolute_x_axis_tolerance = oc.absolute_y_axis_tolerance = oc.absolute_z_axis_tolerance = tolerance;
  oc.weight = 1.0;
  goal.orientation_constraints.push_back(oc);
  return goal;
}

moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                       const geometry_msgs::msg::PointStamped& goal_point,
                                                       double tolerance)
{
  // Message fields default to zero, so the constrained point is the origin of the link frame.
  geometry_msgs::msg::Point origin;
  return constructGoalConstraints(link_name, origin, goal_point, tolerance);
}

moveit_msgs::msg::Constraints constructGoalConstraints(const std::string& link_name,
                                                       const geometry_msgs::msg::Point& reference_point,
                                                       const geometry_msgs::msg::PointStamped& goal_point,
                                                       double tolerance)
{
  geometry_msgs::msg::PoseStamped p;
  p.header = goal_point.header;
  p.pose.position = goal_point.point;
  p.pose.orientation.w = 1.0;
  // The pose overload always adds an orientation constraint. Its zero angle tolerance has no
  // effect because that constraint is cleared next, leaving a position-only goal.
  moveit_msgs::msg::Constraints goal = constructGoalConstraints(link_name, p, tolerance, 0.0);
  goal.orientation_constraints.clear();
  // The offset is expressed in the link frame, so it is this point on the link, not the link
  // origin, that must enter the sphere around goal_point.
  goal.position_constraints[0].target_point_offset.x = reference_point.x;
  goal.position_constraints[0].target_point_offset.y = reference_point.y;
  goal.position_constraints[0].target_point_offset.z = reference_point.z;
  return goal;
}
}  // namespace kinematic_constraints
