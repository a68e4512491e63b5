/*
 * Checks robot states against joint, position and orientation limits and reports both a verdict
 * and a weighted distance. Each constraint is configured from a message, which validates the
 * numbers, resolves the names and turns fixed frames into model-frame poses; decide then measures
 * a state without changing the constraint. Constraints relative to a robot link keep their data in
 * that link's frame and are placed again for each state. KinematicConstraintSet collects the
 * configured constraints with their source messages and combines their results. Link transforms
 * are read from the state as they are, so callers must update the state before calling decide.
 */
#include "moveit/kinematic_constraints/kinematic_constraint.h"

#include <cmath>
#include <iostream>
#include <limits>

#include <rcutils/logging_macros.h>

namespace kinematic_constraints
{
namespace
{
const char* const LOGNAME = "moveit_kinematic_constraints.kinematic_constraints";
// Evaluations accept this much numerical slack on every bound.
constexpr double EPS = 1e-9;

bool finite(double v)
{
  return std::isfinite(v);
}

// Checks all seven numbers, since a single NaN or infinity would spread through the transform into
// each later containment test.
bool finitePose(const geometry_msgs::msg::Pose& p)
{
  return finite(p.position.x) && finite(p.position.y) && finite(p.position.z) && finite(p.orientation.x) &&
         finite(p.orientation.y) && finite(p.orientation.z) && finite(p.orientation.w);
}

// A zero quaternion is read as identity (a common default of hand-built messages).
Eigen::Quaterniond toQuaternion(const geometry_msgs::msg::Quaternion& q)
{
  // Eigen's constructor takes w first, unlike the x, y, z, w order of the message fields.
  Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
  if (e.norm() < 1e-9)
    return Eigen::Quaterniond::Identity();
  // Normalising lets scaled input through, for example w = 2 with zeros elsewhere becomes the
  // identity. A non-unit quaternion would give a matrix that is not a rotation.
  return e.normalized();
}

// The linear part comes from a unit quaternion, so the result is a true isometry. ConstraintRegion
// relies on this, because Eigen inverts an Isometry3d by transposing its rotation.
Eigen::Isometry3d toIsometry(const geometry_msgs::msg::Pose& p)
{
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.linear() = toQuaternion(p.orientation).toRotationMatrix();
  t.translation() = Eigen::Vector3d(p.position.x, p.position.y, p.position.z);
  return t;
}

// A weight that is zero, negative, tiny or not finite counts as 1.0, so an unset field does not
// cancel the constraint's distance. A weight of 0.5 is kept as it is.
double weightOf(double w)
{
  return (std::isfinite(w) && w > std::numeric_limits<double>::epsilon()) ? w : 1.0;
}

// Resolves a constraint's frame: fixed (pose known now) or mobile (a robot link).
bool resolveFrame(const moveit::core::RobotModelConstPtr& model, const std::string& frame,
                  const FrameResolverFn& resolver, Eigen::Isometry3d& fixed_pose, bool& mobile)
{
  // Both outputs get defined values first. For the model frame, named or left empty, and for a
  // mobile frame, fixed_pose stays the identity.
  mobile = false;
  fixed_pose = Eigen::Isometry3d::Identity();
  if (frame.empty() || frame == model->getModelFrame())
    return true;
  // Robot links are tried before the resolver, so a link name wins over any other frame of the
  // same name. Its pose changes with the state and cannot be stored here.
  if (model->hasLinkModel(frame))
  {
    mobile = true;
    return true;
  }
  // The pose is taken once, during configure, and is not followed afterwards. An empty resolver is
  // allowed and simply leaves the frame unknown.
  if (resolver && resolver(frame, fixed_pose))
    return true;
  RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Unknown frame '%s' in a constraint", frame.c_str());
  return false;
}

// Intrinsic x-y-z Euler angles of R = Rx(a) Ry(b) Rz(c), b in [-pi/2, pi/2].
Eigen::Vector3d xyzEuler(const Eigen::Matrix3d& r)
{
  // Entry (0, 2) of the product is sin(b). The clamp matters because rounding can push it slightly
  // past 1, where asin returns NaN.
  const double b = std::asin(std::max(-1.0, std::min(1.0, r(0, 2))));
  double a, c;
  if (std::abs(r(0, 2)) < 1.0 - 1e-12)
  {
    // Entries (1, 2) and (2, 2) are -sin(a)cos(b) and cos(a)cos(b), so atan2 cancels the common
    // factor cos(b), which is not negative in this range. c follows in the same way from the first
    // row.
    a = std::atan2(-r(1, 2), r(2, 2));
    c = std::atan2(-r(0, 1), r(0, 0));
  }
  else
  {
    // gimbal lock: only a +- c is defined; put it all on a
    a = std::atan2(r(2, 1), r(1, 1));
    // At b = 90 degrees, entries (2, 1) and (1, 1) are sin(a + c) and cos(a + c), so a already
    // carries the whole sum. At -90 degrees it carries a - c.
    c = 0.0;
  }
  return Eigen::Vector3d(a, b, c);
}
}  // namespace

// The weight is a tiny positive placeholder until a configure call replaces it through weightOf.
// Derived constructors set the real type_, which the equal methods depend on.
KinematicConstraint::KinematicConstraint(const moveit::core::RobotModelConstPtr& model)
  : type_(UNKNOWN_CONSTRAINT), robot_model_(model), constraint_weight_(std::numeric_limits<double>::epsilon())
{
}

KinematicConstraint::~KinematicConstraint() = default;

void KinematicConstraint::print(std::ostream& out) const
{
  out << "constraint of type " << static_cast<int>(type_) << std::endl;
}

// ------------------------------------------------------------------ joint
JointConstraint::JointConstraint(const moveit::core::RobotModelConstPtr& model) : KinematicConstraint(model)
{
  type_ = JOINT_CONSTRAINT;
}

// Nulling joint_model_ is what disables the constraint, since decide tests it. The weight is left
// alone and is set by the next successful configure.
void JointConstraint::clear()
{
  joint_model_ = nullptr;
  joint_is_continuous_ = false;
  joint_variable_name_.clear();
  joint_variable_index_ = -1;
  joint_position_ = joint_tolerance_above_ = joint_tolerance_below_ = 0.0;
}

// joint_model_ is assigned last, so after any failure the constraint stays cleared and decide
// treats it as satisfied. Callers therefore have to look at the return value.
bool JointConstraint::configure(const moveit_msgs::msg::JointConstraint& jc)
{
  clear();
  if (!finite(jc.position) || !finite(jc.tolerance_above) || !finite(jc.tolerance_below) || jc.tolerance_above < 0.0 ||
      jc.tolerance_below < 0.0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint constraint on '%s': position and tolerances must be finite and the "
                                     "tolerances non-negative",
                            jc.joint_name.c_str());
    return false;
  }
  std::string joint_name = jc.joint_name;
  std::string local;
  // The full name is tried as a joint first, so a joint whose own name contains a slash is still
  // found.
  const moveit::core::JointModel* joint = robot_model_->hasJointModel(joint_name) ?
                                              robot_model_->getJointModel(joint_name) :
                                              nullptr;
  if (!joint)
  {
    // Splits at the last slash: 'base/x' looks up joint 'base', while local keeps the whole
    // 'base/x', because variables are looked up by their full name.
    const auto slash = joint_name.rfind('/');
    if (slash != std::string::npos && robot_model_->hasJointModel(joint_name.substr(0, slash)))
    {
      joint = robot_model_->getJointModel(joint_name.substr(0, slash));
      local = joint_name;
    }
  }
  // A joint without variables, such as a fixed one, has nothing to constrain and is refused like
  // an unknown joint.
  if (!joint || joint->getVariableCount() == 0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint constraint on unknown joint '%s'", jc.joint_name.c_str());
    return false;
  }
  if (local.empty())
  {
    if (joint->getVariableCount() != 1)
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint '%s' has several variables; name one as 'joint/variable'",
                              jc.joint_name.c_str());
      return false;
    }
    local = joint->getVariableNames()[0];
  }
  if (!joint->hasVariable(local))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint constraint on unknown variable '%s'", jc.joint_name.c_str());
    return false;
  }
  joint_variable_name_ = local;
  joint_variable_index_ = robot_model_->getVariableIndex(local);
  const moveit::core::VariableBounds& b = joint->getVariableBounds(local);
  // Only a revolute joint without position limits wraps around. For such a joint, angles a full
  // turn apart count as equal here and in decide.
  joint_is_continuous_ = joint->getType() == moveit::core::JointModel::REVOLUTE && !b.position_bounded_;
  joint_position_ = jc.position;
  if (joint_is_continuous_)
  {
    // Brings the target into [-pi, pi], so 3.5 becomes about -2.783.
    joint_position_ = std::remainder(joint_position_, 2.0 * M_PI);
  }
  else if (b.position_bounded_)
  {
    // A target outside the joint's range is read as its nearest reachable value.
    if (joint_position_ > b.max_position_)
    {
      // The warning is only for a requested band that misses the range altogether. With an upper
      // limit of 1.0 and a target of 1.5, a lower tolerance of 0.2 reaches down to 1.3 and warns,
      // while 0.6 reaches 0.9 and stays silent. The target becomes 1.0 in both cases.
      if (joint_position_ - jc.tolerance_below > b.max_position_ + EPS)
        RCUTILS_LOG_WARN_NAMED(LOGNAME, "Joint constraint on '%s' lies above the joint's upper bound",
                               jc.joint_name.c_str());
      joint_position_ = b.max_position_;
    }
    else if (joint_position_ < b.min_position_)
    {
      if (joint_position_ + jc.tolerance_above < b.min_position_ - EPS)
        RCUTILS_LOG_WARN_NAMED(LOGNAME, "Joint constraint on '%s' lies below the joint's lower bound",
                               jc.joint_name.c_str());
      joint_position_ = b.min_position_;
    }
  }
  joint_tolerance_above_ = jc.tolerance_above;
  joint_tolerance_below_ = jc.tolerance_below;
  constraint_weight_ = weightOf(jc.weight);
  // From here on the constraint is active, so this has to follow every check and every other
  // field.
  joint_model_ = joint;
  return true;
}

