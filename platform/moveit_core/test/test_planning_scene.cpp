// The planning scene on the test arm: copies, diffs and messages, attached
// objects, padding on a copy, the occupancy map and path checks.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/dense_path_check.h>
#include <moveit/planning_scene/planning_scene.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>

#include "arm_model.h"

using planning_scene::PlanningScene;
using planning_scene::PlanningScenePtr;

namespace
{
geometry_msgs::msg::Pose pose(double x, double y, double z)
{
  geometry_msgs::msg::Pose p;
  p.position.x = x;
  p.position.y = y;
  p.position.z = z;
  p.orientation.w = 1.0;
  return p;
}

moveit_msgs::msg::CollisionObject boxObject(const std::string& id, double x, double y, double z, double size = 0.1)
{
  moveit_msgs::msg::CollisionObject co;
  co.id = id;
  co.header.frame_id = "base_link";
  co.pose = pose(x, y, z);
  shape_msgs::msg::SolidPrimitive p;
  p.type = shape_msgs::msg::SolidPrimitive::BOX;
  p.dimensions = { size, size, size };
  co.primitives.push_back(p);
  co.primitive_poses.push_back(pose(0, 0, 0));
  co.operation = moveit_msgs::msg::CollisionObject::ADD;
  return co;
}

moveit_msgs::msg::AttachedCollisionObject toolOnFlange(const std::string& id, std::vector<std::string> touch)
{
  moveit_msgs::msg::AttachedCollisionObject aco;
  aco.link_name = "link6";
  aco.object = boxObject(id, 0.0, 0.0, 0.05, 0.04);
  aco.object.header.frame_id = "link6";
  aco.touch_links = std::move(touch);
  return aco;
}

PlanningScenePtr makeScene()
{
  return std::make_shared<PlanningScene>(test_arm::model());
}

std::vector<double> joints(const PlanningScene& scene)
{
  std::vector<double> q;
  scene.getCurrentState().copyJointGroupPositions("xm_group", q);
  return q;
}

/// The parts of a scene a diff carries, for comparing two scenes.
void expectSameScene(const PlanningScene& a, const PlanningScene& b)
{
  EXPECT_EQ(a.getWorld()->getObjectIds(), b.getWorld()->getObjectIds());
  for (const std::string& id : a.getWorld()->getObjectIds())
  {
    if (!b.getWorld()->hasObject(id))
      continue;
    EXPECT_TRUE(a.getWorld()->getObject(id)->pose_.isApprox(b.getWorld()->getObject(id)->pose_, 1e-9)) << id;
    EXPECT_EQ(a.getWorld()->getObject(id)->shapes_.size(), b.getWorld()->getObject(id)->shapes_.size()) << id;
  }
  std::vector<double> qa = joints(a), qb = joints(b);
  ASSERT_EQ(qa.size(), qb.size());
  for (std::size_t i = 0; i < qa.size(); ++i)
    EXPECT_NEAR(qa[i], qb[i], 1e-12);
  std::vector<const moveit::core::AttachedBody*> ba, bb;
  a.getCurrentState().getAttachedBodies(ba);
  b.getCurrentState().getAttachedBodies(bb);
  ASSERT_EQ(ba.size(), bb.size());
  for (std::size_t i = 0; i < ba.size(); ++i)
  {
    EXPECT_EQ(ba[i]->getName(), bb[i]->getName());
    EXPECT_EQ(ba[i]->getTouchLinks(), bb[i]->getTouchLinks());
    EXPECT_TRUE(ba[i]->getGlobalPose().isApprox(bb[i]->getGlobalPose(), 1e-9));
  }
  moveit_msgs::msg::AllowedCollisionMatrix ma, mb;
  a.getAllowedCollisionMatrix().getMessage(ma);
  b.getAllowedCollisionMatrix().getMessage(mb);
  EXPECT_EQ(ma, mb);
  EXPECT_EQ(a.getCollisionEnv()->getLinkPadding(), b.getCollisionEnv()->getLinkPadding());
}
}  // namespace

