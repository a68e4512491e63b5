/*
 * Builds a ROS node as a thin front over a set of shared interface objects, and holds the options
 * that configure it. Construction settles the node's identity from the given names and the remap
 * arguments, creates the base interface, which validates the names, and then creates the other
 * interfaces. Later calls are mostly forwarded to one of these objects. A sub-node copies the
 * shared pointers instead of building new objects, so it works on the same parameters, clock and
 * callback groups as its parent and differs in its namespace strings. Options are stored values
 * with chainable setters, and each node keeps its own copy.
 */
#include "rclcpp/node.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "names.hpp"
#include "rclcpp/detail/ros_arguments.hpp"
#include "rclcpp/exceptions/exceptions.hpp"
#include "rclcpp/node_interfaces/node_base.hpp"
#include "rclcpp/node_interfaces/node_clock.hpp"
#include "rclcpp/node_interfaces/node_graph.hpp"
#include "rclcpp/node_interfaces/node_logging.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/node_interfaces/node_services.hpp"
#include "rclcpp/node_interfaces/node_timers.hpp"
#include "rclcpp/node_interfaces/node_topics.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp
{

namespace
{

/// The node's name, namespace and arguments after the __node / __ns remaps
/// (a local rule wins over a global one, as in rcl).
struct NodeIdentity
{
  // Not validated yet: NodeBase checks it and throws if it is not a legal node name.
  std::string name;
  // May still be empty or lack the leading slash at this point; NodeBase normalizes it.
  std::string namespace_;
  // Null when the options turn global arguments off; NodeBase then skips the global remap step.
  std::shared_ptr<const detail::RosArguments> global_args;
  // Set by make_identity even for an empty argument list, so the constructor can dereference it
  // without a test.
  std::shared_ptr<const detail::RosArguments> local_args;
};

// Runs the local and the global remaps separately, each starting from the names the caller passed,
// and then picks a winner per field. For node name "talker", a local rule giving "a" and a global
// rule giving "b" yield "a". With only the global rule, local_name stays "talker" and the result
// is "b".
NodeIdentity make_identity(
  const std::string & node_name, const std::string & namespace_, const NodeOptions & options)
{
  NodeIdentity identity;
  auto context = options.context();
  // Must come before the context is dereferenced for its global arguments below.
  if (!context) {
    throw std::invalid_argument("NodeOptions::context() must not be null");
  }
  identity.local_args = std::make_shared<const detail::RosArguments>(
    detail::parse_ros_arguments(options.arguments()));
  if (options.use_global_arguments()) {
    identity.global_args = context->get_ros_arguments();
  }
  // Work on copies: apply_node_remaps rewrites the strings it is given, and the originals are
  // needed for the comparison at the end.
  std::string local_name = node_name;
  std::string local_ns = namespace_;
  detail::apply_node_remaps(*identity.local_args, local_name, local_ns);
  std::string global_name = node_name;
  std::string global_ns = namespace_;
  if (identity.global_args) {
    detail::apply_node_remaps(*identity.global_args, global_name, global_ns);
  }
  // A difference from the input is the sign that a local rule applied. Name and namespace are
  // decided independently, so a local rule can set the name while a global one sets the namespace.
  identity.name = local_name != node_name ? local_name : global_name;
  identity.namespace_ = local_ns != namespace_ ? local_ns : global_ns;
  return identity;
}

// Joins a node namespace and a sub-namespace. The sub-namespace must not start with a slash,
// because one is inserted here; an empty one leaves the namespace unchanged.
std::string make_effective_namespace(const std::string & ns, const std::string & sub_namespace)
{
  if (sub_namespace.empty()) {
    return ns;
  }
  // The root namespace already ends in a slash, so it is dropped before joining: "/" and "sub"
  // give "/sub" rather than "//sub", while "/ns" and "sub" give "/ns/sub".
  return (ns == "/" ? "" : ns) + "/" + sub_namespace;
}

}  // namespace

// Delegates with an empty namespace, which NodeBase normalizes to "/" unless a remap rule supplies
// another one.
Node::Node(const std::string & node_name, const NodeOptions & options)
: Node(node_name, "", options)
{}

// The order of the steps in the body matters: identity, then base, then the interfaces that depend
// on the base, then the parameters that decide how the rest is set up. An exception from any step
// means that no node comes into being.
Node::Node(const std::string & node_name, const std::string & namespace_, const NodeOptions & options)
: node_options_(options),
  sub_namespace_(""),
  effective_namespace_("")
{
  auto identity = make_identity(node_name, namespace_, options);
  // Comes first because other interfaces take its pointer or read its names. It throws on an
  // invalid context, name or namespace, so a bad identity ends construction before anything else
  // is built.
  auto node_base = std::make_shared<node_interfaces::NodeBase>(
    identity.name, identity.namespace_, options.context(), identity.global_args,
    identity.local_args, options.use_intra_process_comms(), options.enable_topic_statistics());
  node_base_ = node_base;
  node_graph_ = std::make_shared<node_interfaces::NodeGraph>(node_base_.get());
  node_logging_ = std::make_shared<node_interfaces::NodeLogging>(node_base_.get());
  auto node_timers = std::make_shared<node_interfaces::NodeTimers>(node_base_.get());
  node_timers_ = node_timers;
  // Takes the timers interface as well, so that one has to exist by now. NodeTopics keeps both as
  // raw pointers; the node's own shared pointers keep the targets alive.
  node_topics_ = std::make_shared<node_interfaces::NodeTopics>(node_base_.get(), node_timers.get());
  node_services_ = std::make_shared<node_interfaces::NodeServices>(node_base_.get());
  node_clock_ = std::make_shared<node_interfaces::NodeClock>(RCL_ROS_TIME);
  // Name and namespace are read back from node_base_ instead of taken from identity, so parameters
  // see the normalized namespace.
  node_parameters_ = std::make_shared<node_interfaces::NodeParameters>(
    node_base_->get_name(), node_base_->get_namespace(), identity.global_args.get(),
    *identity.local_args, options.parameter_overrides(), options.allow_undeclared_parameters(),
    options.automatically_declare_parameters_from_overrides());
  node_waitables_ = std::make_shared<node_interfaces::NodeWaitables>(node_base_.get());

  // The time source's parameter, declared on every node as rclcpp does.
  const char * use_sim_time_name = "use_sim_time";
  rclcpp::ParameterValue use_sim_time;
  // The parameter may exist already, for instance when overrides are declared automatically.
  // Declaring it a second time would be an error, so its current value is read instead.
  if (!node_parameters_->has_parameter(use_sim_time_name)) {
    // Keep the returned value rather than assuming false, since an override can replace the
    // default.
    use_sim_time = node_parameters_->declare_parameter(
      use_sim_time_name, rclcpp::ParameterValue(false));
  } else {
    use_sim_time = node_parameters_->get_parameter(use_sim_time_name).get_parameter_value();
  }
  // Must precede the get<bool>() below, which requires a bool value.
  if (use_sim_time.get_type() != rclcpp::ParameterType::PARAMETER_BOOL) {
    throw std::invalid_argument("Invalid type for parameter 'use_sim_time', should be 'bool'");
  }
  if (use_sim_time.get<bool>()) {
    RCLCPP_WARN(
      node_logging_->get_logger(),
      "use_sim_time is true, but simulated time is not supported: the node's clock runs on "
      "system time");
  }
  // sub_namespace_ is empty here, so this is simply the normalized namespace of the node. It has
  // to wait until node_base_ exists.
  effective_namespace_ =
    make_effective_namespace(node_base_->get_namespace(), sub_namespace_);
}

// Makes a sub-node that shares its parent's interfaces. Nested sub-namespaces accumulate: a parent
// in "/ns" with sub-namespace "a", extended by "b", gives "a/b" and the effective namespace
// "/ns/a/b". The last initializer reads sub_namespace_, so that member must be declared before
// effective_namespace_. The argument is checked only in the body, after the strings have been
// joined.
Node::Node(const Node & other, const std::string & sub_namespace)
: node_base_(other.node_base_),
  node_graph_(other.node_graph_),
  node_logging_(other.node_logging_),
  node_timers_(other.node_timers_),
  node_topics_(other.node_topics_),
  node_services_(other.node_services_),
  node_clock_(other.node_clock_),
  node_parameters_(other.node_parameters_),
  node_time_source_(other.node_time_source_),
  node_waitables_(other.node_waitables_),
  node_options_(other.node_options_),
  sub_namespace_(
    other.get_sub_namespace().empty() ? sub_namespace :
    other.get_sub_namespace() + "/" + sub_namespace),
  effective_namespace_(make_effective_namespace(other.get_namespace(), sub_namespace_))
{
  // Has to be tested before front() below, which is undefined on an empty string.
  if (sub_namespace.empty()) {
    throw rclcpp::exceptions::NameValidationError(
      "sub_namespace", sub_namespace.c_str(), "sub-nodes should not extend nodes by an empty sub-namespace", 0);
  }
  // make_effective_namespace inserts the separator itself, so a leading slash would produce a
  // double one, as in "/ns//sub".
  if (sub_namespace.front() == '/') {
    throw rclcpp::exceptions::NameValidationError(
      "sub_namespace", sub_namespace.c_str(), "a sub-namespace should not have a leading /", 0);
  }
  // Checks the joined string, so the reported index counts from the start of the full effective
  // namespace, not from the start of the argument.
  auto invalid = names::validate_namespace(effective_namespace_);
  if (!invalid.message.empty()) {
    throw rclcpp::exceptions::InvalidNamespaceError(
      effective_namespace_.c_str(), invalid.message.c_str(), invalid.index);
  }
}

Node::~Node() = default;

// The returned pointers refer to strings held by NodeBase and stay valid only as long as that
// object lives.
const char * Node::get_name() const {return node_base_->get_name();}
const char * Node::get_namespace() const {return node_base_->get_namespace();}
const char * Node::get_fully_qualified_name() const {return node_base_->get_fully_qualified_name();}

rclcpp::Logger Node::get_logger() const
{
  return node_logging_->get_logger();
}

// The base interface keeps only a weak reference to the new group. The caller must hold the
// returned pointer, or the group disappears along with whatever was meant to run in it.
rclcpp::CallbackGroup::SharedPtr
Node::create_callback_group(
  rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  return node_base_->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

void Node::for_each_callback_group(
  const node_interfaces::NodeBaseInterface::CallbackGroupFunction & func)
{
  node_base_->for_each_callback_group(func);
}

// The name is passed on unchanged: a sub-node adds no prefix, and because it shares
// node_parameters_ with its parent, a parameter declared through either is visible through both.
const rclcpp::ParameterValue &
Node::declare_parameter(
  const std::string & name, const rclcpp::ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor, bool ignore_override)
{
  return node_parameters_->declare_parameter(
    name, default_value, parameter_descriptor, ignore_override);
}

const rclcpp::ParameterValue &
Node::declare_parameter(
  const std::string & name, rclcpp::ParameterType type,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor, bool ignore_override)
{
  return node_parameters_->declare_parameter(name, type, parameter_descriptor, ignore_override);
}

void Node::undeclare_parameter(const std::string & name)
{
  node_parameters_->undeclare_parameter(name);
}

bool Node::has_parameter(const std::string & name) const
{
  return node_parameters_->has_parameter(name);
}

// Takes the atomic path with a list of one, which yields a single result instead of a vector.
rcl_interfaces::msg::SetParametersResult Node::set_parameter(const rclcpp::Parameter & parameter)
{
  return set_parameters_atomically({parameter});
}

std::vector<rcl_interfaces::msg::SetParametersResult>
Node::set_parameters(const std::vector<rclcpp::Parameter> & parameters)
{
  return node_parameters_->set_parameters(parameters);
}

rcl_interfaces::msg::SetParametersResult
Node::set_parameters_atomically(const std::vector<rclcpp::Parameter> & parameters)
{
  return node_parameters_->set_parameters_atomically(parameters);
}

rclcpp::Parameter Node::get_parameter(const std::string & name) const
{
  return node_parameters_->get_parameter(name);
}

bool Node::get_parameter(const std::string & name, rclcpp::Parameter & parameter) const
{
  return node_parameters_->get_parameter(name, parameter);
}

std::vector<rclcpp::Parameter> Node::get_parameters(const std::vector<std::string> & names) const
{
  return node_parameters_->get_parameters(names);
}

// Wraps the list query for a single name. An empty answer is turned into
// ParameterNotDeclaredException, so front() is reached only with exactly one descriptor.
rcl_interfaces::msg::ParameterDescriptor Node::describe_parameter(const std::string & name) const
{
  auto result = node_parameters_->describe_parameters({name});
  if (0 == result.size()) {
    throw rclcpp::exceptions::ParameterNotDeclaredException(name);
  }
  if (result.size() > 1) {
    throw std::runtime_error("number of described parameters unexpectedly more than one");
  }
  return result.front();
}

std::vector<rcl_interfaces::msg::ParameterDescriptor>
Node::describe_parameters(const std::vector<std::string> & names) const
{
  return node_parameters_->describe_parameters(names);
}

std::vector<uint8_t> Node::get_parameter_types(const std::vector<std::string> & names) const
{
  return node_parameters_->get_parameter_types(names);
}

rcl_interfaces::msg::ListParametersResult
Node::list_parameters(const std::vector<std::string> & prefixes, uint64_t depth) const
{
  return node_parameters_->list_parameters(prefixes, depth);
}

Node::OnSetParametersCallbackHandle::SharedPtr
Node::add_on_set_parameters_callback(OnParametersSetCallbackType callback)
{
  return node_parameters_->add_on_set_parameters_callback(std::move(callback));
}

void Node::remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler)
{
  node_parameters_->remove_on_set_parameters_callback(handler);
}

std::vector<std::string> Node::get_node_names() const
{
  return node_graph_->get_node_names();
}

std::map<std::string, std::vector<std::string>> Node::get_topic_names_and_types() const
{
  return node_graph_->get_topic_names_and_types();
}

std::map<std::string, std::vector<std::string>> Node::get_service_names_and_types() const
{
  return node_graph_->get_service_names_and_types();
}

// A relative topic name is resolved against the node's own namespace. The sub-namespace is not
// added, so on a sub-node of "/ns" the name "x" still means "/ns/x" before remapping.
size_t Node::count_publishers(const std::string & topic_name) const
{
  return node_graph_->count_publishers(topic_name);
}

size_t Node::count_subscribers(const std::string & topic_name) const
{
  return node_graph_->count_subscribers(topic_name);
}

rclcpp::Clock::SharedPtr Node::get_clock()
{
  return node_clock_->get_clock();
}

rclcpp::Clock::ConstSharedPtr Node::get_clock() const
{
  // The shared pointer's target is not const even inside a const method, so the cast is what
  // selects the const overload of get_clock().
  return std::const_pointer_cast<const node_interfaces::NodeClockInterface>(node_clock_)->get_clock();
}

Time Node::now() const
{
  return get_clock()->now();
}

// Several of the other interfaces hold a raw pointer to this object. Code that keeps one of them
// beyond the node's lifetime must keep the base interface alive too.
node_interfaces::NodeBaseInterface::SharedPtr Node::get_node_base_interface()
{
  return node_base_;
}

node_interfaces::NodeClockInterface::SharedPtr Node::get_node_clock_interface()
{
  return node_clock_;
}

node_interfaces::NodeGraphInterface::SharedPtr Node::get_node_graph_interface()
{
  return node_graph_;
}

node_interfaces::NodeLoggingInterface::SharedPtr Node::get_node_logging_interface()
{
  return node_logging_;
}

node_interfaces::NodeTimersInterface::SharedPtr Node::get_node_timers_interface()
{
  return node_timers_;
}

node_interfaces::NodeTopicsInterface::SharedPtr Node::get_node_topics_interface()
{
  return node_topics_;
}

node_interfaces::NodeServicesInterface::SharedPtr Node::get_node_services_interface()
{
  return node_services_;
}

node_interfaces::NodeParametersInterface::SharedPtr Node::get_node_parameters_interface()
{
  return node_parameters_;
}

node_interfaces::NodeTimeSourceInterface::SharedPtr Node::get_node_time_source_interface()
{
  return node_time_source_;
}

node_interfaces::NodeWaitablesInterface::SharedPtr Node::get_node_waitables_interface()
{
  return node_waitables_;
}

// Empty for a node that was not made by create_sub_node.
const std::string & Node::get_sub_namespace() const
{
  return sub_namespace_;
}

// Equals get_namespace() when there is no sub-namespace; otherwise it is the namespace and
// sub-namespace joined by a slash.
const std::string & Node::get_effective_namespace() const
{
  return effective_namespace_;
}

// Throws if the sub-namespace is empty, starts with a slash or makes the joined namespace invalid.
// The new node co-owns the interfaces, so it stays usable after this one is destroyed.
Node::SharedPtr Node::create_sub_node(const std::string & sub_namespace)
{
  // The constructor is protected: no make_shared.
  return Node::SharedPtr(new Node(*this, sub_namespace));
}

// Returns the copy taken at construction, so later changes to the caller's options object do not
// show up here.
const NodeOptions & Node::get_node_options() const
{
  return node_options_;
}

// ---------------------------------------------------------------- NodeOptions

NodeOptions::NodeOptions(rcl_allocator_t allocator)
: allocator_(allocator)
{}

rclcpp::Context::SharedPtr NodeOptions::context() const {return context_;}
// A null pointer is accepted here and rejected only when a node is constructed from the options.
NodeOptions & NodeOptions::context(rclcpp::Context::SharedPtr context)
{
  context_ = std::move(context);
  return *this;
}

const std::vector<std::string> & NodeOptions::arguments() const {return arguments_;}
// Replaces the whole list instead of appending to it. The strings are parsed only when a node is
// constructed, so malformed ROS arguments are not reported here.
NodeOptions & NodeOptions::arguments(const std::vector<std::string> & arguments)
{
  arguments_ = arguments;
  return *this;
}

// The mutable overload lets callers add overrides in place; this affects only nodes constructed
// afterwards.
std::vector<rclcpp::Parameter> & NodeOptions::parameter_overrides() {return parameter_overrides_;}
const std::vector<rclcpp::Parameter> & NodeOptions::parameter_overrides() const
{
  return parameter_overrides_;
}
NodeOptions & NodeOptions::parameter_overrides(const std::vector<rclcpp::Parameter> & parameter_overrides)
{
  parameter_overrides_ = parameter_overrides;
  return *this;
}

bool NodeOptions::use_global_arguments() const {return use_global_arguments_;}
// When false, the context's arguments are left out of both the node's identity and its later topic
// and service remapping.
NodeOptions & NodeOptions::use_global_arguments(bool use_global_arguments)
{
  use_global_arguments_ = use_global_arguments;
  return *this;
}

bool NodeOptions::enable_rosout() const {return enable_rosout_;}
NodeOptions & NodeOptions::enable_rosout(bool enable_rosout)
{
  enable_rosout_ = enable_rosout;
  return *this;
}

bool NodeOptions::use_intra_process_comms() const {return use_intra_process_comms_;}
// Becomes the node-wide default that NodeBase reports through get_use_intra_process_default().
NodeOptions & NodeOptions::use_intra_process_comms(bool use_intra_process_comms)
{
  use_intra_process_comms_ = use_intra_process_comms;
  return *this;
}

bool NodeOptions::enable_topic_statistics() const {return enable_topic_statistics_;}
NodeOptions & NodeOptions::enable_topic_statistics(bool enable_topic_statistics)
{
  enable_topic_statistics_ = enable_topic_statistics;
  return *this;
}

bool NodeOptions::start_parameter_services() const {return start_parameter_services_;}
NodeOptions & NodeOptions::start_parameter_services(bool start_parameter_services)
{
  start_parameter_services_ = start_parameter_services;
  return *this;
}

bool NodeOptions::start_parameter_event_publisher() const {return start_parameter_event_publisher_;}
NodeOptions & NodeOptions::start_parameter_event_publisher(bool start_parameter_event_publisher)
{
  start_parameter_event_publisher_ = start_parameter_event_publisher;
  return *this;
}

const rclcpp::QoS & NodeOptions::parameter_event_qos() const {return parameter_event_qos_;}
NodeOptions & NodeOptions::parameter_event_qos(const rclcpp::QoS & parameter_event_qos)
{
  parameter_event_qos_ = parameter_event_qos;
  return *this;
}

const rclcpp::QoS & NodeOptions::rosout_qos() const {return rosout_qos_;}
NodeOptions & NodeOptions::rosout_qos(const rclcpp::QoS & rosout_qos)
{
  rosout_qos_ = rosout_qos;
  return *this;
}

const rclcpp::PublisherOptionsBase & NodeOptions::parameter_event_publisher_options() const
{
  return parameter_event_publisher_options_;
}
// Takes the base type by reference, so only the base part is copied if the caller passes a derived
// options object.
NodeOptions & NodeOptions::parameter_event_publisher_options(
  const rclcpp::PublisherOptionsBase & parameter_event_publisher_options)
{
  parameter_event_publisher_options_ = parameter_event_publisher_options;
  return *this;
}

bool NodeOptions::allow_undeclared_parameters() const {return allow_undeclared_parameters_;}
NodeOptions & NodeOptions::allow_undeclared_parameters(bool allow_undeclared_parameters)
{
  allow_undeclared_parameters_ = allow_undeclared_parameters;
  return *this;
}

bool NodeOptions::automatically_declare_parameters_from_overrides() const
{
  return automatically_declare_parameters_from_overrides_;
}
NodeOptions & NodeOptions::automatically_declare_parameters_from_overrides(
  bool automatically_declare_parameters_from_overrides)
{
  automatically_declare_parameters_from_overrides_ =
    automatically_declare_parameters_from_overrides;
  return *this;
}

const rcl_allocator_t & NodeOptions::allocator() const {return allocator_;}
// The allocator is a plain struct copied by value. Any state it points to is shared, not owned,
// and must outlive its users.
NodeOptions & NodeOptions::allocator(rcl_allocator_t allocator)
{
  allocator_ = allocator;
  return *this;
}

}  // namespace rclcpp
