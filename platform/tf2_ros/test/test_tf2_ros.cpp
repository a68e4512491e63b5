/*
 * Runs broadcasters, listeners and buffers together in one process over the real topics. The tests
 * cover waiting for late data, timeouts and their exception types, latched static sets, and typed
 * transforms on a caller's node. rclcpp is initialised once for the whole suite. Each listener is
 * declared after its buffer, so it is destroyed first and its thread never writes to a dead
 * buffer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "geometry_msgs/msg/point_stamped.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tf2/exceptions.h"
#include "tf2_geometry_msgs/tf2_geometry_msgs.hpp"
#include "tf2_ros/buffer.h"
#include "tf2_ros/static_transform_broadcaster.h"
#include "tf2_ros/transform_broadcaster.h"
#include "tf2_ros/transform_listener.h"

namespace
{

using namespace std::chrono_literals;

// Absolute tolerance for values that pass through sines, cosines and quaternion products.
constexpr double kEps = 1e-9;
// Waits are bounded generously: they end as soon as the data is there.
const tf2::Duration kLongWait = tf2::durationFromSec(20.0);

// Builds a transform whose rotation is about z only. The quaternion uses half the angle: yaw M_PI
// / 2 gives z and w of about 0.7071, and yaw 0 gives the identity, z 0 and w 1.
geometry_msgs::msg::TransformStamped makeTf(
  const std::string & parent, const std::string & child, const builtin_interfaces::msg::Time & stamp,
  double x, double y, double z, double yaw = 0.0)
{
  geometry_msgs::msg::TransformStamped t;
  t.header.stamp = stamp;
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation.x = x;
  t.transform.translation.y = y;
  t.transform.translation.z = z;
  t.transform.rotation.z = std::sin(yaw / 2);
  t.transform.rotation.w = std::cos(yaw / 2);
  return t;
}

class Tf2Ros : public ::testing::Test
{
protected:
  // Once per suite, not per test, so nodes of all tests share one rclcpp context.
  static void SetUpTestSuite() {rclcpp::init(0, nullptr);}
  static void TearDownTestSuite() {rclcpp::shutdown();}

  rclcpp::Clock::SharedPtr clock = std::make_shared<rclcpp::Clock>(RCL_SYSTEM_TIME);
};

TEST_F(Tf2Ros, LookupWaitsForATransformBroadcastLaterFromAnotherThread)
{
  tf2_ros::Buffer buffer(clock);
  tf2_ros::TransformListener listener(buffer);  // own node, own spin thread
  // The listener set this flag; without it the timed lookup below would fail at once instead of
  // waiting.
  EXPECT_TRUE(buffer.isUsingDedicatedThread());

  auto node = std::make_shared<rclcpp::Node>("tf_publisher", "/");
  tf2_ros::TransformBroadcaster broadcaster(node);

  std::string error;
  // Neither frame is known yet. A zero duration gives one immediate check, and the exact text
  // shows that the target frame is examined first.
  EXPECT_FALSE(buffer.canTransform("map", "base", tf2::TimePointZero, tf2::Duration(0), &error));
  EXPECT_EQ(error, "Invalid frame ID \"map\" passed to canTransform argument target_frame - "
    "frame does not exist");

  std::promise<void> go;
  // The future is moved into the lambda, and wait() is called on it from the new thread, which
  // holds the thread back until go is set.
  std::thread publisher([&, started = go.get_future()]() mutable {
      started.wait();
      std::this_thread::sleep_for(300ms);  // make the lookup below really wait
      // One stamp for the batch: the chain is known only at a time both edges share.
      const builtin_interfaces::msg::Time now = node->now();
      broadcaster.sendTransform({
        makeTf("map", "odom", now, 1.0, 0.0, 0.0),
        makeTf("odom", "base", now, 0.0, 2.0, 0.0, M_PI / 2)});
    });
  go.set_value();
  geometry_msgs::msg::TransformStamped t;
  // The exception is stored rather than left to escape, because destroying a thread that is still
  // joinable would terminate the process. The assertion therefore comes after join().
  std::string failure;
  try {
    t = buffer.lookupTransform("map", "base", tf2::TimePointZero, kLongWait);
  } catch (const tf2::TransformException & e) {
    failure = e.what();
  }
  publisher.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(t.header.frame_id, "map");
  EXPECT_EQ(t.child_frame_id, "base");
  // Chain of two edges: (1, 0, 0) from map to odom plus (0, 2, 0) from odom to base gives (1, 2,
  // 0), as the first edge has no rotation.
  EXPECT_NEAR(t.transform.translation.x, 1.0, kEps);
  EXPECT_NEAR(t.transform.translation.y, 2.0, kEps);
  // The yaw of 90 degrees gives z = sin(45 degrees) = sqrt(0.5).
  EXPECT_NEAR(t.transform.rotation.z, std::sqrt(0.5), kEps);

  // The rclcpp-typed spellings reach the same data.
  auto r = buffer.lookupTransform("base", "map", rclcpp::Time(0, 0, RCL_SYSTEM_TIME),
      rclcpp::Duration::from_seconds(1.0));
  // Target and source are swapped here, so the buffer has to invert the chain. Time zero again
  // asks for the latest data.
  EXPECT_EQ(r.header.frame_id, "base");
  EXPECT_TRUE(buffer.canTransform("base", "map", rclcpp::Time(0, 0, RCL_SYSTEM_TIME)));
}

TEST_F(Tf2Ros, ATimeoutWaitsItsFullLengthThenThrows)
{
  tf2_ros::Buffer buffer(clock);
  tf2_ros::TransformListener listener(buffer);
  auto node = std::make_shared<rclcpp::Node>("tf_publisher_2", "/");
  tf2_ros::TransformBroadcaster broadcaster(node);
  broadcaster.sendTransform(makeTf("world", "arm", node->now(), 0, 0, 1));
  // Makes sure "world" and "arm" are known before the failing lookups, so that the errors below
  // concern only "gripper".
  ASSERT_TRUE(buffer.canTransform("world", "arm", tf2::TimePointZero, kLongWait));

  const auto timeout = tf2::durationFromSec(0.5);
  // Taken before the call on the same clock the buffer waits with, so the elapsed time must be at
  // least the timeout.
  const auto start = std::chrono::steady_clock::now();
  try {
    buffer.lookupTransform("world", "gripper", tf2::TimePointZero, timeout);
    FAIL() << "lookup of a frame nobody publishes succeeded";
  } catch (const tf2::TimeoutException & e) {
    // The type says timeout, while the text is still the one from the core's lookup.
    EXPECT_STREQ(e.what(),
      "\"gripper\" passed to lookupTransform argument source_frame does not exist. ");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);

  std::string error;
  EXPECT_FALSE(buffer.canTransform("world", "gripper", tf2::TimePointZero,
    tf2::durationFromSec(0.2), &error));
  // After the wait runs out, the check is repeated with the error string, which is how the reason
  // gets here.
  EXPECT_EQ(error, "Invalid frame ID \"gripper\" passed to canTransform argument source_frame - "
    "frame does not exist");

  // Without a timeout the underlying error comes at once, with its own type.
  EXPECT_THROW(buffer.lookupTransform("world", "gripper", tf2::TimePointZero, tf2::Duration(0)),
    tf2::LookupException);
  // Data too old for the request: extrapolation, also a TransformException.
  EXPECT_THROW(
    buffer.lookupTransform("world", "arm", tf2::timeFromSec(1.0), tf2::durationFromSec(0.2)),
    tf2::TransformException);

  // A buffer that nobody fills from another thread does not wait at all.
  tf2_ros::Buffer lonely(clock);
  // Despite the 20 second timeout this fails at once: no listener has marked the buffer as fed by
  // another thread, so the plain LookupException comes through.
  EXPECT_THROW(lonely.lookupTransform("a", "b", tf2::TimePointZero, kLongWait),
    tf2::LookupException);
}

TEST_F(Tf2Ros, StaticBroadcasterLatchesItsWholeSetForLateListeners)
{
  auto node = std::make_shared<rclcpp::Node>("static_publisher", "/");
  tf2_ros::StaticTransformBroadcaster statics(node);
  builtin_interfaces::msg::Time zero;
  statics.sendTransform(makeTf("base", "camera", zero, 0.1, 0, 1.0));
  // A different child frame, so the set grows to two entries and the second message carries both
  // camera and laser.
  statics.sendTransform(makeTf("base", "laser", zero, 0.3, 0, 0.2));

  // Created after both sends: only the latched last message reaches it.
  tf2_ros::Buffer buffer(clock);
  tf2_ros::TransformListener listener(buffer);
  // Waits for the latched message to arrive; the laser lookup that follows is served by the same
  // message.
  auto camera = buffer.lookupTransform("base", "camera", tf2::TimePointZero, kLongWait);
  auto laser = buffer.lookupTransform("base", "laser", tf2::TimePointZero, kLongWait);
  EXPECT_NEAR(camera.transform.translation.x, 0.1, kEps);
  EXPECT_NEAR(laser.transform.translation.x, 0.3, kEps);
  // Static data is valid at any time.
  EXPECT_NO_THROW(buffer.lookupTransform("camera", "laser", tf2::timeFromSec(12345.0)));

  // A second listener in the same process gets its own copy.
  tf2_ros::Buffer other(clock);
  tf2_ros::TransformListener other_listener(other);
  // Neither frame is the other's parent: the path runs through "base", so both edges must have
  // arrived.
  EXPECT_TRUE(other.canTransform("camera", "laser", tf2::TimePointZero, kLongWait));

  // A new value for a known child replaces the old one in the set.
  statics.sendTransform(makeTf("base", "camera", zero, -0.5, 0, 1.0));
  // A lookup with a timeout would not help here, because the old value already satisfies it. The
  // test polls until the new value shows up or 20 seconds pass.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  double x = 0.1;
  while (std::chrono::steady_clock::now() < deadline) {
    // Cannot throw for lack of data, since the camera edge is already in the buffer.
    x = buffer.lookupTransform("base", "camera", tf2::TimePointZero).transform.translation.x;
    if (std::fabs(x + 0.5) < kEps) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NEAR(x, -0.5, kEps);
  // Laser was not part of the last send, yet it must still be there.
  EXPECT_NO_THROW(buffer.lookupTransform("base", "laser", tf2::TimePointZero));
}

TEST_F(Tf2Ros, ListenerOnAGivenNodeFeedsBufferTransform)
{
  // With its own thread, and without one while the owner spins the node.
  for (bool spin_thread : {true, false}) {
    // Names the failing variant in the test output, as both share the same assertions.
    SCOPED_TRACE(spin_thread ? "own thread" : "owner's executor");
    auto node = std::make_shared<rclcpp::Node>(
      spin_thread ? "user_node" : "user_node_spun", "/");
    auto buffer = std::make_shared<tf2_ros::Buffer>(node->get_clock());
    tf2_ros::TransformListener listener(*buffer, node, spin_thread);
    rclcpp::executors::SingleThreadedExecutor executor;
    std::thread spinner;
    // With spin_thread false nothing would deliver messages unless the node is spun, so a separate
    // thread does it while this one waits in transform.
    if (!spin_thread) {
      executor.add_node(node);
      spinner = std::thread([&executor] {executor.spin();});
    }
    tf2_ros::StaticTransformBroadcaster statics(node);
    builtin_interfaces::msg::Time zero;
    // map <- camera: yaw +90 degrees, shifted by (1, 2, 3).
    statics.sendTransform(makeTf("map", "camera", zero, 1, 2, 3, M_PI / 2));

    geometry_msgs::msg::PointStamped in, out;
    // The default stamp is zero, which the typed transform passes on as tf2::TimePointZero.
    in.header.frame_id = "camera";  // stamp zero: the latest data
    in.point.x = 1.0;
    in.point.y = -0.5;
    in.point.z = 2.0;
    // Kept as text so that the spinner is stopped and joined before any assertion can leave the
    // function.
    std::string failure;
    try {
      buffer->transform(in, out, "map", kLongWait);
    } catch (const tf2::TransformException & e) {
      failure = e.what();
    }
    if (spinner.joinable()) {
      // A cancel() issued before spin() has begun would be lost and join() would then hang, so the
      // loop first waits for spinning to start.
      while (!executor.is_spinning()) {
        std::this_thread::sleep_for(1ms);
      }
      executor.cancel();
      spinner.join();
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(out.header.frame_id, "map");
    // Yaw +90 degrees maps (x, y) to (-y, x): (1, -0.5) becomes (0.5, 1). Adding the shift (1, 2)
    // gives (1.5, 3), and z is 2 + 3 = 5.
    EXPECT_NEAR(out.point.x, 1.5, kEps);
    EXPECT_NEAR(out.point.y, 3.0, kEps);
    EXPECT_NEAR(out.point.z, 5.0, kEps);
    // The transform is already buffered, so the zero default timeout is enough even though the
    // spinner has stopped.
    auto copy = buffer->transform(in, "map");
    EXPECT_EQ(copy, out);
  }
}

}  // namespace