TEST(PlanningScene, MatrixComesFromTheSrdf)
{
  PlanningScenePtr scene = makeScene();
  collision_detection::AllowedCollision::Type type;
  const auto& acm = scene->getAllowedCollisionMatrix();
  ASSERT_TRUE(acm.getAllowedCollision("DER5-A800-V4E3D4A_link1", "DER5-A800-V4E3D4A_link2", type));
  EXPECT_EQ(type, collision_detection::AllowedCollision::ALWAYS);
  ASSERT_TRUE(acm.getAllowedCollision("DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link4", type));
  EXPECT_EQ(type, collision_detection::AllowedCollision::NEVER);
  EXPECT_FALSE(scene->isStateColliding()) << "home pose with the SRDF's matrix";
  EXPECT_EQ(scene->getCollisionDetectorName(), "FCL");
}

// A clone shares nothing that changes: world, state, attached bodies,
// matrix and padding evolve separately on either side.
TEST(PlanningScene, CloneIsIndependent)
{
  PlanningScenePtr original = makeScene();
  ASSERT_TRUE(original->processCollisionObjectMsg(boxObject("crate", 0.5, 0.0, 0.3)));
  PlanningScenePtr copy = PlanningScene::clone(original);
  expectSameScene(*original, *copy);

  ASSERT_TRUE(copy->processCollisionObjectMsg(boxObject("lid", 0.085, 0.0, 1.15)));
  moveit_msgs::msg::CollisionObject move = boxObject("crate", 0.6, 0.0, 0.3);
  move.operation = moveit_msgs::msg::CollisionObject::MOVE;
  ASSERT_TRUE(copy->processCollisionObjectMsg(move));
  ASSERT_TRUE(copy->processAttachedCollisionObjectMsg(toolOnFlange("tool", {})));
  copy->getCurrentStateNonConst().setVariablePosition("xm_joint1", 0.5);
  copy->getAllowedCollisionMatrixNonConst().setEntry("DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link4", true);
  copy->getCollisionEnvNonConst()->setLinkPadding("link6", 0.02);

  EXPECT_EQ(original->getWorld()->getObjectIds(), std::vector<std::string>{ "crate" });
  EXPECT_NEAR(original->getWorld()->getObject("crate")->pose_.translation().x(), 0.5, 1e-12);
  EXPECT_FALSE(original->getCurrentState().hasAttachedBody("tool"));
  EXPECT_EQ(original->getCurrentState().getVariablePosition("xm_joint1"), 0.0);
  collision_detection::AllowedCollision::Type type;
  ASSERT_TRUE(original->getAllowedCollisionMatrix().getAllowedCollision("DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link4", type));
  EXPECT_EQ(type, collision_detection::AllowedCollision::NEVER);
  EXPECT_EQ(original->getCollisionEnv()->getLinkPadding("link6"), 0.0);

  // The padded flange of the copy touches the lid (as does the tool); a clone keeps the padding.
  collision_detection::ContactMap contacts;
  copy->getCollidingPairs(contacts);
  EXPECT_TRUE(contacts.count({ "lid", "link6" }));
  EXPECT_TRUE(contacts.count({ "lid", "tool" }));
  PlanningScene::clone(copy)->getCollidingPairs(contacts);
  EXPECT_TRUE(contacts.count({ "lid", "link6" }));
  copy->getCollisionEnvNonConst()->setLinkPadding("link6", 0.0);
  copy->getCollidingPairs(contacts);
  EXPECT_FALSE(contacts.count({ "lid", "link6" }));
  EXPECT_TRUE(contacts.count({ "lid", "tool" }));
  original->getCollidingPairs(contacts);
  EXPECT_TRUE(contacts.empty());

  // and the other way: the original changes, the copy does not
  ASSERT_TRUE(original->processCollisionObjectMsg(boxObject("wall", -0.5, 0.0, 0.3)));
  EXPECT_FALSE(copy->getWorld()->hasObject("wall"));
}

