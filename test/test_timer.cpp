// Named timers: run statistics, the global timer and its segments, recordings,
// the four reports (statistics text, CSV, log table, file) as exact texts,
// bad names, destruction, and use from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "zek/move_group_utillizer.hpp"
#include "scoped_temp_cwd.hpp"

using MoveGroupUtillizer::Timer;

namespace
{
// One captured log call: its severity and the message text after formatting. Tests compare both
// exactly.
struct LogRecord
{
  int severity;
  std::string message;
};

// Guards g_logs. The concurrency test logs from several threads at once, and each of those calls
// can end up in captureLog.
std::mutex g_log_mutex;
std::vector<LogRecord> g_logs;

// Installed by SetUp as the rcutils output handler, so log calls land here instead of on the
// console. Records from loggers with another name, or with none, are dropped, which lets tests
// compare whole message lists.
void captureLog(
  const rcutils_log_location_t *, int severity, const char * name, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  if (name == nullptr || std::string(name) != "MoveGroupTimer") {
    return;
  }
  // The argument list belongs to the caller and vsnprintf uses it up, so the formatting works on a
  // copy that must be closed with va_end.
  va_list copy;
  va_copy(copy, *args);
  // Messages longer than 4095 characters are cut here. Formatting is done before the lock is
  // taken, so threads wait for one another just for the push_back.
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_logs.push_back({severity, buffer});
}

constexpr int kDebug = RCUTILS_LOG_SEVERITY_DEBUG;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

// Formats like printf into a std::string, up to 4095 characters. That leaves room for the longest
// number used here: the negated largest double in "%.3f" takes a sign, 309 digits and three
// decimals.
std::string printf3(const char * format, ...)
{
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Milliseconds with their unit, written out here independently of the timer.
std::string withUnit(double ms)
{
  // The unit is picked from the unrounded value, so 999.9996 stays in the first branch and rounds
  // to "1000.000 ms", while 1000 becomes "1.000 s". Negative values fall into the millisecond
  // branch too, whatever their size.
  if (ms < 1000.0) {
    return printf3("%.3f ms", ms);
  }
  if (ms < 60000.0) {
    return printf3("%.3f s", ms / 1000.0);
  }
  return printf3("%.3f min", ms / 60000.0);
}

// Six significant digits without trailing zeros, the form numbers have in the CSV and in the
// distribution part of the saved file: 1234.5678 becomes "1234.57" and 0 becomes "0".
std::string g(double v)
{
  return printf3("%g", v);
}

const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

// Replaces every wall-clock timestamp so that texts compare exactly.
std::string maskTimestamps(const std::string & text)
{
  return std::regex_replace(text, kTimestamp, "TS");
}

// The reports are written relative to the working directory: each test gets
// a directory of its own, and the one the binary started in stays as it was.
class LaunchDirectoryUntouched : public ::testing::Environment
{
public:
  // Takes the listing before the first test runs; TearDown compares it after the last one. Just
  // names are compared, so a changed file with the same name goes unnoticed.
  void SetUp() override {before_ = listing();}
  void TearDown() override {EXPECT_EQ(before_, listing()) << "files left in the working directory";}

private:
  // Looks at the top level only, without entering subdirectories. The set sorts the names, since
  // directory iteration gives no fixed order.
  static std::set<std::string> listing()
  {
    std::set<std::string> names;
    for (const auto & entry : std::filesystem::directory_iterator(std::filesystem::current_path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::set<std::string> before_;
};
::testing::Environment * const g_launch_directory =
  ::testing::AddGlobalTestEnvironment(new LaunchDirectoryUntouched);

// Fixture that gives a test its own working directory, an empty log list and the capturing
// handler. Its static helpers read the captured logs or pull values out of a timer's report.
class TimerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Held by pointer so that the directory change begins in SetUp and ends in TearDown, rather
    // than with the fixture's constructor and destructor.
    cwd_ = std::make_unique<zek_test::ScopedTempCwd>("zek_timer");
    // Logging state is global to the process, so an earlier test may have initialized it already.
    if (!g_rcutils_logging_initialized) {
      ASSERT_EQ(RCUTILS_RET_OK, rcutils_logging_initialize());
    }
    // Set again for every test, so that a test starts with this handler whatever the one before it
    // left in place.
    rcutils_logging_set_output_handler(captureLog);
    // The "started" and "destroyed" messages have DEBUG severity and would be filtered out at the
    // default INFO level.
    rclcpp::get_logger("MoveGroupTimer").set_level(rclcpp::Logger::Level::Debug);
    clearLogs();
  }

  void TearDown() override {cwd_.reset();}

  // Returns a copy made under the lock, so callers can loop over it while other threads go on
  // logging.
  static std::vector<LogRecord> logs()
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_logs;
  }
  static void clearLogs()
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_logs.clear();
  }
  // Messages of one severity in the order they arrived. Tests compare the whole list, so an extra,
  // missing or reordered message fails them.
  static std::vector<std::string> messages(int severity)
  {
    std::vector<std::string> out;
    for (const auto & r : logs()) {
      if (r.severity == severity) {
        out.push_back(r.message);
      }
    }
    return out;
  }
  // True if at least one record matches exactly. Unlike messages(), it says nothing about order or
  // about how often the message came.
  static bool logged(int severity, const std::string & message)
  {
    for (const auto & r : logs()) {
      if (r.severity == severity && r.message == message) {
        return true;
      }
    }
    return false;
  }

  // One run of `name` with a known length: the run's length is read back
  // from the timer (a single run's total is its length).
  static double runOnce(Timer & timer, const std::string & name)
  {
    // The returned value is the run's length just when the name has no earlier runs. A second call
    // with the same name would return the sum of both.
    timer.start(name);
    timer.stop(name);
    return timer.getTimeMs(name);
  }

  // Finds the line "  name [record_N_T]: RUNNING" (or STOPPED) in a statistics text and returns
  // the id, or an empty string if there is none. With several matches the first in the text wins.
  // display_name goes into the pattern unescaped, so it must be a plain word.
  static std::string idOf(const std::string & statistics, const std::string & display_name, bool running)
  {
    const std::regex line("  " + display_name + R"( \[(record_\d+_-?\d+)\]: )" + (running ? "RUNNING" : "STOPPED"));
    std::smatch m;
    return std::regex_search(statistics, m, line) ? m[1].str() : std::string();
  }

  std::unique_ptr<zek_test::ScopedTempCwd> cwd_;
};

// How the starting minimum and maximum of a timer without a finished run look in the statistics.
// The largest double is above 60000 and is shown in minutes; its negative is below 1000 and stays
// in milliseconds.
const std::string kDblMaxMinutes = printf3("%.3f min", std::numeric_limits<double>::max() / 60000.0);
const std::string kNegDblMaxMs = printf3("%.3f ms", -std::numeric_limits<double>::max());
}  // namespace

