/*
 * Holds one configuration of a robot as a flat vector of joint variables and derives link,
 * collision body, joint and attached body poses from it. Position setters write the vector,
 * recompute mimic joints and mark the cached transforms dirty; the next update or non-const pose
 * getter rebuilds them in the order links, attached bodies, collision bodies. Const getters cannot
 * rebuild, so they throw on stale transforms and need an earlier update(). On top of this sit the
 * Jacobian, inverse kinematics, sampling, bounds, interpolation and the map of attached bodies,
 * which this class owns.
 */
#include "moveit/robot_state/robot_state.h"

#include <cmath>
#include <ostream>

#include <rcutils/logging_macros.h>

#include "../utils/pose_msg.h"

namespace moveit
{
namespace core
{
namespace
{
const char* const LOGNAME = "moveit_robot_state.robot_state";

// Returns a reference to a static, so getFrameTransform can hand out the model frame's transform
// by reference without it dangling.
const Eigen::Isometry3d& identity()
{
  static const Eigen::Isometry3d I = Eigen::Isometry3d::Identity();
  return I;
}

// A matrix passes when its columns are orthonormal to within 1e-6 and it does not mirror. A
// uniform scale of 1.001 gives 1.002001 on the diagonal of r^T r and fails; diag(1, 1, -1) passes
// the first test but has determinant -1 and fails the second. The caller tests for finite values
// beforehand.
bool isRotation(const Eigen::Matrix3d& r)
{
  return ((r.transpose() * r) - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-6 && r.determinant() > 0.0;
}

// Velocities, accelerations and efforts are allocated, zero-filled, on first use.
void ensureAllocated(std::vector<double>& values, bool& allocated, std::size_t size)
{
  // Once the flag is set the existing values stay, so calling this before each write is cheap and
  // does not wipe earlier data.
  if (!allocated)
  {
    values.assign(size, 0.0);
    allocated = true;
  }
}

// Group values (in the group's variable order) into the state's full variable vector.
void scatterGroupValues(const JointModelGroup* group, const double* values, std::vector<double>& state_values)
{
  // The i-th group value belongs to state variable il[i]. With il = {4, 2}, values {0.1, 0.2} end
  // up as state_values[4] = 0.1 and state_values[2] = 0.2. Mimic joints and dirty flags are left
  // to the caller.
  const std::vector<int>& il = group->getVariableIndexList();
  for (std::size_t i = 0; i < il.size(); ++i)
    state_values[il[i]] = values[i];
}

// Inverse of scatterGroupValues, using the same index list; values must have room for one entry
// per group variable.
void gatherGroupValues(const JointModelGroup* group, const std::vector<double>& state_values, double* values)
{
  const std::vector<int>& il = group->getVariableIndexList();
  for (std::size_t i = 0; i < il.size(); ++i)
    values[i] = state_values[il[i]];
}

// The group's values of a quantity that may not be allocated yet (then all zero).
void copyGroupValues(const JointModelGroup* group, const std::vector<double>& state_values, bool allocated,
                     std::vector<double>& values)
{
  // The zero fill also sizes the output, so a const getter can answer for an unallocated quantity
  // without allocating it in the state.
  values.assign(group->getVariableIndexList().size(), 0.0);
  if (allocated)
    gatherGroupValues(group, state_values, values.data());
}

// The Map only views v's memory; returning a VectorXd by value copies the data, so the result
// outlives v.
Eigen::VectorXd toEigen(const std::vector<double>& v)
{
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// MoveIt reads past a short vector; a short vector is a caller's error here.
void requireGroupPositions(const JointModelGroup* group, std::size_t count)
{
  // Only too few values are an error. Extra ones pass, and scatterGroupValues ignores them because
  // it stops at the group's index list.
  if (count < group->getVariableCount())
    throw Exception("setJointGroupPositions: group '" + group->getName() + "' has " +
                    std::to_string(group->getVariableCount()) + " variables, got " + std::to_string(count) +
                    " values");
}

// The needed count is a parameter because callers differ: setters for all group variables pass the
// full count, while the active-only setter passes the smaller active count.
void requireValues(const char* function, const JointModelGroup* group, std::size_t count, std::size_t needed)
{
  if (count < needed)
    throw Exception(std::string(function) + ": too few values for group '" + group->getName() + "'");
}
}  // namespace

// Sizes each cache once from the model; the update methods later write into these slots by index
// and never resize them. Both dirty flags start true because the identity transforms filled in
// here are placeholders, not computed poses.
RobotState::RobotState(const RobotModelConstPtr& robot_model)
  : robot_model_(robot_model)
  , has_velocity_(false)
  , has_acceleration_(false)
  , has_effort_(false)
  , dirty_link_transforms_(true)
  , dirty_collision_body_transforms_(true)
{
  // The check has to come before the model is dereferenced for its counts.
  if (!robot_model_)
    throw Exception("RobotState needs a robot model");
  position_.assign(robot_model_->getVariableCount(), 0.0);
  variable_joint_transforms_.assign(robot_model_->getJointModelCount(), Eigen::Isometry3d::Identity());
  global_link_transforms_.assign(robot_model_->getLinkModelCount(), Eigen::Isometry3d::Identity());
  // One slot per collision shape over the whole robot, not per link; a link finds its own slots
  // through its first collision body index.
  global_collision_body_transforms_.assign(robot_model_->getLinkGeometryCount(), Eigen::Isometry3d::Identity());
  // MoveIt leaves a new state's values unset; start from the model's defaults instead.
  setToDefaultValues();
}

RobotState::~RobotState() = default;

// Delegates to the assignment operator, so both kinds of copy follow the same rules. The attached
// body map starts empty and the bodies are cloned into it.
RobotState::RobotState(const RobotState& other) : has_velocity_(false), has_acceleration_(false), has_effort_(false)
{
  *this = other;
}

RobotState& RobotState::operator=(const RobotState& other)
{
  // Without this test a self-assignment would clear the attached body map below and then copy from
  // the map it had just emptied.
  if (this == &other)
    return *this;
  robot_model_ = other.robot_model_;
  position_ = other.position_;
  velocity_ = other.velocity_;
  acceleration_ = other.acceleration_;
  effort_ = other.effort_;
  has_velocity_ = other.has_velocity_;
  has_acceleration_ = other.has_acceleration_;
  has_effort_ = other.has_effort_;
  // The dirty flags travel together with the cached transforms, so a copy of an up-to-date state
  // is up to date as well and a copy of a stale one stays stale.
  dirty_link_transforms_ = other.dirty_link_transforms_;
  dirty_collision_body_transforms_ = other.dirty_collision_body_transforms_;
  variable_joint_transforms_ = other.variable_joint_transforms_;
  global_link_transforms_ = other.global_link_transforms_;
  global_collision_body_transforms_ = other.global_collision_body_transforms_;
  // Bodies are cloned rather than shared, so each state owns its own and moving one state leaves
  // the other's body poses alone. Pointers obtained earlier from this state's getAttachedBody are
  // invalid after this.
  attached_body_map_.clear();
  for (const auto& [id, body] : other.attached_body_map_)
    attached_body_map_[id] = std::make_unique<AttachedBody>(*body);
  // the random generator is not copied: copies must not replay the same samples
  return *this;
}

// Turns a failed group lookup into an exception, so callers may use the returned pointer without a
// null test.
const JointModelGroup* RobotState::groupOrThrow(const std::string& group) const
{
  const JointModelGroup* jmg = robot_model_->getJointModelGroup(group);
  if (!jmg)
    throw Exception("No group '" + group + "' in model '" + robot_model_->getName() + "'");
  return jmg;
}

// ----------------------------------------------------------------------------- values

void RobotState::setVariablePositions(const double* position)
{
  // Precondition: position points to at least as many doubles as the model has variables, since a
  // raw pointer carries no length to check. The vector overload does check before coming here.
  std::copy(position, position + position_.size(), position_.begin());
  // Runs after the copy because mimic joints are derived from their leaders' new values.
  robot_model_->updateMimicJoints(position_.data());
  markDirty();
}

void RobotState::setVariablePositions(const std::vector<double>& position)
{
  if (position.size() < position_.size())
    throw Exception("setVariablePositions: " + std::to_string(position.size()) + " values for " +
                    std::to_string(position_.size()) + " variables");
  setVariablePositions(position.data());
}

void RobotState::setVariablePositions(const std::map<std::string, double>& variable_map)
{
  // Variables not named in the map keep their values. Mimic joints are refreshed once after the
  // loop, so the map's order does not matter even when leaders are among the entries.
  for (const auto& [name, value] : variable_map)
    position_[robot_model_->getVariableIndex(name)] = value;
  robot_model_->updateMimicJoints(position_.data());
  markDirty();
}

void RobotState::setVariablePositions(const std::vector<std::string>& variable_names,
                                      const std::vector<double>& variable_position)
{
  // The sizes are compared before the first write, so a mismatch leaves the state unchanged. If a
  // name occurs twice, the later value wins.
  if (variable_names.size() != variable_position.size())
    throw Exception("setVariablePositions: " + std::to_string(variable_names.size()) + " names but " +
                    std::to_string(variable_position.size()) + " values");
  for (std::size_t i = 0; i < variable_names.size(); ++i)
    position_[robot_model_->getVariableIndex(variable_names[i])] = variable_position[i];
  robot_model_->updateMimicJoints(position_.data());
  markDirty();
}

void RobotState::setVariablePosition(int index, double value)
{
  // at() throws on an index out of range before anything is changed, and before the index is used
  // for the joint lookup.
  position_.at(index) = value;
  const JointModel* j = robot_model_->getJointOfVariable(index);
  // Followers are updated directly instead of over the whole model. With factor 2 and offset 0.1,
  // setting the leader to 0.5 puts the follower at 2 * 0.5 + 0.1 = 1.1.
  for (const JointModel* m : j->getMimicRequests())
    position_[m->getFirstVariableIndex()] = m->getMimicFactor() * value + m->getMimicOffset();
  markDirty();
}

// The vector gets the same length as position_, so one variable index works for positions,
// velocities, accelerations and efforts.
void RobotState::ensureVelocities()
{
  ensureAllocated(velocity_, has_velocity_, position_.size());
}

void RobotState::ensureAccelerations()
{
  ensureAllocated(acceleration_, has_acceleration_, position_.size());
}

void RobotState::ensureEffort()
{
  ensureAllocated(effort_, has_effort_, position_.size());
}

// Asking for the pointer is enough to allocate the vector and set has_velocity_. The pointer must
// not be kept across dropDynamics() or an assignment to this state, which may clear or reallocate
// the storage.
double* RobotState::getVariableVelocities()
{
  ensureVelocities();
  return velocity_.data();
}

void RobotState::zeroVelocities()
{
  ensureVelocities();
  std::fill(velocity_.begin(), velocity_.end(), 0.0);
}

// Does not mark the state dirty, because the transforms depend on positions alone. The input must
// hold one value per model variable; its length cannot be checked here.
void RobotState::setVariableVelocities(const double* velocity)
{
  ensureVelocities();
  std::copy(velocity, velocity + velocity_.size(), velocity_.begin());
}

void RobotState::setVariableVelocity(int index, double value)
{
  // Allocation comes first; on an empty vector at() would throw even for a valid index.
  ensureVelocities();
  velocity_.at(index) = value;
}

double* RobotState::getVariableAccelerations()
{
  ensureAccelerations();
  return acceleration_.data();
}

void RobotState::zeroAccelerations()
{
  ensureAccelerations();
  std::fill(acceleration_.begin(), acceleration_.end(), 0.0);
}

// Like the velocity setter, this reads one double per model variable from the pointer and leaves
// the cached transforms valid.
void RobotState::setVariableAccelerations(const double* acceleration)
{
  ensureAccelerations();
  std::copy(acceleration, acceleration + acceleration_.size(), acceleration_.begin());
}

void RobotState::setVariableAcceleration(int index, double value)
{
  ensureAccelerations();
  acceleration_.at(index) = value;
}

double* RobotState::getVariableEffort()
{
  ensureEffort();
  return effort_.data();
}

void RobotState::zeroEffort()
{
  ensureEffort();
  std::fill(effort_.begin(), effort_.end(), 0.0);
}

// Needs one value per model variable, in the model's variable order; the copy length is taken from
// the state's own vector after allocation.
void RobotState::setVariableEffort(const double* effort)
{
  ensureEffort();
  std::copy(effort, effort + effort_.size(), effort_.begin());
}

void RobotState::setVariableEffort(int index, double value)
{
  ensureEffort();
  effort_.at(index) = value;
}

// Flags and vectors are reset together. If a flag stayed true over a cleared vector,
// ensureAllocated would skip the allocation and the next indexed write would run out of bounds.
void RobotState::dropDynamics()
{
  has_velocity_ = has_acceleration_ = has_effort_ = false;
  velocity_.clear();
  acceleration_.clear();
  effort_.clear();
}

void RobotState::setJointPositions(const JointModel* joint, const double* position)
{
  if (!joint)
    throw Exception("setJointPositions: no such joint");
  std::copy(position, position + joint->getVariableCount(), position_.begin() + joint->getFirstVariableIndex());
  // Mimicking uses the joint's first variable only, so position[0] is the leader's value here. The
  // followers are written even when the caller knows nothing of them.
  for (const JointModel* m : joint->getMimicRequests())
    position_[m->getFirstVariableIndex()] = m->getMimicFactor() * position[0] + m->getMimicOffset();
  markDirty();
}

void RobotState::setJointPositions(const JointModel* joint, const Eigen::Isometry3d& transform)
{
  if (!joint)
    throw Exception("setJointPositions: no such joint");
  // Works backwards from a joint transform to variable values, then goes through the pointer
  // overload so that mimic joints and dirty flags are handled in one place.
  std::vector<double> v(joint->getVariableCount());
  joint->computeVariablePositions(transform, v.data());
  setJointPositions(joint, v.data());
}

// Recomputes the followers of the group's active joints from position_, so leaders must already be
// written. Followers are not tested for membership, so a joint outside the group changes too if it
// mimics one inside. Callers mark the state dirty themselves.
void RobotState::updateMimic(const JointModelGroup* group)
{
  for (const JointModel* j : group->getActiveJointModels())
    for (const JointModel* m : j->getMimicRequests())
      position_[m->getFirstVariableIndex()] =
          m->getMimicFactor() * position_[j->getFirstVariableIndex()] + m->getMimicOffset();
}

void RobotState::setJointGroupPositions(const JointModelGroup* group, const double* values)
{
  scatterGroupValues(group, values, position_);
  // Must follow the scatter: the values array may contain entries for mimic joints, and those are
  // overwritten here by the value computed from the leader.
  updateMimic(group);
  markDirty();
}

void RobotState::setJointGroupPositions(const JointModelGroup* group, const std::vector<double>& values)
{
  if (!group)
    throw Exception("setJointGroupPositions: no group");
  // The length is lost once only the pointer is passed on, so this is the last place where a short
  // vector can be caught.
  requireGroupPositions(group, values.size());
  setJointGroupPositions(group, values.data());
}

void RobotState::setJointGroupPositions(const JointModelGroup* group, const Eigen::VectorXd& values)
{
  requireGroupPositions(group, static_cast<std::size_t>(values.size()));
  setJointGroupPositions(group, values.data());
}

// Takes values for active joints only, packed without gaps in the order of getActiveJointModels().
// Here k runs through the input while each joint's first variable index gives the destination, so
// two one-variable joints at state indices 5 and 2 receive values[0] and values[1].
void RobotState::setJointGroupActivePositions(const JointModelGroup* group, const std::vector<double>& values)
{
  requireValues("setJointGroupActivePositions", group, values.size(), group->getActiveVariableCount());
  std::size_t k = 0;
  for (const JointModel* j : group->getActiveJointModels())
    for (std::size_t i = 0; i < j->getVariableCount(); ++i)
      position_[j->getFirstVariableIndex() + i] = values[k++];
  updateMimic(group);
  markDirty();
}

void RobotState::copyJointGroupPositions(const JointModelGroup* group, std::vector<double>& values) const
{
  // The resize must precede the pointer overload, which writes getVariableCount() doubles without
  // checking.
  values.resize(group->getVariableCount());
  copyJointGroupPositions(group, values.data());
}

void RobotState::copyJointGroupPositions(const JointModelGroup* group, double* values) const
{
  gatherGroupValues(group, position_, values);
}

void RobotState::copyJointGroupPositions(const JointModelGroup* group, Eigen::VectorXd& values) const
{
  values.resize(group->getVariableCount());
  copyJointGroupPositions(group, values.data());
}

// The count covers all group variables, mimic joints included, and their velocities are stored as
// given: unlike positions, they are not derived from the leader.
void RobotState::setJointGroupVelocities(const JointModelGroup* group, const std::vector<double>& values)
{
  requireValues("setJointGroupVelocities", group, values.size(), group->getVariableCount());
  setJointGroupVelocities(group, values.data());
}

void RobotState::setJointGroupVelocities(const JointModelGroup* group, const double* values)
{
  ensureVelocities();
  scatterGroupValues(group, values, velocity_);
}

void RobotState::copyJointGroupVelocities(const JointModelGroup* group, std::vector<double>& values) const
{
  copyGroupValues(group, velocity_, has_velocity_, values);
}

// Goes through a std::vector so that the rule for unallocated velocities, a vector of zeros of
// group size, is kept in copyGroupValues alone.
void RobotState::copyJointGroupVelocities(const JointModelGroup* group, Eigen::VectorXd& values) const
{
  std::vector<double> v;
  copyJointGroupVelocities(group, v);
  values = toEigen(v);
}

void RobotState::setJointGroupAccelerations(const JointModelGroup* group, const std::vector<double>& values)
{
  requireValues("setJointGroupAccelerations", group, values.size(), group->getVariableCount());
  setJointGroupAccelerations(group, values.data());
}

// Allocating first gives the variables outside the group a defined acceleration of zero; only the
// group's entries are then overwritten.
void RobotState::setJointGroupAccelerations(const JointModelGroup* group, const double* values)
{
  ensureAccelerations();
  scatterGroupValues(group, values, acceleration_);
}

void RobotState::copyJointGroupAccelerations(const JointModelGroup* group, std::vector<double>& values) const
{
  copyGroupValues(group, acceleration_, has_acceleration_, values);
}

void RobotState::copyJointGroupAccelerations(const JointModelGroup* group, Eigen::VectorXd& values) const
{
  std::vector<double> v;
  copyJointGroupAccelerations(group, v);
  values = toEigen(v);
}

// ----------------------------------------------------------------------------- forward kinematics

void RobotState::update(bool force)
{
  if (force)
    markDirty();
  updateCollisionBodyTransforms();
}

// Recomputes link poses, joint transforms and attached body poses from position_, or returns at
// once when nothing changed. Collision body poses are only flagged here, so callers interested in
// links alone do not pay for them.
void RobotState::updateLinkTransforms()
{
  if (!dirty_link_transforms_)
    return;
  // Links come parent-first, so one pass suffices.
  for (const LinkModel* link : robot_model_->getLinkModels())
  {
    const JointModel* joint = link->getParentJointModel();
    Eigen::Isometry3d& jt = variable_joint_transforms_[joint->getJointIndex()];
    // A joint without variables may report a negative first index; max keeps the pointer from
    // being formed before the start of the array. Such a joint has no variable to read there.
    joint->computeTransform(position_.data() + std::max(joint->getFirstVariableIndex(), 0), jt);
    const LinkModel* parent = link->getParentLinkModel();
    Eigen::Isometry3d& g = global_link_transforms_[link->getLinkIndex()];
    // The general formula is parent pose * joint origin * joint motion, and the branches drop
    // factors known to be identity. For a parent at x = 1, an origin offset of 0.5 and a prismatic
    // joint along x at 0.2, the link lands at x = 1.7. A root link has no parent pose to multiply
    // by.
    if (!parent)
      g = link->jointOriginTransformIsIdentity() ? jt : link->getJointOriginTransform() * jt;
    else if (joint->getType() == JointModel::FIXED)
      g = global_link_transforms_[parent->getLinkIndex()] * link->getJointOriginTransform();
    else if (link->jointOriginTransformIsIdentity())
      g = global_link_transforms_[parent->getLinkIndex()] * jt;
    else
      g = global_link_transforms_[parent->getLinkIndex()] * link->getJointOriginTransform() * jt;
  }
  dirty_link_transforms_ = false;
  // New link poses make the collision poses wrong, so they are marked stale whenever links are
  // recomputed, also when updateLinkTransforms() is called on its own.
  dirty_collision_body_transforms_ = true;
  // Has to come after the loop over links, since each body's pose is built on the fresh pose of
  // the link it is attached to.
  for (auto& [id, body] : attached_body_map_)
    body->computeTransform(global_link_transforms_[body->getAttachedLink()->getLinkIndex()]);
}

void RobotState::updateCollisionBodyTransforms()
{
  // Runs before the flag is tested, because recomputing the links is what may raise that flag.
  updateLinkTransforms();
  if (!dirty_collision_body_transforms_)
    return;
  for (const LinkModel* link : robot_model_->getLinkModelsWithCollisionGeometry())
  {
    const auto& origins = link->getCollisionOriginTransforms();
    const Eigen::Isometry3d& g = global_link_transforms_[link->getLinkIndex()];
    // The link's shapes occupy consecutive slots of the shared array. With a first index of 3 and
    // two origins, slots 3 and 4 are written.
    for (std::size_t i = 0; i < origins.size(); ++i)
      global_collision_body_transforms_[link->getFirstCollisionBodyTransformIndex() + i] = g * origins[i];
  }
  dirty_collision_body_transforms_ = false;
}

// Guard for const methods, which cannot refresh the caches. Throwing here keeps them from
// returning poses that belong to earlier joint values.
void RobotState::checkFresh() const
{
  if (dirty_link_transforms_)
    throw Exception("RobotState: link transforms are out of date; call update() first");
}

// Resolves a name for the string overloads, which pass the result on to the LinkModel overloads.
// An unknown name is logged with link and model, then thrown, so the result is never null.
const LinkModel* RobotState::linkOrThrow(const std::string& link_name) const
{
  bool found = false;
  const LinkModel* link = robot_model_->getLinkModel(link_name, &found);
  if (!link)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' not found in model '%s'", link_name.c_str(),
                            robot_model_->getName().c_str());
    throw Exception("Invalid link");
  }
  return link;
}

const Eigen::Isometry3d& RobotState::getGlobalLinkTransform(const std::string& link_name)
{
  return getGlobalLinkTransform(linkOrThrow(link_name));
}

// Refreshes the links first if needed. The returned reference points into the cache, so its
// contents change when the state is next updated; copy it to keep a pose across a position change.
const Eigen::Isometry3d& RobotState::getGlobalLinkTransform(const LinkModel* link)
{
  if (!link)
    throw Exception("Invalid link");
  updateLinkTransforms();
  return global_link_transforms_[link->getLinkIndex()];
}

const Eigen::Isometry3d& RobotState::getGlobalLinkTransform(const std::string& link_name) const
{
  return getGlobalLinkTransform(linkOrThrow(link_name));
}

// Does the same lookup as the non-const overload, but throws when the links are stale instead of
// recomputing them.
const Eigen::Isometry3d& RobotState::getGlobalLinkTransform(const LinkModel* link) const
{
  if (!link)
    throw Exception("Invalid link");
  checkFresh();
  return global_link_transforms_[link->getLinkIndex()];
}

const Eigen::Isometry3d& RobotState::getCollisionBodyTransform(const std::string& link_name, std::size_t index)
{
  return getCollisionBodyTransform(linkOrThrow(link_name), index);
}

const Eigen::Isometry3d& RobotState::getCollisionBodyTransform(const LinkModel* link, std::size_t index)
{
  updateCollisionBodyTransforms();
  // The cast selects the const overload, which holds the null and range checks; without it this
  // method would call itself without end.
  return static_cast<const RobotState*>(this)->getCollisionBodyTransform(link, index);
}

const Eigen::Isometry3d& RobotState::getCollisionBodyTransform(const LinkModel* link, std::size_t index) const
{
  if (!link)
    throw Exception("Invalid link");
  // Both flags count. After a position change and updateLinkTransforms() alone, the links are
  // current while the collision poses still belong to the old positions.
  if (dirty_collision_body_transforms_ || dirty_link_transforms_)
    throw Exception("RobotState: collision body transforms are out of date; call update() first");
  // Without the range test an index too large for this link would return a slot of the next link
  // in the shared array.
  if (index >= link->getShapes().size())
    throw Exception("Link '" + link->getName() + "' has no collision body " + std::to_string(index));
  return global_collision_body_transforms_[link->getFirstCollisionBodyTransformIndex() + index];
}

// Joint transforms are filled in during the pass over the links, so refreshing the links is what
// makes this entry current. It is the joint's own motion, without the fixed joint origin.
const Eigen::Isometry3d& RobotState::getJointTransform(const JointModel* joint)
{
  updateLinkTransforms();
  return variable_joint_transforms_[joint->getJointIndex()];
}

const Eigen::Isometry3d& RobotState::getJointTransform(const JointModel* joint) const
{
  checkFresh();
  return variable_joint_transforms_[joint->getJointIndex()];
}

const Eigen::Isometry3d& RobotState::getFrameTransform(const std::string& frame_id, bool* frame_found)
{
  updateLinkTransforms();
  return static_cast<const RobotState*>(this)->getFrameTransform(frame_id, frame_found);
}

// Resolves a name in the order model frame, link, attached body, subframe, so a link hides a body
// of the same name. One leading slash is dropped: "/base" and "base" are the same. Stale
// transforms throw even when frame_found is given; that pointer only covers unknown names.
const Eigen::Isometry3d& RobotState::getFrameTransform(const std::string& frame_id, bool* frame_found) const
{
  const std::string id = !frame_id.empty() && frame_id[0] == '/' ? frame_id.substr(1) : frame_id;
  if (frame_found)
    *frame_found = true;
  // The model frame is the identity by definition, so this answer needs no fresh transforms.
  if (id == robot_model_->getModelFrame())
    return identity();
  bool has_link = false;
  if (const LinkModel* link = robot_model_->getLinkModel(id, &has_link))
  {
    checkFresh();
    return global_link_transforms_[link->getLinkIndex()];
  }
  auto body = attached_body_map_.find(id);
  if (body != attached_body_map_.end())
  {
    checkFresh();
    return body->second->getGlobalPose();
  }
  // "body/subframe"
  for (const auto& [name, b] : attached_body_map_)
  {
    bool found = false;
    const Eigen::Isometry3d& t = b->getGlobalSubframeTransform(id, &found);
    // The prefix must be the body's full name plus the slash. For body "box", "box/corner"
    // matches, while "box2/corner" does not, since its first four characters are "box2" and not
    // "box/".
    if (found && id.compare(0, name.size() + 1, name + "/") == 0)
    {
      checkFresh();
      return t;
    }
  }
  // The caller chooses the error style: with a pointer, an unknown frame gives false and the
  // identity, so the flag must be read before the transform is used; without one, it throws.
  if (frame_found)
  {
    *frame_found = false;
    return identity();
  }
  throw Exception("Unable to transform from frame '" + frame_id + "' to frame '" + robot_model_->getModelFrame() +
                  "'");
}

// Accepts the same kinds of names as getFrameTransform but computes no pose, so it also works
// while the transforms are stale.
bool RobotState::knowsFrameTransform(const std::string& frame_id) const
{
  const std::string id = !frame_id.empty() && frame_id[0] == '/' ? frame_id.substr(1) : frame_id;
  if (id == robot_model_->getModelFrame() || robot_model_->hasLinkModel(id) || attached_body_map_.count(id))
    return true;
  for (const auto& [name, b] : attached_body_map_)
    if (id.compare(0, name.size() + 1, name + "/") == 0 && b->hasSubframeTransform(id))
      return true;
  return false;
}

// ----------------------------------------------------------------------------- Jacobian

bool RobotState::getJacobian(const JointModelGroup* group, const LinkModel* link,
                             const Eigen::Vector3d& reference_point_position, Eigen::MatrixXd& jacobian,
                             bool use_quaternion_representation)
{
  updateLinkTransforms();
  return computeJacobian(group, link, reference_point_position, jacobian, use_quaternion_representation);
}

// The const overload requires an earlier update(), as the Jacobian is built from the cached link
// poses; the non-const one refreshes them itself.
bool RobotState::getJacobian(const JointModelGroup* group, const LinkModel* link,
                             const Eigen::Vector3d& reference_point_position, Eigen::MatrixXd& jacobian,
                             bool use_quaternion_representation) const
{
  checkFresh();
  return computeJacobian(group, link, reference_point_position, jacobian, use_quaternion_representation);
}

// Convenience form for the last link in the group's link list, with the reference point given in
// that link's frame. A refusal that the bool overloads report as false becomes an exception here.
Eigen::MatrixXd RobotState::getJacobian(const JointModelGroup* group, const Eigen::Vector3d& reference_point_position)
{
  Eigen::MatrixXd result;
  if (!group || group->getLinkModels().empty() ||
      !getJacobian(group, group->getLinkModels().back(), reference_point_position, result, false))
    throw Exception("Unable to compute the Jacobian of group '" + (group ? group->getName() : std::string("?")) + "'");
  return result;
}

// Builds the geometric Jacobian of a point fixed to link, expressed in the frame of the link above
// the group's first joint. Rows 0 to 2 are linear velocity, the rest angular; each column is one
// group variable. The arguments are checked before jacobian is resized, so those refusals leave
// the caller's matrix untouched.
bool RobotState::computeJacobian(const JointModelGroup* group, const LinkModel* link,
                                 const Eigen::Vector3d& reference_point, Eigen::MatrixXd& jacobian,
                                 bool use_quaternion_representation) const
{
  if (!group || !link)
    return false;
  if (!group->isSingleDOFJoints())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The Jacobian needs a group of one-DOF joints; '%s' is not",
                            group->getName().c_str());
    return false;
  }
  if (!group->isLinkUpdated(link->getName()))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' does not move with group '%s'", link->getName().c_str(),
                            group->getName().c_str());
    return false;
  }
  if (!reference_point.allFinite())
    return false;
  // One NaN or infinite joint value would spread through the poses into many entries, so it is
  // refused up front.
  for (int idx : group->getVariableIndexList())
    if (!std::isfinite(position_[idx]))
      return false;

  // If the group starts at the robot's root joint there is no link above it, and the model frame
  // serves as the reference.
  const LinkModel* root_link = group->getJointModels().front()->getParentLinkModel();
  const Eigen::Isometry3d reference_transform =
      root_link ? global_link_transforms_[root_link->getLinkIndex()].inverse() : Eigen::Isometry3d::Identity();
  const Eigen::Isometry3d link_transform = reference_transform * global_link_transforms_[link->getLinkIndex()];
  const Eigen::Vector3d point = link_transform * reference_point;

  const int columns = static_cast<int>(group->getVariableCount());
  jacobian.setZero(use_quaternion_representation ? 7 : 6, columns);

  // Walks from the link up to the root, because only joints on that path move the link. Columns of
  // group joints off the path, such as a second branch, keep the zeros set above.
  for (const LinkModel* l = link; l; l = l->getParentLinkModel())
  {
    const JointModel* joint = l->getParentJointModel();
    if (!group->hasJointModel(joint->getName()) || joint->getVariableCount() == 0)
      continue;
    // A mimic joint has no freedom of its own, so its motion is credited to its leader's column,
    // scaled by the mimic factor. The offset is constant and drops out of the derivative.
    const JointModel* leader = joint->getMimic() ? joint->getMimic() : joint;
    const double factor = joint->getMimic() ? joint->getMimicFactor() : 1.0;
    // If the leader is outside the group, no variable of the group drives this joint, so there is
    // no column to add to.
    if (!group->hasJointModel(leader->getName()))
      continue;
    const int column = group->getVariableGroupIndex(leader->getName());
    const Eigen::Isometry3d child = reference_transform * global_link_transforms_[l->getLinkIndex()];
    if (joint->getType() == JointModel::REVOLUTE)
    {
      // The child link's frame can be used although it already includes the joint's motion, since
      // turning about an axis leaves that axis in place. For axis z and a point 1 m along x from
      // the joint, the linear part is z cross x = (0, 1, 0) and the angular part (0, 0, 1).
      const Eigen::Vector3d axis = child.linear() * static_cast<const RevoluteJointModel*>(joint)->getAxis();
      // Adding instead of assigning matters when a leader and its mimic are both on the path:
      // their contributions share one column.
      jacobian.block<3, 1>(0, column) += factor * axis.cross(point - child.translation());
      jacobian.block<3, 1>(3, column) += factor * axis;
    }
    else if (joint->getType() == JointModel::PRISMATIC)
    {
      // Sliding moves every point of the link alike, so the point's position plays no part and the
      // angular rows get nothing.
      const Eigen::Vector3d axis = child.linear() * static_cast<const PrismaticJointModel*>(joint)->getAxis();
      jacobian.block<3, 1>(0, column) += factor * axis;
    }
    else
      return false;
  }

  if (use_quaternion_representation)
  {
    // quaternion rates (w, x, y, z) from angular velocity in the reference frame: q' = 0.5 [0, w] * q
    const Eigen::Quaterniond q(link_transform.linear());
    Eigen::Matrix<double, 4, 3> m;
    // Each row is one component of [0, w] * q, written as a matrix acting on w. At the identity
    // rotation (w = 1, the rest 0) the first row vanishes and the others form the identity, so w =
    // (0, 0, 1) gives rates of (0, 0, 0, 0.5).
    m << -q.x(), -q.y(), -q.z(),  //
        q.w(), q.z(), -q.y(),     //
        -q.z(), q.w(), q.x(),     //
        q.y(), -q.x(), q.w();
    // The three angular rows are copied out first because the four quaternion rows written next
    // start at the same row.
    const Eigen::MatrixXd angular = jacobian.block(3, 0, 3, columns);
    jacobian.block(3, 0, 4, columns) = 0.5 * m * angular;
  }
  return true;
}

