#ifndef RCLCPP__MEMORY_STRATEGY_HPP_
#define RCLCPP__MEMORY_STRATEGY_HPP_

#include <memory>

#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace memory_strategy
{

/// How an executor allocates its bookkeeping. The executors of this library
/// manage their own memory; the type exists so ExecutorOptions reads as in rclcpp.
class RCLCPP_PUBLIC MemoryStrategy
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(MemoryStrategy)
  virtual ~MemoryStrategy() = default;
};

}  // namespace memory_strategy

namespace memory_strategies
{

RCLCPP_PUBLIC
memory_strategy::MemoryStrategy::SharedPtr create_default_strategy();

}  // namespace memory_strategies
}  // namespace rclcpp

#endif  // RCLCPP__MEMORY_STRATEGY_HPP_
