/*
 * Builds a robot's kinematic tree from a URDF and an SRDF, then answers queries about it by name,
 * index or state array. The constructor runs buildModel, which creates joints and links depth
 * first, numbers the variables, resolves mimic joints, fills the lookup lists and finally adds
 * groups, their named states and end effectors. Later steps read what earlier ones stored, so
 * their order matters. The model owns its joints, links and groups through raw pointers. State
 * functions take flat arrays of doubles in which a joint's values begin at its first variable
 * index, and those that write such an array recompute the mimic joints last.
 */
#include "moveit/robot_model/robot_model.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <limits>
#include <memory>
#include <set>

#include <geometric_shapes/shape_operations.h>
#include <geometric_shapes/shapes.h>
#include <rcutils/logging_macros.h>

namespace moveit
{
namespace core
{
namespace
{
const char* const LOGNAME = "moveit_robot_model.robot_model";

Eigen::Isometry3d urdfPose2Isometry3d(const urdf::Pose& pose)
{
  // Eigen's four-scalar quaternion constructor takes w first, unlike the x, y, z, w order common
  // elsewhere.
  Eigen::Quaterniond q(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z);
  // A quaternion of almost zero length has no direction to normalise, so it is read as no
  // rotation.
  if (q.norm() < 1e-12)
    q.setIdentity();
  Eigen::Isometry3d result(q.normalized());
  result.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
  return result;
}

// The collision shape of one URDF geometry; throws for what cannot be built.
shapes::ShapePtr constructShape(const urdf::Geometry* geom, const std::string& where)
{
  switch (geom->type)
  {
    case urdf::Geometry::SPHERE:
    {
      const double r = static_cast<const urdf::Sphere*>(geom)->radius;
      // Written as !(r > 0.0) because comparisons with NaN are false, so NaN is rejected along
      // with zero and negative values. Infinity passes that comparison and needs the second test.
      if (!(r > 0.0) || !std::isfinite(r))
        throw moveit::ConstructException(where + ": sphere radius must be positive");
      return std::make_shared<shapes::Sphere>(r);
    }
    case urdf::Geometry::BOX:
    {
      const urdf::Vector3& d = static_cast<const urdf::Box*>(geom)->dim;
      // The comparisons already exclude NaN and negative sizes, so one finite test on the sum is
      // enough to catch an infinite side.
      if (!(d.x > 0.0 && d.y > 0.0 && d.z > 0.0) || !std::isfinite(d.x + d.y + d.z))
        throw moveit::ConstructException(where + ": box sizes must be positive");
      return std::make_shared<shapes::Box>(d.x, d.y, d.z);
    }
    case urdf::Geometry::CYLINDER:
    {
      const auto* c = static_cast<const urdf::Cylinder*>(geom);
      if (!(c->radius > 0.0 && c->length > 0.0) || !std::isfinite(c->radius + c->length))
        throw moveit::ConstructException(where + ": cylinder radius and length must be positive");
      return std::make_shared<shapes::Cylinder>(c->radius, c->length);
    }
    case urdf::Geometry::MESH:
    {
      const auto* m = static_cast<const urdf::Mesh*>(geom);
      if (m->filename.empty())
        throw moveit::ConstructException(where + ": mesh without a file name");
      // The loader hands back a raw pointer that the caller owns; it is null when loading fails,
      // and otherwise the ShapePtr below takes over its deletion.
      shapes::Mesh* mesh =
          shapes::createMeshFromResource(m->filename, Eigen::Vector3d(m->scale.x, m->scale.y, m->scale.z));
      if (!mesh)
        throw moveit::ConstructException(where + ": mesh '" + m->filename + "' cannot be loaded");
      return shapes::ShapePtr(mesh);
    }
    default:
      throw moveit::ConstructException(where + ": unknown geometry type");
  }
}

// True when no component is NaN or infinite. Callers test this before converting a pose, since one
// NaN would spread through each transform computed from it.
bool finitePose(const urdf::Pose& p)
{
  return std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.position.z) &&
         std::isfinite(p.rotation.x) && std::isfinite(p.rotation.y) && std::isfinite(p.rotation.z) &&
         std::isfinite(p.rotation.w);
}
}  // namespace

RobotModel::RobotModel(const urdf::ModelInterfaceSharedPtr& urdf_model, const srdf::ModelConstSharedPtr& srdf_model)
  : srdf_(srdf_model), urdf_(urdf_model), root_link_(nullptr), link_geometry_count_(0), root_joint_(nullptr), variable_count_(0)
{
  // Both pointers are tested before the first dereference, which is the getName call below.
  if (!urdf_model)
    throw ConstructException("Robot model: no URDF model given");
  if (!srdf_model)
    throw ConstructException("Robot model: no SRDF model given");
  model_name_ = urdf_model->getName();
  try
  {
    // A destructor does not run for an object whose constructor throws, so the handler below frees
    // whatever had been registered in the three owning vectors and then passes the exception on.
    buildModel(*urdf_model, *srdf_model);
  }
  catch (...)
  {
    for (JointModelGroup* g : joint_model_groups_)
      delete g;
    for (JointModel* j : joint_model_vector_)
      delete j;
    for (LinkModel* l : link_model_vector_)
      delete l;
    throw;
  }
}

RobotModel::~RobotModel()
{
  for (JointModelGroup* g : joint_model_groups_)
    delete g;
  for (JointModel* j : joint_model_vector_)
    delete j;
  for (LinkModel* l : link_model_vector_)
    delete l;
}

const std::string& RobotModel::getRootJointName() const
{
  return root_joint_->getName();
}

const std::string& RobotModel::getRootLinkName() const
{
  return root_link_->getName();
}

// Fills the whole model in dependent stages. Exceptions may leave it half built, which the
// constructor handles by discarding everything.
void RobotModel::buildModel(const urdf::ModelInterface& urdf_model, const srdf::Model& srdf_model)
{
  const urdf::LinkConstSharedPtr root = urdf_model.getRoot();
  if (!root)
    throw ConstructException("Robot model '" + model_name_ + "': the URDF has no root link");

  // Without a virtual joint the model frame is the root link itself; with one it becomes that
  // joint's parent frame, set after the loop.
  model_frame_ = root->name;
  // The virtual joint (if any) connects the model frame to the URDF root.
  const srdf::Model::VirtualJoint* vjoint = nullptr;
  for (const auto& vj : srdf_model.getVirtualJoints())
  {
    if (vj.child_link_ != root->name)
      throw ConstructException("Robot model '" + model_name_ + "': virtual joint '" + vj.name_ + "' attaches link '" +
                               vj.child_link_ + "', which is not the root link '" + root->name + "'");
    if (vjoint)
      throw ConstructException("Robot model '" + model_name_ + "': more than one virtual joint");
    vjoint = &vj;
  }
  if (vjoint)
    model_frame_ = vjoint->parent_frame_;

  // The recursion registers a link before its children, so the front of the link vector is the
  // root.
  root_joint_ = buildRecursive(nullptr, root.get(), srdf_model);
  root_link_ = link_model_vector_.front();

  // variable indices, in joint order
  for (JointModel* j : joint_model_vector_)
  {
    // Indices run on across joints. Joints with 0, 3 and 1 variables, in that order, get first
    // indices 0, 0 and 3, and variable_count_ ends at 4. A joint without variables therefore
    // shares its index with the next joint, and nothing may be read or written there on its
    // behalf.
    j->setFirstVariableIndex(static_cast<int>(variable_count_));
    for (const auto& v : j->getVariableNames())
    {
      variable_index_map_[v] = static_cast<int>(variable_count_++);
      variable_names_.push_back(v);
      joints_of_variable_.push_back(j);
    }
    // The name of a joint with several variables also resolves, to the first of them, so
    // getVariableIndex accepts it.
    if (j->getVariableCount() > 1)
      variable_index_map_[j->getName()] = j->getFirstVariableIndex();
  }

  // An unknown passive joint only logs an error, through getJointModel, and the build goes on,
  // unlike most other bad SRDF references, which throw.
  for (const auto& pj : srdf_model.getPassiveJoints())
    if (JointModel* j = getJointModel(pj.name_))
      j->setPassive(true);

  // Must come before the sorting loop below, which asks getMimic to decide whether a joint is
  // active.
  buildMimic(urdf_model);

  for (JointModel* j : joint_model_vector_)
  {
    joint_model_vector_const_.push_back(j);
    joint_model_names_vector_.push_back(j->getName());
    // Joints without variables appear in the complete lists above but in none of the lists below,
    // so loops over active joints never meet a fixed joint.
    if (j->getVariableCount() == 0)
      continue;
    if (j->getVariableCount() == 1)
      single_dof_joints_.push_back(j);
    else
      multi_dof_joints_.push_back(j);
    if (j->getType() == JointModel::REVOLUTE && static_cast<const RevoluteJointModel*>(j)->isContinuous())
      continuous_joint_model_vector_.push_back(j);
    if (j->getMimic())
      mimic_joints_.push_back(j);
    else
    {
      // The two active vectors and the bounds vector grow together, so entry i of each belongs to
      // the same joint; getMaximumExtent pairs them by index. The bounds entry is a pointer into
      // the joint, valid as long as the joint lives.
      active_joint_model_vector_.push_back(j);
      active_joint_model_vector_const_.push_back(j);
      active_joint_models_bounds_.push_back(&j->getVariableBounds());
    }
  }

  int link_index = 0;
  int body_index = 0;
  for (LinkModel* l : link_model_vector_)
  {
    l->setLinkIndex(link_index++);
    link_model_vector_const_.push_back(l);
    link_model_names_vector_.push_back(l->getName());
    // Gives each link a consecutive block of slots, one per shape. Links with 2, 0 and 1 shapes
    // start at 0, 2 and 2, and the total stored after the loop is 3. A link without shapes has a
    // start index but no slot of its own.
    l->setFirstCollisionBodyTransformIndex(body_index);
    body_index += static_cast<int>(l->getShapes().size());
    if (!l->getShapes().empty())
    {
      link_models_with_collision_geometry_vector_.push_back(l);
      link_model_names_with_collision_geometry_vector_.push_back(l->getName());
    }
  }
  link_geometry_count_ = static_cast<std::size_t>(body_index);

  computeDescendants();
  for (LinkModel* l : link_model_vector_)
  {
    LinkTransformMap associated;
    // Starting from identity makes each recorded transform the pose of a linked body in the frame
    // of l. This needs the parent and child links and the joint origins, which buildRecursive has
    // set by now.
    computeFixedTransforms(l, Eigen::Isometry3d::Identity(), associated);
    for (const auto& [link, transform] : associated)
      l->addAssociatedFixedTransform(link, transform);
  }

  // Groups need the finished tree and come first, because states and end effectors look up their
  // group by name in the map filled here.
  buildGroups(srdf_model);
  buildGroupStates(srdf_model);
  buildGroupsInfoEndEffectors(srdf_model);
}

// Creates the joint above urdf_link, then the link, then recurses into the children. Each call
// adds one joint and one link, so a joint and its child link have the same position in their
// vectors, and parents come before their descendants.
JointModel* RobotModel::buildRecursive(LinkModel* parent, const urdf::Link* urdf_link, const srdf::Model& srdf_model)
{
  JointModel* joint = constructJointModel(urdf_link->parent_joint.get(), urdf_link, srdf_model);
  if (joint_model_map_.count(joint->getName()))
  {
    // The rejected joint is not in joint_model_vector_ yet, so the constructor's cleanup would
    // miss it and it is deleted here. The name is copied first because the message is built after
    // the deletion.
    const std::string name = joint->getName();
    delete joint;
    throw ConstructException("Robot model '" + model_name_ + "': joint '" + name + "' defined twice");
  }
  // The size before the push is the position the joint is about to take, which is what
  // getJointModel(int) looks up.
  joint->setJointIndex(static_cast<int>(joint_model_vector_.size()));
  joint_model_map_[joint->getName()] = joint;
  joint_model_vector_.push_back(joint);
  joint->setParentLinkModel(parent);

  auto* link = new LinkModel(urdf_link->name);
  link_model_map_[link->getName()] = link;
  link_model_vector_.push_back(link);
  link->setParentJointModel(joint);
  link->setParentLinkModel(parent);
  joint->setChildLinkModel(link);
  if (parent)
    parent->addChildJointModel(joint);
  // The root link has no URDF parent joint and keeps the identity origin from its constructor.
  if (urdf_link->parent_joint)
  {
    if (!finitePose(urdf_link->parent_joint->parent_to_joint_origin_transform))
      throw ConstructException("Robot model '" + model_name_ + "': joint '" + urdf_link->parent_joint->name +
                               "' has a non-finite origin");
    link->setJointOriginTransform(urdfPose2Isometry3d(urdf_link->parent_joint->parent_to_joint_origin_transform));
  }
  // collision geometry: one shape per <collision>, with the link-frame box around them all
  {
    std::vector<urdf::CollisionSharedPtr> collisions = urdf_link->collision_array;
    // Falls back to the single collision element when the array is empty, so a link described only
    // that way still gets its shape.
    if (collisions.empty() && urdf_link->collision)
      collisions.push_back(urdf_link->collision);
    std::vector<shapes::ShapeConstPtr> link_shapes;
    EigenSTL::vector_Isometry3d origins;
    // Starting at plus and minus infinity lets the first corner replace both limits without a
    // special case.
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d hi = -lo;
    for (const auto& c : collisions)
    {
      if (!c || !c->geometry)
        continue;
      const std::string where = "Robot model '" + model_name_ + "', link '" + urdf_link->name + "'";
      if (!finitePose(c->origin))
        throw ConstructException(where + ": collision origin is not finite");
      shapes::ShapePtr shape = constructShape(c->geometry.get(), where);
      const Eigen::Isometry3d origin = urdfPose2Isometry3d(c->origin);
      const Eigen::Vector3d half = 0.5 * shapes::computeShapeExtents(shape.get());
      // The three low bits of corner choose the signs of x, y and z, so 0 to 7 visit all eight
      // corners; 5 is binary 101 and gives +x, -y, +z. Corners are transformed before the min and
      // max because a rotated shape covers a different axis-aligned range in the link frame.
      for (int corner = 0; corner < 8; ++corner)
      {
        const Eigen::Vector3d p = origin * Eigen::Vector3d(corner & 1 ? half.x() : -half.x(),
                                                           corner & 2 ? half.y() : -half.y(),
                                                           corner & 4 ? half.z() : -half.z());
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
      }
      // Shape and origin are pushed together, keeping both vectors the same length even when
      // elements were skipped above.
      link_shapes.push_back(shape);
      origins.push_back(origin);
    }
    link->setGeometry(link_shapes, origins);
    // With no shapes the limits are still infinite and their sum is NaN, so the zero extents from
    // the constructor are kept. Otherwise, two cubes of side 2 centred at x = 3 and x = -1 span -2
    // to 4, giving an x extent of 6 and a centre offset of 1.
    if (!link_shapes.empty())
      link->setShapeExtents(hi - lo, 0.5 * (hi + lo));
  }
  if (urdf_link->visual && urdf_link->visual->geometry && urdf_link->visual->geometry->type == urdf::Geometry::MESH)
    link->setVisualMeshFilename(static_cast<const urdf::Mesh*>(urdf_link->visual->geometry.get())->filename);

  for (const auto& child : urdf_link->child_links)
    buildRecursive(link, child.get(), srdf_model);
  return joint;
}

// Returns a new joint that the caller owns. A null urdf_joint means the root link, whose joint
// comes from the SRDF or is assumed fixed.
JointModel* RobotModel::constructJointModel(const urdf::Joint* urdf_joint, const urdf::Link* child_link,
                                            const srdf::Model& srdf_model)
{
  if (!urdf_joint)
  {
    // the root: the virtual joint, or a fixed joint to the model frame
    for (const auto& vj : srdf_model.getVirtualJoints())
    {
      if (vj.child_link_ != child_link->name)
        continue;
      if (vj.type_ == "fixed")
        return new FixedJointModel(vj.name_);
      if (vj.type_ == "planar")
        return new PlanarJointModel(vj.name_);
      // Any virtual joint type other than fixed or planar ends up here and becomes floating.
      return new FloatingJointModel(vj.name_);
    }
    return new FixedJointModel("ASSUMED_FIXED_ROOT_JOINT");
  }

  // Equal limits pass, so [0, 0] is accepted and holds the joint at one value, while [1, -1], NaN
  // and infinite limits throw.
  auto check_limits = [&](double lo, double hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi)
      throw ConstructException("Robot model '" + model_name_ + "': joint '" + urdf_joint->name +
                               "' has invalid position limits [" + std::to_string(lo) + ", " + std::to_string(hi) +
                               "]");
  };
  // Applies a symmetric range, so a limit of 2 gives -2 to 2. A missing, zero, negative or
  // non-finite limit leaves the velocity fields of b as they were.
  auto velocity_bounds = [&](VariableBounds& b) {
    if (urdf_joint->limits && urdf_joint->limits->velocity > 0.0 && std::isfinite(urdf_joint->limits->velocity))
    {
      b.velocity_bounded_ = true;
      b.min_velocity_ = -urdf_joint->limits->velocity;
      b.max_velocity_ = urdf_joint->limits->velocity;
    }
  };
  const Eigen::Vector3d axis(urdf_joint->axis.x, urdf_joint->axis.y, urdf_joint->axis.z);
  // Rejects an axis too short to give a direction. Called only for the joint types that move about
  // or along an axis, before anything is allocated.
  auto check_axis = [&]() {
    if (!axis.allFinite() || axis.norm() < 1e-9)
      throw ConstructException("Robot model '" + model_name_ + "': joint '" + urdf_joint->name + "' has no valid axis");
  };
  // Bounded position from the URDF limits (`b`'s own where it has none), velocity from its velocity limit.
  auto set_limited_bounds = [&](JointModel& j, VariableBounds b) {
    b.position_bounded_ = true;
    if (urdf_joint->limits)
    {
      check_limits(urdf_joint->limits->lower, urdf_joint->limits->upper);
      b.min_position_ = urdf_joint->limits->lower;
      b.max_position_ = urdf_joint->limits->upper;
    }
    velocity_bounds(b);
    j.setVariableBounds(j.getName(), b);
  };

