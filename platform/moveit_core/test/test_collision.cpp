// Collision checking of the test arm on FCL: world objects of every kind,
// padding, the allowed collision matrix, touch links and contact limits.
//
// Geometry at the home pose (all joints 0, arm straight up), model frame:
//   forearm (link4) cylinder r 0.045 around x = 0.085, z 0.77 .. 0.93
//   flange (link6) disc r 0.04 around x = 0.085, top face z = 1.09
//   upper-arm beam (link2) box x 0.01 .. 0.09, y +-0.045, z 0.39 .. 0.61
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <geometric_shapes/shape_operations.h>
#include <geometric_shapes/shapes.h>
#include <moveit/collision_detection/collision_matrix.h>
#include <moveit/collision_detection_fcl/collision_env_fcl.h>
#include <moveit/robot_state/robot_state.h>
#include <octomap/OcTree.h>

#include "arm_model.h"

using collision_detection::AllowedCollisionMatrix;
using collision_detection::CollisionEnvFCL;
using collision_detection::CollisionRequest;
using collision_detection::CollisionResult;

namespace
{
Eigen::Isometry3d at(double x, double y, double z)
{
  return Eigen::Isometry3d(Eigen::Translation3d(x, y, z));
}

shapes::ShapeConstPtr box(double s)
{
  return std::make_shared<const shapes::Box>(s, s, s);
}

class CollisionTest : public ::testing::Test
{
protected:
  CollisionTest()
    : model_(test_arm::model())
    , env_(model_)
    , acm_(*model_->getSRDF())
    , state_(model_)
  {
    state_.setToDefaultValues();
    state_.update();
  }

  void setJoints(const std::vector<double>& q)
  {
    state_.setJointGroupPositions("xm_group", q);
    state_.update();
  }

  CollisionResult check(const CollisionRequest& req = CollisionRequest())
  {
    CollisionResult res;
    env_.checkCollision(req, res, state_, acm_);
    return res;
  }

  static CollisionRequest withContacts(std::size_t max, std::size_t per_pair)
  {
    CollisionRequest req;
    req.contacts = true;
    req.max_contacts = max;
    req.max_contacts_per_pair = per_pair;
    return req;
  }

  moveit::core::RobotModelConstPtr model_;
  CollisionEnvFCL env_;
  AllowedCollisionMatrix acm_;
  moveit::core::RobotState state_;
};

/// A unit cube [0,1]^3 as a binary STL.
void writeCubeStl(const std::filesystem::path& path)
{
  const float v[8][3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 },
                          { 0, 0, 1 }, { 1, 0, 1 }, { 1, 1, 1 }, { 0, 1, 1 } };
  const int t[12][3] = { { 0, 2, 1 }, { 0, 3, 2 }, { 4, 5, 6 }, { 4, 6, 7 }, { 0, 1, 5 }, { 0, 5, 4 },
                         { 1, 2, 6 }, { 1, 6, 5 }, { 2, 3, 7 }, { 2, 7, 6 }, { 3, 0, 4 }, { 3, 4, 7 } };
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  const std::uint32_t n = 12;
  out.write(reinterpret_cast<const char*>(&n), 4);
  for (const auto& tri : t)
  {
    const float normal[3] = { 0, 0, 0 };
    out.write(reinterpret_cast<const char*>(normal), 12);
    for (int k : tri)
      out.write(reinterpret_cast<const char*>(v[k]), 12);
    const std::uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}
}  // namespace

TEST_F(CollisionTest, KnownStatesAgainstBoxes)
{
  struct Case
  {
    const char* what;
    Eigen::Isometry3d pose;
    bool colliding;
    const char* link;  // the link in contact, when colliding
  };
  const Case cases[] = {
    { "box 1 cm into the forearm", at(0.17, 0.0, 0.85), true, "DER5-A800-V4E3D4A_link4" },
    { "box 1 cm clear of the forearm", at(0.19, 0.0, 0.85), false, "" },
    { "box 1 cm above the flange", at(0.085, 0.0, 1.15), false, "" },
    { "box 1 cm into the flange", at(0.085, 0.0, 1.13), true, "link6" },
    { "box far away", at(1.0, 1.0, 1.0), false, "" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    env_.getWorld()->clearObjects();
    env_.getWorld()->addToObject("obstacle", c.pose, box(0.1), Eigen::Isometry3d::Identity());
    CollisionResult res = check(withContacts(10, 1));
    EXPECT_EQ(res.collision, c.colliding);
    if (c.colliding)
    {
      ASSERT_EQ(res.contacts.size(), 1u);
      const auto& [pair, list] = *res.contacts.begin();
      EXPECT_EQ(pair, std::make_pair(std::string(c.link), std::string("obstacle")));
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].body_type_1, collision_detection::BodyTypes::ROBOT_LINK);
      EXPECT_EQ(list[0].body_type_2, collision_detection::BodyTypes::WORLD_OBJECT);
      EXPECT_GT(list[0].depth, 0.0);
      // the contact lies where the box and the link overlap
      EXPECT_LT((list[0].pos - c.pose.translation()).cwiseAbs().maxCoeff(), 0.05 + 1e-6);
    }
    // the verdict alone agrees with the contact query
    EXPECT_EQ(check().collision, c.colliding);
  }
}

