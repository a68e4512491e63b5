// Losses, batch statistics, ranking and the Chrome trace of the parallel
// planner, on hand-made result tables whose outcome is known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zek/move_group_parallel_planner.hpp"

namespace
{
// The scoring and trace functions read nothing of a planner object.
struct Scoring : ParallelPlanner
{
  using ParallelPlanner::_buildChromeTraceJson;
  using ParallelPlanner::_computeJointLoss;
  using ParallelPlanner::_computeOrientationLoss;
  using ParallelPlanner::_computePositionLoss;
  using ParallelPlanner::_computeSmoothnessLoss;
  using ParallelPlanner::_computeTotalLoss;
  using ParallelPlanner::_evaluateAndRankResults;
};
using Result = ParallelPlanner::PlanningResult;

Result success(uint64_t candidate, uint64_t attempt, double pos, double joint, double ori, double smooth)
{
  Result r;
  r.success = true;
  r.error_code = 1;
  r.candidate_index = candidate;
  r.attempt_index = attempt;
  r.position_loss = pos;
  r.joint_loss = joint;
  r.orientation_loss = ori;
  r.smoothness_loss = smooth;
  return r;
}

Result failure(uint64_t candidate, uint64_t attempt, const std::string& reason)
{
  Result r;
  r.candidate_index = candidate;
  r.attempt_index = attempt;
  r.reject_reason = reason;
  return r;
}

moveit_msgs::msg::RobotTrajectory trajectory(const std::vector<std::vector<double>>& points)
{
  moveit_msgs::msg::RobotTrajectory t;
  for (const auto& p : points)
  {
    trajectory_msgs::msg::JointTrajectoryPoint point;
    point.positions = p;
    t.joint_trajectory.points.push_back(point);
  }
  return t;
}

geometry_msgs::msg::Pose poseWithQuaternion(double x, double y, double z, double w)
{
  geometry_msgs::msg::Pose p;
  p.orientation.x = x;
  p.orientation.y = y;
  p.orientation.z = z;
  p.orientation.w = w;
  return p;
}

std::vector<uint64_t> candidateOrder(const std::vector<Result>& results)
{
  std::vector<uint64_t> order;
  for (const auto& r : results)
    order.push_back(r.candidate_index);
  return order;
}
}  // namespace

TEST(PlannerTypes, DefaultsAndCopies)
{
  const Result empty;
  EXPECT_EQ(empty.thread_id, -1);
  EXPECT_EQ(empty.target_pose.orientation.w, 1.0);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.total_loss, 0.0);
  EXPECT_TRUE(empty.reject_reason.empty());
  EXPECT_EQ(empty.plan.planning_time_, 0.0);

  Result r = success(4, 7, 0.1, 0.2, 0.3, 0.4);
  r.plan.start_state_.joint_state.name = { "xm_joint1" };
  r.plan.trajectory_ = trajectory({ { 0.1 }, { 0.2 } });
  r.candidate_end_us = 1234;
  Result copy(r);
  Result assigned;
  assigned = r;
  for (const Result* c : { &copy, &assigned })
  {
    EXPECT_EQ(c->candidate_index, 4u);
    EXPECT_EQ(c->attempt_index, 7u);
    EXPECT_EQ(c->candidate_end_us, 1234);
    EXPECT_EQ(c->plan.start_state_.joint_state.name, r.plan.start_state_.joint_state.name);
    EXPECT_EQ(c->plan.trajectory_.joint_trajectory.points.size(), 2u);
  }

  const ParallelPlanner::PlannerConfig config;
  EXPECT_EQ(config.max_concurrent_threads, 4);
  EXPECT_EQ(config.planner_id, "RRTConnect");
  EXPECT_EQ(config.move_group_namespace, "/zek_core");
  EXPECT_EQ(config.fast_mode_max_winners, 1u);
  EXPECT_EQ(config.default_loss_weights.orientation, 1.2);
  const ParallelPlanner::GoalConstraintConfig goal;
  EXPECT_EQ(goal.end_effector_link, "link6");
  EXPECT_EQ(goal.workspace_min_z, 0.0);
}

