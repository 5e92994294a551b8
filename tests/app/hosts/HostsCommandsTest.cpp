/*
 * Runs the list and import commands on scratch files and checks their exit status, both output
 * streams and the file left on disk. Small wrappers collect what a command printed, so that a test
 * can compare whole messages. After an import the hosts file is read back twice, by the program's
 * own loader and by Python, so a mistake shared by the program's writer and reader would still
 * show. Refused imports are checked for leaving the file as it was, or for not creating one.
 */
#include "hosts/HostsCommands.hpp"
#include "hosts/HostsFile.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vesk::app {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The result of one command run, with the two streams kept apart so that tests can require one of
// them to be empty.
struct Printed {
  int status = 0;
  std::string out;
  std::string err;
};

Printed list(const std::filesystem::path& hosts) {
  std::ostringstream out, err;
  const int status = listHostsCommand(hosts, out, err);
  return {status, out.str(), err.str()};
}

Printed import(const std::filesystem::path& hosts, const std::filesystem::path& sshConfig,
               std::optional<HostTier> tier = std::nullopt) {
  std::ostringstream out, err;
  const int status = importHostsCommand(hosts, sshConfig, tier, out, err);
  return {status, out.str(), err.str()};
}

std::vector<std::string> names(const std::filesystem::path& hosts) {
  const auto loaded = loadHostsFile(hosts);
  // This helper returns a value, so it cannot use ASSERT, which returns from a void function. On a
  // load error it records the failure and returns an empty list, and the caller's comparison then
  // fails as well.
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  std::vector<std::string> out;
  if (loaded) {
    for (const auto& host : *loaded) out.push_back(host.name + "=" + host.address);
  }
  return out;
}

// A second, independent TOML reader: Python's tomllib. Prints name=address lines.
std::string namesByPython(const std::filesystem::path& hosts) {
  // The script writes encoded bytes instead of using print, so names outside ASCII do not depend
  // on the locale's encoding. A file with no host tables prints nothing.
  const auto result = test::runProcess(
      {"python3", "-c",
       "import sys, tomllib\n"
       "for h in tomllib.load(open(sys.argv[1], 'rb')).get('host', []):\n"
       "    sys.stdout.buffer.write((h['name'] + '=' + h['address'] + '\\n').encode())\n",
       hosts.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  // Drops the file type bits and keeps the permissions along with the set-id and sticky bits, so
  // an unexpected special bit fails the comparison too.
  return info.st_mode & 07777;
}

TEST(HostsCommands, ListPrintsAnAlignedTable) {
  TempDir dir;
  writeFile(dir / "hosts.toml", R"(
[[host]]
name = "web-1"
address = "web-1.internal"
user = "deploy"
port = 2222
tier = "staging"
rules = [ { kind = "deny", pattern = "git push*" }, { kind = "allow", pattern = "ls" } ]

[[host]]
name = "db"
)");
  const Printed run = list(dir / "hosts.toml");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The second host has just a name: its address falls back to the name and its tier to prod,
  // while an absent user or port prints as a dash. Column widths follow the longest cell, here
  // web-1.internal.
  EXPECT_EQ(run.out,
            "NAME   ADDRESS         USER    PORT  TIER     RULES\n"
            "web-1  web-1.internal  deploy  2222  staging  2\n"
            "db     db              -       -     prod     0\n");

  const Printed missing = list(dir / "none.toml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // rfind with position 0 matches at the very start or not at all, so this is a "starts with"
  // test.
  EXPECT_EQ(missing.err.rfind("vesk: no saved hosts: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("vesk hosts import"), std::string::npos) << missing.err;

  writeFile(dir / "bad.toml", "[[host]]\nname = \"x\"\ntier = \"prd\"\n");
  const Printed bad = list(dir / "bad.toml");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vesk: " + (dir / "bad.toml").string() +
                         ":3:8: unknown tier \"prd\" (dev, staging or prod)\n");
}

TEST(HostsCommands, ImportAppendsNewAliasesAndKeepsTheFile) {
  TempDir dir;
  const auto sshConfig = dir / "ssh_config";
  // Every kind of Host pattern: plain, several on a line, wildcard, negated, repeated,
  // already saved by name, already saved as an address, and hostile names.
  writeFile(sshConfig,
            "Host *\n  ServerAliveInterval 30\n"
            "Host web db\n  HostName node7\n"
            "Host dev-? !bastion\n"
            "Host web\n  User root\n"
            "Host old\n"
            "Host old.internal\n"
            "Host evil\"name\\x#y\n"
            "Host ctl\x01x -oProxyJump\n"
            "Host \xe2\x80\xaeyxes\n");
  const auto hosts = dir / "hosts.toml";
  // The last line is a comment with no line feed. Text appended straight after it would become
  // part of that comment, so the import has to end the line first.
  const std::string original =
      "# my hosts, keep this comment\n[[host]]\nname = \"old\"\naddress = \"old.internal\"\n"
      "tier = \"dev\"  # no newline after this";
  writeFile(hosts, original);
  ::chmod(hosts.c_str(), 0600);

  const Printed first = import(hosts, sshConfig);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Skipped names are reported with a reason, before the added ones. Wildcards, negated patterns,
  // the repeated web and the already saved old are passed over without a line.
  const std::string skipped =
      "skipped \"old.internal\": already saved as old\n"
      "skipped \"ctl\\x01x\": it holds a control character\n"
      "skipped \"-oProxyJump\": it must not begin with \"-\"\n"
      "skipped \"<U+202E>yxes\": it holds a control character\n";
  EXPECT_EQ(first.out,
            skipped + "added web (prod)\nadded db (prod)\nadded evil\"name\\x#y (prod)\n");

  const std::string after = readFile(hosts);
  // The old text must still be there byte for byte, followed by the line feed it lacked.
  EXPECT_EQ(after.rfind(original + "\n", 0), 0u) << after;
  EXPECT_NE(after.find("# Imported from \"" + sshConfig.string() + "\" by `vesk hosts import`"),
            std::string::npos)
      << after;
  // The alias itself is saved as the address, not HostName: web stays web and does not become
  // node7. The quote and backslash in the last name must survive being written as TOML and read
  // back.
  const std::vector<std::string> expected{"old=old.internal", "web=web", "db=db",
                                          "evil\"name\\x#y=evil\"name\\x#y"};
  EXPECT_EQ(names(hosts), expected);
  EXPECT_EQ(namesByPython(hosts),
            "old=old.internal\nweb=web\ndb=db\nevil\"name\\x#y=evil\"name\\x#y\n");
  // The import adds to the file without loosening its mode.
  EXPECT_EQ(modeOf(hosts), 0600u);

  // A second run finds every usable alias already saved, so it repeats the reasons for skipping
  // and leaves the file unchanged.
  const Printed second = import(hosts, sshConfig);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, skipped + "nothing to import\n");
  EXPECT_EQ(readFile(hosts), after);
}

TEST(HostsCommands, ImportCreatesAPrivateFile) {
  TempDir dir;
  writeFile(dir / "ssh_config", "Host lab\n  HostName 10.0.0.5\n");
  // Neither config nor vesk exists yet, so the import has to make the directories as well as the
  // file.
  const auto hosts = dir / "config" / "vesk" / "hosts.toml";

  const Printed run = import(hosts, dir / "ssh_config", HostTier::dev);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "added lab (dev)\n");
  EXPECT_EQ(modeOf(hosts), 0600u);
  // The directory must be private too: loadHostsFile() refuses a file whose directory others can
  // write to.
  EXPECT_EQ(modeOf(hosts.parent_path()), 0700u);
  const auto loaded = loadHostsFile(hosts);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The tier is the one passed in, where the earlier import without one gave prod.
  EXPECT_EQ(*loaded, (std::vector<SavedHost>{{"lab", "lab", {}, {}, HostTier::dev, {}}}));
  EXPECT_EQ(readFile(hosts).front(), '#');
  EXPECT_EQ(namesByPython(hosts), "lab=lab\n");

  // Nothing new: no file is made.
  writeFile(dir / "empty_config", "Host *\n  User x\n");
  const Printed none = import(dir / "other.toml", dir / "empty_config");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "nothing to import\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.toml"));
}

