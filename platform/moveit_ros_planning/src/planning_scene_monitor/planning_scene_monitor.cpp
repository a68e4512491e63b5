/*
 * Maintains one planning scene from joint states, scene messages and collision objects, and hands
 * it to readers under a lock. Each source changes the scene while holding scene_update_mutex_
 * exclusively, records the update time, releases the lock and then reports through
 * triggerSceneUpdateEvent. Joint positions come from the CurrentStateMonitor, whose callback
 * copies them into the scene. Readers use LockedPlanningSceneRO or LockedPlanningSceneRW, which
 * hold the lock for their lifetime. The mutex is not recursive, so a thread that holds it must not
 * call a method that takes it again.
 */
#include <moveit/planning_scene_monitor/planning_scene_monitor.h>

#include <chrono>

#include <moveit/robot_state/conversions.h>
#include <rclcpp/executors/single_threaded_executor.hpp>
#include <rclcpp/logging.hpp>

namespace planning_scene_monitor
{
namespace
{
const rclcpp::Logger LOGGER = rclcpp::get_logger("moveit_ros.planning_scene_monitor");
}

// These names are relative, so they resolve in the node's namespace: a node in "/arm1" listens to
// "/arm1/joint_states".
const std::string PlanningSceneMonitor::DEFAULT_JOINT_STATES_TOPIC = "joint_states";
const std::string PlanningSceneMonitor::DEFAULT_ATTACHED_COLLISION_OBJECT_TOPIC = "attached_collision_object";
const std::string PlanningSceneMonitor::DEFAULT_COLLISION_OBJECT_TOPIC = "collision_object";
const std::string PlanningSceneMonitor::DEFAULT_PLANNING_SCENE_WORLD_TOPIC = "planning_scene_world";
const std::string PlanningSceneMonitor::DEFAULT_PLANNING_SCENE_TOPIC = "planning_scene";
const std::string PlanningSceneMonitor::DEFAULT_PLANNING_SCENE_SERVICE = "get_planning_scene";
const std::string PlanningSceneMonitor::MONITORED_PLANNING_SCENE_TOPIC = "monitored_planning_scene";

PlanningSceneMonitor::PlanningSceneMonitor(const rclcpp::Node::SharedPtr& node, const std::string& robot_description,
                                           const std::string& name)
  : PlanningSceneMonitor(node, std::make_shared<robot_model_loader::RobotModelLoader>(node, robot_description), name)
{
}

PlanningSceneMonitor::PlanningSceneMonitor(const rclcpp::Node::SharedPtr& node,
                                           const robot_model_loader::RobotModelLoaderPtr& rml, const std::string& name)
  : node_(node), monitor_name_(name), rm_loader_(rml)
{
  // A null loader is tolerated here; initialize then logs the lack of a model and leaves the scene
  // empty.
  if (rm_loader_)
    robot_description_ = rm_loader_->getRobotDescription();
  initialize(nullptr);
}

PlanningSceneMonitor::PlanningSceneMonitor(const rclcpp::Node::SharedPtr& node,
                                           const planning_scene::PlanningScenePtr& scene,
                                           const std::string& robot_description, const std::string& name)
  : node_(node), monitor_name_(name), robot_description_(robot_description)
{
  // A given scene brings its own robot model, so the loader is needed only without one.
  if (!scene)
    rm_loader_ = std::make_shared<robot_model_loader::RobotModelLoader>(node, robot_description);
  initialize(scene);
}

PlanningSceneMonitor::~PlanningSceneMonitor()
{
  // The subscriptions and the service hold callbacks that use this object, so they are dropped
  // before its members go away.
  stopStateMonitor();
  stopSceneMonitor();
  stopWorldGeometryMonitor();
  get_scene_service_.reset();
  current_state_monitor_.reset();
}

// Takes the model from the given scene, or else builds a scene on the loader's model. If neither
// works the constructor still succeeds with scene_ null, and the methods that change the scene
// test for that.
void PlanningSceneMonitor::initialize(const planning_scene::PlanningScenePtr& scene)
{
  if (!node_)
    throw std::invalid_argument("PlanningSceneMonitor needs a node");
  if (monitor_name_.empty())
    monitor_name_ = "planning_scene_monitor";
  last_update_time_ = node_->now();
  if (scene)
  {
    scene_ = scene;
    robot_model_ = scene->getRobotModel();
  }
  else if (rm_loader_ && rm_loader_->getModel())
  {
    robot_model_ = rm_loader_->getModel();
    try
    {
      scene_ = std::make_shared<planning_scene::PlanningScene>(robot_model_);
    }
    catch (const std::exception& e)
    {
      RCLCPP_ERROR(LOGGER, "%s: could not build the planning scene: %s", monitor_name_.c_str(), e.what());
    }
  }
  else
    RCLCPP_ERROR(LOGGER, "%s: no robot model, hence no planning scene", monitor_name_.c_str());
  // Shares ownership of the same scene and gives const access to it; it is no snapshot and follows
  // each change.
  scene_const_ = scene_;
  if (scene_)
    scene_->setName(monitor_name_);
}

void PlanningSceneMonitor::startStateMonitor(const std::string& joint_states_topic,
                                             const std::string& attached_objects_topic)
{
  // A scene also guarantees that robot_model_ is set, which the CurrentStateMonitor below
  // requires.
  if (!scene_)
  {
    RCLCPP_ERROR(LOGGER, "cannot monitor robot state without a planning scene");
    return;
  }
  // Created once and kept across stop and start, so a restart does not register the callback
  // twice. The callback is added before the subscription starts, so the first message already
  // reaches the scene.
  if (!current_state_monitor_)
  {
    current_state_monitor_ = std::make_shared<CurrentStateMonitor>(node_, robot_model_, tf_buffer_);
    current_state_monitor_->addUpdateCallback(
        [this](const sensor_msgs::msg::JointState::ConstSharedPtr& msg) { onStateUpdate(msg); });
  }
  current_state_monitor_->startStateMonitor(joint_states_topic);
  if (!attached_objects_topic.empty() && !attached_collision_object_subscriber_)
    attached_collision_object_subscriber_ = node_->create_subscription<moveit_msgs::msg::AttachedCollisionObject>(
        attached_objects_topic, rclcpp::QoS(1024),
        [this](const moveit_msgs::msg::AttachedCollisionObject::ConstSharedPtr& msg) {
          processAttachedCollisionObjectMsg(*msg);
        });
}

void PlanningSceneMonitor::stopStateMonitor()
{
  // Only the subscription ends; the monitor object stays, and with it the last positions and their
  // stamps.
  if (current_state_monitor_)
    current_state_monitor_->stopStateMonitor();
  attached_collision_object_subscriber_.reset();
}

void PlanningSceneMonitor::onStateUpdate(const sensor_msgs::msg::JointState::ConstSharedPtr&)
{
  // The scene follows every state message: planning starts from the state the
  // arm is in, not from one a throttle period old.
  updateSceneWithCurrentState();
}

void PlanningSceneMonitor::updateSceneWithCurrentState()
{
  if (!current_state_monitor_ || !scene_)
    return;
  {
    // The scene lock is taken first and the state monitor's own mutex inside setToCurrentState.
    // jointStateCallback releases that mutex before it calls back here, so the two are not taken
    // in the opposite order.
    std::unique_lock<std::shared_mutex> lock(scene_update_mutex_);
    auto& state = scene_->getCurrentStateNonConst();
    current_state_monitor_->setToCurrentState(state);
    // setToCurrentState copies positions only; without this the scene would check collisions with
    // old link poses.
    state.update();
    last_update_time_ = node_->now();
  }
  // Sent after the lock is released, so that a callback can lock the scene itself.
  triggerSceneUpdateEvent(UPDATE_STATE);
}

bool PlanningSceneMonitor::waitForCurrentRobotState(const rclcpp::Time& t, double wait_time)
{
  if (!current_state_monitor_)
  {
    RCLCPP_ERROR(LOGGER, "waitForCurrentRobotState: the state monitor was not started");
    return false;
  }
  // Waits without holding the scene lock, so other updates go on meanwhile. The caller must not
  // hold that lock either, because the update below needs it exclusively.
  const bool ok = current_state_monitor_->waitForCurrentState(t, wait_time);
  // Waiters are woken before the monitor's callbacks run, so the scene may still be behind at this
  // point. Copying the state here makes it current on return. It is done after a timeout too, with
  // the newest positions known.
  updateSceneWithCurrentState();
  return ok;
}

void PlanningSceneMonitor::startSceneMonitor(const std::string& scene_topic)
{
  // A second call keeps the first subscription, whatever topic it names.
  if (planning_scene_subscriber_ || !scene_)
    return;
  planning_scene_subscriber_ = node_->create_subscription<moveit_msgs::msg::PlanningScene>(
      scene_topic, rclcpp::QoS(100),
      [this](const moveit_msgs::msg::PlanningScene::ConstSharedPtr& msg) { newPlanningSceneMessage(*msg); });
}

void PlanningSceneMonitor::stopSceneMonitor()
{
  planning_scene_subscriber_.reset();
}

void PlanningSceneMonitor::startWorldGeometryMonitor(const std::string& collision_objects_topic,
                                                     const std::string& planning_scene_world_topic,
                                                     const bool /*load_octomap_monitor*/)
{
  if (!scene_)
    return;
  // An empty topic name turns that source off, and a source already running is left as it is.
  if (!collision_objects_topic.empty() && !collision_object_subscriber_)
    collision_object_subscriber_ = node_->create_subscription<moveit_msgs::msg::CollisionObject>(
        collision_objects_topic, rclcpp::QoS(1024),
        [this](const moveit_msgs::msg::CollisionObject::ConstSharedPtr& msg) { processCollisionObjectMsg(*msg); });
  if (!planning_scene_world_topic.empty() && !planning_scene_world_subscriber_)
    planning_scene_world_subscriber_ = node_->create_subscription<moveit_msgs::msg::PlanningSceneWorld>(
        planning_scene_world_topic, rclcpp::QoS(1),
        [this](const moveit_msgs::msg::PlanningSceneWorld::ConstSharedPtr& msg) {
          // Carries the result out of the locked block, since the event has to be sent after
          // unlocking.
          bool ok = false;
          {
            std::unique_lock<std::shared_mutex> lock(scene_update_mutex_);
            ok = scene_->processPlanningSceneWorldMsg(*msg);
            last_update_time_ = node_->now();
          }
          if (ok)
            triggerSceneUpdateEvent(UPDATE_GEOMETRY);
        });
}

void PlanningSceneMonitor::stopWorldGeometryMonitor()
{
  collision_object_subscriber_.reset();
  planning_scene_world_subscriber_.reset();
}

void PlanningSceneMonitor::providePlanningSceneService(const std::string& service_name)
{
  // The first service name stays in force; later calls have no effect.
  if (get_scene_service_)
    return;
  get_scene_service_ = node_->create_service<moveit_msgs::srv::GetPlanningScene>(
      service_name, [this](const std::shared_ptr<moveit_msgs::srv::GetPlanningScene::Request> req,
                           std::shared_ptr<moveit_msgs::srv::GetPlanningScene::Response> res) {
        getPlanningSceneMsg(res->scene, req->components.components);
      });
}

void PlanningSceneMonitor::getPlanningSceneMsg(moveit_msgs::msg::PlanningScene& msg, uint32_t components) const
{
  // Clears whatever the caller's message held, so without a scene the result is an empty message
  // and not old content.
  msg = moveit_msgs::msg::PlanningScene();
  if (!scene_)
    return;
  moveit_msgs::msg::PlanningSceneComponents comp;
  comp.components = components;
  // A shared lock is enough for reading: several readers can fill messages at once while writers
  // wait.
  std::shared_lock<std::shared_mutex> lock(scene_update_mutex_);
  scene_->getPlanningSceneMsg(msg, comp);
}

// Fetches a whole scene from another node's service and applies it here. It blocks for up to about
// 10 s: 5 s for the service to appear and 5 s for the answer. On either timeout the scene stays
// unchanged and the result is false.
bool PlanningSceneMonitor::requestPlanningSceneState(const std::string& service_name)
{
  if (!scene_)
    return false;
  // A private node and executor: the answer arrives whether or not anyone
  // spins this monitor's node, and the wait is bounded either way.
  static std::atomic<int> counter{ 0 };
  // The counter keeps node names distinct when requests overlap or repeat. Using the monitor's
  // namespace makes a relative service name resolve as it would for the monitor's own node.
  auto request_node = std::make_shared<rclcpp::Node>(
      monitor_name_ + "_scene_request_" + std::to_string(counter++), node_->get_namespace(),
      rclcpp::NodeOptions().context(node_->get_node_base_interface()->get_context()).start_parameter_services(false));
  auto client = request_node->create_client<moveit_msgs::srv::GetPlanningScene>(service_name);
  if (!client->wait_for_service(std::chrono::seconds(5)))
  {
    RCLCPP_WARN(LOGGER, "%s: service '%s' did not appear within 5 s", monitor_name_.c_str(), service_name.c_str());
    return false;
  }
  auto request = std::make_shared<moveit_msgs::srv::GetPlanningScene::Request>();
  using C = moveit_msgs::msg::PlanningSceneComponents;
  // The server fills in only the parts asked for, and the answer replaces the scene, so each part
  // that should arrive must be named here.
  request->components.components = C::SCENE_SETTINGS | C::ROBOT_STATE | C::ROBOT_STATE_ATTACHED_OBJECTS |
                                   C::WORLD_OBJECT_NAMES | C::WORLD_OBJECT_GEOMETRY | C::OCTOMAP |
                                   C::TRANSFORMS | C::ALLOWED_COLLISION_MATRIX | C::LINK_PADDING_AND_SCALING |
                                   C::OBJECT_COLORS;
  auto future = client->async_send_request(request);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(request_node);
  if (executor.spin_until_future_complete(future, std::chrono::seconds(5)) != rclcpp::FutureReturnCode::SUCCESS)
  {
    RCLCPP_WARN(LOGGER, "%s: no answer from '%s' within 5 s", monitor_name_.c_str(), service_name.c_str());
    return false;
  }
  auto scene_msg = future.get()->scene;
  // Forces newPlanningSceneMessage to replace the scene instead of merging the answer as a diff.
  scene_msg.is_diff = false;
  return newPlanningSceneMessage(scene_msg);
}

// Entry point for both the scene topic and the service answer. A diff changes only what it
// mentions, while a full message replaces the scene's content. Joint positions set this way last
// until the next joint state message overwrites them.
bool PlanningSceneMonitor::newPlanningSceneMessage(const moveit_msgs::msg::PlanningScene& scene)
{
  if (!scene_)
    return false;
  bool ok = false;
  {
    std::unique_lock<std::shared_mutex> lock(scene_update_mutex_);
    ok = scene.is_diff ? scene_->setPlanningSceneDiffMsg(scene) : scene_->setPlanningSceneMsg(scene);
    // The time moves on even when the message was refused; the event below is sent only on
    // success.
    last_update_time_ = node_->now();
  }
  if (ok)
    triggerSceneUpdateEvent(UPDATE_SCENE);
  return ok;
}

bool PlanningSceneMonitor::processCollisionObjectMsg(const moveit_msgs::msg::CollisionObject& object)
{
  if (!scene_)
    return false;
  bool ok = false;
  {
    std::unique_lock<std::shared_mutex> lock(scene_update_mutex_);
    ok = scene_->processCollisionObjectMsg(object);
    last_update_time_ = node_->now();
  }
  // Listeners hear only of objects the scene accepted; a refused one is reported through the
  // return value alone.
  if (ok)
    triggerSceneUpdateEvent(UPDATE_GEOMETRY);
  return ok;
}

bool PlanningSceneMonitor::processAttachedCollisionObjectMsg(const moveit_msgs::msg::AttachedCollisionObject& object)
{
  if (!scene_)
    return false;
  bool ok = false;
  {
    std::unique_lock<std::shared_mutex> lock(scene_update_mutex_);
    ok = scene_->processAttachedCollisionObjectMsg(object);
    last_update_time_ = node_->now();
  }
  // Attaching an object changes the collision geometry, so listeners get the same event type as
  // for world objects.
  if (ok)
    triggerSceneUpdateEvent(UPDATE_GEOMETRY);
  return ok;
}

void PlanningSceneMonitor::updateFrameTransforms()
{
}

void PlanningSceneMonitor::clearOctomap()
{
  if (!scene_)
    return;
  {
    std::unique_lock<std::shared_mutex> lock(scene_update_mutex_);
    // The octomap is stored as a world object under a reserved name, so removing that one object
    // leaves the other obstacles in place.
    scene_->getWorldNonConst()->removeObject(planning_scene::PlanningScene::OCTOMAP_NS);
    last_update_time_ = node_->now();
  }
  triggerSceneUpdateEvent(UPDATE_GEOMETRY);
}

// Must be paired with unlockSceneRead on the same thread. LockedPlanningSceneRO does this pairing
// and also covers early returns and exceptions.
void PlanningSceneMonitor::lockSceneRead() const
{
  scene_update_mutex_.lock_shared();
}

void PlanningSceneMonitor::unlockSceneRead() const
{
  scene_update_mutex_.unlock_shared();
}

// Exclusive: waits until readers and other writers are gone and holds up incoming scene updates
// until unlockSceneWrite.
void PlanningSceneMonitor::lockSceneWrite() const
{
  scene_update_mutex_.lock();
}

void PlanningSceneMonitor::unlockSceneWrite() const
{
  scene_update_mutex_.unlock();
}

void PlanningSceneMonitor::addUpdateCallback(const std::function<void(SceneUpdateType)>& fn)
{
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  // An empty function is ignored, because calling it later would throw.
  if (fn)
    update_callbacks_.push_back(fn);
}

void PlanningSceneMonitor::clearUpdateCallbacks()
{
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  update_callbacks_.clear();
}

void PlanningSceneMonitor::triggerSceneUpdateEvent(SceneUpdateType update_type)
{
  std::vector<std::function<void(SceneUpdateType)>> callbacks;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    // Callbacks run on a copy without callbacks_mutex_, so they may add or clear callbacks
    // themselves. One that is cleared during this time can still be called once more.
    callbacks = update_callbacks_;
  }
  for (const auto& fn : callbacks)
    fn(update_type);
}

