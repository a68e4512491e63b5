// JSON shapes of headers, durations, geometry and trajectories as reports and
// dump files embed them: exact key sets, number kinds and serialised text.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zek/move_group_utillizer.hpp"

using MoveGroupUtillizer::JsonConverter;
using nlohmann::json;
using Kind = nlohmann::json::value_t;

namespace
{
std::set<std::string> keysOf(const json & j)
{
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.insert(it.key());
  }
  return keys;
}

geometry_msgs::msg::Pose makePose(double px, double py, double pz, double qx, double qy, double qz, double qw)
{
  geometry_msgs::msg::Pose p;
  p.position.x = px;
  p.position.y = py;
  p.position.z = pz;
  p.orientation.x = qx;
  p.orientation.y = qy;
  p.orientation.z = qz;
  p.orientation.w = qw;
  return p;
}

geometry_msgs::msg::Vector3 vec(double x, double y, double z)
{
  geometry_msgs::msg::Vector3 v;
  v.x = x;
  v.y = y;
  v.z = z;
  return v;
}
}  // namespace

TEST(JsonShapes, HeaderAndDurationKeepTheSignednessOfTheirFields)
{
  struct Case
  {
    int32_t sec;
    uint32_t nanosec;
  };
  for (const auto & c : std::vector<Case>{{0, 0}, {5, 7}, {-3, 999999999}, {std::numeric_limits<int32_t>::min(), 0},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()}})
  {
    std_msgs::msg::Header h;
    h.stamp.sec = c.sec;
    h.stamp.nanosec = c.nanosec;
    const json jh = JsonConverter::headerToJson(h);
    EXPECT_EQ(keysOf(jh), (std::set<std::string>{"stamp", "frame_id"}));
    EXPECT_EQ(keysOf(jh["stamp"]), (std::set<std::string>{"sec", "nanosec"}));
    EXPECT_EQ(jh["stamp"]["sec"].type(), Kind::number_integer) << c.sec;
    EXPECT_EQ(jh["stamp"]["nanosec"].type(), Kind::number_unsigned) << c.nanosec;
    EXPECT_EQ(jh["stamp"]["sec"].get<int64_t>(), c.sec);
    EXPECT_EQ(jh["stamp"]["nanosec"].get<uint64_t>(), c.nanosec);
    EXPECT_EQ(jh["frame_id"], "");

    builtin_interfaces::msg::Duration d;
    d.sec = c.sec;
    d.nanosec = c.nanosec;
    const json jd = JsonConverter::durationToJson(d);
    EXPECT_EQ(keysOf(jd), (std::set<std::string>{"sec", "nanosec"}));
    EXPECT_EQ(jd["sec"].type(), Kind::number_integer);
    EXPECT_EQ(jd["nanosec"].type(), Kind::number_unsigned);
    EXPECT_EQ(jd, jh["stamp"]);
  }
}

TEST(JsonShapes, GeometryBuildersWriteFloatsUnderExactKeys)
{
  geometry_msgs::msg::Point point;
  point.x = 1.0;  // whole numbers stay floats
  point.y = -2.5;
  point.z = 0.0;
  geometry_msgs::msg::Quaternion q;
  q.w = 1.0;
  geometry_msgs::msg::Transform t;
  t.translation = vec(1, 2, 3);
  t.rotation = q;
  geometry_msgs::msg::Twist tw;
  tw.linear = vec(0.5, 0, 0);
  tw.angular = vec(0, 0, -0.25);

  struct Case
  {
    const char * what;
    json value;
    std::set<std::string> keys;
  };
  const std::vector<Case> leaves = {
    {"point", JsonConverter::pointToJson(point), {"x", "y", "z"}},
    {"vector3", JsonConverter::vector3ToJson(vec(4, 5, 6)), {"x", "y", "z"}},
    {"quaternion", JsonConverter::quaternionToJson(q), {"x", "y", "z", "w"}},
  };
  for (const auto & c : leaves) {
    EXPECT_EQ(keysOf(c.value), c.keys) << c.what;
    for (const auto & item : c.value.items()) {
      EXPECT_EQ(item.value().type(), Kind::number_float) << c.what << "." << item.key();
    }
  }
  EXPECT_EQ(
    JsonConverter::poseToJson(makePose(1, 2, 3, 0, 0, 0, 1)).dump(),
    R"({"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":3.0}})");
  EXPECT_EQ(
    JsonConverter::transformToJson(t).dump(),
    R"({"rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"translation":{"x":1.0,"y":2.0,"z":3.0}})");
  EXPECT_EQ(
    JsonConverter::twistToJson(tw).dump(),
    R"({"angular":{"x":0.0,"y":0.0,"z":-0.25},"linear":{"x":0.5,"y":0.0,"z":0.0}})");
}

TEST(JsonShapes, PoseVectorKeepsOrderAndIsAnArrayWhenEmpty)
{
  EXPECT_EQ(JsonConverter::poseVectorToJson({}).dump(), "[]");
  const json j = JsonConverter::poseVectorToJson({makePose(1, 0, 0, 0, 0, 0, 1), makePose(2, 0, 0, 0, 0, 0, 1)});
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["position"]["x"], 1.0);
  EXPECT_EQ(j[1]["position"]["x"], 2.0);
}

TEST(JsonShapes, EmptyRobotTrajectoryGolden)
{
  const char * golden =
    R"({"joint_trajectory":{"header":{"frame_id":"","stamp":{"nanosec":0,"sec":0}},"joint_names":[],"points":[]},)"
    R"("multi_dof_joint_trajectory":{"header":{"frame_id":"","stamp":{"nanosec":0,"sec":0}},"joint_names":[],)"
    R"("points":[]}})";
  EXPECT_EQ(JsonConverter::emptyRobotTrajectoryJson().dump(), golden);
  EXPECT_EQ(JsonConverter::robotTrajectoryToJson(moveit_msgs::msg::RobotTrajectory()).dump(), golden);
}

