// The grasp thrust against move_group and the simulated arm in one process:
// the planned thrust, settle and retreat with their times and force bands,
// and the action end to end. The grasp signal is what matters most: exactly
// one, with the arm at the end of the thrust (or where force control stopped
// it at the object), counted from the moment the controller accepted the
// goal; none for a goal the controller rejected, aborted, never answered or
// never ran, none for a cancel before the thrust ends, and none while another
// goal holds the arm. A goal without its grasp never reports success.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <nlohmann/json.hpp>
#include <zek_sim/force_control_yaml.hpp>
#include <zek_sim/simulated_robot.hpp>

#include "arm_master_fixture.hpp"
#include "stage_sequence.hpp"
#include "test_cubic_spline_timing_checker.hpp"
#include "joint_motion.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using zek_sim::ActionScript;
using Thrust = MoveGroupMaster::GripperGraspThrust;
using PlanResult = MoveGroupMaster::GripperGraspThrustPlanResult;
using json = nlohmann::json;

// Lets the tests call the master's planning step directly, change its live thrust settings and set
// its stopping flag. A plan can then be judged point by point with no action goal and no arm
// motion.
struct MoveGroupMasterTestAccess
{
  // Plans with the "gentle" profile from the node's own force settings; at() throws if that
  // profile is not configured. A refusal returns false with the reason in result.message, so tests
  // print the message when a plan fails. The default canceled is an empty function, meaning no
  // cancel is asked for.
  static bool plan(MoveGroupMaster& master, double distance, PlanResult& result,
                   const std::function<bool()>& canceled = {})
  {
    const auto& fc = master.forceControlDefaults();
    return master._planGripperGraspThrust(distance, fc.profiles.at("gentle"), result, canceled);
  }
  /// The node's thrust settings, changed between plans (no goal runs then).
  static MoveGroupMaster::GripperGraspThrustDefaults& settings(MoveGroupMaster& master)
  {
    return master.grasp_thrust_defaults_;
  }
  // Sets the flag alone and runs no teardown, so the node can still be asked to plan and its
  // message compared. Nothing here clears the flag again, so a test sets it after its ordinary
  // plans.
  static void markStopping(MoveGroupMaster& master) { master.stopping_goal_bodies_ = true; }
};

namespace
{
constexpr auto kWait = 60s;  // generous: only a hang should ever reach it

// Joins the two fields into one double: sec 4 with nanosec 500000000 gives 4.5. The sum is
// rounded, which is why the time checks below allow 1e-6 or 1e-9 rather than asking for equality.
double seconds(const builtin_interfaces::msg::Duration& d)
{
  return d.sec + d.nanosec * 1e-9;
}

using joint_motion::maxDiff;

// Euclidean length, used both for force vectors in newtons and for joint steps along the thrust;
// {3, 4} gives 5 and an empty vector gives 0.
double norm(const std::vector<double>& v)
{
  double s = 0.0;
  for (double x : v)
    s += x * x;
  return std::sqrt(s);
}

/// The played motion of the combined trajectory within the model's bounds
/// (full scaling): the worst ratio, with where it is.
timing_test::PlayedRatios playedWithinModel(const trajectory_msgs::msg::JointTrajectory& t,
                                            const moveit::core::RobotModel& model, double velocity_scaling = 1.0,
                                            double acceleration_scaling = 1.0, size_t begin = 0,
                                            size_t end = std::numeric_limits<size_t>::max())
{
  // Both limit vectors are filled in the order of the trajectory's joint_names, so index j means
  // the same joint in the limits as in a point's positions.
  std::vector<double> velocity, acceleration;
  for (const auto& name : t.joint_names)
  {
    const auto& bounds = model.getVariableBounds(name);
    // The limit is the larger magnitude of the two bounds, then scaled: bounds of -2 and 3 with a
    // scaling of 0.5 give 1.5. A joint with uneven bounds is thus held to its looser side.
    velocity.push_back(std::max(std::abs(bounds.min_velocity_), std::abs(bounds.max_velocity_)) * velocity_scaling);
    acceleration.push_back(std::max(std::abs(bounds.min_acceleration_), std::abs(bounds.max_acceleration_)) *
                           acceleration_scaling);
  }
  // The end is one past the last point. Its default is the largest size_t, standing for the whole
  // trajectory, so it must be cut to the point count before it is used as an index.
  return timing_test::playedRatios(t, begin, std::min(end, t.points.size()), velocity, acceleration);
}

// Text for a failed check. The ratios are multiples of the limit, so 1.2x is 20 percent over it;
// interval and joint are indices into the trajectory.
std::string describe(const timing_test::PlayedRatios& r)
{
  return "velocity " + std::to_string(r.velocity) + "x, acceleration " + std::to_string(r.acceleration) +
         "x, worst in interval " + std::to_string(r.worst_interval) + " joint " + std::to_string(r.worst_joint);
}

// What one goal came to, as the client saw it. A rejected or unanswered goal leaves accepted
// false, code UNKNOWN and result null; an accepted goal whose result did not arrive in time has
// accepted true with the other two unchanged. Check before following the result pointer.
struct GoalRun
{
  bool accepted = false;
  rclcpp_action::ResultCode code = rclcpp_action::ResultCode::UNKNOWN;
  std::shared_ptr<const Thrust::Result> result;
  std::vector<std::string> stages;
  // Stamped just before the goal goes out, so a span measured from here includes the time the node
  // takes to accept, plan and wait for the controller.
  std::chrono::steady_clock::time_point sent;
};
}  // namespace

// Fixture for the thrust action. The simulated robot, the running move_group, the client node and
// the master come from the base. A test first calls startMaster(), then either plans through
// MoveGroupMasterTestAccess or sends goals with send() and finish(), and compares the robot's
// signal count before and after.
class GraspThrust : public work_cell::ArmMasterTest<GraspThrust>
{
public:
  static constexpr const char* kClientName = "grasp_thrust_client";

protected:
  // Counts the signals the simulated gripper has recorded so far, not those of one goal. The robot
  // is shared through a static member, so tests note the count first and check the difference.
  static size_t signalCount() { return robot_->graspEnable()->signals().size(); }

  // Starts a master with short timeouts and waits until it is ready to plan from the arm's real
  // position. It must run before send(), since the action client is created here. The ASSERT
  // inside is allowed because the method returns void; on failure it leaves this method, not the
  // calling test.
  void startMaster(std::vector<rclcpp::Parameter> extra = {})
  {
    std::vector<rclcpp::Parameter> overrides;
    overrides.emplace_back("gripper_grasp_thrust.wait_server_timeout_sec", 2.0);
    overrides.emplace_back("gripper_grasp_thrust.result_timeout_sec", 12.0);
    // The caller's parameters go last, because a test may repeat a name set above: one below gives
    // result_timeout_sec as 8 s and relies on the later entry counting over the 12 s here.
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    startNode(overrides);
    thrust_ = rclcpp_action::create_client<Thrust>(client_, "/zek/gripper_grasp_thrust_action");
    ASSERT_TRUE(thrust_->wait_for_action_server(20s));
    // The node's state must have the arm at home before planning from it.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Readiness is judged by its effect: a trial plan every 50 ms until the thrust begins within
    // 1e-6 of the arm's present joints. The size check guards front() on an empty trajectory. If
    // the wait runs out, the loop simply ends and the test's own checks decide.
    while (std::chrono::steady_clock::now() < deadline)
    {
      const auto state = robot_->arm()->positions();
      PlanResult probe;
      if (MoveGroupMasterTestAccess::plan(*master_, 0.005, probe) && probe.suffix_trajectory.points.size() > 0 &&
          maxDiff(probe.suffix_trajectory.points.front().positions, state) < 1e-6)
        break;
      std::this_thread::sleep_for(50ms);
    }
  }

  /// Link6's transform at group positions.
  Eigen::Isometry3d link6At(const std::vector<double>& positions) const
  {
    // Forward kinematics on a fresh state, so neither the planning scene nor the arm is touched.
    // Joints outside xm_group stay at the model's defaults, and the positions must be in the
    // group's own joint order, as the planned points are.
    const auto model = move_group_->planningSceneMonitor()->getRobotModel();
    moveit::core::RobotState state(model);
    state.setToDefaultValues();
    state.setJointGroupPositions(model->getJointModelGroup("xm_group"), positions);
    state.update();
    return state.getGlobalLinkTransform("link6");
  }

