/*
 * Implements the joint types of a robot model: how many variables each has, their bounds, and the
 * maths that samples, checks, repairs, compares and interpolates positions and converts them to
 * and from a rigid transform. The base class holds names, bounds and tree links, while each
 * subclass constructor sets the type and sizes the name and bound lists in parallel, so one index
 * addresses a variable in both. Position methods work on raw arrays laid out in that order and
 * take the bounds as an argument instead of reading the stored ones. Angles, limited values and
 * translations share the helpers at the top, so wrapping and clamping behave alike across joint
 * types.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "moveit/exceptions/exceptions.h"
#include "moveit/robot_model/fixed_joint_model.h"
#include "moveit/robot_model/floating_joint_model.h"
#include "moveit/robot_model/planar_joint_model.h"
#include "moveit/robot_model/prismatic_joint_model.h"
#include "moveit/robot_model/revolute_joint_model.h"
#include "random_numbers/random_numbers.h"

namespace moveit
{
namespace core
{
namespace
{
constexpr double kInf = std::numeric_limits<double>::infinity();

// Maps a finite angle into [-pi, pi) by shifting by pi, reducing modulo a full turn and shifting
// back. For 3pi/2 the remainder of 5pi/2 is pi/2, giving -pi/2. Exactly pi comes out as -pi.
double wrapAngle(double a)
{
  a = std::fmod(a + M_PI, 2.0 * M_PI);
  // fmod keeps the sign of its first argument, so angles below -pi leave a negative remainder. For
  // -3pi/2 it is -pi/2, raised here to 3pi/2, and the result is pi/2.
  if (a < 0.0)
    a += 2.0 * M_PI;
  return a - M_PI;
}

// Default of a bounded variable: zero when allowed, else the middle.
double defaultWithin(const VariableBounds& b)
{
  if (!b.position_bounded_ || (b.min_position_ <= 0.0 && b.max_position_ >= 0.0))
    return 0.0;
  // Bounds [0.5, 1.5] exclude zero and give 1.0.
  return 0.5 * (b.min_position_ + b.max_position_);
}

// The margin widens the interval at both ends, and values exactly on the widened limit pass.
bool within(double v, const VariableBounds& b, double margin)
{
  // Must come first: an unbounded variable would otherwise accept NaN, and an infinite value would
  // pass against an infinite limit.
  if (!std::isfinite(v))
    return false;
  if (!b.position_bounded_)
    return true;
  return v >= b.min_position_ - margin && v <= b.max_position_ + margin;
}

// Clamps into the bounds; non-finite values take the default.
bool clampTo(double& v, const VariableBounds& b)
{
  // NaN compares false with both limits, so without this test it would slip through the clamping
  // below and be reported as unchanged.
  if (!std::isfinite(v))
  {
    v = defaultWithin(b);
    return true;
  }
  if (!b.position_bounded_)
    return false;
  if (v < b.min_position_)
  {
    v = b.min_position_;
    return true;
  }
  if (v > b.max_position_)
  {
    v = b.max_position_;
    return true;
  }
  return false;
}

// Draws from [lo, hi] cut down to the bounds. A window of 0.9 +/- 0.5 with bounds [-1, 1] becomes
// [0.4, 1.0]. Without position bounds the window is used as given.
double randomWithin(random_numbers::RandomNumberGenerator& rng, const VariableBounds& b, double lo, double hi)
{
  if (b.position_bounded_)
  {
    lo = std::max(lo, b.min_position_);
    hi = std::min(hi, b.max_position_);
  }
  // A zero distance leaves lo equal to hi, and the centre is returned without drawing a number.
  if (hi <= lo)
    return lo;
  return rng.uniformReal(lo, hi);
}

// Unbounded angles (continuous revolute, planar heading) live in [-pi, pi].

// Wraps an out-of-range finite angle; true when it changed.
bool harmonizeAngle(double& a)
{
  // Both ends count as in range, so pi stays pi. Passing it on to wrapAngle would turn it into -pi
  // and report a change for a valid angle.
  if (!std::isfinite(a) || (a >= -M_PI && a <= M_PI))
    return false;
  a = wrapAngle(a);
  return true;
}

// As harmonizeAngle, and a non-finite angle becomes zero.
bool enforceAngle(double& a)
{
  // harmonizeAngle leaves non-finite input alone and returns false, so that case has to be handled
  // before calling it.
  if (!std::isfinite(a))
  {
    a = 0.0;
    return true;
  }
  return harmonizeAngle(a);
}

// Along the shorter arc.
double angleDistance(double a, double b)
{
  // Both angles are wrapped first, so d lies below 2pi and one correction is enough. For 3.0 and
  // -3.0, d is 6.0 and the result is 2pi - 6.0, about 0.283.
  const double d = std::fabs(wrapAngle(a) - wrapAngle(b));
  return d > M_PI ? 2.0 * M_PI - d : d;
}

// Moves from one angle towards the other across the +/-pi seam when that is shorter. From 3.0 to
// -3.0 the raw difference of -6.0 becomes about 0.283, so t = 0.25 gives about 3.071 instead of
// sweeping back through zero.
double interpolateAngle(double from, double to, double t)
{
  double diff = wrapAngle(to) - wrapAngle(from);
  if (diff > M_PI)
    diff -= 2.0 * M_PI;
  else if (diff < -M_PI)
    diff += 2.0 * M_PI;
  return wrapAngle(wrapAngle(from) + diff * t);
}

// Translation variables of planar and floating joints: bounded in name, infinite by default.
void setUnlimitedTranslation(VariableBounds& b)
{
  // Infinite limits let within, clampTo and randomWithin handle these variables through the same
  // comparisons as limited ones, with no special case for finite values.
  b.position_bounded_ = true;
  b.min_position_ = -kInf;
  b.max_position_ = kInf;
}

// A midpoint only exists between two finite limits, so an infinite limit on either side selects
// zero.
double defaultTranslation(const VariableBounds& b)
{
  return std::isfinite(b.min_position_) && std::isfinite(b.max_position_) ? defaultWithin(b) : 0.0;
}

// A uniform draw needs a finite width. With the default limits the width is infinite and the
// result is zero, so an unlimited translation is not randomised at all.
double randomTranslation(random_numbers::RandomNumberGenerator& rng, const VariableBounds& b)
{
  return std::isfinite(b.max_position_ - b.min_position_) ? rng.uniformReal(b.min_position_, b.max_position_) : 0.0;
}
}  // namespace

// ----------------------------------------------------------------------------- JointModel

JointModel::JointModel(const std::string& name)
  : name_(name)
  , type_(UNKNOWN)
  , parent_link_model_(nullptr)
  , child_link_model_(nullptr)
  , mimic_(nullptr)
  , mimic_factor_(1.0)
  , mimic_offset_(0.0)
  , passive_(false)
  , distance_factor_(1.0)
  , first_variable_index_(-1)
  , joint_index_(-1)
{
}

JointModel::~JointModel() = default;

// The answer depends on type_, which stays UNKNOWN until a subclass constructor has assigned it.
std::string JointModel::getTypeName() const
{
  switch (type_)
  {
    case REVOLUTE:
      return "Revolute";
    case PRISMATIC:
      return "Prismatic";
    case PLANAR:
      return "Planar";
    case FLOATING:
      return "Floating";
    case FIXED:
      return "Fixed";
    default:
      return "Unknown";
  }
}

// Linear search over the full variable names, so a planar joint "base" is asked for "base/x", not
// "x". The index is also valid for variable_bounds_. An unknown name throws, which means the
// by-name bounds accessors throw too.
int JointModel::getLocalVariableIndex(const std::string& variable) const
{
  for (std::size_t i = 0; i < variable_names_.size(); ++i)
    if (variable_names_[i] == variable)
      return static_cast<int>(i);
  throw Exception("Could not find variable '" + variable + "' to get bounds for within joint '" + name_ + "'");
}

// Unlike getLocalVariableIndex, this answers false for an unknown name instead of throwing.
bool JointModel::hasVariable(const std::string& variable) const
{
  return std::find(variable_names_.begin(), variable_names_.end(), variable) != variable_names_.end();
}

const VariableBounds& JointModel::getVariableBounds(const std::string& variable) const
{
  return variable_bounds_[getLocalVariableIndex(variable)];
}

void JointModel::setVariableBounds(const std::string& variable, const VariableBounds& bounds)
{
  variable_bounds_[getLocalVariableIndex(variable)] = bounds;
}

void JointModel::setVariableBounds(const Bounds& bounds)
{
  // Subclasses index the bounds by fixed position, for example b[2] for a planar heading, so a
  // list of another length must not replace the current one. On a mismatch the stored bounds are
  // left untouched.
  if (bounds.size() != variable_bounds_.size())
    throw Exception("Joint '" + name_ + "' takes " + std::to_string(variable_bounds_.size()) + " bounds, got " +
                    std::to_string(bounds.size()));
  variable_bounds_ = bounds;
}

bool JointModel::satisfiesVelocityBounds(const double* values, double margin) const
{
  for (std::size_t i = 0; i < variable_bounds_.size(); ++i)
  {
    const auto& b = variable_bounds_[i];
    // A non-finite value fails even when its variable has no velocity limit. A joint without
    // variables passes, as the loop does not run.
    if (!std::isfinite(values[i]))
      return false;
    if (b.velocity_bounded_ && (values[i] < b.min_velocity_ - margin || values[i] > b.max_velocity_ + margin))
      return false;
  }
  return true;
}

// Same scheme as satisfiesVelocityBounds: values follow variable order, the margin widens both
// limits, and non-finite input fails regardless of the bounded flag.
bool JointModel::satisfiesAccelerationBounds(const double* values, double margin) const
{
  for (std::size_t i = 0; i < variable_bounds_.size(); ++i)
  {
    const auto& b = variable_bounds_[i];
    if (!std::isfinite(values[i]))
      return false;
    if (b.acceleration_bounded_ &&
        (values[i] < b.min_acceleration_ - margin || values[i] > b.max_acceleration_ + margin))
      return false;
  }
  return true;
}

bool JointModel::enforceVelocityBounds(double* values) const
{
  bool changed = false;
  for (std::size_t i = 0; i < variable_bounds_.size(); ++i)
  {
    const auto& b = variable_bounds_[i];
    // Infinity also goes to zero, not to the nearest limit, because this test precedes the
    // clamping. With limits of +/-2, an input of 5 becomes 2 but an infinite one becomes 0.
    if (!std::isfinite(values[i]))
    {
      values[i] = 0.0;
      changed = true;
    }
    else if (b.velocity_bounded_ && values[i] > b.max_velocity_)
    {
      values[i] = b.max_velocity_;
      changed = true;
    }
    else if (b.velocity_bounded_ && values[i] < b.min_velocity_)
    {
      values[i] = b.min_velocity_;
      changed = true;
    }
  }
  return changed;
}

void JointModel::setMimic(const JointModel* mimic, double factor, double offset)
{
  // Only the pointer is kept. This joint does not own the mimicked one, which must outlive any use
  // of the link.
  mimic_ = mimic;
  mimic_factor_ = factor;
  mimic_offset_ = offset;
}

// Keeps a second list without fixed joints. The type is read once, at insertion, so the joint must
// be non-null and fully constructed. Duplicates are not filtered.
void JointModel::addDescendantJointModel(const JointModel* joint)
{
  descendant_joint_models_.push_back(joint);
  if (joint->getType() != FIXED)
    non_fixed_descendant_joint_models_.push_back(joint);
}

void JointModel::addDescendantLinkModel(const LinkModel* link)
{
  descendant_link_models_.push_back(link);
}

std::ostream& operator<<(std::ostream& out, const VariableBounds& b)
{
  // The limits are printed even for an unbounded quantity, so the word before the brackets tells
  // whether they apply. No newline is added.
  out << "P." << (b.position_bounded_ ? "bounded" : "unbounded") << " [" << b.min_position_ << ", "
      << b.max_position_ << "]; V." << (b.velocity_bounded_ ? "bounded" : "unbounded") << " [" << b.min_velocity_
      << ", " << b.max_velocity_ << "]; A." << (b.acceleration_bounded_ ? "bounded" : "unbounded") << " ["
      << b.min_acceleration_ << ", " << b.max_acceleration_ << "];";
  return out;
}

// ----------------------------------------------------------------------------- Revolute

RevoluteJointModel::RevoluteJointModel(const std::string& name)
  : JointModel(name), axis_(0.0, 0.0, 1.0), continuous_(false)
{
  type_ = REVOLUTE;
  variable_names_.push_back(name_);
  local_variable_names_.push_back("");
  variable_bounds_.resize(1);
  // Starts as a limited joint covering one full turn; the single variable carries the joint's own
  // name.
  variable_bounds_[0].position_bounded_ = true;
  variable_bounds_[0].min_position_ = -M_PI;
  variable_bounds_[0].max_position_ = M_PI;
}

void RevoluteJointModel::setAxis(const Eigen::Vector3d& axis)
{
  // Unit length matters because computeVariablePositions projects onto this axis, and a longer one
  // would scale the recovered angle.
  axis_ = axis.normalized();
}

// The position methods branch on continuous_, not on the bounded flag, so both are kept in step
// here. Turning it on overwrites earlier limits with [-pi, pi]; turning it off restores only the
// flag, and the limits stay as they are.
void RevoluteJointModel::setContinuous(bool flag)
{
  continuous_ = flag;
  if (flag)
  {
    variable_bounds_[0].position_bounded_ = false;
    variable_bounds_[0].min_position_ = -M_PI;
    variable_bounds_[0].max_position_ = M_PI;
  }
  else
    variable_bounds_[0].position_bounded_ = true;
}

void RevoluteJointModel::getVariableDefaultPositions(double* values, const Bounds& b) const
{
  values[0] = continuous_ ? 0.0 : defaultWithin(b[0]);
}

void RevoluteJointModel::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                                    const Bounds& b) const
{
  // The limited branch draws straight between the limits without looking at the bounded flag, so
  // they need to be finite.
  if (continuous_)
    values[0] = rng.uniformReal(-M_PI, M_PI);
  else
    values[0] = rng.uniformReal(b[0].min_position_, b[0].max_position_);
}

void RevoluteJointModel::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                                          const Bounds& b, const double* near, double distance) const
{
  if (continuous_)
  {
    // The window may cross the seam, so the draw is wrapped afterwards: near 3.0 with distance
    // 0.5, a draw of 3.4 becomes about -2.883.
    values[0] = wrapAngle(rng.uniformReal(near[0] - distance, near[0] + distance));
    return;
  }
  values[0] = randomWithin(rng, b[0], near[0] - distance, near[0] + distance);
}

bool RevoluteJointModel::satisfiesPositionBounds(const double* values, const Bounds& b, double margin) const
{
  // Any finite angle is acceptable here, even 10 radians, and the margin plays no part.
  if (continuous_)
    return std::isfinite(values[0]);
  return within(values[0], b[0], margin);
}

bool RevoluteJointModel::enforcePositionBounds(double* values, const Bounds& b) const
{
  // A continuous joint is wrapped, which keeps its pose: 4.0 becomes about -2.283. A limited one
  // is clamped, which changes the pose.
  if (continuous_)
    return enforceAngle(values[0]);
  return clampTo(values[0], b[0]);
}

bool RevoluteJointModel::harmonizePosition(double* values, const Bounds& /*b*/) const
{
  // Limited joints are left untouched, since adding a turn could move a value across a limit.
  return continuous_ && harmonizeAngle(values[0]);
}

