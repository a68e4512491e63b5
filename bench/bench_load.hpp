// The machine's load beside a benchmark's figures: the machine is shared, and
// a figure means little without what else was running.
#pragma once

#include <cstdlib>

#include <benchmark/benchmark.h>

namespace bench_load
{
/// Sets the counters load1, load5 and load15 (the system's load averages
/// over 1, 5 and 15 minutes) when the system gives them.
inline void report(benchmark::State& state)
{
  double load[3] = { 0.0, 0.0, 0.0 };
  if (getloadavg(load, 3) == 3)
  {
    state.counters["load1"] = load[0];
    state.counters["load5"] = load[1];
    state.counters["load15"] = load[2];
  }
}
}  // namespace bench_load
