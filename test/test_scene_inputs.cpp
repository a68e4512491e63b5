// The node's scene inputs never wait behind a call to move_group. While a
// tool change, a box ADD or REMOVE or a clear waits for a move_group that
// answers after 2.5 s, after 10 s or never, and while the retry of a static
// object waits for a move_group slow or silent since before the node
// started, a cloud showing a new obstacle reaches the node's scene within
// the bound, and a joint move into the obstacle is refused. A camera whose
// clock runs 2 s ahead is refused however long its image waited before its
// callback ran. Cloud streams land while they stream: sources on the arm
// whose clocks lead TF a little, an arm whose TF comes at 10 Hz, a dense
// stream the node cannot keep up with (it takes the newest cloud); a frame
// TF never places is reported while it streams, and a TF sample arriving
// between the node's two lookups of a cloud's frame does not lose the cloud.
// Clouds held for TF are taken in rising stamp order, a cloud the node takes
// from the middleware's backlog is judged by its arrival, a cloud older than
// its frame's first transform lands where TF puts the frame, the warning for
// a frame TF never knows counts every cloud dropped, and clouds of two
// frames taking turns on the topic are warned about.
// All through ROS: the node's services and its MoveJWithObstacle action,
// move_group, the simulated arm, cloud sources and camera in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>

#include "octomap_probe.hpp"
#include "box_face_cloud.hpp"
#include "log_capture.hpp"
#include "motion_goals.hpp"
#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "rclcpp_action/rclcpp_action.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "tf2/buffer_core.h"
#include "tf2_eigen/tf2_eigen.hpp"
#include "tf2_ros/buffer_interface.h"
#include "tf2_ros/static_transform_broadcaster.h"
#include "tf2_ros/transform_broadcaster.h"
#include "work_cell_peers.hpp"
#include "zek/move_group_collision_manager.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"

using namespace std::chrono_literals;
using MoveJ = MoveGroupMaster::MoveJWithObstacle;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;
using UpdateTool = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;
using Trigger = std_srvs::srv::Trigger;

struct MoveGroupMasterTestAccess
{
  /// The node's own scene, as it plans and checks in it.
  static planning_scene::PlanningScenePtr scene(MoveGroupMaster& node) { return node.monitor_->getPlanningSceneCopy(); }
  static std::shared_ptr<const sensor_msgs::msg::Image> latestDepthImage(MoveGroupMaster& node)
  {
    return node.collision_manager_->getLatestDepthImage();
  }
  static std::shared_ptr<const octomap::OcTree> pointCloudOctree(MoveGroupMaster& node)
  {
    return node.collision_manager_->getPointCloudOctree();
  }
  static MoveGroupCollisionManager::CloudCounts cloudCounts(MoveGroupMaster& node)
  {
    return node.collision_manager_->cloudCounts();
  }
};

namespace
{
// The arm "ready", turned about its base by `yaw`.
std::vector<double> ready(double yaw)
{
  return { yaw, 0.35, 1.2, 0.0, 1.0, 0.0 };
}

const std::vector<double> kStart = ready(-1.2);
// Inside a new obstacle: the flange with the tool through it.
const Eigen::Vector3d kToolBody(0.0, 0.0, 0.05);

// Where a point given in link6's frame lies at the group configuration `q`.
Eigen::Vector3d onFlange(const moveit::core::RobotModelConstPtr& model, const std::vector<double>& q,
                         const Eigen::Vector3d& in_link6)
{
  moveit::core::RobotState s(model);
  s.setToDefaultValues();
  s.setJointGroupPositions("xm_group", q);
  s.update();
  return s.getGlobalLinkTransform("link6") * in_link6;
}

double since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A cloud into the node's scene, whatever move_group does: milliseconds on
// a healthy machine; this is the protocol's bound, which holds under load.
constexpr double kCloudBoundSec = 1.0;

/// How move_group answers scene updates.
struct Lag
{
  std::string name;
  std::function<void(move_group::MoveGroupNode&)> script;
  // The shortest wait for move_group the script makes: a request sent after
  // it is answered no sooner than this after move_group got it, or given up
  // by the node no sooner (it waits 5 s per request, 15 s for a tool
  // change). What waits behind such a request is held at least as long.
  std::chrono::milliseconds holds;
};
/// The nanoseconds since the epoch of a TF time.
int64_t nanoseconds(const tf2::TimePoint& t)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/// A stream of a source on the arm whose clock leads the arm's TF, paced so
/// that its clouds wait for TF the same way however loaded the machine. The
/// joint-state driver is frozen. Each cloud is stamped `lead` ahead of the
/// clock (a late tick moves the stamps on by at most 1.5 periods, or TF's
/// trail where that is longer). Once the node has looked a cloud up at its
/// stamp (so that it holds that cloud), TF gets the arm stamped the trail
/// (the lead and 10 ms: the driver's reading older than the cloud) before
/// the cloud's stamp, after every cloud or, for a driver at `driver_hz`, once
/// its period has passed; the next cloud goes out once the node's TF holds
/// the arm. So TF's newest transform never reaches the newest cloud the node
/// holds, and a cloud leads it by the trail and at most the driver's period
/// and 1.5 periods more. Releases the driver when it ends.
class StreamPace
{
public:
  StreamPace(zek_sim::JointStatePublisher& driver, const std::string& frame, double lead_sec, double rate_hz,
             double driver_hz)
    : driver_(driver)
    , frame_(frame)
    , lead_(rclcpp::Duration::from_seconds(lead_sec))
    , trail_(rclcpp::Duration::from_seconds(lead_sec + 0.01))
    , spacing_(rclcpp::Duration::from_seconds(std::max(1.5 / rate_hz, lead_sec + 0.01)))
    // a tick early counts: the stream's ticks jitter around the driver's period
    , tf_period_(driver_hz > 0.0 ? 1.0 / driver_hz - 0.5 / rate_hz : 0.0)
  {
    driver_.freeze();
    // The stream's first cloud finds TF as fresh as every later one does,
    // not at the free-running driver's last sample.
    driver_.publishAt(driver_.now() - trail_);
    tf2::BufferCore::_setLookupHook([seen = seen_, frame](const tf2::BufferCore& buffer, const std::string& target,
                                                          const std::string& source, const tf2::TimePoint& time) {
      if (target != "base_link" || source != frame || time == tf2::TimePointZero)
        return;
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->looked.insert(nanoseconds(time));
      seen->first_looked.emplace(nanoseconds(time), std::chrono::steady_clock::now());
      seen->buffer = &buffer;
      seen->changed.notify_all();
    });
  }
  ~StreamPace()
  {
    tf2::BufferCore::_setLookupHook(nullptr);
    driver_.thaw();
  }
  StreamPace(const StreamPace&) = delete;
  StreamPace& operator=(const StreamPace&) = delete;

  /// The next cloud's stamp.
  rclcpp::Time nextStamp()
  {
    rclcpp::Time stamp = driver_.now() + lead_;
    if (last_stamp_.nanoseconds() != 0 && stamp > last_stamp_ + spacing_)
      stamp = last_stamp_ + spacing_;
    last_stamp_ = stamp;
    return stamp;
  }
  /// After the stream's cloud stamped `stamp`: false when the node did not
  /// look it up, or its TF did not take the arm's, within 30 s.
  bool afterCloud(const rclcpp::Time& stamp)
  {
    std::unique_lock<std::mutex> lock(seen_->mutex);
    if (!seen_->changed.wait_for(lock, 30s, [&] { return seen_->looked.count(stamp.nanoseconds()) != 0; }))
      return false;
    seen_->looked.erase(seen_->looked.begin(), seen_->looked.upper_bound(stamp.nanoseconds()));
    const tf2::BufferCore* buffer = seen_->buffer;
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    if (last_tf_ != std::chrono::steady_clock::time_point() && std::chrono::duration<double>(now - last_tf_).count() < tf_period_)
      return true;
    last_tf_ = now;
    const rclcpp::Time arm = stamp - trail_;
    driver_.publishAt(arm);
    const tf2::TimePoint at{ std::chrono::nanoseconds(arm.nanoseconds()) };
    const auto deadline = now + 30s;
    while (!buffer->canTransform("base_link", frame_, at, nullptr))
    {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(1ms);
    }
    // Every cloud this sample reaches has waited for it since the node first
    // looked it up.
    const auto reached = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> relock(seen_->mutex);
    auto& first = seen_->first_looked;
    for (auto it = first.begin(); it != first.end() && it->first <= arm.nanoseconds(); it = first.erase(it))
      longest_tf_wait_ = std::max(longest_tf_wait_, std::chrono::duration<double>(reached - it->second).count());
    return true;
  }

