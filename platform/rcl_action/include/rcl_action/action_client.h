#ifndef RCL_ACTION__ACTION_CLIENT_H_
#define RCL_ACTION__ACTION_CLIENT_H_

#include "rcl_action/action_server.h"
#include "rcl_action/types.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Options of an action client. */
typedef struct rcl_action_client_options_s
{
  /* Quality of service of the three service clients and two subscriptions. */
  rmw_qos_profile_t goal_service_qos;
  rmw_qos_profile_t result_service_qos;
  rmw_qos_profile_t cancel_service_qos;
  rmw_qos_profile_t feedback_topic_qos;
  rmw_qos_profile_t status_topic_qos;
  /* Allocator for the client's own bookkeeping. */
  rcl_allocator_t allocator;
} rcl_action_client_options_t;

/* Default options: the same QoS as the server's defaults, default allocator. */
static inline rcl_action_client_options_t
rcl_action_client_get_default_options(void)
{
  rcl_action_client_options_t options;
  options.goal_service_qos = rmw_qos_profile_services_default;
  options.result_service_qos = rmw_qos_profile_services_default;
  options.cancel_service_qos = rmw_qos_profile_services_default;
  options.feedback_topic_qos = rmw_qos_profile_default;
  options.status_topic_qos = rcl_action_qos_profile_status_default;
  options.allocator = rcutils_get_default_allocator();
  return options;
}

#ifdef __cplusplus
}
#endif

#endif  /* RCL_ACTION__ACTION_CLIENT_H_ */
