// `vesk agents register|unregister claude|codex|gemini|kimi`, `vesk agents install
// claude|codex|kimi` and `vesk agents status`, each with [--host HOST]: vesk-mcp's MCP
// registration and the notification hooks in the coding agents' own configuration files, on
// this machine or on a host over SFTP (where the agent runs inside the session). Each command is
// a function over parsed options writing to the given streams and returning the exit status
// (0 done, 1 failed with one line "vesk: ..." on `err`).
#pragma once

#include "agents/AgentRegistration.hpp"
#include "hosts/RemoteHost.hpp"
#include <vesk/core/AgentSignature.hpp>

#include <CLI/CLI.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::app {

// The plan for `kind`'s file holding `content` (nothing: the file does not exist yet), with
// the library's merges. Claude Code settings whose "hooks" is not an object, or whose Stop,
// Notification or UserPromptSubmit is not a list of objects, conflict rather than lose or
// skip the user's value. TOML that does not parse is unreadable. `kind` must have a hook.
ConfigPlan planHookInstall(AgentDetector::Kind kind, const std::optional<std::string>& content);

// "claude", "codex", "kimi": the words the command takes.
std::optional<AgentDetector::Kind> parseHookAgent(std::string_view word);

struct AgentsOptions {
  // The home directory the configuration files are under, on this machine.
  std::filesystem::path home;
  // Install or look on this host (over SFTP) instead.
  std::optional<std::string> host;
  // The home directory on the host; absent: the directory SFTP starts in (the login one).
  std::optional<std::string> remoteHome;
  HostOptions hostOptions;
  // How the agents are to start vesk-mcp (register).
  McpServer server;
};

// The vesk-mcp installed with the running vesk: the one beside its executable, else the first
// on PATH. Fails with a one-line reason.
std::expected<std::string, std::string> installedVeskMcp();

// Registers vesk-mcp in `kind`'s user-level configuration (Claude Code: ~/.claude.json and,
// unless the agent is to ask, the allow rule in ~/.claude/settings.json), with the care of
// install: a backup beside, an atomic replace keeping the mode, nothing written when any file
// conflicts or cannot be read. Says what the agent will and will not ask. On a host,
// options.server.command must exist there.
int agentsRegisterCommand(AgentDetector::Kind kind, const AgentsOptions& options, std::ostream& out,
                          std::ostream& err);

// Takes away exactly what register wrote.
int agentsUnregisterCommand(AgentDetector::Kind kind, const AgentsOptions& options,
                            std::ostream& out, std::ostream& err);

// Writes the hooks into `kind`'s configuration file: a backup of the old content beside it
// (FILE.vesk-backup, same mode), then the new content replacing it atomically with the
// file's mode (a symbolic link is followed locally; a new file is 0600). Says so and exits 0
// when they are already there; a conflict or an unreadable file leaves the file alone and
// exits 1, the hook section for adding by hand on `out`. On a host the file must not be a
// symbolic link (an SFTP rename would replace it), and its directory must exist.
int agentsInstallCommand(AgentDetector::Kind kind, const AgentsOptions& options, std::ostream& out,
                         std::ostream& err);

// One line per agent: whether vesk-mcp is registered, and whether the hooks are installed,
// outdated, missing or in conflict (for Codex, whether they are trusted); below it, what is in
// the way and what the agent still asks of the person.
int agentsStatusCommand(const AgentsOptions& options, std::ostream& out, std::ostream& err);

// Registers `agents register`, `unregister`, `install` and `status`; the one that runs sets
// `status`.
void addAgentsCommands(CLI::App& app, int& status);

}  // namespace vesk::app
