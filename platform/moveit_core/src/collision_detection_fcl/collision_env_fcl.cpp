// FCL back end of the collision environment. FCL and octomap headers stay in
// this file; the public header only names the environment.
#include "moveit/collision_detection_fcl/collision_env_fcl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <fcl/broadphase/broadphase_dynamic_AABB_tree.h>
#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/octree/octree.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/cone.h>
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/plane.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/collision_object.h>
#include <fcl/narrowphase/distance.h>
#include <geometric_shapes/shapes.h>
#include <rcutils/logging_macros.h>

namespace collision_detection
{
const std::string CollisionEnvFCL::NAME = "FCL";

namespace
{
constexpr const char* LOGNAME = "moveit_collision_detection_fcl";

using GeomPtr = std::shared_ptr<fcl::CollisionGeometryd>;
using FclObject = fcl::CollisionObjectd;
using FclObjectVector = std::vector<FclObject, Eigen::aligned_allocator<FclObject>>;

/// What an FCL object stands for; FCL carries it as user data.
struct BodyRef
{
  BodyType type = BodyTypes::ROBOT_LINK;
  std::string name;
  const moveit::core::LinkModel* link = nullptr;
  const moveit::core::AttachedBody* attached = nullptr;
};

const BodyRef* refOf(const fcl::CollisionObjectd* o)
{
  return static_cast<const BodyRef*>(o->getUserData());
}

GeomPtr makeGeometry(const shapes::Shape& shape)
{
  GeomPtr g;
  switch (shape.type)
  {
    case shapes::SPHERE:
      g = std::make_shared<fcl::Sphered>(static_cast<const shapes::Sphere&>(shape).radius);
      break;
    case shapes::BOX:
    {
      const auto& b = static_cast<const shapes::Box&>(shape);
      g = std::make_shared<fcl::Boxd>(b.size[0], b.size[1], b.size[2]);
      break;
    }
    case shapes::CYLINDER:
    {
      const auto& c = static_cast<const shapes::Cylinder&>(shape);
      g = std::make_shared<fcl::Cylinderd>(c.radius, c.length);
      break;
    }
    case shapes::CONE:
    {
      const auto& c = static_cast<const shapes::Cone&>(shape);
      g = std::make_shared<fcl::Coned>(c.radius, c.length);
      break;
    }
    case shapes::PLANE:
    {
      // a*x + b*y + c*z + d = 0 is FCL's n.x = -d
      const auto& p = static_cast<const shapes::Plane&>(shape);
      g = std::make_shared<fcl::Planed>(fcl::Vector3d(p.a, p.b, p.c), -p.d);
      break;
    }
    case shapes::MESH:
    {
      const auto& m = static_cast<const shapes::Mesh&>(shape);
      if (m.triangle_count == 0)
        return nullptr;
      auto model = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
      std::vector<fcl::Vector3d> points(m.vertex_count);
      for (unsigned int i = 0; i < m.vertex_count; ++i)
        points[i] = fcl::Vector3d(m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]);
      std::vector<fcl::Triangle> triangles(m.triangle_count);
      for (unsigned int i = 0; i < m.triangle_count; ++i)
        triangles[i] = fcl::Triangle(m.triangles[3 * i], m.triangles[3 * i + 1], m.triangles[3 * i + 2]);
      model->beginModel(static_cast<int>(m.triangle_count), static_cast<int>(m.vertex_count));
      model->addSubModel(points, triangles);
      model->endModel();
      g = model;
      break;
    }
    case shapes::OCTREE:
    {
      const auto& o = static_cast<const shapes::OcTree&>(shape);
      if (!o.octree)
        return nullptr;
      g = std::make_shared<fcl::OcTreed>(o.octree);
      break;
    }
    default:
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Shape type %d has no FCL geometry", static_cast<int>(shape.type));
      return nullptr;
  }
  g->computeLocalAABB();
  return g;
}

/// An FCL object whose geometry has its local bounding box computed; copies
/// of it are posed per query without touching the shared geometry (FCL's
/// constructors recompute the local box, which concurrent queries must not do).
struct Prototype
{
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  explicit Prototype(const GeomPtr& g) : geometry(g), object(g) {}
  GeomPtr geometry;
  FclObject object;
};
using PrototypePtr = std::shared_ptr<const Prototype>;

/// FCL geometry of unpadded shapes, shared by every environment for as long
/// as the shape lives (meshes and octrees are costly to convert).
class GeometryCache
{
public:
  PrototypePtr get(const shapes::ShapeConstPtr& shape)
  {
    // Declared before the lock: what the sweep drops is destroyed after the
    // lock is released (freeing a large octree takes long, and other
    // threads' conversions wait on this lock).
    std::vector<PrototypePtr> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(shape.get());
    if (it != map_.end() && !it->second.first.expired())
      return it->second.second;
    GeomPtr g = makeGeometry(*shape);
    PrototypePtr p = g ? std::make_shared<Prototype>(g) : nullptr;
    // The geometry of a shape that is gone goes with the next conversion:
    // an octree replaced at sensor rate would otherwise keep every one of
    // its predecessors (megabytes each) until some later sweep. A sweep
    // costs a pass over the live shapes, little beside one conversion.
    for (auto jt = map_.begin(); jt != map_.end();)
    {
      if (jt->second.first.expired())
      {
        dropped.push_back(std::move(jt->second.second));
        jt = map_.erase(jt);
      }
      else
        ++jt;
    }
    map_[shape.get()] = { shape, p };
    return p;
  }

private:
  std::mutex mutex_;
  std::unordered_map<const shapes::Shape*, std::pair<std::weak_ptr<const shapes::Shape>, PrototypePtr>> map_;
};

GeometryCache& geometryCache()
{
  static GeometryCache cache;
  return cache;
}

PrototypePtr prototypeFor(const shapes::ShapeConstPtr& shape, double scale, double padding)
{
  if (!shape)
    return nullptr;
  if ((scale == 1.0 && padding == 0.0) || shape->isFixed())
    return geometryCache().get(shape);
  std::unique_ptr<shapes::Shape> grown(shape->clone());
  grown->scaleAndPadd(scale, padding);
  GeomPtr g = makeGeometry(*grown);
  return g ? std::make_shared<Prototype>(g) : nullptr;
}

FclObject posed(const Prototype& proto, const Eigen::Isometry3d& pose, const BodyRef* ref)
{
  FclObject o(proto.object);
  o.setTransform(pose);
  o.computeAABB();
  o.setUserData(const_cast<BodyRef*>(ref));
  return o;
}

/// FCL objects of one world object; immutable once built, so environments
/// that copy one another share them.
struct WorldEntry
{
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  BodyRef ref;
  std::vector<PrototypePtr> prototypes;
  FclObjectVector objects;
};
using WorldEntryPtr = std::shared_ptr<const WorldEntry>;

WorldEntryPtr buildWorldEntry(const World::Object& obj)
{
  auto entry = std::make_shared<WorldEntry>();
  entry->ref.type = BodyTypes::WORLD_OBJECT;
  entry->ref.name = obj.id_;
  entry->objects.reserve(obj.shapes_.size());
  for (std::size_t i = 0; i < obj.shapes_.size(); ++i)
  {
    PrototypePtr p = prototypeFor(obj.shapes_[i], 1.0, 0.0);
    if (!p)
      continue;
    entry->prototypes.push_back(p);
    entry->objects.push_back(posed(*p, obj.global_shape_poses_[i], &entry->ref));
  }
  return entry;
}

/// The robot's bodies posed for one query: the links' objects first, then
/// those of attached bodies.
struct RobotBodies
{
  FclObjectVector objects;
  std::vector<char> active;
  std::vector<BodyRef> attached_refs;  // sized before use: objects point into it