  /// The longest a cloud the node looked up waited until the node's TF
  /// reached its stamp: how far this pace, on a busy machine, fell behind
  /// the TF a healthy driver gives.
  double longestTfWait() const { return longest_tf_wait_; }

private:
  struct Seen
  {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int64_t> looked;                 // the stamps the node looked the frame up at
    std::map<int64_t, std::chrono::steady_clock::time_point> first_looked;  // and when it first did
    const tf2::BufferCore* buffer = nullptr;  // the node's
  };
  zek_sim::JointStatePublisher& driver_;
  std::string frame_;
  rclcpp::Duration lead_;
  rclcpp::Duration trail_;
  rclcpp::Duration spacing_;
  double tf_period_;
  rclcpp::Time last_stamp_{ 0, 0, RCL_ROS_TIME };
  std::chrono::steady_clock::time_point last_tf_{};
  double longest_tf_wait_ = 0.0;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

/// Publishes a source's clouds at a fixed rate on a thread of its own, as
/// long as it lives; paced by `pace` when given.
class CloudStream
{
public:
  CloudStream(std::shared_ptr<zek_sim::ObstacleCloudSource> source, double rate_hz, StreamPace* pace = nullptr)
    : source_(std::move(source))
    , period_(std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_hz)))
    , thread_([this, pace] {
      auto next = std::chrono::steady_clock::now();
      while (running_)
      {
        if (pace)
        {
          const rclcpp::Time stamp = pace->nextStamp();
          source_->publishAt(stamp);
          if (!pace->afterCloud(stamp))
            ++stalled_;
        }
        else
        {
          source_->publishOnce();
        }
        ++sent_;
        // a late tick is not made up for with a burst
        next = std::max(next + period_, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
      }
    })
  {
  }
  ~CloudStream()
  {
    running_ = false;
    thread_.join();
  }
  CloudStream(const CloudStream&) = delete;
  CloudStream& operator=(const CloudStream&) = delete;
  int sent() const { return sent_; }
  /// Paced clouds the node did not look up, or whose TF it did not get, in time.
  int stalled() const { return stalled_; }

private:
  std::shared_ptr<zek_sim::ObstacleCloudSource> source_;
  std::chrono::nanoseconds period_;
  std::atomic<bool> running_{ true };
  std::atomic<int> sent_{ 0 };
  std::atomic<int> stalled_{ 0 };
  std::thread thread_;
};

/// A block of points 5 cm across around `centre`, given in `frame`.
sensor_msgs::msg::PointCloud2 blockCloud(const Eigen::Vector3d& centre, const std::string& frame)
{
  std::vector<Eigen::Vector3f> points;
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j)
      for (int k = -2; k <= 2; ++k)
        points.emplace_back((centre + 0.0125 * Eigen::Vector3d(i, j, k)).cast<float>());
  return zek_sim::makePointCloud(points, frame);
}

/// A transform of `child` in base_link, stamped `stamp`.
geometry_msgs::msg::TransformStamped mountTransform(const Eigen::Isometry3d& pose, const std::string& child,
                                                    const rclcpp::Time& stamp)
{
  auto t = tf2::eigenToTransform(pose);
  t.header.frame_id = "base_link";
  t.header.stamp = stamp;
  t.child_frame_id = child;
  return t;
}

/// The octomaps the node publishes, one per cloud it takes, in the order it
/// takes them: for each, which of the places it was given shows an occupied
/// cell (-1: none, -2: more than one).
class PublishedMaps
{
public:
  PublishedMaps(const rclcpp::Node::SharedPtr& node, const std::vector<Eigen::Vector3d>& places)
  {
    subscription_ = node->create_subscription<octomap_msgs::msg::Octomap>(
        "/zek/octomap", rclcpp::QoS(1000), [seen = seen_, places](octomap_msgs::msg::Octomap::SharedPtr msg) {
          std::unique_ptr<octomap::AbstractOcTree> tree(octomap_msgs::msgToMap(*msg));
          const auto* octree = dynamic_cast<const octomap::OcTree*>(tree.get());
          int shown = -1;
          for (std::size_t i = 0; octree && i < places.size(); ++i)
            if (octreeHolds(*octree, Eigen::Isometry3d::Identity(), places[i], 0.03))
              shown = shown == -1 ? static_cast<int>(i) : -2;
          std::lock_guard<std::mutex> lock(seen->mutex);
          seen->shown.push_back(shown);
        });
  }
  std::vector<int> shown() const
  {
    std::lock_guard<std::mutex> lock(seen_->mutex);
    return seen_->shown;
  }

private:
  struct Seen
  {
    std::mutex mutex;
    std::vector<int> shown;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  rclcpp::Subscription<octomap_msgs::msg::Octomap>::SharedPtr subscription_;
};

/// The stamps at which the node looked a frame up in base_link (a process
/// hook on TF lookups, cleared when this ends); `also` (when given) runs in
/// each such lookup, after it is noted, on the node's thread.
class FrameLookups
{
public:
  explicit FrameLookups(const std::string& frame,
                        std::function<void(const tf2::BufferCore&, const tf2::TimePoint&)> also = nullptr)
  {
    tf2::BufferCore::_setLookupHook([seen = seen_, frame, also](const tf2::BufferCore& buffer,
                                                                const std::string& target, const std::string& source,
                                                                const tf2::TimePoint& time) {
      if (target != "base_link" || source != frame)
        return;
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->times.push_back(nanoseconds(time));
        seen->changed.notify_all();
      }
      if (also)
        also(buffer, time);
    });
  }
  ~FrameLookups() { tf2::BufferCore::_setLookupHook(nullptr); }
  FrameLookups(const FrameLookups&) = delete;
  FrameLookups& operator=(const FrameLookups&) = delete;

  /// Whether the node looked the frame up at `stamp` within `limit`.
  bool waitFor(const rclcpp::Time& stamp, std::chrono::seconds limit = 60s)
  {
    std::unique_lock<std::mutex> lock(seen_->mutex);
    return seen_->changed.wait_for(lock, limit, [&] {
      return std::find(seen_->times.begin(), seen_->times.end(), stamp.nanoseconds()) != seen_->times.end();
    });
  }

private:
  struct Seen
  {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> times;  // 0: TF's newest
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

/// Clears the process's TF lookup hook when the scope ends.
struct LookupHookGuard
{
  ~LookupHookGuard() { tf2::BufferCore::_setLookupHook(nullptr); }
};

/// Holds the node's first lookup of a frame in base_link (with
/// `stamped_only`, its first at a cloud's stamp, not at TF's newest) until
/// release(), or until this ends: released before the hook goes, on every
/// way out of a test. Notes the lookups as FrameLookups does.
class HeldFirstLookup
{
public:
  HeldFirstLookup(const std::string& frame, bool stamped_only)
    : lookups_(frame, [hold = hold_, stamped_only](const tf2::BufferCore&, const tf2::TimePoint& time) {
      std::unique_lock<std::mutex> lock(hold->mutex);
      if ((stamped_only && time == tf2::TimePointZero) || hold->holding)
        return;
      hold->holding = true;
      hold->changed.notify_all();
      hold->changed.wait_for(lock, 120s, [&] { return hold->released; });
    })
  {
  }
  ~HeldFirstLookup() { release(); }
  HeldFirstLookup(const HeldFirstLookup&) = delete;
  HeldFirstLookup& operator=(const HeldFirstLookup&) = delete;

  /// Whether the node is held in that lookup within `limit`.
  bool waitHolding(std::chrono::seconds limit = 60s)
  {
    std::unique_lock<std::mutex> lock(hold_->mutex);
    return hold_->changed.wait_for(lock, limit, [&] { return hold_->holding; });
  }
  void release()
  {
    std::lock_guard<std::mutex> lock(hold_->mutex);
    hold_->released = true;
    hold_->changed.notify_all();
  }
  /// FrameLookups::waitFor.
  bool waitFor(const rclcpp::Time& stamp, std::chrono::seconds limit = 60s) { return lookups_.waitFor(stamp, limit); }

private:
  struct Hold
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
  };
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();  // before the hook that uses it
  FrameLookups lookups_;
};

const std::vector<Lag> kLags = {
  { "move_group answering after 2.5 s", [](move_group::MoveGroupNode& mg) { mg.scriptSceneUpdates(0, 2500ms); },
    2500ms },
  { "move_group answering after 10 s", [](move_group::MoveGroupNode& mg) { mg.scriptSceneUpdates(0, 10000ms); },
    5000ms },
  { "move_group silent", [](move_group::MoveGroupNode& mg) { mg.scriptUnansweredSceneUpdates(-1); }, 5000ms },
};
}  // namespace

class SceneInputs : public ::testing::Test
{
protected:
  void TearDown() override { stop(); }

