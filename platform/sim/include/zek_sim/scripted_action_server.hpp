// The goal plumbing both simulated arm controllers share: scripted faults
// (see ActionScript), a record of every goal received, following a goal's
// points in time on the shared arm, preemption by a newer goal on either
// controller, cancels and feedback.
//
// `Derived` (CRTP) supplies what differs between the actions:
//   static const Points& points(const Goal&)        the timed joint points
//   GoalCheck check(const Goal&, RecordT&)          validation, goal joint -> arm index,
//                                                   and any fields of its own in the record
//   void fillFeedback(Feedback&, const Goal&, const std::vector<double>& desired,
//                     size_t segment, double seconds)
//   static void setResult(Result& or RecordT&, int32_t code, const std::string& text)
//   static constexpr int32_t kCanceledCode, kInterruptedCode (preempted or shut down)
//   int positionControlAfter(const RecordT&, int after)  the first point after `after`
//                                                   that force control hands back to
//                                                   position control, -1 when none
//   int pointInLastForceRun(const RecordT&, double share)  the point `share` of the
//                                                   way through the last run of
//                                                   force-controlled points, -1 when none
// The static hooks are what the destructor needs, when Derived is gone.
// `RecordT` has at least `goal`, `accepted`, `outcome` and `ended_at`.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp_action/rclcpp_action.hpp>

#include "zek_sim/action_script.hpp"
#include "zek_sim/arm_state.hpp"
#include "zek_sim/detail/trajectory_sampling.hpp"

namespace zek_sim
{
template <typename Derived, typename ActionT, typename RecordT>
class ScriptedActionServer : public rclcpp::Node
{
public:
  using Action = ActionT;
  using GoalHandle = rclcpp_action::ServerGoalHandle<ActionT>;
  using Record = RecordT;

  void setScript(const ActionScript& script)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
    cancels_refused_ = 0;
  }

  /// Cancel requests received so far (accepted or refused).
  size_t cancelRequests() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancel_requests_;
  }

  /// Told of every cancel request as it arrives, before it is answered (on
  /// the server's thread; it must not block or throw).
  void setCancelObserver(std::function<void()> observer)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_observer_ = std::move(observer);
  }

  ActionScript script() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_;
  }

  /// Answers every goal request held by NEVER_ANSWER (rejecting it) and ends
  /// every goal held by hold_cancel or hold_end; call before stopping the
  /// executor.
  void releaseHeldGoals()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++release_epoch_;
    }
    cv_.notify_all();
  }

  std::vector<Record> received() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  /// The longest the controller went without a feedback about goal `record`
  /// (an index into received()) while it played it: from its acceptance to
  /// the first feedback, between two, and from the last to its end (so far,
  /// while it runs). Zero for a goal never played. A controller that
  /// publishes feedback all along still goes quiet while its timer does not
  /// run (an executor busy elsewhere, a loaded machine).
  std::chrono::nanoseconds longestFeedbackGap(size_t record) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = feedback_gaps_.find(record);
    return it == feedback_gaps_.end() ? std::chrono::nanoseconds(0) : it->second;
  }

  /// Waits until at least `n` goals were received and the last of them has
  /// ended (or `n` were received, when `ended` is false). False on timeout.
  bool waitForGoals(size_t n, std::chrono::nanoseconds timeout, bool ended = true) const
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return records_.size() >= n && (n == 0 || !ended || !records_[n - 1].outcome.empty());
    });
  }

