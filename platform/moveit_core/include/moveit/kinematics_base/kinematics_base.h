/*
 * Defines the abstract interface through which a group's inverse and forward kinematics are
 * computed, with its option and error types. A solver is prepared once by initialize(), whose
 * overrides call storeValues() first to record group, frames and discretization. After that the
 * const queries take a pose, a joint seed and a timeout, and hand back joint values with an error
 * code. The setters write the same members that the queries may read, so settings belong before
 * any concurrent use.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>
#include <moveit_msgs/msg/move_it_error_codes.hpp>

#include "moveit/macros/class_forward.h"
#include "moveit_core/visibility_control.hpp"

namespace rclcpp
{
// A declaration is enough because initialize() only passes a shared_ptr to the node; code that
// calls into the node must include rclcpp itself.
class Node;
}

namespace moveit
{
namespace core
{
// These types appear below only as pointers and references, so this header stays free of the robot
// model and state headers. An implementation that dereferences them has to include those.
class JointModelGroup;
class RobotState;
class RobotModel;
}  // namespace core
}  // namespace moveit

namespace kinematics
{
enum DiscretizationMethod
{
  // Numbering starts at 1 and runs on to 5 for SOME_RANDOM_SAMPLED, so a zeroed value matches no
  // method.
  NO_DISCRETIZATION = 1,
  ALL_DISCRETIZED,
  SOME_DISCRETIZED,
  ALL_RANDOM_SAMPLED,
  SOME_RANDOM_SAMPLED
};
using DiscretizationMethods = DiscretizationMethod;

enum KinematicError
{
  // Success is 1, not 0, and the errors run from 2 to 8 (NO_SOLUTION). Compare with OK explicitly,
  // since every enumerator converts to true.
  OK = 1,
  UNSUPORTED_DISCRETIZATION_REQUESTED,
  DISCRETIZATION_NOT_INITIALIZED,
  MULTIPLE_TIPS_NOT_SUPPORTED,
  EMPTY_TIP_POSES,
  IK_SEED_OUTSIDE_LIMITS,
  SOLVER_NOT_ACTIVE,
  NO_SOLUTION
};
using KinematicErrors = KinematicError;

/// Options of one IK query.
struct KinematicsQueryOptions
{
  // The queries use a default-constructed object as their default argument, so these values decide
  // what a caller gets who passes no options: free redundant joints, exact solutions only and no
  // discretization.
  KinematicsQueryOptions()
    : lock_redundant_joints(false), return_approximate_solution(false), discretization_method(NO_DISCRETIZATION)
  {
  }
  bool lock_redundant_joints;
  /// Return the closest configuration found when no exact one exists.
  bool return_approximate_solution;
  DiscretizationMethod discretization_method;
};

struct KinematicsResult
{
  // Neither field has an initialiser, so whoever creates a result must set both before reading
  // them.
  KinematicError kinematic_error;
  double solution_percentage;
};

// Also creates KinematicsBasePtr, the type that solver factories return, before the class itself
// is defined.
MOVEIT_CLASS_FORWARD(KinematicsBase);

/// Interface of a kinematics solver for one group, as MoveIt loads them by
/// name from the group's kinematics settings.
///
/// Thread safety: after initialize(), the const queries may run concurrently
/// on one instance.
class MOVEIT_CORE_PUBLIC KinematicsBase
{
public:
  // The values are set in a separate definition; the trailing remarks only echo them, so editing a
  // remark changes nothing.
  static const double DEFAULT_SEARCH_DISCRETIZATION; /* = 0.1 */
  static const double DEFAULT_TIMEOUT;               /* = 1.0 */

  /// Called with each solution found; setting error_code to anything but SUCCESS rejects it.
  using IKCallbackFn = std::function<void(const geometry_msgs::msg::Pose&, const std::vector<double>&,
                                          moveit_msgs::msg::MoveItErrorCodes&)>;
  using IKCostFn = std::function<double(const geometry_msgs::msg::Pose&, const moveit::core::RobotState&,
                                        const moveit::core::JointModelGroup*, const std::vector<double>&)>;

  KinematicsBase();
  // Virtual so that deleting a derived solver through a KinematicsBaseUniquePtr runs the derived
  // destructor too.
  virtual ~KinematicsBase();

  /// IK from the seed only (no restarts).
  virtual bool getPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                             std::vector<double>& solution, moveit_msgs::msg::MoveItErrorCodes& error_code,
                             const KinematicsQueryOptions& options = KinematicsQueryOptions()) const = 0;

  // A derived class that overrides these overloads hides the multi-tip one, which is not pure,
  // unless it overrides that as well or adds a using declaration for the name.
  virtual bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                                double timeout, std::vector<double>& solution,
                                moveit_msgs::msg::MoveItErrorCodes& error_code,
                                const KinematicsQueryOptions& options = KinematicsQueryOptions()) const = 0;

  // consistency_limits bounds, joint by joint, how far a solution may lie from the seed.
  virtual bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                                double timeout, const std::vector<double>& consistency_limits,
                                std::vector<double>& solution, moveit_msgs::msg::MoveItErrorCodes& error_code,
                                const KinematicsQueryOptions& options = KinematicsQueryOptions()) const = 0;

  virtual bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                                double timeout, std::vector<double>& solution, const IKCallbackFn& solution_callback,
                                moveit_msgs::msg::MoveItErrorCodes& error_code,
                                const KinematicsQueryOptions& options = KinematicsQueryOptions()) const = 0;

  // Takes both limits and callback. An empty IKCallbackFn must be tested before it is called,
  // because invoking an empty std::function throws std::bad_function_call.
  virtual bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                                double timeout, const std::vector<double>& consistency_limits,
                                std::vector<double>& solution, const IKCallbackFn& solution_callback,
                                moveit_msgs::msg::MoveItErrorCodes& error_code,
                                const KinematicsQueryOptions& options = KinematicsQueryOptions()) const = 0;

  /// Multi-tip form; solvers of one tip accept exactly one pose.
  virtual bool searchPositionIK(const std::vector<geometry_msgs::msg::Pose>& ik_poses,
                                const std::vector<double>& ik_seed_state, double timeout,
                                const std::vector<double>& consistency_limits, std::vector<double>& solution,
                                const IKCallbackFn& solution_callback, const IKCostFn& cost_function,
                                moveit_msgs::msg::MoveItErrorCodes& error_code,
                                const KinematicsQueryOptions& options = KinematicsQueryOptions(),
                                const moveit::core::RobotState* context_state = nullptr) const;

  /// Poses of the given links (in the base frame) for these joint values.
  virtual bool getPositionFK(const std::vector<std::string>& link_names, const std::vector<double>& joint_angles,
                             std::vector<geometry_msgs::msg::Pose>& poses) const = 0;

  /// Prepares the solver for one group. The node may be null: settings then
  /// come from setDefaultTimeout() and the search discretization given here.
  virtual bool initialize(const std::shared_ptr<rclcpp::Node>& node, const moveit::core::RobotModel& robot_model,
                          const std::string& group_name, const std::string& base_frame,
                          const std::vector<std::string>& tip_frames, double search_discretization);

  // This and the frame getters below return references to members, valid only as long as the
  // solver lives.
  virtual const std::string& getGroupName() const { return group_name_; }
  virtual const std::string& getBaseFrame() const { return base_frame_; }
  virtual const std::string& getTipFrame() const;
  virtual const std::vector<std::string>& getTipFrames() const { return tip_frames_; }

  // Seeds and solutions are bare vectors without names; this list tells which joint each entry
  // belongs to.
  virtual const std::vector<std::string>& getJointNames() const = 0;
  virtual const std::vector<std::string>& getLinkNames() const = 0;

  virtual bool setRedundantJoints(const std::vector<unsigned int>& redundant_joint_indices);
  void getRedundantJoints(std::vector<unsigned int>& redundant_joint_indices) const
  {
    // Assignment replaces whatever the caller's vector held rather than appending to it.
    redundant_joint_indices = redundant_joint_indices_;
  }

  // error_text_out defaults to null, so an override must check it before writing the reason for a
  // refusal.
  virtual bool supportsGroup(const moveit::core::JointModelGroup* jmg, std::string* error_text_out = nullptr) const;

  void setSearchDiscretization(double sd);
  // Only one discretization value is stored, so there is no per-joint table behind joint_index.
  double getSearchDiscretization(int joint_index = 0) const;
  // A plain store without a lock, so it must not overlap with queries on another thread.
  void setDefaultTimeout(double timeout) { default_timeout_ = timeout; }
  double getDefaultTimeout() const { return default_timeout_; }
  /// Seeds the solver may try per call besides random restarts (kinematics_solver_attempts).
  void setAttempts(unsigned int attempts) { attempts_ = attempts; }
  unsigned int getAttempts() const { return attempts_; }

  // Returns a copy, so changing the result leaves the solver's own list as it was.
  std::vector<DiscretizationMethod> getSupportedDiscretizationMethods() const { return supported_methods_; }

protected:
  /// Stores the common settings; derived initialize() calls it first.
  void storeValues(const moveit::core::RobotModel& robot_model, const std::string& group_name,
                   const std::string& base_frame, const std::vector<std::string>& tip_frames,
                   double search_discretization);

  // Does not own the model: the caller of initialize() must keep the model alive for as long as
  // the solver uses it.
  const moveit::core::RobotModel* robot_model_;
  std::string group_name_;
  std::string base_frame_;
  std::vector<std::string> tip_frames_;
  double search_discretization_;
  double default_timeout_;
  unsigned int attempts_;
  std::vector<unsigned int> redundant_joint_indices_;
  // Protected so that a derived solver can fill in what it handles;
  // getSupportedDiscretizationMethods() reports exactly this list.
  std::vector<DiscretizationMethod> supported_methods_;
};
}  // namespace kinematics
