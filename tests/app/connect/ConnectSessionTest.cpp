// Whole vesk connect sessions in a pseudo-terminal against a real sshd, through a relay that
// cuts the link.

#include "app/connect/ConnectTestSupport.hpp"
#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "connect/Connect.hpp"
#include "connect/Timeline.hpp"
#include "ssh/SSHTestSupport.hpp"
#include "support/TCPRelay.hpp"
#include <vesk/core/AgentSignature.hpp>
#include <vesk/core/ShellQuote.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_connect::StateHome;

// `vesk connect ARGS` in a child on a fresh pseudo-terminal, through the same registration
// the program uses. The test is the person at the keyboard and the terminal emulator.
class PtySession {
 public:
  explicit PtySession(std::vector<std::string> args) {
    struct winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const struct rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::unsetenv("SSH_AUTH_SOCK");
      ::setenv("TERM", "xterm-256color", 1);
      CLI::App app{"vesk"};
      int status = 3;
      addConnectCommand(app, status);
      args.insert(args.begin(), "vesk");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      try {
        app.parse(int(argv.size()), argv.data());
      } catch (const CLI::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(2);
      }
      ::_exit(status);
    }
    // Held open, so the terminal's modes can be read after the child is gone.
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ::tcgetattr(slave_, &initial_);
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  pid_t pid() const { return pid_; }
  // What a terminal emulator does when its window changes size (SIGWINCH follows).
  void resize(unsigned short cols, unsigned short rows) {
    struct winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  const std::string& output() const { return output_; }

  void type(std::string_view keys) { ASSERT_TRUE(writeAll(master_, keys).has_value()); }

  // Reads the terminal until `done` holds or `limit` passes.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) pump(20);
    return done();
  }
  bool sawText(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    return readUntil([&] { return output_.find(needle) != std::string::npos; }, limit);
  }

  // The exit status, or -1 when the child is still running after `limit`.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pump(10);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        pump(10);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  bool modesRestored() const {
    struct termios now{};
    ::tcgetattr(slave_, &now);
    return now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag &&
           now.c_lflag == initial_.c_lflag && now.c_cflag == initial_.c_cflag;
  }
  bool isRaw() const {
    struct termios now{};
    ::tcgetattr(slave_, &now);
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }

 private:
  void pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char buffer[8192];
      const auto n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) output_.append(buffer, std::size_t(n));
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  struct termios initial_{};
  std::string output_;
  bool exited_ = false;
};

struct TmuxCleanup {
  std::string name;
  ~TmuxCleanup() {
    test::runProcess({"tmux", "kill-session", "-t", name});
    std::error_code ignored;
    fs::remove(fs::path(::getpwuid(::getuid())->pw_dir) / ".cache/vesk" / ("tty-" + name), ignored);
  }
};

