// Assembly of the force approach's controller trajectory: settle, retreat,
// segment timing in every mode with its layout and joins, the descent-speed
// cap and the final time floor, checked on the test arm by sampling the
// motion a controller interpolates between the points.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>

#include "force_approach_assembly.hpp"
#include "move_group_master_internal.hpp"
#include "rclcpp/logger.hpp"
#include "test_cubic_spline_timing_checker.hpp"

using namespace timing_test;
using trajectory_msgs::msg::JointTrajectory;
using zek_master::ForceApproachAssembly;
using zek_master::ForceApproachSettings;
using zek_master::ForceApproachTimingContext;
using zek_master::clampForceApproachScaling;

namespace
{
// Builds evenly spaced joint positions from one pose to the other, both ends included. Three
// points from 0 to 1 give 0, 0.5 and 1 in each joint; one point gives just the start pose and zero
// points an empty list. The target must hold at least as many joints as the start, because the
// start's size drives the inner loop.
std::vector<std::vector<double>> line(std::size_t points, const std::vector<double>& from, const std::vector<double>& to)
{
  std::vector<std::vector<double>> out;
  for (std::size_t k = 0; k < points; ++k)
  {
    // The fraction divides by the number of gaps, so a single point needs its own case or it would
    // divide zero by zero.
    const double s = points > 1 ? static_cast<double>(k) / static_cast<double>(points - 1) : 0.0;
    std::vector<double> q(from.size());
    for (std::size_t j = 0; j < q.size(); ++j)
      q[j] = from[j] + s * (to[j] - from[j]);
    out.push_back(q);
  }
  return out;
}

// Six-joint poses in radians. The tests compare results against these constants, so moving one
// changes the joins, the descent speed and the retreat length that the default trajectory
// produces.
const std::vector<double> kApproachStart{0.0, -0.6, 1.2, 0.0, 0.9, 0.0};
const std::vector<double> kApproachEnd{0.4, -0.3, 0.9, 0.3, 0.7, 0.2};
// The descent: the first suffix point a Cartesian step away from the approach end.
const std::vector<double> kSuffixStart{0.403, -0.297, 0.896, 0.302, 0.703, 0.201};
// The last suffix pose, which the settle points copy and from which the retreat walks back. With
// the default 11 suffix points, joint 1 covers 0.027 rad in ten steps of 0.0027.
const std::vector<double> kContact{0.43, -0.27, 0.86, 0.32, 0.73, 0.21};

// Positions with raw times, at rest, as the planner hands them over.
JointTrajectory asPlanned(const std::vector<std::vector<double>>& positions)
{
  // Point k is stamped 0.1 * k seconds and gets zero velocity and acceleration. The fixed size of
  // 6 ties this helper to the six-joint arm; trajectories with other joint sets are built
  // separately in their tests.
  auto t = makeTrajectory(armJoints(), positions);
  for (std::size_t k = 0; k < t.points.size(); ++k)
  {
    t.points[k].time_from_start = zek_master::secondsToDurationMsg(0.1 * k);
    t.points[k].velocities.assign(6, 0.0);
    t.points[k].accelerations.assign(6, 0.0);
  }
  return t;
}

// Approach followed by the force suffix.
JointTrajectory plannedTrajectory(std::size_t approach_points = 8, std::size_t suffix_points = 11,
                                  const std::vector<double>& suffix_start = kSuffixStart)
{
  // The defaults give 8 + 11 = 19 points: indices 0 to 7 are the approach, 8 to 18 the suffix,
  // with the contact at 18. Tests that pass 8 as the approach length rely on this layout. The step
  // from index 7 to 8 belongs to neither line and becomes the join.
  auto positions = line(approach_points, kApproachStart, kApproachEnd);
  const auto suffix = line(suffix_points, suffix_start, kContact);
  positions.insert(positions.end(), suffix.begin(), suffix.end());
  return asPlanned(positions);
}

double timeOf(const JointTrajectory& t, std::size_t k)
{
  return seconds(t.points[k].time_from_start);
}

// Fixture that loads the arm once per test and wires a timing context to settings the test can
// edit. The context keeps a pointer to the settings member, so assigning fresh settings inside a
// loop takes effect without rebuilding the context.
class ForceApproachAssemblyTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    model_ = loadArm();
    group_ = model_->getJointModelGroup("xm_group");
    settings_ = ForceApproachSettings{};
    context_.settings = &settings_;
    context_.model = model_;
    context_.group = group_;
    context_.request_id = 7;
    // The forward kinematics function is given a RobotState of its own, created here for it and
    // shared with no other part of the fixture. A test may replace the function, as the retreat
    // test does with a fake.
    context_.link6_position = zek_master::makeLink6PositionFn(std::make_shared<moveit::core::RobotState>(model_),
                                                               group_, armJoints(), "test fk");
  }

  // Takes the planned trajectory by value and returns it with settle and retreat points added, but
  // not yet timed. The trajectory must be in place before reset, which derives the contact index
  // from it, and settle must come before retreat so the points end up in the order contact,
  // settle, retreat.
  ForceApproachAssembly assemble(JointTrajectory planned, std::size_t approach_points)
  {
    ForceApproachAssembly assembly;
    assembly.trajectory = std::move(planned);
    assembly.reset(approach_points);
    zek_master::appendSettlePoints(assembly, settings_);
    zek_master::appendRetreatPoints(assembly, context_);
    return assembly;
  }

  // Forward kinematics for one pose. A failure is recorded as a test failure but does not stop the
  // test; the zero vector is then returned, so speeds computed from it mean nothing.
  Eigen::Vector3d link6(const JointTrajectory& t, const std::vector<double>& q)
  {
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    EXPECT_TRUE(context_.link6_position(t, q, p));
    return p;
  }

  // Shared ownership of the model keeps the raw group pointer below valid, since the group belongs
  // to the model.
  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
  ForceApproachSettings settings_;
  ForceApproachTimingContext context_;
};
}  // namespace

