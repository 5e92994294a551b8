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

void PrintTo(const SavedHost& host, std::ostream* out) {
  *out << "{" << host.name << " address=" << host.address
       << " user=" << host.user.value_or("(absent)")
       << " port=" << (host.port ? std::to_string(*host.port) : "(absent)")
       << " tier=" << toString(host.tier) << " rules=" << host.rules.size() << "}";
}

namespace {

using test::TempDir;
using test::writeFile;
using Kind = HostLookup::Kind;

// Valid UTF-8 with no C0 or DEL byte: safe to hand to an agent or print on a terminal.
bool isPlainText(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte < 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length - 1;
  }
  return true;
}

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
       R"(hosts.toml:2:8: name "a\x1b[31m" holds a control character)"},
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
       "hosts.toml:2:8: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"[[host]]\nname = \"web\"\nname = \"db\"\n",
       "hosts.toml:3:8: Error while parsing key-value pair: cannot redefine existing string "
       "'name'"},
      {"[[host]]\nname = \"\xff\"\n", "hosts.toml:2:8: Encountered invalid utf-8 sequence"},
      // toml++ may quote a raw line feed; the message stays one line.
      {"[[host]]\nname = \"web\"\nport = t\n",
       "hosts.toml:3:9: Error while parsing boolean: expected 'true', saw 't\\x0a'"},
  };
  for (const auto& row : cases) {
    const auto result = parseHosts(row.text, "hosts.toml");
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
  EXPECT_EQ(parseHosts("# nothing saved yet\n", "hosts.toml"), std::vector<SavedHost>{});
}

