// Checks the generated interface types the node exchanges with its callers and
// with MoveIt / the arm controller: field order and types of our own
// interfaces (callers serialise them field by field, so a swapped or retyped
// field breaks every peer), the constants code compares against, and the
// defaults nested messages inherit (an "identity" pose must be w = 1).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rosidl_typesupport_introspection_cpp/field_types.hpp"
#include "rosidl_typesupport_introspection_cpp/message_introspection.hpp"
#include "rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp"
#include "rosidl_typesupport_introspection_cpp/service_introspection.hpp"
#include "rosidl_typesupport_introspection_cpp/service_type_support_decl.hpp"

#include "control_msgs/action/follow_joint_trajectory.hpp"
#include "moveit_msgs/action/execute_trajectory.hpp"
#include "moveit_msgs/action/move_group.hpp"
#include "moveit_msgs/msg/collision_object.hpp"
#include "moveit_msgs/msg/display_trajectory.hpp"
#include "moveit_msgs/msg/move_it_error_codes.hpp"
#include "moveit_msgs/msg/orientation_constraint.hpp"
#include "moveit_msgs/msg/planning_scene.hpp"
#include "moveit_msgs/msg/planning_scene_components.hpp"
#include "moveit_msgs/srv/apply_planning_scene.hpp"
#include "moveit_msgs/srv/get_cartesian_path.hpp"
#include "moveit_msgs/srv/get_planning_scene.hpp"
#include "nimbulon_protocol/action/follow_joints.hpp"
#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/action/execute_joint_trajectory.hpp"
#include "nimbulon_zek_protocol/action/force_approach_pick.hpp"
#include "nimbulon_zek_protocol/action/gripper_grasp_thrust.hpp"
#include "nimbulon_zek_protocol/action/move_j_with_obstacle.hpp"
#include "nimbulon_zek_protocol/msg/euler_angles.hpp"
#include "nimbulon_zek_protocol/msg/link6_pose_candidate.hpp"
#include "nimbulon_zek_protocol/msg/link6_pose_candidate_set.hpp"
#include "nimbulon_zek_protocol/srv/parallel_plan_to_candidates.hpp"
#include "nimbulon_zek_protocol/srv/prepare_link6_poses.hpp"
#include "nimbulon_zek_protocol/srv/smooth_joint_trajectory.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "nimbulon_zek_protocol/srv/validate_link6_pose_candidates.hpp"
#include "shape_msgs/msg/solid_primitive.hpp"

namespace
{

namespace ti = rosidl_typesupport_introspection_cpp;

const ti::MessageMembers * membersOf(const rosidl_message_type_support_t * ts)
{
  return ts == nullptr ? nullptr : static_cast<const ti::MessageMembers *>(ts->data);
}

std::string typeName(const ti::MessageMember & m)
{
  std::string base;
  switch (m.type_id_) {
    case ti::ROS_TYPE_BOOL: base = "bool"; break;
    case ti::ROS_TYPE_BYTE: base = "byte"; break;
    case ti::ROS_TYPE_INT8: base = "int8"; break;
    case ti::ROS_TYPE_UINT8: base = "uint8"; break;
    case ti::ROS_TYPE_INT16: base = "int16"; break;
    case ti::ROS_TYPE_UINT16: base = "uint16"; break;
    case ti::ROS_TYPE_INT32: base = "int32"; break;
    case ti::ROS_TYPE_UINT32: base = "uint32"; break;
    case ti::ROS_TYPE_INT64: base = "int64"; break;
    case ti::ROS_TYPE_UINT64: base = "uint64"; break;
    case ti::ROS_TYPE_FLOAT32: base = "float32"; break;
    case ti::ROS_TYPE_FLOAT64: base = "float64"; break;
    case ti::ROS_TYPE_STRING: base = "string"; break;
    case ti::ROS_TYPE_MESSAGE: {
        const ti::MessageMembers * sub = membersOf(m.members_);
        if (sub == nullptr) {
          base = "<unresolved message>";
        } else {
          // "geometry_msgs::msg" + "Pose" -> "geometry_msgs/Pose"
          std::string ns = sub->message_namespace_;
          base = ns.substr(0, ns.find("::")) + "/" + sub->message_name_;
        }
        break;
      }
    default: base = "type#" + std::to_string(m.type_id_); break;
  }
  if (m.is_array_) {
    base += (m.array_size_ == 0 || m.is_upper_bound_) ? "[]" : "[" + std::to_string(m.array_size_) + "]";
  }
  return base;
}

// "type name" per field, in declaration order.
std::vector<std::string> describe(const ti::MessageMembers * members)
{
  std::vector<std::string> out;
  if (members == nullptr) {
    return out;
  }
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    out.push_back(typeName(members->members_[i]) + " " + members->members_[i].name_);
  }
  return out;
}