// Arguments that reach `server` (through the relay at `port` when given) with the test's key.
std::vector<std::string> connectArgs(const test::SSHServer& server, std::int64_t port,
                                     std::vector<std::string> more) {
  const auto config = test::serverConfig(server, port);
  std::vector<std::string> args{"connect",
                                config.username + "@127.0.0.1:" + std::to_string(config.port),
                                "--known-hosts",
                                *config.knownHostsPath,
                                "-i",
                                server.userKey().string(),
                                "--hosts",
                                "/nonexistent/hosts.toml",
                                "--ssh-config",
                                "/nonexistent/config"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Types `touch FILE` until the remote shell has run it: typed-ahead keys may meet a shell
// (or a tmux) that is still starting.
bool shellReady(PtySession& pty, const fs::path& file) {
  for (int i = 0; i < 10; ++i) {
    pty.type("touch " + file.string() + "\r");
    if (pty.readUntil([&] { return fs::exists(file); }, 1500ms)) return true;
  }
  return false;
}

TEST(ConnectSessionTest, KeystrokesSurviveACutInOrderAndTmuxIsReattached) {
  VESK_SHARED_SSHD(server);
  StateHome state;
  test::TempDir dir;
  test::TCPRelay relay(server->port());
  const std::string name = "vesk-connect-test-" + std::to_string(::getpid());
  TmuxCleanup cleanup{name};
  PtySession pty(connectArgs(*server, relay.port(), {"--tmux-name", name}));
  ASSERT_TRUE(shellReady(pty, dir / "ready")) << pty.output();
  EXPECT_TRUE(pty.isRaw());
  EXPECT_EQ(test::runProcess({"tmux", "has-session", "-t", name}).status, 0);

  const auto keys = dir / "keys.txt";
  pty.type("stty raw -echo; cat > " + keys.string() + "\r");
  ASSERT_TRUE(pty.readUntil([&] { return fs::exists(keys); }));
  std::string typed;
  const auto typeKeys = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string key(1, "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
      typed += key;
      pty.type(key);
      std::this_thread::sleep_for(2ms);
    }
  };
  typeKeys(0, 100);
  ASSERT_TRUE(pty.readUntil([&] { return test::readFile(keys) == typed; })) << test::readFile(keys);
  relay.cutAll();
  typeKeys(100, 250);
  // The keys typed meanwhile reach the same cat: the session was re-attached, not restarted.
  ASSERT_TRUE(pty.readUntil([&] { return test::readFile(keys) == typed; }, 15s))
      << test::readFile(keys) << "\n"
      << typed;
  EXPECT_GE(relay.accepted(), 2);
  EXPECT_NE(pty.output().find("\x1b]2;vesk: reconnecting to "), std::string::npos);
  // The agents' hooks reach the terminal of the attach now, not the one before the cut.
  const auto client =
      test::runProcess({"tmux", "display-message", "-p", "-t", name, "#{client_tty}"});
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(
                fs::path(::getpwuid(::getuid())->pw_dir) / ".cache/vesk" / ("tty-" + name), error)
                    .string() +
                "\n",
            client.out);

  pty.type("\r~.");
  EXPECT_EQ(pty.wait(), 0) << pty.output().substr(pty.output().size() -
                                                  std::min<std::size_t>(pty.output().size(), 600));
  EXPECT_TRUE(pty.modesRestored());
  const auto& out = pty.output();
  EXPECT_NE(out.find(LocalTerminal::enterSequence), std::string::npos);
  EXPECT_NE(out.rfind(LocalTerminal::leaveSequence), std::string::npos);
  EXPECT_GT(out.rfind(LocalTerminal::leaveSequence), out.find(LocalTerminal::enterSequence));
  // The remote programs outlive the local session.
  EXPECT_EQ(test::runProcess({"tmux", "has-session", "-t", name}).status, 0);
}

TEST(ConnectSessionTest, TheTerminalIsGivenBackOnEveryWayOut) {
  VESK_SHARED_SSHD(server);
  StateHome state;
  test::TempDir dir;
  {
    PtySession pty(connectArgs(*server, 0, {"--no-tmux"}));
    ASSERT_TRUE(shellReady(pty, dir / "a")) << pty.output();
    EXPECT_TRUE(pty.isRaw());
    pty.type("exit\r");
    EXPECT_EQ(pty.wait(), 0) << pty.output();
    EXPECT_TRUE(pty.modesRestored());
  }
  {
    PtySession pty(connectArgs(*server, 0, {"--no-tmux"}));
    ASSERT_TRUE(shellReady(pty, dir / "b")) << pty.output();
    ::kill(pty.pid(), SIGTERM);
    EXPECT_EQ(pty.wait(), 1);
    EXPECT_TRUE(pty.modesRestored());
    EXPECT_NE(pty.output().find("vesk: ended by SIGTERM"), std::string::npos) << pty.output();
  }
  {
    // A crash: the terminal comes back before the process dies.
    PtySession pty(connectArgs(*server, 0, {"--no-tmux"}));
    ASSERT_TRUE(shellReady(pty, dir / "d")) << pty.output();
    ::kill(pty.pid(), SIGABRT);
    EXPECT_EQ(pty.wait(), 128 + SIGABRT);
    EXPECT_TRUE(pty.modesRestored());
  }
  {
    // Another host key after a drop: the session stops instead of retrying.
    test::TCPRelay relay(server->port());
    const auto args = connectArgs(*server, relay.port(), {"--no-tmux"});
    PtySession pty(args);
    ASSERT_TRUE(shellReady(pty, dir / "e")) << pty.output();
    const auto other = test::readFile(server->userKey().string() + ".pub");
    test::writeFile(args[3], "[127.0.0.1]:" + std::to_string(relay.port()) + " " + other);
    relay.cutAll();
    EXPECT_EQ(pty.wait(), 1);
    EXPECT_TRUE(pty.modesRestored());
    EXPECT_NE(pty.output().find("changed since the session began"), std::string::npos)
        << pty.output();
  }
  {
    // An unknown host key: shown, refused, nothing recorded, modes untouched.
    const auto known = dir / "known_hosts";
    test::writeFile(known, "");
    auto args = connectArgs(*server, 0, {"--no-tmux"});
    args[3] = known.string();
    PtySession pty(args);
    ASSERT_TRUE(pty.sawText("(yes/no)? ")) << pty.output();
    EXPECT_NE(pty.output().find("SHA256:"), std::string::npos);
    pty.type("no\n");
    EXPECT_EQ(pty.wait(), 1);
    EXPECT_TRUE(pty.modesRestored());
    EXPECT_EQ(test::readFile(known), "");
    // Accepted: recorded, and the session starts.
    PtySession again(args);
    ASSERT_TRUE(again.sawText("(yes/no)? ")) << again.output();
    again.type("yes\n");
    ASSERT_TRUE(shellReady(again, dir / "c")) << again.output();
    EXPECT_NE(test::readFile(known).find("ssh-ed25519"), std::string::npos);
    again.type("\r~.");
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(again.modesRestored());
  }
}

