/*
 * Keeps a robot state, a world of objects, fixed frames, an allowed collision matrix and two
 * collision environments, and answers frame, collision and validity questions about them. Messages
 * enter through usePlanningSceneMsg; a full one resets the scene and then takes the same path as a
 * diff. Both environments and the world diff look at the same world, so an edit there reaches them
 * all. Setters raise change flags, and those flags together with the world diff decide what
 * pushDiffs and getPlanningSceneDiffMsg pass on.
 */
#include "moveit/planning_scene/planning_scene.h"

#include <algorithm>
#include <cmath>

#include <geometric_shapes/shape_operations.h>
#include <geometric_shapes/shapes.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>
#include <rcutils/logging_macros.h>

#include "moveit/collision_detection_fcl/collision_env_fcl.h"
#include "moveit/robot_state/conversions.h"
#include "moveit/robot_trajectory/robot_trajectory.h"
#include "../utils/pose_msg.h"

namespace planning_scene
{
// Reserved id under which the occupancy map lives in the world. Object messages that use it are
// refused, and the message listings of objects leave it out.
const std::string PlanningScene::OCTOMAP_NS = "<octomap>";
const std::string PlanningScene::DEFAULT_SCENE_NAME = "(noname)";

namespace
{
constexpr const char* LOGNAME = "moveit.core.planning_scene";

/// A pose message as a transform; false when it is not finite. A zero
/// quaternion stands for no rotation (default-built messages in some
/// languages carry one); others are normalised.
bool poseFromMsg(const geometry_msgs::msg::Pose& p, Eigen::Isometry3d& out)
{
  const Eigen::Vector3d t(p.position.x, p.position.y, p.position.z);
  // Eigen's constructor takes w first, although coeffs() stores it last.
  Eigen::Quaterniond q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
  if (!t.allFinite() || !q.coeffs().allFinite())
    return false;
  const double n = q.norm();
  if (n < 1e-9)
    q = Eigen::Quaterniond::Identity();
  else
    q.coeffs() /= n;
  // Written only after the checks, so a refused pose leaves out as it was. A quaternion with w = 2
  // and zeros elsewhere has been divided by its norm of 2 by now, which toRotationMatrix needs for
  // a true rotation.
  out = Eigen::Isometry3d::Identity();
  out.translation() = t;
  out.linear() = q.toRotationMatrix();
  return true;
}

std::string strip(const std::string& frame)
{
  // Takes off one leading slash: "/world" and "world" name the same frame, while "//a" becomes
  // "/a".
  return !frame.empty() && frame[0] == '/' ? frame.substr(1) : frame;
}

bool sameState(const moveit::core::RobotState& a, const moveit::core::RobotState& b)
{
  // Compares the robot models behind the two states, not their joint values.
  return a.getRobotModel() == b.getRobotModel();
}
}  // namespace

// ----------------------------------------------------------------- lifetime

PlanningScene::PlanningScene(const moveit::core::RobotModelConstPtr& robot_model,
                             const collision_detection::WorldPtr& world)
  : name_(DEFAULT_SCENE_NAME), robot_model_(robot_model), world_(world ? world : std::make_shared<collision_detection::World>())
{
  // Tested before initialize(), which dereferences the model. A world passed in is shared with the
  // caller rather than copied; without one the scene makes its own.
  if (!robot_model_)
    throw moveit::ConstructException("A planning scene needs a robot model");
  initialize();
}

PlanningScene::PlanningScene(const urdf::ModelInterfaceSharedPtr& urdf_model,
                             const srdf::ModelConstSharedPtr& srdf_model, const collision_detection::WorldPtr& world)
  : PlanningScene(std::make_shared<const moveit::core::RobotModel>(urdf_model, srdf_model), world)
{
}

// Needs robot_model_ and world_ to be set. The matrix is built from the link names first, and both
// environments come last because they are made from the model and the world.
void PlanningScene::initialize()
{
  world_const_ = world_;
  world_diff_ = std::make_shared<collision_detection::WorldDiff>(world_);
  robot_state_ = std::make_shared<moveit::core::RobotState>(robot_model_);
  robot_state_->setToDefaultValues();
  robot_state_->update();
  // Every pair of links is listed (not allowed), then the SRDF's disabled pairs are allowed.
  const auto& links = robot_model_->getLinkModelNamesWithCollisionGeometry();
  acm_ = collision_detection::AllowedCollisionMatrix(links, false);
  // Later steps override earlier ones. A link without default collisions is allowed against the
  // others, an enabled pair then makes one such pair checked again, and a pair that is both
  // enabled and disabled ends up allowed.
  if (const auto& srdf = robot_model_->getSRDF())
  {
    for (const std::string& name : srdf->getNoDefaultCollisionLinks())
    {
      // The default entry answers for pairs that have no entry of their own. The explicit one is
      // needed as well, because the matrix already lists the pairs of links as not allowed.
      acm_.setDefaultEntry(name, true);
      acm_.setEntry(name, links, true);
    }
    for (const auto& pair : srdf->getEnabledCollisionPairs())
      acm_.setEntry(pair.link1_, pair.link2_, false);
    for (const auto& pair : srdf->getDisabledCollisionPairs())
      acm_.setEntry(pair.link1_, pair.link2_, true);
  }
  // Both environments share world_. getCollisionEnvNonConst hands out this one, so padding and
  // scale are set here while the second keeps the real geometry.
  cenv_ = std::make_shared<collision_detection::CollisionEnvFCL>(robot_model_, world_);
  cenv_const_ = cenv_;
  cenv_unpadded_ = std::make_shared<collision_detection::CollisionEnvFCL>(robot_model_, world_);
  cenv_unpadded_const_ = cenv_unpadded_;
}

// Copies the state and the world in depth, so edits of the copy do not reach the source. What is
// not listed here, such as the parent, the change flags and the attached body callback, is not
// taken over.
PlanningScene::PlanningScene(const PlanningScene& other, CopyTag)
  : name_(other.name_)
  , robot_model_(other.robot_model_)
  , robot_state_(std::make_shared<moveit::core::RobotState>(*other.robot_state_))
  , world_(std::make_shared<collision_detection::World>(*other.world_))
  , acm_(other.acm_)
  , fixed_frames_(other.fixed_frames_)
  , object_colors_(other.object_colors_)
  , object_types_(other.object_types_)
  , feasibility_(other.feasibility_)
{
  world_const_ = world_;
  // A new diff on the copied world counts changes from the moment of the copy, which is what makes
  // a child's diff relative to its source.
  world_diff_ = std::make_shared<collision_detection::WorldDiff>(world_);
  robot_state_->update();
  // The casts rely on both constructors creating CollisionEnvFCL and nothing else. The
  // environments are rebuilt on the new world_; sharing the old ones would test against the
  // source's objects.
  const auto& padded = static_cast<const collision_detection::CollisionEnvFCL&>(*other.cenv_);
  const auto& unpadded = static_cast<const collision_detection::CollisionEnvFCL&>(*other.cenv_unpadded_);
  cenv_ = std::make_shared<collision_detection::CollisionEnvFCL>(padded, world_);
  cenv_const_ = cenv_;
  cenv_unpadded_ = std::make_shared<collision_detection::CollisionEnvFCL>(unpadded, world_);
  cenv_unpadded_const_ = cenv_unpadded_;
}

PlanningScene::~PlanningScene()
{
  // The diff observes the world; let it go first.
  world_diff_.reset();
}

PlanningScenePtr PlanningScene::clone(const PlanningSceneConstPtr& scene)
{
  if (!scene)
    return nullptr;
  // Unlike diff(), no parent is recorded, so the clone does not keep the source alive.
  return PlanningScenePtr(new PlanningScene(*scene, CopyTag()));
}

PlanningScenePtr PlanningScene::diff() const
{
  // The child is a full copy, not an overlay: later changes of this scene do not show in it.
  PlanningScenePtr child(new PlanningScene(*this, CopyTag()));
  // Needs this scene to be owned by a shared pointer, otherwise shared_from_this throws.
  child->parent_ = shared_from_this();
  return child;
}

PlanningScenePtr PlanningScene::diff(const moveit_msgs::msg::PlanningScene& msg) const
{
  PlanningScenePtr child = diff();
  // The child is returned even when parts of the message are refused; those parts are logged and
  // left out.
  child->setPlanningSceneDiffMsg(msg);
  return child;
}

void PlanningScene::decoupleParent()
{
  // Nothing has to be merged first, since a child already holds its own copy of everything it
  // uses.
  parent_.reset();
}

void PlanningScene::clearDiffs()
{
  // The contents stay as they are. They merely become the new baseline for the next diff message
  // or push.
  world_diff_->clearChanges();
  state_changed_ = acm_changed_ = padding_changed_ = frames_changed_ = colors_changed_ = false;
}

// Applies the recorded changes to another scene through its setters, which raise the flags over
// there too. The flags and the diff of this scene stay set until clearDiffs().
void PlanningScene::pushDiffs(const PlanningScenePtr& scene)
{
  if (!scene || scene.get() == this)
    return;
  if (state_changed_)
    scene->setCurrentState(*robot_state_);
  if (acm_changed_)
    scene->setAllowedCollisionMatrix(acm_);
  if (padding_changed_)
  {
    // Fetching the target's environment through the non-const getter also marks its padding as
    // changed.
    scene->getCollisionEnvNonConst()->setLinkPadding(cenv_->getLinkPadding());
    scene->getCollisionEnvNonConst()->setLinkScale(cenv_->getLinkScale());
  }
  if (frames_changed_)
  {
    // The whole map is replaced, not merged, so frames known only to the target are lost.
    scene->fixed_frames_ = fixed_frames_;
    scene->frames_changed_ = true;
  }
  if (colors_changed_)
  {
    // Colors and types travel together because they share one change flag.
    scene->object_colors_ = object_colors_;
    scene->object_types_ = object_types_;
    scene->colors_changed_ = true;
  }
  const collision_detection::WorldPtr& target = scene->getWorldNonConst();
  // The recorded action is not read; whether the object exists in this world now decides between
  // replacing and removing.
  for (const auto& [id, action] : *world_diff_)
  {
    // addToObject adds shapes to an object that is already there, so the target's version has to
    // go first. If the object is gone from this world, the removal is all there is to do.
    target->removeObject(id);
    collision_detection::World::ObjectConstPtr obj = world_->getObject(id);
    if (!obj)
      continue;
    target->addToObject(id, obj->pose_, obj->shapes_, obj->shape_poses_);
    target->setSubframesOfObject(id, obj->subframe_poses_);
  }
}

// -------------------------------------------------------------------- state

const moveit::core::RobotState& PlanningScene::getCurrentState() const
{
  // A caller may have changed the state through getCurrentStateNonConst().
  if (robot_state_->dirty())
    robot_state_->update();
  return *robot_state_;
}

moveit::core::RobotState& PlanningScene::getCurrentStateNonConst()
{
  robot_state_->update();
  // Later writes through the reference cannot be noticed, so the state counts as changed from the
  // call on, even if the caller only reads.
  state_changed_ = true;
  return *robot_state_;
}

moveit::core::RobotStatePtr PlanningScene::getCurrentStateUpdated(const moveit_msgs::msg::RobotState& update) const
{
  // The update goes onto a copy and the scene's own state stays as it was. Joints the message does
  // not name keep their current values. A refused update is logged and the copy is returned all
  // the same.
  auto state = std::make_shared<moveit::core::RobotState>(getCurrentState());
  if (!moveit::core::robotStateMsgToRobotState(update, *state))
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The robot state update could not be applied");
  state->update();
  return state;
}

void PlanningScene::setCurrentState(const moveit_msgs::msg::RobotState& state)
{
  // Applied to a copy first, so a refused message leaves the scene's state alone.
  moveit::core::RobotState updated(*robot_state_);
  if (!moveit::core::robotStateMsgToRobotState(state, updated))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Robot state message refused: it names values or bodies this robot lacks, or "
                                     "holds values that are not finite");
    return;
  }
  updated.update();
  *robot_state_ = updated;
  // Set again after the assignment, so that changes to attached bodies of the new contents go on
  // reaching the scene's callback.
  robot_state_->setAttachedBodyUpdateCallback(current_state_attached_body_callback_);
  state_changed_ = true;
}

