/*
 * Holds the geometry of an object fixed to a robot link and derives its global poses from that
 * link's transform. Poses relative to the link or to the object are stored, and computeTransform
 * must be called again whenever the parent link moves, or the global ones go stale. Subframe
 * lookups accept a plain name or one prefixed with the body's id.
 */
#include "moveit/robot_state/attached_body.h"

namespace moveit
{
namespace core
{
AttachedBody::AttachedBody(const LinkModel* parent, const std::string& id, const Eigen::Isometry3d& pose,
                           const std::vector<shapes::ShapeConstPtr>& shapes,
                           const EigenSTL::vector_Isometry3d& shape_poses, const std::set<std::string>& touch_links,
                           const trajectory_msgs::msg::JointTrajectory& detach_posture,
                           const moveit::core::FixedTransformsMap& subframe_poses)
  : parent_link_model_(parent)
  , id_(id)
  , pose_(pose)
  , global_pose_(pose)
  , shapes_(shapes)
  , shape_poses_(shape_poses)
  , touch_links_(touch_links)
  , detach_posture_(detach_posture)
  , subframe_poses_(subframe_poses)
  , global_subframe_poses_(subframe_poses)
{
  // A short pose list is padded with identity and a long one is cut: three shapes with two poses
  // put the third at the object's origin. Code that walks shapes and poses by one index relies on
  // equal lengths.
  shape_poses_.resize(shapes_.size(), Eigen::Isometry3d::Identity());
  // The product of object pose and shape pose is cached, which leaves one multiplication per shape
  // in computeTransform.
  for (const auto& p : shape_poses_)
    shape_poses_in_link_frame_.push_back(pose_ * p);
  global_collision_body_transforms_ = shape_poses_in_link_frame_;
}

AttachedBody::~AttachedBody() = default;

void AttachedBody::setSubframeTransforms(const moveit::core::FixedTransformsMap& subframe_poses)
{
  subframe_poses_ = subframe_poses;
  // Replacing the whole map drops names that are gone; computeTransform writes only current names
  // and would leave old ones behind.
  global_subframe_poses_ = subframe_poses;
  // global_pose_ is the parent transform times pose_, so multiplying by the inverse of pose_
  // recovers the parent transform.
  computeTransform(global_pose_ * pose_.inverse());
}

void AttachedBody::computeTransform(const Eigen::Isometry3d& parent_link_global_transform)
{
  // Along one axis, a link at 1.0, pose_ at 0.2 and a shape at 0.1 in the object put the object at
  // 1.2 and the shape at 1.3.
  global_pose_ = parent_link_global_transform * pose_;
  for (std::size_t i = 0; i < shape_poses_in_link_frame_.size(); ++i)
    global_collision_body_transforms_[i] = parent_link_global_transform * shape_poses_in_link_frame_[i];
  for (const auto& [name, p] : subframe_poses_)
    global_subframe_poses_[name] = global_pose_ * p;
}

namespace
{
// "body/sub" names the subframe "sub" of body "body"; a bare name is the subframe itself.
std::string localName(const std::string& id, const std::string& frame_name)
{
  // For id "box", "box/tip" gives "tip", while "boxer/tip" and "box/" come back whole. The length
  // test comes first and keeps the index of the slash in range.
  if (frame_name.size() > id.size() + 1 && frame_name.compare(0, id.size(), id) == 0 && frame_name[id.size()] == '/')
    return frame_name.substr(id.size() + 1);
  return frame_name;
}

const Eigen::Isometry3d& lookup(const moveit::core::FixedTransformsMap& map, const std::string& name, bool* found)
{
  // Being static, the identity can be returned by reference for a missing name. Only found tells
  // that case from a real identity transform.
  static const Eigen::Isometry3d IDENTITY = Eigen::Isometry3d::Identity();
  auto it = map.find(name);
  if (found)
    *found = it != map.end();
  return it == map.end() ? IDENTITY : it->second;
}
}  // namespace

const Eigen::Isometry3d& AttachedBody::getSubframeTransform(const std::string& frame_name, bool* found) const
{
  return lookup(subframe_poses_, localName(id_, frame_name), found);
}

const Eigen::Isometry3d& AttachedBody::getGlobalSubframeTransform(const std::string& frame_name, bool* found) const
{
  return lookup(global_subframe_poses_, localName(id_, frame_name), found);
}

bool AttachedBody::hasSubframeTransform(const std::string& frame_name) const
{
  return subframe_poses_.count(localName(id_, frame_name)) > 0;
}
}  // namespace core
}  // namespace moveit
