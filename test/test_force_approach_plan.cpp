// Force-approach planning on the planning node, with move_group and the
// simulated arm in the same process: the Cartesian force descent (distance
// table, clock continuation, a path that stops short), the suffix
// evaluation's numbers on postures where they are known by hand or by an
// independent finite-difference Jacobian, the contact rules and the verdict
// order, the whole solution (join, force YAML, final pose, score), and
// planning over candidate sets prepared by PrepareLink6Poses end to end with
// its bad inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/msg/collision_object.hpp>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <shape_msgs/msg/solid_primitive.hpp>

#include "move_group_master_internal.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "scripted_planner.hpp"
#include "wait_until.hpp"
#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using Prepare = nimbulon_zek_protocol::srv::PrepareLink6Poses;
using Suffix = MoveGroupMaster::CartesianSuffixResult;
using Solution = MoveGroupMaster::WholeForceApproachSolution;
using CandidateSet = MoveGroupMaster::Link6PoseCandidateSet;

// Reaches the node's private settings and members.
struct MoveGroupMasterTestAccess
{
  // The settings, candidate and force accessors return references into the running node, so a
  // write takes effect on the node's next call and stays there. Nothing here undoes it: the
  // fixture's TearDown puts the saved copies back after each case, and a case that changes a
  // setting halfway has to restore it itself.
  static MoveGroupMaster::ForceApproachPickDefaults& settings(MoveGroupMaster& n) { return n.force_approach_defaults_; }
  static MoveGroupMaster::CandidatePlanningDefaults& candidates(MoveGroupMaster& n) { return n.candidate_defaults_; }
  static MoveGroupMaster::ForceControlDefaults& force(MoveGroupMaster& n) { return n.force_control_defaults_; }
  static MoveGroupMonitor& monitor(MoveGroupMaster& n) { return *n.monitor_; }
  static ParallelPlanner& planner(MoveGroupMaster& n) { return *n.parallel_planner_; }

  // Builds the descent and nothing more. The measured numbers and the verdict come from
  // evaluate(), which takes the same Suffix record and fills it further, so a case that wants a
  // verdict calls suffix() first and then evaluate() with the same approach and target.
  static bool suffix(MoveGroupMaster& n, const moveit_msgs::msg::RobotTrajectory& approach,
                     const geometry_msgs::msg::Point& target, Suffix& result, std::string& status)
  {
    return n._computeCartesianForceSuffix(approach, target, result, status);
  }
  // The other way to build the descent: it writes a whole trajectory, approach included, into
  // output instead of filling a Suffix. It takes the force profile the node picks for an empty
  // request.
  static bool ikDescent(MoveGroupMaster& n, const moveit_msgs::msg::RobotTrajectory& approach,
                        const geometry_msgs::msg::Point& target, trajectory_msgs::msg::JointTrajectory& output,
                        json& report, std::string& status)
  {
    return n._buildForceApproachTrajectory(approach, target, profile(n), output, report, status);
  }
  static bool evaluate(MoveGroupMaster& n, const moveit_msgs::msg::RobotTrajectory& approach,
                       const geometry_msgs::msg::Point& contact, const Eigen::Vector3d& axis, Suffix& suffix,
                       std::string& message)
  {
    return n._evaluateCartesianSuffix(approach, contact, axis, profile(n), suffix, message);
  }
  // Runs the contact check without the rest of the evaluation. The caller hands in the scene, so a
  // case can put an obstacle into a copy of its own, while the joint group and joint names still
  // come from the node's monitor. The counters and the report are written into suffix, even when
  // the check fails.
  static bool contacts(MoveGroupMaster& n, std::shared_ptr<planning_scene::PlanningScene> scene,
                       const trajectory_msgs::msg::JointTrajectory& t, const geometry_msgs::msg::Point& contact,
                       Suffix& suffix, std::string& message)
  {
    return n._evaluateSuffixContacts(scene, n.monitor_->getJointModelGroupPtr(), n.monitor_->getJointNames(), t,
                                     contact, suffix, message);
  }
  static bool whole(MoveGroupMaster& n, const MoveGroupMaster::LinkPosePrepareResult& prepared,
                    const ParallelPlanner::PlanningResult& approach, Solution& solution)
  {
    return n._buildWholeForceApproachSolution(prepared, approach, profile(n), solution);
  }
  static double score(MoveGroupMaster& n, const Solution& s) { return n._computeWholeForceApproachScore(s); }
  static trajectory_msgs::msg::JointTrajectory combine(MoveGroupMaster& n,
                                                       const trajectory_msgs::msg::JointTrajectory& a,
                                                       const trajectory_msgs::msg::JointTrajectory& s)
  {
    return n._combineApproachAndSuffixTrajectory(a, s);
  }
  static bool finalPose(MoveGroupMaster& n, const trajectory_msgs::msg::JointTrajectory& t,
                        geometry_msgs::msg::Pose& pose, std::string& link, std::string& message)
  {
    return n._computeEndEffectorPoseFromTrajectory(t, pose, link, message);
  }
  // Holds all outputs of one planning call together. The report starts as a marker object, so a
  // case can tell a call that stopped before writing its report (the marker is still there) from
  // one that failed later with a report of its own.
  struct Plan
  {
    bool ok = false;
    ParallelPlanner::PlanningResult approach;
    MoveGroupMaster::LinkPosePrepareResult prepared;
    uint64_t selected = 0;
    std::string profile;
    trajectory_msgs::msg::JointTrajectory trajectory;
    geometry_msgs::msg::PoseStamped final_pose;
    json report = json{ { "untouched", true } };
    std::string message;
    std::string trace;
  };
  // An empty profile leaves the choice to the node's configured force profile, and an empty mode
  // is reported as "default". The profile argument is the request; the name the node settled on
  // comes back in p.profile.
  static Plan plan(MoveGroupMaster& n, const CandidateSet& set, const std::string& profile = "",
                   const std::string& mode = "")
  {
    Plan p;
    p.prepared.candidates.resize(1);  // a sentinel: untouched when planning stops before the set
    p.ok = n._planForceApproachToCandidateSet(set, profile, p.approach, p.prepared, p.selected, p.profile,
                                              p.trajectory, p.final_pose, p.report, p.message, p.trace, mode);
    return p;
  }
  // An empty request object makes the node fall back to its own configured profile. The helper
  // passes the profile on and drops the resolved name and the error text, so cases that test
  // profile names go through plan() instead.
  static MoveGroupMaster::ForceControlDefaults::Profile profile(MoveGroupMaster& n)
  {
    std::string name, error;
    return n._forceProfileFromRequest(json::object(), name, error);
  }
};
using Access = MoveGroupMasterTestAccess;

// The node's planner's worker pool, to give its workers a pipeline the test scripts.
struct ParallelPlannerTestAccess
{
  // Hands out the planner's own vector, not a copy. Replacing a worker's pipeline through it lasts
  // beyond the case, so the caller must keep the old pointers and put them back before another
  // case plans.
  static std::vector<ParallelPlanner::ThreadResource>& pool(ParallelPlanner& planner)
  {
    return planner.thread_resources_;
  }
};

namespace
{
// This order is the one the posture vectors of the file use: position i belongs to name i. It must
// also be the joint order of the "xm_group" group, because stateAt() passes the same vectors to
// setJointGroupPositions(), which takes values in group order and looks at no names.
const std::vector<std::string> kJoints{ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };
// Forearm forward, flange pointing down in front of the base.
const std::vector<double> kReady{ 0.0, 0.35, 1.2, 0.0, 1.2, 0.0 };
const std::vector<double> kZero(6, 0.0);

// Starts the shared work cell and the planning node once for the whole test program; gtest calls
// SetUp before the first case and TearDown after the last. All cases therefore work on one live
// node, which is why the fixture resets the arm and the settings around each of them.
struct Peers : public ::testing::Environment
{
  void SetUp() override
  {
    // The cell comes up before the node, since the node's parameter list is built from the cell's
    // parameters and the node talks to the move_group and the arm that the cell holds.
    cell = std::make_unique<work_cell::Peers>("force_approach_client", kReady);
    move_group = cell->move_group.get();
    robot = cell->robot.get();
    auto overrides = cell->params;
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master->_initialize();
    master->run();
    // Planning refuses until the scene holds the cloud's octomap.
    for (int i = 0; i < 300; ++i)
    {
      // One round of at most 300, with 100 ms between them, so the wait lasts about 30 s at most.
      // The scene is asked for anew in each round, because the octomap arrives while the loop is
      // running.
      auto scene = Access::monitor(*master).getPlanningSceneCopy();
      if (scene && Access::monitor(*master).checkReadyPlanningScene(scene))
        break;
      std::this_thread::sleep_for(100ms);
    }
    // The snapshots are taken after _initialize() and run(), so they hold the values the node
    // really works with, parameter overrides included. Taken earlier, the fixture's TearDown would
    // write back settings the node had not loaded yet.
    defaults = Access::settings(*master);
    candidate_defaults = Access::candidates(*master);
    force_defaults = Access::force(*master);
  }
  void TearDown() override
  {
    // Goes in the reverse order of SetUp: the node stops and is released while the move_group and
    // the arm it talks to still exist, and the cell goes last. The plain pointers move_group and
    // robot are invalid once the cell is reset.
    master->teardown();
    master.reset();
    cell.reset();
  }

