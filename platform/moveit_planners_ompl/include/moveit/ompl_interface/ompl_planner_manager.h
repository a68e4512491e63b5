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

/// Wall time (s) of the stages of one plan of this planner. Times of work done
/// once per attempt or fresh start are summed over all of them, so with
/// several attempts on several threads the sum can exceed `total`.
struct PlanStageTimes
{
  double start_checks = 0.0;   ///< start state conversion, bounds, path constraints, collision
  double goal_sampling = 0.0;  ///< goal states from the goal constraints (IK for pose goals)
  double setup = 0.0;          ///< the OMPL problem: state space, validity checker, goals, planner
  double solve = 0.0;          ///< the OMPL planner's solve
  double simplify = 0.0;       ///< shortcutting the planner's answer
  double interpolate = 0.0;    ///< interpolating it to the output resolution
  double dense_check = 0.0;    ///< dense checks of the answer, again after each detour
  double detours = 0.0;        ///< planning detours around what a dense check refused
  double total = 0.0;          ///< the whole PlanningContext::solve, stages included
  unsigned int solves = 0;     ///< planner runs (attempts and fresh starts)
  unsigned int detour_count = 0;
};

/// The stage times of the last PlanningContext::solve of this planner on the
/// calling thread (all zero before the first). Not part of MoveIt's API: a
/// diagnostic for benchmarks, which must split the pipeline's cost by stage.
MOVEIT_PLANNERS_OMPL_PUBLIC PlanStageTimes lastPlanStageTimes();
}  // namespace ompl_interface
