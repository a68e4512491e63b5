// Runs the real splinecheck program on dump files of the test arm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_cubic_spline_timing_checker.hpp"

using nlohmann::json;
using namespace timing_test;

namespace
{
struct ToolRun
{
  int code = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
  std::ofstream(path) << text;
}

std::string program()
{
  const char* dir = std::getenv("ZEK_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/splinecheck";
}

// Starts the tool with its stdout and stderr in tool_stdout.txt and tool_stderr.txt.
pid_t startTool(const std::vector<std::string>& args)
{
  const std::string out_path = "tool_stdout.txt", err_path = "tool_stderr.txt";
  const pid_t pid = fork();
  if (pid == 0)
  {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    const std::string prog = program();
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int exitCode(int status)
{
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ToolRun runTool(const std::vector<std::string>& args)
{
  const pid_t pid = startTool(args);
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun r;
  r.code = exitCode(status);
  r.out = readFile("tool_stdout.txt");
  r.err = readFile("tool_stderr.txt");
  return r;
}

const std::string kUsage =
    "Usage: splinecheck --input raw_plan.json --output out.json [options]\nOptions:\n  --group xm_group\n"
    "  --velocity-scaling 1.0\n  --acceleration-scaling 1.0\n  --acceleration-limits 4,4,4,6,6,6\n"
    "  --max-link6-linear-velocity 0.0\n  --max-link6-angular-velocity 0.0\n  --tolerance 0.01\n"
    "  --max-iterations 500\n  --learning-rate 0.3\n  --optimize-time true\n  --target-constraint-ratio 1.0\n"
    "  --compression-iterations 30\n  --min-global-scale 0.05\n  --joint-initial-limit-ratio 0.95\n"
    "  --link-initial-limit-ratio 0.95\n  --min-dt 0.002\n  --max-dt 10.0\n  --samples-per-segment 21\n"
    "  --boundary-zero-velocity true\n  --fk-link link6\n";

// A stage file as the node's trajectory dump writes it.
json dumpDocument(const trajectory_msgs::msg::JointTrajectory& t, const std::string& frame_id)
{
  json doc = json::object();
  doc["format_version"] = 1;
  doc["stage"] = "final before send";
  doc["joint_names"] = t.joint_names;
  doc["point_count"] = t.points.size();
  doc["segments"] = json::array({{{"name", "approach"}, {"begin", 0}, {"end", t.points.size()}}});
  doc["extra"] = {{"request_id", 3}};
  if (!frame_id.empty())
    doc["header_frame_id"] = frame_id;
  json points = json::array();
  for (std::size_t i = 0; i < t.points.size(); ++i)
  {
    json p = {{"index", i}, {"time_from_start", 5.0}, {"positions", t.points[i].positions},
              {"velocities", std::vector<double>(t.joint_names.size(), 0.3)},
              {"effort", std::vector<double>(t.joint_names.size(), 1.0)},
              {"ee_pose", {{"link", "link6"}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}}};
    points.push_back(p);
  }
  doc["points"] = points;
  return doc;
}

class Splinecheck : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ros_args_ = {"--ros-args", "-p", "robot_description:=" + readFile(armFile("urdf/zek_arm.urdf")), "-p",
                 "robot_description_semantic:=" + readFile(armFile("config/zek_arm.srdf"))};
    description_only_ = ros_args_;
    const std::vector<double> acc = armAccelerationLimits();
    for (std::size_t j = 0; j < 6; ++j)
    {
      const std::string base = "robot_description_planning.joint_limits." + armJoints()[j];
      ros_args_.insert(ros_args_.end(), {"-p", base + ".has_acceleration_limits:=true", "-p",
                                         base + ".max_acceleration:=" + std::to_string(acc[j])});
    }
    std::mt19937 rng(31);
    trajectory_ = randomArmTrajectory(rng, 7, 0.5);
    writeFile("in.json", dumpDocument(trajectory_, "").dump(2));
  }
  ToolRun run(std::vector<std::string> args, bool with_model = true)
  {
    if (with_model)
      args.insert(args.end(), ros_args_.begin(), ros_args_.end());
    return runTool(args);
  }
  std::vector<std::string> ros_args_;
  std::vector<std::string> description_only_;  // the URDF and SRDF without the joint limits
  trajectory_msgs::msg::JointTrajectory trajectory_;
};

trajectory_msgs::msg::JointTrajectory trajectoryOf(const json& out)
{
  trajectory_msgs::msg::JointTrajectory t;
  const json& tr = out["trajectory"];
  t.joint_names = tr["joint_names"].get<std::vector<std::string>>();
  for (const json& p : tr["points"])
  {
    trajectory_msgs::msg::JointTrajectoryPoint point;
    point.positions = p["positions"].get<std::vector<double>>();
    point.velocities = p["velocities"].get<std::vector<double>>();
    point.accelerations = p["accelerations"].get<std::vector<double>>();
    const double t_s = p["time_from_start"].get<double>();
    point.time_from_start.sec = static_cast<int32_t>(t_s);
    point.time_from_start.nanosec = static_cast<uint32_t>(std::llround((t_s - point.time_from_start.sec) * 1e9));
    t.points.push_back(point);
  }
  return t;
}
}  // namespace

TEST_F(Splinecheck, RetimesADumpWithinTheArmLimitsAndWritesTheDocument)
{
  const std::string yaml_frame = "force:\n  - {axis: z, value: 力}\n";
  writeFile("in.json", dumpDocument(trajectory_, yaml_frame).dump(2));
  const ToolRun r = run({"--input", "in.json", "--output", "out.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string text = readFile("out.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(text.substr(0, 11), "{\n  \"debug\"");
  EXPECT_NE(text.find("力"), std::string::npos);  // written unescaped
  const json out = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : out.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"debug", "message", "success", "trajectory"}));
  EXPECT_EQ(out["success"], true);
  EXPECT_EQ(out["message"], "rokae cubic spline timing succeeded");
  const json& tr = out["trajectory"];
  EXPECT_EQ(tr.size(), 6u);
  EXPECT_EQ(tr["format_version"], 1);
  EXPECT_EQ(tr["stage"], "rokae_cubic_spline");
  EXPECT_EQ(tr["header_frame_id"], yaml_frame);
  EXPECT_EQ(tr["point_count"], 7u);
  for (const json& p : tr["points"])
    EXPECT_EQ(p.size(), 5u);
  // The tool's own defaults reach the timing.
  const json& d = out["debug"];
  EXPECT_EQ(d["velocity_scaling"], 1.0);
  EXPECT_EQ(d["max_link6_angular_velocity_radps"], 0.0);
  EXPECT_EQ(d["optimize_time"], true);
  EXPECT_EQ(d["min_dt_sec"], 0.002);
  EXPECT_EQ(d["fk_link"], "link6");
  EXPECT_EQ(d["acceleration_limits"], json::array());

  CheckLimits limits;
  limits.velocity = armVelocityLimits();
  limits.acceleration = armAccelerationLimits();
  limits.ratio_bound = 1.01 + 1e-6;
  const auto seen = checkRetimed(trajectory_, trajectoryOf(out), 0, 7, false, limits);
  EXPECT_GT(std::max(seen.joint_velocity, seen.joint_acceleration), 0.8);  // close to the limits, not crawling

  // The output is a valid input and gives the same timing.
  const ToolRun again = run({"--input", "out.json", "--output", "out2.json"});
  ASSERT_EQ(again.code, 0) << again.err;
  const json out2 = json::parse(readFile("out2.json"));
  EXPECT_EQ(out2["trajectory"], out["trajectory"]);
}

TEST_F(Splinecheck, ExitCodesAndMessages)
{
  writeFile("no_points.json", R"({"joint_names": ["xm_joint1"]})");
  writeFile("broken.json", R"({"joint_names": ["xm_joint1"], "points": [)");
  writeFile("wrong_names.json", R"({"joint_names": "xm_joint1", "points": []})");
  writeFile("string_numbers.json", R"({"joint_names": ["xm_joint1"], "points": [{"positions": ["0.1"]}]})");
  writeFile("array_top.json", R"([1, 2])");
  auto unknown = trajectory_;
  unknown.joint_names[2] = "elbow";
  writeFile("unknown_joint.json", dumpDocument(unknown, "").dump());
  struct Case
  {
    std::string name;
    std::vector<std::string> args;
    bool with_model;
    int code;
    std::string err_prefix;  // empty: stderr must be empty
    bool output_written;
  };
  const std::vector<Case> cases{
      {"no arguments", {}, false, 2, kUsage, false},
      {"help wins", {"--input", "in.json", "--output", "x.json", "-h"}, false, 0, kUsage, false},
      {"missing output", {"--input", "in.json"}, true, 2, kUsage, false},
      {"empty input", {"--input", "", "--output", "x.json"}, true, 2, kUsage, false},
      {"no model", {"--input", "in.json", "--output", "x.json"}, false, 3,
       "failed to load RobotModel from robot_description parameters\n", false},
      {"group at the end", {"--input", "in.json", "--output", "x.json", "--group"}, true, 4,
       "joint model group not found: \n", false},
      {"value after input", {"--input", "--help", "--output", "x.json"}, true, 5, "failed to open input: --help\n",
       false},
      {"missing input", {"--input", "nothing.json", "--output", "x.json"}, true, 5,
       "failed to open input: nothing.json\n", false},
      {"output dir missing", {"--input", "in.json", "--output", "no/such/dir/x.json"}, true, 6,
       "failed to open output: no/such/dir/x.json\n", false},
      {"no points", {"--input", "no_points.json", "--output", "x.json"}, true, 7, "", true},
      {"broken json", {"--input", "broken.json", "--output", "x.json"}, true, 8, "invalid input broken.json: ", false},
      {"names not a list", {"--input", "wrong_names.json", "--output", "x.json"}, true, 8,
       "invalid input wrong_names.json: joint_names is not an array", false},
      {"numbers as strings", {"--input", "string_numbers.json", "--output", "x.json"}, true, 8,
       "invalid input string_numbers.json: points[0].positions[0] is not a number", false},
      {"array document", {"--input", "array_top.json", "--output", "x.json"}, true, 8,
       "invalid input array_top.json: the top level is not an object", false},
      {"unknown joint", {"--input", "unknown_joint.json", "--output", "x.json"}, true, 9, "retiming failed: ", false},
      {"unknown link", {"--input", "in.json", "--output", "x.json", "--max-link6-linear-velocity", "0.5",
                        "--fk-link", "hand"}, true, 9, "retiming failed: Invalid link", false},
      {"directory as input", {"--input", ".", "--output", "x.json"}, true, 5, "failed to open input: .\n", false},
      {"output not writable", {"--input", "in.json", "--output", "/dev/full"}, true, 6,
       "failed to write output: /dev/full\n", false},
      {"absurd samples", {"--input", "in.json", "--output", "x.json", "--samples-per-segment", "2000000000"}, true, 2,
       "--samples-per-segment 2000000000 is beyond the bound of 1000\n", false},
      {"absurd iterations", {"--input", "in.json", "--output", "x.json", "--max-iterations", "2000000000"}, true, 2,
       "--max-iterations 2000000000 is beyond the bound of 100000\n", false},
      {"NaN learning rate", {"--input", "in.json", "--output", "x.json", "--learning-rate", "nan"}, true, 7, "", true},
      {"infinite shortest duration", {"--input", "in.json", "--output", "x.json", "--min-dt", "inf"}, true, 7, "",
       true},
      {"times beyond the seconds field", {"--input", "in.json", "--output", "x.json", "--min-dt", "1e200"}, true, 7,
       "", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::remove("x.json");
    const ToolRun r = run(c.args, c.with_model);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err_prefix.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
    EXPECT_EQ(std::ifstream("x.json").good(), c.output_written);
  }
  // --help documents every code, the last ones included.
  const std::string help = run({"--help"}, false).err;
  for (const std::string code : {"  8 input is not a trajectory document", "  9 the timing raised an error",
                                 "  10 ROS or MoveIt failed during start-up", "  11 stopped by SIGINT or SIGTERM"})
    EXPECT_NE(help.find(code), std::string::npos) << code;

  // A failed timing is in the file, with the trajectory as it came in.
  ASSERT_EQ(run({"--input", "in.json", "--output", "x.json", "--learning-rate", "nan"}).code, 7);
  const json nan_out = json::parse(readFile("x.json"));
  EXPECT_EQ(nan_out["success"], false);
  EXPECT_EQ(nan_out["message"].get<std::string>().find("duration is not finite") != std::string::npos, true)
      << nan_out["message"];
  EXPECT_EQ(nan_out["trajectory"]["points"][1]["time_from_start"], 0.0);

  ASSERT_EQ(run({"--input", "no_points.json", "--output", "x.json"}).code, 7);
  const json out = json::parse(readFile("x.json"));
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["trajectory"]["point_count"], 0u);
  EXPECT_EQ(out["trajectory"]["points"], json::array());
  EXPECT_EQ(out["trajectory"]["header_frame_id"], "");
}

TEST_F(Splinecheck, OptionValuesAreParsedLeniently)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string key;
    json expected;
  };
  const std::vector<Case> cases{
      {{"--velocity-scaling", "fast"}, "velocity_scaling", 1.0},
      {{"--velocity-scaling", "0.5x"}, "velocity_scaling", 0.5},
      {{"--optimize-time", "maybe"}, "optimize_time", true},
      {{"--optimize-time", "0"}, "optimize_time", false},
      {{"--optimize-time", "no"}, "optimize_time", false},
      {{"--acceleration-limits", "4,x,6"}, "acceleration_limits", json::array({4.0, 6.0})},
      {{"--acceleration-limits", "none"}, "acceleration_limits", json::array()},
      {{"--compression-iterations", "12abc"}, "compression_iterations", 12},
      {{"--compression-iterations", "1e3"}, "compression_iterations", 1},
      {{"--frobnicate", "3", "--min-dt", "0.01"}, "min_dt_sec", 0.01},
      {{"--fk-link", "tool_flange"}, "fk_link", "tool_flange"},
      {{"--target-constraint-ratio"}, "target_constraint_ratio", 1.0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.key + " " + c.args[0]);
    std::vector<std::string> args{"--input", "in.json", "--output", "o.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run(args);
    EXPECT_TRUE(r.code == 0 || r.code == 7) << r.err;
    EXPECT_EQ(json::parse(readFile("o.json"))["debug"][c.key], c.expected);
  }
}

