// The visualization node as a viewer sees it: a subscriber on each of the
// eight topics checks the markers, polygons and display trajectories, and the
// log shows the warnings for input that publishes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "zek/move_group_visualizer.hpp"

using geometry_msgs::msg::Point;
using geometry_msgs::msg::Point32;
using geometry_msgs::msg::PolygonStamped;
using geometry_msgs::msg::Pose;
using moveit_msgs::msg::DisplayTrajectory;
using visualization_msgs::msg::Marker;

namespace
{
struct LogRecord
{
  std::string logger;
  int severity;
  std::string message;
};

std::mutex g_log_mutex;
std::vector<LogRecord> g_logs;

void captureLog(
  const rcutils_log_location_t *, int severity, const char * name, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  if (name == nullptr) {
    return;
  }
  va_list copy;
  va_copy(copy, *args);
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_logs.push_back({name, severity, buffer});
}

constexpr int kDebug = RCUTILS_LOG_SEVERITY_DEBUG;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
const char * kNodeLogger = "zek.move_group_visualizer";

// The record the planning node hands over (same field names).
struct Topics
{
  std::string planned_path = "/zek/dp_planned_path";
  std::string pose_visual = "/zek/dp_pose_visual";
  std::string polygon = "/zek/dp_polygon";
  std::string curve_3d = "/zek/dp_curve_3d";
  std::string arc_line_single = "/zek/dp_arc_line_single";
  std::string arc_line_detailed = "/zek/dp_arc_line_detailed";
  std::string radial_ray = "/zek/dp_radial_ray";
  std::string radial_ray_detailed = "/zek/dp_radial_ray_detailed";
};

Pose pose(double x, double y, double z, double qw = 1.0, double qz = 0.0)
{
  Pose p;
  p.position.x = x;
  p.position.y = y;
  p.position.z = z;
  p.orientation.w = qw;
  p.orientation.z = qz;
  return p;
}

Point point(double x, double y, double z)
{
  Point p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

Point32 point32(float x, float y, float z)
{
  Point32 p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

std_msgs::msg::ColorRGBA rgba(float r, float g, float b, float a)
{
  std_msgs::msg::ColorRGBA c;
  c.r = r;
  c.g = g;
  c.b = b;
  c.a = a;
  return c;
}

const auto kPink = rgba(1.0f, 20.0f / 255.0f, 147.0f / 255.0f, 0.9f);
const auto kGrey = rgba(0.7f, 0.7f, 0.7f, 0.9f);
const auto kViolet = rgba(148.0f / 255.0f, 0.0f, 211.0f / 255.0f, 1.0f);
const auto kVioletDetailed = rgba(148.0f / 255.0f, 0.0f, 1.0f, 0.9f);

template<typename MsgT>
struct Inbox
{
  std::shared_ptr<rclcpp::Subscription<MsgT>> sub;
  std::vector<MsgT> got;
};

class VisualizerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!g_rcutils_logging_initialized) {
      ASSERT_EQ(RCUTILS_RET_OK, rcutils_logging_initialize());
    }
    rcutils_logging_set_output_handler(captureLog);
    rclcpp::get_logger(kNodeLogger).set_level(rclcpp::Logger::Level::Debug);
    rclcpp::get_logger("MoveGroupVisualizer").set_level(rclcpp::Logger::Level::Debug);
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);

    plan_ = std::make_shared<MoveGroupVisualizer::Plan>();
    plan_->planning_time_ = 0.0;
    viz_ = std::make_unique<MoveGroupVisualizer>(
      plan_, &plan_mutex_, std::make_shared<MoveGroupUtillizer::Converter>(), Topics());

