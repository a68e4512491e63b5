// PlanningPipeline with the OMPL planner on the test arm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <moveit/kinematic_constraints/kinematic_constraint.h>
#include <moveit/ompl_interface/ompl_planner_manager.h>
#include <moveit/planning_request_adapter/planning_request_adapter.h>
#include <moveit/planning_scene/dense_path_check.h>
#include <moveit/trajectory_processing/time_optimal_trajectory_generation.h>

#include "arm_scene.hpp"

using moveit_msgs::msg::MoveItErrorCodes;

namespace
{
// Loading the model and starting ROS happen once for the suite, and the tests share the results.
// Nodes, pipelines and scenes are built anew in each test, so one test's obstacles or parameters
// can't reach another.
struct Pipeline : ::testing::Test
{
  static void SetUpTestSuite()
  {
    model = arm_scene::loadArm();
    context = arm_scene::makeContext();
  }
  static void TearDownTestSuite()
  {
    // The context is shut down while it is still held, and both pointers are dropped here so that
    // neither object lives on until the statics are destroyed at exit.
    context->shutdown("done");
    context.reset();
    model.reset();
  }

  // name becomes the node's name, so pipelines that live at the same time should be given
  // different ones.
  std::shared_ptr<planning_pipeline::PlanningPipeline> pipeline(const std::string& name = "worker")
  {
    auto p = std::make_shared<planning_pipeline::PlanningPipeline>(model, arm_scene::makeNode(context, name), "",
                                                                   "planning_plugin", "request_adapters");
    // Makes the pipeline check its own answer too, so a plan that reaches expectPathValid() has
    // already passed one check.
    p->checkSolutionPaths(true);
    p->displayComputedMotionPlans(true);
    return p;
  }

  // Independent of the pipeline's own check: the straight motion between
  // consecutive waypoints, sampled at equal fractions with no joint moving more
  // than 0.005 rad between samples, is within bounds and collision free.
  static void expectPathValid(const planning_scene::PlanningSceneConstPtr& scene,
                              const robot_trajectory::RobotTrajectory& traj)
  {
    const auto* jmg = model->getJointModelGroup("xm_group");
    // A failed ASSERT returns from this helper only; the calling test records the failure and
    // carries on. Fewer than two waypoints would leave no motion to sample, and the loop would
    // pass without checking anything.
    ASSERT_GE(traj.getWayPointCount(), 2u);
    // A scratch state: interpolate() below writes the group's joints, and the others keep the
    // first waypoint's values.
    moveit::core::RobotState s(traj.getWayPoint(0));
    for (std::size_t i = 0; i + 1 < traj.getWayPointCount(); ++i)
    {
      const auto& a = traj.getWayPoint(i);
      const auto& b = traj.getWayPoint(i + 1);
      // The joint that moves farthest sets the sampling. If it moves 0.012 rad, ceil(0.012 /
      // 0.005) = 3 intervals of 0.004 rad, sampled at k = 0 to 3.
      double step = 0.0;
      for (int v : jmg->getVariableIndexList())
        step = std::max(step, std::abs(b.getVariablePosition(v) - a.getVariablePosition(v)));
      // At least one interval, so that two equal waypoints don't lead to a division by zero.
      const int n = std::max(1, static_cast<int>(std::ceil(step / 0.005)));
      for (int k = 0; k <= n; ++k)
      {
        a.interpolate(b, static_cast<double>(k) / n, s, jmg);
        // Joint values were just changed, so the link transforms have to be brought up to date
        // before the collision check.
        s.update();
        ASSERT_TRUE(s.satisfiesBounds(jmg)) << "waypoint " << i << " step " << k;
        ASSERT_FALSE(scene->isStateColliding(s, "xm_group")) << "waypoint " << i << " step " << k;
      }
    }
  }

  // Values come in the group's variable order, the same as START and GOAL, so they can be compared
  // index by index.
  static std::vector<double> groupValues(const moveit::core::RobotState& s)
  {
    std::vector<double> v;
    s.copyJointGroupPositions("xm_group", v);
    return v;
  }