  switch (urdf_joint->type)
  {
    case urdf::Joint::REVOLUTE:
    {
      check_axis();
      auto j = std::make_unique<RevoluteJointModel>(urdf_joint->name);
      j->setAxis(axis);
      VariableBounds without_limits;
      // Used only if the URDF gives no limits element: one full turn centred on zero.
      without_limits.min_position_ = -M_PI;
      without_limits.max_position_ = M_PI;
      set_limited_bounds(*j, without_limits);
      return j.release();
    }
    case urdf::Joint::CONTINUOUS:
    {
      check_axis();
      auto* j = new RevoluteJointModel(urdf_joint->name);
      j->setAxis(axis);
      j->setContinuous(true);
      // Starts from the bounds the joint holds after setContinuous and adds only the velocity
      // range. Position limits in the URDF are not read for a continuous joint.
      VariableBounds b = j->getVariableBounds()[0];
      velocity_bounds(b);
      j->setVariableBounds(j->getName(), b);
      return j;
    }
    case urdf::Joint::PRISMATIC:
    {
      check_axis();
      auto j = std::make_unique<PrismaticJointModel>(urdf_joint->name);
      j->setAxis(axis);
      set_limited_bounds(*j, VariableBounds());
      return j.release();
    }
    case urdf::Joint::FLOATING:
      return new FloatingJointModel(urdf_joint->name);
    case urdf::Joint::PLANAR:
      return new PlanarJointModel(urdf_joint->name);
    case urdf::Joint::FIXED:
      return new FixedJointModel(urdf_joint->name);
    default:
      throw ConstructException("Robot model '" + model_name_ + "': joint '" + urdf_joint->name +
                               "' has an unknown type");
  }
}

