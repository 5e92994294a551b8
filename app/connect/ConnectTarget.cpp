// HOST resolved for a session, and the command run on arrival.

#include "connect/ConnectTarget.hpp"

#include "common/VisibleText.hpp"
#include "connect/ConnectAwareness.hpp"
#include "hosts/RemoteHost.hpp"
#include <vesk/core/AgentActivityMonitor.hpp>
#include <vesk/core/ShellQuote.hpp>
#include <vesk/core/TmuxSession.hpp>

#include <algorithm>
#include <cctype>

namespace vesk::app {

std::string ConnectTarget::key() const {
  const bool v6 = host.find(':') != std::string::npos;
  return user + "@" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

// A sh command printing the marker whose body is the report prefix, then `format` (a printf
// format taking the arguments that follow it).
std::string report(std::string_view format, std::string_view arguments = {}) {
  std::string text = "printf '\\033";
  // The marker's prefix without its ESC, which printf writes from \033.
  text += AgentActivityMonitor::markerPrefix.substr(1);
  text += SessionAwareness::reportPrefix;
  text += format;
  text += "\\007'";
  if (!arguments.empty()) text += " " + std::string(arguments);
  return text;
}

}  // namespace

std::string startCommand(std::string_view tmuxName) {
  std::string linkName;
  for (const char c : tmuxName) {
    linkName += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ? c : '_';
  }
  // tmux stores a session name with ':' and '.' made '_', and finds it exactly under "=".
  std::string stored(tmuxName);
  std::replace(stored.begin(), stored.end(), ':', '_');
  std::replace(stored.begin(), stored.end(), '.', '_');
  const std::string link = "\"$HOME/.cache/vesk/tty-" + linkName + "\"";
  // The session's name, id, creation time and server pid tell it from any other, also from one
  // made after a tmux server restart, which counts ids from 0 again (within the same second,
  // only the pid differs); tmux prints the session's fields empty when it has no such session.
  const std::string script =
      "mkdir -p \"$HOME/.cache/vesk\" 2>/dev/null; ln -sfn \"$(tty)\" " + link +
      " 2>/dev/null; export PELORAND_TTY=" + link + "; if " +
      std::string(TmuxSession::availabilityProbe) + "; then tmux new-session -d -s " +
      shellQuote(tmuxName) + " 2>/dev/null; id=$(tmux display-message -p -t " +
      shellQuote("=" + stored + ":") +
      " '#{session_name}/#{session_id}@#{session_created}/#{pid}' 2>/dev/null); case \"$id\" in "
      "?*/\\$?*@[0-9]*) " +
      report("%s", "\"$(printf %s \"$id\" | cksum | cut -d ' ' -f 1)\"") + ";; *) " +
      report(StartReport::unknown) + ";; esac; exec " + TmuxSession::attachCommand(tmuxName) +
      "; fi; " + report(StartReport::noTmux) + "; exec \"${SHELL:-/bin/sh}\" -l";
  return "exec sh -c " + shellQuote(script);
}

std::optional<std::string> notTheSameShell(const std::optional<std::string>& tmuxName,
                                           const std::optional<std::string>& before,
                                           const std::optional<std::string>& now) {
  if (!tmuxName) return "without tmux (--no-tmux) a reconnect starts a new shell";
  const std::string session = quotedText(*tmuxName, 100);
  if (!now) return "the host did not say in time which shell the connection came back to";
  if (*now == StartReport::noTmux) {
    return "the host has no tmux, so the connection came back to a new shell";
  }
  const auto identity = [](const std::string& report) {
    return !report.empty() && report.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!identity(*now)) {
    return "tmux would not say whether the session " + session + " is the one before";
  }
  if (!before || *before != *now) {
    return "the tmux session " + session + " did not survive the drop; this one is new";
  }
  return std::nullopt;
}

std::expected<ConnectTarget, std::string> resolveTarget(std::string_view given,
                                                        const LoginOptions& login) {
  auto config = resolveHost(given, HostOptions{login, {}});
  if (!config) return std::unexpected(config.error());
  return ConnectTarget{config->host, config->port, config->username};
}

}  // namespace vesk::app
