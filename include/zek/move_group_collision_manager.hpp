#ifndef ZEK__MOVE_GROUP_COLLISION_MANAGER_HPP_
#define ZEK__MOVE_GROUP_COLLISION_MANAGER_HPP_

// Keeps the collision world of the planning node up to date, in the node's
// monitored (local) planning scene and in move_group's alike: static
// primitives from parameters, the UpdateCollisionBox service, octomaps from
// obstacle point clouds and from the arm camera's depth images, the
// end-effector tool mesh (attach and detach) and clear-collision-map.
//
// move_group's scene is looked at every kSceneCheckPeriodSec (0.5 s), on a
// thread of its own (nothing that feeds the node's scene waits for it): what
// it lacks of what the node sent and it took (the attached tool, boxes,
// static objects) is sent again in one update, as to a move_group that
// restarted empty. What it holds beyond the node's scene is taken off: a
// tool body (an attach whose answer came too late) and any object id this
// node sent and its scene no longer holds (an ADD move_group applied after
// the node's wait and was answered as failed, a REMOVE it refused); ids the
// node never sent are other clients' and stay. An object whose last ADD
// move_group did not answer as taken (it may apply it later: a box moved by
// an ADD answered as failed) is judged by what move_group holds under its
// id, not only by the id: it is sent again as the node holds it at each look
// that reaches move_group until move_group took that, and then checked at
// each look until move_group holds the node's version. The octomap is judged by its
// mark (an object colour of move_group's "<octomap>" that every octomap
// update carries), never by move_group's serialised map while the node holds
// one: a map older than the node's is sent again once the sender thread has
// nothing on its way. After the node's clear the look asks for move_group's
// map itself (empty, unless an update move_group held landed after the
// clear) and clears it again. From a restarted move_group serving, or from
// move_group's late answer, to both scenes holding the same: at most one
// period plus one look and the resend or removal; scenesAgree() says so one
// period later. A look or resend that gets no answer (a silent move_group)
// or a refused resend pauses the looks for kSceneCheckPauseSec; each waits
// at most kSceneCheckWaitSec; a move_group that is gone is not waited for.
// A verdict of agreement holds only as of the look that found it: a
// move_group that died while a look waited on it and came back empty is
// seen by no look until that wait ends, so callers ask for a verdict no
// older than they can accept.
// A look that raced one of the node's own edits (a box call, a tool change,
// a new map or a clear that reached move_group while it answered) is no
// verdict: what it found is checked again once that edit is done, and only
// what is still missing or left over counts; a map on its way counts only
// when the sender's last try failed.
//
// Locks. Two belong to the planning node and are handed in as plain pointers
// (the node outlives this object); the others are the manager's own.
//   planning_scene_mutex_ (node)  exclusive around every edit of the local
//                                 scene: the local part of the octomap apply
//                                 and of clear (move_group gets the octomap
//                                 from the sender thread, without the lock),
//                                 the local box add/remove and the local tool
//                                 attach/detach (each released before
//                                 move_group is asked).
//   move_group_mutex_     (node)  the local tool attach/detach, taken
//                                 together with planning_scene_mutex_ by
//                                 std::lock (no order between the two);
//                                 addConstraints and clearConstraints.
//   move_group_send_mutex_        one edit of move_group's scene at a time
//                                 (a tool change, a box, a static object, one
//                                 resend), so that a resend never lands after
//                                 the edit that made it stale; taken before
//                                 scene_keeper_mutex_, never under it.
//   scene_keeper_mutex_           the tool's state and the record of what
//                                 move_group took; the look holds it only to
//                                 read them, never across move_group's
//                                 answer; taken before any node lock.
//   manual_octree_mutex_, camera_octree_mutex_, camera_info_mutex_
//                                 leaf locks, each held only to copy or replace
//                                 one pointer, never two at once and never
//                                 while a node lock is taken.
//   octomap_apply_mutex_          one octomap merge at a time, from reading
//                                 the stored octrees to queueing the update,
//                                 so that a merge never lands over a newer
//                                 one; taken before the leaf locks,
//                                 planning_scene_mutex_ and the sender's
//                                 lock; held across no wait on a peer.
//   cloud_pass_mutex_             one pass over the clouds at a time (filing,
//                                 placing, taking); taken before
//                                 held_clouds_mutex_ (a leaf lock over the
//                                 held clouds and their counts) and
//                                 octomap_apply_mutex_; held across no wait.
// Concurrency: the scene's inputs never wait behind a call to a peer. They
// have mutually exclusive groups of their own: clouds (and the timer that
// retries clouds TF cannot place yet) in one, the camera (depth images,
// camera info, the on-demand camera octree update) in another. Nothing in
// either waits for move_group or a controller; the clouds wait for nothing
// at all (TF is asked without a wait and a cloud a little ahead of TF is
// held by the timer), the camera waits only for TF, at most tf_timeout_sec
// per lookup and three lookups per image. Each pass over the clouds first
// takes in whatever the subscription holds, so a frame's newest cloud is
// taken first and the ones it overtook are skipped, never worked through.
// Ahead of TF, a frame's clouds wait in stamp order, a few at most: a newer
// cloud does not restart an older one's wait, and the newest one TF can
// place is taken. The callbacks that wait for
// move_group (the box, tool and clear services, the timer that places
// static objects until both scenes hold them) share a third mutually
// exclusive group, so they never overlap one another; none holds a lock the
// inputs take while it waits (planning_scene_mutex_ is released before
// move_group is asked; move_group_send_mutex_ and scene_keeper_mutex_ are
// never taken by the inputs). All of them overlap the monitor's joint-state
// pipeline and the node's own services and actions, which reach the scene
// through the monitor (planning_scene_mutex_ shared). A depth image's and a
// cloud's lead over this node's clock is judged from when the middleware
// took it in, not from when its callback runs. The look at move_group's
// scene and the octomap sender are threads of the manager's own, each with a
// client group that only it spins. Tool members are changed under
// scene_keeper_mutex_; the TF window and the camera warning times are
// touched only from the camera group.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "moveit_msgs/msg/attached_collision_object.hpp"
#include "moveit_msgs/msg/collision_object.hpp"
#include "moveit_msgs/msg/planning_scene.hpp"
#include "moveit_msgs/srv/apply_planning_scene.hpp"
#include "moveit_msgs/srv/get_planning_scene.hpp"
#include "nimbulon_protocol/srv/arm_update_plan_scene_end_effector.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"
#include "octomap_msgs/msg/octomap.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "shape_msgs/msg/mesh.hpp"
#include "std_msgs/msg/header.hpp"
#include "std_srvs/srv/empty.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "zek/move_group_monitor.hpp"
#include "zek/visibility_control.hpp"

