// RRTConnect on the test arm in the standard cluttered scene (test/arm_scene.hpp):
// pipeline plan times and success within 1 s, the pipeline against plain OMPL
// with the same validity check, and pipelines planning on parallel threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <ompl/base/goals/GoalState.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/SimpleSetup.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/Console.h>

#include "../test/arm_scene.hpp"

namespace
{
using Clock = std::chrono::steady_clock;

struct World
{
  moveit::core::RobotModelPtr model = arm_scene::loadArm();
  rclcpp::Context::SharedPtr context = arm_scene::makeContext();
  planning_scene::PlanningScenePtr scene = arm_scene::clutteredScene(model);
  geometry_msgs::msg::PoseStamped goal_pose;
  World()
  {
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
  // Planner only: no adapters, so the comparison with plain OMPL is like for like.
  std::shared_ptr<planning_pipeline::PlanningPipeline> pipeline(const std::string& name)
  {
    auto params = arm_scene::pipelineParameters();
    params[1] = rclcpp::Parameter("request_adapters", std::string(""));
    return std::make_shared<planning_pipeline::PlanningPipeline>(model, arm_scene::makeNode(context, name, params), "");
  }
};

World& world()
{
  static World w;
  return w;
}

void report(benchmark::State& state, std::vector<double>& ms, std::size_t ok)
{
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
  state.counters["p90_ms"] = ms.empty() ? 0.0 : ms[ms.size() * 9 / 10];
  state.counters["success_rate"] = ms.empty() ? 0.0 : static_cast<double>(ok) / static_cast<double>(ms.size());
}

void planLoop(benchmark::State& state, const planning_interface::MotionPlanRequest& req)
{
  auto p = world().pipeline("bench");
  std::vector<double> ms;
  std::size_t ok = 0;
  for (auto _ : state)
  {
    planning_interface::MotionPlanResponse res;
    const auto t0 = Clock::now();
    ok += p->generatePlan(world().scene, req, res) ? 1 : 0;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms, ok);
}

void BM_PipelineRRTConnectJointGoal(benchmark::State& state)
{
  auto req = arm_scene::jointRequest(world().model, arm_scene::START, arm_scene::GOAL, "RRTConnect");
  req.allowed_planning_time = 1.0;
  planLoop(state, req);
}
BENCHMARK(BM_PipelineRRTConnectJointGoal)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PipelineRRTConnectPoseGoal(benchmark::State& state)
{
  auto req = arm_scene::poseRequest(world().model, arm_scene::START, world().goal_pose);
  req.allowed_planning_time = 1.0;
  planLoop(state, req);
}
BENCHMARK(BM_PipelineRRTConnectPoseGoal)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same problem in a plain SimpleSetup: same state space bounds, same
// validity check (group state into a robot state, scene validity), same
// simplification and interpolation.
void BM_PlainOMPLSimpleSetup(benchmark::State& state)
{
  namespace ob = ompl::base;
  namespace og = ompl::geometric;
  ompl::msg::setLogLevel(ompl::msg::LOG_WARN);
  const auto& model = world().model;
  const auto* jmg = model->getJointModelGroup("xm_group");
  auto scene = world().scene;
  std::vector<double> ms;
  std::size_t ok = 0;
  for (auto _ : state)
  {
    const auto t0 = Clock::now();
    auto space = std::make_shared<ob::RealVectorStateSpace>(6);
    ob::RealVectorBounds b(6);
    for (unsigned i = 0; i < 6; ++i)
    {
      const auto& vb = model->getVariableBounds(jmg->getVariableNames()[i]);
      b.setLow(i, vb.min_position_);
      b.setHigh(i, vb.max_position_);
    }
    space->setBounds(b);
    space->setLongestValidSegmentFraction(0.005);
    og::SimpleSetup ss(space);
    auto rs = std::make_shared<moveit::core::RobotState>(scene->getCurrentState());
    ss.setStateValidityChecker([rs, jmg, scene](const ob::State* s) {
      rs->setJointGroupPositions(jmg, s->as<ob::RealVectorStateSpace::StateType>()->values);
      rs->update();
      return rs->satisfiesBounds(jmg) && scene->isStateValid(*rs, "xm_group");
    });
    ob::ScopedState<> start(space), goal(space);
    for (unsigned i = 0; i < 6; ++i)
    {
      start[i] = arm_scene::START[i];
      goal[i] = arm_scene::GOAL[i];
    }
    ss.setStartAndGoalStates(start, goal);
    ss.setPlanner(std::make_shared<og::RRTConnect>(ss.getSpaceInformation()));
    if (ss.solve(1.0) == ob::PlannerStatus::EXACT_SOLUTION)
    {
      ss.simplifySolution(0.2);
      auto& path = ss.getSolutionPath();
      path.interpolate(std::max(10u, static_cast<unsigned>(std::ceil(path.length() / (space->getMaximumExtent() / 100.0)))));
      ++ok;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms, ok);
}
BENCHMARK(BM_PlainOMPLSimpleSetup)->Unit(benchmark::kMillisecond)->Iterations(200);

// N pipelines on N threads, each planning the joint goal repeatedly on its
// own scene copy; plans per second over the whole run.
void BM_ParallelPipelines(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const int per_thread = 20;
  std::vector<std::shared_ptr<planning_pipeline::PlanningPipeline>> pipelines;
  for (int i = 0; i < n; ++i)
    pipelines.push_back(world().pipeline("parallel_" + std::to_string(i)));
  auto req = arm_scene::jointRequest(world().model, arm_scene::START, arm_scene::GOAL, "RRTConnect");
  req.allowed_planning_time = 1.0;
  std::atomic<std::size_t> ok{ 0 };
  for (auto _ : state)
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        auto scene = planning_scene::PlanningScene::clone(world().scene);
        for (int k = 0; k < per_thread; ++k)
        {
          planning_interface::MotionPlanResponse res;
          ok += pipelines[i]->generatePlan(scene, req, res) ? 1 : 0;
        }
      });
    for (auto& t : threads)
      t.join();
  }
  state.SetItemsProcessed(state.iterations() * n * per_thread);
  state.counters["success_rate"] = static_cast<double>(ok) / static_cast<double>(state.iterations() * n * per_thread);
}
BENCHMARK(BM_ParallelPipelines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}  // namespace
