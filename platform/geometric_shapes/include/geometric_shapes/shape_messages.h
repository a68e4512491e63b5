#pragma once

#include <boost/variant.hpp>
#include <shape_msgs/msg/mesh.hpp>
#include <shape_msgs/msg/plane.hpp>
#include <shape_msgs/msg/solid_primitive.hpp>

namespace shapes
{
/// Any of the shape messages a collision object may carry.
using ShapeMsg = boost::variant<shape_msgs::msg::SolidPrimitive, shape_msgs::msg::Mesh, shape_msgs::msg::Plane>;
}  // namespace shapes
