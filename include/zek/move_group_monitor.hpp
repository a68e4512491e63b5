#ifndef ZEK__MOVE_GROUP_MONITOR_HPP_
#define ZEK__MOVE_GROUP_MONITOR_HPP_

// The node's view of the real arm: joint states in planning-group order, the
// robot state, the end-effector pose by forward kinematics (published, and
// compared with TF), and lock-protected access to the planning scene
// (padded copies for planning and validation, the live scene, the robot state
// synchronised with move_group's attached objects).
//
// Locks. Three belong to the planning node and are handed in as plain
// pointers (the node outlives this object); the others are the monitor's own.
//   move_group_mutex_     (node)  taken once, by _initialize, to read the
//                                 planning frame and the end-effector link
//                                 (fixed while the node runs); the getters
//                                 return those copies. The joint-state path
//                                 never takes it: whatever holds it (a scene
//                                 update move_group answers slowly, a
//                                 Cartesian path) cannot hold the joint states.
//   planning_scene_mutex_ (node)  shared: getPlanningSceneCopy (then the scene
//                                 monitor's read lock, for the clone only),
//                                 getPlanningScene (pointer copy only);
//                                 shared, briefly: the attached-object sync
//                                 notes the local attachments before it asks
//                                 move_group; exclusive: it applies the answer
//                                 (the lock is not held while move_group is
//                                 asked).
//   robot_model_mutex_    (node)  shared during _initialize only.
//   pipeline_mutex_               one joint state at a time through the whole
//                                 pipeline (publishing and the TF check
//                                 included); only the pipeline takes it.
//   joint_mutex_                  the joint data (values, stamp, motion, pose)
//                                 while the pipeline writes them, and the
//                                 joint-data getters; never held across a
//                                 publish, a TF lookup or a peer call.
//   robot_state_mutex_            robot_state_.
//   joint_snapshot_mutex_         a leaf lock: the last joint values as the
//                                 scene sync reads them; nothing else is ever
//                                 taken while it is held.
//   scene_sync_mutex_             one attached-object synchronisation at a
//                                 time (its move_group query and its
//                                 application to the scene, in that order).
//   held_bodies_mutex_            a leaf lock: the bodies the node holds
//                                 attached; nothing else is taken under it.
//   incomplete_states_mutex_      a leaf lock: the joint-state messages
//                                 dropped for lacking group joints; nothing
//                                 else is taken under it.
//   missing_joint_warnings_mutex_ a leaf lock: when each missing group joint
//                                 was last warned about; not held while
//                                 logging.
// Order: pipeline_mutex_, then joint_mutex_, then robot_state_mutex_.
// scene_sync_mutex_, then planning_scene_mutex_ (never held across the
// move_group query); robot_state_mutex_ is taken only after
// planning_scene_mutex_ has been released, then joint_snapshot_mutex_. The
// scene sync never waits for joint_mutex_ (it reads the snapshot).
// Concurrency: every public operation may run from any thread once the
// constructor has returned. Joint states are handled one at a time in the
// order they arrive: their subscription is in a mutually exclusive callback
// group (a reentrant group handed in is not used for it: the monitor makes a
// mutually exclusive one), so they occupy one executor thread at most and
// never one that the node's cancels or controller results need.
// getPlanningScene and getRobotStatePtr hand out live shared objects that
// their callers use without these locks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "moveit_msgs/msg/attached_collision_object.hpp"
#include "moveit_msgs/srv/get_planning_scene.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/float64.hpp"
#include "zek/visibility_control.hpp"

namespace zek_master
{
struct ArmRestCriterion;
struct DriverNoise;
}  // namespace zek_master

namespace moveit
{
namespace core
{
class RobotModel;
class RobotState;
class JointModelGroup;
}  // namespace core
namespace planning_interface
{
class MoveGroupInterface;
class PlanningSceneInterface;
}  // namespace planning_interface
}  // namespace moveit
namespace planning_scene
{
class PlanningScene;
}
namespace planning_scene_monitor
{
class PlanningSceneMonitor;
}
namespace robot_model_loader
{
class RobotModelLoader;
}
namespace tf2_ros
{
class Buffer;
class TransformListener;
}
namespace MoveGroupUtillizer
{
class Timer;
}