  // Null outside the span between SetUpTestSuite() and TearDownTestSuite().
  static moveit::core::RobotModelPtr model;
  static rclcpp::Context::SharedPtr context;
};
moveit::core::RobotModelPtr Pipeline::model;
rclcpp::Context::SharedPtr Pipeline::context;

TEST_F(Pipeline, StandardSceneHasValidStartAndGoal)
{
  auto scene = arm_scene::clutteredScene(model);
  // The other tests rest on this one: if an obstacle touched the arm at either end, their plans
  // would fail for a reason that has nothing to do with planning.
  for (const auto& q : { arm_scene::START, arm_scene::GOAL })
  {
    moveit::core::RobotState s(scene->getCurrentState());
    s.setJointGroupPositions("xm_group", q);
    s.update();
    std::vector<std::string> links;
    // Collects the link names, not just a yes or no, so that a failure prints which part of the
    // arm is touching something.
    scene->getCollidingLinks(links, s);
    EXPECT_TRUE(links.empty()) << ::testing::PrintToString(links);
  }
}

TEST_F(Pipeline, LoadsPluginAndConfigurationsByName)
{
  auto p = pipeline();
  ASSERT_TRUE(p->getPlannerManager());
  EXPECT_EQ(p->getPlannerManager()->getDescription(), "OMPL");
  const auto& configs = p->getPlannerManager()->getPlannerConfigurations();
  // Configurations are keyed as "group[configuration]". The ASSERT comes before the at() calls,
  // which would throw on a missing key.
  ASSERT_TRUE(configs.count("xm_group[RRTstarkConfigDefault]"));
  EXPECT_EQ(configs.at("xm_group[RRTstarkConfigDefault]").config.at("type"), "geometric::RRTstar");
  // Settings are held as text, so the double 0.05 must come out as exactly "0.05".
  EXPECT_EQ(configs.at("xm_group[RRTstarkConfigDefault]").config.at("goal_bias"), "0.05");
  // This value was given once for the whole group, and has to reach the group's individual
  // configurations.
  EXPECT_EQ(configs.at("xm_group[RRTstarkConfigDefault]").config.at("longest_valid_segment_fraction"), "0.005");
  // One name for each of the three adapters in the space-separated parameter.
  EXPECT_EQ(p->getAdapterPluginNames().size(), 3u);
}

TEST_F(Pipeline, UnknownPluginLeavesNoManagerAndFailsCleanly)
{
  auto params = arm_scene::pipelineParameters();
  // Index 0 is "planning_plugin" in pipelineParameters(); the rest of the parameters stay valid,
  // so the plugin name is the one thing wrong.
  params[0] = rclcpp::Parameter("planning_plugin", std::string("no_such/Planner"));
  // Construction itself must not throw. The failure shows in the missing manager, and then in an
  // error code when a plan is asked for.
  planning_pipeline::PlanningPipeline p(model, arm_scene::makeNode(context, "bad_plugin", params), "");
  EXPECT_FALSE(p.getPlannerManager());
  auto scene = arm_scene::clutteredScene(model);
  planning_interface::MotionPlanResponse res;
  EXPECT_FALSE(p.generatePlan(scene, arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL), res));
  EXPECT_EQ(res.error_code_.val, MoveItErrorCodes::FAILURE);
}

TEST_F(Pipeline, PlansAroundTheObstacleWithEveryPlannerType)
{
  auto p = pipeline();
  auto scene = arm_scene::clutteredScene(model);
  // "RRTConnect" and "no_such_planner" are not among the configuration names in
  // pipelineParameters(). A plan is expected for them all the same, so an unmatched id must not
  // make the request fail.
  for (const std::string id : { "RRTConnect", "RRTstarkConfigDefault", "ESTkConfigDefault", "PRMkConfigDefault",
                                "RRTkConfigDefault", "no_such_planner" })
  {
    SCOPED_TRACE(id);
    auto req = arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL, id);
    // A bound, not a target: RRT*, which would improve its path until a
    // fifth of the time is left, ends after its configured iterations (about
    // a second here). One RRT* tree in a few hundred finds no way around the
    // obstacle within them, so it plans two.
    req.allowed_planning_time = 60.0;
    if (id == "RRTstarkConfigDefault")
      req.num_planning_attempts = 2;
    planning_interface::MotionPlanResponse res;
    ASSERT_TRUE(p->generatePlan(scene, req, res)) << res.error_code_.val;
    EXPECT_EQ(res.error_code_.val, MoveItErrorCodes::SUCCESS);
    ASSERT_TRUE(res.trajectory_);
    expectPathValid(scene, *res.trajectory_);
    // The start is compared to within rounding, since nothing may move it. The goal may be off by
    // jointRequest()'s default tolerance of 1e-3, with 1e-9 on top for rounding.
    const auto first = groupValues(res.trajectory_->getFirstWayPoint());
    const auto last = groupValues(res.trajectory_->getLastWayPoint());
    for (std::size_t j = 0; j < 6; ++j)
    {
      EXPECT_NEAR(first[j], arm_scene::START[j], 1e-9);
      EXPECT_NEAR(last[j], arm_scene::GOAL[j], 1e-3 + 1e-9);
    }
    // the time-optimal adapter timed it
    EXPECT_GT(res.trajectory_->getWayPointDurationFromStart(res.trajectory_->getWayPointCount() - 1), 0.0);
  }
}