// ------------------------------------------------------------ helpers

TEST_F(TimerTest, FormatPercentageTimestampAndRecordIds)
{
  Timer timer;
  struct Case
  {
    double ms;
    const char * text;
  };
  // The values sit on both sides of the unit limits: 999 and 1000, 59999 and 60000. 999.9996 shows
  // that rounding happens after the unit is chosen.
  for (const auto & c : std::vector<Case>{{999, "999.000 ms"}, {999.9996, "1000.000 ms"}, {1000, "1.000 s"},
      {59999, "59.999 s"}, {60000, "1.000 min"}, {12.3456, "12.346 ms"}, {90000, "1.500 min"}, {-5, "-5.000 ms"},
      {0, "0.000 ms"}})
  {
    EXPECT_EQ(timer._formatTimeMs(c.ms), c.text) << c.ms;
  }
  // A total this close to zero, on either side, gives 0 instead of a huge share. Otherwise the
  // result is part / total * 100 with its sign kept: 5 of 20 is 25, 5 of -20 is -25.
  EXPECT_EQ(timer._calculatePercentage(5, 0), 0.0);
  EXPECT_EQ(timer._calculatePercentage(5, 9e-7), 0.0);
  EXPECT_EQ(timer._calculatePercentage(5, -9e-7), 0.0);
  EXPECT_DOUBLE_EQ(timer._calculatePercentage(5, 20), 25.0);
  EXPECT_DOUBLE_EQ(timer._calculatePercentage(5, -20), -25.0);

  EXPECT_TRUE(std::regex_match(timer._getCurrentTimestamp(), kTimestamp)) << timer._getCurrentTimestamp();

  const std::regex id(R"(record_(\d+)_(\d+))");
  std::smatch a, b;
  const std::string first = timer._generateRecordId();
  const std::string second = Timer()._generateRecordId();  // the counter is shared by all timers
  ASSERT_TRUE(std::regex_match(first, a, id)) << first;
  ASSERT_TRUE(std::regex_match(second, b, id)) << second;
  // Holds because nothing else in the process draws an id between the two calls. stoull suits the
  // counter, which is compared as a number and not as text.
  EXPECT_EQ(std::stoull(b[1].str()), std::stoull(a[1].str()) + 1);
  EXPECT_GT(std::stoll(a[2].str()), 1500000000LL * 1000000000LL);  // ns since the epoch
}

// ------------------------------------------------- construction and names

