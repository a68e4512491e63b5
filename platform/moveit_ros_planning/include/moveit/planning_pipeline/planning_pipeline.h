#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <moveit/macros/class_forward.h>
#include <moveit/planning_interface/planning_interface.h>
#include <moveit/planning_request_adapter/planning_request_adapter.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit_msgs/msg/display_trajectory.hpp>
#include <moveit_msgs/msg/motion_plan_request.hpp>
#include <rclcpp/node.hpp>
#include <rclcpp/publisher.hpp>
#include <visualization_msgs/msg/marker_array.hpp>

#include "moveit_ros_planning/visibility_control.hpp"

namespace planning_pipeline
{
MOVEIT_CLASS_FORWARD(PlanningPipeline);

/// A planner plugin with its chain of request adapters, configured from a
/// node's parameters:
///   "<ns>.planning_plugin"   plugin name, e.g. "ompl_interface/OMPLPlanner"
///   "<ns>.request_adapters"  whitespace-separated adapter names, e.g.
///       "default_planner_request_adapters/FixStartStateBounds
///        default_planner_request_adapters/AddTimeOptimalParameterization"
/// and whatever the plugin and adapters read under "<ns>" (the prefix is
/// dropped when the namespace is empty). Parameters are read, or declared
/// from the node's overrides when not yet declared; the node need not spin.
///
/// An unknown planner plugin leaves getPlannerManager() null (error logged;
/// generatePlan() then fails with FAILURE); unknown adapters are skipped
/// with an error log.
///
/// Threading: an instance serves one generatePlan() at a time. Instances
/// share no mutable state, so each thread may plan on its own pipeline
/// while others plan. terminate() may be called from any thread.
class MOVEIT_ROS_PLANNING_PUBLIC PlanningPipeline
{
public:
  /// Topic of the planned paths (moveit_msgs/DisplayTrajectory) when displayComputedMotionPlans(true).
  static const std::string DISPLAY_PATH_TOPIC;  // "display_planned_path"
  /// Topic of the received requests when publishReceivedRequests(true).
  static const std::string MOTION_PLAN_REQUEST_TOPIC;  // "motion_plan_request"
  /// Topic of the contacts of invalid paths (visualization_msgs/MarkerArray) when checkSolutionPaths(true).
  static const std::string MOTION_CONTACTS_TOPIC;  // "display_contacts"

  PlanningPipeline(const moveit::core::RobotModelConstPtr& model, const std::shared_ptr<rclcpp::Node>& node,
                   const std::string& parameter_namespace,
                   const std::string& planning_plugin_param_name = "planning_plugin",
                   const std::string& adapter_plugins_param_name = "request_adapters");
  /// Plugin and adapters given by name instead of by parameter.
  PlanningPipeline(const moveit::core::RobotModelConstPtr& model, const std::shared_ptr<rclcpp::Node>& node,
                   const std::string& parameter_namespace, const std::string& planning_plugin_name,
                   const std::vector<std::string>& adapter_plugin_names);
  ~PlanningPipeline();
  PlanningPipeline(const PlanningPipeline&) = delete;
  PlanningPipeline& operator=(const PlanningPipeline&) = delete;

  void displayComputedMotionPlans(bool flag);
  void publishReceivedRequests(bool flag);
  /// Re-checks every solution path (densely interpolated) against the scene
  /// and the path constraints; an invalid path turns the result into
  /// INVALID_MOTION_PLAN and its contacts are published.
  void checkSolutionPaths(bool flag);
  bool getDisplayComputedMotionPlans() const { return display_computed_motion_plans_; }
  bool getPublishReceivedRequests() const { return publish_received_requests_; }
  bool getCheckSolutionPaths() const { return check_solution_paths_; }

  /// Plans: adapters, then the planner. res.error_code_ holds a
  /// MoveItErrorCodes value; true exactly when it is SUCCESS. Never throws.
  bool generatePlan(const planning_scene::PlanningSceneConstPtr& planning_scene,
                    const planning_interface::MotionPlanRequest& req,
                    planning_interface::MotionPlanResponse& res) const;
  /// adapter_added_state_index: indices of waypoints inserted by adapters (sorted).
  bool generatePlan(const planning_scene::PlanningSceneConstPtr& planning_scene,
                    const planning_interface::MotionPlanRequest& req, planning_interface::MotionPlanResponse& res,
                    std::vector<std::size_t>& adapter_added_state_index) const;
  /// Stops a running generatePlan() of this pipeline early.
  void terminate() const;

  const std::string& getPlannerPluginName() const { return planner_plugin_name_; }
  const std::vector<std::string>& getAdapterPluginNames() const { return adapter_plugin_names_; }
  /// Null when the plugin could not be loaded.
  const planning_interface::PlannerManagerPtr& getPlannerManager() { return planner_instance_; }
  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }
  bool isActive() const { return active_; }

private:
  void configure();

  std::shared_ptr<rclcpp::Node> node_;
  std::string parameter_namespace_;
  moveit::core::RobotModelConstPtr robot_model_;
  std::string planner_plugin_name_;
  std::vector<std::string> adapter_plugin_names_;
  planning_interface::PlannerManagerPtr planner_instance_;
  std::unique_ptr<planning_request_adapter::PlanningRequestAdapterChain> adapter_chain_;

  bool display_computed_motion_plans_ = false;
  bool publish_received_requests_ = false;
  bool check_solution_paths_ = false;
  rclcpp::Publisher<moveit_msgs::msg::DisplayTrajectory>::SharedPtr display_path_publisher_;
  rclcpp::Publisher<moveit_msgs::msg::MotionPlanRequest>::SharedPtr received_request_publisher_;
  rclcpp::Publisher<visualization_msgs::msg::MarkerArray>::SharedPtr contacts_publisher_;
  mutable std::atomic<bool> active_{ false };
};
}  // namespace planning_pipeline
