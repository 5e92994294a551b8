// The argv of one command run by the installed OpenSSH client: a pure function of the host,
// the command and the shared connection, so that what reaches ssh can be read in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app {

struct RemoteTarget {
  std::string address;              // a host name, an address or an ssh_config alias
  std::optional<std::string> user;  // none (or empty): ssh's own choice
  std::optional<std::int64_t> port;
  bool operator==(const RemoteTarget&) const = default;
};

// How every run reaches ssh.
struct SshSettings {
  std::string program = "ssh";
  std::optional<std::filesystem::path> configFile;  // ssh -F
  std::filesystem::path controlSocket;              // the host's shared connection
  std::chrono::seconds connectTimeout{10};
};

// Why `target` and `command` cannot be given to ssh as they are, or nothing: an empty address
// or command, a NUL byte (argv would cut the text there, and something other than what was
// approved would run), or a port outside 1..65535.
std::optional<std::string> sshArgvProblem(const RemoteTarget& target, std::string_view command);

// The argv, by which ssh runs `command` on `target` over the shared connection at
// settings.controlSocket (opening it when none answers there):
//   PROGRAM -T -o BatchMode=yes -o ConnectTimeout=N -o ServerAliveInterval=15
//       -o ControlMaster=auto -o ControlPath=SOCKET -o ControlPersist=120
//       [-F FILE] [-p PORT] [-l USER] -- ADDRESS COMMAND
// An empty user is ssh's own choice. Fails with sshArgvProblem's reason.
std::expected<std::vector<std::string>, std::string> sshArgv(const SshSettings& settings,
                                                             const RemoteTarget& target,
                                                             std::string_view command);

}  // namespace vesk::app
