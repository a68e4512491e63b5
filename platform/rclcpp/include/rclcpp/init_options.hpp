#ifndef RCLCPP__INIT_OPTIONS_HPP_
#define RCLCPP__INIT_OPTIONS_HPP_

#include <cstddef>

#include "rcl/allocator.h"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

/// Options for Context::init() and rclcpp::init().
class RCLCPP_PUBLIC InitOptions
{
public:
  /// Shut the context down when SIGINT/SIGTERM arrives (if the handlers are installed).
  bool shutdown_on_signal = true;

  RCLCPP_PUBLIC
  explicit InitOptions(rcl_allocator_t allocator = rcl_get_default_allocator());

  RCLCPP_PUBLIC
  virtual ~InitOptions() = default;

  RCLCPP_PUBLIC
  InitOptions(const InitOptions & other) = default;
  RCLCPP_PUBLIC
  InitOptions & operator=(const InitOptions & other) = default;

  /// Whether Context::init() configures process-wide logging (log levels from --ros-args).
  RCLCPP_PUBLIC
  bool auto_initialize_logging() const;

  RCLCPP_PUBLIC
  InitOptions & auto_initialize_logging(bool initialize_logging);

  RCLCPP_PUBLIC
  InitOptions & set_domain_id(size_t domain_id);

  RCLCPP_PUBLIC
  size_t get_domain_id() const;

  RCLCPP_PUBLIC
  void use_default_domain_id();

  RCLCPP_PUBLIC
  const rcl_allocator_t & get_allocator() const;

private:
  rcl_allocator_t allocator_;
  bool initialize_logging_ = true;
  size_t domain_id_;
};

}  // namespace rclcpp

#endif  // RCLCPP__INIT_OPTIONS_HPP_