// An unconfigured constraint is satisfied at distance 0. A state value that is not finite fails at
// infinite distance, because comparing or summing NaN would hide the problem.
ConstraintEvaluationResult JointConstraint::decide(const moveit::core::RobotState& state, bool verbose) const
{
  if (!joint_model_)
    return ConstraintEvaluationResult(true, 0.0);
  const double value = state.getVariablePosition(joint_variable_index_);
  if (!finite(value))
    return ConstraintEvaluationResult(false, std::numeric_limits<double>::infinity());
  // The difference is signed, since the tolerances above and below may differ. For a continuous
  // joint it is wrapped to the shorter way round: a target of 3.1 and a value of -3.1 differ by
  // -6.2, which becomes about 0.083.
  double dif = value - joint_position_;
  if (joint_is_continuous_)
    dif = std::remainder(dif, 2.0 * M_PI);
  const bool ok = dif <= joint_tolerance_above_ + EPS && dif >= -joint_tolerance_below_ - EPS;
  if (verbose && !ok)
    RCUTILS_LOG_INFO_NAMED(LOGNAME, "Joint '%s' at %g violates [%g, %g]", joint_variable_name_.c_str(), value,
                           joint_position_ - joint_tolerance_below_, joint_position_ + joint_tolerance_above_);
  // The distance is measured from the target, not from the edge of the band, so a satisfied
  // constraint can still report a positive value.
  return ConstraintEvaluationResult(ok, constraint_weight_ * std::abs(dif));
}

