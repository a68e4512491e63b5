/*
 * Checks node, namespace and topic names against the ROS naming rules and turns relative topic
 * names into absolute ones. Each validator stops at the first broken rule and returns its message
 * with the index of the offending character, or an empty result when the name is fine. A topic
 * name as the user writes it is meant for validate_topic_name first, then expand_topic_name, and
 * the outcome for validate_full_topic_name, because expansion relies on balanced braces.
 */
#include "names.hpp"

#include <cctype>
#include <string>

namespace rclcpp
{
namespace names
{

namespace
{

bool is_alnum(char c)
{
  // The cast matters: passing a negative char, as in non-ASCII text, to the ctype functions is
  // undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c)
{
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

constexpr size_t kNodeNameMaxLength = 255;
constexpr size_t kNamespaceMaxLength = 244;

}  // namespace

Invalid validate_node_name(const std::string & name)
{
  if (name.empty()) {
    return {"node name must not be empty", 0};
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_alnum(name[i]) && name[i] != '_') {
      return {"node name must not contain characters other than alphanumerics or '_'", i};
    }
  }
  // Reading the first character is fine because the empty name was turned away above.
  if (is_digit(name[0])) {
    return {"node name must not start with a number", 0};
  }
  if (name.size() > kNodeNameMaxLength) {
    // Points at the last character within the limit: index 254 for a name of 256 characters.
    return {"node name should not exceed 255 characters", kNodeNameMaxLength - 1};
  }
  return {};
}

Invalid validate_namespace(const std::string & ns)
{
  if (ns.empty()) {
    return {"namespace must not be empty", 0};
  }
  if (ns[0] != '/') {
    return {"namespace must be absolute, it must lead with a '/'", 0};
  }
  // The size test lets the root namespace "/" through, whose only character is also its last.
  if (ns.size() > 1 && ns.back() == '/') {
    return {"namespace must not end with a '/', unless only a '/'", ns.size() - 1};
  }
  for (size_t i = 0; i < ns.size(); ++i) {
    char c = ns[i];
    if (!is_alnum(c) && c != '_' && c != '/') {
      return {"namespace must not contain characters other than alphanumerics, '_', or '/'", i};
    }
    // The index given is that of the second slash. The trailing slash check above does not catch a
    // double slash in the middle, such as "/a//b".
    if (c == '/' && i + 1 < ns.size() && ns[i + 1] == '/') {
      return {"namespace must not contain repeated '/'", i + 1};
    }
    if (c == '/' && i + 1 < ns.size() && is_digit(ns[i + 1])) {
      return {"namespace must not have a token that starts with a number", i + 1};
    }
  }
  if (ns.size() > kNamespaceMaxLength) {
    return {"namespace should not exceed 244 characters", kNamespaceMaxLength - 1};
  }
  return {};
}

// Accepts the form a user writes: relative names, a leading '~' and substitutions in braces.
// Whether a substitution is known is decided later by expand_topic_name.
Invalid validate_topic_name(const std::string & name)
{
  if (name.empty()) {
    return {"topic name must not be empty", 0};
  }
  if (name.back() == '/') {
    return {"topic name must not end with a forward slash", name.size() - 1};
  }
  if (is_digit(name[0])) {
    return {"topic name must not start with a numeric character", 0};
  }
  bool in_braces = false;
  size_t brace_start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '{') {
      if (in_braces) {
        return {"topic name must not contain nested curly braces", i};
      }
      in_braces = true;
      // Remembered so that a brace left open is reported where it starts, not at the end of the
      // name.
      brace_start = i;
      continue;
    }
    if (c == '}') {
      if (!in_braces) {
        return {"topic name must not contain an unmatched curly brace", i};
      }
      in_braces = false;
      continue;
    }
    if (c == '~') {
      if (i != 0) {
        return {"topic name must not contain a '~' except as the first character", i};
      }
      // Allows "~" alone and "~/a" but rejects "~a".
      if (name.size() > 1 && name[1] != '/') {
        return {"a '~' in a topic name must be followed by a '/'", 1};
      }
      continue;
    }
    if (!is_alnum(c) && c != '_' && c != '/') {
      return {
        "topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'",
        i};
    }
    if (c == '/' && i + 1 < name.size() && name[i + 1] == '/') {
      return {"topic name must not contain repeated forward slashes", i + 1};
    }
    if (c == '/' && i + 1 < name.size() && is_digit(name[i + 1])) {
      return {"topic name must not have a token that starts with a number", i + 1};
    }
  }
  if (in_braces) {
    return {"topic name must not contain an unmatched curly brace", brace_start};
  }
  return {};
}

// Stricter than validate_topic_name: the name must be absolute, and '~' and braces are no longer
// allowed.
Invalid validate_full_topic_name(const std::string & name)
{
  if (name.empty()) {
    return {"topic name must not be empty", 0};
  }
  if (name[0] != '/') {
    return {"topic name must be absolute, it must lead with a '/'", 0};
  }
  if (name.size() > 1 && name.back() == '/') {
    return {"topic name must not end with a forward slash", name.size() - 1};
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!is_alnum(c) && c != '_' && c != '/') {
      return {"topic name must not contain characters other than alphanumerics, '_', or '/'", i};
    }
    if (c == '/' && i + 1 < name.size() && name[i + 1] == '/') {
      return {"topic name must not contain repeated forward slashes", i + 1};
    }
    if (c == '/' && i + 1 < name.size() && is_digit(name[i + 1])) {
      return {"topic name must not have a token that starts with a number", i + 1};
    }
  }
  return {};
}

