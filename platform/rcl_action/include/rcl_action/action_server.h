#ifndef RCL_ACTION__ACTION_SERVER_H_
#define RCL_ACTION__ACTION_SERVER_H_

#include "rcl_action/types.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Options of an action server. */
typedef struct rcl_action_server_options_s
{
  /* Quality of service of the three services and two topics. */
  rmw_qos_profile_t goal_service_qos;
  rmw_qos_profile_t cancel_service_qos;
  rmw_qos_profile_t result_service_qos;
  rmw_qos_profile_t feedback_topic_qos;
  rmw_qos_profile_t status_topic_qos;
  /* Allocator for the server's own bookkeeping. */
  rcl_allocator_t allocator;
  /* How long the result of a finished goal stays available to get_result
   * requests; negative keeps results for the server's lifetime. */
  rcl_duration_t result_timeout;
} rcl_action_server_options_t;

/* Status is latched: one message, kept for late subscribers. */
static const rmw_qos_profile_t rcl_action_qos_profile_status_default =
{
  RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  1,
  RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  RMW_QOS_DEADLINE_DEFAULT,
  RMW_QOS_LIFESPAN_DEFAULT,
  RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT,
  RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT,
  false
};

/* Default options: service QoS for the services, default QoS for feedback,
 * latched status, default allocator, results kept for 15 minutes. */
static inline rcl_action_server_options_t
rcl_action_server_get_default_options(void)
{
  rcl_action_server_options_t options;
  options.goal_service_qos = rmw_qos_profile_services_default;
  options.cancel_service_qos = rmw_qos_profile_services_default;
  options.result_service_qos = rmw_qos_profile_services_default;
  options.feedback_topic_qos = rmw_qos_profile_default;
  options.status_topic_qos = rcl_action_qos_profile_status_default;
  options.allocator = rcutils_get_default_allocator();
  options.result_timeout.nanoseconds = (rcl_duration_value_t)15 * 60 * 1000000000LL;
  return options;
}

#ifdef __cplusplus
}
#endif

#endif  /* RCL_ACTION__ACTION_SERVER_H_ */