// The type test must come first, because it is what makes the static_cast valid. Weights are not
// compared, so constraints that differ only in weight count as equal.
bool JointConstraint::equal(const KinematicConstraint& other, double margin) const
{
  if (other.getType() != type_)
    return false;
  const auto& o = static_cast<const JointConstraint&>(other);
  return o.joint_variable_index_ == joint_variable_index_ &&
         std::abs(o.joint_position_ - joint_position_) <= margin &&
         std::abs(o.joint_tolerance_above_ - joint_tolerance_above_) <= margin &&
         std::abs(o.joint_tolerance_below_ - joint_tolerance_below_) <= margin;
}

void JointConstraint::print(std::ostream& out) const
{
  out << "Joint constraint on '" << joint_variable_name_ << "': " << joint_position_ << " -" << joint_tolerance_below_
      << " +" << joint_tolerance_above_ << std::endl;
}

// ------------------------------------------------------------------ regions
bool ConstraintRegion::containsPoint(const Eigen::Vector3d& p) const
{
  // Moves the point into the region's own frame, where the shape is centred on the origin and
  // aligned with the axes. The tests can then use plain coordinates.
  const Eigen::Vector3d l = pose.inverse() * p;
  switch (type)
  {
    case BOX:
      return std::abs(l.x()) <= 0.5 * dimensions.x() + EPS && std::abs(l.y()) <= 0.5 * dimensions.y() + EPS &&
             std::abs(l.z()) <= 0.5 * dimensions.z() + EPS;
    case SPHERE:
      return l.norm() <= dimensions.x() + EPS;
    case CYLINDER:
      // For a cylinder, dimensions.x() is the full height along z and dimensions.y() is the
      // radius. Only the height is halved.
      return std::abs(l.z()) <= 0.5 * dimensions.x() + EPS && l.head<2>().norm() <= dimensions.y() + EPS;
  }
  return false;
}