  /// The peers, move_group scripted by `before_start` (when given) before
  /// the node starts with `parameters` on top of the defaults.
  void start(const std::vector<rclcpp::Parameter>& parameters = {},
             const std::function<void(move_group::MoveGroupNode&)>& before_start = nullptr)
  {
    peers_ = std::make_unique<work_cell::ArmPeers>("scene_inputs_client", kStart, "/test", 4, false);
    world_ = std::make_shared<zek_sim::SimulatedWorld>();
    // Planning refuses until the scene holds an octomap: a crate out of reach.
    world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(-2.0, -2.0, 0.1)), 0.2, 0.2, 0.2);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 0.0;  // one cloud, when the test sends it
    cloud_ = std::make_shared<zek_sim::ObstacleCloudSource>(world_, cloud);
    zek_sim::DepthCamera::Options camera;
    camera.rate_hz = 0.0;
    camera_ = std::make_shared<zek_sim::DepthCamera>(peers_->robot->arm(), world_, camera);
    peers_->executor->add_node(cloud_);
    peers_->executor->add_node(camera_);
    peers_->spin();
    if (before_start)
      before_start(*peers_->move_group);

    auto overrides = peers_->params;
    overrides.emplace_back("movj_with_obstacle.wait_server_timeout_sec", 5.0);
    overrides.emplace_back("movj_with_obstacle.result_timeout_sec", 60.0);
    overrides.emplace_back("ee_tool_id_map.tool_1", "gripper");
    overrides.emplace_back("ee_tools.gripper.stl_path", "package://nimbulon_zek/meshes/tool_default/gripper.stl");
    overrides.emplace_back("ee_tool_id_map.tool_2", "brush");
    overrides.emplace_back("ee_tools.brush.stl_path", "package://nimbulon_zek/meshes/tool_default/brush.stl");
    for (const auto& p : work_cell::generousPlanningTimeouts())
      overrides.push_back(p);
    overrides.insert(overrides.end(), parameters.begin(), parameters.end());
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master_->_initialize();
    master_->run();
    movej_ = rclcpp_action::create_client<MoveJ>(peers_->client, "/zek/movj_with_obstacle_action");
    ASSERT_TRUE(movej_->wait_for_action_server(20s));
    // the octomap planning needs
    cloud_->publishOnce();
    ASSERT_GE(secondsUntil([&] { return localScene()->getWorld()->hasObject("octomap"); }), 0.0);
  }

  void stop()
  {
    movej_.reset();
    if (master_)
      master_->teardown();
    master_.reset();
    peers_.reset();
    cloud_.reset();
    camera_.reset();
    world_.reset();
  }

  /// move_group answers scene updates at once again, held ones too.
  void normalService()
  {
    peers_->move_group->scriptUnansweredSceneUpdates(0);
    peers_->move_group->scriptSceneUpdates(0);
  }

  planning_scene::PlanningScenePtr localScene() { return MoveGroupMasterTestAccess::scene(*master_); }

  /// The node's newest depth image is the one stamped `stamp`.
  bool nodeHoldsImage(const rclcpp::Time& stamp) const
  {
    const auto image = MoveGroupMasterTestAccess::latestDepthImage(*master_);
    return image && rclcpp::Time(image->header.stamp, RCL_ROS_TIME) == stamp;
  }

  /// Seconds until `done`, polled every few milliseconds; negative when it
  /// does not come within `limit` seconds.
  static double secondsUntil(const std::function<bool()>& done, double limit = 60.0)
  {
    const auto t0 = std::chrono::steady_clock::now();
    while (since(t0) < limit)
    {
      if (done())
        return since(t0);
      std::this_thread::sleep_for(2ms);
    }
    return -1.0;
  }

  bool mountTool(int index)
  {
    auto tool = std::make_shared<UpdateTool::Request>();
    tool->tool_index = index;
    const auto reply = peers_->call<UpdateTool>("/zek/update_plan_scene_end_effector", tool, 60s);
    return reply && reply->result == 0;
  }

  bool box(uint8_t operation, const std::string& id, const Eigen::Vector3d& at = Eigen::Vector3d::Zero())
  {
    auto r = std::make_shared<UpdateBox::Request>();
    r->operation = operation;
    r->id = id;
    r->frame_id = "base_link";
    r->shape = "box";
    r->dimensions = { 0.1, 0.1, 0.1 };
    r->x = at.x();
    r->y = at.y();
    r->z = at.z();
    const auto reply = peers_->call<UpdateBox>("/zek/update_collision_box", r, 60s);
    return reply && reply->success;
  }

  bool clear()
  {
    const auto reply =
        peers_->call<Trigger>("/zek/clear_collision_map", std::make_shared<Trigger::Request>(), 60s);
    return reply && reply->success;
  }

  Trigger::Response::SharedPtr updateCameraOctree()
  {
    return peers_->call<Trigger>("/zek/update_camera_octree", std::make_shared<Trigger::Request>(), 60s);
  }

  /// A new obstacle `id` around the tool at `q` shows in the next cloud
  /// (`show` sends it; by default the test's cloud source): seconds until
  /// the node's scene holds it (checked against `bound`), then (after
  /// `before_move`, when given) a joint move into it is refused and nothing
  /// goes to the arm.
  double newObstacleStopsAMoveInto(const std::vector<double>& q, const std::string& id,
                                   const std::function<void()>& show = nullptr, double bound = kCloudBoundSec,
                                   const std::function<void()>& before_move = nullptr)
  {
    const Eigen::Vector3d obstacle = placeObstacle(q, id);
    if (show)
      show();
    else
      cloud_->publishOnce();
    const double latency = secondsUntil([&] { return octomapHolds(*localScene(), "octomap", obstacle); }, bound);
    EXPECT_GE(latency, 0.0) << "the cloud did not reach the node's scene within " << bound << " s";
    if (before_move)
      before_move();
    motion_goals::expectMoveJRefusedInCollision(*movej_, peers_->robot->arm()->jointNames(), q,
                                                *peers_->robot->followJointTrajectory(),
                                                "the arm was moved into the new obstacle");
    return latency;
  }

  /// A new obstacle `id` around the tool at `q` (replacing the one of the
  /// case before), not yet in the node's map; its centre.
  Eigen::Vector3d placeObstacle(const std::vector<double>& q, const std::string& id)
  {
    const Eigen::Vector3d obstacle = onFlange(peers_->model(), q, kToolBody);
    world_->addBox(id, Eigen::Isometry3d(Eigen::Translation3d(obstacle)), 0.1, 0.1, 0.1);
    EXPECT_FALSE(octomapHolds(*localScene(), "octomap", obstacle)) << "the obstacle is in the map before its cloud";
    return obstacle;
  }

  /// A cloud source that publishes when asked: on the arm in its link
  /// `frame` (none: in the model frame, labelled `frame`), its clock `lead`
  /// seconds ahead, points `spacing` apart.
  std::shared_ptr<zek_sim::ObstacleCloudSource> source(const std::string& frame, bool on_arm, double lead = 0.0,
                                                       double spacing = 0.01)
  {
    zek_sim::ObstacleCloudSource::Options options;
    options.rate_hz = 0.0;
    options.frame = frame;
    options.clock_offset_sec = lead;
    options.spacing_m = spacing;
    if (on_arm)
      options.arm = peers_->robot->arm();
    return std::make_shared<zek_sim::ObstacleCloudSource>(world_, options);
  }

  std::unique_ptr<work_cell::ArmPeers> peers_;
  std::shared_ptr<zek_sim::SimulatedWorld> world_;
  std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_;
  std::shared_ptr<zek_sim::DepthCamera> camera_;
  std::shared_ptr<MoveGroupMaster> master_;
  rclcpp_action::Client<MoveJ>::SharedPtr movej_;
};

