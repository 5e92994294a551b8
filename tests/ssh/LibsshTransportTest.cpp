/*
 * Exercises LibsshTransport against real OpenSSH servers on the loopback interface, covering
 * login, host keys, shells, SFTP transfers, resuming, cancellation and lost connections. Most
 * tests connect to a shared sshd; those that need special server settings start an OwnSshd, and
 * those that need a broken network put a TCPRelay in between or aim at a BlackHole. The fixture
 * holds one io_context, and a test's own thread drives it through await for a single call or
 * runUntil for a condition, so progress and output callbacks run while the test waits there.
 * Server and test share a file system, so files written over SFTP are checked by reading them
 * directly.
 */
#include "ssh/SSHTestSupport.hpp"
#include "support/TCPRelay.hpp"
#include <vesk/core/SFTPPath.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::bytesOf;
using test::randomBytes;
using test::runUntil;
using test::serverConfig;
using test::textOf;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The wordings that mark a failure to reach the server at all, as opposed to a server that
// answered and refused. Matching is by exact, case-sensitive substring, so rewording a message in
// the transport has to be mirrored here.
const char* const reachPhrases[] = {"dns resolution", "socket()", "connect() failed",
                                    "connect() timed out"};

// Counts how many different phrases occur, not how often: each comparison adds 0 or 1, so a
// message that says "connect() failed" twice still gives 1. Tests expect 1 when the server was not
// reached and 0 when it was.
int phrasesIn(const std::string& message) {
  int count = 0;
  for (const char* phrase : reachPhrases) count += message.find(phrase) != std::string::npos;
  return count;
}

// A loopback port on which nothing listens.
int closedPort() {
  // Binding with port 0 makes the kernel pick a free port, getsockname reads back which one, and
  // closing the socket gives it up again. The socket never listens, so a later connect to that
  // number is refused at once instead of hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order; without the conversion a little-endian machine
  // would turn port 8080 (0x1F90) into 36895 (0x901F).
  return ntohs(addr.sin_port);
}

// A loopback listener whose accept queue is full, so that the kernel drops every further
// SYN and a connect hangs until it times out.
struct BlackHole {
  // The struct owns these raw descriptors and closes them in its destructor, so a copy would close
  // them twice. The fillers have to stay open for as long as a test relies on the queue being
  // full.
  int listener = -1;
  std::vector<int> fillers;
  int port = 0;
  BlackHole() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Even with a backlog of 0 Linux queues a connection, so a single filler would not be enough.
    // The sockets are non-blocking because the connects that find the queue full would otherwise
    // hang the constructor itself.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    // A non-blocking connect returns before its handshake is done. The pause lets the queue fill
    // before a test makes the connect that is meant to time out.
    std::this_thread::sleep_for(50ms);
  }
  ~BlackHole() {
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
};

// An sshd of one test's own, with extra sshd_config lines, stopped when it goes.
struct OwnSshd {
  // Both the constructor and the destructor call this script, and the directory is what ties a
  // stop to its start. VESK_SOURCE_DIR has to be defined by the build as the root of the source
  // tree.
  std::string script = std::string(VESK_SOURCE_DIR) + "/scripts/loopback-sshd.sh";
  std::string dir;
  int port = 0;
  // The start command prints the port on standard output; std::stoi stops at the first character
  // that is not a digit, so a trailing newline does no harm. A constructor cannot use the ASSERT
  // macros, so on failure port stays 0 and each test has to check for that before it connects.
  OwnSshd(const fs::path& where, const std::string& options) : dir(where.string()) {
    const auto started =
        test::runProcess({"bash", script, "start", dir}, {}, {"LOOPBACK_SSHD_OPTIONS=" + options});
    EXPECT_EQ(started.status, 0) << started.err;
    if (started.status == 0) port = std::stoi(started.out);
  }
  // Runs even when the start failed, and ignores the result, so a half-started server still gets a
  // stop request. Declare an OwnSshd after the TempDir that holds its directory, so that it is
  // stopped before that object goes.
  ~OwnSshd() { test::runProcess({"bash", script, "stop", dir}); }
  // Host keys are checked against the known_hosts file in the server's own directory, so the
  // known_hosts file of whoever runs the tests plays no part.
  SSHConfig config(std::string user, SSHConfig::Auth auth) const {
    return SSHConfig{.host = "127.0.0.1",
                     .port = port,
                     .username = std::move(user),
                     .auth = std::move(auth),
                     .knownHostsPath = dir + "/known_hosts"};
  }
};

// The io_context makes no progress by itself: handlers run only while a test is inside await or
// runUntil. A condition that depends on a callback therefore has to be waited for with runUntil,
// not with a sleep.
class LibsshTransportTest : public ::testing::Test {
 protected:
  asio::io_context io;

  // Blocks until the connect coroutine has finished and hands back its result, so that the tests
  // can treat connecting as an ordinary call. The transport is taken by reference and must outlive
  // the call.
  std::expected<void, TransportError> connect(LibsshTransport& t, SSHConfig config) {
    return await(io, t.connect(std::move(config)));
  }
};

// Each case fails at a different stage before any SSH exchange: name lookup, a refused connect,
// and a connect that gets no answer. The password is therefore never used, and the phrase alone
// tells the stages apart.
TEST_F(LibsshTransportTest, FailuresThatNeverReachTheServerCarryExactlyOnePhrase) {
  BlackHole hole;
  struct Case {
    const char* what;
    std::string host;
    int port;
    const char* phrase;
  } cases[] = {
      {"refused port", "127.0.0.1", closedPort(), "connect() failed"},
      {"unresolvable name", "no-such-host.invalid", 22, "dns resolution"},
      {"black-holed port", "127.0.0.1", hole.port, "connect() timed out"},
  };
  auto options = test::quietOptions();
  // Only the black-holed case runs into this limit. It keeps the test short, as the kernel by
  // itself would go on resending the SYN for much longer.
  options.connectTimeout = 300ms;
  for (const auto& c : cases) {
    LibsshTransport t(options);
    const auto r = connect(t, SSHConfig{.host = c.host,
                                        .port = c.port,
                                        .username = "u",
                                        .auth = {SSHConfig::Auth::Password{"x"}}});
    ASSERT_FALSE(r) << c.what;
    ASSERT_TRUE(r.error().is<TransportError::Sftp>()) << c.what << ": " << describe(r.error());
    const auto& message = std::get<TransportError::Sftp>(r.error().value).message;
    EXPECT_THAT(message, HasSubstr(c.phrase)) << c.what;
    // Finding the expected phrase is not enough: a message that also held a second one, say a
    // timeout wrapped in "connect() failed", would count 2 and be ambiguous to code that sorts
    // failures by phrase.
    EXPECT_EQ(phrasesIn(message), 1) << c.what << ": " << message;
    EXPECT_FALSE(t.isConnected());
  }
}