  // What the link objects were made for, so that the next query of the same
  // environment only moves them.
  std::uint64_t version = 0;
  std::vector<std::size_t> link_body;  // collision body index of each link object
  std::string group;                   // whose links `active` marks
  bool in_use = false;
};

// Versions of environments' link geometry; never reused.
std::atomic<std::uint64_t> next_link_version{ 1 };

/// A thread's posed robot bodies, reused from query to query. Copying an FCL
/// object copies its shared geometry pointer: made afresh for every check, the
/// reference counts of the same geometries would be contended by every
/// planning thread. A planning scene checks with two environments in turn
/// (self collisions unpadded, the world padded), so a thread keeps bodies for
/// a few; a nested query on the same thread gets bodies of its own.
class PosedRobot
{
public:
  explicit PosedRobot(std::uint64_t version)
  {
    struct Slot
    {
      RobotBodies bodies;
      std::uint64_t last_use = 0;
    };
    thread_local std::array<Slot, 4> slots;
    thread_local std::uint64_t uses = 0;
    Slot* pick = nullptr;
    for (Slot& slot : slots)
    {
      if (slot.bodies.in_use)
        continue;
      if (slot.bodies.version == version)
      {
        pick = &slot;
        break;
      }
      if (!pick || slot.last_use < pick->last_use)
        pick = &slot;
    }
    if (pick)
    {
      pick->last_use = ++uses;
      bodies_ = &pick->bodies;
    }
    else
    {
      own_ = std::make_unique<RobotBodies>();
      bodies_ = own_.get();
    }
    bodies_->in_use = true;
  }
  ~PosedRobot() { bodies_->in_use = false; }
  PosedRobot(const PosedRobot&) = delete;
  PosedRobot& operator=(const PosedRobot&) = delete;
  RobotBodies& operator*() { return *bodies_; }
  RobotBodies* operator->() { return bodies_; }

private:
  std::unique_ptr<RobotBodies> own_;
  RobotBodies* bodies_;
};

/// Decides one pair and records what the request asks for; true when the query is done.
struct CollisionData
{
  const CollisionRequest* req;
  CollisionResult* res;
  const AllowedCollisionMatrix* acm;
  bool done = false;
};

bool touchAllowed(const BodyRef* attached, const BodyRef* link)
{
  return attached->attached->getAttachedLink() == link->link ||
         attached->attached->getTouchLinks().count(link->name) > 0;
}

/// Pairs that never count: the same body, an attached body and its link or
/// touch links, two robot links of the same rigid body.
bool implicitlyAllowed(const BodyRef* b1, const BodyRef* b2)
{
  if (b1 == b2)
    return true;
  if (b1->type == BodyTypes::ROBOT_ATTACHED && b2->type == BodyTypes::ROBOT_LINK)
    return touchAllowed(b1, b2);
  if (b2->type == BodyTypes::ROBOT_ATTACHED && b1->type == BodyTypes::ROBOT_LINK)
    return touchAllowed(b2, b1);
  if (b1->type == BodyTypes::ROBOT_ATTACHED && b2->type == BodyTypes::ROBOT_ATTACHED)
    return b1->attached == b2->attached;
  return false;
}

bool collidePair(const FclObject* o1, const FclObject* o2, CollisionData& cd)
{
  if (cd.done)
    return true;
  const BodyRef* b1 = refOf(o1);
  const BodyRef* b2 = refOf(o2);
  if (implicitlyAllowed(b1, b2))
    return false;

  DecideContactFn decide;
  bool conditional = false;
  if (cd.acm)
  {
    AllowedCollision::Type type;
    if (cd.acm->getAllowedCollision(b1->name, b2->name, type))
    {
      if (type == AllowedCollision::ALWAYS)
        return false;
      if (type == AllowedCollision::CONDITIONAL)
        conditional = cd.acm->getAllowedCollision(b1->name, b2->name, decide) && decide;
    }
  }

  const CollisionRequest& req = *cd.req;
  CollisionResult& res = *cd.res;
  const bool swap = b2->name < b1->name;
  const std::pair<std::string, std::string> key =
      swap ? std::make_pair(b2->name, b1->name) : std::make_pair(b1->name, b2->name);
  const bool store = req.contacts && req.max_contacts > 0;
  std::size_t want = 0;
  if (store)
  {
    auto it = res.contacts.find(key);
    const std::size_t have = it == res.contacts.end() ? 0 : it->second.size();
    if (have >= req.max_contacts_per_pair)
      return false;  // the pair is known to collide and has all its contacts
    want = std::min(req.max_contacts_per_pair - have, req.max_contacts - res.contact_count);
    if (want == 0)
      return cd.done = true;
  }

  const std::size_t ask = std::max<std::size_t>(1, conditional ? std::max(want, req.max_contacts_per_pair) : want);
  fcl::CollisionRequestd freq(ask, store || conditional);
  fcl::CollisionResultd fres;
  fcl::collide(o1, o2, freq, fres);
  if (!fres.isCollision())
    return false;

  if (!store && !conditional)
  {
    res.collision = true;
    return cd.done = true;
  }

  std::vector<Contact> accepted;
  std::vector<fcl::Contactd> fcl_contacts;
  fres.getContacts(fcl_contacts);
  for (const auto& fc : fcl_contacts)
  {
    Contact c;
    c.pos = fc.pos;
    c.normal = swap ? Eigen::Vector3d(-fc.normal) : Eigen::Vector3d(fc.normal);
    c.depth = fc.penetration_depth;
    c.body_name_1 = key.first;
    c.body_type_1 = swap ? b2->type : b1->type;
    c.body_name_2 = key.second;
    c.body_type_2 = swap ? b1->type : b2->type;
    if (conditional && decide(c))
      continue;
    accepted.push_back(std::move(c));
    if (store && accepted.size() >= want)
      break;
  }
  if (accepted.empty())
    return false;  // every contact was allowed by the callback

  res.collision = true;
  if (!store)
    return cd.done = true;
  auto& list = res.contacts[key];
  for (auto& c : accepted)
  {
    if (req.verbose)
      RCUTILS_LOG_INFO_NAMED(LOGNAME, "Collision between '%s' and '%s' (depth %g)", c.body_name_1.c_str(),
                             c.body_name_2.c_str(), c.depth);
    list.push_back(std::move(c));
  }
  res.contact_count += accepted.size();
  if (res.contact_count >= req.max_contacts || (req.is_done && req.is_done(res)))
    cd.done = true;
  return cd.done;
}

bool worldCollideCallback(fcl::CollisionObjectd* o1, fcl::CollisionObjectd* o2, void* data)
{
  return collidePair(o1, o2, *static_cast<CollisionData*>(data));
}

struct DistanceData
{
  const DistanceRequest* req;
  DistanceResult* res;
  bool done = false;
};

void distancePair(const FclObject* o1, const FclObject* o2, DistanceData& dd)
{
  const BodyRef* b1 = refOf(o1);
  const BodyRef* b2 = refOf(o2);
  if (implicitlyAllowed(b1, b2))
    return;
  if (dd.req->acm)
  {
    AllowedCollision::Type type;
    if (dd.req->acm->getAllowedCollision(b1->name, b2->name, type) && type == AllowedCollision::ALWAYS)
      return;
  }
  fcl::DistanceRequestd freq(dd.req->enable_nearest_points || dd.req->type != DistanceRequestType::GLOBAL, true);
  fcl::DistanceResultd fres;
  fres.min_distance = dd.req->distance_threshold;
  const double d = fcl::distance(o1, o2, freq, fres);
  if (!(d < dd.req->distance_threshold))
    return;
  const bool swap = b2->name < b1->name;
  DistanceResultsData r;
  r.distance = d;
  r.link_names[0] = swap ? b2->name : b1->name;
  r.link_names[1] = swap ? b1->name : b2->name;
  r.body_types[0] = swap ? b2->type : b1->type;
  r.body_types[1] = swap ? b1->type : b2->type;
  r.nearest_points[0] = swap ? fres.nearest_points[1] : fres.nearest_points[0];
  r.nearest_points[1] = swap ? fres.nearest_points[0] : fres.nearest_points[1];
  const Eigen::Vector3d dir = r.nearest_points[1] - r.nearest_points[0];
  if (dir.norm() > 1e-12)
    r.normal = (d < 0.0 ? -dir : dir).normalized();
  if (d <= 0.0)
    dd.res->collision = true;
  dd.res->minimum_distance.update(r);
  if (dd.req->type != DistanceRequestType::GLOBAL)
  {
    auto& list = dd.res->distances[{ r.link_names[0], r.link_names[1] }];
    if (dd.req->type == DistanceRequestType::SINGLE)
    {
      if (list.empty())
        list.push_back(r);
      else if (r.distance < list.front().distance)
        list.front() = r;
    }
    else if (dd.req->type == DistanceRequestType::ALL || list.size() < dd.req->max_contacts_per_body)
      list.push_back(r);
  }
}

bool worldDistanceCallback(fcl::CollisionObjectd* o1, fcl::CollisionObjectd* o2, void* data, double& min_dist)
{
  auto& dd = *static_cast<DistanceData*>(data);
  distancePair(o1, o2, dd);
  // FCL prunes by min_dist; with per-pair results every candidate is wanted.
  if (dd.req->type == DistanceRequestType::GLOBAL)
    min_dist = dd.res->minimum_distance.distance;
  return dd.done;
}

bool finiteState(const moveit::core::RobotState& state)
{
  const double* p = state.getVariablePositions();
  for (std::size_t i = 0; i < state.getVariableCount(); ++i)
    if (!std::isfinite(p[i]))
      return false;
  return true;
}
}  // namespace