protected:
  /// What the server makes of an accepted goal. An empty `why` lets it run.
  struct GoalCheck
  {
    std::vector<int> joints;  ///< arm index of each of the goal's joints
    int32_t code = 0;
    std::string why;
  };

  ScriptedActionServer(std::shared_ptr<ArmState> arm, const std::string& node_name,
                       const std::string& node_namespace, const std::string& action_name,
                       const rclcpp::NodeOptions& options)
    : rclcpp::Node(node_name, node_namespace, options), arm_(std::move(arm))
  {
    // Reentrant: a goal request held by a slow or silent script must not stall
    // cancels, other goals or the motion timer.
    group_ = create_callback_group(rclcpp::CallbackGroupType::Reentrant);
    server_ = rclcpp_action::create_server<ActionT>(
        this, action_name,
        [this](const rclcpp_action::GoalUUID& uuid, std::shared_ptr<const Goal> goal) {
          return onGoal(uuid, std::move(goal));
        },
        [this](std::shared_ptr<GoalHandle> h) { return onCancel(h); },
        [this](std::shared_ptr<GoalHandle> h) { onAccepted(h); }, rcl_action_server_get_default_options(), group_);
    // 100 Hz keeps the followed path smooth and feedback well above what callers poll.
    timer_ = create_wall_timer(std::chrono::milliseconds(10), [this] { step(); }, group_);
  }

  ~ScriptedActionServer() override
  {
    std::vector<Active> active;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutting_down_ = true;
      active.swap(active_);
    }
    cv_.notify_all();
    for (auto& a : active)
      finish(a, "aborted", Derived::kInterruptedCode, "controller shut down");
  }

  const std::shared_ptr<ArmState>& arm() const { return arm_; }

