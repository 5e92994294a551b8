/*
 * Checks both ways to OpenSSH settings: parseOpenSSHSettings turns text of keyword and value lines
 * into settings, and readOpenSSHConfig gets them from an ssh program for one address and
 * configuration file. The first test works on fixed text alone. The second needs a working ssh on
 * the machine, because Include, Match and Host have to be worked out before the values arrive.
 */
#include "hosts/OpenSSHConfig.hpp"
#include "support/Support.hpp"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

TEST(OpenSSHConfig, ReadsTheSettingsVeskActsOn) {
  // Repeated identityfile lines add up in order, while userknownhostsfile carries several paths on
  // one line. The unknown key at the end must not spoil the rest.
  const auto settings = parseOpenSSHSettings(
      "user deploy\nhostname 10.0.0.5\nport 2222\nidentitiesonly yes\n"
      "identityfile ~/.ssh/work\nidentityfile %d/.ssh/id_ed25519\ncertificatefile ~/c.pub\n"
      "proxyjump bastion,gw\nproxycommand none\n"
      "userknownhostsfile /a/known_hosts /b/known_hosts2\nconnecttimeout none\n"
      "serveraliveinterval 0\nserveralivecountmax 3\nunknownkey x\n");
  EXPECT_EQ(settings.user, "deploy");
  EXPECT_EQ(settings.hostName, "10.0.0.5");
  EXPECT_EQ(settings.port, 2222);
  EXPECT_TRUE(settings.identitiesOnly);
  // The ~ and %d come through unexpanded, so the user of these settings has to expand them.
  EXPECT_EQ(settings.identityFiles,
            (std::vector<std::string>{"~/.ssh/work", "%d/.ssh/id_ed25519"}));
  EXPECT_EQ(settings.certificateFiles, std::vector<std::string>{"~/c.pub"});
  EXPECT_EQ(settings.proxyJump, "bastion,gw");
  EXPECT_EQ(settings.proxyCommand, std::nullopt);
  EXPECT_EQ(settings.userKnownHostsFiles,
            (std::vector<std::string>{"/a/known_hosts", "/b/known_hosts2"}));
  EXPECT_EQ(settings.connectTimeout, std::nullopt);
  // An interval of 0 means off and reads the same as unset, like the "none" values above; the
  // count beside it is still kept.
  EXPECT_EQ(settings.serverAliveInterval, std::nullopt);
  EXPECT_EQ(settings.serverAliveCountMax, 3);

  // What ssh would never print, or a program could read as an option, is left out.
  for (const char* user : {"user -oProxyCommand=x", "user a b", "user ", "user x\x1b"}) {
    EXPECT_EQ(parseOpenSSHSettings(user).user, std::nullopt) << user;
  }
  // Ports run from 1 to 65535, and the whole word must be a number: 22x must not pass as 22.
  EXPECT_EQ(parseOpenSSHSettings("port 0\n").port, std::nullopt);
  EXPECT_EQ(parseOpenSSHSettings("port 65536\n").port, std::nullopt);
  EXPECT_EQ(parseOpenSSHSettings("port 22x\n").port, std::nullopt);
}

TEST(OpenSSHConfig, AsksTheRealSSHWithIncludeAndMatch) {
  test::TempDir dir;
  test::writeFile(dir / "extra", "Host jumped\n  ProxyJump gw@bastion:2200\n  User erin\n");
  // ssh keeps the first value it finds for a keyword. If the Match block applied to this user,
  // Port 1 would win over the 2201 below it.
  test::writeFile(dir / "config", "Include " + (dir / "extra").string() +
                                      "\nMatch user nobody-such\n  Port 1\n"
                                      "Host *\n  IdentityFile ~/.ssh/work\n  Port 2201\n");
  const auto settings = readOpenSSHConfig({.address = "jumped", .configFile = dir / "config"});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->user, "erin");
  EXPECT_EQ(settings->port, 2201);
  EXPECT_EQ(settings->proxyJump, "gw@bastion:2200");
  ASSERT_FALSE(settings->identityFiles.empty());
  EXPECT_EQ(settings->identityFiles.front(), "~/.ssh/work");
  // The command line's user and port win, as for ssh.
  const auto given = readOpenSSHConfig(
      {.address = "jumped", .user = "frank", .port = 2300, .configFile = dir / "config"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->user, "frank");
  EXPECT_EQ(given->port, 2300);
  // A program that cannot be started gives no result at all, not empty settings.
  EXPECT_FALSE(readOpenSSHConfig({.address = "x", .sshProgram = "/nonexistent/ssh"}));
}

}  // namespace
}  // namespace vesk::app
