#pragma once

#include <moveit_msgs/msg/move_it_error_codes.hpp>

namespace moveit
{
namespace core
{
/// A MoveItErrorCodes value usable as a boolean: true exactly on SUCCESS.
class MoveItErrorCode : public moveit_msgs::msg::MoveItErrorCodes
{
public:
  MoveItErrorCode(int code = moveit_msgs::msg::MoveItErrorCodes::FAILURE) { val = code; }
  MoveItErrorCode(const moveit_msgs::msg::MoveItErrorCodes& code) { val = code.val; }
  explicit operator bool() const { return val == moveit_msgs::msg::MoveItErrorCodes::SUCCESS; }
  bool operator==(const int c) const { return val == c; }
  bool operator!=(const int c) const { return val != c; }
};
}  // namespace core
}  // namespace moveit