// ----------------------------------------------------------------------------- inverse kinematics

bool RobotState::tipOffset(const std::string& tip, const LinkModel* solver_tip, Eigen::Isometry3d& offset)
{
  updateLinkTransforms();
  bool has_link = false;
  const LinkModel* link = robot_model_->getLinkModel(tip, &has_link);
  const LinkModel* anchor = nullptr;
  Eigen::Isometry3d local = Eigen::Isometry3d::Identity();  // tip in anchor's frame
  if (link)
    anchor = link;
  else
  {
    for (const auto& [name, body] : attached_body_map_)
    {
      if (name == tip)
      {
        anchor = body->getAttachedLink();
        local = body->getPose();
        break;
      }
      bool found = false;
      const Eigen::Isometry3d& sub = body->getSubframeTransform(tip, &found);
      if (found && tip.compare(0, name.size() + 1, name + "/") == 0)
      {
        anchor = body->getAttachedLink();
        // Chains link to body and body to subframe, so local is expressed in the anchor link's
        // frame as in the other two cases.
        local = body->getPose() * sub;
        break;
      }
    }
  }
  if (!anchor)
    return false;
  const auto& fixed = solver_tip->getAssociatedFixedTransforms();
  auto it = fixed.find(anchor);
  if (it == fixed.end())
    return false;
  // Solver tip to anchor, then anchor to tip; setFromIK inverts this product to turn a goal for
  // the tip into a goal for the solver.
  offset = it->second * local;
  return true;
}

