// Executor semantics: callback group exclusivity under a thread pool, cancel,
// exceptions, entities added and removed while spinning, timers, ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/int32.hpp"
#include "std_srvs/srv/set_bool.hpp"

using namespace std::chrono_literals;
using std_msgs::msg::Int32;

namespace
{

// Drives single- and multi-threaded executors with a real node and checks what the callbacks
// observed. The fixture gives each test a freshly initialized default context and a node. A
// typical test puts that node in a local executor, spins on a helper thread, waits with
// eventually() for values the callbacks change, then cancels and joins before reading final
// results. Overlap measures concurrency, returnsWithin10s() bounds a spin that might not end, and
// Flag feeds work in through the Waitable interface. Spinning threads must be joined before they
// leave scope, since destroying a joinable std::thread terminates the program.
class Executors : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    node_ = std::make_shared<rclcpp::Node>("executors", "/test");
  }

  void TearDown() override
  {
    // The node goes before the context it was made in is shut down.
    node_.reset();
    // ShutdownOfTheContextEndsSpin has already shut the context down by now, so the result is not
    // checked.
    rclcpp::shutdown();
  }

  /// Waits up to 10 s for `done`.
  static bool eventually(const std::function<bool()> & done)
  {
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. It runs on the calling thread while callbacks run elsewhere, so it may read only
    // atomics or data under a lock.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  rclcpp::Node::SharedPtr node_;
};

/// Counts how many callbacks run at once.
struct Overlap
{
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> calls{0};

  void enter()
  {
    // The pre-increment counts this callback too, so a callback running alone sees 1.
    int now = ++running;
    int seen = max_running.load();
    // Raises the maximum without losing a higher value from another thread. With now = 2 and seen
    // = 1, if another thread stores 3 first, the exchange fails and loads 3 into seen; 2 > 3 is
    // false and the loop ends.
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    // Long enough that a parallel executor thread surely overlaps.
    std::this_thread::sleep_for(20ms);
    --running;
    // Counted last, so a test that waits for N calls knows that N callbacks have already recorded
    // their overlap.
    ++calls;
  }
};

TEST_F(Executors, MutuallyExclusiveGroupRunsOneCallbackAtATimeReentrantRunsMany)
{
  auto exclusive = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto reentrant = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  Overlap in_exclusive, in_reentrant;
  rclcpp::SubscriptionOptions ex_opts, re_opts;
  ex_opts.callback_group = exclusive;
  re_opts.callback_group = reentrant;
  // Two subscriptions and a timer per group: exclusivity spans entities.
  auto ex1 = node_->create_subscription<Int32>(
    "ex1", rclcpp::QoS(rclcpp::KeepAll()), [&](const Int32 &) {in_exclusive.enter();}, ex_opts);
  auto ex2 = node_->create_subscription<Int32>(
    "ex2", rclcpp::QoS(rclcpp::KeepAll()), [&](const Int32 &) {in_exclusive.enter();}, ex_opts);
  auto ex_timer = node_->create_wall_timer(5ms, [&]() {in_exclusive.enter();}, exclusive);
  auto re1 = node_->create_subscription<Int32>(
    "re", rclcpp::QoS(rclcpp::KeepAll()), [&](const Int32 &) {in_reentrant.enter();}, re_opts);

  auto p1 = node_->create_publisher<Int32>("ex1", 10);
  auto p2 = node_->create_publisher<Int32>("ex2", 10);
  auto p3 = node_->create_publisher<Int32>("re", 10);
  // The messages queue up before anything spins, 12 per topic. A subscription depth of 10 would
  // not hold them, hence KeepAll, and the backlog gives the four threads work to run in parallel.
  for (int i = 0; i < 12; ++i) {
    p1->publish(Int32());
    p2->publish(Int32());
    p3->publish(Int32());
  }

  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
  EXPECT_EQ(exec.get_number_of_threads(), 4u);
  exec.add_node(node_);
  std::thread spinner([&]() {exec.spin();});
  // 24 is 12 messages on each of the two exclusive topics, though calls of the timer count towards
  // it as well.
  ASSERT_TRUE(eventually([&]() {return in_exclusive.calls >= 24 && in_reentrant.calls >= 12;}));
  exec.cancel();
  spinner.join();
  EXPECT_EQ(in_exclusive.max_running.load(), 1);
  // The exclusive group occupies one thread at a time, so the others are free to overlap on the 12
  // reentrant messages of 20 ms each.
  EXPECT_GE(in_reentrant.max_running.load(), 2);
}

