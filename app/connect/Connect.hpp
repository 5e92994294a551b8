// `vesk connect HOST [-- COMMAND]`: an interactive SSH session on the libssh transport that
// survives network drops without losing a keystroke (SessionManager), re-attaches to a tmux
// session where the host has tmux, and tells the person when the coding agent inside has
// finished or needs them; or one command, as `ssh HOST COMMAND` runs it. This room holds the
// command: its options and its start.
#pragma once

#include "connect/ConnectSession.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace vesk::app {

// Resolves the host (with the user's OpenSSH configuration), checks the terminal and runs
// the session (runConnectSession), or, for a command with standard input that is not a
// terminal, the command alone (runRemoteCommand). The status they give; a failure before
// either starts is a one-line "vesk: ..." reason on `err` and 1 (255 with a command).
int connectCommand(const ConnectOptions& options, std::ostream& err);

// Registers `connect` on `app`; it runs from its final callback and leaves its exit status
// in `status`, which must outlive `app`.
void addConnectCommand(CLI::App& app, int& status);

}  // namespace vesk::app
