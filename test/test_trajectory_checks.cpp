// The dense check of a joint path against a planning scene, and the
// trajectory dump files, on a planning node that is constructed but not
// started (neither needs move_group).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/robot_model_setup.h>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "grasp_segment_timing.hpp"
#include "move_group_master_internal.hpp"
#include "test_cubic_spline_timing_checker.hpp"
#include "trajectory_timing_common.hpp"
#include "zek/move_group_master.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

// Reaches the node's private members under test.
struct MoveGroupMasterTestAccess
{
  static bool verify(const MoveGroupMaster& node, const trajectory_msgs::msg::JointTrajectory& t,
                     std::shared_ptr<planning_scene::PlanningScene> scene, const moveit::core::JointModelGroup* group,
                     const std::vector<std::string>& names, double step, int& samples, std::string& reason)
  {
    return node._verifyJointTrajectory(t, std::move(scene), group, names, step, samples, reason);
  }
  static std::string openDir(const MoveGroupMaster& node, const std::string& stage, std::uint64_t seq,
                             const std::string& stamp)
  {
    return node._createTrajectoryDumpDirectory(stage, seq, stamp);
  }
  static void metadata(const MoveGroupMaster& node, const std::string& dir, const json& value)
  {
    node._dumpTrajectoryMetadata(dir, value);
  }
  static void stage(const MoveGroupMaster& node, const std::string& dir, const std::string& stage,
                    const trajectory_msgs::msg::JointTrajectory& t, const json& segments, const json& extra)
  {
    node._dumpJointTrajectory(dir, stage, t, segments, extra);
  }
};
using Access = MoveGroupMasterTestAccess;

namespace
{
const std::vector<std::string> kJoints{ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };

std::string armFile(const std::string& relative)
{
  return std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + relative;
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

trajectory_msgs::msg::JointTrajectory path(const std::vector<std::vector<double>>& points,
                                           const std::vector<std::string>& names = kJoints)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = names;
  for (const auto& q : points)
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = q;
    t.points.push_back(p);
  }
  return t;
}

class NodeFixture : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
  }
  std::shared_ptr<MoveGroupMaster> makeNode(std::vector<rclcpp::Parameter> overrides = {})
  {
    rclcpp::NodeOptions options;
    options.parameter_overrides(overrides);
    return std::make_shared<MoveGroupMaster>("xm_group", options);
  }
};

// ---------------------------------------------------------------------------
// Dense path check

class Verification : public NodeFixture
{
protected:
  void SetUp() override
  {
    model_ = moveit::core::loadRobotModelFromFiles(armFile("urdf/zek_arm.urdf"), armFile("config/zek_arm.srdf"),
                                                   armFile("config/joint_limits.yaml"));
    group_ = model_->getJointModelGroup("xm_group");
    scene_ = std::make_shared<planning_scene::PlanningScene>(model_);
    node_ = makeNode();
  }
  bool verify(const trajectory_msgs::msg::JointTrajectory& t, double step, int& samples, std::string& reason,
              const std::vector<std::string>& names = kJoints)
  {
    return Access::verify(*node_, t, scene_, group_, names, step, samples, reason);
  }
  // A box around link6 at `q`: touching it there and nowhere near home.
  void boxAtLink6(const std::vector<double>& q)
  {
    moveit::core::RobotState s(model_);
    s.setToDefaultValues();
    s.setJointGroupPositions(group_, q);
    s.update();
    scene_->getWorldNonConst()->addToObject("crate", std::make_shared<shapes::Box>(0.12, 0.12, 0.12),
                                            s.getGlobalLinkTransform("link6"));
  }
  bool colliding(const std::vector<double>& q)
  {
    moveit::core::RobotState s(scene_->getCurrentState());
    s.setJointGroupPositions(group_, q);
    s.update();
    return scene_->isStateColliding(s, "xm_group");
  }
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
  planning_scene::PlanningScenePtr scene_;
  std::shared_ptr<MoveGroupMaster> node_;
};

const std::vector<double> kHome{ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };

