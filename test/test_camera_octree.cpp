// The camera's continuous path into the collision manager: depth frames of the
// simulated wrist camera become the camera octree, and with it the "octomap"
// object of both scenes, only once the camera has been steady over a whole
// window of TF samples, at most update_hz times a second and never from a
// stale frame; each kind of failure warns at most once per interval of its own.
#include <cmath>
#include <functional>
#include <future>
#include <optional>

#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <tf2_eigen/tf2_eigen.hpp>
#include <tf2_ros/buffer.h>
#include <tf2_ros/static_transform_broadcaster.h>
#include <tf2_ros/transform_listener.h>
#include <geometric_shapes/shapes.h>
#include <rclcpp_action/rclcpp_action.hpp>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "scene_environment.hpp"
#include "zek/move_group_master.hpp"

using namespace scene_test;

namespace
{
/// Warnings (or lines of `severity`) of the planning node that start with
/// `prefix`, taken out of the record.
std::size_t takeLines(const std::string& prefix, int severity = RCUTILS_LOG_SEVERITY_WARN)
{
  return log_capture::takeMatching(prefix, severity);
}

const std::vector<double> kLookingDown = { 0.0, 0.35, 1.2, 0.0, 1.5916, 0.0 };

const char* const kNoInfo =
    "[Collision Manager] No camera_info yet on '/camera_06/color/camera_info', cannot update camera octree";
const char* const kStale = "[Collision Manager] Depth frame stale (age=";
const char* const kBadIntrinsics = "[Collision Manager] Failed to build camera octree (bad intrinsics?)";
const char* const kAhead = "[Collision Manager] Depth frame stamped ";

/// Where the camera's optical axis meets the floor z = 0.
Eigen::Vector3d floorUnderAxis(const Eigen::Isometry3d& camera)
{
  const Eigen::Vector3d o = camera.translation();
  const Eigen::Vector3d d = camera.rotation().col(2);
  return o + d * (-o.z() / d.z());
}

bool occupiedNear(const octomap::OcTree& tree, const Eigen::Vector3d& p, double radius)
{
  for (auto it = tree.begin_leafs(); it != tree.end_leafs(); ++it)
  {
    const auto c = it.getCoordinate();
    if (tree.isNodeOccupied(*it) && (Eigen::Vector3d(c.x(), c.y(), c.z()) - p).norm() <= radius)
      return true;
  }
  return false;
}

/// A camera that saw only the floor z = 0 from `camera`: every occupied cell
/// lies on the floor, and the floor below the camera's axis is seen.
::testing::AssertionResult floorSeenFrom(const octomap::OcTree& tree, const Eigen::Isometry3d& camera)
{
  std::size_t occupied = 0;
  double worst = 0.0;
  for (auto it = tree.begin_leafs(); it != tree.end_leafs(); ++it)
  {
    if (!tree.isNodeOccupied(*it))
      continue;
    ++occupied;
    worst = std::max(worst, std::abs(static_cast<double>(it.getZ())) - 0.5 * it.getSize());
  }
  if (occupied < 50)
    return ::testing::AssertionFailure() << "only " << occupied << " occupied cells";
  if (worst > 0.01)
    return ::testing::AssertionFailure() << "the floor landed up to " << worst << " m off it";
  if (!occupiedNear(tree, floorUnderAxis(camera), 0.08))
    return ::testing::AssertionFailure() << "the floor below the camera's axis is missing";
  return ::testing::AssertionSuccess();
}
}  // namespace

class CameraOctreeTest : public ::testing::Test, public SceneEnvironment
{
protected:
  void SetUp() override
  {
    previous_handler_ = log_capture::install("p_p");
  }
  void TearDown() override
  {
    stop();
    rcutils_logging_set_output_handler(previous_handler_);
    log_capture::take();
  }

  void startContinuous(std::vector<rclcpp::Parameter> extra, double camera_rate_hz = 0.0)
  {
    extra.insert(extra.begin(), rclcpp::Parameter("camera_octree.enable_continuous", true));
    startCamera(extra, camera_rate_hz);
  }

  void startCamera(const std::vector<rclcpp::Parameter>& parameters, double camera_rate_hz = 0.0)
  {
    SceneOptions options;
    options.camera_rate_hz = camera_rate_hz;
    options.parameters = parameters;
    start(options);
    world_->setFloor(true, 0.0);
    header_sub_ = node_->create_subscription<std_msgs::msg::Header>(
        "/zek/camera_octree_updated", rclcpp::QoS(10).reliable(), [this](std_msgs::msg::Header::SharedPtr msg) {
          std::lock_guard<std::mutex> lock(headers_mutex_);
          headers_.push_back(*msg);
        });
    tf_buffer_ = std::make_unique<tf2_ros::Buffer>(node_->get_clock());
    tf_listener_ = std::make_unique<tf2_ros::TransformListener>(*tf_buffer_);
  }

