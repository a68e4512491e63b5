#include "srdfdom/model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include <console_bridge/console.h>

namespace srdf
{
namespace
{
// Thrown inside the parser only; init* turns it into false plus a message.
struct ParseError
{
  std::string message;
};

[[noreturn]] void fail_at(const tinyxml2::XMLElement* el, const std::string& what)
{
  std::ostringstream s;
  s << "SRDF <" << (el ? el->Name() : "?") << ">";
  if (el && el->GetLineNum() > 0)
    s << " (line " << el->GetLineNum() << ")";
  s << ": " << what;
  throw ParseError{ s.str() };
}

std::string required(const tinyxml2::XMLElement* el, const char* attribute)
{
  const char* v = el->Attribute(attribute);
  if (!v || !*v)
    fail_at(el, std::string("missing attribute '") + attribute + "'");
  return v;
}

std::string quoted(const std::string& s)
{
  return "'" + s + "'";
}

class Parser
{
public:
  Parser(const urdf::ModelInterface& urdf) : urdf_(urdf)
  {
  }

  void requireLink(const tinyxml2::XMLElement* el, const std::string& link, const char* role) const
  {
    if (!urdf_.getLink(link))
      fail_at(el, std::string(role) + " " + quoted(link) + " is not a link of robot " + quoted(urdf_.getName()));
  }

  // Joints of groups and group states may also be virtual joints.
  void requireJoint(const tinyxml2::XMLElement* el, const std::string& joint,
                    const std::vector<Model::VirtualJoint>& virtual_joints) const
  {
    if (urdf_.getJoint(joint))
      return;
    for (const auto& vj : virtual_joints)
      if (vj.name_ == joint)
        return;
    fail_at(el, "joint " + quoted(joint) + " is not a joint of robot " + quoted(urdf_.getName()));
  }

  const urdf::ModelInterface& urdf_;
};

// Number of values a joint of the URDF (or a virtual joint) takes in a group state.
std::size_t variableCount(const urdf::ModelInterface& urdf, const std::vector<Model::VirtualJoint>& vjs,
                          const std::string& joint)
{
  if (auto j = urdf.getJoint(joint))
  {
    switch (j->type)
    {
      case urdf::Joint::FIXED:
        return 0;
      case urdf::Joint::PLANAR:
        return 3;
      case urdf::Joint::FLOATING:
        return 7;
      default:
        return 1;
    }
  }
  for (const auto& vj : vjs)
    if (vj.name_ == joint)
      return vj.type_ == "fixed" ? 0 : vj.type_ == "planar" ? 3 : 7;
  return 0;
}

std::vector<double> parseValues(const tinyxml2::XMLElement* el, const std::string& text)
{
  std::vector<double> values;
  const char* p = text.c_str();
  while (true)
  {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
      ++p;
    if (!*p)
      break;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(v))
      fail_at(el, "value " + quoted(text) + " is not a list of finite numbers");
    values.push_back(v);
    p = end;
  }
  if (values.empty())
    fail_at(el, "empty value");
  return values;
}
}  // namespace

void Model::clear()
{
  name_.clear();
  groups_.clear();
  group_states_.clear();
  virtual_joints_.clear();
  end_effectors_.clear();
  link_sphere_approximations_.clear();
  disabled_collisions_.clear();
  enabled_collisions_.clear();
  no_default_collision_links_.clear();
  passive_joints_.clear();
  error_.clear();
}

bool Model::fail(const std::string& message)
{
  clear();
  error_ = message;
  CONSOLE_BRIDGE_logError("%s", message.c_str());
  return false;
}

