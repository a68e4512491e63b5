/*
 * Keeps a map from object ids to shared objects and tells registered observers about changes to
 * them. A mutator checks its input, calls ensureUnique so that other holders keep their version,
 * edits the object, refreshes its cached global poses and, except for subframe changes, notifies.
 * The transform lookups hand out references into the stored objects. Nothing here locks, so
 * callers must keep changes apart from concurrent use.
 */
#include "moveit/collision_detection/world.h"

#include <algorithm>

#include <rcutils/logging_macros.h>

#include "moveit/exceptions/exceptions.h"

namespace collision_detection
{
namespace
{
constexpr const char* LOGNAME = "moveit_collision_detection.world";

// One NaN or infinity would spread through the products in updateGlobalPoses, so mutators test
// poses before touching an object.
bool finitePose(const Eigen::Isometry3d& pose)
{
  return pose.matrix().allFinite();
}
}  // namespace

World::World() = default;

// Copies the pointers, not the objects, which both worlds then share until one changes them.
// Observers stay with the source world.
World::World(const World& other) : objects_(other.objects_)
{
}

World::~World()
{
  // Observers go without being told: they belong to owners being torn down too.
  observers_.clear();
}

std::vector<std::string> World::getObjectIds() const
{
  std::vector<std::string> ids;
  ids.reserve(objects_.size());
  for (const auto& [id, obj] : objects_)
    ids.push_back(id);
  return ids;
}

// The result is a snapshot: while it is held, a later change clones the object in the map and
// leaves this one as it was. An unknown id gives null.
World::ObjectConstPtr World::getObject(const std::string& object_id) const
{
  auto it = objects_.find(object_id);
  return it == objects_.end() ? ObjectConstPtr() : it->second;
}

// Copy-on-write step: a use count above 1 means someone else also holds the object, so this
// world's pointer is switched to a private copy. References into the object taken before the call
// may then no longer point at the stored one.
void World::ensureUnique(ObjectPtr& obj)
{
  if (obj && obj.use_count() > 1)
    obj = std::make_shared<Object>(*obj);
}

// Must run after an edit of pose_, shape_poses_ or subframe_poses_, or the lookups return old
// values. Without rotation, an object at x = 1 with a shape at x = 0.2 puts that shape at x = 1.2.
void World::updateGlobalPoses(Object& obj) const
{
  obj.global_shape_poses_.resize(obj.shape_poses_.size());
  for (std::size_t i = 0; i < obj.shape_poses_.size(); ++i)
    obj.global_shape_poses_[i] = obj.pose_ * obj.shape_poses_[i];
  obj.global_subframe_poses_.clear();
  for (const auto& [name, pose] : obj.subframe_poses_)
    obj.global_subframe_poses_[name] = obj.pose_ * pose;
}

// The pose is used only when the call creates the object; an existing one keeps its own. Empty
// lists are accepted and still create the object.
void World::addToObject(const std::string& object_id, const Eigen::Isometry3d& pose,
                        const std::vector<shapes::ShapeConstPtr>& shapes, const EigenSTL::vector_Isometry3d& shape_poses)
{
  if (shapes.size() != shape_poses.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s': %zu shapes but %zu poses; nothing added", object_id.c_str(),
                            shapes.size(), shape_poses.size());
    return;
  }
  if (!finitePose(pose) || std::any_of(shape_poses.begin(), shape_poses.end(),
                                       [](const Eigen::Isometry3d& p) { return !finitePose(p); }))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s': a pose is not finite; nothing added", object_id.c_str());
    return;
  }
  int action = ADD_SHAPE;
  // For a new id operator[] inserts a null pointer, so the rejections above have to come first or
  // they would leave a null entry behind.
  ObjectPtr& obj = objects_[object_id];
  if (!obj)
  {
    obj = std::make_shared<Object>(object_id);
    obj->pose_ = pose;
    action |= CREATE;
  }
  else
    ensureUnique(obj);
  for (std::size_t i = 0; i < shapes.size(); ++i)
  {
    // Skipping the pose along with the null shape keeps shapes_ and shape_poses_ parallel.
    if (!shapes[i])
      continue;
    obj->shapes_.push_back(shapes[i]);
    obj->shape_poses_.push_back(shape_poses[i]);
  }
  updateGlobalPoses(*obj);
  notify(obj, Action(action));
}

bool World::moveShapeInObject(const std::string& object_id, const shapes::ShapeConstPtr& shape,
                              const Eigen::Isometry3d& shape_pose)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end() || !finitePose(shape_pose))
    return false;
  // Shapes match by pointer, not by geometry, and only the first match is moved.
  for (std::size_t i = 0; i < it->second->shapes_.size(); ++i)
    if (it->second->shapes_[i] == shape)
    {
      ensureUnique(it->second);
      it->second->shape_poses_[i] = shape_pose;
      updateGlobalPoses(*it->second);
      notify(it->second, MOVE_SHAPE);
      return true;
    }
  return false;
}

bool World::moveShapesInObject(const std::string& object_id, const EigenSTL::vector_Isometry3d& shape_poses)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end() || shape_poses.size() != it->second->shapes_.size())
    return false;
  // Checking all poses before the first edit means one bad pose leaves the object untouched.
  for (const auto& p : shape_poses)
    if (!finitePose(p))
      return false;
  ensureUnique(it->second);
  it->second->shape_poses_ = shape_poses;
  updateGlobalPoses(*it->second);
  notify(it->second, MOVE_SHAPE);
  return true;
}

