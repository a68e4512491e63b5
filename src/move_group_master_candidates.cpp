// Link6 candidates: generation families, the preparation policy, candidate
// sets and frame conversion, and the PrepareLink6Poses and
// ValidateLink6PoseCandidates services.

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"

MoveGroupMaster::CandidatePlanningDefaults MoveGroupMaster::_candidatePlanningOptions() const
{
  CandidatePlanningDefaults options = candidate_defaults_;
  options.planner.move_group_namespace = move_group_namespace_;
  return options;
}

// Not built yet: the services answer a failure until their bodies land.
void MoveGroupMaster::_callback_prepare_link_poses(
  const std::shared_ptr<PrepareLink6Poses::Request> /*request*/,
  std::shared_ptr<PrepareLink6Poses::Response> response)
{
  response->success = false;
  response->error_code = 99999;
  response->message = zek_master::kNotImplementedYet;
}

void MoveGroupMaster::_callback_validate_link6_pose_candidates(
  const std::shared_ptr<ValidateLink6PoseCandidates::Request> /*request*/,
  std::shared_ptr<ValidateLink6PoseCandidates::Response> response)
{
  response->success = false;
  response->message = zek_master::kNotImplementedYet;
}
