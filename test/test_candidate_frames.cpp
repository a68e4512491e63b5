// Candidate poses are given in the node's arm reference frame (base_link);
// on a robot whose model is rooted below it (world -> pedestal -> base_link,
// base_link 0.2 m up) every service that solves them solves them where they
// are in that frame: validation, parallel planning to candidates, the force
// approach's descent toward the contact point and the grasp thrust.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <move_group/move_group_node.hpp>
#include <moveit/robot_state/robot_state.h>
#include <zek_sim/sensors.hpp>
#include <zek_sim/simulated_robot.hpp>
#include <zek_sim/simulated_world.hpp>

#include "rclcpp/rclcpp.hpp"
#include "scene_environment.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_master.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/move_group_utillizer.hpp"

using namespace std::chrono_literals;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;
using Pptc = MoveGroupMaster::ParallelPlanToCandidates;

// Reaches the node's private planning steps.
struct MoveGroupMasterTestAccess
{
  static MoveGroupMaster::ForceControlDefaults::Profile profile(MoveGroupMaster& n)
  {
    std::string name, error;
    return n._forceProfileFromRequest(nlohmann::json::object(), name, error);
  }
  static bool whole(MoveGroupMaster& n, const MoveGroupMaster::LinkPosePrepareResult& prepared,
                    const ParallelPlanner::PlanningResult& approach, MoveGroupMaster::WholeForceApproachSolution& out)
  {
    return n._buildWholeForceApproachSolution(prepared, approach, profile(n), out);
  }
  static bool thrust(MoveGroupMaster& n, double distance, MoveGroupMaster::GripperGraspThrustPlanResult& out)
  {
    return n._planGripperGraspThrust(distance, profile(n), out, {});
  }
  static bool forceApproach(MoveGroupMaster& n, const MoveGroupMaster::Link6PoseCandidateSet& set,
                            ParallelPlanner::PlanningResult& approach, uint64_t& selected, std::string& message,
                            nlohmann::json& report)
  {
    MoveGroupMaster::LinkPosePrepareResult prepared;
    std::string profile_name, trace;
    trajectory_msgs::msg::JointTrajectory combined;
    geometry_msgs::msg::PoseStamped final_pose;
    return n._planForceApproachToCandidateSet(set, "", approach, prepared, selected, profile_name, combined,
                                              final_pose, report, message, trace, "");
  }
  static MoveGroupMonitor& monitor(MoveGroupMaster& n) { return *n.monitor_; }
};
using Access = MoveGroupMasterTestAccess;

