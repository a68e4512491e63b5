/*
 * Pairs an octomap tree with a shared mutex and a change callback. The tree operations take no
 * lock themselves: users hold reading() or writing() around them, let go, and after a change call
 * triggerUpdateCallback() to tell the listener.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <octomap/octomap.h>

namespace occupancy_map_monitor
{
/// An octree with the reader-writer lock its users share.
class OccMapTree : public octomap::OcTree
{
public:
  explicit OccMapTree(double resolution) : octomap::OcTree(resolution) {}

  void lockRead() { tree_mutex_.lock_shared(); }
  void unlockRead() { tree_mutex_.unlock_shared(); }
  void lockWrite() { tree_mutex_.lock(); }
  void unlockWrite() { tree_mutex_.unlock(); }

  using ReadLock = std::shared_lock<std::shared_mutex>;
  using WriteLock = std::unique_lock<std::shared_mutex>;
  ReadLock reading() { return ReadLock(tree_mutex_); }
  WriteLock writing() { return WriteLock(tree_mutex_); }

  // Runs the callback on the calling thread. Call it after releasing writing(): std::shared_mutex
  // is not recursive, so a callback that asks for reading() would deadlock.
  void triggerUpdateCallback()
  {
    if (update_callback_)
      update_callback_();
  }
  void setUpdateCallback(const std::function<void()>& update_callback) { update_callback_ = update_callback; }

private:
  std::shared_mutex tree_mutex_;
  std::function<void()> update_callback_;
};

using OccMapTreePtr = std::shared_ptr<OccMapTree>;
using OccMapTreeConstPtr = std::shared_ptr<const OccMapTree>;
}  // namespace occupancy_map_monitor