private:
  using Goal = typename ActionT::Goal;

  struct Active
  {
    std::shared_ptr<GoalHandle> handle;
    size_t record = 0;
    std::vector<int> joints;  // goal joint -> arm index
    std::vector<double> start_positions;
    std::chrono::steady_clock::time_point start;
    uint64_t token = 0;  // 0: never claimed the arm
    bool never_finish = false;
    std::chrono::steady_clock::time_point cancel_seen{};  // first step that saw the cancel (cancel_delay)
    bool cancel_held = false;                              // halted, end held (hold_cancel)
    uint64_t cancel_epoch = 0;                             // release epoch when the hold began
    bool end_held = false;                                 // at its end, waiting for release (hold_end)
    uint64_t end_epoch = 0;
    int stop_short_after = -1;  // the point after which contact stops the arm (stop_short), -1: never
    int contact_release = -1;  // the point by which the arm leaves a contact (stop_short), -1: never
    bool running_on = false;   // reported succeeded, the arm still follows (run_on_after_success)
    std::chrono::steady_clock::time_point last_word{};  // acceptance, then the last feedback
  };

  /// Notes the time since the goal's last word (longestFeedbackGap) and
  /// makes now its last word.
  void noteWord(Active& a, std::chrono::steady_clock::time_point now)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& gap = feedback_gaps_[a.record];
    gap = std::max<std::chrono::nanoseconds>(gap, now - a.last_word);
    a.last_word = now;
  }

  Derived& derived() { return static_cast<Derived&>(*this); }

  rclcpp_action::GoalResponse onGoal(const rclcpp_action::GoalUUID& uuid, std::shared_ptr<const Goal> goal)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const ActionScript script = script_;
    const uint64_t epoch = release_epoch_;
    Record record;
    record.goal = *goal;
    records_.push_back(std::move(record));
    const size_t index = records_.size() - 1;
    pending_[uuid] = index;
    cv_.notify_all();

    if (script.accept_delay.count() > 0)
      cv_.wait_for(lock, script.accept_delay, [&] { return shutting_down_; });
    if (script.outcome == ActionScript::Outcome::NEVER_ANSWER)
    {
      RCLCPP_INFO(get_logger(), "holding goal request %zu unanswered (scripted)", index);
      cv_.wait(lock, [&] { return shutting_down_ || release_epoch_ != epoch; });
    }
    if (shutting_down_ || script.outcome == ActionScript::Outcome::REJECT ||
        script.outcome == ActionScript::Outcome::NEVER_ANSWER)
    {
      records_[index].outcome = "rejected";
      pending_.erase(uuid);
      cv_.notify_all();
      return rclcpp_action::GoalResponse::REJECT;
    }
    return rclcpp_action::GoalResponse::ACCEPT_AND_EXECUTE;
  }

  rclcpp_action::CancelResponse onCancel(const std::shared_ptr<GoalHandle>&)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancel_requests_;
    if (cancel_observer_)
      cancel_observer_();
    if (script_.ignore_cancel)
      return rclcpp_action::CancelResponse::REJECT;
    if (cancels_refused_ < script_.refuse_first_cancels)
    {
      ++cancels_refused_;
      return rclcpp_action::CancelResponse::REJECT;
    }
    return rclcpp_action::CancelResponse::ACCEPT;
  }

  void onAccepted(const std::shared_ptr<GoalHandle>& handle)
  {
    const auto goal = handle->get_goal();
    Active active;
    active.handle = handle;
    active.start = std::chrono::steady_clock::now();
    active.last_word = active.start;
    Record record;
    record.goal = *goal;
    record.accepted = true;
    // Validation happens after acceptance so that the caller gets a code and a
    // reason, which a rejection cannot carry.
    GoalCheck check = derived().check(*goal, record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active.stop_short_after = script_.stop_short_in_last_force_run >= 0.0 ?
                                    derived().pointInLastForceRun(record, script_.stop_short_in_last_force_run) :
                                    script_.stop_short_after_point;
      active.contact_release = derived().positionControlAfter(record, active.stop_short_after);
    }

    ActionScript script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script = script_;
      // A goal accepted without passing onGoal (none should) still gets a record.
      const auto it = pending_.find(handle->get_goal_id());
      if (it == pending_.end())
      {
        records_.push_back(std::move(record));
        active.record = records_.size() - 1;
      }
      else
      {
        active.record = it->second;
        records_[active.record] = std::move(record);
        pending_.erase(it);
      }
    }
    if (!check.why.empty())
    {
      RCLCPP_WARN(get_logger(), "aborting goal: %s", check.why.c_str());
      finish(active, "aborted", check.code, check.why);
      return;
    }
    if (script.outcome == ActionScript::Outcome::ABORT)
    {
      finish(active, "aborted", script.result_code, script.result_text);
      return;
    }
    active.joints = std::move(check.joints);
    active.never_finish = script.outcome == ActionScript::Outcome::NEVER_FINISH;
    const auto positions = arm_->positions();
    for (int i : active.joints)
      active.start_positions.push_back(positions[i]);
    if (!active.never_finish)
      active.token = arm_->claimMotion();
    if (active.token && script.play_after_success.count() > 0)
    {
      // Reported done at once; the hardware plays the goal later, unreported.
      active.start += script.play_after_success;
      Active runner = active;
      finish(active, "succeeded", script.result_code, script.result_text, false);
      runner.running_on = true;
      std::lock_guard<std::mutex> lock(mutex_);
      active_.push_back(std::move(runner));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    active_.push_back(std::move(active));
  }

  /// `outcome`: "succeeded", "canceled", "aborted" or "preempted" (ends as aborted).
  void finish(Active& active, const std::string& outcome, int32_t code, const std::string& text,
              bool release_arm = true)
  {
    if (active.last_word != std::chrono::steady_clock::time_point())
      noteWord(active, std::chrono::steady_clock::now());
    if (active.token && release_arm)
      arm_->releaseMotion(active.token);
    auto result = std::make_shared<typename ActionT::Result>();
    Derived::setResult(*result, code, text);
    // The record comes first: a client that has the result may read it at once.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& record = records_[active.record];
      record.outcome = outcome;
      record.ended_at = std::chrono::steady_clock::now();
      Derived::setResult(record, code, text);
    }
    cv_.notify_all();
    try
    {
      if (outcome == "succeeded")
        active.handle->succeed(result);
      else if (outcome == "canceled")
        active.handle->canceled(result);
      else
        active.handle->abort(result);
    }
    catch (const std::exception& e)
    {
      RCLCPP_WARN(get_logger(), "could not end goal as %s: %s", outcome.c_str(), e.what());
    }
  }

  void step()
  {
    std::lock_guard<std::mutex> step_lock(step_mutex_);
    std::vector<Active> running;
    ActionScript script;
    uint64_t epoch = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running.swap(active_);
      script = script_;
      epoch = release_epoch_;
    }
    std::vector<Active> keep;
    const auto now_steady = std::chrono::steady_clock::now();
    for (auto& a : running)
    {
      const Goal& goal = *a.handle->get_goal();
      // Where the script's own tolerance puts the first joint, reached evenly over the trajectory.
      const auto offset = [&](std::vector<double>& desired, double t) {
        const auto& points = Derived::points(goal);
        if (script.end_offset_rad == 0.0 || desired.empty() || points.empty())
          return;
        const double total = detail::seconds(points.back().time_from_start);
        desired[0] += script.end_offset_rad * (total > 0.0 ? std::clamp(t / total, 0.0, 1.0) : 1.0);
      };
      const double rate = script.playback_rate > 0.0 ? script.playback_rate : 1.0;
      if (a.running_on)
      {
        // The goal has ended; only the arm goes on, unreported.
        bool done = false;
        size_t segment = 0;
        const double t = rate * std::chrono::duration<double>(now_steady - a.start).count();
        if (t < 0.0)
        {
          // Not played yet (play_after_success): the arm stays claimed.
          if (arm_->ownsMotion(a.token))
            keep.push_back(std::move(a));
          continue;
        }
        auto desired = detail::sample(Derived::points(goal), a.start_positions, t, done, segment);
        offset(desired, t);
        auto positions = arm_->positions();
        for (size_t j = 0; j < a.joints.size(); ++j)
          positions[a.joints[j]] = desired[j];
        if (!arm_->driveIfOwner(a.token, positions))
          continue;  // another motion took the arm
        if (done)
        {
          arm_->releaseMotion(a.token);
          continue;
        }
        keep.push_back(std::move(a));
        continue;
      }
      if (a.handle->is_canceling() && (a.cancel_held || script.hold_cancel))
      {
        if (!a.cancel_held)
        {
          a.cancel_held = true;
          a.cancel_epoch = epoch;
        }
        if (epoch == a.cancel_epoch)
        {
          keep.push_back(std::move(a));  // the arm stays where it halted
          continue;
        }
        finish(a, "canceled", Derived::kCanceledCode, "goal canceled");
        continue;
      }
      if (a.handle->is_canceling())
      {
        if (script.cancel_delay.count() > 0 && a.cancel_seen == std::chrono::steady_clock::time_point())
          a.cancel_seen = now_steady;
        if (script.cancel_delay.count() <= 0 || now_steady - a.cancel_seen >= script.cancel_delay)
        {
          // The arm halts where it is.
          finish(a, "canceled", Derived::kCanceledCode, "goal canceled");
          continue;
        }
      }
      if (a.never_finish)
      {
        keep.push_back(std::move(a));
        continue;
      }
      bool done = false;
      size_t segment = 0;
      const double t = rate * std::chrono::duration<double>(now_steady - a.start).count();
      const auto& points = Derived::points(goal);
      auto desired = detail::sample(points, a.start_positions, t, done, segment);
      if (script.halt_at_fraction > 0.0 && !points.empty())
      {
        // A hardware stop: the arm stays where the trajectory had it then.
        const double halted = script.halt_at_fraction * detail::seconds(points.back().time_from_start);
        bool halted_done = false;
        size_t halted_segment = 0;
        if (t > halted)
          desired = detail::sample(points, a.start_positions, halted, halted_done, halted_segment);
      }
      offset(desired, t);
      const auto followed = desired;
      const bool in_contact = detail::stoppedShort(points, a.stop_short_after, script.stop_short_fraction, t, desired);
      if (in_contact)
      {
        // A compliant arm yields to the object.
        for (size_t j = 0; j < desired.size() && j < script.contact_yield.size(); ++j)
          desired[j] += script.contact_yield[j];
      }
      if (in_contact && a.contact_release > 0 && static_cast<size_t>(a.contact_release) < points.size())
      {
        // Force control ends: the arm leaves the contact and rejoins the trajectory.
        const double t0 = detail::seconds(points[static_cast<size_t>(a.contact_release) - 1].time_from_start);
        const double t1 = detail::seconds(points[static_cast<size_t>(a.contact_release)].time_from_start);
        if (t >= t0)
        {
          const double s = t1 > t0 ? std::clamp((t - t0) / (t1 - t0), 0.0, 1.0) : 1.0;
          for (size_t j = 0; j < desired.size() && j < followed.size(); ++j)
            desired[j] += s * (followed[j] - desired[j]);
        }
      }
      // Reported succeeded before the end of the trajectory's time.
      const bool settles_after = !done && script.succeed_early_by.count() > 0 && !points.empty() &&
                                 t >= detail::seconds(points.back().time_from_start) -
                                          rate * std::chrono::duration<double>(script.succeed_early_by).count();
      const bool early = settles_after ||
                         (!done && script.succeed_at_fraction > 0.0 && !points.empty() &&
                          t >= script.succeed_at_fraction * detail::seconds(points.back().time_from_start));
      if (early && !script.run_on_after_success && !settles_after)
      {
        finish(a, "succeeded", script.result_code, script.result_text);
        continue;  // the arm stays where it is
      }
      auto positions = arm_->positions();
      for (size_t j = 0; j < a.joints.size(); ++j)
        positions[a.joints[j]] = desired[j];
      if (!arm_->driveIfOwner(a.token, positions))
      {
        finish(a, "preempted", Derived::kInterruptedCode, "preempted by a newer goal");
        continue;
      }
      if (script.publish_feedback)
      {
        auto feedback = std::make_shared<typename ActionT::Feedback>();
        derived().fillFeedback(*feedback, goal, desired, segment, t);
        a.handle->publish_feedback(feedback);
        noteWord(a, std::chrono::steady_clock::now());
      }
      if (early)
      {
        Active runner = a;
        finish(a, "succeeded", script.result_code, script.result_text, false);
        runner.running_on = true;
        keep.push_back(std::move(runner));
        continue;
      }
      if (done && (a.end_held || script.hold_end))
      {
        if (!a.end_held)
        {
          a.end_held = true;
          a.end_epoch = epoch;
        }
        done = epoch != a.end_epoch;
      }
      if (done)
      {
        finish(a, "succeeded", script.result_code, script.result_text);
        continue;
      }
      keep.push_back(std::move(a));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Goals accepted while this step ran were appended to active_ meanwhile.
    for (auto& a : active_)
      keep.push_back(std::move(a));
    active_.swap(keep);
  }

  const std::shared_ptr<ArmState> arm_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  ActionScript script_;
  size_t cancel_requests_ = 0;
  std::function<void()> cancel_observer_;
  int cancels_refused_ = 0;
  uint64_t release_epoch_ = 0;
  bool shutting_down_ = false;
  std::vector<Record> records_;
  std::map<rclcpp_action::GoalUUID, size_t> pending_;  // goal request -> its record
  std::map<size_t, std::chrono::nanoseconds> feedback_gaps_;  // record -> longest gap so far (longestFeedbackGap)
  std::mutex step_mutex_;  // one step at a time: the timer group is reentrant
  std::vector<Active> active_;
  rclcpp::CallbackGroup::SharedPtr group_;
  typename rclcpp_action::Server<ActionT>::SharedPtr server_;
  rclcpp::TimerBase::SharedPtr timer_;
};
}  // namespace zek_sim
