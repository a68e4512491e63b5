/*
 * Implements time spans and time points as signed 64-bit nanosecond counts, with conversions to
 * ROS messages, rmw_time_t and floating-point seconds. Arithmetic tests for overflow before it
 * computes and throws instead of wrapping. A Time also carries a clock type: comparing or
 * subtracting two Times requires equal types, while adding or subtracting a Duration keeps the
 * type. The compound assignments reuse the binary operators, so they share these checks and leave
 * the left side unchanged when one throws.
 */
#include "rclcpp/time.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "rclcpp/duration.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{

namespace
{

constexpr int64_t kNsPerS = 1000LL * 1000LL * 1000LL;

// For -1500000000 ns, division truncates to -1 s and -500000000 ns; the correction gives -2 s and
// 500000000 ns, which adds up to the same -1.5 s.
builtin_interfaces::msg::Time to_time_msg(int64_t ns)
{
  builtin_interfaces::msg::Time msg;
  // Floor division: a negative time keeps its nanoseconds in [0, 1e9).
  int64_t sec = ns / kNsPerS;
  int64_t nsec = ns % kNsPerS;
  if (nsec < 0) {
    nsec += kNsPerS;
    sec -= 1;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(nsec);
  return msg;
}

}  // namespace

// ---------------------------------------------------------------- Duration

Duration::Duration()
{
  rcl_duration_.nanoseconds = 0;
}

// The nanoseconds are added to the signed seconds, so (-1, 500000000) is -0.5 s. Values of a full
// second or more are accepted and carry over, and the widest inputs stay near 2.1e18, well inside
// int64_t.
Duration::Duration(int32_t seconds, uint32_t nanoseconds)
{
  rcl_duration_.nanoseconds = static_cast<int64_t>(seconds) * kNsPerS;
  rcl_duration_.nanoseconds += nanoseconds;
}

Duration::Duration(std::chrono::nanoseconds nanoseconds)
{
  rcl_duration_.nanoseconds = nanoseconds.count();
}

Duration::Duration(const Duration & rhs) = default;

Duration::Duration(const builtin_interfaces::msg::Duration & duration_msg)
{
  rcl_duration_.nanoseconds = static_cast<int64_t>(duration_msg.sec) * kNsPerS;
  rcl_duration_.nanoseconds += static_cast<int64_t>(duration_msg.nanosec);
}

Duration::Duration(const rcl_duration_t & duration)
: rcl_duration_(duration)
{}

// Time and Duration messages use the same split into seconds and non-negative nanoseconds, so the
// conversion for times is reused.
Duration::operator builtin_interfaces::msg::Duration() const
{
  builtin_interfaces::msg::Duration msg;
  auto as_time = to_time_msg(rcl_duration_.nanoseconds);
  msg.sec = as_time.sec;
  msg.nanosec = as_time.nanosec;
  return msg;
}

Duration & Duration::operator=(const Duration & rhs) = default;

Duration & Duration::operator=(const builtin_interfaces::msg::Duration & duration_msg)
{
  *this = Duration(duration_msg);
  return *this;
}

bool Duration::operator==(const Duration & rhs) const
{
  return rcl_duration_.nanoseconds == rhs.rcl_duration_.nanoseconds;
}

bool Duration::operator!=(const Duration & rhs) const
{
  return rcl_duration_.nanoseconds != rhs.rcl_duration_.nanoseconds;
}

bool Duration::operator<(const Duration & rhs) const
{
  return rcl_duration_.nanoseconds < rhs.rcl_duration_.nanoseconds;
}

bool Duration::operator<=(const Duration & rhs) const
{
  return rcl_duration_.nanoseconds <= rhs.rcl_duration_.nanoseconds;
}

bool Duration::operator>=(const Duration & rhs) const
{
  return rcl_duration_.nanoseconds >= rhs.rcl_duration_.nanoseconds;
}

bool Duration::operator>(const Duration & rhs) const
{
  return rcl_duration_.nanoseconds > rhs.rcl_duration_.nanoseconds;
}

Duration Duration::operator+(const Duration & rhs) const
{
  // The tests come before the sum because signed overflow is undefined behavior and could not be
  // detected reliably afterwards.
  if (add_will_overflow(rcl_duration_.nanoseconds, rhs.nanoseconds())) {
    throw std::overflow_error("addition leads to int64_t overflow");
  }
  if (add_will_underflow(rcl_duration_.nanoseconds, rhs.nanoseconds())) {
    throw std::underflow_error("addition leads to int64_t underflow");
  }
  return Duration::from_nanoseconds(rcl_duration_.nanoseconds + rhs.nanoseconds());
}

Duration & Duration::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}

