// Start-ups of the node program that cannot succeed end with an error and a
// non-zero exit in bounded time; a Ctrl-C (SIGINT) or SIGTERM ends the node
// program and the main job promptly and cleanly, whatever runs at the time,
// and a second Ctrl-C right after the first finds the controller goals
// already canceled.
// Each case runs the program's main function (or a binary) in a child
// process, so that a hang is caught.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <move_group/move_group_node.hpp>
#include <rclcpp_action/rclcpp_action.hpp>
#include <rcutils/logging.h>
#include <zek_sim/action_script.hpp>

#include "joint_motion.hpp"
#include "log_capture.hpp"
#include "wait_until.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/zek_core_main.hpp"

/// What the node has seen of the arm.
struct MoveGroupMasterTestAccess
{
  static bool sawTheArm(MoveGroupMaster & node)
  {
    return node.monitor_ && node.monitor_->getLastJointStateAdvancedTime() != std::chrono::steady_clock::time_point();
  }
};

namespace
{

struct Exit
{
  bool ended{false};
  int code{-1};
  double seconds{0.0};
  /// What the child wrote to its standard output and error, for a failure's
  /// message: a passing case prints nothing, so that a failing one is
  /// printed whole near the top of the test's output.
  std::string output;
};

std::ostream & operator<<(std::ostream & out, const Exit & exit)
{
  return out << "\n--- the child's output (exit " << exit.code << " after " << exit.seconds << " s) ---\n"
             << exit.output << "--- end of the child's output ---";
}

Exit runInChild(const std::function<int()> & body, double limit_sec)
{
  const auto start = std::chrono::steady_clock::now();
  std::FILE * output = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (output) {
      dup2(fileno(output), STDOUT_FILENO);
      dup2(fileno(output), STDERR_FILENO);
    }
    const int code = body();
    std::fflush(stdout);
    _exit(code);
  }
  Exit exit;
  while (true) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exit.ended = true;
      exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (exit.seconds > limit_sec) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (output) {
    std::rewind(output);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), output)) > 0) {
      exit.output.append(buffer, n);
    }
    std::fclose(output);
  }
  return exit;
}

int runCore(const std::vector<rclcpp::Parameter> & params, double startup_timeout_sec)
{
  zek::CoreMainOptions options;
  options.parameter_overrides = params;
  options.startup_timeout_sec = startup_timeout_sec;
  char name[] = "zek_core";
  char * argv[] = {name, nullptr};
  return zek::zek_core_main(1, argv, options);
}

std::vector<rclcpp::Parameter> description(const std::string & srdf_path)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return move_group::robotDescriptionParameters(
    dir + "/urdf/zek_arm.urdf", srdf_path, dir + "/config/joint_limits.yaml", dir + "/config/kinematics.yaml");
}