TEST(PlannerLosses, RawLosses)
{
  geometry_msgs::msg::Pose a, b;
  a.position.x = 1.0;
  b.position.y = 2.0;
  b.position.z = 2.0;
  EXPECT_DOUBLE_EQ(Scoring::_computePositionLoss(a, b), 3.0);

  // The joint loss is the L1 path length from the start; points of another size are skipped.
  EXPECT_DOUBLE_EQ(Scoring::_computeJointLoss({ 0.0, 0.0 }, trajectory({ { 0.5, -0.5 }, { 1.0, 1.0 } })), 3.0);
  EXPECT_DOUBLE_EQ(Scoring::_computeJointLoss({ 0.0, 0.0 }, trajectory({ { 1.0 }, { 0.5, 0.0 } })), 0.5);
  EXPECT_EQ(Scoring::_computeJointLoss(std::vector<double>(7, 0.0), trajectory({ std::vector<double>(6, 1.0) })),
            0.0);
  EXPECT_EQ(Scoring::_computeJointLoss({ 0.0 }, trajectory({})), 0.0);

  // z axis down scores 0, up scores pi; an unnormalised quaternion scores as its unit form.
  EXPECT_NEAR(Scoring::_computeOrientationLoss(poseWithQuaternion(1, 0, 0, 0)), 0.0, 1e-12);
  EXPECT_NEAR(Scoring::_computeOrientationLoss(poseWithQuaternion(0, 0, 0, 1)), M_PI, 1e-12);
  EXPECT_NEAR(Scoring::_computeOrientationLoss(poseWithQuaternion(3, 0, 0, 0)), 0.0, 1e-12);
  EXPECT_NEAR(Scoring::_computeOrientationLoss(poseWithQuaternion(std::sin(M_PI / 4), 0, 0, std::cos(M_PI / 4))),
              M_PI / 2, 1e-9);

  // Absolute second differences of the interior points.
  EXPECT_DOUBLE_EQ(Scoring::_computeSmoothnessLoss(trajectory({ { 0.0, 0.0 }, { 1.0, 0.0 }, { 1.0, 2.0 } })), 3.0);
  EXPECT_EQ(Scoring::_computeSmoothnessLoss(trajectory({ { 0.0 }, { 1.0 } })), 0.0);
  // A point shorter than the first is read only as far as it goes.
  EXPECT_DOUBLE_EQ(Scoring::_computeSmoothnessLoss(trajectory({ { 0.0, 0.0 }, { 1.0 }, { 0.0, 5.0 } })), 2.0);
}

TEST(PlannerRanking, NormalisesOverSuccessesAndSortsStably)
{
  const ParallelPlanner::LossWeights weights;  // 1.0, 0.8, 1.2, 0.5
  std::vector<Result> table = {
    success(5, 1, 0.00, 2.0, 0.1, 1.0),  // best position, worst joint
    failure(2, 2, "planning_failed"),
    success(3, 3, 0.02, 1.0, 0.1, 0.5),  // middle everywhere
    success(1, 4, 0.04, 0.0, 0.1, 0.0),  // worst position, best joint
    failure(0, 5, "precheck_no_ik_solution"),
  };
  table[1].total_loss = 42.0;  // failures keep what they arrived with
  const auto ranked = Scoring::_evaluateAndRankResults(table, weights, 2, 1000);

  ASSERT_EQ(ranked.all_results.size(), 5u);
  EXPECT_EQ(candidateOrder(ranked.all_results), (std::vector<uint64_t>{ 5, 2, 3, 1, 0 }));
  // Orientation is equal for all: normalised to 0. Candidate 5: 0 + 0.8 + 0 + 0.5;
  // candidate 3: 0.5 + 0.4 + 0 + 0.25; candidate 1: 1.0 + 0 + 0 + 0.
  EXPECT_NEAR(ranked.all_results[0].total_loss, 1.3, 1e-12);
  EXPECT_NEAR(ranked.all_results[2].total_loss, 1.15, 1e-12);
  EXPECT_NEAR(ranked.all_results[3].total_loss, 1.0, 1e-12);
  EXPECT_EQ(ranked.all_results[1].total_loss, 42.0);
  EXPECT_EQ(candidateOrder(ranked.successful_results), (std::vector<uint64_t>{ 1, 3, 5 }));
  EXPECT_EQ(candidateOrder(ranked.failed_results), (std::vector<uint64_t>{ 2, 0 }));
  for (const auto& r : ranked.all_results)
  {
    EXPECT_EQ(r.batch_success_count, 3);
    EXPECT_EQ(r.batch_attempt_count, 5);
  }
  EXPECT_EQ(ranked.stats.total_attempts, 5u);
  EXPECT_EQ(ranked.stats.success_count, 3u);
  EXPECT_EQ(ranked.stats.failed_count, 2u);
}

