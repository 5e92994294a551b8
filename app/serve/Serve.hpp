// vesk serve: the application side of the bridge for real SSH hosts. It answers vesk-mcp
// on the bridge socket with the saved hosts, the command policy, the person's approval on
// this terminal and commands run over OpenSSH, and keeps an audit record of every request
// (written before a command runs).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::app {

enum class ApproveMode {
  ask,  // on this terminal; without one, as `no`
  yes,  // every question approved once, unasked (scripted sessions only)
  no,   // every question declined, saying nobody was there to ask
};

struct ServeOptions {
  std::filesystem::path hostsFile;
  std::optional<std::filesystem::path> sshConfig;  // ssh -F
  ApproveMode approve = ApproveMode::ask;
  // Under the 60 s request timeout of the MCP SDK client and of Codex.
  std::chrono::milliseconds answerWithin{50'000};
  std::chrono::seconds timeLimit{600};
  std::size_t outputLimit = 64 * 1024;  // bytes kept at the head and again at the tail
  bool newToken = false;
  std::filesystem::path auditFile;
  std::optional<std::filesystem::path> approvalsFile;  // stored "always" approvals
  std::string sshProgram = "ssh";
};

// Runs until SIGINT, SIGTERM or SIGHUP, or until writing to its terminal fails. Returns the
// exit status: 0 after a clean stop, 1 when it cannot start (the reason on stderr).
int serveCommand(const ServeOptions& options);

}  // namespace vesk::app
