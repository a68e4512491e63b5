// Collision manager: octomaps from obstacle point clouds and from the arm
// camera's depth images, their merge into the "octomap" world object of both
// scenes, and clear-collision-map. PCL and octomap stay in this source.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <iomanip>
#include <iterator>
#include <limits>
#include <sstream>

#include <octomap/OcTree.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "geometric_shapes/shapes.h"
#include "moveit/planning_scene/planning_scene.h"
#include "moveit/planning_scene_interface/planning_scene_interface.h"
#include "moveit/planning_scene_monitor/planning_scene_monitor.h"
#include "moveit/robot_state/robot_state.h"
#include "moveit_msgs/msg/planning_scene.hpp"
#include "pcl_conversions/pcl_conversions.h"
#include "tf2/exceptions.h"
#include "tf2_ros/buffer.h"
#include "zek/move_group_collision_manager.hpp"

#include "move_group_collision_manager_detail.hpp"
#include "move_group_scene_query.hpp"
#include "octree_hits.hpp"
#include "octree_message.hpp"
#include "parameter_checks.hpp"

namespace
{
using zek::octree_hits::HitAccumulator;
using zek::octree_hits::finishTree;

constexpr double kPointCloudResolution = 0.01;
// A cloud in another frame waits for TF to reach its stamp. The stamp may
// lead this node's clock by scene_source.stamp_ahead_tolerance_sec, and TF's
// newest transform trails the node's clock by its publisher's period (a
// driver at 10 Hz or faster) and the transport: a cloud waits up to that
// lead plus kCloudTfLagSec, and one whose stamp leads TF's newest transform
// by more is ignored at once. A cloud in a frame TF does not know yet waits
// half as long again as a collision object waits for its frame (a stream
// keeps coming, and its frame's first transform may be late on a busy
// machine), and is reported well within 2 s. Held clouds are tried again
// every kHeldCloudRetryMs.
constexpr double kCloudTfLagSec = 0.5;
constexpr double kCloudFrameWaitSec = 1.5 * zek::collision_detail::kObjectFrameTfTimeoutSec;
constexpr int kHeldCloudRetryMs = 20;
// The clouds of one frame held at once, as a TF message filter's queue: at
// 50 Hz they span a lead of 0.16 s; a longer lead thins them out.
constexpr std::size_t kHeldCloudsPerFrame = 8;
// The warning about a frame whose clouds are ignored: at once for the first,
// then at most once per this interval, with the count of the frame's clouds
// dropped meanwhile (given up, or dropped unseen and not made up for by a
// newer cloud taken).
constexpr double kCloudWarnIntervalSec = 5.0;
constexpr int kCloudWarnIntervalMs = 5000;
// How long the octomap sender waits for move_group's answer (a busy
// move_group answers in seconds), and how long after a refused or lost
// octomap it sends it again (unless a newer one came meanwhile).
constexpr double kMoveGroupAnswerWaitSec = 5.0;
constexpr double kOctomapRetrySec = 0.5;
// An update move_group leaves unanswered past that wait may still be in its
// queue: a copy sent meanwhile would be applied before any newer map. So
// the sender goes on waiting for that answer, looking every
// kLateAnswerPollSec for a newer map, for move_group's service gone (a
// restart loses the queue: the map goes again) or for its own stop, and
// sends the map again after kLateAnswerGiveUpSec in all (a restart it did
// not see: a crashed move_group may stay in the graph until its
// middleware's lease runs out, and a quick respawn may never leave it).
constexpr double kLateAnswerPollSec = 0.05;
constexpr double kLateAnswerGiveUpSec = 30.0;

bool treeToMsg(const octomap::OcTree & tree, octomap_msgs::msg::Octomap & msg)
{
  // Not liboctomap's writeBinaryData(): it reports every map on stderr.
  return zek::octree_message::toBinaryMsg(tree, msg);
}

/// Why a non-empty cloud cannot be read as x/y/z points, or "" when it can.
/// PCL's conversion trusts the layout: it reads height x row_step bytes
/// whatever the data holds, and turns a cloud without x/y/z into points at
/// the origin (a false obstacle at the arm's base).
std::string pointCloudLayoutProblem(const sensor_msgs::msg::PointCloud2 & cloud)
{
  if (cloud.is_bigendian) {
    return "big-endian data";
  }
  for (const char * axis : {"x", "y", "z"}) {
    const auto it = std::find_if(
      cloud.fields.begin(), cloud.fields.end(), [axis](const auto & f) {return f.name == axis;});
    if (it == cloud.fields.end()) {
      return std::string("no field '") + axis + "'";
    }
    if (it->datatype != sensor_msgs::msg::PointField::FLOAT32 || it->count == 0) {
      return std::string("field '") + axis + "' is not one float32";
    }
    if (static_cast<std::uint64_t>(it->offset) + 4u > cloud.point_step) {
      return std::string("field '") + axis + "' lies beyond point_step";
    }
  }
  const std::uint64_t row = static_cast<std::uint64_t>(cloud.width) * cloud.point_step;
  if (cloud.row_step < row) {
    return "row_step smaller than width x point_step";
  }
  if (static_cast<std::uint64_t>(cloud.data.size()) < static_cast<std::uint64_t>(cloud.height) * cloud.row_step) {
    return "data shorter than height x row_step";
  }
  return "";
}

double secondsBetween(const rclcpp::Time & later, const rclcpp::Time & earlier)
{
  return static_cast<double>(later.nanoseconds() - earlier.nanoseconds()) * 1e-9;
}

long msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

/// One camera pose as a window sample (rotation normalised unless zero).
MoveGroupCollisionManager::TfWindowSample windowSample(const geometry_msgs::msg::TransformStamped & transform)
{
  MoveGroupCollisionManager::TfWindowSample sample;
  sample.tx = transform.transform.translation.x;
  sample.ty = transform.transform.translation.y;
  sample.tz = transform.transform.translation.z;
  const auto & q = transform.transform.rotation;
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  sample.qx = n > 0.0 ? q.x / n : q.x;
  sample.qy = n > 0.0 ? q.y / n : q.y;
  sample.qz = n > 0.0 ? q.z / n : q.z;
  sample.qw = n > 0.0 ? q.w / n : q.w;
  return sample;
}

/// Translation (m) and rotation angle (rad) between two camera poses.
std::pair<double, double> poseGap(
  const MoveGroupCollisionManager::TfWindowSample & a, const MoveGroupCollisionManager::TfWindowSample & b)
{
  const double dx = a.tx - b.tx;
  const double dy = a.ty - b.ty;
  const double dz = a.tz - b.tz;
  const Eigen::Quaterniond d =
    Eigen::Quaterniond(a.qw, a.qx, a.qy, a.qz).inverse() * Eigen::Quaterniond(b.qw, b.qx, b.qy, b.qz);
  return {std::sqrt(dx * dx + dy * dy + dz * dz), 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()))};
}

/// Why a depth image cannot be read as 16-bit millimetres, or "".
std::string depthImageProblem(const sensor_msgs::msg::Image & image)
{
  if (image.encoding != "16UC1" && image.encoding != "mono16") {
    return "encoding '" + image.encoding + "' is not 16UC1";
  }
  const std::uint16_t probe = 1;
  std::uint8_t first_byte = 0;
  std::memcpy(&first_byte, &probe, 1);
  const bool host_big_endian = first_byte == 0;
  if (image.height > 0 && image.width > 0 && (image.is_bigendian != 0) != host_big_endian) {
    return "byte order differs from this machine's";
  }
  if (image.width == 0 || image.height == 0) {
    // no pixel to see anything with: not a view of empty space
    return "image has no pixels (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")";
  }
  const std::uint64_t row = static_cast<std::uint64_t>(image.width) * 2u;
  if (image.step < row) {
    return "step smaller than width x 2";
  }
  if (image.height > 0 &&
    static_cast<std::uint64_t>(image.data.size()) <
    static_cast<std::uint64_t>(image.height - 1) * image.step + row)
  {
    return "data shorter than height x step";
  }
  return "";
}
}  // namespace

// --------------------------------------------------------------------------- point cloud

rclcpp::Time MoveGroupCollisionManager::_arrivalTime(const rclcpp::MessageInfo * info) const
{
  const rclcpp::Time now = node_->now();
  // The middleware's receive time is system-clock nanoseconds (as rmw
  // implementations stamp it; 0 where one does not). What waited since then
  // (a busy group, a long callback before this one) is taken off the node's
  // clock, which may be another clock (simulated time).
  const std::int64_t received = info ? info->get_rmw_message_info().received_timestamp : 0;
  if (received <= 0) {
    return now;
  }
  const std::int64_t system_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t waited = std::max<std::int64_t>(0, system_now - received);
  return now - rclcpp::Duration(std::chrono::nanoseconds(std::min(waited, now.nanoseconds())));
}