namespace octomap
{
class OcTree;
}
namespace occupancy_map_monitor
{
class OccupancyMapMonitor;
}
namespace collision_detection
{
struct CollisionResult;
}
namespace tf2_ros
{
class StaticTransformBroadcaster;
}

class ZEK_PUBLIC MoveGroupCollisionManager
{
public:
  using ArmUpdatePlanSceneEndEffector = nimbulon_protocol::srv::ArmUpdatePlanSceneEndEffector;
  using UpdateCollisionBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;

  /// One tool's description, read from the ee_tools.<name>.* parameters.
  struct EndEffectorToolConfig
  {
    std::string name;
    std::string stl_path;
    std::string collision_id;
    double pose_x{0.0};
    double pose_y{0.0};
    double pose_z{0.0};
    double pose_roll{0.0};
    double pose_pitch{0.0};
    double pose_yaw{0.0};
    double scale_x{1.0};
    double scale_y{1.0};
    double scale_z{1.0};
  };

  /// One static primitive, read from the static_collision_objects.<id>.* parameters.
  struct StaticCollisionObjectConfig
  {
    std::string id;
    bool enabled{true};
    std::string frame_id{"base_link"};
    std::string shape;
    std::vector<double> dimensions;
    double pose_x{0.0};
    double pose_y{0.0};
    double pose_z{0.0};
    double pose_roll{0.0};
    double pose_pitch{0.0};
    double pose_yaw{0.0};
  };

  /// The camera_octree.* settings (field = parameter name below the prefix).
  struct CameraOctreeConfig
  {
    bool enable_continuous{false};
    bool enable_service{true};
    std::string depth_topic;
    std::string camera_info_topic;
    std::string camera_frame;
    std::string base_frame;
    std::string updated_topic;
    std::string update_service;
    double update_hz{2.0};
    int32_t tf_stable_window_frames{5};
    double tf_stable_translation_m{0.005};
    double tf_stable_rotation_rad{0.01};
    double tf_timeout_sec{0.2};
    double depth_stale_sec{0.5};
    double depth_min_m{0.1};
    double depth_max_m{2.0};
    double octree_resolution_m{0.05};
    int32_t pixel_stride{4};
    double camera_info_timeout_sec{2.0};
    double warn_interval_sec{5.0};
  };

  /// One camera pose in the camera octree's base frame.
  struct TfWindowSample
  {
    double tx{0.0};
    double ty{0.0};
    double tz{0.0};
    double qx{0.0};
    double qy{0.0};
    double qz{0.0};
    double qw{1.0};
  };