TEST_F(CollisionTest, PaddingTurnsANearMissIntoAContact)
{
  env_.getWorld()->addToObject("lid", at(0.085, 0.0, 1.15), box(0.1), Eigen::Isometry3d::Identity());
  EXPECT_FALSE(check().collision);
  EXPECT_NEAR(env_.distanceRobot(state_, acm_), 0.01, 1e-6);

  env_.setLinkPadding("link6", 0.02);
  EXPECT_DOUBLE_EQ(env_.getLinkPadding("link6"), 0.02);
  CollisionResult res = check(withContacts(5, 1));
  EXPECT_TRUE(res.collision);
  ASSERT_EQ(res.contacts.size(), 1u);
  EXPECT_EQ(res.contacts.begin()->first, std::make_pair(std::string("lid"), std::string("link6")));
  EXPECT_NEAR(env_.distanceRobot(state_, acm_), -0.01, 2e-3);

  // Padding of another link does not reach the lid; invalid paddings are refused.
  env_.setLinkPadding("link6", 0.0);
  env_.setLinkPadding("DER5-A800-V4E3D4A_link4", 0.05);
  env_.setLinkPadding("link6", -0.1);
  env_.setLinkPadding("link6", std::nan(""));
  EXPECT_DOUBLE_EQ(env_.getLinkPadding("link6"), 0.0);
  EXPECT_FALSE(check().collision);

  // Scale grows the flange disc radially and axially about its centre.
  env_.setLinkScale("link6", 2.0);  // disc 2.5 cm -> 5 cm: top face up by 1.25 cm
  EXPECT_TRUE(check().collision);
}

TEST_F(CollisionTest, SelfCollisionAndTheMatrix)
{
  CollisionRequest req = withContacts(10, 1);
  CollisionResult res;
  env_.checkSelfCollision(req, res, state_, acm_);
  EXPECT_FALSE(res.collision) << "home pose";

  // Elbow folded fully: the forearm comes down into the upper-arm beam.
  setJoints({ 0.0, 0.0, 2.62, 0.0, 0.0, 0.0 });
  res.clear();
  env_.checkSelfCollision(req, res, state_, acm_);
  EXPECT_TRUE(res.collision);
  ASSERT_TRUE(res.contacts.count({ "DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link4" })) << "colliding pairs: " << res.contacts.size();

  // Without the SRDF's matrix, adjacent links touch.
  res.clear();
  setJoints({ 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 });
  env_.checkSelfCollision(req, res, state_, AllowedCollisionMatrix());
  EXPECT_TRUE(res.collision);
  EXPECT_TRUE(res.contacts.count({ "DER5-A800-V4E3D4A_link1", "DER5-A800-V4E3D4A_link2" })) << "the shoulder housing sits in link1's top";

  // Allowing every colliding pair of the folded pose clears it.
  setJoints({ 0.0, 0.0, 2.62, 0.0, 0.0, 0.0 });
  res.clear();
  env_.checkSelfCollision(req, res, state_, acm_);
  AllowedCollisionMatrix relaxed(acm_);
  for (const auto& [pair, list] : res.contacts)
    relaxed.setEntry(pair.first, pair.second, true);
  res.clear();
  env_.checkSelfCollision(req, res, state_, relaxed);
  EXPECT_FALSE(res.collision);

  // A conditional entry decides contact by contact.
  AllowedCollisionMatrix conditional(acm_);
  conditional.setEntry("DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link4",
                       collision_detection::DecideContactFn([](collision_detection::Contact& c) { return c.depth < 1.0; }));
  res.clear();
  env_.checkSelfCollision(req, res, state_, conditional);
  EXPECT_FALSE(res.contacts.count({ "DER5-A800-V4E3D4A_link2", "DER5-A800-V4E3D4A_link4" }));
}

