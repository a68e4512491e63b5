// Test support for the retimings: the test arm, random trajectories and an
// independent checker that rebuilds the splines from what the timing wrote
// (its own Hermite bases, not the library's polynomials) and samples them
// densely against the limits.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <moveit/robot_model/robot_model.h>
#include <moveit/robot_state/robot_state.h>
#include <moveit/utils/robot_model_setup.h>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "joint_motion.hpp"

namespace timing_test
{
inline std::string armFile(const std::string& relative)
{
  return std::string(ZEK_ARM_DESCRIPTION_DIR) + "/" + relative;
}

inline moveit::core::RobotModelPtr loadArm(bool with_acceleration_limits = true)
{
  return moveit::core::loadRobotModelFromFiles(armFile("urdf/zek_arm.urdf"), armFile("config/zek_arm.srdf"),
                                               with_acceleration_limits ? armFile("config/joint_limits.yaml") : "");
}

// A chain with rotated joint origins, a slanted axis, an offset tip on a
// fixed joint and a chain joint outside the group (j3: it keeps its default).
inline moveit::core::RobotModelPtr loadSlantedChain()
{
  const std::string urdf = R"(<robot name="slanted">
  <link name="base"/><link name="a"/><link name="b"/><link name="c"/><link name="tip"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="a"/>
    <origin xyz="0.1 0 0.2" rpy="0.3 -0.2 0.1"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="j2" type="revolute"><parent link="a"/><child link="b"/>
    <origin xyz="0 0.05 0.3" rpy="1.5707963267948966 0 0"/><axis xyz="0 1 1"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
  <joint name="j3" type="revolute"><parent link="b"/><child link="c"/>
    <origin xyz="0 0 0"/><axis xyz="1 0 0"/>
    <limit lower="0.4" upper="3" effort="1" velocity="1"/></joint>
  <joint name="jt" type="fixed"><parent link="c"/><child link="tip"/>
    <origin xyz="0.02 0 0.1" rpy="0 0.5 0"/></joint>
</robot>)";
  const std::string srdf = R"(<robot name="slanted"><group name="g"><joint name="j1"/><joint name="j2"/></group></robot>)";
  return moveit::core::loadRobotModel(urdf, srdf);
}

// The arm's limits as its data sheet gives them (rad/s, rad/s^2).
inline const std::vector<double>& armVelocityLimits()
{
  static const std::vector<double> v{3.67, 3.32, 3.67, 6.98, 6.98, 10.47};
  return v;
}
inline const std::vector<double>& armAccelerationLimits()
{
  static const std::vector<double> a{8.0, 7.0, 9.0, 18.0, 18.0, 25.0};
  return a;
}
inline const std::vector<std::string>& armJoints()
{
  static const std::vector<std::string> j{"xm_joint1", "xm_joint2", "xm_joint3", "xm_joint4", "xm_joint5", "xm_joint6"};
  return j;
}

inline trajectory_msgs::msg::JointTrajectory makeTrajectory(const std::vector<std::string>& joints,
                                                            const std::vector<std::vector<double>>& positions)
{
  trajectory_msgs::msg::JointTrajectory t;
  t.joint_names = joints;
  for (const auto& p : positions)
  {
    trajectory_msgs::msg::JointTrajectoryPoint point;
    point.positions = p;
    t.points.push_back(point);
  }
  return t;
}

// A random walk inside conservative position bounds of the arm.
inline trajectory_msgs::msg::JointTrajectory randomArmTrajectory(std::mt19937& rng, std::size_t points,
                                                                 double max_step)
{
  static const std::vector<double> lo{-2.5, -1.5, -1.8, -2.5, -1.8, -3.0};
  static const std::vector<double> hi{2.5, 1.5, 2.2, 2.5, 1.8, 3.0};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<std::vector<double>> positions;
  std::vector<double> q(6);
  for (std::size_t j = 0; j < 6; ++j)
    q[j] = 0.5 * (lo[j] + hi[j]) + 0.5 * unit(rng) * (hi[j] - lo[j]) * 0.5;
  for (std::size_t k = 0; k < points; ++k)
  {
    positions.push_back(q);
    for (std::size_t j = 0; j < 6; ++j)
      q[j] = std::min(hi[j], std::max(lo[j], q[j] + unit(rng) * max_step));
  }
  return makeTrajectory(armJoints(), positions);
}

