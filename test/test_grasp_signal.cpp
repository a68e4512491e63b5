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

TEST(GraspSignalOnce, BlockedSignalNeverPublishesAndAThrowingPublishCountsAsGiven)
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
  EXPECT_TRUE(throwing.fired());
  EXPECT_FALSE(throwing.fire("second", [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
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
