// vesk put and vesk get against a real sshd, directly and through a relay that cuts the
// connection halfway.

#include "common/Duration.hpp"
#include "hosts/RemoteHost.hpp"
#include "ssh/SSHTestSupport.hpp"
#include "support/TCPRelay.hpp"
#include "transfer/TransferCommands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using Collision = SFTPPath::Collision;

// What one run of a command left behind. The status starts at -1, which is neither the 0 of
// success nor the 1 of failure that the tests look for.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Reaches the fixture with Auth::Auto finding its key as a default key, and nothing of the
// user's (agent, ~/.ssh, hosts file, ssh config) in the way.
HostOptions fixtureHosts(const test::SSHServer& server, const fs::path& knownHosts,
                         const TempDir& scratch) {
  HostOptions hosts;
  // Neither this file nor the ssh config below is ever created in scratch, so the address, user
  // and port written by the test reach the connection unchanged.
  hosts.hostsFile = scratch / "no-hosts.toml";
  hosts.sshConfigFile = scratch / "no-ssh-config";
  hosts.knownHostsPath = knownHosts.string();
  hosts.transport = test::quietOptions();
  hosts.transport.defaultKeyDirectory = server.userKey().parent_path();
  return hosts;
}

// The port is a parameter because the tests that cut or freeze the connection pass the relay's
// port here, not the server's.
std::string hostOf(const test::SSHServer& server, int port) {
  return server.user() + "@127.0.0.1:" + std::to_string(port);
}

// Runs putCommand with its output captured in strings. The collision argument replaces whatever
// settings.collision held, so a policy set only in settings is lost. The width is fixed at 60
// columns, and terminal decides whether output is written as for a terminal.
Ran put(std::vector<fs::path> files, std::string target, Collision collision,
        const HostOptions& hosts, std::function<void(std::string_view, double)> observe = {},
        bool terminal = false, TransferSettings settings = {}) {
  std::ostringstream out, err;
  TransferOutput output{out, err, terminal, 60, std::move(observe)};
  settings.collision = collision;
  const int status = putCommand({std::move(files), std::move(target), settings}, hosts, output);
  return {status, out.str(), err.str()};
}

// The counterpart of put for a single source, never as a terminal. A test that needs several
// sources in one run has to call getCommand itself.
Ran get(std::string source, std::optional<fs::path> dest, Collision collision,
        const HostOptions& hosts, std::function<void(std::string_view, double)> observe = {},
        TransferSettings settings = {}) {
  std::ostringstream out, err;
  TransferOutput output{out, err, false, 80, std::move(observe)};
  settings.collision = collision;
  const int status = getCommand({{std::move(source)}, std::move(dest), settings}, hosts, output);
  return {status, out.str(), err.str()};
}

// A cut that is not made good within the run: the run fails and says how to resume.
TransferSettings noReconnect() {
  TransferSettings settings;
  settings.giveUpAfter = std::chrono::milliseconds(0);
  return settings;
}

// A progress observer that cuts every connection through `relay` once half the file has
// gone, and notes that it did.
std::function<void(std::string_view, double)> cutAtHalf(test::TCPRelay& relay, bool& cut) {
  // Holds references, so relay and cut must outlive the run that calls this. The flag limits it to
  // one cut: without it, each later report at or above 0.5 would cut the connection again,
  // including the reports of a resumed transfer.
  return [&relay, &cut](std::string_view, double fraction) {
    if (fraction >= 0.5 && !cut) {
      cut = true;
      relay.cutAll();
    }
  };
}

