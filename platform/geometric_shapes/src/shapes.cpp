/*
 * Implements the shape classes: construction with a type tag, copying, printing, and resizing by a
 * scale factor plus a padding distance. Scaling or padding alone goes through scaleAndPadd with
 * the other argument neutral; planes and octrees ignore both and report themselves as fixed. Mesh
 * holds most of the logic, since it owns raw arrays for vertices, triangle indices and optional
 * normals that must stay in step. Its normals are computed on request, refreshed by a resize if
 * present, and discarded when merging vertices rebuilds the mesh.
 */
#include "geometric_shapes/shapes.h"

#include <octomap/OcTree.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace shapes
{
const std::string Sphere::STRING_NAME = "sphere";
const std::string Cylinder::STRING_NAME = "cylinder";
const std::string Cone::STRING_NAME = "cone";
const std::string Box::STRING_NAME = "box";
const std::string Mesh::STRING_NAME = "mesh";
const std::string Plane::STRING_NAME = "plane";
const std::string OcTree::STRING_NAME = "octree";

std::ostream& operator<<(std::ostream& ss, ShapeType type)
{
  switch (type)
  {
    case UNKNOWN_SHAPE:
      return ss << "unknown";
    case SPHERE:
      return ss << Sphere::STRING_NAME;
    case CYLINDER:
      return ss << Cylinder::STRING_NAME;
    case CONE:
      return ss << Cone::STRING_NAME;
    case BOX:
      return ss << Box::STRING_NAME;
    case PLANE:
      return ss << Plane::STRING_NAME;
    case MESH:
      return ss << Mesh::STRING_NAME;
    case OCTREE:
      return ss << OcTree::STRING_NAME;
  }
  // Reached only when the value matches no case above, for example an integer cast to ShapeType.
  return ss << "impossible";
}

// The base constructor runs first, so each derived constructor overwrites this tag in its body.
Shape::Shape() : type(UNKNOWN_SHAPE)
{
}

Shape::~Shape() = default;

void Shape::print(std::ostream& out) const
{
  out << "Shape[" << type << "] at " << this << std::endl;
}

void Shape::scale(double scale)
{
  scaleAndPadd(scale, 0.0);
}

void Shape::padd(double padding)
{
  scaleAndPadd(1.0, padding);
}

bool Shape::isFixed() const
{
  return false;
}

// ---------------------------------------------------------------- primitives

Sphere::Sphere() : radius(0.0)
{
  type = SPHERE;
}

Sphere::Sphere(double r) : radius(r)
{
  type = SPHERE;
}

Sphere* Sphere::clone() const
{
  return new Sphere(radius);
}

void Sphere::print(std::ostream& out) const
{
  out << "Sphere[radius=" << radius << "]" << std::endl;
}

void Sphere::scaleAndPadd(double scale, double padd)
{
  radius = radius * scale + padd;
}

Cylinder::Cylinder() : length(0.0), radius(0.0)
{
  type = CYLINDER;
}

// Takes the radius first, although length is the first member initialised. Both are doubles, so
// swapped arguments would still compile.
Cylinder::Cylinder(double r, double l) : length(l), radius(r)
{
  type = CYLINDER;
}

Cylinder* Cylinder::clone() const
{
  return new Cylinder(radius, length);
}

void Cylinder::print(std::ostream& out) const
{
  out << "Cylinder[radius=" << radius << ", length=" << length << "]" << std::endl;
}

// The length grows at both ends and so takes the padding twice. Radius 0.5 and length 2 with scale
// 2 and padding 0.1 become 1.1 and 4.2.
void Cylinder::scaleAndPadd(double scale, double padd)
{
  radius = radius * scale + padd;
  length = length * scale + 2.0 * padd;
}

Cone::Cone() : length(0.0), radius(0.0)
{
  type = CONE;
}

Cone::Cone(double r, double l) : length(l), radius(r)
{
  type = CONE;
}

Cone* Cone::clone() const
{
  return new Cone(radius, length);
}

void Cone::print(std::ostream& out) const
{
  out << "Cone[radius=" << radius << ", length=" << length << "]" << std::endl;
}

void Cone::scaleAndPadd(double scale, double padd)
{
  radius = radius * scale + padd;
  length = length * scale + 2.0 * padd;
}

Box::Box() : size{ 0.0, 0.0, 0.0 }
{
  type = BOX;
}

Box::Box(double x, double y, double z) : size{ x, y, z }
{
  type = BOX;
}

Box* Box::clone() const
{
  return new Box(size[0], size[1], size[2]);
}

void Box::print(std::ostream& out) const
{
  out << "Box[x=" << size[0] << ", y=" << size[1] << ", z=" << size[2] << "]" << std::endl;
}

// Sizes are full edge lengths, so padding counts once for each of the two opposite faces: an edge
// of 1 padded by 0.1 becomes 1.2.
void Box::scaleAndPadd(double scale, double padd)
{
  for (double& s : size)
    s = s * scale + 2.0 * padd;
}

Plane::Plane() : a(0.0), b(0.0), c(1.0), d(0.0)
{
  type = PLANE;
}

Plane::Plane(double pa, double pb, double pc, double pd) : a(pa), b(pb), c(pc), d(pd)
{
  type = PLANE;
}

Plane* Plane::clone() const
{
  return new Plane(a, b, c, d);
}

void Plane::print(std::ostream& out) const
{
  out << "Plane[a=" << a << ", b=" << b << ", c=" << c << ", d=" << d << "]" << std::endl;
}

// Leaves the coefficients untouched, in agreement with isFixed returning true.
void Plane::scaleAndPadd(double /*scale*/, double /*padd*/)
{
}

bool Plane::isFixed() const
{
  return true;
}

OcTree::OcTree()
{
  type = OCTREE;
}

OcTree::OcTree(const std::shared_ptr<const octomap::OcTree>& t) : octree(t)
{
  type = OCTREE;
}

// Copies only the shared pointer, so the clone and the original refer to the same const octomap
// tree.
OcTree* OcTree::clone() const
{
  return new OcTree(octree);
}

void OcTree::print(std::ostream& out) const
{
  // The pointer is null after default construction, so it is tested before the tree is queried.
  if (octree)
  {
    double x, y, z;
    octree->getMetricSize(x, y, z);
    out << "OcTree[resolution=" << octree->getResolution() << ", size=" << x << "x" << y << "x" << z
        << ", leaves=" << octree->getNumLeafNodes() << "]" << std::endl;
  }
  else
    out << "OcTree[empty]" << std::endl;
}

void OcTree::scaleAndPadd(double /*scale*/, double /*padd*/)
{
}

bool OcTree::isFixed() const
{
  return true;
}

// ---------------------------------------------------------------------- mesh

Mesh::Mesh()
  : vertex_count(0)
  , vertices(nullptr)
  , triangle_count(0)
  , triangles(nullptr)
  , triangle_normals(nullptr)
  , vertex_normals(nullptr)
{
  type = MESH;
}

// The trailing parentheses zero the arrays, so until the caller fills them every vertex is at the
// origin and every triangle index is 0. Normals stay null until computed.
Mesh::Mesh(unsigned int v_count, unsigned int t_count)
  : vertex_count(v_count)
  , vertices(new double[v_count * 3]())
  , triangle_count(t_count)
  , triangles(new unsigned int[t_count * 3]())
  , triangle_normals(nullptr)
  , vertex_normals(nullptr)
{
  type = MESH;
}

// The mesh owns all four arrays, so any buffer assigned to these pointers must come from new[].
// Deleting a null pointer does nothing, which covers absent normals.
Mesh::~Mesh()
{
  delete[] vertices;
  delete[] triangles;
  delete[] triangle_normals;
  delete[] vertex_normals;
}

// Makes a deep copy. The constructor allocates vertices and triangles, while normal arrays are
// allocated only if the source has them, so a null pointer keeps meaning "not computed".
Mesh* Mesh::clone() const
{
  auto* m = new Mesh(vertex_count, triangle_count);
  std::copy(vertices, vertices + vertex_count * 3, m->vertices);
  std::copy(triangles, triangles + triangle_count * 3, m->triangles);
  if (triangle_normals)
  {
    m->triangle_normals = new double[triangle_count * 3];
    std::copy(triangle_normals, triangle_normals + triangle_count * 3, m->triangle_normals);
  }
  if (vertex_normals)
  {
    m->vertex_normals = new double[vertex_count * 3];
    std::copy(vertex_normals, vertex_normals + vertex_count * 3, m->vertex_normals);
  }
  return m;
}

void Mesh::print(std::ostream& out) const
{
  out << "Mesh[vertices=" << vertex_count << ", triangles=" << triangle_count << "]" << std::endl;
}

// Moves each vertex along the ray from the mean of all vertices. Padding is therefore a distance
// along that ray, not along the face normal: a cube with corners at ±1 padded by 0.1 grows by
// about 0.058 per coordinate at each corner.
void Mesh::scaleAndPadd(double scale, double padd)
{
  if (vertex_count == 0)
    return;
  Eigen::Vector3d c = Eigen::Vector3d::Zero();
  for (unsigned int i = 0; i < vertex_count; ++i)
    c += Eigen::Map<const Eigen::Vector3d>(vertices + 3 * i);
  c /= static_cast<double>(vertex_count);
  for (unsigned int i = 0; i < vertex_count; ++i)
  {
    Eigen::Map<Eigen::Vector3d> v(vertices + 3 * i);
    Eigen::Vector3d d = v - c;
    const double norm = d.norm();
    // A vertex at distance 2 with scale 1.5 and padding 0.1 gets the factor 1.55 and ends at
    // distance 3.1. One that sits on the centre has no direction to move in, and dividing by its
    // norm would blow up.
    if (norm > 1e-12)
      v = c + d * (scale + padd / norm);
    else
      v = c;
  }
  // Normals no longer match the moved vertices; drop what is stale.
  if (triangle_normals)
    computeTriangleNormals();
  if (vertex_normals)
    computeVertexNormals();
}

// Takes the normal from the cross product of two edges, so its sign follows the index order:
// (0,0,0), (1,0,0), (0,1,0) gives +z. An existing array is reused, which relies on triangle_count
// not having changed since it was allocated.
void Mesh::computeTriangleNormals()
{
  if (!triangle_normals && triangle_count > 0)
    triangle_normals = new double[triangle_count * 3];
  for (unsigned int i = 0; i < triangle_count; ++i)
  {
    Eigen::Map<const Eigen::Vector3d> a(vertices + 3 * triangles[3 * i]);
    Eigen::Map<const Eigen::Vector3d> b(vertices + 3 * triangles[3 * i + 1]);
    Eigen::Map<const Eigen::Vector3d> c(vertices + 3 * triangles[3 * i + 2]);
    Eigen::Vector3d n = (b - a).cross(c - a);
    const double norm = n.norm();
    // A degenerate triangle has no usable direction and gets a zero normal instead of a division
    // by almost zero.
    if (norm > 1e-15)
      n /= norm;
    else
      n.setZero();
    Eigen::Map<Eigen::Vector3d>(triangle_normals + 3 * i) = n;
  }
}

// Sums the unnormalised normals of the triangles around each vertex, then normalises, so larger
// triangles weigh more. It works from vertices and triangles alone and does not need
// computeTriangleNormals first.
void Mesh::computeVertexNormals()
{
  if (vertex_count == 0)
    return;
  if (!vertex_normals)
    vertex_normals = new double[vertex_count * 3];
  // The sums below add in place, so values from an earlier call must be cleared.
  std::fill(vertex_normals, vertex_normals + vertex_count * 3, 0.0);
  for (unsigned int i = 0; i < triangle_count; ++i)
  {
    const unsigned int* t = triangles + 3 * i;
    Eigen::Map<const Eigen::Vector3d> a(vertices + 3 * t[0]);
    Eigen::Map<const Eigen::Vector3d> b(vertices + 3 * t[1]);
    Eigen::Map<const Eigen::Vector3d> c(vertices + 3 * t[2]);
    // The cross product's length is twice the area: the weighting comes for free.
    const Eigen::Vector3d n = (b - a).cross(c - a);
    for (int k = 0; k < 3; ++k)
      Eigen::Map<Eigen::Vector3d>(vertex_normals + 3 * t[k]) += n;
  }
  for (unsigned int i = 0; i < vertex_count; ++i)
  {
    Eigen::Map<Eigen::Vector3d> n(vertex_normals + 3 * i);
    const double norm = n.norm();
    // A vertex that no triangle uses keeps its zero normal.
    if (norm > 1e-15)
      n /= norm;
  }
}

// Merges each vertex into an already kept one within the threshold, so the result depends on
// vertex order. With threshold 0.1 and x values 0, 0.08 and 0.16, the second merges into the
// first, but the third is 0.16 from the kept point and stays, giving the remap 0, 0, 1.
void Mesh::mergeVertices(double threshold)
{
  if (vertex_count == 0)
    return;
  // Avoids dividing by zero. The distance test still uses the threshold itself, so 0 merges only
  // exact duplicates.
  const double cell = threshold > 0.0 ? threshold : 1e-12;
  // Bucket vertices on a grid of the threshold's size; a neighbour within the
  // threshold lies in one of the 27 surrounding cells.
  using Key = std::tuple<long long, long long, long long>;
  std::map<Key, std::vector<unsigned int>> grid;
  std::vector<unsigned int> remap(vertex_count);
  std::vector<double> kept;
  kept.reserve(vertex_count * 3);
  for (unsigned int i = 0; i < vertex_count; ++i)
  {
    Eigen::Map<const Eigen::Vector3d> v(vertices + 3 * i);
    const Key k{ static_cast<long long>(std::floor(v.x() / cell)), static_cast<long long>(std::floor(v.y() / cell)),
                 static_cast<long long>(std::floor(v.z() / cell)) };
    long long found = -1;
    for (long long dx = -1; dx <= 1 && found < 0; ++dx)
      for (long long dy = -1; dy <= 1 && found < 0; ++dy)
        for (long long dz = -1; dz <= 1 && found < 0; ++dz)
        {
          auto it = grid.find(Key{ std::get<0>(k) + dx, std::get<1>(k) + dy, std::get<2>(k) + dz });
          if (it == grid.end())
            continue;
          // The grid stores indices into kept, not into the original vertices.
          for (unsigned int j : it->second)
            if ((Eigen::Map<const Eigen::Vector3d>(kept.data() + 3 * j) - v).norm() <= threshold)
            {
              found = j;
              break;
            }
        }
    if (found < 0)
    {
      found = static_cast<long long>(kept.size() / 3);
      kept.insert(kept.end(), { v.x(), v.y(), v.z() });
      grid[k].push_back(static_cast<unsigned int>(found));
    }
    remap[i] = static_cast<unsigned int>(found);
  }
  // An equal count means nothing merged and the remap is the identity, so the arrays and any
  // normals stay as they are.
  if (kept.size() / 3 == vertex_count)
    return;
  // Triangles that collapse to an edge or a point go away.
  std::vector<unsigned int> tris;
  tris.reserve(triangle_count * 3);
  for (unsigned int i = 0; i < triangle_count; ++i)
  {
    const unsigned int a = remap[triangles[3 * i]], b = remap[triangles[3 * i + 1]], c = remap[triangles[3 * i + 2]];
    if (a != b && b != c && a != c)
      tris.insert(tris.end(), { a, b, c });
  }
  // The old arrays can go only now that kept and tris hold everything needed. Normals were sized
  // for the old counts and are not rebuilt here; call the compute methods again if they are
  // needed.
  delete[] vertices;
  delete[] triangles;
  delete[] triangle_normals;
  delete[] vertex_normals;
  triangle_normals = nullptr;
  vertex_normals = nullptr;
  vertex_count = static_cast<unsigned int>(kept.size() / 3);
  vertices = new double[kept.size()];
  std::copy(kept.begin(), kept.end(), vertices);
  triangle_count = static_cast<unsigned int>(tris.size() / 3);
  triangles = new unsigned int[tris.size() > 0 ? tris.size() : 1];
  std::copy(tris.begin(), tris.end(), triangles);
}
}  // namespace shapes
