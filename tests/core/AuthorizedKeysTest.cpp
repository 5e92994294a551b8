/*
 * Checks the shell commands that add a public key line to authorized_keys and take it out again.
 * Their text is compared first; then a fixture runs them in sh and bash with HOME in a temporary
 * directory, and the tests read back the file, its mode and the exit status. Throughout, the key
 * is one whole line of literal text, other lines survive, and a failing step leaves the stored
 * lines as they were.
 */
#include "support/Support.hpp"
#include <vesk/core/AuthorizedKeys.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3 user";
constexpr std::string_view kOther = "ssh-rsa AAAAB3 other@host";

TEST(AuthorizedKeys, ShellQuoteGivesOneWordOfTheExactText) {
  // Inside single quotes a shell takes everything literally except the single quote itself. That
  // one is written by closing the quotes, adding an escaped quote and opening them again, so it's
  // becomes 'it', \' and 's' joined in one word. An empty text still needs '' or the argument
  // would vanish.
  static const struct {
    const char* text;
    const char* quoted;
  } rows[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(id) `id` ; & | > * ~ \\ \" \t \n end", "'$(id) `id` ; & | > * ~ \\ \" \t \n end'"},
      {"日本語 ✓", "'日本語 ✓'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(shellQuote(row.text), row.quoted);
    for (const char* shell : {"/bin/sh", "bash"}) {
      SCOPED_TRACE(shell);
      // printf repeats its format for each argument, so the number of bars shows the number of
      // words. One word followed by the "-" gives text|-|; a text split in two would give another
      // bar, and an empty text that vanished would leave only -|.
      const auto result =
          test::runProcess({shell, "-c", "printf '%s|' " + shellQuote(row.text) + " -"});
      EXPECT_EQ(result.out, std::string(row.text) + "|-|");
    }
  }
}

TEST(AuthorizedKeys, CommandTexts) {
  // The steps are joined by && so that a failure stops the rest. grep looks for the key as a fixed
  // whole line, and -- keeps a key with a leading dash from being an option. Command substitution
  // drops trailing line feeds, so the tail test is empty for an empty file or one that ends in a
  // line feed; otherwise echo ends the open line first. || and && bind equally from the left, so
  // printf follows in both cases.
  const std::string install =
      "mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ~/.ssh/authorized_keys && chmod 600 "
      "~/.ssh/authorized_keys && { grep -qxF -- 'ssh-ed25519 AAAAC3 user' "
      "~/.ssh/authorized_keys || { [ -z \"$(tail -c 1 ~/.ssh/authorized_keys)\" ] || echo >> "
      "~/.ssh/authorized_keys && printf '%s\\n' 'ssh-ed25519 AAAAC3 user' >> "
      "~/.ssh/authorized_keys; }; }";
  // The parentheses keep the umask and the exits inside a subshell. The old temporary file is
  // removed first because a redirection keeps the mode of an existing file. grep -v returns 1 when
  // no line is left, which is a valid result, so only a status above 1 counts as failure. The keys
  // file is replaced by mv only after grep has finished.
  const std::string remove =
      "if [ -f ~/.ssh/authorized_keys ]; then (umask 077; rm -f ~/.ssh/authorized_keys.tmp || "
      "exit; grep -vxF -- 'ssh-ed25519 AAAAC3 user' ~/.ssh/authorized_keys > "
      "~/.ssh/authorized_keys.tmp; s=$?; if [ \"$s\" -gt 1 ]; then rm -f "
      "~/.ssh/authorized_keys.tmp; exit \"$s\"; fi; mv ~/.ssh/authorized_keys.tmp "
      "~/.ssh/authorized_keys); fi";
  // Surrounding white space and line breaks, Unicode ones included, are not part of the key.
  for (const char* key :
       {"ssh-ed25519 AAAAC3 user", "ssh-ed25519 AAAAC3 user\n", "  ssh-ed25519 AAAAC3 user \r\n",
        "\t\vssh-ed25519 AAAAC3 user\f", "\u00a0\u2028ssh-ed25519 AAAAC3 user\u3000\u0085"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(AuthorizedKeys::installCommand(key), install);
    EXPECT_EQ(AuthorizedKeys::removeCommand(key), remove);
  }
  const auto quoted = AuthorizedKeys::installCommand("ssh-ed25519 AAAAC3 it's mine");
  EXPECT_NE(quoted.find("'ssh-ed25519 AAAAC3 it'\\''s mine'"), std::string::npos) << quoted;
}

// A HOME of its own for each test, and the commands run by real shells.
class AuthorizedKeysShell : public ::testing::TestWithParam<const char*> {
 protected:
  fs::path sshDir() const { return home_.path() / ".ssh"; }
  fs::path file() const { return sshDir() / "authorized_keys"; }

  // Sets the state a test starts from. The mode is set explicitly so that it does not depend on
  // the umask of the test process.
  void writeKeys(std::string_view text) {
    fs::create_directories(sshDir());
    test::writeFile(file(), text);
    fs::permissions(file(), fs::perms(0600));
  }

  // Runs `command` after `prelude`; `standIns` name commands that a stand-in script (body
  // given) replaces, found first on PATH.
  test::ProcessResult run(const std::string& command, std::string_view prelude = {},
                          std::vector<std::pair<std::string, std::string>> standIns = {}) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    if (!standIns.empty()) {
      const auto bin = bin_.path();
      for (const auto& [name, body] : standIns) {
        test::writeFile(bin / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / name, fs::perms(0755));
      }
      path = bin.string() + ":" + path;
    }
    // The prelude runs in the same shell, so a umask set there applies to the command. HOME is
    // what ~ expands to, which points the command at the temporary directory.
    return test::runProcess({GetParam(), "-c", std::string(prelude) + "\n" + command}, {},
                            {"HOME=" + home_.path().string(), "PATH=" + path});
  }

  fs::perms mode(const fs::path& p) const { return fs::status(p).permissions() & fs::perms::mask; }

  test::TempDir home_;
  test::TempDir bin_;
};