TEST(CoreStartup, WithoutRobotDescription)
{
  const auto exit = runInChild([] {return runCore({}, 60.0);}, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_NE(exit.code, 0) << exit;
  EXPECT_LT(exit.code, 128) << "ended by a signal, not by an error exit" << exit;
}

TEST(CoreStartup, WithoutThePlanningGroup)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  std::ifstream in(dir + "/config/zek_arm.srdf");
  std::stringstream text;
  text << in.rdbuf();
  const std::string renamed = std::regex_replace(text.str(), std::regex("\"xm_group\""), "\"other_group\"");
  ASSERT_NE(renamed, text.str());
  std::ofstream("no_xm_group.srdf") << renamed;
  const auto params = description("no_xm_group.srdf");
  const auto exit = runInChild([&] {return runCore(params, 60.0);}, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_NE(exit.code, 0) << exit;
  EXPECT_LT(exit.code, 128) << exit;
}

TEST(CoreStartup, MoveGroupNeverAppears)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  const auto params = description(dir + "/config/zek_arm.srdf");
  const auto exit = runInChild([&] {return runCore(params, 3.0);}, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_NE(exit.code, 0) << exit;
  EXPECT_LT(exit.code, 128) << exit;
}

TEST(CoreStartup, TheProgramItselfWithoutPeers)
{
  const char * bin = std::getenv("ZEK_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/bin/zek_core";
  const auto exit = runInChild(
    [&] {
      execl(program.c_str(), program.c_str(), "--startup-timeout", "5", static_cast<char *>(nullptr));
      return 127;
    }, 120.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_NE(exit.code, 0) << exit;
  EXPECT_NE(exit.code, 127) << "could not start " << program << exit;
  EXPECT_LT(exit.code, 128) << exit;
}

// A setting that would fail every motion, or switch the judgement of where
// the arm is off, ends the start-up with an error naming the parameter, and
// at once: before the program waits for move_group, which never comes here
// (a start-up that waited would run into its time-out).
TEST(CoreStartup, ASettingThatWouldFailEveryMotionOrSwitchTheArmJudgementOffEndsTheStartUpAtOnce)
{
  constexpr double kStartupTimeoutSec = 60.0;
  // What the child process reports.
  enum Verdict { kRefusedNamingIt = 0, kStarted = 2, kRefusedForSomethingElse = 3 };
  struct Case
  {
    rclcpp::Parameter setting;
    std::string refusal;  // the start of the logged reason
  };
  const std::vector<Case> cases = {
    {rclcpp::Parameter("arm_rest.window_sec", 5.0),
      "parameter 'arm_rest.wait_after_motion_sec' must not be shorter than 'arm_rest.window_sec': 3 < 5"},
    {rclcpp::Parameter("arm_rest.wait_after_motion_sec", 0.5),
      "parameter 'arm_rest.wait_after_motion_sec' must not be shorter than 'arm_rest.window_sec': 0.5 < 1"},
    {rclcpp::Parameter("arm_rest.max_speed_rad_per_sec", 3600.0),
      "parameter 'arm_rest.max_speed_rad_per_sec' is out of its range [0, 0.01]: 3600"},
    {rclcpp::Parameter("arm_rest.max_deviation_rad", 1000.0),
      "parameter 'arm_rest.max_deviation_rad' is out of its range [0, 0.02]: 1000"},
    {rclcpp::Parameter("motion_end.tolerance_rad", 1e9),
      "parameter 'motion_end.tolerance_rad' is out of its range [0, 0.05]: 1e+09"},
    {rclcpp::Parameter("force_control.contact_path_tolerance_rad", 1e9),
      "parameter 'force_control.contact_path_tolerance_rad' is out of its range [0, 0.2]: 1e+09"},
  };
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.setting.get_name());
    auto params = description(dir + "/config/zek_arm.srdf");
    params.push_back(c.setting);
    const auto exit = runInChild(
      [&] {
        rclcpp::init(0, nullptr);
        log_capture::install("zek_core");  // after rclcpp::init, which sets the logging up
        zek::CoreMainOptions options;
        options.init_ros = false;
        options.parameter_overrides = params;
        options.startup_timeout_sec = kStartupTimeoutSec;
        char name[] = "zek_core";
        char * argv[] = {name, nullptr};
        if (zek::zek_core_main(1, argv, options) == 0) {
          return static_cast<int>(kStarted);
        }
        for (const auto & line : log_capture::take()) {
          if (line.first == RCUTILS_LOG_SEVERITY_FATAL && line.second.rfind("start-up failed: " + c.refusal, 0) == 0) {
            return static_cast<int>(kRefusedNamingIt);
          }
        }
        return static_cast<int>(kRefusedForSomethingElse);
      }, 2 * kStartupTimeoutSec);
    ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
    EXPECT_EQ(exit.code, kRefusedNamingIt) << "the start-up did not end naming it: " << c.refusal << exit;
    EXPECT_LT(exit.seconds, kStartupTimeoutSec) << "the start-up waited for move_group before it refused" << exit;
  }
}

// ---------------------------------------------------------------------------
// Ctrl-C while the node program works
// ---------------------------------------------------------------------------

using namespace std::chrono_literals;
using Execute = MoveGroupMaster::ExecuteJointTrajectory;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;
using Pick = MoveGroupMaster::ForceApproachPick;
using Plan = MoveGroupMaster::ParallelPlanToCandidates;
using Prepare = MoveGroupMaster::PrepareLink6Poses;

constexpr auto kWait = 120s;  // generous: only a hang should ever reach it
// From the signal to the node program's return, whatever ran. The node's own
// part is a few poll slices (its goals end, the controller confirms the
// stop, the main loop's 100 ms look at rclcpp::ok()); the rest is the margin
// of a loaded machine. It stays below the controller's stop wait (the
// default 5 s of wait_server_timeout_sec), which a goal body waits out when
// it does not hear the controller confirm its stop.
constexpr double kExitBoundSec = 4.0;

/// What went wrong around a signal (the child's exit code).
enum ExitFault
{
  kNotReady = 20,   // the node program did not come up
  kNotStarted,      // what should run at the signal did not start
  kHung,            // the node program did not return
  kNonZero,         // it returned an error
  kSlow,            // it returned later than kExitBoundSec after the signal
  kFalseAlarm,      // it reported a stop the controller confirmed as unconfirmed
  kArmNotStopped,   // the arm was not stopped short of the motion's end
};

/// In a child process: the peers in a ROS context of their own that signals
/// leave running (other processes on the robot), the node program beside
/// them with its own ROS. Once it is ready, `start` sets something running
/// and the process raises `signal_number` (and, when `second_signal_after`
/// is positive, SIGINT again that long after it: a second Ctrl-C, which may
/// end the process by the signal); `after`, when given, checks the peers
/// once the node program has returned. Returns 0 when all went as it should,
/// otherwise the ExitFault.
int signalWhile(const std::function<bool(work_cell::Peers &)> & start,
  const std::function<bool(work_cell::Peers &)> & after, int signal_number,
  const std::vector<rclcpp::Parameter> & extra = {},
  std::chrono::milliseconds second_signal_after = std::chrono::milliseconds(0))
{
  auto context = std::make_shared<rclcpp::Context>();
  rclcpp::InitOptions init;
  init.shutdown_on_signal = false;
  context->init(0, nullptr, init);
  work_cell::Peers peers("exit_client", joint_motion::home(), Eigen::Vector3d(-0.8, 0.8, 0.1), "/test", 4, context);

  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  bool ended = false;
  int code = -1;
  std::chrono::steady_clock::time_point ended_at;
  zek::CoreMainOptions options;
  options.parameter_overrides = peers.params;
  for (const auto & p : work_cell::generousPlanningTimeouts()) {
    options.parameter_overrides.push_back(p);
  }
  options.parameter_overrides.insert(options.parameter_overrides.end(), extra.begin(), extra.end());
  std::weak_ptr<MoveGroupMaster> node;
  options.on_ready = [&](const std::shared_ptr<MoveGroupMaster> & master) {
      log_capture::install("");  // after rclcpp::init, which sets the logging up
      std::lock_guard<std::mutex> lock(mutex);
      node = master;
      ready = true;
      cv.notify_all();
    };
  std::thread core([&] {
      char name[] = "zek_core";
      char * argv[] = {name, nullptr};
      const int returned = zek::zek_core_main(1, argv, options);
      std::lock_guard<std::mutex> lock(mutex);
      code = returned;
      ended = true;
      ended_at = std::chrono::steady_clock::now();
      cv.notify_all();
    });
  int fault = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, kWait, [&] {return ready || ended;}) || !ready) {
      fault = kNotReady;
    }
  }
  // The node is up once its executor runs; it refuses a goal until its first
  // joint state has come ("no valid /joint_states received"), which on a
  // loaded machine may be a moment later.
  const auto saw_the_arm = [&] {
      const auto master = node.lock();
      return master && MoveGroupMasterTestAccess::sawTheArm(*master);
    };
  if (fault == 0 && !test_wait::until(saw_the_arm, kWait)) {
    fault = kNotReady;
  }
  if (fault == 0 && !start(peers)) {
    fault = kNotStarted;
  }
  const auto raised = std::chrono::steady_clock::now();
  std::raise(signal_number);
  std::thread second;
  if (second_signal_after.count() > 0) {
    second = std::thread([second_signal_after] {
        std::this_thread::sleep_for(second_signal_after);
        std::raise(SIGINT);
      });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, kWait, [&] {return ended;})) {
      std::fprintf(stderr, "[exit] the node program has not returned %.0f s after the signal\n", 
        std::chrono::duration<double>(kWait).count());
      std::fflush(stderr);
      _exit(kHung);
    }
  }
  core.join();
  if (second.joinable()) {
    second.join();
  }
  const double seconds = std::chrono::duration<double>(ended_at - raised).count();
  std::fprintf(stderr, "[exit] the node program returned %d %.3f s after the signal\n", code, seconds);
  for (const auto & line : log_capture::take()) {
    if (line.second.find("did not confirm the stop") != std::string::npos ||
      line.second.find("never reported the end") != std::string::npos)
    {
      std::fprintf(stderr, "[exit] false alarm: %s\n", line.second.c_str());
      fault = fault ? fault : kFalseAlarm;
    }
  }
  if (fault == 0 && code != 0) {
    fault = kNonZero;
  }
  if (fault == 0 && seconds > kExitBoundSec) {
    fault = kSlow;
  }
  if (fault == 0 && after && !after(peers)) {
    fault = kArmNotStopped;
  }
  if (fault != 0) {
    static const char * const names[] = {"the node program did not come up",
      "what should run at the signal did not start", "the node program did not return",
      "it returned an error", "it returned too late", "it reported a confirmed stop as unconfirmed",
      "the arm was not stopped short of the motion's end"};
    static_assert(sizeof(names) / sizeof(names[0]) == kArmNotStopped - kNotReady + 1, "a name for each fault");
    std::fprintf(stderr, "[exit] fault %d: %s\n", fault, names[fault - kNotReady]);
  }
  std::fflush(stderr);
  peers.stop();
  return fault;
}