// Separates two kinds of failure: authUnavailable when there was nothing usable to offer (missing
// file, locked key, no agent), and authFailed when a key was offered and the server turned it
// down. The table pins down which one each situation gives.
TEST_F(LibsshTransportTest, AuthenticationCases) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto encrypted = dir / "encrypted";
  // Works on a copy because ssh-keygen -p changes the passphrase in place: -P is the old, empty
  // one and -N the new one. The shared server's own key has to stay unencrypted for the other
  // tests.
  fs::copy_file(server->userKey(), encrypted);
  ASSERT_EQ(test::runProcess(
                {"ssh-keygen", "-q", "-p", "-P", "", "-N", "secret", "-f", encrypted.string()})
                .status,
            0);
  const auto stranger = dir / "stranger";
  ASSERT_EQ(
      test::runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()})
          .status,
      0);
  // A folder of default keys for Auth::Auto: the authorised key, or a stranger's.
  fs::create_directories(dir / "good");
  // The file name matters, since Auth::Auto is given only the folder and has to find the key under
  // a default name.
  fs::copy_file(server->userKey(), dir / "good" / "id_ed25519");
  fs::create_directories(dir / "bad");
  fs::copy_file(stranger, dir / "bad" / "id_ed25519");

  using Auth = SSHConfig::Auth;
  const auto ok = std::expected<void, TransportError>{};
  const auto unavailable = std::unexpected(TransportError::authUnavailable());
  const auto rejected = std::unexpected(TransportError::authFailed());
  // An empty keyDirectory leaves the default from quietOptions in place. The "nothing to offer"
  // case depends on that default yielding no usable key.
  struct Case {
    const char* what;
    Auth auth;
    std::optional<fs::path> keyDirectory;
    std::expected<void, TransportError> expected;
  } cases[] = {
      {"key", {Auth::PrivateKey{server->userKey().string(), std::nullopt}}, {}, ok},
      {"key with passphrase", {Auth::PrivateKey{encrypted.string(), "secret"}}, {}, ok},
      {"wrong passphrase", {Auth::PrivateKey{encrypted.string(), "wrong"}}, {}, unavailable},
      {"passphrase missing", {Auth::PrivateKey{encrypted.string(), std::nullopt}}, {}, unavailable},
      {"missing key file",
       {Auth::PrivateKey{(dir / "none").string(), std::nullopt}},
       {},
       unavailable},
      {"key not authorised", {Auth::PrivateKey{stranger.string(), std::nullopt}}, {}, rejected},
      {"no agent", {Auth::Agent{}}, {}, unavailable},
      {"secure enclave", {Auth::SecureEnclave{Bytes{1, 2, 3}}}, {}, unavailable},
      {"auto, nothing to offer", {Auth::Auto{}}, {}, unavailable},
      {"auto, default key", {Auth::Auto{}}, dir / "good", ok},
      {"auto, stranger's key", {Auth::Auto{}}, dir / "bad", rejected},
  };
  for (const auto& c : cases) {
    auto options = test::quietOptions();
    if (c.keyDirectory) options.defaultKeyDirectory = *c.keyDirectory;
    LibsshTransport t(options);
    auto config = serverConfig(*server);
    config.auth = c.auth;
    // Compares the whole expected value, so a failure with the wrong kind of error fails the test
    // just as an unexpected success does. The connected state is then checked against the same
    // result, to catch a transport that reports an error but still counts as connected.
    EXPECT_EQ(connect(t, config), c.expected) << c.what;
    EXPECT_EQ(t.isConnected(), c.expected.has_value()) << c.what;
  }
}

// Runs a private ssh-agent twice through the same two methods, first without keys and then with
// the authorised one. Auth::Auto has to behave like Auth::Agent in both rounds, as the agent is
// the only source of keys here.
TEST_F(LibsshTransportTest, AgentAuthenticationThroughARealAgent) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto socket = (dir / "agent.sock").string();
  const auto started = test::runProcess({"ssh-agent", "-a", socket});
  ASSERT_EQ(started.status, 0) << started.err;
  const auto at = started.out.find("SSH_AGENT_PID=");
  ASSERT_NE(at, std::string::npos);
  // The agent goes into the background, so its process id has to be read from the shell commands
  // it prints. "SSH_AGENT_PID=" is 14 characters long, and std::stoi stops at the semicolon after
  // the number.
  const pid_t agent = std::stoi(started.out.substr(at + 14));
  // Stops the agent however the test ends, including a failed ASSERT, which returns early. It is
  // declared after dir, so the agent gets its signal before the directory with its socket goes.
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGTERM); }
  } stop{agent};

  auto options = test::quietOptions();
  options.agentSocket = socket;
  auto config = serverConfig(*server);
  for (const auto& auth :
       {SSHConfig::Auth{SSHConfig::Auth::Agent{}}, SSHConfig::Auth{SSHConfig::Auth::Auto{}}}) {
    config.auth = auth;
    LibsshTransport empty(options);
    EXPECT_EQ(connect(empty, config), std::unexpected(TransportError::authUnavailable()))
        << "an agent without keys";
  }
  // ssh-add finds the agent through SSH_AUTH_SOCK in its own environment, while the transport is
  // told the same path through agentSocket. The test process's environment is not changed.
  ASSERT_EQ(test::runProcess({"ssh-add", "-q", server->userKey().string()}, {},
                             {"SSH_AUTH_SOCK=" + socket})
                .status,
            0);
  for (const auto& auth :
       {SSHConfig::Auth{SSHConfig::Auth::Agent{}}, SSHConfig::Auth{SSHConfig::Auth::Auto{}}}) {
    config.auth = auth;
    LibsshTransport t(options);
    EXPECT_TRUE(connect(t, config));
  }
}

// Passwords need an account that has one, which only root can make: a throwaway user, and an
// sshd of its own that takes passwords (with UsePAM off it checks the shadow entry).
TEST_F(LibsshTransportTest, PasswordAuthenticationForAThrowawayUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "password authentication needs root, to make a throwaway user with a "
                    "password; the other authentication cases run without it";
  }
  std::random_device random;
  // Returns n hexadecimal digits. With only 0-9 and a-f in it, the result cannot hold the colon or
  // newline that would break the "name:password" line given to chpasswd below.
  const auto hex = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "0123456789abcdef"[random() % 16];
    return out;
  };
  // A random name keeps two runs on one machine, or a leftover account from a run that was killed,
  // from colliding.
  const std::string user = "vesk-pw-" + hex(6);
  const std::string password = hex(24);
  // Declared first, so removed last: after the sshd and its sessions have gone.
  struct Account {
    // The made flag is set only after useradd has succeeded. If the name was already taken,
    // useradd fails and the destructor leaves that existing account alone.
    std::string name;
    bool made = false;
    ~Account() {
      if (made) test::runProcess({"userdel", "-r", "-f", name});
    }
  } account{user};
  const auto added = test::runProcess({"useradd", "-m", "-s", "/bin/sh", user});
  ASSERT_EQ(added.status, 0) << added.err;
  account.made = true;
  const auto set = test::runProcess({"chpasswd"}, user + ":" + password + "\n");
  ASSERT_EQ(set.status, 0) << set.err;

  test::TempDir dir;
  // The options are plain sshd_config lines separated by a newline. AllowUsers limits this server,
  // which takes passwords, to the throwaway account for the short time it runs.
  const OwnSshd sshd(dir / "sshd", "PasswordAuthentication yes\nAllowUsers " + user);
  ASSERT_NE(sshd.port, 0);
  const auto config = sshd.config(user, {SSHConfig::Auth::Password{password}});

  {
    LibsshTransport t(test::quietOptions());
    auto wrong = config;
    // Appending a character makes sure the password differs from the real one, whatever the random
    // digits were. This attempt has its own scope, so its transport is gone before the good login
    // starts.
    wrong.auth = {SSHConfig::Auth::Password{password + "x"}};
    EXPECT_EQ(connect(t, wrong), std::unexpected(TransportError::authFailed()));
    EXPECT_FALSE(t.isConnected());
  }
  LibsshTransport t(test::quietOptions());
  const auto connected = connect(t, config);
  ASSERT_TRUE(connected) << describe(connected.error());
  std::string output;
  // Set before the shell is opened, so that the first output is not missed. The callback refers to
  // a local string that is destroyed before t, which is why the test disconnects while the string
  // still exists.
  t.setOnOutput([&](std::span<const std::uint8_t> bytes) { output += textOf(bytes); });
  ASSERT_TRUE(await(io, t.openShell("xterm", 80, 24)));
  ASSERT_TRUE(await(io, t.send(bytesOf("echo \"as=$(id -un)\"\n"))));
  // The terminal echoes the typed line too, but the echo holds the literal text "as=$(id -un)".
  // Only the output of the command, run as the right user, can hold "as=" followed by the
  // account's name.
  EXPECT_TRUE(runUntil(io, [&] { return output.find("as=" + user) != std::string::npos; }))
      << output;
  await(io, t.disconnect());
}

