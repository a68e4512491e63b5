// The log blocks of the planning node's calls (begin and end block, request
// ids, the call timestamp) line by line, and the log lines of the node's
// executor lifecycle: first on the block functions themselves, then on blocks
// the running node writes for real calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rcutils/logging.h>

#include "log_capture.hpp"
#include "move_group_master_internal.hpp"
#include "rclcpp/rclcpp.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using Lines = std::vector<std::pair<int, std::string>>;

namespace
{
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;
const std::string kDivider(60, '=');
const std::string kRule(60, '-');
// The date, the time of day and three digits of milliseconds, joined by underscores. The tests use
// it with regex_match, so the whole text has to fit, with nothing before or after.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}_\d{3})");

// What the counter held when the library was loaded, before any call.
const std::uint64_t kCounterAtLoad = zek_master::request_counter.load();

const char* const kLogger = "log_block_test";

// The block functions write to their own logger here; the node's blocks go
// to the node's logger ("p_p"), captured in the node tests below.
class BlockFunctions : public ::testing::Test
{
protected:
  // The level is set to DEBUG so that no severity is filtered out before it reaches the capturing
  // handler. A test that needs another level changes it in its own body, after this has run.
  void SetUp() override
  {
    // Local time in UTC, so that a given instant has one known text.
    setenv("TZ", "UTC", 1);
    // The C library takes over a changed TZ only when tzset runs; without this call the local time
    // conversion could still use the machine's zone.
    tzset();
    previous_ = log_capture::install(kLogger);
    ASSERT_EQ(rcutils_logging_set_logger_level(kLogger, RCUTILS_LOG_SEVERITY_DEBUG), RCUTILS_RET_OK);
  }
  void TearDown() override
  {
    // UNSET removes the level set for this logger, including the WARN that one of the tests puts
    // in place, so nothing carries over to the next test.
    EXPECT_EQ(rcutils_logging_set_logger_level(kLogger, RCUTILS_LOG_SEVERITY_UNSET), RCUTILS_RET_OK);
    rcutils_logging_set_output_handler(previous_);
  }
  static rclcpp::Logger logger() { return rclcpp::get_logger(kLogger); }
  rcutils_logging_output_handler_t previous_ = nullptr;
};

TEST_F(BlockFunctions, BeginBlockLineByLine)
{
  zek_master::logServiceBegin(logger(), 42, "/zek/prepare_link6_poses", "generate link6 candidate poses",
                              { { "target", "base_link (0.6000, 0.0000, 0.3000)" }, { "mode", "" } });
  const Lines lines = log_capture::take();
  // Four header lines, the rule, the heading, one summary line and two fields make nine. This is
  // an ASSERT because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{ kInfo, kDivider }));
  EXPECT_EQ(lines[1], (std::pair<int, std::string>{ kInfo, "Service Call: prepare_link6_poses" }));
  EXPECT_EQ(lines[2].second, "Timestamp: " + zek_master::service_timestamp);
  EXPECT_TRUE(std::regex_match(zek_master::service_timestamp, kTimestamp)) << zek_master::service_timestamp;
  // 10 characters of date, 8 of time and 3 of milliseconds, plus two underscores: 23.
  EXPECT_EQ(zek_master::service_timestamp.size(), 23u);
  EXPECT_EQ(lines[3].second, "Request ID: 42");
  EXPECT_EQ(lines[4].second, kRule);
  EXPECT_EQ(lines[5].second, "Request");
  EXPECT_EQ(lines[6].second, "  generate link6 candidate poses");
  EXPECT_EQ(lines[7].second, "  target:        base_link (0.6000, 0.0000, 0.3000)");
  // An empty value prints "-"; the name with its colon is padded to 14.
  EXPECT_EQ(lines[8].second, "  mode:          -");
  for (const auto& line : lines)
    EXPECT_EQ(line.first, kInfo) << line.second;

  // Ids are printed in full, as unsigned 64-bit numbers.
  zek_master::logServiceBegin(logger(), UINT64_MAX, "x", "", {});
  // take() also empties the capture, so this holds only the second block: divider, service,
  // timestamp, id, rule and heading.
  const Lines big = log_capture::take();
  ASSERT_EQ(big.size(), 6u) << "an empty summary prints no summary line";
  EXPECT_EQ(big[3].second, "Request ID: 18446744073709551615");
}

TEST_F(BlockFunctions, ServiceNamesAsDisplayed)
{
  // Only a leading "/zek/" with its closing slash is dropped. "/zek" lacks that slash, "/zekx/a"
  // merely begins alike and "/other/zek/a" has it in the middle, so all three are shown unchanged.
  // An empty or null name is shown as "-".
  const struct
  {
    const char* given;
    const char* shown;
  } cases[] = {
    { "/zek/prepare_link6_poses", "prepare_link6_poses" },
    { "/zek/movj_with_obstacle_action", "movj_with_obstacle_action" },
    { "prepare_link6_poses", "prepare_link6_poses" },
    { "/zek", "/zek" },
    { "/zekx/a", "/zekx/a" },
    { "/other/zek/a", "/other/zek/a" },
    { "", "-" },
    { nullptr, "-" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.given ? c.given : "(null)");
    zek_master::logServiceBegin(logger(), 1, c.given, "", {});
    const Lines lines = log_capture::take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].second, std::string("Service Call: ") + c.shown);
  }
}