TEST_F(Splinecheck, JointOrderOfTheDumpDoesNotChangeTheLinkSpeedCheck)
{
  auto shuffled = trajectory_;
  std::reverse(shuffled.joint_names.begin(), shuffled.joint_names.end());
  for (auto& p : shuffled.points)
    std::reverse(p.positions.begin(), p.positions.end());
  writeFile("shuffled.json", dumpDocument(shuffled, "").dump());
  const std::vector<std::string> limit{"--max-link6-linear-velocity", "0.25"};
  std::vector<std::string> a{"--input", "in.json", "--output", "a.json"}, b{"--input", "shuffled.json", "--output", "b.json"};
  a.insert(a.end(), limit.begin(), limit.end());
  b.insert(b.end(), limit.begin(), limit.end());
  ASSERT_EQ(run(a).code, 0);
  ASSERT_EQ(run(b).code, 0);
  const json ja = json::parse(readFile("a.json")), jb = json::parse(readFile("b.json"));
  EXPECT_GT(ja["debug"]["max_link6_linear_velocity_ratio"].get<double>(), 0.5);
  for (std::size_t k = 0; k < trajectory_.points.size(); ++k)
    EXPECT_NEAR(ja["trajectory"]["points"][k]["time_from_start"].get<double>(),
                jb["trajectory"]["points"][k]["time_from_start"].get<double>(), 1e-9);
}

