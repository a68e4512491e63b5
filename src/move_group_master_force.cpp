// Force profiles and the per-point force-control YAML carried in a
// trajectory's header frame id.
//
// The arm controller reads one YAML item per trajectory point, so the text is
// built for a fixed point count and nothing may add or drop points after it.
// Two rules keep the commanded force what the profile allows, whatever the
// caller passes: a direction is used as a unit vector (its length never
// scales the force), and no point is ever given more than the maximum force
// of its profile.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zek/move_group_master.hpp"

#include "move_group_master_force.hpp"
#include "move_group_master_internal.hpp"

namespace
{
using zek_master::formatYamlList;
using zek_master::formatYamlNumber;
using zek_master::Profile;
using zek_master::sanitizeTwoElementVector;

// Turns a force profile and a direction into the YAML text that says, point by point, whether the
// arm presses and how hard. resolveForceProfile looks a profile up by name and cleans it. The
// three builders differ mainly in where a point's magnitude comes from: a ramp over one band, an
// explicit list, or several bands that bring their own profiles. Each builder writes the header
// once and passes its points through appendItem, so the layout of an item is kept in one place.
// The class members at the end hand the node's settings to these functions.
constexpr double kNoForceNorm = 1e-9;

/// `value` limited into the interval between `a` and `b`, in whichever order.
double limitBetween(double value, double a, double b)
{
  // std::clamp needs its low bound at or below its high one, so the bounds are put in order first:
  // 50 limited between 30 and 5 gives 30.
  return std::clamp(value, std::min(a, b), std::max(a, b));
}

/// The direction as a unit vector; zero when it has no usable length.
Eigen::Vector3d unitDirection(const Eigen::Vector3d & direction)
{
  const double norm = direction.norm();
  // A NaN or infinite component makes the norm non-finite, and dividing by a length near zero
  // would blow rounding noise up into a full direction. Both cases give zero, so the force vector
  // becomes zero instead of NaN. A direction of (0, 0, -4) gives (0, 0, -1).
  if (!std::isfinite(norm) || norm <= kNoForceNorm) {
    return Eigen::Vector3d::Zero();
  }
  return direction / norm;
}

void appendHeader(std::string & yaml, int32_t force_type, int32_t control_mode)
{
  // The header ends with an open pose_info key, so it must be written once and before the first
  // item. Without points the key stays empty.
  yaml += "force_paras:\n";
  yaml += "  force_type: " + std::to_string(force_type) + "\n";
  yaml += "  control_mode: " + std::to_string(control_mode) + "\n";
  yaml += "pose_info:\n";
}

/// One point's nine lines.
void appendItem(
  std::string & yaml, bool force_flag, const Eigen::Vector3d & force, const Profile & profile,
  double first_stiffness, bool ramp_climb_flag)
{
  // The dash opens a list item under pose_info and the item's other keys line up with force_flag.
  // The indents carry the nesting, so they must be changed together.
  yaml += std::string("  - force_flag: ") + (force_flag ? "true" : "false") + "\n";
  yaml += "    force_vector: [" + formatYamlNumber(force.x()) + ", " + formatYamlNumber(force.y()) + ", " +
    formatYamlNumber(force.z()) + "]\n";
  yaml += "    mass: " + formatYamlList(profile.mass) + "\n";
  yaml += "    damping: " + formatYamlList(profile.damping) + "\n";
  // The order is normal direction first, tangent second. Only the first value depends on whether
  // the point presses.
  yaml += "    stiffness: [" + formatYamlNumber(first_stiffness) + ", " +
    formatYamlNumber(profile.tangent_stiffness) + "]\n";
  yaml += "    ramp_climb_paras:\n";
  yaml += std::string("      ramp_climb_flag: ") + (ramp_climb_flag ? "true" : "false") + "\n";
  yaml += "      ramp_climb_threshold: " + formatYamlNumber(profile.ramp_climb_threshold) + "\n";
  yaml += "      climb_factor: " + formatYamlNumber(profile.climb_factor) + "\n";
}

/// Force points press with the normal stiffness; the others hold stiff in both.
double firstStiffness(const Profile & profile, bool force)
{
  return force ? profile.normal_stiffness : profile.tangent_stiffness;
}
}  // namespace

