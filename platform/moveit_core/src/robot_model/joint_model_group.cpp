/*
 * Builds a named subset of a robot's joints and answers queries about it: defaults, random
 * samples, bounds, distances, end-effector tips and the mapping to an IK solver. The constructor
 * does the indexing once, and the numeric methods then work on a flat array of group variables
 * laid out in model order. They reach each active joint's slice of that array through
 * active_joint_model_start_index_. Mimic joints own slots in the same array but are kept in a
 * separate list. Setters add default states, subgroups, end effectors and a solver after
 * construction.
 */
#include "moveit/robot_model/joint_model_group.h"

#include <algorithm>
#include <ostream>

#include <rcutils/logging_macros.h>

#include "moveit/exceptions/exceptions.h"
#include "moveit/robot_model/revolute_joint_model.h"
#include "moveit/robot_model/robot_model.h"

namespace moveit
{
namespace core
{
namespace
{
const char* const LOGNAME = "moveit_robot_model.joint_model_group";

// Climbs from the joint towards the model root and reports whether a group joint sits directly
// above it, looking through fixed joints only. A movable joint outside the group ends the climb.
// With moving joints A, B, C in a row and a group of A and C, the climb from C stops at B, so C
// counts as a root alongside A.
bool includesParent(const JointModel* joint, const JointModelGroup* group)
{
  const LinkModel* parent = joint->getParentLinkModel();
  while (parent && parent->getParentJointModel())
  {
    if (group->hasJointModel(parent->getParentJointModel()->getName()))
      return true;
    if (parent->getParentJointModel()->getType() != JointModel::FIXED)
      return false;
    parent = parent->getParentJointModel()->getParentLinkModel();
  }
  return false;
}
}  // namespace

// The order of the stages matters: the joint containers are filled first because the root and
// chain tests query this half-built object through hasJointModel, and the roots must be known
// before the updated links are gathered. The parent model must already have its links and joints
// in place, since it is queried here, and it must outlive the group, which keeps plain pointers
// into it.
JointModelGroup::JointModelGroup(const std::string& name, const srdf::Model::Group& config,
                                 const std::vector<const JointModel*>& unsorted_joints, const RobotModel* parent_model)
  : parent_model_(parent_model)
  , name_(name)
  , config_(config)
  , common_root_(nullptr)
  , variable_count_(0)
  , active_variable_count_(0)
  , is_contiguous_index_list_(true)
  , is_chain_(false)
  , is_single_dof_(true)
{
  // model order: joints sorted by index
  std::vector<const JointModel*> joints = unsorted_joints;
  // Sorting comes before unique, which removes only adjacent duplicates. A joint listed twice
  // would otherwise get two sets of variable slots.
  std::sort(joints.begin(), joints.end(),
            [](const JointModel* a, const JointModel* b) { return a->getJointIndex() < b->getJointIndex(); });
  joints.erase(std::unique(joints.begin(), joints.end()), joints.end());

  for (const JointModel* j : joints)
  {
    joint_model_vector_.push_back(j);
    joint_model_name_vector_.push_back(j->getName());
    joint_model_map_[j->getName()] = j;
    const std::size_t vc = j->getVariableCount();
    // Fixed joints have no variables, so they appear in the joint and link lists but take no room
    // in the state array.
    if (vc > 0)
    {
      if (vc > 1)
        is_single_dof_ = false;
      const auto& names = j->getVariableNames();
      variable_names_.insert(variable_names_.end(), names.begin(), names.end());
      variable_names_set_.insert(names.begin(), names.end());
      for (std::size_t i = 0; i < vc; ++i)
        variable_index_list_.push_back(j->getFirstVariableIndex() + static_cast<int>(i));
      // Mimic joints advance variable_count_ but get no start index. For a revolute joint, a mimic
      // joint and a planar joint with 1, 1 and 3 variables, the active start indices are 0 and 2,
      // variable_count_ ends at 5 and active_variable_count_ at 4.
      if (!j->getMimic())
      {
        active_joint_model_vector_.push_back(j);
        active_joint_model_name_vector_.push_back(j->getName());
        active_joint_model_start_index_.push_back(static_cast<int>(variable_count_));
        // Keeps the address of the joint's own bounds, not a copy, so the entry is valid only as
        // long as the joint model is.
        active_joint_models_bounds_.push_back(&j->getVariableBounds());
        active_variable_count_ += static_cast<unsigned int>(vc);
      }
      else
        mimic_joints_.push_back(j);
      // Must run before variable_count_ is advanced, because the current count is the offset of
      // this joint's first variable within the group.
      for (std::size_t i = 0; i < vc; ++i)
        joint_variables_index_map_[names[i]] = static_cast<int>(variable_count_ + i);
      variable_count_ += static_cast<unsigned int>(vc);
      if (j->getType() == JointModel::REVOLUTE && static_cast<const RevoluteJointModel*>(j)->isContinuous())
        continuous_joint_model_vector_.push_back(j);
    }
    else
      fixed_joints_.push_back(j);
  }
  // A joint's own name maps to its first variable too.
  for (const JointModel* j : joint_model_vector_)
    if (j->getVariableCount() > 1)
      joint_variables_index_map_[j->getName()] = joint_variables_index_map_[j->getVariableNames()[0]];

  // Checks whether the group's variables form one unbroken block in the full robot state. Indices
  // 3, 4, 5 do; 3, 5 do not, and one gap is enough to settle it.
  for (std::size_t i = 1; i < variable_index_list_.size(); ++i)
    if (variable_index_list_[i] != variable_index_list_[i - 1] + 1)
    {
      is_contiguous_index_list_ = false;
      break;
    }

  // links whose parent joint is in the group
  for (const JointModel* j : joint_model_vector_)
  {
    const LinkModel* l = j->getChildLinkModel();
    link_model_vector_.push_back(l);
    link_model_name_vector_.push_back(l->getName());
    link_model_map_[l->getName()] = l;
    if (!l->getShapes().empty())
    {
      link_model_with_geometry_vector_.push_back(l);
      link_model_with_geometry_name_vector_.push_back(l->getName());
    }
  }

  for (const JointModel* j : joint_model_vector_)
    if (!includesParent(j, this))
      joint_roots_.push_back(j);

  // Folds the roots pairwise into one joint above them all. With several branches the result can
  // be a joint outside the group; with no joints it stays null.
  if (!joint_roots_.empty())
  {
    common_root_ = joint_roots_[0];
    for (std::size_t i = 1; i < joint_roots_.size(); ++i)
      common_root_ = parent_model_->getCommonRoot(common_root_, joint_roots_[i]);
  }

  // Links updated by the group: everything below its joints.
  std::set<const LinkModel*> updated;
  for (const JointModel* j : joint_roots_)
  {
    updated.insert(j->getChildLinkModel());
    for (const LinkModel* l : j->getDescendantLinkModels())
      updated.insert(l);
  }
  // Walking the model's links, instead of the pointer set, gives the lists model order. They can
  // hold links outside the group, such as a gripper's links below an arm.
  for (const LinkModel* l : parent_model_->getLinkModels())
    if (updated.count(l))
    {
      updated_link_model_vector_.push_back(l);
      updated_link_model_set_.insert(l);
      updated_link_model_name_vector_.push_back(l->getName());
      updated_link_model_name_set_.insert(l->getName());
      if (!l->getShapes().empty())
      {
        updated_link_model_with_geometry_vector_.push_back(l);
        updated_link_model_with_geometry_name_vector_.push_back(l->getName());
      }
    }

  // A chain: one root, and each active joint's parent link reaches the previous one through fixed joints.
  if (joint_roots_.size() == 1 && !active_joint_model_vector_.empty())
  {
    bool chain = true;
    for (std::size_t k = 1; k < joint_model_vector_.size() && chain; ++k)
    {
      const JointModel* j = joint_model_vector_[k];
      // j's parent link must be the child link of an earlier group joint, and
      // no two group joints may share a parent link (a branch).
      const LinkModel* pl = j->getParentLinkModel();
      const JointModel* pj = pl ? pl->getParentJointModel() : nullptr;
      if (!pj || !hasJointModel(pj->getName()))
        chain = false;
      for (std::size_t m = 0; m < k && chain; ++m)
        if (joint_model_vector_[m]->getParentLinkModel() == pl)
          chain = false;
    }
    // Stays false when the group has several roots or no active joint, since the test above is
    // then skipped.
    is_chain_ = chain;
  }
}

JointModelGroup::~JointModelGroup() = default;

const JointModel* JointModelGroup::getJointModel(const std::string& name) const
{
  auto it = joint_model_map_.find(name);
  if (it == joint_model_map_.end())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint '%s' not found in group '%s'", name.c_str(), name_.c_str());
    return nullptr;
  }
  return it->second;
}

// Finds only child links of the group's joints. A link that merely moves with the group is in the
// updated-link lists and is not found here.
const LinkModel* JointModelGroup::getLinkModel(const std::string& name) const
{
  auto it = link_model_map_.find(name);
  if (it == link_model_map_.end())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' not found in group '%s'", name.c_str(), name_.c_str());
    return nullptr;
  }
  return it->second;
}