  /// Stores its arguments, declares its four topic and service names and
  /// initialises at once. The two lock pointers stay owned by the caller,
  /// who must outlive this object.
  MoveGroupCollisionManager(
    std::shared_ptr<rclcpp::Node> node,
    std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group, std::mutex * move_group_mutex,
    std::shared_ptr<planning_scene_monitor::PlanningSceneMonitor> planning_scene_monitor,
    std::shared_ptr<moveit::planning_interface::PlanningSceneInterface> planning_scene_interface,
    std::shared_mutex * planning_scene_mutex,
    std::shared_ptr<tf2_ros::StaticTransformBroadcaster> static_tf_broadcaster,
    std::shared_ptr<MoveGroupMonitor> monitor, std::shared_ptr<MoveGroupUtillizer::Timer> timer,
    const std::string & map_frame, const std::string & move_group_namespace)
  : octomap_resolution_(0.01),
    node_(std::move(node)),
    logger_(node_->get_logger().get_child("scene_update")),
    move_group_(std::move(move_group)),
    move_group_mutex_(move_group_mutex),
    planning_scene_monitor_(std::move(planning_scene_monitor)),
    planning_scene_interface_(std::move(planning_scene_interface)),
    planning_scene_mutex_(planning_scene_mutex),
    last_camera_update_time_(0, 0, RCL_ROS_TIME),
    last_camera_info_warn_time_(0, 0, RCL_ROS_TIME),
    last_depth_stale_warn_time_(0, 0, RCL_ROS_TIME),
    last_tf_warn_time_(0, 0, RCL_ROS_TIME),
    static_tf_broadcaster_(std::move(static_tf_broadcaster)),
    map_frame_(map_frame),
    move_group_namespace_(move_group_namespace),
    monitor_(std::move(monitor)),
    timer_(std::move(timer))
  {
    update_ee_tool_service_name_ = node_->declare_parameter<std::string>(
      "update_ee_tool_service_name", "/zek/update_plan_scene_end_effector");
    clear_collision_map_service_name_ = node_->declare_parameter<std::string>(
      "clear_collision_map_service_name", "/zek/clear_collision_map");
    obstacle_pointcloud_topic_ = node_->declare_parameter<std::string>(
      "scene_source.obstacle_pointcloud_topic", "/obstacle_pointcloud");
    octomap_topic_ = node_->declare_parameter<std::string>("published_topics.octomap", "/zek/octomap");
    _initialize();
  }

  ~MoveGroupCollisionManager()
  {
    if (held_clouds_timer_) {
      held_clouds_timer_->cancel();
    }
    _stopSceneKeeper();
    _stopOctomapSender();
    _stopOccupancyMapMonitor();
  }

  MoveGroupCollisionManager(const MoveGroupCollisionManager &) = delete;
  MoveGroupCollisionManager & operator=(const MoveGroupCollisionManager &) = delete;

  /// The parameter read rule: the current value if the node has the
  /// parameter, else the value of declaring it with `default_value` (an
  /// override given to the node wins). A parameter of another type throws
  /// rclcpp's invalid-parameter-type error.
  template<typename T>
  static T getOrDeclareParameter(
    const std::shared_ptr<rclcpp::Node> & node, const std::string & name, const T & default_value)
  {
    if (node->has_parameter(name)) {
      return node->get_parameter(name).get_value<T>();
    }
    return node->declare_parameter<T>(name, default_value);
  }

  /// One-time set-up; the constructor calls it.
  void _initialize();

  /// IK for `pose`, then a collision check of that state in the monitor's scene.
  bool checkCollisionForRobotPose(geometry_msgs::msg::Pose pose);
  void _analyzeCollisionResult(const collision_detection::CollisionResult & result);
  /// An orientation path constraint (+-pi/2 about each axis) around the current end-effector orientation.
  void addConstraints();
  void clearConstraints();

  // ---- octomaps
  /// Removes the "octomap" world object locally and asks move_group to clear
  /// its octomap; the stored octrees stay. Always true; `message` tells both outcomes.
  bool clearCollisionMap(std::string & message);

  // ---- end-effector tool
  bool updateEndEffectorToolByIndex(int tool_index, std::string & message);
  /// Removes the tool `object_id` from both scenes; an empty id removes
  /// every tool body that move_group may hold (the current tool and each
  /// attach that move_group did not confirm). False while move_group still
  /// holds one of them, or cannot tell: it then stays remembered.
  bool detachEndEffectorTool(std::string object_id);
  moveit_msgs::msg::AttachedCollisionObject getAttachedCollisionObjTool();

  // Entry points bound to the manager's subscriptions and services; public so
  // that a caller may drive them directly (tests, tools).
  /// A cloud driven directly counts as arriving now.
  void _callbackPointCloud(std::shared_ptr<sensor_msgs::msg::PointCloud2> msg);
  void _callbackClearCollisionMap(
    std::shared_ptr<std_srvs::srv::Trigger::Request> request,
    std::shared_ptr<std_srvs::srv::Trigger::Response> response);
  void _callbackUpdateEndEffectorTool(
    std::shared_ptr<ArmUpdatePlanSceneEndEffector::Request> request,
    std::shared_ptr<ArmUpdatePlanSceneEndEffector::Response> response);
  void _callbackUpdateCollisionBox(
    std::shared_ptr<UpdateCollisionBox::Request> request, std::shared_ptr<UpdateCollisionBox::Response> response);
  /// An image driven directly counts as arriving now.
  void _callbackDepthImage(std::shared_ptr<sensor_msgs::msg::Image> msg);
  void _callbackCameraInfo(std::shared_ptr<sensor_msgs::msg::CameraInfo> msg);
  void _callbackUpdateCameraOctree(
    std::shared_ptr<std_srvs::srv::Trigger::Request> request,
    std::shared_ptr<std_srvs::srv::Trigger::Response> response);