TEST(ForceApproachTimingSettings, ModesAndScalingsNormalise)
{
  // Each row holds the given name, the expected mode and whether the name counts as known. Case is
  // ignored, and both an empty name and "default" are known spellings of preserve_points. An
  // unknown name also yields preserve_points, so the flag is the one way to tell a fallback from a
  // choice.
  const std::vector<std::tuple<std::string, std::string, bool>> modes{
      {"preserve_points", "preserve_points", true}, {"", "preserve_points", true},
      {"default", "preserve_points", true},         {"DEFAULT", "preserve_points", true},
      {"Raw_Floor", "raw_floor", true},             {"TOTG_RESAMPLE", "totg_resample", true},
      {"rokae_cubic_spline", "rokae_cubic_spline", true}, {"totg", "preserve_points", false},
      {"iptp ", "preserve_points", false}};
  for (const auto& [given, expected, known] : modes)
  {
    // Starts at the opposite of the expected value, so a function that never writes the flag fails
    // in both directions.
    bool recognised = !known;
    EXPECT_EQ(zek_master::normalizeForceApproachTimingMode(given, &recognised), expected) << "'" << given << "'";
    EXPECT_EQ(recognised, known) << "'" << given << "'";
  }
  // Scalings are held to the range 0.001 to 1.0. Zero and negative values go to the lower end, so
  // a later division by a scaled limit cannot hit zero, while NaN becomes 1.0.
  const std::vector<std::pair<double, double>> scalings{
      {0.25, 0.25}, {0.0, 0.001}, {-3.0, 0.001}, {0.0005, 0.001}, {0.001, 0.001},
      {0.999, 0.999}, {1.0, 1.0}, {1.5, 1.0}, {std::nan(""), 1.0}};
  for (const auto& [given, expected] : scalings)
    EXPECT_DOUBLE_EQ(zek_master::clampForceApproachScaling(given), expected) << given;
}

TEST_F(ForceApproachAssemblyTest, SettleCopiesTheContactOverTheSettleTime)
{
  // Pairs of settle count and settle time. Zero points must leave the trajectory alone, and the
  // negative time must act as zero, which puts both settle points at the contact's own time until
  // the segments are timed.
  for (const auto& [count, span] : std::vector<std::pair<int, double>>{{0, 0.5}, {1, 0.5}, {3, 0.6}, {2, -1.0}})
  {
    SCOPED_TRACE("settle_count " + std::to_string(count));
    settings_.settle_count = count;
    settings_.grasp_settle_time_sec = span;
    ForceApproachAssembly assembly;
    assembly.trajectory = plannedTrajectory();
    assembly.reset(8);
    const std::size_t contact = assembly.suffix_last;
    const double t0 = timeOf(assembly.trajectory, contact);
    zek_master::appendSettlePoints(assembly, settings_);
    // The settle end index is one past the last settle point. With the contact at 18 and three
    // settle points it is 18 + 1 + 3 = 22, and with none it is 19.
    EXPECT_EQ(assembly.settle_end, contact + 1 + static_cast<std::size_t>(count));
    EXPECT_EQ(assembly.settle_points, static_cast<std::size_t>(count));
    // Adding points makes the planner's per-point force data stop matching the list, so the flag
    // must be raised, but only if at least one point was really added.
    EXPECT_EQ(assembly.rebuild_yaml, count >= 1);
    for (int i = 1; i <= count; ++i)
    {
      const auto& point = assembly.trajectory.points[contact + i];
      EXPECT_EQ(point.positions, assembly.trajectory.points[contact].positions);
      // Settle points divide the time evenly after the contact: three points over 0.6 s land at
      // 0.2, 0.4 and 0.6 s. The loop does not run for a count of zero, so the division is never
      // reached with it.
      EXPECT_NEAR(timeOf(assembly.trajectory, contact + i), t0 + std::max(span, 0.0) * i / count, 1e-9);
    }
  }
}