// Returns an offset into the group's array, not into the full robot state. The name of a
// multi-variable joint is accepted too and gives the offset of its first variable. Unknown names
// throw, unlike the joint and link lookups, which log and return null.
int JointModelGroup::getVariableGroupIndex(const std::string& variable) const
{
  auto it = joint_variables_index_map_.find(variable);
  if (it == joint_variables_index_map_.end())
    throw Exception("Variable '" + variable + "' is not part of group '" + name_ + "'");
  return it->second;
}

void JointModelGroup::addDefaultState(const std::string& name, const std::map<std::string, double>& default_state)
{
  // Tested before the assignment below, which creates the key. Adding a state under an existing
  // name replaces its values without listing the name twice.
  if (!default_states_.count(name))
    default_states_names_.push_back(name);
  default_states_[name] = default_state;
}

// Replaces the whole map on success and leaves it untouched when the name is unknown.
bool JointModelGroup::getVariableDefaultPositions(const std::string& name, std::map<std::string, double>& values) const
{
  auto it = default_states_.find(name);
  if (it == default_states_.end())
    return false;
  values = it->second;
  return true;
}

// The buffer must hold variable_count_ doubles. Active joints are written first because mimic
// values are computed from them.
void JointModelGroup::getVariableDefaultPositions(double* values) const
{
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
    active_joint_model_vector_[i]->getVariableDefaultPositions(values + active_joint_model_start_index_[i]);
  // mimic joints follow their leaders when both are in the group
  for (const JointModel* m : mimic_joints_)
  {
    const int mi = joint_variables_index_map_.at(m->getName());
    auto it = joint_variables_index_map_.find(m->getMimic()->getName());
    // With a leader at 0.5, a factor of -1 and an offset of 0.2, the mimic joint gets -0.3. A
    // leader outside the group has no slot to read, so the joint's own default is used.
    if (it != joint_variables_index_map_.end())
      values[mi] = m->getMimicFactor() * values[it->second] + m->getMimicOffset();
    else
      m->getVariableDefaultPositions(values + mi);
  }
}