class ZEK_PUBLIC MoveGroupMonitor : public std::enable_shared_from_this<MoveGroupMonitor>
{
public:
  /// Stores its arguments and initialises at once (TF, parameters, the
  /// joint-state subscription and both pose publishers). The three lock
  /// pointers stay owned by the caller, who must outlive this object.
  MoveGroupMonitor(
    std::shared_ptr<rclcpp::Node> node, const std::string & planning_group,
    std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group, std::mutex * move_group_mutex,
    std::shared_ptr<planning_scene_monitor::PlanningSceneMonitor> planning_scene_monitor,
    std::shared_ptr<moveit::planning_interface::PlanningSceneInterface> planning_scene_interface,
    std::shared_mutex * planning_scene_mutex,
    std::shared_ptr<robot_model_loader::RobotModelLoader> robot_model_loader, std::shared_mutex * robot_model_mutex,
    std::shared_ptr<MoveGroupUtillizer::Timer> timer, rclcpp::CallbackGroup::SharedPtr callback_group,
    const std::string & end_pose_topic, const std::string & end_pose_bias_topic)
  : node_(std::move(node)),
    logger_(node_->get_logger().get_child("state_monitor")),
    planning_group_(planning_group),
    move_group_(std::move(move_group)),
    move_group_mutex_(move_group_mutex),
    planning_scene_monitor_(std::move(planning_scene_monitor)),
    planning_scene_interface_(std::move(planning_scene_interface)),
    planning_scene_mutex_(planning_scene_mutex),
    robot_model_loader_(std::move(robot_model_loader)),
    robot_model_mutex_(robot_model_mutex),
    timer_(std::move(timer)),
    callback_group_(std::move(callback_group)),
    current_joint_values_(6, 0.0),
    last_joint_state_stamp_(0, 0, RCL_SYSTEM_TIME),
    end_pose_topic_(end_pose_topic),
    end_pose_bias_topic_(end_pose_bias_topic),
    last_motion_time_(0, 0, RCL_SYSTEM_TIME)
  {
    end_effector_pose_.orientation.w = 1.0;
    _initialize();
  }

  MoveGroupMonitor(const MoveGroupMonitor &) = delete;
  MoveGroupMonitor & operator=(const MoveGroupMonitor &) = delete;
  ~MoveGroupMonitor();

  /// One-time set-up; the constructor calls it.
  void _initialize();

  // ---- identity
  /// The planning frame as read at set-up; never waits for the node's
  /// move_group lock.
  /// @throws std::system_error (operation not permitted) without a MoveGroupInterface mutex
  std::string getPlanningFrame();
  /// The end-effector link as read at set-up; never waits for the node's
  /// move_group lock.
  /// @throws std::system_error (operation not permitted) without a MoveGroupInterface mutex
  std::string getEndEffectorLink();
  /// The planning group's variable names in group order; empty without a group.
  std::vector<std::string> getJointNames();

  // ---- scene access
  /// A padded, independent clone of the monitored scene; empty without one.
  std::shared_ptr<planning_scene::PlanningScene> getPlanningSceneCopy();
  /// The monitored scene itself (shared, not a copy, not padded).
  std::shared_ptr<planning_scene::PlanningScene> getPlanningScene();
  /// True when a world object's id contains "octomap".
  bool checkReadyPlanningScene(std::shared_ptr<planning_scene::PlanningScene> scene);
  /// Synchronises attached objects with move_group, then copies the state.
  moveit::core::RobotState getRobotState();
  /// Synchronises attached objects with move_group, then shares the live state.
  std::shared_ptr<moveit::core::RobotState> getRobotStatePtr();
  /// Bodies the node itself attached and holds on the arm (the end-effector
  /// tool, while the collision manager holds it attached). A synchronisation
  /// that finds move_group without one of them keeps it in the local scene
  /// (move_group lost it: a restart, a scene replaced); the collision
  /// manager sends it to move_group again.
  void holdAttachedBody(const std::string & id);
  void releaseAttachedBody(const std::string & id);
  /// Writes six group values into `state` and checks the joint bounds.
  bool setJointState(std::vector<double> values, std::shared_ptr<moveit::core::RobotState> state);
  const moveit::core::JointModelGroup * getJointModelGroupPtr();
  std::shared_ptr<const moveit::core::JointModelGroup> getJointModelGroupSharedPtr();