TEST(HostsFile, LoadRefusesFilesOthersCanWrite) {
  TempDir dir;
  const auto file = dir / "hosts.toml";
  writeFile(file, "[[host]]\nname = \"web\"\n");
  const auto load = [&](mode_t mode) {
    ::chmod(file.c_str(), mode);
    return loadHostsFile(file);
  };
  EXPECT_TRUE(load(0600).has_value());
  EXPECT_TRUE(load(0644).has_value());
  EXPECT_TRUE(load(0400).has_value());
  for (const mode_t mode : {0620, 0660, 0602, 0666}) {
    const auto refused = load(mode);
    ASSERT_FALSE(refused.has_value()) << std::oct << mode;
    EXPECT_EQ(refused.error().rfind("refusing " + file.string() + ": it is writable by ", 0), 0u)
        << refused.error();
  }
  ::chmod(file.c_str(), 0600);

  // A link to the file is followed; the file behind it is what is checked.
  std::filesystem::create_symlink(file, dir / "link.toml");
  EXPECT_TRUE(loadHostsFile(dir / "link.toml").has_value());

  // Whoever can write the directory can replace the file.
  ::chmod(dir.path().c_str(), 0770);
  const auto inOpenDir = loadHostsFile(file);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(inOpenDir.has_value());
  EXPECT_NE(inOpenDir.error().find("its directory"), std::string::npos) << inOpenDir.error();

  const auto missing = loadHostsFile(dir / "none.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("vesk hosts import"), std::string::npos) << missing.error();

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = loadHostsFile(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();

  writeFile(file, "[[host]]\nname = \"web\"\ntier = \"prd\"\n");
  const auto bad = loadHostsFile(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), file.string() + R"(:3:8: unknown tier "prd" (dev, staging or prod))");
}

class HostsLookup : public testing::Test {
 protected:
  // Three tiers on one machine, as a demo has them, and a name that is also an address.
  std::vector<SavedHost> hosts{
      {"web-1", "web.internal", "deploy", std::nullopt, HostTier::prod, {}},
      {"db-1", "db.internal", std::nullopt, std::nullopt, HostTier::prod, {}},
      {"dev-box", "127.0.0.1", "alice", 2222, HostTier::dev, {}},
      {"stage-box", "127.0.0.1", std::nullopt, 2222, HostTier::staging, {}},
      {"prod-box", "127.0.0.1", std::nullopt, 2222, HostTier::prod, {}},
      {"gw", "web-1", std::nullopt, std::nullopt, HostTier::prod, {}},
  };
  // What list_hosts showed: OpenSSH's user where the file has none.
  std::vector<MCPBridge::Host> shown{
      {"web-1", "web.internal", "deploy", 22, HostTier::prod},
      {"db-1", "db.internal", "root", 22, HostTier::prod},
      {"dev-box", "127.0.0.1", "alice", 2222, HostTier::dev},
      {"stage-box", "127.0.0.1", "alice", 2222, HostTier::staging},
      {"prod-box", "127.0.0.1", "bob", 2222, HostTier::prod},
      {"gw", "web-1", "carol", 22, HostTier::prod},
  };
};

TEST_F(HostsLookup, NameFirstThenAUniqueAddress) {
  using Names = std::vector<std::string>;
  static const struct {
    const char* requested;
    bool withShown;
    HostLookup expected;
  } cases[] = {
      {"web-1", true, {Kind::found, 0, {}}},  // a name beats gw's address
      {"web.internal", true, {Kind::found, 0, {}}},
      {"deploy@web.internal", true, {Kind::found, 0, {}}},
      {"root@web.internal", true, {Kind::unknown, 0, {}}},
      {"root@db.internal", true, {Kind::found, 1, {}}},
      {"root@db.internal", false, {Kind::unknown, 0, {}}},  // user unknown without ssh's answer
      {"db.internal", false, {Kind::found, 1, {}}},
      {"127.0.0.1", true, {Kind::ambiguous, 0, Names{"dev-box", "stage-box", "prod-box"}}},
      {"alice@127.0.0.1", true, {Kind::ambiguous, 0, Names{"dev-box", "stage-box"}}},
      {"alice@127.0.0.1", false, {Kind::found, 2, {}}},
      {"bob@127.0.0.1", true, {Kind::found, 4, {}}},
      {"prod-box", true, {Kind::found, 4, {}}},
      {"carol@web-1", true, {Kind::found, 5, {}}},  // gw's address, not the name web-1
      {"Web-1", true, {Kind::unknown, 0, {}}},
      {"", true, {Kind::unknown, 0, {}}},
      {"@web.internal", true, {Kind::unknown, 0, {}}},
      {"deploy@", true, {Kind::unknown, 0, {}}},
  };
  for (const auto& row : cases) {
    const auto lookup = findHost(hosts, row.requested,
                                 row.withShown ? std::span(shown) : std::span<MCPBridge::Host>());
    EXPECT_EQ(lookup, row.expected) << row.requested << (row.withShown ? " (shown)" : "");
  }
  EXPECT_EQ(findHost({}, "web-1").kind, Kind::unknown);
}

TEST_F(HostsLookup, TextForUnknownAndAmbiguousHosts) {
  const auto text = [&](std::string_view requested) {
    return unknownHostText(hosts, requested, findHost(hosts, requested, shown));
  };
  EXPECT_EQ(text("x"),
            R"(No saved host is named "x". Use one of: web-1, db-1, dev-box, stage-box, )"
            "prod-box, gw.");
  EXPECT_EQ(text("127.0.0.1"),
            R"("127.0.0.1" is the address of several saved hosts (dev-box, stage-box, )"
            "prod-box); name one of them.");
  EXPECT_EQ(text("web-1"), "");
  EXPECT_EQ(unknownHostText({}, "x", {}),
            R"(No saved host is named "x", and no hosts are saved yet; the user can add some )"
            "with `vesk hosts import`.");

  // Whatever the agent sends comes back as plain text of bounded size.
  const std::string hostile = "a\"b\\c\x1b[2J\r\n\xff\xc3(\xe2\x80\xae" + std::string(5000, 'z');
  const std::string answer = text(hostile);
  EXPECT_TRUE(isPlainText(answer)) << answer;
  EXPECT_LT(answer.size(), 400u);
  EXPECT_NE(answer.find(R"("a\"b\\c\x1b[2J\x0d\x0a\xff\xc3(\xe2\x80\xaezz)"), std::string::npos)
      << answer;
}

TEST(HostsFile, ResolvesWithARealSSH) {
  TempDir dir;
  const auto config = dir / "ssh_config";
  writeFile(config,
            "Host configured\n  HostName 127.0.0.1\n  User carol\n  Port 2222\n"
            "Host partly\n  Port 2022\n");
  const std::string me = resolveWithOpenSSH({"x", "nowhere.invalid"}, config, "/nonexistent").user;
  ASSERT_FALSE(me.empty());

  static const struct {
    SavedHost host;
    ResolvedHost expected;
  } cases[] = {
      {{"a", "configured"}, {"carol", 2222}},
      {{"a", "configured", "dave", 2200}, {"dave", 2200}},  // the file's choice beats ssh_config
      {{"a", "partly", "dave"}, {"dave", 2022}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(resolveWithOpenSSH(row.host, config), row.expected) << row.host.address;
  }
  EXPECT_EQ(resolveWithOpenSSH({"a", "partly"}, config), (ResolvedHost{me, 2022}));

  // Where ssh is missing or fails, the saved values, then the defaults.
  EXPECT_EQ(resolveWithOpenSSH({"a", "configured"}, config, "/nonexistent/ssh"),
            (ResolvedHost{me, 22}));
  EXPECT_EQ(resolveWithOpenSSH({"a", "configured", "dave", 2200}, config, "/nonexistent/ssh"),
            (ResolvedHost{"dave", 2200}));
  writeFile(dir / "broken_config", "NoSuchOption yes\n");
  EXPECT_EQ(resolveWithOpenSSH({"a", "configured", std::nullopt, 2200}, dir / "broken_config"),
            (ResolvedHost{me, 2200}));

  // An ssh that hangs (a Match exec command that never ends), floods, or fails: cut off
  // in time, and the defaults stand.
  const auto fake = [&](std::string_view name, std::string_view script) {
    const auto path = dir / name;
    writeFile(path, "#!/bin/sh\n" + std::string(script));
    ::chmod(path.c_str(), 0700);
    return path.string();
  };
  const std::string hangs =
      fake("hangs", "echo 'user mallory'\nsleep 30 &\necho $! > \"$0.pid\"\nwait\n");
  const std::string floods = fake("floods", "yes 'user mallory'\n");
  const std::string fails = fake("fails", "echo 'user mallory'\nexit 255\n");
  const std::string works = fake("works", "printf 'user mallory\\nport 2200\\n'\n");
  const auto started = std::chrono::steady_clock::now();
  for (const auto& program : {hangs, floods, fails}) {
    EXPECT_EQ(resolveWithOpenSSH({"a", "b"}, std::nullopt, program, std::chrono::milliseconds(300)),
              (ResolvedHost{me, 22}))
        << program;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // What it started went with it (its process group was killed).
  const std::string sleeper = test::readFile(hangs + ".pid");
  ASSERT_FALSE(sleeper.empty());
  const auto gone = [&] {
    const std::string stat =
        test::readFile("/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  for (int i = 0; i < 100 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone());
  EXPECT_EQ(resolveWithOpenSSH({"a", "b"}, std::nullopt, works), (ResolvedHost{"mallory", 2200}));

  const std::vector<SavedHost> saved{
      {"web", "configured", std::nullopt, std::nullopt, HostTier::dev, {}},
      {"full", "nowhere.invalid", "erin", 2201, HostTier::staging, {}},
  };
  const std::vector<MCPBridge::Host> expected{
      {"web", "configured", "carol", 2222, HostTier::dev},
      {"full", "nowhere.invalid", "erin", 2201, HostTier::staging},
  };
  EXPECT_EQ(bridgeHosts(saved, config), expected);
}

}  // namespace
}  // namespace vesk::app
