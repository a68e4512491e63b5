// The rest decision's error rates, per decision as the node makes it: a check
// before a motion or after a controller's result polls the joint states every
// 2 ms until the arm is seen at rest or its wait (3 s by default) is up, and
// every poll judges a new window. What matters is how often a whole decision
// goes wrong, not one window: a creep just above the speed limit must not
// pass in any poll of the wait, and a standing arm seen through a driver's
// readings must pass soon after it stopped.
//
// A seeded simulation of that polling over the node's own window choice and
// criterion (arm_rest_criterion.hpp), for every driver shape the node
// documents (driver_shapes.hpp, read as the simulated driver reads them):
// one row per shape, with its rates and its latency.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arm_rest_criterion.hpp"
#include "driver_shapes.hpp"

namespace
{
using driver_shapes::Kind;
using zek_master::ArmRestCriterion;
using zek_sim::DriverShape;

struct State
{
  double t;
  std::vector<double> q;
};

constexpr double kPollSec = 0.002;  // as the node polls
constexpr double kWaitSec = 3.0;    // arm_rest.wait_before_motion_sec / wait_after_motion_sec
/// How far back the driver has reported before the decision starts (t = 0):
/// the node's look-back at the driver's noise, and more.
constexpr double kHistorySec = 6.0;

/// What joint 0 does around the decision (t = 0, the controller's report,
/// or the moment a motion is asked for). The other joints stand.
enum class Truth
{
  STOP,               ///< comes to a stop at t = 0, decelerating over the second before it
  CREEP,              ///< creeps at the speed given throughout
  CREEP_AFTER_STOP,   ///< comes to a stop at t = 0, then creeps on at the speed given (a brake that slips)
  SAG_AFTER_STOP,     ///< comes to a stop at t = 0, then sags 5 mrad over 0.3 s (gravity) and stands
  SETTLES_LATE,       ///< comes to a stop 0.3 s after t = 0 (a controller reporting early)
  MOVE_PAUSE_MOVE,    ///< stands until t = 0, moves 30 mrad over 0.1 s, pauses 0.25 s, moves on at 0.3 rad/s
  STOP_BRISK,         ///< moves at 0.12 rad/s until t = 0 and stops there (a slow driver reads it several steps apart)
  CREEP_AFTER_BRISK_STOP,  ///< STOP_BRISK, then creeps on at the speed given
  CREEP_FROM,         ///< stands, then creeps at the speed given from `creep_from` (s, before t = 0) on
};

double truthAt(Truth truth, double speed, double t, double creep_from, double brisk_speed)
{
  const auto brisk = [brisk_speed](double t) { return brisk_speed * std::min(0.0, t); };
  const auto stopping = [](double t_stop, double t) {
    const double left = std::min(1.0, std::max(0.0, t_stop - t));  // of the last second's travel, 0.1 rad
    return -0.1 * left * left * left;
  };
  switch (truth)
  {
    case Truth::STOP:
      return stopping(0.0, t);
    case Truth::CREEP:
      return speed * t;
    case Truth::CREEP_AFTER_STOP:
      return stopping(0.0, t) + speed * std::max(0.0, t);
    case Truth::SAG_AFTER_STOP:
      return stopping(0.0, t) - 0.005 * std::min(1.0, std::max(0.0, t) / 0.3);
    case Truth::SETTLES_LATE:
      return stopping(0.3, t);
    case Truth::MOVE_PAUSE_MOVE:
      if (t < 0.0)
        return 0.0;
      if (t < 0.1)
        return 0.3 * t;
      if (t < 0.35)
        return 0.03;
      return 0.03 + 0.3 * (t - 0.35);
    case Truth::STOP_BRISK:
      return brisk(t);
    case Truth::CREEP_AFTER_BRISK_STOP:
      return brisk(t) + speed * std::max(0.0, t);
    case Truth::CREEP_FROM:
      return speed * std::max(0.0, t - creep_from);
  }
  return 0.0;
}

/// Where the driver's stale stretches fall against the decision: anywhere,
/// or so that it misses reads from just before t = 0 on.
enum class Stale
{
  ANYWHERE,
  AT_THE_DECISION,
};

/// One kind of decision: what the arm does, and which check judges it.
struct Case
{
  Truth truth;
  double speed;  ///< of the creep
  bool after_report;
  size_t joints;
  Stale stale = Stale::ANYWHERE;
  /// The node's call exactly: its noise learned at every poll.
  bool learn_every_poll = false;
  /// Truth::CREEP_FROM: when the creep begins (s, before t = 0).
  double creep_from = 0.0;
  /// Joint 0 stands anywhere within its encoder's step (a random grid
  /// phase), not on one of its readings: a creep crosses the next change
  /// after anything up to a step.
  bool anywhere = false;
  /// Truth::STOP_BRISK and CREEP_AFTER_BRISK_STOP: the motion's speed (rad/s).
  double brisk = 0.12;
  /// arm_rest.assumed_encoder_step_rad where set (rad).
  double assumed_step = -1.0;
  /// Where the check after the report saw the arm at rest, the check
  /// before the next motion, asked for this long after that answer (s;
  /// negative: none).
  double next_after = -1.0;
  /// arm_rest.wait_before_motion_sec and wait_after_motion_sec (s).
  double wait_sec = kWaitSec;
  /// Where the decision does not see the arm at rest and its refusal names
  /// a window and waits (the driver's noise leaves no room within the wait),
  /// the decision again with those settings.
  bool follow_advice = false;
};

/// The states a driver reports from kHistorySec before the decision starts
/// (t = 0) to the end of its wait.
std::vector<State> reported(const DriverShape& shape, const Case& c, std::mt19937& random)
{
  const double rate = shape.rate_hz > 0.0 ? shape.rate_hz : driver_shapes::kTimerHz;
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  // Where the driver's stale stretches fall against the decision (the
  // reader's clock is t + offset).
  double offset = phase(random) * 10.0;
  if (c.stale == Stale::AT_THE_DECISION && shape.stale_sec > 0.0)
    offset = shape.stale_every_sec * 100.0 + 0.02 - phase(random) * 0.04;
  zek_sim::DriverReader reader(shape, static_cast<uint32_t>(random()), 0.25 / rate);
  // Where joint 0 stands within its encoder's step (5 mrad for a driver
  // without a grid).
  const double within_step = c.anywhere ? phase(random) * (shape.grid_rad > 0.0 ? shape.grid_rad : 0.005) : 0.0;
  std::vector<State> states;
  // To the end of a second decision's wait, where a row asks for one.
  for (double t = -kHistorySec + phase(random) / rate; t < 2.0 * c.wait_sec + 0.1; t += 1.0 / rate)
  {
    std::vector<double> q(c.joints, 0.2);
    q[0] += within_step + truthAt(c.truth, c.speed, t, c.creep_from, c.brisk);
    states.push_back(State{ t, reader.read(t + offset, q) });
  }
  return states;
}

/// When the decision's polls, from `from` on, first see the arm at rest (s
/// after t = 0); negative when none does within the wait (the criterion's
/// longest window, as the node's check sets it). After a controller's report
/// (`after_report`) only the states since t = 0 are judged, as the node
/// judges them; before a motion, all. The driver's noise is learned from
/// every state the node has received, as the node learns it.
double decide(const std::vector<State>& states, const ArmRestCriterion& criterion, bool after_report,
              bool learn_every_poll = false, double from = 0.0)
{
  const auto seconds = [](auto it) { return it->t; };
  const auto positions = [](auto it) -> const std::vector<double>& { return it->q; };
  const double settled_from = after_report ? from : -std::numeric_limits<double>::infinity();
  // The driver's noise over its look-back, learned again every 10 ms of
  // states (the node learns it at every poll: over 5 s of states, 10 ms more
  // or less hardly change it, and the simulation runs far faster).
  auto learned_to = states.begin();
  double learned_at = -1e9;
  zek_master::DriverNoise driver;
  const double wait = std::chrono::duration<double>(criterion.longest_window).count();
  for (int poll = 0; poll * kPollSec <= wait; ++poll)
  {
    const double now = from + poll * kPollSec;
    const auto arrived =
        std::upper_bound(states.begin(), states.end(), now, [](double t, const State& s) { return t < s.t; });
    if (arrived != learned_to && (arrived - 1)->t - learned_at >= 0.01)
    {
      learned_at = (arrived - 1)->t;
      driver = zek_master::driverLookBack(states.begin(), arrived, now, criterion, seconds, positions);
      learned_to = arrived;
    }
    const auto judged = zek_master::judgeRestWindow(states.begin(), arrived, now, criterion, seconds, positions,
                                                    settled_from, learn_every_poll ? nullptr : &driver);
    if (judged.covered && judged.fit.still(criterion))
      return now;
  }
  return -1.0;
}

/// The node's defaults, a check that may lengthen its window up to its wait.
ArmRestCriterion nodeCriterion(double wait_sec = kWaitSec)
{
  ArmRestCriterion criterion;
  criterion.longest_window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_sec));
  return criterion;
}