rclcpp::Time PlanningSceneMonitor::getLastUpdateTime() const
{
  // Takes the scene lock, so it must not be called by a thread that already holds the write lock.
  std::shared_lock<std::shared_mutex> lock(scene_update_mutex_);
  return last_update_time_;
}

// Ties the lock to an object's lifetime. The mode is remembered because the destructor must
// release the same kind of lock that was taken. The monitor is a raw pointer and has to outlive
// this object.
LockedPlanningSceneRO::SingleUnlock::SingleUnlock(PlanningSceneMonitor* monitor, bool read_only)
  : monitor_(monitor), read_only_(read_only)
{
  if (read_only_)
    monitor_->lockSceneRead();
  else
    monitor_->lockSceneWrite();
}

LockedPlanningSceneRO::SingleUnlock::~SingleUnlock()
{
  if (read_only_)
    monitor_->unlockSceneRead();
  else
    monitor_->unlockSceneWrite();
}

LockedPlanningSceneRO::LockedPlanningSceneRO(const PlanningSceneMonitorPtr& planning_scene_monitor)
  : LockedPlanningSceneRO(planning_scene_monitor, true)
{
}

LockedPlanningSceneRO::LockedPlanningSceneRO(const PlanningSceneMonitorPtr& planning_scene_monitor, bool read_only)
  : planning_scene_monitor_(planning_scene_monitor)
{
  // A null monitor means that no lock is taken. Otherwise the constructor blocks until the lock is
  // free, and it is released when the last owner of lock_ goes away.
  if (planning_scene_monitor_)
    lock_ = std::make_shared<SingleUnlock>(planning_scene_monitor_.get(), read_only);
}

// Reuses the read-only class and passes false, so it holds the exclusive lock. Creating one while
// the same thread still holds a read-only one would deadlock.
LockedPlanningSceneRW::LockedPlanningSceneRW(const PlanningSceneMonitorPtr& planning_scene_monitor)
  : LockedPlanningSceneRO(planning_scene_monitor, false)
{
}
}  // namespace planning_scene_monitor