TEST_F(BlockFunctions, FieldNamesArePaddedNeverCut)
{
  // A line is two blanks, the name with its colon padded to 14, one blank, then the value. For "a"
  // that is "a:" plus 12 blanks of padding plus the separator, so the value starts at offset 17. A
  // longer name pushes its value to the right instead of losing characters.
  const struct
  {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
    { "a", "v", "  a:             v" },
    { "thirteen_char", "v", "  thirteen_char: v" },  // 14 with the colon: no padding left
    { "fourteen_chars", "v", "  fourteen_chars: v" },  // longer: printed whole, one blank
    { "a_much_longer_field_name", "value with blanks", "  a_much_longer_field_name: value with blanks" },
    { "error", "", "  error:         -" },
    { "", "", "  :              -" },
  };
  zek_master::LogFields fields;
  for (const auto& c : cases)
    fields.emplace_back(c.name, c.value);
  // All cases go through one call, so line i belongs to case i and the test also fixes that fields
  // are printed in the order given.
  zek_master::logServiceFields(logger(), fields);
  const Lines lines = log_capture::take();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
  {
    EXPECT_EQ(lines[i].first, kInfo);
    EXPECT_EQ(lines[i].second, cases[i].line);
  }
}

TEST_F(BlockFunctions, TimestampTextOfAnInstant)
{
  // 2025-03-04 10:15:30 UTC is 1741083330 s after the epoch.
  constexpr std::int64_t kSecond = 1741083330LL * 1000000000LL;
  // The last three digits are the nanoseconds within the second divided by a million, with the
  // remainder dropped: 1999999 gives 001 and 999999999 gives 999, which never carries into the
  // next second.
  const struct
  {
    std::int64_t ns;
    const char* text;
  } cases[] = {
    { kSecond + 42000000LL, "2025-03-04_10:15:30_042" },
    { kSecond + 7000000LL, "2025-03-04_10:15:30_007" },  // leading zeros kept
    { kSecond, "2025-03-04_10:15:30_000" },
    { kSecond + 999999999LL, "2025-03-04_10:15:30_999" },  // truncated, never rounded up
    { kSecond + 100000000LL, "2025-03-04_10:15:30_100" },
    { kSecond + 1999999LL, "2025-03-04_10:15:30_001" },
    { 0, "1970-01-01_00:00:00_000" },
  };
  for (const auto& c : cases)
    EXPECT_EQ(zek_master::formatServiceTimestamp(c.ns), c.text) << c.ns;
}