  std::unique_ptr<work_cell::Peers> cell;
  // This pointer and the next only borrow: the cell owns both objects. They save the cases a walk
  // through the cell for the robot model and for the arm's position.
  move_group::MoveGroupNode* move_group = nullptr;
  zek_sim::SimulatedRobot* robot = nullptr;
  std::shared_ptr<MoveGroupMaster> master;
  MoveGroupMaster::ForceApproachPickDefaults defaults;
  MoveGroupMaster::CandidatePlanningDefaults candidate_defaults;
  MoveGroupMaster::ForceControlDefaults force_defaults;
};
// The registration happens while static variables are initialised, before main runs the cases.
// gtest takes ownership of the environment and deletes it itself, so this pointer must not be
// deleted; the cast only restores the type that AddGlobalTestEnvironment returns as its base
// class.
Peers* const peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

// Joins the two integer parts of the message into one number: sec 2 and nanosec 500000000 give
// 2.5.
double seconds(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}

builtin_interfaces::msg::Duration duration(double s)
{
  // Uses the node's own conversion, so the times the cases feed in are rounded in the same way as
  // the ones the node writes.
  return zek_master::secondsToDurationMsg(s);
}

// Leaves velocities empty on purpose of the checks: a point that later carries velocities got them
// from the node or from the case itself, as the combining case tests.
trajectory_msgs::msg::JointTrajectoryPoint point(const std::vector<double>& q, double t)
{
  trajectory_msgs::msg::JointTrajectoryPoint p;
  p.positions = q;
  p.time_from_start = duration(t);
  return p;
}

// An approach made of a single point, which is then its end as well. The descent builders continue
// from the last point's posture and time, so with the default t a descent starts at 2.5 s.
moveit_msgs::msg::RobotTrajectory approachEndingAt(const std::vector<double>& q, double t = 2.5)
{
  moveit_msgs::msg::RobotTrajectory approach;
  approach.joint_trajectory.joint_names = kJoints;
  approach.joint_trajectory.points.push_back(point(q, t));
  return approach;
}

// Forward kinematics on the robot model held by move_group, apart from the planning node's own
// calculation. The defaults come first so that joints outside the group have defined values, and
// update() then computes the link transforms from the joint values just set.
moveit::core::RobotState stateAt(const std::vector<double>& q)
{
  moveit::core::RobotState state(peers->move_group->planningSceneMonitor()->getRobotModel());
  state.setToDefaultValues();
  state.setJointGroupPositions("xm_group", q);
  state.update();
  return state;
}

// Returns the transform by value. getGlobalLinkTransform() gives a reference into the state, and
// the state here is a temporary that is gone when the function returns.
Eigen::Isometry3d link6At(const std::vector<double>& q)
{
  return stateAt(q).getGlobalLinkTransform("link6");
}

geometry_msgs::msg::Point toPoint(const Eigen::Vector3d& v)
{
  geometry_msgs::msg::Point p;
  p.x = v.x();
  p.y = v.y();
  p.z = v.z();
  return p;
}

// The tool tip's linear Jacobian by central differences of forward
// kinematics: independent of MoveIt's Jacobian and of its reference point.
Eigen::MatrixXd tipJacobian(const std::vector<double>& q, double tool_length)
{
  // One column per joint: how far the tip moves in metres per radian of that joint. The tip lies
  // tool_length along link6's z axis, so it is the transform applied to (0, 0, tool_length).
  Eigen::MatrixXd j(3, 6);
  const double h = 1e-6;
  for (int c = 0; c < 6; ++c)
  {
    std::vector<double> plus = q, minus = q;
    // Stepping to both sides of q cancels the first error term, which leaves an error of the order
    // of h squared. With h at 1e-6 rad the two postures are 2e-6 rad apart, hence the division by
    // 2h below.
    plus[c] += h;
    minus[c] -= h;
    const Eigen::Vector3d a = link6At(plus) * Eigen::Vector3d(0, 0, tool_length);
    const Eigen::Vector3d b = link6At(minus) * Eigen::Vector3d(0, 0, tool_length);
    j.col(c) = (a - b) / (2 * h);
  }
  return j;
}

double conditionOf(const Eigen::MatrixXd& j)
{
  // A 3 by 6 matrix has three singular values. The ratio of the largest to the smallest is at
  // least 1 and grows without bound as the arm loses a direction in which the tip can move.
  const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(j).singularValues();
  return sv.maxCoeff() / sv.minCoeff();
}

// nlohmann::json keeps the keys of an object sorted by default. That is why the expected key lists
// in the cases are in alphabetical order and not in the order in which the node writes them.
std::vector<std::string> keysOf(const json& object)
{
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

// Looks again from one character after each hit. The word "force_flag:" is also found in
// "force_flag: true", so the first counts all items of the force YAML and the second those that
// press.
std::size_t countOf(const std::string& text, const std::string& word)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++n;
  return n;
}

// A cube whose edge is size, aligned with base_link: size 0.02 reaches 0.01 m to each side of the
// centre. The frame is fixed, so the centre has to be given in base_link, as link6At() gives it
// for this robot.
moveit_msgs::msg::CollisionObject box(const std::string& id, const Eigen::Vector3d& centre, double size)
{
  moveit_msgs::msg::CollisionObject object;
  object.id = id;
  object.header.frame_id = "base_link";
  object.operation = moveit_msgs::msg::CollisionObject::ADD;
  shape_msgs::msg::SolidPrimitive primitive;
  primitive.type = shape_msgs::msg::SolidPrimitive::BOX;
  primitive.dimensions = { size, size, size };
  geometry_msgs::msg::Pose pose;
  pose.position = toPoint(centre);
  pose.orientation.w = 1.0;
  object.primitives.push_back(primitive);
  object.primitive_poses.push_back(pose);
  return object;
}

}  // namespace

// Gives the cases short names for the shared node and wipes their traces: the arm goes to the
// ready posture before each one, and the three groups of settings go back to their saved values
// after it. A box in the world or a swapped pipeline is not covered, so a case that makes one must
// remove it itself.
class ForceApproachPlan : public ::testing::Test
{
protected:
  // Only sets the simulated arm. It does not wait until the node has seen the new position, so a
  // case that depends on another start posture has to wait for that itself.
  void SetUp() override { peers->robot->arm()->setPositions(kReady); }
  // Every case starts from the node's own settings.
  void TearDown() override
  {
    settings() = peers->defaults;
    Access::candidates(node()) = peers->candidate_defaults;
    Access::force(node()) = peers->force_defaults;
  }
  static MoveGroupMaster& node() { return *peers->master; }
  static MoveGroupMaster::ForceApproachPickDefaults& settings() { return Access::settings(node()); }

  /// A suffix record holding the given postures as its descent, pressing
  /// down the flange axis of the first.
  static Suffix suffixThrough(const std::vector<std::vector<double>>& postures)
  {
    // A hand-made descent, with points 0.1 s apart from 1.0 s on. It passes through exactly the
    // postures given, so a case knows in advance what the evaluation has to measure.
    Suffix s;
    s.joint_trajectory.joint_names = kJoints;
    for (std::size_t i = 0; i < postures.size(); ++i)
      s.joint_trajectory.points.push_back(point(postures[i], 1.0 + 0.1 * i));
    // The descent moves along the flange's z axis, and the node stores the force direction as the
    // reverse of that axis. The minus sign keeps a hand-made record in line with what the suffix
    // builder writes.
    s.force_direction = -link6At(postures.front()).linear().col(2);
    return s;
  }

  /// Candidates around a point, prepared by the node's own service.
  static CandidateSet prepare(const Eigen::Vector3d& target, double radius, int yaw_count, int pitch_count,
                              double max_pitch_deg)
  {
    // Goes through the public service and not through a private method, so the candidates have the
    // form a client of the node would get.
    auto r = std::make_shared<Prepare::Request>();
    r->target_point.header.frame_id = "base_link";
    r->target_point.point = toPoint(target);
    r->radius = radius;
    r->yaw_count = yaw_count;
    r->pitch_count = pitch_count;
    r->max_pitch_deg = max_pitch_deg;
    auto response = peers->cell->call<Prepare>("/zek/prepare_link6_poses", r);
    // No response and a refused request both end as an empty set. The cases notice through the
    // number of candidates or through the planning message, not here.
    return response && response->success ? response->candidate_set : CandidateSet();
  }

  /// The reachable work-cell set the planning cases share: 8 candidates
  /// 0.25 m around a point in front of the robot, the tool 0.2 m long.
  static CandidateSet workSet()
  {
    // Prepared on the first call and then kept for the whole program: 4 yaw steps times 2 pitch
    // steps give the 8 candidates. The function returns a copy, so a case may reorder or damage
    // its set without touching the one the others use.
    static const CandidateSet set = prepare(Eigen::Vector3d(0.45, 0.0, 0.25), 0.25, 4, 2, 20.0);
    return set;
  }
};

// ---------------------------------------------------------------------------
// Cartesian force suffix