using joint_motion::seconds;

struct CheckLimits
{
  std::vector<double> velocity;      // already scaled
  std::vector<double> acceleration;  // already scaled
  double ratio_bound = 1.0;          // allowed ratio, e.g. 1 + tolerance
  double link_linear = 0.0;          // m/s, 0 = off
  double link_angular = 0.0;         // rad/s, 0 = off
  double link_ratio_bound = 1.0;
  // The timings measure link speeds as chords between samples_per_segment
  // sub-steps; the checker measures those chords independently (bound
  // link_ratio_bound) and, densely, the nearly instantaneous speed, which may
  // exceed them by the sampling gap (bound link_ratio_bound + link_dense_slack).
  int link_substeps = 21;
  double link_dense_slack = 0.03;
  std::string link = "link6";
};

struct CheckReport
{
  double joint_velocity = 0.0;
  double joint_acceleration = 0.0;
  double link_linear = 0.0;
  double link_angular = 0.0;
  double link_linear_dense = 0.0;
  double link_angular_dense = 0.0;
};

// Position/derivative values of the segment polynomial at local time t.
struct SegmentSampler
{
  Eigen::VectorXd coefficients;  // c0..c(deg)
  double position(double t) const
  {
    double r = 0.0;
    for (int i = static_cast<int>(coefficients.size()) - 1; i >= 0; --i)
      r = r * t + coefficients[i];
    return r;
  }
  double derivative(double t, int order) const
  {
    double r = 0.0;
    for (int i = static_cast<int>(coefficients.size()) - 1; i >= order; --i)
    {
      double f = 1.0;
      for (int k = 0; k < order; ++k)
        f *= (i - k);
      r += f * coefficients[i] * std::pow(t, i - order);
    }
    return r;
  }
};

// Hermite interpolation by solving the boundary conditions directly.
inline SegmentSampler hermite(const std::vector<double>& start, const std::vector<double>& end, double T)
{
  const int conditions = static_cast<int>(start.size());  // 2: cubic, 3: quintic
  const int degree = 2 * conditions - 1;
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(degree + 1, degree + 1);
  Eigen::VectorXd b(degree + 1);
  for (int order = 0; order < conditions; ++order)
  {
    for (int i = order; i <= degree; ++i)
    {
      double f = 1.0;
      for (int k = 0; k < order; ++k)
        f *= (i - k);
      A(order, i) = (i == order) ? f : 0.0;
      A(conditions + order, i) = f * std::pow(T, i - order);
    }
    b[order] = start[order];
    b[conditions + order] = end[order];
  }
  return SegmentSampler{A.fullPivLu().solve(b)};
}

// The motion a controller plays between two points: a quintic through
// positions, velocities and accelerations where both points give
// accelerations, else a cubic through positions and velocities.
inline SegmentSampler played(const trajectory_msgs::msg::JointTrajectoryPoint& a,
                             const trajectory_msgs::msg::JointTrajectoryPoint& b, std::size_t j, double T)
{
  const auto at = [](const std::vector<double>& values, std::size_t i) { return i < values.size() ? values[i] : 0.0; };
  std::vector<double> s{a.positions[j], at(a.velocities, j)}, e{b.positions[j], at(b.velocities, j)};
  if (j < a.accelerations.size() && j < b.accelerations.size())
  {
    s.push_back(a.accelerations[j]);
    e.push_back(b.accelerations[j]);
  }
  return hermite(s, e, T);
}

struct PlayedRatios
{
  double velocity = 0.0;
  double acceleration = 0.0;
  std::size_t worst_interval = 0;  // where the larger of the two peaks starts
  std::size_t worst_joint = 0;
  double worst() const { return std::max(velocity, acceleration); }
};

