/*
 * Holds the parts of collision checking that do not depend on a collision algorithm: the world in
 * use, each link's padding and scale, and wrappers that chain self and robot checks or reduce a
 * distance query to one number. Every padding or scale setter goes through applyPadding or
 * applyScale, which validate the value and report whether it changed, and the setters then pass
 * the changed links to updatedPaddingOrScaling in one call. That call comes after the values are
 * stored, so whatever reacts to it can read them back through the getters.
 */
#include "moveit/collision_detection/collision_env.h"

#include <cmath>
#include <iostream>

#include <rcutils/logging_macros.h>

namespace collision_detection
{
namespace
{
constexpr const char* LOGNAME = "moveit_collision_detection.collision_env";
}

// Contacts decide the output first. A result may be in collision with an empty contact list, for
// example when contacts were not requested, so that case gets its own text.
void CollisionResult::print() const
{
  if (!contacts.empty())
  {
    std::cout << "Objects in collision:\n";
    for (const auto& [pair, list] : contacts)
      std::cout << "\t" << pair.first << ", " << pair.second << " (" << list.size() << " contacts)\n";
  }
  else
    std::cout << (collision ? "In collision (contacts not computed)\n" : "No collision\n");
}

CollisionEnv::CollisionEnv(const moveit::core::RobotModelConstPtr& model, double padding, double scale)
  : CollisionEnv(model, std::make_shared<World>(), padding, scale)
{
}

// Unusable values fall back silently here, to padding 0 and scale 1, whereas the setters refuse
// them and keep the old value. The maps are filled directly, without a call to
// updatedPaddingOrScaling.
CollisionEnv::CollisionEnv(const moveit::core::RobotModelConstPtr& model, const WorldPtr& world, double padding,
                           double scale)
  : robot_model_(model), world_(world), world_const_(world)
{
  for (const moveit::core::LinkModel* link : robot_model_->getLinkModelsWithCollisionGeometry())
  {
    link_padding_[link->getName()] = std::isfinite(padding) && padding >= 0.0 ? padding : 0.0;
    link_scale_[link->getName()] = std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
  }
}

// Takes over the model, padding and scale of the other environment but not its world, so the same
// robot setup can be checked against different surroundings.
CollisionEnv::CollisionEnv(const CollisionEnv& other, const WorldPtr& world)
  : robot_model_(other.robot_model_)
  , link_padding_(other.link_padding_)
  , link_scale_(other.link_scale_)
  , world_(world)
  , world_const_(world)
{
}

CollisionEnv::~CollisionEnv() = default;

void CollisionEnv::checkCollision(const CollisionRequest& req, CollisionResult& res,
                                  const moveit::core::RobotState& state) const
{
  checkSelfCollision(req, res, state);
  // The robot check is skipped once a collision is known and more contacts would not be used. With
  // max_contacts 5 and 3 contacts from the self check it still runs; with contacts off, a self
  // collision ends the check.
  if (!res.collision || (req.contacts && res.contact_count < req.max_contacts))
    checkRobotCollision(req, res, state);
}

void CollisionEnv::checkCollision(const CollisionRequest& req, CollisionResult& res,
                                  const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm) const
{
  checkSelfCollision(req, res, state, acm);
  if (!res.collision || (req.contacts && res.contact_count < req.max_contacts))
    checkRobotCollision(req, res, state, acm);
}

double CollisionEnv::distanceSelf(const moveit::core::RobotState& state) const
{
  DistanceRequest req;
  DistanceResult res;
  distanceSelf(req, res, state);
  return res.minimum_distance.distance;
}

double CollisionEnv::distanceSelf(const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm) const
{
  DistanceRequest req;
  DistanceResult res;
  // The request only points to the matrix, which is enough because the caller's matrix outlives
  // this call.
  req.acm = &acm;
  distanceSelf(req, res, state);
  return res.minimum_distance.distance;
}

double CollisionEnv::distanceRobot(const moveit::core::RobotState& state, bool verbose) const
{
  DistanceRequest req;
  DistanceResult res;
  req.verbose = verbose;
  distanceRobot(req, res, state);
  return res.minimum_distance.distance;
}

double CollisionEnv::distanceRobot(const moveit::core::RobotState& state, const AllowedCollisionMatrix& acm,
                                   bool verbose) const
{
  DistanceRequest req;
  DistanceResult res;
  req.acm = &acm;
  req.verbose = verbose;
  distanceRobot(req, res, state);
  return res.minimum_distance.distance;
}

// A null world is replaced by a new empty one. Both pointers must change together, since the const
// one has to refer to the same world.
void CollisionEnv::setWorld(const WorldPtr& world)
{
  world_ = world ? world : std::make_shared<World>();
  world_const_ = world_;
}

// Returns true only when the stored value changed, which is what the setters use to decide on a
// notification. A refused value, an unknown link and an unchanged value all give false.
bool CollisionEnv::applyPadding(const std::string& link_name, double padding)
{
  // The finite test is needed for NaN, which would pass the comparison with 0.
  if (!std::isfinite(padding) || padding < 0.0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Padding %g of link '%s' refused: it must be finite and not negative", padding,
                            link_name.c_str());
    return false;
  }
  if (!robot_model_->hasLinkModel(link_name))
  {
    RCUTILS_LOG_WARN_NAMED(LOGNAME, "Padding of unknown link '%s' ignored", link_name.c_str());
    return false;
  }
  // A known link without a stored entry counts as changed, even when the new padding is the
  // default 0.
  auto it = link_padding_.find(link_name);
  if (it != link_padding_.end() && it->second == padding)
    return false;
  link_padding_[link_name] = padding;
  return true;
}