// Covers the three answers a known_hosts file can give: the key matches, another key is on record,
// or there is no entry. Only the last can be resolved by trustHostKey; a changed key gives
// hostKeyMismatch.
TEST_F(LibsshTransportTest, HostKeysAreCheckedAgainstTheKnownHostsFile) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  auto config = serverConfig(*server);

  // Hashed entries count.
  const auto hashed = dir / "hashed";
  fs::copy_file(server->knownHosts(), hashed);
  ASSERT_EQ(test::runProcess({"ssh-keygen", "-q", "-H", "-f", hashed.string()}).status, 0);
  // Makes sure that the file really is hashed. If the plain address were still there, the connect
  // below would succeed without showing anything about hashed names.
  ASSERT_EQ(test::readFile(hashed).find("127.0.0.1"), std::string::npos);
  config.knownHostsPath = hashed.string();
  {
    LibsshTransport t(test::quietOptions());
    EXPECT_TRUE(connect(t, config));
  }

  // Another key on record for [127.0.0.1]:port.
  const auto changed = dir / "changed";
  const auto pub = test::readFile(server->userKey().string() + ".pub");
  // Builds a valid entry for this server that holds the wrong key: the user's public key stands
  // where the host key belongs. Ports other than 22 are written in known_hosts as "[host]:port",
  // and the .pub file already has the "type key" form that must follow.
  test::writeFile(changed, "[127.0.0.1]:" + std::to_string(server->port()) + " " + pub);
  config.knownHostsPath = changed.string();
  {
    LibsshTransport t(test::quietOptions());
    EXPECT_EQ(connect(t, config), std::unexpected(TransportError::hostKeyMismatch()));
  }

  // No entry: the message names the key, and trusting it records it.
  const auto fresh = dir / "ssh" / "known_hosts";
  // Neither the file nor its folder exists yet, so trusting the key has to work from nothing.
  config.knownHostsPath = fresh.string();
  LibsshTransport t(test::quietOptions());
  const auto unknown = connect(t, config);
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().is<TransportError::Sftp>());
  const auto message = std::get<TransportError::Sftp>(unknown.error().value).message;
  const auto listed =
      test::runProcess({"ssh-keygen", "-l", "-f", server->hostKey().string() + ".pub"});
  // A line from ssh-keygen -l reads "256 SHA256:... comment (ED25519)". A SHA-256 digest is 32
  // bytes, or 43 base64 digits without padding, and with the 7 characters of "SHA256:" that makes
  // 50. The cut at the next space would also handle a shorter fingerprint.
  const auto fingerprint = listed.out.substr(listed.out.find("SHA256:"), 50).substr(0, 50);
  const auto fp = fingerprint.substr(0, fingerprint.find(' '));
  EXPECT_THAT(message, HasSubstr("ssh-ed25519"));
  EXPECT_THAT(message, HasSubstr(fp));
  EXPECT_THAT(message, HasSubstr("trust"));
  // The server was reached and identified itself, so the message must not look like a network
  // failure.
  EXPECT_EQ(phrasesIn(message), 0);
  ASSERT_TRUE(t.unknownHostKey());
  EXPECT_EQ(t.unknownHostKey()->fingerprint, fp);
  // The caller has to repeat the fingerprint the user saw, and a different one is refused. The
  // refusal must not discard the pending key either, since the next line trusts it with the right
  // fingerprint.
  EXPECT_FALSE(t.trustHostKey("SHA256:not-the-key-the-user-saw"));
  ASSERT_TRUE(t.trustHostKey(fp));
  EXPECT_TRUE(connect(t, config));
}

// Follows one connection through its states and checks the error for a call made too early or too
// late: notConnected before the connect and after the disconnect, noShell in between until a shell
// is open.
TEST_F(LibsshTransportTest, ShellOnAPseudoTerminal) {
  VESK_SHARED_SSHD(server);
  LibsshTransport t(test::quietOptions());
  EXPECT_EQ(await(io, t.send(bytesOf("x"))), std::unexpected(TransportError::notConnected()));
  ASSERT_TRUE(connect(t, serverConfig(*server)));
  EXPECT_EQ(await(io, t.send(bytesOf("x"))), std::unexpected(TransportError::noShell()));

  std::string output;
  const auto me = std::this_thread::get_id();
  bool onMyThread = true;
  // Records whether every call came on the thread that runs the io_context. The string is appended
  // to without a lock, which is only right if that holds.
  t.setOnOutput([&](std::span<const std::uint8_t> bytes) {
    onMyThread = onMyThread && std::this_thread::get_id() == me;
    output += textOf(bytes);
  });
  ASSERT_TRUE(await(io, t.openShell("xterm-256color", 100, 40)));
  ASSERT_TRUE(await(io, t.send(bytesOf("echo tty=$(tty) term=$TERM; stty size\n"))));
  // openShell takes columns first, then rows, while stty size prints rows first: 100 by 40 is
  // reported as "40 100". The same swap applies after the resize, where 132 by 50 gives "50 132".
  EXPECT_TRUE(runUntil(io, [&] { return output.find("40 100") != std::string::npos; })) << output;
  EXPECT_THAT(output, HasSubstr("tty=/dev/pts/"));
  EXPECT_THAT(output, HasSubstr("term=xterm-256color"));
  ASSERT_TRUE(await(io, t.resize(132, 50)));
  ASSERT_TRUE(await(io, t.send(bytesOf("stty size\n"))));
  EXPECT_TRUE(runUntil(io, [&] { return output.find("50 132") != std::string::npos; })) << output;
  EXPECT_TRUE(onMyThread);

  const auto before = std::chrono::steady_clock::now();
  await(io, t.disconnect());
  // Closing must not wait for the remote shell to end by itself, as an interactive shell would sit
  // at its prompt indefinitely.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(t.isConnected());
  EXPECT_EQ(await(io, t.send(bytesOf("x"))), std::unexpected(TransportError::notConnected()));
  EXPECT_EQ(await(io, t.resize(80, 24)), std::unexpected(TransportError::notConnected()));
  await(io, t.disconnect());  // twice is fine
}