/// Sends an action goal from the peers' client and waits until `underway`
/// holds. False when it never does; `ended_with`, when given, then holds the
/// result's message of a goal that ended first.
template<typename ActionT>
bool sendAndWait(
  work_cell::Peers & peers, const std::string & name, const typename ActionT::Goal & goal,
  const std::function<bool(const std::string & stage)> & underway, std::string * ended_with = nullptr)
{
  auto client = rclcpp_action::create_client<ActionT>(peers.client, name);
  if (!client->wait_for_action_server(std::chrono::duration_cast<std::chrono::nanoseconds>(kWait))) {
    return false;
  }
  auto stage = std::make_shared<std::string>();
  auto stage_mutex = std::make_shared<std::mutex>();
  typename rclcpp_action::Client<ActionT>::SendGoalOptions options;
  options.feedback_callback = [stage, stage_mutex](
    typename rclcpp_action::ClientGoalHandle<ActionT>::SharedPtr,
    const std::shared_ptr<const typename ActionT::Feedback> feedback) {
      std::lock_guard<std::mutex> lock(*stage_mutex);
      *stage = feedback->stage;
    };
  auto handle = client->async_send_goal(goal, options);
  if (handle.wait_for(kWait) != std::future_status::ready || !handle.get()) {
    return false;
  }
  auto result = client->async_get_result(handle.get());
  bool ended = false;
  const bool reached = test_wait::until(
    [&] {
      std::lock_guard<std::mutex> lock(*stage_mutex);
      ended = !underway(*stage) && result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      return ended || underway(*stage);
    }, kWait) && !ended;
  if (ended) {
    const auto wrapped = result.get();
    const std::string message = wrapped.result ? wrapped.result->message : "";
    std::string last_stage;
    {
      std::lock_guard<std::mutex> lock(*stage_mutex);
      last_stage = *stage;
    }
    std::fprintf(stderr, "[exit] %s ended before it was underway (stage \"%s\"): %s\n", name.c_str(),
      last_stage.c_str(), message.c_str());
    if (ended_with) {
      *ended_with = message;
    }
  }
  return reached;
}

