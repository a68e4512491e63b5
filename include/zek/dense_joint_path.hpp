// The dense check of a joint path against a planning scene, shared by the
// planner's workers, the planning service's final check and the joint moves:
// one collision request, one state check of a sample, and the walk that
// samples every segment so that no joint moves more than a step between two
// checked states. The callers keep their own failure texts where those differ.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <moveit/collision_detection/collision_common.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_model/joint_model_group.h>
#include <moveit/robot_state/robot_state.h>

namespace zek
{
/// Only the group's links against the world and the rest of the robot, with
/// up to four contact pairs for the failure text.
inline collision_detection::CollisionRequest denseCheckCollisionRequest(const std::string& group_name)
{
  collision_detection::CollisionRequest request;
  request.group_name = group_name;
  request.contacts = true;
  request.max_contacts = 4;
  request.max_contacts_per_pair = 1;
  request.max_cost_sources = 1;
  request.distance = false;
  request.cost = false;
  request.verbose = false;
  return request;
}

/// "a↔b c↔d " for the contact pairs of a result, in the map's order.
inline std::string contactPairsText(const collision_detection::CollisionResult& result, const char* joiner = "↔")
{
  std::string text;
  for (const auto& entry : result.contacts)
    text += entry.first.first + joiner + entry.first.second + " ";
  return text;
}

/// One working state (a copy of the scene's current state) and one request
/// for a whole path: a sample is within the group's bounds, then free of
/// collisions. A state outside the bounds is not counted as a collision test.
class DenseStateCheck
{
public:
  enum class Verdict
  {
    free,
    out_of_bounds,
    collision
  };

  DenseStateCheck(const std::shared_ptr<planning_scene::PlanningScene>& scene,
                  const moveit::core::JointModelGroup* group, const std::string& group_name)
    : scene_(scene), group_(group), request_(denseCheckCollisionRequest(group_name)), state_(scene->getCurrentState())
  {
  }

  Verdict test(const std::vector<double>& positions, int& sampled_states)
  {
    state_.setJointGroupPositions(group_, positions);
    state_.update();
    if (!state_.satisfiesBounds(group_, 0.0))
      return Verdict::out_of_bounds;
    state_.updateCollisionBodyTransforms();
    last_ = collision_detection::CollisionResult();
    scene_->checkCollision(request_, last_, state_);
    ++sampled_states;
    return last_.collision ? Verdict::collision : Verdict::free;
  }

  /// The result of the last collision test.
  const collision_detection::CollisionResult& lastCollision() const { return last_; }

