/*
 * Turns a motion request into OMPL problems over a group's joint values, and the answer back into
 * a robot trajectory. The manager reads parameters into string maps at initialize() and, per
 * request, resolves them into the settings of a new context. The context's solve() checks the
 * start state, samples goal states, then lets one or more workers run attempts, each with its own
 * OMPL state space, validity checker and planner. An attempt shortcuts and interpolates its path
 * and replaces stretches that a dense check refuses by detours; the shortest wins. Workers share
 * the best path and stage times under one mutex.
 */
#include "moveit/ompl_interface/ompl_planner_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <moveit/constraint_samplers/default_constraint_samplers.h>
#include <moveit/kinematic_constraints/kinematic_constraint.h>
#include <moveit/planning_scene/dense_path_check.h>
#include <moveit/robot_state/conversions.h>
#include <moveit/robot_trajectory/robot_trajectory.h>
#include <rclcpp/logging.hpp>
#include <rclcpp/node.hpp>

#include <ompl/base/ProjectionEvaluator.h>
#include <ompl/base/goals/GoalStates.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/PathGeometric.h>
#include <ompl/geometric/PathSimplifier.h>
#include <ompl/geometric/SimpleSetup.h>
#include <ompl/geometric/planners/est/BiEST.h>
#include <ompl/geometric/planners/est/EST.h>
#include <ompl/geometric/planners/est/ProjEST.h>
#include <ompl/geometric/planners/kpiece/BKPIECE1.h>
#include <ompl/geometric/planners/kpiece/KPIECE1.h>
#include <ompl/geometric/planners/kpiece/LBKPIECE1.h>
#include <ompl/geometric/planners/prm/LazyPRM.h>
#include <ompl/geometric/planners/prm/PRM.h>
#include <ompl/geometric/planners/prm/PRMstar.h>
#include <ompl/geometric/planners/rrt/BiTRRT.h>
#include <ompl/geometric/planners/rrt/RRT.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/geometric/planners/rrt/RRTstar.h>
#include <ompl/geometric/planners/rrt/TRRT.h>
#include <ompl/geometric/planners/sbl/SBL.h>
#include <ompl/util/Console.h>

namespace ompl_interface
{
// The extern declarations in the header give these constants external linkage; a namespace-scope
// const without them would be local to this source file.
const char* const OMPL_PLANNER_PLUGIN = "ompl_interface/OMPLPlanner";
const char* const DETERMINISTIC_TEST_PLANNER = "DeterministicTestPlanner";

namespace
{
namespace ob = ompl::base;
namespace og = ompl::geometric;
using moveit_msgs::msg::MoveItErrorCodes;
using Clock = std::chrono::steady_clock;

const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit.ompl_planning.planner_manager");
const char* const DETERMINISTIC_TYPE = "test::Deterministic";
const char* const DEFAULT_TYPE = "geometric::RRTConnect";

// One record per thread, written at the end of OMPLPlanningContext::solve() on the thread that
// called it. Contexts solving on different threads therefore do not overwrite each other's
// figures.
thread_local PlanStageTimes last_stage_times;

double secondsSince(Clock::time_point from)
{
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Adds one worker's record to the context's. `total` is left out because solve() measures it once
// around the whole plan; summed worker times would count parallel work several times.
void addStages(PlanStageTimes& into, const PlanStageTimes& from)
{
  into.start_checks += from.start_checks;
  into.goal_sampling += from.goal_sampling;
  into.setup += from.setup;
  into.solve += from.solve;
  into.simplify += from.simplify;
  into.interpolate += from.interpolate;
  into.dense_check += from.dense_check;
  into.detours += from.detours;
  into.solves += from.solves;
  into.detour_count += from.detour_count;
}

// Settings that shape the context, not the OMPL planner.
const std::set<std::string> CONTEXT_KEYS = { "type",
                                             "longest_valid_segment_fraction",
                                             "projection_evaluator",
                                             "valid_state_fraction",
                                             "interpolation",
                                             "maximum_waypoint_distance",
                                             "minimum_waypoint_count",
                                             "simplify_solutions",
                                             "interpolate",
                                             "default_planner_config",
                                             "planner_configs",
                                             "enforce_joint_model_state_space",
                                             "enforce_constrained_state_space" };

// Settings travel as strings because OMPL's setParam() takes strings; the context's own settings
// are parsed back from them in resolve().
std::string valueToString(const rclcpp::ParameterValue& v)
{
  switch (v.get_type())
  {
    case rclcpp::ParameterType::PARAMETER_STRING:
      return v.get<std::string>();
    case rclcpp::ParameterType::PARAMETER_DOUBLE:
    {
      // to_chars writes the shortest text that reads back as the same double and ignores the
      // locale, so 0.1 becomes "0.1" and never "0,1". That text fits well within 64 characters.
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof(buf), v.get<double>());
      return std::string(buf, r.ptr);
    }
    case rclcpp::ParameterType::PARAMETER_INTEGER:
      return std::to_string(v.get<int64_t>());
    case rclcpp::ParameterType::PARAMETER_BOOL:
      return v.get<bool>() ? "true" : "false";
    default:
      return rclcpp::to_string(v);
  }
}

// Every parameter under prefix, declared or only given as an override.
std::map<std::string, rclcpp::ParameterValue> collectParameters(const std::shared_ptr<rclcpp::Node>& node,
                                                                const std::string& prefix)
{
  // Overrides go in first and declared parameters second, so the node's current value wins where a
  // name has both. A null node gives an empty map, which leaves the manager on its defaults.
  std::map<std::string, rclcpp::ParameterValue> out;
  if (!node)
    return out;
  for (const auto& o : node->get_node_parameters_interface()->get_parameter_overrides())
    if (o.first.compare(0, prefix.size(), prefix) == 0)
      out[o.first] = o.second;
  for (const auto& name : node->list_parameters({}, 0).names)
  {
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    rclcpp::Parameter p;
    if (node->get_parameter(name, p))
      out[name] = p.get_parameter_value();
  }
  return out;
}

// Returns false for text without a leading number, for a value out of double's range (stod throws
// on both) and for nan or inf. `v` may have been written even when the result is false, so callers
// must test the result first.
bool parseDouble(const std::string& s, double& v)
{
  try
  {
    std::size_t pos = 0;
    v = std::stod(s, &pos);
    return pos > 0 && std::isfinite(v);
  }
  catch (const std::exception&)
  {
    return false;
  }
}

// Text that is neither a known true nor a known false spelling yields the fallback, so a misspelt
// setting keeps its default.
bool parseBool(const std::string& s, bool fallback)
{
  if (s == "true" || s == "True" || s == "1")
    return true;
  if (s == "false" || s == "False" || s == "0")
    return false;
  return fallback;
}

// Maps the accepted spellings to one form: "RRT" and "geometric::RRT" both give "geometric::RRT",
// and both names of the deterministic planner give "test::Deterministic". The name itself is not
// checked here; knownType() does that.
std::string normaliseType(const std::string& type)
{
  if (type == DETERMINISTIC_TYPE || type == DETERMINISTIC_TEST_PLANNER)
    return DETERMINISTIC_TYPE;
  if (type.rfind("geometric::", 0) == 0)
    return type;
  return "geometric::" + type;
}

// Expects a type already passed through normaliseType(): the prefix is cut off by length, not by
// comparison. A name without a branch gives nullptr, which runAttempt() turns into a failed
// attempt. The names here must match the set in knownType(), or a type would be accepted there and
// then fail to plan.
ob::PlannerPtr allocatePlanner(const std::string& type, const ob::SpaceInformationPtr& si)
{
  const std::string t = type.substr(std::string("geometric::").size());
  if (t == "RRTConnect")
    return std::make_shared<og::RRTConnect>(si);
  if (t == "RRT")
    return std::make_shared<og::RRT>(si);
  if (t == "RRTstar")
    return std::make_shared<og::RRTstar>(si);
  if (t == "EST")
    return std::make_shared<og::EST>(si);
  if (t == "BiEST")
    return std::make_shared<og::BiEST>(si);
  if (t == "ProjEST")
    return std::make_shared<og::ProjEST>(si);
  if (t == "PRM")
    return std::make_shared<og::PRM>(si);
  if (t == "PRMstar")
    return std::make_shared<og::PRMstar>(si);
  if (t == "LazyPRM")
    return std::make_shared<og::LazyPRM>(si);
  if (t == "KPIECE1")
    return std::make_shared<og::KPIECE1>(si);
  if (t == "BKPIECE1")
    return std::make_shared<og::BKPIECE1>(si);
  if (t == "LBKPIECE1")
    return std::make_shared<og::LBKPIECE1>(si);
  if (t == "SBL")
    return std::make_shared<og::SBL>(si);
  if (t == "TRRT")
    return std::make_shared<og::TRRT>(si);
  if (t == "BiTRRT")
    return std::make_shared<og::BiTRRT>(si);
  return nullptr;
}

// Accepts the type with or without its prefix. After normaliseType() the text is either the
// deterministic type or starts with "geometric::", so cutting off the prefix cannot run past the
// end of the string.
bool knownType(const std::string& type)
{
  static const std::set<std::string> known = { "RRTConnect", "RRT",      "RRTstar", "EST",       "BiEST",
                                               "ProjEST",    "PRM",      "PRMstar", "LazyPRM",   "KPIECE1",
                                               "BKPIECE1",   "LBKPIECE1", "SBL",    "TRRT",      "BiTRRT" };
  const std::string t = normaliseType(type);
  return t == DETERMINISTIC_TYPE || known.count(t.substr(std::string("geometric::").size())) > 0;
}

// Straight joint-space line to the first goal state that can be reached
// directly; no sampling, so equal inputs give equal answers.
class DeterministicPlanner : public ob::Planner
{
public:
  explicit DeterministicPlanner(const ob::SpaceInformationPtr& si) : ob::Planner(si, DETERMINISTIC_TEST_PLANNER)
  {
  }