TEST_F(TimerTest, FreshTimerReports)
{
  Timer timer;
  EXPECT_EQ(timer.getGlobalTimeMs(), 0.0);
  EXPECT_EQ(
    timer.getStatistics(),
    "MoveGroupTimer Statistics for node: MoveGroupTimer\n"
    "Global timer: STOPPED (total: 0.000 ms)\n"
    "Local timers:\n");
  // The argument of getCSVReport switches the header line on or off. The global row is present
  // even before any global run, with a count of 1 and zero times.
  EXPECT_EQ(
    maskTimestamps(timer.getCSVReport(true)),
    "timestamp,node_name,timer_name,display_name,is_running,total_ms,count,average_ms,min_ms,max_ms\n"
    "TS,MoveGroupTimer,global_timer,Global MoveGroupTimer,false,0,1,0,0,0\n");
  EXPECT_EQ(
    maskTimestamps(timer.getCSVReport(false)), "TS,MoveGroupTimer,global_timer,Global MoveGroupTimer,false,0,1,0,0,0\n");
}

TEST_F(TimerTest, UnknownNamesWarnAndCreateNothing)
{
  Timer timer;
  timer.stop("ghost");
  EXPECT_EQ(timer.getTimeMs("ghost"), 0.0);
  timer.reset("ghost");
  timer.stopRecording("record_0_0");
  timer.stopRecordingNamed("nobody");
  timer.printTime("ghost");
  // One warning for each of the six calls, in call order. stop and stopRecording share one
  // wording; getTimeMs, reset and printTime share another.
  EXPECT_EQ(
    messages(kWarn), (std::vector<std::string>{
      "MoveGroupTimer 'ghost' is not running or doesn't exist",
      "MoveGroupTimer 'ghost' doesn't exist",
      "MoveGroupTimer 'ghost' doesn't exist",
      "MoveGroupTimer 'record_0_0' is not running or doesn't exist",
      "No running recording found with name 'nobody'",
      "MoveGroupTimer 'ghost' doesn't exist",
    }));
  // printTime still writes its duration line for an unknown name, with 0, but no statistics line.
  EXPECT_EQ(messages(kInfo), (std::vector<std::string>{"[ghost] Last duration: 0.000 ms"}));
  // Guards against a lookup that inserts an entry for the name it was asked about.
  EXPECT_EQ(timer.getStatistics().find("ghost"), std::string::npos);
  EXPECT_EQ(timer.getCSVReport(false).find("ghost"), std::string::npos);
}

TEST_F(TimerTest, SecondStartWarnsAndKeepsTheFirstStartTime)
{
  // Init and shutdown are paired inside the test so that a later test can init the same default
  // context again. SignalHandlerOptions::None keeps rclcpp from installing signal handlers in the
  // test process.
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  Timer timer;
  timer.start("a");
  timer.sleep(0.05);
  // If this call replaced the start time, the stop right after it would give a run close to 0 ms
  // and the check for 50 ms would fail.
  timer.start("a");
  timer.stop("a");
  rclcpp::shutdown();
  EXPECT_TRUE(logged(kWarn, "MoveGroupTimer 'a' is already running"));
  EXPECT_TRUE(logged(kDebug, "MoveGroupTimer 'a' started"));
  // Measured from the first start, so it covers the whole sleep.
  EXPECT_GE(timer.getTimeMs("a"), 50.0);
}

TEST_F(TimerTest, RunsAccumulateStatistics)
{
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  Timer timer;
  for (double seconds : {0.01, 0.02, 0.03}) {
    timer.start("a");
    timer.sleep(seconds);
    timer.stop("a");
  }
  rclcpp::shutdown();
  const double total = timer.getTimeMs("a");
  // A lower bound only: sleeps of 10, 20 and 30 ms last at least 60 ms together, but may take
  // longer on a busy machine.
  EXPECT_GE(total, 60.0);

  const auto stops = messages(kInfo);
  ASSERT_EQ(stops.size(), 3u);
  const std::regex stopped(R"(MoveGroupTimer 'a' stopped: (\d+\.\d{3}) ms)");
  double sum = 0.0;
  std::vector<double> runs;
  for (const auto & line : stops) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stopped)) << line;
    runs.push_back(std::stod(m[1].str()));
    sum += runs.back();
  }
  // Each logged run is rounded to three decimals and so is off by at most 0.0005 ms. Three runs
  // add up to 0.0015 at most, which stays within 0.002.
  EXPECT_NEAR(sum, total, 0.002);

  // Drops the three stop messages, which are INFO too, so that lines holds just what printTime
  // writes.
  clearLogs();
  timer.printTime("a");
  const auto lines = messages(kInfo);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[a] Last duration: " + withUnit(total));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
    lines[1], m, std::regex(R"(\[a\] Statistics: count=3, avg=(\d+\.\d{3})ms, min=(\d+\.\d{3})ms, max=(\d+\.\d{3})ms)")))
    << lines[1];
  EXPECT_EQ(m[1].str(), printf3("%.3f", total / 3));
  // Exact comparison works because both sides were parsed from the same value printed with three
  // decimals.
  EXPECT_DOUBLE_EQ(std::stod(m[2].str()), *std::min_element(runs.begin(), runs.end()));
  EXPECT_DOUBLE_EQ(std::stod(m[3].str()), *std::max_element(runs.begin(), runs.end()));
  EXPECT_GE(std::stod(m[2].str()), 10.0);
  EXPECT_GE(std::stod(m[3].str()), 30.0);
}