namespace
{
constexpr double kPedestal = 0.2;

/// move_group, the simulated arm, an obstacle cloud far behind the robot (the
/// scene is ready for planning once it holds an octomap) and the planning
/// node, all on the pedestal model.
class PedestalCell : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
    params_ = scene_test::armParameters(kPedestal);
    // The tests ask for the candidate within 1 cm: the goal region is that
    // wide.
    params_.emplace_back("parallel_plan_to_candidates.constraints.position_constraint_radius", 0.01);
    for (const char* axis : { "x", "y", "z" })
      params_.emplace_back(std::string("parallel_plan_to_candidates.constraints.orientation_tolerance_") + axis, 0.03);
    // Planning gets time enough on a slow machine (a sanitizer build): the
    // tests are about frames, not about how fast a solution comes.
    for (const auto& p : work_cell::generousPlanningTimeouts())
      params_.push_back(p);
    move_group_ = std::make_unique<move_group::MoveGroupNode>(rclcpp::NodeOptions().parameter_overrides(params_));
    model_ = move_group_->planningSceneMonitor()->getRobotModel();
    robot_ = std::make_unique<zek_sim::SimulatedRobot>(model_);
    world_ = std::make_shared<zek_sim::SimulatedWorld>();
    world_->addBox("crate", Eigen::Isometry3d(Eigen::Translation3d(-1.5, 0.0, 0.3)), 0.1, 0.1, 0.1);
    zek_sim::ObstacleCloudSource::Options cloud;
    cloud.rate_hz = 5.0;
    cloud_source_ = std::make_shared<zek_sim::ObstacleCloudSource>(world_, cloud);
    client_ = std::make_shared<rclcpp::Node>("candidate_frames_client", "/test");
    executor_ = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    move_group_->addTo(*executor_);
    robot_->addTo(*executor_);
    executor_->add_node(cloud_source_);
    executor_->add_node(client_);
    spinner_ = std::thread([] { executor_->spin(); });
    robot_->arm()->setPositions(kStart);

    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(params_));
    master_->_initialize();
    master_->run();
  }

  static void TearDownTestSuite()
  {
    master_->teardown();
    master_.reset();
    robot_->releaseHeldGoals();
    executor_->cancel();
    spinner_.join();
    executor_.reset();
    client_.reset();
    cloud_source_.reset();
    robot_.reset();
    move_group_.reset();
    rclcpp::shutdown();
  }

  template <typename Srv>
  static typename Srv::Response::SharedPtr call(const std::string& name, typename Srv::Request::SharedPtr request)
  {
    auto service = client_->create_client<Srv>(name);
    if (!service->wait_for_service(20s))
      return nullptr;
    auto future = service->async_send_request(request);
    if (future.wait_for(120s) != std::future_status::ready)
      return nullptr;
    return future.get();
  }

  /// Waits until the node's scene holds the obstacle cloud's octomap, which
  /// planning waits for.
  static bool sceneHoldsOctomap()
  {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (const auto scene = Access::monitor(*master_).getPlanningSceneCopy())
        if (scene->getWorld()->hasObject("octomap"))
          return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  /// link6's pose in base_link for arm joint values `q` (of `names`, or
  /// in the group's order).
  static Eigen::Isometry3d link6InBase(const std::vector<double>& q, const std::vector<std::string>& names = {})
  {
    moveit::core::RobotState state(model_);
    state.setToDefaultValues();
    if (names.empty())
      state.setJointGroupPositions("xm_group", q);
    else
      state.setVariablePositions(names, q);
    state.update();
    return state.getGlobalLinkTransform("base_link").inverse() * state.getGlobalLinkTransform("link6");
  }

  /// One candidate in base_link, around a contact point 0.1 m beyond it.
  static MoveGroupMaster::Link6PoseCandidateSet candidateSet(const Eigen::Isometry3d& pose)
  {
    MoveGroupMaster::Link6PoseCandidateSet set;
    set.header.frame_id = "base_link";
    set.target_link = "link6";
    set.contact_point.header.frame_id = "base_link";
    const Eigen::Vector3d contact = pose * Eigen::Vector3d(0.0, 0.0, 0.1);
    set.contact_point.point.x = contact.x();
    set.contact_point.point.y = contact.y();
    set.contact_point.point.z = contact.z();
    MoveGroupMaster::Link6PoseCandidate candidate;
    candidate.source = "external";
    candidate.pose = MoveGroupUtillizer::Converter::convertToPoseFromEigenIsometry3d(pose);
    set.candidates.push_back(candidate);
    return set;
  }

  // The arm reaching forward and down, the elbow nearly straight: this pose
  // is within reach only where it is; 0.2 m lower it is beyond the arm.
  static inline const std::vector<double> kStretched = { 0.0, 1.35, 0.25, 0.0, 0.6, 0.0 };
  static inline const std::vector<double> kStart = { 0.0, 0.35, 1.2, 0.0, 1.5916, 3.1416 };

  static inline std::vector<rclcpp::Parameter> params_;
  static inline std::unique_ptr<move_group::MoveGroupNode> move_group_;
  static inline moveit::core::RobotModelConstPtr model_;
  static inline std::unique_ptr<zek_sim::SimulatedRobot> robot_;
  static inline std::shared_ptr<zek_sim::SimulatedWorld> world_;
  static inline std::shared_ptr<zek_sim::ObstacleCloudSource> cloud_source_;
  static inline rclcpp::Node::SharedPtr client_;
  static inline std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  static inline std::thread spinner_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
};
}  // namespace

TEST_F(PedestalCell, ValidationSolvesCandidatesInTheArmReferenceFrame)
{
  ASSERT_EQ(model_->getModelFrame(), "world");
  auto request = std::make_shared<Validate::Request>();
  request->candidate_set = candidateSet(link6InBase(kStretched));
  request->check_ik = true;
  request->check_collision = true;
  request->ik_attempts = 20;
  const auto response = call<Validate>("/zek/validate_link6_pose_candidates", request);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->success) << response->message << " " << response->debug_json;
  EXPECT_EQ(response->valid_count, 1);
}