  /// Sets the arm and waits until TF reports the camera where the arm put it
  /// (the manager's own listener hears the same messages), plus a margin.
  void moveArmAndWaitForTf(const std::vector<double>& positions)
  {
    robot_->arm()->setPositions(positions);
    const Eigen::Vector3d expected = camera_->cameraPose().translation();
    ASSERT_TRUE(eventually([&] {
      try
      {
        const auto tf = tf_buffer_->lookupTransform("base_link", "arm_camera_tool_link", tf2::TimePointZero);
        return (tf2::transformToEigen(tf).translation() - expected).norm() < 1e-4;
      }
      catch (const tf2::TransformException&)
      {
        return false;
      }
    })) << "TF never showed the camera at its new place";
    std::this_thread::sleep_for(300ms);
  }

  /// Waits until TF has reported the camera after `stamp` (so that a move
  /// from now on cannot enter TF's pose at that time).
  void waitForTfPast(const rclcpp::Time& stamp)
  {
    ASSERT_TRUE(eventually([&] {
      try
      {
        const auto tf = tf_buffer_->lookupTransform("base_link", "arm_camera_tool_link", tf2::TimePointZero);
        return rclcpp::Time(tf.header.stamp, RCL_ROS_TIME) > stamp;
      }
      catch (const tf2::TransformException&)
      {
        return false;
      }
    })) << "TF never reported the camera after the shot";
  }

  /// Plays the camera's timer: a frame every 100 ms until `done` holds, or
  /// false when it does not within `timeout`.
  bool streamUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      camera_->publishOnce();
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  /// One frame of the camera as it stands, `age_s` old, through the manager's
  /// image callback (as its subscription would deliver it).
  void feedFrame(double age_s = 0.0)
  {
    auto image = std::make_shared<sensor_msgs::msg::Image>(camera_->render(camera_->cameraPose()));
    image->header.stamp = node_->now() - rclcpp::Duration::from_seconds(age_s);
    manager_->_callbackDepthImage(image);
  }

  /// Publishes one frame of the camera as it stands through ROS and waits
  /// until the manager holds it; its stamp (by the camera's clock).
  rclcpp::Time publishFrameAndWait()
  {
    const rclcpp::Time stamp = camera_->publishOnce();
    EXPECT_TRUE(eventually([&] {
      const auto image = manager_->getLatestDepthImage();
      return image && rclcpp::Time(image->header.stamp, RCL_ROS_TIME) == stamp;
    })) << "the manager never received the camera's frame";
    return stamp;
  }

  void feedInfo(double fx_override = -1.0)
  {
    auto info = std::make_shared<sensor_msgs::msg::CameraInfo>(camera_->cameraInfo());
    if (fx_override >= 0.0)
      info->k[0] = fx_override;
    manager_->_callbackCameraInfo(info);
  }

  /// The camera octree as it stands, by address (a tree prints badly); the
  /// trees compared with it are held, so no address is reused meanwhile.
  const octomap::OcTree* cameraTree() { return manager_->getCameraOctree().get(); }

  std::size_t headerCount()
  {
    std::lock_guard<std::mutex> lock(headers_mutex_);
    return headers_.size();
  }

  std::vector<std_msgs::msg::Header> headers()
  {
    std::lock_guard<std::mutex> lock(headers_mutex_);
    return headers_;
  }

  rcutils_logging_output_handler_t previous_handler_{ nullptr };
  rclcpp::Subscription<std_msgs::msg::Header>::SharedPtr header_sub_;
  std::mutex headers_mutex_;
  std::vector<std_msgs::msg::Header> headers_;
  std::unique_ptr<tf2_ros::Buffer> tf_buffer_;
  std::unique_ptr<tf2_ros::TransformListener> tf_listener_;
};

