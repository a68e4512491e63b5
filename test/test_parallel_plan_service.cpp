// ParallelPlanToCandidates through the node's real service, with move_group
// and the simulated arm in the same process: candidate sets prepared by
// PrepareLink6Poses and joint targets, planned around obstacles; the winner
// executed on the simulated controller and checked densely against the
// scene; the outcomes of bad requests; the dump files of each call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <control_msgs/action/follow_joint_trajectory.hpp>
#include <move_group/move_group_node.hpp>
#include <moveit/robot_state/robot_state.h>
#include <moveit_msgs/msg/display_trajectory.hpp>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "cluttered_node_peers.hpp"
#include "collision_box_request.hpp"
#include "json_keys.hpp"
#include "parallel_plan_path_check.hpp"
#include "scripted_planner.hpp"
#include "zek/move_group_master.hpp"
#include "nimbulon_zek_protocol/srv/parallel_plan_to_candidates.hpp"
#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Pptc = nimbulon_zek_protocol::srv::ParallelPlanToCandidates;
using Prepare = nimbulon_zek_protocol::srv::PrepareLink6Poses;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;
using FollowJointTrajectory = control_msgs::action::FollowJointTrajectory;

// Reaches the node's private service member (a null request cannot travel).
struct MoveGroupMasterTestAccess
{
  // Runs the service handler directly in the calling thread, past the ROS transport and its
  // serialization. The response is filled in place, so the caller keeps its own pointer to read
  // the outcome.
  static void call(MoveGroupMaster& node, std::shared_ptr<Pptc::Request> request,
                   std::shared_ptr<Pptc::Response> response)
  {
    node._callback_parallel_plan_to_candidates(std::move(request), std::move(response));
  }
  // Hands out a reference into the node, valid only as long as the node keeps its planner.
  static ParallelPlanner& planner(MoveGroupMaster& node)
  {
    return *node.parallel_planner_;
  }
};

// The node's planner's worker pool.
struct ParallelPlannerTestAccess
{
  // The reference is mutable so that a test can exchange the pipelines of the workers. Whoever
  // does so has to put the old ones back, since the planner lives on for the tests that follow.
  static std::vector<ParallelPlanner::ThreadResource>& pool(ParallelPlanner& planner)
  {
    return planner.thread_resources_;
  }
};

