// End-to-end harness: a real `vesk serve` process in a scratch home, and an agent that talks
// to it through the real vesk-mcp, as Claude Code or Codex would.
#pragma once

#include "support/Support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::test {

// What the agent sees for one tool call.
struct ToolAnswer {
  std::string text;
  bool isError = true;
};

struct ToolCall {
  std::string name;  // list_hosts or ssh_run
  nlohmann::json arguments = nlohmann::json::object();
};

ToolCall listHosts();
ToolCall sshRun(std::string host, std::string command);

class ServeProcess {
 public:
  // Scratch XDG folders and a bridge socket of its own under `dir`.
  explicit ServeProcess(std::filesystem::path dir);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The environment both vesk serve and vesk-mcp get (NAME=VALUE entries).
  std::vector<std::string> env() const;
  std::filesystem::path socket() const { return dir_ / "bridge.sock"; }
  std::filesystem::path auditFile() const { return dir_ / "state/vesk/audit.jsonl"; }

  // Starts `vesk serve ARGS...` with standard input from /dev/null and its terminal output
  // in a log (`extraEnv` added to its environment); waits until the socket answers. False
  // when it exits first.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
  // SIGTERM, then waits; returns the exit status.
  int stop();
  bool running() const;
  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits until the log holds `text`; false after `limit`.
  bool waitForLog(std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The audit log's lines.
  std::vector<nlohmann::json> audit() const;
  // The audit log by request, in the order they began: a command's start line with its end
  // line's outcome, exit status, duration and output size.
  std::vector<nlohmann::json> auditRequests() const;

  // One vesk-mcp session: initialize, then the calls in order; the answers in order.
  std::vector<ToolAnswer> agent(const std::vector<ToolCall>& calls) const;

  // A vesk-mcp given the calls and left running (its input open, its output discarded), for a
  // test to kill as an agent that goes away.
  struct BackgroundAgent {
    pid_t pid = -1;
    int input = -1;
  };
  BackgroundAgent startAgent(const std::vector<ToolCall>& calls) const;
  // SIGKILL, then reaps it.
  static void killAgent(BackgroundAgent& agent);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  mutable std::optional<int> exitStatus_;  // once reaped
};

}  // namespace vesk::test