  /// Merges the stored octrees and applies them to both scenes.
  void _mergeAndApplyOctrees();
  /// The camera octree of one depth image; null when the intrinsics or the
  /// image are unusable.
  std::shared_ptr<octomap::OcTree> _buildCameraOctreeFromDepth(
    const sensor_msgs::msg::Image & image, const sensor_msgs::msg::CameraInfo & info,
    const geometry_msgs::msg::TransformStamped & transform);

  /// What became of the obstacle clouds so far: taken into the octree;
  /// skipped because a newer cloud of their frame was taken first (or made
  /// room in its frame's queue); ignored (refused, or given up: TF did not
  /// place it within its wait).
  struct CloudCounts
  {
    std::uint64_t taken{0};
    std::uint64_t skipped{0};
    std::uint64_t ignored{0};
  };
  CloudCounts cloudCounts();

  /// The octrees as they stand (null until their first update); read-only.
  std::shared_ptr<const octomap::OcTree> getPointCloudOctree();
  std::shared_ptr<const octomap::OcTree> getCameraOctree();
  /// The depth image an on-demand update would use (null until one arrives).
  std::shared_ptr<const sensor_msgs::msg::Image> getLatestDepthImage();
  bool isEndEffectorToolAttached() const { return ee_tool_attached_; }
  /// Whether move_group's scene was last seen holding all that the node sent
  /// it: the attached tool, the boxes and static objects it took, and the
  /// octomap while the local scene holds one; and nothing of the node's that
  /// the node no longer holds (a tool body, an object, a map it cleared).
  /// True only when the look that found so was sent at most `max_age_sec`
  /// ago (infinity: whenever it was). False before the first look, while
  /// move_group is gone, after a look it left unanswered (a move_group that
  /// is silent, or that died while the look waited), and from a loss (a
  /// move_group that restarted empty) until the node's resend is seen
  /// there; a look that raced an edit of the node's leaves it as it was.
  bool scenesAgree(double max_age_sec) const
  {
    if (!scenes_agree_.load()) {
      return false;
    }
    const std::chrono::steady_clock::duration sent(agreeing_look_sent_.load());
    const std::chrono::duration<double> age = std::chrono::steady_clock::now().time_since_epoch() - sent;
    return age.count() <= max_age_sec;
  }
  /// How many looks move_group has left unanswered so far (each is followed
  /// by the looks' pause).
  std::size_t unansweredLooks() const { return unanswered_looks_.load(); }
  /// The tool bodies that move_group may hold, as far as the node knows.
  const std::vector<std::string> & toolBodiesMoveGroupMayHold() const { return tool_bodies_move_group_may_hold_; }

private:
  void _stopOccupancyMapMonitor();

  /// When a message reached this node, on the node's clock: now, less the
  /// time it waited since the middleware took it in (`info`: none for a
  /// message driven directly, which counts as arriving now).
  rclcpp::Time _arrivalTime(const rclcpp::MessageInfo * info) const;
  /// The subscriptions' entries: the message with the time it reached the node.
  void _onPointCloud(std::shared_ptr<const sensor_msgs::msg::PointCloud2> msg, const rclcpp::Time & arrival);
  /// A cloud and the time it reached the node.
  struct CloudArrival
  {
    std::shared_ptr<const sensor_msgs::msg::PointCloud2> cloud;
    rclcpp::Time arrival;
  };
  void _onDepthImage(std::shared_ptr<const sensor_msgs::msg::Image> msg, const rclcpp::Time & arrival);