void MoveGroupCollisionManager::_callbackPointCloud(std::shared_ptr<sensor_msgs::msg::PointCloud2> msg)
{
  _onPointCloud(std::move(msg), _arrivalTime(nullptr));
}

void MoveGroupCollisionManager::_onPointCloud(
  std::shared_ptr<const sensor_msgs::msg::PointCloud2> msg, const rclcpp::Time & arrival)
{
  std::vector<CloudArrival> arrivals;
  if (msg) {
    arrivals.push_back(CloudArrival{std::move(msg), arrival});
  }
  _serviceClouds(std::move(arrivals));
}

bool MoveGroupCollisionManager::_admitCloud(
  const sensor_msgs::msg::PointCloud2 & cloud, const rclcpp::Time & arrival)
{
  const std::uint64_t declared = static_cast<std::uint64_t>(cloud.width) * cloud.height;
  if (declared == 0) {
    RCLCPP_WARN(node_->get_logger(), "Received empty pointcloud!");
    return false;
  }
  const std::string problem = pointCloudLayoutProblem(cloud);
  if (!problem.empty()) {
    RCLCPP_WARN_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000, "[Collision Manager] Point cloud ignored: %s",
      problem.c_str());
    return false;
  }
  const std::string & frame = cloud.header.frame_id;
  if (!frame.empty() && frame != map_frame_) {
    // TF reaches a stamp ahead of this node's clock only later, and then
    // gives the sensor's pose at that later time, not where it stood when
    // it looked: a source whose clock runs ahead is refused. The lead is
    // judged from the cloud's arrival: a wait before this callback ran
    // must not let a future stamp pass.
    const double ahead = secondsBetween(rclcpp::Time(cloud.header.stamp, RCL_ROS_TIME), arrival);
    if (ahead > stamp_ahead_tolerance_sec_) {
      RCLCPP_WARN_THROTTLE(
        node_->get_logger(), *node_->get_clock(), 5000,
        "[Collision Manager] Point cloud ignored: stamped %.3f s ahead of this node's clock (more than "
        "scene_source.stamp_ahead_tolerance_sec = %.3f s); frame '%s' cannot be placed at a time TF has not "
        "reached. Is the source's clock in step?", ahead, stamp_ahead_tolerance_sec_, frame.c_str());
      return false;
    }
  }
  return true;
}

