/*
 * Accumulates, per object id, the actions a watched world reports, holding that world only weakly
 * and deregistering its callback, which captures this, before it switches worlds or is destroyed.
 */
#include "moveit/collision_detection/world_diff.h"

namespace collision_detection
{
WorldDiff::WorldDiff() = default;

WorldDiff::WorldDiff(const WorldPtr& world)
{
  setWorld(world);
}

WorldDiff::WorldDiff(WorldDiff& other) : changes_(other.changes_)
{
  setWorld(other.world_.lock());
}

WorldDiff::~WorldDiff()
{
  if (WorldPtr w = world_.lock())
    w->removeObserver(observer_handle_);
}

void WorldDiff::setWorld(const WorldPtr& world)
{
  if (WorldPtr old = world_.lock())
    old->removeObserver(observer_handle_);
  world_ = world;
  if (world)
    observer_handle_ = world->addObserver([this](const World::ObjectConstPtr& obj, World::Action action) {
      notify(obj, action);
    });
}

void WorldDiff::reset(const WorldPtr& world)
{
  changes_.clear();
  setWorld(world);
}

void WorldDiff::reset()
{
  changes_.clear();
  setWorld(WorldPtr());
}

bool WorldDiff::removeChange(const std::string& id)
{
  return changes_.erase(id) > 0;
}

void WorldDiff::notify(const World::ObjectConstPtr& obj, World::Action action)
{
  // A new id starts at zero, so the OR below works from the first action. An object removed and
  // then added again ends up with DESTROY, CREATE and ADD_SHAPE all set.
  World::Action& change = changes_[obj->id_];
  if (action & World::DESTROY)
    change = World::DESTROY;  // whatever happened before, the object is gone
  else
    change = World::Action(static_cast<int>(change) | static_cast<int>(action));
}
}  // namespace collision_detection
