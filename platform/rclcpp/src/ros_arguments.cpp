/*
 * Turns the "--ros-args" sections of a command line into a RosArguments value and later applies
 * its rules to node names, topic names, loggers and parameters. parse_ros_arguments walks the
 * arguments once and hands each flag's value to a parser for parameters, remaps or log levels;
 * YAML supplies the types of parameter values, both inline and from files. Parsing also validates
 * and normalizes remaps, and the functions that apply them depend on that, for example on
 * non-empty names. Malformed values are reported through throw_invalid, while unknown flags are
 * gathered and reported together at the end.
 */
#include "rclcpp/detail/ros_arguments.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "rcutils/logging.h"
#include "rclcpp/exceptions/exceptions.hpp"
#include "rclcpp/logger.hpp"

namespace rclcpp
{
namespace detail
{

namespace
{

constexpr int32_t kInvalidRosArgs = 1001;  // RCL_RET_INVALID_ROS_ARGS

// Being [[noreturn]], it lets a function such as parse_param_rule end in a handler that calls it,
// with no return statement after it.
[[noreturn]] void throw_invalid(const std::string & message)
{
  throw rclcpp::exceptions::RCLInvalidROSArgsError(
    rclcpp::exceptions::RCLErrorBase(kInvalidRosArgs, message), "failed to parse arguments: ");
}

bool ends_with(const std::string & s, const std::string & suffix)
{
  // The length test must come first: with a suffix longer than s, the unsigned subtraction would
  // wrap to a huge position and compare would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string & s, const std::string & prefix)
{
  // compare clips the range to the length of s, so a string shorter than the prefix simply
  // compares unequal.
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string to_lower(std::string s)
{
  for (char & c : s) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes, hence the cast to unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// ---------------------------------------------------------------------------
// YAML typing of parameter values, as rcl's parameter parser does it: quoted
// scalars are strings; plain scalars are bools (YAML 1.1 words), integers,
// doubles, or else strings; sequences must hold scalars of one type.

enum class ScalarKind { Bool, Integer, Double, String };

// s keeps the scalar's text whatever the kind; b, i and d have meaning only when kind selects
// them. The default kind is String, so text that no parser accepts needs no further handling.
struct TypedScalar
{
  ScalarKind kind = ScalarKind::String;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  std::string s;
};

// Matches listed spellings exactly, so "True" is a bool but "tRUE" stays a string. An unquoted "y"
// or "no" also becomes a bool; quoting keeps it a string.
std::optional<bool> parse_yaml_bool(const std::string & v)
{
  static const char * const trues[] = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char * const falses[] = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char * t : trues) {
    if (v == t) {
      return true;
    }
  }
  for (const char * f : falses) {
    if (v == f) {
      return false;
    }
  }
  return std::nullopt;
}

// Accepts decimal digits with an optional sign. Leading zeros do not mean octal ("010" gives 10),
// and "0x10" is refused at the 'x'.
std::optional<int64_t> parse_yaml_int(const std::string & v)
{
  if (v.empty()) {
    return std::nullopt;
  }
  size_t pos = 0;
  if (v[0] == '+' || v[0] == '-') {
    pos = 1;
  }
  // A lone "+" or "-" has no digits after the sign.
  if (pos >= v.size()) {
    return std::nullopt;
  }
  for (size_t k = pos; k < v.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(v[k]))) {
      return std::nullopt;
    }
  }
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  char * end = nullptr;
  const long long value = std::strtoll(v.c_str(), &end, 10);
  if (errno == ERANGE || end != v.c_str() + v.size()) {
    // Out-of-range integers are not an error here: type_scalar goes on to the double parser, so
    // 9223372036854775808 becomes a double of about 9.22e18.
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

std::optional<double> parse_yaml_double(const std::string & v)
{
  if (v.empty()) {
    return std::nullopt;
  }
  const std::string lower = to_lower(v);
  if (lower == ".inf" || lower == "+.inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (lower == "-.inf") {
    return -std::numeric_limits<double>::infinity();
  }
  if (lower == ".nan") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // strtod would also take hex floats and "inf"/"nan" words; YAML has neither.
  for (char c : v) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
      c == '+' || c == '-'))
    {
      return std::nullopt;
    }
  }
  errno = 0;
  char * end = nullptr;
  const double value = std::strtod(v.c_str(), &end);
  // The character filter lets through malformed mixtures such as "1.2.3" or "-". strtod stops
  // early on these, and the unread rest sends them back as strings.
  if (end != v.c_str() + v.size()) {
    return std::nullopt;
  }
  return value;
}

// The order of the attempts matters: "5" is also valid input for the double parser, so integers
// must be tried first. "5.0" fails the integer parser at the dot and becomes a double.
TypedScalar type_scalar(const YAML::Node & node)
{
  TypedScalar out;
  out.s = node.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", which is what keeps "5" in quotes a string.
  if (node.Tag() == "!") {  // quoted
    return out;
  }
  if (auto b = parse_yaml_bool(out.s)) {
    out.kind = ScalarKind::Bool;
    out.b = *b;
  } else if (auto i = parse_yaml_int(out.s)) {
    out.kind = ScalarKind::Integer;
    out.i = *i;
  } else if (auto d = parse_yaml_double(out.s)) {
    out.kind = ScalarKind::Double;
    out.d = *d;
  }
  return out;
}

const char * kind_name(ScalarKind kind)
{
  switch (kind) {
    case ScalarKind::Bool: return "bool";
    case ScalarKind::Integer: return "integer";
    case ScalarKind::Double: return "double";
    case ScalarKind::String: return "string";
  }
  return "unknown";
}

// The value of a scalar or sequence node; `what` names the parameter in errors.
rclcpp::ParameterValue yaml_to_parameter_value(const YAML::Node & node, const std::string & what)
{
  if (node.IsScalar()) {
    const TypedScalar t = type_scalar(node);
    switch (t.kind) {
      case ScalarKind::Bool: return rclcpp::ParameterValue(t.b);
      case ScalarKind::Integer: return rclcpp::ParameterValue(t.i);
      case ScalarKind::Double: return rclcpp::ParameterValue(t.d);
      case ScalarKind::String: return rclcpp::ParameterValue(t.s);
    }
  }
  if (node.IsSequence()) {
    if (node.size() == 0) {
      // The element type is taken from the first item, so an empty list offers nothing to choose a
      // vector type by. Throwing here also guarantees that items.front() exists below.
      throw std::runtime_error(what + ": an empty sequence has no type");
    }
    std::vector<TypedScalar> items;
    for (const auto & item : node) {
      if (!item.IsScalar()) {
        throw std::runtime_error(what + ": sequences may hold only scalars of one type");
      }
      items.push_back(type_scalar(item));
      // Kinds are compared with the first item and are not widened: [1, 2.0] fails, reporting
      // 'double' in a sequence of 'integer', while [1.0, 2.0] is accepted.
      if (items.back().kind != items.front().kind) {
        throw std::runtime_error(
                what + ": sequence should be of same type, value type '" +
                kind_name(items.back().kind) + "' does not belong to a sequence of '" +
                kind_name(items.front().kind) + "'");
      }
    }
    switch (items.front().kind) {
      case ScalarKind::Bool: {
          std::vector<bool> v;
          for (const auto & t : items) {v.push_back(t.b);}
          return rclcpp::ParameterValue(v);
        }
      case ScalarKind::Integer: {
          std::vector<int64_t> v;
          for (const auto & t : items) {v.push_back(t.i);}
          return rclcpp::ParameterValue(v);
        }
      case ScalarKind::Double: {
          std::vector<double> v;
          for (const auto & t : items) {v.push_back(t.d);}
          return rclcpp::ParameterValue(v);
        }
      case ScalarKind::String: {
          std::vector<std::string> v;
          for (const auto & t : items) {v.push_back(t.s);}
          return rclcpp::ParameterValue(v);
        }
    }
  }
  if (node.IsNull()) {
    throw std::runtime_error(what + ": no value");
  }
  throw std::runtime_error(what + ": a map is not a parameter value");
}

// "-p" values: YAML typed, but text that is not a scalar or a sequence in YAML
// (say an URDF document) is kept as the string it is, and plain multi-line
// strings keep their line breaks.
rclcpp::ParameterValue command_line_value(const std::string & text, const std::string & what)
{
  // An empty value, as in "name:=", is an empty string here; handed to YAML it would load as null
  // and be refused.
  if (text.empty()) {
    return rclcpp::ParameterValue(std::string());
  }
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception &) {
    // Text that YAML cannot parse is accepted as a string, so a syntax slip in a value such as
    // "[1, 2" gives a string parameter and no error.
    return rclcpp::ParameterValue(text);
  }
  if (node.IsScalar()) {
    rclcpp::ParameterValue value = yaml_to_parameter_value(node, what);
    if (value.get_type() == rclcpp::PARAMETER_STRING && node.Tag() != "!") {
      // YAML folds the line breaks of a plain scalar into spaces, so "a\nb" would read as "a b".
      // The raw text is returned instead; quoted strings keep the result of YAML's unquoting.
      return rclcpp::ParameterValue(text);
    }
    return value;
  }
  if (node.IsSequence()) {
    return yaml_to_parameter_value(node, what);
  }
  if (node.IsNull()) {
    throw std::runtime_error(what + ": no value");
  }
  // What remains is a map: text such as "a: 1" is kept as a string instead of being expanded into
  // nested parameters.
  return rclcpp::ParameterValue(text);
}

// ---------------------------------------------------------------------------
// Parameter files.

std::string join_node_path(const std::vector<std::string> & keys)
{
  std::string path;
  for (const auto & key : keys) {
    std::string k = key;
    while (!k.empty() && k.back() == '/') {
      k.pop_back();
    }
    if (k.empty()) {
      continue;
    }
    if (k.front() != '/') {
      k = "/" + k;
    }
    path += k;
  }
  return path.empty() ? "/" : path;
}

// Nested maps become dotted names: {a: {b: 1, c: 2}} yields "a.b" and "a.c", both with the same
// node_pattern. An empty map adds no rule, and a key without a value makes yaml_to_parameter_value
// throw.
void flatten_parameters(
  const YAML::Node & map, const std::string & prefix, const std::string & node_pattern,
  std::vector<ParameterOverrideRule> & out)
{
  for (const auto & entry : map) {
    const std::string key = entry.first.as<std::string>();
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (entry.second.IsMap()) {
      flatten_parameters(entry.second, name, node_pattern, out);
    } else {
      out.push_back({node_pattern,
          rclcpp::Parameter(name, yaml_to_parameter_value(entry.second, "parameter '" + name + "'"))});
    }
  }
}

// Descends through namespace and node keys until it meets "ros__parameters". keys is the path from
// the root to the current map, so the push before the recursion and the pop after it must stay
// paired, or sibling nodes would inherit each other's names.
void collect_nodes(
  const YAML::Node & map, std::vector<std::string> & keys, std::vector<ParameterOverrideRule> & out)
{
  for (const auto & entry : map) {
    const std::string key = entry.first.as<std::string>();
    if (key == "ros__parameters") {
      if (keys.empty()) {
        throw std::runtime_error("'ros__parameters' needs a node name above it");
      }
      if (entry.second.IsNull()) {
        // A "ros__parameters" key with nothing under it is allowed and contributes no rules.
        continue;
      }
      if (!entry.second.IsMap()) {
        throw std::runtime_error("'ros__parameters' of '" + join_node_path(keys) + "' is not a map");
      }
      flatten_parameters(entry.second, "", join_node_path(keys), out);
      continue;
    }
    // Outside "ros__parameters" only maps may appear, so a node name with an empty body is refused
    // here too.
    if (!entry.second.IsMap()) {
      throw std::runtime_error(
              "'" + key + "' holds a value outside 'ros__parameters' (under '" +
              join_node_path(keys) + "')");
    }
    keys.push_back(key);
    collect_nodes(entry.second, keys, out);
    keys.pop_back();
  }
}

std::vector<ParameterOverrideRule> load_params_file(const std::string & path)
{
  std::vector<ParameterOverrideRule> rules;
  try {
    const YAML::Node root = YAML::LoadFile(path);
    if (root.IsNull()) {
      // An empty file loads as a null node and counts as having no rules.
      return rules;
    }
    if (!root.IsMap()) {
      throw std::runtime_error("the top level is not a map of node names");
    }
    std::vector<std::string> keys;
    collect_nodes(root, keys, rules);
  } catch (const YAML::BadFile &) {
    throw_invalid("Couldn't parse params file: '--params-file " + path + "'. Error: cannot read file");
  } catch (const YAML::Exception & e) {
    throw_invalid(
      "Couldn't parse params file: '--params-file " + path + "'. Error: " + e.what());
  } catch (const std::runtime_error & e) {
    throw_invalid(
      "Couldn't parse params file: '--params-file " + path + "'. Error: " + e.what());
  }
  return rules;
}

// ---------------------------------------------------------------------------

bool valid_name_token(const std::string & token)
{
  if (token.empty() || std::isdigit(static_cast<unsigned char>(token[0]))) {
    return false;
  }
  for (char c : token) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

bool valid_parameter_name(const std::string & name)
{
  if (name.empty() || name.front() == '.' || name.back() == '.') {
    return false;
  }
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/')) {
      return false;
    }
  }
  return true;
}

