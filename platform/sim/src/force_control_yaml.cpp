#include "zek_sim/force_control_yaml.hpp"

#include <cmath>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace zek_sim
{
namespace
{
struct Invalid : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// yaml-cpp reads "nan"/"inf" as strings that do not convert, and ".nan" as NaN:
// either way such a value is refused, since no controller can act on it.
double number(const YAML::Node& node, const std::string& where)
{
  if (!node || !node.IsScalar())
    throw Invalid(where + " is missing or not a number");
  double v = 0.0;
  if (!YAML::convert<double>::decode(node, v) || !std::isfinite(v))
    throw Invalid(where + " is not a finite number: '" + node.Scalar() + "'");
  return v;
}

int integer(const YAML::Node& node, const std::string& where)
{
  if (!node || !node.IsScalar())
    throw Invalid(where + " is missing or not an integer");
  int v = 0;
  if (!YAML::convert<int>::decode(node, v))
    throw Invalid(where + " is not an integer: '" + node.Scalar() + "'");
  return v;
}

bool boolean(const YAML::Node& node, const std::string& where)
{
  if (!node || !node.IsScalar() || (node.Scalar() != "true" && node.Scalar() != "false"))
    throw Invalid(where + " must be true or false");
  return node.Scalar() == "true";
}

std::vector<double> list(const YAML::Node& node, const std::string& where, size_t exact = 0)
{
  if (!node || !node.IsSequence())
    throw Invalid(where + " is missing or not a list");
  if (exact && node.size() != exact)
    throw Invalid(where + " must have " + std::to_string(exact) + " entries, has " + std::to_string(node.size()));
  std::vector<double> out;
  for (size_t i = 0; i < node.size(); ++i)
    out.push_back(number(node[i], where + "[" + std::to_string(i) + "]"));
  return out;
}
}  // namespace

FrameIdKind parseForceControlFrameId(const std::string& frame_id, size_t point_count, ForceControlProgram& program,
                                     std::string& error)
{
  program = ForceControlProgram();
  error.clear();
  const bool mentions = frame_id.find("force_paras") != std::string::npos ||
                        frame_id.find("pose_info") != std::string::npos;
  if (frame_id.empty() || !mentions)
    return FrameIdKind::POSITION_ONLY;
  try
  {
    if (frame_id.find('\r') != std::string::npos || frame_id.find('\t') != std::string::npos)
      throw Invalid("force program contains carriage returns or tabs");
    YAML::Node root;
    try
    {
      root = YAML::Load(frame_id);
    }
    catch (const YAML::Exception& e)
    {
      throw Invalid(std::string("force program is not valid YAML: ") + e.what());
    }
    if (!root.IsMap())
      throw Invalid("force program is not a mapping");
    const YAML::Node paras = root["force_paras"];
    if (!paras || !paras.IsMap())
      throw Invalid("force_paras is missing or not a mapping");
    program.force_type = integer(paras["force_type"], "force_paras.force_type");
    program.control_mode = integer(paras["control_mode"], "force_paras.control_mode");
    if (!root["pose_info"])
      throw Invalid("pose_info is missing");
    const YAML::Node info = root["pose_info"];
    if (!info.IsNull() && !info.IsSequence())
      throw Invalid("pose_info is not a list");
    const size_t items = info.IsNull() ? 0 : info.size();
    if (items != point_count)
      throw Invalid("pose_info has " + std::to_string(items) + " items for " + std::to_string(point_count) +
                    " trajectory points");
    for (size_t i = 0; i < items; ++i)
    {
      const std::string at = "pose_info[" + std::to_string(i) + "].";
      const YAML::Node item = info[i];
      if (!item.IsMap())
        throw Invalid(at.substr(0, at.size() - 1) + " is not a mapping");
      ForcePoint p;
      p.force_flag = boolean(item["force_flag"], at + "force_flag");
      p.force_vector = list(item["force_vector"], at + "force_vector", 3);
      p.mass = list(item["mass"], at + "mass");
      p.damping = list(item["damping"], at + "damping");
      p.stiffness = list(item["stiffness"], at + "stiffness", 2);
      const YAML::Node ramp = item["ramp_climb_paras"];
      if (!ramp || !ramp.IsMap())
        throw Invalid(at + "ramp_climb_paras is missing or not a mapping");
      p.ramp_climb_flag = boolean(ramp["ramp_climb_flag"], at + "ramp_climb_paras.ramp_climb_flag");
      p.ramp_climb_threshold = number(ramp["ramp_climb_threshold"], at + "ramp_climb_paras.ramp_climb_threshold");
      p.climb_factor = number(ramp["climb_factor"], at + "ramp_climb_paras.climb_factor");
      program.points.push_back(std::move(p));
    }
  }
  catch (const Invalid& e)
  {
    program = ForceControlProgram();
    error = e.what();
    return FrameIdKind::INVALID;
  }
  return FrameIdKind::FORCE;
}
}  // namespace zek_sim
