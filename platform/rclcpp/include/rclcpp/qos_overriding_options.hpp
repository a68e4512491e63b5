#ifndef RCLCPP__QOS_OVERRIDING_OPTIONS_HPP_
#define RCLCPP__QOS_OVERRIDING_OPTIONS_HPP_

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "rclcpp/qos.hpp"
#include "rclcpp/visibility_control.hpp"

namespace rclcpp
{

enum class QosPolicyKind
{
  AvoidRosNamespaceConventions,
  Deadline,
  Depth,
  Durability,
  History,
  Lifespan,
  Liveliness,
  LivelinessLeaseDuration,
  Reliability,
  Invalid,
};

/// Result of a QoS validation callback.
struct QosCallbackResult
{
  bool successful = true;
  std::string reason;
};

using QosCallback = std::function<QosCallbackResult(const rclcpp::QoS &)>;

/// Which QoS policies of an entity may be overridden by parameters.
/// Accepted and kept; this middleware does not declare the override parameters.
class RCLCPP_PUBLIC QosOverridingOptions
{
public:
  QosOverridingOptions() = default;

  QosOverridingOptions(
    std::initializer_list<QosPolicyKind> policy_kinds,
    QosCallback validation_callback = nullptr,
    std::string id = {})
  : id_(std::move(id)), policy_kinds_(policy_kinds), validation_callback_(std::move(validation_callback))
  {}

  static QosOverridingOptions
  with_default_policies(QosCallback validation_callback = nullptr, std::string id = {})
  {
    return QosOverridingOptions(
      {QosPolicyKind::History, QosPolicyKind::Depth, QosPolicyKind::Reliability},
      std::move(validation_callback), std::move(id));
  }

  const std::string & get_id() const {return id_;}
  const std::vector<QosPolicyKind> & get_policy_kinds() const {return policy_kinds_;}
  const QosCallback & get_validation_callback() const {return validation_callback_;}

private:
  std::string id_;
  std::vector<QosPolicyKind> policy_kinds_;
  QosCallback validation_callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_OVERRIDING_OPTIONS_HPP_