// Works in two passes. The first records each joint's direct leader; the second collapses chains,
// which needs all direct leaders to be known, since a leader may come later in the vector than its
// follower.
void RobotModel::buildMimic(const urdf::ModelInterface& urdf_model)
{
  for (JointModel* j : joint_model_vector_)
  {
    // A joint that the URDF does not know, such as the virtual joint, has no mimic entry and is
    // skipped.
    const urdf::JointConstSharedPtr uj = urdf_model.getJoint(j->getName());
    if (!uj || !uj->mimic)
      continue;
    auto it = joint_model_map_.find(uj->mimic->joint_name);
    if (it == joint_model_map_.end())
      throw ConstructException("Robot model '" + model_name_ + "': joint '" + j->getName() + "' mimics joint '" +
                               uj->mimic->joint_name + "', which does not exist");
    JointModel* leader = it->second;
    // updateMimicJoints reads one leader value and writes one follower value, so both joints must
    // have exactly one variable.
    if (leader->getVariableCount() != 1 || j->getVariableCount() != 1)
      throw ConstructException("Robot model '" + model_name_ + "': mimic joint '" + j->getName() +
                               "' needs one-variable joints");
    j->setMimic(leader, uj->mimic->multiplier, uj->mimic->offset);
  }
  // A joint mimicking a mimic joint follows the root leader.
  for (JointModel* j : joint_model_vector_)
  {
    if (!j->getMimic())
      continue;
    double factor = j->getMimicFactor(), offset = j->getMimicOffset();
    const JointModel* leader = j->getMimic();
    // Holds the joints already passed on this chain. It starts with j, so a joint that mimics
    // itself is caught on the first step, as is a longer loop once it returns to a known joint.
    std::set<const JointModel*> seen{ j };
    while (leader->getMimic())
    {
      if (!seen.insert(leader).second)
        throw ConstructException("Robot model '" + model_name_ + "': mimic joints form a cycle at '" + j->getName() +
                                 "'");
      // Substitutes the leader's own formula. If j = 2a + 1 and a = 3b + 4, then j = 6b + 9. The
      // offset has to be updated first, because it needs the factor from before this step.
      offset = factor * leader->getMimicOffset() + offset;
      factor = factor * leader->getMimicFactor();
      leader = leader->getMimic();
    }
    j->setMimic(leader, factor, offset);
    // Registered only after the chain is collapsed, so the request goes to the root leader and not
    // to joints in between.
    const_cast<JointModel*>(leader)->addMimicRequest(j);
  }
}