  /// The test with the texts of the planner and the planning service;
  /// `list_empty_contacts` writes " contacts: []" also for a collision that
  /// came without contact details.
  bool operator()(const std::vector<double>& positions, std::size_t segment, int& sampled_states, std::string& error,
                  bool list_empty_contacts)
  {
    switch (test(positions, sampled_states))
    {
      case Verdict::free:
        return true;
      case Verdict::out_of_bounds:
        error = "out of bounds at segment " + std::to_string(segment);
        return false;
      case Verdict::collision:
        break;
    }
    error = "collision at segment " + std::to_string(segment);
    if (list_empty_contacts || !last_.contacts.empty())
      error += " contacts: [" + contactPairsText(last_) + "]";
    return false;
  }

private:
  std::shared_ptr<planning_scene::PlanningScene> scene_;
  const moveit::core::JointModelGroup* group_;
  collision_detection::CollisionRequest request_;
  moveit::core::RobotState state_;
  collision_detection::CollisionResult last_;
};

inline bool allFinite(const std::vector<double>& values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

/// The most states one path check takes. A check runs on the caller's
/// thread, at times under the execution lock or in a service callback that
/// holds up all goal handling: a path that would need more samples than this
/// (a step near its floor of 1e-6 rad asks for 10^6 per radian, a huge speed
/// times a long segment for more) is refused rather than walked. Far above
/// what a usable step needs: 0.02 rad covers 4000 rad of joint motion with it.
inline constexpr double kMaxDenseSamples = 200000.0;

/// Walks the points of a path segment by segment:
///   - `positions(i, out, error)` gives point i in group order;
///   - `motion(i, previous, current)` gives the largest joint motion (rad)
///     along the segment from point i-1 to point i, and may prepare what
///     `interpolate` needs for it;
///   - `interpolate(u, previous, current, sample)` writes the state at the
///     fraction u of that segment (u = 1 being point i itself);
///   - `check(sample, segment, error)` tests one state.
/// Point 0 is segment 0; segment i gets n = max(1, ceil(motion / step))
/// samples at the fractions k / n (a single one when the motion is at most
/// 1e-9 rad). Bounds and collision tests compare with NaN as "inside", so
/// non-finite positions are refused where the walk meets them. The walk's
/// length is known before any state is tested: a path that would take more
/// than kMaxDenseSamples samples (or a motion that is not finite) is refused
/// before anything is checked, counted up to the first point that cannot be
/// walked (the walk then reports that one when it reaches it).
template <typename Positions, typename Motion, typename Interpolate, typename Check>
bool walkJointPath(std::size_t point_count, double step, Positions&& positions, Motion&& motion,
                   Interpolate&& interpolate, Check&& check, std::string& error)
{
  if (point_count == 0)
    return true;
  const auto samplesOf = [step](double largest) {
    return largest <= 1e-9 ? 1.0 : std::max(1.0, std::ceil(largest / step));
  };
  std::vector<double> previous;
  std::vector<double> current;
  std::vector<double> sample;
  {
    std::string ignored;
    double total = 1.0;
    if (positions(std::size_t{ 0 }, previous, ignored) && allFinite(previous))
    {
      for (std::size_t i = 1; i < point_count; ++i)
      {
        if (!positions(i, current, ignored) || !allFinite(current))
          break;
        total += samplesOf(motion(i, previous, current));
        // Also refuses a NaN count.
        if (!(total <= kMaxDenseSamples))
        {
          error = "too many samples at segment " + std::to_string(i);
          return false;
        }
        previous.swap(current);
      }
    }
  }
  if (!positions(std::size_t{ 0 }, previous, error))
    return false;
  if (!allFinite(previous))
  {
    error = "non-finite position at segment 0";
    return false;
  }
  if (!check(previous, std::size_t{ 0 }, error))
    return false;
  for (std::size_t i = 1; i < point_count; ++i)
  {
    if (!positions(i, current, error))
      return false;
    if (!allFinite(current))
    {
      error = "non-finite position at segment " + std::to_string(i);
      return false;
    }
    const auto n = static_cast<std::int64_t>(samplesOf(motion(i, previous, current)));
    for (std::int64_t k = 1; k <= n; ++k)
    {
      const double u = static_cast<double>(k) / static_cast<double>(n);
      interpolate(u, previous, current, sample);
      if (!check(sample, i, error))
        return false;
    }
    previous.swap(current);
  }
  return true;
}

/// The largest absolute difference of two position vectors (over the shorter).
inline double largestJointStep(const std::vector<double>& a, const std::vector<double>& b)
{
  double largest = 0.0;
  for (std::size_t j = 0; j < a.size() && j < b.size(); ++j)
    largest = std::max(largest, std::abs(a[j] - b[j]));
  return largest;
}

/// walkJointPath along straight joint-space lines: each segment's motion is
/// its largest joint change, its samples lie on the line between its points.
template <typename Positions, typename Check>
bool walkJointPathDensely(std::size_t point_count, double step, Positions&& positions, Check&& check,
                          std::string& error)
{
  const auto motion = [](std::size_t, const std::vector<double>& previous, const std::vector<double>& current) {
    return largestJointStep(previous, current);
  };
  const auto interpolate = [](double u, const std::vector<double>& previous, const std::vector<double>& current,
                              std::vector<double>& sample) {
    sample.resize(current.size());
    for (std::size_t j = 0; j < current.size(); ++j)
      sample[j] = previous[j] + (current[j] - previous[j]) * u;
  };
  return walkJointPath(point_count, step, std::forward<Positions>(positions), motion, interpolate,
                       std::forward<Check>(check), error);
}
}  // namespace zek
