/*
 * Stores a tree of coordinate frames as one time-ordered history per child and answers what the
 * transform between two frames was at some time. setTransform checks a message, turns names into
 * ids and files a sample in the child's cache; a lookup climbs parent by parent from the source,
 * then if needed from the target, until the chains share a frame, and combines the products. Time
 * zero stands for the oldest of the latest stamps along the path. One mutex guards frames, names
 * and caches; listeners and the lookup hook have their own locks and run after it is released.
 */
#include "tf2/buffer_core.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>

#include "tf2/impl/time_msg.h"

namespace tf2
{

namespace
{

// The result maps coordinates given in `source` into `target`, so target becomes the header's
// frame and source the child, the same layout as an edge passed to setTransform.
geometry_msgs::msg::TransformStamped toStampedMsg(
  const Transform & t, const TimePoint & stamp,
  const std::string & target, const std::string & source)
{
  geometry_msgs::msg::TransformStamped out;
  out.header.stamp = impl::stampToMsg(stamp);
  out.header.frame_id = target;
  out.child_frame_id = source;
  const Vector3 & o = t.getOrigin();
  out.transform.translation.x = o.x();
  out.transform.translation.y = o.y();
  out.transform.translation.z = o.z();
  Quaternion q = t.getRotation();
  out.transform.rotation.x = q.x();
  out.transform.rotation.y = q.y();
  out.transform.rotation.z = q.z();
  out.transform.rotation.w = q.w();
  return out;
}

// tf2 speaks through console_bridge-style lines on stderr; it has no ROS
// logger of its own.
void logError(const std::string & text)
{
  std::fprintf(stderr, "Error:   %s\n", text.c_str());
}

void logWarn(const std::string & text)
{
  std::fprintf(stderr, "Warning: %s\n", text.c_str());
}

// Drops one leading slash, so "/map" and "map" name the same frame, and "/" becomes the empty name
// that setTransform refuses. Lookups do not strip; they reject such names.
std::string stripSlash(const std::string & in)
{
  if (!in.empty() && in[0] == '/') {
    return in.substr(1);
  }
  return in;
}

// Stands for "no moving edge met yet". Being the largest time point it leaves std::min to the
// first real stamp; latestCommonTime turns it into zero before handing it out.
const TimePoint kNoTime = TimePoint::max();

}  // namespace

namespace detail
{

// Pose of a child frame in `parent` at `stamp`. The parent is kept per sample, not per cache, so a
// frame can change parents within its history. Id 0 means no parent.
struct Sample
{
  TimePoint stamp;
  Quaternion rotation;
  Vector3 translation;
  CompactFrameID parent = 0;
};

// NoData comes without an error text, Extrapolation with one. computeTransform relies on this to
// tell a missing connection from a missing time.
enum class DataResult { Ok, NoData, Extrapolation };

// History of one frame's transform to its parent, oldest sample first.
class FrameCache
{
public:
  // The kind is fixed for the cache's life; setTransform swaps in a new cache when an edge changes
  // kind. There is no lock in here: BufferCore calls in with its mutex_ held.
  explicit FrameCache(bool is_static)
  : is_static_(is_static) {}

  bool isStatic() const {return is_static_;}
  bool empty() const {return samples_.empty();}
  std::size_t size() const {return samples_.size();}
  const std::string & authority() const {return authority_;}
  void clear() {samples_.clear();}

  // Returns false with a reason when the sample is refused.
  bool insert(const Sample & s, const std::string & authority, Duration max_age, std::string & why)
  {
    if (is_static_) {
      // A static edge has one value for all time; a new one replaces it.
      samples_.clear();
      samples_.push_back(s);
      authority_ = authority;
      return true;
    }
    if (!samples_.empty()) {
      const TimePoint latest = samples_.back().stamp;
      // The limit is relative to the newest sample, not to the clock. With max_age 10 s and a
      // latest of 112, a sample at 101 is refused (111 < 112) while one at 102 is taken.
      if (s.stamp + max_age < latest) {
        why = "old";
        return false;
      }
    }
    // Finds the first sample not older than the new one: either its twin or the place to insert.
    // Late arrivals thus land in time order, which the binary searches and front/back reads depend
    // on.
    auto it = std::lower_bound(samples_.begin(), samples_.end(), s.stamp,
        [](const Sample & a, const TimePoint & t) {return a.stamp < t;});
    // Keeps stamps unique, so getData can divide by the distance between two neighbours without
    // meeting zero.
    if (it != samples_.end() && it->stamp == s.stamp) {
      why = "repeated";
      return false;
    }
    samples_.insert(it, s);
    authority_ = authority;
    prune(max_age);
    return true;
  }