namespace
{
// The column order of kHome, kReachable and the joint targets written without names in this file.
const std::vector<std::string> kJoints{ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };
// The posture the arm is put into before each test and the start of the scripted path further
// down; both uses have to agree.
const std::vector<double> kHome{ 0.0, -0.3, 0.9, 0.0, 0.6, 0.0 };

// A file that cannot be opened gives an empty string and no error. For the JSON dumps this still
// surfaces, because json::parse throws on empty text.
std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real retime tool with the test arm's description.
int runSplinecheck(const std::string& input, const std::string& output, std::string& err)
{
  // The build tree comes from the environment; without the variable the tool is looked for under
  // ./bin, relative to the working directory.
  const char* bin = std::getenv("ZEK_BINARY_DIR");
  const std::string prog = std::string(bin ? bin : ".") + "/bin/splinecheck";
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  // The complete URDF and SRDF texts travel as single arguments. execv passes them on as they are,
  // with no shell in between, so their quotes, spaces and line breaks need no escaping.
  std::vector<std::string> args{ prog, "--input", input, "--output", output, "--ros-args", "-p",
                                 "robot_description:=" + readFile(dir + "/urdf/zek_arm.urdf"), "-p",
                                 "robot_description_semantic:=" + readFile(dir + "/config/zek_arm.srdf") };
  // The file lies next to the output under a derived name, and the caller has to remove both.
  const std::string err_path = output + ".stderr";
  const pid_t pid = fork();
  if (pid == 0)
  {
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 now refers to the file, and it stays that way across execv, so whatever the
    // tool writes to stderr lands where the parent reads it afterwards.
    dup2(fd, 2);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which therefore must stay unchanged until execv;
    // the list has to end with a null pointer.
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    // Reached only when execv failed, as it does not return otherwise. _exit skips the exit
    // handlers and static destructors of the copied test process, which belong to the parent. 127
    // is the shell's usual status for a command that was not found.
    _exit(127);
  }
  int status = 0;
  // Waiting first guarantees that the error file is complete before it is read.
  waitpid(pid, &status, 0);
  err = readFile(err_path);
  // Death by a signal is mapped above 128, as shells do it: signal 11 gives 139. The result is
  // therefore nonzero for a crash too, and a caller needs to compare with 0 only.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using json_keys::keysOf;

// move_group, the simulated arm and a client node, for the whole process;
// the obstacle cloud's crate stands behind the robot, out of every path here.
class Peers : public ::testing::Environment
{
public:
  // The peers are built here and not in a constructor, because the environment object itself is
  // created during static initialisation. googletest runs this before the SetUpTestSuite of any
  // suite, which needs the peers and their parameters.
  void SetUp() override { p = std::make_unique<node_peers::ClutteredPeers>(Eigen::Vector3d(-0.8, -0.8, 0.1), kHome); }
  void TearDown() override { p.reset(); }
  std::unique_ptr<node_peers::ClutteredPeers> p;
};
// Registration has to happen before RUN_ALL_TESTS, which a static initialiser ensures. googletest
// takes ownership and deletes the environment, so the raw pointer is for access only.
Peers* const peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

// Callers check the returned pointer before using it, since a call can end without an answer. The
// long default timeout leaves room for planning; the box updates pass a shorter one.
template <typename Srv>
typename Srv::Response::SharedPtr call(const std::string& name, typename Srv::Request::SharedPtr request,
                                       std::chrono::seconds timeout = 120s)
{
  return peers->p->call<Srv>(name, request, timeout);
}

// The coordinates have defaults because a removal needs only the id. No answer counts as a
// failure, the same as a refused update.
bool updateBox(const std::string& id, bool add, double x = 0, double y = 0, double z = 0, double size = 0.1)
{
  auto response =
      call<UpdateBox>("/zek/update_collision_box", collision_box::boxRequest(id, add, x, y, z, size), 30s);
  return response && response->success;
}

// Independent of the node: checked densely in move_group's scene.
bool denselyFree(const trajectory_msgs::msg::JointTrajectory& t, std::string& where)
{
  // The lock is held until the function returns, so the scene cannot change between the first and
  // the last sample of the path.
  planning_scene_monitor::LockedPlanningSceneRO scene(peers->p->move_group->planningSceneMonitor());
  return parallel_plan_test::pathDenselyFree(*static_cast<const planning_scene::PlanningSceneConstPtr&>(scene), t, where);
}

bool armStateFree(const std::vector<double>& q)
{
  // Starting from a copy of the scene's current state keeps everything outside the group as it is
  // in the scene; only the joints of xm_group are replaced, and the scene itself is not modified.
  planning_scene_monitor::LockedPlanningSceneRO scene(peers->p->move_group->planningSceneMonitor());
  moveit::core::RobotState state(scene->getCurrentState());
  state.setJointGroupPositions("xm_group", q);
  // Setting joint values leaves the link transforms outdated; they are recomputed here, before the
  // collision query needs them.
  state.update();
  return !scene->isStateColliding(state, "xm_group");
}

// How far `q` (in the path's joint order) lies from the path's polyline: the
// largest joint difference to the nearest point of the nearest segment.
double distanceToPath(const trajectory_msgs::msg::JointTrajectory& t, const std::vector<double>& q)
{
  // Infinity is also what a path without points returns, so an empty path can never pass as being
  // close.
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < t.points.size(); ++i)
  {
    const auto& b = t.points[i].positions;
    // The first point is paired with itself and forms a segment of length zero. That way a path of
    // a single point has a distance too, and no special case is needed.
    const auto& a = t.points[i == 0 ? 0 : i - 1].positions;
    double dot = 0.0;
    double len2 = 0.0;
    for (std::size_t j = 0; j < q.size(); ++j)
    {
      // Projects q onto the segment from a to b. With a = (0, 0), b = (1, 0) and q = (0.5, 0.2),
      // dot is 0.5 and len2 is 1, so s is 0.5, the nearest point is (0.5, 0) and the distance
      // below becomes 0.2.
      dot += (q[j] - a[j]) * (b[j] - a[j]);
      len2 += (b[j] - a[j]) * (b[j] - a[j]);
    }
    // Clamping keeps the nearest point within the segment when q projects beyond an end. The test
    // of len2 avoids dividing by zero for repeated waypoints, where s = 0 picks the point itself.
    const double s = len2 > 0.0 ? std::clamp(dot / len2, 0.0, 1.0) : 0.0;
    double d = 0.0;
    for (std::size_t j = 0; j < q.size(); ++j)
      d = std::max(d, std::abs(a[j] + s * (b[j] - a[j]) - q[j]));
    best = std::min(best, d);
  }
  return best;
}

// Times a geometric path (when it is not timed yet) and runs it on the
// simulated controller, watching the arm at 200 Hz. True when the goal
// succeeded; `off_path` is the farthest any watched arm state lay from the
// path (the arm's posture before the goal counts as on it), `report` names
// that state. The path is checked densely but only at samples, so a state
// between two samples may graze an obstacle the samples clear: what the
// planner stands for is that the arm moves only along the checked path.
bool executeOnSimulatedController(trajectory_msgs::msg::JointTrajectory t, double& off_path, std::string& report)
{
  // Works on its own copy of the trajectory, so the caller's path stays as the planner returned
  // it. Times are made strictly increasing in order, and prev already carries its new time when
  // the next point is handled, so the durations add up along the path.
  for (std::size_t i = 1; i < t.points.size(); ++i)
  {
    const auto& prev = t.points[i - 1];
    auto& p = t.points[i];
    const double prev_s = prev.time_from_start.sec + prev.time_from_start.nanosec * 1e-9;
    const double s = p.time_from_start.sec + p.time_from_start.nanosec * 1e-9;
    // A point that already comes later than its predecessor keeps its time. In a path without
    // times all stamps are 0, so the condition holds at each point in turn.
    if (s <= prev_s)
    {
      double d = 0.0;
      for (std::size_t j = 0; j < p.positions.size(); ++j)
        d = std::max(d, std::abs(p.positions[j] - prev.positions[j]));
      // The slowest joint sets the pace at 1 rad/s, with at least 20 ms per step: a largest move
      // of 0.3 rad takes 0.3 s, one of 0.001 rad takes 0.02 s. The minimum also separates two
      // identical waypoints in time.
      const double next = prev_s + std::max(0.02, d / 1.0);
      p.time_from_start.sec = static_cast<int32_t>(next);
      p.time_from_start.nanosec = static_cast<uint32_t>((next - std::floor(next)) * 1e9);
    }
    // Leaves positions and times only, so no velocity can ask for a curve between two waypoints;
    // distanceToPath measures against straight segments.
    p.velocities.clear();
    p.accelerations.clear();
  }
  // The loop above starts at index 1, so the first point is cleared here. front() needs a point to
  // exist, which the caller asserts before it calls.
  t.points.front().velocities.clear();
  t.points.front().accelerations.clear();

  // The futures below are waited for without spinning here, so the client node has to be served by
  // an executor on another thread.
  auto client = rclcpp_action::create_client<FollowJointTrajectory>(peers->p->client, "/robot/follow_joint_trajectory");
  if (!client->wait_for_action_server(10s))
    return false;
  // Holds the posture before the goal is sent, put into the joint order of the path so that it can
  // be compared with q directly. at() throws if the path names a joint the arm does not have.
  std::vector<double> before;
  {
    const auto& names = peers->p->robot->arm()->jointNames();
    const auto now = peers->p->robot->arm()->positions();
    for (const auto& name : t.joint_names)
      before.push_back(now.at(static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin())));
  }
  FollowJointTrajectory::Goal goal;
  goal.trajectory = t;
  auto handle_future = client->async_send_goal(goal);
  // A goal can fail in two ways here, no reply in time or a null handle for a rejected goal. The
  // future is shared, which is why get() may be called again on it below.
  if (handle_future.wait_for(10s) != std::future_status::ready || !handle_future.get())
    return false;
  auto result_future = client->async_get_result(handle_future.get());
  const auto& arm_joints = peers->p->robot->arm()->jointNames();
  // Entry j is the arm's column for the path's joint j. It is worked out once, so the watching
  // loop does not search names at each sample.
  std::vector<std::size_t> column(t.joint_names.size());
  for (std::size_t j = 0; j < column.size(); ++j)
    column[j] = static_cast<std::size_t>(
        std::find(arm_joints.begin(), arm_joints.end(), t.joint_names[j]) - arm_joints.begin());
  off_path = 0.0;
  // The wait doubles as the sampling clock: each timeout of 5 ms leads to one look at the arm, and
  // the loop ends as soon as the result is there.
  while (result_future.wait_for(5ms) != std::future_status::ready)
  {
    const auto arm = peers->p->robot->arm()->positions();
    std::vector<double> q(column.size());
    for (std::size_t j = 0; j < q.size(); ++j)
      q[j] = arm.at(column[j]);
    // The exact comparison is meant: an arm that has not moved yet still holds the very same
    // numbers. Without it, a path starting slightly beside the current posture would be charged
    // with that gap.
    const double d = q == before ? 0.0 : distanceToPath(t, q);
    // The text is written only when the distance grows, so at the end it belongs to the state that
    // off_path measures.
    if (d > off_path)
    {
      off_path = d;
      std::ostringstream o;
      o << "arm state [";
      for (double v : q)
        o << ' ' << v;
      o << " ] lies " << d << " rad off the path";
      report = o.str();
    }
  }
  return result_future.get().code == rclcpp_action::ResultCode::SUCCEEDED;
}