bool RobotState::setFromIK(const JointModelGroup* group, const geometry_msgs::msg::Pose& pose, double timeout,
                           const GroupStateValidityCallbackFn& constraint,
                           const kinematics::KinematicsQueryOptions& options,
                           const kinematics::KinematicsBase::IKCostFn& cost_function)
{
  if (!group)
    return false;
  const kinematics::KinematicsBaseConstPtr solver = group->getSolverInstance();
  if (!solver)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "No kinematics solver for group '%s'", group->getName().c_str());
    return false;
  }
  return setFromIK(group, pose, solver->getTipFrame(), timeout, constraint, options, cost_function);
}

bool RobotState::setFromIK(const JointModelGroup* group, const geometry_msgs::msg::Pose& pose, const std::string& tip,
                           double timeout, const GroupStateValidityCallbackFn& constraint,
                           const kinematics::KinematicsQueryOptions& options,
                           const kinematics::KinematicsBase::IKCostFn& cost_function)
{
  const auto& p = pose.position;
  const auto& o = pose.orientation;
  // Eigen's constructor takes w first, while the message lists x, y, z, w.
  const Eigen::Quaterniond q(o.w, o.x, o.y, o.z);
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !q.coeffs().allFinite() ||
      q.norm() < 1e-9)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "setFromIK: the pose is not finite or its quaternion is zero");
    return false;
  }
  // Scaled quaternions are accepted and normalised: (0, 0, 0, 2) becomes the identity. The norm
  // test above keeps an all-zero quaternion from being divided by zero.
  Eigen::Isometry3d t(q.normalized());
  t.translation() = Eigen::Vector3d(p.x, p.y, p.z);
  return setFromIK(group, t, tip, timeout, constraint, options, cost_function);
}