TEST_F(ForceApproachAssemblyTest, RetreatWalksBackUntilTheRequestedDistance)
{
  // A fake link6 that sits at the first joint's value on x: distances by hand.
  // Suffix points (A = 2 .. S = 6) at x = 0.0, 0.01, 0.02, 0.03, 0.04.
  const auto planned = makeTrajectory({"a"}, {{-1.0}, {-0.5}, {0.0}, {0.01}, {0.02}, {0.03}, {0.04}});
  // No joint value in this test comes near 1e9, so this setting means that forward kinematics
  // never fails.
  double fail_at = 1e9;
  // The lambda holds the failure position by reference, so each case below picks its failing point
  // by assigning the variable. It must not outlive this test body, where that variable lives.
  context_.link6_position = [&fail_at](const JointTrajectory&, const std::vector<double>& q, Eigen::Vector3d& p) {
    if (q.empty() || std::fabs(q[0] - fail_at) < 1e-12)
      return false;
    p = Eigen::Vector3d(q[0], 0.0, 0.0);
    return true;
  };
  // One retreat request with the x values the walk should visit in order and the distance it
  // should report. The failure position is the joint value at which the fake kinematics refuses.
  struct Case
  {
    const char* what;
    double distance;
    bool enabled;
    double fail_from;
    std::vector<double> walked;
    double actual;
  };
  // Distances are measured from the contact at 0.04. A request of 0.02 passes 0.03, which is only
  // 0.01 away, and stops at 0.02. With a failure at 0.01 the walk keeps 0.03 and 0.02 and reports
  // the 0.02 m it reached, not the 0.5 m requested.
  const std::vector<Case> cases{
      {"stops at the first point that reaches it, that point included", 0.02, true, 1e9, {0.03, 0.02}, 0.02},
      {"longer than the suffix walks the whole suffix", 0.5, true, 1e9, {0.03, 0.02, 0.01, 0.0}, 0.04},
      {"disabled", 0.02, false, 1e9, {}, 0.0},
      {"too short to retreat", 1e-6, true, 1e9, {}, 0.0},
      {"negative distance", -0.02, true, 1e9, {}, 0.0},
      {"contact FK fails", 0.02, true, 0.04, {}, 0.0},
      {"FK fails down the suffix: the walk ends early", 0.5, true, 0.01, {0.03, 0.02}, 0.02},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    settings_.retreat_distance_m = c.distance;
    settings_.enable_retreat = c.enabled;
    settings_.retreat_time_sec = 1.0;
    fail_at = c.fail_from;
    ForceApproachAssembly assembly;
    assembly.trajectory = planned;
    // The contact is stamped 4 s so that the check below can tell retreat times counted from the
    // last point from times counted from zero.
    assembly.trajectory.points.back().time_from_start.sec = 4;
    assembly.reset(2);
    // Cleared so that the flag seen after the call can only come from the retreat step.
    assembly.rebuild_yaml = false;
    zek_master::appendRetreatPoints(assembly, context_);
    // The requested distance is recorded even when no retreat is made, as in the disabled case,
    // with negative requests stored as zero.
    EXPECT_DOUBLE_EQ(assembly.retreat_requested_m, std::max(c.distance, 0.0));
    // These two checks stop the test on a mismatch, because the loop below indexes the added
    // points.
    ASSERT_EQ(assembly.retreat_points, c.walked.size());
    ASSERT_EQ(assembly.count(), planned.points.size() + c.walked.size());
    EXPECT_NEAR(assembly.retreat_actual_m, c.actual, 1e-12);
    EXPECT_EQ(assembly.rebuild_yaml, !c.walked.empty());
    for (std::size_t k = 0; k < c.walked.size(); ++k)
    {
      const auto& point = assembly.trajectory.points[planned.points.size() + k];
      EXPECT_DOUBLE_EQ(point.positions[0], c.walked[k]);
      EXPECT_EQ(point.velocities, std::vector<double>{0.0});
      EXPECT_EQ(point.accelerations, std::vector<double>{0.0});
      // The retreat time is shared evenly: two points over 1 s after a contact at 4 s land at 4.5
      // and 5.0 s.
      EXPECT_NEAR(seconds(point.time_from_start), 4.0 + 1.0 * (k + 1) / c.walked.size(), 1e-9);
    }
  }
  // A one-point suffix (S = A) has nothing to walk back on.
  settings_.retreat_distance_m = 0.02;
  settings_.enable_retreat = true;
  fail_at = 1e9;
  // Resetting with 6 approach points out of 7 makes index 6 both the first suffix point and the
  // contact. Retreat is enabled and the distance is long enough, so the missing points can only be
  // due to the short suffix.
  ForceApproachAssembly single;
  single.trajectory = planned;
  single.reset(6);
  zek_master::appendRetreatPoints(single, context_);
  EXPECT_EQ(single.retreat_points, 0u);
  EXPECT_DOUBLE_EQ(single.retreat_requested_m, 0.02);
}

