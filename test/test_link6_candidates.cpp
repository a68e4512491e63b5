// Link6 candidate poses: the four generation families on their golden
// numbers and on the geometric property every candidate must have, the
// preparation policy's modes and error texts, the request overrides,
// candidate sets through TF, and the goal-state checks on the test arm.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include <geometry_msgs/msg/transform_stamped.hpp>
#include <moveit/collision_detection/collision_common.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/utils/robot_model_setup.h>
#include <tf2_ros/buffer.h>
#include <Eigen/Geometry>

#include "move_group_master_internal.hpp"
#include <geometric_shapes/shapes.h>

namespace z = zek_master;
using Candidates = std::vector<z::LinkPoseCandidate>;
using Point = geometry_msgs::msg::Point;
using PointStamped = geometry_msgs::msg::PointStamped;

namespace
{
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDeg = kPi / 180.0;

Point point(double x, double y, double z)
{
  Point p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

PointStamped stamped(const std::string& frame, double x, double y, double z)
{
  PointStamped p;
  p.header.frame_id = frame;
  p.point = point(x, y, z);
  return p;
}

Eigen::Vector3d toEigen(const Point& p)
{
  return Eigen::Vector3d(p.x, p.y, p.z);
}

Eigen::Vector3d position(const z::LinkPoseCandidate& c)
{
  return toEigen(c.pose.position);
}

Eigen::Vector3d zAxis(const geometry_msgs::msg::Quaternion& q)
{
  return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized() * Eigen::Vector3d::UnitZ();
}

// The parameter defaults of the node.
z::CandidatePlanningDefaults defaults()
{
  z::CandidatePlanningDefaults s;
  s.generation_mode = "arc_only";
  s.yaw_branch_count = 8;
  s.pitch_sample_count = 17;
  s.max_pitch_angle_rad = 45 * kDeg;
  s.base_side_cap_angle_rad = 45 * kDeg;
  s.adaptive_pitch_yaw_span_rad = 45 * kDeg;
  s.adaptive_pitch_near_distance_m = 0.35;
  s.adaptive_pitch_far_distance_m = 0.95;
  s.adaptive_pitch_near_center_rad = 20 * kDeg;
  s.adaptive_pitch_far_center_rad = 55 * kDeg;
  s.adaptive_pitch_window_low_rad = 20 * kDeg;
  s.adaptive_pitch_window_high_rad = 20 * kDeg;
  s.anchor_low[0] = 0.4;
  s.anchor_low[1] = 0.0;
  s.anchor_low[2] = 0.5;
  s.anchor_high[0] = 0.4;
  s.anchor_high[1] = 0.0;
  s.anchor_high[2] = 2.0;
  s.anchor_switch_distance_m = 0.8;
  s.arc_radius = 0.69;
  s.include_reverse_yaw = false;
  s.constraints.end_effector_link = "link6";
  return s;
}

// Same-frame transform: what the preparation sees when the target is already
// in the planning frame.
bool identity(const PointStamped& in, PointStamped& out, std::string& /*error*/)
{
  out = in;
  out.header.frame_id = "base_link";
  return true;
}

nlohmann::json policy(const nlohmann::json& p)
{
  return nlohmann::json{{"candidate_pose_policy", p}};
}

struct Prepared
{
  bool ok;
  z::LinkPosePrepareResult result;
  std::string error;
};

Prepared prepare(const nlohmann::json& document, const z::CandidatePlanningDefaults& settings,
                 const PointStamped& target = stamped("base_link", 0.6, 0.1, 0.3))
{
  Prepared p;
  p.ok = z::prepareLinkTargetPoses(identity, target, document, settings, p.result, p.error);
  return p;
}

void expectNear(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double tol = 1e-9)
{
  EXPECT_LT((a - b).norm(), tol) << "(" << a.transpose() << ") vs (" << b.transpose() << ")";
}
}  // namespace

// ---------------------------------------------------------------------------
// Families on their golden numbers

TEST(Link6Families, ArcDefaultGrid)
{
  const Point t = point(0.5, -0.2, 0.1);
  auto s = defaults();
  for (const bool reverse : {false, true})
  {
    s.include_reverse_yaw = reverse;
    const auto p = prepare(policy({{"mode", "arc_only"}}), s, stamped("base_link", t.x, t.y, t.z));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.error, "link target poses prepared");
    const auto& c = p.result.candidates;
    ASSERT_EQ(c.size(), reverse ? 272u : 136u);
    EXPECT_EQ(p.result.candidate_flags, std::vector<bool>(c.size(), true));
    const std::size_t stride = reverse ? 2 : 1;
    const double r = 0.69;
    const double s45 = std::sin(kPi / 4);
    const double c45 = std::cos(kPi / 4);
    // Branch 0 (yaw 0): first, middle and last sample.
    expectNear(position(c[0]), toEigen(t) + Eigen::Vector3d(-r * s45, 0, r * c45));
    EXPECT_NEAR(c[0].pitch, 3 * kPi / 4, 1e-12);
    EXPECT_EQ(c[0].yaw, 0.0);
    EXPECT_EQ(c[0].source, "arc");
    expectNear(position(c[8 * stride]), toEigen(t) + Eigen::Vector3d(0, 0, r));
    EXPECT_NEAR(c[8 * stride].pitch, kPi, 1e-12);
    expectNear(position(c[16 * stride]), toEigen(t) + Eigen::Vector3d(r * s45, 0, r * c45));
    EXPECT_NEAR(c[16 * stride].pitch, 5 * kPi / 4, 1e-12);
    // Branch 1 starts at yaw pi/8.
    EXPECT_NEAR(c[17 * stride].yaw, kPi / 8, 1e-12);
    if (reverse)
    {
      EXPECT_EQ(c[1].source, "arc_reverse_yaw");
      expectNear(position(c[1]), position(c[0]));
      EXPECT_NEAR(c[1].pitch, kPi + kPi / 4, 1e-12);
      EXPECT_NEAR(c[1].yaw, kPi, 1e-12);
    }
  }
}

TEST(Link6Families, ArcWithOnePitchSampleUsesBothEnds)
{
  Candidates c;
  std::vector<bool> f;
  z::buildArcTopLineForYaw(c, f, point(0, 0, 0), 0.5, 1, 0.0, 1.0, false);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(c[0].pitch, kPi - 0.5, 1e-12);
  EXPECT_NEAR(c[1].pitch, kPi + 0.5, 1e-12);
}

