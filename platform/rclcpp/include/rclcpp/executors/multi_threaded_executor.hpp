#ifndef RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_
#define RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_

#include <chrono>
#include <exception>
#include <mutex>

#include "rclcpp/executor.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace executors
{

/// Runs callbacks on a pool of threads (the caller of spin() is one of
/// them). Mutually exclusive groups run one callback at a time; reentrant
/// groups run as many as there are threads. An exception from a callback
/// stops every pool thread and is rethrown by spin().
class RCLCPP_PUBLIC MultiThreadedExecutor : public rclcpp::Executor
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(MultiThreadedExecutor)

  /// number_of_threads 0: std::thread::hardware_concurrency(), at least 2.
  /// timeout: how long a thread waits for work at most (negative: no limit).
  RCLCPP_PUBLIC
  explicit MultiThreadedExecutor(
    const rclcpp::ExecutorOptions & options = rclcpp::ExecutorOptions(),
    size_t number_of_threads = 0,
    bool yield_before_execute = false,
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  RCLCPP_PUBLIC
  ~MultiThreadedExecutor() override;

  /// @throws std::runtime_error if already spinning; rethrows a callback's exception
  RCLCPP_PUBLIC
  void spin() override;

  RCLCPP_PUBLIC
  size_t get_number_of_threads();

protected:
  RCLCPP_PUBLIC
  void run(size_t this_thread_number);

private:
  RCLCPP_DISABLE_COPY(MultiThreadedExecutor)

  size_t number_of_threads_;
  bool yield_before_execute_;
  std::chrono::nanoseconds next_exec_timeout_;
  std::mutex exception_mutex_;
  std::exception_ptr exception_;
};

}  // namespace executors
}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_
