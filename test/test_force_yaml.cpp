// The per-point force-control YAML: the exact text of the three builders, the
// profile lookup, the limits that keep a commanded force inside its profile,
// and a cross-check that the simulated controller reads what the builders
// write, item for item.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <zek_sim/force_control_yaml.hpp>

#include "move_group_master_force.hpp"

using zek_master::ForceBand;
using zek_master::ForceControlDefaults;
using zek_master::Profile;

namespace
{
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Opening text the three builders are expected to write. With no items after it, it is already a
// complete result, as the checks with zero points or an empty force list show.
std::string header(int force_type = 1, int control_mode = 0)
{
  return "force_paras:\n  force_type: " + std::to_string(force_type) + "\n  control_mode: " +
         std::to_string(control_mode) + "\npose_info:\n";
}

/// One item as the builders write it, for a profile with the default lists.
std::string item(bool flag, const std::string& vector, const std::string& stiffness, bool climb,
                 const std::string& mass = "[5.000000, 5.000000]", const std::string& damping = "[260.000000, 220.000000]")
{
  // The climb threshold and factor are fixed at 10 and 0.1, so a profile with other values cannot
  // be checked with this helper.
  return std::string("  - force_flag: ") + (flag ? "true" : "false") + "\n    force_vector: [" + vector +
         "]\n    mass: " + mass + "\n    damping: " + damping + "\n    stiffness: [" + stiffness +
         "]\n    ramp_climb_paras:\n      ramp_climb_flag: " + (climb ? "true" : "false") +
         "\n      ramp_climb_threshold: 10.000000\n      climb_factor: 0.100000\n";
}

// Stiffness of a point without force. A point that carries force has 0 as its first entry instead,
// so each constant must go with the matching force_flag in item().
const std::string kFree = "3000.000000, 3000.000000";
const std::string kPress = "0.000000, 3000.000000";

ForceControlDefaults settings()
{
  ForceControlDefaults s;
  s.profiles["gentle"] = Profile();
  return s;
}
}  // namespace

// Writes the text out by hand instead of using header() and item(), so an error in those helpers
// cannot hide one in the builder.
TEST(ForceYaml, RampTextIsExact)
{
  const std::string expected =
      "force_paras:\n"
      "  force_type: 1\n"
      "  control_mode: 0\n"
      "pose_info:\n"
      "  - force_flag: false\n"
      "    force_vector: [0.000000, 0.000000, -0.000000]\n"
      "    mass: [5.000000, 5.000000]\n"
      "    damping: [260.000000, 220.000000]\n"
      "    stiffness: [3000.000000, 3000.000000]\n"
      "    ramp_climb_paras:\n"
      "      ramp_climb_flag: false\n"
      "      ramp_climb_threshold: 10.000000\n"
      "      climb_factor: 0.100000\n"
      "  - force_flag: true\n"
      "    force_vector: [0.000000, 0.000000, -6.000000]\n"
      "    mass: [5.000000, 5.000000]\n"
      "    damping: [260.000000, 220.000000]\n"
      "    stiffness: [0.000000, 3000.000000]\n"
      "    ramp_climb_paras:\n"
      "      ramp_climb_flag: true\n"
      "      ramp_climb_threshold: 10.000000\n"
      "      climb_factor: 0.100000\n";
  // The band 1 to 2 is half-open: point 0 is free and point 1 presses with the full 6 N. The free
  // point's z is 0 times -1, which prints as -0.000000, and since the check compares text the sign
  // matters.
  EXPECT_EQ(zek_master::buildRampForceYaml(settings(), 1.0, 1.0, 1, 2, 2, { 0, 0, -1 }, Profile()), expected);
}

