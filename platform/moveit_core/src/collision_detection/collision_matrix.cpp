/*
 * Stores which pairs of named bodies may touch, as explicit pair entries and as per-name defaults,
 * each being ALWAYS, NEVER or CONDITIONAL with a callback that judges the contact. Pair entries
 * are written in both directions, so a lookup works with the names in either order. The callbacks
 * live in separate maps that the setters keep in step with the types: a plain value removes the
 * callback, a callback sets CONDITIONAL. getAllowedCollision brings the two levels together,
 * trying the explicit pair first and the defaults of both names after it.
 */
#include "moveit/collision_detection/collision_matrix.h"

#include <algorithm>
#include <iomanip>
#include <set>

#include <rcutils/logging_macros.h>

namespace collision_detection
{
namespace
{
constexpr const char* LOGNAME = "moveit_collision_detection.collision_matrix";
}

AllowedCollisionMatrix::AllowedCollisionMatrix() = default;

// Starting j at i includes each name paired with itself; setEntry fills in the mirrored direction.
// Names a, b give the pairs a-a, a-b and b-b.
AllowedCollisionMatrix::AllowedCollisionMatrix(const std::vector<std::string>& names, bool allowed)
{
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i; j < names.size(); ++j)
      setEntry(names[i], names[j], allowed);
}

// The order matters: disabled pairs come last, so a pair listed as both enabled and disabled ends
// up allowed. Links without default collision get an allowing default, which the enabled pairs
// then override one by one.
AllowedCollisionMatrix::AllowedCollisionMatrix(const srdf::Model& srdf)
{
  for (const std::string& name : srdf.getNoDefaultCollisionLinks())
    setDefaultEntry(name, true);
  for (const auto& pair : srdf.getEnabledCollisionPairs())
    setEntry(pair.link1_, pair.link2_, false);
  for (const auto& pair : srdf.getDisabledCollisionPairs())
    setEntry(pair.link1_, pair.link2_, true);
}

// A malformed message leaves the matrix empty instead of partly filled. Only the diagonal and the
// values right of it are read, so the lower half of the message has no effect.
AllowedCollisionMatrix::AllowedCollisionMatrix(const moveit_msgs::msg::AllowedCollisionMatrix& msg)
{
  if (msg.entry_names.size() != msg.entry_values.size() ||
      msg.default_entry_names.size() != msg.default_entry_values.size())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "The number of entry names does not match the number of entry values");
    return;
  }
  for (std::size_t i = 0; i < msg.entry_names.size(); ++i)
  {
    if (msg.entry_values[i].enabled.size() != msg.entry_names.size())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Row %zu of the allowed collision matrix has %zu values for %zu names", i,
                              msg.entry_values[i].enabled.size(), msg.entry_names.size());
      // Earlier rows may already be stored, so they are dropped before giving up.
      clear();
      return;
    }
    for (std::size_t j = i; j < msg.entry_names.size(); ++j)
      setEntry(msg.entry_names[i], msg.entry_names[j], msg.entry_values[i].enabled[j]);
  }
  for (std::size_t i = 0; i < msg.default_entry_names.size(); ++i)
    setDefaultEntry(msg.default_entry_names[i], msg.default_entry_values[i]);
}

// Looks at explicit pairs only. On false the output argument is left untouched, which
// getAllowedCollision relies on when it goes on to the defaults.
bool AllowedCollisionMatrix::getEntry(const std::string& name1, const std::string& name2,
                                      AllowedCollision::Type& allowed_collision_type) const
{
  auto it1 = entries_.find(name1);
  if (it1 == entries_.end())
    return false;
  auto it2 = it1->second.find(name2);
  if (it2 == it1->second.end())
    return false;
  allowed_collision_type = it2->second;
  return true;
}

bool AllowedCollisionMatrix::getEntry(const std::string& name1, const std::string& name2, DecideContactFn& fn) const
{
  auto it1 = allowed_contacts_.find(name1);
  if (it1 == allowed_contacts_.end())
    return false;
  auto it2 = it1->second.find(name2);
  if (it2 == it1->second.end())
    return false;
  fn = it2->second;
  return true;
}

