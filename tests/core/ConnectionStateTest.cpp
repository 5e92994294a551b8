/*
 * Checks how a failed or dropped connection leads to a timed retry or a stop. A failure is first
 * put in a class; the scheduler uses that class to pick its fast or slow policy, and the policy
 * turns an attempt number into a delay. Randomness is passed in as a function, so jittered delays
 * can be compared exactly. The scheduler tables are sequences run on one object: a row's expected
 * values depend on the rows before it, so rows cannot be reordered or removed on their own.
 */
#include "support/SessionSupport.hpp"
#include <vesk/core/ConnectionState.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

namespace vesk {
namespace {

using Decision = ReconnectScheduler::Decision;
using StopReason = ReconnectScheduler::StopReason;

// Random sources that return one end of the range, and one that must never be asked.
const RandomInRange lowest = [](double lower, double) { return lower; };
const RandomInRange highest = [](double, double upper) { return upper; };
// ADD_FAILURE marks the test as failed but lets it run on, so a value must still be returned; 1 is
// the factor that leaves a delay unscaled.
const RandomInRange unused = [](double, double) -> double {
  ADD_FAILURE() << "random called";
  return 1;
};

// Serves as both attempt number and attempt limit, to show that doubling the delay that often
// neither overflows nor loses the cap.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

TEST(ConnectionState, OnlyConnectedIsLive) {
  EXPECT_TRUE(ConnectionState::connected().isLive());
  for (const auto& state : {ConnectionState::idle(), ConnectionState::connecting(),
                            ConnectionState::reconnecting(1), ConnectionState::disconnected("x")}) {
    SCOPED_TRACE(describe(state));
    EXPECT_FALSE(state.isLive());
  }
  // Equality takes in the attempt number and the reason, not just the kind of state.
  EXPECT_EQ(ConnectionState::reconnecting(2), ConnectionState::reconnecting(2));
  EXPECT_NE(ConnectionState::reconnecting(2), ConnectionState::reconnecting(3));
  EXPECT_NE(ConnectionState::disconnected("a"), ConnectionState::disconnected("b"));
}

TEST(ConnectionState, PolicyDelays) {
  const ReconnectPolicy plain{.base = 1, .maxDelay = 30, .maxAttempts = 7, .jitter = 0};
  struct Row {
    const char* name;
    ReconnectPolicy policy;
    std::int64_t attempt;
    const RandomInRange* random;
    std::optional<double> delay;
  };
  // The delay is base times 2^(attempt - 1), cut to maxDelay: attempt 5 gives 16, attempt 6 would
  // give 32 and becomes 30. Attempts outside 1 to maxAttempts give no delay. The cap also holds
  // after jitter, so 1 * 1.25 becomes 1.1 under a cap of 1.1. A zero base must stay 0 even at a
  // huge attempt, where 0 times infinity would be NaN. Attempt 64 expects 2^63, one more than a
  // signed 64-bit integer can hold.
  const Row rows[] = {
      {"attempt 1", plain, 1, &unused, 1},
      {"attempt 2", plain, 2, &unused, 2},
      {"attempt 5", plain, 5, &unused, 16},
      {"capped", plain, 6, &unused, 30},
      {"last", plain, 7, &unused, 30},
      {"past the last", plain, 8, &unused, std::nullopt},
      {"zero", plain, 0, &unused, std::nullopt},
      {"negative", plain, -3, &unused, std::nullopt},
      {"no attempts allowed", {1, 30, 0, 0}, 1, &unused, std::nullopt},
      {"jitter up", {1, 30, 3, 0.25}, 1, &highest, 1.25},
      {"jitter down", {1, 30, 3, 0.25}, 1, &lowest, 0.75},
      {"jitter capped", {1, 1.1, 3, 0.25}, 1, &highest, 1.1},
      {"jitter on the cap", {1, 30, 9, 0.5}, 9, &highest, 30},
      {"negative jitter", {1, 30, 3, -0.5}, 2, &unused, 2},
      {"huge attempt", {1, 30, int64Max, 0}, int64Max, &unused, 30},
      {"huge attempt, zero base", {0, 30, int64Max, 0}, int64Max, &unused, 0},
      {"attempt 64", {1, 1e300, 100, 0}, 64, &unused, 9223372036854775808.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.policy.delay(row.attempt, *row.random), row.delay);
  }
  // Without a random function there is no jitter, and no call.
  EXPECT_EQ((ReconnectPolicy{1, 30, 3, 0.2}).delay(2, RandomInRange{}), 2);
}

TEST(ConnectionState, PolicyPassesTheJitterRange) {
  // Holding exactly one pair at the end also proves that the random function is asked once per
  // delay. It gets the range of a factor, 1 - 0.25 to 1 + 0.25, not of seconds; the returned 1.0
  // leaves 4 * 2^2 = 16.
  std::vector<std::pair<double, double>> ranges;
  const RandomInRange recording = [&](double lower, double upper) {
    ranges.emplace_back(lower, upper);
    return 1.0;
  };
  EXPECT_EQ((ReconnectPolicy{4, 30, 3, 0.25}).delay(3, recording), 16);
  EXPECT_EQ(ranges, (std::vector<std::pair<double, double>>{{0.75, 1.25}}));
}

TEST(ConnectionState, Classification) {
  using C = ReconnectFailureClass;
  struct Row {
    TransportError failure;
    C expected;
  };
  // Errors of the sftp kind are classed by their message. Case does not matter and the phrase may
  // stand in the middle, but "connect failed" without the parentheses is not recognised. Whatever
  // is not recognised, an empty message included, counts as having touched the server, which puts
  // it on the slow tier.
  const Row rows[] = {
      {TransportError::authFailed(), C::authRejected},
      {TransportError::hostKeyMismatch(), C::fatal},
      {TransportError::notConnected(), C::serverTouched},
      {TransportError::noShell(), C::serverTouched},
      {TransportError::authUnavailable(), C::serverTouched},
      {TransportError::canceled(), C::serverTouched},
      {TransportError::sftp("DNS Resolution failed for example.org"), C::serverUntouched},
      {TransportError::sftp("socket() failed: EMFILE"), C::serverUntouched},
      {TransportError::sftp("CONNECT() FAILED: refused"), C::serverUntouched},
      {TransportError::sftp("ssh: connect() timed out after 10 s"), C::serverUntouched},
      {TransportError::sftp("connect failed"), C::serverTouched},
      {TransportError::sftp("connection reset by peer"), C::serverTouched},
      {TransportError::sftp(""), C::serverTouched},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(describe(row.failure));
    EXPECT_EQ(C::classify(row.failure), row.expected);
  }
  // Errors of other types than TransportError get the same default.
  EXPECT_EQ(C::classify(std::make_error_code(std::errc::timed_out)), C::serverTouched);
  EXPECT_EQ(C::classify(LocalReadError{}), C::serverTouched);

  // Four entries left in the set mean that no two classes compare equal; it also needs the class
  // to be hashable.
  const std::unordered_set<C> all{C::serverUntouched, C::serverTouched, C::authRejected, C::fatal};
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(toString(C::fatal), "fatal");
}

// One scheduler fed a sequence of failures; each step checks the decision and counters.
struct Step {
  ReconnectFailureClass failure;
  Decision decision;
  // Both counters are the values after the step's call to next.
  std::int64_t authFailures;
  std::int64_t touchedStreak;
};

// The scheduler is taken by reference and keeps its state, so a test can call this several times
// and carry on where the last table ended. With the default random source, any request for jitter
// fails the test.
void runSteps(ReconnectScheduler& scheduler, std::span<const Step> steps,
              const RandomInRange& random = unused) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + ", " + std::string(toString(steps[i].failure)));
    // This call moves the counters, so it has to come before the two checks below.
    EXPECT_EQ(scheduler.next(steps[i].failure, random), steps[i].decision);
    EXPECT_EQ(scheduler.authFailures(), steps[i].authFailures);
    EXPECT_EQ(scheduler.touchedStreak(), steps[i].touchedStreak);
  }
}

