// What the node took back does not stay in move_group, and nothing it does
// loses a log line. Through ROS, against the in-process move_group: an
// octomap update that move_group holds past the node's clear, a box ADD it
// applies after the node stopped waiting (answered as failed), a box REMOVE
// it refuses (answered success, move_group=failed): each is gone from
// move_group soon after move_group answers, while an object another client
// put there stays; a box moved, turned, resized or reshaped by an ADD
// answered as failed ends as the node holds it, also when a box call races a
// look; the verdict that both scenes agree ends with an unanswered look or
// map, whatever age a caller accepts. Lines other threads write while large
// clouds become octomaps all reach the process's stderr.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <geometric_shapes/shape_operations.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <rcutils/logging.h>

#include <gtest/gtest.h>

#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "scene_environment.hpp"
#include "std_srvs/srv/trigger.hpp"

using namespace scene_test;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;

namespace
{
// From move_group's answer (the held update applied, the refusal answered)
// to the leftover gone: one look period (0.5 s), the look and one removal or
// clear, each answered in milliseconds; generous for a loaded machine.
constexpr double kLeftoverBoundSec = 2.0;
// From an octomap update going to a move_group that holds it unanswered to
// the verdict ending: the node's wait for the answer (5 s), then one look
// period (0.5 s) and the look; generous for a loaded machine, and far below
// the 30 s for which a caller trusts the last agreeing look.
constexpr double kUnansweredMapVerdictSec = 15.0;
const std::string kOctomap = planning_scene::PlanningScene::OCTOMAP_NS;

double since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<UpdateBox::Request> box(uint8_t op, const std::string& id, double x)
{
  auto r = std::make_shared<UpdateBox::Request>();
  r->operation = op;
  r->id = id;
  r->frame_id = "base_link";
  r->shape = "box";
  r->dimensions = { 0.1, 0.1, 0.1 };
  r->x = x;
  r->y = -0.9;
  r->z = 0.3;
  return r;
}

/// Whether a box stands at (x, -0.9, 0.3), as box() puts it.
bool at(const std::optional<Eigen::Vector3d>& where, double x)
{
  return where && (*where - Eigen::Vector3d(x, -0.9, 0.3)).norm() < 1e-6;
}

/// One shape as a scene holds it: its kind, its extents and where it stands.
struct HeldObject
{
  shapes::ShapeType type;
  Eigen::Vector3d extents;
  Eigen::Isometry3d pose;
};

bool sameObject(const HeldObject& a, const HeldObject& b)
{
  constexpr double kSame = 1e-6;
  return a.type == b.type && (a.extents - b.extents).norm() < kSame &&
         (a.pose.translation() - b.pose.translation()).norm() < kSame &&
         Eigen::AngleAxisd(a.pose.linear().transpose() * b.pose.linear()).angle() < kSame;
}

/// `n` points through a 3 m cube behind the arm (300k make a map of about 0.7 MB).
sensor_msgs::msg::PointCloud2 volumeCloud(std::size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  std::vector<Eigen::Vector3f> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    points.emplace_back(-2.5f + u(rng), u(rng), 1.0f + u(rng));
  return zek_sim::makePointCloud(points, "base_link");
}
}  // namespace

class SceneLeftovers : public ::testing::Test, public SceneEnvironment
{
protected:
  void TearDown() override { stop(); }

  /// Starts the node without a camera, beside a cloud source (published on
  /// demand) that sees a crate behind the arm.
  void startBesideACrateCloud()
  {
    SceneOptions options;
    options.with_camera = false;
    options.with_cloud_source = true;
    start(options);
    Eigen::Isometry3d crate = Eigen::Isometry3d::Identity();
    crate.translation() = Eigen::Vector3d(-0.8, 0.8, 0.1);
    world_->addBox("crate", crate, 0.1, 0.1, 0.1);
  }

  /// Seconds until `done`, polled every few milliseconds; negative when it
  /// does not come within `limit`.
  static double secondsUntil(const std::function<bool()>& done, double limit = 60.0)
  {
    const auto t0 = std::chrono::steady_clock::now();
    while (since(t0) < limit)
    {
      if (done())
        return since(t0);
      std::this_thread::sleep_for(5ms);
    }
    return -1.0;
  }