// Distance from the point to the nearest spot on the shape, and 0 inside it. It uses the same
// local frame and meaning of dimensions as containsPoint, but without the numerical slack.
double ConstraintRegion::distanceOutside(const Eigen::Vector3d& p) const
{
  const Eigen::Vector3d l = pose.inverse() * p;
  switch (type)
  {
    case BOX:
    {
      // Only the axes on which the point sticks out count. For a box of side 2 and a local point
      // (4, 5, 0) the excess is (3, 4, 0), so the distance is 5.
      const Eigen::Vector3d d = (l.cwiseAbs() - 0.5 * dimensions).cwiseMax(0.0);
      return d.norm();
    }
    case SPHERE:
      return std::max(0.0, l.norm() - dimensions.x());
    case CYLINDER:
    {
      // Radial and axial excess are at right angles to each other, so they combine as the legs of
      // a right triangle. With height 2 and radius 1, the local point (4, 0, 5) gives 3 and 4,
      // hence 5.
      const double radial = std::max(0.0, l.head<2>().norm() - dimensions.y());
      const double axial = std::max(0.0, std::abs(l.z()) - 0.5 * dimensions.x());
      return std::hypot(radial, axial);
    }
  }
  return 0.0;
}

// Maps three numbers in [0, 1] to a point of the shape. Uniform input gives points spread evenly
// over the volume, and the result is in the frame that pose refers to.
Eigen::Vector3d ConstraintRegion::samplePoint(double u0, double u1, double u2) const
{
  Eigen::Vector3d l;
  switch (type)
  {
    case BOX:
      // Subtracting 0.5 centres the range: 0 and 1 reach opposite faces and 0.5 gives the middle.
      l = Eigen::Vector3d((u0 - 0.5) * dimensions.x(), (u1 - 0.5) * dimensions.y(), (u2 - 0.5) * dimensions.z());
      break;
    case SPHERE:
    {
      // uniform in the ball: radius by the cube root, direction from two angles
      const double r = dimensions.x() * std::cbrt(u0);
      // The height z is drawn evenly rather than the polar angle, because drawing the angle evenly
      // would crowd points near the poles. s is the radius of the unit sphere at that height.
      const double z = 2.0 * u1 - 1.0;
      const double phi = 2.0 * M_PI * u2;
      const double s = std::sqrt(std::max(0.0, 1.0 - z * z));
      l = Eigen::Vector3d(r * s * std::cos(phi), r * s * std::sin(phi), r * z);
      break;
    }
    case CYLINDER:
    {
      // The square root evens out the density over the disc. A u0 of 0.25 gives half the radius,
      // which encloses a quarter of the area; using u0 directly would crowd points around the
      // axis.
      const double r = dimensions.y() * std::sqrt(u0);
      const double phi = 2.0 * M_PI * u1;
      l = Eigen::Vector3d(r * std::cos(phi), r * std::sin(phi), (u2 - 0.5) * dimensions.x());
      break;
    }
  }
  return pose * l;
}

// ------------------------------------------------------------------ position
PositionConstraint::PositionConstraint(const moveit::core::RobotModelConstPtr& model) : KinematicConstraint(model)
{
  type_ = POSITION_CONSTRAINT;
}

// Empties the link, offset, regions and frame, so nothing of an earlier configuration mixes with
// the next one. The weight is not reset here.
void PositionConstraint::clear()
{
  link_model_ = nullptr;
  offset_ = Eigen::Vector3d::Zero();
  has_offset_ = false;
  regions_.clear();
  frame_id_.clear();
  mobile_frame_ = false;
}

