// The server's goal bookkeeping and the goal ids, without any executor.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "action_msgs/srv/cancel_goal.hpp"
#include "rcl_action/goal_state_machine.h"
#include "rclcpp/exceptions.hpp"
#include "rclcpp_action/server_goal_handle.hpp"
#include "rclcpp_action/types.hpp"

using rclcpp_action::GoalInfo;
using rclcpp_action::GoalUUID;
using rclcpp_action::detail::GoalRegistry;
using CancelResponse = action_msgs::srv::CancelGoal::Response;

namespace
{

// Only the last byte is set, so id(0) is all zero, which cancel_candidates reads as no id given.
GoalUUID id(uint8_t n)
{
  GoalUUID uuid{};
  uuid[15] = n;
  return uuid;
}

// A sec of 0 leaves the whole stamp at zero, which means no stamp in a cancel request. info(0, 0)
// therefore asks for all goals.
GoalInfo info(uint8_t n, int32_t sec)
{
  GoalInfo goal_info;
  goal_info.goal_id.uuid = id(n);
  goal_info.stamp.sec = sec;
  return goal_info;
}

// The registry stores results as pointers to const void and never looks inside, so an int is
// enough to tell them apart.
std::shared_ptr<const void> result(int value)
{
  return std::make_shared<const int>(value);
}

}  // namespace

// Pins down the transitions the registry builds on. An illegal one comes back as
// GOAL_STATE_UNKNOWN, which find_or_throw turns into an exception. The table is a selection and
// leaves out pairs such as CANCELING with EXECUTE.
TEST(GoalStateMachine, OnlyTheDocumentedTransitionsAreLegal)
{
  struct Case
  {
    rcl_action_goal_state_t from;
    rcl_action_goal_event_t event;
    rcl_action_goal_state_t to;  // GOAL_STATE_UNKNOWN: illegal
  };
  const Case cases[] = {
    {GOAL_STATE_ACCEPTED, GOAL_EVENT_EXECUTE, GOAL_STATE_EXECUTING},
    {GOAL_STATE_ACCEPTED, GOAL_EVENT_CANCEL_GOAL, GOAL_STATE_CANCELING},
    {GOAL_STATE_ACCEPTED, GOAL_EVENT_SUCCEED, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_ACCEPTED, GOAL_EVENT_ABORT, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_ACCEPTED, GOAL_EVENT_CANCELED, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_EXECUTING, GOAL_EVENT_EXECUTE, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_EXECUTING, GOAL_EVENT_CANCEL_GOAL, GOAL_STATE_CANCELING},
    {GOAL_STATE_EXECUTING, GOAL_EVENT_SUCCEED, GOAL_STATE_SUCCEEDED},
    {GOAL_STATE_EXECUTING, GOAL_EVENT_ABORT, GOAL_STATE_ABORTED},
    {GOAL_STATE_EXECUTING, GOAL_EVENT_CANCELED, GOAL_STATE_UNKNOWN},
    // A goal being canceled may still end on its own.
    {GOAL_STATE_CANCELING, GOAL_EVENT_SUCCEED, GOAL_STATE_SUCCEEDED},
    {GOAL_STATE_CANCELING, GOAL_EVENT_ABORT, GOAL_STATE_ABORTED},
    {GOAL_STATE_CANCELING, GOAL_EVENT_CANCELED, GOAL_STATE_CANCELED},
    {GOAL_STATE_CANCELING, GOAL_EVENT_CANCEL_GOAL, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_SUCCEEDED, GOAL_EVENT_SUCCEED, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_SUCCEEDED, GOAL_EVENT_CANCEL_GOAL, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_CANCELED, GOAL_EVENT_ABORT, GOAL_STATE_UNKNOWN},
    {GOAL_STATE_ABORTED, GOAL_EVENT_EXECUTE, GOAL_STATE_UNKNOWN},
  };
  for (const Case & c : cases) {
    EXPECT_EQ(c.to, rcl_action_transition_goal_state(c.from, c.event))
      << "state " << int(c.from) << " event " << int(c.event);
  }
}

