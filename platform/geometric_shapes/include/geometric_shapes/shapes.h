#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "geometric_shapes/visibility_control.hpp"

namespace octomap
{
class OcTree;
}

/// Geometric shapes for collision checking and display. Dimensions are in
/// metres; every shape is centred on its own frame (cylinders and cones along z).
namespace shapes
{
enum ShapeType
{
  UNKNOWN_SHAPE,
  SPHERE,
  CYLINDER,
  CONE,
  BOX,
  PLANE,
  MESH,
  OCTREE
};

GEOMETRIC_SHAPES_PUBLIC std::ostream& operator<<(std::ostream& ss, ShapeType type);

/// Base of every shape. Shapes are shared between scenes through ShapeConstPtr,
/// so a shape that is in use must not be changed: clone it and change the clone.
class GEOMETRIC_SHAPES_PUBLIC Shape
{
public:
  Shape();
  virtual ~Shape();

  /// A deep copy; the caller owns it.
  virtual Shape* clone() const = 0;
  virtual void print(std::ostream& out = std::cout) const;
  /// Multiplies every dimension by scale.
  void scale(double scale);
  /// Grows every dimension outward by padding (metres).
  void padd(double padding);
  /// Scales about the shape's centre, then pads.
  virtual void scaleAndPadd(double scale, double padd) = 0;
  /// True for shapes that cannot be scaled or padded (planes, octrees).
  virtual bool isFixed() const;

  ShapeType type;
};

class GEOMETRIC_SHAPES_PUBLIC Sphere : public Shape
{
public:
  Sphere();
  explicit Sphere(double r);
  static const std::string STRING_NAME;
  Sphere* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  void scaleAndPadd(double scale, double padd) override;
  double radius;
};

/// Axis along z; length is the full height.
class GEOMETRIC_SHAPES_PUBLIC Cylinder : public Shape
{
public:
  Cylinder();
  Cylinder(double r, double l);
  static const std::string STRING_NAME;
  Cylinder* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  void scaleAndPadd(double scale, double padd) override;
  double length;
  double radius;
};

/// Axis along z, apex at +length/2, base of the given radius at -length/2.
class GEOMETRIC_SHAPES_PUBLIC Cone : public Shape
{
public:
  Cone();
  Cone(double r, double l);
  static const std::string STRING_NAME;
  Cone* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  void scaleAndPadd(double scale, double padd) override;
  double length;
  double radius;
};

/// Full side lengths along x, y and z.
class GEOMETRIC_SHAPES_PUBLIC Box : public Shape
{
public:
  Box();
  Box(double x, double y, double z);
  static const std::string STRING_NAME;
  Box* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  void scaleAndPadd(double scale, double padd) override;
  double size[3];
};

/// A triangle mesh. Arrays are owned by the mesh: vertices holds 3 doubles per
/// vertex, triangles 3 vertex indices per triangle; the normal arrays are
/// null until computed.
class GEOMETRIC_SHAPES_PUBLIC Mesh : public Shape
{
public:
  Mesh();
  Mesh(unsigned int v_count, unsigned int t_count);
  ~Mesh() override;
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  static const std::string STRING_NAME;
  Mesh* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  /// Scales about the mean of the vertices and moves each vertex away from it by padd.
  void scaleAndPadd(double scale, double padd) override;
  /// Unit normals of the triangles (zero for degenerate ones).
  void computeTriangleNormals();
  /// Area-weighted mean of the adjacent triangles' normals.
  void computeVertexNormals();
  /// Merges vertices closer than threshold and reindexes the triangles.
  void mergeVertices(double threshold);

  unsigned int vertex_count;
  double* vertices;
  unsigned int triangle_count;
  unsigned int* triangles;
  double* triangle_normals;
  double* vertex_normals;
};

/// The half space a*x + b*y + c*z + d <= 0 bounded by the infinite plane.
class GEOMETRIC_SHAPES_PUBLIC Plane : public Shape
{
public:
  Plane();
  Plane(double pa, double pb, double pc, double pd);
  static const std::string STRING_NAME;
  Plane* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  void scaleAndPadd(double scale, double padd) override;
  bool isFixed() const override;
  double a, b, c, d;
};

/// An occupancy map. The tree is shared, never copied: clones share it too.
class GEOMETRIC_SHAPES_PUBLIC OcTree : public Shape
{
public:
  OcTree();
  explicit OcTree(const std::shared_ptr<const octomap::OcTree>& t);
  static const std::string STRING_NAME;
  OcTree* clone() const override;
  void print(std::ostream& out = std::cout) const override;
  void scaleAndPadd(double scale, double padd) override;
  bool isFixed() const override;
  std::shared_ptr<const octomap::OcTree> octree;
};

using ShapePtr = std::shared_ptr<Shape>;
using ShapeConstPtr = std::shared_ptr<const Shape>;
using SpherePtr = std::shared_ptr<Sphere>;
using SphereConstPtr = std::shared_ptr<const Sphere>;
using CylinderPtr = std::shared_ptr<Cylinder>;
using CylinderConstPtr = std::shared_ptr<const Cylinder>;
using ConePtr = std::shared_ptr<Cone>;
using ConeConstPtr = std::shared_ptr<const Cone>;
using BoxPtr = std::shared_ptr<Box>;
using BoxConstPtr = std::shared_ptr<const Box>;
using MeshPtr = std::shared_ptr<Mesh>;
using MeshConstPtr = std::shared_ptr<const Mesh>;
using PlanePtr = std::shared_ptr<Plane>;
using PlaneConstPtr = std::shared_ptr<const Plane>;
using OcTreePtr = std::shared_ptr<OcTree>;
using OcTreeConstPtr = std::shared_ptr<const OcTree>;
}  // namespace shapes
