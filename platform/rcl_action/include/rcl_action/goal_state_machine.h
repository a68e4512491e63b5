#ifndef RCL_ACTION__GOAL_STATE_MACHINE_H_
#define RCL_ACTION__GOAL_STATE_MACHINE_H_

#include "rcl_action/types.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* The goal life cycle:
 *   ACCEPTED  --execute--> EXECUTING, --cancel_goal--> CANCELING
 *   EXECUTING --cancel_goal--> CANCELING, --succeed--> SUCCEEDED, --abort--> ABORTED
 *   CANCELING --canceled--> CANCELED, --succeed--> SUCCEEDED, --abort--> ABORTED
 * A goal that is being canceled may still finish on its own: the cancel is a
 * request, not an order. Returns GOAL_STATE_UNKNOWN for an illegal event. */
static inline rcl_action_goal_state_t
rcl_action_transition_goal_state(
  const rcl_action_goal_state_t state,
  const rcl_action_goal_event_t event)
{
  switch (state) {
    case GOAL_STATE_ACCEPTED:
      if (event == GOAL_EVENT_EXECUTE) {return GOAL_STATE_EXECUTING;}
      if (event == GOAL_EVENT_CANCEL_GOAL) {return GOAL_STATE_CANCELING;}
      break;
    case GOAL_STATE_EXECUTING:
      if (event == GOAL_EVENT_CANCEL_GOAL) {return GOAL_STATE_CANCELING;}
      if (event == GOAL_EVENT_SUCCEED) {return GOAL_STATE_SUCCEEDED;}
      if (event == GOAL_EVENT_ABORT) {return GOAL_STATE_ABORTED;}
      break;
    case GOAL_STATE_CANCELING:
      if (event == GOAL_EVENT_CANCELED) {return GOAL_STATE_CANCELED;}
      if (event == GOAL_EVENT_SUCCEED) {return GOAL_STATE_SUCCEEDED;}
      if (event == GOAL_EVENT_ABORT) {return GOAL_STATE_ABORTED;}
      break;
    default:
      break;
  }
  return GOAL_STATE_UNKNOWN;
}

#ifdef __cplusplus
}
#endif

#endif  /* RCL_ACTION__GOAL_STATE_MACHINE_H_ */
