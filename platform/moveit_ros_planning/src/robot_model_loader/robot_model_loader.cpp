/*
 * Builds a shared RobotModel from URDF and SRDF text that comes either from the options or from
 * node parameters. Both constructors end in configure(), which reads settings through the typed
 * helpers, parses the documents and gathers joint limits and kinematics settings. Each setting it
 * gathers is also appended to a text key. Under a mutex, that key finds a live model in a
 * process-wide cache, or a new model is built and entered there. A std::exception on the way is
 * logged and leaves the model null, so callers test getModel() instead of catching.
 */
#include "moveit/robot_model_loader/robot_model_loader.h"

#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <moveit/utils/robot_model_setup.h>
#include <rcutils/logging_macros.h>
#include <urdf_parser/urdf_parser.h>

namespace robot_model_loader
{
namespace
{
const char* const LOGNAME = "moveit_robot_model_loader";

// A parameter's value: declared ones are read; others come from the overrides.
std::optional<rclcpp::ParameterValue> lookup(const rclcpp::Node::SharedPtr& node, const std::string& name)
{
  // This check must come first, because declaring a parameter twice makes rclcpp throw.
  if (node->has_parameter(name))
    return node->get_parameter(name).get_parameter_value();
  const auto& overrides = node->get_node_parameters_interface()->get_parameter_overrides();
  auto it = overrides.find(name);
  if (it == overrides.end())
    return std::nullopt;
  // Once declared here, the next lookup of the same name takes the first branch.
  return node->declare_parameter(name, it->second);
}

// An absent parameter gives nullopt, while one of the wrong type throws, so a mistyped setting is
// not mistaken for a missing one. Integers are widened: 25 is returned as 25.0.
std::optional<double> number(const rclcpp::Node::SharedPtr& node, const std::string& name)
{
  auto v = lookup(node, name);
  if (!v)
    return std::nullopt;
  if (v->get_type() == rclcpp::ParameterType::PARAMETER_DOUBLE)
    return v->get<double>();
  if (v->get_type() == rclcpp::ParameterType::PARAMETER_INTEGER)
    return static_cast<double>(v->get<int64_t>());
  throw moveit::Exception("Parameter '" + name + "' must be a number");
}

// The result has three states: absent, false and true. There is no conversion, so an integer 1
// throws.
std::optional<bool> flag(const rclcpp::Node::SharedPtr& node, const std::string& name)
{
  auto v = lookup(node, name);
  if (!v)
    return std::nullopt;
  if (v->get_type() != rclcpp::ParameterType::PARAMETER_BOOL)
    throw moveit::Exception("Parameter '" + name + "' must be a bool");
  return v->get<bool>();
}

// A parameter that is set but empty comes back as an empty string, not nullopt; callers that need
// content check for both.
std::optional<std::string> text(const rclcpp::Node::SharedPtr& node, const std::string& name)
{
  auto v = lookup(node, name);
  if (!v)
    return std::nullopt;
  if (v->get_type() != rclcpp::ParameterType::PARAMETER_STRING)
    throw moveit::Exception("Parameter '" + name + "' must be a string");
  return v->get<std::string>();
}

// One model per set of documents, shared while anyone holds it.
std::mutex g_cache_mutex;
// Hold g_cache_mutex while using the returned reference. The weak pointers don't keep a model
// alive: it dies with its last user, and its expired entry is refilled when the same key comes
// back.
std::map<std::string, std::weak_ptr<moveit::core::RobotModel>>& cache()
{
  static std::map<std::string, std::weak_ptr<moveit::core::RobotModel>> c;
  return c;
}
}  // namespace

RobotModelLoader::RobotModelLoader(const rclcpp::Node::SharedPtr& node, const Options& opt) : node_(node)
{
  configure(opt);
}

RobotModelLoader::RobotModelLoader(const rclcpp::Node::SharedPtr& node, const std::string& robot_description,
                                   bool load_kinematics_solvers)
  : node_(node)
{
  Options opt(robot_description);
  opt.load_kinematics_solvers_ = load_kinematics_solvers;
  configure(opt);
}

RobotModelLoader::~RobotModelLoader() = default;

void RobotModelLoader::configure(const Options& opt)
{
  robot_description_ = opt.robot_description_;
  try
  {
    std::string urdf_xml = opt.urdf_string_, srdf_xml = opt.srdf_string_;
    // The URDF string decides the source of both documents. If it is given, the SRDF string is
    // taken with it and no node is needed; if it is empty, both are read from parameters and any
    // SRDF string in the options is replaced.
    if (urdf_xml.empty())
    {
      if (!node_)
        throw moveit::Exception("no node to read '" + robot_description_ + "' from");
      auto u = text(node_, robot_description_);
      if (!u || u->empty())
        throw moveit::Exception("parameter '" + robot_description_ + "' is not set");
      urdf_xml = *u;
      auto s = text(node_, robot_description_ + "_semantic");
      if (!s || s->empty())
        throw moveit::Exception("parameter '" + robot_description_ + "_semantic' is not set");
      srdf_xml = *s;
    }

    urdf_ = urdf::parseURDF(urdf_xml);
    if (!urdf_)
      throw moveit::Exception("the URDF in '" + robot_description_ + "' does not parse");
    srdf_ = std::make_shared<srdf::Model>();
    // The SRDF is read against the URDF, so the URDF has to be parsed first.
    if (!srdf_->initString(*urdf_, srdf_xml))
      throw moveit::Exception(srdf_->getErrorMessage());

    // limits and kinematics for the joints and groups the documents define
    std::map<std::string, moveit::core::JointLimitsSetting> limits;
    std::map<std::string, moveit::core::KinematicsSetting> kinematics;
    std::ostringstream key;
    // 17 significant digits tell any two doubles apart. With the default of 6, 0.1234567 and
    // 0.1234568 would both print as 0.123457 and share a model.
    key.precision(17);
    // The solver flag is part of the key, so a loader that wants no solvers doesn't receive a
    // model that has them.
    key << urdf_xml << '\0' << srdf_xml << '\0' << opt.load_kinematics_solvers_;
    if (node_)
    {
      const std::string jl = robot_description_ + "_planning.joint_limits.";
      // joints_ is a map sorted by name, so equal settings are appended to the key in the same
      // order every time.
      for (const auto& entry : urdf_->joints_)
      {
        // A plain reference: the lambda below captures it (C++17 lambdas cannot capture bindings).
        const std::string& name = entry.first;
        moveit::core::JointLimitsSetting s;
        bool any = false;
        // Reads one has/value pair. The value is looked up only when the flag is true, and is then
        // required. A false flag still counts as given, which keeps "explicitly no limit" distinct
        // from "nothing said".
        auto read_pair = [&](const char* has, const char* value, bool& given, bool& has_flag, double& out) {
          if (auto h = flag(node_, jl + name + "." + has))
          {
            given = any = true;
            has_flag = *h;
            if (*h)
            {
              auto v = number(node_, jl + name + "." + value);
              // NaN fails every comparison, so the negated >= rejects it along with negative
              // numbers; isfinite rejects infinity. Zero passes.
              if (!v || !(*v >= 0.0) || !std::isfinite(*v))
                throw moveit::Exception("parameter '" + jl + name + "." + value + "' must be a finite number >= 0");
              out = *v;
            }
          }
        };
        read_pair("has_velocity_limits", "max_velocity", s.velocity_given, s.has_velocity_limits, s.max_velocity);
        read_pair("has_acceleration_limits", "max_acceleration", s.acceleration_given, s.has_acceleration_limits,
                  s.max_acceleration);
        read_pair("has_jerk_limits", "max_jerk", s.jerk_given, s.has_jerk_limits, s.max_jerk);
        if (auto h = flag(node_, jl + name + ".has_position_limits"))
        {
          s.position_given = any = true;
          s.has_position_limits = *h;
          if (*h)
          {
            auto lo = number(node_, jl + name + ".min_position");
            auto hi = number(node_, jl + name + ".max_position");
            // Equal ends are accepted, as with 0.5 and 0.5. The negated comparison also rejects
            // NaN at either end.
            if (!lo || !hi || !(*lo <= *hi))
              throw moveit::Exception("parameters '" + jl + name + ".min/max_position' must be ordered numbers");
            s.min_position = *lo;
            s.max_position = *hi;
          }
        }
        // A joint without any setting gets no entry in the limits and adds nothing to the key.
        if (any)
        {
          limits[name] = s;
          key << '\0' << name << s.velocity_given << s.has_velocity_limits << s.max_velocity << s.acceleration_given
              << s.has_acceleration_limits << s.max_acceleration << s.jerk_given << s.has_jerk_limits << s.max_jerk
              << s.position_given << s.has_position_limits << s.min_position << s.max_position;
        }
      }
      if (opt.load_kinematics_solvers_)
      {
        const std::string kp = robot_description_ + "_kinematics.";
        for (const auto& group : srdf_->getGroups())
        {
          // The solver name switches a group on: without it, the group's other kinematics
          // parameters are not read.
          auto solver = text(node_, kp + group.name_ + ".kinematics_solver");
          if (!solver)
            continue;
          moveit::core::KinematicsSetting k;
          k.kinematics_solver = *solver;
          if (auto v = number(node_, kp + group.name_ + ".kinematics_solver_search_resolution"))
            k.kinematics_solver_search_resolution = *v;
          if (auto v = number(node_, kp + group.name_ + ".kinematics_solver_timeout"))
            k.kinematics_solver_timeout = *v;
          if (auto v = number(node_, kp + group.name_ + ".kinematics_solver_attempts"))
            k.kinematics_solver_attempts = static_cast<int>(*v);
          // Checked after the optional override, so a default left in place has to pass too.
          if (!(k.kinematics_solver_timeout > 0.0) || !std::isfinite(k.kinematics_solver_timeout))
            throw moveit::Exception("parameter '" + kp + group.name_ + ".kinematics_solver_timeout' must be > 0");
          kinematics[group.name_] = k;
          key << '\0' << group.name_ << k.kinematics_solver << ' ' << k.kinematics_solver_search_resolution << ' '
              << k.kinematics_solver_timeout << ' ' << k.kinematics_solver_attempts;
        }
      }
    }

    // Held through the build, so two loaders with the same key cannot both build: the second waits
    // and then finds the first one's model.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // A new key inserts an empty weak pointer, which locks to null just like an expired one. If
    // the build throws, the entry stays empty and a later loader tries again.
    auto& entry = cache()[key.str()];
    model_ = entry.lock();
    // On a hit, urdf_ and srdf_ are still this loader's own parsed copies, while the model refers
    // to those it was built from.
    if (model_)
      return;
    auto model = std::make_shared<moveit::core::RobotModel>(urdf_, srdf_);
    moveit::core::applyJointLimits(*model, limits);
    // A false result is only logged: the model is kept and cached without the solvers that failed.
    // An exception would instead discard it.
    if (!kinematics.empty() && !moveit::core::loadKinematicsSolvers(*model, kinematics, node_))
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Some kinematics solvers of '%s' could not be loaded",
                              robot_description_.c_str());
    model_ = model;
    // Entered last, so other loaders see the model only with its limits and solvers applied.
    entry = model_;
  }
  catch (const std::exception& e)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Robot model '%s' not loaded: %s", robot_description_.c_str(), e.what());
    model_.reset();
  }
}
}  // namespace robot_model_loader
