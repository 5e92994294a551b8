/*
 * Fixes the exact argument vector that sshArgv builds for running ssh, and the exact message it
 * gives when it refuses. Both tests walk a table of rows. The first compares the whole vector, so
 * the order of the options counts as much as their values. The second expects an error and asks
 * sshArgvProblem, which gets no settings, for the same text.
 */
#include "serve/SshArgv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::app {
namespace {

using Argv = std::vector<std::string>;

TEST(SshArgv, WhatSshIsGiven) {
  // Only the socket is set, so the program "ssh" and the timeout of 10 in the expected rows are
  // what comes out when the caller gives neither.
  const SshSettings plain{.controlSocket = "/run/vesk/ssh/ab-1"};
  const SshSettings full{.program = "/opt/ssh",
                         .configFile = "/home/a/ssh config",
                         .controlSocket = "/tmp/vesk-0/cd-2",
                         .connectTimeout = std::chrono::seconds(3)};
  const Argv common = {"-T",
                       "-o",
                       "BatchMode=yes",
                       "-o",
                       "ConnectTimeout=10",
                       "-o",
                       "ServerAliveInterval=15",
                       "-o",
                       "ControlMaster=auto",
                       "-o",
                       "ControlPath=/run/vesk/ssh/ab-1",
                       "-o",
                       "ControlPersist=120"};
  // Takes head by value, so each row gets a vector of its own. The first row comes to 1 program,
  // 13 common arguments and 3 after them, 17 in all. A port and user, where a row has them, land
  // between the common options and "--".
  const auto with = [&](Argv head, Argv tail) {
    head.insert(head.end(), common.begin(), common.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Row {
    const char* name;
    SshSettings settings;
    RemoteTarget target;
    std::string command;
    Argv argv;
  };
  const Row rows[] = {
      {"address only", plain, {"web-1"}, "uptime", with({"ssh"}, {"--", "web-1", "uptime"})},
      {"empty user is ssh's choice",
       plain,
       {"web-1", ""},
       "ls",
       with({"ssh"}, {"--", "web-1", "ls"})},
      {"user and port",
       plain,
       {"10.0.0.5", "deploy", 2222},
       "ls -la",
       with({"ssh"}, {"-p", "2222", "-l", "deploy", "--", "10.0.0.5", "ls -la"})},
      // An address that looks like an option stays an operand after "--"; the command is one
      // argument whatever it holds.
      {"option-like address",
       plain,
       {"-oProxyCommand=x"},
       "a; b 'c' $(d)\n",
       with({"ssh"}, {"--", "-oProxyCommand=x", "a; b 'c' $(d)\n"})},
      {"program, config and timeout",
       full,
       {"h"},
       "true",
       Argv{"/opt/ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "-o",
            "ServerAliveInterval=15", "-o", "ControlMaster=auto", "-o",
            "ControlPath=/tmp/vesk-0/cd-2", "-o", "ControlPersist=120", "-F", "/home/a/ssh config",
            "--", "h", "true"}},
  };
  for (const auto& row : rows) {
    const auto argv = sshArgv(row.settings, row.target, row.command);
    ASSERT_TRUE(argv) << row.name << ": " << argv.error();
    EXPECT_EQ(*argv, row.argv) << row.name;
  }
}

TEST(SshArgv, RefusesWhatArgvWouldCut) {
  const SshSettings settings{.controlSocket = "/tmp/s"};
  struct Row {
    RemoteTarget target;
    std::string command;
    std::string why;
  };
  // The NUL rows pass a length because a string built from the bare literal would end at the NUL,
  // leaving "ls" of the 7 characters. Ports 0 and 65536 sit just outside the two ends of the
  // range.
  const Row rows[] = {
      {{"h"}, "", "the command is empty or holds a NUL byte"},
      {{"h"}, std::string("ls\0 -la", 7), "the command is empty or holds a NUL byte"},
      {{""}, "true", "the host address is empty or holds a NUL byte"},
      {{std::string("h\0x", 3)}, "true", "the host address is empty or holds a NUL byte"},
      {{"h", std::string("root\0x", 6)}, "true", "the user name holds a NUL byte"},
      {{"h", std::nullopt, 0}, "true", "port 0 is not 1 to 65535"},
      {{"h", std::nullopt, 65536}, "true", "port 65536 is not 1 to 65535"},
  };
  for (const auto& row : rows) {
    const auto argv = sshArgv(settings, row.target, row.command);
    ASSERT_FALSE(argv) << row.why;
    EXPECT_EQ(argv.error(), row.why);
    EXPECT_EQ(sshArgvProblem(row.target, row.command), row.why);
  }
}

}  // namespace
}  // namespace vesk::app
