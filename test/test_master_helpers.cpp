// The planning node's shared text, JSON and file helpers: exact texts, the
// joint-order mapping and its failure messages, and file writes that never
// destroy an earlier good file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "move_group_master_internal.hpp"

namespace d = zek_master;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

trajectory_msgs::msg::JointTrajectory trajectoryNamed(std::vector<std::string> names)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = std::move(names);
  return t;
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(MasterHelpers, ReorderPositionsToGroupOrder)
{
  const std::vector<std::string> group{"j1", "j2", "j3"};
  std::vector<double> out;
  std::string error;

  // Reverse order and an extra joint: only the group's joints, in group order.
  EXPECT_TRUE(d::reorderPositionsToGroupOrder(trajectoryNamed({"j3", "extra", "j2", "j1"}), {3, 9, 2, 1}, group,
                                              out, error, "pt 0"));
  EXPECT_EQ(out, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(error.empty());

  // Without joint names the positions are already in group order.
  EXPECT_TRUE(d::reorderPositionsToGroupOrder(trajectoryNamed({}), {4, 5, 6}, group, out, error, "start"));
  EXPECT_EQ(out, (std::vector<double>{4, 5, 6}));

  struct Case
  {
    trajectory_msgs::msg::JointTrajectory trajectory;
    std::vector<double> positions;
    std::vector<std::string> group;
    std::string error;
  };
  const std::vector<Case> failures{
      {trajectoryNamed({}), {1, 2}, group, "ctx: point has 2 positions, expected 3"},
      {trajectoryNamed({"a", "b", "c", "d", "e", "f"}), {1, 2, 3}, group,
       "ctx: point has 3 positions, but trajectory has 6 joint names"},
      {trajectoryNamed({"j1", "j2", "jx"}), {1, 2, 3}, group, "ctx: missing joint name j3"},
      {trajectoryNamed({"j1"}), {1}, {}, "ctx: expected planning group joint names are empty"},
  };
  for (const auto& c : failures)
  {
    error.clear();
    EXPECT_FALSE(d::reorderPositionsToGroupOrder(c.trajectory, c.positions, c.group, out, error, "ctx"));
    EXPECT_EQ(error, c.error);
  }
}

TEST(MasterHelpers, TextFormats)
{
  geometry_msgs::msg::Point p;
  p.x = 1;
  p.y = 2;
  p.z = 3;
  EXPECT_EQ(d::formatPointStamped("", p), "- (1.0000, 2.0000, 3.0000)");
  p.x = -0.12345;
  EXPECT_EQ(d::formatPointStamped("base_link", p), "base_link (-0.1235, 2.0000, 3.0000)");

  EXPECT_EQ(d::formatCandidateIndex(-1), "-");
  EXPECT_EQ(d::formatCandidateIndex(0), "#1 (index=0)");
  EXPECT_EQ(d::formatCandidateIndex(2), "#3 (index=2)");
  EXPECT_EQ(d::formatCandidateIndex(std::numeric_limits<int>::max()), "#2147483648 (index=2147483647)");

  EXPECT_EQ(d::formatLabelList({0, 4, 7}), "[1,5,8]");
  EXPECT_EQ(d::formatLabelList({}), "[]");

  EXPECT_EQ(d::formatYamlNumber(0.5), "0.500000");
  EXPECT_EQ(d::formatYamlNumber(-6), "-6.000000");
  EXPECT_EQ(d::formatYamlList({1, 0.25}), "[1.000000, 0.250000]");
  EXPECT_EQ(d::formatYamlList({}), "[]");
  EXPECT_EQ(d::formatYamlList({kInf, kNaN}), "[inf, nan]");

  EXPECT_EQ(d::goalStatusName(4), "SUCCEEDED");
  EXPECT_EQ(d::goalStatusName(5), "CANCELED");
  EXPECT_EQ(d::goalStatusName(6), "ABORTED");
  for (const std::int8_t other : {0, 2, 99, -1})
    EXPECT_EQ(d::goalStatusName(other), "UNKNOWN");

  EXPECT_EQ(d::toLower("Base_Side_CAP 7"), "base_side_cap 7");
  EXPECT_EQ(d::toLower("\xC3\x84\xE5\xBC\xA7"), "\xC3\x84\xE5\xBC\xA7");  // UTF-8 bytes untouched
}

TEST(MasterHelpers, JsonBuilders)
{
  const auto labels = d::labelsToJson({0, 4, 7});
  EXPECT_EQ(labels.dump(), "[1,5,8]");
  for (const auto& v : labels)
    EXPECT_TRUE(v.is_number_unsigned());
  EXPECT_EQ(d::labelsToJson({}).dump(), "[]");
  EXPECT_EQ(d::doublesToJson({}).dump(), "[]");
  const auto doubles = d::doublesToJson({1.0, -0.5});
  EXPECT_TRUE(doubles[0].is_number_float());
  EXPECT_EQ(doubles.dump(), "[1.0,-0.5]");

  const auto bare = d::directionToJson(Eigen::Vector3d(0, 0, -1), "", "");
  EXPECT_EQ(bare.dump(), R"({"x":0.0,"y":0.0,"z":-1.0})");
  const auto full = d::directionToJson(Eigen::Vector3d(1, 0, 0), "tool0", "param");
  EXPECT_EQ(full.dump(), R"({"frame_id":"tool0","source":"param","x":1.0,"y":0.0,"z":0.0})");

  const auto motion = d::motionDirectionsToJson("", Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, -1), "a", "");
  EXPECT_TRUE(motion.contains("frame_id"));
  EXPECT_EQ(motion["frame_id"], "");
  EXPECT_EQ(motion["suffix"].dump(), R"({"source":"a","x":0.0,"y":0.0,"z":1.0})");
  EXPECT_EQ(motion["retreat"].dump(), R"({"x":0.0,"y":0.0,"z":-1.0})");

  const auto segment = d::segmentToJson("approach", 0, 12);
  EXPECT_EQ(segment.dump(), R"({"begin":0,"end":12,"name":"approach"})");
  EXPECT_TRUE(segment["end"].is_number_unsigned());
}

