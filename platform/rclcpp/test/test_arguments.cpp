// ROS command-line arguments: parsing, YAML typing of values, parameter
// files with node-name wildcards, remapping, log levels and the errors
// malformed arguments raise.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "rcutils/logging.h"
#include "rclcpp/detail/ros_arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/parameter.hpp"

#include "exception_text.hpp"

using rclcpp::detail::parse_ros_arguments;
using rclcpp::detail::RosArguments;

namespace
{

// The stream is closed when the function returns, so the text is on disk before the parser opens
// the file. Handing the name back lets a call stand directly inside an argument list. A relative
// name lands in the working directory, and an existing file of that name is overwritten.
std::string write_file(const std::string & name, const std::string & text)
{
  std::ofstream out(name);
  out << text;
  return name;
}

// Sends one assignment through the whole parser, so the assignment must carry no node prefix: the
// rule's pattern is expected to be empty. If no rule comes back, at(0) throws and ends the test
// instead of reading past the end.
rclcpp::Parameter single_param(const std::string & assignment)
{
  const RosArguments args = parse_ros_arguments({"prog", "--ros-args", "-p", assignment});
  EXPECT_EQ(args.parameters.size(), 1u);
  EXPECT_EQ(args.parameters.at(0).node_pattern, "");
  return args.parameters.at(0).parameter;
}

// The parse result is dropped because only the exception text matters. Exception cannot be deduced
// from the arguments, so each call names it.
template<typename Exception>
std::string error_of(const std::vector<std::string> & argv)
{
  return what_of<Exception>([&] {parse_ros_arguments(argv);});
}

}  // namespace

// How a value is typed, both on the command line (-p) and in a params file.
struct TypingCase
{
  // Inserted unchanged after "p:=" and after a YAML key, so any quotes in it belong to the YAML
  // and decide the type.
  std::string text;
  rclcpp::ParameterType type;
  std::string as_string;  // rclcpp::to_string of the value
};

TEST(Arguments, YamlTypingOfValues)
{
  // Quotes turn what would be a number or a boolean into a string, inside lists too: 1 and 2 in
  // quotes give a string array. Doubles print with six decimals on their own (1.000000) but in
  // short form within an array (0.01).
  const std::vector<TypingCase> cases = {
    {"true", rclcpp::PARAMETER_BOOL, "true"},
    {"False", rclcpp::PARAMETER_BOOL, "false"},
    {"yes", rclcpp::PARAMETER_BOOL, "true"},
    {"42", rclcpp::PARAMETER_INTEGER, "42"},
    {"-7", rclcpp::PARAMETER_INTEGER, "-7"},
    {"1.0", rclcpp::PARAMETER_DOUBLE, "1.000000"},
    {"-0.25", rclcpp::PARAMETER_DOUBLE, "-0.250000"},
    {"1e3", rclcpp::PARAMETER_DOUBLE, "1000.000000"},
    {"'5'", rclcpp::PARAMETER_STRING, "5"},
    {"\"true\"", rclcpp::PARAMETER_STRING, "true"},
    {"RRTConnect", rclcpp::PARAMETER_STRING, "RRTConnect"},
    {"/zek/end_pose", rclcpp::PARAMETER_STRING, "/zek/end_pose"},
    {"[1, 2, 3]", rclcpp::PARAMETER_INTEGER_ARRAY, "[1, 2, 3]"},
    {"[0.01, 0.03]", rclcpp::PARAMETER_DOUBLE_ARRAY, "[0.01, 0.03]"},
    {"[true, false]", rclcpp::PARAMETER_BOOL_ARRAY, "[true, false]"},
    {"[link1, 'link6']", rclcpp::PARAMETER_STRING_ARRAY, "[link1, link6]"},
    {"['1', '2']", rclcpp::PARAMETER_STRING_ARRAY, "[1, 2]"},
  };
  // All cases share one file under the distinct keys p0, p1 and so on, so rule i of the result
  // belongs to case i. The first case adds the line "p0: true".
  std::string yaml = "/**:\n  ros__parameters:\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    yaml += "    p" + std::to_string(i) + ": " + cases[i].text + "\n";
  }
  const RosArguments from_file =
    parse_ros_arguments({"--ros-args", "--params-file", write_file("typing.yaml", yaml)});
  // Fatal on a mismatch, because the loop below indexes the rules without a bounds check.
  ASSERT_EQ(from_file.parameters.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const rclcpp::Parameter p = single_param("p:=" + cases[i].text);
    EXPECT_EQ(p.get_name(), "p");
    EXPECT_EQ(p.get_type(), cases[i].type) << p.get_type_name();
    EXPECT_EQ(p.value_to_string(), cases[i].as_string);

    const auto & rule = from_file.parameters[i];
    EXPECT_EQ(rule.node_pattern, "/**");
    EXPECT_EQ(rule.parameter.get_name(), "p" + std::to_string(i));
    // The type and text of p were checked above, so this equality ties the file route to the same
    // expectations.
    EXPECT_EQ(rule.parameter.get_parameter_value(), p.get_parameter_value());
  }
  EXPECT_TRUE(std::isinf(single_param("x:=.inf").as_double()));
}