// The largest ratios of joint speed and acceleration to the given limits
// (already scaled) over the played motion of the intervals in [begin, end),
// sampled densely. An interval that lasts no time is infinitely fast.
inline PlayedRatios playedRatios(const trajectory_msgs::msg::JointTrajectory& t, std::size_t begin, std::size_t end,
                                 const std::vector<double>& velocity, const std::vector<double>& acceleration,
                                 int samples = 400)
{
  PlayedRatios r;
  for (std::size_t k = begin; k + 1 < end && k + 1 < t.points.size(); ++k)
  {
    const auto& a = t.points[k];
    const auto& b = t.points[k + 1];
    const double T = seconds(b.time_from_start) - seconds(a.time_from_start);
    for (std::size_t j = 0; j < velocity.size() && j < a.positions.size(); ++j)
    {
      double v = 0.0, acc = 0.0;
      if (!(T > 0.0))
      {
        v = acc = std::numeric_limits<double>::infinity();
      }
      else
      {
        const auto poly = played(a, b, j, T);
        for (int i = 0; i <= samples; ++i)
        {
          const double x = T * i / samples;
          v = std::max(v, std::fabs(poly.derivative(x, 1)) / velocity[j]);
          acc = std::max(acc, std::fabs(poly.derivative(x, 2)) / acceleration[j]);
        }
      }
      if (std::max(v, acc) > r.worst())
      {
        r.worst_interval = k;
        r.worst_joint = j;
      }
      r.velocity = std::max(r.velocity, v);
      r.acceleration = std::max(r.acceleration, acc);
    }
  }
  return r;
}

// How far the played motion of [begin, end) leaves the path that was
// checked. `joint`: the largest distance (rad) of a joint outside the span of
// its two end positions in an interval. `bound_excess`: the largest distance
// (rad) outside the model's position bounds (needs the model). `link_mm`:
// the largest distance (mm) of the link from the straight line between its
// positions at an interval's two points, beyond what the joint-space straight
// interpolation of that interval gives itself (needs the model; 0 on a
// Cartesian path). An interval that lasts no time is skipped here
// (playedRatios calls it infinitely fast). `off_segment`: the largest
// joint-space distance (rad) of the played motion from the straight segment
// between an interval's two points; 0 where every joint moves in step.
// What a consistent spline through the points may add where a joint turns
// (rad), and link6's allowance beyond the joint-space chord (mm).
constexpr double kPathSlack = 0.005;
constexpr double kLinkSlackMm = 1.0;

struct PlayedPath
{
  double joint = 0.0;
  double bound_excess = 0.0;
  double link_mm = 0.0;
  double off_segment = 0.0;
  std::size_t worst_interval = 0;  // of the joint deviation
  std::size_t worst_joint = 0;
  std::size_t worst_link_interval = 0;
};

