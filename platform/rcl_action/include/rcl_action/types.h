#ifndef RCL_ACTION__TYPES_H_
#define RCL_ACTION__TYPES_H_

#include <stdint.h>

#include "rcl/allocator.h"
#include "rcl/time.h"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Goal states, numerically equal to action_msgs/msg/GoalStatus STATUS_*. */
typedef int8_t rcl_action_goal_state_t;
#define GOAL_STATE_UNKNOWN 0
#define GOAL_STATE_ACCEPTED 1
#define GOAL_STATE_EXECUTING 2
#define GOAL_STATE_CANCELING 3
#define GOAL_STATE_SUCCEEDED 4
#define GOAL_STATE_CANCELED 5
#define GOAL_STATE_ABORTED 6
#define GOAL_STATE_NUM_STATES 7

/* Events that move a goal between states. */
typedef enum rcl_action_goal_event_e
{
  GOAL_EVENT_EXECUTE = 0,
  GOAL_EVENT_CANCEL_GOAL,
  GOAL_EVENT_SUCCEED,
  GOAL_EVENT_ABORT,
  GOAL_EVENT_CANCELED,
  GOAL_EVENT_NUM_EVENTS
} rcl_action_goal_event_t;

/* Cancel response codes, numerically equal to action_msgs/srv/CancelGoal. */
#define RCL_ACTION_CANCEL_ERROR_NONE 0
#define RCL_ACTION_CANCEL_ERROR_REJECTED 1
#define RCL_ACTION_CANCEL_ERROR_UNKNOWN_GOAL_ID 2
#define RCL_ACTION_CANCEL_ERROR_GOAL_TERMINATED 3

/* Size of a goal id in bytes. */
#define UUID_SIZE 16

#ifdef __cplusplus
}
#endif

#endif  /* RCL_ACTION__TYPES_H_ */
