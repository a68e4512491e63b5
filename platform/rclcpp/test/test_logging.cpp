// Logging: logger names and levels, the RCLCPP_* macro families with their
// per-call-site conditions, capture through rcutils' output handler and the
// console format.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rcutils/logging.h"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

namespace
{

// Captures log output by putting capture_handler in place of rcutils' output handler, so that
// tests can compare exact messages, names and severities. The Logging fixture installs the handler
// and empties the global list before each test, then restores the previous handler; messages() and
// records() copy the list under the mutex the handler takes. Levels belong to the process and
// outlast a test, so tests use logger names of their own and set changed levels back to Unset.
// ManualClock lets the throttle tests move time by hand.
struct Record
{
  int severity;
  std::string name;
  std::string message;
};

std::mutex g_records_mutex;
std::vector<Record> g_records;

void capture_handler(
  const rcutils_log_location_t *, int severity, const char * name,
  rcutils_time_point_value_t, const char * format, va_list * args)
{
  // Formatting uses up a va_list, so it works on a copy and leaves the caller's list as it was.
  va_list copy;
  va_copy(copy, *args);
  char buffer[1024];
  // Longer messages are cut to 1023 bytes plus the terminator.
  vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_records_mutex);
  // A std::string must not be built from a null pointer, so a missing name is stored as empty.
  g_records.push_back({severity, name ? name : "", buffer});
}

// A clock whose time the test sets; THROTTLE takes anything with
// now().nanoseconds(), as rclcpp::Clock has.
struct ManualClock
{
  struct TimePoint
  {
    int64_t ns;
    int64_t nanoseconds() const {return ns;}
  };
  TimePoint now() const {return {ns};}
  // Starts at zero, the same point from which the throttle macros count their first duration.
  int64_t ns = 0;
};

class Logging : public ::testing::Test
{
protected:
  void SetUp() override
  {
    previous_ = rcutils_logging_get_output_handler();
    // Set before any logger is touched in this test: rclcpp must not
    // replace it when logging initializes.
    rcutils_logging_set_output_handler(capture_handler);
    std::lock_guard<std::mutex> lock(g_records_mutex);
    g_records.clear();
  }

  void TearDown() override
  {
    // Also takes out the console handler that ConsoleFormatAsRos2 installs for itself.
    rcutils_logging_set_output_handler(previous_);
  }

  static std::vector<std::string> messages()
  {
    std::lock_guard<std::mutex> lock(g_records_mutex);
    std::vector<std::string> out;
    for (const auto & r : g_records) {
      out.push_back(r.message);
    }
    return out;
  }

  static std::vector<Record> records()
  {
    std::lock_guard<std::mutex> lock(g_records_mutex);
    return g_records;
  }

  rcutils_logging_output_handler_t previous_ = nullptr;
};

}  // namespace

TEST_F(Logging, PrintfFormatsAndUtf8PassThrough)
{
  const auto logger = rclcpp::get_logger("test_logging.formats");
  const size_t count = 3;
  // This is 2^64 - 1, which would print as -1 if it were passed on as a signed value.
  const unsigned long long request_id = 18446744073709551615ull;  // NOLINT
  const long offset = -5;  // NOLINT
  RCLCPP_INFO(logger, "plain");
  // %.3f rounds 0.12345 to 0.123, and %-6s pads "ab" on the right with four spaces.
  RCLCPP_INFO(logger, "%zu poses, request %llu, offset %ld, %.3f, [%-6s]", count, request_id,
    offset, 0.12345, "ab");
  RCLCPP_WARN(logger, "规划失败: %s", "碰撞");
  RCLCPP_ERROR_STREAM(logger, "stream " << 42 << " 中文");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].message, "plain");
  EXPECT_EQ(
    recs[1].message, "3 poses, request 18446744073709551615, offset -5, 0.123, [ab    ]");
  EXPECT_EQ(recs[2].message, "规划失败: 碰撞");
  EXPECT_EQ(recs[2].severity, RCUTILS_LOG_SEVERITY_WARN);
  EXPECT_EQ(recs[3].message, "stream 42 中文");
  EXPECT_EQ(recs[3].severity, RCUTILS_LOG_SEVERITY_ERROR);
  EXPECT_EQ(recs[3].name, "test_logging.formats");
}

TEST_F(Logging, LoggerNamesAndChildren)
{
  // The leading slash is dropped and inner slashes become dots, so "/zek" and "p_p" give
  // "zek.p_p". The root namespace "/" adds no prefix at all.
  auto node_logger = rclcpp::get_node_logger("/zek", "p_p");
  EXPECT_STREQ(node_logger.get_name(), "zek.p_p");
  EXPECT_STREQ(node_logger.get_child("state_monitor").get_name(), "zek.p_p.state_monitor");
  EXPECT_STREQ(rclcpp::get_node_logger("/", "splinecheck").get_name(), "splinecheck");
  EXPECT_STREQ(
    rclcpp::get_node_logger("/zek/parallel_planner_0", "parallel_planner_thread").get_name(),
    "zek.parallel_planner_0.parallel_planner_thread");
  const rclcpp::Logger copy = node_logger;
  EXPECT_EQ(copy, node_logger);
  EXPECT_NE(copy, node_logger.get_child("x"));
  RCLCPP_INFO(node_logger.get_child("scene_update"), "child");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].name, "zek.p_p.scene_update");
}

