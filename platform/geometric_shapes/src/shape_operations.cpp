#include "geometric_shapes/shape_operations.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <rcutils/logging_macros.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <fstream>
#include <limits>
#include <sstream>

namespace shapes
{
namespace
{
constexpr const char* LOGNAME = "geometric_shapes";

bool finite(const Eigen::Vector3d& v)
{
  return v.allFinite();
}

Mesh* meshFromArrays(const std::vector<double>& vertices, const std::vector<unsigned int>& triangles)
{
  auto* mesh = new Mesh(static_cast<unsigned int>(vertices.size() / 3), static_cast<unsigned int>(triangles.size() / 3));
  std::copy(vertices.begin(), vertices.end(), mesh->vertices);
  std::copy(triangles.begin(), triangles.end(), mesh->triangles);
  mesh->computeTriangleNormals();
  mesh->computeVertexNormals();
  return mesh;
}

void collectNode(const aiScene* scene, const aiNode* node, const aiMatrix4x4& parent_transform,
                 const Eigen::Vector3d& scale, std::vector<double>& vertices, std::vector<unsigned int>& triangles)
{
  const aiMatrix4x4 transform = parent_transform * node->mTransformation;
  for (unsigned int m = 0; m < node->mNumMeshes; ++m)
  {
    const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
    const auto base = static_cast<unsigned int>(vertices.size() / 3);
    for (unsigned int i = 0; i < mesh->mNumVertices; ++i)
    {
      const aiVector3D v = transform * mesh->mVertices[i];
      vertices.push_back(v.x * scale.x());
      vertices.push_back(v.y * scale.y());
      vertices.push_back(v.z * scale.z());
    }
    // Points and lines carry no volume; only triangles go into the mesh.
    for (unsigned int f = 0; f < mesh->mNumFaces; ++f)
    {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3)
        continue;
      triangles.push_back(base + face.mIndices[0]);
      triangles.push_back(base + face.mIndices[1]);
      triangles.push_back(base + face.mIndices[2]);
    }
  }
  for (unsigned int c = 0; c < node->mNumChildren; ++c)
    collectNode(scene, node->mChildren[c], transform, scale, vertices, triangles);
}

Mesh* meshFromScene(const aiScene* scene, const Eigen::Vector3d& scale, const std::string& what)
{
  if (!scene || !scene->mRootNode || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE))
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh '%s' could not be read", what.c_str());
    return nullptr;
  }
  std::vector<double> vertices;
  std::vector<unsigned int> triangles;
  // The root's own transform often only converts the file's axis convention;
  // it is applied like any other node's.
  collectNode(scene, scene->mRootNode, aiMatrix4x4(), scale, vertices, triangles);
  if (triangles.empty())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh '%s' holds no triangles", what.c_str());
    return nullptr;
  }
  return meshFromArrays(vertices, triangles);
}

constexpr unsigned int IMPORT_FLAGS =
    aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType | aiProcess_OptimizeGraph;

bool startsWith(const std::string& s, const std::string& prefix)
{
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool validDimension(double d)
{
  return std::isfinite(d) && d >= 0.0;
}
}  // namespace

// ------------------------------------------------------------------ meshes

Mesh* createMeshFromVertices(const VertexVector& vertices, const std::vector<unsigned int>& triangles)
{
  if (triangles.size() % 3 != 0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh triangle list of %zu indices is not a multiple of 3", triangles.size());
    return nullptr;
  }
  for (const auto& v : vertices)
    if (!finite(v))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh vertex is not finite");
      return nullptr;
    }
  for (unsigned int idx : triangles)
    if (idx >= vertices.size())
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh triangle index %u is out of range (%zu vertices)", idx, vertices.size());
      return nullptr;
    }
  std::vector<double> flat;
  flat.reserve(vertices.size() * 3);
  for (const auto& v : vertices)
    flat.insert(flat.end(), { v.x(), v.y(), v.z() });
  return meshFromArrays(flat, triangles);
}

Mesh* createMeshFromVertices(const VertexVector& source)
{
  if (source.size() % 3 != 0)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Triangle soup of %zu vertices is not a multiple of 3", source.size());
    return nullptr;
  }
  std::vector<unsigned int> triangles(source.size());
  for (std::size_t i = 0; i < source.size(); ++i)
    triangles[i] = static_cast<unsigned int>(i);
  Mesh* mesh = createMeshFromVertices(source, triangles);
  if (mesh)
  {
    mesh->mergeVertices(1e-9);
    mesh->computeTriangleNormals();
    mesh->computeVertexNormals();
  }
  return mesh;
}

