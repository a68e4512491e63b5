/*
 * Keeps one link's place in the robot tree and its collision geometry; the setters refresh derived
 * flags together with the data they describe, so readers need not recompute them.
 */
#include "moveit/robot_model/joint_model.h"
#include "moveit/robot_model/link_model.h"

namespace moveit
{
namespace core
{
LinkModel::LinkModel(const std::string& name)
  : name_(name)
  , parent_joint_model_(nullptr)
  , parent_link_model_(nullptr)
  , is_parent_joint_fixed_(false)
  , joint_origin_transform_is_identity_(true)
  , joint_origin_transform_(Eigen::Isometry3d::Identity())
  , shape_extents_(Eigen::Vector3d::Zero())
  , centered_bounding_box_offset_(Eigen::Vector3d::Zero())
  , link_index_(-1)
  , first_collision_body_transform_index_(-1)
{
}

LinkModel::~LinkModel() = default;

void LinkModel::setParentJointModel(const JointModel* joint)
{
  parent_joint_model_ = joint;
  // A null joint short-circuits to false, so a link without a parent joint counts as not fixed.
  is_parent_joint_fixed_ = joint && joint->getType() == JointModel::FIXED;
}

void LinkModel::setJointOriginTransform(const Eigen::Isometry3d& transform)
{
  joint_origin_transform_ = transform;
  // The flag must be set together with the transform; offsets below 1e-12 count as identity.
  joint_origin_transform_is_identity_ = transform.linear().isIdentity(1e-12) && transform.translation().norm() < 1e-12;
}

void LinkModel::setGeometry(const std::vector<shapes::ShapeConstPtr>& shapes, const EigenSTL::vector_Isometry3d& origins)
{
  shapes_ = shapes;
  collision_origin_transform_ = origins;
  collision_origin_transform_is_identity_.clear();
  // One flag per origin, in the same order, so index i means the same shape in all three vectors;
  // clearing first keeps repeated calls from appending.
  for (const auto& o : origins)
    collision_origin_transform_is_identity_.push_back(o.linear().isIdentity(1e-12) && o.translation().norm() < 1e-12 ? 1 :
                                                                                                                      0);
}

void LinkModel::setShapeExtents(const Eigen::Vector3d& extents, const Eigen::Vector3d& center_offset)
{
  shape_extents_ = extents;
  centered_bounding_box_offset_ = center_offset;
}
}  // namespace core
}  // namespace moveit
