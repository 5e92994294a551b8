// Other programs (ssh, ssh -G) run by argv, never through a shell, each in a process group of
// its own so that a time limit reaches whatever it starts, with the signals vesk itself
// ignores or catches back at their defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::app {

struct ChildStreams {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
};

// Starts `argv` (looked up on PATH) with `streams`; the pid, or the errno of the failure.
std::expected<pid_t, int> spawnChild(const std::vector<std::string>& argv, ChildStreams streams);

// A descriptor that becomes readable when `pid` (a child of ours) exits, or -1 with errno set
// where the kernel has none (before Linux 5.3).
int openPidfd(pid_t pid);

// Standard output of `argv` (standard input and error on /dev/null) when it exits 0 within
// `timeLimit` and prints at most `maxBytes`; nothing otherwise, its process group killed.
std::optional<std::string> captureOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeLimit, std::size_t maxBytes);

}  // namespace vesk::app