TEST_F(ForceApproachPlan, DescentDistanceFollowsTheToolAndItsLimits)
{
  // The target points of the table are built from the flange's own position and z axis at the
  // ready posture. The distance in a row is therefore the exact distance from flange to target,
  // with no sideways part.
  const Eigen::Isometry3d end = link6At(kReady);
  const Eigen::Vector3d p = end.translation();
  const Eigen::Vector3d axis = end.linear().col(2);
  struct Case
  {
    const char* name;
    double distance;  // along the flange axis
    double min_distance, max_distance;
    int waypoints;
    bool ok;
    // Expected distance before and after the limits. The rows that fail hold NaN here, because the
    // loop leaves them before these numbers are compared.
    double raw, descent;
    const char* status;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The raw distance is the distance to the target less 0.645 m. 0.70 gives 0.055, which lies
  // between the limits; 0.80 gives 0.155 and is cut to 0.06; 0.60 gives -0.045 and is raised to
  // 0.005. With the limits inverted (0.005 over 0.003) the minimum wins. With a minimum of 0 the
  // same -0.045 ends at 0, which is not a positive distance, and the call fails.
  const std::vector<Case> cases{
    { "0.70 m", 0.70, 0.005, 0.06, 5, true, 0.055, 0.055, "cartesian force suffix generated" },
    { "0.80 m: maximum", 0.80, 0.005, 0.06, 5, true, 0.155, 0.06, "cartesian force suffix generated" },
    { "0.60 m: minimum", 0.60, 0.005, 0.06, 5, true, -0.045, 0.005, "cartesian force suffix generated" },
    { "limits inverted", 0.70, 0.005, 0.003, 5, true, 0.055, 0.005, "cartesian force suffix generated" },
    { "two waypoints", 0.70, 0.005, 0.06, 0, true, 0.055, 0.055, "cartesian force suffix generated" },
    { "minimum 0, close", 0.60, 0.0, 0.06, 5, false, nan, nan, "computed force descent distance is not positive" },
    { "at the flange", 0.0, 0.005, 0.06, 5, false, nan, nan, "target point is too close to approach end pose" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    settings().force_suffix_descent_min_distance = c.min_distance;
    settings().force_suffix_descent_max_distance = c.max_distance;
    settings().force_suffix_descent_waypoint_count = c.waypoints;
    Suffix result;
    result.success = true;  // reset by the call
    std::string status;
    const bool ok = Access::suffix(node(), approachEndingAt(kReady), toPoint(p + c.distance * axis), result, status);
    ASSERT_EQ(ok, c.ok) << status;
    EXPECT_EQ(status, c.status);
    // Building the descent is not yet a success. The flag set above is cleared by the call, and it
    // stays false until the evaluation accepts the suffix.
    EXPECT_FALSE(result.success);
    if (!ok)
    {
      // These two failures are reported through status alone. A path that stops short also fills
      // result.message, as the failure case shows.
      EXPECT_TRUE(result.message.empty());
      // The force direction is set once the distance has passed its check.
      const Eigen::Vector3d expected = c.distance == 0.0 ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(-axis);
      EXPECT_TRUE(result.force_direction.isApprox(expected, 1e-9)) << result.force_direction.transpose();
      continue;
    }
    EXPECT_TRUE(result.message.empty());
    EXPECT_NEAR(result.report["raw_descent_distance"].get<double>(), c.raw, 1e-9);
    EXPECT_NEAR(result.report["descent_distance"].get<double>(), c.descent, 1e-9);
    EXPECT_NEAR(result.report["distance_to_target"].get<double>(), c.distance, 1e-9);
    // Fewer than two waypoints cannot describe a line, so 0 is raised to 2.
    EXPECT_EQ(result.report["waypoint_count"], std::max(c.waypoints, 2));
    // Pins the number of keys in the report, so a key that is added or lost shows up even if no
    // other line here reads it.
    EXPECT_EQ(keysOf(result.report).size(), 11u);
    EXPECT_DOUBLE_EQ(result.cartesian_fraction, 1.0);
    EXPECT_TRUE(result.force_direction.isApprox(-axis, 1e-9));
    const auto& a = result.report["descent_axis"];
    EXPECT_TRUE(Eigen::Vector3d(a["x"], a["y"], a["z"]).isApprox(axis, 1e-9));

    // The descent ends where it should and continues the approach's clock
    // at the descent speed, every point at rest.
    const auto& points = result.joint_trajectory.points;
    ASSERT_GE(points.size(), 2u);
    EXPECT_EQ(result.report["cartesian_points"], points.size());
    EXPECT_EQ(points.size(), result.robot_trajectory.joint_trajectory.points.size());
    EXPECT_NEAR(seconds(points.front().time_from_start), 2.5, 1e-9);
    // The duration is the descent length at 0.015 m/s: 0.055 m takes about 3.667 s and ends near
    // 6.167 s, while the 0.06 m of the cut row takes 4 s and ends at 6.5 s.
    EXPECT_NEAR(seconds(points.back().time_from_start), 2.5 + c.descent / 0.015, 1e-6);
    for (const auto& pt : points)
      EXPECT_EQ(pt.velocities, std::vector<double>(6, 0.0));
    const Eigen::Vector3d reached = link6At(points.back().positions).translation();
    // Compares the flange position from forward kinematics with the point on the axis where the
    // descent should end. The tolerance is 1 mm, since the joint values come out of inverse
    // kinematics.
    EXPECT_NEAR((reached - (p + c.descent * axis)).norm(), 0.0, 1e-3);
  }
}

TEST_F(ForceApproachPlan, DescentClockContinuesTheApproach)
{
  // 0.015 m at 0.015 m/s after an approach ending at 2.5 s: 2.5 s to 3.5 s.
  const Eigen::Isometry3d end = link6At(kReady);
  // The descent left over is 0.66 - 0.645 = 0.015 m, a length picked so that it takes exactly one
  // second.
  const Eigen::Vector3d target = end.translation() + 0.66 * end.linear().col(2);
  Suffix result;
  std::string status;
  ASSERT_TRUE(Access::suffix(node(), approachEndingAt(kReady, 2.5), toPoint(target), result, status)) << status;
  EXPECT_NEAR(result.report["descent_distance"].get<double>(), 0.015, 1e-9);
  EXPECT_NEAR(result.report["descent_total_time"].get<double>(), 1.0, 1e-9);
  const auto& points = result.joint_trajectory.points;
  // Three points at least, so that there is one between start and end: with two the loop would
  // only test the ends and not the even spacing. Five points, for example, would lie at 2.5, 2.75,
  // 3.0, 3.25 and 3.5 s.
  ASSERT_GE(points.size(), 3u);
  for (std::size_t k = 0; k < points.size(); ++k)
    EXPECT_NEAR(seconds(points[k].time_from_start), 2.5 + static_cast<double>(k) / (points.size() - 1), 1e-6);
}

TEST_F(ForceApproachPlan, IkDescentSolvesEachWaypointInTheApproachsJointOrder)
{
  // The same descent as the Cartesian builder's, solved waypoint by waypoint;
  // the approach lists its joints in reverse, and the descent points follow
  // that order.
  const Eigen::Isometry3d end = link6At(kReady);
  const Eigen::Vector3d axis = end.linear().col(2);
  const Eigen::Vector3d target = end.translation() + 0.70 * axis;
  auto approach = approachEndingAt(kReady);
  auto& jt = approach.joint_trajectory;
  // Names and positions are turned round together, so the posture stays the same and only its
  // listing changes. A builder that went by index and not by name would read the ready posture as
  // { 0, 1.2, 0, 1.2, 0.35, 0 } and start from another place.
  std::reverse(jt.joint_names.begin(), jt.joint_names.end());
  std::reverse(jt.points[0].positions.begin(), jt.points[0].positions.end());

  trajectory_msgs::msg::JointTrajectory output;
  json report;
  std::string status;
  ASSERT_TRUE(Access::ikDescent(node(), approach, toPoint(target), output, report, status)) << status;
  EXPECT_EQ(status, "force approach trajectory generated");
  EXPECT_EQ(output.joint_names, jt.joint_names);
  // The same floor of two as in the other builder. With n waypoints the first is the approach end,
  // which is already in the output, so n - 1 points are solved, at the fractions k / (n - 1) of
  // the descent.
  const std::size_t waypoints = static_cast<std::size_t>(std::max(settings().force_suffix_descent_waypoint_count, 2));
  ASSERT_EQ(output.points.size(), waypoints);  // the approach's one point, then n - 1 descent points
  EXPECT_EQ(keysOf(report).size(), 15u);
  EXPECT_EQ(report["approach_points"], 1u);
  EXPECT_EQ(report["force_points"], waypoints - 1);
  EXPECT_NEAR(report["descent_distance"].get<double>(), 0.055, 1e-9);
  EXPECT_NEAR(report["tool_z_dot_descent"].get<double>(), 1.0, 1e-9);
  // The header's frame_id carries the force YAML and not a frame name, and the report repeats that
  // text.
  EXPECT_EQ(report["frame_id_yaml"], output.header.frame_id);
  EXPECT_FALSE(output.header.frame_id.empty());
  for (std::size_t k = 1; k < output.points.size(); ++k)
  {
    SCOPED_TRACE(k);
    // Reading the positions backwards brings them into group order again, which link6At() needs.
    std::vector<double> group_order(output.points[k].positions.rbegin(), output.points[k].positions.rend());
    const Eigen::Isometry3d reached = link6At(group_order);
    const double ratio = static_cast<double>(k) / static_cast<double>(waypoints - 1);
    EXPECT_NEAR((reached.translation() - (end.translation() + ratio * 0.055 * axis)).norm(), 0.0, 1e-3);
    // The descent moves the flange without turning it: the orientation at each waypoint is still
    // that of the approach end.
    EXPECT_TRUE(reached.linear().isApprox(end.linear(), 1e-3));
    EXPECT_NEAR(seconds(output.points[k].time_from_start), 2.5 + ratio * 0.055 / 0.015, 1e-6);
  }

  // An approach without points, or a target on the flange: the reasons.
  auto empty = approach;
  // Takes away the points and keeps the joint names, so it is the check for points that answers.
  empty.joint_trajectory.points.clear();
  EXPECT_FALSE(Access::ikDescent(node(), empty, toPoint(target), output, report, status));
  EXPECT_EQ(status, "approach trajectory points is empty");
  EXPECT_FALSE(Access::ikDescent(node(), approach, toPoint(end.translation()), output, report, status));
  EXPECT_EQ(status, "target point is too close to approach end pose");
}

TEST_F(ForceApproachPlan, DescentFailuresAreMessages)
{
  const Eigen::Isometry3d end = link6At(kReady);
  const Eigen::Vector3d axis = end.linear().col(2);
  // Far out of reach: the path stops short of the descent.
  {
    // The target 2.0 m away leaves 2.0 - 0.645 = 1.355 m to descend. Below a maximum of 1.5 m that
    // length is kept, so the path leaves the arm's reach. With the normal limit it would have been
    // cut to a short, reachable descent.
    settings().force_suffix_descent_max_distance = 1.5;
    Suffix result;
    std::string status;
    EXPECT_FALSE(Access::suffix(node(), approachEndingAt(kReady), toPoint(end.translation() + 2.0 * axis), result,
                                status));
    EXPECT_LT(result.cartesian_fraction, 1.0);
    // rfind with position 0 can match only at the start of the text, so this is a test for the
    // prefix. The digits after "0." depend on how far the path got.
    EXPECT_EQ(status.rfind("cartesian fraction 0.", 0), 0u) << status;
    EXPECT_NE(status.find(" below required 1.000000"), std::string::npos) << status;
    EXPECT_EQ(result.message, status);
    // TearDown runs only after the whole case, so the settings are put back here by hand for the
    // blocks that follow.
    settings() = peers->defaults;
  }
  // A lower requirement accepts the same short path.
  {
    settings().force_suffix_descent_max_distance = 1.5;
    // With a required fraction of 0 the share of the path that was reached no longer matters, and
    // the descent built from it is returned as a success.
    settings().whole_solution_require_cartesian_fraction = 0.0;
    Suffix result;
    std::string status;
    EXPECT_TRUE(Access::suffix(node(), approachEndingAt(kReady), toPoint(end.translation() + 2.0 * axis), result,
                               status))
        << status;
    settings() = peers->defaults;
  }
  struct Case
  {
    const char* name;
    moveit_msgs::msg::RobotTrajectory approach;
    std::string status;
  };
  moveit_msgs::msg::RobotTrajectory unnamed = approachEndingAt(kReady);
  unnamed.joint_trajectory.joint_names.clear();
  moveit_msgs::msg::RobotTrajectory empty = approachEndingAt(kReady);
  empty.joint_trajectory.points.clear();
  moveit_msgs::msg::RobotTrajectory short_point = approachEndingAt({ 0.0, 0.1 });
  moveit_msgs::msg::RobotTrajectory foreign = approachEndingAt(kReady);
  // Index 2 is xm_joint3. All six positions are still there, so the length check passes and it is
  // the lookup by name that fails.
  foreign.joint_trajectory.joint_names[2] = "elbow";
  const std::vector<Case> cases{
    { "no joint names", unnamed, "approach trajectory joint_names is empty" },
    { "no points", empty, "approach trajectory points is empty" },
    { "too few positions", short_point, "cartesian force suffix: point has 2 positions, but trajectory has 6 joint names" },
    { "foreign joint", foreign, "cartesian force suffix: missing joint name xm_joint3" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    Suffix result;
    std::string status;
    EXPECT_FALSE(Access::suffix(node(), c.approach, toPoint(end.translation() + 0.7 * axis), result, status));
    EXPECT_EQ(status, c.status);
  }
  // A NaN target is no distance.
  Suffix result;
  std::string status;
  // A NaN coordinate makes the distance NaN, and ordered comparisons with NaN are false. The call
  // has to answer with its ordinary refusal and not let the value slip through into the descent.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Access::suffix(node(), approachEndingAt(kReady), toPoint(Eigen::Vector3d(nan, 0, 0)), result, status));
  EXPECT_EQ(status, "target point is too close to approach end pose");
}

// ---------------------------------------------------------------------------
// Suffix evaluation

TEST_F(ForceApproachPlan, EvaluationNumbersAtKnownPostures)
{
  // Straight up, then joint 1 near its bound and the wrist bent: the flange
  // axis turns away from vertical.
  const std::vector<double> bent{ 2.9, 0.2, 0.6, 0.3, 0.9, 0.4 };
  Suffix suffix = suffixThrough({ kZero, bent });
  const Eigen::Vector3d down(0, 0, -1);
  // suffixThrough() derives the same direction from the first posture, but through forward
  // kinematics. Setting it to exactly (0, 0, -1) lets the expected torques be worked out by hand.
  suffix.force_direction = down;
  const Eigen::Vector3d up(0, 0, 1);
  const double tool = settings().force_suffix_geometry_tool_length;
  std::string message;
  // The return value is left out, since the second posture must fail the alignment check. The
  // measurements are written before the verdict, so they can be read all the same. The contact
  // point lies at (2, 2, 2), far from the arm.
  Access::evaluate(node(), approachEndingAt(kZero), toPoint(Eigen::Vector3d(2, 2, 2)), up, suffix, message);
  ASSERT_TRUE(suffix.report.contains("metrics")) << message;
  const json& waypoints = suffix.report["metrics"]["waypoints"];
  ASSERT_EQ(waypoints.size(), 2u);

  // Straight up, the tool tip right above the wrist: 6 N down turns only
  // the shoulder and elbow pitch joints, each about the 0.035 m elbow
  // offset: 0.21 N m, against 113 and 70 N m.
  EXPECT_NEAR(waypoints[0]["torque_ratio"].get<double>(), 0.035 * 6.0 / 70.0, 1e-9);
  // The cosine between the flange's z axis and the descent axis: 1 when they point the same way, 0
  // at a right angle, -1 when opposite.
  EXPECT_NEAR(waypoints[0]["tool_z_dot_descent"].get<double>(), 1.0, 1e-12);
  EXPECT_NEAR(waypoints[0]["joint_limit_margin"].get<double>(), 1.92, 1e-12);  // joint 2, +-1.92
  EXPECT_EQ(waypoints[0]["joint_step"].get<double>(), 0.0);  // repeats the approach end
  EXPECT_NEAR(waypoints[0]["condition_number"].get<double>(), conditionOf(tipJacobian(kZero, tool)), 1e-4);

  // Bent: the tip Jacobian by finite differences gives the condition number
  // and the torques (tau = J^T F) at the tool tip; joint 1 is 0.067 rad from
  // its bound.
  const Eigen::MatrixXd j = tipJacobian(bent, tool);
  // The force of 6 N acts at the tool tip, so the tip's Jacobian turns it into joint torques. A
  // Jacobian taken at the flange would leave out the tool's lever arm and give other numbers.
  const Eigen::VectorXd tau = j.transpose() * (6.0 * down);
  const std::vector<double> limits{ 113, 113, 70, 25, 25, 19 };
  double ratio = 0.0;
  // Looks for the joint that is loaded most in relation to its own limit; this need not be the
  // joint with the largest torque.
  for (int c = 0; c < 6; ++c)
    ratio = std::max(ratio, std::abs(tau(c)) / limits[c]);
  // The tolerance grows with the expected value, because the rounding errors of the finite
  // differences weigh more as the condition number rises.
  EXPECT_NEAR(waypoints[1]["condition_number"].get<double>(), conditionOf(j), 1e-4 * conditionOf(j));
  EXPECT_NEAR(waypoints[1]["torque_ratio"].get<double>(), ratio, 1e-6);
  EXPECT_NEAR(waypoints[1]["joint_limit_margin"].get<double>(), 2.967 - 2.9, 1e-12);
  // The descent axis handed in is (0, 0, 1), so the dot product is simply the z component of the
  // flange axis.
  EXPECT_NEAR(waypoints[1]["tool_z_dot_descent"].get<double>(), link6At(bent).linear().col(2).z(), 1e-12);
  // The step is the largest change of a single joint since the point before. From all zeros to the
  // bent posture that is joint 1 with 2.9 rad.
  EXPECT_NEAR(waypoints[1]["joint_step"].get<double>(), 2.9, 1e-12);

  // The sums and extremes over the points.
  double sum_abs = 0.0, sum_sq = 0.0;
  // The first point repeats the approach end and adds nothing, so the bent posture alone makes the
  // sums: 2.9 + 0.2 + 0.6 + 0.3 + 0.9 + 0.4 = 5.3 rad of motion, and 8.41 + 0.04 + 0.36 + 0.09 +
  // 0.81 + 0.16 = 9.87 for the squares.
  for (double q : bent)
    sum_abs += std::abs(q), sum_sq += q * q;
  EXPECT_NEAR(suffix.joint_motion, sum_abs, 1e-12);
  EXPECT_NEAR(suffix.cartesian_smoothness, sum_sq, 1e-12);
  EXPECT_NEAR(suffix.max_joint_step, 2.9, 1e-12);
  EXPECT_NEAR(suffix.min_joint_limit_margin, 2.967 - 2.9, 1e-12);
  EXPECT_NEAR(suffix.tool_z_dot_descent, link6At(bent).linear().col(2).z(), 1e-12);
  EXPECT_NEAR(suffix.max_torque_ratio, std::max(ratio, 0.035 * 6.0 / 70.0), 1e-6);
  // The contact check went over both points although the suffix is then refused for its alignment.
  EXPECT_EQ(suffix.contact_check_points, 2u);
  // Aligned first, then the tool axis turns away: that is the verdict.
  EXPECT_EQ(message, "tool axis is not aligned with descent axis");
  EXPECT_FALSE(suffix.success);
}

TEST_F(ForceApproachPlan, TorqueRatioSkipsJointsWithoutUsableLimits)
{
  struct Case
  {
    // The limits belong to the joints by position. The list may be shorter than six, and a joint
    // without an entry, or with one that is zero or as small as 1e-10, is left out of the ratio
    // and not divided by.
    std::vector<double> limits;
    // With the full list joint 3 decides: 0.21 / 70 = 0.003. Two entries leave joint 2 with 0.21 /
    // 113, about 0.00186. With joint 2 at 1e-10 joint 3 remains at 0.21 / 140 = 0.0015. Where no
    // loaded joint has a limit the ratio is 0.
    double ratio;
  };
  // Straight up: only joints 2 and 3 carry torque (0.21 N m each).
  const std::vector<Case> cases{ { { 113, 113, 70, 25, 25, 19 }, 0.21 / 70 },
                                 { { 113, 113 }, 0.21 / 113 },
                                 { { 113, 1e-10, 140 }, 0.21 / 140 },
                                 { { 113, 0.0, 0.0 }, 0.0 },
                                 { {}, 0.0 } };
  for (const auto& c : cases)
  {
    settings().whole_solution_joint_effort_limits = c.limits;
    Suffix suffix = suffixThrough({ kZero });
    std::string message;
    Access::evaluate(node(), approachEndingAt(kZero), toPoint(Eigen::Vector3d(2, 2, 2)), Eigen::Vector3d(0, 0, 1),
                     suffix, message);
    EXPECT_NEAR(suffix.max_torque_ratio, c.ratio, 1e-9) << message;
  }
}

TEST_F(ForceApproachPlan, VerdictOrderAndThresholds)
{
  // A short descent along the flange axis from the ready posture.
  const Eigen::Isometry3d end = link6At(kReady);
  const Eigen::Vector3d axis = end.linear().col(2);
  const geometry_msgs::msg::Point target = toPoint(end.translation() + 0.7 * axis);
  // Holds the descent as it was built, without any evaluation. Each row below starts from a copy
  // of it, because evaluating writes numbers, the report and the flag into the record.
  Suffix base;
  std::string status;
  ASSERT_TRUE(Access::suffix(node(), approachEndingAt(kReady), target, base, status)) << status;
  Suffix measured = base;
  std::string message;
  // This first evaluation under the normal settings supplies the real numbers of the descent. The
  // rows use them as thresholds, so they do not depend on exact values written into the test.
  ASSERT_TRUE(Access::evaluate(node(), approachEndingAt(kReady), target, axis, measured, message)) << message;
  EXPECT_EQ(message, "cartesian suffix accepted");
  EXPECT_TRUE(measured.success);
  EXPECT_NEAR(measured.tool_z_dot_descent, 1.0, 1e-6);
  EXPECT_GT(measured.max_condition_number, 1.0);

  using S = MoveGroupMaster::ForceApproachPickDefaults;
  struct Case
  {
    const char* name;
    std::function<void(S&)> set;
    const char* message;
  };
  const Suffix m = measured;
  // The rows named for an order break two checks at once, and the message tells which one is asked
  // first: alignment, joint step, singularity, torque, joint limit. The first row puts each
  // threshold exactly on the measured value, which must still pass. Some limits cannot be met at
  // all: no cosine reaches 1.5, and no condition number is below 1.
  const std::vector<Case> cases{
    { "all at their thresholds pass",
      [&](S& s) {
        s.whole_solution_min_tool_z_dot_descent = m.tool_z_dot_descent;
        s.whole_solution_max_joint_step_rad = m.max_joint_step;
        s.whole_solution_max_condition_number = m.max_condition_number;
        s.whole_solution_max_torque_ratio = m.max_torque_ratio;
        s.whole_solution_min_joint_limit_margin_rad = m.min_joint_limit_margin;
      },
      "cartesian suffix accepted" },
    { "alignment first",
      [&](S& s) {
        s.whole_solution_min_tool_z_dot_descent = 1.5;
        s.whole_solution_max_joint_step_rad = 0.0;
      },
      "tool axis is not aligned with descent axis" },
    { "joint step before singularity",
      [&](S& s) {
        s.whole_solution_max_joint_step_rad = m.max_joint_step * 0.5;
        s.whole_solution_max_condition_number = 0.5;
      },
      "cartesian suffix joint jump too large" },
    { "singularity before torque",
      [&](S& s) {
        s.whole_solution_max_condition_number = m.max_condition_number * 0.99;
        s.whole_solution_max_torque_ratio = 0.0;
      },
      "cartesian suffix near singularity" },
    { "torque before joint limit",
      [&](S& s) {
        s.whole_solution_max_torque_ratio = m.max_torque_ratio * 0.5;
        s.whole_solution_min_joint_limit_margin_rad = 10.0;
      },
      "cartesian suffix force torque ratio too high" },
    { "joint limit", [&](S& s) { s.whole_solution_min_joint_limit_margin_rad = 10.0; },
      "cartesian suffix too close to joint limit" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    settings() = peers->defaults;
    c.set(settings());
    Suffix suffix = base;
    std::string text;
    const bool ok = Access::evaluate(node(), approachEndingAt(kReady), target, axis, suffix, text);
    EXPECT_EQ(text, c.message);
    EXPECT_EQ(ok, std::string(c.message) == "cartesian suffix accepted");
    EXPECT_EQ(suffix.success, ok);
    // Both parts of the report are there for refused suffixes too, so a reader can see the numbers
    // behind a refusal.
    EXPECT_TRUE(suffix.report.contains("metrics"));
    EXPECT_TRUE(suffix.report.contains("contact_check"));
  }
}

TEST_F(ForceApproachPlan, EvaluationInputFailures)
{
  Suffix empty;
  std::string message;
  EXPECT_FALSE(Access::evaluate(node(), approachEndingAt(kReady), toPoint(Eigen::Vector3d::Zero()),
                                Eigen::Vector3d::UnitZ(), empty, message));
  EXPECT_EQ(message, "cartesian suffix has no points");

  // The link name is read from the settings during the evaluation, so a change here reaches the
  // next call. The failure comes before anything is measured, hence no metrics in the report.
  Access::candidates(node()).constraints.end_effector_link = "no_such_link";
  Suffix suffix = suffixThrough({ kReady });
  EXPECT_FALSE(Access::evaluate(node(), approachEndingAt(kReady), toPoint(Eigen::Vector3d::Zero()),
                                Eigen::Vector3d::UnitZ(), suffix, message));
  EXPECT_EQ(message, "ee link model is null: no_such_link");
  EXPECT_FALSE(suffix.report.contains("metrics"));
  // The real link is needed again for the next part, which has to get as far as the points
  // themselves.
  Access::candidates(node()) = peers->candidate_defaults;

  // Five positions for six names. The same record is used again, since the failed call before left
  // no metrics in it that could hide the result.
  suffix.joint_trajectory.points[0].positions.pop_back();
  EXPECT_FALSE(Access::evaluate(node(), approachEndingAt(kReady), toPoint(Eigen::Vector3d::Zero()),
                                Eigen::Vector3d::UnitZ(), suffix, message));
  EXPECT_EQ(message, "cartesian suffix point: point has 5 positions, but trajectory has 6 joint names");
  EXPECT_FALSE(suffix.report.contains("metrics"));
}

TEST_F(ForceApproachPlan, ContactPairRules)
{
  const std::vector<std::string> links{ "link6", "gripper", "gripper_trimmed", "default_sponge_mop" };
  const std::vector<std::string> objects{ "octomap", "floor", "ground", "target" };
  struct Case
  {
    std::string a, b;
    std::vector<std::string> links, objects;
    bool allowed;
  };
  // A pair is allowed when one name contains an entry of the tool list, the other contains an
  // entry of the object list, and only one of the two is on the tool side. "gripper_floor"
  // contains both "gripper" and "floor"; it counts as tool-side, so against link6 it is refused.
  const std::vector<Case> cases{
    { "link6", "target", links, objects, true },
    { "<octomap>", "default_sponge_mop", links, objects, true },           // either order
    { "link6", "big_target_box", links, objects, true },                   // object substring
    { "tool_link6_adapter", "floor", links, objects, true },               // link substring
    { "link6", "gripper", links, objects, false },                         // both tool-side
    { "floor", "target", links, objects, false },                          // neither tool-side
    { "DER5-A800-V4E3D4A_link4", "target", links, objects, false },        // an arm link
    { "link6", "wall", links, objects, false },                            // object not allowed
    { "link6", "target", {}, objects, false },                             // no tool links
    { "link6", "target", links, {}, false },                               // no objects
    { "link6", "target", { "", "link6" }, { "" }, false },                 // empty entries match nothing
    { "link6", "gripper_floor", links, objects, false },                   // "gripper..." is tool-side too
  };
  for (const auto& c : cases)
    EXPECT_EQ(zek_master::suffixContactPairAllowed(c.a, c.b, c.links, c.objects), c.allowed) << c.a << " / " << c.b;
}

TEST_F(ForceApproachPlan, ContactCheckAlongTheSuffix)
{
  const Eigen::Vector3d flange = link6At(kReady).translation();
  // Three points at one posture, the flange inside a box: every point is in
  // contact, at progress 0, 0.5 and 1.
  const Suffix three = suffixThrough({ kReady, kReady, kReady });
  // The progress of a point is its index over the last index. A suffix with one point has no such
  // span, and the row that uses it expects its contact to count as the end of the descent.
  const Suffix one = suffixThrough({ kReady });
  // A small box just in front of the flange face: only the flange disc
  // reaches into it.
  const Eigen::Vector3d in_front = flange + 0.01 * link6At(kReady).linear().col(2);
  // Puts the box into a fresh scene copy for each row. The scene the node plans with does not
  // change, so nothing has to be removed afterwards and the rows cannot disturb each other.
  auto sceneWith = [&](const std::string& id) {
    auto scene = Access::monitor(node()).getPlanningSceneCopy();
    scene->processCollisionObjectMsg(box(id, in_front, 0.02));
    return scene;
  };
  using S = MoveGroupMaster::ForceApproachPickDefaults;
  struct Case
  {
    const char* name;
    std::string object;
    const Suffix* suffix;
    std::function<void(S&)> set;
    Eigen::Vector3d contact_point;
    bool ok;
    std::string message_start;
    std::size_t allowed, early;
    // The earliest fraction follows early contacts only. In the row with start fraction 0 all
    // three points touch, the first at progress 0, and still 1.0 is expected, because none of them
    // counts as early.
    double earliest, risk;
    std::string reject_reason;
  };
  const auto none = [](S&) {};
  // The points lie at progress 0, 0.5 and 1. With the normal start fraction the first two are
  // early, and a contact at progress 0 gives a risk of 0.65. Start fractions outside 0 to 1 act
  // like the nearest end: -0.5 makes nothing early, 3.0 makes all but the last early and gives a
  // risk of 1. When early contact is refused, the check stops at point 0, so only one contact has
  // been counted.
  const std::vector<Case> cases{
    { "early contacts counted", "target_box", &three, none, flange, true,
      "contact-aware suffix collision check accepted", 3, 2, 0.0, 0.65, "" },
    { "one point is never early", "target_box", &one, none, flange, true,
      "contact-aware suffix collision check accepted", 1, 0, 1.0, 0.0, "" },
    { "start fraction 0: nothing early", "target_box", &three,
      [](S& s) { s.whole_solution_allowed_contact_start_fraction = -0.5; }, flange, true,
      "contact-aware suffix collision check accepted", 3, 0, 1.0, 0.0, "" },
    { "start fraction 1: all but the last early", "target_box", &three,
      [](S& s) { s.whole_solution_allowed_contact_start_fraction = 3.0; }, flange, true,
      "contact-aware suffix collision check accepted", 3, 2, 0.0, 1.0, "" },
    { "early contact rejected", "target_box", &three,
      [](S& s) { s.whole_solution_reject_early_allowed_contact = true; }, flange, false,
      "cartesian suffix allowed contact too early at point 0 pair=", 1, 1, 0.0, 0.65, "early_allowed_contact" },
    { "object not allowed", "wall", &three, none, flange, false, "cartesian suffix disallowed contact pair ", 0, 0,
      1.0, 0.0, "disallowed_pair" },
    { "outside the radius", "target_box", &three, none, flange + Eigen::Vector3d(0.3, 0, 0), false,
      "cartesian suffix allowed contact is outside target radius", 0, 0, 1.0, 0.0, "outside_target_radius" },
    { "negative radius is 0", "target_box", &three,
      [](S& s) { s.whole_solution_allowed_contact_radius = -1.0; }, flange, false,
      "cartesian suffix allowed contact is outside target radius", 0, 0, 1.0, 0.0, "outside_target_radius" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    settings() = peers->defaults;
    c.set(settings());
    // Works on a copy of the shared record, so the counters and the report of one row do not carry
    // over into the next.
    Suffix suffix = *c.suffix;
    std::string message;
    const bool ok = Access::contacts(node(), sceneWith(c.object), suffix.joint_trajectory, toPoint(c.contact_point),
                                     suffix, message);
    EXPECT_EQ(ok, c.ok);
    // Only the start is compared, since some messages go on with the names of the two bodies in
    // contact.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    EXPECT_EQ(suffix.allowed_contact_count, c.allowed);
    EXPECT_EQ(suffix.early_allowed_contact_count, c.early);
    EXPECT_DOUBLE_EQ(suffix.earliest_allowed_contact_fraction, c.earliest);
    EXPECT_NEAR(suffix.early_contact_risk, c.risk, 1e-12);
    if (ok)
    {
      // An accepted check writes "contact_check" and a refused one "contact_reject", never both in
      // these rows. A reader of the report can tell the outcome from the key alone.
      const json& check = suffix.report["contact_check"];
      EXPECT_EQ(check["points"], suffix.joint_trajectory.points.size());
      EXPECT_EQ(check["contacts"].size(), c.allowed);
      EXPECT_FALSE(suffix.report.contains("contact_reject"));
      for (const auto& contact : check["contacts"])
        EXPECT_NE(contact["pair"].get<std::string>().find("target_box"), std::string::npos);
    }
    else
    {
      EXPECT_FALSE(suffix.report.contains("contact_check"));
      EXPECT_EQ(suffix.report["contact_reject"]["reason"], c.reject_reason);
      // The three postures are the same, so whatever is refused is refused at the first point.
      EXPECT_EQ(suffix.report["contact_reject"]["point_index"], 0u);
    }
  }
  // Nothing in reach: every point checked, none in contact.
  settings() = peers->defaults;
  // Uses the scene without the box. The descent is then free of contact, which is accepted as
  // well: touching the target is allowed but not required.
  Suffix free = three;
  std::string message;
  EXPECT_TRUE(Access::contacts(node(), Access::monitor(node()).getPlanningSceneCopy(), free.joint_trajectory,
                               toPoint(flange), free, message));
  EXPECT_EQ(free.contact_check_points, 3u);
  EXPECT_EQ(free.allowed_contact_count, 0u);
  EXPECT_FALSE(Access::contacts(node(), nullptr, free.joint_trajectory, toPoint(flange), free, message));
  EXPECT_EQ(message, "planning scene is null");
}

// ---------------------------------------------------------------------------
// Whole solution

TEST_F(ForceApproachPlan, CombineDropsTheRepeatedStartAndKeepsTimesIncreasing)
{
  const std::vector<double> a{ 0, 0, 0, 0, 0, 0 }, b{ 0.1, 0, 0, 0, 0, 0 }, c{ 0.2, 0, 0, 0, 0, 0 };
  trajectory_msgs::msg::JointTrajectory approach;
  approach.joint_names = kJoints;
  approach.header.frame_id = "base_link";
  approach.points = { point(a, 0.0), point(b, 1.0), point(c, 2.0) };
  trajectory_msgs::msg::JointTrajectory suffix;
  suffix.joint_names = kJoints;
  // Starts at its own clock (5 s); the third point repeats the second's time.
  suffix.points = { point(c, 5.0), point(b, 5.5), point(a, 5.5), point(c, 6.0) };
  // The one suffix point with velocities of its own. They must come through unchanged, while the
  // other suffix points are filled with zeros.
  suffix.points[1].velocities = { 1, 1, 1, 1, 1, 1 };

  struct Case
  {
    const char* name;
    trajectory_msgs::msg::JointTrajectory approach;
    std::vector<double> times;
    std::size_t force_start;
  };
  trajectory_msgs::msg::JointTrajectory none;
  // The suffix keeps its own spacing but starts where the approach ends. Its 5.0 s becomes 2.0 s
  // and is dropped as a repeat, 5.5 becomes 2.5, the second 5.5 would be 2.5 again and is moved 1
  // ms on to 2.501, and 6.0 becomes 3.0. Without an approach the first point is kept and moved to
  // 0.
  const std::vector<Case> cases{
    { "after an approach", approach, { 0.0, 1.0, 2.0, 2.5, 2.501, 3.0 }, 3 },
    { "without an approach", none, { 0.0, 0.5, 0.501, 1.0 }, 0 },
  };
  for (const auto& k : cases)
  {
    SCOPED_TRACE(k.name);
    const auto combined = Access::combine(node(), k.approach, suffix);
    EXPECT_EQ(combined.joint_names, kJoints);
    // The combined header is the approach's, not the suffix's.
    EXPECT_EQ(combined.header.frame_id, k.approach.header.frame_id);
    ASSERT_EQ(combined.points.size(), k.times.size());
    for (std::size_t i = 0; i < k.times.size(); ++i)
      EXPECT_NEAR(seconds(combined.points[i].time_from_start), k.times[i], 1e-9) << i;
    // Suffix points gain resting velocities unless they carry their own.
    for (std::size_t i = k.force_start; i < combined.points.size(); ++i)
      EXPECT_EQ(combined.points[i].velocities.size(), 6u) << i;
    // Finds the suffix point with velocities of its own, the second one. After an approach the
    // suffix's first point is dropped, so it stands at index 3, which is force_start itself;
    // without an approach it stands at index 1.
    EXPECT_EQ(combined.points[k.force_start + (k.force_start == 0 ? 1 : 0)].velocities,
              std::vector<double>(6, 1.0));
  }
  // Without the setting, suffix points keep what they have.
  settings().force_suffix_output_append_zero_velocity = false;
  const auto plain = Access::combine(node(), approach, suffix);
  // The last suffix point was built without velocities, and with the setting off nothing fills
  // them in.
  EXPECT_TRUE(plain.points.back().velocities.empty());
}

TEST_F(ForceApproachPlan, ScoreTerms)
{
  // A solution whose terms all come to 0, so that each row shows the one term it changes.
  auto base = [] {
    Solution s;
    s.approach_result.total_loss = 0.0;
    s.suffix.tool_z_dot_descent = 1.0;  // aligned: no alignment term
    return s;
  };
  using S = MoveGroupMaster::ForceApproachPickDefaults;
  struct Case
  {
    const char* name;
    std::function<void(Solution&)> fill;
    std::function<void(S&)> set;
    // The expected sum. It is tiny in most rows but 1.5 * 0.08 / 1e-9 = 1.2e8 for a margin of 0,
    // so the comparison below scales its tolerance with the score.
    double score;
  };
  const auto keep = [](S&) {};
  // Singularity and torque are measured against their limits: 2 * 40 / 80 = 1 and 3 * 0.13 / 0.65
  // = 0.6. The joint limit works the other way round and grows as the margin shrinks: 1.5 * 0.08 /
  // 0.16 = 0.75. Divisors of zero are replaced by 1e-9, so a condition number of 2e-9 over a limit
  // of 0 gives 2 * 2 = 4. Alignment costs 2 * (1 - cosine) and cannot drop below 0.
  const std::vector<Case> cases{
    { "nothing", [](Solution&) {}, keep, 0.0 },
    { "approach loss", [](Solution& s) { s.approach_result.total_loss = 0.4; }, keep, 0.4 },
    { "smoothness", [](Solution& s) { s.suffix.cartesian_smoothness = 0.5; }, keep, 0.5 },
    { "joint motion", [](Solution& s) { s.suffix.joint_motion = 0.5; }, keep, 0.8 * 0.5 },
    { "early contact", [](Solution& s) { s.suffix.early_contact_risk = 0.25; }, keep, 0.8 * 0.25 },
    { "singularity", [](Solution& s) { s.suffix.max_condition_number = 40.0; }, keep, 2.0 * 40.0 / 80.0 },
    { "singularity, threshold 0", [](Solution& s) { s.suffix.max_condition_number = 2e-9; },
      [](S& x) { x.whole_solution_max_condition_number = 0.0; }, 2.0 * 2.0 },
    { "torque", [](Solution& s) { s.suffix.max_torque_ratio = 0.13; }, keep, 3.0 * 0.13 / 0.65 },
    { "joint limit", [](Solution& s) { s.suffix.min_joint_limit_margin = 0.16; }, keep, 1.5 * 0.08 / 0.16 },
    { "joint limit, margin 0", [](Solution& s) { s.suffix.min_joint_limit_margin = 0.0; }, keep,
      1.5 * 0.08 / 1e-9 },
    { "alignment half", [](Solution& s) { s.suffix.tool_z_dot_descent = 0.5; }, keep, 2.0 * 0.5 },
    { "alignment opposite", [](Solution& s) { s.suffix.tool_z_dot_descent = -1.0; }, keep, 2.0 * 2.0 },
    { "alignment beyond", [](Solution& s) { s.suffix.tool_z_dot_descent = 1.5; }, keep, 0.0 },
    { "weights", [](Solution& s) { s.approach_result.total_loss = 1.0; },
      [](S& x) { x.whole_solution_scoring_weights_approach = 0.25; }, 0.25 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    settings() = peers->defaults;
    c.set(settings());
    Solution s = base();
    c.fill(s);
    // A default margin is unbounded: its term is 0.
    EXPECT_NEAR(Access::score(node(), s), c.score, 1e-9 * std::max(1.0, c.score));
  }
}

TEST_F(ForceApproachPlan, WholeSolutionFromAnApproach)
{
  // An approach of three points ending at the ready posture; the target on
  // the flange axis 0.7 m ahead.
  ParallelPlanner::PlanningResult approach;
  approach.success = true;
  approach.total_loss = 0.3;
  // Points into prepared.candidates. It is 1 and not 0, so a builder that took the first candidate
  // regardless would be caught by the source name "second".
  approach.candidate_index = 1;
  auto& jt = approach.plan.trajectory_.joint_trajectory;
  jt.joint_names = kJoints;
  jt.points = { point({ 0.0, 0.3, 1.1, 0.0, 1.1, 0.0 }, 0.0), point({ 0.0, 0.33, 1.15, 0.0, 1.15, 0.0 }, 0.5),
                point(kReady, 1.0) };
  const Eigen::Isometry3d end = link6At(kReady);
  MoveGroupMaster::LinkPosePrepareResult prepared;
  prepared.target_point.header.frame_id = "base_link";
  prepared.target_point.point = toPoint(end.translation() + 0.7 * end.linear().col(2));
  prepared.candidates.resize(2);
  prepared.candidates[1].source = "second";

  Solution solution;
  ASSERT_TRUE(Access::whole(node(), prepared, approach, solution)) << solution.reason;
  EXPECT_TRUE(solution.success);
  EXPECT_EQ(solution.candidate_index, 1u);
  EXPECT_EQ(solution.candidate.source, "second");
  const std::size_t suffix_points = solution.suffix.joint_trajectory.points.size();
  const auto& combined = solution.combined_trajectory;
  // The first point of the suffix repeats the approach end and is dropped when the two are joined.
  // With five suffix points the result would have 3 + 5 - 1 = 7.
  ASSERT_EQ(combined.points.size(), 3 + suffix_points - 1);
  // One YAML item per point; the points after the approach end press.
  const std::string& yaml = combined.header.frame_id;
  EXPECT_EQ(countOf(yaml, "force_flag:"), combined.points.size());
  EXPECT_EQ(countOf(yaml, "force_flag: true"), suffix_points - 1);
  for (std::size_t i = 1; i < combined.points.size(); ++i)
    EXPECT_GT(seconds(combined.points[i].time_from_start), seconds(combined.points[i - 1].time_from_start));
  // The final pose is the flange at the last point, in the planning frame.
  const Eigen::Isometry3d last = link6At(combined.points.back().positions);
  EXPECT_EQ(solution.final_pose.header.frame_id, "base_link");
  EXPECT_NEAR(solution.final_pose.pose.position.x, last.translation().x(), 1e-9);
  EXPECT_NEAR(solution.final_pose.pose.position.z, last.translation().z(), 1e-9);
  // The stored score must be the one that the scoring method gives for the finished solution.
  EXPECT_DOUBLE_EQ(solution.total_score, Access::score(node(), solution));
  EXPECT_EQ(keysOf(solution.report),
            (std::vector<std::string>{ "approach_score", "candidate_index", "suffix", "total_score" }));
  EXPECT_EQ(solution.report["suffix"], solution.suffix.report);
  EXPECT_TRUE(solution.suffix.report.contains("metrics"));

  // A failed approach; a descent that cannot be built; a rejected suffix.
  ParallelPlanner::PlanningResult failed = approach;
  // The calls from here on get the solution object that has just held a success. A failing call
  // has to clear what is left in it, which the empty report and the infinite score show.
  failed.success = false;
  failed.error_message = "";
  EXPECT_FALSE(Access::whole(node(), prepared, failed, solution));
  EXPECT_EQ(solution.reason, "approach planning failed");
  EXPECT_TRUE(solution.report.empty());
  // Lower scores are better, so an infinite one can never win against a solution with a finite
  // score.
  EXPECT_TRUE(std::isinf(solution.total_score));

  ParallelPlanner::PlanningResult no_points = approach;
  // The planner's result still says success, but it has no points. The refusal comes from the
  // suffix builder, and its text becomes the reason of the whole solution.
  no_points.plan.trajectory_.joint_trajectory.points.clear();
  EXPECT_FALSE(Access::whole(node(), prepared, no_points, solution));
  EXPECT_EQ(solution.reason, "approach trajectory points is empty");
  EXPECT_EQ(solution.suffix.message, solution.reason);

  // With a limit of 0 any torque is too much. The descent can still be built, so this refusal
  // comes from the evaluation and not from the builder.
  settings().whole_solution_max_torque_ratio = 0.0;
  EXPECT_FALSE(Access::whole(node(), prepared, approach, solution));
  EXPECT_EQ(solution.reason, "cartesian suffix force torque ratio too high");
  EXPECT_EQ(solution.suffix.message, solution.reason);
  EXPECT_FALSE(solution.success);
}

TEST_F(ForceApproachPlan, FinalPoseFailures)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = kJoints;
  t.points = { point(kReady, 1.0) };
  struct Case
  {
    const char* name;
    std::function<void(trajectory_msgs::msg::JointTrajectory&)> change;
    std::string message;
  };
  // A trajectory with joint names is read by name and must hold each joint of the group. One
  // without names is taken to be in group order and is accepted.
  const std::vector<Case> cases{
    { "no points", [](auto& x) { x.points.clear(); }, "trajectory points is empty" },
    { "missing joint", [](auto& x) { x.joint_names[4] = "wrist"; }, "trajectory is missing joint name for FK: xm_joint5" },
    { "short point", [](auto& x) { x.points[0].positions.resize(4); }, "last trajectory point has 4 positions, expected 6" },
    { "unnamed, in group order", [](auto& x) { x.joint_names.clear(); }, "end-effector pose computed" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so the next one starts from a good trajectory again.
    auto x = t;
    c.change(x);
    geometry_msgs::msg::Pose pose;
    std::string link, message;
    EXPECT_EQ(Access::finalPose(node(), x, pose, link, message), c.message == "end-effector pose computed");
    EXPECT_EQ(message, c.message);
  }
  // An end-effector link the model does not hold is a message, not a throw.
  Access::candidates(node()).constraints.end_effector_link = "no_such_link";
  geometry_msgs::msg::Pose pose;
  std::string link, message;
  EXPECT_FALSE(Access::finalPose(node(), t, pose, link, message));
  EXPECT_NE(message.find("no_such_link"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// Planning over a candidate set

TEST_F(ForceApproachPlan, PlansPreparedCandidatesAndPicksTheLowestScore)
{
  const CandidateSet set = workSet();
  ASSERT_EQ(set.candidates.size(), 8u);
  // The flange stands 0.25 m from the contact point. With this length the descent is 0.25 - (0.21
  // - 0.015) = 0.055 m, inside the limits, so it is not cut or stretched and the final distance
  // can be checked at the end of the case.
  settings().force_suffix_geometry_tool_length = 0.21;
  const auto p = Access::plan(node(), set);
  ASSERT_TRUE(p.ok) << p.message << "\n" << p.report.dump(1);
  EXPECT_EQ(p.message, "force approach trajectory planned");
  EXPECT_EQ(p.profile, "gentle");
  EXPECT_FALSE(p.trace.empty());
  const json& r = p.report;
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{
                           "approach_failed", "approach_failed_indices", "approach_failed_labels",
                           "approach_result_count", "approach_success_count", "approach_success_indices",
                           "approach_success_labels", "candidate_count", "final_end_effector", "force_profile",
                           "planner", "planning_mode", "selected_candidate_index", "selected_candidate_label",
                           "selected_solution", "selected_total_score", "solutions", "suffix_evaluated_count",
                           "suffix_evaluated_indices", "suffix_evaluated_labels", "suffix_success_count",
                           "thread_stats", "timing_ms" }));
  EXPECT_EQ(r["planner"], "whole_force_approach_solution");
  EXPECT_EQ(r["candidate_count"], 8u);
  EXPECT_EQ(r["planning_mode"], "default");
  EXPECT_EQ(keysOf(r["thread_stats"]),
            (std::vector<std::string>{ "endpoint_verify_ms", "failed_count", "gate0_scene", "gate1_ik",
                                       "gate2_collision", "gate3_ompl", "gate4_verify", "success_count", "task_ms",
                                       "total_attempts", "utilization_pct", "worker_path_verify_ms" }));
  // A descent is tried for each approach that succeeded and for no other. How many succeed may
  // differ from run to run, as the planner samples at random, so the case compares the counts with
  // each other and not with fixed numbers.
  EXPECT_EQ(r["approach_success_count"], r["suffix_evaluated_count"]);
  EXPECT_EQ(r["solutions"].size(), r["suffix_evaluated_count"].get<std::size_t>());
  EXPECT_GE(r["suffix_success_count"].get<std::size_t>(), 1u);

  // The selection is the lowest score among the successful solutions, the
  // first of equals.
  double lowest = std::numeric_limits<double>::infinity();
  std::size_t first_lowest = 0;
  for (const auto& s : r["solutions"])
  {
    // Labels count from 1 and indices from 0.
    EXPECT_EQ(s["candidate_label"], s["candidate_index"].get<std::size_t>() + 1);
    // The strict comparison keeps the first of equal scores, the same rule the node has to follow.
    // Refused solutions are passed over whatever their score.
    if (s["solution_success"] && s["total_score"].get<double>() < lowest)
    {
      lowest = s["total_score"];
      first_lowest = s["candidate_index"];
    }
  }
  EXPECT_EQ(r["selected_total_score"], lowest);
  EXPECT_EQ(r["selected_candidate_index"], first_lowest);
  EXPECT_EQ(p.selected, first_lowest);
  EXPECT_EQ(r["selected_candidate_label"], first_lowest + 1);
  EXPECT_EQ(p.approach.candidate_index, first_lowest);
  EXPECT_TRUE(p.approach.success);

  // The trajectory is the chosen approach followed by its descent, pressing
  // after the approach end; it ends at the final pose.
  const std::size_t approach_points = p.approach.plan.trajectory_.joint_trajectory.points.size();
  const std::size_t points = p.trajectory.points.size();
  ASSERT_GT(points, approach_points);
  EXPECT_EQ(countOf(p.trajectory.header.frame_id, "force_flag: true"), points - approach_points);
  // Starts at the first point of the descent and compares it with the last point of the approach,
  // so the join itself is tested too.
  for (std::size_t i = approach_points; i < points; ++i)
    EXPECT_GT(seconds(p.trajectory.points[i].time_from_start), seconds(p.trajectory.points[i - 1].time_from_start));
  const Eigen::Isometry3d last = link6At(p.trajectory.points.back().positions);
  EXPECT_NEAR(p.final_pose.pose.position.x, last.translation().x(), 1e-9);
  EXPECT_NEAR(p.final_pose.pose.position.y, last.translation().y(), 1e-9);
  EXPECT_EQ(p.final_pose.header.frame_id, "base_link");
  const json& fe = r["final_end_effector"];
  EXPECT_EQ(fe["ee_link"], "link6");
  EXPECT_NEAR(fe["position"]["z"].get<double>(), last.translation().z(), 1e-9);
  EXPECT_NEAR(fe["angles_deg"]["yaw"].get<double>(), fe["angles_rad"]["yaw"].get<double>() * 180.0 / M_PI, 1e-9);
  // The descent ends the tool's length less the overtravel short of the
  // contact point.
  const Eigen::Vector3d contact(0.45, 0.0, 0.25);
  // The flange ends 0.195 m from the contact point, measured in space and not along the axis, so a
  // descent that drifted sideways by more than the 2 mm would show as well.
  EXPECT_NEAR((last.translation() - contact).norm(), 0.21 - 0.015, 2e-3);
}

TEST_F(ForceApproachPlan, EqualScoresKeepThePlannersFirst)
{
  // With every weight 0 all solutions score 0: the first retained approach
  // (the planner's best) is chosen.
  auto& s = settings();
  s.force_suffix_geometry_tool_length = 0.21;
  // Sets all eight weights to 0, here and in the lines below. One that was left out would give the
  // solutions different scores again, and the order of the planner would no longer decide.
  s.whole_solution_scoring_weights_approach = s.whole_solution_scoring_weights_cartesian_smoothness = 0.0;
  s.whole_solution_scoring_weights_joint_motion = s.whole_solution_scoring_weights_early_contact = 0.0;
  s.whole_solution_scoring_weights_singularity = s.whole_solution_scoring_weights_torque = 0.0;
  s.whole_solution_scoring_weights_joint_limit = s.whole_solution_scoring_weights_tool_axis_alignment = 0.0;
  const auto p = Access::plan(node(), workSet());
  ASSERT_TRUE(p.ok) << p.message;
  const json& solutions = p.report["solutions"];
  std::size_t first_success = 0;
  for (const auto& x : solutions)
    if (x["solution_success"])
    {
      first_success = x["candidate_index"];
      break;
    }
  EXPECT_EQ(p.selected, first_success);
  EXPECT_EQ(p.report["selected_total_score"], 0.0);
  // The indices of the successful approaches are in the planner's order, so the chosen solution
  // has to be the one at their head.
  EXPECT_EQ(p.report["approach_success_indices"][0], first_success);
}

TEST_F(ForceApproachPlan, CandidateLimitModeAndProfile)
{
  settings().force_suffix_geometry_tool_length = 0.21;
  struct Case
  {
    const char* name;
    // A limit below 1 still plans one candidate, which the rows with 0 and -2 show.
    int limit;
    std::string mode;
    // A profile named in the goal goes before the configured one. In the last row both are given,
    // and "gentle" from the goal replaces "firm".
    std::string goal_profile, configured_profile;
    std::size_t candidates;
    const char* reported_mode;
    std::string profile;
  };
  const std::vector<Case> cases{
    { "limit 0 plans the first", 0, "", "", "gentle", 1, "default", "gentle" },
    { "limit 3, fast", 3, "fast", "", "gentle", 3, "fast", "gentle" },
    { "\"Fast\" is not fast", -2, "Fast", "", "gentle", 1, "default", "gentle" },
    { "configured profile applies", 2, "", "", "firm", 2, "default", "firm" },
    { "goal profile first", 2, "", "gentle", "firm", 2, "default", "gentle" },
  };
  // A second profile that differs from the first only in its force, so the force read back at the
  // end of each row tells which of the two was applied.
  Access::force(node()).profiles["firm"] = Access::force(node()).profiles.at("gentle");
  Access::force(node()).profiles["firm"].force_n = 7.5;
  // The candidate that makes a whole solution goes first, so that every case
  // holds one within its limit and reaches the checks of a planned result.
  CandidateSet set = workSet();
  settings().force_profile = "gentle";
  const auto probe = Access::plan(node(), set);
  ASSERT_TRUE(probe.ok) << probe.message;
  ASSERT_LT(probe.selected, set.candidates.size());
  // Moves the candidate that worked to the front and keeps the cyclic order of the rest: if the
  // probe chose 5 of 8, the set becomes 5, 6, 7, 0, 1, 2, 3, 4. A limit of 1 then keeps just the
  // one known to give a solution.
  std::rotate(set.candidates.begin(), set.candidates.begin() + static_cast<std::ptrdiff_t>(probe.selected),
              set.candidates.end());
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    settings().whole_solution_max_candidate_count = c.limit;
    settings().force_profile = c.configured_profile;
    const auto p = Access::plan(node(), set, c.goal_profile, c.mode);
    // Counts the candidates after the limit was applied, not the 8 of the set.
    EXPECT_EQ(p.report["candidate_count"], c.candidates) << p.message;
    EXPECT_EQ(p.profile, c.profile);
    EXPECT_EQ(p.report["force_profile"], c.profile);
    for (const auto& key : { "approach_success_indices", "approach_failed_indices" })
      for (const auto& index : p.report[key])
        EXPECT_LT(index.get<std::size_t>(), c.candidates);
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(p.report["planning_mode"], c.reported_mode);
    // The worker statistics are written in the default mode and left out in the fast one.
    EXPECT_EQ(p.report.contains("thread_stats"), std::string(c.reported_mode) == "default");
    // The applied profile's force is the one the last point presses with.
    const std::string& yaml = p.trajectory.header.frame_id;
    // Searches from the end of the text, so it finds the force of the last point, which belongs to
    // the descent.
    const auto at = yaml.rfind("force_vector: [");
    ASSERT_NE(at, std::string::npos);
    double fx = 0, fy = 0, fz = 0;
    ASSERT_EQ(std::sscanf(yaml.c_str() + at, "force_vector: [%lf, %lf, %lf]", &fx, &fy, &fz), 3);
    // The length of the vector is compared, so the check does not depend on the direction of the
    // press: "gentle" must give its own force and "firm" 7.5.
    EXPECT_NEAR(std::sqrt(fx * fx + fy * fy + fz * fz), Access::force(node()).profiles.at(c.profile).force_n, 1e-5);
  }
}

TEST_F(ForceApproachPlan, BadInputFailsWithAMessage)
{
  settings().force_suffix_geometry_tool_length = 0.21;
  const CandidateSet good = workSet();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char* name;
    std::function<void(CandidateSet&)> change;
    std::string profile;
    std::string message;
    // False for input refused before planning: the report must still be the marker object that
    // Plan starts with. True when the planner ran and found nothing.
    bool planned;  // the report was written
    int error_code;
  };
  // Bad frames, an unknown profile, an empty set and a contact point that is not finite are
  // refused at once. Bad candidate poses are not: they go to the planner and come back as failed
  // approaches, with a report and an error code.
  const std::vector<Case> cases{
    { "contact point without a frame", [](CandidateSet& s) { s.contact_point.header.frame_id.clear(); }, "",
      "candidate_set.contact_point.header.frame_id is required for force approach", false, 0 },
    { "unknown profile", [](CandidateSet&) {}, "no_such_profile", "unknown force_profile: no_such_profile", false, 0 },
    { "no candidates", [](CandidateSet& s) { s.candidates.clear(); }, "", "candidate_set.candidates is empty", false,
      0 },
    { "no candidate frame", [](CandidateSet& s) { s.header.frame_id.clear(); }, "",
      "candidate_set.header.frame_id is empty", false, 0 },
    { "NaN contact point", [nan](CandidateSet& s) { s.contact_point.point.y = nan; }, "",
      "candidate_set.contact_point is not finite", false, 0 },
    { "NaN candidates",
      [nan](CandidateSet& s) {
        for (auto& c : s.candidates)
          c.pose.position.x = nan;
      },
      "", "no approach planning result succeeded", true, 99999 },
    { "out of reach",
      [](CandidateSet& s) {
        // Three metres to the side of a reachable pose is outside the arm's reach, so no candidate
        // can be planned.
        for (auto& c : s.candidates)
          c.pose.position.x += 3.0;
      },
      "", "no approach planning result succeeded", true, 99999 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    CandidateSet set = good;
    c.change(set);
    const auto p = Access::plan(node(), set, c.profile);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.approach.error_code, c.error_code);
    if (!c.planned)
    {
      EXPECT_EQ(p.report, (json{ { "untouched", true } }));
      continue;
    }
    EXPECT_EQ(p.report["approach_success_count"], 0u);
    // Each approach result has its entry with a reason in the list of failures, as none of them
    // succeeded.
    EXPECT_EQ(p.report["approach_failed"].size(), p.report["approach_result_count"].get<std::size_t>());
    EXPECT_EQ(p.report["solutions"], json::array());
    EXPECT_EQ(p.report["timing_ms"]["suffix_eval"], 0);
    // The mode and the chosen solution are missing from the report when no approach succeeded.
    EXPECT_FALSE(p.report.contains("planning_mode"));
    EXPECT_FALSE(p.report.contains("selected_solution"));
  }
  // The contact point's frame is checked before the candidates are touched.
  CandidateSet set = good;
  set.contact_point.header.frame_id.clear();
  // The size 1 is the marker that plan() puts there. A call that had begun to copy the 8
  // candidates would have replaced it.
  EXPECT_EQ(Access::plan(node(), set).prepared.candidates.size(), 1u);
}

TEST_F(ForceApproachPlan, NoSolutionPassingItsChecks)
{
  // Every descent torque is above a zero threshold: the approaches succeed,
  // every whole solution is rejected.
  settings().force_suffix_geometry_tool_length = 0.21;
  settings().whole_solution_max_torque_ratio = 0.0;
  const auto p = Access::plan(node(), workSet());
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.message, "no whole force approach solution passed cartesian/safety evaluation");
  EXPECT_EQ(p.approach.error_code, 99999);
  EXPECT_GE(p.report["approach_success_count"].get<std::size_t>(), 1u);
  EXPECT_EQ(p.report["suffix_success_count"], 0u);
  for (const auto& s : p.report["solutions"])
  {
    EXPECT_EQ(s["solution_success"], false);
    EXPECT_EQ(s["reject_reason"], "cartesian suffix force torque ratio too high");
    // The reason given by the descent is repeated as the reason for the whole solution, so a
    // reader finds it in either field.
    EXPECT_EQ(s["suffix_reject_reason"], s["reject_reason"]);
  }
  EXPECT_FALSE(p.report.contains("selected_candidate_index"));
}

// xm_joint6 turns through more than a full turn: a candidate whose flange
// angle is -0.03 rad is also reached at 2 pi - 0.03, 0.03 rad inside the
// joint's limit, nearest to an arm standing at 6.1. An approach that ends
// there leaves its descent no margin to the limit; the approach is planned to
// a goal state with the descent's margin, however its goal is sampled.
TEST_F(ForceApproachPlan, TheApproachEndsWithTheMarginItsDescentNeeds)
{
  std::vector<double> start = kReady;
  // From 6.1 rad the turn to 2 pi - 0.03, about 6.253, is only 0.153 rad, while the way to -0.03
  // is 6.13 rad. A planner that takes the nearest goal would therefore choose the one next to the
  // limit.
  start[5] = 6.1;
  std::vector<double> goal = kReady;
  goal[5] = -0.03;
  // The arm is put where the node sees it before anything is planned.
  const auto armAt = [](const std::vector<double>& q) {
    peers->robot->arm()->setPositions(q);
    return test_wait::until(
        [&] {
          std::vector<double> seen;
          Access::monitor(node()).getRobotState().copyJointGroupPositions("xm_group", seen);
          // Only joint 6 is compared. The two postures used here are the same in the other joints,
          // so its value alone tells when the node has seen the move.
          return seen.size() == q.size() && std::abs(seen[5] - q[5]) < 1e-6;
        },
        30s);
  };
  ASSERT_TRUE(armAt(start)) << "the node never saw the arm at its start";

  // Built by hand and not by the service, because the case needs one candidate with an exactly
  // known flange angle.
  CandidateSet set;
  set.header.frame_id = "base_link";
  set.target_link = "link6";
  set.contact_point.header.frame_id = "base_link";
  const Eigen::Isometry3d flange = link6At(goal);
  // The contact point lies straight ahead on the flange axis. The raw descent would be 0.75 -
  // 0.645 = 0.105 m and is cut to the maximum of 0.06 m.
  set.contact_point.point = toPoint(flange * Eigen::Vector3d(0.0, 0.0, 0.75));
  MoveGroupMaster::Link6PoseCandidate candidate;
  candidate.source = "external";
  candidate.pose = MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(flange);
  set.candidates.push_back(candidate);

  const auto& bounds = peers->move_group->planningSceneMonitor()->getRobotModel()->getVariableBounds("xm_joint6");
  // Goals sampled for the pose by the pipeline, and joint goals the node
  // solves itself (the first seeded by the arm).
  for (const std::string strategy : { "pose_constraint", "ik_joint_goal" })
  {
    SCOPED_TRACE(strategy);
    Access::candidates(node()).planner.planning_strategy = strategy;
    const auto p = Access::plan(node(), set);
    ASSERT_TRUE(p.ok) << p.message << "\n" << p.report.dump(1);
    const auto& approach = p.approach.plan.trajectory_.joint_trajectory;
    ASSERT_FALSE(approach.points.empty());
    const double end = approach.points.back().positions[5];
    // The distance to the nearer of the joint's two bounds. It has to be at least the margin the
    // evaluation asks of the descent, since the descent starts from this very posture.
    EXPECT_GE(std::min(bounds.max_position_ - end, end - bounds.min_position_),
              settings().whole_solution_min_joint_limit_margin_rad)
        << "the approach ended with xm_joint6 at " << end;
  }
  // The next cases plan from where the node believes the arm to be, so the case waits until the
  // ready posture has been seen again.
  ASSERT_TRUE(armAt(kReady)) << "the node never saw the arm back at the ready posture";
}

TEST_F(ForceApproachPlan, AnApproachThatMeetsAnObstacleOnTheWayIsRefusedAfterSampling)
{
  using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;
  settings().force_suffix_geometry_tool_length = 0.21;
  // A real approach of the work set, its path end and all.
  const auto planned = Access::plan(node(), workSet());
  ASSERT_TRUE(planned.ok) << planned.message;
  const auto& path = planned.approach.plan.trajectory_.joint_trajectory;
  ASSERT_GE(path.points.size(), 3u);
  std::vector<std::vector<double>> waypoints;
  for (const auto& point : path.points)
  {
    std::vector<double> q;
    for (const auto& name : kJoints)
    {
      const auto it = std::find(path.joint_names.begin(), path.joint_names.end(), name);
      // Planned trajectories need not list the joints in the order of kJoints, so each value is
      // looked up by name before it is used as a group posture.
      ASSERT_NE(it, path.joint_names.end()) << name;
      q.push_back(point.positions[static_cast<std::size_t>(it - path.joint_names.begin())]);
    }
    waypoints.push_back(q);
  }
  // The workers will answer a detour to that end: the arm swung round the
  // base first, where a box waits, far from both ends.
  std::vector<double> middle = waypoints.front();
  // Turns the base by 0.8 rad, about 46 degrees, and leaves the other joints alone. This takes
  // link6 well to the side of both ends.
  middle[0] -= 0.8;
  waypoints = { waypoints.front(), middle, waypoints.back() };
  const Eigen::Vector3d at = link6At(middle).translation();
  const double clearance = std::min((link6At(waypoints.front()).translation() - at).norm(),
                                    (link6At(waypoints.back()).translation() - at).norm());
  // The box has an edge of 0.06 m, so its corners are about 0.052 m from its centre. With link6
  // more than 0.3 m away at both ends there is room for the flange before the box is reached.
  ASSERT_GT(clearance, 0.3);
  const auto stateFree = [&](const std::vector<double>& q) {
    // Reads move_group's scene under its read lock, held until the lambda returns. The state
    // starts from the scene's current one, so joints outside the group keep their real values.
    planning_scene_monitor::LockedPlanningSceneRO scene(peers->move_group->planningSceneMonitor());
    moveit::core::RobotState state(scene->getCurrentState());
    state.setJointGroupPositions("xm_group", q);
    state.update();
    return !scene->isStateColliding(state, "xm_group");
  };
  const auto updateBox = [&](bool add) {
    auto r = std::make_shared<UpdateBox::Request>();
    r->operation = add ? UpdateBox::Request::ADD : UpdateBox::Request::REMOVE;
    r->id = "on_the_way";
    r->frame_id = "base_link";
    r->shape = "box";
    r->dimensions = { 0.06, 0.06, 0.06 };
    r->x = at.x();
    r->y = at.y();
    r->z = at.z();
    const auto response = peers->cell->call<UpdateBox>("/zek/update_collision_box", r);
    return response && response->success;
  };
  // Remembers how the two ends stand before the box exists. The case does not ask that they be
  // free, only that the box changes nothing about them.
  const bool front_free = stateFree(waypoints.front());
  const bool back_free = stateFree(waypoints.back());
  ASSERT_TRUE(stateFree(middle));
  ASSERT_TRUE(updateBox(true));
  // Removes the box however the case ends. A failing ASSERT returns from the function at once, and
  // a box left behind would stand in the way of the cases that follow. It is declared after the
  // position that updateBox refers to, so it is destroyed first.
  struct RemoveBox
  {
    std::function<bool(bool)> update;
    ~RemoveBox() { update(false); }
  } remove_box{ updateBox };
  // The box leaves both ends as they were and stands in the way: only states
  // taken on the way meet it.
  ASSERT_EQ(stateFree(waypoints.front()), front_free) << "link6 clearance " << clearance << " m";
  ASSERT_EQ(stateFree(waypoints.back()), back_free) << "link6 clearance " << clearance << " m";
  ASSERT_FALSE(stateFree(middle));
  // The workers answer that path whatever they are asked (and check no
  // path themselves): the node's own check of each approach must find the box.
  auto& pool = ParallelPlannerTestAccess::pool(Access::planner(node()));
  ASSERT_FALSE(pool.empty());
  // Keeps the real pipelines while the scripted ones are in use, in the order of the pool.
  std::vector<std::shared_ptr<planning_pipeline::PlanningPipeline>> ompl;
  for (auto& resource : pool)
  {
    ompl.push_back(resource.pipeline);
    resource.pipeline = scripted_planner::scriptedPipeline(peers->move_group->planningSceneMonitor()->getRobotModel(),
                                                           resource.node);
  }
  scripted_planner::scriptPlanner({ 1, waypoints });
  // Joint 1 moves 0.8 rad on each leg, so a step of 0.02 rad gives about 40 states per leg. That
  // is fine enough to land inside the box on the way.
  Access::candidates(node()).final_path_verify_max_joint_step_rad = 0.02;
  const auto p = Access::plan(node(), workSet());
  // Put back right after the call and before the first ASSERT. An early return further down would
  // otherwise leave the scripted pipelines in the shared node.
  for (std::size_t i = 0; i < pool.size(); ++i)
    pool[i].pipeline = ompl[i];

  const json& r = p.report;
  ASSERT_TRUE(r.contains("approach_failed")) << p.message;
  std::size_t refused = 0;
  for (const auto& failure : r["approach_failed"])
  {
    const std::string reason = failure["reason"];
    // Approaches that failed for another reason say nothing about the path check and are passed
    // over; the count below makes sure that at least one was refused by it.
    if (reason.rfind("approach path verify failed: ", 0) != 0)
      continue;
    ++refused;
    EXPECT_EQ(failure["error_code"], -2);
    ASSERT_TRUE(failure.contains("sampled_states")) << failure.dump();
    EXPECT_GT(failure["sampled_states"].get<int>(), 0) << "refused before any state was sampled: " << reason;
    // The refusal has to name the box. Otherwise a collision with something else on the detour
    // would pass as success here.
    EXPECT_NE(reason.find("on_the_way"), std::string::npos) << reason;
  }
  EXPECT_GE(refused, 1u) << r.dump(1);
  EXPECT_EQ(r["approach_success_count"], 0u);
  EXPECT_FALSE(p.ok);
}

TEST_F(ForceApproachPlan, AnApproachThePathCheckRefusesIsNotASuccess)
{
  // A step just above "off" takes the check's floor of 1e-6 rad: an approach
  // moving a joint more than 0.2 rad in all needs more states than one check
  // takes and is refused by it (before any state is tested), as a colliding
  // one would be.
  settings().force_suffix_geometry_tool_length = 0.21;
  // At the floor of 1e-6 rad a joint movement of 0.2 rad already needs 200000 states, which is
  // more than one check accepts.
  Access::candidates(node()).final_path_verify_max_joint_step_rad = 2e-9;
  const auto p = Access::plan(node(), workSet());
  const json& r = p.report;
  ASSERT_TRUE(r.contains("approach_failed")) << p.message;
  std::vector<std::size_t> refused;
  for (const auto& failure : r["approach_failed"])
  {
    const std::string reason = failure["reason"];
    if (reason.rfind("approach path verify failed: ", 0) != 0)
      continue;
    refused.push_back(failure["candidate_index"]);
    EXPECT_EQ(failure["error_code"], -2);
    EXPECT_EQ(failure["candidate_label"], failure["candidate_index"].get<std::size_t>() + 1);
    ASSERT_TRUE(failure.contains("sampled_states")) << failure.dump();
    // Zero shows that the refusal came from counting the states and not from testing them, unlike
    // the case with the box, where some were sampled first.
    EXPECT_EQ(failure["sampled_states"], 0);
    EXPECT_NE(reason.find("too many samples at segment "), std::string::npos) << reason;
  }
  ASSERT_FALSE(refused.empty()) << r.dump(1);
  // Refused approaches count as failed, never as successes.
  const auto indices = [&](const char* key) {
    std::vector<std::size_t> out;
    for (const auto& i : r[key])
      out.push_back(i);
    return out;
  };
  const auto succeeded = indices("approach_success_indices");
  const auto failed = indices("approach_failed_indices");
  EXPECT_EQ(r["approach_success_count"], succeeded.size());
  // The successes and the failures together make up all results, so no approach is lost or counted
  // twice.
  EXPECT_EQ(succeeded.size() + failed.size(), r["approach_result_count"].get<std::size_t>());
  for (const auto index : refused)
  {
    EXPECT_EQ(std::count(succeeded.begin(), succeeded.end(), index), 0) << index;
    EXPECT_EQ(std::count(failed.begin(), failed.end(), index), 1) << index;
  }
  // A very short approach may stay below the number of states allowed and still succeed, so the
  // message for a complete failure is expected only when none did.
  if (succeeded.empty())
  {
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, "no approach planning result succeeded");
  }
}