void JointModelGroup::getVariableDefaultPositions(std::vector<double>& values) const
{
  values.resize(variable_count_);
  getVariableDefaultPositions(values.data());
}

void JointModelGroup::getVariableDefaultPositions(std::map<std::string, double>& values) const
{
  std::vector<double> v;
  getVariableDefaultPositions(v);
  // Writes just this group's variables, so other entries already in the map survive.
  for (std::size_t i = 0; i < variable_names_.size(); ++i)
    values[variable_names_[i]] = v[i];
}

void JointModelGroup::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values) const
{
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
    active_joint_model_vector_[i]->getVariableRandomPositions(rng, values + active_joint_model_start_index_[i]);
}

void JointModelGroup::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng,
                                                 std::vector<double>& values) const
{
  // The pointer overload writes at fixed offsets without a size check, so the vector has to be
  // sized first.
  values.resize(variable_count_);
  getVariableRandomPositions(rng, values.data());
}

void JointModelGroup::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                                       const double* near, double distance) const
{
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
  {
    // The same offset serves both arrays, so near must use the group's layout and not the full
    // robot state's.
    const int s = active_joint_model_start_index_[i];
    active_joint_model_vector_[i]->getVariableRandomPositionsNearBy(rng, values + s, near + s, distance);
  }
}

void JointModelGroup::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng,
                                                       std::vector<double>& values, const std::vector<double>& near,
                                                       double distance) const
{
  values.resize(variable_count_);
  getVariableRandomPositionsNearBy(rng, values.data(), near.data(), distance);
}