// Frame by frame (no rate limit): the first update comes with the fifth
// accepted frame; stale frames, frames before any camera info and bad
// intrinsics change nothing; a jitter within the bounds does not hold the
// camera back, a real move does for a whole window.
TEST_F(CameraOctreeTest, ContinuousFramesNeedASteadyWindow)
{
  // The forced update at the end takes a frame fed before the continuous
  // update it caused, however long that update ran: the frame may age as
  // long as the manager's TF keeps the camera's history. The stale frames
  // below are older still.
  const double stale_s = 10.0;
  startContinuous({ rclcpp::Parameter("camera_octree.update_hz", 0.0),
                    rclcpp::Parameter("camera_octree.depth_stale_sec", stale_s) });
  moveArmAndWaitForTf(kLookingDown);

  for (int i = 0; i < 3; ++i)
    feedFrame();
  EXPECT_FALSE(manager_->getCameraOctree());
  EXPECT_EQ(takeLines(kNoInfo), 1u) << "the missing camera info warns once per interval";

  feedInfo();
  for (int i = 0; i < 4; ++i)
  {
    feedFrame();
    EXPECT_FALSE(manager_->getCameraOctree()) << "updated at accepted frame " << i + 1 << " of a window of 5";
  }
  feedFrame();
  const auto first = manager_->getCameraOctree();
  ASSERT_TRUE(first) << "no update at the fifth steady frame";
  EXPECT_TRUE(occupiedNear(*first, floorUnderAxis(camera_->cameraPose()), 0.08))
      << "the floor below the camera is not where TF puts it";
  EXPECT_TRUE(localHasObject("octomap"));
  EXPECT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  EXPECT_TRUE(eventually([&] { return headerCount() == 1; }));
  EXPECT_EQ(headers().at(0).frame_id, "base_link");

  // update_hz 0: no rate limit, every steady frame updates
  feedFrame();
  const auto second = manager_->getCameraOctree();
  EXPECT_NE(second.get(), first.get());

  // stale frames: skipped, one warning for both
  feedFrame(stale_s + 2.0);
  feedFrame(stale_s + 2.0);
  EXPECT_EQ(cameraTree(), second.get());
  EXPECT_EQ(takeLines(kStale), 1u);
  // a stamp well in the future: TF cannot say where the camera was when it
  // took the frame; skipped, one warning for both
  feedFrame(-2.0);
  feedFrame(-2.0);
  EXPECT_EQ(cameraTree(), second.get());
  EXPECT_EQ(takeLines(kAhead), 1u);
  // a little ahead, within the clock-sync tolerance: taken
  feedFrame(-0.02);
  const auto third = manager_->getCameraOctree();
  EXPECT_NE(third.get(), second.get());

  // unusable intrinsics: every frame warns, the octree stays
  feedInfo(0.0);
  feedFrame();
  feedFrame();
  EXPECT_EQ(cameraTree(), third.get());
  EXPECT_EQ(takeLines(kBadIntrinsics), 2u);
  feedInfo();

  // a jitter of about 2 mm and 4 mrad stays within the bounds: the next frame updates
  const Eigen::Vector3d at = camera_->cameraPose().translation();
  auto jitter = kLookingDown;
  jitter[0] += 0.002 / std::hypot(at.x(), at.y());
  moveArmAndWaitForTf(jitter);
  feedFrame();
  const auto fourth = manager_->getCameraOctree();
  EXPECT_NE(fourth.get(), third.get()) << "a jitter within the bounds held the camera back";

  // a real move: nothing until five frames agree again, then the new view
  auto turned = kLookingDown;
  turned[0] += 0.3;
  moveArmAndWaitForTf(turned);
  for (int i = 0; i < 4; ++i)
  {
    feedFrame();
    EXPECT_EQ(cameraTree(), fourth.get()) << "updated " << i + 1 << " frames after the camera moved";
  }
  feedFrame();
  const auto moved = manager_->getCameraOctree();
  ASSERT_NE(moved.get(), fourth.get());
  EXPECT_TRUE(occupiedNear(*moved, floorUnderAxis(camera_->cameraPose()), 0.08));

  // the forced update beside it reports its stages in one INFO line
  auto res = std::make_shared<std_srvs::srv::Trigger::Response>();
  manager_->_callbackUpdateCameraOctree(std::make_shared<std_srvs::srv::Trigger::Request>(), res);
  EXPECT_TRUE(res->success) << res->message;
  EXPECT_EQ(res->message.rfind("camera octree updated (forced, ", 0), 0u) << res->message;
  std::vector<std::string> timing;
  for (const auto& [severity, line] : log_capture::take())
    if (severity == RCUTILS_LOG_SEVERITY_INFO && line.rfind("[Camera Octree Timing] total=", 0) == 0)
      timing.push_back(line);
  ASSERT_EQ(timing.size(), 1u);
  for (const char* part : { "ms  tf=", "ms  depth_fetch=", "ms  build=", "ms  cache=", "ms  merge_apply=",
                            "depth_img=320x240(16UC1)  resolution=0.050m  stride=4" })
    EXPECT_NE(timing[0].find(part), std::string::npos) << part << " missing in " << timing[0];
}

