#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <eigen_stl_containers/eigen_stl_containers.h>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "moveit/robot_model/link_model.h"
#include "moveit/transforms/transforms.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
class AttachedBody;
using AttachedBodyCallback = std::function<void(AttachedBody* body, bool attached)>;

/// A body rigidly attached to a robot link (a tool, a grasped object).
/// Its pose is relative to the link; its shapes and subframes are relative to
/// the body's own frame. The global transforms follow the link once the
/// owning RobotState updates them.
class MOVEIT_CORE_PUBLIC AttachedBody
{
public:
  AttachedBody(const LinkModel* parent, const std::string& id, const Eigen::Isometry3d& pose,
               const std::vector<shapes::ShapeConstPtr>& shapes, const EigenSTL::vector_Isometry3d& shape_poses,
               const std::set<std::string>& touch_links, const trajectory_msgs::msg::JointTrajectory& detach_posture,
               const moveit::core::FixedTransformsMap& subframe_poses = moveit::core::FixedTransformsMap());
  ~AttachedBody();

  const std::string& getName() const { return id_; }
  /// Pose of the body in the link frame.
  const Eigen::Isometry3d& getPose() const { return pose_; }
  /// Pose of the body in the model frame (as of the last update).
  const Eigen::Isometry3d& getGlobalPose() const { return global_pose_; }
  const std::string& getAttachedLinkName() const { return parent_link_model_->getName(); }
  const LinkModel* getAttachedLink() const { return parent_link_model_; }
  const std::vector<shapes::ShapeConstPtr>& getShapes() const { return shapes_; }
  /// Shape poses in the body frame.
  const EigenSTL::vector_Isometry3d& getShapePoses() const { return shape_poses_; }
  /// Shape poses in the link frame.
  const EigenSTL::vector_Isometry3d& getShapePosesInLinkFrame() const { return shape_poses_in_link_frame_; }
  /// Robot links this body may touch without that counting as a collision.
  const std::set<std::string>& getTouchLinks() const { return touch_links_; }
  const trajectory_msgs::msg::JointTrajectory& getDetachPosture() const { return detach_posture_; }
  const moveit::core::FixedTransformsMap& getSubframes() const { return subframe_poses_; }
  const moveit::core::FixedTransformsMap& getGlobalSubframeTransforms() const { return global_subframe_poses_; }
  void setSubframeTransforms(const moveit::core::FixedTransformsMap& subframe_poses);
  /// Subframe pose in the body frame; frame_name may carry the "<body>/" prefix.
  const Eigen::Isometry3d& getSubframeTransform(const std::string& frame_name, bool* found = nullptr) const;
  const Eigen::Isometry3d& getGlobalSubframeTransform(const std::string& frame_name, bool* found = nullptr) const;
  bool hasSubframeTransform(const std::string& frame_name) const;
  /// Shape poses in the model frame (as of the last update).
  const EigenSTL::vector_Isometry3d& getGlobalCollisionBodyTransforms() const
  {
    return global_collision_body_transforms_;
  }
  /// Moves the body to follow its link, given the link's global transform.
  void computeTransform(const Eigen::Isometry3d& parent_link_global_transform);

private:
  const LinkModel* parent_link_model_;
  std::string id_;
  Eigen::Isometry3d pose_;
  Eigen::Isometry3d global_pose_;
  std::vector<shapes::ShapeConstPtr> shapes_;
  EigenSTL::vector_Isometry3d shape_poses_;
  EigenSTL::vector_Isometry3d shape_poses_in_link_frame_;
  std::set<std::string> touch_links_;
  trajectory_msgs::msg::JointTrajectory detach_posture_;
  moveit::core::FixedTransformsMap subframe_poses_;
  moveit::core::FixedTransformsMap global_subframe_poses_;
  EigenSTL::vector_Isometry3d global_collision_body_transforms_;
};
}  // namespace core
}  // namespace moveit
