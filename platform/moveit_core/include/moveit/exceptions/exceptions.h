#pragma once

#include <stdexcept>
#include <string>

#include "moveit_core/visibility_control.hpp"

namespace moveit
{
/// Base of the exceptions moveit_core throws (e.g. "Invalid link").
class MOVEIT_CORE_PUBLIC Exception : public std::runtime_error
{
public:
  explicit Exception(const std::string& what_arg);
};

/// Thrown when a model cannot be built from its description.
class MOVEIT_CORE_PUBLIC ConstructException : public Exception
{
public:
  explicit ConstructException(const std::string& what_arg);
};
}  // namespace moveit
