// The joint-state drivers the node documents it judges the arm through, one
// table for the seeded simulation of its rest decisions
// (test_arm_rest_decision.cpp) and for the tests through ROS with the
// simulated driver (test_arm_truth.cpp): gaussian encoder noise at the
// usual rates, encoder grids with and without noise, drivers that
// republish faster than their encoder reads, drivers that miss reads and
// repeat themselves for a while, slow drivers, and a slow swing after each
// stop.
#pragma once

#include <string>
#include <vector>

#include <zek_sim/driver_shape.hpp>

namespace driver_shapes
{
using zek_sim::DriverShape;

/// The simulated driver's timer rate (zek_sim::JointStatePublisher's
/// default): a shape whose rate is 0 publishes at it.
constexpr double kTimerHz = 100.0;

enum class Kind
{
  GAUSSIAN,
  GRID,
  REPUBLISH,
  STALE,
  SLOW,
  SWING,  ///< the arm is not at rest while it swings
};

struct Named
{
  std::string what;
  Kind kind;
  DriverShape shape;
};

inline DriverShape gaussian(double noise_rad, double rate_hz)
{
  DriverShape d;
  d.noise_rad = noise_rad;
  d.rate_hz = rate_hz;
  return d;
}

inline DriverShape grid(double grid_rad, double noise_rad, double rate_hz = 0.0)
{
  DriverShape d = gaussian(noise_rad, rate_hz);
  d.grid_rad = grid_rad;
  return d;
}

/// An encoder at `encoder_hz` published at `rate_hz`.
inline DriverShape republish(double noise_rad, double encoder_hz, double rate_hz)
{
  DriverShape d = gaussian(noise_rad, rate_hz);
  d.encoder_hz = encoder_hz;
  return d;
}

/// Misses reads for `stale_sec` out of every `every_sec`, repeating its last reading.
inline DriverShape stale(double noise_rad, double rate_hz, double stale_sec, double every_sec)
{
  DriverShape d = gaussian(noise_rad, rate_hz);
  d.stale_sec = stale_sec;
  d.stale_every_sec = every_sec;
  return d;
}

inline DriverShape swing(double swing_rad, double swing_hz, double noise_rad, size_t joint)
{
  DriverShape d = gaussian(noise_rad, 0.0);
  d.swing_rad = swing_rad;
  d.swing_hz = swing_hz;
  d.swing_joint = joint;
  return d;
}

/// Every shape; the rates above the simulated driver's timer (100 Hz) are
/// the simulation's alone.
inline const std::vector<Named>& all()
{
  static const std::vector<Named> shapes = {
    { "noiseless 100 Hz", Kind::GAUSSIAN, gaussian(0.0, 0.0) },
    { "noiseless 20 Hz", Kind::GAUSSIAN, gaussian(0.0, 20.0) },
    { "0.1 mrad 20 Hz", Kind::GAUSSIAN, gaussian(0.0001, 20.0) },
    { "0.1 mrad 100 Hz", Kind::GAUSSIAN, gaussian(0.0001, 0.0) },
    { "0.1 mrad 500 Hz", Kind::GAUSSIAN, gaussian(0.0001, 500.0) },
    { "0.5 mrad 20 Hz", Kind::GAUSSIAN, gaussian(0.0005, 20.0) },
    { "1 mrad 20 Hz", Kind::GAUSSIAN, gaussian(0.001, 20.0) },
    { "1 mrad 100 Hz", Kind::GAUSSIAN, gaussian(0.001, 0.0) },
    { "1 mrad 500 Hz", Kind::GAUSSIAN, gaussian(0.001, 500.0) },
    { "grid 0.1 mrad", Kind::GRID, grid(0.0001, 0.0) },
    { "grid 0.5 mrad", Kind::GRID, grid(0.0005, 0.0) },
    { "grid 1 mrad", Kind::GRID, grid(0.001, 0.0) },
    { "grid 1.53 mrad", Kind::GRID, grid(0.00153, 0.0) },
    { "grid 2 mrad", Kind::GRID, grid(0.002, 0.0) },
    { "grid 3 mrad", Kind::GRID, grid(0.003, 0.0) },
    { "grid 5 mrad", Kind::GRID, grid(0.005, 0.0) },
    { "grid 0.1 mrad + 0.1 mrad", Kind::GRID, grid(0.0001, 0.0001) },
    { "grid 0.5 mrad + 0.1 mrad", Kind::GRID, grid(0.0005, 0.0001) },
    { "grid 1.53 mrad + 0.1 mrad", Kind::GRID, grid(0.00153, 0.0001) },
    { "grid 2 mrad + 0.1 mrad", Kind::GRID, grid(0.002, 0.0001) },
    { "grid 3 mrad + 0.1 mrad", Kind::GRID, grid(0.003, 0.0001) },
    { "grid 3 mrad 10 Hz", Kind::GRID, grid(0.003, 0.0, 10.0) },
    { "grid 5 mrad 10 Hz", Kind::GRID, grid(0.005, 0.0, 10.0) },
    { "grid 5 mrad 10 Hz + 0.1 mrad", Kind::GRID, grid(0.005, 0.0001, 10.0) },
    { "1 mrad 100 Hz encoder at 200 Hz", Kind::REPUBLISH, republish(0.001, 100.0, 200.0) },
    { "1 mrad 100 Hz encoder at 1 kHz", Kind::REPUBLISH, republish(0.001, 100.0, 1000.0) },
    { "1 mrad 20 Hz encoder at 100 Hz", Kind::REPUBLISH, republish(0.001, 20.0, 0.0) },
    { "0.5 mrad 50 Hz encoder at 500 Hz", Kind::REPUBLISH, republish(0.0005, 50.0, 500.0) },
    { "1 mrad 100 Hz, stale 0.3 s of 1 s", Kind::STALE, stale(0.001, 0.0, 0.3, 1.0) },
    { "0.1 mrad 100 Hz, stale 0.3 s of 1 s", Kind::STALE, stale(0.0001, 0.0, 0.3, 1.0) },
    { "0.5 mrad 20 Hz, stale 0.12 s of 0.5 s", Kind::STALE, stale(0.0005, 20.0, 0.12, 0.5) },
    { "noiseless 10 Hz", Kind::SLOW, gaussian(0.0, 10.0) },
    { "noiseless 5 Hz", Kind::SLOW, gaussian(0.0, 5.0) },
    { "0.5 mrad 10 Hz", Kind::SLOW, gaussian(0.0005, 10.0) },
    { "0.5 mrad 5 Hz", Kind::SLOW, gaussian(0.0005, 5.0) },
    { "0.3 mrad 5 Hz", Kind::SLOW, gaussian(0.0003, 5.0) },
    { "0.1 mrad 5 Hz", Kind::SLOW, gaussian(0.0001, 5.0) },
    { "swing 8 mrad 0.3 Hz", Kind::SWING, swing(0.008, 0.3, 0.0, 0) },
    { "swing 8 mrad 0.5 Hz", Kind::SWING, swing(0.008, 0.5, 0.0, 0) },
    { "swing 9 mrad 0.3 Hz, 0.5 mrad", Kind::SWING, swing(0.009, 0.3, 0.0005, 0) },
  };
  return shapes;
}

/// The shape named `what` (a test asks for one it knows).
inline const Named& named(const std::string& what)
{
  for (const auto& shape : all())
    if (shape.what == what)
      return shape;
  static const Named none{ "unknown shape: " + what, Kind::GAUSSIAN, DriverShape() };
  return none;
}
}  // namespace driver_shapes