TEST(PlannerRanking, TiesAndDegenerateBounds)
{
  const ParallelPlanner::LossWeights weights;
  // A single success normalises to 0 in every component.
  auto one = Scoring::_evaluateAndRankResults({ success(9, 1, 0.3, 0.2, 0.1, 0.4) }, weights, 1, 10);
  ASSERT_EQ(one.successful_results.size(), 1u);
  EXPECT_EQ(one.successful_results[0].total_loss, 0.0);

  // Equal losses: candidate index, then attempt index decide.
  auto ties = Scoring::_evaluateAndRankResults(
      { success(3, 1, 0.1, 0.1, 0.1, 0.1), success(1, 9, 0.1, 0.1, 0.1, 0.1), success(1, 2, 0.1, 0.1, 0.1, 0.1) },
      weights, 1, 10);
  ASSERT_EQ(ties.successful_results.size(), 3u);
  EXPECT_EQ(ties.successful_results[0].candidate_index, 1u);
  EXPECT_EQ(ties.successful_results[0].attempt_index, 2u);
  EXPECT_EQ(ties.successful_results[1].attempt_index, 9u);
  EXPECT_EQ(ties.successful_results[2].candidate_index, 3u);

  // The maximum starts at 0: all-negative values normalise against 0.
  auto negative = Scoring::_evaluateAndRankResults(
      { success(0, 1, -2.0, 0.0, 0.0, 0.0), success(1, 2, -1.0, 0.0, 0.0, 0.0) }, weights, 1, 10);
  EXPECT_NEAR(negative.all_results[0].total_loss, 0.0, 1e-12);
  EXPECT_NEAR(negative.all_results[1].total_loss, 0.5, 1e-12);

  // A NaN loss moves neither bound and its total never moves ahead.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_nan = Scoring::_evaluateAndRankResults(
      { success(1, 1, 0.2, 0.0, 0.0, 0.0), success(2, 2, 0.1, 0.0, 0.0, 0.0), success(0, 3, nan, 0.0, 0.0, 0.0) },
      weights, 1, 10);
  EXPECT_NEAR(with_nan.all_results[0].total_loss, 1.0, 1e-12);
  EXPECT_NEAR(with_nan.all_results[1].total_loss, 0.0, 1e-12);
  EXPECT_TRUE(std::isnan(with_nan.all_results[2].total_loss));
  EXPECT_EQ(with_nan.successful_results.front().candidate_index, 2u);

  // Total loss with explicit bounds, and with a collapsed range.
  Result r = success(0, 0, 0.5, 2.0, 1.0, 9.0);
  Scoring::_computeTotalLoss(r, ParallelPlanner::LossWeights{ 1.0, 2.0, 3.0, 4.0 }, { 0.0, 1.0, 1.0, 0.0 },
                             { 1.0, 3.0, 1.0, nan });
  EXPECT_NEAR(r.total_loss, 0.5 * 1.0 + 0.5 * 2.0, 1e-12);
}

