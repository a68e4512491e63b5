#ifndef RCL_ACTION__RCL_ACTION_H_
#define RCL_ACTION__RCL_ACTION_H_

#include "rcl_action/types.h"
#include "rcl_action/goal_state_machine.h"
#include "rcl_action/action_server.h"
#include "rcl_action/action_client.h"

#endif  /* RCL_ACTION__RCL_ACTION_H_ */
