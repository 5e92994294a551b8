// `vesk connect HOST`: an interactive SSH session on the libssh transport that survives
// network drops without losing a keystroke (SessionManager), re-attaches to a tmux session
// where the host has tmux, and tells the person when the coding agent inside has finished or
// needs them. This room holds the command: its options and its start.
#pragma once

#include "connect/ConnectSession.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace vesk::app {

// Resolves the host, checks the terminal and runs the session (runConnectSession). 0 when
// the person or the remote side ended it; 1 with a one-line "vesk: ..." reason on `err`.
int connectCommand(const ConnectOptions& options, std::ostream& err);

// Registers `connect` on `app`; it runs from its final callback and leaves its exit status
// (0 or 1) in `status`, which must outlive `app`.
void addConnectCommand(CLI::App& app, int& status);

}  // namespace vesk::app
