// The parallel planner in the node's surroundings, all in one process: the
// scene test environment (move_group on the test arm, the simulated arm, the
// planning node's MoveIt objects and the real state monitor), the committed
// cluttered work cell in the monitored scene, and candidate poses the way the
// candidate families make them (a yaw and pitch grid around one target).
#pragma once

#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <moveit/planning_scene/planning_scene.h>
#include <moveit_msgs/msg/collision_object.hpp>
#include <shape_msgs/msg/solid_primitive.hpp>
#include <yaml-cpp/yaml.h>

#include "joint_motion.hpp"
#include "scene_environment.hpp"
#include "zek/move_group_parallel_planner.hpp"

namespace planner_test
{
/// The protected parts of the planner that the tests drive directly.
class TestPlanner : public ParallelPlanner
{
public:
  using ParallelPlanner::ParallelPlanner;
  using ParallelPlanner::_buildCandidatePlanningTasks;
  using ParallelPlanner::_buildChromeTraceJson;
  using ParallelPlanner::_computeFinalPoseErrors;
  using ParallelPlanner::_configureMoveGroup;
  using ParallelPlanner::_createIndependentNode;
  using ParallelPlanner::_createPlanningPipeline;
  using ParallelPlanner::_planWithPipeline;
  using ParallelPlanner::_plannerAnswerRejectReason;
  using ParallelPlanner::_resetPipeline;
  using ParallelPlanner::_verifyJointTrajectoryAgainstScene;
  using ParallelPlanner::_warmup;
  using ParallelPlanner::_writeChromeTracing;
  using ParallelPlanner::ThreadResource;

  std::vector<ThreadResource>& pool() { return thread_resources_; }
  bool warmedUp() const { return warmed_up_; }
  uint64_t batchCounter() const { return batch_counter_.load(); }
  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> mainMoveGroup() { return move_group_; }
};

/// The collision objects of a scene file (boxes only), in its frame.
inline std::vector<moveit_msgs::msg::CollisionObject> loadSceneFile(const std::string& path)
{
  std::vector<moveit_msgs::msg::CollisionObject> objects;
  const YAML::Node root = YAML::LoadFile(path);
  for (const auto& entry : root["objects"])
  {
    moveit_msgs::msg::CollisionObject object;
    object.id = entry["id"].as<std::string>();
    object.header.frame_id = "base_link";
    object.operation = moveit_msgs::msg::CollisionObject::ADD;
    for (const auto& box : entry["boxes"])
    {
      shape_msgs::msg::SolidPrimitive primitive;
      primitive.type = shape_msgs::msg::SolidPrimitive::BOX;
      const auto size = box["size"].as<std::vector<double>>();
      primitive.dimensions.assign(size.begin(), size.end());
      const auto position = box["position"].as<std::vector<double>>();
      geometry_msgs::msg::Pose pose;
      pose.position.x = position.at(0);
      pose.position.y = position.at(1);
      pose.position.z = position.at(2);
      pose.orientation.w = 1.0;
      object.primitives.push_back(primitive);
      object.primitive_poses.push_back(pose);
    }
    objects.push_back(object);
  }
  return objects;
}

inline std::string sceneFilePath()
{
  return std::string(ZEK_PLANNER_TEST_DATA_DIR) + "/cluttered_scene.yaml";
}

/// Candidate link6 poses around `target`: the tool axis (link6 z) tilted by
/// each pitch from straight down and turned by each yaw, link6 backed off
/// `standoff` along the axis so that the tool points at the target.
inline std::vector<geometry_msgs::msg::Pose> candidateGrid(const Eigen::Vector3d& target,
                                                           const std::vector<double>& yaws,
                                                           const std::vector<double>& pitches, double standoff)
{
  std::vector<geometry_msgs::msg::Pose> poses;
  for (double pitch : pitches)
    for (double yaw : yaws)
    {
      const Eigen::Matrix3d r = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()))
                                    .toRotationMatrix();
      const Eigen::Vector3d axis = r.col(2);
      const Eigen::Vector3d position = target - standoff * axis;
      const Eigen::Quaterniond q(r);
      geometry_msgs::msg::Pose pose;
      pose.position.x = position.x();
      pose.position.y = position.y();
      pose.position.z = position.z();
      pose.orientation.x = q.x();
      pose.orientation.y = q.y();
      pose.orientation.z = q.z();
      pose.orientation.w = q.w();
      poses.push_back(pose);
    }
  return poses;
}

inline std::vector<double> linspace(double from, double to, int count)
{
  std::vector<double> values;
  for (int i = 0; i < count; ++i)
    values.push_back(count == 1 ? from : from + (to - from) * i / (count - 1));
  return values;
}

