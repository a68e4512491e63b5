#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <urdf_parser/urdf_parser.h>

#include "srdfdom/model.h"

namespace
{
std::string readFile(const std::string& path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

urdf::ModelInterfaceSharedPtr testArm()
{
  static const auto model = urdf::parseURDFFile(ZEK_ARM_DESCRIPTION_DIR "/urdf/zek_arm.urdf");
  return model;
}

std::string doc(const std::string& body)
{
  return "<?xml version=\"1.0\"?>\n<robot name=\"zek_arm\">\n" + body + "\n</robot>\n";
}
}  // namespace

TEST(SrdfModel, TestArmDescription)
{
  ASSERT_TRUE(testArm());
  srdf::Model m;
  ASSERT_TRUE(m.initFile(*testArm(), ZEK_ARM_DESCRIPTION_DIR "/config/zek_arm.srdf")) << m.getErrorMessage();
  EXPECT_EQ(m.getName(), "zek_arm");
  ASSERT_EQ(m.getGroups().size(), 2u);
  const auto& g = m.getGroups()[0];
  EXPECT_EQ(g.name_, "xm_group");
  ASSERT_EQ(g.chains_.size(), 1u);
  EXPECT_EQ(g.chains_[0].first, "base_link");
  EXPECT_EQ(g.chains_[0].second, "link6");
  ASSERT_EQ(m.getEndEffectors().size(), 1u);
  EXPECT_EQ(m.getEndEffectors()[0].parent_link_, "link6");
  EXPECT_EQ(m.getEndEffectors()[0].parent_group_, "xm_group");
  EXPECT_EQ(m.getEndEffectors()[0].component_group_, "xm_ee");
  ASSERT_EQ(m.getGroupStates().size(), 3u);
  EXPECT_EQ(m.getGroupStates()[1].name_, "ready");
  EXPECT_DOUBLE_EQ(m.getGroupStates()[1].joint_values_.at("xm_joint3")[0], 1.2);
  // every adjacent link pair of the chain is disabled
  const std::string arm = "DER5-A800-V4E3D4A_link";
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           { "base_link", arm + "1" }, { arm + "1", arm + "2" }, { arm + "2", arm + "3" }, { arm + "3", arm + "4" },
           { arm + "4", arm + "5" }, { arm + "5", "link6" } })
  {
    bool found = false;
    for (const auto& p : m.getDisabledCollisionPairs())
      found |= (p.link1_ == a && p.link2_ == b) || (p.link1_ == b && p.link2_ == a);
    EXPECT_TRUE(found) << a << " / " << b;
  }
  EXPECT_TRUE(m.getVirtualJoints().empty());
}

TEST(SrdfModel, AllElementKinds)
{
  srdf::Model m;
  const std::string text = doc(R"(
    <virtual_joint name="vj" type="planar" parent_frame="odom" child_link="base_link"/>
    <group name="arm"><chain base_link="base_link" tip_link="link6"/></group>
    <group name="wrist"><joint name="xm_joint4"/><joint name="xm_joint5"/><link name="link6"/></group>
    <group name="both"><group name="arm"/><group name="later"/></group>
    <group name="later"><joint name="vj"/></group>
    <group_state name="parked" group="later"><joint name="vj" value="1 2.5 -0.25"/></group_state>
    <end_effector name="ee" parent_link="link6" group="wrist"/>
    <passive_joint name="xm_joint6"/>
    <disable_collisions link1="DER5-A800-V4E3D4A_link1" link2="DER5-A800-V4E3D4A_link2" reason="Adjacent"/>
    <enable_collisions link1="DER5-A800-V4E3D4A_link1" link2="DER5-A800-V4E3D4A_link3"/>
    <disable_default_collisions link="DER5-A800-V4E3D4A_link5"/>
    <link_sphere_approximation link="DER5-A800-V4E3D4A_link1"><sphere center="0 0 0" radius="0.1"/></link_sphere_approximation>
  )");
  ASSERT_TRUE(m.initString(*testArm(), text)) << m.getErrorMessage();
  ASSERT_EQ(m.getVirtualJoints().size(), 1u);
  EXPECT_EQ(m.getVirtualJoints()[0].type_, "planar");
  EXPECT_EQ(m.getVirtualJoints()[0].parent_frame_, "odom");
  ASSERT_EQ(m.getGroups().size(), 4u);
  EXPECT_EQ(m.getGroups()[1].joints_, (std::vector<std::string>{ "xm_joint4", "xm_joint5" }));
  EXPECT_EQ(m.getGroups()[1].links_, (std::vector<std::string>{ "link6" }));
  EXPECT_EQ(m.getGroups()[2].subgroups_, (std::vector<std::string>{ "arm", "later" }));
  EXPECT_EQ(m.getGroupStates()[0].joint_values_.at("vj"), (std::vector<double>{ 1.0, 2.5, -0.25 }));
  EXPECT_TRUE(m.getEndEffectors()[0].parent_group_.empty());
  ASSERT_EQ(m.getPassiveJoints().size(), 1u);
  ASSERT_EQ(m.getEnabledCollisionPairs().size(), 1u);
  EXPECT_EQ(m.getEnabledCollisionPairs()[0].link2_, "DER5-A800-V4E3D4A_link3");
  EXPECT_EQ(m.getNoDefaultCollisionLinks(), (std::vector<std::string>{ "DER5-A800-V4E3D4A_link5" }));
  EXPECT_TRUE(m.getLinkSphereApproximations().empty());
}