double RevoluteJointModel::distance(const double* a, const double* b) const
{
  if (continuous_)
    return angleDistance(a[0], b[0]);
  return std::fabs(a[0] - b[0]);
}

void RevoluteJointModel::interpolate(const double* from, const double* to, double t, double* state) const
{
  state[0] = continuous_ ? interpolateAngle(from[0], to[0], t) : from[0] + (to[0] - from[0]) * t;
}

double RevoluteJointModel::getMaximumExtent(const Bounds& b) const
{
  // No two angles are further apart than pi along the shorter arc, which matches what distance can
  // return.
  return continuous_ ? M_PI : b[0].max_position_ - b[0].min_position_;
}

void RevoluteJointModel::computeTransform(const double* joint_values, Eigen::Isometry3d& transf) const
{
  transf = Eigen::Isometry3d(Eigen::AngleAxisd(joint_values[0], axis_));
}

void RevoluteJointModel::computeVariablePositions(const Eigen::Isometry3d& transform, double* joint_values) const
{
  const Eigen::AngleAxisd aa(transform.linear());
  // The axis recovered from the matrix may point against axis_, and the dot product restores the
  // sign. A turn of -0.5 about z can be read as 0.5 about -z, which gives 0.5 * -1 = -0.5. Whole
  // turns cannot be recovered from a rotation.
  joint_values[0] = aa.angle() * aa.axis().dot(axis_);
}