  /// What the newest look concluded, however long ago it was sent: these
  /// cases are about the looks' verdicts, not about how long a caller trusts one.
  bool looksAgree() const { return manager_->scenesAgree(std::numeric_limits<double>::infinity()); }

  /// The first shape of the world object `id` as a scene holds it; none when it holds no such object.
  static std::optional<HeldObject> heldIn(const collision_detection::World& world, const std::string& id)
  {
    const auto object = world.getObject(id);
    if (!object || object->shapes_.empty() || object->shape_poses_.empty())
      return std::nullopt;
    return HeldObject{ object->shapes_[0]->type, shapes::computeShapeExtents(object->shapes_[0].get()),
                       object->pose_ * object->shape_poses_[0] };
  }
  std::optional<HeldObject> localObject(const std::string& id)
  {
    std::shared_lock<std::shared_mutex> lock(planning_scene_mutex_);
    return heldIn(*psm_->getPlanningScene()->getWorld(), id);
  }
  std::optional<HeldObject> remoteObject(const std::string& id)
  {
    planning_scene_monitor::LockedPlanningSceneRO scene(move_group_->planningSceneMonitor());
    return heldIn(*scene->getWorld(), id);
  }
};

TEST_F(SceneLeftovers, NothingTheNodeTookBackStaysInMoveGroup)
{
  startBesideACrateCloud();
  // Another client's object, under an id the node never used.
  moveit::planning_interface::PlanningSceneInterface other_client("/zek_core");
  {
    moveit_msgs::msg::CollisionObject theirs;
    theirs.header.frame_id = "base_link";
    theirs.id = "their_shelf";
    theirs.primitives.resize(1);
    theirs.primitives[0].type = shape_msgs::msg::SolidPrimitive::BOX;
    theirs.primitives[0].dimensions = { 0.2, 0.2, 0.2 };
    theirs.primitive_poses.resize(1);
    theirs.primitive_poses[0].position.x = -0.9;
    theirs.primitive_poses[0].position.y = -0.9;
    theirs.primitive_poses[0].orientation.w = 1.0;
    theirs.operation = moveit_msgs::msg::CollisionObject::ADD;
    ASSERT_TRUE(other_client.applyCollisionObject(theirs));
  }
  const auto& mg = *move_group_;

  struct Case
  {
    std::string name;
    std::string leftover;  // what move_group must end without
    // Sets the case up and leaves move_group holding back its answer or
    // refusing; returns false when the case could not be set up.
    std::function<bool()> provoke;
    // move_group answers: the held update is applied (none: the refusal
    // was the answer).
    std::function<void()> release_held;
  };
  const std::vector<Case> cases = {
    { "a clear while move_group holds an octomap update", kOctomap,
      [&] {
        cloud_source_->publishOnce();
        if (secondsUntil([&] { return remoteHasObject(kOctomap); }) < 0.0)
          return false;
        // Every update is held 60 s from now on: the next map waits in move_group.
        move_group_->scriptSceneUpdates(0, 60s);
        const std::size_t received = mg.sceneUpdatesReceived();
        cloud_source_->publishOnce();
        if (secondsUntil([&] { return mg.sceneUpdatesReceived() > received; }) < 0.0)
          return false;
        const std::size_t clears = mg.clearOctomapRequests();
        const auto reply = call<std_srvs::srv::Trigger>("/zek/clear_collision_map",
                                                        std::make_shared<std_srvs::srv::Trigger::Request>());
        if (!reply || !reply->success)
          return false;
        // The clear reaches move_group while the map is still held there.
        return secondsUntil([&] { return mg.clearOctomapRequests() > clears && !remoteHasObject(kOctomap); }) >= 0.0 &&
               !localHasObject("octomap");
      },
      [&] { move_group_->scriptSceneUpdates(0); } },
    { "an ADD move_group applies after the node's wait", "late_box",
      [&] {
        move_group_->scriptSceneUpdates(0, 60s);
        const auto reply = call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::ADD, "late_box", -0.4));
        // Answered as failed, as the node's wait ran out; the update waits in move_group.
        return reply && !reply->success && reply->message.find("move_group=failed") != std::string::npos &&
               !localHasObject("late_box") && !remoteHasObject("late_box");
      },
      [&] { move_group_->scriptSceneUpdates(0); } },
    { "a REMOVE move_group refuses", "refused_box",
      [&] {
        const auto added =
            call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::ADD, "refused_box", 0.0));
        if (!added || !added->success)
          return false;
        move_group_->scriptRemovalRefusals(1);
        const auto reply =
            call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::REMOVE, "refused_box", 0.0));
        // The node's answer stays as it is: success, naming move_group's refusal.
        return reply && reply->success && reply->message.find("move_group=failed") != std::string::npos &&
               !localHasObject("refused_box") && remoteHasObject("refused_box");
      },
      nullptr },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.provoke()) << "the case could not be set up";
    if (c.release_held)
    {
      // The clock starts once move_group applied the held update.
      const std::size_t handled = mg.sceneUpdatesHandled();
      c.release_held();
      ASSERT_GE(secondsUntil([&] { return mg.sceneUpdatesHandled() > handled; }), 0.0);
    }
    const auto answered = std::chrono::steady_clock::now();
    const double gone = secondsUntil([&] { return !remoteHasObject(c.leftover); }, 20.0);
    EXPECT_GE(gone, 0.0) << "move_group still holds " << c.leftover << " 20 s after it answered";
    EXPECT_LE(gone, kLeftoverBoundSec);
    std::printf("[ figures ] %s: gone from move_group %.3f s after it answered (bound %.1f s)\n", c.name.c_str(),
                gone, kLeftoverBoundSec);
    // It stays gone, in both scenes, and the other client's object stays.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 1.5 - since(answered))));
    EXPECT_FALSE(remoteHasObject(c.leftover));
    EXPECT_FALSE(localHasObject(c.leftover == kOctomap ? "octomap" : c.leftover));
    EXPECT_TRUE(remoteHasObject("their_shelf")) << "another client's object was taken off";
  }
}