TEST(ConnectSessionTest, AnAgentsHooksReachThePersonAndTheTimeline) {
  VESK_SHARED_SSHD(server);
  StateHome state;
  test::TempDir dir;
  // A stand-in agent: its banner, then the hooks it would run for one turn, with
  // PELORAND_TTY naming the session's terminal as the shell integration would set it.
  const auto agent = dir / "agent.sh";
  test::writeFile(agent,
                  "printf 'Welcome to Claude Code\\n'\n"
                  "export PELORAND_TTY=$(tty)\n"
                  "echo '{\"prompt\":\"fix the flaky test\"}' | sh -c " +
                      shellQuote(AgentPromptHook::submitCommand("active", "prompt")) +
                      "\n"
                      "echo thinking-$1\n"
                      "sleep 0.3\n"
                      "sh -c " +
                      shellQuote(ClaudeNotifyHook::command("done")) + "\necho after-$1\n");
  PtySession pty(connectArgs(*server, 0, {"--no-tmux"}));
  ASSERT_TRUE(shellReady(pty, dir / "ready")) << pty.output();
  // The remote terminal follows the local window's size.
  pty.resize(123, 45);
  pty.readUntil([] { return false; }, 300ms);  // the window change travels on its own
  const auto size = dir / "size";
  pty.type("stty size > " + size.string() + ".tmp && mv " + size.string() + ".tmp " +
           size.string() + "\r");
  ASSERT_TRUE(pty.readUntil([&] { return fs::exists(size); }));
  EXPECT_EQ(test::readFile(size), "45 123\n");
  pty.type("sh " + agent.string() + " one\r");
  ASSERT_TRUE(pty.sawText("after-one")) << pty.output();
  const auto& out = pty.output();
  const auto thinking = out.find("thinking-one\r\n");
  const auto title = out.find("\x1b]2;claude: finished\x07");
  ASSERT_NE(thinking, std::string::npos);
  ASSERT_NE(title, std::string::npos);
  EXPECT_LT(thinking, title);
  EXPECT_NE(out.find("\x1b]9;claude: finished\x07\x1b]777;notify;claude;finished\x07\x07", title),
            std::string::npos);
  EXPECT_EQ(out.find("9999;Pelorand"), std::string::npos);

  // With the window focused the next turn is quiet.
  pty.type("\x1b[I");
  pty.type("sh " + agent.string() + " two\r");
  ASSERT_TRUE(pty.sawText("after-two")) << pty.output();
  EXPECT_EQ(pty.output().find("\x1b]9;", pty.output().find("thinking-two")), std::string::npos);
  pty.type("\r~.");
  EXPECT_EQ(pty.wait(), 0);

  std::ostringstream printed;
  std::ostringstream err;
  const auto target = resolveTarget(server->user() + "@127.0.0.1:" + std::to_string(server->port()),
                                    {.hostsFile = "/nonexistent", .sshConfigFile = "/nonexistent"});
  ASSERT_TRUE(target);
  EXPECT_EQ(timelineCommand(target->key(), printed, err), 0) << err.str();
  std::istringstream lines(printed.str());
  std::string line;
  int withPrompt = 0;
  while (std::getline(lines, line)) {
    if (line.find("fix the flaky test") != std::string::npos) ++withPrompt;
  }
  EXPECT_EQ(withPrompt, 2) << printed.str();
}

}  // namespace
}  // namespace vesk::app
