// HOST resolved for a session, and the attach line typed on arrival.

#include "connect/ConnectTarget.hpp"

#include "hosts/RemoteHost.hpp"
#include <vesk/core/TmuxSession.hpp>

#include <cctype>

namespace vesk::app {

std::string ConnectTarget::key() const {
  const bool v6 = host.find(':') != std::string::npos;
  return user + "@" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string attachLine(std::string_view tmuxName) {
  std::string linkName;
  for (const char c : tmuxName) {
    linkName += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ? c : '_';
  }
  const std::string link = "\"$HOME/.cache/vesk/tty-" + linkName + "\"";
  return " mkdir -p \"$HOME/.cache/vesk\" 2>/dev/null; ln -sfn \"$(tty)\" " + link +
         " 2>/dev/null; export PELORAND_TTY=" + link + "; " +
         std::string(TmuxSession::availabilityProbe) + " && exec " +
         TmuxSession::attachCommand(tmuxName);
}

std::expected<ConnectTarget, std::string> resolveTarget(std::string_view given,
                                                        const LoginOptions& login) {
  auto config = resolveHost(given, HostOptions{login, {}});
  if (!config) return std::unexpected(config.error());
  return ConnectTarget{config->host, config->port, config->username};
}

}  // namespace vesk::app