TEST_F(Executors, DefaultThreadCountIsHardwareConcurrencyWithAFloorOfTwo)
{
  rclcpp::executors::MultiThreadedExecutor exec;
  // hardware_concurrency() may return 0 when the count is unknown; the floor then gives 2, while 8
  // cores give 8.
  EXPECT_EQ(exec.get_number_of_threads(), std::max(2u, std::thread::hardware_concurrency()));
}

TEST_F(Executors, CancelFromAnotherThreadEndsSpinAndSpinCanResume)
{
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 3);
  exec.add_node(node_);
  // The second round reuses the executor, so a cancel that stuck to it would end that spin before
  // its timer fired.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> started;
    // The timer keeps firing every millisecond, and a second set_value() on the promise would
    // throw, so the lambda carries its own flag.
    auto timer = node_->create_wall_timer(1ms, [&started, fired = false]() mutable {
          if (!fired) {
            fired = true;
            started.set_value();
          }
        });
    std::thread spinner([&]() {exec.spin();});
    // A callback that has run proves that spin() is under way, so the cancel below meets a running
    // spin and not a pending one.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    exec.cancel();
    spinner.join();
    EXPECT_FALSE(exec.is_spinning());
  }
}

/// Runs `spin` on a thread of its own, and `meanwhile` on this one right
/// after starting it; true if the spin returned within 10 s. One that runs on
/// is spinning by then, so a second cancel() ends it and the test fails
/// instead of hanging.
bool returnsWithin10s(
  rclcpp::Executor & exec, const std::function<void()> & spin,
  const std::function<void()> & meanwhile = nullptr)
{
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread spinner([&]() {
      // spin must not throw, because an exception leaving a thread's function terminates the
      // program.
      spin();
      done.set_value();
    });
  // An empty std::function tests false, so the default of nullptr means there is nothing to do
  // meanwhile.
  if (meanwhile) {
    meanwhile();
  }
  const bool in_time = returned.wait_for(10s) == std::future_status::ready;
  if (!in_time) {
    exec.cancel();
  }
  spinner.join();
  return in_time;
}

TEST_F(Executors, ACancelBeforeSpinStartsEndsThatSpinAndNoLaterOne)
{
  // The owner of a spinning thread may cancel before the thread got to
  // spin(): that spin must still end, or joining the thread never returns.
  struct Case
  {
    const char * name;
    // A factory rather than an instance, so that each case starts with an executor that has not
    // seen a cancel.
    std::function<std::shared_ptr<rclcpp::Executor>()> make;
  };
  const std::vector<Case> cases{
    {"single-threaded", []() {return std::make_shared<rclcpp::executors::SingleThreadedExecutor>();}},
    {"multi-threaded", []() {
        return std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 3);
      }},
  };
  for (const auto & c : cases) {
    auto exec = c.make();
    exec->add_node(node_);
    std::atomic<int> fired{0};
    auto timer = node_->create_wall_timer(1ms, [&]() {
          // Only the call that takes fired from 0 to 1 cancels. A cancel from a later call could
          // arrive after the spin had ended and stay pending.
          if (fired++ == 0) {
            exec->cancel();
          }
        });
    exec->cancel();
    EXPECT_TRUE(returnsWithin10s(*exec, [&]() {exec->spin();})) << c.name;
    EXPECT_EQ(fired.load(), 0) << c.name << ": the canceled spin ran a callback";
    // That cancel is used up: the next spin serves until a cancel of its own.
    EXPECT_TRUE(returnsWithin10s(*exec, [&]() {exec->spin();})) << c.name;
    EXPECT_GE(fired.load(), 1) << c.name;
    EXPECT_FALSE(exec->is_spinning()) << c.name;
    // Hands the node back before the next case adds it to another executor.
    exec->remove_node(node_);
  }

  // The usual shape: start a spinning thread, cancel and join at once.
  for (int round = 0; round < 50; ++round) {
    // Over 50 rounds the cancel may land before or after the thread reaches spin(); in both orders
    // that spin has to end.
    rclcpp::executors::SingleThreadedExecutor exec;
    ASSERT_TRUE(returnsWithin10s(exec, [&]() {exec.spin();}, [&]() {exec.cancel();})) << "round " << round;
  }
}