// An ADD that changes an existing box (moves, turns, resizes it or makes it
// another shape), answered as failed because move_group held it past the
// node's wait: the node keeps the box as it was, and move_group, which
// applies the ADD once it answers, ends holding the node's box too: the
// looks compare what move_group holds under the id (its place, orientation,
// dimensions and shape), not only that it holds it. move_group answers at
// once after the node's answer, once the looks' resend of the node's box
// waits in move_group as well (the two are then applied in no set order),
// or applies the ADD just after that resend, before answering it.
TEST_F(SceneLeftovers, ABoxChangedByAnAddAnsweredAsFailedEndsAsTheNodeHoldsIt)
{
  SceneOptions options;
  options.with_camera = false;
  start(options);
  auto& mg = *move_group_;
  const std::string id = "changed_box";
  const auto nodesBoxInMoveGroup = [&] {
    const auto local = localObject(id);
    const auto remote = remoteObject(id);
    return local && remote && sameObject(*local, *remote);
  };
  enum class Answer
  {
    kAfterTheNodesAnswer,   // move_group answers once the node answered the ADD
    kAfterTheResend,        // ... once the looks' resend arrived: both applied in no set order
    kOvertakenByTheResend,  // the ADD is applied after the resend, before the resend is answered
  };
  struct Case
  {
    std::string name;
    std::function<void(UpdateBox::Request&)> change;  // what the failed ADD changes
    Answer answer;
  };
  const auto move = [](UpdateBox::Request& r) { r.x = -0.4; };
  const std::vector<Case> cases = {
    { "moved, answered after the node's answer", move, Answer::kAfterTheNodesAnswer },
    { "moved, answered after the looks' resend arrived", move, Answer::kAfterTheResend },
    { "moved, applied after the looks' resend", move, Answer::kOvertakenByTheResend },
    { "turned, applied after the looks' resend", [](UpdateBox::Request& r) { r.yaw = 0.5; },
      Answer::kOvertakenByTheResend },
    { "resized, applied after the looks' resend", [](UpdateBox::Request& r) { r.dimensions = { 0.1, 0.1, 0.2 }; },
      Answer::kOvertakenByTheResend },
    // A sphere as wide as the box is deep: only its shape tells the two apart.
    { "made a sphere, applied after the looks' resend",
      [](UpdateBox::Request& r) {
        r.shape = "sphere";
        r.dimensions = { 0.1 };
      },
      Answer::kOvertakenByTheResend },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto placed = call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::ADD, id, 0.0));
    ASSERT_TRUE(placed && placed->success) << "the box could not be placed";
    ASSERT_GE(secondsUntil([&] { return at(remoteObjectPosition(id), 0.0) && nodesBoxInMoveGroup() && looksAgree(); }),
              0.0)
        << "the scenes never agreed on the box";
    const auto placed_box = localObject(id);
    ASSERT_TRUE(placed_box);

    if (c.answer == Answer::kOvertakenByTheResend)
      mg.holdNextSceneUpdateUntilOvertaken();
    else
      // Every update is held 60 s from now on: the change waits in move_group.
      mg.scriptSceneUpdates(0, 60s);
    auto request = box(UpdateBox::Request::ADD, id, 0.0);
    c.change(*request);
    const std::size_t before_change = mg.sceneUpdatesReceived();
    const auto changed = call<UpdateBox>("/zek/update_collision_box", request);
    ASSERT_TRUE(changed && !changed->success && changed->message.find("move_group=failed") != std::string::npos)
        << "the change was not answered as failed: " << (changed ? changed->message : "no answer");
    const auto kept = localObject(id);
    ASSERT_TRUE(kept && sameObject(*kept, *placed_box)) << "the node did not keep the box as it was";
    if (c.answer == Answer::kAfterTheResend)
    {
      const std::size_t after_change = mg.sceneUpdatesReceived();
      ASSERT_GE(secondsUntil([&] { return mg.sceneUpdatesReceived() > after_change; }, 20.0), 0.0)
          << "no look sent the node's box again";
    }
    if (c.answer == Answer::kOvertakenByTheResend)
    {
      // The looks' resend overtakes the change, which then lands over it.
      ASSERT_GE(secondsUntil([&] { return mg.sceneUpdatesHandled() >= before_change + 2; }, 20.0), 0.0)
          << "no look sent the node's box again";
    }
    else
    {
      // move_group answers: every held update (the change, and whatever the
      // looks sent meanwhile) is applied, in no set order.
      const std::size_t held = mg.sceneUpdatesReceived();
      mg.scriptSceneUpdates(0);
      ASSERT_GE(secondsUntil([&] { return mg.sceneUpdatesHandled() >= held; }), 0.0) << "move_group never answered";
    }
    const auto answered = std::chrono::steady_clock::now();
    // One look and its resend, a look that checks what move_group took, and
    // the pause after a resend that move_group held past the look's wait.
    constexpr double kBoundSec = kLeftoverBoundSec + 5.0;
    const double back = secondsUntil(nodesBoxInMoveGroup, 20.0);
    EXPECT_GE(back, 0.0) << "move_group holds the box as the failed ADD left it 20 s after it answered";
    EXPECT_LE(back, kBoundSec);
    std::printf("[ figures ] an ADD answered as failed, the box %s: as the node holds it in move_group %.3f s "
                "after move_group answered (bound %.1f s)\n",
                c.name.c_str(), back, kBoundSec);
    // It stays so, in both scenes, and the scenes are taken to agree.
    EXPECT_GE(secondsUntil([&] { return looksAgree(); }, 20.0), 0.0) << "the scenes never agreed again";
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, back + 1.5 - since(answered))));
    EXPECT_TRUE(nodesBoxInMoveGroup());
    const auto still = localObject(id);
    EXPECT_TRUE(still && sameObject(*still, *placed_box));
    mg.scriptSceneUpdates(0);
  }
}