  // The sample at `time` (zero: the latest), interpolated between the two
  // samples around it.
  DataResult getData(TimePoint time, Sample & out, std::string & error) const
  {
    if (samples_.empty()) {
      return DataResult::NoData;
    }
    if (is_static_) {
      out = samples_.front();
      out.stamp = time;
      return DataResult::Ok;
    }
    if (time == TimePointZero) {
      out = samples_.back();
      return DataResult::Ok;
    }
    if (samples_.size() == 1) {
      if (samples_.front().stamp == time) {
        out = samples_.front();
        return DataResult::Ok;
      }
      error = "Lookup would require extrapolation at time " + displayTimePoint(time) +
        ", but only time " + displayTimePoint(samples_.front().stamp) + " is in the buffer";
      return DataResult::Extrapolation;
    }
    const TimePoint oldest = samples_.front().stamp;
    const TimePoint latest = samples_.back().stamp;
    // Both ends are refused rather than extended. A time equal to either end passes and becomes an
    // exact match below.
    if (time > latest) {
      error = "Lookup would require extrapolation into the future.  Requested time " +
        displayTimePoint(time) + " but the latest data is at time " + displayTimePoint(latest);
      return DataResult::Extrapolation;
    }
    if (time < oldest) {
      error = "Lookup would require extrapolation into the past.  Requested time " +
        displayTimePoint(time) + " but the earliest data is at time " + displayTimePoint(oldest);
      return DataResult::Extrapolation;
    }
    // The range checks rule out end(), so this may be dereferenced. Without an exact match, time
    // lies after the oldest sample, so it is not begin() either and std::prev is valid.
    auto upper = std::lower_bound(samples_.begin(), samples_.end(), time,
        [](const Sample & a, const TimePoint & t) {return a.stamp < t;});
    if (upper->stamp == time) {
      out = *upper;
      return DataResult::Ok;
    }
    const Sample & one = *std::prev(upper);
    const Sample & two = *upper;
    if (one.parent != two.parent) {
      // The frame was re-parented in between; blending across parents is meaningless.
      out = one;
      // The older pose holds until the new parent's first sample; only the stamp moves to the
      // requested time.
      out.stamp = time;
      return DataResult::Ok;
    }
    // Share of the way from `one` to `two`: samples at 1 s and 3 s asked for 1.5 s give 0.5 / 2 =
    // 0.25.
    const double ratio = std::chrono::duration<double>(time - one.stamp).count() /
      std::chrono::duration<double>(two.stamp - one.stamp).count();
    out.stamp = time;
    out.parent = one.parent;
    out.translation = lerp(one.translation, two.translation, ratio);
    out.rotation = slerp(one.rotation, two.rotation, ratio).normalized();
    return DataResult::Ok;
  }

  // Zero stamp for static edges: they never limit the latest common time.
  std::pair<TimePoint, CompactFrameID> latestTimeAndParent() const
  {
    if (samples_.empty()) {
      return {TimePointZero, 0};
    }
    if (is_static_) {
      return {TimePointZero, samples_.back().parent};
    }
    return {samples_.back().stamp, samples_.back().parent};
  }

  TimePoint latestStamp() const {return samples_.empty() ? TimePointZero : samples_.back().stamp;}
  TimePoint oldestStamp() const {return samples_.empty() ? TimePointZero : samples_.front().stamp;}

private:
  // Drops samples more than max_age behind the newest: with 10 s and 100, 105, 112 held, 100 goes
  // (110 < 112) and 105 stays (115). Needs a non-empty cache, as back() is read first.
  void prune(Duration max_age)
  {
    const TimePoint latest = samples_.back().stamp;
    while (samples_.size() > 1 && samples_.front().stamp + max_age < latest) {
      samples_.pop_front();
    }
  }

