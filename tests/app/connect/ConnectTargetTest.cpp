// Where vesk connect goes: HOST in each spelling, and the attach line run by real shells.

#include "connect/ConnectTarget.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

TEST(ConnectTargetTest, HostSpellings) {
  test::TempDir dir;
  test::writeFile(dir / "config",
                  "Host box\n  HostName box.example\n  User alice\n  Port 2222\n"
                  "Host *.example\n  User bob\n");
  test::writeFile(dir / "hosts.toml",
                  "[[host]]\nname = \"web\"\naddress = \"box\"\nuser = \"deploy\"\n");
  ::chmod((dir / "hosts.toml").c_str(), 0600);
  const LoginOptions sources{.hostsFile = dir / "hosts.toml", .sshConfigFile = dir / "config"};
  struct Case {
    const char* given;
    const char* key;  // or the start of the error
    bool ok;
  };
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
  test::writeFile(dir / "hosts.toml", "[[host]]\nnme = \"x\"\n");
  EXPECT_FALSE(resolveTarget("web", sources));
}

// The start command, run by real shells (as sshd runs a command: the login shell's -c) with a
// stand-in tmux that has the session its environment names and says what it was given.
TEST(ConnectTargetTest, TheStartCommandRunsInRealShells) {
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  test::writeFile(bin / "tmux",
                  "#!/bin/sh\n"
                  "case \"$1 $2\" in\n"
                  "  'new-session -d') echo \"$*\" >> \"$LOG\" ;;\n"
                  "  'display-message -p') echo \"$*\" >> \"$LOG\"; [ -n \"$SESSION\" ] || exit 1;"
                  " echo \"$SESSION\" ;;\n"
                  "  *) printf '%s|%s' \"$PELORAND_TTY\" \"$*\" ;;\n"
                  "esac\n");
  fs::permissions(bin / "tmux", fs::perms::owner_all);
  const auto home = dir.path() / "home";
  fs::create_directories(home);
  const auto log = dir.path() / "log";
  const std::string link = (home / ".cache/vesk/tty-a_b_c").string();
  const std::string prefix = "\x1b]9999;PelorandVesk=";
  // The report's body, and what came after it.
  const auto run = [&](const char* shell, const std::string& session, const std::string& path) {
    fs::remove(log);
    const auto result =
        test::runProcess({shell, "-c", startCommand("a b.c")}, {},
                         {"HOME=" + home.string(), "PATH=" + path, "LOG=" + log.string(),
                          "SESSION=" + session, "SHELL=" + (dir.path() / "login").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(prefix)) << result.out;
    const auto end = result.out.find('\x07');
    if (!result.out.starts_with(prefix) || end == std::string::npos) {
      return std::pair<std::string, std::string>{};
    }
    return std::pair(result.out.substr(prefix.size(), end - prefix.size()),
                     result.out.substr(end + 1));
  };
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  for (const char* shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    fs::remove(home / ".cache/vesk/tty-a_b_c");
    const auto [first, after] = run(shell, "a b_c/$3@1700000000/4242", path);
    EXPECT_EQ(after, link + "|new-session -A -s a b.c");
    // Without a terminal the link names what tty said; it is there, pointing somewhere.
    EXPECT_TRUE(fs::is_symlink(link));
    // The session is made first when missing, and asked for under the name tmux stores.
    EXPECT_EQ(
        test::readFile(log),
        "new-session -d -s a b.c\n"
        "display-message -p -t =a b_c: #{session_name}/#{session_id}@#{session_created}/#{pid}\n");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << first;
    // The same session reports the same; another (a new id, or a server restarted since,
    // which counts ids from 0 again) does not.
    EXPECT_EQ(run(shell, "a b_c/$3@1700000000/4242", path).first, first);
    EXPECT_NE(run(shell, "a b_c/$4@1700000000/4242", path).first, first);
    EXPECT_NE(run(shell, "a b_c/$3@1700000099/4242", path).first, first);
    // A server restarted within the same second: the same id and time, another pid.
    EXPECT_NE(run(shell, "a b_c/$0@1700000000/4343", path).first,
              run(shell, "a b_c/$0@1700000000/4242", path).first);
    // tmux had no such session: no answer, or its fields empty.
    for (const char* none : {"", "/@/4242", "a b_c/@/4242"}) {
      EXPECT_EQ(run(shell, none, path).first, StartReport::unknown) << none;
    }
  }
  // No tmux: the login shell takes over, with the variable exported.
  const auto tools = dir.path() / "tools";
  fs::create_directories(tools);
  for (const std::string tool : {"mkdir", "ln", "tty", "sh"}) {
    fs::create_symlink("/usr/bin/" + tool, tools / tool);
  }
  test::writeFile(dir.path() / "login", "#!/bin/sh\nprintf '%s|%s' \"$PELORAND_TTY\" \"$*\"\n");
  fs::permissions(dir.path() / "login", fs::perms::owner_all);
  const auto [report, after] = run("/bin/sh", "", tools.string());
  EXPECT_EQ(report, StartReport::noTmux);
  EXPECT_EQ(after, link + "|-l");
}

// Only the same tmux session, known by an identity both times, is the same shell.
TEST(ConnectTargetTest, TheSameShellIsTheSameTmuxSessionAlone) {
  struct Row {
    std::optional<std::string> tmux;
    std::optional<std::string> before;
    std::optional<std::string> now;
    const char* why;  // nullptr: the same shell
  };
  const std::optional<std::string> none;
  const Row rows[] = {
      {"vesk", "123", "123", nullptr},
      {"vesk", "123", "124", "the tmux session \"vesk\" did not survive the drop"},
      {"vesk", none, "123", "did not survive the drop"},
      {"vesk", "123", none, "did not say in time"},
      {"vesk", "shell", "shell", "the host has no tmux"},
      {"vesk", "unknown", "unknown", "tmux would not say"},
      {"vesk", "", "", "tmux would not say"},
      {"vesk", "12a", "12a", "tmux would not say"},
      {none, "123", "123", "without tmux (--no-tmux)"},
  };
  for (const auto& row : rows) {
    const auto why = notTheSameShell(row.tmux, row.before, row.now);
    SCOPED_TRACE(row.before.value_or("-") + " then " + row.now.value_or("-"));
    if (row.why == nullptr) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(row.why), std::string::npos) << *why;
    }
  }
}

}  // namespace
}  // namespace vesk::app
