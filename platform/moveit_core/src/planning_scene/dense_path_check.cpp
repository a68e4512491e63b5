/*
 * Checks a trajectory at its waypoints and at interpolated states between them, and stops at the
 * first state that breaks joint bounds, path constraints or scene validity. The number of states
 * between two waypoints follows from the joint that moves farthest. Skipped waypoints are left out
 * together with the segments that touch them.
 */
#include "moveit/planning_scene/dense_path_check.h"

#include <algorithm>
#include <cmath>

namespace planning_scene
{
namespace
{
// Equal intervals that keep every joint of the group within max_step.
std::size_t intervals(const moveit::core::RobotState& a, const moveit::core::RobotState& b,
                      const moveit::core::JointModelGroup& jmg, double max_step)
{
  double largest = 0.0;
  for (const moveit::core::JointModel* j : jmg.getActiveJointModels())
  {
    const int s = j->getFirstVariableIndex();
    largest = std::max(largest, j->distance(a.getVariablePositions() + s, b.getVariablePositions() + s));
  }
  if (!std::isfinite(largest))
    return 1;  // the end point's own check refuses it
  // Moves of 0.1 and 0.25 with a step of 0.1 give ceil(2.5) = 3 intervals. No motion still gives
  // 1, which means no states in between.
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(largest / max_step)));
}
}  // namespace

bool isPathDenselyValid(const PlanningScene& scene, const robot_trajectory::RobotTrajectory& trajectory,
                        const kinematic_constraints::KinematicConstraintSet& path_constraints,
                        const std::vector<std::size_t>& skip, DensePathFault* fault,
                        moveit::core::RobotState* bad_state, double max_step)
{
  const moveit::core::JointModelGroup* jmg = trajectory.getGroup();
  const std::string group = jmg ? jmg->getName() : std::string();
  // Written as a negation so that NaN takes the default step too, as zero and negative steps do.
  if (!(max_step > 0.0))
    max_step = DENSE_PATH_CHECK_STEP;
  auto skipped = [&skip](std::size_t i) { return std::find(skip.begin(), skip.end(), i) != skip.end(); };
  auto valid = [&](const moveit::core::RobotState& s) {
    if (jmg && !s.satisfiesBounds(jmg, 1e-9))
      return false;
    if (!path_constraints.empty() && !path_constraints.decide(s).satisfied)
      return false;
    return scene.isStateValid(s, group);
  };
  // A fraction of 1.0 means waypoint i itself; a smaller one is the way covered from waypoint i -
  // 1 to i.
  auto refuse = [&](std::size_t i, double fraction, const moveit::core::RobotState& s) {
    if (fault)
      *fault = { i, fraction };
    if (bad_state)
      *bad_state = s;
    return false;
  };

  moveit::core::RobotState s(scene.getRobotModel());
  for (std::size_t i = 0; i < trajectory.getWayPointCount(); ++i)
  {
    if (skipped(i))
      continue;
    s = trajectory.getWayPoint(i);
    s.update();
    if (!valid(s))
      return refuse(i, 1.0, s);
    // With waypoint 2 skipped, the segments 1-2 and 2-3 are not sampled either.
    if (i == 0 || skipped(i - 1) || !jmg)
      continue;
    const moveit::core::RobotState& a = trajectory.getWayPoint(i - 1);
    const moveit::core::RobotState& b = trajectory.getWayPoint(i);
    const std::size_t n = intervals(a, b, *jmg, max_step);
    // Both ends are checked as waypoints, so k leaves them out: n = 3 gives t = 1/3 and 2/3.
    for (std::size_t k = 1; k < n; ++k)
    {
      const double t = static_cast<double>(k) / static_cast<double>(n);
      a.interpolate(b, t, s, jmg);
      s.update();
      if (!valid(s))
        return refuse(i, t, s);
    }
  }
  return true;
}
}  // namespace planning_scene