// ----------------------------------------------------------------------------- Prismatic

PrismaticJointModel::PrismaticJointModel(const std::string& name) : JointModel(name), axis_(1.0, 0.0, 0.0)
{
  type_ = PRISMATIC;
  variable_names_.push_back(name_);
  local_variable_names_.push_back("");
  variable_bounds_.resize(1);
  // Only the flag is set here; the limits keep the initial values of VariableBounds until bounds
  // are assigned.
  variable_bounds_[0].position_bounded_ = true;
}

void PrismaticJointModel::setAxis(const Eigen::Vector3d& axis)
{
  // With a unit axis the joint value equals the travelled length; an axis of length 2 would double
  // every displacement.
  axis_ = axis.normalized();
}

void PrismaticJointModel::getVariableDefaultPositions(double* values, const Bounds& b) const
{
  values[0] = defaultWithin(b[0]);
}

void PrismaticJointModel::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                                     const Bounds& b) const
{
  values[0] = rng.uniformReal(b[0].min_position_, b[0].max_position_);
}

void PrismaticJointModel::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng,
                                                           double* values, const Bounds& b, const double* near,
                                                           double distance) const
{
  values[0] = randomWithin(rng, b[0], near[0] - distance, near[0] + distance);
}

bool PrismaticJointModel::satisfiesPositionBounds(const double* values, const Bounds& b, double margin) const
{
  return within(values[0], b[0], margin);
}