TEST_F(BlockFunctions, EndBlockAfterSuccessAndAfterFailure)
{
  zek_master::logServiceBegin(logger(), 5, "/zek/smooth_joint_trajectory", "smooth", {});
  // A copy, since the next begin block on this thread overwrites the variable. It is also what the
  // last check of the test compares against.
  const std::string stamp = zek_master::service_timestamp;
  // Drops the begin block's lines so that the comparison below sees the end block alone.
  log_capture::take();

  zek_master::logServiceEnd(logger(), true, 0, "done", { { "points", "12" } });
  const Lines ok = log_capture::take();
  const Lines expected_ok{
    { kInfo, kRule },
    { kInfo, "Result" },
    { kInfo, "  status:        OK" },
    { kInfo, "  duration:      0ms" },
    { kInfo, "  summary:       done" },
    { kInfo, "  stamp:         " + stamp },
    { kInfo, "  points:        12" },
    { kInfo, kDivider },
  };
  // Comparing whole vectors checks text, severity and order together, and fails on an extra or
  // missing line as well.
  EXPECT_EQ(ok, expected_ok);

  // The timestamp stays after the end block: a second end on the same thread
  // still stamps it. Failure: the status lines at ERROR, the rest at INFO.
  zek_master::logServiceEnd(logger(), false, 1234, "", { { "error", "" } });
  const Lines failed = log_capture::take();
  const Lines expected_failed{
    { kInfo, kRule },
    { kInfo, "Result" },
    { kError, "  status:        FAIL" },
    { kError, "  duration:      1234ms" },
    { kInfo, "  stamp:         " + stamp },
    { kInfo, "  error:         -" },
    { kInfo, kDivider },
  };
  EXPECT_EQ(failed, expected_failed);
  EXPECT_EQ(zek_master::service_timestamp, stamp);
}

TEST_F(BlockFunctions, TheTimestampBelongsToItsThread)
{
  zek_master::logServiceBegin(logger(), 1, "mine", "", {});
  const std::string mine = zek_master::service_timestamp;
  ASSERT_FALSE(mine.empty());
  std::string seen_before, seen_after;
  Lines other_end;
  std::thread other([&] {
    // Read before this thread begins any block, so it shows what a new thread starts with: an
    // empty text, although the main thread has already set its own.
    seen_before = zek_master::service_timestamp;
    // Lines from all threads land in one capture. This removes the main thread's begin block,
    // which would otherwise be counted in other_end.
    log_capture::take();
    // A thread that never began a block: its end block has no stamp line.
    zek_master::logServiceEnd(logger(), true, 3, "", {});
    other_end = log_capture::take();
    zek_master::logServiceBegin(logger(), 2, "theirs", "", {});
    seen_after = zek_master::service_timestamp;
  });
  // The strings and lines filled in by the thread may be read only after the join; until then both
  // threads could touch them at once.
  other.join();
  EXPECT_TRUE(seen_before.empty());
  EXPECT_TRUE(std::regex_match(seen_after, kTimestamp));
  for (const auto& line : other_end)
    EXPECT_EQ(line.second.rfind("  stamp:", 0), std::string::npos) << line.second;
  // Rule, heading, status, duration and closing divider. The empty summary and the missing stamp
  // add no line.
  EXPECT_EQ(other_end.size(), 5u);
  // The other thread's begin block left this thread's text alone.
  EXPECT_EQ(zek_master::service_timestamp, mine);
}

