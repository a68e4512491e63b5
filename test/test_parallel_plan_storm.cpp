// A storm of ParallelPlanToCandidates calls: four clients calling fifty times
// each while collision boxes come and go and an obstacle cloud streams at
// 10 Hz. Every call is answered, nothing deadlocks, every successful path is
// free of the obstacles it was planned among, and memory settles back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <geometric_shapes/shapes.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit/robot_state/robot_state.h>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>

#include "collision_box_request.hpp"
#include "parallel_plan_path_check.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "nimbulon_zek_protocol/srv/parallel_plan_to_candidates.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"

using namespace std::chrono_literals;
using Pptc = nimbulon_zek_protocol::srv::ParallelPlanToCandidates;
using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;
using Clock = std::chrono::steady_clock;

namespace
{
const std::vector<double> kHome{ 0.0, -0.3, 0.9, 0.0, 0.6, 0.0 };
const std::vector<std::vector<double>> kTargets{
  { 0.6, -0.2, 0.8, 0.1, 0.5, 0.2 }, { -0.5, -0.1, 1.0, 0.0, 0.4, -0.3 }, { 0.2, -0.4, 1.1, 0.0, 0.7, 0.0 },
  { -0.2, -0.2, 0.7, 0.2, 0.6, 0.1 }, { 0.9, -0.3, 0.9, 0.0, 0.5, 0.0 },
};
// The box that comes and goes: between home and the first targets.
constexpr double kBoxX = 0.42, kBoxY = 0.22, kBoxZ = 0.75, kBoxSize = 0.08;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEK_STORM_UNDER_SANITIZER 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The heap blocks the process holds, in kB: what the program allocated and
// has not freed, whatever the allocator keeps for reuse. Under a sanitizer
// the sanitizer's own allocator counts them (its shadow memory, quarantine
// and access history are not the node's); otherwise glibc's, over all its
// arenas and mapped blocks.
long heldKb()
{
#ifdef ZEK_STORM_UNDER_SANITIZER
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#endif
}

sensor_msgs::msg::PointCloud2 cloudBehindTheRobot()
{
  sensor_msgs::msg::PointCloud2 cloud;
  cloud.header.frame_id = "base_link";
  for (const char* name : { "x", "y", "z" })
  {
    sensor_msgs::msg::PointField field;
    field.name = name;
    field.offset = static_cast<uint32_t>(4 * cloud.fields.size());
    field.datatype = sensor_msgs::msg::PointField::FLOAT32;
    field.count = 1;
    cloud.fields.push_back(field);
  }
  constexpr int kPoints = 64;
  cloud.height = 1;
  cloud.width = kPoints;
  cloud.point_step = 12;
  cloud.row_step = 12 * kPoints;
  cloud.is_dense = true;
  cloud.data.resize(cloud.row_step);
  for (int i = 0; i < kPoints; ++i)
  {
    const float xyz[3] = { -0.9f + 0.01f * static_cast<float>(i % 8), -0.9f + 0.01f * static_cast<float>(i / 8), 0.05f };
    std::memcpy(&cloud.data[static_cast<std::size_t>(12 * i)], xyz, sizeof(xyz));
  }
  return cloud;
}

struct Answer
{
  Clock::time_point sent;
  Clock::time_point received;
  std::shared_ptr<Pptc::Response> response;
};

class Storm : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    peers_ = std::make_unique<work_cell::ArmPeers>("storm_peers", kHome, "/test", 0);
    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(peers_->params));
    master_->_initialize();
    master_->run();
  }
  static void TearDownTestSuite()
  {
    master_->teardown();
    master_.reset();
    peers_.reset();
  }

  static inline std::unique_ptr<work_cell::ArmPeers> peers_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
};

bool denselyFree(const planning_scene::PlanningScene& scene, const trajectory_msgs::msg::JointTrajectory& t)
{
  std::string where;
  return parallel_plan_test::pathDenselyFree(scene, t, where);
}