// A planner configuration's "Iteration[n]" termination condition ends the
// search after n iterations, whatever time is left: one iteration of RRT*
// finds no way around the obstacle. Its answer is OMPL's: the search ran out
// (TIMED_OUT), or it ended nearest the goal (PLANNING_FAILED), as that one
// random sample fell.
TEST_F(Pipeline, AnIterationLimitEndsTheSearch)
{
  auto params = arm_scene::pipelineParameters();
  const auto condition = std::find_if(params.begin(), params.end(), [](const rclcpp::Parameter& q) {
    return q.get_name() == "planner_configs.RRTstarkConfigDefault.termination_condition";
  });
  // The iterator is written through next, which would be undefined if the parameter had been
  // renamed and find_if returned end().
  ASSERT_NE(condition, params.end());
  *condition = rclcpp::Parameter(condition->get_name(), std::string("Iteration[1]"));
  planning_pipeline::PlanningPipeline p(model, arm_scene::makeNode(context, "one_iteration", params), "",
                                        "planning_plugin", "request_adapters");
  auto req = arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL, "RRTstarkConfigDefault");
  // Ten minutes, so that time can't be what stops the search. A planner that ignored the iteration
  // limit would have ample time to find a path, and the EXPECT_FALSE below would catch it.
  req.allowed_planning_time = 600.0;
  planning_interface::MotionPlanResponse res;
  EXPECT_FALSE(p.generatePlan(arm_scene::clutteredScene(model), req, res));
  EXPECT_TRUE(res.error_code_.val == MoveItErrorCodes::TIMED_OUT ||
              res.error_code_.val == MoveItErrorCodes::PLANNING_FAILED)
      << res.error_code_.val;
}

TEST_F(Pipeline, DeterministicPlannerIsExactAndFailsWhenBlocked)
{
  auto p = pipeline();
  // With a goal tolerance of 0.0 there is a single goal configuration, which the exact comparisons
  // below depend on.
  const std::string id = ompl_interface::DETERMINISTIC_TEST_PLANNER;
  planning_interface::MotionPlanResponse blocked;
  EXPECT_FALSE(p->generatePlan(arm_scene::clutteredScene(model),
                               arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL, id, 0.0), blocked));
  // The straight line runs through the blocker and this planner tries no other way, so the
  // expected answer is a planning failure although a path around exists.
  EXPECT_EQ(blocked.error_code_.val, MoveItErrorCodes::PLANNING_FAILED);

  // Without the blocker the answer is the straight line, identical on every run.
  auto scene = arm_scene::clutteredScene(model, false);
  // Waypoints of the previous run, empty during the first one.
  std::vector<std::vector<double>> previous;
  for (int run = 0; run < 2; ++run)
  {
    planning_interface::MotionPlanResponse res;
    ASSERT_TRUE(p->generatePlan(scene, arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL, id, 0.0),
                                res));
    std::vector<std::vector<double>> values;
    for (std::size_t i = 0; i < res.trajectory_->getWayPointCount(); ++i)
    {
      values.push_back(groupValues(res.trajectory_->getWayPoint(i)));
      // Recovers how far along the line a waypoint lies from joint 1, the one joint that changes:
      // at 0.3 rad, t = (0.3 + 1.2) / 2.4 = 0.625. For joint 1 the comparison below then holds by
      // construction; its real work is to show that the other joints stay put.
      const double t = (values.back()[0] - arm_scene::START[0]) / (arm_scene::GOAL[0] - arm_scene::START[0]);
      for (std::size_t j = 0; j < 6; ++j)
        EXPECT_NEAR(values.back()[j], arm_scene::START[j] + t * (arm_scene::GOAL[j] - arm_scene::START[j]), 1e-9);
    }
    // The line check says nothing about where the path stops, so the end is checked on its own.
    EXPECT_NEAR(values.back()[0], arm_scene::GOAL[0], 1e-12);
    if (run == 1)
    {
      // Exact equality of the doubles and of the number of waypoints, with no tolerance: the
      // second run must repeat the first.
      EXPECT_EQ(values, previous);
    }
    previous = values;
  }
}

