// vesk connect and vesk timeline: the escapes and the awareness on their own, then whole
// sessions in a pseudo-terminal against a real sshd, through a relay that cuts the link.

#include "common/Files.hpp"
#include "common/LocalTerminal.hpp"
#include "connect/Connect.hpp"
#include "connect/ConnectAwareness.hpp"
#include "connect/ConnectInput.hpp"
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

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A tilde counts as an escape only as the very first byte or right after \r or \n. That is why
// "a~." goes through untouched, while "ls\r~." sends "ls\r" and then quits.
TEST(ConnectInputTest, EscapesOnlyAtTheStartOfALine) {
  struct Case {
    const char* typed;
    const char* sent;
    bool quit;
    bool help;
  };
  // "~~" sends one tilde and uses up the line start, so in "~~." the dot is plain text and "~." is
  // sent. After "~?" the input still counts as being at the line start, so "~?~." shows the help
  // and then quits. An unknown escape such as "~x" is sent with its tilde.
  const Case cases[] = {
      {"~.", "", true, false},
      {"ls\r~.", "ls\r", true, false},
      {"ls\n~.rest", "ls\n", true, false},
      {"a~.", "a~.", false, false},
      {"~~", "~", false, false},
      {"~~.", "~.", false, false},
      {"~?", "", false, true},
      {"~?~.", "", true, true},
      {"~x", "~x", false, false},
      {"\r~~\r~.", "\r~\r", true, false},
  };
  for (const auto& c : cases) {
    // Whole, and byte by byte: a tilde at the end of a read waits for the next byte.
    for (const bool split : {false, true}) {
      ConnectInput input;
      std::string sent;
      bool quit = false;
      bool help = false;
      const std::string typed = c.typed;
      // The unsplit run takes one step of the whole length, the split run one byte at a time. The
      // loop ends at quit, so in the unsplit run of "ls\n~.rest" it is feed itself that has to
      // drop "rest".
      for (std::size_t i = 0; i < typed.size() && !quit; i += split ? 1 : typed.size()) {
        const auto r = input.feed(bytes(typed.substr(i, split ? 1 : typed.size())));
        sent += text(r.send);
        quit = r.quit;
        // Each feed reports only what it found itself, so help is gathered over the calls. Split,
        // "~?~." reports help on the second byte and quit on the fourth.
        help = help || r.help;
      }
      EXPECT_EQ(sent, c.sent) << c.typed << " split " << split;
      EXPECT_EQ(quit, c.quit) << c.typed << " split " << split;
      EXPECT_EQ(help, c.help) << c.typed << " split " << split;
    }
  }
}

TEST(ConnectInputTest, FocusReportsAreTakenOutUnlessTheRemoteAskedForThem) {
  ConnectInput input;
  // Both reports, focus in and focus out, arrive in one read. The bytes around them are joined to
  // "ab", and the last report decides the focus value.
  auto r = input.feed(bytes("a\x1b[Ib\x1b[O"));
  EXPECT_EQ(text(r.send), "ab");
  EXPECT_EQ(r.focus, false);
  // With the second argument true the report is both passed on to the remote and still reported to
  // the caller.
  r = input.feed(bytes("\x1b[I"), true);
  EXPECT_EQ(text(r.send), "\x1b[I");
  EXPECT_EQ(r.focus, true);
  // The Escape key and other sequences pass.
  r = input.feed(bytes("\x1b"));
  // A lone ESC could be the start of a focus report, yet it is sent at once. Holding it back would
  // delay the Escape key until the next keystroke.
  EXPECT_EQ(text(r.send), "\x1b");
  EXPECT_FALSE(r.focus);
}