bool PrismaticJointModel::enforcePositionBounds(double* values, const Bounds& b) const
{
  return clampTo(values[0], b[0]);
}

double PrismaticJointModel::distance(const double* a, const double* b) const
{
  return std::fabs(a[0] - b[0]);
}

// t is not clamped, so values outside [0, 1] extrapolate and may leave the bounds.
void PrismaticJointModel::interpolate(const double* from, const double* to, double t, double* state) const
{
  state[0] = from[0] + (to[0] - from[0]) * t;
}

double PrismaticJointModel::getMaximumExtent(const Bounds& b) const
{
  return b[0].max_position_ - b[0].min_position_;
}

void PrismaticJointModel::computeTransform(const double* joint_values, Eigen::Isometry3d& transf) const
{
  transf.setIdentity();
  transf.translation() = axis_ * joint_values[0];
}

void PrismaticJointModel::computeVariablePositions(const Eigen::Isometry3d& transform, double* joint_values) const
{
  // Projection inverts computeTransform only because the axis has unit length. Any offset
  // perpendicular to the axis is dropped: along x, a translation of (0.3, 0.2, 0) yields 0.3.
  joint_values[0] = transform.translation().dot(axis_);
}

// ----------------------------------------------------------------------------- Fixed

FixedJointModel::FixedJointModel(const std::string& name) : JointModel(name)
{
  // No variables are added, so the name and bound lists stay empty. This type is also what keeps
  // the joint out of the non-fixed descendant list.
  type_ = FIXED;
}