// Follows links, and a failed stat is recorded without ending the test. The zeroed struct then
// makes the result 0, so a comparison with a real mode fails as well.
std::uint32_t modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(TransferCommandsTest, RemoteSpecsSplitHostFromPath) {
  // The host ends at the first colon outside brackets, unless what follows is a whole number
  // closed by another colon, which is then a port. So "web:2222:" is host "web:2222" with an empty
  // path, while "web:12ab:cd" is host "web" with path "12ab:cd". Brackets keep the colons of an
  // IPv6 address out of this. A spec with no colon, no host name or an unclosed bracket gives no
  // place.
  const struct {
    std::string_view text;
    std::optional<RemotePlace> place;
  } rows[] = {
      {"web:/srv/www", RemotePlace{"web", "/srv/www"}},
      {"web:", RemotePlace{"web", ""}},
      {"deploy@web:2222:/srv", RemotePlace{"deploy@web:2222", "/srv"}},
      {"web:2222:", RemotePlace{"web:2222", ""}},
      {"web:12ab:cd", RemotePlace{"web", "12ab:cd"}},  // not a port
      {"web:a:b", RemotePlace{"web", "a:b"}},
      {"u@[::1]:2022:x", RemotePlace{"u@[::1]:2022", "x"}},
      {"[fe80::1]:/tmp", RemotePlace{"[fe80::1]", "/tmp"}},
      {"web", std::nullopt},
      {":/srv", std::nullopt},
      {"u@:/srv", std::nullopt},
      {"[::1/srv", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parseRemotePlace(row.text), row.place) << row.text;
  // SFTP has no shell to expand "~", so the home directory is written as a relative path: "." for
  // the directory itself, and the rest of the path with "~/" taken off for anything below it.
  EXPECT_EQ(sftpPath(""), ".");
  EXPECT_EQ(sftpPath("~"), ".");
  EXPECT_EQ(sftpPath("~/notes/a.txt"), "notes/a.txt");
  EXPECT_EQ(sftpPath("/srv"), "/srv");
}

TEST(TransferCommandsTest, HostsResolveThroughSavedHostsAndTheSSHConfig) {
  TempDir dir;
  // "box" has only an address, and that address is an alias in the ssh config below, so its user
  // and port must come from there. "db" has its own user and port, which must win over the
  // "nobody" and 1 that the config gives for db.internal.
  writeFile(dir / "hosts.toml",
            "[[host]]\nname = \"box\"\naddress = \"alias1\"\n\n"
            "[[host]]\nname = \"db\"\naddress = \"db.internal\"\nuser = \"pg\"\nport = 5022\n");
  ::chmod((dir / "hosts.toml").c_str(), 0600);
  writeFile(dir / "ssh_config",
            "Host alias1\n  HostName 10.0.0.5\n  User bob\n  Port 2200\n"
            "Host db.internal\n  User nobody\n  Port 1\n");
  HostOptions options;
  options.hostsFile = dir / "hosts.toml";
  options.sshConfigFile = dir / "ssh_config";
  options.knownHostsPath = "/k";
  const struct {
    std::string_view host;
    std::string address;
    std::string user;  // empty: the local user
    std::int64_t port;
  } rows[] = {
      {"box", "10.0.0.5", "bob", 2200},           // saved host, address is a config alias
      {"carol@box:23", "10.0.0.5", "carol", 23},  // what is written wins
      {"alias1", "10.0.0.5", "bob", 2200},        // the alias alone
      {"db", "db.internal", "pg", 5022},          // the saved user and port win over the config
      {"plain.example:2222", "plain.example", "", 2222},
      {"[::1]:2022", "::1", "", 2022},
      {"fe80::1", "fe80::1", "", 22},
  };
  for (const auto& row : rows) {
    const auto config = resolveHost(row.host, options);
    ASSERT_TRUE(config) << row.host << ": " << config.error();
    EXPECT_EQ(config->host, row.address) << row.host;
    if (!row.user.empty()) {
      EXPECT_EQ(config->username, row.user) << row.host;
    }
    // Holds for the rows without an expected user too: when neither the text, the saved host nor
    // the config names one, resolveHost still has to fill the field.
    EXPECT_FALSE(config->username.empty()) << row.host;
    EXPECT_EQ(config->port, row.port) << row.host;
    EXPECT_EQ(config->auth, SSHConfig::Auth{SSHConfig::Auth::Auto{}});
    EXPECT_EQ(config->knownHostsPath, "/k");
  }
  options.identity = dir / "id_ed25519";  // -i: that key instead of the agent and defaults
  EXPECT_EQ(resolveHost("box", options)->auth,
            (SSHConfig::Auth{SSHConfig::Auth::PrivateKey{(dir / "id_ed25519").string(), {}}}));
  // In order: no host after the user, a port below and one above the valid range, a port that is
  // not a number, a leading dash that ssh would read as an option, a space, and nothing at all.
  for (const auto* bad : {"@box", "box:0", "box:99999", "box:x", "-oProxyCommand=sh", "a b", ""}) {
    EXPECT_FALSE(resolveHost(bad, options)) << bad;
  }
  ::chmod((dir / "hosts.toml").c_str(), 0666);  // others could rewrite it: refused
  // The same name resolved before the chmod, and nothing but the mode of the hosts file has
  // changed since.
  EXPECT_FALSE(resolveHost("box", options));
}

// Each policy is tried in both directions against a target that already has a.txt. The sshd runs
// on this machine, so the remote side is an ordinary scratch directory that the test fills and
// reads directly.
TEST(TransferCommandsTest, PutAndGetFollowEachCollisionPolicy) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  const auto hosts = fixtureHosts(*server, server->knownHosts(), scratch);
  const std::string host = hostOf(*server, server->port());
  writeFile(scratch / "a.txt", "new");

  const struct {
    Collision policy;
    std::string name;  // where the new content lands
    std::string old;   // what a.txt holds afterwards
  } rows[] = {{Collision::overwrite, "a.txt", "new"},
              {Collision::skip, "", "old"},
              {Collision::rename, "a (1).txt", "old"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(int(row.policy));
    TempDir remote;
    // Made afresh for each policy, so a file renamed or replaced under one policy cannot affect
    // the next.
    writeFile(remote / "a.txt", "old");
    const auto sent =
        put({scratch / "a.txt"}, host + ":" + remote.path().string(), row.policy, hosts);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(readFile(remote / "a.txt"), row.old);
    if (!row.name.empty()) {
      EXPECT_EQ(readFile(remote / row.name), "new");
      EXPECT_THAT(sent.out, HasSubstr("a.txt -> " + host + ":" + (remote / row.name).string()));
    } else {
      EXPECT_THAT(sent.out, HasSubstr("skipped"));
    }

    // The download starts from what the upload left in the remote a.txt: "new" after overwrite and
    // "old" after the other two. That is why overwrite expects "new" here, while the renamed copy
    // holds "old".
    TempDir local;
    writeFile(local / "a.txt", "mine");
    ::chmod((local / "a.txt").c_str(), 0640);
    const auto fetched =
        get(host + ":" + (remote / "a.txt").string(), local.path(), row.policy, hosts);
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    if (row.policy == Collision::overwrite) {
      EXPECT_EQ(readFile(local / "a.txt"), "new");
      EXPECT_EQ(modeOf(local / "a.txt"), 0640u) << "an overwritten file keeps its mode";
    } else {
      EXPECT_EQ(readFile(local / "a.txt"), "mine");
    }
    if (row.policy == Collision::rename) {
      EXPECT_EQ(readFile(local / "a (1).txt"), "old");
    }
    // Only rename adds a second file. A partial file left behind would raise the count by one and
    // fail the check under each policy.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), {}),
              row.policy == Collision::rename ? 2 : 1)
        << "nothing left beside";
  }

  // Several files in one run, the second taking the name the first just got; and a file
  // fetched under a name of its own.
  TempDir remote;
  TempDir other;
  writeFile(other / "a.txt", "other");
  // Both sources are called a.txt. The remote directory is empty, so the first keeps its name, and
  // the second finds it taken and becomes "a (1).txt".
  const auto both = put({scratch / "a.txt", other / "a.txt"}, host + ":" + remote.path().string(),
                        Collision::rename, hosts);
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(readFile(remote / "a.txt"), "new");
  EXPECT_EQ(readFile(remote / "a (1).txt"), "other");
  // b.txt does not exist yet, so the destination is read as the name for the file and not as a
  // directory to put it in.
  const auto named = get(host + ":" + (remote / "a (1).txt").string(), scratch / "b.txt",
                         Collision::rename, hosts);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(readFile(scratch / "b.txt"), "other");
}