// Checks the entire message before storing any of it. Members are written only after the last
// check, so a refused message leaves the constraint in the state that clear() gives it.
bool PositionConstraint::configure(const moveit_msgs::msg::PositionConstraint& pc, const FrameResolverFn& resolver)
{
  clear();
  if (!robot_model_->hasLinkModel(pc.link_name))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on unknown link '%s'", pc.link_name.c_str());
    return false;
  }
  const auto& off = pc.target_point_offset;
  if (!finite(off.x) || !finite(off.y) || !finite(off.z))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': non-finite target point offset",
                            pc.link_name.c_str());
    return false;
  }
  const auto& cr = pc.constraint_region;
  // A mesh fails the whole constraint instead of being skipped, since ignoring part of the region
  // would change which points are accepted.
  if (!cr.meshes.empty())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': mesh regions are not supported",
                            pc.link_name.c_str());
    return false;
  }
  // Poses belong to primitives by index, so the counts must match. An empty region is refused
  // because no point could ever satisfy it.
  if (cr.primitives.empty() || cr.primitives.size() != cr.primitive_poses.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': the region needs primitives, one pose each",
                            pc.link_name.c_str());
    return false;
  }
  Eigen::Isometry3d frame_pose;
  bool mobile = false;
  if (!resolveFrame(robot_model_, pc.header.frame_id, resolver, frame_pose, mobile))
    return false;
  std::vector<ConstraintRegion> regions;
  for (std::size_t i = 0; i < cr.primitives.size(); ++i)
  {
    const auto& prim = cr.primitives[i];
    ConstraintRegion r;
    // need is the number of dimensions that the shape uses. Fewer are an error, while extra
    // entries in the message are not read.
    std::size_t need = 0;
    switch (prim.type)
    {
      case shape_msgs::msg::SolidPrimitive::BOX:
        r.type = ConstraintRegion::BOX;
        need = 3;
        break;
      case shape_msgs::msg::SolidPrimitive::SPHERE:
        r.type = ConstraintRegion::SPHERE;
        need = 1;
        break;
      case shape_msgs::msg::SolidPrimitive::CYLINDER:
        r.type = ConstraintRegion::CYLINDER;
        need = 2;
        break;
      default:
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': primitive type %d is not supported",
                                pc.link_name.c_str(), static_cast<int>(prim.type));
        return false;
    }
    if (prim.dimensions.size() < need)
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': primitive %zu lacks dimensions",
                              pc.link_name.c_str(), i);
      return false;
    }
    // Zero is allowed and makes a flat or point-like region, which EPS still lets a state meet.
    // Negative or non-finite sizes are refused.
    for (std::size_t d = 0; d < need; ++d)
    {
      if (!finite(prim.dimensions[d]) || prim.dimensions[d] < 0.0)
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': bad dimension of primitive %zu",
                                pc.link_name.c_str(), i);
        return false;
      }
      r.dimensions[d] = prim.dimensions[d];
    }
    if (!finitePose(cr.primitive_poses[i]))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Position constraint on '%s': non-finite pose of primitive %zu",
                              pc.link_name.c_str(), i);
      return false;
    }
    // Regions of a fixed frame are converted to the model frame once, here. Those of a mobile
    // frame stay relative to the link and are converted for each state, so the meaning of regions_
    // depends on mobile_frame_.
    r.pose = mobile ? toIsometry(cr.primitive_poses[i]) : frame_pose * toIsometry(cr.primitive_poses[i]);
    regions.push_back(r);
  }
  regions_ = regions;
  link_model_ = robot_model_->getLinkModel(pc.link_name);
  offset_ = Eigen::Vector3d(off.x, off.y, off.z);
  // The squared length is compared with machine epsilon, so an offset counts as present from
  // roughly 1.5e-8 upwards. decide applies offset_ whatever this flag says.
  has_offset_ = offset_.squaredNorm() > std::numeric_limits<double>::epsilon();
  // A fixed frame is recorded as the model frame, because its pose is already part of the regions.
  // Storing the original name would suggest that the conversion is still to be done.
  frame_id_ = mobile ? pc.header.frame_id : robot_model_->getModelFrame();
  mobile_frame_ = mobile;
  constraint_weight_ = weightOf(pc.weight);
  return true;
}

// Gives callers such as IKConstraintSampler regions they can use without knowing whether the frame
// is mobile. The result is a copy, and for a mobile frame it holds only for the given state.
std::vector<ConstraintRegion> PositionConstraint::getRegionsInModelFrame(const moveit::core::RobotState& state) const
{
  if (!mobile_frame_)
    return regions_;
  std::vector<ConstraintRegion> out = regions_;
  const Eigen::Isometry3d& frame = state.getGlobalLinkTransform(frame_id_);
  for (auto& r : out)
    r.pose = frame * r.pose;
  return out;
}

// A point inside any one of the regions satisfies the constraint, so several regions act as a
// union.
ConstraintEvaluationResult PositionConstraint::decide(const moveit::core::RobotState& state, bool verbose) const
{
  if (!enabled())
    return ConstraintEvaluationResult(true, 0.0);
  // The constrained point is fixed to the link at offset_ and so turns with it; a pure rotation of
  // the link can move it out of the region.
  const Eigen::Vector3d p = state.getGlobalLinkTransform(link_model_) * offset_;
  if (!p.allFinite())
    return ConstraintEvaluationResult(false, std::numeric_limits<double>::infinity());
  // For fixed constraints the identity leaves the stored model-frame poses unchanged, so one loop
  // serves both cases.
  const Eigen::Isometry3d frame =
      mobile_frame_ ? state.getGlobalLinkTransform(frame_id_) : Eigen::Isometry3d::Identity();
  bool inside = false;
  double dist = std::numeric_limits<double>::infinity();
  for (const auto& r0 : regions_)
  {
    ConstraintRegion r = r0;
    r.pose = frame * r.pose;
    inside = inside || r.containsPoint(p);
    // The distance goes to the nearest region centre, not to its surface, so it is usually above
    // zero inside as well. A point 0.03 from the centre with weight 2 reports 0.06.
    dist = std::min(dist, (p - r.pose.translation()).norm());
  }
  if (verbose && !inside)
    RCUTILS_LOG_INFO_NAMED(LOGNAME, "Link '%s' at (%g, %g, %g) is outside its position constraint",
                           link_model_->getName().c_str(), p.x(), p.y(), p.z());
  return ConstraintEvaluationResult(inside, constraint_weight_ * dist);
}