TEST(Arguments, CommandLineTextThatIsNoYamlValueStaysVerbatim)
{
  // Robot descriptions are passed as -p robot_description:=<xml>; their text
  // must arrive unchanged (line breaks, "a: b", '#' included).
  const std::string urdf =
    "<?xml version=\"1.0\"?>\n<robot name=\"arm\">\n  <!-- note: # not a comment -->\n"
    "  <link name=\"link6\"/>\n</robot>\n";
  // The XML holds no ":=" of its own, so the only one is the separator after the parameter name.
  const rclcpp::Parameter p = single_param("robot_description:=" + urdf);
  ASSERT_EQ(p.get_type(), rclcpp::PARAMETER_STRING);
  EXPECT_EQ(p.as_string(), urdf);

  // YAML would fold this line break into a space, so getting it back shows that the raw text was
  // kept.
  const std::string two_lines = "first line\nsecond line";
  EXPECT_EQ(single_param("t:=" + two_lines).as_string(), two_lines);
  // Nothing after ":=" gives an empty string parameter, not an error or an unset value.
  EXPECT_EQ(single_param("empty:=").as_string(), "");
  // An explicit node prefix restricts the rule to that node.
  const RosArguments args = parse_ros_arguments({"--ros-args", "-p", "p_p:rate:=2"});
  // The prefix is stored as typed, without a leading slash, whereas a relative key in a params
  // file comes out as "/p_p" in the next test.
  EXPECT_EQ(args.parameters.at(0).node_pattern, "p_p");
  EXPECT_EQ(args.parameters.at(0).parameter.as_int(), 2);
}

TEST(Arguments, ParamsFileNodeKeysAndNesting)
{
  // Keys above ros__parameters join with slashes into the node pattern, and keys below it join
  // with dots into the parameter name. An inline map is flattened like an indented one, and a key
  // that already contains a dot stays as it is.
  const std::string file = write_file(
    "nodes.yaml",
    "/**:\n"
    "  ros__parameters:\n"
    "    use_sim_time: false\n"
    "/zek/p_p:\n"
    "  ros__parameters:\n"
    "    parallel_planner:\n"
    "      planning_time: 0.3\n"
    "      default_loss_weights: {position: 1.0, joint: 0.8}\n"
    "    collision_padding.enabled: true\n"
    "zek:\n"
    "  move_group_smoother:\n"
    "    ros__parameters:\n"
    "      velocity_scaling_factor: 0.5\n"
    "p_p:\n"
    "  ros__parameters:\n"
    "    root_only: 1\n");
  const RosArguments args = parse_ros_arguments({"--ros-args", "--params-file", file});
  ASSERT_EQ(args.params_files, std::vector<std::string>{file});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto & rule : args.parameters) {
    got.emplace_back(rule.node_pattern, rule.parameter.get_name());
  }
  // Compared as a sequence, so the rules must also come in file order.
  const std::vector<std::pair<std::string, std::string>> expected = {
    {"/**", "use_sim_time"},
    {"/zek/p_p", "parallel_planner.planning_time"},
    {"/zek/p_p", "parallel_planner.default_loss_weights.position"},
    {"/zek/p_p", "parallel_planner.default_loss_weights.joint"},
    {"/zek/p_p", "collision_padding.enabled"},
    {"/zek/move_group_smoother", "velocity_scaling_factor"},
    {"/p_p", "root_only"},
  };
  EXPECT_EQ(got, expected);
}