  bool is_static_;
  std::deque<Sample> samples_;
  std::string authority_;
};

}  // namespace detail

using detail::DataResult;
using detail::FrameCache;
using detail::Sample;

namespace
{

// DeadEnd covers both a root and an edge without a usable sample; the error text filled by the
// climb callback tells them apart.
enum class Walk { Met, DeadEnd, Loop };

// Walks from `start` towards the root until `meet(f)` accepts a frame;
// `climb(cache, f)` moves f one edge up and returns false where the chain
// ends. A chain longer than MAX_GRAPH_DEPTH can only be a loop.
template<typename Meet, typename Climb>
Walk walkUp(
  const std::vector<std::unique_ptr<FrameCache>> & frames, CompactFrameID start,
  Meet && meet, Climb && climb)
{
  CompactFrameID f = start;
  for (std::uint32_t depth = 0;; ++depth) {
    // Checked before `meet`, so callbacks that record the frames they see cannot grow their lists
    // without bound in a loop.
    if (depth > BufferCore::MAX_GRAPH_DEPTH) {
      return Walk::Loop;
    }
    if (meet(f)) {
      return Walk::Met;
    }
    // A null cache marks a frame that has not yet been the child of a stored edge, so the chain
    // ends there. Slot 0 is null too.
    const auto & cache = frames[f];
    if (!cache || !climb(*cache, f)) {
      return Walk::DeadEnd;
    }
  }
}

// One edge up by its latest sample, keeping in `oldest` the oldest latest
// stamp met so far; static edges (zero stamp) never hold it back.
bool climbLatest(const FrameCache & cache, CompactFrameID & f, TimePoint & oldest)
{
  auto [stamp, parent] = cache.latestTimeAndParent();
  if (parent == 0) {
    return false;
  }
  if (stamp != TimePointZero) {
    oldest = std::min(oldest, stamp);
  }
  f = parent;
  return true;
}

// One edge up by its sample at `time`, accumulating parent <- start in `acc`.
bool climbAt(
  const FrameCache & cache, CompactFrameID & f, TimePoint time, Transform & acc,
  std::string & error)
{
  Sample sample;
  // On failure `f` and `acc` stay as they were, and `error` is filled unless the cache was empty.
  if (cache.getData(time, sample, error) != DataResult::Ok) {
    return false;
  }
  // The new edge multiplies from the left: (parent <- f) * (f <- start) gives parent <- start.
  // Transforms do not commute, so the order matters.
  acc = Transform(sample.rotation, sample.translation) * acc;
  f = sample.parent;
  return true;
}

}  // namespace

// Takes slot 0 in the three parallel vectors, so real frames get ids from 1 and 0 can mean unknown
// or no parent. The vectors share one index and must grow together.
BufferCore::BufferCore(tf2::Duration cache_time)
: cache_time_(cache_time)
{
  frames_.emplace_back(nullptr);
  frame_names_.push_back("NO_PARENT");
  frame_authority_.emplace_back();
}

// Defined here because frames_ owns FrameCache objects through unique_ptr, and deleting them needs
// the complete type, which this source file defines.
BufferCore::~BufferCore() = default;

// Empties the histories but keeps names and ids, so _frameExists still says yes. Lookups across a
// cleared edge fail as unconnected until new samples arrive.
void BufferCore::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto & f : frames_) {
    if (f) {
      f->clear();
    }
  }
}

// Returns 0 for an unknown name. Expects mutex_ to be held, as do the other member helpers that do
// not lock themselves.
CompactFrameID BufferCore::lookupFrameNumber(const std::string & frame_id) const
{
  auto it = frame_ids_.find(frame_id);
  return it == frame_ids_.end() ? 0 : it->second;
}

// The new id is the index its entries are about to get, so it is read before the vectors grow.
// Growing frames_ can move its elements and invalidate references taken earlier.
CompactFrameID BufferCore::lookupOrInsertFrameNumber(const std::string & frame_id)
{
  CompactFrameID id = lookupFrameNumber(frame_id);
  if (id == 0) {
    id = static_cast<CompactFrameID>(frames_.size());
    frames_.emplace_back(nullptr);
    frame_names_.push_back(frame_id);
    frame_authority_.emplace_back();
    frame_ids_[frame_id] = id;
  }
  return id;
}

namespace
{

// What is wrong with a frame id as a name (empty when nothing is); the same
// words whether the caller throws them or reports them.
std::string frameIdSyntaxError(
  const char * function, const char * arg, const std::string & frame_id)
{
  if (frame_id.empty()) {
    return std::string("Invalid argument passed to ") + function + " argument " + arg +
           " in tf2 frame_ids cannot be empty";
  }
  if (frame_id[0] == '/') {
    return std::string("Invalid argument \"") + frame_id + "\" passed to " + function +
           " argument " + arg + " in tf2 frame_ids cannot start with a '/' like: ";
  }
  return {};
}

}  // namespace

// Throwing form for lookups: a malformed name raises InvalidArgumentException, an unknown one
// LookupException, so a returned id is nonzero. checkFrameId tests the same things for
// canTransform without throwing.
CompactFrameID BufferCore::validateFrameId(
  const char * function, const char * arg, const std::string & frame_id) const
{
  const std::string syntax_error = frameIdSyntaxError(function, arg, frame_id);
  if (!syntax_error.empty()) {
    throw InvalidArgumentException(syntax_error);
  }
  CompactFrameID id = lookupFrameNumber(frame_id);
  if (id == 0) {
    throw LookupException(
      "\"" + frame_id + "\" passed to " + function + " argument " + arg + " does not exist. ");
  }
  return id;
}

// Leaves `id` unwritten for a malformed name and sets it to 0 for an unknown one. error_msg may be
// null and is untouched on success.
bool BufferCore::checkFrameId(
  const char * function, const char * arg, const std::string & frame_id,
  CompactFrameID & id, std::string * error_msg) const
{
  std::string error = frameIdSyntaxError(function, arg, frame_id);
  if (error.empty()) {
    id = lookupFrameNumber(frame_id);
    if (id == 0) {
      error = "Invalid frame ID \"" + frame_id + "\" passed to " + function + " argument " +
        arg + " - frame does not exist";
    }
  }
  if (error.empty()) {
    return true;
  }
  if (error_msg) {
    *error_msg = error;
  }
  return false;
}