MoveGroupCollisionManager::CloudPlacement MoveGroupCollisionManager::_placeCloud(
  const sensor_msgs::msg::PointCloud2 & cloud, bool frame_was_unknown, Eigen::Isometry3d & to_map,
  std::string & reason) const
{
  to_map = Eigen::Isometry3d::Identity();
  const std::string & frame = cloud.header.frame_id;
  if (frame.empty() || frame == map_frame_) {
    return CloudPlacement::kPlaced;
  }
  if (!tf_buffer_) {
    reason = "no TF buffer";
    return CloudPlacement::kNever;
  }
  // TF's newest transform first, then the one at the stamp. TF only gains
  // samples meanwhile, so a sample arriving between the two lookups can only
  // let the second place the cloud; when it does not, the verdict is the
  // first lookup's, as if that sample had come after both.
  geometry_msgs::msg::TransformStamped latest;
  std::string unknown;
  try {
    latest = tf_buffer_->lookupTransform(map_frame_, frame, tf2::TimePointZero);
  } catch (const tf2::TransformException & e) {
    unknown = std::string("TF does not know it: ") + e.what();
  }
  if (_lookupFrameTransform(map_frame_, frame, cloud.header.stamp, 0.0, to_map, reason)) {
    return CloudPlacement::kPlaced;
  }
  if (!unknown.empty()) {
    reason = unknown;
    return CloudPlacement::kUnknownFrame;
  }
  const rclcpp::Time stamp(cloud.header.stamp, RCL_ROS_TIME);
  const rclcpp::Time newest(latest.header.stamp, RCL_ROS_TIME);
  if (newest.nanoseconds() == 0 || stamp.nanoseconds() == 0) {
    return CloudPlacement::kNever;
  }
  const double gap = secondsBetween(stamp, newest);
  if (frame_was_unknown && gap <= 0.0) {
    // The frame reached TF after the cloud, its history beginning after the
    // cloud's stamp: the cloud lands where TF puts the frame now, as a
    // collision object in a frame TF learns late does.
    return zek::collision_detail::isometryFromTransform(latest.transform, to_map, reason) ?
           CloudPlacement::kPlaced : CloudPlacement::kNever;
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << "stamp " << std::abs(gap) << " s "
       << (gap > 0.0 ? "ahead of" : "behind") << " the newest transform";
  reason = text.str();
  return gap > 0.0 && gap <= stamp_ahead_tolerance_sec_ + kCloudTfLagSec ? CloudPlacement::kLater :
         CloudPlacement::kNever;
}

void MoveGroupCollisionManager::_retryHeldClouds()
{
  _serviceClouds({});
}

void MoveGroupCollisionManager::_noteCloudFrame(const std::string & frame)
{
  const std::string & named = frame.empty() ? map_frame_ : frame;
  if (named == topic_frame_) {
    return;
  }
  if (named == topic_frame_before_) {
    // Each cloud replaces the node's cloud map: each source's obstacles
    // hold only until the other's next cloud.
    RCLCPP_WARN_THROTTLE(
      node_->get_logger(), *node_->get_clock(), kCloudWarnIntervalMs,
      "[Collision Manager] Point clouds of frames '%s' and '%s' take turns on '%s': the topic carries one source; "
      "each cloud replaces the node's cloud map, so what one source shows is gone with the other's next cloud",
      named.c_str(), topic_frame_.c_str(), obstacle_pointcloud_topic_.c_str());
  }
  topic_frame_before_ = std::move(topic_frame_);
  topic_frame_ = named;
}

void MoveGroupCollisionManager::_serviceClouds(std::vector<CloudArrival> arrivals)
{
  try {
    std::lock_guard<std::mutex> pass(cloud_pass_mutex_);
    std::vector<CloudArrival> admitted;
    std::uint64_t refused = 0;
    for (auto & a : arrivals) {
      if (!a.cloud) {
        continue;
      }
      _noteCloudFrame(a.cloud->header.frame_id);
      if (_admitCloud(*a.cloud, a.arrival)) {
        admitted.push_back(std::move(a));
      } else {
        ++refused;
      }
    }
    // What else reached the node meanwhile: a source whose clouds come
    // faster than the node takes them is served its newest, not a backlog.
    // Of each frame only the latest arrival is kept; the scratch cloud takes
    // the next one into the buffer of the one it overtook.
    std::uint64_t overtaken = 0;
    // the stamps of the clouds overtaken, by frame
    std::map<std::string, std::vector<std::int64_t>> overtaken_stamps;
    if (pointcloud_sub_) {
      std::map<std::string, std::pair<sensor_msgs::msg::PointCloud2, rclcpp::Time>> latest;
      rclcpp::MessageInfo info;
      while (pointcloud_sub_->take(cloud_scratch_, info)) {
        const rclcpp::Time arrival = _arrivalTime(&info);
        _noteCloudFrame(cloud_scratch_.header.frame_id);
        if (!_admitCloud(cloud_scratch_, arrival)) {
          ++refused;
          continue;
        }
        const auto [slot, fresh] = latest.try_emplace(cloud_scratch_.header.frame_id);
        if (!fresh) {
          ++overtaken;
          overtaken_stamps[slot->first].push_back(
            rclcpp::Time(slot->second.first.header.stamp, RCL_ROS_TIME).nanoseconds());
        }
        std::swap(slot->second.first, cloud_scratch_);
        slot->second.second = arrival;
      }
      for (auto & [frame, cloud] : latest) {
        admitted.push_back(
          CloudArrival{std::make_shared<const sensor_msgs::msg::PointCloud2>(std::move(cloud.first)), cloud.second});
      }
    }
    // A cloud of the frame dropped unseen: one taken later and stamped no
    // earlier stands for it, else it is counted with those given up.
    const auto note_dropped = [](CloudStream & stream, std::int64_t stamp, std::chrono::steady_clock::time_point at) {
        if (stream.dropped_stamps.empty()) {
          stream.first_dropped = at;
        }
        stream.dropped_stamps.push_back(stamp);
      };
    {
      std::lock_guard<std::mutex> lock(held_clouds_mutex_);
      cloud_counts_.ignored += refused;
      cloud_counts_.skipped += overtaken;
      const auto now = std::chrono::steady_clock::now();
      for (const auto & [frame, stamps] : overtaken_stamps) {
        CloudStream & stream = cloud_streams_[frame];
        for (const std::int64_t stamp : stamps) {
          note_dropped(stream, stamp, now);
        }
      }
    }
    struct Ignored
    {
      std::string frame;
      std::string reason;
      std::size_t count;
      double over_sec;
    };
    std::vector<Ignored> warnings;
    std::vector<std::pair<std::shared_ptr<const sensor_msgs::msg::PointCloud2>, Eigen::Isometry3d>> ready;
    bool holding = false;
    {
      std::lock_guard<std::mutex> lock(held_clouds_mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto & a : admitted) {
        CloudStream & stream = cloud_streams_[a.cloud->header.frame_id];
        const rclcpp::Time stamp(a.cloud->header.stamp, RCL_ROS_TIME);
        // after every cloud of the same or an older stamp: later arrivals count as newer
        auto at = stream.held.end();
        while (at != stream.held.begin() && rclcpp::Time(std::prev(at)->cloud->header.stamp, RCL_ROS_TIME) > stamp) {
          --at;
        }
        stream.held.insert(at, HeldCloud{std::move(a.cloud), now});
        if (stream.held.size() > kHeldCloudsPerFrame) {
          // The older clouds are those TF reaches first, the newest is the
          // freshest: the newest but one makes room.
          const auto out = stream.held.end() - 2;
          note_dropped(stream, rclcpp::Time(out->cloud->header.stamp, RCL_ROS_TIME).nanoseconds(), now);
          stream.held.erase(out);
          ++cloud_counts_.skipped;
        }
      }
      for (auto & [frame, stream] : cloud_streams_) {
        std::string last_reason;
        std::size_t ignored = 0;
        for (std::size_t i = stream.held.size(); i-- > 0;) {
          HeldCloud & held = stream.held[i];
          Eigen::Isometry3d to_map;
          std::string reason;
          const auto placement = _placeCloud(*held.cloud, held.frame_was_unknown, to_map, reason);
          if (!held.checked) {
            held.checked = true;
            held.frame_was_unknown = placement == CloudPlacement::kUnknownFrame;
          }
          if (placement == CloudPlacement::kPlaced) {
            // the newest that TF places; the older ones are stale beside it,
            // and so are those dropped before it
            const std::int64_t placed = rclcpp::Time(held.cloud->header.stamp, RCL_ROS_TIME).nanoseconds();
            stream.dropped_stamps.erase(
              std::remove_if(
                stream.dropped_stamps.begin(), stream.dropped_stamps.end(),
                [placed](std::int64_t stamp) {return stamp <= placed;}),
              stream.dropped_stamps.end());
            ready.emplace_back(held.cloud, to_map);
            cloud_counts_.skipped += i;
            stream.held.erase(stream.held.begin(), stream.held.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
          }
          const double waited = std::chrono::duration<double>(now - held.since).count();
          const double bound =
            held.frame_was_unknown ? kCloudFrameWaitSec : stamp_ahead_tolerance_sec_ + kCloudTfLagSec;
          const bool may_wait = placement == CloudPlacement::kLater ||
            (placement == CloudPlacement::kUnknownFrame && held.frame_was_unknown);
          if (may_wait && waited <= bound) {
            continue;
          }
          if (last_reason.empty()) {
            last_reason = reason;  // the newest one's
          }
          ++ignored;
          stream.held.erase(stream.held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        holding = holding || !stream.held.empty();
        // The clouds dropped unseen that no cloud held is newer than: none
        // taken will stand for them.
        std::size_t lost = 0;
        if (!stream.dropped_stamps.empty()) {
          const auto since = stream.first_dropped;
          const bool any_held = !stream.held.empty();
          const std::int64_t newest_held =
            any_held ? rclcpp::Time(stream.held.back().cloud->header.stamp, RCL_ROS_TIME).nanoseconds() : 0;
          const auto kept = std::remove_if(
            stream.dropped_stamps.begin(), stream.dropped_stamps.end(),
            [any_held, newest_held](std::int64_t stamp) {return !any_held || stamp > newest_held;});
          lost = static_cast<std::size_t>(std::distance(kept, stream.dropped_stamps.end()));
          stream.dropped_stamps.erase(kept, stream.dropped_stamps.end());
          if (lost > 0 && stream.ignored_unreported == 0) {
            stream.first_unreported = since;
          }
        }
        if (ignored == 0 && lost == 0) {
          continue;
        }
        cloud_counts_.ignored += ignored;
        if (stream.ignored_unreported == 0 && lost == 0) {
          stream.first_unreported = now;
        }
        stream.ignored_unreported += ignored + lost;
        if (ignored == 0) {
          // reported with the frame's next cloud given up
          continue;
        }
        // at once for the frame's first, then at most once per interval
        if (!stream.warned ||
          std::chrono::duration<double>(now - stream.last_warning).count() >= kCloudWarnIntervalSec)
        {
          warnings.push_back(
            Ignored{frame, last_reason, stream.ignored_unreported,
              std::chrono::duration<double>(now - stream.first_unreported).count()});
          stream.warned = true;
          stream.last_warning = now;
          stream.ignored_unreported = 0;
        }
      }
      if (holding && !held_clouds_timer_) {
        held_clouds_timer_ = node_->create_wall_timer(
          std::chrono::milliseconds(kHeldCloudRetryMs), std::bind(&MoveGroupCollisionManager::_retryHeldClouds, this),
          cloud_input_group_);
      }
    }
    for (const auto & w : warnings) {
      if (w.count <= 1) {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] Point cloud ignored: frame '%s' cannot be transformed into '%s' (%s)",
          w.frame.c_str(), map_frame_.c_str(), w.reason.c_str());
      } else {
        RCLCPP_WARN(
          node_->get_logger(),
          "[Collision Manager] Point cloud ignored: frame '%s' cannot be transformed into '%s' (%s); %zu clouds of "
          "the frame ignored in %.1f s",
          w.frame.c_str(), map_frame_.c_str(), w.reason.c_str(), w.count, w.over_sec);
      }
    }
    // in stamp order, so that the octree ends with the newest
    std::stable_sort(ready.begin(), ready.end(), [](const auto & a, const auto & b) {
        return rclcpp::Time(a.first->header.stamp, RCL_ROS_TIME) < rclcpp::Time(b.first->header.stamp, RCL_ROS_TIME);
      });
    for (const auto & [cloud, to_map] : ready) {
      _takeCloud(*cloud, to_map);
      std::lock_guard<std::mutex> lock(held_clouds_mutex_);
      ++cloud_counts_.taken;
    }
  } catch (const std::exception & e) {
    // An exception leaving a timer callback would end the node's executor.
    RCLCPP_ERROR_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000, "[Collision Manager] Point cloud update failed: %s", e.what());
  }
}

MoveGroupCollisionManager::CloudCounts MoveGroupCollisionManager::cloudCounts()
{
  std::lock_guard<std::mutex> lock(held_clouds_mutex_);
  return cloud_counts_;
}

void MoveGroupCollisionManager::_takeCloud(
  const sensor_msgs::msg::PointCloud2 & msg, const Eigen::Isometry3d & to_map)
{
  auto tree = std::make_shared<octomap::OcTree>(kPointCloudResolution);
  pcl::PointCloud<pcl::PointXYZ> cloud;
  pcl::fromROSMsg(msg, cloud);
  if (cloud.points.empty()) {
    RCLCPP_WARN(node_->get_logger(), "Received empty pointcloud!");
    return;
  }
  if (!to_map.matrix().isIdentity(0.0)) {
    const Eigen::Matrix3d r = to_map.linear();
    const Eigen::Vector3d t = to_map.translation();
    for (auto & p : cloud.points) {
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
        const Eigen::Vector3d q = r * Eigen::Vector3d(p.x, p.y, p.z) + t;
        p.x = static_cast<float>(q.x());
        p.y = static_cast<float>(q.y());
        p.z = static_cast<float>(q.z());
      }
    }
  }
  if (zek::octree_hits::insertOccupiedPoints(*tree, cloud.points) == 0) {
    // NaN points, or points beyond the octree's reach: no sight of
    // anything, which must not erase what was seen before.
    RCLCPP_WARN_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000,
      "[Collision Manager] Point cloud ignored: none of its %zu points is finite and within the octomap's range",
      cloud.points.size());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(manual_octree_mutex_);
    manual_octree_ = tree;
  }
  _mergeAndApplyOctrees();
  _publishOctomapForVisualization(tree);
  RCLCPP_DEBUG_THROTTLE(
    logger_, *node_->get_clock(), 2000, "Updated manual octomap (resolution: %.2fm) with %ld points",
    tree->getResolution(), static_cast<long>(cloud.points.size()));
}

