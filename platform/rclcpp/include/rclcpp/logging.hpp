/*
 * Turns a logging call into a level check, an optional condition and one record handed to rcutils.
 * The public macros differ only in the severity, the static state and the condition they pass to
 * one of two implementation macros, printf or stream. Each expansion declares its own state, asks
 * whether the named logger is enabled, and only then evaluates the condition and the message. That
 * order matters: a call made while the level is off leaves the state untouched and costs no
 * formatting. The two state classes use atomics, so threads reaching the same call site need no
 * lock for them.
 */
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

// Logging macros of rclcpp on rcutils' logging core.
//
// RCLCPP_<SEVERITY>[_STREAM][_ONCE|_EXPRESSION|_FUNCTION|_SKIPFIRST|_THROTTLE|_SKIPFIRST_THROTTLE]
//
// The first argument must be an rclcpp::Logger. printf variants take a format
// and its arguments; _STREAM variants take a stream expression (`"a" << b`).
// Conditions are evaluated only when the logger is enabled for the severity,
// and their state is per call site and shared by all threads:
// - _ONCE logs the first time only;
// - _SKIPFIRST logs every time but the first;
// - _EXPRESSION(logger, expression, ...) logs when the expression is true;
// - _FUNCTION(logger, function, ...) logs when function() returns true;
// - _THROTTLE(logger, clock, duration_ms, ...) logs when at least duration_ms
//   have passed on `clock` (any object with now().nanoseconds(), usually an
//   rclcpp::Clock) since the call site last logged (initially time 0);
// - _SKIPFIRST_THROTTLE throttles, and skips the first message that passes.
// Records go to rcutils' output handler (rcutils_logging_set_output_handler).

#include <atomic>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include "rclcpp/logger.hpp"
#include "rcutils/logging.h"
#include "rcutils/logging_macros.h"

namespace rclcpp
{
namespace detail
{

/// Per-call-site state of the _ONCE and _SKIPFIRST conditions.
class LogFirstFlag
{
public:
  /// True on the first call only.
  bool first() noexcept {return !done_.exchange(true, std::memory_order_relaxed);}

private:
  // Goes from false to true once and is never reset, so the call site keeps its answer for the
  // life of the process. Relaxed order is enough because the atomic exchange alone picks the
  // single first caller and no other data is handed over through the flag.
  std::atomic<bool> done_{false};
};

/// Per-call-site state of the _THROTTLE conditions.
class LogThrottleState
{
public:
  /// True when now_ns is at least duration_ms after the last time this
  /// returned true (initially 0); then now_ns becomes the last time. One
  /// caller wins when several threads pass at once.
  bool should_log(int64_t now_ns, int64_t duration_ms) noexcept
  {
    // Both factors are 64 bits wide by the time they are multiplied: 1500 ms becomes 1500000000
    // ns, which would not fit in a signed 32-bit integer if it were doubled.
    const int64_t duration_ns = duration_ms * 1000000;
    int64_t last = last_logged_ns_.load(std::memory_order_relaxed);
    // With a duration of 1000 ms and a last time of 0, a call at 300 ms fails, one at 1200 ms
    // passes and stores 1200 ms, one at 1900 ms fails, and the next can pass from 2200 ms on. The
    // bound is inclusive, so a call at exactly 2200 ms passes.
    while (now_ns >= last + duration_ns) {
      // A failed exchange reloads last with the stored value, so the loop condition is tested
      // again against the time another thread has just written. That thread's time normally makes
      // the test fail, which is how one caller wins. The weak form may also fail for no reason,
      // and then the loop simply tries again.
      if (last_logged_ns_.compare_exchange_weak(last, now_ns, std::memory_order_relaxed)) {
        return true;
      }
    }
    // The stored time is left alone here, so suppressed calls do not prolong the wait: the
    // interval runs from the last call that passed, not from the last attempt.
    return false;
  }

