// Whether a scene's octomap object shows an obstacle at a place: the tests
// of clouds, depth images and move_group's scene all ask it.
#pragma once

#include <string>

#include <Eigen/Geometry>
#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>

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
  const Eigen::Vector3d c = (object->pose_ * object->shape_poses_.front()).inverse() * centre;
  const octomap::point3d lo(float(c.x() - half), float(c.y() - half), float(c.z() - half));
  const octomap::point3d hi(float(c.x() + half), float(c.y() + half), float(c.z() + half));
  for (auto it = tree->octree->begin_leafs_bbx(lo, hi), end = tree->octree->end_leafs_bbx(); it != end; ++it)
    if (tree->octree->isNodeOccupied(*it))
      return true;
  return false;
}