TEST(TransferCommandsTest, ACutUploadRunAgainResumesToAnIdenticalFile) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  TempDir remote;
  test::TCPRelay relay(server->port());
  const auto config = test::serverConfig(*server, relay.port());  // writes its known_hosts
  // Only the known_hosts path is taken from config. The server is reached through the relay's
  // port, so its key has to be known under that port and not under the server's own.
  const auto hosts = fixtureHosts(*server, *config.knownHostsPath, scratch);
  const std::string target = hostOf(*server, relay.port()) + ":" + remote.path().string();
  // 8 MiB, so the cut at half comes after about 4 MiB, with as much still to send.
  const auto data = test::randomBytes(8u << 20, 7);
  writeFile(scratch / "big.bin", std::string(data.begin(), data.end()));

  bool cut = false;
  // With no time allowed for connecting again, the cut ends this run. Otherwise the command could
  // make it good by itself, and there would be nothing for the second run to resume.
  const auto first = put({scratch / "big.bin"}, target, Collision::rename, hosts,
                         cutAtHalf(relay, cut), false, noReconnect());
  ASSERT_TRUE(cut);
  EXPECT_EQ(first.status, 1);
  EXPECT_THAT(first.err, HasSubstr("run the same command again to resume"));
  EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
  // The final name must not appear before the file is complete, so a reader never finds half a
  // file under it.
  EXPECT_FALSE(fs::exists(remote / "big.bin"));

  std::vector<double> fractions;
  const auto second = put(
      {scratch / "big.bin"}, target, Collision::rename, hosts,
      [&](std::string_view, double fraction) { fractions.push_back(fraction); }, true);
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_GE(fractions.size(), 2u);
  // The first report is left unchecked, and the second must already be near the point of the cut.
  // A transfer started afresh would report close to 0 here. The limit is 0.45 and not 0.5 because
  // the last data counted before the cut need not have been stored.
  EXPECT_GE(fractions[1], 0.45) << "the second run continued the first";
  // On a terminal: the bar redrawn in place, then replaced by the file's line.
  EXPECT_TRUE(second.out.starts_with("\rbig.bin [")) << second.out;
  EXPECT_THAT(second.out, HasSubstr("100%  8.0 MiB / 8.0 MiB"));
  // The carriage return goes back to the start of the bar and the escape sequence clears to the
  // end of the line, so nothing of the longer bar remains behind the final text.
  EXPECT_THAT(second.out, HasSubstr("\r\x1b[Kbig.bin -> "));
  // The bar is redrawn without newlines, so the one newline belongs to the file's closing line.
  EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 1);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 8 MiB.
  EXPECT_TRUE(readFile(remote / "big.bin") == std::string(data.begin(), data.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(remote.path()), {}), 1) << "no side file left";
}