// Lays the rows end to end and leaves joint_target_count at 0, so the node derives the number of
// targets from the length: two rows of six give 12 values and two targets. Without names, the
// columns are taken in the group's order.
std::shared_ptr<Pptc::Request> jointRequest(const std::vector<std::vector<double>>& targets,
                                            const std::vector<std::string>& names = {})
{
  auto r = std::make_shared<Pptc::Request>();
  r->joint_names = names;
  for (const auto& t : targets)
    r->joint_targets_flat.insert(r->joint_targets_flat.end(), t.begin(), t.end());
  return r;
}

// ---------------------------------------------------------------------------

class ParallelPlanService : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The process id keeps the dumps of test programs running side by side apart; leftovers of an
    // earlier process with the same id are removed next.
    dump_root_ = fs::temp_directory_path() / ("zek_pptc_dumps_" + std::to_string(::getpid()));
    fs::remove_all(dump_root_);
    auto overrides = peers->p->params;
    // These entries go on top of the peers' parameters. Dumps are switched on because many checks
    // read the files, and the step of 0.02 is the value expected again in the metadata as
    // step_rad.
    overrides.emplace_back("trajectory_debug.enable_dump", true);
    overrides.emplace_back("trajectory_debug.output_directory", dump_root_.string());
    overrides.emplace_back("parallel_plan_to_candidates.final_path_verify.max_joint_step_rad", 0.02);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    // Planning waits for the scene to hold the obstacle cloud's octomap.
    for (int i = 0; i < 100; ++i)
    {
      // A real planning request is the readiness test, since it succeeds only once the scene can
      // be planned in. If no probe succeeds, the loop just ends and the tests report the failure
      // themselves.
      auto probe = call<Pptc>("/zek/parallel_plan_to_candidates", jointRequest({ { 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 } }));
      if (probe && probe->success)
        break;
      std::this_thread::sleep_for(200ms);
    }
    display_sub_ = peers->p->client->create_subscription<moveit_msgs::msg::DisplayTrajectory>(
        "/zek/dp_planned_path", 10, [](moveit_msgs::msg::DisplayTrajectory::ConstSharedPtr msg) {
          {
            // The callback runs on the thread that serves the client node while the tests read
            // displays_ from theirs, hence the lock. It is released before the notification, so a
            // woken waiter does not block on it again.
            std::lock_guard<std::mutex> lock(display_mutex_);
            displays_.push_back(*msg);
          }
          display_seen_.notify_all();
        });
  }
  static void TearDownTestSuite()
  {
    // The subscription goes first, so no callback arrives during the shutdown. The dump directory
    // goes last, after the node that writes into it.
    display_sub_.reset();
    master_->teardown();
    master_.reset();
    fs::remove_all(dump_root_);
  }
  // Several tests leave the arm at the end of an executed path. Resetting it gives each test the
  // same start, whatever order they run in.
  void SetUp() override { peers->p->robot->arm()->setPositions(kHome); }
  // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function,
  // so the calling test still goes on to remove its obstacle from the shared scene.
  static void checkCandidateRoad(const nimbulon_zek_protocol::msg::Link6PoseCandidateSet& set);

  static std::shared_ptr<Pptc::Response> plan(std::shared_ptr<Pptc::Request> request)
  {
    return call<Pptc>("/zek/parallel_plan_to_candidates", std::move(request));
  }
  // A failed call gives an empty set and not a failure here; the caller notices it by the number
  // of candidates.
  static nimbulon_zek_protocol::msg::Link6PoseCandidateSet prepare(double x, double y, double z)
  {
    auto r = std::make_shared<Prepare::Request>();
    r->target_point.header.frame_id = "base_link";
    r->target_point.point.x = x;
    r->target_point.point.y = y;
    r->target_point.point.z = z;
    r->radius = 0.15;
    r->yaw_count = 4;
    r->pitch_count = 2;
    auto response = call<Prepare>("/zek/prepare_link6_poses", r);
    return response && response->success ? response->candidate_set : nimbulon_zek_protocol::msg::Link6PoseCandidateSet();
  }
  // A set whose poses are where link6 is at the given joint values: reachable
  // by construction.
  static nimbulon_zek_protocol::msg::Link6PoseCandidateSet reachableSet(const std::vector<std::vector<double>>& configs)
  {
    nimbulon_zek_protocol::msg::Link6PoseCandidateSet set;
    set.header.frame_id = "base_link";
    set.contact_point.header.frame_id = "base_link";
    set.contact_point.point.x = 0.45;
    set.contact_point.point.z = 0.35;
    set.mode = "fk_poses";
    // Taking the model from move_group makes these poses follow from the same kinematics that the
    // dense path check uses.
    moveit::core::RobotState state(peers->p->move_group->planningSceneMonitor()->getRobotModel());
    // Gives joints outside the group a defined value before the group's own are set; a new
    // RobotState does not initialise its positions.
    state.setToDefaultValues();
    for (const auto& q : configs)
    {
      state.setJointGroupPositions("xm_group", q);
      state.update();
      const Eigen::Isometry3d tf = state.getGlobalLinkTransform("link6");
      // The pose message wants a quaternion, so the rotation matrix is converted; together with
      // the translation it is the full pose of link6 in the model's frame.
      const Eigen::Quaterniond rot(tf.rotation());
      nimbulon_zek_protocol::msg::Link6PoseCandidate c;
      c.source = "fk";
      c.pose.position.x = tf.translation().x();
      c.pose.position.y = tf.translation().y();
      c.pose.position.z = tf.translation().z();
      c.pose.orientation.x = rot.x();
      c.pose.orientation.y = rot.y();
      c.pose.orientation.z = rot.z();
      c.pose.orientation.w = rot.w();
      set.candidates.push_back(c);
    }
    return set;
  }
  // Written as joint values in the order of kJoints and turned into poses by reachableSet, so the
  // planner gets goals that have at least this one solution. They reach to both sides of the base,
  // with first joints from -0.5 to 0.6.
  static inline const std::vector<std::vector<double>> kReachable{
    { 0.6, -0.2, 0.8, 0.1, 0.5, 0.2 }, { -0.5, -0.1, 1.0, 0.0, 0.4, -0.3 }, { 0.2, -0.4, 1.1, 0.0, 0.7, 0.0 },
    { -0.2, -0.2, 0.7, 0.2, 0.6, 0.1 } };
  // The dump directory of the newest call.
  static fs::path newestDump()
  {
    // Stays empty when there is no dump at all, and reading metadata.json then fails in the
    // caller.
    fs::path newest;
    unsigned long best = 0;
    for (const auto& entry : fs::directory_iterator(dump_root_))
    {
      const std::string name = entry.path().filename().string();
      // Comparing numbers and not names matters once ids get another digit: parallel_plan_10 is
      // newer than parallel_plan_9 but sorts before it as text. An entry without a number after
      // the prefix makes stoul throw.
      const auto id = std::stoul(name.substr(std::string("parallel_plan_").size()));
      // The comparison includes equality because best starts at 0; a call with id 0 would be
      // passed over otherwise.
      if (id >= best)
      {
        best = id;
        newest = entry.path();
      }
    }
    return newest;
  }
  static std::size_t displaysSeen()
  {
    std::lock_guard<std::mutex> lock(display_mutex_);
    return displays_.size();
  }
  // Waits until the latest display shows `path`: one publisher delivers in
  // order, so every display published before it has arrived too.
  static bool waitForDisplayOf(const trajectory_msgs::msg::JointTrajectory& path)
  {
    // The condition is evaluated before waiting as well, so a display that came in before this
    // call is found at once. Only the latest entry is compared, and the whole trajectory message
    // has to match.
    std::unique_lock<std::mutex> lock(display_mutex_);
    return display_seen_.wait_for(lock, 60s, [&] {
      return !displays_.empty() && !displays_.back().trajectory.empty() &&
             displays_.back().trajectory.front().joint_trajectory == path;
    });
  }

  // The members are static because the node is expensive to start and is shared by all tests of
  // the suite. Displays therefore pile up from test to test, and checks compare with an earlier
  // count and not with zero.
  static inline fs::path dump_root_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp::Subscription<moveit_msgs::msg::DisplayTrajectory>::SharedPtr display_sub_;
  // Guards displays_, and is the mutex that display_seen_ waits with.
  static inline std::mutex display_mutex_;
  static inline std::condition_variable display_seen_;
  static inline std::vector<moveit_msgs::msg::DisplayTrajectory> displays_;
};

