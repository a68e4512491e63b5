// Force profiles and the per-point force-control YAML carried in a
// trajectory's header frame id.

#include "zek/move_group_master.hpp"

#include "move_group_master_internal.hpp"