TEST(TransferCommandsTest, ACutDownloadRunAgainResumesIntoTheSameName) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  TempDir remote;
  TempDir local;
  test::TCPRelay relay(server->port());
  const auto config = test::serverConfig(*server, relay.port());  // writes its known_hosts
  const auto hosts = fixtureHosts(*server, *config.knownHostsPath, scratch);
  const std::string source = hostOf(*server, relay.port()) + ":" + (remote / "big.bin").string();
  const auto data = test::randomBytes(8u << 20, 13);
  writeFile(remote / "big.bin", std::string(data.begin(), data.end()));
  // The name is taken, so both runs must pick the same new one.
  writeFile(local / "big.bin", "mine");

  bool cut = false;
  const auto first =
      get(source, local.path(), Collision::rename, hosts, cutAtHalf(relay, cut), noReconnect());
  ASSERT_TRUE(cut);
  EXPECT_EQ(first.status, 1);
  EXPECT_THAT(first.err, HasSubstr("run the same command again to resume"));
  // The partial file is named after the new name that was picked, not after the remote file. This
  // is what lets the next run find it.
  EXPECT_THAT(first.err, HasSubstr("big (1).bin.vesk-part"));
  EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
  EXPECT_FALSE(fs::exists(local / "big (1).bin"));

  std::vector<double> fractions;
  // big.bin is still taken and "big (1).bin" was never completed, so the same choice of name is
  // made again and leads to the same partial file. Had the partial file counted as taking the
  // name, this run would have moved on to another number and started from nothing.
  const auto second =
      get(source, local.path(), Collision::rename, hosts,
          [&](std::string_view, double fraction) { fractions.push_back(fraction); });
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_GE(fractions[1], 0.45) << "the second run continued the first";
  EXPECT_THAT(second.out, HasSubstr("big.bin -> " + (local / "big (1).bin").string()));
  EXPECT_TRUE(readFile(local / "big (1).bin") == std::string(data.begin(), data.end()));
  EXPECT_EQ(readFile(local / "big.bin"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), {}), 2) << "no side file left";
}

TEST(TransferCommandsTest, FailuresSayWhatWentWrongInOneLine) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  const auto hosts = fixtureHosts(*server, server->knownHosts(), scratch);
  const std::string host = hostOf(*server, server->port());
  writeFile(scratch / "a.txt", "x");
  writeFile(scratch / "empty_known_hosts", "");
  // Differs from hosts only in its empty known_hosts file, so a failure with it comes from the
  // unknown key and not from the login.
  const auto strangers = fixtureHosts(*server, scratch / "empty_known_hosts", scratch);

  // The commands run while this table is being built, one row after the other. The loop below only
  // looks at results, and all seven runs are over before its first check.
  const struct {
    const char* what;
    Ran ran;
    std::string says;
  } rows[] = {
      {"a directory", put({scratch.path()}, host + ":/tmp", Collision::rename, hosts),
       "is a directory"},
      {"a missing file", put({scratch / "nope"}, host + ":/tmp", Collision::rename, hosts),
       "No such file"},
      {"no host", put({scratch / "a.txt"}, "/tmp", Collision::rename, hosts), "is not HOST:PATH"},
      {"no remote directory",
       put({scratch / "a.txt"}, host + ":" + (scratch / "nope" / "deeper").string(),
           Collision::rename, hosts),
       "no such directory"},
      {"no remote file",
       get(host + ":" + (scratch / "nope").string(), scratch / "x", Collision::rename, hosts),
       "no such file"},
      {"a remote directory",
       get(host + ":" + scratch.path().string(), scratch / "x", Collision::rename, hosts),
       "is a directory"},
      {"an unknown host key",
       put({scratch / "a.txt"}, host + ":/tmp", Collision::rename, strangers),
       "is not a known host"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.ran.status, 1) << row.what;
    EXPECT_THAT(row.ran.err, HasSubstr(row.says)) << row.what;
    EXPECT_TRUE(row.ran.err.starts_with("vesk: ")) << row.what;
    EXPECT_EQ(std::count(row.ran.err.begin(), row.ran.err.end(), '\n'), 1) << row.ran.err;
  }
  // Index 6 is the unknown host key row, the last in the table. A row added before it shifts the
  // index. The message has to show the key's fingerprint and name the command to use next.
  EXPECT_THAT(rows[6].ran.err, HasSubstr("SHA256:"));
  EXPECT_THAT(rows[6].ran.err, HasSubstr("vesk connect"));
  EXPECT_EQ(readFile(scratch / "empty_known_hosts"), "") << "nothing trusted unasked";
  // Two of the failed downloads had this path as their destination, and neither may leave a file
  // there.
  EXPECT_FALSE(fs::exists(scratch / "x"));
}

