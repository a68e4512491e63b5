#ifndef ZEK__MOVE_GROUP_MASTER_FORCE_HPP_
#define ZEK__MOVE_GROUP_MASTER_FORCE_HPP_

// The force-profile lookup and the three per-point force YAML builders of the
// planning node, as plain functions of the node's force settings. The node's
// members forward to them; they are exported only so that the tests reach
// them. They keep no state and take no lock.

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "zek/move_group_master.hpp"
#include "zek/visibility_control.hpp"

namespace zek_master
{
using ForceControlDefaults = MoveGroupMaster::ForceControlDefaults;
using Profile = MoveGroupMaster::ForceControlDefaults::Profile;
using ForceBand = MoveGroupMaster::RokaeForceBand;

/// The request's "force_profile" (or the default), validated and sanitised;
/// `error` is empty on success.
ZEK_PUBLIC Profile resolveForceProfile(
  const ForceControlDefaults & settings, const nlohmann::json & request, std::string & profile_name,
  std::string & error);

/// One item per point; points in [band_start, band_end) press with a force
/// ramping from `first` to `final` times the profile's force.
ZEK_PUBLIC std::string buildRampForceYaml(
  const ForceControlDefaults & settings, double first, double final, size_t band_start, size_t band_end,
  size_t point_count, const Eigen::Vector3d & direction, const Profile & profile);

/// One force item per given magnitude, each limited to the profile's maximum.
/// Throws std::invalid_argument, naming the offending entry, for a negative
/// or non-finite magnitude (or a profile maximum that is not finite): no
/// text is built then.
ZEK_PUBLIC std::string buildExplicitForceYaml(
  const ForceControlDefaults & settings, const std::vector<double> & forces, const Eigen::Vector3d & direction,
  const Profile & profile);

/// One item per point, each taking the first band that contains it.
ZEK_PUBLIC std::string buildBandsForceYaml(
  const ForceControlDefaults & settings, size_t point_count, const std::vector<ForceBand> & bands);
}  // namespace zek_master

#endif  // ZEK__MOVE_GROUP_MASTER_FORCE_HPP_
