#ifndef ZEK__OCTREE_MESSAGE_HPP_
#define ZEK__OCTREE_MESSAGE_HPP_

// An occupancy tree as a binary octomap message, written straight into the
// message's data (internal; needs octomap). liboctomap's own
// writeBinaryData() reports "Writing N nodes to output stream..." on the
// process's stderr with every map (unless built without debug output); the
// node writes the same stream through writeBinaryNode(), which prints
// nothing, so that no descriptor of the process has to be touched.

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

#include <octomap/OcTree.h>

#include "octomap_msgs/msg/octomap.hpp"

namespace zek
{
namespace octree_message
{
/// A stream buffer that appends to a byte vector (no intermediate string).
class ByteSink : public std::streambuf
{
public:
  explicit ByteSink(std::vector<std::int8_t> & out) : out_(out) {}

protected:
  int_type overflow(int_type c) override
  {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      out_.push_back(static_cast<std::int8_t>(traits_type::to_char_type(c)));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char * s, std::streamsize n) override
  {
    const auto * bytes = reinterpret_cast<const std::int8_t *>(s);
    out_.insert(out_.end(), bytes, bytes + n);
    return n;
  }

private:
  std::vector<std::int8_t> & out_;
};

/// `tree` as octomap_msgs' binary message (id, resolution, binary, data),
/// byte for byte what octomap_msgs::binaryMapToMsg gives. False when the
/// stream failed.
inline bool toBinaryMsg(const octomap::OcTree & tree, octomap_msgs::msg::Octomap & msg)
{
  msg.id = tree.getTreeType();
  msg.resolution = tree.getResolution();
  msg.binary = true;
  msg.data.clear();
  // Two bytes per inner node: reserve roughly what the tree needs.
  msg.data.reserve(tree.size() / 4u + 2u);
  ByteSink sink(msg.data);
  std::ostream stream(&sink);
  if (tree.getRoot() != nullptr) {
    tree.writeBinaryNode(stream, tree.getRoot());
  }
  return static_cast<bool>(stream);
}
}  // namespace octree_message
}  // namespace zek

#endif  // ZEK__OCTREE_MESSAGE_HPP_
