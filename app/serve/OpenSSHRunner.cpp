// Commands run on hosts through OpenSSH, and waited for.

#include "serve/OpenSSHRunner.hpp"

#include "common/ChildProcess.hpp"
#include "common/Paths.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::app {

namespace {

using Result = std::expected<RunResult, MCPBridgeHandler::ExecutionError>;
using Clock = std::chrono::steady_clock;

// Between SIGTERM and SIGKILL to a command's process group.
constexpr auto kKillGrace = std::chrono::seconds(2);
// After ssh exits, how long its output may stay open (a ProxyCommand started by a master that
// went to the background keeps ssh's standard error) before we stop waiting for its end.
constexpr auto kLinger = std::chrono::milliseconds(250);
// How often the first command to a host looks for the shared connection being up, and how
// often the child is polled where pidfd_open is unavailable.
constexpr auto kPoll = std::chrono::milliseconds(20);
// What is read from the pipe in one go.
constexpr std::size_t kReadChunk = 64 * 1024;
// The pipe's kernel buffer (64 KiB by default).
constexpr std::size_t kPipeBytes = 256 * 1024;
// A writer that outlives ssh could keep the pipe full for ever; the last read stops here.
constexpr std::size_t kMaxDrain = 1024 * 1024;
// ssh binds its control socket first at PATH.XXXXXXXXXXXXXXXX (16 random characters), then
// links it into place, so that longer name must fit sun_path with its NUL.
constexpr std::size_t kSshTempSuffix = 17;
// HostSlots' socket names: 16 hex characters of the runner, "-", a counter of up to 8 hex digits.
constexpr std::size_t kSocketName = 16 + 1 + 8;

MCPBridgeHandler::ExecutionError error(std::string text) {
  return MCPBridgeHandler::ExecutionError{std::move(text)};
}

std::string withOutput(std::string text, const std::string& output) {
  text += output.empty() ? " There was no output." : " Output so far:\n" + output;
  return text;
}

// ssh reads the value of -o ControlPath=... as a config line (blanks and quotes split it,
// "%" and "~" expand), so the directory must hold none of those, and its socket paths must
// fit sun_path.
bool usableControlDir(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' ||
           c == '-' || c == '+';
  });
  return plain && !text.empty() && text[0] == '/' &&
         text.size() + 1 + kSocketName + kSshTempSuffix + 1 <= sizeof(sockaddr_un{}.sun_path);
}

// What one ssh child needs beyond the coroutine that runs it; shared with the callbacks of
// its timers, which may fire after the coroutine has moved on. Touched on the run's
// executor only, but for `appStopped`, which the state's mutex guards.
struct Running {
  explicit Running(const asio::any_io_executor& executor)
      : output(executor),
        watchdog(executor),
        linger(executor),
        exitWake(executor),
        poll(executor),
        masterPoll(executor) {}

  pid_t pid = -1;
  std::string key;
  std::filesystem::path socket;
  asio::posix::stream_descriptor output;
  std::optional<asio::posix::stream_descriptor> pidfd;
  asio::steady_timer watchdog;    // time limit, then the grace before SIGKILL
  asio::steady_timer linger;      // after exit, for the end of the output
  asio::steady_timer exitWake;    // wakes the coroutine once the child has exited
  asio::steady_timer poll;        // waits for the child without a pidfd
  asio::steady_timer masterPoll;  // the first command to a host: is the connection shared yet
  int phase = 0;                  // 0 running, 1 SIGTERM sent, 2 SIGKILL sent
  bool timedOut = false;
  bool appStopped = false;
  std::uint64_t opening = 0;  // this command opens the shared connection the others wait for
  bool eof = false;
  bool exited = false;
  bool finished = false;
};

}  // namespace

// The commands running now, for stopAll(). Guarded by its mutex, as `appStopped` in each.
struct OpenSSHRunner::State {
  std::mutex mutex;
  bool stopping = false;
  std::set<std::shared_ptr<Running>> running;
};