struct Rates
{
  int decisions{ 0 };
  int at_rest{ 0 };
  std::vector<double> latencies;  // sorted
  /// Case::next_after: of the decisions at rest, how many next checks
  /// refused the arm.
  int next_refused{ 0 };
  /// Case::follow_advice: of the decisions not at rest, how many refusals
  /// named a window and waits, and with how many of those the arm was seen
  /// at rest.
  int advised{ 0 };
  int advice_worked{ 0 };

  double median() const { return latencies.empty() ? -1.0 : latencies[latencies.size() / 2]; }
  double worst() const { return latencies.empty() ? -1.0 : latencies.back(); }
  double first() const { return latencies.empty() ? -1.0 : latencies.front(); }
};


/// A decision that did not see the arm at rest, as its refusal at the end
/// of the wait has it: where that names a window and waits (the noise
/// leaves the speed no room under the limit: a window over which it would,
/// capped at the 5 s of states the node keeps), counts it in `advised` and
/// says whether the same driver, read on (the same seed), is seen at rest
/// with them.
bool followedAdvice(const DriverShape& shape, const Case& c, unsigned seed, const std::vector<State>& states,
                    const ArmRestCriterion& criterion, int& advised)
{
  const auto seconds = [](auto it) { return it->t; };
  const auto positions = [](auto it) -> const std::vector<double>& { return it->q; };
  const double wait = std::chrono::duration<double>(criterion.longest_window).count();
  const auto arrived =
      std::upper_bound(states.begin(), states.end(), wait, [](double t, const State& s) { return t < s.t; });
  const auto refused = zek_master::judgeRestWindow(states.begin(), arrived, wait, criterion, seconds, positions,
                                                   c.after_report ? 0.0 : -std::numeric_limits<double>::infinity());
  if (!(refused.window_needed_sec > refused.window_sec))
    return false;
  ++advised;
  Case advice = c;
  advice.wait_sec = zek_master::waitsForRestWindow(refused.window_needed_sec);
  std::mt19937 random(seed);
  const auto read_on = reported(shape, advice, random);
  ArmRestCriterion followed = criterion;
  followed.window = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(zek_master::tenthsUp(refused.window_needed_sec), 5.0)));
  followed.longest_window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(advice.wait_sec));
  return decide(read_on, followed, c.after_report, c.learn_every_poll) >= 0.0;
}

/// The threads the decisions are spread over: the CPUs this process may
/// run on, and no more than the cores the test schedule gave it
/// (ZEK_TEST_CORES).
unsigned workerThreads()
{
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  if (const char* cores = std::getenv("ZEK_TEST_CORES"))
  {
    const long given = std::strtol(cores, nullptr, 10);
    if (given > 0)
      cpus = std::min(cpus, static_cast<unsigned>(given));
  }
  return cpus;
}

