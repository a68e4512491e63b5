/*
 * Provides the common parts of planning contexts and planner managers, a process-wide registry
 * that creates managers by name, and the conversion of planning results to messages.
 * createPlannerManager() looks for a registered factory, otherwise loads the library listed under
 * that name and looks again, relying on the library to register its factory while loading. Each
 * manager also tracks its active contexts through weak pointers so that terminate() can stop those
 * still alive. Registry and context lists each have their own mutex.
 */
#include "moveit/planning_interface/planning_interface.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include <rcutils/logging_macros.h>

namespace planning_interface
{
PlanningContext::PlanningContext(const std::string& name, const std::string& group) : name_(name), group_(group)
{
}

PlanningContext::~PlanningContext() = default;

void PlanningContext::setPlanningScene(const planning_scene::PlanningSceneConstPtr& planning_scene)
{
  planning_scene_ = planning_scene;
}

void PlanningContext::setMotionPlanRequest(const MotionPlanRequest& request)
{
  request_ = request;
}

// Weak pointers let a context be destroyed as soon as its users release it; being listed here does
// not prolong its life.
struct PlannerManager::ActiveContexts
{
  std::mutex mutex;
  std::vector<std::weak_ptr<PlanningContext>> contexts;
};

PlannerManager::PlannerManager() : active_(std::make_shared<ActiveContexts>())
{
}

PlannerManager::~PlannerManager() = default;

bool PlannerManager::initialize(const moveit::core::RobotModelConstPtr& /*model*/,
                                const std::shared_ptr<rclcpp::Node>& /*node*/, const std::string& /*ns*/)
{
  return true;
}

std::string PlannerManager::getDescription() const
{
  return "";
}

void PlannerManager::getPlanningAlgorithms(std::vector<std::string>& algs) const
{
  algs.clear();
}

PlanningContextPtr PlannerManager::getPlanningContext(const planning_scene::PlanningSceneConstPtr& planning_scene,
                                                      const MotionPlanRequest& req) const
{
  moveit_msgs::msg::MoveItErrorCodes dummy;
  return getPlanningContext(planning_scene, req, dummy);
}

void PlannerManager::setPlannerConfigurations(const PlannerConfigurationMap& pcs)
{
  config_settings_ = pcs;
}

void PlannerManager::registerActiveContext(const PlanningContextPtr& context) const
{
  std::lock_guard<std::mutex> lock(active_->mutex);
  auto& v = active_->contexts;
  // Expired entries are removed at each registration, which keeps the list from growing with every
  // plan made.
  v.erase(std::remove_if(v.begin(), v.end(), [](const std::weak_ptr<PlanningContext>& w) { return w.expired(); }),
          v.end());
  v.push_back(context);
}

void PlannerManager::terminate() const
{
  // Strong pointers are gathered under the lock and used after its release. They keep each context
  // alive during its terminate() call, and a slow call does not block new registrations.
  std::vector<PlanningContextPtr> alive;
  {
    std::lock_guard<std::mutex> lock(active_->mutex);
    for (const auto& w : active_->contexts)
      if (auto c = w.lock())
        alive.push_back(c);
  }
  for (const auto& c : alive)
    c->terminate();
}

namespace
{
struct Registry
{
  std::mutex mutex;
  std::map<std::string, PlannerManagerFactory> factories;
  std::map<std::string, std::string> libraries{ { "ompl_interface/OMPLPlanner", "libmoveit_planners_ompl.so" } };
};

// Built on first use, which lets static initializers in other libraries register before this
// file's own globals would be ready.
Registry& registry()
{
  static Registry r;
  return r;
}

// Folder of the library holding this function, so plugins next to
// libmoveit_core are found without an environment.
std::string ownFolder()
{
  Dl_info info;
  // dladdr() names the shared object that contains this function. The trailing slash is kept, so
  // "/opt/lib/libx.so" gives "/opt/lib/"; a path without a slash gives an empty string.
  if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr)
    return "";
  std::string path(info.dli_fname);
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool loadLibrary(const std::string& file)
{
  // Plugin libraries stay loaded for the life of the process: their
  // factories live in the registry.
  const std::string local = ownFolder() + file;
  // The library's own folder is tried first, then the bare name through the dynamic loader's
  // search path. RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  if (!ownFolder().empty() && dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr)
    return true;
  if (dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr)
    return true;
  // Describes the latest failure, the attempt by bare name, and may be null.
  const char* err = dlerror();
  RCUTILS_LOG_ERROR_NAMED("moveit.planning_interface", "Could not load planner library '%s': %s", file.c_str(),
                          err ? err : "unknown error");
  return false;
}
}  // namespace

void registerPlannerManager(const std::string& plugin_name, const PlannerManagerFactory& factory)
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().factories[plugin_name] = factory;
}