TEST(Link6Families, BaseSideCap)
{
  auto s = defaults();
  const auto p = prepare(policy({{"mode", "base_side_cap"}}), s, stamped("base_link", 0.6, 0.0, 0.3));
  ASSERT_TRUE(p.ok) << p.error;
  const auto& c = p.result.candidates;
  ASSERT_EQ(c.size(), 129u);
  // The axis first: from the target towards the base.
  const Eigen::Vector3d t(0.6, 0.0, 0.3);
  expectNear(position(c[0]), t + 0.69 * (-t).normalized());
  // The last ring lies on the cap's rim.
  for (std::size_t i = 121; i < 129; ++i)
    EXPECT_NEAR(std::acos((position(c[i]) - t).normalized().dot((-t).normalized())), kPi / 4, 1e-9);
  s.include_reverse_yaw = true;
  EXPECT_EQ(prepare(policy({{"mode", "base_side_cap"}}), s).result.candidates.size(), 258u);

  Candidates out;
  std::vector<bool> f;
  // At the origin the axis is +z.
  z::buildBaseSideCapCandidates(out, f, point(0, 0, 0), 1.0, 0.3, 4, 3, false);
  ASSERT_EQ(out.size(), 9u);
  expectNear(position(out[0]), Eigen::Vector3d(0, 0, 1));
  // Straight above the base the first perpendicular comes from the x axis:
  // axis (0,0,-1), u1 = x cross axis = (0,1,0).
  out.clear();
  z::buildBaseSideCapCandidates(out, f, point(0, 0, 2), 1.0, kPi / 2, 4, 2, false);
  ASSERT_EQ(out.size(), 5u);
  expectNear(position(out[1]), Eigen::Vector3d(0, 1, 2));
  // One ring: only the axis (and its twin); a cap of 0 still emits every ring.
  out.clear();
  z::buildBaseSideCapCandidates(out, f, point(1, 0, 0), 1.0, 0.3, 8, 1, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].source, "base_side_cap_reverse_yaw");
  out.clear();
  z::buildBaseSideCapCandidates(out, f, point(1, 0, 0), 1.0, 0.0, 3, 3, false);
  ASSERT_EQ(out.size(), 7u);
  for (const auto& cand : out)
    expectNear(position(cand), Eigen::Vector3d(0, 0, 0));
}

TEST(Link6Families, BaseAzimuthAdaptivePitch)
{
  auto s = defaults();
  const Point t = point(0.6, 0.0, 0.3);
  Candidates c;
  std::vector<bool> f;
  z::buildBaseAzimuthAdaptivePitchCandidates(c, f, t, s);
  ASSERT_EQ(c.size(), 137u);
  // The centre first: tilt 20 deg + 5/12 * 35 deg, azimuth towards the base.
  const double centre = 20 * kDeg + (5.0 / 12.0) * 35 * kDeg;
  EXPECT_NEAR(c[0].pitch, centre + kPi, 1e-12);
  EXPECT_NEAR(c[0].yaw, -kPi, 1e-12);
  EXPECT_EQ(c[0].source, "base_azimuth_adaptive_pitch");
  // The tilt window is centre -/+ 20 deg and the yaws span -/+ 45 deg.
  double min_tilt = 10, max_tilt = -10, max_dyaw = 0;
  for (const auto& cand : c)
  {
    min_tilt = std::min(min_tilt, cand.pitch - kPi);
    max_tilt = std::max(max_tilt, cand.pitch - kPi);
    max_dyaw = std::max(max_dyaw, std::fabs(cand.yaw + kPi));
  }
  EXPECT_NEAR(min_tilt, centre - 20 * kDeg, 1e-12);
  EXPECT_NEAR(max_tilt, centre + 20 * kDeg, 1e-12);
  EXPECT_NEAR(max_dyaw, 45 * kDeg, 1e-12);

  s.include_reverse_yaw = true;
  c.clear();
  z::buildBaseAzimuthAdaptivePitchCandidates(c, f, t, s);
  ASSERT_EQ(c.size(), 274u);
  EXPECT_EQ(c[1].source, "base_azimuth_adaptive_pitch_reverse_yaw");
  EXPECT_NEAR(c[1].pitch, kPi - centre, 1e-12);
  expectNear(position(c[1]), position(c[0]));

  // Near and far targets use exactly the near and far centres.
  s.include_reverse_yaw = false;
  for (const auto& [target, expected] :
       std::vector<std::pair<Point, double>>{{point(0.1, 0.1, 0), 20 * kDeg}, {point(0, -2, 0), 55 * kDeg}})
  {
    c.clear();
    z::buildBaseAzimuthAdaptivePitchCandidates(c, f, target, s);
    EXPECT_NEAR(c[0].pitch - kPi, expected, 1e-12);
  }

  // A window above a quarter turn is cut just below it.
  s.adaptive_pitch_window_high_rad = 1.5;
  c.clear();
  z::buildBaseAzimuthAdaptivePitchCandidates(c, f, t, s);
  double top = 0;
  for (const auto& cand : c)
    top = std::max(top, cand.pitch - kPi);
  EXPECT_NEAR(top, 1.5707953267948966, 1e-12);
  EXPECT_LE(top, 1.5707953267948966 + 1e-15);

  // One pitch sample puts the grid's tilt at the window's low end.
  s = defaults();
  s.pitch_sample_count = 1;
  c.clear();
  z::buildBaseAzimuthAdaptivePitchCandidates(c, f, point(0.1, 0, 0), s);
  ASSERT_EQ(c.size(), 9u);
  for (std::size_t i = 1; i < c.size(); ++i)
    EXPECT_NEAR(c[i].pitch - kPi, 0.0, 1e-12);  // 20 deg - 20 deg

  // Odd counts with equal halves: the middle grid sample repeats the centre.
  s = defaults();
  s.yaw_branch_count = 3;
  s.pitch_sample_count = 3;
  s.adaptive_pitch_near_center_rad = 0.6;
  s.adaptive_pitch_window_low_rad = 0.2;
  s.adaptive_pitch_window_high_rad = 0.2;
  c.clear();
  z::buildBaseAzimuthAdaptivePitchCandidates(c, f, point(0.1, 0, 0), s);
  EXPECT_EQ(c.size(), 9u);
}

TEST(Link6Families, AnchorAxis)
{
  auto s = defaults();
  Candidates c;
  std::vector<bool> f;
  // Exactly at the switch distance the low anchor (0.4, 0, 0.5) is used.
  const Point at_switch = point(0.8, 0.0, 0.3);
  z::buildAnchorAxisCandidates(c, f, at_switch, s);
  ASSERT_EQ(c.size(), 137u);
  const Eigen::Vector3d low_axis = (Eigen::Vector3d(0.4, 0, 0.5) - toEigen(at_switch)).normalized();
  expectNear(position(c[0]), toEigen(at_switch) + 0.69 * low_axis);
  EXPECT_EQ(c[0].source, "anchor_axis");
  // Just inside it the high anchor (0.4, 0, 2.0).
  c.clear();
  const Point inside = point(0.8 - 1e-9, 0.0, 0.3);
  z::buildAnchorAxisCandidates(c, f, inside, s);
  const Eigen::Vector3d high_axis = (Eigen::Vector3d(0.4, 0, 2.0) - toEigen(inside)).normalized();
  expectNear(position(c[0]), toEigen(inside) + 0.69 * high_axis);

  // "workspace_anchor_axis" is the same family under its own mode name.
  const auto p = prepare(policy({{"mode", "WorkSpace_Anchor_Axis"}}), s, stamped("base_link", 0.8, 0, 0.3));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.result.mode, "workspace_anchor_axis");
  EXPECT_EQ(p.result.candidates[0].source, "anchor_axis");
}