// The camera streams at 10 Hz: updates follow at most update_hz times a
// second, stop while the arm moves (a forced update still works then) and
// resume once it rests.
TEST_F(CameraOctreeTest, StreamedFramesAreRateLimitedAndWaitForTheArmToRest)
{
  const double update_hz = 2.0;
  const double stale_s = 0.5;
  startContinuous({ rclcpp::Parameter("camera_octree.update_hz", update_hz) });
  robot_->arm()->setPositions(kLookingDown);

  ASSERT_TRUE(streamUntil([&] { return headerCount() >= 5; }, 60s)) << "the stream never updated the camera octree";
  ASSERT_TRUE(manager_->getCameraOctree());
  EXPECT_TRUE(localHasObject("octomap"));
  EXPECT_TRUE(eventually([&] { return remoteHasObject(planning_scene::PlanningScene::OCTOMAP_NS); }));
  {
    // Successive updates are at least 1/update_hz apart in node time, and
    // each frame used was at most depth_stale_sec old when it was taken.
    const auto h = headers();
    const double span = (rclcpp::Time(h.back().stamp) - rclcpp::Time(h.front().stamp)).seconds();
    EXPECT_GE(span, (h.size() - 1) / update_hz - stale_s) << h.size() << " updates in " << span << " s";
  }

  // The arm moves between every two frames: the base turns 0.1 rad back and
  // forth, and a frame comes only once TF shows the camera at its new place,
  // however slowly the machine runs. The rate limit's interval after the last
  // update has passed first, so every frame is examined.
  const rclcpp::Time last_seen = node_->now();
  ASSERT_TRUE(eventually([&] { return (node_->now() - last_seen).seconds() > 1.5 / update_hz; }));
  const auto before = headerCount();
  auto tree = manager_->getCameraOctree();
  for (int step = 0; step < 12; ++step)
  {
    auto q = kLookingDown;
    q[0] = step % 2 == 0 ? 0.05 : -0.05;
    moveArmAndWaitForTf(q);
    feedFrame();
    EXPECT_EQ(cameraTree(), tree.get()) << "the camera octree was updated while the arm moved (frame " << step << ")";
    if (step == 6)
    {
      const auto forced = call<std_srvs::srv::Trigger>("/zek/update_camera_octree",
                                                       std::make_shared<std_srvs::srv::Trigger::Request>());
      ASSERT_TRUE(forced);
      EXPECT_TRUE(forced->success) << forced->message;
      EXPECT_TRUE(eventually([&] { return headerCount() == before + 1; })) << "the forced update was not announced";
      tree = manager_->getCameraOctree();
    }
  }
  EXPECT_EQ(headerCount(), before + 1) << "the camera octree was updated while the arm moved";

  robot_->arm()->setPositions(kLookingDown);
  EXPECT_TRUE(streamUntil([&] { return headerCount() > before + 1; }, 30s))
      << "continuous updates did not resume with the arm at rest";
}

// Each warning keeps its own interval: a TF failure warns although the
// camera-info warning has just been given, a stale frame warns once while
// TF fails, and the forced update reports the TF failure in its reply.
TEST_F(CameraOctreeTest, EachFailureWarnsOncePerItsOwnInterval)
{
  startContinuous({ rclcpp::Parameter("camera_octree.update_hz", 0.0),
                    rclcpp::Parameter("camera_octree.camera_frame", "no_such_frame"),
                    rclcpp::Parameter("camera_octree.tf_timeout_sec", 0.05) });
  robot_->arm()->setPositions(kLookingDown);
  feedFrame();
  feedFrame();
  EXPECT_EQ(takeLines(kNoInfo), 1u);
  feedInfo();
  for (int i = 0; i < 3; ++i)
    feedFrame();
  EXPECT_EQ(takeLines("[Collision Manager] TF no_such_frame→base_link failed: "), 1u);
  feedFrame(5.0);
  feedFrame(5.0);
  EXPECT_EQ(takeLines(kStale), 1u);
  feedFrame();
  EXPECT_EQ(takeLines("[Collision Manager] TF "), 0u) << "the TF warning repeated within its interval";
  EXPECT_FALSE(manager_->getCameraOctree());

  auto res = std::make_shared<std_srvs::srv::Trigger::Response>();
  manager_->_callbackUpdateCameraOctree(std::make_shared<std_srvs::srv::Trigger::Request>(), res);
  EXPECT_FALSE(res->success);
  EXPECT_EQ(res->message.rfind("TF lookup failed: ", 0), 0u) << res->message;
  EXPECT_FALSE(manager_->getCameraOctree());
}