  // Tries the goal states in the order they were added and returns the first whose straight motion
  // from the start passes checkMotion(). Nothing is carried over from one call to the next except
  // what OMPL's base class keeps, such as which start states were already handed out.
  ob::PlannerStatus solve(const ob::PlannerTerminationCondition& ptc) override
  {
    checkValidity();
    const ob::State* start = pis_.nextStart();
    if (!start)
      return ob::PlannerStatus::INVALID_START;
    auto goals = std::dynamic_pointer_cast<ob::GoalStates>(pdef_->getGoal());
    if (!goals || goals->getStateCount() == 0)
      return ob::PlannerStatus::INVALID_GOAL;
    for (std::size_t i = 0; i < goals->getStateCount() && !ptc; ++i)
    {
      const ob::State* goal = goals->getState(i);
      if (!si_->checkMotion(start, goal))
        continue;
      auto path = std::make_shared<og::PathGeometric>(si_, start, goal);
      // The false and 0.0 mark the path as exact, with no remaining distance to the goal.
      pdef_->addSolutionPath(path, false, 0.0, getName());
      return ob::PlannerStatus::EXACT_SOLUTION;
    }
    // Reached when each line tried was blocked, or when the termination condition ended the loop.
    // runAttempt() counts ABORT as a failed attempt.
    return ob::PlannerStatus::ABORT;
  }
};

// joints(a,b,...) -> those group variables; otherwise the group's first two.
class JointProjection : public ob::ProjectionEvaluator
{
public:
  // A cell is a twentieth of the joint's range, at least 1e-3 so that a joint with almost no range
  // still gets a usable size: a range of 6 gives cells of 0.3. The body reads the member indices_,
  // since the parameter has been moved from by then. Each index must be below extents.size().
  JointProjection(const ob::StateSpace* space, std::vector<unsigned int> indices, const std::vector<double>& extents)
    : ob::ProjectionEvaluator(space), indices_(std::move(indices))
  {
    cellSizes_.resize(indices_.size());
    for (std::size_t i = 0; i < indices_.size(); ++i)
      cellSizes_[i] = std::max(1e-3, extents[indices_[i]] / 20.0);
  }
  unsigned int getDimension() const override { return static_cast<unsigned int>(indices_.size()); }
  // Nothing to do: the constructor has already set the cell sizes.
  void defaultCellSizes() override {}
  void project(const ob::State* state, Eigen::Ref<Eigen::VectorXd> projection) const override
  {
    const double* v = state->as<ob::RealVectorStateSpace::StateType>()->values;
    for (std::size_t i = 0; i < indices_.size(); ++i)
      projection[i] = v[indices_[i]];
  }

private:
  std::vector<unsigned int> indices_;
};

// Validity of group states against the scene: bounds, collisions (padding,
// ACM, attached bodies, octree: whatever the scene's checks include) and the
// path constraints. OMPL may call it from several threads (PRM), so each
// call borrows a robot state from a small pool.
class StateValidity : public ob::StateValidityChecker
{
public:
  // `base` is copied and supplies the values of joints outside the group, which OMPL's states do
  // not contain. The scene and the constraints are held by shared pointer and stay alive as long
  // as the checker.
  StateValidity(const ob::SpaceInformationPtr& si, planning_scene::PlanningSceneConstPtr scene,
                const moveit::core::JointModelGroup* jmg, const moveit::core::RobotState& base,
                std::shared_ptr<const kinematic_constraints::KinematicConstraintSet> path_constraints)
    : ob::StateValidityChecker(si)
    , scene_(std::move(scene))
    , jmg_(jmg)
    , base_(base)
    , path_constraints_(std::move(path_constraints))
  {
  }

  // Each test runs only if the one before it passed, so a state out of bounds costs no collision
  // check. The borrowed state may hold values from an earlier call; that does no harm, because the
  // group's positions are all overwritten and update() recomputes the transforms before the tests
  // read them.
  bool isValid(const ob::State* state) const override
  {
    const double* v = state->as<ob::RealVectorStateSpace::StateType>()->values;
    std::unique_ptr<moveit::core::RobotState> rs = borrow();
    rs->setJointGroupPositions(jmg_, v);
    rs->update();
    bool ok = rs->satisfiesBounds(jmg_);
    if (ok && path_constraints_ && !path_constraints_->empty())
      ok = path_constraints_->decide(*rs).satisfied;
    if (ok)
      ok = scene_->isStateValid(*rs, jmg_->getName());
    giveBack(std::move(rs));
    return ok;
  }

private:
  // Takes a state from the pool, or copies base_ when the pool is empty. The copy is made after
  // the lock is released, so a thread building a new state does not hold up the others. The pool
  // grows no larger than the highest number of calls that ran at once.
  std::unique_ptr<moveit::core::RobotState> borrow() const
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pool_.empty())
      {
        auto s = std::move(pool_.back());
        pool_.pop_back();
        return s;
      }
    }
    return std::make_unique<moveit::core::RobotState>(base_);
  }
  void giveBack(std::unique_ptr<moveit::core::RobotState> s) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool_.push_back(std::move(s));
  }

  planning_scene::PlanningSceneConstPtr scene_;
  const moveit::core::JointModelGroup* jmg_;
  const moveit::core::RobotState base_;
  std::shared_ptr<const kinematic_constraints::KinematicConstraintSet> path_constraints_;
  // Guards pool_. Both are mutable because OMPL calls isValid() through a const interface.
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<moveit::core::RobotState>> pool_;
};

