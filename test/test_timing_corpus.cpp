// Pins the retimings' results: a corpus of trajectories, built from seeds
// here, and a digest of every output (times, velocities, accelerations and
// the whole report but its wall-clock time) recorded in
// test/data/timing_corpus.json. A change that alters any bit of a result
// fails here; one that means to must record the corpus again:
//   ZEK_TIMING_CORPUS_RECORD=1 build/test/zek_timing_corpus
// (writes the file into the source tree).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_cubic_spline_timing_checker.hpp"
#include "zek/follow_joints_quintic_timing.hpp"
#include "zek/rokae_cubic_spline_timing.hpp"

using nlohmann::json;
using qor_robot::FollowJointsQuinticTiming;
using qor_robot::RokaeCubicSplineTiming;
using namespace timing_test;

namespace
{
enum class Shape
{
  kWalk,
  kLine,
  kReversals
};

struct Case
{
  std::string name;
  bool quintic = false;
  Shape shape = Shape::kWalk;
  std::size_t points = 2;
  std::uint32_t seed = 1;
  double step = 0.3;
  double linear = 0.0;   // link6 m/s, 0 = off
  double angular = 0.0;  // link6 rad/s, 0 = off
  bool zero_ends = true;
  bool optimize = false;
  double scaling = 0.5;
};

trajectory_msgs::msg::JointTrajectory build(const Case& c)
{
  std::mt19937 rng(c.seed);
  if (c.shape == Shape::kWalk)
    return randomArmTrajectory(rng, c.points, c.step);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> a(6), b(6);
  for (std::size_t j = 0; j < 6; ++j)
  {
    a[j] = 0.8 * unit(rng);
    b[j] = a[j] + c.step * unit(rng);
  }
  std::vector<std::vector<double>> positions;
  for (std::size_t k = 0; k < c.points; ++k)
  {
    std::vector<double> q(6);
    // A straight line from a to b, or a zig-zag that turns back at every point.
    const double s = c.shape == Shape::kLine ? (c.points > 1 ? double(k) / double(c.points - 1) : 0.0) :
                                               (k % 2 == 0 ? 0.0 : 1.0);
    for (std::size_t j = 0; j < 6; ++j)
      q[j] = a[j] + s * (b[j] - a[j]);
    positions.push_back(q);
  }
  return makeTrajectory(armJoints(), positions);
}

std::vector<Case> corpus()
{
  std::vector<Case> cases;
  auto add = [&cases](Case c) {
    std::ostringstream name;
    name << (c.quintic ? "quintic" : "cubic") << "_"
         << (c.shape == Shape::kWalk ? "walk" : c.shape == Shape::kLine ? "line" : "reversals") << "_" << c.points
         << "_s" << c.seed << (c.linear > 0 ? "_lin" : "") << (c.angular > 0 ? "_ang" : "")
         << (c.zero_ends ? "" : "_natural") << (c.optimize ? "_opt" : "");
    c.name = name.str();
    cases.push_back(c);
  };
  std::uint32_t seed = 100;
  for (const std::size_t n : {2u, 3u, 5u, 10u, 30u, 100u})
    for (const int variant : {0, 1, 2, 3})
    {
      Case c;
      c.points = n;
      c.seed = ++seed;
      c.step = n <= 10 ? 0.5 : 0.15;
      c.linear = variant == 1 || variant == 3 ? 0.3 : 0.0;
      c.angular = variant >= 2 ? 1.0 : 0.0;
      c.zero_ends = variant != 2;
      c.optimize = variant % 2 == 1;
      c.scaling = variant == 0 ? 1.0 : 0.5;
      add(c);
      c.quintic = true;
      add(c);
    }
  for (const Shape shape : {Shape::kLine, Shape::kReversals})
    for (const std::size_t n : {2u, 4u, 12u, 40u})
    {
      Case c;
      c.shape = shape;
      c.points = n;
      c.seed = ++seed;
      c.step = shape == Shape::kLine ? 1.2 : 0.2;
      c.linear = n == 12 ? 0.25 : 0.0;
      c.zero_ends = n != 4;
      c.optimize = n == 40;
      add(c);
      c.quintic = true;
      add(c);
    }
  // Long ones: the lengths the arm's planners produce after dense resampling.
  for (const std::size_t n : {300u, 1000u})
  {
    Case c;
    c.points = n;
    c.seed = ++seed;
    c.step = 0.05;
    add(c);
    c.linear = 0.3;
    c.seed = ++seed;
    add(c);
    c.quintic = true;
    c.linear = 0.0;
    add(c);
  }
  return cases;
}

std::uint64_t fnv1a(std::uint64_t hash, const void* data, std::size_t size)
{
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i)
  {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

struct Outcome
{
  std::string digest;
  json exact;  // a few values in full, to show what moved when the digest does not match
};

std::string hexDouble(double v)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%a", v);
  return text;
}

Outcome run(const Case& c, const moveit::core::RobotModelPtr& model)
{
  const auto* group = model->getJointModelGroup("xm_group");
  auto traj = build(c);
  bool success = false;
  std::string message;
  json report;
  if (c.quintic)
  {
    FollowJointsQuinticTiming::Options o;
    o.velocity_scaling = c.scaling;
    o.acceleration_scaling = c.scaling;
    o.max_link6_linear_velocity_mps = c.linear;
    o.max_link6_angular_velocity_radps = c.angular;
    const auto r = FollowJointsQuinticTiming::retime(traj, model, group, o, {});
    success = r.success;
    message = r.message;
    report = r.debug;
  }
  else
  {
    RokaeCubicSplineTiming::SegmentOptions o;
    o.velocity_scaling = c.scaling;
    o.acceleration_scaling = c.scaling;
    o.max_link6_linear_velocity_mps = c.linear;
    o.max_link6_angular_velocity_radps = c.angular;
    o.boundary_zero_velocity = c.zero_ends;
    o.optimize_time = c.optimize;
    const auto r = RokaeCubicSplineTiming::retimeSegment(traj, 0, traj.points.size(), model, group, o, {});
    success = r.success;
    message = r.message;
    report = r.debug;
  }
  report.erase("elapsed_ms");
  std::uint64_t hash = 1469598103934665603ull;
  hash = fnv1a(hash, &success, sizeof(success));
  hash = fnv1a(hash, message.data(), message.size());
  for (const auto& p : traj.points)
  {
    hash = fnv1a(hash, &p.time_from_start.sec, sizeof(p.time_from_start.sec));
    hash = fnv1a(hash, &p.time_from_start.nanosec, sizeof(p.time_from_start.nanosec));
    hash = fnv1a(hash, p.velocities.data(), p.velocities.size() * sizeof(double));
    hash = fnv1a(hash, p.accelerations.data(), p.accelerations.size() * sizeof(double));
  }
  // The report's numbers are written with enough digits to read back exactly.
  const std::string text = report.dump();
  hash = fnv1a(hash, text.data(), text.size());
  char digest[17];
  std::snprintf(digest, sizeof(digest), "%016llx", static_cast<unsigned long long>(hash));
  Outcome out;
  out.digest = digest;
  out.exact = {{"success", success},
               {"total_time_sec", hexDouble(report.value("total_time_sec", 0.0))},
               {"max_constraint_ratio", hexDouble(report.value("max_constraint_ratio", 0.0))},
               {"last_velocity_joint0", hexDouble(traj.points.size() > 1 && !traj.points[traj.points.size() - 2].velocities.empty() ?
                                                      traj.points[traj.points.size() - 2].velocities[0] :
                                                      0.0)}};
  return out;
}

std::string corpusPath()
{
  const char* dir = std::getenv("ZEK_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/test/data/timing_corpus.json";
}
}  // namespace

TEST(TimingCorpus, EveryOutputIsReproducedBitForBit)
{
  const auto model = loadArm();
  const std::vector<Case> cases = corpus();
  if (std::getenv("ZEK_TIMING_CORPUS_RECORD"))
  {
    json recorded = json::object();
    for (const Case& c : cases)
    {
      const Outcome o = run(c, model);
      recorded[c.name] = {{"digest", o.digest}, {"exact", o.exact}};
    }
    std::ofstream(corpusPath()) << recorded.dump(1) << "\n";
    GTEST_SKIP() << "recorded " << cases.size() << " cases into " << corpusPath();
  }
  std::ifstream in(corpusPath());
  ASSERT_TRUE(in.good()) << corpusPath();
  const json recorded = json::parse(in);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(recorded.contains(c.name));
    const Outcome o = run(c, model);
    EXPECT_EQ(o.exact, recorded[c.name]["exact"]);
    EXPECT_EQ(o.digest, recorded[c.name]["digest"].get<std::string>());
  }
}