TEST_F(Pipeline, CoarseMotionChecksNeverLetAClippingPathThrough)
{
  // Motion checks 5 % of the space apart; no solution check after the planner.
  auto params = arm_scene::pipelineParameters();
  // The entry is found by name, so this doesn't depend on its place in the list. Replacing 0.005
  // makes the checks ten times coarser.
  for (auto& p : params)
    if (p.get_name() == "xm_group.longest_valid_segment_fraction")
      p = rclcpp::Parameter(p.get_name(), 0.05);
  planning_pipeline::PlanningPipeline coarse(model, arm_scene::makeNode(context, "coarse", params), "");
  // The usual blocker is left out so that the thin board alone is in the way.
  auto scene = arm_scene::clutteredScene(model, false);
  // A 1 cm board standing radially where the flange passes at joint1 = 0,
  // half way between the states such coarse checks look at on the way from
  // START to GOAL (a third and two thirds of the way).
  std::vector<double> at = arm_scene::START;
  // The other joints keep START's values, which GOAL shares, so this configuration lies on the
  // straight path.
  at[0] = 0.0;
  Eigen::Isometry3d board = Eigen::Isometry3d::Identity();
  board.translation() = arm_scene::flangeAt(model, at);
  // The thin side lies along y, the direction in which the flange travels as joint 1 passes 0. The
  // motion crosses just 1 cm of material, little enough to fall between two coarse samples.
  scene->getWorldNonConst()->addToObject("board", board, std::make_shared<shapes::Box>(0.25, 0.01, 0.25),
                                         Eigen::Isometry3d::Identity());
  // The samples in question: -1.2 + 2.4 / 3 = -0.4 and -1.2 + 2 * 2.4 / 3 = 0.4. Both must be
  // free, otherwise even the coarse checks would see the board and the test would prove nothing.
  for (double j1 : { -0.4, 0.4 })
  {
    moveit::core::RobotState s(scene->getCurrentState());
    at[0] = j1;
    s.setJointGroupPositions("xm_group", at);
    s.update();
    ASSERT_FALSE(scene->isStateColliding(s, "xm_group")) << "joint1 = " << j1;
  }

  // The straight line is the deterministic planner's only answer: refused, not returned.
  planning_interface::MotionPlanResponse res;
  EXPECT_FALSE(coarse.generatePlan(
      scene, arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL, ompl_interface::DETERMINISTIC_TEST_PLANNER),
      res));
  EXPECT_EQ(res.error_code_.val, MoveItErrorCodes::PLANNING_FAILED);
  // A sampling planner with the same coarse checks goes around it.
  auto req = arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL);
  ASSERT_TRUE(coarse.generatePlan(scene, req, res)) << res.error_code_.val;
  // Samples every 0.005 rad or closer, much finer than the planner's own motion checks here, so a
  // clipped board would show up.
  expectPathValid(scene, *res.trajectory_);
}