// Every candidate of every family and mode lies at the arc radius from the
// target with link6's z axis pointing at it, reverse twins included, for
// targets in many directions, on the base's z axis and at the origin.
TEST(Link6Families, EveryCandidateLooksAtTheTargetFromTheArcRadius)
{
  std::vector<Point> targets{point(0, 0, 0),   point(0, 0, 0.8),   point(0, 0, -0.4), point(0.6, 0, 0.3),
                             point(-0.6, 0, 0.3), point(0, 0.7, -0.2), point(0.3, -0.9, 1.2), point(1e-12, 0, 0.5),
                             point(0.4, 0, 0.5), point(0.4, 0, 2.0), point(2.5, 2.5, 0)};
  for (int i = 0; i < 12; ++i)  // a ring of directions around the base
    targets.push_back(point(0.7 * std::cos(i * kPi / 6), 0.7 * std::sin(i * kPi / 6), 0.2 * (i % 3) - 0.2));

  const std::vector<std::string> modes{"arc_only", "base_side_cap", "base_azimuth_adaptive_pitch", "anchor_axis",
                                       "recommended_only", "arc_and_recommended"};
  nlohmann::json recommended = nlohmann::json::array();
  for (const auto& [r, p, y] : std::vector<std::array<double, 3>>{{0, 180, 0}, {30, -45, 120}, {-170, 10, 359}})
    recommended.push_back({{"roll", r}, {"pitch", p}, {"yaw", y}});

  std::size_t checked = 0;
  for (const bool reverse : {false, true})
  {
    auto s = defaults();
    s.include_reverse_yaw = reverse;
    s.yaw_branch_count = 5;
    s.pitch_sample_count = 4;
    s.arc_radius = 0.37;
    for (const auto& mode : modes)
    {
      for (const auto& t : targets)
      {
        const auto p = prepare(policy({{"mode", mode}, {"euler_unit", "deg"}, {"recommended_euler_angles", recommended}}),
                               s, stamped("base_link", t.x, t.y, t.z));
        ASSERT_TRUE(p.ok) << mode << ": " << p.error;
        for (const auto& c : p.result.candidates)
        {
          const Eigen::Vector3d offset = toEigen(t) - position(c);
          ASSERT_NEAR(offset.norm(), 0.37, 1e-9) << mode << " " << c.source;
          ASSERT_LT((zAxis(c.pose.orientation) - offset / 0.37).norm(), 1e-9) << mode << " " << c.source;
          // The stored angles are the ones the orientation was made from.
          const auto q = MoveGroupUtillizer::Converter::convertToQuaternionFromRPY(c.roll, c.pitch, c.yaw);
          ASSERT_EQ(q, c.pose.orientation) << mode << " " << c.source;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 5000u);
}

// ---------------------------------------------------------------------------
// Preparation policy

TEST(Link6Policy, ModesValidationsAndErrorTexts)
{
  struct Case
  {
    std::string name;
    nlohmann::json document;
    std::function<void(z::CandidatePlanningDefaults&)> change;
    bool ok;
    std::string error;
  };
  const auto none = [](z::CandidatePlanningDefaults&) {};
  const std::string mode_text =
    "candidate_pose_policy.mode must be arc_only, base_side_cap, base_azimuth_adaptive_pitch, anchor_axis, "
    "recommended_only, or arc_and_recommended";
  const std::vector<Case> cases{
    {"default mode", nlohmann::json::object(), none, true, "link target poses prepared"},
    {"mixed-case generation mode", nlohmann::json::object(),
     [](auto& s) { s.generation_mode = "Base_Side_Cap"; }, true, "link target poses prepared"},
    {"leading blank", policy({{"mode", " arc_only"}}), none, false, mode_text},
    {"unknown mode", policy({{"mode", "spiral"}}), none, false, mode_text},
    {"unknown generation mode", nlohmann::json::object(), [](auto& s) { s.generation_mode = "x"; }, false, mode_text},
    {"invalid UTF-8 mode", policy({{"mode", std::string("arc\xFF")}}), none, false, mode_text},
    {"policy not an object", nlohmann::json{{"candidate_pose_policy", nlohmann::json::array()}}, none, false,
     "candidate_pose_policy must be an object"},
    {"numeric mode falls back", policy({{"mode", 5}}), none, true, "link target poses prepared"},
    {"empty mode falls back", policy({{"mode", ""}}), none, true, "link target poses prepared"},
    {"document not an object", nlohmann::json::array(), none, true, "link target poses prepared"},
    {"arc radius 0", nlohmann::json::object(), [](auto& s) { s.arc_radius = 0; }, false,
     "arc_radius must be positive"},
    {"arc radius NaN", nlohmann::json::object(), [](auto& s) { s.arc_radius = kNaN; }, false,
     "arc_radius must be positive"},
    {"arc radius inf", nlohmann::json::object(), [](auto& s) { s.arc_radius = kInf; }, false,
     "arc_radius must be finite"},
    {"arc yaw 0", nlohmann::json::object(), [](auto& s) { s.yaw_branch_count = 0; }, false,
     "yaw_branch_count must be positive"},
    {"arc pitch 1", nlohmann::json::object(), [](auto& s) { s.pitch_sample_count = 1; }, false,
     "pitch_sample_count must be greater than 1"},
    {"cap pitch 1", policy({{"mode", "base_side_cap"}}), [](auto& s) { s.pitch_sample_count = 1; }, true,
     "link target poses prepared"},
    {"cap pitch -1", policy({{"mode", "base_side_cap"}}), [](auto& s) { s.pitch_sample_count = -1; }, false,
     "pitch_sample_count must be positive"},
    {"arc max pitch 0", nlohmann::json::object(), [](auto& s) { s.max_pitch_angle_rad = 0; }, false,
     "max_pitch_angle_rad must be positive"},
    {"arc max pitch inf", nlohmann::json::object(), [](auto& s) { s.max_pitch_angle_rad = kInf; }, false,
     "max_pitch_angle_rad must be finite"},
    {"huge grid", nlohmann::json::object(),
     [](auto& s) {
       s.yaw_branch_count = 2147483647;
       s.pitch_sample_count = 2147483647;
     },
     false, "yaw_branch_count * pitch_sample_count must not exceed 100000"},
    {"largest grid", policy({{"mode", "base_side_cap"}}),
     [](auto& s) {
       s.yaw_branch_count = 1000;
       s.pitch_sample_count = 100;
     },
     true, "link target poses prepared"},
    {"cap angle negative", policy({{"mode", "base_side_cap"}}), [](auto& s) { s.base_side_cap_angle_rad = -0.1; },
     false, "base_side_cap_angle_rad must be non-negative"},
    {"adaptive span negative", policy({{"mode", "base_azimuth_adaptive_pitch"}}),
     [](auto& s) { s.adaptive_pitch_yaw_span_rad = -1; }, false, "adaptive_pitch_yaw_span_rad must be non-negative"},
    {"adaptive distances", policy({{"mode", "base_azimuth_adaptive_pitch"}}),
     [](auto& s) { s.adaptive_pitch_far_distance_m = s.adaptive_pitch_near_distance_m; }, false,
     "adaptive_pitch_far_distance_m must be greater than adaptive_pitch_near_distance_m"},
    {"adaptive centres", policy({{"mode", "base_azimuth_adaptive_pitch"}}),
     [](auto& s) { s.adaptive_pitch_far_center_rad = -0.1; }, false, "adaptive pitch centers must be non-negative"},
    {"anchor yaw 0", policy({{"mode", "anchor_axis"}}), [](auto& s) { s.yaw_branch_count = 0; }, false,
     "yaw_branch_count must be positive"},
    {"anchor span negative", policy({{"mode", "anchor_axis"}}), [](auto& s) { s.adaptive_pitch_yaw_span_rad = -1; },
     false, "adaptive_pitch_yaw_span_rad must be non-negative"},
    {"anchor switch negative", policy({{"mode", "workspace_anchor_axis"}}),
     [](auto& s) { s.anchor_switch_distance_m = -1; }, false, "anchor_switch_distance_m must be non-negative"},
    {"recommended without list", policy({{"mode", "recommended_only"}}), none, false,
     "candidate_pose_policy.recommended_euler_angles is required for recommended pose modes"},
    {"recommended without policy", nlohmann::json::object(), [](auto& s) { s.generation_mode = "recommended_only"; },
     false, "candidate_pose_policy.recommended_euler_angles is required for recommended pose modes"},
    {"recommended empty", policy({{"mode", "recommended_only"}, {"recommended_euler_angles", nlohmann::json::array()}}),
     none, false, "candidate_pose_policy.recommended_euler_angles must be a non-empty array"},
    {"recommended not array", policy({{"mode", "recommended_only"}, {"recommended_euler_angles", 3}}), none, false,
     "candidate_pose_policy.recommended_euler_angles must be a non-empty array"},
    {"bad unit",
     policy({{"mode", "recommended_only"},
             {"euler_unit", "grad"},
             {"recommended_euler_angles", {{{"roll", 0}, {"pitch", 0}, {"yaw", 0}}}}}),
     none, false, "candidate_pose_policy.euler_unit must be rad or deg"},
    {"entry not object", policy({{"mode", "recommended_only"}, {"recommended_euler_angles", {1}}}), none, false,
     "recommended_euler_angles[0] must be an object"},
    {"rotation key",
     policy({{"mode", "recommended_only"},
             {"recommended_euler_angles",
              {{{"roll", 0}, {"pitch", 0}, {"yaw", 0}, {"rotation", nlohmann::json::object()}}}}}),
     none, false, "recommended_euler_angles[0].rotation is not accepted; use roll"},
    {"missing yaw",
     policy({{"mode", "recommended_only"}, {"recommended_euler_angles", {{{"roll", 0}, {"pitch", 0}}}}}), none,
     false, "recommended_euler_angles[0].missing field: yaw"},
    {"string yaw",
     policy({{"mode", "recommended_only"},
             {"recommended_euler_angles", {{{"roll", 0}, {"pitch", 0}, {"yaw", "0"}}}}}),
     none, false, "recommended_euler_angles[0].field must be numeric: yaw"},
    {"infinite pitch",
     policy({{"mode", "recommended_only"},
             {"recommended_euler_angles", {{{"roll", 0}, {"pitch", kInf}, {"yaw", 0}}}}}),
     none, false, "recommended_euler_angles[0].field must be finite: pitch"},
  };
  for (const auto& c : cases)
  {
    auto s = defaults();
    c.change(s);
    const auto p = prepare(c.document, s);
    EXPECT_EQ(p.ok, c.ok) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
    EXPECT_EQ(p.result.success, c.ok) << c.name;
  }
}

TEST(Link6Policy, ReadFiniteNumberField)
{
  double v = 0;
  std::string e;
  EXPECT_TRUE(z::readFiniteNumberField({{"a", 3u}}, "a", v, e));
  EXPECT_EQ(v, 3.0);
  EXPECT_TRUE(z::readFiniteNumberField({{"a", -2}}, "a", v, e));
  EXPECT_EQ(v, -2.0);
  EXPECT_FALSE(z::readFiniteNumberField(nlohmann::json::array(), "a", v, e));
  EXPECT_EQ(e, "missing field: a");
  EXPECT_FALSE(z::readFiniteNumberField({{"a", true}}, "a", v, e));
  EXPECT_EQ(e, "field must be numeric: a");
  EXPECT_FALSE(z::readFiniteNumberField({{"a", -kInf}}, "a", v, e));
  EXPECT_EQ(e, "field must be finite: a");
}

TEST(Link6Policy, RecommendedPoses)
{
  auto s = defaults();
  // Pitch 180 degrees in capitals: link6's z axis points straight down, so the
  // candidate sits above the target.
  auto p = prepare(policy({{"mode", "recommended_only"},
                           {"euler_unit", "DEG"},
                           {"recommended_euler_angles", {{{"roll", 0}, {"pitch", 180}, {"yaw", 0}}}}}),
                   s, stamped("base_link", 0.5, 0.1, 0.2));
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.result.candidates.size(), 1u);
  EXPECT_EQ(p.result.candidates[0].source, "recommended");
  EXPECT_NEAR(p.result.candidates[0].pitch, kPi, 1e-15);
  expectNear(position(p.result.candidates[0]), Eigen::Vector3d(0.5, 0.1, 0.2 + 0.69));

  // A bad second entry keeps the arc candidates and the first recommended one.
  p = prepare(policy({{"mode", "arc_and_recommended"},
                      {"recommended_euler_angles", {{{"roll", 0}, {"pitch", 3.0}, {"yaw", 0}}, "x"}}}),
              s);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "recommended_euler_angles[1] must be an object");
  EXPECT_EQ(p.result.candidates.size(), 137u);
  EXPECT_EQ(p.result.candidates.back().source, "recommended");
  EXPECT_FALSE(p.result.success);
  EXPECT_TRUE(p.result.message.empty());
  EXPECT_EQ(p.result.mode, "arc_and_recommended");
}

TEST(Link6Policy, TargetChecksComeBeforeTheResultIsReset)
{
  auto s = defaults();
  z::LinkPosePrepareResult result;
  result.target_point = stamped("old", 1, 2, 3);
  std::string error;
  s.arc_radius = 0;
  EXPECT_FALSE(z::prepareLinkTargetPoses(identity, stamped("base_link", 0, 0, 0), nlohmann::json::object(), s,
                                         result, error));
  EXPECT_EQ(result.target_point.header.frame_id, "old");

  s = defaults();
  const auto failing = [](const PointStamped&, PointStamped&, std::string& e) {
    e = "target_point.header.frame_id is empty";
    return false;
  };
  EXPECT_FALSE(z::prepareLinkTargetPoses(failing, stamped("", 0, 0, 0), nlohmann::json::object(), s, result, error));
  EXPECT_EQ(error, "target_point.header.frame_id is empty");
  EXPECT_EQ(result.target_point.header.frame_id, "old");

  for (const double bad : {kNaN, kInf, -kInf})
  {
    EXPECT_FALSE(z::prepareLinkTargetPoses(identity, stamped("base_link", 0.3, bad, 0), nlohmann::json::object(), s,
                                           result, error));
    EXPECT_EQ(error, "target_point must be finite");
  }
}

TEST(Link6Policy, PolicyDocumentAndOverrides)
{
  MoveGroupMaster::PrepareLink6Poses::Request request;
  request.target_point = stamped("camera", 1, 2, 3);
  auto doc = z::candidatePolicyJsonFromPrepareRequest(request);
  EXPECT_FALSE(doc.contains("candidate_pose_policy"));
  EXPECT_EQ(doc["target_point"]["header"]["frame_id"], "camera");
  EXPECT_EQ(doc["target_point"]["point"]["z"], 3.0);
  request.euler_unit = "deg";
  nimbulon_zek_protocol::msg::EulerAngles e;
  e.roll = 1;
  e.pitch = 2;
  e.yaw = 3;
  request.recommended_euler_angles = {e};
  doc = z::candidatePolicyJsonFromPrepareRequest(request);
  EXPECT_EQ(doc["candidate_pose_policy"].dump(),
            R"({"euler_unit":"deg","recommended_euler_angles":[{"pitch":2.0,"roll":1.0,"yaw":3.0}]})");

  struct Case
  {
    std::int32_t yaw, pitch;
    double deg, rad, radius;
    std::int8_t reverse;
    bool ok;
    std::int32_t want_yaw, want_pitch;
    double want_max_pitch, want_radius;
    bool want_reverse;
  };
  const double d = defaults().max_pitch_angle_rad;
  const std::vector<Case> cases{
    {0, 0, 0, 0, 0, 0, true, 8, 17, d, 0.69, false},
    {-3, -1, 30, 1.0, 0.5, 1, true, 8, 17, 30 * 3.141592653589793 / 180, 0.5, true},
    {4, 5, 0, 1.0, kNaN, -1, true, 4, 5, 1.0, 0.69, false},
    {2147483647, 2147483647, kNaN, kNaN, kInf, 0, true, 2147483647, 2147483647, d, kInf, false},
    {0, 0, -1, -1, -1, 2, false, 8, 17, d, 0.69, false},
  };
  for (const auto& c : cases)
  {
    MoveGroupMaster::PrepareLink6Poses::Request r;
    r.yaw_count = c.yaw;
    r.pitch_count = c.pitch;
    r.max_pitch_deg = c.deg;
    r.max_pitch_rad = c.rad;
    r.radius = c.radius;
    r.include_reverse_yaw = c.reverse;
    auto options = defaults();
    std::string error;
    EXPECT_EQ(z::applyPrepareOverrides(r, options, error), c.ok);
    if (!c.ok)
    {
      EXPECT_EQ(error, "include_reverse_yaw must be -1, 0, or 1");
      continue;
    }
    EXPECT_EQ(options.yaw_branch_count, c.want_yaw);
    EXPECT_EQ(options.pitch_sample_count, c.want_pitch);
    EXPECT_EQ(options.max_pitch_angle_rad, c.want_max_pitch);
    EXPECT_EQ(options.arc_radius, c.want_radius);
    EXPECT_EQ(options.include_reverse_yaw, c.want_reverse);
  }
}

// ---------------------------------------------------------------------------
// Candidate sets and frame conversion

class Link6CandidateSets : public ::testing::Test
{
protected:
  void SetUp() override
  {
    buffer_ = std::make_unique<tf2_ros::Buffer>(std::make_shared<rclcpp::Clock>(RCL_SYSTEM_TIME));
    geometry_msgs::msg::TransformStamped tf;
    tf.header.frame_id = "base_link";
    tf.header.stamp.sec = 42;
    tf.child_frame_id = "camera";
    tf.transform.translation.x = 1.0;
    tf.transform.translation.z = 0.5;
    // camera z = base x: a quarter turn about y
    tf.transform.rotation.y = std::sin(kPi / 4);
    tf.transform.rotation.w = std::cos(kPi / 4);
    buffer_->setTransform(tf, "test", false);
  }

  MoveGroupMaster::Link6PoseCandidateSet set(const std::string& frame, std::size_t n = 2)
  {
    MoveGroupMaster::Link6PoseCandidateSet s;
    s.header.frame_id = frame;
    s.header.stamp.sec = 7;
    for (std::size_t i = 0; i < n; ++i)
    {
      MoveGroupMaster::Link6PoseCandidate c;
      c.pose.position.z = 0.1 * (i + 1);
      c.pose.orientation.w = 1;
      c.roll = 0.1;
      c.pitch = 0.2;
      c.yaw = 0.3;
      c.score = 9;
      s.candidates.push_back(c);
    }
    return s;
  }

  bool convert(const MoveGroupMaster::Link6PoseCandidateSet& s, const tf2_ros::Buffer* buffer)
  {
    return z::candidateSetToPrepareResult(buffer, "base_link", rclcpp::get_logger("test"), s, result_, error_);
  }

  std::unique_ptr<tf2_ros::Buffer> buffer_;
  z::LinkPosePrepareResult result_;
  std::string error_;
};

TEST_F(Link6CandidateSets, SameFrameNeedsNoTransform)
{
  auto s = set("base_link");
  s.candidates[1].source = "arc";
  s.contact_point = stamped("", 1, 2, 3);
  ASSERT_TRUE(convert(s, nullptr)) << error_;
  EXPECT_EQ(error_, "candidate set accepted");
  EXPECT_EQ(result_.message, "candidate set accepted");
  EXPECT_EQ(result_.mode, "external_candidates");
  EXPECT_EQ(result_.candidates[0].source, "external");
  EXPECT_EQ(result_.candidates[1].source, "arc");
  EXPECT_EQ(result_.candidate_flags, std::vector<bool>(2, true));
  // A contact point without a frame takes the set's header and keeps its numbers.
  EXPECT_EQ(result_.target_point.header.frame_id, "base_link");
  EXPECT_EQ(result_.target_point.header.stamp.sec, 7);
  EXPECT_EQ(result_.target_point.point.y, 2.0);
  EXPECT_EQ(result_.candidates[1].pose, s.candidates[1].pose);
  EXPECT_EQ(result_.candidates[1].yaw, 0.3);
}

TEST_F(Link6CandidateSets, OtherFramesGoThroughTheLatestTransform)
{
  auto s = set("camera");
  s.mode = "arc_only";
  s.contact_point = stamped("camera", 0, 0, 1);
  ASSERT_TRUE(convert(s, buffer_.get())) << error_;
  EXPECT_EQ(result_.mode, "arc_only");
  // camera (0,0,1) is base (1+1, 0, 0.5), stamped with the transform.
  EXPECT_NEAR(result_.target_point.point.x, 2.0, 1e-12);
  EXPECT_NEAR(result_.target_point.point.z, 0.5, 1e-12);
  EXPECT_EQ(result_.target_point.header.frame_id, "base_link");
  EXPECT_EQ(result_.target_point.header.stamp.sec, 42);
  EXPECT_NEAR(result_.candidates[0].pose.position.x, 1.1, 1e-12);
  EXPECT_NEAR(zAxis(result_.candidates[0].pose.orientation).x(), 1.0, 1e-12);
  // Angles travel unchanged.
  EXPECT_EQ(result_.candidates[0].pitch, 0.2);

  // A contact point without a frame keeps the set's (non-planning) frame, untransformed.
  s.contact_point.header.frame_id = "";
  ASSERT_TRUE(convert(s, buffer_.get()));
  EXPECT_EQ(result_.target_point.header.frame_id, "camera");
  EXPECT_EQ(result_.target_point.point.z, 1.0);

  // And back: a prepared result as a message, target link from the configuration.
  result_.target_point = stamped("base_link", 1, 1, 1);
  const auto back = z::prepareResultToCandidateSet(result_, "");
  EXPECT_EQ(back.target_link, "link6");
  EXPECT_EQ(back.header.frame_id, "base_link");
  EXPECT_EQ(back.mode, "arc_only");
  ASSERT_EQ(back.candidates.size(), 2u);
  EXPECT_EQ(back.candidates[0].score, 0.0);
  EXPECT_EQ(back.candidates[0].pose, result_.candidates[0].pose);
  EXPECT_EQ(z::prepareResultToCandidateSet(result_, "tool_flange").target_link, "tool_flange");
}

TEST_F(Link6CandidateSets, RejectedSets)
{
  auto s = set("");
  EXPECT_FALSE(convert(s, buffer_.get()));
  EXPECT_EQ(error_, "candidate_set.header.frame_id is empty");
  s = set("base_link", 0);
  EXPECT_FALSE(convert(s, buffer_.get()));
  EXPECT_EQ(error_, "candidate_set.candidates is empty");
  s = set("nowhere");
  EXPECT_FALSE(convert(s, buffer_.get()));
  EXPECT_EQ(error_.rfind("candidate pose frame transform failed: ", 0), 0u) << error_;
  EXPECT_FALSE(convert(s, nullptr));
  EXPECT_EQ(error_, "tf buffer is not initialized");
  s = set("base_link");
  s.contact_point = stamped("nowhere", 0, 0, 0);
  EXPECT_FALSE(convert(s, buffer_.get()));
  EXPECT_EQ(error_.rfind("failed to transform target point from nowhere to base_link: ", 0), 0u) << error_;
  s.contact_point = stamped("camera", 0, 0, 0);
  EXPECT_FALSE(convert(s, nullptr));
  EXPECT_EQ(error_, "tf buffer is not initialized");

  PointStamped out;
  EXPECT_FALSE(z::transformPointToFrame(buffer_.get(), "base_link", rclcpp::get_logger("t"), stamped("", 0, 0, 0),
                                        out, error_));
  EXPECT_EQ(error_, "target_point.header.frame_id is empty");
  // Already in the reference frame: copied with its own stamp.
  auto in = stamped("base_link", 1, 2, 3);
  in.header.stamp.sec = 5;
  EXPECT_TRUE(z::transformPointToFrame(nullptr, "base_link", rclcpp::get_logger("t"), in, out, error_));
  EXPECT_EQ(out, in);
}

TEST(Link6CandidateIndex, FindSelectedCandidateIndex)
{
  Candidates c(3);
  for (std::size_t i = 0; i < c.size(); ++i)
  {
    c[i].pose.position.x = static_cast<double>(i);
    c[i].pose.orientation = MoveGroupUtillizer::Converter::convertToQuaternionFromRPY(0, 0.3 * i, 0);
  }
  geometry_msgs::msg::Pose p = c[1].pose;
  EXPECT_EQ(z::findSelectedCandidateIndex(c, p), 1u);
  // q and -q are the same rotation.
  p.orientation.x = -p.orientation.x;
  p.orientation.y = -p.orientation.y;
  p.orientation.z = -p.orientation.z;
  p.orientation.w = -p.orientation.w;
  EXPECT_EQ(z::findSelectedCandidateIndex(c, p), 1u);
  p.position.x += 9e-7;
  EXPECT_EQ(z::findSelectedCandidateIndex(c, p), 1u);
  p.position.x += 1.1e-6;  // 2e-6 away
  EXPECT_EQ(z::findSelectedCandidateIndex(c, p), 3u);
  p = c[2].pose;
  p.position.z = kNaN;
  EXPECT_EQ(z::findSelectedCandidateIndex(c, p), 3u);
  EXPECT_EQ(z::findSelectedCandidateIndex({}, p), 0u);
  // The first of two equal poses.
  c.push_back(c[0]);
  EXPECT_EQ(z::findSelectedCandidateIndex(c, c[0].pose), 0u);
}

// ---------------------------------------------------------------------------
// Goal-state checks on the test arm

namespace
{
std::string readText(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

moveit::core::RobotModelPtr loadArm(const std::string& joint_limits_yaml)
{
  const std::string dir = ZEK_ARM_DESCRIPTION_DIR;
  return moveit::core::loadRobotModel(readText(dir + "/urdf/zek_arm.urdf"), readText(dir + "/config/zek_arm.srdf"),
                                      joint_limits_yaml, readText(dir + "/config/kinematics.yaml"));
}

std::string armJointLimits()
{
  return readText(std::string(ZEK_ARM_DESCRIPTION_DIR) + "/config/joint_limits.yaml");
}
}  // namespace

class Link6GoalStates : public ::testing::Test
{
protected:
  void SetUp() override
  {
    model_ = loadArm(armJointLimits());
    group_ = model_->getJointModelGroup("xm_group");
    ASSERT_NE(group_, nullptr);
    scene_ = std::make_shared<planning_scene::PlanningScene>(model_);
    scene_->getCurrentStateNonConst().setToDefaultValues(group_, "ready");
    scene_->getCurrentStateNonConst().update();
    // Poses of link6 at two arm configurations that are free of self-collision.
    std::vector<std::vector<double>> free;
    for (const auto& q : std::vector<std::vector<double>>{{0.0, 0.35, 1.2, 0.0, 1.5916, 0.0},
                                                           {0.0, 0.3, 1.0, 0.0, 0.6, 0.0},
                                                           {0.9, 0.2, 1.0, 0.0, 0.6, 0.0},
                                                           {0.3, 0.2, 0.9, 0.2, 0.7, 0.1},
                                                           {-0.8, 0.1, 1.3, 0.0, 0.4, 0.0}})
    {
      if (selfCollisionFree(q))
        free.push_back(q);
    }
    ASSERT_GE(free.size(), 2u);
    reachable_ = link6At(free[0]);
    boxed_ = link6At(free.back());
    // A small box where link6 must be for the second pose.
    auto box = std::make_shared<shapes::Box>(0.06, 0.06, 0.06);
    Eigen::Isometry3d at = Eigen::Isometry3d::Identity();
    at.translation() = Eigen::Vector3d(boxed_.position.x, boxed_.position.y, boxed_.position.z);
    scene_->getWorldNonConst()->addToObject("box", at, box, Eigen::Isometry3d::Identity());
  }

  bool selfCollisionFree(const std::vector<double>& joints)
  {
    moveit::core::RobotState state(model_);
    state.setToDefaultValues();
    state.setJointGroupPositions(group_, joints);
    state.update();
    collision_detection::CollisionRequest request;
    collision_detection::CollisionResult result;
    scene_->checkCollision(request, result, state);
    return !result.collision;
  }

  geometry_msgs::msg::Pose link6At(const std::vector<double>& joints)
  {
    moveit::core::RobotState state(model_);
    state.setToDefaultValues();
    state.setJointGroupPositions(group_, joints);
    state.update();
    const Eigen::Isometry3d& t = state.getGlobalLinkTransform("link6");
    geometry_msgs::msg::Pose p;
    p.position.x = t.translation().x();
    p.position.y = t.translation().y();
    p.position.z = t.translation().z();
    const Eigen::Quaterniond q(t.linear());
    p.orientation.x = q.x();
    p.orientation.y = q.y();
    p.orientation.z = q.z();
    p.orientation.w = q.w();
    return p;
  }

  /// IK's budget is a count of attempts, not a time: each attempt's descent
  /// from its seed (the scene's state, then a random one) runs to its end
  /// whatever the clock says, and the shortest time-out a request may give
  /// leaves next to no restarts within an attempt. So a slow machine tries
  /// as often as a fast one. One descent from a random seed finds the
  /// reachable pose here about one time in eight; the most attempts a
  /// request may ask for miss it about once in a million.
  static constexpr int kIkAttempts = z::kMaxCandidateCheckIkAttempts;
  static constexpr double kIkTimeoutSec = 0.0001;

  z::CandidateCheckSettings settings(bool ik, bool collision, int max_contacts = 4)
  {
    z::CandidateCheckSettings s;
    s.check_ik = ik || collision;
    s.check_collision = collision;
    s.attempts = kIkAttempts;
    s.timeout_sec = kIkTimeoutSec;
    s.max_contacts = max_contacts;
    s.target_link = "link6";
    return s;
  }

  moveit::core::RobotModelPtr model_;
  const moveit::core::JointModelGroup* group_ = nullptr;
  std::shared_ptr<planning_scene::PlanningScene> scene_;
  geometry_msgs::msg::Pose reachable_;
  geometry_msgs::msg::Pose boxed_;
};

TEST_F(Link6GoalStates, OutcomeTable)
{
  geometry_msgs::msg::Pose far = reachable_;
  far.position.x = 5.0;
  geometry_msgs::msg::Pose nan_pose = reachable_;
  nan_pose.position.y = kNaN;

  struct Case
  {
    std::string name;
    geometry_msgs::msg::Pose pose;
    z::CandidateCheckSettings settings;
    bool ik_valid, collision_free, valid;
    std::string reason;
  };
  const std::vector<Case> cases{
    {"checks off", far, settings(false, false), true, true, true, ""},
    {"reachable, IK only", reachable_, settings(true, false), true, true, true, ""},
    {"reachable and free", reachable_, settings(true, true), true, true, true, ""},
    {"unreachable, IK only", far, settings(true, false), false, true, false, "no_ik_solution"},
    {"unreachable, collision on", far, settings(true, true), false, false, false, "no_ik_solution"},
    {"not finite", nan_pose, settings(true, true), false, false, false, "no_ik_solution"},
    {"in the box", boxed_, settings(true, true), true, false, false, "goal_state_collision"},
    {"in the box, IK only", boxed_, settings(true, false), true, true, true, ""},
  };
  for (const auto& c : cases)
  {
    const auto o = z::checkCandidateGoalState(*scene_, group_, c.pose, c.settings);
    EXPECT_EQ(o.ik_valid, c.ik_valid) << c.name;
    EXPECT_EQ(o.collision_free, c.collision_free) << c.name;
    EXPECT_EQ(o.valid, c.valid) << c.name;
    EXPECT_EQ(o.reject_reason, c.reason) << c.name << " " << o.contact_pair;
  }

  // The contact pair names the box and the arm's body; without contacts
  // requested there is no pair to name.
  auto o = z::checkCandidateGoalState(*scene_, group_, boxed_, settings(true, true, 4));
  EXPECT_NE(o.contact_pair.find("box"), std::string::npos) << o.contact_pair;
  EXPECT_NE(o.contact_pair.find(':'), std::string::npos) << o.contact_pair;
  o = z::checkCandidateGoalState(*scene_, group_, boxed_, settings(true, true, 0));
  EXPECT_EQ(o.reject_reason, "goal_state_collision");
  EXPECT_TRUE(o.contact_pair.empty());
}

TEST_F(Link6GoalStates, JointBoundsRejectASolution)
{
  // The same arm with its base joint held near zero: a pose that needs the
  // base turned has no solution within bounds.
  std::string limits = armJointLimits();
  const std::string key = "  xm_joint1:\n";
  limits.replace(limits.find(key), key.size(),
                 key + "    has_position_limits: true\n    min_position: -0.2\n    max_position: 0.2\n");
  auto narrow = loadArm(limits);
  planning_scene::PlanningScene scene(narrow);
  scene.getCurrentStateNonConst().setToDefaultValues(narrow->getJointModelGroup("xm_group"), "ready");
  const auto turned = link6At({1.2, 0.35, 1.2, 0.0, 1.5916, 0.0});
  const auto o = z::checkCandidateGoalState(scene, narrow->getJointModelGroup("xm_group"), turned, settings(true, true));
  EXPECT_FALSE(o.valid);
  EXPECT_EQ(o.reject_reason, "no_ik_solution");
  EXPECT_TRUE(z::checkCandidateGoalState(scene, narrow->getJointModelGroup("xm_group"), reachable_, settings(true, true))
                .valid);
}

TEST_F(Link6GoalStates, ReportAndValidatedSet)
{
  MoveGroupMaster::Link6PoseCandidateSet set;
  set.header.frame_id = "base_link";
  set.mode = "arc_only";
  set.contact_point = stamped("", 1, 2, 3);
  for (const auto& pose : {reachable_, boxed_, reachable_})
  {
    MoveGroupMaster::Link6PoseCandidate c;
    c.pose = pose;
    c.score = 2.5;
    c.source = set.candidates.empty() ? "" : std::string("arc\xFF");
    set.candidates.push_back(c);
  }
  z::LinkPosePrepareResult converted;
  std::string error;
  ASSERT_TRUE(z::candidateSetToPrepareResult(nullptr, "base_link", rclcpp::get_logger("t"), set, converted, error));

  MoveGroupMaster::ValidateLink6PoseCandidates::Response response;
  z::checkCandidateGoalStates(*scene_, group_, set, converted, settings(true, true), response);
  EXPECT_TRUE(response.success);
  EXPECT_EQ(response.message, "valid candidate goal states found");
  EXPECT_EQ(response.valid_count, 2);
  EXPECT_EQ(response.valid_indices, (std::vector<std::int32_t>{0, 2}));
  const auto& v = response.validated_candidate_set;
  EXPECT_EQ(v.mode, "arc_only_validated");
  EXPECT_EQ(v.contact_point, set.contact_point);
  EXPECT_EQ(v.target_link, "");
  ASSERT_EQ(v.candidates.size(), 2u);
  EXPECT_EQ(v.candidates[1], set.candidates[2]);  // untransformed, score kept

  // Compact, keys sorted, invalid UTF-8 replaced rather than thrown.
  const auto debug = nlohmann::json::parse(response.debug_json);
  EXPECT_EQ(response.debug_json.find('\n'), std::string::npos);
  EXPECT_EQ(debug["check_collision"], true);
  EXPECT_EQ(debug["check_ik"], true);
  EXPECT_EQ(debug["ik_attempts"], kIkAttempts);
  EXPECT_EQ(debug["ik_timeout_sec"], kIkTimeoutSec);
  EXPECT_EQ(debug["target_link"], "link6");
  ASSERT_EQ(debug["results"].size(), 3u);
  const auto& r1 = debug["results"][1];
  std::vector<std::string> keys;
  for (auto it = r1.begin(); it != r1.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"collision_free", "contact_pair", "ik_valid", "index", "pitch",
                                            "reject_reason", "roll", "source", "valid", "yaw"}));
  EXPECT_EQ(r1["index"], 1u);
  EXPECT_EQ(r1["reject_reason"], "goal_state_collision");
  EXPECT_EQ(r1["source"], "arc\xEF\xBF\xBD");
  EXPECT_EQ(debug["results"][0]["source"], "external");

  // No valid candidate; an empty mode.
  set.mode = "";
  set.candidates = {set.candidates[1]};
  ASSERT_TRUE(z::candidateSetToPrepareResult(nullptr, "base_link", rclcpp::get_logger("t"), set, converted, error));
  z::checkCandidateGoalStates(*scene_, group_, set, converted, settings(true, true), response);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.message, "no valid candidate goal states");
  EXPECT_EQ(response.validated_candidate_set.mode, "validated_external_candidates");
  EXPECT_TRUE(response.validated_candidate_set.candidates.empty());
}