// Padding on a copy reaches robot-world checks only; self checks keep the real geometry.
TEST(PlanningScene, PaddingOnACopyActsOnTheWorldOnly)
{
  PlanningScenePtr live = makeScene();
  ASSERT_TRUE(live->processCollisionObjectMsg(boxObject("lid", 0.085, 0.0, 1.15)));
  PlanningScenePtr copy = PlanningScene::clone(live);
  for (const std::string& link : copy->getRobotModel()->getLinkModelNamesWithCollisionGeometry())
    copy->getCollisionEnvNonConst()->setLinkPadding(link, 0.05);

  collision_detection::CollisionRequest req;
  req.contacts = true;
  req.max_contacts = 32;
  req.max_contacts_per_pair = 2;
  collision_detection::CollisionResult res;
  copy->checkCollision(req, res, copy->getCurrentState());
  EXPECT_TRUE(res.collision);
  for (const auto& [pair, list] : res.contacts)
    EXPECT_TRUE(pair.first == "lid" || pair.second == "lid") << pair.first << "/" << pair.second << " is a self pair";

  res.clear();
  copy->checkSelfCollision(req, res, copy->getCurrentState());
  EXPECT_FALSE(res.collision);
  EXPECT_FALSE(live->isStateColliding());
  res.clear();
  copy->checkCollisionUnpadded(req, res, copy->getCurrentState());
  EXPECT_FALSE(res.collision);
}

TEST(PlanningScene, AttachAndDetach)
{
  PlanningScenePtr scene = makeScene();
  // The tool reaches 2 cm into the wrist housing: only touch links keep it valid.
  moveit_msgs::msg::AttachedCollisionObject aco = toolOnFlange("gripper", {});
  aco.object.pose = pose(0.0, 0.0, -0.08);
  ASSERT_TRUE(scene->processAttachedCollisionObjectMsg(aco));
  EXPECT_TRUE(scene->isStateColliding());
  aco.touch_links = { "DER5-A800-V4E3D4A_link5" };
  ASSERT_TRUE(scene->processAttachedCollisionObjectMsg(aco));  // ADD replaces
  EXPECT_FALSE(scene->isStateColliding());
  const moveit::core::AttachedBody* body = scene->getCurrentState().getAttachedBody("gripper");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->getTouchLinks(), (std::set<std::string>{ "DER5-A800-V4E3D4A_link5", "link6" }));
  EXPECT_TRUE(scene->knowsFrameTransform("gripper"));
  // flange face at z 1.09; the body 8 cm back along the flange axis
  EXPECT_NEAR(scene->getFrameTransform("gripper").translation().z(), 1.09 - 0.08, 1e-9);

  // Geometry given in the model frame is re-expressed in the link's.
  moveit_msgs::msg::AttachedCollisionObject in_base = toolOnFlange("sponge", { "DER5-A800-V4E3D4A_link5" });
  in_base.object.header.frame_id = "base_link";
  in_base.object.pose = pose(0.085, 0.0, 1.2);
  ASSERT_TRUE(scene->processAttachedCollisionObjectMsg(in_base));
  scene->getCurrentStateNonConst().setVariablePosition("xm_joint1", M_PI / 2);
  const Eigen::Vector3d moved = scene->getFrameTransform("sponge").translation();
  EXPECT_NEAR(moved.x(), 0.0, 1e-9);
  EXPECT_NEAR(moved.y(), 0.085, 1e-9);
  EXPECT_NEAR(moved.z(), 1.2, 1e-9);

  // Detaching puts the body back into the world where it is now.
  moveit_msgs::msg::AttachedCollisionObject remove;
  remove.object.id = "sponge";
  remove.link_name = "link6";
  remove.object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  ASSERT_TRUE(scene->processAttachedCollisionObjectMsg(remove));
  EXPECT_FALSE(scene->getCurrentState().hasAttachedBody("sponge"));
  ASSERT_TRUE(scene->getWorld()->hasObject("sponge"));
  EXPECT_TRUE(scene->getWorld()->getObject("sponge")->pose_.translation().isApprox(moved, 1e-9));
  EXPECT_FALSE(scene->processAttachedCollisionObjectMsg(remove)) << "nothing left to detach";

  // Attaching a world object by id alone takes it out of the world.
  moveit_msgs::msg::AttachedCollisionObject by_id;
  by_id.link_name = "link6";
  by_id.object.id = "sponge";
  by_id.object.operation = moveit_msgs::msg::CollisionObject::ADD;
  ASSERT_TRUE(scene->processAttachedCollisionObjectMsg(by_id));
  EXPECT_FALSE(scene->getWorld()->hasObject("sponge"));
  EXPECT_TRUE(scene->getFrameTransform("sponge").translation().isApprox(moved, 1e-9));

  moveit_msgs::msg::AttachedCollisionObject bad = toolOnFlange("x", {});
  bad.link_name = "no_such_link";
  EXPECT_FALSE(scene->processAttachedCollisionObjectMsg(bad));
}

