// PrepareLink6Poses and ValidateLink6PoseCandidates called by a client
// through the planning node's service interface, the node running against
// move_group and the simulated arm in one process: results, log blocks, TF
// from the arm's camera frame, a box in the scene, and bad requests that get
// a failed reply while the node keeps serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <move_group/move_group_node.hpp>
#include <nlohmann/json.hpp>
#include <rcutils/logging.h>
#include <zek_sim/simulated_robot.hpp>

#include "log_capture.hpp"
#include "rclcpp/rclcpp.hpp"
#include "work_cell_peers.hpp"
#include "zek/move_group_collision_manager.hpp"
#include "zek/move_group_master.hpp"

using namespace std::chrono_literals;
using Prepare = MoveGroupMaster::PrepareLink6Poses;
using Validate = MoveGroupMaster::ValidateLink6PoseCandidates;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool hasLine(const std::vector<std::pair<int, std::string>>& logs, const std::string& line, int severity = -1)
{
  for (const auto& [s, m] : logs)
  {
    if (m == line && (severity < 0 || s == severity))
      return true;
  }
  return false;
}

std::string field(const std::string& name, const std::string& value)
{
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), "  %-14s %s", (name + ":").c_str(), value.c_str());
  return buffer;
}

geometry_msgs::msg::PointStamped stamped(const std::string& frame, double x, double y, double z)
{
  geometry_msgs::msg::PointStamped p;
  p.header.frame_id = frame;
  p.point.x = x;
  p.point.y = y;
  p.point.z = z;
  return p;
}

class Link6Services : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // ROS first, so the capture is the handler from here on.
    rclcpp::init(0, nullptr);
    log_capture::install("p_p");
    peers_ = std::make_unique<work_cell::ArmPeers>("link6_services_client", std::vector<double>{}, "/test", 0);
    model_ = peers_->model();
    robot_ = peers_->robot.get();
    client_ = peers_->client;
    const auto& params = peers_->params;

    master_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions().parameter_overrides(params));
    master_->_initialize();
    master_->run();
    prepare_ = client_->create_client<Prepare>("/zek/prepare_link6_poses");
    validate_ = client_->create_client<Validate>("/zek/validate_link6_pose_candidates");
    ASSERT_TRUE(prepare_->wait_for_service(30s));
    ASSERT_TRUE(validate_->wait_for_service(30s));
  }

  static void TearDownTestSuite()
  {
    prepare_.reset();
    validate_.reset();
    if (master_)
      master_->teardown();
    master_.reset();
    client_.reset();
    peers_.reset();
  }

  static Prepare::Response call(const Prepare::Request& request)
  {
    auto future = prepare_->async_send_request(std::make_shared<Prepare::Request>(request));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return *future.get();
  }

  static Validate::Response call(const Validate::Request& request)
  {
    auto future = validate_->async_send_request(std::make_shared<Validate::Request>(request));
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    return *future.get();
  }

  // Where the arm's link is now, by forward kinematics of the simulated arm.
  static Eigen::Isometry3d linkNow(const std::string& link)
  {
    moveit::core::RobotState state(model_);
    state.setToDefaultValues();
    state.setVariablePositions(robot_->arm()->jointNames(), robot_->arm()->positions());
    state.update();
    return state.getGlobalLinkTransform(link);
  }

  static inline moveit::core::RobotModelConstPtr model_;
  static inline std::unique_ptr<work_cell::ArmPeers> peers_;
  static inline zek_sim::SimulatedRobot* robot_ = nullptr;
  static inline rclcpp::Node::SharedPtr client_;
  static inline std::shared_ptr<MoveGroupMaster> master_;
  static inline rclcpp::Client<Prepare>::SharedPtr prepare_;
  static inline rclcpp::Client<Validate>::SharedPtr validate_;
};
}  // namespace

