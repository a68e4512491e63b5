// Publish/subscribe through the in-process middleware: callback forms, QoS
// history, durability and compatibility, thread-safe publishing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp/wait_for_message.hpp"
#include "std_msgs/msg/int32.hpp"
#include "std_msgs/msg/string.hpp"

using std_msgs::msg::Int32;

namespace
{

// Gives each test a freshly initialised default context and one node in the /test namespace. Tests
// create endpoints on that node, publish from the test thread, and then let spin_until run the
// callbacks. Nothing is delivered to a callback until then, which lets tests observe messages
// while they are queued. Unless a test starts threads of its own, callbacks run on the test
// thread, so they may write to the test's locals without locking.
class PubSub : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Installing no signal handlers leaves the signal handling of the test process as it was.
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    node_ = std::make_shared<rclcpp::Node>("pubsub", "/test");
  }

  void TearDown() override
  {
    // The node is released while its context is still valid, and only then is the context shut
    // down.
    node_.reset();
    rclcpp::shutdown();
  }

  /// Runs ready work until `done` or 5 s have passed.
  void spin_until(const std::function<bool()> & done)
  {
    // The executor lives for one call, and its destruction releases the node so that a later call
    // can add it to a new one. Running out of time is not reported, so callers have to check their
    // results afterwards.
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(node_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
      // The short timeout bounds each wait, so the condition and the deadline are looked at again
      // even when no work arrives.
      exec.spin_once(std::chrono::milliseconds(20));
    }
  }

  static Int32 msg(int v)
  {
    Int32 m;
    m.data = v;
    return m;
  }

  rclcpp::Node::SharedPtr node_;
};

// Supplies a member function for std::bind, the one callback form below that is not a lambda.
struct Receiver
{
  std::vector<int> got;
  void on_shared(const Int32::SharedPtr m) {got.push_back(m->data);}
};

TEST_F(PubSub, EveryCallbackFormReceivesTheMessage)
{
  // Slots 0 to 5 belong to the six lambdas. The bound member function records into receiver
  // instead, so slot 6 keeps its 0.
  std::vector<int> got(7, 0);
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs;
  subs.push_back(node_->create_subscription<Int32>("t", 10, [&](const Int32 & m) {got[0] = m.data;}));
  subs.push_back(
    node_->create_subscription<Int32>("t", 10, [&](std::shared_ptr<Int32> m) {
      m->data += 1;  // a private copy: the others must not see this
      got[1] = m->data;
    }));
  subs.push_back(
    node_->create_subscription<Int32>("t", 10, [&](std::shared_ptr<const Int32> m) {got[2] = m->data;}));
  subs.push_back(
    node_->create_subscription<Int32>("t", 10, [&](std::unique_ptr<Int32> m) {got[3] = m->data;}));
  subs.push_back(
    node_->create_subscription<Int32>(
      "t", 10, [&](const std::shared_ptr<const Int32> & m) {got[4] = m->data;}));
  subs.push_back(
    node_->create_subscription<Int32>(
      "t", 10, [&](const Int32 & m, const rclcpp::MessageInfo & info) {
        // A missing sequence number is stored as -1, which ends the wait and then fails the
        // comparison below.
        got[5] = info.get_rmw_message_info().publication_sequence_number > 0 ? m.data : -1;
      }));
  Receiver receiver;
  // The absolute name /test/t and the relative "t" resolve to the same topic, because the node
  // lives in /test.
  subs.push_back(
    node_->create_subscription<Int32>(
      "/test/t", 10, std::bind(&Receiver::on_shared, &receiver, std::placeholders::_1)));

  auto pub = node_->create_publisher<Int32>("t", 10);
  // The count is right as soon as the endpoints exist; no spinning is needed for matching.
  EXPECT_EQ(pub->get_subscription_count(), subs.size());
  pub->publish(msg(41));
  spin_until([&]() {return !receiver.got.empty() && got[5] != 0;});
  // The 42 is the subscriber's own 41 + 1. The 41s around it show that the change did not leak
  // into what the others received.
  EXPECT_EQ(got, (std::vector<int>{41, 42, 41, 41, 41, 41, 0}));
  EXPECT_EQ(receiver.got, std::vector<int>{41});
}