  /// Throttling on a clock that cannot tell the time logs anyway, as rclcpp does.
  template<typename ClockT>
  bool should_log_on(ClockT & clock, int64_t duration_ms) noexcept
  {
    int64_t now_ns = 0;
    // The function is noexcept, so an exception leaving it would end the process through
    // std::terminate. Whatever the clock throws must therefore be caught here.
    try {
      now_ns = static_cast<int64_t>(clock.now().nanoseconds());
    } catch (...) {
      // Goes straight to stderr instead of through a logging macro, so reporting the clock failure
      // does not depend on the logger or on another throttle.
      RCUTILS_SAFE_FWRITE_TO_STDERR(
        "[rclcpp|logging.hpp] throttled logging could not get the current time stamp\n");
      // Returns without touching the stored time, so once the clock works again throttling goes on
      // from the last call that read a time and passed. While the clock keeps failing, every call
      // gets through.
      return true;
    }
    return should_log(now_ns, duration_ms);
  }

private:
  // Starting at 0 lets the first call through at once on a clock that counts from the Unix epoch.
  // On a clock that starts near zero, such as simulated time, a call site with a 1000 ms duration
  // stays silent until the clock reads 1 s.
  std::atomic<int64_t> last_logged_ns_{0};
};

// Strips the reference first and then const and volatile, since decltype of a variable declared as
// a const Logger reference keeps both. The match is exact: a class derived from Logger is refused.
template<typename T>
struct is_rclcpp_logger
  : std::is_same<typename std::remove_cv<typename std::remove_reference<T>::type>::type,
    ::rclcpp::Logger>
{};

}  // namespace detail
}  // namespace rclcpp

// The argument appears only inside decltype, which does not evaluate it, so a call such as
// node->get_logger() still runs just once per log statement. The semicolon is left to the place of
// use.
#define RCLCPP_LOG_ASSERT_LOGGER_(logger) \
  static_assert( \
    ::rclcpp::detail::is_rclcpp_logger<decltype(logger)>::value, \
    "First argument to logging macros must be an rclcpp::Logger")

// One log record when `logger` is enabled for `severity` and `condition` holds.
// `state` declares the call site's static condition state.
#define RCLCPP_LOG_IMPL_(logger, severity, state, condition, ...) \
  do { \
    RCLCPP_LOG_ASSERT_LOGGER_(logger); \
    state \
    const ::rclcpp::Logger & rclcpp_log_logger_ = (logger); \
    const char * const rclcpp_log_name_ = rclcpp_log_logger_.get_name(); \
    if (rclcpp_log_name_ != nullptr && \
      ::rclcpp::detail::logger_is_enabled_for(rclcpp_log_name_, severity) && (condition)) \
    { \
      static const rcutils_log_location_t rclcpp_log_location_ = {__func__, __FILE__, __LINE__}; \
      rcutils_log_internal(&rclcpp_log_location_, severity, rclcpp_log_name_, __VA_ARGS__); \
    } \
  } while (0)

// The text is built only after the condition holds, so the << operands are not evaluated for a
// suppressed record. stream_arg must stay without parentheses: "a" << b has to continue the chain
// on the stream, while ("a" << b) would not compile. The result is passed through "%s" so that a
// percent sign in the text is not read as a format directive. A comma outside parentheses in
// stream_arg, as in a template argument list, would split the macro argument.
#define RCLCPP_LOG_STREAM_IMPL_(logger, severity, state, condition, stream_arg) \
  do { \
    RCLCPP_LOG_ASSERT_LOGGER_(logger); \
    state \
    const ::rclcpp::Logger & rclcpp_log_logger_ = (logger); \
    const char * const rclcpp_log_name_ = rclcpp_log_logger_.get_name(); \
    if (rclcpp_log_name_ != nullptr && \
      ::rclcpp::detail::logger_is_enabled_for(rclcpp_log_name_, severity) && (condition)) \
    { \
      ::std::stringstream rclcpp_stream_ss_; \
      rclcpp_stream_ss_ << stream_arg; \
      static const rcutils_log_location_t rclcpp_log_location_ = {__func__, __FILE__, __LINE__}; \
      rcutils_log_internal( \
        &rclcpp_log_location_, severity, rclcpp_log_name_, "%s", rclcpp_stream_ss_.str().c_str()); \
    } \
  } while (0)

