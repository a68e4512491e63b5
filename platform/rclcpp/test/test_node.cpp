// Nodes: name validation and resolution, remapping, loggers, options,
// parameters through the node, sub-nodes, shared_from_this.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <string>
#include <vector>

#include "rclcpp/node_interfaces/node_base.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/int32.hpp"
#include "std_srvs/srv/set_bool.hpp"

namespace
{

class NodeTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const char * argv[] = {"prog", "--ros-args", "-p", "global_value:=7", "-r", "/remapped_from:=/remapped_to"};
    rclcpp::init(6, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  }

  void TearDown() override
  {
    rclcpp::shutdown();
  }
};

// The library exports its classes whole, as the real package does: the
// concrete interface types behind a node can be found with dynamic_cast and
// typeid from another library, and its exceptions caught by type.
TEST_F(NodeTest, ConcreteTypesAndExceptionsAreVisibleOutsideTheLibrary)
{
  auto node = std::make_shared<rclcpp::Node>("types", "/test");
  const auto parameters = node->get_node_parameters_interface();
  EXPECT_NE(dynamic_cast<rclcpp::node_interfaces::NodeParameters *>(parameters.get()), nullptr);
  EXPECT_EQ(typeid(*parameters), typeid(rclcpp::node_interfaces::NodeParameters));
  EXPECT_NE(
    dynamic_cast<rclcpp::node_interfaces::NodeBase *>(node->get_node_base_interface().get()), nullptr);
  EXPECT_THROW(node->get_parameter("never_declared"), rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_THROW(
    std::make_shared<rclcpp::Node>("bad name"), rclcpp::exceptions::InvalidNodeNameError);
}

TEST_F(NodeTest, InvalidNamesAreRefusedWithRclcppExceptions)
{
  struct Case
  {
    const char * name;
    const char * ns;
    bool name_ok;
    bool ns_ok;
  };
  const std::vector<Case> cases = {
    {"p_p", "/zek", true, true},
    {"p_p", "zek", true, true},  // relative: taken from the root
    {"p_p", "", true, true},
    {"p_p", "/zek/sub_1", true, true},
    {"my-node", "/zek", false, true},
    {"9lives", "/zek", false, true},
    {"", "/zek", false, true},
    {"p_p", "/zek/", true, false},
    {"p_p", "/zek//a", true, false},
    {"p_p", "/zek/1a", true, false},
    {"p_p", "/ze k", true, false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in '" + c.ns + "'");
    if (c.name_ok && c.ns_ok) {
      EXPECT_NO_THROW(rclcpp::Node(c.name, c.ns));
    } else if (!c.name_ok) {
      EXPECT_THROW(rclcpp::Node(c.name, c.ns), rclcpp::exceptions::InvalidNodeNameError);
    } else {
      EXPECT_THROW(rclcpp::Node(c.name, c.ns), rclcpp::exceptions::InvalidNamespaceError);
    }
  }
  try {
    rclcpp::Node("bad-name");
    FAIL() << "no exception";
  } catch (const rclcpp::exceptions::InvalidNodeNameError & e) {
    EXPECT_NE(std::string(e.what()).find("node name must not contain characters"), std::string::npos);
    EXPECT_EQ(e.invalid_index, 3u);
  }
}

TEST_F(NodeTest, TopicAndServiceNamesResolveAgainstTheNode)
{
  auto node = std::make_shared<rclcpp::Node>(
    "p_p", "/zek",
    rclcpp::NodeOptions().arguments({"--ros-args", "-r", "local_from:=local_to", "-r", "p_p:plan:=/planned"}));
  auto topics = node->get_node_topics_interface();
  struct Case
  {
    const char * input;
    const char * resolved;
  };
  const std::vector<Case> cases = {
    {"chatter", "/zek/chatter"},
    {"a/b", "/zek/a/b"},
    {"/abs", "/abs"},
    {"/abs/x", "/abs/x"},
    {"~", "/zek/p_p"},
    {"~/private", "/zek/p_p/private"},
    {"{node}/x", "/zek/p_p/x"},
    {"/remapped_from", "/remapped_to"},   // global rule
    {"local_from", "/zek/local_to"},      // local relative rule
    {"plan", "/planned"},                 // rule for this node only
  };
  for (const auto & c : cases) {
    EXPECT_EQ(topics->resolve_topic_name(c.input), c.resolved) << c.input;
  }
  EXPECT_EQ(topics->resolve_topic_name("/remapped_from", true), "/remapped_from");
  const std::vector<const char *> invalid = {"", "a//b", "trailing/", "1abc", "a/~b", "with space", "{unknown}"};
  for (const char * name : invalid) {
    EXPECT_THROW(topics->resolve_topic_name(name), rclcpp::exceptions::InvalidTopicNameError) << name;
    EXPECT_THROW(
      node->get_node_services_interface()->resolve_service_name(name),
      rclcpp::exceptions::InvalidServiceNameError) << name;
  }
  auto pub = node->create_publisher<std_msgs::msg::Int32>("~/out", 1);
  EXPECT_STREQ(pub->get_topic_name(), "/zek/p_p/out");
  auto service = node->create_service<std_srvs::srv::SetBool>(
    "set", [](std::shared_ptr<std_srvs::srv::SetBool::Request>,
    std::shared_ptr<std_srvs::srv::SetBool::Response>) {});
  EXPECT_STREQ(service->get_service_name(), "/zek/set");
  // The rule for another node does not apply here.
  rclcpp::Node other("other", "/zek", rclcpp::NodeOptions().arguments({"--ros-args", "-r", "p_p:plan:=/planned"}));
  EXPECT_EQ(other.get_node_topics_interface()->resolve_topic_name("plan"), "/zek/plan");
}

TEST_F(NodeTest, NamesLoggerAndSubNodes)
{
  auto node = std::make_shared<rclcpp::Node>("p_p", "/zek");
  EXPECT_STREQ(node->get_name(), "p_p");
  EXPECT_STREQ(node->get_namespace(), "/zek");
  EXPECT_STREQ(node->get_fully_qualified_name(), "/zek/p_p");
  EXPECT_STREQ(node->get_logger().get_name(), "zek.p_p");
  EXPECT_STREQ(node->get_logger().get_child("state_monitor").get_name(), "zek.p_p.state_monitor");
  EXPECT_STREQ(rclcpp::Node("root_node").get_logger().get_name(), "root_node");
  EXPECT_STREQ(rclcpp::Node("deep", "/a/b").get_logger().get_name(), "a.b.deep");
  EXPECT_EQ(node->shared_from_this(), node);

  auto sub = node->create_sub_node("tools");
  EXPECT_EQ(sub->get_sub_namespace(), "tools");
  EXPECT_EQ(sub->get_effective_namespace(), "/zek/tools");
  auto pub = sub->create_publisher<std_msgs::msg::Int32>("x", 1);
  EXPECT_STREQ(pub->get_topic_name(), "/zek/tools/x");
  EXPECT_THROW(node->create_sub_node("/abs"), rclcpp::exceptions::NameValidationError);

  auto names = node->get_node_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "/zek/p_p"), names.end());
}

