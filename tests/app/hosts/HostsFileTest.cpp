/*
 * Checks the reader of the hosts file at two levels. parseHosts() gets text and a name to use in
 * messages, and the tests compare its exact error text or the resulting list of hosts.
 * loadHostsFile() gets a real path, and the tests change modes, links and file types around it to
 * see which files it refuses before their content counts. Errors from both come back as values in
 * the result and not as exceptions, so each test looks at has_value() before it reads error().
 */
#include "hosts/HostsFile.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::app {

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of hosts fails;
// inside the unnamed namespace below it would not be found. Rules are shown as a count, so two
// hosts that differ just in the text of a rule print alike.
void PrintTo(const SavedHost& host, std::ostream* out) {
  *out << "{" << host.name << " address=" << host.address
       << " user=" << host.user.value_or("(absent)")
       << " port=" << (host.port ? std::to_string(*host.port) : "(absent)")
       << " tier=" << toString(host.tier) << " rules=" << host.rules.size() << "}";
}

namespace {

using test::TempDir;
using test::writeFile;

TEST(HostsFile, BadFilesSayWhereAndWhat) {
  static const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[[host]]\nname = \"web\"\ntier = \"prd\"\n",
       R"(hosts.toml:3:8: unknown tier "prd" (dev, staging or prod))"},
      {"[[host]]\nname = \"web\"\ntier = \"Prod\"\n",
       R"(hosts.toml:3:8: unknown tier "Prod" (dev, staging or prod))"},
      {"[[host]]\nname = \"web\"\nrules = [ { kind = \"permit\", pattern = \"ls\" } ]\n",
       R"(hosts.toml:3:20: unknown rule kind "permit" (allow, ask or deny))"},
      {"[[host]]\nname = \"web\"\n\n[[host]]\nname = \"db\"\n\n[[host]]\nname = \"web\"\n",
       R"(hosts.toml:8:8: duplicate host name "web" (first at line 1))"},
      {"[[host]]\nname = \"web\"\nport = \"22\"\n",
       "hosts.toml:3:8: port is a string, expected an integer from 1 to 65535"},
      {"[[host]]\nname = \"web\"\nport = 70000\n",
       "hosts.toml:3:8: port 70000 is out of range (1 to 65535)"},
      {"[[host]]\nname = \"web\"\nport = 0\n",
       "hosts.toml:3:8: port 0 is out of range (1 to 65535)"},
      {"[[host]]\nname = \"web\"\nport = 22.0\n",
       "hosts.toml:3:8: port is a float, expected an integer from 1 to 65535"},
      {"[[host]]\nname = 7\n", "hosts.toml:2:8: name is an integer, expected a string"},
      {"[[host]]\nname = \"web\"\nuser = [\"a\"]\n",
       "hosts.toml:3:8: user is an array, expected a string"},
      {"[[host]]\nname = \"web\"\nrules = \"deny\"\n",
       "hosts.toml:3:9: rules is a string, expected an array of { kind = ..., pattern = ... }"},
      {"[[host]]\nname = \"web\"\nrules = [\"deny git push\"]\n",
       R"(hosts.toml:3:10: rule is a string, expected { kind = "allow", pattern = "..." })"},
      {"[[host]]\nname = \"web\"\nrules = [ { kind = \"deny\" } ]\n",
       "hosts.toml:3:11: rule has no pattern"},
      {"[[host]]\nname = \"web\"\nrules = [ { kind = \"deny\", patern = \"x\" } ]\n",
       R"(hosts.toml:3:28: unknown key "patern" in a rule (kind or pattern))"},
      {"[[host]]\nname = \"web\"\ntire = \"dev\"\n",
       R"(hosts.toml:3:1: unknown key "tire" in [[host]] (name, address, user, port, tier or rules))"},
      {"[[host]]\nnmae = \"web\"\n",
       R"(hosts.toml:2:1: unknown key "nmae" in [[host]] (name, address, user, port, tier or rules))"},
      {"[[host]]\naddress = \"web\"\n",
       R"(hosts.toml:1:1: [[host]] has no name (name = "..." is required))"},
      {"[[host]]\nname = \"\"\n", R"(hosts.toml:2:8: name "" must not be empty)"},
      {"[[host]]\nname = \"a\\u001b[31m\"\n",
       R"(hosts.toml:2:8: name "a\e[31m" holds a control character)"},
      {"[[host]]\nname = \"web\"\naddress = \"deploy@web\"\n",
       R"(hosts.toml:3:11: address "deploy@web" must not hold "@" (put the user in user = "..."))"},
      {"[[host]]\nname = \"web\"\naddress = \"-oProxyCommand=x\"\n",
       R"(hosts.toml:3:11: address "-oProxyCommand=x" must not begin with "-")"},
      {"[[host]]\nname = \"web\"\nuser = \"a b\"\n",
       R"(hosts.toml:3:8: user "a b" must not hold blanks)"},
      {"[host]\nname = \"web\"\n",
       "hosts.toml:1:1: host is a table, expected an array of tables ([[host]])"},
      {"hosts = []\n", R"(hosts.toml:1:1: unknown key "hosts" (the file holds [[host]] tables))"},
      // The error nearest the top wins, whatever order the keys are checked in.
      {"[[host]]\nname = \"web\"\ntier = \"x\"\naddress = 5\n",
       R"(hosts.toml:3:8: unknown tier "x" (dev, staging or prod))"},
      {"[[host]]\nname = \n",
       "hosts.toml:2:8: Error while parsing key-value pair: expected value, saw '\\\\n'"},
      {"[[host]]\nname = \"web\"\nname = \"db\"\n",
       "hosts.toml:3:8: Error while parsing key-value pair: cannot redefine existing string "
       "'name'"},
      {"[[host]]\nname = \"\xff\"\n", "hosts.toml:2:8: Encountered invalid utf-8 sequence"},
      // toml++ may quote a raw line feed; the message stays one line.
      {"[[host]]\nname = \"web\"\nport = t\n",
       "hosts.toml:3:9: Error while parsing boolean: expected 'true', saw 't\\n'"},
  };
  for (const auto& row : cases) {
    const auto result = parseHosts(row.text, "hosts.toml");
    // Stops the test on an unexpected success, as error() may not be read when the result holds a
    // value.
    ASSERT_FALSE(result.has_value()) << row.text;
    EXPECT_EQ(result.error(), row.error) << row.text;
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << row.text;
  }
}

