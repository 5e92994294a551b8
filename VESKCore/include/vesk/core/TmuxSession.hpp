#pragma once

// The remote tmux commands that let a terminal session survive disconnects.

#include <string>
#include <string_view>

namespace vesk::TmuxSession {

// The session name used when the user gives none.
inline constexpr std::string_view defaultName = "vesk";

// A remote shell command that succeeds exactly when tmux is installed.
inline constexpr std::string_view availabilityProbe = "command -v tmux >/dev/null 2>&1";

// "tmux new-session -A -s " and the name as one single-quoted shell word, untrimmed. -A
// attaches to the session of that name when it exists and creates it otherwise, so the
// same line serves the first connection and every reconnect (a session's re-attach
// command). Any name, quotes, "$(...)", backticks and ";" included, reaches tmux unchanged.
std::string attachCommand(std::string_view name);

}  // namespace vesk::TmuxSession