TEST_F(Logging, LevelsPerLoggerAndInheritance)
{
  auto parent = rclcpp::get_logger("test_logging.levels");
  auto child = parent.get_child("child");
  parent.set_level(rclcpp::Logger::Level::Warn);
  EXPECT_EQ(child.get_effective_level(), rclcpp::Logger::Level::Warn);
  RCLCPP_INFO(child, "info hidden");
  RCLCPP_DEBUG(parent, "debug hidden");
  RCLCPP_ERROR(child, "error shown");
  RCLCPP_WARN(parent, "warn shown");
  // A level of its own takes precedence over the parent's, even when it lets more through. Unset,
  // further down, removes it and the parent's Warn applies again.
  child.set_level(rclcpp::Logger::Level::Debug);
  RCLCPP_DEBUG(child, "child debug shown");
  child.set_level(rclcpp::Logger::Level::Unset);
  RCLCPP_DEBUG(child, "inherits warn again");
  parent.set_level(rclcpp::Logger::Level::Fatal);
  RCLCPP_ERROR(parent, "error hidden");
  RCLCPP_FATAL(parent, "fatal shown");
  parent.set_level(rclcpp::Logger::Level::Unset);
  EXPECT_EQ(
    (messages()),
    (std::vector<std::string>{"error shown", "warn shown", "child debug shown", "fatal shown"}));
  // Default level is INFO.
  EXPECT_EQ(
    rclcpp::get_logger("test_logging.untouched").get_effective_level(),
    rclcpp::Logger::Level::Info);
}

TEST_F(Logging, ArgumentsAreNotEvaluatedWhenDisabled)
{
  auto logger = rclcpp::get_logger("test_logging.lazy");
  logger.set_level(rclcpp::Logger::Level::Error);
  int evaluated = 0;
  auto costly = [&evaluated] {++evaluated; return 1;};
  // The arguments are expanded inside the level check, so costly() does not run for the two
  // disabled INFO calls. Only the ERROR call raises the count, to 1.
  RCLCPP_INFO(logger, "%d", costly());
  RCLCPP_INFO_STREAM(logger, costly());
  RCLCPP_ERROR(logger, "%d", costly());
  EXPECT_EQ(evaluated, 1);
  logger.set_level(rclcpp::Logger::Level::Unset);
}

TEST_F(Logging, OnceSkipFirstExpressionFunction)
{
  const auto logger = rclcpp::get_logger("test_logging.conditions");
  bool flag = false;
  auto predicate = [&flag] {return flag;};
  for (int i = 0; i < 4; ++i) {
    // True for i = 1 and i = 3, the two passes in which the FUNCTION variant prints.
    flag = (i % 2) == 1;
    // The macro keeps its state at the call site, so all four passes of the loop share it and only
    // i = 0 prints.
    RCLCPP_WARN_ONCE(logger, "once %d", i);
    RCLCPP_INFO_SKIPFIRST(logger, "skipfirst %d", i);
    RCLCPP_INFO_EXPRESSION(logger, i >= 2, "expression %d", i);
    RCLCPP_INFO_FUNCTION(logger, predicate, "function %d", i);
    RCLCPP_DEBUG_STREAM_ONCE(logger, "debug once is below the level " << i);
    RCLCPP_ERROR_STREAM_ONCE(logger, "stream once " << i);
  }
  EXPECT_EQ(
    messages(), (std::vector<std::string>{
    "once 0", "stream once 0",
    "skipfirst 1", "function 1",
    "skipfirst 2", "expression 2",
    "skipfirst 3", "expression 3", "function 3"}));
}

TEST_F(Logging, DisabledOnceDoesNotUseItsTurn)
{
  auto logger = rclcpp::get_logger("test_logging.once_disabled");
  for (int i = 0; i < 3; ++i) {
    // At i = 0 the level hides the warning, at i = 1 it prints for the first time, and at i = 2
    // its single turn has been used.
    logger.set_level(i == 0 ? rclcpp::Logger::Level::Error : rclcpp::Logger::Level::Unset);
    RCLCPP_WARN_ONCE(logger, "first seen at %d", i);
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"first seen at 1"}));
}

