// Whole vesk connect sessions in a pseudo-terminal against a real sshd, through a relay that
// cuts the link.

#include "app/connect/ConnectTestSupport.hpp"
#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "connect/Connect.hpp"
#include "connect/ConnectTarget.hpp"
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
      ::unsetenv("TMUX");
      ::unsetenv("STY");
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
  fs::path home;  // the server's HOME
  ~TmuxCleanup() {
    test::runProcess({"tmux", "kill-session", "-t", name});
    std::error_code ignored;
    fs::remove(home / ".cache/vesk" / ("tty-" + name), ignored);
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
// (or a tmux) that is still starting, which on a loaded machine can take many seconds.
bool shellReady(PtySession& pty, const fs::path& file) {
  for (int i = 0; i < 30; ++i) {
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
  TmuxCleanup cleanup{name, server->home()};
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
  EXPECT_EQ(
      fs::read_symlink(server->home() / ".cache/vesk" / ("tty-" + name), error).string() + "\n",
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

// The text drawn on reverse-video rows (the status line's), one row after another.
std::string joinedRows(const std::string& output) {
  std::string joined;
  for (std::size_t at = output.find("\x1b[7m"); at != std::string::npos;
       at = output.find("\x1b[7m", at)) {
    at += 4;
    const auto end = output.find("\x1b[0m", at);
    if (end == std::string::npos) break;
    joined += output.substr(at, end - at);
  }
  return joined;
}

// Keys typed during a drop go nowhere but to the person's eyes when the connection comes
// back to another shell: without tmux, and when the tmux session died meanwhile.
TEST(ConnectSessionTest, KeysTypedDuringADropNeverRunInANewShell) {
  VESK_SHARED_SSHD(server);
  StateHome state;
  test::TempDir dir;
  const std::string name = "vesk-replay-test-" + std::to_string(::getpid());
  TmuxCleanup cleanup{name, server->home()};
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool killTmux;
    const char* told;
  };
  const Case cases[] = {
      {"--no-tmux", {"--no-tmux"}, false, "without tmux (--no-tmux)"},
      {"tmux session killed", {"--tmux-name", name}, true, "did not survive the drop"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    test::TCPRelay relay(server->port());
    PtySession pty(connectArgs(*server, relay.port(), c.options));
    ASSERT_TRUE(shellReady(pty, dir / ("before" + std::to_string(n)))) << pty.output();
    relay.refuse(true);
    relay.cutAll();
    ASSERT_TRUE(pty.sawText("vesk: reconnecting to")) << pty.output();
    if (c.killTmux) test::runProcess({"tmux", "kill-session", "-t", name});
    const auto ran = dir / ("ran" + std::to_string(n));
    pty.type("touch " + ran.string() + "\r");
    relay.refuse(false);
    ASSERT_TRUE(pty.sawText("not sent", 20s)) << pty.output();
    // Over a full screen the notice takes rows at the bottom: read it with the rows joined.
    std::string out = pty.output();
    if (c.killTmux) {
      ASSERT_TRUE(pty.readUntil([&] {
        return joinedRows(pty.output()).find("press a key") != std::string::npos;
      })) << pty.output();
      out = joinedRows(pty.output());
    }
    EXPECT_NE(out.find(c.told), std::string::npos) << out;
    // What was typed, as typed, visibly.
    EXPECT_NE(out.find("\"touch " + ran.string() + "\\r\""), std::string::npos) << out;
    // Over tmux's screen the notice waits for a key, which goes nowhere.
    if (c.killTmux) pty.type("q");
    ASSERT_TRUE(shellReady(pty, dir / ("after" + std::to_string(n)))) << pty.output();
    EXPECT_FALSE(fs::exists(ran));
    pty.type("\r~.");
    EXPECT_EQ(pty.wait(), 0);
    EXPECT_TRUE(pty.modesRestored());
    EXPECT_NE(pty.output().find("vesk: typed while disconnected and never sent: \"touch "),
              std::string::npos);
  }
}

// A frozen path (sockets open, no byte moving) is noticed within the keepalive bound (here
// as ServerAliveInterval 1, ServerAliveCountMax 2 set it); the line says so while away and
// goes when the session is back.
TEST(ConnectSessionTest, AFrozenPathIsNoticedAndTheLineComesAndGoes) {
  VESK_SHARED_SSHD(server);
  StateHome state;
  test::TempDir dir;
  test::TCPRelay relay(server->port());
  test::writeFile(dir / "ssh_config",
                  "ServerAliveInterval 1\nServerAliveCountMax 2\nConnectTimeout 3\n");
  auto args = connectArgs(*server, relay.port(), {"--no-tmux"});
  args[9] = (dir / "ssh_config").string();
  PtySession pty(args);
  ASSERT_TRUE(shellReady(pty, dir / "before")) << pty.output();
  relay.freeze(true);
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(pty.sawText("vesk: reconnecting to")) << pty.output();
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, 6s);
  ASSERT_TRUE(pty.sawText("no contact for"));
  EXPECT_NE(pty.output().find("Enter ~. quits"), std::string::npos);
  relay.freeze(false);
  ASSERT_TRUE(shellReady(pty, dir / "after")) << pty.output();
  const auto& out = pty.output();
  // The last row blanked again after the last time the line was drawn.
  const std::string cleared =
      "\x1b"
      "7\x1b[?6l\x1b[30;1H\x1b[0m\x1b[2K\x1b"
      "8";
  ASSERT_NE(out.rfind(cleared), std::string::npos);
  EXPECT_GT(out.rfind(cleared), out.rfind("vesk: reconnecting to"));
  pty.type("\r~.");
  EXPECT_EQ(pty.wait(), 0);
}

// The exit status of what ran becomes vesk's; a command after -- runs instead of a shell, on
// a terminal when standard input is one, and without one (standard error apart, the input to
// its end) when it is not.
TEST(ConnectSessionTest, TheRemoteExitStatusAndACommand) {
  VESK_SHARED_SSHD(server);
  StateHome state;
  {
    PtySession pty(connectArgs(*server, 0, {"--", "tty; exit 4"}));
    EXPECT_EQ(pty.wait(), 4) << pty.output();
    EXPECT_NE(pty.output().find("/dev/pts/"), std::string::npos) << pty.output();
    EXPECT_TRUE(pty.modesRestored());
  }
  auto args =
      connectArgs(*server, 0, {"--", "tty >/dev/null || echo none; cat; echo oops >&2; exit 5"});
  args.insert(args.begin(), VESK_PATH);
  const std::vector<std::string> env{"SSH_AUTH_SOCK="};
  const auto piped = test::runProcess(args, "hello\n", env);
  EXPECT_EQ(piped.status, 5) << piped.err;
  EXPECT_EQ(piped.out, "none\nhello\n");
  EXPECT_EQ(piped.err, "oops\n");
  // Much more input than a channel window: all of it, then its end.
  args.back() = "wc -c";
  const auto counted = test::runProcess(args, std::string(3 << 20, 'x'), env);
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out.substr(counted.out.find_first_not_of(' ')), "3145728\n");
  // -l and -p as ssh has them, over what HOST says.
  auto plain = connectArgs(
      *server, 0, {"-l", server->user(), "-p", std::to_string(server->port()), "--", "echo $USER"});
  plain[1] = "nobody@127.0.0.1:1";
  plain.insert(plain.begin(), VESK_PATH);
  const auto named = test::runProcess(plain, "", env);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, server->user() + "\n");
  // vesk's own failure is 255, apart from the command's statuses.
  auto refused = connectArgs(*server, 0, {"--", "true"});
  refused[1] = server->user() + "@127.0.0.1:1";
  refused.insert(refused.begin(), VESK_PATH);
  const auto unreachable = test::runProcess(refused, "", env);
  EXPECT_EQ(unreachable.status, 255);
  EXPECT_TRUE(unreachable.err.starts_with("vesk: cannot reach")) << unreachable.err;
}

// The terminal after each way out, read from a real terminal emulator (a tmux pane the test
// owns): the alternate screen left, cursor keys, keypad and mouse back to normal, the cursor
// shown, the title it had; vesk's last words on a line of their own; the start command never
// shown.
class TmuxTerminal {
 public:
  explicit TmuxTerminal(const std::vector<std::string>& args, const fs::path& dir)
      : socket_("vesk-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)),
        status_(dir / ("status-" + socket_)) {
    std::string command =
        "unset SSH_AUTH_SOCK; printf '\\033]2;before\\007'; exec 2>&1; " + shellQuote(VESK_PATH);
    for (const auto& a : args) command += " " + shellQuote(a);
    command += "; echo $? > " + shellQuote(status_.string()) + "; exec sleep 600";
    tmux({"new-session", "-d", "-x", "100", "-y", "30", "-s", "t", command});
  }
  ~TmuxTerminal() { tmux({"kill-server"}); }

  test::ProcessResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return test::runProcess(args);
  }
  std::string ask(const std::string& format) const {
    auto out = tmux({"display-message", "-p", "-t", "t", format}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void type(const std::string& text) const { tmux({"send-keys", "-t", "t", "-l", text}); }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // vesk's process: the one child of the pane's shell.
  pid_t vesk() const {
    const auto shell = ask("#{pane_pid}");
    const auto children = test::readFile("/proc/" + shell + "/task/" + shell + "/children");
    return children.empty() ? -1 : std::stoi(children);
  }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  // vesk's exit status once it has ended.
  std::optional<int> status() const {
    if (!until([&] { return fs::exists(status_) && !test::readFile(status_).empty(); })) {
      return std::nullopt;
    }
    return std::stoi(test::readFile(status_));
  }

 private:
  static inline int count_ = 0;
  std::string socket_;
  fs::path status_;
};

TEST(ConnectSessionTest, TheTerminalIsLeftCleanOnEveryWayOut) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const std::vector<std::string> env{"XDG_STATE_HOME=" + dir.path().string()};
  const std::string name = "vesk-clean-test-" + std::to_string(::getpid());
  TmuxCleanup cleanup{name, server->home()};
  // What remote programs leave switched: the alternate screen, cursor keys and keypad in
  // application mode, mouse reports, a hidden cursor, their own title.
  const std::string modes =
      "printf '\\033[?1049h\\033[?1h\\033=\\033[?1000h\\033[?25l\\033]2;remote\\007'\r";
  const std::string flags =
      "#{alternate_on} #{keypad_cursor_flag} #{keypad_flag} #{mouse_any_flag} #{cursor_flag} "
      "#{pane_title}";
  struct Case {
    const char* way;
    std::vector<std::string> options;
    int status;
    const char* lastWords;  // at the start of a line
  };
  const Case cases[] = {
      {"~. over tmux", {"--tmux-name", name}, 0, nullptr},
      {"exit 7", {"--no-tmux"}, 7, nullptr},
      {"SIGTERM", {"--no-tmux"}, 1, "vesk: ended by SIGTERM"},
      {"give-up", {"--no-tmux", "--give-up-after", "2s"}, 1, "vesk: gave up reconnecting to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    test::TCPRelay relay(server->port());
    TmuxTerminal terminal(connectArgs(*server, relay.port(), c.options), dir.path());
    const auto ready = dir / ("ready-" + std::to_string(c.status) + "-" + c.options.back());
    ASSERT_TRUE(terminal.until([&] {
      terminal.type("touch " + ready.string() + "\r");
      return terminal.until([&] { return fs::exists(ready); }, 1500ms);
    })) << terminal.screen();
    if (c.status != 0) {
      terminal.type(modes);
      ASSERT_TRUE(terminal.until([&] { return terminal.ask(flags) == "1 1 1 1 0 remote"; }))
          << terminal.ask(flags);
    } else {
      // tmux itself takes the screen and the keypad.
      ASSERT_EQ(terminal.ask("#{alternate_on} #{keypad_flag}"), "1 1");
    }
    if (std::string_view(c.way) == "exit 7") {
      terminal.type("exit 7\r");
    } else if (std::string_view(c.way) == "SIGTERM") {
      ::kill(terminal.vesk(), SIGTERM);
    } else if (std::string_view(c.way) == "give-up") {
      relay.refuse(true);
      relay.cutAll();
    } else {
      terminal.type("\r~.");
    }
    EXPECT_EQ(terminal.status(), c.status) << terminal.screen();
    EXPECT_EQ(terminal.ask(flags), "0 0 0 0 1 before");
    const auto screen = terminal.screen();
    EXPECT_EQ(screen.find("new-session"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("mkdir"), std::string::npos) << screen;
    if (c.lastWords) {
      EXPECT_NE(screen.find(std::string("\n") + c.lastWords), std::string::npos) << screen;
    }
  }
}

}  // namespace
}  // namespace vesk::app