// Returns false, after logging the reason, for a malformed message or a stamp the cache refuses;
// on true the sample is stored and listeners have been called. The edge is not checked against the
// rest of the tree, so one that closes a loop is accepted and reported by later lookups.
bool BufferCore::setTransform(
  const geometry_msgs::msg::TransformStamped & transform_in,
  const std::string & authority, bool is_static)
{
  const std::string parent = stripSlash(transform_in.header.frame_id);
  const std::string child = stripSlash(transform_in.child_frame_id);
  const auto & tr = transform_in.transform.translation;
  const auto & ro = transform_in.transform.rotation;

  // Compared after stripping, so "/map" under "map" counts as the same frame. Two empty names also
  // end here, before the separate checks.
  if (child == parent) {
    logError("TF_SELF_TRANSFORM: Ignoring transform from authority \"" + authority +
      "\" with frame_id and child_frame_id  \"" + child + "\" because they are the same");
    return false;
  }
  if (child.empty()) {
    logError("TF_NO_CHILD_FRAME_ID: Ignoring transform from authority \"" + authority +
      "\" because child_frame_id not set ");
    return false;
  }
  if (parent.empty()) {
    logError("TF_NO_FRAME_ID: Ignoring transform with child_frame_id \"" + child +
      "\"  from authority \"" + authority + "\" because frame_id not set");
    return false;
  }
  // Has to come before the length check: comparisons with NaN are false, so a NaN quaternion would
  // pass that one.
  if (std::isnan(tr.x) || std::isnan(tr.y) || std::isnan(tr.z) || std::isnan(ro.x) ||
    std::isnan(ro.y) || std::isnan(ro.z) || std::isnan(ro.w))
  {
    char buf[512];
    std::snprintf(buf, sizeof(buf),
      "TF_NAN_INPUT: Ignoring transform for child_frame_id \"%s\" from authority \"%s\" "
      "because of a nan value in the transform (%f %f %f) (%f %f %f %f)",
      child.c_str(), authority.c_str(), tr.x, tr.y, tr.z, ro.x, ro.y, ro.z, ro.w);
    logError(buf);
    return false;
  }
  Quaternion q(ro.x, ro.y, ro.z, ro.w);
  // The squared length may be off by 0.01. With x, y and z zero, w = 1.001 gives 1.002001 and is
  // accepted, w = 2 gives 4 and is refused. This also keeps a zero quaternion away from
  // normalize().
  if (std::fabs(q.length2() - 1.0) > 10e-3) {
    char buf[512];
    std::snprintf(buf, sizeof(buf),
      "TF_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"%s\" from "
      "authority \"%s\" because of an invalid quaternion in the transform (%f %f %f %f)",
      child.c_str(), authority.c_str(), ro.x, ro.y, ro.z, ro.w);
    logError(buf);
    return false;
  }
  q.normalize();

  Sample s;
  s.stamp = impl::stampFromMsg(transform_in.header.stamp);
  s.rotation = q;
  s.translation = Vector3(tr.x, tr.y, tr.z);

  std::string why;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const CompactFrameID child_id = lookupOrInsertFrameNumber(child);
    s.parent = lookupOrInsertFrameNumber(parent);
    // Taken after both ids are settled: registering the parent may grow frames_ and move its
    // elements, leaving an earlier reference dangling.
    auto & cache = frames_[child_id];
    // The latest declaration of an edge decides whether it is static.
    if (!cache || cache->isStatic() != is_static) {
      // The old history goes with the old cache. The new, empty cache accepts whatever sample
      // comes first, so history is not dropped for a sample that is then refused.
      cache = std::make_unique<FrameCache>(is_static);
    }
    if (!cache->insert(s, authority, cache_time_, why)) {
      std::ostringstream ss;
      if (why == "old") {
        ss << "TF_OLD_DATA ignoring data from the past for frame " << child << " at time " <<
          displayTimePoint(s.stamp) << " according to authority " << authority <<
          "\nPossible reasons are listed at http://wiki.ros.org/tf/Errors%20explained";
      } else {
        ss << "TF_REPEATED_DATA ignoring data with redundant timestamp for frame " << child <<
          " (parent " << parent << ") at time " << displayTimePoint(s.stamp) <<
          " according to authority " << authority;
      }
      logWarn(ss.str());
      return false;
    }
    frame_authority_[child_id] = authority;
  }
  // Outside the scope of mutex_, so a listener may look up transforms in this buffer; with the
  // lock held it would block on itself.
  notifyTransformsChanged();
  return true;
}

std::string BufferCore::connectivityError(CompactFrameID target, CompactFrameID source) const
{
  return "Could not find a connection between '" + frame_names_[target] + "' and '" +
         frame_names_[source] + "' because they are not part of the same tree." +
         "Tf has two or more unconnected trees.";
}

// Called in the middle of a lookup with mutex_ held, hence the listing that does not lock: a
// thread cannot take a std::mutex twice.
std::string BufferCore::loopError() const
{
  return "The tf tree is invalid because it contains a loop.\n" + allFramesAsStringNoLock();
}