bool RobotState::setFromIK(const JointModelGroup* group, const Eigen::Isometry3d& pose, double timeout,
                           const GroupStateValidityCallbackFn& constraint,
                           const kinematics::KinematicsQueryOptions& options,
                           const kinematics::KinematicsBase::IKCostFn& cost_function)
{
  if (!group)
    return false;
  const kinematics::KinematicsBaseConstPtr solver = group->getSolverInstance();
  if (!solver)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "No kinematics solver for group '%s'", group->getName().c_str());
    return false;
  }
  return setFromIK(group, pose, solver->getTipFrame(), timeout, constraint, options, cost_function);
}

// Every other overload ends here. The pose, given in the model frame for tip, is converted to the
// solver's own tip and base, the search runs from the current values, and the result is written to
// the group. Once the search has run, a failure restores the group's starting positions, so the
// caller sees either a solution or the old values.
bool RobotState::setFromIK(const JointModelGroup* group, const Eigen::Isometry3d& pose, const std::string& tip,
                           double timeout, const GroupStateValidityCallbackFn& constraint,
                           const kinematics::KinematicsQueryOptions& options,
                           const kinematics::KinematicsBase::IKCostFn& cost_function)
{
  if (!group)
    return false;
  const kinematics::KinematicsBaseConstPtr solver = group->getSolverInstance();
  if (!solver)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "No kinematics solver for group '%s'", group->getName().c_str());
    return false;
  }
  // The finite test comes first and short-circuits, so isRotation never sees NaN.
  if (!pose.matrix().allFinite() || !isRotation(pose.linear()))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "setFromIK: the pose is not finite or not a rigid transform");
    return false;
  }
  const LinkModel* solver_tip = robot_model_->getLinkModel(solver->getTipFrame());
  if (!solver_tip)
    return false;
  Eigen::Isometry3d offset = Eigen::Isometry3d::Identity();
  const std::string stripped_tip = !tip.empty() && tip[0] == '/' ? tip.substr(1) : tip;
  // An empty tip or the solver's own tip needs no offset and keeps the identity.
  if (!stripped_tip.empty() && stripped_tip != solver_tip->getName() && !tipOffset(stripped_tip, solver_tip, offset))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "setFromIK: '%s' is not rigidly attached to the solver tip '%s' of group '%s'",
                            tip.c_str(), solver_tip->getName().c_str(), group->getName().c_str());
    return false;
  }
  // The goal satisfies pose = solver tip * offset, so the offset is undone on the right. With the
  // tip 0.1 m along z from the solver tip and an unrotated goal at z = 0.5, the solver is asked
  // for z = 0.4.
  Eigen::Isometry3d target = pose * offset.inverse();
  if (solver->getBaseFrame() != robot_model_->getModelFrame())
  {
    const LinkModel* base = robot_model_->getLinkModel(solver->getBaseFrame());
    if (!base)
      return false;
    // Expresses the goal in the solver's base frame. The getter refreshes stale links, so the base
    // pose matches the current joint values.
    target = getGlobalLinkTransform(base).inverse() * target;
  }
  const geometry_msgs::msg::Pose target_msg = detail::poseToMsg(target);

  // bij[i] is the position within the group of the solver's i-th variable. With bij = {2, 0}, the
  // seed is {group_values[2], group_values[0]}, and solutions are written back through the same
  // mapping.
  const std::vector<unsigned int>& bij = group->getKinematicsSolverJointBijection();
  std::vector<double> group_values;
  copyJointGroupPositions(group, group_values);
  // Kept apart from group_values, which may be replaced by defaults below; a failed search must
  // restore what the state held on entry.
  const std::vector<double> original = group_values;
  std::vector<double> seed(bij.size());
  for (std::size_t i = 0; i < bij.size(); ++i)
    seed[i] = group_values[bij[i]];
  for (double v : seed)
    if (!std::isfinite(v))
    {
      // a non-finite seed cannot start a search; start from the defaults instead
      group->getVariableDefaultPositions(group_values);
      for (std::size_t i = 0; i < bij.size(); ++i)
        seed[i] = group_values[bij[i]];
      break;
    }

  kinematics::KinematicsBase::IKCallbackFn callback;
  if (constraint)
    callback = [&](const geometry_msgs::msg::Pose&, const std::vector<double>& solution,
                   moveit_msgs::msg::MoveItErrorCodes& error_code) {
      // Starts from group_values so that group variables the solver does not handle have values
      // too.
      std::vector<double> values = group_values;
      for (std::size_t i = 0; i < bij.size(); ++i)
        values[bij[i]] = solution[i];
      setJointGroupPositions(group, values.data());
      error_code.val = constraint(this, group, values.data()) ? moveit_msgs::msg::MoveItErrorCodes::SUCCESS :
                                                                moveit_msgs::msg::MoveItErrorCodes::NO_IK_SOLUTION;
    };

  // Zero or a negative timeout means the solver's default, not an immediate stop.
  if (timeout <= 0.0)
    timeout = solver->getDefaultTimeout();
  std::vector<double> solution;
  moveit_msgs::msg::MoveItErrorCodes error_code;
  const bool ok = solver->searchPositionIK(std::vector<geometry_msgs::msg::Pose>{ target_msg }, seed, timeout,
                                           std::vector<double>(), solution, callback, cost_function, error_code,
                                           options, this);
  // The size test protects the loop below, which reads one solution entry for each entry of bij.
  if (!ok || solution.size() != bij.size())
  {
    // The callback may have left a rejected candidate in the state, so the starting values are put
    // back before reporting failure.
    setJointGroupPositions(group, original.data());
    return false;
  }
  for (std::size_t i = 0; i < bij.size(); ++i)
    group_values[bij[i]] = solution[i];
  // Written again even if the callback already set this solution, because without a constraint
  // nothing has touched the state yet. This also updates mimic joints and marks the transforms
  // dirty.
  setJointGroupPositions(group, group_values.data());
  return true;
}

