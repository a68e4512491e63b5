/*
 * Defines constructors that pass their message to std::runtime_error, which supplies what().
 */
#include "moveit/exceptions/exceptions.h"

namespace moveit
{
Exception::Exception(const std::string& what_arg) : std::runtime_error(what_arg)
{
}

ConstructException::ConstructException(const std::string& what_arg) : Exception(what_arg)
{
}
}  // namespace moveit