TEST(MasterHelpers, SecondsToDurationMsg)
{
  struct Case
  {
    double seconds;
    std::int32_t sec;
    std::uint32_t nanosec;
  };
  const std::vector<Case> cases{
      {-0.1, 0, 0},
      {kInf, 0, 0},
      {-kInf, 0, 0},
      {kNaN, 0, 0},
      {2.5, 2, 500000000u},
      {0.0, 0, 0},
      {1.0 - 1e-10, 1, 0},  // within half a nanosecond below a whole second
      {3.0000000015, 3, 2u},  // rounded, not truncated
      {1e12, std::numeric_limits<std::int32_t>::max(), 0},
  };
  for (const auto& c : cases)
  {
    const auto duration = d::secondsToDurationMsg(c.seconds);
    EXPECT_EQ(duration.sec, c.sec) << c.seconds;
    EXPECT_EQ(duration.nanosec, c.nanosec) << c.seconds;
  }
}

TEST(MasterHelpers, SanitizePathComponentAndPairs)
{
  EXPECT_EQ(d::sanitizePathComponent("stage 1/a.b"), "stage_1_a_b");
  EXPECT_EQ(d::sanitizePathComponent("a*b?"), "ab");
  EXPECT_EQ(d::sanitizePathComponent("*?\xE5\xBC\xA7"), "trajectory");
  EXPECT_EQ(d::sanitizePathComponent(""), "trajectory");
  EXPECT_EQ(d::sanitizePathComponent("2025-03-04_10:15:30_042"), "2025-03-04_10:15:30_042");
  EXPECT_EQ(d::sanitizePathComponent(".."), "__");

  using V = std::vector<double>;
  EXPECT_EQ(d::sanitizeTwoElementVector({1, 2, 3}, {5, 5}), (V{5, 5}));
  EXPECT_EQ(d::sanitizeTwoElementVector({1, kNaN}, {5, 5}), (V{1, 0}));
  EXPECT_EQ(d::sanitizeTwoElementVector({1}, {4}), (V{0, 0}));
  EXPECT_EQ(d::sanitizeTwoElementVector({}, {kInf, 2}), (V{0, 2}));
}

TEST(MasterHelpers, JsonTextsSurviveInvalidUtf8)
{
  nlohmann::json doc = nlohmann::json::object();
  doc["source"] = std::string("arc\xFF");
  doc["b"] = 1;
  EXPECT_EQ(d::dumpJsonText(doc), "{\"b\":1,\"source\":\"arc\xEF\xBF\xBD\"}");
}

TEST(MasterHelpers, WriteJsonFile)
{
  const std::string path = "written.json";
  nlohmann::json doc = nlohmann::json::object();
  doc["z"] = 1;
  doc["a"] = "弧";
  d::writeJsonFile(path, doc);
  EXPECT_EQ(readFile(path), "{\n  \"a\": \"弧\",\n  \"z\": 1\n}\n");

  // Text that is not UTF-8 is replaced, and the file still holds a whole document.
  doc["a"] = std::string("\xFF");
  d::writeJsonFile(path, doc);
  EXPECT_EQ(nlohmann::json::parse(readFile(path))["z"], 1);

  try
  {
    d::writeJsonFile("no_such_dir/x.json", doc);
    FAIL() << "expected a throw";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "failed to open no_such_dir/x.json");
  }
  std::remove(path.c_str());
}