TEST_F(TimerTest, NeverStoppedTimerKeepsItsSentinelsInTheReports)
{
  Timer timer;
  timer.start("a");
  const std::string stats = timer.getStatistics();
  // With no finished run the average is written as 0 rather than 0 divided by 0, and the minimum
  // and maximum still hold their starting values.
  EXPECT_NE(
    stats.find(
      "  a: RUNNING count=0, total=0.000 ms, avg=0.000 ms, min=" + kDblMaxMinutes + ", max=" + kNegDblMaxMs + "\n"),
    std::string::npos) << stats;
  EXPECT_EQ(
    maskTimestamps(timer.getCSVReport(false)),
    "TS,MoveGroupTimer,global_timer,Global MoveGroupTimer,false,0,1,0,0,0\n"
    "TS,MoveGroupTimer,a,a,true,0,0,0,1.79769e+308,-1.79769e+308\n");
  clearLogs();
  timer.printTimeDistribution(100.0);
  for (const auto & line : messages(kInfo)) {
    // The table's fixed lines contain no "a " of their own, so a match could only come from the
    // timer's row, whose name is padded to 20 columns.
    EXPECT_EQ(line.find("a "), std::string::npos) << line;  // skipped: no completed run
  }
}

// ------------------------------------------------------- the global timer

TEST_F(TimerTest, GlobalTimerMessagesAndSegmentsOnlyInside)
{
  Timer timer;
  // Stopping before any start gives the first of the two expected warnings; the second startGlobal
  // below gives the other.
  timer.stopGlobal();
  runOnce(timer, "before");
  timer.startGlobal();
  timer.startGlobal();
  const double in1 = runOnce(timer, "in1");
  const double in2 = runOnce(timer, "in2");
  // Refused with an INFO line, not a warning, which is why the list of warnings below has just two
  // entries.
  timer.printTimeDistribution(0);  // refused while the global timer runs
  timer.stopGlobal();
  runOnce(timer, "after");
  const double total = timer.getGlobalTimeMs();
  // Both runs lie one after the other inside the global run, so their sum cannot exceed it.
  // "before" and "after" lie outside and are left out.
  EXPECT_GE(total, in1 + in2);

  EXPECT_EQ(messages(kWarn), (std::vector<std::string>{"Global timer is not running", "Global timer is already running"}));
  EXPECT_TRUE(logged(kInfo, "Global timer started"));
  EXPECT_TRUE(logged(kInfo, "请先结束全局计时器，而后计算时间占比"));
  EXPECT_TRUE(logged(kInfo, printf3("Global timer stopped: total time = %.3f ms", total)));

  clearLogs();
  // A reference of 0 stands for the length of the last global run, which is why the shares below
  // are divided by total.
  timer.printTimeDistribution(0);
  const auto lines = messages(kInfo);
  std::vector<std::string> segments;
  for (const auto & line : lines) {
    if (line.rfind("  Segment", 0) == 0) {
      segments.push_back(line);
    }
  }
  // Segments are numbered from 1 in the order they ran. "before" and "after" are missing although
  // both finished. The size_t{1} is needed because %zu reads an argument of exactly that type.
  EXPECT_EQ(
    segments, (std::vector<std::string>{
      printf3("  Segment %2zu: %-20s %10.3f ms (%6.2f%%)", size_t{1}, "in1", in1, in1 / total * 100.0),
      printf3("  Segment %2zu: %-20s %10.3f ms (%6.2f%%)", size_t{2}, "in2", in2, in2 / total * 100.0),
    }));

  // A new global run starts a new segment list.
  timer.startGlobal();
  timer.stopGlobal();
  clearLogs();
  // An explicit reference is used because the empty global run may be too short to serve as a
  // total, and the table would then be refused.
  timer.printTimeDistribution(10.0);
  for (const auto & line : messages(kInfo)) {
    EXPECT_EQ(line.find("Segment"), std::string::npos) << line;
    EXPECT_EQ(line.find("GLOBAL TIMER SEGMENTS"), std::string::npos) << line;
  }
}

