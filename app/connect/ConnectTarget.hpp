// Where a `vesk connect` session goes (HOST read as the other commands read it; the key that
// names the host's timeline), and the line it types there on each arrival.
#pragma once

#include "common/LoginOptions.hpp"

#include <cstdint>
#include <expected>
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

}  // namespace vesk::app
