#ifndef RCLCPP__PARAMETER_VALUE_HPP_
#define RCLCPP__PARAMETER_VALUE_HPP_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

// Unscoped on purpose: both rclcpp::PARAMETER_BOOL and
// rclcpp::ParameterType::PARAMETER_BOOL are in use.
enum ParameterType : uint8_t
{
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

/// "not set", "bool", "integer", "double", "string", "byte_array", ... ,
/// "unknown type" for anything else.
RCLCPP_PUBLIC
std::string to_string(ParameterType type);

RCLCPP_PUBLIC
std::ostream & operator<<(std::ostream & os, ParameterType type);

/// Thrown when a ParameterValue is read as another type than it holds.
class RCLCPP_PUBLIC ParameterTypeException : public std::runtime_error
{
public:
  /// what(): "expected [<expected>] got [<actual>]".
  RCLCPP_PUBLIC
  ParameterTypeException(ParameterType expected, ParameterType actual);
};

/// A dynamically typed parameter value, holding one of ROS 2's parameter types.
class ParameterValue
{
public:
  /// Not set.
  RCLCPP_PUBLIC ParameterValue();
  RCLCPP_PUBLIC explicit ParameterValue(const rcl_interfaces::msg::ParameterValue & value);
  RCLCPP_PUBLIC explicit ParameterValue(const bool bool_value);
  RCLCPP_PUBLIC explicit ParameterValue(const int int_value);
  RCLCPP_PUBLIC explicit ParameterValue(const int64_t int_value);
  RCLCPP_PUBLIC explicit ParameterValue(const float double_value);
  RCLCPP_PUBLIC explicit ParameterValue(const double double_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::string & string_value);
  RCLCPP_PUBLIC explicit ParameterValue(const char * string_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<uint8_t> & byte_array_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<bool> & bool_array_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<int> & int_array_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<int64_t> & int_array_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<float> & double_array_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<double> & double_array_value);
  RCLCPP_PUBLIC explicit ParameterValue(const std::vector<std::string> & string_array_value);
  // `long long` is a distinct type from int64_t (long) on this platform; keep
  // such literals integers rather than letting them decay to bool or double.
  template<
    typename T,
    typename std::enable_if<
      std::is_integral<T>::value && !std::is_same<T, bool>::value &&
      !std::is_same<T, int>::value && !std::is_same<T, int64_t>::value, int>::type = 0>
  explicit ParameterValue(const T int_value)
  : ParameterValue(static_cast<int64_t>(int_value)) {}

  RCLCPP_PUBLIC ParameterType get_type() const;

  RCLCPP_PUBLIC rcl_interfaces::msg::ParameterValue to_value_msg() const;

  RCLCPP_PUBLIC bool operator==(const ParameterValue & rhs) const;
  RCLCPP_PUBLIC bool operator!=(const ParameterValue & rhs) const;

  // Typed access by ParameterType; throws ParameterTypeException on a mismatch.
  template<ParameterType type>
  typename std::enable_if<type == ParameterType::PARAMETER_BOOL, const bool &>::type
  get() const
  {
    check_type(type);
    return value_.bool_value;
  }

  template<ParameterType type>
  typename std::enable_if<type == ParameterType::PARAMETER_INTEGER, const int64_t &>::type
  get() const
  {
    check_type(type);
    return value_.integer_value;
  }

  template<ParameterType type>
  typename std::enable_if<type == ParameterType::PARAMETER_DOUBLE, const double &>::type
  get() const
  {
    check_type(type);
    return value_.double_value;
  }

  template<ParameterType type>
  typename std::enable_if<type == ParameterType::PARAMETER_STRING, const std::string &>::type
  get() const
  {
    check_type(type);
    return value_.string_value;
  }

  template<ParameterType type>
  typename std::enable_if<
    type == ParameterType::PARAMETER_BYTE_ARRAY, const std::vector<uint8_t> &>::type
  get() const
  {
    check_type(type);
    return value_.byte_array_value;
  }

  template<ParameterType type>
  typename std::enable_if<
    type == ParameterType::PARAMETER_BOOL_ARRAY, const std::vector<bool> &>::type
  get() const
  {
    check_type(type);
    return value_.bool_array_value;
  }

  template<ParameterType type>
  typename std::enable_if<
    type == ParameterType::PARAMETER_INTEGER_ARRAY, const std::vector<int64_t> &>::type
  get() const
  {
    check_type(type);
    return value_.integer_array_value;
  }

  template<ParameterType type>
  typename std::enable_if<
    type == ParameterType::PARAMETER_DOUBLE_ARRAY, const std::vector<double> &>::type
  get() const
  {
    check_type(type);
    return value_.double_array_value;
  }

  template<ParameterType type>
  typename std::enable_if<
    type == ParameterType::PARAMETER_STRING_ARRAY, const std::vector<std::string> &>::type
  get() const
  {
    check_type(type);
    return value_.string_array_value;
  }

  // Typed access by C++ type.
  template<typename type>
  typename std::enable_if<std::is_same<type, bool>::value, const bool &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_BOOL>();
  }

  template<typename type>
  typename std::enable_if<
    std::is_integral<type>::value && !std::is_same<type, bool>::value, const int64_t &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_INTEGER>();
  }

  template<typename type>
  typename std::enable_if<std::is_floating_point<type>::value, const double &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_DOUBLE>();
  }

  template<typename type>
  typename std::enable_if<std::is_convertible<type, std::string>::value, const std::string &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_STRING>();
  }

  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<uint8_t> &>::value,
    const std::vector<uint8_t> &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_BYTE_ARRAY>();
  }

  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<bool> &>::value,
    const std::vector<bool> &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_BOOL_ARRAY>();
  }

  // std::vector<int64_t> by reference; std::vector<int> by value (converted).
  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<int64_t> &>::value,
    const std::vector<int64_t> &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_INTEGER_ARRAY>();
  }

  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<int> &>::value, std::vector<int>>::type
  get() const
  {
    const auto & v = get<ParameterType::PARAMETER_INTEGER_ARRAY>();
    return std::vector<int>(v.begin(), v.end());
  }

  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<double> &>::value,
    const std::vector<double> &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_DOUBLE_ARRAY>();
  }

  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<float> &>::value, std::vector<float>>::type
  get() const
  {
    const auto & v = get<ParameterType::PARAMETER_DOUBLE_ARRAY>();
    return std::vector<float>(v.begin(), v.end());
  }

  template<typename type>
  typename std::enable_if<
    std::is_convertible<type, const std::vector<std::string> &>::value,
    const std::vector<std::string> &>::type
  get() const
  {
    return get<ParameterType::PARAMETER_STRING_ARRAY>();
  }

  template<typename type>
  typename std::enable_if<std::is_same<type, ParameterValue>::value, const ParameterValue &>::type
  get() const
  {
    return *this;
  }

private:
  RCLCPP_PUBLIC void check_type(ParameterType expected) const;

  rcl_interfaces::msg::ParameterValue value_;
};

/// Text of a value: "true"/"false", integers, doubles as std::to_string,
/// strings as they are, arrays as "[a, b, c]" (bytes in hex), "not set".
RCLCPP_PUBLIC
std::string to_string(const ParameterValue & value);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_VALUE_HPP_