struct CollisionEnvFCL::Impl
{
  const moveit::core::RobotModelConstPtr model;
  /// one reference per link (indexed by link index), stable for the environment's life
  std::vector<BodyRef> link_refs;
  /// posed geometry of every link shape, indexed by collision body index
  std::vector<PrototypePtr> link_prototypes;
  /// (link, shape index) of each collision body
  std::vector<std::pair<const moveit::core::LinkModel*, std::size_t>> bodies;

  /// changes whenever link_prototypes do
  std::uint64_t link_version = next_link_version.fetch_add(1);

  WorldPtr world;
  World::ObserverHandle observer;
  std::map<std::string, WorldEntryPtr> entries;
  std::set<std::string> dirty;
  mutable std::atomic<bool> stale{ true };
  mutable std::mutex rebuild_mutex;
  mutable std::unique_ptr<fcl::DynamicAABBTreeCollisionManagerd> manager;
  /// entries the manager was built from, kept alive while it points at their objects
  mutable std::vector<WorldEntryPtr> manager_entries;

  explicit Impl(const moveit::core::RobotModelConstPtr& m) : model(m)
  {
    link_refs.resize(model->getLinkModelCount());
    for (const moveit::core::LinkModel* link : model->getLinkModels())
    {
      BodyRef& r = link_refs[link->getLinkIndex()];
      r.type = BodyTypes::ROBOT_LINK;
      r.name = link->getName();
      r.link = link;
    }
    link_prototypes.resize(model->getLinkGeometryCount());
    bodies.resize(model->getLinkGeometryCount());
    for (const moveit::core::LinkModel* link : model->getLinkModelsWithCollisionGeometry())
      for (std::size_t i = 0; i < link->getShapes().size(); ++i)
        bodies[link->getFirstCollisionBodyTransformIndex() + i] = { link, i };
  }

