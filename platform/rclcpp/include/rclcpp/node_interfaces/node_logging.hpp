#ifndef RCLCPP__NODE_INTERFACES__NODE_LOGGING_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_LOGGING_HPP_

#include <string>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{
namespace node_interfaces
{

class RCLCPP_PUBLIC NodeLogging : public NodeLoggingInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeLogging)

  RCLCPP_PUBLIC
  explicit NodeLogging(NodeBaseInterface * node_base);

  RCLCPP_PUBLIC
  ~NodeLogging() override;

  RCLCPP_PUBLIC rclcpp::Logger get_logger() const override;
  RCLCPP_PUBLIC const char * get_logger_name() const override;

private:
  rclcpp::Logger logger_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_LOGGING_HPP_
