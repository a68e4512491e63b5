// The JSON reports of a ParallelPlanToCandidates call: the candidate attempts
// report with its gate of every attempt, the call summary, the batch
// statistics and the dump metadata documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "json_keys.hpp"
#include "move_group_master_internal.hpp"
#include "zek/move_group_master.hpp"

using nlohmann::json;
using zek_master::attemptGate;
using zek_master::batchStatsToJson;
using zek_master::candidateAttemptsToJson;
using zek_master::parallelPlanSummaryToJson;
using Result = ParallelPlanner::PlanningResult;

namespace
{
using json_keys::keysOf;

// The quaternion has w = 1 and zeros elsewhere, the identity rotation, so two poses built here
// differ in x alone and can be compared as a whole.
geometry_msgs::msg::Pose pose(double x)
{
  geometry_msgs::msg::Pose p;
  p.position.x = x;
  p.orientation.w = 1.0;
  return p;
}

// Leaves success and the other fields at their defaults; the gate cases rely on that default being
// false, since a successful result is reported as "success" whatever its reason and code say.
Result failed(const std::string& reason, int code)
{
  Result r;
  r.reject_reason = reason;
  r.error_code = code;
  return r;
}

// Each test gets a fresh node and a fresh prepared set of three candidates, because googletest
// builds a new fixture object per test. The tests can therefore change prepared_ without touching
// each other.
class Reports : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // rclcpp::init throws when the context is already initialised, so the check lets this suite
    // share the process with others that have called it.
    if (!rclcpp::ok())
      rclcpp::init(0, nullptr);
  }
  void SetUp() override
  {
    node_ = std::make_shared<MoveGroupMaster>("xm_group", rclcpp::NodeOptions());
    prepared_.mode = "arc_only";
    // The numbers after the source are roll, pitch and yaw in that order. Candidate 1 gets x =
    // 0.1, roll 0.0, pitch 3.0 + 1 = 4.0 and yaw 0.5, which are the values expected of
    // doc["candidates"][1] below. Distinct values make swapped angles visible.
    for (int i = 0; i < 3; ++i)
      prepared_.candidates.push_back({ pose(0.1 * i), "arc", 0.0, 3.0 + i, 0.5 * i });
    // One flag per candidate, so this vector must keep the length of prepared_.candidates.
    prepared_.candidate_flags.assign(3, true);
  }
  std::shared_ptr<MoveGroupMaster> node_;
  MoveGroupMaster::LinkPosePrepareResult prepared_;
};

// A known reason outranks the code, and the code is used when the reason is empty or unknown. For
// example, code -27 alone gives gate2_collision, but together with "no_ik_solution" it gives
// gate1_ik; "other" with -1 falls through to the code and gives gate4_verify.
TEST(ReportGate, FirstMatchingRuleDecidesTheGate)
{
  struct Case
  {
    std::string reason;
    int code;
    const char* gate;
  };
  // Several reasons are paired with a code that would lead to another gate by itself, such as
  // "timed_out" with -6 (gate3_ompl, against gate4_verify for -6 alone). The last row shows that
  // matching is case-sensitive: "Planning_Failed" is no known reason, and code 0 gives "unknown".
  const std::vector<Case> cases{
    { "invalid_start_state", 0, "gate0_scene" },     { "planning_scene_null", -31, "gate0_scene" },
    { "planning_scene_not_ready", 0, "gate0_scene" }, { "pipeline_not_initialized", 0, "gate0_scene" },
    { "precheck_no_ik_solution", 0, "gate1_ik" },     { "no_ik_solution", -27, "gate1_ik" },
    { "precheck_goal_state_collision", 0, "gate2_collision" },
    { "goal_state_invalid", 0, "gate2_collision" },    { "target_collision", 0, "gate2_collision" },
    { "final_pose_verify_failed", 0, "gate4_verify" }, { "final_pose_out_of_tolerance", 0, "gate4_verify" },
    { "endpoint_verify_failed", 0, "gate4_verify" },   { "endpoint_verify_error", 0, "gate4_verify" },
    { "post_path_verify_collision", 0, "gate4_verify" },
    { "planning_failed", -1, "gate3_ompl" },           { "timed_out", -6, "gate3_ompl" },
    { "invalid_motion_plan", 0, "gate3_ompl" },        { "empty_trajectory", 0, "gate3_ompl" },
    { "environment_changed", 0, "gate3_ompl" },
    // Codes decide only when no reason matched.
    { "", -31, "gate1_ik" },                           { "", -27, "gate2_collision" },
    { "", -14, "gate4_verify" },                       { "", -6, "gate4_verify" },
    { "other", -1, "gate4_verify" },                   { "", -22, "gate0_scene" },
    { "", -17, "gate0_scene" },                        { "", -2, "gate3_ompl" },
    { "", -15, "unknown" },                            { "", 0, "unknown" },
    { "", 1, "unknown" },                              { "Planning_Failed", 0, "unknown" },
  };
  for (const auto& c : cases)
    EXPECT_EQ(attemptGate(failed(c.reason, c.code)), c.gate) << "'" << c.reason << "' " << c.code;
  // Reason and code still describe a failure here, which shows that the success flag is looked at
  // before either of them.
  Result ok = failed("timed_out", -6);
  ok.success = true;
  EXPECT_EQ(attemptGate(ok), "success");
}

