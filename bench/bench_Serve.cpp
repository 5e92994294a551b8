// The whole road of an agent's command: vesk-mcp -> vesk serve -> ssh -> a loopback sshd, each
// beside its floor in the same run.
// - BM_SshRunTrue: ssh_run of `true` on a warm shared connection, through one long-lived
//   vesk-mcp; floor BM_SshTrueWarmMaster: plain ssh reusing its own warm control master.
//   Goal: within 1.1x of the floor.
// - BM_ServePeakWhilePrinting1GiB: the peak memory (VmHWM) of the vesk serve process while a
//   command prints 1 GiB. Goal: under 32 MiB.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures commands sent over JSON-RPC to a spawned gateway process, next to plain ssh runs
// against the same sshd. The benchmarks share one World, built on first use: it starts sshd,
// writes the hosts file, spawns serve, waits for its socket and only then spawns the gateway,
// joined to this process by two pipes. A trial call decides whether the World is usable, and each
// benchmark checks that before measuring. Calls go one at a time: one line is written and one line
// is read back.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The returned pointers borrow the strings' own buffers, so the strings must outlive the result
// and stay unmodified. The trailing null ends the array, as argv and envp require.
std::vector<char*> cstrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with the extra environment; standard streams as given (-1: /dev/null).
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, int in = -1,
            int out = -1) {
  // Keyed by the name before '=', so an entry in extraEnv replaces the inherited one instead of
  // standing beside it. With HOME=/a inherited and HOME=/b extra, the child gets only HOME=/b.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : extraEnv) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> env;
  for (auto& [name, entry] : vars) env.push_back(entry);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = cstrings(argv);
  auto envp = cstrings(env);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting a result in pid, so a failure is
  // turned into -1 here. The pointer arrays refer to argv and env, which both live until the call
  // has returned.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runOut(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

// One sshd, one vesk serve and one vesk-mcp for the whole program.
struct World {
  fs::path dir;
  std::vector<std::string> env;
  // The defaults below mean "not started". The constructor can return early, and the destructor
  // then skips whatever still holds its default.
  pid_t serve = -1;
  pid_t gateway = -1;
  int toGateway = -1;
  FILE* fromGateway = nullptr;
  int nextId = 1;
  // Set only at the end of the constructor, so an early return leaves it false and the benchmarks
  // skip themselves with an error.
  bool ok = false;

  World() {
    char pattern[] = "/tmp/vesk-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    const std::string script = std::string(VESK_SOURCE_DIR) + "/scripts/loopback-sshd.sh";
    if (runOut("bash " + script + " start " + (dir / "sshd").string()).empty()) return;
    std::ofstream(dir / "hosts.toml") << "[[host]]\nname = \"dev-box\"\naddress = \"127.0.0.1\"\n"
                                         "tier = \"dev\"\n";
    fs::permissions(dir / "hosts.toml", fs::perms::owner_read | fs::perms::owner_write);
    env = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
           "XDG_STATE_HOME=" + (dir / "state").string(),
           "XDG_RUNTIME_DIR=" + (dir / "run").string(),
           "VESK_MCP_SOCKET=" + (dir / "bridge.sock").string()};
    serve = spawn({VESK_PATH, "serve", "--hosts", (dir / "hosts.toml").string(), "--ssh-config",
                   (dir / "sshd/ssh_config").string(), "--approve", "no"},
                  env);
    // Polls for at most about 5 s (500 times 10 ms). Running out of time is not handled here; the
    // trial call below decides whether the setup works.
    for (int i = 0; i < 500 && !fs::exists(dir / "bridge.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the child; the dup2 actions in spawn
    // make copies at 0 and 1 that do survive. If the gateway inherited the write end of its own
    // input, it would never see end of file there, and the wait in the destructor could hang.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    gateway = spawn({VESK_MCP_PATH}, env, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    toGateway = in[1];
    fromGateway = ::fdopen(out[0], "r");
    // `true` prints nothing, so an answer saying "no output" shows that the whole chain replied.
    // It also means the first command is over before any timing starts.
    ok = call("true").find("no output") != std::string::npos;
  }

  ~World() {
    // Closing the gateway's input comes before waiting for it, because end of input is the only
    // signal to finish that it gets here.
    if (toGateway >= 0) ::close(toGateway);
    if (gateway > 0) waitFor(gateway);
    if (fromGateway != nullptr) std::fclose(fromGateway);
    if (serve > 0) {
      ::kill(serve, SIGTERM);
      waitFor(serve);
    }
    runOut("bash " + std::string(VESK_SOURCE_DIR) + "/scripts/loopback-sshd.sh stop " +
           (dir / "sshd").string());
    std::error_code ignored;
    // The overload with an error code reports failures through it, so a leftover that can't be
    // removed does not throw out of the destructor.
    fs::remove_all(dir, ignored);
  }

  // One ssh_run through vesk-mcp; the answer line as it came.
  std::string call(const std::string& command) {
    // The command is pasted into the JSON string unescaped, so callers must pass text without
    // quotes, backslashes or line breaks.
    const std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId++) +
        R"(,"method":"tools/call","params":{"name":"ssh_run","arguments":{"host":"dev-box","command":")" +
        command + "\"}}}\n";
    if (::write(toGateway, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return {};
    std::string answer;
    std::array<char, 65536> buffer{};
    // fgets returns at most 65535 characters at a time, so a longer answer arrives in pieces that
    // are joined until the line feed. The id is not compared: with one request outstanding at a
    // time, the next line is taken as its answer.
    while (std::fgets(buffer.data(), buffer.size(), fromGateway) != nullptr) {
      answer += buffer.data();
      if (!answer.empty() && answer.back() == '\n') break;
    }
    return answer;
  }

  long peakKiB() const {
    std::ifstream status("/proc/" + std::to_string(serve) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The number starts after the six characters of "VmHWM:"; strtol skips the blanks and stops
      // at the unit, so "VmHWM:   20480 kB" gives 20480. Without such a line, for instance once
      // the process is gone, the result is -1.
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_SshRunTrue(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("no sshd or vesk serve");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(w.call("true"));
}
// Real time is used because the work happens in other processes, whose CPU time this one's clock
// would not count.
BENCHMARK(BM_SshRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SshTrueWarmMaster(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("no sshd");
    return;
  }
  fs::create_directories(w.dir / "floor");
  const std::vector<std::string> argv = {"ssh", "-T",
                                         "-F",  (w.dir / "sshd/ssh_config").string(),
                                         "-o",  "BatchMode=yes",
                                         "-o",  "ControlMaster=auto",
                                         "-o",  "ControlPath=" + (w.dir / "floor/%C").string(),
                                         "-o",  "ControlPersist=120",
                                         "--",  "127.0.0.1",
                                         "true"};
  // This untimed run opens the control master, which ControlPersist keeps for 120 idle seconds, so
  // the timed runs reuse its connection instead of each paying for a handshake.
  waitFor(spawn(argv, {}));  // warm
  for (auto _ : state) waitFor(spawn(argv, {}));
  // Asks the master to exit now rather than linger until its idle time is over.
  spawn({"ssh", "-F", (w.dir / "sshd/ssh_config").string(), "-o",
         "ControlPath=" + (w.dir / "floor/%C").string(), "-O", "exit", "127.0.0.1"},
        {});
}
BENCHMARK(BM_SshTrueWarmMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ServePeakWhilePrinting1GiB(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("no sshd or vesk serve");
    return;
  }
  // The kernel's high-water mark covers the process's whole life, including earlier benchmarks.
  // Reading it first shows whether the printing raised it: equal values mean that it did not.
  const long before = w.peakKiB();
  for (auto _ : state) {
    const std::string answer = w.call("head -c 1073741824 /dev/zero");
    // Of 1073741824 bytes printed, 1073610752 left out means 131072 (128 KiB) were kept. Looking
    // for the exact count proves that the full output was produced and counted, so the peak
    // belongs to a complete run.
    if (answer.find("1073610752 bytes left out") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + answer.substr(0, 300)).c_str());
      return;
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(w.peakKiB()) / 1024.0;
  state.counters["peak_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1LL << 30));
}
BENCHMARK(BM_ServePeakWhilePrinting1GiB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