TEST(ForceYaml, RampBandsFractionsAndLimits)
{
  // 0.5 * 6 = 3 N and 0.75 * 6 = 4.5 N are both lifted to 5 N, while the last point gets 6 N. That
  // last value shows the ramp runs over the clipped band: spread over 3 to 10 it would reach only
  // about 0.67 there, 4 N, and come out as 5.
  const auto s = settings();
  // Band 3..10 clipped to 6 points: 0.5, 0.75, 1.0 of 6 N, each kept within [5, 8].
  EXPECT_EQ(zek_master::buildRampForceYaml(s, 0.5, 1.0, 3, 10, 6, { 0, 0, -1 }, Profile()),
            header() + item(false, "0.000000, 0.000000, -0.000000", kFree, false) +
                item(false, "0.000000, 0.000000, -0.000000", kFree, false) +
                item(false, "0.000000, 0.000000, -0.000000", kFree, false) +
                item(true, "0.000000, 0.000000, -5.000000", kPress, true) +
                item(true, "0.000000, 0.000000, -5.000000", kPress, true) +
                item(true, "0.000000, 0.000000, -6.000000", kPress, true));
  // A band starting past the end leaves every point without force, one item each.
  EXPECT_EQ(zek_master::buildRampForceYaml(s, 1.0, 1.0, 5, 9, 2, { 1, 0, 0 }, Profile()),
            header() + item(false, "0.000000, 0.000000, 0.000000", kFree, false) +
                item(false, "0.000000, 0.000000, 0.000000", kFree, false));
  // Fractions out of order or range become 1: a constant base force. NaN too.
  Profile strong;
  strong.force_n = 7.0;
  // NaN compares false with any number, so a check written as below 0 or above 1 would let it
  // through; the second pair guards that. Both pairs must end as 1 * 7 N on each point.
  for (const auto& fractions : std::vector<std::pair<double, double>>{ { 1.5, 0.2 }, { kNaN, kNaN } })
  {
    EXPECT_EQ(zek_master::buildRampForceYaml(s, fractions.first, fractions.second, 0, 2, 2, { 0, 1, 0 }, strong),
              header() + item(true, "0.000000, 7.000000, 0.000000", kPress, true) +
                  item(true, "0.000000, 7.000000, 0.000000", kPress, true));
  }
  // The direction's length never scales the force: (0, 0, -3) presses with 6 N, not 18.
  EXPECT_EQ(zek_master::buildRampForceYaml(s, 1.0, 1.0, 0, 1, 1, { 0, 0, -3 }, Profile()),
            header() + item(true, "0.000000, 0.000000, -6.000000", kPress, true));
  // No points: the header alone.
  EXPECT_EQ(zek_master::buildRampForceYaml(s, 1.0, 1.0, 0, 4, 0, { 0, 0, 1 }, Profile()), header());
}

TEST(ForceYaml, ExplicitAndBands)
{
  auto s = settings();
  s.force_type = 2;
  s.control_mode = 3;
  Profile p;
  // Even with climbing switched on, the 0 N point gets ramp_climb_flag false, yet keeps force_flag
  // true and the pressing stiffness. It is not lifted to the profile's 5 N minimum either. The
  // direction of length 2 leaves 6.5 N as 6.5, not 13.
  p.ramp_climb_enabled = true;
  EXPECT_EQ(zek_master::buildExplicitForceYaml(s, { 0.0, 6.5, 20.0 }, { 2, 0, 0 }, p),
            header(2, 3) + item(true, "0.000000, 0.000000, 0.000000", kPress, false) +
                item(true, "6.500000, 0.000000, 0.000000", kPress, true) +
                // Never above the profile's 8 N maximum.
                item(true, "8.000000, 0.000000, 0.000000", kPress, true));
  EXPECT_EQ(zek_master::buildExplicitForceYaml(s, {}, { 0, 0, 1 }, p), header(2, 3));

  s = settings();
  ForceBand a;
  a.start = 0;
  a.end = 2;
  a.direction = { 0, 0, 2 };
  a.force_n = 6.0;
  ForceBand b = a;  // overlaps point 1: the first band listed keeps it
  b.start = 1;
  b.end = 3;
  b.direction = { 1, 0, 0 };
  b.force_n = 7.5;
  // Each band brings its own profile, and three masses are written as three, although
  // resolveForceProfile would replace such a list by the default pair. The longer list also shows
  // whose profile a point took.
  b.profile.mass = { 1.0, 2.0, 3.0 };
  // Bands are half-open: a covers points 0 and 1, b covers 1 and 2 but gets only 2, and point 3
  // lies in neither and comes out free.
  EXPECT_EQ(zek_master::buildBandsForceYaml(s, 4, { a, b }),
            header() + item(true, "0.000000, 0.000000, 6.000000", kPress, true) +
                item(true, "0.000000, 0.000000, 6.000000", kPress, true) +
                item(true, "7.500000, 0.000000, 0.000000", kPress, true, "[1.000000, 2.000000, 3.000000]") +
                item(false, "0.000000, 0.000000, 0.000000", kFree, false));
  EXPECT_EQ(zek_master::buildBandsForceYaml(s, 0, { a }), header());

  // The effective-force floor raises a weak request, but never past the profile's maximum.
  struct Case
  {
    double floor;
    std::string z;
  };
  // The band asks for 6 N. A floor of 5 changes nothing, 7 lifts it to 7, and 9 is cut back to the
  // 8 N maximum, so the maximum must be applied after the floor.
  for (const Case& c : { Case{ 5.0, "6.000000" }, Case{ 7.0, "7.000000" }, Case{ 9.0, "8.000000" } })
  {
    SCOPED_TRACE(c.floor);
    s.min_effective_force_n = c.floor;
    EXPECT_EQ(zek_master::buildBandsForceYaml(s, 1, { a }),
              header() + item(true, "0.000000, 0.000000, " + c.z, kPress, true));
  }
  // No direction or a non-finite force: the point carries no force.
  s.min_effective_force_n = 5.0;
  ForceBand none = a;
  none.direction = { 0, 0, 0 };
  ForceBand nan_force = a;
  // The band builder turns a NaN force into a free point, whereas the explicit builder throws for
  // the same value.
  nan_force.force_n = kNaN;
  EXPECT_EQ(zek_master::buildBandsForceYaml(s, 2, { none }),
            header() + item(false, "0.000000, 0.000000, 0.000000", kFree, false) +
                item(false, "0.000000, 0.000000, 0.000000", kFree, false));
  EXPECT_EQ(zek_master::buildBandsForceYaml(s, 1, { nan_force }),
            header() + item(false, "0.000000, 0.000000, 0.000000", kFree, false));
}