TEST_F(Link6Services, PrepareTheDefaultArcAndLogTheCall)
{
  log_capture::take();
  Prepare::Request request;
  request.target_point = stamped("base_link", 0.6, 0.0, 0.3);
  const auto response = call(request);
  ASSERT_TRUE(response.success) << response.message;
  EXPECT_EQ(response.error_code, 1);
  EXPECT_EQ(response.message, "link target poses prepared");
  const auto& set = response.candidate_set;
  EXPECT_EQ(set.header.frame_id, "base_link");
  EXPECT_EQ(set.target_link, "link6");
  EXPECT_EQ(set.mode, "arc_only");
  EXPECT_EQ(set.contact_point.point.x, 0.6);
  ASSERT_EQ(set.candidates.size(), 136u);
  EXPECT_EQ(set.candidates[0].source, "arc");
  EXPECT_EQ(set.candidates[0].score, 0.0);

  const auto logs = log_capture::take();
  EXPECT_TRUE(hasLine(logs, "Service Call: prepare_link6_poses"));
  EXPECT_TRUE(hasLine(logs, "  generate link6 candidate poses"));
  EXPECT_TRUE(hasLine(logs, field("target", "base_link (0.6000, 0.0000, 0.3000)")));
  EXPECT_TRUE(hasLine(logs, field("mode", "-")));
  EXPECT_TRUE(hasLine(logs, field("euler", "rad, recommended=0")));
  EXPECT_TRUE(hasLine(logs, field("sampling", "yaw=0, pitch_count=0, max_pitch_deg=0.000, max_pitch_rad=0.000, "
                                              "radius=0.000, reverse_yaw=0")));
  EXPECT_TRUE(hasLine(logs, field("status", "OK"), RCUTILS_LOG_SEVERITY_INFO));
  EXPECT_TRUE(hasLine(logs, field("summary", "generated 136 candidate poses")));
  EXPECT_TRUE(hasLine(logs, field("mode", "arc_only")));

  // Overrides act on this call only.
  request.mode = "Base_Side_Cap";
  request.yaw_count = -3;
  request.pitch_count = 3;
  request.include_reverse_yaw = 1;
  request.radius = 0.5;
  const auto cap = call(request);
  ASSERT_TRUE(cap.success) << cap.message;
  EXPECT_EQ(cap.candidate_set.mode, "base_side_cap");
  EXPECT_EQ(cap.candidate_set.candidates.size(), 2u * (1 + 2 * 8));
  EXPECT_TRUE(hasLine(log_capture::take(), field("sampling", "yaw=-3, pitch_count=3, max_pitch_deg=0.000, "
                                                    "max_pitch_rad=0.000, radius=0.500, reverse_yaw=1")));
  Prepare::Request plain;
  plain.target_point = stamped("base_link", 0.6, 0, 0.3);
  EXPECT_EQ(call(plain).candidate_set.candidates.size(), 136u);
}

TEST_F(Link6Services, PrepareAroundAPointSeenByTheArmCamera)
{
  // 0.3 m in front of the camera, along its optical axis.
  Prepare::Request request;
  request.target_point = stamped("arm_camera_tool_link", 0.0, 0.0, 0.3);
  request.mode = "recommended_only";
  request.euler_unit = "deg";
  nimbulon_zek_protocol::msg::EulerAngles down;
  down.pitch = 180;
  request.recommended_euler_angles = {down};
  const auto response = call(request);
  ASSERT_TRUE(response.success) << response.message;
  const Eigen::Vector3d expected = linkNow("arm_camera_tool_link") * Eigen::Vector3d(0, 0, 0.3);
  const auto& c = response.candidate_set.contact_point;
  EXPECT_EQ(c.header.frame_id, "base_link");
  EXPECT_LT((Eigen::Vector3d(c.point.x, c.point.y, c.point.z) - expected).norm(), 1e-6);
  const auto& p = response.candidate_set.candidates.at(0).pose.position;
  EXPECT_LT((Eigen::Vector3d(p.x, p.y, p.z) - (expected + Eigen::Vector3d(0, 0, 0.69))).norm(), 1e-6);
}