TEST_F(Logging, ThrottleIsPerCallSiteOnTheGivenClock)
{
  const auto logger = rclcpp::get_logger("test_logging.throttle");
  ManualClock clock;
  // One lambda holds the three macros, so every tick passes the same call sites and meets the
  // state left by the tick before.
  auto tick = [&](int64_t ms) {
      clock.ns = ms * 1000000;
      RCLCPP_WARN_THROTTLE(logger, clock, 5000, "warn at %lld", static_cast<long long>(ms));
      RCLCPP_INFO_STREAM_THROTTLE(logger, clock, 1000, "info at " << ms);
      RCLCPP_ERROR_SKIPFIRST_THROTTLE(logger, clock, 2000, "skipfirst at %lld",
      static_cast<long long>(ms));
    };
  // The last time starts at 0: nothing before one duration has passed.
  for (int64_t ms : {0, 999, 1000, 1500, 2000, 2500, 4999, 5000, 7000, 9999, 10000}) {
    tick(ms);
  }
  // The INFO line shows the rule: it prints at 1000, 500 ms later at 1500 it is held back, and at
  // 2000 it prints again. 4999 prints and restarts the count, so 5000, only 1 ms later, does not.
  EXPECT_EQ(
    messages(), (std::vector<std::string>{
    "info at 1000",
    "info at 2000",  // skipfirst's first passing message (at 2000) is skipped
    "info at 4999", "skipfirst at 4999",
    "warn at 5000",
    "info at 7000", "skipfirst at 7000",
    "info at 9999", "skipfirst at 9999",
    "warn at 10000"}));
}

TEST_F(Logging, OnceAndThrottleHoldAcrossThreads)
{
  const auto logger = rclcpp::get_logger("test_logging.threads");
  ManualClock clock;
  // The clock stands at 10 s and the throttle lasts 60 s counted from 0, so "throttled" must not
  // appear even once.
  clock.ns = 10'000'000'000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back(
      [&] {
        // Holds the threads until all eight exist, so that they reach the ONCE call as close
        // together as possible.
        while (!go.load()) {
          std::this_thread::yield();
        }
        for (int i = 0; i < 200; ++i) {
          RCLCPP_INFO_ONCE(logger, "once");
          RCLCPP_INFO_THROTTLE(logger, clock, 60000, "throttled");
        }
      });
  }
  go = true;
  for (auto & th : threads) {
    th.join();
  }
  // 8 threads with 200 passes each reach the call site 1600 times, and exactly one of those may
  // print.
  EXPECT_EQ(messages(), (std::vector<std::string>{"once"}));
}

TEST_F(Logging, ConsoleFormatAsRos2)
{
  // rcutils' console handler, with stderr sent to a file for the test.
  rcutils_logging_set_output_handler(rcutils_logging_console_output_handler);
  // Pushes out earlier buffered output, which would otherwise end up in the file and shift the
  // lines that are read back.
  fflush(stderr);
  // Keeps a second descriptor for the real stderr, because dup2 below closes the one it replaces.
  const int saved = dup(STDERR_FILENO);
  FILE * file = std::fopen("console.txt", "w");
  ASSERT_NE(file, nullptr);
  dup2(fileno(file), STDERR_FILENO);
  RCLCPP_INFO(rclcpp::get_logger("zek.p_p"), "Initialize Successfully 初始化");
  RCLCPP_ERROR(rclcpp::get_logger("MoveGroupMonitor"), "code %d", -4);
  // Must come before stderr is restored, or text still buffered would miss the file.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(file);
  std::ifstream in("console.txt");
  std::string line1;
  std::string line2;
  std::getline(in, line1);
  std::getline(in, line2);
  // The time stamp is seconds, a dot and exactly nine digits of nanoseconds.
  EXPECT_TRUE(
    std::regex_match(
      line1,
      std::regex(R"(\[INFO\] \[[0-9]+\.[0-9]{9}\] \[zek\.p_p\]: Initialize Successfully 初始化)")))
    << line1;
  EXPECT_TRUE(
    std::regex_match(
      line2, std::regex(R"(\[ERROR\] \[[0-9]+\.[0-9]{9}\] \[MoveGroupMonitor\]: code -4)")))
    << line2;
}

TEST_F(Logging, LevelChangesWhileOtherThreadsLog)
{
  // rcutils' level table is not thread-safe by itself; a level change during
  // logging used to corrupt it.
  auto root = rclcpp::get_logger("test_logging.busy");
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back(
      [&, t] {
        for (int i = 0; !stop.load(); ++i) {
          // Each thread cycles through 500 child names of its own, so level lookups go on for many
          // loggers during the changes below.
          auto logger = root.get_child("t" + std::to_string(t)).get_child(std::to_string(i % 500));
          RCLCPP_DEBUG(logger, "debug %d", i);
        }
      });
  }
  for (int i = 0; i < 3000; ++i) {
    // i % 4 and i % 2 agree on odd and even, so t0 and t2 are set to Error again and again, and t1
    // and t3 to Debug.
    root.get_child("t" + std::to_string(i % 4)).set_level(
      i % 2 ? rclcpp::Logger::Level::Debug : rclcpp::Logger::Level::Error);
  }
  stop = true;
  for (auto & th : loggers) {
    th.join();
  }
  for (int t = 0; t < 4; ++t) {
    // Only the four children were given levels, so clearing them leaves nothing behind, and root,
    // which was not set here, still reports the default.
    root.get_child("t" + std::to_string(t)).set_level(rclcpp::Logger::Level::Unset);
  }
  EXPECT_EQ(root.get_effective_level(), rclcpp::Logger::Level::Info);
}
