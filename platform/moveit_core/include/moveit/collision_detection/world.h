#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <eigen_stl_containers/eigen_stl_containers.h>

#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/link_model.h"
#include "moveit/transforms/transforms.h"
#include "moveit_core/visibility_control.hpp"

namespace collision_detection
{
MOVEIT_CLASS_FORWARD(World);

/// The objects of the environment: each has an id, a pose in the model frame,
/// shapes posed relative to the object, and named subframes.
///
/// Copies share their objects until one side changes one (copy on write), so
/// copying a world is cheap and the copies are independent. Observers hear of
/// every change. Not thread-safe: one writer, no concurrent readers while it writes.
class MOVEIT_CORE_PUBLIC World
{
public:
  World();
  /// Shares the objects; observers are not copied.
  World(const World& other);
  ~World();
  World& operator=(const World&) = delete;

  struct Object
  {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    explicit Object(const std::string& object_id) : id_(object_id), pose_(Eigen::Isometry3d::Identity()) {}

    std::string id_;
    /// the object's pose in the model frame
    Eigen::Isometry3d pose_;
    std::vector<shapes::ShapeConstPtr> shapes_;
    /// shape poses relative to the object
    EigenSTL::vector_Isometry3d shape_poses_;
    /// shape poses in the model frame
    EigenSTL::vector_Isometry3d global_shape_poses_;
    /// subframe poses relative to the object
    moveit::core::FixedTransformsMap subframe_poses_;
    /// subframe poses in the model frame
    moveit::core::FixedTransformsMap global_subframe_poses_;
  };
  using ObjectPtr = std::shared_ptr<Object>;
  using ObjectConstPtr = std::shared_ptr<const Object>;

  std::vector<std::string> getObjectIds() const;
  /// Null when there is no such object.
  ObjectConstPtr getObject(const std::string& object_id) const;

  using const_iterator = std::map<std::string, ObjectPtr>::const_iterator;
  const_iterator begin() const { return objects_.begin(); }
  const_iterator end() const { return objects_.end(); }
  std::size_t size() const { return objects_.size(); }
  const_iterator find(const std::string& id) const { return objects_.find(id); }
  bool hasObject(const std::string& object_id) const { return objects_.count(object_id) > 0; }

  /// True for an object id or "<object>/<subframe>" (or a shape-free subframe name of an object).
  bool knowsTransform(const std::string& name) const;
  /// Pose in the model frame of an object or a subframe; throws moveit::Exception when unknown.
  const Eigen::Isometry3d& getTransform(const std::string& name) const;
  const Eigen::Isometry3d& getTransform(const std::string& name, bool& frame_found) const;
  /// Pose in the model frame of a shape of an object; throws when unknown.
  const Eigen::Isometry3d& getGlobalShapeTransform(const std::string& object_id, std::size_t shape_index) const;
  const EigenSTL::vector_Isometry3d& getGlobalShapeTransforms(const std::string& object_id) const;

  /// Adds shapes to an object, creating it (at `pose`) if needed; an existing
  /// object keeps its pose. Shapes that are null are skipped.
  void addToObject(const std::string& object_id, const Eigen::Isometry3d& pose,
                   const std::vector<shapes::ShapeConstPtr>& shapes, const EigenSTL::vector_Isometry3d& shape_poses);
  /// The same with the object at the model frame's origin.
  void addToObject(const std::string& object_id, const std::vector<shapes::ShapeConstPtr>& shapes,
                   const EigenSTL::vector_Isometry3d& shape_poses)
  {
    addToObject(object_id, Eigen::Isometry3d::Identity(), shapes, shape_poses);
  }
  void addToObject(const std::string& object_id, const Eigen::Isometry3d& pose, const shapes::ShapeConstPtr& shape,
                   const Eigen::Isometry3d& shape_pose)
  {
    addToObject(object_id, pose, std::vector<shapes::ShapeConstPtr>{ shape }, EigenSTL::vector_Isometry3d{ shape_pose });
  }
  void addToObject(const std::string& object_id, const shapes::ShapeConstPtr& shape, const Eigen::Isometry3d& shape_pose)
  {
    addToObject(object_id, Eigen::Isometry3d::Identity(), shape, shape_pose);
  }

  /// Sets one shape's pose relative to the object.
  bool moveShapeInObject(const std::string& object_id, const shapes::ShapeConstPtr& shape,
                         const Eigen::Isometry3d& shape_pose);
  bool moveShapesInObject(const std::string& object_id, const EigenSTL::vector_Isometry3d& shape_poses);
  /// Moves the object by a transform applied in the model frame.
  bool moveObject(const std::string& object_id, const Eigen::Isometry3d& transform);
  /// Places the object at a pose in the model frame.
  bool setObjectPose(const std::string& object_id, const Eigen::Isometry3d& pose);
  /// Removes one shape; an object left without shapes is removed.
  bool removeShapeFromObject(const std::string& object_id, const shapes::ShapeConstPtr& shape);
  bool removeObject(const std::string& object_id);
  void clearObjects();
  /// Replaces the object's subframes (poses relative to the object).
  bool setSubframesOfObject(const std::string& object_id, const moveit::core::FixedTransformsMap& subframe_poses);

  /// What changed (bits, combinable).
  enum ActionBits
  {
    UNINITIALIZED = 0,
    CREATE = 1,
    DESTROY = 2,
    MOVE_SHAPE = 4,
    ADD_SHAPE = 8,
    REMOVE_SHAPE = 16,
  };
  class Action
  {
  public:
    Action() : action_(UNINITIALIZED) {}
    Action(int v) : action_(v) {}  // NOLINT: implicit like MoveIt's
    operator ActionBits() const { return ActionBits(action_); }

  private:
    int action_;
  };

  using ObserverCallbackFn = std::function<void(const ObjectConstPtr&, Action)>;
  class ObserverHandle
  {
  public:
    ObserverHandle() : observer_(nullptr) {}

  private:
    explicit ObserverHandle(const void* o) : observer_(o) {}
    const void* observer_;
    friend class World;
  };

  ObserverHandle addObserver(const ObserverCallbackFn& callback);
  void removeObserver(const ObserverHandle& observer_handle);
  /// Tells one observer about every object, as if each had just been done `action`.
  void notifyObserverAllObjects(const ObserverHandle& observer_handle, Action action) const;

private:
  /// Makes the object unshared before it is changed.
  void ensureUnique(ObjectPtr& obj);
  void updateGlobalPoses(Object& obj) const;
  void notify(const ObjectConstPtr& obj, Action action);
  void notifyAll(Action action);

  std::map<std::string, ObjectPtr> objects_;
  struct Observer
  {
    explicit Observer(const ObserverCallbackFn& c) : callback_(c) {}
    ObserverCallbackFn callback_;
  };
  std::vector<std::unique_ptr<Observer>> observers_;
};
}  // namespace collision_detection