TEST_F(PedestalCell, ParallelPlanningReachesCandidatesWhereTheyAre)
{
  const Eigen::Isometry3d target = link6InBase(kStretched);
  auto request = std::make_shared<Pptc::Request>();
  request->candidate_set = candidateSet(target);
  // Planning waits for the scene to hold the obstacle cloud's octomap.
  ASSERT_TRUE(sceneHoldsOctomap()) << "the node's scene never held the obstacle cloud's octomap";
  const auto response = call<Pptc>("/zek/parallel_plan_to_candidates", request);
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->success) << response->message << " " << response->debug_json;
  EXPECT_EQ(response->selected_index, 0);
  const auto& points = response->trajectory.joint_trajectory.points;
  ASSERT_FALSE(points.empty());
  const Eigen::Isometry3d reached =
      link6InBase(points.back().positions, response->trajectory.joint_trajectory.joint_names);
  EXPECT_LT((reached.translation() - target.translation()).norm(), 0.01)
      << "planned to " << reached.translation().transpose() << " instead of " << target.translation().transpose();
}

namespace
{
trajectory_msgs::msg::JointTrajectoryPoint pointAt(const std::vector<double>& q, double seconds)
{
  trajectory_msgs::msg::JointTrajectoryPoint point;
  point.positions = q;
  point.time_from_start.sec = static_cast<int32_t>(seconds);
  point.time_from_start.nanosec = static_cast<uint32_t>((seconds - static_cast<int32_t>(seconds)) * 1e9);
  return point;
}

Eigen::Vector3d axisOf(const nlohmann::json& axis)
{
  return Eigen::Vector3d(axis.at("x").get<double>(), axis.at("y").get<double>(), axis.at("z").get<double>());
}
}  // namespace

TEST_F(PedestalCell, ForceDescentHeadsForTheContactPointWhereItIs)
{
  // An approach ending in a comfortable posture; the contact point (in
  // base_link, as prepared) 0.75 m down the flange axis, beyond the
  // tool, so the descent is longer than its floor.
  const std::vector<double> ready = { 0.0, 0.35, 1.2, 0.0, 1.2, 0.0 };
  ParallelPlanner::PlanningResult approach;
  approach.success = true;
  auto& jt = approach.plan.trajectory_.joint_trajectory;
  jt.joint_names = Access::monitor(*master_).getJointNames();
  jt.points = { pointAt(kStart, 0.0), pointAt(ready, 1.0) };
  const Eigen::Isometry3d end = link6InBase(ready);
  const Eigen::Vector3d axis = end.linear().col(2);
  const Eigen::Vector3d contact = end.translation() + 0.75 * axis;
  MoveGroupMaster::LinkPosePrepareResult prepared;
  prepared.target_point.header.frame_id = "base_link";
  prepared.target_point.point.x = contact.x();
  prepared.target_point.point.y = contact.y();
  prepared.target_point.point.z = contact.z();
  prepared.candidates.resize(1);

  MoveGroupMaster::WholeForceApproachSolution solution;
  ASSERT_TRUE(Access::whole(*master_, prepared, approach, solution)) << solution.reason;
  const auto& report = solution.suffix.report;
  EXPECT_NEAR(report.at("distance_to_target").get<double>(), 0.75, 1e-6) << report.dump();
  EXPECT_LT((axisOf(report.at("descent_axis")) - axis).norm(), 1e-6) << report.dump();
  // The descent ran where it was asked to: the flange ends on the axis,
  // the descent distance beyond the approach's end.
  const auto& combined = solution.combined_trajectory;
  ASSERT_FALSE(combined.points.empty());
  const Eigen::Isometry3d last = link6InBase(combined.points.back().positions, combined.joint_names);
  const double descent = report.at("descent_distance").get<double>();
  ASSERT_GT(descent, 0.02) << report.dump();
  EXPECT_LT((last.translation() - (end.translation() + descent * axis)).norm(), 0.005)
      << "descended to " << last.translation().transpose();
  // The final pose is that flange pose, in the frame it is labelled with.
  EXPECT_EQ(solution.final_pose.header.frame_id, "base_link");
  const auto& p = solution.final_pose.pose.position;
  EXPECT_LT((Eigen::Vector3d(p.x, p.y, p.z) - last.translation()).norm(), 1e-6)
      << "final pose " << p.x << " " << p.y << " " << p.z;
}