TEST_F(Verification, CountsOneCheckPerWaypointAndPerStepBetweenThem)
{
  struct Case
  {
    std::vector<std::vector<double>> points;
    double step;
    int samples;
  };
  const std::vector<Case> cases{
    { { kHome }, 0.02, 1 },                                              // one point: segment 0 only
    { { kHome, kHome }, 0.02, 2 },                                       // no motion: the waypoint once
    { { kHome, { 0.05, 0, 0, 0, 0, 0 } }, 0.02, 1 + 3 },                 // ceil(0.05 / 0.02)
    { { kHome, { 0, 0.25, 0, 0, 0, 0 } }, 0.125, 1 + 2 },                // an exact multiple of the step
    { { kHome, { 0.05, 0, 0, 0, 0, 0 }, { 0.05, 0, -0.1, 0, 0, 0 } }, 0.02, 1 + 3 + 5 },
    { { kHome, { 0.01, 0, 0, 0, 0, 0 } }, 1e-9, 1 + 10000 },             // the step floor of 1e-6 rad
    { { kHome, { 0.3, 0, 0, 0, 0, 0 } }, std::numeric_limits<double>::infinity(), 2 },  // still the waypoint
  };
  for (const auto& c : cases)
  {
    int samples = -1;
    std::string reason = "untouched";
    EXPECT_TRUE(verify(path(c.points), c.step, samples, reason)) << reason;
    EXPECT_EQ(samples, c.samples) << "step " << c.step;
    EXPECT_EQ(reason, "untouched");  // success leaves the caller's text alone
  }
}

TEST_F(Verification, AStepBelowTheFloorSwitchesTheCheckOff)
{
  for (double step : { 0.0, -1.0, 5e-10 })
  {
    int samples = -1;
    std::string reason = "untouched";
    EXPECT_TRUE(Access::verify(*node_, path({}), nullptr, nullptr, {}, step, samples, reason));
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(reason, "untouched");
  }
}