  // A goal under way. A null handle means it was rejected or not answered in time; result is then
  // an invalid future and must not be waited on. The stage list and its mutex are shared pointers
  // because the feedback callback holds them too and may still run after this struct has been
  // copied or destroyed.
  struct Handle
  {
    std::shared_ptr<rclcpp_action::ClientGoalHandle<Thrust>> handle;
    std::shared_future<rclcpp_action::ClientGoalHandle<Thrust>::WrappedResult> result;
    std::shared_ptr<std::vector<std::string>> stages = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::chrono::steady_clock::time_point sent;
  };

  // Sends one goal and waits for the answer to it, not for its result. The defaults leave the
  // choice to the node: distance 0.0 ends up as the configured 5 mm and an empty profile as
  // "gentle". The planning step called directly refuses a distance of 0.0 instead.
  Handle send(double distance = 0.0, const std::string& profile = "")
  {
    Handle h;
    rclcpp_action::Client<Thrust>::SendGoalOptions options;
    // The captures are copies of the shared pointers, not references into h, which is a local that
    // this method returns. The lock is needed because feedback arrives on the thread spinning the
    // client while the test thread reads the list.
    options.feedback_callback = [stages = h.stages, mutex = h.mutex](auto, const std::shared_ptr<const Thrust::Feedback> f) {
      std::lock_guard<std::mutex> lock(*mutex);
      stages->push_back(f->stage);
    };
    Thrust::Goal goal;
    goal.thrust_distance_m = distance;
    goal.force_profile = profile;
    h.sent = std::chrono::steady_clock::now();
    auto future = thrust_->async_send_goal(goal, options);
    // On a timeout the future is left alone, since get() would block without limit; the caller
    // sees a null handle.
    if (future.wait_for(kWait) != std::future_status::ready)
      return h;
    h.handle = future.get();
    // A rejected goal yields a null handle, and a result can be requested only for an accepted
    // one.
    if (h.handle)
      h.result = thrust_->async_get_result(h.handle);
    return h;
  }

  // Waits for the goal's end and gathers code, result and stages. With a null handle or a result
  // that does not come, it returns early with the defaults of GoalRun, so a hang shows up as a
  // failed check in the test.
  GoalRun finish(Handle& h)
  {
    GoalRun out;
    out.sent = h.sent;
    if (!h.handle)
      return out;
    out.accepted = true;
    if (h.result.wait_for(kWait) != std::future_status::ready)
      return out;
    const auto wrapped = h.result.get();
    out.code = wrapped.code;
    out.result = wrapped.result;
    // Feedback and result travel apart: feedback published before the end
    // may arrive after the result. Take the stages once they have been
    // quiet for a while.
    std::size_t seen = std::numeric_limits<std::size_t>::max();
    // Ends after five looks in a row with no new stage. Because seen starts at a count no list can
    // have, the first look always resets quiet: with three stages already in, look one sets seen
    // to 3 and looks two to six count up to 5, about 0.6 s in all. The lock is dropped before each
    // sleep so that late feedback can get in.
    for (int quiet = 0; quiet < 5;)
    {
      std::this_thread::sleep_for(100ms);
      std::lock_guard<std::mutex> lock(*h.mutex);
      quiet = h.stages->size() == seen ? quiet + 1 : 0;
      seen = h.stages->size();
    }
    std::lock_guard<std::mutex> lock(*h.mutex);
    out.stages = *h.stages;
    return out;
  }

  // Sends one goal and blocks until it ends. The tests keep the outcome in a local also called
  // run, which hides this method, so they have to write this->run().
  GoalRun run(double distance = 0.0, const std::string& profile = "")
  {
    auto h = send(distance, profile);
    return finish(h);
  }