TEST(ConnectAwarenessTest, OutputEscapesAcrossChunks) {
  // One payload ends in BEL and the next in ESC backslash, the two endings a terminal accepts.
  // Steps of 1 and 3 bytes make sequences straddle the chunks, so the parser has to carry its
  // state from one feed to the next.
  const std::string stream =
      "x\x1b]7;file://box/tmp/a\x07y\x1b]2;title\x1b\\\x1b[?1004h\x1b]0;t2\x1b[?1004l";
  for (const std::size_t step : {std::size_t(1), std::size_t(3), stream.size()}) {
    OutputEscapes escapes;
    std::vector<std::string> payloads;
    std::vector<bool> switches;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      auto found = escapes.feed(bytes(stream.substr(i, step)));
      payloads.insert(payloads.end(), found.payloads.begin(), found.payloads.end());
      // A feed has room for one switch only. Fed whole, the stream's on and off fall in the same
      // chunk and just the last is seen, so the test checks the final value and not the number of
      // switches.
      if (found.focusReporting) switches.push_back(*found.focusReporting);
    }
    // The title cut short by a CSI is not a payload.
    EXPECT_EQ(payloads, (std::vector<std::string>{"7;file://box/tmp/a", "2;title"})) << step;
    EXPECT_FALSE(switches.empty());
    EXPECT_EQ(switches.back(), false) << step;
  }
  OutputEscapes escapes;
  // An overlong payload is dropped entirely, not cut to size, and the parser finds its way back at
  // the BEL, so the short sequence after it is still reported.
  const auto found = escapes.feed(bytes("\x1b]" + std::string(5000, 'a') + "\x07\x1b]9;ok\x07"));
  EXPECT_EQ(found.payloads, std::vector<std::string>{"9;ok"});
}

TEST(ConnectAwarenessTest, Base64AndLabels) {
  EXPECT_EQ(decodeBase64("Zml4IGl0"), "fix it");
  EXPECT_EQ(decodeBase64("Zm8="), "fo");
  EXPECT_EQ(decodeBase64(""), "");
  // A character outside the alphabet makes the whole decode fail instead of being skipped. A
  // single character fails too, as its 6 bits can't fill a byte.
  EXPECT_FALSE(decodeBase64("Zm8*"));
  EXPECT_FALSE(decodeBase64("Z"));
}

std::string marker(std::string_view body) {
  return "\x1b]9999;Pelorand" + std::string(body) + "\x07";
}

