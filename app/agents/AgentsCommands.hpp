// `vesk agents install claude|codex|kimi [--host HOST]` and `vesk agents status [--host
// HOST]`: the notification hooks in the coding agents' own configuration files, on this
// machine or on a host over SFTP (where the agent runs inside the session). Each command is
// a function over parsed options writing to the given streams and returning the exit status
// (0 done, 1 failed with one line "vesk: ..." on `err`).
#pragma once

#include "hosts/RemoteHost.hpp"
#include <vesk/core/AgentSignature.hpp>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::app {

// What installing the hooks would do to a configuration file, from its content alone.
struct HookPlan {
  struct Write {  // the complete new content
    std::string text;
    bool operator==(const Write&) const = default;
  };
  struct AlreadyPresent {
    bool operator==(const AlreadyPresent&) const = default;
  };
  // The file's own settings are in the way; the reason says which.
  struct Conflict {
    std::string reason;
    bool operator==(const Conflict&) const = default;
  };
  // Not JSON or TOML; the reason says where.
  struct Unreadable {
    std::string reason;
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<Write, AlreadyPresent, Conflict, Unreadable> value;
  bool operator==(const HookPlan&) const = default;
};

// The plan for `kind`'s file holding `content` (nothing: the file does not exist yet), with
// the library's merges. Claude Code settings whose "hooks" is not an object, or whose Stop,
// Notification or UserPromptSubmit is not a list of objects, conflict rather than lose or
// skip the user's value. TOML that does not parse is unreadable. `kind` must have a hook.
HookPlan planHookInstall(AgentDetector::Kind kind, const std::optional<std::string>& content);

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
};

// Writes the hooks into `kind`'s configuration file: a backup of the old content beside it
// (FILE.vesk-backup, same mode), then the new content replacing it atomically with the
// file's mode (a symbolic link is followed locally; a new file is 0600). Says so and exits 0
// when they are already there; a conflict or an unreadable file leaves the file alone and
// exits 1, the hook section for adding by hand on `out`. On a host the file must not be a
// symbolic link (an SFTP rename would replace it), and its directory must exist.
int agentsInstallCommand(AgentDetector::Kind kind, const AgentsOptions& options, std::ostream& out,
                         std::ostream& err);

// One line per agent with hooks: its name, whether they are installed, outdated, missing or
// in conflict, and its file.
int agentsStatusCommand(const AgentsOptions& options, std::ostream& out, std::ostream& err);

// Registers `agents install` and `agents status`; the one that runs sets `status`.
void addAgentsCommands(CLI::App& app, int& status);

}  // namespace vesk::app