  void buildLinks(const std::vector<std::string>& names, const std::map<std::string, double>& padding,
                  const std::map<std::string, double>& scale)
  {
    link_version = next_link_version.fetch_add(1);
    for (const std::string& name : names)
    {
      const moveit::core::LinkModel* link = model->getLinkModel(name);
      if (!link)
        continue;
      auto p = padding.find(name);
      auto s = scale.find(name);
      for (std::size_t i = 0; i < link->getShapes().size(); ++i)
        link_prototypes[link->getFirstCollisionBodyTransformIndex() + i] =
            prototypeFor(link->getShapes()[i], s == scale.end() ? 1.0 : s->second,
                         p == padding.end() ? 0.0 : p->second);
    }
  }

  void watch(const WorldPtr& w)
  {
    if (world)
      world->removeObserver(observer);
    world = w;
    if (world)
      observer = world->addObserver([this](const World::ObjectConstPtr& obj, World::Action) {
        dirty.insert(obj->id_);
        stale.store(true, std::memory_order_release);
      });
    stale.store(true, std::memory_order_release);
  }

  /// Brings the world's FCL objects and their tree up to date (once after each change).
  void ensureManager() const
  {
    if (!stale.load(std::memory_order_acquire))
      return;
    std::lock_guard<std::mutex> lock(rebuild_mutex);
    if (!stale.load(std::memory_order_relaxed))
      return;
    auto* self = const_cast<Impl*>(this);
    for (const std::string& id : self->dirty)
    {
      World::ObjectConstPtr obj = world ? world->getObject(id) : nullptr;
      if (obj)
        self->entries[id] = buildWorldEntry(*obj);
      else
        self->entries.erase(id);
    }
    self->dirty.clear();
    auto fresh = std::make_unique<fcl::DynamicAABBTreeCollisionManagerd>();
    std::vector<fcl::CollisionObjectd*> objects;
    std::vector<WorldEntryPtr> kept;
    for (const auto& [id, entry] : entries)
    {
      kept.push_back(entry);
      for (const FclObject& o : entry->objects)
        objects.push_back(const_cast<FclObject*>(&o));
    }
    fresh->registerObjects(objects);
    fresh->setup();
    manager = std::move(fresh);
    manager_entries = std::move(kept);
    stale.store(false, std::memory_order_release);
  }

