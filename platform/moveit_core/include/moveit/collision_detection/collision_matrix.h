#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <moveit_msgs/msg/allowed_collision_matrix.hpp>
#include <srdfdom/model.h>

#include "moveit/collision_detection/collision_common.h"
#include "moveit/macros/class_forward.h"
#include "moveit_core/visibility_control.hpp"

namespace collision_detection
{
namespace AllowedCollision
{
enum Type
{
  /// the pair is always checked
  NEVER,
  /// the pair is never checked
  ALWAYS,
  /// each contact is judged by a callback
  CONDITIONAL
};
}  // namespace AllowedCollision

/// Judges one contact of a CONDITIONAL pair: true when the contact is allowed.
using DecideContactFn = std::function<bool(collision_detection::Contact&)>;

/// Which pairs of bodies (robot links, attached bodies, world objects, all by
/// name) may touch. An explicit entry for a pair wins; otherwise the default
/// entries of the two names decide (a NEVER default of either name wins over
/// ALWAYS); a pair with neither is not allowed to collide.
class MOVEIT_CORE_PUBLIC AllowedCollisionMatrix
{
public:
  AllowedCollisionMatrix();
  /// Every pair of the names, allowed or not.
  explicit AllowedCollisionMatrix(const std::vector<std::string>& names, bool allowed = false);
  /// The SRDF's disabled collision pairs (allowed) and links without default collisions.
  explicit AllowedCollisionMatrix(const srdf::Model& srdf);
  /// From a message; a malformed message (sizes that disagree) gives an empty matrix and an error log.
  explicit AllowedCollisionMatrix(const moveit_msgs::msg::AllowedCollisionMatrix& msg);
  AllowedCollisionMatrix(const AllowedCollisionMatrix& acm) = default;
  AllowedCollisionMatrix& operator=(const AllowedCollisionMatrix& other) = default;

  /// The explicit entry of a pair; false when there is none.
  bool getEntry(const std::string& name1, const std::string& name2,
                AllowedCollision::Type& allowed_collision_type) const;
  /// The callback of a CONDITIONAL pair; false when the pair is not conditional.
  bool getEntry(const std::string& name1, const std::string& name2, DecideContactFn& fn) const;
  bool hasEntry(const std::string& name) const;
  bool hasEntry(const std::string& name1, const std::string& name2) const;
  void removeEntry(const std::string& name1, const std::string& name2);
  /// Removes every explicit entry of the name.
  void removeEntry(const std::string& name);

  void setEntry(const std::string& name1, const std::string& name2, bool allowed);
  void setEntry(const std::string& name1, const std::string& name2, const DecideContactFn& fn);
  /// The name against every name known so far.
  void setEntry(const std::string& name, bool allowed);
  void setEntry(const std::string& name, const std::vector<std::string>& other_names, bool allowed);
  void setEntry(const std::vector<std::string>& names1, const std::vector<std::string>& names2, bool allowed);
  /// Every known pair.
  void setEntry(bool allowed);

  /// Names that have an explicit or a default entry, sorted.
  void getAllEntryNames(std::vector<std::string>& names) const;
  /// Explicit entries as a square matrix over getAllEntryNames (CONDITIONAL
  /// pairs are written as not allowed), plus the default entries.
  void getMessage(moveit_msgs::msg::AllowedCollisionMatrix& msg) const;
  void clear();
  /// Number of names with explicit entries.
  std::size_t getSize() const { return entries_.size(); }

  /// What a name's pairs without explicit entries get.
  void setDefaultEntry(const std::string& name, bool allowed);
  void setDefaultEntry(const std::string& name, const DecideContactFn& fn);
  bool getDefaultEntry(const std::string& name, AllowedCollision::Type& allowed_collision) const;
  bool getDefaultEntry(const std::string& name, DecideContactFn& fn) const;

  /// The explicit entry, else the combined default entries; false when neither exists.
  bool getAllowedCollision(const std::string& name1, const std::string& name2,
                           AllowedCollision::Type& allowed_collision) const;
  bool getAllowedCollision(const std::string& name1, const std::string& name2, DecideContactFn& fn) const;

  void print(std::ostream& out) const;

private:
  std::map<std::string, std::map<std::string, AllowedCollision::Type>> entries_;
  std::map<std::string, std::map<std::string, DecideContactFn>> allowed_contacts_;
  std::map<std::string, AllowedCollision::Type> default_entries_;
  std::map<std::string, DecideContactFn> default_allowed_contacts_;
};
}  // namespace collision_detection