inline PlayedPath playedPath(const trajectory_msgs::msg::JointTrajectory& t, std::size_t begin, std::size_t end,
                             const moveit::core::RobotModelConstPtr& model = nullptr,
                             const std::string& link = "link6", int samples = 200, int link_samples = 40)
{
  PlayedPath r;
  std::unique_ptr<moveit::core::RobotState> state;
  std::vector<double> lower, upper;
  if (model)
  {
    state = std::make_unique<moveit::core::RobotState>(model);
    state->setToDefaultValues();
    for (const auto& name : t.joint_names)
    {
      const auto& bounds = model->getVariableBounds(name);
      lower.push_back(bounds.position_bounded_ ? bounds.min_position_ : -std::numeric_limits<double>::infinity());
      upper.push_back(bounds.position_bounded_ ? bounds.max_position_ : std::numeric_limits<double>::infinity());
    }
  }
  const auto linkAt = [&](const std::vector<double>& q) -> Eigen::Vector3d {
    state->setVariablePositions(t.joint_names, q);
    state->updateLinkTransforms();
    return state->getGlobalLinkTransform(link).translation();
  };
  const auto offLine = [](const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d ab = b - a;
    const double length2 = ab.squaredNorm();
    const double s = length2 > 0.0 ? std::clamp((p - a).dot(ab) / length2, 0.0, 1.0) : 0.0;
    return (p - (a + s * ab)).norm();
  };
  for (std::size_t k = begin; k + 1 < end && k + 1 < t.points.size(); ++k)
  {
    const auto& a = t.points[k];
    const auto& b = t.points[k + 1];
    const double T = seconds(b.time_from_start) - seconds(a.time_from_start);
    const std::size_t J = std::min({t.joint_names.size(), a.positions.size(), b.positions.size()});
    if (!(T > 0.0) || J == 0)
      continue;
    std::vector<SegmentSampler> polys;
    for (std::size_t j = 0; j < J; ++j)
    {
      polys.push_back(played(a, b, j, T));
      const double lo = std::min(a.positions[j], b.positions[j]);
      const double hi = std::max(a.positions[j], b.positions[j]);
      for (int i = 0; i <= samples; ++i)
      {
        const double q = polys[j].position(T * i / samples);
        const double off = std::max({0.0, lo - q, q - hi});
        if (off > r.joint)
        {
          r.joint = off;
          r.worst_interval = k;
          r.worst_joint = j;
        }
        if (j < lower.size())
          r.bound_excess = std::max({r.bound_excess, lower[j] - q, q - upper[j]});
      }
    }
    double step2 = 0.0;
    for (std::size_t j = 0; j < J; ++j)
      step2 += (b.positions[j] - a.positions[j]) * (b.positions[j] - a.positions[j]);
    for (int i = 1; i < samples; ++i)
    {
      std::vector<double> d(J);
      double along = 0.0;
      for (std::size_t j = 0; j < J; ++j)
      {
        d[j] = polys[j].position(T * i / samples) - a.positions[j];
        along += d[j] * (b.positions[j] - a.positions[j]);
      }
      const double s = step2 > 0.0 ? std::clamp(along / step2, 0.0, 1.0) : 0.0;
      double off2 = 0.0;
      for (std::size_t j = 0; j < J; ++j)
        off2 += std::pow(d[j] - s * (b.positions[j] - a.positions[j]), 2);
      r.off_segment = std::max(r.off_segment, std::sqrt(off2));
    }
    if (!state || link.empty())
      continue;
    const Eigen::Vector3d from = linkAt(a.positions), to = linkAt(b.positions);
    double chord = 0.0, motion = 0.0;
    std::vector<double> q(J), straight(J);
    for (int i = 1; i < link_samples; ++i)
    {
      const double s = static_cast<double>(i) / link_samples;
      for (std::size_t j = 0; j < J; ++j)
      {
        q[j] = polys[j].position(T * s);
        straight[j] = a.positions[j] + s * (b.positions[j] - a.positions[j]);
      }
      motion = std::max(motion, offLine(linkAt(q), from, to));
      chord = std::max(chord, offLine(linkAt(straight), from, to));
    }
    if (1e3 * (motion - chord) > r.link_mm)
    {
      r.link_mm = 1e3 * (motion - chord);
      r.worst_link_interval = k;
    }
  }
  return r;
}

inline std::vector<double> scaledLimits(const std::vector<double>& limits, double factor)
{
  std::vector<double> out;
  for (const double l : limits)
    out.push_back(l * factor);
  return out;
}

inline bool atRest(const trajectory_msgs::msg::JointTrajectoryPoint& p)
{
  for (const double v : p.velocities)
    if (v != 0.0)
      return false;
  for (const double a : p.accelerations)
    if (a != 0.0)
      return false;
  return true;
}