// The candidate road end to end: plan, check, execute, display, dumps, and
// the retime tool on the dumped plan.
void ParallelPlanService::checkCandidateRoad(const nimbulon_zek_protocol::msg::Link6PoseCandidateSet& set)
{
  // Taken before the request, so a display published during the call is counted as new.
  const std::size_t displays_before = displaysSeen();

  auto request = std::make_shared<Pptc::Request>();
  request->candidate_set = set;
  const auto r = plan(request);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->message, "parallel plan succeeded");
  EXPECT_EQ(r->error_code, 1);
  // An unsuccessful call answers -1, so both bounds are asserted before the index is used on the
  // set.
  ASSERT_GE(r->selected_index, 0);
  ASSERT_LT(static_cast<std::size_t>(r->selected_index), set.candidates.size());
  EXPECT_EQ(r->selected_candidate.pose, set.candidates[r->selected_index].pose);
  EXPECT_EQ(r->selected_candidate.score, 0.0);
  // The three winner lists run in parallel: position i in each of them belongs to the same winner.
  // The counter has to agree with their length.
  EXPECT_EQ(r->winner_count, static_cast<int>(r->winner_trajectories.size()));
  EXPECT_EQ(r->winner_candidate_indices.size(), r->winner_trajectories.size());
  EXPECT_EQ(r->winner_candidates.size(), r->winner_trajectories.size());
  ASSERT_GE(r->winner_count, 1);
  // The selected plan is also the first winner, so a client may read either field.
  EXPECT_EQ(r->winner_trajectories.front(), r->trajectory);
  // Winners are drawn from the successful attempts and those from all attempts, which gives the
  // order of the three counters.
  EXPECT_GE(r->all_attempts, r->success_attempts);
  EXPECT_GE(r->success_attempts, r->winner_count);
  EXPECT_GE(r->total_loss, 0.0);

  // The last field carries the batch's trace.
  const json trace = json::parse(r->chrome_trace_json);
  EXPECT_FALSE(trace.empty());
  const json summary = json::parse(r->debug_json);
  EXPECT_EQ(summary["success"], true);
  EXPECT_EQ(summary["failure_stage"], "");
  EXPECT_EQ(summary["target_type"], "pose");
  EXPECT_EQ(summary["candidate_count"], set.candidates.size());
  EXPECT_EQ(summary["winner_count"], r->winner_count);
  EXPECT_EQ(summary["extra"], json::object());

  // The path is free in the scene it was planned in, and so is its execution.
  const auto& path = r->trajectory.joint_trajectory;
  // A path needs a start and an end to be executed, and the code below uses front() and back() on
  // it.
  ASSERT_GE(path.points.size(), 2u);
  std::string where;
  EXPECT_TRUE(denselyFree(path, where)) << where;
  // Starts at a value that would fail the check below, in case it were never assigned.
  double off_path = 1.0;
  std::string report;
  ASSERT_TRUE(executeOnSimulatedController(path, off_path, report));
  // The tolerance allows for rounding only. Any shortcut or overshoot between waypoints would be
  // many times larger and shows up here.
  EXPECT_LE(off_path, 1e-9) << report;
  // The scene did not change under the run: the path is still free.
  EXPECT_TRUE(denselyFree(path, where)) << where;
  const auto reached = peers->p->robot->arm()->positions();
  // Compares column by column, which takes the arm and the path to list their joints in the same
  // order.
  for (std::size_t j = 0; j < kJoints.size(); ++j)
    EXPECT_NEAR(reached[j], path.points.back().positions[j], 1e-3) << kJoints[j];

  // The display plan was replaced and published.
  ASSERT_TRUE(waitForDisplayOf(path));
  EXPECT_GT(displaysSeen(), displays_before);

  // Its dumps: metadata of a candidate call, the attempts, both stages.
  const fs::path dir = newestDump();
  const json metadata = json::parse(readFile((dir / "metadata.json").string()));
  EXPECT_EQ(keysOf(metadata),
            (std::vector<std::string>{ "action", "candidate_count", "candidate_pose_mode", "contact_point", "debug_json",
                                       "final_path_verify", "final_pose_verify", "format_version",
                                       "joint_target_count", "planning_mode", "planning_source", "planning_strategy",
                                       "point_counts", "request_id", "robot", "selected_candidate", "selected_index",
                                       "service_timestamp", "target_type", "timing", "visual_assets" }));
  EXPECT_EQ(metadata["final_path_verify"]["ok"], true);
  EXPECT_EQ(metadata["final_path_verify"]["enabled"], true);
  EXPECT_EQ(metadata["final_path_verify"]["step_rad"], 0.02);
  // Each waypoint is checked at least once and the states between them come on top, so the number
  // of samples cannot be below the number of points.
  EXPECT_GE(metadata["final_path_verify"]["sampled_states"].get<int>(), static_cast<int>(path.points.size()));
  EXPECT_EQ(metadata["selected_index"], r->selected_index);
  EXPECT_EQ(metadata["planning_source"]["selected_label"],
            metadata["planning_source"]["selected_index"].get<unsigned>() + 1);
  // Equal counts show that the final check leaves the path as planned and adds no points between
  // the two stages.
  EXPECT_EQ(metadata["point_counts"], (json{ { "final_before_send", path.points.size() },
                                            { "raw_plan", path.points.size() } }));
  EXPECT_EQ(metadata["robot"], (json{ { "base_frame", "base_link" }, { "ee_link", "link6" }, { "group", "xm_group" } }));
  // Both callers end up here, and a set without a target link falls back to the end link, link6.
  EXPECT_EQ(metadata["visual_assets"]["target_tool_mesh"]["frame"], set.target_link.empty() ? "link6" : set.target_link);
  // The metadata keeps the summary as first built; only elapsed times differ.
  json first = json::parse(metadata["debug_json"].get<std::string>());
  json last = summary;
  first.erase("timing");
  last.erase("timing");
  EXPECT_EQ(first, last);

  const json attempts = json::parse(readFile((dir / "candidate_attempts.json").string()));
  EXPECT_EQ(attempts["candidate_count"], set.candidates.size());
  // The response counts in a signed integer and the report in an unsigned one; the cast avoids a
  // comparison of mixed signs.
  EXPECT_EQ(attempts["attempt_count"], static_cast<unsigned>(r->all_attempts));
  const json raw = json::parse(readFile((dir / "raw_plan.json").string()));
  EXPECT_EQ(raw["stage"], "raw_plan");
  // One segment covers the entire path, with an end that is one past the last point: five points
  // give begin 0 and end 5.
  EXPECT_EQ(raw["segments"], json::array({ { { "begin", 0 }, { "end", path.points.size() }, { "name", "trajectory" } } }));
  EXPECT_EQ(raw["extra"], json::object());
  for (const json& p : raw["points"])
  {
    // Looking up a missing key through a const json is undefined behaviour, so the presence is
    // asserted before the value is read.
    ASSERT_TRUE(p.contains("ee_pose"));
    EXPECT_EQ(keysOf(p["ee_pose"]), (std::vector<std::string>{ "link", "link_z_axis", "orientation", "position" }));
  }
  const json final_stage = json::parse(readFile((dir / "final_before_send.json").string()));
  EXPECT_EQ(final_stage["extra"]["note"], "parallel plan final geometric trajectory after final path verify");
  // The candidate's pose is where link6 ends.
  const json& last_ee = raw["points"].back()["ee_pose"]["position"];
  // The goal is met within the planner's tolerance and not exactly, so 2 cm are allowed.
  EXPECT_NEAR(last_ee["x"].get<double>(), r->selected_candidate.pose.position.x, 0.02);
  EXPECT_NEAR(last_ee["z"].get<double>(), r->selected_candidate.pose.position.z, 0.02);

  // The retime tool reads the stage file written here and retimes it.
  std::string err;
  // A name with the process id outside the dump directory, so the directory holds only what the
  // node has written.
  const std::string retimed = (fs::temp_directory_path() / ("zek_pptc_retimed_" + std::to_string(::getpid()) + ".json")).string();
  // The tool's own error text is attached to the failure, as its exit code alone would not tell
  // what went wrong.
  ASSERT_EQ(runSplinecheck((dir / "raw_plan.json").string(), retimed, err), 0) << err;
  const json out = json::parse(readFile(retimed));
  EXPECT_EQ(out["success"], true) << out["message"];
  // Retiming changes when the points are reached, not how many there are, and it keeps the joint
  // order.
  EXPECT_EQ(out["trajectory"]["point_count"], path.points.size());
  EXPECT_EQ(out["trajectory"]["joint_names"], raw["joint_names"]);
  fs::remove(retimed);
  fs::remove(retimed + ".stderr");
}

