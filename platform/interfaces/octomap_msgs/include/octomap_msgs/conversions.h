#pragma once

// Conversions between octomap trees and octomap_msgs/msg/Octomap. Header-only;
// users link octomap and the octomap_msgs interfaces (CMake target
// octomap_msgs_conversions).

#include <octomap/AbstractOcTree.h>
#include <octomap/AbstractOccupancyOcTree.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/msg/octomap.hpp>

#include <cstdint>
#include <sstream>
#include <string>

namespace octomap_msgs
{
namespace detail
{
inline void streamToData(const std::stringstream& stream, std::vector<int8_t>& data)
{
  const std::string s = stream.str();
  data.assign(s.begin(), s.end());
}

inline void dataToStream(const std::vector<int8_t>& data, std::stringstream& stream)
{
  stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
}  // namespace detail

/// A new tree of the message's type; the caller owns it. Null when the type
/// is unknown to octomap or the data does not read.
inline octomap::AbstractOcTree* fullMsgToMap(const msg::Octomap& msg)
{
  octomap::AbstractOcTree* tree = octomap::AbstractOcTree::createTree(msg.id, msg.resolution);
  if (!tree)
    return nullptr;
  std::stringstream datastream;
  if (!msg.data.empty())
  {
    detail::dataToStream(msg.data, datastream);
    if (!tree->readData(datastream))
    {
      delete tree;
      return nullptr;
    }
  }
  return tree;
}

/// Reads binary data into an existing tree (cleared first).
template <class TreeT>
void readTree(TreeT* octree, const msg::Octomap& msg)
{
  std::stringstream datastream;
  if (!msg.data.empty())
  {
    detail::dataToStream(msg.data, datastream);
    if (msg.binary)
      octree->readBinaryData(datastream);
    else
      octree->readData(datastream);
  }
}

/// A new occupancy tree from a binary message; null when the message is not
/// binary, names a type octomap does not know, or does not read.
inline octomap::AbstractOcTree* binaryMsgToMap(const msg::Octomap& msg)
{
  if (!msg.binary)
    return nullptr;
  octomap::AbstractOcTree* tree = octomap::AbstractOcTree::createTree(msg.id, msg.resolution);
  auto* occupancy = dynamic_cast<octomap::AbstractOccupancyOcTree*>(tree);
  if (!occupancy)
  {
    delete tree;
    return nullptr;
  }
  std::stringstream datastream;
  if (!msg.data.empty())
  {
    detail::dataToStream(msg.data, datastream);
    if (!occupancy->readBinaryData(datastream))
    {
      delete tree;
      return nullptr;
    }
  }
  return tree;
}

/// Binary or full, as the message says.
inline octomap::AbstractOcTree* msgToMap(const msg::Octomap& msg)
{
  return msg.binary ? binaryMsgToMap(msg) : fullMsgToMap(msg);
}

/// Occupancy only (free/occupied/unknown), as octomap's compact binary stream.
template <class TreeT>
bool binaryMapToMsgData(const TreeT& octomap, std::vector<int8_t>& mapData)
{
  std::stringstream datastream;
  if (!octomap.writeBinaryData(datastream))
    return false;
  detail::streamToData(datastream, mapData);
  return true;
}

template <class TreeT>
bool binaryMapToMsg(const TreeT& octomap, msg::Octomap& msg)
{
  msg.resolution = octomap.getResolution();
  msg.id = octomap.getTreeType();
  msg.binary = true;
  return binaryMapToMsgData(octomap, msg.data);
}

/// Every node's full data (log-odds included).
template <class TreeT>
bool fullMapToMsgData(const TreeT& octomap, std::vector<int8_t>& mapData)
{
  std::stringstream datastream;
  if (!octomap.writeData(datastream))
    return false;
  detail::streamToData(datastream, mapData);
  return true;
}

template <class TreeT>
bool fullMapToMsg(const TreeT& octomap, msg::Octomap& msg)
{
  msg.resolution = octomap.getResolution();
  msg.id = octomap.getTreeType();
  msg.binary = false;
  return fullMapToMsgData(octomap, msg.data);
}
}  // namespace octomap_msgs
