/*
 * Queries and edits the planning scene held by move_group through two service clients. The public
 * methods build a scene message or filter a received one, while Impl does the waiting: it checks
 * that the service is there, sends the request and polls for the answer. Edits to objects travel
 * as diffs, so one request can carry many objects without touching the rest of the scene. The
 * object keeps no copy of the scene, so each query asks move_group again.
 */
#include <moveit/planning_scene_interface/planning_scene_interface.h>

#include <algorithm>
#include <chrono>

#include <moveit_msgs/msg/planning_scene_components.hpp>
#include <moveit_msgs/srv/apply_planning_scene.hpp>
#include <moveit_msgs/srv/get_planning_scene.hpp>
#include <rclcpp/logging.hpp>

#include "ros_link.hpp"

namespace moveit
{
namespace planning_interface
{
namespace
{
const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit_ros.planning_scene_interface");
// Applied twice in a call, first to the service appearing and then to its answer, so a call can
// block for about 10 s in total.
constexpr std::chrono::seconds CALL_WAIT{ 5 };
constexpr std::chrono::seconds CONSTRUCTION_WAIT{ 30 };
}  // namespace

class PlanningSceneInterface::Impl
{
public:
  explicit Impl(const std::string& ns, bool wait) : link_("planning_scene_interface", nullptr)
  {
    get_ = link_.node()->create_client<moveit_msgs::srv::GetPlanningScene>(detail::join(ns, "get_planning_scene"));
    apply_ =
        link_.node()->create_client<moveit_msgs::srv::ApplyPlanningScene>(detail::join(ns, "apply_planning_scene"));
    if (wait)
    {
      // Bounded, unlike a wait without end: a missing move_group shows up as
      // failed calls with errors in the log instead of a silent hang.
      const auto deadline = std::chrono::steady_clock::now() + CONSTRUCTION_WAIT;
      bool ok = false;
      // Both services must be seen in the same pass. A pass waits up to 1 s for each, so one that
      // begins just before the deadline can end up to 2 s after it. Running out of time is logged,
      // not thrown.
      while (!ok && std::chrono::steady_clock::now() < deadline && rclcpp::ok())
        ok = get_->wait_for_service(std::chrono::seconds(1)) && apply_->wait_for_service(std::chrono::seconds(1));
      if (!ok)
        RCLCPP_ERROR(LOGGER, "move_group scene services under '%s' did not appear", ns.c_str());
    }
  }

  // Waits for the answer to a request sent on `client` as a call spun until
  // its future completes does: up to CALL_WAIT, and no longer once ROS has
  // shut down, when the answer can no longer arrive. A request left
  // unanswered is dropped, with an error unless ROS has shut down.
  template <typename ClientT, typename FutureT>
  bool answered(ClientT& client, FutureT& future)
  {
    const auto context = link_.node()->get_node_base_interface()->get_context();
    const auto deadline = std::chrono::steady_clock::now() + CALL_WAIT;
    while (rclcpp::ok(context))
    {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        break;
      // Short slices let the loop notice a shutdown within about 20 ms. The last slice is cut to
      // fit: with 5 ms left it waits 5 ms.
      if (future.wait_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20))) ==
          std::future_status::ready)
        return true;
    }
    // A last look catches an answer that came in just as the deadline passed or ROS went down.
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      return true;
    // Removes the entry the client holds for the request. This is local: move_group may still
    // process a request whose answer was given up here.
    client.remove_pending_request(future.request_id);
    if (rclcpp::ok(context))
      RCLCPP_ERROR(LOGGER, "no answer from '%s' within 5 s", client.get_service_name());
    return false;
  }

  // `components` is a bit mask that selects which parts of the scene are sent. `scene` is written
  // on success and otherwise left as it was.
  bool getScene(uint32_t components, moveit_msgs::msg::PlanningScene& scene)
  {
    if (!get_->wait_for_service(CALL_WAIT))
    {
      RCLCPP_ERROR(LOGGER, "service '%s' not available", get_->get_service_name());
      return false;
    }
    auto req = std::make_shared<moveit_msgs::srv::GetPlanningScene::Request>();
    req->components.components = components;
    auto future = get_->async_send_request(req);
    if (!answered(*get_, future))
      return false;
    // The future gives up its value once, so get() must not be called a second time.
    scene = future.get()->scene;
    return true;
  }

  // False covers an absent service, a missing answer and a refusal by move_group. The first is
  // logged here and a timeout in answered(), whereas a refusal leaves no message from this method.
  bool apply(const moveit_msgs::msg::PlanningScene& scene)
  {
    if (!apply_->wait_for_service(CALL_WAIT))
    {
      RCLCPP_ERROR(LOGGER, "service '%s' not available", apply_->get_service_name());
      return false;
    }
    auto req = std::make_shared<moveit_msgs::srv::ApplyPlanningScene::Request>();
    req->scene = scene;
    auto future = apply_->async_send_request(req);
    if (!answered(*apply_, future))
      return false;
    return future.get()->success;
  }