TEST(ConnectAwarenessTest, ATurnBecomesATaskAndTheSignalsShowWhileUnfocused) {
  SessionAwareness awareness({}, 20);
  // A fixed wall-clock start makes the durations exact. feed takes two times: a plain number of
  // seconds and this wall-clock time, and the test moves them independently.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string stream = "Welcome to Claude Code\r\n" + marker("Agent=active") +
                             "\x1b]1337;vesk-prompt=Zml4IHRoZSBidWc=\x07working\r\n";
  std::string screen;
  bool changed = false;
  // Byte by byte: the marker and the prompt report arrive cut at every point.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto out = awareness.feed(bytes(stream.substr(i, 1)), 1.0, t0);
    screen += text(out.screen);
    changed = changed || out.timelineChanged;
  }
  EXPECT_TRUE(changed);
  // The marker is meant for vesk alone, so it must be gone from what reaches the screen, even when
  // it arrives in single bytes, while ordinary output around it stays.
  EXPECT_EQ(screen.find("9999"), std::string::npos);
  EXPECT_NE(screen.find("working"), std::string::npos);
  ASSERT_EQ(awareness.timeline().size(), 1u);
  EXPECT_EQ(awareness.timeline()[0].prompt, "fix the bug");
  EXPECT_TRUE(awareness.timeline()[0].isRunning());
  EXPECT_EQ(awareness.agent(), AgentDetector::Kind::claudeCode);

  auto done = awareness.feed(bytes(marker("Agent=done") + "$ "), 5.0, t0 + 65s);
  EXPECT_TRUE(done.timelineChanged);
  // The order matters: the remote's own text first, then the title, the two notification forms and
  // a lone bell. The final \x07 is that bell; the one before it ends the last sequence.
  EXPECT_EQ(text(done.screen),
            "$ \x1b]2;claude: finished\x07\x1b]9;claude: finished\x07"
            "\x1b]777;notify;claude;finished\x07\x07");
  // The duration comes from the wall-clock times, t0 to t0 + 65s, and not from the 1.0 and 5.0
  // passed beside them.
  EXPECT_EQ(awareness.timeline()[0].duration(), 65.0);
  // Typing takes the title back; there was no remote title, so the stacked one returns.
  EXPECT_EQ(text(awareness.userTyped()), "\x1b[23;0t\x1b[22;0t");
  EXPECT_TRUE(awareness.userTyped().empty());

  // Within the debounce time only the title; while focused nothing.
  auto input = awareness.feed(bytes(marker("Agent=input")), 6.0, t0 + 66s);
  // The alert at 6.0 is given in full although another was given at 5.0. The repeated "finished"
  // at 7.0 comes only 2 seconds after the first and gets just the title.
  EXPECT_EQ(text(input.screen),
            "\x1b]2;claude: needs input\x07\x1b]9;claude: needs input\x07"
            "\x1b]777;notify;claude;needs input\x07\x07");
  auto again = awareness.feed(bytes(marker("Agent=done")), 7.0, t0 + 67s);
  EXPECT_EQ(text(again.screen), "\x1b]2;claude: finished\x07");
  awareness.feed(bytes("\x1b]2;remote title\x07"), 7.5, t0 + 67s);
  // Once the remote has set a title of its own, that title is written back on focus instead of
  // popping the stacked one.
  EXPECT_EQ(text(awareness.setFocused(true)), "\x1b]2;remote title\x07");
  auto watched =
      awareness.feed(bytes(marker("Agent=active") + marker("Agent=done")), 60.0, t0 + 120s);
  EXPECT_TRUE(watched.screen.empty());
  // Being focused silences the signals but not the record: the turn is still added. A count of 2
  // also shows that the input and the second done above opened no task of their own.
  EXPECT_EQ(awareness.timeline().size(), 2u);
  EXPECT_EQ(awareness.timeline()[1].prompt, "");
}

TEST(ConnectAwarenessTest, FocusReportingStaysOnWhenTheRemoteSwitchesItOff) {
  SessionAwareness awareness;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(text(awareness.feed(bytes("\x1b[?1004h"), 0, now).screen), "\x1b[?1004h");
  EXPECT_TRUE(awareness.remoteWantsFocus());
  // The remote's switch-off is passed on and followed directly by a new switch-on, because vesk
  // itself still needs the reports. remoteWantsFocus keeps what the remote asked for, which the
  // terminal's real mode no longer tells.
  EXPECT_EQ(text(awareness.feed(bytes("\x1b[?1004l"), 0, now).screen), "\x1b[?1004l\x1b[?1004h");
  EXPECT_FALSE(awareness.remoteWantsFocus());
}