/// How many decisions a row runs: `full` where ZEK_REST_DECISIONS=full
/// (the figures the README gives come from such a run), `suite` in the
/// test suite, which must fit a small machine.
int decisions(int full, int suite)
{
  static const bool all = [] {
    const char* runs = std::getenv("ZEK_REST_DECISIONS");
    return runs != nullptr && std::string(runs) == "full";
  }();
  return all ? full : suite;
}

/// `decisions` seeded decisions, spread over the CPUs the test may use.
Rates simulate(const DriverShape& shape, const Case& c, int decisions, unsigned seed)
{
  ArmRestCriterion criterion = nodeCriterion(c.wait_sec);
  if (c.assumed_step >= 0.0)
    criterion.assumed_step_rad = c.assumed_step;
  const unsigned workers = workerThreads();
  std::vector<std::vector<double>> found(workers);
  std::vector<int> refused(workers, 0);
  std::vector<int> advised(workers, 0);
  std::vector<int> worked(workers, 0);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
  {
    threads.emplace_back([&, w] {
      for (int k = static_cast<int>(w); k < decisions; k += static_cast<int>(workers))
      {
        std::mt19937 random(seed * 100003u + static_cast<unsigned>(k));
        const auto states = reported(shape, c, random);
        const double at = decide(states, criterion, c.after_report, c.learn_every_poll);
        if (at >= 0.0)
        {
          found[w].push_back(at);
          if (c.next_after >= 0.0 && decide(states, criterion, false, c.learn_every_poll, at + c.next_after) < 0.0)
            ++refused[w];
        }
        else if (c.follow_advice && followedAdvice(shape, c, seed * 100003u + static_cast<unsigned>(k), states,
                                                   criterion, advised[w]))
        {
          ++worked[w];
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  Rates rates;
  rates.decisions = decisions;
  for (unsigned w = 0; w < workers; ++w)
  {
    rates.latencies.insert(rates.latencies.end(), found[w].begin(), found[w].end());
    rates.next_refused += refused[w];
    rates.advised += advised[w];
    rates.advice_worked += worked[w];
  }
  std::sort(rates.latencies.begin(), rates.latencies.end());
  rates.at_rest = static_cast<int>(rates.latencies.size());
  return rates;
}

Rates simulate(const DriverShape& shape, double creep, size_t joints, int decisions, unsigned seed)
{
  return simulate(shape, Case{ creep > 0.0 ? Truth::CREEP : Truth::STOP, creep, true, joints }, decisions, seed);
}
}  // namespace

// One row per driver shape: a joint creeping at 1.5 times the speed limit
// (3 mrad/s) is taken for rest in fewer than 1 of 1,000 decisions, one at
// 1.25 times (2.5 mrad/s) in at most 1 of 100, by the check before a
// motion; one that creeps at 3 mrad/s from the moment its motion stopped
// (the controller's report: a brake that slips) in fewer than 1 of 1,000
// by the check after it; a six-joint arm that stopped at the controller's
// report is seen at rest in every decision, and how soon is printed (median
// and worst, s after the report); a swing after the stop is never taken for
// rest. One creeping joint: standing joints beside it could only refuse
// more. The driver's noise and grid are learned from every state, the
// standing arm before the motion included; after the report only the
// states since it are judged. The suite runs the first 150 (creeps) and 100
// (2.5 mrad/s) of each row's decisions, the same states as the full run's
// (ZEK_REST_DECISIONS=full), which the README's figures come from.
TEST(ArmRestDecision, EveryDriverShapeHoldsTheErrorRates)
{
  const int kCreepDecisions = decisions(1000, 150);
  const int kNearDecisions = decisions(300, 100);
  constexpr int kStandingDecisions = 100;
  std::printf("%-38s %11s %11s %11s %10s %7s %7s\n", "driver", "3 mrad/s", "2.5 mrad/s", "3 after", "standing",
              "median", "worst");
  for (const auto& named : driver_shapes::all())
  {
    SCOPED_TRACE(named.what);
    if (named.kind == Kind::SWING)
    {
      const auto swinging = simulate(named.shape, 0.0, 6, kStandingDecisions, 7);
      std::printf("%-38s %11s %11s %11s %4d/%-5d (a swing: never at rest)\n", named.what.c_str(), "", "", "",
                  swinging.at_rest, swinging.decisions);
      EXPECT_EQ(swinging.at_rest, 0) << "a swing's turning point was taken for rest";
      continue;
    }
    const auto fast = simulate(named.shape, Case{ Truth::CREEP, 0.003, false, 1 }, kCreepDecisions, 11);
    const auto near = simulate(named.shape, Case{ Truth::CREEP, 0.0025, false, 1 }, kNearDecisions, 13);
    const auto after = simulate(named.shape, Case{ Truth::CREEP_AFTER_STOP, 0.003, true, 1 }, kCreepDecisions, 17);
    const auto standing = simulate(named.shape, Case{ Truth::STOP, 0.0, true, 6 }, kStandingDecisions, 5);
    std::printf("%-38s %4d/%-6d %4d/%-6d %4d/%-6d %4d/%-5d %7.3f %7.3f\n", named.what.c_str(), fast.at_rest,
                fast.decisions, near.at_rest, near.decisions, after.at_rest, after.decisions, standing.at_rest,
                standing.decisions, standing.median(), standing.worst());
    std::fflush(stdout);
    EXPECT_EQ(fast.at_rest, 0) << "3 mrad/s taken for rest";
    EXPECT_LE(near.at_rest, kNearDecisions / 100) << "2.5 mrad/s taken for rest";
    EXPECT_EQ(after.at_rest, 0) << "3 mrad/s from the report on taken for rest";
    EXPECT_EQ(standing.at_rest, standing.decisions) << "a standing arm was not seen at rest within the wait";
    // A quiet driver's arm that stood since the report is answered quickly.
    if (named.kind == Kind::GAUSSIAN && named.shape.noise_rad > 0.0 && named.shape.noise_rad <= 0.0001 &&
        (named.shape.rate_hz == 0.0 || named.shape.rate_hz >= 100.0))
    {
      EXPECT_LE(standing.worst(), 0.5) << "a quiet driver's standing arm answered late";
    }
  }
}

// What the arm does after a controller's report, against the check after
// it, through the drivers it is hardest to see through (a noiseless encoder
// grid shows nothing between its steps; a driver that misses reads repeats
// the reading from before the report):
//   - a joint that sags 5 mrad over 0.3 s after the report is not seen at
//     rest before it has stood (0.3 s), and then is;
//   - one whose driver misses reads from the report on, and that creeps
//     at 3 mrad/s from the report, is never seen at rest; one that stands
//     is;
//   - one on a 3 or 5 mrad grid that creeps at 3 mrad/s from the report is
//     never seen at rest: the grid is learned from the motion's readings
//     before the report (those since it show no step, or one, for a
//     second or more);
//   - one that moves 30 mrad, pauses 0.25 s and moves on is never seen at
//     rest: a short window within the pause holds no verdict that the
//     states since the report contradict;
//   - a 10 Hz driver with 0.5 mrad of noise, whose arm settles 0.3 s after
//     the report, is seen at rest: its lengthened window reaches no
//     further back than the report;
//   - a 5 mrad grid read at 10 Hz (each reading of the motion several steps
//     from the last, 10 or 15 mrad, or always 10) is judged over its step's
//     span: a standing arm is seen at rest no sooner than 2.5 s after the
//     report, one creeping at 3 or 2.5 mrad/s from the report never; a
//     3 mrad grid whose readings lie 12 or 15 mrad apart is judged over its
//     own step's span (1.5 s).
// And before a motion, a joint that stood on one reading for the whole
// look-back and began to creep at 3 mrad/s shortly before the check:
//   - on a 5 mrad grid (from 1.5, 2 or 3 s before) or a 3 mrad one (2 s), a
//     single step is enough to judge it over that step's span: never at
//     rest;
//   - on a 2 mrad grid (0.5 s before, one step crossed): judged over the
//     assumed step's span, never at rest.
TEST(ArmRestDecision, WhatTheArmDoesAroundTheReportIsJudgedThroughItsReadings)
{
  // The node's call exactly, its noise learned at every poll: fewer
  // decisions than the table above, whose rates these rows' shapes share
  // (the suite runs the first 100 of a creeping row's 200).
  const int kCreepDecisions = decisions(200, 100);
  constexpr int kDecisions = 100;
  struct Row
  {
    std::string driver;
    Case what;
    int decisions;
    bool rests;
    double not_before_sec;
    /// A standing arm is seen at rest by then (s after the report).
    double by_sec = kWaitSec;
    /// A creep no window can see yet: the check may take it for rest (its
    /// rates are what the README gives) ...
    bool unseen = false;
    /// ... and the check before the next motion refuses it.
    bool next_refuses = false;
    /// An unseen row: taken for rest in at most this many decisions (as
    /// often as a judgement over the seen step's window alone takes it, on
    /// these states); negative: any.
    int at_most = -1;
  };
  constexpr double kAdvisedWait = 3.5;
  constexpr double kAdvisedBy = kAdvisedWait - 0.5;
  const std::vector<Row> rows = {
    { "grid 1 mrad", { Truth::SAG_AFTER_STOP, 0.0, true, 1 }, kDecisions, true, 0.3 },
    { "grid 1.53 mrad", { Truth::SAG_AFTER_STOP, 0.0, true, 1 }, kDecisions, true, 0.3 },
    { "grid 3 mrad", { Truth::SAG_AFTER_STOP, 0.0, true, 1 }, kDecisions, true, 0.3 },
    { "0.1 mrad 100 Hz", { Truth::SAG_AFTER_STOP, 0.0, true, 1 }, kDecisions, true, 0.3 },
    { "1 mrad 100 Hz, stale 0.3 s of 1 s", { Truth::CREEP_AFTER_STOP, 0.003, true, 1, Stale::AT_THE_DECISION },
      kCreepDecisions, false, 0.0 },
    { "0.1 mrad 100 Hz, stale 0.3 s of 1 s", { Truth::CREEP_AFTER_STOP, 0.003, true, 1, Stale::AT_THE_DECISION },
      kCreepDecisions, false, 0.0 },
    { "0.1 mrad 100 Hz, stale 0.3 s of 1 s", { Truth::STOP, 0.0, true, 6, Stale::AT_THE_DECISION }, kDecisions, true,
      0.0 },
    { "grid 3 mrad", { Truth::CREEP_AFTER_STOP, 0.003, true, 1 }, kCreepDecisions, false, 0.0 },
    { "grid 5 mrad", { Truth::CREEP_AFTER_STOP, 0.003, true, 1 }, kCreepDecisions, false, 0.0 },
    { "0.1 mrad 500 Hz", { Truth::MOVE_PAUSE_MOVE, 0.0, true, 1 }, kDecisions, false, 0.0 },
    { "0.1 mrad 100 Hz", { Truth::MOVE_PAUSE_MOVE, 0.0, true, 1 }, kDecisions, false, 0.0 },
    { "noiseless 100 Hz", { Truth::MOVE_PAUSE_MOVE, 0.0, true, 1 }, kDecisions, false, 0.0 },
    { "0.5 mrad 10 Hz", { Truth::SETTLES_LATE, 0.0, true, 6 }, kDecisions, true, 0.3 },
    { "grid 5 mrad 10 Hz", { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, false, 0.0, true }, kDecisions, true,
      2.5 },
    { "grid 5 mrad 10 Hz + 0.1 mrad", { Truth::STOP_BRISK, 0.0, true, 6 }, kDecisions, true, 2.5 },
    { "grid 5 mrad 10 Hz",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.003, true, 1, Stale::ANYWHERE, false, 0.0, true }, kCreepDecisions, false,
      0.0 },
    { "grid 5 mrad 10 Hz",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.0025, true, 1, Stale::ANYWHERE, false, 0.0, true }, kCreepDecisions, false,
      0.0 },
    { "grid 5 mrad 10 Hz + 0.1 mrad",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.003, true, 1, Stale::ANYWHERE, false, 0.0, true }, kCreepDecisions, false,
      0.0 },
    { "grid 5 mrad 10 Hz + 0.1 mrad",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.0025, true, 1, Stale::ANYWHERE, false, 0.0, true }, kCreepDecisions, false,
      0.0 },
    // Every reading of the motion two steps from the last (10 mrad): no
    // finer step shows.
    { "grid 5 mrad 10 Hz",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.003, true, 1, Stale::ANYWHERE, false, 0.0, true, 0.1 }, kCreepDecisions,
      false, 0.0 },
    // 12 or 15 mrad apart: the 3 mrad step they share is learned, and the
    // arm judged over its span, not the largest step's.
    { "grid 3 mrad 10 Hz", { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, false, 0.0, true, 0.13 }, kDecisions,
      true, 1.5, 2.0 },
    { "grid 5 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, false, -1.5 }, kCreepDecisions, false,
      0.0 },
    { "grid 5 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, false, -2.0, true }, kCreepDecisions,
      false, 0.0 },
    { "grid 5 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, false, -3.0, true }, kCreepDecisions,
      false, 0.0 },
    { "grid 3 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, false, -2.0, true }, kCreepDecisions,
      false, 0.0 },
    { "grid 2 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, false, -0.5 }, kCreepDecisions, false,
      0.0 },
    // A creep that begins in the newest part of the window.
    { "grid 1 mrad",
      { Truth::CREEP_FROM, 0.003, true, 1, Stale::ANYWHERE, true, 0.8, true, 0.12, -1.0, 0.5 }, kCreepDecisions,
      false, 0.0, kWaitSec, true, true },
    // A coarse joint the motion did not move (its readings never changed),
    // creeping from the report: with the default assumed step, and with
    // the assumed step set to its encoder's.
    { "grid 5 mrad",
      { Truth::CREEP_FROM, 0.003, true, 1, Stale::ANYWHERE, true, 0.0, true, 0.12, -1.0, 0.5 }, kCreepDecisions,
      false, 0.0, kWaitSec, true },
    { "grid 5 mrad",
      { Truth::CREEP_FROM, 0.003, true, 1, Stale::ANYWHERE, true, 0.0, true, 0.12, 0.005 }, kCreepDecisions, false,
      0.0 },
    { "grid 5 mrad", { Truth::CREEP_FROM, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, true, 0.12, 0.005 }, kDecisions,
      true, 2.5 },
    // Anywhere on its grid, a 5 mrad joint creeping from 1.5 s before the
    // check may not have crossed a step yet, or crossed it in the window's
    // newest part; from 1.7 s on it has, well within.
    { "grid 5 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, true, -1.5, true }, kDecisions, false,
      0.0, kWaitSec, true, false, 21 },
    { "grid 5 mrad", { Truth::CREEP_FROM, 0.003, false, 1, Stale::ANYWHERE, true, -1.7, true }, kCreepDecisions,
      false, 0.0 },
    // Exact readings of a brisk stop (a driver without noise): its last
    // changes are coarser than any encoder's step and show nothing finer
    // than 5 mrad, so the arm is judged over 2.5 s.
    { "noiseless 100 Hz", { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, false, 0.6 }, kDecisions,
      true, 1.0 },
    { "noiseless 100 Hz", { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, false, 1.0 }, kDecisions,
      true, 1.0 },
    { "noiseless 10 Hz", { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, false, 0.3 }, kDecisions,
      true, 1.0 },
    { "noiseless 5 Hz", { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, false, 0.3 }, kDecisions,
      true, 1.0 },
    // Anywhere on its grid, a noisy 5 mrad grid read at 10 Hz may stand
    // where its noise flips the reading between two steps: ten such
    // readings a second leave the speed no room under the limit within the
    // wait, and the refusal names a window and waits that do.
    { "grid 5 mrad 10 Hz + 0.1 mrad",
      { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, true, 0.12, -1.0, -1.0, kWaitSec, true },
      kCreepDecisions, true, 2.5 },
    // The drivers answered within half a second of the default waits, with
    // the waits the README advises for them: answered half a second or
    // more before the wait ends, and their creeps still refused.
    { "grid 5 mrad", { Truth::STOP, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, true, 0.12, -1.0, -1.0, kAdvisedWait },
      kDecisions, true, 2.5, kAdvisedBy },
    { "grid 5 mrad 10 Hz",
      { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, true, 0.12, -1.0, -1.0, kAdvisedWait },
      kDecisions, true, 2.5, kAdvisedBy },
    { "noiseless 5 Hz",
      { Truth::STOP_BRISK, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, false, 0.3, -1.0, -1.0, kAdvisedWait },
      kDecisions, true, 1.0, kAdvisedBy },
    { "0.5 mrad 5 Hz", { Truth::STOP, 0.0, true, 6, Stale::ANYWHERE, true, 0.0, false, 0.12, -1.0, -1.0, kAdvisedWait },
      kDecisions, true, 0.0, kAdvisedBy },
    { "grid 5 mrad",
      { Truth::CREEP_AFTER_STOP, 0.003, true, 1, Stale::ANYWHERE, true, 0.0, true, 0.12, -1.0, -1.0, kAdvisedWait },
      kCreepDecisions, false, 0.0 },
    { "grid 5 mrad 10 Hz",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.003, true, 1, Stale::ANYWHERE, true, 0.0, true, 0.12, -1.0, -1.0,
        kAdvisedWait },
      kCreepDecisions, false, 0.0 },
    { "noiseless 5 Hz",
      { Truth::CREEP_AFTER_BRISK_STOP, 0.003, true, 1, Stale::ANYWHERE, true, 0.0, false, 0.3, -1.0, -1.0,
        kAdvisedWait },
      kCreepDecisions, false, 0.0 },
    { "0.5 mrad 5 Hz",
      { Truth::CREEP, 0.003, false, 1, Stale::ANYWHERE, true, 0.0, false, 0.12, -1.0, -1.0, kAdvisedWait },
      kCreepDecisions, false, 0.0 },
  };
  const char* truths[] = { "stops", "creeps", "creeps after its stop", "sags after its stop", "settles 0.3 s late",
                           "moves, pauses, moves on", "stops briskly", "creeps after its brisk stop", "stands, creeps" };
  for (const auto& row : rows)
  {
    const auto& named = driver_shapes::named(row.driver);
    char from[64] = "";
    if (row.what.truth == Truth::CREEP_FROM && row.what.speed == 0.0)
      std::snprintf(from, sizeof from, " (no motion)");
    else if (row.what.truth == Truth::CREEP_FROM)
      std::snprintf(from, sizeof from, row.what.after_report ? " from %.1f s after the report" : " from %.1f s before the check",
                    std::abs(row.what.creep_from));
    if (row.what.truth == Truth::STOP_BRISK)
      std::snprintf(from, sizeof from, " from %.2f rad/s", row.what.brisk);
    if (row.what.truth == Truth::CREEP_AFTER_BRISK_STOP)
      std::snprintf(from, sizeof from, " from %.2f rad/s at %.1f mrad/s", row.what.brisk, row.what.speed * 1000.0);
    const std::string what = row.driver + ", " + truths[static_cast<int>(row.what.truth)] + from +
                             (row.what.anywhere ? ", anywhere on its grid" : "") +
                             (row.what.assumed_step >= 0.0 ? ", assumed step " + std::to_string(
                                  static_cast<int>(std::lround(row.what.assumed_step * 1000.0))) + " mrad" : "") +
                             (row.what.stale == Stale::AT_THE_DECISION ? ", missing reads at the report" : "") +
                             (row.what.wait_sec != kWaitSec ? ", waits 3.5 s" : "");
    SCOPED_TRACE(what);
    ASSERT_TRUE(row.what.wait_sec == kWaitSec || row.what.wait_sec == kAdvisedWait);
    ASSERT_EQ(named.what, row.driver) << "no such driver shape";
    Case exact = row.what;
    exact.learn_every_poll = true;
    const auto rates = simulate(named.shape, exact, row.decisions, 23);
    std::printf("%-70s %4d/%-5d at rest, first %.3f s, median %.3f s, worst %.3f s", what.c_str(), rates.at_rest,
                rates.decisions, rates.first(), rates.median(), rates.worst());
    if (row.what.next_after >= 0.0)
      std::printf("; the next motion's check %.1f s later refused %d of %d", row.what.next_after, rates.next_refused,
                  rates.at_rest);
    if (row.what.follow_advice)
      std::printf("; %d refusals named a window and waits, with which %d were seen at rest", rates.advised,
                  rates.advice_worked);
    std::printf("\n");
    std::fflush(stdout);
    if (row.unseen)
    {
      if (row.next_refuses)
      {
        EXPECT_EQ(rates.next_refused, rates.at_rest) << "the next motion was sent to the creeping arm";
      }
      if (row.at_most >= 0)
      {
        EXPECT_LE(rates.at_rest, row.at_most) << "a creep was taken for rest more often than before";
      }
    }
    else if (row.rests)
    {
      if (row.what.follow_advice)
      {
        EXPECT_EQ(rates.advised, rates.decisions - rates.at_rest) << "a refusal of a standing arm named no settings";
        EXPECT_EQ(rates.advice_worked, rates.advised) << "the settings a refusal named did not let the arm through";
      }
      else
      {
        EXPECT_EQ(rates.at_rest, rates.decisions) << "a standing arm was not seen at rest within the wait";
      }
      if (rates.at_rest > 0)
      {
        EXPECT_GE(rates.first(), row.not_before_sec) << "seen at rest while it still moved";
        EXPECT_LE(rates.worst(), row.by_sec) << "a standing arm was seen at rest late";
      }
    }
    else
    {
      EXPECT_EQ(rates.at_rest, 0) << "a moving arm was taken for rest";
    }
  }
}