template<typename MsgT>
std::vector<std::string> fieldsOf()
{
  return describe(membersOf(ti::get_message_type_support_handle<MsgT>()));
}

template<typename SrvT>
const ti::ServiceMembers * serviceMembersOf()
{
  const rosidl_service_type_support_t * ts = ti::get_service_type_support_handle<SrvT>();
  return ts == nullptr ? nullptr : static_cast<const ti::ServiceMembers *>(ts->data);
}

template<typename SrvT>
std::vector<std::string> requestFieldsOf()
{
  const ti::ServiceMembers * s = serviceMembersOf<SrvT>();
  return describe(s == nullptr ? nullptr : s->request_members_);
}

template<typename SrvT>
std::vector<std::string> responseFieldsOf()
{
  const ti::ServiceMembers * s = serviceMembersOf<SrvT>();
  return describe(s == nullptr ? nullptr : s->response_members_);
}

using Fields = std::vector<std::string>;

}  // namespace

// ---------------------------------------------------------------------------
// Field order and types of the node's own messages and services.

TEST(NodeInterfaceLayout, CandidateMessages)
{
  using namespace nimbulon_zek_protocol::msg;
  EXPECT_EQ(fieldsOf<EulerAngles>(), (Fields{"float64 roll", "float64 pitch", "float64 yaw"}));
  EXPECT_EQ(fieldsOf<Link6PoseCandidate>(), (Fields{
    "string source", "geometry_msgs/Pose pose", "float64 roll", "float64 pitch", "float64 yaw",
    "float64 score"}));
  EXPECT_EQ(fieldsOf<Link6PoseCandidateSet>(), (Fields{
    "std_msgs/Header header", "string target_link", "geometry_msgs/PointStamped contact_point",
    "nimbulon_zek_protocol/Link6PoseCandidate[] candidates", "string mode"}));
}

TEST(NodeInterfaceLayout, CandidateServices)
{
  using namespace nimbulon_zek_protocol::srv;
  EXPECT_EQ(requestFieldsOf<PrepareLink6Poses>(), (Fields{
    "geometry_msgs/PointStamped target_point", "string mode", "string euler_unit",
    "nimbulon_zek_protocol/EulerAngles[] recommended_euler_angles", "int32 yaw_count",
    "int32 pitch_count", "float64 max_pitch_deg", "float64 max_pitch_rad", "float64 radius",
    "int8 include_reverse_yaw"}));
  EXPECT_EQ(responseFieldsOf<PrepareLink6Poses>(), (Fields{
    "bool success", "string message", "int32 error_code",
    "nimbulon_zek_protocol/Link6PoseCandidateSet candidate_set"}));

  EXPECT_EQ(requestFieldsOf<ValidateLink6PoseCandidates>(), (Fields{
    "nimbulon_zek_protocol/Link6PoseCandidateSet candidate_set", "bool check_ik",
    "bool check_collision", "int32 ik_attempts", "float64 ik_timeout_sec", "int32 max_contacts"}));
  EXPECT_EQ(responseFieldsOf<ValidateLink6PoseCandidates>(), (Fields{
    "bool success", "string message", "int32 valid_count", "int32[] valid_indices",
    "nimbulon_zek_protocol/Link6PoseCandidateSet validated_candidate_set", "string debug_json"}));

  EXPECT_EQ(requestFieldsOf<ParallelPlanToCandidates>(), (Fields{
    "nimbulon_zek_protocol/Link6PoseCandidateSet candidate_set", "string[] joint_names",
    "float64[] joint_targets_flat", "uint32 joint_target_count", "int32 max_attempts_per_target",
    "int32 max_parallel_attempts_per_target", "string planning_mode", "uint32 max_winners",
    "bool waiting_for_finals"}));
  EXPECT_EQ(responseFieldsOf<ParallelPlanToCandidates>(), (Fields{
    "bool success", "string message", "int32 error_code", "int32 selected_index",
    "nimbulon_zek_protocol/Link6PoseCandidate selected_candidate",
    "moveit_msgs/RobotTrajectory trajectory", "int32 winner_count",
    "int32[] winner_candidate_indices", "nimbulon_zek_protocol/Link6PoseCandidate[] winner_candidates",
    "moveit_msgs/RobotTrajectory[] winner_trajectories", "int32 all_attempts",
    "int32 success_attempts", "float64 total_loss", "float64 position_loss", "float64 joint_loss",
    "float64 orientation_loss", "float64 smoothness_loss", "string debug_json",
    "string chrome_trace_json"}));
}

