/*
 * Checks the shell command lines that TmuxSession produces, both as text and by running them in a
 * shell. A fake tmux placed first on PATH echoes its arguments, which shows whether a session name
 * survives quoting as one argument and whether any part of it gets executed.
 */
#include "support/Support.hpp"
#include <vesk/core/TmuxSession.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vesk {
namespace {

// A folder holding a stand-in `tmux` that prints each argument between < and >.
struct FakeTmux {
  FakeTmux() {
    // The dir member is built before this body runs, so the script has a folder to go in. The mode
    // change is needed because a shell runs only files with execute permission.
    test::writeFile(dir / "tmux", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
    ::chmod((dir / "tmux").c_str(), 0755);
  }
  // The fake's folder leads, so it wins over an installed tmux.
  std::string path() const { return "PATH=" + dir.path().string() + ":/usr/bin:/bin"; }
  test::TempDir dir;
};

TEST(TmuxSession, Constants) {
  EXPECT_EQ(TmuxSession::defaultName, "vesk");
  EXPECT_EQ(TmuxSession::attachCommand("vesk"), "tmux new-session -A -s 'vesk'");
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added, and the string reopened.
  EXPECT_EQ(TmuxSession::attachCommand("it's"), "tmux new-session -A -s 'it'\\''s'");
}

TEST(TmuxSession, AShellPassesTheNameAsOneArgument) {
  FakeTmux tmux;
  const char* const names[] = {
      "vesk",
      "two words",
      "  padded  ",
      "it's",
      "''",
      "$(touch pwned)",
      "`touch pwned`",
      "a; touch pwned",
      "a && b | c > d",
      "$HOME ${PATH} \\n \"quoted\"",
      "line\nbreak",
      "*",
      "-",
      "",
      "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto result =
        test::runShell(TmuxSession::attachCommand(name), {}, {tmux.path(), "HOME=/nonexistent"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string("<new-session>\n<-A>\n<-s>\n<") + name + ">\n");
    // A name that got executed would create this file, either here or in the working directory
    // checked after the loop.
    EXPECT_FALSE(std::filesystem::exists(tmux.dir / "pwned"));
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(TmuxSession, AvailabilityProbe) {
  FakeTmux tmux;
  test::TempDir empty;
  const std::string probe(TmuxSession::availabilityProbe);
  EXPECT_EQ(probe, "command -v tmux >/dev/null 2>&1");

  const auto found = test::runShell(probe, {}, {tmux.path()});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out + found.err, "");

  // PATH holds just an empty folder, so a tmux installed on the machine cannot satisfy the probe.
  const auto missing = test::runShell(probe, {}, {"PATH=" + empty.path().string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out + missing.err, "");
}

}  // namespace
}  // namespace vesk