// Splits at the first ":=", so the value may itself contain ":=". For "talker:rate:=10" the left
// side is "talker:rate", which splits at its first colon into node "talker" and parameter "rate",
// with the integer 10 as value. Without a node part the pattern stays empty, which
// node_pattern_matches takes as matching every node.
ParameterOverrideRule parse_param_rule(const std::string & flag, const std::string & arg)
{
  const auto assign = arg.find(":=");
  if (assign == std::string::npos) {
    throw_invalid(
      "Couldn't parse parameter override rule: '" + flag + " " + arg +
      "'. Expected format: '[node:]name:=value'");
  }
  std::string lhs = arg.substr(0, assign);
  const std::string value_text = arg.substr(assign + 2);
  std::string node;
  const auto colon = lhs.find(':');
  if (colon != std::string::npos) {
    node = lhs.substr(0, colon);
    lhs = lhs.substr(colon + 1);
    if (node.empty()) {
      throw_invalid("Couldn't parse parameter override rule: '" + flag + " " + arg + "': empty node name");
    }
  }
  if (!valid_parameter_name(lhs)) {
    throw_invalid(
      "Couldn't parse parameter override rule: '" + flag + " " + arg + "': invalid parameter name '" +
      lhs + "'");
  }
  try {
    return {node, rclcpp::Parameter(lhs, command_line_value(value_text, "parameter '" + lhs + "'"))};
  } catch (const std::runtime_error & e) {
    throw_invalid("Couldn't parse parameter override rule: '" + flag + " " + arg + "': " + e.what());
  }
}