TEST_F(ForceApproachAssemblyTest, EveryModeLaysTheSegmentsOutWithinTheJointLimits)
{
  // The mixed-case name checks that timing normalises the mode itself; the report must then show
  // the normalised spelling.
  for (const std::string mode : {"preserve_points", "Raw_Floor", "rokae_cubic_spline", "totg_resample"})
  {
    SCOPED_TRACE(mode);
    settings_ = ForceApproachSettings{};
    settings_.trajectory_timing_mode = mode;
    auto assembly = assemble(plannedTrajectory(), 8);
    // Without retreat points the second join and the last segment would not exist, and the index
    // checks further down would be meaningless.
    ASSERT_GT(assembly.retreat_points, 0u);
    const auto result = zek_master::timeForceApproachSegments(assembly, context_);
    ASSERT_TRUE(result.success) << result.report.dump();
    const auto& report = result.report;
    EXPECT_EQ(report["mode"], zek_master::normalizeForceApproachTimingMode(mode));
    EXPECT_EQ(report["dt_floor_sec"], 0.02);
    EXPECT_EQ(report["velocity_scaling"]["position"], 0.25);
    EXPECT_EQ(report["velocity_scaling"]["force"], 0.15);
    ASSERT_EQ(report["segments"].size(), 4u);
    const std::vector<std::string> names{"approach", "suffix", "settle", "retreat"};
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(report["segments"][i]["name"], names[i]);
    EXPECT_EQ(report["segments"][2]["status"], "skipped_hold");
    // The settle points are copies: every settle pair is a zero-motion pair.
    EXPECT_EQ(report["segments"][2]["zero_motion_pairs"], 2u);
    // The cubic spline details appear in the report in that mode and must be absent in the others.
    EXPECT_EQ(report.contains("rokae_cubic_segments"), result.mode == "rokae_cubic_spline");

    const auto& t = assembly.trajectory;
    // A is the first suffix point, S the contact, E the first retreat point and N the point count.
    // They are read after timing because resampling changes the number of points and moves the
    // indices.
    const std::size_t A = assembly.approach_end, S = assembly.suffix_last, E = assembly.settle_end, N = t.points.size();
    ASSERT_LT(A, S);
    ASSERT_EQ(E, S + 4);
    ASSERT_LT(E, N);
    EXPECT_EQ(timeOf(t, 0), 0.0);
    for (std::size_t k = 1; k < N; ++k)
      ASSERT_GT(timeOf(t, k), timeOf(t, k - 1)) << "point " << k;
    // These are the two ends of the approach, suffix, settle and retreat, in that order. All must
    // be at rest, because the joins are timed as rest-to-rest moves and a leftover velocity on
    // either side would make that duration wrong.
    for (const std::size_t k : {std::size_t{0}, A - 1, A, S, S + 1, E - 1, E, N - 1})
    {
      EXPECT_EQ(t.points[k].velocities, std::vector<double>(6, 0.0)) << "point " << k;
      EXPECT_EQ(t.points[k].accelerations, std::vector<double>(6, 0.0)) << "point " << k;
    }
    // Settle: held at the contact, lasting max(0.02 per point, the settle time).
    EXPECT_NEAR(timeOf(t, E - 1) - timeOf(t, S), 0.02 + 0.5, 1e-6);
    // Each join is a rest-to-rest move of at least 0.02 s inside the scaled limits.
    for (const auto& [from, scaling] : {std::make_pair(A - 1, 0.15), std::make_pair(E - 1, 0.25)})
    {
      EXPECT_GE(timeOf(t, from + 1) - timeOf(t, from), 0.02 - 1e-9);
      // The range is half-open, so from to from + 2 covers exactly the one interval of the join.
      // Its velocity limit uses the scaling of the segment being entered: 0.15 for the suffix and
      // 0.25 for the retreat.
      const auto r = playedRatios(t, from, from + 2, scaledLimits(armVelocityLimits(), scaling),
                                  scaledLimits(armAccelerationLimits(), 0.25));
      EXPECT_LE(r.velocity, 1.0 + 1e-6) << "join after " << from;
      EXPECT_LE(r.acceleration, 1.0 + 1e-6) << "join after " << from;
    }
    // And the whole trajectory inside the arm's own limits.
    const auto r = playedRatios(t, 0, N, armVelocityLimits(), armAccelerationLimits());
    // The check runs over the unscaled limits from the first to the last point, so it also takes
    // in the intervals between segments that have no scaled check of their own above.
    EXPECT_LE(r.velocity, 1.0) << "velocity";
    EXPECT_LE(r.acceleration, 1.0) << "acceleration";
  }
}

TEST_F(ForceApproachAssemblyTest, AJoinGetsTheTimeItsStepNeeds)
{
  // The suffix starts 0.05 rad (joint 1) past the approach end: from rest to
  // rest, played as a quintic, that needs max(1.875 * 0.05 / (3.67 * 0.15),
  // sqrt(6 * 0.05 / (8 * 0.25))), far more than 0.02 s (which would ask for
  // 750 rad/s^2).
  settings_.trajectory_timing_mode = "raw_floor";
  // Without settle and retreat points the step from the approach into the suffix is the only join,
  // which is why the report must list exactly one.
  settings_.enable_retreat = false;
  settings_.settle_count = 0;
  std::vector<double> start = kApproachEnd;
  start[0] += 0.05;
  // Eight approach points and two suffix points put the join between indices 7 and 8. Only joint 1
  // moves by the extra 0.05 rad, so that joint alone sets the duration.
  auto assembly = assemble(plannedTrajectory(8, 2, start), 8);
  const auto result = zek_master::timeForceApproachSegments(assembly, context_);
  ASSERT_TRUE(result.success);
  // The velocity term is about 0.170 s and the acceleration term about 0.387 s, so acceleration
  // decides here. A rest-to-rest quintic peaks at 1.875 * d / T in velocity and about 5.77 * d /
  // T^2 in acceleration, so the factor 6 leaves a small margin.
  const double expected = std::max(1.875 * 0.05 / (3.67 * 0.15), std::sqrt(6.0 * 0.05 / (8.0 * 0.25)));
  EXPECT_NEAR(timeOf(assembly.trajectory, 8) - timeOf(assembly.trajectory, 7), expected, 1e-6);
  ASSERT_EQ(result.report["joins"].size(), 1u);
  EXPECT_NEAR(result.report["joins"][0]["sec"].get<double>(), expected, 1e-9);
  // A step of nothing keeps the 0.02 s floor.
  EXPECT_DOUBLE_EQ(zek_master::restToRestJoinSeconds(assembly.trajectory, 7, 7, 0.15, 0.25, model_), 0.02);
}