TEST_F(ParallelPlanService, PlansToACandidateSetAroundAnObstacleAndTheWinnerExecutes)
{
  // The box stays in the scene shared by all tests, so each test that adds one also takes it away
  // at its end.
  ASSERT_TRUE(updateBox("pillar", true, 0.35, 0.15, 0.45, 0.12));
  checkCandidateRoad(reachableSet(kReachable));
  EXPECT_TRUE(updateBox("pillar", false));
}

TEST_F(ParallelPlanService, PlansToASetPreparedByPrepareLink6Poses)
{
  ASSERT_TRUE(updateBox("pillar", true, 0.35, 0.15, 0.45, 0.12));
  // An arc of 4 yaws x 2 pitches at 0.15 m around a point in front of the
  // arm: eight candidates, always (the preparation is pure geometry).
  const auto set = prepare(0.45, 0.0, 0.35);
  // The message is for the reader of a failure, as prepare returns an empty set when its call
  // fails. The rest would have nothing to plan to, hence ASSERT.
  ASSERT_EQ(set.candidates.size(), 8u) << "PrepareLink6Poses prepared no candidate set";
  EXPECT_EQ(set.mode, "arc_only");
  checkCandidateRoad(set);
  EXPECT_TRUE(updateBox("pillar", false));
}