// The on-demand update places an image where the camera was when it was
// taken. Where TF holds the image's time, the map lands by TF's pose then,
// whether the wrist moved since or not; where it does not (a camera clock
// ahead of TF's, accepted here by a tolerance the operator raised), the
// latest pose stands in only for a camera that has been steady (the answer
// says so), and a camera that moved is refused by name.
TEST_F(CameraOctreeTest, OnDemandImagesLandWhereTheCameraWasWhenTaken)
{
  const double stale_s = 3.0;  // generous: the wrist's move and TF's catching up come between shot and update
  startCamera({ rclcpp::Parameter("camera_octree.depth_stale_sec", stale_s),
                rclcpp::Parameter("scene_source.stamp_ahead_tolerance_sec", 5.0) });
  world_->setFloor(true, 0.0);
  feedInfo();
  struct Case
  {
    const char* what;
    bool wrist_moves;
    double stamp_ahead_s;  // 0: the image's own time; > 0: a camera clock ahead of TF's
    bool updated;
    const char* answer_has;
  };
  const std::vector<Case> cases = {
    { "wrist moved after the shot, TF holds its time", true, 0.0, true, "camera octree updated (forced, " },
    { "arm still, TF holds its time", false, 0.0, true, "camera octree updated (forced, " },
    { "arm still, a camera clock ahead of TF", false, 2.0, true, "placed with the latest camera pose" },
    { "wrist moved, a camera clock ahead of TF", true, 2.0, false, "the camera moved by up to " },
  };
  auto wrist_turned = kLookingDown;
  wrist_turned[4] += 0.3;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The camera at rest long enough for any steadiness test.
    moveArmAndWaitForTf(kLookingDown);
    std::this_thread::sleep_for(std::chrono::duration<double>(stale_s + 0.5));
    const Eigen::Isometry3d shot_from = camera_->cameraPose();
    auto image = std::make_shared<sensor_msgs::msg::Image>(camera_->render(shot_from));
    const rclcpp::Time shot_at = node_->now();
    image->header.stamp = shot_at + rclcpp::Duration::from_seconds(c.stamp_ahead_s);
    waitForTfPast(shot_at);
    if (c.wrist_moves)
      moveArmAndWaitForTf(wrist_turned);
    manager_->_callbackDepthImage(image);
    const auto before = manager_->getCameraOctree();
    const auto answer =
        call<std_srvs::srv::Trigger>("/zek/update_camera_octree", std::make_shared<std_srvs::srv::Trigger::Request>());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->success, c.updated) << answer->message;
    EXPECT_NE(answer->message.find(c.answer_has), std::string::npos) << answer->message;
    const auto tree = manager_->getCameraOctree();
    if (!c.updated)
    {
      EXPECT_EQ(tree.get(), before.get()) << "a refused update changed the camera octree";
      continue;
    }
    ASSERT_TRUE(tree);
    ASSERT_NE(tree.get(), before.get());
    EXPECT_TRUE(floorSeenFrom(*tree, shot_from));
  }
}

// The continuous mode too: an image taken before the wrist moved, arriving
// once the camera has been steady for a whole window, lands where the camera
// was when it was taken.
TEST_F(CameraOctreeTest, ContinuousImagesLandWhereTheCameraWasWhenTaken)
{
  startContinuous({ rclcpp::Parameter("camera_octree.update_hz", 0.0),
                    rclcpp::Parameter("camera_octree.depth_stale_sec", 3.0) });
  feedInfo();
  moveArmAndWaitForTf(kLookingDown);
  const Eigen::Isometry3d shot_from = camera_->cameraPose();
  auto late = std::make_shared<sensor_msgs::msg::Image>(camera_->render(shot_from));
  late->header.stamp = node_->now();
  waitForTfPast(late->header.stamp);
  auto wrist_turned = kLookingDown;
  wrist_turned[4] += 0.3;
  moveArmAndWaitForTf(wrist_turned);
  for (int i = 0; i < 4; ++i)
    feedFrame();
  ASSERT_FALSE(manager_->getCameraOctree()) << "updated before the window was full";
  manager_->_callbackDepthImage(late);
  const auto tree = manager_->getCameraOctree();
  ASSERT_TRUE(tree) << "the late image did not update the camera octree";
  EXPECT_TRUE(floorSeenFrom(*tree, shot_from));
}