void MoveGroupCollisionManager::_mergeAndApplyOctrees()
{
  // Clouds and camera images merge from groups of their own: one merge at a
  // time, each reading the octrees as the one before it left them, so the
  // last update holds the newest of both.
  std::lock_guard<std::mutex> apply_lock(octomap_apply_mutex_);
  std::shared_ptr<octomap::OcTree> manual;
  std::shared_ptr<octomap::OcTree> camera;
  Eigen::Isometry3d camera_in_map = Eigen::Isometry3d::Identity();
  {
    std::lock_guard<std::mutex> lock(manual_octree_mutex_);
    manual = manual_octree_;
  }
  {
    std::lock_guard<std::mutex> lock(camera_octree_mutex_);
    camera = camera_octree_;
    camera_in_map = camera_octree_in_map_;
  }
  if (!manual && !camera) {
    return;
  }
  auto merged = manual ? std::make_shared<octomap::OcTree>(*manual) :
    std::make_shared<octomap::OcTree>(kPointCloudResolution);
  if (camera) {
    // The camera tree's cells are cubes in its base frame, which stood at
    // `camera_in_map` in the map frame. A camera cell is coarser than the
    // merged tree's: every fine cell it overlaps is marked, so the obstacle
    // keeps its whole volume. A fine cell counts as overlapping when its
    // bounding box in the base frame meets the camera cell (exact for frames
    // that are only shifted, a little generous for turned ones).
    HitAccumulator hits(*merged);
    const double res = merged->getResolution();
    const double eps = res * 1e-3;
    const Eigen::Matrix3d r = camera_in_map.linear();
    const Eigen::Matrix3d r_inv = r.transpose();
    const Eigen::Isometry3d map_to_camera = camera_in_map.inverse();
    // half the extent, along each base axis, of a fine cell
    const Eigen::Vector3d fine_half = 0.5 * res * r.cwiseAbs().colwise().sum().transpose();
    for (auto it = camera->begin_leafs(), end = camera->end_leafs(); it != end; ++it) {
      if (!camera->isNodeOccupied(*it)) {
        continue;
      }
      const octomap::point3d c = it.getCoordinate();
      const Eigen::Vector3d centre_base(c.x(), c.y(), c.z());
      const double half = it.getSize() * 0.5;
      const Eigen::Vector3d reach = Eigen::Vector3d::Constant(half) + fine_half - Eigen::Vector3d::Constant(eps);
      const Eigen::Vector3d centre = camera_in_map * centre_base;
      // the camera cell's bounding box in the map frame
      const Eigen::Vector3d extent = half * r_inv.cwiseAbs().colwise().sum().transpose();
      octomap::OcTreeKey lo;
      octomap::OcTreeKey hi;
      if (!merged->coordToKeyChecked(
          centre.x() - extent.x() + eps, centre.y() - extent.y() + eps, centre.z() - extent.z() + eps, lo) ||
        !merged->coordToKeyChecked(
          centre.x() + extent.x() - eps, centre.y() + extent.y() - eps, centre.z() + extent.z() - eps, hi))
      {
        continue;
      }
      octomap::OcTreeKey k;
      for (unsigned x = lo[0]; x <= hi[0]; ++x) {
        for (unsigned y = lo[1]; y <= hi[1]; ++y) {
          for (unsigned z = lo[2]; z <= hi[2]; ++z) {
            k[0] = static_cast<octomap::key_type>(x);
            k[1] = static_cast<octomap::key_type>(y);
            k[2] = static_cast<octomap::key_type>(z);
            const octomap::point3d f = merged->keyToCoord(k);
            const Eigen::Vector3d d = (map_to_camera * Eigen::Vector3d(f.x(), f.y(), f.z()) - centre_base).cwiseAbs();
            if ((d.array() < reach.array()).all()) {
              hits.add(k);
            }
          }
        }
      }
    }
    // One hit per covered cell and camera update, however many camera
    // cells overlap it.
    hits.applyOnce();
  }
  finishTree(*merged);
  _updatePlanningSceneWithOctomap(merged, map_frame_);
}

void MoveGroupCollisionManager::_updatePlanningSceneWithOctomap(
  std::shared_ptr<octomap::OcTree> tree, const std::string & frame)
{
  moveit_msgs::msg::PlanningScene diff;
  {
    // Only the local edit holds the scene lock: planners and the monitor
    // read the scene meanwhile, and must not wait for move_group.
    std::unique_lock<std::shared_mutex> lock(*planning_scene_mutex_);
    const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
    if (!scene) {
      RCLCPP_ERROR(node_->get_logger(), "无法获取当前规划场景");
      return;
    }
    // The tree's coordinates are in `frame`; move_group places the map where
    // its scene puts that frame, and so does the local scene (the frame need
    // not be the planning frame: a model rooted below base_link).
    Eigen::Isometry3d origin = Eigen::Isometry3d::Identity();
    if (scene->knowsFrameTransform(frame)) {
      moveit::core::RobotState state(scene->getCurrentState());
      state.updateLinkTransforms();
      origin = scene->getFrameTransform(state, frame);
    }
    auto & world = *scene->getWorldNonConst();
    world.removeObject("octomap");
    world.addToObject(
      "octomap", origin,
      std::make_shared<const shapes::OcTree>(std::shared_ptr<const octomap::OcTree>(tree)),
      Eigen::Isometry3d::Identity());
    scene->getAllowedCollisionMatrix().getMessage(diff.allowed_collision_matrix);
  }

  // The tree is never changed once built: it is read without the lock.
  octomap_msgs::msg::Octomap map_msg;
  if (!treeToMsg(*tree, map_msg)) {
    RCLCPP_ERROR(node_->get_logger(), "Failed to convert octomap to ROS message");
    return;
  }
  diff.world.octomap.header.frame_id = frame;
  diff.world.octomap.octomap = std::move(map_msg);
  diff.is_diff = true;
  // A robot state that is not marked as a diff tells move_group that nothing
  // is attached: the end-effector tool would be dropped from its scene with
  // every octomap update.
  diff.robot_state.is_diff = true;
  _queueOctomapRequest(std::move(diff));
}

void MoveGroupCollisionManager::_queueOctomapRequest(std::optional<moveit_msgs::msg::PlanningScene> diff)
{
  {
    std::lock_guard<std::mutex> lock(octomap_send_mutex_);
    if (octomap_sender_stop_) {
      return;
    }
    // Only the newest matters: an octomap replaces the one before it, and a
    // clear undoes whatever was not sent yet.
    if (diff) {
      // The update's mark goes with the map in the same update, so that
      // move_group's scene tells which map it holds without sending it.
      ++octomap_mark_;
      moveit_msgs::msg::ObjectColor mark;
      mark.id = planning_scene::PlanningScene::OCTOMAP_NS;
      mark.color = zek::collision_detail::octomapMarkColor(octomap_mark_, octomap_mark_salt_);
      diff->object_colors.push_back(mark);
      octomap_newest_ = std::make_shared<const moveit_msgs::msg::PlanningScene>(std::move(*diff));
      octomap_request_ = octomap_newest_;
    } else {
      octomap_newest_.reset();
      octomap_request_.reset();
    }
    octomap_request_pending_ = true;
    if (!octomap_sender_.joinable()) {
      octomap_sender_ = std::thread(&MoveGroupCollisionManager::_octomapSenderLoop, this);
    }
  }
  octomap_send_cv_.notify_all();
}

bool MoveGroupCollisionManager::_resendOctomapIfIdle()
{
  {
    std::lock_guard<std::mutex> lock(octomap_send_mutex_);
    if (octomap_sender_stop_ || octomap_sending_ || octomap_request_pending_ || !octomap_newest_) {
      return false;
    }
    octomap_request_ = octomap_newest_;
    octomap_request_pending_ = true;
    if (!octomap_sender_.joinable()) {
      octomap_sender_ = std::thread(&MoveGroupCollisionManager::_octomapSenderLoop, this);
    }
  }
  octomap_send_cv_.notify_all();
  return true;
}

bool MoveGroupCollisionManager::_octomapMovedOnSince(std::uint32_t mark, bool had_map)
{
  std::lock_guard<std::mutex> lock(octomap_send_mutex_);
  if (octomap_last_try_failed_) {
    return false;
  }
  return octomap_mark_ != mark || (octomap_newest_ != nullptr) != had_map || octomap_sending_ ||
         octomap_request_pending_;
}