namespace zek_master
{

Profile resolveForceProfile(
  const ForceControlDefaults & settings, const nlohmann::json & request, std::string & profile_name,
  std::string & error)
{
  // An empty error means success, so text left over from an earlier call has to go first.
  error.clear();
  profile_name = settings.default_profile;
  if (const auto named = MoveGroupUtillizer::JsonConverter::optionalNonEmptyString(request, "force_profile")) {
    profile_name = *named;
  }
  const auto it = settings.profiles.find(profile_name);
  if (it == settings.profiles.end()) {
    error = "unknown force_profile: " + profile_name;
    // This empty profile only fills the return value; the error text is what tells the caller that
    // the lookup failed.
    return Profile();
  }
  const Profile & stored = it->second;
  // Both limits must be finite and above zero. On this error and the next the stored profile comes
  // back uncleaned, and only the error text sets it apart from a usable one.
  if (!std::isfinite(stored.min_force_n) || !std::isfinite(stored.max_force_n) || stored.min_force_n <= 0.0 ||
    stored.max_force_n <= 0.0)
  {
    error = "force profile has invalid force limits: " + profile_name;
    return stored;
  }
  if (!std::isfinite(stored.force_n)) {
    error = "force profile force_n must be finite: " + profile_name;
    return stored;
  }
  Profile profile = stored;
  // The change is made on a copy, so the settings keep their configured value. With limits 5 and
  // 30, a configured 50 N becomes 30 N and 2 N becomes 5 N.
  profile.force_n = limitBetween(profile.force_n, profile.min_force_n, profile.max_force_n);
  // From here on a non-finite value is replaced, not reported as an error like the force values
  // above.
  if (!std::isfinite(profile.normal_stiffness)) {
    profile.normal_stiffness = 0.0;
  }
  if (!std::isfinite(profile.tangent_stiffness)) {
    profile.tangent_stiffness = 0.0;
  }
  profile.mass = sanitizeTwoElementVector(profile.mass, {5.0, 5.0});
  profile.damping = sanitizeTwoElementVector(profile.damping, {260.0, 220.0});
  if (!std::isfinite(profile.ramp_climb_threshold)) {
    profile.ramp_climb_threshold = 10.0;
  }
  if (!std::isfinite(profile.climb_factor)) {
    profile.climb_factor = 0.1;
  }
  return profile;
}

std::string buildRampForceYaml(
  const ForceControlDefaults & settings, double first, double final, size_t band_start, size_t band_end,
  size_t point_count, const Eigen::Vector3d & direction, const Profile & profile)
{
  // Limited here too, because the profile may come from a caller that did not go through
  // resolveForceProfile.
  const double base = limitBetween(profile.force_n, profile.min_force_n, profile.max_force_n);
  // A non-finite fraction counts as full force. The final fraction is then held at or above the
  // cleaned first one, so the ramp cannot fall: first 0.6 with final 0.4 stays flat at 0.6.
  first = std::isfinite(first) ? std::clamp(first, 0.0, 1.0) : 1.0;
  final = std::isfinite(final) ? std::clamp(final, first, 1.0) : 1.0;
  const size_t end = std::min(band_end, point_count);
  // The comparison protects the unsigned subtraction, which would wrap to a huge count. A band
  // that is empty, reversed or starts past the last point gives 0, and no point presses.
  const size_t n = end > band_start ? end - band_start : 0;
  const Eigen::Vector3d unit = unitDirection(direction);

  std::string yaml;
  appendHeader(yaml, settings.force_type, settings.control_mode);
  for (size_t i = 0; i < point_count; ++i) {
    const bool in_band = i >= band_start && i < end;
    double t = 0.0;
    if (in_band) {
      // A band of one point takes the final fraction, which also avoids dividing by zero. With
      // band [3, 8), fractions 0.5 to 1.0, a 20 N base and limits 5 and 30, point 3 gets 10 N,
      // point 5 gets 15 N and point 7 gets 20 N.
      const double u = n == 1 ? 1.0 : static_cast<double>(i - band_start) / static_cast<double>(n - 1);
      // The limits apply to the scaled value as well: 0.1 of 20 N is 2 N, which a 5 N minimum
      // lifts to 5 N.
      t = limitBetween((first + (final - first) * u) * base, profile.min_force_n, profile.max_force_n);
    }
    // A point outside the band still gets its item, with a false flag and a zero vector, so that
    // item i belongs to trajectory point i.
    appendItem(
      yaml, in_band, t * unit, profile, firstStiffness(profile, in_band),
      profile.ramp_climb_enabled && in_band);
  }
  return yaml;
}

std::string buildExplicitForceYaml(
  const ForceControlDefaults & settings, const std::vector<double> & forces, const Eigen::Vector3d & direction,
  const Profile & profile)
{
  // Only the maximum is limited below: a negative magnitude would push the
  // other way, a NaN would reach the controller as "nan".
  for (size_t i = 0; i < forces.size(); ++i) {
    if (!std::isfinite(forces[i])) {
      throw std::invalid_argument(
              "explicit force " + std::to_string(i) + " is not finite; no force YAML is built");
    }
    if (forces[i] < 0.0) {
      throw std::invalid_argument(
              "explicit force " + std::to_string(i) + " is negative (" + formatYamlNumber(forces[i]) +
              " N) and would reverse the push; no force YAML is built");
    }
  }
  // A comparison with NaN is false, so a NaN maximum would let every magnitude through the limit
  // below. An empty list has nothing to limit and yields the header alone.
  if (!forces.empty() && !std::isfinite(profile.max_force_n)) {
    throw std::invalid_argument("force profile max_force_n is not finite; no force YAML is built");
  }
  const Eigen::Vector3d unit = unitDirection(direction);
  std::string yaml;
  appendHeader(yaml, settings.force_type, settings.control_mode);
  for (const double f : forces) {
    // Never above the profile's maximum.
    const double magnitude = f > profile.max_force_n ? profile.max_force_n : f;
    // Every entry is flagged as a force point, even one of 0 N; ramp climbing is left off for that
    // one.
    appendItem(
      yaml, true, magnitude * unit, profile, firstStiffness(profile, true),
      profile.ramp_climb_enabled && magnitude > 1e-9);
  }
  return yaml;
}

std::string buildBandsForceYaml(
  const ForceControlDefaults & settings, size_t point_count, const std::vector<ForceBand> & bands)
{
  // Points outside the bands still need mass, damping and stiffness values. They take the first
  // profile in the container's order, or a default one when none is configured.
  const Profile base = settings.profiles.empty() ? Profile() : settings.profiles.begin()->second;
  std::string yaml;
  appendHeader(yaml, settings.force_type, settings.control_mode);
  for (size_t i = 0; i < point_count; ++i) {
    const ForceBand * band = nullptr;
    // The order of the bands decides where they overlap: with [2, 6) listed before [4, 9), points
    // 4 and 5 belong to the first.
    for (const auto & candidate : bands) {
      if (candidate.start <= i && i < candidate.end) {
        band = &candidate;
        break;
      }
    }
    const Profile & profile = band ? band->profile : base;
    // A point can lie in a band and still not press. It then keeps that band's profile but is
    // written with a false flag and a zero vector.
    const bool force = band && band->direction.norm() > kNoForceNorm && std::isfinite(band->force_n);
    Eigen::Vector3d vector = Eigen::Vector3d::Zero();
    if (force) {
      // The larger of the two floors counts: with 5 and 8, a band asking for 3 N gets 8 N. If the
      // maximum were 6 N, that same band would get 6 N.
      const double lower = std::max(profile.min_force_n, settings.min_effective_force_n);
      const double upper = profile.max_force_n;
      // A floor above the profile's maximum must not push the force past it.
      const double magnitude = upper > lower ? std::clamp(band->force_n, lower, upper) : upper;
      vector = magnitude * unitDirection(band->direction);
    }
    appendItem(yaml, force, vector, profile, firstStiffness(profile, force), profile.ramp_climb_enabled && force);
  }
  return yaml;
}

}  // namespace zek_master