// A camera whose clock runs ahead of this node's stamps its images with a
// time that TF reaches only later, and TF then gives the camera's pose at
// that later time. On demand, through ROS: such an image is refused by name,
// whether the arm stood still or the wrist turned after the shot (the update
// coming once TF has passed the stamp), and the camera octree stays; a clock
// in step, or ahead within the tolerance, updates it where the camera was.
TEST_F(CameraOctreeTest, OnDemandImagesFromACameraClockAheadAreRefused)
{
  const double stale_s = 2.0;  // the update may come after TF has passed a stamp 1 s ahead
  startCamera({ rclcpp::Parameter("camera_octree.depth_stale_sec", stale_s) });
  feedInfo();
  struct Case
  {
    const char* what;
    double ahead_s;
    bool wrist_moves;
    bool updated;
  };
  const std::vector<Case> cases = {
    { "clock in step, arm still", 0.0, false, true },
    { "clock 20 ms ahead (within the tolerance), arm still", 0.02, false, true },
    { "clock 1 s ahead, arm still", 1.0, false, false },
    { "clock 1 s ahead, wrist turned after the shot", 1.0, true, false },
    { "clock 5 s ahead, arm still", 5.0, false, false },
    { "clock 5 s ahead, wrist turned after the shot", 5.0, true, false },
  };
  auto wrist_turned = kLookingDown;
  wrist_turned[4] += 0.3;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    camera_->setClockOffset(0.0);
    moveArmAndWaitForTf(kLookingDown);
    // at rest for longer than any steadiness test looks back
    const rclcpp::Time rest = node_->now();
    ASSERT_TRUE(eventually([&] { return (node_->now() - rest).seconds() > stale_s + 0.5; }));
    camera_->setClockOffset(c.ahead_s);
    const Eigen::Isometry3d shot_from = camera_->cameraPose();
    const rclcpp::Time shot_at = node_->now();
    const rclcpp::Time stamp = publishFrameAndWait();
    if (c.wrist_moves)
    {
      waitForTfPast(shot_at);
      moveArmAndWaitForTf(wrist_turned);
      waitForTfPast(stamp);
    }
    const auto before = manager_->getCameraOctree();
    const auto answer =
        call<std_srvs::srv::Trigger>("/zek/update_camera_octree", std::make_shared<std_srvs::srv::Trigger::Request>());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->success, c.updated) << answer->message;
    const auto tree = manager_->getCameraOctree();
    if (!c.updated)
    {
      EXPECT_NE(answer->message.find("depth image was stamped ahead of this node's clock (ahead="),
                std::string::npos)
          << answer->message;
      EXPECT_EQ(tree.get(), before.get()) << "a refused update changed the camera octree";
      continue;
    }
    ASSERT_TRUE(tree);
    ASSERT_NE(tree.get(), before.get());
    EXPECT_TRUE(floorSeenFrom(*tree, shot_from));
  }
}

// The continuous mode, through ROS: the frames of a camera whose clock runs
// ahead are skipped, with one warning for the whole run, whether the arm
// stood still or the wrist turned after a frame and the camera then rested
// for a whole steady window; with the clock in step the same frames update
// the camera octree where the camera was.
TEST_F(CameraOctreeTest, ContinuousFramesFromACameraClockAheadAreSkipped)
{
  // A frame in step reaches the manager's callback however late a busy
  // machine delivers it: the image age the manager accepts is the test's,
  // far beyond any delivery. Frames stamped ahead are no older than their
  // delivery, so only their lead skips them.
  startContinuous({ rclcpp::Parameter("camera_octree.update_hz", 0.0),
                    rclcpp::Parameter("camera_octree.warn_interval_sec", 600.0),
                    rclcpp::Parameter("camera_octree.depth_stale_sec", 10.0) });
  feedInfo();
  struct Case
  {
    const char* what;
    double ahead_s;
    bool wrist_moves;
    bool updated;
  };
  const std::vector<Case> cases = {
    { "clock in step, arm still", 0.0, false, true },
    { "clock in step, wrist turned", 0.0, true, true },
    { "clock 1 s ahead, arm still", 1.0, false, false },
    { "clock 1 s ahead, wrist turned", 1.0, true, false },
    { "clock 5 s ahead, arm still", 5.0, false, false },
    { "clock 5 s ahead, wrist turned", 5.0, true, false },
  };
  auto wrist_turned = kLookingDown;
  wrist_turned[4] += 0.3;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    camera_->setClockOffset(0.0);
    moveArmAndWaitForTf(kLookingDown);
    camera_->setClockOffset(c.ahead_s);
    const auto before = manager_->getCameraOctree();
    const rclcpp::Time shot_at = node_->now();
    publishFrameAndWait();
    if (c.wrist_moves)
    {
      // the simulated wrist jumps: TF must hold the shot's time before it does
      waitForTfPast(shot_at);
      moveArmAndWaitForTf(wrist_turned);
    }
    // a whole steady window of frames from where the camera now rests; the
    // manager has handled each once it holds the next
    rclcpp::Time last;
    for (int i = 0; i < 5; ++i)
      last = publishFrameAndWait();
    if (!c.updated)
    {
      publishFrameAndWait();
      EXPECT_EQ(cameraTree(), before.get()) << "a frame stamped ahead changed the camera octree";
      continue;
    }
    ASSERT_TRUE(eventually([&] {
      for (const auto& header : headers())
        if (rclcpp::Time(header.stamp, RCL_ROS_TIME) == last)
          return true;
      return false;
    })) << "the last frame of a steady window did not update the camera octree";
    const auto tree = manager_->getCameraOctree();
    ASSERT_TRUE(tree);
    ASSERT_NE(tree.get(), before.get());
    EXPECT_TRUE(floorSeenFrom(*tree, camera_->cameraPose()));
  }
  EXPECT_EQ(takeLines(kAhead), 1u) << "frames stamped ahead warn once per interval";
}

