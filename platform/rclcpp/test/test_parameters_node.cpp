// Parameters and logging as product code meets them: through rclcpp::init /
// Context arguments, rclcpp::Node and NodeOptions.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"

#include "exception_text.hpp"

namespace
{

// Creates or truncates the file in the working directory and returns its name, so a call can stand
// directly where a path is needed. The stream's destructor closes the file before the caller goes
// on, so the text is on disk by the time the arguments are parsed.
std::string write_file(const std::string & name, const std::string & text)
{
  std::ofstream out(name);
  out << text;
  return name;
}

// Initialises a context of its own instead of the default one, so each test can choose its command
// line. The argv entries borrow the characters of args, which has to stay alive until init
// returns. Exceptions from init pass through, and the malformed-argument test depends on that.
rclcpp::Context::SharedPtr make_context(const std::vector<std::string> & args)
{
  std::vector<const char *> argv;
  for (const auto & a : args) {
    argv.push_back(a.c_str());
  }
  auto context = std::make_shared<rclcpp::Context>();
  context->init(
    static_cast<int>(argv.size()), argv.data(),
    rclcpp::InitOptions().auto_initialize_logging(false));
  return context;
}

// Global because the logging output handler is a plain function pointer and cannot carry a
// capture. A test that installs capture has to clear this first.
std::vector<std::string> g_lines;

// Output handler that renders a record as "logger: text". Text beyond 511 characters is cut, since
// vsnprintf reserves the last byte of the buffer for the terminator.
void capture(
  const rcutils_log_location_t *, int, const char * name, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  // The argument list belongs to the caller, so formatting consumes a copy and leaves the original
  // usable.
  va_list copy;
  va_copy(copy, *args);
  char buffer[512];
  vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  g_lines.push_back(std::string(name) + ": " + buffer);
}

}  // namespace

class NodeParametersEndToEnd : public ::testing::Test
{
protected:
  void SetUp() override
  {
    file_ = write_file(
      "launch.yaml",
      "/**:\n"
      "  ros__parameters:\n"
      "    logging.moveit_log_level: error\n"
      "/zek/p_p:\n"
      "  ros__parameters:\n"
      "    parallel_planner:\n"
      "      planning_time: 0.9\n"
      "      max_concurrent_threads: 8\n"
      "    collision_padding:\n"
      "      paddings_m: [0.02, 0.02]\n"
      "    amax: 3\n");
    // The -p rule names no node, so like the wildcard section it reaches each node that uses this
    // context's global arguments.
    context_ = make_context(
      {"zek_node", "--ros-args", "--params-file", file_, "-p", "robot_description:=<robot/>"});
  }

  void TearDown() override
  {
    context_->shutdown("test done");
  }

  std::string file_;
  rclcpp::Context::SharedPtr context_;
};