// Regions are compared pairwise by index, so the same regions in another order count as different.
// The weight is not compared.
bool PositionConstraint::equal(const KinematicConstraint& other, double margin) const
{
  if (other.getType() != type_)
    return false;
  const auto& o = static_cast<const PositionConstraint&>(other);
  if (o.link_model_ != link_model_ || o.mobile_frame_ != mobile_frame_ || o.frame_id_ != frame_id_ ||
      (o.offset_ - offset_).norm() > margin || o.regions_.size() != regions_.size())
    return false;
  // isApprox is a relative test, so margin does not act as a plain length on poses. The floor of
  // 1e-12 lets poses that differ only by rounding match even when margin is 0.
  for (std::size_t i = 0; i < regions_.size(); ++i)
    if (o.regions_[i].type != regions_[i].type ||
        (o.regions_[i].dimensions - regions_[i].dimensions).norm() > margin ||
        !o.regions_[i].pose.isApprox(regions_[i].pose, std::max(margin, 1e-12)))
      return false;
  return true;
}

// Can be called before configure too, when the link shows as a question mark.
void PositionConstraint::print(std::ostream& out) const
{
  out << "Position constraint on '" << (link_model_ ? link_model_->getName() : std::string("?")) << "' with "
      << regions_.size() << " region(s) in '" << frame_id_ << "'" << std::endl;
}

// ------------------------------------------------------------------ orientation
OrientationConstraint::OrientationConstraint(const moveit::core::RobotModelConstPtr& model)
  : KinematicConstraint(model)
{
  type_ = ORIENTATION_CONSTRAINT;
}

// Resets the desired rotation to the identity and the tolerances to zero. The null link_model_ is
// the part that makes decide skip the constraint.
void OrientationConstraint::clear()
{
  link_model_ = nullptr;
  desired_rotation_ = Eigen::Matrix3d::Identity();
  frame_id_.clear();
  mobile_frame_ = false;
  parameterization_type_ = 0;
  absolute_x_axis_tolerance_ = absolute_y_axis_tolerance_ = absolute_z_axis_tolerance_ = 0.0;
}

bool OrientationConstraint::configure(const moveit_msgs::msg::OrientationConstraint& oc,
                                      const FrameResolverFn& resolver)
{
  // As in the other constraints, the old configuration is gone even if the new message is refused,
  // and link_model_ is set last to switch the constraint on.
  clear();
  if (!robot_model_->hasLinkModel(oc.link_name))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Orientation constraint on unknown link '%s'", oc.link_name.c_str());
    return false;
  }
  const auto& q = oc.orientation;
  if (!finite(q.x) || !finite(q.y) || !finite(q.z) || !finite(q.w) || !finite(oc.absolute_x_axis_tolerance) ||
      !finite(oc.absolute_y_axis_tolerance) || !finite(oc.absolute_z_axis_tolerance))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Orientation constraint on '%s': non-finite orientation or tolerance",
                            oc.link_name.c_str());
    return false;
  }
  // The parameterization decides what the three tolerances mean, so an unknown value is refused
  // instead of being read as one of the two.
  if (oc.parameterization != moveit_msgs::msg::OrientationConstraint::XYZ_EULER_ANGLES &&
      oc.parameterization != moveit_msgs::msg::OrientationConstraint::ROTATION_VECTOR)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Orientation constraint on '%s': unknown parameterization %d",
                            oc.link_name.c_str(), static_cast<int>(oc.parameterization));
    return false;
  }
  Eigen::Isometry3d frame_pose;
  bool mobile = false;
  if (!resolveFrame(robot_model_, oc.header.frame_id, resolver, frame_pose, mobile))
    return false;
  const Eigen::Matrix3d r = toQuaternion(q).toRotationMatrix();
  // Only the rotation of a fixed frame matters here, and it is applied on the left to express the
  // target in the model frame. For a mobile frame that step waits for
  // getDesiredRotationInModelFrame.
  desired_rotation_ = mobile ? r : Eigen::Matrix3d(frame_pose.linear() * r);
  frame_id_ = mobile ? oc.header.frame_id : robot_model_->getModelFrame();
  mobile_frame_ = mobile;
  parameterization_type_ = oc.parameterization;
  // MoveIt's convention: a zero tolerance is kept but warned about, since
  // nothing numerical ever meets it exactly.
  absolute_x_axis_tolerance_ = std::abs(oc.absolute_x_axis_tolerance);
  // Only the size of a tolerance counts: -0.1 and 0.1 both allow 0.1 in either direction.
  absolute_y_axis_tolerance_ = std::abs(oc.absolute_y_axis_tolerance);
  absolute_z_axis_tolerance_ = std::abs(oc.absolute_z_axis_tolerance);
  constraint_weight_ = weightOf(oc.weight);
  link_model_ = robot_model_->getLinkModel(oc.link_name);
  return true;
}