// The whole force approach from a candidate set in base_link: the approach
// is planned to the selected candidate where it is, not where its numbers
// would be in the model frame.
TEST_F(PedestalCell, ForceApproachEndsAtTheSelectedCandidate)
{
  robot_->arm()->setPositions(kStart);
  const std::vector<double> ready = { 0.0, 0.35, 1.2, 0.0, 1.2, 0.0 };
  const Eigen::Isometry3d target = link6InBase(ready);
  auto set = candidateSet(target);
  // the contact point beyond the tool, so the descent is longer than its floor
  const Eigen::Vector3d contact = target * Eigen::Vector3d(0.0, 0.0, 0.75);
  set.contact_point.point.x = contact.x();
  set.contact_point.point.y = contact.y();
  set.contact_point.point.z = contact.z();
  ASSERT_TRUE(sceneHoldsOctomap()) << "the node's scene never held the obstacle cloud's octomap";

  ParallelPlanner::PlanningResult approach;
  uint64_t selected = 99;
  std::string message;
  // Each solution's reject reason is in the report.
  nlohmann::json report;
  const bool planned = Access::forceApproach(*master_, set, approach, selected, message, report);
  ASSERT_TRUE(planned) << message << " " << report.dump();
  EXPECT_EQ(selected, 0u);
  const auto& jt = approach.plan.trajectory_.joint_trajectory;
  ASSERT_FALSE(jt.points.empty());
  const Eigen::Isometry3d reached = link6InBase(jt.points.back().positions, jt.joint_names);
  EXPECT_LT((reached.translation() - target.translation()).norm(), 0.01)
      << "the approach ended at " << reached.translation().transpose() << " instead of "
      << target.translation().transpose();
}

TEST_F(PedestalCell, GraspThrustMovesAlongTheFlangeFromWhereTheArmIs)
{
  // The monitor follows the arm resting at the start posture.
  const Eigen::Isometry3d start = link6InBase(kStart);
  bool following = false;
  for (int i = 0; i < 200 && !following; ++i)
  {
    moveit::core::RobotState state = Access::monitor(*master_).getRobotState();
    state.update();
    const Eigen::Isometry3d seen =
        state.getGlobalLinkTransform("base_link").inverse() * state.getGlobalLinkTransform("link6");
    following = (seen.translation() - start.translation()).norm() < 1e-4;
    if (!following)
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(following) << "the monitor never saw the arm at its start posture";

  MoveGroupMaster::GripperGraspThrustPlanResult result;
  ASSERT_TRUE(Access::thrust(*master_, 0.04, result)) << result.message;
  const auto& suffix = result.suffix_trajectory;
  ASSERT_FALSE(suffix.points.empty());
  const Eigen::Vector3d axis = start.linear().col(2);
  const Eigen::Isometry3d first = link6InBase(suffix.points.front().positions, suffix.joint_names);
  const Eigen::Isometry3d last = link6InBase(suffix.points.back().positions, suffix.joint_names);
  EXPECT_LT((first.translation() - start.translation()).norm(), 1e-3) << first.translation().transpose();
  EXPECT_LT((last.translation() - (start.translation() + 0.04 * axis)).norm(), 1e-3)
      << "thrust ended at " << last.translation().transpose();
  // The reported directions are the flange axis in the frame they name,
  // the one of the motion directions.
  const auto& debug = result.debug;
  const std::vector<std::pair<std::string, Eigen::Vector3d>> reported = { { "thrust_direction", axis },
                                                                           { "force_axis", -axis } };
  for (const auto& [key, expected] : reported)
  {
    SCOPED_TRACE(key);
    ASSERT_TRUE(debug.contains(key)) << debug.dump();
    EXPECT_EQ(debug.at(key).value("frame_id", ""), debug.at("motion_directions").at("frame_id"));
    EXPECT_EQ(debug.at(key).value("frame_id", ""), "base_link");
    EXPECT_LT((axisOf(debug.at(key)) - expected).norm(), 1e-6) << debug.at(key).dump();
  }
}
