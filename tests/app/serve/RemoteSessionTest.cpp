#include "serve/RemoteSession.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vesk::app {
namespace {

using test::runProcess;
using test::runShell;

constexpr std::string_view kToken = "0123456789abcdef";

// The output as the filter passes it on, fed in the given pieces.
std::string filtered(std::string_view output, const std::vector<std::size_t>& cuts,
                     std::optional<RemoteSessionId>* session = nullptr) {
  SessionLineFilter filter{std::string(kToken)};
  std::string out;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    out += filter.feed(output.substr(at, cut - at));
    at = cut;
  }
  out += filter.feed(output.substr(at));
  out += filter.finish();
  if (session != nullptr) *session = filter.session();
  return out;
}

TEST(RemoteSession, TheSessionLineIsTakenOutWhereverItComesAndHoweverItIsCut) {
  const std::string line = "vesk-0123456789abcdef 4242 987654\n";
  struct Row {
    const char* name;
    std::string output;
    std::string passed;
    bool found;
  };
  const Row rows[] = {
      {"first", line + "out\n", "out\n", true},
      {"after the start-up files' lines", "Welcome\nvesk\n" + line + "out", "Welcome\nvesk\nout",
       true},
      {"another token", "vesk-0123456789abcdee 1 2\n" + line, "vesk-0123456789abcdee 1 2\n", true},
      {"within a line: not it", "x " + line, "x " + line, false},
      {"no /proc on the host", "out\n", "out\n", false},
      {"only once", line + line, line, true},
      {"cut off", "vesk-0123456789abc", "vesk-0123456789abc", false},
      {"binary", std::string("\0\xff\n", 3) + line + "\n", std::string("\0\xff\n\n", 4), true},
  };
  std::mt19937 random(22);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 30; ++round) {
      std::vector<std::size_t> cuts;
      if (round == 1) {
        for (std::size_t i = 1; i < row.output.size(); ++i) cuts.push_back(i);  // byte by byte
      } else if (round > 1 && !row.output.empty()) {
        for (int k = 0; k < 3; ++k) cuts.push_back(random() % row.output.size());
        std::sort(cuts.begin(), cuts.end());
      }
      std::optional<RemoteSessionId> session;
      EXPECT_EQ(filtered(row.output, cuts, &session), row.passed);
      EXPECT_EQ(session.has_value(), row.found);
      if (row.found) {
        EXPECT_EQ(*session, (RemoteSessionId{4242, 987654}));
      }
    }
  }
}

// Run the way sshd runs a command (a login shell leading a session of its own): the line
// names that session, and the command runs exactly as given, with its output and status.
TEST(RemoteSession, EveryShellPrintsTheLineAndRunsTheCommandAsGiven) {
  const std::string command = "echo \"pid $$\"; printf '%s|' 'a b' \"$HOME\" >/dev/null; exit 3";
  for (const std::string shell : {"/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/zsh"}) {
    if (!std::filesystem::exists(shell)) continue;
    SCOPED_TRACE(shell);
    const auto result =
        runProcess({"setsid", "-w", shell, "-c", commandWithSessionLine(command, kToken)});
    EXPECT_EQ(result.status, 3) << result.err;
    std::optional<RemoteSessionId> session;
    const std::string passed = filtered(result.out, {}, &session);
    ASSERT_TRUE(session) << result.out;
    EXPECT_EQ(passed, "pid " + std::to_string(session->id) + "\n");
    EXPECT_GT(session->startTime, 0u);
  }
}

// Processes whose whole command line is `command`.
std::size_t running(const std::string& command) {
  const auto found = runShell("pgrep -x -f -- '" + command + "' | wc -l");
  return static_cast<std::size_t>(std::stoul(found.out));
}

// Starts `script` in a session of its own and waits until `count` processes run `marker`;
// the session's id.
std::string startSession(const std::string& script, const std::string& marker, std::size_t count) {
  const auto out = runShell("setsid -f sh -c '" + script + "' >/dev/null 2>&1");
  EXPECT_EQ(out.status, 0) << out.err;
  for (int i = 0; i < 250 && running(marker) < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running(marker), count);
  std::string session =
      runShell("pgrep -o -x -f -- '" + marker + "' | xargs -r ps -o sid= -p | tr -d ' '").out;
  if (!session.empty() && session.back() == '\n') session.pop_back();
  return session;
}

// The start time of process `pid`, while there is one.
std::optional<std::uint64_t> startTime(const std::string& pid) {
  const auto out = runShell("cut -d')' -f2- /proc/" + pid + "/stat | awk '{print $20}'").out;
  if (out.empty() || out == "\n") return std::nullopt;
  return std::stoull(out);
}

void expectAllEnd(const std::string& marker) {
  for (int i = 0; i < 50 && running(marker) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running(marker), 0u);
}

// Stopping reaches every process of the session, also those that ignore SIGTERM, and only
// that session: a wrong start time (a reused pid) stops nothing. A session whose leader has
// already ended is stopped all the same.
TEST(RemoteSession, StoppingEndsTheWholeSessionAndNothingElse) {
  const std::string marker = "sleep 31.7" + std::to_string(::getpid() % 1000);
  const auto session =
      startSession("trap \"\" TERM; " + marker + " & " + marker + " & " + marker, marker, 3);
  ASSERT_FALSE(session.empty());
  const auto leaderStart = startTime(session);
  ASSERT_TRUE(leaderStart);
  const RemoteSessionId id{std::stoll(session), *leaderStart};

  const auto wrong = runShell(stopSessionCommand({id.id, id.startTime + 1}));
  EXPECT_EQ(wrong.status, 0) << wrong.err;
  EXPECT_EQ(running(marker), 3u) << "a session with another start time was stopped";

  const auto started = std::chrono::steady_clock::now();
  const auto stopped = runShell(stopSessionCommand(id));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  expectAllEnd(marker);

  const auto orphans = startSession(marker + " & " + marker + " &", marker, 2);
  ASSERT_FALSE(orphans.empty());
  // Its leader may linger as a zombie, which no one here reaps.
  const auto leaderless =
      runShell(stopSessionCommand({std::stoll(orphans), startTime(orphans).value_or(1)}));
  EXPECT_EQ(leaderless.status, 0) << leaderless.err;
  expectAllEnd(marker);
}

}  // namespace
}  // namespace vesk::app
