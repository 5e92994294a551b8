/*
 * Checks how a requested host is matched to a saved one, how a failed match is explained, and how
 * users and ports come out of OpenSSH. The fixture tests use fixed lists and start no process:
 * findHost() gives a result, and unknownHostText() turns it into a sentence. The other tests write
 * ssh_config files or small shell scripts that stand in for ssh, then compare what
 * resolveWithOpenSSH() and bridgeHosts() make of the answers. Several of them rely on elapsed
 * time, so the sleeps in the scripts and the time bounds belong together.
 */
#include "hosts/HostLookup.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vesk::app {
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
    // The lead byte gives the length of the sequence. Continuation bytes (0x80 to 0xBF) and the
    // overlong leads 0xC0 and 0xC1 get length 0 and are refused. A sequence cut off by the end is
    // refused too: a final 0xC3 needs two bytes and has one.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // The loop's own ++i takes the last byte: a three-byte character adds 2 here and 1 there.
    i += length - 1;
  }
  return true;
}

class HostLookupTest : public testing::Test {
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

TEST_F(HostLookupTest, NameFirstThenAUniqueAddress) {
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
  // With no hosts at all the answer is unknown, not an error.
  EXPECT_EQ(findHost({}, "web-1").kind, Kind::unknown);
}

TEST_F(HostLookupTest, TextForUnknownAndAmbiguousHosts) {
  // The lookup and the message get the same request, as unknownHostText() words its answer from
  // both.
  const auto text = [&](std::string_view requested) {
    return unknownHostText(hosts, requested, findHost(hosts, requested, shown));
  };
  EXPECT_EQ(text("x"),
            R"(No saved host is named "x". Use one of: web-1, db-1, dev-box, stage-box, )"
            "prod-box, gw.");
  EXPECT_EQ(text("127.0.0.1"),
            R"("127.0.0.1" is the address of several saved hosts (dev-box, stage-box, )"
            "prod-box); name one of them.");
  // A host that was found needs no explanation, so the text is empty.
  EXPECT_EQ(text("web-1"), "");
  EXPECT_EQ(unknownHostText({}, "x", {}),
            R"(No saved host is named "x", and no hosts are saved yet; the user can add some )"
            "with `vesk hosts import`.");

  // Whatever the agent sends comes back as plain text of bounded size.
  const std::string hostile = "a\"b\\c\x1b[2J\r\n\xff\xc3(\xe2\x80\xae" + std::string(5000, 'z');
  // The request mixes quotes, a backslash, an escape sequence, line ends, broken UTF-8 and U+202E,
  // which reverses the direction of text. The 5000 letters after them check that the answer is
  // cut: it must stay under 400 bytes.
  const std::string answer = text(hostile);
  EXPECT_TRUE(isPlainText(answer)) << answer;
  EXPECT_LT(answer.size(), 400u);
  EXPECT_NE(answer.find(R"("a\"b\\c\e[2J\r\n\xff\xc3(<U+202E>zz)"), std::string::npos) << answer;
}

TEST(HostLookup, ResolvesWithARealSSH) {
  TempDir dir;
  const auto config = dir / "ssh_config";
  writeFile(config,
            "Host configured\n  HostName 127.0.0.1\n  User carol\n  Port 2222\n"
            "Host partly\n  Port 2022\n");
  // With no ssh to run and no saved user, the result is the fallback user. It depends on the
  // account running the tests, so it is read once here and reused as the expected value below.
  const std::string me = resolveWithOpenSSH({"x", "nowhere.invalid"}, config, "/nonexistent").user;
  ASSERT_FALSE(me.empty());

  // The last row mixes both sources: the user is the saved one, and the port comes from ssh_config
  // because none was saved.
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
  // A failing ssh must not cost the user and port that were saved.
  EXPECT_EQ(resolveWithOpenSSH({"a", "configured", "dave", 2200}, config, "/nonexistent/ssh"),
            (ResolvedHost{"dave", 2200}));
  // ssh stops with an error on an option it does not know. The saved port 2200 stays, and the user
  // falls back to the default.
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
  // Prints a believable user before it hangs, so a partial answer taken as real would show up as
  // mallory. The background sleep is a grandchild of the test, and its process id goes into a file
  // next to the script.
  const std::string hangs =
      fake("hangs", "echo 'user mallory'\nsleep 30 &\necho $! > \"$0.pid\"\nwait\n");
  const std::string floods = fake("floods", "yes 'user mallory'\n");
  // The output looks fine but the exit status is 255, so it has to be dropped.
  const std::string fails = fake("fails", "echo 'user mallory'\nexit 255\n");
  const std::string works = fake("works", "printf 'user mallory\\nport 2200\\n'\n");
  const auto started = std::chrono::steady_clock::now();
  for (const auto& program : {hangs, floods, fails}) {
    // Each program gets 300 ms. The bound of 5 seconds for all three leaves room for a slow
    // machine, yet is far below the 30 seconds the sleep would take.
    EXPECT_EQ(resolveWithOpenSSH({"a", "b"}, std::nullopt, program, std::chrono::milliseconds(300)),
              (ResolvedHost{me, 22}))
        << program;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // What it started went with it (its process group was killed).
  const std::string sleeper = test::readFile(hangs + ".pid");
  ASSERT_FALSE(sleeper.empty());
  // The process counts as gone when its stat file reads as empty or its state, the letter after
  // the name in parentheses, is Z. A killed process stays a zombie until its parent collects it,
  // so waiting for the entry to vanish could fail for no good reason.
  const auto gone = [&] {
    const std::string stat =
        test::readFile("/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  // A kill takes effect a little later, so this polls for about one second before giving up.
  for (int i = 0; i < 100 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone());
  // The counterpart to the three failures: the same kind of script is believed once it ends with
  // status 0.
  EXPECT_EQ(resolveWithOpenSSH({"a", "b"}, std::nullopt, works), (ResolvedHost{"mallory", 2200}));

  const std::vector<SavedHost> saved{
      {"web", "configured", std::nullopt, std::nullopt, HostTier::dev, {}},
      {"full", "nowhere.invalid", "erin", 2201, HostTier::staging, {}},
  };
  const std::vector<MCPBridge::Host> expected{
      {"web", "configured", "carol", 2222, HostTier::dev},
      {"full", "nowhere.invalid", "erin", 2201, HostTier::staging},
  };
  // The first host is filled in from ssh_config; the second has its own user and port and keeps
  // them. Name, address and tier pass through unchanged.
  EXPECT_EQ(bridgeHosts(saved, config), expected);
}

// Many hosts without a user or port: ssh -G runs for them several at a time, and each answer
// lands with its own host.
TEST(HostLookup, ManyHostsAreResolvedSeveralAtATime) {
  TempDir dir;
  const auto ssh = dir / "ssh";
  // The address is the last argument; each answer takes 0.3 s.
  writeFile(ssh,
            "#!/bin/sh\nfor a; do last=$a; done\nsleep 0.3\n"
            "printf 'user u-%s\\nport %s\\n' \"$last\" \"${last#h}\"\n");
  ::chmod(ssh.c_str(), 0700);
  std::vector<SavedHost> hosts;
  for (int i = 0; i < 24; ++i) {
    // Each address encodes the answer the script will give: for h1007 it prints user u-h1007 and
    // port 1007. An answer that lands with the wrong host therefore shows.
    hosts.push_back({"n" + std::to_string(i),
                     "h" + std::to_string(1000 + i),
                     std::nullopt,
                     std::nullopt,
                     HostTier::dev,
                     {}});
  }
  // With user and port both saved, this host must keep them; the script would have said u-h1005
  // and 1005.
  hosts[5].user = "saved";
  hosts[5].port = 7;
  const auto started = std::chrono::steady_clock::now();
  const auto shown = bridgeHosts(hosts, std::nullopt, ssh.string());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(shown.size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i == 5) {
      EXPECT_EQ(shown[i], (MCPBridge::Host{"n5", "h1005", "saved", 7, HostTier::dev}));
      continue;
    }
    EXPECT_EQ(shown[i].user, "u-" + hosts[i].address) << i;
    EXPECT_EQ(shown[i].port, static_cast<std::int64_t>(1000 + i)) << i;
  }
  // 23 answers of 0.3 s one after another would take 6.9 s.
  EXPECT_LT(took, std::chrono::seconds(4));
  // savedHosts() is given no ssh program or config here: it keeps what was saved and fills in port
  // 22.
  EXPECT_EQ(savedHosts(hosts)[5].user, "saved");
  EXPECT_EQ(savedHosts(hosts)[0].port, 22);
  // One complete host is not enough; the other 23 still lack a user and a port.
  EXPECT_FALSE(allSpelledOut(hosts));
}

}  // namespace
}  // namespace vesk::app