TEST_F(Verification, ReportsWhyAPathFails)
{
  struct Case
  {
    const char* what;
    trajectory_msgs::msg::JointTrajectory trajectory;
    std::vector<std::string> group_names;
    bool with_scene;
    std::string reason;
    int samples;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto short_point = path({ kHome, kHome, kHome });
  short_point.points[2].positions = { 0, 0, 0 };
  const std::vector<Case> cases{
    { "empty", path({}), kJoints, true, "trajectory is empty", 0 },
    { "no scene", path({ kHome }), kJoints, false, "planning scene or joint model group unavailable", 0 },
    { "no group names", path({ kHome }), {}, true, "start: expected planning group joint names are empty", 0 },
    { "short point", short_point, kJoints, true, "pt 2: point has 3 positions, but trajectory has 6 joint names", 2 },
    { "missing joint", path({ { 0, 0, 0, 0, 0 } }, { "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5" }),
      kJoints, true, "start: missing joint name xm_joint6", 0 },
    { "start out of bounds", path({ { 3.5, 0, 0, 0, 0, 0 } }), kJoints, true, "out of bounds at segment 0", 0 },
    { "NaN start", path({ { nan, 0, 0, 0, 0, 0 } }), kJoints, true, "non-finite position at segment 0", 0 },
    { "NaN waypoint", path({ kHome, kHome, { 0, 0, nan, 0, 0, 0 } }), kJoints, true,
      "non-finite position at segment 2", 2 },
    { "infinite waypoint", path({ kHome, { inf, 0, 0, 0, 0, 0 } }), kJoints, true, "non-finite position at segment 1",
      1 },
  };
  for (const auto& c : cases)
  {
    int samples = -1;
    std::string reason;
    auto scene = c.with_scene ? scene_ : nullptr;
    EXPECT_FALSE(Access::verify(*node_, c.trajectory, scene, group_, c.group_names, 0.02, samples, reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(samples, c.samples) << c.what;
  }
  // A sample between two waypoints leaves the bounds (joint 1 ends at 2.967):
  // the checks before it count, it does not.
  int bound_samples = -1;
  std::string bound_reason;
  EXPECT_FALSE(verify(path({ kHome, { 2.75, 0, 0, 0, 0, 0 }, { 3.0, 0, 0, 0, 0, 0 } }), 0.125, bound_samples,
                      bound_reason));
  EXPECT_EQ(bound_reason, "out of bounds at segment 2");
  EXPECT_EQ(bound_samples, 1 + 22 + 1);

  // A change that would need more checks than one check takes is refused
  // before any state is tested instead of being walked: beyond what an int
  // counts, and far short of it (0.3 rad at the floor of 1e-6 rad).
  for (const double joint1 : { 3000.0, 0.3 })
  {
    int samples = -1;
    std::string reason;
    EXPECT_FALSE(verify(path({ kHome, { joint1, 0, 0, 0, 0, 0 } }), 1e-9, samples, reason)) << joint1;
    EXPECT_EQ(reason, "too many samples at segment 1") << joint1;
    EXPECT_EQ(samples, 0) << joint1;
  }
}

TEST_F(Verification, NamesTheCollidingPairsOfTheFirstCollidingSample)
{
  const std::vector<double> away{ 0.3, 0.0, 0.0, 0.0, 0.0, 0.0 };
  const std::vector<double> hit{ 1.2, 0.5, 0.6, 0.0, 0.6, 0.0 };
  boxAtLink6(hit);
  ASSERT_FALSE(colliding(kHome));
  ASSERT_FALSE(colliding(away));
  ASSERT_TRUE(colliding(hit));

  // Joint names in another order than the group's: mapped by name.
  std::vector<std::string> reversed(kJoints.rbegin(), kJoints.rend());
  auto reverse = [](std::vector<double> q) {
    std::reverse(q.begin(), q.end());
    return q;
  };
  const auto t = path({ reverse(kHome), reverse(away), reverse(away), reverse(hit) }, reversed);
  int samples = 0;
  std::string reason;
  ASSERT_FALSE(verify(t, 0.02, samples, reason));
  const std::string head = "collision at segment 3 contacts: [";
  ASSERT_EQ(reason.substr(0, head.size()), head) << reason;
  EXPECT_NE(reason.find("↔"), std::string::npos);
  EXPECT_EQ(reason.substr(reason.size() - 2), " ]");
  EXPECT_NE(reason.find("crate"), std::string::npos);
  EXPECT_GT(samples, 1 + 15 + 1);  // home->away at 0.02, then into segment 3 until the first hit
  EXPECT_LE(samples, 1 + 15 + 1 + 60);

  // The same path without the last point passes.
  samples = 0;
  reason.clear();
  EXPECT_TRUE(verify(path({ kHome, away, away }), 0.02, samples, reason)) << reason;
  EXPECT_EQ(samples, 1 + 15 + 1);
}

// ---------------------------------------------------------------------------
// Dump files

class Dumps : public NodeFixture
{
protected:
  void SetUp() override
  {
    root_ = fs::temp_directory_path() /
            ("zek_dumps_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    node_ = makeNode({ rclcpp::Parameter("trajectory_debug.enable_dump", true),
                       rclcpp::Parameter("trajectory_debug.output_directory", root_.string()) });
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::shared_ptr<MoveGroupMaster> node_;
};

TEST_F(Dumps, DirectoriesAreNamedFromStageSequenceAndTimestamp)
{
  const std::string dir = Access::openDir(*node_, "parallel_plan", 12, "2025-03-04_10:15:30_042");
  EXPECT_EQ(dir, (root_ / "parallel_plan_12_2025-03-04_10:15:30_042").string());
  EXPECT_TRUE(fs::is_directory(dir));

  // Without a service timestamp the wall clock stands in.
  const fs::path fallback = Access::openDir(*node_, "execute joint/trajectory.x", 7, "");
  EXPECT_TRUE(std::regex_match(fallback.filename().string(),
                               std::regex(R"(execute_joint_trajectory_x_7_\d{8}_\d{6}_\d{3})")))
      << fallback;
  EXPECT_EQ(Access::openDir(*node_, "***", 8, "a*b"), (root_ / "trajectory_8_ab").string());

  auto off = makeNode({ rclcpp::Parameter("trajectory_debug.output_directory", root_.string() + "/off") });
  EXPECT_EQ(Access::openDir(*off, "parallel_plan", 1, "x"), "");
  EXPECT_FALSE(fs::exists(root_ / "off"));
}

TEST_F(Dumps, StageFilesCarryThePathInTheRetimeToolsFormat)
{
  const std::string dir = Access::openDir(*node_, "parallel_plan", 3, "stamp");
  auto t = path({ kHome, { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 } });
  t.points[1].time_from_start.sec = 1;
  t.points[1].time_from_start.nanosec = 500000000;
  t.points[1].velocities = { 1, 2, 3, 4, 5, 6 };
  t.points[1].accelerations = { 0.5 };
  t.points[1].effort = { std::numeric_limits<double>::quiet_NaN() };
  t.header.frame_id = "force:\n  - {axis: z}\n";
  const json segments = json::array({ zek_master::segmentToJson("trajectory", 0, 2) });
  Access::stage(*node_, dir, "final before/send.x", t, segments, { { "note", "n" } });

  const std::string text = readFile(dir + "/final_before_send_x.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const json doc = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{ "extra", "format_version", "header_frame_id", "joint_names",
                                             "point_count", "points", "segments", "stage" }));
  EXPECT_EQ(doc["stage"], "final before/send.x");
  EXPECT_EQ(doc["extra"], (json{ { "note", "n" } }));
  EXPECT_EQ(doc["segments"], segments);
  EXPECT_EQ(doc["header_frame_id"], t.header.frame_id);
  EXPECT_EQ(doc["joint_names"], kJoints);
  EXPECT_EQ(doc["point_count"], 2u);
  const json& p0 = doc["points"][0];
  EXPECT_EQ(p0, (json{ { "index", 0u }, { "positions", kHome }, { "time_from_start", 0.0 } }));
  const json& p1 = doc["points"][1];
  EXPECT_EQ(p1["time_from_start"], 1.5);
  EXPECT_EQ(p1["velocities"].size(), 6u);
  EXPECT_EQ(p1["accelerations"], json::array({ 0.5 }));
  EXPECT_TRUE(p1["effort"][0].is_null());  // a non-finite number is written as null
  // Without a state monitor no point gets an end-effector pose.
  EXPECT_FALSE(p1.contains("ee_pose"));

  // An empty path; no frame id, no header_frame_id; a stage of dropped bytes.
  Access::stage(*node_, dir, "***", trajectory_msgs::msg::JointTrajectory(), json::array(), nullptr);
  const json empty = json::parse(readFile(dir + "/trajectory.json"));
  EXPECT_EQ(empty["point_count"], 0u);
  EXPECT_EQ(empty["points"], json::array());
  EXPECT_EQ(empty["joint_names"], json::array());
  EXPECT_TRUE(empty["extra"].is_null());
  EXPECT_FALSE(empty.contains("header_frame_id"));

  // Metadata is the caller's document as given.
  Access::metadata(*node_, dir, { { "b", 1 }, { "a", "文" } });
  EXPECT_EQ(readFile(dir + "/metadata.json"), "{\n  \"a\": \"文\",\n  \"b\": 1\n}\n");
}

TEST_F(Dumps, AnEmptyHandleWritesNothing)
{
  Access::metadata(*node_, "", { { "a", 1 } });
  Access::stage(*node_, "", "raw_plan", path({ kHome }), json::array(), json::object());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(Dumps, AnUnwritableRootDumpsNothingAndKeepsTheCallerGoing)
{
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "in the way";
  auto blocked = makeNode({ rclcpp::Parameter("trajectory_debug.enable_dump", true),
                            rclcpp::Parameter("trajectory_debug.output_directory", (root_ / "file").string()) });
  const std::string dir = Access::openDir(*blocked, "parallel_plan", 1, "s");
  EXPECT_EQ(dir, "");
  Access::stage(*blocked, dir, "raw_plan", path({ kHome }), json::array(), json::object());
  EXPECT_EQ(readFile((root_ / "file").string()), "in the way");

  // A directory that vanished under a handle: the writers warn and return.
  const std::string gone = Access::openDir(*node_, "parallel_plan", 2, "s");
  fs::remove_all(gone);
  EXPECT_NO_THROW(Access::metadata(*node_, gone, { { "a", 1 } }));
  EXPECT_NO_THROW(Access::stage(*node_, gone, "raw_plan", path({ kHome }), json::array(), json::object()));
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(Dumps, AFailedRewriteKeepsTheEarlierGoodFile)
{
  const std::string dir = Access::openDir(*node_, "parallel_plan", 4, "s");
  Access::metadata(*node_, dir, { { "good", true } });
  const std::string good = readFile(dir + "/metadata.json");

  // A child that may write only a few bytes (a disk that fills up mid-write).
  const pid_t pid = fork();
  if (pid == 0)
  {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{ 64, 64 };
    setrlimit(RLIMIT_FSIZE, &limit);
    // The writer itself, not the dump members: the child must not log (a
    // forked child of a threaded process may not take the logger's locks).
    json big = json::object();
    big["blob"] = std::string(10000, 'x');
    int failures = 0;
    for (const char* name : { "metadata.json", "raw_plan.json" })
    {
      try
      {
        zek_master::writeJsonFile(dir + "/" + name, big);
      }
      catch (const std::exception&)
      {
        ++failures;
      }
    }
    _exit(failures);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);  // both writes failed and said so
  EXPECT_EQ(readFile(dir + "/metadata.json"), good);
  EXPECT_FALSE(fs::exists(dir + "/raw_plan.json"));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename(), "metadata.json") << "left behind: " << entry.path();
}

// ---------------------------------------------------------------------------
// The played motion kept on its intervals and within the limits

using trajectory_msgs::msg::JointTrajectory;
using trajectory_msgs::msg::JointTrajectoryPoint;

JointTrajectoryPoint at(std::vector<double> q, std::vector<double> v, std::vector<double> a = {}, double t = 0.0)
{
  JointTrajectoryPoint p;
  p.positions = std::move(q);
  p.velocities = std::move(v);
  p.accelerations = std::move(a);
  p.time_from_start = joint_motion::secs(t);
  return p;
}

/// How far the played motion of joint j over a -> b, lasting h, leaves the
/// span of its two end positions: the checker's own polynomials, sampled so
/// densely that what falls between the samples is far below a micro-radian.
double offSpan(const JointTrajectoryPoint& a, const JointTrajectoryPoint& b, std::size_t j, double h)
{
  const auto poly = timing_test::played(a, b, j, h);
  const double low = std::min(a.positions[j], b.positions[j]);
  const double high = std::max(a.positions[j], b.positions[j]);
  double worst = 0.0;
  for (int i = 0; i <= 20000; ++i)
  {
    const double q = poly.position(h * i / 20000.0);
    worst = std::max({ worst, low - q, q - high });
  }
  return worst;
}

// A joint the played motion carries more than the slack off its interval is
// brought within it, however many halvings that takes, by velocities along
// the step that only ever shrink and no accelerations; the other joints, the
// positions and the interval stay as they are.
TEST(PlayedMotion, AnIntervalIsKeptToItsPathWithinTheSlack)
{
  struct Case
  {
    const char* what;
    JointTrajectoryPoint a, b;
    double slack;
    std::size_t corrected;
  };
  const double h = 0.1;
  // Joint 1 runs straight at its step's speed in every case.
  const std::vector<Case> cases{
    { "a velocity against the step", at({ 0.0, 0.0 }, { -2.0, 0.5 }), at({ 0.1, 0.05 }, { 1.0, 0.5 }), 1e-3, 1 },
    { "velocities forty times the step's (several halvings)", at({ 0.0, 0.0 }, { 40.0, 0.5 }),
      at({ 0.1, 0.05 }, { 40.0, 0.5 }), 1e-3, 1 },
    { "a quintic thrown past its end by an acceleration", at({ 0.0, 0.0 }, { 0.0, 0.5 }, { 300.0, 0.0 }),
      at({ 0.1, 0.05 }, { 0.0, 0.5 }, { 0.0, 0.0 }), 1e-3, 1 },
    { "half a milliradian off is within the default slack", at({ 0.0, 0.0 }, { 4.55, 0.5 }),
      at({ 0.05, 0.05 }, { 4.55, 0.5 }), 1e-3, 0 },
    { "and beyond a slack of a tenth of a milliradian", at({ 0.0, 0.0 }, { 4.55, 0.5 }),
      at({ 0.05, 0.05 }, { 4.55, 0.5 }), 1e-4, 1 },
    { "both joints off", at({ 0.0, 0.0 }, { -2.0, -1.0 }), at({ 0.1, 0.05 }, { 1.0, 0.5 }), 1e-3, 2 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto a = c.a;
    auto b = c.b;
    std::vector<bool> off(2);
    for (std::size_t j = 0; j < 2; ++j)
      off[j] = offSpan(a, b, j, h) > c.slack;
    ASSERT_EQ(static_cast<std::size_t>(std::count(off.begin(), off.end(), true)), c.corrected) << "case set-up";
    EXPECT_EQ(zek_master::keepIntervalToPath(a, b, h, c.slack), c.corrected);
    for (std::size_t j = 0; j < 2; ++j)
    {
      SCOPED_TRACE(j);
      EXPECT_LE(offSpan(a, b, j, h), c.slack);
      EXPECT_EQ(a.positions, c.a.positions);
      EXPECT_EQ(b.positions, c.b.positions);
      const double step = b.positions[j] - a.positions[j];
      for (const auto* p : { &a, &b })
      {
        const auto& given = p == &a ? c.a : c.b;
        if (!off[j])
        {
          EXPECT_EQ(p->velocities[j], given.velocities[j]) << "a joint on its path is left alone";
          if (!given.accelerations.empty())
          {
            EXPECT_EQ(p->accelerations[j], given.accelerations[j]);
          }
          continue;
        }
        EXPECT_GE(p->velocities[j] * step, 0.0) << "along the step";
        EXPECT_LE(std::fabs(p->velocities[j]), std::fabs(given.velocities[j])) << "only ever slower";
        if (!given.accelerations.empty())
        {
          EXPECT_EQ(p->accelerations[j], 0.0);
        }
      }
    }
  }
}

// The fit brings the played motion within the limits (its target of 0.99
// leaves room for what falls between its samples), keeps every joint within
// a milliradian of its interval's span, at rest at both ends, the positions
// as they were.
TEST(PlayedMotion, TheFitPlaysWithinTheLimitsAndOnThePath)
{
  struct Case
  {
    const char* what;
    std::vector<double> q, v, t;
    bool stretch_any;
  };
  const std::vector<Case> cases{
    // From rest into a cruise the acceleration limit does not allow: the
    // first interval is lengthened, which slows its neighbour's start, and
    // so on down the line (no interval but the two at rest may be stretched
    // for its own sake).
    { "the neighbours of a slowed point are looked at again", { 0.0, 0.1, 0.2, 0.3, 0.4, 0.5 },
      { 0.0, 1.0, 1.0, 1.0, 1.0, 0.0 }, { 0.0, 0.1, 0.2, 0.3, 0.4, 0.5 }, false },
    { "an inner interval too fast is slowed as a whole", { 0.0, 0.1, 0.6, 0.7 }, { 0.0, 1.0, 1.0, 0.0 },
      { 0.0, 0.2, 0.3, 0.5 }, true },
    { "a velocity against the step", { 0.0, 0.1, 0.2 }, { 0.0, -1.0, 0.0 }, { 0.0, 0.5, 1.0 }, true },
  };
  zek_master::JointLimitVectors limits;
  limits.velocity = { 2.0 };
  limits.acceleration = { 5.0 };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    JointTrajectory t;
    t.joint_names = { "j" };
    for (std::size_t k = 0; k < c.q.size(); ++k)
      t.points.push_back(at({ c.q[k] }, { c.v[k] }, {}, c.t[k]));
    const auto before = t;
    const auto given = timing_test::playedRatios(t, 0, t.points.size(), limits.velocity, limits.acceleration);
    const auto given_path = timing_test::playedPath(t, 0, t.points.size(), nullptr, "", 20000);
    ASSERT_TRUE(given.worst() > 1.0 || given_path.joint > 1e-3) << "case set-up: nothing to fit";
    zek_master::fitSegmentToJointLimits(t, 0, t.points.size(), limits, 0.0, c.stretch_any);
    for (std::size_t k = 0; k < t.points.size(); ++k)
    {
      EXPECT_EQ(t.points[k].positions, before.points[k].positions) << k;
      if (k > 0)
      {
        EXPECT_GT(joint_motion::seconds(t.points[k].time_from_start),
                  joint_motion::seconds(t.points[k - 1].time_from_start))
            << k;
      }
    }
    EXPECT_TRUE(timing_test::atRest(t.points.front()));
    EXPECT_TRUE(timing_test::atRest(t.points.back()));
    const auto played = timing_test::playedRatios(t, 0, t.points.size(), limits.velocity, limits.acceleration);
    EXPECT_LE(played.worst(), 1.0) << "interval " << played.worst_interval;
    const auto path = timing_test::playedPath(t, 0, t.points.size(), nullptr, "", 20000);
    EXPECT_LE(path.joint, 1e-3) << "interval " << path.worst_interval;
  }
}

// Random motions whose points touch a position bound, their velocities
// around the slopes, fitted into tight limits (so that many intervals are
// lengthened and reshape their neighbours): none plays past the bound.
TEST(PlayedMotion, TheFitKeepsPointsOnABoundWithinIt)
{
  const double inf = std::numeric_limits<double>::infinity();
  zek_master::JointLimitVectors limits;
  limits.velocity = { 1.0 };
  limits.acceleration = { 2.0 };
  limits.lower = { -inf };
  limits.upper = { 0.5 };
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int beyond = 0;
  for (int i = 0; i < 300; ++i)
  {
    JointTrajectory t;
    t.joint_names = { "j" };
    const std::size_t n = 4 + static_cast<std::size_t>(unit(rng) * 5);
    double q = 0.3;
    for (std::size_t k = 0; k < n; ++k)
    {
      t.points.push_back(at({ q }, { 0.0 }, {}, 0.1 * static_cast<double>(k)));
      q = unit(rng) < 0.4 ? 0.5 : std::min(0.5, q + 0.2 * (unit(rng) - 0.4));
    }
    for (std::size_t k = 1; k + 1 < n; ++k)
      t.points[k].velocities[0] = (t.points[k + 1].positions[0] - t.points[k - 1].positions[0]) / 0.2 *
                                  (0.5 + 1.5 * unit(rng));
    zek_master::fitSegmentToJointLimits(t, 0, n, limits, 0.0, unit(rng) < 0.5);
    double highest = -inf;
    for (std::size_t k = 0; k + 1 < n; ++k)
    {
      const double h = joint_motion::seconds(t.points[k + 1].time_from_start) -
                       joint_motion::seconds(t.points[k].time_from_start);
      const auto poly = timing_test::played(t.points[k], t.points[k + 1], 0, h);
      for (int s = 0; s <= 4000; ++s)
        highest = std::max(highest, poly.position(h * s / 4000.0));
    }
    if (highest > 0.5 + 1e-9)
    {
      ++beyond;
      ADD_FAILURE() << "motion " << i << " reaches " << highest;
    }
  }
  EXPECT_EQ(beyond, 0);
}

// The scalings the fit's limits are taken at: within [0.001, 1], NaN at the
// lower end.
TEST(PlayedMotion, ScalingsAreClampedAsTheRetimingsTakeThem)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases{ { 0.5, 0.5 }, { 1.0, 1.0 },    { 2.0, 1.0 },  { inf, 1.0 },
                                                      { 0.0, 0.001 }, { -1.0, 0.001 }, { nan, 0.001 }, { 1e-4, 0.001 } };
  for (const auto& [given, taken] : cases)
    EXPECT_EQ(qor_robot::timing_detail::clampScaling(given), taken) << given;
}

}  // namespace
