#pragma once

#include <memory>
#include <string>

#include "moveit/collision_detection/collision_env.h"
#include "moveit_core/visibility_control.hpp"

namespace collision_detection
{
/// Collision environment on FCL. Robot links, attached bodies and world
/// objects (primitives, meshes, octrees) are FCL collision objects; world
/// objects sit in a dynamic AABB tree that is rebuilt, on the next query,
/// after the world changed. Copies share the FCL geometry of the original.
class MOVEIT_CORE_PUBLIC CollisionEnvFCL : public CollisionEnv
{
public:
  CollisionEnvFCL(const moveit::core::RobotModelConstPtr& model, double padding = 0.0, double scale = 1.0);
  CollisionEnvFCL(const moveit::core::RobotModelConstPtr& model, const WorldPtr& world, double padding = 0.0,
                  double scale = 1.0);
  CollisionEnvFCL(const CollisionEnvFCL& other, const WorldPtr& world);
  ~CollisionEnvFCL() override;

  static const std::string NAME;  // "FCL"

  void checkSelfCollision(const CollisionRequest& req, CollisionResult& res,
                          const moveit::core::RobotState& state) const override;
  void checkSelfCollision(const CollisionRequest& req, CollisionResult& res, const moveit::core::RobotState& state,
                          const AllowedCollisionMatrix& acm) const override;
  void checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                           const moveit::core::RobotState& state) const override;
  void checkRobotCollision(const CollisionRequest& req, CollisionResult& res, const moveit::core::RobotState& state,
                           const AllowedCollisionMatrix& acm) const override;
  void checkRobotCollision(const CollisionRequest& req, CollisionResult& res, const moveit::core::RobotState& state1,
                           const moveit::core::RobotState& state2) const override;
  void checkRobotCollision(const CollisionRequest& req, CollisionResult& res, const moveit::core::RobotState& state1,
                           const moveit::core::RobotState& state2, const AllowedCollisionMatrix& acm) const override;
  void distanceSelf(const DistanceRequest& req, DistanceResult& res,
                    const moveit::core::RobotState& state) const override;
  void distanceRobot(const DistanceRequest& req, DistanceResult& res,
                     const moveit::core::RobotState& state) const override;
  using CollisionEnv::distanceRobot;
  using CollisionEnv::distanceSelf;

  void setWorld(const WorldPtr& world) override;

protected:
  void updatedPaddingOrScaling(const std::vector<std::string>& links) override;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace collision_detection
