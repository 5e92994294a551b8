// What the OpenSSH client would use for a host, asked of OpenSSH itself (`ssh -G`), so that
// Include, Match, canonicalisation and every other rule of the user's configuration count
// exactly as they do for ssh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

// The settings of `ssh -G` that vesk acts on. Values are as ssh prints them: tokens (%d, %h)
// and "~" in file names are not expanded yet; "none" is absent.
struct OpenSSHSettings {
  std::optional<std::string> hostName;
  std::optional<std::string> user;
  std::optional<std::int64_t> port;
  std::vector<std::string> identityFiles;  // in the order ssh tries them
  std::vector<std::string> certificateFiles;
  bool identitiesOnly = false;
  std::optional<std::string> proxyJump;
  std::optional<std::string> proxyCommand;
  std::vector<std::string> userKnownHostsFiles;
  std::optional<std::int64_t> connectTimeout;       // seconds
  std::optional<std::int64_t> serverAliveInterval;  // seconds; absent when 0
  std::optional<std::int64_t> serverAliveCountMax;
  bool operator==(const OpenSSHSettings&) const = default;
};

// Reads the lines of `ssh -G` output. Pure; unknown keys and malformed values are skipped, a
// user that could be read as an option or holds blanks or controls is dropped.
OpenSSHSettings parseOpenSSHSettings(std::string_view output);

struct OpenSSHQuery {
  std::string address;  // a host name, an address or an ssh_config alias
  std::optional<std::string> user;
  std::optional<std::int64_t> port;
  std::optional<std::filesystem::path> configFile;  // absent: ssh's own choice (~/.ssh/config)
  std::string sshProgram = "ssh";
  std::chrono::milliseconds timeLimit{5000};
};

// Runs `sshProgram -G [-F FILE] [-p PORT] [-l USER] -- ADDRESS` by argv (standard input and
// error on /dev/null, at most `timeLimit` and 256 KiB of output, then its process group is
// killed; ssh -G connects nowhere but runs the configuration's Match exec commands). Nothing
// when ssh fails, hangs or is missing.
std::optional<OpenSSHSettings> readOpenSSHConfig(const OpenSSHQuery& query);

}  // namespace vesk::app