TEST_F(TimerTest, TimeDistributionGuards)
{
  Timer timer;
  runOnce(timer, "a");
  struct Case
  {
    double reference;
    int severity;
    const char * message;
  };
  // No global run took place, so 0.0 resolves to a length of 0 and ends in the same warning as a
  // negative or tiny value. NaN needs a message of its own because it compares false against any
  // limit.
  for (const auto & c : std::vector<Case>{
      {0.0, kWarn, "Total time is zero or negative, cannot calculate distribution"},
      {1e-7, kWarn, "Total time is zero or negative, cannot calculate distribution"},
      {-5.0, kWarn, "Total time is zero or negative, cannot calculate distribution"},
      {std::numeric_limits<double>::quiet_NaN(), kWarn, "Total time is not a number, cannot calculate distribution"},
    })
  {
    clearLogs();
    timer.printTimeDistribution(c.reference);
    const auto all = logs();
    // Exactly one record means that the guard acts before the heading of the table is written.
    ASSERT_EQ(all.size(), 1u) << c.reference;
    EXPECT_EQ(all[0].severity, c.severity);
    EXPECT_EQ(all[0].message, c.message);
  }
}

TEST_F(TimerTest, TimeDistributionTableGolden)
{
  Timer timer;
  timer.startGlobal();
  const double a = runOnce(timer, "alpha");
  timer.startRecordingNamed("plan");
  timer.stopRecordingNamed("plan");
  // The id of a named recording is read from the statistics text, because the timer is keyed by it
  // and getTimeMs needs it.
  const std::string id = idOf(timer.getStatistics(), "plan", false);
  ASSERT_FALSE(id.empty());
  const double p = timer.getTimeMs(id);
  // Started inside the global run but never stopped, so it must show up neither as a row nor as a
  // segment.
  timer.start("zeta_never_stopped");
  timer.stopGlobal();
  const double total = timer.getGlobalTimeMs();
  ASSERT_GT(total, 0.0);

  clearLogs();
  timer.printTimeDistribution(0);
  const std::string label = "plan (" + id + ")";
  // The widths are minimums, so the long label pushes its row to the right instead of being cut.
  // The run's length appears four times because total, average, minimum and maximum agree for a
  // single run.
  const char * row = "%-20s %8.3f %8.2f%% %8d %8.3f %7.3f/%-7.3f";
  const char * segment = "  Segment %2zu: %-20s %10.3f ms (%6.2f%%)";
  const std::vector<std::string> expected = {
    "\n======================================",
    "TIME DISTRIBUTION ANALYSIS",
    "Total reference time: " + withUnit(total),
    "========================================",
    "MoveGroupTimer Name  Time(ms) Percentage    Count  Avg(ms) Min/Max(ms)",
    "------------------------------ ------------ ------------ -------- ------------ ------------",
    printf3(row, "alpha", a, a / total * 100.0, 1, a, a, a),
    printf3(row, label.c_str(), p, p / total * 100.0, 1, p, p, p),
    "------------------------------------------",
    "GLOBAL TIMER SEGMENTS:",
    printf3(segment, size_t{1}, "alpha", a, a / total * 100.0),
    printf3(segment, size_t{2}, id.c_str(), p, p / total * 100.0),
    "==========================================\n",
  };
  // The order is part of the check: "alpha" sorts before "record_...". The table row shows the
  // display name with the id, while the segment shows the id alone.
  EXPECT_EQ(messages(kInfo), expected);
  // Labels longer than the column are not cut.
  EXPECT_GT(label.size(), 20u);

  // An explicit reference replaces the global length.
  clearLogs();
  timer.printTimeDistribution(200.0);
  const auto lines = messages(kInfo);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[2], "Total reference time: 200.000 ms");
  // Index 6 is the first row after six heading lines. Its share is now taken from 200 ms: a run of
  // 50 ms would show 25.00%.
  EXPECT_EQ(lines[6], printf3(row, "alpha", a, a / 200.0 * 100.0, 1, a, a, a));
}

// ----------------------------------------------------------- recordings