void PlanningScene::setCurrentState(const moveit::core::RobotState& state)
{
  // States built on another model object are accepted as long as the robot names match, for
  // example when the same robot was loaded twice.
  if (!sameState(state, *robot_state_) && state.getRobotModel()->getName() != robot_model_->getName())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "State of robot '%s' refused by a scene of robot '%s'",
                            state.getRobotModel()->getName().c_str(), robot_model_->getName().c_str());
    return;
  }
  *robot_state_ = state;
  robot_state_->setAttachedBodyUpdateCallback(current_state_attached_body_callback_);
  // The state may arrive with stale transforms, so they are brought up to date before collision
  // checks or frame lookups use them.
  robot_state_->update();
  state_changed_ = true;
}

void PlanningScene::setAttachedBodyUpdateCallback(const moveit::core::AttachedBodyCallback& callback)
{
  // Kept as a member because setCurrentState replaces the state and has to install the callback
  // anew.
  current_state_attached_body_callback_ = callback;
  robot_state_->setAttachedBodyUpdateCallback(callback);
}

// ------------------------------------------------------------------- frames

const Eigen::Isometry3d& PlanningScene::getFrameTransform(const std::string& id) const
{
  return getFrameTransform(getCurrentState(), id);
}

// Looks in the planning frame, the given state, the world and the fixed frames, in this order, and
// the first match wins. A name the robot state knows therefore hides a world object or fixed frame
// of the same name.
const Eigen::Isometry3d& PlanningScene::getFrameTransform(const moveit::core::RobotState& state,
                                                          const std::string& frame) const
{
  // Static because a reference to it is returned.
  static const Eigen::Isometry3d IDENTITY = Eigen::Isometry3d::Identity();
  const std::string id = strip(frame);
  if (id.empty() || id == getPlanningFrame())
    return IDENTITY;
  bool found = false;
  if (state.knowsFrameTransform(id))
  {
    // The state is const and cannot be updated here, so the caller has to update it before asking.
    // Identity is returned with an error rather than an outdated transform.
    if (state.dirtyLinkTransforms())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Frame '%s' asked of a state whose transforms are not up to date", id.c_str());
      return IDENTITY;
    }
    return state.getFrameTransform(id, &found);
  }
  const Eigen::Isometry3d& w = world_->getTransform(id, found);
  if (found)
    return w;
  auto it = fixed_frames_.find(id);
  if (it != fixed_frames_.end())
    return it->second;
  // An unknown frame also yields identity, so callers that must tell the two apart ask
  // knowsFrameTransform first, as the message functions below do.
  RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Unknown frame '%s'", id.c_str());
  return IDENTITY;
}

bool PlanningScene::knowsFrameTransform(const std::string& id) const
{
  return knowsFrameTransform(getCurrentState(), id);
}

std::function<bool(const std::string& frame, Eigen::Isometry3d& pose)> PlanningScene::getFrameResolver() const
{
  // The function holds a plain pointer to this scene and must not outlive it. It looks frames up
  // at call time, so it follows later changes, and it leaves pose untouched for an unknown frame.
  return [this](const std::string& frame, Eigen::Isometry3d& pose) {
    if (!knowsFrameTransform(frame))
      return false;
    pose = getFrameTransform(frame);
    return true;
  };
}

bool PlanningScene::knowsFrameTransform(const moveit::core::RobotState& state, const std::string& frame) const
{
  const std::string id = strip(frame);
  // An empty name is unknown here although getFrameTransform takes it as the planning frame. This
  // is why the message functions test for an empty frame before they ask.
  if (id.empty())
    return false;
  return id == getPlanningFrame() || state.knowsFrameTransform(id) || world_->knowsTransform(id) ||
         fixed_frames_.count(id) > 0;
}

// ------------------------------------------------------------ environments

const std::string& PlanningScene::getCollisionDetectorName() const
{
  return collision_detection::CollisionEnvFCL::NAME;
}

const collision_detection::CollisionEnvPtr& PlanningScene::getCollisionEnvNonConst()
{
  // As with the current state, the flag is raised on access, because changes through the pointer
  // are not seen here.
  padding_changed_ = true;
  return cenv_;
}