// As rmw implementations give it, a message's receive time is the system
// clock's when the middleware took it in, not when a callback takes it: a
// message that waits for its callback keeps it.
TEST_F(PubSub, ReceivedTimestampIsWhenTheMessageArrived)
{
  // Nanoseconds since the system clock's epoch, the same scale as received_timestamp, so the two
  // can be compared directly.
  const auto system_ns = []() {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    };
  int64_t received = 0;
  int64_t taken_at = 0;
  auto sub = node_->create_subscription<Int32>(
    "r", 10, [&](std::shared_ptr<const Int32>, const rclcpp::MessageInfo & info) {
      received = info.get_rmw_message_info().received_timestamp;
      taken_at = system_ns();
    });
  auto pub = node_->create_publisher<Int32>("r", 10);
  // The two readings bracket publish, so a receive time between them can only have been set during
  // that call.
  const int64_t before = system_ns();
  pub->publish(msg(1));
  const int64_t after = system_ns();
  // nothing spins yet: the message waits
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A nonzero taken_at doubles as the sign that the callback has run.
  spin_until([&]() {return taken_at != 0;});
  EXPECT_GE(received, before);
  EXPECT_LE(received, after);
  // The 300 ms sleep starts after the last possible receive time, so the gap is at least
  // 300,000,000 ns. A timestamp set when the callback takes the message would give almost zero.
  EXPECT_GE(taken_at - received, 300000000);
}

