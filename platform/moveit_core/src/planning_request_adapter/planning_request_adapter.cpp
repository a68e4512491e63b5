/*
 * Runs a motion planning request through a chain of adapters that ends at a planner, and keeps a
 * process-wide table of adapter factories by name. Each chain step hands its adapter a callback
 * that stands for the rest of the chain, so the adapter decides whether the inner part runs and
 * with which scene and request. On the way back, the indices of states added further in are moved
 * past those added further out, and both are merged into one sorted list.
 */
#include "moveit/planning_request_adapter/planning_request_adapter.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace planning_request_adapter
{
namespace
{
// The innermost step of both the single adapter and the chain. A missing planner is reported
// through the error code as well as the return value.
bool callPlanner(const planning_interface::PlannerManagerPtr& planner,
                 const planning_scene::PlanningSceneConstPtr& scene, const planning_interface::MotionPlanRequest& req,
                 planning_interface::MotionPlanResponse& res)
{
  if (!planner)
  {
    res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
    return false;
  }
  planning_interface::PlanningContextPtr context = planner->getPlanningContext(scene, req, res.error_code_);
  if (!context)
  {
    // A planner may give no context yet leave the code at success or unset. It is turned into a
    // failure so that the code agrees with the false result; a more telling code is kept.
    if (res.error_code_.val == moveit_msgs::msg::MoveItErrorCodes::SUCCESS || res.error_code_.val == 0)
      res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
    return false;
  }
  return context->solve(res);
}

// Indices shift when an outer adapter inserts states before those an inner one added.
void shiftIndices(std::vector<std::size_t>& inner, const std::vector<std::size_t>& outer)
{
  // Each outer index is applied in turn to the already shifted values, so outer should be
  // ascending. With inner {2} and outer {0, 3}, the 2 becomes 3 after the first insertion and 4
  // after the second.
  for (std::size_t added : outer)
    for (std::size_t& i : inner)
      if (i >= added)
        ++i;
}

bool chainStep(const std::vector<PlanningRequestAdapterConstPtr>& adapters, std::size_t index,
               const planning_interface::PlannerManagerPtr& planner,
               const planning_scene::PlanningSceneConstPtr& scene, const planning_interface::MotionPlanRequest& req,
               planning_interface::MotionPlanResponse& res, std::vector<std::size_t>& added)
{
  // An empty chain ends here at once and leaves added untouched.
  if (index == adapters.size())
    return callPlanner(planner, scene, req, res);
  // Filled by the callback below through a reference. It stays empty if the adapter plans without
  // calling next.
  std::vector<std::size_t> inner_added;
  // The callback refers to locals of this call, so an adapter may use it only until its
  // adaptAndPlan returns.
  auto next = [&](const planning_scene::PlanningSceneConstPtr& s, const planning_interface::MotionPlanRequest& r,
                  planning_interface::MotionPlanResponse& out) {
    return chainStep(adapters, index + 1, planner, s, r, out, inner_added);
  };
  std::vector<std::size_t> own_added;
  const bool ok = adapters[index]->adaptAndPlan(next, scene, req, res, own_added);
  // The shift must come before the merge: own {0} and inner {0} become {0, 1}, not the same index
  // twice.
  shiftIndices(inner_added, own_added);
  added = own_added;
  added.insert(added.end(), inner_added.begin(), inner_added.end());
  std::sort(added.begin(), added.end());
  return ok;
}

// The mutex guards the map; the three functions below that touch the map hold it while they do.
struct Registry
{
  std::mutex mutex;
  std::map<std::string, PlanningRequestAdapterFactory> factories;
};

Registry& registry()
{
  // Built on first use, so a registration during static initialisation of another source finds it
  // ready.
  static Registry r;
  return r;
}
}  // namespace

bool PlanningRequestAdapter::adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                                          const planning_scene::PlanningSceneConstPtr& planning_scene,
                                          const planning_interface::MotionPlanRequest& req,
                                          planning_interface::MotionPlanResponse& res) const
{
  std::vector<std::size_t> dummy;
  return adaptAndPlan(planner, planning_scene, req, res, dummy);
}

bool PlanningRequestAdapter::adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                                          const planning_scene::PlanningSceneConstPtr& planning_scene,
                                          const planning_interface::MotionPlanRequest& req,
                                          planning_interface::MotionPlanResponse& res,
                                          std::vector<std::size_t>& added_path_index) const
{
  auto fn = [&planner](const planning_scene::PlanningSceneConstPtr& s, const planning_interface::MotionPlanRequest& r,
                       planning_interface::MotionPlanResponse& out) { return callPlanner(planner, s, r, out); };
  return adaptAndPlan(fn, planning_scene, req, res, added_path_index);
}

void PlanningRequestAdapterChain::addAdapter(const PlanningRequestAdapterConstPtr& adapter)
{
  // Null adapters are dropped here because chainStep dereferences each entry without a test.
  if (adapter)
    adapters_.push_back(adapter);
}

bool PlanningRequestAdapterChain::adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                                               const planning_scene::PlanningSceneConstPtr& planning_scene,
                                               const planning_interface::MotionPlanRequest& req,
                                               planning_interface::MotionPlanResponse& res) const
{
  std::vector<std::size_t> dummy;
  return adaptAndPlan(planner, planning_scene, req, res, dummy);
}

bool PlanningRequestAdapterChain::adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                                               const planning_scene::PlanningSceneConstPtr& planning_scene,
                                               const planning_interface::MotionPlanRequest& req,
                                               planning_interface::MotionPlanResponse& res,
                                               std::vector<std::size_t>& added_path_index) const
{
  // chainStep does not write the list when there are no adapters, so old entries of the caller
  // would survive without this.
  added_path_index.clear();
  return chainStep(adapters_, 0, planner, planning_scene, req, res, added_path_index);
}

void registerPlanningRequestAdapter(const std::string& plugin_name, const PlanningRequestAdapterFactory& factory)
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  // Registering a name again replaces the earlier factory.
  registry().factories[plugin_name] = factory;
}

PlanningRequestAdapterPtr createPlanningRequestAdapter(const std::string& plugin_name)
{
  PlanningRequestAdapterFactory factory;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().factories.find(plugin_name);
    if (it == registry().factories.end())
      return nullptr;
    // The factory is copied out and called after the lock is released, so one that uses this
    // registry itself does not block on the mutex.
    factory = it->second;
  }
  return factory();
}

std::vector<std::string> getRegisteredPlanningRequestAdapters()
{
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::vector<std::string> names;
  for (const auto& f : registry().factories)
    names.push_back(f.first);
  return names;
}
}  // namespace planning_request_adapter
