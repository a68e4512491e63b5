/*
 * Keeps a node's parameters: their declaration, checks, changes and queries. The constructor
 * merges command-line rules and given overrides into one map, and a later declaration takes its
 * starting value from there unless told not to. Declaring and setting both pass a value through
 * the type check, the range check and then the registered callbacks before the parameter map is
 * written, so a refusal leaves the map as it was. A recursive mutex guards that map and the
 * callback list, and a flag raised while a callback runs lets it read parameters but makes its
 * attempts to change them throw.
 */
#include "rclcpp/node_interfaces/node_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rclcpp/exceptions/exceptions.hpp"

namespace rclcpp
{
namespace node_interfaces
{

namespace
{

// Callers match this start of the text to tell a type error from other refusals.
constexpr char kTypeReasonStart[] = "Wrong parameter type";

// Declaring and setting both build their type refusals here, which is what lets is_type_reason()
// recognise them. A string given to a double named rate reads: Wrong parameter type, parameter
// {rate} is of type {double}, setting it to {string} is not allowed.
std::string format_type_reason(
  const std::string & name, const std::string & old_type, const std::string & new_type)
{
  std::ostringstream ss;
  ss << kTypeReasonStart << ", parameter {" << name << "} is of type {" << old_type <<
    "}, setting it to {" << new_type << "} is not allowed.";
  return ss.str();
}

// Decides by the text alone, so a callback's refusal that begins with the same words also counts
// as a type error. The array size includes the closing zero byte, hence the minus one; a reason
// shorter than the start compares unequal.
bool is_type_reason(const std::string & reason)
{
  return reason.compare(0, sizeof(kTypeReasonStart) - 1, kTypeReasonStart) == 0;
}

rcl_interfaces::msg::SetParametersResult success()
{
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  return result;
}

rcl_interfaces::msg::SetParametersResult failure(const std::string & reason)
{
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = false;
  result.reason = reason;
  return result;
}

// Within a range's bounds, and on its grid when it has a step (the upper
// bound is always allowed).
rcl_interfaces::msg::SetParametersResult check_range(
  const rcl_interfaces::msg::ParameterDescriptor & descriptor, const rclcpp::ParameterValue & value)
{
  const std::string & name = descriptor.name;
  // Only the first range is read, and only for a value of the matching type. An integer whose
  // descriptor has just a floating point range reaches the last return and passes.
  if (!descriptor.integer_range.empty() && value.get_type() == rclcpp::PARAMETER_INTEGER) {
    const auto & range = descriptor.integer_range.front();
    const int64_t v = value.get<int64_t>();
    // The bounds are accepted before the step is looked at. From 0 to 10 with step 3 allows 0, 3,
    // 6, 9 and 10, while 8 fails because 8 % 3 is 2.
    if (v == range.from_value || v == range.to_value) {
      return success();
    }
    if (v < range.from_value || v > range.to_value) {
      return failure("Parameter {" + name + "} doesn't comply with integer range.");
    }
    // A step of 0 means there is no grid, and testing for it first avoids a division by zero.
    if (range.step != 0 &&
      (static_cast<uint64_t>(v - range.from_value) % range.step) != 0)
    {
      return failure("Parameter {" + name + "} doesn't comply with integer range.");
    }
    return success();
  }
  if (!descriptor.floating_point_range.empty() && value.get_type() == rclcpp::PARAMETER_DOUBLE) {
    const auto & range = descriptor.floating_point_range.front();
    const double v = value.get<double>();
    const double eps = 1e-6;
    // The tolerance is relative for large numbers and absolute below 1, because the scale never
    // drops under 1.0. With 1.0 as the bound, 1.0000005 is still near.
    auto near = [eps](double a, double b) {
        return std::fabs(a - b) <= eps * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
      };
    // A value just outside a bound by rounding passes here. It is not clamped, so the caller
    // stores it as given.
    if (near(v, range.from_value) || near(v, range.to_value)) {
      return success();
    }
    // Written as a negation so that NaN, for which both comparisons are false, is refused.
    if (!(v >= range.from_value && v <= range.to_value)) {
      return failure("Parameter {" + name + "} doesn't comply with floating point range.");
    }
    if (range.step != 0.0) {
      // The number of steps need only be close to whole, since decimal steps are not exact in
      // binary. From 0.0 with step 0.1, 0.3 gives about 2.9999999999999996 and passes as 3, while
      // 0.25 gives 2.5 and fails.
      const double steps = (v - range.from_value) / range.step;
      if (!near(steps, std::round(steps))) {
        return failure("Parameter {" + name + "} doesn't comply with floating point range.");
      }
    }
    return success();
  }
  return success();
}

}  // namespace

// Gathers the overrides from weakest to strongest source: global arguments, local arguments, then
// the list passed in code. Each assignment replaces the earlier one, so with x=1 in the global and
// x=2 in the local arguments the node gets 2.
NodeParameters::NodeParameters(
  const std::string & node_name,
  const std::string & node_namespace,
  const rclcpp::detail::RosArguments * global_args,
  const rclcpp::detail::RosArguments & local_args,
  const std::vector<rclcpp::Parameter> & parameter_overrides,
  bool allow_undeclared_parameters,
  bool automatically_declare_parameters_from_overrides)
: allow_undeclared_(allow_undeclared_parameters)
{
  // This must come before the rules are applied, because their patterns are matched against the
  // full name. For a node named talker, an empty namespace or "/" gives "/talker", and both "ns"
  // and "/ns" give "/ns/talker".
  if (node_namespace.empty() || node_namespace == "/") {
    fully_qualified_name_ = "/" + node_name;
  } else if (node_namespace.front() != '/') {
    fully_qualified_name_ = "/" + node_namespace + "/" + node_name;
  } else {
    fully_qualified_name_ = node_namespace + "/" + node_name;
  }

  // Within one source, rules for every node ("/**", and -p without a node)
  // come first and rules naming this node (exactly or by wildcard) after
  // them, as rclcpp orders them; otherwise later rules win.
  auto add_rules = [this](const rclcpp::detail::RosArguments & args) {
      auto for_every_node = [](const std::string & pattern) {
          return pattern.empty() || pattern == "/**";
        };
      for (const bool every_node : {true, false}) {
        for (const auto & rule : args.parameters) {
          if (for_every_node(rule.node_pattern) == every_node &&
            rclcpp::detail::node_pattern_matches(rule.node_pattern, fully_qualified_name_))
          {
            parameter_overrides_[rule.parameter.get_name()] = rule.parameter.get_parameter_value();
          }
        }
      }
    };
  if (global_args) {
    add_rules(*global_args);
  }
  add_rules(local_args);
  for (const auto & parameter : parameter_overrides) {
    parameter_overrides_[parameter.get_name()] = parameter.get_parameter_value();
  }

  // Nothing has stated a type for these parameters, so they are declared as dynamically typed and
  // may later take a value of another type or be undeclared.
  if (automatically_declare_parameters_from_overrides) {
    rcl_interfaces::msg::ParameterDescriptor descriptor;
    descriptor.dynamic_typing = true;
    for (const auto & [name, value] : parameter_overrides_) {
      if (!has_parameter(name)) {
        // The value already is the override, so looking it up again is skipped.
        declare_parameter(name, value, descriptor, true);
      }
    }
  }
}

NodeParameters::~NodeParameters() = default;

const std::string & NodeParameters::get_fully_qualified_name() const
{
  return fully_qualified_name_;
}

const rclcpp::ParameterValue &
NodeParameters::declare_parameter(
  const std::string & name,
  const rclcpp::ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor,
  bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return declare_parameter_locked(name, default_value, parameter_descriptor, ignore_override);
}

// Declares a parameter by type alone, without a default. Unless an override supplies a value it
// stays uninitialized, and get_parameter() by name throws until it is set.
const rclcpp::ParameterValue &
NodeParameters::declare_parameter(
  const std::string & name,
  rclcpp::ParameterType type,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor,
  bool ignore_override)
{
  if (type == rclcpp::PARAMETER_NOT_SET) {
    throw std::invalid_argument(
            "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  // A fixed type and dynamic typing contradict each other, so the combination is refused rather
  // than one of them being ignored.
  if (parameter_descriptor.dynamic_typing) {
    throw std::invalid_argument(
            "declare_parameter(): cannot declare parameter of specific type and pass descriptor "
            "with `dynamic_typing=true`");
  }
  rcl_interfaces::msg::ParameterDescriptor descriptor = parameter_descriptor;
  // The type argument replaces whatever type the caller's descriptor held, in a copy that leaves
  // the caller's own untouched.
  descriptor.type = static_cast<uint8_t>(type);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return declare_parameter_locked(name, rclcpp::ParameterValue(), descriptor, ignore_override);
}

// Common part of both declare_parameter() forms; the caller must hold the mutex. The entry is
// built aside and inserted last, so an exception on the way leaves the parameter undeclared.
const rclcpp::ParameterValue &
NodeParameters::declare_parameter_locked(
  const std::string & name,
  const rclcpp::ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor,
  bool ignore_override)
{
  // A callback runs on the thread that already holds the recursive mutex, so locking alone would
  // let it back in here. The flag is what keeps it from altering the map or the callback list in
  // mid-change. Other threads wait at the mutex instead.
  if (in_callback_) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
            "cannot set or declare a parameter, or change the callback from within set callback");
  }
  if (name.empty()) {
    throw rclcpp::exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (parameters_.count(name) != 0) {
    throw rclcpp::exceptions::ParameterAlreadyDeclaredException(
            "parameter '" + name + "' has already been declared");
  }

  ParameterInfo info;
  info.descriptor = parameter_descriptor;
  info.descriptor.name = name;
  // A static type comes from the descriptor if it names one, otherwise from the default value.
  // With neither there is nothing to check later values against, so the declaration fails.
  if (!info.descriptor.dynamic_typing) {
    if (info.descriptor.type == rclcpp::PARAMETER_NOT_SET) {
      info.descriptor.type = static_cast<uint8_t>(default_value.get_type());
    }
    if (info.descriptor.type == rclcpp::PARAMETER_NOT_SET) {
      throw rclcpp::exceptions::InvalidParameterTypeException(
              name, "cannot declare a statically typed parameter with an uninitialized value");
    }
  }

  // The override replaces the default before the checks and must therefore fit the type itself. A
  // parameter declared with default 1.0 and overridden with the integer 2 is refused, as integers
  // are not converted to doubles.
  rclcpp::ParameterValue initial = default_value;
  if (!ignore_override) {
    const auto it = parameter_overrides_.find(name);
    if (it != parameter_overrides_.end()) {
      initial = it->second;
    }
  }

  // A statically typed parameter declared by type only stays uninitialized
  // until it is set; anything else must fit the descriptor.
  if (initial.get_type() != rclcpp::PARAMETER_NOT_SET || info.descriptor.dynamic_typing) {
    rcl_interfaces::msg::SetParametersResult result;
    if (!info.descriptor.dynamic_typing && info.descriptor.type != initial.get_type()) {
      result = failure(
        format_type_reason(
          name, rclcpp::to_string(static_cast<rclcpp::ParameterType>(info.descriptor.type)),
          rclcpp::to_string(initial.get_type())));
    } else {
      result = check_range(info.descriptor, initial);
    }
    if (result.successful) {
      // The callbacks see the parameter before it is in the map, so has_parameter() called from
      // one of them still returns false for this name.
      result = call_on_set_callbacks({rclcpp::Parameter(name, initial)});
    }
    if (!result.successful) {
      // The reason text is the only thing that carries the kind of failure this far, so it selects
      // the exception type.
      if (is_type_reason(result.reason)) {
        throw rclcpp::exceptions::InvalidParameterTypeException(name, result.reason);
      }
      throw rclcpp::exceptions::InvalidParameterValueException(
              "parameter '" + name + "' could not be set: " + result.reason);
    }
  }
  // For a dynamically typed parameter the descriptor's type is no limit but a record of the
  // current value's type, which each later set updates.
  if (info.descriptor.dynamic_typing) {
    info.descriptor.type = static_cast<uint8_t>(initial.get_type());
  }
  info.value = initial;
  auto inserted = parameters_.emplace(name, std::move(info));
  // The reference leads to the stored value itself: a later set shows through it, and it must not
  // be used once the parameter has been undeclared.
  return inserted.first->second.value;
}

// Only a declared, writable and dynamically typed parameter can be removed; the other cases throw
// and leave it in place. The callbacks are not asked.
void NodeParameters::undeclare_parameter(const std::string & name)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (in_callback_) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
            "cannot set or declare a parameter, or change the callback from within set callback");
  }
  const auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw rclcpp::exceptions::ParameterNotDeclaredException(
            "cannot undeclare parameter '" + name + "' which has not yet been declared");
  }
  if (it->second.descriptor.read_only) {
    throw rclcpp::exceptions::ParameterImmutableException(
            "cannot undeclare parameter '" + name + "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw rclcpp::exceptions::InvalidParameterTypeException(
            name, "cannot undeclare an statically typed parameter");
  }
  parameters_.erase(it);
}

