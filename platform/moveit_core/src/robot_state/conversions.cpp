/*
 * Converts between RobotState objects and their ROS messages, covering joint values, multi-DOF
 * transforms and attached bodies. Reading is all or nothing: the public functions work on a copy
 * of the state and assign it back only when the whole message was accepted. Joint values are
 * applied before attached bodies, because a body's frame is resolved against the new joint
 * positions. Writing resets the message first and expresses each body relative to its link, a form
 * the reader takes without a frame lookup.
 */
#include "moveit/robot_state/conversions.h"

#include <cmath>

#include <geometric_shapes/shape_operations.h>
#include <rcutils/logging_macros.h>

#include "../utils/pose_msg.h"

namespace moveit
{
namespace core
{
namespace
{
const char* const LOGNAME = "moveit_robot_state.conversions";

bool toIsometry(const geometry_msgs::msg::Pose& p, Eigen::Isometry3d& out)
{
  // Eigen's constructor takes w first, unlike the x, y, z, w order of the message fields.
  const Eigen::Quaterniond q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
  if (!std::isfinite(p.position.x) || !std::isfinite(p.position.y) || !std::isfinite(p.position.z) ||
      !q.coeffs().allFinite() || q.norm() < 1e-9)
    return false;
  // Scaled quaternions are accepted and normalized, so w = 2 with the rest zero is the identity
  // rotation. A norm near zero was refused above because it has no direction to normalize, and out
  // is left untouched then.
  out = Eigen::Isometry3d(q.normalized());
  out.translation() = Eigen::Vector3d(p.position.x, p.position.y, p.position.z);
  return true;
}

bool toIsometry(const geometry_msgs::msg::Transform& t, Eigen::Isometry3d& out)
{
  geometry_msgs::msg::Pose p;
  p.position.x = t.translation.x;
  p.position.y = t.translation.y;
  p.position.z = t.translation.z;
  p.orientation = t.rotation;
  return toIsometry(p, out);
}

// Writes the message's values into the state. Names the model lacks are skipped, so a message may
// cover more than this robot, and variables it does not mention keep their values.
bool applyJointState(const sensor_msgs::msg::JointState& js, RobotState& state)
{
  if (js.name.size() != js.position.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint state with %zu names and %zu positions", js.name.size(),
                            js.position.size());
    return false;
  }
  // Velocities and efforts are optional: an array whose length differs from the names is ignored
  // and does not fail the message.
  const bool velocities = js.velocity.size() == js.name.size();
  const bool efforts = js.effort.size() == js.name.size();
  const RobotModel& model = *state.getRobotModel();
  // Checking positions and velocities in a pass of their own means that a bad value stops the
  // function before anything is written.
  for (std::size_t i = 0; i < js.name.size(); ++i)
    if (model.hasVariable(js.name[i]) && (!std::isfinite(js.position[i]) ||
                                          (velocities && !std::isfinite(js.velocity[i]))))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Joint '%s' has a non-finite value", js.name[i].c_str());
      return false;
    }
  for (std::size_t i = 0; i < js.name.size(); ++i)
  {
    if (!model.hasVariable(js.name[i]))
      continue;
    const int index = model.getVariableIndex(js.name[i]);
    state.setVariablePosition(index, js.position[i]);
    if (velocities)
      state.setVariableVelocity(index, js.velocity[i]);
    if (efforts)
      state.setVariableEffort(index, js.effort[i]);
  }
  return true;
}

// Joints unknown to the model are skipped. A bad transform stops the loop after earlier joints
// have been set, so the caller must pass a state it can throw away.
bool applyMultiDof(const sensor_msgs::msg::MultiDOFJointState& mdof, RobotState& state)
{
  if (mdof.joint_names.size() != mdof.transforms.size())
    return false;
  for (std::size_t i = 0; i < mdof.joint_names.size(); ++i)
  {
    bool has = state.getRobotModel()->hasJointModel(mdof.joint_names[i]);
    if (!has)
      continue;
    Eigen::Isometry3d t;
    if (!toIsometry(mdof.transforms[i], t))
      return false;
    state.setJointPositions(state.getRobotModel()->getJointModel(mdof.joint_names[i]), t);
  }
  return true;
}

// Builds the body of an ADD message; null (with a log) when something is missing.
std::unique_ptr<AttachedBody> bodyFromMsg(const moveit_msgs::msg::AttachedCollisionObject& aco, RobotState& state)
{
  const auto& obj = aco.object;
  bool has_link = false;
  const LinkModel* link = state.getRobotModel()->getLinkModel(aco.link_name, &has_link);
  if (!link)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached object '%s' names unknown link '%s'", obj.id.c_str(),
                            aco.link_name.c_str());
    return nullptr;
  }
  Eigen::Isometry3d object_pose;
  if (!toIsometry(obj.pose, object_pose))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached object '%s' has an invalid pose", obj.id.c_str());
    return nullptr;
  }
  // the object's frame, relative to the link
  Eigen::Isometry3d frame_in_link = Eigen::Isometry3d::Identity();
  // An empty frame or the link's own name means that the pose is already relative to the link, and
  // the identity stays in place.
  if (!obj.header.frame_id.empty() && obj.header.frame_id != aco.link_name)
  {
    bool found = false;
    // The link transforms must match the joint values before the frame and the link are compared.
    state.updateLinkTransforms();
    const Eigen::Isometry3d frame = state.getFrameTransform(obj.header.frame_id, &found);
    if (!found)
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached object '%s' is in unknown frame '%s'", obj.id.c_str(),
                              obj.header.frame_id.c_str());
      return nullptr;
    }
    // Both transforms are in the model frame, so the link's inverse times the frame gives the
    // frame as seen from the link. With equal orientation, a link at 1.0 and a frame at 1.5 give
    // 0.5.
    frame_in_link = state.getGlobalLinkTransform(link).inverse() * frame;
  }
  std::vector<shapes::ShapeConstPtr> body_shapes;
  EigenSTL::vector_Isometry3d shape_poses;
  // Appends one kind of shape to the common lists. Shape and pose are pushed together, so an index
  // means the same entry in both; a false result abandons the whole body.
  auto add = [&](const auto& shape_msgs, const auto& poses, const char* kind) {
    if (shape_msgs.size() != poses.size())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached object '%s': %zu %s but %zu poses", obj.id.c_str(),
                              shape_msgs.size(), kind, poses.size());
      return false;
    }
    for (std::size_t i = 0; i < shape_msgs.size(); ++i)
    {
      shapes::ShapeConstPtr s(shapes::constructShapeFromMsg(shape_msgs[i]));
      Eigen::Isometry3d p;
      if (!s || !toIsometry(poses[i], p))
      {
        RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Attached object '%s': %s %zu cannot be built", obj.id.c_str(), kind, i);
        return false;
      }
      body_shapes.push_back(s);
      shape_poses.push_back(p);
    }
    return true;
  };
  if (!add(obj.primitives, obj.primitive_poses, "primitives") || !add(obj.meshes, obj.mesh_poses, "meshes") ||
      !add(obj.planes, obj.plane_poses, "planes"))
    return nullptr;
  if (obj.subframe_names.size() != obj.subframe_poses.size())
    return nullptr;
  FixedTransformsMap subframes;
  for (std::size_t i = 0; i < obj.subframe_names.size(); ++i)
  {
    Eigen::Isometry3d p;
    if (!toIsometry(obj.subframe_poses[i], p))
      return nullptr;
    // Subframe poses stay relative to the object, and a repeated name keeps its last pose.
    subframes[obj.subframe_names[i]] = p;
  }
  std::set<std::string> touch(aco.touch_links.begin(), aco.touch_links.end());
  // The product carries the object's pose from its header frame into the link's frame, which is
  // what AttachedBody stores.
  return std::make_unique<AttachedBody>(link, obj.id, frame_in_link * object_pose, body_shapes, shape_poses, touch,
                                        aco.detach_posture, subframes);
}
}  // namespace