// What one context needs to know, parsed from a configuration by OMPLPlannerManager::resolve().
// The defaults here apply when a setting is absent or its value is refused.
struct ContextSettings
{
  std::string type = DEFAULT_TYPE;
  // Settings passed on to the OMPL planner by name; those the chosen planner does not declare are
  // skipped in runAttempt().
  std::map<std::string, std::string> planner_params;
  double longest_valid_segment_fraction = 0.005;
  // Used by postProcess() for the spacing of the result's waypoints. 0 means not set, and
  // interpolation_segment takes precedence when both are set.
  double maximum_waypoint_distance = 0.0;
  double interpolation_segment = 0.0;
  unsigned int minimum_waypoint_count = 10;
  bool simplify = true;
  bool interpolate = true;
  std::vector<std::string> projection_joints;
  /// "Iteration[n]": the planner also stops after n iterations (0: only
  /// the time ends it).
  unsigned long iteration_limit = 0;
};

/// n of a planner configuration's "Iteration[n]" termination condition, or 0.
unsigned long iterationLimit(const std::string& condition)
{
  const std::string head = "Iteration[";
  // At least one character must stand between the brackets: "Iteration[5]" has 12 characters,
  // which is the 10 of the head plus 2, while "Iteration[]" has 11 and gives 0.
  if (condition.rfind(head, 0) != 0 || condition.size() < head.size() + 2 || condition.back() != ']')
    return 0;
  unsigned long n = 0;
  const char* first = condition.data() + head.size();
  const char* last = condition.data() + condition.size() - 1;
  const auto parsed = std::from_chars(first, last, n);
  // The digits must fill the brackets completely. "Iteration[500]" gives 500; "Iteration[12x]"
  // stops at the x and gives 0, as does a number too large for the type.
  return parsed.ec == std::errc() && parsed.ptr == last ? n : 0;
}

// One request's planning run. The manager sets the scene and the request before handing it out,
// and plan() reads both without a null check on the scene, so they must be set before solve().
// terminate() may come from another thread while solve() runs.
class OMPLPlanningContext : public planning_interface::PlanningContext
{
public:
  OMPLPlanningContext(const std::string& name, const std::string& group, ContextSettings settings,
                      unsigned int max_threads)
    : planning_interface::PlanningContext(name, group), settings_(std::move(settings)), max_threads_(max_threads)
  {
  }

  // Resets the stage record, lets plan() do the work and publishes the record for the calling
  // thread. The record is published on failure too, so it then shows how far the plan got.
  bool solve(planning_interface::MotionPlanResponse& res) override
  {
    const auto t0 = Clock::now();
    stages_ = PlanStageTimes();
    // Cleared first so that a reused response cannot carry an old trajectory beside a new error
    // code.
    res.trajectory_.reset();
    res.planner_id_ = request_.planner_id;
    res.error_code_.val = plan(res);
    res.planning_time_ = secondsSince(t0);
    stages_.total = res.planning_time_;
    last_stage_times = stages_;
    return res.error_code_.val == MoveItErrorCodes::SUCCESS;
  }

  // Runs the plain solve() and repackages its answer as one entry described as "plan". On failure
  // the three lists stay empty, and the error code and start state are still copied.
  bool solve(planning_interface::MotionPlanDetailedResponse& res) override
  {
    planning_interface::MotionPlanResponse simple;
    const bool ok = solve(simple);
    res.error_code_ = simple.error_code_;
    res.start_state_ = simple.start_state_;
    res.planner_id_ = simple.planner_id_;
    res.trajectory_.clear();
    res.description_.clear();
    res.processing_time_.clear();
    if (simple.trajectory_)
    {
      res.trajectory_.push_back(simple.trajectory_);
      res.description_.push_back("plan");
      res.processing_time_.push_back(simple.planning_time_);
    }
    return ok;
  }

  // Only raises a flag, which the `expired` test and the shortcutting poll. solve() does not lower
  // it, so a call that arrives just before solve() still takes effect, and a terminated context
  // needs clear() before it can plan again.
  bool terminate() override
  {
    terminate_ = true;
    return true;
  }

  void clear() override { terminate_ = false; }

private:
  // Works in fixed stages: budget, start state, goal states, attempts, result. An early return
  // hands back the error code of the first stage that failed. Start and goals are settled once, on
  // the calling thread, so the workers can read them without a lock.
  int plan(planning_interface::MotionPlanResponse& res)
  {
    const planning_scene::PlanningSceneConstPtr& scene = planning_scene_;
    const moveit::core::RobotModelConstPtr& model = scene->getRobotModel();
    const moveit::core::JointModelGroup* jmg = model->getJointModelGroup(group_);
    if (!jmg)
      return MoveItErrorCodes::INVALID_GROUP_NAME;

    // ---- time budget
    double allowed = request_.allowed_planning_time;
    // Tested on its own because a NaN would slip through the `<= 0` test below, and an infinite
    // time cannot be converted to clock ticks.
    if (std::isnan(allowed) || std::isinf(allowed))
    {
      RCLCPP_ERROR(LOGGER, "allowed_planning_time must be finite");
      return MoveItErrorCodes::FAILURE;
    }
    if (allowed <= 0.0)
    {
      RCLCPP_WARN(LOGGER, "allowed_planning_time %g is not positive; using 5 s", allowed);
      allowed = 5.0;
    }
    // The one deadline for this plan. Goal sampling, attempts, fresh starts and detours share it,
    // so time spent in an early stage is missing from the later ones.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(allowed));
    auto expired = [this, deadline] { return terminate_.load() || Clock::now() >= deadline; };

    // ---- start state
    auto stage_start = Clock::now();
    // The request's start state is applied on top of the scene's current state.
    moveit::core::RobotState start(scene->getCurrentState());
    if (!moveit::core::robotStateMsgToRobotState(request_.start_state, start, true))
    {
      RCLCPP_ERROR(LOGGER, "The start state of the request is malformed");
      return MoveItErrorCodes::INVALID_ROBOT_STATE;
    }
    start.update();
    // Written before the checks below, so a response refused by one of them still tells which
    // start state was used.
    moveit::core::robotStateToRobotStateMsg(start, res.start_state_);

    const kinematic_constraints::FrameResolverFn resolver = scene->getFrameResolver();
    auto path_constraints = std::make_shared<kinematic_constraints::KinematicConstraintSet>(model);
    if (!path_constraints->add(request_.path_constraints, resolver))
    {
      RCLCPP_ERROR(LOGGER, "The path constraints could not be used");
      return MoveItErrorCodes::FAILURE;
    }

    // Bounds, path constraints and scene validity are tested one after the other so that each
    // cause gets its own error code. Planning from a start that fails one of them would be
    // pointless, since StateValidity applies the same tests to the planner's states.
    if (!start.satisfiesBounds(jmg))
    {
      RCLCPP_ERROR(LOGGER, "The start state is outside the joint bounds of group '%s'", group_.c_str());
      return MoveItErrorCodes::START_STATE_INVALID;
    }
    if (!path_constraints->empty() && !path_constraints->decide(start).satisfied)
      return MoveItErrorCodes::START_STATE_VIOLATES_PATH_CONSTRAINTS;
    if (!scene->isStateValid(start, group_))
    {
      RCLCPP_ERROR(LOGGER, "The start state is in collision");
      return MoveItErrorCodes::START_STATE_IN_COLLISION;
    }

    stages_.start_checks = secondsSince(stage_start);

    // ---- goal states
    stage_start = Clock::now();
    // One vector of group positions per goal state, in the order sampled. The workers only read
    // it.
    std::vector<std::vector<double>> goal_values;
    const int goal_code = sampleGoals(scene, jmg, start, *path_constraints, resolver, expired, goal_values);
    stages_.goal_sampling = secondsSince(stage_start);
    if (goal_code != MoveItErrorCodes::SUCCESS)
      return goal_code;

    // ---- OMPL problem, one per attempt
    const unsigned int attempts = static_cast<unsigned int>(std::max(1, request_.num_planning_attempts));
    // No more threads than attempts: 8 attempts with max_threads_ at 4 run on 4 threads that keep
    // fetching the next attempt, and a single attempt runs on the calling thread.
    const unsigned int threads = std::max(1u, std::min(attempts, max_threads_));
    std::mutex best_mutex;
    std::vector<std::vector<double>> best_path;
    double best_length = std::numeric_limits<double>::infinity();
    // fetch_add() hands each number out once, so two workers cannot take the same attempt.
    std::atomic<unsigned int> next_attempt{ 0 };
    std::atomic<bool> timed_out{ false };
    // The body of a worker. It captures plan()'s locals by reference, which holds because the
    // threads are joined before plan() goes on. Stage times collect in a local record and are
    // merged once at the end, so the lock is not taken for each measurement.
    auto worker = [&] {
      PlanStageTimes worker_stages;
      while (next_attempt.fetch_add(1) < attempts && !expired())
      {
        std::vector<std::vector<double>> path;
        double length = 0.0;
        // A solution still clipped after its detours usually hugs a surface;
        // a new tree rarely does, so the attempt is planned afresh a few times.
        AttemptStatus status = AttemptStatus::FAILED;
        for (int fresh = 0; fresh < MAX_FRESH_STARTS && !expired(); ++fresh)
        {
          status = runAttempt(scene, jmg, start, path_constraints, goal_values, expired, deadline, path, length,
                              worker_stages);
          // A fresh start helps only against clipping. The deterministic planner would give the
          // same line again, so it gets one run.
          if (status != AttemptStatus::CLIPPED || settings_.type == DETERMINISTIC_TYPE)
            break;
        }
        if (status == AttemptStatus::SOLVED)
        {
          std::lock_guard<std::mutex> lock(best_mutex);
          // A tie keeps the path already stored. With several threads, which of two equally long
          // paths stays depends on which finished first.
          if (length < best_length)
          {
            best_length = length;
            best_path = std::move(path);
          }
        }
        else if (status == AttemptStatus::TIMED_OUT)
          timed_out = true;
      }
      std::lock_guard<std::mutex> lock(best_mutex);
      addStages(stages_, worker_stages);
    };
    if (threads == 1)
      worker();
    else
    {
      std::vector<std::thread> pool;
      for (unsigned int i = 0; i < threads; ++i)
        pool.emplace_back(worker);
      for (auto& t : pool)
        t.join();
    }
    // An empty best_path means that no attempt was solved: a solved attempt's path has at least
    // its start and goal. One attempt that ran out of time is enough to report TIMED_OUT here.
    if (best_path.empty())
    {
      if (terminate_)
        RCLCPP_INFO(LOGGER, "Planning was terminated");
      return timed_out ? MoveItErrorCodes::TIMED_OUT : MoveItErrorCodes::PLANNING_FAILED;
    }
    res.trajectory_ = std::make_shared<robot_trajectory::RobotTrajectory>(toTrajectory(model, jmg, start, best_path));
    return MoveItErrorCodes::SUCCESS;
  }