// Takes one distance per active joint, not per variable: a revolute and a planar joint need 2
// distances although they have 4 variables.
void JointModelGroup::getVariableRandomPositionsNearBy(random_numbers::RandomNumberGenerator& rng, double* values,
                                                       const double* near, const std::vector<double>& distances) const
{
  if (distances.size() != active_joint_model_vector_.size())
    throw Exception("Group '" + name_ + "' takes " + std::to_string(active_joint_model_vector_.size()) +
                    " distances, got " + std::to_string(distances.size()));
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
  {
    const int s = active_joint_model_start_index_[i];
    active_joint_model_vector_[i]->getVariableRandomPositionsNearBy(rng, values + s, near + s, distances[i]);
  }
}

// Stops at the first active joint out of bounds. A group with no active joints satisfies the
// bounds.
bool JointModelGroup::satisfiesPositionBounds(const double* state, double margin) const
{
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
    if (!active_joint_model_vector_[i]->satisfiesPositionBounds(state + active_joint_model_start_index_[i], margin))
      return false;
  return true;
}

bool JointModelGroup::enforcePositionBounds(double* state) const
{
  bool changed = false;
  // The call stands to the left of || so that it runs for each joint. With the operands swapped,
  // the first change would short-circuit the rest and leave later joints unclamped.
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
    changed = active_joint_model_vector_[i]->enforcePositionBounds(state + active_joint_model_start_index_[i]) ||
              changed;
  return changed;
}

// Sums per-joint distances weighted by each joint's distance factor. Factors 1 and 3 with joint
// distances 0.5 and 0.2 give 0.5 + 0.6 = 1.1.
double JointModelGroup::distance(const double* state1, const double* state2) const
{
  double d = 0.0;
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
  {
    const int s = active_joint_model_start_index_[i];
    d += active_joint_model_vector_[i]->getDistanceFactor() *
         active_joint_model_vector_[i]->distance(state1 + s, state2 + s);
  }
  return d;
}

void JointModelGroup::interpolate(const double* from, const double* to, double t, double* state) const
{
  for (std::size_t i = 0; i < active_joint_model_vector_.size(); ++i)
  {
    const int s = active_joint_model_start_index_[i];
    active_joint_model_vector_[i]->interpolate(from + s, to + s, t, state + s);
  }
}

// Uses the same weights as distance(), which keeps the two results on one scale.
double JointModelGroup::getMaximumExtent() const
{
  double e = 0.0;
  for (const JointModel* j : active_joint_model_vector_)
    e += j->getDistanceFactor() * j->getMaximumExtent();
  return e;
}

void JointModelGroup::getSubgroups(std::vector<const JointModelGroup*>& sub_groups) const
{
  sub_groups.clear();
  for (const auto& n : subgroup_names_)
    sub_groups.push_back(parent_model_->getJointModelGroup(n));
}

// The vector keeps the caller's order for getSubgroups, while the set holds the same names; both
// must be replaced together.
void JointModelGroup::setSubgroupNames(const std::vector<std::string>& subgroups)
{
  subgroup_names_ = subgroups;
  subgroup_names_set_ = std::set<std::string>(subgroups.begin(), subgroups.end());
}

// Called on the end-effector group itself, to record the group and link it hangs from.
// getEndEffectorTips on the parent group later reads the link part.
void JointModelGroup::setEndEffectorParent(const std::string& group, const std::string& link)
{
  end_effector_parent_ = std::make_pair(group, link);
}

void JointModelGroup::attachEndEffector(const std::string& eef_name)
{
  attached_end_effector_names_.push_back(eef_name);
}

// Each tip is the link an end effector is mounted on, not a link of the end effector. Two end
// effectors on one link give one tip. With none attached the result is true with an empty list,
// and on false the list may hold the tips found so far.
bool JointModelGroup::getEndEffectorTips(std::vector<const LinkModel*>& tips) const
{
  tips.clear();
  for (const auto& name : attached_end_effector_names_)
  {
    const JointModelGroup* eef = parent_model_->getEndEffector(name);
    if (!eef)
      return false;
    const LinkModel* l = parent_model_->getLinkModel(eef->getEndEffectorParentGroup().second);
    if (!l)
      return false;
    if (std::find(tips.begin(), tips.end(), l) == tips.end())
      tips.push_back(l);
  }
  return true;
}

bool JointModelGroup::getEndEffectorTips(std::vector<std::string>& tips) const
{
  std::vector<const LinkModel*> links;
  // Collects into a local list first, so the caller's vector is unchanged on failure.
  if (!getEndEffectorTips(links))
    return false;
  tips.clear();
  for (const LinkModel* l : links)
    tips.push_back(l->getName());
  return true;
}

