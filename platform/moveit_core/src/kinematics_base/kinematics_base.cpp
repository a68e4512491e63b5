/*
 * Holds the settings that kinematics solvers share and default behaviour for the operations they
 * may override. A derived solver calls storeValues() from its own initialize(); the one here
 * stores the values but reports failure. The search over a list of poses forwards a single pose to
 * the overloads that take one, so a solver with one tip gets it by implementing those.
 */
#include "moveit/kinematics_base/kinematics_base.h"

#include <rcutils/logging_macros.h>

#include "moveit/robot_model/robot_model.h"

namespace kinematics
{
const double KinematicsBase::DEFAULT_SEARCH_DISCRETIZATION = 0.1;
const double KinematicsBase::DEFAULT_TIMEOUT = 1.0;

KinematicsBase::KinematicsBase()
  : robot_model_(nullptr)
  , search_discretization_(DEFAULT_SEARCH_DISCRETIZATION)
  , default_timeout_(DEFAULT_TIMEOUT)
  , attempts_(1)
{
  supported_methods_.push_back(DiscretizationMethods::NO_DISCRETIZATION);
}

KinematicsBase::~KinematicsBase() = default;

void KinematicsBase::storeValues(const moveit::core::RobotModel& robot_model, const std::string& group_name,
                                 const std::string& base_frame, const std::vector<std::string>& tip_frames,
                                 double search_discretization)
{
  // Only the address is kept, so the model must outlive each use of it through this solver.
  robot_model_ = &robot_model;
  group_name_ = group_name;
  // Drops one leading slash, so "/base_link" becomes "base_link", the form in which links are
  // looked up by name. An empty name stays empty.
  auto strip = [](const std::string& s) { return !s.empty() && s[0] == '/' ? s.substr(1) : s; };
  base_frame_ = strip(base_frame);
  // Cleared first, so that initializing again does not append to the earlier tips.
  tip_frames_.clear();
  for (const auto& t : tip_frames)
    tip_frames_.push_back(strip(t));
  setSearchDiscretization(search_discretization);
}

bool KinematicsBase::initialize(const std::shared_ptr<rclcpp::Node>& /*node*/,
                                const moveit::core::RobotModel& robot_model, const std::string& group_name,
                                const std::string& base_frame, const std::vector<std::string>& tip_frames,
                                double search_discretization)
{
  storeValues(robot_model, group_name, base_frame, tip_frames, search_discretization);
  return false;
}

const std::string& KinematicsBase::getTipFrame() const
{
  // The function returns a reference, so the empty result needs an object that outlives the call.
  // With several tips the error is logged and the first one is still returned.
  static const std::string EMPTY;
  if (tip_frames_.size() > 1)
    RCUTILS_LOG_ERROR_NAMED("kinematics_base", "This solver has more than one tip; use getTipFrames()");
  return tip_frames_.empty() ? EMPTY : tip_frames_[0];
}

bool KinematicsBase::setRedundantJoints(const std::vector<unsigned int>& redundant_joint_indices)
{
  // The indices are stored in either case, but only an empty list is reported as accepted.
  redundant_joint_indices_ = redundant_joint_indices;
  return redundant_joint_indices.empty();
}

// jmg must not be null; callers check it first, as NumericKinematicsPlugin::initialize() does.
// error_text_out may be null and is written only on refusal.
bool KinematicsBase::supportsGroup(const moveit::core::JointModelGroup* jmg, std::string* error_text_out) const
{
  if (!jmg->isChain())
  {
    if (error_text_out)
      *error_text_out = "This plugin only supports joint groups which are chains";
    return false;
  }
  return true;
}

void KinematicsBase::setSearchDiscretization(double sd)
{
  // Zero, negative and NaN values all fail the comparison and select the default of 0.1.
  search_discretization_ = sd > 0.0 ? sd : DEFAULT_SEARCH_DISCRETIZATION;
}

double KinematicsBase::getSearchDiscretization(int /*joint_index*/) const
{
  return search_discretization_;
}

bool KinematicsBase::searchPositionIK(const std::vector<geometry_msgs::msg::Pose>& ik_poses,
                                      const std::vector<double>& ik_seed_state, double timeout,
                                      const std::vector<double>& consistency_limits, std::vector<double>& solution,
                                      const IKCallbackFn& solution_callback, const IKCostFn& /*cost_function*/,
                                      moveit_msgs::msg::MoveItErrorCodes& error_code,
                                      const KinematicsQueryOptions& options,
                                      const moveit::core::RobotState* /*context_state*/) const
{
  // An empty list is refused just like one with several poses, before the first element is read.
  if (ik_poses.size() != 1)
  {
    RCUTILS_LOG_ERROR_NAMED("kinematics_base", "This solver takes exactly one tip pose, got %zu", ik_poses.size());
    error_code.val = moveit_msgs::msg::MoveItErrorCodes::NO_IK_SOLUTION;
    return false;
  }
  // An empty callback selects the overload without one. Virtual dispatch leads both calls to the
  // derived solver; the cost function and context state are dropped here.
  if (solution_callback)
    return searchPositionIK(ik_poses[0], ik_seed_state, timeout, consistency_limits, solution, solution_callback,
                            error_code, options);
  return searchPositionIK(ik_poses[0], ik_seed_state, timeout, consistency_limits, solution, error_code, options);
}
}  // namespace kinematics