// ----------------------------------------------------------------------------- Planar

PlanarJointModel::PlanarJointModel(const std::string& name) : JointModel(name), angular_distance_weight_(1.0)
{
  type_ = PLANAR;
  // This order fixes the layout used by the methods below: indices 0 and 1 are translations, 2 is
  // the heading.
  local_variable_names_ = { "x", "y", "theta" };
  for (const auto& l : local_variable_names_)
    variable_names_.push_back(name_ + "/" + l);
  variable_bounds_.resize(3);
  for (int i = 0; i < 2; ++i)
    setUnlimitedTranslation(variable_bounds_[i]);
  variable_bounds_[2].min_position_ = -M_PI;
  variable_bounds_[2].max_position_ = M_PI;
}

void PlanarJointModel::getVariableDefaultPositions(double* values, const Bounds& b) const
{
  for (int i = 0; i < 2; ++i)
    values[i] = defaultTranslation(b[i]);
  // The heading ignores b[2] here, as it does in the other planar methods; it is treated as a free
  // angle.
  values[2] = 0.0;
}

void PlanarJointModel::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                                  const Bounds& b) const
{
  for (int i = 0; i < 2; ++i)
    values[i] = randomTranslation(rng, b[i]);
  values[2] = rng.uniformReal(-M_PI, M_PI);
}