TEST_F(Executors, EverySpinCallReturnsOnACancelThatCameBeforeIt)
{
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::atomic<int> fired{0};
  auto timer = node_->create_wall_timer(1ms, [&]() {++fired;});
  struct Case
  {
    const char * name;
    std::function<void()> spin;
  };
  const std::vector<Case> cases{
    {"spin_some", [&]() {exec.spin_some();}},
    {"spin_all", [&]() {exec.spin_all(100ms);}},
    {"spin_once", [&]() {exec.spin_once(10s);}},
    {"spin_node_some", [&]() {
        // spin_node_some() adds the node to the executor itself for the length of the call, so the
        // node has to be out beforehand and put back afterwards.
        exec.remove_node(node_);
        exec.spin_node_some(node_);
        exec.add_node(node_);
      }},
  };
  for (const auto & c : cases) {
    std::this_thread::sleep_for(20ms);  // the timer is due
    const int before = fired.load();
    exec.cancel();
    // The first call uses up the pending cancel without running the due timer; the second call,
    // with no cancel left, has to run it.
    c.spin();
    EXPECT_EQ(fired.load(), before) << c.name << " ran work after a cancel";
    c.spin();
    EXPECT_GT(fired.load(), before) << c.name << " did not run the due timer once the cancel was used";
  }

  // The promise must outlive the checks below: destroying it unfulfilled would make the future
  // ready with a broken_promise error.
  std::promise<void> never;
  auto never_ready = never.get_future();
  exec.cancel();
  EXPECT_EQ(exec.spin_until_future_complete(never_ready, 10s), rclcpp::FutureReturnCode::INTERRUPTED);
  // The call before used up the cancel, so this one runs to its 20 ms limit.
  EXPECT_EQ(exec.spin_until_future_complete(never_ready, 20ms), rclcpp::FutureReturnCode::TIMEOUT);
  // A future that is complete already is reported as such; the cancel waits for a spin.
  std::promise<int> now;
  now.set_value(1);
  auto ready = now.get_future();
  exec.cancel();
  // Readiness of the future is looked at before the cancel, so this call succeeds and leaves the
  // cancel for the next one, which reports INTERRUPTED.
  EXPECT_EQ(exec.spin_until_future_complete(ready, 10s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(exec.spin_until_future_complete(never_ready, 10s), rclcpp::FutureReturnCode::INTERRUPTED);
}

TEST_F(Executors, ShutdownOfTheContextEndsSpin)
{
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spinner([&]() {exec.spin();});
  std::this_thread::sleep_for(20ms);
  rclcpp::shutdown();
  // The join is the real check, since it returns only if shutdown ended the spin.
  spinner.join();
  EXPECT_FALSE(rclcpp::ok());
}

TEST_F(Executors, ExceptionFromACallbackLeavesSpinOnEveryExecutor)
{
  auto pub = node_->create_publisher<Int32>("boom", 10);
  std::atomic<int> others{0};
  auto reentrant = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  // Shows that the pool is alive before the failure and idle after it. Its reentrant group is
  // separate from the node's default group, where the throwing subscription lives.
  auto busy = node_->create_wall_timer(1ms, [&]() {++others;}, reentrant);
  auto sub = node_->create_subscription<Int32>(
    "boom", 10, [](const Int32 & m) {
      throw std::runtime_error("callback failed " + std::to_string(m.data));
    });
  {
    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
    exec.add_node(node_);
    // Carries the outcome out of the thread. The exception has to be caught there, and a spin that
    // ends without one is reported as text that fails the comparison.
    std::promise<std::string> what;
    std::thread spinner([&]() {
        try {
          exec.spin();
          what.set_value("spin returned normally");
        } catch (const std::runtime_error & e) {
          what.set_value(e.what());
        }
      });
    ASSERT_TRUE(eventually([&]() {return others > 3;}));
    pub->publish(Int32());
    auto f = what.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "callback failed 0");
    spinner.join();
    // The pool stopped: nothing runs any more.
    int settled = others.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(others.load(), settled);
  }
  // The multi-threaded executor went out of scope with its block and released the node, so this
  // one can take it.
  rclcpp::executors::SingleThreadedExecutor single;
  single.add_node(node_);
  Int32 m;
  m.data = 2;
  pub->publish(m);
  EXPECT_THROW(
    {
      try {
        single.spin();
      } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "callback failed 2");
        // Rethrown so that EXPECT_THROW still sees the exception after its text was checked.
        throw;
      }
    }, std::runtime_error);
}