// Works like applyPadding, except that 0 is refused too, because a scale must be positive.
bool CollisionEnv::applyScale(const std::string& link_name, double scale)
{
  if (!std::isfinite(scale) || scale <= 0.0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Scale %g of link '%s' refused: it must be finite and positive", scale,
                            link_name.c_str());
    return false;
  }
  if (!robot_model_->hasLinkModel(link_name))
  {
    RCUTILS_LOG_WARN_NAMED(LOGNAME, "Scale of unknown link '%s' ignored", link_name.c_str());
    return false;
  }
  auto it = link_scale_.find(link_name);
  if (it != link_scale_.end() && it->second == scale)
    return false;
  link_scale_[link_name] = scale;
  return true;
}

// Covers the links with collision geometry. An invalid value is refused link by link, so nothing
// changes and no update is sent.
void CollisionEnv::setPadding(double padding)
{
  std::vector<std::string> changed;
  for (const moveit::core::LinkModel* link : robot_model_->getLinkModelsWithCollisionGeometry())
    if (applyPadding(link->getName(), padding))
      changed.push_back(link->getName());
  if (!changed.empty())
    updatedPaddingOrScaling(changed);
}

void CollisionEnv::setScale(double scale)
{
  std::vector<std::string> changed;
  for (const moveit::core::LinkModel* link : robot_model_->getLinkModelsWithCollisionGeometry())
    if (applyScale(link->getName(), scale))
      changed.push_back(link->getName());
  if (!changed.empty())
    updatedPaddingOrScaling(changed);
}

void CollisionEnv::setLinkPadding(const std::string& link_name, double padding)
{
  if (applyPadding(link_name, padding))
    updatedPaddingOrScaling({ link_name });
}

double CollisionEnv::getLinkPadding(const std::string& link_name) const
{
  auto it = link_padding_.find(link_name);
  return it == link_padding_.end() ? 0.0 : it->second;
}

// Entries are judged one by one: a bad value or unknown link is logged and skipped while the
// others still take effect.
void CollisionEnv::setLinkPadding(const std::map<std::string, double>& padding)
{
  std::vector<std::string> changed;
  for (const auto& [name, p] : padding)
    if (applyPadding(name, p))
      changed.push_back(name);
  if (!changed.empty())
    updatedPaddingOrScaling(changed);
}

void CollisionEnv::setLinkScale(const std::string& link_name, double scale)
{
  if (applyScale(link_name, scale))
    updatedPaddingOrScaling({ link_name });
}

// A link without an entry is unscaled, so the fallback is 1 and not 0 as for padding.
double CollisionEnv::getLinkScale(const std::string& link_name) const
{
  auto it = link_scale_.find(link_name);
  return it == link_scale_.end() ? 1.0 : it->second;
}

void CollisionEnv::setLinkScale(const std::map<std::string, double>& scale)
{
  std::vector<std::string> changed;
  for (const auto& [name, s] : scale)
    if (applyScale(name, s))
      changed.push_back(name);
  if (!changed.empty())
    updatedPaddingOrScaling(changed);
}

// Collecting into a map first means that the last message for a repeated link wins, and that all
// changes lead to a single update.
void CollisionEnv::setPadding(const std::vector<moveit_msgs::msg::LinkPadding>& padding)
{
  std::map<std::string, double> m;
  for (const auto& p : padding)
    m[p.link_name] = p.padding;
  setLinkPadding(m);
}

void CollisionEnv::getPadding(std::vector<moveit_msgs::msg::LinkPadding>& padding) const
{
  padding.clear();
  for (const auto& [name, p] : link_padding_)
  {
    moveit_msgs::msg::LinkPadding msg;
    msg.link_name = name;
    msg.padding = p;
    padding.push_back(msg);
  }
}

void CollisionEnv::setScale(const std::vector<moveit_msgs::msg::LinkScale>& scale)
{
  std::map<std::string, double> m;
  for (const auto& s : scale)
    m[s.link_name] = s.scale;
  setLinkScale(m);
}

void CollisionEnv::getScale(std::vector<moveit_msgs::msg::LinkScale>& scale) const
{
  scale.clear();
  for (const auto& [name, s] : link_scale_)
  {
    moveit_msgs::msg::LinkScale msg;
    msg.link_name = name;
    msg.scale = s;
    scale.push_back(msg);
  }
}

// Does nothing here; the links passed are those whose stored value really changed, and the setters
// never pass an empty list.
void CollisionEnv::updatedPaddingOrScaling(const std::vector<std::string>& /*links*/)
{
}
}  // namespace collision_detection
