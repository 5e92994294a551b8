// The login options, one registration for every command.

#include "common/LoginOptions.hpp"

#include "common/Paths.hpp"

namespace vesk::app {

LoginOptions defaultLoginOptions() {
  return LoginOptions{.hostsFile = defaultHostsPath(),
                      .sshConfigFile = homeDir() / ".ssh" / "config",
                      .knownHostsPath = std::nullopt,
                      .identity = std::nullopt};
}

void addLoginOptions(CLI::App& command, LoginOptions& options, LoginOptionSet set) {
  command.add_option("--hosts", options.hostsFile, "The saved hosts file")->capture_default_str();
  command.add_option("--ssh-config", options.sshConfigFile, "The OpenSSH client config")
      ->capture_default_str();
  if (set == LoginOptionSet::lookup) return;
  command.add_option_function<std::string>(
      "--known-hosts", [&options](const std::string& path) { options.knownHostsPath = path; },
      "Known-hosts file (default ~/.ssh/known_hosts)");
  command.add_option_function<std::string>(
      "-i,--identity",
      [&options](const std::string& path) { options.identity = std::filesystem::path(path); },
      "Private key to log in with (default: the SSH agent, then ~/.ssh keys)");
}

}  // namespace vesk::app