// ----------------------------------------------------------------------------- sampling and bounds

void RobotState::setToDefaultValues()
{
  robot_model_->getVariableDefaultPositions(position_.data());
  markDirty();
}

// Applies a named set of group values. An unknown name or a null group returns false with the
// state unchanged; on success the map overload of setVariablePositions handles mimic joints and
// the dirty flags.
bool RobotState::setToDefaultValues(const JointModelGroup* group, const std::string& name)
{
  std::map<std::string, double> values;
  if (!group || !group->getVariableDefaultPositions(name, values))
    return false;
  setVariablePositions(values);
  return true;
}

random_numbers::RandomNumberGenerator& RobotState::getRandomNumberGenerator()
{
  // Created on first use, so states that never sample do not pay for a generator.
  if (!rng_)
    rng_ = std::make_unique<random_numbers::RandomNumberGenerator>();
  return *rng_;
}

void RobotState::setToRandomPositions()
{
  robot_model_->getVariableRandomPositions(getRandomNumberGenerator(), position_.data());
  markDirty();
}

void RobotState::setToRandomPositions(const JointModelGroup* group)
{
  setToRandomPositions(group, getRandomNumberGenerator());
}

void RobotState::setToRandomPositions(const JointModelGroup* group, random_numbers::RandomNumberGenerator& rng)
{
  std::vector<double> values(group->getVariableCount());
  // The buffer starts with the current values, so an entry the sampler might leave alone keeps its
  // present position instead of becoming zero.
  copyJointGroupPositions(group, values);
  group->getVariableRandomPositions(rng, values.data());
  setJointGroupPositions(group, values.data());
}