private:
  // Declared before the clients so that it is destroyed after them.
  detail::RosLink link_;
  rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr get_;
  rclcpp::Client<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr apply_;
};

PlanningSceneInterface::PlanningSceneInterface(const std::string& ns, bool wait)
  : impl_(std::make_unique<Impl>(ns, wait))
{
}

// Defined here because deleting the unique_ptr needs the complete Impl, which the header just
// declares.
PlanningSceneInterface::~PlanningSceneInterface() = default;

// Asks for names without geometry, which keeps the answer small. An empty list can mean an empty
// scene or a failed call.
std::vector<std::string> PlanningSceneInterface::getKnownObjectNames(bool with_type)
{
  moveit_msgs::msg::PlanningScene scene;
  std::vector<std::string> names;
  if (!impl_->getScene(moveit_msgs::msg::PlanningSceneComponents::WORLD_OBJECT_NAMES, scene))
    return names;
  // With with_type set, an object whose type key is empty is left out; without it, every object is
  // listed.
  for (const auto& o : scene.world.collision_objects)
    if (!with_type || !o.type.key.empty())
      names.push_back(o.id);
  return names;
}

// Fetches the geometry of all world objects and filters here, so naming a few ids does not make
// the transfer smaller. Ids that are not in the scene are simply missing: asking for "box" and
// "cup" when just "box" exists gives one entry.
std::map<std::string, moveit_msgs::msg::CollisionObject>
PlanningSceneInterface::getObjects(const std::vector<std::string>& object_ids)
{
  moveit_msgs::msg::PlanningScene scene;
  std::map<std::string, moveit_msgs::msg::CollisionObject> result;
  if (!impl_->getScene(moveit_msgs::msg::PlanningSceneComponents::WORLD_OBJECT_GEOMETRY, scene))
    return result;
  for (const auto& o : scene.world.collision_objects)
    if (object_ids.empty() || std::find(object_ids.begin(), object_ids.end(), o.id) != object_ids.end())
      result[o.id] = o;
  return result;
}

// Attached objects belong to the robot state, not to the world, so they are requested as a
// separate component. The ids are compared with that of the object, not with the link it is
// attached to.
std::map<std::string, moveit_msgs::msg::AttachedCollisionObject>
PlanningSceneInterface::getAttachedObjects(const std::vector<std::string>& object_ids)
{
  moveit_msgs::msg::PlanningScene scene;
  std::map<std::string, moveit_msgs::msg::AttachedCollisionObject> result;
  if (!impl_->getScene(moveit_msgs::msg::PlanningSceneComponents::ROBOT_STATE_ATTACHED_OBJECTS, scene))
    return result;
  for (const auto& a : scene.robot_state.attached_collision_objects)
    if (object_ids.empty() || std::find(object_ids.begin(), object_ids.end(), a.object.id) != object_ids.end())
      result[a.object.id] = a;
  return result;
}

