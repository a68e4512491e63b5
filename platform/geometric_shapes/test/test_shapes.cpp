// Shapes, their messages, meshes from files and octree messages.
#include <gtest/gtest.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <geometric_shapes/shape_operations.h>
#include <geometric_shapes/shape_to_marker.h>
#include <geometric_shapes/shapes.h>
#include <octomap/OcTree.h>
#include <octomap_msgs/conversions.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using shape_msgs::msg::SolidPrimitive;

namespace
{
// A unit cube [0,1]^3 as 12 outward triangles.
const float CUBE[12][3][3] = {
  { { 0, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } }, { { 0, 0, 0 }, { 1, 1, 0 }, { 1, 0, 0 } },
  { { 0, 0, 1 }, { 1, 0, 1 }, { 1, 1, 1 } }, { { 0, 0, 1 }, { 1, 1, 1 }, { 0, 1, 1 } },
  { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 0, 1 } }, { { 0, 0, 0 }, { 1, 0, 1 }, { 0, 0, 1 } },
  { { 1, 0, 0 }, { 1, 1, 0 }, { 1, 1, 1 } }, { { 1, 0, 0 }, { 1, 1, 1 }, { 1, 0, 1 } },
  { { 1, 1, 0 }, { 0, 1, 0 }, { 0, 1, 1 } }, { { 1, 1, 0 }, { 0, 1, 1 }, { 1, 1, 1 } },
  { { 0, 1, 0 }, { 0, 0, 0 }, { 0, 0, 1 } }, { { 0, 1, 0 }, { 0, 0, 1 }, { 0, 1, 1 } },
};