// Finds the time for a zero-time lookup: the oldest of the latest stamps on the moving edges
// between the two frames. With tool's data ending at 3 s and base's at 5 s, world <- tool gives 3
// s. A path of static edges alone gives zero.
bool BufferCore::latestCommonTime(
  CompactFrameID target, CompactFrameID source, TimePoint & time,
  std::string & error_text, TF2Error & error) const
{
  if (source == target) {
    const auto & cache = frames_[source];
    // A frame against itself has no path, so its own newest stamp is reported, or zero for a root
    // or a static edge.
    time = (cache && !cache->isStatic()) ? cache->latestStamp() : TimePointZero;
    return true;
  }
  // Frames from the source upwards, each with the oldest "latest stamp" met so far.
  std::vector<std::pair<CompactFrameID, TimePoint>> up;
  TimePoint running = kNoTime;
  Walk walk = walkUp(frames_, source,
      [&](CompactFrameID f) {
        // Recorded before the climb, so a frame's entry leaves out its own edge to its parent.
        // When the chains meet at a frame, edges above it therefore do not count.
        up.emplace_back(f, running);
        if (f != target) {
          return false;
        }
        time = running == kNoTime ? TimePointZero : running;
        return true;
      },
      [&](const FrameCache & cache, CompactFrameID & f) {
        return climbLatest(cache, f, running);
      });
  // The source chain ended without passing the target, so the two can at best meet at a common
  // ancestor. A loop skips this walk, as it already decides the result.
  if (walk == Walk::DeadEnd) {
    TimePoint running_t = kNoTime;
    walk = walkUp(frames_, target,
        [&](CompactFrameID f) {
          auto hit = std::find_if(up.begin(), up.end(),
          [f](const std::pair<CompactFrameID, TimePoint> & e) {return e.first == f;});
          if (hit == up.end()) {
            return false;
          }
          TimePoint common = std::min(running_t, hit->second);
          time = common == kNoTime ? TimePointZero : common;
          return true;
        },
        [&](const FrameCache & cache, CompactFrameID & f) {
          return climbLatest(cache, f, running_t);
        });
  }
  if (walk == Walk::Met) {
    return true;
  }
  if (walk == Walk::Loop) {
    error = TF2Error::TF2_LOOKUP_ERROR;
    error_text = loopError();
    return false;
  }
  error = TF2Error::TF2_CONNECTIVITY_ERROR;
  error_text = connectivityError(target, source);
  return false;
}

// On true, `out` is target <- source at `stamp`. Callers hold mutex_ and pass validated ids. Time
// zero is replaced by the latest common time; that may be zero again when no moving edge lies on
// the path, and getData then reads moving edges above it at their latest sample.
bool BufferCore::computeTransform(
  CompactFrameID target, CompactFrameID source, TimePoint time,
  Transform & out, TimePoint & stamp, TF2Error & error, std::string & error_text) const
{
  if (time == TimePointZero) {
    if (!latestCommonTime(target, source, time, error_text, error)) {
      return false;
    }
  }
  stamp = time;
  if (source == target) {
    out.setIdentity();
    return true;
  }

  // Walk up from the source, accumulating parent <- source.
  std::vector<std::pair<CompactFrameID, Transform>> up;
  Transform acc = Transform::getIdentity();
  std::string source_error;
  Walk walk = walkUp(frames_, source,
      [&](CompactFrameID f) {
        // Keeps the product for each frame passed, so the target's walk can stop at a shared frame
        // and pick up the source's half from here.
        up.emplace_back(f, acc);
        if (f != target) {
          return false;
        }
        out = acc;
        return true;
      },
      [&](const FrameCache & cache, CompactFrameID & f) {
        return climbAt(cache, f, time, acc, source_error);
      });
  // Walk up from the target until it meets the source's chain.
  std::string target_error;
  // An error from the source's walk is not final yet: the missing data may lie above the meeting
  // point. With arm and camera fixed to a moving base, a time outside base's history ends the
  // first walk, yet the second still meets it at base.
  if (walk == Walk::DeadEnd) {
    Transform acc_t = Transform::getIdentity();
    walk = walkUp(frames_, target,
        [&](CompactFrameID f) {
          auto hit = std::find_if(up.begin(), up.end(),
          [f](const std::pair<CompactFrameID, Transform> & e) {return e.first == f;});
          if (hit == up.end()) {
            return false;
          }
          // acc_t is common <- target and the hit is common <- source, so the inverse turns the
          // product into (target <- common) * (common <- source).
          out = acc_t.inverse() * hit->second;
          return true;
        },
        [&](const FrameCache & cache, CompactFrameID & f) {
          return climbAt(cache, f, time, acc_t, target_error);
        });
  }
  if (walk == Walk::Met) {
    return true;
  }
  if (walk == Walk::Loop) {
    error = TF2Error::TF2_LOOKUP_ERROR;
    error_text = loopError();
    return false;
  }
  // An edge without data at that time is the better explanation than a
  // missing connection: with that data the frames may well be connected.
  if (!source_error.empty() || !target_error.empty()) {
    error = TF2Error::TF2_EXTRAPOLATION_ERROR;
    error_text = (source_error.empty() ? target_error : source_error) +
      ", when looking up transform from frame [" + frame_names_[source] + "] to frame [" +
      frame_names_[target] + "]";
    return false;
  }
  error = TF2Error::TF2_CONNECTIVITY_ERROR;
  error_text = connectivityError(target, source);
  return false;
}