// Names and values are reversed together, so the targets are the same as a and b. If the node
// ignored the names, the arm would end with the values of xm_joint1 and xm_joint6 exchanged, and
// the comparison by name below would fail.
TEST_F(ParallelPlanService, PlansToJointTargetsGivenInAnyColumnOrder)
{
  const std::vector<double> a{ 0.6, -0.2, 0.8, 0.1, 0.5, 0.2 };
  const std::vector<double> b{ -0.5, -0.1, 1.0, 0.0, 0.4, -0.3 };
  std::vector<std::string> reversed(kJoints.rbegin(), kJoints.rend());
  auto request = jointRequest({ std::vector<double>(a.rbegin(), a.rend()), std::vector<double>(b.rbegin(), b.rend()) },
                              reversed);
  request->candidate_set = reachableSet(kReachable);  // joint mode: only logged and written down
  const auto r = plan(request);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->message, "parallel joint plan succeeded");
  // In joint mode the index refers to the joint targets and not to the four candidates sent along;
  // with two targets it is 0 or 1.
  ASSERT_TRUE(r->selected_index == 0 || r->selected_index == 1);
  // There is no pose candidate behind a joint target, so the field must equal a default-built
  // message and the list of winning candidates stays empty.
  EXPECT_EQ(r->selected_candidate, nimbulon_zek_protocol::msg::Link6PoseCandidate());
  EXPECT_TRUE(r->winner_candidates.empty());
  const auto& target = r->selected_index == 0 ? a : b;
  const auto& path = r->trajectory.joint_trajectory;
  ASSERT_FALSE(path.points.empty());
  for (std::size_t j = 0; j < kJoints.size(); ++j)
  {
    // Finds the column by name, so the check holds whatever joint order the path uses.
    const auto it = std::find(path.joint_names.begin(), path.joint_names.end(), kJoints[j]);
    ASSERT_NE(it, path.joint_names.end());
    EXPECT_NEAR(path.points.back().positions[static_cast<std::size_t>(it - path.joint_names.begin())], target[j], 0.01);
  }
  std::string where;
  EXPECT_TRUE(denselyFree(path, where)) << where;
  const json summary = json::parse(r->debug_json);
  EXPECT_EQ(summary["target_type"], "joints");
  EXPECT_EQ(summary["target_count"], 2u);
  EXPECT_EQ(summary["joint_target_count"], 2u);

  const fs::path dir = newestDump();
  const json metadata = json::parse(readFile((dir / "metadata.json").string()));
  EXPECT_EQ(metadata["target_type"], "joints");
  EXPECT_EQ(metadata["candidate_count"], 0u);
  // The set sent along has the mode "fk_poses", yet the metadata of a joint call is expected to
  // show "arc_only": the mode written here is not the one of the request.
  EXPECT_EQ(metadata["candidate_pose_mode"], "arc_only");
  EXPECT_EQ(metadata["joint_target_count"], 2u);
  // What describes a chosen pose is left out of a joint call's metadata, and no report of
  // candidate attempts is written. The two trajectory stages are dumped as for poses.
  EXPECT_FALSE(metadata.contains("planning_source"));
  EXPECT_FALSE(metadata.contains("selected_candidate"));
  EXPECT_FALSE(metadata.contains("visual_assets"));
  EXPECT_EQ(metadata["contact_point"]["frame_id"], "base_link");
  EXPECT_FALSE(fs::exists(dir / "candidate_attempts.json"));
  EXPECT_TRUE(fs::exists(dir / "raw_plan.json"));
  EXPECT_TRUE(fs::exists(dir / "final_before_send.json"));
}

TEST_F(ParallelPlanService, BadJointTargetsAreAnsweredWithoutPlanning)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> twelve(12, 0.1);
  auto misspelt = kJoints;
  misspelt[3] = "xm_jiont4";
  std::vector<double> with_nan = twelve;
  // Index 6 + 2 is the third column of the second row, so the expected message names xm_joint3. It
  // also shows that rows after the first are checked.
  with_nan[6 + 2] = nan;
  struct Case
  {
    std::vector<std::string> names;
    std::vector<double> flat;
    uint32_t count;
    std::string message;
  };
  const std::string size_text = "joint_targets_flat size must equal joint_target_count * joint_names.size";
  // Six joints are planned, so 13 and 5 values do not form whole rows, and a count of 3 would need
  // 18 values, not 12. An empty list with a nonzero count is treated as a joint request too and
  // refused for its size; it is not read as a request without targets.
  const std::vector<Case> cases{
    { {}, std::vector<double>(13, 0.1), 0, size_text },
    { {}, std::vector<double>(5, 0.1), 0, size_text },
    { {}, twelve, 3, size_text },
    { {}, std::vector<double>(6, 0.1), 0xFFFFFFFFu, size_text },  // a count whose product would wrap
    { {}, {}, 0x40000000u, size_text },
    { { "xm_joint1", "xm_joint2" }, twelve, 0, "joint_names must cover exactly 6 planning joints" },
    { misspelt, twelve, 0, "missing planning joint: xm_joint4" },
    { { "xm_joint1", "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5" }, twelve, 0,
      "missing planning joint: xm_joint6" },
    { {}, with_nan, 0, "joint target contains non-finite value for xm_joint3" },
  };
  // Each refusal goes through the real service, so it must come back as a proper answer: code 0,
  // no selection, no attempts and no trace, as no batch ran. The reason is found in the message
  // and again in the summary's extra.
  for (const auto& c : cases)
  {
    auto request = std::make_shared<Pptc::Request>();
    request->joint_names = c.names;
    request->joint_targets_flat = c.flat;
    request->joint_target_count = c.count;
    const auto r = plan(request);
    ASSERT_TRUE(r) << c.message;
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->error_code, 0);
    EXPECT_EQ(r->selected_index, -1);
    EXPECT_EQ(r->all_attempts, 0);
    EXPECT_EQ(r->chrome_trace_json, "");
    const json summary = json::parse(r->debug_json);
    EXPECT_EQ(summary["failure_stage"], "planning_failed");
    EXPECT_EQ(summary["extra"], (json{ { "error_code", 0 }, { "message", c.message } }));
  }
}

// A call's work is bounded: candidates, joint targets, the attempts per
// target and all the planning they may ask for. Beyond a limit the call is answered at once, like a request that
// cannot be parsed, with the limit in its message; no batch runs.
TEST_F(ParallelPlanService, RequestsBeyondTheLimitsAreRefusedWithoutPlanning)
{
  // The same goal that the probe in SetUpTestSuite plans to. A refusal in this test is therefore
  // caused by the amount of work and not by the target.
  const std::vector<double> goal{ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 };
  struct Case
  {
    const char* label;
    std::shared_ptr<Pptc::Request> request;
    std::string message;
  };
  std::vector<Case> cases;
  // One more than the limit of 256, to pin the boundary itself.
  cases.push_back({ "257 joint targets", jointRequest(std::vector<std::vector<double>>(257, goal)),
                    "joint target count must not exceed 256" });
  // 33 is one above the limit; the largest 32-bit value would overflow if it were multiplied
  // before being compared.
  for (const int32_t attempts : { 33, 2147483647 })
  {
    auto request = jointRequest({ goal });
    request->max_attempts_per_target = attempts;
    cases.push_back({ "attempts per target", request, "max_attempts_per_target must not exceed 32" });
  }
  {
    // 13 targets of 32 attempts of 0.3 s could hold the service group for
    // over two minutes.
    auto request = jointRequest(std::vector<std::vector<double>>(13, goal));
    // 13 * 32 * 0.3 s = 124.8 s is above the limit of 120 s, while 12 targets would take 115.2 s.
    // Both numbers are within their own limits, so only the rule on the product can refuse this
    // request.
    request->max_attempts_per_target = 32;
    cases.push_back({ "work of all targets", request,
                      "joint targets * max_attempts_per_target * planning_time must not exceed 120.0 s" });
  }
  auto many = std::make_shared<Pptc::Request>();
  many->candidate_set = reachableSet(kReachable);
  // A copy is needed: assign must not be given a reference to an element of the vector it is about
  // to overwrite.
  const auto one = many->candidate_set.candidates.front();
  many->candidate_set.candidates.assign(2049, one);
  cases.push_back({ "2049 candidates", many, "candidate count must not exceed 2048" });

  for (const auto& c : cases)
  {
    // A steady clock is not affected by adjustments of the system time. The bound is generous, but
    // well below the planning time that these requests could ask for.
    const auto started = std::chrono::steady_clock::now();
    const auto r = plan(c.request);
    ASSERT_TRUE(r) << c.label;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.label;
    EXPECT_FALSE(r->success) << c.label;
    EXPECT_EQ(r->message, c.message) << c.label;
    EXPECT_EQ(r->error_code, 0) << c.label;
    EXPECT_EQ(r->selected_index, -1) << c.label;
    EXPECT_EQ(r->all_attempts, 0) << c.label;
    EXPECT_EQ(r->chrome_trace_json, "") << c.label;
    EXPECT_EQ(json::parse(r->debug_json)["failure_stage"], "planning_failed") << c.label;
  }

  // At the limits the call plans.
  auto request = jointRequest(std::vector<std::vector<double>>(2, goal));
  // The attempts are exactly at their limit, and 2 * 32 * 0.3 s = 19.2 s stays far below the limit
  // on the total.
  request->max_attempts_per_target = 32;
  const auto r = plan(request);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->message;
}