TEST_F(Executors, EntitiesCreatedWhileSpinningAreServedAndDestroyedOnesReleased)
{
  auto clients = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(node_);
  std::thread spinner([&]() {exec.spin();});

  // A group created after add_node, and entities created in it while spinning.
  auto late_group = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> got{0};
    rclcpp::SubscriptionOptions options;
    // Even rounds use the group created during the spin, odd rounds the one that existed before
    // add_node.
    options.callback_group = round % 2 ? clients : late_group;
    auto sub = node_->create_subscription<Int32>(
      "late", 10, [&got](const Int32 &) {++got;}, options);
    auto weak = std::weak_ptr<rclcpp::SubscriptionBase>(sub);
    auto pub = node_->create_publisher<Int32>("late", 10);
    pub->publish(Int32());
    ASSERT_TRUE(eventually([&]() {return got == 1;})) << "round " << round;
    // got reaches 1 inside the callback, so a worker may still be using the subscription at this
    // point. That is why its release is polled for and not expected at once.
    sub.reset();
    // The executor holds entities weakly: dropping the owner's pointer frees it.
    ASSERT_TRUE(eventually([&]() {return weak.expired();}));
    // Published with no subscription left. The default durability is volatile, so the message must
    // not turn up in the next round, where it would break the wait for exactly one.
    pub->publish(Int32());
  }
  std::atomic<int> ticks{0};
  auto timer = node_->create_wall_timer(2ms, [&]() {++ticks;}, late_group);
  ASSERT_TRUE(eventually([&]() {return ticks >= 3;}));
  timer->cancel();
  int after_cancel = ticks.load();
  std::this_thread::sleep_for(30ms);
  // One call may have been under way when the timer was canceled, so a single extra tick is
  // allowed.
  EXPECT_LE(ticks.load(), after_cancel + 1);
  exec.cancel();
  spinner.join();
}

TEST_F(Executors, ANodeOrGroupBelongsToOneExecutorAtATime)
{
  rclcpp::executors::SingleThreadedExecutor a, b;
  a.add_node(node_);
  EXPECT_THROW(b.add_node(node_), std::runtime_error);
  // The final false keeps the group from joining an executor along with its node, so it can be
  // given to b while a holds the node.
  auto group = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  b.add_callback_group(group, node_->get_node_base_interface());
  EXPECT_THROW(a.add_callback_group(group, node_->get_node_base_interface()), std::runtime_error);
  a.remove_node(node_);
  // b already holds one group of this node, which must not stop it from taking the node as a
  // whole.
  EXPECT_NO_THROW(b.add_node(node_));
  EXPECT_THROW(a.remove_node(node_), std::runtime_error);
  // The temporary executor of rclcpp::spin_some refuses a node that is in one.
  EXPECT_THROW(rclcpp::spin_some(node_), std::runtime_error);
  {
    rclcpp::executors::SingleThreadedExecutor c;
    // b has to let go first. c then leaves scope with the node still in it, which sets up the
    // check below.
    b.remove_node(node_);
    c.add_node(node_);
  }
  // A destroyed executor releases its nodes.
  EXPECT_NO_THROW(rclcpp::spin_some(node_));
}