TEST_F(LibsshTransportTest, SftpStatListUploadDownload) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto root = dir.path().string();
  fs::create_directories(dir / "sub");
  test::writeFile(dir / "notes.txt", "hello");
  fs::create_symlink("notes.txt", dir / "link");

  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server)));

  // A path that does not exist is an answer, not a failure: the call succeeds and holds an empty
  // optional. That is why the tests look through two levels, first the expected value and then the
  // entry.
  const auto missingEntry = await(io, t.stat(root + "/missing"));
  ASSERT_TRUE(missingEntry);
  EXPECT_FALSE(*missingEntry);
  const auto file = await(io, t.stat(root + "/notes.txt"));
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->path, root + "/notes.txt");
  EXPECT_EQ((*file)->kind, SFTPEntry::Kind::file);
  EXPECT_EQ((*file)->size, 5u);
  // The mode holds the permission bits only, without the file type bits that a raw st_mode
  // carries; the type is reported through kind.
  EXPECT_EQ((*file)->mode, std::uint32_t(fs::status(dir / "notes.txt").permissions()));
  EXPECT_TRUE((*file)->mtime);
  EXPECT_EQ((*await(io, t.stat(root + "/sub")))->kind, SFTPEntry::Kind::directory);
  // The link points at a regular file, so getting symlink here shows that stat describes the link
  // itself and does not follow it.
  EXPECT_EQ((*await(io, t.stat(root + "/link")))->kind, SFTPEntry::Kind::symlink);

  auto listed = await(io, t.list(root));
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const auto& e : *listed) paths.push_back(e.path);
  // A directory comes back in whatever order the server reads it, so the paths are sorted before
  // comparing. The exact list also shows that "." and ".." are left out and that paths are full,
  // not bare names.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/link", root + "/notes.txt", root + "/sub"}));
  EXPECT_FALSE(await(io, t.list(root + "/missing")));

  // Odd sizes cross chunk boundaries; both resume settings give the same file.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(3'000'001)}) {
    for (const bool resume : {false, true}) {
      // The second argument differs between the two rounds of one size, for example 3000001 and
      // 3000002, so that a file left from the first round should not pass for the result of the
      // second.
      const auto data = randomBytes(size, unsigned(size) + resume);
      const auto path = root + "/up.bin";
      std::vector<double> fractions;
      ASSERT_TRUE(
          await(io, t.upload(data, path, resume, [&](double f) { fractions.push_back(f); })));
      EXPECT_EQ(test::readFile(path), textOf(data)) << size << " " << resume;
      EXPECT_FALSE(fs::exists(path + std::string(SFTPPath::partSuffix)));
      // This holds for the empty file too: progress is reported at least once and ends at exactly
      // 1.0, so a caller can rely on the last report and need not treat size 0 apart.
      ASSERT_FALSE(fractions.empty());
      EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
      EXPECT_EQ(fractions.back(), 1.0);

      fractions.clear();
      const auto back = await(io, t.download(path, [&](double f) { fractions.push_back(f); }));
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == data) << size;
      ASSERT_FALSE(fractions.empty());
      EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
      EXPECT_EQ(fractions.back(), 1.0);
    }
  }
  const auto missing = await(io, t.download(root + "/missing", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<TransportError::Sftp>());
  EXPECT_FALSE(await(io, t.upload(bytesOf("x"), root + "/no/such/dir/file", false, {})));
}

// Plants a side file, asks for a resumed upload and infers from the progress whether the planted
// part was kept. In every case the destination must end up right and the side file must be gone.
TEST_F(LibsshTransportTest, ResumeContinuesAMatchingSideFileAndRestartsAStrangeOne) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto path = (dir / "big.bin").string();
  const auto side = path + std::string(SFTPPath::partSuffix);
  const auto data = randomBytes(1'000'000, 7);
  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server)));

  struct Case {
    const char* what;
    std::string sideContent;
    bool resumes;
  } cases[] = {
      {"half of this file", textOf(std::span(data).first(400'000)), true},
      {"another file's start", std::string(400'000, 'x'), false},
      {"longer than this file", textOf(data) + "tail", false},
  };
  for (const auto& c : cases) {
    test::writeFile(side, c.sideContent);
    std::vector<double> fractions;
    ASSERT_TRUE(await(io, t.upload(data, path, true, [&](double f) { fractions.push_back(f); })));
    EXPECT_EQ(test::readFile(path), textOf(data)) << c.what;
    EXPECT_FALSE(fs::exists(side)) << c.what;
    // A resumed transfer reports its first acknowledged chunk beyond the part kept.
    ASSERT_GE(fractions.size(), 2u);
    // The first case plants 400,000 of 1,000,000 bytes, so a resumed upload has its second report
    // above 0.4. An upload that starts again has acknowledged only its first chunks by then and is
    // still well below that.
    EXPECT_EQ(fractions[1] > 0.4, c.resumes) << c.what << " " << fractions[1];
  }
}

TEST_F(LibsshTransportTest, UploadFileStreamsAndKeepsTheReadErrorRule) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server)));
  const auto data = randomBytes(2'500'000, 3);
  test::writeFile(dir / "local.bin", textOf(data));
  const auto remote = (dir / "remote.bin").string();
  ASSERT_TRUE(await(io, t.uploadFile(dir / "local.bin", remote, true, {})));
  EXPECT_EQ(test::readFile(remote), textOf(data));

  const auto missing = await(io, t.uploadFile(dir / "nope", (dir / "x").string(), true, {}));
  // A local file that cannot be read gives LocalReadError with the system's error code, not a
  // TransportError, so a caller can tell a problem on this side from one on the connection. No
  // side file may be left at the destination either.
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<LocalReadError>(missing.error()));
  EXPECT_EQ(std::get<LocalReadError>(missing.error()).code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / ("x" + std::string(SFTPPath::partSuffix))));
}