  /// Waits until the goal's feedback has shown `stage` (or the wait ran out).
  static bool waitForStage(const Handle& h, const std::string& stage)
  {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
      {
        // The lock covers the search alone; holding it through the sleep would keep the feedback
        // callback from adding the stage being waited for.
        std::lock_guard<std::mutex> lock(*h.mutex);
        if (std::find(h.stages->begin(), h.stages->end(), stage) != h.stages->end())
          return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  /// Waits until the arm has left `from` (or the wait ran out).
  static bool waitForMotion(const std::vector<double>& from, double by = 1e-5)
  {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
      // Compares the largest change of a single joint with the threshold, so one moving joint is
      // enough. The caller passes the pose from before the goal; taking it after the send could
      // miss motion that had already begun.
      if (maxDiff(robot_->arm()->positions(), from) > by)
        return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Null until startMaster() creates it, and replaced each time a test starts another master.
  rclcpp_action::Client<Thrust>::SharedPtr thrust_;
};

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

TEST_F(GraspThrust, PlanThrustsAlongLink6SettlesRetreatsAndBandsTheForces)
{
  startMaster();
  PlanResult plan;
  ASSERT_TRUE(MoveGroupMasterTestAccess::plan(*master_, 0.005, plan)) << plan.message;
  EXPECT_EQ(plan.message, "gripper grasp thrust planned");
  // N counts the thrust points and M the retreat points; three settle holds lie between them. With
  // N = M = 6 the trajectory has 15 points: 0 to 5 thrust, 6 to 8 settle, 9 to 14 retreat. The
  // index sums below all follow from this layout.
  const size_t N = plan.suffix_point_count;
  const size_t M = plan.retreat_point_count;
  const auto& c = plan.combined_trajectory;
  ASSERT_GE(N, 2u);
  EXPECT_EQ(M, N) << "the whole suffix, reversed";
  ASSERT_EQ(c.points.size(), N + 3 + M);

  // The thrust: link6 moves x along its own +z at the start, orientation kept.
  const auto start = link6At(c.points.front().positions);
  const auto end = link6At(c.points[N - 1].positions);
  // The third column of the start rotation is link6's z axis in the model frame. The expected end
  // is the start moved 5 mm along it, and the transposed start rotation times the end rotation
  // leaves just the turn between them, which must be almost none.
  const Eigen::Vector3d d = start.linear().col(2);
  EXPECT_NEAR((end.translation() - (start.translation() + 0.005 * d)).norm(), 0.0, 2e-4);
  EXPECT_LT(Eigen::AngleAxisd(start.linear().transpose() * end.linear()).angle(), 1e-3);
  EXPECT_LT(maxDiff(c.points.back().positions, c.points.front().positions), 1e-9) << "the retreat ends at the start";

  // Times: settle of 4 s in three holds, retreat 1 s after it, 0.02 s floor.
  const double t_s = seconds(c.points[N - 1].time_from_start);
  EXPECT_GT(t_s, 0.0);
  // The three holds share the 4 s evenly, at about 1.33, 2.67 and 4 s after the thrust end, and
  // repeat its joint positions exactly, so the arm stands still while the gripper closes.
  for (size_t s = 1; s <= 3; ++s)
  {
    EXPECT_NEAR(seconds(c.points[N - 1 + s].time_from_start), t_s + 4.0 * s / 3.0, 1e-6);
    EXPECT_EQ(c.points[N - 1 + s].positions, c.points[N - 1].positions);
  }
  EXPECT_NEAR(seconds(c.points[N + 3].time_from_start), t_s + 5.0, 1e-6);
  // The floor holds across the joins between thrust, settle and retreat as well; the 1e-9 covers
  // the rounding of the nanosecond stamps.
  for (size_t i = 1; i < c.points.size(); ++i)
    EXPECT_GE(seconds(c.points[i].time_from_start) - seconds(c.points[i - 1].time_from_start), 0.02 - 1e-9) << i;
  EXPECT_DOUBLE_EQ(plan.debug.at("suffix_end_time_sec").get<double>(), t_s);

  // Forces: 6 N against the thrust over suffix and settle, 5 N unload on the
  // first two retreat points, force-free after.
  zek_sim::ForceControlProgram program;
  // The forces travel to the controller as text in the trajectory's frame_id. Parsing that text
  // with the simulated controller's own parser checks what the controller would apply, and the
  // point count ties one entry to each trajectory point.
  std::string error;
  ASSERT_EQ(zek_sim::parseForceControlFrameId(c.header.frame_id, c.points.size(), program, error),
            zek_sim::FrameIdKind::FORCE)
      << error;
  for (size_t i = 0; i < c.points.size(); ++i)
  {
    const auto& p = program.points[i];
    if (i < N + 3)
    {
      EXPECT_TRUE(p.force_flag) << i;
      EXPECT_NEAR(norm(p.force_vector), 6.0, 1e-6) << i;
    }
    else if (i < N + 5)
    {
      EXPECT_TRUE(p.force_flag) << i;
      EXPECT_NEAR(norm(p.force_vector), 5.0, 1e-6) << i;
    }
    else
    {
      EXPECT_FALSE(p.force_flag) << i;
    }
  }
  // An exact count of top-level keys: a key added to or dropped from the debug report fails here,
  // so the number has to change together with the report.
  EXPECT_EQ(plan.debug.size(), 49u);
  EXPECT_EQ(plan.debug.at("force_bands").size(), 3u);
  EXPECT_EQ(plan.debug.at("trajectory_timing_mode"), "manual_linear");
}

// A refusal must leave nothing that could be sent by mistake: besides its message, the result has
// no trajectory points. The messages are compared as text, so a change of wording in the planner
// belongs here too.
TEST_F(GraspThrust, PlanRefusesBadDistancesAndPathsThatStopShort)
{
  startMaster();
  struct Case
  {
    double distance;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The message prints the distance with six decimals, so -0.005 reads -0.005000. NaN and the
  // infinities need cases of their own, as NaN compares false with everything and +inf passes a
  // plain test for being positive.
  const std::vector<Case> cases = {
    { 0.0, "invalid thrust_distance_m: 0.000000" },
    { -0.005, "invalid thrust_distance_m: -0.005000" },
    { nan, "invalid thrust_distance_m: nan" },
    { inf, "invalid thrust_distance_m: inf" },
    { -inf, "invalid thrust_distance_m: -inf" },
  };
  for (const auto& c : cases)
  {
    PlanResult plan;
    EXPECT_FALSE(MoveGroupMasterTestAccess::plan(*master_, c.distance, plan));
    EXPECT_EQ(plan.message, c.message);
    EXPECT_TRUE(plan.debug.empty());
    EXPECT_EQ(plan.suffix_point_count, 0u);
    EXPECT_TRUE(plan.combined_trajectory.points.empty());
  }
  // Far beyond the arm's reach: the Cartesian path stops short.
  for (double huge : { 5.0, 1e6 })
  {
    PlanResult plan;
    EXPECT_FALSE(MoveGroupMasterTestAccess::plan(*master_, huge, plan));
    EXPECT_EQ(plan.message.rfind("cartesian fraction ", 0), 0u) << plan.message;
    EXPECT_NE(plan.message.find(" below required 1.000000"), std::string::npos) << plan.message;
    EXPECT_TRUE(plan.combined_trajectory.points.empty());
  }
  // The callback asks for a cancel at its first call, so the distance is valid and yet no
  // Cartesian path is computed.
  PlanResult canceled;
  EXPECT_FALSE(MoveGroupMasterTestAccess::plan(*master_, 0.005, canceled, [] { return true; }));
  EXPECT_EQ(canceled.message, "canceled before cartesian planning");
}

// Two masters run one after the other in this test, because the settings are given as parameters
// at startup. The first block changes the kind of retreat, the second its length and the size of
// the forces.
TEST_F(GraspThrust, PlanVariantsProbeRetreatShortenedRetreatAndForceFloor)
{
  {
    SCOPED_TRACE("probe unload with P1 and an unknown force axis");
    startMaster({ rclcpp::Parameter("gripper_grasp_thrust.retreat.mode", "PROBE_UNLOAD"),
                  rclcpp::Parameter("gripper_grasp_thrust.retreat.probe_unload.include_p1", true),
                  rclcpp::Parameter("gripper_grasp_thrust.retreat.probe_unload.force_axis", "sideways") });
    PlanResult plan;
    ASSERT_TRUE(MoveGroupMasterTestAccess::plan(*master_, 0.005, plan)) << plan.message;
    // The probe retreat has two points whatever N is: P0 at index N + 3 and P1 at N + 4, the last
    // of the trajectory.
    const size_t N = plan.suffix_point_count;
    ASSERT_EQ(plan.retreat_point_count, 2u);
    const auto& c = plan.combined_trajectory;
    ASSERT_EQ(c.points.size(), N + 3 + 2);
    EXPECT_EQ(plan.debug.at("retreat_generation").at("method"), "probe_unload_p0_p1");
    // The axis named "sideways" is not known; the plan still succeeds and reports the fallback it
    // used, the direction opposite to link6's z.
    EXPECT_EQ(plan.debug.at("retreat_probe_force_axis"), "minus_link6_z");
    // P1 is expected 3 mm back from the thrust end along link6's own z there, which is the default
    // probe distance, as no parameter sets it here.
    const auto end = link6At(c.points[N - 1].positions);
    const auto p1 = link6At(c.points.back().positions);
    EXPECT_NEAR((p1.translation() - (end.translation() - 0.003 * end.linear().col(2))).norm(), 0.0, 2e-4);
    zek_sim::ForceControlProgram program;
    std::string error;
    ASSERT_EQ(zek_sim::parseForceControlFrameId(c.header.frame_id, c.points.size(), program, error),
              zek_sim::FrameIdKind::FORCE)
        << error;
    EXPECT_NEAR(norm(program.points[N + 3].force_vector), 6.0, 1e-6);
    EXPECT_NEAR(norm(program.points[N + 4].force_vector), 6.0, 1e-6);
    // The first node is shut down before its pointer is dropped and before the next startMaster(),
    // so that two servers of the same action are not up at once.
    master_->teardown();
    master_.reset();
  }
  {
    SCOPED_TRACE("skip the end point, three retreat points, no unload, force floor 9 N");
    startMaster({ rclcpp::Parameter("gripper_grasp_thrust.retreat.skip_initial_same_pose_point", true),
                  rclcpp::Parameter("gripper_grasp_thrust.retreat.max_points", 3),
                  rclcpp::Parameter("gripper_grasp_thrust.retreat.unload.enabled", false),
                  rclcpp::Parameter("gripper_grasp_thrust.waypoint_count", 1),
                  rclcpp::Parameter("force_control.min_effective_force_n", 9.0) });
    PlanResult plan;
    ASSERT_TRUE(MoveGroupMasterTestAccess::plan(*master_, 0.01, plan)) << plan.message;
    const size_t N = plan.suffix_point_count;
    // The loop below reads back to index N - 4 of the suffix; with fewer than four points the
    // unsigned subtraction would wrap around.
    ASSERT_GE(N, 4u);
    ASSERT_EQ(plan.retreat_point_count, 3u);
    // The parameter asked for 1 waypoint; the planner raised it to 2.
    EXPECT_EQ(plan.debug.at("waypoint_count"), 2);
    const auto& c = plan.combined_trajectory;
    // With the end pose skipped, the retreat starts one point before it: k = 0, 1, 2 must match
    // suffix points N - 2, N - 3 and N - 4. The cap of three points then ends the retreat short of
    // the start pose.
    for (size_t k = 0; k < 3; ++k)
      EXPECT_EQ(c.points[N + 3 + k].positions, plan.suffix_trajectory.points[N - 2 - k].positions) << k;
    zek_sim::ForceControlProgram program;
    std::string error;
    ASSERT_EQ(zek_sim::parseForceControlFrameId(c.header.frame_id, c.points.size(), program, error),
              zek_sim::FrameIdKind::FORCE)
        << error;
    // The profile's 6 N lies under the configured floor of 9 N, so thrust and settle are raised to
    // 9 N. With unloading off, the retreat carries no force at any point.
    for (size_t i = 0; i < N + 3; ++i)
      EXPECT_NEAR(norm(program.points[i].force_vector), 9.0, 1e-6) << i;
    for (size_t i = N + 3; i < c.points.size(); ++i)
      EXPECT_FALSE(program.points[i].force_flag) << i;
  }
}

TEST_F(GraspThrust, PlannedMotionStartsAndEndsAtRestWithinTheJointBounds)
{
  struct Case
  {
    std::string what;
    std::vector<rclcpp::Parameter> parameters;
  };
  // The last case asks for 0.05 m in 0.02 s, an average of 2.5 m/s. The plan must still succeed
  // and keep the joints within bounds, so the requested duration is a wish and the joint limits
  // have the last word.
  const std::vector<Case> cases = {
    { "defaults: reversed suffix at 5 cm/s", {} },
    { "shortened retreat that ends mid-thrust",
      { rclcpp::Parameter("gripper_grasp_thrust.retreat.skip_initial_same_pose_point", true),
        rclcpp::Parameter("gripper_grasp_thrust.retreat.max_points", 3) } },
    { "probe retreat asking 5 cm in 0.02 s",
      { rclcpp::Parameter("gripper_grasp_thrust.retreat.mode", "probe_unload"),
        rclcpp::Parameter("gripper_grasp_thrust.retreat.probe_unload.include_p1", true),
        rclcpp::Parameter("gripper_grasp_thrust.retreat.probe_unload.distance_m", 0.05),
        rclcpp::Parameter("gripper_grasp_thrust.retreat.probe_unload.duration_sec", 0.02) } },
  };
  const auto model = peers_->model();
  // Without a velocity and an acceleration bound on each joint, the ratios below would be measured
  // against a limit the model does not really state, so the test stops here instead.
  for (const auto& name : model->getJointModelGroup("xm_group")->getActiveJointModelNames())
  {
    ASSERT_TRUE(model->getVariableBounds(name).velocity_bounded_) << name;
    ASSERT_TRUE(model->getVariableBounds(name).acceleration_bounded_) << name << ": the check needs the bound";
  }
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    startMaster(c.parameters);
    PlanResult plan;
    ASSERT_TRUE(MoveGroupMasterTestAccess::plan(*master_, 0.005, plan)) << plan.message;
    const auto& points = plan.combined_trajectory.points;
    ASSERT_GE(points.size(), 2u);
    EXPECT_TRUE(timing_test::atRest(points.front())) << "the arm starts from rest";
    EXPECT_TRUE(timing_test::atRest(points.back())) << "the controller must stop the arm at the end";
    const auto played = playedWithinModel(plan.combined_trajectory, *model);
    EXPECT_LE(played.worst(), 1.0) << describe(played);
    const json timing = plan.debug.at("timing");
    // The suffix time stands twice in the report, at the top level and inside the timing block;
    // both must tell the same story.
    EXPECT_EQ(timing.at("suffix_time_sec"), plan.debug.at("suffix_time_sec"));
    master_->teardown();
    master_.reset();
  }
}

TEST_F(GraspThrust, EverySettingPlaysWithinTheJointLimitsFromRestToRest)
{
  // A seeded range of what a user may set, each plan sampled as the
  // controller plays it: the thrust and the retreat within the limits their
  // timing scales to (the spline's scalings, else the arm's own), the settle
  // and the pause before the retreat within the retreat's, from rest to rest.
  // Where the settings forbid the time the joints need, the plan is refused
  // naming the setting, and nothing is there to send.
  startMaster();
  const auto model = peers_->model();
  // A reference into the running node: writing to cfg changes the very settings the next plan
  // reads. That is allowed here because this test sends no goal.
  auto& cfg = MoveGroupMasterTestAccess::settings(*master_);
  // A copy, since plain auto drops the reference. Restoring it at the top of each round keeps one
  // round's draws from leaking into the next, also for settings that are not drawn.
  const auto defaults = cfg;
  // The fixed seed repeats the same rounds on each run with the same standard library. The draws
  // are taken in order, so adding, removing or moving one below changes all the rounds that follow
  // it.
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Picks an index from a draw between 0 and 1: 0.7 with five values gives 3.5, so index 3. The
  // remainder guards against a draw that rounds up to the size. A value listed twice is drawn
  // twice as often, so { 0, 0, 1, 3 } yields 0 in about half the rounds.
  const auto pick = [&](std::initializer_list<double> values) {
    return *(values.begin() + static_cast<size_t>(unit(rng) * values.size()) % values.size());
  };
  // The worst figures seen, keyed by timing mode. They are printed at the end, and the number of
  // keys in worst shows whether both modes were reached.
  std::map<std::string, double> worst, off_path, off_line;
  size_t planned = 0;
  size_t refused = 0;
  for (int round = 0; round < 48; ++round)
  {
    cfg = defaults;
    // Odd rounds use the spline and even rounds the manual timing, so 48 rounds give 24 of each.
    // In the four corner rounds below this pairs both modes with boundary_zero_velocity on (rounds
    // 0 and 1) and off (2 and 3).
    const bool spline = round % 2 == 1;
    cfg.trajectory_timing_mode = spline ? "rokae_cubic_spline" : "manual_linear";
    const double distance = pick({ 0.002, 0.005, 0.01, 0.02, 0.03 });
    cfg.thrust_speed_m_per_s = pick({ 0.005, 0.01, 0.03, 0.1, 0.2 });
    cfg.manual_linear_suffix_linear_speed_mps = pick({ 0.0, 0.01, 0.02, 0.05, 0.2 });
    cfg.manual_linear_retreat_linear_speed_mps = pick({ 0.0, 0.02, 0.05, 0.2, 0.5 });
    cfg.manual_linear_min_dt_sec = pick({ 0.001, 0.02, 0.05 });
    cfg.manual_linear_validate_joint_limits = unit(rng) < 0.7;
    cfg.waypoint_count = static_cast<int32_t>(pick({ 2, 3, 5, 8 }));
    cfg.rokae_cubic_spline_suffix_max_link6_velocity_mps = pick({ 0.0, 0.004, 0.02, 0.1 });
    cfg.rokae_cubic_spline_retreat_max_link6_velocity_mps = pick({ 0.0, 0.02, 0.1 });
    cfg.rokae_cubic_spline_suffix_velocity_scaling = pick({ 0.2, 0.5, 1.0 });
    cfg.rokae_cubic_spline_retreat_velocity_scaling = pick({ 0.2, 0.5, 1.0 });
    cfg.rokae_cubic_spline_acceleration_scaling = pick({ 0.1, 0.5, 1.0 });
    cfg.rokae_cubic_spline_boundary_zero_velocity = unit(rng) < 0.5;
    cfg.retreat_mode = unit(rng) < 0.75 ? "reverse_suffix" : "probe_unload";
    cfg.retreat_skip_initial_same_pose_point = unit(rng) < 0.5;
    cfg.retreat_max_points = static_cast<int32_t>(pick({ 0, 0, 1, 3 }));
    cfg.retreat_start_delay_sec = pick({ 0.0, 0.02, 1.0 });
    cfg.retreat_min_dt_sec = pick({ 0.0, 0.0, 0.1 });
    cfg.retreat_probe_unload_include_p1 = unit(rng) < 0.7;
    cfg.retreat_probe_unload_distance_m = pick({ 0.0, 0.003, 0.02, 0.05 });
    cfg.retreat_probe_unload_duration_sec = pick({ 0.02, 0.2, 1.0 });
    cfg.cartesian_max_step = pick({ defaults.cartesian_max_step, 0.003, 0.01 });
    if (round < 4)
    {
      // The corner where the timing has the least room: full scalings and
      // coarse Cartesian steps, the spline with and without resting ends.
      cfg.rokae_cubic_spline_suffix_velocity_scaling = 1.0;
      cfg.rokae_cubic_spline_retreat_velocity_scaling = 1.0;
      cfg.rokae_cubic_spline_acceleration_scaling = 1.0;
      cfg.rokae_cubic_spline_boundary_zero_velocity = round < 2;
      cfg.cartesian_max_step = 0.01;
    }
    // Names the settings that matter most for the timing, so a failure can be traced to its round
    // without running the draws by hand.
    const std::string what = "round " + std::to_string(round) + ": " + cfg.trajectory_timing_mode + " " +
                             std::to_string(distance) + " m, validate " +
                             std::to_string(cfg.manual_linear_validate_joint_limits) + ", zero boundary velocity " +
                             std::to_string(cfg.rokae_cubic_spline_boundary_zero_velocity) + ", step " +
                             std::to_string(cfg.cartesian_max_step) + ", retreat " + cfg.retreat_mode;
    SCOPED_TRACE(what);
    PlanResult plan;
    if (!MoveGroupMasterTestAccess::plan(*master_, distance, plan))
    {
      // Only the manual timing's refusal to stretch may stand in the way, and
      // not in this range: its even inner intervals allow the joints their
      // steps, and the intervals from and to rest (and those next to a point
      // the fit slowed) are the fit's to lengthen whatever the setting says.
      ADD_FAILURE() << "refused: " << plan.message;
      EXPECT_FALSE(cfg.manual_linear_validate_joint_limits) << plan.message;
      EXPECT_NE(plan.message.find("gripper_grasp_thrust.manual_linear.validate_joint_limits"), std::string::npos)
          << plan.message;
      EXPECT_EQ(plan.suffix_point_count, 0u);
      // Any refusal has already failed the test through ADD_FAILURE; the count and the checks
      // above only say what kind it was. Without a trajectory the round has nothing more to check.
      ++refused;
      continue;
    }
    ++planned;
    const auto& c = plan.combined_trajectory;
    const size_t N = plan.suffix_point_count;
    const size_t M = plan.retreat_point_count;
    const size_t P = c.points.size();
    ASSERT_GE(N, 1u);
    ASSERT_LE(N + M, P);
    // Index of the first retreat point. With N = 6, M = 6 and P = 15 it is 9, and the holds are
    // points 6 to 8.
    const size_t R = P - M;
    EXPECT_TRUE(timing_test::atRest(c.points.front()));
    EXPECT_TRUE(timing_test::atRest(c.points.back()));
    // Taken from the plan's report rather than from the request, so that each segment is judged by
    // the limits of the timing that was really used.
    const bool timed_as_spline = plan.debug.at("trajectory_timing_mode") == "rokae_cubic_spline";
    // Keeps the scalings between 0.001 and 1. The values drawn above lie between 0.1 and 1 and
    // pass unchanged.
    const auto clamp = [](double v) { return std::clamp(v, 0.001, 1.0); };
    // The spline's scalings where the spline timed the segment; a probe
    // retreat keeps its own fixed timing, stretched to the arm's limits.
    const bool retreat_spline = timed_as_spline && cfg.retreat_mode == "reverse_suffix";
    const double acceleration = clamp(cfg.rokae_cubic_spline_acceleration_scaling);
    const double suffix = clamp(cfg.rokae_cubic_spline_suffix_velocity_scaling);
    const double retreat = clamp(cfg.rokae_cubic_spline_retreat_velocity_scaling);
    // Name, first point, one past the last point, and the two scalings. The ranges share their
    // border points so that no interval is left out: with N = 6, R = 9 and P = 15 they are points
    // 0 to 5, 5 to 9 and 9 to 14. The settle so includes the pause before the retreat. The tuples
    // must have one type, hence 0ul beside the size_t values.
    const auto parts = {
      std::make_tuple("suffix", 0ul, N, timed_as_spline ? suffix : 1.0, timed_as_spline ? acceleration : 1.0),
      std::make_tuple("settle", N - 1, R + 1, retreat_spline ? retreat : 1.0, retreat_spline ? acceleration : 1.0),
      std::make_tuple("retreat", R, P, retreat_spline ? retreat : 1.0, retreat_spline ? acceleration : 1.0)
    };
    for (const auto& [name, begin, end, scaling, acceleration_scaling] : parts)
    {
      // The settle's end, R + 1, lies one beyond the points when the plan has no retreat;
      // playedWithinModel cuts it to the point count itself, and the path check further down gets
      // it already cut.
      const auto played = playedWithinModel(c, *model, scaling, acceleration_scaling, begin, end);
      EXPECT_LE(played.worst(), 1.0 + 1e-3) << name << ": " << describe(played);
      const std::string mode = std::string(timed_as_spline ? "rokae_cubic_spline" : "manual_linear");
      worst[mode] = std::max(worst[mode], played.worst());
      // On the checked path: each joint within the span of its interval,
      // link6 on the straight line between its poses, within the URDF bounds.
      const auto path = timing_test::playedPath(c, begin, std::min(end, P), model);
      // Speed alone would not notice a spline that swings out between its points. This looks at
      // the positions in between: an overshoot would take the arm where no collision check was
      // made.
      EXPECT_LE(path.joint, timing_test::kPathSlack)
          << name << ": interval " << path.worst_interval << " joint " << path.worst_joint;
      EXPECT_LE(path.link_mm, timing_test::kLinkSlackMm) << name << ": interval " << path.worst_link_interval;
      EXPECT_LE(path.bound_excess, 0.0) << name;
      off_path[mode] = std::max(off_path[mode], path.joint);
      off_line[mode] = std::max(off_line[mode], path.link_mm);
    }
  }
  for (const auto& [mode, ratio] : worst)
    std::cout << "[ played ] grasp thrust " << mode << ": worst sampled ratio " << ratio << ", off the path "
              << off_path[mode] << " rad, link6 " << off_line[mode] << " mm" << std::endl;
  std::cout << "[ played ] grasp thrust: " << planned << " planned, " << refused << " refused" << std::endl;
  // More than three quarters of the 48 rounds must plan; otherwise the checks above would pass by
  // having looked at very little.
  EXPECT_GT(planned, 36u) << "the range must mostly plan";
  EXPECT_EQ(worst.size(), 2u) << "both timing modes must be exercised";
}

// Both plans are ended by the same cancel callback; the stopping flag alone changes the message. A
// client can thus tell its own cancel from a node that is shutting down.
TEST_F(GraspThrust, AStoppingNodeSaysSoWhenItEndsThePlanning)
{
  startMaster();
  PlanResult canceled;
  EXPECT_FALSE(MoveGroupMasterTestAccess::plan(*master_, 0.005, canceled, [] { return true; }));
  EXPECT_EQ(canceled.message, "canceled before cartesian planning");
  MoveGroupMasterTestAccess::markStopping(*master_);
  PlanResult stopped;
  EXPECT_FALSE(MoveGroupMasterTestAccess::plan(*master_, 0.005, stopped, [] { return true; }));
  EXPECT_EQ(stopped.message, "node stopping; goal ended before execution");
}

TEST_F(GraspThrust, CubicSplineTimingThroughPlanningAndTheAction)
{
  // Capitals select the mode too; link6 capped at 4 mm/s on the thrust.
  startMaster({ rclcpp::Parameter("gripper_grasp_thrust.trajectory_timing_mode", "ROKAE_CUBIC_SPLINE"),
                rclcpp::Parameter("gripper_grasp_thrust.rokae_cubic_spline.suffix_max_link6_velocity_mps", 0.004) });
  // Planned directly first, so the timing report and the points can be examined before the same
  // settings go through the action at the end.
  PlanResult plan;
  ASSERT_TRUE(MoveGroupMasterTestAccess::plan(*master_, 0.005, plan)) << plan.message;
  EXPECT_EQ(plan.debug.at("trajectory_timing_mode"), "rokae_cubic_spline");
  const json timing = plan.debug.at("timing");
  EXPECT_EQ(timing.at("algorithm"), "rokae_cubic_spline");
  EXPECT_EQ(timing.at("effective_mode"), "rokae_cubic_spline");
  EXPECT_TRUE(timing.at("suffix_ok").get<bool>());
  EXPECT_TRUE(timing.at("retreat_ok").get<bool>());
  // A fallback entry would mean that the thrust or the retreat was timed some other way, and the
  // speed checks below would then say nothing about the spline.
  EXPECT_FALSE(timing.contains("fallback")) << timing.dump();
  ASSERT_EQ(timing.at("segments").size(), 2u);
  for (const auto& entry : timing.at("segments"))
    EXPECT_EQ(entry.at("status"), "rokae_cubic_ok") << entry.dump();

  const size_t N = plan.suffix_point_count;
  const auto& c = plan.combined_trajectory;
  ASSERT_GE(N, 2u);
  const auto played = playedWithinModel(c, *peers_->model());
  EXPECT_LE(played.worst(), 1.0) << describe(played);
  EXPECT_TRUE(timing_test::atRest(c.points.front()));
  EXPECT_TRUE(timing_test::atRest(c.points.back()));
  // Link6 keeps to the cap between the suffix points (chords: the cap holds
  // for the path between them, so for its average speed too).
  for (size_t i = 1; i < N; ++i)
  {
    const double dt = seconds(c.points[i].time_from_start) - seconds(c.points[i - 1].time_from_start);
    ASSERT_GT(dt, 0.0) << i;
    const double travel =
        (link6At(c.points[i].positions).translation() - link6At(c.points[i - 1].positions).translation()).norm();
    // Two percent of slack over the cap: a step of 1 mm has to take at least about 0.245 s. For
    // the 5 mm thrust as a whole the cap of 4 mm/s means roughly 1.25 s.
    EXPECT_LE(travel / dt, 0.004 * 1.02) << i;
  }
  // The settle and retreat keep their layout after the spline.
  const double t_s = seconds(c.points[N - 1].time_from_start);
  // Point N + 2 is the last hold and N + 3 the first retreat point, so the 4 s settle and the 1 s
  // pause are counted from the spline's own end time.
  EXPECT_NEAR(seconds(c.points[N + 2].time_from_start), t_s + 4.0, 1e-6);
  EXPECT_NEAR(seconds(c.points[N + 3].time_from_start), t_s + 5.0, 1e-6);

  // And the controller runs it with one grasp.
  const size_t before = signalCount();
  const auto run = this->run();
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << (run.result ? run.result->message : "");
  EXPECT_EQ(json::parse(run.result->debug_json).at("trajectory_timing_mode"), "rokae_cubic_spline");
  EXPECT_EQ(signalCount(), before + 1);
}

// ---------------------------------------------------------------------------
// The action and its grasp signal
// ---------------------------------------------------------------------------

TEST_F(GraspThrust, OneGraspSignalWithTheArmAtTheThrustEnd)
{
  startMaster();
  // The same thrust runs twice, with the controller's acceptance as the one difference. A signal
  // timed from the send would pass the first round and come too early in the second.
  for (const bool slow_acceptance : { false, true })
  {
    SCOPED_TRACE(slow_acceptance ? "controller accepts 1.5 s late" : "controller accepts at once");
    ActionScript script;
    if (slow_acceptance)
      script.accept_delay = 1500ms;
    fjt()->setScript(script);
    robot_->arm()->setPositions(home());
    std::this_thread::sleep_for(200ms);  // the node's joint states catch up
    const size_t before = signalCount();
    const size_t goals = fjt()->received().size();
    // The arm's path in time, sampled every millisecond while the goal runs.
    std::atomic<bool> sampling{ true };
    // Only the sampler writes this list while it runs, and the test reads it after the join, so it
    // needs no lock. Reading it any earlier would be a data race.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<double>>> path;
    std::thread sampler([&] {
      while (sampling.load())
      {
        path.emplace_back(std::chrono::steady_clock::now(), robot_->arm()->positions());
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto run = this->run();
    // Stop the sampler and join it before the first ASSERT: a failed ASSERT returns from the test,
    // and destroying a std::thread that has not been joined ends the whole process.
    sampling = false;
    sampler.join();
    ASSERT_TRUE(run.accepted);
    ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << (run.result ? run.result->message : "");
    const auto& r = *run.result;
    EXPECT_TRUE(r.success && r.planned && r.executed);
    EXPECT_EQ(r.error_code, 1);
    // Result codes follow the ROS 2 goal status: 4 is succeeded, and the tests below meet 5 for
    // canceled, 6 for aborted and 0 where no result was obtained.
    EXPECT_EQ(r.result_code, 4);
    EXPECT_EQ(r.result_code_name, "SUCCEEDED");
    EXPECT_EQ(r.controller_error_code, 0);
    EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, { "planning", "executing", "succeeded" }));
    ASSERT_EQ(fjt()->received().size(), goals + 1);
    EXPECT_EQ(fjt()->received().back().goal.trajectory.header.frame_id, r.combined_trajectory.header.frame_id);

    const auto signals = robot_->graspEnable()->signals();
    ASSERT_EQ(signals.size(), before + 1) << "exactly one grasp signal";
    const auto& signal = signals.back();
    // Closing the gripper is the value false here, so a signal with enable set to true would open
    // it.
    EXPECT_FALSE(signal.enable) << "grasp_close_value";
    // Where: the arm stands at the thrust end (the settle holds it there).
    const json debug = json::parse(r.debug_json);
    // N is read from the goal's own report, since this trajectory was planned inside the action
    // and not by the test.
    const size_t N = debug.at("suffix_points").get<size_t>();
    const auto& end = r.combined_trajectory.points.at(N - 1).positions;
    const double thrust_travel = maxDiff(r.combined_trajectory.points.front().positions, end);
    // With no travel the next check would compare against zero and could not pass; this names the
    // real cause first.
    ASSERT_GT(thrust_travel, 0.0);
    // The allowance is a quarter of the thrust's largest joint change: for 0.04 rad the arm must
    // be within 0.01 rad of the end when the signal arrives.
    EXPECT_LT(maxDiff(signal.arm_positions, end), 0.25 * thrust_travel)
        << "the gripper closed before the tool reached the end of the thrust";
    // When: the arm stood at the thrust end as the signal arrived (the where
    // above), which it reaches only by following the thrust; how soon after
    // is the machine's speed, not the protocol's. The path shows it got there.
    auto arrival = path.end();
    // Finds the first sample standing on the end pose. The arm holds that pose through the settle,
    // so sampling every millisecond is fine enough to meet it within 1e-9.
    for (auto it = path.begin(); it != path.end(); ++it)
      if (maxDiff(it->second, end) < 1e-9)
      {
        arrival = it;
        break;
      }
    ASSERT_NE(arrival, path.end()) << "the arm never reached the thrust end";
    if (slow_acceptance)
    {
      EXPECT_GT(std::chrono::duration<double>(signal.received - run.sent).count(), 1.5)
          << "the grasp counted the controller's acceptance delay as thrust time";
    }
    // The node's own account must agree with what the simulated gripper and controller recorded
    // above.
    EXPECT_TRUE(debug.at("execution").at("grasp_signal").at("published").get<bool>());
    EXPECT_EQ(debug.at("execution").at("combined").at("result_code"), 4);
  }
}

TEST_F(GraspThrust, NoGraspSignalWhenTheControllerDoesNotRunTheThrust)
{
  // The silent and the stuck controller are given up on only when a timeout runs out, so a shorter
  // result timeout than the fixture's 12 s keeps this test quick.
  startMaster({ rclcpp::Parameter("gripper_grasp_thrust.result_timeout_sec", 8.0) });
  ActionScript reject;
  reject.outcome = ActionScript::Outcome::REJECT;
  ActionScript abort;
  abort.outcome = ActionScript::Outcome::ABORT;
  abort.result_code = -4;
  abort.result_text = "path tolerance violated";
  ActionScript silent;
  silent.outcome = ActionScript::Outcome::NEVER_ANSWER;
  ActionScript stuck;  // accepts, never moves the arm, reports nothing
  stuck.outcome = ActionScript::Outcome::NEVER_FINISH;
  stuck.publish_feedback = false;
  struct Case
  {
    std::string what;
    ActionScript script;
    int result_code;
  };
  // The expected code is 6 only where the controller ended the goal with a result of its own. A
  // rejection, a missing answer and a missing result all leave it at 0.
  const std::vector<Case> cases = {
    { "rejects", reject, 0 },
    { "aborts at once", abort, 6 },
    { "never answers", silent, 0 },
    { "accepts and never moves", stuck, 0 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    fjt()->setScript(c.script);
    robot_->arm()->setPositions(home());
    const size_t before = signalCount();
    const auto run = this->run();
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    ASSERT_TRUE(run.result);
    EXPECT_FALSE(run.result->success);
    // The thrust was planned but not carried out, and error_code stays 1 because it belongs to the
    // planning; the failure shows in executed and in the controller's result code.
    EXPECT_TRUE(run.result->planned);
    EXPECT_FALSE(run.result->executed);
    EXPECT_EQ(run.result->error_code, 1);
    EXPECT_EQ(run.result->result_code, c.result_code) << run.result->message;
    EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, { "planning", "executing", "aborted" }));
    // Gives a stray signal time to arrive. Counting straight after the result could miss one that
    // was still on its way.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signalCount(), before) << "grasp signal for a thrust the arm never made";
    // Back to an ordinary controller, and the goals held open by the silent and stuck scripts are
    // let go, so they do not reach into the next case or the final good run.
    fjt()->setScript(ActionScript());
    robot_->releaseHeldGoals();
  }
  // The node keeps serving.
  robot_->arm()->setPositions(home());
  std::this_thread::sleep_for(200ms);
  const size_t before = signalCount();
  const auto run = this->run();
  EXPECT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED);
  EXPECT_EQ(signalCount(), before + 1);
}

TEST_F(GraspThrust, ForceControlStoppingShortOfTheThrustEnd)
{
  startMaster();
  // Planned from home with the same 5 mm the goals below use, so interval lengths measured on this
  // plan also fit the trajectory the action sends.
  PlanResult plan;
  ASSERT_TRUE(MoveGroupMasterTestAccess::plan(*master_, 0.005, plan)) << plan.message;
  const size_t N = plan.suffix_point_count;
  ASSERT_GE(N, 3u);
  struct Case
  {
    std::string what;
    double progress;  // share of the thrust where the object stops the arm
    bool grasps;
  };
  // A tenth of the thrust is the least an arm must make before a stop counts
  // as contact: cases on both sides of it, and far from it.
  const std::vector<Case> cases = {
    { "meets the object 2 mm into the 5 mm thrust: contact, grasp", 0.4, true },
    { "stops just past a tenth of the thrust: contact, grasp", 0.13, true },
    { "stops just short of a tenth of the thrust: no grasp", 0.07, false },
    { "stops right at the start: nothing shows it moved, no grasp", 0.04, false },
  };
  // Progress is measured along the thrust's joint path, as the node measures
  // it (its first two points may coincide): find the interval and the share
  // of it where that progress lies.
  std::vector<double> lengths;
  double total = 0.0;
  for (size_t k = 0; k + 1 < N; ++k)
  {
    // Joint-space length of one interval: the per-joint differences between two neighbouring
    // points, reduced to their norm.
    lengths.push_back(norm([&] {
      std::vector<double> d;
      for (size_t j = 0; j < plan.combined_trajectory.points[k].positions.size(); ++j)
        d.push_back(plan.combined_trajectory.points[k + 1].positions[j] - plan.combined_trajectory.points[k].positions[j]);
      return d;
    }()));
    total += lengths.back();
  }
  ASSERT_GT(total, 0.0);
  // On the 5 mm thrust the four shares put the stop at about 2, 0.65, 0.35 and 0.2 mm, with the
  // deciding tenth at 0.5 mm.
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    robot_->arm()->setPositions(home());
    std::this_thread::sleep_for(200ms);
    ActionScript script;
    double before_interval = 0.0;
    for (size_t k = 0; k < lengths.size(); ++k)
    {
      // Finds the interval holding the wanted progress. With lengths 0, 0.01, 0.01, 0.01 and a
      // share of 0.4 the goal is 0.012: intervals 0 and 1 end before it, so k = 2 and the fraction
      // is (0.012 - 0.01) / 0.01 = 0.2. Intervals of zero length are passed over, as the fraction
      // divides by the length.
      if (before_interval + lengths[k] >= c.progress * total && lengths[k] > 0.0)
      {
        script.stop_short_after_point = static_cast<int>(k);
        script.stop_short_fraction = (c.progress * total - before_interval) / lengths[k];
        break;
      }
      before_interval += lengths[k];
    }
    ASSERT_GE(script.stop_short_after_point, 0);
    fjt()->setScript(script);
    const size_t before = signalCount();
    const auto run = this->run();
    ASSERT_TRUE(run.accepted);
    ASSERT_TRUE(run.result);
    const auto& r = *run.result;
    // The controller ran its trajectory either way: the arm rested where it
    // stopped while force control lasted, and the retreat, under position
    // control, took it to the trajectory's end.
    EXPECT_TRUE(r.executed) << r.message;
    EXPECT_EQ(r.result_code, 4);
    const auto records = fjt()->received();
    ASSERT_FALSE(records.empty());
    const auto& sent = records.back().goal.trajectory;
    // The contact pose is worked out from the trajectory that was sent, on the straight joint line
    // between the two points around the stop; for a fraction of 0.2 it is a fifth of the way from
    // a to b.
    const auto& a = sent.points[static_cast<size_t>(script.stop_short_after_point)].positions;
    const auto& b = sent.points[static_cast<size_t>(script.stop_short_after_point) + 1].positions;
    std::vector<double> contact(a.size());
    for (size_t j = 0; j < a.size(); ++j)
      contact[j] = a[j] + script.stop_short_fraction * (b[j] - a[j]);
    EXPECT_LT(maxDiff(robot_->arm()->positions(), sent.points.back().positions), 1e-9);
    const json grasp = json::parse(r.debug_json).at("execution").at("grasp_signal");
    if (c.grasps)
    {
      EXPECT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << r.message;
      EXPECT_TRUE(r.success);
      const auto signals = robot_->graspEnable()->signals();
      EXPECT_EQ(signals.size(), before + 1);
      // The count was checked without stopping the test, so this guard keeps back() from an empty
      // list or from another goal's signal.
      if (signals.size() == before + 1)
      {
        EXPECT_LT(maxDiff(signals.back().arm_positions, contact), 1e-9) << "the gripper closed at the contact";
      }
      EXPECT_EQ(grasp.value("reason", ""), "contact");
    }
    else
    {
      EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
      EXPECT_FALSE(r.success) << "success without a grasp: the caller would believe it holds the object";
      // The message opens with the missing grasp and also carries the controller's own words,
      // since the controller itself reported success and its text alone would mislead.
      EXPECT_EQ(r.message.rfind("grasp signal not given: ", 0), 0u) << r.message;
      EXPECT_NE(r.message.find("controller: "), std::string::npos) << r.message;
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(signalCount(), before);
      EXPECT_FALSE(grasp.at("published").get<bool>());
      EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, { "planning", "executing", "aborted" }));
    }
    fjt()->setScript(ActionScript());
  }
}