void PlanarJointModel::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                                        const Bounds& b, const double* near, double distance) const
{
  for (int i = 0; i < 2; ++i)
    values[i] = randomWithin(rng, b[i], near[i] - distance, near[i] + distance);
  // Translations are cut to their bounds, whereas the heading is wrapped, so it can cross the seam
  // near +/-pi.
  values[2] = wrapAngle(rng.uniformReal(near[2] - distance, near[2] + distance));
}

bool PlanarJointModel::satisfiesPositionBounds(const double* values, const Bounds& b, double margin) const
{
  return within(values[0], b[0], margin) && within(values[1], b[1], margin) && std::isfinite(values[2]);
}

bool PlanarJointModel::enforcePositionBounds(double* values, const Bounds& b) const
{
  bool changed = clampTo(values[0], b[0]);
  // clampTo stands left of the || on purpose. With changed first, short-circuiting would skip the
  // clamp whenever x had already been altered.
  changed = clampTo(values[1], b[1]) || changed;
  return enforceAngle(values[2]) || changed;
}

bool PlanarJointModel::harmonizePosition(double* values, const Bounds& /*b*/) const
{
  return harmonizeAngle(values[2]);
}

double PlanarJointModel::distance(const double* a, const double* b) const
{
  // Adds a length to a weighted angle. Offsets of 3 and 4 with headings 3.0 and -3.0 and weight 1
  // give 5 + 0.283, about 5.283.
  return std::hypot(a[0] - b[0], a[1] - b[1]) + angular_distance_weight_ * angleDistance(a[2], b[2]);
}

void PlanarJointModel::interpolate(const double* from, const double* to, double t, double* state) const
{
  state[0] = from[0] + (to[0] - from[0]) * t;
  state[1] = from[1] + (to[1] - from[1]) * t;
  state[2] = interpolateAngle(from[2], to[2], t);
}

double PlanarJointModel::getMaximumExtent(const Bounds& b) const
{
  const double dx = b[0].max_position_ - b[0].min_position_;
  const double dy = b[1].max_position_ - b[1].min_position_;
  // Diagonal of the allowed rectangle plus the largest heading difference. A 3 by 4 area with
  // weight 1 gives 5 + pi. The default translation limits make it infinite.
  return std::sqrt(dx * dx + dy * dy) + M_PI * angular_distance_weight_;
}

void PlanarJointModel::computeTransform(const double* v, Eigen::Isometry3d& transf) const
{
  transf = Eigen::Isometry3d(Eigen::AngleAxisd(v[2], Eigen::Vector3d::UnitZ()));
  // Must follow the rotation, since that assignment replaces the whole transform, translation
  // included.
  transf.translation() = Eigen::Vector3d(v[0], v[1], 0.0);
}