std::string resolveResourcePath(const std::string& resource)
{
  static const std::string PACKAGE = "package://";
  static const std::string FILE = "file://";
  if (startsWith(resource, PACKAGE))
  {
    const std::string rest = resource.substr(PACKAGE.size());
    const std::size_t slash = rest.find('/');
    const std::string package = rest.substr(0, slash);
    if (package.empty())
      return "";
    try
    {
      const std::string share = ament_index_cpp::get_package_share_directory(package);
      return slash == std::string::npos ? share : share + rest.substr(slash);
    }
    catch (const std::exception& e)
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Package '%s' of resource '%s' not found: %s", package.c_str(),
                              resource.c_str(), e.what());
      return "";
    }
  }
  if (startsWith(resource, FILE))
    return resource.substr(FILE.size());
  return resource;
}

Mesh* createMeshFromResource(const std::string& resource)
{
  return createMeshFromResource(resource, Eigen::Vector3d::Ones());
}

Mesh* createMeshFromResource(const std::string& resource, const Eigen::Vector3d& scale)
{
  const std::string path = resolveResourcePath(resource);
  if (path.empty())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Cannot resolve mesh resource '%s'", resource.c_str());
    return nullptr;
  }
  std::ifstream probe(path, std::ios::binary);
  if (!probe)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh file '%s' (from '%s') cannot be opened", path.c_str(), resource.c_str());
    return nullptr;
  }
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path, IMPORT_FLAGS);
  if (!scene)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh file '%s' could not be read: %s", path.c_str(), importer.GetErrorString());
    return nullptr;
  }
  return meshFromScene(scene, scale, resource);
}

Mesh* createMeshFromBinary(const char* buffer, std::size_t size, const std::string& assimp_hint)
{
  return createMeshFromBinary(buffer, size, Eigen::Vector3d::Ones(), assimp_hint);
}

Mesh* createMeshFromBinary(const char* buffer, std::size_t size, const Eigen::Vector3d& scale,
                           const std::string& assimp_hint)
{
  if (!buffer || size == 0)
    return nullptr;
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFileFromMemory(buffer, size, IMPORT_FLAGS, assimp_hint.c_str());
  if (!scene)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh data could not be read: %s", importer.GetErrorString());
    return nullptr;
  }
  return meshFromScene(scene, scale, "<memory>");
}

// ------------------------------------------------------------ tessellations

Mesh* createMeshFromShape(const Box& box)
{
  const double x = box.size[0] / 2.0, y = box.size[1] / 2.0, z = box.size[2] / 2.0;
  VertexVector v = { { -x, -y, -z }, { x, -y, -z }, { x, y, -z }, { -x, y, -z },
                     { -x, -y, z },  { x, -y, z },  { x, y, z },  { -x, y, z } };
  // outward-facing (counter-clockwise seen from outside)
  const std::vector<unsigned int> t = { 0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                        1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7 };
  return createMeshFromVertices(v, t);
}

Mesh* createMeshFromShape(const Sphere& sphere)
{
  constexpr unsigned int RINGS = 12, SEGMENTS = 24;
  VertexVector v;
  std::vector<unsigned int> t;
  v.emplace_back(0.0, 0.0, sphere.radius);
  for (unsigned int r = 1; r < RINGS; ++r)
  {
    const double phi = M_PI * r / RINGS;
    for (unsigned int s = 0; s < SEGMENTS; ++s)
    {
      const double theta = 2.0 * M_PI * s / SEGMENTS;
      v.emplace_back(sphere.radius * std::sin(phi) * std::cos(theta), sphere.radius * std::sin(phi) * std::sin(theta),
                     sphere.radius * std::cos(phi));
    }
  }
  v.emplace_back(0.0, 0.0, -sphere.radius);
  const auto south = static_cast<unsigned int>(v.size() - 1);
  auto idx = [&](unsigned int ring, unsigned int seg) { return 1 + (ring - 1) * SEGMENTS + seg % SEGMENTS; };
  for (unsigned int s = 0; s < SEGMENTS; ++s)
  {
    t.insert(t.end(), { 0, idx(1, s), idx(1, s + 1) });
    for (unsigned int r = 1; r + 1 < RINGS; ++r)
      t.insert(t.end(), { idx(r, s), idx(r + 1, s), idx(r + 1, s + 1), idx(r, s), idx(r + 1, s + 1), idx(r, s + 1) });
    t.insert(t.end(), { south, idx(RINGS - 1, s + 1), idx(RINGS - 1, s) });
  }
  return createMeshFromVertices(v, t);
}