// Does a separate walk of the subtree for each joint, so the cost grows with the number of joints
// times the depth of the tree.
void RobotModel::computeDescendants()
{
  // top stays the same through the recursion while link moves down, so what is found at any depth
  // is added to the joint that started the walk, in depth-first order.
  std::function<void(JointModel*, const LinkModel*)> visit = [&](JointModel* top, const LinkModel* link) {
    for (const JointModel* cj : link->getChildJointModels())
    {
      top->addDescendantJointModel(cj);
      top->addDescendantLinkModel(cj->getChildLinkModel());
      visit(top, cj->getChildLinkModel());
    }
  };
  for (JointModel* j : joint_model_vector_)
    visit(j, j->getChildLinkModel());
}

// Collects the links joined to the given one through fixed joints alone, going both up and down
// the tree, with their poses relative to the frame implied by transform. The start link is entered
// with transform itself.
void RobotModel::computeFixedTransforms(const LinkModel* link, const Eigen::Isometry3d& transform,
                                        LinkTransformMap& associated_transforms)
{
  std::function<void(const LinkModel*, const Eigen::Isometry3d&, const LinkModel*)> walk =
      [&](const LinkModel* l, const Eigen::Isometry3d& t, const LinkModel* from) {
        associated_transforms[l] = t;
        for (const JointModel* cj : l->getChildJointModels())
        {
          // from is the link just left; skipping it stops the walk from turning back, and since
          // the tree has no loops each link is reached once. Moving joints end the walk, as the
          // pose beyond them is not constant.
          const LinkModel* c = cj->getChildLinkModel();
          if (cj->getType() == JointModel::FIXED && c != from)
            walk(c, t * c->getJointOriginTransform(), l);
        }
        const LinkModel* p = l->getParentLinkModel();
        // Going up uses the inverse of the joint origin. If B sits at x = 0.2 on A and C at x =
        // 0.5 on A, a walk from B puts A at -0.2 and C at 0.3.
        if (p && l->parentJointIsFixed() && p != from)
          walk(p, t * l->getJointOriginTransform().inverse(), l);
      };
  walk(link, transform, nullptr);
}