// CLI11 takes a vector of arguments in reverse order, last one first. Read backwards, the first
// call is "put /nonexistent/a /nonexistent/b nowhere:/tmp --on-collision skip".
TEST(TransferCommandsTest, TheCommandLineTakesFilesThenTheTarget) {
  CLI::App app;
  int status = -1;
  // The command runs during parse and leaves its result in status, so the variable has to live as
  // long as app. The -1 would still be there if nothing had run.
  addTransferCommands(app, status);
  // Fails on the local file, before any connection; options may follow the operands.
  app.parse(std::vector<std::string>{"skip", "--on-collision", "nowhere:/tmp", "/nonexistent/b",
                                     "/nonexistent/a", "put"});
  EXPECT_EQ(status, 1);
  // The first has a policy that does not exist, the second only one operand, which cannot be both
  // a file and a target. Both must fail in the parser, before a command starts.
  for (auto args : {std::vector<std::string>{"h:/x", "a", "--on-collision=merge", "put"},
                    std::vector<std::string>{"h:/x", "put"}}) {
    CLI::App bad;
    addTransferCommands(bad, status);
    EXPECT_THROW(bad.parse(std::move(args)), CLI::ParseError);
  }
  EXPECT_THAT(app.get_subcommand("get")->help(), HasSubstr("--on-collision"));
  // The choices, not the parser's inner workings.
  for (const auto* name : {"put", "get"}) {
    const auto help = app.get_subcommand(name)->help();
    EXPECT_THAT(help, HasSubstr("overwrite|skip|rename")) << name;
    EXPECT_THAT(help, Not(HasSubstr("->"))) << name;
    EXPECT_THAT(help, HasSubstr("default 5m")) << name;
  }
}

// The permission bits a file gets, both ways: a new file the source's less the umask, never
// wider; an existing one keeps its own; -p exactly the source's, with its times.
TEST(TransferCommandsTest, ModesAsScpKeepsThem) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  const auto hosts = fixtureHosts(*server, server->knownHosts(), scratch);
  const std::string host = hostOf(*server, server->port());
  // The umask can only be read by setting it, so it is set to 0 and put back at once. Files made
  // between the two calls would get wider permissions than the user asked for.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 077 a new copy of the 0755 script becomes 0700, and with 022 it stays 0755.
  // The private file keeps 0600 although its source is 0644. With preserve, 0751 is expected as it
  // stands, whatever the umask or the mode of the old file.
  const struct {
    const char* what;
    mode_t source;
    std::optional<mode_t> existing;
    bool preserve;
    mode_t expected;
  } rows[] = {
      {"a private key", 0600, {}, false, mode_t(0600 & ~mask)},
      {"group-readable", 0640, {}, false, mode_t(0640 & ~mask)},
      {"a script", 0755, {}, false, mode_t(0755 & ~mask)},
      {"over a private file", 0644, 0600, false, 0600},
      {"-p", 0751, 0600, true, 0751},
  };
  // Both times lie years in the past and differ from each other, so a freshly written file cannot
  // match them by chance, and swapped times would show.
  const timespec times[2] = {{1'400'000'000, 0}, {1'500'000'000, 0}};  // access, modification
  for (const bool up : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(up ? "put " : "get ") + row.what);
      TempDir from;
      TempDir to;
      writeFile(from / "f", "data");
      ASSERT_EQ(::chmod((from / "f").c_str(), row.source), 0);
      // Has to come after the write, which would set the modification time to now.
      ASSERT_EQ(::utimensat(AT_FDCWD, (from / "f").c_str(), times, 0), 0);
      if (row.existing) {
        writeFile(to / "f", "old");
        ASSERT_EQ(::chmod((to / "f").c_str(), *row.existing), 0);
      }
      TransferSettings settings;
      settings.preserve = row.preserve;
      const auto ran = up ? put({from / "f"}, host + ":" + to.path().string(), Collision::overwrite,
                                hosts, {}, false, settings)
                          : get(host + ":" + (from / "f").string(), to.path(), Collision::overwrite,
                                hosts, {}, settings);
      ASSERT_EQ(ran.status, 0) << ran.err;
      // Looked at before it is read, which would move its access time.
      struct stat info{};
      ASSERT_EQ(::stat((to / "f").c_str(), &info), 0);
      EXPECT_EQ(readFile(to / "f"), "data");
      EXPECT_EQ(modeOf(to / "f"), std::uint32_t(row.expected));
      // Checks both directions: the source's time must arrive with preserve and must not arrive
      // without it.
      EXPECT_EQ(info.st_mtime == 1'500'000'000, row.preserve);
      if (row.preserve) {
        EXPECT_EQ(info.st_atime, 1'400'000'000);
      }
    }
  }
}