// Produces a rule whose from and to are non-empty, so that later code may call front() on them
// without a test. An empty remap.node means that the rule applies to any node.
Remap parse_remap_rule(const std::string & flag, const std::string & arg)
{
  const std::string text = flag + " " + arg;
  const auto assign = arg.find(":=");
  if (assign == std::string::npos) {
    throw_invalid("Couldn't parse remap rule: '" + text + "'. Expected format: '[node:]from:=to'");
  }
  std::string lhs = arg.substr(0, assign);
  Remap remap;
  remap.to = arg.substr(assign + 2);
  // A type prefix (rostopic:// or rosservice://) may follow the node name.
  std::string scheme;
  auto scheme_pos = lhs.find("://");
  std::string head = lhs;
  std::string tail;
  if (scheme_pos != std::string::npos) {
    // head is "[node:]rostopic", tail the name.
    tail = lhs.substr(scheme_pos + 3);
    head = lhs.substr(0, scheme_pos);
    const auto colon = head.find(':');
    if (colon != std::string::npos) {
      remap.node = head.substr(0, colon);
      scheme = head.substr(colon + 1);
    } else {
      scheme = head;
    }
    if (scheme != "rostopic" && scheme != "rosservice") {
      throw_invalid("Couldn't parse remap rule: '" + text + "': unknown type '" + scheme + "'");
    }
    remap.from = tail;
  } else {
    const auto colon = lhs.find(':');
    if (colon != std::string::npos) {
      remap.node = lhs.substr(0, colon);
      remap.from = lhs.substr(colon + 1);
    } else {
      remap.from = lhs;
    }
  }
  // The last condition catches a colon with nothing before it, as in ":a:=b", which would
  // otherwise pass for a rule without a node.
  if (remap.from.empty() || remap.to.empty() ||
    (lhs.find(':') != std::string::npos && remap.node.empty() && scheme_pos == std::string::npos))
  {
    throw_invalid("Couldn't parse remap rule: '" + text + "'. Expected format: '[node:]from:=to'");
  }
  if (!remap.node.empty() && !valid_name_token(remap.node)) {
    throw_invalid("Couldn't parse remap rule: '" + text + "': invalid node name '" + remap.node + "'");
  }
  if (remap.from == "__node" || remap.from == "__name") {
    // Both spellings are stored as "__node", the one form that apply_node_remaps looks for.
    remap.from = "__node";
    if (!valid_name_token(remap.to)) {
      throw_invalid("Couldn't parse remap rule: '" + text + "': invalid node name '" + remap.to + "'");
    }
  } else if (remap.from == "__ns") {
    // Brings the namespace to the form that name resolution expects, with a leading slash and no
    // trailing one: "a/b/" becomes "/a/b". The root stays "/" because trimming stops at one
    // character.
    std::string ns = remap.to;
    if (ns.front() != '/') {
      ns = "/" + ns;
    }
    while (ns.size() > 1 && ns.back() == '/') {
      ns.pop_back();
    }
    if (ns != "/") {
      size_t start = 1;
      while (start <= ns.size()) {
        const auto end = ns.find('/', start);
        // Checks the segments between slashes one by one. A doubled slash, as in "/a//b", produces
        // an empty segment, which valid_name_token rejects.
        const std::string token = ns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!valid_name_token(token)) {
          throw_invalid("Couldn't parse remap rule: '" + text + "': invalid namespace '" + remap.to + "'");
        }
        if (end == std::string::npos) {
          break;
        }
        start = end + 1;
      }
    }
    remap.to = ns;
  } else if (starts_with(remap.from, "__")) {
    // Refusing other names with the "__" prefix means that a misspelled special rule is reported
    // here and not silently skipped later by remap_name.
    throw_invalid("Couldn't parse remap rule: '" + text + "': unknown special name '" + remap.from + "'");
  }
  return remap;
}

