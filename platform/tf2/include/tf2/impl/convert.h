#ifndef TF2__IMPL__CONVERT_H_
#define TF2__IMPL__CONVERT_H_

#include <type_traits>
#include <utility>

namespace tf2
{
namespace impl
{

// Datatype packages offer either `B toMsg(const A &)` or, where one A maps
// to several messages, `B & toMsg(const A &, B &)`; use whichever exists.
template<typename A, typename B, typename = void>
struct HasToMsgOut : std::false_type {};

template<typename A, typename B>
struct HasToMsgOut<A, B,
  std::void_t<decltype(toMsg(std::declval<const A &>(), std::declval<B &>()))>>
  : std::true_type {};

// Picks how tf2::convert gets from A to B, depending on which side is a ROS
// message: messages are the common currency every datatype converts through.
template<bool IS_MESSAGE_A, bool IS_MESSAGE_B>
class Converter
{
public:
  template<typename A, typename B>
  static void convert(const A & a, B & b);
};

template<>
template<typename A, typename B>
inline void Converter<true, true>::convert(const A & a, B & b)
{
  fromMsg(a, b);
}

template<>
template<typename A, typename B>
inline void Converter<true, false>::convert(const A & a, B & b)
{
  fromMsg(a, b);
}

template<>
template<typename A, typename B>
inline void Converter<false, true>::convert(const A & a, B & b)
{
  if constexpr (HasToMsgOut<A, B>::value) {
    toMsg(a, b);
  } else {
    b = toMsg(a);
  }
}

template<>
template<typename A, typename B>
inline void Converter<false, false>::convert(const A & a, B & b)
{
  fromMsg(toMsg(a), b);
}

}  // namespace impl
}  // namespace tf2

#endif  // TF2__IMPL__CONVERT_H_
