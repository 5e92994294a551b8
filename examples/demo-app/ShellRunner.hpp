#pragma once

// Runs one command with /bin/sh -c on this machine, collecting standard output and error
// together, with a size bound and a time limit.

#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vesk::demo {

struct ShellLimits {
  std::size_t maxOutput = 64 * 1024;            // bytes kept; the rest is read and dropped
  std::chrono::milliseconds timeLimit{10'000};  // then the command's process group is killed
};

// Starts the command in `workDir` with standard input from /dev/null, in a process group of
// its own. Yields the output (cut at the bound, with a note), followed by a note of a
// non-zero exit status; fails when the shell cannot start or the time limit passes.
asio::awaitable<std::expected<std::string, MCPBridgeHandler::ExecutionError>> runShell(
    std::string command, std::filesystem::path workDir, ShellLimits limits = {});

}  // namespace vesk::demo