// Each operator call that waits for move_group, with move_group answering
// late or never: a cloud that comes 0.3 s into the call reaches the node's
// scene before any wait for move_group begun with the call could end
// (move_group's delay, or the node's own 5 s wait where move_group answers
// later or never), and a joint move into its obstacle is refused; so does a
// wrist-camera cloud stamped about 50 ms ahead of TF, which waits for TF to
// reach its stamp. The node holds that cloud until TF comes, up to its own
// bound; a lookup hook keeps the node's pass until TF reaches the stamp, so
// that TF starved on a loaded machine does not outlast that bound. A camera
// octree update asked then is answered within its own TF waits, while the
// call still waits.
TEST_F(SceneInputs, CloudsLandWhileCallsWaitForMoveGroup)
{
  // the image is taken while the call waits: its age must not be the answer
  start({ rclcpp::Parameter("camera_octree.depth_stale_sec", 30.0) });
  // stamped 40 ms ahead of the node's clock: TF's newest lags a little more
  const auto wrist = source("arm_camera_tool_link", true, 0.04);
  // The node's lookups of the wrist cloud's frame at its stamp go on once
  // TF reaches the stamp: the first finds TF behind (the cloud is held),
  // the node's next try places it.
  const auto wrist_stamp = std::make_shared<std::atomic<int64_t>>(0);
  LookupHookGuard unhook;
  tf2::BufferCore::_setLookupHook([wrist_stamp](const tf2::BufferCore& buffer, const std::string& target,
                                                const std::string& frame, const tf2::TimePoint& time) {
    if (target != "base_link" || frame != "arm_camera_tool_link" || time == tf2::TimePointZero ||
        nanoseconds(time) != wrist_stamp->load())
      return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!buffer.canTransform(target, frame, time, nullptr) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
  });
  struct Call
  {
    std::string name;
    std::function<bool()> before;  // the call's precondition, with move_group serving normally
    std::function<bool()> run;
    bool asks_move_group;  // waits for an apply_planning_scene answer
  };
  int box_count = 0;
  std::string box_to_remove;
  const std::vector<Call> calls = {
    { "tool change 1 to 2", [&] { return mountTool(1); }, [&] { return mountTool(2); }, true },
    { "box ADD", [] { return true; },
      [&] { return box(UpdateBox::Request::ADD, "far_" + std::to_string(box_count++), Eigen::Vector3d(-2.0, 1.0, 0.5)); },
      true },
    { "box REMOVE",
      [&] {
        box_to_remove = "far_" + std::to_string(box_count++);
        return box(UpdateBox::Request::ADD, box_to_remove, Eigen::Vector3d(-2.0, -1.0, 0.5));
      },
      [&] { return box(UpdateBox::Request::REMOVE, box_to_remove); }, true },
    { "clear", [] { return true; }, [&] { return clear(); }, false },
  };
  // How long a cloud may take where nothing holds it: a lost cloud, not a
  // slow one, fails this.
  constexpr double kLandSec = 60.0;
  double worst = 0.0;
  double tightest = 1e9;
  int row = 0;
  for (const auto& lag : kLags)
  {
    for (const auto& call : calls)
    {
      SCOPED_TRACE(lag.name + ", " + call.name);
      normalService();
      ASSERT_TRUE(call.before()) << "the case could not be set up";
      lag.script(*peers_->move_group);
      const size_t updates_before = peers_->move_group->sceneUpdatesReceived();
      const auto t0 = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point call_ended;
      auto running = std::async(std::launch::async, [&] {
        const bool answered = call.run();
        call_ended = std::chrono::steady_clock::now();
        return answered;
      });
      // Every wait for move_group the call begins (or the octomap sender
      // begins after it) starts no sooner than this: the call's start, or
      // the last look that found its request not yet in move_group.
      auto waits_from = t0;
      if (call.asks_move_group)
      {
        bool received = false;
        while (!received && since(t0) < 60.0)
        {
          const auto look = std::chrono::steady_clock::now();
          received = peers_->move_group->sceneUpdatesReceived() > updates_before;
          if (!received)
          {
            waits_from = look;
            std::this_thread::sleep_for(2ms);
          }
        }
        ASSERT_TRUE(received) << "the call's request never reached move_group";
      }
      // A cloud held behind such a wait lands no sooner than this.
      const auto released = waits_from + lag.holds;
      std::this_thread::sleep_until(t0 + 300ms);
      const bool call_waiting = running.wait_for(0s) != std::future_status::ready;
      // a goal of its own per case, away from the start and from the case
      // before (whose obstacle the map holds until this cloud lands); the
      // wrist cloud's obstacle behind the start, at one of two places
      std::future<std::chrono::steady_clock::time_point> held_landed;
      std::chrono::steady_clock::time_point shown;
      const double latency = newObstacleStopsAMoveInto(
          ready(0.25 * ((row % 2) * 6 + row / 2)), "new",
          [&] {
            cloud_->publishOnce();
            const Eigen::Vector3d held = placeObstacle(ready(row % 2 == 0 ? -2.0 : -2.5), "new_held");
            const rclcpp::Time stamp = wrist->makeCloud().header.stamp;
            wrist_stamp->store(stamp.nanoseconds());
            wrist->publishAt(stamp);
            held_landed = std::async(std::launch::async, [this, held] {
              if (secondsUntil([&] { return octomapHolds(*localScene(), "octomap", held); }, kLandSec) < 0.0)
                return std::chrono::steady_clock::time_point::max();
              return std::chrono::steady_clock::now();
            });
            shown = std::chrono::steady_clock::now();
          },
          kLandSec);
      const auto landed = shown + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(std::max(latency, 0.0)));
      const auto wrist_landed = held_landed.get();
      ASSERT_NE(wrist_landed, std::chrono::steady_clock::time_point::max())
          << "the wrist cloud ahead of TF never reached the node's scene";
      const double bound = std::chrono::duration<double>(released - shown).count();
      const double held_latency = std::chrono::duration<double>(wrist_landed - shown).count();
      if (latency >= 0.0)
      {
        EXPECT_LT(landed, released) << "the cloud reached the node's scene only after a wait for move_group could "
                                       "have ended ("
                                    << latency << " s, bound " << bound << " s)";
      }
      EXPECT_LT(wrist_landed, released) << "the wrist cloud ahead of TF reached the node's scene only after a wait "
                                           "for move_group could have ended ("
                                        << held_latency << " s, bound " << bound << " s)";
      worst = std::max({ worst, latency, held_latency });
      tightest = std::min(tightest, bound);
      // the camera's octree on demand, while the call waits
      const rclcpp::Time image = camera_->publishOnce();
      ASSERT_GE(secondsUntil([&] { return nodeHoldsImage(image); }), 0.0);
      const auto asked = std::chrono::steady_clock::now();
      const auto camera = updateCameraOctree();
      const auto answered = std::chrono::steady_clock::now();
      const double camera_took = since(asked);
      ASSERT_TRUE(camera) << "the camera octree update was not answered";
      EXPECT_TRUE(camera->success) << camera->message;
      std::printf("[ figures ] %s, %s (call %s when the cloud came): the cloud in the node's scene after %.3f s, "
                  "the wrist cloud ahead of TF after %.3f s (bound %.3f s); camera update answered in %.3f s\n",
                  lag.name.c_str(), call.name.c_str(), call_waiting ? "waiting" : "done", latency, held_latency,
                  bound, camera_took);
      running.wait();
      // An update that waited behind the call would be answered after it.
      // Its own waits (three TF lookups of tf_timeout_sec) are far shorter
      // than 3 s: a call that went on that long after the ask ended later.
      if (call_ended - asked > 3s)
      {
        EXPECT_LT(answered, call_ended) << "the camera update waited for the call to end (" << camera_took << " s)";
      }
      ++row;
    }
  }
  normalService();
  std::printf("[ figures ] slowest cloud while a call waited for move_group: %.3f s (tightest bound %.3f s)\n", worst,
              tightest);
}

// move_group slow or silent since before the node started, with a static
// object configured: the object's retries wait for move_group, and a cloud
// still reaches the node's scene within the bound.
TEST_F(SceneInputs, CloudsLandWhileAStaticObjectWaitsForMoveGroup)
{
  const std::vector<Lag> lags = { kLags[1], kLags[2] };
  for (const auto& lag : lags)
  {
    SCOPED_TRACE(lag.name + " since before start-up");
    start({ rclcpp::Parameter("static_collision_object_ids", std::vector<std::string>{ "post" }),
            rclcpp::Parameter("static_collision_objects.post.frame_id", "base_link"),
            rclcpp::Parameter("static_collision_objects.post.shape", "box"),
            rclcpp::Parameter("static_collision_objects.post.dimensions", std::vector<double>{ 0.1, 0.1, 0.1 }),
            rclcpp::Parameter("static_collision_objects.post.pose.x", -2.0),
            rclcpp::Parameter("static_collision_objects.post.pose.y", 2.0),
            rclcpp::Parameter("static_collision_objects.post.pose.z", 0.5) },
          lag.script);
    // the start-up's own try and at least one retry went to move_group
    const size_t updates = peers_->move_group->sceneUpdatesReceived();
    ASSERT_GE(secondsUntil([&] { return peers_->move_group->sceneUpdatesReceived() >= updates + 1; }), 0.0)
        << "the static object is not retried";
    std::this_thread::sleep_for(300ms);
    const double latency = newObstacleStopsAMoveInto(ready(0.45), "new");
    std::printf("[ figures ] %s since before start-up, static object retried: the cloud in the node's scene after "
                "%.3f s (bound %.1f s)\n",
                lag.name.c_str(), latency, kCloudBoundSec);
    normalService();
    stop();
  }
}

// A camera whose clock runs 2 s ahead: its image is refused however long it
// waited before its callback ran, behind an operator's box call or behind an
// on-demand update of the camera octree that waits for TF.
TEST_F(SceneInputs, ACameraAheadIsRefusedWhateverHeldItsImage)
{
  // A stale image would be refused for its age: the lead must be the reason.
  start({ rclcpp::Parameter("camera_octree.depth_stale_sec", 30.0),
          rclcpp::Parameter("camera_octree.tf_timeout_sec", 3.0) });
  struct Holder
  {
    std::string name;
    std::function<void()> before;  // the case's set-up
    std::function<void()> run;     // what the image waits behind (when it shares a group)
    std::function<void()> after;
  };
  const std::vector<Holder> holders = {
    { "behind a box ADD while move_group answers after 10 s", [] {},
      [&] {
        kLags[1].script(*peers_->move_group);
        box(UpdateBox::Request::ADD, "held", Eigen::Vector3d(-2.0, 1.0, 0.5));
      },
      [&] { normalService(); } },
    { "behind an on-demand update that waits 3 s for TF",
      // TF stops at the last joint state: the update waits for TF to reach
      // its image's stamp
      [&] { peers_->robot->jointStates()->freeze(); },
      [&] { updateCameraOctree(); },
      [&] { peers_->robot->jointStates()->thaw(); } },
  };
  for (const auto& holder : holders)
  {
    SCOPED_TRACE(holder.name);
    camera_->setClockOffset(0.0);
    holder.before();
    // an image in step, for an on-demand update to take
    const rclcpp::Time in_step = camera_->publishOnce();
    ASSERT_GE(secondsUntil([&] { return nodeHoldsImage(in_step); }), 0.0);
    const auto t0 = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, holder.run);
    std::this_thread::sleep_until(t0 + 300ms);
    camera_->setClockOffset(2.0);
    const rclcpp::Time ahead = camera_->publishOnce();
    camera_->setClockOffset(0.0);
    running.wait();
    holder.after();
    ASSERT_GE(secondsUntil([&] { return nodeHoldsImage(ahead); }), 0.0)
        << "the image never reached the node";
    // past its stamp, TF can place it: only its lead on arrival refuses it
    ASSERT_GE(secondsUntil([&] { return master_->now() > ahead + rclcpp::Duration(100ms); }), 0.0);
    const auto answer = updateCameraOctree();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success) << answer->message;
    EXPECT_NE(answer->message.find("stamped ahead"), std::string::npos) << answer->message;
    std::printf("[ figures ] camera 2 s ahead, image %s: %s\n", holder.name.c_str(), answer->message.c_str());
  }
}