TEST(NodeInterfaceLayout, SceneAndSmoothingServices)
{
  using namespace nimbulon_zek_protocol::srv;
  EXPECT_EQ(requestFieldsOf<UpdateCollisionBox>(), (Fields{
    "uint8 operation", "string id", "string frame_id", "string shape", "float64[] dimensions",
    "float64 x", "float64 y", "float64 z", "float64 roll", "float64 pitch", "float64 yaw"}));
  EXPECT_EQ(responseFieldsOf<UpdateCollisionBox>(), (Fields{"bool success", "string message"}));
  EXPECT_EQ(UpdateCollisionBox::Request::ADD, 0);
  EXPECT_EQ(UpdateCollisionBox::Request::REMOVE, 1);

  EXPECT_EQ(requestFieldsOf<SmoothJointTrajectory>(), (Fields{
    "trajectory_msgs/JointTrajectory trajectory"}));
  EXPECT_EQ(responseFieldsOf<SmoothJointTrajectory>(), (Fields{
    "bool success", "string message", "moveit_msgs/RobotTrajectory trajectory",
    "int32 input_points", "int32 output_points"}));

  using nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;
  EXPECT_EQ(requestFieldsOf<ArmUpdatePlanSceneEndEffector>(), (Fields{
    "int32 arm_id", "int32 tool_index"}));
  EXPECT_EQ(responseFieldsOf<ArmUpdatePlanSceneEndEffector>(), (Fields{
    "int32 result", "string message"}));
}

TEST(NodeInterfaceLayout, ExecutionActions)
{
  using namespace nimbulon_zek_protocol::action;
  EXPECT_EQ(fieldsOf<ExecuteJointTrajectory::Goal>(), (Fields{
    "moveit_msgs/RobotTrajectory trajectory"}));
  EXPECT_EQ(fieldsOf<ExecuteJointTrajectory::Result>(), (Fields{
    "bool success", "string message", "int32 result_code", "string result_code_name",
    "int32 controller_error_code", "string controller_error_string"}));
  EXPECT_EQ(fieldsOf<ExecuteJointTrajectory::Feedback>(), (Fields{
    "string stage", "float32 progress", "int32 input_points", "int32 sent_points"}));

  EXPECT_EQ(fieldsOf<MoveJWithObstacle::Goal>(), (Fields{
    "string[] joint_names", "float64[] target_positions_rad", "string profile"}));
  EXPECT_EQ(fieldsOf<MoveJWithObstacle::Result>(), (Fields{
    "bool success", "bool planned", "bool executed", "string message", "int32 error_code",
    "moveit_msgs/RobotTrajectory planned_trajectory",
    "trajectory_msgs/JointTrajectory executed_trajectory", "int32 sent_points",
    "int32 result_code", "string result_code_name", "int32 controller_error_code",
    "string controller_error_string", "string debug_json"}));
  EXPECT_EQ(fieldsOf<MoveJWithObstacle::Feedback>(), (Fields{
    "string stage", "float32 progress", "bool planned", "bool executing", "int32 sampled_states",
    "int32 sent_points", "string message"}));

  // The robot-side action: only the leading fields are fixed by the node's use.
  using nimbulon_protocol::action::FollowJoints;
  EXPECT_EQ(fieldsOf<FollowJoints::Goal>(), (Fields{
    "float32[] amax", "float32 max_linear_velocity",
    "trajectory_msgs/JointTrajectoryPoint[] points"}));
  const Fields result = fieldsOf<FollowJoints::Result>();
  ASSERT_GE(result.size(), 2u);
  EXPECT_EQ(result[0], "int32 result");
  EXPECT_EQ(result[1], "string message");
  const Fields feedback = fieldsOf<FollowJoints::Feedback>();
  ASSERT_GE(feedback.size(), 2u);
  EXPECT_EQ(feedback[0], "int32 status");
  EXPECT_EQ(feedback[1], "string message");
  EXPECT_EQ(FollowJoints::Result::RESULT_EXECUTED, 0);
}

