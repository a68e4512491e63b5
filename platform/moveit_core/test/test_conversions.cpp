#include <cmath>
#include <limits>

#include <geometric_shapes/shapes.h>
#include <gtest/gtest.h>
#include <moveit/robot_state/conversions.h>

#include "arm_model.h"

using moveit::core::RobotState;

namespace
{
moveit_msgs::msg::AttachedCollisionObject boxOnFlange(const std::string& id, const std::string& frame)
{
  moveit_msgs::msg::AttachedCollisionObject aco;
  aco.link_name = "link6";
  aco.object.id = id;
  aco.object.header.frame_id = frame;
  aco.object.pose.position.z = 0.05;
  aco.object.pose.orientation.w = 1.0;
  shape_msgs::msg::SolidPrimitive box;
  box.type = shape_msgs::msg::SolidPrimitive::BOX;
  box.dimensions = { 0.1, 0.2, 0.3 };
  aco.object.primitives.push_back(box);
  geometry_msgs::msg::Pose p;
  p.position.x = 0.01;
  p.orientation.w = 1.0;
  aco.object.primitive_poses.push_back(p);
  aco.object.subframe_names.push_back("tip");
  geometry_msgs::msg::Pose sp;
  sp.position.z = 0.15;
  sp.orientation.w = 1.0;
  aco.object.subframe_poses.push_back(sp);
  aco.touch_links = { "link6", "DER5-A800-V4E3D4A_link5" };
  aco.object.operation = moveit_msgs::msg::CollisionObject::ADD;
  return aco;
}
}  // namespace

TEST(Conversions, RoundTripWithAttachedBody)
{
  const auto& m = test_arm::model();
  const auto* g = m->getJointModelGroup("xm_group");
  RobotState s(m);
  s.setJointGroupPositions(g, std::vector<double>{ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 });
  moveit_msgs::msg::RobotState in;
  sensor_msgs::msg::JointState& js = in.joint_state;
  js.name = { "xm_joint3", "xm_joint1", "unknown_joint" };
  js.position = { 1.0, -0.5, 7.0 };
  in.attached_collision_objects.push_back(boxOnFlange("sponge", "link6"));
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(in, s));
  EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint3"), 1.0);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint1"), -0.5);
  EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint2"), 0.2);  // not named: kept
  const auto* body = s.getAttachedBody("sponge");
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->getShapes().size(), 1u);
  EXPECT_EQ(body->getShapes()[0]->type, shapes::BOX);
  EXPECT_NEAR(body->getShapePosesInLinkFrame()[0].translation().z(), 0.05, 1e-12);
  EXPECT_NEAR(body->getShapePosesInLinkFrame()[0].translation().x(), 0.01, 1e-12);
  s.update();
  EXPECT_TRUE(s.getFrameTransform("sponge/tip").translation().isApprox(
      s.getGlobalLinkTransform("link6") * Eigen::Vector3d(0, 0, 0.2)));

  moveit_msgs::msg::RobotState out;
  moveit::core::robotStateToRobotStateMsg(s, out);
  EXPECT_FALSE(out.is_diff);
  EXPECT_EQ(out.joint_state.name,
            (std::vector<std::string>{ "xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6" }));
  EXPECT_EQ(out.joint_state.position, (std::vector<double>{ -0.5, 0.2, 1.0, 0.4, 0.5, 0.6 }));
  ASSERT_EQ(out.attached_collision_objects.size(), 1u);
  const auto& aco = out.attached_collision_objects[0];
  EXPECT_EQ(aco.object.header.frame_id, "link6");
  ASSERT_EQ(aco.object.primitives.at(0).dimensions.size(), 3u);
  EXPECT_DOUBLE_EQ(aco.object.primitives[0].dimensions[0], 0.1);
  EXPECT_DOUBLE_EQ(aco.object.primitives[0].dimensions[2], 0.3);
  EXPECT_EQ(aco.object.subframe_names, (std::vector<std::string>{ "tip" }));

  RobotState back(m);
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(out, back));
  back.update();
  EXPECT_LT(back.distance(s), 1e-12);
  EXPECT_TRUE(back.getFrameTransform("sponge/tip").isApprox(s.getFrameTransform("sponge/tip")));

  moveit_msgs::msg::RobotState no_bodies;
  moveit::core::robotStateToRobotStateMsg(s, no_bodies, false);
  EXPECT_TRUE(no_bodies.attached_collision_objects.empty());
}

// An object given in another frame keeps its global pose when attached.
TEST(Conversions, ObjectInTheModelFrame)
{
  const auto& m = test_arm::model();
  RobotState s(m);
  s.setJointGroupPositions("xm_group", std::vector<double>{ 0.3, 0.4, 0.5, 0.0, 0.6, 0.0 });
  s.update();
  moveit_msgs::msg::RobotState in;
  in.is_diff = true;
  auto aco = boxOnFlange("cup", "base_link");
  aco.object.pose.position.x = 0.5;
  aco.object.pose.position.z = 0.4;
  in.attached_collision_objects.push_back(aco);
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(in, s));
  s.update();
  EXPECT_TRUE(s.getFrameTransform("cup").translation().isApprox(Eigen::Vector3d(0.5, 0, 0.4), 1e-12));
}