TEST_F(Reports, CandidateAttemptsListEveryCandidateAndAttempt)
{
  // Attempt a points at an existing candidate (index 1) and attempt b at index 3, one past the
  // last, so the two cover both forms of an attempt entry.
  Result a = failed("no_ik_solution", -31);
  a.candidate_index = 1;
  a.attempt_index = 2;
  a.target_pose = pose(0.1);
  a.thread_id = 3;
  a.ompl_duration_us = 77;
  Result b;  // beyond the prepared candidates, no strategy of its own
  b.success = true;
  b.candidate_index = 3;
  // An empty strategy makes the report fall back to another one; the second entry is expected to
  // show "pose_constraint", the same as the document's own field.
  b.planning_strategy = "";
  a.planning_strategy = "ik_goal";

  // The selected result is default-built and names no strategy, so the node's configured one
  // appears at the top level. The flag true is what turns planning_mode into "fast"; the call
  // further down passes false and gets "default".
  const json doc = candidateAttemptsToJson(prepared_, Result(), *node_, true, { a, b });
  // nlohmann::json keeps object keys sorted, which is why the expected lists are alphabetical.
  // Comparing whole key lists catches an added key as well as a lost one.
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{ "attempt_count", "attempts", "candidate_count", "candidates",
                                                    "format_version", "planning_mode", "planning_strategy",
                                                    "target_type" }));
  EXPECT_EQ(doc["attempt_count"], 2u);
  EXPECT_EQ(doc["candidate_count"], 3u);
  EXPECT_EQ(doc["format_version"], 1);
  EXPECT_EQ(doc["planning_mode"], "fast");
  EXPECT_EQ(doc["planning_strategy"], "pose_constraint");  // the node's configured strategy
  EXPECT_EQ(doc["target_type"], "pose");
  const json& c1 = doc["candidates"][1];
  // The label is the index plus one, so candidate 1 is labelled 2. Comparing the complete object
  // also fixes that the angles sit in a nested rpy_rad object and that no further field is
  // written.
  EXPECT_EQ(c1, (json{ { "candidate_index", 1u },
                       { "candidate_label", 2u },
                       { "pose", MoveGroupUtillizer::JsonConverter::poseToJson(pose(0.1)) },
                       { "rpy_rad", { { "pitch", 4.0 }, { "roll", 0.0 }, { "yaw", 0.5 } } },
                       { "source", "arc" } }));

  const json& first = doc["attempts"][0];
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{ "attempt_index", "candidate_index", "candidate_label",
                                                      "candidate_pose", "error_code", "error_message", "gate", "loss",
                                                      "planning_strategy", "pose", "reject_reason", "rpy_rad",
                                                      "source", "success", "timings_us" }));
  EXPECT_EQ(first["gate"], "gate1_ik");
  EXPECT_EQ(first["candidate_label"], 2u);
  EXPECT_EQ(first["planning_strategy"], "ik_goal");
  EXPECT_EQ(first["timings_us"]["thread_id"], 3);
  EXPECT_EQ(first["timings_us"]["durations"]["ompl"], 77);
  EXPECT_EQ(keysOf(first["timings_us"]),
            (std::vector<std::string>{ "candidate_end", "candidate_start", "durations", "endpoint_verify_end",
                                       "ompl_end", "precheck_end", "scene_ready", "thread_id",
                                       "worker_path_verify_end", "worker_path_verify_sampled_states" }));
  // The number of durations is pinned without their names, so adding or dropping one means
  // changing this count too.
  EXPECT_EQ(first["timings_us"]["durations"].size(), 11u);
  EXPECT_EQ(keysOf(first["loss"]), (std::vector<std::string>{ "joint", "orientation", "position", "smoothness", "total" }));

  const json& second = doc["attempts"][1];
  // The first attempt has 15 keys; the three taken from the candidate are left out here, and 15 -
  // 3 = 12. The entry itself is still listed, with its gate and strategy.
  EXPECT_EQ(second.size(), 12u);  // no source, rpy_rad or candidate_pose past the candidates
  EXPECT_EQ(second["gate"], "success");
  EXPECT_EQ(second["planning_strategy"], "pose_constraint");

  // The selected result's strategy is the batch's; nothing at all is fine too.
  Result selected;
  selected.planning_strategy = "joint_goal";
  // Nothing prepared and nothing attempted: the lists must come out as empty arrays and not as
  // null, so a reader can loop over them without a special case.
  const json empty = candidateAttemptsToJson(MoveGroupMaster::LinkPosePrepareResult(), selected, *node_, false, {});
  EXPECT_EQ(empty["attempts"], json::array());
  EXPECT_EQ(empty["candidates"], json::array());
  EXPECT_EQ(empty["attempt_count"], 0u);
  EXPECT_EQ(empty["planning_mode"], "default");
  EXPECT_EQ(empty["planning_strategy"], "joint_goal");
}

