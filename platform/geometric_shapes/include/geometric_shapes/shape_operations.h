#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include "geometric_shapes/shape_messages.h"
#include "geometric_shapes/shapes.h"
#include "geometric_shapes/visibility_control.hpp"

namespace shapes
{
/// The same type as EigenSTL::vector_Vector3d.
using VertexVector = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

/// A mesh from vertices and triangles (3 indices each). Null (error logged)
/// when an index is out of range or a vertex is not finite.
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromVertices(const VertexVector& vertices,
                                                     const std::vector<unsigned int>& triangles);
/// A mesh from a triangle soup (3 consecutive vertices per triangle); equal vertices are merged.
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromVertices(const VertexVector& source);

/// Loads a mesh file (STL, OBJ, DAE, ... as Assimp reads them). The resource
/// is "package://<package>/<path>" (resolved in the package's share
/// directory), "file://<path>" or a plain path. Every mesh of the file is
/// merged, with the file's node transforms applied. Null on failure, with the
/// reason logged.
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromResource(const std::string& resource);
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromResource(const std::string& resource, const Eigen::Vector3d& scale);
/// The same from a file's bytes; assimp_hint is the file extension ("stl").
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromBinary(const char* buffer, std::size_t size,
                                                   const std::string& assimp_hint = std::string());
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromBinary(const char* buffer, std::size_t size, const Eigen::Vector3d& scale,
                                                   const std::string& assimp_hint = std::string());
/// The file path a resource names ("" when a package cannot be found).
GEOMETRIC_SHAPES_PUBLIC std::string resolveResourcePath(const std::string& resource);

/// A triangulation of a box, sphere, cylinder or cone (a mesh is copied);
/// null for planes and octrees.
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromShape(const Shape* shape);
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromShape(const Box& box);
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromShape(const Sphere& sphere);
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromShape(const Cylinder& cylinder);
GEOMETRIC_SHAPES_PUBLIC Mesh* createMeshFromShape(const Cone& cone);

/// Shapes from messages; null (error logged) for an unknown primitive type,
/// missing or non-finite dimensions, or a malformed mesh.
GEOMETRIC_SHAPES_PUBLIC Shape* constructShapeFromMsg(const shape_msgs::msg::SolidPrimitive& shape_msg);
GEOMETRIC_SHAPES_PUBLIC Shape* constructShapeFromMsg(const shape_msgs::msg::Mesh& shape_msg);
GEOMETRIC_SHAPES_PUBLIC Shape* constructShapeFromMsg(const shape_msgs::msg::Plane& shape_msg);
GEOMETRIC_SHAPES_PUBLIC Shape* constructShapeFromMsg(const ShapeMsg& shape_msg);
/// The message of a shape; false for octrees and unknown shapes.
GEOMETRIC_SHAPES_PUBLIC bool constructMsgFromShape(const Shape* shape, ShapeMsg& shape_msg);

/// Size of the axis-aligned box around the shape in its own frame (zero for
/// planes and octrees, which have no finite extent here).
GEOMETRIC_SHAPES_PUBLIC Eigen::Vector3d computeShapeExtents(const Shape* shape);
GEOMETRIC_SHAPES_PUBLIC Eigen::Vector3d computeShapeExtents(const ShapeMsg& shape_msg);
/// A sphere enclosing the shape (centre in the shape's frame).
GEOMETRIC_SHAPES_PUBLIC void computeShapeBoundingSphere(const Shape* shape, Eigen::Vector3d& center, double& radius);

/// "sphere", "box", "cylinder", "cone", "plane", "mesh", "octree" or "unknown".
GEOMETRIC_SHAPES_PUBLIC const std::string& shapeStringName(const Shape* shape);
}  // namespace shapes
