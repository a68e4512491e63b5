// Contexts: independent init/shutdown, pre- and on-shutdown callbacks,
// sleeps woken by shutdown, signal handling of the default context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"

using namespace std::chrono_literals;

namespace
{

// Exercises contexts that a test initializes for itself, plus the default context where signals
// and WallRate need it. make_context() builds a private context with automatic logging
// initialization turned off, so a test can hold several side by side. Tests register callbacks or
// start a helper thread first, then shut a context down and compare the recorded order or the
// result of a blocked sleep. Tests that call rclcpp::init end with the default context shut down,
// because init on a still valid context throws.
std::shared_ptr<rclcpp::Context> make_context()
{
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr, rclcpp::InitOptions().auto_initialize_logging(false));
  return context;
}

TEST(Context, IndependentContextsLiveAndDieOnTheirOwn)
{
  auto a = make_context();
  auto b = make_context();
  EXPECT_TRUE(a->is_valid());
  EXPECT_THROW(a->init(0, nullptr), rclcpp::ContextAlreadyInitialized);
  std::vector<std::string> calls;
  a->on_shutdown([&]() {calls.push_back("a1");});
  auto handle = a->add_on_shutdown_callback([&]() {calls.push_back("a2");});
  a->add_on_shutdown_callback([&]() {calls.push_back("a3");});
  // Removal by handle works once; the second attempt finds nothing and returns false. That is why
  // the expected list below goes from "a1" straight to "a3", in order of registration.
  EXPECT_TRUE(a->remove_on_shutdown_callback(handle));
  EXPECT_FALSE(a->remove_on_shutdown_callback(handle));

  // Nodes of the same name in distinct contexts and namespaces coexist.
  auto na = std::make_shared<rclcpp::Node>("worker", "/w1", rclcpp::NodeOptions().context(a));
  auto nb = std::make_shared<rclcpp::Node>("worker", "/w2", rclcpp::NodeOptions().context(b));

  // The first shutdown returns true and fixes the reason. The repeat returns false, keeps "done
  // with a" as the reason and does not run the callbacks again.
  EXPECT_TRUE(a->shutdown("done with a"));
  EXPECT_FALSE(a->shutdown("again"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(a->shutdown_reason(), "done with a");
  EXPECT_FALSE(rclcpp::ok(a));
  EXPECT_TRUE(rclcpp::ok(b));
  // A node cannot be made in a shut down context.
  EXPECT_THROW(
    rclcpp::Node("late", rclcpp::NodeOptions().context(a)), rclcpp::exceptions::RCLError);

  // A context still valid when destroyed is shut down, running its callbacks.
  bool b_down = false;
  b->on_shutdown([&]() {b_down = true;});
  // nb was made in b, so it is released first; a node still holding its context would keep
  // b.reset() from destroying it.
  nb.reset();
  b.reset();
  EXPECT_TRUE(b_down);
}

// Pre-shutdown callbacks run before the context goes down: it is still
// valid in them, the on-shutdown callbacks come after, and a shutdown asked
// for meanwhile (another thread's) waits for them and returns false.
TEST(Context, PreShutdownCallbacksRunWhileTheContextIsStillValid)
{
  auto context = make_context();
  std::vector<std::string> calls;
  std::mutex calls_mutex;
  // A second shutdown that failed to wait could run callbacks on its own thread, so the list is
  // guarded.
  const auto note = [&](const std::string & call) {
      std::lock_guard<std::mutex> lock(calls_mutex);
      calls.push_back(call);
    };
  // Declared outside the callback so that it can be joined after shutdown returns. Joining it
  // inside the callback would deadlock, since that thread's shutdown waits for the callback to
  // finish.
  std::thread second;
  std::atomic<bool> second_returned{false};
  // Starts as true so that the check for false proves the second shutdown stored its result. A
  // plain bool is enough because it is read after the join.
  bool second_result = true;
  context->add_on_shutdown_callback([&]() {note("on");});
  context->add_pre_shutdown_callback(
    [&]() {
      note(context->is_valid() ? "pre, valid" : "pre, invalid");
      second = std::thread([&]() {
          second_result = context->shutdown("second");
          second_returned = true;
        });
      // Gives the second thread time to enter shutdown. If that call did not wait, second_returned
      // would be set by now and the note would differ.
      std::this_thread::sleep_for(100ms);
      note(second_returned ? "second returned early" : "second waits");
    });
  auto removed = context->add_pre_shutdown_callback([&]() {note("removed");});
  EXPECT_TRUE(context->remove_pre_shutdown_callback(removed));
  EXPECT_FALSE(context->remove_pre_shutdown_callback(removed));
  EXPECT_EQ(context->get_pre_shutdown_callbacks().size(), 1u);

  EXPECT_TRUE(context->shutdown("first"));
  second.join();
  EXPECT_FALSE(second_result);
  EXPECT_EQ(context->shutdown_reason(), "first");
  EXPECT_EQ(calls, (std::vector<std::string>{"pre, valid", "second waits", "on"}));
}

TEST(Context, SleepForReturnsEarlyOnShutdownOfItsContext)
{
  auto context = make_context();
  EXPECT_TRUE(rclcpp::sleep_for(1ms, context));
  std::thread stopper([&]() {
      std::this_thread::sleep_for(50ms);
      context->shutdown("stop sleeping");
    });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rclcpp::sleep_for(30s, context));
  // 10 s lies far above the 50 ms at which the stopper acts and far below the 30 s asked for, so a
  // slow machine passes and a sleep that was not woken fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stopper.join();
  // Already shut down: no sleep at all.
  EXPECT_FALSE(rclcpp::sleep_for(30s, context));

  auto other = make_context();
  rclcpp::Clock steady(RCL_STEADY_TIME);
  std::thread stopper2([&]() {
      std::this_thread::sleep_for(50ms);
      other->shutdown("stop");
    });
  EXPECT_FALSE(steady.sleep_for(rclcpp::Duration(30s), other));
  stopper2.join();
  // rclcpp::sleep_for returns false on a context that is already shut down, whereas
  // Clock::sleep_for throws.
  EXPECT_THROW(steady.sleep_for(rclcpp::Duration(1ms), other), std::runtime_error);
}

TEST(Context, SignalShutsDownTheDefaultContextAndWakesSleepsAndSpins)
{
  const char * argv[] = {"prog", "--ros-args", "--log-level", "warn"};
  rclcpp::init(4, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
  EXPECT_TRUE(rclcpp::signal_handlers_installed());
  EXPECT_EQ(rclcpp::get_current_signal_handler_options(), rclcpp::SignalHandlerOptions::All);
  EXPECT_THROW(rclcpp::init(0, nullptr), rclcpp::ContextAlreadyInitialized);
  // Contexts that opt out of signals survive them.
  rclcpp::InitOptions keep;
  keep.shutdown_on_signal = false;
  auto survivor = std::make_shared<rclcpp::Context>();
  survivor->init(0, nullptr, keep.auto_initialize_logging(false));

  auto node = std::make_shared<rclcpp::Node>("signalled");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&]() {exec.spin();});
  auto sleeper = std::async(std::launch::async, []() {return rclcpp::sleep_for(30s);});
  // Lets the spinner and the sleeper block first, so the signal has to wake them rather than keep
  // them from starting.
  std::this_thread::sleep_for(50ms);
  std::raise(SIGINT);
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  spinner.join();
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_TRUE(survivor->is_valid());
  // Shutting down again, as a program does after the signal, is harmless.
  EXPECT_FALSE(rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()"));
  // The handlers that init installed must be gone after rclcpp::shutdown, even though that call
  // returned false.
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
}

TEST(Context, GlobalArgumentsAreKeptAndRemovable)
{
  // Everything from "--ros-args" up to and including "--" counts as ROS arguments. Those are 4 of
  // the 7 entries, which leaves "prog", "input.txt" and "-v".
  const char * argv[] = {"prog", "input.txt", "--ros-args", "-r", "__node:=renamed", "--", "-v"};
  auto context = std::make_shared<rclcpp::Context>();
  context->init(7, argv, rclcpp::InitOptions().auto_initialize_logging(false));
  EXPECT_EQ(
    context->get_non_ros_arguments(), (std::vector<std::string>{"prog", "input.txt", "-v"}));
  EXPECT_EQ(
    rclcpp::remove_ros_arguments(7, argv), (std::vector<std::string>{"prog", "input.txt", "-v"}));
  auto node = std::make_shared<rclcpp::Node>("original", rclcpp::NodeOptions().context(context));
  EXPECT_STREQ(node->get_name(), "renamed");
  auto ignoring = std::make_shared<rclcpp::Node>(
    "original", rclcpp::NodeOptions().context(context).use_global_arguments(false));
  EXPECT_STREQ(ignoring->get_name(), "original");
  // Local arguments win over global ones.
  auto local = std::make_shared<rclcpp::Node>(
    "original",
    rclcpp::NodeOptions().context(context).arguments({"--ros-args", "-r", "__node:=mine"}));
  EXPECT_STREQ(local->get_name(), "mine");
}

TEST(Context, RateKeepsItsPeriod)
{
  // Rate sleeps in the default context.
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  // 100 Hz gives a period of 1/100 s, that is 10 ms.
  rclcpp::WallRate rate(100.0);
  EXPECT_EQ(rate.period(), 10ms);
  EXPECT_TRUE(rate.is_steady());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    rate.sleep();
  }
  // Five periods end about 50 ms after the rate was built. The start is read slightly later than
  // that, so 45 ms leaves some margin.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  // A missed period is not slept for.
  std::this_thread::sleep_for(25ms);
  // 25 ms is more than two periods, so the next deadline has passed and sleep() reports false.
  EXPECT_FALSE(rate.sleep());
  rclcpp::shutdown();
}

}  // namespace