TEST_F(ForceApproachAssemblyTest, TheDescentNeverOutrunsItsConfiguredSpeed)
{
  // IPTP alone lets this suffix reach about 0.041 m/s.
  for (const auto& [speed, applied] : std::vector<std::pair<double, bool>>{{0.015, true}, {0.03, true}, {1.0, false}})
  {
    // The first two speeds lie below what the plain timing reaches, so the descent has to be
    // slowed; 1.0 m/s lies far above it and must leave the timing alone.
    SCOPED_TRACE(speed);
    settings_ = ForceApproachSettings{};
    settings_.force_suffix_descent_speed = speed;
    auto assembly = assemble(plannedTrajectory(), 8);
    const auto result = zek_master::timeForceApproachSegments(assembly, context_);
    ASSERT_TRUE(result.success);
    const auto& cap = result.report["descent_speed_cap"];
    EXPECT_EQ(cap["applied"], applied) << cap.dump();
    // The reported peak must agree with the decision: above the configured speed when the cap was
    // applied, and not above it otherwise.
    EXPECT_EQ(cap["max_speed_mps"].get<double>() > speed, applied);
    // Densely along the suffix as the controller interpolates it.
    const auto& t = assembly.trajectory;
    double fastest = 0.0;
    // Covers the intervals from the first suffix point to the contact. The join into the suffix is
    // left out, since it is timed by its own rule.
    for (std::size_t k = assembly.approach_end; k < assembly.suffix_last; ++k)
    {
      const auto& p = t.points[k];
      const auto& q = t.points[k + 1];
      const double T = timeOf(t, k + 1) - timeOf(t, k);
      std::vector<SegmentSampler> cubics;
      // Each joint gets a cubic from the positions and velocities at both ends of the interval;
      // the stored accelerations play no part in this check.
      for (std::size_t j = 0; j < 6; ++j)
        cubics.push_back(hermite({p.positions[j], p.velocities[j]}, {q.positions[j], q.velocities[j]}, T));
      Eigen::Vector3d previous = Eigen::Vector3d::Zero();
      for (int i = 0; i <= 100; ++i)
      {
        std::vector<double> x(6);
        for (std::size_t j = 0; j < 6; ++j)
          x[j] = cubics[j].position(T * i / 100.0);
        const auto position = link6(t, x);
        // Speed is the straight distance between neighbouring samples over a hundredth of the
        // interval. Sample 0 only supplies the first previous position. Such an average can fall
        // slightly below the true peak, so the dense sampling matters.
        if (i > 0)
          fastest = std::max(fastest, (position - previous).norm() / (T / 100.0));
        previous = position;
      }
    }
    // Two percent of slack is allowed above the configured speed.
    EXPECT_LE(fastest, speed * 1.02);
    if (applied)
    {
      // A capped descent must also come close to the configured speed, otherwise a timing that
      // slows far too much would pass.
      EXPECT_GT(fastest, speed * 0.9);
    }
  }
}

TEST_F(ForceApproachAssemblyTest, AFailedTimingSendsTheRestoredPointsOnlyWithinTheLimits)
{
  // One way for timing to fail, with the approach length and the per-segment results expected in
  // the report. The second case shows that overall failure is possible although all three segments
  // report success.
  struct Case
  {
    const char* what;
    std::string mode;
    std::size_t approach_points;  // the planned trajectory has 19 points
    bool approach_ok, suffix_ok, retreat_ok;
  };
  const std::vector<Case> cases{
      // No interval up to the spline's longest keeps link6 this slow: every
      // segment fails after the approach was already rewritten.
      {"cubic spline that cannot converge", "rokae_cubic_spline", 8, false, false, false},
      // An empty suffix gives an empty resampled list: nothing failed, yet nothing can be laid out.
      {"resampling with an empty suffix", "totg_resample", 19, true, true, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    settings_ = ForceApproachSettings{};
    settings_.trajectory_timing_mode = c.mode;
    settings_.rokae_cubic_spline_position_max_link6_velocity_mps = 1e-7;
    settings_.rokae_cubic_spline_force_max_link6_velocity_mps = 1e-7;
    settings_.rokae_cubic_spline_retreat_max_link6_velocity_mps = 1e-7;
    // Few iterations keep the hopeless search for a slow enough spline short.
    settings_.rokae_cubic_spline_max_iterations = 3;
    // The raw retreat at its shortest: every point 1 ms / count after the last.
    settings_.retreat_time_sec = 0.0;
    // With 19 approach points the whole planned trajectory is approach and the suffix is empty;
    // with 8 it splits in the usual way.
    auto assembly = assemble(plannedTrajectory(), c.approach_points);
    // Appending the settle points raised the flag, so it is cleared here to show that a failed
    // timing does not raise it again.
    assembly.rebuild_yaml = false;
    // A full copy taken before timing, against which the restored points and indices are compared.
    const auto before = assembly;
    const auto result = zek_master::timeForceApproachSegments(assembly, context_);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.report["success"], false);
    EXPECT_EQ(result.report["approach_ok"], c.approach_ok);
    EXPECT_EQ(result.report["suffix_ok"], c.suffix_ok);
    EXPECT_EQ(result.report["retreat_ok"], c.retreat_ok);
    // The points and their indices as they came: the planner's force YAML
    // still fits them.
    EXPECT_EQ(assembly.approach_end, before.approach_end);
    EXPECT_EQ(assembly.suffix_last, before.suffix_last);
    EXPECT_EQ(assembly.settle_end, before.settle_end);
    EXPECT_FALSE(assembly.rebuild_yaml);
    ASSERT_EQ(assembly.count(), before.count());
    for (std::size_t k = 0; k < assembly.count(); ++k)
      ASSERT_EQ(assembly.trajectory.points[k].positions, before.trajectory.points[k].positions) << k;

    // Timed as raw_floor times them and laid out like any timing.
    const auto& fallback = result.report["fallback"];
    EXPECT_EQ(fallback["algorithm"], "joint_limit_raw_floor");
    ASSERT_EQ(fallback["segments"].size(), 4u);
    EXPECT_EQ(fallback["segments"][2]["status"], "skipped_hold");
    const auto& t = assembly.trajectory;
    const std::size_t N = t.points.size();
    EXPECT_EQ(timeOf(t, 0), 0.0);
    for (std::size_t k = 1; k < N; ++k)
      ASSERT_GE(timeOf(t, k) - timeOf(t, k - 1), 0.02 - 1e-9) << "point " << k;
    ASSERT_TRUE(result.report.contains("joins"));
    for (const auto& join : result.report["joins"])
    {
      const std::size_t from = join["from"];
      // The laid-out interval may be longer than the reported join time but not shorter, and both
      // ends must be at rest for that time to hold.
      EXPECT_GE(timeOf(t, from + 1) - timeOf(t, from) + 1e-9, join["sec"].get<double>());
      EXPECT_EQ(t.points[from].velocities, std::vector<double>(6, 0.0)) << "join after " << from;
      EXPECT_EQ(t.points[from + 1].velocities, std::vector<double>(6, 0.0)) << "join after " << from;
    }
    // The final floor has nothing left to do, and the arm's limits hold throughout.
    auto floored = t;
    // The floor is run on a copy because it edits times in place, and the limit checks below must
    // see the timing exactly as it was produced.
    EXPECT_EQ(zek_master::enforceForceApproachMinDt(floored, 7, context_.logger), 0u);
    const auto r = playedRatios(t, 0, N, armVelocityLimits(), armAccelerationLimits());
    EXPECT_LE(r.velocity, 1.0) << "velocity";
    EXPECT_LE(r.acceleration, 1.0) << "acceleration";
  }
}

