/*
 * Exercises tf2::BufferCore through its public calls, with expected poses worked out by composing
 * tf2::Transform values directly. makeTf and pose build the messages fed in, fromMsg and stampSec
 * turn results back into comparable values, and expectTransformNear compares them. TreeFixture
 * supplies a tree of static and moving edges for the chain, common-time and error tests; the
 * others build small trees of their own for interpolation, cache limits, loops, threads and
 * listeners.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "tf2/LinearMath/Transform.h"
#include "tf2/buffer_core.h"
#include "tf2/exceptions.h"
#include "tf2/time.h"

namespace
{

// Room for rounding in chained double arithmetic. The motions compared are linear between samples,
// so interpolation adds no error of its own.
constexpr double kEps = 1e-9;

// Splits the stamp in whole nanoseconds: 2.5 s is 2500000000 ns and becomes sec 2, nanosec
// 500000000. Needs stamp_sec >= 0, because a negative remainder would wrap in the unsigned field.
geometry_msgs::msg::TransformStamped makeTf(
  const std::string & parent, const std::string & child, double stamp_sec,
  const tf2::Transform & t)
{
  geometry_msgs::msg::TransformStamped m;
  const auto ns = tf2::durationFromSec(stamp_sec).count();
  m.header.stamp.sec = static_cast<int32_t>(ns / 1000000000LL);
  m.header.stamp.nanosec = static_cast<uint32_t>(ns % 1000000000LL);
  m.header.frame_id = parent;
  m.child_frame_id = child;
  m.transform.translation.x = t.getOrigin().x();
  m.transform.translation.y = t.getOrigin().y();
  m.transform.translation.z = t.getOrigin().z();
  const tf2::Quaternion q = t.getRotation();
  m.transform.rotation.x = q.x();
  m.transform.rotation.y = q.y();
  m.transform.rotation.z = q.z();
  m.transform.rotation.w = q.w();
  return m;
}

// Angles are in radians. setRPY yields a unit quaternion, which setTransform demands.
tf2::Transform pose(double x, double y, double z, double roll, double pitch, double yaw)
{
  tf2::Quaternion q;
  q.setRPY(roll, pitch, yaw);
  return tf2::Transform(q, tf2::Vector3(x, y, z));
}

tf2::Transform fromMsg(const geometry_msgs::msg::TransformStamped & m)
{
  const auto & r = m.transform.rotation;
  const auto & t = m.transform.translation;
  return tf2::Transform(tf2::Quaternion(r.x, r.y, r.z, r.w), tf2::Vector3(t.x, t.y, t.z));
}

double stampSec(const geometry_msgs::msg::TransformStamped & m)
{
  return m.header.stamp.sec + m.header.stamp.nanosec * 1e-9;
}

void expectTransformNear(const tf2::Transform & a, const tf2::Transform & b, double eps = kEps)
{
  EXPECT_NEAR(a.getOrigin().distance(b.getOrigin()), 0.0, eps)
    << "origin " << a.getOrigin().x() << " " << a.getOrigin().y() << " " << a.getOrigin().z()
    << " vs " << b.getOrigin().x() << " " << b.getOrigin().y() << " " << b.getOrigin().z();
  // q and -q are the same rotation, so the size of the dot product is compared, not its sign. It
  // equals the cosine of half the angle between the two, so an eps of 1e-9 allows about 9e-5 rad.
  EXPECT_NEAR(std::fabs(a.getRotation().dot(b.getRotation())), 1.0, eps);
}

tf2::TimePoint at(double sec) {return tf2::timeFromSec(sec);}

TEST(BufferCore, InterpolatesTranslationLinearlyAndRotationBySlerp)
{
  tf2::BufferCore core;
  ASSERT_TRUE(core.setTransform(makeTf("map", "base", 1.0, pose(0, 0, 0, 0, 0, 0)), "test"));
  ASSERT_TRUE(core.setTransform(makeTf("map", "base", 3.0, pose(2, -4, 1, 0, 0, 1.0)), "test"));

  struct Case
  {
    double t;
    tf2::Transform expected;
  };
  // At 1.5 s the ratio is 0.5 / 2 = 0.25, hence x 0.5, y -1, z 0.25 and yaw 0.25; with a turn
  // about one axis, slerp is linear in the angle. The entries at 1 s and 3 s hit stored samples
  // and are returned without interpolation.
  const std::vector<Case> cases = {
    {1.0, pose(0, 0, 0, 0, 0, 0)},
    {2.0, pose(1, -2, 0.5, 0, 0, 0.5)},
    {1.5, pose(0.5, -1, 0.25, 0, 0, 0.25)},
    {3.0, pose(2, -4, 1, 0, 0, 1.0)},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.t);
    auto msg = core.lookupTransform("map", "base", at(c.t));
    EXPECT_EQ(msg.header.frame_id, "map");
    EXPECT_EQ(msg.child_frame_id, "base");
    EXPECT_NEAR(stampSec(msg), c.t, 1e-9);
    expectTransformNear(fromMsg(msg), c.expected);
  }
  // The reverse lookup is the inverse.
  expectTransformNear(fromMsg(core.lookupTransform("base", "map", at(2.0))),
    pose(1, -2, 0.5, 0, 0, 0.5).inverse());
}

TEST(BufferCore, SlerpBetweenGeneralRotationsStaysOnTheGreatArc)
{
  tf2::BufferCore core;
  // The rotations differ in roll, pitch and yaw at once, so the midpoint cannot be had by
  // averaging those angles; the test compares rotation angles instead.
  tf2::Transform a = pose(0, 0, 0, 0.3, -0.2, 0.1), b = pose(0, 0, 0, -0.5, 0.4, 1.3);
  core.setTransform(makeTf("map", "base", 10.0, a), "test");
  core.setTransform(makeTf("map", "base", 12.0, b), "test");
  tf2::Quaternion mid = fromMsg(core.lookupTransform("map", "base", at(11.0))).getRotation();
  // Halfway: equal angles to both ends, and the two halves add up.
  const double half = mid.angleShortestPath(a.getRotation());
  EXPECT_NEAR(half, mid.angleShortestPath(b.getRotation()), kEps);
  // Equal halves would also hold for rotations off the arc. That they add up to the direct angle
  // is what puts `mid` on the shortest path.
  EXPECT_NEAR(2 * half, a.getRotation().angleShortestPath(b.getRotation()), kEps);
}

// world -> base (moving) -> arm (static) -> tool (moving), base -> camera (static)
class TreeFixture : public ::testing::Test
{
protected:
  // Base data runs from 1 to 5 s while tool data stops at 3 s; the common-time and error tests
  // depend on this gap.
  void SetUp() override
  {
    for (double t : {1.0, 2.0, 3.0, 4.0, 5.0}) {
      ASSERT_TRUE(core.setTransform(makeTf("world", "base", t, base(t)), "odom"));
    }
    // A static edge answers for whatever time is asked, so its stamp of 0 need not match the
    // moving data.
    ASSERT_TRUE(core.setTransform(makeTf("base", "arm", 0.0, arm), "urdf", true));
    ASSERT_TRUE(core.setTransform(makeTf("base", "camera", 0.0, camera), "urdf", true));
    for (double t : {1.0, 2.0, 3.0}) {
      ASSERT_TRUE(core.setTransform(makeTf("arm", "tool", t, tool(t)), "joints"));
    }
  }
  // Linear in t so that interpolation is exact.
  static tf2::Transform base(double t) {return pose(t, 2 * t, 0, 0, 0, 0.1 * t);}
  // The pitch grows at a constant rate about one axis, as base's yaw does, so slerp between whole
  // seconds gives this formula's value too.
  static tf2::Transform tool(double t) {return pose(0.1, 0, 0.3 * t, 0, 0.2 * t, 0);}

  tf2::BufferCore core;
  const tf2::Transform arm = pose(0.2, 0, 0.5, 0, 0, M_PI / 2);
  const tf2::Transform camera = pose(-0.1, 0.05, 1.2, -M_PI / 2, 0, -M_PI / 2);
};

TEST_F(TreeFixture, ChainsThroughStaticAndMovingEdges)
{
  // Lies between the samples at 2 s and 3 s of both moving edges, so each of them has to be
  // interpolated.
  const double t = 2.5;
  // Composed from the root downwards: world <- base, base <- arm, arm <- tool.
  const tf2::Transform world_tool = base(t) * arm * tool(t);
  const tf2::Transform world_camera = base(t) * camera;

  expectTransformNear(fromMsg(core.lookupTransform("world", "tool", at(t))), world_tool);
  // Across branches: tool seen from the camera.
  expectTransformNear(fromMsg(core.lookupTransform("camera", "tool", at(t))),
    world_camera.inverse() * world_tool);
  expectTransformNear(fromMsg(core.lookupTransform("tool", "camera", at(t))),
    world_tool.inverse() * world_camera);
  // Only static edges: valid at any time, even far outside the moving data.
  expectTransformNear(fromMsg(core.lookupTransform("camera", "arm", at(1000.0))),
    camera.inverse() * arm);
  // Same frame.
  expectTransformNear(fromMsg(core.lookupTransform("tool", "tool", at(2.0))),
    tf2::Transform::getIdentity());

  // Fixed-frame lookup: tool at 1.5 carried through world into camera at 4.5.
  auto travel = core.lookupTransform("camera", at(4.5), "tool", at(1.5), "world");
  // Each side uses base at its own time: 4.5 s for the camera, 1.5 s for the tool. Using one time
  // for both would give a different pose, as base moves in between.
  expectTransformNear(fromMsg(travel),
    (base(4.5) * camera).inverse() * (base(1.5) * arm * tool(1.5)));

  std::vector<std::string> chain;
  core._chainAsVector("camera", at(2.0), "tool", at(2.0), "world", chain);
  // base appears twice because the list goes up to the fixed frame and down again, although both
  // ends hang below base.
  EXPECT_EQ(chain, (std::vector<std::string>{"tool", "arm", "base", "world", "base", "camera"}));

  std::string parent;
  ASSERT_TRUE(core._getParent("tool", at(2.0), parent));
  EXPECT_EQ(parent, "arm");
  // world is a known name but a root: it has not been the child of an edge, so there is no parent
  // to report.
  EXPECT_FALSE(core._getParent("world", at(2.0), parent));
  EXPECT_NE(core.allFramesAsString().find("Frame tool exists with parent arm.\n"),
    std::string::npos);
  // Matches the start of base's block and leaves out the numeric lines that follow. The
  // broadcaster is the authority string passed in SetUp.
  EXPECT_NE(core.allFramesAsYAML().find("base: \n  parent: 'world'\n  broadcaster: 'odom'\n"),
    std::string::npos);
}

TEST_F(TreeFixture, TimeZeroUsesTheLatestTimeCommonToTheChain)
{
  // tool's data ends at 3, base's at 5: the chain is only known up to 3.
  auto msg = core.lookupTransform("world", "tool", tf2::TimePointZero);
  EXPECT_NEAR(stampSec(msg), 3.0, 1e-9);
  expectTransformNear(fromMsg(msg), base(3.0) * arm * tool(3.0));

  // Static edges do not hold the time back.
  msg = core.lookupTransform("world", "camera", tf2::TimePointZero);
  EXPECT_NEAR(stampSec(msg), 5.0, 1e-9);
  expectTransformNear(fromMsg(msg), base(5.0) * camera);

  // Below the common ancestor only the edges on the path count: base's
  // history does not matter between camera and tool.
  msg = core.lookupTransform("camera", "tool", tf2::TimePointZero);
  EXPECT_NEAR(stampSec(msg), 3.0, 1e-9);
  expectTransformNear(fromMsg(msg), camera.inverse() * arm * tool(3.0));

  msg = core.lookupTransform("camera", "arm", tf2::TimePointZero);
  // Both edges on the path are static, so no stamp limits the time and the result carries zero.
  EXPECT_EQ(msg.header.stamp.sec, 0);
  EXPECT_EQ(msg.header.stamp.nanosec, 0u);
}

TEST_F(TreeFixture, FailuresRaiseTheRightExceptionWithTf2Texts)
{
  // island and rock form a second tree without a link to world. beacon hangs below world but has a
  // single sample, at 7 s, later than the rest of the data.
  core.setTransform(makeTf("island", "rock", 1.0, pose(0, 0, 0, 0, 0, 0)), "test");
  core.setTransform(makeTf("world", "beacon", 7.0, pose(0, 0, 0, 0, 0, 0)), "test");

  // Each row holds target, source, time, expected kind and full text. A time of 0.0 becomes
  // TimePointZero in the loop and so asks for the latest common time.
  const std::vector<std::tuple<std::string, std::string, double, tf2::TF2Error, std::string>>
  cases = {
    {"nowhere", "tool", 2.0, tf2::TF2Error::TF2_LOOKUP_ERROR,
      "\"nowhere\" passed to lookupTransform argument target_frame does not exist. "},
    {"world", "nowhere", 2.0, tf2::TF2Error::TF2_LOOKUP_ERROR,
      "\"nowhere\" passed to lookupTransform argument source_frame does not exist. "},
    {"world", "tool", 3.5, tf2::TF2Error::TF2_EXTRAPOLATION_ERROR,
      "Lookup would require extrapolation into the future.  Requested time 3.500000 but the "
      "latest data is at time 3.000000, when looking up transform from frame [tool] to frame "
      "[world]"},
    {"camera", "tool", 0.5, tf2::TF2Error::TF2_EXTRAPOLATION_ERROR,
      "Lookup would require extrapolation into the past.  Requested time 0.500000 but the "
      "earliest data is at time 1.000000, when looking up transform from frame [tool] to frame "
      "[camera]"},
    {"world", "beacon", 6.0, tf2::TF2Error::TF2_EXTRAPOLATION_ERROR,
      "Lookup would require extrapolation at time 6.000000, but only time 7.000000 is in the "
      "buffer, when looking up transform from frame [beacon] to frame [world]"},
    // beacon's only sample (7) is newer than tool's latest (3).
    {"beacon", "tool", 0.0, tf2::TF2Error::TF2_EXTRAPOLATION_ERROR,
      "Lookup would require extrapolation at time 3.000000, but only time 7.000000 is in the "
      "buffer, when looking up transform from frame [tool] to frame [beacon]"},
    {"rock", "tool", 1.0, tf2::TF2Error::TF2_CONNECTIVITY_ERROR,
      "Could not find a connection between 'rock' and 'tool' because they are not part of the "
      "same tree.Tf has two or more unconnected trees."},
    {"rock", "tool", 0.0, tf2::TF2Error::TF2_CONNECTIVITY_ERROR,
      "Could not find a connection between 'rock' and 'tool' because they are not part of the "
      "same tree.Tf has two or more unconnected trees."},
    {"", "tool", 2.0, tf2::TF2Error::TF2_INVALID_ARGUMENT_ERROR,
      "Invalid argument passed to lookupTransform argument target_frame in tf2 frame_ids "
      "cannot be empty"},
    {"world", "/tool", 2.0, tf2::TF2Error::TF2_INVALID_ARGUMENT_ERROR,
      "Invalid argument \"/tool\" passed to lookupTransform argument source_frame in tf2 "
      "frame_ids cannot start with a '/' like: "},
  };
  for (const auto & [target, source, time, kind, text] : cases) {
    SCOPED_TRACE(target + " <- " + source);
    const tf2::TimePoint when = time == 0.0 ? tf2::TimePointZero : at(time);
    // Keeps this value if nothing is thrown, which then fails the comparison with the expected
    // kind.
    tf2::TF2Error got = tf2::TF2Error::TF2_NO_ERROR;
    std::string what;
    // Catches by concrete class, since the type itself is under test. An exception of another type
    // leaves the test body and fails the test.
    try {
      core.lookupTransform(target, source, when);
    } catch (const tf2::LookupException & e) {
      got = tf2::TF2Error::TF2_LOOKUP_ERROR;
      what = e.what();
    } catch (const tf2::ExtrapolationException & e) {
      got = tf2::TF2Error::TF2_EXTRAPOLATION_ERROR;
      what = e.what();
    } catch (const tf2::ConnectivityException & e) {
      got = tf2::TF2Error::TF2_CONNECTIVITY_ERROR;
      what = e.what();
    } catch (const tf2::InvalidArgumentException & e) {
      got = tf2::TF2Error::TF2_INVALID_ARGUMENT_ERROR;
      what = e.what();
    }
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(kind));
    // Compares the text in full, trailing spaces included, so rewording a message in the buffer
    // means changing the table too.
    EXPECT_EQ(what, text);

    // canTransform agrees and reports a reason without throwing.
    std::string error;
    // The reason is only required to be non-empty here, because canTransform words an unknown
    // frame differently from lookupTransform.
    EXPECT_FALSE(core.canTransform(target, source, when, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(core.canTransform(target, source, when));
  }
  // Every one of them is a TransformException, which is what callers catch.
  EXPECT_THROW(core.lookupTransform("world", "tool", at(99.0)), tf2::TransformException);
  EXPECT_THROW(core.lookupTransform("world", "tool", at(99.0)), std::runtime_error);

  std::string error;
  EXPECT_FALSE(core.canTransform("nowhere", "tool", at(2.0), &error));
  EXPECT_EQ(error, "Invalid frame ID \"nowhere\" passed to canTransform argument target_frame - "
    "frame does not exist");
  // Malformed names: the same words lookupTransform throws, naming canTransform.
  EXPECT_FALSE(core.canTransform("", "tool", at(2.0), &error));
  EXPECT_EQ(error, "Invalid argument passed to canTransform argument target_frame in tf2 "
    "frame_ids cannot be empty");
  EXPECT_FALSE(core.canTransform("world", "/tool", at(2.0), &error));
  EXPECT_EQ(error, "Invalid argument \"/tool\" passed to canTransform argument source_frame in "
    "tf2 frame_ids cannot start with a '/' like: ");
  EXPECT_TRUE(core.canTransform("camera", "tool", at(2.0), &error));
  EXPECT_TRUE(core.canTransform("camera", at(4.5), "tool", at(1.5), "world", &error));
  // The camera leg needs base in world at 5.5 s, past base's last sample at 5 s. The tool leg at
  // 1.5 s has its data, so this failure comes from the second leg.
  EXPECT_FALSE(core.canTransform("camera", at(5.5), "tool", at(1.5), "world", &error));
}

TEST(BufferCore, CacheKeepsOnlyItsLengthAndRejectsBadSamples)
{
  // A short window makes the limits easy to reach; the stamps below are chosen against these 10 s.
  tf2::BufferCore core(tf2::durationFromSec(10.0));
  EXPECT_EQ(core.getCacheLength(), std::chrono::seconds(10));
  ASSERT_TRUE(core.setTransform(makeTf("map", "base", 100.0, pose(1, 0, 0, 0, 0, 0)), "a"));
  ASSERT_TRUE(core.setTransform(makeTf("map", "base", 105.0, pose(2, 0, 0, 0, 0, 0)), "a"));
  ASSERT_TRUE(core.setTransform(makeTf("map", "base", 112.0, pose(3, 0, 0, 0, 0, 0)), "a"));
  // 100 fell out of the 10 s window behind 112; 105 is still held.
  EXPECT_THROW(core.lookupTransform("map", "base", at(101.0)), tf2::ExtrapolationException);
  EXPECT_NEAR(fromMsg(core.lookupTransform("map", "base", at(105.0))).getOrigin().x(), 2.0, kEps);
  // Older than the window: refused. A repeated stamp: refused, first value kept.
  EXPECT_FALSE(core.setTransform(makeTf("map", "base", 101.0, pose(9, 0, 0, 0, 0, 0)), "a"));
  EXPECT_FALSE(core.setTransform(makeTf("map", "base", 112.0, pose(9, 0, 0, 0, 0, 0)), "a"));
  EXPECT_NEAR(fromMsg(core.lookupTransform("map", "base", at(112.0))).getOrigin().x(), 3.0, kEps);
  // Out-of-order but inside the window: inserted in time order.
  ASSERT_TRUE(core.setTransform(makeTf("map", "base", 108.0, pose(5, 0, 0, 0, 0, 0)), "a"));
  // Halfway between x = 5 at 108 s and x = 3 at 112 s. Without the late sample, the neighbours at
  // 105 s and 112 s would give about 2.71 instead.
  EXPECT_NEAR(fromMsg(core.lookupTransform("map", "base", at(110.0))).getOrigin().x(), 4.0, kEps);

  // Malformed samples are refused without touching the tree.
  auto bad = makeTf("map", "map", 120.0, pose(0, 0, 0, 0, 0, 0));
  // The bad samples are stamped 120 s, newer than the stored data. If one for base were kept, the
  // latest time checked after them would no longer be 112.
  EXPECT_FALSE(core.setTransform(bad, "a"));
  bad = makeTf("map", "", 120.0, pose(0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(core.setTransform(bad, "a"));
  bad = makeTf("", "base", 120.0, pose(0, 0, 0, 0, 0, 0));
  EXPECT_FALSE(core.setTransform(bad, "a"));
  bad = makeTf("map", "base", 120.0, pose(0, 0, 0, 0, 0, 0));
  // One NaN component is enough for a refusal, even with a valid rotation.
  bad.transform.translation.y = std::nan("");
  EXPECT_FALSE(core.setTransform(bad, "a"));
  bad = makeTf("map", "base", 120.0, pose(0, 0, 0, 0, 0, 0));
  // The other components are zero, so the squared length is 4, far outside the allowed 0.01 around
  // 1.
  bad.transform.rotation.w = 2.0;
  EXPECT_FALSE(core.setTransform(bad, "a"));
  EXPECT_NEAR(stampSec(core.lookupTransform("map", "base", tf2::TimePointZero)), 112.0, 1e-9);

  // A slightly denormalised quaternion is accepted and normalised.
  auto near_unit = makeTf("map", "base", 113.0, pose(0, 0, 0, 0, 0, 0));
  // Gives a squared length of 1.002001, inside the allowance. The lookup must then return 1, not
  // the 1.001 that was sent.
  near_unit.transform.rotation.w = 1.001;
  ASSERT_TRUE(core.setTransform(near_unit, "a"));
  EXPECT_NEAR(core.lookupTransform("map", "base", at(113.0)).transform.rotation.w, 1.0, kEps);

  // A static edge takes the newest value; clear() forgets data, not names.
  core.setTransform(makeTf("base", "laser", 0.0, pose(1, 0, 0, 0, 0, 0)), "a", true);
  core.setTransform(makeTf("base", "laser", 0.0, pose(7, 0, 0, 0, 0, 0)), "a", true);
  EXPECT_NEAR(fromMsg(core.lookupTransform("base", "laser", at(3.0))).getOrigin().x(), 7.0, kEps);
  core.clear();
  EXPECT_TRUE(core._frameExists("laser"));
  // A cleared cache has no sample whose time could be at fault, so the failure is reported as a
  // missing connection and not as an extrapolation.
  EXPECT_THROW(core.lookupTransform("base", "laser", at(3.0)), tf2::ConnectivityException);
}

// Two frames naming each other as parent: every walk up the tree must give
// up with a lookup error instead of circling forever.
TEST(BufferCore, ALoopInTheTreeIsALookupErrorForEveryKindOfLookup)
{
  tf2::BufferCore core;
  ASSERT_TRUE(core.setTransform(makeTf("a", "b", 1.0, pose(1, 0, 0, 0, 0, 0)), "test"));
  // Closes the loop. setTransform accepts it, since it looks at one edge at a time; the walk of a
  // later lookup is what notices.
  ASSERT_TRUE(core.setTransform(makeTf("b", "a", 1.0, pose(1, 0, 0, 0, 0, 0)), "test"));
  ASSERT_TRUE(core.setTransform(makeTf("map", "x", 1.0, pose(0, 0, 0, 0, 0, 0)), "test"));
  const std::string loop_text = "The tf tree is invalid because it contains a loop.\n";
  // With 1 s the loop is met while the transform is being composed, with time zero already while
  // the common time is searched. Both walks must stop.
  for (const tf2::TimePoint when : {at(1.0), tf2::TimePointZero}) {
    SCOPED_TRACE(tf2::displayTimePoint(when));
    try {
      // x lies outside the circle of a and b, so the walk from a does not meet its target and runs
      // into the depth limit.
      core.lookupTransform("x", "a", when);
      ADD_FAILURE() << "no exception";
    } catch (const tf2::LookupException & e) {
      // rfind with position 0 tests for a prefix. The frame listing that follows the first line is
      // not compared.
      EXPECT_EQ(std::string(e.what()).rfind(loop_text, 0), 0u) << e.what();
    }
    std::string error;
    EXPECT_FALSE(core.canTransform("x", "a", when, &error));
    EXPECT_EQ(error.rfind(loop_text, 0), 0u) << error;
  }
}

TEST(BufferCore, ConcurrentWritersAndReadersSeeConsistentSamples)
{
  // Each sample's x equals its stamp, so any torn or mixed read shows up.
  tf2::BufferCore core(tf2::durationFromSec(1000.0));
  core.setTransform(makeTf("map", "base", 1.0, pose(1.0, 0, 0, 0, 0, 0)), "w");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
      for (int i = 2; i <= 2000; ++i) {
        // base is written before tool for each i, so tool's latest stamp has a base sample with
        // the same stamp. A zero-time lookup then lands on stored samples of both edges: x = i
        // from base, y = i from tool, stamp i.
        core.setTransform(makeTf("map", "base", i, pose(i, 0, 0, 0, 0, 0)), "w");
        core.setTransform(makeTf("base", "tool", i, pose(0, i, 0, 0, 0, 0)), "w");
      }
      done = true;
    });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
        // Readers keep going until the writer sets the flag after its last pair, so lookups run
        // against a buffer that is still changing.
        while (!done) {
          try {
            auto m = core.lookupTransform("map", "tool", tf2::TimePointZero);
            const double s = stampSec(m);
            if (std::fabs(m.transform.translation.x - s) > 1e-6 ||
            std::fabs(m.transform.translation.y - s) > 1e-6)
            {
              // Mismatches are counted in an atomic shared by the readers and checked once, after
              // the threads have been joined.
              ++bad;
            }
          } catch (const tf2::TransformException &) {
            // "tool" may not exist yet at the very start.
          }
          // Reads the name list as well, which may coincide with the writer registering "tool".
          std::vector<std::string> names = core.getAllFrameNames();
          (void)names;
        }
      });
  }
  writer.join();
  for (auto & t : readers) {
    t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  // The last pair written has stamp 2000 on both edges, so that is the common time once the writer
  // has finished.
  EXPECT_NEAR(stampSec(core.lookupTransform("map", "tool", tf2::TimePointZero)), 2000.0, 1e-9);
}

TEST(BufferCore, ListenersHearAcceptedSamplesOnly)
{
  tf2::BufferCore core;
  // A plain int is enough: listeners run inside setTransform, here on the test's own thread.
  int calls = 0;
  auto handle = core._addTransformsChangedListener([&] {++calls;});
  core.setTransform(makeTf("map", "base", 1.0, pose(0, 0, 0, 0, 0, 0)), "a");
  core.setTransform(makeTf("map", "base", 1.0, pose(0, 0, 0, 0, 0, 0)), "a");  // repeated
  // The repeated stamp is refused before listeners are called, so two calls to setTransform count
  // once.
  EXPECT_EQ(calls, 1);
  core._removeTransformsChangedListener(handle);
  core.setTransform(makeTf("map", "base", 2.0, pose(0, 0, 0, 0, 0, 0)), "a");
  // The sample at 2 s has a new stamp and is accepted, so the unchanged count comes from the
  // removal and not from a refusal.
  EXPECT_EQ(calls, 1);
}

}  // namespace