TEST_F(ParallelPlanService, FailedCallsAnswerTheirOutcome)
{
  // A null request still takes an id and is answered.
  auto null_response = std::make_shared<Pptc::Response>();
  // The handler is called directly and fills the response before it returns, so there is nothing
  // to wait for.
  MoveGroupMasterTestAccess::call(*master_, nullptr, null_response);
  EXPECT_FALSE(null_response->success);
  EXPECT_EQ(null_response->message, "null request");
  EXPECT_EQ(null_response->error_code, 99999);
  EXPECT_EQ(null_response->selected_index, -1);
  EXPECT_EQ(null_response->debug_json, "");

  // A set without a frame is rejected before planning.
  auto rejected = std::make_shared<Pptc::Request>();
  rejected->candidate_set = reachableSet(kReachable);
  // The rest of the set is valid and reachable, which leaves the missing frame as the only ground
  // for the refusal.
  rejected->candidate_set.header.frame_id = "";
  auto r = plan(rejected);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->message, "candidate_set.header.frame_id is empty");
  EXPECT_EQ(r->error_code, 0);
  EXPECT_EQ(r->chrome_trace_json, "");

  // Unreachable candidates, a NaN one among them: a batch without success.
  auto unreachable = std::make_shared<Pptc::Request>();
  unreachable->candidate_set = reachableSet({ kReachable[0], kReachable[1], kReachable[2] });
  // Three metres are far outside the arm's reach. The second candidate gets NaN afterwards, which
  // replaces the shifted value and must neither stop the batch nor count as a success.
  for (auto& c : unreachable->candidate_set.candidates)
    c.pose.position.x += 3.0;
  unreachable->candidate_set.candidates[1].pose.position.x = std::numeric_limits<double>::quiet_NaN();
  r = plan(unreachable);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  // Neither 1, the code of a successful call, nor 0, the code of the requests refused before
  // planning: here a batch has run and its failure sets the code.
  EXPECT_NE(r->error_code, 1);
  EXPECT_NE(r->error_code, 0);
  EXPECT_FALSE(r->message.empty());
  EXPECT_EQ(r->selected_index, -1);
  EXPECT_GT(r->all_attempts, 0);
  EXPECT_EQ(r->success_attempts, 0);
  EXPECT_EQ(r->winner_count, 0);
  EXPECT_FALSE(json::parse(r->chrome_trace_json).empty());
  EXPECT_EQ(json::parse(r->debug_json)["failure_stage"], "planning_failed");
  const fs::path dir = newestDump();
  const json metadata = json::parse(readFile((dir / "metadata.json").string()));
  // A failed batch has no path and no selection, so the metadata carries message and success in
  // their place and leaves out the fields on timing, points and checks.
  EXPECT_EQ(keysOf(metadata), (std::vector<std::string>{ "action", "candidate_count", "candidate_pose_mode",
                                                         "format_version", "message", "planning_mode", "request_id",
                                                         "robot", "service_timestamp", "success", "target_type",
                                                         "visual_assets" }));
  EXPECT_EQ(metadata["message"], r->message);
  const json attempts = json::parse(readFile((dir / "candidate_attempts.json").string()));
  EXPECT_EQ(attempts["attempt_count"], static_cast<unsigned>(r->all_attempts));
  // Each attempt has to name the gate where it stopped, as none of them succeeded.
  for (const json& a : attempts["attempts"])
    EXPECT_NE(a["gate"], "success");
  EXPECT_FALSE(fs::exists(dir / "raw_plan.json"));

  // Bytes that are not UTF-8 in the set's texts: answered, dumped, still serving.
  auto garbled = std::make_shared<Pptc::Request>();
  garbled->candidate_set = reachableSet(kReachable);
  // Three kinds of broken UTF-8: bytes that can never occur, a two-byte lead without its second
  // byte, and below a continuation byte standing alone. By default nlohmann::json throws when it
  // dumps such a string, so these texts cannot be written into a report as they are.
  garbled->candidate_set.mode = "arc\xff\xfe";
  garbled->candidate_set.target_link = "link\xc3";
  for (auto& c : garbled->candidate_set.candidates)
    c.source = "ext\x80";
  r = plan(garbled);
  ASSERT_TRUE(r);
  EXPECT_NO_THROW(json::parse(r->debug_json));
  // The texts have no part in planning, so the call must succeed as it does with a clean set.
  EXPECT_TRUE(r->success) << r->message;
  EXPECT_NO_THROW(json::parse(readFile((newestDump() / "metadata.json").string())));
}

TEST_F(ParallelPlanService, WinnersFollowTheFastModeSettings)
{
  const auto set = reachableSet(kReachable);
  auto request = std::make_shared<Pptc::Request>();
  request->candidate_set = set;
  auto r = plan(request);
  ASSERT_TRUE(r && r->success) << (r ? r->message : "no answer");
  EXPECT_EQ(r->winner_count, r->success_attempts);  // waiting for finals: every success wins

  request->planning_mode = "fast";
  // Fewer winners than the four candidates could give, and without waiting for the attempts still
  // running. The number of successes is not predictable then, so only the range from 1 to 2 is
  // checked.
  request->max_winners = 2;
  request->waiting_for_finals = false;
  r = plan(request);
  ASSERT_TRUE(r && r->success) << (r ? r->message : "no answer");
  EXPECT_GE(r->winner_count, 1);
  EXPECT_LE(r->winner_count, 2);
  const json summary = json::parse(r->debug_json);
  EXPECT_EQ(summary["planning_mode"], "fast");
  EXPECT_EQ(summary["max_winners"], 2u);
  EXPECT_EQ(summary["waiting_for_finals"], false);

  request->planning_mode = "Fast";  // only the exact word selects fast mode
  // The request still carries max_winners 2 and no waiting for finals. That all successes win
  // again shows that these two fields have an effect in fast mode only.
  r = plan(request);
  ASSERT_TRUE(r && r->success) << (r ? r->message : "no answer");
  EXPECT_EQ(json::parse(r->debug_json)["planning_mode"], "default");
  EXPECT_EQ(r->winner_count, r->success_attempts);
}