TEST(Arguments, NodePatternMatching)
{
  using rclcpp::detail::node_pattern_matches;
  struct Case
  {
    std::string pattern;
    std::string node;
    bool matches;
  };
  const std::vector<Case> cases = {
    {"/**", "/zek/p_p", true},
    {"", "/p_p", true},
    {"/zek/p_p", "/zek/p_p", true},
    {"/zek/p_p", "/zek/p_p2", false},
    {"/zek/p_p", "/other/p_p", false},
    {"/*/p_p", "/zek/p_p", true},
    {"/*/p_p", "/p_p", false},
    {"/*/p_p", "/a/b/p_p", false},
    {"/**/p_p", "/a/b/p_p", true},
    {"/**/p_p", "/p_p", true},
    {"/zek/*", "/zek/move_group_smoother", true},
    {"/zek/*", "/zek/parallel_planner_0/parallel_planner_thread", false},
    {"/zek/**", "/zek/parallel_planner_0/parallel_planner_thread", true},
    {"p_p", "/p_p", true},  // a relative key is taken from the root, as rcl does
    {"p_p", "/zek/p_p", false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(node_pattern_matches(c.pattern, c.node), c.matches) << c.pattern << " vs " << c.node;
  }
}

TEST(Arguments, SectionsFlagsAndRemoval)
{
  // Two ROS sections: the first ends at "--", the second runs to the end of the list. The options
  // between them belong to the program.
  const std::vector<std::string> argv = {
    "splinecheck", "--input", "in.json", "--ros-args", "-p", "a:=1", "--", "--output", "o.json",
    "--ros-args", "--log-level", "WARN", "--log-level", "MoveGroupMonitor:=Debug",
    "--disable-rosout-logs", "-e", "/enclave", "--enable-stdout-logs"};
  const RosArguments args = parse_ros_arguments(argv);
  ASSERT_EQ(args.parameters.size(), 1u);
  // A level without ":=" sets the default, one with it sets a single logger. Level names are
  // accepted in upper or mixed case.
  EXPECT_EQ(args.default_log_level, RCUTILS_LOG_SEVERITY_WARN);
  EXPECT_EQ(args.logger_levels.at("MoveGroupMonitor"), RCUTILS_LOG_SEVERITY_DEBUG);
  EXPECT_FALSE(args.enable_rosout);
  EXPECT_EQ(
    rclcpp::detail::remove_ros_arguments(argv),
    (std::vector<std::string>{"splinecheck", "--input", "in.json", "--output", "o.json"}));
  // Outside --ros-args nothing is interpreted.
  EXPECT_TRUE(parse_ros_arguments({"prog", "-p", "x", "--bogus"}).parameters.empty());
}

TEST(Arguments, LaterRulesComeLater)
{
  // The file sits between two -p options to show that files and single assignments share one order
  // and neither source outranks the other. Duplicates are kept, so applying the rules in turn
  // leaves 3.
  const std::string file = write_file("later.yaml", "/**:\n  ros__parameters:\n    x: 2\n");
  const RosArguments args = parse_ros_arguments(
    {"--ros-args", "-p", "x:=1", "--params-file", file, "-p", "x:=3"});
  ASSERT_EQ(args.parameters.size(), 3u);
  EXPECT_EQ(args.parameters[0].parameter.as_int(), 1);
  EXPECT_EQ(args.parameters[1].parameter.as_int(), 2);
  EXPECT_EQ(args.parameters[2].parameter.as_int(), 3);
}

TEST(Arguments, RemapsOfNodeNameNamespaceAndTopics)
{
  const RosArguments args = parse_ros_arguments(
    {"--ros-args", "-r", "__node:=parallel_planner_thread", "-r", "other:__ns:=/elsewhere",
      "--remap", "__ns:=/zek/parallel_planner_1", "-r", "__node:=ignored_second_rule",
      "-r", "joint_states:=/robot/joint_states", "-r", "/abs/in:=out",
      "-r", "p_p:rostopic://chatter:=talk"});
  // Both strings are changed in place. For remaps the first matching rule wins: the second __node
  // rule is ignored, and the "other:" namespace rule is skipped because this node is called
  // worker.
  std::string name = "worker";
  std::string ns = "/";
  rclcpp::detail::apply_node_remaps(args, name, ns);
  EXPECT_EQ(name, "parallel_planner_thread");
  EXPECT_EQ(ns, "/zek/parallel_planner_1");

  // The unprefixed __node rule fits this node too, yet "other:" must still match, so prefixes are
  // compared with the name the node had before renaming.
  std::string other = "other";
  std::string other_ns = "/";
  rclcpp::detail::apply_node_remaps(args, other, other_ns);
  EXPECT_EQ(other_ns, "/elsewhere");  // its own rule comes first

  using rclcpp::detail::remap_name;
  // Relative names on either side of a rule resolve in the node's namespace: joint_states matches
  // /zek/joint_states, and out becomes /zek/out. The chatter rule carries a p_p prefix, so node n
  // keeps its topic.
  EXPECT_EQ(remap_name(args, "n", "/zek", "/zek/joint_states"), "/robot/joint_states");
  EXPECT_EQ(remap_name(args, "n", "/zek", "/abs/in"), "/zek/out");
  EXPECT_EQ(remap_name(args, "n", "/zek", "/zek/chatter"), "/zek/chatter");
  EXPECT_EQ(remap_name(args, "p_p", "/zek", "/zek/chatter"), "/zek/talk");
  EXPECT_EQ(remap_name(args, "n", "/zek", "/zek/unrelated"), "/zek/unrelated");
  // Without a namespace argument the results must be the same: the relative joint_states still
  // matches, and talk still lands in /zek.
  EXPECT_EQ(remap_name(args, "n", "/zek/joint_states"), "/robot/joint_states");
  EXPECT_EQ(remap_name(args, "p_p", "/zek/chatter"), "/zek/talk");
}

TEST(Arguments, MalformedArgumentsNameThemselves)
{
  using rclcpp::exceptions::RCLInvalidROSArgsError;
  struct Case
  {
    std::vector<std::string> argv;
    std::string expected_fragment;
  };
  // These files must exist before the loop parses them. In turn they hold a list mixing a double
  // with an integer, a list with no element to take a type from, an unclosed bracket, and a node
  // key without ros__parameters.
  write_file("mixed.yaml", "/**:\n  ros__parameters:\n    paddings_m: [0.01, 1]\n");
  write_file("empty_list.yaml", "/**:\n  ros__parameters:\n    ids: []\n");
  write_file("broken.yaml", "/**:\n  ros__parameters:\n    a: [1, 2\n");
  write_file("no_section.yaml", "/**:\n  a: 1\n");
  // Text that reads as a YAML list of mixed types, such as [1, a], is an error and does not fall
  // back to a verbatim string.
  const std::vector<Case> cases = {
    {{"--ros-args", "-p"}, "trailing -p"},
    {{"--ros-args", "-p", "no_assignment"}, "'-p no_assignment'"},
    {{"--ros-args", "-p", "bad name:=1"}, "'bad name'"},
    {{"--ros-args", "--params-file", "does_not_exist.yaml"}, "does_not_exist.yaml"},
    {{"--ros-args", "--params-file", "mixed.yaml"}, "paddings_m"},
    {{"--ros-args", "--params-file", "empty_list.yaml"}, "ids"},
    {{"--ros-args", "--params-file", "broken.yaml"}, "broken.yaml"},
    {{"--ros-args", "--params-file", "no_section.yaml"}, "no_section.yaml"},
    {{"--ros-args", "-p", "x:=[1, a]"}, "x:=[1, a]"},
    {{"--ros-args", "-r", "from_only"}, "'-r from_only'"},
    {{"--ros-args", "-r", "__node:=bad-name"}, "bad-name"},
    {{"--ros-args", "-r", "__other:=x"}, "__other"},
    {{"--ros-args", "--log-level", "loud"}, "'--log-level loud'"},
    {{"--ros-args", "--log-level", "planner:=chatty"}, "planner:=chatty"},
    {{"--ros-args", "--params-file"}, "trailing --params-file"},
  };
  for (const auto & c : cases) {
    // If the expected type is not thrown, what_of reports a failure and returns an empty string,
    // so the search below fails too and shows the missing fragment.
    const std::string what = error_of<RCLInvalidROSArgsError>(c.argv);
    EXPECT_NE(what.find(c.expected_fragment), std::string::npos)
      << "'" << what << "' lacks '" << c.expected_fragment << "'";
  }
  // Unknown arguments are gathered into one message instead of stopping at the first. The valid -p
  // pair and the text after "--" must not appear in it.
  EXPECT_EQ(
    error_of<rclcpp::exceptions::UnknownROSArgsError>(
      {"prog", "--ros-args", "--unknown", "-p", "a:=1", "stray", "--", "--not-ros"}),
    "found unknown ROS arguments: '--unknown', 'stray'");
}

TEST(Arguments, LogLevelsReachRcutils)
{
  // Logger levels are process-wide state in rcutils, so these names carry their own prefix to
  // leave other loggers alone.
  const RosArguments args = parse_ros_arguments(
    {"--ros-args", "--log-level", "test_args.quiet:=error", "--log-level", "test_args.loud:=DEBUG"});
  rclcpp::detail::apply_log_levels(args);
  EXPECT_EQ(
    rclcpp::get_logger("test_args.quiet").get_effective_level(), rclcpp::Logger::Level::Error);
  // The child has no level of its own and inherits Debug from test_args.loud through the dotted
  // name.
  EXPECT_EQ(
    rclcpp::get_logger("test_args.loud.child").get_effective_level(),
    rclcpp::Logger::Level::Debug);
  // Asks rcutils directly, past the Logger class: a warning ranks below the error threshold and
  // must be off.
  EXPECT_FALSE(rcutils_logging_logger_is_enabled_for("test_args.quiet", RCUTILS_LOG_SEVERITY_WARN));
}
