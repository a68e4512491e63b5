#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "moveit/macros/class_forward.h"
#include "moveit_core/visibility_control.hpp"

namespace moveit
{
namespace core
{
class LinkModel;
class AttachedBody;
}  // namespace core
}  // namespace moveit

namespace collision_detection
{
MOVEIT_CLASS_FORWARD(AllowedCollisionMatrix);

namespace BodyTypes
{
/// What a body taking part in a contact is.
enum Type
{
  ROBOT_LINK,
  ROBOT_ATTACHED,
  WORLD_OBJECT
};
}  // namespace BodyTypes
using BodyType = BodyTypes::Type;

/// One contact point between two bodies. The pair is named in name order:
/// body_name_1 < body_name_2, and the normal points from body 1 to body 2.
struct MOVEIT_CORE_PUBLIC Contact
{
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// contact position (model frame)
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();
  /// unit normal
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  /// penetration depth (positive when the bodies overlap)
  double depth = 0.0;
  std::string body_name_1;
  BodyType body_type_1 = BodyTypes::ROBOT_LINK;
  std::string body_name_2;
  BodyType body_type_2 = BodyTypes::ROBOT_LINK;
  /// fraction along a motion where the contact occurs (discrete checks: 0)
  double percent_interpolation = 0.0;
  /// nearest points of the two bodies, when known
  Eigen::Vector3d nearest_points[2] = { Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero() };
};

/// A region of the robot's volume that is in collision, for cost reporting.
struct MOVEIT_CORE_PUBLIC CostSource
{
  std::array<double, 3> aabb_min{ { 0.0, 0.0, 0.0 } };
  std::array<double, 3> aabb_max{ { 0.0, 0.0, 0.0 } };
  double cost = 0.0;

  double getVolume() const
  {
    return (aabb_max[0] - aabb_min[0]) * (aabb_max[1] - aabb_min[1]) * (aabb_max[2] - aabb_min[2]);
  }
  /// Larger costs first.
  bool operator<(const CostSource& other) const
  {
    const double c1 = cost * getVolume(), c2 = other.cost * other.getVolume();
    if (c1 != c2)
      return c1 > c2;
    if (aabb_min != other.aabb_min)
      return aabb_min < other.aabb_min;
    return aabb_max < other.aabb_max;
  }
};

/// Contacts per pair of body names (first < second), in name order.
using ContactMap = std::map<std::pair<std::string, std::string>, std::vector<Contact>>;

/// The outcome of one collision query; reuse a result only after clear().
struct MOVEIT_CORE_PUBLIC CollisionResult
{
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  void clear()
  {
    collision = false;
    distance = std::numeric_limits<double>::max();
    contact_count = 0;
    contacts.clear();
    cost_sources.clear();
  }
  /// Writes the colliding pairs, one a line.
  void print() const;

  /// true when any pair that is not allowed collides
  bool collision = false;
  /// smallest distance between bodies that may not collide (filled when the request asks for it)
  double distance = std::numeric_limits<double>::max();
  /// number of contacts stored in contacts
  std::size_t contact_count = 0;
  ContactMap contacts;
  std::set<CostSource> cost_sources;
};

/// What a collision query computes.
struct MOVEIT_CORE_PUBLIC CollisionRequest
{
  /// restricts the robot bodies checked to those the group moves (empty: all)
  std::string group_name;
  /// also compute the distance to the nearest body that may not be touched
  bool distance = false;
  /// cost sources (volumes in collision) are computed
  bool cost = false;
  /// store contacts, not just the verdict
  bool contacts = false;
  /// at most this many contacts overall
  std::size_t max_contacts = 1;
  /// at most this many contacts per pair of bodies
  std::size_t max_contacts_per_pair = 1;
  std::size_t max_cost_sources = 1;
  /// stops the query early when it returns true
  std::function<bool(const CollisionResult&)> is_done = nullptr;
  /// log the contacts found
  bool verbose = false;
};

namespace DistanceRequestTypes
{
enum DistanceRequestType
{
  GLOBAL,  ///< the minimum distance only
  SINGLE,  ///< the minimum distance per pair of bodies
  LIMITED, ///< up to max_contacts_per_body per pair
  ALL      ///< every pair
};
}
using DistanceRequestType = DistanceRequestTypes::DistanceRequestType;

/// What a distance query computes.
struct MOVEIT_CORE_PUBLIC DistanceRequest
{
  /// Restricts the robot bodies to those of the group (empty: all).
  void enableGroup(const std::string& group) { group_name = group; }
  bool enable_nearest_points = false;
  bool enable_signed_distance = false;
  DistanceRequestType type = DistanceRequestType::GLOBAL;
  std::size_t max_contacts_per_body = 1;
  std::string group_name;
  /// pairs this matrix allows are ignored (null: none)
  const AllowedCollisionMatrix* acm = nullptr;
  /// pairs farther apart than this are not reported
  double distance_threshold = std::numeric_limits<double>::max();
  bool verbose = false;
  bool compute_gradient = false;
};

/// The distance between two bodies.
struct MOVEIT_CORE_PUBLIC DistanceResultsData
{
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  DistanceResultsData() { clear(); }
  void clear()
  {
    distance = std::numeric_limits<double>::max();
    nearest_points[0].setZero();
    nearest_points[1].setZero();
    link_names[0].clear();
    link_names[1].clear();
    body_types[0] = BodyTypes::WORLD_OBJECT;
    body_types[1] = BodyTypes::WORLD_OBJECT;
    normal.setZero();
  }
  /// Keeps the smaller of the two.
  void update(const DistanceResultsData& results)
  {
    if (results.distance < distance)
      *this = results;
  }
  /// negative when the bodies penetrate (with signed distances)
  double distance;
  Eigen::Vector3d nearest_points[2];
  std::string link_names[2];
  BodyType body_types[2];
  /// from body 1 towards body 2
  Eigen::Vector3d normal;
};

using DistanceMap = std::map<std::pair<std::string, std::string>, std::vector<DistanceResultsData>>;

struct MOVEIT_CORE_PUBLIC DistanceResult
{
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  void clear()
  {
    collision = false;
    minimum_distance.clear();
    distances.clear();
  }
  bool collision = false;
  DistanceResultsData minimum_distance;
  DistanceMap distances;
};
}  // namespace collision_detection