/// The arm stands away from home now.
bool armAwayFromHome(work_cell::Peers & peers)
{
  return joint_motion::maxDiff(joint_motion::home(), peers.robot->arm()->positions()) > 0.01;
}

/// The arm moves away from home.
bool armMoving(work_cell::Peers & peers)
{
  return test_wait::until([&] {return armAwayFromHome(peers);}, kWait);
}

/// The arm stands still short of `end`.
bool stoppedShortOf(work_cell::Peers & peers, const std::vector<double> & end)
{
  const auto before = peers.robot->arm()->positions();
  std::this_thread::sleep_for(300ms);
  const auto now = peers.robot->arm()->positions();
  return joint_motion::maxDiff(before, now) < 1e-9 && joint_motion::maxDiff(now, end) > 0.05;
}

/// An 8 s sweep from home.
Execute::Goal longSweep(work_cell::Peers & peers)
{
  Execute::Goal goal;
  goal.trajectory.joint_trajectory = joint_motion::sweep(peers.robot->arm()->jointNames(), 9, 8.0, 0.8);
  return goal;
}

/// A short motion from where the arm stands.
Execute::Goal shortMotionFromHere(work_cell::Peers & peers)
{
  Execute::Goal goal;
  auto & trajectory = goal.trajectory.joint_trajectory;
  trajectory = joint_motion::sweep(peers.robot->arm()->jointNames(), 3, 1.0, -0.1);
  const auto here = peers.robot->arm()->positions();
  const auto home = joint_motion::home();
  for (auto & point : trajectory.points) {
    for (size_t j = 0; j < point.positions.size(); ++j) {
      point.positions[j] += here[j] - home[j];
    }
  }
  return goal;
}