TEST_F(Reports, SummaryHasItsKeysAndTheOptionalOnesOnlyWhenTheyApply)
{
  // The braces zero the members that are not set below, which keeps the numbers in the report
  // defined.
  ParallelPlanner::BatchStats stats{};
  stats.total_attempts = 9;
  stats.success_count = 4;
  stats.batch_duration_us = 1500;
  // auto takes a copy, so the changes to the planner settings below stay in this test and do not
  // reach the node's defaults.
  auto options = node_->candidateDefaults();
  options.planner.fast_mode_max_winners = 3;
  options.planner.fast_mode_waiting_for_finals = false;
  Result selected;
  // Negative errors stand for a final pose that was not measured: with -1.0 in both,
  // final_pose_verify is missing from the key list below, while the second summary with errors of
  // 0.0 has it.
  selected.final_position_error_m = -1.0;
  selected.final_orientation_error_rad = -1.0;

  // The two default results are the winners, hence winner_count 2. The joint target list is empty
  // and its flag false, so the targets are the three poses. The null extra leaves the "extra" key
  // out altogether.
  const json s = parallelPlanSummaryToJson({ Result(), Result() }, prepared_, {}, false, true, options, stats, selected,
                                           *node_, true, 42, "", nullptr);
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{ "all_attempts", "candidate_count", "candidate_pose_mode",
                                                  "failure_stage", "fast_mode", "joint_target_count", "max_winners",
                                                  "planning_mode", "planning_strategy", "success",
                                                  "success_attempts", "target_count", "target_type", "thread_stats",
                                                  "timing", "waiting_for_finals", "winner_count" }));
  EXPECT_EQ(s["all_attempts"], 9u);
  EXPECT_EQ(s["success_attempts"], 4u);
  EXPECT_EQ(s["candidate_count"], 3u);
  EXPECT_EQ(s["target_count"], 3u);
  EXPECT_EQ(s["joint_target_count"], 0u);
  EXPECT_EQ(s["target_type"], "pose");
  EXPECT_EQ(s["planning_mode"], "fast");
  EXPECT_EQ(s["fast_mode"], (json{ { "enabled", true }, { "max_winners", 3u }, { "waiting_for_finals", false } }));
  EXPECT_EQ(s["max_winners"], 3u);
  EXPECT_EQ(s["waiting_for_finals"], false);
  EXPECT_EQ(s["winner_count"], 2);
  // Batch time is converted from microseconds, 1500 us to 1.5 ms, while the elapsed time of 42 is
  // passed in as milliseconds and appears unchanged under two keys.
  EXPECT_EQ(s["timing"], (json{ { "planner_batch_ms", 1.5 }, { "service_call_elapsed_ms", 42 },
                                { "service_elapsed_ms", 42 } }));
  EXPECT_EQ(s["thread_stats"]["batch_duration_ms"], 1.5);

  // Joint targets, a default selected result (errors 0), an empty extra object.
  const json j = parallelPlanSummaryToJson({}, MoveGroupMaster::LinkPosePrepareResult(), { { 0.0 }, { 1.0 } }, true,
                                           false, options, stats, Result(), *node_, false, 7, "planning_failed",
                                           json::object());
  EXPECT_EQ(j["target_type"], "joints");
  EXPECT_EQ(j["target_count"], 2u);
  EXPECT_EQ(j["candidate_count"], 0u);
  EXPECT_EQ(j["failure_stage"], "planning_failed");
  // An empty object is not the same as nullptr: the key stays and holds {}. The service relies on
  // this to give a successful call an empty "extra".
  EXPECT_EQ(j["extra"], json::object());
  // An error of exactly 0.0 counts as measured, so the block is present. Its enabled flag is
  // compared with the node's defaults and not with a fixed value, so the test does not depend on
  // the configuration.
  EXPECT_EQ(j["final_pose_verify"], (json{ { "enabled", node_->candidateDefaults().planner.verify_final_pose },
                                            { "orientation_error_rad", 0.0 },
                                            { "position_error_m", 0.0 } }));
  EXPECT_EQ(j.dump().find("\"extra\":{}") != std::string::npos, true);
}