// A part is continued only when it is a prefix of the source as it is now: a source changed
// in the middle with its size and time put back (only a digest can tell), changed at the
// start, or truncated starts again with a line saying so; one that only grew continues.
TEST(TransferCommandsTest, ResumeOnlyWhatIsTheSameSource) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  const auto hosts = fixtureHosts(*server, server->knownHosts(), scratch);
  const std::string host = hostOf(*server, server->port());
  const auto bytes = test::randomBytes(3'000'000, 29);
  const std::string data(bytes.begin(), bytes.end());
  // 1,200,000 of 3,000,000 bytes, or 0.4 of the source. The limit of 0.3 further down relies on
  // this share to tell a continued transfer from a fresh one.
  const std::string part = data.substr(0, 1'200'000);
  // Works on a copy, so data stays as it was. Inverting every bit of a byte always gives a
  // different byte.
  const auto flip = [](std::string s, std::size_t at) {
    s[at] = char(~s[at]);
    return s;
  };
  // Byte 600,000 lies inside the 1,200,000 already transferred, so the part no longer matches,
  // although its first and last bytes do. The truncated source, at 1,000,000 bytes, is shorter
  // than the part itself. The grown one has 13 bytes more at the end, which leaves the part a true
  // prefix.
  const struct {
    const char* what;
    std::string source;  // what the source holds when the command runs again
    bool continues;
  } rows[] = {
      {"changed in the middle, size and time kept", flip(data, 600'000), false},
      {"changed at the start", flip(data, 0), false},
      {"truncated", data.substr(0, 1'000'000), false},
      {"grown", data + "and some more", true},
  };
  for (const bool up : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(up ? "put " : "get ") + row.what);
      TempDir from;
      TempDir to;
      writeFile(from / "f", data);
      struct stat before{};
      ASSERT_EQ(::stat((from / "f").c_str(), &before), 0);
      // Stands in for an interrupted run: the final name plus the suffix is where the command
      // looks for something to continue.
      writeFile(to.path() / ("f" + std::string(SFTPPath::partSuffix)), part);
      writeFile(from / "f", row.source);
      // Taken before the source was rewritten. Putting these times back leaves the row changed in
      // the middle with the same size and time as the original, so neither can give the change
      // away.
      const timespec kept[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (from / "f").c_str(), kept, 0), 0);  // touch -r
      std::vector<double> fractions;
      const auto observe = [&](std::string_view, double f) { fractions.push_back(f); };
      const auto ran = up ? put({from / "f"}, host + ":" + to.path().string(), Collision::overwrite,
                                hosts, observe)
                          : get(host + ":" + (from / "f").string(), to.path(), Collision::overwrite,
                                hosts, observe);
      ASSERT_EQ(ran.status, 0) << ran.err;
      EXPECT_TRUE(readFile(to / "f") == row.source) << "never a silent wrong file";
      EXPECT_EQ(ran.out.find("f: starting again, ") != std::string::npos, !row.continues)
          << ran.out;
      ASSERT_GE(fractions.size(), 2u);
      // A continued transfer is at 0.4 or just below by now, since the grown source is hardly
      // longer. One that began again must still be at 0.3 or less.
      EXPECT_EQ(fractions[1] > 0.3, row.continues) << fractions[1];
      EXPECT_EQ(std::distance(fs::directory_iterator(to.path()), {}), 1) << "no part left";
    }
  }
}

