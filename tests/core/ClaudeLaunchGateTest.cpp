/*
 * Checks the shell function that holds back an agent's start until the terminal application
 * answers, and the decision what the application does before it answers. The function's text is
 * compared first, then run in bash with a small script in the agent's place. With a pipe as input
 * it must start the agent at once; on a pseudo-terminal it must print its report and wait for a
 * line, except when the first argument is a subcommand.
 */
#include "support/Support.hpp"
#include <vesk/core/ClaudeLaunchGate.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

using ClaudeLaunchGate::Action;

TEST(ClaudeLaunchGate, ShellFunctionText) {
  // No argument, an empty one or one with a leading dash passes the case and goes on to the gate;
  // any other first word runs the agent directly. The word command skips shell functions, without
  // which claude would call itself forever. The result of read is not checked, so the agent also
  // starts when the 20 seconds run out.
  const std::string expected =
      "claude() {\n"
      R"(    case "${1:-}" in ""|-*) ;; *) command claude "$@"; return ;; esac)"
      "\n"
      "    if [ -t 0 ]; then\n"
      R"(        printf '\033]1337;vesk-agent-launch=claudeCode\007')"
      "\n"
      "        IFS= read -r -t 20 __vesk_ready\n"
      "    fi\n"
      R"(    command claude "$@")"
      "\n"
      "}";
  EXPECT_EQ(AgentLaunchGate::shellFunction("claude", "claudeCode"), expected);
  EXPECT_EQ(AgentLaunchGate::oscPrefix, "vesk-agent-launch=");
  EXPECT_EQ(AgentLaunchGate::shellTimeoutSeconds, 20);
  // Three seconds below the shell's limit of 20, so an answer given at this deadline comes while
  // the shell is still waiting.
  EXPECT_EQ(AgentLaunchGate::appDeadline, 17.0);
  EXPECT_EQ(ClaudeLaunchGate::oscToken, "vesk-claude-launch");
}

TEST(ClaudeLaunchGate, Decide) {
  struct Row {
    bool enabled, declined;
    Action action;
  };
  // If the feature is enabled, an earlier refusal no longer matters. The user is asked only when
  // neither flag is set.
  static const Row rows[] = {
      {true, true, Action::ensureRegisteredThenRelease},
      {true, false, Action::ensureRegisteredThenRelease},
      {false, true, Action::releaseOnly},
      {false, false, Action::askThenRelease},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ClaudeLaunchGate::decide(row.enabled, row.declined), row.action)
        << row.enabled << row.declined;
  }
}

// The bytes that printf makes of \033 and \007, as they arrive on the terminal.
constexpr std::string_view report = "\x1b]1337;vesk-agent-launch=claudeCode\x07";

// A stand-in for the agent on PATH that prints its arguments.
class LaunchGateShell : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto agent = dir_ / "claude";
    // The count before the arguments tells claude '' (ran:1:) from claude (ran:0:), which print
    // the same otherwise. The closing "end" shows the terminal test that the line is complete.
    test::writeFile(agent, "#!/bin/sh\necho \"ran:$#:$*|end\"\n");
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    path_ = "PATH=" + dir_.path().string() + ":/usr/bin:/bin";
  }

  std::string script(std::string_view call) const {
    return AgentLaunchGate::shellFunction("claude", "claudeCode") + "\n" + std::string(call);
  }

  test::TempDir dir_;
  std::string path_;
};

TEST_F(LaunchGateShell, RunsAtOnceWithoutATerminal) {
  struct Row {
    std::string_view call, out;
  };
  static const Row rows[] = {
      {"claude", "ran:0:|end\n"},
      {"claude --resume x", "ran:2:--resume x|end\n"},
      {"claude ''", "ran:1:|end\n"},
      {"claude mcp list", "ran:2:mcp list|end\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    // Standard input is a pipe holding a line the function must not consume.
    const auto run = test::runProcess({"bash", "-c", script(row.call)}, "keep\n", {path_});
    EXPECT_EQ(run.status, 0);
    // The exact match also shows that no report was printed.
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

// bash running `script` with a pseudo-terminal as its terminal.
class Pty {
 public:
  // A failure before the fork leaves pid_ at -1, which started() reports. grantpt and unlockpt
  // have to come before the other side is opened.
  Pty(const std::string& script, const std::string& pathEntry) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    // Copied, because ptsname returns a buffer that a later call may overwrite.
    const std::string slave = ::ptsname(master_);
    const char* argv[] = {"/bin/bash", "--noprofile", "--norc", "-c", script.c_str(), nullptr};
    const char* envp[] = {pathEntry.c_str(), "TERM=dumb", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // After setsid the child has no controlling terminal, and TIOCSCTTY gives it this one.
      // Descriptors 0 to 2 then point to it, so the function's -t 0 test is true.
      const int fd = ::open(slave.c_str(), O_RDWR);
      // _exit leaves without running the parent's exit handlers or flushing its copied buffers.
      if (fd < 0) ::_exit(126);
      ::ioctl(fd, TIOCSCTTY, 0);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(master_);
      ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
  }
  ~Pty() {
    // Covers a test that returned early from a failed ASSERT while bash was still waiting. The
    // waitpid keeps the killed child from staying behind as a zombie.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // A copy would kill the same child and close the same descriptor a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool started() const { return master_ >= 0 && pid_ > 0; }

  // Reads until `text` has appeared or `seconds` have passed; returns all output so far.
  const std::string& readUntil(std::string_view text, double seconds) {
    // The search covers all output since the start, so a text read by an earlier call is found at
    // once. The result refers to out_ itself and grows with later calls.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out_.find(text) == std::string::npos) {
      // Output may come in pieces, so the time left is worked out anew before each poll and the
      // total stays within the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      const auto n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child side is closed
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    return out_;
  }

  void write(std::string_view text) {
    // ASSERT_EQ returns from the function on failure, which works only in one that returns void.
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // From here on the process id may belong to another process, so the destructor must not signal
    // it.
    waited_ = true;
    // A child ended by a signal gives 128 plus its number, as shells do: 137 for SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string out_;
};

TEST_F(LaunchGateShell, WaitsOnATerminalUntilReleased) {
  struct Row {
    std::string_view call, ran;
    bool waits;
  };
  // The empty argument waits just like no argument, while mcp is a subcommand and starts at once.
  static const Row rows[] = {
      {"claude", "ran:0:|end", true},
      {"claude --resume x", "ran:2:--resume x|end", true},
      {"claude ''", "ran:1:|end", true},
      {"claude mcp list", "ran:2:mcp list|end", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    Pty pty(script(row.call), path_);
    ASSERT_TRUE(pty.started());
    if (row.waits) {
      const auto& before = pty.readUntil(report, 10);
      ASSERT_NE(before.find(report), std::string::npos) << before;
      // Held: nothing runs while no line has come.
      EXPECT_EQ(pty.readUntil("ran:", 0.5).find("ran:"), std::string::npos);
      // An empty line is enough: read only needs the line feed to return.
      pty.write("\n");
    }
    const auto& out = pty.readUntil("end", 10);
    EXPECT_NE(out.find(row.ran), std::string::npos) << out;
    // The report must appear in the rows that wait and be absent from the one that does not.
    EXPECT_EQ(out.find(report) != std::string::npos, row.waits) << out;
    if (row.waits) {
      EXPECT_LT(out.find(report), out.find("ran:"));
    }
    EXPECT_EQ(pty.wait(), 0);
  }
}

}  // namespace
}  // namespace vesk
