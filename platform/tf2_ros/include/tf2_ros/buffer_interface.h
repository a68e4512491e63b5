/*
 * Converts between tf2's chrono time and ROS time types, and defines the abstract interface for
 * frame lookups with a timeout. The pure virtual lookups are supplied by a derived class; the
 * transform templates are built on lookupTransform alone. A typed transform reads frame and stamp
 * from the input, looks up the matching transform and applies it with tf2::doTransform. The
 * value-returning and converting overloads delegate to the form that fills a caller's object, so a
 * lookup exception passes through each of them.
 */
#ifndef TF2_ROS__BUFFER_INTERFACE_H_
#define TF2_ROS__BUFFER_INTERFACE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "builtin_interfaces/msg/duration.hpp"
#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"
#include "tf2/convert.h"
#include "tf2/exceptions.h"
#include "tf2/impl/time_msg.h"
#include "tf2/time.h"
#include "tf2_ros/visibility_control.h"

namespace tf2_ros
{

// Conversions between tf2's chrono-based time and ROS time.

inline builtin_interfaces::msg::Time toMsg(const tf2::TimePoint & t)
{
  return tf2::impl::stampToMsg(t);
}

inline tf2::TimePoint fromMsg(const builtin_interfaces::msg::Time & time_msg)
{
  return tf2::impl::stampFromMsg(time_msg);
}

inline builtin_interfaces::msg::Duration toMsg(const tf2::Duration & t)
{
  return tf2::impl::durationToMsg(t);
}

inline tf2::Duration fromMsg(const builtin_interfaces::msg::Duration & duration_msg)
{
  return tf2::impl::durationFromMsg(duration_msg);
}

// Goes through tf2 time, so a message with sec 1 and nanosec 500000000 gives 1.5.
inline double timeToSec(const builtin_interfaces::msg::Time & time_msg)
{
  return tf2::timeToSec(fromMsg(time_msg));
}

// Only the nanosecond count survives; the clock type of the rclcpp time is dropped.
inline tf2::TimePoint fromRclcpp(const rclcpp::Time & time)
{
  return tf2::TimePoint(tf2::Duration(time.nanoseconds()));
}

// The result carries rclcpp's default clock type, system time. Comparing it with a time from
// another clock type makes rclcpp throw.
inline rclcpp::Time toRclcpp(const tf2::TimePoint & time)
{
  return rclcpp::Time(static_cast<std::int64_t>(time.time_since_epoch().count()));
}

inline tf2::Duration fromRclcpp(const rclcpp::Duration & duration)
{
  return tf2::Duration(duration.nanoseconds());
}

inline rclcpp::Duration toRclcpp(const tf2::Duration & duration)
{
  return rclcpp::Duration::from_nanoseconds(duration.count());
}

// Transform lookups that may wait for data, plus typed transform helpers.
class TF2_ROS_PUBLIC BufferInterface
{
public:
  virtual ~BufferInterface() = default;

  // The returned transform takes data expressed in source_frame into target_frame, as the
  // transform helpers below rely on.
  virtual geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & time, const tf2::Duration timeout) const = 0;

  // The two ends may lie at different times; fixed_frame links them, being the frame taken as
  // unmoving between source_time and target_time.
  virtual geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, const tf2::Duration timeout) const = 0;

  // Answers with a bool, and errstr can receive the reason for a refusal.
  virtual bool canTransform(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & time, const tf2::Duration timeout,
    std::string * errstr = nullptr) const = 0;

  virtual bool canTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, const tf2::Duration timeout,
    std::string * errstr = nullptr) const = 0;

  // `in` carried into target_frame at in's own stamp.
  template<class T>
  T & transform(
    const T & in, T & out, const std::string & target_frame,
    tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // The lookup is an argument, so it finishes before doTransform starts: if it throws, `out` has
    // not been touched. A zero stamp in `in` becomes tf2::TimePointZero, which asks for the latest
    // data.
    tf2::doTransform(
      in, out,
      lookupTransform(target_frame, tf2::getFrameId(in), tf2::getTimestamp(in), timeout));
    return out;
  }

  template<class T>
  T transform(
    const T & in, const std::string & target_frame,
    tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // T must be default constructible, since the result is built empty and then filled.
    T out;
    return transform(in, out, target_frame, timeout);
  }

  // Transform in A's datatype, then convert into B.
  template<class A, class B>
  B & transform(
    const A & in, B & out, const std::string & target_frame,
    tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // Needs a doTransform for A and a conversion from A to B. When both types are the same,
    // overload resolution prefers the more specialised single-type template, so this copy is not
    // made.
    A copy = transform(in, target_frame, timeout);
    tf2::convert(copy, out);
    return out;
  }

  // `in` (at its stamp) carried through fixed_frame into target_frame at target_time.
  template<class T>
  T & transform(
    const T & in, T & out, const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & fixed_frame, tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // The source side uses the stamp of `in`, while target_time is the caller's choice. A point
    // seen at 10 s can thus be expressed in target_frame as that frame stood at 12 s.
    tf2::doTransform(
      in, out,
      lookupTransform(target_frame, target_time, tf2::getFrameId(in), tf2::getTimestamp(in),
      fixed_frame, timeout));
    return out;
  }

  template<class T>
  T transform(
    const T & in, const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & fixed_frame, tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    T out;
    return transform(in, out, target_frame, target_time, fixed_frame, timeout);
  }

  template<class A, class B>
  B & transform(
    const A & in, B & out, const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & fixed_frame, tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // `out` is written only after the lookup and transform in A have succeeded.
    A copy = transform(in, target_frame, target_time, fixed_frame, timeout);
    tf2::convert(copy, out);
    return out;
  }
};

}  // namespace tf2_ros

#endif  // TF2_ROS__BUFFER_INTERFACE_H_
