#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <eigen_stl_containers/eigen_stl_containers.h>
#include <geometric_shapes/shapes.h>

#include "moveit_core/visibility_control.hpp"


namespace moveit
{
namespace core
{
class JointModel;
class LinkModel;

/// Transforms of links rigidly attached to a link, relative to that link.
using LinkTransformMap = std::map<const LinkModel*, Eigen::Isometry3d, std::less<const LinkModel*>,
                                  Eigen::aligned_allocator<std::pair<const LinkModel* const, Eigen::Isometry3d>>>;

/// A rigid body of the robot. Owned by the RobotModel.
class MOVEIT_CORE_PUBLIC LinkModel
{
public:
  explicit LinkModel(const std::string& name);
  ~LinkModel();

  const std::string& getName() const { return name_; }
  int getLinkIndex() const { return link_index_; }
  void setLinkIndex(int index) { link_index_ = index; }
  int getFirstCollisionBodyTransformIndex() const { return first_collision_body_transform_index_; }
  void setFirstCollisionBodyTransformIndex(int index) { first_collision_body_transform_index_ = index; }

  const JointModel* getParentJointModel() const { return parent_joint_model_; }
  void setParentJointModel(const JointModel* joint);
  const LinkModel* getParentLinkModel() const { return parent_link_model_; }
  void setParentLinkModel(const LinkModel* link) { parent_link_model_ = link; }
  const std::vector<const JointModel*>& getChildJointModels() const { return child_joint_models_; }
  void addChildJointModel(const JointModel* joint) { child_joint_models_.push_back(joint); }

  /// Pose of the parent joint's frame in the parent link's frame (the URDF joint origin).
  const Eigen::Isometry3d& getJointOriginTransform() const { return joint_origin_transform_; }
  bool jointOriginTransformIsIdentity() const { return joint_origin_transform_is_identity_; }
  void setJointOriginTransform(const Eigen::Isometry3d& transform);
  bool parentJointIsFixed() const { return is_parent_joint_fixed_; }

  /// Collision geometry: one shape per URDF <collision>, each with its origin in the link frame.
  const std::vector<shapes::ShapeConstPtr>& getShapes() const { return shapes_; }
  const EigenSTL::vector_Isometry3d& getCollisionOriginTransforms() const { return collision_origin_transform_; }
  const std::vector<int>& areCollisionOriginTransformsIdentity() const { return collision_origin_transform_is_identity_; }
  void setGeometry(const std::vector<shapes::ShapeConstPtr>& shapes, const EigenSTL::vector_Isometry3d& origins);
  /// Size of the axis-aligned box around the geometry in the link frame (zero without geometry).
  const Eigen::Vector3d& getShapeExtentsAtOrigin() const { return shape_extents_; }
  const Eigen::Vector3d& getCenteredBoundingBoxOffset() const { return centered_bounding_box_offset_; }
  void setShapeExtents(const Eigen::Vector3d& extents, const Eigen::Vector3d& center_offset);

  /// Links attached to this one through fixed joints, with their transforms relative to it.
  const LinkTransformMap& getAssociatedFixedTransforms() const { return associated_fixed_transforms_; }
  void addAssociatedFixedTransform(const LinkModel* link, const Eigen::Isometry3d& transform)
  {
    associated_fixed_transforms_[link] = transform;
  }

  const std::string& getVisualMeshFilename() const { return visual_mesh_filename_; }
  void setVisualMeshFilename(const std::string& filename) { visual_mesh_filename_ = filename; }

private:
  std::string name_;
  const JointModel* parent_joint_model_;
  const LinkModel* parent_link_model_;
  std::vector<const JointModel*> child_joint_models_;
  bool is_parent_joint_fixed_;
  bool joint_origin_transform_is_identity_;
  Eigen::Isometry3d joint_origin_transform_;
  EigenSTL::vector_Isometry3d collision_origin_transform_;
  std::vector<int> collision_origin_transform_is_identity_;
  std::vector<shapes::ShapeConstPtr> shapes_;
  Eigen::Vector3d shape_extents_;
  Eigen::Vector3d centered_bounding_box_offset_;
  LinkTransformMap associated_fixed_transforms_;
  std::string visual_mesh_filename_;
  int link_index_;
  int first_collision_body_transform_index_;
};
}  // namespace core
}  // namespace moveit