namespace
{
// A cylinder-like solid: a ring of radius r_bottom at -h/2 and r_top at +h/2
// (a cone has r_top 0, collapsed to its apex).
Mesh* createRevolution(double r_bottom, double r_top, double h)
{
  constexpr unsigned int SEGMENTS = 32;
  VertexVector v;
  std::vector<unsigned int> t;
  v.emplace_back(0.0, 0.0, -h / 2.0);  // 0: bottom centre
  v.emplace_back(0.0, 0.0, h / 2.0);   // 1: top centre (the apex of a cone)
  for (unsigned int s = 0; s < SEGMENTS; ++s)
  {
    const double a = 2.0 * M_PI * s / SEGMENTS;
    v.emplace_back(r_bottom * std::cos(a), r_bottom * std::sin(a), -h / 2.0);
  }
  const bool cone = r_top <= 0.0;
  if (!cone)
    for (unsigned int s = 0; s < SEGMENTS; ++s)
    {
      const double a = 2.0 * M_PI * s / SEGMENTS;
      v.emplace_back(r_top * std::cos(a), r_top * std::sin(a), h / 2.0);
    }
  auto b = [&](unsigned int s) { return 2 + s % SEGMENTS; };
  auto top = [&](unsigned int s) { return 2 + SEGMENTS + s % SEGMENTS; };
  for (unsigned int s = 0; s < SEGMENTS; ++s)
  {
    t.insert(t.end(), { 0, b(s + 1), b(s) });
    if (cone)
      t.insert(t.end(), { b(s), b(s + 1), 1 });
    else
      t.insert(t.end(), { b(s), b(s + 1), top(s + 1), b(s), top(s + 1), top(s), 1, top(s), top(s + 1) });
  }
  return createMeshFromVertices(v, t);
}
}  // namespace

Mesh* createMeshFromShape(const Cylinder& cylinder)
{
  return createRevolution(cylinder.radius, cylinder.radius, cylinder.length);
}

Mesh* createMeshFromShape(const Cone& cone)
{
  return createRevolution(cone.radius, 0.0, cone.length);
}

Mesh* createMeshFromShape(const Shape* shape)
{
  if (!shape)
    return nullptr;
  switch (shape->type)
  {
    case BOX:
      return createMeshFromShape(static_cast<const Box&>(*shape));
    case SPHERE:
      return createMeshFromShape(static_cast<const Sphere&>(*shape));
    case CYLINDER:
      return createMeshFromShape(static_cast<const Cylinder&>(*shape));
    case CONE:
      return createMeshFromShape(static_cast<const Cone&>(*shape));
    case MESH:
      return static_cast<const Mesh*>(shape)->clone();
    default:
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "A %s cannot be turned into a mesh", shapeStringName(shape).c_str());
      return nullptr;
  }
}

// ---------------------------------------------------------------- messages

Shape* constructShapeFromMsg(const shape_msgs::msg::SolidPrimitive& shape_msg)
{
  using P = shape_msgs::msg::SolidPrimitive;
  const auto& d = shape_msg.dimensions;
  std::size_t needed = 0;
  switch (shape_msg.type)
  {
    case P::BOX:
      needed = 3;
      break;
    case P::SPHERE:
      needed = 1;
      break;
    case P::CYLINDER:
    case P::CONE:
      needed = 2;
      break;
    default:
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Unsupported solid primitive type %d", static_cast<int>(shape_msg.type));
      return nullptr;
  }
  if (d.size() < needed)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Solid primitive of type %d needs %zu dimensions, has %zu",
                            static_cast<int>(shape_msg.type), needed, d.size());
    return nullptr;
  }
  for (std::size_t i = 0; i < needed; ++i)
    if (!validDimension(d[i]))
    {
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Solid primitive of type %d has an invalid dimension %g",
                              static_cast<int>(shape_msg.type), d[i]);
      return nullptr;
    }
  switch (shape_msg.type)
  {
    case P::BOX:
      return new Box(d[P::BOX_X], d[P::BOX_Y], d[P::BOX_Z]);
    case P::SPHERE:
      return new Sphere(d[P::SPHERE_RADIUS]);
    case P::CYLINDER:
      return new Cylinder(d[P::CYLINDER_RADIUS], d[P::CYLINDER_HEIGHT]);
    default:
      return new Cone(d[P::CONE_RADIUS], d[P::CONE_HEIGHT]);
  }
}