// Box calls that race the looks at move_group's scene, each made certain by
// holding move_group's answers: an ADD taken after one move_group left
// unanswered (which move_group then applies over it), and a failed ADD that
// lands while a look that read the node's notes before it waits for its
// answer. Either way move_group ends holding the box as the node does: the
// taken ADD leaves the id to be checked by what move_group holds, and the
// look's verdict on the older note does not settle the newer one.
TEST_F(SceneLeftovers, ABoxCallRacingALookLeavesMoveGroupWithTheNodesBox)
{
  SceneOptions options;
  options.with_camera = false;
  start(options);
  auto& mg = *move_group_;
  const std::string id = "raced_box";
  const auto add = [&](double x) { return call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::ADD, id, x)); };
  const auto failed = [](const std::shared_ptr<UpdateBox::Response>& reply) {
    return reply && !reply->success && reply->message.find("move_group=failed") != std::string::npos;
  };
  struct Restore
  {
    move_group::MoveGroupNode* mg;
    ~Restore()
    {
      mg->scriptSceneQueries(0, 0ms);
      mg->scriptSceneUpdates(0);
      mg->scriptUnansweredSceneUpdates(0);
    }
  } restore{ &mg };
  // From the looks answering again (after at most one look's wait and the
  // pause after it) to move_group holding the node's box: a look, a resend,
  // a look that finds the late ADD over it, a resend and a look.
  constexpr double kBoundSec = 5.0 + 5.0 + kLeftoverBoundSec + 2.0;
  {
    SCOPED_TRACE("an ADD taken after one move_group left unanswered");
    const auto placed = add(0.0);
    ASSERT_TRUE(placed && placed->success);
    ASSERT_GE(secondsUntil([&] { return at(remoteObjectPosition(id), 0.0) && looksAgree(); }), 0.0)
        << "the scenes never agreed on the box";
    // No look is answered: none sends anything between the two ADDs.
    mg.scriptSceneQueries(-1, 8s);
    // The first ADD waits in move_group until the second is applied, and is
    // applied before the second is answered.
    mg.holdNextSceneUpdateUntilOvertaken();
    ASSERT_TRUE(failed(add(-0.4))) << "the first ADD was not answered as failed";
    const auto taken = add(0.2);
    ASSERT_TRUE(taken && taken->success) << "the second ADD was not taken";
    ASSERT_TRUE(at(remoteObjectPosition(id), -0.4) && at(localObjectPosition(id), 0.2))
        << "move_group did not apply the first ADD over the second";
    mg.scriptSceneQueries(0, 0ms);
    const double back = secondsUntil([&] { return at(remoteObjectPosition(id), 0.2); }, 30.0);
    EXPECT_GE(back, 0.0) << "move_group keeps the box the ADD answered as failed put there";
    EXPECT_LE(back, kBoundSec);
    std::printf("[ figures ] an ADD taken after an unanswered one: move_group holds the node's box %.3f s after the "
                "looks were answered again (bound %.1f s)\n",
                back, kBoundSec);
    ASSERT_GE(secondsUntil([&] { return at(remoteObjectPosition(id), 0.2) && looksAgree(); }), 0.0)
        << "the scenes never agreed again";
  }
  {
    SCOPED_TRACE("a failed ADD that lands while a look that read the notes before it waits");
    // The node's notes say: check what move_group holds under the id (an ADD
    // it left unanswered, then one it took); move_group holds the node's box.
    mg.scriptSceneQueries(-1, 8s);
    mg.scriptUnansweredSceneUpdates(1);
    ASSERT_TRUE(failed(add(-0.4))) << "the unanswered ADD was not answered as failed";
    const auto taken = add(0.1);
    ASSERT_TRUE(taken && taken->success) << "the ADD after it was not taken";
    ASSERT_TRUE(at(remoteObjectPosition(id), 0.1));
    // A look goes unanswered: the looks pause 5 s, and the next one reads
    // the notes then. The failed ADD goes 2 s into the pause, and waits in
    // move_group until a later update overtakes it.
    const std::size_t unanswered = manager_->unansweredLooks();
    ASSERT_GE(secondsUntil([&] { return manager_->unansweredLooks() > unanswered; }), 0.0) << "no look went unanswered";
    const auto paused = std::chrono::steady_clock::now();
    mg.scriptSceneQueries(1, 60s);
    const std::size_t looks = mg.attachedObjectQueriesReceived();
    std::this_thread::sleep_for(2s);
    mg.holdNextSceneUpdateUntilOvertaken();
    auto late = std::async(std::launch::async, [&] { return add(-0.4); });
    // The next look reads the notes while the ADD waits for its answer, and
    // is answered once the ADD was answered as failed.
    ASSERT_GE(secondsUntil([&] { return mg.attachedObjectQueriesReceived() > looks; }), 0.0) << "no look came";
    const bool look_first = late.wait_for(0s) != std::future_status::ready;
    const auto reply = late.get();
    mg.scriptSceneQueries(0, 0ms);
    ASSERT_TRUE(failed(reply)) << "the late ADD was not answered as failed";
    ASSERT_TRUE(look_first) << "the case could not be set up: the look came after the ADD was answered ("
                            << since(paused) << " s into the pause)";
    ASSERT_TRUE(at(localObjectPosition(id), 0.1));
    // The node sends its box again, the late ADD lands over that resend, and
    // the node undoes it: every update handled, the node's box in move_group.
    const double back = secondsUntil(
        [&] {
          return mg.sceneUpdatesHandled() >= mg.sceneUpdatesReceived() && at(remoteObjectPosition(id), 0.1) &&
                 looksAgree();
        },
        30.0);
    ASSERT_EQ(manager_->unansweredLooks(), unanswered + 1)
        << "the case could not be set up: the held look went unanswered";
    EXPECT_GE(back, 0.0) << "the node never sent its box again after the late ADD, or move_group kept that ADD's box";
    EXPECT_LE(back, kBoundSec);
    // Whatever move_group still holds lands now; the node's box stands.
    mg.scriptSceneUpdates(0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(secondsUntil([&] { return at(remoteObjectPosition(id), 0.1) && looksAgree(); }, 10.0), 0.0)
        << "move_group keeps the box the late ADD put there";
    std::printf("[ figures ] a failed ADD racing a look: move_group holds the node's box %.3f s after the look "
                "(bound %.1f s)\n",
                back, kBoundSec);
  }
}

