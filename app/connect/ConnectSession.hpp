// One `vesk connect` session: the terminal borrowed, the remote shell (or command) kept
// through drops by the session manager, the person's keys and escapes sent on, the remote
// output shown through the agent awareness, the window's size followed, the drops shown and
// bounded, and the way out chosen.
#pragma once

#include "common/LoginOptions.hpp"
#include "hosts/RemoteHost.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vesk::app {

struct ConnectOptions {
  // Far below the two hours that 720 attempts used to take: someone away that long has
  // moved on, and a session that waits for nobody holds the remote side open.
  static constexpr std::chrono::minutes defaultGiveUpAfter{15};

  std::string host;
  LoginOptions login;
  // The tmux session to run in where the host has tmux; absent: no tmux.
  std::optional<std::string> tmuxName;
  // Run this command line instead of a shell (`vesk connect HOST -- COMMAND`): no tmux, no
  // reconnect, and its exit status becomes vesk's.
  std::optional<std::string> command;
  // Reconnect attempts after a drop; absent: as many as giveUpAfter allows.
  std::optional<std::int64_t> maxAttempts;
  // Stop reconnecting once the host has been out of reach this long.
  std::chrono::seconds giveUpAfter = defaultGiveUpAfter;
  int inFd = 0;  // the terminal
  int outFd = 1;
};

// vesk's own failure with a command, apart from every status the command itself can end
// with (as ssh's).
inline constexpr int commandFailed = 255;

// Runs the session to `route` until `Enter ~ .`, the remote shell's (or command's) end, a
// signal (SIGTERM, SIGHUP, SIGINT) or a drop it cannot recover from. The status: the remote
// exit status when the remote side ended it (255 when it reported none), 0 for `~.`;
// otherwise a one-line "vesk: ..." reason on `err` and 1 (255 with a command). The terminal is
// given back as it was on every way out.
int runConnectSession(const ConnectOptions& options, const HostRoute& route, std::ostream& err);

}  // namespace vesk::app
