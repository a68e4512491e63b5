// RRTConnect on the test arm in the standard cluttered scene (test/arm_scene.hpp).
//
// BM_PipelineVsPlainOMPL: the planning pipeline against plain OMPL doing the
// same planning work, one plan of each per iteration (their order alternates),
// so machine load falls on both alike. Both sides check states the same way
// (group bounds, then the scene's validity) at the same motion resolution,
// plan to as many goal states within the goal's tolerance, stop on a polled
// time limit (no time-checking thread), shortcut with OMPL's
// PathSimplifier under the same 0.2 s bound and interpolate to the same
// resolution. What only the pipeline does (goal sampling, dense checks,
// detours, the pipeline's own solution check) is reported as its own stage, so
// the pipeline's overhead can be read stage by stage. Its Time column is one
// plan of each side; the counters split it.
//
// BM_PipelinePoseGoal: the same pipeline to a pose goal (goal states by IK).
// BM_ParallelPipelines: 1, 2, 4 and 8 pipelines planning on their own threads.
//
// Counters are means in ms per plan unless named otherwise; load1_* is the
// machine's one-minute load average (getloadavg) at the start and end of each
// benchmark: the machine is shared, so read every figure beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ompl/base/PlannerTerminationCondition.h>
#include <ompl/base/goals/GoalStates.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/PathSimplifier.h>
#include <ompl/geometric/SimpleSetup.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/Console.h>

#include <moveit/ompl_interface/ompl_planner_manager.h>
#include <moveit/planning_scene/dense_path_check.h>

#include "../test/arm_scene.hpp"

namespace
{
namespace ob = ompl::base;
namespace og = ompl::geometric;
using Clock = std::chrono::steady_clock;

constexpr double ALLOWED_PLANNING_TIME = 1.0;  // s, per plan
constexpr double GOAL_TOLERANCE = 1e-3;        // rad, each joint of the joint goal
// Goal states the pipeline samples from a joint goal for a sampling planner.
// The shortcutting looks for a better end among them, so plain OMPL gets as
// many: the same goal problem makes the same shortcutting work.
constexpr int GOAL_STATES = 3;
// The pipeline bounds shortcutting by this much; plain OMPL gets the same.
constexpr double SIMPLIFY_BOUND = 0.2;  // s
constexpr int PLANS = 200;

double msSince(Clock::time_point from)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double processCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double load1()
{
  double load[1] = { 0.0 };
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

double parameter(const std::string& name)
{
  for (const auto& p : arm_scene::pipelineParameters())
    if (p.get_name() == name)
      return p.as_double();
  std::abort();
}

struct World
{
  moveit::core::RobotModelPtr model = arm_scene::loadArm();
  rclcpp::Context::SharedPtr context = arm_scene::makeContext();
  planning_scene::PlanningScenePtr scene = arm_scene::clutteredScene(model);
  geometry_msgs::msg::PoseStamped goal_pose;
  World()
  {
    ompl::msg::setLogLevel(ompl::msg::LOG_WARN);
    moveit::core::RobotState g(model);
    g.setToDefaultValues();
    g.setJointGroupPositions("xm_group", arm_scene::GOAL);
    g.update();
    const Eigen::Isometry3d& t = g.getGlobalLinkTransform("link6");
    goal_pose.header.frame_id = model->getModelFrame();
    goal_pose.pose.position.x = t.translation().x();
    goal_pose.pose.position.y = t.translation().y();
    goal_pose.pose.position.z = t.translation().z();
    const Eigen::Quaterniond q(t.linear());
    goal_pose.pose.orientation.x = q.x();
    goal_pose.pose.orientation.y = q.y();
    goal_pose.pose.orientation.z = q.z();
    goal_pose.pose.orientation.w = q.w();
  }
  // As the product's planning workers use it (the final solution check on),
  // without request adapters: the time parameterization has no plain-OMPL peer.
  std::shared_ptr<planning_pipeline::PlanningPipeline> pipeline(const std::string& name)
  {
    auto params = arm_scene::pipelineParameters();
    params[1] = rclcpp::Parameter("request_adapters", std::string(""));
    auto p = std::make_shared<planning_pipeline::PlanningPipeline>(model, arm_scene::makeNode(context, name, params), "");
    p->checkSolutionPaths(true);
    return p;
  }
  planning_interface::MotionPlanRequest jointRequest() const
  {
    auto req = arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL, "RRTConnect", GOAL_TOLERANCE);
    req.allowed_planning_time = ALLOWED_PLANNING_TIME;
    return req;
  }
};

World& world()
{
  static World w;
  return w;
}

/// Per-plan figures of one side, summed; reported as means per plan.
struct Tally
{
  std::vector<double> total_ms;
  std::size_t ok = 0;
  std::map<std::string, double> stage_ms;