TEST_F(Pipeline, TimeOptimalTimingKeepsAClearedCornerClear)
{
  // Joint 1 turns, then joint 2 lowers the arm: the corner passes beside a
  // bolt head that the corner rounded within 0.1 rad would hit.
  auto scene = arm_scene::clutteredScene(model, false);
  Eigen::Isometry3d bolt = Eigen::Isometry3d::Identity();
  bolt.translation() = Eigen::Vector3d(0.5888, -0.0815, 0.5504);
  scene->getWorldNonConst()->addToObject("bolt", bolt, std::make_shared<shapes::Sphere>(0.012),
                                         Eigen::Isometry3d::Identity());
  // Two moves of 0.6 rad, first joint 1 from -0.6 to 0, then joint 2 from 0.35 to 0.95. They meet
  // at a right angle in joint space, where a time-optimal path wants to cut the corner.
  const std::vector<std::vector<double>> corner = { { -0.6, 0.35, 1.2, 0.0, 1.0, 0.0 },
                                                    { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 },
                                                    { 0.0, 0.95, 1.2, 0.0, 1.0, 0.0 } };
  robot_trajectory::RobotTrajectory planned(model, "xm_group");
  moveit::core::RobotState s(scene->getCurrentState());
  for (const auto& q : corner)
  {
    s.setJointGroupPositions("xm_group", q);
    s.update();
    // A duration of 0.0 leaves the path untimed; the timing is what the test is about.
    planned.addSuffixWayPoint(s, 0.0);
  }
  // An empty set: the dense checks below have no path constraints to enforce.
  const kinematic_constraints::KinematicConstraintSet none(model);
  // This and the check of the rounded path set the stage. The bolt has to miss the planned corner
  // and be hit by the rounded one, or the adapter could pass without having to do anything about
  // it.
  ASSERT_TRUE(planning_scene::isPathDenselyValid(*scene, planned, none)) << "the planned corner clears the bolt";
  // A deep copy, because computeTimeStamps() rewrites the waypoints, and planned is still needed
  // unrounded.
  robot_trajectory::RobotTrajectory rounded(planned, true);
  // The arguments are the path tolerance in radians and the resampling step in seconds. The
  // duration is compared with the adapter's at the end of the test, which supposes that the
  // adapter works with the same two values.
  ASSERT_TRUE(trajectory_processing::TimeOptimalTrajectoryGeneration(0.1, 0.1).computeTimeStamps(rounded));
  ASSERT_FALSE(planning_scene::isPathDenselyValid(*scene, rounded, none)) << "the rounded corner hits it";

  auto adapter = planning_request_adapter::createPlanningRequestAdapter(
      "default_planner_request_adapters/AddTimeOptimalParameterization");
  ASSERT_TRUE(adapter);
  adapter->initialize(arm_scene::makeNode(context, "timing"), "");
  auto plan = [&](const planning_scene::PlanningSceneConstPtr& on) {
    planning_interface::MotionPlanResponse res;
    std::vector<std::size_t> added;
    const auto planner = [&](const planning_scene::PlanningSceneConstPtr&, const planning_interface::MotionPlanRequest&,
                             planning_interface::MotionPlanResponse& r) {
      // A fresh deep copy for each call, so that timing the path in the first run can't change
      // what the second one starts from.
      r.trajectory_ = std::make_shared<robot_trajectory::RobotTrajectory>(planned, true);
      r.error_code_.val = MoveItErrorCodes::SUCCESS;
      return true;
    };
    EXPECT_TRUE(adapter->adaptAndPlan(planner, on, arm_scene::jointRequest(model, corner.front(), corner.back()), res,
                                      added));
    return res.trajectory_;
  };
  const auto timed = plan(scene);
  ASSERT_TRUE(timed);
  EXPECT_TRUE(planning_scene::isPathDenselyValid(*scene, *timed, none));
  // Both ends must survive the timing exactly, without a tolerance, even though the path between
  // them may be resampled.
  EXPECT_EQ(groupValues(timed->getFirstWayPoint()), corner.front());
  EXPECT_EQ(groupValues(timed->getLastWayPoint()), corner.back());
  // Times must rise strictly: two waypoints at the same time would ask for a jump.
  for (std::size_t i = 1; i < timed->getWayPointCount(); ++i)
    EXPECT_GT(timed->getWayPointDurationFromStart(i), timed->getWayPointDurationFromStart(i - 1)) << i;

  // Where nothing is near the corner, the timing is the time-optimal one as configured.
  const auto free = plan(arm_scene::clutteredScene(model, false));
  ASSERT_TRUE(free);
  // The other half of the bargain: keeping clear of obstacles must not slow down a motion that has
  // none nearby. The comparison allows for a few units in the last place.
  EXPECT_DOUBLE_EQ(free->getDuration(), rounded.getDuration());
}