// Unlike an upload, a finished download stays in the side file, and the caller renames it. The
// table then plants different side files and checks both the final bytes and whether the part was
// kept.
TEST_F(LibsshTransportTest, DownloadFileWritesTheSideFileAndResumesOnlyAMatchingPart) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto remote = (dir / "remote.bin").string();
  const auto local = dir / "local.bin";
  const auto side = local.string() + std::string(SFTPPath::partSuffix);
  const auto data = randomBytes(3'000'017, 21);
  test::writeFile(remote, textOf(data));
  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server)));

  std::vector<double> fractions;
  const auto progress = [&](double f) { fractions.push_back(f); };
  ASSERT_TRUE(await(io, t.downloadFile(remote, local, false, progress)));
  EXPECT_TRUE(test::readFile(side) == textOf(data));
  EXPECT_FALSE(fs::exists(local)) << "the rename is the caller's";
  // The side file is readable and writable by its owner alone, whatever the umask, so partly
  // fetched content is not open to other users.
  EXPECT_EQ(fs::status(side).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.back(), 1.0);

  // A part is kept only when all of it matches: one byte changed anywhere, at the start or
  // in the middle where no sample would look, and it is fetched again.
  const auto prefix = textOf(std::span(data).first(1'200'000));
  auto alteredStart = prefix;
  // Inverting every bit gives a different byte whatever value the random data had there; writing a
  // fixed character could happen to leave it unchanged.
  alteredStart[0] = char(~alteredStart[0]);
  auto alteredMiddle = prefix;
  alteredMiddle[654'321] = char(~alteredMiddle[654'321]);
  auto changedTail = prefix;
  changedTail.back() = char(~changedTail.back());
  struct Case {
    const char* what;
    std::string sideContent;
    bool resume;
    bool resumes;
    std::string result;
  } cases[] = {
      {"a prefix of this file", prefix, true, true, textOf(data)},
      {"a prefix altered at its start", alteredStart, true, false, textOf(data)},
      {"a prefix altered in the middle", alteredMiddle, true, false, textOf(data)},
      {"the same prefix, not resumed", prefix, false, false, textOf(data)},
      {"the remote file changed", changedTail, true, false, textOf(data)},
      {"longer than the remote file", textOf(data) + "tail", true, false, textOf(data)},
      {"the whole file", textOf(data), true, true, textOf(data)},
  };
  for (const auto& c : cases) {
    test::writeFile(side, c.sideContent);
    fractions.clear();
    const auto fetched = await(io, t.downloadFile(remote, local, c.resume, progress));
    ASSERT_TRUE(fetched) << c.what << ": " << describe(fetched.error());
    EXPECT_TRUE(test::readFile(side) == c.result) << c.what;
    ASSERT_GE(fractions.size(), 2u) << c.what;
    // The planted prefix is 1,200,000 of 3,000,017 bytes, about 0.4, so a kept part puts the
    // second report above 0.3 while a fresh start is far below it. For "the whole file" there is
    // nothing left to fetch, yet at least two reports are still expected.
    EXPECT_EQ(fractions[1] > 0.3, c.resumes) << c.what << " " << fractions[1];
    EXPECT_EQ(fractions.back(), 1.0) << c.what;
  }

  // Refused: a side file that is a link (its target untouched), and a remote directory.
  test::writeFile(dir / "target", "keep");
  fs::remove(side);
  // Writing through the link would overwrite whatever it points at. The download has to fail and
  // name the side file, and the target must still read "keep".
  fs::create_symlink(dir / "target", side);
  const auto linked = await(io, t.downloadFile(remote, local, true, {}));
  ASSERT_FALSE(linked);
  EXPECT_THAT(describe(linked.error()), HasSubstr(side));
  EXPECT_EQ(test::readFile(dir / "target"), "keep");
  const auto directory = await(io, t.downloadFile(dir.path().string(), dir / "d", true, {}));
  ASSERT_FALSE(directory);
  EXPECT_THAT(describe(directory.error()), HasSubstr("is a directory"));
}

// Interrupts one download twice, by cancellation and then by cutting the network, and resumes from
// what is left each time. The cancellation comes first because it leaves the connection usable for
// the second round; after the cut the test has to connect again.
TEST_F(LibsshTransportTest, ADownloadCutOrCanceledLeavesAPrefixThatResumes) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto remote = (dir / "remote.bin").string();
  const auto local = dir / "local.bin";
  const auto side = local.string() + std::string(SFTPPath::partSuffix);
  const auto data = randomBytes(8u << 20, 9);
  test::writeFile(remote, textOf(data));
  test::TCPRelay relay(server->port());
  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server, relay.port())));
  // The part must be neither empty nor complete, or the resume at the end would prove nothing. The
  // cast in the comparison is needed because char may be signed: byte 0xFF would be -1 on one side
  // and 255 on the other.
  const auto isPrefix = [&](const std::string& part) {
    return !part.empty() && part.size() < data.size() &&
           std::equal(
               part.begin(), part.end(), data.begin(),
               [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
  };

  // Cancelled, then cut by the network, each once a part has arrived.
  for (const bool cut : {false, true}) {
    asio::cancellation_signal cancel;
    std::optional<std::expected<void, TransportError>> result;
    bool stopped = false;
    // The second round resumes the part kept by the first, so its threshold is higher: it is to be
    // cut only after it has added something of its own.
    const auto threshold = cut ? 0.6 : 0.3;
    asio::co_spawn(
        io,
        t.downloadFile(remote, local, true,
                       [&](double f) {
                         // Further reports can still arrive after the interruption, and the flag
                         // keeps them from cancelling or cutting again.
                         if (f < threshold || stopped) return;
                         stopped = true;
                         if (cut) {
                           relay.cutAll();
                         } else {
                           cancel.emit(asio::cancellation_type::terminal);
                         }
                       }),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr, std::expected<void, TransportError> r) {
              result = std::move(r);
            }));
    ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }, 5s)) << "cut " << cut;
    ASSERT_FALSE(*result) << "cut " << cut;
    if (!cut) {
      EXPECT_EQ(*result, std::unexpected(TransportError::canceled()));
    }
    const auto part = test::readFile(side);
    EXPECT_TRUE(isPrefix(part)) << "cut " << cut << ": " << part.size() << " bytes";
    // For the cut, at least 0.3 of 8,388,608 bytes, about 2.5 million, must be on disk although
    // 0.6 had been reported. Not all reported progress needs to have been written, but most of it
    // must not be lost.
    EXPECT_GE(double(part.size()), double(data.size()) * (cut ? 0.3 : 0.0)) << "cut " << cut;
  }

  ASSERT_TRUE(connect(t, serverConfig(*server, relay.port())));
  const auto kept = double(fs::file_size(side)) / double(data.size());
  std::vector<double> fractions;
  ASSERT_TRUE(
      await(io, t.downloadFile(remote, local, true, [&](double f) { fractions.push_back(f); })));
  EXPECT_TRUE(test::readFile(side) == textOf(data));
  ASSERT_GE(fractions.size(), 2u);
  // The first report after the start is exactly the size of the side file over the full size,
  // which shows that no byte already on disk was thrown away.
  EXPECT_DOUBLE_EQ(fractions[1], kept) << "continued from the part kept";
}