// A user may send the arm to any named state: each must be within the joint
// limits and free of self-collision.
TEST_F(CollisionTest, EveryNamedStateIsFreeOfSelfCollision)
{
  for (const auto* group : model_->getJointModelGroups())
  {
    for (const auto& name : group->getDefaultStateNames())
    {
      SCOPED_TRACE(group->getName() + " / " + name);
      ASSERT_TRUE(state_.setToDefaultValues(group, name));
      state_.update();
      EXPECT_TRUE(state_.satisfiesBounds(group));
      CollisionResult res;
      env_.checkSelfCollision(withContacts(20, 1), res, state_, acm_);
      EXPECT_FALSE(res.collision);
      for (const auto& [pair, contacts] : res.contacts)
        ADD_FAILURE() << pair.first << " touches " << pair.second;
    }
  }
}

TEST_F(CollisionTest, MeshObstacleFromAnStlFile)
{
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "zek_collision_cube.stl";
  writeCubeStl(file);
  shapes::ShapeConstPtr mesh(shapes::createMeshFromResource(file.string(), Eigen::Vector3d::Constant(0.1)));
  std::filesystem::remove(file);
  ASSERT_TRUE(mesh);

  // The cube's corner is its origin: x from 0.12 overlaps the forearm by 1 cm.
  env_.getWorld()->addToObject("crate", at(0.12, -0.05, 0.80), mesh, Eigen::Isometry3d::Identity());
  CollisionResult res = check(withContacts(10, 1));
  EXPECT_TRUE(res.collision);
  EXPECT_TRUE(res.contacts.count({ "DER5-A800-V4E3D4A_link4", "crate" }));

  ASSERT_TRUE(env_.getWorld()->moveObject("crate", at(0.02, 0.0, 0.0)));
  EXPECT_FALSE(check().collision);
}

TEST_F(CollisionTest, OctreeObstacle)
{
  auto tree = std::make_shared<octomap::OcTree>(0.02);
  for (int i = 0; i < 3; ++i)
    tree->updateNode(octomap::point3d(1.0f, 1.0f, 0.2f), true);  // far from the arm
  tree->updateInnerOccupancy();
  env_.getWorld()->addToObject("<octomap>", std::make_shared<const shapes::OcTree>(tree), Eigen::Isometry3d::Identity());
  EXPECT_FALSE(check().collision);

  auto near = std::make_shared<octomap::OcTree>(*tree);
  for (int i = 0; i < 3; ++i)
    near->updateNode(octomap::point3d(0.085f, 0.0f, 1.08f), true);  // inside the flange disc
  near->updateInnerOccupancy();
  env_.getWorld()->removeObject("<octomap>");
  env_.getWorld()->addToObject("<octomap>", std::make_shared<const shapes::OcTree>(near), Eigen::Isometry3d::Identity());
  CollisionResult res = check(withContacts(10, 1));
  EXPECT_TRUE(res.collision);
  EXPECT_TRUE(res.contacts.count({ "<octomap>", "link6" }));
}

// An octree replaced by a newer one (a sensor's map, many times a second)
// is freed once the newer one is in use: nothing keeps the old one's
// collision geometry.
TEST_F(CollisionTest, AReplacedOctreeIsFreed)
{
  std::weak_ptr<const octomap::OcTree> first;
  for (int update = 0; update < 3; ++update)
  {
    auto tree = std::make_shared<octomap::OcTree>(0.02);
    for (int i = 0; i < 3; ++i)
      tree->updateNode(octomap::point3d(1.0f, 1.0f, 0.2f + 0.02f * static_cast<float>(update)), true);
    tree->updateInnerOccupancy();
    if (update == 0)
      first = tree;
    env_.getWorld()->removeObject("<octomap>");
    env_.getWorld()->addToObject("<octomap>", std::make_shared<const shapes::OcTree>(tree),
                                 Eigen::Isometry3d::Identity());
    EXPECT_FALSE(check().collision);
    if (update == 0)
      ASSERT_FALSE(first.expired());
  }
  EXPECT_TRUE(first.expired()) << "the first octree is still held after two newer ones were used";
}