TEST(PlanningScene, CollisionObjectMessagesAreValidated)
{
  PlanningScenePtr scene = makeScene();
  moveit_msgs::msg::CollisionObject co = boxObject("b", 0.5, 0.0, 0.5);
  co.header.frame_id = "no_such_frame";
  EXPECT_FALSE(scene->processCollisionObjectMsg(co));
  co = boxObject("b", std::numeric_limits<double>::quiet_NaN(), 0.0, 0.5);
  EXPECT_FALSE(scene->processCollisionObjectMsg(co));
  co = boxObject("b", 0.5, 0.0, 0.5);
  co.primitive_poses.clear();
  EXPECT_FALSE(scene->processCollisionObjectMsg(co));
  co = boxObject(PlanningScene::OCTOMAP_NS, 0.5, 0.0, 0.5);
  EXPECT_FALSE(scene->processCollisionObjectMsg(co));
  EXPECT_TRUE(scene->getWorld()->getObjectIds().empty());

  // A pose relative to a link follows that link's current pose.
  co = boxObject("b", 0.0, 0.0, 0.2);
  co.header.frame_id = "link6";
  ASSERT_TRUE(scene->processCollisionObjectMsg(co));
  EXPECT_NEAR(scene->getWorld()->getObject("b")->pose_.translation().z(), 1.29, 1e-9);
  co.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  EXPECT_TRUE(scene->processCollisionObjectMsg(co));
  EXPECT_FALSE(scene->processCollisionObjectMsg(co));
}

TEST(PlanningScene, OctomapMessageBecomesAnObstacle)
{
  PlanningScenePtr scene = makeScene();
  octomap::OcTree tree(0.02);
  for (int i = 0; i < 3; ++i)
    tree.updateNode(octomap::point3d(0.085f, 0.0f, 1.08f), true);
  tree.updateInnerOccupancy();
  octomap_msgs::msg::OctomapWithPose msg;
  msg.header.frame_id = "base_link";
  msg.origin.orientation.w = 1.0;
  ASSERT_TRUE(octomap_msgs::binaryMapToMsg(tree, msg.octomap));
  scene->processOctomapMsg(msg);
  ASSERT_TRUE(scene->getWorld()->hasObject(PlanningScene::OCTOMAP_NS));
  EXPECT_TRUE(scene->isStateColliding());

  // it survives the scene message and a clone
  moveit_msgs::msg::PlanningScene full;
  scene->getPlanningSceneMsg(full);
  EXPECT_FALSE(full.world.octomap.octomap.data.empty());
  PlanningScenePtr other = makeScene();
  ASSERT_TRUE(other->setPlanningSceneMsg(full));
  EXPECT_TRUE(other->isStateColliding());
  EXPECT_TRUE(PlanningScene::clone(scene)->isStateColliding());

  // an empty map clears
  octomap_msgs::msg::OctomapWithPose empty;
  empty.octomap.id = "OcTree";
  scene->processOctomapMsg(empty);
  EXPECT_FALSE(scene->getWorld()->hasObject(PlanningScene::OCTOMAP_NS));
  EXPECT_FALSE(scene->isStateColliding());
}

