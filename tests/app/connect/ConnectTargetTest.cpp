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
    fs::remove(home / ".cache/vesk/tty-a_b");
    const auto run = test::runProcess(
        {shell, "-c", attachLine("a b")}, {},
        {"HOME=" + home.string(), "PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, (home / ".cache/vesk/tty-a_b").string() + "|new-session -A -s a b");
    // Without a terminal the link names what tty said; it is there, pointing somewhere.
    EXPECT_TRUE(fs::is_symlink(home / ".cache/vesk/tty-a_b"));
  }
  // No tmux: the shell stays, with the variable exported.
  const auto tools = dir.path() / "tools";
  fs::create_directories(tools);
  for (const std::string tool : {"mkdir", "ln", "tty"}) {
    fs::create_symlink("/usr/bin/" + tool, tools / tool);
  }
  const auto plain =
      test::runProcess({"/bin/sh", "-c", attachLine("x") + "; printf '%s' \"$PELORAND_TTY\""}, {},
                       {"HOME=" + home.string(), "PATH=" + tools.string()});
  EXPECT_EQ(plain.out, (home / ".cache/vesk/tty-x").string());
}

}  // namespace
}  // namespace vesk::app