  // point-cloud octomap
  void _updatePlanningSceneWithOctomap(std::shared_ptr<octomap::OcTree> tree, const std::string & frame);
  void _publishOctomapForVisualization(std::shared_ptr<octomap::OcTree> tree);
  enum class CloudPlacement { kPlaced, kLater, kUnknownFrame, kNever };
  /// Whether TF places `cloud` in the map frame now (`to_map`), soon (its
  /// stamp a little ahead of TF's latest), once it knows the cloud's frame,
  /// or never; `reason` names the gap. A cloud whose frame TF did not know
  /// when it arrived (`frame_was_unknown`) and whose frame's history begins
  /// after its stamp is placed where TF puts the frame now, as a collision
  /// object in a late frame is. One decision from one view of TF: a sample
  /// that arrives while it asks can only let the cloud be placed. Never waits.
  CloudPlacement _placeCloud(
    const sensor_msgs::msg::PointCloud2 & cloud, bool frame_was_unknown, Eigen::Isometry3d & to_map,
    std::string & reason) const;
  /// The cloud's octree, merged and published; a cloud without a single
  /// usable point (finite and within the octree's range) changes nothing.
  void _takeCloud(const sensor_msgs::msg::PointCloud2 & cloud, const Eigen::Isometry3d & to_map);
  /// Whether a cloud that reached the node at `arrival` may be placed at all
  /// (points, a readable layout, a stamp not too far ahead); logs why not.
  bool _admitCloud(const sensor_msgs::msg::PointCloud2 & cloud, const rclcpp::Time & arrival);
  /// One pass over the clouds: `arrivals` and whatever else the subscription
  /// holds are filed by frame in stamp order; of each frame the newest cloud
  /// TF can place is taken and the older ones are skipped; clouds whose wait
  /// is over are ignored, with a warning per frame. Never waits for TF.
  void _serviceClouds(std::vector<CloudArrival> arrivals);
  /// Notes the frame of each cloud the topic brings, in arrival order;
  /// warns (throttled) when clouds of two frames take turns on it.
  void _noteCloudFrame(const std::string & frame);
  void _retryHeldClouds();
  /// Hands move_group's side of an octomap update (`diff`, or a clear when
  /// empty) to the sender thread, replacing any request not sent yet.
  void _queueOctomapRequest(std::optional<moveit_msgs::msg::PlanningScene> diff);
  void _octomapSenderLoop();
  /// Sends one octomap update to move_group and waits for its answer; true
  /// when move_group took it, else false with the reason in `why`.
  bool _sendOctomapUpdate(const moveit_msgs::msg::PlanningScene & diff, std::string & why);
  bool _octomapSenderStopping();
  void _stopOctomapSender();

  // camera depth octree
  void _initCameraOctreeUpdater();
  bool _isTfWindowStable() const;
  /// The continuous mode's steadiness test on any window of samples.
  bool _isWindowSteady(const std::deque<TfWindowSample> & window) const;
  enum class CameraTime { kAtStamp, kLatestSteady, kRefused };
  /// The camera pose to build an image of `stamp` with: TF's pose at the
  /// stamp when TF can place it; else the latest pose (`latest`) when the
  /// camera has been steady (`window_steady` when the caller tested it, else
  /// TF's history over the last depth_stale_sec); else none. `note` says
  /// why the stamp could not be used, or names the move.
  CameraTime _cameraPoseAtImage(
    const builtin_interfaces::msg::Time & stamp, const geometry_msgs::msg::TransformStamped & latest,
    std::optional<bool> window_steady, geometry_msgs::msg::TransformStamped & pose, std::string & note);
  /// Whether TF's history shows the camera steady over the last
  /// depth_stale_sec before `latest`; `moved` names the move when not.
  bool _cameraSteadyInTfHistory(const geometry_msgs::msg::TransformStamped & latest, std::string & moved) const;
  /// The camera pose in the camera octree's base frame at the latest time
  /// (waits up to tf_timeout_sec). @throws tf2::TransformException
  geometry_msgs::msg::TransformStamped _lookupCameraPose();
  /// The pose of the camera octree's base frame in the map frame at `stamp`
  /// (waits up to tf_timeout_sec); false with the reason in `error`.
  bool _lookupCameraBaseInMap(
    const builtin_interfaces::msg::Time & stamp, Eigen::Isometry3d & base_in_map, std::string & error) const;

  // end-effector tool
  bool _resolveToolNameByIndex(int index, std::string & name, std::string & message);
  bool _loadEndEffectorToolConfig(const std::string & name, EndEffectorToolConfig & config, std::string & message);
  bool _prepareEndEffectorTool(const EndEffectorToolConfig & config);
  std::string _resolveMeshPath(const std::string & path) const;
  shape_msgs::msg::Mesh _loadStlToMesh(const std::string & path, double scale_x, double scale_y, double scale_z);
  void _attachEndEffectorTool();
  bool _syncLocalAttachedTool(const moveit_msgs::msg::AttachedCollisionObject & msg);
  void _logLocalAttachedBodies(const std::string & label);
  /// Detaches `object_id` from `link` and removes it from the world, in both
  /// scenes; true once move_group holds nothing under the id.
  bool _removeToolBody(const std::string & object_id, const std::string & link);
  /// What move_group's scene still holds under `id` ("still attached",
  /// "world object not removed"), why that is unknown (no answer counts as
  /// held), or "" when it holds nothing.
  std::string _moveGroupHoldsObject(const std::string & id);
  std::string _endEffectorLinkOrDefault();