  template <typename Expired>
  int sampleGoals(const planning_scene::PlanningSceneConstPtr& scene, const moveit::core::JointModelGroup* jmg,
                  const moveit::core::RobotState& start, const kinematic_constraints::KinematicConstraintSet& path,
                  const kinematic_constraints::FrameResolverFn& resolver, const Expired& expired,
                  std::vector<std::vector<double>>& goal_values)
  {
    // The deterministic planner needs repeatable goals, hence a fixed seed per goal and a single
    // state each. The sampling planners get a few states, so a goal tree can grow from more than
    // one root.
    const bool deterministic = settings_.type == DETERMINISTIC_TYPE;
    // A few goal states help bidirectional planners; the deterministic
    // planner takes the first in sampling order.
    const std::size_t wanted = deterministic ? 1 : 3;
    // ik_seen and any_candidate record how far the best sample got, so that a failure can be told
    // apart: nothing sampled, samples outside the tolerances, or samples that were in tolerance
    // but invalid.
    bool ik_seen = false;
    bool any_candidate = false;
    for (std::size_t g = 0; g < request_.goal_constraints.size(); ++g)
    {
      const auto& goal_msg = request_.goal_constraints[g];
      kinematic_constraints::KinematicConstraintSet goal_set(scene->getRobotModel());
      if (!goal_set.add(goal_msg, resolver) || goal_set.empty())
      {
        RCLCPP_ERROR(LOGGER, "Goal constraints %zu are invalid", g);
        return MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS;
      }
      auto sampler = constraint_samplers::ConstraintSamplerManager::selectDefaultSampler(scene, group_, goal_msg);
      if (!sampler)
      {
        RCLCPP_ERROR(LOGGER, "No sampler for goal constraints %zu of group '%s'", g, group_.c_str());
        return MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS;
      }
      // The deterministic seeds depend only on the goal's index. Otherwise the counter moves on
      // with each sampler: two goals in a first solve() get 0x5eec and 0x5eef, and the next
      // solve() on this context starts at 0x5eee, so a repeat draws other samples.
      sampler->seed(deterministic ? 0x5eedu + static_cast<std::uint32_t>(g) : 0x5eedu ^ seed_counter_++);
      const bool joint_goal = dynamic_cast<constraint_samplers::JointConstraintSampler*>(sampler.get()) != nullptr;
      // Joint windows are cheap to sample; IK tries cost up to an IK timeout each.
      const unsigned int tries = joint_goal ? 200 : 60;
      moveit::core::RobotState candidate(start);
      // The cap is on the running total, so an earlier goal's shortfall passes to the next. With 3
      // wanted per goal and two goals, the first stops at 3 states and the second at 6 in all; if
      // the first found one state, the second may add five.
      for (unsigned int i = 0; i < tries && goal_values.size() < wanted * (g + 1) && !expired(); ++i)
      {
        if (!sampler->sample(candidate, start, 1))
          continue;
        ik_seen = true;
        candidate.update();
        // The sample is tested against the full goal set, not just trusted to the sampler, so a
        // state that misses a tolerance is dropped. update() must come first because pose
        // constraints depend on link transforms.
        if (!candidate.satisfiesBounds(jmg) || !goal_set.decide(candidate).satisfied)
          continue;
        any_candidate = true;
        if (!path.empty() && !path.decide(candidate).satisfied)
          continue;
        if (!scene->isStateValid(candidate, group_))
          continue;
        std::vector<double> v;
        candidate.copyJointGroupPositions(jmg, v);
        goal_values.push_back(v);
        // a joint goal's centre is the goal; further samples only add spread
        if (joint_goal && deterministic)
          break;
      }
    }
    // One usable state from any of the goals is enough; goals that yielded nothing are then passed
    // over. Error codes are worked out only when the list is empty.
    if (!goal_values.empty())
      return MoveItErrorCodes::SUCCESS;
    // Asked before the reasons below: when time ran out, the lack of samples says nothing about
    // whether the goal can be reached.
    if (expired())
      return terminate_ ? MoveItErrorCodes::PLANNING_FAILED : MoveItErrorCodes::TIMED_OUT;
    if (!ik_seen)
    {
      RCLCPP_ERROR(LOGGER, "No state of group '%s' reaches the goal (no IK solution)", group_.c_str());
      return MoveItErrorCodes::NO_IK_SOLUTION;
    }
    RCLCPP_ERROR(LOGGER, "Every goal state found for group '%s' is invalid (%s)", group_.c_str(),
                 any_candidate ? "in collision or violating path constraints" : "outside the goal tolerances");
    return MoveItErrorCodes::GOAL_STATE_INVALID;
  }