bool jointStateToRobotState(const sensor_msgs::msg::JointState& joint_state, RobotState& state)
{
  // Work happens on a copy, so a rejected message leaves the caller's state as it was.
  RobotState copy(state);
  if (!applyJointState(joint_state, copy))
    return false;
  state = copy;
  return true;
}

// Joint values are laid over the current state whether or not the message is a diff, so joints it
// omits keep their positions. The diff flag only decides whether existing attached bodies survive,
// and message bodies are ignored unless copy_attached_bodies is set.
bool robotStateMsgToRobotState(const moveit_msgs::msg::RobotState& robot_state, RobotState& state,
                               bool copy_attached_bodies)
{
  RobotState result(state);
  if (!applyJointState(robot_state.joint_state, result) || !applyMultiDof(robot_state.multi_dof_joint_state, result))
    return false;
  if (copy_attached_bodies)
  {
    if (!robot_state.is_diff)
      result.clearAttachedBodies();
    // Brings the transforms up to date with the joint values just applied, before body frames are
    // looked up.
    result.update();
    for (const auto& aco : robot_state.attached_collision_objects)
    {
      if (aco.object.operation == moveit_msgs::msg::CollisionObject::REMOVE)
      {
        result.clearAttachedBody(aco.object.id);
        continue;
      }
      std::unique_ptr<AttachedBody> body = bodyFromMsg(aco, result);
      if (!body)
        return false;
      // The new body is built before the old one of the same id is removed, so that id is
      // replaced, not duplicated.
      result.clearAttachedBody(aco.object.id);
      result.attachBody(std::move(body));
    }
  }
  state = result;
  return true;
}