  // move_group's scene kept
  /// Looks at move_group's scene and sends it again what it lacks of what
  /// the node sent (the keeper thread's body, once per period).
  void _checkMoveGroupScene();
  void _sceneKeeperLoop();
  void _stopSceneKeeper();
  /// Sends move_group again, in one bounded update, the tool `tool_id` (none
  /// when empty) and the objects `object_ids` as far as they are still the
  /// node's, and takes off the stray tool bodies `strays` (id, whether
  /// attached there) and the objects `object_strays` the node sent and no
  /// longer holds (as far as it still does not); `taken` names what went.
  /// Nothing is left to send when every finding of the look was an edit of
  /// the node's that finished while move_group answered it.
  enum class Resend { kNothingLeft, kTaken, kNotTaken };
  /// `unsettled` are objects move_group holds in a version the node may
  /// not (id, the turn of their note when the look read it): each goes
  /// again as the node holds it, unless a box call on it came since.
  Resend _resendToMoveGroup(
    const std::string & tool_id, const std::vector<std::string> & object_ids,
    const std::vector<std::pair<std::string, bool>> & strays, const std::vector<std::string> & object_strays,
    const std::vector<std::pair<std::string, std::uint64_t>> & unsettled, std::string & taken);
  /// Hands the newest octomap to the sender again when nothing is on its
  /// way; false when something is.
  bool _resendOctomapIfIdle();
  /// Whether the node's octomap changed since a look read it (map number
  /// `mark`, a map held or not) or a map or clear is on its way to move_group
  /// and the sender's last try did not fail: what move_group answered that
  /// look is then older than the node's own edit, no finding.
  bool _octomapMovedOnSince(std::uint32_t mark, bool had_map);
  /// Hands the sender a clear again when the node still holds no map since
  /// the clear that followed map number `mark` and nothing is on its way;
  /// false otherwise.
  bool _clearOctomapAgain(std::uint32_t mark);
  /// Notes that the node sends move_group an object under `id`.
  void _noteObjectSent(const std::string & id);
  /// The ids of the local scene's world objects.
  std::set<std::string> _localWorldIds();
  /// Notes what move_group answered to an ADD of `msg` (kept only when it took it).
  void _noteMoveGroupObject(const moveit_msgs::msg::CollisionObject & msg, bool taken);
  /// Notes a box ADD of `id` that move_group did not answer as taken (it may
  /// apply it later), or, `taken`, one it did: an id noted unsettled before
  /// is then checked once more by what move_group holds.
  void _noteObjectCallAnswer(const std::string & id, bool taken);

  // primitive collision objects
  bool _loadStaticCollisionObjectConfig(const std::string & id, StaticCollisionObjectConfig & config);
  void _addStaticCollisionObjects();
  /// A static object on its way into both scenes.
  struct PendingStaticObject
  {
    StaticCollisionObjectConfig config;
    bool placed_locally{false};
    bool refusal_logged{false};
    // what move_group is asked to add, in the planning frame (once placed locally)
    moveit_msgs::msg::CollisionObject message;
  };
  /// Places one checked static object in the local scene and gives in
  /// `msg` the request that adds it to move_group's; false (nothing placed)
  /// when TF cannot bring its frame into the planning frame within `tf_wait_sec`.
  bool _placeStaticCollisionObject(
    const StaticCollisionObjectConfig & config, double tf_wait_sec, moveit_msgs::msg::CollisionObject & msg,
    std::string & error);
  /// Why `id` may not be used by update_collision_box (an id the node uses
  /// for its own objects; when `adding`, also one the scene's readers take
  /// for something else: a robot link, an octomap), or "".
  std::string _reservedObjectIdReason(const std::string & id, bool adding);
  /// Asks move_group to add `msg`; true once it took it.
  bool _sendStaticCollisionObject(moveit_msgs::msg::CollisionObject msg, bool log_refusal);
  void _placePendingStaticCollisionObjects();
  /// The frame in which the local scene holds its world objects.
  std::string _planningFrame() const;
  /// Whether TF has a transform between `frame` and the map frame at all (no wait).
  bool _frameKnownToTf(const std::string & frame) const;
  /// The transform that takes coordinates in `frame` into `target` (the
  /// latest one TF has, waiting up to `timeout_sec`; the identity when the
  /// two frames are one). False, with the reason in `error`, when TF cannot
  /// give it.
  bool _lookupFrameTransform(
    const std::string & target, const std::string & frame, const builtin_interfaces::msg::Time & stamp,
    double timeout_sec, Eigen::Isometry3d & transform, std::string & error) const;

  double octomap_resolution_;
  bool ee_tool_attached_{false};
  std::string attached_ee_tool_id_;
  // every tool body move_group may hold: the current tool and each attach it
  // did not confirm, until its scene shows it gone
  std::vector<std::string> tool_bodies_move_group_may_hold_;
  EndEffectorToolConfig ee_tool_config_;
  std::string update_ee_tool_service_name_;
  std::string clear_collision_map_service_name_;
  std::string obstacle_pointcloud_topic_;
  std::string octomap_topic_;
  // scene_source.stamp_ahead_tolerance_sec: how far a depth image or a cloud
  // that TF must place may be stamped ahead of this node's clock (sensor
  // clock-sync jitter); beyond it the sensor's pose at its stamp is unknown
  double stamp_ahead_tolerance_sec_{0.05};
  moveit_msgs::msg::CollisionObject ee_tool_object_;
  shape_msgs::msg::Mesh ee_tool_mesh_;
  moveit_msgs::msg::AttachedCollisionObject attached_ee_tool_;
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Logger logger_;
  std::shared_ptr<moveit::planning_interface::MoveGroupInterface> move_group_;
  std::mutex * move_group_mutex_;
  std::shared_ptr<planning_scene_monitor::PlanningSceneMonitor> planning_scene_monitor_;
  std::shared_ptr<moveit::planning_interface::PlanningSceneInterface> planning_scene_interface_;
  std::shared_mutex * planning_scene_mutex_;

