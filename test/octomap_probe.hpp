// Whether a scene's octomap object, or an octomap message, shows an obstacle
// at a place: the tests of clouds, depth images and move_group's scene all
// ask it.
#pragma once

#include <memory>
#include <string>

#include <Eigen/Geometry>
#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>
#include <octomap_msgs/msg/octomap_with_pose.hpp>
#include <tf2_eigen/tf2_eigen.hpp>

/// Whether `tree`, placed at `tree_pose` in the model frame, holds an
/// occupied cell within `half` of `centre` (in the model frame) along each axis.
inline bool octreeHolds(const octomap::OcTree& tree, const Eigen::Isometry3d& tree_pose,
                        const Eigen::Vector3d& centre, double half = 0.06)
{
  const Eigen::Vector3d c = tree_pose.inverse() * centre;
  const octomap::point3d lo(float(c.x() - half), float(c.y() - half), float(c.z() - half));
  const octomap::point3d hi(float(c.x() + half), float(c.y() + half), float(c.z() + half));
  for (auto it = tree.begin_leafs_bbx(lo, hi), end = tree.end_leafs_bbx(); it != end; ++it)
    if (tree.isNodeOccupied(*it))
      return true;
  return false;
}

/// Whether the scene's octomap object `id` holds an occupied cell within
/// `half` of `centre` (in the model frame) along each axis.
inline bool octomapHolds(const planning_scene::PlanningScene& scene, const std::string& id,
                         const Eigen::Vector3d& centre, double half = 0.06)
{
  const auto object = scene.getWorld()->getObject(id);
  if (!object || object->shapes_.empty())
    return false;
  const auto* tree = dynamic_cast<const shapes::OcTree*>(object->shapes_.front().get());
  if (!tree || !tree->octree)
    return false;
  return octreeHolds(*tree->octree, object->pose_ * object->shape_poses_.front(), centre, half);
}

/// The same for an octomap as a planning scene update carries it, its
/// origin in the model frame.
inline bool octomapHolds(const octomap_msgs::msg::OctomapWithPose& map, const Eigen::Vector3d& centre,
                         double half = 0.06)
{
  if (map.octomap.data.empty())
    return false;
  const std::unique_ptr<octomap::AbstractOcTree> tree(octomap_msgs::msgToMap(map.octomap));
  const auto* octree = dynamic_cast<const octomap::OcTree*>(tree.get());
  if (!octree)
    return false;
  Eigen::Isometry3d origin;
  tf2::fromMsg(map.origin, origin);
  return octreeHolds(*octree, origin, centre, half);
}