bool MoveGroupCollisionManager::_clearOctomapAgain(std::uint32_t mark)
{
  {
    std::lock_guard<std::mutex> lock(octomap_send_mutex_);
    if (octomap_sender_stop_ || octomap_sending_ || octomap_request_pending_ || octomap_newest_ ||
      octomap_mark_ != mark)
    {
      return false;
    }
    octomap_request_.reset();
    octomap_request_pending_ = true;
    if (!octomap_sender_.joinable()) {
      octomap_sender_ = std::thread(&MoveGroupCollisionManager::_octomapSenderLoop, this);
    }
  }
  octomap_send_cv_.notify_all();
  return true;
}

void MoveGroupCollisionManager::_octomapSenderLoop()
{
  for (;;) {
    std::shared_ptr<const moveit_msgs::msg::PlanningScene> request;
    {
      std::unique_lock<std::mutex> lock(octomap_send_mutex_);
      octomap_send_cv_.wait(lock, [this] {return octomap_sender_stop_ || octomap_request_pending_;});
      if (octomap_sender_stop_) {
        return;
      }
      request = std::move(octomap_request_);
      octomap_request_.reset();
      octomap_request_pending_ = false;
      octomap_sending_ = true;
    }
    bool landed = true;
    try {
      // Once ROS has shut down, move_group's answer can no longer be heard.
      if (!rclcpp::ok(node_->get_node_base_interface()->get_context())) {
        // nothing to send to
      } else if (!request) {
        // A clear: answered before the next octomap goes, so that move_group
        // takes the two in the order the local scene did.
        auto future = clear_octomap_client_->async_send_request(std::make_shared<std_srvs::srv::Empty::Request>());
        if (future.wait_for(std::chrono::duration<double>(kMoveGroupAnswerWaitSec)) != std::future_status::ready) {
          clear_octomap_client_->remove_pending_request(future.request_id);
        }
      } else {
        // Through a client of the sender's own, with a bound on the wait: a
        // silent move_group must not hold the map back for good.
        std::string why;
        landed = _sendOctomapUpdate(*request, why);
        if (!landed && rclcpp::ok(node_->get_node_base_interface()->get_context()) && !_octomapSenderStopping()) {
          // A call that ROS's shutdown or the node's own cut short is no
          // failure of move_group.
          // Throttled: a refused map goes again every kOctomapRetrySec.
          RCLCPP_ERROR_THROTTLE(
            node_->get_logger(), *node_->get_clock(), 5000, "通过planning_scene_interface更新octomap失败");
          RCLCPP_WARN_THROTTLE(
            node_->get_logger(), *node_->get_clock(), 5000,
            "[Collision Manager] move_group did not take the octomap (%s); sent again until it lands or a newer map "
            "replaces it", why.c_str());
        } else if (landed) {
          RCLCPP_DEBUG_THROTTLE(
            logger_, *node_->get_clock(), 2000, "Updated planning scene with real-time octomap (frame: %s)",
            request->world.octomap.header.frame_id.c_str());
        }
      }
    } catch (const std::exception & e) {
      landed = false;
      RCLCPP_ERROR_THROTTLE(
        node_->get_logger(), *node_->get_clock(), 5000, "[Collision Manager] Octomap update of move_group failed: %s",
        e.what());
    }
    std::unique_lock<std::mutex> lock(octomap_send_mutex_);
    octomap_last_try_failed_ = !landed && request;
    if (!landed && request) {
      // The same map goes again after a pause, unless a newer request (a map
      // or a clear) came meanwhile; it stays "on its way" until then.
      octomap_send_cv_.wait_for(
        lock, std::chrono::duration<double>(kOctomapRetrySec),
        [this] {return octomap_sender_stop_ || octomap_request_pending_;});
      if (!octomap_sender_stop_ && !octomap_request_pending_ && octomap_newest_ == request) {
        octomap_request_ = request;
        octomap_request_pending_ = true;
      }
    }
    octomap_sending_ = false;
  }
}