// Streams whose clouds wait for TF: sources on the arm whose clocks run
// ahead, inside the stamp tolerance (45 ms, inside the default's 50 ms; and
// 250 ms, with the tolerance raised to 300 ms for a source known to run
// ahead), at two rates each, and an arm whose TF comes from a 10 Hz
// joint-state driver with clouds at 40 Hz. TF is paced by the stream
// (StreamPace), the same way every run however loaded the machine: TF's
// newest transform never reaches the newest cloud the node holds (each cloud
// leads it by its lead and 10 ms, the driver's reading older than the cloud,
// and with the 10 Hz driver by up to its period more). The new obstacle
// lands while the stream goes on (each cloud is placed once TF reaches its
// stamp, whatever came after it), and a joint move into it is refused; a
// node whose newer clouds restarted the older ones' wait never places one.
TEST_F(SceneInputs, CloudStreamsLandWhileTheyStream)
{
  constexpr double kTolerance = 0.3;
  start({ rclcpp::Parameter("scene_source.stamp_ahead_tolerance_sec", kTolerance) });
  log_capture::install("p_p");
  struct Row
  {
    std::string name;
    std::string frame;
    double rate_hz;
    double lead_sec;
    double driver_hz;  // 0: TF after every cloud
  };
  const std::vector<Row> rows = {
    { "link6, source clock 45 ms ahead, 30 Hz", "link6", 30.0, 0.045, 0.0 },
    { "wrist camera, source clock 45 ms ahead, 50 Hz", "arm_camera_tool_link", 50.0, 0.045, 0.0 },
    { "link6, source clock 250 ms ahead, 20 Hz", "link6", 20.0, 0.25, 0.0 },
    { "link6, source clock 250 ms ahead, 50 Hz", "link6", 50.0, 0.25, 0.0 },
    { "wrist camera, source clock 250 ms ahead, 20 Hz", "arm_camera_tool_link", 20.0, 0.25, 0.0 },
    { "wrist camera, source clock 250 ms ahead, 50 Hz", "arm_camera_tool_link", 50.0, 0.25, 0.0 },
    { "link6 in step, the arm's TF from a 10 Hz driver, clouds at 40 Hz", "link6", 40.0, 0.0, 10.0 },
    { "link6 250 ms ahead, the arm's TF from a 10 Hz driver, clouds at 40 Hz", "link6", 40.0, 0.25, 10.0 },
  };
  // A cloud waits for TF at most the tolerance plus the 0.5 s TF may lag
  // (0.8 s; a healthy pace reaches each within its lead and the driver's
  // period, 0.35 s at most), and one that leads TF by more is ignored at
  // once. A pace whose TF came within 0.2 s of that bound (the node's
  // retries of held clouds are late on a busy machine too), or reached the
  // node's TF too late for a cloud, did not set up the case: the row is run
  // again at a spare place, as long as one is left.
  const double excused_tf_wait = kTolerance + 0.5 - 0.2;
  std::vector<double> spare_yaws = { -0.35, -0.7, 2.8 };
  int row = 0;
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.name);
    double yaw = 0.35 * row;
    for (;;)
    {
      auto pace =
          std::make_unique<StreamPace>(*peers_->robot->jointStates(), r.frame, r.lead_sec, r.rate_hz, r.driver_hz);
      auto stream = std::make_unique<CloudStream>(source(r.frame, true), r.rate_hz, pace.get());
      std::this_thread::sleep_for(500ms);
      int sent = 0;
      double tf_wait = 0.0;
      // The stream goes on for as long as this waits: the obstacle must land
      // while it streams (the stream and its pace end before the joint move).
      // Placed once TF reaches their stamps, its clouds take their lead and a
      // cloud's period; the wait is far longer.
      const double latency = newObstacleStopsAMoveInto(ready(yaw), "new", [] {}, 10.0, [&] {
        sent = stream->sent();
        const int stalled = stream->stalled();
        stream.reset();
        tf_wait = pace->longestTfWait();
        pace.reset();
        EXPECT_EQ(stalled, 0) << "clouds the node never looked up, or whose TF it never got";
      });
      std::printf("[ figures ] %s: the new obstacle in the node's scene %.3f s after it appeared (%d clouds sent, "
                  "longest wait for TF %.3f s)\n",
                  r.name.c_str(), latency, sent, tf_wait);
      std::vector<std::string> ignored;
      for (const auto& [severity, line] : log_capture::take())
        if (severity == RCUTILS_LOG_SEVERITY_WARN &&
            line.rfind("[Collision Manager] Point cloud ignored: frame '" + r.frame + "'", 0) == 0)
          ignored.push_back(line);
      // Ignored at once for a lead over TF the pace never gives (each cloud
      // leads the sample sent before it by its spacing and lead, 0.52 s at
      // most): the node's TF had not yet received what the pace sent.
      const auto ignored_at_once = [&] {
        for (const auto& line : ignored)
        {
          const auto at = line.find("(stamp ");
          if (at == std::string::npos || std::stod(line.substr(at + 7)) <= kTolerance + 0.5)
            return false;
        }
        return !ignored.empty();
      };
      if (!ignored.empty() && (tf_wait >= excused_tf_wait || ignored_at_once()))
      {
        std::printf("[ figures ] %s: tried again (longest wait for TF %.3f s): %s\n", r.name.c_str(), tf_wait,
                    ignored.front().c_str());
        ASSERT_FALSE(spare_yaws.empty()) << "the stream's TF fell " << tf_wait << " s behind in every try";
        yaw = spare_yaws.back();
        spare_yaws.pop_back();
        continue;
      }
      EXPECT_TRUE(ignored.empty()) << "clouds of a stream TF places were given up (TF reached each within "
                                   << tf_wait << " s): " << ignored.front();
      break;
    }
    ++row;
  }
}

// A dense stream (300k points 1 cm apart, of a wall behind the robot, from
// a sensor on link6) whose clouds come faster than the node takes them: the
// node is held on the wrist camera's cloud (its TF lookup waits, on purpose)
// while five dense clouds arrive, the newest alone showing a new obstacle.
// Released, the node turns to the newest first: the four it overtook are
// skipped, never taken, the obstacle is in its scene, and a joint move into
// it is refused. A node that worked through the backlog would take the four
// older clouds first, half a second's work each.
TEST_F(SceneInputs, ADenseStreamIsTakenNewestFirst)
{
  start();
  LookupHookGuard unhook;
  world_->addBox("wall", Eigen::Isometry3d(Eigen::Translation3d(-3.0, 0.0, 1.0)), 0.01, 3.9, 3.9);
  const auto wrist = source("arm_camera_tool_link", true, 0.0, 0.05);
  const auto dense = source("link6", true, 0.0, 0.01);
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  struct Hold
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    int64_t newest = 0;           // the newest dense cloud's stamp
    std::vector<int64_t> looked;  // the dense clouds' stamps, as the node looks them up
  };
  const auto hold = std::make_shared<Hold>();
  const auto release = [hold] {
    std::lock_guard<std::mutex> lock(hold->mutex);
    hold->released = true;
    hold->changed.notify_all();
  };
  struct ReleaseAtEnd  // on every way out of the test
  {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{ release };
  tf2::BufferCore::_setLookupHook([hold](const tf2::BufferCore& buffer, const std::string& target,
                                         const std::string& frame, const tf2::TimePoint& time) {
    if (target != "base_link" || time == tf2::TimePointZero)
      return;
    std::unique_lock<std::mutex> lock(hold->mutex);
    if (frame == "link6")
      hold->looked.push_back(nanoseconds(time));
    if (frame != "arm_camera_tool_link" || hold->holding)
      return;
    hold->holding = true;
    hold->changed.notify_all();
    hold->changed.wait_for(lock, 120s, [&] { return hold->released; });
    const tf2::TimePoint newest{ std::chrono::nanoseconds(hold->newest) };
    lock.unlock();
    // TF reaches the newest dense cloud before the node goes on
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!buffer.canTransform(target, "link6", newest, nullptr) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
  });
  // The start's cloud is counted, and no pass over the clouds is under way
  // (the counts are not read while the node is held: its pass holds them).
  EXPECT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::cloudCounts(*master_).taken >= 1; }), 0.0);
  const auto counts_before = MoveGroupMasterTestAccess::cloudCounts(*master_);
  // Every cloud is made first (only the newest dense one shows the
  // obstacle) and stamped as it goes out: on a slow machine, making them
  // takes longer than TF keeps its history, and the held cloud's stamp must
  // stay in it.
  auto wrist_cloud = wrist->makeCloud();
  constexpr int kDense = 5;
  std::vector<sensor_msgs::msg::PointCloud2> clouds;
  for (int i = 0; i + 1 < kDense; ++i)
    clouds.push_back(dense->makeCloud());
  const auto goal = ready(0.5);
  const Eigen::Vector3d obstacle = placeObstacle(goal, "new");
  clouds.push_back(dense->makeCloud());
  ASSERT_GE(clouds.back().width, 300000u) << "the stream is not dense";
  wrist_cloud.header.stamp = wrist->now();
  publisher->publish(wrist_cloud);
  {
    std::unique_lock<std::mutex> lock(hold->mutex);
    ASSERT_TRUE(hold->changed.wait_for(lock, 20s, [&] { return hold->holding; })) << "the node was not held";
  }
  std::vector<int64_t> stamps;
  for (auto& c : clouds)
  {
    c.header.stamp = dense->now();
    stamps.push_back(rclcpp::Time(c.header.stamp, RCL_ROS_TIME).nanoseconds());
  }
  ASSERT_TRUE(std::adjacent_find(stamps.begin(), stamps.end(), std::greater_equal<int64_t>()) == stamps.end())
      << "the dense clouds' stamps do not rise";
  {
    std::lock_guard<std::mutex> lock(hold->mutex);
    hold->newest = stamps.back();
  }
  for (const auto& c : clouds)
    publisher->publish(c);
  release();
  const double latency = secondsUntil([&] { return octomapHolds(*localScene(), "octomap", obstacle); }, 60.0);
  ASSERT_GE(latency, 0.0) << "the newest cloud's obstacle never reached the node's scene";
  std::vector<int64_t> looked;
  {
    std::lock_guard<std::mutex> lock(hold->mutex);
    looked = hold->looked;
  }
  ASSERT_FALSE(looked.empty()) << "the node never looked a dense cloud up";
  EXPECT_EQ(looked.front(), stamps.back())
      << "the node turned to an older cloud first (dense cloud "
      << std::find(stamps.begin(), stamps.end(), looked.front()) - stamps.begin() + 1 << " of " << kDense << ")";
  // the wrist camera's cloud and the newest dense one
  EXPECT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::cloudCounts(*master_).taken >= counts_before.taken + 2; },
                         60.0),
            0.0)
      << "the clouds were not taken";
  const auto counts = MoveGroupMasterTestAccess::cloudCounts(*master_);
  EXPECT_EQ(counts.taken, counts_before.taken + 2) << "clouds the newest overtook were taken";
  EXPECT_EQ(counts.skipped, counts_before.skipped + kDense - 1) << "the clouds the newest overtook were not skipped";
  motion_goals::expectMoveJRefusedInCollision(*movej_, peers_->robot->arm()->jointNames(), goal,
                                              *peers_->robot->followJointTrajectory(),
                                              "the arm was moved into an obstacle the newest cloud showed");
  std::printf("[ figures ] dense stream (%u points per cloud), %d clouds behind a held one: the newest cloud's obstacle "
              "in the node's scene %.3f s after the release; clouds taken %llu, skipped %llu\n",
              clouds.back().width, kDense, latency, static_cast<unsigned long long>(counts.taken - counts_before.taken),
              static_cast<unsigned long long>(counts.skipped - counts_before.skipped));
}