  /// Poses every robot body for the state; bodies of the group (or all) are active.
  void poseRobot(const moveit::core::RobotState& state, const std::string& group, RobotBodies& out) const
  {
    std::vector<const moveit::core::AttachedBody*> attached;
    state.getAttachedBodies(attached);

    const moveit::core::JointModelGroup* jmg = nullptr;
    if (!group.empty())
    {
      if (model->hasJointModelGroup(group))
        jmg = model->getJointModelGroup(group);
      else
        RCUTILS_LOG_WARN_NAMED(LOGNAME, "Group '%s' is unknown; every robot body is checked", group.c_str());
    }
    auto isActive = [&](const moveit::core::LinkModel* link) {
      return !jmg || jmg->getUpdatedLinkModelsSet().count(link) > 0;
    };

    const bool rebuild = out.version != link_version;
    if (rebuild)
    {
      out.objects.clear();
      out.link_body.clear();
      for (std::size_t b = 0; b < bodies.size(); ++b)
      {
        if (!link_prototypes[b])
          continue;
        out.objects.push_back(link_prototypes[b]->object);
        out.objects.back().setUserData(const_cast<BodyRef*>(&link_refs[bodies[b].first->getLinkIndex()]));
        out.link_body.push_back(b);
      }
      out.version = link_version;
    }
    const std::size_t links = out.link_body.size();
    out.objects.erase(out.objects.begin() + static_cast<std::ptrdiff_t>(links), out.objects.end());
    out.attached_refs.clear();
    out.attached_refs.resize(attached.size());
    for (std::size_t k = 0; k < links; ++k)
    {
      const auto& [link, index] = bodies[out.link_body[k]];
      out.objects[k].setTransform(state.getCollisionBodyTransform(link, index));
      out.objects[k].computeAABB();
    }
    out.active.resize(links);  // drops the attached bodies' flags
    if (rebuild || out.group != group)
    {
      for (std::size_t k = 0; k < links; ++k)
        out.active[k] = isActive(bodies[out.link_body[k]].first);
      out.group = group;
    }

    for (std::size_t a = 0; a < attached.size(); ++a)
    {
      const auto* ab = attached[a];
      BodyRef& r = out.attached_refs[a];
      r.type = BodyTypes::ROBOT_ATTACHED;
      r.name = ab->getName();
      r.attached = ab;
      r.link = ab->getAttachedLink();
      const auto& poses = ab->getGlobalCollisionBodyTransforms();
      for (std::size_t i = 0; i < ab->getShapes().size(); ++i)
      {
        PrototypePtr p = prototypeFor(ab->getShapes()[i], 1.0, 0.0);
        if (!p)
          continue;
        out.objects.push_back(posed(*p, poses[i], &r));
        out.active.push_back(isActive(ab->getAttachedLink()));
      }
    }
  }
};

