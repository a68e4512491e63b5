// ParallelPlanToCandidates reports, joint-trajectory verification against a
// planning scene, and the trajectory dump files.

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"
