// Force-approach planning: the Cartesian force descent after a planned
// approach, its kinematic, dynamic and contact checks, the scored whole
// solution (approach + descent + per-point force YAML) and the choice of the
// best solution over a candidate set planned in parallel.
//
// These members only compute and report; the ForceApproachPick body logs,
// times and sends. None of them lets an exception out: MoveIt, the monitor
// and the JSON library can throw, and the caller runs on a detached goal
// thread where an escaping exception would end the node. A throw becomes the
// member's failure text instead.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <nlohmann/json.hpp>

#include "moveit/robot_state/conversions.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/robot_state/robot_state.h"
#include "tf2/LinearMath/Matrix3x3.h"
#include "tf2/LinearMath/Quaternion.h"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_parallel_planner.hpp"
#include "zek/move_group_visualizer.hpp"

#include "move_group_master_internal.hpp"

using nlohmann::json;
using zek_master::reorderPositionsToGroupOrder;
using zek_master::secondsToDurationMsg;

namespace
{
// Stands for "no value yet" where a minimum is being searched, for the condition number of a
// rank-deficient Jacobian, and for the score of a failed solution, so that such a solution ranks
// behind one with a finite score.
constexpr double kInf = std::numeric_limits<double>::infinity();

double durationSeconds(const builtin_interfaces::msg::Duration & d)
{
  return static_cast<double>(d.sec) + static_cast<double>(d.nanosec) * 1e-9;
}

// The steady clock does not jump when the system time is set, so the difference stays meaningful.
// The cast truncates: 1.9 ms is reported as 1.
std::int64_t elapsedMs(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Gives six decimals whatever the value, so 0.95 becomes "0.950000". snprintf ends the text within
// the buffer even when the number is too long for it.
std::string printfFixed(double value)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

json axisToJson(const Eigen::Vector3d & v)
{
  return {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}};
}

// Matching is by substring, so the entry "tool" covers "tool_tip" as well as "left_tool". Empty
// entries are skipped because an empty string is found in every name, and one blank setting would
// then match everything.
bool containsAnyEntry(const std::string & name, const std::vector<std::string> & entries)
{
  for (const auto & entry : entries) {
    if (!entry.empty() && name.find(entry) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string exceptionText(const char * where, const std::exception & e)
{
  return std::string(where) + ": " + e.what();
}
}  // namespace

// ---------------------------------------------------------------------------
// Shared start of the two descent builders

bool zek_master::prepareForceDescent(
  MoveGroupMonitor & monitor, const std::string & configured_end_effector_link,
  const MoveGroupMaster::ForceApproachPickDefaults & settings, const moveit_msgs::msg::RobotTrajectory & approach,
  const geometry_msgs::msg::Point & target, const std::string & context, ForceDescentStart & start,
  std::string & status)
{
  // Drops what an earlier call left in the output, so that after an early return the caller sees
  // the state of this call.
  start = ForceDescentStart();
  const auto & trajectory = approach.joint_trajectory;
  if (trajectory.joint_names.empty()) {
    status = "approach trajectory joint_names is empty";
    return false;
  }
  if (trajectory.points.empty()) {
    status = "approach trajectory points is empty";
    return false;
  }
  start.group = monitor.getJointModelGroupPtr();
  if (start.group == nullptr) {
    status = "joint model group is null";
    return false;
  }
  start.group_joint_names = monitor.getJointNames();
  // The trajectory may list its joints in another order than the group, while
  // setJointGroupPositions reads values by their place in the group. The end positions are
  // therefore reordered here once, and both builders use them as solved state or as seed.
  if (!reorderPositionsToGroupOrder(
      trajectory, trajectory.points.back().positions, start.group_joint_names, start.end_positions, status, context))
  {
    return false;
  }
  start.end_effector_link =
    configured_end_effector_link.empty() ? monitor.getEndEffectorLink() : configured_end_effector_link;

  // The monitor's state supplies the joints outside the group; the group itself is moved to the
  // end of the approach, because the descent starts there and not where the robot stands now.
  // update() must come before the link transforms are read.
  start.state = std::make_shared<moveit::core::RobotState>(monitor.getRobotState());
  start.state->setJointGroupPositions(start.group, start.end_positions);
  start.state->update();
  start.end_transform = start.state->getGlobalLinkTransform(start.end_effector_link);

  const Eigen::Vector3d p = start.end_transform.translation();
  const Eigen::Vector3d u = Eigen::Vector3d(target.x, target.y, target.z) - p;
  // Distance from the link origin, not from the tool tip, to the target. Below 1e-6 no direction
  // can be derived from it, and a NaN or infinite target coordinate also ends here because it
  // makes the norm non-finite.
  start.distance = u.norm();
  if (!std::isfinite(start.distance) || start.distance < 1e-6) {
    status = "target point is too close to approach end pose";
    return false;
  }
  // The contact force pushes along the flange axis into the surface.
  start.force_direction = -start.state->getGlobalLinkTransform("link6").linear().col(2).normalized();
  // Tells the caller that the direction is valid even if a later step fails.
  // _computeCartesianForceSuffix copies it into its result in that case, for example when the
  // descent distance turns out not to be positive.
  start.force_direction_set = true;
  start.direction = u.squaredNorm() > 0.0 ? Eigen::Vector3d(u / start.distance) : u;

  // The tool already covers part of the way from the link to the target, and the overtravel
  // presses past the surface. With a distance of 0.30, a tool length of 0.20 and an overtravel of
  // 0.005 the raw descent is 0.105.
  start.raw_descent =
    start.distance - settings.force_suffix_geometry_tool_length + settings.force_suffix_geometry_contact_overtravel;
  const double lo = std::max(settings.force_suffix_descent_min_distance, 0.0);
  const double hi = settings.force_suffix_descent_max_distance;
  // std::clamp needs its lower bound not to exceed the upper one, so a maximum that is not above
  // the minimum selects the minimum itself: limits of 0.02 and 0 give 0.02.
  start.descent = hi > lo ? std::clamp(start.raw_descent, lo, hi) : lo;
  // Reached with a minimum of 0 when the tool is longer than the distance, which clamps a negative
  // raw value to 0. Written as a negated comparison so that NaN is refused too.
  if (!(start.descent > 0.0)) {
    status = "computed force descent distance is not positive";
    return false;
  }
  // Two waypoints are the least that give a start and an end, and the speed floor keeps the
  // division below finite. A descent of 0.105 at a speed of 0.05 takes 2.1 s.
  start.waypoint_count = std::max(settings.force_suffix_descent_waypoint_count, 2);
  start.speed = std::max(settings.force_suffix_descent_speed, 1e-4);
  start.total_time = start.descent / start.speed;
  // The approach's last time stamp is the zero of the descent's clock; the builders add their
  // share of total_time to it.
  start.start_time = durationSeconds(trajectory.points.back().time_from_start);
  return true;
}

Eigen::Isometry3d zek_master::ForceDescentStart::waypoint(int index) const
{
  // Only the translation changes, so the link keeps the orientation it has at the end of the
  // approach. Index 0 is that end pose and index waypoint_count - 1 the full descent: with 5
  // waypoints and a descent of 0.1, index 2 has ratio 0.5 and lies 0.05 along the direction.
  Eigen::Isometry3d pose = end_transform;
  const double ratio = waypoint_count > 1 ? static_cast<double>(index) / (waypoint_count - 1) : 1.0;
  pose.translation() += ratio * descent * direction;
  return pose;
}

// ---------------------------------------------------------------------------
// Cartesian force suffix
//
// The descents and the suffix checks take the target point in the model
// frame, where the link transforms are; the whole solution brings the
// prepared target there from the arm reference frame.

bool MoveGroupMaster::_computeCartesianForceSuffix(
  const moveit_msgs::msg::RobotTrajectory & approach, const geometry_msgs::msg::Point & target,
  CartesianSuffixResult & result, std::string & status)
{
  // The message and report in the result are read later as signs of failure or as input, so values
  // from an earlier call must not survive.
  result = CartesianSuffixResult();
  const auto & settings = force_approach_defaults_;
  try {
    if (!monitor_) {
      status = "joint model group is null";
      return false;
    }
    zek_master::ForceDescentStart start;
    if (!zek_master::prepareForceDescent(
        *monitor_, candidate_defaults_.constraints.end_effector_link, settings, approach, target,
        "cartesian force suffix", start, status))
    {
      // Keeps the force direction available to the caller although the descent was refused. Before
      // the flag is set the stored direction has no meaning and is left out.
      if (start.force_direction_set) {
        result.force_direction = start.force_direction;
      }
      return false;
    }
    result.force_direction = start.force_direction;

    // The waypoints are link poses in the model frame; the Cartesian path
    // takes them in the arm reference frame.
    Eigen::Isometry3d to_model;
    if (!zek_master::referenceFrameInModel(*start.state, arm_reference_frame_, to_model, status)) {
      result.message = status;
      return false;
    }
    // This inverse and the pose reference frame set on move_group_ below belong together:
    // computeCartesianPath reads the waypoints in that frame. Changing one without the other would
    // shift the whole descent by the offset between the two frames.
    const Eigen::Isometry3d to_reference = to_model.inverse();
    std::vector<geometry_msgs::msg::Pose> waypoints;
    waypoints.reserve(static_cast<std::size_t>(start.waypoint_count));
    // Waypoint 0 is the start state itself and is included here, whereas
    // _buildForceApproachTrajectory begins at 1.
    for (int j = 0; j < start.waypoint_count; ++j) {
      waypoints.push_back(
        MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(to_reference * start.waypoint(j)));
    }
    moveit_msgs::msg::RobotState start_state;
    // The path must start from the end of the approach, so that state is handed over explicitly
    // instead of leaving the planner at the robot's current one. The last argument includes
    // attached bodies, which then count in the collision check.
    moveit::core::robotStateToRobotStateMsg(*start.state, start_state, true);

    // The step is kept above zero because the path is divided by it. A jump threshold of 0
    // switches MoveIt's jump test off, so negative settings mean the same as 0.
    const double eef_step = std::max(settings.whole_solution_cartesian_max_step, 1e-4);
    const double jump_threshold = std::max(settings.whole_solution_jump_threshold, 0.0);
    const bool avoid_collisions = settings.whole_solution_cartesian_avoid_collisions;
    if (!move_group_) {
      result.message = "cartesian path computation failed";
      status = result.message;
      return false;
    }
    {
      // The reference frame and the start state are stored in the shared move_group_ object and
      // used by the next call. The lock has to span all three calls, or another thread could
      // replace either setting before the path is computed.
      std::lock_guard<std::mutex> lock(move_group_mutex_);
      moveit_msgs::msg::MoveItErrorCodes error_code;
      move_group_->setPoseReferenceFrame(arm_reference_frame_);
      move_group_->setStartState(start_state);
      result.cartesian_fraction = move_group_->computeCartesianPath(
        waypoints, eef_step, jump_threshold, result.robot_trajectory, avoid_collisions, &error_code);
    }

    // MoveIt signals an error with a fraction of -1, which the first branch catches along with
    // non-finite values. The small tolerance keeps rounding from failing a full path: with 1.0
    // required, 0.9999999995 passes, while 0.92 against 0.95 is refused.
    const double fraction = result.cartesian_fraction;
    const double required = settings.whole_solution_require_cartesian_fraction;
    if (!std::isfinite(fraction) || fraction < 0.0) {
      result.message = "cartesian path computation failed";
    } else if (required > fraction + 1e-9) {
      result.message = "cartesian fraction " + printfFixed(fraction) + " below required " + printfFixed(required);
    } else if (result.robot_trajectory.joint_trajectory.points.empty()) {
      result.message = "cartesian suffix trajectory is empty";
    }
    // An empty message is the sign of success here, which works because the result was reset at
    // the top and the branches above set it when they refuse.
    if (!result.message.empty()) {
      status = result.message;
      return false;
    }

    // The descent continues the approach's clock at the configured speed.
    result.joint_trajectory = result.robot_trajectory.joint_trajectory;
    // The points are spread evenly over the descent time by their index, replacing the planner's
    // own times. With a start at 3.0 s, a descent of 2.1 s and 4 points the times are 3.0, 3.7,
    // 4.4 and 5.1. A single point gets the end time, since there is no interval to divide.
    // robot_trajectory keeps the path as MoveIt returned it.
    auto & points = result.joint_trajectory.points;
    const std::size_t n = points.size();
    for (std::size_t k = 0; k < n; ++k) {
      const double t = n > 1 ? start.start_time + (static_cast<double>(k) / static_cast<double>(n - 1)) * start.total_time :
        start.start_time + start.total_time;
      points[k].time_from_start = secondsToDurationMsg(t);
      if (settings.force_suffix_output_append_zero_velocity) {
        points[k].velocities.assign(points[k].positions.size(), 0.0);
      }
    }

    // Not just for display: _buildWholeForceApproachSolution reads descent_axis back from this
    // report to judge the tool's alignment, so that key and its x, y, z layout must stay.
    result.report = {
      {"distance_to_target", start.distance},
      {"raw_descent_distance", start.raw_descent},
      {"descent_distance", start.descent},
      {"descent_total_time", start.total_time},
      {"cartesian_fraction", fraction},
      {"cartesian_max_step", eef_step},
      {"jump_threshold", jump_threshold},
      {"avoid_collisions", avoid_collisions},
      {"descent_axis", axisToJson(start.direction)},
      {"waypoint_count", static_cast<std::uint64_t>(start.waypoint_count)},
      {"cartesian_points", static_cast<std::uint64_t>(n)},
    };
    status = "cartesian force suffix generated";
    return true;
  } catch (const std::exception & e) {
    result.message = exceptionText("cartesian force suffix failed", e);
    status = result.message;
    return false;
  }
}

// ---------------------------------------------------------------------------
// Force descent by inverse kinematics, waypoint by waypoint

bool MoveGroupMaster::_buildForceApproachTrajectory(
  const moveit_msgs::msg::RobotTrajectory & approach, const geometry_msgs::msg::Point & target,
  const ForceControlDefaults::Profile & profile, trajectory_msgs::msg::JointTrajectory & output,
  nlohmann::json & report, std::string & status)
{
  const auto & settings = force_approach_defaults_;
  try {
    if (!monitor_) {
      status = "joint model group is null";
      return false;
    }
    zek_master::ForceDescentStart start;
    if (!zek_master::prepareForceDescent(
        *monitor_, candidate_defaults_.constraints.end_effector_link, settings, approach, target, "force approach",
        start, status))
    {
      return false;
    }

    // The approach is copied and the descent points are appended to it, so the result is one
    // trajectory. On a later failure the output already holds the approach and perhaps some
    // descent points; it is complete only when the method returns true.
    output = approach.joint_trajectory;
    // The field does not carry a frame here: it is emptied now and filled at the end with the
    // force YAML, which needs the final point counts.
    output.header.frame_id.clear();
    const std::size_t approach_points = output.points.size();
    const double ik_timeout = std::max(settings.force_suffix_ik_timeout_sec, 1e-4);
    const int attempts = settings.force_suffix_ik_attempts > 0 ? settings.force_suffix_ik_attempts : 1;
    const int n = start.waypoint_count;

    nlohmann::json waypoints = nlohmann::json::array();
    // The first waypoint is solved from the approach's end and each later one from the solution
    // before it. This favours solutions close to the previous posture and so a continuous joint
    // path.
    std::vector<double> seed = start.end_positions;
    // Waypoint 0 equals the approach's last point, which is already in the output. With 5
    // waypoints four points are added, at ratios 0.25, 0.5, 0.75 and 1.
    for (int k = 1; k < n; ++k) {
      const double ratio = static_cast<double>(k) / static_cast<double>(n - 1);
      const auto pose = MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(start.waypoint(k));
      bool solved = false;
      moveit::core::RobotState state(*start.state);
      for (int a = 0; a < attempts && !solved; ++a) {
        // Each attempt starts afresh, because a failed IK call may leave other joint values in the
        // state. The first uses the seed exactly; the later ones scatter around it with a growing
        // distance, 0.05 for the second and 0.10 for the third, to escape a seed from which the
        // solver does not converge.
        state = *start.state;
        state.setJointGroupPositions(start.group, seed);
        if (a >= 1) {
          moveit::core::RobotState near(state);
          state.setToRandomPositionsNearBy(start.group, near, a * 0.05);
        }
        // setFromIK takes the pose in the model frame, so the waypoint is used without the
        // conversion that the Cartesian path needs. A solution outside the joint limits counts as
        // a failed attempt and the next one is tried. The timeout applies to a single attempt.
        solved = state.setFromIK(start.group, pose, start.end_effector_link, ik_timeout) &&
          state.satisfiesBounds(start.group, 0.0);
      }
      if (!solved) {
        status = "force descent waypoint " + std::to_string(k) + " IK failed";
        return false;
      }
      // Stores the solution both as the point's positions and as the seed of the next waypoint.
      state.copyJointGroupPositions(start.group, seed);
      trajectory_msgs::msg::JointTrajectoryPoint point;
      point.positions = seed;
      if (settings.force_suffix_output_append_zero_velocity) {
        point.velocities.assign(seed.size(), 0.0);
      }
      const double time = start.start_time + ratio * start.total_time;
      point.time_from_start = zek_master::secondsToDurationMsg(time);
      output.points.push_back(point);
      waypoints.push_back(
        {{"index", k}, {"ratio", ratio}, {"time_from_start_sec", time},
          {"pose", MoveGroupUtillizer::JsonConverter::poseToJson(pose)}});
    }
    // The descent points were solved in the group's order; the approach's
    // own columns may be ordered differently.
    if (output.joint_names != start.group_joint_names) {
      // Rewrites only the appended points; the approach's own are already in the output's order.
      // If the group is [a, b] and the output [b, a], solved positions [1, 2] become [2, 1]. The
      // velocities need no such step because they are either absent or all zero.
      for (std::size_t i = approach_points; i < output.points.size(); ++i) {
        std::vector<double> mapped(output.joint_names.size(), 0.0);
        for (std::size_t j = 0; j < output.joint_names.size(); ++j) {
          const auto it =
            std::find(start.group_joint_names.begin(), start.group_joint_names.end(), output.joint_names[j]);
          // The IK gave no value for a joint outside the group, so the column could not be filled
          // and the whole trajectory is refused.
          if (it == start.group_joint_names.end()) {
            status = "approach joint " + output.joint_names[j] + " is not in the planning group";
            return false;
          }
          mapped[j] = output.points[i].positions[static_cast<std::size_t>(it - start.group_joint_names.begin())];
        }
        output.points[i].positions = mapped;
      }
    }

    // Counted after the descent has been appended, so the YAML spans the approach and the descent,
    // with approach_points marking where the descent begins.
    const std::size_t total_points = output.points.size();
    output.header.frame_id = _buildRokaeForceFrameIdYaml(
      approach_points, total_points, total_points, start.force_direction, profile);
    const Eigen::Vector3d tool_z = start.end_transform.linear().col(2).normalized();
    // The two limits are ordered first, because std::clamp requires a lower bound that does not
    // exceed the upper one. Limits entered as 50 and 10 still mean the range 10 to 50, and a force
    // of 60 becomes 50.
    const double force_n = std::clamp(
      profile.force_n, std::min(profile.min_force_n, profile.max_force_n),
      std::max(profile.min_force_n, profile.max_force_n));
    report = {
      {"approach_points", static_cast<std::uint64_t>(approach_points)},
      {"total_points", static_cast<std::uint64_t>(total_points)},
      {"force_points", static_cast<std::uint64_t>(total_points - approach_points)},
      {"ee_link", start.end_effector_link},
      {"distance_to_target", start.distance},
      {"raw_descent_distance", start.raw_descent},
      {"descent_distance", start.descent},
      {"descent_total_time", start.total_time},
      {"descent_axis", axisToJson(start.direction)},
      {"tool_z_dot_descent", tool_z.dot(start.direction)},
      {"force_n", force_n},
      {"force_type", force_control_defaults_.force_type},
      {"control_mode", force_control_defaults_.control_mode},
      {"frame_id_yaml", output.header.frame_id},
      {"waypoints", waypoints},
    };
    status = "force approach trajectory generated";
    return true;
  } catch (const std::exception & e) {
    status = exceptionText("force approach trajectory failed", e);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Suffix evaluation

bool zek_master::suffixContactPairAllowed(
  const std::string & first, const std::string & second, const std::vector<std::string> & tool_links,
  const std::vector<std::string> & objects)
{
  // With either list empty nothing is permitted, so contact must be enabled by naming both the
  // tool links and the objects.
  if (tool_links.empty() || objects.empty()) {
    return false;
  }
  const bool first_is_tool = containsAnyEntry(first, tool_links);
  const bool second_is_tool = containsAnyEntry(second, tool_links);
  // Exactly one side has to be a tool link. With tool links {"tool"} and objects {"box"},
  // "tool_tip" against "box_1" is allowed; "link3" against "box_1" and "tool_tip" against "link5"
  // are not. The order of the two names does not matter.
  if (first_is_tool == second_is_tool) {
    return false;
  }
  return containsAnyEntry(first_is_tool ? second : first, objects);
}

// Walks the suffix points through the planning scene and stops at the first contact that breaks a
// rule: the pair must be allowed, lie near the target and, if so configured, not come too early. A
// suffix that touches nothing passes. The counters in the suffix are added to, not reset, so it
// should come fresh from _computeCartesianForceSuffix. The contact point must be in the model
// frame, like the contacts it is compared with.
bool MoveGroupMaster::_evaluateSuffixContacts(
  std::shared_ptr<planning_scene::PlanningScene> scene, const moveit::core::JointModelGroup * group,
  const std::vector<std::string> & group_joint_names, const trajectory_msgs::msg::JointTrajectory & suffix_trajectory,
  const geometry_msgs::msg::Point & contact_point, CartesianSuffixResult & suffix, std::string & message) const
{
  if (!scene) {
    message = "planning scene is null";
    return false;
  }
  if (group == nullptr) {
    message = "joint model group is null";
    return false;
  }
  if (suffix_trajectory.points.empty()) {
    message = "cartesian suffix has no points for contact check";
    return false;
  }
  const auto & settings = force_approach_defaults_;
  // Progress runs from 0 to 1, so a setting outside that range is brought to its nearest end; a
  // negative radius becomes 0. At least one contact must be requested, or a collision would have
  // no details to judge.
  const double start_fraction = std::clamp(settings.whole_solution_allowed_contact_start_fraction, 0.0, 1.0);
  const double radius = std::max(settings.whole_solution_allowed_contact_radius, 0.0);
  const int max_contacts = std::max(settings.whole_solution_contact_check_max_contacts, 1);
  const auto & links = settings.whole_solution_allowed_contact_links;
  const auto & objects = settings.whole_solution_allowed_contact_objects;
  const bool reject_early = settings.whole_solution_reject_early_allowed_contact;
  const Eigen::Vector3d target(contact_point.x, contact_point.y, contact_point.z);

  try {
    // Starts from the scene's state so that joints outside the group and attached objects are
    // where the scene has them; the loop changes the group's joints only.
    moveit::core::RobotState state(scene->getCurrentState());
    json contacts = json::array();
    const std::size_t n = suffix_trajectory.points.size();
    std::vector<double> positions;
    for (std::size_t i = 0; i < n; ++i) {
      if (!reorderPositionsToGroupOrder(
          suffix_trajectory, suffix_trajectory.points[i].positions, group_joint_names, positions, message,
          "cartesian suffix contact point"))
      {
        return false;
      }
      state.setJointGroupPositions(group, positions);
      // The collision check takes the state as constant and cannot refresh it, so the link and
      // collision body transforms must be current before the call.
      state.update();
      state.updateLinkTransforms();
      state.updateCollisionBodyTransforms();

      // Without contacts requested the result would say only that there is a collision, and the
      // test for missing details below would then refuse every touching point, allowed or not. The
      // group name limits the check to collisions that involve the group's links.
      collision_detection::CollisionRequest request;
      request.group_name = group->getName();
      request.contacts = true;
      request.max_contacts = static_cast<std::size_t>(max_contacts);
      request.max_contacts_per_pair = 2;
      request.distance = false;
      request.cost = false;
      request.verbose = false;
      collision_detection::CollisionResult collision;
      scene->checkCollision(request, collision, state);
      // Counted before the verdict, so after a refusal the number includes the point that was
      // refused.
      ++suffix.contact_check_points;
      if (!collision.collision) {
        continue;
      }
      // A collision whose pair is unknown cannot be matched against the allowed lists and is
      // therefore refused.
      if (collision.contacts.empty()) {
        suffix.report["contact_reject"] = {
          {"reason", "empty_contact_details"}, {"point_index", static_cast<std::uint64_t>(i)}};
        message = "cartesian suffix collision detected but contact details are empty";
        return false;
      }
      // Progress by index, 0 at the first point and 1 at the last: point 3 of 0 to 4 has 0.75. A
      // lone point counts as the end of the descent.
      const double progress = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 1.0;
      for (const auto & entry : collision.contacts) {
        const std::string pair = entry.first.first + "/" + entry.first.second;
        if (!zek_master::suffixContactPairAllowed(entry.first.first, entry.first.second, links, objects)) {
          suffix.report["contact_reject"] = {
            {"reason", "disallowed_pair"}, {"point_index", static_cast<std::uint64_t>(i)}, {"progress", progress},
            {"pair", pair}};
          message = "cartesian suffix disallowed contact pair " + pair;
          return false;
        }
        // The contact nearest to the target decides for the pair, so one contact within the radius
        // is enough. A pair without listed contacts keeps the infinite distance and is refused.
        double distance = kInf;
        for (const auto & contact : entry.second) {
          distance = std::min(distance, (contact.pos - target).norm());
        }
        if (distance > radius) {
          suffix.report["contact_reject"] = {
            {"reason", "outside_target_radius"}, {"point_index", static_cast<std::uint64_t>(i)},
            {"progress", progress}, {"pair", pair}, {"distance_to_target", distance}, {"allowed_radius", radius}};
          message = "cartesian suffix allowed contact is outside target radius";
          return false;
        }
        ++suffix.allowed_contact_count;
        // With a start fraction of 0.8, a contact at progress 0.75 is early and gives a risk of
        // 0.05, while one at 0.8 is not; the small tolerance absorbs rounding at that boundary.
        // The risk keeps the largest shortfall over the suffix, and the score uses it when early
        // contacts are tolerated.
        const bool early = progress + 1e-9 < start_fraction;
        if (early) {
          suffix.earliest_allowed_contact_fraction = std::min(suffix.earliest_allowed_contact_fraction, progress);
          ++suffix.early_allowed_contact_count;
          suffix.early_contact_risk = std::max(suffix.early_contact_risk, start_fraction - progress);
          if (reject_early) {
            suffix.report["contact_reject"] = {
              {"reason", "early_allowed_contact"}, {"point_index", static_cast<std::uint64_t>(i)},
              {"progress", progress}, {"allowed_contact_start_fraction", start_fraction}, {"pair", pair}};
            message = "cartesian suffix allowed contact too early at point " + std::to_string(i) + " pair=" + pair;
            return false;
          }
        }
        contacts.push_back(
          {{"point_index", static_cast<std::uint64_t>(i)}, {"progress", progress}, {"pair", pair},
            {"distance_to_target", distance}, {"early_allowed_contact", early}});
      }
    }
    // Written once the whole suffix has passed. A contact that is refused leaves contact_reject in
    // the report instead.
    suffix.report["contact_check"] = {
      {"points", static_cast<std::uint64_t>(suffix.contact_check_points)},
      {"allowed_contacts", static_cast<std::uint64_t>(suffix.allowed_contact_count)},
      {"early_allowed_contacts", static_cast<std::uint64_t>(suffix.early_allowed_contact_count)},
      {"earliest_allowed_contact_fraction", suffix.earliest_allowed_contact_fraction},
      {"early_contact_risk", suffix.early_contact_risk},
      {"allowed_contact_start_fraction", start_fraction},
      {"reject_early_allowed_contact", reject_early},
      {"allowed_contact_radius", radius},
      {"allowed_contact_links", links},
      {"allowed_contact_objects", objects},
      {"contacts", contacts},
    };
    message = "contact-aware suffix collision check accepted";
    return true;
  } catch (const std::exception & e) {
    message = exceptionText("contact-aware suffix check failed", e);
    return false;
  }
}

// Gathers the worst value of each measure over the suffix points, stores them in the report, runs
// the contact check and last compares the measures with their limits. The suffix must be newly
// filled by _computeCartesianForceSuffix, because the maxima and minima continue from the values
// it holds. Metrics can stay in the report after a refusal, so callers must go by the return
// value.
bool MoveGroupMaster::_evaluateCartesianSuffix(
  const moveit_msgs::msg::RobotTrajectory & approach, const geometry_msgs::msg::Point & contact_point,
  const Eigen::Vector3d & descent_axis, const ForceControlDefaults::Profile & profile,
  CartesianSuffixResult & suffix, std::string & message) const
{
  const auto & settings = force_approach_defaults_;
  try {
    const auto & trajectory = suffix.joint_trajectory;
    if (trajectory.points.empty()) {
      message = "cartesian suffix has no points";
      return false;
    }
    const moveit::core::JointModelGroup * group = monitor_ ? monitor_->getJointModelGroupPtr() : nullptr;
    if (group == nullptr) {
      message = "joint model group is null";
      return false;
    }
    const std::string ee_link = candidate_defaults_.constraints.end_effector_link.empty() ?
      monitor_->getEndEffectorLink() : candidate_defaults_.constraints.end_effector_link;
    moveit::core::RobotState state(monitor_->getRobotState());
    const moveit::core::RobotModelConstPtr & model = state.getRobotModel();
    const moveit::core::LinkModel * ee_model = model ? model->getLinkModel(ee_link) : nullptr;
    if (ee_model == nullptr) {
      message = "ee link model is null: " + ee_link;
      return false;
    }
    const std::vector<std::string> joint_names = monitor_->getJointNames();

    // The same ordered clamp as in _buildForceApproachTrajectory, so that the torque check uses
    // the force reported there for the same profile.
    const double force = std::clamp(
      profile.force_n, std::min(profile.min_force_n, profile.max_force_n),
      std::max(profile.min_force_n, profile.max_force_n));
    const Eigen::Vector3d force_vector = force * suffix.force_direction;
    const auto & effort_limits = settings.whole_solution_joint_effort_limits;
    // The Jacobian's reference point is given in the end-effector link's own
    // frame: the tool tip lies on that link's z axis.
    const Eigen::Vector3d tool_tip(0.0, 0.0, settings.force_suffix_geometry_tool_length);
    // The Jacobian is expressed in the frame of the group's root link; the
    // force is given in the model frame.
    const moveit::core::LinkModel * root_link =
      group->getJointModels().empty() ? nullptr : group->getJointModels().front()->getParentLinkModel();

    std::vector<double> previous;
    // Seeding with the approach's last point makes the first comparison measure the jump at the
    // seam between the two trajectories. Without an approach the first step is simply 0.
    if (!approach.joint_trajectory.points.empty()) {
      if (!reorderPositionsToGroupOrder(
          approach.joint_trajectory, approach.joint_trajectory.points.back().positions, joint_names, previous,
          message, "cartesian suffix approach endpoint"))
      {
        return false;
      }
    }

    double smoothness = 0.0;
    double motion = 0.0;
    json waypoints = json::array();
    std::vector<double> positions;
    Eigen::MatrixXd jacobian;
    for (std::size_t i = 0; i < trajectory.points.size(); ++i) {
      if (!reorderPositionsToGroupOrder(
          trajectory, trajectory.points[i].positions, joint_names, positions, message, "cartesian suffix point"))
      {
        return false;
      }
      state.setJointGroupPositions(group, positions);
      state.update();
      state.updateLinkTransforms();

      const Eigen::Vector3d tool_z = state.getGlobalLinkTransform(ee_model).linear().col(2);
      const double dot = descent_axis.dot(tool_z);
      // Keeps the worst alignment. The first point assigns instead of comparing, so the field's
      // starting value cannot hide a poor result.
      suffix.tool_z_dot_descent = i == 0 ? dot : std::min(suffix.tool_z_dot_descent, dot);

      // With the last argument false the Jacobian has six rows, three for linear and three for
      // angular velocity. The decomposition below takes the linear ones and the torque uses all
      // six.
      if (!state.getJacobian(group, ee_model, tool_tip, jacobian, false)) {
        message = "failed to compute jacobian for cartesian suffix";
        return false;
      }
      const Eigen::MatrixXd linear = jacobian.topRows(3);
      const Eigen::JacobiSVD<Eigen::MatrixXd> svd(linear);
      const Eigen::VectorXd sv = svd.singularValues();
      // Ratio of the largest to the smallest singular value: 0.9, 0.5 and 0.1 give 9. A smallest
      // value near zero means that the tip has lost a direction of motion, which is recorded as
      // infinite so that no finite limit accepts it.
      double condition = kInf;
      if (sv.size() > 0 && sv.minCoeff() > 1e-9) {
        condition = sv.maxCoeff() / sv.minCoeff();
      }
      suffix.max_condition_number = std::max(suffix.max_condition_number, condition);

      Eigen::Matrix<double, 6, 1> wrench = Eigen::Matrix<double, 6, 1>::Zero();
      // The transposed rotation turns the model-frame force into the root link's frame, where the
      // Jacobian is expressed. Without it a robot mounted at an angle would get wrong torques. The
      // moment part stays zero because the force acts at the tool tip, the Jacobian's own
      // reference point.
      wrench.head<3>() =
        root_link ? Eigen::Vector3d(state.getGlobalLinkTransform(root_link).linear().transpose() * force_vector) :
        force_vector;
      // Static joint torques that balance the contact force, by the transposed Jacobian. Gravity
      // and the robot's motion are not part of this figure.
      const Eigen::VectorXd torque = jacobian.transpose() * wrench;
      double point_ratio = 0.0;
      const std::size_t columns =
        std::min(joint_names.size(), static_cast<std::size_t>(std::max<Eigen::Index>(jacobian.cols(), 0)));
      // Limits are matched by position, so they must be listed in the group's joint order. A joint
      // with a missing or zero limit is left out rather than dividing by zero. A torque of -12
      // against a limit of 40 gives 0.3.
      for (std::size_t j = 0; j < columns; ++j) {
        if (j < effort_limits.size() && effort_limits[j] > 1e-9) {
          point_ratio = std::max(point_ratio, std::abs(torque(static_cast<Eigen::Index>(j))) / effort_limits[j]);
        }
      }
      suffix.max_torque_ratio = std::max(suffix.max_torque_ratio, point_ratio);

      double point_margin = kInf;
      // Distance to the nearer limit: at 2.9 in a range of -3 to 3 the margin is 0.1, and outside
      // the range it is negative. Joints without limits are skipped, and if none has one the
      // margin stays infinite. The lookup uses joint names as variable names, which holds for
      // joints with a single variable.
      for (std::size_t j = 0; j < joint_names.size() && j < positions.size(); ++j) {
        const auto & bounds = model->getVariableBounds(joint_names[j]);
        if (bounds.position_bounded_) {
          point_margin = std::min(
            point_margin, std::min(bounds.max_position_ - positions[j], positions[j] - bounds.min_position_));
        }
      }
      suffix.min_joint_limit_margin = std::min(suffix.min_joint_limit_margin, point_margin);

      double step = 0.0;
      if (!previous.empty() && previous.size() == positions.size()) {
        double sum_abs = 0.0;
        double sum_sq = 0.0;
        // A move from [0, 0] to [0.1, -0.2] gives a largest step of 0.2, a motion of 0.3 and a
        // squared sum of 0.05.
        for (std::size_t j = 0; j < positions.size(); ++j) {
          const double d = positions[j] - previous[j];
          step = std::max(step, std::abs(d));
          sum_abs += std::abs(d);
          sum_sq += d * d;
        }
        motion += sum_abs;
        // The step from the approach's end to the first suffix point counts towards motion and
        // largest step, but not towards smoothness, which describes the descent alone.
        if (i >= 1) {
          smoothness += sum_sq;
        }
      }
      suffix.max_joint_step = std::max(suffix.max_joint_step, step);
      previous = positions;

      waypoints.push_back(
        {{"index", static_cast<std::uint64_t>(i)}, {"joint_step", step}, {"condition_number", condition},
          {"torque_ratio", point_ratio}, {"joint_limit_margin", point_margin}, {"tool_z_dot_descent", dot}});
    }
    suffix.cartesian_smoothness = smoothness;
    suffix.joint_motion = motion;
    // Called twice, because the contact check runs after the metrics are stored. The first call
    // makes the keys present even if no scene is available; the second overwrites them with what
    // the check found.
    auto writeEarlyKeys = [&suffix](json & metrics) {
        metrics["early_allowed_contact_count"] = static_cast<std::uint64_t>(suffix.early_allowed_contact_count);
        metrics["earliest_allowed_contact_fraction"] = suffix.earliest_allowed_contact_fraction;
        metrics["early_contact_risk"] = suffix.early_contact_risk;
      };
    json metrics = {
      {"cartesian_smoothness", suffix.cartesian_smoothness},
      {"joint_motion", suffix.joint_motion},
      {"max_joint_step", suffix.max_joint_step},
      {"max_condition_number", suffix.max_condition_number},
      {"max_torque_ratio", suffix.max_torque_ratio},
      {"min_joint_limit_margin", suffix.min_joint_limit_margin},
      {"tool_z_dot_descent", suffix.tool_z_dot_descent},
      {"waypoints", waypoints},
    };
    writeEarlyKeys(metrics);
    // Writing by key into a JSON value such as an array or a string throws, so the report is made
    // an object first.
    if (!suffix.report.is_object()) {
      suffix.report = json::object();
    }
    suffix.report["metrics"] = metrics;

    std::shared_ptr<planning_scene::PlanningScene> scene = monitor_->getPlanningSceneCopy();
    if (!scene) {
      message = "planning scene unavailable for contact-aware suffix check";
      return false;
    }
    // Runs after the metrics are stored, so a suffix refused for a contact still reports its joint
    // and torque figures. It adds its own entries to the same report.
    const bool contacts_ok =
      _evaluateSuffixContacts(scene, group, joint_names, trajectory, contact_point, suffix, message);
    writeEarlyKeys(suffix.report["metrics"]);
    if (!contacts_ok) {
      return false;
    }

    // The first limit broken gives the message, so a suffix with several problems reports only the
    // first in this order. The comparisons are strict: a value exactly on its limit passes. An
    // infinite condition number fails against a finite limit.
    if (suffix.tool_z_dot_descent < settings.whole_solution_min_tool_z_dot_descent) {
      message = "tool axis is not aligned with descent axis";
    } else if (suffix.max_joint_step > settings.whole_solution_max_joint_step_rad) {
      message = "cartesian suffix joint jump too large";
    } else if (suffix.max_condition_number > settings.whole_solution_max_condition_number) {
      message = "cartesian suffix near singularity";
    } else if (suffix.max_torque_ratio > settings.whole_solution_max_torque_ratio) {
      message = "cartesian suffix force torque ratio too high";
    } else if (suffix.min_joint_limit_margin < settings.whole_solution_min_joint_limit_margin_rad) {
      message = "cartesian suffix too close to joint limit";
    } else {
      suffix.success = true;
      message = "cartesian suffix accepted";
      return true;
    }
    return false;
  } catch (const std::exception & e) {
    message = exceptionText("cartesian suffix evaluation failed", e);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Whole solution and its score

double MoveGroupMaster::_computeWholeForceApproachScore(const WholeForceApproachSolution & solution) const
{
  // Lower is better. Alignment adds 0 when the tool axis points along the descent, 0.1 at a dot
  // product of 0.9 and at most 2 when it points the opposite way; the two outer cases absorb
  // rounding beyond -1 and 1.
  const auto & s = force_approach_defaults_;
  const auto & suffix = solution.suffix;
  const double d = suffix.tool_z_dot_descent;
  double alignment = 0.0;
  if (d <= -1.0) {
    alignment = 2.0;
  } else if (d < 1.0) {
    alignment = 1.0 - d;
  }
  // Condition number and torque count relative to their limits, so 50 against a limit of 200 adds
  // a quarter of the weight. The joint-limit term is the inverse: a required margin of 0.05 and an
  // actual 0.10 add half the weight, and a smaller margin costs more. The floors of 1e-9 prevent a
  // division by zero.
  return s.whole_solution_scoring_weights_approach * solution.approach_result.total_loss +
         s.whole_solution_scoring_weights_cartesian_smoothness * suffix.cartesian_smoothness +
         s.whole_solution_scoring_weights_joint_motion * suffix.joint_motion +
         s.whole_solution_scoring_weights_early_contact * suffix.early_contact_risk +
         s.whole_solution_scoring_weights_singularity * suffix.max_condition_number /
         std::max(s.whole_solution_max_condition_number, 1e-9) +
         s.whole_solution_scoring_weights_torque * suffix.max_torque_ratio /
         std::max(s.whole_solution_max_torque_ratio, 1e-9) +
         s.whole_solution_scoring_weights_joint_limit * s.whole_solution_min_joint_limit_margin_rad /
         std::max(suffix.min_joint_limit_margin, 1e-9) +
         s.whole_solution_scoring_weights_tool_axis_alignment * alignment;
}

// Appends the suffix to the approach on the approach's clock, keeping only the time differences
// within the suffix, so it does not matter where the suffix's own clock starts. Positions are
// copied as they stand, so both inputs must list their joints in the same order.
trajectory_msgs::msg::JointTrajectory MoveGroupMaster::_combineApproachAndSuffixTrajectory(
  const trajectory_msgs::msg::JointTrajectory & approach, const trajectory_msgs::msg::JointTrajectory & suffix) const
{
  trajectory_msgs::msg::JointTrajectory combined = approach;
  if (combined.joint_names.empty()) {
    combined.joint_names = suffix.joint_names;
  }
  const double base = approach.points.empty() ? 0.0 : durationSeconds(approach.points.back().time_from_start);
  const double t0 = suffix.points.empty() ? 0.0 : durationSeconds(suffix.points.front().time_from_start);
  for (std::size_t i = 0; i < suffix.points.size(); ++i) {
    // With an approach ending at 3.0 s and suffix times of 3.0 and 3.7, the second suffix point
    // lands at 3.0 + 0.7 = 3.7. A time before the suffix's first one is treated as an offset of 0.
    double t = base + std::max(0.0, durationSeconds(suffix.points[i].time_from_start) - t0);
    if (i == 0) {
      // The descent starts where the approach ends: its first point repeats it.
      if (!combined.points.empty()) {
        continue;
      }
      t = base;
    } else if (!combined.points.empty()) {
      // Trajectory times must strictly increase to be executable. If the computed time does not
      // pass the previous point's, 1 ms is added to that one: 3.7 after 3.7 becomes 3.701.
      const double last = durationSeconds(combined.points.back().time_from_start);
      if (t <= last) {
        t = last + 0.001;
      }
    }
    trajectory_msgs::msg::JointTrajectoryPoint point = suffix.points[i];
    point.time_from_start = secondsToDurationMsg(t);
    // Velocities that the suffix already brings are kept; zeros fill in only where there are none.
    if (force_approach_defaults_.force_suffix_output_append_zero_velocity && point.velocities.empty()) {
      point.velocities.assign(point.positions.size(), 0.0);
    }
    combined.points.push_back(std::move(point));
  }
  return combined;
}

// Puts the trajectory's last positions on a copy of the monitor's state and reads the link pose
// from it. The pose is in the model frame, so a caller that wants another frame has to convert it.
// The outputs are valid only when the method returns true.
bool MoveGroupMaster::_computeEndEffectorPoseFromTrajectory(
  const trajectory_msgs::msg::JointTrajectory & trajectory, geometry_msgs::msg::Pose & pose,
  std::string & end_effector_link, std::string & message)
{
  try {
    if (trajectory.points.empty()) {
      message = "trajectory points is empty";
      return false;
    }
    const std::vector<std::string> group_names = monitor_ ? monitor_->getJointNames() : std::vector<std::string>();
    if (group_names.empty()) {
      message = "expected planning group joint names are empty";
      return false;
    }
    std::vector<std::size_t> indices;
    indices.reserve(group_names.size());
    // Without joint names the positions are taken to be in the group's order already. With names,
    // indices[j] is the column of the group's joint j: for a group [a, b] and a trajectory [b, a]
    // the indices are 1 and 0.
    if (trajectory.joint_names.empty()) {
      for (std::size_t j = 0; j < group_names.size(); ++j) {
        indices.push_back(j);
      }
    } else {
      for (const auto & name : group_names) {
        const auto it = std::find(trajectory.joint_names.begin(), trajectory.joint_names.end(), name);
        if (it == trajectory.joint_names.end()) {
          message = "trajectory is missing joint name for FK: " + name;
          return false;
        }
        indices.push_back(static_cast<std::size_t>(it - trajectory.joint_names.begin()));
      }
    }
    const auto & last = trajectory.points.back().positions;
    // The last point must hold exactly one value per group joint. Extra columns are refused, not
    // ignored.
    if (last.size() != indices.size()) {
      message = "last trajectory point has " + std::to_string(last.size()) + " positions, expected " +
        std::to_string(indices.size());
      return false;
    }
    std::vector<double> positions;
    positions.reserve(indices.size());
    for (const std::size_t index : indices) {
      // The names can outnumber the positions. With 7 names and 6 positions, index 6 would read
      // past the end; stopping leaves too few values and the count check below reports it.
      if (index >= last.size()) {
        break;
      }
      positions.push_back(last[index]);
    }
    if (positions.size() != group_names.size()) {
      message = "failed to reorder final trajectory positions for FK";
      return false;
    }
    const moveit::core::JointModelGroup * group = monitor_->getJointModelGroupPtr();
    if (group == nullptr) {
      message = "joint model group is null";
      return false;
    }
    end_effector_link = candidate_defaults_.constraints.end_effector_link.empty() ?
      monitor_->getEndEffectorLink() : candidate_defaults_.constraints.end_effector_link;
    moveit::core::RobotState state(monitor_->getRobotState());
    if (!state.getRobotModel() || !state.getRobotModel()->hasLinkModel(end_effector_link)) {
      message = "end-effector link is not in the robot model: " + end_effector_link;
      return false;
    }
    state.setJointGroupPositions(group, positions);
    state.update();
    pose = MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(
      state.getGlobalLinkTransform(end_effector_link));
    message = "end-effector pose computed";
    return true;
  } catch (const std::exception & e) {
    message = exceptionText("end-effector pose failed", e);
    return false;
  }
}

// Takes one planned approach through descent, checks, joining and scoring, in that order, because
// each stage reads what the one before stored in the solution. The solution is reset first, so on
// a false return it holds the reason and whatever was reached in this call.
bool MoveGroupMaster::_buildWholeForceApproachSolution(
  const LinkPosePrepareResult & prepared, const ParallelPlanner::PlanningResult & approach,
  const ForceControlDefaults::Profile & profile, WholeForceApproachSolution & solution)
{
  solution = WholeForceApproachSolution();
  solution.candidate_index = approach.candidate_index;
  solution.approach_result = approach;
  // An index beyond the candidate list leaves the default candidate in place instead of reading
  // outside the list.
  if (solution.candidate_index < prepared.candidates.size()) {
    solution.candidate = prepared.candidates[solution.candidate_index];
  }
  if (!approach.success) {
    solution.reason = approach.error_message.empty() ? "approach planning failed" : approach.error_message;
    return false;
  }
  // Gives each later refusal the same result: the reason in both places the report reads, an
  // infinite score and false as return value.
  auto fail = [&solution](const std::string & error) {
      solution.reason = error;
      solution.suffix.message = error;
      solution.success = false;
      solution.total_score = kInf;
      return false;
    };
  try {
    const auto & planned = approach.plan.trajectory_;
    // The prepared target is in the arm reference frame; the descent and its
    // checks work on link poses in the model frame.
    std::string error;
    // Without a monitor the frame stays the identity, which has no effect on a result:
    // _computeCartesianForceSuffix refuses a missing monitor itself.
    Eigen::Isometry3d to_model = Eigen::Isometry3d::Identity();
    if (monitor_ &&
      !zek_master::referenceFrameInModel(monitor_->getRobotState(), arm_reference_frame_, to_model, error))
    {
      return fail(error);
    }
    const auto & given = prepared.target_point.point;
    const Eigen::Vector3d target_in_model = to_model * Eigen::Vector3d(given.x, given.y, given.z);
    geometry_msgs::msg::Point target;
    target.x = target_in_model.x();
    target.y = target_in_model.y();
    target.z = target_in_model.z();
    if (!_computeCartesianForceSuffix(planned, target, solution.suffix, error)) {
      return fail(error);
    }
    // The z axis is the fallback if the report has no descent_axis. The vector read back is
    // normalised again so that its dot product with the tool axis is a true cosine; one of almost
    // zero length is left as it is to avoid dividing by it.
    Eigen::Vector3d axis(0.0, 0.0, 1.0);
    const json & report = solution.suffix.report;
    if (report.is_object() && report.contains("descent_axis") && report["descent_axis"].is_object()) {
      const json & a = report["descent_axis"];
      axis = Eigen::Vector3d(a.value("x", 0.0), a.value("y", 0.0), a.value("z", 1.0));
      const double length = axis.norm();
      if (length > 1e-9) {
        axis /= length;
      }
    }
    if (!_evaluateCartesianSuffix(planned, target, axis, profile, solution.suffix, error)) {
      return fail(error);
    }

    // Comes after the evaluation, so only an accepted suffix is joined and given force values.
    solution.combined_trajectory =
      _combineApproachAndSuffixTrajectory(planned.joint_trajectory, solution.suffix.joint_trajectory);
    // The joining drops the suffix's first point when there is an approach: 40 approach points and
    // 6 suffix points make 45, of which the last 5 are the descent. The total is therefore read
    // from the combined trajectory and not added up.
    const std::size_t approach_points = planned.joint_trajectory.points.size();
    const std::size_t total_points = solution.combined_trajectory.points.size();
    solution.combined_trajectory.header.frame_id = _buildRokaeForceFrameIdYaml(
      approach_points, total_points, total_points, solution.suffix.force_direction, profile);

    geometry_msgs::msg::Pose pose;
    std::string link;
    std::string pose_message;
    // The pose is information for the caller. If it cannot be computed the solution still
    // succeeds, and the report carries final_end_effector_error instead.
    const bool pose_ok = _computeEndEffectorPoseFromTrajectory(solution.combined_trajectory, pose, link, pose_message);
    if (pose_ok) {
      // The computed pose is in the model frame and is brought back to the arm reference frame, so
      // that it matches the frame name stored with it.
      solution.final_pose.header.frame_id = arm_reference_frame_;
      solution.final_pose.pose = MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(
        to_model.inverse() * MoveGroupUtillizer::Converter::convertToEigenIsometry3dFromPose(pose));
    }

    // Needs the metrics that _evaluateCartesianSuffix wrote into the suffix, so it cannot move
    // before that call.
    solution.total_score = _computeWholeForceApproachScore(solution);
    solution.success = true;
    solution.report = {
      {"candidate_index", solution.candidate_index},
      {"approach_score", approach.total_loss},
      {"suffix", solution.suffix.report},
      {"total_score", solution.total_score},
    };
    if (!pose_ok) {
      solution.report["final_end_effector_error"] = pose_message;
    }
    return true;
  } catch (const std::exception & e) {
    // Removes a report that was complete or partly built before the throw, so that a failed
    // solution does not carry the values of a successful one.
    solution.report = json::object();
    return fail(exceptionText("whole force approach solution failed", e));
  }
}

// ---------------------------------------------------------------------------
// Planning over a candidate set

namespace
{
// The index counts from 0 and the label from 1, so candidate 0 is shown as label 1.
json failureObject(std::size_t index, int error_code, const std::string & reason)
{
  return {
    {"candidate_index", static_cast<std::uint64_t>(index)}, {"candidate_label", static_cast<std::uint64_t>(index + 1)},
    {"error_code", error_code}, {"reason", reason}};
}

json indicesToJson(const std::vector<std::size_t> & indices)
{
  json out = json::array();
  for (const auto index : indices) {
    out.push_back(static_cast<std::uint64_t>(index));
  }
  return out;
}

// Roll, pitch and yaw are taken from a normalised copy, since the rotation matrix expects a unit
// quaternion. The reported quaternion is the pose's own, unchanged.
json finalEndEffectorToJson(const std::string & ee_link, const geometry_msgs::msg::Pose & pose)
{
  tf2::Quaternion q(pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w);
  q.normalize();
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
  tf2::Matrix3x3(q).getRPY(roll, pitch, yaw);
  const double deg = 180.0 / M_PI;
  return {
    {"ee_link", ee_link},
    {"position", MoveGroupUtillizer::JsonConverter::pointToJson(pose.position)},
    {"quaternion", MoveGroupUtillizer::JsonConverter::quaternionToJson(pose.orientation)},
    {"angles_rad", {{"roll", roll}, {"pitch", pitch}, {"yaw", yaw}}},
    {"angles_deg", {{"roll", roll * deg}, {"pitch", pitch * deg}, {"yaw", yaw * deg}}},
  };
}

json threadStatsToJson(const ParallelPlanner::BatchStats & stats)
{
  json out = zek_master::batchStatsToJson(stats);
  // The force approach reports the batch's counters and task times only.
  out.erase("batch_duration_ms");
  out.erase("ompl_ms");
  out.erase("precheck_ms");
  return out;
}

bool finitePoint(const geometry_msgs::msg::Point & p)
{
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}
}  // namespace

// Plans approaches to the candidates in parallel, verifies them, then builds a whole solution for
// each remaining one in turn and returns the lowest score. The chosen index, trajectory and pose
// are written on success only. The report is filled as soon as the approach results are known, so
// it also explains the two later failures, where no approach or no whole solution passed.
bool MoveGroupMaster::_planForceApproachToCandidateSet(
  const Link6PoseCandidateSet & candidate_set, const std::string & goal_force_profile,
  ParallelPlanner::PlanningResult & approach, LinkPosePrepareResult & prepared, uint64_t & selected_index,
  std::string & profile_name, trajectory_msgs::msg::JointTrajectory & combined_trajectory,
  geometry_msgs::msg::PoseStamped & final_pose, nlohmann::json & report, std::string & message, std::string & trace,
  const std::string & planning_mode, const std::function<bool()> & is_canceled)
{
  const auto logger = get_logger();
  const auto start = std::chrono::steady_clock::now();
  try {
    if (candidate_set.contact_point.header.frame_id.empty()) {
      message = "candidate_set.contact_point.header.frame_id is required for force approach";
      return false;
    }

    // The configured profile is the one reported when the goal names none, so
    // it is also the one applied.
    json profile_request = json::object();
    const std::string & requested =
      goal_force_profile.empty() ? force_approach_defaults_.force_profile : goal_force_profile;
    if (!requested.empty()) {
      profile_request["force_profile"] = requested;
    }
    // The message doubles as the error signal of the profile lookup: it is emptied before the
    // call, and text in it afterwards means failure. Leftover text from the caller would otherwise
    // look like an error.
    message.clear();
    const ForceControlDefaults::Profile profile = _forceProfileFromRequest(profile_request, profile_name, message);
    if (!message.empty()) {
      return false;
    }

    const CandidatePlanningDefaults options = _candidatePlanningOptions();
    const auto prepare_start = std::chrono::steady_clock::now();
    if (!_candidateSetToLinkPosePrepareResult(candidate_set, prepared, message)) {
      return false;
    }
    if (!finitePoint(prepared.target_point.point)) {
      message = "candidate_set.contact_point is not finite";
      return false;
    }
    std::vector<geometry_msgs::msg::Pose> poses = _linkPoseCandidatesToPoses(prepared.candidates);
    // At least one candidate is kept even with a setting of 0 or less. Cutting the tail leaves the
    // indices of the others unchanged, so they still point into the full prepared.candidates list.
    // Earlier candidates win when there are too many.
    const std::size_t limit =
      static_cast<std::size_t>(std::max(force_approach_defaults_.whole_solution_max_candidate_count, 1));
    if (poses.size() > limit) {
      poses.resize(limit);
    }
    // The flags run parallel to the poses and are cut to the same length before they go to the
    // visualizer.
    std::vector<bool> flags = prepared.candidate_flags;
    if (flags.size() > poses.size()) {
      flags.resize(poses.size());
    }
    if (options.publish_debug_markers && visualizer_) {
      // Candidates that belong to one cluster: 5 pitch samples with the reverse yaw make 10. The
      // product is formed in 64 bits and then limited, so a large setting cannot overflow the int
      // that is passed on.
      const std::int64_t cluster =
        std::max<std::int64_t>(static_cast<std::int64_t>(options.pitch_sample_count) *
        (options.include_reverse_yaw ? 2 : 1), 1);
      visualizer_->pubDisplayRadialRayClusterToArcLineDetailed(
        poses, flags, prepared.target_point.point,
        static_cast<int>(std::min<std::int64_t>(cluster, std::numeric_limits<int>::max())),
        std::string(arm_reference_frame_));
    }
    const std::int64_t prepare_ms = elapsedMs(prepare_start);

    if (!parallel_planner_) {
      message = "parallel approach planning produced no results";
      return false;
    }
    ParallelPlanner::PlannerConfig config = options.planner;
    config.fast_mode = planning_mode == "fast";
    const auto approach_start = std::chrono::steady_clock::now();
    // The ranked call: successful approaches come best first (loss, then
    // candidate index, then attempt), so equal whole scores keep the
    // approach the planner ranked first.
    // The planner solves and plans in the model frame.
    std::vector<LinkPoseCandidate> in_model(
      prepared.candidates.begin(), prepared.candidates.begin() + static_cast<std::ptrdiff_t>(poses.size()));
    // Only this copy is converted. The prepared candidates and target stay in the arm reference
    // frame, because _buildWholeForceApproachSolution does its own conversion and would otherwise
    // apply it twice.
    if (monitor_ &&
      !zek_master::candidatesInModelFrame(monitor_->getRobotState(), arm_reference_frame_, in_model, message))
    {
      return false;
    }
    // An approach that ends within the descent's joint-limit margin is one
    // its descent is refused for: the goal keeps that margin.
    ParallelPlanner::GoalConstraintConfig goal = options.constraints;
    goal.joint_limit_margin_rad = std::max(force_approach_defaults_.whole_solution_min_joint_limit_margin_rad, 0.0);
    // Loss weights are passed only when they were set explicitly; a null pointer stands for their
    // absence.
    ParallelPlanner::RankedResults ranked = parallel_planner_->planToCandidatePosesRanked(
      _linkPoseCandidatesToPoses(in_model), options.loss_weights_explicit ? &options.loss_weights : nullptr, config,
      goal, &trace, is_canceled);
    const std::int64_t approach_ms = elapsedMs(approach_start);
    // Tested before the results are judged, so that a canceled batch is reported as canceled and
    // not as a planning failure. No descent is evaluated in that case.
    if (is_canceled && is_canceled()) {
      message = "canceled during approach planning";
      return false;
    }
    // Successes come first in their ranked order, followed by the failures; the tie rule at the
    // end depends on this order. Both lists are moved out, while ranked.stats is left intact for
    // the report.
    std::vector<ParallelPlanner::PlanningResult> results = std::move(ranked.successful_results);
    results.insert(
      results.end(), std::make_move_iterator(ranked.failed_results.begin()),
      std::make_move_iterator(ranked.failed_results.end()));
    if (results.empty()) {
      message = "parallel approach planning produced no results";
      return false;
    }

    const double verify_step = options.final_path_verify_max_joint_step_rad;
    std::vector<ParallelPlanner::PlanningResult> retained;
    std::vector<std::size_t> success_indices;
    std::vector<std::size_t> failed_indices;
    json approach_failed = json::array();
    std::shared_ptr<planning_scene::PlanningScene> verify_scene;
    const moveit::core::JointModelGroup * verify_group = nullptr;
    std::vector<std::string> verify_names;
    for (const auto & result : results) {
      const std::size_t index = static_cast<std::size_t>(result.candidate_index);
      if (!result.success) {
        failed_indices.push_back(index);
        approach_failed.push_back(failureObject(
            index, result.error_code,
            result.error_message.empty() ? std::string("approach planning failed") : result.error_message));
        continue;
      }
      // Checks a successful approach again at the configured joint step, and a setting of 1e-9 or
      // less turns this off. A path that fails is moved to the failures with error code -2 and
      // gets no descent.
      if (verify_step > 1e-9) {
        // The scene copy is made at the first need and shared by the remaining candidates, so they
        // are judged against the same surroundings and the copy is paid for once.
        if (!verify_scene && monitor_) {
          verify_names = monitor_->getJointNames();
          verify_group = monitor_->getJointModelGroupPtr();
          verify_scene = monitor_->getPlanningSceneCopy();
        }
        int samples = 0;
        std::string verify_message;
        if (!_verifyJointTrajectory(
            result.plan.trajectory_.joint_trajectory, verify_scene, verify_group, verify_names, verify_step, samples,
            verify_message))
        {
          failed_indices.push_back(index);
          json failure = failureObject(index, -2, "approach path verify failed: " + verify_message);
          failure["sampled_states"] = samples;
          approach_failed.push_back(failure);
          RCLCPP_WARN(
            logger,
            "[Force Approach] candidate=%zu label=%zu approach rejected by path verify (step=%.3frad samples=%d): %s",
            index, index + 1, verify_step, samples, verify_message.c_str());
          continue;
        }
      }
      // Both lists grow together, so an entry in one belongs to the entry at the same place in the
      // other.
      retained.push_back(result);
      success_indices.push_back(index);
    }

    RCLCPP_INFO(
      logger, "[Force Approach] approach done success=%zu/%zu success_labels=%s failed=%zu suffix_candidates=%zu",
      retained.size(), results.size(), zek_master::formatLabelList(success_indices).c_str(), failed_indices.size(),
      retained.size());
    RCLCPP_DEBUG(
      logger, "[Force Approach] approach failed_labels=%s success_labels=%s",
      zek_master::formatLabelList(failed_indices).c_str(), zek_master::formatLabelList(success_indices).c_str());

    // Shared by the early exit and the full run so that both reports have the same keys. It
    // captures by reference, so the counts and the total time are those at the moment of the call.
    // candidate_count is the number after the limit was applied.
    auto baseReport = [&](std::size_t suffix_evaluated, std::size_t suffix_success,
        const std::vector<std::size_t> & evaluated, std::int64_t suffix_ms, const json & solutions) {
        return json{
          {"planner", "whole_force_approach_solution"},
          {"candidate_count", static_cast<std::uint64_t>(poses.size())},
          {"approach_result_count", static_cast<std::uint64_t>(results.size())},
          {"approach_success_count", static_cast<std::uint64_t>(retained.size())},
          {"suffix_evaluated_count", static_cast<std::uint64_t>(suffix_evaluated)},
          {"suffix_success_count", static_cast<std::uint64_t>(suffix_success)},
          {"force_profile", profile_name},
          {"approach_success_indices", indicesToJson(success_indices)},
          {"approach_success_labels", zek_master::labelsToJson(success_indices)},
          {"approach_failed_indices", indicesToJson(failed_indices)},
          {"approach_failed_labels", zek_master::labelsToJson(failed_indices)},
          {"approach_failed", approach_failed},
          {"suffix_evaluated_indices", indicesToJson(evaluated)},
          {"suffix_evaluated_labels", zek_master::labelsToJson(evaluated)},
          {"timing_ms",
            {{"total", elapsedMs(start)}, {"prepare", prepare_ms}, {"approach_plan", approach_ms},
              {"suffix_eval", suffix_ms}}},
          {"solutions", solutions},
        };
      };

    // The report is filled before returning, so the caller can see the reason for each failed
    // approach. In the approach output only the error code is set.
    if (retained.empty()) {
      report = baseReport(0, 0, {}, 0, json::array());
      RCLCPP_INFO(
        logger,
        "[Force Approach Timing] total=%ldms prepare=%ldms approach=%ldms suffix=0ms candidates=%zu "
        "approach_success=0 suffix_success=0",
        static_cast<long>(elapsedMs(start)), static_cast<long>(prepare_ms), static_cast<long>(approach_ms),
        poses.size());
      approach.error_code = 99999;
      message = "no approach planning result succeeded";
      return false;
    }

    const auto suffix_start = std::chrono::steady_clock::now();
    std::vector<std::size_t> evaluated;
    json solutions = json::array();
    std::size_t suffix_success = 0;
    std::unique_ptr<WholeForceApproachSolution> best;
    for (const auto & retained_result : retained) {
      const std::size_t index = static_cast<std::size_t>(retained_result.candidate_index);
      evaluated.push_back(index);
      auto solution = std::make_unique<WholeForceApproachSolution>();
      const bool built = _buildWholeForceApproachSolution(prepared, retained_result, profile, *solution);
      const auto & s = solution->suffix;
      RCLCPP_DEBUG(
        logger,
        "[Force Approach][candidate=%zu label=%zu] approach=success suffix=%s fraction=%.3f points=%zu "
        "contacts=%zu/%zu early=%zu risk=%.3f joint_step=%.4f cond=%.2f torque=%.3f limit_margin=%.4f "
        "tool_dot=%.3f score=%.4f reason=%s",
        index, index + 1, built ? "success" : "failed", s.cartesian_fraction, s.joint_trajectory.points.size(),
        s.allowed_contact_count, s.contact_check_points, s.early_allowed_contact_count, s.early_contact_risk,
        s.max_joint_step, s.max_condition_number, s.max_torque_ratio, s.min_joint_limit_margin,
        s.tool_z_dot_descent, solution->total_score, solution->reason.empty() ? "-" : solution->reason.c_str());

      // A refused solution may have an empty report, so its entry starts from an empty object and
      // still gets the index, the outcome and the reason.
      json entry = solution->report.is_object() && !solution->report.empty() ? solution->report : json::object();
      entry["candidate_index"] = static_cast<std::uint64_t>(index);
      entry["candidate_label"] = static_cast<std::uint64_t>(index + 1);
      entry["approach_success"] = true;
      entry["approach_score"] = retained_result.total_loss;
      entry["solution_success"] = built;
      if (!solution->reason.empty()) {
        entry["reject_reason"] = solution->reason;
      }
      // Set only on refusal, so the key is missing for a solution that passed.
      if (!s.message.empty()) {
        entry["suffix_reject_reason"] = s.message;
      }
      solutions.push_back(std::move(entry));

      if (built) {
        ++suffix_success;
        // The strict comparison keeps the earlier of two equal scores: with 4.2, 3.9 and 3.9 the
        // second is chosen, which is the approach the planner ranked higher. The entry for the
        // report is made before this move, because solution is empty afterwards.
        if (!best || solution->total_score < best->total_score) {
          best = std::move(solution);
        }
      }
    }
    const std::int64_t suffix_ms = elapsedMs(suffix_start);
    report = baseReport(evaluated.size(), suffix_success, evaluated, suffix_ms, solutions);
    report["planning_mode"] = config.fast_mode ? "fast" : "default";
    // Batch statistics are reported in the default mode and left out in the fast one.
    if (!config.fast_mode) {
      report["thread_stats"] = threadStatsToJson(ranked.stats);
    }
    RCLCPP_INFO(
      logger,
      "[Force Approach Timing] total=%ldms prepare=%ldms approach=%ldms suffix=%ldms candidates=%zu "
      "approach_success=%zu suffix_success=%zu",
      static_cast<long>(elapsedMs(start)), static_cast<long>(prepare_ms), static_cast<long>(approach_ms),
      static_cast<long>(suffix_ms), poses.size(), retained.size(), suffix_success);

    // The report already holds each solution with its reject reason, so the message can stay
    // general.
    if (!best) {
      approach.error_code = 99999;
      message = "no whole force approach solution passed cartesian/safety evaluation";
      return false;
    }
    // Written together from the same solution, so that the approach, index, trajectory and pose
    // belong to one candidate.
    approach = best->approach_result;
    selected_index = best->candidate_index;
    combined_trajectory = best->combined_trajectory;
    final_pose = best->final_pose;
    report["selected_candidate_index"] = best->candidate_index;
    report["selected_candidate_label"] = best->candidate_index + 1;
    report["selected_total_score"] = best->total_score;
    report["selected_solution"] = best->report;
    report["final_end_effector"] =
      finalEndEffectorToJson(candidate_defaults_.constraints.end_effector_link, best->final_pose.pose);
    message = "force approach trajectory planned";
    return true;
  } catch (const std::exception & e) {
    message = exceptionText("force approach planning failed", e);
    return false;
  }
}