collision_detection::AllowedCollisionMatrix& PlanningScene::getAllowedCollisionMatrixNonConst()
{
  // Raised on access for the same reason; a caller that only reads still puts the matrix into the
  // next diff.
  acm_changed_ = true;
  return acm_;
}

void PlanningScene::setAllowedCollisionMatrix(const collision_detection::AllowedCollisionMatrix& acm)
{
  acm_ = acm;
  acm_changed_ = true;
}

// ------------------------------------------------------------------ checks

void PlanningScene::checkCollision(const collision_detection::CollisionRequest& req,
                                   collision_detection::CollisionResult& res)
{
  // The shorter overloads fill in the current state and the scene's own matrix, and end in the one
  // that takes all four arguments.
  checkCollision(req, res, getCurrentState(), acm_);
}

void PlanningScene::checkCollision(const collision_detection::CollisionRequest& req,
                                   collision_detection::CollisionResult& res) const
{
  checkCollision(req, res, getCurrentState(), acm_);
}

void PlanningScene::checkCollision(const collision_detection::CollisionRequest& req,
                                   collision_detection::CollisionResult& res,
                                   const moveit::core::RobotState& robot_state) const
{
  checkCollision(req, res, robot_state, acm_);
}

void PlanningScene::checkCollision(const collision_detection::CollisionRequest& req,
                                   collision_detection::CollisionResult& res,
                                   const moveit::core::RobotState& robot_state,
                                   const collision_detection::AllowedCollisionMatrix& acm) const
{
  // Self collisions on the real geometry; padding only keeps the robot off the world.
  cenv_unpadded_->checkSelfCollision(req, res, robot_state, acm);
  // Both passes write into the same result. The world is skipped once a collision is known and no
  // more contacts are wanted: with max_contacts = 10 and 3 self contacts it still runs, with 10 it
  // does not.
  if (!res.collision || (req.contacts && res.contact_count < req.max_contacts))
    cenv_->checkRobotCollision(req, res, robot_state, acm);
}

void PlanningScene::checkCollisionUnpadded(const collision_detection::CollisionRequest& req,
                                           collision_detection::CollisionResult& res) const
{
  checkCollisionUnpadded(req, res, getCurrentState(), acm_);
}

void PlanningScene::checkCollisionUnpadded(const collision_detection::CollisionRequest& req,
                                           collision_detection::CollisionResult& res,
                                           const moveit::core::RobotState& robot_state) const
{
  checkCollisionUnpadded(req, res, robot_state, acm_);
}

void PlanningScene::checkCollisionUnpadded(const collision_detection::CollisionRequest& req,
                                           collision_detection::CollisionResult& res,
                                           const moveit::core::RobotState& robot_state,
                                           const collision_detection::AllowedCollisionMatrix& acm) const
{
  // A single environment serves self and world checks here, so no second pass is needed.
  cenv_unpadded_->checkCollision(req, res, robot_state, acm);
}

void PlanningScene::checkSelfCollision(const collision_detection::CollisionRequest& req,
                                       collision_detection::CollisionResult& res)
{
  checkSelfCollision(req, res, getCurrentState(), acm_);
}

void PlanningScene::checkSelfCollision(const collision_detection::CollisionRequest& req,
                                       collision_detection::CollisionResult& res) const
{
  checkSelfCollision(req, res, getCurrentState(), acm_);
}

void PlanningScene::checkSelfCollision(const collision_detection::CollisionRequest& req,
                                       collision_detection::CollisionResult& res,
                                       const moveit::core::RobotState& robot_state) const
{
  checkSelfCollision(req, res, robot_state, acm_);
}

void PlanningScene::checkSelfCollision(const collision_detection::CollisionRequest& req,
                                       collision_detection::CollisionResult& res,
                                       const moveit::core::RobotState& robot_state,
                                       const collision_detection::AllowedCollisionMatrix& acm) const
{
  // Takes the same environment as the first pass of checkCollision, so padding cannot make
  // neighbouring links collide.
  cenv_unpadded_->checkSelfCollision(req, res, robot_state, acm);
}

void PlanningScene::getCollidingPairs(collision_detection::ContactMap& contacts) const
{
  getCollidingPairs(contacts, getCurrentState(), acm_);
}

void PlanningScene::getCollidingPairs(collision_detection::ContactMap& contacts,
                                      const moveit::core::RobotState& robot_state,
                                      const collision_detection::AllowedCollisionMatrix& acm,
                                      const std::string& group_name) const
{
  collision_detection::CollisionRequest req;
  req.contacts = true;
  // One contact per pair is enough to name the pair. The total is capped at 1000, and self
  // collisions are counted first, so in a very crowded state some world pairs may be missing.
  req.max_contacts = 1000;
  req.max_contacts_per_pair = 1;
  req.group_name = group_name;
  collision_detection::CollisionResult res;
  checkCollision(req, res, robot_state, acm);
  // The caller's map is replaced, not added to.
  contacts = std::move(res.contacts);
}

void PlanningScene::getCollidingLinks(std::vector<std::string>& links) const
{
  getCollidingLinks(links, getCurrentState());
}

void PlanningScene::getCollidingLinks(std::vector<std::string>& links,
                                      const moveit::core::RobotState& robot_state) const
{
  collision_detection::ContactMap contacts;
  getCollidingPairs(contacts, robot_state, acm_);
  links.clear();
  for (const auto& [pair, list] : contacts)
    for (const auto& c : list)
    {
      // A contact can name two links, or a link and something else; attached bodies and world
      // objects are left out.
      if (c.body_type_1 == collision_detection::BodyTypes::ROBOT_LINK)
        links.push_back(c.body_name_1);
      if (c.body_type_2 == collision_detection::BodyTypes::ROBOT_LINK)
        links.push_back(c.body_name_2);
    }
  // unique drops only neighbouring duplicates, so the names are sorted first: A, B, A becomes A,
  // A, B and then A, B.
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
}

double PlanningScene::distanceToCollision(const moveit::core::RobotState& robot_state) const
{
  // Measured with the padded environment, like the world pass of checkCollision; the next method
  // uses the real geometry.
  return cenv_->distanceRobot(robot_state, acm_);
}

double PlanningScene::distanceToCollisionUnpadded(const moveit::core::RobotState& robot_state) const
{
  return cenv_unpadded_->distanceRobot(robot_state, acm_);
}

bool PlanningScene::isStateColliding(const std::string& group, bool verbose) const
{
  return isStateColliding(getCurrentState(), group, verbose);
}

bool PlanningScene::isStateColliding(const moveit::core::RobotState& state, const std::string& group,
                                     bool verbose) const
{
  collision_detection::CollisionRequest req;
  req.verbose = verbose;
  req.group_name = group;
  collision_detection::CollisionResult res;
  checkCollision(req, res, state);
  return res.collision;
}

bool PlanningScene::isStateColliding(const moveit_msgs::msg::RobotState& state, const std::string& group,
                                     bool verbose) const
{
  // Starts from the current state, so a message that names only some joints is completed with the
  // values of the scene.
  moveit::core::RobotState s(getCurrentState());
  if (!moveit::core::robotStateMsgToRobotState(state, s))
    return true;  // a state that cannot be built is not collision-free
  s.update();
  return isStateColliding(s, group, verbose);
}

bool PlanningScene::isStateFeasible(const moveit::core::RobotState& state, bool verbose) const
{
  // Without a feasibility function, states count as feasible.
  return !feasibility_ || feasibility_(state, verbose);
}

bool PlanningScene::isStateValid(const moveit::core::RobotState& state, const std::string& group, bool verbose) const
{
  // The feasibility function is called only for states that are free of collisions.
  return !isStateColliding(state, group, verbose) && isStateFeasible(state, verbose);
}

bool PlanningScene::isStateValid(const moveit_msgs::msg::RobotState& state, const std::string& group,
                                 bool verbose) const
{
  moveit::core::RobotState s(getCurrentState());
  if (!moveit::core::robotStateMsgToRobotState(state, s))
    return false;
  s.update();
  return isStateValid(s, group, verbose);
}

