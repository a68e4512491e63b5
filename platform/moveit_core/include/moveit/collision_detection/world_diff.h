#pragma once

#include <map>
#include <memory>
#include <string>

#include "moveit/collision_detection/world.h"
#include "moveit/macros/class_forward.h"
#include "moveit_core/visibility_control.hpp"

namespace collision_detection
{
MOVEIT_CLASS_FORWARD(WorldDiff);

/// Records which objects of a world changed, and how, since it was created or cleared.
class MOVEIT_CORE_PUBLIC WorldDiff
{
public:
  WorldDiff();
  explicit WorldDiff(const WorldPtr& world);
  /// Starts with the other's record and watches the given world.
  WorldDiff(WorldDiff& other);
  ~WorldDiff();
  WorldDiff& operator=(const WorldDiff&) = delete;

  /// Watches another world (or none); the record is kept.
  void setWorld(const WorldPtr& world);
  void reset(const WorldPtr& world);
  void reset();
  void clearChanges() { changes_.clear(); }

  using const_iterator = std::map<std::string, World::Action>::const_iterator;
  const_iterator begin() const { return changes_.begin(); }
  const_iterator end() const { return changes_.end(); }
  const_iterator find(const std::string& id) const { return changes_.find(id); }
  std::size_t size() const { return changes_.size(); }
  const std::map<std::string, World::Action>& getChanges() const { return changes_; }
  /// Forgets one object's changes; false when there were none.
  bool removeChange(const std::string& id);

private:
  void notify(const World::ObjectConstPtr& obj, World::Action action);

  std::map<std::string, World::Action> changes_;
  World::ObserverHandle observer_handle_;
  WorldWeakPtr world_;
};
}  // namespace collision_detection