/// What a child process records for the test where the test can read it
/// however the child ended: memory shared across the fork.
struct CancelRecord
{
  /// Cancel requests the arm controllers received.
  std::atomic<int> cancels{0};
  /// Of those, how many had come when rclcpp gave SIGINT back its default
  /// action (-1: the child ended before that was seen).
  std::atomic<int> at_default_action{-1};
};
static_assert(std::atomic<int>::is_always_lock_free, "shared across processes");

CancelRecord * sharedCancelRecord()
{
  void * memory = mmap(nullptr, sizeof(CancelRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) CancelRecord();
}

/// Reachable link6 candidates around a point in front of the arm at home.
MoveGroupMaster::Link6PoseCandidateSet someCandidates(work_cell::Peers & peers)
{
  auto request = std::make_shared<Prepare::Request>();
  request->target_point.header.frame_id = "base_link";
  request->target_point.point.x = 0.45;
  request->target_point.point.z = 0.15;
  const auto prepared = peers.call<Prepare>("/zek/prepare_link6_poses", request);
  return prepared && prepared->success ? prepared->candidate_set : MoveGroupMaster::Link6PoseCandidateSet();
}

// A motion on either ExecuteJointTrajectory backend, or a joint move, runs
// when the signal comes: the node program returns promptly with 0, the
// controller stopped the arm short of the motion's end, and the node does
// not report a stop the controller confirmed as unconfirmed.
TEST(CoreExit, ASignalDuringAMotionStopsTheArmAndEndsTheProgram)
{
  struct Case
  {
    const char * name;
    int signal_number;
    std::string mode;
  };
  for (const Case & c : {Case{"FollowJoints, SIGINT", SIGINT, "follow_joints"},
      Case{"FollowJointTrajectory, SIGTERM", SIGTERM, "follow_joint_trajectory"},
      Case{"retimed FollowJointTrajectory, SIGINT", SIGINT, "rokae_cubic_spline"}})
  {
    SCOPED_TRACE(c.name);
    std::vector<double> end;
    const auto exit = runInChild(
      [&] {
        return signalWhile(
          [&](work_cell::Peers & peers) {
            const auto goal = longSweep(peers);
            end = goal.trajectory.joint_trajectory.points.back().positions;
            return sendAndWait<Execute>(
              peers, "/zek/execute_joint_trajectory_action", goal,
              [&](const std::string &) {return armMoving(peers);});
          },
          [&](work_cell::Peers & peers) {return stoppedShortOf(peers, end);}, c.signal_number,
          {rclcpp::Parameter("execute_joint_trajectory.execution_mode", c.mode)});
      }, 300.0);
    ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
    EXPECT_EQ(exit.code, 0) << exit;
  }
  const auto exit = runInChild(
    [&] {
      return signalWhile(
        [&](work_cell::Peers & peers) {
          MoveJ::Goal goal;
          goal.joint_names = peers.robot->arm()->jointNames();
          goal.target_positions_rad = {1.6, -0.3, 0.5, 0.0, 0.4, 0.0};
          // Planning waits for the node's octomap, which a busy machine
          // builds late: a goal that found no plan is sent again.
          const auto moving = [&](const std::string &) {return armAwayFromHome(peers);};
          for (int attempt = 0; attempt < 20; ++attempt) {
            std::string ended_with;
            if (sendAndWait<MoveJ>(peers, "/zek/movj_with_obstacle_action", goal, moving, &ended_with)) {
              return true;
            }
            if (ended_with.find("parallel joint plan failed") == std::string::npos) {
              return false;
            }
            std::this_thread::sleep_for(500ms);
          }
          return false;
        },
        nullptr, SIGINT);
    }, 300.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_EQ(exit.code, 0) << "MoveJWithObstacle" << exit;

  // The force-controlled motions, signaled while the controller runs them.
  for (const bool thrust : {true, false}) {
    SCOPED_TRACE(thrust ? "GripperGraspThrust" : "ForceApproachPick");
    const auto forced = runInChild(
      [&] {
        return signalWhile(
          [&](work_cell::Peers & peers) {
            const auto executing = [](const std::string & stage) {return stage == "executing";};
            if (thrust) {
              return sendAndWait<MoveGroupMaster::GripperGraspThrust>(
                peers, "/zek/gripper_grasp_thrust_action", MoveGroupMaster::GripperGraspThrust::Goal(), executing);
            }
            Pick::Goal goal;
            goal.candidate_set = someCandidates(peers);
            if (goal.candidate_set.candidates.empty()) {
              return false;
            }
            // The planner's own checks refuse an attempt now and then (more
            // often on a slow build); only that refusal is asked again.
            const std::string refused = "no approach planning result succeeded";
            std::string ended_with = refused;
            for (int attempt = 0; attempt < 5 && ended_with.find(refused) != std::string::npos; ++attempt) {
              ended_with.clear();
              if (sendAndWait<Pick>(peers, "/zek/force_approach_pick_action", goal, executing, &ended_with)) {
                return true;
              }
            }
            return false;
          },
          nullptr, SIGINT);
      }, 300.0);
    ASSERT_TRUE(forced.ended) << "still running after " << forced.seconds << " s" << forced;
    EXPECT_EQ(forced.code, 0) << forced;
  }
}

// A planning batch of 2048 candidates runs (a service call's), and a force
// approach waits behind it for its own planning, when the signal comes: the
// batch stops, the waiting goal ends, and the node program returns promptly.
TEST(CoreExit, ASignalDuringALargeBatchWithAForceApproachQueuedEndsTheProgram)
{
  const auto exit = runInChild(
    [&] {
      return signalWhile(
        [&](work_cell::Peers & peers) {
          const auto set = someCandidates(peers);
          if (set.candidates.empty()) {
            return false;
          }
          auto request = std::make_shared<Plan::Request>();
          request->candidate_set = set;
          request->candidate_set.candidates.clear();
          while (request->candidate_set.candidates.size() < 2048) {
            request->candidate_set.candidates.push_back(
              set.candidates[request->candidate_set.candidates.size() % set.candidates.size()]);
          }
          // Kept to the end of the child: its answer never comes.
          static rclcpp::Client<Plan>::SharedPtr plan;
          plan = peers.client->create_client<Plan>("/zek/parallel_plan_to_candidates");
          if (!plan->wait_for_service(10s)) {
            return false;
          }
          (void)plan->async_send_request(request);
          // The batch runs once the planner logs its start.
          if (!test_wait::until([] {return log_capture::contains("  candidates:    2048");}, kWait)) {
            return false;
          }
          Pick::Goal goal;
          goal.candidate_set = set;
          return sendAndWait<Pick>(
            peers, "/zek/force_approach_pick_action", goal, [](const std::string & stage) {return stage == "planning";});
        },
        nullptr, SIGINT);
    }, 300.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_EQ(exit.code, 0) << exit;
}

// A goal waits behind an earlier one whose stop the controller has not
// confirmed (a wait that would last the stop wait, 15 s here) when the
// signal comes: the wait gives way and the node program returns promptly.
TEST(CoreExit, ASignalWhileAGoalWaitsBehindAnUnconfirmedStopEndsTheProgram)
{
  const auto exit = runInChild(
    [&] {
      return signalWhile(
        [&](work_cell::Peers & peers) {
          zek_sim::ActionScript slow_stop;
          slow_stop.hold_cancel = true;
          peers.robot->followJoints()->setScript(slow_stop);
          auto client = rclcpp_action::create_client<Execute>(peers.client, "/zek/execute_joint_trajectory_action");
          if (!client->wait_for_action_server(std::chrono::duration_cast<std::chrono::nanoseconds>(kWait))) {
            return false;
          }
          auto handle_future = client->async_send_goal(longSweep(peers));
          if (handle_future.wait_for(kWait) != std::future_status::ready || !handle_future.get()) {
            return false;
          }
          const auto handle = handle_future.get();
          auto result = client->async_get_result(handle);
          if (!armMoving(peers)) {
            return false;
          }
          client->async_cancel_goal(handle);
          if (result.wait_for(kWait) != std::future_status::ready) {
            return false;
          }
          // That stop is reported unconfirmed, rightly: no false alarm. The
          // goal's timing line, its last, comes after its result.
          const auto timed = [] {
              const std::string line = "[Action Timing] /zek/execute_joint_trajectory_action";
              return log_capture::takeMatching(line, RCUTILS_LOG_SEVERITY_INFO) +
                     log_capture::takeMatching(line, RCUTILS_LOG_SEVERITY_ERROR) > 0;
            };
          if (!test_wait::until(timed, kWait)) {
            return false;
          }
          log_capture::take();
          return sendAndWait<Execute>(
            peers, "/zek/execute_joint_trajectory_action", shortMotionFromHere(peers),
            [](const std::string & stage) {return stage == "executing_follow_joints";});
        },
        nullptr, SIGINT, {rclcpp::Parameter("execute_joint_trajectory.wait_server_timeout_sec", 15.0)});
    }, 300.0);
  ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
  EXPECT_EQ(exit.code, 0) << exit;
}

// Two Ctrl-Cs 20 ms apart while a motion runs, on either controller
// interface: before rclcpp gives SIGINT back its default action (after
// which a second Ctrl-C ends the program by the signal), the controller
// goal has received its cancel.
TEST(CoreExit, ASecondCtrlCComesOnlyAfterTheControllerGoalReceivedItsCancel)
{
  for (const std::string mode : {"follow_joints", "follow_joint_trajectory"}) {
    SCOPED_TRACE(mode);
    CancelRecord * record = sharedCancelRecord();
    ASSERT_NE(record, nullptr);
    const auto exit = runInChild(
      [&] {
        return signalWhile(
          [&](work_cell::Peers & peers) {
            const auto count = [record] {record->cancels.fetch_add(1);};
            peers.robot->followJoints()->setCancelObserver(count);
            peers.robot->followJointTrajectory()->setCancelObserver(count);
            if (!sendAndWait<Execute>(
                peers, "/zek/execute_joint_trajectory_action", longSweep(peers),
                [&](const std::string &) {return armMoving(peers);}))
            {
              return false;
            }
            // Looks for the moment rclcpp gives SIGINT back.
            std::thread([record] {
                while (rclcpp::signal_handlers_installed()) {
                  std::this_thread::sleep_for(1ms);
                }
                record->at_default_action = record->cancels.load();
              }).detach();
            return true;
          },
          nullptr, SIGINT, {rclcpp::Parameter("execute_joint_trajectory.execution_mode", mode)}, 20ms);
      }, 300.0);
    ASSERT_TRUE(exit.ended) << "still running after " << exit.seconds << " s" << exit;
    EXPECT_TRUE(exit.code == 0 || exit.code == 128 + SIGINT) << exit;
    EXPECT_GE(record->cancels.load(), 1) << "the controller goal never received its cancel" << exit;
    const int at_default_action = record->at_default_action.load();
    EXPECT_TRUE(at_default_action == -1 || at_default_action >= 1)
      << "SIGINT had its default action back before the controller goal received its cancel" << exit;
    std::fprintf(
      stderr, "[exit] two Ctrl-Cs on %s: exit %d, cancels %d (%d when SIGINT got its default action back)\n",
      mode.c_str(), exit.code, record->cancels.load(), at_default_action);
    munmap(record, sizeof(CancelRecord));
  }
}

// ---------------------------------------------------------------------------
// Ctrl-C in the main job
// ---------------------------------------------------------------------------

/// A program run in a child process, its standard output and error read
/// through one pipe as it writes them.
class Program
{
public:
  explicit Program(const std::string & path)
  {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Program()
  {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Program(const Program &) = delete;
  Program & operator=(const Program &) = delete;

  bool started() const {return pid_ > 0 && fd_ >= 0;}
  const std::string & output() const {return output_;}

  /// Reads until the output holds `text`; false at the limit or the program's end.
  bool waitForText(const std::string & text, double limit_sec)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_sec);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || !read(20)) {
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }

  void signal(int signal_number)
  {
    kill(pid_, signal_number);
    signaled_at_ = std::chrono::steady_clock::now();
  }

  /// Reads on until the program ends; its exit and the seconds since signal().
  Exit waitForExit(double limit_sec)
  {
    Exit exit;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_sec);
    while (!ended_ && std::chrono::steady_clock::now() < end) {
      read(10);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        exit.ended = true;
        exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signaled_at_).count();
    while (read(0)) {
    }
    return exit;
  }

private:
  /// False once the pipe has closed (or nothing came within `wait_ms` when 0).
  bool read(int wait_ms)
  {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) {
      return wait_ms > 0;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_{-1};
  int fd_{-1};
  bool ended_{false};
  std::string output_;
  std::chrono::steady_clock::time_point signaled_at_{std::chrono::steady_clock::now()};
};

// The main job (move_group, the simulated arm and the node program in one
// process) ends promptly with 0 on Ctrl-C at any moment: during the node
// program's start-up, and at several points of its walk (a planning road, a
// motion road). It walks into no later road and reports no failed start-up.
TEST(CoreExit, TheMainJobEndsCleanlyOnCtrlCAtAnyMoment)
{
  const char * bin = std::getenv("ZEK_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/bin/zek_demo";
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
  // Well below the shortest answer wait the walk must cut short on Ctrl-C
  // (30 s for an action goal's acceptance). Below it the time is the
  // machine's: the arm's stop and the teardown take about a second, and
  // several on a loaded machine or in a sanitizer build, whose leak scan at
  // exit alone takes seconds.
  constexpr double kDemoExitBoundSec = 20.0;
  // A road's line is printed when it ends, also when Ctrl-C cut it short:
  // `next` is a road that starts seconds after `after` was printed (behind
  // the 2 s TF wait of the start-up, candidate validation, the planning
  // roads, or the motions), well beyond the moment the signal comes however
  // late the test reads the output; the quick roads in between may end.
  struct Moment
  {
    const char * name;
    const char * after;  // the text the job printed just before the signal
    const char * next;   // a later road that must not start
  };
  for (const Moment & m : {Moment{"node start-up", "加载场景", "road update the camera octree"},
      Moment{"first road", "zek_core ready after", "road parallel plan to candidates"},
      Moment{"planning roads", "road prepare link6 candidates", "road execute winner"},
      Moment{"motion roads", "road parallel plan to joint targets", "road grasp thrust"}})
  {
    SCOPED_TRACE(m.name);
    Program job(program);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.waitForText(m.after, 400.0)) << job.output();
    job.signal(SIGINT);
    const auto exit = job.waitForExit(120.0);
    ASSERT_TRUE(exit.ended) << "still running " << exit.seconds << " s after Ctrl-C:\n" << job.output();
    std::fprintf(stderr, "[exit] main job, Ctrl-C after \"%s\": exit %d after %.3f s\n", m.after, exit.code,
      exit.seconds);
    EXPECT_EQ(exit.code, 0) << job.output();
    EXPECT_LT(exit.seconds, kDemoExitBoundSec);
    EXPECT_EQ(job.output().find(m.next), std::string::npos) << "walked on after Ctrl-C:\n" << job.output();
    // The road Ctrl-C cut short is the walk's last.
    const auto cut = job.output().find("stopped by Ctrl-C");
    if (cut != std::string::npos) {
      EXPECT_EQ(job.output().find("\nroad ", cut), std::string::npos) << "walked on after Ctrl-C:\n" << job.output();
    }
    EXPECT_EQ(job.output().find("start-up failed"), std::string::npos) << job.output();
  }
}

}  // namespace