bool PlanningScene::isPathValid(const moveit_msgs::msg::RobotState& start_state,
                                const moveit_msgs::msg::RobotTrajectory& trajectory, const std::string& group,
                                bool verbose, std::vector<std::size_t>* invalid_index) const
{
  // Cleared before the early returns. A false result with an empty list therefore means the path
  // could not be read, not that a certain point failed.
  if (invalid_index)
    invalid_index->clear();
  moveit::core::RobotState start(getCurrentState());
  if (!moveit::core::robotStateMsgToRobotState(start_state, start))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Path start state cannot be applied");
    return false;
  }
  // Resolves names once; indices runs parallel to joint_names, so position k of a point belongs to
  // variable indices[k].
  const auto& jt = trajectory.joint_trajectory;
  std::vector<int> indices;
  for (const std::string& name : jt.joint_names)
  {
    if (!robot_model_->hasVariable(name))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Path names unknown joint '%s'", name.c_str());
      return false;
    }
    indices.push_back(robot_model_->getVariableIndex(name));
  }
  if (!trajectory.multi_dof_joint_trajectory.points.empty())
    RCUTILS_LOG_WARN_NAMED(LOGNAME, "Multi-DOF waypoints of a path are not checked");
  bool valid = true;
  // Carried from point to point, so variables the path does not name keep their start values. The
  // start state itself is not tested, and a path without points is valid.
  moveit::core::RobotState s(start);
  for (std::size_t p = 0; p < jt.points.size(); ++p)
  {
    const auto& positions = jt.points[p].positions;
    // A point with too few or too many positions counts as invalid and its values are not read,
    // since they could not be matched to the joints.
    bool ok = positions.size() == indices.size();
    if (ok)
    {
      for (std::size_t k = 0; k < indices.size(); ++k)
        s.setVariablePosition(indices[k], positions[k]);
      s.update();
      ok = isStateValid(s, group, verbose);
    }
    else
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Path point %zu has %zu positions for %zu joints", p, positions.size(),
                              indices.size());
    if (!ok)
    {
      valid = false;
      // Without a list the first bad point settles the answer; with one, the loop goes on to
      // collect them all.
      if (!invalid_index)
        return false;
      invalid_index->push_back(p);
    }
  }
  return valid;
}

bool PlanningScene::isPathValid(const robot_trajectory::RobotTrajectory& trajectory, const std::string& group,
                                bool verbose, std::vector<std::size_t>* invalid_index) const
{
  if (invalid_index)
    invalid_index->clear();
  bool valid = true;
  // Tests the waypoints alone, not the motion between them. Each is copied because the trajectory
  // is const and the transforms have to be updated before the check.
  for (std::size_t i = 0; i < trajectory.getWayPointCount(); ++i)
  {
    moveit::core::RobotState s(trajectory.getWayPoint(i));
    s.update();
    if (!isStateValid(s, group, verbose))
    {
      valid = false;
      if (!invalid_index)
        return false;
      invalid_index->push_back(i);
    }
  }
  return valid;
}

// ------------------------------------------------------------ world objects

bool PlanningScene::objectPoseFromMsg(const moveit_msgs::msg::CollisionObject& object, Eigen::Isometry3d& pose) const
{
  Eigen::Isometry3d local;
  if (!poseFromMsg(object.pose, local))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s' has a pose that is not finite", object.id.c_str());
    return false;
  }
  const std::string frame = strip(object.header.frame_id);
  // An empty frame stands for the planning frame and passes, because getFrameTransform answers
  // identity for it.
  if (!frame.empty() && !knowsFrameTransform(frame))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s' is posed in unknown frame '%s'", object.id.c_str(), frame.c_str());
    return false;
  }
  // Brings the pose into the planning frame: a frame at x = 1 and a local pose at x = 0.5, without
  // rotation, give x = 1.5.
  pose = getFrameTransform(frame) * local;
  return true;
}

bool PlanningScene::shapesFromMsg(const moveit_msgs::msg::CollisionObject& object,
                                  std::vector<shapes::ShapeConstPtr>& out_shapes,
                                  EigenSTL::vector_Isometry3d& poses) const
{
  // Shapes and poses are matched by index below, so unequal lists would read past the end of the
  // shorter one.
  if (object.primitives.size() != object.primitive_poses.size() || object.meshes.size() != object.mesh_poses.size() ||
      object.planes.size() != object.plane_poses.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s': the numbers of shapes and shape poses differ", object.id.c_str());
    return false;
  }
  auto add = [&](const shapes::ShapeMsg& msg, const geometry_msgs::msg::Pose& pose_msg) {
    // constructShapeFromMsg hands over a new shape, which the shared pointer owns from here on.
    shapes::ShapeConstPtr s(shapes::constructShapeFromMsg(msg));
    Eigen::Isometry3d pose;
    if (!s || !poseFromMsg(pose_msg, pose))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s': a shape or its pose is invalid", object.id.c_str());
      return false;
    }
    out_shapes.push_back(s);
    poses.push_back(pose);
    return true;
  };
  // Shapes are gathered in the order primitives, meshes, planes, with poses relative to the
  // object. After a failure the output lists may be partly filled, so callers must drop them.
  for (std::size_t i = 0; i < object.primitives.size(); ++i)
    if (!add(object.primitives[i], object.primitive_poses[i]))
      return false;
  for (std::size_t i = 0; i < object.meshes.size(); ++i)
    if (!add(object.meshes[i], object.mesh_poses[i]))
      return false;
  for (std::size_t i = 0; i < object.planes.size(); ++i)
    if (!add(object.planes[i], object.plane_poses[i]))
      return false;
  return true;
}

// Reads and checks the whole message before it touches the world, so a refused object leaves the
// scene as it was.
bool PlanningScene::addObjectFromMsg(const moveit_msgs::msg::CollisionObject& object, bool append)
{
  std::vector<shapes::ShapeConstPtr> object_shapes;
  EigenSTL::vector_Isometry3d shape_poses;
  Eigen::Isometry3d pose;
  if (!objectPoseFromMsg(object, pose) || !shapesFromMsg(object, object_shapes, shape_poses))
    return false;
  if (object_shapes.empty())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s' has no geometry", object.id.c_str());
    return false;
  }
  if (object.subframe_names.size() != object.subframe_poses.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s': the numbers of subframe names and poses differ", object.id.c_str());
    return false;
  }
  moveit::core::FixedTransformsMap subframes;
  for (std::size_t i = 0; i < object.subframe_names.size(); ++i)
  {
    Eigen::Isometry3d p;
    if (!poseFromMsg(object.subframe_poses[i], p))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Object '%s': subframe '%s' has a pose that is not finite", object.id.c_str(),
                              object.subframe_names[i].c_str());
      return false;
    }
    // If a subframe name occurs twice, the later pose wins.
    subframes[object.subframe_names[i]] = p;
  }

  collision_detection::World::ObjectConstPtr existing = world_->getObject(object.id);
  // Appending to an object that does not exist is an ordinary add. For an existing one at x = 1, a
  // message pose at x = 3 and a shape at x = 0.5 give -1 + 3 + 0.5 = 2.5 in the object's frame.
  if (append && existing)
  {
    // Appended shapes are posed in the frame of the message; the object keeps its pose.
    for (auto& p : shape_poses)
      p = existing->pose_.inverse() * pose * p;
    world_->addToObject(object.id, existing->pose_, object_shapes, shape_poses);
    // Old subframes are kept, and a new one of the same name replaces the old.
    moveit::core::FixedTransformsMap merged = existing->subframe_poses_;
    for (const auto& [name, p] : subframes)
      merged[name] = existing->pose_.inverse() * pose * p;
    world_->setSubframesOfObject(object.id, merged);
  }
  else
  {
    // Adding replaces the object. Without the removal the new shapes would join the old ones.
    if (existing)
      world_->removeObject(object.id);
    world_->addToObject(object.id, pose, object_shapes, shape_poses);
    world_->setSubframesOfObject(object.id, subframes);
  }
  // Stored only when the message carries a type; otherwise a type known for this id from before
  // stays.
  if (!object.type.key.empty() || !object.type.db.empty())
    setObjectType(object.id, object.type);
  return true;
}