// A joint that stood on one reading of a coarse grid for the whole look-back
// and began to creep shortly before a motion is asked for: its first change
// is a step it may lie on, and judging it over that step's span alone lets
// a step crossed a few tenths of a second before the check hide in the
// longer line. It must show rest over the assumed step's window as well.
// Anywhere on its grid, 100 decisions per row; each row is taken for rest
// no more often than judging over either window alone took it, on the same
// states (the counts in the rows: the lower of the two). A creep that has
// crossed no step yet, or one in the window's newest part, no window sees.
TEST(ArmRestDecision, AStepSeenOnceIsJudgedOverTheAssumedStepsWindowToo)
{
  constexpr int kDecisions = 100;
  struct Row
  {
    double grid_mrad;
    double creep_mrad_per_sec;
    double begun_sec;  ///< before the check
    int at_most;
  };
  const std::vector<Row> rows = {
    { 3, 4, 0.6, 28 }, { 3, 4, 0.75, 9 },  { 3, 6, 0.3, 52 },  { 3, 6, 0.6, 0 },
    { 4, 6, 0.6, 23 }, { 4, 6, 0.75, 0 }, { 5, 6, 0.75, 13 }, { 5, 6, 0.9, 0 },
  };
  std::printf("%-10s %-12s %-14s %s\n", "grid", "creep", "begun before", "taken for rest");
  for (const auto& row : rows)
  {
    char what[96];
    std::snprintf(what, sizeof what, "grid %g mrad, creeping %g mrad/s from %.2f s before the check", row.grid_mrad,
                  row.creep_mrad_per_sec, row.begun_sec);
    SCOPED_TRACE(what);
    Case c{ Truth::CREEP_FROM, row.creep_mrad_per_sec / 1000.0, false, 1 };
    c.learn_every_poll = true;
    c.creep_from = -row.begun_sec;
    c.anywhere = true;
    const auto rates = simulate(driver_shapes::grid(row.grid_mrad / 1000.0, 0.0), c, kDecisions, 31);
    std::printf("%4g mrad  %6g mrad/s  %9.2f s   %3d/%d (at most %d)\n", row.grid_mrad, row.creep_mrad_per_sec,
                row.begun_sec, rates.at_rest, rates.decisions, row.at_most);
    std::fflush(stdout);
    EXPECT_LE(rates.at_rest, row.at_most) << "a creep that crossed a step lately was taken for rest";
  }
}

