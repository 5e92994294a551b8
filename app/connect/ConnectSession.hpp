// One `vesk connect` session: the terminal borrowed, the remote shell kept through drops by
// the session manager, the person's keys and escapes sent on, the remote output shown
// through the agent awareness, the window's size followed, and the way out chosen.
#pragma once

#include "common/LoginOptions.hpp"
#include "connect/ConnectTarget.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vesk::app {

struct ConnectOptions {
  std::string host;
  LoginOptions login;
  // The tmux session to run in where the host has tmux; absent: no tmux.
  std::optional<std::string> tmuxName;
  std::int64_t maxAttempts = 720;  // reconnect attempts after a drop, ~2 h at the longest delay
  int inFd = 0;                    // the terminal
  int outFd = 1;
};

// Runs the session to `target` until `Enter ~ .`, the remote shell's end, a signal
// (SIGTERM, SIGHUP, SIGINT) or a drop it cannot recover from. 0 when the person or the
// remote side ended it; 1 with a one-line "vesk: ..." reason on `err` otherwise. The
// terminal is given back as it was on every way out.
int runConnectSession(const ConnectOptions& options, ConnectTarget target, std::ostream& err);

}  // namespace vesk::app
