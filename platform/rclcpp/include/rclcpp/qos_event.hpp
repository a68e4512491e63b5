#ifndef RCLCPP__QOS_EVENT_HPP_
#define RCLCPP__QOS_EVENT_HPP_

#include <functional>

#include "rmw/types.h"

namespace rclcpp
{

struct QOSDeadlineRequestedInfo
{
  int32_t total_count = 0;
  int32_t total_count_change = 0;
};
using QOSDeadlineOfferedInfo = QOSDeadlineRequestedInfo;

struct QOSLivelinessChangedInfo
{
  int32_t alive_count = 0;
  int32_t not_alive_count = 0;
  int32_t alive_count_change = 0;
  int32_t not_alive_count_change = 0;
};

struct QOSLivelinessLostInfo
{
  int32_t total_count = 0;
  int32_t total_count_change = 0;
};

struct QOSMessageLostInfo
{
  size_t total_count = 0;
  size_t total_count_change = 0;
};

struct QOSRequestedIncompatibleQoSInfo
{
  int32_t total_count = 0;
  int32_t total_count_change = 0;
  int last_policy_kind = 0;
};
using QOSOfferedIncompatibleQoSInfo = QOSRequestedIncompatibleQoSInfo;

using QOSDeadlineRequestedCallbackType = std::function<void (QOSDeadlineRequestedInfo &)>;
using QOSDeadlineOfferedCallbackType = std::function<void (QOSDeadlineOfferedInfo &)>;
using QOSLivelinessChangedCallbackType = std::function<void (QOSLivelinessChangedInfo &)>;
using QOSLivelinessLostCallbackType = std::function<void (QOSLivelinessLostInfo &)>;
using QOSMessageLostCallbackType = std::function<void (QOSMessageLostInfo &)>;
using QOSRequestedIncompatibleQoSCallbackType =
  std::function<void (QOSRequestedIncompatibleQoSInfo &)>;
using QOSOfferedIncompatibleQoSCallbackType =
  std::function<void (QOSOfferedIncompatibleQoSInfo &)>;

/// Event callbacks of a publisher. Only incompatible_qos_callback is ever
/// called by the in-process middleware (when a subscription cannot match).
struct PublisherEventCallbacks
{
  QOSDeadlineOfferedCallbackType deadline_callback;
  QOSLivelinessLostCallbackType liveliness_callback;
  QOSOfferedIncompatibleQoSCallbackType incompatible_qos_callback;
};

/// Event callbacks of a subscription. Only incompatible_qos_callback is ever
/// called by the in-process middleware (when a publisher cannot match).
struct SubscriptionEventCallbacks
{
  QOSDeadlineRequestedCallbackType deadline_callback;
  QOSLivelinessChangedCallbackType liveliness_callback;
  QOSRequestedIncompatibleQoSCallbackType incompatible_qos_callback;
  QOSMessageLostCallbackType message_lost_callback;
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_EVENT_HPP_