void robotStateToJointStateMsg(const RobotState& state, sensor_msgs::msg::JointState& joint_state)
{
  // Starting from an empty message prevents old entries from staying in front of the new ones.
  joint_state = sensor_msgs::msg::JointState();
  for (const JointModel* j : state.getRobotModel()->getSingleDOFJointModels())
  {
    // These joints have exactly one variable, so the first index is the only one.
    const int i = j->getFirstVariableIndex();
    joint_state.name.push_back(j->getName());
    joint_state.position.push_back(state.getVariablePosition(i));
    // Either every joint adds a velocity or none does, which matches the length test in
    // applyJointState; efforts follow the same rule.
    if (state.hasVelocities())
      joint_state.velocity.push_back(state.getVariableVelocity(i));
    if (state.hasEffort())
      joint_state.effort.push_back(state.getVariableEffort(i));
  }
}

void attachedBodyToMsg(const AttachedBody& body, moveit_msgs::msg::AttachedCollisionObject& aco)
{
  aco = moveit_msgs::msg::AttachedCollisionObject();
  aco.link_name = body.getAttachedLinkName();
  aco.object.id = body.getName();
  // Naming the link as the frame lets the pose be written as stored, and bodyFromMsg then uses it
  // directly.
  aco.object.header.frame_id = body.getAttachedLinkName();
  aco.object.pose = detail::poseToMsg(body.getPose());
  aco.object.operation = moveit_msgs::msg::CollisionObject::ADD;
  aco.touch_links.assign(body.getTouchLinks().begin(), body.getTouchLinks().end());
  aco.detach_posture = body.getDetachPosture();
  for (std::size_t i = 0; i < body.getShapes().size(); ++i)
  {
    shapes::ShapeMsg msg;
    // A shape with no message form is left out together with its pose, so each shape array still
    // pairs with its pose array.
    if (!shapes::constructMsgFromShape(body.getShapes()[i].get(), msg))
      continue;
    const geometry_msgs::msg::Pose pose = detail::poseToMsg(body.getShapePoses()[i]);
    // The pointer form of boost::get returns null on a type mismatch, so the chain finds the type
    // the variant holds. Shapes are sorted by kind, so a body listing a mesh and then a box reads
    // back as box, mesh.
    if (const auto* p = boost::get<shape_msgs::msg::SolidPrimitive>(&msg))
    {
      aco.object.primitives.push_back(*p);
      aco.object.primitive_poses.push_back(pose);
    }
    else if (const auto* m = boost::get<shape_msgs::msg::Mesh>(&msg))
    {
      aco.object.meshes.push_back(*m);
      aco.object.mesh_poses.push_back(pose);
    }
    else if (const auto* pl = boost::get<shape_msgs::msg::Plane>(&msg))
    {
      aco.object.planes.push_back(*pl);
      aco.object.plane_poses.push_back(pose);
    }
  }
  for (const auto& [name, pose] : body.getSubframes())
  {
    aco.object.subframe_names.push_back(name);
    aco.object.subframe_poses.push_back(detail::poseToMsg(pose));
  }
}

void robotStateToRobotStateMsg(const RobotState& state, moveit_msgs::msg::RobotState& robot_state,
                               bool copy_attached_bodies)
{
  robot_state = moveit_msgs::msg::RobotState();
  robotStateToJointStateMsg(state, robot_state.joint_state);
  for (const JointModel* j : state.getRobotModel()->getMultiDOFJointModels())
  {
    Eigen::Isometry3d t;
    // Multi-DOF joints travel as transforms, not as raw variables, so the joint model converts its
    // own values first.
    j->computeTransform(state.getJointPositions(j), t);
    robot_state.multi_dof_joint_state.joint_names.push_back(j->getName());
    robot_state.multi_dof_joint_state.transforms.push_back(detail::transformToMsg(t));
  }
  if (copy_attached_bodies)
  {
    std::vector<const AttachedBody*> bodies;
    state.getAttachedBodies(bodies);
    for (const AttachedBody* b : bodies)
    {
      robot_state.attached_collision_objects.emplace_back();
      attachedBodyToMsg(*b, robot_state.attached_collision_objects.back());
    }
  }
  // The message describes a full state, so a reader that copies attached bodies clears its own
  // before adding these.
  robot_state.is_diff = false;
}
}  // namespace core
}  // namespace moveit