    viewer_ = std::make_shared<rclcpp::Node>("viewer", "/test");
    subscribe(display_, "/zek/dp_planned_path");
    subscribe(pose_, "/zek/dp_pose_visual");
    subscribe(polygon_, "/zek/dp_polygon");
    subscribe(curve_, "/zek/dp_curve_3d");
    subscribe(arc_, "/zek/dp_arc_line_single");
    subscribe(arc_detailed_, "/zek/dp_arc_line_detailed");
    subscribe(ray_, "/zek/dp_radial_ray");
    subscribe(ray_detailed_, "/zek/dp_radial_ray_detailed");
    clearLogs();
  }

  void TearDown() override
  {
    viewer_.reset();
    viz_.reset();
    rclcpp::shutdown();
  }

  template<typename MsgT>
  void subscribe(Inbox<MsgT> & inbox, const std::string & topic)
  {
    inbox.sub = viewer_->create_subscription<MsgT>(
      topic, rclcpp::QoS(100), [&inbox](const MsgT & m) {inbox.got.push_back(m);});
  }

  size_t received() const
  {
    return display_.got.size() + pose_.got.size() + polygon_.got.size() + curve_.got.size() + arc_.got.size() +
           arc_detailed_.got.size() + ray_.got.size() + ray_detailed_.got.size();
  }

  /// Delivers what was published: spins until `expected` messages arrived
  /// (or 5 s passed), then a little longer so that any extra one shows up.
  void deliver(size_t expected)
  {
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(viewer_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received() < expected && std::chrono::steady_clock::now() < end) {
      exec.spin_once(std::chrono::milliseconds(20));
    }
    exec.spin_some();
    ASSERT_EQ(received(), expected);
  }

  static std::vector<LogRecord> logs()
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_logs;
  }
  static void clearLogs()
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_logs.clear();
  }
  static std::vector<std::string> logged(int severity, const std::string & logger = kNodeLogger)
  {
    std::vector<std::string> out;
    for (const auto & r : logs()) {
      if (r.severity == severity && r.logger == logger) {
        out.push_back(r.message);
      }
    }
    return out;
  }

  static void expectArcMarker(const Marker & m, int id, const std::string & frame)
  {
    EXPECT_EQ(m.header.frame_id, frame);
    EXPECT_EQ(m.ns, "arc_line");
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.type, Marker::SPHERE_LIST);
    EXPECT_EQ(m.action, Marker::ADD);
    EXPECT_EQ(m.scale.x, 0.004000000189989805);
    EXPECT_EQ(m.scale.y, 0.004000000189989805);
    EXPECT_EQ(m.scale.z, 0.004000000189989805);
    EXPECT_EQ(m.pose, Pose());
    EXPECT_EQ(m.lifetime.sec, 0);
    EXPECT_EQ(m.lifetime.nanosec, 0u);
  }

  static void expectRayMarker(const Marker & m, int id, const std::string & frame)
  {
    EXPECT_EQ(m.header.frame_id, frame);
    EXPECT_EQ(m.ns, "arc_line");
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.type, Marker::LINE_LIST);
    EXPECT_EQ(m.action, Marker::ADD);
    EXPECT_EQ(m.scale.x, 0.0020000000949949026);
    EXPECT_EQ(m.scale.y, 0.0);
    EXPECT_EQ(m.scale.z, 0.0);
    EXPECT_EQ(m.pose, Pose());
  }

  std::shared_ptr<MoveGroupVisualizer::Plan> plan_;
  std::shared_mutex plan_mutex_;
  std::unique_ptr<MoveGroupVisualizer> viz_;
  rclcpp::Node::SharedPtr viewer_;
  Inbox<DisplayTrajectory> display_;
  Inbox<Marker> pose_;
  Inbox<PolygonStamped> polygon_;
  Inbox<PolygonStamped> curve_;
  Inbox<Marker> arc_;
  Inbox<Marker> arc_detailed_;
  Inbox<Marker> ray_;
  Inbox<Marker> ray_detailed_;
};

