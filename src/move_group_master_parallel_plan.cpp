// Ranked parallel planning to link6 candidates or joint targets, and the
// ParallelPlanToCandidates service.

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"

// Not built yet: the service answers a failure until its body lands.
void MoveGroupMaster::_callback_parallel_plan_to_candidates(
  const std::shared_ptr<ParallelPlanToCandidates::Request> /*request*/,
  std::shared_ptr<ParallelPlanToCandidates::Response> response)
{
  response->success = false;
  response->error_code = 99999;
  response->selected_index = -1;
  response->message = zek_master::kNotImplementedYet;
}