// What a diff child changes travels as a diff message and lands on another
// copy of the parent as it would by pushDiffs().
TEST(PlanningScene, DiffMessageRoundTrip)
{
  PlanningScenePtr parent = makeScene();
  ASSERT_TRUE(parent->processCollisionObjectMsg(boxObject("keep", 0.5, 0.0, 0.3)));
  ASSERT_TRUE(parent->processCollisionObjectMsg(boxObject("drop", -0.5, 0.0, 0.3)));
  PlanningScenePtr receiver = PlanningScene::clone(parent);
  PlanningScenePtr pushed = PlanningScene::clone(parent);

  PlanningScenePtr child = parent->diff();
  EXPECT_EQ(child->getParent(), parent);
  moveit_msgs::msg::PlanningScene nothing;
  child->getPlanningSceneDiffMsg(nothing);
  EXPECT_TRUE(nothing.is_diff);
  EXPECT_TRUE(nothing.world.collision_objects.empty());

  ASSERT_TRUE(child->processCollisionObjectMsg(boxObject("new", 0.0, 0.5, 0.3)));
  moveit_msgs::msg::CollisionObject remove;
  remove.id = "drop";
  remove.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  ASSERT_TRUE(child->processCollisionObjectMsg(remove));
  ASSERT_TRUE(child->processAttachedCollisionObjectMsg(toolOnFlange("tool", { "DER5-A800-V4E3D4A_link5" })));
  child->getCurrentStateNonConst().setJointGroupPositions("xm_group", std::vector<double>{ 0.3, -0.2, 0.4, 0.1, 0.5, -0.6 });
  child->getAllowedCollisionMatrixNonConst().setEntry("tool", "keep", true);
  child->getCollisionEnvNonConst()->setLinkPadding("DER5-A800-V4E3D4A_link4", 0.01);

  moveit_msgs::msg::PlanningScene diff;
  child->getPlanningSceneDiffMsg(diff);
  EXPECT_TRUE(diff.is_diff);
  EXPECT_EQ(diff.world.collision_objects.size(), 2u) << "one added, one removed";
  ASSERT_TRUE(receiver->usePlanningSceneMsg(diff));
  expectSameScene(*child, *receiver);

  child->pushDiffs(pushed);
  expectSameScene(*child, *pushed);
  EXPECT_FALSE(parent->getWorld()->hasObject("new")) << "the parent keeps its own world";

  // A full message rebuilds the same scene elsewhere.
  moveit_msgs::msg::PlanningScene full;
  child->getPlanningSceneMsg(full);
  EXPECT_FALSE(full.is_diff);
  PlanningScenePtr rebuilt = makeScene();
  ASSERT_TRUE(rebuilt->setPlanningSceneMsg(full));
  expectSameScene(*child, *rebuilt);
}

TEST(PlanningScene, PathValidity)
{
  PlanningScenePtr scene = makeScene();
  // a box beside the forearm that joint 1 swings it into
  ASSERT_TRUE(scene->processCollisionObjectMsg(boxObject("post", 0.0, 0.17, 0.85)));
  moveit_msgs::msg::RobotTrajectory traj;
  traj.joint_trajectory.joint_names = { "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" };
  for (double a : { 0.0, 0.4, 0.8, M_PI / 2, 2.4, 2.8 })
  {
    trajectory_msgs::msg::JointTrajectoryPoint p;
    p.positions = { a, 0.0, 0.0, 0.0, 0.0, 0.0 };
    traj.joint_trajectory.points.push_back(p);
  }
  moveit_msgs::msg::RobotState start;
  start.is_diff = true;
  std::vector<std::size_t> invalid;
  EXPECT_FALSE(scene->isPathValid(start, traj, "xm_group", false, &invalid));
  EXPECT_EQ(invalid, (std::vector<std::size_t>{ 3 }));
  EXPECT_FALSE(scene->isPathValid(start, traj));

  traj.joint_trajectory.points.erase(traj.joint_trajectory.points.begin() + 3);
  EXPECT_TRUE(scene->isPathValid(start, traj, "xm_group", false, &invalid));
  EXPECT_TRUE(invalid.empty());

  traj.joint_trajectory.points[1].positions.pop_back();
  EXPECT_FALSE(scene->isPathValid(start, traj)) << "a point of the wrong size";
  traj.joint_trajectory.joint_names[0] = "no_such_joint";
  EXPECT_FALSE(scene->isPathValid(start, traj));
}