bool PlanningScene::processCollisionObjectMsg(const moveit_msgs::msg::CollisionObject& object)
{
  using CO = moveit_msgs::msg::CollisionObject;
  if (object.id == OCTOMAP_NS)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The id '%s' cannot be used for collision objects", OCTOMAP_NS.c_str());
    return false;
  }
  switch (object.operation)
  {
    case CO::ADD:
    case CO::APPEND:
      if (object.id.empty())
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "A collision object to add needs an id");
        return false;
      }
      return addObjectFromMsg(object, object.operation == CO::APPEND);
    case CO::REMOVE:
      // A removal without an id means all objects, but not the occupancy map.
      if (object.id.empty())
      {
        removeAllCollisionObjects();
        return true;
      }
      if (!world_->removeObject(object.id))
      {
        RCUTILS_LOG_WARN_NAMED(LOGNAME, "World object '%s' cannot be removed: it is not in the scene",
                               object.id.c_str());
        return false;
      }
      // Color and type are kept apart from the world, so they are removed here to avoid passing to
      // a later object with the same id.
      removeObjectColor(object.id);
      removeObjectType(object.id);
      return true;
    case CO::MOVE:
    {
      if (!world_->hasObject(object.id))
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "World object '%s' cannot be moved: it is not in the scene", object.id.c_str());
        return false;
      }
      // A move uses the pose and its frame only. The pose is the new place of the object, not an
      // offset from the old one.
      if (!object.primitives.empty() || !object.meshes.empty() || !object.planes.empty())
        RCUTILS_LOG_WARN_NAMED(LOGNAME, "Moving object '%s': the shapes of the message are ignored", object.id.c_str());
      Eigen::Isometry3d pose;
      if (!objectPoseFromMsg(object, pose))
        return false;
      return world_->setObjectPose(object.id, pose);
    }
    default:
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Unknown collision object operation %d", static_cast<int>(object.operation));
      return false;
  }
}

void PlanningScene::removeAllCollisionObjects()
{
  // The occupancy map stays; it is cleared by an octomap message or by a full scene message.
  for (const std::string& id : world_->getObjectIds())
    if (id != OCTOMAP_NS)
    {
      world_->removeObject(id);
      removeObjectColor(id);
      removeObjectType(id);
    }
}

bool PlanningScene::processPlanningSceneWorldMsg(const moveit_msgs::msg::PlanningSceneWorld& world)
{
  bool ok = true;
  // The call stands before && ok on purpose: the other way round, one refused object would keep
  // the rest from being processed.
  for (const auto& object : world.collision_objects)
    ok = processCollisionObjectMsg(object) && ok;
  processOctomapMsg(world.octomap);
  return ok;
}

// ---------------------------------------------------------- attached bodies

void PlanningScene::detachToWorld(const moveit::core::AttachedBody& body)
{
  // addToObject would add the shapes to a world object of the same name, so that object is removed
  // first.
  if (world_->hasObject(body.getName()))
  {
    RCUTILS_LOG_WARN_NAMED(LOGNAME, "Detached body '%s' replaces the world object of that name",
                           body.getName().c_str());
    world_->removeObject(body.getName());
  }
  // The global pose is right only if the robot state is up to date;
  // processAttachedCollisionObjectMsg updates it before it comes here.
  world_->addToObject(body.getName(), body.getGlobalPose(), body.getShapes(), body.getShapePoses());
  world_->setSubframesOfObject(body.getName(), body.getSubframes());
}

bool PlanningScene::processAttachedCollisionObjectMsg(const moveit_msgs::msg::AttachedCollisionObject& object)
{
  using CO = moveit_msgs::msg::CollisionObject;
  const auto& obj = object.object;
  if (obj.id == OCTOMAP_NS)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The id '%s' cannot be used for attached bodies", OCTOMAP_NS.c_str());
    return false;
  }
  // Stays null when no link is named. Attaching needs a link, while detaching can do without.
  const moveit::core::LinkModel* link = nullptr;
  if (!object.link_name.empty())
  {
    if (!robot_model_->hasLinkModel(object.link_name))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot attach or detach '%s': link '%s' is unknown", obj.id.c_str(),
                              object.link_name.c_str());
      return false;
    }
    link = robot_model_->getLinkModel(object.link_name);
  }
  // Link poses and the global poses of attached bodies are read below and must match the current
  // joint values.
  robot_state_->update();

  if (obj.operation == CO::ADD || obj.operation == CO::APPEND)
  {
    if (!link)
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot attach '%s' without a link name", obj.id.c_str());
      return false;
    }
    if (obj.id.empty())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "An attached body needs an id");
      return false;
    }
    const Eigen::Isometry3d& link_pose = robot_state_->getGlobalLinkTransform(link);
    std::vector<shapes::ShapeConstPtr> body_shapes;
    EigenSTL::vector_Isometry3d shape_poses;
    Eigen::Isometry3d body_pose;  // in the link frame
    moveit::core::FixedTransformsMap subframes;
    // A message without shapes asks to attach an object already in the world; one with shapes
    // brings its own geometry.
    const bool has_geometry = !obj.primitives.empty() || !obj.meshes.empty() || !obj.planes.empty();
    if (!has_geometry)
    {
      // Attach an object of the world as it stands.
      collision_detection::World::ObjectConstPtr existing = world_->getObject(obj.id);
      if (!existing)
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot attach '%s': the message has no geometry and the world no such object",
                                obj.id.c_str());
        return false;
      }
      body_shapes = existing->shapes_;
      shape_poses = existing->shape_poses_;
      subframes = existing->subframe_poses_;
      // The object keeps its place in space: with the link at x = 2 and the object at x = 5,
      // unrotated, the body sits at x = 3 in the link frame.
      body_pose = link_pose.inverse() * existing->pose_;
    }
    else
    {
      Eigen::Isometry3d local;
      if (!poseFromMsg(obj.pose, local) || !shapesFromMsg(obj, body_shapes, shape_poses))
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot attach '%s': invalid pose or geometry", obj.id.c_str());
        return false;
      }
      const std::string frame = strip(obj.header.frame_id);
      // An empty frame means the link here, unlike world objects, where it means the planning
      // frame. A pose given in the link's own frame needs no detour through the planning frame.
      if (frame.empty() || frame == link->getName())
        body_pose = local;
      else
      {
        if (!knowsFrameTransform(frame))
        {
          RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot attach '%s': unknown frame '%s'", obj.id.c_str(), frame.c_str());
          return false;
        }
        body_pose = link_pose.inverse() * getFrameTransform(frame) * local;
      }
      if (obj.subframe_names.size() != obj.subframe_poses.size())
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot attach '%s': subframe names and poses differ in number",
                                obj.id.c_str());
        return false;
      }
      // The last point at which the message can be refused. The world and the state are changed
      // only after it, so a failed attach leaves both as they were.
      for (std::size_t i = 0; i < obj.subframe_names.size(); ++i)
      {
        Eigen::Isometry3d p;
        if (!poseFromMsg(obj.subframe_poses[i], p))
          return false;
        subframes[obj.subframe_names[i]] = p;
      }
    }
    // An attached body is no longer part of the world.
    if (world_->hasObject(obj.id))
      world_->removeObject(obj.id);

    std::set<std::string> touch(object.touch_links.begin(), object.touch_links.end());
    // The body sits on this link, so contact between the two must be allowed even if the message
    // does not list it.
    touch.insert(link->getName());
    trajectory_msgs::msg::JointTrajectory detach_posture = object.detach_posture;

    const moveit::core::AttachedBody* previous =
        robot_state_->hasAttachedBody(obj.id) ? robot_state_->getAttachedBody(obj.id) : nullptr;
    // Appending to a body that does not exist is handled like a plain attach.
    if (previous && obj.operation == CO::APPEND)
    {
      // Appended shapes join the body; they are posed relative to its frame.
      std::vector<shapes::ShapeConstPtr> all = previous->getShapes();
      EigenSTL::vector_Isometry3d all_poses = previous->getShapePoses();
      const Eigen::Isometry3d to_body = previous->getPose().inverse() * body_pose;
      for (std::size_t i = 0; i < body_shapes.size(); ++i)
      {
        all.push_back(body_shapes[i]);
        all_poses.push_back(to_body * shape_poses[i]);
      }
      // Subframes already on the body are kept unless the message brings one of the same name.
      moveit::core::FixedTransformsMap all_subframes = previous->getSubframes();
      for (const auto& [name, p] : subframes)
        all_subframes[name] = to_body * p;
      touch.insert(previous->getTouchLinks().begin(), previous->getTouchLinks().end());
      // Pose and link name are copied because clearAttachedBody ends the body that previous points
      // to.
      const Eigen::Isometry3d keep_pose = previous->getPose();
      const std::string parent = previous->getAttachedLinkName();
      robot_state_->clearAttachedBody(obj.id);
      robot_state_->attachBody(obj.id, keep_pose, all, all_poses, touch, parent, detach_posture, all_subframes);
    }
    else
    {
      // A plain attach replaces a body of the same id completely.
      if (previous)
        robot_state_->clearAttachedBody(obj.id);
      robot_state_->attachBody(obj.id, body_pose, body_shapes, shape_poses, touch, link->getName(), detach_posture,
                               subframes);
    }
    robot_state_->update();
    state_changed_ = true;
    return true;
  }

  if (obj.operation == CO::REMOVE)
  {
    std::vector<const moveit::core::AttachedBody*> bodies;
    // Without an id, all bodies of the named link are detached, or all bodies of the robot if no
    // link is named. Finding none is still a success.
    if (obj.id.empty())
    {
      if (link)
        robot_state_->getAttachedBodies(bodies, link);
      else
        robot_state_->getAttachedBodies(bodies);
    }
    else
    {
      const moveit::core::AttachedBody* body =
          robot_state_->hasAttachedBody(obj.id) ? robot_state_->getAttachedBody(obj.id) : nullptr;
      if (!body)
      {
        RCUTILS_LOG_WARN_NAMED(LOGNAME, "Cannot detach '%s': no such attached body", obj.id.c_str());
        return false;
      }
      // A named link works as a check: the body has to be on that very link.
      if (link && body->getAttachedLink() != link)
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot detach '%s': it is attached to '%s', not '%s'", obj.id.c_str(),
                                body->getAttachedLinkName().c_str(), link->getName().c_str());
        return false;
      }
      bodies.push_back(body);
    }
    // Names are collected while the bodies still exist. Clearing one inside the loop would end an
    // object that the list points to, so that happens in a second pass.
    std::vector<std::string> names;
    for (const auto* body : bodies)
    {
      detachToWorld(*body);
      names.push_back(body->getName());
    }
    for (const auto& name : names)
      robot_state_->clearAttachedBody(name);
    robot_state_->update();
    state_changed_ = true;
    return true;
  }

  RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Operation %d is not supported for attached bodies", static_cast<int>(obj.operation));
  return false;
}