// Shared by decide and IKConstraintSampler, so that both place the target in the same way. For a
// mobile frame the result follows that link's rotation in the given state.
Eigen::Matrix3d OrientationConstraint::getDesiredRotationInModelFrame(const moveit::core::RobotState& state) const
{
  if (!mobile_frame_)
    return desired_rotation_;
  return state.getGlobalLinkTransform(frame_id_).linear() * desired_rotation_;
}

// Without a configured link the state passes at distance 0. A rotation with a non-finite entry
// fails at infinite distance before any angle is extracted from it.
ConstraintEvaluationResult OrientationConstraint::decide(const moveit::core::RobotState& state, bool verbose) const
{
  if (!link_model_)
    return ConstraintEvaluationResult(true, 0.0);
  const Eigen::Matrix3d current = state.getGlobalLinkTransform(link_model_).linear();
  if (!current.allFinite())
    return ConstraintEvaluationResult(false, std::numeric_limits<double>::infinity());
  // This is the rotation from the desired to the current orientation, seen in the desired frame.
  // The tolerances therefore refer to the axes of the target orientation, not to those of the
  // model. The transpose serves as the inverse of a rotation matrix.
  const Eigen::Matrix3d diff = getDesiredRotationInModelFrame(state).transpose() * current;
  Eigen::Vector3d angles;
  if (parameterization_type_ == moveit_msgs::msg::OrientationConstraint::ROTATION_VECTOR)
  {
    // Angle times axis gives the rotation vector, one component per tolerance. A turn of 0.2 about
    // x becomes (0.2, 0, 0).
    const Eigen::AngleAxisd aa(diff);
    angles = aa.angle() * aa.axis();
  }
  else
    angles = xyzEuler(diff);
  // Each axis is tested on its own, so slack on one axis cannot make up for excess on another.
  const bool ok = std::abs(angles.x()) <= absolute_x_axis_tolerance_ + EPS &&
                  std::abs(angles.y()) <= absolute_y_axis_tolerance_ + EPS &&
                  std::abs(angles.z()) <= absolute_z_axis_tolerance_ + EPS;
  if (verbose && !ok)
    RCUTILS_LOG_INFO_NAMED(LOGNAME, "Link '%s' orientation off by (%g, %g, %g)", link_model_->getName().c_str(),
                           angles.x(), angles.y(), angles.z());
  // The distance sums the three absolute angles. Deviations of 0.1, -0.2 and 0 with weight 1 give
  // 0.3, even if each is within tolerance.
  return ConstraintEvaluationResult(ok, constraint_weight_ * angles.cwiseAbs().sum());
}

// The parameterization must match as well, since equal tolerance numbers allow different rotations
// under the two readings. Rotations are compared entry by entry, so margin is not an angle here.
bool OrientationConstraint::equal(const KinematicConstraint& other, double margin) const
{
  if (other.getType() != type_)
    return false;
  const auto& o = static_cast<const OrientationConstraint&>(other);
  return o.link_model_ == link_model_ && o.frame_id_ == frame_id_ && o.mobile_frame_ == mobile_frame_ &&
         o.parameterization_type_ == parameterization_type_ &&
         (o.desired_rotation_ - desired_rotation_).cwiseAbs().maxCoeff() <= margin &&
         std::abs(o.absolute_x_axis_tolerance_ - absolute_x_axis_tolerance_) <= margin &&
         std::abs(o.absolute_y_axis_tolerance_ - absolute_y_axis_tolerance_) <= margin &&
         std::abs(o.absolute_z_axis_tolerance_ - absolute_z_axis_tolerance_) <= margin;
}

void OrientationConstraint::print(std::ostream& out) const
{
  out << "Orientation constraint on '" << (link_model_ ? link_model_->getName() : std::string("?"))
      << "' tolerances " << absolute_x_axis_tolerance_ << " " << absolute_y_axis_tolerance_ << " "
      << absolute_z_axis_tolerance_ << std::endl;
}

// ------------------------------------------------------------------ set
KinematicConstraintSet::KinematicConstraintSet(const moveit::core::RobotModelConstPtr& model) : robot_model_(model)
{
}

// The configured objects and the copies of their messages have to be emptied together, because the
// add methods fill them in step.
void KinematicConstraintSet::clear()
{
  kinematic_constraints_.clear();
  joint_constraints_.clear();
  position_constraints_.clear();
  orientation_constraints_.clear();
  all_constraints_ = moveit_msgs::msg::Constraints();
}

