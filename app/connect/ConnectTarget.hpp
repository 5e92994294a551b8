// Where a `vesk connect` session goes (HOST read as the other commands read it; the key that
// names the host's timeline), and the command its shell channel runs there on each arrival.
#pragma once

#include "common/LoginOptions.hpp"

#include <cstdint>
#include <expected>
#include <optional>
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

// What the start command reports before tmux or the shell takes the terminal, as a vesk
// marker (SessionAwareness::reportPrefix and one of these), so the session can tell whether
// a reconnect came back to the same shell.
namespace StartReport {
// Otherwise: the tmux session's identity, decimal digits (a checksum of its id and creation
// time), the same only for the same session.
inline constexpr std::string_view unknown = "unknown";  // tmux would not say which session
inline constexpr std::string_view noTmux = "shell";     // no tmux there: a new login shell
}  // namespace StartReport

// Why the shell a reconnect reached is not the one the keys typed during the drop were meant
// for, from what the start command reported of each (`now` absent: nothing in time), when
// the session runs in the tmux session `tmuxName` (absent: --no-tmux); nothing when it is
// the same: the same tmux session, by an identity both times.
std::optional<std::string> notTheSameShell(const std::optional<std::string>& tmuxName,
                                           const std::optional<std::string>& before,
                                           const std::optional<std::string>& now);

// The command the session's channel runs (on a pseudo-terminal, in place of a login shell)
// at each (re)connect, so nothing of it is typed, echoed or kept in a history. Where the
// host has tmux it makes sure the session `tmuxName` exists, reports its identity, and
// becomes the tmux client attached to it, so the session's end is the tmux session's end;
// without tmux it reports so and becomes the user's login shell. The agent hooks write to
// $PELORAND_TTY: it names a link that each attach points at the current terminal, so the
// shells inside tmux keep a value that stays right across drops. Run by sh whatever the
// login shell is.
std::string startCommand(std::string_view tmuxName);

}  // namespace vesk::app