  // ---- joint data (waits while a joint state is processed)
  std::vector<double> getCurrentJointValues();
  geometry_msgs::msg::Pose getEndEffectorPose();
  geometry_msgs::msg::PoseStamped getEndEffectorPoseStamped();
  rclcpp::Time getLastJointStateStamp();
  /// When (steady clock) the last valid joint state was applied; the clock's
  /// epoch before the first one. Judges freshness whatever the publisher's
  /// clock says, and never waits.
  std::chrono::steady_clock::time_point getLastJointStateReceivedTime() const;
  /// When (steady clock) the last joint state whose header stamp advanced
  /// past the one before it was applied (an unstamped state counts: the node
  /// stamps it); the clock's epoch before the first one. A driver that
  /// republishes its last message keeps the received time fresh but leaves
  /// this one behind, whatever its clock's offset from the node's.
  std::chrono::steady_clock::time_point getLastJointStateAdvancedTime() const;
  /// Why no joint state was taken since `since` (steady clock) when
  /// joint-state messages arrived then but each lacked some group joint
  /// (such a message is dropped whole: a driver that splits the arm's joints
  /// over several messages never gives the node a joint state): "; N
  /// joint-state messages arrived meanwhile (the newest 0.010 s ago) but
  /// each lacked group joints (...)", for a refusal that says no joint state
  /// arrived or the joint states are stale. Empty when no such message
  /// arrived since then. Never waits for the joint-state pipeline.
  std::string incompleteJointStatesNote(std::chrono::steady_clock::time_point since) const;
  /// True once no joint moved by more than state_source.motion_eps_rad
  /// between two consecutive joint states for state_source.settle_time_sec
  /// (ROS clock). A slow motion (under motion_eps_rad per message) never
  /// counts as moving, and the answer stays as it was when joint states stop:
  /// it serves the pose check, not the question whether the arm is at rest
  /// (armRest answers that).
  bool isStationary();

  /// How the arm moved over a window before now, seen through the joint
  /// states whose stamps advanced (steady clock of their arrival): a
  /// least-squares line per joint over the window's states, which sees a
  /// creep through encoder noise that a range of positions cannot.
  struct ArmRest
  {
    /// The newest such state arrived at or after the `since` asked about.
    bool fresh{false};
    /// The states reach back over the whole window (one arrived at or before its start).
    bool covered{false};
    /// At least two states, all of finite positions.
    bool fitted{false};
    /// The window judged.
    std::chrono::nanoseconds window{0};
    /// The largest fitted speed of one joint (rad/s).
    double speed{0.0};
    /// The largest fitted speed raised by its standard error margin
    /// (arm_rest_criterion.hpp): what is compared with the speed limit, and
    /// that joint (its index in getJointNames()).
    double speed_bound{0.0};
    size_t speed_bound_joint{0};
    /// The largest margin added to a joint's speed for the noise (rad/s).
    double speed_margin{0.0};
    /// Where that margin leaves no room under the speed limit over the
    /// longest window the check may use (a slow or noisy driver): about the
    /// window over which it would; 0 otherwise.
    std::chrono::nanoseconds window_needed{0};
    /// The span a joint's encoder step needs for its readings to show a
    /// creep at the speed limit (zek_master::gridRestSpan; 0 for none): no
    /// window is shorter, and where the longest allowed is shorter, nothing
    /// is judged. That joint, its step (rad), and whether the step is
    /// assumed (arm_rest.assumed_encoder_step_rad) rather than learned.
    std::chrono::nanoseconds grid_span{0};
    size_t grid_joint{0};
    double grid_step{0.0};
    bool grid_assumed{false};
    /// That span is longer than the longest window the check may use.
    bool grid_too_long{false};
    /// The largest distance of a state from its joint's line, or from where
    /// the arm stands (rad), and that joint.
    double deviation{0.0};
    size_t deviation_joint{0};
    /// The newest positions, in group order; empty before the first state.
    std::vector<double> positions;
    /// Where the arm stands: each joint's line at the newest state, in group
    /// order; empty unless fitted.
    std::vector<double> standing;
    /// A fresh state, over the whole window, no joint's speed bound above
    /// `max_speed` and no state further than `max_deviation` from its line.
    bool rests(double max_speed, double max_deviation) const
    {
      return fresh && covered && fitted && speed_bound <= max_speed && deviation <= max_deviation;
    }
  };
  /// The arm over [now - window, now], from the state that arrived last at
  /// or before the window's start to the newest: the criterion's window, or
  /// the shortest shorter one that a quiet driver's states already judge as
  /// sharply (zek_master::fitRestWindow), or a longer one up to the
  /// criterion's longest where the driver's noise needs it. With
  /// `settled_from` set (after a motion: the controller's report), only the
  /// states that arrived at or after it are judged, so the window is covered
  /// once they span it, and a short window's verdict holds over all of them;
  /// otherwise over the states of the criterion's window. Never waits for the
  /// joint-state pipeline.
  ArmRest armRest(
    std::chrono::steady_clock::time_point since, const zek_master::ArmRestCriterion & criterion,
    std::chrono::steady_clock::time_point settled_from = {}) const;
  /// The driver's noise and encoder grid, learned from the joint states of
  /// the look-back before now (zek_master::driverLookBack).
  zek_master::DriverNoise driverNoise(const zek_master::ArmRestCriterion & criterion) const;
  /// How far back a rest window can look.
  static constexpr std::chrono::seconds kJointHistory{5};
  /// How far back the joint states are kept (armStoppedAt looks over them).
  static constexpr std::chrono::seconds kJointRecord{30};