TEST(ConnectTargetTest, HostSpellings) {
  test::TempDir dir;
  // For "box" the config gives the name, user and port. "other.example" matches only the wildcard,
  // so it gets bob and the default port 22.
  test::writeFile(dir / "config",
                  "Host box\n  HostName box.example\n  User alice\n  Port 2222\n"
                  "Host *.example\n  User bob\n");
  // "web" goes through both files: its address "box" is looked up in the ssh config, giving
  // box.example and port 2222, while the user deploy from this file wins over alice.
  test::writeFile(dir / "hosts.toml",
                  "[[host]]\nname = \"web\"\naddress = \"box\"\nuser = \"deploy\"\n");
  ::chmod((dir / "hosts.toml").c_str(), 0600);
  const LoginOptions sources{.hostsFile = dir / "hosts.toml", .sshConfigFile = dir / "config"};
  struct Case {
    const char* given;
    const char* key;  // or the start of the error
    bool ok;
  };
  // What is typed wins over both files, as in "carol@box:22". "u@::1" has several colons, so it is
  // read as a bare IPv6 address and not as a host and port, and the key gains brackets to keep the
  // port apart.
  const Case cases[] = {
      {"web", "deploy@box.example:2222", true},
      {"box", "alice@box.example:2222", true},
      {"carol@box:22", "carol@box.example:22", true},
      {"other.example", "bob@other.example:22", true},
      {"u@10.0.0.1:2200", "u@10.0.0.1:2200", true},
      {"u@[::1]:2200", "u@[::1]:2200", true},
      {"u@::1", "u@[::1]:22", true},
      {"u@h:0", "bad port \"0\"", false},
      {"u@h:x", "bad port \"x\"", false},
      {"u@h:", "bad port", false},
      {"@h", "no user before @", false},
      {"u@", "no host", false},
      {"-oProxyCommand=x", "bad host", false},
  };
  for (const auto& c : cases) {
    const auto got = resolveTarget(c.given, sources);
    // This has to be an ASSERT: the lines below read the value or the error according to c.ok, and
    // reading the one that isn't there is undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.given << ": " << (got ? got->key() : got.error());
    if (c.ok) {
      EXPECT_EQ(got->key(), c.key) << c.given;
    } else {
      EXPECT_TRUE(got.error().starts_with(c.key)) << c.given << ": " << got.error();
    }
  }
  // No user anywhere: the local one.
  const auto plain =
      resolveTarget("plain", {.hostsFile = dir / "none.toml", .sshConfigFile = dir / "none"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "plain");
  EXPECT_EQ(plain->port, 22);
  EXPECT_EQ(plain->user, ::getpwuid(::getuid())->pw_name);
  // A misspelt field makes the whole lookup fail. The entry is not skipped, which would silently
  // turn "web" into a plain host name.
  test::writeFile(dir / "hosts.toml", "[[host]]\nnme = \"x\"\n");
  EXPECT_FALSE(resolveTarget("web", sources));
}

// XDG_STATE_HOME pointed at a scratch folder for one test.
struct StateHome {
  test::TempDir dir;
  // Empty when the variable was not set before, in which case the destructor removes it instead of
  // setting it to an empty value.
  std::optional<std::string> old;
  StateHome() {
    // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
    // after it.
    if (const char* v = std::getenv("XDG_STATE_HOME")) old = v;
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  }
  ~StateHome() {
    if (old) {
      ::setenv("XDG_STATE_HOME", old->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
};

// The typed line, run by real shells with a stand-in tmux that reports what it was given.
TEST(ConnectTargetTest, TheAttachLineRunsInRealShells) {
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  test::writeFile(bin / "tmux", "#!/bin/sh\nprintf '%s|%s' \"$PELORAND_TTY\" \"$*\"\n");
  fs::permissions(bin / "tmux", fs::perms::owner_all);
  const auto home = dir.path() / "home";
  fs::create_directories(home);
  for (const char* shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    // Removes the link the previous shell made, so each shell has to create its own.
    fs::remove(home / ".cache/vesk/tty-a_b");
    const auto run = test::runProcess(
        {shell, "-c", attachLine("a b")}, {},
        {"HOME=" + home.string(), "PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_EQ(run.status, 0) << run.err;
    // The space in the name becomes an underscore in the link's file name only; tmux still gets "a
    // b". With -A tmux attaches to the session if it exists and creates it otherwise.
    EXPECT_EQ(run.out, (home / ".cache/vesk/tty-a_b").string() + "|new-session -A -s a b");
    // Without a terminal the link names what tty said; it is there, pointing somewhere.
    EXPECT_TRUE(fs::is_symlink(home / ".cache/vesk/tty-a_b"));
  }
  // No tmux: the shell stays, with the variable exported.
  const auto tools = dir.path() / "tools";
  fs::create_directories(tools);
  // The PATH below holds just these three tools, so tmux is not found even on a machine that has
  // it. The shell is therefore started by its full path.
  for (const std::string tool : {"mkdir", "ln", "tty"}) {
    fs::create_symlink("/usr/bin/" + tool, tools / tool);
  }
  const auto plain =
      test::runProcess({"/bin/sh", "-c", attachLine("x") + "; printf '%s' \"$PELORAND_TTY\""}, {},
                       {"HOME=" + home.string(), "PATH=" + tools.string()});
  // The printf added after the attach line can only run if that line did not replace or end the
  // shell.
  EXPECT_EQ(plain.out, (home / ".cache/vesk/tty-x").string());
}

TEST(TimelineTest, SavedLoadedAndPrinted) {
  StateHome state;
  const auto path = timelinePath("me@h/../x:22");
  EXPECT_EQ(path.parent_path(), state.dir.path() / "vesk" / "timelines");
  // Slash and colon are percent-encoded, so a target containing "/../" stays a single file name
  // inside the timelines folder.
  EXPECT_EQ(path.filename(), "me@h%2F..%2Fx%3A22.json");
  EXPECT_EQ(timelinePath("..").filename(), "%2E...json");
  // A file that does not exist yet loads as an empty timeline and not as an error. A file that
  // can't be understood is a failure, as the end of this test shows.
  EXPECT_EQ(loadTimeline(path)->size(), 0u);

  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto tasks = AgentTimeline::start({}, "fix\nthe bug", t0, *UUID::random());
  tasks = AgentTimeline::finish(std::move(tasks), t0 + 95s);
  tasks = AgentTimeline::start(std::move(tasks), "", t0 + 100s, *UUID::random());
  ASSERT_TRUE(saveTimeline(path, tasks));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*loadTimeline(path), tasks);

  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(timelineCommand("me@h/../x:22", out, err), 0);
  const std::string printed = out.str();
  // 95 seconds are printed as 1m35s. The line break in the prompt comes out as a backslash and an
  // n, which keeps each task on one line.
  EXPECT_NE(printed.find("1m35s"), std::string::npos) << printed;
  EXPECT_NE(printed.find("fix\\nthe bug"), std::string::npos) << printed;
  EXPECT_NE(printed.find("running"), std::string::npos) << printed;

  // A second session to the host, started before the first saved: both keep their tasks,
  // and the first one's finish reaches the file.
  const auto other = AgentTimeline::start({}, "other", t0 + 50s, *UUID::random());
  // Saving merges with the file instead of replacing it: this list holds one task, yet the two
  // saved before must survive.
  ASSERT_TRUE(saveTimeline(path, other));
  auto finished = AgentTimeline::finish(tasks, t0 + 130s);
  ASSERT_TRUE(saveTimeline(path, finished));
  // The merged list is in order of start: t0, t0 + 50s, t0 + 100s. The finished copy of the last
  // task takes the place of the running one already in the file and is not added beside it.
  EXPECT_EQ(*loadTimeline(path), (std::vector<AgentTask>{finished[0], other[0], finished[1]}));
  // Never more than the cap, the oldest going first.
  std::vector<AgentTask> many;
  // These tasks start an hour or more after t0, later than the three in the file. The merge would
  // hold three more than the cap, so exactly those three are dropped.
  for (int i = 0; i < int(AgentTimeline::cap); ++i) {
    many =
        AgentTimeline::start(std::move(many), "", t0 + std::chrono::hours(1 + i), *UUID::random());
  }
  ASSERT_TRUE(saveTimeline(path, many));
  EXPECT_EQ(*loadTimeline(path), many);

  test::writeFile(path, "{\"not\": \"a list\"}");
  EXPECT_FALSE(saveTimeline(path, tasks));  // left for the person to look at
  EXPECT_EQ(test::readFile(path), "{\"not\": \"a list\"}");
  EXPECT_EQ(timelineCommand("me@h/../x:22", out, err), 1);
  EXPECT_NE(err.str().find(path.string()), std::string::npos);
}

// ---- Whole sessions in a pseudo-terminal ----

// `vesk connect ARGS` in a child on a fresh pseudo-terminal, through the same registration
// the program uses. The test is the person at the keyboard and the terminal emulator.
class PtySession {
 public:
  explicit PtySession(std::vector<std::string> args) {
    struct winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    // In the child this returns 0 with the new terminal as its controlling terminal and as stdin,
    // stdout and stderr. The parent gets the child's pid and the master end, where it types and
    // reads.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // One test kills the child with SIGABRT; a core limit of zero keeps that from leaving a core
      // file.
      const struct rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::unsetenv("SSH_AUTH_SOCK");
      ::setenv("TERM", "xterm-256color", 1);
      CLI::App app{"vesk"};
      // Starts at a value the tests never expect, so a command that did not run can't pass for one
      // that succeeded or failed properly. The child leaves through _exit, which skips the exit
      // handlers and destructors it copied from the test process.
      int status = 3;
      addConnectCommands(app, status);
      args.insert(args.begin(), "vesk");
      std::vector<char*> argv;
      // The pointers refer to the strings in args, so args must not change from here until parsing
      // is over.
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
    // Once wait() has reaped the child its pid may belong to another process, so the kill is made
    // only while exited_ is false.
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

  // A failed ASSERT here leaves only this function; the calling test goes on.
  void type(std::string_view keys) { ASSERT_TRUE(writeAll(master_, keys).has_value()); }

  // Reads the terminal until `done` holds or `limit` passes.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) pump(20);
    return done();
  }
  // Searches everything since the start of the session, so the text must be one that has not
  // appeared before.
  bool sawText(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    return readUntil([&] { return output_.find(needle) != std::string::npos; }, limit);
  }

  // The exit status, or -1 when the child is still running after `limit`.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pump(10);
      // Polls without blocking so the terminal is still read between checks; a child writing its
      // last output could otherwise never exit. Death by a signal is given as 128 plus its number,
      // as shells do, so SIGABRT, 6, gives 134.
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
      // The slave end held open by this object keeps the read from failing with EIO when the child
      // has gone, so output still waiting can be collected.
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
    // The sshd runs on this machine for the same user, so the remote session and its link can be
    // removed locally. The error_code form of remove below keeps a missing link from throwing in a
    // destructor.
    test::runProcess({"tmux", "kill-session", "-t", name});
    std::error_code ignored;
    fs::remove(fs::path(::getpwuid(::getuid())->pw_dir) / ".cache/vesk" / ("tty-" + name), ignored);
  }
};

// Arguments that reach `server` (through the relay at `port` when given) with the test's key.
std::vector<std::string> connectArgs(const test::SSHServer& server, std::int64_t port,
                                     std::vector<std::string> more) {
  const auto config = test::serverConfig(server, port);
  // The order matters to callers: args[3] is the known-hosts path, which some tests rewrite or
  // replace. The nonexistent files keep the person's own host settings out of the test.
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
  // Up to ten tries of 1.5 seconds each. The file must not exist beforehand, or the first check
  // succeeds without any shell, so each session uses a name of its own.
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
  // Declared before the session, so it is destroyed after it: the client goes first, then the tmux
  // session is killed.
  TmuxCleanup cleanup{name};
  PtySession pty(connectArgs(*server, relay.port(), {"--tmux-name", name}));
  ASSERT_TRUE(shellReady(pty, dir / "ready")) << pty.output();
  EXPECT_TRUE(pty.isRaw());
  EXPECT_EQ(test::runProcess({"tmux", "has-session", "-t", name}).status, 0);

  const auto keys = dir / "keys.txt";
  // Raw mode lets cat receive each key at once instead of at the end of a line. As stty runs
  // first, the appearance of the file also means the mode is already set.
  pty.type("stty raw -echo; cat > " + keys.string() + "\r");
  ASSERT_TRUE(pty.readUntil([&] { return fs::exists(keys); }));
  std::string typed;
  const auto typeKeys = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Neighbouring keys always differ, so a lost, doubled or swapped key shows in the
      // comparison. Key 100, the first after the cut, is index 28, a "2".
      const std::string key(1, "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
      typed += key;
      pty.type(key);
      std::this_thread::sleep_for(2ms);
    }
  };
  typeKeys(0, 100);
  ASSERT_TRUE(pty.readUntil([&] { return test::readFile(keys) == typed; })) << test::readFile(keys);
  relay.cutAll();
  // 150 keys at 2 ms apart take at least 300 ms, so typing starts right after the cut and the keys
  // have to be queued until the link is back.
  typeKeys(100, 250);
  // The keys typed meanwhile reach the same cat: the session was re-attached, not restarted.
  ASSERT_TRUE(pty.readUntil([&] { return test::readFile(keys) == typed; }, 15s))
      << test::readFile(keys) << "\n"
      << typed;
  // The first connection and at least one more; failed tries may add to the count.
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

  // The keys before this ended in the middle of a line, so the return is needed for the tilde to
  // count as an escape.
  pty.type("\r~.");
  EXPECT_EQ(pty.wait(), 0) << pty.output().substr(pty.output().size() -
                                                  std::min<std::size_t>(pty.output().size(), 600));
  EXPECT_TRUE(pty.modesRestored());
  const auto& out = pty.output();
  EXPECT_NE(out.find(LocalTerminal::enterSequence), std::string::npos);
  EXPECT_NE(out.rfind(LocalTerminal::leaveSequence), std::string::npos);
  // Compares the last leave with the first enter, so the terminal was given back after it was
  // taken.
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
    // Status 1 means the program caught the signal and exited by itself. Killed by it, the child
    // would give 128 + 15 = 143.
    EXPECT_EQ(pty.wait(), 1);
    EXPECT_TRUE(pty.modesRestored());
    EXPECT_NE(pty.output().find("vesk: ended by SIGTERM"), std::string::npos) << pty.output();
  }
  {
    // A crash: the terminal comes back before the process dies.
    PtySession pty(connectArgs(*server, 0, {"--no-tmux"}));
    ASSERT_TRUE(shellReady(pty, dir / "d")) << pty.output();
    ::kill(pty.pid(), SIGABRT);
    // Here the signal must still end the process, so a crash is not turned into a normal exit.
    EXPECT_EQ(pty.wait(), 128 + SIGABRT);
    EXPECT_TRUE(pty.modesRestored());
  }
  {
    // Another host key after a drop: the session stops instead of retrying.
    test::TCPRelay relay(server->port());
    const auto args = connectArgs(*server, relay.port(), {"--no-tmux"});
    PtySession pty(args);
    ASSERT_TRUE(shellReady(pty, dir / "e")) << pty.output();
    // The user's public key serves as a valid host key that is not the server's. It is written
    // before the cut, so the reconnect already finds it.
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
    // With nothing recorded, the second session below starts from the same state and has to ask
    // again.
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
  // $1 tells the turns apart in the output. shellQuote passes each hook command through as a
  // single argument to sh -c, whatever quotes it contains.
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
  // The file is written under another name and then renamed, so its existence means its content is
  // complete.
  pty.type("stty size > " + size.string() + ".tmp && mv " + size.string() + ".tmp " +
           size.string() + "\r");
  ASSERT_TRUE(pty.readUntil([&] { return fs::exists(size); }));
  // stty prints the rows first, so 123 columns by 45 rows read as "45 123".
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
  // The same user, address and port as the session give the same key and so the same timeline
  // file. The child inherited XDG_STATE_HOME, so both look in the scratch folder.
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
  // Both turns are recorded, including the second, whose alerts were held back by the focus.
  EXPECT_EQ(withPrompt, 2) << printed.str();
}

}  // namespace
}  // namespace vesk::app