bool MoveGroupCollisionManager::_sendOctomapUpdate(const moveit_msgs::msg::PlanningScene & diff, std::string & why)
{
  zek::MoveGroupCall<moveit_msgs::srv::ApplyPlanningScene> call(node_, octomap_apply_client_, octomap_apply_group_);
  auto request = std::make_shared<moveit_msgs::srv::ApplyPlanningScene::Request>();
  request->scene = diff;
  const auto sent = std::chrono::steady_clock::now();
  if (!call.send(std::move(request), kMoveGroupAnswerWaitSec, why)) {
    return false;
  }
  const auto context = node_->get_node_base_interface()->get_context();
  bool late = false;
  for (;;) {
    if (const auto answer = call.wait(kLateAnswerPollSec)) {
      if (!answer->success) {
        why = std::string("refused by ") + call.serviceName();
      }
      return answer->success;
    }
    if (!rclcpp::ok(context)) {
      why = "ROS shut down";
      return false;
    }
    if (!octomap_apply_client_->service_is_ready()) {
      why = std::string(call.serviceName()) + " went away before it answered";
      return false;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    {
      std::lock_guard<std::mutex> lock(octomap_send_mutex_);
      if (octomap_sender_stop_) {
        why = "the node is shutting down";
        return false;
      }
      if (late && octomap_request_pending_) {
        why = call.noAnswerWithin(kMoveGroupAnswerWaitSec) + "; a newer request replaces it";
        return false;
      }
      if (!late && waited >= kMoveGroupAnswerWaitSec) {
        // Not taken as far as the node knows: the looks judge move_group's
        // map as behind, not as on its way.
        late = true;
        octomap_last_try_failed_ = true;
      }
    }
    if (waited >= kLateAnswerGiveUpSec) {
      why = call.noAnswerWithin(kLateAnswerGiveUpSec);
      return false;
    }
    if (late) {
      RCLCPP_WARN_THROTTLE(
        node_->get_logger(), *node_->get_clock(), 5000,
        "[Collision Manager] move_group has not answered the octomap within %.1f s; waiting for its answer, not "
        "sending the map again while %s is up",
        kMoveGroupAnswerWaitSec, call.serviceName());
    }
  }
}

bool MoveGroupCollisionManager::_octomapSenderStopping()
{
  std::lock_guard<std::mutex> lock(octomap_send_mutex_);
  return octomap_sender_stop_;
}

void MoveGroupCollisionManager::_stopOctomapSender()
{
  {
    std::lock_guard<std::mutex> lock(octomap_send_mutex_);
    octomap_sender_stop_ = true;
  }
  octomap_send_cv_.notify_all();
  if (octomap_sender_.joinable()) {
    octomap_sender_.join();
  }
}

void MoveGroupCollisionManager::_publishOctomapForVisualization(std::shared_ptr<octomap::OcTree> tree)
{
  octomap_msgs::msg::Octomap msg;
  msg.header.frame_id = map_frame_;
  msg.header.stamp = node_->now();
  if (tree && treeToMsg(*tree, msg)) {
    octomap_pub_->publish(msg);
  }
}

bool MoveGroupCollisionManager::clearCollisionMap(std::string & message)
{
  std::string local = "none";
  {
    std::unique_lock<std::shared_mutex> lock(*planning_scene_mutex_);
    const auto scene = planning_scene_monitor_ ? planning_scene_monitor_->getPlanningScene() : nullptr;
    if (scene) {
      if (scene->getWorldNonConst()->removeObject("octomap")) {
        local = "removed";
      }
    } else {
      RCLCPP_WARN(node_->get_logger(), "[Collision Manager] Local PlanningScene unavailable for clearing octomap");
    }
  }
  std::string remote;
  if (clear_octomap_client_ && clear_octomap_client_->service_is_ready()) {
    // Sent after any octomap move_group is still being given, never before it.
    _queueOctomapRequest(std::nullopt);
    remote = "requested /clear_octomap";
  } else {
    // An octomap not sent yet must not reach move_group after the clear.
    {
      std::lock_guard<std::mutex> lock(octomap_send_mutex_);
      octomap_request_.reset();
      octomap_newest_.reset();
      octomap_request_pending_ = false;
    }
    RCLCPP_WARN(
      node_->get_logger(), "[Collision Manager] move_group clear_octomap service not ready (%s)",
      (move_group_namespace_ + "/clear_octomap").c_str());
    remote = "service unavailable";
  }
  message = "collision map clear: local_scene=" + local + ", move_group=" + remote;
  return true;
}

void MoveGroupCollisionManager::_callbackClearCollisionMap(
  std::shared_ptr<std_srvs::srv::Trigger::Request>, std::shared_ptr<std_srvs::srv::Trigger::Response> response)
{
  std::string message;
  {
    // Not between a merge's local apply and its update to move_group.
    std::lock_guard<std::mutex> apply_lock(octomap_apply_mutex_);
    response->success = clearCollisionMap(message);
  }
  response->message = message;
  RCLCPP_INFO(node_->get_logger(), "[Collision Manager] Clear collision map: %s", message.c_str());
}

std::shared_ptr<const octomap::OcTree> MoveGroupCollisionManager::getPointCloudOctree()
{
  std::lock_guard<std::mutex> lock(manual_octree_mutex_);
  return manual_octree_;
}

std::shared_ptr<const octomap::OcTree> MoveGroupCollisionManager::getCameraOctree()
{
  std::lock_guard<std::mutex> lock(camera_octree_mutex_);
  return camera_octree_;
}

std::shared_ptr<const sensor_msgs::msg::Image> MoveGroupCollisionManager::getLatestDepthImage()
{
  std::lock_guard<std::mutex> lock(camera_octree_mutex_);
  return latest_depth_image_;
}

// --------------------------------------------------------------------------- camera depth octree

void MoveGroupCollisionManager::_initCameraOctreeUpdater()
{
  const std::string p = "camera_octree.";
  auto & c = camera_octree_config_;
  // Doubles are held to their start-up range (a value outside it throws).
  const auto real = [&](const std::string & name, double value) {
      return zek_master::checkedRealParameter(p + name, getOrDeclareParameter<double>(node_, p + name, value));
    };
  c.enable_continuous = getOrDeclareParameter<bool>(node_, p + "enable_continuous", c.enable_continuous);
  c.enable_service = getOrDeclareParameter<bool>(node_, p + "enable_service", c.enable_service);
  c.depth_topic = getOrDeclareParameter<std::string>(node_, p + "depth_topic", "/camera_06/depth/image_raw");
  c.camera_info_topic =
    getOrDeclareParameter<std::string>(node_, p + "camera_info_topic", "/camera_06/color/camera_info");
  c.updated_topic = getOrDeclareParameter<std::string>(node_, p + "updated_topic", "/zek/camera_octree_updated");
  c.update_service = getOrDeclareParameter<std::string>(node_, p + "update_service", "/zek/update_camera_octree");
  c.camera_frame = getOrDeclareParameter<std::string>(node_, p + "camera_frame", "arm_camera_tool_link");
  c.base_frame = getOrDeclareParameter<std::string>(node_, p + "base_frame", "base_link");
  c.update_hz = real("update_hz", c.update_hz);
  c.tf_stable_window_frames = static_cast<int32_t>(
    getOrDeclareParameter<int64_t>(node_, p + "tf_stable_window_frames", c.tf_stable_window_frames));
  c.tf_stable_translation_m = real("tf_stable_translation_m", c.tf_stable_translation_m);
  c.tf_stable_rotation_rad = real("tf_stable_rotation_rad", c.tf_stable_rotation_rad);
  c.tf_timeout_sec = real("tf_timeout_sec", c.tf_timeout_sec);
  c.depth_stale_sec = real("depth_stale_sec", c.depth_stale_sec);
  c.depth_min_m = real("depth_min_m", c.depth_min_m);
  c.depth_max_m = real("depth_max_m", c.depth_max_m);
  c.camera_info_timeout_sec = real("camera_info_timeout_sec", c.camera_info_timeout_sec);
  c.warn_interval_sec = real("warn_interval_sec", c.warn_interval_sec);
  c.octree_resolution_m = real("octree_resolution_m", c.octree_resolution_m);
  c.pixel_stride = static_cast<int32_t>(getOrDeclareParameter<int64_t>(node_, p + "pixel_stride", c.pixel_stride));

  camera_octree_updated_pub_ =
    node_->create_publisher<std_msgs::msg::Header>(c.updated_topic, rclcpp::QoS(rclcpp::KeepLast(1)).reliable());
  if (c.enable_service) {
    // In the camera's group: it waits for TF as an image does, never for move_group.
    update_camera_octree_service_ = node_->create_service<std_srvs::srv::Trigger>(
      c.update_service,
      std::bind(
        &MoveGroupCollisionManager::_callbackUpdateCameraOctree, this, std::placeholders::_1,
        std::placeholders::_2),
      rmw_qos_profile_services_default, camera_input_group_);
    RCLCPP_INFO(
      node_->get_logger(), "[Collision Manager] Camera octree service registered: %s", c.update_service.c_str());
  } else if (!c.enable_continuous) {
    RCLCPP_INFO(
      node_->get_logger(),
      "[Collision Manager] Camera octree fully disabled (both enable_continuous and enable_service are false)");
    return;
  }
  const auto sensor_qos = rclcpp::QoS(rclcpp::KeepLast(1)).best_effort();
  rclcpp::SubscriptionOptions options;
  options.callback_group = camera_input_group_;
  camera_info_sub_ = node_->create_subscription<sensor_msgs::msg::CameraInfo>(
    c.camera_info_topic, sensor_qos,
    std::bind(&MoveGroupCollisionManager::_callbackCameraInfo, this, std::placeholders::_1), options);
  depth_image_sub_ = node_->create_subscription<sensor_msgs::msg::Image>(
    c.depth_topic, sensor_qos,
    [this](std::shared_ptr<const sensor_msgs::msg::Image> msg, const rclcpp::MessageInfo & info) {
      _onDepthImage(std::move(msg), _arrivalTime(&info));
    },
    options);
  if (c.enable_continuous) {
    RCLCPP_INFO(
      node_->get_logger(), "[Collision Manager] Camera octree updater enabled: depth=%s  info=%s  hz=%.1f",
      c.depth_topic.c_str(), c.camera_info_topic.c_str(), c.update_hz);
  } else {
    RCLCPP_INFO(
      node_->get_logger(),
      "[Collision Manager] Camera octree continuous update disabled; subscribing for service use only (depth=%s  "
      "info=%s)",
      c.depth_topic.c_str(), c.camera_info_topic.c_str());
  }
}

void MoveGroupCollisionManager::_callbackCameraInfo(std::shared_ptr<sensor_msgs::msg::CameraInfo> msg)
{
  std::lock_guard<std::mutex> lock(camera_info_mutex_);
  latest_camera_info_ = std::move(msg);
}

void MoveGroupCollisionManager::_callbackDepthImage(std::shared_ptr<sensor_msgs::msg::Image> msg)
{
  _onDepthImage(std::move(msg), _arrivalTime(nullptr));
}

void MoveGroupCollisionManager::_onDepthImage(
  std::shared_ptr<const sensor_msgs::msg::Image> msg, const rclcpp::Time & arrival)
{
  try {
    const auto & c = camera_octree_config_;
    const rclcpp::Time now = node_->now();
    // Judged on arrival at the node, not when this callback runs: whatever
    // held the image up (a long callback before it), and an on-demand update
    // that comes after the stamp has passed, must not make it look in step.
    const double ahead = msg ? secondsBetween(rclcpp::Time(msg->header.stamp, RCL_ROS_TIME), arrival) : 0.0;
    {
      std::lock_guard<std::mutex> lock(camera_octree_mutex_);
      latest_depth_image_ = msg;
      latest_depth_image_ahead_sec_ = ahead;
    }
    if (!c.enable_continuous || !msg) {
      return;
    }
    if (c.update_hz > 0.0 && last_camera_update_time_.nanoseconds() > 0 &&
      secondsBetween(now, last_camera_update_time_) < 1.0 / c.update_hz)
    {
      return;
    }
    const double age = secondsBetween(now, rclcpp::Time(msg->header.stamp, RCL_ROS_TIME));
    if (age > c.depth_stale_sec) {
      if (secondsBetween(now, last_depth_stale_warn_time_) >= c.warn_interval_sec) {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] Depth frame stale (age=%.2fs > %.2fs), skipping", age,
          c.depth_stale_sec);
        last_depth_stale_warn_time_ = now;
      }
      return;
    }
    if (ahead > stamp_ahead_tolerance_sec_) {
      // TF would give the camera's pose at a time after the image was taken.
      if (secondsBetween(now, last_depth_ahead_warn_time_) >= c.warn_interval_sec) {
        RCLCPP_WARN(
          node_->get_logger(),
          "[Collision Manager] Depth frame stamped %.2fs ahead of this node's clock (more than %.2fs), skipping: "
          "is the camera's clock in step?", ahead, stamp_ahead_tolerance_sec_);
        last_depth_ahead_warn_time_ = now;
      }
      return;
    }
    std::shared_ptr<sensor_msgs::msg::CameraInfo> info;
    {
      std::lock_guard<std::mutex> lock(camera_info_mutex_);
      info = latest_camera_info_;
    }
    if (!info) {
      if (secondsBetween(now, last_camera_info_warn_time_) >= c.warn_interval_sec) {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] No camera_info yet on '%s', cannot update camera octree",
          c.camera_info_topic.c_str());
        last_camera_info_warn_time_ = now;
      }
      return;
    }
    geometry_msgs::msg::TransformStamped transform;
    try {
      transform = _lookupCameraPose();
    } catch (const tf2::TransformException & e) {
      if (secondsBetween(now, last_tf_warn_time_) >= c.warn_interval_sec) {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] TF %s→%s failed: %s", c.camera_frame.c_str(),
          c.base_frame.c_str(), e.what());
        last_tf_warn_time_ = now;
      }
      return;
    }
    tf_window_.push_back(windowSample(transform));
    while (static_cast<int64_t>(tf_window_.size()) > std::max<int64_t>(0, c.tf_stable_window_frames)) {
      tf_window_.pop_front();
    }
    if (!_isTfWindowStable()) {
      RCLCPP_DEBUG(node_->get_logger(), "[Collision Manager] TF window not stable, skipping camera octree update");
      return;
    }
    // The image shows the world as the camera saw it when it was taken:
    // the camera's pose then, wherever TF can give it.
    geometry_msgs::msg::TransformStamped camera_pose;
    std::string note;
    const CameraTime time = _cameraPoseAtImage(msg->header.stamp, transform, true, camera_pose, note);
    if (time == CameraTime::kRefused) {
      RCLCPP_DEBUG(node_->get_logger(), "[Collision Manager] Camera octree not updated: %s", note.c_str());
      return;
    }
    if (time == CameraTime::kLatestSteady) {
      RCLCPP_INFO_THROTTLE(
        node_->get_logger(), *node_->get_clock(), static_cast<int64_t>(std::max(0.0, c.warn_interval_sec) * 1000.0),
        "[Collision Manager] Camera octree placed with the latest camera pose: %s", note.c_str());
    }
    Eigen::Isometry3d base_in_map;
    std::string base_error;
    if (!_lookupCameraBaseInMap(
        time == CameraTime::kAtStamp ? msg->header.stamp : builtin_interfaces::msg::Time(), base_in_map, base_error))
    {
      if (secondsBetween(now, last_tf_warn_time_) >= c.warn_interval_sec) {
        RCLCPP_WARN(
          node_->get_logger(), "[Collision Manager] TF %s→%s failed: %s", c.base_frame.c_str(), map_frame_.c_str(),
          base_error.c_str());
        last_tf_warn_time_ = now;
      }
      return;
    }
    auto tree = _buildCameraOctreeFromDepth(*msg, *info, camera_pose);
    if (!tree) {
      RCLCPP_WARN(node_->get_logger(), "[Collision Manager] Failed to build camera octree (bad intrinsics?)");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(camera_octree_mutex_);
      camera_octree_ = tree;
      camera_octree_in_map_ = base_in_map;
    }
    last_camera_update_time_ = now;
    _mergeAndApplyOctrees();
    std_msgs::msg::Header header;
    header.stamp = msg->header.stamp;
    header.frame_id = c.base_frame;
    camera_octree_updated_pub_->publish(header);
    RCLCPP_DEBUG_THROTTLE(
      logger_, *node_->get_clock(), 2000, "[Collision Manager] Camera octree updated: %zu leaf nodes",
      tree->getNumLeafNodes());
  } catch (const std::exception & e) {
    RCLCPP_ERROR_THROTTLE(
      node_->get_logger(), *node_->get_clock(), 5000, "[Collision Manager] Camera octree update failed: %s",
      e.what());
  }
}