// A few states decide a slow driver's window, and before the driver has
// shown its noise over a look-back (a driver just started, or the release
// of a goal a controller went silent about) nothing but their residuals
// tells the noise: the margin must be Student's t's, not bare standard
// errors, or a creep passes in many windows. One-second windows of a 5 Hz
// driver (6 states) with 1 mrad of noise, a creep of 2.5 mrad/s.
TEST(ArmRestDecision, FewStatesNeedStudentsMargin)
{
  constexpr int kWindows = 3000;
  const ArmRestCriterion criterion;
  std::mt19937 random(19);
  std::normal_distribution<double> noise(0.0, 0.001);
  int still = 0;
  for (int k = 0; k < kWindows; ++k)
  {
    std::vector<State> states;
    for (int i = 0; i <= 5; ++i)
    {
      const double t = 0.2 * i;
      states.push_back(State{ t, { 0.2 + 0.0025 * t + noise(random) } });
    }
    const auto fit = zek_master::fitArmMotion(
        states.begin(), states.end(), [](auto it) { return it->t; },
        [](auto it) -> const std::vector<double>& { return it->q; });
    still += fit.still(criterion) ? 1 : 0;
  }
  std::printf("6 states of 1 mrad over 1 s, 2.5 mrad/s: taken for rest in %d of %d windows\n", still, kWindows);
  EXPECT_LE(still, kWindows / 300);
}

