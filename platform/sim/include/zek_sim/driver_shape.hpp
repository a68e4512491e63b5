// How a joint-state driver turns where the arm is into the readings it
// publishes: an encoder's noise and grid, an encoder that reads slower than
// the driver publishes (the driver republishes its last reading), stretches
// in which it misses reads and repeats itself, a joint that creeps, and a
// slow swing after each stop (and how the publisher splits them over
// messages). Plain C++ without ROS, so that the simulated
// joint-state driver and a simulation of the node's decisions read the arm
// alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zek_sim
{
struct DriverShape
{
  double noise_rad = 0.0;  ///< standard deviation of each fresh reading (before the grid)
  double rate_hz = 0.0;    ///< how often it publishes, below the publisher's timer (0: every tick)
  double creep_rad_per_sec = 0.0;
  size_t creep_joint = 0;  ///< index in the arm's joint order
  double grid_rad = 0.0;   ///< an encoder's step: fresh readings are whole steps (0: none)
  double encoder_hz = 0.0; ///< fresh readings this often; publishes between repeat the last one (0: every publish)
  double stale_sec = 0.0;  ///< every stale_every_sec it misses reads for this long, repeating its last reading
  double stale_every_sec = 1.0;
  /// Once the arm stopped after moving (its controller's result), joint
  /// `creep_joint` creeps on at this speed (a brake that slips) ...
  double creep_after_stop_rad_per_sec = 0.0;
  /// ... from this long after the stop on (a brake that holds a while
  /// before it slips; 0: from the stop) ...
  double creep_after_stop_delay_sec = 0.0;
  /// ... or sags this far over sag_sec and stands (a joint settling under gravity).
  double sag_rad = 0.0;
  double sag_sec = 0.3;
  double swing_rad = 0.0;  ///< once the arm stopped after moving, one joint swings this far either way
  double swing_hz = 0.0;
  size_t swing_joint = 0;
  /// Publishes each reading in two messages of one stamp, the first with
  /// this many of the arm's joints, the second with the rest (a driver that
  /// reports the arm in parts); 0, or the arm's joint count or more: all in one.
  size_t first_message_joints = 0;
};

/// The readings of one driver shape over time. read() is called at every
/// publish with the arm's true positions (a creep included).
class DriverReader
{
public:
  /// `slack`: how much earlier than its period a fresh encoder reading may
  /// come (a publisher's timer jitters around the encoder's period).
  explicit DriverReader(const DriverShape& shape = DriverShape(), uint32_t seed = 1, double slack = 0.0)
    : shape_(shape), random_(seed), slack_(slack)
  {
  }

  /// The reading published at `t` (seconds, any origin, advancing).
  std::vector<double> read(double t, const std::vector<double>& truth)
  {
    // The swing starts where the arm last moved.
    if (truth != last_truth_)
    {
      if (!last_truth_.empty())
        moved_ = true;
      stood_at_ = t;
      last_truth_ = truth;
    }
    if (have_ && shape_.stale_sec > 0.0 && shape_.stale_every_sec > 0.0 &&
        t - std::floor(t / shape_.stale_every_sec) * shape_.stale_every_sec < shape_.stale_sec)
      return last_;
    if (have_ && shape_.encoder_hz > 0.0 && t - fresh_at_ < 1.0 / shape_.encoder_hz - slack_)
      return last_;
    std::vector<double> q = truth;
    if (moved_ && shape_.swing_rad != 0.0 && shape_.swing_joint < q.size())
      q[shape_.swing_joint] += shape_.swing_rad * std::sin(2.0 * M_PI * shape_.swing_hz * (t - stood_at_));
    if (moved_ && shape_.creep_joint < q.size())
    {
      const double stood = t - stood_at_;
      q[shape_.creep_joint] +=
          shape_.creep_after_stop_rad_per_sec * std::max(0.0, stood - shape_.creep_after_stop_delay_sec);
      if (shape_.sag_rad != 0.0)
        q[shape_.creep_joint] +=
            shape_.sag_rad * (shape_.sag_sec > 0.0 ? std::min(1.0, stood / shape_.sag_sec) : 1.0);
    }
    std::normal_distribution<double> noise(0.0, 1.0);
    for (auto& x : q)
    {
      if (shape_.noise_rad > 0.0)
        x += shape_.noise_rad * noise(random_);
      if (shape_.grid_rad > 0.0)
        x = std::round(x / shape_.grid_rad) * shape_.grid_rad;
    }
    fresh_at_ = t;
    have_ = true;
    last_ = q;
    return q;
  }

private:
  DriverShape shape_;
  std::mt19937 random_;
  double slack_;
  bool have_ = false;
  double fresh_at_ = 0.0;
  std::vector<double> last_;
  std::vector<double> last_truth_;
  bool moved_ = false;
  double stood_at_ = 0.0;
};
}  // namespace zek_sim