// A frozen path (sockets open, no bytes) is noticed within the transport's bound; the
// transfer connects again and resumes once the path is back, or gives up within its own
// bound with a line that says so.
TEST(TransferCommandsTest, AFrozenPathIsMadeGoodOrGivenUpWithinTheBound) {
  VESK_SHARED_SSHD(server);
  TempDir scratch;
  TempDir remote;
  test::TCPRelay relay(server->port());
  const auto config = test::serverConfig(*server, relay.port());  // writes its known_hosts
  auto hosts = fixtureHosts(*server, *config.knownHostsPath, scratch);
  // Short bounds keep the test quick. Five keepalive intervals fit into the second after which a
  // silent peer counts as dead, and the freeze of two seconds below outlasts that second, so the
  // loss is certain to be noticed.
  hosts.transport.keepaliveInterval = std::chrono::milliseconds(200);
  hosts.transport.deadPeerTimeout = std::chrono::milliseconds(1000);
  hosts.transport.connectTimeout = std::chrono::milliseconds(1000);
  hosts.transport.transferWindow = 256 * 1024;
  const std::string target = hostOf(*server, relay.port()) + ":" + remote.path().string();
  const auto bytes = test::randomBytes(6u << 20, 31);
  const std::string data(bytes.begin(), bytes.end());
  writeFile(scratch / "big.bin", data);

  // Back after two seconds: the put carries on in the same run.
  std::thread thaw;
  // Guards the thread as well as the freeze. Assigning to thaw while it still holds a running
  // thread would end the program, so the observer may start it only once.
  bool frozen = false;
  TransferSettings patient;
  patient.giveUpAfter = std::chrono::seconds(20);
  const auto sent = put(
      {scratch / "big.bin"}, target, Collision::overwrite, hosts,
      [&](std::string_view, double f) {
        if (f < 0.3 || frozen) return;
        frozen = true;
        relay.freeze(true);
        // The wait needs its own thread: the observer is called from within the put, and sleeping
        // there would hold up the very transfer that is meant to notice the silence.
        thaw = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          relay.freeze(false);
        });
      },
      false, patient);
  // Comes before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that was not joined ends the program. It is not joinable if the freeze never happened.
  if (thaw.joinable()) thaw.join();
  ASSERT_TRUE(frozen);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(readFile(remote / "big.bin") == data);
  EXPECT_THAT(sent.err, HasSubstr("lost the connection"));
  EXPECT_THAT(sent.err, HasSubstr("no reply from the server"));
  EXPECT_THAT(sent.err, HasSubstr("again; resuming"));

  // Frozen for good: the get gives up within its bound.
  frozen = false;
  TransferSettings brief;
  brief.giveUpAfter = std::chrono::seconds(2);
  // Serves as both the flag that the path was frozen and the start of the time measured below.
  std::optional<std::chrono::steady_clock::time_point> frozenAt;
  const auto fetched = get(
      target + "/big.bin", scratch / "copy.bin", Collision::overwrite, hosts,
      [&](std::string_view, double f) {
        if (f < 0.3 || frozenAt) return;
        frozenAt = std::chrono::steady_clock::now();
        relay.freeze(true);
      },
      brief);
  // Must hold before the value is read in the next check. Adding up the bounds gives about 1 + 2 +
  // 1 = 4 seconds, so the limit of 6 leaves room for a slow machine.
  ASSERT_TRUE(frozenAt);
  // Noticed within 1 s, then 2 s of trying, each try bounded by the 1 s handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - *frozenAt, std::chrono::seconds(6));
  EXPECT_EQ(fetched.status, 1);
  EXPECT_THAT(fetched.err, HasSubstr("gave up connecting again after 0:02 (--give-up-after)"));
  EXPECT_THAT(fetched.err, HasSubstr("run the same command again to resume"));
  relay.freeze(false);
}