// Clouds TF never places are reported while they stream, naming the frame
// and why: a frame TF does not know, and a wrist frame whose TF stopped (the
// joint-state driver frozen) so that the stamps lead TF more and more. The
// first warning comes once the first cloud's wait is over (1.5 s for an
// unknown frame, the stamp tolerance and 0.5 s ahead of TF), long before the
// stream ends; then at most one every 5 s, with the count.
TEST_F(SceneInputs, CloudsTfNeverPlacesAreReportedWhileTheyStream)
{
  start();
  log_capture::install("p_p");
  struct Row
  {
    std::string name;
    std::string frame;
    bool on_arm;
    bool freeze_tf;
    std::string why;
  };
  const std::vector<Row> rows = {
    { "a frame TF does not know", "no_such_frame", false, false, "TF does not know it" },
    { "the wrist camera with its TF stopped", "arm_camera_tool_link", true, true, "ahead of the newest transform" },
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.name);
    if (r.freeze_tf)
      peers_->robot->jointStates()->freeze();
    const std::string prefix = "[Collision Manager] Point cloud ignored: frame '" + r.frame + "'";
    log_capture::take();
    const auto started = std::chrono::steady_clock::now();
    double first = -1.0;
    std::vector<std::string> warnings;
    {
      CloudStream stream(source(r.frame, r.on_arm), 20.0);
      const double stream_sec = 12.0;
      while (since(started) < stream_sec)
      {
        for (const auto& [severity, line] : log_capture::take())
          if (severity == RCUTILS_LOG_SEVERITY_WARN && line.rfind(prefix, 0) == 0)
          {
            if (warnings.empty())
              first = since(started);
            warnings.push_back(line);
          }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (r.freeze_tf)
      peers_->robot->jointStates()->thaw();
    ASSERT_FALSE(warnings.empty()) << "no warning while the stream went on";
    EXPECT_NE(warnings.front().find(r.why), std::string::npos) << warnings.front();
    EXPECT_LE(warnings.size(), 1u + 12u / 5u + 1u) << "the warnings were not throttled";
    std::printf("[ figures ] %s: first warning %.3f s after the stream began, %zu warnings in 12 s: %s\n",
                r.name.c_str(), first, warnings.size(), warnings.front().c_str());
  }
}

// A TF sample arrives, on purpose, right after the node's first lookup of a
// cloud's frame (a hook of the TF buffer waits until the sample is in): the
// cloud is placed all the same, whether the sample brings a static frame TF
// did not know, or the wrist's transform at the cloud's stamp while TF was
// behind it.
TEST_F(SceneInputs, ACloudIsPlacedWhenTfMovesBetweenTwoLookups)
{
  start();
  LookupHookGuard unhook;
  auto statics = std::make_shared<tf2_ros::StaticTransformBroadcaster>(peers_->client);
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  struct Row
  {
    std::string name;
    std::string frame;
    std::function<void()> before;                  // TF behind the cloud
    std::function<void()> sample;                  // the sample that arrives
    std::function<rclcpp::Time()> stamp;           // the cloud's stamp
  };
  const Eigen::Isometry3d mount = Eigen::Isometry3d(Eigen::Translation3d(-0.6, 0.6, 0.3)) *
                                  Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
  const std::vector<Row> rows = {
    { "a static frame TF learns", "late_mount", [] {},
      [&] {
        auto t = tf2::eigenToTransform(mount);
        t.header.frame_id = "base_link";
        t.child_frame_id = "late_mount";
        statics->sendTransform(t);
      },
      [&] { return master_->now(); } },
    { "the wrist camera's transform at the stamp", "arm_camera_tool_link",
      [&] {
        peers_->robot->jointStates()->freeze();
        std::this_thread::sleep_for(200ms);
      },
      [&] { peers_->robot->jointStates()->thaw(); },
      // behind the node's clock, ahead of TF's newest (frozen 0.2 s ago)
      [&] { return master_->now() - rclcpp::Duration(50ms); } },
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.name);
    r.before();
    // a block of points 5 cm across, in the frame
    Eigen::Isometry3d frame_pose = mount;
    if (r.frame != "late_mount")
    {
      moveit::core::RobotState arm(peers_->model());
      arm.setToDefaultValues();
      arm.setJointGroupPositions("xm_group", peers_->robot->arm()->positions());
      arm.update();
      frame_pose = arm.getGlobalLinkTransform(r.frame);
    }
    const Eigen::Vector3d centre_in_frame(0.0, 0.0, 0.3);
    std::vector<Eigen::Vector3f> points;
    for (int i = -2; i <= 2; ++i)
      for (int j = -2; j <= 2; ++j)
        for (int k = -2; k <= 2; ++k)
          points.emplace_back((centre_in_frame + 0.0125 * Eigen::Vector3d(i, j, k)).cast<float>());
    auto cloud = zek_sim::makePointCloud(points, r.frame);
    const rclcpp::Time stamp = r.stamp();
    cloud.header.stamp = stamp;
    const Eigen::Vector3d centre = frame_pose * centre_in_frame;
    std::atomic<bool> fired{ false };
    tf2::BufferCore::_setLookupHook([&](const tf2::BufferCore& buffer, const std::string& target,
                                        const std::string& frame, const tf2::TimePoint&) {
      if (target != "base_link" || frame != r.frame || fired.exchange(true))
        return;
      r.sample();
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!buffer.canTransform(target, frame, tf2_ros::fromMsg(stamp), nullptr) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    });
    publisher->publish(cloud);
    ASSERT_GE(secondsUntil([&] { return fired.load(); }, 20.0), 0.0) << "the node never looked the frame up";
    EXPECT_GE(secondsUntil([&] { return octomapHolds(*localScene(), "octomap", centre); }, 20.0), 0.0)
        << "the cloud was lost when TF moved between the node's lookups";
    tf2::BufferCore::_setLookupHook(nullptr);
  }
}

// A source whose clock runs ahead, its cloud arriving while the node works
// on a five-million-point cloud: refused as stamped ahead however long it
// waited, as the camera's image is, and never placed once TF passes its
// stamp. The lead is 2 s, or half the big cloud's work where that is
// shorter (the wait must outlast the lead for the case to show anything).
// The verdict is read once the node has dealt with the cloud (its counts
// hold it), however long the big cloud's work took.
TEST_F(SceneInputs, ACloudAheadIsRefusedWhateverHeldIt)
{
  start();
  log_capture::install("p_p");
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  // the faces of a 0.4 m box out of the arm's reach
  const auto big = box_face_cloud::make(5'000'000, Eigen::Vector3f(-2.0f, 2.0f, 0.3f), "base_link");
  // The big cloud's work: a second or two on a quiet machine, half a minute
  // under a sanitizer on a loaded one.
  constexpr double kBigCloudSec = 600.0;
  // The clouds the node has dealt with: taken, skipped or ignored. The
  // start's cloud is counted once taken, a moment after it is in the scene.
  const auto dealt = [this] {
    const auto c = MoveGroupMasterTestAccess::cloudCounts(*master_);
    return c.taken + c.ignored + c.skipped;
  };
  ASSERT_GE(secondsUntil([&] { return dealt() >= 1; }), 0.0) << "the start's cloud was not counted";
  const auto dealt_at_start = dealt();
  // the big cloud's work alone
  auto before = MoveGroupMasterTestAccess::pointCloudOctree(*master_);
  auto t0 = std::chrono::steady_clock::now();
  publisher->publish(*big);
  ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::pointCloudOctree(*master_) != before; }, kBigCloudSec),
            0.0);
  const double work = since(t0);
  const double lead = std::min(2.0, work / 2);
  ASSERT_GT(lead, 0.05 + 0.05) << "the big cloud's work is too short to hold a cloud past its lead";

  const auto ahead = source("arm_camera_tool_link", true, lead);
  const Eigen::Vector3d obstacle = placeObstacle(ready(0.5), "new");
  before = MoveGroupMasterTestAccess::pointCloudOctree(*master_);
  publisher->publish(*big);
  // the node is at work on the big cloud when the source's cloud comes
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.2, work / 4)));
  const rclcpp::Time stamp = ahead->makeCloud().header.stamp;
  ahead->publishOnce();
  ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::pointCloudOctree(*master_) != before; }, kBigCloudSec),
            0.0);
  // past its stamp, TF could place it: only its lead on arrival refuses it
  ASSERT_GE(secondsUntil([&] { return master_->now() > stamp + rclcpp::Duration(500ms); }), 0.0);
  // The node has dealt with all three: the big clouds taken, the source's
  // refused (or, wrongly, placed once TF passed its stamp).
  ASSERT_GE(secondsUntil([&] { return dealt() >= dealt_at_start + 3; }, kBigCloudSec), 0.0)
      << "the node never dealt with the source's cloud";
  EXPECT_FALSE(octomapHolds(*localScene(), "octomap", obstacle)) << "a cloud stamped ahead was placed";
  EXPECT_GE(log_capture::takeMatching("[Collision Manager] Point cloud ignored: stamped ", RCUTILS_LOG_SEVERITY_WARN),
            1u);
  std::printf("[ figures ] source %.2f s ahead behind a five-million-point cloud (%.2f s of work): refused\n", lead,
              work);
}