TEST_F(Link6Services, BadPrepareRequestsFailAndTheNodeKeepsServing)
{
  struct Case
  {
    std::string name;
    std::function<void(Prepare::Request&)> change;
    std::string message;  // a prefix of the expected message
  };
  const std::vector<Case> cases{
    {"no frame", [](auto& r) { r.target_point.header.frame_id = ""; }, "target_point.header.frame_id is empty"},
    {"unknown frame", [](auto& r) { r.target_point.header.frame_id = "nowhere"; },
     "failed to transform target point from nowhere to base_link: "},
    {"NaN target", [](auto& r) { r.target_point.point.x = kNaN; }, "target_point must be finite"},
    {"infinite target", [](auto& r) { r.target_point.point.z = -kInf; }, "target_point must be finite"},
    {"infinite radius", [](auto& r) { r.radius = kInf; }, "arc_radius must be finite"},
    {"huge counts",
     [](auto& r) {
       r.yaw_count = 2147483647;
       r.pitch_count = 2147483647;
     },
     "yaw_branch_count * pitch_sample_count must not exceed 100000"},
    {"reverse yaw 2", [](auto& r) { r.include_reverse_yaw = 2; }, "include_reverse_yaw must be -1, 0, or 1"},
    {"unknown mode", [](auto& r) { r.mode = "SPIRAL"; }, "candidate_pose_policy.mode must be arc_only, "},
    {"invalid UTF-8 mode", [](auto& r) { r.mode = "arc\xC3"; }, "candidate_pose_policy.mode must be arc_only, "},
    {"recommended without angles", [](auto& r) { r.mode = "recommended_only"; },
     "candidate_pose_policy.recommended_euler_angles is required for recommended pose modes"},
    {"bad unit",
     [](auto& r) {
       r.mode = "recommended_only";
       r.euler_unit = "grad";
       r.recommended_euler_angles.resize(1);
     },
     "candidate_pose_policy.euler_unit must be rad or deg"},
    {"infinite angle",
     [](auto& r) {
       r.mode = "arc_and_recommended";
       r.recommended_euler_angles.resize(1);
       r.recommended_euler_angles[0].yaw = kInf;
     },
     "recommended_euler_angles[0].field must be finite: yaw"},
  };
  for (const auto& c : cases)
  {
    Prepare::Request request;
    request.target_point = stamped("base_link", 0.6, 0.0, 0.3);
    c.change(request);
    log_capture::take();
    const auto response = call(request);
    EXPECT_FALSE(response.success) << c.name;
    EXPECT_EQ(response.error_code, 99999) << c.name;
    EXPECT_EQ(response.message.rfind(c.message, 0), 0u) << c.name << ": " << response.message;
    EXPECT_TRUE(response.candidate_set.candidates.empty()) << c.name;
    EXPECT_TRUE(hasLine(log_capture::take(), field("status", "FAIL"), RCUTILS_LOG_SEVERITY_ERROR)) << c.name;
  }
  Prepare::Request good;
  good.target_point = stamped("base_link", 0.6, 0.0, 0.3);
  EXPECT_TRUE(call(good).success);
}

