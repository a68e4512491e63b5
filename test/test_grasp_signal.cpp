// The gripper-close command of one goal: exactly one of many racing callers
// publishes, a blocked signal never publishes, the acceptance clock keeps the
// first acceptance, and a helper thread is stopped and joined on every way out
// of its scope, an exception included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "grasp_signal.hpp"

using namespace std::chrono_literals;
using zek_master::ArmStillness;
using zek_master::GoalAcceptanceClock;
using zek_master::GraspSignalOnce;
using zek_master::JoiningThread;

TEST(GraspSignalOnce, ExactlyOneOfManyRacingCallersPublishes)
{
  for (int round = 0; round < 50; ++round)
  {
    GraspSignalOnce signal;
    std::atomic<int> published{ 0 };
    std::atomic<int> winners{ 0 };
    std::atomic<bool> go{ false };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        while (!go.load())
          std::this_thread::yield();
        if (signal.fire(i % 2 ? "arrival" : "timeout-fallback", [&](const std::string&) { ++published; }))
          ++winners;
      });
    go = true;
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(published.load(), 1);
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(signal.fired());
    EXPECT_TRUE(signal.reason() == "arrival" || signal.reason() == "timeout-fallback") << signal.reason();
    EXPECT_FALSE(signal.block()) << "blocking after the command went out must say so";
  }
}

TEST(GraspSignalOnce, BlockedSignalNeverPublishesAndAThrowingPublishIsNeverReportedAsPublished)
{
  GraspSignalOnce blocked;
  EXPECT_TRUE(blocked.block());
  EXPECT_TRUE(blocked.block());
  bool called = false;
  EXPECT_FALSE(blocked.fire("late", [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(blocked.fired());
  EXPECT_EQ(blocked.reason(), "");

  GraspSignalOnce throwing;
  EXPECT_THROW(throwing.fire("first", [](const std::string&) { throw std::runtime_error("publisher gone"); }),
               std::runtime_error);
  // One attempt only (a second could close the gripper twice), but no
  // message went out: nobody may report the grasp as given.
  EXPECT_TRUE(throwing.fired());
  EXPECT_FALSE(throwing.published());
  EXPECT_FALSE(throwing.fire("second", [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(throwing.published());
  EXPECT_FALSE(throwing.block()) << "the attempt was made";

  GraspSignalOnce given;
  EXPECT_TRUE(given.fire("arrival", [](const std::string&) {}));
  EXPECT_TRUE(given.fired());
  EXPECT_TRUE(given.published());
}

TEST(ArmStillness, JudgedBetweenReportsByTheirArrivalNotByHowOftenOneLooks)
{
  using Clock = ArmStillness::Clock;
  const auto t0 = Clock::time_point() + std::chrono::hours(1);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Case
  {
    const char* what;
    int report_every_ms;   // the controller's feedback period
    double step_per_report;  // how far a joint moves between reports
    int reports;
    int stops_reporting_after_ms;  // -1: reports throughout
    bool still;
  };
  // The tolerance is 0.01 rad; the judge polls every 10 ms over 1 s.
  const std::vector<Case> cases{
      {"moving arm reported at 10 Hz", 100, 0.02, 11, -1, false},
      {"moving arm reported at 2 Hz", 500, 0.05, 3, -1, false},
      {"still arm reported at 10 Hz", 100, 0.0, 11, -1, true},
      {"still arm reported at 100 Hz", 10, 0.0, 101, -1, true},
      {"creeping within the tolerance at 100 Hz", 10, 0.00005, 101, -1, true},
      {"one report, polled for a second", 1000, 0.0, 1, -1, false},
      {"moving arm whose reports stop at 400 ms", 10, 0.02, 101, 400, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ArmStillness stillness(0.01, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
    std::vector<double> q{0.1, 0.2};
    std::vector<double> reported = q;
    int received_ms = 0;
    uint64_t sequence = 0;
    bool still = false;
    for (int now = 0; now <= 1000; now += 10)
    {
      // The latest report the controller sent by now.
      const int due = c.report_every_ms > 0 ? now / c.report_every_ms : 0;
      const bool reporting = c.stops_reporting_after_ms < 0 || now <= c.stops_reporting_after_ms;
      if (reporting && due < c.reports && static_cast<uint64_t>(due) + 1 != sequence)
      {
        sequence = static_cast<uint64_t>(due) + 1;
        received_ms = due * c.report_every_ms;
        reported = {q[0] + c.step_per_report * due, q[1] - c.step_per_report * due};
      }
      if (sequence > 0)
        stillness.note(reported, at(received_ms), sequence);
      still = stillness.still(at(now));
      if (c.still && still)
        break;
      ASSERT_FALSE(still && !c.still) << "judged still at " << now << " ms";
    }
    EXPECT_EQ(still, c.still);
  }
  // A report older than the freshness bound says nothing of the arm now;
  // leaving the place where stillness matters forgets what was seen.
  ArmStillness stillness(0.01, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
  stillness.note({0.0}, at(0), 1);
  stillness.note({0.0}, at(200), 2);
  EXPECT_TRUE(stillness.still(at(200)));
  EXPECT_TRUE(stillness.still(at(700)));
  EXPECT_FALSE(stillness.still(at(701)));
  stillness.reset();
  EXPECT_FALSE(stillness.still(at(200)));
  stillness.note({0.0}, at(200), 2);
  EXPECT_FALSE(stillness.still(at(250))) << "one report after the reset shows nothing yet";
}

TEST(GoalAcceptanceClock, DeadlinesCountFromTheFirstAcceptanceOnly)
{
  GoalAcceptanceClock clock;
  EXPECT_FALSE(clock.accepted());
  EXPECT_FALSE(clock.deadlineAfter(0.5).has_value());
  const auto before = GoalAcceptanceClock::Clock::now();
  clock.markAccepted();
  const auto after = GoalAcceptanceClock::Clock::now();
  std::this_thread::sleep_for(5ms);
  clock.markAccepted();  // a second note keeps the first
  ASSERT_TRUE(clock.acceptedAt().has_value());
  const auto at = *clock.acceptedAt();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(*clock.deadlineAfter(1.25) - at, std::chrono::nanoseconds(1250000000));
  for (double none : { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN() })
    EXPECT_EQ(*clock.deadlineAfter(none), at) << none;
  EXPECT_GT(*clock.deadlineAfter(std::numeric_limits<double>::infinity()), at + std::chrono::hours(24 * 300));
}

TEST(JoiningThread, StopsAndJoinsOnEveryWayOut)
{
  std::atomic<bool> stop{ false };
  std::atomic<bool> ended{ false };
  const auto poller = [&] {
    while (!stop.load())
      std::this_thread::sleep_for(1ms);
    ended = true;
  };
  try
  {
    JoiningThread helper(poller, [&] { stop = true; });
    EXPECT_TRUE(helper.running());
    throw std::runtime_error("planning failed");
  }
  catch (const std::runtime_error&)
  {
  }
  EXPECT_TRUE(ended.load()) << "the helper must be stopped and joined before the exception leaves the scope";

  stop = false;
  ended = false;
  JoiningThread helper(poller, [&] { stop = true; });
  helper.stopAndJoin();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(helper.running());
  helper.stopAndJoin();  // a second join is harmless
  JoiningThread idle;
  EXPECT_FALSE(idle.running());
}
