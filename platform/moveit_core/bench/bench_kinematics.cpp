// IK and FK on the test arm.
//   IkRandomReachable: 1000 poses reached by random joint values (seeded),
//   each solved from another random state with a 5 ms budget; reports the
//   success rate and the mean / worst time per solve.
//   ForwardKinematics: one state's link transforms.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/robot_model_setup.h>

#include "../src/utils/pose_msg.h"
#include "../test/arm_model.h"

namespace
{
using moveit::core::detail::poseToMsg;
using test_arm::model;

// Turns random joint values into a link6 pose by forward kinematics and hands that pose to the
// solver, so a solution within the joint limits is known to exist. A solve counts only after
// forward kinematics on the answer confirms the position. The second benchmark times the forward
// step alone, on joint values drawn beforehand.
void IkRandomReachable(benchmark::State& st)
{
  const auto* group = model()->getJointModelGroup("xm_group");
  const int poses = 1000;
  const double budget = 0.005;
  for (auto _ : st)
  {
    // Seeding inside the loop gives each pass the same goals and start states.
    random_numbers::RandomNumberGenerator rng(42);
    moveit::core::RobotState goal(model()), s(model());
    int solved = 0;
    double total = 0.0, worst = 0.0;
    for (int i = 0; i < poses; ++i)
    {
      goal.setToRandomPositions(group, rng);
      goal.update();
      const auto target = poseToMsg(goal.getGlobalLinkTransform("link6"));
      s.setToRandomPositions(group, rng);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = s.setFromIK(group, target, "link6", budget);
      const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += dt;
      worst = std::max(worst, dt);
      if (ok)
      {
        // The transforms must be refreshed from the solved joint values before link6 is read.
        s.update();
        const auto& t = s.getGlobalLinkTransform("link6");
        const Eigen::Vector3d p(target.position.x, target.position.y, target.position.z);
        // Success means link6 lies within 0.1 mm of the target position; orientation is not
        // compared here.
        if ((t.translation() - p).norm() < 1e-4)
          ++solved;
      }
    }
    st.counters["success_rate"] = static_cast<double>(solved) / poses;
    // Seconds to milliseconds per solve: a total of 0.8 s over 1000 poses gives 0.8.
    st.counters["mean_ms"] = 1e3 * total / poses;
    st.counters["worst_ms"] = 1e3 * worst;
  }
}
BENCHMARK(IkRandomReachable)->Iterations(1)->Unit(benchmark::kMillisecond);

void ForwardKinematics(benchmark::State& st)
{
  const auto* group = model()->getJointModelGroup("xm_group");
  random_numbers::RandomNumberGenerator rng(1);
  std::vector<std::vector<double>> samples(256);
  for (auto& v : samples)
    group->getVariableRandomPositions(rng, v);
  moveit::core::RobotState s(model());
  const auto* link6 = model()->getLinkModel("link6");
  std::size_t i = 0;
  for (auto _ : st)
  {
    // The mask wraps the index because 256 is a power of two: 255 is followed by sample 0.
    s.setJointGroupPositions(group, samples[i++ & 255]);
    s.updateLinkTransforms();
    benchmark::DoNotOptimize(s.getGlobalLinkTransform(link6).translation().x());
  }
}
BENCHMARK(ForwardKinematics);
}  // namespace
