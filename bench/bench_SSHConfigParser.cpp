// parse and resolve over a generated 10,000-host configuration, beside reading the same text
// line by line (memchr for each line feed) as the floor.
#include <vesk/core/SSHConfigParser.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

constexpr int kHosts = 10'000;

// Built once and shared by all four benchmarks, so their byte rates refer to the same text.
const std::string& configuration() {
  static const std::string text = [] {
    std::string t = "# generated\nHost *\n  ServerAliveInterval 30\n  User admin\n\n";
    for (int i = 0; i < kHosts; ++i) {
      const auto n = std::to_string(i);
      t += "Host web" + n + " w" + n + "\n";
      t += "  HostName node" + n + ".example.com\n";
      if (i % 3 == 0) t += "  User deploy\n";
      // Ports run from 2000 to 2999 and then repeat: host 1234 gets 2234.
      t += "  Port " + std::to_string(2000 + i % 1000) + "\n";
      t += "  IdentityFile ~/.ssh/id_ed25519\n\n";
      // Ten such blocks, after hosts 999, 1999 and so on to 9999, bring in wildcards, a negated
      // pattern and the "=" form of an option.
      if (i % 1000 == 999) t += "Host *.internal db-?? !bastion\n  Port=2222\n";
    }
    return t;
  }();
  return text;
}

// Counts the lines that are not empty, so the scan has a result to keep. The text ends in a line
// feed, so the break loses no last line.
void lineFloor(benchmark::State& state) {
  const auto& text = configuration();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const auto* nl =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) break;
      lines += nl - p > 0 ? 1 : 0;
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse(benchmark::State& state) {
  const auto& text = configuration();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::SSHConfigParser::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Items are host names: each generated Host line carries two, such as web7 and w7.
  state.SetItemsProcessed(state.iterations() * 2 * kHosts);
}

// The last host: every Host line before it is matched and rejected.
void resolve(benchmark::State& state) {
  const auto& text = configuration();
  // This is w9999, the second name on its line, so web9999 is tried first.
  const std::string name = "w" + std::to_string(kHosts - 1);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::SSHConfigParser::resolve(text, name));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A name outside ASCII takes the user-perceived-character path at every Host line.
void resolveUnicode(benchmark::State& state) {
  const auto& text = configuration();
  // Differs from the generated name web1 only in its accented letter, so no numbered host matches
  // it.
  for (auto _ : state) benchmark::DoNotOptimize(vesk::SSHConfigParser::resolve(text, "wéb1"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(lineFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(resolve)->Unit(benchmark::kMicrosecond);
BENCHMARK(resolveUnicode)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
