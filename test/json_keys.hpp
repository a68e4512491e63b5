// The keys of a JSON object in the order the object keeps them (sorted), for
// comparing a document's layout with the one expected.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace json_keys
{
inline std::vector<std::string> keysOf(const nlohmann::json& object)
{
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}
}  // namespace json_keys