// An unknown name logs an error and returns null, so callers must test the result. Code in this
// class that wants a specific exception searches joint_model_map_ directly.
const JointModel* RobotModel::getJointModel(const std::string& name) const
{
  auto it = joint_model_map_.find(name);
  if (it == joint_model_map_.end())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint '%s' not found in model '%s'", name.c_str(), model_name_.c_str());
    return nullptr;
  }
  return it->second;
}

JointModel* RobotModel::getJointModel(const std::string& name)
{
  // The cast to const selects the const overload; without it this function would call itself
  // forever.
  return const_cast<JointModel*>(static_cast<const RobotModel*>(this)->getJointModel(name));
}

const JointModel* RobotModel::getJointModel(int index) const
{
  // The negative test comes first because converting a negative int to size_t gives a huge number.
  if (index < 0 || static_cast<std::size_t>(index) >= joint_model_vector_.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint index %d out of bounds of model '%s'", index, model_name_.c_str());
    return nullptr;
  }
  return joint_model_vector_[index];
}

// Passing has_link tells the function that a missing link is an expected outcome: the answer goes
// into the flag and no error is logged. The return value is null for an unknown name either way.
const LinkModel* RobotModel::getLinkModel(const std::string& name, bool* has_link) const
{
  auto it = link_model_map_.find(name);
  if (has_link)
    *has_link = it != link_model_map_.end();
  if (it == link_model_map_.end())
  {
    if (!has_link)
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link '%s' not found in model '%s'", name.c_str(), model_name_.c_str());
    return nullptr;
  }
  return it->second;
}

LinkModel* RobotModel::getLinkModel(const std::string& name, bool* has_link)
{
  return const_cast<LinkModel*>(static_cast<const RobotModel*>(this)->getLinkModel(name, has_link));
}

const LinkModel* RobotModel::getLinkModel(int index, bool* has_link) const
{
  const bool ok = index >= 0 && static_cast<std::size_t>(index) < link_model_vector_.size();
  if (has_link)
    *has_link = ok;
  if (!ok)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Link index %d out of bounds of model '%s'", index, model_name_.c_str());
    return nullptr;
  }
  return link_model_vector_[index];
}

// Climbs while the joint above is fixed, ending at the topmost link that moves as one body with
// the given one. A link below a moving joint is returned unchanged, and the climb stops at the
// root even if its joint is fixed. Null gives null.
const LinkModel* RobotModel::getRigidlyConnectedParentLinkModel(const LinkModel* link)
{
  if (!link)
    return nullptr;
  while (link->parentJointIsFixed() && link->getParentLinkModel())
    link = link->getParentLinkModel();
  return link;
}