TEST(ReportBatchStats, CarriesEveryCounterAndTiming)
{
  // The numbers are chosen to differ where they can and do not add up: the gates sum to 15 against
  // 3 failures. The conversion copies counters and does not reconcile them.
  ParallelPlanner::BatchStats s{};
  s.total_attempts = 5;
  s.success_count = 2;
  s.failed_count = 3;
  s.gate0_scene = 1;
  s.gate1_ik = 2;
  s.gate2_collision = 3;
  s.gate3_ompl = 4;
  s.gate4_verify = 5;
  s.batch_duration_us = 1500;
  s.utilization_pct = 87.5;
  s.task_ms_min = 1.0;
  s.task_ms_avg = 2.0;
  s.task_ms_max = 3.0;
  s.sampled_states_avg = 4.5;
  s.sampled_states_max = 9;
  const json j = batchStatsToJson(s);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{ "batch_duration_ms", "endpoint_verify_ms", "failed_count",
                                                  "gate0_scene", "gate1_ik", "gate2_collision", "gate3_ompl",
                                                  "gate4_verify", "ompl_ms", "precheck_ms", "success_count",
                                                  "task_ms", "total_attempts", "utilization_pct",
                                                  "worker_path_verify_ms" }));
  EXPECT_EQ(j["batch_duration_ms"], 1.5);
  EXPECT_EQ(j["gate3_ompl"], 4u);
  // The three separate task_ms_* members are gathered into one object whose key already carries
  // the unit.
  EXPECT_EQ(j["task_ms"], (json{ { "avg", 2.0 }, { "max", 3.0 }, { "min", 1.0 } }));
  EXPECT_EQ(j["worker_path_verify_ms"]["sampled_states_max"], 9);
  EXPECT_EQ(j["worker_path_verify_ms"]["sampled_states_avg"], 4.5);
  EXPECT_EQ(j["utilization_pct"], 87.5);
  // Equality in nlohmann::json ignores whether an integer is stored signed or unsigned, so
  // EXPECT_EQ could not notice a change of type; this asks for the stored type itself.
  EXPECT_TRUE(j["gate0_scene"].is_number_unsigned());
}

}  // namespace