  /// When the arm came to stand at `standing` (group order), seen in the
  /// kept joint states: the arrival of the state after the newest one that
  /// lies further than `threshold` from it on some joint.
  struct ArmStop
  {
    /// When no kept state lies that far, the oldest kept state: the arm
    /// stood there since then at least, and came there at some unknown time
    /// before.
    std::chrono::steady_clock::time_point at{};
    /// False before the first state.
    bool known{false};
    /// A kept state lies that far: `at` is when the arm came to stand, not
    /// only a moment by which it stood there.
    bool seen{false};
  };
  ArmStop armStoppedAt(const std::vector<double> & standing, double threshold) const;

  /// The joint-state subscription's entry point (public so that a caller
  /// may feed states directly: tests, measurements).
  void _callbackJointStates(std::shared_ptr<sensor_msgs::msg::JointState> msg);

private:
  void _processJointState(const sensor_msgs::msg::JointState & msg);
  void _noteIncompleteJointState(uint64_t lacking);
  /// Warns that a message lacked the group joints `missing` (group indices),
  /// once per kMissingJointWarningInterval per joint; each warning after a
  /// joint's first says how many messages lacked it since the previous one,
  /// the warned one included. Called before the message is noted: a
  /// message that incompleteJointStatesNote counts was warned about already.
  void _warnMissingJoints(const std::vector<std::size_t> & missing);
  void _updateMotionStationarity(const std::vector<double> & values);
  void _updateRobotStateWithJointState(const std::vector<double> & values);
  void _updateEndEffectorPose();
  void _publishEndEffectorPose(const geometry_msgs::msg::Pose & pose);
  /// FK/TF distance of `pose`, -1.0 when the lookup failed; never waits for
  /// the transform (see _noteTfCheckFailure).
  double _comparePoseWithTF(const geometry_msgs::msg::Pose & pose, bool stationary);
  /// Counts a failed TF check and logs the failure (and, while TF was never
  /// seen, that it is not ready) once per tf_wait_timeout_sec_ with the
  /// count of the checks not logged; TF is given that long to appear before
  /// the first report.
  void _noteTfCheckFailure(const std::string & what);
  void _publishEndEffectorPoseBias(double bias);
  void _logFirstValidJointState();
  void _checkStateSourceTfOnce(double bias);
  void _reportTfNotReady(const std::string & others);
  void _logStateSourceStartup();
  std::string _joinStrings(const std::vector<std::string> & items) const;

  void _loadCollisionPaddingParameters();
  void _applyCollisionPadding(const std::shared_ptr<planning_scene::PlanningScene> & scene);
  void _triggerUpdateRobotStateWithScene();
  bool _holdsAttachedBody(const std::string & id) const;
  /// move_group's attached objects by id; false (with the reason in `why`)
  /// when move_group did not answer within kAttachedObjectsWaitSec.
  bool _queryAttachedObjects(
    std::map<std::string, moveit_msgs::msg::AttachedCollisionObject> & attached, std::string & why);

  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Logger logger_;
  std::string planning_group_;
  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group_;
  std::mutex * move_group_mutex_;
  std::shared_ptr<planning_scene_monitor::PlanningSceneMonitor> planning_scene_monitor_;
  std::shared_ptr<moveit::planning_interface::PlanningSceneInterface> planning_scene_interface_;
  std::shared_mutex * planning_scene_mutex_;
  std::shared_ptr<robot_model_loader::RobotModelLoader> robot_model_loader_;
  std::shared_mutex * robot_model_mutex_;
  std::mutex pipeline_mutex_;
  std::mutex joint_mutex_;
  std::mutex robot_state_mutex_;
  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  std::shared_ptr<tf2_ros::TransformListener> tf_listener_;
  std::shared_ptr<MoveGroupUtillizer::Timer> timer_;
  rclcpp::CallbackGroup::SharedPtr callback_group_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr joint_state_sub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr end_pose_pub_;
  rclcpp::Publisher<std_msgs::msg::Float64>::SharedPtr end_pose_bias_pub_;
  std::vector<double> current_joint_values_;
  rclcpp::Time last_joint_state_stamp_;
  /// Steady-clock nanoseconds of the last applied joint state (0: none yet).
  std::atomic<int64_t> last_joint_state_received_ns_{0};
  /// Steady-clock nanoseconds of the last applied joint state whose stamp
  /// advanced (0: none yet).
  std::atomic<int64_t> last_joint_state_advanced_ns_{0};
  /// Header stamp of the last applied joint state, as sent (0: unstamped).
  int64_t last_header_stamp_ns_{0};
  geometry_msgs::msg::Pose end_effector_pose_;
  std::vector<std::string> joint_names_;
  std::string joint_states_topic_;
  std::string base_frame_;
  std::string tip_frame_;
  std::string end_pose_topic_;
  std::string end_pose_bias_topic_;
  // Read once by _initialize (under move_group_mutex_), constant afterwards.
  std::string planning_frame_;
  std::string end_effector_link_;
  double tf_wait_timeout_sec_{2.0};
  double fk_tf_warn_threshold_m_{0.01};
  double motion_eps_rad_{0.001};
  double settle_time_sec_{0.3};
  std::vector<double> previous_joint_values_;
  rclcpp::Time last_motion_time_;
  bool is_stationary_{false};
  bool first_valid_joint_state_logged_{false};
  bool state_source_tf_reported_{false};
  bool collision_padding_enabled_{false};
  // Set by the first padded copy; copies are taken from many threads at once.
  std::atomic<bool> collision_padding_logged_{false};
  std::vector<std::string> collision_padding_link_names_;
  std::vector<double> collision_paddings_m_;
  std::shared_ptr<moveit::core::RobotState> robot_state_;
  std::shared_ptr<const moveit::core::RobotModel> robot_model_;
  const moveit::core::JointModelGroup * joint_model_group_{nullptr};