TEST_F(ForceApproachAssemblyTest, EveryModeStaysWithinTheScaledLimitsAsTheControllerPlaysIt)
{
  // Planned approaches step unevenly (long strides between short ones) and
  // the Cartesian descent may repeat its first pose: what matters is the
  // motion between the points, sampled as the controller plays it, in every
  // mode and through the restore path a failed timing takes.
  std::mt19937 rng(20261215);
  // One generator feeds all rounds and modes in sequence, so each mode in a round gets different
  // settings and paths. Adding a mode or a draw shifts all later draws and therefore changes which
  // cases are tested.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<std::string> modes{"preserve_points", "raw_floor", "rokae_cubic_spline", "totg_resample",
                                       "restore"};
  // Forty rounds over five entries make 200 trajectories. The maps below keep the largest value
  // per mode for the printout at the end.
  constexpr int kRounds = 40;
  std::map<std::string, double> worst, off_path, off_line;
  for (int round = 0; round < kRounds; ++round)
  {
    for (const auto& mode : modes)
    {
      SCOPED_TRACE("round " + std::to_string(round) + " mode " + mode);
      settings_ = ForceApproachSettings{};
      // "restore" is a label of this test, not a timing mode. It runs the cubic spline with limits
      // it cannot meet, so timing fails and takes the fallback.
      settings_.trajectory_timing_mode = mode == "restore" ? "rokae_cubic_spline" : mode;
      if (mode == "restore")
      {
        // No interval keeps link6 this slow: every segment fails and is restored.
        settings_.rokae_cubic_spline_position_max_link6_velocity_mps = 1e-7;
        settings_.rokae_cubic_spline_force_max_link6_velocity_mps = 1e-7;
        settings_.rokae_cubic_spline_retreat_max_link6_velocity_mps = 1e-7;
        settings_.rokae_cubic_spline_max_iterations = 3;
      }
      // Full scalings leave the fit the least room.
      const auto scaling = [&] { return unit(rng) < 0.3 ? 1.0 : 0.05 + 0.95 * unit(rng); };
      // Each scaling is 1.0 in about 30 percent of draws and otherwise lies between 0.05 and 1.0,
      // so none is changed by the clamp to 0.001 and 1.0.
      settings_.position_velocity_scaling = scaling();
      settings_.force_velocity_scaling = scaling();
      settings_.acceleration_scaling = scaling();
      settings_.rokae_cubic_spline_boundary_zero_velocity = unit(rng) < 0.5;
      // Truncation gives 0 to 3 settle points. Zero matters because the retreat then starts
      // directly from the contact.
      settings_.settle_count = static_cast<int>(unit(rng) * 4);
      // About 30 percent of the runs ask for a retreat in no time, which leaves the timing to find
      // a duration the limits allow.
      settings_.retreat_time_sec = unit(rng) < 0.3 ? 0.0 : unit(rng) * 2.0;
      settings_.retreat_distance_m = 0.005 + 0.03 * unit(rng);
      settings_.force_suffix_descent_speed = 0.005 + 0.05 * unit(rng);

      std::vector<std::vector<double>> positions;
      std::vector<double> q = kApproachStart;
      // Gives 6 to 15 approach points.
      const std::size_t approach_points = 6 + static_cast<std::size_t>(unit(rng) * 10);
      // Joints turn at any point: the played motion must not carry them past it.
      for (std::size_t k = 0; k < approach_points; ++k)
      {
        // The pose is stored before it is moved on, so after the loop q is one stride past the
        // last approach point. The suffix starts there, which makes the join as uneven as the
        // approach steps: up to 0.15 rad per joint for a long stride and 0.01 for a short one.
        positions.push_back(q);
        const double stride = unit(rng) < 0.3 ? 0.15 : 0.01;
        for (double& x : q)
          x += stride * (2.0 * unit(rng) - 1.0);
      }
      const std::size_t suffix_points = 3 + static_cast<std::size_t>(unit(rng) * 10);
      std::vector<double> contact = q;
      for (double& x : contact)
        x += 0.03 * (2.0 * unit(rng) - 1.0);
      auto suffix = line(suffix_points, q, contact);
      // In about half the runs the first suffix pose appears twice, giving an interval with no
      // motion that still needs a positive duration.
      if (unit(rng) < 0.5)
        suffix.insert(suffix.begin(), suffix.front());  // the start pose again
      positions.insert(positions.end(), suffix.begin(), suffix.end());
      auto assembly = assemble(asPlanned(positions), approach_points);
      const auto result = zek_master::timeForceApproachSegments(assembly, context_);
      // Failure is expected for the restore label and nowhere else; the report is printed to show
      // which segment broke the expectation.
      ASSERT_EQ(result.success, mode != "restore") << result.report.dump();
      // The floor may shift times, so it runs before sampling and the limits are checked on its
      // result.
      zek_master::enforceForceApproachMinDt(assembly.trajectory, 7, context_.logger);

      const auto& t = assembly.trajectory;
      const std::size_t A = assembly.approach_end, S = assembly.suffix_last, E = assembly.settle_end;
      const std::size_t N = t.points.size();
      ASSERT_GE(N, 2u);
      EXPECT_TRUE(atRest(t.points.front()));
      EXPECT_TRUE(atRest(t.points.back()));
      const double p = clampForceApproachScaling(settings_.position_velocity_scaling);
      const double f = clampForceApproachScaling(settings_.force_velocity_scaling);
      const auto accelerations =
          scaledLimits(armAccelerationLimits(), clampForceApproachScaling(settings_.acceleration_scaling));
      // A named half-open range of points with the velocity scaling that applies to it.
      // Neighbouring ranges share a point where needed so that the intervals between segments are
      // checked too.
      struct Part
      {
        const char* name;
        std::size_t begin, end;
        double scaling;
      };
      // Each segment with its scaling, each join with the scaling of the segment it enters.
      const std::vector<Part> parts{{"approach", 0, A, p},        {"join into the suffix", A - 1, A + 1, f},
                                    {"suffix", A, S + 1, f},      {"settle", S, E, p},
                                    {"join into the retreat", E - 1, E + 1, p}, {"retreat", E, N, p}};
      for (const auto& part : parts)
      {
        // Skips ranges that do not exist. Without retreat points E equals N, so the retreat is
        // empty and the join into it would read one point past the end.
        if (part.begin >= part.end || part.end > N)
          continue;
        // Velocity limits depend on the part, while one acceleration scaling serves all of them.
        const auto r = playedRatios(t, part.begin, part.end, scaledLimits(armVelocityLimits(), part.scaling),
                                    accelerations);
        // A tenth of a percent is allowed for rounding. The message names the interval and joint,
        // which together with the traced round and mode locates a failing case.
        EXPECT_LE(r.worst(), 1.0 + 1e-3) << part.name << ": interval " << r.worst_interval << " joint "
                                         << r.worst_joint << " velocity " << r.velocity << " acceleration "
                                         << r.acceleration;
        worst[mode] = std::max(worst[mode], r.worst());
        // On the checked path: each joint within the span of its interval,
        // within the URDF bounds, and link6 on the straight line between its
        // poses where the path is Cartesian (all but the approach).
        const auto path = playedPath(t, part.begin, part.end, model_);
        EXPECT_LE(path.joint, kPathSlack) << part.name << ": interval " << path.worst_interval << " joint "
                                          << path.worst_joint;
        // The approach is planned in joint space, so link6 may leave the straight line there; the
        // joint span check above still covers it.
        if (std::string(part.name) != "approach")
        {
          EXPECT_LE(path.link_mm, kLinkSlackMm) << part.name << ": interval " << path.worst_link_interval;
          off_line[mode] = std::max(off_line[mode], path.link_mm);
        }
        // Joint bounds get no slack, unlike the path checks.
        EXPECT_LE(path.bound_excess, 0.0) << part.name;
        off_path[mode] = std::max(off_path[mode], path.joint);
      }
    }
  }
  // Prints the worst figures per mode, so shrinking margins can be noticed while the test still
  // passes.
  for (const auto& [mode, ratio] : worst)
    std::cout << "[ played ] force approach " << mode << ": worst sampled ratio " << ratio << ", off the path "
              << off_path[mode] << " rad, link6 off the Cartesian segments " << off_line[mode] << " mm" << std::endl;
}