  // octrees (point cloud, camera)
  std::shared_ptr<octomap::OcTree> manual_octree_;
  std::shared_ptr<octomap::OcTree> camera_octree_;
  // where the camera octree's base frame stood in the map frame at its image's time
  Eigen::Isometry3d camera_octree_in_map_{Eigen::Isometry3d::Identity()};
  std::mutex manual_octree_mutex_;
  std::mutex camera_octree_mutex_;
  std::mutex octomap_apply_mutex_;
  // Clouds whose stamp TF has not reached yet, a few per frame in stamp
  // order (as a TF message filter keeps them), retried by a timer of the
  // clouds' group instead of waiting in the callback. A newer cloud does not
  // restart an older one's wait.
  struct HeldCloud
  {
    std::shared_ptr<const sensor_msgs::msg::PointCloud2> cloud;
    std::chrono::steady_clock::time_point since;
    // TF was asked about it once already
    bool checked{false};
    // TF did not know the cloud's frame when it arrived: it waits as long
    // as a collision object waits for its frame
    bool frame_was_unknown{false};
  };
  struct CloudStream
  {
    std::deque<HeldCloud> held;  // oldest stamp first
    // Clouds of the frame dropped unseen (pushed out of its queue, or
    // overtaken by a newer one in the backlog): their stamps, and when the
    // first was dropped. A cloud taken later stands for those older than
    // it; the others are reported with the next cloud given up.
    std::vector<std::int64_t> dropped_stamps;
    std::chrono::steady_clock::time_point first_dropped{};
    // the frame's clouds dropped since its last warning, the first one's time
    std::size_t ignored_unreported{0};
    std::chrono::steady_clock::time_point first_unreported{};
    std::chrono::steady_clock::time_point last_warning{};
    bool warned{false};
  };
  std::map<std::string, CloudStream> cloud_streams_;
  CloudCounts cloud_counts_;
  // what the subscription hands out is taken into this (passes only)
  sensor_msgs::msg::PointCloud2 cloud_scratch_;
  // The frames of the topic's last two clouds of different frames, newest
  // first (passes only): a cloud of the older one again means two sources
  // take turns on the topic.
  std::string topic_frame_;
  std::string topic_frame_before_;
  // guards cloud_streams_ and cloud_counts_
  std::mutex held_clouds_mutex_;
  // one pass over the clouds at a time (callers that drive the callback
  // directly beside the executor), so that clouds are taken in order
  std::mutex cloud_pass_mutex_;
  rclcpp::TimerBase::SharedPtr held_clouds_timer_;
  // move_group's side of the octomap, sent by a thread of its own so that no
  // callback and no scene lock waits for move_group: the newest request not
  // sent yet (a diff, or a clear when empty); a newer one replaces it, and
  // requests go out one at a time, in the order the local scene took them
  // (null when a clear); one that move_group refuses, or leaves unanswered
  // and then loses, is sent again until it lands or a newer one replaces
  // it. Each update carries its mark (octomap_mark_), which the look reads
  // back cheaply.
  std::mutex octomap_send_mutex_;
  std::condition_variable octomap_send_cv_;
  bool octomap_request_pending_{false};
  std::shared_ptr<const moveit_msgs::msg::PlanningScene> octomap_request_;
  // the newest octomap the local scene took (null after a clear), its mark,
  // and whether one is on its way to move_group (pending, sent or retried)
  std::shared_ptr<const moveit_msgs::msg::PlanningScene> octomap_newest_;
  std::uint32_t octomap_mark_{0};
  std::uint32_t octomap_mark_salt_{0};
  bool octomap_sending_{false};
  // the sender's last try was refused or went unanswered (a clear never is)
  bool octomap_last_try_failed_{false};
  bool octomap_sender_stop_{false};
  std::thread octomap_sender_;
  rclcpp::CallbackGroup::SharedPtr octomap_apply_group_;
  rclcpp::Client<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr octomap_apply_client_;