// Two requests made before the end are parked and come back from finish in the order they were
// made. One made afterwards gets the stored result directly.
TEST(GoalRegistry, ResultRequestsBeforeAndAfterTheEndAllGetTheResult)
{
  GoalRegistry registry(std::chrono::minutes(15));
  ASSERT_TRUE(registry.add(info(1, 10), true));
  // The stamp differs but the id is the same, and the id alone decides.
  EXPECT_FALSE(registry.add(info(1, 11), true)) << "an id in use must not be accepted twice";

  std::shared_ptr<const void> stored;
  auto early_a = std::make_shared<rmw_request_id_t>();
  auto early_b = std::make_shared<rmw_request_id_t>();
  EXPECT_EQ(GoalRegistry::ResultState::PENDING, registry.request_result(id(1), early_a, &stored));
  EXPECT_EQ(GoalRegistry::ResultState::PENDING, registry.request_result(id(1), early_b, &stored));
  EXPECT_EQ(
    GoalRegistry::ResultState::UNKNOWN_GOAL,
    registry.request_result(id(2), std::make_shared<rmw_request_id_t>(), &stored));

  const auto the_result = result(42);
  const auto waiting = registry.finish(id(1), GOAL_EVENT_SUCCEED, the_result);
  // Shared pointers compare by address, so the very same request objects have to come back, not
  // equal copies.
  EXPECT_EQ((std::vector<GoalRegistry::RequestId>{early_a, early_b}), waiting);
  EXPECT_EQ(GOAL_STATE_SUCCEEDED, registry.state(id(1)));

  EXPECT_EQ(
    GoalRegistry::ResultState::READY,
    registry.request_result(id(1), std::make_shared<rmw_request_id_t>(), &stored));
  EXPECT_EQ(the_result, stored);
}

// The state checks after refused calls show that the exception came before any change to the goal.
TEST(GoalRegistry, IllegalTransitionsThrowAndChangeNothing)
{
  GoalRegistry registry(std::chrono::minutes(15));
  // Passing false leaves the goal ACCEPTED, from where neither SUCCEED nor ABORT is allowed.
  ASSERT_TRUE(registry.add(info(1, 10), false));
  // Deferred goal: it must be started before it can end.
  EXPECT_THROW(registry.finish(id(1), GOAL_EVENT_SUCCEED, result(1)), rclcpp::exceptions::RCLError);
  EXPECT_EQ(GOAL_STATE_ACCEPTED, registry.state(id(1)));
  registry.update(id(1), GOAL_EVENT_EXECUTE);
  EXPECT_THROW(
    registry.finish(id(1), GOAL_EVENT_CANCELED, result(1)), rclcpp::exceptions::RCLError)
    << "canceled() needs an accepted cancel first";
  // ABORT is legal from EXECUTING, so this refusal comes from update itself and not from the state
  // machine.
  EXPECT_THROW(registry.update(id(1), GOAL_EVENT_ABORT), rclcpp::exceptions::RCLError)
    << "an ending event needs a result";
  EXPECT_EQ(GOAL_STATE_EXECUTING, registry.state(id(1)));
  registry.finish(id(1), GOAL_EVENT_ABORT, result(1));
  EXPECT_THROW(registry.finish(id(1), GOAL_EVENT_SUCCEED, result(2)), rclcpp::exceptions::RCLError);
  // Id 9 was never added, so the lookup fails before the event is considered.
  EXPECT_THROW(registry.update(id(9), GOAL_EVENT_EXECUTE), rclcpp::exceptions::RCLError);
  // A handle dropped after the end changes nothing.
  std::vector<GoalRegistry::RequestId> waiting;
  EXPECT_FALSE(registry.abandon(id(1), result(3), &waiting));
  EXPECT_EQ(GOAL_STATE_ABORTED, registry.state(id(1)));
}