// ----------------------------------------------------------------- octomap

void PlanningScene::processOctomapMsg(const octomap_msgs::msg::Octomap& map)
{
  // Wraps the bare map with an identity origin, so that both kinds of message take the same path.
  octomap_msgs::msg::OctomapWithPose with_pose;
  with_pose.header = map.header;
  with_pose.origin.orientation.w = 1.0;
  with_pose.octomap = map;
  processOctomapMsg(with_pose);
}

void PlanningScene::processOctomapMsg(const octomap_msgs::msg::OctomapWithPose& map)
{
  if (map.octomap.data.empty())
  {
    // An empty map clears; a message with neither id nor data says nothing.
    if (!map.octomap.id.empty())
      world_->removeObject(OCTOMAP_NS);
    return;
  }
  // From here on an unusable map is refused without touching the one in the world; replacing comes
  // last.
  if (map.octomap.id != "OcTree")
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Occupancy maps of type '%s' are not supported", map.octomap.id.c_str());
    return;
  }
  std::unique_ptr<octomap::AbstractOcTree> tree(octomap_msgs::msgToMap(map.octomap));
  // The cast also gives null when no tree could be read. Ownership passes to the shared pointer
  // only after it succeeds, so until then the unique pointer frees the tree.
  auto* octree = dynamic_cast<octomap::OcTree*>(tree.get());
  if (!octree)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The occupancy map message does not read as an OcTree");
    return;
  }
  tree.release();
  std::shared_ptr<const octomap::OcTree> shared(octree);
  Eigen::Isometry3d origin;
  if (!poseFromMsg(map.origin, origin))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The occupancy map's origin is not finite");
    return;
  }
  const std::string frame = strip(map.header.frame_id);
  if (!frame.empty() && !knowsFrameTransform(frame))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The occupancy map is in unknown frame '%s'", frame.c_str());
    return;
  }
  // An empty frame is the planning frame; otherwise the origin is carried over into it.
  processOctomapPtr(shared, getFrameTransform(frame) * origin);
}

void PlanningScene::processOctomapPtr(const std::shared_ptr<const octomap::OcTree>& octree, const Eigen::Isometry3d& t)
{
  // The map is replaced as a whole, since adding would put a second shape under the same id. A
  // null tree just clears it.
  world_->removeObject(OCTOMAP_NS);
  if (!octree)
    return;
  world_->addToObject(OCTOMAP_NS, t, std::make_shared<const shapes::OcTree>(octree), Eigen::Isometry3d::Identity());
}

bool PlanningScene::getOctomapMsg(octomap_msgs::msg::OctomapWithPose& octomap) const
{
  octomap.header.frame_id = getPlanningFrame();
  // Emptied first, so that a false result does not leave a former map in the message.
  octomap.octomap = octomap_msgs::msg::Octomap();
  collision_detection::World::ObjectConstPtr map = world_->getObject(OCTOMAP_NS);
  // Expects the one OcTree shape that processOctomapPtr stores.
  if (!map || map->shapes_.size() != 1 || map->shapes_[0]->type != shapes::OCTREE)
    return false;
  const auto& tree = static_cast<const shapes::OcTree&>(*map->shapes_[0]).octree;
  if (!tree)
    return false;
  octomap.origin = moveit::core::detail::poseToMsg(map->global_shape_poses_[0]);
  octomap.octomap.header.frame_id = getPlanningFrame();
  // The binary form keeps just occupied or free for a cell, not its probability.
  return octomap_msgs::binaryMapToMsg(*tree, octomap.octomap);
}

// ---------------------------------------------------------------- messages

void PlanningScene::fillCollisionObjectMsg(const collision_detection::World::Object& obj,
                                           moveit_msgs::msg::CollisionObject& msg) const
{
  msg = moveit_msgs::msg::CollisionObject();
  msg.header.frame_id = getPlanningFrame();
  msg.id = obj.id_;
  msg.pose = moveit::core::detail::poseToMsg(obj.pose_);
  // Receivers replace an object of that id on ADD, so the message stands for the complete object.
  msg.operation = moveit_msgs::msg::CollisionObject::ADD;
  for (std::size_t i = 0; i < obj.shapes_.size(); ++i)
  {
    shapes::ShapeMsg sm;
    // A shape with no message form is left out before its pose is written, which keeps shapes and
    // poses paired.
    if (!shapes::constructMsgFromShape(obj.shapes_[i].get(), sm))
      continue;
    const geometry_msgs::msg::Pose pose = moveit::core::detail::poseToMsg(obj.shape_poses_[i]);
    // Shapes are sorted into three lists by kind, so a mixed order is lost: a mesh before a box
    // comes back after it, since shapesFromMsg reads primitives first.
    if (const auto* p = boost::get<shape_msgs::msg::SolidPrimitive>(&sm))
    {
      msg.primitives.push_back(*p);
      msg.primitive_poses.push_back(pose);
    }
    else if (const auto* m = boost::get<shape_msgs::msg::Mesh>(&sm))
    {
      msg.meshes.push_back(*m);
      msg.mesh_poses.push_back(pose);
    }
    else if (const auto* pl = boost::get<shape_msgs::msg::Plane>(&sm))
    {
      msg.planes.push_back(*pl);
      msg.plane_poses.push_back(pose);
    }
  }
  for (const auto& [name, pose] : obj.subframe_poses_)
  {
    msg.subframe_names.push_back(name);
    msg.subframe_poses.push_back(moveit::core::detail::poseToMsg(pose));
  }
  // Types are held beside the world, by object id, so they are joined in here.
  auto type = object_types_.find(obj.id_);
  if (type != object_types_.end())
    msg.type = type->second;
}