// Ten clouds of a sensor on a mount whose TF (a dynamic broadcaster) trails
// them come one by one, each looked up once: the node holds eight of them
// at once (the newest pushing out the one before it). Then TF reaches them
// all. The node takes the newest and skips the older ones for good: the
// maps it publishes, one per cloud it takes, show the clouds in rising stamp
// order, and the next cloud it takes (one in the map frame, sent once the
// newest held one is in) follows the newest directly. A node that kept the
// older clouds once the newest was placed would take them next, its map
// going back in time (an obstacle that just appeared flickering out). The
// clouds pushed out were made up for by the newest: a cloud of the frame
// given up afterwards (stamped before TF's history of the frame) is
// reported alone, not counted with them.
TEST_F(SceneInputs, HeldCloudsAreTakenInRisingStampOrder)
{
  log_capture::install("p_p");
  // A held cloud waits up to the tolerance and 0.5 s: the ten are held
  // together however loaded the machine.
  start({ rclcpp::Parameter("scene_source.stamp_ahead_tolerance_sec", 30.0) });
  const std::string frame = "trailing_mount";
  const Eigen::Isometry3d mount = Eigen::Isometry3d(Eigen::Translation3d(-0.6, 0.6, 0.3)) *
                                  Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
  constexpr int kHeld = 10;
  // 0: a first cloud, which makes the frame known; 1 to 10: the held ones;
  // 11: the map-frame cloud after them
  std::vector<Eigen::Vector3d> in_mount;
  std::vector<Eigen::Vector3d> places;
  for (int i = 0; i <= kHeld; ++i)
  {
    in_mount.emplace_back(0.0, 0.0, 0.3 + 0.1 * i);
    places.push_back(mount * in_mount.back());
  }
  places.emplace_back(0.6, 0.6, 0.3);
  PublishedMaps maps(peers_->client, places);
  const auto taken = [&](int place) {
    const auto shown = maps.shown();
    return std::find(shown.begin(), shown.end(), place) != shown.end();
  };
  FrameLookups lookups(frame);
  auto tf = std::make_shared<tf2_ros::TransformBroadcaster>(peers_->client);
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  const rclcpp::Time t0 = master_->now() - rclcpp::Duration(2s);
  tf->sendTransform(mountTransform(mount, frame, t0));
  auto first = blockCloud(in_mount[0], frame);
  first.header.stamp = t0;
  publisher->publish(first);
  ASSERT_GE(secondsUntil([&] { return taken(0); }), 0.0) << "the first cloud was not taken";
  ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::cloudCounts(*master_).taken >= 2; }), 0.0);
  const auto counts_before = MoveGroupMasterTestAccess::cloudCounts(*master_);
  // each ahead of TF's newest: held once the node has looked it up
  for (int i = 1; i <= kHeld; ++i)
  {
    auto cloud = blockCloud(in_mount[i], frame);
    const rclcpp::Time stamp = t0 + rclcpp::Duration::from_seconds(0.1 * i);
    cloud.header.stamp = stamp;
    publisher->publish(cloud);
    ASSERT_TRUE(lookups.waitFor(stamp)) << "the node never looked held cloud " << i << " up";
  }
  tf->sendTransform(mountTransform(mount, frame, t0 + rclcpp::Duration(2s)));
  ASSERT_GE(secondsUntil([&] { return taken(kHeld); }), 0.0) << "the newest held cloud was not taken";
  auto next = blockCloud(places.back(), "base_link");
  next.header.stamp = master_->now();
  publisher->publish(next);
  ASSERT_GE(secondsUntil([&] { return taken(kHeld + 1); }), 0.0) << "the map-frame cloud was not taken";
  // From the first cloud on (the start's map may come in before it). TF
  // reaching the clouds while a pass tries them one by one may let an older
  // held cloud be taken just before the newest: in stamp order still.
  const auto shown = maps.shown();
  const std::vector<int> taken_in_order(std::find(shown.begin(), shown.end(), 0), shown.end());
  EXPECT_TRUE(std::adjacent_find(taken_in_order.begin(), taken_in_order.end(), std::greater_equal<int>()) ==
                  taken_in_order.end() &&
              taken_in_order.size() >= 3 && taken_in_order[taken_in_order.size() - 2] == kHeld &&
              std::count(taken_in_order.begin(), taken_in_order.end(), -1) == 0)
      << "the clouds taken (0: the first, 1 to 10: the held ones in stamp order, 11: the map-frame one) went back in "
         "time: "
      << ::testing::PrintToString(taken_in_order);
  ASSERT_GE(secondsUntil([&] {
              return MoveGroupMasterTestAccess::cloudCounts(*master_).taken >=
                     counts_before.taken + taken_in_order.size() - 1;
            }),
            0.0);
  const auto counts = MoveGroupMasterTestAccess::cloudCounts(*master_);
  // each held cloud taken or skipped once, and the map-frame one taken
  EXPECT_EQ(counts.taken - counts_before.taken + counts.skipped - counts_before.skipped,
            static_cast<std::uint64_t>(kHeld + 1))
      << "older held clouds were taken after a newer one, or not skipped";
  EXPECT_EQ(counts.ignored, counts_before.ignored) << "a held cloud was given up";
  const std::string prefix = "[Collision Manager] Point cloud ignored: frame '" + frame + "'";
  EXPECT_EQ(log_capture::takeMatching(prefix, RCUTILS_LOG_SEVERITY_WARN), 0u);
  auto behind = blockCloud(in_mount[0], frame);
  behind.header.stamp = t0 - rclcpp::Duration(1s);
  publisher->publish(behind);
  std::vector<std::string> warnings;
  ASSERT_GE(secondsUntil([&] {
              for (const auto& [severity, line] : log_capture::take())
                if (severity == RCUTILS_LOG_SEVERITY_WARN && line.rfind(prefix, 0) == 0)
                  warnings.push_back(line);
              return !warnings.empty();
            }),
            0.0)
      << "the cloud stamped before TF's history of its frame was not reported";
  EXPECT_EQ(warnings.front().find("clouds of the frame ignored"), std::string::npos)
      << "clouds a newer one made up for were counted as dropped: " << warnings.front();
}

// A cloud stamped 2 s ahead of the node's clock (a source whose clock is out
// of step) comes right after an in-step cloud of the same frame, both while
// the node is held on a cloud of another frame (a TF lookup hook holds it)
// until its clock has passed the ahead cloud's stamp by 0.5 s: the pass
// after takes the two from the middleware's backlog at once. The ahead cloud
// is judged by its lead when it arrived, not dated by that pass (by when its
// stamp had passed and TF could place it): it is refused, and the in-step
// cloud is taken.
TEST_F(SceneInputs, ACloudFromTheBacklogIsJudgedByItsArrival)
{
  start();
  log_capture::install("p_p");
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  const auto gate = source("arm_camera_tool_link", true, 0.0, 0.05);
  const auto link6 = source("link6", true, 0.0, 0.05);
  HeldFirstLookup held("arm_camera_tool_link", false);
  const auto dealt = [this] {
    const auto c = MoveGroupMasterTestAccess::cloudCounts(*master_);
    return c.taken + c.ignored + c.skipped;
  };
  ASSERT_GE(secondsUntil([&] { return dealt() >= 1; }), 0.0) << "the start's cloud was not counted";
  const auto counts_before = MoveGroupMasterTestAccess::cloudCounts(*master_);
  auto gate_cloud = gate->makeCloud();
  auto in_step = link6->makeCloud();
  // only the ahead cloud shows it
  const Eigen::Vector3d obstacle = placeObstacle(ready(0.5), "new");
  auto ahead = link6->makeCloud();
  gate_cloud.header.stamp = gate->now();
  publisher->publish(gate_cloud);
  ASSERT_TRUE(held.waitHolding()) << "the node was not held";
  in_step.header.stamp = link6->now();
  publisher->publish(in_step);
  const rclcpp::Time ahead_stamp = link6->now() + rclcpp::Duration(2s);
  ahead.header.stamp = ahead_stamp;
  publisher->publish(ahead);
  ASSERT_GE(secondsUntil([&] { return master_->now() > ahead_stamp + rclcpp::Duration(500ms); }), 0.0);
  held.release();
  ASSERT_GE(secondsUntil([&] { return dealt() >= counts_before.taken + counts_before.ignored +
                                                     counts_before.skipped + 3; }),
            0.0)
      << "the node never dealt with the three clouds";
  EXPECT_FALSE(octomapHolds(*localScene(), "octomap", obstacle)) << "the cloud stamped 2 s ahead was placed";
  const auto counts = MoveGroupMasterTestAccess::cloudCounts(*master_);
  EXPECT_EQ(counts.taken, counts_before.taken + 2) << "the held cloud and the in-step one were not both taken";
  EXPECT_EQ(counts.ignored, counts_before.ignored + 1) << "the ahead cloud was not refused";
  EXPECT_GE(log_capture::takeMatching("[Collision Manager] Point cloud ignored: stamped ", RCUTILS_LOG_SEVERITY_WARN),
            1u);
}

