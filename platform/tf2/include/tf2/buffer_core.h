#ifndef TF2__BUFFER_CORE_H_
#define TF2__BUFFER_CORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "tf2/LinearMath/Transform.h"
#include "tf2/buffer_core_interface.h"
#include "tf2/exceptions.h"
#include "tf2/time.h"
#include "tf2/visibility_control.h"

namespace tf2
{

using CompactFrameID = std::uint32_t;
using TransformableCallbackHandle = std::uint32_t;
using TransformableRequestHandle = std::uint64_t;
using TransformsChangedCallbackHandle = std::uint32_t;

enum TransformableResult
{
  TransformAvailable,
  TransformFailure,
};

// How long each edge keeps its history unless told otherwise.
constexpr tf2::Duration BUFFER_CORE_DEFAULT_CACHE_TIME = std::chrono::seconds(10);

namespace detail
{
class FrameCache;
}

// A time-indexed tree of coordinate frames. Each frame holds the history of
// its transform to its parent (the parent may change over time); static
// frames hold a single transform valid at every time. Lookups chain the edges
// between two frames at one time, interpolating each edge between the two
// samples around that time. All members are safe to call from any thread.
class TF2_PUBLIC BufferCore : public BufferCoreInterface
{
public:
  static const std::uint32_t MAX_GRAPH_DEPTH = 1000UL;

  explicit BufferCore(tf2::Duration cache_time = BUFFER_CORE_DEFAULT_CACHE_TIME);
  ~BufferCore() override;

  BufferCore(const BufferCore &) = delete;
  BufferCore & operator=(const BufferCore &) = delete;

  // Drops all stored transforms; frame names stay known.
  void clear() override;

  // Adds one sample of frame_id <- child_frame_id. Returns false (and logs
  // why) for a sample that is rejected: empty or equal frame ids, NaN
  // values, a quaternion far from unit length, a stamp older than the cache
  // keeps, or a repeated stamp.
  bool setTransform(
    const geometry_msgs::msg::TransformStamped & transform,
    const std::string & authority, bool is_static = false);

  // The transform that maps data in source_frame into target_frame at
  // `time`; time zero means the latest time at which every edge of the chain
  // has data. Throws LookupException, ConnectivityException,
  // ExtrapolationException or InvalidArgumentException.
  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & time) const override;

  // Source data at source_time carried through fixed_frame (assumed not to
  // move) into target_frame at target_time.
  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame) const override;

  bool canTransform(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & time, std::string * error_msg = nullptr) const override;

  bool canTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, std::string * error_msg = nullptr) const override;

  std::vector<std::string> getAllFrameNames() const override;

  std::string allFramesAsYAML(TimePoint current_time) const;
  std::string allFramesAsYAML() const;
  std::string allFramesAsString() const;

  // Waits with a timeout only make sense when another thread fills the
  // buffer; tf2_ros's listener sets this.
  void setUsingDedicatedThread(bool value) {using_dedicated_thread_ = value;}
  bool isUsingDedicatedThread() const {return using_dedicated_thread_;}

  tf2::Duration getCacheLength() {return cache_time_;}

  // Called (outside the buffer's lock) after every accepted sample; the
  // timed waits of tf2_ros are built on this.
  TransformsChangedCallbackHandle _addTransformsChangedListener(std::function<void(void)> callback);
  void _removeTransformsChangedListener(TransformsChangedCallbackHandle handle);

  // A seam for tests of this stand-in (tf2 itself has none): called after
  // every lookupTransform(target, source, time), whether it gave a transform
  // or is about to throw, outside the buffer's lock; process-wide, for every
  // buffer. A hook that waits until the buffer holds a sample it had
  // broadcast makes that sample arrive between a caller's lookup and its
  // next one, on purpose. An empty hook removes it. Setting a hook returns
  // once no lookup runs the one it replaces (what that one refers to may go).
  using LookupHook = std::function<void(
        const BufferCore & buffer, const std::string & target_frame,
        const std::string & source_frame, const tf2::TimePoint & time)>;
  static void _setLookupHook(LookupHook hook);

  bool _frameExists(const std::string & frame_id_str) const;
  bool _getParent(const std::string & frame_id, TimePoint time, std::string & parent) const;
  void _getFrameStrings(std::vector<std::string> & ids) const;
  // Frames from source up to (and including) the common ancestor, then down to target.
  void _chainAsVector(
    const std::string & target_frame, TimePoint target_time,
    const std::string & source_frame, TimePoint source_time,
    const std::string & fixed_frame, std::vector<std::string> & output) const;

private:
  CompactFrameID lookupFrameNumber(const std::string & frame_id) const;
  CompactFrameID lookupOrInsertFrameNumber(const std::string & frame_id);
  CompactFrameID validateFrameId(const char * function, const char * arg,
    const std::string & frame_id) const;
  // Error texts instead of exceptions, for canTransform.
  bool checkFrameId(const char * function, const char * arg,
    const std::string & frame_id, CompactFrameID & id, std::string * error_msg) const;

  // Chains the edges between the two frames at `time` (zero: latest common
  // time). Returns false with an error kind and text when it cannot.
  bool computeTransform(CompactFrameID target, CompactFrameID source, TimePoint time,
    tf2::Transform & out, TimePoint & stamp, TF2Error & error, std::string & error_text) const;
  bool latestCommonTime(CompactFrameID target, CompactFrameID source, TimePoint & time,
    std::string & error_text, TF2Error & error) const;
  std::string connectivityError(CompactFrameID target, CompactFrameID source) const;
  std::string loopError() const;
  std::string allFramesAsStringNoLock() const;
  void notifyTransformsChanged();
  void afterLookup(
    const std::string & target_frame, const std::string & source_frame,
    const tf2::TimePoint & time) const;

  tf2::Duration cache_time_;
  bool using_dedicated_thread_ = false;

  mutable std::mutex mutex_;
  // Index 0 is the "no frame" sentinel, so ids can be tested for truth.
  std::vector<std::unique_ptr<detail::FrameCache>> frames_;
  std::vector<std::string> frame_names_;
  std::unordered_map<std::string, CompactFrameID> frame_ids_;
  std::vector<std::string> frame_authority_;

  std::mutex listeners_mutex_;
  TransformsChangedCallbackHandle next_listener_ = 1;
  std::map<TransformsChangedCallbackHandle, std::function<void(void)>> listeners_;
};

}  // namespace tf2

#endif  // TF2__BUFFER_CORE_H_