TEST(PlannerRanking, GateCountersAndTimingStatistics)
{
  // Reason -> gate, in the order the ranking tests them.
  const std::vector<std::pair<std::string, int>> reasons = {
    { "planning_scene_null", 0 },         { "planning_scene_not_ready", 0 },
    { "precheck_no_ik_solution", 1 },     { "precheck_joint_model_group_null", 1 },
    { "precheck_goal_state_collision", 2 }, { "target_bounds_violation", 2 },
    { "planning_failed", 3 },             { "", 3 },
    { "Invalid link", 3 },                { "invalid_joint_goal", 3 },
    { "final_pose_verify_failed", 4 },    { "final_pose_out_of_tolerance", 4 },
    { "endpoint_verify_failed", 4 },      { "endpoint_verify_error", 4 },
    { "post_path_verify_collision", 4 },
  };
  for (const auto& [reason, gate] : reasons)
  {
    const auto stats = Scoring::_evaluateAndRankResults({ failure(0, 1, reason) }, {}, 1, 10).stats;
    const uint64_t gates[5] = { stats.gate0_scene, stats.gate1_ik, stats.gate2_collision, stats.gate3_ompl,
                                stats.gate4_verify };
    for (int g = 0; g < 5; ++g)
      EXPECT_EQ(gates[g], g == gate ? 1u : 0u) << "reason '" << reason << "' gate " << g;
  }

  // Timing: only finished results count; each row over its own positive values.
  Result a = success(0, 1, 0, 0, 0, 0);
  a.finished = true;
  a.total_duration_us = 4000;
  a.precheck_duration_us = 1000;
  a.ompl_duration_us = 2000;
  a.worker_path_verify_duration_us = 500;
  a.worker_path_verify_sampled_states = 30;
  Result b = failure(1, 2, "planning_failed");
  b.finished = true;
  b.candidate_start_us = 100;
  b.candidate_end_us = 2100;  // no total: the span counts
  b.ompl_duration_us = 1500;
  Result c = failure(2, 3, "planning_failed");  // not finished: counted in its gate only
  c.total_duration_us = 99000;
  const auto stats = Scoring::_evaluateAndRankResults({ a, b, c }, {}, 2, 5000).stats;
  EXPECT_EQ(stats.gate3_ompl, 2u);
  EXPECT_DOUBLE_EQ(stats.task_ms_avg, 3.0);
  EXPECT_DOUBLE_EQ(stats.task_ms_min, 2.0);
  EXPECT_DOUBLE_EQ(stats.task_ms_max, 4.0);
  EXPECT_DOUBLE_EQ(stats.precheck_ms_avg, 1.0);
  EXPECT_DOUBLE_EQ(stats.ompl_ms_avg, 1.75);
  EXPECT_DOUBLE_EQ(stats.ompl_ms_max, 2.0);
  EXPECT_DOUBLE_EQ(stats.worker_path_verify_ms_max, 0.5);
  EXPECT_DOUBLE_EQ(stats.sampled_states_avg, 30.0);
  EXPECT_EQ(stats.sampled_states_max, 30);
  EXPECT_DOUBLE_EQ(stats.utilization_pct, 6000.0 / (2 * 5000) * 100.0);
  EXPECT_EQ(stats.batch_duration_us, 5000);
  EXPECT_EQ(Scoring::_evaluateAndRankResults({ a }, {}, 0, 5000).stats.utilization_pct, 0.0);

  const auto empty = Scoring::_evaluateAndRankResults({}, {}, 4, 0);
  EXPECT_TRUE(empty.all_results.empty());
  EXPECT_EQ(empty.stats.total_attempts, 0u);
  EXPECT_EQ(empty.stats.task_ms_min, 0.0);
}

namespace
{
// One finished success on worker 1 with every stage, one failure at the
// pre-check on worker 0, and one unfinished result that writes nothing.
std::vector<Result> traceTable()
{
  Result ok = success(2, 1, 0, 0, 0, 0);
  ok.finished = true;
  ok.thread_id = 1;
  ok.candidate_start_us = 10;
  ok.scene_ready_us = 30;
  ok.precheck_end_us = 50;
  ok.ompl_end_us = 250;
  ok.endpoint_verify_end_us = 260;
  ok.endpoint_verify_duration_us = 10;
  ok.worker_path_verify_end_us = 300;
  ok.worker_path_verify_duration_us = 40;
  ok.candidate_end_us = 310;

  Result coll = failure(0, 2, "precheck_goal_state_collision");
  coll.finished = true;
  coll.thread_id = 0;
  coll.candidate_start_us = 5;
  coll.scene_ready_us = 20;
  coll.precheck_end_us = 45;
  coll.ompl_end_us = 45;
  coll.endpoint_verify_end_us = 45;
  coll.worker_path_verify_end_us = 45;
  coll.candidate_end_us = 45;

  Result pending = failure(1, 3, "planning_failed");
  pending.candidate_end_us = 9999;
  return { ok, coll, pending };
}
}  // namespace

TEST(PlannerTrace, GoldenCompactText)
{
  const std::string expected =
      "[{\"name\":\"candidate\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":10,\"dur\":300,\"pid\":7,\"tid\":1,"
      "\"cname\":\"good\",\"args\":{\"candidate\":2,\"reason\":\"\"}},\n"
      "{\"name\":\"scene\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":10,\"dur\":20,\"pid\":7,\"tid\":1,\"cname\":\"grey\"},\n"
      "{\"name\":\"precheck\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":30,\"dur\":20,\"pid\":7,\"tid\":1,\"cname\":\"grey\"},\n"
      "{\"name\":\"ompl\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":50,\"dur\":200,\"pid\":7,\"tid\":1,\"cname\":\"good\"},\n"
      "{\"name\":\"endpoint_verify\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":250,\"dur\":10,\"pid\":7,\"tid\":1,"
      "\"cname\":\"grey\"},\n"
      "{\"name\":\"path_verify\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":260,\"dur\":40,\"pid\":7,\"tid\":1,"
      "\"cname\":\"grey\"},\n"
      "{\"name\":\"response\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":300,\"dur\":10,\"pid\":7,\"tid\":1,\"cname\":\"grey\"},\n"
      "{\"name\":\"candidate\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":5,\"dur\":40,\"pid\":7,\"tid\":0,\"cname\":\"bad\","
      "\"args\":{\"candidate\":0,\"reason\":\"precheck_goal_state_collision\"}},\n"
      "{\"name\":\"scene\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":5,\"dur\":15,\"pid\":7,\"tid\":0,\"cname\":\"grey\"},\n"
      "{\"name\":\"precheck\",\"cat\":\"plan\",\"ph\":\"X\",\"ts\":20,\"dur\":25,\"pid\":7,\"tid\":0,\"cname\":\"bad\"},\n"
      "{\"name\":\"batch_7_end\",\"ph\":\"i\",\"s\":\"g\",\"ts\":310,\"pid\":7,\"tid\":0}\n"
      "]";
  EXPECT_EQ(Scoring::_buildChromeTraceJson(traceTable(), 7, 123), expected);
}