TEST_P(AuthorizedKeysShell, InstallTwiceAddsTheKeyOnceWithPrivateModes) {
  const auto command = AuthorizedKeys::installCommand(std::string(kKey) + "\n");
  // The second round finds the line already there and must succeed without adding it again.
  for (int round = 0; round < 2; ++round) {
    const auto result = run(command, "umask 022");
    ASSERT_EQ(result.status, 0) << result.err;
  }
  EXPECT_EQ(test::readFile(file()), std::string(kKey) + "\n");
  // With umask 022 new entries would be 0755 and 0644, so the tighter modes come from the chmod
  // steps.
  EXPECT_EQ(mode(sshDir()), fs::perms(0700));
  EXPECT_EQ(mode(file()), fs::perms(0600));
}

TEST_P(AuthorizedKeysShell, InstallKeepsOtherLinesAndEndsAnOpenLastLine) {
  // A line feed is added only where the last line lacks one: the empty file gets no blank line in
  // front, and an existing blank line is kept. In the last row the commented key is not the whole
  // line, so the key is still added.
  static const struct {
    const char* before;
    const char* after;
  } rows[] = {
      {"ssh-rsa AAAAB3 other@host\n", "ssh-rsa AAAAB3 other@host\nssh-ed25519 AAAAC3 user\n"},
      {"ssh-rsa AAAAB3 other@host", "ssh-rsa AAAAB3 other@host\nssh-ed25519 AAAAC3 user\n"},
      {"", "ssh-ed25519 AAAAC3 user\n"},
      {"\n", "\nssh-ed25519 AAAAC3 user\n"},
      // Already there, even as a last line without its line feed: nothing changes.
      {"ssh-ed25519 AAAAC3 user", "ssh-ed25519 AAAAC3 user"},
      {"# ssh-ed25519 AAAAC3 user\n", "# ssh-ed25519 AAAAC3 user\nssh-ed25519 AAAAC3 user\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    writeKeys(row.before);
    const auto result = run(AuthorizedKeys::installCommand(kKey));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readFile(file()), row.after);
  }
}

TEST_P(AuthorizedKeysShell, AFailingStepFailsInstallWithoutAppending) {
  for (const char* tool : {"mkdir", "chmod", "touch"}) {
    SCOPED_TRACE(tool);
    writeKeys(std::string(kOther) + "\n");
    // Each of these tools runs before the append in the && chain, so its failure must keep printf
    // from being reached.
    const auto result = run(AuthorizedKeys::installCommand(kKey), {}, {{tool, "exit 1"}});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(test::readFile(file()), std::string(kOther) + "\n");
    // Without this the next round would still find the earlier failing tool and would not test its
    // own.
    fs::remove(bin_.path() / tool);
  }
}