const std::vector<Pose> kArc = {
  pose(0.1, 0.2, 0.3), pose(0.4, 0.5, 0.6, 0.0, 1.0), pose(0.7, 0.8, 0.9), pose(1.0, 1.1, 1.2), pose(1.3, 1.4, 1.5)};
}  // namespace

// ------------------------------------------------------------ arc lines

TEST_F(VisualizerTest, ArcLineIsAPinkSphereListOfThePositions)
{
  const auto before = rclcpp::Clock().now();
  viz_->pubDisplayArcLineSingle(kArc, "base_link");
  deliver(1);
  ASSERT_EQ(arc_.got.size(), 1u);
  const Marker & m = arc_.got[0];
  expectArcMarker(m, 21, "base_link");
  EXPECT_EQ(m.color, kPink);
  EXPECT_TRUE(m.colors.empty());
  ASSERT_EQ(m.points.size(), kArc.size());
  for (size_t i = 0; i < kArc.size(); ++i) {
    EXPECT_EQ(m.points[i], kArc[i].position) << i;  // orientations play no part
  }
  EXPECT_GE(rclcpp::Time(m.header.stamp).nanoseconds(), before.nanoseconds());
  EXPECT_EQ(logged(kDebug), (std::vector<std::string>{"Published arc line with 5 points (frame: base_link)"}));
}

TEST_F(VisualizerTest, DetailedArcLineColoursEachPointByItsFlag)
{
  viz_->pubDisplayArcLineDetailed(kArc, {true, false, true, true, false}, "map");
  deliver(1);
  ASSERT_EQ(arc_detailed_.got.size(), 1u);
  const Marker & m = arc_detailed_.got[0];
  expectArcMarker(m, 25, "map");
  EXPECT_EQ(m.color, std_msgs::msg::ColorRGBA());  // left at its default
  ASSERT_EQ(m.points.size(), 5u);
  EXPECT_EQ(m.points[3], kArc[3].position);
  EXPECT_EQ(m.colors, (std::vector<std_msgs::msg::ColorRGBA>{kPink, kGrey, kPink, kPink, kGrey}));
  EXPECT_EQ(logged(kDebug), (std::vector<std::string>{"Published arc line with 5 points(frame: map)"}));
}

TEST_F(VisualizerTest, EmptyInputAndFlagMismatchPublishNothing)
{
  struct Case
  {
    const char * what;
    std::function<void(MoveGroupVisualizer &)> call;
    const char * warning;
  };
  const Point centre = point(0, 0, 0);
  const std::vector<Case> cases = {
    {"arc", [](MoveGroupVisualizer & v) {v.pubDisplayArcLineSingle({}, "f");},
      "Input arc line is empty, skip publishing!"},
    {"detailed arc", [](MoveGroupVisualizer & v) {v.pubDisplayArcLineDetailed({}, {}, "f");},
      "Input arc line is empty, skip publishing!"},
    {"detailed arc, 4 flags for 5 poses",
      [](MoveGroupVisualizer & v) {v.pubDisplayArcLineDetailed(kArc, {true, true, true, true}, "f");},
      "Collision detail size (4) mismatch with line size (5), skip color detail!"},
    {"detailed arc, 6 flags for 5 poses",
      [](MoveGroupVisualizer & v) {v.pubDisplayArcLineDetailed(kArc, std::vector<bool>(6, true), "f");},
      "Collision detail size (6) mismatch with line size (5), skip color detail!"},
    {"rays", [centre](MoveGroupVisualizer & v) {v.pubDisplayRadialRayClusterToArcLine({}, centre, 1, "f");},
      "Arc line is empty, skip radial ray publishing!"},
    {"detailed rays",
      [centre](MoveGroupVisualizer & v) {v.pubDisplayRadialRayClusterToArcLineDetailed({}, {}, centre, 1, "f");},
      "Arc line is empty, skip radial ray publishing!"},
    {"detailed rays, 2 flags for 5 poses",
      [centre](MoveGroupVisualizer & v) {
        v.pubDisplayRadialRayClusterToArcLineDetailed(kArc, {true, false}, centre, 2, "f");
      },
      "Collision detail size (2) mismatch with line size (5), skip color detail!"},
    {"polygon", [](MoveGroupVisualizer & v) {v.pubDisplayPolygon(std::vector<Point32>{}, "f");},
      "Input vector<Point> is empty, skip publishing polygon!"},
    {"curve of Points", [](MoveGroupVisualizer & v) {v.pubDisplayCurve3D(std::vector<Point>{}, "f");},
      "Input vector<Point> is empty, skip publishing polygon!"},
    {"null pose", [](MoveGroupVisualizer & v) {v.pubPoseMarker(nullptr);}, "Input pose is null, skip publishing!"},
    {"null trajectory", [](MoveGroupVisualizer & v) {v.pubDisplayTrajectory(nullptr, nullptr);},
      "Input start state or trajectory is null, skip publishing!"},
  };
  for (const auto & c : cases) {
    clearLogs();
    c.call(*viz_);
    EXPECT_EQ(logged(kWarn), (std::vector<std::string>{c.warning})) << c.what;
  }
  deliver(0);
}