// The operation set in the message is sent unchanged, so this can add, move or remove, unlike
// addCollisionObjects().
bool PlanningSceneInterface::applyCollisionObject(const moveit_msgs::msg::CollisionObject& collision_object)
{
  return applyCollisionObjects({ collision_object });
}

bool PlanningSceneInterface::applyCollisionObject(const moveit_msgs::msg::CollisionObject& collision_object,
                                                  const std_msgs::msg::ColorRGBA& object_color)
{
  moveit_msgs::msg::ObjectColor color;
  // Colours are matched to objects by id, so the colour has to carry the id of its object.
  color.id = collision_object.id;
  color.color = object_color;
  return applyCollisionObjects({ collision_object }, { color });
}

bool PlanningSceneInterface::applyCollisionObjects(
    const std::vector<moveit_msgs::msg::CollisionObject>& collision_objects,
    const std::vector<moveit_msgs::msg::ObjectColor>& object_colors)
{
  moveit_msgs::msg::PlanningScene ps;
  // Marks the message as a change; without the flag it would stand for a complete scene and
  // replace the existing one. The flag on the robot state does the same for the empty state sent
  // along.
  ps.is_diff = true;
  ps.robot_state.is_diff = true;
  ps.world.collision_objects = collision_objects;
  ps.object_colors = object_colors;
  // A colour without an id goes to the first object. For objects "a" and "b" with colour ids ""
  // and "b", the result is "a" and "b"; two colours without ids would both go to "a".
  for (auto& color : ps.object_colors)
    if (color.id.empty() && !collision_objects.empty())
      color.id = collision_objects.front().id;
  return impl_->apply(ps);
}

bool PlanningSceneInterface::applyAttachedCollisionObject(
    const moveit_msgs::msg::AttachedCollisionObject& attached_collision_object)
{
  return applyAttachedCollisionObjects({ attached_collision_object });
}

bool PlanningSceneInterface::applyAttachedCollisionObjects(
    const std::vector<moveit_msgs::msg::AttachedCollisionObject>& attached_collision_objects)
{
  moveit_msgs::msg::PlanningScene ps;
  ps.is_diff = true;
  ps.robot_state.is_diff = true;
  ps.robot_state.attached_collision_objects = attached_collision_objects;
  return impl_->apply(ps);
}

// Sent exactly as given: the caller must set is_diff, which is false by default, unless the whole
// scene is to be replaced.
bool PlanningSceneInterface::applyPlanningScene(const moveit_msgs::msg::PlanningScene& planning_scene)
{
  return impl_->apply(planning_scene);
}

void PlanningSceneInterface::addCollisionObjects(const std::vector<moveit_msgs::msg::CollisionObject>& collision_objects,
                                                 const std::vector<moveit_msgs::msg::ObjectColor>& object_colors)
{
  auto objects = collision_objects;
  // Overwrites whatever operation the caller's messages had, working on a copy so that their
  // originals stay unchanged.
  for (auto& o : objects)
    o.operation = moveit_msgs::msg::CollisionObject::ADD;
  // The method returns nothing, so the log is the sole sign of failure. Callers who need the
  // outcome should use applyCollisionObjects().
  if (!applyCollisionObjects(objects, object_colors))
    RCLCPP_ERROR(LOGGER, "adding %zu collision objects failed", objects.size());
}

void PlanningSceneInterface::removeCollisionObjects(const std::vector<std::string>& object_ids)
{
  std::vector<moveit_msgs::msg::CollisionObject> objects;
  for (const auto& id : object_ids)
  {
    // An id and the REMOVE operation are enough; no geometry is needed. All removals go out
    // together in one request.
    moveit_msgs::msg::CollisionObject o;
    o.id = id;
    o.operation = moveit_msgs::msg::CollisionObject::REMOVE;
    objects.push_back(o);
  }
  if (!applyCollisionObjects(objects))
    RCLCPP_ERROR(LOGGER, "removing %zu collision objects failed", objects.size());
}
}  // namespace planning_interface
}  // namespace moveit