// Goals 1 and 3 are executing, 2 is accepted, 4 has ended and 5 is canceling, so only 1 to 3 can
// be candidates.
TEST(GoalRegistry, CancelRequestsSelectByIdStampOrAll)
{
  GoalRegistry registry(std::chrono::minutes(15));
  ASSERT_TRUE(registry.add(info(1, 10), true));
  ASSERT_TRUE(registry.add(info(2, 20), false));
  ASSERT_TRUE(registry.add(info(3, 30), true));
  ASSERT_TRUE(registry.add(info(4, 5), true));
  // Its stamp of 5 is earlier than both stamps asked for below, so only its ended state keeps goal
  // 4 out of those lists. Goal 5, stamped 15, does the same for the canceling state at stamp 20.
  registry.finish(id(4), GOAL_EVENT_SUCCEED, result(0));
  ASSERT_TRUE(registry.add(info(5, 15), true));
  GoalInfo moved;
  ASSERT_TRUE(registry.try_cancel(id(5), &moved));
  EXPECT_EQ(id(5), moved.goal_id.uuid);
  EXPECT_FALSE(registry.try_cancel(id(5), &moved)) << "already canceling";

  struct Case
  {
    const char * what;
    GoalInfo request;
    std::vector<GoalUUID> expected;
    int8_t code;
  };
  // Id 3 with stamp 10 picks goal 3 by id although its own stamp is 30, then goal 1 by stamp, and
  // sorting by acceptance puts 1 first. A goal already canceling gives an empty list without an
  // error.
  const Case cases[] = {
    {"all", info(0, 0), {id(1), id(2), id(3)}, CancelResponse::ERROR_NONE},
    {"one by id", info(2, 0), {id(2)}, CancelResponse::ERROR_NONE},
    {"at or before a stamp", info(0, 20), {id(1), id(2)}, CancelResponse::ERROR_NONE},
    {"id plus stamp", info(3, 10), {id(1), id(3)}, CancelResponse::ERROR_NONE},
    {"unknown id", info(9, 0), {}, CancelResponse::ERROR_UNKNOWN_GOAL_ID},
    {"ended goal", info(4, 0), {}, CancelResponse::ERROR_GOAL_TERMINATED},
    {"canceling goal", info(5, 0), {}, CancelResponse::ERROR_NONE},
  };
  for (const Case & c : cases) {
    // Starts at a value no case expects, so a return code left unwritten would show.
    int8_t code = -1;
    EXPECT_EQ(c.expected, registry.cancel_candidates(c.request, &code)) << c.what;
    EXPECT_EQ(c.code, code) << c.what;
  }
}

// Runs the same two goals under three result timeouts: zero lets the ended goal go at the first
// expire, while an hour and a negative value keep it.
TEST(GoalRegistry, StatusListsGoalsInAcceptanceOrderUntilTheirResultsExpire)
{
  struct Case
  {
    std::chrono::nanoseconds timeout;
    bool kept;
  };
  for (const Case & c : {Case{std::chrono::nanoseconds(0), false},
      Case{std::chrono::hours(1), true}, Case{std::chrono::nanoseconds(-1), true}})
  {
    GoalRegistry registry(c.timeout);
    // Id 7 goes in before id 3, so a list sorted by id would come out the wrong way round.
    ASSERT_TRUE(registry.add(info(7, 10), true));
    ASSERT_TRUE(registry.add(info(3, 10), true));
    registry.finish(id(7), GOAL_EVENT_SUCCEED, result(1));

    auto status = registry.status();
    ASSERT_EQ(2u, status.status_list.size());
    EXPECT_EQ(id(7), status.status_list[0].goal_info.goal_id.uuid);
    EXPECT_EQ(GOAL_STATE_SUCCEEDED, status.status_list[0].status);
    EXPECT_EQ(GOAL_STATE_EXECUTING, status.status_list[1].status);

    // With a zero timeout, expires is the moment the goal ended. The steady clock never runs
    // backwards and expire compares with <=, so the goal is due even within the same clock tick.
    EXPECT_EQ(!c.kept, registry.expire());
    EXPECT_EQ(c.kept ? GOAL_STATE_SUCCEEDED : GOAL_STATE_UNKNOWN, registry.state(id(7)));
    EXPECT_EQ(GOAL_STATE_EXECUTING, registry.state(id(3))) << "active goals never expire";
  }
}

TEST(GoalUUID, StringsAreZeroPaddedAndFreshIdsAreRandomVersion4)
{
  GoalUUID uuid{};
  uuid[0] = 0x01;
  uuid[15] = 0xab;
  // Each byte gives two digits, so 0x01 keeps its leading zero and 16 bytes make 32 characters.
  EXPECT_EQ("010000000000000000000000000000ab", rclcpp_action::to_string(uuid));

  std::set<GoalUUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const GoalUUID fresh = rclcpp_action::generate_goal_id();
    // The version sits in the upper half of byte 6 and the variant in the top two bits of byte 8.
    // A random 0xb7 in byte 6 becomes 0x47 and masks to 0x40; 0xe5 in byte 8 becomes 0xa5 and
    // masks to 0x80.
    EXPECT_EQ(0x40, fresh[6] & 0xf0);
    EXPECT_EQ(0x80, fresh[8] & 0xc0);
    // The other 122 bits are random, so a repeat among 1000 ids points to a broken generator and
    // not to chance.
    EXPECT_TRUE(seen.insert(fresh).second) << "duplicate id " << rclcpp_action::to_string(fresh);
  }
  // These ids differ only in their last byte, so the hash has to take that byte into account.
  EXPECT_NE(std::hash<GoalUUID>{}(id(1)), std::hash<GoalUUID>{}(id(2)));
}