  enum class AttemptStatus
  {
    SOLVED,     // path and length are set
    TIMED_OUT,  // the budget ran out
    CLIPPED,    // a solution was found but clips an obstacle between its motion checks
    FAILED
  };
  // Detours planned into one solution at most; each one replaces a stretch
  // that clipped an obstacle.
  static constexpr int MAX_DETOURS = 8;
  // Plans of one attempt at most, when detours do not clear a solution.
  static constexpr int MAX_FRESH_STARTS = 3;

  /// An OMPL problem over the group's joints with the scene's validity, no
  /// start or goal yet. Motions are checked at the configured fraction of the
  /// space's extent, and at most `max_segment` apart when that is given.
  std::unique_ptr<og::SimpleSetup> makeSetup(const planning_scene::PlanningSceneConstPtr& scene,
                                             const moveit::core::JointModelGroup* jmg,
                                             const moveit::core::RobotState& start,
                                             const std::shared_ptr<const kinematic_constraints::KinematicConstraintSet>&
                                                 path_constraints,
                                             double max_segment = 0.0) const
  {
    const unsigned int dim = jmg->getVariableCount();
    auto space = std::make_shared<ob::RealVectorStateSpace>(dim);
    ob::RealVectorBounds bounds(dim);
    std::vector<double> extents(dim, 1.0);
    const auto& names = jmg->getVariableNames();
    const auto& model = scene->getRobotModel();
    for (unsigned int i = 0; i < dim; ++i)
    {
      // A variable without position bounds gets the range from -pi to pi. The real-vector space
      // treats it as a plain interval, so its motions go through the range and do not wrap around
      // at the ends.
      const moveit::core::VariableBounds& b = model->getVariableBounds(names[i]);
      bounds.setLow(i, b.position_bounded_ ? b.min_position_ : -M_PI);
      bounds.setHigh(i, b.position_bounded_ ? b.max_position_ : M_PI);
      extents[i] = bounds.high[i] - bounds.low[i];
    }
    space->setBounds(bounds);
    // OMPL takes the check spacing as a fraction of the space's extent, the diagonal of the
    // bounds. Ranges of 6 and 8 give an extent of 10, so 0.005 means checks at most 0.05 apart; a
    // max_segment of 0.02 lowers the fraction to 0.002. The minimum means that max_segment can
    // only make the checks finer.
    double segment_fraction = settings_.longest_valid_segment_fraction;
    if (max_segment > 0.0)
      segment_fraction = std::min(segment_fraction, max_segment / space->getMaximumExtent());
    space->setLongestValidSegmentFraction(segment_fraction);
    std::vector<unsigned int> idx;
    // Indices follow the order in which the configuration lists the joints. Names that are not in
    // this group are skipped; if none is left, the group's first two variables are used, or its
    // one variable.
    for (const auto& j : settings_.projection_joints)
      for (unsigned int i = 0; i < dim; ++i)
        if (names[i] == j)
          idx.push_back(i);
    if (idx.empty())
      for (unsigned int i = 0; i < std::min(2u, dim); ++i)
        idx.push_back(i);
    // Planners that divide the space into cells (KPIECE1 and its relatives, SBL, ProjEST) look up
    // this default projection. The space owns the projection, which is why the projection is given
    // a raw pointer: a shared one would keep both alive for good.
    space->registerDefaultProjection(std::make_shared<JointProjection>(space.get(), idx, extents));
    auto ss = std::make_unique<og::SimpleSetup>(space);
    ss->setStateValidityChecker(
        std::make_shared<StateValidity>(ss->getSpaceInformation(), scene, jmg, start, path_constraints));
    return ss;
  }

  // Copies the values into a state that frees itself. Where .get() passes it to OMPL inside one
  // expression, the state lives until that expression ends. `values` must not be longer than the
  // space's dimension.
  static ob::ScopedState<> toState(const ob::StateSpacePtr& space, const std::vector<double>& values)
  {
    ob::ScopedState<> s(space);
    for (std::size_t i = 0; i < values.size(); ++i)
      s[i] = values[i];
    return s;
  }

  // Copies the first `dim` values of each state out of OMPL's memory, so the result outlives the
  // path and its space.
  static std::vector<std::vector<double>> toValues(const og::PathGeometric& path, unsigned int dim)
  {
    std::vector<std::vector<double>> out;
    for (std::size_t i = 0; i < path.getStateCount(); ++i)
    {
      const double* v = path.getState(i)->as<ob::RealVectorStateSpace::StateType>()->values;
      out.emplace_back(v, v + dim);
    }
    return out;
  }

  /// Shortcuts (unless the planner is the deterministic one) and interpolates
  /// a solution; the time of each goes to `stages` when given.
  void postProcess(og::PathGeometric& path, const ob::SpaceInformationPtr& si, const ob::GoalPtr& goal,
                   PlanStageTimes* stages = nullptr) const
  {
    auto stage_start = Clock::now();
    // A path of two states has nothing to shorten. The deterministic planner is left out so that
    // its answer stays the straight line and does not depend on random shortcuts.
    if (settings_.simplify && settings_.type != DETERMINISTIC_TYPE && path.getStateCount() > 2)
    {
      og::PathSimplifier simplifier(si, goal);
      // Shortcutting stops when it converges; the bound only protects the budget.
      const auto simplify_end = Clock::now() + std::chrono::milliseconds(200);
      simplifier.simplify(path, ob::PlannerTerminationCondition([&] {
                            return terminate_.load() || Clock::now() >= simplify_end;
                          }));
    }
    if (stages)
    {
      stages->simplify += secondsSince(stage_start);
      stage_start = Clock::now();
    }
    if (settings_.interpolate)
    {
      // An explicit `interpolation` length comes first, then maximum_waypoint_distance, then a
      // hundredth of the space's extent.
      const double segment = settings_.interpolation_segment > 0.0 ?
                                 settings_.interpolation_segment :
                                 (settings_.maximum_waypoint_distance > 0.0 ?
                                      settings_.maximum_waypoint_distance :
                                      si->getStateSpace()->getMaximumExtent() / 100.0);
      // With an extent of 10 the default segment is 0.1: a path of length 2.34 gives 24 waypoints,
      // and one of length 0.5 gives 5, raised to the minimum of 10. OMPL only adds states here, so
      // a path that already has more keeps them.
      const auto count = static_cast<unsigned int>(std::ceil(path.length() / segment));
      path.interpolate(std::max(count, settings_.minimum_waypoint_count));
    }
    if (stages)
      stages->interpolate += secondsSince(stage_start);
  }