bool NodeParameters::has_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

// Applies each parameter as its own atomic set, so one refusal does not hold back the others and
// the results stand in input order. The lock is taken anew for each, which lets other threads act
// in between. An undeclared name may throw, and then the parameters before it remain set.
std::vector<rcl_interfaces::msg::SetParametersResult>
NodeParameters::set_parameters(const std::vector<rclcpp::Parameter> & parameters)
{
  std::vector<rcl_interfaces::msg::SetParametersResult> results;
  results.reserve(parameters.size());
  for (const auto & parameter : parameters) {
    results.push_back(set_parameters_atomically({parameter}));
  }
  return results;
}

rcl_interfaces::msg::SetParametersResult
NodeParameters::set_parameters_atomically(const std::vector<rclcpp::Parameter> & parameters)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return set_parameters_atomically_locked(parameters, allow_undeclared_);
}

// The caller must hold the mutex. A refused value comes back as a failed result, whereas an
// undeclared or empty name throws; in either case no parameter has been changed. An empty list
// still runs the callbacks.
rcl_interfaces::msg::SetParametersResult
NodeParameters::set_parameters_atomically_locked(
  const std::vector<rclcpp::Parameter> & parameters, bool allow_undeclared)
{
  if (in_callback_) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
            "cannot set or declare a parameter, or change the callback from within set callback");
  }
  // Check everything first, so that nothing changes when one fails.
  for (const auto & parameter : parameters) {
    const std::string & name = parameter.get_name();
    if (name.empty()) {
      throw rclcpp::exceptions::InvalidParametersException("parameter name must not be empty");
    }
    const auto it = parameters_.find(name);
    if (it == parameters_.end()) {
      if (!allow_undeclared) {
        throw rclcpp::exceptions::ParameterNotDeclaredException(
                "parameter '" + name + "' cannot be set because it was not declared");
      }
      continue;  // declared implicitly, dynamically typed
    }
    const auto & descriptor = it->second.descriptor;
    if (descriptor.read_only) {
      return failure("parameter '" + name + "' cannot be set because it is read-only");
    }
    // The descriptor's type is never "not set" for a statically typed parameter, so an attempt to
    // clear one fails here and does not reach the erase below.
    if (!descriptor.dynamic_typing && descriptor.type != parameter.get_type()) {
      return failure(
        format_type_reason(
          name, rclcpp::to_string(static_cast<rclcpp::ParameterType>(descriptor.type)),
          rclcpp::to_string(parameter.get_type())));
    }
    auto range = check_range(descriptor, parameter.get_parameter_value());
    if (!range.successful) {
      return range;
    }
  }
  // The callbacks receive the whole list at once and can judge values together. Nothing is stored
  // yet, so a callback that reads a parameter gets the old value.
  auto result = call_on_set_callbacks(parameters);
  if (!result.successful) {
    return result;
  }
  for (const auto & parameter : parameters) {
    const std::string & name = parameter.get_name();
    // Looked up again for each entry because an earlier one in the same list may have inserted or
    // erased this name. With duplicates the last one wins.
    auto it = parameters_.find(name);
    if (parameter.get_type() == rclcpp::PARAMETER_NOT_SET) {
      // Setting a dynamically typed parameter to "not set" undeclares it.
      if (it != parameters_.end()) {
        parameters_.erase(it);
      }
      continue;
    }
    // Reached only when undeclared parameters are allowed, since the checking loop throws
    // otherwise. Clearing an unknown name has already been skipped, so it creates no entry.
    if (it == parameters_.end()) {
      ParameterInfo info;
      info.descriptor.name = name;
      info.descriptor.dynamic_typing = true;
      it = parameters_.emplace(name, std::move(info)).first;
    }
    it->second.value = parameter.get_parameter_value();
    // An integer parameter set to a string is described as a string from now on.
    if (it->second.descriptor.dynamic_typing) {
      it->second.descriptor.type = static_cast<uint8_t>(parameter.get_type());
    }
  }
  return success();
}

