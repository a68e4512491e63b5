#ifndef TF2__IMPL__TIME_MSG_H_
#define TF2__IMPL__TIME_MSG_H_

#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"
#include "builtin_interfaces/msg/time.hpp"
#include "std_msgs/msg/header.hpp"
#include "tf2/time.h"
#include "tf2/transform_datatypes.h"

namespace tf2
{
namespace impl
{

// Message stamps and headers <-> tf2 time and stamped data, shared by tf2
// and every datatype package so that none of them needs a client library
// for it.

// Floor division: a negative count keeps its nanoseconds in [0, 1e9), as
// message stamps require.
template<typename Msg>
Msg nanosecondsToMsg(std::int64_t ns)
{
  std::int64_t sec = ns / 1000000000LL;
  std::int64_t rem = ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    --sec;
  }
  Msg out;
  out.sec = static_cast<std::int32_t>(sec);
  out.nanosec = static_cast<std::uint32_t>(rem);
  return out;
}

template<typename Msg>
std::int64_t nanosecondsFromMsg(const Msg & msg)
{
  return static_cast<std::int64_t>(msg.sec) * 1000000000LL + msg.nanosec;
}

inline tf2::TimePoint stampFromMsg(const builtin_interfaces::msg::Time & t)
{
  return tf2::TimePoint(tf2::Duration(nanosecondsFromMsg(t)));
}

inline builtin_interfaces::msg::Time stampToMsg(const tf2::TimePoint & t)
{
  return nanosecondsToMsg<builtin_interfaces::msg::Time>(t.time_since_epoch().count());
}

inline tf2::Duration durationFromMsg(const builtin_interfaces::msg::Duration & d)
{
  return tf2::Duration(nanosecondsFromMsg(d));
}

inline builtin_interfaces::msg::Duration durationToMsg(const tf2::Duration & d)
{
  return nanosecondsToMsg<builtin_interfaces::msg::Duration>(d.count());
}

// The header of a stamped datum: its stamp and its frame.
template<typename T>
std_msgs::msg::Header headerToMsg(const tf2::Stamped<T> & in)
{
  std_msgs::msg::Header header;
  header.stamp = stampToMsg(in.stamp_);
  header.frame_id = in.frame_id_;
  return header;
}

template<typename T>
void headerFromMsg(const std_msgs::msg::Header & header, tf2::Stamped<T> & out)
{
  out.stamp_ = stampFromMsg(header.stamp);
  out.frame_id_ = header.frame_id;
}

// `data` at the header's stamp, in the header's frame.
template<typename T>
tf2::Stamped<T> stampedWithHeader(const T & data, const std_msgs::msg::Header & header)
{
  return tf2::Stamped<T>(data, stampFromMsg(header.stamp), header.frame_id);
}

}  // namespace impl
}  // namespace tf2

#endif  // TF2__IMPL__TIME_MSG_H_