TEST_F(GraspThrust, BadRequestsAbortCleanlyAndTheNodeKeepsServing)
{
  startMaster();
  const size_t before = signalCount();
  const size_t goals = fjt()->received().size();
  {
    // The profile is looked up before planning begins, so this goal ends without a single stage
    // and with an error code of its own, unlike the failed planning below, which gives -1.
    const auto run = this->run(0.0, "no_such_profile");
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_EQ(run.result->message.rfind("force profile error: ", 0), 0u) << run.result->message;
    EXPECT_EQ(run.result->error_code, 99999);
    EXPECT_TRUE(run.stages.empty());
  }
  for (double huge : { 5.0, 1e9 })
  {
    const auto run = this->run(huge);
    ASSERT_TRUE(run.accepted);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::ABORTED);
    EXPECT_FALSE(run.result->planned);
    EXPECT_EQ(run.result->error_code, -1);
    EXPECT_EQ(run.result->message.rfind("cartesian fraction ", 0), 0u) << run.result->message;
    // Planning fails at once: even its only stage may come too early.
    EXPECT_TRUE(stage_sequence::StagesWithin(run.stages, { "planning" }));
  }
  // Checked after all the bad requests together: neither the controller nor the gripper may have
  // seen any of them.
  EXPECT_EQ(fjt()->received().size(), goals) << "nothing reached the controller";
  EXPECT_EQ(signalCount(), before);
  // Goal distances that are not usable fall back to the configured 5 mm.
  const auto run = this->run(std::numeric_limits<double>::quiet_NaN());
  // The last request doubles as proof that the node still serves. The same NaN given to the
  // planning step directly is refused; the fallback belongs to the handling of the goal.
  ASSERT_EQ(run.code, rclcpp_action::ResultCode::SUCCEEDED) << run.result->message;
  EXPECT_DOUBLE_EQ(json::parse(run.result->debug_json).at("thrust_distance_m").get<double>(), 0.005);
  EXPECT_EQ(signalCount(), before + 1);
}