namespace {

void onWatchdog(const std::shared_ptr<Running>& run, std::error_code error) {
  if (run->finished || error == asio::error::operation_aborted) return;
  if (run->phase == 0) {
    run->phase = 1;
    run->timedOut = true;
    ::kill(-run->pid, SIGTERM);
    run->watchdog.expires_after(kKillGrace);
    run->watchdog.async_wait([run](std::error_code next) { onWatchdog(run, next); });
  } else if (run->phase == 1) {
    run->phase = 2;
    ::kill(-run->pid, SIGKILL);
  }
}

void onExit(const std::shared_ptr<Running>& run) {
  if (run->exited || run->finished) return;
  run->exited = true;
  run->exitWake.cancel();
  if (!run->eof) {
    run->linger.expires_after(kLinger);
    run->linger.async_wait([run](std::error_code error) {
      if (!error && !run->eof && !run->finished) run->output.cancel();
    });
  }
}

void watchExit(const std::shared_ptr<Running>& run) {
  if (run->pidfd) {
    run->pidfd->async_wait(asio::posix::stream_descriptor::wait_read, [run](std::error_code error) {
      if (run->finished) return;
      if (!error) return onExit(run);
      // The pidfd failed us; poll instead.
      std::error_code ignored;
      run->pidfd->close(ignored);
      run->pidfd.reset();
      watchExit(run);
    });
    return;
  }
  run->poll.expires_after(kPoll);
  run->poll.async_wait([run](std::error_code error) {
    if (run->finished || error) return;
    siginfo_t info{};
    // WNOWAIT: the coroutine reaps it, after taking it off the list stopAll() signals.
    if (::waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == run->pid) {
      return onExit(run);
    }
    watchExit(run);
  });
}

void watchMaster(const std::shared_ptr<Running>& run, const std::shared_ptr<HostSlots>& slots) {
  run->masterPoll.expires_after(kPoll);
  run->masterPoll.async_wait([run, slots](std::error_code error) {
    if (error || run->finished) return;
    if (masterAnswers(run->socket)) return slots->opened(run->key, run->opening, true);
    if (!run->exited) watchMaster(run, slots);
  });
}

std::string stoppedText() { return "vesk serve is stopping, so the command was not run."; }

}  // namespace

OpenSSHRunner::OpenSSHRunner(std::filesystem::path controlDir,
                             std::optional<std::filesystem::path> sshConfig, RunLimits limits,
                             std::string sshProgram)
    : sshConfig_(std::move(sshConfig)),
      limits_(limits),
      sshProgram_(std::move(sshProgram)),
      state_(std::make_shared<State>()) {
  if (!usableControlDir(controlDir)) {
    controlDir = "/tmp/vesk-" + std::to_string(::geteuid());
  }
  if (auto made = ensurePrivateDir(controlDir); !made) {
    problem_ = "no place for ssh's control sockets: " + made.error();
  } else {
    controlDir_ = std::move(controlDir);
  }
  slots_ = std::make_shared<HostSlots>(controlDir_);
}

OpenSSHRunner::~OpenSSHRunner() { closeMasters(); }

void OpenSSHRunner::stopAll() {
  slots_->stop();
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  for (const auto& run : state_->running) {
    run->appStopped = true;
    // Still ours: a child leaves the list before it is reaped, so its pid is not reused yet.
    ::kill(-run->pid, SIGTERM);
    asio::post(run->watchdog.get_executor(), [run] {
      if (run->finished || run->phase != 0) return;
      run->phase = 1;
      run->watchdog.expires_after(kKillGrace);
      run->watchdog.async_wait([run](std::error_code error) { onWatchdog(run, error); });
    });
  }
}