TEST_F(ForceApproachAssemblyTest, ResamplingRefusesAJointTheTimedGroupLacks)
{
  // Joint j3 of this chain is outside the group "g": a generation over the
  // group has no position for it, and it must not be commanded to 0 rad
  // (below its lower bound of 0.4 besides).
  const auto chain = loadSlantedChain();
  // A copy of the fixture's context with the model and group swapped for the chain's. The settings
  // and the link6 function still come from the arm fixture.
  ForceApproachTimingContext context = context_;
  context.model = chain;
  context.group = chain->getJointModelGroup("g");
  JointTrajectory t;
  t.joint_names = {"j1", "j2", "j3"};
  for (std::size_t k = 0; k < 4; ++k)
  {
    trajectory_msgs::msg::JointTrajectoryPoint point;
    // Over the four points j1 runs from 0 to 0.3 and j2 from 0 to -0.15, while j3 stays at 1.0.
    // Even a joint that does not move must cause the refusal.
    point.positions = {0.1 * k, -0.05 * k, 1.0};
    t.points.push_back(point);
  }
  // The caller supplies the segments array, and the timing adds its entry to it.
  nlohmann::json report = {{"segments", nlohmann::json::array()}};
  std::vector<trajectory_msgs::msg::JointTrajectoryPoint> out;
  // The points 0 up to but not including 4 are the whole trajectory. Refusal must leave the output
  // empty, so no partly filled points can be used by mistake, and still record the failed segment.
  EXPECT_FALSE(zek_master::totgSegmentTiming(t, report, context, "approach", 0, 4, out, 0.5, 0.5));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(report["segments"].size(), 1u);
  EXPECT_EQ(report["segments"][0]["status"], "totg_failed");

  // The group's own joints alone are timed.
  JointTrajectory grouped = t;
  // Dropping j3 from both the names and the positions keeps the two lists the same length. The
  // motion of j1 and j2 is unchanged, so the missing joint is shown to be the cause of the refusal
  // above.
  grouped.joint_names = {"j1", "j2"};
  for (auto& point : grouped.points)
    point.positions.pop_back();
  EXPECT_TRUE(zek_master::totgSegmentTiming(grouped, report, context, "approach", 0, 4, out, 0.5, 0.5));
  ASSERT_FALSE(out.empty());
  // Resampling may choose its own points in between, but it must finish on the last given pose.
  EXPECT_NEAR(out.back().positions[0], 0.3, 1e-9);
  EXPECT_NEAR(out.back().positions[1], -0.15, 1e-9);
}