// A server whose replies come out of order and short: sshd runs the SFTP server behind a
// filter that holds every other data reply back until the next one has gone, and cuts every
// third to half its length, as the protocol allows.
TEST_F(LibsshTransportTest, DownloadsStayCorrectWhenRepliesComeOutOfOrderAndShort) {
  if (!fs::exists("/usr/lib/openssh/sftp-server")) GTEST_SKIP() << "no OpenSSH sftp-server";
  test::TempDir dir;
  // Type 103 is an SFTP data reply: 4 bytes of length, 1 of type, 4 of request id, 4 of data size,
  // then the data from offset 13. Shortening rebuilds that header, so 32768 bytes become 16384
  // with a packet length of 9 + 16384 = 16393. Odd-numbered replies are held and go out after the
  // next one. Other packets first release what is held, and so does a silence of 20 ms; otherwise
  // a last reply without a successor would be held while the client waits for it.
  test::writeFile(dir / "filter.pl", R"(use strict;
use IO::Select;
my $pid = open(my $srv, "-|", "/usr/lib/openssh/sftp-server") or die "sftp-server: $!";
binmode $srv;
binmode STDOUT;
my $sel = IO::Select->new($srv);
my $buf = "";
my @held;
my $n = 0;
sub out {
  my ($p) = @_;
  while (length $p) { my $w = syswrite(STDOUT, $p) // die; substr($p, 0, $w, ''); }
}
while (1) {
  if (@held && !$sel->can_read(0.02)) { out(shift @held) while @held; next; }
  my $r = sysread($srv, $buf, 1 << 20, length $buf);
  last unless $r;
  while (length($buf) >= 4) {
    my $len = unpack("N", $buf);
    last if length($buf) < 4 + $len;
    my $pkt = substr($buf, 0, 4 + $len, '');
    if (ord(substr($pkt, 4, 1)) != 103) { out(shift @held) while @held; out($pkt); next; }
    my ($id, $size) = unpack("N N", substr($pkt, 5, 8));
    if (++$n % 3 == 0 && $size > 1) {
      my $keep = int($size / 2);
      $pkt = pack("N C N N", 9 + $keep, 103, $id, $keep) . substr($pkt, 13, $keep);
    }
    if ($n % 2) { push @held, $pkt; next; }
    out($pkt);
    out(shift @held) while @held;
  }
}
out(shift @held) while @held;
waitpid($pid, 0);
)");
  // ForceCommand replaces whatever the client asks for, the SFTP subsystem included, so the
  // transport talks to the filter without knowing it.
  const OwnSshd sshd(dir / "sshd", "ForceCommand perl " + (dir / "filter.pl").string());
  ASSERT_NE(sshd.port, 0);
  // An sshd started without root rights can only log in the account it runs under, so the name is
  // looked up from the effective user id.
  const auto config = sshd.config(::getpwuid(::geteuid())->pw_name,
                                  {SSHConfig::Auth::PrivateKey{sshd.dir + "/id_ed25519", {}}});
  auto options = test::quietOptions();
  // Replies can only overtake each other when several requests are open. With one at a time the
  // filter would just delay each held reply by its 20 ms.
  options.requestsInFlight = 8;
  LibsshTransport t(options);
  const auto connected = connect(t, config);
  ASSERT_TRUE(connected) << describe(connected.error());

  const auto data = randomBytes(2'000'003, 17);
  const auto remote = (dir / "remote.bin").string();
  test::writeFile(remote, textOf(data));
  const auto back = await(io, t.download(remote, {}));
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_TRUE(*back == data);

  // The side file is a prefix of the remote file whenever it is looked at.
  const auto side = (dir / "local.bin").string() + std::string(SFTPPath::partSuffix);
  int looks = 0;
  bool prefix = true;
  ASSERT_TRUE(await(io, t.downloadFile(remote, dir / "local.bin", false, [&](double) {
    // Reading the whole side file on every report would be slow, so only every eighth is looked
    // at. The later check for at least 16 reports guarantees two real looks; without it the prefix
    // test could pass without having run.
    if (++looks % 8 != 0) return;
    const auto part = test::readFile(side);
    // The size comparison must come first: std::equal takes only the start of the second range and
    // would read past the end of data if the side file were longer.
    prefix = prefix && part.size() <= data.size() &&
             std::equal(part.begin(), part.end(), data.begin(),
                        [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
  })));
  EXPECT_TRUE(prefix);
  EXPECT_GE(looks, 16);
  EXPECT_TRUE(test::readFile(side) == textOf(data));
}

// Shares one connected transport between three threads, each with an io_context of its own, then
// cancels a large upload on the same connection. The transfers must not mix up their data with
// each other or with the shell's, and the cancellation must not cost the connection.
TEST_F(LibsshTransportTest, OverlappingCallsFromSeveralThreadsAndCancellation) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto root = dir.path().string();
  auto t = std::make_shared<LibsshTransport>(test::quietOptions());
  ASSERT_TRUE(connect(*t, serverConfig(*server)));
  std::string output;
  t->setOnOutput([&](std::span<const std::uint8_t> b) { output += textOf(b); });
  ASSERT_TRUE(await(io, t->openShell("xterm", 80, 24)));

  // Two other threads transfer while this one types.
  const auto data = randomBytes(4'000'000, 11);
  std::vector<std::thread> others;
  std::atomic<int> good{0};
  for (int i = 0; i < 2; ++i) {
    others.emplace_back([&, i] {
      // Each thread runs its own context, because await drives the context it is given and
      // completions should come back on the thread that asked.
      asio::io_context own;
      const auto path = root + "/parallel" + std::to_string(i);
      if (await(own, t->upload(data, path, false, {}))) {
        const auto back = await(own, t->download(path, {}));
        // Both threads may add at the same moment, hence the atomic counter. The result is checked
        // on the main thread after the joins, which also keeps the test macros out of the workers.
        if (back && *back == data) ++good;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(await(io, t->send(bytesOf("echo line" + std::to_string(i) + "\n"))));
  }
  for (auto& th : others) th.join();
  EXPECT_EQ(good, 2);
  EXPECT_TRUE(runUntil(io, [&] { return output.find("line19") != std::string::npos; }));

  // Cancelled as soon as some of it has gone: canceled, and nothing at the destination.
  const auto big = randomBytes(24 << 20, 5);
  asio::cancellation_signal cancel;
  std::optional<std::expected<void, TransportError>> result;
  bool emitted = false;
  asio::co_spawn(io,
                 t->upload(big, root + "/canceled.bin", false,
                           [&](double f) {
                             if (f > 0.05 && !emitted) {
                               emitted = true;
                               cancel.emit(asio::cancellation_type::terminal);
                             }
                           }),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, std::expected<void, TransportError> r) {
                       result = std::move(r);
                     }));
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }, 20s));
  EXPECT_EQ(*result, std::unexpected(TransportError::canceled()));
  // The upload writes to a side file first, so a cancelled one must not leave a partial file under
  // the final name.
  EXPECT_FALSE(fs::exists(root + "/canceled.bin"));
  // The connection still serves.
  EXPECT_TRUE(await(io, t->stat(root)));
}

// Cuts the connection while nothing is being asked of it. The transport has to notice by itself,
// without a call that fails first, and the same object must then be able to connect again.
TEST_F(LibsshTransportTest, ADropSurfacesAtOnce) {
  VESK_SHARED_SSHD(server);
  test::TCPRelay relay(server->port());
  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server, relay.port())));
  ASSERT_TRUE(await(io, t.openShell("xterm", 80, 24)));
  ASSERT_TRUE(await(io, t.send(bytesOf("true\n"))));
  relay.cutAll();
  EXPECT_TRUE(runUntil(io, [&] { return !t.isConnected(); }, 2s));
  // Only failure is checked, not which error: after a drop the calls have to return with one
  // instead of waiting for a reply.
  EXPECT_FALSE(await(io, t.send(bytesOf("x"))));
  EXPECT_FALSE(await(io, t.stat("/")));
  // And it connects again.
  const auto again = connect(t, serverConfig(*server, relay.port()));
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_TRUE(await(io, t.stat("/")));
}