TEST_F(BlockFunctions, WithInfoOffTheBeginStillStampsAndAFailureStillShows)
{
  ASSERT_EQ(rcutils_logging_set_logger_level(kLogger, RCUTILS_LOG_SEVERITY_WARN), RCUTILS_RET_OK);
  // Earlier tests may have left a timestamp on this thread. Clearing it means that the match below
  // can only come from the begin call that follows.
  zek_master::service_timestamp.clear();
  zek_master::logServiceBegin(logger(), 9, "/zek/x", "summary", { { "a", "b" } });
  EXPECT_TRUE(log_capture::take().empty());
  EXPECT_TRUE(std::regex_match(zek_master::service_timestamp, kTimestamp));

  zek_master::logServiceEnd(logger(), true, 1, "fine", { { "a", "b" } });
  EXPECT_TRUE(log_capture::take().empty());
  zek_master::logServiceEnd(logger(), false, 17, "broken", { { "a", "b" } });
  // The failure summary is logged at ERROR like status and duration, so these three lines pass the
  // WARN level. Rule, heading, stamp, field and divider are at INFO and are filtered out.
  const Lines expected{
    { kError, "  status:        FAIL" },
    { kError, "  duration:      17ms" },
    { kError, "  summary:       broken" },
  };
  EXPECT_EQ(log_capture::take(), expected);
}

TEST(RequestIds, StartAtOneAndNeverRepeatAcrossThreads)
{
  // Nothing takes an id while the library loads: the first call gets 1.
  EXPECT_EQ(kCounterAtLoad, 0u);
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // Other tests in the same process may have taken ids already, so the expected range is counted
  // from here and not from zero.
  const std::uint64_t before = zek_master::request_counter.load();
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  // Holds the threads back until all of them have been created. Without it the first could finish
  // its 2000 ids before the last one starts, and the calls would hardly overlap.
  std::atomic<bool> go{ false };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
  {
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      // Each thread appends to its own inner vector, and the outer one got its full size before
      // the threads started, so no lock is needed here.
      for (int i = 0; i < kEach; ++i)
        taken[t].push_back(zek_master::nextRequestId());
    });
  }
  go.store(true);
  for (auto& thread : threads)
    thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : taken)
  {
    // is_sorted accepts equal neighbours and the next check rejects them; together they require
    // each thread's ids to rise strictly.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id taken twice by one thread";
    all.insert(ids.begin(), ids.end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach)) << "an id given out twice";
  // 16000 distinct ids whose smallest is before + 1 and whose largest is before + 16000 leave no
  // room for a gap, so the size and the two ends prove the whole range.
  EXPECT_EQ(*all.begin(), before + 1);
  EXPECT_EQ(*all.rbegin(), before + kThreads * kEach);
  EXPECT_EQ(zek_master::request_counter.load(), before + kThreads * kEach);
}

// ---------------------------------------------------------------------------
// The executor lifecycle of a node that is never initialised (no peers).
// ---------------------------------------------------------------------------

class Lifecycle : public ::testing::Test
{
protected:
  // TearDown shuts rclcpp down after each test, so it has to be initialised again here. The ok()
  // check avoids a second init on a context that is still valid, which would throw.
  void SetUp() override
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    log_capture::install("p_p");
  }
  void TearDown() override { rclcpp::shutdown(); }

  // Counts exact matches of severity and full text; the same text at another level does not count.
  static std::size_t count(const Lines& lines, int severity, const std::string& text)
  {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::make_pair(severity, text)));
  }
  // Returns every line taken while waiting, not just the one looked for, because take() removes
  // them and the caller still has to count the others. After 60 s it returns what it has, so the
  // caller must check that the line is there.
  static Lines waitFor(int severity, const std::string& text)
  {
    Lines seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
    {
      for (auto& line : log_capture::take())
        seen.push_back(std::move(line));
      if (count(seen, severity, text) > 0)
        break;
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }
};