void registerPlannerLibrary(const std::string& plugin_name, const std::string& library_file)
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  // Has no effect on a name that already has a factory, since createPlannerManager() consults the
  // factories first.
  registry().libraries[plugin_name] = library_file;
}

PlannerManagerPtr createPlannerManager(const std::string& plugin_name)
{
  PlannerManagerFactory factory;
  std::string library;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().factories.find(plugin_name);
    if (it != registry().factories.end())
      factory = it->second;
    else
    {
      auto lib = registry().libraries.find(plugin_name);
      if (lib != registry().libraries.end())
        library = lib->second;
    }
  }
  // Loading happens without the lock: a library that registers its factory while being loaded
  // calls registerPlannerManager(), which takes the same mutex and would deadlock.
  if (!factory && !library.empty() && loadLibrary(library))
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // The library must have registered this very name; if it used another, the factory stays empty
    // and the result is null.
    auto it = registry().factories.find(plugin_name);
    if (it != registry().factories.end())
      factory = it->second;
  }
  if (!factory)
    return nullptr;
  return factory();
}

std::vector<std::string> getRegisteredPlannerManagers()
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::vector<std::string> names;
  for (const auto& f : registry().factories)
    names.push_back(f.first);
  return names;
}

void MotionPlanResponse::getMessage(moveit_msgs::msg::MotionPlanResponse& msg) const
{
  msg.error_code = error_code_;
  msg.planning_time = planning_time_;
  msg.trajectory_start = start_state_;
  msg.trajectory = moveit_msgs::msg::RobotTrajectory();
  // Reset so that a reused message does not keep an old group name when there is no trajectory or
  // the trajectory has no group.
  msg.group_name.clear();
  if (trajectory_)
  {
    trajectory_->getRobotTrajectoryMsg(msg.trajectory);
    if (trajectory_->getGroup())
      msg.group_name = trajectory_->getGroup()->getName();
  }
}

void MotionPlanDetailedResponse::getMessage(moveit_msgs::msg::MotionPlanDetailedResponse& msg) const
{
  msg.error_code = error_code_;
  msg.trajectory_start = start_state_;
  msg.trajectory.clear();
  msg.description.clear();
  msg.processing_time.clear();
  msg.group_name.clear();
  for (std::size_t i = 0; i < trajectory_.size(); ++i)
  {
    // Empty entries are skipped, so message indices can differ from those in trajectory_. With
    // trajectories A, null, C the message holds two, and C at index 1 still takes description_[2]
    // and processing_time_[2].
    if (!trajectory_[i])
      continue;
    moveit_msgs::msg::RobotTrajectory t;
    trajectory_[i]->getRobotTrajectoryMsg(t);
    msg.trajectory.push_back(t);
    // The description and time lists may be shorter than the trajectory list; gaps are filled so
    // the three message arrays keep equal length.
    msg.description.push_back(i < description_.size() ? description_[i] : "");
    msg.processing_time.push_back(i < processing_time_.size() ? processing_time_[i] : 0.0);
    if (msg.group_name.empty() && trajectory_[i]->getGroup())
      msg.group_name = trajectory_[i]->getGroup()->getName();
  }
}
}  // namespace planning_interface
