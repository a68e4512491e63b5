#pragma once

#include <cstdint>
#include <random>

#include "moveit_core/visibility_control.hpp"

namespace random_numbers
{
/// Random numbers for sampling states. One generator per user: it is not
/// safe to share one between threads.
///
/// A default-constructed generator takes a fresh seed from a process-wide
/// sequence; that sequence starts from std::random_device unless
/// setGlobalSeed() fixed it, which makes whole runs repeatable.
class MOVEIT_CORE_PUBLIC RandomNumberGenerator
{
public:
  RandomNumberGenerator();
  explicit RandomNumberGenerator(std::uint32_t seed);

  double uniform01() { return uni_(gen_); }
  double uniformReal(double lower_bound, double upper_bound)
  {
    return lower_bound + (upper_bound - lower_bound) * uniform01();
  }
  double gaussian01() { return normal_(gen_); }
  double gaussian(double mean, double stddev) { return normal_(gen_) * stddev + mean; }
  int uniformInteger(int min, int max) { return std::uniform_int_distribution<int>(min, max)(gen_); }
  /// A uniformly distributed unit quaternion as (x, y, z, w).
  void quaternion(double value[4]);
  std::uint32_t getFirstSeed() const { return seed_; }

  /// Fixes the sequence default-constructed generators draw their seeds from.
  static void setGlobalSeed(std::uint32_t seed);

private:
  std::uint32_t seed_;
  std::mt19937 gen_;
  std::uniform_real_distribution<double> uni_{ 0.0, 1.0 };
  std::normal_distribution<double> normal_{ 0.0, 1.0 };
};
}  // namespace random_numbers