TEST(NodeInterfaceLayout, GraspingActions)
{
  using namespace nimbulon_zek_protocol::action;
  EXPECT_EQ(fieldsOf<GripperGraspThrust::Goal>(), (Fields{
    "float64 thrust_distance_m", "string force_profile"}));
  EXPECT_EQ(fieldsOf<GripperGraspThrust::Result>(), (Fields{
    "bool success", "bool planned", "bool executed", "string message", "int32 error_code",
    "trajectory_msgs/JointTrajectory suffix_trajectory",
    "trajectory_msgs/JointTrajectory retreat_trajectory",
    "trajectory_msgs/JointTrajectory combined_trajectory", "int32 result_code",
    "string result_code_name", "int32 controller_error_code", "string controller_error_string",
    "string debug_json"}));
  EXPECT_EQ(fieldsOf<GripperGraspThrust::Feedback>(), (Fields{
    "string stage", "float32 progress", "bool planned", "bool executing", "string message"}));

  EXPECT_EQ(fieldsOf<ForceApproachPick::Goal>(), (Fields{
    "nimbulon_zek_protocol/Link6PoseCandidateSet candidate_set", "string force_profile",
    "float64 grasp_trigger_tolerance_rad", "float64 grasp_arrival_timeout_sec",
    "string planning_mode"}));
  EXPECT_EQ(fieldsOf<ForceApproachPick::Result>(), (Fields{
    "bool success", "bool planned", "bool executed", "bool grasp_triggered", "string message",
    "int32 error_code", "int32 selected_index",
    "nimbulon_zek_protocol/Link6PoseCandidate selected_candidate",
    "trajectory_msgs/JointTrajectory trajectory", "int32 result_code", "string result_code_name",
    "int32 controller_error_code", "string controller_error_string", "string debug_json"}));
  EXPECT_EQ(fieldsOf<ForceApproachPick::Feedback>(), (Fields{
    "string stage", "float32 progress", "bool planned", "bool executing", "bool grasp_triggered",
    "string message"}));
}

// ---------------------------------------------------------------------------
// Defaults that nested messages inherit.

TEST(InterfaceDefaults, NestedPosesAreIdentity)
{
  const nimbulon_zek_protocol::msg::Link6PoseCandidate candidate;
  EXPECT_EQ(candidate.pose.orientation.w, 1.0);
  EXPECT_EQ(candidate.pose.orientation.x, 0.0);
  EXPECT_EQ(candidate.score, 0.0);

  const nimbulon_zek_protocol::srv::ParallelPlanToCandidates::Response plan;
  EXPECT_EQ(plan.selected_candidate.pose.orientation.w, 1.0);

  const nimbulon_zek_protocol::action::ForceApproachPick::Result pick;
  EXPECT_EQ(pick.selected_candidate.pose.orientation.w, 1.0);

  const moveit_msgs::msg::CollisionObject object;
  EXPECT_EQ(object.pose.orientation.w, 1.0);

  // A new element of a sequence is default-constructed too.
  nimbulon_zek_protocol::msg::Link6PoseCandidateSet set;
  set.candidates.resize(2);
  EXPECT_EQ(set.candidates[1].pose.orientation.w, 1.0);
}

TEST(InterfaceDefaults, PlainFieldsStartEmpty)
{
  // The node sets its own start values (for example error code 99999);
  // the types themselves start at zero, like every ROS message.
  const nimbulon_zek_protocol::action::MoveJWithObstacle::Result r;
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.controller_error_code, 0);
  EXPECT_TRUE(r.planned_trajectory.joint_trajectory.points.empty());
  const moveit_msgs::msg::MoveItErrorCodes code;
  EXPECT_EQ(code.val, 0);
  const moveit_msgs::msg::PlanningScene scene;
  EXPECT_FALSE(scene.is_diff);
}

// ---------------------------------------------------------------------------
// Constants the node and the platform compare against.