// ---------------------------------------------------------------------------
// The camera's obstacle through the planning node: wherever the camera
// octree's base frame stands against the map frame (the arm reference
// frame), the box the camera sees sits where TF puts it in both scenes, and
// a joint move that would put the flange into it is refused.

struct MoveGroupMasterTestAccess
{
  static std::shared_ptr<planning_scene::PlanningScene> scene(MoveGroupMaster& node)
  {
    return node.monitor_->getPlanningSceneCopy();
  }
  static bool jointStateReceived(MoveGroupMaster& node)
  {
    return node.monitor_ && node.monitor_->getLastJointStateReceivedTime() != std::chrono::steady_clock::time_point();
  }
};

namespace
{
using MoveJ = MoveGroupMaster::MoveJWithObstacle;
// Looking down with the camera clear of link4 (a start the node accepts).
const std::vector<double> kLookingDownFree = { 0.0, 0.35, 1.2, 0.0, 1.5916, 3.1416 };

/// Whether the octomap world object `id` of `scene` holds an occupied cell
/// within `radius` of `p` (model frame).
bool sceneOccupiedNear(const planning_scene::PlanningScene& scene, const std::string& id, const Eigen::Vector3d& p,
                       double radius)
{
  const auto object = scene.getWorld()->getObject(id);
  if (!object || object->shapes_.size() != 1)
    return false;
  const auto tree = std::dynamic_pointer_cast<const shapes::OcTree>(object->shapes_.front());
  return tree && tree->octree && occupiedNear(*tree->octree, object->global_shape_poses_.front().inverse() * p, radius);
}

struct CameraCell
{
  std::string what;
  PedestalPlacement pedestal;  // height 0: the arm's own model, rooted at base_link
  std::vector<rclcpp::Parameter> parameters;
  /// A frame "world" that only TF knows: base_link's pose in it.
  std::optional<Eigen::Isometry3d> base_in_world;
};
}  // namespace