namespace
{

// Maps the code from computeTransform onto an exception class. The default throws too, because
// returning from a [[noreturn]] function is undefined behaviour.
[[noreturn]] void throwError(TF2Error error, const std::string & text)
{
  switch (error) {
    case TF2Error::TF2_LOOKUP_ERROR:
      throw LookupException(text);
    case TF2Error::TF2_CONNECTIVITY_ERROR:
      throw ConnectivityException(text);
    case TF2Error::TF2_EXTRAPOLATION_ERROR:
      throw ExtrapolationException(text);
    case TF2Error::TF2_INVALID_ARGUMENT_ERROR:
      throw InvalidArgumentException(text);
    case TF2Error::TF2_TIMEOUT_ERROR:
      throw TimeoutException(text);
    default:
      throw TransformException(text);
  }
}

}  // namespace

namespace
{
// Lets lookups skip the mutex with one atomic load while no hook is set. The hook and its call
// counter are shared by the BufferCore objects of the process and guarded by g_lookup_hook_mutex.
std::atomic<bool> g_lookup_hook_set{false};
std::mutex g_lookup_hook_mutex;
std::condition_variable g_lookup_hook_idle;
BufferCore::LookupHook g_lookup_hook;
size_t g_lookup_hook_calls{0};  // hook calls under way
}  // namespace

// An empty hook switches the calls off. Must not be called from inside a hook: that running call
// is itself counted, so the wait would not end.
void BufferCore::_setLookupHook(LookupHook hook)
{
  // A lookup on another thread may be running the hook that goes: it is
  // waited for, so that what the old hook refers to may go once this returns.
  std::unique_lock<std::mutex> lock(g_lookup_hook_mutex);
  g_lookup_hook = std::move(hook);
  g_lookup_hook_set.store(static_cast<bool>(g_lookup_hook));
  g_lookup_hook_idle.wait(lock, [] {return g_lookup_hook_calls == 0;});
}

// Expects mutex_ to be free, so that the hook can use the buffer it is given. The hook runs
// without g_lookup_hook_mutex, so several threads may be in it at once.
void BufferCore::afterLookup(
  const std::string & target_frame, const std::string & source_frame, const tf2::TimePoint & time) const
{
  if (!g_lookup_hook_set.load()) {
    return;
  }
  LookupHook hook;
  {
    std::lock_guard<std::mutex> lock(g_lookup_hook_mutex);
    hook = g_lookup_hook;
    // The flag was read without the lock, so the hook may have been taken away since.
    if (!hook) {
      return;
    }
    // Counted under the lock that covers the copy: _setLookupHook either swaps first, and this
    // copy is the new hook, or finds the count raised and waits.
    ++g_lookup_hook_calls;
  }
  // Counting down in a destructor also covers a hook that throws; a missed countdown would leave
  // _setLookupHook waiting forever.
  struct Done
  {
    ~Done()
    {
      {
        std::lock_guard<std::mutex> lock(g_lookup_hook_mutex);
        --g_lookup_hook_calls;
      }
      g_lookup_hook_idle.notify_all();
    }
  } done;
  hook(*this, target_frame, source_frame, time);
}

// The hook runs after a success and after a TransformException alike. The lock lives inside the
// try block, so it is released before either call to afterLookup.
geometry_msgs::msg::TransformStamped BufferCore::lookupTransform(
  const std::string & target_frame, const std::string & source_frame,
  const tf2::TimePoint & time) const
{
  geometry_msgs::msg::TransformStamped out;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const CompactFrameID target = validateFrameId("lookupTransform", "target_frame", target_frame);
    const CompactFrameID source = validateFrameId("lookupTransform", "source_frame", source_frame);
    Transform t;
    TimePoint stamp;
    TF2Error error = TF2Error::TF2_NO_ERROR;
    std::string text;
    if (!computeTransform(target, source, time, t, stamp, error, text)) {
      throwError(error, text);
    }
    out = toStampedMsg(t, stamp, target_frame, source_frame);
  } catch (const TransformException &) {
    afterLookup(target_frame, source_frame, time);
    throw;
  }
  afterLookup(target_frame, source_frame, time);
  return out;
}