void OpenSSHRunner::closeMasters() {
  for (const auto& socket : slots_->liveSockets()) {
    // The host is not used: the control path alone names the connection.
    const auto pid =
        spawnChild({sshProgram_, "-F", "/dev/null", "-o", "ControlPath=" + socket.string(), "-O",
                    "exit", "--", "vesk-master"},
                   {});
    if (!pid) continue;
    int status = 0;
    const auto deadline = Clock::now() + kKillGrace;
    while (::waitpid(*pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(-*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

asio::awaitable<Result> OpenSSHRunner::run(RemoteTarget target, std::string command) {
  if (!problem_.empty()) co_return std::unexpected(error(problem_));
  if (target.user && target.user->empty()) target.user.reset();
  if (auto problem = sshArgvProblem(target, command)) co_return std::unexpected(error(*problem));

  auto executor = co_await asio::this_coro::executor;
  const std::string key = target.address + '\0' + (target.user ? "u" + *target.user : "-") + '\0' +
                          (target.port ? std::to_string(*target.port) : "-");

  // A place among the host's commands.
  const auto admitted = co_await slots_->enter(key);
  if (!admitted) co_return std::unexpected(error(stoppedText()));
  const std::filesystem::path socket = admitted->socket;
  const std::uint64_t opening = admitted->opening;
  // Gives the place back, and ends an opening that never brought the connection up.
  struct Place {
    std::shared_ptr<HostSlots> slots;
    const std::string& key;
    const std::filesystem::path& socket;
    std::uint64_t opening;
    ~Place() {
      if (opening != 0) slots->opened(key, opening, masterAnswers(socket));
      slots->leave(key);
    }
  } place{slots_, key, socket, opening};
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) co_return std::unexpected(error(stoppedText()));
  }

  auto argv = sshArgv({.program = sshProgram_,
                       .configFile = sshConfig_,
                       .controlSocket = socket,
                       .connectTimeout = limits_.connectTimeout},
                      target, command);
  if (!argv) co_return std::unexpected(error(argv.error()));

  std::array<int, 2> pipeFds{};
  if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
    co_return std::unexpected(error("cannot make a pipe: " + std::string(std::strerror(errno))));
  }
  // Fewer wake-ups for a command that prints a lot; the default stays where this is refused.
  ::fcntl(pipeFds[0], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  const auto pid = spawnChild(*argv, {.out = pipeFds[1], .err = pipeFds[1]});
  ::close(pipeFds[1]);
  if (!pid) {
    ::close(pipeFds[0]);
    co_return std::unexpected(
        error("cannot start " + sshProgram_ + ": " + std::strerror(pid.error())));
  }

  auto run = std::make_shared<Running>(executor);
  run->pid = *pid;
  run->key = key;
  run->socket = socket;
  run->opening = opening;
  run->output.assign(pipeFds[0]);
  if (const int pidfd = openPidfd(*pid); pidfd >= 0) run->pidfd.emplace(executor, pidfd);
  {
    std::lock_guard lock(state_->mutex);
    state_->running.insert(run);
    if (state_->stopping) {
      // stopAll() came between our place and the list.
      run->appStopped = true;
      ::kill(-run->pid, SIGTERM);
      run->phase = 1;
      run->watchdog.expires_after(kKillGrace);
    } else {
      run->watchdog.expires_after(limits_.timeLimit);
    }
  }
  run->watchdog.async_wait([run](std::error_code e) { onWatchdog(run, e); });
  watchExit(run);
  if (opening != 0) watchMaster(run, slots_);

  OutputCapture capture(limits_.headBytes, limits_.tailBytes);
  std::vector<char> buffer(kReadChunk);
  std::error_code readError;
  while (!readError) {
    auto reading = run->output.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, readError));
    const std::size_t n = co_await std::move(reading);
    capture.append(std::string_view(buffer.data(), n));
  }
  run->eof = true;
  run->linger.cancel();
  if (readError == asio::error::operation_aborted) {
    // ssh has gone but something it started holds the pipe: take what is there now.
    const int fd = run->output.native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (std::size_t drained = 0; drained < kMaxDrain;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      capture.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      drained += static_cast<std::size_t>(n);
    }
  }
  std::error_code ignored;
  run->output.close(ignored);

  while (!run->exited) {
    run->exitWake.expires_at(Clock::time_point::max());
    auto waiting = run->exitWake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  bool appStopped = false;
  {
    // Off the list before it is reaped, so stopAll() never signals a reused pid.
    std::lock_guard lock(state_->mutex);
    state_->running.erase(run);
    appStopped = run->appStopped;
  }
  int status = 0;
  while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
  }
  run->finished = true;
  run->watchdog.cancel();
  run->masterPoll.cancel();
  run->poll.cancel();
  if (run->pidfd) run->pidfd->close(ignored);

  std::string output = capture.text();
  const auto seconds = std::to_string(limits_.timeLimit.count());
  if (appStopped) {
    co_return std::unexpected(error(
        withOutput("vesk serve stopped while the command ran, so it was cut short.", output)));
  }
  if (run->timedOut) {
    co_return std::unexpected(error(withOutput(
        "The command did not finish within its time limit of " + seconds + " s and was stopped.",
        output)));
  }
  if (WIFSIGNALED(status)) {
    co_return std::unexpected(error(
        withOutput("ssh was killed by signal " + std::to_string(WTERMSIG(status)) + ".", output)));
  }
  const int code = WEXITSTATUS(status);
  if (code == 255) {
    // ssh's own failures all exit 255, and so does ssh when the remote command exits 255 or
    // dies by a signal: only ssh's message in the output tells them apart.
    co_return std::unexpected(error(withOutput(
        "ssh could not reach " + target.address +
            " or lost the connection to it (ssh exit status 255, which a remote command that "
            "exits 255 or is killed by a signal also gives).",
        output)));
  }
  if (code != 0) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += "[exit status " + std::to_string(code) + "]";
  }
  co_return RunResult{std::move(output), code, capture.totalBytes()};
}

}  // namespace vesk::app