Duration Duration::operator-(const Duration & rhs) const
{
  if (sub_will_overflow(rcl_duration_.nanoseconds, rhs.nanoseconds())) {
    throw std::overflow_error("duration subtraction leads to int64_t overflow");
  }
  if (sub_will_underflow(rcl_duration_.nanoseconds, rhs.nanoseconds())) {
    throw std::underflow_error("duration subtraction leads to int64_t underflow");
  }
  return Duration::from_nanoseconds(rcl_duration_.nanoseconds - rhs.nanoseconds());
}

Duration & Duration::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}

Duration Duration::operator-() const
{
  // The smallest int64_t has no positive counterpart, so its negation is capped at the largest
  // value. For this one input, negating twice does not return the original.
  if (rcl_duration_.nanoseconds == std::numeric_limits<int64_t>::min()) {
    return Duration::from_nanoseconds(std::numeric_limits<int64_t>::max());
  }
  return Duration::from_nanoseconds(-rcl_duration_.nanoseconds);
}

// Computes in long double and drops the fraction toward zero: 10 ns times 0.25 gives 2 ns, and -10
// ns gives -2 ns. NaN and infinite scales are refused first, since a NaN would pass both range
// tests below.
Duration Duration::operator*(double scale) const
{
  if (!std::isfinite(scale)) {
    throw std::runtime_error("abnormal scale in rclcpp::Duration");
  }
  long double scaled = static_cast<long double>(rcl_duration_.nanoseconds) * scale;
  // The range is tested before the cast, because converting an out-of-range floating-point value
  // to int64_t is undefined.
  if (scaled > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
    throw std::overflow_error("addition leads to int64_t overflow");
  }
  if (scaled < static_cast<long double>(std::numeric_limits<int64_t>::min())) {
    throw std::underflow_error("addition leads to int64_t underflow");
  }
  return Duration::from_nanoseconds(static_cast<int64_t>(scaled));
}

Duration & Duration::operator*=(double scale)
{
  *this = *this * scale;
  return *this;
}

// Limited by the 32-bit seconds of the message types, not by int64_t: 2147483647.999999999 s.
// Longer durations can still be built with from_nanoseconds.
Duration Duration::max()
{
  return Duration(std::numeric_limits<int32_t>::max(), 999999999);
}

rcl_duration_value_t Duration::nanoseconds() const
{
  return rcl_duration_.nanoseconds;
}

// A double holds integers exactly up to 2^53, so beyond about 104 days single nanoseconds may be
// lost. Use nanoseconds() for exact comparisons.
double Duration::seconds() const
{
  return std::chrono::duration<double>(std::chrono::nanoseconds(rcl_duration_.nanoseconds)).count();
}

// Rejects NaN, infinities and values outside the int64_t range; too large and too small both raise
// overflow_error.
Duration Duration::from_seconds(double seconds)
{
  if (!std::isfinite(seconds)) {
    throw std::runtime_error("abnormal seconds in rclcpp::Duration::from_seconds");
  }
  long double ns = static_cast<long double>(seconds) * 1e9L;
  if (ns > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
    ns < static_cast<long double>(std::numeric_limits<int64_t>::min()))
  {
    throw std::overflow_error("seconds do not fit an int64_t of nanoseconds");
  }
  Duration ret;
  // Rounds to the nearest nanosecond, unlike operator*. The double nearest to 0.3 lies slightly
  // below it, so truncation could give 299999999 where rounding gives 300000000.
  ret.rcl_duration_.nanoseconds = static_cast<int64_t>(std::llround(ns));
  return ret;
}