// Throws for an unknown name, since an int result has no null to return. The name of a joint with
// several variables yields its first index.
int RobotModel::getVariableIndex(const std::string& variable) const
{
  auto it = variable_index_map_.find(variable);
  if (it == variable_index_map_.end())
    throw Exception("Variable '" + variable + "' is not known to model '" + model_name_ + "'");
  return it->second;
}

// values must have room for variable_count_ doubles. Mimic joints first receive their own defaults
// and are then overwritten from their leaders, so the result is consistent.
void RobotModel::getVariableDefaultPositions(double* values) const
{
  for (const JointModel* j : joint_model_vector_)
    j->getVariableDefaultPositions(values + j->getFirstVariableIndex());
  updateMimicJoints(values);
}

void RobotModel::getVariableDefaultPositions(std::vector<double>& values) const
{
  values.resize(variable_count_);
  getVariableDefaultPositions(values.data());
}

void RobotModel::getVariableDefaultPositions(std::map<std::string, double>& values) const
{
  std::vector<double> v;
  getVariableDefaultPositions(v);
  // Entries already in the map under other names are kept; only this model's variables are
  // written.
  for (std::size_t i = 0; i < variable_names_.size(); ++i)
    values[variable_names_[i]] = v[i];
}

// Samples active joints only. Mimic joints follow from them, and joints without variables have
// nothing to fill, so every slot is still written.
void RobotModel::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng, double* values) const
{
  for (const JointModel* j : active_joint_model_vector_)
    j->getVariableRandomPositions(rng, values + j->getFirstVariableIndex());
  updateMimicJoints(values);
}

void RobotModel::getVariableRandomPositions(random_numbers::RandomNumberGenerator& rng,
                                            std::vector<double>& values) const
{
  values.resize(variable_count_);
  getVariableRandomPositions(rng, values.data());
}

// Stops at the first active joint outside its bounds. Mimic joints are not tested, as their values
// derive from their leaders.
bool RobotModel::satisfiesPositionBounds(const double* state, double margin) const
{
  for (const JointModel* j : active_joint_model_vector_)
    if (!j->satisfiesPositionBounds(state + j->getFirstVariableIndex(), margin))
      return false;
  return true;
}

void RobotModel::enforcePositionBounds(double* state) const
{
  for (const JointModel* j : active_joint_model_vector_)
    j->enforcePositionBounds(state + j->getFirstVariableIndex());
  // Correcting a leader changes what its followers should be, so they are recomputed last.
  updateMimicJoints(state);
}

// The order of the loop does not matter, because buildMimic has pointed each follower at a root
// leader that is not itself a mimic joint. With factor -1 and offset 0.5, a leader at 0.2 puts its
// follower at 0.3.
void RobotModel::updateMimicJoints(double* values) const
{
  for (const JointModel* m : mimic_joints_)
    values[m->getFirstVariableIndex()] =
        m->getMimicFactor() * values[m->getMimic()->getFirstVariableIndex()] + m->getMimicOffset();
}

// Sums the joint distances weighted by each joint's distance factor. Mimic joints are left out, so
// a leader's motion is not counted again through its followers.
double RobotModel::distance(const double* state1, const double* state2) const
{
  double d = 0.0;
  for (const JointModel* j : active_joint_model_vector_)
  {
    const int s = j->getFirstVariableIndex();
    d += j->getDistanceFactor() * j->distance(state1 + s, state2 + s);
  }
  return d;
}

// Each active joint interpolates with its own rule; followers are computed from the interpolated
// leaders and not from their values in the two end states.
void RobotModel::interpolate(const double* from, const double* to, double t, double* state) const
{
  for (const JointModel* j : active_joint_model_vector_)
  {
    const int s = j->getFirstVariableIndex();
    j->interpolate(from + s, to + s, t, state + s);
  }
  updateMimicJoints(state);
}

// The bounds must be in the order of the active joints, since pairing is by position. If the
// lengths differ, the surplus entries of the longer list add nothing.
double RobotModel::getMaximumExtent(const JointBoundsVector& active_joint_bounds) const
{
  double e = 0.0;
  for (std::size_t i = 0; i < active_joint_model_vector_.size() && i < active_joint_bounds.size(); ++i)
    e += active_joint_model_vector_[i]->getDistanceFactor() *
         active_joint_model_vector_[i]->getMaximumExtent(*active_joint_bounds[i]);
  return e;
}

const JointModelGroup* RobotModel::getJointModelGroup(const std::string& name) const
{
  auto it = joint_model_group_map_.find(name);
  if (it == joint_model_group_map_.end())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Group '%s' not found in model '%s'", name.c_str(), model_name_.c_str());
    return nullptr;
  }
  return it->second;
}

JointModelGroup* RobotModel::getJointModelGroup(const std::string& name)
{
  return const_cast<JointModelGroup*>(static_cast<const RobotModel*>(this)->getJointModelGroup(name));
}

// The end effector's own name takes precedence; a group name is tried only when that fails, and
// only counts if the group is marked as an end effector. The error is logged after both lookups
// miss.
const JointModelGroup* RobotModel::getEndEffector(const std::string& name) const
{
  auto it = end_effectors_map_.find(name);
  if (it == end_effectors_map_.end())
  {
    // an end effector may also be asked for by its group's name
    auto g = joint_model_group_map_.find(name);
    if (g != joint_model_group_map_.end() && g->second->isEndEffector())
      return g->second;
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "End effector '%s' not found in model '%s'", name.c_str(), model_name_.c_str());
    return nullptr;
  }
  return it->second;
}