// Each bad document is refused, and the message names what is at fault.
TEST(SrdfModel, BadInputNamesTheFault)
{
  struct Case
  {
    const char* what;
    std::string text;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
    { "not xml", "<robot name=\"zek_arm\"><group name=\"a\">", { "does not parse" } },
    { "wrong root", "<?xml version=\"1.0\"?><robt name=\"x\"/>", { "<robot>" } },
    { "no robot name", "<robot><group name=\"g\"><joint name=\"xm_joint1\"/></group></robot>", { "'name'" } },
    { "unknown chain tip", doc("<group name=\"g\"><chain base_link=\"base_link\" tip_link=\"link7\"/></group>"),
      { "'link7'", "tip", "line" } },
    { "unknown joint", doc("<group name=\"g\"><joint name=\"elbow\"/></group>"), { "'elbow'" } },
    { "unknown link", doc("<group name=\"g\"><link name=\"hand\"/></group>"), { "'hand'" } },
    { "empty group", doc("<group name=\"g\"/>"), { "'g'", "empty" } },
    { "duplicate group",
      doc("<group name=\"g\"><joint name=\"xm_joint1\"/></group><group name=\"g\"><joint name=\"xm_joint2\"/></group>"),
      { "'g'", "twice" } },
    { "missing subgroup", doc("<group name=\"g\"><group name=\"h\"/></group>"), { "'g'", "'h'" } },
    { "subgroup cycle", doc("<group name=\"g\"><group name=\"h\"/></group><group name=\"h\"><group name=\"g\"/></group>"),
      { "itself" } },
    { "unknown group member", doc("<group name=\"g\"><joints name=\"xm_joint1\"/></group>"), { "<joints>" } },
    { "state of unknown group", doc("<group_state name=\"s\" group=\"nope\"><joint name=\"xm_joint1\" value=\"0\"/></group_state>"),
      { "'s'", "'nope'" } },
    { "state value not a number",
      doc("<group name=\"g\"><joint name=\"xm_joint1\"/></group>"
           "<group_state name=\"s\" group=\"g\"><joint name=\"xm_joint1\" value=\"abc\"/></group_state>"),
      { "'abc'" } },
    { "state value not finite",
      doc("<group name=\"g\"><joint name=\"xm_joint1\"/></group>"
           "<group_state name=\"s\" group=\"g\"><joint name=\"xm_joint1\" value=\"nan\"/></group_state>"),
      { "'nan'" } },
    { "state value count",
      doc("<group name=\"g\"><joint name=\"xm_joint1\"/></group>"
           "<group_state name=\"s\" group=\"g\"><joint name=\"xm_joint1\" value=\"0 1\"/></group_state>"),
      { "'xm_joint1'", "1 value(s), got 2" } },
    { "end effector parent link", doc("<group name=\"g\"><link name=\"link6\"/></group>"
                                       "<end_effector name=\"e\" parent_link=\"link9\" group=\"g\"/>"),
      { "'link9'" } },
    { "end effector group", doc("<end_effector name=\"e\" parent_link=\"link6\" group=\"grip\"/>"), { "'e'", "'grip'" } },
    { "virtual joint type", doc("<virtual_joint name=\"v\" type=\"hinge\" parent_frame=\"w\" child_link=\"base_link\"/>"),
      { "'hinge'" } },
    { "virtual joint child", doc("<virtual_joint name=\"v\" type=\"fixed\" parent_frame=\"w\" child_link=\"base\"/>"),
      { "'base'" } },
    { "collision pair link",
      doc("<disable_collisions link1=\"DER5-A800-V4E3D4A_link1\" link2=\"linkX\" reason=\"Never\"/>"),
      { "'linkX'", "link2" } },
    { "collision pair attribute",
      doc("<disable_collisions link1=\"DER5-A800-V4E3D4A_link1\" reason=\"Never\"/>"), { "'link2'" } },
    { "passive joint", doc("<passive_joint name=\"pj\"/>"), { "'pj'" } },
  };
  for (const auto& c : cases)
  {
    srdf::Model m;
    EXPECT_FALSE(m.initString(*testArm(), c.text)) << c.what;
    for (const auto& part : c.message_parts)
      EXPECT_NE(m.getErrorMessage().find(part), std::string::npos)
          << c.what << ": '" << m.getErrorMessage() << "' lacks '" << part << "'";
    EXPECT_TRUE(m.getGroups().empty()) << c.what;
  }
}

TEST(SrdfModel, ReinitStartsEmpty)
{
  srdf::Model m;
  ASSERT_TRUE(m.initString(*testArm(), readFile(ZEK_ARM_DESCRIPTION_DIR "/config/zek_arm.srdf")));
  ASSERT_TRUE(m.initString(*testArm(), doc("<group name=\"g\"><joint name=\"xm_joint1\"/></group>")));
  EXPECT_EQ(m.getGroups().size(), 1u);
  EXPECT_TRUE(m.getDisabledCollisionPairs().empty());
  EXPECT_FALSE(m.initFile(*testArm(), "/nonexistent/robot.srdf"));
  EXPECT_NE(m.getErrorMessage().find("/nonexistent/robot.srdf"), std::string::npos);
}