// A cloud in a frame TF does not know yet, whose first transform (from a
// dynamic broadcaster) is stamped 0.3 s after the cloud: TF's history of
// the frame begins after the stamp, so no lookup at the stamp ever places
// the cloud. It lands where TF puts the frame, as a collision object in a
// frame TF learns late does. The transform is sent as the node's first
// look at the cloud ends (a TF lookup hook), so the cloud came before its
// frame however loaded the machine.
TEST_F(SceneInputs, ACloudOlderThanItsFramesFirstTransformLandsWhereTfPutsTheFrame)
{
  start();
  const std::string frame = "late_dynamic_mount";
  const Eigen::Isometry3d mount = Eigen::Isometry3d(Eigen::Translation3d(0.6, -0.6, 0.3)) *
                                  Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()));
  const Eigen::Vector3d in_mount(0.0, 0.0, 0.3);
  auto tf = std::make_shared<tf2_ros::TransformBroadcaster>(peers_->client);
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  const rclcpp::Time stamp = master_->now();
  const rclcpp::Time first_transform = stamp + rclcpp::Duration(300ms);
  std::atomic<bool> sent{ false };
  std::atomic<bool> in_tf{ false };
  FrameLookups lookups(frame, [&](const tf2::BufferCore& buffer, const tf2::TimePoint& time) {
    // the node's first lookup at the cloud's stamp, after the one of TF's newest
    if (time == tf2::TimePointZero || sent.exchange(true))
      return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (master_->now() < first_transform && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    tf->sendTransform(mountTransform(mount, frame, first_transform));
    while (!buffer.canTransform("base_link", frame, tf2::TimePointZero, nullptr) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    in_tf = buffer.canTransform("base_link", frame, tf2::TimePointZero, nullptr);
  });
  auto cloud = blockCloud(in_mount, frame);
  cloud.header.stamp = stamp;
  publisher->publish(cloud);
  ASSERT_GE(secondsUntil([&] { return sent.load(); }, 20.0), 0.0) << "the node never looked the frame up";
  ASSERT_GE(secondsUntil([&] { return in_tf.load(); }, 30.0), 0.0) << "the node's TF never got the frame";
  EXPECT_GE(secondsUntil([&] { return octomapHolds(*localScene(), "octomap", mount * in_mount); }, 30.0), 0.0)
      << "a cloud older than its frame's first transform was lost";
}

// The warning for a frame TF never knows counts every cloud of the frame
// the node dropped: three clouds queued in the middleware while the node is
// held on the frame's first cloud (a TF lookup hook holds it; the pass
// after takes the last two in at once, the newest overtaking the other),
// then thirty, each sent once the node has looked the one before up (it
// holds at most eight of a frame, the newest pushing out the one before
// it), and a last one sent 5 s after the last warning, so that its warning
// reports all that came before it. The counts the warnings give add up to
// every cloud sent in the frame, however the node's passes fell.
TEST_F(SceneInputs, TheWarningForAFrameTfNeverKnowsCountsEveryCloudDropped)
{
  start();
  log_capture::install("p_p");
  const std::string frame = "no_such_frame";
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  HeldFirstLookup lookups(frame, true);
  const auto dropped = [this] {
    const auto c = MoveGroupMasterTestAccess::cloudCounts(*master_);
    return c.ignored + c.skipped;
  };
  ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::cloudCounts(*master_).taken >= 1; }), 0.0);
  const auto dropped_before = dropped();
  const std::string prefix = "[Collision Manager] Point cloud ignored: frame '" + frame + "'";
  std::vector<std::string> warnings;
  auto last_warning = std::chrono::steady_clock::now();
  const auto collect = [&] {
    for (const auto& [severity, line] : log_capture::take())
      if (severity == RCUTILS_LOG_SEVERITY_WARN && line.rfind(prefix, 0) == 0)
      {
        warnings.push_back(line);
        last_warning = std::chrono::steady_clock::now();
      }
  };
  int sent = 0;
  const auto send = [&] {
    auto cloud = blockCloud(Eigen::Vector3d(0.0, 0.0, 0.3), frame);
    const rclcpp::Time stamp = master_->now();
    cloud.header.stamp = stamp;
    publisher->publish(cloud);
    ++sent;
    return stamp;
  };
  send();
  ASSERT_TRUE(lookups.waitHolding()) << "the node was not held";
  for (int i = 0; i < 3; ++i)
    send();
  lookups.release();
  for (int i = 0; i < 30; ++i)
  {
    ASSERT_TRUE(lookups.waitFor(send())) << "the node never looked cloud " << sent << " up";
    collect();
  }
  const int streamed = sent;
  ASSERT_GE(secondsUntil([&] {
              collect();
              return dropped() >= dropped_before + streamed;
            }, 120.0),
            0.0)
      << "the node did not drop every cloud of the frame";
  ASSERT_FALSE(warnings.empty()) << "no warning while the frame's clouds came";
  // The node's throttle runs from its last warning, logged before it was seen here.
  while (since(last_warning) < 5.5)
  {
    collect();
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t before_last = warnings.size();
  ASSERT_TRUE(lookups.waitFor(send())) << "the node never looked the last cloud up";
  ASSERT_GE(secondsUntil([&] {
              collect();
              return warnings.size() > before_last;
            }, 60.0),
            0.0)
      << "the last cloud given up was not reported";
  EXPECT_EQ(dropped(), dropped_before + sent);
  std::size_t counted = 0;
  const std::regex count(R"(; (\d+) clouds of the frame ignored in )");
  for (const auto& line : warnings)
  {
    std::smatch m;
    counted += std::regex_search(line, m, count) ? std::stoul(m[1]) : 1u;
  }
  EXPECT_EQ(counted, static_cast<std::size_t>(sent)) << "the warnings' counts do not add up to the clouds dropped; last: "
                                                     << warnings.back();
  std::printf("[ figures ] %d clouds of a frame TF never knows: %zu warnings, counting %zu; last: %s\n", sent,
              warnings.size(), counted, warnings.back().c_str());
}

// Clouds of two frames taking turns on the cloud topic (two sources on it)
// are warned about, naming both frames: each cloud replaces the node's
// cloud map, so what one shows is gone with the other's next cloud. A
// source that changes its frame once is not warned about.
TEST_F(SceneInputs, CloudsOfTwoFramesTakingTurnsOnTheTopicAreWarnedAbout)
{
  start();
  log_capture::install("p_p");
  auto statics = std::make_shared<tf2_ros::StaticTransformBroadcaster>(peers_->client);
  statics->sendTransform(
      mountTransform(Eigen::Isometry3d(Eigen::Translation3d(-0.6, 0.6, 0.3)), "second_mount", rclcpp::Time(0, 0)));
  auto publisher =
      peers_->client->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", rclcpp::QoS(10));
  const std::string prefix = "[Collision Manager] Point clouds of frames ";
  // each once the node has taken the one before
  const auto send = [&](const std::string& frame) {
    const auto taken = MoveGroupMasterTestAccess::cloudCounts(*master_).taken;
    auto cloud = blockCloud(Eigen::Vector3d(0.0, 0.0, 0.3), frame);
    cloud.header.stamp = master_->now();
    publisher->publish(cloud);
    return secondsUntil([&] { return MoveGroupMasterTestAccess::cloudCounts(*master_).taken > taken; }) >= 0.0;
  };
  ASSERT_GE(secondsUntil([&] { return MoveGroupMasterTestAccess::cloudCounts(*master_).taken >= 1; }), 0.0);
  // the start's cloud was in base_link: the source moves to the mount
  ASSERT_TRUE(send("second_mount"));
  ASSERT_TRUE(send("second_mount"));
  EXPECT_EQ(log_capture::takeMatching(prefix, RCUTILS_LOG_SEVERITY_WARN), 0u) << "a frame changed once was warned about";
  // a second source in base_link
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(send("base_link"));
  ASSERT_TRUE(send("second_mount"));
  ASSERT_TRUE(send("base_link"));
  const double turns_sec = since(t0);
  std::vector<std::string> warnings;
  for (const auto& [severity, line] : log_capture::take())
    if (severity == RCUTILS_LOG_SEVERITY_WARN && line.rfind(prefix, 0) == 0)
      warnings.push_back(line);
  ASSERT_GE(warnings.size(), 1u) << "the sources' turns were not warned about";
  EXPECT_LE(warnings.size(), 1u + static_cast<std::size_t>(turns_sec / 5.0)) << "the warning was not throttled";
  EXPECT_NE(warnings.front().find("'base_link' and 'second_mount'"), std::string::npos) << warnings.front();
  EXPECT_NE(warnings.front().find("/obstacle_pointcloud"), std::string::npos) << warnings.front();
}
