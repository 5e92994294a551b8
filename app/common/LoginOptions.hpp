// The options of every command that logs in to a host (`connect`, `put`, `get`, `agents
// --host`, `timeline`), registered in one place so that they are spelt and explained alike.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::app {

// Where HOST is looked up, and how to log in.
struct LoginOptions {
  std::filesystem::path hostsFile;      // the saved hosts; a missing file holds none
  std::filesystem::path sshConfigFile;  // an OpenSSH client config; a missing file is empty
  // The known-hosts file; absent: ~/.ssh/known_hosts.
  std::optional<std::string> knownHostsPath;
  // A private key to log in with; absent: the SSH agent, then the default keys.
  std::optional<std::filesystem::path> identity;
  // -l USER and the port option: over everything else that names a user or a port.
  std::optional<std::string> user;
  std::optional<std::int64_t> port;
};

// The hosts file in the config directory and ~/.ssh/config; nothing else set.
LoginOptions defaultLoginOptions();

// Which of the options a command takes.
enum class LoginOptionSet {
  lookup,  // --hosts, --ssh-config: how HOST is read
  all,     // and -i, --known-hosts, -l, the port: how to log in
};

// Registers the options on `command`; parsing fills `options`, which must outlive `command`.
// The port option is spelt `portNames`: "-p,--port" as ssh, "-P,--port" as scp (whose -p
// keeps modes and times).
void addLoginOptions(CLI::App& command, LoginOptions& options,
                     LoginOptionSet set = LoginOptionSet::all,
                     const std::string& portNames = "-p,--port");

}  // namespace vesk::app
