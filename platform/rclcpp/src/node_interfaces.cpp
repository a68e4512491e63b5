/*
 * Implements the parts a node is composed of: identity and name resolution, callback groups,
 * registration of timers, topics, services and waitables, plus clock, logger and graph queries.
 * NodeBase is the centre; the registering classes and the graph keep a raw pointer to it, so it
 * must outlive their use. Adding an entity means choosing a callback group, checking that it
 * belongs to the node and storing the entity there, after which, except for publishers, the notify
 * guard condition wakes an executor. Graph queries go to the process's middleware, with topic
 * names for the counts first resolved through NodeBase.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "detail/middleware.hpp"
#include "names.hpp"
#include "rcl/types.h"
#include "rclcpp/detail/ros_arguments.hpp"
#include "rclcpp/exceptions/exceptions.hpp"
#include "rclcpp/node_interfaces/node_base.hpp"
#include "rclcpp/node_interfaces/node_clock.hpp"
#include "rclcpp/node_interfaces/node_graph.hpp"
#include "rclcpp/node_interfaces/node_logging.hpp"
#include "rclcpp/node_interfaces/node_services.hpp"
#include "rclcpp/node_interfaces/node_timers.hpp"
#include "rclcpp/node_interfaces/node_topics.hpp"
#include "rclcpp/node_interfaces/node_waitables_interface.hpp"

namespace rclcpp
{
namespace node_interfaces
{

// ---------------------------------------------------------------- NodeBase

NodeBase::NodeBase(
  const std::string & node_name,
  const std::string & node_namespace,
  rclcpp::Context::SharedPtr context,
  std::shared_ptr<const rclcpp::detail::RosArguments> global_args,
  std::shared_ptr<const rclcpp::detail::RosArguments> local_args,
  bool use_intra_process_default,
  bool enable_topic_statistics_default)
: context_(std::move(context)),
  name_(node_name),
  namespace_(names::normalize_namespace(node_namespace)),
  global_args_(std::move(global_args)),
  local_args_(std::move(local_args)),
  use_intra_process_default_(use_intra_process_default),
  enable_topic_statistics_default_(enable_topic_statistics_default),
  associated_with_executor_(false),
  notify_guard_condition_(context_)
{
  // A shut-down context is refused just like a missing one, since the node could not communicate
  // through it.
  if (!context_ || !context_->is_valid()) {
    throw rclcpp::exceptions::RCLError(
      rclcpp::exceptions::RCLErrorBase(
        RCL_RET_NOT_INIT,
        "the given context is not valid, either rcl_init() was not called or rcl_shutdown() "
        "was called."),
      "failed to initialize rcl node");
  }
  // The name is checked as given, while the namespace below is checked after normalization, so an
  // empty namespace or one without a leading slash is accepted.
  auto invalid_name = names::validate_node_name(name_);
  if (!invalid_name.message.empty()) {
    throw rclcpp::exceptions::InvalidNodeNameError(
      name_.c_str(), invalid_name.message.c_str(), invalid_name.index);
  }
  auto invalid_ns = names::validate_namespace(namespace_);
  if (!invalid_ns.message.empty()) {
    throw rclcpp::exceptions::InvalidNamespaceError(
      namespace_.c_str(), invalid_ns.message.c_str(), invalid_ns.index);
  }
  // Built only from parts that passed validation, and stored so that get_fully_qualified_name()
  // can hand out a stable pointer.
  fully_qualified_name_ = names::fully_qualified_name(namespace_, name_);
  // default_callback_group_ is the owning reference. The list entry on the next line is weak, so
  // without this member the group would expire at once.
  default_callback_group_ = std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive);
  callback_groups_.push_back(default_callback_group_);
  // Comes last, so a node whose context or names were rejected is never registered with the
  // middleware.
  rclcpp::detail::get_middleware().register_node(name_, namespace_, registration_);
}

// The destructor body runs before the members are destroyed, so the guard condition still exists
// when it is triggered.
NodeBase::~NodeBase()
{
  // Executors hold the node weakly; tell a spinning one to drop it.
  notify_guard_condition_.trigger();
}

const char * NodeBase::get_name() const {return name_.c_str();}
const char * NodeBase::get_namespace() const {return namespace_.c_str();}
const char * NodeBase::get_fully_qualified_name() const {return fully_qualified_name_.c_str();}
rclcpp::Context::SharedPtr NodeBase::get_context() {return context_;}

// Stores the group weakly and returns the owning pointer, so the group lives only as long as the
// caller, or someone else, holds it.
rclcpp::CallbackGroup::SharedPtr
NodeBase::create_callback_group(
  rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  {
    // The lock covers only the insertion and is released before the trigger, so a woken executor
    // that walks the groups does not have to wait for this method.
    std::lock_guard<std::mutex> lock(callback_groups_mutex_);
    callback_groups_.push_back(group);
  }
  // An executor serving this node adds the new group.
  notify_guard_condition_.trigger();
  return group;
}

rclcpp::CallbackGroup::SharedPtr NodeBase::get_default_callback_group()
{
  return default_callback_group_;
}

// Compares by object identity. Expired entries are skipped but left in place, as
// for_each_callback_group does the pruning. A null group gives false, since only live entries are
// compared.
bool NodeBase::callback_group_in_node(rclcpp::CallbackGroup::SharedPtr group)
{
  std::lock_guard<std::mutex> lock(callback_groups_mutex_);
  for (auto & weak_group : callback_groups_) {
    auto cur_group = weak_group.lock();
    if (cur_group && cur_group == group) {
      return true;
    }
  }
  return false;
}

// Collects the live groups under the lock and calls func after releasing it. The mutex is not
// recursive, so a func that creates or looks up a callback group would otherwise deadlock. Groups
// added in the meantime are not visited in this pass.
void NodeBase::for_each_callback_group(const CallbackGroupFunction & func)
{
  std::vector<rclcpp::CallbackGroup::SharedPtr> groups;
  {
    std::lock_guard<std::mutex> lock(callback_groups_mutex_);
    std::vector<rclcpp::CallbackGroup::WeakPtr> alive;
    for (auto & weak_group : callback_groups_) {
      if (auto group = weak_group.lock()) {
        // The strong reference keeps the group alive until func has seen it, even if its owner
        // lets go in between.
        groups.push_back(group);
        alive.push_back(weak_group);
      }
    }
    // Drops the expired entries, so the list does not grow without limit when groups come and go.
    callback_groups_.swap(alive);
  }
  for (auto & group : groups) {
    func(group);
  }
}

// Handed out by reference so that callers can test and set the one flag atomically. It starts
// false, and sub-nodes share it because they share the NodeBase.
std::atomic_bool & NodeBase::get_associated_with_executor_atomic()
{
  return associated_with_executor_;
}

// The reference is valid only while this NodeBase lives.
rclcpp::GuardCondition & NodeBase::get_notify_guard_condition()
{
  return notify_guard_condition_;
}

bool NodeBase::get_use_intra_process_default() const {return use_intra_process_default_;}
bool NodeBase::get_enable_topic_statistics_default() const
{
  return enable_topic_statistics_default_;
}

// Works in four steps: validate the name as written, expand it, remap it, validate the result. In
// namespace "/ns", "chatter" expands to "/ns/chatter", and a rule may then turn that into
// "/other". With only_expand set, the remap step is left out but the final check still runs.
std::string
NodeBase::resolve_topic_or_service_name(
  const std::string & name, bool is_service, bool only_expand) const
{
  // Always throws; is_service only chooses the exception type. The code after each call relies on
  // it not returning.
  auto fail = [&](const std::string & n, const names::Invalid & invalid) {
      if (is_service) {
        throw rclcpp::exceptions::InvalidServiceNameError(
          n.c_str(), invalid.message.c_str(), invalid.index);
      }
      throw rclcpp::exceptions::InvalidTopicNameError(
        n.c_str(), invalid.message.c_str(), invalid.index);
    };
  auto invalid = names::validate_topic_name(name);
  if (!invalid.message.empty()) {
    fail(name, invalid);
  }
  std::string expanded;
  try {
    expanded = names::expand_topic_name(name, name_, namespace_);
  } catch (const names::Invalid & e) {
    fail(name, e);
  }
  std::string resolved = expanded;
  if (!only_expand) {
    // Local rules first; the global ones only if no local rule applied.
    bool remapped = false;
    if (local_args_) {
      // Rules are matched against the expanded name. Getting the same name back is taken to mean
      // that no local rule applied, which leaves the global rules their turn.
      auto r = rclcpp::detail::remap_name(*local_args_, name_, namespace_, expanded);
      if (r != expanded) {
        resolved = r;
        remapped = true;
      }
    }
    if (!remapped && global_args_) {
      // Starts again from the expanded name, so local and global rules are never chained.
      resolved = rclcpp::detail::remap_name(*global_args_, name_, namespace_, expanded);
    }
  }
  // Needed after remapping because a rule can supply an invalid target. The error quotes the
  // resolved name, which may differ from the one the caller passed.
  auto invalid_full = names::validate_full_topic_name(resolved);
  if (!invalid_full.message.empty()) {
    fail(resolved, invalid_full);
  }
  return resolved;
}

// ---------------------------------------------------------------- NodeTimers

NodeTimers::NodeTimers(NodeBaseInterface * node_base)
: node_base_(node_base)
{}

NodeTimers::~NodeTimers() = default;

// A null group means the node's default group. The membership check comes before anything is
// stored, so a rejected timer leaves the node unchanged.
void NodeTimers::add_timer(
  rclcpp::TimerBase::SharedPtr timer, rclcpp::CallbackGroup::SharedPtr callback_group)
{
  if (callback_group) {
    if (!node_base_->callback_group_in_node(callback_group)) {
      throw std::runtime_error("Cannot create timer, group not in node.");
    }
  } else {
    callback_group = node_base_->get_default_callback_group();
  }
  callback_group->add_timer(timer);
  // Triggered after the timer is in its group, so that an executor woken by it finds the timer.
  node_base_->get_notify_guard_condition().trigger();
}

// ---------------------------------------------------------------- NodeTopics

NodeTopics::NodeTopics(NodeBaseInterface * node_base, NodeTimersInterface * node_timers)
: node_base_(node_base), node_timers_(node_timers)
{}

NodeTopics::~NodeTopics() = default;

// Uses the same group rule as the other add methods: null selects the default group, and a group
// from another node throws before the publisher is stored.
void NodeTopics::add_publisher(
  rclcpp::PublisherBase::SharedPtr publisher, rclcpp::CallbackGroup::SharedPtr callback_group)
{
  if (callback_group) {
    if (!node_base_->callback_group_in_node(callback_group)) {
      throw std::runtime_error("Cannot create publisher, callback group not in node.");
    }
  } else {
    callback_group = node_base_->get_default_callback_group();
  }
  callback_group->add_publisher(publisher);
}

// A subscription in a foreign group would be served by whichever executor handles that other node,
// if any, hence the membership check.
void NodeTopics::add_subscription(
  rclcpp::SubscriptionBase::SharedPtr subscription,
  rclcpp::CallbackGroup::SharedPtr callback_group)
{
  if (callback_group) {
    if (!node_base_->callback_group_in_node(callback_group)) {
      throw std::runtime_error("Cannot create subscription, callback group not in node.");
    }
  } else {
    callback_group = node_base_->get_default_callback_group();
  }
  callback_group->add_subscription(subscription);
  // An executor already waiting does not know the new subscription; the trigger makes it wake up
  // and collect its entities again.
  node_base_->get_notify_guard_condition().trigger();
}

NodeBaseInterface * NodeTopics::get_node_base_interface() const {return node_base_;}
NodeTimersInterface * NodeTopics::get_node_timers_interface() const {return node_timers_;}

// The false argument marks the name as a topic, so failures surface as InvalidTopicNameError.
std::string NodeTopics::resolve_topic_name(const std::string & name, bool only_expand) const
{
  return node_base_->resolve_topic_or_service_name(name, false, only_expand);
}

// ---------------------------------------------------------------- NodeServices

NodeServices::NodeServices(NodeBaseInterface * node_base)
: node_base_(node_base)
{}

NodeServices::~NodeServices() = default;

// The service must reach its group before the trigger, or a woken executor could look too early
// and miss it.
void NodeServices::add_service(
  rclcpp::ServiceBase::SharedPtr service_base, rclcpp::CallbackGroup::SharedPtr group)
{
  if (group) {
    if (!node_base_->callback_group_in_node(group)) {
      throw std::runtime_error("Cannot create service, group not in node.");
    }
  } else {
    group = node_base_->get_default_callback_group();
  }
  group->add_service(service_base);
  node_base_->get_notify_guard_condition().trigger();
}

// Clients need a group and a wake-up as well, because their responses are delivered through the
// executor.
void NodeServices::add_client(
  rclcpp::ClientBase::SharedPtr client_base, rclcpp::CallbackGroup::SharedPtr group)
{
  if (group) {
    if (!node_base_->callback_group_in_node(group)) {
      throw std::runtime_error("Cannot create client, group not in node.");
    }
  } else {
    group = node_base_->get_default_callback_group();
  }
  group->add_client(client_base);
  node_base_->get_notify_guard_condition().trigger();
}

// Same resolution as for topics, but failures surface as InvalidServiceNameError.
std::string NodeServices::resolve_service_name(const std::string & name, bool only_expand) const
{
  return node_base_->resolve_topic_or_service_name(name, true, only_expand);
}

// ---------------------------------------------------------------- NodeWaitables

NodeWaitables::NodeWaitables(NodeBaseInterface * node_base)
: node_base_(node_base)
{}

NodeWaitables::~NodeWaitables() = default;

// Throws for a group outside this node; a null group selects the default one.
void NodeWaitables::add_waitable(
  rclcpp::Waitable::SharedPtr waitable_ptr, rclcpp::CallbackGroup::SharedPtr group)
{
  if (group) {
    if (!node_base_->callback_group_in_node(group)) {
      throw std::runtime_error("Cannot create waitable, group not in node.");
    }
  } else {
    group = node_base_->get_default_callback_group();
  }
  group->add_executable(waitable_ptr);
  node_base_->get_notify_guard_condition().trigger();
}

void NodeWaitables::remove_waitable(
  rclcpp::Waitable::SharedPtr, rclcpp::CallbackGroup::SharedPtr) noexcept
{
  // Groups hold waitables weakly: the owner's last reference removes it.
}

// ---------------------------------------------------------------- NodeClock

NodeClock::NodeClock(rcl_clock_type_t clock_type)
: clock_(std::make_shared<rclcpp::Clock>(clock_type))
{}

NodeClock::~NodeClock() = default;

// Both overloads give out the same clock object; the const one merely restricts what the caller
// can do with it.
rclcpp::Clock::SharedPtr NodeClock::get_clock() {return clock_;}
rclcpp::Clock::ConstSharedPtr NodeClock::get_clock() const {return clock_;}

// ---------------------------------------------------------------- NodeLogging

NodeLogging::NodeLogging(NodeBaseInterface * node_base)
: logger_(rclcpp::get_node_logger(node_base->get_namespace(), node_base->get_name()))
{}

NodeLogging::~NodeLogging() = default;

// The logger is derived once, in the constructor, from the node's final namespace and name, so
// remaps and normalization are already reflected in it.
rclcpp::Logger NodeLogging::get_logger() const {return logger_;}
const char * NodeLogging::get_logger_name() const {return logger_.get_name();}

// ---------------------------------------------------------------- NodeGraph

NodeGraph::NodeGraph(NodeBaseInterface * node_base)
: node_base_(node_base)
{}

NodeGraph::~NodeGraph() = default;

// Passes on the middleware's answer unfiltered, so the result is not limited to this node's own
// topics.
std::map<std::string, std::vector<std::string>>
NodeGraph::get_topic_names_and_types(bool) const
{
  return rclcpp::detail::get_middleware().get_topic_names_and_types();
}

std::map<std::string, std::vector<std::string>>
NodeGraph::get_service_names_and_types() const
{
  return rclcpp::detail::get_middleware().get_service_names_and_types();
}

std::vector<std::string> NodeGraph::get_node_names() const
{
  std::vector<std::string> result;
  for (const auto & entry : rclcpp::detail::get_middleware().get_node_names_and_namespaces()) {
    // Each entry holds the name first and the namespace second, while fully_qualified_name takes
    // them the other way round: the entry ("talker", "/ns") becomes "/ns/talker".
    result.push_back(names::fully_qualified_name(entry.second, entry.first));
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> NodeGraph::get_node_names_and_namespaces() const
{
  return rclcpp::detail::get_middleware().get_node_names_and_namespaces();
}

// Resolves the name as this node would when publishing, so a relative or remapped name counts the
// topic actually used. An invalid name throws InvalidTopicNameError instead of returning zero.
size_t NodeGraph::count_publishers(const std::string & topic_name) const
{
  return rclcpp::detail::get_middleware().count_publishers(
    node_base_->resolve_topic_or_service_name(topic_name, false));
}

// Follows the same resolution as count_publishers, so both counts for one given name refer to the
// same topic.
size_t NodeGraph::count_subscribers(const std::string & topic_name) const
{
  return rclcpp::detail::get_middleware().count_subscribers(
    node_base_->resolve_topic_or_service_name(topic_name, false));
}

}  // namespace node_interfaces
}  // namespace rclcpp
