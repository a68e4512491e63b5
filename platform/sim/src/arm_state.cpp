#include "zek_sim/arm_state.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <moveit/robot_state/robot_state.h>

namespace zek_sim
{
ArmState::ArmState(moveit::core::RobotModelConstPtr model, const std::string& group)
  : model_(std::move(model)), group_(model_ ? model_->getJointModelGroup(group) : nullptr)
{
  if (!group_)
    throw std::invalid_argument("simulated arm: unknown planning group '" + group + "'");
  joint_names_ = group_->getActiveJointModelNames();
  moveit::core::RobotState state(model_);
  state.setToDefaultValues();
  state.copyJointGroupPositions(group_, positions_);
}

int ArmState::indexOf(const std::string& joint) const
{
  const auto it = std::find(joint_names_.begin(), joint_names_.end(), joint);
  return it == joint_names_.end() ? -1 : static_cast<int>(it - joint_names_.begin());
}

std::vector<double> ArmState::positions() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return positions_;
}

void ArmState::setPositions(const std::vector<double>& positions)
{
  if (positions.size() != joint_names_.size())
    throw std::invalid_argument("simulated arm: expected " + std::to_string(joint_names_.size()) + " positions");
  std::lock_guard<std::mutex> lock(mutex_);
  positions_ = positions;
}

uint64_t ArmState::claimMotion()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ != 0)
    ++claims_over_another_;
  owner_ = next_token_++;
  return owner_;
}

bool ArmState::claimed() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ != 0;
}

size_t ArmState::claimsOverAnother() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_over_another_;
}

bool ArmState::ownsMotion(uint64_t token) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ == token;
}

bool ArmState::driveIfOwner(uint64_t token, const std::vector<double>& positions)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ != token || positions.size() != positions_.size())
    return false;
  for (size_t i = 0; i < positions.size(); ++i)
    largest_step_ = std::max(largest_step_, std::abs(positions[i] - positions_[i]));
  positions_ = positions;
  return true;
}

double ArmState::largestCommandedStep() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return largest_step_;
}

void ArmState::resetLargestCommandedStep()
{
  std::lock_guard<std::mutex> lock(mutex_);
  largest_step_ = 0.0;
}

void ArmState::releaseMotion(uint64_t token)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ == token)
    owner_ = 0;
}
}  // namespace zek_sim