// The geometry of a dropped octree is freed outside the geometry cache's
// lock: while a large tree is freed, other threads' conversions go on.
TEST_F(CollisionTest, ADroppedOctreeIsFreedOutsideTheGeometryLock)
{
  std::thread other;
  std::promise<void> other_done;
  auto other_done_future = other_done.get_future();
  bool converted_meanwhile = false;
  bool freed = false;
  {
    auto tree = std::shared_ptr<const octomap::OcTree>(new octomap::OcTree(0.02), [&](const octomap::OcTree* t) {
      // another environment converts a shape of its own while this tree is freed
      other = std::thread([&] {
        CollisionEnvFCL env(model_);
        env.getWorld()->addToObject("ball", std::make_shared<const shapes::Sphere>(0.05), at(2.0, 2.0, 2.0));
        CollisionResult res;
        env.checkCollision(CollisionRequest(), res, state_, acm_);
        other_done.set_value();
      });
      converted_meanwhile = other_done_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      delete t;
      freed = true;
    });
    env_.getWorld()->addToObject("<octomap>", std::make_shared<const shapes::OcTree>(tree),
                                 Eigen::Isometry3d::Identity());
    EXPECT_FALSE(check().collision);
    env_.getWorld()->removeObject("<octomap>");
  }
  EXPECT_FALSE(check().collision);  // the environment lets go of the tree: only the cache holds it now
  ASSERT_FALSE(freed);
  // the next conversion sweeps the dropped tree's geometry away
  env_.getWorld()->addToObject("crate", box(0.1), at(1.0, 1.0, 0.2));
  check();
  if (other.joinable())
    other.join();
  ASSERT_TRUE(freed) << "the dropped octree was not freed by the next conversion";
  EXPECT_TRUE(converted_meanwhile) << "another thread's conversion waited for the free";
}

// Contacts obey both limits: none of the pairs exceeds the per-pair limit,
// and the total is what the limits leave of what exists.
TEST_F(CollisionTest, ContactCountsRespectTheLimits)
{
  // three cubes into the forearm, one into the upper-arm beam
  env_.getWorld()->addToObject("rack", { box(0.04), box(0.04), box(0.04) },
                               { at(0.13, 0.0, 0.80), at(0.13, 0.0, 0.85), at(0.13, 0.0, 0.90) });
  env_.getWorld()->addToObject("shelf", at(0.10, 0.0, 0.50), box(0.04), Eigen::Isometry3d::Identity());

  const CollisionResult all = check(withContacts(1000, 1000));
  ASSERT_TRUE(all.collision);
  ASSERT_EQ(all.contacts.size(), 2u);
  ASSERT_GE(all.contacts.at({ "DER5-A800-V4E3D4A_link4", "rack" }).size(), 3u);
  ASSERT_GE(all.contacts.at({ "DER5-A800-V4E3D4A_link2", "shelf" }).size(), 1u);

  const std::pair<std::size_t, std::size_t> limits[] = { { 1, 1 }, { 10, 1 }, { 10, 2 }, { 2, 3 }, { 3, 2 }, { 4, 4 } };
  for (const auto& [max, per_pair] : limits)
  {
    SCOPED_TRACE("max " + std::to_string(max) + ", per pair " + std::to_string(per_pair));
    const CollisionResult res = check(withContacts(max, per_pair));
    std::size_t available = 0;
    for (const auto& [pair, list] : all.contacts)
      available += std::min(per_pair, list.size());
    std::size_t stored = 0;
    for (const auto& [pair, list] : res.contacts)
    {
      EXPECT_LE(list.size(), per_pair) << pair.first << "/" << pair.second;
      EXPECT_FALSE(list.empty());
      stored += list.size();
    }
    EXPECT_EQ(stored, res.contact_count);
    EXPECT_EQ(res.contact_count, std::min(max, available));
    EXPECT_TRUE(res.collision);
  }
}

TEST_F(CollisionTest, AttachedBodyTouchLinks)
{
  // A tool hanging 10 cm back from the flange reaches into the wrist housing (link5).
  auto attach = [&](const std::set<std::string>& touch) {
    state_.clearAttachedBodies();
    state_.attachBody("tool", at(0.0, 0.0, -0.05), { std::make_shared<const shapes::Box>(0.06, 0.06, 0.1) },
                      { Eigen::Isometry3d::Identity() }, touch, "link6");
    state_.update();
  };
  CollisionRequest req = withContacts(10, 1);

  attach({});
  CollisionResult res;
  env_.checkSelfCollision(req, res, state_, acm_);
  EXPECT_TRUE(res.collision);
  ASSERT_TRUE(res.contacts.count({ "DER5-A800-V4E3D4A_link5", "tool" }));
  EXPECT_EQ(res.contacts.at({ "DER5-A800-V4E3D4A_link5", "tool" })[0].body_type_2, collision_detection::BodyTypes::ROBOT_ATTACHED);
  EXPECT_FALSE(res.contacts.count({ "link6", "tool" })) << "the body's own link is a touch link";

  attach({ "DER5-A800-V4E3D4A_link5" });
  res.clear();
  env_.checkSelfCollision(req, res, state_, acm_);
  EXPECT_FALSE(res.collision);

  // The matrix can allow the same pair by the body's name.
  attach({});
  AllowedCollisionMatrix acm(acm_);
  acm.setEntry("tool", "DER5-A800-V4E3D4A_link5", true);
  res.clear();
  env_.checkSelfCollision(req, res, state_, acm);
  EXPECT_FALSE(res.collision);

  // Attached bodies meet the world like links do.
  env_.getWorld()->addToObject("table", at(0.085, 0.0, 1.0), box(0.04), Eigen::Isometry3d::Identity());
  res.clear();
  env_.checkRobotCollision(req, res, state_, acm_);
  EXPECT_TRUE(res.contacts.count({ "table", "tool" }));
}