TEST_F(PubSub, KeepLastDropsTheOldestAndKeepAllKeepsEverything)
{
  std::vector<int> last3, all;
  auto sub_last = node_->create_subscription<Int32>(
    "q", rclcpp::QoS(rclcpp::KeepLast(3)), [&](const Int32 & m) {last3.push_back(m.data);});
  auto sub_all = node_->create_subscription<Int32>(
    "q", rclcpp::QoS(rclcpp::KeepAll()), [&](const Int32 & m) {all.push_back(m.data);});
  // The publisher's depth of 100 exceeds the ten messages sent, leaving the subscriptions' own
  // history as the limit.
  auto pub = node_->create_publisher<Int32>("q", rclcpp::QoS(100));
  // Nothing spins yet: the messages queue up in the subscriptions.
  for (int i = 0; i < 10; ++i) {
    pub->publish(msg(i));
  }
  spin_until([&]() {return all.size() == 10 && last3.size() == 3;});
  // With a depth of 3, each message from 3 onwards pushes out the oldest one waiting: 3 displaces
  // 0, and finally 9 displaces 6.
  EXPECT_EQ(last3, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// take() hands out the waiting messages oldest first, with their info,
// outside the executor; the executor then delivers only what is left.
TEST_F(PubSub, TakeHandsOutWaitingMessagesOutsideTheExecutor)
{
  std::vector<int> delivered;
  auto sub = node_->create_subscription<Int32>(
    "t", rclcpp::QoS(rclcpp::KeepLast(10)), [&](const Int32 & m) {delivered.push_back(m.data);});
  auto pub = node_->create_publisher<Int32>("t", rclcpp::QoS(10));
  for (int i = 0; i < 3; ++i) {
    pub->publish(msg(i));
  }
  Int32 taken;
  rclcpp::MessageInfo info;
  // Each successful take removes its message from the queue. After 0 and 1 have been taken by
  // hand, 2 is the only one left for the executor.
  ASSERT_TRUE(sub->take(taken, info));
  EXPECT_EQ(taken.data, 0);
  EXPECT_GT(info.get_rmw_message_info().received_timestamp, 0);
  ASSERT_TRUE(sub->take(taken, info));
  EXPECT_EQ(taken.data, 1);
  spin_until([&]() {return delivered.size() == 1;});
  EXPECT_EQ(delivered, (std::vector<int>{2}));
  // With the queue empty, take returns false instead of waiting.
  EXPECT_FALSE(sub->take(taken, info));
}

TEST_F(PubSub, LateJoinerGetsTheLastMessagesOfTransientLocalPublishers)
{
  // The depth of 2 decides how much a late joiner can get: after 1, 2 and 3 have been published, 2
  // and 3 are still held.
  auto latched = node_->create_publisher<Int32>("latched", rclcpp::QoS(2).transient_local());
  auto plain = node_->create_publisher<Int32>("plain", rclcpp::QoS(2));
  for (int i = 1; i <= 3; ++i) {
    latched->publish(msg(i));
    plain->publish(msg(i));
  }
  std::vector<int> late_tl, late_volatile_on_latched, late_tl_on_plain;
  auto s1 = node_->create_subscription<Int32>(
    "latched", rclcpp::QoS(5).transient_local(), [&](const Int32 & m) {late_tl.push_back(m.data);});
  // A volatile subscription does match a transient-local publisher, but it receives no stored
  // messages, so it sees just the 4 published after it joined.
  auto s2 = node_->create_subscription<Int32>(
    "latched", rclcpp::QoS(5), [&](const Int32 & m) {late_volatile_on_latched.push_back(m.data);});
  // A transient-local subscription does not match a volatile publisher.
  auto s3 = node_->create_subscription<Int32>(
    "plain", rclcpp::QoS(5).transient_local(), [&](const Int32 & m) {late_tl_on_plain.push_back(m.data);});
  EXPECT_EQ(s3->get_publisher_count(), 0u);
  EXPECT_EQ(s2->get_publisher_count(), 1u);
  latched->publish(msg(4));
  spin_until([&]() {return late_tl.size() == 3 && late_volatile_on_latched.size() == 1;});
  // The stored 2 and 3 arrive ahead of the live 4. The subscription's depth of 5 has room for all
  // three.
  EXPECT_EQ(late_tl, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(late_volatile_on_latched, std::vector<int>{4});
  EXPECT_TRUE(late_tl_on_plain.empty());
}

TEST_F(PubSub, IncompatibleQosAndTypesDoNotMatch)
{
  std::atomic<int> reliable_got{0}, best_effort_got{0}, string_got{0};
  auto reliable_sub = node_->create_subscription<Int32>(
    "be", rclcpp::QoS(5).reliable(), [&](const Int32 &) {++reliable_got;});
  auto be_sub = node_->create_subscription<Int32>(
    "be", rclcpp::SensorDataQoS(), [&](const Int32 &) {++best_effort_got;});
  auto other_type = node_->create_subscription<std_msgs::msg::String>(
    "be", 5, [&](const std_msgs::msg::String &) {++string_got;});
  auto pub = node_->create_publisher<Int32>("be", rclcpp::QoS(5).best_effort());
  // Of the three subscriptions, one asks for more reliability than the publisher offers and
  // another has a different message type, so the sensor-data one is the single match.
  EXPECT_EQ(pub->get_subscription_count(), 1u);
  pub->publish(msg(1));
  spin_until([&]() {return best_effort_got == 1;});
  EXPECT_EQ(best_effort_got, 1);
  EXPECT_EQ(reliable_got, 0);
  EXPECT_EQ(string_got, 0);
  // The arguments are the publisher's profile and then the subscription's. QoS(1) is reliable by
  // default, which a best-effort publisher cannot satisfy.
  auto result = rclcpp::qos_check_compatible(rclcpp::QoS(1).best_effort(), rclcpp::QoS(1));
  EXPECT_EQ(result.compatibility, rclcpp::QoSCompatibility::Error);
}

TEST_F(PubSub, ConcurrentPublishersLoseNothingAndKeepPerPublisherOrder)
{
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> per_thread(kThreads);
  auto sub = node_->create_subscription<Int32>(
    "many", rclcpp::QoS(rclcpp::KeepAll()), [&](const Int32 & m) {
      // Each value carries its thread and its position: 1003 / 500 gives thread 2 and 1003 % 500
      // gives index 3. The callback runs only inside spin_until, after the publishing threads have
      // been joined, so per_thread needs no lock.
      per_thread[m.data / kPerThread].push_back(m.data % kPerThread);
    });
  auto pub = node_->create_publisher<Int32>("many", 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
      [&, t]() {
        for (int i = 0; i < kPerThread; ++i) {
          // All four threads share one publisher, so this call has to tolerate concurrent use.
          pub->publish(msg(t * kPerThread + i));
        }
      });
  }
  for (auto & th : threads) {
    th.join();
  }
  size_t total = 0;
  spin_until(
    [&]() {
      // The sum is rebuilt at each check, since the predicate runs many times. The target is 4 *
      // 500 = 2000.
      total = 0;
      for (auto & v : per_thread) {total += v.size();}
      return total == kThreads * kPerThread;
    });
  for (auto & v : per_thread) {
    // The size is asserted first because the loop below indexes v directly. Order is required
    // within one thread's values; how the threads interleave is left open.
    ASSERT_EQ(v.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(v[i], i);
    }
  }
}

TEST_F(PubSub, PublishingUniquePtrAndAfterShutdownIsHarmless)
{
  std::vector<int> got;
  auto sub = node_->create_subscription<Int32>("u", 10, [&](const Int32 & m) {got.push_back(m.data);});
  auto pub = node_->create_publisher<Int32>("u", 10);
  auto owned = std::make_unique<Int32>();
  owned->data = 7;
  // Ownership passes to publish, and owned is null from here on.
  pub->publish(std::move(owned));
  spin_until([&]() {return got.size() == 1;});
  EXPECT_EQ(got, std::vector<int>{7});
  // TearDown calls shutdown again, so a repeated call has to be harmless as well.
  rclcpp::shutdown();
  EXPECT_NO_THROW(pub->publish(msg(8)));
}

TEST_F(PubSub, NodesOfDifferentContextsShareOneGraph)
{
  auto other_context = std::make_shared<rclcpp::Context>();
  other_context->init(0, nullptr, rclcpp::InitOptions().auto_initialize_logging(false));
  auto other = std::make_shared<rclcpp::Node>(
    "other", "/elsewhere", rclcpp::NodeOptions().context(other_context));
  std::vector<int> got;
  // Both sides use an absolute name, because a relative one would resolve under /test here and
  // under /elsewhere for the other node.
  auto sub = node_->create_subscription<Int32>("/shared", 10, [&](const Int32 & m) {got.push_back(m.data);});
  auto pub = other->create_publisher<Int32>("/shared", 10);
  pub->publish(msg(5));
  spin_until([&]() {return got.size() == 1;});
  EXPECT_EQ(got, std::vector<int>{5});
  EXPECT_EQ(node_->count_publishers("/shared"), 1u);
}

TEST_F(PubSub, WaitForMessageTakesOneMessageOrTimesOut)
{
  auto pub = node_->create_publisher<Int32>("once", 1);
  Int32 out;
  // Nothing has been published yet, so this call can only run into its 20 ms limit.
  EXPECT_FALSE(rclcpp::wait_for_message(out, node_, "once", std::chrono::milliseconds(20)));
  // The waiting subscription is volatile: keep publishing until it is there.
  std::atomic<bool> stop{false};
  std::thread publisher([&]() {
      while (!stop) {
        pub->publish(msg(9));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  const bool got = rclcpp::wait_for_message(out, node_, "once", std::chrono::seconds(10));
  // The thread is stopped and joined before the assertion. A failing ASSERT_TRUE returns from the
  // test, and destroying a thread that is still joinable would terminate the process.
  stop = true;
  publisher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(out.data, 9);
}

}  // namespace