// Gives 0.5, 1 and 2 before its three attempts are spent; the slow tier below gives 10 and 20.
const ReconnectPolicy fastTier{.base = 0.5, .maxDelay = 4, .maxAttempts = 3, .jitter = 0};
const ReconnectPolicy slowTier{.base = 10, .maxDelay = 60, .maxAttempts = 2, .jitter = 0};
using C = ReconnectFailureClass;

TEST(ConnectionState, SchedulerTiersAndFallbacks) {
  // The third argument is the number of rejected logins at which to stop, the fourth whether to
  // stop for them at all.
  ReconnectScheduler scheduler(fastTier, slowTier, 3, true);
  const Step steps[] = {
      {C::serverUntouched, Decision::retry(0.5), 0, 0},
      {C::serverUntouched, Decision::retry(1), 0, 0},
      {C::serverUntouched, Decision::retry(2), 0, 0},
      {C::serverUntouched, Decision::retry(2.0), 0, 0},  // fast tier spent: every 2 s
      {C::serverUntouched, Decision::retry(2.0), 0, 0},
      {C::serverTouched, Decision::retry(10), 0, 1},
      {C::serverTouched, Decision::retry(20), 0, 2},
      {C::serverTouched, Decision::retry(300.0), 0, 3},  // slow tier spent: every 300 s
      {C::serverTouched, Decision::retry(300.0), 0, 4},
      // A network failure restarts the slow tier; the fast tier goes on where it was.
      {C::serverUntouched, Decision::retry(2.0), 0, 0},
      {C::serverTouched, Decision::retry(10), 0, 1},
  };
  runSteps(scheduler, steps);
}

