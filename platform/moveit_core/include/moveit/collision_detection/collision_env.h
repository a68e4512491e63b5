#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <moveit_msgs/msg/link_padding.hpp>
#include <moveit_msgs/msg/link_scale.hpp>

#include "moveit/collision_detection/collision_common.h"
#include "moveit/collision_detection/collision_matrix.h"
#include "moveit/collision_detection/world.h"
#include "moveit/macros/class_forward.h"
#include "moveit/robot_model/robot_model.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_core/visibility_control.hpp"

namespace collision_detection
{
MOVEIT_CLASS_FORWARD(CollisionEnv);

/// Collision and distance queries of a robot against itself and a world.
///
/// Each robot link's geometry is grown by its padding and multiplied by its
/// scale (defaults: 0 and 1) for every query of this environment; attached
/// bodies and world objects are used as they are. A planning scene keeps an
/// unpadded environment for self-collision, so padding acts on robot-world
/// checks only there.
///
/// Thread safety: the const queries may run concurrently on one environment;
/// changing padding, scale or the world must not overlap with queries.
class MOVEIT_CORE_PUBLIC CollisionEnv
{
public:
  CollisionEnv(const moveit::core::RobotModelConstPtr& model, double padding = 0.0, double scale = 1.0);
  CollisionEnv(const moveit::core::RobotModelConstPtr& model, const WorldPtr& world, double padding = 0.0,
               double scale = 1.0);
  CollisionEnv(const CollisionEnv& other, const WorldPtr& world);
  virtual ~CollisionEnv();
  CollisionEnv(const CollisionEnv&) = delete;
  CollisionEnv& operator=(const CollisionEnv&) = delete;

  // ---- self collision (robot links and attached bodies)
  virtual void checkSelfCollision(const CollisionRequest& req, CollisionResult& res,
                                  const moveit::core::RobotState& state) const = 0;
  virtual void checkSelfCollision(const CollisionRequest& req, CollisionResult& res,
                                  const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm) const = 0;

  // ---- robot (links and attached bodies) against the world
  virtual void checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                   const moveit::core::RobotState& state) const = 0;
  virtual void checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                   const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm) const = 0;
  /// Swept checks between two states; this implementation checks both states
  /// and the straight-line motion between them at fine steps.
  virtual void checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                   const moveit::core::RobotState& state1,
                                   const moveit::core::RobotState& state2) const = 0;
  virtual void checkRobotCollision(const CollisionRequest& req, CollisionResult& res,
                                   const moveit::core::RobotState& state1, const moveit::core::RobotState& state2,
                                   const AllowedCollisionMatrix& acm) const = 0;

  /// Self collision, then robot-world collision unless the first settled the query.
  virtual void checkCollision(const CollisionRequest& req, CollisionResult& res,
                              const moveit::core::RobotState& state) const;
  virtual void checkCollision(const CollisionRequest& req, CollisionResult& res,
                              const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm) const;

  // ---- distances
  virtual void distanceSelf(const DistanceRequest& req, DistanceResult& res,
                            const moveit::core::RobotState& state) const = 0;
  virtual void distanceRobot(const DistanceRequest& req, DistanceResult& res,
                             const moveit::core::RobotState& state) const = 0;
  /// Smallest distance between robot bodies that may not touch (negative: penetration depth).
  double distanceSelf(const moveit::core::RobotState& state) const;
  double distanceSelf(const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm) const;
  /// Smallest distance between the robot and the world.
  double distanceRobot(const moveit::core::RobotState& state, bool verbose = false) const;
  double distanceRobot(const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm,
                       bool verbose = false) const;

  // ---- world
  virtual void setWorld(const WorldPtr& world);
  const WorldPtr& getWorld() { return world_; }
  const WorldConstPtr& getWorld() const { return world_const_; }

  // ---- padding and scale of robot links
  const moveit::core::RobotModelConstPtr& getRobotModel() const { return robot_model_; }
  /// Padding (metres) of every link.
  void setPadding(double padding);
  /// Scale of every link.
  void setScale(double scale);
  /// Negative or non-finite padding is refused (error log); unknown links are ignored with a warning.
  void setLinkPadding(const std::string& link_name, double padding);
  double getLinkPadding(const std::string& link_name) const;
  void setLinkPadding(const std::map<std::string, double>& padding);
  const std::map<std::string, double>& getLinkPadding() const { return link_padding_; }
  /// Non-positive or non-finite scale is refused.
  void setLinkScale(const std::string& link_name, double scale);
  double getLinkScale(const std::string& link_name) const;
  void setLinkScale(const std::map<std::string, double>& scale);
  const std::map<std::string, double>& getLinkScale() const { return link_scale_; }
  void setPadding(const std::vector<moveit_msgs::msg::LinkPadding>& padding);
  void getPadding(std::vector<moveit_msgs::msg::LinkPadding>& padding) const;
  void setScale(const std::vector<moveit_msgs::msg::LinkScale>& scale);
  void getScale(std::vector<moveit_msgs::msg::LinkScale>& scale) const;

protected:
  /// Called with the links whose padding or scale changed.
  virtual void updatedPaddingOrScaling(const std::vector<std::string>& links);

  moveit::core::RobotModelConstPtr robot_model_;
  std::map<std::string, double> link_padding_;
  std::map<std::string, double> link_scale_;

private:
  bool applyPadding(const std::string& link_name, double padding);
  bool applyScale(const std::string& link_name, double scale);

  WorldPtr world_;
  WorldConstPtr world_const_;
};
}  // namespace collision_detection