std::optional<int> parse_severity(const std::string & text)
{
  const std::string lower = to_lower(text);
  if (lower == "debug") {return RCUTILS_LOG_SEVERITY_DEBUG;}
  if (lower == "info") {return RCUTILS_LOG_SEVERITY_INFO;}
  if (lower == "warn" || lower == "warning") {return RCUTILS_LOG_SEVERITY_WARN;}
  if (lower == "error") {return RCUTILS_LOG_SEVERITY_ERROR;}
  if (lower == "fatal") {return RCUTILS_LOG_SEVERITY_FATAL;}
  if (lower == "unset") {return RCUTILS_LOG_SEVERITY_UNSET;}
  return std::nullopt;
}

// A bare level sets the default for all loggers, while "name:=level" sets one logger. Repeating
// either replaces the earlier value.
void parse_log_level(const std::string & arg, RosArguments & out)
{
  const auto assign = arg.find(":=");
  if (assign == std::string::npos) {
    const auto level = parse_severity(arg);
    if (!level) {
      throw_invalid(
        "Argument following --log-level is not a valid log level: '--log-level " + arg + "'");
    }
    out.default_log_level = *level;
    return;
  }
  const std::string name = arg.substr(0, assign);
  const auto level = parse_severity(arg.substr(assign + 2));
  if (name.empty() || !level) {
    throw_invalid(
      "Argument following --log-level is not a valid log level: '--log-level " + arg + "'");
  }
  out.logger_levels[name] = *level;
}

