/*
 * Checks which attention signals an agent raises when it finishes or needs input, given where the
 * user is looking and how long ago the last full set was given. A first answer brings the full
 * set, one inside the debounce time only the badges, and a user who is watching gets nothing. Time
 * is passed in as a plain number, so the tests need no clock, while the policy object carries the
 * debounce state from call to call.
 */
#include <vesk/core/AgentAttentionPolicy.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vesk {
namespace {

using Policy = AgentAttentionPolicy;
using Tier = Policy::Tier;
using Signal = Policy::Signal;
using Situation = Policy::Situation;
using enum AgentAttentionPolicy::Signal;

const std::set<Signal> kQuiet{tabBadge, dockBadge};
const std::set<Signal> kFull{tabBadge, dockBadge, systemNotification, toast, sound};
const std::set<Signal> kFullBounce{tabBadge, dockBadge, systemNotification,
                                   toast,    sound,     dockBounce};

std::string describe(const Situation& s) {
  return std::string("appActive=") + (s.appActive ? "1" : "0") +
         " tabVisible=" + (s.tabVisible ? "1" : "0") + " windowKey=" + (s.windowKey ? "1" : "0");
}

// Every situation, both tiers: the first answer, then one inside the debounce time.
TEST(AgentAttentionPolicy, MatrixOfSituations) {
  for (int bits = 0; bits < 8; ++bits) {
    const Situation situation{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    SCOPED_TRACE(describe(situation));
    // All three flags must be true (7); with one of them false, as in 6, the user is no longer
    // watching.
    EXPECT_EQ(situation.watching(), bits == 7);
    for (const Tier tier : {Tier::finished, Tier::needsInput}) {
      SCOPED_TRACE(std::string(toString(tier)));
      Policy policy(10);
      std::set<Signal> first = kFull;
      if (tier == Tier::needsInput && !situation.appActive) first = kFullBounce;
      // Set last, because watching overrides both of the sets chosen above.
      if (situation.watching()) first = {};
      EXPECT_EQ(policy.signals(tier, situation, 100), first);
      // 105 is 5 after the first answer, half of the debounce time of 10.
      EXPECT_EQ(policy.signals(tier, situation, 105), situation.watching() ? first : kQuiet);
    }
  }
}

TEST(AgentAttentionPolicy, DebounceOverTime) {
  const Situation away{false, true, true};
  const Situation inApp{true, false, true};
  const Situation watching{true, true, true};
  struct Step {
    Tier tier;
    Situation situation;
    double at;
    std::set<Signal> expected;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // In the second row the full set at 12 is 12 after the one at 0; counted from the quiet answer
  // at 8 it would be only 4, and quiet.
  const Row rows[] = {
      {"inside the debounce time only badges; exactly at it the full set again",
       {{Tier::finished, inApp, 0, kFull},
        {Tier::finished, inApp, 9.999, kQuiet},
        {Tier::finished, inApp, 10, kFull},
        {Tier::finished, inApp, 15, kQuiet}}},
      {"quiet answers do not extend the debounce",
       {{Tier::finished, inApp, 0, kFull},
        {Tier::finished, inApp, 8, kQuiet},
        {Tier::finished, inApp, 12, kFull}}},
      {"watching answers nothing and does not delay the next full set",
       {{Tier::needsInput, watching, 0, {}},
        {Tier::needsInput, away, 1, kFullBounce},
        {Tier::needsInput, watching, 2, {}},
        {Tier::needsInput, away, 3, kQuiet}}},
      {"tiers are debounced independently",
       {{Tier::needsInput, away, 0, kFullBounce},
        {Tier::finished, away, 1, kFull},
        {Tier::needsInput, away, 2, kQuiet},
        {Tier::finished, away, 3, kQuiet}}},
      {"a clock stepping back counts as inside the debounce time",
       {{Tier::finished, away, 100, kFull}, {Tier::finished, away, 50, kQuiet}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own policy, or the time of the last full set would carry over into the
    // next row.
    Policy policy(10);
    for (const Step& step : row.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at));
      EXPECT_EQ(policy.signals(step.tier, step.situation, step.at), step.expected);
    }
  }
}

TEST(AgentAttentionPolicy, ResetAndDebounceSetting) {
  const Situation away{false, false, false};
  Policy policy(10);
  EXPECT_EQ(policy.signals(Tier::finished, away, 0), kFull);
  EXPECT_EQ(policy.signals(Tier::finished, away, 1), kQuiet);
  policy.reset();
  // Reset forgets the earlier answers but keeps the debounce time, so the call at 2 brings the
  // full set again.
  EXPECT_EQ(policy, Policy(10));
  EXPECT_EQ(policy.signals(Tier::finished, away, 2), kFull);
  policy.setDebounce(0);
  EXPECT_EQ(policy.debounce(), 0);
  // With a debounce time of 0, even a call at the same moment is past it.
  EXPECT_EQ(policy.signals(Tier::finished, away, 2), kFull);
}

}  // namespace
}  // namespace vesk