  template <typename Expired>
  AttemptStatus runAttempt(const planning_scene::PlanningSceneConstPtr& scene, const moveit::core::JointModelGroup* jmg,
                           const moveit::core::RobotState& start,
                           const std::shared_ptr<const kinematic_constraints::KinematicConstraintSet>& path_constraints,
                           const std::vector<std::vector<double>>& goal_values, const Expired& expired,
                           Clock::time_point deadline, std::vector<std::vector<double>>& path_out,
                           double& length_out, PlanStageTimes& stages)
  {
    // Builds a complete OMPL problem of its own, so attempts on different threads share no planner
    // or space, only the scene, the constraints and the goal states. path_out and length_out are
    // meaningful only with SOLVED; a clipped attempt leaves its refused path in path_out.
    auto stage_start = Clock::now();
    const unsigned int dim = jmg->getVariableCount();
    auto ss = makeSetup(scene, jmg, start, path_constraints);
    const ob::SpaceInformationPtr& si = ss->getSpaceInformation();
    const ob::StateSpacePtr& space = si->getStateSpace();
    std::vector<double> start_values;
    start.copyJointGroupPositions(jmg, start_values);
    ss->setStartState(toState(space, start_values));
    auto goals = std::make_shared<ob::GoalStates>(si);
    for (const auto& g : goal_values)
      goals->addState(toState(space, g));
    ss->setGoal(goals);

    ob::PlannerPtr planner;
    if (settings_.type == DETERMINISTIC_TYPE)
      planner = std::make_shared<DeterministicPlanner>(si);
    else
      planner = allocatePlanner(settings_.type, si);
    if (!planner)
      return AttemptStatus::FAILED;
    // A configuration may carry settings meant for another planner type, for instance when a
    // request names a bare type and inherits its group's settings. An undeclared setting is
    // therefore only a debug message, while a value that the planner refuses is a warning.
    for (const auto& p : settings_.planner_params)
    {
      if (planner->params().hasParam(p.first))
      {
        if (!planner->params().setParam(p.first, p.second))
          RCLCPP_WARN(LOGGER, "Planner %s refused %s = %s", settings_.type.c_str(), p.first.c_str(),
                      p.second.c_str());
      }
      else
        RCLCPP_DEBUG(LOGGER, "Planner %s has no setting '%s'", settings_.type.c_str(), p.first.c_str());
    }
    ss->setPlanner(planner);
    // Must follow the parameters: a planner fills in the settings left open, such as the range,
    // during its setup.
    ss->setup();

    // Optimizing planners improve their path until told to stop: they stop
    // with a fifth of the remaining budget left for checking the path and
    // planning detours into it.
    auto stop = deadline;
    // With 1 s left the solve stops after 0.8 s. Without the margin such a planner would use up
    // the deadline, and a path that clips an obstacle could no longer be repaired, since `expired`
    // ends the detours. Other planners return at their first solution and may use the whole time.
    if (planner->getSpecs().optimizingPaths)
    {
      const auto now = Clock::now();
      if (now < deadline)
        stop = now + (deadline - now) * 4 / 5;
    }
    // An iteration limit ends the solve after that many iterations, or at
    // the time, whichever comes first.
    const auto iterations = std::make_shared<unsigned long>(0);
    const ob::PlannerTerminationCondition ptc([&expired, stop, iterations, limit = settings_.iteration_limit] {
      return expired() || Clock::now() >= stop || (limit > 0 && ++*iterations > limit);
    });
    stages.setup += secondsSince(stage_start);
    stage_start = Clock::now();
    const ob::PlannerStatus status = ss->solve(ptc);
    stages.solve += secondsSince(stage_start);
    ++stages.solves;
    // Only an exact solution counts. An approximate one ends short of the goal, so it is treated
    // as a failure.
    if (status != ob::PlannerStatus::EXACT_SOLUTION)
      return status == ob::PlannerStatus::TIMEOUT ? AttemptStatus::TIMED_OUT : AttemptStatus::FAILED;

    og::PathGeometric path = ss->getSolutionPath();
    postProcess(path, si, goals, &stages);
    path_out = toValues(path, dim);

    // The answer must pass the same dense check the pipeline applies to it.
    // Motion checks at the configured resolution can miss an obstacle corner
    // between two of them; such a stretch is replaced by a detour planned with
    // finer checks (the deterministic planner answers a straight line or nothing).
    // Waypoints before `checked` and the motions between them passed already.
    const auto& model = scene->getRobotModel();
    // Index of the waypoint from which the next dense check starts. It saves checking the front
    // part again after each detour.
    std::size_t checked = 0;
    for (int detours = 0;; ++detours)
    {
      planning_scene::DensePathFault fault;
      stage_start = Clock::now();
      // Checks the path from `checked` on. When it is refused, `fault` tells where, counted from
      // the first waypoint of the shortened trajectory.
      const bool dense_valid = planning_scene::isPathDenselyValid(
          *scene, toTrajectory(model, jmg, start, path_out, checked), *path_constraints, {}, &fault);
      stages.dense_check += secondsSince(stage_start);
      if (dense_valid)
        break;
      stage_start = Clock::now();
      // Books the time spent so far before giving up, so each way out of the repair is counted
      // under detours.
      const auto clipped = [&stages, &stage_start] {
        stages.detours += secondsSince(stage_start);
        return AttemptStatus::CLIPPED;
      };
      // Back to an index into path_out: with `checked` at 3, a fault at waypoint 2 of the
      // shortened trajectory is waypoint 5 of the path.
      fault.waypoint += checked;
      // A fault at waypoint 0 has no good waypoint before it from which a detour could start.
      if (settings_.type == DETERMINISTIC_TYPE || detours == MAX_DETOURS || expired() || fault.waypoint == 0)
        return clipped();
      // From the last good waypoint to the next valid one.
      const std::size_t from = fault.waypoint - 1;
      std::size_t to = fault.waypoint;
      // A fraction of 1 puts the fault at the waypoint itself, so it cannot be the detour's end,
      // and the search moves on to the next valid one. If the path ends first, the goal itself is
      // refused and no detour can help. With a smaller fraction the fault lies on the motion and
      // the waypoint stays as the end.
      if (fault.fraction >= 1.0)
      {
        while (to < path_out.size() && !si->isValid(toState(space, path_out[to]).get()))
          ++to;
        if (to == path_out.size())
          return clipped();
      }
      std::vector<std::vector<double>> detour;
      const bool detoured =
          planDetour(scene, jmg, start, path_constraints, path_out[from], path_out[to], expired, deadline, detour);
      ++stages.detour_count;
      if (!detoured)
        return clipped();
      RCLCPP_DEBUG(LOGGER, "Waypoints %zu to %zu clipped an obstacle between motion checks; replaced by a detour",
                   from, to);
      // The detour contains both of its ends, so waypoints `from` to `to` are left out and neither
      // end appears twice. With 10 waypoints, from 3, to 5 and a detour of 12, the new path has 3
      // + 12 + 4 = 19 waypoints.
      std::vector<std::vector<double>> spliced(path_out.begin(), path_out.begin() + static_cast<std::ptrdiff_t>(from));
      spliced.insert(spliced.end(), detour.begin(), detour.end());
      spliced.insert(spliced.end(), path_out.begin() + static_cast<std::ptrdiff_t>(to) + 1, path_out.end());
      path_out = std::move(spliced);
      // The detour begins at this index, so the next check covers the detour and all that follows
      // it, but not the part before.
      checked = from;
      stages.detours += secondsSince(stage_start);
    }
    // Measured after the last splice, so plan() compares attempts by the paths they would really
    // return, detours included.
    length_out = 0.0;
    for (std::size_t i = 1; i < path_out.size(); ++i)
      length_out += si->distance(toState(space, path_out[i - 1]).get(), toState(space, path_out[i]).get());
    return AttemptStatus::SOLVED;
  }