namespace
{
/// The state with fresh transforms: the given one, or an updated copy.
struct FreshState
{
  explicit FreshState(const moveit::core::RobotState& s)
  {
    if (s.dirtyCollisionBodyTransforms())
    {
      copy = std::make_unique<moveit::core::RobotState>(s);
      copy->updateCollisionBodyTransforms();
    }
    state = copy ? copy.get() : &s;
  }
  std::unique_ptr<moveit::core::RobotState> copy;
  const moveit::core::RobotState* state;
};

bool rejectNonFinite(const moveit::core::RobotState& state, CollisionResult& res)
{
  if (finiteState(state))
    return false;
  RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Collision check of a state with non-finite joint values: reported as colliding");
  res.collision = true;
  return true;
}

// A state with non-finite joint values is as deep in collision as it gets.
bool rejectNonFinite(const moveit::core::RobotState& state, DistanceResult& res)
{
  if (finiteState(state))
    return false;
  res.collision = true;
  res.minimum_distance.distance = -std::numeric_limits<double>::infinity();
  return true;
}

// Pairs of the robot's bodies that belong to different links, at least one
// of them active, until `visit(a, b)` returns false.
template <typename Visit>
void forEachSelfPair(const RobotBodies& bodies, Visit&& visit)
{
  const std::size_t n = bodies.objects.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
    {
      if (!bodies.active[i] && !bodies.active[j])
        continue;
      const FclObject& a = bodies.objects[i];
      const FclObject& b = bodies.objects[j];
      if (a.getUserData() == b.getUserData())
        continue;
      if (!visit(a, b))
        return;
    }
}

// A collision request that also asks for the distance gets it from the
// matching distance query, under the same group and matrix.
template <typename DistanceQuery>
void addRequestedDistance(const CollisionRequest& req, CollisionResult& res, const AllowedCollisionMatrix& acm,
                          DistanceQuery&& query)
{
  if (!req.distance)
    return;
  DistanceRequest dreq;
  dreq.group_name = req.group_name;
  dreq.acm = &acm;
  DistanceResult dres;
  query(dreq, dres);
  res.distance = std::min(res.distance, dres.minimum_distance.distance);
}
}  // namespace