TEST_F(Lifecycle, RunStopAndDestroyLogTheirLines)
{
  {
    // Never run: destroying it still reports the clean-up, and nothing else
    // of the lifecycle.
    auto idle = std::make_shared<MoveGroupMaster>("xm_group");
    // Drops what construction logged, so that only the lines of the destruction are counted.
    log_capture::take();
    idle.reset();
    const Lines lines = log_capture::take();
    EXPECT_EQ(count(lines, kInfo, "Moveit2资源已清理"), 1u);
    EXPECT_EQ(count(lines, kInfo, "Starting executor thread"), 0u);
  }

  auto master = std::make_shared<MoveGroupMaster>("xm_group");
  log_capture::take();
  master->run();
  master->run();
  master->run();
  Lines lines = log_capture::take();
  EXPECT_EQ(count(lines, kInfo, "Starting executor thread"), 1u);
  // The first run() starts the thread; the second and third each find it running and warn, hence
  // two.
  EXPECT_EQ(count(lines, kWarn, "Executor is already running!"), 2u);
  master->stop();
  master->stop();
  // Two stops and the destructor come before the next take(), so the single clean-up line is
  // counted over all three.
  master.reset();
  lines = log_capture::take();
  EXPECT_EQ(count(lines, kInfo, "Moveit2资源已清理"), 1u) << "cleaned up once, however often it was stopped";
  EXPECT_EQ(count(lines, kInfo, "Starting executor thread"), 0u);
}

TEST_F(Lifecycle, AnExceptionThatEndsTheSpinIsLoggedOnce)
{
  // A standard exception is logged with its what() text after the colon. The thrown int carries no
  // message and gets a fixed line.
  const struct
  {
    bool standard;
    const char* line;
  } cases[] = {
    { true, "Executor thread stopped by exception: callback failed on purpose" },
    { false, "Executor thread stopped by unknown exception" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.line);
    auto master = std::make_shared<MoveGroupMaster>("xm_group");
    const bool standard = c.standard;
    // The returned pointer must stay alive in this scope: the node does not own the timer, and
    // dropping the pointer would end it before it fires. The callback runs on the executor thread,
    // so its exception leaves the spin there and not in the test.
    auto timer = master->create_wall_timer(10ms, [standard] {
      if (standard)
        throw std::runtime_error("callback failed on purpose");
      throw 42;
    });
    log_capture::take();
    master->run();
    Lines lines = waitFor(kError, c.line);
    EXPECT_EQ(count(lines, kError, c.line), 1u);
    // The ended thread still counts as running until stop joins it.
    master->run();
    // Five timer periods. A spin that had survived the exception would fire and fail again in this
    // time and add further error lines.
    std::this_thread::sleep_for(50ms);
    // Appended to the lines from the wait, so the counts below cover everything since the first
    // run().
    for (auto& line : log_capture::take())
      lines.push_back(std::move(line));
    EXPECT_EQ(count(lines, kWarn, "Executor is already running!"), 1u);
    EXPECT_EQ(count(lines, kError, c.line), 1u) << "logged once, not per failing callback";
    EXPECT_EQ(count(lines, kInfo, "Starting executor thread"), 1u);
    timer->cancel();
    master->stop();
    master.reset();
    EXPECT_EQ(count(log_capture::take(), kInfo, "Moveit2资源已清理"), 1u);
  }
}

// ---------------------------------------------------------------------------
// Blocks the running node writes for its calls.
// ---------------------------------------------------------------------------

struct Block
{
  std::string service;
  // Taken from the begin block, while stamp comes from the end block. They are kept apart so that
  // the test can compare them.
  std::string timestamp;
  std::uint64_t id = 0;
  bool ended = false;
  bool success = false;
  std::string stamp;
  // Layout errors are collected as text, since the parser makes no test assertions itself; the
  // test reports them for each block.
  std::vector<std::string> problems;
};