TEST_F(GraspThrust, CancelAtEachStage)
{
  startMaster();
  {
    SCOPED_TRACE("cancel during the thrust: no grasp, the arm stops");
    const size_t before = signalCount();
    auto h = send();
    ASSERT_TRUE(h.handle);
    // Motion is the sign that the controller is running the thrust; a cancel sent sooner could
    // land in planning and test another path.
    ASSERT_TRUE(waitForMotion(home(), 1e-6));
    thrust_->async_cancel_goal(h.handle);
    const auto run = finish(h);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::CANCELED);
    EXPECT_EQ(run.result->result_code, 5);
    EXPECT_FALSE(run.result->success);
    EXPECT_EQ(run.result->message.rfind("cancel requested during execution: ", 0), 0u) << run.result->message;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signalCount(), before);
  }
  {
    SCOPED_TRACE("cancel during the settle: the one grasp stays the only one");
    robot_->arm()->setPositions(home());
    std::this_thread::sleep_for(200ms);
    const size_t before = signalCount();
    auto h = send();
    ASSERT_TRUE(h.handle);
    // The signal itself marks the settle, so no sleep has to guess when the thrust ends.
    ASSERT_TRUE(robot_->graspEnable()->waitForSignals(before + 1, kWait));
    thrust_->async_cancel_goal(h.handle);
    const auto run = finish(h);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::CANCELED);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signalCount(), before + 1);
  }
  {
    SCOPED_TRACE("cancel while another thrust holds the arm: it never moves and never grasps");
    robot_->arm()->setPositions(home());
    std::this_thread::sleep_for(200ms);
    const size_t before = signalCount();
    const size_t goals = fjt()->received().size();
    auto first = send();
    ASSERT_TRUE(first.handle);
    // The first goal must already be moving the arm before the second is sent; otherwise either of
    // them might get the arm and the expected outcomes could swap.
    ASSERT_TRUE(waitForMotion(home(), 1e-6));
    auto second = send();
    ASSERT_TRUE(second.handle);
    ASSERT_TRUE(waitForStage(second, "executing")) << "planned and waiting for the arm";
    thrust_->async_cancel_goal(second.handle);
    const auto second_run = finish(second);
    EXPECT_EQ(second_run.code, rclcpp_action::ResultCode::CANCELED);
    EXPECT_EQ(second_run.result->message, "canceled before execution");
    const auto first_run = finish(first);
    EXPECT_EQ(first_run.code, rclcpp_action::ResultCode::SUCCEEDED);
    // One goal more than before, and it is the first one's: the canceled goal gave up while
    // waiting and left the running thrust undisturbed.
    EXPECT_EQ(fjt()->received().size(), goals + 1) << "the canceled goal reached the controller";
    EXPECT_EQ(signalCount(), before + 1);
  }
  {
    SCOPED_TRACE("cancel before anything runs");
    const size_t before = signalCount();
    const size_t goals = fjt()->received().size();
    auto h = send();
    ASSERT_TRUE(h.handle);
    // The cancel follows the acceptance at once, so how far the goal has got depends on the
    // machine. The checks below therefore go by the message instead of expecting one fixed
    // outcome.
    thrust_->async_cancel_goal(h.handle);
    const auto run = finish(h);
    EXPECT_EQ(run.code, rclcpp_action::ResultCode::CANCELED);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signalCount(), before);
    // The cancel lands before planning, before execution, as the execution
    // begins but before the send (or while it waits for the arm to rest) or,
    // on a slow machine, once the thrust was sent: each stage has its own
    // outcome.
    const std::string& message = run.result->message;
    // The length is compared first because both sizes are unsigned: with a message shorter than
    // the tail the subtraction would wrap to a huge offset and compare() would throw.
    const auto ends_with = [&message](const std::string& tail) {
      return message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The endings in which nothing was sent: the controller's count must be unchanged. Any other
    // message has to be a cancel during execution with exactly one goal sent, and no ending may
    // bring a grasp or report success.
    if (message == "canceled before planning" || message == "canceled before execution" ||
        message == "cancel requested during execution: cancel requested before the goal was sent to the controller" ||
        ends_with("; nothing was sent"))
    {
      EXPECT_EQ(fjt()->received().size(), goals) << message;
    }
    else
    {
      EXPECT_EQ(message.rfind("cancel requested during execution: ", 0), 0u) << message;
      EXPECT_EQ(fjt()->received().size(), goals + 1) << message;
    }
    EXPECT_FALSE(run.result->success);
  }
}