// ---------------------------------------------------------- radial rays

TEST_F(VisualizerTest, RadialRaysSampleEveryStepThPoseAndThenDrawTheArc)
{
  struct Case
  {
    int step;
    std::vector<size_t> sampled;
    int effective;
  };
  const std::vector<Case> cases = {
    {1, {0, 1, 2, 3, 4}, 1}, {2, {0, 2, 4}, 2}, {0, {0, 1, 2, 3, 4}, 1}, {-3, {0, 1, 2, 3, 4}, 1},
    {4, {0, 4}, 4}, {5, {0}, 5}, {100, {0}, 100}};
  const Point centre = point(0.5, -0.5, 1.0);
  for (const auto & c : cases) {
    ray_.got.clear();
    arc_.got.clear();
    clearLogs();
    viz_->pubDisplayRadialRayClusterToArcLine(kArc, centre, c.step, "base_link");
    deliver(2);
    ASSERT_EQ(ray_.got.size(), 1u) << c.step;
    ASSERT_EQ(arc_.got.size(), 1u) << c.step;
    const Marker & m = ray_.got[0];
    expectRayMarker(m, 23, "base_link");
    EXPECT_EQ(m.color, kViolet);
    EXPECT_TRUE(m.colors.empty());
    std::vector<Point> expected;
    for (size_t i : c.sampled) {
      expected.push_back(centre);
      expected.push_back(kArc[i].position);
    }
    EXPECT_EQ(m.points, expected) << c.step;
    expectArcMarker(arc_.got[0], 21, "base_link");
    EXPECT_EQ(arc_.got[0].points.size(), kArc.size());
    EXPECT_EQ(
      logged(kDebug, "MoveGroupVisualizer"),
      (std::vector<std::string>{
        "Published " + std::to_string(c.sampled.size()) + " radial rays (sampled 1 in " + std::to_string(c.effective) +
        " points, total arc points: 5)"}))
      << c.step;
  }
}