// Malformed messages change nothing.
TEST(Conversions, BadMessagesAreRefused)
{
  const auto& m = test_arm::model();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char* what;
    moveit_msgs::msg::RobotState msg;
  };
  std::vector<Case> cases;
  {
    Case c{ "non-finite position", moveit_msgs::msg::RobotState() };
    c.msg.joint_state.name = { "xm_joint2" };
    c.msg.joint_state.position = { nan };
    cases.push_back(c);
  }
  {
    Case c{ "names and positions differ", moveit_msgs::msg::RobotState() };
    c.msg.joint_state.name = { "xm_joint2", "xm_joint3" };
    c.msg.joint_state.position = { 0.4 };
    cases.push_back(c);
  }
  {
    Case c{ "unknown link", moveit_msgs::msg::RobotState() };
    auto aco = boxOnFlange("x", "link6");
    aco.link_name = "gripper_link";
    c.msg.attached_collision_objects.push_back(aco);
    cases.push_back(c);
  }
  {
    Case c{ "unknown frame", moveit_msgs::msg::RobotState() };
    c.msg.attached_collision_objects.push_back(boxOnFlange("x", "map"));
    cases.push_back(c);
  }
  {
    Case c{ "shape without pose", moveit_msgs::msg::RobotState() };
    auto aco = boxOnFlange("x", "link6");
    aco.object.primitive_poses.clear();
    c.msg.attached_collision_objects.push_back(aco);
    cases.push_back(c);
  }
  {
    Case c{ "zero quaternion", moveit_msgs::msg::RobotState() };
    auto aco = boxOnFlange("x", "link6");
    aco.object.pose.orientation.w = 0.0;
    c.msg.attached_collision_objects.push_back(aco);
    cases.push_back(c);
  }
  for (auto& c : cases)
  {
    RobotState s(m);
    s.setVariablePosition("xm_joint2", 0.25);
    s.attachBody("keep", Eigen::Isometry3d::Identity(), {}, {}, std::set<std::string>{}, "link6");
    c.msg.joint_state.name.insert(c.msg.joint_state.name.begin(), "xm_joint1");
    c.msg.joint_state.position.insert(c.msg.joint_state.position.begin(), 0.9);
    EXPECT_FALSE(moveit::core::robotStateMsgToRobotState(c.msg, s)) << c.what;
    EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint1"), 0.0) << c.what;
    EXPECT_DOUBLE_EQ(s.getVariablePosition("xm_joint2"), 0.25) << c.what;
    EXPECT_TRUE(s.hasAttachedBody("keep")) << c.what;
  }
  // a diff can remove one body and keep the rest
  RobotState s(m);
  s.attachBody("a", Eigen::Isometry3d::Identity(), {}, {}, std::set<std::string>{}, "link6");
  s.attachBody("b", Eigen::Isometry3d::Identity(), {}, {}, std::set<std::string>{}, "link6");
  moveit_msgs::msg::RobotState diff;
  diff.is_diff = true;
  diff.attached_collision_objects.emplace_back();
  diff.attached_collision_objects[0].object.id = "a";
  diff.attached_collision_objects[0].object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(diff, s));
  EXPECT_FALSE(s.hasAttachedBody("a"));
  EXPECT_TRUE(s.hasAttachedBody("b"));
}

// The URDF's collision primitives become the links' shapes, placed by their origins.
TEST(Conversions, LinkCollisionGeometry)
{
  const auto& m = test_arm::model();
  const auto* link2 = m->getLinkModel("DER5-A800-V4E3D4A_link2");
  ASSERT_EQ(link2->getShapes().size(), 2u);
  EXPECT_EQ(link2->getShapes()[0]->type, shapes::CYLINDER);
  EXPECT_EQ(link2->getShapes()[1]->type, shapes::BOX);
  EXPECT_TRUE(link2->getShapeExtentsAtOrigin().isApprox(Eigen::Vector3d(0.12, 0.14, 0.34), 1e-9));
  EXPECT_TRUE(m->getLinkModel("tool_flange")->getShapes().empty());
  EXPECT_EQ(m->getLinkModelNamesWithCollisionGeometry().size(), 8u);
  RobotState s(m);
  s.setJointGroupPositions("xm_group", std::vector<double>{ 0.2, 0.7, 0, 0, 0, 0 });
  s.update();
  const Eigen::Isometry3d beam = s.getCollisionBodyTransform("DER5-A800-V4E3D4A_link2", 1);
  EXPECT_TRUE(beam.isApprox(s.getGlobalLinkTransform("DER5-A800-V4E3D4A_link2") * Eigen::Translation3d(0, 0, 0.17)));
  EXPECT_THROW(s.getCollisionBodyTransform("DER5-A800-V4E3D4A_link2", 2), moveit::Exception);
}
