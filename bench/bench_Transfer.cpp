// `vesk get` and `vesk put` beside OpenSSH's `sftp` in the same run, 256 MiB each way through
// a relay that holds every byte back 25 ms in each direction (a 50 ms round trip), to the
// same loopback sshd. Goal: vesk at least 0.9 of sftp's throughput in each direction
// (compare bytes_per_second of BM_GetVesk with BM_GetSftp, BM_PutVesk with BM_PutSftp).

#include "support/TCPRelay.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t bigSize = 256u << 20;
constexpr auto oneWay = std::chrono::milliseconds(25);

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) out += "\n(failed)";
  return out;
}

// One sshd and one delaying relay in front of it for the whole run, in a scratch folder.
struct Setup {
  fs::path dir;
  int port = 0;
  std::unique_ptr<vesk::test::TCPRelay> relay;
  fs::path knownHosts;

  Setup() {
    char pattern[] = "/tmp/vesk-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    const auto out = run("bash " + script() + " start " + (dir / "sshd").string());
    port = std::atoi(out.c_str());
    if (port == 0) throw std::runtime_error("sshd did not start");
    relay = std::make_unique<vesk::test::TCPRelay>(port, oneWay);
    // The host key, as known at the relay's address.
    std::ifstream key(dir / "sshd" / "host_ed25519.pub");
    std::string type, blob;
    key >> type >> blob;
    knownHosts = dir / "known_hosts_relay";
    std::ofstream(knownHosts) << "[127.0.0.1]:" << relay->port() << " " << type << " " << blob
                              << "\n";
    std::ofstream data(dir / "big.bin", std::ios::binary);
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < bigSize; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      data.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  ~Setup() {
    relay.reset();
    run("bash " + script() + " stop " + (dir / "sshd").string());
    fs::remove_all(dir);
  }
  static std::string script() {
    return (fs::path(VESK_SOURCE_DIR) / "scripts" / "loopback-sshd.sh").string();
  }
  std::string user() const { return run("id -un").substr(0, run("id -un").find('\n')); }
  // vesk with nothing of the user's own: the fixture's key and known hosts, no agent.
  std::string vesk(const std::string& args) const {
    return "env -u SSH_AUTH_SOCK " + std::string(VESK_PATH) + " " + args +
           " --hosts /nonexistent --ssh-config /dev/null --give-up-after 0 -i " +
           (dir / "sshd" / "id_ed25519").string() + " --known-hosts " + knownHosts.string() +
           " -P " + std::to_string(relay->port()) + " -l " + user() + " >/dev/null";
  }
  std::string sftp(const std::string& line) const {
    return "sftp -q -F " + (dir / "sshd" / "ssh_config").string() + " -P " +
           std::to_string(relay->port()) + " -o UserKnownHostsFile=" + knownHosts.string() +
           " -b - 127.0.0.1 >/dev/null <<'EOF'\n" + line + "\nEOF";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, const std::string& failure) {
  if (failure.find("(failed)") != std::string::npos) state.SkipWithError(failure.c_str());
  state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize));
}

void BM_GetVesk(benchmark::State& state) {
  auto& s = setup();
  const auto dest = s.dir / "got-vesk.bin";
  std::string out;
  for (auto _ : state) {
    out = run(s.vesk("get 127.0.0.1:" + (s.dir / "big.bin").string() + " " + dest.string()));
  }
  report(state, out);
}

void BM_GetSftp(benchmark::State& state) {
  auto& s = setup();
  std::string out;
  for (auto _ : state) {
    out = run(
        s.sftp("get " + (s.dir / "big.bin").string() + " " + (s.dir / "got-sftp.bin").string()));
  }
  report(state, out);
}

void BM_PutVesk(benchmark::State& state) {
  auto& s = setup();
  std::string out;
  for (auto _ : state) {
    out = run(s.vesk("put " + (s.dir / "big.bin").string() +
                     " 127.0.0.1:" + (s.dir / "put-vesk.bin").string()));
  }
  report(state, out);
}

void BM_PutSftp(benchmark::State& state) {
  auto& s = setup();
  std::string out;
  for (auto _ : state) {
    out = run(
        s.sftp("put " + (s.dir / "big.bin").string() + " " + (s.dir / "put-sftp.bin").string()));
  }
  report(state, out);
}

BENCHMARK(BM_GetVesk)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetSftp)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutVesk)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutSftp)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