bool Model::initXml(const urdf::ModelInterface& urdf_model, tinyxml2::XMLElement* robot_xml)
{
  clear();
  if (!robot_xml || std::string(robot_xml->Name()) != "robot")
    return fail("SRDF: the root element must be <robot>");
  try
  {
    Parser parser(urdf_model);
    name_ = required(robot_xml, "name");
    if (name_ != urdf_model.getName())
      CONSOLE_BRIDGE_logWarn("SRDF robot name '%s' differs from the URDF's '%s'", name_.c_str(),
                             urdf_model.getName().c_str());

    // Virtual joints first: groups and states may name them.
    for (auto* el = robot_xml->FirstChildElement("virtual_joint"); el; el = el->NextSiblingElement("virtual_joint"))
    {
      VirtualJoint vj;
      vj.name_ = required(el, "name");
      vj.type_ = required(el, "type");
      vj.parent_frame_ = required(el, "parent_frame");
      vj.child_link_ = required(el, "child_link");
      if (vj.type_ != "fixed" && vj.type_ != "planar" && vj.type_ != "floating")
        fail_at(el, "virtual joint " + quoted(vj.name_) + " has type " + quoted(vj.type_) +
                        " (expected fixed, planar or floating)");
      parser.requireLink(el, vj.child_link_, "child link");
      if (urdf_model.getJoint(vj.name_))
        fail_at(el, "virtual joint " + quoted(vj.name_) + " has the name of a URDF joint");
      virtual_joints_.push_back(vj);
    }

    std::set<std::string> group_names;
    for (auto* el = robot_xml->FirstChildElement("group"); el; el = el->NextSiblingElement("group"))
    {
      Group g;
      g.name_ = required(el, "name");
      if (!group_names.insert(g.name_).second)
        fail_at(el, "group " + quoted(g.name_) + " is defined twice");
      for (auto* m = el->FirstChildElement(); m; m = m->NextSiblingElement())
      {
        const std::string kind = m->Name();
        if (kind == "joint")
        {
          g.joints_.push_back(required(m, "name"));
          parser.requireJoint(m, g.joints_.back(), virtual_joints_);
        }
        else if (kind == "link")
        {
          g.links_.push_back(required(m, "name"));
          parser.requireLink(m, g.links_.back(), "link");
        }
        else if (kind == "chain")
        {
          const std::string base = required(m, "base_link");
          const std::string tip = required(m, "tip_link");
          parser.requireLink(m, base, "chain base link");
          parser.requireLink(m, tip, "chain tip link");
          g.chains_.emplace_back(base, tip);
        }
        else if (kind == "group")
          g.subgroups_.push_back(required(m, "name"));
        else
          fail_at(m, "unknown member of group " + quoted(g.name_));
      }
      if (g.joints_.empty() && g.links_.empty() && g.chains_.empty() && g.subgroups_.empty())
        fail_at(el, "group " + quoted(g.name_) + " is empty");
      groups_.push_back(g);
    }
    // Subgroups may be defined after the group that uses them.
    for (const auto& g : groups_)
      for (const auto& s : g.subgroups_)
        if (!group_names.count(s))
          throw ParseError{ "SRDF <group> " + quoted(g.name_) + ": subgroup " + quoted(s) + " is not defined" };
    // A group that contains itself, directly or not, has no members.
    for (const auto& g : groups_)
    {
      std::vector<std::string> todo = g.subgroups_;
      std::set<std::string> seen;
      while (!todo.empty())
      {
        const std::string s = todo.back();
        todo.pop_back();
        if (s == g.name_)
          throw ParseError{ "SRDF <group> " + quoted(g.name_) + " contains itself through its subgroups" };
        if (!seen.insert(s).second)
          continue;
        for (const auto& h : groups_)
          if (h.name_ == s)
            todo.insert(todo.end(), h.subgroups_.begin(), h.subgroups_.end());
      }
    }

    for (auto* el = robot_xml->FirstChildElement("group_state"); el; el = el->NextSiblingElement("group_state"))
    {
      GroupState gs;
      gs.name_ = required(el, "name");
      gs.group_ = required(el, "group");
      if (!group_names.count(gs.group_))
        fail_at(el, "group state " + quoted(gs.name_) + " names unknown group " + quoted(gs.group_));
      for (auto* j = el->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint"))
      {
        const std::string joint = required(j, "name");
        parser.requireJoint(j, joint, virtual_joints_);
        std::vector<double> values = parseValues(j, required(j, "value"));
        const std::size_t expected = variableCount(urdf_model, virtual_joints_, joint);
        if (values.size() != expected)
          fail_at(j, "joint " + quoted(joint) + " of group state " + quoted(gs.name_) + " takes " +
                         std::to_string(expected) + " value(s), got " + std::to_string(values.size()));
        gs.joint_values_[joint] = std::move(values);
      }
      group_states_.push_back(gs);
    }

    for (auto* el = robot_xml->FirstChildElement("end_effector"); el; el = el->NextSiblingElement("end_effector"))
    {
      EndEffector ee;
      ee.name_ = required(el, "name");
      ee.component_group_ = required(el, "group");
      ee.parent_link_ = required(el, "parent_link");
      if (const char* pg = el->Attribute("parent_group"))
        ee.parent_group_ = pg;
      if (!group_names.count(ee.component_group_))
        fail_at(el, "end effector " + quoted(ee.name_) + " names unknown group " + quoted(ee.component_group_));
      if (!ee.parent_group_.empty() && !group_names.count(ee.parent_group_))
        fail_at(el, "end effector " + quoted(ee.name_) + " names unknown parent group " + quoted(ee.parent_group_));
      parser.requireLink(el, ee.parent_link_, "parent link");
      end_effectors_.push_back(ee);
    }

    for (auto* el = robot_xml->FirstChildElement("passive_joint"); el; el = el->NextSiblingElement("passive_joint"))
    {
      PassiveJoint pj;
      pj.name_ = required(el, "name");
      parser.requireJoint(el, pj.name_, virtual_joints_);
      passive_joints_.push_back(pj);
    }

    auto pairs = [&](const char* tag, std::vector<CollisionPair>& out) {
      for (auto* el = robot_xml->FirstChildElement(tag); el; el = el->NextSiblingElement(tag))
      {
        CollisionPair p;
        p.link1_ = required(el, "link1");
        p.link2_ = required(el, "link2");
        if (const char* r = el->Attribute("reason"))
          p.reason_ = r;
        parser.requireLink(el, p.link1_, "link1");
        parser.requireLink(el, p.link2_, "link2");
        out.push_back(p);
      }
    };
    pairs("disable_collisions", disabled_collisions_);
    pairs("enable_collisions", enabled_collisions_);
    for (auto* el = robot_xml->FirstChildElement("disable_default_collisions"); el;
         el = el->NextSiblingElement("disable_default_collisions"))
    {
      no_default_collision_links_.push_back(required(el, "link"));
      parser.requireLink(el, no_default_collision_links_.back(), "link");
    }
    // <link_sphere_approximation> is deliberately not read.
  }
  catch (const ParseError& e)
  {
    return fail(e.message);
  }
  return true;
}

bool Model::initXml(const urdf::ModelInterface& urdf_model, tinyxml2::XMLDocument* xml)
{
  if (!xml)
    return fail("SRDF: no document");
  return initXml(urdf_model, xml->FirstChildElement("robot"));
}

bool Model::initString(const urdf::ModelInterface& urdf_model, const std::string& xmlstring)
{
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xmlstring.c_str(), xmlstring.size()) != tinyxml2::XML_SUCCESS)
  {
    std::ostringstream s;
    s << "SRDF does not parse: " << (doc.ErrorStr() ? doc.ErrorStr() : "XML error");
    return fail(s.str());
  }
  return initXml(urdf_model, &doc);
}

bool Model::initFile(const urdf::ModelInterface& urdf_model, const std::string& filename)
{
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(filename.c_str()) != tinyxml2::XML_SUCCESS)
    return fail("SRDF file '" + filename + "' cannot be read or does not parse: " +
                (doc.ErrorStr() ? doc.ErrorStr() : "XML error"));
  return initXml(urdf_model, &doc);
}
}  // namespace srdf