Duration Duration::from_nanoseconds(rcl_duration_value_t nanoseconds)
{
  Duration ret;
  ret.rcl_duration_.nanoseconds = nanoseconds;
  return ret;
}

// Caps at the largest int64_t instead of throwing, so an rmw_time_t with very large fields becomes
// a very long Duration. That cap is larger than Duration::max().
Duration Duration::from_rmw_time(rmw_time_t duration)
{
  Duration ret;
  constexpr rcl_duration_value_t limit_ns = std::numeric_limits<rcl_duration_value_t>::max();
  constexpr rcl_duration_value_t limit_sec = limit_ns / kNsPerS;
  // Seconds are tested first so that the product in the second test cannot overflow. limit_sec is
  // 9223372036, which leaves room for 854775807 ns; {9223372036, 854775808} is therefore capped.
  if (duration.sec > static_cast<uint64_t>(limit_sec) ||
    duration.nsec > static_cast<uint64_t>(limit_ns - static_cast<int64_t>(duration.sec) * kNsPerS))
  {
    ret.rcl_duration_.nanoseconds = limit_ns;
  } else {
    ret.rcl_duration_.nanoseconds =
      static_cast<int64_t>(duration.sec) * kNsPerS + static_cast<int64_t>(duration.nsec);
  }
  return ret;
}

rmw_time_t Duration::to_rmw_time() const
{
  // The rmw_time_t fields are unsigned, so a negative count would turn into a huge positive time.
  if (rcl_duration_.nanoseconds < 0) {
    throw std::runtime_error("rmw_time_t cannot be negative");
  }
  rmw_time_t result;
  // Division and remainder give a normalized pair: 1500000000 ns becomes {1, 500000000}.
  result.sec = static_cast<uint64_t>(rcl_duration_.nanoseconds / kNsPerS);
  result.nsec = static_cast<uint64_t>(rcl_duration_.nanoseconds % kNsPerS);
  return result;
}

// ---------------------------------------------------------------- Time

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
{
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
  rcl_time_.clock_type = clock_type;
  rcl_time_.nanoseconds = static_cast<int64_t>(seconds) * kNsPerS + nanoseconds;
}

// Takes the count as given, with no test for a negative value, unlike the constructors from
// seconds or a message. The arithmetic operators build their results through it.
Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
{
  rcl_time_.nanoseconds = nanoseconds;
  rcl_time_.clock_type = clock_type;
}

Time::Time(const Time & rhs) = default;

Time::Time(Time && rhs) noexcept = default;