bool World::moveObject(const std::string& object_id, const Eigen::Isometry3d& transform)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end() || !finitePose(transform))
    return false;
  ensureUnique(it->second);
  // Multiplying on the left applies the transform in the world frame: a quarter turn about z takes
  // an object from (1, 0, 0) to (0, 1, 0).
  it->second->pose_ = transform * it->second->pose_;
  updateGlobalPoses(*it->second);
  notify(it->second, MOVE_SHAPE);
  return true;
}

bool World::setObjectPose(const std::string& object_id, const Eigen::Isometry3d& pose)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end() || !finitePose(pose))
    return false;
  ensureUnique(it->second);
  it->second->pose_ = pose;
  updateGlobalPoses(*it->second);
  notify(it->second, MOVE_SHAPE);
  return true;
}

bool World::removeShapeFromObject(const std::string& object_id, const shapes::ShapeConstPtr& shape)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end())
    return false;
  for (std::size_t i = 0; i < it->second->shapes_.size(); ++i)
    if (it->second->shapes_[i] == shape)
    {
      ensureUnique(it->second);
      it->second->shapes_.erase(it->second->shapes_.begin() + static_cast<std::ptrdiff_t>(i));
      it->second->shape_poses_.erase(it->second->shape_poses_.begin() + static_cast<std::ptrdiff_t>(i));
      updateGlobalPoses(*it->second);
      if (it->second->shapes_.empty())
      {
        // Erasing invalidates the iterator, so this copy keeps the object alive for the observers,
        // who can no longer find its id in the world.
        ObjectPtr obj = it->second;
        objects_.erase(it);
        notify(obj, DESTROY);
      }
      else
        notify(it->second, REMOVE_SHAPE);
      return true;
    }
  return false;
}

bool World::removeObject(const std::string& object_id)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end())
    return false;
  ObjectPtr obj = it->second;
  objects_.erase(it);
  notify(obj, DESTROY);
  return true;
}

void World::clearObjects()
{
  // Has to precede clear(), since notifyAll walks objects_.
  notifyAll(DESTROY);
  objects_.clear();
}

bool World::setSubframesOfObject(const std::string& object_id, const moveit::core::FixedTransformsMap& subframe_poses)
{
  auto it = objects_.find(object_id);
  if (it == objects_.end())
    return false;
  for (const auto& [name, pose] : subframe_poses)
    if (!finitePose(pose))
      return false;
  ensureUnique(it->second);
  it->second->subframe_poses_ = subframe_poses;
  updateGlobalPoses(*it->second);
  return true;
}

bool World::knowsTransform(const std::string& name) const
{
  bool found = false;
  getTransform(name, found);
  return found;
}

const Eigen::Isometry3d& World::getTransform(const std::string& name) const
{
  bool found = false;
  const Eigen::Isometry3d& t = getTransform(name, found);
  if (!found)
    throw moveit::Exception("No transform found with name: " + name);
  return t;
}

// An exact object id wins over a subframe name. The reference points into the stored object, so
// don't keep it across a change to the world.
const Eigen::Isometry3d& World::getTransform(const std::string& name, bool& frame_found) const
{
  static const Eigen::Isometry3d IDENTITY = Eigen::Isometry3d::Identity();
  auto it = objects_.find(name);
  if (it != objects_.end())
  {
    frame_found = true;
    return it->second->pose_;
  }
  // "<object>/<subframe>"; object ids may contain '/' themselves, so try each split.
  for (std::size_t pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 1))
  {
    // For "a/b/c" this tries object "a" with subframe "b/c", then "a/b" with "c"; the first hit
    // wins.
    auto obj = objects_.find(name.substr(0, pos));
    if (obj == objects_.end())
      continue;
    auto sub = obj->second->global_subframe_poses_.find(name.substr(pos + 1));
    if (sub != obj->second->global_subframe_poses_.end())
    {
      frame_found = true;
      return sub->second;
    }
  }
  frame_found = false;
  return IDENTITY;
}

const Eigen::Isometry3d& World::getGlobalShapeTransform(const std::string& object_id, std::size_t shape_index) const
{
  const auto& poses = getGlobalShapeTransforms(object_id);
  if (shape_index >= poses.size())
    throw moveit::Exception("Object '" + object_id + "' has no shape " + std::to_string(shape_index));
  return poses[shape_index];
}

const EigenSTL::vector_Isometry3d& World::getGlobalShapeTransforms(const std::string& object_id) const
{
  auto it = objects_.find(object_id);
  if (it == objects_.end())
    throw moveit::Exception("No object named '" + object_id + "'");
  return it->second->global_shape_poses_;
}

World::ObserverHandle World::addObserver(const ObserverCallbackFn& callback)
{
  observers_.push_back(std::make_unique<Observer>(callback));
  // The handle keeps the observer's address, which stays valid when the vector grows because each
  // observer is allocated on its own.
  return ObserverHandle(observers_.back().get());
}

void World::removeObserver(const ObserverHandle& observer_handle)
{
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const std::unique_ptr<Observer>& o) { return o.get() == observer_handle.observer_; }),
                   observers_.end());
}

void World::notifyObserverAllObjects(const ObserverHandle& observer_handle, Action action) const
{
  for (const auto& o : observers_)
    if (o.get() == observer_handle.observer_)
    {
      for (const auto& [id, obj] : objects_)
        o->callback_(obj, action);
      return;
    }
}

void World::notify(const ObjectConstPtr& obj, Action action)
{
  // Callbacks run inside the mutator's call, in order of registration. They must not add or remove
  // observers, which would alter the vector being walked.
  for (const auto& o : observers_)
    o->callback_(obj, action);
}

void World::notifyAll(Action action)
{
  for (const auto& [id, obj] : objects_)
    notify(obj, action);
}
}  // namespace collision_detection
