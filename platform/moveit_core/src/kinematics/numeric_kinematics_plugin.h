#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <eigen_stl_containers/eigen_stl_containers.h>

#include "moveit/kinematics_base/kinematics_base.h"

namespace zek_kinematics
{
/// Numeric IK for any serial chain of revolute and prismatic joints:
/// damped least squares with Levenberg-Marquardt damping on the chain's own
/// forward kinematics, joint limits enforced after each step, and random
/// restarts until the timeout. Thread-safe after initialize(); each call
/// draws its restarts from a generator seeded by its inputs, so a call is
/// repeatable. The IK cost function is not used.
class NumericKinematicsPlugin : public kinematics::KinematicsBase
{
public:
  NumericKinematicsPlugin();

  bool initialize(const std::shared_ptr<rclcpp::Node>& node, const moveit::core::RobotModel& robot_model,
                  const std::string& group_name, const std::string& base_frame,
                  const std::vector<std::string>& tip_frames, double search_discretization) override;

  bool getPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                     std::vector<double>& solution, moveit_msgs::msg::MoveItErrorCodes& error_code,
                     const kinematics::KinematicsQueryOptions& options) const override;
  bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                        double timeout, std::vector<double>& solution, moveit_msgs::msg::MoveItErrorCodes& error_code,
                        const kinematics::KinematicsQueryOptions& options) const override;
  bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                        double timeout, const std::vector<double>& consistency_limits, std::vector<double>& solution,
                        moveit_msgs::msg::MoveItErrorCodes& error_code,
                        const kinematics::KinematicsQueryOptions& options) const override;
  bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                        double timeout, std::vector<double>& solution, const IKCallbackFn& solution_callback,
                        moveit_msgs::msg::MoveItErrorCodes& error_code,
                        const kinematics::KinematicsQueryOptions& options) const override;
  bool searchPositionIK(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& ik_seed_state,
                        double timeout, const std::vector<double>& consistency_limits, std::vector<double>& solution,
                        const IKCallbackFn& solution_callback, moveit_msgs::msg::MoveItErrorCodes& error_code,
                        const kinematics::KinematicsQueryOptions& options) const override;
  using kinematics::KinematicsBase::searchPositionIK;

  bool getPositionFK(const std::vector<std::string>& link_names, const std::vector<double>& joint_angles,
                     std::vector<geometry_msgs::msg::Pose>& poses) const override;

  const std::vector<std::string>& getJointNames() const override { return joint_names_; }
  const std::vector<std::string>& getLinkNames() const override { return link_names_; }

private:
  struct Workspace;
  bool search(const geometry_msgs::msg::Pose& ik_pose, const std::vector<double>& seed, double timeout,
              const std::vector<double>* consistency_limits, bool restarts, std::vector<double>& solution,
              const IKCallbackFn& callback, moveit_msgs::msg::MoveItErrorCodes& error_code,
              const kinematics::KinematicsQueryOptions& options) const;
  /// Pose of the tip and (optionally) the 6 x n Jacobian in the base frame.
  void fk(const double* q, Eigen::Isometry3d& tip, Eigen::Matrix<double, 6, Eigen::Dynamic>* jacobian) const;
  /// Pose of the child link of joint k (k = n: the tip).
  Eigen::Isometry3d fkPrefix(const double* q, std::size_t k) const;
  void clampToBounds(double* q) const;

  bool initialized_ = false;
  std::size_t n_ = 0;
  std::vector<std::string> joint_names_;
  std::vector<std::string> link_names_;  // child link of each joint, then the tip
  EigenSTL::vector_Isometry3d pre_;      // from the previous joint's child frame to joint k's frame
  Eigen::Isometry3d post_ = Eigen::Isometry3d::Identity();
  std::vector<Eigen::Vector3d> axis_;
  std::vector<bool> revolute_;
  std::vector<bool> continuous_;
  std::vector<double> lower_, upper_;
};
}  // namespace zek_kinematics