TEST(PlanningScene, DensePathCheckSeesWhatWaypointsMiss)
{
  PlanningScenePtr scene = makeScene();
  ASSERT_TRUE(scene->processCollisionObjectMsg(boxObject("post", 0.0, 0.17, 0.85)));
  const auto* jmg = scene->getRobotModel()->getJointModelGroup("xm_group");
  // joint 1 swings the forearm through the post between the second and third waypoint
  auto trajectory = [&](std::vector<double> angles) {
    robot_trajectory::RobotTrajectory t(scene->getRobotModel(), jmg);
    moveit::core::RobotState s(scene->getCurrentState());
    for (double a : angles)
    {
      s.setJointGroupPositions(jmg, std::vector<double>{ a, 0.0, 0.0, 0.0, 0.0, 0.0 });
      s.update();
      t.addSuffixWayPoint(s, 0.1);
    }
    return t;
  };
  const auto around = trajectory({ 0.0, 0.8, 2.4, 2.8 });
  const kinematic_constraints::KinematicConstraintSet none(scene->getRobotModel());
  ASSERT_TRUE(scene->isPathValid(around, "xm_group")) << "every waypoint is clear of the post";

  planning_scene::DensePathFault fault;
  moveit::core::RobotState bad(scene->getRobotModel());
  EXPECT_FALSE(planning_scene::isPathDenselyValid(*scene, around, none, {}, &fault, &bad));
  EXPECT_EQ(fault.waypoint, 2u);
  EXPECT_GT(fault.fraction, 0.0);
  EXPECT_LT(fault.fraction, 1.0);
  bad.update();
  EXPECT_TRUE(scene->isStateColliding(bad, "xm_group"));
  const double angle = bad.getVariablePosition("xm_joint1");
  EXPECT_NEAR(angle, 0.8 + fault.fraction * 1.6, 1e-12) << "the refused state lies on the straight motion";

  // The motions into and out of a skipped waypoint are not checked; a check
  // with no sample between the waypoints sees only them.
  EXPECT_TRUE(planning_scene::isPathDenselyValid(*scene, around, none, { 1 }));
  EXPECT_TRUE(planning_scene::isPathDenselyValid(*scene, around, none, {}, nullptr, nullptr, 10.0));
  // Waypoints close enough together leave no gap: the post is seen at a waypoint.
  std::vector<double> fine;
  for (double a = 0.0; a <= 2.8; a += 0.004)
    fine.push_back(a);
  EXPECT_FALSE(planning_scene::isPathDenselyValid(*scene, trajectory(fine), none, {}, &fault));
  EXPECT_EQ(fault.fraction, 1.0);

  // Clear of the post the same swing is valid, and a path constraint still refuses it.
  EXPECT_TRUE(planning_scene::isPathDenselyValid(*scene, trajectory({ 0.0, -0.8, -2.4 }), none));
  moveit_msgs::msg::Constraints limit;
  limit.joint_constraints.resize(1);
  limit.joint_constraints[0].joint_name = "xm_joint1";
  limit.joint_constraints[0].position = 0.0;
  limit.joint_constraints[0].tolerance_above = 0.5;
  limit.joint_constraints[0].tolerance_below = 2.0;
  limit.joint_constraints[0].weight = 1.0;
  kinematic_constraints::KinematicConstraintSet within(scene->getRobotModel());
  ASSERT_TRUE(within.add(limit));
  EXPECT_FALSE(planning_scene::isPathDenselyValid(*scene, trajectory({ 0.0, -0.8, -2.4 }), within, {}, &fault));
  EXPECT_EQ(fault.waypoint, 2u);
  EXPECT_EQ(fault.fraction, 1.0) << "the waypoint beyond the limit";
}
