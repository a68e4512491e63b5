/*
 * Keeps one process-wide map from solver names to factories behind a mutex, with the numeric
 * solver entered when the map is first built, so that solvers can be created and listed by name.
 */
#include "moveit/kinematics_base/kinematics_solver_registry.h"

#include <map>
#include <mutex>

#include "numeric_kinematics_plugin.h"

namespace kinematics
{
const char* const NUMERIC_KINEMATICS_PLUGIN = "zek_kinematics_plugin/NumericKinematicsPlugin";

namespace
{
struct Registry
{
  std::mutex mutex;
  std::map<std::string, KinematicsSolverFactory> factories;
  Registry()
  {
    factories[NUMERIC_KINEMATICS_PLUGIN] = [] { return std::make_shared<zek_kinematics::NumericKinematicsPlugin>(); };
  }
};

Registry& registry()
{
  static Registry r;
  return r;
}
}  // namespace

void registerKinematicsSolver(const std::string& name, const KinematicsSolverFactory& factory)
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  // A second registration under the same name replaces the first, the built-in entry included.
  registry().factories[name] = factory;
}

KinematicsBasePtr createKinematicsSolver(const std::string& name)
{
  KinematicsSolverFactory factory;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().factories.find(name);
    if (it == registry().factories.end())
      return nullptr;
    // The factory is copied out so that it runs after the lock is released; a factory that called
    // back into this registry would otherwise deadlock on the non-recursive mutex.
    factory = it->second;
  }
  return factory();
}

std::vector<std::string> getRegisteredKinematicsSolvers()
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::vector<std::string> names;
  for (const auto& [name, f] : registry().factories)
    names.push_back(name);
  return names;
}
}  // namespace kinematics
