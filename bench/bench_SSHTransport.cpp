// The libssh transport beside OpenSSH, against the same loopback sshd in the same run:
// SFTP upload and download of 256 MiB (goal: at least 0.8 of sftp's throughput), the
// keystroke round trip through a shell (goal: within 1.5x of ssh -tt; compare p50_us), and
// the peak memory growth while uploadFile sends a 1 GiB file (goal: under 64 MiB; counter
// peak_MiB).

#include <vesk/ssh/LibsshTransport.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk::Bytes;

// Found from this source file's place, one folder below the project root, so __FILE__ must still
// lead there at run time.
std::string script() {
  return (fs::path(__FILE__).parent_path().parent_path() / "scripts" / "loopback-sshd.sh").string();
}

// Goes through the shell, which the here-documents of the sftp benchmarks need. Returns what the
// command wrote to standard output, or an empty string if the pipe could not be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// One sshd for the whole run, in a scratch folder.
struct Server {
  fs::path dir;
  int port = 0;
  // The script prints the port it chose. atoi gives 0 for empty or non-numeric output, which is
  // taken as a failed start.
  Server() {
    char pattern[] = "/tmp/vesk-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    const auto out = run("bash " + script() + " start " + (dir / "sshd").string());
    port = std::atoi(out.c_str());
    if (port == 0) throw std::runtime_error("sshd did not start");
  }
  // The script needs the sshd folder to stop the daemon, so removal comes last.
  ~Server() {
    run("bash " + script() + " stop " + (dir / "sshd").string());
    fs::remove_all(dir);
  }
  // Logs in as the user running the benchmark, with the key and known hosts kept in the sshd
  // folder.
  vesk::SSHConfig config() const {
    return {.host = "127.0.0.1",
            .port = port,
            .username = ::getpwuid(::getuid())->pw_name,
            .auth = {vesk::SSHConfig::Auth::PrivateKey{(dir / "sshd" / "id_ed25519").string(), {}}},
            .knownHostsPath = (dir / "sshd" / "known_hosts").string()};
  }
  // Leads the OpenSSH tools to the same server that config() describes for the transport.
  std::string sshConfig() const { return (dir / "sshd" / "ssh_config").string(); }
};

Server& server() {
  static Server s;
  return s;
}

template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  // The handler writes here by reference, so the function must not return before the operation
  // completes.
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { result.emplace(std::move(v)); });
  // A context that ran out of work in an earlier call is stopped, and run_one would return at once
  // without running anything; restart clears that.
  io.restart();
  while (!result) io.run_one();
  return std::move(*result);
}

// As await, with a flag in place of the value that a void operation does not have.
void awaitVoid(asio::io_context& io, asio::awaitable<void> op) {
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr) { done = true; });
  io.restart();
  while (!done) io.run_one();
}

// One connected transport for one benchmark, set up before its timed loop. io is declared first so
// that it is destroyed after the transport that was used on it.
struct Connected {
  asio::io_context io;
  std::shared_ptr<vesk::LibsshTransport> transport;
  Connected() {
    auto options = vesk::LibsshTransport::Options{};
    options.agentSocket = "";
    transport = std::make_shared<vesk::LibsshTransport>(options);
    if (!await(io, transport->connect(server().config()))) throw std::runtime_error("connect");
  }
};

// 268435456 bytes; the downloads are checked against this size.
constexpr std::size_t bigSize = 256u << 20;

// Written on first call and reused by both upload and both download benchmarks, so all move the
// same bytes.
const fs::path& bigFile() {
  static const fs::path path = [] {
    auto p = server().dir / "big.bin";
    std::ofstream out(p, std::ios::binary);
    // The fixed seed gives the same content in every run, and random data leaves compression
    // nothing to gain.
    std::mt19937_64 gen(1);
    // 131072 words of 8 bytes make 1 MiB, so the loop writes 256 blocks and ends exactly at
    // bigSize.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < bigSize; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
    return p;
  }();
  return path;
}

void BM_UploadVesk(benchmark::State& state) {
  Connected c;
  const auto remote = (server().dir / "up-vesk.bin").string();
  for (auto _ : state) {
    if (!await(c.io, c.transport->uploadFile(bigFile(), remote, false, {}))) {
      state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize));
}

void BM_UploadOpenSSH(benchmark::State& state) {
  const auto remote = (server().dir / "up-openssh.bin").string();
  // -b - makes sftp read its commands from the here-document; the quoted EOF keeps the shell from
  // expanding the paths. Each iteration starts a new sftp process, so its start is timed too.
  const auto command = "sftp -q -F " + server().sshConfig() +
                       " -b - 127.0.0.1 >/dev/null <<'EOF'\nput " + bigFile().string() + " " +
                       remote + "\nEOF";
  bigFile();
  for (auto _ : state) run(command);
  state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize));
}

void BM_DownloadVesk(benchmark::State& state) {
  Connected c;
  for (auto _ : state) {
    // The whole file comes back in memory, while BM_DownloadOpenSSH writes it to a local file.
    auto data = await(c.io, c.transport->download(bigFile().string(), {}));
    if (!data || data->size() != bigSize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize));
}