void PlanarJointModel::computeVariablePositions(const Eigen::Isometry3d& transform, double* v) const
{
  v[0] = transform.translation().x();
  v[1] = transform.translation().y();
  const Eigen::Matrix3d& r = transform.linear();
  // For a rotation about z the first column is (cos, sin, 0), so atan2 recovers the heading with
  // its correct quadrant. Height and tilt in the transform are ignored.
  v[2] = std::atan2(r(1, 0), r(0, 0));
}

// ----------------------------------------------------------------------------- Floating

FloatingJointModel::FloatingJointModel(const std::string& name) : JointModel(name), angular_distance_weight_(1.0)
{
  type_ = FLOATING;
  // The quaternion is stored x, y, z, w from index 3, while Eigen's four-number constructor takes
  // w first. That is why index 6 leads in the constructor calls below.
  local_variable_names_ = { "trans_x", "trans_y", "trans_z", "rot_x", "rot_y", "rot_z", "rot_w" };
  for (const auto& l : local_variable_names_)
    variable_names_.push_back(name_ + "/" + l);
  variable_bounds_.resize(7);
  for (int i = 0; i < 3; ++i)
    setUnlimitedTranslation(variable_bounds_[i]);
  for (int i = 3; i < 7; ++i)
  {
    variable_bounds_[i].position_bounded_ = true;
    variable_bounds_[i].min_position_ = -1.0;
    variable_bounds_[i].max_position_ = 1.0;
  }
}

void FloatingJointModel::getVariableDefaultPositions(double* values, const Bounds& b) const
{
  for (int i = 0; i < 3; ++i)
    values[i] = defaultTranslation(b[i]);
  values[3] = values[4] = values[5] = 0.0;
  // The identity rotation; four zeros would not describe a rotation.
  values[6] = 1.0;
}

void FloatingJointModel::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values,
                                                    const Bounds& b) const
{
  for (int i = 0; i < 3; ++i)
    values[i] = randomTranslation(rng, b[i]);
  // Fills the four rotation slots in place, starting at index 3.
  rng.quaternion(values + 3);
}

void FloatingJointModel::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                                          const Bounds& b, const double* near, double distance) const
{
  for (int i = 0; i < 3; ++i)
    values[i] = randomWithin(rng, b[i], near[i] - distance, near[i] + distance);
  // a random rotation of at most `distance` radians about a random axis
  Eigen::Vector3d axis(rng.gaussian01(), rng.gaussian01(), rng.gaussian01());
  // Normalised independent Gaussians favour no direction, but a vector of almost no length cannot
  // be normalised, so a fixed axis stands in.
  if (axis.norm() < 1e-12)
    axis = Eigen::Vector3d::UnitZ();
  const Eigen::Quaterniond dq(Eigen::AngleAxisd(rng.uniformReal(-distance, distance), axis.normalized()));
  // Multiplying on the right applies the offset in the frame of the nearby orientation. The input
  // is normalised so that its length does not matter, and the product again to remove rounding
  // drift.
  const Eigen::Quaterniond q = (Eigen::Quaterniond(near[6], near[3], near[4], near[5]).normalized() * dq).normalized();
  values[3] = q.x();
  values[4] = q.y();
  values[5] = q.z();
  values[6] = q.w();
}

bool FloatingJointModel::satisfiesPositionBounds(const double* values, const Bounds& b, double margin) const
{
  for (int i = 0; i < 3; ++i)
    if (!within(values[i], b[i], margin))
      return false;
  const double n2 = values[3] * values[3] + values[4] * values[4] + values[5] * values[5] + values[6] * values[6];
  // The rotation is judged by its squared length, not by the component bounds or the margin. The
  // tolerance is about 1.2e-6, so a quaternion of length 1.001, squared about 1.002, is rejected.
  return std::isfinite(n2) && std::fabs(n2 - 1.0) <= std::numeric_limits<float>::epsilon() * 10.0;
}