JointModelGroup* RobotModel::getEndEffector(const std::string& name)
{
  return const_cast<JointModelGroup*>(static_cast<const RobotModel*>(this)->getEndEffector(name));
}

// Finds the deepest joint that lies on the path to the root from both a and b. A joint counts as
// its own ancestor, so if b is above a the result is b, and equal arguments return that joint.
// Null for either gives null.
const JointModel* RobotModel::getCommonRoot(const JointModel* a, const JointModel* b) const
{
  if (!a || !b)
    return nullptr;
  std::set<const JointModel*> ancestors_of_a;
  for (const JointModel* j = a; j; j = j->getParentLinkModel() ? j->getParentLinkModel()->getParentJointModel() : nullptr)
    ancestors_of_a.insert(j);
  // Climbing from b upwards makes the first hit the deepest shared joint; joints met later would
  // be closer to the root.
  for (const JointModel* j = b; j; j = j->getParentLinkModel() ? j->getParentLinkModel()->getParentJointModel() : nullptr)
    if (ancestors_of_a.count(j))
      return j;
  return root_joint_;
}

// Resolves each SRDF group to a list of joints, creates the groups, and then works out which
// groups contain which.
void RobotModel::buildGroups(const srdf::Model& srdf_model)
{
  const auto& groups = srdf_model.getGroups();
  // joints of each group, subgroups resolved (the SRDF parser refuses cycles)
  std::map<std::string, std::vector<const JointModel*>> resolved;
  std::function<const std::vector<const JointModel*>&(const srdf::Model::Group&)> resolve =
      [&](const srdf::Model::Group& g) -> const std::vector<const JointModel*>& {
    // Each group is resolved once and remembered by name, so a subgroup may be defined before or
    // after the groups using it. References returned from here stay valid while recursion adds
    // entries, because std::map does not move its elements.
    auto it = resolved.find(g.name_);
    if (it != resolved.end())
      return it->second;
    std::vector<const JointModel*> joints;
    const std::string where = "Robot model '" + model_name_ + "', group '" + g.name_ + "': ";
    for (const auto& jn : g.joints_)
    {
      auto j = joint_model_map_.find(jn);
      if (j == joint_model_map_.end())
        throw ConstructException(where + "joint '" + jn + "' is not in the model");
      joints.push_back(j->second);
    }
    for (const auto& ln : g.links_)
    {
      auto l = link_model_map_.find(ln);
      if (l == link_model_map_.end())
        throw ConstructException(where + "link '" + ln + "' is not in the model");
      // A link stands for the joint directly above it; the root link brings in the root joint.
      joints.push_back(l->second->getParentJointModel());
    }
    for (const auto& [base, tip] : g.chains_)
    {
      auto b = link_model_map_.find(base);
      auto t = link_model_map_.find(tip);
      if (b == link_model_map_.end())
        throw ConstructException(where + "chain base link '" + base + "' is not in the model");
      if (t == link_model_map_.end())
        throw ConstructException(where + "chain tip link '" + tip + "' is not in the model");
      std::vector<const JointModel*> chain;
      const LinkModel* l = t->second;
      // Climbs from the tip and stops at the base, so the joint above the base link is not part of
      // the chain. Running past the root leaves l null, which means the base is not an ancestor of
      // the tip.
      while (l && l != b->second)
      {
        chain.push_back(l->getParentJointModel());
        l = l->getParentLinkModel();
      }
      if (!l)
        throw ConstructException(where + "chain tip link '" + tip + "' is not below base link '" + base + "'");
      // Happens when base and tip are the same link.
      if (chain.empty())
        throw ConstructException(where + "chain from '" + base + "' to '" + tip + "' has no joints");
      // The climb collected joints from tip to base, so they are added in reverse. With joints J1,
      // J2 and J3 from base to tip, chain holds J3, J2, J1 and the group receives J1, J2, J3.
      joints.insert(joints.end(), chain.rbegin(), chain.rend());
    }
    for (const auto& sg : g.subgroups_)
    {
      auto s = std::find_if(groups.begin(), groups.end(), [&](const srdf::Model::Group& x) { return x.name_ == sg; });
      if (s == groups.end())
        throw ConstructException(where + "subgroup '" + sg + "' is not defined");
      const auto& sj = resolve(*s);
      joints.insert(joints.end(), sj.begin(), sj.end());
    }
    if (joints.empty())
      throw ConstructException(where + "the group has no joints");
    return resolved[g.name_] = joints;
  };

  for (const auto& g : groups)
  {
    // Checked before creating anything, because a second group of that name would replace the
    // first in the map and would also pick up its remembered joint list.
    if (joint_model_group_map_.count(g.name_))
      throw ConstructException("Robot model '" + model_name_ + "': group '" + g.name_ + "' defined twice");
    auto* jmg = new JointModelGroup(g.name_, g, resolve(g), this);
    joint_model_group_map_[g.name_] = jmg;
    // From here on the group is owned through this vector, so the constructor's cleanup or the
    // destructor deletes it.
    joint_model_groups_.push_back(jmg);
    joint_model_groups_const_.push_back(jmg);
    joint_model_group_names_.push_back(g.name_);
  }

  // subgroups: the other groups whose joints all belong to this one
  for (JointModelGroup* jmg : joint_model_groups_)
  {
    // Based on joint names, not on the SRDF's subgroup entries: with arm {J1, J2} and whole {J1,
    // J2, J3}, whole lists arm even if the SRDF never links them. Two groups with equal joint sets
    // list each other. Needs all groups to exist, hence the second loop.
    std::vector<std::string> subs;
    const auto& jn = jmg->getJointModelNames();
    const std::set<std::string> mine(jn.begin(), jn.end());
    for (const JointModelGroup* other : joint_model_groups_)
    {
      if (other == jmg)
        continue;
      bool inside = true;
      for (const auto& n : other->getJointModelNames())
        inside = inside && mine.count(n);
      if (inside)
        subs.push_back(other->getName());
    }
    jmg->setSubgroupNames(subs);
  }
}