#define RCLCPP_LOG_STATE_NONE_
// The variable names in these state macros must match those in the conditions passed by the public
// macros. Both are pasted into the same block, and that is the only link between them. The
// trailing semicolon belongs here because the no-state variant expands to nothing.
#define RCLCPP_LOG_STATE_FIRST_ static ::rclcpp::detail::LogFirstFlag rclcpp_log_first_;
// Being static, the state is shared by all objects that run the same line. In a function template,
// each instantiation has its own copy.
#define RCLCPP_LOG_STATE_THROTTLE_ static ::rclcpp::detail::LogThrottleState rclcpp_log_throttle_;
#define RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_ \
  static ::rclcpp::detail::LogFirstFlag rclcpp_log_first_; \
  static ::rclcpp::detail::LogThrottleState rclcpp_log_throttle_;

// ---- DEBUG
#define RCLCPP_DEBUG(logger, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_NONE_, true, __VA_ARGS__)
// The flag is used up by the first call that finds the logger enabled. If DEBUG is off for the
// first ten passes and then switched on, the eleventh pass still logs.
#define RCLCPP_DEBUG_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), __VA_ARGS__)
// The expression is not evaluated while DEBUG is off for the logger, so it must not have side
// effects the program relies on.
#define RCLCPP_DEBUG_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_NONE_, (expression), __VA_ARGS__)
// The function is called without arguments, and only when the logger is enabled; a lambda or any
// other callable whose result converts to bool will do.
#define RCLCPP_DEBUG_FUNCTION(logger, function, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_NONE_, (function)(), __VA_ARGS__)
// Negates the same flag that _ONCE uses: of three enabled calls, the first is dropped and the
// second and third are logged.
#define RCLCPP_DEBUG_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), __VA_ARGS__)
// The throttle must stay on the left of &&: the flag is then spent only by a call that passed the
// throttle. With 1000 ms and a clock at 5.0 s, the first call passes and stores 5.0 s but is
// dropped, a call at 5.5 s is throttled, and one at 6.0 s is logged.
#define RCLCPP_DEBUG_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_DEBUG_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_NONE_, true, stream_arg)
// Later calls skip the stream altogether, so operands that are costly to print are paid for once.
#define RCLCPP_DEBUG_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_DEBUG_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_NONE_, (expression), stream_arg)
#define RCLCPP_DEBUG_STREAM_FUNCTION(logger, function, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_NONE_, (function)(), stream_arg)
#define RCLCPP_DEBUG_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), stream_arg)
// The throttle is consulted before the stream is built, so a fast loop pays for a level check and
// a clock reading on each pass but formats only the records that go out.
#define RCLCPP_DEBUG_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), stream_arg)
#define RCLCPP_DEBUG_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), stream_arg)
// ---- INFO
#define RCLCPP_INFO(logger, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_NONE_, true, __VA_ARGS__)
// State belongs to the place in the source: inside a loop this logs once in total, while two such
// lines in one function log once each.
#define RCLCPP_INFO_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), __VA_ARGS__)
// The parentheses keep an expression such as a || b together. Without them it would bind to the &&
// of the level check and could log for a disabled logger.
#define RCLCPP_INFO_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_NONE_, (expression), __VA_ARGS__)
#define RCLCPP_INFO_FUNCTION(logger, function, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_NONE_, (function)(), __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), __VA_ARGS__)
// Clock and duration are evaluated anew on each enabled call, so the duration may change at run
// time. The new value is measured from the time already stored.
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), __VA_ARGS__)
// The dropped first message still starts the interval, so the earliest record comes one full
// duration after the first call that passed.
#define RCLCPP_INFO_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_INFO_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_NONE_, true, stream_arg)
#define RCLCPP_INFO_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_INFO_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_NONE_, (expression), stream_arg)
#define RCLCPP_INFO_STREAM_FUNCTION(logger, function, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_NONE_, (function)(), stream_arg)
// The dropped first call does not evaluate its stream operands, so they should not do work that is
// needed elsewhere.
#define RCLCPP_INFO_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_INFO_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), stream_arg)
#define RCLCPP_INFO_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_INFO, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), stream_arg)
// ---- WARN
#define RCLCPP_WARN(logger, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_NONE_, true, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), __VA_ARGS__)
// The message arguments are evaluated only when the expression is true, so they may depend on it,
// for example by dereferencing a pointer that the expression has tested.
#define RCLCPP_WARN_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_NONE_, (expression), __VA_ARGS__)
#define RCLCPP_WARN_FUNCTION(logger, function, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_NONE_, (function)(), __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), __VA_ARGS__)
// When several objects run this line, a warning from one silences the others until the duration
// has passed. They should also use the same clock, because all their times are compared with one
// stored value.
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_WARN_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_NONE_, true, stream_arg)
#define RCLCPP_WARN_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_WARN_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_NONE_, (expression), stream_arg)
// The callable decides before any text is built, and it runs again on each enabled call; its
// result is not remembered.
#define RCLCPP_WARN_STREAM_FUNCTION(logger, function, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_NONE_, (function)(), stream_arg)
#define RCLCPP_WARN_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_WARN_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), stream_arg)
#define RCLCPP_WARN_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_WARN, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), stream_arg)
// ---- ERROR
#define RCLCPP_ERROR(logger, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_NONE_, true, __VA_ARGS__)
// Later calls are dropped even when their arguments differ, so only the first error seen at this
// line is reported.
#define RCLCPP_ERROR_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_ERROR_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_NONE_, (expression), __VA_ARGS__)
#define RCLCPP_ERROR_FUNCTION(logger, function, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_NONE_, (function)(), __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), __VA_ARGS__)
// Suppressed errors are neither queued nor counted; the next record says nothing about how many
// were left out.
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_NONE_, true, stream_arg)
#define RCLCPP_ERROR_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_ERROR_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_NONE_, (expression), stream_arg)
#define RCLCPP_ERROR_STREAM_FUNCTION(logger, function, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_NONE_, (function)(), stream_arg)
#define RCLCPP_ERROR_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_ERROR_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), stream_arg)
// Flag and throttle are separate objects: the flag is spent once for the whole run, while the
// throttle goes on limiting each later call.
#define RCLCPP_ERROR_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), stream_arg)
// ---- FATAL
#define RCLCPP_FATAL(logger, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_NONE_, true, __VA_ARGS__)
// Logging at FATAL does not end the process or throw. Execution goes on after the statement, which
// is why a once-only variant makes sense here.
#define RCLCPP_FATAL_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_FATAL_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_NONE_, (expression), __VA_ARGS__)
#define RCLCPP_FATAL_FUNCTION(logger, function, ...) \
  RCLCPP_LOG_IMPL_(logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_NONE_, (function)(), __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), __VA_ARGS__)
// As with the other severities, the level check comes first, so a logger that has FATAL disabled
// does not read the clock.
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), __VA_ARGS__)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_NONE_, true, stream_arg)
#define RCLCPP_FATAL_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_FIRST_, rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_FATAL_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_NONE_, (expression), stream_arg)
#define RCLCPP_FATAL_STREAM_FUNCTION(logger, function, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_NONE_, (function)(), stream_arg)
#define RCLCPP_FATAL_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_FIRST_, !rclcpp_log_first_.first(), stream_arg)
#define RCLCPP_FATAL_STREAM_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)), stream_arg)
// A condition that arises only once leaves no record here, since the first message to pass the
// throttle is the one dropped. Use the plain throttled variant where the first occurrence must be
// seen.
#define RCLCPP_FATAL_STREAM_SKIPFIRST_THROTTLE(logger, clock, duration, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_( \
    logger, RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_LOG_STATE_SKIPFIRST_THROTTLE_, \
    rclcpp_log_throttle_.should_log_on((clock), static_cast<int64_t>(duration)) && \
    !rclcpp_log_first_.first(), stream_arg)

#endif  // RCLCPP__LOGGING_HPP_
