// A planner plugin that the test scripts: every request is answered with the
// error code and the path last set by scriptPlanner(), whatever it asks for.
// Registered under its own plugin name; a pipeline built with that name plans
// with it (scriptedPipeline()). Small on purpose: it exists to reach the
// gates that come after planning.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <moveit/planning_interface/planning_interface.h>
#include <moveit/planning_pipeline/planning_pipeline.h>
#include <moveit/robot_trajectory/robot_trajectory.h>

namespace scripted_planner
{
inline const char* const kPluginName = "zek_test/ScriptedPlanner";

/// What the planner answers: its error code and, when not empty, a path of
/// joint positions in the order of the request's group, one waypoint each
/// (the other joints as in the scene's current state).
struct Script
{
  Script(int code_ = 1, std::vector<std::vector<double>> path_ = {}, std::string group_ = {})
    : code(code_), path(std::move(path_)), group(std::move(group_))
  {
  }

  int code;
  std::vector<std::vector<double>> path;
  /// The group the path's waypoints are for; the request's group when empty.
  /// Another group makes a trajectory that does not cover the request's.
  std::string group;
};

inline std::mutex& scriptMutex()
{
  static std::mutex mutex;
  return mutex;
}
inline Script& currentScript()
{
  static Script script;
  return script;
}

inline void scriptPlanner(const Script& script)
{
  std::lock_guard<std::mutex> lock(scriptMutex());
  currentScript() = script;
}

class ScriptedContext : public planning_interface::PlanningContext
{
public:
  ScriptedContext(moveit::core::RobotModelConstPtr model, const std::string& group)
    : PlanningContext("scripted", group), model_(std::move(model))
  {
  }

  bool solve(planning_interface::MotionPlanResponse& res) override
  {
    Script script;
    {
      std::lock_guard<std::mutex> lock(scriptMutex());
      script = currentScript();
    }
    res.error_code_.val = script.code;
    if (!script.path.empty())
    {
      const auto* group = model_->getJointModelGroup(script.group.empty() ? group_ : script.group);
      auto trajectory = std::make_shared<robot_trajectory::RobotTrajectory>(model_, group);
      moveit::core::RobotState state(getPlanningScene()->getCurrentState());
      for (const auto& q : script.path)
      {
        state.setJointGroupPositions(group, q);
        state.update();
        trajectory->addSuffixWayPoint(state, 0.1);
      }
      res.trajectory_ = trajectory;
    }
    return script.code == 1;
  }
  bool solve(planning_interface::MotionPlanDetailedResponse& res) override
  {
    res.error_code_.val = moveit_msgs::msg::MoveItErrorCodes::FAILURE;
    return false;
  }
  bool terminate() override
  {
    return true;
  }
  void clear() override
  {
  }

private:
  moveit::core::RobotModelConstPtr model_;
};

class ScriptedPlanner : public planning_interface::PlannerManager
{
public:
  bool initialize(const moveit::core::RobotModelConstPtr& model, const std::shared_ptr<rclcpp::Node>&,
                  const std::string&) override
  {
    model_ = model;
    return true;
  }
  std::string getDescription() const override
  {
    return "scripted";
  }
  planning_interface::PlanningContextPtr getPlanningContext(const planning_scene::PlanningSceneConstPtr& scene,
                                                            const planning_interface::MotionPlanRequest& req,
                                                            moveit_msgs::msg::MoveItErrorCodes& error_code) const override
  {
    auto context = std::make_shared<ScriptedContext>(model_, req.group_name);
    context->setPlanningScene(scene);
    context->setMotionPlanRequest(req);
    error_code.val = moveit_msgs::msg::MoveItErrorCodes::SUCCESS;
    return context;
  }
  bool canServiceRequest(const planning_interface::MotionPlanRequest&) const override
  {
    return true;
  }

private:
  moveit::core::RobotModelConstPtr model_;
};

/// A pipeline that plans with the scripted planner, without request adapters
/// and without the pipeline's own path check.
inline std::shared_ptr<planning_pipeline::PlanningPipeline> scriptedPipeline(
    const moveit::core::RobotModelConstPtr& model, const std::shared_ptr<rclcpp::Node>& node)
{
  static std::once_flag registered;
  std::call_once(registered, [] {
    planning_interface::registerPlannerManager(kPluginName, [] { return std::make_shared<ScriptedPlanner>(); });
  });
  return std::make_shared<planning_pipeline::PlanningPipeline>(model, node, "", std::string(kPluginName),
                                                               std::vector<std::string>{});
}
}  // namespace scripted_planner