TEST_F(ParallelPlanService, AnUnwritableDumpRootChangesNothingInTheAnswer)
{
  // The root turns into a file: no directory can be made under it.
  fs::remove_all(dump_root_);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // call is made and can be compared afterwards.
  std::ofstream(dump_root_) << "in the way";
  const auto r = plan(jointRequest({ { 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 } }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->message;
  EXPECT_EQ(readFile(dump_root_.string()), "in the way");
  fs::remove(dump_root_);
  // Later tests list this directory to find their dump, and listing a missing one throws.
  fs::create_directories(dump_root_);
}

TEST_F(ParallelPlanService, APathTheFinalCheckFindsInCollisionFailsTheCallAndKeepsTheDisplayPlan)
{
  const std::vector<double> goal{ 0.3, -0.2, 0.8, 0.0, 0.5, 0.0 };
  const auto good = plan(jointRequest({ goal }));
  ASSERT_TRUE(good && good->success) << (good ? good->message : "no answer");
  // Waiting here settles the count of displays: the message of this call can no longer arrive
  // after displays_before is taken.
  ASSERT_TRUE(waitForDisplayOf(good->trajectory.joint_trajectory));

  // The workers plan with a planner that answers a path through a box around
  // link6 at a waypoint between the start and the goal; the workers do not
  // check paths (post_path_verify is off), so the batch succeeds, and the
  // node's final check against a fresh scene must find the box.
  std::vector<double> through = kHome;
  // The first joint goes to -0.6 while start and goal have 0.0 and 0.3, so the box around the
  // waypoint is meant to leave both ends alone.
  through[0] -= 0.6;  // the other side of the base from the goal
  moveit::core::RobotState state(peers->p->move_group->planningSceneMonitor()->getRobotModel());
  state.setToDefaultValues();
  state.setJointGroupPositions("xm_group", through);
  state.update();
  // Forward kinematics gives the spot where link6 is at the waypoint, and the box is centred
  // there. The collision is thus certain by construction and not a matter of tuned coordinates.
  const Eigen::Vector3d at = state.getGlobalLinkTransform("link6").translation();
  ASSERT_TRUE(updateBox("in_the_way", true, at.x(), at.y(), at.z(), 0.08));
  // The service puts the box into the node's scene before it answers; the
  // waypoint must lie in it.
  ASSERT_FALSE(armStateFree(through));

  auto& pool = ParallelPlannerTestAccess::pool(MoveGroupMasterTestAccess::planner(*master_));
  ASSERT_FALSE(pool.empty());
  std::vector<std::shared_ptr<planning_pipeline::PlanningPipeline>> ompl;
  for (auto& resource : pool)
  {
    // The original pipelines are kept in the order of the pool, because they are put back by index
    // after the call.
    ompl.push_back(resource.pipeline);
    resource.pipeline = scripted_planner::scriptedPipeline(
        peers->p->move_group->planningSceneMonitor()->getRobotModel(), resource.node);
  }
  // The script has to start where the arm stands and end at the requested goal, so that the batch
  // accepts it and only the middle is in collision.
  scripted_planner::scriptPlanner({ 1, { kHome, through, goal } });
  peers->p->robot->arm()->setPositions(kHome);
  const std::size_t displays_before = displaysSeen();
  const auto r = plan(jointRequest({ goal }));
  // Put back right after the call and before any check that can end the test early; otherwise all
  // later tests would plan with the script.
  for (std::size_t i = 0; i < pool.size(); ++i)
    pool[i].pipeline = ompl[i];
  // The box goes before the response is looked at, for the same reason. The later call at the end
  // also needs the scene without it.
  ASSERT_TRUE(updateBox("in_the_way", false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_code, -2) << r->message;
  EXPECT_FALSE(r->success);
  // rfind with position 0 can match only at the beginning, so this tests for a prefix; the segment
  // number that follows is left open.
  EXPECT_EQ(r->message.rfind("path collision detected before response: collision at segment ", 0), 0u) << r->message;
  EXPECT_NE(r->message.find("in_the_way"), std::string::npos) << r->message;
  // The colliding path is withheld: the answer contains no trajectory and no selection, so a
  // client that ignores the success flag still has nothing to execute.
  EXPECT_EQ(r->selected_index, -1);
  EXPECT_TRUE(r->trajectory.joint_trajectory.points.empty());
  EXPECT_TRUE(r->winner_trajectories.empty());
  EXPECT_GE(r->winner_count, 1);  // counted, though the lists stay empty
  const json summary = json::parse(r->debug_json);
  // The stage tells this failure from the "planning_failed" of a batch without success; here
  // planning succeeded and the check after it did not.
  EXPECT_EQ(summary["failure_stage"], "final_path_verify_failed");
  EXPECT_EQ(summary["extra"]["error_code"], -2);
  EXPECT_EQ(summary["extra"]["final_path_verify"]["ok"], false);
  const fs::path dir = newestDump();
  const json metadata = json::parse(readFile((dir / "metadata.json").string()));
  EXPECT_FALSE(metadata.contains("debug_json"));
  EXPECT_EQ(metadata["final_path_verify"]["ok"], false);
  // The rejected path is still dumped, with a note of its own, so that the collision can be
  // examined afterwards.
  EXPECT_TRUE(metadata["point_counts"].contains("final_before_send"));
  const json stage = json::parse(readFile((dir / "final_before_send.json").string()));
  EXPECT_EQ(stage["extra"]["note"], "parallel plan final geometric trajectory; final path verify failed");

  // Nothing new published: the display of a later call is the only one that
  // arrives after the failed call's.
  const auto later = plan(jointRequest({ goal }));
  ASSERT_TRUE(later && later->success) << (later ? later->message : "no answer");
  ASSERT_TRUE(waitForDisplayOf(later->trajectory.joint_trajectory));
  // With n displays before, the later call makes it n + 1. A display of the failed call would have
  // arrived ahead of the later one and made it n + 2.
  EXPECT_EQ(displaysSeen(), displays_before + 1);
}

}  // namespace