TEST_F(VisualizerTest, DetailedRadialRaysColourBothVerticesByTheSampledFlag)
{
  const Point centre = point(0, 0, 2);
  viz_->pubDisplayRadialRayClusterToArcLineDetailed(kArc, {false, true, true, false, false}, centre, 3, "base_link");
  deliver(2);
  ASSERT_EQ(ray_detailed_.got.size(), 1u);
  ASSERT_EQ(arc_detailed_.got.size(), 1u);
  const Marker & m = ray_detailed_.got[0];
  expectRayMarker(m, 24, "base_link");
  EXPECT_EQ(m.color, kVioletDetailed);
  EXPECT_EQ(m.points, (std::vector<Point>{centre, kArc[0].position, centre, kArc[3].position}));
  EXPECT_EQ(m.colors, (std::vector<std_msgs::msg::ColorRGBA>{kGrey, kGrey, kGrey, kGrey}));
  EXPECT_EQ(arc_detailed_.got[0].colors, (std::vector<std_msgs::msg::ColorRGBA>{kGrey, kPink, kPink, kGrey, kGrey}));

  // More flags than poses: the rays still go out, only the detailed arc refuses.
  ray_detailed_.got.clear();
  arc_detailed_.got.clear();
  viz_->pubDisplayRadialRayClusterToArcLineDetailed(
    kArc, {true, false, false, true, false, true, true}, centre, 3, "longer");
  deliver(1);
  ASSERT_EQ(ray_detailed_.got.size(), 1u);
  EXPECT_EQ(ray_detailed_.got[0].header.frame_id, "longer");
  EXPECT_EQ(
    ray_detailed_.got[0].colors,
    (std::vector<std_msgs::msg::ColorRGBA>{kVioletDetailed, kVioletDetailed, kVioletDetailed, kVioletDetailed}));
  EXPECT_TRUE(arc_detailed_.got.empty());

  ray_detailed_.got.clear();
  arc_detailed_.got.clear();
  viz_->pubDisplayRadialRayClusterToArcLineDetailed(kArc, {true, false, false, false, true}, centre, 2, "b");
  deliver(2);
  ASSERT_EQ(ray_detailed_.got.size(), 1u);
  EXPECT_EQ(
    ray_detailed_.got[0].colors,
    (std::vector<std_msgs::msg::ColorRGBA>{kVioletDetailed, kVioletDetailed, kGrey, kGrey, kVioletDetailed,
      kVioletDetailed}));
}

// ------------------------------------------------------------------ pose

TEST_F(VisualizerTest, PoseMarkerIsARedArrowInThePosesOwnHeader)
{
  auto stamped = std::make_shared<geometry_msgs::msg::PoseStamped>();
  stamped->header.frame_id = "link6";
  stamped->header.stamp.sec = 12;
  stamped->header.stamp.nanosec = 34;
  stamped->pose = pose(1, 2, 3, std::sqrt(0.5), std::sqrt(0.5));
  viz_->pubPoseMarker(stamped);
  deliver(1);
  ASSERT_EQ(pose_.got.size(), 1u);
  const Marker & m = pose_.got[0];
  EXPECT_EQ(m.header, stamped->header);
  EXPECT_EQ(m.ns, "zek");
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.type, Marker::ARROW);
  EXPECT_EQ(m.action, Marker::ADD);
  EXPECT_EQ(m.pose, stamped->pose);
  EXPECT_EQ(m.scale.x, 0.12);
  EXPECT_EQ(m.scale.y, 0.022);
  EXPECT_EQ(m.scale.z, 0.022);
  EXPECT_EQ(m.color, rgba(1.0f, 0.0f, 0.1f, 1.0f));
  EXPECT_TRUE(m.points.empty());
  EXPECT_EQ(logged(kInfo), (std::vector<std::string>{"Pose marker published for visualization!"}));
}

// ------------------------------------------------------- polygons, curves