TEST(HostsCommands, ImportRefusesAFileThatDoesNotLoad) {
  TempDir dir;
  writeFile(dir / "ssh_config", "Host lab\n");
  // The error is searched for right after the file's path. The second row stops before the TOML
  // library's own wording, so the test does not depend on it.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[[host]]\nname = \"x\"\ntier = \"prd\"\n",
       ":3:8: unknown tier \"prd\" (dev, staging or prod) (fix it before importing)\n"},
      // Loads, but [[host]] cannot extend an inline array: nothing is written.
      {"host = [ { name = \"x\" } ]\n", ": the file would not load afterwards: "},
  };
  for (const auto& row : cases) {
    const auto hosts = dir / "hosts.toml";
    writeFile(hosts, row.text);
    const Printed run = import(hosts, dir / "ssh_config");
    EXPECT_EQ(run.status, 1) << row.text;
    EXPECT_EQ(run.out, "") << row.text;
    EXPECT_NE(run.err.find(hosts.string() + row.error), std::string::npos) << run.err;
    // A refused import leaves the file exactly as it was.
    EXPECT_EQ(readFile(hosts), row.text);
  }

  ::chmod((dir / "hosts.toml").c_str(), 0666);
  // This is the file left by the last row, now writable by everyone. The import must complain
  // about the mode, which shows that it applies the same check as a plain load.
  const Printed open = import(dir / "hosts.toml", dir / "ssh_config");
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.err.find("writable by"), std::string::npos) << open.err;

  const Printed noConfig = import(dir / "new.toml", dir / "no_such_config");
  EXPECT_EQ(noConfig.status, 1);
  EXPECT_EQ(noConfig.err.rfind("vesk: cannot read " + (dir / "no_such_config").string(), 0), 0u)
      << noConfig.err;
  // An ssh_config that cannot be read ends the import before a hosts file is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "new.toml"));
}

}  // namespace
}  // namespace vesk::app