TEST_F(Storm, EveryCallIsAnsweredAndEverySuccessfulPathIsFree)
{
  auto helper = std::make_shared<rclcpp::Node>("storm_helper", "/test");
  rclcpp::executors::SingleThreadedExecutor helper_executor;
  helper_executor.add_node(helper);
  std::thread helper_spinner([&] { helper_executor.spin(); });

  // The obstacle cloud, far behind the robot, at 10 Hz.
  auto cloud_pub = helper->create_publisher<sensor_msgs::msg::PointCloud2>("/obstacle_pointcloud", 10);
  const auto cloud = cloudBehindTheRobot();
  auto cloud_timer = helper->create_wall_timer(100ms, [&] {
    auto msg = cloud;
    msg.header.stamp = helper->now();
    cloud_pub->publish(msg);
  });

  // One warm-up call, then the memory baseline.
  auto pptc = helper->create_client<Pptc>("/zek/parallel_plan_to_candidates");
  ASSERT_TRUE(pptc->wait_for_service(10s));
  auto warm = std::make_shared<Pptc::Request>();
  warm->joint_targets_flat = kTargets[0];
  bool warmed = false;
  for (int i = 0; i < 100 && !warmed; ++i)  // until the cloud's octomap is in the scene
  {
    auto future = pptc->async_send_request(warm);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    warmed = future.get()->success;
    if (!warmed)
      std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(warmed);
  const long baseline_kb = heldKb();

  // The box: its presence over time, so that each path is checked against
  // what the scene held while it was planned.
  std::mutex timeline_mutex;
  std::vector<std::pair<Clock::time_point, bool>> timeline{ { Clock::now(), false } };
  std::atomic<bool> storming{ true };
  auto boxRequest = [](bool add) {
    return collision_box::boxRequest("storm_box", add, kBoxX, kBoxY, kBoxZ, kBoxSize);
  };
  std::thread boxes([&] {
    auto client = helper->create_client<UpdateBox>("/zek/update_collision_box");
    client->wait_for_service(10s);
    bool present = false;
    while (storming)
    {
      auto r = boxRequest(!present);
      const auto before = Clock::now();
      auto future = client->async_send_request(r);
      if (future.wait_for(30s) == std::future_status::ready && future.get()->success)
      {
        present = !present;
        std::lock_guard<std::mutex> lock(timeline_mutex);
        // Known present only once an add was answered; possibly gone as soon
        // as a removal was asked for.
        timeline.emplace_back(present ? Clock::now() : before, present);
      }
      std::this_thread::sleep_for(150ms);
    }
  });

  // Two rounds of calls. The first settles what the node builds once and
  // keeps (each worker's planning context, the scene's collision caches);
  // memory held after the second must not have grown with it: a leak grows
  // with every call, a cache does not.
  constexpr int kClients = 4, kCalls = 50, kRounds = 2;
  std::vector<std::vector<Answer>> answers(kClients);
  std::vector<long> held_after_round;
  const auto storm_start = Clock::now();
  for (int round = 0; round < kRounds; ++round)
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c, round] {
        auto client = helper->create_client<Pptc>("/zek/parallel_plan_to_candidates");
        for (int k = round * kCalls / kRounds; k < (round + 1) * kCalls / kRounds; ++k)
        {
          auto request = std::make_shared<Pptc::Request>();
          const auto& target = kTargets[static_cast<std::size_t>(c + k) % kTargets.size()];
          request->joint_targets_flat = target;
          if (k % 3 == 0)  // two targets, in reverse column order
          {
            const auto& other = kTargets[static_cast<std::size_t>(c + k + 1) % kTargets.size()];
            request->joint_names = { "xm_joint6", "xm_joint5", "xm_joint4", "xm_joint3", "xm_joint2", "xm_joint1" };
            request->joint_targets_flat.assign(target.rbegin(), target.rend());
            request->joint_targets_flat.insert(request->joint_targets_flat.end(), other.rbegin(), other.rend());
          }
          if (k % 5 == 4)
            request->joint_targets_flat.back() = std::numeric_limits<double>::quiet_NaN();  // refused, still answered
          Answer answer;
          answer.sent = Clock::now();
          auto future = client->async_send_request(request);
          if (future.wait_for(60s) == std::future_status::ready)
            answer.response = future.get();
          answer.received = Clock::now();
          answers[static_cast<std::size_t>(c)].push_back(answer);
        }
      });
    for (auto& t : clients)
      t.join();
    held_after_round.push_back(heldKb());
  }
  const double storm_seconds = std::chrono::duration<double>(Clock::now() - storm_start).count();
  storming = false;
  boxes.join();
  cloud_timer->cancel();

  // One call more while the box certainly stands, so that at least one path
  // is checked against it whatever the storm's timing; then make sure the
  // box is gone, and build the oracle scenes: without and with it.
  {
    auto client = helper->create_client<UpdateBox>("/zek/update_collision_box");
    auto added = client->async_send_request(boxRequest(true));
    ASSERT_EQ(added.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(added.get()->success);
    {
      std::lock_guard<std::mutex> lock(timeline_mutex);
      timeline.emplace_back(Clock::now(), true);
    }
    auto request = std::make_shared<Pptc::Request>();
    request->joint_targets_flat = kTargets[1];
    Answer answer;
    answer.sent = Clock::now();
    auto future = pptc->async_send_request(request);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    answer.response = future.get();
    answer.received = Clock::now();
    ASSERT_TRUE(answer.response->success) << answer.response->message;
    answers[0].push_back(answer);
    client->async_send_request(boxRequest(false)).wait_for(30s);
  }
  std::this_thread::sleep_for(200ms);
  planning_scene::PlanningScenePtr without_box;
  {
    planning_scene_monitor::LockedPlanningSceneRO scene(peers_->move_group->planningSceneMonitor());
    without_box = planning_scene::PlanningScene::clone(scene);
  }
  without_box->getWorldNonConst()->removeObject("storm_box");
  auto with_box = planning_scene::PlanningScene::clone(without_box);
  Eigen::Isometry3d at = Eigen::Isometry3d::Identity();
  at.translation() = Eigen::Vector3d(kBoxX, kBoxY, kBoxZ);
  with_box->getWorldNonConst()->addToObject("storm_box", std::make_shared<shapes::Box>(kBoxSize, kBoxSize, kBoxSize),
                                            at);
  auto boxPresentThroughout = [&](Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(timeline_mutex);
    bool present = false;
    for (const auto& [when, state] : timeline)
    {
      if (when <= from)
        present = state;
      else if (when <= to && !state)
        return false;
    }
    return present;
  };

  int answered = 0, succeeded = 0, refused = 0, checked_with_box = 0;
  for (const auto& per_client : answers)
    for (const auto& a : per_client)
    {
      ASSERT_TRUE(a.response) << "a call was never answered";
      ++answered;
      if (!a.response->success)
      {
        if (a.response->message.rfind("joint target contains non-finite value", 0) == 0)
          ++refused;
        continue;
      }
      ++succeeded;
      const auto& path = a.response->trajectory.joint_trajectory;
      ASSERT_FALSE(path.points.empty());
      EXPECT_TRUE(denselyFree(*without_box, path)) << "a path through a standing obstacle";
      if (boxPresentThroughout(a.sent, a.received))
      {
        ++checked_with_box;
        EXPECT_TRUE(denselyFree(*with_box, path)) << "a path through the box it was planned around";
      }
    }
  EXPECT_EQ(answered, kClients * kCalls + 1);
  EXPECT_EQ(refused, kClients * (kCalls / 5));
  EXPECT_GT(succeeded, kClients * kCalls / 2);
  EXPECT_GE(checked_with_box, 1) << "no path was checked against the box";

  // The node still serves, and what the storm allocated has gone again.
  auto after = std::make_shared<Pptc::Request>();
  after->joint_targets_flat = kTargets[1];
  auto last = pptc->async_send_request(after);
  ASSERT_EQ(last.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(last.get()->success);
  // The second round's hundred answers, kept for the path checks, hold
  // about 1.5 MB; a leak of 50 kB a call would add more than the bound.
  const long growth_kb = held_after_round.back() - held_after_round.front();
  EXPECT_LT(growth_kb, 6 * 1024) << "memory held grew by " << growth_kb << " kB in the second round ("
                                 << held_after_round.front() - baseline_kb << " kB in the first)";
  RecordProperty("storm_seconds", std::to_string(storm_seconds));
  RecordProperty("paths_checked_with_box", checked_with_box);
  std::printf("storm: %d calls in %.1f s, %d succeeded, %d checked with the box, memory %+ld kB in the first "
              "round, %+ld kB in the second\n",
              answered, storm_seconds, succeeded, checked_with_box, held_after_round.front() - baseline_kb, growth_kb);

  helper_executor.cancel();
  helper_spinner.join();
}
}  // namespace