TEST_F(Splinecheck, SaysWhenJointsFallBackToTheDefaultAccelerationLimit)
{
  std::vector<std::string> args{"--input", "in.json", "--output", "x.json"};
  args.insert(args.end(), description_only_.begin(), description_only_.end());
  const ToolRun r = runTool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& joint : armJoints())
    EXPECT_NE(r.err.find("joint " + joint + " has no acceleration limit in the model; the timing uses 1.0 rad/s^2"),
              std::string::npos)
        << r.err;
  // Limits on the command line are the arm's: no note then.
  args.insert(args.begin(), {"--acceleration-limits", "8,7,9,18,18,25"});
  const ToolRun given = runTool(args);
  ASSERT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(given.err, "");
}

TEST_F(Splinecheck, BadDescriptionIsReportedOnce)
{
  const ToolRun r =
      runTool({"--input", "in.json", "--output", "x.json", "--ros-args", "-p", "robot_description:=<robot", "-p",
               "robot_description_semantic:=<robot/>"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.find("failed to load RobotModel from robot_description parameters\n"), r.err.rfind("failed"))
      << r.err;
  EXPECT_EQ(r.err.find(".cpp"), std::string::npos) << r.err;
}

// A long run ends promptly on Ctrl-C or SIGTERM, with its own exit code.
TEST_F(Splinecheck, InterruptStopsALongRun)
{
  std::mt19937 rng(4);
  writeFile("long.json", dumpDocument(randomArmTrajectory(rng, 300, 0.3), "").dump());
  for (const int signal_number : {SIGINT, SIGTERM})
  {
    SCOPED_TRACE(signal_number);
    // Without the joint limits the tool notes the fallback just before it
    // starts the timing, so the signal is sure to come during the timing.
    std::vector<std::string> args{"--input", "long.json", "--output", "long_out.json", "--samples-per-segment",
                                  "1000", "--max-link6-linear-velocity", "0.3"};
    args.insert(args.end(), description_only_.begin(), description_only_.end());
    std::remove("long_out.json");
    std::remove("tool_stderr.txt");  // the note of the previous run must not count
    const pid_t pid = startTool(args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (readFile("tool_stderr.txt").find("has no acceleration limit") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(pid, signal_number), 0);
    int status = 0;
    pid_t done = 0;
    const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < stop_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "still running a minute after the signal";
    }
    EXPECT_EQ(exitCode(status), 11);
    EXPECT_NE(readFile("tool_stderr.txt").find("stopped by a signal"), std::string::npos);
    EXPECT_FALSE(std::ifstream("long_out.json").good());
  }
}