TEST_F(GraspThrust, DumpsOfAFailedAndASucceededGoal)
{
  const std::string root = "grasp_thrust_dumps";
  // Dumps left by an earlier run would break the count of exactly two directories below. The path
  // is relative, so it lies in the directory the test is run from.
  std::filesystem::remove_all(root);
  startMaster({ rclcpp::Parameter("trajectory_debug.enable_dump", true),
                rclcpp::Parameter("trajectory_debug.output_directory", root) });
  const auto failed = this->run(5.0);
  ASSERT_EQ(failed.code, rclcpp_action::ResultCode::ABORTED);
  robot_->arm()->setPositions(home());
  std::this_thread::sleep_for(200ms);
  const auto succeeded = this->run();
  ASSERT_EQ(succeeded.code, rclcpp_action::ResultCode::SUCCEEDED) << succeeded.result->message;

  std::vector<json> metadata;
  std::vector<std::filesystem::path> directories;
  // The order in which the directory is read is unspecified, so the two dumps are told apart by
  // their content and not by their position.
  for (const auto& entry : std::filesystem::directory_iterator(root))
  {
    std::ifstream in(entry.path() / "metadata.json");
    ASSERT_TRUE(in.good()) << entry.path();
    metadata.push_back(json::parse(in));
    directories.push_back(entry.path());
  }
  ASSERT_EQ(metadata.size(), 2u);
  for (size_t i = 0; i < metadata.size(); ++i)
  {
    const auto& m = metadata[i];
    EXPECT_EQ(m.at("action"), "gripper_grasp_thrust");
    EXPECT_EQ(m.at("resolved_force_profile"), "gentle");
    // The same four stage files must be there for the failed goal too, although it got no further
    // than planning; its last stage then has a point count of 0.
    for (const char* stage : { "raw_suffix", "raw_retreat", "combined_before_send", "final_before_send" })
      EXPECT_TRUE(std::filesystem::exists(directories[i] / (std::string(stage) + ".json"))) << stage;
    // Only the failed goal's metadata has an error entry. Its debug report is kept as text and not
    // as nested JSON, so a reader of these dumps must handle both forms.
    if (m.contains("error"))
    {
      EXPECT_EQ(m.at("request").at("distance_override_m"), 5.0);
      EXPECT_TRUE(m.at("debug_json").is_string()) << "the failure path keeps the report as text";
      EXPECT_EQ(m.at("point_counts").at("final_before_send"), 0);
    }
    else
    {
      EXPECT_TRUE(m.at("success").get<bool>());
      EXPECT_EQ(m.at("execution").at("result_code"), 4);
      EXPECT_EQ(m.at("segments").size(), 3u);
      EXPECT_TRUE(m.at("grasp_signal").at("published").get<bool>());
      EXPECT_DOUBLE_EQ(m.at("request").at("resolved_thrust_distance_m").get<double>(), 0.005);
    }
  }
  // True when exactly one of the two dumps has an error entry; otherwise the loop might have
  // checked the same branch twice and passed.
  EXPECT_NE(metadata[0].contains("error"), metadata[1].contains("error"));
}