  void add(const std::string& stage, double ms) { stage_ms[stage] += ms; }
  double mean(double sum) const { return total_ms.empty() ? 0.0 : sum / static_cast<double>(total_ms.size()); }
  double meanTotal() const
  {
    double s = 0.0;
    for (double v : total_ms)
      s += v;
    return mean(s);
  }
  double quantile(double q) const
  {
    if (total_ms.empty())
      return 0.0;
    std::vector<double> v = total_ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
  void report(benchmark::State& state, const std::string& prefix) const
  {
    state.counters[prefix + "ms"] = meanTotal();
    state.counters[prefix + "median_ms"] = quantile(0.5);
    state.counters[prefix + "p90_ms"] = quantile(0.9);
    state.counters[prefix + "ok"] = mean(static_cast<double>(ok));
    for (const auto& s : stage_ms)
      state.counters[prefix + s.first] = mean(s.second);
  }
};

/// One pipeline plan; its stages from the planner's own record, the rest
/// (context look-up, the pipeline's solution check) as `outside_ms`.
bool pipelinePlan(const planning_pipeline::PlanningPipeline& pipeline,
                  const planning_scene::PlanningSceneConstPtr& scene, const planning_interface::MotionPlanRequest& req,
                  Tally& tally)
{
  planning_interface::MotionPlanResponse res;
  const auto t0 = Clock::now();
  const bool ok = pipeline.generatePlan(scene, req, res);
  const double ms = msSince(t0);
  const auto st = ompl_interface::lastPlanStageTimes();
  tally.total_ms.push_back(ms);
  tally.ok += ok ? 1 : 0;
  const double stages = st.start_checks + st.goal_sampling + st.setup + st.solve + st.simplify + st.interpolate +
                        st.dense_check + st.detours;
  tally.add("goal_ms", 1e3 * (st.start_checks + st.goal_sampling));
  tally.add("setup_ms", 1e3 * st.setup);
  tally.add("solve_ms", 1e3 * st.solve);
  tally.add("simplify_ms", 1e3 * st.simplify);
  tally.add("interp_ms", 1e3 * st.interpolate);
  tally.add("dense_ms", 1e3 * st.dense_check);
  tally.add("detour_ms", 1e3 * st.detours);
  tally.add("rest_ms", 1e3 * (st.total - stages));  // result conversion, constraint sets
  tally.add("outside_ms", ms - 1e3 * st.total);
  tally.add("solves", st.solves);
  tally.add("detoured", st.detour_count > 0 ? 1.0 : 0.0);
  return ok;
}

/// The same problem in a plain SimpleSetup, doing what the pipeline's planner
/// does around OMPL's solve: same bounds, checks, resolution, goal states (the
/// goal and more within its tolerance), time limit, shortcutting and
/// interpolation. The dense check the pipeline would add is
/// run after, outside the plain total, as a reference (`dense_ms`) and to count
/// answers it would refuse (`clipped`).
bool plainPlan(const moveit::core::RobotModelConstPtr& model, const planning_scene::PlanningSceneConstPtr& scene,
               std::mt19937& rng, Tally& tally)
{
  const auto* jmg = model->getJointModelGroup("xm_group");
  const unsigned int dim = jmg->getVariableCount();
  const auto t0 = Clock::now();
  auto t = t0;
  auto space = std::make_shared<ob::RealVectorStateSpace>(dim);
  ob::RealVectorBounds bounds(dim);
  for (unsigned int i = 0; i < dim; ++i)
  {
    const auto& b = model->getVariableBounds(jmg->getVariableNames()[i]);
    bounds.setLow(i, b.position_bounded_ ? b.min_position_ : -M_PI);
    bounds.setHigh(i, b.position_bounded_ ? b.max_position_ : M_PI);
  }
  space->setBounds(bounds);
  space->setLongestValidSegmentFraction(parameter("xm_group.longest_valid_segment_fraction"));
  og::SimpleSetup ss(space);
  auto rs = std::make_shared<moveit::core::RobotState>(scene->getCurrentState());
  ss.setStateValidityChecker([rs, jmg, scene](const ob::State* s) {
    rs->setJointGroupPositions(jmg, s->as<ob::RealVectorStateSpace::StateType>()->values);
    rs->update();
    return rs->satisfiesBounds(jmg) && scene->isStateValid(*rs, jmg->getName());
  });
  ob::ScopedState<> start(space);
  for (unsigned int i = 0; i < dim; ++i)
    start[i] = arm_scene::START[i];
  ss.setStartState(start);
  auto goals = std::make_shared<ob::GoalStates>(ss.getSpaceInformation());
  std::uniform_real_distribution<double> within(-GOAL_TOLERANCE, GOAL_TOLERANCE);
  for (int k = 0; k < GOAL_STATES; ++k)
  {
    ob::ScopedState<> goal(space);
    for (unsigned int i = 0; i < dim; ++i)
      goal[i] = arm_scene::GOAL[i] + (k == 0 ? 0.0 : within(rng));
    goals->addState(goal);
  }
  ss.setGoal(goals);
  ss.setPlanner(std::make_shared<og::RRTConnect>(ss.getSpaceInformation()));
  ss.setup();
  tally.add("setup_ms", msSince(t));

  // solve(double) would start a time-checking thread for limits of 1 s or
  // more; the pipeline polls its deadline, and so does this.
  t = Clock::now();
  const bool solved = ss.solve(ob::timedPlannerTerminationCondition(ALLOWED_PLANNING_TIME)) ==
                      ob::PlannerStatus::EXACT_SOLUTION;
  tally.add("solve_ms", msSince(t));
  og::PathGeometric path(ss.getSpaceInformation());
  if (solved)
  {
    t = Clock::now();
    path = ss.getSolutionPath();
    og::PathSimplifier(ss.getSpaceInformation(), ss.getGoal())
        .simplify(path, ob::timedPlannerTerminationCondition(SIMPLIFY_BOUND));
    tally.add("simplify_ms", msSince(t));
    t = Clock::now();
    const auto count = static_cast<unsigned int>(std::ceil(path.length() / (space->getMaximumExtent() / 100.0)));
    path.interpolate(std::max(count, 10u));
    tally.add("interp_ms", msSince(t));
  }
  tally.total_ms.push_back(msSince(t0));
  tally.ok += solved ? 1 : 0;
  if (!solved)
    return false;

  t = Clock::now();
  robot_trajectory::RobotTrajectory traj(model, jmg);
  moveit::core::RobotState s(scene->getCurrentState());
  for (std::size_t i = 0; i < path.getStateCount(); ++i)
  {
    s.setJointGroupPositions(jmg, path.getState(i)->as<ob::RealVectorStateSpace::StateType>()->values);
    s.update();
    traj.addSuffixWayPoint(s, 0.0);
  }
  const bool dense = planning_scene::isPathDenselyValid(*scene, traj, kinematic_constraints::KinematicConstraintSet(model));
  tally.add("dense_ms", msSince(t));
  tally.add("clipped", dense ? 0.0 : 1.0);
  return true;
}

void BM_PipelineVsPlainOMPL(benchmark::State& state)
{
  const double load_start = load1();
  auto& w = world();
  auto pipeline = w.pipeline("bench");
  const auto req = w.jointRequest();
  Tally pipe, plain;
  std::mt19937 rng(7);
  bool pipeline_first = true;
  for (auto _ : state)
  {
    if (pipeline_first)
    {
      pipelinePlan(*pipeline, w.scene, req, pipe);
      plainPlan(w.model, w.scene, rng, plain);
    }
    else
    {
      plainPlan(w.model, w.scene, rng, plain);
      pipelinePlan(*pipeline, w.scene, req, pipe);
    }
    pipeline_first = !pipeline_first;
  }
  pipe.report(state, "pipe_");
  plain.report(state, "plain_");
  const double overhead = pipe.meanTotal() - plain.meanTotal();
  state.counters["overhead_ms"] = overhead;
  state.counters["overhead_pct"] = plain.meanTotal() > 0.0 ? 100.0 * overhead / plain.meanTotal() : 0.0;
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = load1();
}
BENCHMARK(BM_PipelineVsPlainOMPL)->Unit(benchmark::kMillisecond)->Iterations(PLANS);

void BM_PipelinePoseGoal(benchmark::State& state)
{
  const double load_start = load1();
  auto& w = world();
  auto pipeline = w.pipeline("bench_pose");
  auto req = arm_scene::poseRequest(w.model, arm_scene::START, w.goal_pose);
  req.allowed_planning_time = ALLOWED_PLANNING_TIME;
  Tally pipe;
  for (auto _ : state)
    pipelinePlan(*pipeline, w.scene, req, pipe);
  pipe.report(state, "");
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = load1();
}
BENCHMARK(BM_PipelinePoseGoal)->Unit(benchmark::kMillisecond)->Iterations(PLANS);

// N pipelines on N threads, each planning the joint goal on its own scene
// copy (as the product's workers do), PARALLEL_PLANS plans in all per point.
// plans_per_s is the throughput over the whole batch; ms and the stage times
// are per plan, as each thread saw them; cpu_ms is the process's CPU time per
// plan (all threads).
constexpr int PARALLEL_PLANS = 800;

void BM_ParallelPipelines(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const int per_thread = (PARALLEL_PLANS + n - 1) / n;
  auto& w = world();
  const auto req = w.jointRequest();
  std::vector<std::shared_ptr<planning_pipeline::PlanningPipeline>> pipelines;
  std::vector<planning_scene::PlanningScenePtr> scenes;
  for (int i = 0; i < n; ++i)
  {
    pipelines.push_back(w.pipeline("parallel_" + std::to_string(i)));
    scenes.push_back(planning_scene::PlanningScene::clone(w.scene));
    planning_interface::MotionPlanResponse warm_up;
    pipelines.back()->generatePlan(scenes.back(), req, warm_up);
  }
  const double load_start = load1();
  std::vector<Tally> tallies(static_cast<std::size_t>(n));
  double wall_s = 0.0;
  double cpu_s = 0.0;
  for (auto _ : state)
  {
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < per_thread; ++k)
          pipelinePlan(*pipelines[i], scenes[i], req, tallies[i]);
      });
    for (auto& t : threads)
      t.join();
    wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu_s += processCpuSeconds() - cpu0;
  }
  Tally all;
  for (const auto& t : tallies)
  {
    all.total_ms.insert(all.total_ms.end(), t.total_ms.begin(), t.total_ms.end());
    all.ok += t.ok;
    for (const auto& s : t.stage_ms)
      all.add(s.first, s.second);
  }
  all.report(state, "");
  state.counters["plans"] = static_cast<double>(all.total_ms.size());
  state.counters["plans_per_s"] = wall_s > 0.0 ? static_cast<double>(all.total_ms.size()) / wall_s : 0.0;
  state.counters["cpu_ms"] = all.total_ms.empty() ? 0.0 : 1e3 * cpu_s / static_cast<double>(all.total_ms.size());
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = load1();
}
BENCHMARK(BM_ParallelPipelines)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
}  // namespace
