/*
 * Builds a RobotModel from URDF and SRDF text, then layers optional YAML settings on top: joint
 * limits and a kinematics solver per group. Each YAML document is first parsed into plain setting
 * structs and checked, and a second step applies them, so a value that fails its check throws
 * before that document has changed the model. loadRobotModel runs the stages in order, and the
 * file-based loader only reads its inputs and hands the text on. An Exception raised while
 * settings are parsed or applied leaves loadRobotModel as a ConstructException.
 */
#include "moveit/utils/robot_model_setup.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <rcutils/logging_macros.h>
#include <urdf_parser/urdf_parser.h>
#include <yaml-cpp/yaml.h>

#include "moveit/kinematics_base/kinematics_solver_registry.h"

namespace moveit
{
namespace core
{
namespace
{
const char* const LOGNAME = "moveit_robot_model.setup";

YAML::Node parseYaml(const std::string& text, const char* what)
{
  try
  {
    return YAML::Load(text);
  }
  catch (const YAML::Exception& e)
  {
    throw Exception(std::string(what) + " does not parse: " + e.what());
  }
}

// An absent key ends in the same exception as a badly typed one, because yaml-cpp also throws when
// an undefined node is converted. Callers therefore test only the optional keys beforehand.
template <typename T>
T read(const YAML::Node& node, const std::string& where, const std::string& key)
{
  try
  {
    return node[key].as<T>();
  }
  catch (const YAML::Exception&)
  {
    throw Exception(where + ": '" + key + "' has the wrong type");
  }
}

double readLimit(const YAML::Node& node, const std::string& where, const std::string& key)
{
  const double v = read<double>(node, where, key);
  // YAML can spell infinity and not-a-number, and NaN would pass a plain v < 0.0 test, so
  // finiteness is checked as well. Zero is accepted.
  if (!std::isfinite(v) || v < 0.0)
    throw Exception(where + ": '" + key + "' must be a finite, non-negative number");
  return v;
}

std::string readFile(const std::string& path, const char* what)
{
  std::ifstream f(path);
  if (!f)
    throw ConstructException(std::string("Cannot read the ") + what + " file '" + path + "'");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

std::map<std::string, JointLimitsSetting> parseJointLimits(const std::string& yaml_text)
{
  std::map<std::string, JointLimitsSetting> result;
  YAML::Node root = parseYaml(yaml_text, "The joint limits document");
  if (root["robot_description_planning"])
    root = root["robot_description_planning"];
  const YAML::Node limits = root["joint_limits"];
  // An absent 'joint_limits' key means no overrides, while a key written without a value is a
  // defined null node and is rejected by the map test below.
  if (!limits)
    return result;
  if (!limits.IsMap())
    throw Exception("Joint limits: 'joint_limits' must map joint names to limits");
  for (const auto& entry : limits)
  {
    const std::string joint = entry.first.as<std::string>();
    const YAML::Node& n = entry.second;
    const std::string where = "Joint limits of '" + joint + "'";
    if (!n.IsMap())
      throw Exception(where + ": expected a map");
    JointLimitsSetting s;
    // Three cases matter for each kind of limit: an absent has_ key leaves the model's own bound
    // alone, false lifts the bound, and true replaces it with numbers that must then be present.
    // The _given flags carry the first distinction to applyJointLimits.
    if (n["has_position_limits"])
    {
      s.position_given = true;
      s.has_position_limits = read<bool>(n, where, "has_position_limits");
      if (s.has_position_limits)
      {
        s.min_position = read<double>(n, where, "min_position");
        s.max_position = read<double>(n, where, "max_position");
        // Equal bounds pass, so 0.5 and 0.5 pin the joint, while 1.0 and 0.5 throw.
        if (!std::isfinite(s.min_position) || !std::isfinite(s.max_position) || s.min_position > s.max_position)
          throw Exception(where + ": 'min_position'/'max_position' must be finite and ordered");
      }
    }
    if (n["has_velocity_limits"])
    {
      s.velocity_given = true;
      s.has_velocity_limits = read<bool>(n, where, "has_velocity_limits");
      if (s.has_velocity_limits)
        s.max_velocity = readLimit(n, where, "max_velocity");
    }
    if (n["has_acceleration_limits"])
    {
      s.acceleration_given = true;
      s.has_acceleration_limits = read<bool>(n, where, "has_acceleration_limits");
      if (s.has_acceleration_limits)
        s.max_acceleration = readLimit(n, where, "max_acceleration");
    }
    if (n["has_jerk_limits"])
    {
      s.jerk_given = true;
      s.has_jerk_limits = read<bool>(n, where, "has_jerk_limits");
      if (s.has_jerk_limits)
        s.max_jerk = readLimit(n, where, "max_jerk");
    }
    result[joint] = s;
  }
  return result;
}

std::map<std::string, KinematicsSetting> parseKinematicsSettings(const std::string& yaml_text)
{
  std::map<std::string, KinematicsSetting> result;
  YAML::Node root = parseYaml(yaml_text, "The kinematics document");
  if (root["robot_description_kinematics"])
    root = root["robot_description_kinematics"];
  // Unlike a null 'joint_limits', an empty document or a wrapper key with no value counts as no
  // settings here.
  if (!root || root.IsNull())
    return result;
  if (!root.IsMap())
    throw Exception("Kinematics settings: expected a map of group names");
  for (const auto& entry : root)
  {
    const std::string group = entry.first.as<std::string>();
    const YAML::Node& n = entry.second;
    const std::string where = "Kinematics settings of group '" + group + "'";
    if (!n.IsMap() || !n["kinematics_solver"])
      throw Exception(where + ": 'kinematics_solver' is missing");
    KinematicsSetting s;
    s.kinematics_solver = read<std::string>(n, where, "kinematics_solver");
    if (n["kinematics_solver_search_resolution"])
      s.kinematics_solver_search_resolution = readLimit(n, where, "kinematics_solver_search_resolution");
    if (n["kinematics_solver_timeout"])
      s.kinematics_solver_timeout = readLimit(n, where, "kinematics_solver_timeout");
    if (n["kinematics_solver_attempts"])
    {
      s.kinematics_solver_attempts = read<int>(n, where, "kinematics_solver_attempts");
      // The count is later cast to unsigned, where a negative value would turn into a huge number
      // of attempts.
      if (s.kinematics_solver_attempts < 1)
        throw Exception(where + ": 'kinematics_solver_attempts' must be at least 1");
    }
    result[group] = s;
  }
  return result;
}

// Names are checked as the loop goes, so an unknown joint throws after earlier entries have been
// applied. loadRobotModel then gives up the half-changed model instead of returning it.
void applyJointLimits(RobotModel& model, const std::map<std::string, JointLimitsSetting>& limits)
{
  for (const auto& [name, s] : limits)
  {
    if (!model.hasJointModel(name))
      throw Exception("Joint limits name joint '" + name + "', which model '" + model.getName() + "' lacks");
    JointModel* joint = model.getJointModel(name);
    // A setting holds one range, so fixed joints with no variable and joints with several, such as
    // planar or floating ones, are passed over without an error.
    if (joint->getVariableCount() != 1)
      continue;
    // Editing a copy of the current bounds keeps the values of every kind of limit the settings
    // leave out.
    VariableBounds b = joint->getVariableBounds()[0];
    if (s.position_given)
    {
      b.position_bounded_ = s.has_position_limits;
      if (s.has_position_limits)
      {
        b.min_position_ = s.min_position;
        b.max_position_ = s.max_position;
      }
    }
    if (s.velocity_given)
    {
      b.velocity_bounded_ = s.has_velocity_limits;
      // One magnitude becomes a symmetric range: a max_velocity of 1.5 gives -1.5 to 1.5.
      // Acceleration and jerk are mirrored the same way.
      b.min_velocity_ = -s.max_velocity;
      b.max_velocity_ = s.max_velocity;
    }
    if (s.acceleration_given)
    {
      b.acceleration_bounded_ = s.has_acceleration_limits;
      b.min_acceleration_ = -s.max_acceleration;
      b.max_acceleration_ = s.max_acceleration;
    }
    if (s.jerk_given)
    {
      b.jerk_bounded_ = s.has_jerk_limits;
      b.min_jerk_ = -s.max_jerk;
      b.max_jerk_ = s.max_jerk;
    }
    joint->setVariableBounds(joint->getName(), b);
  }
}

// A group that fails is skipped and the rest are still configured, so false means that at least
// one group failed, not that none was set up.
bool loadKinematicsSolvers(RobotModel& model, const std::map<std::string, KinematicsSetting>& settings,
                           const std::shared_ptr<rclcpp::Node>& node)
{
  bool all = true;
  for (const auto& [group_name, s] : settings)
  {
    JointModelGroup* jmg = model.getJointModelGroup(group_name);
    if (!jmg)
    {
      all = false;
      continue;
    }
    // This trial instance only proves that the name is known and is dropped at once. The allocator
    // below creates a solver by the same name and dereferences it directly, so this test has to
    // come first.
    if (!kinematics::createKinematicsSolver(s.kinematics_solver))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': unknown kinematics solver '%s'", group_name.c_str(),
                              s.kinematics_solver.c_str());
      all = false;
      continue;
    }
    // The tip: the single end-effector parent link, else the chain's last link.
    const LinkModel* tip = jmg->getOnlyOneEndEffectorTip();
    const JointModel* root = jmg->getCommonRoot();
    if (!tip || !root)
    {
      all = false;
      continue;
    }
    // The solver's base is the link from which the group's common root joint hangs. A root joint
    // without a parent link starts the whole model, so the model frame takes its place.
    const std::string base =
        root->getParentLinkModel() ? root->getParentLinkModel()->getName() : model.getModelFrame();
    const std::string tip_name = tip->getName();
    const KinematicsSetting setting = s;
    // The group keeps this allocator beyond the current loop pass, so it captures copies of the
    // setting and the names, not references to loop variables. A null result reports that
    // initialization failed.
    jmg->setSolverAllocators([node, setting, base, tip_name](const JointModelGroup* g) -> kinematics::KinematicsBasePtr {
      kinematics::KinematicsBasePtr solver = kinematics::createKinematicsSolver(setting.kinematics_solver);
      if (!solver->initialize(node, g->getParentModel(), g->getName(), base, { tip_name },
                              setting.kinematics_solver_search_resolution))
        return nullptr;
      solver->setAttempts(static_cast<unsigned int>(setting.kinematics_solver_attempts));
      return solver;
    });
    // Asking for an instance now exposes a solver that cannot initialize during loading, not at
    // the first IK request.
    if (!jmg->getSolverInstance())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s': kinematics solver '%s' could not be initialized",
                              group_name.c_str(), s.kinematics_solver.c_str());
      all = false;
      continue;
    }
    jmg->setDefaultIKTimeout(s.kinematics_solver_timeout);
  }
  return all;
}