// A slow driver's few states may happen to lie close to a line: their own
// residuals then promise a speed known far better than the driver's noise
// allows. The noise the driver showed (0.5 mrad at 5 Hz) is the floor under
// a window's: six states over 1 s lying within 0.05 mrad of a line of
// 1.5 mrad/s are not taken for rest with it, and are without it.
TEST(ArmRestDecision, AWindowThatHappensToLieOnALineIsJudgedWithTheDriversNoise)
{
  const ArmRestCriterion criterion;
  std::vector<State> states;
  const double off[] = { 0.00005, -0.00005, 0.0, 0.00005, -0.00005, 0.0 };
  for (int i = 0; i <= 5; ++i)
  {
    const double t = 0.2 * i;
    states.push_back(State{ t, { 0.2 + 0.0015 * t + off[i] } });
  }
  zek_master::DriverNoise driver;
  driver.noise = { 0.0005 };
  driver.floor = { zek_master::kDriverNoiseFloorShare * 0.0005 };
  driver.step = { 0.0 };
  driver.seen_step = { 0.0 };
  driver.assumed = { false };
  driver.repeats_are_stale = true;
  const auto seconds = [](auto it) { return it->t; };
  const auto positions = [](auto it) -> const std::vector<double>& { return it->q; };
  const auto judged = zek_master::fitArmMotion(states.begin(), states.end(), seconds, positions, &driver);
  const auto bare = zek_master::fitArmMotion(states.begin(), states.end(), seconds, positions);
  ASSERT_TRUE(judged.valid);
  ASSERT_TRUE(bare.still(criterion)) << "the window's own residuals do not show it at rest: nothing is tested";
  EXPECT_FALSE(judged.still(criterion)) << "speed bound " << judged.speed_bound;
}