TEST_F(ForceApproachAssemblyTest, ResamplingRebuildsThePointListAndItsIndices)
{
  settings_.trajectory_timing_mode = "totg_resample";
  auto assembly = assemble(plannedTrajectory(), 8);
  // Saved before timing, so that the settle count read from the new indices can be compared with
  // the original one.
  const std::size_t settle_points = assembly.settle_points;
  assembly.rebuild_yaml = false;
  const auto result = zek_master::timeForceApproachSegments(assembly, context_);
  ASSERT_TRUE(result.success) << result.report.dump();
  // The new list no longer matches the planner's per-point force data, so a successful resampling
  // must raise the flag that was cleared above.
  EXPECT_TRUE(assembly.rebuild_yaml);
  EXPECT_EQ(assembly.settle_end - assembly.suffix_last - 1, settle_points);
  // The suffix still ends at the contact and the approach at its own end.
  const auto& t = assembly.trajectory;
  for (std::size_t j = 0; j < 6; ++j)
  {
    // Looks the poses up through the updated indices, so this fails if either the points or the
    // indices are off.
    EXPECT_NEAR(t.points[assembly.suffix_last].positions[j], kContact[j], 1e-9);
    EXPECT_NEAR(t.points[assembly.approach_end - 1].positions[j], kApproachEnd[j], 1e-9);
  }
  // Moving segments may report either success status, while the settle segment is a hold and is
  // not resampled.
  for (const auto& entry : result.report["segments"])
    EXPECT_TRUE(entry["status"] == "totg_ok" || entry["status"] == "totg_resample_ok" ||
                entry["status"] == "skipped_hold")
        << entry.dump();
}

TEST(ForceApproachMinDt, TimesBecomeStrictlyIncreasingInStepsOfTheFloor)
{
  struct Case
  {
    const char* what;
    std::vector<double> times;
    std::vector<double> expected;
    std::size_t corrected;
  };
  // In the second case each time is compared with the corrected one before it: 0 becomes 0.02, 0.3
  // stays, 0.1 becomes 0.32, and 0.31, though later than 0.3, becomes 0.34. That makes three
  // corrections. The third case shows that a positive first time is not pulled to zero.
  const std::vector<Case> cases{
      {"already spaced", {0.0, 0.02, 0.5, 0.52}, {0.0, 0.02, 0.5, 0.52}, 0},
      {"equal and decreasing times", {0.0, 0.0, 0.3, 0.1, 0.31}, {0.0, 0.02, 0.3, 0.32, 0.34}, 3},
      {"a late first point stays", {1.0, 1.01}, {1.0, 1.02}, 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    JointTrajectory t;
    for (const double s : c.times)
    {
      // Only the time is filled in, since the floor is expected to work without positions.
      trajectory_msgs::msg::JointTrajectoryPoint p;
      p.time_from_start = zek_master::secondsToDurationMsg(s);
      t.points.push_back(p);
    }
    EXPECT_EQ(zek_master::enforceForceApproachMinDt(t, 1, rclcpp::get_logger("test")), c.corrected);
    for (std::size_t k = 0; k < t.points.size(); ++k)
      EXPECT_NEAR(seconds(t.points[k].time_from_start), c.expected[k], 1e-9) << k;
  }
  // A negative first time (a message from outside) becomes 0.
  JointTrajectory negative;
  // The first time moves from -1 s to 0, and the second, already at 0, then has to move to 0.02 s,
  // so both count as corrected.
  negative.points.resize(2);
  negative.points[0].time_from_start.sec = -1;
  negative.points[1].time_from_start.sec = 0;
  EXPECT_EQ(zek_master::enforceForceApproachMinDt(negative, 1, rclcpp::get_logger("test")), 2u);
  EXPECT_NEAR(seconds(negative.points[1].time_from_start), 0.02, 1e-9);
}