// Asks the callbacks in list order and stops at the first refusal, whose result is returned. Those
// before it have already run, so a callback must not take its own approval as proof that the
// change happens. With no live callback the result is success.
rcl_interfaces::msg::SetParametersResult
NodeParameters::call_on_set_callbacks(const std::vector<rclcpp::Parameter> & parameters)
{
  // Raises the flag for one callback and lowers it on leaving the scope, also when the callback
  // throws. A flag left up would make later changes throw.
  struct InCallback
  {
    explicit InCallback(bool & flag)
    : flag_(flag) {flag_ = true;}
    ~InCallback() {flag_ = false;}
    bool & flag_;
  };
  auto result = success();
  for (auto it = on_set_callbacks_.begin(); it != on_set_callbacks_.end(); ) {
    // Holding the shared pointer keeps the callback alive during the call even if its owner lets
    // go meanwhile. An expired entry is erased, so dropping the handle is enough to unregister it.
    auto handle = it->lock();
    if (!handle) {
      it = on_set_callbacks_.erase(it);
      continue;
    }
    if (handle->callback) {
      InCallback guard(in_callback_);
      result = handle->callback(parameters);
      if (!result.successful) {
        return result;
      }
    }
    ++it;
  }
  return result;
}

// Returns one entry per name in the order asked, or throws at the first unknown name when
// undeclared ones are not allowed. A parameter declared by type but never set comes back as "not
// set", where get_parameter() would throw.
std::vector<rclcpp::Parameter>
NodeParameters::get_parameters(const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<rclcpp::Parameter> results;
  results.reserve(names.size());
  for (const auto & name : names) {
    const auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.emplace_back(name, it->second.value);
    } else if (allow_undeclared_) {
      results.emplace_back(name, rclcpp::ParameterValue());
    } else {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

// Tells two kinds of missing value apart: a statically typed parameter without a value throws as
// uninitialized, while a dynamically typed one may be "not set" and is returned as such.
rclcpp::Parameter NodeParameters::get_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = parameters_.find(name);
  if (it != parameters_.end()) {
    if (it->second.value.get_type() != rclcpp::PARAMETER_NOT_SET ||
      it->second.descriptor.dynamic_typing)
    {
      return rclcpp::Parameter(name, it->second.value);
    }
    throw rclcpp::exceptions::ParameterUninitializedException(name);
  }
  if (allow_undeclared_) {
    return rclcpp::Parameter(name);
  }
  throw rclcpp::exceptions::ParameterNotDeclaredException(name);
}

// Does not throw for a missing parameter. An undeclared name and one without a value both give
// false, and the output argument keeps what it held.
bool NodeParameters::get_parameter(const std::string & name, rclcpp::Parameter & parameter) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = parameters_.find(name);
  if (it != parameters_.end() && it->second.value.get_type() != rclcpp::PARAMETER_NOT_SET) {
    parameter = rclcpp::Parameter(name, it->second.value);
    return true;
  }
  return false;
}