MoveGroupMaster::ForceControlDefaults::Profile MoveGroupMaster::_forceProfileFromRequest(
  const nlohmann::json & request, std::string & profile_name, std::string & error) const
{
  return zek_master::resolveForceProfile(force_control_defaults_, request, profile_name, error);
}

std::string MoveGroupMaster::_buildRokaeForceFrameIdYaml(
  size_t band_start, size_t band_end, size_t point_count, const Eigen::Vector3d & direction,
  const ForceControlDefaults::Profile & profile) const
{
  // The ramp fractions come from the force-approach settings, the force type and control mode from
  // the force-control settings, so a change to either alters this text.
  return zek_master::buildRampForceYaml(
    force_control_defaults_, force_approach_defaults_.force_suffix_force_ramp_first_fraction,
    force_approach_defaults_.force_suffix_force_ramp_final_fraction, band_start, band_end, point_count, direction,
    profile);
}

std::string MoveGroupMaster::_buildRokaeForceFrameIdYamlExplicit(
  const std::vector<double> & forces, const Eigen::Vector3d & direction,
  const ForceControlDefaults::Profile & profile) const
{
  return zek_master::buildExplicitForceYaml(force_control_defaults_, forces, direction, profile);
}

std::string MoveGroupMaster::_buildRokaeForceFrameIdYamlBands(
  size_t point_count, const std::vector<RokaeForceBand> & bands) const
{
  return zek_master::buildBandsForceYaml(force_control_defaults_, point_count, bands);
}
