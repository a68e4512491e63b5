// Waiting for an event in a test or a benchmark: the condition is polled, and
// the bound is there only so that a hang ends as a failure.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_wait
{
/// True once `done` holds; false when `bound` passed first.
inline bool until(const std::function<bool()>& done, std::chrono::nanoseconds bound)
{
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace test_wait
