// HOST resolved through the user's OpenSSH configuration and reached with what it says:
// Include, IdentityFile, ProxyJump through a second loopback sshd, ProxyCommand; and login
// failures that say what was tried.

#include "common/Paths.hpp"
#include "hosts/RemoteHost.hpp"
#include "ssh/SSHTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;

// Nothing of the user's own (agent, ~/.ssh keys, hosts file) in the way: only what the
// configuration file names.
HostOptions configOnly(const fs::path& config, const TempDir& scratch) {
  HostOptions hosts;
  hosts.hostsFile = scratch / "no-hosts.toml";
  hosts.sshConfigFile = config;
  hosts.transport = test::quietOptions();
  return hosts;
}

// A Host block reaching `server` with its own key and known hosts.
std::string hostBlock(const std::string& alias, const test::SSHServer& server) {
  return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(server.port()) +
         "\n  User " + server.user() + "\n  IdentityFile " + server.userKey().string() +
         "\n  UserKnownHostsFile " + server.knownHosts().string() +
         "\n  StrictHostKeyChecking yes\n";
}

std::string whoAmI(RemoteHost& remote) {
  const auto ran = remote.run(remote.transport()->runCommand("id -un"));
  return ran ? ran->output : describe(ran.error());
}

TEST(RemoteHostTest, ResolvesWhatSshWouldUse) {
  TempDir dir;
  writeFile(dir / "config",
            "Host box\n  HostName 10.9.8.7\n  User alice\n  Port 2222\n"
            "  IdentityFile ~/keys/%h-%r\n  CertificateFile %d/c-%p.pub\n"
            "  UserKnownHostsFile ~/kh\n  ConnectTimeout 3\n"
            "  ServerAliveInterval 7\n  ServerAliveCountMax 2\n"
            "Host plain\n  HostName 10.9.8.6\n");
  auto hosts = configOnly(dir / "config", dir);
  const auto home = homeDir().string();

  const auto box = resolveRoute("box", hosts);
  ASSERT_TRUE(box) << box.error();
  EXPECT_EQ(box->config.host, "10.9.8.7");
  EXPECT_EQ(box->config.username, "alice");
  EXPECT_EQ(box->config.port, 2222);
  EXPECT_EQ(box->config.knownHostsPath, home + "/kh");
  EXPECT_EQ(box->transport.identityFiles,
            std::vector<fs::path>{fs::path(home + "/keys/10.9.8.7-alice")});
  EXPECT_EQ(box->transport.certificateFiles, std::vector<fs::path>{fs::path(home + "/c-2222.pub")});
  EXPECT_EQ(box->transport.connectTimeout, std::chrono::seconds(3));
  EXPECT_EQ(box->transport.keepaliveInterval, std::chrono::seconds(7));
  EXPECT_EQ(box->transport.deadPeerTimeout, std::chrono::seconds(14));

  // -l and the port option over what HOST and the config say; ssh's default key list leaves
  // the transport's own defaults; without ServerAliveInterval the 15 s bound stays.
  hosts.user = "bob";
  hosts.port = 2200;
  const auto plain = resolveRoute("carol@plain:23", hosts);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->config.username, "bob");
  EXPECT_EQ(plain->config.port, 2200);
  EXPECT_TRUE(plain->transport.identityFiles.empty());
  EXPECT_EQ(plain->transport.deadPeerTimeout, std::chrono::seconds(15));
  EXPECT_TRUE(plain->transport.proxyCommand.empty());
}

TEST(RemoteHostTest, IncludeAndIdentityFileThroughARealSshd) {
  VESK_SHARED_SSHD(server);
  TempDir dir;
  writeFile(dir / "more.conf", hostBlock("target", *server));
  writeFile(dir / "config", "Include " + (dir / "more.conf").string() + "\n");
  const auto remote = RemoteHost::connect("target", configOnly(dir / "config", dir));
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(whoAmI(**remote), server->user() + "\n");
}

TEST(RemoteHostTest, ProxyJumpAndProxyCommandThroughASecondSshd) {
  VESK_SHARED_SSHD(server);
  std::string whyNot;
  const auto jump = test::SSHServer::start(whyNot);
  ASSERT_TRUE(jump) << whyNot;
  TempDir dir;
  // The target's known host entry is for the address the jump forwards to.
  const auto viaJump = hostBlock("jump", *jump) + hostBlock("target", *server) +
                       "  ProxyJump jump\n" + hostBlock("commanded", *server) +
                       "  ProxyCommand ssh -F " + (dir / "config").string() + " -W %h:%p jump\n";
  writeFile(dir / "config", viaJump);
  for (const char* name : {"target", "commanded"}) {
    const auto remote = RemoteHost::connect(name, configOnly(dir / "config", dir));
    ASSERT_TRUE(remote) << name << ": " << remote.error();
    EXPECT_EQ(whoAmI(**remote), server->user() + "\n") << name;
  }

  // The jump's own host key is checked: a wrong one on record stops the jump.
  const auto stranger = test::readFile(server->hostKey().string() + ".pub");
  writeFile(dir / "wrong_known_hosts", "[127.0.0.1]:" + std::to_string(jump->port()) + " " +
                                           stranger.substr(0, stranger.rfind(' ')) + "\n");
  std::string wrong = viaJump;
  const auto at = wrong.find(jump->knownHosts().string());
  wrong.replace(at, jump->knownHosts().string().size(), (dir / "wrong_known_hosts").string());
  writeFile(dir / "config", wrong);
  const auto refused = RemoteHost::connect("target", configOnly(dir / "config", dir));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("cannot reach"));
}

TEST(RemoteHostTest, ARefusedLoginSaysWhatWasTried) {
  VESK_SHARED_SSHD(server);
  TempDir dir;
  const auto stranger = dir / "stranger";
  ASSERT_EQ(
      test::runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()})
          .status,
      0);
  std::string block = hostBlock("target", *server);
  block.replace(block.find(server->userKey().string()), server->userKey().string().size(),
                stranger.string());
  writeFile(dir / "config", block);
  auto hosts = configOnly(dir / "config", dir);
  hosts.transport.agentSocket = (dir / "no-agent.sock").string();

  const auto viaConfig = RemoteHost::connect("target", hosts);
  ASSERT_FALSE(viaConfig);
  EXPECT_THAT(viaConfig.error(), HasSubstr("refused our login"));
  EXPECT_THAT(viaConfig.error(), HasSubstr(stranger.string() + " (refused)"));
  EXPECT_EQ(std::count(viaConfig.error().begin(), viaConfig.error().end(), '\n'), 0);

  hosts.identity = stranger;
  const auto viaIdentity = RemoteHost::connect("target", hosts);
  ASSERT_FALSE(viaIdentity);
  EXPECT_THAT(viaIdentity.error(), HasSubstr(stranger.string() + " (-i, refused)"));

  hosts.identity = dir / "missing";
  const auto missing = RemoteHost::connect("target", hosts);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("no key to log in"));
  EXPECT_THAT(missing.error(), HasSubstr((dir / "missing").string() + " (-i, no such file)"));
}

}  // namespace
}  // namespace vesk::app
