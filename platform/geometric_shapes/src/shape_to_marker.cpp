/*
 * Fills a visualization marker from a solid primitive message, a mesh message or an in-memory
 * shape, through three overloads that call one another. A Shape is first converted to a message,
 * whose content picks the overload that fills the marker. Cones go through a triangle mesh
 * instead. The message overloads reject bad input by throwing std::runtime_error, which the Shape
 * overload turns into a false return.
 */
#include "geometric_shapes/shape_to_marker.h"

#include <stdexcept>
#include <string>

#include "geometric_shapes/shape_operations.h"

namespace shapes
{
void constructMarkerFromShape(const shape_msgs::msg::SolidPrimitive& shape_msg, visualization_msgs::msg::Marker& mk)
{
  using P = shape_msgs::msg::SolidPrimitive;
  using M = visualization_msgs::msg::Marker;
  const auto& d = shape_msg.dimensions;
  // Must run before the indexed reads in each case, because operator[] does no bounds check on the
  // dimensions.
  auto need = [&](std::size_t n) {
    if (d.size() < n)
      throw std::runtime_error("Solid primitive of type " + std::to_string(shape_msg.type) + " needs " +
                               std::to_string(n) + " dimensions for a marker");
  };
  switch (shape_msg.type)
  {
    case P::SPHERE:
      need(1);
      mk.type = M::SPHERE;
      // Marker scale holds full extents, so a radius of 0.5 becomes a scale of 1.0 on each axis.
      mk.scale.x = mk.scale.y = mk.scale.z = 2.0 * d[P::SPHERE_RADIUS];
      break;
    case P::BOX:
      need(3);
      mk.type = M::CUBE;
      mk.scale.x = d[P::BOX_X];
      mk.scale.y = d[P::BOX_Y];
      mk.scale.z = d[P::BOX_Z];
      break;
    case P::CYLINDER:
      need(2);
      mk.type = M::CYLINDER;
      mk.scale.x = mk.scale.y = 2.0 * d[P::CYLINDER_RADIUS];
      mk.scale.z = d[P::CYLINDER_HEIGHT];
      break;
    // A temporary Cone goes to the Shape overload, which meshes it, so a converted cone ends up as
    // a TRIANGLE_LIST.
    case P::CONE:
    {
      need(2);
      std::unique_ptr<Shape> cone(new Cone(d[P::CONE_RADIUS], d[P::CONE_HEIGHT]));
      constructMarkerFromShape(cone.get(), mk, true);
      break;
    }
    default:
      throw std::runtime_error("Solid primitive of type " + std::to_string(shape_msg.type) + " has no marker");
  }
}

void constructMarkerFromShape(const shape_msgs::msg::Mesh& shape_msg, visualization_msgs::msg::Marker& mk,
                              bool /*use_mesh_triangle_list*/)
{
  if (shape_msg.triangles.empty() || shape_msg.vertices.empty())
    throw std::runtime_error("Mesh message without triangles has no marker");
  mk.type = visualization_msgs::msg::Marker::TRIANGLE_LIST;
  // The points are copied unscaled, so a scale of 1 keeps the mesh at its real size.
  mk.scale.x = mk.scale.y = mk.scale.z = 1.0;
  mk.points.clear();
  // Each triangle adds its own three points and shared vertices repeat: 12 triangles give 36
  // points.
  mk.points.reserve(shape_msg.triangles.size() * 3);
  for (const auto& t : shape_msg.triangles)
    for (auto idx : t.vertex_indices)
    {
      if (idx >= shape_msg.vertices.size())
        throw std::runtime_error("Mesh triangle index " + std::to_string(idx) + " is out of range");
      mk.points.push_back(shape_msg.vertices[idx]);
    }
}

bool constructMarkerFromShape(const Shape* shape, visualization_msgs::msg::Marker& mk, bool use_mesh_triangle_list)
{
  if (!shape)
    return false;
  if (shape->type == CONE)
  {
    // The mesh carries type MESH, so the recursive call skips this branch and takes the message
    // route below.
    std::unique_ptr<Mesh> mesh(createMeshFromShape(shape));
    if (!mesh)
      return false;
    return constructMarkerFromShape(mesh.get(), mk, use_mesh_triangle_list);
  }
  ShapeMsg msg;
  if (!constructMsgFromShape(shape, msg))
    return false;
  try
  {
    if (const auto* prim = boost::get<shape_msgs::msg::SolidPrimitive>(&msg))
      constructMarkerFromShape(*prim, mk);
    else if (const auto* mesh = boost::get<shape_msgs::msg::Mesh>(&msg))
      constructMarkerFromShape(*mesh, mk, use_mesh_triangle_list);
    else
      return false;
  }
  catch (const std::runtime_error&)
  {
    return false;
  }
  return true;
}
}  // namespace shapes