TEST_F(TimerTest, RecordingsAndTheirDisplayNames)
{
  Timer timer;
  const std::string plain = timer.startRecording();
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(record_\d+_\d+)"))) << plain;
  timer.stopRecording(plain);
  EXPECT_TRUE(logged(kDebug, "MoveGroupTimer '" + plain + "' started"));

  timer.startRecordingNamed("ik");
  const std::string named = idOf(timer.getStatistics(), "ik", true);
  ASSERT_FALSE(named.empty());
  timer.stopRecordingNamed("ik");
  const double d = timer.getTimeMs(named);
  // The display name outlives the stop.
  EXPECT_EQ(idOf(timer.getStatistics(), "ik", false), named);
  // With one finished run, total, average, minimum and maximum all equal d. The id fills the
  // timer_name column and "ik" the display_name column.
  EXPECT_NE(
    maskTimestamps(timer.getCSVReport(false)).find(
      "TS,MoveGroupTimer," + named + ",ik,false," + g(d) + ",1," + g(d) + "," + g(d) + "," + g(d) + "\n"),
    std::string::npos);
  // A recording without a name shows its id in both columns.
  EXPECT_NE(timer.getCSVReport(false).find("," + plain + "," + plain + ",false,"), std::string::npos);

  // Nothing running under that name any more.
  clearLogs();
  timer.stopRecordingNamed("ik");
  EXPECT_EQ(messages(kWarn), (std::vector<std::string>{"No running recording found with name 'ik'"}));

  // Forgetting the recording forgets its display name too.
  timer.reset(named);
  EXPECT_TRUE(logged(kInfo, "MoveGroupTimer '" + named + "' reset"));
  EXPECT_EQ(timer.getStatistics().find("ik ["), std::string::npos);
  // Left running on purpose: reset() without a name must drop running timers and their display
  // names as well, leaving the statistics of a fresh timer.
  timer.startRecordingNamed("other");
  timer.reset();
  EXPECT_TRUE(logged(kInfo, "All timers reset"));
  EXPECT_EQ(
    timer.getStatistics(),
    "MoveGroupTimer Statistics for node: MoveGroupTimer\nGlobal timer: STOPPED (total: 0.000 ms)\nLocal timers:\n");
}

TEST_F(TimerTest, StopRecordingNamedTakesTheIdThatSortsFirstAsText)
{
  Timer timer;
  timer.startRecordingNamed("job");
  const std::string older = idOf(timer.getStatistics(), "job", true);
  ASSERT_FALSE(older.empty());
  // Advance the shared counter until the next id sorts before the older one
  // as text (record_10_ before record_9_).
  const auto prefix = [](const std::string & id) {return id.substr(0, id.find('_', 7) + 1);};
  // Each probe uses up one id, so the id after it is the probe's number plus 1. Numbers with
  // equally many digits keep their order as text, so the loop ends just before the next power of
  // ten: if the older id is record_7_, it stops after probing 9. The limit keeps a broken counter
  // from looping forever.
  for (int guard = 0; guard < 1000000; ++guard) {
    const std::string probe = timer._generateRecordId();
    const std::string next = "record_" + std::to_string(std::stoull(probe.substr(7)) + 1) + "_";
    if (next < prefix(older)) {
      break;
    }
  }
  timer.startRecordingNamed("job");
  std::string newer;
  const std::string stats = timer.getStatistics();
  const std::regex job(R"(job \[(record_\d+_\d+)\])");
  // The iterator refers to stats and job without copying them, so both must be named variables
  // that outlive the loop. The one id that is not the older one is the new recording.
  for (std::sregex_iterator it(stats.begin(), stats.end(), job), end; it != end; ++it)
  {
    if ((*it)[1].str() != older) {
      newer = (*it)[1].str();
    }
  }
  ASSERT_FALSE(newer.empty());
  ASSERT_LT(newer, older);

  // The search goes by id text, so the recording started later is stopped first. The second call
  // then finds the remaining one, because stopped recordings no longer count.
  timer.stopRecordingNamed("job");
  EXPECT_EQ(idOf(timer.getStatistics(), "job", false), newer);
  EXPECT_EQ(idOf(timer.getStatistics(), "job", true), older);
  timer.stopRecordingNamed("job");
  EXPECT_EQ(idOf(timer.getStatistics(), "job", true), "");
}

// ------------------------------------------------------------ the file

