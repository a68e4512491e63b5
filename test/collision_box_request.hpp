// A request of the node's collision-box service: a cube in base_link, or its
// removal.
#pragma once

#include <memory>
#include <string>

#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"

namespace collision_box
{
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;

/// Adds (or, with `add` false, removes) the cube `id` of edge `size` centred
/// at (x, y, z) in base_link.
inline std::shared_ptr<UpdateBox::Request> boxRequest(const std::string& id, bool add, double x = 0.0, double y = 0.0,
                                                      double z = 0.0, double size = 0.1)
{
  auto r = std::make_shared<UpdateBox::Request>();
  r->operation = add ? UpdateBox::Request::ADD : UpdateBox::Request::REMOVE;
  r->id = id;
  r->frame_id = "base_link";
  r->shape = "box";
  r->dimensions = { size, size, size };
  r->x = x;
  r->y = y;
  r->z = z;
  return r;
}
}  // namespace collision_box