  // camera
  CameraOctreeConfig camera_octree_config_;
  std::shared_ptr<sensor_msgs::msg::CameraInfo> latest_camera_info_;
  std::mutex camera_info_mutex_;
  rclcpp::Time last_camera_update_time_;
  rclcpp::Time last_camera_info_warn_time_;
  rclcpp::Time last_depth_stale_warn_time_;
  rclcpp::Time last_tf_warn_time_;
  rclcpp::Time last_depth_ahead_warn_time_{0, 0, RCL_ROS_TIME};
  std::deque<TfWindowSample> tf_window_;
  std::shared_ptr<const sensor_msgs::msg::Image> latest_depth_image_;
  // how far its stamp lay ahead of this node's clock when it arrived (s)
  double latest_depth_image_ahead_sec_{0.0};
  rclcpp::Subscription<sensor_msgs::msg::Image>::SharedPtr depth_image_sub_;
  rclcpp::Subscription<sensor_msgs::msg::CameraInfo>::SharedPtr camera_info_sub_;
  rclcpp::Publisher<std_msgs::msg::Header>::SharedPtr camera_octree_updated_pub_;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr update_camera_octree_service_;

  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  std::shared_ptr<tf2_ros::TransformListener> tf_listener_;
  std::shared_ptr<tf2_ros::StaticTransformBroadcaster> static_tf_broadcaster_;
  std::string map_frame_;
  std::string move_group_namespace_;
  std::shared_ptr<occupancy_map_monitor::OccupancyMapMonitor> occupancy_map_monitor_;
  // the scene's inputs (clouds; the camera) and the calls that wait for move_group
  rclcpp::CallbackGroup::SharedPtr cloud_input_group_;
  rclcpp::CallbackGroup::SharedPtr camera_input_group_;
  rclcpp::CallbackGroup::SharedPtr scene_call_group_;
  rclcpp::Subscription<sensor_msgs::msg::PointCloud2>::SharedPtr pointcloud_sub_;
  rclcpp::Publisher<octomap_msgs::msg::Octomap>::SharedPtr octomap_pub_;
  rclcpp::Service<ArmUpdatePlanSceneEndEffector>::SharedPtr update_ee_tool_service_;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr clear_collision_map_service_;
  rclcpp::Service<UpdateCollisionBox>::SharedPtr update_collision_box_service_;
  rclcpp::Client<std_srvs::srv::Empty>::SharedPtr clear_octomap_client_;
  rclcpp::CallbackGroup::SharedPtr scene_query_group_;
  rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr scene_query_client_;
  // static objects that one of the scenes lacks (TF did not know their frame
  // yet, or move_group did not take them), placed by the timer until both hold them
  std::vector<PendingStaticObject> pending_static_objects_;
  rclcpp::TimerBase::SharedPtr static_objects_timer_;
  // The look at move_group's scene against the tool's changes and the notes
  // below (callers may drive those directly, off the node's executor).
  std::recursive_mutex move_group_send_mutex_;
  std::recursive_mutex scene_keeper_mutex_;
  // The boxes and static objects move_group took from the node, by id, as
  // they were sent; what move_group's scene lacks of them is sent again.
  std::map<std::string, moveit_msgs::msg::CollisionObject> move_group_objects_;
  // Every object id the node has sent move_group in this run: while the
  // node's scene does not hold one, move_group's is kept without it (an ADD
  // it applied after the node stopped waiting, a removal it refused). Ids
  // the node never sent are other clients' and are left alone.
  std::set<std::string> sent_object_ids_;
  // Ids of the node's objects whose last ADD move_group did not answer as
  // taken: move_group may hold (or still apply) that ADD's version, not the
  // node's. The looks send such an id again as the node holds it (`resend`)
  // and, once move_group took that, check what it holds under the id until
  // it is the node's version. `turn` changes with every note, so that a look
  // never settles what a box call noted since it read it.
  struct UnsettledObject
  {
    bool resend{true};
    std::uint64_t turn{0};
  };
  std::map<std::string, UnsettledObject> unsettled_objects_;
  std::uint64_t unsettled_turns_{0};
  // the look's thread and its own clients (spun only by it)
  std::thread scene_keeper_thread_;
  std::mutex scene_keeper_wait_mutex_;
  std::condition_variable scene_keeper_wake_;
  bool scene_keeper_stop_{false};
  rclcpp::CallbackGroup::SharedPtr scene_keeper_group_;
  rclcpp::Client<moveit_msgs::srv::GetPlanningScene>::SharedPtr scene_keeper_query_client_;
  rclcpp::Client<moveit_msgs::srv::ApplyPlanningScene>::SharedPtr scene_keeper_apply_client_;
  std::chrono::steady_clock::time_point next_scene_check_{};
  std::atomic<bool> scenes_agree_{false};
  // When the newest look that found agreement was sent (steady clock ticks);
  // stored before scenes_agree_ turns true.
  std::atomic<std::chrono::steady_clock::rep> agreeing_look_sent_{0};
  std::atomic<std::size_t> unanswered_looks_{0};
  std::shared_ptr<MoveGroupMonitor> monitor_;
  std::shared_ptr<MoveGroupUtillizer::Timer> timer_;
};

#endif  // ZEK__MOVE_GROUP_COLLISION_MANAGER_HPP_
