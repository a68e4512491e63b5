#pragma once

#include <string>
#include <vector>

#include "moveit/constraint_samplers/constraint_sampler.h"
#include "moveit/kinematic_constraints/kinematic_constraint.h"

namespace constraint_samplers
{
/// Samples the constrained variables uniformly inside their windows
/// (intersected with the joint bounds), the group's other variables
/// uniformly inside their bounds.
class MOVEIT_CORE_PUBLIC JointConstraintSampler : public ConstraintSampler
{
public:
  using ConstraintSampler::ConstraintSampler;

  bool configure(const moveit_msgs::msg::Constraints& constr) override;
  bool configure(const std::vector<kinematic_constraints::JointConstraint>& jc);
  using ConstraintSampler::sample;
  bool sample(moveit::core::RobotState& state, const moveit::core::RobotState& reference_state,
              unsigned int max_attempts) override;
  /// The first sample is the windows' centres, the rest random.
  void setCenterFirst(bool center_first) { center_first_ = center_first; }
  const std::string& getName() const override;
  std::size_t getConstrainedJointCount() const { return bounds_.size(); }

private:
  struct Window
  {
    int group_index;
    double min;
    double max;
    double center;
  };
  std::vector<Window> bounds_;
  std::vector<int> unconstrained_;
  std::vector<double> values_;
  bool center_first_ = true;
  bool first_ = true;
};

/// Samples a pose inside a position constraint's region and an orientation
/// constraint's tolerances (without a position constraint the link keeps its
/// position in the reference state; without an orientation constraint the
/// orientation is random) and solves IK for it, seeded by the reference
/// state first and by random states afterwards. A solution is kept only
/// when it satisfies the constraints. The link must be the group's IK tip or
/// rigidly attached to it.
class MOVEIT_CORE_PUBLIC IKConstraintSampler : public ConstraintSampler
{
public:
  using ConstraintSampler::ConstraintSampler;

  bool configure(const moveit_msgs::msg::Constraints& constr) override;
  using ConstraintSampler::sample;
  bool sample(moveit::core::RobotState& state, const moveit::core::RobotState& reference_state,
              unsigned int max_attempts) override;
  const std::string& getName() const override;
  /// IK time per attempt (default: the group's IK timeout).
  void setIKTimeout(double timeout) { ik_timeout_ = timeout; }
  const std::string& getLinkName() const { return link_name_; }
  /// Number of IK calls that returned a solution (satisfying or not) since configure().
  std::size_t getIKSuccessCount() const { return ik_successes_; }

private:
  bool samplePose(const moveit::core::RobotState& reference, Eigen::Isometry3d& pose);

  kinematic_constraints::PositionConstraintPtr position_;
  kinematic_constraints::OrientationConstraintPtr orientation_;
  std::string link_name_;
  double ik_timeout_ = 0.0;
  std::size_t ik_successes_ = 0;
  bool first_ = true;
};

/// Picks the sampler for a goal: joint constraints -> JointConstraintSampler;
/// a position and/or orientation constraint on one link -> IKConstraintSampler.
/// Null when the constraints cannot be sampled (reason logged).
class MOVEIT_CORE_PUBLIC ConstraintSamplerManager
{
public:
  static ConstraintSamplerPtr selectDefaultSampler(const planning_scene::PlanningSceneConstPtr& scene,
                                                   const std::string& group_name,
                                                   const moveit_msgs::msg::Constraints& constr);
};
}  // namespace constraint_samplers