bool FloatingJointModel::normalizeRotation(double* values) const
{
  double n = std::sqrt(values[3] * values[3] + values[4] * values[4] + values[5] * values[5] + values[6] * values[6]);
  // A zero or non-finite length cannot be divided out, so the rotation falls back to identity.
  if (!std::isfinite(n) || n < 1e-12)
  {
    values[3] = values[4] = values[5] = 0.0;
    values[6] = 1.0;
    return true;
  }
  // Rounding rarely leaves a length of exactly 1. This small tolerance stops an already normalised
  // quaternion from being reported as changed. It is far tighter than the one in
  // satisfiesPositionBounds, so values left alone here pass there.
  if (std::fabs(n - 1.0) <= std::numeric_limits<double>::epsilon() * 16.0)
    return false;
  for (int i = 3; i < 7; ++i)
    values[i] /= n;
  return true;
}

bool FloatingJointModel::enforcePositionBounds(double* values, const Bounds& b) const
{
  bool changed = normalizeRotation(values);
  // As in the planar joint, clampTo comes before || so that each axis is clamped even after an
  // earlier change.
  for (int i = 0; i < 3; ++i)
    changed = clampTo(values[i], b[i]) || changed;
  return changed;
}

double FloatingJointModel::distance(const double* a, const double* b) const
{
  const double dt = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                              (a[2] - b[2]) * (a[2] - b[2]));
  const Eigen::Quaterniond qa(a[6], a[3], a[4], a[5]), qb(b[6], b[3], b[4], b[5]);
  // The angular distance treats q and -q as equal, as they are the same rotation. Normalising
  // first lets callers pass quaternions that are not exactly unit length.
  return dt + angular_distance_weight_ * qa.normalized().angularDistance(qb.normalized());
}

void FloatingJointModel::interpolate(const double* from, const double* to, double t, double* state) const
{
  for (int i = 0; i < 3; ++i)
    state[i] = from[i] + (to[i] - from[i]) * t;
  const Eigen::Quaterniond qa(from[6], from[3], from[4], from[5]), qb(to[6], to[3], to[4], to[5]);
  // slerp turns at a constant rate and takes the shorter way even if the two quaternions have
  // opposite signs. Blending components separately would not keep unit length. Both inputs are
  // copied before the rotation slots are written, so state may be the same array as from or to.
  const Eigen::Quaterniond q = qa.normalized().slerp(t, qb.normalized());
  state[3] = q.x();
  state[4] = q.y();
  state[5] = q.z();
  state[6] = q.w();
}

double FloatingJointModel::getMaximumExtent(const Bounds& b) const
{
  double sum = 0.0;
  for (int i = 0; i < 3; ++i)
  {
    // One unlimited axis makes its span infinite, and with it the whole result.
    const double d = b[i].max_position_ - b[i].min_position_;
    sum += d * d;
  }
  return std::sqrt(sum) + M_PI * 0.5 * angular_distance_weight_;
}

void FloatingJointModel::computeTransform(const double* v, Eigen::Isometry3d& transf) const
{
  // Converting a quaternion that is not unit length would give a matrix that is not a pure
  // rotation, so it is normalised first. The translation is set afterwards because this assignment
  // overwrites it.
  transf = Eigen::Isometry3d(Eigen::Quaterniond(v[6], v[3], v[4], v[5]).normalized());
  transf.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
}

void FloatingJointModel::computeVariablePositions(const Eigen::Isometry3d& transform, double* v) const
{
  v[0] = transform.translation().x();
  v[1] = transform.translation().y();
  v[2] = transform.translation().z();
  // A rotation matrix does not record the quaternion's sign, so values passed through
  // computeTransform may return with all four components negated, still describing the same
  // rotation.
  const Eigen::Quaterniond q(transform.linear());
  v[3] = q.x();
  v[4] = q.y();
  v[5] = q.z();
  v[6] = q.w();
}
}  // namespace core
}  // namespace moveit