void writeBinaryStl(const fs::path& path, float size)
{
  std::ofstream out(path, std::ios::binary);
  char header[80] = "binary cube";
  out.write(header, 80);
  const std::uint32_t n = 12;
  out.write(reinterpret_cast<const char*>(&n), 4);
  for (const auto& tri : CUBE)
  {
    const float normal[3] = { 0, 0, 0 };
    out.write(reinterpret_cast<const char*>(normal), sizeof(normal));
    for (const auto& v : tri)
      for (float c : v)
      {
        const float s = c * size;
        out.write(reinterpret_cast<const char*>(&s), 4);
      }
    const std::uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}

void writeAsciiStl(const fs::path& path, float size)
{
  std::ofstream out(path);
  out << "solid cube\n";
  for (const auto& tri : CUBE)
  {
    out << " facet normal 0 0 0\n  outer loop\n";
    for (const auto& v : tri)
      out << "   vertex " << v[0] * size << " " << v[1] * size << " " << v[2] * size << "\n";
    out << "  endloop\n endfacet\n";
  }
  out << "endsolid cube\n";
}

class TempDir
{
public:
  TempDir()
  {
    char tmpl[] = "/tmp/geometric_shapes_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

SolidPrimitive primitive(std::uint8_t type, std::initializer_list<double> dims)
{
  SolidPrimitive p;
  p.type = type;
  for (double d : dims)
    p.dimensions.push_back(d);
  return p;
}
}  // namespace

// Every shape kind survives shape -> message -> shape with its dimensions in
// the right slots (cylinder and cone take the radius first in the
// constructor but store the height first in the message).
TEST(ShapeMessages, RoundTripKeepsDimensions)
{
  struct Case
  {
    std::shared_ptr<shapes::Shape> shape;
    std::function<void(const shapes::Shape&)> check;
  };
  const Case cases[] = {
    { std::make_shared<shapes::Box>(0.1, 0.2, 0.3),
      [](const shapes::Shape& s) {
        const auto& b = static_cast<const shapes::Box&>(s);
        EXPECT_DOUBLE_EQ(b.size[0], 0.1);
        EXPECT_DOUBLE_EQ(b.size[1], 0.2);
        EXPECT_DOUBLE_EQ(b.size[2], 0.3);
      } },
    { std::make_shared<shapes::Sphere>(0.25),
      [](const shapes::Shape& s) { EXPECT_DOUBLE_EQ(static_cast<const shapes::Sphere&>(s).radius, 0.25); } },
    { std::make_shared<shapes::Cylinder>(0.05, 0.4),
      [](const shapes::Shape& s) {
        EXPECT_DOUBLE_EQ(static_cast<const shapes::Cylinder&>(s).radius, 0.05);
        EXPECT_DOUBLE_EQ(static_cast<const shapes::Cylinder&>(s).length, 0.4);
      } },
    { std::make_shared<shapes::Cone>(0.07, 0.3),
      [](const shapes::Shape& s) {
        EXPECT_DOUBLE_EQ(static_cast<const shapes::Cone&>(s).radius, 0.07);
        EXPECT_DOUBLE_EQ(static_cast<const shapes::Cone&>(s).length, 0.3);
      } },
    { std::make_shared<shapes::Plane>(0.0, 0.0, 1.0, -0.5),
      [](const shapes::Shape& s) {
        const auto& p = static_cast<const shapes::Plane&>(s);
        EXPECT_EQ(Eigen::Vector4d(p.a, p.b, p.c, p.d), Eigen::Vector4d(0, 0, 1, -0.5));
      } },
    { std::shared_ptr<shapes::Shape>(shapes::createMeshFromShape(shapes::Box(1.0, 2.0, 3.0))),
      [](const shapes::Shape& s) {
        const auto& m = static_cast<const shapes::Mesh&>(s);
        EXPECT_EQ(m.vertex_count, 8u);
        EXPECT_EQ(m.triangle_count, 12u);
        EXPECT_TRUE(shapes::computeShapeExtents(&m).isApprox(Eigen::Vector3d(1, 2, 3)));
      } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(shapes::shapeStringName(c.shape.get()));
    shapes::ShapeMsg msg;
    ASSERT_TRUE(shapes::constructMsgFromShape(c.shape.get(), msg));
    std::unique_ptr<shapes::Shape> back(shapes::constructShapeFromMsg(msg));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, c.shape->type);
    c.check(*back);
  }

  // The message slots themselves, as other ROS code reads them.
  shapes::ShapeMsg msg;
  shapes::Cylinder cyl(0.05, 0.4);
  ASSERT_TRUE(shapes::constructMsgFromShape(&cyl, msg));
  const auto& prim = boost::get<SolidPrimitive>(msg);
  EXPECT_EQ(prim.type, SolidPrimitive::CYLINDER);
  EXPECT_DOUBLE_EQ(prim.dimensions[SolidPrimitive::CYLINDER_HEIGHT], 0.4);
  EXPECT_DOUBLE_EQ(prim.dimensions[SolidPrimitive::CYLINDER_RADIUS], 0.05);

  shapes::OcTree octree(std::make_shared<const octomap::OcTree>(0.1));
  EXPECT_FALSE(shapes::constructMsgFromShape(&octree, msg));
}

TEST(ShapeMessages, MalformedMessagesGiveNoShape)
{
  const double nan = std::nan("");
  const SolidPrimitive bad[] = {
    primitive(SolidPrimitive::BOX, { 0.1, 0.2 }),           // too few dimensions
    primitive(SolidPrimitive::SPHERE, {}),                  // none at all
    primitive(SolidPrimitive::CYLINDER, { 0.3, nan }),      // not finite
    primitive(SolidPrimitive::BOX, { 0.1, -0.2, 0.3 }),     // negative
    primitive(SolidPrimitive::PRISM, { 0.1 }),              // not supported
    primitive(42, { 0.1, 0.1, 0.1 }),                       // unknown type
  };
  for (const auto& p : bad)
  {
    std::unique_ptr<shapes::Shape> s(shapes::constructShapeFromMsg(p));
    EXPECT_FALSE(s) << "type " << int(p.type) << " with " << p.dimensions.size() << " dimensions";
  }

  shape_msgs::msg::Mesh mesh;
  mesh.vertices.resize(3);
  mesh.triangles.resize(1);
  mesh.triangles[0].vertex_indices = { 0, 1, 3 };  // index 3 does not exist
  EXPECT_FALSE(std::unique_ptr<shapes::Shape>(shapes::constructShapeFromMsg(mesh)));
  mesh.triangles[0].vertex_indices = { 0, 1, 2 };
  mesh.vertices[1].x = 1.0;
  mesh.vertices[2].y = 1.0;
  EXPECT_TRUE(std::unique_ptr<shapes::Shape>(shapes::constructShapeFromMsg(mesh)));

  shape_msgs::msg::Plane plane;  // all-zero normal
  EXPECT_FALSE(std::unique_ptr<shapes::Shape>(shapes::constructShapeFromMsg(plane)));
}

// Padding grows every surface outward by the padding; scale multiplies first.
TEST(Shapes, ScaleAndPaddGrowSurfacesOutward)
{
  struct Case
  {
    std::shared_ptr<shapes::Shape> shape;
    double scale, padd;
    Eigen::Vector3d extents;
  };
  const Case cases[] = {
    { std::make_shared<shapes::Box>(0.1, 0.2, 0.3), 1.0, 0.01, { 0.12, 0.22, 0.32 } },
    { std::make_shared<shapes::Box>(0.1, 0.2, 0.3), 2.0, 0.0, { 0.2, 0.4, 0.6 } },
    { std::make_shared<shapes::Sphere>(0.1), 1.5, 0.05, { 0.4, 0.4, 0.4 } },
    { std::make_shared<shapes::Cylinder>(0.1, 0.5), 1.0, 0.02, { 0.24, 0.24, 0.54 } },
    { std::make_shared<shapes::Cone>(0.1, 0.5), 2.0, 0.0, { 0.4, 0.4, 1.0 } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(shapes::shapeStringName(c.shape.get()));
    std::unique_ptr<shapes::Shape> s(c.shape->clone());
    s->scaleAndPadd(c.scale, c.padd);
    EXPECT_TRUE(shapes::computeShapeExtents(s.get()).isApprox(c.extents, 1e-12))
        << shapes::computeShapeExtents(s.get()).transpose();
    // the original is untouched
    EXPECT_FALSE(shapes::computeShapeExtents(c.shape.get()).isApprox(c.extents, 1e-12));
  }

  // A mesh vertex moves away from the centroid by the padding.
  std::unique_ptr<shapes::Mesh> cube(shapes::createMeshFromShape(shapes::Box(2.0, 2.0, 2.0)));
  cube->padd(0.5);
  for (unsigned int i = 0; i < cube->vertex_count; ++i)
    EXPECT_NEAR(Eigen::Map<const Eigen::Vector3d>(cube->vertices + 3 * i).norm(), std::sqrt(3.0) + 0.5, 1e-12);

  shapes::Plane plane(0, 0, 1, 0);
  plane.scaleAndPadd(3.0, 1.0);
  EXPECT_EQ(plane.d, 0.0);
  EXPECT_TRUE(plane.isFixed());
}

TEST(Shapes, OcTreeSharesItsTree)
{
  auto tree = std::make_shared<octomap::OcTree>(0.05);
  tree->updateNode(octomap::point3d(0.1f, 0.0f, 0.0f), true);
  shapes::OcTree shape(tree);
  std::unique_ptr<shapes::OcTree> copy(shape.clone());
  EXPECT_EQ(copy->octree.get(), tree.get());
  EXPECT_EQ(copy->type, shapes::OCTREE);
  EXPECT_TRUE(copy->isFixed());
}

TEST(Meshes, TriangleSoupMergesSharedVertices)
{
  // Two triangles of a unit square share an edge: 4 distinct vertices.
  const shapes::VertexVector soup = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
  std::unique_ptr<shapes::Mesh> m(shapes::createMeshFromVertices(soup));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->vertex_count, 4u);
  EXPECT_EQ(m->triangle_count, 2u);
  ASSERT_TRUE(m->triangle_normals);
  for (unsigned int t = 0; t < 2; ++t)
    EXPECT_TRUE(Eigen::Map<const Eigen::Vector3d>(m->triangle_normals + 3 * t).isApprox(Eigen::Vector3d::UnitZ()));

  EXPECT_FALSE(std::unique_ptr<shapes::Mesh>(shapes::createMeshFromVertices({ { 0, 0, 0 }, { 1, 0, 0 } }, { 0, 1, 2 })));
  EXPECT_FALSE(std::unique_ptr<shapes::Mesh>(
      shapes::createMeshFromVertices({ { 0, 0, 0 }, { 1, 0, std::nan("") }, { 0, 1, 0 } }, { 0, 1, 2 })));
}

// STL files, binary and ASCII, reached by plain path, file:// and package://
// (through an ament index laid out the way an install would).
TEST(Meshes, ResourcesLoadThroughEveryScheme)
{
  TempDir tmp;
  const fs::path share = tmp.path() / "share" / "zek_test_meshes";
  fs::create_directories(share / "meshes");
  fs::create_directories(tmp.path() / "share" / "ament_index" / "resource_index" / "packages");
  std::ofstream(tmp.path() / "share" / "ament_index" / "resource_index" / "packages" / "zek_test_meshes").put('\n');
  writeBinaryStl(share / "meshes" / "cube.stl", 0.2f);
  writeAsciiStl(tmp.path() / "ascii_cube.stl", 0.3f);
  ASSERT_EQ(setenv("AMENT_PREFIX_PATH", tmp.path().c_str(), 1), 0);

  struct Case
  {
    std::string resource;
    Eigen::Vector3d scale;
    Eigen::Vector3d extents;
  };
  const Case cases[] = {
    { (share / "meshes" / "cube.stl").string(), Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(0.2) },
    { "file://" + (share / "meshes" / "cube.stl").string(), Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(0.2) },
    { "package://zek_test_meshes/meshes/cube.stl", Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(0.2) },
    { "package://zek_test_meshes/meshes/cube.stl", Eigen::Vector3d(1.0, 2.0, 0.5), Eigen::Vector3d(0.2, 0.4, 0.1) },
    { (tmp.path() / "ascii_cube.stl").string(), Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(0.3) },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.resource);
    std::unique_ptr<shapes::Mesh> m(shapes::createMeshFromResource(c.resource, c.scale));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->triangle_count, 12u);
    EXPECT_EQ(m->vertex_count, 8u);
    EXPECT_TRUE(shapes::computeShapeExtents(m.get()).isApprox(c.extents, 1e-6))
        << shapes::computeShapeExtents(m.get()).transpose();
  }

  for (const std::string missing : { "package://no_such_package/cube.stl", "package://zek_test_meshes/none.stl",
                                     "file:///nonexistent/cube.stl", "" })
    EXPECT_FALSE(std::unique_ptr<shapes::Mesh>(shapes::createMeshFromResource(missing))) << missing;

  // a file that is not a mesh at all
  std::ofstream(tmp.path() / "junk.stl") << "this is not a mesh";
  EXPECT_FALSE(std::unique_ptr<shapes::Mesh>(shapes::createMeshFromResource((tmp.path() / "junk.stl").string())));
}