// Results are keyed by the rest of the name, while each parameter keeps its full name: prefix "a"
// puts "a.b.c" under "b.c". Entries already in the output map stay unless their key is found
// again.
bool NodeParameters::get_parameters_by_prefix(
  const std::string & prefix,
  std::map<std::string, rclcpp::Parameter> & parameters) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The added dot makes "foo" match "foo.x" but neither "foobar.x" nor "foo" itself. An empty
  // prefix gets no dot and so matches each name.
  const std::string prefix_with_dot = prefix.empty() ? prefix : prefix + ".";
  bool found = false;
  for (const auto & [name, info] : parameters_) {
    if (name.compare(0, prefix_with_dot.size(), prefix_with_dot) == 0) {
      parameters[name.substr(prefix_with_dot.size())] = rclcpp::Parameter(name, info.value);
      found = true;
    }
  }
  return found;
}

std::vector<rcl_interfaces::msg::ParameterDescriptor>
NodeParameters::describe_parameters(const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<rcl_interfaces::msg::ParameterDescriptor> results;
  results.reserve(names.size());
  for (const auto & name : names) {
    const auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.push_back(it->second.descriptor);
    } else if (allow_undeclared_) {
      // An allowed but undeclared name is described by an otherwise default descriptor.
      rcl_interfaces::msg::ParameterDescriptor descriptor;
      descriptor.name = name;
      results.push_back(descriptor);
    } else {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

std::vector<uint8_t>
NodeParameters::get_parameter_types(const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> results;
  results.reserve(names.size());
  for (const auto & name : names) {
    const auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      // The type is read from the value and not from the descriptor, so a parameter declared as
      // double but never set reports "not set".
      results.push_back(static_cast<uint8_t>(it->second.value.get_type()));
    } else if (allow_undeclared_) {
      results.push_back(rclcpp::PARAMETER_NOT_SET);
    } else {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

// Lists the names that equal a prefix or lie below it within the depth, together with the direct
// parents of those names. Without prefixes, depth is counted from the start of the name.
rcl_interfaces::msg::ListParametersResult
NodeParameters::list_parameters(const std::vector<std::string> & prefixes, uint64_t depth) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  constexpr uint64_t kRecursive = 0;  // ListParameters DEPTH_RECURSIVE
  // Depth is the number of dots in the remaining name plus one. For prefix "a" and depth 1, "a.b"
  // leaves "b" and is listed; "a.b.c" leaves "b.c" with one dot and is not.
  auto within_depth = [depth](const std::string & rest) {
      return depth == kRecursive ||
             static_cast<uint64_t>(std::count(rest.begin(), rest.end(), '.')) < depth;
    };
  rcl_interfaces::msg::ListParametersResult result;
  for (const auto & entry : parameters_) {
    const std::string & name = entry.first;
    bool listed = prefixes.empty() && within_depth(name);
    for (const auto & prefix : prefixes) {
      if (listed) {
        break;
      }
      // An exact match is listed whatever the depth. A name too deep for one prefix may still be
      // accepted by a later one, so the loop goes on until something lists it.
      if (name == prefix) {
        listed = true;
      } else if (name.compare(0, prefix.size() + 1, prefix + ".") == 0) {
        listed = within_depth(name.substr(prefix.size() + 1));
      }
    }
    if (!listed) {
      continue;
    }
    result.names.push_back(name);
    // Only the direct parent is reported: "a.b.c" adds "a.b" but not "a". A name without a dot
    // adds none, and the search below keeps siblings from adding the same parent twice.
    const auto last_dot = name.find_last_of('.');
    if (last_dot != std::string::npos) {
      const std::string name_prefix = name.substr(0, last_dot);
      if (std::find(result.prefixes.begin(), result.prefixes.end(), name_prefix) ==
        result.prefixes.end())
      {
        result.prefixes.push_back(name_prefix);
      }
    }
  }
  return result;
}

// The list keeps only a weak pointer, so the caller must hold on to the returned handle for as
// long as the callback should run.
OnSetParametersCallbackHandle::SharedPtr
NodeParameters::add_on_set_parameters_callback(OnParametersSetCallbackType callback)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (in_callback_) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
            "cannot set or declare a parameter, or change the callback from within set callback");
  }
  auto handle = std::make_shared<OnSetParametersCallbackHandle>();
  handle->callback = std::move(callback);
  // The newest callback runs first.
  on_set_callbacks_.emplace_front(handle);
  return handle;
}

void NodeParameters::remove_on_set_parameters_callback(
  const OnSetParametersCallbackHandle * const handler)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (in_callback_) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
            "cannot set or declare a parameter, or change the callback from within set callback");
  }
  // Handles are compared by address, so the caller passes the pointer it got on registration.
  // Removing the same one twice throws the second time.
  const auto it = std::find_if(
    on_set_callbacks_.begin(), on_set_callbacks_.end(),
    [handler](const OnSetParametersCallbackHandle::WeakPtr & weak) {
      return weak.lock().get() == handler;
    });
  if (it == on_set_callbacks_.end()) {
    throw std::runtime_error("Callback doesn't exist");
  }
  on_set_callbacks_.erase(it);
}

// Returns the merged overrides, including those whose parameters were not declared. No lock is
// taken; the methods here leave this map alone once the constructor has filled it.
const std::map<std::string, rclcpp::ParameterValue> &
NodeParameters::get_parameter_overrides() const
{
  return parameter_overrides_;
}

}  // namespace node_interfaces
}  // namespace rclcpp