bool PlanningScene::getCollisionObjectMsg(moveit_msgs::msg::CollisionObject& collision_obj, const std::string& ns) const
{
  collision_detection::World::ObjectConstPtr obj = world_->getObject(ns);
  // The output is left unchanged for an unknown id and for the occupancy map.
  if (!obj || ns == OCTOMAP_NS)
    return false;
  fillCollisionObjectMsg(*obj, collision_obj);
  return true;
}

void PlanningScene::getCollisionObjectMsgs(std::vector<moveit_msgs::msg::CollisionObject>& collision_objs) const
{
  collision_objs.clear();
  for (const auto& [id, obj] : *world_)
    if (id != OCTOMAP_NS)
    {
      collision_objs.emplace_back();
      fillCollisionObjectMsg(*obj, collision_objs.back());
    }
}

bool PlanningScene::getAttachedCollisionObjectMsg(moveit_msgs::msg::AttachedCollisionObject& attached_collision_obj,
                                                  const std::string& ns) const
{
  if (!getCurrentState().hasAttachedBody(ns))
    return false;
  const moveit::core::AttachedBody* body = getCurrentState().getAttachedBody(ns);
  moveit::core::attachedBodyToMsg(*body, attached_collision_obj);
  return true;
}

void PlanningScene::getAttachedCollisionObjectMsgs(
    std::vector<moveit_msgs::msg::AttachedCollisionObject>& attached_collision_objs) const
{
  attached_collision_objs.clear();
  std::vector<const moveit::core::AttachedBody*> bodies;
  getCurrentState().getAttachedBodies(bodies);
  for (const auto* body : bodies)
  {
    attached_collision_objs.emplace_back();
    moveit::core::attachedBodyToMsg(*body, attached_collision_objs.back());
  }
}

void PlanningScene::getPlanningSceneMsg(moveit_msgs::msg::PlanningScene& scene) const
{
  moveit_msgs::msg::PlanningSceneComponents all;
  // Sets the ten lowest bits of the component mask. A component with a higher bit would need a
  // wider value here.
  all.components = 0x3FF;
  getPlanningSceneMsg(scene, all);
}

void PlanningScene::getPlanningSceneMsg(moveit_msgs::msg::PlanningScene& scene,
                                        const moveit_msgs::msg::PlanningSceneComponents& comp) const
{
  using C = moveit_msgs::msg::PlanningSceneComponents;
  scene = moveit_msgs::msg::PlanningScene();
  scene.is_diff = false;
  if (comp.components & C::SCENE_SETTINGS)
  {
    scene.name = name_;
    scene.robot_model_name = robot_model_->getName();
  }
  // Fixed frames are stored relative to the planning frame, so that is the parent of each of them.
  if (comp.components & C::TRANSFORMS)
    for (const auto& [frame, t] : fixed_frames_)
    {
      geometry_msgs::msg::TransformStamped ts;
      ts.header.frame_id = getPlanningFrame();
      ts.child_frame_id = frame;
      const geometry_msgs::msg::Pose p = moveit::core::detail::poseToMsg(t);
      ts.transform.translation.x = p.position.x;
      ts.transform.translation.y = p.position.y;
      ts.transform.translation.z = p.position.z;
      ts.transform.rotation = p.orientation;
      scene.fixed_frame_transforms.push_back(ts);
    }
  // With the state asked for, attached bodies are part of it or left out. Asked for alone, they go
  // into a state marked as a diff, so that a receiver does not take the missing joint values for a
  // complete state.
  if (comp.components & C::ROBOT_STATE)
    moveit::core::robotStateToRobotStateMsg(getCurrentState(), scene.robot_state,
                                            (comp.components & C::ROBOT_STATE_ATTACHED_OBJECTS) != 0);
  else if (comp.components & C::ROBOT_STATE_ATTACHED_OBJECTS)
  {
    getAttachedCollisionObjectMsgs(scene.robot_state.attached_collision_objects);
    scene.robot_state.is_diff = true;
  }
  if (comp.components & C::ALLOWED_COLLISION_MATRIX)
    acm_.getMessage(scene.allowed_collision_matrix);
  if (comp.components & C::LINK_PADDING_AND_SCALING)
  {
    cenv_->getPadding(scene.link_padding);
    cenv_->getScale(scene.link_scale);
  }
  if (comp.components & C::OBJECT_COLORS)
    for (const auto& [id, color] : object_colors_)
    {
      moveit_msgs::msg::ObjectColor oc;
      oc.id = id;
      oc.color = color;
      scene.object_colors.push_back(oc);
    }
  if (comp.components & C::WORLD_OBJECT_GEOMETRY)
    getCollisionObjectMsgs(scene.world.collision_objects);
  else if (comp.components & C::WORLD_OBJECT_NAMES)
    for (const auto& [id, obj] : *world_)
      if (id != OCTOMAP_NS)
      {
        moveit_msgs::msg::CollisionObject co;
        co.id = id;
        co.header.frame_id = getPlanningFrame();
        scene.world.collision_objects.push_back(co);
      }
  if (comp.components & C::OCTOMAP)
    getOctomapMsg(scene.world.octomap);
}

void PlanningScene::getPlanningSceneDiffMsg(moveit_msgs::msg::PlanningScene& scene) const
{
  scene = moveit_msgs::msg::PlanningScene();
  scene.name = name_;
  scene.robot_model_name = robot_model_->getName();
  scene.is_diff = true;
  // An unchanged state must be marked as a diff. setPlanningSceneDiffMsg takes an unmarked one as
  // complete and would drop the attached bodies.
  if (state_changed_)
    moveit::core::robotStateToRobotStateMsg(getCurrentState(), scene.robot_state, true);
  else
    scene.robot_state.is_diff = true;
  // The matrix goes out whole, because the receiver replaces its own with it.
  if (acm_changed_)
    acm_.getMessage(scene.allowed_collision_matrix);
  if (padding_changed_)
  {
    cenv_->getPadding(scene.link_padding);
    cenv_->getScale(scene.link_scale);
  }
  if (colors_changed_)
    for (const auto& [id, color] : object_colors_)
    {
      moveit_msgs::msg::ObjectColor oc;
      oc.id = id;
      oc.color = color;
      scene.object_colors.push_back(oc);
    }
  if (frames_changed_)
  {
    // Reuses the full message code with only the transforms asked for.
    moveit_msgs::msg::PlanningSceneComponents comp;
    comp.components = moveit_msgs::msg::PlanningSceneComponents::TRANSFORMS;
    moveit_msgs::msg::PlanningScene frames;
    getPlanningSceneMsg(frames, comp);
    scene.fixed_frame_transforms = frames.fixed_frame_transforms;
  }
  // As in pushDiffs, the present world decides, not the recorded action. An object that exists is
  // sent complete, even after a mere move, and one that is gone becomes a REMOVE.
  for (const auto& [id, action] : *world_diff_)
  {
    if (id == OCTOMAP_NS)
    {
      // An id without data makes processOctomapMsg clear the receiver's map, while a message with
      // neither would leave it alone.
      if (!getOctomapMsg(scene.world.octomap))
        scene.world.octomap.octomap.id = "OcTree";  // present but empty: the map was removed
      continue;
    }
    collision_detection::World::ObjectConstPtr obj = world_->getObject(id);
    moveit_msgs::msg::CollisionObject co;
    if (obj)
      fillCollisionObjectMsg(*obj, co);
    else
    {
      co.id = id;
      co.header.frame_id = getPlanningFrame();
      co.operation = moveit_msgs::msg::CollisionObject::REMOVE;
    }
    scene.world.collision_objects.push_back(co);
  }
}

