/*
 * Drives SessionManager through start, typing, resizing and dropped connections over a recording
 * mock transport, with waiting and jitter injected so that delays are recorded instead of slept. A
 * test builds a Session, uses its hooks to break the connection or type keys at a chosen moment,
 * and compares the logged events or the bytes sent. The path under test is connect, open the
 * shell, send the re-attach line, send the buffered keys, then report connected. A drop or a
 * failed send disconnects once and repeats that path after growing delays, until it succeeds or
 * the attempts run out.
 */
#include "support/SessionSupport.hpp"
#include <vesk/core/SessionManager.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vesk {
namespace {

using test::bytesOf;
using test::runAwait;
using test::runTogether;
using test::textOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// With no jitter the delays are exact: 1, 2 and 4 seconds, well below maxDelay.
const ReconnectPolicy threeTries{.base = 1, .maxDelay = 30, .maxAttempts = 3, .jitter = 0};
// Written here without its newline; the manager adds one when it sends the line.
const char* const reattach = "tmux new-session -A -s 'vesk'";

// One manager over a recording MockTransport. `events` interleaves, in the order they
// happen, the transport calls, "state <state>" for every reported change and
// "sleep <seconds>" for every wait.
struct Session {
  // The callbacks set up here capture this, so a Session has to stay at the address where it was
  // built.
  explicit Session(ReconnectPolicy policy = threeTries,
                   std::optional<std::string> reattachCommand = std::nullopt,
                   bool yieldEachCall = false)
      : mock(std::make_shared<MockTransport>()),
        transport(std::make_shared<test::RecordingTransport>(mock)),
        manager(
            transport, SSHConfig{.host = "h", .port = 22, .username = "u", .auth = {}}, policy,
            "xterm-256color", 80, 24, std::move(reattachCommand),
            [this](double seconds) -> asio::awaitable<void> {
              // Recorded before the hook runs, so sleeps.size() is already the number of the
              // current wait, counted from 1.
              sleeps.push_back(seconds);
              // The log cuts off fractions of a second; sleeps keeps the exact value.
              events.push_back("sleep " + std::to_string(static_cast<int>(seconds)));
              if (duringSleep) co_await duringSleep(sleeps.size());
            },
            [this](double lower, double upper) {
              jitterRanges.emplace_back(lower, upper);
              return upper;
            }) {
    transport->yieldEachCall = yieldEachCall;
    transport->before = [this](std::string_view call) {
      // Logged before the hook runs, so a call that fails because the hook drops the connection
      // still appears in events.
      events.emplace_back(call);
      if (beforeCall) beforeCall(call);
    };
    manager.setOnStateChange(
        [this](const ConnectionState& state) { events.push_back("state " + describe(state)); });
  }

  std::int64_t callsNamed(std::string_view name) const {
    // Whole strings are compared, so "connect" does not count "disconnect", and a call with
    // arguments must be given in full.
    return std::ranges::count_if(transport->calls,
                                 [&](const std::string& call) { return call == name; });
  }

  // Members are initialized in declaration order: the transport needs the mock, and the manager
  // needs the transport.
  std::shared_ptr<MockTransport> mock;
  std::shared_ptr<test::RecordingTransport> transport;
  std::vector<std::string> events;
  std::vector<double> sleeps;
  std::vector<std::pair<double, double>> jitterRanges;
  // Runs inside the n-th sleep (from 1), while the reconnect loop waits.
  std::function<asio::awaitable<void>(std::size_t n)> duringSleep;
  // Runs just before the transport acts on a call.
  std::function<void(std::string_view call)> beforeCall;
  // Declared last, so it is built after and destroyed before the logs and hooks that its callbacks
  // use.
  SessionManager manager;
};

TEST(SessionManager, BringUpOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> reattachCommand;
    std::string typedWhileIdle;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"bare",
       std::nullopt,
       "",
       {"state connecting", "connect", "openShell xterm-256color 80x24", "state connected"}},
      {"re-attach line then typed keys",
       reattach,
       "ls\n",
       {"state connecting", "connect", "openShell xterm-256color 80x24",
        std::string("send ") + reattach + "\n", "send ls\n", "state connected"}},
      {"typed keys, one send",
       std::nullopt,
       "ab",
       {"state connecting", "connect", "openShell xterm-256color 80x24", "send ab",
        "state connected"}},
  };
  // The order must hold both when transport calls finish at once and when they suspend and let
  // other work run in between.
  for (const bool yieldEachCall : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (yieldEachCall ? ", yielding transport" : ""));
      Session s(threeTries, row.reattachCommand, yieldEachCall);
      // Each key is a separate send, yet the last row expects a single "send ab": the buffer joins
      // what was typed while idle.
      for (const char c : row.typedWhileIdle) runAwait(s.manager.send(Bytes{std::uint8_t(c)}));
      EXPECT_EQ(s.manager.pendingKeystrokes(), std::ssize(row.typedWhileIdle));
      // Typing while idle neither touches the transport nor starts a connection.
      EXPECT_TRUE(s.events.empty());

      EXPECT_TRUE(runAwait(s.manager.start()));
      EXPECT_THAT(s.events, ElementsAreArray(row.events));
      EXPECT_EQ(s.manager.state(), ConnectionState::connected());
      EXPECT_EQ(s.manager.pendingKeystrokes(), 0);

      // Live now: keys pass straight through.
      runAwait(s.manager.send(bytesOf("x")));
      EXPECT_EQ(s.transport->calls.back(), "send x");
      EXPECT_EQ(s.manager.pendingKeystrokes(), 0);
    }
  }
}

