#ifndef TF2__TIME_H_
#define TF2__TIME_H_

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace tf2
{

// tf2 stays free of any ROS clock: stamps are plain nanoseconds since the
// epoch of whichever clock fed the buffer.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
using IDuration = std::chrono::duration<int, std::nano>;

// Time zero asks the buffer for the latest data it has.
static const TimePoint TimePointZero = TimePoint(IDuration::zero());

// Rounded to the nearest nanosecond: truncation would turn 0.3 s into
// 299999999 ns and make exact-stamp lookups miss.
inline Duration durationFromSec(double t_sec)
{
  return Duration(static_cast<Duration::rep>(std::llround(t_sec * 1e9)));
}
inline TimePoint timeFromSec(double t_sec) {return TimePoint(durationFromSec(t_sec));}
inline double durationToSec(const tf2::Duration & input)
{
  return static_cast<double>(input.count()) * 1e-9;
}
inline double timeToSec(const TimePoint & timepoint)
{
  return durationToSec(timepoint.time_since_epoch());
}
// Seconds with microsecond digits, the form tf2's error texts print.
inline std::string displayTimePoint(const TimePoint & stamp)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", timeToSec(stamp));
  return std::string(buf);
}

}  // namespace tf2

#endif  // TF2__TIME_H_