// Turns the SRDF's named states into values per variable. A joint that a state leaves out is
// absent from the stored map and gets no default here.
void RobotModel::buildGroupStates(const srdf::Model& srdf_model)
{
  for (const auto& gs : srdf_model.getGroupStates())
  {
    auto it = joint_model_group_map_.find(gs.group_);
    if (it == joint_model_group_map_.end())
      throw ConstructException("Robot model '" + model_name_ + "': group state '" + gs.name_ + "' names unknown group '" +
                               gs.group_ + "'");
    JointModelGroup* jmg = it->second;
    std::map<std::string, double> state;
    for (const auto& [joint_name, values] : gs.joint_values_)
    {
      // Membership is tested before the lookup because operator[] would insert a null entry for an
      // unknown name into joint_model_map_.
      const JointModel* j = jmg->hasJointModel(joint_name) ? joint_model_map_[joint_name] : nullptr;
      if (!j)
        throw ConstructException("Robot model '" + model_name_ + "': group state '" + gs.name_ + "' sets joint '" +
                                 joint_name + "', which is not in group '" + gs.group_ + "'");
      if (values.size() != j->getVariableCount())
        throw ConstructException("Robot model '" + model_name_ + "': group state '" + gs.name_ + "' gives joint '" +
                                 joint_name + "' " + std::to_string(values.size()) + " values, it takes " +
                                 std::to_string(j->getVariableCount()));
      // Values are matched to the joint's variables by position, which the size test above makes
      // possible.
      for (std::size_t i = 0; i < values.size(); ++i)
        state[j->getVariableNames()[i]] = values[i];
    }
    jmg->addDefaultState(gs.name_, state);
  }
}

// Marks the component group as an end effector, makes it reachable by the end effector's name, and
// tells the groups that carry it.
void RobotModel::buildGroupsInfoEndEffectors(const srdf::Model& srdf_model)
{
  for (const auto& eef : srdf_model.getEndEffectors())
  {
    const std::string where = "Robot model '" + model_name_ + "', end effector '" + eef.name_ + "': ";
    auto it = joint_model_group_map_.find(eef.component_group_);
    if (it == joint_model_group_map_.end())
      throw ConstructException(where + "group '" + eef.component_group_ + "' is not defined");
    if (!link_model_map_.count(eef.parent_link_))
      throw ConstructException(where + "parent link '" + eef.parent_link_ + "' is not in the model");
    JointModelGroup* jmg = it->second;
    jmg->setEndEffectorName(eef.name_);
    jmg->setEndEffectorParent(eef.parent_group_, eef.parent_link_);
    end_effectors_map_[eef.name_] = jmg;
    end_effectors_.push_back(jmg);

    // A named parent group is the only one that gets the attachment. It must exist, or the build
    // fails.
    if (!eef.parent_group_.empty())
    {
      auto pg = joint_model_group_map_.find(eef.parent_group_);
      if (pg == joint_model_group_map_.end())
        throw ConstructException(where + "parent group '" + eef.parent_group_ + "' is not defined");
      pg->second->attachEndEffector(eef.name_);
    }
    else
    {
      // Without a named parent, each other group containing the parent link gets the end effector;
      // the component group itself is excluded. If no group contains that link, nothing is
      // attached.
      for (JointModelGroup* g : joint_model_groups_)
        if (g != jmg && g->hasLinkModel(eef.parent_link_))
          g->attachEndEffector(eef.name_);
    }
  }
}

// An unknown group name is logged and skipped, so the remaining entries still take effect. Groups
// not named in the map are left as they are.
void RobotModel::setKinematicsAllocators(const std::map<std::string, SolverAllocatorFn>& allocators)
{
  for (const auto& [group, allocator] : allocators)
  {
    auto it = joint_model_group_map_.find(group);
    if (it == joint_model_group_map_.end())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "No group '%s' for a kinematics solver", group.c_str());
      continue;
    }
    it->second->setSolverAllocators(allocator);
  }
}

void RobotModel::printModelInfo(std::ostream& out) const
{
  out << "Model " << model_name_ << " in frame " << model_frame_ << ", using " << variable_count_ << " variables"
      << std::endl;
  // variable_names_ and joints_of_variable_ were filled side by side in buildModel, so index i
  // gives a variable and the joint that holds its bounds.
  for (std::size_t i = 0; i < variable_names_.size(); ++i)
    out << "  " << variable_names_[i] << " " << joints_of_variable_[i]->getVariableBounds(variable_names_[i])
        << std::endl;
  for (const JointModelGroup* g : joint_model_groups_)
    g->printGroupInfo(out);
}
}  // namespace core
}  // namespace moveit