TEST(Link6GoalStateSettings, RequestOverPlannerDefaults)
{
  auto options = defaults();
  options.planner.goal_precheck_ik_attempts = 3;
  options.planner.goal_precheck_ik_timeout_sec = 0.02;
  options.planner.goal_precheck_max_contacts = 0;
  MoveGroupMaster::ValidateLink6PoseCandidates::Request r;
  r.check_collision = true;
  r.ik_attempts = -5;
  r.ik_timeout_sec = kInf;  // would never end for an unreachable pose
  auto s = z::resolveCandidateCheckSettings(r, options);
  EXPECT_TRUE(s.check_ik);
  EXPECT_EQ(s.attempts, 3);
  EXPECT_EQ(s.timeout_sec, 0.02);
  EXPECT_EQ(s.max_contacts, 0);
  EXPECT_EQ(s.target_link, "link6");
  r.ik_attempts = 1;
  r.ik_timeout_sec = 1e-5;
  r.max_contacts = 7;
  r.candidate_set.target_link = "tool_flange";
  s = z::resolveCandidateCheckSettings(r, options);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(s.timeout_sec, 0.0001);
  EXPECT_EQ(s.max_contacts, 7);
  EXPECT_EQ(s.target_link, "tool_flange");
  options.planner.goal_precheck_ik_attempts = 0;
  r.ik_attempts = 0;
  r.ik_timeout_sec = kNaN;
  options.constraints.end_effector_link = "";
  r.candidate_set.target_link = "";
  s = z::resolveCandidateCheckSettings(r, options);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(s.timeout_sec, 0.02);
  EXPECT_TRUE(s.target_link.empty());
  r.check_collision = false;
  EXPECT_FALSE(z::resolveCandidateCheckSettings(r, options).check_ik);
}

