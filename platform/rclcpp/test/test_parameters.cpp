// Parameters of a node: values and their types, declaration with launch
// overrides (params files with wildcards, -p, NodeOptions), strict typing,
// descriptors (ranges, read-only, dynamic typing), on-set callbacks and the
// exceptions rclcpp raises.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rclcpp/detail/ros_arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

#include "exception_text.hpp"

using rclcpp::node_interfaces::NodeParameters;
using rclcpp::detail::RosArguments;
using rclcpp::detail::parse_ros_arguments;

namespace
{

std::string write_file(const std::string & name, const std::string & text)
{
  std::ofstream out(name);
  out << text;
  return name;
}

struct NodeParams
{
  explicit NodeParams(
    const std::string & name = "p_p", const std::string & ns = "/zek",
    const RosArguments * global = nullptr, RosArguments local = {},
    std::vector<rclcpp::Parameter> overrides = {}, bool allow_undeclared = false,
    bool auto_declare = false)
  : local_args(std::move(local)),
    params(name, ns, global, local_args, overrides, allow_undeclared, auto_declare)
  {}

  RosArguments local_args;
  NodeParameters params;
};

rcl_interfaces::msg::ParameterDescriptor dynamic_descriptor()
{
  rcl_interfaces::msg::ParameterDescriptor d;
  d.dynamic_typing = true;
  return d;
}

}  // namespace

