/*
 * Checks that ROS 2 messages written as JSON or YAML text come back unchanged, and that bad input
 * is refused with a precise message. Most round-trip tests fill a message, write it, read it back
 * and compare with ==, going field by field or bit by bit where == is too weak or NaN would break
 * it. Two helpers build the shared sample messages anew on each call, so no state passes between
 * tests. The error tests feed tables of bad text to one checker, which compares the
 * ConversionError text and, for malformed text, requires an empty field path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>


#include "rosidl_json/nlohmann.hpp"
#include "rosidl_json/rosidl_json.hpp"

#include "geometry_msgs/msg/pose.hpp"
#include "rosidl_json_test_msgs/msg/all_types.hpp"
#include "rosidl_json_test_msgs/msg/nothing.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "std_msgs/msg/empty.hpp"
#include "trajectory_msgs/msg/joint_trajectory.hpp"
#ifdef ROSIDL_JSON_TEST_HAVE_MOVEIT_MSGS
#include "moveit_msgs/msg/motion_plan_request.hpp"
#endif

using rosidl_json::ConversionError;
using rosidl_json_test_msgs::msg::AllTypes;
using rosidl_json_test_msgs::msg::Nested;
using trajectory_msgs::msg::JointTrajectory;
using trajectory_msgs::msg::JointTrajectoryPoint;

namespace
{

// Builds four points whose sequences differ in length: velocities are filled only for i = 0 and 2,
// accelerations stay empty, and effort has one value. The result must be the same on every call,
// because the in-place tests compare a target with a freshly built copy.
JointTrajectory make_trajectory()
{
  JointTrajectory t;
  t.header.frame_id = "base_link";
  t.header.stamp.sec = 1700000000;
  // The largest nanosecond part that still fits within one second.
  t.header.stamp.nanosec = 999999999u;
  t.joint_names = {"joint_1", "joint_2", "joint_3"};
  for (int i = 0; i < 4; ++i) {
    JointTrajectoryPoint p;
    // 0.1 * i and the thirds have no exact binary form, so they survive only if enough digits are
    // written. The last value reaches very small exponents, and is plain zero for i = 0.
    p.positions = {0.1 * i, -1.0 / 3.0 + i, 1e-300 * i};
    if (i % 2 == 0) {
      p.velocities = {0.5, 0.25, -0.125};
    }
    p.accelerations = {};
    p.effort = {static_cast<double>(i)};
    p.time_from_start.sec = i;
    // Gives 0, 250000000, 500000000 and 750000000, so the part stays below one second. Another
    // point would reach 1000000000.
    p.time_from_start.nanosec = 250000000u * static_cast<uint32_t>(i);
    t.points.push_back(p);
  }
  return t;
}

// Distinct values everywhere, at the edges of each type's range.
AllTypes make_all_types()
{
  // Keep NaN out of this message: callers compare it whole with ==, and NaN is unequal to itself.
  // Non-finite values have their own test.
  AllTypes m;
  m.b = true;
  m.o = 0xFF;
  m.c = 'A';
  m.f32 = 0.1f;
  m.f64 = -1.0 / 3.0;
  m.i8 = std::numeric_limits<int8_t>::min();
  m.u8 = 255;
  m.i16 = std::numeric_limits<int16_t>::min();
  m.u16 = std::numeric_limits<uint16_t>::max();
  m.i32 = std::numeric_limits<int32_t>::min();
  m.u32 = std::numeric_limits<uint32_t>::max();
  // Neither is representable as a double.
  m.i64 = std::numeric_limits<int64_t>::min() + 1;
  // The value is 18446744073709551613. Passing through a double would round it to 2^64, which no
  // longer fits the field.
  m.u64 = std::numeric_limits<uint64_t>::max() - 2;
  // Mixes multi-byte text with characters that need escaping in JSON or quoting in YAML: quotes, a
  // backslash, tab, newline and two control characters.
  m.s = "机械臂 \"quoted\" \\ tab\t nl\n nul-free \x01\x1f end";
  // The last character lies outside the 16-bit range, so it takes two UTF-16 units (0xD83E 0xDD16)
  // that must be joined when written as UTF-8 and split again when read.
  m.ws = u"wide 中文 \U0001F916";
  // Five bytes, exactly the bound of this field; the error table shows six being refused.
  m.bounded_s = "abcde";
  m.bools = {true, false, true, true, false};
  m.fixed_bools = {false, true, false};
  m.bounded_bools = {true};
  m.bytes = {0, 1, 127, 128, 254, 255};
  m.fixed_octets = {0xDE, 0xAD, 0xBE, 0xEF};
  m.i8s = {-128, 0, 127};
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. A reader going
  // through double would return 9007199254740992.
  m.i64s = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
    9007199254740993};
  m.u64s = {0, std::numeric_limits<uint64_t>::max(), 9007199254740993u};
  // Covers the largest float, the smallest denormal and negative zero. The last literal is 2^24 +
  // 1, which a float cannot hold, so the stored value is 16777216.
  m.f32s = {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
    -0.0f, 3.14159274f, 16777217.0f};
  // 0.1 + 0.2 is stored as 0.30000000000000004 and needs all 17 digits; writing 0.3 would read
  // back as a different double.
  m.f64s = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(), -0.0, 0.1 + 0.2};
  m.strings = {"", "一", "a\"b", "\u00e9"};
  m.bounded_strings = {"abc", ""};
  m.wstrings = {u"", u"x\u00e9\u4e2d"};
  m.nested.name = "n";
  m.nested.values = {1.0, 2.0};
  Nested a;
  a.name = "a";
  // A default element after a filled one shows that values do not leak from one element to the
  // next.
  m.nested_seq = {a, Nested()};
  m.nested_fixed[1].values = {7.0};
  m.nested_bounded = {a};
  m.with_default = -7;
  // Empty on purpose: the defaults are "hello" and {1.5, 2.5}. If the writer left out empty
  // fields, the reader would put those defaults back and the comparison would fail.
  m.str_default = "";
  m.seq_default = {};
  return m;
}

// Compares the stored bytes, because == calls -0.0 and 0.0 equal. The separate float overload
// keeps floats from being widened to double first.
bool same_bits(double a, double b) {return std::memcmp(&a, &b, sizeof a) == 0;}
bool same_bits(float a, float b) {return std::memcmp(&a, &b, sizeof a) == 0;}

}  // namespace

// ---------------------------------------------------------------------------
// Round trips

TEST(RosidlJsonRoundTrip, JointTrajectoryWithSeveralPoints)
{
  const JointTrajectory t = make_trajectory();
  // The layout must not affect the content, so each indent setting has to read back to the same
  // message.
  for (int indent : {-1, 0, 2}) {
    const std::string text = rosidl_json::to_json(t, indent);
    EXPECT_EQ(rosidl_json::from_json<JointTrajectory>(text), t) << text;
  }
  // Field order of the definition is kept.
  const std::string text = rosidl_json::to_json(t);
  EXPECT_LT(text.find("\"header\""), text.find("\"joint_names\""));
  EXPECT_LT(text.find("\"joint_names\""), text.find("\"points\""));
  // No space follows the colon, so this also pins the default layout as compact.
  EXPECT_NE(text.find("\"nanosec\":999999999"), std::string::npos) << text;
}

TEST(RosidlJsonRoundTrip, PointCloud2WithData)
{
  sensor_msgs::msg::PointCloud2 c;
  c.header.frame_id = "camera";
  c.height = 1;
  c.width = 64;
  for (const char * name : {"x", "y", "z"}) {
    sensor_msgs::msg::PointField f;
    f.name = name;
    // The size is taken before the push, so the offsets come out as 0, 4 and 8, matching three
    // 4-byte floats in a 12-byte point.
    f.offset = static_cast<uint32_t>(4 * c.fields.size());
    f.datatype = sensor_msgs::msg::PointField::FLOAT32;
    f.count = 1;
    c.fields.push_back(f);
  }
  c.point_step = 12;
  c.row_step = c.point_step * c.width;
  // One row of 64 points at 12 bytes each gives 768 bytes.
  c.data.resize(c.row_step);
  for (size_t i = 0; i < c.data.size(); ++i) {
    // The cast keeps the value modulo 256, for example i = 7 gives 270 and so 14. As 37 is odd,
    // each run of 256 bytes contains every byte value once.
    c.data[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  c.is_dense = true;
  const std::string text = rosidl_json::to_json(c);
  EXPECT_EQ(rosidl_json::from_json<sensor_msgs::msg::PointCloud2>(text), c);
  EXPECT_EQ(rosidl_json::from_yaml<sensor_msgs::msg::PointCloud2>(rosidl_json::to_yaml(c)), c);
}

TEST(RosidlJsonRoundTrip, CameraInfoFixedArrays)
{
  sensor_msgs::msg::CameraInfo ci;
  ci.width = 1280;
  ci.height = 720;
  ci.distortion_model = "plumb_bob";
  ci.d = {-0.28, 0.07, 1e-4, -2e-4, 0.0};
  ci.k = {615.3, 0.0, 640.5, 0.0, 615.9, 360.25, 0.0, 0.0, 1.0};
  ci.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Fills the array with -1.0, -0.5, 0.0 and so on, giving neighbours different values so that a
  // shifted or swapped element shows up.
  for (size_t i = 0; i < ci.p.size(); ++i) {
    ci.p[i] = 0.5 * static_cast<double>(i) - 1.0;
  }
  ci.binning_x = 2;
  ci.roi.width = 100;
  ci.roi.do_rectify = true;
  const std::string text = rosidl_json::to_json(ci);
  // Whole numbers must keep their ".0", so a float field still looks like a float in the text, and
  // the elements must appear in array order.
  EXPECT_NE(text.find("\"k\":[615.3,0.0,640.5,0.0,615.9,360.25,0.0,0.0,1.0]"), std::string::npos)
    << text;
  EXPECT_EQ(rosidl_json::from_json<sensor_msgs::msg::CameraInfo>(text), ci);
  EXPECT_EQ(rosidl_json::from_yaml<sensor_msgs::msg::CameraInfo>(rosidl_json::to_yaml(ci)), ci);
}

TEST(RosidlJsonRoundTrip, EveryFieldKindJsonAndYaml)
{
  const AllTypes m = make_all_types();
  const std::string json = rosidl_json::to_json(m, 2);
  EXPECT_EQ(rosidl_json::from_json<AllTypes>(json), m) << json;
  const std::string yaml = rosidl_json::to_yaml(m);
  EXPECT_EQ(rosidl_json::from_yaml<AllTypes>(yaml), m) << yaml;
  // -0.0 compares equal to 0.0; the sign must survive too.
  EXPECT_TRUE(std::signbit(rosidl_json::from_json<AllTypes>(json).f64s[3]));
  EXPECT_TRUE(std::signbit(rosidl_json::from_yaml<AllTypes>(yaml).f32s[2]));
}

// Round trips alone would accept any spelling that reads back, so this test fixes the text itself.
TEST(RosidlJsonRoundTrip, TextFormOfNumbersAndStrings)
{
  AllTypes m;
  m.f32 = 0.1f;
  m.u64 = std::numeric_limits<uint64_t>::max();
  m.i64 = std::numeric_limits<int64_t>::min();
  m.s = "中文\x01";
  m.bools = {true, false};
  const std::string text = rosidl_json::to_json(m);
  // The float must be written in its own shortest form; widened to double first it would appear as
  // 0.10000000149011612. The comma in the pattern makes sure no further digits follow.
  EXPECT_NE(text.find("\"f32\":0.1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"u64\":18446744073709551615,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"i64\":-9223372036854775808,"), std::string::npos) << text;
  // Non-ASCII text stays as it is, while the control character is escaped, as JSON requires.
  EXPECT_NE(text.find("\"s\":\"中文\\u0001\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"bools\":[true,false]"), std::string::npos) << text;
}

TEST(RosidlJsonRoundTrip, FloatsAreBitExact)
{
  // A deterministic sample across all exponents, denormals included.
  std::mt19937_64 rng(12345);
  AllTypes m;
  // Random bit patterns rather than random values, so tiny and huge magnitudes are as likely as
  // ordinary ones. Patterns for infinity and NaN are skipped, hence a loop on the size reached and
  // not on the number of draws.
  while (m.f32s.size() < 20000) {
    const uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) {
      m.f32s.push_back(f);
    }
  }
  while (m.f64s.size() < 20000) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) {
      m.f64s.push_back(d);
    }
  }
  const AllTypes via_json = rosidl_json::from_json<AllTypes>(rosidl_json::to_json(m));
  const AllTypes via_yaml = rosidl_json::from_yaml<AllTypes>(rosidl_json::to_yaml(m));
  for (size_t i = 0; i < m.f32s.size(); ++i) {
    // ASSERT ends the test at the first mismatch, instead of reporting up to 20000 of them; the
    // index and value identify the failing sample.
    ASSERT_TRUE(same_bits(via_json.f32s[i], m.f32s[i])) << i << " " << m.f32s[i];
    ASSERT_TRUE(same_bits(via_yaml.f32s[i], m.f32s[i])) << i << " " << m.f32s[i];
  }
  for (size_t i = 0; i < m.f64s.size(); ++i) {
    ASSERT_TRUE(same_bits(via_json.f64s[i], m.f64s[i])) << i << " " << m.f64s[i];
    ASSERT_TRUE(same_bits(via_yaml.f64s[i], m.f64s[i])) << i << " " << m.f64s[i];
  }
}

TEST(RosidlJsonRoundTrip, NonFiniteFloats)
{
  const double inf = std::numeric_limits<double>::infinity();
  AllTypes m;
  m.f64 = std::numeric_limits<double>::quiet_NaN();
  m.f32 = -std::numeric_limits<float>::infinity();
  m.f64s = {inf, -inf, std::numeric_limits<double>::quiet_NaN()};
  const std::string json = rosidl_json::to_json(m);
  // JSON has no literal for these values, so they are written as quoted words. YAML has its own
  // scalars for them, which need no quotes.
  EXPECT_NE(json.find("\"f32\":\"-Infinity\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"f64\":\"NaN\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"f64s\":[\"Infinity\",\"-Infinity\",\"NaN\"]"), std::string::npos);
  const std::string yaml = rosidl_json::to_yaml(m);
  EXPECT_NE(yaml.find("f64s: [.inf, -.inf, .nan]"), std::string::npos) << yaml;
  // Both results go through the same checks. They are made field by field because the NaN members
  // rule out comparing whole messages.
  for (const AllTypes & back :
    {rosidl_json::from_json<AllTypes>(json), rosidl_json::from_yaml<AllTypes>(yaml)})
  {
    EXPECT_TRUE(std::isnan(back.f64));
    EXPECT_EQ(back.f32, -std::numeric_limits<float>::infinity());
    ASSERT_EQ(back.f64s.size(), 3u);
    EXPECT_EQ(back.f64s[0], inf);
    EXPECT_EQ(back.f64s[1], -inf);
    EXPECT_TRUE(std::isnan(back.f64s[2]));
  }
  // Other producers' spellings.
  const auto other = rosidl_json::from_json<AllTypes>(
    R"({"f64": null, "f32": "inf", "f64s": ["-infinity", "nan", ".inf"]})");
  // For a float field null is read as NaN, while the error tables expect null to be refused for a
  // string or a nested message.
  EXPECT_TRUE(std::isnan(other.f64));
  EXPECT_EQ(other.f32, std::numeric_limits<float>::infinity());
  EXPECT_EQ(other.f64s[0], -inf);
  EXPECT_TRUE(std::isnan(other.f64s[1]));
  EXPECT_EQ(other.f64s[2], inf);
}

TEST(RosidlJsonRoundTrip, EmptyMessages)
{
  // The generated C++ struct of an empty message has a placeholder member; "{}" shows that it
  // stays out of the text.
  EXPECT_EQ(rosidl_json::to_json(std_msgs::msg::Empty()), "{}");
  EXPECT_NO_THROW(rosidl_json::from_json<std_msgs::msg::Empty>("{}"));
  EXPECT_NO_THROW(rosidl_json::from_yaml<rosidl_json_test_msgs::msg::Nothing>("{}"));
  EXPECT_EQ(
    rosidl_json::from_yaml<std_msgs::msg::Empty>(rosidl_json::to_yaml(std_msgs::msg::Empty())),
    std_msgs::msg::Empty());
  try {
    rosidl_json::from_json<std_msgs::msg::Empty>(R"({"data": 1})");
    FAIL() << "expected an error";
  } catch (const ConversionError & e) {
    // A message without fields gets its own wording, "has no fields", where other types say "has
    // no such field".
    EXPECT_STREQ(e.what(), "data: unknown field: std_msgs/msg/Empty has no fields");
  }
}

#ifdef ROSIDL_JSON_TEST_HAVE_MOVEIT_MSGS
TEST(RosidlJsonRoundTrip, MotionPlanRequest)
{
  moveit_msgs::msg::MotionPlanRequest r;
  r.workspace_parameters.header.frame_id = "world";
  r.workspace_parameters.min_corner.x = -1.5;
  r.workspace_parameters.max_corner.z = 2.0;
  r.start_state.joint_state.name = {"j1", "j2"};
  r.start_state.joint_state.position = {0.25, -0.5};
  r.start_state.is_diff = true;
  moveit_msgs::msg::Constraints goal;
  goal.name = "目标";
  moveit_msgs::msg::JointConstraint jc;
  jc.joint_name = "j1";
  jc.position = 1.0;
  jc.tolerance_above = 0.01;
  jc.tolerance_below = 0.02;
  jc.weight = 1.0;
  // Two equal elements on purpose: a sequence must keep duplicates and its length.
  goal.joint_constraints = {jc, jc};
  moveit_msgs::msg::OrientationConstraint oc;
  oc.link_name = "tool0";
  // With w equal to z and the rest zero, this is a quarter turn about z.
  oc.orientation.z = 0.70710678118654752;
  oc.orientation.w = 0.70710678118654752;
  goal.orientation_constraints.push_back(oc);
  r.goal_constraints = {goal};
  r.pipeline_id = "ompl";
  r.planner_id = "RRTConnect";
  r.group_name = "arm";
  r.num_planning_attempts = 3;
  r.allowed_planning_time = 5.0;
  r.max_velocity_scaling_factor = 0.1;
  r.max_acceleration_scaling_factor = 0.1;
  const std::string text = rosidl_json::to_json(r);
  EXPECT_EQ(rosidl_json::from_json<moveit_msgs::msg::MotionPlanRequest>(text), r) << text;
  EXPECT_EQ(rosidl_json::from_yaml<moveit_msgs::msg::MotionPlanRequest>(
      rosidl_json::to_yaml(r)), r);
}
#endif

// ---------------------------------------------------------------------------
// Defaults, in-place reading, type-erased and value forms

TEST(RosidlJsonReading, MissingFieldsKeepDefaults)
{
  const auto pose = rosidl_json::from_json<geometry_msgs::msg::Pose>(
    R"({"position": {"x": 2}})");
  // The input gives the integer 2, which a float field accepts. The orientation is absent, so w
  // keeps the 1.0 of the message definition instead of becoming zero.
  EXPECT_EQ(pose.position.x, 2.0);
  EXPECT_EQ(pose.orientation.w, 1.0);

  const auto m = rosidl_json::from_yaml<AllTypes>("b: true\n");
  EXPECT_EQ(m.with_default, 42);
  EXPECT_EQ(m.str_default, "hello");
  EXPECT_EQ(m.seq_default, (std::vector<double>{1.5, 2.5}));
  // An element of a sequence starts from its own defaults.
  const auto t = rosidl_json::from_json<JointTrajectory>(R"({"points":[{"positions":[1]}]})");
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_TRUE(t.points[0].velocities.empty());
}

TEST(RosidlJsonReading, InPlaceResetsTargetAndLeavesItAloneOnError)
{
  JointTrajectory t = make_trajectory();
  // Reading into an existing message replaces it and does not merge: the points and frame_id set
  // before are gone, although the text never mentions them.
  rosidl_json::from_json(R"({"joint_names": ["a"]})", t);
  EXPECT_EQ(t.joint_names, std::vector<std::string>{"a"});
  EXPECT_TRUE(t.points.empty());
  EXPECT_TRUE(t.header.frame_id.empty());

  t = make_trajectory();
  // joint_names is valid and the error sits in another field, deep inside points. A reader that
  // wrote into the target as it went could leave it half changed, with the new names and the old
  // points.
  EXPECT_THROW(
    rosidl_json::from_json(R"({"joint_names": ["a"], "points": [{"positions": [true]}]})", t),
    ConversionError);
  EXPECT_EQ(t, make_trajectory());

  // The same through the type-erased form, which cannot swap in a copy.
  const auto * ts =
    rosidl_typesupport_introspection_cpp::get_message_type_support_handle<JointTrajectory>();
  EXPECT_THROW(
    rosidl_json::from_yaml(ts, "joint_names: [a]\npoints: [{positions: [x]}]\n", &t),
    ConversionError);
  EXPECT_EQ(t, make_trajectory());
  rosidl_json::from_yaml(ts, "joint_names: [a]\n", &t);
  EXPECT_EQ(t.joint_names, std::vector<std::string>{"a"});
  EXPECT_TRUE(t.points.empty());
}

// The type-erased calls take a type support handle and a pointer to the message. The handle must
// be the one for the pointed-to type, since it alone describes the memory layout. Their text must
// equal that of the typed form.
TEST(RosidlJsonReading, TypeErasedAndValueForms)
{
  const auto * ts =
    rosidl_typesupport_introspection_cpp::get_message_type_support_handle<AllTypes>();
  const AllTypes m = make_all_types();
  const std::string text = rosidl_json::to_json(ts, &m);
  EXPECT_EQ(text, rosidl_json::to_json(m));
  AllTypes back;
  rosidl_json::from_json(ts, text, &back);
  EXPECT_EQ(back, m);

  const nlohmann::json value = rosidl_json::to_json_value(m);
  // 18446744073709551613 must be held as an integer in the JSON value; stored as a double it would
  // be rounded.
  EXPECT_EQ(value.at("u64").get<uint64_t>(), m.u64);
  EXPECT_EQ(value.at("nested_seq").at(0).at("name"), "a");
  EXPECT_EQ(rosidl_json::from_json_value<AllTypes>(value), m);
  // A value built in code may hold a real NaN where text has a word.
  const auto nan = rosidl_json::from_json_value<AllTypes>(
    nlohmann::json{{"f64", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_TRUE(std::isnan(nan.f64));

  // A null handle is reported as a ConversionError, like bad input.
  EXPECT_THROW(rosidl_json::to_json(nullptr, &m), ConversionError);
}

// A plain YAML scalar carries no type of its own here; the field decides. So 123 becomes the
// string "123" and true becomes "true" in a string field, while the same kind of text is parsed as
// a number or boolean elsewhere.
TEST(RosidlJsonReading, YamlScalarsTakeTheFieldType)
{
  const auto m = rosidl_json::from_yaml<AllTypes>(
    "s: 123\n"
    "strings: [true, 1.5, ~x]\n"
    "u64: 18446744073709551615\n"
    "i64: -9223372036854775808\n"
    "f64: 1e3\n"
    "f32: +2\n"
    "b: True\n"
    "ws: \"\\u4e2d\"\n");
  EXPECT_EQ(m.s, "123");
  // "~x" is ordinary text; only a lone ~ means null in YAML.
  EXPECT_EQ(m.strings, (std::vector<std::string>{"true", "1.5", "~x"}));
  EXPECT_EQ(m.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(m.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.f64, 1000.0);
  EXPECT_EQ(m.f32, 2.0f);
  EXPECT_TRUE(m.b);
  // The doubled backslash in the source leaves the escape for the YAML parser to decode inside the
  // quoted scalar.
  EXPECT_EQ(m.ws, u"中");
  // Strings that look like other types stay strings on the way back.
  AllTypes tricky;
  // Written without quotes, these would change meaning: "~" would be null, " lead" would lose its
  // space, "a: b" would become a mapping, "- x" a sequence and "#c" a comment.
  tricky.strings = {"true", "null", "~", "12", "", " lead", "a: b", "- x", "#c", "'q'"};
  EXPECT_EQ(rosidl_json::from_yaml<AllTypes>(rosidl_json::to_yaml(tricky)), tricky);
}

TEST(RosidlJsonWriting, IllFormedUtf8IsRejectedWithItsPath)
{
  JointTrajectory t;
  // 0xC3 starts a two-byte UTF-8 sequence, but the string ends there. The good first element shows
  // that the index in the path is the failing one.
  t.joint_names = {"ok", "bad\xC3"};
  try {
    rosidl_json::to_json(t);
    FAIL() << "expected an error";
  } catch (const ConversionError & e) {
    EXPECT_STREQ(e.what(), "joint_names[1]: string is not valid UTF-8");
    EXPECT_EQ(e.path(), "joint_names[1]");
  }
  EXPECT_THROW(rosidl_json::to_yaml(t), ConversionError);
  AllTypes m;
  // 0xD800 is the first half of a surrogate pair with no second half. It is built from a number
  // because C++ does not allow a surrogate as a universal character name in a literal.
  m.wstrings = {u"ok", std::u16string(1, static_cast<char16_t>(0xD800))};
  try {
    rosidl_json::to_json(m);
    FAIL() << "expected an error";
  } catch (const ConversionError & e) {
    EXPECT_STREQ(e.what(), "wstrings[1]: wstring is not valid UTF-16");
  }
}

// ---------------------------------------------------------------------------
// Malformed input

struct BadInput
{
  // The input text, which is YAML in the YAML tables. It is passed on as a C string, so it cannot
  // contain a NUL byte.
  const char * json;
  const char * error;  // the whole what(); nullptr: only the prefix below
  // Must be set whenever error is nullptr, because the checker then uses it without testing it.
  const char * prefix;
};

// Every input is refused: with exactly its error text or, where only a prefix
// is given (malformed text), with a text that starts with it and no field path.
template<typename Parse>
void expectAllRefused(const std::vector<BadInput> & cases, Parse && parse)
{
  for (const auto & c : cases) {
    try {
      parse(std::string(c.json));
      // Records a failure and goes on, so one run reports every wrongly accepted row. An exception
      // of another type is not caught here and ends the table.
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const ConversionError & e) {
      if (c.error != nullptr) {
        EXPECT_STREQ(e.what(), c.error) << c.json;
      } else {
        // rfind with position 0 can match only at the start, which makes it a "starts with" test.
        // The remainder is the parser's own wording and is left open.
        EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        EXPECT_EQ(e.path(), "");
      }
    }
  }
}

TEST(RosidlJsonErrors, JointTrajectoryTable)
{
  // Paths join field names with dots and add zero-based indexes, as in points[2].positions[1]; an
  // error at the root has no path. 2147483648 is one above the int32 maximum. Empty text counts as
  // malformed JSON. In the last row 0xC3 is followed by 0x28, which is not a continuation byte.
  const std::vector<BadInput> cases = {
    {R"({"points":[{},{},{"positions":[1,"x"]}]})",
      "points[2].positions[1]: expected a number, got a string", nullptr},
    {R"({"points":[{},{},{"positions":["x"]}]})",
      "points[2].positions[0]: expected a number, got a string", nullptr},
    {R"({"points":[{"positons":[1]}]})",
      "points[0].positons: unknown field: trajectory_msgs/msg/JointTrajectoryPoint has no such "
      "field", nullptr},
    {R"({"joint_names":"a"})", "joint_names: expected an array, got a string", nullptr},
    {R"({"joint_names":[1]})", "joint_names[0]: expected a string, got an integer (1)", nullptr},
    {R"({"header":[]})", "header: expected an object, got an array", nullptr},
    {R"({"header":{"stamp":{"sec":2147483648}}})",
      "header.stamp.sec: out of range for int32 (2147483648)", nullptr},
    {R"({"header":{"stamp":{"nanosec":-1}}})",
      "header.stamp.nanosec: out of range for uint32 (-1)", nullptr},
    {R"({"header":{"stamp":{"sec":1.5}}})",
      "header.stamp.sec: expected an integer, got 1.5", nullptr},
    {R"({"header":{"stamp":{"sec":"1"}}})",
      "header.stamp.sec: expected an integer, got a string", nullptr},
    {R"({"points":[{"time_from_start":null}]})",
      "points[0].time_from_start: expected an object, got null", nullptr},
    {R"([])", "expected an object, got an array", nullptr},
    {R"({"points":[{"positions":[1,]}]})", nullptr, "malformed JSON: "},
    {R"({"joint_names":["a"])", nullptr, "malformed JSON: "},
    {"", nullptr, "malformed JSON: "},
    {"{\"joint_names\":[\"\xC3\x28\"]}", nullptr, "malformed JSON: "},
  };
  expectAllRefused(cases, [](const std::string & text) {
      (void)rosidl_json::from_json<JointTrajectory>(text);
    });
}

// Integer limits are probed one step outside, such as 256, -129 and 65536. 1e10 is a whole number,
// so it fails on range and not on type, unlike 1.5. 3.4028236e38 lies just above the largest
// float, far enough to round to infinity. 2^64 must be quoted with all its digits, not as
// 1.8446744073709552e+19.
TEST(RosidlJsonErrors, EveryFieldKindTable)
{
  // String bounds count UTF-8 bytes, not characters: two Chinese characters take 3 bytes each, so
  // 6 exceeds the bound of 5. Fixed arrays need the exact length, while bounded sequences only
  // have a maximum.
  const std::vector<BadInput> cases = {
    {R"({"b":1})", "b: expected a boolean, got an integer (1)", nullptr},
    {R"({"b":"true"})", "b: expected a boolean, got a string", nullptr},
    {R"({"o":256})", "o: out of range for uint8 (256)", nullptr},
    {R"({"c":-1})", "c: out of range for uint8 (-1)", nullptr},
    {R"({"i8":-129})", "i8: out of range for int8 (-129)", nullptr},
    {R"({"u16":65536})", "u16: out of range for uint16 (65536)", nullptr},
    {R"({"i16":32768})", "i16: out of range for int16 (32768)", nullptr},
    {R"({"i64":9223372036854775808})",
      "i64: out of range for int64 (9223372036854775808)", nullptr},
    {R"({"u64":18446744073709551616})",
      "u64: out of range for uint64 (18446744073709551616)", nullptr},
    {R"({"u64":-1})", "u64: out of range for uint64 (-1)", nullptr},
    {R"({"i32":1e10})", "i32: out of range for int32 (1e+10)", nullptr},
    {R"({"f32":1e39})", "f32: out of range for float32 (1e+39)", nullptr},
    {R"({"f32":3.4028236e38})", "f32: out of range for float32 (3.4028236e+38)", nullptr},
    {R"({"f64":"fast"})", "f64: expected a number, got a string", nullptr},
    {R"({"f64":true})", "f64: expected a number, got a boolean", nullptr},
    {R"({"s":null})", "s: expected a string, got null", nullptr},
    {R"({"bounded_s":"abcdef"})", "bounded_s: string of 6 bytes exceeds its bound of 5", nullptr},
    {R"({"bounded_s":"中文"})", "bounded_s: string of 6 bytes exceeds its bound of 5", nullptr},
    {R"({"fixed_bools":[true,false]})",
      "fixed_bools: expected exactly 3 elements, got 2", nullptr},
    {R"({"fixed_octets":[1,2,3,4,5]})",
      "fixed_octets: expected exactly 4 elements, got 5", nullptr},
    {R"({"bounded_bools":[true,true,false]})",
      "bounded_bools: at most 2 elements allowed, got 3", nullptr},
    {R"({"bools":[true,0]})", "bools[1]: expected a boolean, got an integer (0)", nullptr},
    {R"({"bytes":[0,255,256]})", "bytes[2]: out of range for uint8 (256)", nullptr},
    {R"({"bounded_strings":["abcd"]})",
      "bounded_strings[0]: string of 4 bytes exceeds its bound of 3", nullptr},
    {R"({"bounded_strings":["a","b","c"]})",
      "bounded_strings: at most 2 elements allowed, got 3", nullptr},
    {R"({"nested_fixed":[{}]})", "nested_fixed: expected exactly 2 elements, got 1", nullptr},
    {R"({"nested_bounded":[{},{}]})",
      "nested_bounded: at most 1 elements allowed, got 2", nullptr},
    {R"({"nested_seq":[{"values":[1,{}]}]})",
      "nested_seq[0].values[1]: expected a number, got an object", nullptr},
    {R"({"nested":{"nmae":"x"}})",
      "nested.nmae: unknown field: rosidl_json_test_msgs/msg/Nested has no such field", nullptr},
    {R"({"wstrings":[1]})", "wstrings[0]: expected a string, got an integer (1)", nullptr},
  };
  expectAllRefused(cases, [](const std::string & text) {
      (void)rosidl_json::from_json<AllTypes>(text);
    });
}

// Quoting matters in YAML: '5' is a string and is refused for an integer, though a plain 5 would
// be a number. Empty text is a valid document holding null, so it fails as a wrong type and not as
// malformed text, unlike in JSON.
TEST(RosidlJsonErrors, YamlTable)
{
  const std::vector<BadInput> cases = {
    {"points:\n  - positions: [1, x]\n",
      "points[0].positions[1]: expected a number, got the scalar \"x\"", nullptr},
    {"header: {stamp: {sec: '5'}}\n",
      "header.stamp.sec: expected an integer, got the quoted scalar \"5\"", nullptr},
    {"header: {stamp: {sec: 99999999999}}\n",
      "header.stamp.sec: out of range for int32 (99999999999)", nullptr},
    {"header: {stamp: {nanosec: 1.25}}\n",
      "header.stamp.nanosec: expected an integer, got 1.25", nullptr},
    {"joint_names: a\n", "joint_names: expected a sequence, got the scalar \"a\"", nullptr},
    {"joint_names: [a, [b]]\n", "joint_names[1]: expected a string, got a sequence", nullptr},
    {"jointnames: []\n",
      "jointnames: unknown field: trajectory_msgs/msg/JointTrajectory has no such field", nullptr},
    {"- a\n", "expected a mapping, got a sequence", nullptr},
    {"", "expected a mapping, got null", nullptr},
    {"points: [{positions: [1}\n", nullptr, "malformed YAML: "},
  };
  expectAllRefused(cases, [](const std::string & text) {
      (void)rosidl_json::from_yaml<JointTrajectory>(text);
    });
  // Only some YAML spellings are taken: yes is not a boolean and 0x10 is not an integer here.
  // 1e999 is beyond the range of a double, so the message names the type and not the value.
  const std::vector<BadInput> all_types_cases = {
    {"b: yes\n", "b: expected a boolean, got the scalar \"yes\"", nullptr},
    {"u8: 0x10\n", "u8: expected an integer, got the scalar \"0x10\"", nullptr},
    {"f64: 1e999\n", "f64: number out of range for float64", nullptr},
    {"fixed_bools: [true]\n", "fixed_bools: expected exactly 3 elements, got 1", nullptr},
    {"bounded_bools: [true, true, true]\n",
      "bounded_bools: at most 2 elements allowed, got 3", nullptr},
  };
  expectAllRefused(all_types_cases, [](const std::string & text) {
      (void)rosidl_json::from_yaml<AllTypes>(text);
    });
}

TEST(RosidlJsonErrors, DeepNestingIsAnErrorNotACrash)
{
  // 100000 levels are enough to exhaust the stack if each level cost a nested call.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  try {
    (void)rosidl_json::from_json<JointTrajectory>("{\"joint_names\": " + deep + "}");
    FAIL() << "expected an error";
  } catch (const ConversionError & e) {
    // The outermost bracket is the joint_names array itself, so the first wrong value is its
    // element 0, which is again an array.
    EXPECT_STREQ(e.what(), "joint_names[0]: expected a string, got an array");
  }
  // For YAML only the exception type is fixed, not the text.
  EXPECT_THROW(
    (void)rosidl_json::from_yaml<JointTrajectory>("joint_names: " + deep + "\n"),
    ConversionError);
}
