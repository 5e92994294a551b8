// Runs one command on one host through the installed OpenSSH client (argv: SshArgv), never
// through a local shell, with standard input from /dev/null and standard output and error on
// one pipe, so they arrive in the order ssh wrote them; waits for it under a time limit and
// keeps the head and tail of its output.
#pragma once

#include "serve/Hangup.hpp"
#include "serve/HostSlots.hpp"
#include "serve/OutputCapture.hpp"
#include "serve/SshArgv.hpp"
#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vesk::app {

struct RunLimits {
  std::size_t headBytes = OutputCapture::kDefaultHeadBytes;
  std::size_t tailBytes = OutputCapture::kDefaultTailBytes;
  std::chrono::seconds timeLimit{600};  // then SIGTERM to the group, SIGKILL 2 s later
  std::chrono::seconds connectTimeout{10};
};

struct RunResult {
  // The capped output; "[exit status N]" on a line of its own when N is not 0.
  std::string output;
  int exitStatus = 0;
  std::uint64_t outputBytes = 0;  // everything the command printed, before capping
  bool operator==(const RunResult&) const = default;
};

class OpenSSHRunner {
 public:
  static constexpr std::size_t kCommandsPerHost = HostSlots::kCommandsPerHost;

  // Keeps the control sockets in `controlDir` (made 0700). Where that path is not absolute,
  // holds characters ssh would read specially (blanks, quotes, "%", "~"), or is too long for
  // its socket paths to fit a Unix socket address, a private /tmp/vesk-UID is used instead.
  // When no directory can be made, every run() fails with problem().
  OpenSSHRunner(std::filesystem::path controlDir, std::optional<std::filesystem::path> sshConfig,
                RunLimits limits = {}, std::string sshProgram = "ssh");
  // Closes the connections kept open for reuse (closeMasters). Every run() must have
  // finished.
  ~OpenSSHRunner();
  OpenSSHRunner(const OpenSSHRunner&) = delete;
  OpenSSHRunner& operator=(const OpenSSHRunner&) = delete;

  // Runs `command` on `target` and waits for it (at most kCommandsPerHost at once per
  // address, user and port; later ones wait in arrival order). Yields the output, or an
  // ExecutionError whose text says why, followed by the output so far:
  // - ssh exited with 255: the host could not be reached or the connection was lost (ssh's
  //   own message is in the output);
  // - the time limit passed, stopAll() was called or `hangup` fired: the command was stopped,
  //   on the host too (its session there, all of it, over the shared connection: see
  //   RemoteSession), and the answer comes once that stop has ended. Where the session is not
  //   known (a host without /proc, a command stopped before it started) only ssh here is
  //   stopped, and the text says so;
  // - the target or command cannot be passed to ssh (empty, NUL bytes, a bad port).
  // The command reaches the host's login shell after one line of vesk's (RemoteSession), whose
  // output the result leaves out. Never blocks the executor; all run() calls of one runner
  // must share one serial executor (one io_context run by one thread, or a strand). The
  // runner must outlive them.
  asio::awaitable<std::expected<RunResult, MCPBridgeHandler::ExecutionError>> run(
      RemoteTarget target, std::string command, std::shared_ptr<Hangup> hangup = nullptr);

  // Stops every running command (on its host, and ssh here: SIGTERM to its process group,
  // SIGKILL 2 s later) and every queued one; their run() calls finish promptly with an error
  // saying the application stopped, and later calls fail at once. Safe from any thread.
  void stopAll();

  // Asks each connection kept for reuse to close (ssh -O exit). Blocks for at most about 2 s
  // per connection; meant for shutdown, after every run() has finished.
  void closeMasters();

  // Where the control sockets are; empty when no directory could be made.
  const std::filesystem::path& controlDir() const { return controlDir_; }
  const std::string& problem() const { return problem_; }

  struct State;

 private:
  std::filesystem::path controlDir_;
  std::string problem_;
  std::optional<std::filesystem::path> sshConfig_;
  RunLimits limits_;
  std::string sshProgram_;
  std::shared_ptr<HostSlots> slots_;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::app