TEST(PlannerTrace, EdgeCasesOfTheText)
{
  // No finished result: only the end event, at the fallback time.
  EXPECT_EQ(Scoring::_buildChromeTraceJson({}, 3, 4567),
            "[{\"name\":\"batch_3_end\",\"ph\":\"i\",\"s\":\"g\",\"ts\":4567,\"pid\":3,\"tid\":0}\n]");

  // A zero-length attempt lasts 1; an exception text is escaped.
  Result odd = failure(4, 1, "bad \"link\"\\\n\x01");
  odd.finished = true;
  odd.thread_id = 2;
  odd.candidate_start_us = 50;
  odd.candidate_end_us = 50;
  odd.scene_ready_us = odd.precheck_end_us = odd.ompl_end_us = 50;
  odd.endpoint_verify_end_us = odd.worker_path_verify_end_us = 50;
  const std::string text = Scoring::_buildChromeTraceJson({ odd }, 1, 0);
  EXPECT_NE(text.find("\"ts\":50,\"dur\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"reason\":\"bad \\\"link\\\"\\\\\\n\\u0001\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"cname\":\"yellow\""), std::string::npos);
  EXPECT_NE(text.find("\"ts\":50,\"pid\":1,\"tid\":0}"), std::string::npos) << text;

  // Colours of the attempt by reason.
  const std::vector<std::pair<std::string, std::string>> colours = {
    { "planning_scene_null", "terrible" }, { "planning_scene_not_ready", "terrible" },
    { "precheck_no_ik_solution", "bad" },  { "", "yellow" },
    { "final_pose_out_of_tolerance", "yellow" },
  };
  for (const auto& [reason, colour] : colours)
  {
    Result r = failure(0, 1, reason);
    r.finished = true;
    r.candidate_end_us = 10;
    const std::string t = Scoring::_buildChromeTraceJson({ r }, 1, 0);
    EXPECT_EQ(t.find("{\"name\":\"candidate\""), 1u);
    EXPECT_NE(t.find("\"cname\":\"" + colour + "\",\"args\""), std::string::npos) << reason << ": " << t;
  }
}

TEST(PlannerTrace, ParsesAsTraceEvents)
{
  auto table = traceTable();
  Result exception_text = failure(8, 4, "Invalid \"link\"\n\tat\\x");
  exception_text.finished = true;
  exception_text.thread_id = 3;
  exception_text.candidate_start_us = 60;
  exception_text.candidate_end_us = 90;
  table.push_back(exception_text);

  const nlohmann::json trace = nlohmann::json::parse(Scoring::_buildChromeTraceJson(table, 12, 0));
  ASSERT_TRUE(trace.is_array());
  ASSERT_FALSE(trace.empty());
  for (size_t i = 0; i + 1 < trace.size(); ++i)
  {
    const auto& e = trace[i];
    EXPECT_EQ(e.at("ph"), "X");
    EXPECT_TRUE(e.at("ts").is_number_integer());
    EXPECT_TRUE(e.at("dur").is_number_integer());
    EXPECT_GT(e.at("dur").get<int64_t>(), 0);
    EXPECT_EQ(e.at("pid"), 12);
    EXPECT_EQ(e.at("cat"), "plan");
  }
  const auto& end = trace.back();
  EXPECT_EQ(end.at("ph"), "i");
  EXPECT_EQ(end.at("name"), "batch_12_end");
  EXPECT_EQ(end.at("ts"), 310);
  bool found = false;
  for (const auto& e : trace)
    if (e.at("name") == "candidate" && e.at("args").at("candidate") == 8)
    {
      EXPECT_EQ(e.at("args").at("reason"), "Invalid \"link\"\n\tat\\x");
      found = true;
    }
  EXPECT_TRUE(found);
}
