#pragma once

#include <memory>
#include <string>

#include <random_numbers/random_numbers.h>

#include "moveit/kinematic_constraints/kinematic_constraint.h"
#include "moveit/macros/class_forward.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

/// Samplers of group states that satisfy goal constraints.
namespace constraint_samplers
{
MOVEIT_CLASS_FORWARD(ConstraintSampler);

/// A sampler is a per-thread workspace (it owns its random generator).
class MOVEIT_CORE_PUBLIC ConstraintSampler
{
public:
  static const unsigned int DEFAULT_MAX_SAMPLING_ATTEMPTS = 2;

  ConstraintSampler(const planning_scene::PlanningSceneConstPtr& scene, const std::string& group_name);
  virtual ~ConstraintSampler();

  /// Takes the constraints this sampler handles; false when it handles none.
  virtual bool configure(const moveit_msgs::msg::Constraints& constr) = 0;
  /// Sets the group's variables of state to a sample; reference seeds IK and
  /// gives the values of the other variables. The validity callback (if set)
  /// is consulted for each candidate.
  virtual bool sample(moveit::core::RobotState& state, const moveit::core::RobotState& reference_state,
                      unsigned int max_attempts) = 0;
  bool sample(moveit::core::RobotState& state, unsigned int max_attempts = DEFAULT_MAX_SAMPLING_ATTEMPTS)
  {
    return sample(state, state, max_attempts);
  }
  virtual const std::string& getName() const = 0;

  const std::string& getGroupName() const { return group_name_; }
  const moveit::core::JointModelGroup* getJointModelGroup() const { return jmg_; }
  const planning_scene::PlanningSceneConstPtr& getPlanningScene() const { return scene_; }
  bool isValid() const { return is_valid_; }
  void setGroupStateValidityCallback(const moveit::core::GroupStateValidityCallbackFn& callback)
  {
    group_state_validity_callback_ = callback;
  }
  const moveit::core::GroupStateValidityCallbackFn& getGroupStateValidityCallback() const
  {
    return group_state_validity_callback_;
  }
  /// Reseeds the sampler's generator (for repeatable runs).
  void seed(std::uint32_t seed) { rng_ = random_numbers::RandomNumberGenerator(seed); }

protected:
  planning_scene::PlanningSceneConstPtr scene_;
  std::string group_name_;
  const moveit::core::JointModelGroup* jmg_;
  bool is_valid_ = false;
  moveit::core::GroupStateValidityCallbackFn group_state_validity_callback_;
  random_numbers::RandomNumberGenerator rng_;
};
}  // namespace constraint_samplers