// Tells a quiet connection from a dead one. An idle server still answers keepalives and must be
// left alone, while a relay that keeps its sockets open but passes no bytes gives no socket error,
// so only the missing replies can reveal it.
TEST_F(LibsshTransportTest, AFrozenPathIsNoticedWithinTheBoundWhileAnIdleOneStays) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto remote = (dir / "remote.bin").string();
  test::writeFile(remote, textOf(randomBytes(8u << 20, 3)));
  test::TCPRelay relay(server->port());
  auto options = test::quietOptions();
  // A keepalive every 200 ms gives about seven chances for a reply within the 1500 ms limit, so
  // one late answer does not count as a dead peer.
  options.keepaliveInterval = 200ms;
  options.deadPeerTimeout = 1500ms;
  LibsshTransport t(options);
  std::vector<std::string> drops;
  t.setOnDrop([&](const std::string& reason) { drops.push_back(reason); });
  ASSERT_TRUE(connect(t, serverConfig(*server, relay.port())));

  // Idle for twice the bound: the server answers every keepalive.
  runUntil(io, [] { return false; }, 3s);
  EXPECT_TRUE(t.isConnected());
  ASSERT_TRUE(t.lastHeard());
  // Nothing was sent by the test for 3 seconds, so a reply less than 1 second old can only come
  // from the keepalives.
  EXPECT_LT(std::chrono::steady_clock::now() - *t.lastHeard(), 1s);
  EXPECT_TRUE(drops.empty());

  // Sockets open, no bytes: the download in progress fails within the bound.
  std::optional<std::chrono::steady_clock::time_point> frozenAt;
  std::optional<std::expected<void, TransportError>> result;
  asio::co_spawn(io,
                 t.downloadFile(remote, dir / "local.bin", false,
                                [&](double f) {
                                  // frozenAt serves both as the starting time and as the flag that
                                  // the freeze has been done, so later reports do not move the
                                  // starting time.
                                  if (f < 0.1 || frozenAt) return;
                                  relay.freeze(true);
                                  frozenAt = std::chrono::steady_clock::now();
                                }),
                 [&](std::exception_ptr, std::expected<void, TransportError> r) { result = r; });
  // The failed download and the drop callback may arrive in either order, so the test waits for
  // both. Checking drops right after the result alone could look too early.
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value() && !drops.empty(); }, 10s));
  ASSERT_TRUE(frozenAt);
  // The limit itself is 1500 ms; the other 1500 ms are slack for timers and a busy machine, 3
  // seconds in all.
  EXPECT_LT(std::chrono::steady_clock::now() - *frozenAt, 1500ms + 1500ms);
  ASSERT_FALSE(*result);
  EXPECT_THAT(describe(result->error()), HasSubstr("no reply from the server"));
  EXPECT_THAT(drops.front(), HasSubstr("no reply from the server"));
  // The download and the connection fail for the same reason, but the drop is to be reported once,
  // not once per operation that was under way.
  EXPECT_EQ(drops.size(), 1u);
  EXPECT_FALSE(t.isConnected());
  EXPECT_FALSE(t.lastHeard());
  relay.freeze(false);
}

// Lists three key files in order: one that does not exist, one the server does not know and one it
// accepts. The last two are encrypted, so any needless prompt would show up in the count.
TEST_F(LibsshTransportTest, ConfiguredKeysInOrderWithPassphrasesAskedOnlyForKeysTheServerTakes) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  const auto encrypted = dir / "encrypted";
  fs::copy_file(server->userKey(), encrypted);
  // The public half lets the key be offered before it is unlocked. The server can then say whether
  // it would take the key, and the passphrase is asked for only if it would.
  fs::copy_file(server->userKey().string() + ".pub", encrypted.string() + ".pub");
  ASSERT_EQ(test::runProcess(
                {"ssh-keygen", "-q", "-p", "-P", "", "-N", "secret", "-f", encrypted.string()})
                .status,
            0);
  const auto stranger = dir / "stranger";
  ASSERT_EQ(test::runProcess(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "other", "-f", stranger.string()})
                .status,
            0);
  const auto missing = dir / "missing";

  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> answers;  // one per prompt, in order
    std::expected<void, TransportError> expected;
    // The outcome recorded for the encrypted key, the last one tried. The three entries before it
    // are the same in every case.
    std::string lastOutcome;
    std::size_t prompts;
  } cases[] = {
      {"the passphrase given", {"secret"}, {}, "accepted", 1},
      {"wrong, then right", {"wrong", "secret"}, {}, "accepted", 2},
      {"wrong three times",
       {"a", "b", "c"},
       std::unexpected(TransportError::authFailed()),
       "wrong passphrase",
       3},
      {"none given",
       {std::nullopt},
       std::unexpected(TransportError::authFailed()),
       "encrypted, no passphrase given",
       1},
  };
  for (const auto& c : cases) {
    auto options = test::quietOptions();
    options.identityFiles = {missing, stranger, encrypted};
    std::vector<std::string> prompts;
    options.askPassphrase = [&](const std::string& prompt) -> std::optional<std::string> {
      prompts.push_back(prompt);
      // Hands out the answers in order: the first prompt makes the size 1 and takes answers[0].
      // Once the answers run out it returns nothing, so an extra prompt does not read past the end
      // but still shows up in the count checked below.
      return prompts.size() <= c.answers.size() ? c.answers[prompts.size() - 1] : std::nullopt;
    };
    LibsshTransport t(options);
    auto config = serverConfig(*server);
    config.auth = {SSHConfig::Auth::Auto{}};
    EXPECT_EQ(connect(t, config), c.expected) << c.what;
    // The stranger's key is refused by its public half: its passphrase is never asked.
    ASSERT_EQ(prompts.size(), c.prompts) << c.what;
    for (const auto& prompt : prompts) EXPECT_THAT(prompt, HasSubstr(encrypted.string()));
    using Attempt = LibsshTransport::LoginAttempt;
    // Compares the full record, so the order counts as well: the agent comes first, then the files
    // as configured. Keys that were skipped or refused stay listed with their reason, which lets a
    // failed login be explained.
    EXPECT_EQ(t.loginAttempts(), (std::vector<Attempt>{{"the SSH agent", "none (no SSH_AUTH_SOCK)"},
                                                       {missing.string(), "no such file"},
                                                       {stranger.string(), "refused"},
                                                       {encrypted.string(), c.lastOutcome}}))
        << c.what;
  }
}

TEST_F(LibsshTransportTest, ThroughAProxyCommandAndCommandsOfTheirOwn) {
  VESK_SHARED_SSHD(server);
  auto options = test::quietOptions();
  // OpenSSH itself as the jump: what ProxyJump becomes.
  options.proxyCommand = {"ssh",
                          "-F",
                          server->sshConfig().string(),
                          "-W",
                          "127.0.0.1:" + std::to_string(server->port()),
                          "127.0.0.1"};
  // ssh -W connects its standard input and output to the given address, so the transport's whole
  // SSH session runs through that process instead of through a socket of its own.
  LibsshTransport t(options);
  const auto connected = connect(t, serverConfig(*server));
  ASSERT_TRUE(connected) << describe(connected.error());
  const auto ran = await(io, t.runCommand("echo \"as $(id -un)\"; exit 3"));
  // A command that ran and exited with 3 is a success for runCommand, with the status in the
  // result; an error would mean that it could not be run. Output is kept byte for byte, including
  // the final newline.
  ASSERT_TRUE(ran) << describe(ran.error());
  EXPECT_EQ(ran->output, "as " + server->user() + "\n");
  EXPECT_EQ(ran->exitStatus, 3);
  EXPECT_TRUE(await(io, t.stat("/")));
  ASSERT_TRUE(t.lastHeard());
  await(io, t.disconnect());

  // A proxy that cannot run or ends at once never reached the server.
  for (const auto& argv : {std::vector<std::string>{"sh", "-c", "exit 3"},
                           std::vector<std::string>{"/nonexistent/proxy"}}) {
    options.proxyCommand = argv;
    LibsshTransport failing(options);
    const auto r = connect(failing, serverConfig(*server));
    ASSERT_FALSE(r) << argv.front();
    // A proxy that fails belongs with the network failures, so its message has to carry exactly
    // one of the phrases above, just as a refused port does.
    EXPECT_EQ(phrasesIn(describe(r.error())), 1) << describe(r.error());
    EXPECT_THAT(describe(r.error()), HasSubstr("connect() failed")) << describe(r.error());
  }
}

