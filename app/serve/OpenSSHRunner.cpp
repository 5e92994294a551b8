// Commands run on hosts through OpenSSH, and waited for.

#include "serve/OpenSSHRunner.hpp"

#include "common/ChildProcess.hpp"
#include "common/Paths.hpp"
#include "common/Random.hpp"
#include "serve/RemoteSession.hpp"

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
#include <functional>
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
// The longest a stop on the host may take (its own 2 s grace, up to 2 s more to see SIGKILL
// land, and an ssh over the shared connection to a host that may be busy) before ssh here is
// stopped anyway.
constexpr auto kRemoteStopLimit = std::chrono::seconds(10);
// After the stop on the host, how long ssh may take to end by itself with the output so far.
constexpr auto kAfterRemoteStop = std::chrono::seconds(1);
// A stop that comes before the line naming the command's session waits this long for it: the
// command may already run there, and ssh stopped here would leave it running (no hangup
// without a terminal). A host without /proc never sends the line.
constexpr auto kSessionLineWait = std::chrono::seconds(3);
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

// Why a command was stopped before it ended.
enum class StopCause { none, timeLimit, appStopped, hungUp };

// Tells, without reaping it, when a child of ours has exited: by its pidfd or, where the
// kernel has none, by polling.
struct ExitWatch {
  explicit ExitWatch(const asio::any_io_executor& executor) : poll(executor) {}

  // `owner` holds the watch; the pending waits keep it alive.
  void start(pid_t child, std::function<void()> onExit, std::shared_ptr<void> owner) {
    pid = child;
    exited = std::move(onExit);
    keep = std::move(owner);
    if (const int fd = openPidfd(child); fd >= 0) pidfd.emplace(poll.get_executor(), fd);
    wait();
  }
  void stop() {
    exited = nullptr;
    keep.reset();
    poll.cancel();
    if (pidfd) {
      std::error_code ignored;
      pidfd->close(ignored);
      pidfd.reset();
    }
  }

  pid_t pid = -1;
  std::optional<asio::posix::stream_descriptor> pidfd;
  asio::steady_timer poll;
  std::function<void()> exited;
  std::shared_ptr<void> keep;

 private:
  void fire() {
    auto callback = std::exchange(exited, nullptr);
    const auto owner = std::exchange(keep, nullptr);
    if (callback) callback();
  }
  void wait() {
    if (pidfd) {
      pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                        [this, owner = keep](std::error_code error) {
                          if (!exited) return;
                          if (!error) return fire();
                          // The pidfd failed us; poll instead.
                          std::error_code ignored;
                          pidfd->close(ignored);
                          pidfd.reset();
                          wait();
                        });
      return;
    }
    poll.expires_after(kPoll);
    poll.async_wait([this, owner = keep](std::error_code error) {
      if (!exited || error) return;
      siginfo_t info{};
      // WNOWAIT: the owner reaps it, after taking it off any list that signals it.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return fire();
      }
      wait();
    });
  }
};

// What one ssh child needs beyond the coroutine that runs it; shared with the callbacks of
// its timers, which may fire after the coroutine has moved on. Touched on the run's
// executor only, but for `appStopped`, which the state's mutex guards.
struct Running {
  Running(const asio::any_io_executor& executor, std::string token)
      : output(executor),
        watchdog(executor),
        linger(executor),
        exitWake(executor),
        masterPoll(executor),
        stopTimer(executor),
        exit(executor),
        stopperExit(executor),
        filter(std::move(token)) {}