namespace
{
// Parsing splits the flat list into rows as long as the group and orders each row by the group's
// names. A failed parse returns false, sets the message and leaves no targets behind.
TEST(JointTargets, FlatRowsBecomeTargetsInGroupOrder)
{
  const std::vector<std::string> group{ "a", "b", "c" };
  std::vector<std::vector<double>> targets;
  std::string message;
  // Columns in the group's order, the count following from the length.
  ASSERT_TRUE(zek_master::parseJointTargets(group, {}, { 1, 2, 3, 4, 5, 6 }, 0, targets, message)) << message;
  // No names means the values are already in group order, and count 0 means it is worked out: 6
  // values / 3 joints = 2 rows.
  EXPECT_EQ(targets, (std::vector<std::vector<double>>{ { 1, 2, 3 }, { 4, 5, 6 } }));
  EXPECT_EQ(message, "");
  // Columns in another order are put into the group's.
  ASSERT_TRUE(zek_master::parseJointTargets(group, { "c", "a", "b" }, { 3, 1, 2, 6, 4, 5 }, 2, targets, message));
  // With columns c, a, b the first row 3, 1, 2 reads c = 3, a = 1, b = 2 and becomes { 1, 2, 3 }.
  // The result equals the one without names, although the vector still held the earlier rows
  // before the call.
  EXPECT_EQ(targets, (std::vector<std::vector<double>>{ { 1, 2, 3 }, { 4, 5, 6 } }));

  struct Case
  {
    std::vector<std::string> planning;
    std::vector<std::string> names;
    std::vector<double> flat;
    uint32_t count;
    std::string message;
  };
  const std::string size_text = "joint_targets_flat size must equal joint_target_count * joint_names.size";
  const double inf = std::numeric_limits<double>::infinity();
  // Rows differ from a valid input in one respect, so the message names the rule that refused it.
  // A duplicate name is reported through the joint it crowds out: "a", "a", "b" has the right
  // length but lacks c. In the infinity row, index 4 is row 1, column 1, hence b; in the NaN row
  // the column's name decides, hence a.
  const std::vector<Case> cases{
    { {}, {}, { 1 }, 0, "planning-group joint names are empty" },
    { group, { "a", "b" }, { 1, 2 }, 0, "joint_names must cover exactly 3 planning joints" },
    { group, {}, { 1, 2 }, 0, size_text },                      // fewer values than one row
    { group, {}, { 1, 2, 3, 4 }, 0, size_text },                // not whole rows
    { group, {}, { 1, 2, 3, 4, 5, 6 }, 3, size_text },          // count disagrees
    { group, {}, { 1, 2, 3 }, 0xFFFFFFFFu, size_text },         // a count whose product wraps in 32 bits
    { group, {}, { 1, 2 }, 0x55555556u, size_text },            // 3 * 0x55555556 wraps to 2
    { group, { "a", "b", "x" }, { 1, 2, 3 }, 0, "missing planning joint: c" },
    { group, { "a", "a", "b" }, { 1, 2, 3 }, 0, "missing planning joint: c" },
    { group, {}, { 1, 2, 3, 4, inf, 6 }, 0, "joint target contains non-finite value for b" },
    { group, { "b", "a", "c" }, { 1, std::nan(""), 3 }, 0, "joint target contains non-finite value for a" },
  };
  for (const auto& c : cases)
  {
    // Starts from a stale row on purpose: the check for an empty vector below then proves that a
    // failing parse clears its output and does not just leave it alone.
    targets = { { 9.0 } };
    message.clear();
    EXPECT_FALSE(zek_master::parseJointTargets(c.planning, c.names, c.flat, c.count, targets, message)) << c.message;
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(targets.empty()) << c.message;
  }
}
}  // namespace
