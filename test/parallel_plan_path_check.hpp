// The tests' own dense check of a planned path, independent of the node's:
// every state of the path, interpolated so that no joint moves more than
// `step` between checks, is within the group's bounds and free of collisions
// in `scene`.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

namespace parallel_plan_test
{
// Checks the first point, then walks each segment in samples and stops at the first state that
// fails. `where` then names that state; it keeps its old content when the path passes.
inline bool pathDenselyFree(const planning_scene::PlanningScene& scene, const trajectory_msgs::msg::JointTrajectory& t,
                            std::string& where, double step = 0.005)
{
  const auto* group = scene.getRobotModel()->getJointModelGroup("xm_group");
  const auto& order = group->getActiveJointModelNames();
  // Joints outside the group keep the scene's current values throughout.
  moveit::core::RobotState state(scene.getCurrentState());
  // The trajectory may list its joints in another order than the group. A group joint it does not
  // name gives an index past the end, so `at` throws.
  auto inGroupOrder = [&](const std::vector<double>& positions) {
    std::vector<double> q(order.size());
    for (std::size_t j = 0; j < order.size(); ++j)
      q[j] = positions.at(static_cast<std::size_t>(std::find(t.joint_names.begin(), t.joint_names.end(), order[j]) -
                                                   t.joint_names.begin()));
    return q;
  };
  // Shares `state` between calls; the update refreshes the link transforms the collision check
  // reads.
  auto free = [&](const std::vector<double>& q) {
    state.setJointGroupPositions(group, q);
    state.update();
    return state.satisfiesBounds(group, 1e-9) && !scene.isStateColliding(state, "xm_group");
  };
  // Without this an empty path would have no state to fail on.
  if (t.points.empty())
  {
    where = "no points";
    return false;
  }
  std::vector<double> previous = inGroupOrder(t.points[0].positions);
  if (!free(previous))
  {
    where = "point 0";
    return false;
  }
  for (std::size_t i = 1; i < t.points.size(); ++i)
  {
    const std::vector<double> current = inGroupOrder(t.points[i].positions);
    double d = 0.0;
    for (std::size_t j = 0; j < current.size(); ++j)
      d = std::max(d, std::abs(current[j] - previous[j]));
    // With `step` 0.005, a largest joint move of 0.012 gives 3 samples 0.004 apart; a repeated
    // point still gets one.
    const int n = std::max(1, static_cast<int>(std::ceil(d / step)));
    std::vector<double> q(current.size());
    // Starts at 1 since `previous` is already checked; k = n lands on `current`.
    for (int k = 1; k <= n; ++k)
    {
      for (std::size_t j = 0; j < q.size(); ++j)
        q[j] = previous[j] + (current[j] - previous[j]) * k / n;
      if (!free(q))
      {
        where = "segment " + std::to_string(i) + " sample " + std::to_string(k);
        return false;
      }
    }
    previous = current;
  }
  return true;
}
}  // namespace parallel_plan_test
