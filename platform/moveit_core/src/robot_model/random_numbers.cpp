/*
 * Seeds default-constructed generators from one process-wide atomic counter whose values are
 * scrambled first, so generators created on several threads each consume a different counter
 * value, and builds random rotations from uniform numbers.
 */
#include "random_numbers/random_numbers.h"

#include <atomic>
#include <cmath>

namespace random_numbers
{
namespace
{
std::atomic<std::uint64_t>& seedCounter()
{
  static std::atomic<std::uint64_t> counter{ std::random_device{}() };
  return counter;
}

// splitmix64: neighbouring counter values give unrelated seeds.
std::uint32_t mix(std::uint64_t x)
{
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::uint32_t>(x ^ (x >> 31));
}
}  // namespace

RandomNumberGenerator::RandomNumberGenerator() : RandomNumberGenerator(mix(seedCounter().fetch_add(1)))
{
}

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) : seed_(seed), gen_(seed)
{
}

void RandomNumberGenerator::setGlobalSeed(std::uint32_t seed)
{
  // Generators default-constructed after this get a repeatable series of seeds; existing ones are
  // unaffected.
  seedCounter().store(seed);
}

void RandomNumberGenerator::quaternion(double value[4])
{
  // Shoemake's method: uniform over SO(3).
  const double x0 = uniform01();
  // r1² + r2² = 1, so the four values form a unit quaternion.
  const double r1 = std::sqrt(1.0 - x0), r2 = std::sqrt(x0);
  const double t1 = 2.0 * M_PI * uniform01(), t2 = 2.0 * M_PI * uniform01();
  value[0] = std::sin(t1) * r1;
  value[1] = std::cos(t1) * r1;
  value[2] = std::sin(t2) * r2;
  value[3] = std::cos(t2) * r2;
}
}  // namespace random_numbers
