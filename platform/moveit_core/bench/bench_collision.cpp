// Collision checks of the test arm in a scene of 100 random boxes (seeded),
// all clear of the sampled states, and copies of that scene.
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/utils/robot_model_setup.h>

#include "../test/arm_model.h"

namespace
{
using test_arm::path;

// Builds one scene and times queries and copies on it. The constructor first keeps 64 random arm
// states that pass a check in the still empty world, then adds boxes that touch none of them, so
// the timed checks meet no hit that could end them early. The benchmarks share this object through
// fixture() and leave its scene unchanged.
struct Fixture
{
  Fixture()
  {
    model = moveit::core::loadRobotModelFromFiles(path("urdf/zek_arm.urdf"), path("config/zek_arm.srdf"),
                                                  path("config/joint_limits.yaml"));
    scene = std::make_shared<planning_scene::PlanningScene>(model);
    const moveit::core::JointModelGroup* group = model->getJointModelGroup("xm_group");
    random_numbers::RandomNumberGenerator rng(42);
    moveit::core::RobotState state(model);
    state.setToDefaultValues();
    // The world holds no boxes yet, so only self-collision can reject a state here; the loop ends
    // once 64 have passed.
    while (states.size() < 64)
    {
      state.setToRandomPositions(group, rng);
      // The stored copies are later read as const, so their transforms must match the new joint
      // values before they are kept.
      state.update();
      if (!scene->isStateColliding(state))
        states.push_back(state);
    }
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> xy(-1.2, 1.2), z(0.0, 1.4), size(0.05, 0.15);
    int added = 0;
    while (added < 100)
    {
      // The id follows the count of kept boxes: if box7 hits a state it is removed and the next
      // draw is box7 again, so the final ids run from box0 to box99.
      const std::string id = "box" + std::to_string(added);
      const double s = size(gen);
      scene->getWorldNonConst()->addToObject(id, Eigen::Isometry3d(Eigen::Translation3d(xy(gen), xy(gen), z(gen))),
                                             std::make_shared<const shapes::Box>(s, s, s),
                                             Eigen::Isometry3d::Identity());
      bool clear = true;
      // Earlier boxes are already known to be clear of these states, so a hit here can only come
      // from the new box.
      for (const auto& st : states)
        if (scene->isStateColliding(st))
        {
          clear = false;
          break;
        }
      if (clear)
        ++added;
      else
        scene->getWorldNonConst()->removeObject(id);
    }
  }
  moveit::core::RobotModelPtr model;
  planning_scene::PlanningScenePtr scene;
  std::vector<moveit::core::RobotState> states;
};

Fixture& fixture()
{
  // Built on the first call, which the benchmarks make before their timing loop, so setup is not
  // measured.
  static Fixture f;
  return f;
}

void BM_CheckCollisionFree(benchmark::State& bm)
{
  Fixture& f = fixture();
  collision_detection::CollisionRequest req;
  req.group_name = "xm_group";
  std::size_t i = 0;
  for (auto _ : bm)
  {
    collision_detection::CollisionResult res;
    f.scene->checkCollision(req, res, f.states[i++ % f.states.size()]);
    if (res.collision)
      bm.SkipWithError("a benchmark state collides");
  }
}
BENCHMARK(BM_CheckCollisionFree)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_CheckCollisionFreeWithContacts(benchmark::State& bm)
{
  Fixture& f = fixture();
  collision_detection::CollisionRequest req;
  req.group_name = "xm_group";
  req.contacts = true;
  // Up to four contacts, one per pair of bodies; the states are clear, so the time is that of
  // searching in contact mode, not of storing contacts.
  req.max_contacts = 4;
  req.max_contacts_per_pair = 1;
  std::size_t i = 0;
  for (auto _ : bm)
  {
    collision_detection::CollisionResult res;
    f.scene->checkCollision(req, res, f.states[i++ % f.states.size()]);
    benchmark::DoNotOptimize(res.collision);
  }
}
BENCHMARK(BM_CheckCollisionFreeWithContacts)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_SelfCollision(benchmark::State& bm)
{
  Fixture& f = fixture();
  collision_detection::CollisionRequest req;
  std::size_t i = 0;
  for (auto _ : bm)
  {
    collision_detection::CollisionResult res;
    f.scene->checkSelfCollision(req, res, f.states[i++ % f.states.size()]);
    benchmark::DoNotOptimize(res.collision);
  }
}
BENCHMARK(BM_SelfCollision)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_Clone(benchmark::State& bm)
{
  Fixture& f = fixture();
  for (auto _ : bm)
  {
    // The copy dies at the end of the iteration, so its destruction is timed as well.
    planning_scene::PlanningScenePtr copy = planning_scene::PlanningScene::clone(f.scene);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_Clone)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// A copy's first world check also builds its broad-phase tree.
void BM_CloneThenFirstCheck(benchmark::State& bm)
{
  Fixture& f = fixture();
  collision_detection::CollisionRequest req;
  for (auto _ : bm)
  {
    planning_scene::PlanningScenePtr copy = planning_scene::PlanningScene::clone(f.scene);
    collision_detection::CollisionResult res;
    // Using one fixed state keeps the work equal between iterations, and a fresh copy each time
    // means no tree is reused.
    copy->checkCollision(req, res, f.states[0]);
    benchmark::DoNotOptimize(res.collision);
  }
}
BENCHMARK(BM_CloneThenFirstCheck)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}  // namespace