TEST(HostsFile, GoodFileRoundTrip) {
  const auto result = parseHosts(R"(# my hosts
[[host]]
name = "web-1"             # what the agent names
address = "web-1.internal"
user = "deploy"
port = 2222
tier = "staging"
rules = [ { kind = "deny", pattern = "git push*" },
          { kind = "allow", pattern = "systemctl status *" } ]

[[host]]
name = "db 1 ✓"

[[host]]
name = "lab"
tier = "dev"
[[host.rules]]
kind = "ask"
pattern = "ls*"
)",
                                 "hosts.toml");
  ASSERT_TRUE(result.has_value()) << result.error();
  // The second and third hosts have no address and get their name instead, and a host without a
  // tier is treated as prod. Rules may be an inline array or [[host.rules]] tables; in TOML such a
  // table belongs to the last [[host]] above it, here lab. Their order is kept.
  const std::vector<SavedHost> expected{
      {"web-1",
       "web-1.internal",
       "deploy",
       2222,
       HostTier::staging,
       {{AgentRuleKind::deny, "git push*"}, {AgentRuleKind::allow, "systemctl status *"}}},
      {"db 1 ✓", "db 1 ✓", std::nullopt, std::nullopt, HostTier::prod, {}},
      {"lab", "lab", std::nullopt, std::nullopt, HostTier::dev, {{AgentRuleKind::ask, "ls*"}}},
  };
  EXPECT_EQ(*result, expected);
  // A file with nothing but a comment is valid and gives an empty list, not an error.
  EXPECT_EQ(parseHosts("# nothing saved yet\n", "hosts.toml"), std::vector<SavedHost>{});
}

TEST(HostsFile, LoadRefusesFilesOthersCanWrite) {
  TempDir dir;
  const auto file = dir / "hosts.toml";
  writeFile(file, "[[host]]\nname = \"web\"\n");
  // Sets the mode anew before each load, so the cases do not depend on one another.
  const auto load = [&](mode_t mode) {
    ::chmod(file.c_str(), mode);
    return loadHostsFile(file);
  };
  EXPECT_TRUE(load(0600).has_value());
  // Being readable by others is accepted; what counts is who can write.
  EXPECT_TRUE(load(0644).has_value());
  EXPECT_TRUE(load(0400).has_value());
  // Write permission for the group (0620) or for everyone else (0602) is enough on its own to be
  // refused, as are combinations with read permission.
  for (const mode_t mode : {0620, 0660, 0602, 0666}) {
    const auto refused = load(mode);
    ASSERT_FALSE(refused.has_value()) << std::oct << mode;
    EXPECT_EQ(refused.error().rfind("refusing " + file.string() + ": it is writable by ", 0), 0u)
        << refused.error();
  }
  ::chmod(file.c_str(), 0600);

  // A link to the file is followed; the file behind it is what is checked.
  std::filesystem::create_symlink(file, dir / "link.toml");
  // On Linux a link's own mode reads as 0777, so a check of the link instead of its target would
  // refuse this one.
  EXPECT_TRUE(loadHostsFile(dir / "link.toml").has_value());

  // Whoever can write the directory can replace the file.
  ::chmod(dir.path().c_str(), 0770);
  // The file is at 0600 here, so the refusal can come only from the directory's mode. The result
  // is kept and the directory set back to 0700 before the assertions, so a failed one does not
  // leave it open.
  const auto inOpenDir = loadHostsFile(file);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(inOpenDir.has_value());
  EXPECT_NE(inOpenDir.error().find("its directory"), std::string::npos) << inOpenDir.error();

  const auto missing = loadHostsFile(dir / "none.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos) << missing.error();
  // The message for a missing file also names the command that creates one.
  EXPECT_NE(missing.error().find("vesk hosts import"), std::string::npos) << missing.error();

  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. The load must therefore notice the file type without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = loadHostsFile(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();

  writeFile(file, "[[host]]\nname = \"web\"\ntier = \"prd\"\n");
  const auto bad = loadHostsFile(file);
  ASSERT_FALSE(bad.has_value());
  // The path given to the loader takes the place of the short name used in the parse tests;
  // position and wording are the same.
  EXPECT_EQ(bad.error(), file.string() + R"(:3:8: unknown tier "prd" (dev, staging or prod))");
}

}  // namespace
}  // namespace vesk::app
