// A command printing 1 GiB over a loopback sshd, through OpenSSHRunner, beside plain ssh over
// the same kind of shared connection writing to /dev/null (the floor: the runner cannot move
// the bytes faster than ssh does). Goal: the runner's peak memory grows by under 32 MiB
// (counter peak_MiB: VmHWM after the run less VmHWM before it), at about the floor's speed.

#include "serve/OpenSSHRunner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; spawnWait passes it on so that children keep this
// process's environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 1073741824 is 2^30, the same number as kGiB. The two must change together, because
// BM_RunnerPrints1GiB compares the bytes received with kGiB.
constexpr const char* kCommand = "head -c 1073741824 /dev/zero";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Runs argv without a shell, looking argv[0] up in PATH, and blocks until it ends. Returns the
// exit code, -1 if nothing was started, or 128 plus the signal number: a child killed by signal 9
// gives 137.
int spawnWait(const std::vector<std::string>& argv, const char* out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call. The cast only fits the POSIX
  // signature; the strings are not modified.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The loopback sshd of the tests, for the whole program.
struct Server {
  // Leaves ok false on failure instead of throwing, so each benchmark can skip itself with a
  // message. dir stays empty if no scratch folder was made.
  Server() {
    char pattern[] = "/tmp/vesk-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    // Two levels up from bench/ is the project root. __FILE__ is the path given to the compiler,
    // so a relative one resolves against the working directory.
    script = fs::path(__FILE__).parent_path().parent_path() / "scripts" / "loopback-sshd.sh";
    const auto portFile = dir / "port";
    if (spawnWait({"bash", script.string(), "start", (dir / "sshd").string()}, portFile.c_str()) !=
        0) {
      return;
    }
    ok = true;
  }
  // The daemon is stopped before its folder goes. The folder is removed even when the start
  // failed.
  ~Server() {
    if (dir.empty()) return;
    if (ok) spawnWait({"bash", script.string(), "stop", (dir / "sshd").string()});
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path config() const { return dir / "sshd" / "ssh_config"; }

  fs::path dir;
  fs::path script;
  bool ok = false;
};

// Built on first use, so the sshd starts with the first benchmark that asks for it and stops at
// program exit.
Server& server() {
  static Server one;
  return one;
}

// Peak resident memory, in kB; reset() starts a new peak from the current size.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The six skipped characters are "VmHWM:"; strtol passes over the blanks and stops before the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RunnerPrints1GiB(benchmark::State& state) {
  if (!server().ok) return state.SkipWithError("no loopback sshd (package openssh-server)");
  vesk::app::OpenSSHRunner runner(server().dir / "runner", server().config());
  asio::io_context io;
  // Runs one command to its end. The outer optional stays empty if the coroutine never completed;
  // the expected inside carries the runner's own error.
  auto once = [&](const char* command) {
    std::optional<std::expected<vesk::app::RunResult, vesk::MCPBridgeHandler::ExecutionError>> out;
    asio::co_spawn(io, runner.run({"127.0.0.1"}, command),
                   [&](std::exception_ptr, auto result) { out = std::move(result); });
    io.run();
    // run() leaves the context stopped once it has no work; without restart the next call would
    // return at once.
    io.restart();
    return out;
  };
  once("true");  // the shared connection up
  double peak = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = peakKiB();
    const auto result = once(kCommand);
    const long after = peakKiB();
    if (!result || !*result || (*result)->outputBytes != static_cast<std::uint64_t>(kGiB)) {
      return state.SkipWithError("the command did not print 1 GiB");
    }
    // Keeps the worst iteration: a growth of 20480 kB is reported as 20 MiB.
    peak = std::max(peak, static_cast<double>(after - before) / 1024.0);
  }
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kGiB));
}

void BM_SshToDevNullFloor(benchmark::State& state) {
  if (!server().ok) return state.SkipWithError("no loopback sshd (package openssh-server)");
  const auto control = server().dir / "floor";
  fs::create_directories(control);
  const std::vector<std::string> base = {"ssh", "-T",
                                         "-o",  "BatchMode=yes",
                                         "-o",  "ControlMaster=auto",
                                         "-o",  "ControlPath=" + (control / "m").string(),
                                         "-o",  "ControlPersist=30",
                                         "-F",  server().config().string(),
                                         "--",  "127.0.0.1"};
  auto with = [&](const char* command) {
    auto argv = base;
    argv.push_back(command);
    return argv;
  };
  // Opens the shared connection before timing; ControlPersist then keeps it up between commands.
  spawnWait(with("true"));
  for (auto _ : state) {
    if (spawnWait(with(kCommand)) != 0) return state.SkipWithError("ssh failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kGiB));
  // Ends the master now instead of after its 30 idle seconds. The socket path selects it, so the
  // host name is only a placeholder.
  spawnWait({"ssh", "-o", "ControlPath=" + (control / "m").string(), "-O", "exit", "--", "x"});
}

}  // namespace

// Real time, because much of the work happens in other processes, whose CPU time is not counted
// here.
BENCHMARK(BM_RunnerPrints1GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SshToDevNullFloor)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