TEST_F(Pipeline, PoseGoalIsReachedWithinItsTolerances)
{
  auto p = pipeline();
  auto scene = arm_scene::clutteredScene(model);
  // flangeAt() gives a position only, so the same configuration is set up once more in g for the
  // orientation.
  const Eigen::Vector3d target = arm_scene::flangeAt(model, arm_scene::GOAL);
  moveit::core::RobotState g(model);
  g.setToDefaultValues();
  g.setJointGroupPositions("xm_group", arm_scene::GOAL);
  g.update();
  geometry_msgs::msg::PoseStamped pose;
  // The link transforms are expressed in the model frame, so the goal has to name that frame as
  // well.
  pose.header.frame_id = model->getModelFrame();
  pose.pose.position.x = target.x();
  pose.pose.position.y = target.y();
  pose.pose.position.z = target.z();
  const Eigen::Quaterniond q(g.getGlobalLinkTransform("link6").linear());
  // Copied by field name, since Eigen's four-number constructor takes w first while the message
  // lists it last.
  pose.pose.orientation.x = q.x();
  pose.pose.orientation.y = q.y();
  pose.pose.orientation.z = q.z();
  pose.pose.orientation.w = q.w();
  // The goal's tolerances are poseRequest()'s defaults, 0.005 m and 0.02 rad.
  auto req = arm_scene::poseRequest(model, arm_scene::START, pose);
  planning_interface::MotionPlanResponse res;
  ASSERT_TRUE(p->generatePlan(scene, req, res)) << res.error_code_.val;
  expectPathValid(scene, *res.trajectory_);
  kinematic_constraints::KinematicConstraintSet goal(model);
  // Judges the end by the request's own constraints and not by GOAL's joint values: the arm may
  // reach the same pose in another configuration, which is just as good an answer.
  ASSERT_TRUE(goal.add(req.goal_constraints[0]));
  moveit::core::RobotState last(res.trajectory_->getLastWayPoint());
  // The constraints look at the pose of link6, so its transform must match the copied joint
  // values.
  last.update();
  EXPECT_TRUE(goal.decide(last).satisfied);
}

TEST_F(Pipeline, BadRequestsGetMoveItErrorCodes)
{
  auto p = pipeline();
  auto scene = arm_scene::clutteredScene(model);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // addBox() puts the shape at the object's origin, so this is the centre of the box.
  const Eigen::Vector3d blocker = scene->getWorld()->getObject("blocker")->pose_.translation();
  // One way to spoil a good request and the error code it must give. Each edit starts from a
  // request that is otherwise valid, so the code can be traced to that single change.
  struct Case
  {
    std::string name;
    std::function<void(planning_interface::MotionPlanRequest&)> edit;
    int code;
  };
  // Builds a pose goal for the flange with the identity orientation and hands back the goal
  // constraints alone; the edited request keeps its own start state and limits.
  auto posed = [&](double x, double y, double z) {
    geometry_msgs::msg::PoseStamped pose;
    pose.header.frame_id = model->getModelFrame();
    pose.pose.position.x = x;
    pose.pose.position.y = y;
    pose.pose.position.z = z;
    pose.pose.orientation.w = 1.0;
    return arm_scene::poseRequest(model, arm_scene::START, pose).goal_constraints;
  };
  // The edits index straight into the message: they count on jointRequest() giving one goal with a
  // constraint for each joint, and on a start state that lists the joints' positions.
  const std::vector<Case> cases = {
    { "unknown group", [](auto& r) { r.group_name = "no_group"; }, MoveItErrorCodes::INVALID_GROUP_NAME },
    { "empty group", [](auto& r) { r.group_name.clear(); }, MoveItErrorCodes::INVALID_GROUP_NAME },
    { "no goal", [](auto& r) { r.goal_constraints.clear(); }, MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS },
    { "nan goal", [&](auto& r) { r.goal_constraints[0].joint_constraints[2].position = nan; },
      MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS },
    { "unknown joint", [](auto& r) { r.goal_constraints[0].joint_constraints[0].joint_name = "nope"; },
      MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS },
    { "unknown link", [&](auto& r) {
        r.goal_constraints = posed(0.3, 0.0, 0.5);
        r.goal_constraints[0].position_constraints[0].link_name = "nope";
      },
      MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS },
    { "nan start", [&](auto& r) { r.start_state.joint_state.position[1] = nan; },
      MoveItErrorCodes::INVALID_ROBOT_STATE },
    { "nan time", [&](auto& r) { r.allowed_planning_time = nan; }, MoveItErrorCodes::FAILURE },
    { "start far outside bounds", [](auto& r) { r.start_state.joint_state.position[1] = 2.5; },
      MoveItErrorCodes::START_STATE_INVALID },
    { "unreachable pose", [&](auto& r) { r.goal_constraints = posed(3.0, 0.0, 0.5); },
      MoveItErrorCodes::NO_IK_SOLUTION },
    { "colliding joint goal", [&](auto& r) {
        // Joint 1 at 0 with START's other joints is the very configuration from which
        // clutteredScene() places the blocker.
        r.goal_constraints = arm_scene::jointRequest(model, arm_scene::START, { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 })
                                 .goal_constraints;
      },
      MoveItErrorCodes::GOAL_STATE_INVALID },
    { "pose inside the obstacle", [&](auto& r) {
        r.goal_constraints = posed(blocker.x(), blocker.y(), blocker.z());
        // Without an orientation to hold, inverse kinematics is free to reach the point in many
        // ways. The refusal then comes from the collision and not from an orientation the arm
        // can't take there, which would give a different code.
        r.goal_constraints[0].orientation_constraints.clear();
      },
      MoveItErrorCodes::GOAL_STATE_INVALID },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new request for each case, so that one edit doesn't carry over into the next.
    auto req = arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL);
    req.allowed_planning_time = 3.0;
    c.edit(req);
    planning_interface::MotionPlanResponse res;
    EXPECT_FALSE(p->generatePlan(scene, req, res));
    EXPECT_EQ(res.error_code_.val, c.code);
    // A refused request must not leave behind a path that a caller could run by mistake.
    EXPECT_FALSE(res.trajectory_);
  }
}