// Where the server runs nothing but SFTP (no digest), sampled chunks decide: a part that is
// not a prefix of the source is not kept, and the start says why. (The digest path is in the
// tests of downloadFile and of put and get.)
TEST_F(LibsshTransportTest, WhereTheServerRunsOnlySftpSampledChunksDecide) {
  test::TempDir dir;
  // Commands are replaced by the SFTP server built into sshd, so nothing on the server can compute
  // a digest of the part for the client.
  const OwnSshd sftpOnly(dir / "sshd", "ForceCommand internal-sftp");
  ASSERT_NE(sftpOnly.port, 0);
  const auto data = randomBytes(2'000'000, 5);
  const auto prefix = textOf(std::span(data).first(900'000));
  auto altered = prefix;
  altered[0] = char(~altered[0]);
  const auto local = dir / "local.bin";
  const auto remote = (dir / "remote.bin").string();
  test::writeFile(local, textOf(data));
  test::writeFile(remote, textOf(data));

  {
    const auto config =
        sftpOnly.config(::getpwuid(::geteuid())->pw_name,
                        {SSHConfig::Auth::PrivateKey{sftpOnly.dir + "/id_ed25519", {}}});
    LibsshTransport t(test::quietOptions());
    ASSERT_TRUE(connect(t, config));
    const auto ran = await(io, t.runCommand("true"));
    // Checks the premise of the test: the command either could not be run or did not end with
    // status 0. If commands worked here, the loop below would take the digest path and say nothing
    // about sampling.
    EXPECT_TRUE(!ran || ran->exitStatus != 0);
    // Together with the inner loop this gives four runs: a good and an altered part, each as an
    // upload and as a download. The altered one differs in its first byte.
    for (const auto& [part, kept] : {std::pair{prefix, true}, std::pair{altered, false}}) {
      for (const bool upload : {true, false}) {
        SCOPED_TRACE(std::string(upload ? "upload" : "download") + (kept ? " prefix" : " altered"));
        const auto target = dir / (upload ? "up.bin" : "down.bin");
        test::writeFile(target.string() + std::string(SFTPPath::partSuffix), part);
        std::optional<LibsshTransport::TransferStart> start;
        LibsshTransport::FileOptions options{.resume = true};
        options.onStart = [&](const LibsshTransport::TransferStart& s) { start = s; };
        if (upload) {
          ASSERT_TRUE(await(io, t.sendFile(local, target.string(), options)));
        } else {
          ASSERT_TRUE(await(io, t.fetchFile(remote, target, options)));
          // sendFile puts the finished file in place itself, but fetchFile leaves it in the side
          // file, so the download needs this rename before both can be compared in the same way.
          fs::rename(target.string() + std::string(SFTPPath::partSuffix), target);
        }
        EXPECT_TRUE(test::readFile(target) == textOf(data));
        ASSERT_TRUE(start);
        EXPECT_EQ(start->size, data.size());
        // Either all 900,000 bytes of the part are kept or none; a part that fails the check is
        // not cut back to some shorter matching length. The reason for a restart is filled in
        // exactly when nothing was kept.
        EXPECT_EQ(start->kept, kept ? prefix.size() : 0u);
        EXPECT_EQ(start->restarted.empty(), kept) << start->restarted;
      }
    }
  }
}

TEST_F(LibsshTransportTest, SentFilesTakeTheModeAndTimesAskedAndAChangingSourceFails) {
  VESK_SHARED_SSHD(server);
  test::TempDir dir;
  LibsshTransport t(test::quietOptions());
  ASSERT_TRUE(connect(t, serverConfig(*server)));
  const auto local = dir / "local.bin";
  test::writeFile(local, textOf(randomBytes(3'000'000, 8)));
  const auto modeOf = [](const fs::path& p) { return unsigned(fs::status(p).permissions()); };

  // Exact, or masked by the server's umask (the fixture's sshd runs with the test's).
  const auto mask = ::umask(0);
  ::umask(mask);
  // The two times differ on purpose: if modification and access time were swapped on the way,
  // equal values would hide it.
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1'500'000'000));
  const auto atime = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000));
  struct Case {
    std::uint32_t mode;
    bool exact;
    // With exact set, the file gets the mode as given. Otherwise the umask takes bits away: with a
    // umask of 022, 0666 becomes 0644. The expected value is computed from the mask actually in
    // force, not from a fixed one.
    unsigned expected;
  } cases[] = {{0600, true, 0600}, {0755, true, 0755}, {0666, false, 0666u & ~unsigned(mask)}};
  for (const auto& c : cases) {
    const auto target = dir / "moded.bin";
    // Removed between cases so that each file is newly created and cannot inherit the mode of the
    // one before.
    fs::remove(target);
    LibsshTransport::FileOptions options{.mode = c.mode, .exactMode = c.exact};
    options.times.emplace(mtime, atime);
    ASSERT_TRUE(await(io, t.sendFile(local, target.string(), options)));
    EXPECT_EQ(modeOf(target), c.expected) << std::oct << c.mode;
    struct ::stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1'500'000'000);
    EXPECT_EQ(info.st_atime, 1'600'000'000);
  }

  // A source written to while it is sent, or fetched: the transfer fails, nothing replaced.
  test::writeFile(dir / "kept.bin", "old");
  auto options = test::quietOptions();
  // Limits what is under way at once to 262,144 of about 3,000,000 bytes. At 30% most of the file
  // is then still unread, so the change comes while the transfer is running.
  options.transferWindow = 256 * 1024;
  LibsshTransport slow(options);
  ASSERT_TRUE(connect(slow, serverConfig(*server)));
  bool touched = false;
  const auto sent =
      await(io, slow.sendFile(local, (dir / "kept.bin").string(), {.progress = [&](double f) {
                                if (f < 0.3 || touched) return;
                                touched = true;
                                // The temporary stream is closed at the end of this statement, so
                                // the four added bytes are in the file before the transfer goes
                                // on.
                                std::ofstream(local, std::ios::app) << "more";
                              }}));
  ASSERT_TRUE(touched);
  ASSERT_FALSE(sent);
  EXPECT_THAT(describe(sent.error()), HasSubstr("changed while it was being sent"));
  // The new content goes to a side file and replaces the old one only on success, so a failed send
  // leaves the earlier file as it was.
  EXPECT_EQ(test::readFile(dir / "kept.bin"), "old");
  touched = false;
  // Reads the same local.bin, this time as the remote file. It is four bytes longer since the
  // first half, which does no harm, as only a change during this transfer counts.
  const auto fetched = await(io, slow.fetchFile((dir / "local.bin").string(), dir / "copy.bin",
                                                {.progress = [&](double f) {
                                                  if (f < 0.3 || touched) return;
                                                  touched = true;
                                                  std::ofstream(local, std::ios::app) << "more";
                                                }}));
  ASSERT_TRUE(touched);
  ASSERT_FALSE(fetched);
  EXPECT_THAT(describe(fetched.error()), HasSubstr("changed on the server"));
}

}  // namespace
}  // namespace vesk