TEST_F(Executors, TimersFireOnTheirPeriodAndNeverOverlapThemselves)
{
  auto reentrant = node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  Overlap overlap;
  // Each call lasts 20 ms, so the 1 ms timer falls due again long before it ends. Neither the
  // reentrant group nor the idle threads may let a second call start alongside.
  auto slow = node_->create_wall_timer(1ms, [&]() {overlap.enter();}, reentrant);
  std::vector<std::chrono::steady_clock::time_point> stamps;
  std::mutex stamps_mutex;
  // Read before the steady timer exists, so its first call cannot come less than 10 ms after this
  // moment.
  const auto start = std::chrono::steady_clock::now();
  auto steady = node_->create_wall_timer(
    10ms, [&]() {
      // The test thread reads stamps.size() while the callback appends, so both take the lock;
      // after the join no lock is needed.
      std::lock_guard<std::mutex> lock(stamps_mutex);
      stamps.push_back(std::chrono::steady_clock::now());
    });
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
  exec.add_node(node_);
  std::thread spinner([&]() {exec.spin();});
  ASSERT_TRUE(
    eventually(
      [&]() {
        std::lock_guard<std::mutex> lock(stamps_mutex);
        return stamps.size() >= 5 && overlap.calls >= 5;
      }));
  exec.cancel();
  spinner.join();
  EXPECT_EQ(overlap.max_running.load(), 1);
  // The first call comes one period after creation, not at once.
  EXPECT_GE(stamps.front() - start, 10ms);
  EXPECT_FALSE(steady->is_canceled());
  EXPECT_TRUE(steady->is_steady());
  // Nothing spins any more, so the next call may be overdue; only the upper bound of one period
  // holds.
  EXPECT_LE(steady->time_until_trigger(), 10ms);
}