// Applies the parts in a fixed order: state, fixed frames, matrix, padding, colors, objects,
// octomap. Object poses may refer to links, attached bodies or fixed frames, so these come first.
bool PlanningScene::setPlanningSceneDiffMsg(const moveit_msgs::msg::PlanningScene& scene)
{
  // A refused part does not stop the later ones; they are still applied and the result becomes
  // false.
  bool ok = true;
  if (!scene.name.empty())
    name_ = scene.name;
  if (!scene.robot_model_name.empty() && scene.robot_model_name != robot_model_->getName())
    RCUTILS_LOG_WARN_NAMED(LOGNAME, "Scene message for robot '%s' applied to robot '%s'",
                           scene.robot_model_name.c_str(), robot_model_->getName().c_str());

  const auto& rs = scene.robot_state;
  // A state marked as a diff with nothing in it means no change. An unmarked one counts as
  // complete even without joints, and then clears the attached bodies.
  const bool state_given = !rs.joint_state.name.empty() || !rs.multi_dof_joint_state.joint_names.empty() ||
                           !rs.attached_collision_objects.empty() || !rs.is_diff;
  if (state_given)
  {
    // Like MoveIt, attached bodies of the state go through
    // processAttachedCollisionObjectMsg once the joint values are in: a
    // REMOVE detaches the body into the world, where it stays until removed.
    moveit_msgs::msg::RobotState without_attached = rs;
    // Taken out so that this conversion deals with joint values alone.
    without_attached.attached_collision_objects.clear();
    moveit::core::RobotState updated(*robot_state_);
    if (!rs.is_diff)
      updated.clearAttachedBodies();
    if (moveit::core::robotStateMsgToRobotState(without_attached, updated))
    {
      // The new state has to be in place before bodies are attached, because their poses are
      // worked out from its link transforms.
      setCurrentState(updated);
      for (const auto& aco : rs.attached_collision_objects)
      {
        // A complete state begins without attached bodies, so there is nothing to remove from or
        // append to.
        if (!rs.is_diff && aco.object.operation != moveit_msgs::msg::CollisionObject::ADD)
        {
          RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached body '%s' of a complete state must be an ADD",
                                  aco.object.id.c_str());
          continue;
        }
        processAttachedCollisionObjectMsg(aco);
      }
    }
    else
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The scene's robot state was refused");
      ok = false;
    }
  }
  if (!scene.fixed_frame_transforms.empty())
  {
    for (const auto& ts : scene.fixed_frame_transforms)
    {
      geometry_msgs::msg::Pose p;
      p.position.x = ts.transform.translation.x;
      p.position.y = ts.transform.translation.y;
      p.position.z = ts.transform.translation.z;
      p.orientation = ts.transform.rotation;
      Eigen::Isometry3d t;
      const std::string parent = strip(ts.header.frame_id);
      if (!poseFromMsg(p, t) || (!parent.empty() && !knowsFrameTransform(parent)))
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Fixed frame '%s' refused", ts.child_frame_id.c_str());
        ok = false;
        continue;
      }
      // Stored relative to the planning frame. Frames are taken in order, so a later one may name
      // an earlier one as parent: one at x = 1 and a child at x = 2 store the child at x = 3. The
      // value is fixed now and does not follow a parent that moves later.
      fixed_frames_[strip(ts.child_frame_id)] = getFrameTransform(parent) * t;
    }
    frames_changed_ = true;
  }
  // A matrix without names means no change; one with names replaces the old matrix completely.
  if (!scene.allowed_collision_matrix.entry_names.empty() || !scene.allowed_collision_matrix.default_entry_names.empty())
    setAllowedCollisionMatrix(collision_detection::AllowedCollisionMatrix(scene.allowed_collision_matrix));
  if (!scene.link_padding.empty() || !scene.link_scale.empty())
  {
    getCollisionEnvNonConst()->setPadding(scene.link_padding);
    getCollisionEnvNonConst()->setScale(scene.link_scale);
  }
  for (const auto& oc : scene.object_colors)
    setObjectColor(oc.id, oc.color);
  // The call comes before && ok, so that the remaining objects are processed after a refusal.
  for (const auto& object : scene.world.collision_objects)
    ok = processCollisionObjectMsg(object) && ok;
  processOctomapMsg(scene.world.octomap);
  return ok;
}

bool PlanningScene::setPlanningSceneMsg(const moveit_msgs::msg::PlanningScene& scene)
{
  // A full message describes the scene completely, so it no longer depends on a parent.
  decoupleParent();
  name_ = scene.name.empty() ? DEFAULT_SCENE_NAME : scene.name;
  fixed_frames_.clear();
  frames_changed_ = true;
  object_colors_.clear();
  object_types_.clear();
  colors_changed_ = true;
  // Takes away the occupancy map along with the objects.
  world_->clearObjects();
  // A full message starts from the robot's defaults.
  moveit::core::RobotState fresh(robot_model_);
  fresh.setToDefaultValues();
  fresh.update();
  setCurrentState(fresh);
  // Used as it is, even when empty, unlike in a diff. It is then taken out of the copy below so
  // that it is not applied a second time.
  setAllowedCollisionMatrix(collision_detection::AllowedCollisionMatrix(scene.allowed_collision_matrix));
  // Resets all links first, so that those the message does not name end up without padding and at
  // scale 1.
  getCollisionEnvNonConst()->setPadding(0.0);
  getCollisionEnvNonConst()->setScale(1.0);
  moveit_msgs::msg::PlanningScene rest = scene;
  rest.allowed_collision_matrix = moveit_msgs::msg::AllowedCollisionMatrix();
  // The robot state of a full message counts as complete whatever its own mark says.
  rest.robot_state.is_diff = false;
  // The world is already empty, so an id without data is reduced to a message that says nothing.
  if (rest.world.octomap.octomap.data.empty())
    rest.world.octomap.octomap.id.clear();
  return setPlanningSceneDiffMsg(rest);
}

bool PlanningScene::usePlanningSceneMsg(const moveit_msgs::msg::PlanningScene& scene)
{
  return scene.is_diff ? setPlanningSceneDiffMsg(scene) : setPlanningSceneMsg(scene);
}

// ---------------------------------------------------------- colors, types

const std_msgs::msg::ColorRGBA& PlanningScene::getObjectColor(const std::string& id) const
{
  // Static because a reference is returned. The lookup uses find, so asking for an unknown id does
  // not create an entry.
  static const std_msgs::msg::ColorRGBA EMPTY;
  auto it = object_colors_.find(id);
  return it == object_colors_.end() ? EMPTY : it->second;
}

void PlanningScene::setObjectColor(const std::string& id, const std_msgs::msg::ColorRGBA& color)
{
  // An empty id names no object and is ignored.
  if (id.empty())
    return;
  object_colors_[id] = color;
  colors_changed_ = true;
}

void PlanningScene::removeObjectColor(const std::string& id)
{
  // erase returns the number of entries removed, so the flag is raised only if there was one.
  if (object_colors_.erase(id))
    colors_changed_ = true;
}

const object_recognition_msgs::msg::ObjectType& PlanningScene::getObjectType(const std::string& id) const
{
  static const object_recognition_msgs::msg::ObjectType EMPTY;
  auto it = object_types_.find(id);
  return it == object_types_.end() ? EMPTY : it->second;
}

void PlanningScene::setObjectType(const std::string& id, const object_recognition_msgs::msg::ObjectType& type)
{
  object_types_[id] = type;
  // Types have no flag of their own; they share that of the colors, and pushDiffs copies both
  // under it.
  colors_changed_ = true;
}

void PlanningScene::removeObjectType(const std::string& id)
{
  if (object_types_.erase(id))
    colors_changed_ = true;
}

void PlanningScene::printKnownObjects(std::ostream& out) const
{
  out << "-----------------------------------------\n";
  out << "PlanningScene '" << name_ << "' known objects:\n";
  out << "  - collision world objects:\n";
  // The occupancy map is listed here too, as this loop does not filter by id.
  for (const auto& [id, obj] : *world_)
  {
    out << "\t- " << id << " (" << obj->shapes_.size() << " shapes):";
    for (const auto& s : obj->shapes_)
      out << " " << shapes::shapeStringName(s.get());
    out << "\n";
  }
  out << "  - attached bodies:\n";
  std::vector<const moveit::core::AttachedBody*> bodies;
  getCurrentState().getAttachedBodies(bodies);
  for (const auto* b : bodies)
    out << "\t- " << b->getName() << " on " << b->getAttachedLinkName() << " (" << b->getShapes().size()
        << " shapes)\n";
  out << "-----------------------------------------\n";
}
}  // namespace planning_scene