/// A node used as a private base and owned by a unique pointer, as a
/// visualizer is: it publishes without being spun or shared.
class PrivateNode : private rclcpp::Node
{
public:
  PrivateNode()
  : rclcpp::Node("visualizer", "/zek")
  {
    publisher_ = create_publisher<std_msgs::msg::Int32>("display", rclcpp::QoS(1));
  }

  void show(int v)
  {
    std_msgs::msg::Int32 m;
    m.data = v;
    publisher_->publish(m);
    stamp_ = now();
  }

  rclcpp::Time stamp_{0, 0, RCL_ROS_TIME};

private:
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr publisher_;
};

TEST_F(NodeTest, NodesPublishWithoutExecutorAndShareFromThisOnlyWhenShared)
{
  auto listener = std::make_shared<rclcpp::Node>("listener", "/zek");
  int got = 0;
  auto sub = listener->create_subscription<std_msgs::msg::Int32>(
    "display", 1, [&](const std_msgs::msg::Int32 & m) {got = m.data;});
  auto visualizer = std::make_unique<PrivateNode>();
  visualizer->show(3);
  EXPECT_GT(visualizer->stamp_.nanoseconds(), 0);
  rclcpp::spin_some(listener);
  EXPECT_EQ(got, 3);

  rclcpp::Node on_stack("stacked");
  EXPECT_THROW(on_stack.shared_from_this(), std::bad_weak_ptr);
}

TEST_F(NodeTest, OptionsAndParametersReachTheNode)
{
  rclcpp::NodeOptions defaults;
  EXPECT_TRUE(defaults.parameter_overrides().empty());
  EXPECT_TRUE(defaults.use_global_arguments());
  EXPECT_TRUE(defaults.start_parameter_services());
  EXPECT_EQ(defaults.context(), rclcpp::contexts::get_global_default_context());

  auto options = rclcpp::NodeOptions()
    .use_global_arguments(false)
    .enable_rosout(false)
    .start_parameter_event_publisher(false)
    .start_parameter_services(false)
    .allow_undeclared_parameters(true)
    .automatically_declare_parameters_from_overrides(true)
    .parameter_overrides({rclcpp::Parameter("speed", 1.5)});
  rclcpp::Node isolated("isolated", "/zek", options);
  EXPECT_FALSE(isolated.get_node_options().use_global_arguments());
  EXPECT_FALSE(isolated.get_node_options().enable_rosout());
  EXPECT_EQ(isolated.get_node_options().parameter_overrides().size(), 1u);
  EXPECT_DOUBLE_EQ(isolated.get_parameter("speed").as_double(), 1.5);
  // Global arguments do not reach a node that ignores them.
  EXPECT_EQ(isolated.declare_parameter<int64_t>("global_value", 1), 1);

  rclcpp::Node global("global", "/zek");
  EXPECT_EQ(global.declare_parameter<int64_t>("global_value", 1), 7);
  EXPECT_THROW(global.declare_parameter<int64_t>("global_value", 1),
    rclcpp::exceptions::ParameterAlreadyDeclaredException);
  EXPECT_THROW(global.declare_parameter<std::string>("use_sim_time", "x"),
    rclcpp::exceptions::ParameterAlreadyDeclaredException);
  EXPECT_EQ(global.declare_parameter<std::vector<double>>("list", {1.0, 2.0}).size(), 2u);
  std::vector<double> list;
  EXPECT_TRUE(global.get_parameter("list", list));
  EXPECT_EQ(list, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(global.get_parameter_or<std::string>("missing", "fallback"), "fallback");
}

}  // namespace