TEST(ConnectionState, SchedulerStops) {
  {
    SCOPED_TRACE("rejected logins stop at the limit");
    ReconnectScheduler scheduler(fastTier, slowTier, 3, true);
    // The rejection that reaches the limit is counted as a login failure but uses up no slow
    // attempt, so the streak stays at 2. The serverTouched after it is therefore slow attempt 3,
    // past the tier's two, and gets 300.
    const Step steps[] = {
        {C::authRejected, Decision::retry(10), 1, 1},
        {C::authRejected, Decision::retry(20), 2, 2},
        {C::authRejected, Decision::stop(StopReason::authRejected), 3, 2},
        // No stopped state: the next failure is answered afresh.
        {C::serverTouched, Decision::retry(300), 3, 3},
        {C::authRejected, Decision::stop(StopReason::authRejected), 4, 3},
    };
    runSteps(scheduler, steps);
  }
  {
    SCOPED_TRACE("rejected logins never stop when disabled");
    // The limit of 1 would stop at the first rejection if the last argument were true.
    ReconnectScheduler scheduler(fastTier, slowTier, 1, false);
    const Step steps[] = {
        {C::authRejected, Decision::retry(10), 1, 1},
        {C::authRejected, Decision::retry(20), 2, 2},
        {C::authRejected, Decision::retry(300), 3, 3},
    };
    runSteps(scheduler, steps);
  }
  {
    SCOPED_TRACE("a changed host key stops at once and changes nothing");
    ReconnectScheduler scheduler(fastTier, slowTier, 3, true);
    // The fatal row in the middle leaves the streak at 1, so the next failure gets the second slow
    // delay, 20, as if nothing had come between.
    const Step steps[] = {
        {C::fatal, Decision::stop(StopReason::hostKeyChanged), 0, 0},
        {C::serverTouched, Decision::retry(10), 0, 1},
        {C::fatal, Decision::stop(StopReason::hostKeyChanged), 0, 1},
        {C::serverTouched, Decision::retry(20), 0, 2},
    };
    runSteps(scheduler, steps);
  }
}

TEST(ConnectionState, SchedulerPathChangeAndReset) {
  ReconnectScheduler scheduler(fastTier, slowTier, 5, true);
  const Step before[] = {
      {C::serverUntouched, Decision::retry(0.5), 0, 0},
      {C::serverUntouched, Decision::retry(1), 0, 0},
      {C::authRejected, Decision::retry(10), 1, 1},
      {C::serverTouched, Decision::retry(20), 1, 2},
  };
  runSteps(scheduler, before);

  // A new network path restarts both tiers but keeps the count of rejected logins, so changing
  // networks does not win more tries with a refused login.
  scheduler.pathChanged();
  EXPECT_EQ(scheduler.authFailures(), 1);
  EXPECT_EQ(scheduler.touchedStreak(), 0);
  const Step afterPathChange[] = {
      {C::serverUntouched, Decision::retry(0.5), 1, 0},
      {C::serverTouched, Decision::retry(10), 1, 1},
  };
  runSteps(scheduler, afterPathChange);

  scheduler.reset();
  EXPECT_EQ(scheduler, ReconnectScheduler(fastTier, slowTier, 5, true));
}

TEST(ConnectionState, SchedulerJitterAndInitialDelay) {
  const ReconnectPolicy jittery{.base = 1, .maxDelay = 1.25, .maxAttempts = 2, .jitter = 0.5};
  ReconnectScheduler scheduler(jittery, jittery, 3, true);
  // Asking for the initial delay uses up no attempt: after these two calls the first step below
  // still gets fast attempt 1, although the policy allows only two.
  EXPECT_EQ(scheduler.initialDelay(lowest), 0.5);
  EXPECT_EQ(scheduler.initialDelay(highest), 1.25);  // 1.5 capped
  const Step high[] = {
      {C::serverUntouched, Decision::retry(1.25), 0, 0},
      {C::serverTouched, Decision::retry(1.25), 0, 1},
  };
  runSteps(scheduler, high, highest);
  // Fast attempt 2 shows that the cap is applied before jitter as well as after: 2 is cut to 1.25
  // and then halved to 0.625, where halving first would give 1. The last row's 2.0 lies above
  // maxDelay, so the fallback is not capped by the policy either.
  const Step low[] = {
      {C::serverUntouched, Decision::retry(0.625), 0, 0},  // fast attempt 2: 1.25 * 0.5
      {C::serverTouched, Decision::retry(0.5), 0, 1},      // slow restarted by the line above
      {C::serverUntouched, Decision::retry(2.0), 0, 0},    // fallbacks take no jitter
  };
  runSteps(scheduler, low, lowest);

  // A policy without attempts has no delay for attempt 1, so the result is a fixed 0.5 and not the
  // base of 1. In the next line the base of 3 is cut to the cap of 2.
  EXPECT_EQ(ReconnectScheduler({1, 30, 0, 0}, slowTier, 1, true).initialDelay(unused), 0.5);
  EXPECT_EQ(ReconnectScheduler({3, 2, 1, 0}, slowTier, 1, true).initialDelay(unused), 2);
}

}  // namespace
}  // namespace vesk