// Tokens of "/a/b/c": {"a", "b", "c"}.
std::vector<std::string> split_path(const std::string & path)
{
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > start) {
      tokens.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return tokens;
}

// Matches the pattern from token p against the name from token n. "*" stands for exactly one token
// and "**" for any number, including none; wildcards inside a token, as in "talk*", are compared
// literally. {"**", "talker"} against {"a", "talker"} fails with "**" taking no tokens, then
// succeeds when it takes "a".
bool match_tokens(
  const std::vector<std::string> & pattern, size_t p,
  const std::vector<std::string> & name, size_t n)
{
  if (p == pattern.size()) {
    return n == name.size();
  }
  if (pattern[p] == "**") {
    // k runs up to and including name.size(), so that a final "**" can take everything that is
    // left.
    for (size_t k = n; k <= name.size(); ++k) {
      if (match_tokens(pattern, p + 1, name, k)) {
        return true;
      }
    }
    return false;
  }
  if (n == name.size()) {
    return false;
  }
  if (pattern[p] != "*" && pattern[p] != name[n]) {
    return false;
  }
  return match_tokens(pattern, p + 1, name, n + 1);
}

// Expands a name as seen from a node. With namespace "/ns" and node "/ns/talker", "chatter" gives
// "/ns/chatter", "~/out" gives "/ns/talker/out", "~" gives "/ns/talker", and "/x" is returned
// unchanged.
std::string resolve_against(const std::string & name, const std::string & ns, const std::string & node_fqn)
{
  if (name.empty()) {
    return name;
  }
  if (name.front() == '/') {
    return name;
  }
  if (name.front() == '~') {
    std::string rest = name.substr(1);
    if (!rest.empty() && rest.front() == '/') {
      rest = rest.substr(1);
    }
    return rest.empty() ? node_fqn : node_fqn + "/" + rest;
  }
  return (ns == "/" || ns.empty()) ? "/" + name : ns + "/" + name;
}