// Adds only what is missing at the front: an empty namespace becomes "/", and "a" becomes "/a".
// Other mistakes are left for validate_namespace.
std::string normalize_namespace(const std::string & ns)
{
  if (ns.empty()) {
    return "/";
  }
  if (ns[0] != '/') {
    return "/" + ns;
  }
  return ns;
}

std::string fully_qualified_name(const std::string & node_namespace, const std::string & node_name)
{
  // The root namespace already ends in a slash; joining it the usual way would give "//node".
  if (node_namespace == "/") {
    return "/" + node_name;
  }
  return node_namespace + "/" + node_name;
}

// Resolves '~', then the substitutions, then a relative name. For node "n" in "/x", "~/a" becomes
// "/x/n/a", "{node}/a" becomes "/x/n/a" and "a" becomes "/x/a". Throws Invalid for an unknown
// substitution.
std::string expand_topic_name(
  const std::string & name, const std::string & node_name, const std::string & node_namespace)
{
  const std::string fqn = fully_qualified_name(node_namespace, node_name);
  std::string expanded;
  if (name == "~") {
    expanded = fqn;
  } else if (name.rfind("~/", 0) == 0) {
    // Drops only the '~' and keeps its slash as the separator.
    expanded = fqn + name.substr(1);
  } else {
    expanded = name;
  }
  // Substitutions.
  std::string out;
  for (size_t i = 0; i < expanded.size(); ++i) {
    if (expanded[i] != '{') {
      out += expanded[i];
      continue;
    }
    // Needs a closing brace to exist, which validate_topic_name guarantees for names it accepts.
    size_t close = expanded.find('}', i);
    std::string key = expanded.substr(i + 1, close - i - 1);
    if (key == "node") {
      out += node_name;
    } else if (key == "ns" || key == "namespace") {
      // The root namespace becomes nothing, so "{ns}/a" gives "/a" instead of "//a".
      out += node_namespace == "/" ? "" : node_namespace;
    } else {
      // The index refers to the text after '~' was expanded, so it can differ from the position in
      // the name passed in.
      throw Invalid{"unknown substitution: {" + key + "}", i};
    }
    // Continues after the closing brace, so substituted text is not scanned for further braces.
    i = close;
  }
  // Must come after the substitutions, since "{ns}/a" turns out to be absolute only once it is
  // replaced.
  if (!out.empty() && out[0] != '/') {
    out = (node_namespace == "/" ? "/" : node_namespace + "/") + out;
  }
  // A "{ns}" substituted at the start of a relative name of the root namespace.
  while (out.rfind("//", 0) == 0) {
    // In namespace "/x", "/{ns}/a" first gives "//x/a" and loses one slash here. Only the front is
    // cleaned; a double slash further in remains for validate_full_topic_name to reject.
    out.erase(0, 1);
  }
  return out;
}

}  // namespace names
}  // namespace rclcpp
