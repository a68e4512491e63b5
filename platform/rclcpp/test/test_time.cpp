// Time, Duration and Clock: arithmetic, message conversion, clock types.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp/time.hpp"

using namespace std::chrono_literals;

namespace
{

// Each clock type has its own epoch, so subtracting or comparing across types must throw instead
// of working on raw nanoseconds. This holds for == and != too, which throw rather than report the
// times as unequal.
TEST(Time, TimesOfDifferentClockTypesDoNotMix)
{
  rclcpp::Time ros(5, 0, RCL_ROS_TIME);
  rclcpp::Time system(0, 0, RCL_SYSTEM_TIME);
  rclcpp::Time steady(1, 0, RCL_STEADY_TIME);
  EXPECT_THROW(ros - system, std::runtime_error);
  EXPECT_THROW((void)(ros < system), std::runtime_error);
  EXPECT_THROW((void)(ros == steady), std::runtime_error);
  EXPECT_THROW((void)(system != steady), std::runtime_error);
  // The zero test that guards such a subtraction works on any clock type.
  EXPECT_EQ(system.nanoseconds(), 0);
  // A Duration carries no clock type, so adding one is allowed and the sum keeps the type of the
  // time.
  EXPECT_NO_THROW(ros + rclcpp::Duration(1s));
  EXPECT_EQ((ros + rclcpp::Duration(1s)).get_clock_type(), RCL_ROS_TIME);
  // EXPECT_THROW checks only the exception's type, so the message text is compared in a catch
  // block of its own; that the subtraction throws at all is asserted above.
  try {
    (void)(ros - system);
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(e.what(), "can't subtract times with different time sources");
  }
}

TEST(Time, ArithmeticAndMessages)
{
  rclcpp::Time a(10, 500000000, RCL_ROS_TIME);
  rclcpp::Time b(8, 0, RCL_ROS_TIME);
  EXPECT_DOUBLE_EQ((a - b).seconds(), 2.5);
  // Differences are signed: 8 s - 10.5 s gives -2.5 s.
  EXPECT_EQ((b - a).nanoseconds(), -2500000000LL);
  EXPECT_TRUE(b < a);
  EXPECT_EQ(a.seconds(), 10.5);

  builtin_interfaces::msg::Time stamp = a;
  EXPECT_EQ(stamp.sec, 10);
  EXPECT_EQ(stamp.nanosec, 500000000u);
  rclcpp::Time back(stamp);
  // The message holds only sec and nanosec, so the clock type comes from the constructor's
  // default. It has to match that of `a`, or the == below would throw.
  EXPECT_EQ(back.get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ(back, a);
  EXPECT_THROW(rclcpp::Time(-1, 0), std::runtime_error);
  builtin_interfaces::msg::Time negative;
  negative.sec = -3;
  // Braces are needed here: with parentheses the statement would declare a new variable called
  // `negative` instead of converting the message.
  EXPECT_THROW(rclcpp::Time{negative}, std::runtime_error);
  EXPECT_THROW(rclcpp::Time::max() + rclcpp::Duration(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())), std::overflow_error);
}

TEST(Duration, ConversionsAndArithmetic)
{
  EXPECT_EQ(rclcpp::Duration::from_seconds(-1.0).nanoseconds(), -1000000000LL);
  EXPECT_EQ(rclcpp::Duration::from_seconds(1.5).nanoseconds(), 1500000000LL);
  EXPECT_EQ(rclcpp::Duration(250ms).seconds(), 0.25);
  EXPECT_EQ(rclcpp::Duration(2, 5).nanoseconds(), 2000000005LL);
  // 1 s * 2.5 = 2.5 s, less 0.5 s leaves 2 s.
  auto d = rclcpp::Duration(1s) * 2.5 - rclcpp::Duration(500ms);
  EXPECT_EQ(d, rclcpp::Duration(2s));
  EXPECT_EQ((-d).nanoseconds(), -2000000000LL);
  EXPECT_EQ(d.to_chrono<std::chrono::milliseconds>(), 2000ms);

  // A negative duration keeps its nanoseconds in [0, 1e9) in a message.
  builtin_interfaces::msg::Duration msg = rclcpp::Duration::from_seconds(-1.25);
  // Seconds round down, not towards zero: -1.25 s becomes -2 s + 0.75 s.
  EXPECT_EQ(msg.sec, -2);
  EXPECT_EQ(msg.nanosec, 750000000u);
  EXPECT_EQ(rclcpp::Duration(msg).nanoseconds(), -1250000000LL);

  rmw_time_t rmw = rclcpp::Duration(3, 7).to_rmw_time();
  EXPECT_EQ(rmw.sec, 3u);
  EXPECT_EQ(rmw.nsec, 7u);
  // rmw_time_t has unsigned fields, so a negative duration cannot be expressed.
  EXPECT_THROW(rclcpp::Duration::from_seconds(-1.0).to_rmw_time(), std::runtime_error);
  // Signed 64-bit nanoseconds reach only about 9.2e9 s.
  EXPECT_THROW(rclcpp::Duration::from_seconds(1e20), std::overflow_error);
  EXPECT_THROW(rclcpp::Duration(1s) * std::numeric_limits<double>::infinity(), std::runtime_error);
}

TEST(Clock, ClockTypesTellTheirTime)
{
  rclcpp::Clock ros(RCL_ROS_TIME), system(RCL_SYSTEM_TIME), steady(RCL_STEADY_TIME);
  EXPECT_EQ(ros.now().get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ(rclcpp::Clock().get_clock_type(), RCL_SYSTEM_TIME);
  EXPECT_FALSE(ros.ros_time_is_active());
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  // With simulated time inactive, the ROS clock follows the system clock. The 1e9 ns tolerance
  // allows a second between the two readings.
  EXPECT_NEAR(static_cast<double>(ros.now().nanoseconds()), static_cast<double>(wall), 1e9);
  auto s1 = steady.now();
  auto s2 = steady.now();
  // Two readings in a row may be equal, so the order is not strict.
  EXPECT_LE(s1, s2);
  EXPECT_THROW(steady.now() - system.now(), std::runtime_error);

  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr, rclcpp::InitOptions().auto_initialize_logging(false));
  EXPECT_THROW(steady.sleep_until(system.now(), context), std::runtime_error);
  auto before = steady.now();
  EXPECT_TRUE(steady.sleep_until(before + rclcpp::Duration(20ms), context));
  // Only the lower bound is checked, since a loaded machine may wake the sleeper late.
  EXPECT_GE((steady.now() - before).nanoseconds(), 20000000);

  auto handler = ros.create_jump_callback(nullptr, nullptr, rcl_jump_threshold_t{true, {0}, {0}});
  EXPECT_NE(handler, nullptr);
}

TEST(Clock, NodeClockIsRosTimeAndUseSimTimeExists)
{
  rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  {
    // The inner scope destroys the node before the shutdown below.
    rclcpp::Node node("clocked", "/zek");
    EXPECT_EQ(node.get_clock()->get_clock_type(), RCL_ROS_TIME);
    EXPECT_EQ(node.now().get_clock_type(), RCL_ROS_TIME);
    // The test never declares this parameter; the node does so itself, with false as the default.
    EXPECT_TRUE(node.has_parameter("use_sim_time"));
    EXPECT_FALSE(node.get_parameter("use_sim_time").as_bool());
  }
  rclcpp::shutdown();
}

}  // namespace