// Where the arm stands is the line at the newest state, not the window's
// mean: a noiseless joint creeping at 1.5 mrad/s is placed at its newest
// position.
TEST(ArmRestDecision, WhereTheArmStandsIsTheLineAtTheNewestState)
{
  std::vector<State> states;
  for (int k = 0; k <= 100; ++k)
  {
    const double t = 0.01 * k;
    states.push_back(State{ t, { 0.3 + 0.0015 * t, -0.2 } });
  }
  const auto fit = zek_master::fitArmMotion(
      states.begin(), states.end(), [](auto it) { return it->t; },
      [](auto it) -> const std::vector<double>& { return it->q; });
  ASSERT_TRUE(fit.valid);
  EXPECT_NEAR(fit.line_end[0], states.back().q[0], 1e-9);
  EXPECT_NEAR(fit.line_end[1], -0.2, 1e-9);
}

// The driver's noise is learned from how its readings scatter, never from
// how a motion's states arrive: a loaded publisher sends them unevenly, and
// the node's clock receives them late by a varying delay. A motion's
// readings move one way, however their times fall; taken for noise, they
// would raise the floor under the window after the stop, and a check that
// lengthens its window for that noise reaches back into the motion and
// calls a standing arm moving. An arm moving at 0.13 rad/s that slows to a
// stop over half a second, after a controller's report 3 s before the stop;
// a check with a 0.1 s window (a quiet driver's setting) that may lengthen
// it to its wait, 3.5 s: its polls see the arm at rest within the 0.5 s
// left after the stop, for every arrival pattern, and a noisy driver's
// noise is still learned from its standing readings.
TEST(ArmRestDecision, AMotionsUnevenArrivalsTeachNoNoise)
{
  enum class Arrivals
  {
    EVEN,      ///< published every 10 ms, received at once
    UNEVEN,    ///< published 1-25 ms apart, received at once
    DELAYED,   ///< published every 10 ms, received 0-15 ms late
  };
  struct Row
  {
    std::string what;
    Arrivals arrivals;
    double noise_rad;
  };
  const std::vector<Row> rows = {
    { "even, noiseless", Arrivals::EVEN, 0.0 },
    { "unevenly published, noiseless", Arrivals::UNEVEN, 0.0 },
    { "received late, noiseless", Arrivals::DELAYED, 0.0 },
    { "unevenly published, 0.1 mrad", Arrivals::UNEVEN, 0.0001 },
    { "received late, 0.1 mrad", Arrivals::DELAYED, 0.0001 },
  };
  constexpr double kSpeed = 0.13;
  constexpr double kSlowing = 0.5;
  constexpr double kReportAt = -3.0;
  constexpr double kWaitEnd = 0.5;
  const auto truth = [&](double t) {
    return t < -kSlowing ? kSpeed * (t + kSlowing / 2.0) : (t < 0.0 ? -kSpeed * t * t / (2.0 * kSlowing) : 0.0);
  };
  ArmRestCriterion criterion;
  criterion.window = std::chrono::milliseconds(100);
  criterion.longest_window = std::chrono::milliseconds(3500);
  // The readings here are exact (no encoder grid): none is assumed.
  criterion.assumed_step_rad = 0.0;
  const auto seconds = [](auto it) { return it->t; };
  const auto positions = [](auto it) -> const std::vector<double>& { return it->q; };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.what);
    for (unsigned seed = 1; seed <= 50; ++seed)
    {
      std::mt19937 random(seed);
      std::uniform_real_distribution<double> gap(0.001, 0.025);
      std::uniform_real_distribution<double> delay(0.0, 0.015);
      std::normal_distribution<double> noise(0.0, row.noise_rad > 0.0 ? row.noise_rad : 1.0);
      std::vector<State> states;
      double received = -1e9;
      for (double published = -6.0; published <= kWaitEnd;
           published += row.arrivals == Arrivals::UNEVEN ? gap(random) : 0.01)
      {
        std::vector<double> q(6, 0.2);
        q[0] += truth(published) + (row.noise_rad > 0.0 ? noise(random) : 0.0);
        received = std::max(received, published + (row.arrivals == Arrivals::DELAYED ? delay(random) : 0.0));
        if (received <= kWaitEnd)
          states.push_back(State{ received, q });
      }
      // Polled as the node polls, from the stop to the end of the wait (the
      // arm moves at every poll before the stop).
      double seen_at = -1.0;
      zek_master::DriverNoise driver;
      for (double now = 0.0; now <= kWaitEnd && seen_at < 0.0; now += kPollSec)
      {
        const auto arrived =
            std::upper_bound(states.begin(), states.end(), now, [](double t, const State& s) { return t < s.t; });
        const auto judged =
            zek_master::judgeRestWindow(states.begin(), arrived, now, criterion, seconds, positions, kReportAt);
        if (judged.covered && judged.fit.still(criterion))
          seen_at = now;
      }
      EXPECT_GE(seen_at, 0.0) << "seed " << seed << ": a standing arm was not seen at rest within the wait";
      driver = zek_master::driverLookBack(states.begin(), states.end(), kWaitEnd, criterion, seconds, positions);
      if (row.noise_rad == 0.0)
      {
        EXPECT_EQ(driver.noise[0], 0.0) << "seed " << seed;
      }
      else
      {
        // A median of the 0.5 s of standing readings, and the slowest
        // readings of the motion's end among them.
        EXPECT_GT(driver.noise[0], 0.5 * row.noise_rad) << "seed " << seed;
        EXPECT_LT(driver.noise[0], 2.0 * row.noise_rad) << "seed " << seed;
      }
    }
  }
}

