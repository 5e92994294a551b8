// What ssh is given for one command.

#include "serve/SshArgv.hpp"

namespace vesk::app {

// Looks at the address, the user, the port and the command in that order and gives the first
// reason it finds; nullopt lets sshArgv() go on. A missing or empty user passes, and so does a
// missing port. Port 0 or 65536 is refused, while 1 and 65535 are allowed.
std::optional<std::string> sshArgvProblem(const RemoteTarget& target, std::string_view command) {
  const auto hasNul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  if (target.address.empty() || hasNul(target.address)) {
    return "the host address is empty or holds a NUL byte";
  }
  if (target.user && hasNul(*target.user)) return "the user name holds a NUL byte";
  if (target.port && (*target.port < 1 || *target.port > 65535)) {
    return "port " + std::to_string(*target.port) + " is not 1 to 65535";
  }
  if (command.empty() || hasNul(command)) return "the command is empty or holds a NUL byte";
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> sshArgv(const SshSettings& settings,
                                                             const RemoteTarget& target,
                                                             std::string_view command) {
  if (auto problem = sshArgvProblem(target, command)) return std::unexpected(std::move(*problem));
  // An empty user counts as none, so no -l with an empty argument reaches ssh.
  const bool user = target.user && !target.user->empty();

  // Each entry becomes the single argument after its own "-o", so a space in the socket path does
  // not split the argv.
  const std::string options[] = {
      "BatchMode=yes",
      "ConnectTimeout=" + std::to_string(settings.connectTimeout.count()),
      "ServerAliveInterval=15",
      "ControlMaster=auto",
      "ControlPath=" + settings.controlSocket.string(),
      "ControlPersist=120",
  };
  std::vector<std::string> argv = {settings.program, "-T"};
  for (const auto& option : options) argv.insert(argv.end(), {"-o", option});
  if (settings.configFile) argv.insert(argv.end(), {"-F", settings.configFile->string()});
  if (target.port) argv.insert(argv.end(), {"-p", std::to_string(*target.port)});
  if (user) argv.insert(argv.end(), {"-l", *target.user});
  // After "--" an address that begins with "-" is still only an address.
  argv.insert(argv.end(), {"--", target.address, std::string(command)});
  // For web1, port 2222, no user and the command "uptime", the argv ends in: -p 2222 -- web1
  // uptime. The command stays one element however many words it has.
  return argv;
}

}  // namespace vesk::app
