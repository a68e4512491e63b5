#pragma once

#include <shape_msgs/msg/mesh.hpp>
#include <shape_msgs/msg/solid_primitive.hpp>
#include <visualization_msgs/msg/marker.hpp>

#include "geometric_shapes/shapes.h"
#include "geometric_shapes/visibility_control.hpp"

namespace shapes
{
/// Fills the marker's type, scale and (for meshes) points; pose, header,
/// colour and namespace are left to the caller. Throws std::runtime_error for
/// a primitive without enough dimensions or a mesh without triangles.
GEOMETRIC_SHAPES_PUBLIC void constructMarkerFromShape(const shape_msgs::msg::SolidPrimitive& shape_msg,
                                                      visualization_msgs::msg::Marker& mk);
/// Meshes become TRIANGLE_LIST markers (three points per triangle).
GEOMETRIC_SHAPES_PUBLIC void constructMarkerFromShape(const shape_msgs::msg::Mesh& shape_msg,
                                                      visualization_msgs::msg::Marker& mk,
                                                      bool use_mesh_triangle_list = true);
/// False for shapes a marker cannot show (planes, octrees).
GEOMETRIC_SHAPES_PUBLIC bool constructMarkerFromShape(const Shape* shape, visualization_msgs::msg::Marker& mk,
                                                      bool use_mesh_triangle_list = true);
}  // namespace shapes
