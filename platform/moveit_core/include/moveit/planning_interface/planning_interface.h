#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "moveit/macros/class_forward.h"
#include "moveit/planning_interface/planning_request.h"
#include "moveit/planning_interface/planning_response.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit_core/visibility_control.hpp"

namespace rclcpp
{
class Node;
}

/// Planner plugins: a PlannerManager per planner library, creating one
/// PlanningContext per request.
namespace planning_interface
{
/// One named planner configuration of a group: "type" (e.g.
/// "geometric::RRTConnect") and the planner's settings, all as text.
/// The map key is "<group>[<name>]"; "<group>" alone holds group-wide settings.
struct PlannerConfigurationSettings
{
  std::string group;
  std::string name;
  std::map<std::string, std::string> config;
};
using PlannerConfigurationMap = std::map<std::string, PlannerConfigurationSettings>;

MOVEIT_CLASS_FORWARD(PlanningContext);
MOVEIT_CLASS_FORWARD(PlannerManager);

/// One planning problem: scene, request, and the planner to solve it.
/// A context is used by one thread at a time; terminate() may come from another.
class MOVEIT_CORE_PUBLIC PlanningContext
{
public:
  PlanningContext(const std::string& name, const std::string& group);
  virtual ~PlanningContext();

  const std::string& getGroupName() const { return group_; }
  const std::string& getName() const { return name_; }
  const planning_scene::PlanningSceneConstPtr& getPlanningScene() const { return planning_scene_; }
  const MotionPlanRequest& getMotionPlanRequest() const { return request_; }
  void setPlanningScene(const planning_scene::PlanningSceneConstPtr& planning_scene);
  void setMotionPlanRequest(const MotionPlanRequest& request);

  virtual bool solve(MotionPlanResponse& res) = 0;
  virtual bool solve(MotionPlanDetailedResponse& res) = 0;
  /// Asks a running solve() to stop early; true when it was asked.
  virtual bool terminate() = 0;
  virtual void clear() = 0;

protected:
  std::string name_;
  std::string group_;
  planning_scene::PlanningSceneConstPtr planning_scene_;
  MotionPlanRequest request_;
};

/// A planner library. initialize() reads its settings from the node's
/// parameters under parameter_namespace; getPlanningContext() validates a
/// request (setting error_code on refusal) and prepares its context.
class MOVEIT_CORE_PUBLIC PlannerManager
{
public:
  PlannerManager();
  virtual ~PlannerManager();

  virtual bool initialize(const moveit::core::RobotModelConstPtr& model, const std::shared_ptr<rclcpp::Node>& node,
                          const std::string& parameter_namespace);
  virtual std::string getDescription() const;
  virtual void getPlanningAlgorithms(std::vector<std::string>& algs) const;

  virtual PlanningContextPtr getPlanningContext(const planning_scene::PlanningSceneConstPtr& planning_scene,
                                                const MotionPlanRequest& req,
                                                moveit_msgs::msg::MoveItErrorCodes& error_code) const = 0;
  PlanningContextPtr getPlanningContext(const planning_scene::PlanningSceneConstPtr& planning_scene,
                                        const MotionPlanRequest& req) const;
  virtual bool canServiceRequest(const MotionPlanRequest& req) const = 0;

  virtual void setPlannerConfigurations(const PlannerConfigurationMap& pcs);
  const PlannerConfigurationMap& getPlannerConfigurations() const { return config_settings_; }

  /// Terminates every context this manager has handed out and that is still solving.
  void terminate() const;

protected:
  /// Remembers a context so terminate() reaches it (weakly held).
  void registerActiveContext(const PlanningContextPtr& context) const;

  PlannerConfigurationMap config_settings_;

private:
  struct ActiveContexts;
  std::shared_ptr<ActiveContexts> active_;
};

/// Planner libraries by plugin name, in place of a plugin loader. A library
/// registers its manager when it is loaded (a static registrar).
using PlannerManagerFactory = std::function<PlannerManagerPtr()>;

/// Registers (or replaces) a factory; thread-safe.
MOVEIT_CORE_PUBLIC void registerPlannerManager(const std::string& plugin_name, const PlannerManagerFactory& factory);
/// A new, uninitialised manager, or null for an unknown name. A name not yet
/// registered whose library is known (e.g. "ompl_interface/OMPLPlanner" ->
/// libmoveit_planners_ompl.so) is loaded on demand, first from the folder of
/// libmoveit_core, then through the usual library search.
MOVEIT_CORE_PUBLIC PlannerManagerPtr createPlannerManager(const std::string& plugin_name);
MOVEIT_CORE_PUBLIC std::vector<std::string> getRegisteredPlannerManagers();
/// Tells createPlannerManager() which library provides a plugin name.
MOVEIT_CORE_PUBLIC void registerPlannerLibrary(const std::string& plugin_name, const std::string& library_file);
}  // namespace planning_interface