// Adds to what is already there. A constraint that cannot be configured is skipped and the rest
// are still added, so a false return means the set is incomplete, not empty.
bool KinematicConstraintSet::add(const std::vector<moveit_msgs::msg::JointConstraint>& jc)
{
  bool all = true;
  for (const auto& c : jc)
  {
    auto k = std::make_shared<JointConstraint>(robot_model_);
    if (!k->configure(c))
    {
      all = false;
      continue;
    }
    // The object and both message copies are stored only after configure succeeds, so the messages
    // describe exactly the constraints that decide evaluates.
    kinematic_constraints_.push_back(k);
    joint_constraints_.push_back(c);
    all_constraints_.joint_constraints.push_back(c);
  }
  return all;
}

// Follows the same skip-and-continue rule as for joints. The resolver is needed only while adding,
// to look up frames that are neither the model frame nor a robot link.
bool KinematicConstraintSet::add(const std::vector<moveit_msgs::msg::PositionConstraint>& pc,
                                 const FrameResolverFn& resolver)
{
  bool all = true;
  for (const auto& c : pc)
  {
    auto k = std::make_shared<PositionConstraint>(robot_model_);
    if (!k->configure(c, resolver))
    {
      all = false;
      continue;
    }
    kinematic_constraints_.push_back(k);
    position_constraints_.push_back(c);
    all_constraints_.position_constraints.push_back(c);
  }
  return all;
}

// Repeats the scheme for orientations. A refused message is left out of all three containers,
// which keeps them consistent.
bool KinematicConstraintSet::add(const std::vector<moveit_msgs::msg::OrientationConstraint>& oc,
                                 const FrameResolverFn& resolver)
{
  bool all = true;
  for (const auto& c : oc)
  {
    auto k = std::make_shared<OrientationConstraint>(robot_model_);
    if (!k->configure(c, resolver))
    {
      all = false;
      continue;
    }
    kinematic_constraints_.push_back(k);
    orientation_constraints_.push_back(c);
    all_constraints_.orientation_constraints.push_back(c);
  }
  return all;
}

// Adds joint, then position, then orientation constraints. This order also fixes the order of the
// per-constraint results that decide returns.
bool KinematicConstraintSet::add(const moveit_msgs::msg::Constraints& c, const FrameResolverFn& resolver)
{
  bool ok = add(c.joint_constraints);
  // The add call stands to the left of && so that it runs even after an earlier failure. With ok
  // first, short-circuiting would skip the remaining constraints.
  ok = add(c.position_constraints, resolver) && ok;
  ok = add(c.orientation_constraints, resolver) && ok;
  // Reported after the other kinds have been added, so the set still enforces those although the
  // call returns false.
  if (!c.visibility_constraints.empty())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Visibility constraints are not supported");
    ok = false;
  }
  return ok;
}

// The set is satisfied only if all its members are, and its distance is the sum of theirs. An
// empty set is satisfied at distance 0.
ConstraintEvaluationResult KinematicConstraintSet::decide(const moveit::core::RobotState& state, bool verbose) const
{
  ConstraintEvaluationResult res(true, 0.0);
  for (const auto& k : kinematic_constraints_)
  {
    // The loop does not stop at the first violation, because the distance needs every term and
    // verbose should report each failure. One infinite distance makes the total infinite.
    const ConstraintEvaluationResult r = k->decide(state, verbose);
    res.satisfied = res.satisfied && r.satisfied;
    res.distance += r.distance;
  }
  return res;
}

// Gives the same verdict and also fills results with one entry per constraint, in the order they
// were added. Old entries are cleared first, so a vector can be reused between calls.
ConstraintEvaluationResult KinematicConstraintSet::decide(const moveit::core::RobotState& state,
                                                          std::vector<ConstraintEvaluationResult>& results,
                                                          bool verbose) const
{
  results.clear();
  ConstraintEvaluationResult res(true, 0.0);
  for (const auto& k : kinematic_constraints_)
  {
    results.push_back(k->decide(state, verbose));
    res.satisfied = res.satisfied && results.back().satisfied;
    res.distance += results.back().distance;
  }
  return res;
}

// Looks for a partner in the other set for each constraint here, whatever the order. Sets of
// different size are told apart before any constraint is compared.
bool KinematicConstraintSet::equal(const KinematicConstraintSet& other, double margin) const
{
  if (other.kinematic_constraints_.size() != kinematic_constraints_.size())
    return false;
  for (const auto& a : kinematic_constraints_)
  {
    bool found = false;
    // Constraints of different kinds can meet in this loop; each equal method tests the type first
    // and returns false for them.
    for (const auto& b : other.kinematic_constraints_)
      if (a->equal(*b, margin))
      {
        found = true;
        break;
      }
    if (!found)
      return false;
  }
  return true;
}

void KinematicConstraintSet::print(std::ostream& out) const
{
  out << kinematic_constraints_.size() << " kinematic constraints" << std::endl;
  for (const auto& k : kinematic_constraints_)
    k->print(out);
}
}  // namespace kinematic_constraints