// Checks everything a controller relies on: unchanged positions, strictly
// increasing times, filled velocities/accelerations (for the cubic: equal to
// the spline's own at both ends of every segment), and the limits along the
// spline between the points (cubic through p, v or quintic through p, v, a).
inline CheckReport checkRetimed(const trajectory_msgs::msg::JointTrajectory& before,
                                const trajectory_msgs::msg::JointTrajectory& after, std::size_t begin,
                                std::size_t end, bool quintic, const CheckLimits& limits,
                                const moveit::core::RobotModelConstPtr& model = nullptr,
                                const moveit::core::JointModelGroup* group = nullptr)
{
  CheckReport report;
  const std::size_t J = after.joint_names.size();
  bool shape_ok = before.points.size() == after.points.size();
  EXPECT_TRUE(shape_ok) << "point count changed";
  for (std::size_t k = 0; shape_ok && k < after.points.size(); ++k)
    EXPECT_EQ(before.points[k].positions, after.points[k].positions) << "point " << k;
  for (std::size_t k = begin; shape_ok && k < end; ++k)
  {
    const auto& p = after.points[k];
    if (p.velocities.size() != J || p.accelerations.size() != J || p.positions.size() != J)
    {
      ADD_FAILURE() << "point " << k << " is not filled for every joint";
      shape_ok = false;
      break;
    }
    for (std::size_t j = 0; j < J; ++j)
    {
      EXPECT_TRUE(std::isfinite(p.velocities[j])) << "point " << k;
      EXPECT_TRUE(std::isfinite(p.accelerations[j])) << "point " << k;
    }
    if (k > begin && !(seconds(p.time_from_start) > seconds(after.points[k - 1].time_from_start)))
    {
      ADD_FAILURE() << "time does not increase at point " << k;
      shape_ok = false;
    }
  }
  if (!shape_ok)
    return report;
  EXPECT_EQ(seconds(after.points[begin].time_from_start), 0.0);

  const bool link_on = model && (limits.link_linear > 0.0 || limits.link_angular > 0.0);
  std::unique_ptr<moveit::core::RobotState> state;
  if (link_on)
    state = std::make_unique<moveit::core::RobotState>(model);
  const int dense = 400;
  for (std::size_t k = begin; k + 1 < end; ++k)
  {
    const auto& a = after.points[k];
    const auto& b = after.points[k + 1];
    const double T = seconds(b.time_from_start) - seconds(a.time_from_start);
    std::vector<SegmentSampler> polys;
    for (std::size_t j = 0; j < J; ++j)
    {
      std::vector<double> s{a.positions[j], a.velocities[j]}, e{b.positions[j], b.velocities[j]};
      if (quintic)
      {
        s.push_back(a.accelerations[j]);
        e.push_back(b.accelerations[j]);
      }
      polys.push_back(hermite(s, e, T));
      if (!quintic)
      {
        // The written accelerations must be those of the cubic that was
        // checked: a controller that interpolates with them runs that motion.
        const double start = polys[j].derivative(0.0, 2), finish = polys[j].derivative(T, 2);
        EXPECT_NEAR(a.accelerations[j], start, 1e-4 * (1.0 + std::fabs(start))) << "point " << k << " joint " << j;
        EXPECT_NEAR(b.accelerations[j], finish, 1e-4 * (1.0 + std::fabs(finish)))
            << "point " << k + 1 << " joint " << j;
      }
      for (int i = 0; i <= dense; ++i)
      {
        const double t = T * i / dense;
        report.joint_velocity =
            std::max(report.joint_velocity, std::fabs(polys[j].derivative(t, 1)) / limits.velocity[j]);
        report.joint_acceleration =
            std::max(report.joint_acceleration, std::fabs(polys[j].derivative(t, 2)) / limits.acceleration[j]);
      }
    }
    if (link_on)
    {
      for (const int steps : {limits.link_substeps, 97})
      {
        double& linear = steps == 97 ? report.link_linear_dense : report.link_linear;
        double& angular = steps == 97 ? report.link_angular_dense : report.link_angular;
        Eigen::Isometry3d previous;
        for (int i = 0; i <= steps; ++i)
        {
          const double t = T * i / steps;
          std::vector<double> q(J);
          for (std::size_t j = 0; j < J; ++j)
            q[j] = polys[j].position(t);
          state->setJointGroupPositions(group, q);
          state->updateLinkTransforms();
          const Eigen::Isometry3d pose = state->getGlobalLinkTransform(limits.link);
          if (i > 0)
          {
            const double h = T / steps;
            if (limits.link_linear > 0.0)
            {
              linear = std::max(linear, (pose.translation() - previous.translation()).norm() / h / limits.link_linear);
            }
            if (limits.link_angular > 0.0)
            {
              angular = std::max(angular, Eigen::AngleAxisd(previous.linear().transpose() * pose.linear()).angle() /
                                              h / limits.link_angular);
            }
          }
          previous = pose;
        }
      }
    }
  }
  EXPECT_LE(report.joint_velocity, limits.ratio_bound);
  EXPECT_LE(report.joint_acceleration, limits.ratio_bound);
  if (limits.link_linear > 0.0)
  {
    EXPECT_LE(report.link_linear, limits.link_ratio_bound);
    EXPECT_LE(report.link_linear_dense, limits.link_ratio_bound + limits.link_dense_slack);
  }
  if (limits.link_angular > 0.0)
  {
    EXPECT_LE(report.link_angular, limits.link_ratio_bound);
    EXPECT_LE(report.link_angular_dense, limits.link_ratio_bound + limits.link_dense_slack);
  }
  return report;
}

}  // namespace timing_test