TEST_F(VisualizerTest, PolygonsCloseTheRingCurvesDoNot)
{
  const std::vector<Point32> three = {point32(0, 0, 0), point32(1, 0, 0), point32(1, 1, 0.5f)};
  viz_->pubDisplayPolygon(three, "base_link");
  viz_->pubDisplayCurve3D(three, "base_link");
  // Point overloads narrow to single precision, keeping the order.
  viz_->pubDisplayPolygon(std::vector<Point>{point(0.1, 0.2, 0.3), point(1.0, 2.0, 3.0)}, "odom");
  viz_->pubDisplayCurve3D(std::vector<Point>{point(0.1, 0.2, 0.3), point(1.0, 2.0, 3.0)}, "odom");
  deliver(4);
  ASSERT_EQ(polygon_.got.size(), 2u);
  ASSERT_EQ(curve_.got.size(), 2u);
  EXPECT_EQ(polygon_.got[0].header.frame_id, "base_link");
  EXPECT_EQ(polygon_.got[0].polygon.points, (std::vector<Point32>{three[0], three[1], three[2], three[0]}));
  EXPECT_EQ(curve_.got[0].polygon.points, three);
  const std::vector<Point32> narrowed = {point32(0.1f, 0.2f, 0.3f), point32(1.0f, 2.0f, 3.0f)};
  EXPECT_EQ(polygon_.got[1].header.frame_id, "odom");
  EXPECT_EQ(polygon_.got[1].polygon.points, (std::vector<Point32>{narrowed[0], narrowed[1], narrowed[0]}));
  EXPECT_EQ(curve_.got[1].polygon.points, narrowed);
  EXPECT_EQ(
    logged(kInfo), (std::vector<std::string>{
      "Published PolygonStamped: 4 points (frame: base_link, shape: 11)",
      "Published PolygonStamped: 3 points (frame: base_link, shape: 13)",
      "Published PolygonStamped: 3 points (frame: odom, shape: 11)",
      "Published PolygonStamped: 2 points (frame: odom, shape: 13)",
    }));
}

TEST_F(VisualizerTest, ShapeCodesAndSinglePoints)
{
  const std::vector<Point32> two = {point32(0, 0, 0), point32(1, 1, 1)};
  struct Case
  {
    std::vector<Point32> points;
    int shape;
    size_t polygons, curves;
    const char * info;
  };
  const std::vector<Case> cases = {
    {{point32(1, 2, 3)}, 11, 0, 0, "Published PolygonStamped: 0 points (frame: f, shape: 11)"},
    {{point32(1, 2, 3)}, 13, 0, 0, "Published PolygonStamped: 0 points (frame: f, shape: 13)"},
    {two, 0, 0, 0, "Published PolygonStamped: 0 points (frame: f, shape: 0)"},
    {two, 12, 0, 1, "Published PolygonStamped: 2 points (frame: f, shape: 12)"},
    {two, 7, 0, 0, "Published PolygonStamped: 2 points (frame: f, shape: 7)"},
    {two, 11, 1, 0, "Published PolygonStamped: 3 points (frame: f, shape: 11)"},
  };
  for (const auto & c : cases) {
    polygon_.got.clear();
    curve_.got.clear();
    clearLogs();
    viz_->_pubShape(c.points, c.shape, "f");
    deliver(c.polygons + c.curves);
    EXPECT_EQ(polygon_.got.size(), c.polygons) << c.shape;
    EXPECT_EQ(curve_.got.size(), c.curves) << c.shape;
    EXPECT_EQ(logged(kInfo), (std::vector<std::string>{c.info})) << c.shape;
  }
}

// ------------------------------------------------------ display trajectories

TEST_F(VisualizerTest, DisplayTrajectoryOverloads)
{
  trajectory_msgs::msg::JointTrajectory jt;
  jt.header.frame_id = "base_link";
  jt.joint_names = {"xm_joint1"};
  jt.points.resize(3);
  jt.points[2].positions = {0.5};

  viz_->pubDisplayTrajectory(jt);
  moveit_msgs::msg::RobotTrajectory rt;
  rt.joint_trajectory = jt;
  rt.multi_dof_joint_trajectory.joint_names = {"virtual"};
  viz_->pubDisplayTrajectory(rt);
  auto state = std::make_shared<moveit_msgs::msg::RobotState>();
  state->joint_state.name = {"xm_joint1"};
  state->joint_state.position = {0.25};
  viz_->pubDisplayTrajectory(state, std::make_shared<moveit_msgs::msg::RobotTrajectory>(rt));
  deliver(3);

  ASSERT_EQ(display_.got.size(), 3u);
  for (const auto & d : display_.got) {
    EXPECT_EQ(d.model_id, "");
    ASSERT_EQ(d.trajectory.size(), 1u);
  }
  EXPECT_EQ(display_.got[0].trajectory[0].joint_trajectory, jt);
  EXPECT_EQ(display_.got[0].trajectory[0].multi_dof_joint_trajectory, trajectory_msgs::msg::MultiDOFJointTrajectory());
  EXPECT_EQ(display_.got[0].trajectory_start, moveit_msgs::msg::RobotState());
  EXPECT_EQ(display_.got[1].trajectory[0], rt);
  EXPECT_EQ(display_.got[1].trajectory_start, moveit_msgs::msg::RobotState());
  EXPECT_EQ(display_.got[2].trajectory[0], rt);
  EXPECT_EQ(display_.got[2].trajectory_start, *state);
  EXPECT_EQ(logged(kInfo), std::vector<std::string>(3, "Trajectory published for visualization!"));
}

