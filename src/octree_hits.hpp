#ifndef ZEK__OCTREE_HITS_HPP_
#define ZEK__OCTREE_HITS_HPP_

// Occupied-only insertion into octomap trees, shared by the collision
// manager's point-cloud, camera and merge paths (internal; needs octomap).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <octomap/OcTree.h>

namespace zek
{
namespace octree_hits
{
/// Adds one occupied measurement per point (or per covered cell) to `tree`:
/// hits that fall into one cell are summed first, which gives the cell the
/// same clamped log-odds as inserting them one by one (every update is a
/// hit, so clamping once at the end equals clamping at each step), at a
/// fraction of the cost. Ancestors are brought up to date by the caller.
class HitAccumulator
{
public:
  explicit HitAccumulator(octomap::OcTree & tree) : tree_(tree) {}

  void add(const octomap::OcTreeKey & key) {++hits_[key];}

  bool addPoint(float x, float y, float z)
  {
    octomap::OcTreeKey key;
    if (!tree_.coordToKeyChecked(octomap::point3d(x, y, z), key)) {
      return false;
    }
    add(key);
    return true;
  }

  void reserve(std::size_t n) {hits_.reserve(n);}

  void apply()
  {
    const float hit = tree_.getProbHitLog();
    for (const auto & entry : hits_) {
      tree_.updateNode(entry.first, hit * static_cast<float>(entry.second), true);
    }
    hits_.clear();
  }

  /// One hit per cell, however often it was added.
  void applyOnce()
  {
    const float hit = tree_.getProbHitLog();
    for (const auto & entry : hits_) {
      tree_.updateNode(entry.first, hit, true);
    }
    hits_.clear();
  }

private:
  octomap::OcTree & tree_;
  std::unordered_map<octomap::OcTreeKey, std::uint32_t, octomap::OcTreeKey::KeyHash> hits_;
};

/// Inner-node occupancy recomputed once, after lazy updates.
inline void finishTree(octomap::OcTree & tree)
{
  tree.updateInnerOccupancy();
  tree.prune();
}

/// One occupied measurement per point whose x, y and z are all finite (no
/// ray casting, no filter), then the inner nodes. `points` is any range of
/// values with float members x, y, z (PCL points, for one). Returns how many
/// points entered the tree: finite ones outside the tree's range do not.
template<class PointRange>
std::size_t insertOccupiedPoints(octomap::OcTree & tree, const PointRange & points)
{
  HitAccumulator hits(tree);
  hits.reserve(points.size() / 4 + 16);
  std::size_t inserted = 0;
  for (const auto & p : points) {
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && hits.addPoint(p.x, p.y, p.z)) {
      ++inserted;
    }
  }
  hits.apply();
  finishTree(tree);
  return inserted;
}
}  // namespace octree_hits
}  // namespace zek

#endif  // ZEK__OCTREE_HITS_HPP_
