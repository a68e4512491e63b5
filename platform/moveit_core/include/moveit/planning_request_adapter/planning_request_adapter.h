#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moveit/macros/class_forward.h"
#include "moveit/planning_interface/planning_interface.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit_core/visibility_control.hpp"

/// Steps around a planner: each adapter may change the request before it
/// (e.g. repair the start state) and the response after it (e.g. add timing).
namespace planning_request_adapter
{
MOVEIT_CLASS_FORWARD(PlanningRequestAdapter);

class MOVEIT_CORE_PUBLIC PlanningRequestAdapter
{
public:
  using PlannerFn = std::function<bool(const planning_scene::PlanningSceneConstPtr&,
                                       const planning_interface::MotionPlanRequest&,
                                       planning_interface::MotionPlanResponse&)>;

  PlanningRequestAdapter() = default;
  virtual ~PlanningRequestAdapter() = default;

  /// Reads the adapter's settings ("<namespace>.<name>", e.g. start_state_max_bounds_error).
  virtual void initialize(const std::shared_ptr<rclcpp::Node>& node, const std::string& parameter_namespace) = 0;
  virtual std::string getDescription() const { return ""; }

  bool adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                    const planning_scene::PlanningSceneConstPtr& planning_scene,
                    const planning_interface::MotionPlanRequest& req, planning_interface::MotionPlanResponse& res) const;
  bool adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                    const planning_scene::PlanningSceneConstPtr& planning_scene,
                    const planning_interface::MotionPlanRequest& req, planning_interface::MotionPlanResponse& res,
                    std::vector<std::size_t>& added_path_index) const;

  /// Calls planner (possibly with a changed scene or request) and adjusts the
  /// response. Indices of waypoints the adapter inserted go to added_path_index.
  virtual bool adaptAndPlan(const PlannerFn& planner, const planning_scene::PlanningSceneConstPtr& planning_scene,
                            const planning_interface::MotionPlanRequest& req,
                            planning_interface::MotionPlanResponse& res,
                            std::vector<std::size_t>& added_path_index) const = 0;
};

/// Adapters applied in order around one planner: the first added is outermost.
class MOVEIT_CORE_PUBLIC PlanningRequestAdapterChain
{
public:
  void addAdapter(const PlanningRequestAdapterConstPtr& adapter);
  const std::vector<PlanningRequestAdapterConstPtr>& getAdapters() const { return adapters_; }

  bool adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                    const planning_scene::PlanningSceneConstPtr& planning_scene,
                    const planning_interface::MotionPlanRequest& req, planning_interface::MotionPlanResponse& res) const;
  bool adaptAndPlan(const planning_interface::PlannerManagerPtr& planner,
                    const planning_scene::PlanningSceneConstPtr& planning_scene,
                    const planning_interface::MotionPlanRequest& req, planning_interface::MotionPlanResponse& res,
                    std::vector<std::size_t>& added_path_index) const;

private:
  std::vector<PlanningRequestAdapterConstPtr> adapters_;
};

/// Adapters by plugin name (e.g. "default_planner_request_adapters/FixStartStateBounds").
using PlanningRequestAdapterFactory = std::function<PlanningRequestAdapterPtr()>;
MOVEIT_CORE_PUBLIC void registerPlanningRequestAdapter(const std::string& plugin_name,
                                                       const PlanningRequestAdapterFactory& factory);
/// Null for an unknown name.
MOVEIT_CORE_PUBLIC PlanningRequestAdapterPtr createPlanningRequestAdapter(const std::string& plugin_name);
MOVEIT_CORE_PUBLIC std::vector<std::string> getRegisteredPlanningRequestAdapters();
}  // namespace planning_request_adapter