// A look at move_group's scene that one of the node's own edits overtakes
// (move_group applies it between the look's snapshot and its answer) is no
// verdict: the node's scene and move_group's are still taken to agree, and
// nothing is sent again. Each case holds move_group's answer to one look
// while the edit lands, so the race is certain.
TEST_F(SceneLeftovers, ALookOvertakenByTheNodesOwnEditIsNoVerdict)
{
  startBesideACrateCloud();
  auto& mg = *move_group_;
  const auto added = call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::ADD, "raced_box", 0.0));
  ASSERT_TRUE(added && added->success);

  struct Case
  {
    std::string name;
    std::function<bool()> set_up;  // false: the case could not be set up
    std::function<bool()> edit;    // lands in move_group while the look waits; false: it did not
    std::function<bool()> after;   // what both scenes hold once the looks are done
  };
  const auto cloud = [&] {
    const std::size_t handled = mg.sceneUpdatesHandled();
    cloud_source_->publishOnce();
    return secondsUntil([&] { return mg.sceneUpdatesHandled() > handled && remoteHasObject(kOctomap); }) >= 0.0;
  };
  const std::vector<Case> cases = {
    { "a box REMOVE", [] { return true; },
      [&] {
        const auto reply =
            call<UpdateBox>("/zek/update_collision_box", box(UpdateBox::Request::REMOVE, "raced_box", 0.0));
        return reply && reply->success && !remoteHasObject("raced_box");
      },
      [&] { return !remoteHasObject("raced_box") && !localHasObject("raced_box"); } },
    { "a newer octomap", cloud, cloud, [&] { return remoteHasObject(kOctomap) && localHasObject("octomap"); } },
    { "a clear of the octomap", cloud,
      [&] {
        const std::size_t clears = mg.clearOctomapRequests();
        const auto reply = call<std_srvs::srv::Trigger>("/zek/clear_collision_map",
                                                        std::make_shared<std_srvs::srv::Trigger::Request>());
        return reply && reply->success &&
               secondsUntil([&] { return mg.clearOctomapRequests() > clears && !remoteHasObject(kOctomap); }) >= 0.0;
      },
      [&] { return !remoteHasObject(kOctomap) && !localHasObject("octomap"); } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.set_up()) << "the case could not be set up";
    ASSERT_GE(secondsUntil([&] { return looksAgree(); }), 0.0) << "the scenes never agreed";
    // The next look's answer waits in move_group until the edit has landed.
    const std::size_t looks = mg.attachedObjectQueriesReceived();
    mg.scriptAttachedObjectQueries(1, 3s);
    ASSERT_GE(secondsUntil([&] { return mg.attachedObjectQueriesReceived() > looks; }), 0.0) << "no look came";
    const std::size_t updates = mg.sceneUpdatesReceived();
    ASSERT_TRUE(c.edit()) << "the edit did not land";
    // From the edit until the look after the held one began (so the held
    // one was judged): the scenes agree all along.
    bool ever_disagreed = false;
    const double judged = secondsUntil([&] {
      ever_disagreed = ever_disagreed || !looksAgree();
      return mg.attachedObjectQueriesReceived() > looks + 1;
    });
    ASSERT_GE(judged, 0.0) << "the held look was never judged";
    ever_disagreed = ever_disagreed || !looksAgree();
    EXPECT_FALSE(ever_disagreed) << "a look that raced the node's own edit was taken for a disagreement";
    EXPECT_TRUE(c.after());
    // Nothing was sent again beyond the edit itself.
    EXPECT_LE(mg.sceneUpdatesReceived(), updates + 1);
  }
}