// Splits the node's lines into call blocks and checks each block's layout.
// The calls are made one after another, so the blocks do not interleave.
std::vector<Block> parseBlocks(const Lines& logged)
{
  // A block's lines may have other parts of the node's lines between them
  // (each of those starts with its "[Component]" tag): they are left out.
  Lines lines;
  for (const auto& line : logged)
    if (line.second.rfind('[', 0) != 0)
      lines.push_back(line);
  // Whole milliseconds without leading zeros: "0ms" and "17ms" fit, "007ms" does not.
  static const std::regex duration(R"(  duration:      (0|[1-9]\d*)ms)");
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i)
  {
    // The same divider opens and closes a block. It opens one only if the service line follows
    // directly, so a closing divider or a stray one is passed over.
    if (lines[i].second != kDivider || i + 1 >= lines.size() || lines[i + 1].second.rfind("Service Call: ", 0) != 0)
      continue;
    Block b;
    auto problem = [&](const std::string& what) { b.problems.push_back(what); };
    // The offsets cut off the labels: 14 characters for "Service Call: ", and below 11 for
    // "Timestamp: " and 12 for "Request ID: ".
    b.service = lines[i + 1].second.substr(14);
    // The fixed part of a begin block is six lines, i to i + 5. A shorter rest is still stored as
    // a block, so that it shows up in the count and in the problems.
    if (i + 5 >= lines.size())
    {
      problem("begin block cut short");
      blocks.push_back(b);
      break;
    }
    const std::string& ts = lines[i + 2].second;
    if (ts.rfind("Timestamp: ", 0) != 0 || !std::regex_match(ts.substr(11), kTimestamp))
      problem("bad timestamp line: " + ts);
    else
      b.timestamp = ts.substr(11);
    const std::string& id = lines[i + 3].second;
    if (id.rfind("Request ID: ", 0) != 0)
      problem("bad id line: " + id);
    else
      b.id = std::stoull(id.substr(12));
    if (lines[i + 4].second != kRule || lines[i + 5].second != "Request")
      problem("no request section");
    // The end block: the Result section, the status and duration lines.
    std::size_t j = i + 6;
    // Skips the summary and the request fields, whose number varies, until the rule followed by
    // "Result".
    while (j + 1 < lines.size() && !(lines[j].second == kRule && lines[j + 1].second == "Result"))
    {
      // A divider before any Result section means that this block has no end. Stopping here keeps
      // the search from taking the end block of a later call.
      if (lines[j].second == kDivider)
        break;
      ++j;
    }
    // The status and duration lines must exist too, as both are read below. Otherwise the block is
    // stored with ended still false, and the scan goes on from the line after its opening divider.
    if (j + 3 < lines.size() && lines[j + 1].second == "Result")
    {
      b.ended = true;
      const auto& status = lines[j + 2];
      b.success = status.second == "  status:        OK";
      if (!b.success && status.second != "  status:        FAIL")
        problem("bad status line: " + status.second);
      const int level = b.success ? kInfo : kError;
      if (status.first != level)
        problem("status at the wrong level");
      if (!std::regex_match(lines[j + 3].second, duration) || lines[j + 3].first != level)
        problem("bad duration line: " + lines[j + 3].second);
      std::size_t k = j + 4;
      for (; k < lines.size() && lines[k].second != kDivider; ++k)
      {
        if (lines[k].second.rfind("  stamp:         ", 0) == 0)
        {
          // Two blanks, 14 for the padded name and one blank: the value starts at offset 17.
          b.stamp = lines[k].second.substr(17);
          if (lines[k].first != kInfo)
            problem("stamp line not at INFO");
        }
      }
      if (k == lines.size())
        problem("no closing divider");
      i = k;
    }
    blocks.push_back(b);
  }
  return blocks;
}