// Goes through `fixed_frame`, taken as not moving between the two times: source to fixed at
// source_time, then fixed to target at target_time. A tool pose from 1.5 s can so be expressed in
// the camera at 4.5 s. This form does not call the lookup hook.
geometry_msgs::msg::TransformStamped BufferCore::lookupTransform(
  const std::string & target_frame, const tf2::TimePoint & target_time,
  const std::string & source_frame, const tf2::TimePoint & source_time,
  const std::string & fixed_frame) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const CompactFrameID target = validateFrameId("lookupTransform", "target_frame", target_frame);
  const CompactFrameID source = validateFrameId("lookupTransform", "source_frame", source_frame);
  const CompactFrameID fixed = validateFrameId("lookupTransform", "fixed_frame", fixed_frame);
  Transform fixed_from_source, target_from_fixed;
  TimePoint source_stamp, target_stamp;
  TF2Error error = TF2Error::TF2_NO_ERROR;
  std::string text;
  if (!computeTransform(fixed, source, source_time, fixed_from_source, source_stamp, error, text)) {
    throwError(error, text);
  }
  if (!computeTransform(target, fixed, target_time, target_from_fixed, target_stamp, error, text)) {
    throwError(error, text);
  }
  return toStampedMsg(target_from_fixed * fixed_from_source, source_stamp, target_frame,
           source_frame);
}

// Runs the same computation as lookupTransform and drops the transform. The answer holds for the
// data under this lock; another thread may change the buffer before a lookup that follows.
bool BufferCore::canTransform(
  const std::string & target_frame, const std::string & source_frame,
  const tf2::TimePoint & time, std::string * error_msg) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  CompactFrameID target = 0, source = 0;
  if (!checkFrameId("canTransform", "target_frame", target_frame, target, error_msg) ||
    !checkFrameId("canTransform", "source_frame", source_frame, source, error_msg))
  {
    return false;
  }
  Transform t;
  TimePoint stamp;
  TF2Error error = TF2Error::TF2_NO_ERROR;
  std::string text;
  if (!computeTransform(target, source, time, t, stamp, error, text)) {
    if (error_msg) {
      *error_msg = text;
    }
    return false;
  }
  return true;
}

bool BufferCore::canTransform(
  const std::string & target_frame, const tf2::TimePoint & target_time,
  const std::string & source_frame, const tf2::TimePoint & source_time,
  const std::string & fixed_frame, std::string * error_msg) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  CompactFrameID target = 0, source = 0, fixed = 0;
  if (!checkFrameId("canTransform", "target_frame", target_frame, target, error_msg) ||
    !checkFrameId("canTransform", "source_frame", source_frame, source, error_msg) ||
    !checkFrameId("canTransform", "fixed_frame", fixed_frame, fixed, error_msg))
  {
    return false;
  }
  Transform t;
  TimePoint stamp;
  TF2Error error = TF2Error::TF2_NO_ERROR;
  std::string text;
  // The || stops at the first failing leg, so `text` explains that one. The second leg overwrites
  // t and stamp, which are not used.
  if (!computeTransform(fixed, source, source_time, t, stamp, error, text) ||
    !computeTransform(target, fixed, target_time, t, stamp, error, text))
  {
    if (error_msg) {
      *error_msg = text;
    }
    return false;
  }
  return true;
}

std::vector<std::string> BufferCore::getAllFrameNames() const
{
  std::vector<std::string> out;
  _getFrameStrings(out);
  return out;
}

// Takes mutex_ itself, so callers must not hold it. Frames known just as a parent, or emptied by
// clear(), are listed too; slot 0 is skipped.
void BufferCore::_getFrameStrings(std::vector<std::string> & ids) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  ids.clear();
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    ids.push_back(frame_names_[i]);
  }
}

bool BufferCore::_frameExists(const std::string & frame_id_str) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return lookupFrameNumber(frame_id_str) != 0;
}

// Time zero asks for the newest parent. Returns false for an unknown frame, a root or a time
// outside the history, and then leaves `parent` unchanged.
bool BufferCore::_getParent(
  const std::string & frame_id, TimePoint time, std::string & parent) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const CompactFrameID id = lookupFrameNumber(frame_id);
  if (id == 0 || !frames_[id]) {
    return false;
  }
  Sample s;
  std::string error;
  if (frames_[id]->getData(time, s, error) != DataResult::Ok || s.parent == 0) {
    return false;
  }
  parent = frame_names_[s.parent];
  return true;
}