TEST(JsonShapes, RobotTrajectoryGolden)
{
  moveit_msgs::msg::RobotTrajectory rt;
  auto & jt = rt.joint_trajectory;
  jt.header.frame_id = "base_link";
  jt.header.stamp.sec = -1;
  jt.header.stamp.nanosec = 5;
  jt.joint_names = {"xm_joint1", "xm_joint2"};
  trajectory_msgs::msg::JointTrajectoryPoint p0;
  p0.positions = {0.1, -0.2};
  p0.velocities = {};  // absent values stay empty arrays
  p0.accelerations = {0.0, 3.0};
  p0.effort = {};
  p0.time_from_start.sec = 0;
  p0.time_from_start.nanosec = 250000000;
  trajectory_msgs::msg::JointTrajectoryPoint p1;
  p1.positions = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  p1.time_from_start.sec = 2;
  jt.points = {p0, p1};

  auto & mt = rt.multi_dof_joint_trajectory;
  mt.header.frame_id = "world";
  mt.joint_names = {"virtual"};
  trajectory_msgs::msg::MultiDOFJointTrajectoryPoint m0;
  geometry_msgs::msg::Transform tf;
  tf.translation = vec(1, 2, 3);
  tf.rotation.w = 1.0;
  m0.transforms = {tf};
  geometry_msgs::msg::Twist tw;
  tw.linear = vec(0.5, 0, 0);
  m0.velocities = {tw};
  m0.time_from_start.sec = 1;
  mt.points = {m0};

  const std::string expected =
    R"({"joint_trajectory":{"header":{"frame_id":"base_link","stamp":{"nanosec":5,"sec":-1}},)"
    R"("joint_names":["xm_joint1","xm_joint2"],"points":[)"
    R"({"accelerations":[0.0,3.0],"effort":[],"positions":[0.1,-0.2],)"
    R"("time_from_start":{"nanosec":250000000,"sec":0},"velocities":[]},)"
    R"({"accelerations":[],"effort":[],"positions":[null,null],"time_from_start":{"nanosec":0,"sec":2},)"
    R"("velocities":[]}]},)"
    R"("multi_dof_joint_trajectory":{"header":{"frame_id":"world","stamp":{"nanosec":0,"sec":0}},)"
    R"("joint_names":["virtual"],"points":[{"accelerations":[],)"
    R"("time_from_start":{"nanosec":0,"sec":1},)"
    R"("transforms":[{"rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"translation":{"x":1.0,"y":2.0,"z":3.0}}],)"
    R"("velocities":[{"angular":{"x":0.0,"y":0.0,"z":0.0},"linear":{"x":0.5,"y":0.0,"z":0.0}}]}]}})";
  const json j = JsonConverter::robotTrajectoryToJson(rt);
  EXPECT_EQ(j.dump(), expected);

  // Element kinds are fixed whatever the value: floats for joint values,
  // even where they print as null.
  for (const auto & v : j["joint_trajectory"]["points"][1]["positions"]) {
    EXPECT_EQ(v.type(), Kind::number_float);
  }
  EXPECT_EQ(j["joint_trajectory"]["header"]["stamp"]["sec"].type(), Kind::number_integer);
  EXPECT_EQ(keysOf(j["joint_trajectory"]["points"][0]),
    (std::set<std::string>{"positions", "velocities", "accelerations", "effort", "time_from_start"}));
  EXPECT_EQ(keysOf(j["multi_dof_joint_trajectory"]["points"][0]),
    (std::set<std::string>{"transforms", "velocities", "accelerations", "time_from_start"}));
  // (compared as text: NaN never equals itself)
  EXPECT_EQ(JsonConverter::jointTrajectoryToJson(jt).dump(), j["joint_trajectory"].dump());
  EXPECT_EQ(JsonConverter::multiDofTrajectoryToJson(mt).dump(), j["multi_dof_joint_trajectory"].dump());
  EXPECT_EQ(JsonConverter::jointTrajectoryPointToJson(p0).dump(), j["joint_trajectory"]["points"][0].dump());
  EXPECT_EQ(
    JsonConverter::multiDofTrajectoryPointToJson(m0).dump(), j["multi_dof_joint_trajectory"]["points"][0].dump());
}

TEST(OptionalNonEmptyString, OnlyANonEmptyStringUnderTheExactKey)
{
  struct Case
  {
    const char * what;
    json j;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
    {"string", json{{"a", "x"}}, std::string("x")},
    {"string among others", json{{"b", 1}, {"a", "force_profile_1"}, {"c", nullptr}}, std::string("force_profile_1")},
    {"Chinese text", json{{"a", "力控"}}, std::string("力控")},
    {"empty string", json{{"a", ""}}, std::nullopt},
    {"number", json{{"a", 5}}, std::nullopt},
    {"float", json{{"a", 0.5}}, std::nullopt},
    {"bool", json{{"a", true}}, std::nullopt},
    {"null", json{{"a", nullptr}}, std::nullopt},
    {"object", json{{"a", json{{"a", "x"}}}}, std::nullopt},
    {"array", json{{"a", json::array({"x"})}}, std::nullopt},
    {"other case", json{{"A", "x"}}, std::nullopt},
    {"missing", json::object(), std::nullopt},
    {"top-level array", json::array({"a", "x"}), std::nullopt},
    {"top-level string", json("a"), std::nullopt},
    {"top-level number", json(3), std::nullopt},
    {"top-level null", json(), std::nullopt},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(JsonConverter::optionalNonEmptyString(c.j, "a"), c.expected) << c.what;
  }
}