class NodeBlocks : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    log_capture::install("p_p");
    // The peers come first because their params are the parameter overrides the node is built
    // with.
    peers_ = std::make_unique<work_cell::ArmPeers>("log_block_client", std::vector<double>{}, "/test", 0);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(peers_->params));
    master_->_initialize();
    master_->run();
    // The state monitor logs its connection from an executor thread once the
    // first joint states arrive; wait for it, so that its lines do not fall
    // between the lines of a call's block.
    const auto connected = [] {
      // Looks at the captured lines in place, since take() would remove them. The lock is held for
      // one look only and is free during the sleep, so that logging threads can go on adding
      // lines.
      std::lock_guard<std::mutex> lock(log_capture::g_mutex);
      return std::any_of(log_capture::g_lines.begin(), log_capture::g_lines.end(), [](const auto& l) {
        return l.second.rfind("[Remote State Source] Connected.", 0) == 0;
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!connected() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends at the deadline, so the condition is checked once more to tell the two
    // cases apart.
    ASSERT_TRUE(connected()) << "the state monitor never connected";
  }
  static void TearDownTestSuite()
  {
    // The suite's teardown runs even if its setup failed, and the node may then never have been
    // created. It is torn down and released before the peers.
    if (master_)
      master_->teardown();
    master_.reset();
    peers_.reset();
  }
  static inline std::unique_ptr<work_cell::ArmPeers> peers_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
};

TEST_F(NodeBlocks, EveryCallWritesOneBlockWithTheNextId)
{
  using Smooth = MoveGroupMaster::SmoothJointTrajectory;
  using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;
  auto good = std::make_shared<Smooth::Request>();
  good->trajectory.joint_names = { "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };
  // Both points start with a time of zero. Only the second gets one, 2 s, so the times increase.
  good->trajectory.points.resize(2);
  good->trajectory.points[0].positions = { 0.0, -0.3, 0.9, 0.0, 0.6, 0.0 };
  good->trajectory.points[1].positions = { 0.2, -0.2, 0.8, 0.1, 0.5, 0.1 };
  good->trajectory.points[1].time_from_start.sec = 2;
  auto empty = std::make_shared<Smooth::Request>();

  log_capture::take();
  // Read after start-up and directly before the first call, so that the ids expected below can be
  // counted from it.
  const std::uint64_t before = zek_master::request_counter.load();
  constexpr int kCalls = 6;
  std::vector<bool> expected_success;
  std::vector<std::string> messages;
  // The six calls are valid, empty and validate, then the same three again. Each answer is awaited
  // before the next call, which keeps the blocks in call order.
  for (int i = 0; i < kCalls; ++i)
  {
    if (i % 3 == 2)
    {
      // Another service draws from the same counter.
      auto answer = peers_->call<Validate>("/zek/validate_link6_pose_candidates",
                                           std::make_shared<Validate::Request>());
      ASSERT_NE(answer, nullptr);
      expected_success.push_back(answer->success);
      messages.push_back(answer->message);
      continue;
    }
    auto answer = peers_->call<Smooth>("/zek/smooth_joint_trajectory", i % 3 == 0 ? good : empty);
    ASSERT_NE(answer, nullptr);
    expected_success.push_back(answer->success);
    messages.push_back(answer->message);
  }
  // Only the first two outcomes are fixed. For the others the test requires just that the log
  // agrees with the answer the client received.
  EXPECT_TRUE(expected_success[0]) << "a valid trajectory could not be smoothed: " << messages[0];
  EXPECT_FALSE(expected_success[1]) << "an empty trajectory was smoothed";

  // Taken right after the last answer, so a call must have written its end block before its answer
  // goes out.
  const auto blocks = parseBlocks(log_capture::take());
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kCalls));
  std::set<std::uint64_t> ids;
  for (int i = 0; i < kCalls; ++i)
  {
    SCOPED_TRACE(i);
    const Block& b = blocks[i];
    for (const auto& p : b.problems)
      ADD_FAILURE() << p;
    EXPECT_EQ(b.service, i % 3 == 2 ? "validate_link6_pose_candidates" : "smooth_joint_trajectory");
    // With before at 0, the first call has id 1 and the sixth has id 6.
    EXPECT_EQ(b.id, before + 1 + i) << "ids follow the calls one by one";
    ids.insert(b.id);
    EXPECT_TRUE(b.ended);
    EXPECT_EQ(b.success, expected_success[i]);
    EXPECT_EQ(b.stamp, b.timestamp) << "the end block stamps the begin block's time";
    if (i > 0)
    {
      // The text has a fixed width and runs from year to millisecond, so comparing strings
      // compares times. Equality is allowed because two calls can begin within the same
      // millisecond.
      EXPECT_LE(blocks[i - 1].timestamp, b.timestamp);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  // Nothing but the six calls drew an id in the meantime.
  EXPECT_EQ(zek_master::request_counter.load(), before + kCalls);
}

}  // namespace
