#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "tf2/buffer_core.h"

namespace
{

// A seven-joint arm on a moving base, 100 samples per edge: the shape the
// planner queries most.
void fillArm(tf2::BufferCore & core)
{
  const char * frames[] = {"world", "base", "link1", "link2", "link3", "link4", "link5", "link6",
    "tool"};
  for (int i = 0; i < 100; ++i) {
    for (int f = 1; f < 9; ++f) {
      geometry_msgs::msg::TransformStamped t;
      t.header.stamp.sec = i / 10;
      t.header.stamp.nanosec = static_cast<uint32_t>((i % 10) * 100000000);
      t.header.frame_id = frames[f - 1];
      t.child_frame_id = frames[f];
      t.transform.translation.z = 0.1 * f;
      t.transform.rotation.z = std::sin(0.001 * i * f);
      t.transform.rotation.w = std::cos(0.001 * i * f);
      core.setTransform(t, "bench", f == 8);
    }
  }
}

void BM_LookupLatest(benchmark::State & state)
{
  tf2::BufferCore core(tf2::durationFromSec(100.0));
  fillArm(core);
  for (auto _ : state) {
    benchmark::DoNotOptimize(core.lookupTransform("world", "tool", tf2::TimePointZero));
  }
}
BENCHMARK(BM_LookupLatest);

void BM_LookupInterpolated(benchmark::State & state)
{
  tf2::BufferCore core(tf2::durationFromSec(100.0));
  fillArm(core);
  const tf2::TimePoint t = tf2::timeFromSec(4.55);
  for (auto _ : state) {
    benchmark::DoNotOptimize(core.lookupTransform("tool", "world", t));
  }
}
BENCHMARK(BM_LookupInterpolated);

void BM_SetTransform(benchmark::State & state)
{
  tf2::BufferCore core(tf2::durationFromSec(10.0));
  geometry_msgs::msg::TransformStamped t;
  t.header.frame_id = "world";
  t.child_frame_id = "base";
  t.transform.rotation.w = 1.0;
  int64_t ns = 0;
  for (auto _ : state) {
    ns += 10000000;  // 100 Hz
    t.header.stamp.sec = static_cast<int32_t>(ns / 1000000000);
    t.header.stamp.nanosec = static_cast<uint32_t>(ns % 1000000000);
    benchmark::DoNotOptimize(core.setTransform(t, "bench"));
  }
}
BENCHMARK(BM_SetTransform);

}  // namespace
