// Assertions on the feedback stages an action client saw. An action client
// drops feedback that arrives before it holds the goal handle (rclcpp_action
// does the same), so a goal's first stages may be missing from what a test
// recorded; what the protocol does guarantee is the order of the stages that
// do arrive, and that the last one published well after acceptance arrives.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stage_sequence
{
inline std::string listText(const std::vector<std::string>& stages)
{
  std::string text = "{";
  for (std::size_t i = 0; i < stages.size(); ++i)
    text += (i ? ", \"" : "\"") + stages[i] + "\"";
  return text + "}";
}

/// True when `seen` is `expected` with some entries left out, in order.
inline bool isInOrderSubsequence(const std::vector<std::string>& seen, const std::vector<std::string>& expected)
{
  std::size_t next = 0;
  for (const auto& stage : seen)
  {
    while (next < expected.size() && expected[next] != stage)
      ++next;
    if (next == expected.size())
      return false;
    ++next;
  }
  return true;
}

/// `seen` is an in-order subsequence of `expected`, none repeated, ending
/// with expected's final stage.
/// Use: EXPECT_TRUE(stage_sequence::StagesEndingWithFinal(run.stages, {"planning", "executing", "succeeded"}));
inline ::testing::AssertionResult StagesEndingWithFinal(const std::vector<std::string>& seen,
                                                        const std::vector<std::string>& expected)
{
  if (!isInOrderSubsequence(seen, expected))
    return ::testing::AssertionFailure() << "stages " << listText(seen) << " are not an in-order part of "
                                         << listText(expected);
  if (expected.empty() || seen.empty() || seen.back() != expected.back())
    return ::testing::AssertionFailure() << "stages " << listText(seen) << " do not end with the final stage of "
                                         << listText(expected);
  return ::testing::AssertionSuccess();
}

/// `seen` is an in-order subsequence of `expected`, none repeated (possibly
/// empty): for goals whose every stage may come before the client holds the
/// handle.
inline ::testing::AssertionResult StagesWithin(const std::vector<std::string>& seen,
                                               const std::vector<std::string>& expected)
{
  if (!isInOrderSubsequence(seen, expected))
    return ::testing::AssertionFailure() << "stages " << listText(seen) << " are not an in-order part of "
                                         << listText(expected);
  return ::testing::AssertionSuccess();
}
}  // namespace stage_sequence