TEST(ShapeExtents, BoundingSphereEnclosesTheShape)
{
  const std::shared_ptr<shapes::Shape> all[] = {
    std::make_shared<shapes::Box>(0.1, 0.2, 0.3), std::make_shared<shapes::Sphere>(0.2),
    std::make_shared<shapes::Cylinder>(0.1, 0.6), std::make_shared<shapes::Cone>(0.1, 0.6),
    std::make_shared<shapes::Cone>(0.5, 0.2) };
  for (const auto& s : all)
  {
    SCOPED_TRACE(shapes::shapeStringName(s.get()));
    Eigen::Vector3d center;
    double radius;
    shapes::computeShapeBoundingSphere(s.get(), center, radius);
    std::unique_ptr<shapes::Mesh> mesh(shapes::createMeshFromShape(s.get()));
    ASSERT_TRUE(mesh);
    double farthest = 0.0;
    for (unsigned int i = 0; i < mesh->vertex_count; ++i)
      farthest = std::max(farthest, (Eigen::Map<const Eigen::Vector3d>(mesh->vertices + 3 * i) - center).norm());
    EXPECT_LE(farthest, radius + 1e-12);
    EXPECT_GE(farthest, radius * 0.98);  // and it is tight
  }
}

TEST(ShapeMarkers, PrimitivesAndMeshes)
{
  visualization_msgs::msg::Marker mk;
  shapes::Cylinder cyl(0.1, 0.5);
  ASSERT_TRUE(shapes::constructMarkerFromShape(&cyl, mk));
  EXPECT_EQ(mk.type, visualization_msgs::msg::Marker::CYLINDER);
  EXPECT_DOUBLE_EQ(mk.scale.x, 0.2);
  EXPECT_DOUBLE_EQ(mk.scale.z, 0.5);

  std::unique_ptr<shapes::Mesh> cube(shapes::createMeshFromShape(shapes::Box(1, 1, 1)));
  ASSERT_TRUE(shapes::constructMarkerFromShape(cube.get(), mk));
  EXPECT_EQ(mk.type, visualization_msgs::msg::Marker::TRIANGLE_LIST);
  EXPECT_EQ(mk.points.size(), 36u);

  shapes::Plane plane;
  EXPECT_FALSE(shapes::constructMarkerFromShape(&plane, mk));
}