// The preparation generates through the family set it is given (the node
// hands in its own members): each mode calls its family with the settings
// the family is specified to receive, the arc once per yaw branch.
TEST(Link6Policy, EachModeGeneratesThroughItsFamily)
{
  struct Call
  {
    std::string family;
    std::vector<double> numbers;
  };
  std::vector<Call> calls;
  z::CandidateFamilies families;
  families.arc_top_line_for_yaw = [&](Candidates& c, std::vector<bool>& f, const Point& t, double max_pitch,
                                      int pitch_count, double yaw, double radius, bool reverse) {
    calls.push_back({"arc", {t.x, max_pitch, static_cast<double>(pitch_count), yaw, radius, reverse ? 1.0 : 0.0}});
    c.emplace_back();
    f.push_back(true);
  };
  families.base_side_cap = [&](Candidates& c, std::vector<bool>& f, const Point& t, double radius, double cap,
                               int azimuths, int rings, bool reverse) {
    calls.push_back({"cap", {t.x, radius, cap, static_cast<double>(azimuths), static_cast<double>(rings),
                             reverse ? 1.0 : 0.0}});
    c.emplace_back();
    f.push_back(true);
  };
  families.base_azimuth_adaptive_pitch = [&](Candidates& c, std::vector<bool>& f, const Point& t,
                                             const z::CandidatePlanningDefaults& s) {
    calls.push_back({"adaptive", {t.x, s.adaptive_pitch_yaw_span_rad, s.arc_radius}});
    c.emplace_back();
    f.push_back(true);
  };
  families.anchor_axis = [&](Candidates& c, std::vector<bool>& f, const Point& t,
                             const z::CandidatePlanningDefaults& s) {
    calls.push_back({"anchor", {t.x, s.anchor_switch_distance_m, s.arc_radius}});
    c.emplace_back();
    f.push_back(true);
  };

  auto s = defaults();
  s.yaw_branch_count = 3;
  s.pitch_sample_count = 5;
  s.include_reverse_yaw = true;
  const PointStamped target = stamped("base_link", 0.6, 0.1, 0.3);
  const auto run = [&](const std::string& mode) {
    calls.clear();
    z::LinkPosePrepareResult result;
    std::string error;
    EXPECT_TRUE(z::prepareLinkTargetPoses(identity, families, target, policy({{"mode", mode}}), s, result, error))
        << mode << ": " << error;
    EXPECT_EQ(result.candidates.size(), calls.size()) << mode;
    return calls;
  };

  const auto arc = run("arc_only");
  ASSERT_EQ(arc.size(), 3u);
  for (size_t k = 0; k < arc.size(); ++k)
  {
    EXPECT_EQ(arc[k].family, "arc");
    EXPECT_EQ(arc[k].numbers,
              (std::vector<double>{0.6, s.max_pitch_angle_rad, 5.0, k * 3.141592653589793 / 3, 0.69, 1.0}));
  }
  const auto cap = run("base_side_cap");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0].numbers, (std::vector<double>{0.6, 0.69, s.base_side_cap_angle_rad, 3.0, 5.0, 1.0}));
  const auto adaptive = run("base_azimuth_adaptive_pitch");
  ASSERT_EQ(adaptive.size(), 1u);
  EXPECT_EQ(adaptive[0].family, "adaptive");
  for (const char* mode : {"anchor_axis", "workspace_anchor_axis"})
  {
    const auto anchor = run(mode);
    ASSERT_EQ(anchor.size(), 1u) << mode;
    EXPECT_EQ(anchor[0].numbers, (std::vector<double>{0.6, 0.8, 0.69}));
  }
}