// Lists the frames passed from source to fixed at source_time and on to target at target_time.
// Frames shared by both legs are not shortened away: tool to camera through world gives tool, arm,
// base, world, base, camera.
void BufferCore::_chainAsVector(
  const std::string & target_frame, TimePoint target_time,
  const std::string & source_frame, TimePoint source_time,
  const std::string & fixed_frame, std::vector<std::string> & output) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const CompactFrameID target = validateFrameId("chainAsVector", "target_frame", target_frame);
  const CompactFrameID source = validateFrameId("chainAsVector", "source_frame", source_frame);
  const CompactFrameID fixed = validateFrameId("chainAsVector", "fixed_frame", fixed_frame);
  output.clear();
  // Frames from `from` upwards at time `t`.
  auto chainUp = [this](CompactFrameID from, TimePoint t) {
      std::vector<CompactFrameID> chain;
      Sample s;
      std::string error;
      walkUp(frames_, from,
        [&](CompactFrameID f) {
          if (f == 0) {
            return true;
          }
          chain.push_back(f);
          return false;
        },
        [&](const FrameCache & cache, CompactFrameID & f) {
          // A missing sample just ends the chain; the two chains may already share a frame below
          // that point.
          if (cache.getData(t, s, error) != DataResult::Ok) {
            return false;
          }
          f = s.parent;
          return true;
        });
      return chain;
    };
  auto path = [&](CompactFrameID from, CompactFrameID to, TimePoint t) {
      std::vector<CompactFrameID> a = chainUp(from, t), b = chainUp(to, t);
      std::vector<std::string> names;
      // The first frame of `a` that is also in `b` is the nearest common one. From world to
      // camera, a is {world} and b is {camera, base, world}.
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto hit = std::find(b.begin(), b.end(), a[i]);
        names.push_back(frame_names_[a[i]]);
        if (hit != b.end()) {
          // A reverse iterator made from `hit` refers to the element before it, so the shared
          // frame is not added twice and b is read back down: base, then camera.
          for (auto it = std::make_reverse_iterator(hit); it != b.rend(); ++it) {
            names.push_back(frame_names_[*it]);
          }
          return names;
        }
      }
      throw ConnectivityException(connectivityError(to, from));
    };
  std::vector<std::string> first = path(source, fixed, source_time);
  std::vector<std::string> second = path(fixed, target, target_time);
  output = first;
  // Starts at 1 because the fixed frame ends the first leg and begins the second.
  for (std::size_t i = 1; i < second.size(); ++i) {
    output.push_back(second[i]);
  }
}

std::string BufferCore::allFramesAsStringNoLock() const
{
  std::string out;
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    const auto & cache = frames_[i];
    if (!cache || cache->empty()) {
      continue;
    }
    const CompactFrameID parent = cache->latestTimeAndParent().second;
    out += "Frame " + frame_names_[i] + " exists with parent " + frame_names_[parent] + ".\n";
  }
  return out;
}

std::string BufferCore::allFramesAsString() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return allFramesAsStringNoLock();
}

std::string BufferCore::allFramesAsYAML(TimePoint current_time) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream ss;
  bool any = false;
  char buf[128];
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    const auto & cache = frames_[i];
    if (!cache || cache->empty()) {
      continue;
    }
    any = true;
    const CompactFrameID parent = cache->latestTimeAndParent().second;
    const double latest = timeToSec(cache->latestStamp());
    const double oldest = timeToSec(cache->oldestStamp());
    double rate = 0.0;
    if (!cache->isStatic() && latest > oldest) {
      // n samples span n - 1 intervals: five samples from 1 s to 5 s give 4 / 4 = 1.000. Static
      // edges and single samples keep 0, which also avoids a division by zero.
      rate = static_cast<double>(cache->size() - 1) / (latest - oldest);
    }
    ss << frame_names_[i] << ": \n";
    ss << "  parent: '" << frame_names_[parent] << "'\n";
    ss << "  broadcaster: '" << frame_authority_[i] << "'\n";
    std::snprintf(buf, sizeof(buf), "  rate: %.3f\n", rate);
    ss << buf;
    std::snprintf(buf, sizeof(buf), "  most_recent_transform: %.6f\n", latest);
    ss << buf;
    std::snprintf(buf, sizeof(buf), "  oldest_transform: %.6f\n", oldest);
    ss << buf;
    if (current_time != TimePointZero) {
      std::snprintf(buf, sizeof(buf), "  transform_delay: %.6f\n",
        timeToSec(current_time) - latest);
      ss << buf;
    }
    std::snprintf(buf, sizeof(buf), "  buffer_length: %.3f\n", latest - oldest);
    ss << buf;
  }
  if (!any) {
    return "[]";
  }
  return ss.str();
}

std::string BufferCore::allFramesAsYAML() const {return allFramesAsYAML(TimePointZero);}

// Waits while a notification is under way. Handles come from a counter, so the handle of a removed
// listener is not given to the next one.
TransformsChangedCallbackHandle BufferCore::_addTransformsChangedListener(
  std::function<void(void)> callback)
{
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  const TransformsChangedCallbackHandle handle = next_listener_++;
  listeners_.emplace(handle, std::move(callback));
  return handle;
}

// An unknown or already removed handle changes nothing. Once this returns, the callback is not
// running and will not be called again.
void BufferCore::_removeTransformsChangedListener(TransformsChangedCallbackHandle handle)
{
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  listeners_.erase(handle);
}

// Runs on the thread that called setTransform. A callback must not add or remove listeners, nor
// store a transform in the same buffer, since each would take this lock again on the same thread.
// A slow callback holds up other writers here.
void BufferCore::notifyTransformsChanged()
{
  // Listeners run under this lock so that removing one also waits for a call
  // in progress: its owner may be about to be destroyed.
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  for (auto & entry : listeners_) {
    entry.second();
  }
}

}  // namespace tf2
