// What ties a command to its session on the host, so that vesk can stop it there: sshd starts
// every command in a session of its own (setsid), whose id vesk learns from a line printed
// before the command runs, and which a second command over the shared connection can signal.
// The command itself reaches the login shell unchanged, after that one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

// A session on the host: its id (the pid of the login shell sshd started, which leads it) and
// that process's start time, so that a reused pid is never taken for it.
struct RemoteSessionId {
  std::int64_t id = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot (/proc/PID/stat, field 22)
  bool operator==(const RemoteSessionId&) const = default;
};

// The text ssh sends for `command`: a first line, which any login shell (sh, bash, zsh, ksh,
// csh, fish) reads as running /bin/sh with a script in single quotes, that prints
// "vesk-TOKEN ID START" on standard output (nothing on a host without /proc), then the
// command exactly as given. `token` is fresh for every run (hex), so the command's own
// output cannot be taken for the line.
std::string commandWithSessionLine(std::string_view command, std::string_view token);

// The text that stops `session` on its host (run by the login shell over the shared
// connection): SIGTERM to its process group and to every process of the session, then, after
// up to 2 s for them to end, SIGKILL; nothing when the session's leader has another start
// time (the pid was reused). It exits 1 when a process of the session outlives SIGKILL by 2 s
// (one of another user's, say).
std::string stopSessionCommand(const RemoteSessionId& session);

// Takes the session line out of a command's output as it arrives, wherever the login shell's
// start-up files put it among their own lines, and holds back no more than the start of a
// line that could still be it.
class SessionLineFilter {
 public:
  explicit SessionLineFilter(std::string token);

  // The bytes of `chunk` to pass on, in order.
  std::string feed(std::string_view chunk);
  // What is still held back, once the output has ended.
  std::string finish();

  const std::optional<RemoteSessionId>& session() const { return session_; }
  // Whether the line may still come.
  bool searching() const { return !done_; }

  // The line is looked for within this much output (it comes before the command's own).
  static constexpr std::uint64_t kLookWithin = 1024 * 1024;

 private:
  void lineEnded(std::string_view line);

  std::string prefix_;  // "vesk-TOKEN "
  std::optional<RemoteSessionId> session_;
  bool done_ = false;
  bool atLineStart_ = true;
  std::string held_;  // the start of a line that may be the session line
  std::uint64_t seen_ = 0;
};

}  // namespace vesk::app