/// 32 candidates: 8 yaws around the vertical, 4 tilts, at a point above the
/// bin between the posts and under the shelf.
inline std::vector<geometry_msgs::msg::Pose> workCellCandidates()
{
  std::vector<double> yaws;
  for (int i = 0; i < 8; ++i)
    yaws.push_back(-M_PI + i * M_PI / 4.0);
  return candidateGrid(Eigen::Vector3d(0.55, 0.0, 0.25), yaws, { 0.0, 0.15, 0.3, 0.45 }, 0.05);
}

/// Postures the arm may start from, forearm forward over the work area; the
/// work cell starts from the first that is collision free in it.
inline const std::vector<std::vector<double>>& startPostures()
{
  static const std::vector<std::vector<double>> postures = {
    { 0.0, 0.35, 1.2, 0.0, 1.2, 0.0 }, { 0.0, 0.2, 1.0, 0.0, 1.0, 0.0 }, { 0.0, 0.0, 1.3, 0.0, 1.0, 0.0 },
    { 0.0, 0.3, 0.9, 0.0, 0.8, 0.0 },  { 0.0, -0.2, 1.6, 0.0, 0.9, 0.0 }, { 0.0, 0.0, 0.8, 0.0, 0.6, 0.0 },
  };
  return postures;
}

inline std::vector<double>& readyPostureStorage()
{
  static std::vector<double> q = startPostures().front();
  return q;
}

/// The arm's start for planning in the work cell.
inline const std::vector<double>& readyPosture()
{
  return readyPostureStorage();
}

/// The test environment with the planner's surroundings set up.
class PlannerEnvironment : public scene_test::SceneEnvironment
{
public:
  void startWorkCell(bool with_scene = true)
  {
    scene_test::SceneOptions options;
    options.with_camera = false;
    options.make_collision_manager = false;
    start(options);
    robot_->arm()->setPositions(readyPosture());
    if (with_scene)
      applyScene(loadSceneFile(sceneFilePath()));
    chooseStartPosture();
    robot_->arm()->setPositions(readyPosture());
  }

  /// The first start posture that is within bounds and collision free in
  /// the monitored scene.
  void chooseStartPosture()
  {
    const auto scene = monitor_->getPlanningSceneCopy();
    if (!scene)
      return;
    const auto* group = model_->getJointModelGroup("xm_group");
    for (const auto& q : startPostures())
    {
      moveit::core::RobotState state(scene->getCurrentState());
      state.setJointGroupPositions(group, q);
      state.update();
      if (state.satisfiesBounds(group) && !scene->isStateColliding(state, "xm_group"))
      {
        readyPostureStorage() = q;
        return;
      }
    }
  }

  /// Puts the objects into the monitored scene (which planning copies) and
  /// into move_group's.
  void applyScene(const std::vector<moveit_msgs::msg::CollisionObject>& objects)
  {
    {
      std::unique_lock<std::shared_mutex> lock(planning_scene_mutex_);
      auto scene = psm_->getPlanningScene();
      for (const auto& object : objects)
        scene->processCollisionObjectMsg(object);
    }
    psi_->applyCollisionObjects(objects);
  }

  void removeObject(const std::string& id)
  {
    moveit_msgs::msg::CollisionObject object;
    object.id = id;
    object.header.frame_id = "base_link";
    object.operation = moveit_msgs::msg::CollisionObject::REMOVE;
    applyScene({ object });
  }

  bool armAt(const std::vector<double>& q, double tolerance = 1e-6)
  {
    return joint_motion::near(monitor_->getCurrentJointValues(), q, tolerance);
  }

  std::unique_ptr<TestPlanner> makePlanner(const ParallelPlanner::PlannerConfig& config, bool warmup = true)
  {
    return std::make_unique<TestPlanner>(node_, "xm_group", monitor_, timer_, config, warmup, "base_link");
  }
};

// A planner suite's shared set-up: one work cell with the arm at its ready
// posture and one planner on it for the whole suite, the arm put back at the
// ready posture before each test.
inline void startReadyWorkCell(PlannerEnvironment*& env, TestPlanner*& planner,
                               const ParallelPlanner::PlannerConfig& config, bool warmup = true)
{
  env = new PlannerEnvironment();
  env->startWorkCell();
  ASSERT_TRUE(scene_test::eventually([env] { return env->armAt(readyPosture()); }));
  planner = env->makePlanner(config, warmup).release();
}

inline void stopReadyWorkCell(PlannerEnvironment*& env, TestPlanner*& planner)
{
  delete planner;
  planner = nullptr;
  delete env;
  env = nullptr;
}

inline void putArmAtReady(PlannerEnvironment* env, const TestPlanner* planner)
{
  ASSERT_TRUE(env && planner) << "the suite's work cell did not start";
  env->robot_->arm()->setPositions(readyPosture());
  ASSERT_TRUE(scene_test::eventually([env] { return env->armAt(readyPosture()); }));
}
}  // namespace planner_test