TEST(SessionManager, StartFailureEndsBringUpAtThatStep) {
  struct Row {
    const char* name;
    std::string failingCall;  // the connection drops just before this call
    TransportError failure;
    std::int64_t pendingAfter;
  };
  const Row rows[] = {
      {"connect", "connect", TransportError::authFailed(), 2},
      {"shell", "openShell xterm-256color 80x24", TransportError::notConnected(), 2},
      {"re-attach line", std::string("send ") + reattach + "\n", TransportError::notConnected(), 2},
      // The typed keys go back to the buffer instead of being lost.
      {"typed keys", "send ab", TransportError::notConnected(), 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Session s(threeTries, reattach);
    runAwait(s.manager.send(bytesOf("ab")));
    // This row expects authFailed, which a plain drop would not produce, so the error is planted
    // in the mock.
    if (row.failingCall == "connect") s.mock->failNextConnect = row.failure;
    s.beforeCall = [&](std::string_view call) {
      if (call == row.failingCall) s.mock->simulateDrop();
    };

    const auto started = runAwait(s.manager.start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.failure);
    // The failing call is the last one: start neither goes on to the next step nor disconnects.
    EXPECT_EQ(s.transport->calls.back(), row.failingCall);
    // A failed start leaves the state at connecting and runs no reconnect loop, so trying again is
    // up to the caller.
    EXPECT_EQ(s.manager.state(), ConnectionState::connecting());
    EXPECT_EQ(s.manager.pendingKeystrokes(), row.pendingAfter);

    // Keys typed now are buffered behind the earlier ones, and a second start delivers all.
    const auto callsBefore = s.transport->calls.size();
    runAwait(s.manager.send(bytesOf("c")));
    EXPECT_EQ(s.transport->calls.size(), callsBefore);
    // Without this the second start would be dropped at the same step again.
    s.beforeCall = nullptr;
    EXPECT_TRUE(runAwait(s.manager.start()));
    // One send carries both batches in typing order, which shows that "ab" went back in front of
    // "c".
    EXPECT_EQ(s.transport->calls.back(), "send abc");
    EXPECT_EQ(s.manager.state(), ConnectionState::connected());
  }
}

TEST(SessionManager, BufferKeepsTheNewestMebibyte) {
  Session s;
  // One byte more than the buffer holds, so exactly one has to go.
  Bytes typed(1048577);
  // Neighbouring bytes differ, so losing the last byte instead of the first would show in the
  // comparison.
  for (std::size_t i = 0; i < typed.size(); ++i) typed[i] = static_cast<std::uint8_t>(i * 7);
  runAwait(s.manager.send(typed));
  EXPECT_EQ(s.manager.pendingKeystrokes(), 1048576);
  ASSERT_TRUE(runAwait(s.manager.start()));
  EXPECT_EQ(s.mock->sent(), Bytes(typed.begin() + 1, typed.end()));
}

TEST(SessionManager, FailedSendBuffersAndReconnects) {
  Session s(threeTries, reattach);
  ASSERT_TRUE(runAwait(s.manager.start()));
  s.events.clear();
  // An impossible count, so the check below fails if the hook never runs.
  std::int64_t pendingWhileAsleep = -1;
  ConnectionState stateWhileAsleep;
  s.duringSleep = [&](std::size_t) -> asio::awaitable<void> {
    pendingWhileAsleep = s.manager.pendingKeystrokes();
    stateWhileAsleep = s.manager.state();
    co_return;
  };
  // The drop is not reported to the manager; the next send has to discover it.
  s.mock->simulateDrop();

  runAwait(s.manager.send(bytesOf("x")));
  EXPECT_EQ(pendingWhileAsleep, 1);
  EXPECT_EQ(stateWhileAsleep, ConnectionState::reconnecting(1));
  // "send x" appears twice: the first is the attempt that failed, the second is the replay from
  // the buffer, which must follow the re-attach line.
  EXPECT_THAT(s.events,
              ElementsAre("send x", "disconnect", "state reconnecting(attempt: 1)", "sleep 1",
                          "connect", "openShell xterm-256color 80x24",
                          std::string("send ") + reattach + "\n", "send x", "state connected"));
  EXPECT_EQ(s.manager.pendingKeystrokes(), 0);
}

TEST(SessionManager, GivesUpAfterMaxAttempts) {
  struct Row {
    std::int64_t maxAttempts;
    std::vector<std::string> states;
    std::vector<double> sleeps;
  };
  // Each attempt reports its number and then waits, and the wait doubles from 1 to 2 to 4 seconds.
  // A limit of zero or less goes straight to disconnected without waiting.
  const Row rows[] = {
      {3,
       {"state reconnecting(attempt: 1)", "state reconnecting(attempt: 2)",
        "state reconnecting(attempt: 3)", "state disconnected(Max reconnect attempts reached)"},
       {1, 2, 4}},
      {0, {"state disconnected(Max reconnect attempts reached)"}, {}},
      {-5, {"state disconnected(Max reconnect attempts reached)"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.maxAttempts);
    auto policy = threeTries;
    policy.maxAttempts = row.maxAttempts;
    Session s(policy);
    ASSERT_TRUE(runAwait(s.manager.start()));
    s.events.clear();
    s.transport->calls.clear();
    s.mock->failAllConnects = TransportError::sftp("connect() failed: refused");

    runAwait(s.manager.handleDrop());
    std::vector<std::string> states;
    std::ranges::copy_if(s.events, std::back_inserter(states),
                         [](const std::string& e) { return e.starts_with("state "); });
    EXPECT_EQ(states, row.states);
    EXPECT_EQ(s.sleeps, row.sleeps);
    // The old connection is closed once before the loop, not once per attempt, and this happens
    // even when no attempt is allowed.
    EXPECT_EQ(s.callsNamed("disconnect"), 1);
    EXPECT_EQ(s.transport->calls.front(), "disconnect");
    // The negative limit counts as zero attempts.
    EXPECT_EQ(s.callsNamed("connect"), std::max<std::int64_t>(row.maxAttempts, 0));

    // Given up: further drops do nothing, and keystrokes are only buffered.
    s.transport->calls.clear();
    runAwait(s.manager.handleDrop());
    runAwait(s.manager.send(bytesOf("late")));
    EXPECT_TRUE(s.transport->calls.empty());
    EXPECT_EQ(s.manager.pendingKeystrokes(), 4);
  }
}

TEST(SessionManager, DropIsIgnoredUnlessConnectingOrConnected) {
  Session s;
  runAwait(s.manager.handleDrop());
  EXPECT_TRUE(s.transport->calls.empty());
  EXPECT_EQ(s.manager.state(), ConnectionState::idle());
  EXPECT_TRUE(s.events.empty());

  // A drop reported while the loop sleeps finds reconnecting and does nothing.
  ASSERT_TRUE(runAwait(s.manager.start()));
  // The nested call has to return without waiting for the loop. The loop is itself waiting for
  // this sleep to end, so the two would otherwise block each other.
  s.duringSleep = [&](std::size_t) -> asio::awaitable<void> { co_await s.manager.handleDrop(); };
  runAwait(s.manager.handleDrop());
  EXPECT_EQ(s.callsNamed("disconnect"), 1);
  // One connect came from start and one from the single loop.
  EXPECT_EQ(s.callsNamed("connect"), 2);
  EXPECT_EQ(s.manager.state(), ConnectionState::connected());
}

TEST(SessionManager, DropsReportedTogetherRunOneLoop) {
  // With a transport that suspends, the state is still connected while the first report
  // disconnects; the second report must not start a loop of its own.
  Session s(threeTries, std::nullopt, /*yieldEachCall=*/true);
  ASSERT_TRUE(runAwait(s.manager.start()));
  s.transport->calls.clear();
  runTogether(s.manager.handleDrop(), s.manager.handleDrop(), s.manager.handleDrop());
  EXPECT_EQ(s.callsNamed("disconnect"), 1);
  EXPECT_EQ(s.callsNamed("connect"), 1);
  EXPECT_EQ(s.manager.state(), ConnectionState::connected());
  // A single one-second wait confirms that the three reports shared one attempt.
  EXPECT_EQ(s.sleeps, (std::vector<double>{1}));

  // The loop is over: a later drop is handled again.
  runAwait(s.manager.handleDrop());
  // The calls were not cleared since the first drop, so the count of 2 includes that one.
  EXPECT_EQ(s.callsNamed("disconnect"), 2);
}

TEST(SessionManager, RepeatedStateIsReportedOnce) {
  Session s;
  s.mock->failAllConnects = TransportError::authFailed();
  EXPECT_FALSE(runAwait(s.manager.start()));
  EXPECT_FALSE(runAwait(s.manager.start()));
  // Both starts really try to connect, but the second finds the state already at connecting, so no
  // second change is reported.
  EXPECT_THAT(s.events, ElementsAre("state connecting", "connect", "connect"));
}

TEST(SessionManager, ResizeWhileDownSizesTheNextShell) {
  Session s;
  runAwait(s.manager.resize(100, 40));
  // The resize is passed to the transport even before a shell exists, and the manager also
  // remembers the size for openShell.
  EXPECT_EQ(s.transport->calls, (std::vector<std::string>{"resize 100x40"}));
  ASSERT_TRUE(runAwait(s.manager.start()));
  EXPECT_EQ(s.transport->calls.back(), "openShell xterm-256color 100x40");

  runAwait(s.manager.resize(90, 30));
  EXPECT_EQ(s.mock->lastSize(), (MockTransport::Size{90, 30}));

  // A resize during the reconnect loop's wait is used by the shell it opens.
  s.mock->failNextConnect = TransportError::sftp("connection reset");
  s.duringSleep = [&](std::size_t n) -> asio::awaitable<void> {
    co_await s.manager.resize(static_cast<std::int64_t>(200 + n), 50);
  };
  runAwait(s.manager.handleDrop());
  // The waits set the widths 201 and 202; the shell opens after the second, so the latest size
  // wins.
  EXPECT_EQ(s.transport->calls.back(), "openShell xterm-256color 202x50");
  EXPECT_EQ(s.manager.state(), ConnectionState::connected());
}

TEST(SessionManager, KeysTypedWhileTheLoopSleepsFollowTheReattachLine) {
  Session s(threeTries, reattach);
  ASSERT_TRUE(runAwait(s.manager.start()));
  s.mock->failNextConnect = TransportError::sftp("dns resolution failed");
  s.duringSleep = [&](std::size_t n) -> asio::awaitable<void> {
    co_await s.manager.send(bytesOf(n == 1 ? "first " : "second"));
  };
  // Marks the end of what start sent, so the comparison below covers the reconnect alone.
  const auto sentBefore = s.mock->sent().size();
  runAwait(s.manager.handleDrop());
  EXPECT_EQ(s.sleeps, (std::vector<double>{1, 2}));
  // The re-attach line appears once because the first attempt failed at connect, before there was
  // a shell to send it to. Keys from both waits follow it in order.
  EXPECT_EQ(textOf(std::span(s.mock->sent()).subspan(sentBefore)),
            std::string(reattach) + "\nfirst second");
  EXPECT_EQ(s.manager.state(), ConnectionState::connected());
}

TEST(SessionManager, NoKeystrokeLostWhenTheConnectionDropsAtReconnection) {
  for (const bool yieldEachCall : {false, true}) {
    SCOPED_TRACE(yieldEachCall ? "yielding transport" : "immediate transport");
    Session s(threeTries, reattach, yieldEachCall);
    ASSERT_TRUE(runAwait(s.manager.start()));
    s.mock->simulateDrop();
    // The typed keys fail on the dropped connection; the first bring-up then gets as far as
    // sending them, and the connection drops again right there.
    int abcSends = 0;
    bool dropped = false;
    s.beforeCall = [&](std::string_view call) {
      // The first "send abc" is the original send on the dead connection; the second is the replay
      // after the first reconnect. Dropping there tests that keys already taken from the buffer
      // for sending are put back.
      if (call == "send abc" && ++abcSends == 2) {
        dropped = true;
        s.mock->simulateDrop();
      }
    };
    s.duringSleep = [&](std::size_t n) -> asio::awaitable<void> {
      // Typed after "abc" was put back, so it must end up behind it.
      if (n == 2) co_await s.manager.send(bytesOf("def"));
    };
    const auto sentBefore = s.mock->sent().size();
    runAwait(s.manager.send(bytesOf("abc")));

    EXPECT_TRUE(dropped);
    EXPECT_EQ(s.manager.state(), ConnectionState::connected());
    EXPECT_EQ(s.sleeps, (std::vector<double>{1, 2}));
    const std::string line = std::string(reattach) + "\n";
    // Two shells were opened, so the line was sent twice. "abc" failed on the first and went out
    // with "def" on the second, neither lost nor repeated.
    EXPECT_EQ(textOf(std::span(s.mock->sent()).subspan(sentBefore)), line + line + "abcdef");
    EXPECT_EQ(s.manager.pendingKeystrokes(), 0);
  }
}

// Keys typed during a drop go to the shell a reconnect brings up only when the check says it
// is the same shell; otherwise they are handed to the discard handler, never sent. A first
// start is never checked.
TEST(SessionManager, AReplayCheckDecidesWhetherKeysTypedDuringADropAreSent) {
  struct Row {
    const char* name;
    std::optional<bool> same;  // absent: no check set
    const char* sent;          // after the re-attach line
    const char* discarded;
  };
  // "type" comes from the wait and the final "d" from inside the check. Without a check no "d" is
  // typed, hence "type" in the first row.
  const Row rows[] = {
      {"no check", std::nullopt, "type", ""},
      {"same shell", true, "typed", ""},
      {"new shell", false, "", "typed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Session s(threeTries, reattach);
    int checks = 0;
    std::string discarded;
    if (row.same) {
      s.manager.setReplayCheck([&]() -> asio::awaitable<bool> {
        ++checks;
        // Keys typed while the check waits belong to the same decision.
        co_await s.manager.send(bytesOf("d"));
        co_return *row.same;
      });
    }
    s.manager.setOnDiscard([&](const Bytes& keys) { discarded += textOf(keys); });
    runAwait(s.manager.send(bytesOf("before ")));
    ASSERT_TRUE(runAwait(s.manager.start()));
    // Keys typed before the first start were sent without consulting the check.
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(textOf(s.mock->sent()), std::string(reattach) + "\nbefore ");
    s.duringSleep = [&](std::size_t) -> asio::awaitable<void> {
      co_await s.manager.send(bytesOf("type"));
    };
    const auto sentBefore = s.mock->sent().size();
    runAwait(s.manager.handleDrop());
    EXPECT_EQ(s.manager.state(), ConnectionState::connected());
    // One reconnect asks once, even though more keys arrive while the answer is pending.
    EXPECT_EQ(checks, row.same ? 1 : 0);
    EXPECT_EQ(textOf(std::span(s.mock->sent()).subspan(sentBefore)),
              std::string(reattach) + "\n" + row.sent);
    EXPECT_EQ(discarded, row.discarded);
    // The buffer is empty whichever way the decision went, so discarded keys cannot turn up in a
    // later replay.
    EXPECT_EQ(s.manager.pendingKeystrokes(), 0);
    // Live again: the next keys go straight to the new shell.
    runAwait(s.manager.send(bytesOf("!")));
    EXPECT_EQ(textOf(s.mock->sent()).back(), '!');
  }
}

TEST(SessionManager, JitterComesFromTheInjectedRandom) {
  Session s({.base = 2, .maxDelay = 30, .maxAttempts = 2, .jitter = 0.25});
  ASSERT_TRUE(runAwait(s.manager.start()));
  // One failure makes the loop use both attempts, giving two delays to compare.
  s.mock->failNextConnect = TransportError::canceled();
  runAwait(s.manager.handleDrop());
  // The fixture's random returns the upper end of the range it is given.
  EXPECT_EQ(s.sleeps, (std::vector<double>{2.5, 5.0}));
  // The range is a factor around 1, not a number of seconds: 1 - 0.25 to 1 + 0.25. Taking the
  // upper end turns the delays 2 and 4 into 2 * 1.25 = 2.5 and 4 * 1.25 = 5.
  EXPECT_EQ(s.jitterRanges, (std::vector<std::pair<double, double>>{{0.75, 1.25}, {0.75, 1.25}}));
}

}  // namespace
}  // namespace vesk