Time::Time(const builtin_interfaces::msg::Time & time_msg, rcl_clock_type_t clock_type)
{
  if (time_msg.sec < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
  rcl_time_.clock_type = clock_type;
  rcl_time_.nanoseconds = static_cast<int64_t>(time_msg.sec) * kNsPerS + time_msg.nanosec;
}

Time::Time(const rcl_time_point_t & time_point)
: rcl_time_(time_point)
{}

Time::~Time() = default;

Time::operator builtin_interfaces::msg::Time() const
{
  return to_time_msg(rcl_time_.nanoseconds);
}

Time & Time::operator=(const Time & rhs) = default;

Time & Time::operator=(Time && rhs) noexcept = default;

// The temporary is built without a clock type, so the constructor's default one replaces the type
// this object had before.
Time & Time::operator=(const builtin_interfaces::msg::Time & time_msg)
{
  *this = Time(time_msg);
  return *this;
}

namespace
{
// Readings from different clocks have no common origin, so mixing them raises an error that names
// the operation instead of giving a meaningless answer.
void check_same_clock(const rcl_time_point_t & a, const rcl_time_point_t & b, const char * what)
{
  if (a.clock_type != b.clock_type) {
    throw std::runtime_error(what);
  }
}
}  // namespace

bool Time::operator==(const Time & rhs) const
{
  check_same_clock(rcl_time_, rhs.rcl_time_, "can't compare times with different time sources");
  return rcl_time_.nanoseconds == rhs.rcl_time_.nanoseconds;
}

// Goes through operator==, so it also throws when the clock types differ and does not report such
// times as merely unequal.
bool Time::operator!=(const Time & rhs) const
{
  return !(*this == rhs);
}

bool Time::operator<(const Time & rhs) const
{
  check_same_clock(rcl_time_, rhs.rcl_time_, "can't compare times with different time sources");
  return rcl_time_.nanoseconds < rhs.rcl_time_.nanoseconds;
}

bool Time::operator<=(const Time & rhs) const
{
  check_same_clock(rcl_time_, rhs.rcl_time_, "can't compare times with different time sources");
  return rcl_time_.nanoseconds <= rhs.rcl_time_.nanoseconds;
}

bool Time::operator>=(const Time & rhs) const
{
  check_same_clock(rcl_time_, rhs.rcl_time_, "can't compare times with different time sources");
  return rcl_time_.nanoseconds >= rhs.rcl_time_.nanoseconds;
}

bool Time::operator>(const Time & rhs) const
{
  check_same_clock(rcl_time_, rhs.rcl_time_, "can't compare times with different time sources");
  return rcl_time_.nanoseconds > rhs.rcl_time_.nanoseconds;
}

// A Duration has no clock, so there is no type to compare; the result stays on the clock of this
// time.
Time Time::operator+(const Duration & rhs) const
{
  if (add_will_overflow(rcl_time_.nanoseconds, rhs.nanoseconds())) {
    throw std::overflow_error("addition leads to int64_t overflow");
  }
  if (add_will_underflow(rcl_time_.nanoseconds, rhs.nanoseconds())) {
    throw std::underflow_error("addition leads to int64_t underflow");
  }
  return Time(rcl_time_.nanoseconds + rhs.nanoseconds(), rcl_time_.clock_type);
}

// The difference belongs to no clock and is returned as a Duration, negative when rhs is the later
// time.
Duration Time::operator-(const Time & rhs) const
{
  check_same_clock(rcl_time_, rhs.rcl_time_, "can't subtract times with different time sources");
  if (sub_will_overflow(rcl_time_.nanoseconds, rhs.rcl_time_.nanoseconds)) {
    throw std::overflow_error("time subtraction leads to int64_t overflow");
  }
  if (sub_will_underflow(rcl_time_.nanoseconds, rhs.rcl_time_.nanoseconds)) {
    throw std::underflow_error("time subtraction leads to int64_t underflow");
  }
  return Duration::from_nanoseconds(rcl_time_.nanoseconds - rhs.rcl_time_.nanoseconds);
}

Time Time::operator-(const Duration & rhs) const
{
  if (sub_will_overflow(rcl_time_.nanoseconds, rhs.nanoseconds())) {
    throw std::overflow_error("time subtraction leads to int64_t overflow");
  }
  if (sub_will_underflow(rcl_time_.nanoseconds, rhs.nanoseconds())) {
    throw std::underflow_error("time subtraction leads to int64_t underflow");
  }
  return Time(rcl_time_.nanoseconds - rhs.nanoseconds(), rcl_time_.clock_type);
}

Time & Time::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}

Time & Time::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}

rcl_time_point_value_t Time::nanoseconds() const
{
  return rcl_time_.nanoseconds;
}

// Stays within the 32-bit seconds of the message type. The clock type is needed because the result
// can be compared only with times of the same type.
Time Time::max(rcl_clock_type_t clock_type)
{
  return Time(std::numeric_limits<int32_t>::max(), 999999999, clock_type);
}

double Time::seconds() const
{
  return std::chrono::duration<double>(std::chrono::nanoseconds(rcl_time_.nanoseconds)).count();
}

rcl_clock_type_t Time::get_clock_type() const
{
  return rcl_time_.clock_type;
}

// Lets the Duration stand on the left. It forwards to the member operator, so the overflow checks
// and the clock type are the same in either order.
Time operator+(const Duration & lhs, const Time & rhs)
{
  return rhs + lhs;
}

}  // namespace rclcpp