const LinkModel* JointModelGroup::getOnlyOneEndEffectorTip() const
{
  std::vector<const LinkModel*> tips;
  getEndEffectorTips(tips);
  if (tips.size() == 1)
    return tips[0];
  // The fallback applies only when no tips were found. It skips trailing fixed joints: for a
  // shoulder, an elbow and a fixed flange joint it returns the elbow's child link.
  if (tips.empty() && is_chain_ && !link_model_vector_.empty())
  {
    // the last link moved by an active joint of the chain
    for (auto it = joint_model_vector_.rbegin(); it != joint_model_vector_.rend(); ++it)
      if ((*it)->getType() != JointModel::FIXED)
        return (*it)->getChildLinkModel();
  }
  RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s' has %zu end-effector tips; expected one", name_.c_str(), tips.size());
  return nullptr;
}

// Entry i of the result is the group offset of the solver's i-th value. With group variables a, b,
// c at 0, 1, 2 and solver order c, a, the result is 2, 0. On failure the output may be partly
// filled, so callers must discard it.
bool JointModelGroup::computeIKIndexBijection(const std::vector<std::string>& ik_jnames,
                                              std::vector<unsigned int>& joint_bijection) const
{
  joint_bijection.clear();
  for (const auto& jn : ik_jnames)
  {
    auto it = joint_variables_index_map_.find(jn);
    if (it == joint_variables_index_map_.end())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "IK solver joint '%s' is not a variable of group '%s'", jn.c_str(),
                              name_.c_str());
      return false;
    }
    // variable_index_list_ converts the group offset to a model-wide index, which the parent model
    // needs. A three-variable joint named by the solver and starting at offset 2 contributes 2, 3
    // and 4.
    const JointModel* j = parent_model_->getJointOfVariable(variable_index_list_[it->second]);
    for (std::size_t k = 0; k < j->getVariableCount(); ++k)
      joint_bijection.push_back(static_cast<unsigned int>(it->second + k));
  }
  return true;
}

void JointModelGroup::setSolverAllocators(const std::pair<SolverAllocatorFn, SolverAllocatorMapFn>& solvers)
{
  // The old solver is dropped before anything else, so passing an empty allocator is a way to
  // remove it.
  group_kinematics_.first.reset();
  group_kinematics_.second.clear();
  if (!solvers.first)
    return;
  group_kinematics_.first.allocator_ = solvers.first;
  group_kinematics_.first.solver_instance_ = solvers.first(this);
  if (!group_kinematics_.first.solver_instance_)
    return;
  group_kinematics_.first.solver_instance_->setDefaultTimeout(group_kinematics_.first.default_ik_timeout_);
  // A solver that names a joint unknown to the group is discarded, because its solutions could not
  // be mapped back to group variables.
  if (!computeIKIndexBijection(group_kinematics_.first.solver_instance_->getJointNames(),
                               group_kinematics_.first.bijection_))
    group_kinematics_.first.reset();
}

bool JointModelGroup::canSetStateFromIK(const std::string& tip) const
{
  const kinematics::KinematicsBaseConstPtr solver = getSolverInstance();
  if (!solver || tip.empty())
    return false;
  const std::string& solver_tip = solver->getTipFrame();
  // Removes one leading slash, so "/tool0" and "tool0" compare equal.
  auto strip = [](const std::string& s) { return !s.empty() && s[0] == '/' ? s.substr(1) : s; };
  return strip(solver_tip) == strip(tip);
}

void JointModelGroup::setDefaultIKTimeout(double ik_timeout)
{
  // Stored even when there is no solver yet; setSolverAllocators reads this field when it sets up
  // an instance.
  group_kinematics_.first.default_ik_timeout_ = ik_timeout;
  if (group_kinematics_.first.solver_instance_)
    group_kinematics_.first.solver_instance_->setDefaultTimeout(ik_timeout);
}

// The heading counts mimic variables but the lines below list active ones only, so it can report 5
// variables above 4 lines.
void JointModelGroup::printGroupInfo(std::ostream& out) const
{
  out << "Group '" << name_ << "' using " << variable_count_ << " variables" << (is_chain_ ? " (chain)" : "")
      << std::endl;
  for (const JointModel* j : active_joint_model_vector_)
    for (std::size_t i = 0; i < j->getVariableCount(); ++i)
      out << "  " << j->getVariableNames()[i] << " " << j->getVariableBounds()[i] << std::endl;
}
}  // namespace core
}  // namespace moveit
