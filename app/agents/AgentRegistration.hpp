#pragma once

// The registration of vesk-mcp as an MCP server in the coding agents' own user-level
// configuration, as pure functions of a file's content: what registering or unregistering
// would make of it. Only what vesk writes is ever changed or taken away; the rest of a file
// stays byte for byte, and every result is read back by a real parser before it is offered.

#include <vesk/core/AgentSignature.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::app {

// What a change would do to a configuration file, from its content alone.
struct ConfigPlan {
  struct Write {  // the complete new content
    std::string text;
    bool operator==(const Write&) const = default;
  };
  struct AlreadyPresent {  // nothing to change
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
  bool operator==(const ConfigPlan&) const = default;
};

// How the agent is to start vesk-mcp.
struct McpServer {
  std::string command;                // vesk-mcp's absolute path
  std::optional<std::string> socket;  // passed on as VESK_MCP_SOCKET
  // Keep the agent's own question before each tool call; otherwise vesk serve's policy and
  // questions are the only ones.
  bool agentAsks = false;
  bool operator==(const McpServer&) const = default;
};

// The files a registration touches, below the home directory.
enum class RegistrationFile {
  claudeServers,      // ~/.claude.json: "mcpServers" (Claude Code's user scope)
  claudePermissions,  // ~/.claude/settings.json: permissions.allow
  codexConfig,        // ~/.codex/config.toml: [mcp_servers.vesk]
  geminiSettings,     // ~/.gemini/settings.json: "mcpServers" (comments allowed)
  kimiServers,        // ~/.kimi-code/mcp.json: "mcpServers"
};

// ".claude.json", ".claude/settings.json", ...
std::string_view relativePath(RegistrationFile file);

// The files of an agent, the one holding the server first. Nothing for Aider.
std::span<const RegistrationFile> registrationFiles(AgentDetector::Kind kind);

// "claude", "codex", "gemini", "kimi": the words the commands take.
std::optional<AgentDetector::Kind> parseRegisterAgent(std::string_view word);

// The server's name in every agent, and so the prefix of its tools' names.
inline constexpr std::string_view serverName = "vesk";
// The Claude Code permission rule that lets the tools run without Claude Code's question.
inline constexpr std::string_view claudeAllowRule = "mcp__vesk__*";
// Opens the table vesk writes into Codex's TOML.
inline constexpr std::string_view codexRegistrationMarker =
    "# vesk-mcp, the gateway to vesk serve (vesk agents register codex)";

// `file` (nothing: it does not exist yet) with `server` registered. An entry named vesk that
// starts another program, or any container of the wrong type, conflicts; a vesk entry that
// starts a vesk-mcp is vesk's and is brought up to date. In Codex's TOML only the table vesk
// wrote (after its marker) is changed; one written by hand must match or conflicts.
ConfigPlan planRegister(RegistrationFile file, const std::optional<std::string>& content,
                        const McpServer& server);

// `file` without what planRegister writes: the vesk entry, containers it leaves empty, and
// Claude Code's allow rule. AlreadyPresent when there is nothing to take away; a vesk entry
// that is not vesk's conflicts.
ConfigPlan planUnregister(RegistrationFile file, const std::optional<std::string>& content);

// What a file holding the server says of vesk.
struct RegistrationState {
  struct Registered {
    std::string command;
    bool operator==(const Registered&) const = default;
  };
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Other {  // a vesk entry that is not vesk-mcp, or a file that cannot be read
    std::string reason;
    bool operator==(const Other&) const = default;
  };
  std::variant<Registered, Absent, Other> value;
  bool operator==(const RegistrationState&) const = default;
};
RegistrationState registrationState(RegistrationFile file,
                                    const std::optional<std::string>& content);

// Codex runs hooks only once the person trusted them on its "Hooks need review" screen, which
// records [hooks.state."<config file>:<event>:<entry>:<hook>"] trusted_hash for each. How many
// of vesk's hooks in `configText` have such a record, and how many there are. Nothing when
// the text is not TOML.
struct HookTrust {
  std::size_t trusted = 0;
  std::size_t ours = 0;
  bool operator==(const HookTrust&) const = default;
};
std::optional<HookTrust> codexHookTrust(std::string_view configText);

}  // namespace vesk::app