TEST_F(Pipeline, StartSlightlyOutsideBoundsIsRepairedAndKeptInFront)
{
  auto p = pipeline();
  auto scene = arm_scene::clutteredScene(model, false);
  std::vector<double> start = arm_scene::START;
  // Starts at 3.064 rad. The small excess is meant to be repaired, unlike the 2.5 rad on another
  // joint in BadRequestsGetMoveItErrorCodes, which is refused.
  start[3] = 3.054 + 0.01;  // 0.01 beyond xm_joint4's upper bound
  auto req = arm_scene::jointRequest(model, start, arm_scene::GOAL, ompl_interface::DETERMINISTIC_TEST_PLANNER, 0.0);
  planning_interface::MotionPlanResponse res;
  std::vector<std::size_t> added;
  ASSERT_TRUE(p->generatePlan(scene, req, res, added)) << res.error_code_.val;
  // added lists the indices of waypoints that adapters put into the path. Just one is expected, at
  // the very front.
  ASSERT_EQ(added, std::vector<std::size_t>{ 0 });
  // The path opens with the start as requested, 3.064, and then steps to the bound at 3.054.
  // Keeping the true start in front means the path begins where the arm really is; its first
  // waypoint is out of bounds, so expectPathValid() would reject this path.
  EXPECT_NEAR(groupValues(res.trajectory_->getWayPoint(0))[3], start[3], 1e-12);
  EXPECT_NEAR(groupValues(res.trajectory_->getWayPoint(1))[3], 3.054, 1e-12);
}