RobotModelPtr loadRobotModel(const std::string& urdf_xml, const std::string& srdf_xml,
                             const std::string& joint_limits_yaml, const std::string& kinematics_yaml)
{
  urdf::ModelInterfaceSharedPtr urdf = urdf::parseURDF(urdf_xml);
  if (!urdf)
    throw ConstructException("The URDF does not parse");
  auto srdf = std::make_shared<srdf::Model>();
  if (!srdf->initString(*urdf, srdf_xml))
    throw ConstructException(srdf->getErrorMessage());
  auto model = std::make_shared<RobotModel>(urdf, srdf);
  try
  {
    // Limits go in before the solvers, so a solver initialized in the next step meets the model
    // with its final joint bounds.
    if (!joint_limits_yaml.empty())
      applyJointLimits(*model, parseJointLimits(joint_limits_yaml));
    if (!kinematics_yaml.empty() && !loadKinematicsSolvers(*model, parseKinematicsSettings(kinematics_yaml)))
      throw ConstructException("Some kinematics solvers could not be loaded (see the log)");
  }
  catch (const ConstructException&)
  {
    throw;
  }
  catch (const Exception& e)
  {
    // Converting the general Exception lets callers handle one type for settings that do not fit
    // the model. The clause above passes a ConstructException on unchanged.
    throw ConstructException(e.what());
  }
  return model;
}

RobotModelPtr loadRobotModelFromFiles(const std::string& urdf_path, const std::string& srdf_path,
                                      const std::string& joint_limits_path, const std::string& kinematics_path)
{
  // An empty limits or kinematics path skips that file, whereas the URDF and SRDF are read in
  // every case.
  return loadRobotModel(readFile(urdf_path, "URDF"), readFile(srdf_path, "SRDF"),
                        joint_limits_path.empty() ? "" : readFile(joint_limits_path, "joint limits"),
                        kinematics_path.empty() ? "" : readFile(kinematics_path, "kinematics"));
}
}  // namespace core
}  // namespace moveit