  // The last accepted joint values as the scene sync reads them (see the
  // lock notes at the top); written by the pipeline beside
  // current_joint_values_.
  std::mutex joint_snapshot_mutex_;
  std::vector<double> joint_snapshot_;
  // The joint states whose stamps advanced, with their arrival (steady
  // nanoseconds), for kJointRecord: a leaf lock, taken inside joint_mutex_
  // by the pipeline and alone by armRest.
  struct JointSample
  {
    int64_t at_ns;
    std::vector<double> values;
  };
  mutable std::mutex joint_history_mutex_;
  std::deque<JointSample> joint_history_;
  // The messages dropped because they lacked group joints, with their
  // arrival (steady nanoseconds) and which group joints each lacked (bit j:
  // group joint j, for the first 64, far more than an arm's group has), for
  // kJointRecord and kIncompleteStatesKept at most: a
  // leaf lock, taken by the pipeline only to note one and by
  // incompleteJointStatesNote to read them.
  struct IncompleteState
  {
    int64_t at_ns;
    uint64_t lacking;
  };
  static constexpr std::size_t kIncompleteStatesKept = 8192;
  mutable std::mutex incomplete_states_mutex_;
  std::deque<IncompleteState> incomplete_states_;
  // The arrival of the newest message no longer kept (0: none): a span
  // reaching back to it held more messages than those kept.
  int64_t incomplete_states_evicted_ns_{0};
  // Per group joint (group order): whether a message lacking it was warned
  // about yet, when last, and how many lacked it since. A leaf lock, taken
  // by _warnMissingJoints only, never while logging.
  struct MissingJointWarning
  {
    bool warned{false};
    std::chrono::steady_clock::time_point last{};
    std::size_t lacked{0};
  };
  std::mutex missing_joint_warnings_mutex_;
  std::vector<MissingJointWarning> missing_joint_warnings_;
  // A spell of failing TF checks (pipeline only, under pipeline_mutex_):
  // when it began, when it was last reported, and the failures since.
  bool tf_lookup_failing_{false};
  bool tf_failure_reported_{false};
  std::chrono::steady_clock::time_point tf_failure_since_;
  std::chrono::steady_clock::time_point tf_failure_last_report_;
  std::size_t tf_failures_unreported_{0};

  // move_group's attached objects, asked on a client of the node in a group
  // of its own that only the synchronisation spins (so the answer is taken
  // whether or not the node's executor has a thread free).
  std::mutex scene_sync_mutex_;
  // The bodies the node holds attached (see holdAttachedBody); a leaf lock.
  mutable std::mutex held_bodies_mutex_;
  std::vector<std::string> held_bodies_;
  rclcpp::CallbackGroup::SharedPtr scene_query_group_;
  rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr scene_query_client_;

  // Test seam for ordering tests: runs in every scene synchronisation after
  // the scene's state has been copied and before the current joint values
  // are written into it. Empty in the node.
  std::function<void()> sync_ordering_hook_;
  friend class MoveGroupMonitorTestAccess;
};

#endif  // ZEK__MOVE_GROUP_MONITOR_HPP_
