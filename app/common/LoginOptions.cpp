// The login options, one registration for every command.

#include "common/LoginOptions.hpp"

#include "common/Paths.hpp"

namespace vesk::app {

// Supplies the starting values of the login options and binds them to command-line switches. The
// defaults have to be in place before registration, because the help text captures the two file
// paths as they stand then. Parsing later writes into the same object through references.
LoginOptions defaultLoginOptions() {
  return LoginOptions{.hostsFile = defaultHostsPath(),
                      .sshConfigFile = homeDir() / ".ssh" / "config",
                      .knownHostsPath = std::nullopt,
                      .identity = std::nullopt,
                      .user = std::nullopt,
                      .port = std::nullopt};
}

void addLoginOptions(CLI::App& command, LoginOptions& options, LoginOptionSet set,
                     const std::string& portNames) {
  command.add_option("--hosts", options.hostsFile, "The saved hosts file")->capture_default_str();
  command.add_option("--ssh-config", options.sshConfigFile, "The OpenSSH client config")
      ->capture_default_str();
  // A lookup command stops here, so the optional fields keep whatever the caller put in them.
  if (set == LoginOptionSet::lookup) return;
  // A callback fills the optional only when the switch is given, which keeps "not given" distinct
  // from an empty value.
  command.add_option_function<std::string>(
      "--known-hosts", [&options](const std::string& path) { options.knownHostsPath = path; },
      "Known-hosts file (default ~/.ssh/known_hosts)");
  command.add_option_function<std::string>(
      "-i,--identity",
      [&options](const std::string& path) { options.identity = std::filesystem::path(path); },
      "Private key to log in with (default: the SSH agent, then the ssh config's or ~/.ssh keys)");
  command.add_option_function<std::string>(
      "-l,--login", [&options](const std::string& user) { options.user = user; },
      "User to log in as (over HOST's and the ssh config's)");
  // The range check refuses 0 and 65536 while parsing.
  command
      .add_option_function<std::int64_t>(
          portNames, [&options](std::int64_t port) { options.port = port; },
          "Port to connect to (over HOST's and the ssh config's)")
      ->check(CLI::Range(1, 65535));
}

}  // namespace vesk::app
