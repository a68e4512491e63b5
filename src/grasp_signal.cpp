#include "grasp_signal.hpp"

#include <cmath>
#include <utility>

namespace zek_master
{

bool GraspSignalOnce::fire(const std::string & reason, const std::function<void(const std::string &)> & publish)
{
  int expected = kOpen;
  if (!state_.compare_exchange_strong(expected, kFiring)) {
    return false;
  }
  reason_ = reason;
  // One attempt only, even if the publish throws: a second one could close
  // the gripper twice. But a throw means no message went out, so the signal
  // then counts as attempted, never as published.
  struct MarkAttempted
  {
    std::atomic<int> & state;
    bool published = false;
    ~MarkAttempted() {state.store(published ? kFired : kFailed);}
  } mark{state_};
  if (publish) {
    publish(reason);
  }
  mark.published = true;
  return true;
}

bool GraspSignalOnce::block()
{
  int expected = kOpen;
  if (state_.compare_exchange_strong(expected, kBlocked)) {
    return true;
  }
  return expected == kBlocked;
}

bool GraspSignalOnce::fired() const
{
  const int state = state_.load();
  return state == kFired || state == kFailed;
}

std::string GraspSignalOnce::reason() const
{
  return fired() ? reason_ : std::string();
}

void GoalAcceptanceClock::markAccepted()
{
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
    Clock::now().time_since_epoch()).count();
  int64_t expected = kNever;
  accepted_at_ns_.compare_exchange_strong(expected, now);
}

std::optional<GoalAcceptanceClock::Clock::time_point> GoalAcceptanceClock::acceptedAt() const
{
  const int64_t ns = accepted_at_ns_.load();
  if (ns == kNever) {
    return std::nullopt;
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::optional<GoalAcceptanceClock::Clock::time_point> GoalAcceptanceClock::deadlineAfter(double delay_sec) const
{
  auto at = acceptedAt();
  if (!at) {
    return std::nullopt;
  }
  if (delay_sec > 0.0) {
    constexpr double kCapSec = 365.0 * 24.0 * 3600.0;
    const double capped = delay_sec < kCapSec ? delay_sec : kCapSec;
    *at += std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(capped * 1e9)));
  }
  return at;
}

ArmStillness::ArmStillness(double tolerance, Clock::duration span, Clock::duration fresh_for)
: tolerance_(tolerance), span_(span), fresh_for_(fresh_for)
{
}

void ArmStillness::note(const std::vector<double> & positions, Clock::time_point received, uint64_t sequence)
{
  if (any_ && sequence == sequence_) {
    return;
  }
  bool moved = !any_ || positions.size() != since_positions_.size();
  for (size_t j = 0; !moved && j < positions.size(); ++j) {
    moved = !(std::abs(positions[j] - since_positions_[j]) <= tolerance_);
  }
  if (moved) {
    since_positions_ = positions;
    since_ = received;
  }
  any_ = true;
  sequence_ = sequence;
  latest_ = received;
}

bool ArmStillness::still(Clock::time_point now) const
{
  return any_ && latest_ - since_ >= span_ && now - latest_ <= fresh_for_;
}

void ArmStillness::reset()
{
  any_ = false;
  since_positions_.clear();
}

JoiningThread::JoiningThread(std::function<void()> body, std::function<void()> stop)
: stop_(std::move(stop)), thread_(std::move(body))
{
}

JoiningThread::~JoiningThread()
{
  stopAndJoin();
}

void JoiningThread::stopAndJoin()
{
  if (!thread_.joinable()) {
    return;
  }
  if (stop_) {
    auto stop = std::move(stop_);
    stop_ = nullptr;
    stop();
  }
  thread_.join();
}

}  // namespace zek_master