TEST_F(Link6Services, ValidateCandidatesAgainstTheScene)
{
  // Candidates around a point in front of the arm; some can be reached.
  Prepare::Request prepare;
  prepare.target_point = stamped("base_link", 0.45, 0.0, 0.15);
  prepare.radius = 0.25;
  prepare.yaw_count = 4;
  prepare.pitch_count = 5;
  const auto prepared = call(prepare);
  ASSERT_TRUE(prepared.success) << prepared.message;

  Validate::Request request;
  request.candidate_set = prepared.candidate_set;
  request.check_collision = true;
  request.ik_attempts = 3;
  request.ik_timeout_sec = kInf;  // taken as "not given"
  log_capture::take();
  auto response = call(request);
  ASSERT_TRUE(response.success) << response.message << " " << response.debug_json;
  EXPECT_EQ(response.message, "valid candidate goal states found");
  EXPECT_EQ(response.valid_count, static_cast<int>(response.valid_indices.size()));
  EXPECT_EQ(response.validated_candidate_set.mode, "arc_only_validated");
  ASSERT_FALSE(response.valid_indices.empty());
  EXPECT_EQ(response.validated_candidate_set.candidates[0],
            prepared.candidate_set.candidates[response.valid_indices[0]]);
  const auto debug = nlohmann::json::parse(response.debug_json);
  EXPECT_EQ(debug["check_ik"], true);
  EXPECT_EQ(debug["ik_attempts"], 3);
  EXPECT_NE(debug["ik_timeout_sec"].get<double>(), kInf);
  EXPECT_EQ(debug["results"].size(), prepared.candidate_set.candidates.size());
  const auto logs = log_capture::take();
  EXPECT_TRUE(hasLine(logs, "Service Call: validate_link6_pose_candidates"));
  EXPECT_TRUE(hasLine(logs, field("contact", "base_link (0.4500, 0.0000, 0.1500)")));
  EXPECT_TRUE(hasLine(logs, field("candidates", "20")));
  EXPECT_TRUE(hasLine(logs, field("target_link", "link6")));
  EXPECT_TRUE(hasLine(logs, field("valid", std::to_string(response.valid_count) + "/20")));

  // A box over the target, added through the node's own scene service: the
  // candidates that were reachable now collide.
  using UpdateCollisionBox = MoveGroupCollisionManager::UpdateCollisionBox;
  auto box_client = client_->create_client<UpdateCollisionBox>("/zek/update_collision_box");
  ASSERT_TRUE(box_client->wait_for_service(30s));
  auto box = std::make_shared<UpdateCollisionBox::Request>();
  box->operation = UpdateCollisionBox::Request::ADD;
  box->id = "box";
  box->frame_id = "base_link";
  box->shape = "box";
  box->dimensions = {0.9, 0.9, 0.9};
  box->x = 0.45;
  box->z = 0.15;
  auto added = box_client->async_send_request(box);
  ASSERT_EQ(added.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(added.get()->success);
  request.ik_timeout_sec = 0.02;
  Validate::Response blocked;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do
  {
    blocked = call(request);
    // The box reaches the node's scene through the monitor a little later;
    // self-collisions of some IK solutions show up before it does.
    if (blocked.debug_json.find("box") != std::string::npos)
      break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  const auto blocked_debug = nlohmann::json::parse(blocked.debug_json);
  bool pair_named = false;
  for (const auto& r : blocked_debug["results"])
  {
    if (r["reject_reason"] == "goal_state_collision")
    {
      EXPECT_EQ(r["ik_valid"], true);
      EXPECT_EQ(r["collision_free"], false);
      pair_named = pair_named || r["contact_pair"].get<std::string>().find("box") != std::string::npos;
    }
  }
  EXPECT_TRUE(pair_named) << blocked.debug_json;
  box->operation = UpdateCollisionBox::Request::REMOVE;
  auto removed = box_client->async_send_request(box);
  ASSERT_EQ(removed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(removed.get()->success);
}

TEST_F(Link6Services, BadValidateRequestsFailAndTheNodeKeepsServing)
{
  Validate::Request request;
  request.candidate_set.header.frame_id = "";
  request.candidate_set.candidates.resize(1);
  log_capture::take();
  auto response = call(request);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.message, "candidate_set.header.frame_id is empty");
  EXPECT_TRUE(response.debug_json.empty());
  EXPECT_TRUE(hasLine(log_capture::take(), field("summary", "candidate set rejected"), RCUTILS_LOG_SEVERITY_ERROR));

  request.candidate_set.header.frame_id = "base_link";
  request.candidate_set.candidates.clear();
  EXPECT_EQ(call(request).message, "candidate_set.candidates is empty");

  request.candidate_set.header.frame_id = "nowhere";
  request.candidate_set.candidates.resize(2);
  response = call(request);
  EXPECT_EQ(response.message.rfind("candidate pose frame transform failed: ", 0), 0u) << response.message;

  // Checks off: every candidate is valid, whatever its pose; invalid UTF-8
  // in the labels comes back replaced, not as a dead node.
  request.candidate_set.header.frame_id = "base_link";
  request.candidate_set.mode = "ext\xFF";
  request.candidate_set.candidates[0].source = "\xC3";
  request.candidate_set.candidates[1].pose.position.x = kNaN;
  response = call(request);
  EXPECT_TRUE(response.success);
  EXPECT_EQ(response.valid_count, 2);
  EXPECT_EQ(nlohmann::json::parse(response.debug_json)["check_ik"], false);

  // With IK a non-finite pose is simply not reachable.
  request.check_ik = true;
  request.ik_timeout_sec = kInf;
  response = call(request);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.message, "no valid candidate goal states");
  EXPECT_EQ(response.valid_count, 0);
}

// One call's work is bounded: attempts, the time-out of one IK attempt and
// their product over the candidates. A call beyond a limit is refused at once
// with the limit in its message (it would otherwise hold the node's service
// group for as long as the product says), and the node keeps serving.
TEST_F(Link6Services, ValidateRefusesWorkBeyondItsLimits)
{
  Validate::Request base;
  base.candidate_set.header.frame_id = "base_link";
  base.candidate_set.candidates.resize(1);
  base.candidate_set.candidates[0].pose.position.x = 5.0;  // out of reach: every attempt runs to its time-out
  base.candidate_set.candidates[0].pose.orientation.w = 1.0;
  base.check_ik = true;

  struct Case
  {
    const char* label;
    int attempts;
    double timeout;
    size_t candidates;
    const char* message;
  };
  const std::vector<Case> cases = {
    {"attempts of years", 2147483647, 0.0, 1, "ik_attempts must not exceed 100"},
    {"attempts just beyond", 101, 0.0, 1, "ik_attempts must not exceed 100"},
    {"a time-out of years", 0, 1e9, 1, "ik_timeout_sec must not exceed 1.0 s"},
    {"a time-out just beyond", 0, 1.001, 1, "ik_timeout_sec must not exceed 1.0 s"},
    {"too much work over many candidates", 100, 1.0, 2, "candidates * ik_attempts * ik_timeout_sec must not exceed 120.0 s"},
  };
  for (const auto& c : cases)
  {
    Validate::Request request = base;
    request.ik_attempts = c.attempts;
    request.ik_timeout_sec = c.timeout;
    request.candidate_set.candidates.resize(c.candidates, base.candidate_set.candidates[0]);
    log_capture::take();
    const auto started = std::chrono::steady_clock::now();
    const auto response = call(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.label;
    EXPECT_FALSE(response.success) << c.label;
    EXPECT_EQ(response.message, c.message) << c.label;
    EXPECT_EQ(response.valid_count, 0) << c.label;
    EXPECT_TRUE(response.valid_indices.empty()) << c.label;
    EXPECT_TRUE(response.debug_json.empty()) << c.label;
    const auto logs = log_capture::take();
    EXPECT_TRUE(hasLine(logs, field("summary", "request refused"), RCUTILS_LOG_SEVERITY_ERROR)) << c.label;
    EXPECT_TRUE(hasLine(logs, field("error", c.message))) << c.label;
  }

  // At the limits the call runs (and the unreachable pose is simply invalid).
  Validate::Request request = base;
  request.ik_attempts = 2;
  request.ik_timeout_sec = 0.01;
  const auto response = call(request);
  EXPECT_EQ(response.message, "no valid candidate goal states");
  EXPECT_EQ(nlohmann::json::parse(response.debug_json)["ik_attempts"], 2);
}
