/*
 * Pairs a parameter's name with its value and turns the pair into messages and text. The value
 * object does the typed work: type queries, message conversion and printing are passed on to it,
 * and this class adds the name. Printing builds one JSON-like entry per parameter, which the
 * string functions in namespace std wrap in braces and the stream operators then write out.
 */
#include "rclcpp/parameter.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "rclcpp/node_interfaces/node_parameters.hpp"

namespace rclcpp
{

Parameter::Parameter()
: name_("")
{}

// Leaves the value as "not set", which is how a set request asks for a dynamically typed parameter
// to be undeclared.
Parameter::Parameter(const std::string & name)
: name_(name), value_()
{}

Parameter::Parameter(const std::string & name, const ParameterValue & value)
: name_(name), value_(value)
{}

// Takes the name from the descriptor, since the info itself stores only a descriptor and a value.
Parameter::Parameter(const rclcpp::node_interfaces::ParameterInfo & parameter_info)
: Parameter(parameter_info.descriptor.name, parameter_info.value)
{}

// The name counts too, so equal values under different names are unequal; compare
// get_parameter_value() to look at the values alone.
bool Parameter::operator==(const Parameter & rhs) const
{
  return name_ == rhs.name_ && value_ == rhs.value_;
}

bool Parameter::operator!=(const Parameter & rhs) const
{
  return !(*this == rhs);
}

ParameterType Parameter::get_type() const
{
  return value_.get_type();
}

std::string Parameter::get_type_name() const
{
  return rclcpp::to_string(get_type());
}

const std::string & Parameter::get_name() const
{
  return name_;
}

rcl_interfaces::msg::ParameterValue Parameter::get_value_message() const
{
  return value_.to_value_msg();
}

const rclcpp::ParameterValue & Parameter::get_parameter_value() const
{
  return value_;
}

bool Parameter::as_bool() const
{
  return get_value<ParameterType::PARAMETER_BOOL>();
}

int64_t Parameter::as_int() const
{
  return get_value<ParameterType::PARAMETER_INTEGER>();
}

double Parameter::as_double() const
{
  return get_value<ParameterType::PARAMETER_DOUBLE>();
}

// This and the array getters below return references, which must not outlive the parameter.
const std::string & Parameter::as_string() const
{
  return get_value<ParameterType::PARAMETER_STRING>();
}

const std::vector<uint8_t> & Parameter::as_byte_array() const
{
  return get_value<ParameterType::PARAMETER_BYTE_ARRAY>();
}

const std::vector<bool> & Parameter::as_bool_array() const
{
  return get_value<ParameterType::PARAMETER_BOOL_ARRAY>();
}

const std::vector<int64_t> & Parameter::as_integer_array() const
{
  return get_value<ParameterType::PARAMETER_INTEGER_ARRAY>();
}

const std::vector<double> & Parameter::as_double_array() const
{
  return get_value<ParameterType::PARAMETER_DOUBLE_ARRAY>();
}

const std::vector<std::string> & Parameter::as_string_array() const
{
  return get_value<ParameterType::PARAMETER_STRING_ARRAY>();
}

// Throws if the message carries an unknown type number, because the value's constructor refuses
// it.
Parameter Parameter::from_parameter_msg(const rcl_interfaces::msg::Parameter & parameter)
{
  return Parameter(parameter.name, ParameterValue(parameter.value));
}

rcl_interfaces::msg::Parameter Parameter::to_parameter_msg() const
{
  rcl_interfaces::msg::Parameter parameter;
  parameter.name = name_;
  parameter.value = value_.to_value_msg();
  return parameter;
}

std::string Parameter::value_to_string() const
{
  return rclcpp::to_string(value_);
}

// Gives a bare entry without outer braces, so that several can be joined into one object. An
// integer 10 named rate gives "rate": {"type": "integer", "value": "10"}; the value is put in
// quotes whatever its type.
std::string _to_json_dict_entry(const Parameter & param)
{
  std::stringstream ss;
  ss << "\"" << param.get_name() << "\": ";
  ss << "{\"type\": \"" << param.get_type_name() << "\", ";
  ss << "\"value\": \"" << param.value_to_string() << "\"}";
  return ss.str();
}

std::ostream & operator<<(std::ostream & os, const rclcpp::Parameter & pv)
{
  os << std::to_string(pv);
  return os;
}

std::ostream & operator<<(std::ostream & os, const std::vector<Parameter> & parameters)
{
  os << std::to_string(parameters);
  return os;
}

}  // namespace rclcpp

namespace std
{

std::string to_string(const rclcpp::Parameter & param)
{
  return "{" + rclcpp::_to_json_dict_entry(param) + "}";
}

// The entries share one pair of braces, and an empty list gives "{}".
std::string to_string(const std::vector<rclcpp::Parameter> & parameters)
{
  std::stringstream ss;
  ss << "{";
  bool first = true;
  for (const auto & pv : parameters) {
    if (!first) {
      ss << ", ";
    }
    first = false;
    ss << rclcpp::_to_json_dict_entry(pv);
  }
  ss << "}";
  return ss.str();
}

}  // namespace std
