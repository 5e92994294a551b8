// `vesk connect HOST`: an interactive SSH session on the libssh transport that survives
// network drops without losing a keystroke (SessionManager), re-attaches to a tmux session
// where the host has tmux, and tells the person when the coding agent inside has finished or
// needs them. `vesk timeline HOST` prints the agent tasks recorded for a host.
#pragma once

#include "common/LoginOptions.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk::app {

// Where a session goes.
struct ConnectTarget {
  std::string host;  // host name or address to connect to
  std::int64_t port = 22;
  std::string user;
  // "user@host:port": names the host's timeline.
  std::string key() const;
  bool operator==(const ConnectTarget&) const = default;
};

// HOST read as resolveHost reads it (RemoteHost.hpp), for the session and its timeline.
std::expected<ConnectTarget, std::string> resolveTarget(std::string_view given,
                                                        const LoginOptions& login);

// The line typed into the remote shell at each (re)connect. With tmux there the shell
// becomes the tmux client, so the session's end is the tmux session's end; without it the
// shell stays. The agent hooks write to $PELORAND_TTY: it names a link that each attach
// points at the current terminal, so the shells inside tmux keep a value that stays right
// across drops. The leading blank keeps the line out of the shell's history; it is plain
// enough for sh, bash, zsh and fish.
std::string attachLine(std::string_view tmuxName);

struct ConnectOptions {
  std::string host;
  LoginOptions login;
  // The tmux session to run in where the host has tmux; absent: no tmux.
  std::optional<std::string> tmuxName;
  std::int64_t maxAttempts = 720;  // reconnect attempts after a drop, ~2 h at the longest delay
  int inFd = 0;                    // the terminal
  int outFd = 1;
};

// Runs the session until `Enter ~ .`, the remote shell's end, a signal (SIGTERM, SIGHUP,
// SIGINT) or a drop it cannot recover from. 0 when the person or the remote side ended it;
// 1 with a one-line "vesk: ..." reason on `err` otherwise. The terminal is given back as it
// was on every way out.
int connectCommand(const ConnectOptions& options, std::ostream& err);

// Registers `connect` and `timeline` on `app`; the chosen one runs from its final callback
// and leaves its exit status (0 or 1) in `status`, which must outlive `app`.
void addConnectCommands(CLI::App& app, int& status);

}  // namespace vesk::app