// Three nodes are all called p_p and differ in namespace or options, which isolates what decides
// whether a launch value arrives.
TEST_F(NodeParametersEndToEnd, LaunchValuesReachTheNamedNodeOnly)
{
  auto p_p = std::make_shared<rclcpp::Node>("p_p", "/zek", rclcpp::NodeOptions().context(context_));
  // The defaults passed here differ from the launch values, so an override that was missed would
  // show up as 0.3 instead of 0.9.
  EXPECT_DOUBLE_EQ(p_p->declare_parameter<double>("parallel_planner.planning_time", 0.3), 0.9);
  EXPECT_EQ(p_p->declare_parameter<int64_t>("parallel_planner.max_concurrent_threads", 4), 8);
  EXPECT_EQ(
    p_p->declare_parameter<std::vector<double>>(
      "collision_padding.paddings_m", std::vector<double>{0.01}),
    (std::vector<double>{0.02, 0.02}));
  EXPECT_EQ(
    p_p->declare_parameter<std::string>("logging.moveit_log_level", "fatal"), "error");
  EXPECT_EQ(p_p->declare_parameter<std::string>("robot_description", ""), "<robot/>");
  // The test never declares use_sim_time; the node does so itself during construction.
  EXPECT_TRUE(p_p->has_parameter("use_sim_time"));
  EXPECT_FALSE(p_p->get_parameter("use_sim_time").as_bool());
  // What the node received, not what its options hold.
  EXPECT_TRUE(p_p->get_node_options().parameter_overrides().empty());
  // An override is present before its parameter is declared: amax is listed here although no
  // declaration has been attempted yet.
  const auto & received = p_p->get_node_parameters_interface()->get_parameter_overrides();
  EXPECT_EQ(received.count("parallel_planner.planning_time"), 1u);
  EXPECT_EQ(received.count("amax"), 1u);

  // An integer launch value for a double parameter is a type error.
  EXPECT_EQ(
    what_of<rclcpp::exceptions::InvalidParameterTypeException>(
      [&] {p_p->declare_parameter<double>("amax", 2.5);}),
    "parameter 'amax' has invalid type: Wrong parameter type, parameter {amax} is of type "
    "{double}, setting it to {integer} is not allowed.");
  // Declaring a name twice throws rather than returning the existing value.
  EXPECT_THROW(
    p_p->declare_parameter<double>("parallel_planner.planning_time", 0.3),
    rclcpp::exceptions::ParameterAlreadyDeclaredException);
  EXPECT_THROW(p_p->get_parameter("not_declared"), rclcpp::exceptions::ParameterNotDeclaredException);
  // This overload reports through its return value and fills the output argument, whereas the one
  // above throws for an undeclared name.
  std::vector<double> paddings;
  EXPECT_TRUE(p_p->get_parameter("collision_padding.paddings_m", paddings));
  EXPECT_EQ(paddings.size(), 2u);

  auto other = std::make_shared<rclcpp::Node>(
    "p_p", "/elsewhere", rclcpp::NodeOptions().context(context_));
  // The full name is now /elsewhere/p_p, so the /zek/p_p section does not match and the default
  // 0.3 stands. The wildcard section still supplies the log level.
  EXPECT_DOUBLE_EQ(other->declare_parameter<double>("parallel_planner.planning_time", 0.3), 0.3);
  EXPECT_EQ(other->declare_parameter<std::string>("logging.moveit_log_level", "fatal"), "error");

  // Without global arguments the launch values do not reach the node.
  auto smoother = std::make_shared<rclcpp::Node>(
    "p_p", "/zek",
    rclcpp::NodeOptions().context(context_).use_global_arguments(false).enable_rosout(false)
    .start_parameter_event_publisher(false).start_parameter_services(false));
  // This node has the same full name as the first one, so the default can only come from
  // use_global_arguments(false).
  EXPECT_DOUBLE_EQ(smoother->declare_parameter<double>("parallel_planner.planning_time", 0.3), 0.3);
  EXPECT_TRUE(smoother->get_node_parameters_interface()->get_parameter_overrides().empty());
}