geometry_msgs::msg::TransformStamped MoveGroupCollisionManager::_lookupCameraPose()
{
  const auto & c = camera_octree_config_;
  if (!tf_buffer_) {
    // the manager's TF set-up failed: reported like any missing transform
    throw tf2::TransformException("TF buffer unavailable");
  }
  return tf_buffer_->lookupTransform(
    c.base_frame, c.camera_frame, tf2::TimePointZero, tf2::durationFromSec(std::max(0.0, c.tf_timeout_sec)));
}

bool MoveGroupCollisionManager::_lookupCameraBaseInMap(
  const builtin_interfaces::msg::Time & stamp, Eigen::Isometry3d & base_in_map, std::string & error) const
{
  const auto & c = camera_octree_config_;
  return _lookupFrameTransform(
    map_frame_, c.base_frame, stamp, std::max(0.0, c.tf_timeout_sec), base_in_map, error);
}

MoveGroupCollisionManager::CameraTime MoveGroupCollisionManager::_cameraPoseAtImage(
  const builtin_interfaces::msg::Time & stamp, const geometry_msgs::msg::TransformStamped & latest,
  std::optional<bool> window_steady, geometry_msgs::msg::TransformStamped & pose, std::string & note)
{
  const auto & c = camera_octree_config_;
  std::string stamp_error;
  if (tf_buffer_ && (stamp.sec != 0 || stamp.nanosec != 0)) {
    try {
      // A stamp a little ahead of TF's latest is waited for, as any lookup is.
      pose = tf_buffer_->lookupTransform(
        c.base_frame, c.camera_frame, tf2_ros::fromMsg(stamp), tf2::durationFromSec(std::max(0.0, c.tf_timeout_sec)));
      return CameraTime::kAtStamp;
    } catch (const tf2::TransformException & e) {
      stamp_error = e.what();
    }
  } else {
    stamp_error = "the image has no stamp";
  }
  // TF cannot say where the camera was (TF lagging behind, or a camera clock
  // ahead within the tolerance): the latest pose stands for it only while
  // the camera has been steady.
  std::string moved;
  const bool steady = window_steady ? *window_steady : _cameraSteadyInTfHistory(latest, moved);
  if (!steady) {
    note = "TF cannot place the image's time (" + stamp_error + ") and " +
      (moved.empty() ? std::string("the camera has not been steady") : moved);
    return CameraTime::kRefused;
  }
  pose = latest;
  note = "TF cannot place the image's time (" + stamp_error + "); the camera has been steady";
  return CameraTime::kLatestSteady;
}

