// URLDetector::matches over 1 MB of terminal output (logs, compiler output, listings, a
// URL every few lines), line by line as a terminal view would call it and in one call,
// beside a memmem search for "://" over the same bytes as the floor.
#include <vesk/protocol/URLDetector.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Times URL matching over generated terminal text, once per line and once over the whole text,
// against a bare substring search. The text is built on first use and then shared, so the three
// benchmarks read the same bytes and report throughput against the same size. Splitting into lines
// happens before the timed loop and yields views into that shared text, which lives until the
// program ends.
const std::string& terminalOutput() {
  static const std::string text = [] {
    const std::vector<std::string> lines = {
        "2026-12-16T09:14:03.512Z INFO  api.request method=GET path=/v1/hosts status=200 "
        "dur=3.2ms",
        "2026-12-16T09:14:03.517Z WARN  pool.connection retrying in 250 ms (attempt 2 of 5)",
        "src/session/Manager.cpp:214:17: error: no matching function for call to "
        "'resume(std::string_view&)'",
        "  214 |     auto state = resume(view);",
        "      |                  ~~~~~~^~~~~~",
        "In file included from /usr/include/c++/12/bits/stl_algo.h:61,",
        "-rw-r--r--  1 deploy deploy  18342 Dec 16 09:12 notes.txt",
        "drwxr-xr-x  4 deploy deploy   4096 Dec 16 09:10 releases/",
        "\x1b[32m✓\x1b[0m 142 tests passed, \x1b[33m3 skipped\x1b[0m (12.4 s)",
        "Cloning into 'vesk'... see https://git.example.com/team/vesk.git for access.",
        "Downloading https://registry.example.org/pkg/libfoo-1.2.3.tar.gz (2.1 MB)",
        "remote: Create a pull request: https://forge.example.com/team/vesk/pull/new/h10",
        "Docs at <https://docs.example.com/guide/setup#ssh>, mirror sftp://mirror.lan/pub.",
        "Größe: 12 KiB — Datei geöffnet: /srv/daten/übersicht.csv",
        "2026-12-16T09:14:04.001Z ERROR worker[7] job=3321 failed: connection reset by peer",
    };
    // The fixed seed repeats the same sequence of picks, so runs of one build can be compared with
    // each other.
    std::mt19937 random(7);
    // Mostly plain lines; the URL lines (indices 9 to 12) come about one line in ten.
    std::discrete_distribution<std::size_t> pick({9, 9, 8, 6, 6, 5, 9, 9, 6, 2, 2, 2, 2, 6, 9});
    // Whole lines are added until 1 MiB is reached, so the text may run slightly over and always
    // ends in a line feed, which linesOf relies on.
    std::string out;
    while (out.size() < (1u << 20)) out += lines[pick(random)] + '\n';
    return out;
  }();
  return text;
}

// The text must end in a line feed unless it is empty: otherwise find gives npos, and npos + 1
// wraps to 0 and restarts the walk. For "a\nbc\n" the views are "a" (start 0, end 1) and "bc"
// (start 2, end 4), and start 5 ends the loop. The views borrow the text.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void BM_MatchesLineByLine(benchmark::State& state) {
  const auto lines = linesOf(terminalOutput());
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto line : lines) found += vesk::URLDetector::matches(line).size();
  }
  benchmark::DoNotOptimize(found);
  // Counts the whole text, line feeds included, although the matcher is not given them here, so
  // that the rate has the same base as the other two.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(terminalOutput().size()));
}
BENCHMARK(BM_MatchesLineByLine)->Unit(benchmark::kMillisecond);

void BM_MatchesOneCall(benchmark::State& state) {
  const std::string& text = terminalOutput();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::URLDetector::matches(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MatchesOneCall)->Unit(benchmark::kMillisecond);

// The floor: finding every "://" in the same bytes.
void BM_MemmemFloor(benchmark::State& state) {
  const std::string& text = terminalOutput();
  for (auto _ : state) {
    std::size_t count = 0;
    // The search resumes just past each hit, so the remaining length shrinks by at least 3 every
    // time and the loop ends when memmem finds nothing more. A hit at offset 5 continues at offset
    // 8.
    for (const char *at = text.data(), *end = text.data() + text.size();;) {
      const void* hit = memmem(at, static_cast<std::size_t>(end - at), "://", 3);
      if (hit == nullptr) break;
      ++count;
      at = static_cast<const char*>(hit) + 3;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MemmemFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