TEST_F(TimerTest, SaveToFileGolden)
{
  Timer timer;
  timer.startGlobal();
  const double a = runOnce(timer, "alpha");
  timer.startRecordingNamed("plan");
  timer.stopRecordingNamed("plan");
  timer.start("running");
  timer.stopGlobal();
  const double total = timer.getGlobalTimeMs();
  const std::string id = idOf(timer.getStatistics(), "plan", false);
  const double p = timer.getTimeMs(id);

  ASSERT_TRUE(timer.saveToFile("report.txt"));
  EXPECT_TRUE(logged(kInfo, "Statistics saved to file: report.txt"));
  std::ifstream in("report.txt");
  std::stringstream content;
  content << in.rdbuf();

  // Rows are sorted by key, not by display name: "alpha", then "record_...", then "running".
  // "plan" is therefore placed by its id.
  const std::string statistics =
    "MoveGroupTimer Statistics for node: MoveGroupTimer\n"
    "Global timer: STOPPED (total: " + withUnit(total) + ")\n"
    "Local timers:\n"
    "  alpha: STOPPED count=1, total=" + withUnit(a) + ", avg=" + withUnit(a) + ", min=" + withUnit(a) +
    ", max=" + withUnit(a) + "\n"
    "  plan [" + id + "]: STOPPED count=1, total=" + withUnit(p) + ", avg=" + withUnit(p) + ", min=" +
    withUnit(p) + ", max=" + withUnit(p) + "\n"
    "  running: RUNNING count=0, total=0.000 ms, avg=0.000 ms, min=" + kDblMaxMinutes + ", max=" + kNegDblMaxMs +
    "\n";
  const std::string csv =
    "timestamp,node_name,timer_name,display_name,is_running,total_ms,count,average_ms,min_ms,max_ms\n"
    "TS,MoveGroupTimer,global_timer,Global MoveGroupTimer,false," + g(total) + ",1," + g(total) + "," + g(total) +
    "," + g(total) + "\n"
    "TS,MoveGroupTimer,alpha,alpha,false," + g(a) + ",1," + g(a) + "," + g(a) + "," + g(a) + "\n"
    "TS,MoveGroupTimer," + id + ",plan,false," + g(p) + ",1," + g(p) + "," + g(p) + "," + g(p) + "\n"
    "TS,MoveGroupTimer,running,running,true,0,0,0,1.79769e+308,-1.79769e+308\n";
  // This part of the file names the recording by id alone and leaves out the timer that is still
  // running.
  const std::string distribution =
    "alpha: " + g(a) + " ms (" + g(a / total * 100.0) + "%), count=1, avg=" + g(a) + " ms\n" +
    id + ": " + g(p) + " ms (" + g(p / total * 100.0) + "%), count=1, avg=" + g(p) + " ms\n";
  EXPECT_EQ(
    maskTimestamps(content.str()),
    statistics + "\n\n" + "CSV Report:\n" + csv + "\n\nTime Distribution:\n" + distribution);
  // The text is the same after saving. A running timer shows no elapsed time, so the moment of the
  // call makes no difference.
  EXPECT_EQ(maskTimestamps(timer.getStatistics()), statistics);
}

TEST_F(TimerTest, SaveToFileFailures)
{
  Timer timer;
  runOnce(timer, "a");
  // The shares refer to the global length, 0 here: written as 0.
  ASSERT_TRUE(timer.saveToFile("no_global.txt"));
  std::ifstream in("no_global.txt");
  std::stringstream content;
  content << in.rdbuf();
  // With a total of 0 the share is written as 0 instead of inf or nan.
  EXPECT_NE(content.str().find(" ms (0%), count=1, avg="), std::string::npos) << content.str();

  clearLogs();
  // The missing directory is not created: opening fails, the call returns false and nothing is
  // left behind.
  EXPECT_FALSE(timer.saveToFile("missing_dir/report.txt"));
  EXPECT_EQ(messages(kError), (std::vector<std::string>{"Failed to open file: missing_dir/report.txt"}));
  EXPECT_FALSE(std::ifstream("missing_dir/report.txt").good());

  // A report that cannot be written completely is not announced as saved.
  ASSERT_TRUE(std::ifstream("/dev/full").good()) << "/dev/full, a file every write to fails, is needed here";
  clearLogs();
  // This path opens normally and fails when data is flushed. With buffered output that can be as
  // late as the close, so a check made right after opening would miss it.
  EXPECT_FALSE(timer.saveToFile("/dev/full"));
  EXPECT_EQ(messages(kError), (std::vector<std::string>{"Failed to write file: /dev/full"}));
  EXPECT_TRUE(messages(kInfo).empty());
}

// ------------------------------------------------------ sleep and bad input

TEST_F(TimerTest, SleepRejectsNonFiniteLengthsAndIgnoresNegativeOnes)
{
  Timer timer;
  timer.sleep(std::numeric_limits<double>::quiet_NaN());
  timer.sleep(std::numeric_limits<double>::infinity());
  timer.sleep(-3.0);
  const auto warns = messages(kWarn);
  // Three calls but two warnings: NaN and infinity are reported, the negative length passes
  // silently.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].rfind("MoveGroupTimer sleep skipped: invalid duration", 0), 0u) << warns[0];
  // Timer lines start with two spaces and the heading lines contain no double space, so finding
  // none means that no timer was created.
  EXPECT_EQ(timer.getStatistics().find("  "), std::string::npos);  // no timer state touched
}