// Binary and full octomap messages read back to the same occupied cells.
TEST(OctomapConversions, BinaryAndFullRoundTrip)
{
  octomap::OcTree tree(0.05);
  const octomap::point3d occupied[] = { { 0.1f, 0.2f, 0.3f }, { -0.4f, 0.0f, 0.05f }, { 1.0f, 1.0f, 1.0f } };
  for (const auto& p : occupied)
    for (int i = 0; i < 3; ++i)
      tree.updateNode(p, true);
  tree.updateNode(octomap::point3d(0.5f, 0.5f, 0.5f), false);
  tree.updateInnerOccupancy();

  for (bool binary : { true, false })
  {
    SCOPED_TRACE(binary ? "binary" : "full");
    octomap_msgs::msg::Octomap msg;
    ASSERT_TRUE(binary ? octomap_msgs::binaryMapToMsg(tree, msg) : octomap_msgs::fullMapToMsg(tree, msg));
    EXPECT_EQ(msg.binary, binary);
    EXPECT_EQ(msg.id, "OcTree");
    EXPECT_DOUBLE_EQ(msg.resolution, 0.05);
    std::unique_ptr<octomap::AbstractOcTree> abstract(octomap_msgs::msgToMap(msg));
    auto* back = dynamic_cast<octomap::OcTree*>(abstract.get());
    ASSERT_TRUE(back);
    for (const auto& p : occupied)
    {
      const octomap::OcTreeNode* n = back->search(p);
      ASSERT_TRUE(n);
      EXPECT_TRUE(back->isNodeOccupied(n));
    }
    const octomap::OcTreeNode* free_node = back->search(octomap::point3d(0.5f, 0.5f, 0.5f));
    ASSERT_TRUE(free_node);
    EXPECT_FALSE(back->isNodeOccupied(free_node));
    EXPECT_EQ(back->search(octomap::point3d(-1.0f, -1.0f, -1.0f)), nullptr);
  }

  octomap_msgs::msg::Octomap msg;
  ASSERT_TRUE(octomap_msgs::binaryMapToMsg(tree, msg));
  msg.id = "NoSuchTree";
  EXPECT_EQ(octomap_msgs::msgToMap(msg), nullptr);
}