TEST(CameraObstacleThroughTheNode, TheBoxTheCameraSeesStopsAJointMoveIntoIt)
{
  PedestalPlacement pedestal;
  pedestal.x = 0.3;
  pedestal.y = -0.2;
  pedestal.yaw = 0.5;
  pedestal.height = 0.2;
  pedestal.base_yaw = 0.3;
  const Eigen::Isometry3d base_in_world = Eigen::Translation3d(0.3, -0.2, 0.2) *
                                          Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ());
  const std::vector<CameraCell> cells = {
    { "pedestal model, camera octree in base_link, map frame pedestal",
      pedestal,
      { rclcpp::Parameter("planning.arm_reference_frame", "pedestal"),
        rclcpp::Parameter("camera_octree.base_frame", "base_link") },
      std::nullopt },
    { "arm model, camera octree in world, map frame base_link",
      PedestalPlacement(),
      { rclcpp::Parameter("camera_octree.base_frame", "world") },
      base_in_world },
  };
  for (const auto& cell : cells)
  {
    SCOPED_TRACE(cell.what);
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    const auto params = armParameters(cell.pedestal);
    auto move_group = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params));
    const auto model = move_group->planningSceneMonitor()->getRobotModel();
    auto robot = std::make_unique<zek_sim::SimulatedRobot>(model);
    auto world = std::make_shared<zek_sim::SimulatedWorld>();
    zek_sim::DepthCamera::Options camera_options;
    camera_options.rate_hz = 0.0;
    auto camera = std::make_shared<zek_sim::DepthCamera>(robot->arm(), world, camera_options);
    auto client = std::make_shared<rclcpp::Node>("camera_obstacle_client", "/test");
    auto executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    move_group->addTo(*executor);
    robot->addTo(*executor);
    executor->add_node(camera);
    executor->add_node(client);
    std::thread spinner([&] { executor->spin(); });
    std::shared_ptr<MoveGroupMaster> master;
    // Torn down however the case ends.
    const auto stop = [&](void*) {
      if (master)
        master->teardown();
      master.reset();
      robot->releaseHeldGoals();
      executor->cancel();
      spinner.join();
      executor.reset();
      rclcpp::shutdown();
    };
    std::unique_ptr<void, decltype(stop)> stopper(&spinner, stop);
    tf2_ros::StaticTransformBroadcaster static_tf(client);
    if (cell.base_in_world)
    {
      auto tf = tf2::eigenToTransform(*cell.base_in_world);
      tf.header.frame_id = "world";
      tf.child_frame_id = "base_link";
      static_tf.sendTransform(tf);
    }
    robot->arm()->setPositions(kLookingDownFree);

    // The goal: link6 pointing down 0.35 m along the camera's axis; the box's
    // top face 3 cm above the flange, so the flange is inside the box.
    const Eigen::Isometry3d seen_from = camera->cameraPose();
    const Eigen::Vector3d flange_at = seen_from * Eigen::Vector3d(0.0, 0.0, 0.35);
    moveit::core::RobotState goal_state(model);
    goal_state.setToDefaultValues();
    goal_state.setJointGroupPositions("xm_group", kLookingDownFree);
    goal_state.update();
    const auto* group = model->getJointModelGroup("xm_group");
    Eigen::Isometry3d flange_goal = goal_state.getGlobalLinkTransform("link6");
    flange_goal.translation() = flange_at;
    ASSERT_TRUE(goal_state.setFromIK(group, flange_goal, "link6", 1.0)) << "no goal reaches the camera's axis";
    std::vector<double> goal;
    goal_state.copyJointGroupPositions(group, goal);
    const Eigen::Vector3d top = flange_at + Eigen::Vector3d(0.0, 0.0, 0.03);
    world->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(top - Eigen::Vector3d(0.0, 0.0, 0.05))), 0.2, 0.2,
                  0.1);

    auto overrides = params;
    overrides.insert(overrides.end(), cell.parameters.begin(), cell.parameters.end());
    master = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(overrides));
    master->_initialize();
    master->run();
    auto update = client->create_client<std_srvs::srv::Trigger>("/zek/update_camera_octree");
    ASSERT_TRUE(update->wait_for_service(20s));
    std::string last_answer;
    const bool updated = eventually(
        [&] {
          camera->publishOnce();
          std::this_thread::sleep_for(50ms);
          auto future = update->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
          if (future.wait_for(10s) != std::future_status::ready)
            return false;
          const auto answer = future.get();
          last_answer = answer->message;
          return answer->success;
        },
        60s);
    ASSERT_TRUE(updated) << "the camera octree was never updated: " << last_answer;

    // The face the camera sees is where the world has it, in both scenes.
    EXPECT_TRUE(sceneOccupiedNear(*MoveGroupMasterTestAccess::scene(*master), "octomap", top, 0.03))
        << "the node's scene lacks the box where the camera saw it";
    // move_group gets the octomap from the node's sender thread, after the answer
    EXPECT_TRUE(eventually([&] {
      planning_scene_monitor::LockedPlanningSceneRO scene(move_group->planningSceneMonitor());
      return sceneOccupiedNear(*scene.operator->(), planning_scene::PlanningScene::OCTOMAP_NS, top, 0.03);
    })) << "move_group's scene lacks the box where the camera saw it";

    auto movj = rclcpp_action::create_client<MoveJ>(client, "/zek/movj_with_obstacle_action");
    ASSERT_TRUE(movj->wait_for_action_server(20s));
    ASSERT_TRUE(eventually([&] { return MoveGroupMasterTestAccess::jointStateReceived(*master); }));
    const std::size_t sent = robot->followJointTrajectory()->received().size();
    MoveJ::Goal request;
    request.joint_names = robot->arm()->jointNames();
    request.target_positions_rad = goal;
    auto handle_future = movj->async_send_goal(request);
    ASSERT_EQ(handle_future.wait_for(60s), std::future_status::ready);
    auto handle = handle_future.get();
    ASSERT_TRUE(handle);
    auto result_future = movj->async_get_result(handle);
    ASSERT_EQ(result_future.wait_for(120s), std::future_status::ready);
    const auto result = result_future.get().result;
    EXPECT_FALSE(result->success);
    EXPECT_NE(result->message.find("target joint state is in collision"), std::string::npos) << result->message;
    EXPECT_EQ(robot->followJointTrajectory()->received().size(), sent) << "the arm was sent into the box";
  }
}