void BM_DownloadOpenSSH(benchmark::State& state) {
  const auto local = (server().dir / "down-openssh.bin").string();
  const auto command = "sftp -q -F " + server().sshConfig() +
                       " -b - 127.0.0.1 >/dev/null <<'EOF'\nget " + bigFile().string() + " " +
                       local + "\nEOF";
  bigFile();
  for (auto _ : state) run(command);
  state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize));
}

// Each round trip on its own: on a shared machine the mean follows the scheduler, while the
// low and middle percentiles show what the client adds.
class RoundTrips {
 public:
  // Call in pairs with stop(); a start() without a stop() leaves no sample.
  void start() { began_ = std::chrono::steady_clock::now(); }
  void stop() {
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began_)
            .count());
  }
  // Call once, after the loop: it sorts the samples in place. With no samples it sets no counters,
  // which also keeps size() - 1 from wrapping.
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    const auto at = [&](double q) {
      // Takes the sample at or just below the rank: with 2000 samples, p50 is index 999 (0.5 *
      // 1999 = 999.5) and p90 is index 1799.
      return samples_[std::size_t(q * double(samples_.size() - 1))];
    };
    state.counters["p10_us"] = at(0.1);
    state.counters["p50_us"] = at(0.5);
    state.counters["p90_us"] = at(0.9);
  }

 private:
  std::chrono::steady_clock::time_point began_;
  std::vector<double> samples_;
};

// One byte to `cat` on a pty and back: the pty echoes it (cat, reading lines, stays quiet).
void BM_KeystrokeVesk(benchmark::State& state) {
  Connected c;
  std::size_t seen = 0;
  c.transport->setOnOutput([&](std::span<const std::uint8_t> b) { seen += b.size(); });
  await(c.io, c.transport->openShell("xterm", 80, 24));
  // exec replaces the shell with cat, so no further prompt can be mistaken for an echo.
  await(c.io, c.transport->send(Bytes{'e', 'x', 'e', 'c', ' ', 'c', 'a', 't', '\n'}));
  // The prompt and the echo of the command come first; the context has no work meanwhile,
  // so run_for would return at once and spin: hold it.
  {
    auto work = asio::make_work_guard(c.io);
    c.io.restart();
    c.io.run_for(std::chrono::milliseconds(500));
  }
  RoundTrips trips;
  for (auto _ : state) {
    // Must come before the send: the echo may already arrive while await runs the context, and
    // clearing the count afterwards would leave the loop below waiting for a byte that has come.
    seen = 0;
    trips.start();
    await(c.io, c.transport->send(Bytes{'k'}));
    // Output is posted without holding the context's work: hold it while waiting.
    auto work = asio::make_work_guard(c.io);
    c.io.restart();
    while (seen == 0) c.io.run_one();
    trips.stop();
  }
  trips.report(state);
  // Ends the session while seen, which the output callback refers to, still exists.
  awaitVoid(c.io, c.transport->disconnect());
}

// Runs ssh as a child on two pipes. -tt forces a pty although its input is no terminal, so the
// echo comes from the remote pty as in BM_KeystrokeVesk.
void BM_KeystrokeOpenSSH(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return state.SkipWithError("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execlp("ssh", "ssh", "-F", server().sshConfig().c_str(), "-tt", "127.0.0.1", "exec cat",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char buffer[4096];
  // Discards output until ms milliseconds pass in silence, or the pipe ends; the wait starts anew
  // after each read.
  const auto drain = [&](int ms) {
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      if (::read(out[0], buffer, sizeof buffer) <= 0) break;
    }
  };
  drain(1000);
  RoundTrips trips;
  for (auto _ : state) {
    const char key = 'k';
    trips.start();
    if (::write(in[1], &key, 1) != 1) break;
    pollfd p{out[0], POLLIN, 0};
    ::poll(&p, 1, 5000);
    // Only one key is under way at a time, so whatever arrives first is counted as its echo.
    if (::read(out[0], buffer, sizeof buffer) <= 0) break;
    trips.stop();
  }
  trips.report(state);
  ::close(in[1]);
  ::close(out[0]);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

// Peak resident memory in kB, or 0 if the line is missing.
long highWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A sparse 1 GiB file reads fast and takes no disk here; the server writes it for real.
void BM_UploadFilePeakMemory(benchmark::State& state) {
  Connected c;
  const auto local = server().dir / "sparse.bin";
  // The comma expression creates the file first, since resize_file needs an existing one; growing
  // it then leaves a hole that reads as zeros.
  fs::resize_file((std::ofstream(local), local), 1ull << 30);
  const auto remote = (server().dir / "up-1g.bin").string();
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
    // Read after connecting and after the reset, so the difference covers the upload and not the
    // connection setup.
    const long before = highWaterKiB();
    if (!await(c.io, c.transport->uploadFile(local, remote, false, {}))) {
      state.SkipWithError("upload failed");
    }
    state.counters["peak_MiB"] = double(highWaterKiB() - before) / 1024.0;
    // The server runs on this machine, so its 1 GiB copy takes up local disk until removed.
    fs::remove(remote);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) << 30);
}

// Real time, because sshd and sftp work in other processes. Two iterations already move 512 MiB.
BENCHMARK(BM_UploadVesk)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadOpenSSH)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVesk)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadOpenSSH)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count gives 2000 samples, which leaves about 200 on the far side of p10 and p90.
BENCHMARK(BM_KeystrokeVesk)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeystrokeOpenSSH)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UploadFilePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