void RobotState::setToRandomPositionsNearBy(const JointModelGroup* group, const RobotState& seed, double distance)
{
  setToRandomPositionsNearBy(group, seed, distance, getRandomNumberGenerator());
}

// Samples around seed's values, not around this state's own; only the group's variables and their
// mimic followers change here. Passing this state as its own seed works, because near is copied
// before anything is written.
void RobotState::setToRandomPositionsNearBy(const JointModelGroup* group, const RobotState& seed, double distance,
                                            random_numbers::RandomNumberGenerator& rng)
{
  std::vector<double> near, values;
  seed.copyJointGroupPositions(group, near);
  values = near;
  group->getVariableRandomPositionsNearBy(rng, values.data(), near.data(), distance);
  setJointGroupPositions(group, values.data());
}

void RobotState::setToRandomPositionsNearBy(const JointModelGroup* group, const RobotState& seed,
                                            const std::vector<double>& distances)
{
  std::vector<double> near, values;
  seed.copyJointGroupPositions(group, near);
  values = near;
  group->getVariableRandomPositionsNearBy(getRandomNumberGenerator(), values.data(), near.data(), distances);
  setJointGroupPositions(group, values.data());
}

// Stops at the first joint out of bounds. Mimic joints are checked as well, since the loop covers
// all joints and not just the active ones.
bool RobotState::satisfiesBounds(double margin) const
{
  for (const JointModel* j : robot_model_->getJointModels())
    if (!satisfiesBounds(j, margin))
      return false;
  return true;
}