Shape* constructShapeFromMsg(const shape_msgs::msg::Mesh& shape_msg)
{
  if (shape_msg.triangles.empty() || shape_msg.vertices.empty())
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Mesh message without vertices or triangles");
    return nullptr;
  }
  VertexVector vertices;
  vertices.reserve(shape_msg.vertices.size());
  for (const auto& p : shape_msg.vertices)
    vertices.emplace_back(p.x, p.y, p.z);
  std::vector<unsigned int> triangles;
  triangles.reserve(shape_msg.triangles.size() * 3);
  for (const auto& t : shape_msg.triangles)
    triangles.insert(triangles.end(), t.vertex_indices.begin(), t.vertex_indices.end());
  return createMeshFromVertices(vertices, triangles);
}

Shape* constructShapeFromMsg(const shape_msgs::msg::Plane& shape_msg)
{
  const auto& c = shape_msg.coef;
  if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]) || !std::isfinite(c[3]) ||
      Eigen::Vector3d(c[0], c[1], c[2]).norm() < 1e-12)
  {
    RCUTILS_LOG_ERROR_NAMED(LOGNAME, "Plane message has no valid normal");
    return nullptr;
  }
  return new Plane(c[0], c[1], c[2], c[3]);
}

namespace
{
struct ShapeVisitor : public boost::static_visitor<Shape*>
{
  template <typename T>
  Shape* operator()(const T& msg) const
  {
    return constructShapeFromMsg(msg);
  }
};
}  // namespace

Shape* constructShapeFromMsg(const ShapeMsg& shape_msg)
{
  return boost::apply_visitor(ShapeVisitor(), shape_msg);
}

bool constructMsgFromShape(const Shape* shape, ShapeMsg& shape_msg)
{
  if (!shape)
    return false;
  using P = shape_msgs::msg::SolidPrimitive;
  P prim;
  switch (shape->type)
  {
    case SPHERE:
      prim.type = P::SPHERE;
      prim.dimensions.resize(1);
      prim.dimensions[P::SPHERE_RADIUS] = static_cast<const Sphere*>(shape)->radius;
      shape_msg = prim;
      return true;
    case BOX:
    {
      const auto* b = static_cast<const Box*>(shape);
      prim.type = P::BOX;
      prim.dimensions.resize(3);
      prim.dimensions[P::BOX_X] = b->size[0];
      prim.dimensions[P::BOX_Y] = b->size[1];
      prim.dimensions[P::BOX_Z] = b->size[2];
      shape_msg = prim;
      return true;
    }
    case CYLINDER:
    {
      const auto* c = static_cast<const Cylinder*>(shape);
      prim.type = P::CYLINDER;
      prim.dimensions.resize(2);
      prim.dimensions[P::CYLINDER_HEIGHT] = c->length;
      prim.dimensions[P::CYLINDER_RADIUS] = c->radius;
      shape_msg = prim;
      return true;
    }
    case CONE:
    {
      const auto* c = static_cast<const Cone*>(shape);
      prim.type = P::CONE;
      prim.dimensions.resize(2);
      prim.dimensions[P::CONE_HEIGHT] = c->length;
      prim.dimensions[P::CONE_RADIUS] = c->radius;
      shape_msg = prim;
      return true;
    }
    case PLANE:
    {
      const auto* p = static_cast<const Plane*>(shape);
      shape_msgs::msg::Plane msg;
      msg.coef = { p->a, p->b, p->c, p->d };
      shape_msg = msg;
      return true;
    }
    case MESH:
    {
      const auto* m = static_cast<const Mesh*>(shape);
      shape_msgs::msg::Mesh msg;
      msg.vertices.resize(m->vertex_count);
      for (unsigned int i = 0; i < m->vertex_count; ++i)
      {
        msg.vertices[i].x = m->vertices[3 * i];
        msg.vertices[i].y = m->vertices[3 * i + 1];
        msg.vertices[i].z = m->vertices[3 * i + 2];
      }
      msg.triangles.resize(m->triangle_count);
      for (unsigned int i = 0; i < m->triangle_count; ++i)
        for (int k = 0; k < 3; ++k)
          msg.triangles[i].vertex_indices[k] = m->triangles[3 * i + k];
      shape_msg = msg;
      return true;
    }
    default:
      RCUTILS_LOG_ERROR_NAMED(LOGNAME, "A %s has no shape message", shapeStringName(shape).c_str());
      return false;
  }
}

// ----------------------------------------------------------------- extents

