#pragma once

#include <moveit/planning_interface/planning_interface.h>

#include "moveit_planners_ompl/visibility_control.hpp"

/// Joint-space planning with OMPL behind planning_interface::PlannerManager.
///
/// Loading this library registers the manager under OMPL_PLANNER_PLUGIN
/// ("ompl_interface/OMPLPlanner"), so PlanningPipeline finds it by name.
///
/// Parameters (read at initialize(), "<ns>." prefix dropped when ns is empty),
/// as MoveIt's ompl_planning.yaml spells them:
///   planner_configs.<name>.type: geometric::RRTConnect | RRT | RRTstar | EST |
///       BiEST | ProjEST | PRM | PRMstar | LazyPRM | KPIECE1 | BKPIECE1 |
///       LBKPIECE1 | SBL | TRRT | BiTRRT | test::Deterministic
///   planner_configs.<name>.<setting>: any setting the OMPL planner declares
///       (range, goal_bias, rewire_factor, delay_collision_checking, ...)
///   <group>.planner_configs: [<name>, ...]   -> entries "<group>[<name>]"
///   <group>.default_planner_config, <group>.projection_evaluator ("joints(a,b)"),
///   <group>.longest_valid_segment_fraction (default 0.005),
///   <group>.maximum_waypoint_distance, <group>.minimum_waypoint_count (10),
///   <group>.simplify_solutions (true), <group>.interpolate (true)
///
/// A request's planner_id resolves to "<group>[<planner_id>]", then to an
/// entry named planner_id, then to an OMPL planner type of that name
/// ("RRTConnect" or "geometric::RRTConnect"); an unknown id falls back to the
/// group's default configuration (RRTConnect) with a warning.
///
/// The planner id DETERMINISTIC_TEST_PLANNER (or a configuration of type
/// "test::Deterministic") plans the straight joint-space line to the first
/// valid goal state (goal sampling seeded with a fixed seed) and fails with
/// PLANNING_FAILED when that line is blocked: exact, repeatable answers for tests.
namespace ompl_interface
{
MOVEIT_PLANNERS_OMPL_PUBLIC extern const char* const OMPL_PLANNER_PLUGIN;
MOVEIT_PLANNERS_OMPL_PUBLIC extern const char* const DETERMINISTIC_TEST_PLANNER;

/// A new, uninitialised manager (the same the registry hands out).
MOVEIT_PLANNERS_OMPL_PUBLIC planning_interface::PlannerManagerPtr createOMPLPlannerManager();
}  // namespace ompl_interface