CollisionEnvFCL::CollisionEnvFCL(const moveit::core::RobotModelConstPtr& model, double padding, double scale)
  : CollisionEnvFCL(model, std::make_shared<World>(), padding, scale)
{
}

CollisionEnvFCL::CollisionEnvFCL(const moveit::core::RobotModelConstPtr& model, const WorldPtr& world,
                                 double padding, double scale)
  : CollisionEnv(model, world, padding, scale), impl_(std::make_unique<Impl>(model))
{
  impl_->buildLinks(model->getLinkModelNamesWithCollisionGeometry(), link_padding_, link_scale_);
  impl_->watch(getWorld());
  for (const auto& [id, obj] : *getWorld())
    impl_->dirty.insert(id);
}

CollisionEnvFCL::CollisionEnvFCL(const CollisionEnvFCL& other, const WorldPtr& world)
  : CollisionEnv(other, world), impl_(std::make_unique<Impl>(other.robot_model_))
{
  impl_->link_prototypes = other.impl_->link_prototypes;
  impl_->watch(getWorld());
  // Objects the two worlds share (copies share them until changed) keep their FCL objects.
  const WorldConstPtr& other_world = other.getWorld();
  for (const auto& [id, obj] : *getWorld())
  {
    auto e = other.impl_->entries.find(id);
    const bool same = e != other.impl_->entries.end() && other.impl_->dirty.count(id) == 0 && other_world &&
                      other_world->getObject(id).get() == obj.get();
    if (same)
      impl_->entries[id] = e->second;
    else
      impl_->dirty.insert(id);
  }
}

CollisionEnvFCL::~CollisionEnvFCL()
{
  if (impl_->world)
    impl_->world->removeObserver(impl_->observer);
}

void CollisionEnvFCL::setWorld(const WorldPtr& world)
{
  if (world == getWorld())
    return;
  CollisionEnv::setWorld(world);
  impl_->watch(getWorld());
  impl_->entries.clear();
  impl_->dirty.clear();
  for (const auto& [id, obj] : *getWorld())
    impl_->dirty.insert(id);
}

void CollisionEnvFCL::updatedPaddingOrScaling(const std::vector<std::string>& links)
{
  impl_->buildLinks(links, link_padding_, link_scale_);
}

void CollisionEnvFCL::checkSelfCollision(const CollisionRequest& req, CollisionResult& res,
                                         const moveit::core::RobotState& state) const
{
  checkSelfCollision(req, res, state, AllowedCollisionMatrix());
}

void CollisionEnvFCL::checkSelfCollision(const CollisionRequest& req, CollisionResult& res,
                                         const moveit::core::RobotState& state,
                                         const AllowedCollisionMatrix& acm) const
{
  if (rejectNonFinite(state, res))
    return;
  FreshState fresh(state);
  PosedRobot bodies(impl_->link_version);
  impl_->poseRobot(*fresh.state, req.group_name, *bodies);
  CollisionData cd{ &req, &res, &acm };
  forEachSelfPair(*bodies, [&](const FclObject& a, const FclObject& b) {
    if (a.getAABB().overlap(b.getAABB()))
      collidePair(&a, &b, cd);
    return !cd.done;
  });
  addRequestedDistance(req, res, acm, [&](const DistanceRequest& dreq, DistanceResult& dres) {
    distanceSelf(dreq, dres, *fresh.state);
  });
}

