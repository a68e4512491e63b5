/*
 * Holds one parameter value as a ROS message plus a type number, and converts it to and from C++
 * types and text. Each constructor fills the one message field that belongs to its type and leaves
 * the others at their defaults, which equality relies on because it compares whole messages.
 * Reading is strict: a type that does not match throws and is not converted. The text functions
 * first switch on the type and then fetch the value as exactly that type.
 */
#include "rclcpp/parameter_value.hpp"

#include <ios>
#include <sstream>
#include <string>
#include <vector>

namespace rclcpp
{

// The last return is reached only by a number outside the enum that was cast to it.
std::string to_string(ParameterType type)
{
  switch (type) {
    case ParameterType::PARAMETER_NOT_SET: return "not set";
    case ParameterType::PARAMETER_BOOL: return "bool";
    case ParameterType::PARAMETER_INTEGER: return "integer";
    case ParameterType::PARAMETER_DOUBLE: return "double";
    case ParameterType::PARAMETER_STRING: return "string";
    case ParameterType::PARAMETER_BYTE_ARRAY: return "byte_array";
    case ParameterType::PARAMETER_BOOL_ARRAY: return "bool_array";
    case ParameterType::PARAMETER_INTEGER_ARRAY: return "integer_array";
    case ParameterType::PARAMETER_DOUBLE_ARRAY: return "double_array";
    case ParameterType::PARAMETER_STRING_ARRAY: return "string_array";
  }
  return "unknown type";
}

std::ostream & operator<<(std::ostream & os, ParameterType type)
{
  return os << rclcpp::to_string(type);
}

// The text names both types, for example: expected [double] got [integer].
ParameterTypeException::ParameterTypeException(ParameterType expected, ParameterType actual)
: std::runtime_error(
    "expected [" + rclcpp::to_string(expected) + "] got [" + rclcpp::to_string(actual) + "]")
{}

ParameterValue::ParameterValue()
{
  value_.type = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET;
}

// An integer message that also carries a leftover string loses the string here and equals a value
// built directly from the same integer.
ParameterValue::ParameterValue(const rcl_interfaces::msg::ParameterValue & value)
{
  value_.type = value.type;
  // Only the field of the type is kept, so that equal values compare equal.
  switch (value.type) {
    case PARAMETER_NOT_SET: break;
    case PARAMETER_BOOL: value_.bool_value = value.bool_value; break;
    case PARAMETER_INTEGER: value_.integer_value = value.integer_value; break;
    case PARAMETER_DOUBLE: value_.double_value = value.double_value; break;
    case PARAMETER_STRING: value_.string_value = value.string_value; break;
    case PARAMETER_BYTE_ARRAY: value_.byte_array_value = value.byte_array_value; break;
    case PARAMETER_BOOL_ARRAY: value_.bool_array_value = value.bool_array_value; break;
    case PARAMETER_INTEGER_ARRAY: value_.integer_array_value = value.integer_array_value; break;
    case PARAMETER_DOUBLE_ARRAY: value_.double_array_value = value.double_array_value; break;
    case PARAMETER_STRING_ARRAY: value_.string_array_value = value.string_array_value; break;
    // The other constructors set the type themselves, while this one takes it from a message.
    // Refusing unknown numbers here keeps the cast in get_type() within the enum.
    default:
      throw std::runtime_error("Unknown type: " + std::to_string(value.type));
  }
}

ParameterValue::ParameterValue(const bool bool_value)
{
  value_.bool_value = bool_value;
  value_.type = PARAMETER_BOOL;
}

// An own overload for int is needed beside the 64-bit one: without it a literal such as 5 would
// convert equally well to bool, a wider integer or a floating point type, and the call would be
// ambiguous.
ParameterValue::ParameterValue(const int int_value)
{
  value_.integer_value = int_value;
  value_.type = PARAMETER_INTEGER;
}

ParameterValue::ParameterValue(const int64_t int_value)
{
  value_.integer_value = int_value;
  value_.type = PARAMETER_INTEGER;
}

// Widening is exact but keeps the float's rounding: 0.1f is stored as about 0.100000001 and so
// differs from a value built from 0.1.
ParameterValue::ParameterValue(const float double_value)
{
  value_.double_value = static_cast<double>(double_value);
  value_.type = PARAMETER_DOUBLE;
}

ParameterValue::ParameterValue(const double double_value)
{
  value_.double_value = double_value;
  value_.type = PARAMETER_DOUBLE;
}

ParameterValue::ParameterValue(const std::string & string_value)
{
  value_.string_value = string_value;
  value_.type = PARAMETER_STRING;
}

// Without this overload a string literal would turn into a bool, since the built-in pointer
// conversion is preferred over building a std::string. A null pointer becomes an empty string.
ParameterValue::ParameterValue(const char * string_value)
: ParameterValue(std::string(string_value ? string_value : ""))
{}

ParameterValue::ParameterValue(const std::vector<uint8_t> & byte_array_value)
{
  value_.byte_array_value.assign(byte_array_value.begin(), byte_array_value.end());
  value_.type = PARAMETER_BYTE_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<bool> & bool_array_value)
{
  value_.bool_array_value.assign(bool_array_value.begin(), bool_array_value.end());
  value_.type = PARAMETER_BOOL_ARRAY;
}

// Elements are copied one by one because each has to be widened to 64 bits; an empty vector still
// counts as an integer array.
ParameterValue::ParameterValue(const std::vector<int> & int_array_value)
{
  value_.integer_array_value.assign(int_array_value.begin(), int_array_value.end());
  value_.type = PARAMETER_INTEGER_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<int64_t> & int_array_value)
{
  value_.integer_array_value = int_array_value;
  value_.type = PARAMETER_INTEGER_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<float> & double_array_value)
{
  value_.double_array_value.assign(double_array_value.begin(), double_array_value.end());
  value_.type = PARAMETER_DOUBLE_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<double> & double_array_value)
{
  value_.double_array_value = double_array_value;
  value_.type = PARAMETER_DOUBLE_ARRAY;
}

ParameterValue::ParameterValue(const std::vector<std::string> & string_array_value)
{
  value_.string_array_value.assign(string_array_value.begin(), string_array_value.end());
  value_.type = PARAMETER_STRING_ARRAY;
}

ParameterType ParameterValue::get_type() const
{
  return static_cast<ParameterType>(value_.type);
}

rcl_interfaces::msg::ParameterValue ParameterValue::to_value_msg() const
{
  return value_;
}

// The type takes part in the comparison, so integer 1 and double 1.0 differ. A double NaN is
// unequal even to itself.
bool ParameterValue::operator==(const ParameterValue & rhs) const
{
  return value_ == rhs.value_;
}

bool ParameterValue::operator!=(const ParameterValue & rhs) const
{
  return !(*this == rhs);
}

// Guards typed access: it returns quietly on a match and throws otherwise. There is no numeric
// leeway, so an integer fails where a double is expected.
void ParameterValue::check_type(ParameterType expected) const
{
  if (value_.type != expected) {
    throw ParameterTypeException(expected, get_type());
  }
}

namespace
{

// Joins the elements as "[a, b]", or "[]" when there are none. PrintT is the type each element is
// cast to before printing; bytes need it, because a stream would write a uint8_t as a character.
template<typename ValT, typename PrintT = ValT>
std::string array_to_string(
  const std::vector<ValT> & array,
  const std::ios::fmtflags format_flags = std::ios::dec)
{
  std::stringstream ss;
  // Replaces the whole set of flags instead of adding to it, so a request for hex does not leave
  // the default decimal flag set beside it.
  ss.flags(format_flags);
  ss << "[";
  bool first = true;
  for (const auto & v : array) {
    if (!first) {
      ss << ", ";
    }
    ss << static_cast<PrintT>(v);
    first = false;
  }
  ss << "]";
  return ss.str();
}

}  // namespace

std::string to_string(const ParameterValue & value)
{
  switch (value.get_type()) {
    case ParameterType::PARAMETER_NOT_SET:
      return "not set";
    case ParameterType::PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case ParameterType::PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case ParameterType::PARAMETER_DOUBLE:
      // A single double goes through std::to_string and shows six decimals, so 0.5 gives
      // "0.500000". Doubles in an array go through a stream and give "0.5".
      return std::to_string(value.get<double>());
    case ParameterType::PARAMETER_STRING:
      // Strings are returned without quotes, and the same holds inside arrays: the strings a and b
      // print as [a, b].
      return value.get<std::string>();
    case ParameterType::PARAMETER_BYTE_ARRAY:
      // Bytes print as hex numbers with a prefix: 1 and 255 give [0x1, 0xff].
      return array_to_string<uint8_t, int>(
        value.get<std::vector<uint8_t>>(), std::ios::hex | std::ios::showbase);
    case ParameterType::PARAMETER_BOOL_ARRAY:
      // The flag makes the elements print as true and false, in line with the single bool above;
      // without it they would be 1 and 0.
      return array_to_string(value.get<std::vector<bool>>(), std::ios::boolalpha);
    case ParameterType::PARAMETER_INTEGER_ARRAY:
      return array_to_string(value.get<std::vector<int64_t>>());
    case ParameterType::PARAMETER_DOUBLE_ARRAY:
      return array_to_string(value.get<std::vector<double>>());
    case ParameterType::PARAMETER_STRING_ARRAY:
      return array_to_string(value.get<std::vector<std::string>>());
  }
  return "unknown type";
}

}  // namespace rclcpp