// A slow driver's readings of a motion lie several encoder steps apart, and
// the step they share is learned from them; but any few changes are whole
// numbers of some step by chance (within the grid's tolerance, one pair in
// four shares one of at most a sixteenth of the larger). Exact readings of a
// brisk motion (no encoder grid) that change two or three times, each by 6
// to 40 mrad, on a joint that stood on one reading before and after: no
// step finer than the assumed one is claimed for it, and none coarser than
// the largest an encoder has.
TEST(ArmRestDecision, AFewCoarseChangesShowNoFineGrid)
{
  const ArmRestCriterion criterion = nodeCriterion();
  const auto seconds = [](auto it) { return it->t; };
  const auto positions = [](auto it) -> const std::vector<double>& { return it->q; };
  std::mt19937 random(29);
  std::uniform_real_distribution<double> change(0.006, 0.04);
  int shared = 0;
  for (int k = 0; k < 2000; ++k)
  {
    const int changes = 2 + k % 2;
    std::vector<State> states;
    double q = 0.2;
    for (int i = 0; i < 50; ++i)
    {
      if (i >= 20 && i < 20 + changes)
        q += change(random);
      states.push_back(State{ 0.1 * i, { q } });
    }
    const auto driver =
        zek_master::driverLookBack(states.begin(), states.end(), states.back().t, criterion, seconds, positions);
    ASSERT_EQ(driver.step.size(), 1u);
    EXPECT_GE(driver.step[0], criterion.assumed_step_rad) << "decision " << k;
    EXPECT_LE(driver.step[0], criterion.max_deviation_rad * (1.0 + zek_master::kGridTolerance)) << "decision " << k;
    shared += driver.seen_step[0] < criterion.max_deviation_rad ? 1 : 0;
  }
  // The case arises: some of these pairs and triples do share a step.
  std::printf("a step shared by chance: %d of 2000\n", shared);
  EXPECT_GT(shared, 0);
}