// The verdict that move_group's scene holds the node's, as a caller that
// trusts a look for 30 s asks it (movj_with_obstacle.scene_agreement_max_age_sec
// at 30): it ends at once when a look goes unanswered, and soon after an
// octomap update goes unanswered past the node's 5 s wait, though the last
// agreeing look is still young. Asked for a look no older than 3 s, looks
// that move_group answers 4 s late never vouch for the scene: a verdict is
// as old as the look's question, not its answer.
TEST_F(SceneLeftovers, TheVerdictEndsWhenALookOrAMapGoesUnansweredAtAnyAge)
{
  startBesideACrateCloud();
  auto& mg = *move_group_;
  cloud_source_->publishOnce();
  ASSERT_GE(secondsUntil([&] { return remoteHasObject(kOctomap) && looksAgree(); }), 0.0)
      << "the scenes never agreed on the map";
  enum class Verdict
  {
    kEndsWithTheLook,  // ends as the unanswered look is counted
    kEndsWithin,       // ends within kUnansweredMapVerdictSec
    kNeverStands,      // never stands from 3 s on, over 12 s
  };
  struct Case
  {
    std::string name;
    double max_age_sec;
    std::function<void()> provoke;
    Verdict verdict;
    std::function<void()> restore;
  };
  std::size_t unanswered = 0;
  const std::vector<Case> cases = {
    { "a look left unanswered", 30.0,
      [&] {
        unanswered = manager_->unansweredLooks();
        // Each look is held past the node's wait.
        mg.scriptSceneQueries(-1, 8s);
      },
      Verdict::kEndsWithTheLook, [&] { mg.scriptSceneQueries(0, 0ms); } },
    { "an octomap update left unanswered", 30.0,
      [&] {
        mg.scriptSceneUpdates(0, 60s);
        const std::size_t sent = mg.octomapUpdatesReceived();
        cloud_source_->publishOnce();
        ASSERT_GE(secondsUntil([&] { return mg.octomapUpdatesReceived() > sent; }), 0.0) << "the map never went";
      },
      Verdict::kEndsWithin, [&] { mg.scriptSceneUpdates(0); } },
    { "looks answered 4 s late", 3.0, [&] { mg.scriptAttachedObjectQueries(-1, 4s); }, Verdict::kNeverStands,
      [&] { mg.scriptAttachedObjectQueries(0, 0ms); } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_GE(secondsUntil([&] { return manager_->scenesAgree(c.max_age_sec); }), 0.0) << "the scenes never agreed";
    const auto provoked = std::chrono::steady_clock::now();
    c.provoke();
    if (c.verdict == Verdict::kEndsWithTheLook)
    {
      // The verdict ends with the unanswered look itself.
      ASSERT_GE(secondsUntil([&] { return manager_->unansweredLooks() > unanswered; }), 0.0) << "no look went unanswered";
      EXPECT_FALSE(manager_->scenesAgree(c.max_age_sec)) << "an unanswered look left the verdict standing";
    }
    else if (c.verdict == Verdict::kEndsWithin)
    {
      const double ended = secondsUntil([&] { return !manager_->scenesAgree(c.max_age_sec); });
      ASSERT_GE(ended, 0.0) << "the verdict never ended";
      EXPECT_LE(since(provoked), kUnansweredMapVerdictSec)
          << "the verdict stood while move_group left the map unanswered";
    }
    else
    {
      // The newest look answered at once is older than the age by then;
      // several late answers come while the verdict is watched.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, c.max_age_sec - since(provoked))));
      bool vouched = false;
      const auto watched = std::chrono::steady_clock::now();
      while (since(watched) < 12.0 && !vouched)
      {
        vouched = manager_->scenesAgree(c.max_age_sec);
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_FALSE(vouched) << "a look answered late vouched for the scene for " << c.max_age_sec << " s";
    }
    std::printf("[ figures ] %s: the verdict at an age of %.0f s checked %.3f s after the case began\n",
                c.name.c_str(), c.max_age_sec, since(provoked));
    c.restore();
  }
}

// Lines another thread writes to stderr while large clouds become octomaps
// (each serialised for move_group and for the octomap topic) all arrive, and
// none of liboctomap's "Writing N nodes" reports does.
TEST_F(SceneLeftovers, LinesOfOtherThreadsAllArriveWhileCloudsBecomeOctomaps)
{
  SceneOptions options;
  options.with_camera = false;
  start(options);
  auto cloud_node = std::make_shared<rclcpp::Node>("leftovers_cloud");
  auto clouds = cloud_node->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", 10);
  std::vector<sensor_msgs::msg::PointCloud2> large;
  for (unsigned i = 0; i < 6; ++i)
    large.push_back(volumeCloud(300000, 7 + i));

  // The process's stderr into a pipe, read and counted by a thread of its own.
  std::fflush(stderr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int original = ::dup(2);
  ASSERT_GE(original, 0);
  ASSERT_GE(::dup2(fds[1], 2), 0);
  ::close(fds[1]);
  const auto previous_handler = rcutils_logging_get_output_handler();
  rcutils_logging_set_output_handler(rcutils_logging_console_output_handler);
  std::atomic<std::size_t> lines_read{ 0 };
  std::atomic<std::size_t> reports_read{ 0 };
  std::thread reader([&] {
    std::string pending;
    char buffer[4096];
    for (;;)
    {
      const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
      if (n <= 0)
        break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
      {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find("line-check #") != std::string::npos)
          ++lines_read;
        else if (line.find("nodes to output stream") != std::string::npos)
          ++reports_read;
        else
          (void)!::write(original, (line + "\n").data(), line.size() + 1);
      }
    }
  });

  // One thread logs WARN lines and writes plain ones until every cloud went
  // to move_group as an octomap.
  std::atomic<bool> writing{ true };
  std::atomic<std::size_t> lines_written{ 0 };
  std::thread writer([&] {
    const auto logger = rclcpp::get_logger("leftovers_writer");
    while (writing)
    {
      const std::size_t i = lines_written.load();
      if (i % 2 == 0)
        RCLCPP_WARN(logger, "line-check #%zu", i);
      else
        std::fprintf(stderr, "line-check #%zu\n", i);
      ++lines_written;
      std::this_thread::sleep_for(200us);
    }
  });
  std::size_t maps = 0;
  for (const auto& cloud : large)
  {
    const std::size_t received = move_group_->sceneUpdatesReceived();
    clouds->publish(cloud);
    if (secondsUntil([&] { return move_group_->sceneUpdatesReceived() > received; }) >= 0.0)
      ++maps;
  }
  // The last map also goes to the octomap topic; a few lines more after it.
  std::this_thread::sleep_for(200ms);
  writing = false;
  writer.join();
  rcutils_logging_set_output_handler(previous_handler);
  std::fflush(stderr);
  ::dup2(original, 2);
  reader.join();
  ::close(fds[0]);
  ::close(original);

  ASSERT_EQ(maps, large.size()) << "not every cloud reached move_group as an octomap";
  EXPECT_EQ(lines_read.load(), lines_written.load()) << "lines written to stderr were lost";
  EXPECT_EQ(reports_read.load(), 0u) << "liboctomap's serialisation report reached stderr";
  std::printf("[ figures ] %zu large clouds became octomaps; %zu of %zu lines of another thread arrived\n", maps,
              lines_read.load(), lines_written.load());
}