TEST(TransferCommandsTest, DirectoriesNamesAndSeveralSources) {
  VESK_SHARED_SSHD(server);
  TempDir local;
  TempDir remote;
  TempDir back;
  auto hosts = fixtureHosts(*server, server->knownHosts(), local);
  // -l and -P name the user and port, HOST only the address.
  hosts.user = server->user();
  hosts.port = server->port();
  const std::string host = "127.0.0.1";
  // The empty directory shows that directories are created for their own sake and not just as a
  // side effect of the files inside them.
  fs::create_directories(local / "d" / "sub" / "empty");
  writeFile(local / "d" / "a.txt", "a");
  writeFile(local / "d" / "sub" / "b.sh", "b");
  ::chmod((local / "d" / "sub" / "b.sh").c_str(), 0755);
  writeFile(local / "one.txt", "one");
  TransferSettings recursive;
  recursive.recursive = true;

  // Without recursive a directory is refused, and the message has to name the form of the command
  // that would work.
  const auto noR =
      put({local / "d"}, host + ":" + remote.path().string(), Collision::overwrite, hosts);
  EXPECT_EQ(noR.status, 1);
  EXPECT_THAT(noR.err, HasSubstr("put -r"));
  auto ran = put({local / "d", local / "one.txt"}, host + ":" + remote.path().string(),
                 Collision::overwrite, hosts, {}, false, recursive);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(readFile(remote / "d" / "a.txt"), "a");
  EXPECT_EQ(readFile(remote / "d" / "sub" / "b.sh"), "b");
  // Only the owner's execute bit is looked at, so the result is the same under a umask of 022 or
  // 077.
  EXPECT_EQ(modeOf(remote / "d" / "sub" / "b.sh") & 0100, 0100u);
  EXPECT_TRUE(fs::is_directory(remote / "d" / "sub" / "empty"));
  // A target name for one file; and the same put run again replaces, as scp does.
  for (int i = 0; i < 2; ++i) {
    ran = put({local / "one.txt"}, host + ":" + (remote / "renamed.txt").string(),
              Collision::overwrite, hosts);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  ran = put({local / "one.txt"}, host + ":" + remote.path().string(), Collision::overwrite, hosts);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(readFile(remote / "renamed.txt"), "one");
  // A second run that had renamed instead of replaced would have left a fourth entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(remote.path()), {}), 3) << "d, one.txt, renamed";

  // Several sources into a directory; a directory back with -r.
  std::ostringstream out, err;
  // Calls getCommand directly, since the helper get takes one source only.
  TransferOutput output{out, err, false, 80, {}};
  const int both = getCommand(
      {{host + ":" + (remote / "one.txt").string(), host + ":" + (remote / "renamed.txt").string()},
       back.path(),
       {}},
      hosts, output);
  ASSERT_EQ(both, 0) << err.str();
  EXPECT_EQ(readFile(back / "one.txt"), "one");
  EXPECT_EQ(readFile(back / "renamed.txt"), "one");
  const auto tree = get(host + ":" + (remote / "d").string(), back.path(), Collision::overwrite,
                        hosts, {}, recursive);
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(readFile(back / "d" / "sub" / "b.sh"), "b");
  EXPECT_TRUE(fs::is_directory(back / "d" / "sub" / "empty"));
  const auto noRBack =
      get(host + ":" + (remote / "d").string(), back.path(), Collision::overwrite, hosts);
  EXPECT_THAT(noRBack.err, HasSubstr("get -r"));
}

TEST(TransferCommandsTest, TheBarFitsTheTerminalAndDurationsRead) {
  for (const int width : {20, 40, 60, 74, 75, 80, 120}) {
    for (const double fraction : {0.0, 0.42, 1.0}) {
      // The long name contains two letters that take two bytes each in UTF-8, so its length in
      // bytes is greater than its width on screen.
      for (const std::string name : {"a.txt", "a-rather-long-name-\u00e9t\u00e9-2024.tar.gz"}) {
        const auto line = progressLine(name, fraction, 8u << 20, 3.5 * (1 << 20), width);
        // Counts the bytes that do not have the form 10xxxxxx, which is one for each character:
        // the two bytes C3 A9 count once. Counting bytes would make the line seem wider than it
        // is.
        const auto columns = std::count_if(line.begin(), line.end(), [](char c) {
          return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        });
        // Strictly less than the width, because text that reaches past the last column can wrap,
        // and a carriage return would then go back only to the start of the second row.
        EXPECT_LT(columns, width) << width << " " << line;
        EXPECT_NE(line.find('%'), std::string::npos) << width << " " << line;
        // The percentage is required at each width, the speed only from 80 columns, so a narrower
        // bar is free to leave it out.
        if (width >= 80) {
          EXPECT_THAT(line, HasSubstr("MiB/s")) << line;
        }
      }
    }
  }
  // A bare number means seconds, but once a unit appears each number needs one: "1h30m" is 3600 +
  // 1800 = 5400 seconds, while "1h30" is refused. "0" is a valid duration and differs from the
  // empty text, which gives no value. A sign or a unit without a number is refused too.
  const struct {
    std::string_view text;
    std::optional<std::chrono::seconds> value;
  } rows[] = {{"90", std::chrono::seconds(90)},
              {"90s", std::chrono::seconds(90)},
              {"5m", std::chrono::seconds(300)},
              {"1h30m", std::chrono::seconds(5400)},
              {"0", std::chrono::seconds(0)},
              {"", std::nullopt},
              {"5x", std::nullopt},
              {"1h30", std::nullopt},
              {"-1", std::nullopt},
              {"m", std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(parseDuration(row.text), row.value) << row.text;
}

}  // namespace
}  // namespace vesk::app
