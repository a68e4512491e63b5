#ifndef RCLCPP_ACTION__TYPES_HPP_
#define RCLCPP_ACTION__TYPES_HPP_

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "action_msgs/msg/goal_info.hpp"
#include "action_msgs/msg/goal_status.hpp"
#include "rcl_action/types.h"
#include "rclcpp_action/visibility_control.hpp"

namespace rclcpp_action
{

/// A goal id: 16 bytes, laid out as unique_identifier_msgs/UUID.
using GoalUUID = std::array<uint8_t, UUID_SIZE>;
using GoalStatus = action_msgs::msg::GoalStatus;
using GoalInfo = action_msgs::msg::GoalInfo;

/// The id as 32 lower-case hex digits, two per byte (zero-padded, so distinct
/// ids always give distinct strings).
RCLCPP_ACTION_PUBLIC
std::string
to_string(const GoalUUID & goal_id);

/// A fresh random id (version 4 UUID) for a new goal.
RCLCPP_ACTION_PUBLIC
GoalUUID
generate_goal_id();

}  // namespace rclcpp_action

namespace std
{
template<>
struct less<rclcpp_action::GoalUUID>
{
  bool operator()(const rclcpp_action::GoalUUID & lhs, const rclcpp_action::GoalUUID & rhs) const
  {
    return lhs < rhs;
  }
};

/// Ids are random, so folding the bytes together is a good hash.
template<>
struct hash<rclcpp_action::GoalUUID>
{
  size_t operator()(const rclcpp_action::GoalUUID & uuid) const noexcept
  {
    size_t result = 0;
    for (size_t i = 0; i < uuid.size(); ++i) {
      result ^= static_cast<size_t>(uuid[i]) << ((i % sizeof(size_t)) * CHAR_BIT);
    }
    return result;
  }
};
}  // namespace std

#endif  // RCLCPP_ACTION__TYPES_HPP_