  /// A path from `a` to `b` (both included) with finer motion checks, or false.
  template <typename Expired>
  bool planDetour(const planning_scene::PlanningSceneConstPtr& scene, const moveit::core::JointModelGroup* jmg,
                  const moveit::core::RobotState& start,
                  const std::shared_ptr<const kinematic_constraints::KinematicConstraintSet>& path_constraints,
                  const std::vector<double>& a, const std::vector<double>& b, const Expired& expired,
                  Clock::time_point deadline, std::vector<std::vector<double>>& detour) const
  {
    // Motion checks as fine as the dense check's, in short steps: a detour is
    // a small piece of the path.
    auto ss = makeSetup(scene, jmg, start, path_constraints, planning_scene::DENSE_PATH_CHECK_STEP);
    // A problem of its own with its own space: the finer resolution is a property of the space and
    // would otherwise slow down the main one too.
    const ob::SpaceInformationPtr& si = ss->getSpaceInformation();
    ss->setStartAndGoalStates(toState(si->getStateSpace(), a), toState(si->getStateSpace(), b));
    auto planner = std::make_shared<og::RRTConnect>(si);
    // Set before setup(), which would otherwise choose a range itself. A twentieth of the extent
    // keeps each extension of the trees short.
    planner->setRange(si->getStateSpace()->getMaximumExtent() / 20.0);
    ss->setPlanner(planner);
    ss->setup();
    // A detour gets at most half of what is left.
    const auto now = Clock::now();
    // With 600 ms left a detour may plan for 300 ms, and a following one for at most half of what
    // then remains. One hard detour thus cannot use up the time for the others.
    const auto stop = now < deadline ? now + (deadline - now) / 2 : deadline;
    if (ss->solve(ob::PlannerTerminationCondition([&expired, stop] { return expired() || Clock::now() >= stop; })) !=
        ob::PlannerStatus::EXACT_SOLUTION)
      return false;
    og::PathGeometric path = ss->getSolutionPath();
    // Smoothed and interpolated like the main path. No stage record is passed, so this time
    // appears under detours and not also under simplify and interpolate.
    postProcess(path, si, ss->getGoal());
    detour = toValues(path, jmg->getVariableCount());
    return true;
  }

  /// The path from waypoint `first` on as a trajectory of the group.
  static robot_trajectory::RobotTrajectory toTrajectory(const moveit::core::RobotModelConstPtr& model,
                                                        const moveit::core::JointModelGroup* jmg,
                                                        const moveit::core::RobotState& start,
                                                        const std::vector<std::vector<double>>& path,
                                                        std::size_t first = 0)
  {
    // Joints outside the group keep the values they have in `start`. Waypoints are added with a
    // duration of 0: the result is a path, and its timing is left to a later step.
    robot_trajectory::RobotTrajectory traj(model, jmg);
    moveit::core::RobotState s(start);
    for (std::size_t i = first; i < path.size(); ++i)
    {
      s.setJointGroupPositions(jmg, path[i]);
      s.update();
      traj.addSuffixWayPoint(s, 0.0);
    }
    return traj;
  }

  ContextSettings settings_;
  unsigned int max_threads_;
  // Written by the calling thread while no worker runs, and by the workers under best_mutex.
  PlanStageTimes stages_;
  std::atomic<bool> terminate_{ false };
  // Needs no lock, since goals are sampled before the workers start.
  std::uint32_t seed_counter_ = 1;
};

// Keeps the model and the configurations and holds no state of a single request, so
// getPlanningContext() can be const and gives each request a new context.
class OMPLPlannerManager : public planning_interface::PlannerManager
{
public:
  OMPLPlannerManager()
  {
    // OMPL's own console output would flood test and product logs.
    ompl::msg::setLogLevel(ompl::msg::LOG_WARN);
  }

  // Turns the flat parameter names into one configuration per "<group>[<name>]" and one per group
  // with settings of its own. Only a null model makes it fail; without parameters it succeeds with
  // no configurations, and resolve() then works from the defaults.
  bool initialize(const moveit::core::RobotModelConstPtr& model, const std::shared_ptr<rclcpp::Node>& node,
                  const std::string& parameter_namespace) override
  {
    model_ = model;
    if (!model_)
      return false;
    const std::string prefix = parameter_namespace.empty() ? "" : parameter_namespace + ".";
    const auto params = collectParameters(node, prefix);
    auto get = [&params, &prefix](const std::string& key) -> const rclcpp::ParameterValue* {
      auto it = params.find(prefix + key);
      return it == params.end() ? nullptr : &it->second;
    };
    // planner_configs.<name>.<key>
    std::map<std::string, std::map<std::string, std::string>> named;
    const std::string pc_prefix = prefix + "planner_configs.";
    for (const auto& p : params)
    {
      // Splits at the first dot: "planner_configs.fast.range" is stored as setting "range" of
      // configuration "fast". A name without a second part has no setting to store and is skipped.
      if (p.first.compare(0, pc_prefix.size(), pc_prefix) != 0)
        continue;
      const std::string rest = p.first.substr(pc_prefix.size());
      const auto dot = rest.find('.');
      if (dot == std::string::npos)
        continue;
      named[rest.substr(0, dot)][rest.substr(dot + 1)] = valueToString(p.second);
    }
    planning_interface::PlannerConfigurationMap configs;
    for (const std::string& group : model_->getJointModelGroupNames())
    {
      // The group's direct settings. Keys with a further dot are left out, and so is
      // planner_configs, which is a list of names and not a setting.
      std::map<std::string, std::string> group_settings;
      const std::string gp = prefix + group + ".";
      for (const auto& p : params)
        if (p.first.compare(0, gp.size(), gp) == 0)
        {
          const std::string key = p.first.substr(gp.size());
          if (key.find('.') == std::string::npos && key != "planner_configs")
            group_settings[key] = valueToString(p.second);
        }
      std::vector<std::string> names;
      // Only a string array is read as the list; a value of another type counts as an empty list.
      if (const auto* v = get(group + ".planner_configs"))
      {
        if (v->get_type() == rclcpp::ParameterType::PARAMETER_STRING_ARRAY)
          names = v->get<std::vector<std::string>>();
      }
      for (const auto& n : names)
      {
        auto it = named.find(n);
        if (it == named.end())
        {
          RCLCPP_WARN(LOGGER, "Group '%s' names unknown planner configuration '%s'", group.c_str(), n.c_str());
          continue;
        }
        planning_interface::PlannerConfigurationSettings s;
        s.group = group;
        s.name = group + "[" + n + "]";
        // The group's settings form the base and the named configuration overwrites them, so for
        // "<group>[<name>]" the more specific value wins.
        s.config = group_settings;
        for (const auto& kv : it->second)
          s.config[kv.first] = kv.second;
        configs[s.name] = s;
      }
      // The entry under the group's own name serves requests without a planner id. insert() does
      // not replace existing keys, so here the group's own settings win over the default
      // configuration: with a group range of 0.5 and a default configuration range of 0.1, this
      // entry keeps 0.5. In "<group>[<name>]" the same pair gives 0.1.
      if (!group_settings.empty() || !names.empty())
      {
        planning_interface::PlannerConfigurationSettings s;
        s.group = group;
        s.name = group;
        s.config = group_settings;
        auto def = group_settings.find("default_planner_config");
        if (def != group_settings.end() && named.count(def->second))
          for (const auto& kv : named[def->second])
            s.config.insert(kv);
        configs[s.name] = s;
      }
    }
    setPlannerConfigurations(configs);
    return true;
  }

  std::string getDescription() const override { return "OMPL"; }

  // Lists the configuration names and adds the test planner, which needs no configuration. Bare
  // types such as "RRTConnect" are accepted as well but not listed.
  void getPlanningAlgorithms(std::vector<std::string>& algs) const override
  {
    algs.clear();
    for (const auto& c : config_settings_)
      algs.push_back(c.first);
    algs.push_back(DETERMINISTIC_TEST_PLANNER);
  }

  void setPlannerConfigurations(const planning_interface::PlannerConfigurationMap& pcs) override
  {
    // Only warns: the configuration is stored as given, and resolve() applies the fallback. The
    // new map replaces the old one completely; nothing is merged.
    for (const auto& c : pcs)
    {
      auto t = c.second.config.find("type");
      if (t != c.second.config.end() && !knownType(t->second))
        RCLCPP_WARN(LOGGER, "Planner configuration '%s' has unknown type '%s'; RRTConnect is used instead",
                    c.first.c_str(), t->second.c_str());
    }
    config_settings_ = pcs;
  }