// Compares with the bare node name, without its namespace.
bool remap_applies(const Remap & remap, const std::string & node_name)
{
  return remap.node.empty() || remap.node == node_name;
}

}  // namespace

// Arguments before "--ros-args" or after a closing "--" are ignored. Parameter files are read
// during the walk, so their rules and those of "-p" end up in out.parameters in command-line
// order.
RosArguments parse_ros_arguments(const std::vector<std::string> & args)
{
  RosArguments out;
  std::vector<std::string> unknown;
  bool in_ros_args = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string & arg = args[i];
    if (!in_ros_args) {
      if (arg == "--ros-args") {
        in_ros_args = true;
      }
      continue;
    }
    if (arg == "--") {
      in_ros_args = false;
      continue;
    }
    if (arg == "--ros-args") {
      continue;
    }
    const bool has_next = i + 1 < args.size();
    // Consumes the value after a flag by advancing the loop index. has_next was computed for this
    // position, so a branch may call it once at most. arg still refers to the flag afterwards,
    // which keeps the error messages correct.
    auto next = [&](const char * what) -> const std::string & {
        if (!has_next) {
          throw_invalid(
            "Couldn't parse trailing " + arg + " flag. No " + std::string(what) + " provided.");
        }
        return args[++i];
      };
    if (arg == "-p" || arg == "--param") {
      const std::string flag = arg;
      out.parameters.push_back(parse_param_rule(flag, next("parameter assignment")));
    } else if (arg == "--params-file") {
      const std::string & path = next("file path");
      out.params_files.push_back(path);
      auto rules = load_params_file(path);
      out.parameters.insert(out.parameters.end(), rules.begin(), rules.end());
    } else if (arg == "-r" || arg == "--remap") {
      const std::string flag = arg;
      out.remaps.push_back(parse_remap_rule(flag, next("remap rule")));
    } else if (arg == "--log-level") {
      parse_log_level(next("log level"), out);
    } else if (arg == "--enable-rosout-logs") {
      out.enable_rosout = true;
    } else if (arg == "--disable-rosout-logs") {
      out.enable_rosout = false;
    } else if (arg == "--enable-stdout-logs" || arg == "--disable-stdout-logs" ||
      arg == "--enable-external-lib-logs" || arg == "--disable-external-lib-logs")
    {
      // Accepted; logging goes through rcutils' output handler either way.
    } else if (arg == "-e" || arg == "--enclave") {
      const std::string & enclave = next("enclave");
      if (enclave.empty() || enclave.front() != '/') {
        throw_invalid("Couldn't parse enclave name: '" + arg + " " + enclave + "'");
      }
    } else if (arg == "--log-config-file") {
      (void)next("file path");
    } else {
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    // Thrown after the loop so that one error lists all unknown flags. A malformed value of a
    // known flag throws earlier and takes precedence.
    throw rclcpp::exceptions::UnknownROSArgsError(std::move(unknown));
  }
  return out;
}