bool RobotState::satisfiesBounds(const JointModelGroup* joint_group, double margin) const
{
  for (const JointModel* j : joint_group->getJointModels())
    if (!satisfiesBounds(j, margin))
      return false;
  return true;
}

bool RobotState::satisfiesBounds(const JointModel* joint, double margin) const
{
  // A joint without variables has nothing to violate, and its first variable index must not be
  // used to index position_.
  if (joint->getVariableCount() == 0)
    return true;
  return joint->satisfiesPositionBounds(&position_[joint->getFirstVariableIndex()], margin);
}

void RobotState::enforceBounds()
{
  for (const JointModel* j : robot_model_->getActiveJointModels())
    j->enforcePositionBounds(&position_[j->getFirstVariableIndex()]);
  // Bounds are applied to the active joints and followers are then derived from the corrected
  // values. A leader moved from 2.0 to 1.5 with factor -1 and offset 0 takes its follower to -1.5.
  robot_model_->updateMimicJoints(position_.data());
  markDirty();
}

void RobotState::enforceBounds(const JointModelGroup* joint_group)
{
  for (const JointModel* j : joint_group->getActiveJointModels())
    j->enforcePositionBounds(&position_[j->getFirstVariableIndex()]);
  updateMimic(joint_group);
  markDirty();
}

void RobotState::enforceBounds(const JointModel* joint)
{
  if (joint->getVariableCount() == 0)
    return;
  joint->enforcePositionBounds(&position_[joint->getFirstVariableIndex()]);
  // Reads the leader back from position_ because enforcePositionBounds may just have changed it.
  for (const JointModel* m : joint->getMimicRequests())
    position_[m->getFirstVariableIndex()] =
        m->getMimicFactor() * position_[joint->getFirstVariableIndex()] + m->getMimicOffset();
  markDirty();
}

void RobotState::harmonizePositions()
{
  for (const JointModel* j : robot_model_->getActiveJointModels())
    j->harmonizePosition(&position_[j->getFirstVariableIndex()]);
  markDirty();
}

void RobotState::harmonizePositions(const JointModelGroup* joint_group)
{
  for (const JointModel* j : joint_group->getActiveJointModels())
    j->harmonizePosition(&position_[j->getFirstVariableIndex()]);
  markDirty();
}

double RobotState::distance(const RobotState& other) const
{
  return robot_model_->distance(position_.data(), other.position_.data());
}

double RobotState::distance(const RobotState& other, const JointModelGroup* joint_group) const
{
  double d = 0.0;
  // Sums the weighted distances of the active joints, so followers are not counted on top of their
  // leaders. Joint distances of 0.3 and 0.4 with factors 2 and 1 give 0.6 + 0.4 = 1.0.
  for (const JointModel* j : joint_group->getActiveJointModels())
    d += distance(other, j);
  return d;
}

double RobotState::distance(const RobotState& other, const JointModel* joint) const
{
  const int s = joint->getFirstVariableIndex();
  // Returns before s is used as an index, since a joint without variables has no valid one.
  if (joint->getVariableCount() == 0)
    return 0.0;
  return joint->getDistanceFactor() * joint->distance(&position_[s], &other.position_[s]);
}