TEST(InterfaceConstants, MoveItErrorCodes)
{
  using E = moveit_msgs::msg::MoveItErrorCodes;
  struct Case { int32_t actual; int32_t expected; const char * name; };
  const Case cases[] = {
    {E::SUCCESS, 1, "SUCCESS"},
    {E::FAILURE, 99999, "FAILURE"},
    {E::PLANNING_FAILED, -1, "PLANNING_FAILED"},
    {E::INVALID_MOTION_PLAN, -2, "INVALID_MOTION_PLAN"},
    {E::MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE, -3, "MOTION_PLAN_INVALIDATED_..."},
    {E::CONTROL_FAILED, -4, "CONTROL_FAILED"},
    {E::UNABLE_TO_AQUIRE_SENSOR_DATA, -5, "UNABLE_TO_AQUIRE_SENSOR_DATA"},
    {E::TIMED_OUT, -6, "TIMED_OUT"},
    {E::PREEMPTED, -7, "PREEMPTED"},
    {E::START_STATE_IN_COLLISION, -10, "START_STATE_IN_COLLISION"},
    {E::START_STATE_VIOLATES_PATH_CONSTRAINTS, -11, "START_STATE_VIOLATES_PATH_CONSTRAINTS"},
    {E::GOAL_IN_COLLISION, -12, "GOAL_IN_COLLISION"},
    {E::GOAL_VIOLATES_PATH_CONSTRAINTS, -13, "GOAL_VIOLATES_PATH_CONSTRAINTS"},
    {E::GOAL_CONSTRAINTS_VIOLATED, -14, "GOAL_CONSTRAINTS_VIOLATED"},
    {E::INVALID_GROUP_NAME, -15, "INVALID_GROUP_NAME"},
    {E::INVALID_GOAL_CONSTRAINTS, -16, "INVALID_GOAL_CONSTRAINTS"},
    {E::INVALID_ROBOT_STATE, -17, "INVALID_ROBOT_STATE"},
    {E::INVALID_LINK_NAME, -18, "INVALID_LINK_NAME"},
    {E::INVALID_OBJECT_NAME, -19, "INVALID_OBJECT_NAME"},
    {E::FRAME_TRANSFORM_FAILURE, -21, "FRAME_TRANSFORM_FAILURE"},
    {E::COLLISION_CHECKING_UNAVAILABLE, -22, "COLLISION_CHECKING_UNAVAILABLE"},
    {E::ROBOT_STATE_STALE, -23, "ROBOT_STATE_STALE"},
    {E::SENSOR_INFO_STALE, -24, "SENSOR_INFO_STALE"},
    {E::COMMUNICATION_FAILURE, -25, "COMMUNICATION_FAILURE"},
    {E::START_STATE_INVALID, -26, "START_STATE_INVALID"},
    {E::GOAL_STATE_INVALID, -27, "GOAL_STATE_INVALID"},
    {E::UNRECOGNIZED_GOAL_TYPE, -28, "UNRECOGNIZED_GOAL_TYPE"},
    {E::CRASH, -29, "CRASH"},
    {E::ABORT, -30, "ABORT"},
    {E::NO_IK_SOLUTION, -31, "NO_IK_SOLUTION"},
  };
  for (const Case & c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

TEST(InterfaceConstants, SceneAndControllerEnums)
{
  using shape_msgs::msg::SolidPrimitive;
  EXPECT_EQ(SolidPrimitive::BOX, 1);
  EXPECT_EQ(SolidPrimitive::SPHERE, 2);
  EXPECT_EQ(SolidPrimitive::CYLINDER, 3);

  using moveit_msgs::msg::CollisionObject;
  EXPECT_EQ(CollisionObject::ADD, 0);
  EXPECT_EQ(CollisionObject::REMOVE, 1);
  EXPECT_EQ(CollisionObject::APPEND, 2);
  EXPECT_EQ(CollisionObject::MOVE, 3);

  EXPECT_EQ(moveit_msgs::msg::OrientationConstraint::XYZ_EULER_ANGLES, 0);
  EXPECT_EQ(moveit_msgs::msg::OrientationConstraint::ROTATION_VECTOR, 1);

  // Distinct bits, so that masks can be combined.
  using C = moveit_msgs::msg::PlanningSceneComponents;
  const uint32_t bits[] = {C::SCENE_SETTINGS, C::ROBOT_STATE, C::ROBOT_STATE_ATTACHED_OBJECTS,
    C::WORLD_OBJECT_NAMES, C::WORLD_OBJECT_GEOMETRY, C::OCTOMAP, C::TRANSFORMS,
    C::ALLOWED_COLLISION_MATRIX, C::LINK_PADDING_AND_SCALING, C::OBJECT_COLORS};
  uint32_t expected = 1;
  for (uint32_t b : bits) {
    EXPECT_EQ(b, expected);
    expected <<= 1;
  }

  using R = control_msgs::action::FollowJointTrajectory::Result;
  EXPECT_EQ(R::SUCCESSFUL, 0);
  EXPECT_EQ(R::INVALID_GOAL, -1);
  EXPECT_EQ(R::INVALID_JOINTS, -2);
  EXPECT_EQ(R::OLD_HEADER_TIMESTAMP, -3);
  EXPECT_EQ(R::PATH_TOLERANCE_VIOLATED, -4);
  EXPECT_EQ(R::GOAL_TOLERANCE_VIOLATED, -5);
}

// ---------------------------------------------------------------------------
// MoveIt interfaces the platform's move_group and clients exchange.

TEST(MoveItInterfaceLayout, TrajectoryAndSceneMessages)
{
  EXPECT_EQ(fieldsOf<moveit_msgs::msg::RobotTrajectory>(), (Fields{
    "trajectory_msgs/JointTrajectory joint_trajectory",
    "trajectory_msgs/MultiDOFJointTrajectory multi_dof_joint_trajectory"}));
  EXPECT_EQ(fieldsOf<moveit_msgs::msg::DisplayTrajectory>(), (Fields{
    "string model_id", "moveit_msgs/RobotTrajectory[] trajectory",
    "moveit_msgs/RobotState trajectory_start"}));
  EXPECT_EQ(fieldsOf<moveit_msgs::msg::RobotState>(), (Fields{
    "sensor_msgs/JointState joint_state", "sensor_msgs/MultiDOFJointState multi_dof_joint_state",
    "moveit_msgs/AttachedCollisionObject[] attached_collision_objects", "bool is_diff"}));
  EXPECT_EQ(fieldsOf<moveit_msgs::msg::PlanningScene>(), (Fields{
    "string name", "moveit_msgs/RobotState robot_state", "string robot_model_name",
    "geometry_msgs/TransformStamped[] fixed_frame_transforms",
    "moveit_msgs/AllowedCollisionMatrix allowed_collision_matrix",
    "moveit_msgs/LinkPadding[] link_padding", "moveit_msgs/LinkScale[] link_scale",
    "moveit_msgs/ObjectColor[] object_colors", "moveit_msgs/PlanningSceneWorld world",
    "bool is_diff"}));
  EXPECT_EQ(fieldsOf<moveit_msgs::msg::CollisionObject>(), (Fields{
    "std_msgs/Header header", "geometry_msgs/Pose pose", "string id",
    "object_recognition_msgs/ObjectType type", "shape_msgs/SolidPrimitive[] primitives",
    "geometry_msgs/Pose[] primitive_poses", "shape_msgs/Mesh[] meshes",
    "geometry_msgs/Pose[] mesh_poses", "shape_msgs/Plane[] planes",
    "geometry_msgs/Pose[] plane_poses", "string[] subframe_names",
    "geometry_msgs/Pose[] subframe_poses", "byte operation"}));
}

TEST(MoveItInterfaceLayout, ActionsAndServices)
{
  EXPECT_EQ(fieldsOf<moveit_msgs::action::MoveGroup::Goal>(), (Fields{
    "moveit_msgs/MotionPlanRequest request", "moveit_msgs/PlanningOptions planning_options"}));
  EXPECT_EQ(fieldsOf<moveit_msgs::action::ExecuteTrajectory::Result>(), (Fields{
    "moveit_msgs/MoveItErrorCodes error_code"}));
  EXPECT_EQ(requestFieldsOf<moveit_msgs::srv::GetPlanningScene>(), (Fields{
    "moveit_msgs/PlanningSceneComponents components"}));
  EXPECT_EQ(responseFieldsOf<moveit_msgs::srv::ApplyPlanningScene>(), (Fields{"bool success"}));
  EXPECT_EQ(responseFieldsOf<moveit_msgs::srv::GetCartesianPath>(), (Fields{
    "moveit_msgs/RobotState start_state", "moveit_msgs/RobotTrajectory solution",
    "float64 fraction", "moveit_msgs/MoveItErrorCodes error_code"}));
}
