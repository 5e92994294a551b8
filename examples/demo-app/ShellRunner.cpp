/*
 * Runs a shell command as a coroutine and turns its output and exit status into one string. The
 * child writes to a pipe, which is read to its end before the child is reaped, so a full pipe
 * cannot stall it. One deadline governs both phases: a timer covers the reading, and the polling
 * loop checks the clock itself. Nothing here blocks the executor's thread while the command is
 * running normally, so other connections go on being served.
 */
#include "ShellRunner.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::demo {

namespace {

using Result = std::expected<std::string, MCPBridgeHandler::ExecutionError>;

Result failure(std::string text) {
  return std::unexpected(MCPBridgeHandler::ExecutionError{std::move(text)});
}

// Spawns /bin/sh -c `command` with both output streams on `outFd`; returns the pid or errno.
std::expected<pid_t, int> spawnShell(const std::string& command, const std::filesystem::path& dir,
                                     int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the pipe's write end survives in the shell only as
  // its standard output and error.
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so the time limit reaches whatever the command starts.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, and main ignores SIGPIPE. Without this reset, a
  // writer in a pipeline would not be ended by its reader closing.
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The attribute values set above take effect only through these flags.
  posix_spawnattr_setflags(
      &attributes,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::array<char*, 4> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

asio::awaitable<Result> runShell(std::string command, std::filesystem::path workDir,
                                 ShellLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::array<int, 2> pipeFds{};
  // Close-on-exec keeps this pipe out of other commands running at the same time; a stray write
  // end there would delay end of stream.
  if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) co_return failure(std::strerror(errno));
  const auto pid = spawnShell(command, workDir, pipeFds[1]);
  ::close(pipeFds[1]);
  if (!pid) {
    ::close(pipeFds[0]);
    co_return failure("cannot start /bin/sh: " + std::string(std::strerror(pid.error())));
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
  bool timedOut = false;
  asio::steady_timer limit(executor, deadline);
  asio::posix::stream_descriptor output(executor, pipeFds[0]);
  // Past the time limit, kill the group; the read then ends at end of stream.
  limit.async_wait([&](std::error_code error) {
    // Cancelling also runs this handler, possibly after the coroutine's frame is gone, so it must
    // return before touching a captured reference.
    if (error) return;
    timedOut = true;
    ::kill(-*pid, SIGKILL);
    // Closing our end stops the pending read even if a process that left the group still holds the
    // write end.
    std::error_code ignored;
    output.close(ignored);
  });

  std::string collected;
  std::size_t dropped = 0;
  std::array<char, 4096> buffer{};
  for (;;) {
    std::error_code error;
    const std::size_t n = co_await output.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    // collected never exceeds maxOutput, so the subtraction cannot wrap. With 65536 allowed and
    // 65000 held, a 4096-byte read keeps 536 and drops 3560.
    const std::size_t keep = std::min(n, limits.maxOutput - collected.size());
    collected.append(buffer.data(), keep);
    dropped += n - keep;
    if (error) break;
  }

  // The output closed; the shell may still be running (it closed its streams, or left a
  // child holding them). Wait for it until the deadline.
  int status = 0;
  for (;;) {
    // A result of 0 means the shell is still running. WNOHANG returns at once, and the 10 ms pause
    // below lets other work run between polls.
    const pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      ::kill(-*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  limit.cancel();

  if (timedOut) {
    co_return failure(
        "the command did not finish within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.timeLimit).count()) +
        " s and was stopped");
  }
  if (dropped > 0) {
    collected += "\n[output cut at " + std::to_string(limits.maxOutput / 1024) + " KiB; " +
                 std::to_string(dropped) + " more bytes dropped]\n";
  }
  // A death by signal is reported the way shells do it: exit 3 stays 3, SIGKILL (9) becomes 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) {
    if (!collected.empty() && collected.back() != '\n') collected += '\n';
    collected += "[exit status " + std::to_string(code) + "]";
  }
  co_return collected;
}

}  // namespace vesk::demo