TEST_F(Executors, SpinUntilFutureCompleteReportsSuccessTimeoutAndInterruption)
{
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::promise<int> promise;
  auto future = promise.get_future().share();
  auto timer = node_->create_wall_timer(5ms, [&promise, done = false]() mutable {
        if (!done) {
          done = true;
          promise.set_value(3);
        }
      });
  EXPECT_EQ(exec.spin_until_future_complete(future, 10s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(future.get(), 3);

  std::promise<void> never;
  auto never_future = never.get_future();
  EXPECT_EQ(exec.spin_until_future_complete(never_future, 30ms), rclcpp::FutureReturnCode::TIMEOUT);

  std::thread canceller([&]() {
      std::this_thread::sleep_for(30ms);
      exec.cancel();
    });
  // Without a timeout the call waits indefinitely, so only the canceller can end it.
  EXPECT_EQ(exec.spin_until_future_complete(never_future), rclcpp::FutureReturnCode::INTERRUPTED);
  canceller.join();
  EXPECT_EQ(rclcpp::to_string(rclcpp::FutureReturnCode::TIMEOUT), "TIMEOUT (2)");
}

TEST_F(Executors, SpinSomeRunsEachReadyEntityOnceWithoutWaiting)
{
  std::vector<int> got;
  auto sub = node_->create_subscription<Int32>("some", 10, [&](const Int32 & m) {got.push_back(m.data);});
  auto pub = node_->create_publisher<Int32>("some", 10);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  exec.spin_some();
  EXPECT_TRUE(got.empty());
  for (int i = 0; i < 3; ++i) {
    Int32 m;
    m.data = i;
    pub->publish(m);
  }
  exec.spin_some();
  // Three messages wait, but the subscription is one ready entity and gives up one message per
  // pass. spin_all() below keeps collecting until nothing is ready or 1 s is over, so it delivers
  // 1 and 2.
  EXPECT_EQ(got, std::vector<int>{0});
  exec.spin_all(1s);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

/// A waitable made ready from outside, as action servers and clients may be.
class Flag : public rclcpp::Waitable
{
public:
  void raise()
  {
    // The flag is set before the notification, or an awakened executor could find nothing ready
    // and go back to waiting.
    ready_.store(true);
    notify();
  }

  bool is_ready() override {return ready_.load();}

  std::shared_ptr<void> take_data() override
  {
    // Cleared on taking and not after execution, so a raise() that arrives while execute() runs
    // makes the waitable ready again.
    ready_.store(false);
    // Numbers each take from 1, which lets the test see from the executed values that none was
    // lost or doubled.
    return std::make_shared<int>(++taken_);
  }

  void execute(std::shared_ptr<void> & data) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    executed_.push_back(*std::static_pointer_cast<int>(data));
  }

  std::vector<int> executed() const
  {
    // Returns a copy made under the lock, since execute() may append on the spinning thread at the
    // same time.
    std::lock_guard<std::mutex> lock(mutex_);
    return executed_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<int> executed_;
  std::atomic<bool> ready_{false};
  int taken_ = 0;
};

TEST_F(Executors, WaitablesAndNodeClockTimersAreExecuted)
{
  auto flag = std::make_shared<Flag>();
  // A null group places the waitable in the node's default callback group.
  node_->get_node_waitables_interface()->add_waitable(flag, nullptr);
  std::atomic<int> node_clock_ticks{0}, free_ticks{0};
  auto timer = node_->create_timer(2ms, [&](rclcpp::TimerBase & t) {
        EXPECT_EQ(t.get_clock()->get_clock_type(), RCL_ROS_TIME);
        ++node_clock_ticks;
      });
  auto free_timer = rclcpp::create_timer(
    node_, node_->get_clock(), rclcpp::Duration(2ms), [&]() {++free_ticks;});
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spinner([&]() {exec.spin();});
  flag->raise();
  // The flag is a level: raised again before the executor took it, it would
  // be taken once. So the second raise waits for the first execution.
  ASSERT_TRUE(
    eventually(
      [&]() {
        return flag->executed().size() >= 1 && node_clock_ticks >= 2 && free_ticks >= 2;
      }));
  flag->raise();
  // A busy machine may take its time: wait for the second execution itself.
  EXPECT_TRUE(eventually([&]() {return flag->executed().size() >= 2;}));
  exec.cancel();
  spinner.join();
  EXPECT_EQ(flag->executed(), (std::vector<int>{1, 2}));
  EXPECT_THROW(node_->create_wall_timer(-1ms, []() {}), std::invalid_argument);
}

TEST_F(Executors, AMutuallyExclusiveServiceHandlesConcurrentRequestsOneAfterTheOther)
{
  using std_srvs::srv::SetBool;
  auto group = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  Overlap overlap;
  auto service = node_->create_service<SetBool>(
    "serial", [&](std::shared_ptr<SetBool::Request>, std::shared_ptr<SetBool::Response> resp) {
      overlap.enter();
      resp->success = true;
    }, rmw_qos_profile_services_default, group);
  // Responses are handled in this node's own default group, so they do not compete with the
  // service's exclusive group.
  auto client_node = std::make_shared<rclcpp::Node>("caller", "/test");
  auto client = client_node->create_client<SetBool>("serial");
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
  exec.add_node(node_);
  // The executor has to serve the client as well, or the responses would not be taken and the
  // futures would stay pending.
  exec.add_node(client_node);
  std::thread spinner([&]() {exec.spin();});
  std::vector<rclcpp::Client<SetBool>::SharedFuture> futures;
  for (int i = 0; i < 4; ++i) {
    // All four requests are sent before any is waited for, so they are pending together and could
    // overlap in the 20 ms handler if the group allowed it.
    futures.push_back(client->async_send_request(std::make_shared<SetBool::Request>()).future.share());
  }
  for (auto & f : futures) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get()->success);
  }
  exec.cancel();
  spinner.join();
  EXPECT_EQ(overlap.max_running.load(), 1);
  EXPECT_EQ(overlap.calls.load(), 4);
}

}  // namespace