bool MoveGroupCollisionManager::_cameraSteadyInTfHistory(
  const geometry_msgs::msg::TransformStamped & latest, std::string & moved) const
{
  const auto & c = camera_octree_config_;
  const int64_t frames = c.tf_stable_window_frames;
  if (frames <= 0) {
    return true;  // the steadiness test is switched off
  }
  // As many samples as the continuous mode's window, spread over the oldest
  // age an image may have: the camera must have stood still all along.
  const double span = std::max(0.0, c.depth_stale_sec);
  const rclcpp::Time newest(latest.header.stamp, RCL_ROS_TIME);
  std::deque<TfWindowSample> window;
  for (int64_t k = frames - 1; k >= 0; --k) {
    const double back = frames > 1 ? span * static_cast<double>(k) / static_cast<double>(frames - 1) : 0.0;
    if (k == 0) {
      window.push_back(windowSample(latest));
      continue;
    }
    const int64_t at_ns = newest.nanoseconds() - static_cast<int64_t>(back * 1e9);
    try {
      if (!tf_buffer_ || at_ns <= 0) {
        throw tf2::LookupException("no TF history");
      }
      window.push_back(
        windowSample(
          tf_buffer_->lookupTransform(
            c.base_frame, c.camera_frame, tf2_ros::fromRclcpp(rclcpp::Time(at_ns, RCL_ROS_TIME)))));
    } catch (const tf2::TransformException &) {
      std::ostringstream text;
      text << std::fixed << std::setprecision(2) << "TF holds no camera pose " << back
           << " s before its latest, so the camera's steadiness cannot be shown";
      moved = text.str();
      return false;
    }
  }
  if (_isWindowSteady(window)) {
    return true;
  }
  double translation = 0.0;
  double rotation = 0.0;
  for (const auto & sample : window) {
    const auto gap = poseGap(window.back(), sample);
    translation = std::max(translation, gap.first);
    rotation = std::max(rotation, gap.second);
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << "the camera moved by up to " << translation << " m and "
       << rotation << " rad within the last " << std::setprecision(2) << span << " s";
  moved = text.str();
  return false;
}

bool MoveGroupCollisionManager::_isTfWindowStable() const
{
  return _isWindowSteady(tf_window_);
}

bool MoveGroupCollisionManager::_isWindowSteady(const std::deque<TfWindowSample> & window) const
{
  const auto & c = camera_octree_config_;
  if (static_cast<int64_t>(window.size()) < c.tf_stable_window_frames) {
    return false;
  }
  if (window.empty()) {
    return true;
  }
  const TfWindowSample & ref = window.front();
  const Eigen::Quaterniond ref_q(ref.qw, ref.qx, ref.qy, ref.qz);
  for (const auto & s : window) {
    const double dx = s.tx - ref.tx;
    const double dy = s.ty - ref.ty;
    const double dz = s.tz - ref.tz;
    if (std::sqrt(dx * dx + dy * dy + dz * dz) > c.tf_stable_translation_m) {
      return false;
    }
    const Eigen::Quaterniond d = ref_q.inverse() * Eigen::Quaterniond(s.qw, s.qx, s.qy, s.qz);
    const double angle = 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()));
    if (angle > c.tf_stable_rotation_rad) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<octomap::OcTree> MoveGroupCollisionManager::_buildCameraOctreeFromDepth(
  const sensor_msgs::msg::Image & image, const sensor_msgs::msg::CameraInfo & info,
  const geometry_msgs::msg::TransformStamped & transform)
{
  const auto & c = camera_octree_config_;
  const double fx = info.k[0];
  const double fy = info.k[4];
  const double cx = info.k[2];
  const double cy = info.k[5];
  // Written as "not at least" so that NaN intrinsics count as unusable too.
  if (!(fx >= 1e-6) || !(fy >= 1e-6) || !std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(cx) ||
    !std::isfinite(cy))
  {
    return nullptr;
  }
  if (!depthImageProblem(image).empty() || !(c.octree_resolution_m > 0.0)) {
    return nullptr;
  }
  const auto & tq = transform.transform.rotation;
  Eigen::Quaterniond q(tq.w, tq.x, tq.y, tq.z);
  if (q.norm() > 0.0) {
    q.normalize();
  }
  const Eigen::Matrix3d R = q.toRotationMatrix();
  const Eigen::Vector3d t(
    transform.transform.translation.x, transform.transform.translation.y, transform.transform.translation.z);

  auto tree = std::make_shared<octomap::OcTree>(c.octree_resolution_m);
  const unsigned stride = static_cast<unsigned>(std::max<int32_t>(1, c.pixel_stride));
  unsigned sampled = 0;
  unsigned valid = 0;
  HitAccumulator hits(*tree);
  for (unsigned v = 0; v < image.height; v += stride) {
    const std::uint8_t * row = image.data.data() + static_cast<std::size_t>(v) * image.step;
    for (unsigned u = 0; u < image.width; u += stride) {
      ++sampled;
      std::uint16_t raw;
      std::memcpy(&raw, row + static_cast<std::size_t>(u) * 2u, sizeof(raw));
      if (raw == 0) {
        continue;
      }
      const double z = static_cast<double>(raw) * 0.001;
      if (z < c.depth_min_m || z > c.depth_max_m) {
        continue;
      }
      ++valid;
      const Eigen::Vector3d pc((static_cast<double>(u) - cx) * z / fx, (static_cast<double>(v) - cy) * z / fy, z);
      const Eigen::Vector3d p = R * pc + t;
      hits.addPoint(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
    }
  }
  hits.apply();
  finishTree(*tree);
  RCLCPP_DEBUG(
    node_->get_logger(),
    "[Camera Octree Build] img=%ux%u  encoding=%s  stride=%d  sampled=%u  valid=%u  leaves=%zu  resolution=%.3fm  "
    "depth=[%.2f,%.2f]m",
    image.width, image.height, image.encoding.c_str(), static_cast<int>(stride), sampled, valid,
    tree->getNumLeafNodes(), c.octree_resolution_m, c.depth_min_m, c.depth_max_m);
  return tree;
}

void MoveGroupCollisionManager::_callbackUpdateCameraOctree(
  std::shared_ptr<std_srvs::srv::Trigger::Request>, std::shared_ptr<std_srvs::srv::Trigger::Response> response)
{
  try {
    const auto & c = camera_octree_config_;
    std::shared_ptr<sensor_msgs::msg::CameraInfo> info;
    {
      std::lock_guard<std::mutex> lock(camera_info_mutex_);
      info = latest_camera_info_;
    }
    if (!info) {
      response->success = false;
      response->message = "no camera_info available";
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto t1 = std::chrono::steady_clock::now();
    geometry_msgs::msg::TransformStamped transform;
    try {
      transform = _lookupCameraPose();
    } catch (const tf2::TransformException & e) {
      response->success = false;
      response->message = std::string("TF lookup failed: ") + e.what();
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    std::shared_ptr<const sensor_msgs::msg::Image> image;
    double ahead = 0.0;
    {
      std::lock_guard<std::mutex> lock(camera_octree_mutex_);
      image = latest_depth_image_;
      ahead = latest_depth_image_ahead_sec_;
    }
    if (!image) {
      response->success = false;
      response->message = "no depth image received yet";
      return;
    }
    if (ahead > stamp_ahead_tolerance_sec_) {
      // TF would give the camera's pose at a time after the image was taken.
      std::ostringstream text;
      text << std::fixed << std::setprecision(6) << "depth image was stamped ahead of this node's clock (ahead="
           << ahead << "s > " << stamp_ahead_tolerance_sec_
           << "s): the camera's pose when it was taken is unknown; is the camera's clock in step?";
      response->success = false;
      response->message = text.str();
      RCLCPP_WARN(node_->get_logger(), "[Collision Manager] Camera octree not updated: %s", response->message.c_str());
      return;
    }
    const double age = secondsBetween(node_->now(), rclcpp::Time(image->header.stamp, RCL_ROS_TIME));
    if (age > c.depth_stale_sec) {
      std::ostringstream text;
      text << "depth image is stale (age=" << std::fixed << std::setprecision(6) << age << "s)";
      response->success = false;
      response->message = text.str();
      return;
    }
    const std::string problem = depthImageProblem(*image);
    if (!problem.empty()) {
      response->success = false;
      response->message = "depth image unusable: " + problem;
      return;
    }
    // The image shows the world as the camera saw it when it was taken.
    geometry_msgs::msg::TransformStamped camera_pose;
    std::string note;
    const CameraTime time = _cameraPoseAtImage(image->header.stamp, transform, std::nullopt, camera_pose, note);
    if (time == CameraTime::kRefused) {
      response->success = false;
      response->message = "camera octree not updated: " + note;
      RCLCPP_WARN(node_->get_logger(), "[Collision Manager] %s", response->message.c_str());
      return;
    }
    Eigen::Isometry3d base_in_map;
    std::string base_error;
    if (!_lookupCameraBaseInMap(
        time == CameraTime::kAtStamp ? image->header.stamp : builtin_interfaces::msg::Time(), base_in_map,
        base_error))
    {
      response->success = false;
      response->message = "TF lookup failed: " + base_error;
      return;
    }
    const auto t3 = std::chrono::steady_clock::now();
    auto tree = _buildCameraOctreeFromDepth(*image, *info, camera_pose);
    const auto t4 = std::chrono::steady_clock::now();
    if (!tree) {
      response->success = false;
      response->message = "failed to build camera octree (bad intrinsics?)";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(camera_octree_mutex_);
      camera_octree_ = tree;
      camera_octree_in_map_ = base_in_map;
    }
    const auto t5 = std::chrono::steady_clock::now();
    _mergeAndApplyOctrees();
    const auto t6 = std::chrono::steady_clock::now();
    std_msgs::msg::Header header;
    header.stamp = image->header.stamp;
    header.frame_id = c.base_frame;
    camera_octree_updated_pub_->publish(header);
    const std::size_t leaves = tree->getNumLeafNodes();
    const long total = msBetween(t0, t6);
    RCLCPP_INFO(
      node_->get_logger(),
      "[Camera Octree Timing] total=%ldms  tf=%ldms  depth_fetch=%ldms  build=%ldms  cache=%ldms  merge_apply=%ldms  "
      "leaves=%zu  frame_age=%.3fs  depth_img=%ux%u(%s)  resolution=%.3fm  stride=%d",
      total, msBetween(t1, t2), msBetween(t2, t3), msBetween(t3, t4), msBetween(t4, t5), msBetween(t5, t6), leaves,
      age, image->width, image->height, image->encoding.c_str(), c.octree_resolution_m,
      static_cast<int>(c.pixel_stride));
    response->success = true;
    response->message = "camera octree updated (forced, " + std::to_string(leaves) + " leaf nodes, " +
      std::to_string(total) + "ms)";
    if (time == CameraTime::kLatestSteady) {
      response->message += "; placed with the latest camera pose: " + note;
    }
  } catch (const std::exception & e) {
    response->success = false;
    response->message = std::string("camera octree update failed: ") + e.what();
    RCLCPP_ERROR(node_->get_logger(), "[Collision Manager] %s", response->message.c_str());
  }
}