// ------------------------------------------------------------ destruction

TEST_F(TimerTest, DestructionStopsTheGlobalTimerAndNamesRunningTimersInOrder)
{
  auto timer = std::make_unique<Timer>();
  // Started against the alphabetical order, so the warnings below can only come out right if they
  // follow the names and not the start times.
  timer->start("b_second");
  timer->start("a_first");
  runOnce(*timer, "c_done");
  timer->startGlobal();
  clearLogs();
  // This is the reset of the smart pointer, which destroys the Timer, and not Timer::reset. The
  // destructor stops the global timer first and then names the running timers; "c_done" has
  // finished and is not mentioned.
  timer.reset();
  const auto all = logs();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].severity, kInfo);
  EXPECT_TRUE(std::regex_match(all[0].message, std::regex(R"(Global timer stopped: total time = \d+\.\d{3} ms)")));
  EXPECT_EQ(all[1].severity, kWarn);
  EXPECT_EQ(all[1].message, "MoveGroupTimer 'a_first' was still running at destruction");
  EXPECT_EQ(all[2].severity, kWarn);
  EXPECT_EQ(all[2].message, "MoveGroupTimer 'b_second' was still running at destruction");
  EXPECT_EQ(all[3].severity, kDebug);
  EXPECT_EQ(all[3].message, "MoveGroupTimer destroyed");

  auto idle = std::make_shared<Timer>();
  runOnce(*idle, "x");
  clearLogs();
  idle.reset();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].severity, kDebug);
  EXPECT_EQ(logs()[0].message, "MoveGroupTimer destroyed");
}

// ------------------------------------------------------------- threads

TEST_F(TimerTest, ConcurrentUseKeepsEveryThreadsStatisticsAndUniqueIds)
{
  // Leaves out the DEBUG line of each start, which would otherwise fill the captured list from
  // eight threads.
  rclcpp::get_logger("MoveGroupTimer").set_level(rclcpp::Logger::Level::Info);
  Timer timer;
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  // Sized before the threads start. Each thread appends only to its own inner vector, so the lists
  // need no lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. timer and ids are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&timer, &ids, t]() {
      const std::string own = "worker_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        timer.start(own);
        timer.start("shared");  // contended: WARNs are expected
        const std::string id = timer.startRecording();
        ids[t].push_back(id);
        // All threads use the same name, so stopRecordingNamed may stop a recording that another
        // thread started. That is why ids from here are not collected or checked.
        timer.startRecordingNamed("named");
        timer.stop("shared");
        timer.stopRecording(id);
        timer.stopRecordingNamed("named");
        timer.stop(own);
        if (t == 0) {
          // A single thread drives the global timer, starting it in even rounds and stopping it in
          // odd ones. The last round is 149, so it ends stopped.
          if (i % 2 == 0) {
            timer.startGlobal();
          } else {
            timer.stopGlobal();
          }
        }
        (void)timer.getGlobalTimeMs();
        timer.printTime(own);
        // Spreads the reports out: in any round, two of the eight threads build them while the
        // others keep changing timers.
        if (i % 4 == t % 4) {
          (void)timer.getStatistics();
          (void)timer.getCSVReport(i % 2 == 0);
        }
        if (i % 25 == 0) {
          timer.printTimeDistribution(1000.0);
          // The name is unknown, so reset runs alongside the other calls without removing a timer
          // that is counted below.
          timer.reset("nothing_" + std::to_string(t));
        }
      }
    });
  }
  for (auto & th : threads) {
    th.join();
  }

  const std::string stats = timer.getStatistics();
  for (int t = 0; t < kThreads; ++t) {
    // A lost or doubled run would change the count from 150. The comma at the end keeps a longer
    // number such as 1500 from matching.
    const std::string line = "  worker_" + std::to_string(t) + ": STOPPED count=" + std::to_string(kRounds) + ",";
    EXPECT_NE(stats.find(line), std::string::npos) << line;
  }
  std::set<std::string> unique;
  for (const auto & list : ids) {
    for (const auto & id : list) {
      unique.insert(id);
      const std::string line = "  " + id + ": STOPPED count=1,";
      EXPECT_NE(stats.find(line), std::string::npos) << line;
    }
  }
  // The set merges equal ids, so any duplicate would bring the size below 8 * 150 = 1200.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kRounds));
  // Every report line is whole: each starts with the timestamp and has the
  // ten columns.
  std::istringstream csv(timer.getCSVReport(false));
  for (std::string line; std::getline(csv, line); ) {
    // Ten columns are separated by nine commas; a line broken or mixed by another thread would
    // have a different count.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
  }
}
