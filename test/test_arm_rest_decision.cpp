// The rest decision's error rates, per decision as the node makes it: a check
// before a motion or after a controller's result polls the joint states every
// 2 ms until the arm is seen at rest or its wait (2 s by default) is up, and
// every poll judges a new window. What matters is how often a whole decision
// goes wrong, not one window: a creep just above the speed limit must not
// pass in any poll of the wait, and a standing arm seen through a driver's
// noise must pass soon after it stopped.
//
// A seeded simulation of that polling over the node's own window choice and
// criterion (arm_rest_criterion.hpp), for the drivers the node documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arm_rest_criterion.hpp"

namespace
{
using zek_master::ArmRestCriterion;

/// A joint-state driver.
struct Driver
{
  const char * what;
  double noise_rad;
  double rate_hz;
};

struct State
{
  double t;
  std::vector<double> q;
};

constexpr double kPollSec = 0.002;  // as the node polls
constexpr double kWaitSec = 2.0;    // arm_rest.wait_before_motion_sec / wait_after_motion_sec

/// The states a driver reports from 3 s before the decision starts (t = 0)
/// to the end of its wait. `creep`: joint 0 moves at that speed throughout;
/// otherwise joint 0 comes to a stop at t = 0, decelerating over the second
/// before it (a motion's end). Other joints stand.
std::vector<State> reported(const Driver & driver, double creep, size_t joints, std::mt19937 & random)
{
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> phase(0.0, 1.0 / driver.rate_hz);
  std::vector<State> states;
  for (double t = -3.0 + phase(random); t < kWaitSec + 0.1; t += 1.0 / driver.rate_hz) {
    State s{t, std::vector<double>(joints, 0.2)};
    if (creep > 0.0) {
      s.q[0] += creep * t;
    } else if (t < 0.0) {
      const double left = std::min(1.0, -t);  // of the last second's travel, 0.1 rad
      s.q[0] -= 0.1 * left * left * left;
    }
    for (auto & x : s.q) {
      x += driver.noise_rad * noise(random);
    }
    states.push_back(std::move(s));
  }
  return states;
}

/// When (s after the decision started) the polls first see the arm at rest;
/// negative when none does within the wait.
double decide(const std::vector<State> & states, const ArmRestCriterion & criterion)
{
  for (int poll = 0; poll * kPollSec <= kWaitSec; ++poll) {
    const double now = poll * kPollSec;
    const auto arrived = std::upper_bound(
      states.begin(), states.end(), now, [](double t, const State & s) {return t < s.t;});
    const auto judged = zek_master::fitRestWindow(
      states.begin(), arrived, now, criterion, [](auto it) {return it->t;},
      [](auto it) -> const std::vector<double> & {return it->q;});
    if (judged.covered && judged.fit.still(criterion)) {
      return now;
    }
  }
  return -1.0;
}

struct Rates
{
  int decisions{0};
  int at_rest{0};
  std::vector<double> latencies;  // sorted
};

/// `decisions` seeded decisions, spread over the machine's cores.
Rates simulate(const Driver & driver, double creep, size_t joints, int decisions, unsigned seed)
{
  const ArmRestCriterion criterion;  // the node's defaults
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::vector<double>> found(workers);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
        for (int k = static_cast<int>(w); k < decisions; k += static_cast<int>(workers)) {
          std::mt19937 random(seed * 100003u + static_cast<unsigned>(k));
          const double at = decide(reported(driver, creep, joints, random), criterion);
          if (at >= 0.0) {
            found[w].push_back(at);
          }
        }
      });
  }
  for (auto & t : threads) {
    t.join();
  }
  Rates rates;
  rates.decisions = decisions;
  for (const auto & f : found) {
    rates.latencies.insert(rates.latencies.end(), f.begin(), f.end());
  }
  std::sort(rates.latencies.begin(), rates.latencies.end());
  rates.at_rest = static_cast<int>(rates.latencies.size());
  return rates;
}

const Driver kNoisy100{"1 mrad of noise at 100 Hz", 0.001, 100.0};
const Driver kNoisy20{"0.5 mrad of noise at 20 Hz", 0.0005, 20.0};
}  // namespace

// A joint creeping at 1.5 times the speed limit (3 mrad/s) is taken for rest
// in fewer than 1 of 1,000 decisions, one at 1.25 times (2.5 mrad/s) in at
// most 1 of 100, under the noise of the drivers the node documents. One
// creeping joint: standing joints beside it could only refuse more.
TEST(ArmRestDecision, ACreepAboveTheLimitIsNotTakenForRest)
{
  struct Row
  {
    Driver driver;
    double creep;
    int decisions;
    int most_at_rest;
  };
  const std::vector<Row> rows = {
    {kNoisy100, 0.003, 3000, 0},
    {kNoisy20, 0.003, 3000, 0},
    {kNoisy100, 0.0025, 1000, 10},
    {kNoisy20, 0.0025, 1000, 10},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE(std::string(row.driver.what) + ", creep " + std::to_string(row.creep));
    const auto rates = simulate(row.driver, row.creep, 1, row.decisions, 11);
    std::printf(
      "%-28s creep %.4f rad/s: taken for rest in %d of %d decisions\n", row.driver.what, row.creep, rates.at_rest,
      rates.decisions);
    EXPECT_LE(rates.at_rest, row.most_at_rest);
  }
}

// A six-joint arm that stops, seen through each documented driver, is seen
// at rest in every decision; a noiseless or quiet driver (0.1 mrad at
// 100 Hz) within 0.3 s, a noisy one within the window plus 0.2 s.
TEST(ArmRestDecision, AStandingArmIsSeenAtRestSoonAfterItStopped)
{
  struct Row
  {
    Driver driver;
    double within_sec;
  };
  const std::vector<Row> rows = {
    {{"a noiseless driver at 100 Hz", 0.0, 100.0}, 0.3},
    {{"a noiseless driver at 20 Hz", 0.0, 20.0}, 0.3},
    {{"0.1 mrad of noise at 100 Hz", 0.0001, 100.0}, 0.3},
    {kNoisy100, 1.2},
    {kNoisy20, 1.2},
    {{"1 mrad of noise at 500 Hz", 0.001, 500.0}, 1.2},
  };
  constexpr int kDecisions = 300;
  for (const auto & row : rows) {
    SCOPED_TRACE(row.driver.what);
    const auto rates = simulate(row.driver, 0.0, 6, kDecisions, 5);
    ASSERT_EQ(rates.at_rest, kDecisions) << "a standing arm was not seen at rest within the wait";
    std::printf(
      "%-28s seen at rest after: median %.3f s, worst %.3f s\n", row.driver.what,
      rates.latencies[rates.latencies.size() / 2], rates.latencies.back());
    EXPECT_LE(rates.latencies.back(), row.within_sec);
  }
}