// Keeps what parse_ros_arguments skips: {"prog", "--ros-args", "-r", "a:=b", "--", "x"} becomes
// {"prog", "x"}. A "--" outside such a section is left for the application.
std::vector<std::string> remove_ros_arguments(const std::vector<std::string> & args)
{
  std::vector<std::string> out;
  bool in_ros_args = false;
  for (const auto & arg : args) {
    if (in_ros_args) {
      if (arg == "--") {
        in_ros_args = false;
      }
      continue;
    }
    if (arg == "--ros-args") {
      in_ros_args = true;
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

void apply_node_remaps(const RosArguments & args, std::string & node_name, std::string & node_namespace)
{
  // node_name may change inside the loop, yet rules address the node by its old name. With
  // "talker:__node:=a" followed by "talker:__ns:=/b", comparing with the new name would skip the
  // second rule.
  const std::string original_name = node_name;
  // The first applicable rule wins, separately for the name and for the namespace.
  bool name_done = false;
  bool ns_done = false;
  for (const auto & remap : args.remaps) {
    if (!remap_applies(remap, original_name)) {
      continue;
    }
    if (remap.from == "__node" && !name_done) {
      node_name = remap.to;
      name_done = true;
    } else if (remap.from == "__ns" && !ns_done) {
      node_namespace = remap.to;
      ns_done = true;
    }
  }
}

// Remaps without knowing the node's namespace, so a relative rule is matched against the end of
// the full name. The first match is final; its result is not remapped again.
std::string remap_name(
  const RosArguments & args, const std::string & node_name,
  const std::string & fully_qualified_name)
{
  for (const auto & remap : args.remaps) {
    if (!remap_applies(remap, node_name) || starts_with(remap.from, "__")) {
      continue;
    }
    if (remap.from.front() == '/') {
      if (remap.from == fully_qualified_name) {
        // A relative target replaces the last segment of the name: "/ns/chatter" with target
        // "news" becomes "/ns/news".
        return remap.to.front() == '/' ? remap.to :
               fully_qualified_name.substr(0, fully_qualified_name.rfind('/') + 1) + remap.to;
      }
      continue;
    }
    if (remap.from.front() == '~') {
      continue;  // needs the node's namespace
    }
    // The added slash makes the match start at a segment boundary, so "chatter" matches
    // "/ns/chatter" but not "/ns/mychatter".
    const std::string tail = "/" + remap.from;
    if (ends_with(fully_qualified_name, tail)) {
      const std::string base = fully_qualified_name.substr(0, fully_qualified_name.size() - tail.size());
      return remap.to.front() == '/' ? remap.to : base + "/" + remap.to;
    }
  }
  return fully_qualified_name;
}

// With the namespace known, both sides of a rule can be resolved in full, "~" included. For node
// "talker" in "/ns", the rule "~/out:=log" maps "/ns/talker/out" to "/ns/log".
std::string remap_name(
  const RosArguments & args, const std::string & node_name,
  const std::string & node_namespace, const std::string & fully_qualified_name)
{
  const std::string node_fqn =
    (node_namespace.empty() || node_namespace == "/") ? "/" + node_name :
    node_namespace + "/" + node_name;
  for (const auto & remap : args.remaps) {
    if (!remap_applies(remap, node_name) || starts_with(remap.from, "__")) {
      continue;
    }
    if (resolve_against(remap.from, node_namespace, node_fqn) == fully_qualified_name) {
      return resolve_against(remap.to, node_namespace, node_fqn);
    }
  }
  return fully_qualified_name;
}

// Logging is initialized before any level is set. A failure on one logger throws at once, leaving
// the levels set before it in force.
void apply_log_levels(const RosArguments & args)
{
  ensure_logging_initialized();
  if (args.default_log_level) {
    set_default_logger_level(*args.default_log_level);
  }
  for (const auto & [name, level] : args.logger_levels) {
    if (set_logger_level(name.c_str(), level) != RCUTILS_RET_OK) {
      // The text is copied into a string before rcutils_reset_error clears the error state it came
      // from.
      const std::string error = rcutils_get_error_string().str;
      rcutils_reset_error();
      throw_invalid("failed to set the level of logger '" + name + "': " + error);
    }
  }
}

bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn)
{
  if (pattern.empty() || pattern == "/**") {
    return true;
  }
  const std::string absolute = pattern.front() == '/' ? pattern : "/" + pattern;
  return match_tokens(split_path(absolute), 0, split_path(node_fqn), 0);
}

}  // namespace detail
}  // namespace rclcpp