TEST_F(Pipeline, StageTimesDescribeTheLastPlanOnTheCallingThread)
{
  auto p = pipeline();
  auto scene = arm_scene::clutteredScene(model);
  auto req = arm_scene::jointRequest(model, arm_scene::START, arm_scene::GOAL);
  // Adds up the stage durations. total and solves are left out, one being the whole and the other
  // a count.
  auto stage_sum = [](const ompl_interface::PlanStageTimes& t) {
    return t.start_checks + t.goal_sampling + t.setup + t.solve + t.simplify + t.interpolate + t.dense_check +
           t.detours;
  };
  planning_interface::MotionPlanResponse res;
  ASSERT_TRUE(p->generatePlan(scene, req, res)) << res.error_code_.val;
  const auto one = ompl_interface::lastPlanStageTimes();
  // Compared exactly: the record and the response must report the same measurement, not two
  // separate ones.
  EXPECT_EQ(one.total, res.planning_time_);
  EXPECT_GE(one.solves, 1u);
  for (double stage : { one.start_checks, one.goal_sampling, one.setup, one.solve, one.simplify, one.interpolate,
                        one.dense_check })
    EXPECT_GT(stage, 0.0);
  // Detours may not be needed at all, so zero is allowed here while the stages above must have
  // taken some time.
  EXPECT_GE(one.detours, 0.0);
  // one attempt on the calling thread: the stages are parts of the whole
  EXPECT_LE(stage_sum(one), one.total);

  // A context solved again reports its last solve alone.
  moveit_msgs::msg::MoveItErrorCodes code;
  // Goes to the planner directly, past the pipeline and its adapters, to get a context that can be
  // solved more than once.
  auto reused = p->getPlannerManager()->getPlanningContext(scene, req, code);
  ASSERT_TRUE(reused);
  // If stage times piled up from one solve to the next, their sum after the second would tend to
  // exceed that solve's own total, which is what the comparison below looks for.
  for (int i = 0; i < 2; ++i)
  {
    planning_interface::MotionPlanResponse r;
    ASSERT_TRUE(reused->solve(r)) << r.error_code_.val;
  }
  const auto again = ompl_interface::lastPlanStageTimes();
  EXPECT_LE(stage_sum(again), again.total);

  // Attempts on worker threads are all counted.
  req.num_planning_attempts = 4;
  req.allowed_planning_time = 30.0;
  ASSERT_TRUE(p->generatePlan(scene, req, res)) << res.error_code_.val;
  EXPECT_GE(ompl_interface::lastPlanStageTimes().solves, 4u);

  // A plan refused before planning (its goal is inside the blocker) leaves no
  // stale stages behind.
  EXPECT_FALSE(p->generatePlan(
      scene, arm_scene::jointRequest(model, arm_scene::START, { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 }), res));
  EXPECT_EQ(res.error_code_.val, MoveItErrorCodes::GOAL_STATE_INVALID);
  // The plan before this one solved at least four times, so zeros here show that the record was
  // cleared. Goal sampling alone has taken time, because that is where the colliding goal was
  // found.
  const auto refused = ompl_interface::lastPlanStageTimes();
  EXPECT_EQ(refused.solves, 0u);
  EXPECT_EQ(refused.solve, 0.0);
  EXPECT_EQ(refused.dense_check, 0.0);
  EXPECT_GT(refused.goal_sampling, 0.0);

  // The record belongs to the thread that planned.
  std::thread([] { EXPECT_EQ(ompl_interface::lastPlanStageTimes().total, 0.0); }).join();
}

TEST_F(Pipeline, PipelinesOnThreadsPlanIndependently)
{
  constexpr int N = 3;
  std::vector<std::shared_ptr<planning_pipeline::PlanningPipeline>> pipelines;
  // Each pipeline has its own node and planner. They are built one after the other on this thread,
  // before any planning starts.
  for (int i = 0; i < N; ++i)
    pipelines.push_back(pipeline("worker_" + std::to_string(i)));
  auto scene = arm_scene::clutteredScene(model);
  // The goals differ, so an answer delivered to the wrong thread would fail the comparison at the
  // end.
  const std::vector<std::vector<double>> goals = { arm_scene::GOAL,
                                                   { 1.0, 0.2, 1.0, 0.3, 1.2, 0.5 },
                                                   { 0.9, 0.0, 0.8, -0.4, 1.0, -0.5 } };
  // Sized in advance: each thread writes to its own element, and the vector never reallocates
  // while they run.
  std::vector<planning_interface::MotionPlanResponse> results(N);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it after the thread has started. The
  // rest is captured by reference and has to outlive the threads.
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      // each thread plans on its own copy of the scene, as the product's workers do
      auto copy = planning_scene::PlanningScene::clone(scene);
      auto req = arm_scene::jointRequest(model, arm_scene::START, goals[i]);
      req.num_planning_attempts = 2;
      // The return value is dropped; success is judged on the main thread from the error code in
      // the response.
      pipelines[i]->generatePlan(copy, req, results[i]);
    });
  // All threads must finish before the results are read, and before the locals they refer to go
  // out of scope.
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < N; ++i)
  {
    SCOPED_TRACE(i);
    // Stops the test before the trajectory is dereferenced, since a failed plan may have none.
    ASSERT_EQ(results[i].error_code_.val, MoveItErrorCodes::SUCCESS);
    // Checked against the original scene, from which each thread's copy was cloned.
    expectPathValid(scene, *results[i].trajectory_);
    const auto last = groupValues(results[i].trajectory_->getLastWayPoint());
    for (std::size_t j = 0; j < 6; ++j)
      EXPECT_NEAR(last[j], goals[i][j], 1e-3 + 1e-9);
  }
}
}  // namespace