TEST_F(VisualizerTest, DisplayPlanIsPublishedUnderTheSharedLock)
{
  {
    std::unique_lock<std::shared_mutex> write(plan_mutex_);
    plan_->start_state_.joint_state.name = {"xm_joint1"};
    plan_->trajectory_.joint_trajectory.points.resize(7);
  }
  viz_->pubDisplayTrajectory();
  deliver(1);
  EXPECT_EQ(display_.got[0].trajectory_start, plan_->start_state_);
  ASSERT_EQ(display_.got[0].trajectory.size(), 1u);
  EXPECT_EQ(display_.got[0].trajectory[0], plan_->trajectory_);
  EXPECT_EQ(
    logged(kInfo),
    (std::vector<std::string>{"Trajectory published for visualization! Num of points in traj. = 7"}));

  // While the owner writes (exclusive lock) the publish waits; other readers
  // (shared lock) do not hold it up.
  std::future<void> published;
  {
    std::unique_lock<std::shared_mutex> write(plan_mutex_);
    published = std::async(std::launch::async, [this]() {viz_->pubDisplayTrajectory();});
    EXPECT_EQ(published.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    plan_->trajectory_.joint_trajectory.points.resize(2);
  }
  ASSERT_EQ(published.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::shared_lock<std::shared_mutex> read(plan_mutex_);
    auto again = std::async(std::launch::async, [this]() {viz_->pubDisplayTrajectory();});
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  deliver(3);
  EXPECT_EQ(display_.got[1].trajectory[0].joint_trajectory.points.size(), 2u);
}

TEST_F(VisualizerTest, NodeIdentityAndTopicsFromTheRecord)
{
  // Eight publishers on the given topics, none of them on global arguments.
  for (const auto & topic : {"/zek/dp_planned_path", "/zek/dp_pose_visual", "/zek/dp_polygon", "/zek/dp_curve_3d",
      "/zek/dp_arc_line_single", "/zek/dp_arc_line_detailed", "/zek/dp_radial_ray", "/zek/dp_radial_ray_detailed"})
  {
    EXPECT_EQ(viewer_->count_publishers(topic), 1u) << topic;
  }
  // A record with other names moves the publishers.
  Topics moved;
  moved.radial_ray = "/elsewhere/rays";
  auto other = std::make_unique<MoveGroupVisualizer>(
    plan_, &plan_mutex_, std::make_shared<MoveGroupUtillizer::Converter>(), moved);
  EXPECT_EQ(viewer_->count_publishers("/elsewhere/rays"), 1u);
  EXPECT_EQ(viewer_->count_publishers("/zek/dp_radial_ray"), 1u);
  EXPECT_EQ(viewer_->count_publishers("/zek/dp_planned_path"), 2u);
  other.reset();
  EXPECT_EQ(viewer_->count_publishers("/elsewhere/rays"), 0u);

  // The node's own log lines carry its name.
  clearLogs();
  viz_->pubDisplayArcLineSingle({}, "f");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].logger, kNodeLogger);
}
