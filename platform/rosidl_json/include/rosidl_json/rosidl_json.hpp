#ifndef ROSIDL_JSON__ROSIDL_JSON_HPP_
#define ROSIDL_JSON__ROSIDL_JSON_HPP_

// Conversion between any generated ROS 2 message (or service request /
// response) and JSON or YAML text, driven by the introspection type support.
//
// Text form:
//  * A message is an object whose keys are the field names, in declaration
//    order. An empty message (std_msgs/Empty) is {}.
//  * Arrays and sequences are arrays, uint8[] / byte[] included (numbers
//    0-255). int64 / uint64 are written as exact integers.
//  * Finite floats are written in the shortest form that reads back to the
//    identical value (float32 fields as their float32 shortest form, e.g. 0.1).
//    Non-finite values: JSON writes the strings "NaN", "Infinity", "-Infinity";
//    YAML writes .nan, .inf, -.inf. Readers accept either spelling
//    (case-insensitive, also "nan", "inf", "+inf") and null as NaN.
//  * string is UTF-8; wstring is converted between UTF-16 and UTF-8.
//  * YAML scalars take the type of the field they fill: a plain 123 is a
//    string for a string field. Numbers and booleans must be plain scalars.
//
// Reading:
//  * Fields missing from the text keep their default values; the in-place
//    forms reset the target to defaults first, so nothing of its previous
//    content survives.
//  * Anything that does not fit the type throws ConversionError naming the
//    field path, e.g. "points[2].positions[0]: expected a number, got a
//    string": unknown fields, wrong kinds, integers out of range or with a
//    fraction, float64 values beyond float32 range for a float32 field,
//    fixed arrays of the wrong length, sequences or strings over their
//    bound, ill-formed UTF-8, malformed text.
//  * On error the target message is left unchanged.
//
// Writing throws ConversionError for a string field holding ill-formed UTF-8
// (JSON cannot carry it), rather than altering the bytes.

#include <stdexcept>
#include <string>
#include <type_traits>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_cpp/traits.hpp"
#include "rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp"

#include "rosidl_json/visibility_control.hpp"

namespace rosidl_json
{

class ROSIDL_JSON_PUBLIC ConversionError : public std::runtime_error
{
public:
  /// \param path field path such as "points[2].positions[0]"; empty for the
  ///   document as a whole.
  ConversionError(const std::string & path, const std::string & reason);
  ~ConversionError() override;

  const std::string & path() const noexcept {return path_;}
  const std::string & reason() const noexcept {return reason_;}

private:
  std::string path_;
  std::string reason_;
};

// ---- type-erased forms -----------------------------------------------------
// `type_support` is the message's introspection (C++) type support handle, or
// any handle whose `func` can resolve to it. `msg` points to an object of that
// message type.

/// \param indent < 0: one line; >= 0: pretty-printed with that many spaces.
ROSIDL_JSON_PUBLIC
std::string to_json(
  const rosidl_message_type_support_t * type_support, const void * msg, int indent = -1);

ROSIDL_JSON_PUBLIC
void from_json(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg);

ROSIDL_JSON_PUBLIC
std::string to_yaml(const rosidl_message_type_support_t * type_support, const void * msg);

ROSIDL_JSON_PUBLIC
void from_yaml(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg);

namespace detail
{
// Decode into a freshly constructed message (no reset, no rollback); the
// typed wrappers below provide the all-or-nothing behaviour themselves.
ROSIDL_JSON_PUBLIC
void decode_json_into_fresh(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg);
ROSIDL_JSON_PUBLIC
void decode_yaml_into_fresh(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg);

template<typename T>
const rosidl_message_type_support_t * type_support_of()
{
  static_assert(
    rosidl_generator_traits::is_message<T>::value,
    "rosidl_json converts generated ROS message types only");
  return rosidl_typesupport_introspection_cpp::get_message_type_support_handle<T>();
}
}  // namespace detail

// ---- typed forms -------------------------------------------------------------

template<typename T>
std::string to_json(const T & msg, int indent = -1)
{
  return to_json(detail::type_support_of<T>(), &msg, indent);
}

template<typename T>
void from_json(const std::string & text, T & msg)
{
  T fresh;
  detail::decode_json_into_fresh(detail::type_support_of<T>(), text, &fresh);
  msg = std::move(fresh);
}

template<typename T>
T from_json(const std::string & text)
{
  T fresh;
  detail::decode_json_into_fresh(detail::type_support_of<T>(), text, &fresh);
  return fresh;
}

template<typename T>
std::string to_yaml(const T & msg)
{
  return to_yaml(detail::type_support_of<T>(), &msg);
}

template<typename T>
void from_yaml(const std::string & text, T & msg)
{
  T fresh;
  detail::decode_yaml_into_fresh(detail::type_support_of<T>(), text, &fresh);
  msg = std::move(fresh);
}

template<typename T>
T from_yaml(const std::string & text)
{
  T fresh;
  detail::decode_yaml_into_fresh(detail::type_support_of<T>(), text, &fresh);
  return fresh;
}

}  // namespace rosidl_json

#endif  // ROSIDL_JSON__ROSIDL_JSON_HPP_
