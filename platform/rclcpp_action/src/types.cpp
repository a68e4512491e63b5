#include "rclcpp_action/types.hpp"

#include <random>

namespace rclcpp_action
{

std::string
to_string(const GoalUUID & goal_id)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(goal_id.size() * 2);
  for (uint8_t byte : goal_id) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

GoalUUID
generate_goal_id()
{
  // One engine per thread: no lock, and seeded from the OS so ids from
  // different processes do not collide either.
  thread_local std::mt19937_64 engine = []() {
      std::random_device device;
      std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(),
        device()};
      return std::mt19937_64(seed);
    }();
  GoalUUID uuid;
  for (size_t i = 0; i < uuid.size(); i += 8) {
    uint64_t bits = engine();
    for (size_t j = 0; j < 8; ++j) {
      uuid[i + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
  }
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace rclcpp_action