void RobotState::interpolate(const RobotState& to, double t, RobotState& state) const
{
  robot_model_->interpolate(position_.data(), to.position_.data(), t, state.position_.data());
  state.markDirty();
}

// Writes only the group's active joints and their followers into state; its other variables keep
// their values. For a joint that interpolates linearly, going from 0 to 2 with t = 0.25 gives 0.5.
void RobotState::interpolate(const RobotState& to, double t, RobotState& state,
                             const JointModelGroup* joint_group) const
{
  for (const JointModel* j : joint_group->getActiveJointModels())
  {
    const int s = j->getFirstVariableIndex();
    j->interpolate(&position_[s], &to.position_[s], t, &state.position_[s]);
  }
  // Followers are computed from the interpolated leaders in state, so the mimic relation holds
  // exactly at each t.
  state.updateMimic(joint_group);
  state.markDirty();
}

// ----------------------------------------------------------------------------- attached bodies

void RobotState::attachBody(std::unique_ptr<AttachedBody> attached_body)
{
  if (!attached_body)
    return;
  // When the links are current, updateLinkTransforms() would return early and never place the new
  // body, so its pose is computed now. When they are stale, the next update does it.
  if (!dirty_link_transforms_)
    attached_body->computeTransform(global_link_transforms_[attached_body->getAttachedLink()->getLinkIndex()]);
  // The raw pointer is taken first because attached_body is empty after the move, while the
  // callback still needs the body.
  AttachedBody* raw = attached_body.get();
  attached_body_map_[attached_body->getName()] = std::move(attached_body);
  if (attached_body_update_callback_)
    attached_body_update_callback_(raw, true);
}

// The state takes over the pointer and will delete it, so it must come from new and the caller
// must not delete it.
void RobotState::attachBody(AttachedBody* attached_body)
{
  attachBody(std::unique_ptr<AttachedBody>(attached_body));
}

void RobotState::attachBody(const std::string& id, const Eigen::Isometry3d& pose,
                            const std::vector<shapes::ShapeConstPtr>& shapes,
                            const EigenSTL::vector_Isometry3d& shape_poses, const std::set<std::string>& touch_links,
                            const std::string& link_name, const trajectory_msgs::msg::JointTrajectory& detach_posture,
                            const moveit::core::FixedTransformsMap& subframe_poses)
{
  // An unknown link name throws here, before a body is built.
  const LinkModel* link = linkOrThrow(link_name);
  attachBody(std::make_unique<AttachedBody>(link, id, pose, shapes, shape_poses, touch_links, detach_posture,
                                            subframe_poses));
}

void RobotState::attachBody(const std::string& id, const Eigen::Isometry3d& pose,
                            const std::vector<shapes::ShapeConstPtr>& shapes,
                            const EigenSTL::vector_Isometry3d& shape_poses, const std::vector<std::string>& touch_links,
                            const std::string& link_name, const trajectory_msgs::msg::JointTrajectory& detach_posture,
                            const moveit::core::FixedTransformsMap& subframe_poses)
{
  // Converting to a set drops repeated touch links.
  attachBody(id, pose, shapes, shape_poses, std::set<std::string>(touch_links.begin(), touch_links.end()), link_name,
             detach_posture, subframe_poses);
}

// The output is cleared first, not appended to. The pointers stay owned by the state and become
// invalid when a body is cleared or replaced or the state is assigned to.
void RobotState::getAttachedBodies(std::vector<const AttachedBody*>& attached_bodies) const
{
  attached_bodies.clear();
  for (const auto& [id, body] : attached_body_map_)
    attached_bodies.push_back(body.get());
}

void RobotState::getAttachedBodies(std::vector<const AttachedBody*>& attached_bodies,
                                   const JointModelGroup* group) const
{
  attached_bodies.clear();
  // Selects bodies by the link they are attached to; touch links play no part.
  for (const auto& [id, body] : attached_body_map_)
    if (group->hasLinkModel(body->getAttachedLinkName()))
      attached_bodies.push_back(body.get());
}

void RobotState::getAttachedBodies(std::vector<const AttachedBody*>& attached_bodies,
                                   const LinkModel* link_model) const
{
  attached_bodies.clear();
  for (const auto& [id, body] : attached_body_map_)
    if (body->getAttachedLink() == link_model)
      attached_bodies.push_back(body.get());
}

// A missing body is logged as an error and returned as null, so callers have to test the result.
const AttachedBody* RobotState::getAttachedBody(const std::string& name) const
{
  auto it = attached_body_map_.find(name);
  if (it == attached_body_map_.end())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached body '%s' not found", name.c_str());
    return nullptr;
  }
  return it->second.get();
}

bool RobotState::clearAttachedBody(const std::string& id)
{
  auto it = attached_body_map_.find(id);
  if (it == attached_body_map_.end())
    return false;
  // The callback runs before the erase because erasing destroys the body its pointer refers to.
  // The false argument marks a removal, where attachBody passes true.
  if (attached_body_update_callback_)
    attached_body_update_callback_(it->second.get(), false);
  attached_body_map_.erase(it);
  return true;
}

void RobotState::clearAttachedBodies()
{
  for (auto it = attached_body_map_.begin(); it != attached_body_map_.end();)
  {
    if (attached_body_update_callback_)
      attached_body_update_callback_(it->second.get(), false);
    // Erasing invalidates the current iterator, so the loop continues from the one erase returns;
    // that is why the for statement has no increment.
    it = attached_body_map_.erase(it);
  }
}

void RobotState::clearAttachedBodies(const LinkModel* link)
{
  for (auto it = attached_body_map_.begin(); it != attached_body_map_.end();)
  {
    // Bodies on other links are kept, and the iterator is advanced by hand here because the erase
    // path below advances it on its own.
    if (it->second->getAttachedLink() != link)
    {
      ++it;
      continue;
    }
    if (attached_body_update_callback_)
      attached_body_update_callback_(it->second.get(), false);
    it = attached_body_map_.erase(it);
  }
}

// Same loop as for a link, but a body goes when its link belongs to the group.
void RobotState::clearAttachedBodies(const JointModelGroup* group)
{
  for (auto it = attached_body_map_.begin(); it != attached_body_map_.end();)
  {
    if (!group->hasLinkModel(it->second->getAttachedLinkName()))
    {
      ++it;
      continue;
    }
    if (attached_body_update_callback_)
      attached_body_update_callback_(it->second.get(), false);
    it = attached_body_map_.erase(it);
  }
}

void RobotState::printStatePositions(std::ostream& out) const
{
  const auto& names = robot_model_->getVariableNames();
  // Names and positions share the model's variable order, so one index serves both. Transforms are
  // not read, which makes printing a stale state fine.
  for (std::size_t i = 0; i < names.size(); ++i)
    out << names[i] << "=" << position_[i] << std::endl;
}

std::ostream& operator<<(std::ostream& out, const RobotState& s)
{
  s.printStatePositions(out);
  return out;
}
}  // namespace core
}  // namespace moveit