TEST(ParameterValue, ConstructionPicksTheRosType)
{
  using rclcpp::ParameterValue;
  EXPECT_EQ(ParameterValue().get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_EQ(ParameterValue(true).get_type(), rclcpp::PARAMETER_BOOL);
  EXPECT_EQ(ParameterValue(3).get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(ParameterValue(int64_t{3}).get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(ParameterValue(3LL).get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(ParameterValue(3u).get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(ParameterValue(1.5f).get_type(), rclcpp::PARAMETER_DOUBLE);
  EXPECT_EQ(ParameterValue(1.5).get_type(), rclcpp::PARAMETER_DOUBLE);
  EXPECT_EQ(ParameterValue("text").get_type(), rclcpp::PARAMETER_STRING);
  EXPECT_EQ(ParameterValue(std::string("t")).get_type(), rclcpp::PARAMETER_STRING);
  EXPECT_EQ(ParameterValue(std::vector<uint8_t>{1}).get_type(), rclcpp::PARAMETER_BYTE_ARRAY);
  EXPECT_EQ(ParameterValue(std::vector<bool>{true}).get_type(), rclcpp::PARAMETER_BOOL_ARRAY);
  EXPECT_EQ(ParameterValue(std::vector<int>{1}).get_type(), rclcpp::PARAMETER_INTEGER_ARRAY);
  EXPECT_EQ(
    ParameterValue(std::vector<int64_t>{1}).get_type(), rclcpp::PARAMETER_INTEGER_ARRAY);
  EXPECT_EQ(ParameterValue(std::vector<float>{1}).get_type(), rclcpp::PARAMETER_DOUBLE_ARRAY);
  EXPECT_EQ(ParameterValue(std::vector<double>{1}).get_type(), rclcpp::PARAMETER_DOUBLE_ARRAY);
  EXPECT_EQ(
    ParameterValue(std::vector<std::string>{"a"}).get_type(), rclcpp::PARAMETER_STRING_ARRAY);

  // Typed reads, and the message round trip keeps type and value.
  const rclcpp::Parameter p("paddings_m", std::vector<double>{0.01, 0.03});
  EXPECT_EQ(p.as_double_array(), (std::vector<double>{0.01, 0.03}));
  EXPECT_EQ(p.get_value<std::vector<float>>(), (std::vector<float>{0.01f, 0.03f}));
  EXPECT_EQ(rclcpp::Parameter::from_parameter_msg(p.to_parameter_msg()), p);
  EXPECT_EQ(p.get_type_name(), "double_array");
  EXPECT_EQ(p.get_value<rclcpp::ParameterValue>(), p.get_parameter_value());
  const rclcpp::Parameter i("pixel_stride", 4);
  EXPECT_EQ(i.get_value<int>(), 4);
  EXPECT_EQ(i.get_value<int64_t>(), 4);
  EXPECT_EQ(i.as_int(), 4);
  EXPECT_EQ(std::to_string(i), "{\"pixel_stride\": {\"type\": \"integer\", \"value\": \"4\"}}");
  EXPECT_EQ(rclcpp::to_string(rclcpp::ParameterValue(std::vector<uint8_t>{1, 255})), "[0x1, 0xff]");
}

TEST(ParameterValue, WrongTypedReadsThrowParameterTypeException)
{
  const rclcpp::Parameter p("planning_time", 0.3);
  EXPECT_EQ(
    what_of<rclcpp::ParameterTypeException>([&] {(void)p.as_int();}),
    "expected [integer] got [double]");
  EXPECT_EQ(
    what_of<rclcpp::ParameterTypeException>([&] {(void)p.get_value<std::string>();}),
    "expected [string] got [double]");
  EXPECT_EQ(
    what_of<rclcpp::ParameterTypeException>([&] {(void)rclcpp::Parameter("x").as_bool();}),
    "expected [bool] got [not set]");
  EXPECT_EQ(
    what_of<rclcpp::ParameterTypeException>(
      [&] {(void)rclcpp::Parameter("x", 1).as_string_array();}),
    "expected [string_array] got [integer]");
}

TEST(NodeParameters, ParamsFileWithWildcardsReachesTheRightNodesOnly)
{
  const std::string file = write_file(
    "overrides.yaml",
    "/**:\n"
    "  ros__parameters:\n"
    "    shared: all\n"
    "    planning_time: 0.5\n"
    "/zek/p_p:\n"
    "  ros__parameters:\n"
    "    planning_time: 0.9\n"
    "    parallel_planner:\n"
    "      max_concurrent_threads: 8\n"
    "/*/move_group_smoother:\n"
    "  ros__parameters:\n"
    "    velocity_scaling_factor: 0.25\n"
    "/zek/**:\n"
    "  ros__parameters:\n"
    "    in_zek: true\n");
  const RosArguments global = parse_ros_arguments({"main", "--ros-args", "--params-file", file});

  NodeParams master("p_p", "/zek", &global);
  EXPECT_EQ(master.params.get_parameter_overrides().at("planning_time").get<double>(), 0.9);
  EXPECT_EQ(master.params.get_parameter_overrides().at("shared").get<std::string>(), "all");
  EXPECT_EQ(master.params.get_parameter_overrides().count("velocity_scaling_factor"), 0u);
  EXPECT_EQ(
    master.params.declare_parameter("parallel_planner.max_concurrent_threads",
    rclcpp::ParameterValue(4)).get<int64_t>(), 8);
  EXPECT_TRUE(master.params.declare_parameter("in_zek", rclcpp::ParameterValue(false)).get<bool>());

  NodeParams smoother("move_group_smoother", "/zek", &global);
  EXPECT_EQ(smoother.params.get_parameter_overrides().at("planning_time").get<double>(), 0.5);
  EXPECT_EQ(
    smoother.params.declare_parameter(
      "velocity_scaling_factor", rclcpp::ParameterValue(0.7)).get<double>(), 0.25);

  // Another namespace: only the "/**" entries.
  NodeParams elsewhere("p_p", "/other", &global);
  EXPECT_EQ(elsewhere.params.get_parameter_overrides().size(), 2u);
  EXPECT_EQ(elsewhere.params.get_parameter_overrides().at("planning_time").get<double>(), 0.5);

  // A node that ignores global arguments keeps its defaults.
  NodeParams isolated("move_group_smoother", "/zek", nullptr);
  EXPECT_TRUE(isolated.params.get_parameter_overrides().empty());
  EXPECT_EQ(
    isolated.params.declare_parameter(
      "velocity_scaling_factor", rclcpp::ParameterValue(0.7)).get<double>(), 0.7);
}

TEST(NodeParameters, OverridePrecedence)
{
  const RosArguments global =
    parse_ros_arguments({"--ros-args", "-p", "a:=1", "-p", "b:=1", "-p", "c:=1", "-p", "a:=10"});
  const RosArguments local = parse_ros_arguments({"--ros-args", "-p", "b:=2", "-p", "c:=2"});
  NodeParams node("n", "/", &global, local, {rclcpp::Parameter("c", 3)});
  const auto & o = node.params.get_parameter_overrides();
  EXPECT_EQ(o.at("a").get<int64_t>(), 10);  // later rule of the same source wins
  EXPECT_EQ(o.at("b").get<int64_t>(), 2);   // local over global
  EXPECT_EQ(o.at("c").get<int64_t>(), 3);   // NodeOptions::parameter_overrides over both

  // Within one source, a section naming the node beats "/**" and -p,
  // wherever it stands.
  const std::string file = write_file(
    "precedence.yaml",
    "/zek/p_p:\n  ros__parameters:\n    x: specific\n    y: specific\n"
    "/*/p_p:\n  ros__parameters:\n    z: wildcard\n"
    "/**:\n  ros__parameters:\n    x: everyone\n    z: everyone\n");
  const RosArguments mixed = parse_ros_arguments(
    {"--ros-args", "--params-file", file, "-p", "y:=command_line", "-p", "w:=command_line"});
  NodeParams p_p("p_p", "/zek", &mixed);
  const auto & po = p_p.params.get_parameter_overrides();
  EXPECT_EQ(po.at("x").get<std::string>(), "specific");
  EXPECT_EQ(po.at("y").get<std::string>(), "specific");
  EXPECT_EQ(po.at("z").get<std::string>(), "wildcard");
  EXPECT_EQ(po.at("w").get<std::string>(), "command_line");
  // ignore_override keeps the default.
  EXPECT_EQ(
    node.params.declare_parameter(
      "a", rclcpp::ParameterValue(0), rcl_interfaces::msg::ParameterDescriptor(), true)
    .get<int64_t>(), 0);
}

TEST(NodeParameters, StrictTypingOfOverrides)
{
  const RosArguments global = parse_ros_arguments(
    {"--ros-args", "-p", "planning_time:=1", "-p", "robot_description:=42", "-p", "ratio:=2",
      "-p", "names:=[a, b]"});
  NodeParams node("p_p", "/zek", &global);
  // An integer for a double parameter is a mismatch.
  EXPECT_EQ(
    what_of<rclcpp::exceptions::InvalidParameterTypeException>(
      [&] {node.params.declare_parameter("planning_time", rclcpp::ParameterValue(0.3));}),
    "parameter 'planning_time' has invalid type: Wrong parameter type, parameter "
    "{planning_time} is of type {double}, setting it to {integer} is not allowed.");
  EXPECT_FALSE(node.params.has_parameter("planning_time"));
  EXPECT_THROW(
    node.params.declare_parameter("robot_description", rclcpp::ParameterValue("")),
    rclcpp::exceptions::InvalidParameterTypeException);
  EXPECT_EQ(
    node.params.declare_parameter("names", rclcpp::ParameterValue(std::vector<std::string>{}))
    .get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
  // With dynamic typing the override's type is taken.
  const auto & ratio = node.params.declare_parameter(
    "ratio", rclcpp::ParameterValue(0.5), dynamic_descriptor());
  EXPECT_EQ(ratio.get_type(), rclcpp::PARAMETER_INTEGER);
  // Statically typed parameters keep their type on set.
  node.params.declare_parameter("rate", rclcpp::ParameterValue(2.0));
  const auto result = node.params.set_parameters({rclcpp::Parameter("rate", 3)}).at(0);
  EXPECT_FALSE(result.successful);
  EXPECT_EQ(
    result.reason,
    "Wrong parameter type, parameter {rate} is of type {double}, setting it to {integer} is not "
    "allowed.");
  EXPECT_EQ(node.params.get_parameter("rate").as_double(), 2.0);
  EXPECT_TRUE(node.params.set_parameters({rclcpp::Parameter("ratio", "text")}).at(0).successful);
  // A type without a value needs one before it can be read.
  node.params.declare_parameter("late", rclcpp::PARAMETER_STRING);
  EXPECT_EQ(
    what_of<rclcpp::exceptions::ParameterUninitializedException>(
      [&] {node.params.get_parameter("late");}),
    "parameter 'late' is not initialized");
  EXPECT_THROW(
    node.params.declare_parameter("untyped", rclcpp::ParameterValue()),
    rclcpp::exceptions::InvalidParameterTypeException);
}

TEST(NodeParameters, DeclaredAndUndeclaredNames)
{
  NodeParams node;
  node.params.declare_parameter("x", rclcpp::ParameterValue(1));
  EXPECT_EQ(
    what_of<rclcpp::exceptions::ParameterAlreadyDeclaredException>(
      [&] {node.params.declare_parameter("x", rclcpp::ParameterValue(1));}),
    "parameter 'x' has already been declared");
  EXPECT_THROW(
    node.params.declare_parameter("", rclcpp::ParameterValue(1)),
    rclcpp::exceptions::InvalidParametersException);
  EXPECT_EQ(
    what_of<rclcpp::exceptions::ParameterNotDeclaredException>(
      [&] {node.params.get_parameter("missing");}),
    "missing");
  EXPECT_THROW(
    node.params.set_parameters({rclcpp::Parameter("missing", 1)}),
    rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_THROW(
    node.params.get_parameters({"x", "missing"}), rclcpp::exceptions::ParameterNotDeclaredException);
  rclcpp::Parameter out("untouched", 5);
  EXPECT_FALSE(node.params.get_parameter("missing", out));
  EXPECT_EQ(out.as_int(), 5);
  EXPECT_TRUE(node.params.get_parameter("x", out));
  EXPECT_EQ(out, rclcpp::Parameter("x", 1));
  // Statically typed parameters cannot be undeclared; dynamic ones can.
  EXPECT_THROW(
    node.params.undeclare_parameter("x"), rclcpp::exceptions::InvalidParameterTypeException);
  node.params.declare_parameter("d", rclcpp::ParameterValue(1), dynamic_descriptor());
  node.params.undeclare_parameter("d");
  EXPECT_FALSE(node.params.has_parameter("d"));
  EXPECT_THROW(
    node.params.undeclare_parameter("d"), rclcpp::exceptions::ParameterNotDeclaredException);

  NodeParams open("n", "/", nullptr, {}, {}, /*allow_undeclared=*/ true);
  EXPECT_EQ(open.params.get_parameter("missing").get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_TRUE(open.params.set_parameters({rclcpp::Parameter("missing", 1)}).at(0).successful);
  EXPECT_EQ(open.params.get_parameter("missing").as_int(), 1);
  // Undeclared-allowed parameters are dynamically typed.
  EXPECT_TRUE(open.params.set_parameters({rclcpp::Parameter("missing", "s")}).at(0).successful);
}

TEST(NodeParameters, DescriptorRangesAndReadOnly)
{
  const RosArguments global = parse_ros_arguments({"--ros-args", "-p", "threads:=64"});
  NodeParams node("n", "/", &global);
  rcl_interfaces::msg::ParameterDescriptor int_range;
  int_range.integer_range.resize(1);
  int_range.integer_range[0].from_value = 1;
  int_range.integer_range[0].to_value = 16;
  int_range.integer_range[0].step = 1;
  EXPECT_EQ(
    what_of<rclcpp::exceptions::InvalidParameterValueException>(
      [&] {node.params.declare_parameter("threads", rclcpp::ParameterValue(4), int_range);}),
    "parameter 'threads' could not be set: Parameter {threads} doesn't comply with integer range.");
  node.params.declare_parameter("threads", rclcpp::ParameterValue(4), int_range, true);

  rcl_interfaces::msg::ParameterDescriptor stepped;
  stepped.floating_point_range.resize(1);
  stepped.floating_point_range[0].from_value = 0.0;
  stepped.floating_point_range[0].to_value = 1.0;
  stepped.floating_point_range[0].step = 0.25;
  node.params.declare_parameter("scale", rclcpp::ParameterValue(0.5), stepped);

  rcl_interfaces::msg::ParameterDescriptor read_only;
  read_only.read_only = true;
  node.params.declare_parameter("frame", rclcpp::ParameterValue("base_link"), read_only);

  struct Case
  {
    rclcpp::Parameter parameter;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
    {rclcpp::Parameter("threads", 16), true, ""},
    {rclcpp::Parameter("threads", 17), false,
      "Parameter {threads} doesn't comply with integer range."},
    {rclcpp::Parameter("threads", 0), false,
      "Parameter {threads} doesn't comply with integer range."},
    {rclcpp::Parameter("scale", 0.75), true, ""},
    {rclcpp::Parameter("scale", 1.0), true, ""},
    {rclcpp::Parameter("scale", 0.6), false,
      "Parameter {scale} doesn't comply with floating point range."},
    {rclcpp::Parameter("scale", 1.5), false,
      "Parameter {scale} doesn't comply with floating point range."},
    {rclcpp::Parameter("frame", "tool0"), false,
      "parameter 'frame' cannot be set because it is read-only"},
  };
  for (const auto & c : cases) {
    const auto result = node.params.set_parameters({c.parameter}).at(0);
    EXPECT_EQ(result.successful, c.ok) << c.parameter;
    EXPECT_EQ(result.reason, c.reason) << c.parameter;
  }
  EXPECT_EQ(node.params.get_parameter("threads").as_int(), 16);
  EXPECT_EQ(node.params.get_parameter("scale").as_double(), 1.0);
  EXPECT_EQ(node.params.get_parameter("frame").as_string(), "base_link");
  EXPECT_THROW(
    node.params.undeclare_parameter("frame"), rclcpp::exceptions::ParameterImmutableException);
  const auto described = node.params.describe_parameters({"threads"}).at(0);
  EXPECT_EQ(described.name, "threads");
  EXPECT_EQ(described.type, rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(described.integer_range.at(0).to_value, 16);
}

TEST(NodeParameters, OnSetCallbacksCanRefuseAndAreScoped)
{
  NodeParams node;
  node.params.declare_parameter("speed", rclcpp::ParameterValue(1.0));
  node.params.declare_parameter("mode", rclcpp::ParameterValue("fast"));
  std::vector<std::string> seen;
  auto handle = node.params.add_on_set_parameters_callback(
    [&](const std::vector<rclcpp::Parameter> & params) {
      rcl_interfaces::msg::SetParametersResult result;
      result.successful = true;
      for (const auto & p : params) {
        seen.push_back(p.get_name());
        // Reading parameters of the same node from the callback is fine.
        (void)node.params.get_parameter("mode");
        if (p.get_name().rfind("speed", 0) == 0 && p.as_double() > 2.0) {
          result.successful = false;
          result.reason = "speed above 2.0";
        }
      }
      return result;
    });

  auto refused = node.params.set_parameters({rclcpp::Parameter("speed", 3.0)}).at(0);
  EXPECT_FALSE(refused.successful);
  EXPECT_EQ(refused.reason, "speed above 2.0");
  EXPECT_EQ(node.params.get_parameter("speed").as_double(), 1.0);

  // Atomic: one refusal keeps every value.
  auto atomic = node.params.set_parameters_atomically(
    {rclcpp::Parameter("mode", "slow"), rclcpp::Parameter("speed", 5.0)});
  EXPECT_FALSE(atomic.successful);
  EXPECT_EQ(node.params.get_parameter("mode").as_string(), "fast");
  // set_parameters: each on its own.
  auto each = node.params.set_parameters(
    {rclcpp::Parameter("mode", "slow"), rclcpp::Parameter("speed", 5.0)});
  EXPECT_TRUE(each.at(0).successful);
  EXPECT_FALSE(each.at(1).successful);
  EXPECT_EQ(node.params.get_parameter("mode").as_string(), "slow");

  // A declaration is checked by the callbacks as well.
  EXPECT_EQ(
    what_of<rclcpp::exceptions::InvalidParameterValueException>(
      [&] {node.params.declare_parameter("speed_limit", rclcpp::ParameterValue(2.5));}),
    "parameter 'speed_limit' could not be set: speed above 2.0");
  EXPECT_FALSE(node.params.has_parameter("speed_limit"));

  // Changing parameters from inside a callback is refused.
  auto nested = node.params.add_on_set_parameters_callback(
    [&](const std::vector<rclcpp::Parameter> &) {
      node.params.set_parameters({rclcpp::Parameter("mode", "x")});
      return rcl_interfaces::msg::SetParametersResult();
    });
  EXPECT_THROW(
    node.params.set_parameters({rclcpp::Parameter("speed", 1.5)}),
    rclcpp::exceptions::ParameterModifiedInCallbackException);
  node.params.remove_on_set_parameters_callback(nested.get());
  EXPECT_THROW(
    node.params.remove_on_set_parameters_callback(nested.get()), std::runtime_error);

  // Dropping the handle unregisters the callback.
  const size_t calls = seen.size();
  handle.reset();
  EXPECT_TRUE(node.params.set_parameters({rclcpp::Parameter("speed", 9.0)}).at(0).successful);
  EXPECT_EQ(seen.size(), calls);
}

TEST(NodeParameters, AutomaticDeclarationPrefixesAndListing)
{
  const std::string file = write_file(
    "worker.yaml",
    "/**:\n"
    "  ros__parameters:\n"
    "    planning_plugin: ompl_interface/OMPLPlanner\n"
    "    request_adapters: default_planner_request_adapters/FixStartStateBounds\n"
    "    xm_group:\n"
    "      planner_configs: [RRTConnect, RRTstar, EST]\n"
    "      longest_valid_segment_fraction: 0.005\n"
    "      projection:\n"
    "        evaluator: joints(joint1,joint2)\n");
  const RosArguments local = parse_ros_arguments({"--ros-args", "--params-file", file});
  NodeParams worker(
    "parallel_planner_thread", "/zek/parallel_planner_0", nullptr, local, {}, true, true);
  auto & params = worker.params;
  EXPECT_TRUE(params.has_parameter("planning_plugin"));
  EXPECT_EQ(params.get_parameter("planning_plugin").as_string(), "ompl_interface/OMPLPlanner");
  EXPECT_THROW(
    params.declare_parameter("planning_plugin", rclcpp::ParameterValue("")),
    rclcpp::exceptions::ParameterAlreadyDeclaredException);

  std::map<std::string, rclcpp::Parameter> group;
  ASSERT_TRUE(params.get_parameters_by_prefix("xm_group", group));
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(
    group.at("planner_configs").as_string_array(),
    (std::vector<std::string>{"RRTConnect", "RRTstar", "EST"}));
  EXPECT_EQ(group.at("projection.evaluator").get_name(), "xm_group.projection.evaluator");
  std::map<std::string, rclcpp::Parameter> none;
  EXPECT_FALSE(params.get_parameters_by_prefix("xm", none));

  const auto top = params.list_parameters({}, 1);
  EXPECT_EQ(top.names, (std::vector<std::string>{"planning_plugin", "request_adapters"}));
  const auto group_list = params.list_parameters({"xm_group"}, 1);
  EXPECT_EQ(
    group_list.names,
    (std::vector<std::string>{"xm_group.longest_valid_segment_fraction", "xm_group.planner_configs"}));
  EXPECT_EQ(group_list.prefixes, (std::vector<std::string>{"xm_group"}));
  EXPECT_EQ(params.list_parameters({}, 0).names.size(), 5u);
  EXPECT_EQ(
    params.get_parameter_types({"planning_plugin", "nothing"}),
    (std::vector<uint8_t>{rclcpp::PARAMETER_STRING, rclcpp::PARAMETER_NOT_SET}));
}

TEST(NodeParameters, ConcurrentUseIsSafe)
{
  NodeParams node;
  node.params.declare_parameter("counter", rclcpp::ParameterValue(0));
  std::atomic<int> accepted{0};
  auto handle = node.params.add_on_set_parameters_callback(
    [&](const std::vector<rclcpp::Parameter> &) {
      ++accepted;
      return rcl_interfaces::msg::SetParametersResult().set__successful(true);
    });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(
      [&, t] {
        for (int i = 0; i < 500; ++i) {
          node.params.set_parameters({rclcpp::Parameter("counter", t * 1000 + i)});
          (void)node.params.get_parameter("counter").as_int();
          const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
          node.params.declare_parameter(name, rclcpp::ParameterValue(i));
          (void)node.params.list_parameters({}, 0);
        }
      });
  }
  for (auto & th : threads) {
    th.join();
  }
  EXPECT_EQ(accepted.load(), 4 * 500 * 2);
  EXPECT_EQ(node.params.list_parameters({}, 0).names.size(), 1u + 4u * 500u);
}