Eigen::Vector3d computeShapeExtents(const Shape* shape)
{
  if (!shape)
    return Eigen::Vector3d::Zero();
  switch (shape->type)
  {
    case SPHERE:
    {
      const double d = 2.0 * static_cast<const Sphere*>(shape)->radius;
      return Eigen::Vector3d(d, d, d);
    }
    case BOX:
    {
      const auto* b = static_cast<const Box*>(shape);
      return Eigen::Vector3d(b->size[0], b->size[1], b->size[2]);
    }
    case CYLINDER:
    {
      const auto* c = static_cast<const Cylinder*>(shape);
      return Eigen::Vector3d(2.0 * c->radius, 2.0 * c->radius, c->length);
    }
    case CONE:
    {
      const auto* c = static_cast<const Cone*>(shape);
      return Eigen::Vector3d(2.0 * c->radius, 2.0 * c->radius, c->length);
    }
    case MESH:
    {
      const auto* m = static_cast<const Mesh*>(shape);
      if (m->vertex_count == 0)
        return Eigen::Vector3d::Zero();
      Eigen::Vector3d lo = Eigen::Map<const Eigen::Vector3d>(m->vertices), hi = lo;
      for (unsigned int i = 1; i < m->vertex_count; ++i)
      {
        Eigen::Map<const Eigen::Vector3d> v(m->vertices + 3 * i);
        lo = lo.cwiseMin(v);
        hi = hi.cwiseMax(v);
      }
      return hi - lo;
    }
    default:
      return Eigen::Vector3d::Zero();
  }
}

Eigen::Vector3d computeShapeExtents(const ShapeMsg& shape_msg)
{
  if (const auto* prim = boost::get<shape_msgs::msg::SolidPrimitive>(&shape_msg))
  {
    std::unique_ptr<Shape> s(constructShapeFromMsg(*prim));
    return computeShapeExtents(s.get());
  }
  if (const auto* mesh = boost::get<shape_msgs::msg::Mesh>(&shape_msg))
  {
    if (mesh->vertices.empty())
      return Eigen::Vector3d::Zero();
    Eigen::Vector3d lo(mesh->vertices[0].x, mesh->vertices[0].y, mesh->vertices[0].z), hi = lo;
    for (const auto& p : mesh->vertices)
    {
      const Eigen::Vector3d v(p.x, p.y, p.z);
      lo = lo.cwiseMin(v);
      hi = hi.cwiseMax(v);
    }
    return hi - lo;
  }
  return Eigen::Vector3d::Zero();
}

void computeShapeBoundingSphere(const Shape* shape, Eigen::Vector3d& center, double& radius)
{
  center.setZero();
  radius = 0.0;
  if (!shape)
    return;
  switch (shape->type)
  {
    case SPHERE:
      radius = static_cast<const Sphere*>(shape)->radius;
      break;
    case BOX:
      radius = computeShapeExtents(shape).norm() / 2.0;
      break;
    case CYLINDER:
    {
      const auto* c = static_cast<const Cylinder*>(shape);
      radius = std::hypot(c->radius, c->length / 2.0);
      break;
    }
    case CONE:
    {
      // Apex at +l/2, base rim at -l/2: the smallest sphere either has the
      // base circle as its equator or passes through apex and rim.
      const auto* c = static_cast<const Cone*>(shape);
      if (c->radius >= c->length)
      {
        center.z() = -c->length / 2.0;
        radius = c->radius;
      }
      else if (c->length > 0.0)
      {
        center.z() = -c->radius * c->radius / (2.0 * c->length);
        radius = c->length / 2.0 - center.z();
      }
      break;
    }
    case MESH:
    {
      const auto* m = static_cast<const Mesh*>(shape);
      if (m->vertex_count == 0)
        break;
      Eigen::Vector3d lo = Eigen::Map<const Eigen::Vector3d>(m->vertices), hi = lo;
      for (unsigned int i = 1; i < m->vertex_count; ++i)
      {
        lo = lo.cwiseMin(Eigen::Map<const Eigen::Vector3d>(m->vertices + 3 * i));
        hi = hi.cwiseMax(Eigen::Map<const Eigen::Vector3d>(m->vertices + 3 * i));
      }
      center = (lo + hi) / 2.0;
      for (unsigned int i = 0; i < m->vertex_count; ++i)
        radius = std::max(radius, (Eigen::Map<const Eigen::Vector3d>(m->vertices + 3 * i) - center).norm());
      break;
    }
    default:
      break;
  }
}

const std::string& shapeStringName(const Shape* shape)
{
  static const std::string UNKNOWN = "unknown";
  if (!shape)
    return UNKNOWN;
  switch (shape->type)
  {
    case SPHERE:
      return Sphere::STRING_NAME;
    case CYLINDER:
      return Cylinder::STRING_NAME;
    case CONE:
      return Cone::STRING_NAME;
    case BOX:
      return Box::STRING_NAME;
    case PLANE:
      return Plane::STRING_NAME;
    case MESH:
      return Mesh::STRING_NAME;
    case OCTREE:
      return OcTree::STRING_NAME;
    default:
      return UNKNOWN;
  }
}
}  // namespace shapes