TEST_F(CollisionTest, GroupAndBadStates)
{
  env_.getWorld()->addToObject("floor_box", at(0.0, 0.0, 0.05), box(0.1), Eigen::Isometry3d::Identity());
  // The base does not move with the arm's group; the box touches only the base.
  CollisionRequest req;
  EXPECT_TRUE(check(req).collision);
  req.group_name = "xm_group";
  CollisionResult res;
  env_.checkRobotCollision(req, res, state_, acm_);
  EXPECT_FALSE(res.collision);

  // Non-finite joint values never pass as free.
  state_.setVariablePosition("xm_joint2", std::numeric_limits<double>::quiet_NaN());
  res.clear();
  env_.checkCollision(CollisionRequest(), res, state_, acm_);
  EXPECT_TRUE(res.collision);
}

TEST_F(CollisionTest, DistanceRequestedWithTheCheck)
{
  env_.getWorld()->addToObject("lid", at(0.085, 0.0, 1.15), box(0.1), Eigen::Isometry3d::Identity());
  CollisionRequest req;
  req.distance = true;
  CollisionResult res;
  env_.checkRobotCollision(req, res, state_, acm_);
  EXPECT_FALSE(res.collision);
  EXPECT_NEAR(res.distance, 0.01, 1e-6);

  // The self check reports what the self-distance query finds.
  CollisionResult self_res;
  env_.checkSelfCollision(req, self_res, state_, acm_);
  EXPECT_FALSE(self_res.collision);
  EXPECT_GT(self_res.distance, 0.0);
  EXPECT_DOUBLE_EQ(self_res.distance, env_.distanceSelf(state_, acm_));

  // Non-finite joint values are as deep in collision as it gets.
  state_.setVariablePosition("xm_joint2", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(env_.distanceSelf(state_, acm_), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(env_.distanceRobot(state_, acm_), -std::numeric_limits<double>::infinity());
}

// Checks reuse posed robot bodies per thread: environments checked in turn
// (more than a thread keeps), each with its own padding, and threads sharing
// one environment must each get exactly the answers a lone check gives.
TEST_F(CollisionTest, EnvironmentsAndThreadsDoNotMixTheirBodies)
{
  env_.getWorld()->addToObject("lid", at(0.085, 0.0, 1.15), box(0.1), Eigen::Isometry3d::Identity());
  std::vector<std::unique_ptr<CollisionEnvFCL>> envs;
  for (int i = 0; i < 7; ++i)
  {
    envs.push_back(std::make_unique<CollisionEnvFCL>(env_, env_.getWorld()));
    envs.back()->setLinkPadding("link6", i % 2 == 0 ? 0.0 : 0.02);  // 1 cm below the lid: padded ones touch it
  }
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < envs.size(); ++i)
    {
      CollisionResult res;
      envs[i]->checkCollision(CollisionRequest(), res, state_, acm_);
      EXPECT_EQ(res.collision, i % 2 == 1) << "environment " << i << " round " << round;
    }

  // A cap 1 cm down over the flange: the upright arm touches it, tilted away it does not.
  envs.clear();
  env_.getWorld()->removeObject("lid");
  env_.getWorld()->addToObject("cap", at(0.085, 0.0, 1.13), box(0.1), Eigen::Isometry3d::Identity());
  std::vector<moveit::core::RobotState> states;
  std::vector<bool> expected;
  for (int k = 0; k < 40; ++k)
  {
    setJoints({ 0.05 * k, 0.01 * k, 0.0, 0.0, 0.0, 0.0 });
    states.push_back(state_);
    expected.push_back(check().collision);
  }
  ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0);
  ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0);
  std::atomic<int> mismatches{ 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 200; ++rep)
        for (std::size_t k = 0; k < states.size(); ++k)
        {
          const std::size_t i = (k + static_cast<std::size_t>(t)) % states.size();
          CollisionResult res;
          env_.checkCollision(CollisionRequest(), res, states[i], acm_);
          mismatches += res.collision != expected[i] ? 1 : 0;
        }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
