// Start-up checks of the node's double parameters, shared by every component
// that declares parameters on the planning node.
#pragma once

#include <string>

namespace zek_master
{

/// The values a double parameter may hold; an open side is an infinity.
struct ParameterRange
{
  double min;
  double max;
};

/// The range a parameter's name allows (see move_group_master.cpp).
ParameterRange parameterRangeOf(const std::string & name);

/// The shortest text that reads back as exactly `value`.
std::string shortestRealText(double value);

/// `value`, or std::invalid_argument naming the parameter, the value and the
/// limit it breaks when the value is not finite or lies outside `range`.
double checkedRealParameter(const std::string & name, double value, const ParameterRange & range);
/// The same with the range the name allows.
double checkedRealParameter(const std::string & name, double value);

}  // namespace zek_master
