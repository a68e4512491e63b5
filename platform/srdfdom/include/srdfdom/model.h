#ifndef SRDFDOM__MODEL_H_
#define SRDFDOM__MODEL_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>
#include <urdf_model/model.h>
#include <urdf_world/types.h>

#include "srdfdom/visibility_control.hpp"

namespace srdf
{
/// Semantic robot description (SRDF) checked against the URDF it belongs to.
///
/// Every init* call starts from an empty model. It returns false when the
/// document does not parse or an element names a link, joint or group the
/// robot lacks; the message (also logged) names the element at fault and is
/// kept in getErrorMessage(). On failure the model is left empty.
/// Link sphere approximations are accepted and ignored.
class SRDFDOM_PUBLIC Model
{
public:
  Model() = default;
  ~Model() = default;

  bool initXml(const urdf::ModelInterface& urdf_model, tinyxml2::XMLElement* robot_xml);
  bool initXml(const urdf::ModelInterface& urdf_model, tinyxml2::XMLDocument* xml);
  bool initFile(const urdf::ModelInterface& urdf_model, const std::string& filename);
  bool initString(const urdf::ModelInterface& urdf_model, const std::string& xmlstring);

  /// A planning group. Members as written; chains are (base link, tip link).
  struct Group
  {
    std::string name_;
    std::vector<std::string> joints_;
    std::vector<std::string> links_;
    std::vector<std::pair<std::string, std::string>> chains_;
    std::vector<std::string> subgroups_;
  };

  /// The joint between the robot's root link and the world (fixed, planar or floating).
  struct VirtualJoint
  {
    std::string name_;
    std::string type_;
    std::string parent_frame_;
    std::string child_link_;
  };

  struct EndEffector
  {
    std::string name_;
    std::string parent_link_;
    /// may be empty
    std::string parent_group_;
    std::string component_group_;
  };

  /// A named set of joint values of one group (one value per variable of each joint).
  struct GroupState
  {
    std::string name_;
    std::string group_;
    std::map<std::string, std::vector<double>> joint_values_;
  };

  struct PassiveJoint
  {
    std::string name_;
  };

  struct CollisionPair
  {
    std::string link1_;
    std::string link2_;
    std::string reason_;
  };

  struct Sphere
  {
    double center_x_;
    double center_y_;
    double center_z_;
    double radius_;
  };

  struct LinkSpheres
  {
    std::string link_;
    std::vector<Sphere> spheres_;
  };

  const std::string& getName() const { return name_; }
  const std::vector<Group>& getGroups() const { return groups_; }
  const std::vector<VirtualJoint>& getVirtualJoints() const { return virtual_joints_; }
  const std::vector<EndEffector>& getEndEffectors() const { return end_effectors_; }
  const std::vector<GroupState>& getGroupStates() const { return group_states_; }
  const std::vector<PassiveJoint>& getPassiveJoints() const { return passive_joints_; }
  const std::vector<CollisionPair>& getDisabledCollisionPairs() const { return disabled_collisions_; }
  const std::vector<CollisionPair>& getEnabledCollisionPairs() const { return enabled_collisions_; }
  /// Links whose collisions are all disabled by default (<disable_default_collisions>).
  const std::vector<std::string>& getNoDefaultCollisionLinks() const { return no_default_collision_links_; }
  /// Always empty: sphere approximations are not used by this stack.
  const std::vector<LinkSpheres>& getLinkSphereApproximations() const { return link_sphere_approximations_; }

  /// Why the last init* call failed ("" after a success).
  const std::string& getErrorMessage() const { return error_; }

  void clear();

private:
  bool fail(const std::string& message);

  std::string name_;
  std::vector<Group> groups_;
  std::vector<GroupState> group_states_;
  std::vector<VirtualJoint> virtual_joints_;
  std::vector<EndEffector> end_effectors_;
  std::vector<LinkSpheres> link_sphere_approximations_;
  std::vector<CollisionPair> disabled_collisions_;
  std::vector<CollisionPair> enabled_collisions_;
  std::vector<std::string> no_default_collision_links_;
  std::vector<PassiveJoint> passive_joints_;
  std::string error_;
};

using ModelSharedPtr = std::shared_ptr<Model>;
using ModelConstSharedPtr = std::shared_ptr<const Model>;
}  // namespace srdf

#endif  // SRDFDOM__MODEL_H_