TEST_P(AuthorizedKeysShell, RemoveKeepsEveryOtherLine) {
  // Rows that end empty are those where grep selects nothing and returns 1, which the command must
  // not take for an error. Repeated copies of the key all go.
  static const struct {
    const char* before;
    const char* after;
  } rows[] = {
      {"ssh-rsa AAAAB3 other@host\nssh-ed25519 AAAAC3 user\n# note\n",
       "ssh-rsa AAAAB3 other@host\n# note\n"},
      {"ssh-ed25519 AAAAC3 user\n", ""},
      {"ssh-ed25519 AAAAC3 user", ""},
      {"ssh-ed25519 AAAAC3 user\nssh-ed25519 AAAAC3 user\n", ""},
      // Only the whole line counts, and the key is not a pattern.
      {"ssh-ed25519 AAAAC3 user2\nssh-ed25519 AAAAC3 user \nx ssh-ed25519 AAAAC3 user\n",
       "ssh-ed25519 AAAAC3 user2\nssh-ed25519 AAAAC3 user \nx ssh-ed25519 AAAAC3 user\n"},
      {"ssh-rsa AAAAB3 other@host\n", "ssh-rsa AAAAB3 other@host\n"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    writeKeys(row.before);
    // Under the caller's umask 002 a new file would be 0664; the command's own umask 077 has to
    // win.
    const auto result = run(AuthorizedKeys::removeCommand(kKey), "umask 002");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readFile(file()), row.after);
    // sshd's StrictModes refuses a group-writable file.
    EXPECT_EQ(mode(file()), fs::perms(0600));
    EXPECT_FALSE(fs::exists(sshDir() / "authorized_keys.tmp"));
  }
}

TEST_P(AuthorizedKeysShell, RemoveIgnoresAStaleTemporaryFilesMode) {
  writeKeys(std::string(kOther) + "\n" + std::string(kKey) + "\n");
  test::writeFile(sshDir() / "authorized_keys.tmp", "stale");
  // Writing into this leftover file would keep its mode 0666, and mv would carry that over to
  // authorized_keys. The expected 0600 shows that the command starts from a new file.
  fs::permissions(sshDir() / "authorized_keys.tmp", fs::perms(0666));
  const auto result = run(AuthorizedKeys::removeCommand(kKey), "umask 000");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::readFile(file()), std::string(kOther) + "\n");
  EXPECT_EQ(mode(file()), fs::perms(0600));
}

TEST_P(AuthorizedKeysShell, RemoveWithoutTheFileDoesNothing) {
  // writeKeys was not called, so even .ssh is absent. The test for the file is then false, and an
  // if without a branch to run returns 0.
  const auto result = run(AuthorizedKeys::removeCommand(kKey));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(sshDir()));
}

TEST_P(AuthorizedKeysShell, AGrepThatCannotReadLeavesTheFileAsItWas) {
  const std::string before = std::string(kOther) + "\n" + std::string(kKey) + "\n# last\n";
  // Writes part of the file, then fails as grep does on a read error.
  const std::string partial =
      "echo 'ssh-rsa AAAAB3 other@host'; echo 'grep: read error' >&2; exit 2";
  writeKeys(before);
  const auto result = run(AuthorizedKeys::removeCommand(kKey), {}, {{"grep", partial}});
  // The status of grep is handed on as the command's own, so a caller can see that the key was not
  // removed.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(test::readFile(file()), before);
  EXPECT_FALSE(fs::exists(sshDir() / "authorized_keys.tmp"));
}

// Keys land exactly as the trimmed line and are removed exactly, whatever they hold.
TEST_P(AuthorizedKeysShell, KeysAreTextWhateverTheyHold) {
  // Taken as an option, this makes grep read its patterns from the keys file itself, so each line
  // would match and -v would keep none.
  const std::string fileOption = "-f" + file().string();
  const std::string keys[] = {
      "ssh-ed25519 AAAAC3 it's mine",
      "ssh-ed25519 AAAAC3 '$(touch pwned)' `touch pwned2` ; touch pwned3",
      "command=\"echo 'hi'; exit\" ssh-ed25519 AAAAC3 a&b|c>d",
      "-e ssh-ed25519 AAAAC3 dash",
      fileOption,  // as an option it would empty the file
      "--version",
      "ssh-ed25519 AAAAC3 * [a-z] ~ $HOME \\n 日本",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    writeKeys(std::string(kOther) + "\n");
    auto result = run(AuthorizedKeys::installCommand(" \t" + key + " \n"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readFile(file()), std::string(kOther) + "\n" + key + "\n");
    // The key without blanks must match the line stored from the key with blanks, so nothing is
    // added.
    result = run(AuthorizedKeys::installCommand(key));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readFile(file()), std::string(kOther) + "\n" + key + "\n");
    result = run(AuthorizedKeys::removeCommand(key + "\n"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::readFile(file()), std::string(kOther) + "\n");
  }
  // These files would appear if a shell ran part of a key. A relative touch writes to the shell's
  // working directory, so that is checked along with HOME.
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(home_.path() / name));
    EXPECT_FALSE(fs::exists(fs::current_path() / name));
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, AuthorizedKeysShell, ::testing::Values("/bin/sh", "bash"),
                         [](const auto& row) {
                           // Test names may hold only letters, digits and underscores, so
                           // "/bin/sh" cannot be used as it is. The parameter is a char pointer,
                           // and std::string makes this a comparison of text and not of addresses.
                           return std::string(row.param == std::string("bash") ? "bash" : "sh");
                         });

}  // namespace
}  // namespace vesk