  pid_t pid = -1;
  std::string key;
  std::filesystem::path socket;
  SshSettings settings;  // for the ssh that stops the command on the host
  RemoteTarget target;
  asio::posix::stream_descriptor output;
  asio::steady_timer watchdog;    // time limit, then the grace before SIGKILL
  asio::steady_timer linger;      // after exit, for the end of the output
  asio::steady_timer exitWake;    // wakes the coroutine once the child (or the stopper) exited
  asio::steady_timer masterPoll;  // the first command to a host: is the connection shared yet
  asio::steady_timer stopTimer;   // bounds the stop on the host
  ExitWatch exit;
  ExitWatch stopperExit;
  SessionLineFilter filter;
  int phase = 0;  // 0 running, 1 SIGTERM sent, 2 SIGKILL sent
  StopCause cause = StopCause::none;
  bool appStopped = false;
  std::uint64_t opening = 0;  // this command opens the shared connection the others wait for
  pid_t stopper = -1;         // the ssh that stops the command on the host
  bool stopperExited = false;
  bool stoppedOnHost = false;    // the stop on the host ran to its end
  bool awaitingSession = false;  // stopped before the session line came; it may still come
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
  std::uint64_t runs = 0;  // names runs where there is no random source
};

namespace {

// SIGTERM to ssh here (and what it started), SIGKILL after the grace.
void stopHere(const std::shared_ptr<Running>& run) {
  if (run->finished || run->phase != 0) return;
  run->phase = 1;
  ::kill(-run->pid, SIGTERM);
  run->watchdog.expires_after(kKillGrace);
  run->watchdog.async_wait([run](std::error_code error) {
    if (error || run->finished || run->phase != 1) return;
    run->phase = 2;
    ::kill(-run->pid, SIGKILL);
  });
}

// The command's session on the host is stopped over the shared connection; ssh here then ends
// by itself with the output so far, or is stopped too.
bool stopOnHost(const std::shared_ptr<Running>& run) {
  const auto session = run->filter.session();
  if (!session || run->exited) return false;
  const auto argv = sshArgv(run->settings, run->target, stopSessionCommand(*session));
  if (!argv) return false;
  const auto pid = spawnChild(*argv, {});
  if (!pid) return false;
  run->stopper = *pid;
  run->stoppedOnHost = true;
  const auto limit = [run](std::error_code error) {
    if (error || run->finished) return;
    if (!run->stopperExited) ::kill(-run->stopper, SIGKILL);
    stopHere(run);
  };
  run->stopTimer.expires_after(kRemoteStopLimit);
  run->stopTimer.async_wait(limit);
  run->stopperExit.start(
      *pid,
      [run, limit] {
        run->stopperExited = true;
        run->exitWake.cancel();
        run->stopTimer.expires_after(kAfterRemoteStop);
        run->stopTimer.async_wait(limit);
      },
      run);
  return true;
}

// A stop waited for the session line in vain: ssh here is stopped instead.
void sessionLineMissed(const std::shared_ptr<Running>& run) {
  if (!run->awaitingSession) return;
  run->awaitingSession = false;
  stopHere(run);
}

void stopRun(const std::shared_ptr<Running>& run, StopCause cause) {
  if (run->finished || run->cause != StopCause::none) return;
  run->cause = cause;
  run->watchdog.cancel();
  if (stopOnHost(run)) return;
  if (run->exited || run->eof || !run->filter.searching()) return stopHere(run);
  run->awaitingSession = true;
  run->stopTimer.expires_after(kSessionLineWait);
  run->stopTimer.async_wait([run](std::error_code error) {
    if (!error && !run->finished) sessionLineMissed(run);
  });
}

// The session line has come (or can no longer come) for a stop that waited for it.
void sessionLineSettled(const std::shared_ptr<Running>& run) {
  if (!run->awaitingSession || (run->filter.searching() && !run->filter.session())) return;
  run->awaitingSession = false;
  run->stopTimer.cancel();
  if (!stopOnHost(run)) stopHere(run);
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
    asio::post(run->watchdog.get_executor(), [run] { stopRun(run, StopCause::appStopped); });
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

asio::awaitable<Result> OpenSSHRunner::run(RemoteTarget target, std::string command,
                                           std::shared_ptr<Hangup> hangup) {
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

  // A token of this run marks the line that names the command's session on the host.
  auto token = randomHex(8);
  if (!token) token = std::to_string(::getpid()) + "x" + std::to_string(++state_->runs);
  const SshSettings settings{.program = sshProgram_,
                             .configFile = sshConfig_,
                             .controlSocket = socket,
                             .connectTimeout = limits_.connectTimeout};
  auto argv = sshArgv(settings, target, commandWithSessionLine(command, *token));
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

  auto run = std::make_shared<Running>(executor, *token);
  run->pid = *pid;
  run->key = key;
  run->socket = socket;
  run->settings = settings;
  run->target = target;
  run->opening = opening;
  run->output.assign(pipeFds[0]);
  bool stoppedAlready = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->running.insert(run);
    // stopAll() may have come between our place and the list.
    stoppedAlready = state_->stopping;
    if (stoppedAlready) run->appStopped = true;
  }
  run->exit.start(*pid, [run] { onExit(run); }, run);
  if (stoppedAlready) {
    stopRun(run, StopCause::appStopped);
  } else {
    run->watchdog.expires_after(limits_.timeLimit);
    run->watchdog.async_wait([run](std::error_code e) {
      if (!e) stopRun(run, StopCause::timeLimit);
    });
  }
  if (hangup) hangup->subscribe([run] { stopRun(run, StopCause::hungUp); });
  if (opening != 0) watchMaster(run, slots_);

  OutputCapture capture(limits_.headBytes, limits_.tailBytes);
  std::vector<char> buffer(kReadChunk);
  std::error_code readError;
  while (!readError) {
    auto reading = run->output.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, readError));
    const std::size_t n = co_await std::move(reading);
    capture.append(run->filter.feed(std::string_view(buffer.data(), n)));
    sessionLineSettled(run);
  }
  run->eof = true;
  sessionLineMissed(run);
  run->linger.cancel();
  if (readError == asio::error::operation_aborted) {
    // ssh has gone but something it started holds the pipe: take what is there now.
    const int fd = run->output.native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (std::size_t drained = 0; drained < kMaxDrain;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      capture.append(
          run->filter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
      drained += static_cast<std::size_t>(n);
    }
  }
  capture.append(run->filter.finish());
  std::error_code ignored;
  run->output.close(ignored);
  if (hangup) hangup->subscribe({});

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
  run->exit.stop();
  // The stop on the host has its own bound; the answer waits for it, so that nothing of the
  // command runs there once the agent has it.
  while (run->stopper > 0 && !run->stopperExited) {
    run->exitWake.expires_at(Clock::time_point::max());
    auto waiting = run->exitWake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  run->stopTimer.cancel();
  run->stopperExit.stop();
  if (run->stopper > 0) {
    int stopperStatus = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(run->stopper, &stopperStatus, 0)) < 0 && errno == EINTR) {
    }
    // Stopped there only if the stop ran to its end: a lost connection or the stop's own
    // bound leaves the command possibly running.
    if (reaped != run->stopper || !WIFEXITED(stopperStatus) || WEXITSTATUS(stopperStatus) != 0) {
      run->stoppedOnHost = false;
    }
  }

  std::string output = capture.text();
  const auto seconds = std::to_string(limits_.timeLimit.count());
  const std::string onHost =
      run->stoppedOnHost ? ""
                         : " It could not be stopped on the host itself, so it may still run "
                           "there.";
  if (appStopped) {
    co_return std::unexpected(error(withOutput(
        "vesk serve stopped while the command ran, so it was cut short." + onHost, output)));
  }
  if (run->cause == StopCause::timeLimit) {
    co_return std::unexpected(
        error(withOutput("The command did not finish within its time limit "
                         "of " +
                             seconds + " s and was stopped." + onHost,
                         output)));
  }
  if (run->cause == StopCause::hungUp) {
    co_return std::unexpected(error(withOutput(
        "The agent hung up while the command ran, so it was stopped." + onHost, output)));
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
