#include "grasp_signal.hpp"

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
  // The command counts as given even if the publish throws: a second attempt
  // could close the gripper twice.
  struct MarkFired
  {
    std::atomic<int> & state;
    ~MarkFired() {state.store(kFired);}
  } mark{state_};
  if (publish) {
    publish(reason);
  }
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

std::string GraspSignalOnce::reason() const
{
  return state_.load() == kFired ? reason_ : std::string();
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