TEST_F(NodeParametersEndToEnd, WorkerNodeFromItsOwnArguments)
{
  const std::string worker_file = write_file(
    "workers.yaml",
    "/**:\n"
    "  ros__parameters:\n"
    "    planning_plugin: ompl_interface/OMPLPlanner\n"
    "    request_adapters: >-\n"
    "      default_planner_request_adapters/FixStartStateBounds\n"
    "      default_planner_request_adapters/AddTimeOptimalParameterization\n"
    "    xm_group:\n"
    "      planner_configs: [RRTConnect, RRTstar, EST]\n");
  // With an empty command line, whatever the worker receives must come from its own NodeOptions
  // arguments.
  auto worker_context = make_context({});
  std::vector<std::string> args = {"--ros-args"};
  for (const char * logger : {"moveit_ros.planning_pipeline", "ompl"}) {
    // Each pass appends two arguments, for example "--log-level" followed by "ompl:=fatal".
    args.insert(args.end(), {"--log-level", std::string(logger) + ":=fatal"});
  }
  // The __node remapping takes precedence over the name "worker" given to the constructor below.
  args.insert(
    args.end(), {"-r", "__node:=parallel_planner_thread", "--params-file", worker_file});
  rclcpp::NodeOptions options;
  // Automatic declaration turns the overrides from the file into parameters during construction,
  // which is why the reads below need no declare_parameter call.
  options.context(worker_context).use_global_arguments(false).enable_rosout(false)
  .start_parameter_event_publisher(false).start_parameter_services(false).arguments(args)
  .allow_undeclared_parameters(true).automatically_declare_parameters_from_overrides(true);
  auto worker = std::make_shared<rclcpp::Node>("worker", "/zek/parallel_planner_1", options);
  EXPECT_STREQ(worker->get_name(), "parallel_planner_thread");
  EXPECT_EQ(
    worker->get_fully_qualified_name(), std::string("/zek/parallel_planner_1/parallel_planner_thread"));
  // The logger name is the full node name without its leading slash and with dots for the
  // remaining slashes.
  EXPECT_STREQ(worker->get_logger().get_name(), "zek.parallel_planner_1.parallel_planner_thread");
  EXPECT_EQ(worker->get_parameter("planning_plugin").as_string(), "ompl_interface/OMPLPlanner");
  // The YAML style ">-" folds the two lines into one string joined by a space and drops the final
  // newline.
  EXPECT_EQ(
    worker->get_parameter("request_adapters").as_string(),
    "default_planner_request_adapters/FixStartStateBounds "
    "default_planner_request_adapters/AddTimeOptimalParameterization");
  std::map<std::string, rclcpp::Parameter> group;
  // The keys of the result have the prefix and its dot removed: xm_group.planner_configs is found
  // as planner_configs.
  EXPECT_TRUE(worker->get_node_parameters_interface()->get_parameters_by_prefix("xm_group", group));
  EXPECT_EQ(group.at("planner_configs").as_string_array().size(), 3u);
  // The master's launch values stay out.
  EXPECT_FALSE(worker->has_parameter("robot_description"));
  // TearDown shuts down only the fixture's context, so this one has to be ended here.
  worker_context->shutdown("test done");
}

TEST_F(NodeParametersEndToEnd, MalformedArgumentsFailTheNodeOrContext)
{
  // No test in this file writes missing.yaml, and the case depends on it being absent from the
  // working directory.
  EXPECT_THROW(
    make_context({"prog", "--ros-args", "--params-file", "missing.yaml"}),
    rclcpp::exceptions::RCLInvalidROSArgsError);
  EXPECT_THROW(
    make_context({"prog", "--ros-args", "--no-such-flag"}),
    rclcpp::exceptions::UnknownROSArgsError);
  // The context is valid here; the rule "bad" lacks ":=", and it is the node's constructor that
  // parses it and throws.
  EXPECT_THROW(
    std::make_shared<rclcpp::Node>(
      "n", rclcpp::NodeOptions().context(context_).arguments({"--ros-args", "-p", "bad"})),
    rclcpp::exceptions::RCLInvalidROSArgsError);
  // The "--" ends the ROS section, so the arguments after it survive. Of nine entries,
  // "--ros-args", "-p", "x:=1" and "--" are removed, which leaves five.
  const char * argv[] = {"splinecheck", "--input", "a.json", "--ros-args", "-p", "x:=1", "--",
    "--output", "b.json"};
  EXPECT_EQ(
    rclcpp::remove_ros_arguments(9, argv),
    (std::vector<std::string>{"splinecheck", "--input", "a.json", "--output", "b.json"}));
}

TEST_F(NodeParametersEndToEnd, NodeLoggerAndThrottleOnTheNodeClock)
{
  auto node = std::make_shared<rclcpp::Node>("p_p", "/zek", rclcpp::NodeOptions().context(context_));
  // The handler is process-wide, so the old one is kept and put back before the comparison.
  // Creating the node before the switch keeps messages from its construction out of g_lines.
  auto previous = rcutils_logging_get_output_handler();
  rcutils_logging_set_output_handler(capture);
  g_lines.clear();
  auto monitor = node->get_logger().get_child("state_monitor");
  for (int i = 0; i < 3; ++i) {
    // The throttle state belongs to this call site. The first pass logs, and the next two fall
    // within the 60000 ms window and are suppressed, so just joint 0 appears.
    RCLCPP_WARN_THROTTLE(monitor, *node->get_clock(), 60000, "joint %d missing", i);
  }
  RCLCPP_INFO(node->get_logger(), "初始化成功");
  rcutils_logging_set_output_handler(previous);
  EXPECT_EQ(
    g_lines, (std::vector<std::string>{
    "zek.p_p.state_monitor: joint 0 missing", "zek.p_p: 初始化成功"}));
}