// True only for a name that is part of an explicit pair; a name with just a default does not
// count.
bool AllowedCollisionMatrix::hasEntry(const std::string& name) const
{
  return entries_.count(name) > 0;
}

bool AllowedCollisionMatrix::hasEntry(const std::string& name1, const std::string& name2) const
{
  auto it1 = entries_.find(name1);
  return it1 != entries_.end() && it1->second.count(name2) > 0;
}

void AllowedCollisionMatrix::removeEntry(const std::string& name1, const std::string& name2)
{
  // Both directions must go, or a lookup with the names swapped would still find the pair. For a
  // name paired with itself the second pass simply finds nothing.
  for (const auto& [a, b] : { std::make_pair(name1, name2), std::make_pair(name2, name1) })
  {
    auto it = entries_.find(a);
    if (it != entries_.end())
    {
      it->second.erase(b);
      // Rows are erased when they become empty, so that hasEntry and getAllEntryNames do not
      // report a name that has no pairs left.
      if (it->second.empty())
        entries_.erase(it);
    }
    auto jt = allowed_contacts_.find(a);
    if (jt != allowed_contacts_.end())
    {
      jt->second.erase(b);
      if (jt->second.empty())
        allowed_contacts_.erase(jt);
    }
  }
}

// Removes the name's own row and then its column in every other row. Its default entry, if there
// is one, stays in force.
void AllowedCollisionMatrix::removeEntry(const std::string& name)
{
  entries_.erase(name);
  allowed_contacts_.erase(name);
  for (auto it = entries_.begin(); it != entries_.end();)
  {
    it->second.erase(name);
    // Erasing yields the next valid iterator; incrementing an erased one would be undefined.
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
  for (auto it = allowed_contacts_.begin(); it != allowed_contacts_.end();)
  {
    it->second.erase(name);
    it = it->second.empty() ? allowed_contacts_.erase(it) : std::next(it);
  }
}

void AllowedCollisionMatrix::setEntry(const std::string& name1, const std::string& name2, bool allowed)
{
  const AllowedCollision::Type v = allowed ? AllowedCollision::ALWAYS : AllowedCollision::NEVER;
  entries_[name1][name2] = v;
  entries_[name2][name1] = v;
  // a plain entry replaces a callback
  for (const auto& [a, b] : { std::make_pair(name1, name2), std::make_pair(name2, name1) })
  {
    auto it = allowed_contacts_.find(a);
    if (it != allowed_contacts_.end())
    {
      it->second.erase(b);
      if (it->second.empty())
        allowed_contacts_.erase(it);
    }
  }
}

// Type and callback are stored together in both directions, so each CONDITIONAL pair has its
// callback whichever name is asked first.
void AllowedCollisionMatrix::setEntry(const std::string& name1, const std::string& name2, const DecideContactFn& fn)
{
  entries_[name1][name2] = AllowedCollision::CONDITIONAL;
  entries_[name2][name1] = AllowedCollision::CONDITIONAL;
  allowed_contacts_[name1][name2] = fn;
  allowed_contacts_[name2][name1] = fn;
}

// Pairs the name with those already known, including names that only have a default, but not with
// itself. With a, b known, setting d writes a-d and b-d; on an empty matrix nothing is stored.
void AllowedCollisionMatrix::setEntry(const std::string& name, bool allowed)
{
  std::vector<std::string> names;
  getAllEntryNames(names);
  for (const std::string& other : names)
    if (other != name)
      setEntry(other, name, allowed);
}

void AllowedCollisionMatrix::setEntry(const std::string& name, const std::vector<std::string>& other_names,
                                      bool allowed)
{
  for (const std::string& other : other_names)
    if (other != name)
      setEntry(other, name, allowed);
}

void AllowedCollisionMatrix::setEntry(const std::vector<std::string>& names1, const std::vector<std::string>& names2,
                                      bool allowed)
{
  for (const std::string& name : names1)
    setEntry(name, names2, allowed);
}

// Rewrites existing pairs only: no pair is added and the defaults keep their values. Since no pair
// stays CONDITIONAL, all pair callbacks are dropped.
void AllowedCollisionMatrix::setEntry(bool allowed)
{
  const AllowedCollision::Type v = allowed ? AllowedCollision::ALWAYS : AllowedCollision::NEVER;
  for (auto& [name, row] : entries_)
    for (auto& [other, type] : row)
      type = v;
  allowed_contacts_.clear();
}

void AllowedCollisionMatrix::getAllEntryNames(std::vector<std::string>& names) const
{
  // The set merges names found in both maps and gives a sorted order, which fixes the row and
  // column order in getMessage and print.
  std::set<std::string> all;
  for (const auto& [name, row] : entries_)
    all.insert(name);
  for (const auto& [name, type] : default_entries_)
    all.insert(name);
  names.assign(all.begin(), all.end());
}

// The message holds plain booleans, so callbacks cannot be carried: a CONDITIONAL pair or default
// is written as false, and so is a pair without an entry.
void AllowedCollisionMatrix::getMessage(moveit_msgs::msg::AllowedCollisionMatrix& msg) const
{
  msg.entry_names.clear();
  msg.entry_values.clear();
  msg.default_entry_names.clear();
  msg.default_entry_values.clear();

  getAllEntryNames(msg.entry_names);
  msg.entry_values.resize(msg.entry_names.size());
  for (std::size_t i = 0; i < msg.entry_names.size(); ++i)
  {
    msg.entry_values[i].enabled.resize(msg.entry_names.size(), false);
    for (std::size_t j = i; j < msg.entry_names.size(); ++j)
    {
      AllowedCollision::Type type = AllowedCollision::NEVER;
      const bool allowed = getEntry(msg.entry_names[i], msg.entry_names[j], type) && type == AllowedCollision::ALWAYS;
      msg.entry_values[i].enabled[j] = allowed;
    }
  }
  // Copies the upper half into the lower one, making the message symmetric: row 2, column 0 takes
  // the value of row 0, column 2.
  for (std::size_t i = 0; i < msg.entry_names.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      msg.entry_values[i].enabled[j] = msg.entry_values[j].enabled[i];

  for (const auto& [name, type] : default_entries_)
  {
    msg.default_entry_names.push_back(name);
    msg.default_entry_values.push_back(type == AllowedCollision::ALWAYS);
  }
}

void AllowedCollisionMatrix::clear()
{
  entries_.clear();
  allowed_contacts_.clear();
  default_entries_.clear();
  default_allowed_contacts_.clear();
}

void AllowedCollisionMatrix::setDefaultEntry(const std::string& name, bool allowed)
{
  default_entries_[name] = allowed ? AllowedCollision::ALWAYS : AllowedCollision::NEVER;
  // A callback left behind would still be found by the callback lookup although the type is no
  // longer CONDITIONAL.
  default_allowed_contacts_.erase(name);
}

void AllowedCollisionMatrix::setDefaultEntry(const std::string& name, const DecideContactFn& fn)
{
  default_entries_[name] = AllowedCollision::CONDITIONAL;
  default_allowed_contacts_[name] = fn;
}

bool AllowedCollisionMatrix::getDefaultEntry(const std::string& name, AllowedCollision::Type& allowed_collision) const
{
  auto it = default_entries_.find(name);
  if (it == default_entries_.end())
    return false;
  allowed_collision = it->second;
  return true;
}

bool AllowedCollisionMatrix::getDefaultEntry(const std::string& name, DecideContactFn& fn) const
{
  auto it = default_allowed_contacts_.find(name);
  if (it == default_allowed_contacts_.end())
    return false;
  fn = it->second;
  return true;
}

// An explicit pair wins over the defaults. With one default, that one decides; with two, the
// stricter does, in the order NEVER, CONDITIONAL, ALWAYS. So ALWAYS with CONDITIONAL gives
// CONDITIONAL, and either with NEVER gives NEVER. False means that nothing is known about the
// pair.
bool AllowedCollisionMatrix::getAllowedCollision(const std::string& name1, const std::string& name2,
                                                 AllowedCollision::Type& allowed_collision) const
{
  if (getEntry(name1, name2, allowed_collision))
    return true;
  AllowedCollision::Type t1 = AllowedCollision::NEVER, t2 = AllowedCollision::NEVER;
  const bool found1 = getDefaultEntry(name1, t1);
  const bool found2 = getDefaultEntry(name2, t2);
  if (!found1 && !found2)
    return false;
  if (found1 && !found2)
    allowed_collision = t1;
  else if (!found1 && found2)
    allowed_collision = t2;
  else if (t1 == AllowedCollision::NEVER || t2 == AllowedCollision::NEVER)
    allowed_collision = AllowedCollision::NEVER;
  else if (t1 == AllowedCollision::CONDITIONAL || t2 == AllowedCollision::CONDITIONAL)
    allowed_collision = AllowedCollision::CONDITIONAL;
  else
    allowed_collision = AllowedCollision::ALWAYS;
  return true;
}

// Looks at callbacks only, so the type overload should be asked first: with one default NEVER and
// the other CONDITIONAL, that overload reports NEVER while this one still returns the callback.
bool AllowedCollisionMatrix::getAllowedCollision(const std::string& name1, const std::string& name2,
                                                 DecideContactFn& fn) const
{
  if (getEntry(name1, name2, fn))
    return true;
  // An explicit non-conditional entry overrides any default callback.
  AllowedCollision::Type explicit_type;
  if (getEntry(name1, name2, explicit_type))
    return false;
  DecideContactFn f1, f2;
  const bool found1 = getDefaultEntry(name1, f1);
  const bool found2 = getDefaultEntry(name2, f2);
  if (found1 && found2)
  {
    // Both callbacks must accept the contact; the second is not called once the first refuses.
    // They are captured by copy because the locals are gone when the lambda runs.
    fn = [f1, f2](Contact& c) { return f1(c) && f2(c); };
    return true;
  }
  if (found1 || found2)
  {
    fn = found1 ? f1 : f2;
    return true;
  }
  return false;
}

// Prints 1 for ALWAYS, 0 for NEVER, ? for CONDITIONAL and - for nothing known. The column between
// the bars is the name's default; the cells after it show the combined result, with defaults
// applied.
void AllowedCollisionMatrix::print(std::ostream& out) const
{
  std::vector<std::string> names;
  getAllEntryNames(names);
  std::size_t width = 4;
  for (const auto& n : names)
    width = std::max(width, n.size());
  // The 9 extra columns match what precedes the cells in each row: 3 for the index, 3 for the
  // opening bar, 1 for the default and 2 for the closing bar. A longest name of 10 characters
  // gives 19.
  out << std::setw(static_cast<int>(width + 9)) << "";
  for (std::size_t i = 0; i < names.size(); ++i)
    out << std::setw(3) << i;
  out << "\n";
  for (std::size_t i = 0; i < names.size(); ++i)
  {
    out << std::setw(static_cast<int>(width)) << names[i] << std::setw(3) << i;
    AllowedCollision::Type def;
    out << " | " << (getDefaultEntry(names[i], def) ? (def == AllowedCollision::ALWAYS ? '1' : (def == AllowedCollision::NEVER ? '0' : '?')) : '-') << " |";
    for (const auto& other : names)
    {
      AllowedCollision::Type t;
      out << std::setw(3) << (getAllowedCollision(names[i], other, t) ?
                                  (t == AllowedCollision::ALWAYS ? '1' : (t == AllowedCollision::NEVER ? '0' : '?')) :
                                  '-');
    }
    out << "\n";
  }
}
}  // namespace collision_detection
