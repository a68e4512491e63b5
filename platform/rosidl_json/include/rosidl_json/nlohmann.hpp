#ifndef ROSIDL_JSON__NLOHMANN_HPP_
#define ROSIDL_JSON__NLOHMANN_HPP_

// The same conversions as rosidl_json.hpp, to and from nlohmann::json values,
// for code that already holds a JSON document. Kept apart so that users of the
// text forms do not pay for <nlohmann/json.hpp>.

#include <nlohmann/json.hpp>

#include "rosidl_json/rosidl_json.hpp"

namespace rosidl_json
{

/// Non-finite floats become the strings "NaN", "Infinity", "-Infinity", as in
/// the JSON text form.
ROSIDL_JSON_PUBLIC
nlohmann::json to_json_value(const rosidl_message_type_support_t * type_support, const void * msg);

/// Resets msg to defaults, then fills it; unchanged on error.
ROSIDL_JSON_PUBLIC
void from_json_value(
  const rosidl_message_type_support_t * type_support, const nlohmann::json & value, void * msg);

namespace detail
{
ROSIDL_JSON_PUBLIC
void decode_json_value_into_fresh(
  const rosidl_message_type_support_t * type_support, const nlohmann::json & value, void * msg);
}  // namespace detail

template<typename T>
nlohmann::json to_json_value(const T & msg)
{
  return to_json_value(detail::type_support_of<T>(), &msg);
}

template<typename T>
T from_json_value(const nlohmann::json & value)
{
  T fresh;
  detail::decode_json_value_into_fresh(detail::type_support_of<T>(), value, &fresh);
  return fresh;
}

template<typename T>
void from_json_value(const nlohmann::json & value, T & msg)
{
  T fresh;
  detail::decode_json_value_into_fresh(detail::type_support_of<T>(), value, &fresh);
  msg = std::move(fresh);
}

}  // namespace rosidl_json

#endif  // ROSIDL_JSON__NLOHMANN_HPP_