void CollisionEnvFCL::checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                          const moveit::core::RobotState& state) const
{
  checkRobotCollision(req, res, state, AllowedCollisionMatrix());
}

void CollisionEnvFCL::checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                          const moveit::core::RobotState& state,
                                          const AllowedCollisionMatrix& acm) const
{
  if (rejectNonFinite(state, res))
    return;
  FreshState fresh(state);
  impl_->ensureManager();
  PosedRobot bodies(impl_->link_version);
  impl_->poseRobot(*fresh.state, req.group_name, *bodies);
  CollisionData cd{ &req, &res, &acm };
  for (std::size_t i = 0; i < bodies->objects.size() && !cd.done; ++i)
    if (bodies->active[i])
      impl_->manager->collide(&bodies->objects[i], &cd, worldCollideCallback);
  addRequestedDistance(req, res, acm, [&](const DistanceRequest& dreq, DistanceResult& dres) {
    distanceRobot(dreq, dres, *fresh.state);
  });
}

void CollisionEnvFCL::checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                          const moveit::core::RobotState& state1,
                                          const moveit::core::RobotState& state2) const
{
  checkRobotCollision(req, res, state1, state2, AllowedCollisionMatrix());
}

void CollisionEnvFCL::checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                          const moveit::core::RobotState& state1,
                                          const moveit::core::RobotState& state2,
                                          const AllowedCollisionMatrix& acm) const
{
  if (rejectNonFinite(state1, res) || rejectNonFinite(state2, res))
    return;
  // Samples no more than 0.01 (rad or m) of joint motion apart stand in for the sweep.
  constexpr double STEP = 0.01;
  const double* p1 = state1.getVariablePositions();
  const double* p2 = state2.getVariablePositions();
  double largest = 0.0;
  for (std::size_t i = 0; i < state1.getVariableCount(); ++i)
    largest = std::max(largest, std::abs(p2[i] - p1[i]));
  const auto steps = static_cast<std::size_t>(std::ceil(largest / STEP));
  moveit::core::RobotState s(state1);
  for (std::size_t k = 0; k <= steps; ++k)
  {
    const double t = steps == 0 ? 0.0 : static_cast<double>(k) / static_cast<double>(steps);
    state1.interpolate(state2, t, s);
    s.updateCollisionBodyTransforms();
    CollisionResult r;
    checkRobotCollision(req, r, s, acm);
    if (r.collision)
    {
      res.collision = true;
      for (auto& [key, list] : r.contacts)
        for (auto& c : list)
        {
          if (res.contact_count >= req.max_contacts)
            break;
          c.percent_interpolation = t;
          res.contacts[key].push_back(c);
          ++res.contact_count;
        }
      return;
    }
    if (steps == 0)
      break;
  }
}

void CollisionEnvFCL::distanceSelf(const DistanceRequest& req, DistanceResult& res,
                                   const moveit::core::RobotState& state) const
{
  if (rejectNonFinite(state, res))
    return;
  FreshState fresh(state);
  PosedRobot bodies(impl_->link_version);
  impl_->poseRobot(*fresh.state, req.group_name, *bodies);
  DistanceData dd{ &req, &res };
  forEachSelfPair(*bodies, [&](const FclObject& a, const FclObject& b) {
    distancePair(&a, &b, dd);
    return true;
  });
}

void CollisionEnvFCL::distanceRobot(const DistanceRequest& req, DistanceResult& res,
                                    const moveit::core::RobotState& state) const
{
  if (rejectNonFinite(state, res))
    return;
  FreshState fresh(state);
  impl_->ensureManager();
  PosedRobot bodies(impl_->link_version);
  impl_->poseRobot(*fresh.state, req.group_name, *bodies);
  DistanceData dd{ &req, &res };
  for (std::size_t i = 0; i < bodies->objects.size(); ++i)
    if (bodies->active[i])
      impl_->manager->distance(&bodies->objects[i], &dd, worldDistanceCallback);
}
}  // namespace collision_detection