  // Tests the same conditions on the request that getPlanningContext() reports as errors, without
  // a message, so the two must be changed together.
  bool canServiceRequest(const planning_interface::MotionPlanRequest& req) const override
  {
    return model_ && model_->hasJointModelGroup(req.group_name) && !req.goal_constraints.empty() &&
           req.trajectory_constraints.constraints.empty();
  }

  planning_interface::PlanningContextPtr getPlanningContext(const planning_scene::PlanningSceneConstPtr& scene,
                                                            const planning_interface::MotionPlanRequest& req,
                                                            moveit_msgs::msg::MoveItErrorCodes& error_code) const override
  {
    // Set first so that a return without a more specific code still reports a failure.
    error_code.val = MoveItErrorCodes::FAILURE;
    if (!scene || !model_)
    {
      RCLCPP_ERROR(LOGGER, "No planning scene or robot model");
      return nullptr;
    }
    if (req.group_name.empty() || !model_->hasJointModelGroup(req.group_name))
    {
      RCLCPP_ERROR(LOGGER, "Unknown planning group '%s'", req.group_name.c_str());
      error_code.val = MoveItErrorCodes::INVALID_GROUP_NAME;
      return nullptr;
    }
    if (req.goal_constraints.empty())
    {
      RCLCPP_ERROR(LOGGER, "The request has no goal constraints");
      error_code.val = MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS;
      return nullptr;
    }
    if (!req.trajectory_constraints.constraints.empty())
    {
      RCLCPP_ERROR(LOGGER, "Trajectory constraints are not supported");
      error_code.val = MoveItErrorCodes::INVALID_MOTION_PLAN;
      return nullptr;
    }
    ContextSettings settings = resolve(req.group_name, req.planner_id);
    // hardware_concurrency() may return 0 when the number is unknown; the context needs at least
    // one thread.
    const unsigned int hw = std::max(1u, std::thread::hardware_concurrency());
    auto context = std::make_shared<OMPLPlanningContext>(
        req.group_name + "[" + (req.planner_id.empty() ? std::string("default") : req.planner_id) + "]",
        req.group_name, settings, hw);
    context->setPlanningScene(scene);
    context->setMotionPlanRequest(req);
    registerActiveContext(context);
    error_code.val = MoveItErrorCodes::SUCCESS;
    return context;
  }

private:
  // Chooses the configuration for a request, then parses its strings into ContextSettings. It does
  // not fail: an unknown planner id falls back to the group's entry, and an unknown type or a
  // malformed value to the built-in default.
  ContextSettings resolve(const std::string& group, const std::string& planner_id) const
  {
    std::map<std::string, std::string> config;
    // The group's own entry, used as the base where the id names no configuration of its own. It
    // is missing when the group has no settings, and `config` then stays empty.
    auto group_entry = config_settings_.find(group);
    bool found = false;
    if (planner_id.empty())
    {
      if (group_entry != config_settings_.end())
        config = group_entry->second.config;
      found = true;
    }
    else if (planner_id == DETERMINISTIC_TEST_PLANNER)
    {
      if (group_entry != config_settings_.end())
        config = group_entry->second.config;
      config["type"] = DETERMINISTIC_TYPE;
      found = true;
    }
    else
    {
      // The first key matches a short name, the second an id written out in full, such as
      // "arm[fast]". The group test keeps a request from picking up another group's configuration
      // through its full name.
      for (const std::string& key : { group + "[" + planner_id + "]", planner_id })
      {
        auto it = config_settings_.find(key);
        if (it != config_settings_.end() && (it->second.group.empty() || it->second.group == group))
        {
          config = it->second.config;
          found = true;
          break;
        }
      }
      // A configuration of the same name has been tried first, so one called "RRT" may hold quite
      // different settings from the bare type. For the bare type the group's settings are kept and
      // just the type is replaced.
      if (!found && knownType(planner_id))
      {
        if (group_entry != config_settings_.end())
          config = group_entry->second.config;
        config["type"] = normaliseType(planner_id);
        found = true;
      }
    }
    if (!found)
    {
      RCLCPP_WARN(LOGGER,
                  "Cannot find planning configuration for group '%s' using planner '%s'. Will use defaults instead.",
                  group.c_str(), planner_id.c_str());
      if (group_entry != config_settings_.end())
        config = group_entry->second.config;
    }
    ContextSettings s;
    auto type = config.find("type");
    s.type = (type != config.end() && knownType(type->second)) ? normaliseType(type->second) : DEFAULT_TYPE;
    double d = 0.0;
    // Values out of range are ignored and the default stays. Keys that the branches do not handle
    // go to the planner, except those in CONTEXT_KEYS, which are dropped so that they are not
    // offered to it as settings.
    for (const auto& kv : config)
    {
      const std::string& k = kv.first;
      const std::string& v = kv.second;
      if (k == "longest_valid_segment_fraction")
      {
        if (parseDouble(v, d) && d > 0.0 && d <= 1.0)
          s.longest_valid_segment_fraction = d;
      }
      else if (k == "maximum_waypoint_distance")
      {
        if (parseDouble(v, d) && d > 0.0)
          s.maximum_waypoint_distance = d;
      }
      else if (k == "interpolation")
      {
        // a segment length for the result; 0 keeps the default resolution
        if (parseDouble(v, d) && d > 0.0)
          s.interpolation_segment = d;
      }
      else if (k == "minimum_waypoint_count")
      {
        // Fewer than 2 is refused, since a path needs its start and its end. The value arrives as
        // text and is cut to a whole number, so 12.7 gives 12.
        if (parseDouble(v, d) && d >= 2.0)
          s.minimum_waypoint_count = static_cast<unsigned int>(d);
      }
      else if (k == "termination_condition")
      {
        s.iteration_limit = iterationLimit(v);
        if (s.iteration_limit == 0)
          RCLCPP_ERROR(LOGGER, "Unknown planner termination condition '%s': the planner runs until its time is up",
                       v.c_str());
      }
      else if (k == "simplify_solutions")
        s.simplify = parseBool(v, true);
      else if (k == "interpolate")
        s.interpolate = parseBool(v, true);
      else if (k == "projection_evaluator")
      {
        const auto open = v.find('(');
        const auto close = v.rfind(')');
        if (v.rfind("joints", 0) == 0 && open != std::string::npos && close != std::string::npos && close > open)
        {
          std::stringstream ss(v.substr(open + 1, close - open - 1));
          std::string j;
          while (std::getline(ss, j, ','))
          {
            // Strips blanks at both ends, so "joints(a, b)" gives "a" and "b". A name of blanks
            // only is erased by the first step; the second is then harmless, because npos + 1 is
            // 0, and the empty name is not added.
            j.erase(0, j.find_first_not_of(" \t"));
            j.erase(j.find_last_not_of(" \t") + 1);
            if (!j.empty())
              s.projection_joints.push_back(j);
          }
        }
      }
      else if (!CONTEXT_KEYS.count(k))
        s.planner_params[k] = v;
    }
    return s;
  }

  moveit::core::RobotModelConstPtr model_;
};

// Registers the manager when the library is loaded.
struct Registrar
{
  // Runs while the library's static objects are built. The registry is given a factory and not an
  // object, so each call of the factory makes a manager that still needs initialize().
  Registrar()
  {
    planning_interface::registerPlannerManager(OMPL_PLANNER_PLUGIN,
                                               [] { return std::make_shared<OMPLPlannerManager>(); });
  }
};
const Registrar registrar;
}  // namespace

planning_interface::PlannerManagerPtr createOMPLPlannerManager()
{
  return std::make_shared<OMPLPlannerManager>();
}

PlanStageTimes lastPlanStageTimes()
{
  // Returns a copy, so a later plan on this thread does not change figures already read.
  return last_stage_times;
}
}  // namespace ompl_interface