// Bad input must stop the explicit builder with std::invalid_argument before any text is returned.
// The message is compared in full, including the zero-based index of the offending force.
TEST(ForceYaml, ExplicitForcesThatWouldPushTheWrongWayOrAreNoNumberAreRefused)
{
  const auto s = settings();
  struct Case
  {
    const char* what;
    std::vector<double> forces;
    Profile profile;
    std::string message;
  };
  Profile nan_max;
  nan_max.max_force_n = kNaN;
  // Two cases put valid forces before the bad one, so a check of the first entry alone would not
  // pass.
  const std::vector<Case> cases{
    { "a negative force", { 6.0, -3.0 }, Profile(),
      "explicit force 1 is negative (-3.000000 N) and would reverse the push; no force YAML is built" },
    { "a NaN force", { kNaN }, Profile(), "explicit force 0 is not finite; no force YAML is built" },
    { "an infinite force", { 6.0, 6.0, std::numeric_limits<double>::infinity() }, Profile(),
      "explicit force 2 is not finite; no force YAML is built" },
    { "a profile without a usable maximum", { 6.0 }, nan_max,
      "force profile max_force_n is not finite; no force YAML is built" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    try
    {
      const std::string yaml = zek_master::buildExplicitForceYaml(s, c.forces, { 0, 0, -1 }, c.profile);
      ADD_FAILURE() << "built:\n" << yaml;
    }
    catch (const std::invalid_argument& e)
    {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Zero is a force, and a maximum above any request changes nothing.
  EXPECT_EQ(zek_master::buildExplicitForceYaml(s, { 0.0 }, { 0, 0, -1 }, Profile()),
            header() + item(true, "0.000000, 0.000000, -0.000000", kPress, false));
}

// The lookup returns a profile and also fills name and error. Invalid limits and a non-finite
// force_n are reported, while the other bad values tried here are repaired silently, so a caller
// has to read error before using the profile.
TEST(ForceYaml, ProfileResolution)
{
  auto s = settings();
  Profile zero_min;
  zero_min.min_force_n = 0.0;
  Profile nan_limit;
  nan_limit.max_force_n = kNaN;
  Profile nan_force;
  nan_force.force_n = kNaN;
  Profile messy;
  // Several repairs in one profile, none of which may set error: 20 N is above the 8 N maximum,
  // the mass list is too long, and the damping list has the right length but one bad entry.
  messy.force_n = 20.0;
  messy.mass = { 1.0, 2.0, 3.0 };
  messy.damping = { 1.0, kNaN };
  messy.normal_stiffness = kNaN;
  messy.climb_factor = kNaN;
  messy.ramp_climb_threshold = kNaN;
  s.profiles["zero_min"] = zero_min;
  s.profiles["nan_limit"] = nan_limit;
  s.profiles["nan_force"] = nan_force;
  s.profiles["messy"] = messy;

  struct Case
  {
    nlohmann::json request;
    std::string name;
    std::string error;
  };
  // A missing, empty or non-string name and a request that is not an object fall back to gentle.
  // Names are case-sensitive, and the requested name is handed back even when it is rejected.
  const std::vector<Case> cases = {
    { nlohmann::json::object(), "gentle", "" },
    { { { "force_profile", "" } }, "gentle", "" },
    { { { "force_profile", 3 } }, "gentle", "" },
    { nlohmann::json::array(), "gentle", "" },
    { { { "force_profile", "Gentle" } }, "Gentle", "unknown force_profile: Gentle" },
    { { { "force_profile", "zero_min" } }, "zero_min", "force profile has invalid force limits: zero_min" },
    { { { "force_profile", "nan_limit" } }, "nan_limit", "force profile has invalid force limits: nan_limit" },
    { { { "force_profile", "nan_force" } }, "nan_force", "force profile force_n must be finite: nan_force" },
    { { { "force_profile", "messy" } }, "messy", "" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.request.dump());
    std::string name;
    // Starts non-empty so that a lookup that succeeds must clear the old text.
    std::string error = "stale";
    zek_master::resolveForceProfile(s, c.request, name, error);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(error, c.error);
  }
  std::string name, error;
  const Profile cleaned = zek_master::resolveForceProfile(s, { { "force_profile", "messy" } }, name, error);
  EXPECT_EQ(cleaned.force_n, 8.0);
  EXPECT_EQ(cleaned.mass, (std::vector<double>{ 5.0, 5.0 }));
  // The right-length list keeps its valid 1.0 and only the NaN becomes 0, unlike the mass list,
  // which is replaced whole. NaN stiffness also becomes 0, while the climb factor and threshold
  // return to their defaults.
  EXPECT_EQ(cleaned.damping, (std::vector<double>{ 1.0, 0.0 }));
  EXPECT_EQ(cleaned.normal_stiffness, 0.0);
  EXPECT_EQ(cleaned.climb_factor, 0.1);
  EXPECT_EQ(cleaned.ramp_climb_threshold, 10.0);
  // An unknown name hands back the built-in profile.
  const Profile builtin = zek_master::resolveForceProfile(s, { { "force_profile", "nope" } }, name, error);
  EXPECT_EQ(builtin.force_n, 6.0);
  EXPECT_EQ(builtin.max_force_n, 8.0);
}

TEST(ForceYaml, TheSimulatedControllerReadsEveryItem)
{
  const auto s = settings();
  // The band fills points 2 to 6 and the fraction rises from 0.5 to 1, so point 6 presses with the
  // full 6 N along -z.
  const std::string ramp = zek_master::buildRampForceYaml(s, 0.5, 1.0, 2, 7, 7, { 0, 0, -1 }, Profile());
  zek_sim::ForceControlProgram program;
  std::string error;
  ASSERT_EQ(zek_sim::parseForceControlFrameId(ramp, 7, program, error), zek_sim::FrameIdKind::FORCE) << error;
  ASSERT_EQ(program.points.size(), 7u);
  EXPECT_FALSE(program.points[1].force_flag);
  EXPECT_TRUE(program.points[2].force_flag);
  EXPECT_DOUBLE_EQ(program.points[6].force_vector[2], -6.0);
  // One point more or less than the items is refused by the controller.
  EXPECT_EQ(zek_sim::parseForceControlFrameId(ramp, 8, program, error), zek_sim::FrameIdKind::INVALID);
  EXPECT_EQ(zek_sim::parseForceControlFrameId(ramp, 6, program, error), zek_sim::FrameIdKind::INVALID);
}
